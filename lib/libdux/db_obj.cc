// Object records and the space of a store: free extents indexed by offset and by size,
// allocations indexed by object and by store offset, and the policy on top of them
// (seeding, growing in place then best fit, trimming, merging release, deletes, the walk
// in store order).
#include <lmdb.h>
#include <string.h>

#include "db_int.h"

namespace {

// Copies a stored key of exactly the record's size.
template <class T>
T key_of(const MDB_val &k, const char *what)
{
	// The exact size is checked before the copy. The result is independent of the database page,
	// so callers can use it after closing the cursor and changing the table.
	ZAS_assert_text(k.mv_size == sizeof(T), what);
	T rec;
	memcpy(&rec, k.mv_data, sizeof rec);
	return rec;
}
const char kExtKey[] = "free-extent keys are 16 bytes";
const char kAllocKey[] = "allocation keys are 32 bytes";

uint64_t store_align(const dux_store *store)
{
	const uint64_t align = store->config->align;
	// The mask arithmetic in aligned() and align_up() works only for a power of two, so the
	// configured value is checked on every use.
	ZAS_assert(align > 0 && (align & (align - 1)) == 0);
	return align;
}

bool aligned(uint64_t v, uint64_t align)
{
	return (v & (align - 1)) == 0;
}

uint64_t align_up(uint64_t v, uint64_t align)
{
	// Keeps the addition from wrapping to a small result. With align 4096, 5000 becomes 8192 and
	// 8192 stays 8192.
	ZAS_assert(v <= UINT64_MAX - (align - 1));
	return (v + align - 1) & ~(align - 1);
}

void check_ext(const dux_store *store, const dux_db_ext *ext)
{
	ZAS_check_nonzero(ext);
	const uint64_t align = store_align(store);
	// An empty extent is never recorded; callers whose remainder may be 0 test it before adding.
	ZAS_assert(ext->size > 0);
	ZAS_assert(aligned(ext->offset, align) && aligned(ext->size, align));
}

void check_alloc(const dux_store *store, const dux_db_alloc *alloc)
{
	ZAS_check_nonzero(alloc);
	ZAS_assert(alloc->objid > 0);
	check_ext(store, &alloc->ext);
	ZAS_assert(aligned(alloc->objoff, store_align(store)));
}

MDB_dbi dbi(const dux_store *store, dux_e_dbi_store table)
{
	return store->dbi[table];
}

// The free extent that starts exactly at `offset`, when there is one.
bool free_at(dux_db_ctx *ctx, dux_store *store, uint64_t offset, dux_db_ext *found)
{
	wcursor cur(ctx, dbi(store, DBI_STORE_FREE_OFFSET));
	dux_db_ext key = {offset, 0};
	MDB_val k = db_val(&key), v;
	// The table compares offsets only, so size 0 in the search key doesn't matter. MDB_SET_KEY
	// also returns the stored key, which carries the real size.
	if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_KEY)))
		return false;
	*found = key_of<dux_db_ext>(k, kExtKey);
	return true;
}

// The object's record as stored, checked: false when there is none.
bool obj_lookup(dux_db_ctx *ctx, dux_store *store, uint64_t objid, MDB_val *v)
{
	MDB_val k = db_val(&objid);
	// On success v points into the database page, so it must be used or copied before the next
	// write in the transaction.
	if (!DB_FOUND(ctx, mdb_get(ctx->txn, dbi(store, DBI_STORE_OBJECTS), &k, v)))
		return false;
	ZAS_assert_text(v->mv_size == sizeof(dux_db_obj), "object records are 104 bytes");
	ZAS_assert_text(load_u64(v->mv_data) == objid, "an object record holds its own id");
	return true;
}

}  // namespace

// ---- space records ----

void dux_db_free_add(dux_db_ctx *ctx, dux_store *store, const dux_db_ext *ext)
{
	// Records the extent as given and merges nothing; dux_db_free_release does the merging. Both
	// indexes and the counters must change together, or later removals fail their asserts.
	DB_CHECK_STORE(ctx, store);
	check_ext(store, ext);
	dux_db_ext key = *ext;
	MDB_val k = db_val(&key), v = {0, nullptr};
	// The order is by offset alone, so any extent already starting here, whatever its size, stops
	// the process.
	DB_MUST(ctx, mdb_put(ctx->txn, dbi(store, DBI_STORE_FREE_OFFSET), &k, &v, MDB_NOOVERWRITE));
	DB_MUST(ctx, mdb_put(ctx->txn, dbi(store, DBI_STORE_FREE_SIZE), &k, &v, MDB_NOOVERWRITE));
	dux_db_storestats &st = store->stats_tmpcommit;
	st.extents_free++;
	st.bytes_free += ext->size;
	dux_db_extstat_add(&st.extstat_free, ext);
}

void dux_db_free_remove(dux_db_ctx *ctx, dux_store *store, const dux_db_ext *ext)
{
	DB_CHECK_STORE(ctx, store);
	check_ext(store, ext);
	dux_db_storestats &st = store->stats_tmpcommit;
	ZAS_assert(st.bytes_free >= ext->size && st.extents_free > 0);
	dux_db_ext key = *ext;
	MDB_val k = db_val(&key);
	// This delete matches on offset only. The one in the size index compares size too, so an
	// extent passed with the wrong size stops the process there.
	DB_MUST(ctx, mdb_del(ctx->txn, dbi(store, DBI_STORE_FREE_OFFSET), &k, nullptr));
	DB_MUST(ctx, mdb_del(ctx->txn, dbi(store, DBI_STORE_FREE_SIZE), &k, nullptr));
	st.extents_free--;
	st.bytes_free -= ext->size;
	dux_db_extstat_sub(&st.extstat_free, ext);
}

// Writes one key into two indexes: by object position for growing, trimming and deleting, and by
// store offset for dux_db_iter.
void dux_db_alloc_add(dux_db_ctx *ctx, dux_store *store, const dux_db_alloc *alloc)
{
	DB_CHECK_STORE(ctx, store);
	check_alloc(store, alloc);
	dux_db_alloc key = *alloc;
	MDB_val k = db_val(&key), v = {0, nullptr};
	DB_MUST(ctx,
		mdb_put(ctx->txn, dbi(store, DBI_STORE_ALLOC_OBJOFF), &k, &v, MDB_NOOVERWRITE));
	DB_MUST(ctx,
		mdb_put(ctx->txn, dbi(store, DBI_STORE_ALLOC_OFFSET), &k, &v, MDB_NOOVERWRITE));
	dux_db_storestats &st = store->stats_tmpcommit;
	st.extents_allocated++;
	st.bytes_allocated += alloc->ext.size;
	dux_db_extstat_add(&st.extstat_alloc, &alloc->ext);
}

// Neither index compares ext.size, so the caller must pass the record exactly as stored; another
// size would go unnoticed and leave bytes_allocated wrong. That is why callers remove the record
// before they change its size.
void dux_db_alloc_remove(dux_db_ctx *ctx, dux_store *store, const dux_db_alloc *alloc)
{
	DB_CHECK_STORE(ctx, store);
	check_alloc(store, alloc);
	dux_db_storestats &st = store->stats_tmpcommit;
	ZAS_assert(st.bytes_allocated >= alloc->ext.size && st.extents_allocated > 0);
	dux_db_alloc key = *alloc;
	MDB_val k = db_val(&key);
	DB_MUST(ctx, mdb_del(ctx->txn, dbi(store, DBI_STORE_ALLOC_OBJOFF), &k, nullptr));
	DB_MUST(ctx, mdb_del(ctx->txn, dbi(store, DBI_STORE_ALLOC_OFFSET), &k, nullptr));
	st.extents_allocated--;
	st.bytes_allocated -= alloc->ext.size;
	dux_db_extstat_sub(&st.extstat_alloc, &alloc->ext);
}

int dux_db_alloc_last(dux_db_ctx *ctx, dux_store *store, uint64_t objid, dux_db_alloc *alloc)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_assert(objid > 0);
	ZAS_check_nonzero(alloc);
	// The caller gets a zeroed record when the result is -1.
	memset(alloc, 0, sizeof *alloc);
	wcursor cur(ctx, dbi(store, DBI_STORE_ALLOC_OBJOFF));
	// Aims at the first possible allocation of the next object id and steps back one, which gives
	// this object's highest objoff without walking its allocations.
	dux_db_alloc key = {objid + 1, 0, {0, 0}};
	MDB_val k = db_val(&key), v;
	bool found;
	// The highest id has no successor, and a seek that finds nothing means no later object has
	// allocations. In both cases the candidate is the table's last record.
	if (objid != UINT64_MAX && DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE)))
		found = DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_PREV));
	else
		found = DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_LAST));
	if (!found)
		return -1;
	const dux_db_alloc last = key_of<dux_db_alloc>(k, kAllocKey);
	// The record before the seek position may belong to a lower object id, which means this object
	// has no allocation.
	if (last.objid != objid)
		return -1;
	*alloc = last;
	return 0;
}

// Gives space back and joins it with the free extents that touch it, so released space doesn't
// pile up as adjacent fragments. With {4096, 4096} and {12288, 8192} free, releasing {8192, 4096}
// leaves the single extent {4096, 16384}.
void dux_db_free_release(dux_db_ctx *ctx, dux_store *store, const dux_db_ext *ext)
{
	DB_CHECK_STORE(ctx, store);
	check_ext(store, ext);
	dux_db_ext merged = *ext;
	const uint64_t end = ext->offset + ext->size;
	bool has_prev = false, has_next = false;
	dux_db_ext prev = {0, 0}, next = {0, 0};
	{
		wcursor cur(ctx, dbi(store, DBI_STORE_FREE_OFFSET));
		dux_db_ext key = {ext->offset, 0};
		MDB_val k = db_val(&key), v;
		bool found;
		// Finds the first free extent at or after the released one; the entry before it, or the
		// table's last when there is none, is the left neighbour. Both are copied out so that the
		// cursor is closed before the table changes.
		if (DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE))) {
			next = key_of<dux_db_ext>(k, kExtKey);
			// Overlap on either side would mean the same bytes are released twice or are already
			// free, so it stops the process before any change.
			ZAS_assert_text(next.offset >= end,
					"a released extent overlaps free space");
			has_next = next.offset == end;
			found = DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_PREV));
		} else {
			found = DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_LAST));
		}
		if (found) {
			prev = key_of<dux_db_ext>(k, kExtKey);
			ZAS_assert_text(prev.offset + prev.size <= ext->offset,
					"a released extent overlaps free space");
			has_prev = prev.offset + prev.size == ext->offset;
		}
	}
	// Neighbours are removed as stored, then one extent covering all of them is added, so both
	// indexes and the statistics follow the merge.
	if (has_prev) {
		dux_db_free_remove(ctx, store, &prev);
		merged.offset = prev.offset;
		merged.size += prev.size;
	}
	if (has_next) {
		dux_db_free_remove(ctx, store, &next);
		merged.size += next.size;
	}
	dux_db_free_add(ctx, store, &merged);
}

void dux_db_free_seed(dux_db_ctx *ctx, dux_store *store, uint64_t offset, uint64_t size)
{
	DB_CHECK_STORE(ctx, store);
	const uint64_t align = store_align(store);
	// Rounding the start up costs less than one align, so a range longer than two still holds at
	// least one whole unit. Shorter ranges are ignored.
	if (size <= 2 * align)
		return;
	const uint64_t start = align_up(offset, align);
	ZAS_assert(start - offset < size);
	// The start is rounded up and the length down. With align 4096, offset 100 and size 20000, the
	// start is 4096, 16004 bytes remain and the extent is {4096, 12288}.
	const dux_db_ext ext = {start, (offset + size - start) & ~(align - 1)};
	if (ext.size != 0)
		dux_db_free_release(ctx, store, &ext);
}

// ---- objects ----

void dux_db_obj_new(dux_db_ctx *ctx, dux_store *store, dux_db_obj *obj)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_check_nonzero(obj);
	// The caller leaves the id 0; it is assigned here and handed back in obj.
	ZAS_assert(obj->objid == 0);
	dux_db_storestats &st = store->stats_tmpcommit;
	const uint64_t objid = st.last_objid + 1;
	// The id after UINT64_MAX wraps to 0, which means "no object" throughout, so it is refused.
	ZAS_assert(objid != 0);
	// Set before the put because the record must contain its own id, which obj_lookup checks on
	// each read.
	obj->objid = objid;
	MDB_val k = db_val(&obj->objid), v = db_val(obj);
	DB_MUST(ctx, mdb_put(ctx->txn, dbi(store, DBI_STORE_OBJECTS), &k, &v, MDB_NOOVERWRITE));
	st.last_objid = objid;
	st.objects++;
}

void dux_db_obj_update(dux_db_ctx *ctx, dux_store *store, const dux_db_obj *obj)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_check_nonzero(obj);
	ZAS_assert(obj->objid != 0);
	MDB_val k = db_val(&obj->objid), v = db_val(obj);
	// Replaces the whole record, flags included, so obj must be current: a copy read before
	// dux_db_qtag_add_key would wipe the flag that leads to the object's secondary keys. The
	// object count isn't touched.
	DB_MUST(ctx, mdb_put(ctx->txn, dbi(store, DBI_STORE_OBJECTS), &k, &v, 0));
}

int dux_db_obj_read(dux_db_ctx *ctx, dux_store *store, dux_db_obj *obj)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_check_nonzero(obj);
	MDB_val v;
	// obj->objid selects the record on entry; when there is none, obj stays unchanged.
	if (!obj_lookup(ctx, store, obj->objid, &v))
		return -1;
	memcpy(obj, v.mv_data, sizeof *obj);
	return 0;
}

dux_db_obj *dux_db_obj_get(dux_db_ctx *ctx, dux_store *store, uint64_t objid)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_assert(objid != 0);
	MDB_val v;
	if (!obj_lookup(ctx, store, objid, &v))
		return nullptr;
	// The stored record lies in a page readers share; put it again into space reserved in
	// the transaction's own copy of the page, so that changes through the pointer follow
	// the transaction: kept by its commit, gone with its abort, unseen by readers before.
	dux_db_obj copy;
	// The put below may move or overwrite the bytes v points to, so they are saved first.
	memcpy(&copy, v.mv_data, sizeof copy);
	MDB_val k = db_val(&objid);
	v = MDB_val{sizeof copy, nullptr};
	// MDB_RESERVE returns uninitialised space in place of copying data, so the record must be
	// filled in at once. The pointer handed out is valid until the next write in the transaction.
	DB_MUST(ctx, mdb_put(ctx->txn, dbi(store, DBI_STORE_OBJECTS), &k, &v, MDB_RESERVE));
	ZAS_assert_text(((uintptr_t)v.mv_data & 7) == 0, "object records lie 8-byte aligned");
	memcpy(v.mv_data, &copy, sizeof copy);
	return static_cast<dux_db_obj *>(v.mv_data);
}

// Makes the object's allocations cover at least `wanted` bytes, rounded up to align. Returns 0
// when they do and -1 when free space runs out; extents gained before that stay allocated to the
// object.
int dux_db_obj_expand(dux_db_ctx *ctx, dux_store *store, uint64_t objid, uint64_t wanted)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_assert(objid > 0);
	const uint64_t align = store_align(store);
	const uint64_t minfree = store->config->minfreechunk;
	dux_db_alloc last;
	const bool has_last = dux_db_alloc_last(ctx, store, objid, &last) == 0;
	wanted = align_up(wanted, align);
	uint64_t len = 0;
	if (has_last) {
		ZAS_assert(last.ext.size > 0);
		// Each new allocation starts where the previous one ends, so the end of the last one is
		// the object's allocated length.
		len = last.objoff + last.ext.size;
		if (len >= wanted)
			return 0;
		// Grow in place when free space follows the last allocation.
		dux_db_ext ext;
		if (free_at(ctx, store, last.ext.offset + last.ext.size, &ext)) {
			const uint64_t need = wanted - len;
			dux_db_free_remove(ctx, store, &ext);
			dux_db_alloc_remove(ctx, store, &last);
			// A remainder smaller than minfreechunk isn't split off but goes to the object. With
			// need 12288, a free extent of 16384 and minfreechunk 8192, the rest of 4096 is too
			// small, so all 16384 are taken. An extent shorter than need is taken whole.
			uint64_t take = ext.size, rest = 0;
			if (take >= need) {
				rest = take - need;
				if (rest < minfree)
					rest = 0;
				else
					take = need;
			}
			// The removed record is added again under the same object position with the larger
			// size, so growing in place adds no allocation record.
			last.ext.size += take;
			dux_db_alloc_add(ctx, store, &last);
			if (rest > 0) {
				const dux_db_ext tail = {ext.offset + take, rest};
				dux_db_free_add(ctx, store, &tail);
			}
			len = last.objoff + last.ext.size;
			if (len >= wanted)
				return 0;
		}
	}
	// Best fit from the free space by size.
	while (len < wanted) {
		const uint64_t need = wanted - len;
		dux_db_ext chosen;
		{
			wcursor cur(ctx, dbi(store, DBI_STORE_FREE_SIZE));
			dux_db_ext key = {0, need};
			MDB_val k = db_val(&key), v;
			// Takes the smallest extent that is large enough, or else the largest there is. With
			// need 12288 and free sizes 4096 and 8192, the first round takes 8192 and the second
			// 4096.
			if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE)) &&
			    !DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_LAST)))
				return -1;
			chosen = key_of<dux_db_ext>(k, kExtKey);
		}
		dux_db_free_remove(ctx, store, &chosen);
		uint64_t take = chosen.size;
		// Splits only when the remainder reaches minfreechunk. The test against 0 matters when
		// minfreechunk is 0, since an exact fit would otherwise add an empty extent.
		if (chosen.size >= need && chosen.size - need >= minfree &&
		    chosen.size - need > 0) {
			take = need;
			const dux_db_ext rest = {chosen.offset + need, chosen.size - need};
			dux_db_free_add(ctx, store, &rest);
		}
		// The current length is the new allocation's objoff, which keeps the object's allocations
		// without gaps.
		const dux_db_alloc alloc = {objid, len, {chosen.offset, take}};
		dux_db_alloc_add(ctx, store, &alloc);
		len += take;
	}
	return 0;
}

void dux_db_obj_trim(dux_db_ctx *ctx, dux_store *store, uint64_t objid, uint64_t wanted)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_assert(objid > 0);
	const uint64_t w = align_up(wanted, store_align(store));
	const uint64_t minfree = store->config->minfreechunk;
	for (;;) {
		dux_db_alloc last;
		if (dux_db_alloc_last(ctx, store, objid, &last) != 0)
			return;
		const uint64_t len = last.objoff + last.ext.size;
		if (w >= len)
			return;
		const uint64_t excess = len - w;
		dux_db_ext behind;
		// A small excess is worth freeing only if it can join free space right behind it;
		// otherwise it would become a fragment below minfreechunk and stays with the object.
		if (!free_at(ctx, store, last.ext.offset + last.ext.size, &behind) &&
		    excess < minfree)
			return;
		dux_db_alloc_remove(ctx, store, &last);
		// Cuts from the end of the last allocation, at most all of it. When the excess is larger,
		// the next round goes on with the allocation before it and applies the same tests to what
		// remains.
		const uint64_t cut = excess < last.ext.size ? excess : last.ext.size;
		const dux_db_ext piece = {last.ext.offset + last.ext.size - cut, cut};
		last.ext.size -= cut;
		if (last.ext.size > 0)
			dux_db_alloc_add(ctx, store, &last);
		// Release, not a plain add, merges the piece with the free space behind it.
		dux_db_free_release(ctx, store, &piece);
	}
}

void dux_db_obj_delete(dux_db_ctx *ctx, dux_store *store, uint64_t objid)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_assert(objid > 0);
	// Must come first, because it reads the object's record for the flag and asserts that it
	// exists.
	dux_db_qtag_remove_objid(ctx, store, objid);
	// Every removal changes the table under the cursor: seek again each time.
	for (;;) {
		dux_db_alloc alloc;
		{
			wcursor cur(ctx, dbi(store, DBI_STORE_ALLOC_OBJOFF));
			dux_db_alloc key = {objid, 0, {0, 0}};
			MDB_val k = db_val(&key), v;
			if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_SET_RANGE)))
				break;
			alloc = key_of<dux_db_alloc>(k, kAllocKey);
		}
		// The range seek also finds allocations of higher object ids; reaching one means this
		// object's are gone.
		if (alloc.objid != objid)
			break;
		// Removed from the allocation tables before being released, so the space is never recorded
		// as both allocated and free.
		dux_db_alloc_remove(ctx, store, &alloc);
		dux_db_free_release(ctx, store, &alloc.ext);
	}
	MDB_val k = db_val(&objid);
	// The record goes last; an id without a record stops the process.
	DB_MUST(ctx, mdb_del(ctx->txn, dbi(store, DBI_STORE_OBJECTS), &k, nullptr));
	dux_db_storestats &st = store->stats_tmpcommit;
	ZAS_assert(st.objects > 0);
	st.objects--;
}

unsigned dux_db_obj_delete_n(dux_db_ctx *ctx, dux_store *store, unsigned n)
{
	DB_CHECK_STORE(ctx, store);
	unsigned count = 0;
	for (;;) {
		uint64_t objid;
		{
			wcursor cur(ctx, dbi(store, DBI_STORE_OBJECTS));
			MDB_val k, v;
			// Ids are assigned in rising order, so the lowest key is the oldest object. The cursor
			// is closed before the delete, and each round seeks the new first key.
			if (!DB_FOUND(ctx, mdb_cursor_get(cur.c, &k, &v, MDB_FIRST)))
				break;
			ZAS_assert_text(k.mv_size == 8, "object keys are 8 bytes");
			objid = load_u64(k.mv_data);
		}
		dux_db_obj_delete(ctx, store, objid);
		// Tested after a delete, so n = 0 doesn't mean "delete nothing": the loop then goes on
		// until the table is empty. The result is lower than n when objects run out.
		if (++count == n)
			break;
	}
	return count;
}

// Merges two tables that are both sorted by store offset into one ascending walk. func gets either
// a free extent or an allocation, with the other pointer null.
void dux_db_iter(dux_db_ctx *ctx, dux_store *store, dux_db_iter_f *func, void *priv)
{
	DB_CHECK_STORE(ctx, store);
	ZAS_check_nonzero(func);
	wcursor free_cur(ctx, dbi(store, DBI_STORE_FREE_OFFSET));
	wcursor alloc_cur(ctx, dbi(store, DBI_STORE_ALLOC_OFFSET));
	MDB_cursor_op free_op = MDB_FIRST, alloc_op = MDB_FIRST;
	bool free_pending = false, alloc_pending = false;
	dux_db_ext ext;
	dux_db_alloc alloc;
	for (;;) {
		MDB_val k, v;
		// Each side holds one record read ahead and is advanced only after that record was passed
		// on. func must therefore not change these tables, or the record held back could be stale.
		if (!free_pending && DB_FOUND(ctx, mdb_cursor_get(free_cur.c, &k, &v, free_op))) {
			ext = key_of<dux_db_ext>(k, kExtKey);
			ZAS_assert(ext.size > 0);
			free_pending = true;
		}
		free_op = MDB_NEXT;
		if (!alloc_pending &&
		    DB_FOUND(ctx, mdb_cursor_get(alloc_cur.c, &k, &v, alloc_op))) {
			alloc = key_of<dux_db_alloc>(k, kAllocKey);
			ZAS_assert(alloc.ext.size > 0);
			alloc_pending = true;
		}
		alloc_op = MDB_NEXT;
		if (!free_pending && !alloc_pending)
			return;
		if (free_pending && alloc_pending)
			ZAS_assert_text(ext.offset != alloc.ext.offset,
					"a free extent and an allocation start at one offset");
		// Passes on the record with the lower offset. Once one table is exhausted, the rest of the
		// other follows.
		if (free_pending && (!alloc_pending || ext.offset < alloc.ext.offset)) {
			func(&ext, nullptr, priv);
			free_pending = false;
		} else {
			func(nullptr, &alloc, priv);
			alloc_pending = false;
		}
	}
}
