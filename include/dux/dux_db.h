/*
 * DUX3 book database: write transactions with their error latch, the statistics that
 * ride along with every commit, the object and space records of a store, secondary keys,
 * ban chunks and the vary library. Record layouts: duxf_dbstats.h, duxf_dbobj.h,
 * duxf_dbspace.h, duxf_dbqtag.h.
 *
 * Every operation that takes a dux_db_ctx needs it begun on the book whose tables it
 * touches (a store must belong to ctx->book). An unexpected database error inside one
 * stops the process: DUX_Fail_Func is called first, then an assertion fails with the text
 * "<book fullid>:<database text>:<function>:<file>:<line>". Only a record not found and
 * exhausted free space come back to the caller. Misuse (a context not begun, foreign
 * stores, ids or sizes of 0, misaligned sizes, damaged records) is an assertion failure.
 *
 * One write transaction per book at a time across all processes: dux_db_begin waits for
 * the database's writer lock. The library takes no locks of its own.
 */
#ifndef DUX_DUX_DB_H
#define DUX_DUX_DB_H

#include <stdint.h>

#include "dux/dux_da.h"
#include "dux/duxf_common.h"
#include "dux/duxf_dbobj.h"
#include "dux/duxf_dbqtag.h"
#include "dux/duxf_dbspace.h"
#include "dux/duxf_dbstats.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct dux_book;
struct dux_store;
struct MDB_txn;

/* The host's hook, called before a database error stops the process; starts NULL. Its
 * result is ignored. */
typedef void *dux_db_f(struct dux_book *book, const char *origin, dux_da_source source, int err);
ZT_API extern dux_db_f *DUX_Fail_Func;

/* The database's text for an error code; never NULL. */
ZT_API const char *dux_mdb_strerror(int err);

/* The table handles of a book (dux_book.dbi) and of a store (dux_store.dbi), in the order
 * the tables are opened. */
typedef enum dux_e_dbi_book {
	DBI_BOOK_MAIN = 0,
	DBI_BOOK_BANLIST = 1,
	DBI_BOOK_VARYLIB = 2
} dux_e_dbi_book;
typedef enum dux_e_dbi_store {
	DBI_STORE_MISC = 0,
	DBI_STORE_OBJECTS = 1,
	DBI_STORE_FREE_OFFSET = 2,
	DBI_STORE_FREE_SIZE = 3,
	DBI_STORE_ALLOC_OBJOFF = 4,
	DBI_STORE_ALLOC_OFFSET = 5,
	DBI_STORE_QTAG_KEYS = 6,
	DBI_STORE_QTAG_OBJID = 7
} dux_e_dbi_store;

/* ---- write transactions ---- */

#define DUX_DB_CTX_MAGIC 0x81a42552u
/* Owned by the caller; clear (magic 0) outside a transaction. `err` latches the result of
 * the last database call, `err_func`, `err_file` and `err_line` name the call that failed. */
typedef struct dux_db_ctx {
	uint32_t magic;
	struct dux_book *book;
	struct MDB_txn *txn;
	const char *err_func;
	const char *err_file;
	uint32_t err_line;
	int32_t err;
} dux_db_ctx;

/* Begins a write transaction on the open book's database; waits while another one is open.
 * Precondition: the book's database is open and this thread holds no transaction on it. */
ZT_API void dux_db_begin(dux_db_ctx *ctx, struct dux_book *book);
/* Writes the statistics records that changed, commits, publishes the committed statistics
 * (and the journals' keep positions) and clears the context. */
ZT_API void dux_db_commit(dux_db_ctx *ctx);
/* Aborts, restores the working statistics of the book and its open stores from the
 * committed ones and clears the context. */
ZT_API void dux_db_abort(dux_db_ctx *ctx);
/* Returns when nothing is latched; else calls the hook and stops the process. */
ZT_API void dux_db_assert(const dux_db_ctx *ctx);

/* ---- statistics ---- */

/* Reads "BOOKSTATS" into both copies and sets banlist_keepseq: 0, or -1 when missing. */
ZT_API int dux_db_read_bookstats(dux_db_ctx *ctx);
/* Reads a store's "STORESTATS" into both copies and sets journal_keepseq: 0 or -1. */
ZT_API int dux_db_read_storestats(dux_db_ctx *ctx, struct dux_store *store);
/* Store the working copy under its key. */
ZT_API void dux_db_write_bookstats(dux_db_ctx *ctx);
ZT_API void dux_db_write_storestats(dux_db_ctx *ctx, struct dux_store *store);
/* The size class (0 .. EXTSTAT_E__MAX - 1) of an extent of `size` bytes. */
ZT_API unsigned dux_db_extstat_level(uint64_t size);
/* Count one extent (size > 0) in or out of its class; sub never goes below zero. */
ZT_API void dux_db_extstat_add(dux_db_extstat *stat, const dux_db_ext *ext);
ZT_API void dux_db_extstat_sub(dux_db_extstat *stat, const dux_db_ext *ext);

/* Refreshes lmdb_pagesize, lmdb_pagecount, lmdb_map and lmdb_mapsize of an open book.
 * Begins a write transaction itself: never call it while holding one on the book. */
ZT_API void dux_db_update_lmdbstats(struct dux_book *book);
/* One line of the database's reader-table report, with its "\n"; the result is ignored. */
typedef int dux_db_lmdbreader_iter_f(const char *line, void *priv);
/* Passes every line of the report and returns the number of reader lines (0 for a book
 * whose database is not open, which passes nothing). */
ZT_API unsigned dux_db_lmdbreader_iter(struct dux_book *book, dux_db_lmdbreader_iter_f *func,
				       void *priv);

/* ---- objects and space ---- */

/* obj->objid must be 0: assigns the next id (written back into obj) and inserts it. */
ZT_API void dux_db_obj_new(dux_db_ctx *ctx, struct dux_store *store, dux_db_obj *obj);
/* Writes the record under obj->objid (> 0), replacing or inserting; the count stays. */
ZT_API void dux_db_obj_update(dux_db_ctx *ctx, struct dux_store *store, const dux_db_obj *obj);
/* Copies the record of obj->objid into obj: 0, or -1 when there is none. */
ZT_API int dux_db_obj_read(dux_db_ctx *ctx, struct dux_store *store, dux_db_obj *obj);
/* The record of `objid` (> 0) inside the transaction, writable: fields changed through it
 * are committed with the transaction, undone by an abort and unseen by readers before the
 * commit. NULL when there is no such object. Valid only until the transaction's next
 * change to the database or its end. */
ZT_API dux_db_obj *dux_db_obj_get(dux_db_ctx *ctx, struct dux_store *store, uint64_t objid);
/* Grows the object's allocated length to at least `wanted` aligned up to the store's
 * alignment: 0, or -1 when free space ran out (allocations made so far stay). */
ZT_API int dux_db_obj_expand(dux_db_ctx *ctx, struct dux_store *store, uint64_t objid,
			     uint64_t wanted);
/* Shrinks the object's allocated length towards `wanted` aligned up; an excess smaller than
 * minfreechunk with no free neighbour behind it stays allocated. */
ZT_API void dux_db_obj_trim(dux_db_ctx *ctx, struct dux_store *store, uint64_t objid,
			    uint64_t wanted);
/* Deletes an existing object with its secondary keys and allocations. */
ZT_API void dux_db_obj_delete(dux_db_ctx *ctx, struct dux_store *store, uint64_t objid);
/* Deletes up to `n` objects (0: all) from the lowest id on; the number deleted. */
ZT_API unsigned dux_db_obj_delete_n(dux_db_ctx *ctx, struct dux_store *store, unsigned n);
/* Once per free extent (alloc NULL) and per allocation (ext NULL), by store offset. The
 * records are copies valid during the call. */
typedef void dux_db_iter_f(const dux_db_ext *ext, const dux_db_alloc *alloc, void *priv);
ZT_API void dux_db_iter(dux_db_ctx *ctx, struct dux_store *store, dux_db_iter_f *func, void *priv);

/* ---- secondary keys ---- */

/* Records the pair in both tables and marks the (existing) object; a pair already present
 * is fatal. */
ZT_API void dux_db_qtag_add_key(dux_db_ctx *ctx, struct dux_store *store,
				const dux_db_qtag *dbqtag);
/* Deletes every pair of an existing object from both tables. */
ZT_API void dux_db_qtag_remove_objid(dux_db_ctx *ctx, struct dux_store *store, uint64_t objid);

/* ---- ban chunks ---- */

/* The largest chunk: the database page size minus 16. */
ZT_API unsigned dux_db_banlist_maxchunksize(const dux_db_ctx *ctx);
/* Stores `len` (at most the maximum) bytes as the next chunk. */
ZT_API void dux_db_banlist_addchunk(dux_db_ctx *ctx, const void *data, unsigned len);
/* `data` points into the database, valid during the call. */
typedef void dux_db_banlist_iterchunk_f(const void *data, unsigned len, void *priv);
/* Every chunk in ascending id order. */
ZT_API void dux_db_banlist_iterchunk(dux_db_ctx *ctx, dux_db_banlist_iterchunk_f *func, void *priv);
/* Deletes every chunk; the ids go on from the last one handed out. */
ZT_API void dux_db_banlist_drop(dux_db_ctx *ctx);

/* ---- vary library ---- */

/* Stores a vary spec (len > 0) under a new index (> 0); an index in use is fatal. */
ZT_API void dux_db_varylib_add(dux_db_ctx *ctx, uint32_t varyidx, const void *vary, unsigned len);
/* `vary` points into the database, valid during the call. */
typedef void dux_db_varylib_iter_f(uint32_t varyidx, const void *vary, void *priv);
/* Passes the unbroken run of indices from the first on, deletes every entry after the first
 * gap (within the transaction) and returns the number passed. */
ZT_API unsigned dux_db_varylib_iter(dux_db_ctx *ctx, dux_db_varylib_iter_f *func, void *priv);

ZT_END_DECLS

#endif
