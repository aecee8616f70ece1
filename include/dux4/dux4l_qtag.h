/*
 * Walks of a book's qtag index: every slot that carries a given qtag (a 16-byte hash of a
 * secondary cache key), in the qtag's block of roots. A walk is resumable: a callback that
 * answers non-zero stops it, and the next DUX4L_qtag_iter with the same context goes on
 * after the last slot reported. The callback runs with a root's mutex held and must not
 * call back into the index (it may note the slot and act on it after the walk returns).
 */
#ifndef DUX4_DUX4L_QTAG_H
#define DUX4_DUX4L_QTAG_H

#include <stddef.h>
#include <stdint.h>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_slot.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

/* At most key_bits + slot_bits: 2^20 roots. */
#define DUX4L_QTAG_BITS_MAX 20

/* The caller's state of one walk. */
typedef struct dux4l_qtag_iter_ctx {
	dux4f_qtag qtag;      /* the sought hash */
	uint32_t ref;         /* where the walk resumes inside the current root */
	uint32_t root;        /* current root */
	uint32_t roots_to_go; /* roots left, the current one included */
} dux4l_qtag_iter_ctx;

/* Prepares a walk for `hash` (len > 0 bytes; a shorter hash is padded with zero bytes, a
 * longer one cut to 16). */
ZT_API void DUX4L_qtag_iter_prep(dux4l_slotmachine *sm, dux4l_qtag_iter_ctx *ctx, const void *hash,
				 size_t len);
/* Calls func(slot index, key number, priv) for each slot carrying the qtag: 0 when the walk
 * is complete, the callback's non-zero answer (resume with the same context), or -1 once the
 * slot machine is stopping. */
ZT_API int DUX4L_qtag_iter(dux4l_slotmachine *sm, dux4l_qtag_iter_ctx *ctx, dux4l_qtag_iter_f *func,
			   void *priv);
/* Appends the 50 roots holding the most references, or the stopped line. */
ZT_API void DUX4L_qtag_debug_roots(dux4l_slotmachine *sm, zsb *sb);

ZT_END_DECLS

#endif
