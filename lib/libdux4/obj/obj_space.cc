// The object side of store space: a trim or a delete only corrects the segment and store
// statistics (and the debug map); the units return to the allocator when it maps their
// segment again.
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

}  // namespace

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
	const bool dbg = sms->alloc.dbg_map != NULL;
	if (dbg)
		dux4l_sm_allocdbg_update(sms, a, false);
	if (newsize_by4k > 0) {
		a->ext.size_by4k = newsize_by4k;
		if (dbg)
			dux4l_sm_allocdbg_update(sms, a, true);
	} else if (last_idx == head) {
		*a = dux4f_alloc{};
		obj->n_alloc = (obj->n_alloc - 1) & 15;
	} else {
		*a = dux4f_alloc{};
		last->cont.n_alloc = (last->cont.n_alloc - 1) & 15;
		if (dux4f_contdata_n(&last->cont) == 0) {
			dux4l_sm_slot_breakchain(sm, last_idx, head);
			// The slot now ending the chain goes to the journal before the emptied
			// one is freed, so that no chain on disk names a slot that may be
			// reused.
			uint32_t tail = head;
			while (DUX4L_slot_c(sm, tail)->hdr.chain_next != DUX4F_SLOTCHAIN_END)
				tail = DUX4L_slot_c(sm, tail)->hdr.chain_next;
			dux4l_sm_slot_commit(sm, tail, NULL);
			ZAS_assert(dux4l_sm_slot_freechain(sm, last_idx) == 1);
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
