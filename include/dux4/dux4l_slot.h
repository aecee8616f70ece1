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
#include "zeltrop/ztim.h"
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

/* ---- Callbacks into the host ---- */

/* Writes up to `max` object slot indexes to evict into `idx` and returns their number. */
typedef uint32_t DUX4L_slot_liberator_f(uint32_t max, uint32_t *idx, void *priv,
					void *calldown_priv);

/* Evicts the object with this 32-byte hash and head slot; non-zero when it did, after which
 * the host no longer uses its extents. */
typedef int DUX4L_snipe_f(const uint8_t *hash, unsigned hashlen, uint32_t slotidx, void *priv,
			  void *calldown_priv);

/* Answers of the populate callback. */
typedef enum dux4l_popresult_e {
	dux4l_pop_corrupt_book = 0, /* stop: the book is corrupt; the start fails */
	dux4l_pop_drop = 1,         /* do not keep this object */
	dux4l_pop_keep = 2,         /* keep and account this object */
	dux4l_pop_flushed = 3       /* the only answer to the final call (obj NULL) */
} dux4l_popresult_e;

struct dux4f_obj;
/* Called at start for every live object of an online store from up to `startup_threads`
 * workers at once, then once per worker with `obj` NULL and `t_ban` 0. */
typedef dux4l_popresult_e DUX4L_populate_f(unsigned workerid, const struct dux4f_obj *obj,
					   ztim_real t_ban, void *priv, void *calldown_priv);

/* One slot carrying a walked qtag: 0 goes on. Runs with a qtag root's mutex held; it must
 * not call back into the index. */
typedef int dux4l_qtag_iter_f(uint32_t slotidx, unsigned keyno, void *priv);

ZT_END_DECLS

#endif
