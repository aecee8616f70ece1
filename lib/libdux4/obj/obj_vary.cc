// Vary specs of objects: each distinct spec is one vary library entry, persisted as a chain
// of a VARYLIB slot and VARYCONT slots (147 bytes each) that objects name by its head.
//
// Two orders keep the book consistent across a crash and keep the liberator running:
// - Slots for a new spec are taken without varylib_mtx: a caller waiting for free slots
//   under it would block the liberator, which frees slots by dropping specs under it.
// - A spec's chain is freed only behind a journal entry of the last object that named it
//   (that object's head, or its FREE entries on delete), so no head on disk names vary
//   slots that may already hold something else; and the entry is dropped only after the
//   new one is taken, so its index is not reused while its chain is on disk.
#include <string.h>

#include "dux4/dux4l_obj.h"
#include "obj/obj.h"
#include "sys_internal.h"

int dux4l_sm_vary_chain_take(dux4l_slotmachine *sm, uint32_t len)
{
	ZAS_assert(len > 0);
	const uint32_t n = (len + DUX4F_VARY_DATA_MAX - 1) / DUX4F_VARY_DATA_MAX;
	const int head = dux4l_sm_slot_new(sm, DUX4F_SLOT_VARYLIB, -1, -1, NULL);
	if (head < 0)
		return -1;
	int prev = head;
	for (uint32_t i = 1; i < n; i++) {
		prev = dux4l_sm_slot_new(sm, DUX4F_SLOT_VARYCONT, head, prev, NULL);
		if (prev < 0) {
			dux4l_sm_slot_freechain(sm, static_cast<uint32_t>(head));
			return -1;
		}
	}
	return head;
}

void dux4l_sm_vary_spec_add(dux4l_slotmachine *sm, dux4l_varylib_entry *entry, uint32_t head)
{
	ZSYNC_mtx_assert_held(&sm->varylib_mtx);
	ZAS_assert(entry != NULL && entry->spec != NULL && entry->len > 0);
	ZAS_assert(entry->slotidx == DUX4F_VARYIDX_NOVARY);
	const uint32_t n = (entry->len + DUX4F_VARY_DATA_MAX - 1) / DUX4F_VARY_DATA_MAX;
	uint32_t done = 0;
	uint32_t slots = 0;
	for (uint32_t idx = head; idx != DUX4F_SLOTCHAIN_END; slots++) {
		dux4f_varylib *vs =
		    slots == 0 ? DUX4L_slot_varylib(sm, idx) : DUX4L_slot_varycont(sm, idx);
		ZAS_assert(vs != NULL);
		if (slots == 0)
			vs->varylib_idx = entry->idx;
		const uint32_t rest = entry->len - done;
		const uint32_t k = rest < DUX4F_VARY_DATA_MAX ? rest : DUX4F_VARY_DATA_MAX;
		ZAS_assert(k > 0);
		vs->len = static_cast<uint8_t>(k);
		memcpy(vs->data, entry->spec + done, k);
		done += k;
		idx = vs->hdr.chain_next;
	}
	ZAS_assert(slots == n && done == entry->len);
	ZAS_assert(dux4l_sm_slot_commitchain(sm, head) == n);
	entry->slotidx = head;
	sm->book->zsc->g_varyspec = DUX4L_varylib_entries(sm->varylib);
}

void dux4l_sm_vary_spec_delete(dux4l_slotmachine *sm, dux4l_varylib_entry *entry)
{
	ZSYNC_mtx_assert_held(&sm->varylib_mtx);
	ZAS_assert(entry != NULL && entry->slotidx < sm->maxslots);
	const dux4f_varylib *vs = DUX4L_slot_varylib_c(sm, entry->slotidx);
	ZAS_assert(vs != NULL && vs->hdr.idx == entry->slotidx);
	dux4l_sm_slot_freechain(sm, entry->slotidx);
	entry->slotidx = DUX4F_VARYIDX_NOVARY;
}

void dux4l_sm_vary_drop(dux4l_slotmachine *sm, uint32_t vary_slotidx)
{
	ZSYNC_mtx_lock(&sm->varylib_mtx);
	const dux4f_varylib *vs = DUX4L_slot_varylib_c(sm, vary_slotidx);
	ZAS_assert(vs != NULL);
	dux4l_varylib_entry *entry = DUX4L_varylib_get(sm->varylib, vs->varylib_idx);
	ZAS_assert(entry != NULL && entry->slotidx == vary_slotidx);
	if (entry->refcnt == 1)
		dux4l_sm_vary_spec_delete(sm, entry);
	DUX4L_varylib_deref_entry(sm->varylib, &entry);
	sm->book->zsc->g_varyspec = DUX4L_varylib_entries(sm->varylib);
	ZSYNC_mtx_unlock(&sm->varylib_mtx);
}

// The library entry the object names. Caller holds varylib_mtx.
static dux4l_varylib_entry *obj_vary_entry(dux4l_slotmachine *sm, const dux4f_obj *obj)
    ZT_REQUIRES(sm->varylib_mtx)
{
	const dux4f_varylib *vs = DUX4L_slot_varylib_c(sm, obj->vary_slotidx);
	ZAS_assert(vs != NULL);
	dux4l_varylib_entry *entry = DUX4L_varylib_get(sm->varylib, vs->varylib_idx);
	ZAS_assert(entry != NULL && entry->slotidx == obj->vary_slotidx);
	return entry;
}

dux4l_varylib_entry *DUX4L_obj_get_varyspec(dux4l_slotmachine *sm, dux4f_obj *obj)
{
	dux4l_sm_check(sm);
	ZAS_assert(obj != NULL);
	ZAS_assert(
	    dux4l_sm_checkslot(sm, reinterpret_cast<const dux4f_slot *>(obj), DUX4F_SLOT_OBJ));
	if (obj->vary_slotidx == DUX4F_VARYIDX_NOVARY)
		return NULL;
	// The object's own reference keeps the entry; the mutex only covers the lookup, which
	// walks tables that other objects' specs may be growing.
	ZSYNC_mtx_lock(&sm->varylib_mtx);
	dux4l_varylib_entry *entry = obj_vary_entry(sm, obj);
	ZSYNC_mtx_unlock(&sm->varylib_mtx);
	return entry;
}

int DUX4L_obj_set_varyspec(dux4l_slotmachine *sm, dux4f_obj *obj, const void *spec, uint32_t len)
{
	dux4l_sm_check(sm);
	ZAS_assert(obj != NULL);
	ZAS_assert(
	    dux4l_sm_checkslot(sm, reinterpret_cast<const dux4f_slot *>(obj), DUX4F_SLOT_OBJ));
	ZAS_assert(sm->varylib != NULL);
	int taken = -1;
	ZSYNC_mtx_lock(&sm->varylib_mtx);
	dux4l_varylib_entry *next = NULL;
	if (spec != NULL) {
		next = DUX4L_varylib_ref_find(sm->varylib, spec, len);
		if (next == NULL) {
			ZSYNC_mtx_unlock(&sm->varylib_mtx);
			taken = dux4l_sm_vary_chain_take(sm, len);
			ZSYNC_mtx_lock(&sm->varylib_mtx);
			// Another object may have brought the same spec meanwhile.
			next = DUX4L_varylib_ref_find(sm->varylib, spec, len);
			if (next == NULL && taken >= 0) {
				next = DUX4L_varylib_ref_insert(sm->varylib, spec, len);
				ZAS_assert(next != NULL);
				dux4l_sm_vary_spec_add(sm, next, static_cast<uint32_t>(taken));
				taken = -1;
			}
		}
		ZAS_assert(next == NULL ||
			   (next->idx != DUX4F_VARYIDX_NOVARY && next->slotidx < sm->maxslots));
	}
	dux4l_varylib_entry *prev =
	    obj->vary_slotidx != DUX4F_VARYIDX_NOVARY ? obj_vary_entry(sm, obj) : NULL;
	obj->vary_slotidx = next != NULL ? next->slotidx : DUX4F_VARYIDX_NOVARY;
	if (prev != NULL) {
		// When a copy of the head is on disk or on its way there, the head, which alone
		// names the vary chain, goes to the journal naming the new vary chain (or none)
		// before the old chain can be freed: here when this was its last user, or later
		// when another user that still holds it is deleted. A head never submitted is an
		// object still being built: nothing on disk names the old chain, and the object
		// must not become durable through its vary chain.
		if (!dux4l_sm_slotmark_test(sm, sm->unsubmitted, obj->hdr.idx))
			dux4l_sm_slot_commit(sm, obj->hdr.idx, NULL);
		if (prev->refcnt == 1)
			dux4l_sm_vary_spec_delete(sm, prev);
		DUX4L_varylib_deref_entry(sm->varylib, &prev);
	}
	sm->book->zsc->g_varyspec = DUX4L_varylib_entries(sm->varylib);
	ZSYNC_mtx_unlock(&sm->varylib_mtx);
	if (taken >= 0)
		dux4l_sm_slot_freechain(sm, static_cast<uint32_t>(taken));
	return spec != NULL && next == NULL ? -1 : 0;
}
