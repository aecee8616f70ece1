// Object internals: extras located along a chain, and vary specs persisted as
// VARYLIB/VARYCONT chains. The public operations are in include/dux4/dux4l_obj.h.
#ifndef DUX4_OBJ_OBJ_H
#define DUX4_OBJ_OBJ_H

#include <stdint.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_varylib.h"
#include "slot/sm.h"

// Where one extra lies: up to two slots, extra numbers start..end-1 of each.
struct dux4l_extraset {
	struct {
		dux4f_slot *slot;
		uint32_t start;
		uint32_t end;
	} slots[DUX4L_EXTRASET_N];
	uint32_t n;     // slots used; 0: no such extra
	uint32_t size;  // capacity: 14 per entry
};

// Extra number k of an OBJ or CONT slot (k < its n_extra).
dux4f_extra *dux4l_obj_extra_entry(dux4f_slot *slot, uint32_t k);
// Fills the zeroed set with the extra of `type`.
void dux4l_obj_extra_find(dux4l_slotmachine *sm, dux4f_obj *obj, uint32_t type,
			  dux4l_extraset *set);
// Moves len bytes between buf and the set's entries: into them when from_buf.
void dux4l_obj_extra_memcpy(void *buf, uint32_t len, const dux4l_extraset *set, bool from_buf);

// Takes a VARYLIB head and the VARYCONT slots behind it for a vary spec of len bytes
// (ceil(len / 147) slots), waiting for free slots if need be: the head, or -1 when a slot
// cannot be had (nothing is left taken). Called without varylib_mtx: a wait for slots
// under it would block the liberator, which frees slots through the same mutex.
int dux4l_sm_vary_chain_take(dux4l_slotmachine *sm, uint32_t len);
// Persists a new library entry (bytes set, no chain yet) in the chain `head` taken for it
// and journals the chain. Caller holds varylib_mtx.
void dux4l_sm_vary_spec_add(dux4l_slotmachine *sm, dux4l_varylib_entry *entry, uint32_t head)
    ZT_REQUIRES(sm->varylib_mtx);
// Frees the entry's chain and forgets it (slotidx NOVARY); the entry itself stays.
void dux4l_sm_vary_spec_delete(dux4l_slotmachine *sm, dux4l_varylib_entry *entry)
    ZT_REQUIRES(sm->varylib_mtx);
// Drops an object's reference to the vary spec whose VARYLIB head is vary_slotidx and
// frees that vary spec's chain when the object was its last user. Precondition: the object's own
// slots were submitted for freeing first, so that no head on disk still names the chain
// once its slots may be reused; varylib_mtx not held.
void dux4l_sm_vary_drop(dux4l_slotmachine *sm, uint32_t vary_slotidx);

#endif
