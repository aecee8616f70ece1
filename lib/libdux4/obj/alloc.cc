// The per-store space allocator: requests are served from published free maps under the
// store mtx; the thread "dux4 [alloc]" maps segments ahead of demand, after a journal sync,
// and asks the host to evict the objects of a segment when remapping cannot keep the
// reserve.
#include <cstddef>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "obj/alloc_int.h"
#include "sys_internal.h"

namespace {

uint64_t &class_counter(ZSC_dux4_store *zsc, unsigned c)
{
	switch (c) {
	case 1: return zsc->g_reserve_class_1;
	case 2: return zsc->g_reserve_class_2;
	case 3: return zsc->g_reserve_class_3;
	case 4: return zsc->g_reserve_class_4;
	case 5: return zsc->g_reserve_class_5;
	case 6: return zsc->g_reserve_class_6;
	case 7: return zsc->g_reserve_class_7;
	case 8: return zsc->g_reserve_class_8;
	case 9: return zsc->g_reserve_class_9;
	case 10: return zsc->g_reserve_class_10;
	case 11: return zsc->g_reserve_class_11;
	default: return zsc->g_reserve_class_0;
	}
}

bool reserve_reached(const dux4l_sm_alloc_int *ai)
{
	return ai->reserve_by4k >= ai->sms->si.reserve_size_by4k;
}

// Adds (sign +1) or removes (-1) n extents of class c to what is mapped.
void account_mapped(dux4l_sm_alloc_int *ai, unsigned c, int sign, uint32_t n)
{
	ZSC_dux4_store *zsc = ai->sms->zsc;
	const size_t units = static_cast<size_t>(n) << c;
	if (sign > 0) {
		ai->mapped[c] += n;
		if (ai->mapped[c] > 0)
			ai->mapped_classes |= 1u << c;
		class_counter(zsc, c) += n;
		if (c >= ai->reserve_class_min) {
			ai->reserve_by4k += units;
			zsc->g_reserve_bytes += units * DUX4F_PAGE;
		}
		return;
	}
	ZAS_assert(ai->mapped[c] >= n);
	ai->mapped[c] -= n;
	if (ai->mapped[c] == 0)
		ai->mapped_classes &= ~(1u << c);
	class_counter(zsc, c) -= n;
	if (c >= ai->reserve_class_min) {
		ZAS_assert(ai->reserve_by4k >= units);
		ai->reserve_by4k -= units;
		zsc->g_reserve_bytes -= units * DUX4F_PAGE;
	}
}

}  // namespace

unsigned dux4l_sm_class_roundup(uint32_t s)
{
	ZAS_assert(s > 0);
	return s == 1 ? 0 : static_cast<unsigned>(32 - __builtin_clz(s - 1));
}

unsigned dux4l_sm_size_to_class(uint32_t len)
{
	ZAS_assert(len > 0);
	const auto c = static_cast<unsigned>(31 - __builtin_clz(len));
	return c > DUX4L_SM_CLASS_MAX ? DUX4L_SM_CLASS_MAX : c;
}

// ---- Arrays and maps -----------------------------------------------------------------

ext_array *dux4l_sm_alloc_get_array(dux4l_sm_alloc_int *ai)
{
	ZSYNC_mtx_assert_held(&ai->sms->mtx);
	ext_array *arr = STAILQ_FIRST(&ai->free_arrays);
	if (arr == NULL) {
		auto *set = static_cast<ext_array_set *>(calloc(1, sizeof(ext_array_set)));
		ZAS_assert(set != NULL);
		SLIST_INSERT_HEAD(&ai->cleanup_sets, set, list);
		ai->sms->zsc->g_reserve_map_usage += sizeof(ext_array_set);
		for (unsigned i = 1; i < DUX4L_SM_EXT_ARRAY_SET_N; i++)
			STAILQ_INSERT_TAIL(&ai->free_arrays, &set->arrays[i], list);
		arr = &set->arrays[0];
	} else {
		STAILQ_REMOVE_HEAD(&ai->free_arrays, list);
	}
	memset(arr, 0, sizeof *arr);
	return arr;
}

dux4l_sm_freemap *dux4l_sm_freemap_new(uint32_t segno)
{
	auto *map = static_cast<dux4l_sm_freemap *>(calloc(1, sizeof(dux4l_sm_freemap)));
	ZAS_assert(map != NULL);
	map->magic = DUX4L_SM_FREEMAP_MAGIC;
	map->segno = segno;
	for (auto &cl : map->cls)
		STAILQ_INIT(&cl.head);
	return map;
}

void dux4l_sm_freemap_put(dux4l_sm_alloc_int *ai, dux4l_sm_freemap *map, uint32_t off_by4k,
			  uint32_t len_by4k)
{
	ZAS_check_obj(map, DUX4L_SM_FREEMAP_MAGIC);
	const unsigned c = dux4l_sm_size_to_class(len_by4k);
	ext_array *arr = STAILQ_FIRST(&map->cls[c].head);
	unsigned slot = DUX4L_SM_EXT_ARRAY_N;
	if (arr != NULL)
		for (unsigned k = 0; k < DUX4L_SM_EXT_ARRAY_N && slot == DUX4L_SM_EXT_ARRAY_N; k++)
			if (ext_free_len(arr->a[k]) == 0)
				slot = k;
	if (slot == DUX4L_SM_EXT_ARRAY_N) {
		arr = dux4l_sm_alloc_get_array(ai);
		STAILQ_INSERT_HEAD(&map->cls[c].head, arr, list);
		slot = 0;
	}
	arr->a[slot] = ext_free_make(off_by4k, len_by4k);
	map->cls[c].n++;
}

bool dux4l_sm_freemap_empty(const dux4l_sm_alloc_int *ai, const dux4l_sm_freemap *map)
{
	for (unsigned c = ai->reserve_class_min; c < DUX4L_SM_N_CLASSES; c++)
		if (map->cls[c].n > 0)
			return false;
	return true;
}

void dux4l_sm_freemap_destroy(dux4l_sm_alloc_int *ai, dux4l_sm_freemap **pmap)
{
	ZSYNC_mtx_assert_held(&ai->sms->mtx);
	dux4l_sm_freemap *map = *pmap;
	*pmap = NULL;
	ZAS_check_obj(map, DUX4L_SM_FREEMAP_MAGIC);
	for (auto &cl : map->cls)
		STAILQ_CONCAT(&ai->free_arrays, &cl.head);
	map->magic = 0;
	free(map);
}

void dux4l_sm_alloc_clean_freemap(dux4l_sm_alloc_int *ai)
{
	dux4l_sm_freemap *map;
	while ((map = TAILQ_FIRST(&ai->maps_removed)) != NULL) {
		TAILQ_REMOVE(&ai->maps_removed, map, list);
		dux4l_sm_freemap_destroy(ai, &map);
	}
}

void dux4l_sm_freemap_add(dux4l_sm_alloc_int *ai, dux4l_sm_freemap *map)
{
	dux4l_sm_store *sms = ai->sms;
	ZSYNC_mtx_assert_held(&sms->mtx);
	ZAS_check_obj(map, DUX4L_SM_FREEMAP_MAGIC);
	ZAS_assert(map->segno < sms->n_segs);
	dux4l_sm_storeseg *seg = &sms->segs[map->segno];
	ZAS_assert(seg->alloc.state == seg_unmapped);
	for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++)
		account_mapped(ai, c, +1, map->cls[c].n);
	TAILQ_INSERT_TAIL(&ai->maps, map, list);
	seg->alloc.state = seg_mapped;
	sms->zsc->g_mapped_segments++;
	dux4l_sm_allocqueue *w, *next;
	for (w = TAILQ_FIRST(&ai->queue); w != NULL; w = next) {
		next = TAILQ_NEXT(w, list);
		ZAS_check_obj(w, DUX4L_SM_ALLOCQUEUE_MAGIC);
		dux4f_alloc *a = dux4l_sm_alloc_stage2(ai, &w->arq);
		if (a == NULL)
			continue;
		ZAS_assert(a->ext.size_by4k >= w->arq.min_by4k);
		w->return_alloc = a;
		w->triggered = 1;
		TAILQ_REMOVE(&ai->queue, w, list);
		ZSYNC_cond_signal(&w->cond);
	}
}

void dux4l_sm_freemap_remove(dux4l_sm_alloc_int *ai, dux4l_sm_freemap **pmap)
{
	dux4l_sm_store *sms = ai->sms;
	ZSYNC_mtx_assert_held(&sms->mtx);
	dux4l_sm_freemap *map = *pmap;
	*pmap = NULL;
	ZAS_check_obj(map, DUX4L_SM_FREEMAP_MAGIC);
	ZAS_assert(map->segno < sms->n_segs);
	dux4l_sm_storeseg *seg = &sms->segs[map->segno];
	ZAS_assert(seg->alloc.state == seg_mapped);
	for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++)
		account_mapped(ai, c, -1, map->cls[c].n);
	TAILQ_REMOVE(&ai->maps, map, list);
	TAILQ_INSERT_TAIL(&ai->maps_removed, map, list);
	ZAS_assert(sms->zsc->g_mapped_segments > 0);
	sms->zsc->g_mapped_segments--;
	seg->alloc.state = seg_unmapped;
}

// ---- Stage 2: one extent from the published maps ----------------------------------------

namespace {

// Whether one of the head's extents has a unit in [start, end). Only the head's entries are
// looked at: a request for an object without continuations carries no segment list.
bool head_touches(const dux4f_obj *head, uint64_t start, uint64_t end)
{
	const unsigned first = head->n_qtag + head->n_extra;
	for (unsigned i = first; i < first + head->n_alloc; i++) {
		const dux4f_ext ext = head->objdata[i].alloc.ext;
		if (ext.size_by4k > 0 && ext.off_by4k < end && ext.off_by4k + ext.size_by4k > start)
			return true;
	}
	return false;
}

// Stage 2 for a request whose entry goes into `head` (kIntoHead: chain_last is the object's
// head, whose address the requester holds) or into whatever slot chain_last is (head
// NULL). The first, by far the most common, is inlined into the request: the slot's place
// is not computed again from its index, and the mutex is held for a call the shorter. The
// second goes through dux4l_sm_alloc_stage2, kept out of line: inlined as well, it made the
// request's code a third larger, and the common path measured slower.
template <bool kIntoHead>
inline __attribute__((always_inline)) dux4f_alloc *stage2(dux4l_sm_alloc_int *ai,
							  dux4l_sm_allocreq *arq, dux4f_obj *head)
{
	dux4l_sm_store *sms = ai->sms;
	ZSYNC_mtx_assert_held(&sms->mtx);
	ZAS_assert(arq->min_by4k > 0 && arq->min_by4k <= arq->size_by4k);
	const unsigned class_min = dux4l_sm_class_roundup(arq->min_by4k);
	if (class_min > DUX4L_SM_CLASS_MAX)
		return NULL;
	const unsigned cls = dux4l_sm_class_roundup(arq->size_by4k);
	if (cls > DUX4L_SM_CLASS_MAX)
		return NULL;
	ZAS_assert(class_min <= cls);

	// A class of at least cls covers the whole request: the smallest such one; else the
	// largest below it down to class_min, which still covers the minimum.
	const uint32_t covering = ai->mapped_classes & (~0u << cls);
	const uint32_t partial = ai->mapped_classes & ~(~0u << cls) & (~0u << class_min);
	unsigned ci;
	if (covering != 0)
		ci = static_cast<unsigned>(__builtin_ctz(covering));
	else if (partial != 0)
		ci = static_cast<unsigned>(31 - __builtin_clz(partial));
	else
		return NULL;
	ZAS_assert(ai->mapped[ci] > 0);

	dux4l_sm_freemap *map;
	TAILQ_FOREACH(map, &ai->maps, list)
	if (!STAILQ_EMPTY(&map->cls[ci].head))
		break;
	ZAS_check_obj(map, DUX4L_SM_FREEMAP_MAGIC);
	ext_array *arr = STAILQ_FIRST(&map->cls[ci].head);
	ZAS_assert(arr != NULL && map->cls[ci].n > 0);
	// Arrays fill from entry 0 up and empty from the top, and only the first of a class is
	// ever partly filled: its highest entry follows from the class's count, with no scan.
	const unsigned k = (map->cls[ci].n - 1) % DUX4L_SM_EXT_ARRAY_N;
	ZAS_assert(ext_free_len(arr->a[k]) != 0 &&
		   (k == DUX4L_SM_EXT_ARRAY_N - 1 || ext_free_len(arr->a[k + 1]) == 0));
	const ext_free fe = arr->a[k];
	const uint32_t L = ext_free_len(fe);
	const uint32_t off = ext_free_off(fe);
	ZAS_assert((1u << ci) <= L && (ci == DUX4L_SM_CLASS_MAX || L < (2u << ci)));

	const uint32_t taken = L < arq->size_by4k ? L : arq->size_by4k;
	const uint32_t rest = L - taken;
	// A remainder of the extent's own class would go back where the extent was: the first
	// array of a class has no hole below its highest entry and the arrays behind it are
	// full, so the put would fill entry k again, or, when k is 0, take the array just
	// emptied straight back from the head of free_arrays. Every count would return to
	// where it was. Most requests carve a small piece from a large extent and end here,
	// which spares the store mutex the array round trip and two passes over the counters.
	const bool rest_in_place = rest > 0 && dux4l_sm_size_to_class(rest) == ci;
	if (rest_in_place) {
		arr->a[k] = ext_free_make(off + taken, rest);
	} else {
		arr->a[k] = 0;
		ZAS_assert(map->cls[ci].n > 0);
		map->cls[ci].n--;
		account_mapped(ai, ci, -1, 1);
		if (k == 0) {
			STAILQ_REMOVE_HEAD(&map->cls[ci].head, list);
			STAILQ_INSERT_HEAD(&ai->free_arrays, arr, list);
		}
	}

	dux4l_slotmachine *sm = sms->sm;
	dux4f_slot *slot = kIntoHead ? reinterpret_cast<dux4f_slot *>(head)
				     : dux4l_sm_slotaddr(sm, arq->chain_last);
	const bool in_head = slot->hdr.type == DUX4F_SLOT_OBJ;
	if (kIntoHead)
		ZAS_assert(in_head);
	dux4f_objdata *entry;
	if (in_head) {
		ZAS_assert(slot->hdr.idx == arq->objidx);
		ZAS_assert(dux4f_objdata_n(&slot->obj) < DUX4F_OBJ_DATA_MAX);
		entry = &slot->obj.objdata[dux4f_objdata_n(&slot->obj)];
	} else if (slot->hdr.type == DUX4F_SLOT_CONT) {
		ZAS_assert(dux4f_contdata_n(&slot->cont) < DUX4F_CONT_DATA_MAX);
		entry = &slot->cont.contdata[dux4f_contdata_n(&slot->cont)];
	} else {
		ZAS_wrong("allocation into a slot that is neither object nor continuation");
	}

	ZAS_assert(map->segno < sms->n_segs);
	dux4l_sm_storeseg *seg = &sms->segs[map->segno];
	// Asked before the new entry is in the head.
	const bool new_segment =
	    arq->seglist != NULL
		? dux4l_sm_seglist_add_by_segno(arq->seglist, map->segno, taken)
		: !head_touches(kIntoHead ? head : &dux4l_sm_slotaddr(sm, arq->objidx)->obj,
				seg->store_off_by4k, seg->store_off_by4k + seg->size_by4k);
	// Made in a register: an entry put together on the stack and copied whole made the
	// copy wait for the stores of its pieces.
	dux4f_ext ext;
	ext.off_by4k = seg->store_off_by4k + off;
	ext.size_by4k = taken;
	// The journal may copy the slot at any moment: the entry is whole before the count
	// takes it in, so that no copy counts an extent whose words are half written.
	static_assert(sizeof(dux4f_alloc) == sizeof(dux4f_objdata), "an extent fills its entry");
	entry->alloc.ext = ext;
	entry->alloc.store_chksum = 0;
	__atomic_signal_fence(__ATOMIC_RELEASE);
	if (in_head)
		slot->obj.n_alloc++;
	else
		slot->cont.n_alloc++;
	if (sms->alloc.dbg_map != NULL)
		dux4l_sm_allocdbg_update(sms, &entry->alloc, true);

	if (new_segment) {
		dux4l_slist_append(&seg->objslots, sms->slist_pool, arq->objidx, arq->zxid);
		sms->zsc->g_slist_usage = dux4l_slist_pool_usage(sms->slist_pool);
	}

	if (rest > 0 && !rest_in_place) {
		const unsigned c = dux4l_sm_size_to_class(rest);
		dux4l_sm_freemap_put(ai, map, off + taken, rest);
		account_mapped(ai, c, +1, 1);
	}

	sms->used_by4k += taken;
	sms->n_chunks++;
	seg->used_by4k += taken;
	seg->n_chunks++;
	sms->zsc->g_allocations++;
	sms->zsc->g_bytes_used += static_cast<uint64_t>(taken) * DUX4F_PAGE;
	sms->zsc->g_bytes_unused -= static_cast<uint64_t>(taken) * DUX4F_PAGE;

	// A rest left in place in a reserve class is such an extent: the walk over the classes
	// could only say no.
	const bool keeps_reserve = rest_in_place && ci >= ai->reserve_class_min;
	if (!keeps_reserve && dux4l_sm_freemap_empty(ai, map)) {
		dux4l_sm_freemap_remove(ai, &map);
		ZSYNC_cond_signal(&sms->alloc.cond);
	} else if (!reserve_reached(ai)) {
		ZSYNC_cond_signal(&sms->alloc.cond);
	}
	return &entry->alloc;
}

}  // namespace

__attribute__((noinline)) dux4f_alloc *dux4l_sm_alloc_stage2(dux4l_sm_alloc_int *ai,
							     dux4l_sm_allocreq *arq)
{
	return stage2<false>(ai, arq, NULL);
}

// ---- Requests ---------------------------------------------------------------------------

namespace {

// Queues the request and waits until it is served, the deadline passes (has_deadline) or
// the allocator stops. Store mtx held.
dux4f_alloc *alloc_wait_queued(dux4l_sm_store *sms, dux4l_sm_alloc_int *ai,
			       const dux4l_sm_allocreq &arq, bool has_deadline, double deadline)
    ZT_REQUIRES(sms->mtx)
{
	dux4l_sm_allocqueue w;
	w.magic = DUX4L_SM_ALLOCQUEUE_MAGIC;
	w.triggered = 0;
	w.arq = arq;
	w.return_alloc = NULL;
	ZSYNC_cond_init(&w.cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	TAILQ_INSERT_TAIL(&ai->queue, &w, list);
	ai->n_queue++;
	sms->zsc->g_allocation_queue++;
	sms->zsc->c_allocation_queued++;
	// An infinite time limit never passes: no clock can be asked to wait until it.
	const bool limited = has_deadline && !isinf(deadline);
	while (!w.triggered && !sms->alloc.stop) {
		if (!limited) {
			ZSYNC_cond_wait(&w.cond, &sms->mtx);
			continue;
		}
		if (ZSYNC_cond_timedwait_mono(&w.cond, &sms->mtx, deadline) == 0 && !w.triggered) {
			sms->zsc->c_allocation_failure_timeout++;
			break;
		}
	}
	ZAS_assert(ai->n_queue > 0);
	ai->n_queue--;
	sms->zsc->g_allocation_queue--;
	if (!w.triggered) {
		TAILQ_REMOVE(&ai->queue, &w, list);
		ZAS_assert(TAILQ_FIRST(&ai->queue) != &w);
	}
	if (sms->alloc.stop)
		ZSYNC_cond_broadcast(&sms->alloc.cond);
	ZSYNC_cond_fini(&w.cond);
	w.magic = 0;
	return w.return_alloc;
}

// Stage 2 and the request's counters touch a dozen lines that the previous holder of the
// store mutex, mostly on another core, touched last. Asked for together as the mutex is
// taken, their transfers overlap instead of following one another while every other
// requester waits for the mutex. The lines of the state itself and the counters come first:
// their addresses need no load that could wait. The state's lines change only when a class
// loses or gains an extent: asked for to be read, every core keeps a copy, where a request
// to write would take them from the last holder each time.
void prefetch_for_stage2(const dux4l_sm_store *sms)
{
	const char *ai = static_cast<const char *>(sms->alloc.ai);
	__builtin_prefetch(ai, 0);
	__builtin_prefetch(ai + offsetof(dux4l_sm_alloc_int, mapped), 0);
	__builtin_prefetch(ai + offsetof(dux4l_sm_alloc_int, free_arrays), 0);
	__builtin_prefetch(&sms->used_by4k, 1);
	const ZSC_dux4_store *zsc = sms->zsc;
	__builtin_prefetch(&zsc->g_allocations, 1);
	__builtin_prefetch(&zsc->c_allocation_success, 1);
	__builtin_prefetch(&zsc->g_reserve_bytes, 1);
	__builtin_prefetch(&zsc->g_reserve_class_5, 1);
	__builtin_prefetch(&zsc->g_reserve_class_11, 1);
}

// The oldest map, which stage 2 mostly takes from, and its segment's statistics. The map's
// head and class lists are only read by most requests: asked for to be written, every
// requester would take them from the last one instead of keeping a shared copy.
// Precondition: ai checked.
void prefetch_first_map(const dux4l_sm_store *sms, const dux4l_sm_alloc_int *ai)
{
	if (const dux4l_sm_freemap *map = TAILQ_FIRST(&ai->maps)) {
		__builtin_prefetch(map, 0);
		__builtin_prefetch(&map->cls[DUX4L_SM_CLASS_MAX], 0);
		if (map->segno < sms->n_segs)
			__builtin_prefetch(&sms->segs[map->segno].used_by4k, 1);
	}
}

}  // namespace

dux4f_alloc *dux4l_sm_alloc(dux4l_sm_store *sms, dux4f_obj *obj, uint32_t min_by4k,
			    uint32_t size_by4k, ztim_dur tmo, uint32_t *p_objoff_by4k)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	dux4l_slotmachine *sm = sms->sm;
	dux4l_sm_check(sm);
	ZAS_assert(obj != NULL);
	ZAS_assert(
	    dux4l_sm_checkslot(sm, reinterpret_cast<const dux4f_slot *>(obj), DUX4F_SLOT_OBJ));
	ZAS_assert(obj->store_id == sms->store_id);
	ZAS_assert(min_by4k > 0 && min_by4k <= size_by4k);
	if (min_by4k > DUX4L_SM_ALLOC_MAX_BY4K || !dux4l_sm_ld(sms->alloc.started))
		return NULL;
	const uint32_t h =
	    size_by4k < DUX4L_SM_ALLOC_MAX_BY4K ? size_by4k : DUX4L_SM_ALLOC_MAX_BY4K;
	const uint32_t objidx = obj->hdr.idx;

	// An object without continuations, the most common by far, needs no segment list: its
	// head's few extents are checked against the segment the extent comes from under the
	// mutex, where the list would have been searched.
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, obj->store_id);
	const bool head_only = obj->hdr.chain_next == DUX4F_SLOTCHAIN_END;
	uint32_t objoff = 0;
	uint32_t last = objidx;
	if (head_only) {
		ZAS_assert(dux4f_objdata_n(obj) <= DUX4F_OBJ_DATA_MAX);
		const unsigned first = obj->n_qtag + obj->n_extra;
		for (unsigned i = first; i < first + obj->n_alloc; i++) {
			const dux4f_ext ext = obj->objdata[i].alloc.ext;
			ZAS_assert(ext.off_by4k + ext.size_by4k <= sms->si.size_by4k);
			objoff += ext.size_by4k;
		}
	} else {
		ZAS_assert(dux4l_sm_seglist_fill_objchain(&sl, sm, obj) == 0);
		objoff = sl.acc_size_by4k;
		ZAS_assert(sl.last_slot_seen >= 0);
		last = static_cast<uint32_t>(sl.last_slot_seen);
	}
	// Mostly the head itself, whose place was checked above.
	const dux4f_slot *last_slot =
	    last == objidx ? reinterpret_cast<const dux4f_slot *>(obj) : DUX4L_slot_c(sm, last);
	ZAS_assert(last_slot != NULL && last_slot->hdr.chain_next == DUX4F_SLOTCHAIN_END);
	unsigned free_entries;
	if (last == objidx) {
		free_entries = DUX4F_OBJ_DATA_MAX - dux4f_objdata_n(&last_slot->obj);
	} else {
		ZAS_assert(last_slot->hdr.type == DUX4F_SLOT_CONT);
		ZAS_assert(last_slot->cont.objidx == objidx);
		free_entries = DUX4F_CONT_DATA_MAX - dux4f_contdata_n(&last_slot->cont);
	}
	if (static_cast<uint64_t>(objoff) + h > DUX4L_SM_OBJ_MAX_BY4K) {
		dux4l_sm_seglist_cleanup(&sl);
		return NULL;
	}

	uint32_t chain_last = last;
	int newcont = -1;
	if (free_entries == 0) {
		newcont = dux4l_sm_slot_new(sm, DUX4F_SLOT_CONT, static_cast<int>(objidx),
					    static_cast<int>(last), NULL);
		if (newcont < 0) {
			ZSYNC_mtx_lock(&sms->mtx);
			sms->zsc->c_allocation_failure++;
			sms->zsc->c_allocation_failure_noslot++;
			ZSYNC_mtx_unlock(&sms->mtx);
			dux4l_sm_seglist_cleanup(&sl);
			return NULL;
		}
		chain_last = static_cast<uint32_t>(newcont);
	}

	dux4l_sm_allocreq arq;
	arq.objidx = objidx;
	arq.zxid = static_cast<uint32_t>(obj->zxid);
	arq.chain_last = chain_last;
	arq.min_by4k = min_by4k;
	arq.size_by4k = h;
	arq.seglist = head_only ? NULL : &sl;
	const bool has_deadline = tmo >= 0;
	const double deadline = tmo > 0 ? ZTIM_mono() + tmo : 0;

	// Taken without spinning first: a requester that tried again while the mutex was held
	// took its line from the holder each time, which measured slower from two threads on
	// than waiting for it.
	ZSYNC_mtx_lock(&sms->mtx);
	prefetch_for_stage2(sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sms);
	prefetch_first_map(sms, ai);
	// Into the head itself unless the object has continuations or a new one was taken.
	dux4f_alloc *entry =
	    chain_last == objidx ? stage2<true>(ai, &arq, obj) : dux4l_sm_alloc_stage2(ai, &arq);
	if (entry == NULL && !sms->alloc.stop)
		entry = alloc_wait_queued(sms, ai, arq, has_deadline, deadline);
	if (entry == NULL) {
		sms->zsc->c_allocation_failure++;
	} else {
		ZAS_assert(entry->ext.size_by4k >= min_by4k);
		sms->zsc->c_allocation_success++;
		if (entry->ext.size_by4k < h)
			sms->zsc->c_allocation_success_truncated++;
	}
	ZSYNC_mtx_unlock(&sms->mtx);
	if (p_objoff_by4k != NULL)
		*p_objoff_by4k = objoff;

	if (entry == NULL && newcont >= 0) {
		dux4l_sm_slot_breakchain(sm, static_cast<uint32_t>(newcont), last);
		ZAS_assert(DUX4L_slot_c(sm, last)->hdr.chain_next == DUX4F_SLOTCHAIN_END);
		// While the request waited, the journal may have written a copy of the chain's
		// end naming the new slot, which is about to be freed and taken by others. Unless
		// the object was never submitted, the end goes to the journal again first.
		if (!dux4l_sm_slotmark_test(sm, sm->unsubmitted, objidx))
			dux4l_sm_slot_commit(sm, last, NULL);
		ZAS_assert(dux4l_sm_slot_freechain(sm, static_cast<uint32_t>(newcont)) == 1);
	}
	dux4l_sm_seglist_cleanup(&sl);
	return entry;
}

// ---- Free map build ---------------------------------------------------------------------

namespace {

struct build_ctx {
	dux4l_sm_alloc_int *ai;
	uint32_t segno;
	bool do_prune;
	dux4l_zbm *free_units;  // bit u: unit u of the segment is free
	dux4l_slist still_there;
};

// Clears the units of one extent that fall inside the segment; their number.
uint64_t mark_units_used(build_ctx *bc, uint64_t off, uint64_t size)
{
	const dux4l_sm_storeseg *seg = &bc->ai->sms->segs[bc->segno];
	const uint64_t seg_start = seg->store_off_by4k;
	const uint64_t seg_end = seg_start + seg->size_by4k;
	const uint64_t end = off + size;
	const uint64_t from = off > seg_start ? off : seg_start;
	const uint64_t to = end < seg_end ? end : seg_end;
	for (uint64_t u = from; u < to; u++)
		DUX4L_zbm_clr(bc->free_units, static_cast<uint32_t>(u - seg_start));
	return to > from ? to - from : 0;
}

// Clears the units of the extents that fall inside the segment; the overlap in units.
uint64_t mark_seg_overlap(build_ctx *bc, const dux4f_objdata *data, unsigned first, unsigned n)
{
	uint64_t overlap = 0;
	for (unsigned i = first; i < first + n; i++)
		overlap +=
		    mark_units_used(bc, data[i].alloc.ext.off_by4k, data[i].alloc.ext.size_by4k);
	return overlap;
}

int build_freemap_cb(uint32_t idx, uint32_t zxid, void *priv)
{
	auto *bc = static_cast<build_ctx *>(priv);
	dux4l_sm_store *sms = bc->ai->sms;
	dux4l_slotmachine *sm = sms->sm;
	const dux4f_slot *live = DUX4L_slot_c(sm, idx);
	ZAS_assert(live != NULL);
	// The copy is checked again before use: a torn one only keeps units of the segment
	// from being mapped this time.
	dux4f_slot snap;
	dux4l_sm_slot_snapshot(&snap, live);
	const dux4f_obj *obj = &snap.obj;
	if (snap.hdr.type != DUX4F_SLOT_OBJ || snap.hdr.idx != idx ||
	    static_cast<uint32_t>(obj->zxid) != zxid || obj->store_id != sms->store_id ||
	    dux4f_objdata_n(obj) > DUX4F_OBJ_DATA_MAX)
		return 0;
	if (bc->do_prune) {
		ZAS_assert(sms->alloc.snipe_func != NULL);
		if (sms->alloc.snipe_func(obj->hash, DUX4F_OBJ_HASH_LEN, idx, sms->alloc.snipe_priv,
					  bc->ai->calldown_priv) != 0) {
			ZSYNC_mtx_lock(&sms->mtx);
			sms->zsc->c_segment_pruned_objects++;
			ZSYNC_mtx_unlock(&sms->mtx);
			return 0;
		}
	}
	uint64_t overlap =
	    mark_seg_overlap(bc, obj->objdata, obj->n_qtag + obj->n_extra, obj->n_alloc);
	uint32_t next = obj->hdr.chain_next;
	bool cut = false;
	// A chain longer than the table is a torn read.
	for (uint32_t steps = 0; next != DUX4F_SLOTCHAIN_END; steps++) {
		const dux4f_slot *cl = DUX4L_slot_c(sm, next);
		if (cl == NULL || steps >= sm->maxslots) {
			cut = true;
			break;
		}
		dux4f_slot cs;
		dux4l_sm_slot_snapshot(&cs, cl);
		if (cs.hdr.type != DUX4F_SLOT_CONT || cs.cont.objidx != idx ||
		    dux4f_contdata_n(&cs.cont) > DUX4F_CONT_DATA_MAX) {
			cut = true;
			break;
		}
		overlap += mark_seg_overlap(bc, cs.cont.contdata, cs.cont.n_qtag + cs.cont.n_extra,
					    cs.cont.n_alloc);
		next = cs.hdr.chain_next;
	}
	// A chain that stops short of its end was changed while it was read: a continuation
	// that a failed request or a trim cut off and freed, or the object deleted. The object
	// may still hold units here, so its pair stays; a stale one goes at the next build,
	// where a lost one would let that build offer the object's units to others.
	if (overlap > 0 || cut)
		dux4l_slist_append(&bc->still_there, sms->slist_pool, idx, zxid);
	return 0;
}

}  // namespace

dux4l_sm_freemap *dux4l_sm_alloc_build_freemap(dux4l_sm_alloc_int *ai, uint32_t segno,
					       bool do_prune)
{
	ZAS_check_obj(ai, DUX4L_SM_ALLOC_INT_MAGIC);
	dux4l_sm_store *sms = ai->sms;
	ZAS_assert(segno < sms->n_segs);
	dux4l_sm_storeseg *seg = &sms->segs[segno];
	dux4l_sm_freemap *map = dux4l_sm_freemap_new(segno);

	build_ctx bc;
	bc.ai = ai;
	bc.segno = segno;
	bc.do_prune = do_prune;
	bc.free_units = DUX4L_zbm_new(seg->size_by4k);
	ZAS_assert(bc.free_units != NULL);
	DUX4L_zbm_set_all(bc.free_units);
	dux4l_slist_init(&bc.still_there);
	dux4l_slist_iterate(&seg->objslots, build_freemap_cb, &bc);
	dux4l_slist_reset(&seg->objslots, sms->slist_pool);
	dux4l_slist_concat(&seg->objslots, &bc.still_there);
	// After the slots: a trim holds its cut before it shortens the slot.
	ZSYNC_mtx_lock(&sms->mtx);
	if (sms->trimcuts != NULL)
		for (const auto &held : *sms->trimcuts)
			mark_units_used(&bc, held.second.off_by4k, held.second.size_by4k);
	ZSYNC_mtx_unlock(&sms->mtx);

	ext_array *staging[DUX4L_SM_N_CLASSES] = {};
	unsigned staged[DUX4L_SM_N_CLASSES] = {};
	int f = DUX4L_zbm_ffs(bc.free_units);
	while (f >= 0) {
		ZAS_assert(static_cast<uint32_t>(f) <= DUX4L_EXT_FREE_OFF_MAX);
		const auto start = static_cast<uint32_t>(f);
		uint32_t len = 1;
		while (len < DUX4L_SM_ALLOC_MAX_BY4K && start + len < seg->size_by4k &&
		       DUX4L_zbm_test(bc.free_units, start + len))
			len++;
		if (sms->alloc.dbg_map != NULL)
			for (uint32_t u = 0; u < len; u++)
				dux4l_sm_allocdbg_assert_free(sms, seg->store_off_by4k + start + u);
		const unsigned c = dux4l_sm_size_to_class(len);
		if (staging[c] != NULL && staged[c] == DUX4L_SM_EXT_ARRAY_N) {
			STAILQ_INSERT_HEAD(&map->cls[c].head, staging[c], list);
			map->cls[c].n += DUX4L_SM_EXT_ARRAY_N;
			staging[c] = NULL;
		}
		if (staging[c] == NULL) {
			ZSYNC_mtx_lock(&sms->mtx);
			staging[c] = dux4l_sm_alloc_get_array(ai);
			ZSYNC_mtx_unlock(&sms->mtx);
			staged[c] = 0;
		}
		staging[c]->a[staged[c]++] = ext_free_make(start, len);
		const uint32_t after = start + len;
		f = after < seg->size_by4k ? DUX4L_zbm_ffs_from(bc.free_units, after) : -1;
	}
	for (unsigned c = 0; c < DUX4L_SM_N_CLASSES; c++) {
		if (staging[c] == NULL) {
			ZAS_assert(staged[c] == 0);
			continue;
		}
		ZAS_assert(staged[c] > 0);
		STAILQ_INSERT_HEAD(&map->cls[c].head, staging[c], list);
		map->cls[c].n += staged[c];
	}
	DUX4L_zbm_destroy(&bc.free_units);
	return map;
}

bool dux4l_sm_alloc_eval_seg(const dux4l_sm_store *sms, uint32_t segno)
{
	ZAS_assert(segno < sms->n_segs);
	const dux4l_sm_storeseg *seg = &sms->segs[segno];
	if (seg->alloc.state != seg_unmapped)
		return false;
	const double limit =
	    seg->size_by4k * pow(sms->si.remap_threshold, seg->alloc.failed_maps + 1.0);
	return seg->used_by4k <= limit;
}

bool dux4l_sm_alloc_publish_synced(dux4l_sm_alloc_int *ai, dux4l_sm_freemap **pmap, int sync_rc)
{
	ZSYNC_mtx_assert_held(&ai->sms->mtx);
	// Space freed in the segment is handed out again only once the deletions that freed
	// it are on disk; after a failed sync they may never get there.
	if (sync_rc == 0 && !dux4l_sm_freemap_empty(ai, *pmap)) {
		dux4l_sm_freemap *map = *pmap;
		*pmap = NULL;
		dux4l_sm_freemap_add(ai, map);
		return true;
	}
	dux4l_sm_freemap_destroy(ai, pmap);
	return false;
}

// ---- The thread ---------------------------------------------------------------------------

namespace {

struct alloc_thread_state {
	dux4l_sm_alloc_int *ai;
	ztim_real t_idle;
};

// Calls the thread maker's idle callback with the store mtx released.
void alloc_idle(dux4l_sm_store *sms, alloc_thread_state *ts) ZT_REQUIRES(sms->mtx)
{
	const dux4l_threadmaker *tm = dux4l_sm_threadmaker(sms->sm);
	ZSYNC_mtx_unlock(&sms->mtx);
	if (tm != NULL && tm->idle != NULL)
		tm->idle(ts->ai->calldown_priv);
	ZSYNC_mtx_lock(&sms->mtx);
	ts->t_idle = ZTIM_real();
}

enum pass_end { PASS_DONE, PASS_RESERVE, PASS_STOP, PASS_SYNC_FAILED };

// Builds and syncs one segment's map with the store mtx released; the sync result.
int alloc_build_synced(dux4l_sm_store *sms, dux4l_sm_alloc_int *ai, uint32_t segno, bool do_prune,
		       dux4l_sm_freemap **pmap) ZT_REQUIRES(sms->mtx)
{
	ZSYNC_mtx_unlock(&sms->mtx);
	*pmap = dux4l_sm_alloc_build_freemap(ai, segno, do_prune);
	int rc = 0;
	if (do_prune || !dux4l_sm_freemap_empty(ai, *pmap))
		rc = DUX4L_slotmachine_sync(sms->sm);
	ZSYNC_mtx_lock(&sms->mtx);
	return rc;
}

pass_end alloc_remap_pass(dux4l_sm_store *sms, dux4l_sm_alloc_int *ai) ZT_REQUIRES(sms->mtx)
{
	for (uint32_t n = 0; n < sms->n_segs; n++) {
		const uint32_t g = ai->remap_pos;
		ai->remap_pos = (ai->remap_pos + 1) % sms->n_segs;
		if (!dux4l_sm_alloc_eval_seg(sms, g))
			continue;
		dux4l_sm_freemap *map;
		const int rc = alloc_build_synced(sms, ai, g, false, &map);
		dux4l_sm_storeseg *seg = &sms->segs[g];
		const bool had_reserve = !dux4l_sm_freemap_empty(ai, map);
		if (dux4l_sm_alloc_publish_synced(ai, &map, rc)) {
			seg->alloc.failed_maps = 0;
			sms->zsc->c_segment_remap++;
		} else {
			sms->zsc->c_segment_remap_fail++;
			// A failed sync is no fault of the segment.
			if (rc != 0)
				return sms->alloc.stop ? PASS_STOP : PASS_SYNC_FAILED;
			if (had_reserve == false && seg->alloc.failed_maps < UINT16_MAX)
				seg->alloc.failed_maps++;
		}
		if (sms->alloc.stop)
			return PASS_STOP;
		if (reserve_reached(ai))
			return PASS_RESERVE;
	}
	return PASS_DONE;
}

pass_end alloc_prune_pass(dux4l_sm_store *sms, dux4l_sm_alloc_int *ai) ZT_REQUIRES(sms->mtx)
{
	for (unsigned k = 0; k < DUX4L_SM_ALLOC_PRUNE_SEGS; k++) {
		const uint32_t g = ai->prune_pos;
		ai->prune_pos = (ai->prune_pos + 1) % sms->n_segs;
		dux4l_sm_storeseg *seg = &sms->segs[g];
		if (seg->alloc.state == seg_mapped) {
			dux4l_sm_freemap *old;
			TAILQ_FOREACH(old, &ai->maps, list)
			if (old->segno == g)
				break;
			ZAS_assert(old != NULL);
			dux4l_sm_freemap_remove(ai, &old);
		}
		dux4l_sm_freemap *map;
		const int rc = alloc_build_synced(sms, ai, g, true, &map);
		seg->alloc.failed_maps = 0;
		if (dux4l_sm_alloc_publish_synced(ai, &map, rc)) {
			sms->zsc->c_segment_prune++;
		} else {
			seg->alloc.failed_maps = 1;
			sms->zsc->c_segment_prune_fail++;
			if (rc != 0)
				return sms->alloc.stop ? PASS_STOP : PASS_SYNC_FAILED;
		}
		if (sms->alloc.stop)
			return PASS_STOP;
		if (reserve_reached(ai))
			return PASS_RESERVE;
	}
	return PASS_DONE;
}

}  // namespace

void *dux4l_sm_alloc_thread(void *priv, void *calldown_priv)
{
	auto *ai = static_cast<dux4l_sm_alloc_int *>(priv);
	ZAS_check_obj(ai, DUX4L_SM_ALLOC_INT_MAGIC);
	dux4l_sm_store *sms = ai->sms;
	alloc_thread_state ts{ai, ZTIM_real()};
	ZSYNC_mtx_lock(&sms->mtx);
	ai->calldown_priv = calldown_priv;
	while (!sms->alloc.stop) {
		bool idled = false;
		if (ZTIM_real() - ts.t_idle >= 1.0) {
			alloc_idle(sms, &ts);
			idled = true;
		}
		sms->zsc->g_slist_usage = dux4l_slist_pool_usage(sms->slist_pool);
		while (reserve_reached(ai) && TAILQ_EMPTY(&ai->maps_removed) && !sms->alloc.stop) {
			if (!idled) {
				alloc_idle(sms, &ts);
				idled = true;
				continue;
			}
			ZSYNC_cond_wait(&sms->alloc.cond, &sms->mtx);
		}
		dux4l_sm_alloc_clean_freemap(ai);
		if (sms->alloc.stop)
			break;
		if (reserve_reached(ai))
			continue;
		pass_end end = alloc_remap_pass(sms, ai);
		if (end == PASS_STOP || sms->alloc.stop)
			break;
		if (end == PASS_RESERVE || reserve_reached(ai))
			continue;
		if (sms->alloc.snipe_func != NULL && end != PASS_SYNC_FAILED)
			end = alloc_prune_pass(sms, ai);
		if (end == PASS_STOP || sms->alloc.stop)
			break;
		if (end == PASS_RESERVE)
			continue;
		// Nothing more to map for now (or the journal is going down): wait a second or
		// for a wake-up.
		if (sms->alloc.snipe_func == NULL || end == PASS_SYNC_FAILED)
			(void)ZSYNC_cond_timedwait_mono(&sms->alloc.cond, &sms->mtx,
							ZTIM_mono() + 1.0);
	}
	dux4l_sm_freemap *map;
	while ((map = TAILQ_FIRST(&ai->maps)) != NULL)
		dux4l_sm_freemap_remove(ai, &map);
	dux4l_sm_alloc_clean_freemap(ai);
	ZAS_assert(TAILQ_EMPTY(&ai->maps) && TAILQ_EMPTY(&ai->maps_removed));
	ZSYNC_mtx_unlock(&sms->mtx);
	return NULL;
}

// ---- Life cycle ---------------------------------------------------------------------------

int dux4l_sm_alloc_set_sniper(dux4l_sm_store *sms, DUX4L_snipe_f *func, void *priv)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	if (sms->alloc.started)
		return -1;
	sms->alloc.snipe_func = func;
	sms->alloc.snipe_priv = priv;
	return 0;
}

void dux4l_sm_alloc_prepare(dux4l_sm_store *sms)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	ZAS_assert(!sms->alloc.started && sms->alloc.ai == NULL);
	ZSYNC_cond_init(&sms->alloc.cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	auto *ai = static_cast<dux4l_sm_alloc_int *>(calloc(1, sizeof(dux4l_sm_alloc_int)));
	ZAS_assert(ai != NULL);
	ai->magic = DUX4L_SM_ALLOC_INT_MAGIC;
	ai->sms = sms;
	TAILQ_INIT(&ai->queue);
	TAILQ_INIT(&ai->maps);
	TAILQ_INIT(&ai->maps_removed);
	STAILQ_INIT(&ai->free_arrays);
	SLIST_INIT(&ai->cleanup_sets);
	ai->reserve_class_min = DUX4L_SM_CLASS_MAX;
	for (unsigned c = 0; c <= DUX4L_SM_CLASS_MAX; c++)
		if ((1u << c) >= sms->si.bigchunk_by4k) {
			ai->reserve_class_min = c;
			break;
		}
	// Requesters may already be asking: one that sees the flag reads the state next under
	// the store mtx, which then follows this section and so everything made above.
	ZSYNC_mtx_lock(&sms->mtx);
	sms->alloc.ai = ai;
	dux4l_sm_st(sms->alloc.started, 1);
	ZSYNC_mtx_unlock(&sms->mtx);
}

int dux4l_sm_alloc_start(dux4l_sm_store *sms)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	if (sms->alloc.started)
		return -1;
	dux4l_sm_alloc_prepare(sms);
	sms->alloc.running = 1;
	dux4l_bgthread_create(dux4l_sm_threadmaker(sms->sm), &sms->alloc.thread, "dux4 [alloc]",
			      dux4l_sm_alloc_thread, sms->alloc.ai);
	return 0;
}

void dux4l_sm_alloc_stop(dux4l_sm_store *sms)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	if (!sms->alloc.running)
		return;
	ZSYNC_mtx_lock(&sms->mtx);
	dux4l_sm_st(sms->alloc.stop, 1);
	ZSYNC_cond_broadcast(&sms->alloc.cond);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sms);
	dux4l_sm_allocqueue *w;
	TAILQ_FOREACH(w, &ai->queue, list)
	ZSYNC_cond_signal(&w->cond);
	ZSYNC_mtx_unlock(&sms->mtx);
}

void dux4l_sm_alloc_wait(dux4l_sm_store *sms)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	if (!sms->alloc.running)
		return;
	ZSYNC_mtx_lock(&sms->mtx);
	ZAS_assert(sms->alloc.stop);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sms);
	// Until every waiter has left: a served one still counts itself out of the state.
	while (!TAILQ_EMPTY(&ai->queue) || ai->n_queue > 0)
		ZSYNC_cond_wait(&sms->alloc.cond, &sms->mtx);
	ZSYNC_mtx_unlock(&sms->mtx);
	ZAS_syscall_ok(pthread_join(sms->alloc.thread, NULL));
	sms->alloc.running = 0;
}

void dux4l_sm_alloc_cleanup(dux4l_sm_store *sms)
{
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	if (sms->alloc.started) {
		ZAS_assert(!sms->alloc.running);
		dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sms);
		ZAS_assert(TAILQ_EMPTY(&ai->queue) && ai->n_queue == 0);
		ZSYNC_mtx_lock(&sms->mtx);
		dux4l_sm_freemap *map;
		while ((map = TAILQ_FIRST(&ai->maps)) != NULL)
			dux4l_sm_freemap_remove(ai, &map);
		dux4l_sm_alloc_clean_freemap(ai);
		ZSYNC_mtx_unlock(&sms->mtx);
		ext_array_set *set;
		while ((set = SLIST_FIRST(&ai->cleanup_sets)) != NULL) {
			SLIST_REMOVE_HEAD(&ai->cleanup_sets, list);
			free(set);
		}
		ai->magic = 0;
		free(ai);
		sms->alloc.ai = NULL;
		ZSYNC_cond_fini(&sms->alloc.cond);
		sms->alloc.snipe_func = NULL;
		sms->alloc.snipe_priv = NULL;
		sms->alloc.started = 0;
	}
	if (sms->alloc.dbg_map != NULL)
		DUX4L_zbm_destroy(&sms->alloc.dbg_map);
	ZSYNC_mtx_fini(&sms->alloc.dbg_mtx);
	ZSYNC_mtx_lock(&sms->mtx);
	delete sms->trimcuts;
	sms->trimcuts = NULL;
	dux4l_sm_st(sms->n_trimcuts, 0);
	ZSYNC_mtx_unlock(&sms->mtx);
}
