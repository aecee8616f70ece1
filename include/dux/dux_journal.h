/*
 * DUX3 store metadata journal and ban-list journal: what the host appends between
 * database transactions, and how a write transaction takes it into the book database.
 *
 * Store journal records (type byte, data; integers and ids big-endian, floating-point
 * values in native byte order):
 *
 *   type  name         len  data
 *      1  TTLCHG        20  u64 objid, f32 ttl, f32 grace, f32 keep
 *      2  BANCHG        16  u64 objid, f64 t_ban
 *      3  F_STORED      28  u64 objid, u32 metalen, u64 bodylen, f64 t_ban
 *      4  F_KILLED       8  u64 objid
 *      5  VARY          20  u64 objid, u32 varyidx, u64 varyval
 *
 * Ban-list journal records: type 1, the ban spec's bytes unchanged.
 *
 * Writers return what dux_jrnfile_record() returns: 0, -1 journal full up to the keep
 * position (replay or flush, commit, then append again), -2 the record can never fit.
 * `pseq` is the caller's write position in that journal. One thread at a time per journal;
 * replay and flush run inside the caller's write transaction of the book.
 */
#ifndef DUX_DUX_JOURNAL_H
#define DUX_DUX_JOURNAL_H

#include <stdint.h>

#include "dux/dux_db.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct dux_book;
struct dux_store;

typedef enum dux_journal_op_e {
	DUX_JRN_NOOP = 0,
	DUX_JRN_TTLCHG = 1,
	DUX_JRN_BANCHG = 2,
	DUX_JRN_F_STORED = 3,
	DUX_JRN_F_KILLED = 4,
	DUX_JRN_VARY = 5,
	DUX_JRN__MAX = 6
} dux_journal_op_e;

typedef enum dux_banlist_op_e { DUX_BAN_NOOP = 0, DUX_BAN_ADD = 1 } dux_banlist_op_e;

/* Preconditions of every writer: a valid store with its journal open, pseq not NULL,
 * objid > 0 (and varyidx > 0 for the vary record). */
ZT_API int dux_journal_record_ttlchg(struct dux_store *store, uint64_t *pseq, uint64_t objid,
				     float ttl, float grace, float keep);
ZT_API int dux_journal_record_banchg(struct dux_store *store, uint64_t *pseq, uint64_t objid,
				     double t_ban);
ZT_API int dux_journal_record_flag_stored(struct dux_store *store, uint64_t *pseq, uint64_t objid,
					  uint32_t metalen, uint64_t bodylen, double t_ban);
ZT_API int dux_journal_record_flag_killed(struct dux_store *store, uint64_t *pseq, uint64_t objid);
ZT_API int dux_journal_record_vary(struct dux_store *store, uint64_t *pseq, uint64_t objid,
				   uint32_t varyidx, uint64_t varyval);
/* Applies every record from the store's replay position on to the objects still in the
 * database and advances the position; the caller commits or aborts. */
ZT_API void dux_journal_play(dux_db_ctx *ctx, struct dux_store *store);

/* Appends one ban spec to the book's ban-list journal. */
ZT_API int dux_banlist_append(struct dux_book *book, uint64_t *pseq, unsigned len, const void *ban);
/* Moves every ban from the book's ban-list position on into BANLIST chunks of at most
 * dux_db_banlist_maxchunksize() bytes; a longer ban gets chunks of its own. */
ZT_API void dux_banlist_flush(dux_db_ctx *ctx);
/* Drops up to `prune` bytes of the oldest bans: whole chunks first; bans still in the
 * journal only once no chunk is left, and then only whole bans. The bytes dropped. */
ZT_API unsigned dux_banlist_prune(dux_db_ctx *ctx, unsigned prune);

ZT_END_DECLS

#endif
