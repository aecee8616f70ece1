// Read-only contexts: one read-only transaction per context, reset and renewed between
// uses, and a one-cursor cache, so lookups neither wait for the writer nor allocate.
#include <lmdb.h>
#include <string.h>

#include "db_int.h"

namespace {

// Looks up and walks the object, qtag and allocation tables of one store in LMDB. A context goes
// through dux_dbro_init once, then each stretch of reading lies between dux_dbro_begin and
// dux_dbro_end, and dux_dbro_fini releases what is left. Walks hold their cursor in an rcursor, so
// that each return path gives it back. Record pointers handed to callers and callbacks point into
// the database map and hold only until dux_dbro_end.
void check_ctx(const dux_dbro_ctx *ctx)
{
	DUX_CHECK_OBJ(ctx, DUX_DBRO_CTX_MAGIC);
	DUX_CHECK_OBJ(ctx->store, DUX_STORE_MAGIC);
}

void check_begun(const dux_dbro_ctx *ctx)
{
	check_ctx(ctx);
	// The transaction pointer stays set after dux_dbro_end, so this proves only that a first begin
	// took place; callers keep their reads between begin and end.
	ZAS_check_nonzero(ctx->txn);
}

MDB_dbi dbi(const dux_dbro_ctx *ctx, dux_e_dbi_store table)
{
	return ctx->store->dbi[table];
}

// A cursor from the cache: the cached one when it reads `table`, else a new one; given
// back with cursor_release.
MDB_cursor *dux_dbro_cursor_open(dux_dbro_ctx *ctx, MDB_dbi table)
{
	check_begun(ctx);
	MDB_cursor *cur = ctx->cursor;
	if (cur != nullptr && mdb_cursor_dbi(cur) == table) {
		// Out of the cache while in use, so that a walk started from a callback opens its own
		// cursor instead of moving this one.
		ctx->cursor = nullptr;
		// The cursor may date from an earlier use of the transaction and must be bound to the
		// current snapshot.
		DB_STOP_IF(mdb_cursor_renew(ctx->txn, cur));
		return cur;
	}
	DB_STOP_IF(mdb_cursor_open(ctx->txn, table, &cur));
	return cur;
}

void dux_dbro_cursor_release(dux_dbro_ctx *ctx, MDB_cursor **cur)
{
	ZAS_check_nonzero(*cur);
	// With nested walks the inner cursor comes back first; the outer one then replaces it and the
	// inner one is closed.
	if (ctx->cursor != nullptr)
		mdb_cursor_close(ctx->cursor);
	ctx->cursor = *cur;
	*cur = nullptr;
}

// A cursor of the cache for one walk, given back when the walk returns.
struct rcursor {
	dux_dbro_ctx *ctx;
	MDB_cursor *c;
	rcursor(dux_dbro_ctx *ctx_, dux_e_dbi_store table)
	    : ctx(ctx_), c(dux_dbro_cursor_open(ctx_, dbi(ctx_, table)))
	{
	}
	~rcursor() { dux_dbro_cursor_release(ctx, &c); }
	// A copy would release the same cursor twice.
	rcursor(const rcursor &) = delete;
	rcursor &operator=(const rcursor &) = delete;
	// Positions or moves the cursor: false at the end of the table (not-found); any other
	// error stops the process, so a walk cut short never passes for a complete one.
	bool get(MDB_val *k, MDB_val *v, MDB_cursor_op op, const char *func, int line)
	{
		const int rc = mdb_cursor_get(c, k, v, op);
		if (rc == MDB_NOTFOUND)
			return false;
		if (rc != 0)
			db_stop(rc, func, line);
		return true;
	}
};
// A macro, so that a stop reports the function and line of the walk, not of get().
#define RGET(cur, k, v, op) (cur).get((k), (v), (op), __func__, __LINE__)

}  // namespace

void dux_dbro_init(dux_dbro_ctx *ctx, dux_store *store)
{
	ZAS_check_nonzero(ctx);
	DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
	memset(ctx, 0, sizeof *ctx);
	ctx->magic = DUX_DBRO_CTX_MAGIC;
	ctx->store = store;
}

void dux_dbro_begin(dux_dbro_ctx *ctx)
{
	check_ctx(ctx);
	dux_book *book = ctx->store->book;
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	if (ctx->txn != nullptr) {
		// Renewing a transaction that is still active is refused with EINVAL.
		DB_STOP_IF(mdb_txn_renew(ctx->txn));
		return;
	}
	// Cursors are opened only under a transaction, so a context without one cannot have one
	// cached.
	ZAS_assert(ctx->cursor == nullptr);
	ZAS_check_nonzero(book->mdb);
	DB_STOP_IF(mdb_txn_begin(book->mdb, nullptr, MDB_RDONLY, &ctx->txn));
}

void dux_dbro_end(dux_dbro_ctx *ctx)
{
	check_begun(ctx);
	// Gives up the snapshot but keeps the handle for mdb_txn_renew; pages behind earlier record
	// pointers may now be reused by the writer.
	mdb_txn_reset(ctx->txn);
}

void dux_dbro_fini(dux_dbro_ctx *ctx)
{
	check_ctx(ctx);
	// Ending a read-only transaction does not free its cursors, so the cached one is closed
	// explicitly.
	if (ctx->cursor != nullptr)
		mdb_cursor_close(ctx->cursor);
	if (ctx->txn != nullptr)
		mdb_txn_abort(ctx->txn);
	memset(ctx, 0, sizeof *ctx);
}

const dux_db_obj *dux_dbro_obj_get(dux_dbro_ctx *ctx, uint64_t objid)
{
	check_begun(ctx);
	MDB_val k = db_val(&objid), v;
	const int rc = mdb_get(ctx->txn, dbi(ctx, DBI_STORE_OBJECTS), &k, &v);
	if (rc == MDB_NOTFOUND)
		return nullptr;
	if (rc != 0)
		db_stop(rc, __func__, __LINE__);
	// The record is used in place, not copied, so size and alignment are checked before the cast.
	ZAS_assert_text(v.mv_size == sizeof(dux_db_obj), "object records are 104 bytes");
	ZAS_assert_text(((uintptr_t)v.mv_data & 7) == 0, "object records lie 8-byte aligned");
	const auto *obj = static_cast<const dux_db_obj *>(v.mv_data);
	ZAS_assert_text(obj->objid == objid, "an object record holds its own id");
	return obj;
}

int dux_dbro_obj_iter(dux_dbro_ctx *ctx, dux_dbro_obj_iter_f *func, void *priv)
{
	check_begun(ctx);
	ZAS_check_nonzero(func);
	rcursor cur(ctx, DBI_STORE_OBJECTS);
	uint64_t from = 0;
	MDB_val k = db_val(&from), v;
	for (bool more = RGET(cur, &k, &v, MDB_SET_RANGE); more;
	     more = RGET(cur, &k, &v, MDB_NEXT)) {
		ZAS_assert_text(v.mv_size == sizeof(dux_db_obj), "object records are 104 bytes");
		ZAS_assert_text(((uintptr_t)v.mv_data & 7) == 0,
				"object records lie 8-byte aligned");
		// A nonzero result from the callback ends the walk and becomes the return value; 0 means
		// the whole table was visited.
		const int r = func(static_cast<const dux_db_obj *>(v.mv_data), priv);
		if (r != 0)
			return r;
	}
	return 0;
}

int dux_dbro_qtag_iter(dux_dbro_ctx *ctx, const uint8_t *hash, unsigned hashlen,
		       uint64_t start_objid, dux_dbro_qtag_iter_f *func, void *priv)
{
	check_begun(ctx);
	ZAS_check_nonzero(hash);
	ZAS_check_nonzero(func);
	ZAS_assert(hashlen == DUXF_QTAG_HASHLEN);
	rcursor cur(ctx, DBI_STORE_QTAG_KEYS);
	dux_db_qtag key;
	// The search starts at this id within the hash: with entries for objects 3, 5 and 9 and a
	// start of 5, the callback gets 5 and 9.
	key.objid = start_objid;
	memcpy(key.hash, hash, sizeof key.hash);
	MDB_val k = db_val(&key), v;
	for (bool more = RGET(cur, &k, &v, MDB_SET_RANGE); more;
	     more = RGET(cur, &k, &v, MDB_NEXT)) {
		ZAS_assert_text(k.mv_size == sizeof(dux_db_qtag),
				"secondary-key keys are 24 bytes");
		const auto *p = static_cast<const uint8_t *>(k.mv_data);
		// Relies on entries of one hash lying together, ordered by object id; the first other hash
		// ends the walk.
		if (memcmp(p + offsetof(dux_db_qtag, hash), hash, DUXF_QTAG_HASHLEN) != 0)
			return 0;
		// A plain lookup that leaves the walk's cursor in place. An entry without an object record
		// is skipped.
		const dux_db_obj *obj = dux_dbro_obj_get(ctx, load_u64(p));
		if (obj == nullptr)
			continue;
		const int r = func(obj, priv);
		if (r != 0)
			return r;
	}
	return 0;
}

int dux_dbro_qtag_list(dux_dbro_ctx *ctx, uint64_t objid, dux_dbro_qtag_list_f *func, void *priv)
{
	check_begun(ctx);
	ZAS_check_nonzero(func);
	rcursor cur(ctx, DBI_STORE_QTAG_OBJID);
	dux_db_qtag key = {objid, {0}};
	MDB_val k = db_val(&key), v;
	for (bool more = RGET(cur, &k, &v, MDB_SET_RANGE); more;
	     more = RGET(cur, &k, &v, MDB_NEXT)) {
		ZAS_assert_text(k.mv_size == sizeof(dux_db_qtag),
				"secondary-key keys are 24 bytes");
		const auto *p = static_cast<const uint8_t *>(k.mv_data);
		// Entries of one object lie together here, so the first other id ends the list; an object
		// without entries yields 0 and no call.
		if (load_u64(p) != objid)
			return 0;
		const int r = func(p + offsetof(dux_db_qtag, hash), DUXF_QTAG_HASHLEN, priv);
		if (r != 0)
			return r;
	}
	return 0;
}

void dux_dbro_find_alloc(dux_dbro_ctx *ctx, uint64_t objid, uint64_t objoff, dux_db_alloc *alloc)
{
	check_begun(ctx);
	ZAS_assert(objid > 0);
	ZAS_check_nonzero(alloc);
	// Keeps the + 1 below from wrapping to 0.
	ZAS_assert(objoff < UINT64_MAX);
	alloc->objid = objid;
	// Searching one past the offset and stepping back finds the last allocation starting at or
	// before it. With allocations at 0 and 4096, offset 4096 searches for 4097 and steps back to
	// 4096.
	alloc->objoff = objoff + 1;
	rcursor cur(ctx, DBI_STORE_ALLOC_OBJOFF);
	MDB_val k = db_val(alloc), v;
	const int rc = mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE);
	if (rc == 0)
		DB_STOP_IF(mdb_cursor_get(cur.c, &k, &v, MDB_PREV));
	else if (rc == MDB_NOTFOUND)
		DB_STOP_IF(mdb_cursor_get(cur.c, &k, &v, MDB_LAST));
	else
		db_stop(rc, __func__, __LINE__);
	ZAS_assert_text(k.mv_size == sizeof(dux_db_alloc), "allocation keys are 32 bytes");
	// Copied out, so unlike the pointers of the other lookups the result outlives the transaction.
	memcpy(alloc, k.mv_data, sizeof *alloc);
	// The start is compared first, so the subtraction cannot wrap. Offset 5000 in an allocation at
	// 4096 of size 4096 gives 904, which is inside.
	ZAS_assert_text(alloc->objid == objid && alloc->objoff <= objoff && alloc->ext.size > 0 &&
			    objoff - alloc->objoff < alloc->ext.size,
			"the offset lies inside the object's allocations");
}

const dux_db_alloc *dux_dbro_offset_next_alloc(dux_dbro_ctx *ctx, uint64_t offset)
{
	check_begun(ctx);
	rcursor cur(ctx, DBI_STORE_ALLOC_OFFSET);
	dux_db_alloc key = {0, 0, {offset, 0}};
	MDB_val k = db_val(&key), v;
	// Finds the first allocation starting at or after the offset: with starts 8192 and 16384,
	// offset 8193 gives 16384. One that starts earlier but covers the offset is not returned.
	if (!RGET(cur, &k, &v, MDB_SET_RANGE))
		return nullptr;
	ZAS_assert_text(k.mv_size == sizeof(dux_db_alloc), "allocation keys are 32 bytes");
	ZAS_assert_text(((uintptr_t)k.mv_data & 7) == 0, "allocation keys lie 8-byte aligned");
	const auto *alloc = static_cast<const dux_db_alloc *>(k.mv_data);
	ZAS_assert(alloc->objid > 0 && alloc->ext.size > 0);
	return alloc;
}
