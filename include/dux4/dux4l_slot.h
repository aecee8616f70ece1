/*
 * Slot lookup in a running slot machine's tables. Every lookup takes an unsigned 32-bit
 * index and answers NULL for an index at or above the slot machine's maxslots; a typed
 * lookup answers NULL too when the slot does not have that type (a FREE slot is found only
 * by DUX4L_slot / DUX4L_slot_c). A NULL or stale slot machine is an assertion failure.
 */
#ifndef DUX4_DUX4L_SLOT_H
#define DUX4_DUX4L_SLOT_H

#include <stdint.h>

#include "dux4/dux4f_slot.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef struct dux4l_slotmachine dux4l_slotmachine;

/* The typed lookups: name, slot type, form. */
#define DUX4L_SLOT_TYPES(X)                                                                        \
	X(obj, DUX4F_SLOT_OBJ, dux4f_obj)                                                          \
	X(cont, DUX4F_SLOT_CONT, dux4f_cont)                                                       \
	X(varylib, DUX4F_SLOT_VARYLIB, dux4f_varylib)                                              \
	X(varycont, DUX4F_SLOT_VARYCONT, dux4f_varylib)

ZT_API dux4f_slot *DUX4L_slot(dux4l_slotmachine *sm, uint32_t idx);
ZT_API const dux4f_slot *DUX4L_slot_c(const dux4l_slotmachine *sm, uint32_t idx);

#define DUX4L_SLOT_DECLARE_TYPED(name, slot_type, form)                                            \
	ZT_API form *DUX4L_slot_##name(dux4l_slotmachine *sm, uint32_t idx);                       \
	ZT_API const form *DUX4L_slot_##name##_c(const dux4l_slotmachine *sm, uint32_t idx);
DUX4L_SLOT_TYPES(DUX4L_SLOT_DECLARE_TYPED)
#undef DUX4L_SLOT_DECLARE_TYPED

ZT_END_DECLS

#endif
