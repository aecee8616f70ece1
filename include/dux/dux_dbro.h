/*
 * DUX3 read-only metadata access: a per-store context holding one read-only transaction of
 * the book's database (created once, then reset and renewed) and one cached cursor, so
 * lookups never wait for the writer and allocate nothing after the first use.
 *
 * States: cleared -> dux_dbro_init -> begun (dux_dbro_begin) <-> ended (dux_dbro_end) ->
 * dux_dbro_fini -> cleared. Lookups and walks need a begun context; a begun context reads
 * the snapshot of the last commit before its begin. Records returned point into the
 * database and are valid until dux_dbro_end or dux_dbro_fini. A context is used by one
 * thread at a time; any number may be begun at once within the book's reader limit, which
 * every context counts against from its first begin to its fini.
 *
 * A database error stops the process with the database's text; misuse is an assertion
 * failure. A lookup that finds nothing returns NULL; a walk ends with 0 at its end.
 */
#ifndef DUX_DUX_DBRO_H
#define DUX_DUX_DBRO_H

#include <stdint.h>

#include "dux/dux_db.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct dux_store;
struct MDB_txn;
struct MDB_cursor;

#define DUX_DBRO_CTX_MAGIC 0x03e24e7au
typedef struct dux_dbro_ctx {
	uint32_t magic;
	struct dux_store *store;
	struct MDB_txn *txn;
	struct MDB_cursor *cursor; /* the cached cursor, or NULL */
} dux_dbro_ctx;

/* Clears the context and binds it to an open store; no transaction yet. */
ZT_API void dux_dbro_init(dux_dbro_ctx *ctx, struct dux_store *store);
/* Makes the transaction active: new the first time, the reset one renewed afterwards.
 * Beginning a begun context stops the process. */
ZT_API void dux_dbro_begin(dux_dbro_ctx *ctx);
/* Releases the snapshot; the handle, its reader slot and the cached cursor stay. */
ZT_API void dux_dbro_end(dux_dbro_ctx *ctx);
/* Closes the cursor, gives up the transaction and its reader slot, clears the context. */
ZT_API void dux_dbro_fini(dux_dbro_ctx *ctx);

/* The record of `objid`, or NULL. */
ZT_API const dux_db_obj *dux_dbro_obj_get(dux_dbro_ctx *ctx, uint64_t objid);
/* A non-zero result stops a walk and is its result. */
typedef int dux_dbro_obj_iter_f(const dux_db_obj *obj, void *priv);
typedef int dux_dbro_qtag_iter_f(const dux_db_obj *obj, void *priv);
typedef int dux_dbro_qtag_list_f(const uint8_t *hash, unsigned hashlen, void *priv);
/* Every object record in ascending id order: 0 at the end, else the callback's result. */
ZT_API int dux_dbro_obj_iter(dux_dbro_ctx *ctx, dux_dbro_obj_iter_f *func, void *priv);
/* Every existing object carrying the 16-byte `hash`, in id order from `start_objid` on
 * (a resumed walk passes the last id seen plus one). */
ZT_API int dux_dbro_qtag_iter(dux_dbro_ctx *ctx, const uint8_t *hash, unsigned hashlen,
			      uint64_t start_objid, dux_dbro_qtag_iter_f *func, void *priv);
/* Every secondary-key hash of the object, in bytewise order. */
ZT_API int dux_dbro_qtag_list(dux_dbro_ctx *ctx, uint64_t objid, dux_dbro_qtag_list_f *func,
			      void *priv);
/* Copies into `alloc` the allocation of `objid` (> 0) that covers the object offset
 * `objoff`. Precondition: objoff lies inside the object's allocated length. */
ZT_API void dux_dbro_find_alloc(dux_dbro_ctx *ctx, uint64_t objid, uint64_t objoff,
				dux_db_alloc *alloc);
/* The allocation with the lowest store offset at or after `offset`, or NULL. */
ZT_API const dux_db_alloc *dux_dbro_offset_next_alloc(dux_dbro_ctx *ctx, uint64_t offset);

ZT_END_DECLS

#endif
