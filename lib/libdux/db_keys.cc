// Secondary keys of a store, ban chunks and the vary library of a book.
#include <lmdb.h>
#include <string.h>

#include "db_int.h"

namespace {

// The index tables keep all their data in the key. Callers copy this into a local value because
// mdb_put takes a writable one and fills it when the key already exists.
const MDB_val kEmpty = {0, nullptr};

// The flags of an existing object, read without touching the record.
uint8_t obj_flags(dux_db_ctx *ctx, dux_store *store, uint64_t objid)
{
	MDB_val k = db_val(&objid), v;
	const bool found = DB_FOUND(ctx, mdb_get(ctx->txn, store->dbi[DBI_STORE_OBJECTS], &k, &v));
	ZAS_assert_text(found, "the object exists");
	ZAS_assert_text(v.mv_size == sizeof(dux_db_obj), "object records are 104 bytes");
	return static_cast<const uint8_t *>(v.mv_data)[offsetof(dux_db_obj, flags)];
}

unsigned page_size(const dux_db_ctx *ctx)
{
	MDB_stat st;
	ZAS_syscall_ok(mdb_env_stat(ctx->book->mdb, &st));
	return st.ms_psize;
}

}  // namespace

// ---- secondary keys ----

void dux_db_qtag_add_key(dux_db_ctx *ctx, dux_store *store, const dux_db_qtag *dbqtag)
{
	// The same 24-byte key goes into both tables, each sorting it its own way. MDB_NOOVERWRITE
	// makes a repeated pair of hash and object stop the process instead of being counted twice.
	DB_CHECK_STORE(ctx, store);
	ZAS_check_nonzero(dbqtag);
	ZAS_assert(dbqtag->objid > 0);
	dux_db_qtag key = *dbqtag;
	MDB_val k = db_val(&key), v = kEmpty;
	DB_MUST(ctx, mdb_put(ctx->txn, store->dbi[DBI_STORE_QTAG_OBJID], &k, &v, MDB_NOOVERWRITE));
	DB_MUST(ctx, mdb_put(ctx->txn, store->dbi[DBI_STORE_QTAG_KEYS], &k, &v, MDB_NOOVERWRITE));
	// Fetched after both puts because the pointer leads into a database page and holds only until
	// the next write. The flag set through it tells dux_db_qtag_remove_objid that there are keys
	// to look for.
	dux_db_obj *obj = dux_db_obj_get(ctx, store, dbqtag->objid);
	ZAS_assert_text(obj != nullptr, "the object exists");
	obj->flags |= DUXF_OBJ_F_QTAG;
	store->stats_tmpcommit.qtag_keys++;
}

void dux_db_qtag_remove_objid(dux_db_ctx *ctx, dux_store *store, uint64_t objid)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_assert(objid > 0);
	// Without the flag there is nothing to search for. The flag read also asserts that the object
	// exists, so this must run before the object record is deleted.
	if ((obj_flags(ctx, store, objid) & DUXF_OBJ_F_QTAG) == 0)
		return;
	dux_db_storestats &st = store->stats_tmpcommit;
	// Each delete changes the table under the cursor: seek again after it.
	dux_db_qtag key = {objid, {0}};
	for (;;) {
		{
			wcursor cur(ctx, store->dbi[DBI_STORE_QTAG_OBJID]);
			MDB_val k = db_val(&key), v;
			// Finds the first key at or after `key`. After a delete, `key` still holds the removed
			// entry, so the next seek lands on its successor. The cursor is closed before the
			// deletes below.
			if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE)))
				return;
			ZAS_assert_text(k.mv_size == sizeof key, "secondary-key keys are 24 bytes");
			memcpy(&key, k.mv_data, sizeof key);
		}
		// The seek has run into the keys of a higher object id, so this object has none left.
		if (key.objid != objid)
			return;
		MDB_val k = db_val(&key);
		DB_MUST(ctx, mdb_del(ctx->txn, store->dbi[DBI_STORE_QTAG_OBJID], &k, nullptr));
		DB_MUST(ctx, mdb_del(ctx->txn, store->dbi[DBI_STORE_QTAG_KEYS], &k, nullptr));
		ZAS_assert(st.qtag_keys > 0);
		st.qtag_keys--;
	}
}

// ---- ban chunks ----

unsigned dux_db_banlist_maxchunksize(const dux_db_ctx *ctx)
{
	DUX_CHECK_OBJ(ctx, DUX_DB_CTX_MAGIC);
	// With 4096-byte pages the limit is 4080 bytes.
	DUX_CHECK_OBJ(ctx->book, DUX_BOOK_MAGIC);
	// A value of a page minus its header fills exactly one overflow page.
	return page_size(ctx) - 16;
}

void dux_db_banlist_addchunk(dux_db_ctx *ctx, const void *data, unsigned len)
{
	DB_CHECK(ctx);
	ZAS_assert(len <= dux_db_banlist_maxchunksize(ctx));
	ZAS_assert(len == 0 || data != nullptr);
	dux_db_bookstats &st = ctx->book->stats_tmpcommit;
	// Ids only grow, so key order is age order, which dux_db_banlist_prune relies on. The counters
	// move only after the put has succeeded. An empty chunk is allowed and still takes an id.
	const uint64_t id = st.last_banlistid + 1;
	MDB_val k = db_val(&id), v = {len, const_cast<void *>(data)};
	DB_MUST(ctx, mdb_put(ctx->txn, ctx->book->dbi[DBI_BOOK_BANLIST], &k, &v, MDB_NOOVERWRITE));
	st.last_banlistid = id;
	st.banlist_len += len;
}

void dux_db_banlist_iterchunk(dux_db_ctx *ctx, dux_db_banlist_iterchunk_f *func, void *priv)
{
	DB_CHECK(ctx);
	ZAS_check_nonzero(func);
	const unsigned max = dux_db_banlist_maxchunksize(ctx);
	wcursor cur(ctx, ctx->book->dbi[DBI_BOOK_BANLIST]);
	for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT) {
		MDB_val k, v;
		if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, op)))
			return;
		ZAS_assert_text(v.mv_data != nullptr && v.mv_size <= max,
				"a ban chunk fits one database page");
		// The data pointer leads into the database page and the cursor stays open, so func must
		// copy what it keeps and must not write to the ban table.
		func(v.mv_data, (unsigned)v.mv_size, priv);
	}
}

void dux_db_banlist_drop(dux_db_ctx *ctx)
{
	DB_CHECK(ctx);
	// The last argument 0 empties the table but keeps it and its handle. last_banlistid stays as
	// it is, so later chunks continue the numbering.
	DB_MUST(ctx, mdb_drop(ctx->txn, ctx->book->dbi[DBI_BOOK_BANLIST], 0));
	ctx->book->stats_tmpcommit.banlist_len = 0;
}

uint64_t dux_db_banlist_prune(dux_db_ctx *ctx, uint64_t prune)
{
	DB_CHECK(ctx);
	dux_db_bookstats &st = ctx->book->stats_tmpcommit;
	uint64_t dropped = 0;
	if (prune == 0 || st.banlist_len == 0)
		return 0;
	for (;;) {
		wcursor cur(ctx, ctx->book->dbi[DBI_BOOK_BANLIST]);
		MDB_val k, v;
		if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_FIRST)))
			break;
		// Taken before the delete, after which v no longer describes this chunk.
		const uint64_t len = v.mv_size;
		// Chunks are never split, and the first one that doesn't fit ends the loop. With chunks of
		// 100, 200 and 50 bytes and prune 250, the first goes, 150 remain, 200 doesn't fit, and
		// the result is 100.
		if (len > prune)
			break;
		ZAS_assert(len <= st.banlist_len);
		st.banlist_len -= len;
		prune -= len;
		dropped += len;
		DB_MUST(ctx, mdb_cursor_del(cur.c, 0));
	}
	return dropped;
}

// ---- vary library ----

void dux_db_varylib_add(dux_db_ctx *ctx, uint32_t varyidx, const void *vary, unsigned len)
{
	DB_CHECK(ctx);
	ZAS_assert(varyidx > 0);
	ZAS_check_nonzero(vary);
	ZAS_assert(len > 0);
	MDB_val k = db_val(&varyidx), v = {len, const_cast<void *>(vary)};
	// An index that is already present stops the process; specs are never replaced here.
	DB_MUST(ctx, mdb_put(ctx->txn, ctx->book->dbi[DBI_BOOK_VARYLIB], &k, &v, MDB_NOOVERWRITE));
}

unsigned dux_db_varylib_iter(dux_db_ctx *ctx, dux_db_varylib_iter_f *func, void *priv)
{
	DB_CHECK(ctx);
	ZAS_check_nonzero(func);
	const MDB_dbi table = ctx->book->dbi[DBI_BOOK_VARYLIB];
	unsigned passed = 0;
	uint32_t last = 0;
	// After a delete the walk seeks again from the index that follows the deleted one.
	uint32_t from = 0;
	for (;;) {
		uint32_t idx;
		{
			wcursor cur(ctx, table);
			MDB_val k = db_val(&from), v;
			if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE)))
				break;
			ZAS_assert_text(k.mv_size == 4, "vary library keys are 4 bytes");
			idx = load_u32(k.mv_data);
			ZAS_assert(idx > 0);
			ZAS_assert_text(v.mv_size >= 1, "vary specs are not empty");
			// The first index found may be any number, but each later one must follow the last one
			// passed. With 3, 4, 6 and 7 stored, 3 and 4 are passed; 6 is deleted and `last` stays
			// 4, so 7 is deleted too and the result is 2.
			if (passed == 0 || idx == last + 1) {
				func(idx, v.mv_data, priv);
				passed++;
				last = idx;
			} else {
				DB_MUST(ctx, mdb_cursor_del(cur.c, 0));
			}
		}
		// Adding 1 to the highest index would wrap to 0 and start the walk over.
		if (idx == UINT32_MAX)
			break;
		from = idx + 1;
	}
	return passed;
}
