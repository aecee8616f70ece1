// Segment lists: which segments an object's extents touch, by how many pieces and units,
// and how such a list is applied to the segment and store statistics.
#include <stdlib.h>
#include <string.h>

#include "obj/space.h"

void dux4l_sm_seglist_reserve(dux4l_sm_seglist *sl, uint32_t n)
{
	ZAS_assert(sl != NULL);
	ZAS_assert(sl->len <= sl->size);
	if (n == 0 || sl->size >= n)
		return;
	if (sl->size == 0) {
		ZAS_assert(sl->seg == NULL && sl->len == 0);
		if (n <= DUX4L_SM_SEGLIST_INNER) {
			sl->seg = sl->inner;
			sl->size = DUX4L_SM_SEGLIST_INNER;
			return;
		}
	}
	uint32_t cap = sl->size == 0 ? DUX4L_SM_SEGLIST_INNER : sl->size;
	while (cap < n) {
		ZAS_assert(cap <= UINT32_MAX / 2);
		cap *= 2;
	}
	dux4l_sm_seglist_inner *buf;
	if (sl->seg == NULL || sl->seg == sl->inner) {
		buf = static_cast<dux4l_sm_seglist_inner *>(calloc(cap, sizeof *buf));
		ZAS_assert(buf != NULL);
		if (sl->len > 0)
			memcpy(buf, sl->seg, sl->len * sizeof *buf);
	} else {
		buf = static_cast<dux4l_sm_seglist_inner *>(realloc(sl->seg, cap * sizeof *buf));
		ZAS_assert(buf != NULL);
	}
	sl->seg = buf;
	sl->size = cap;
}

void dux4l_sm_seglist_reset(dux4l_sm_seglist *sl, uint32_t store_id)
{
	ZAS_assert(sl != NULL);
	ZAS_assert(sl->len <= sl->size);
	sl->acc_size_by4k = 0;
	sl->len = 0;
	sl->store_id = store_id;
	sl->last_slot_seen = -1;
}

// The list's store, checked. Precondition: sm checked.
static inline __attribute__((always_inline)) const dux4l_sm_store *
seglist_store(const dux4l_slotmachine *sm, const dux4l_sm_seglist *sl)
{
	ZAS_assert(sl->store_id < DUX4F_BOOK_MAX_STORES);
	const dux4l_sm_store *sms = sm->stores[sl->store_id].sms;
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	return sms;
}

// The segment of a store unit below 2^32, by the store's reciprocal. Precondition:
// sms->segsize_recip != 0. Segment u starts at u * segsize_by4k; the last one runs to the
// store's end.
static inline uint32_t seglist_segno_of(const dux4l_sm_store *sms, uint32_t unit)
{
	const auto g = static_cast<uint32_t>(
	    (static_cast<unsigned __int128>(sms->segsize_recip) * unit) >> 64);
	return g < sms->n_segs ? g : sms->n_segs - 1;
}

// fill_seglist after its checks, which the slot fills make once for all their entries.
// Inlined into the fills: the start's scan and every request for an object with
// continuations add each of its extents here, and a call per extent cost more than the work.
static inline __attribute__((always_inline)) int
seglist_add_extent(const dux4l_sm_store *sms, dux4l_sm_seglist *sl, const dux4f_alloc *alloc)
{
	uint64_t off = alloc->ext.off_by4k;
	uint64_t s = alloc->ext.size_by4k;
	// Both fields fit 44 and 20 bits: their sum cannot overflow.
	if (off + s > sms->si.size_by4k)
		return -1;
	if (s == 0)
		return 0;
	// Every extent the allocator hands out lies inside one segment: its first and last
	// units fall in the same one, found by two multiplications and no load of the
	// segment table.
	const uint64_t last = off + s - 1;
	if (last <= UINT32_MAX && sms->segsize_recip != 0) {
		const uint32_t g = seglist_segno_of(sms, static_cast<uint32_t>(off));
		if (g == seglist_segno_of(sms, static_cast<uint32_t>(last))) {
			(void)dux4l_sm_seglist_add_by_segno(sl, g, static_cast<uint32_t>(s));
			return 0;
		}
	}
	while (s > 0) {
		uint64_t g;
		if (sms->segsize_by4k == 0)
			g = 0;
		else if (off <= UINT32_MAX)  // the common case, at a fraction of a 64-bit divide
			g = static_cast<uint32_t>(off) / static_cast<uint32_t>(sms->segsize_by4k);
		else
			g = off / sms->segsize_by4k;
		// The last segment takes the remainder of the split, up to n_segs - 1 units
		// beyond the others; with more segments than units per segment that can be
		// several segment sizes, so every quotient past the others is the last one.
		if (g >= sms->n_segs)
			g = sms->n_segs - 1;
		const dux4l_sm_storeseg *seg = &sms->segs[g];
		const uint64_t seg_end = seg->store_off_by4k + seg->size_by4k;
		ZAS_assert(seg->store_off_by4k <= off && off <= seg_end);
		const uint64_t piece = s < seg_end - off ? s : seg_end - off;
		ZAS_assert(s - piece < s);
		(void)dux4l_sm_seglist_add_by_segno(sl, static_cast<uint32_t>(g),
						    static_cast<uint32_t>(piece));
		off = seg_end;
		s -= piece;
	}
	return 0;
}

int fill_seglist(dux4l_slotmachine *sm, dux4l_sm_seglist *sl, const dux4f_alloc *alloc)
{
	dux4l_sm_check(sm);
	ZAS_assert(sl != NULL && alloc != NULL);
	return seglist_add_extent(seglist_store(sm, sl), sl, alloc);
}

// Adds n allocation entries that follow the slot's qtags and extras.
static inline __attribute__((always_inline)) int seglist_fill_entries(dux4l_sm_seglist *sl,
								      dux4l_slotmachine *sm,
								      const dux4f_objdata *data,
								      unsigned first, unsigned n)
{
	if (n == 0)
		return 0;
	const dux4l_sm_store *sms = seglist_store(sm, sl);
	for (unsigned i = first; i < first + n; i++) {
		if (seglist_add_extent(sms, sl, &data[i].alloc) != 0)
			return -1;
		sl->acc_size_by4k += data[i].alloc.ext.size_by4k;
	}
	return 0;
}

// dux4l_sm_seglist_fill_objslot once sl and sm are checked.
static inline __attribute__((always_inline)) int
seglist_fill_objslot(dux4l_sm_seglist *sl, dux4l_slotmachine *sm, const dux4f_obj *obj)
{
	ZAS_assert(obj != NULL && obj->hdr.type == DUX4F_SLOT_OBJ);
	ZAS_assert(dux4f_objdata_n(obj) <= DUX4F_OBJ_DATA_MAX);
	ZAS_assert(obj->store_id == sl->store_id);
	sl->last_slot_seen = static_cast<int>(obj->hdr.idx);
	return seglist_fill_entries(sl, sm, obj->objdata, obj->n_qtag + obj->n_extra, obj->n_alloc);
}

int dux4l_sm_seglist_fill_objslot(dux4l_sm_seglist *sl, dux4l_slotmachine *sm, const dux4f_obj *obj)
{
	ZAS_assert(sl != NULL);
	dux4l_sm_check(sm);
	ZAS_assert(sl->len <= sl->size);
	return seglist_fill_objslot(sl, sm, obj);
}

int dux4l_sm_seglist_fill_contslot(dux4l_sm_seglist *sl, dux4l_slotmachine *sm,
				   const dux4f_cont *cont)
{
	ZAS_assert(sl != NULL);
	dux4l_sm_check(sm);
	ZAS_assert(sl->len <= sl->size);
	ZAS_assert(cont != NULL && cont->hdr.type == DUX4F_SLOT_CONT);
	ZAS_assert(dux4f_contdata_n(cont) <= DUX4F_CONT_DATA_MAX);
	sl->last_slot_seen = static_cast<int>(cont->hdr.idx);
	return seglist_fill_entries(sl, sm, cont->contdata, cont->n_qtag + cont->n_extra,
				    cont->n_alloc);
}

int dux4l_sm_seglist_fill_objchain(dux4l_sm_seglist *sl, dux4l_slotmachine *sm,
				   const dux4f_obj *obj)
{
	ZAS_assert(sl != NULL);
	dux4l_sm_check(sm);
	ZAS_assert(sl->len <= sl->size);
	if (seglist_fill_objslot(sl, sm, obj) != 0)
		return -1;
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		const dux4f_cont *cont = DUX4L_slot_cont_c(sm, next);
		ZAS_assert(cont != NULL);
		if (dux4l_sm_seglist_fill_contslot(sl, sm, cont) != 0)
			return -1;
		next = cont->hdr.chain_next;
	}
	return 0;
}

static void seglist_refresh_counters(dux4l_sm_store *sms) ZT_REQUIRES(sms->mtx)
{
	ZSC_dux4_store *zsc = sms->zsc;
	zsc->g_allocations = sms->n_chunks;
	zsc->g_bytes_used = sms->used_by4k * DUX4F_PAGE;
	zsc->g_bytes_unused = (sms->si.size_by4k - sms->used_by4k) * DUX4F_PAGE;
}

// Adds (sign > 0) or subtracts the list's units and pieces to or from its segments and
// the store; nothing may go negative.
static void seglist_apply(dux4l_sm_store *sms, const dux4l_sm_seglist *sl, int sign)
    ZT_REQUIRES(sms->mtx)
{
	for (uint32_t i = 0; i < sl->len; i++) {
		const dux4l_sm_seglist_inner *e = &sl->seg[i];
		ZAS_assert(e->segno < sms->n_segs);
		dux4l_sm_storeseg *seg = &sms->segs[e->segno];
		if (sign > 0) {
			seg->used_by4k += e->size_by4k;
			seg->n_chunks += e->n_chunks;
			sms->used_by4k += e->size_by4k;
			sms->n_chunks += e->n_chunks;
			continue;
		}
		ZAS_assert(seg->used_by4k >= e->size_by4k);
		ZAS_assert(seg->n_chunks >= e->n_chunks);
		seg->used_by4k -= e->size_by4k;
		seg->n_chunks -= e->n_chunks;
		ZAS_assert(sms->used_by4k >= e->size_by4k);
		ZAS_assert(sms->n_chunks >= e->n_chunks);
		sms->used_by4k -= e->size_by4k;
		sms->n_chunks -= e->n_chunks;
	}
	seglist_refresh_counters(sms);
}

void dux4l_sm_alloc_stats_sub_seglist(dux4l_sm_store *sms, const dux4l_sm_seglist *sl)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZAS_assert(sl != NULL);
	ZSYNC_mtx_assert_held(&sms->mtx);
	seglist_apply(sms, sl, -1);
}

void dux4l_sm_alloc_stats_add_seglist(dux4l_sm_store *sms, const dux4l_sm_seglist *sl)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZAS_assert(sl != NULL);
	ZSYNC_mtx_assert_held(&sms->mtx);
	seglist_apply(sms, sl, +1);
}
