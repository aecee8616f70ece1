// Key comparators of the book and store tables. Every one checks its key size; the two
// free-extent comparators also check that their keys lie 8-byte aligned, which holds
// because every node of those tables is a multiple of 8 bytes (duxf_dbspace.h). Keys of
// the other tables may lie at any address and are read with memcpy.
#include <stdint.h>

#include "db_int.h"

namespace {

// Compares instead of subtracting because the difference of two 64-bit values doesn't fit the int
// that LMDB expects back.
int cmp_u64(uint64_t a, uint64_t b)
{
	return a < b ? -1 : a > b ? 1 : 0;
}

// Stops the process with the text in `what` when either key has another size, so the fixed-size
// reads after it can't run past a key.
void check_size(const MDB_val *a, const MDB_val *b, size_t size, const char *what)
{
	ZAS_assert_text(a->mv_size == size && b->mv_size == size, what);
}

void check_aligned(const MDB_val *a, const MDB_val *b)
{
	// Both extent comparators read the keys through a dux_db_ext pointer, not memcpy, which needs
	// this alignment on search keys as well as stored ones.
	ZAS_assert_text(((uintptr_t)a->mv_data & 7) == 0 && ((uintptr_t)b->mv_data & 7) == 0,
			"free-extent keys lie 8-byte aligned");
}

const char kExtSize[] = "free-extent keys are 16 bytes";
const char kAllocSize[] = "allocation keys are 32 bytes";
const char kQtagSize[] = "secondary-key keys are 24 bytes";

}  // namespace

// Ids sort as native integers, so MDB_FIRST on the object table yields the lowest id.
int dux_db_obj_cmp(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, 8, "object keys are 8 bytes");
	return cmp_u64(load_u64(a->mv_data), load_u64(b->mv_data));
}

// Size plays no part: a search key {offset, 0} matches the extent stored at that offset, and two
// extents with one offset count as duplicates.
int dux_db_ext_cmp_offset(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, sizeof(dux_db_ext), kExtSize);
	check_aligned(a, b);
	const auto *x = static_cast<const dux_db_ext *>(a->mv_data);
	const auto *y = static_cast<const dux_db_ext *>(b->mv_data);
	return cmp_u64(x->offset, y->offset);
}

// Equal sizes are ordered by offset, so they stay distinct keys. With free sizes 4096 and 12288, a
// range seek for {0, 8192} lands on the 12288-byte extent, and on the lowest offset among several
// of that size.
int dux_db_ext_cmp_size(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, sizeof(dux_db_ext), kExtSize);
	check_aligned(a, b);
	const auto *x = static_cast<const dux_db_ext *>(a->mv_data);
	const auto *y = static_cast<const dux_db_ext *>(b->mv_data);
	const int c = cmp_u64(x->size, y->size);
	return c != 0 ? c : cmp_u64(x->offset, y->offset);
}

// The ext part is ignored, so a seek needs only objid and objoff, and an object's allocations lie
// together in objoff order.
int dux_db_alloc_cmp_objoff(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, sizeof(dux_db_alloc), kAllocSize);
	const auto *x = static_cast<const uint8_t *>(a->mv_data);
	const auto *y = static_cast<const uint8_t *>(b->mv_data);
	const int c = cmp_u64(load_u64(x + offsetof(dux_db_alloc, objid)),
			      load_u64(y + offsetof(dux_db_alloc, objid)));
	return c != 0 ? c
		      : cmp_u64(load_u64(x + offsetof(dux_db_alloc, objoff)),
				load_u64(y + offsetof(dux_db_alloc, objoff)));
}

int dux_db_alloc_cmp_offset(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, sizeof(dux_db_alloc), kAllocSize);
	// The offset sits inside the nested ext, so its position is the sum of both member offsets.
	const size_t at = offsetof(dux_db_alloc, ext) + offsetof(dux_db_ext, offset);
	return cmp_u64(load_u64(static_cast<const uint8_t *>(a->mv_data) + at),
		       load_u64(static_cast<const uint8_t *>(b->mv_data) + at));
}

// Orders by hash bytes, then by objid, so several objects can hold the same hash as separate keys.
int dux_db_qtag_cmp_key(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, sizeof(dux_db_qtag), kQtagSize);
	const auto *x = static_cast<const uint8_t *>(a->mv_data);
	const auto *y = static_cast<const uint8_t *>(b->mv_data);
	const int c = memcmp(x + offsetof(dux_db_qtag, hash), y + offsetof(dux_db_qtag, hash),
			     DUXF_QTAG_HASHLEN);
	// The objid is read from the start of the record, so it must stay the first member of
	// dux_db_qtag.
	return c != 0 ? c : cmp_u64(load_u64(x), load_u64(y));
}

// Objid comes first here, which groups one object's keys for the range walk in
// dux_db_qtag_remove_objid.
int dux_db_qtag_cmp_objid(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, sizeof(dux_db_qtag), kQtagSize);
	const auto *x = static_cast<const uint8_t *>(a->mv_data);
	const auto *y = static_cast<const uint8_t *>(b->mv_data);
	const int c = cmp_u64(load_u64(x), load_u64(y));
	return c != 0 ? c
		      : memcmp(x + offsetof(dux_db_qtag, hash), y + offsetof(dux_db_qtag, hash),
			       DUXF_QTAG_HASHLEN);
}

int dux_db_banlist_cmp(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, 8, "ban chunk keys are 8 bytes");
	return cmp_u64(load_u64(a->mv_data), load_u64(b->mv_data));
}

int dux_db_varylib_cmp(const MDB_val *a, const MDB_val *b)
{
	check_size(a, b, 4, "vary library keys are 4 bytes");
	const uint32_t x = load_u32(a->mv_data), y = load_u32(b->mv_data);
	return x < y ? -1 : x > y ? 1 : 0;
}
