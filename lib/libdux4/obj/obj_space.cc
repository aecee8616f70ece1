// The object side of store space: a trim or a delete only corrects the segment and store
// statistics (and the debug map); the units return to the allocator when it maps their
// segment again, and a trim's only once the object's next commit is in the journal.
#include "dux4/dux4l_obj.h"
#include "obj/space.h"
#include "sys_internal.h"

namespace {

dux4l_sm_store *obj_store(dux4l_slotmachine *sm, const dux4f_obj *obj)
{
	dux4l_sm_store *sms = sm->stores[obj->store_id].sms;
	ZAS_check_obj(sms, DUX4L_SM_STORE_MAGIC);
	return sms;
}

// Holds units [off_by4k, off_by4k + size_by4k) of the extent in `slot` of object `head`
// out of free maps. Done before the slot changes: a free map build reads the slots first
// and the held cuts after.
void trimcut_hold(dux4l_sm_store *sms, uint32_t head, uint32_t slot, uint64_t off_by4k,
		  uint32_t size_by4k)
{
	ZSYNC_mtx_lock(&sms->mtx);
	if (sms->trimcuts == NULL)
		sms->trimcuts = new dux4l_sm_trimcuts;
	sms->trimcuts->emplace(head, dux4l_sm_trimcut{slot, size_by4k, off_by4k});
	dux4l_sm_st(sms->n_trimcuts, sms->trimcuts->size());
	ZSYNC_mtx_unlock(&sms->mtx);
}

}  // namespace

void dux4l_sm_alloc_trimcuts_journalled(dux4l_slotmachine *sm, unsigned store_id, uint32_t head,
					int slot)
{
	ZAS_assert(store_id < DUX4F_BOOK_MAX_STORES);
	dux4l_sm_store *sms = sm->stores[store_id].sms;
	// The caller serialises the operations of one object, so a trim of this one is seen.
	if (sms == NULL || dux4l_sm_ld(sms->n_trimcuts) == 0)
		return;
	ZSYNC_mtx_lock(&sms->mtx);
	auto range = sms->trimcuts->equal_range(head);
	for (auto it = range.first; it != range.second;) {
		if (slot < 0 || it->second.slot == static_cast<uint32_t>(slot))
			it = sms->trimcuts->erase(it);
		else
			++it;
	}
	dux4l_sm_st(sms->n_trimcuts, sms->trimcuts->size());
	ZSYNC_mtx_unlock(&sms->mtx);
}

void dux4l_sm_alloc_trim(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t alloc_objoff_by4k,
			 uint32_t newsize_by4k)
{
	dux4l_sm_store *sms = obj_store(sm, obj);
	const uint32_t head = obj->hdr.idx;
	dux4l_sm_seglist before, after;
	dux4l_sm_seglist_init(&before, obj->store_id);
	dux4l_sm_seglist_init(&after, obj->store_id);
	ZAS_assert(dux4l_sm_seglist_fill_objchain(&before, sm, obj) == 0);
	const uint32_t total = before.acc_size_by4k;
	ZAS_assert(before.last_slot_seen >= 0);
	const uint32_t last_idx = static_cast<uint32_t>(before.last_slot_seen);
	dux4f_slot *last = DUX4L_slot(sm, last_idx);
	ZAS_assert(last != NULL && last->hdr.chain_next == DUX4F_SLOTCHAIN_END);
	dux4f_objdata *data;
	unsigned n_entries;
	if (last_idx == head) {
		ZAS_assert(last->hdr.type == DUX4F_SLOT_OBJ);
		ZAS_assert(obj->n_alloc > 0);
		data = obj->objdata;
		n_entries = dux4f_objdata_n(obj);
	} else {
		ZAS_assert(last->hdr.type == DUX4F_SLOT_CONT && last->cont.objidx == head);
		ZAS_assert(last->cont.n_alloc > 0);
		data = last->cont.contdata;
		n_entries = dux4f_contdata_n(&last->cont);
	}
	dux4f_alloc *a = &data[n_entries - 1].alloc;
	const uint32_t size = a->ext.size_by4k;
	ZAS_assert(alloc_objoff_by4k == total - size && newsize_by4k <= size);
	if (newsize_by4k == size) {
		dux4l_sm_seglist_cleanup(&before);
		dux4l_sm_seglist_cleanup(&after);
		return;
	}
	trimcut_hold(sms, head, last_idx, a->ext.off_by4k + newsize_by4k, size - newsize_by4k);
	const bool dbg = sms->alloc.dbg_map != NULL;
	if (dbg)
		dux4l_sm_allocdbg_update(sms, a, false);
	if (newsize_by4k > 0) {
		a->ext.size_by4k = newsize_by4k;
		if (dbg)
			dux4l_sm_allocdbg_update(sms, a, true);
	} else if (last_idx == head) {
		// The count lets go of the entry before it is cleared: the journal may copy the
		// slot at any moment, and no copy may count an extent whose words are half gone.
		obj->n_alloc = (obj->n_alloc - 1) & 15;
		__atomic_signal_fence(__ATOMIC_RELEASE);
		*a = dux4f_alloc{};
	} else {
		last->cont.n_alloc = (last->cont.n_alloc - 1) & 15;
		__atomic_signal_fence(__ATOMIC_RELEASE);
		*a = dux4f_alloc{};
		if (dux4f_contdata_n(&last->cont) == 0) {
			dux4l_sm_slot_breakchain(sm, last_idx, head);
			// The slot now ending the chain goes to the journal before the emptied
			// one is freed, so that no chain on disk names a slot that may be
			// reused. An object never submitted has nothing on disk that could name
			// it, and must not become durable before the host commits it.
			if (!dux4l_sm_slotmark_test(sm, sm->unsubmitted, head)) {
				uint32_t tail = head;
				while (DUX4L_slot_c(sm, tail)->hdr.chain_next !=
				       DUX4F_SLOTCHAIN_END)
					tail = DUX4L_slot_c(sm, tail)->hdr.chain_next;
				dux4l_sm_slot_commit(sm, tail, NULL);
			}
			ZAS_assert(dux4l_sm_slot_freechain(sm, last_idx) == 1);
			// Once these two entries are on disk nothing there names the cut units.
			dux4l_sm_alloc_trimcuts_journalled(sm, obj->store_id, head,
							   static_cast<int>(last_idx));
		}
	}
	ZAS_assert(dux4l_sm_seglist_fill_objchain(&after, sm, obj) == 0);
	ZSYNC_mtx_lock(&sms->mtx);
	dux4l_sm_alloc_stats_sub_seglist(sms, &before);
	dux4l_sm_alloc_stats_add_seglist(sms, &after);
	ZSYNC_mtx_unlock(&sms->mtx);
	dux4l_sm_seglist_cleanup(&before);
	dux4l_sm_seglist_cleanup(&after);
}

void dux4l_sm_alloc_freeobj(dux4l_slotmachine *sm, dux4f_obj *obj)
{
	dux4l_sm_store *sms = obj_store(sm, obj);
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, obj->store_id);
	ZAS_assert(dux4l_sm_seglist_fill_objchain(&sl, sm, obj) == 0);
	ZSYNC_mtx_lock(&sms->mtx);
	dux4l_sm_alloc_stats_sub_seglist(sms, &sl);
	ZAS_assert(sms->n_objects > 0);
	dux4l_sm_st(sms->n_objects, sms->n_objects - 1);
	sms->zsc->g_objects--;
	ZSYNC_mtx_unlock(&sms->mtx);
	if (sms->alloc.dbg_map != NULL)
		dux4l_sm_allocdbg_freeobj(sms, obj);
	dux4l_sm_seglist_cleanup(&sl);
}
