// Slot lookups: address arithmetic over the brick layout, and the typed lookups generated
// from the one table of slot types.
#include "slot/sm.h"

// Turns a slot index into a pointer into the mapped table, or null when the index is out of range.
// The typed lookups go through this one and add a type check; the const forms cast and delegate.
dux4f_slot *DUX4L_slot(dux4l_slotmachine *sm, uint32_t idx)
{
	dux4l_sm_check(sm);
	if (idx >= sm->maxslots)
		return nullptr;
	// Slots don't straddle bricks, so the index is split: DUX4F_SLOTS_PER_BRICK itself gives slot
	// 0 of brick 1.
	return &sm->slot_bricks[idx / DUX4F_SLOTS_PER_BRICK].slots[idx % DUX4F_SLOTS_PER_BRICK];
}

const dux4f_slot *DUX4L_slot_c(const dux4l_slotmachine *sm, uint32_t idx)
{
	// The cast is harmless here because the lookup only reads the slot machine.
	return DUX4L_slot(const_cast<dux4l_slotmachine *>(sm), idx);
}

// Null means out of range or another type. The type is loaded atomically as the journal thread may
// free the slot meanwhile, so a match holds only for that moment.
#define DUX4L_SLOT_DEFINE_TYPED(name, slot_type, form)                                             \
	form *DUX4L_slot_##name(dux4l_slotmachine *sm, uint32_t idx)                               \
	{                                                                                          \
		dux4f_slot *slot = DUX4L_slot(sm, idx);                                            \
		if (slot == nullptr || dux4l_slot_type_ld(slot) != (slot_type))                    \
			return nullptr;                                                            \
		return reinterpret_cast<form *>(slot);                                             \
	}                                                                                          \
	const form *DUX4L_slot_##name##_c(const dux4l_slotmachine *sm, uint32_t idx)               \
	{                                                                                          \
		return DUX4L_slot_##name(const_cast<dux4l_slotmachine *>(sm), idx);                \
	}
DUX4L_SLOT_TYPES(DUX4L_SLOT_DEFINE_TYPED)
#undef DUX4L_SLOT_DEFINE_TYPED
