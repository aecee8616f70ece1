// Store space of objects: segment lists (which segments an object's extents touch and by
// how much), the segment statistics they are applied to, the allocation debug map, and the
// per-store space allocator. Every function asserts non-NULL arguments and valid magics.
//
// Locks: the store's mtx guards the allocator state, the segment statistics and the store
// counters; alloc.dbg_mtx guards the debug map and is taken inside the store mtx by the
// allocator, on its own by trim and delete.
#ifndef DUX4_OBJ_SPACE_H
#define DUX4_OBJ_SPACE_H

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_zbm.h"
#include "slot/sm.h"

// ---- Segment lists (seglist.cc) ---------------------------------------------------------

#define DUX4L_SM_SEGLIST_INNER 7

struct dux4l_sm_seglist_inner {
	uint32_t segno;
	uint32_t n_chunks;   // extent pieces of the object in the segment
	uint32_t size_by4k;  // units of the object in the segment
};

// One object's segments, in the order they were first met, one entry per segment.
struct dux4l_sm_seglist {
	dux4l_sm_seglist_inner inner[DUX4L_SM_SEGLIST_INNER];
	dux4l_sm_seglist_inner *seg;  // inner or a heap buffer
	uint32_t acc_size_by4k;       // units of every allocation entry added
	uint32_t len;
	uint32_t size;
	uint32_t store_id;
	int last_slot_seen;  // the last slot whose entries were added, or -1
};

// A fresh list for an object of store position store_id (< 16), as every user sets one up
// on its stack; dux4l_sm_seglist_cleanup on every way out.
static inline void dux4l_sm_seglist_init(dux4l_sm_seglist *sl, uint32_t store_id)
{
	// Entries at and past len are never read: zeroing the inline ones would cost every
	// allocation request a block store of the whole list.
	sl->acc_size_by4k = 0;
	sl->len = 0;
	sl->seg = sl->inner;
	sl->size = DUX4L_SM_SEGLIST_INNER;
	sl->store_id = store_id;
	sl->last_slot_seen = -1;
}

void dux4l_sm_seglist_reserve(dux4l_sm_seglist *sl, uint32_t n);
void dux4l_sm_seglist_reset(dux4l_sm_seglist *sl, uint32_t store_id);

// Inline, as are the adds of a known segment below: every allocation request makes both,
// and a list on its inline storage needs only a few stores.
static inline void dux4l_sm_seglist_cleanup(dux4l_sm_seglist *sl)
{
	ZAS_assert(sl != NULL);
	ZAS_assert(sl->len <= sl->size);
	if (sl->seg != NULL && sl->seg != sl->inner)
		free(sl->seg);
	sl->seg = sl->inner;
	sl->len = 0;
	sl->size = DUX4L_SM_SEGLIST_INNER;
}
// Adds one extent, split at segment boundaries: 0, or -1 when it ends beyond the store.
// Precondition: the list's store is online.
int fill_seglist(dux4l_slotmachine *sm, dux4l_sm_seglist *sl, const dux4f_alloc *alloc);
int dux4l_sm_seglist_fill_objslot(dux4l_sm_seglist *sl, dux4l_slotmachine *sm,
				  const dux4f_obj *obj);
int dux4l_sm_seglist_fill_contslot(dux4l_sm_seglist *sl, dux4l_slotmachine *sm,
				   const dux4f_cont *cont);
// The head and every continuation in chain order; stops at the first -1.
int dux4l_sm_seglist_fill_objchain(dux4l_sm_seglist *sl, dux4l_slotmachine *sm,
				   const dux4f_obj *obj);
// Appends a new entry of one chunk for segment segno, growing the list when it is full.
static inline void dux4l_sm_seglist_append(dux4l_sm_seglist *sl, uint32_t segno, uint32_t size_by4k)
{
	if (sl->len == sl->size)
		dux4l_sm_seglist_reserve(sl, sl->len + 1);
	ZAS_assert(sl->len < sl->size);
	sl->seg[sl->len++] = dux4l_sm_seglist_inner{segno, 1, size_by4k};
}
// Adds size_by4k units (0: nothing) of segment segno; true when the segment is new to it.
static inline bool dux4l_sm_seglist_add_by_segno(dux4l_sm_seglist *sl, uint32_t segno,
						 uint32_t size_by4k)
{
	ZAS_assert(sl != NULL);
	ZAS_assert(sl->len <= sl->size);
	if (size_by4k == 0)
		return false;
	for (uint32_t i = 0; i < sl->len; i++)
		if (sl->seg[i].segno == segno) {
			sl->seg[i].n_chunks++;
			sl->seg[i].size_by4k += size_by4k;
			return false;
		}
	dux4l_sm_seglist_append(sl, segno, size_by4k);
	return true;
}
// Apply a list to the segment and store statistics and refresh g_allocations,
// g_bytes_used and g_bytes_unused.
void dux4l_sm_alloc_stats_sub_seglist(dux4l_sm_store *sms, const dux4l_sm_seglist *sl)
    ZT_REQUIRES(sms->mtx);
void dux4l_sm_alloc_stats_add_seglist(dux4l_sm_store *sms, const dux4l_sm_seglist *sl)
    ZT_REQUIRES(sms->mtx);

// ---- Allocation debug map (allocdbg.cc; only with the book's debug_alloc) ----------------

// Marks (do_set) or clears one extent; a unit marked twice or cleared while clear ends the
// process.
void dux4l_sm_allocdbg_map_alloc(dux4l_zbm *map, const dux4f_alloc *alloc, bool do_set);
void dux4l_sm_allocdbg_update(dux4l_sm_store *sms, const dux4f_alloc *alloc, bool do_set);
void dux4l_sm_allocdbg_map_obj(dux4l_slotmachine *sm, dux4l_zbm *map, const dux4f_obj *obj,
			       bool do_set);
void dux4l_sm_allocdbg_freeobj(dux4l_sm_store *sms, const dux4f_obj *obj);
// "Overlapping allocation error" when unit off_by4k is marked.
void dux4l_sm_allocdbg_assert_free(dux4l_sm_store *sms, uint64_t off_by4k);

// ---- Space allocator (alloc.cc) ---------------------------------------------------------

// Behind DUX4L_slotmachine_set_sniper: -1 once the allocator was started.
int dux4l_sm_alloc_set_sniper(dux4l_sm_store *sms, DUX4L_snipe_f *func, void *priv);
// Behind DUX4L_slotmachine_start_alloc: -1 when already started.
int dux4l_sm_alloc_start(dux4l_sm_store *sms);
// Precondition: obj is an OBJ slot of the store; 0 < min_by4k <= size_by4k. The new
// allocation entry (the last of the chain; a continuation may have been added) or NULL;
// tmo > 0 waits that long, 0 not at all, < 0 without limit. *p_objoff_by4k (when given)
// is the object offset of the new extent.
dux4f_alloc *dux4l_sm_alloc(dux4l_sm_store *sms, dux4f_obj *obj, uint32_t min_by4k,
			    uint32_t size_by4k, ztim_dur tmo, uint32_t *p_objoff_by4k);
void dux4l_sm_alloc_stop(dux4l_sm_store *sms);
// Precondition: stopped. Waits for the queue to drain and joins the thread.
void dux4l_sm_alloc_wait(dux4l_sm_store *sms);
// Part of the store cleanup: frees the state and the debug map.
void dux4l_sm_alloc_cleanup(dux4l_sm_store *sms);

// Statistics side of trim and delete (obj_space.cc): they only correct statistics and the
// debug map; the space returns when the allocator maps its segment again.
void dux4l_sm_alloc_trim(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t alloc_objoff_by4k,
			 uint32_t newsize_by4k);
void dux4l_sm_alloc_freeobj(dux4l_slotmachine *sm, dux4f_obj *obj);
// The units trims cut from the object at `head` of store position store_id are free to
// map again: call after the journal entries that carry the trim were submitted (the
// object's commit or delete: slot < 0; an update of the head: slot = head, which frees
// only cuts of extents the head held). The next sync covers them, and free maps are
// published only after one.
void dux4l_sm_alloc_trimcuts_journalled(dux4l_slotmachine *sm, unsigned store_id, uint32_t head,
					int slot);

#endif
