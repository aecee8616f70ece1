/*
 * Counted bitmap: a fixed-size bitmap that also keeps, for every block of 65536 bits, how
 * many of that block's bits are set, so searches skip empty blocks without touching their
 * words. No lock: its users guard it.
 *
 * Layout: bit i is bit (i % 64) of word i / 64, counted from the least significant bit.
 * Bits from nbits up to len (the tail of the last word) are always clear; counts[k] is the
 * number of set bits among bits 65536*k .. 65536*k + 65535.
 */
#ifndef DUX4_DUX4L_ZBM_H
#define DUX4_DUX4L_ZBM_H

#include <stdint.h>

#include "zeltrop/zas.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define DUX4L_ZBM_MAGIC 0xd4cef941U
#define DUX4L_ZBM_BLOCK_BITS 65536U

typedef struct dux4l_zbm {
	uint32_t magic;
	uint32_t nbits;   /* valid bits, at most INT_MAX */
	uint32_t len;     /* nbits rounded up to a multiple of 64 */
	uint64_t *bits;   /* len / 64 words */
	uint32_t *counts; /* ceil(len / 65536) block counts, allocated with the object */
} dux4l_zbm;

/* All bits clear. nbits <= INT_MAX. */
ZT_API dux4l_zbm *DUX4L_zbm_new(uint32_t nbits);
/* Frees the bitmap and clears *pzbm; *pzbm must be a bitmap. */
ZT_API void DUX4L_zbm_destroy(dux4l_zbm **pzbm);
ZT_API void DUX4L_zbm_set_all(dux4l_zbm *zbm);
ZT_API void DUX4L_zbm_clr_all(dux4l_zbm *zbm);
/* Lowest set bit, or -1. */
ZT_API int DUX4L_zbm_ffs(const dux4l_zbm *zbm);
/* Lowest set bit at or after `from`, or -1. */
ZT_API int DUX4L_zbm_ffs_from(const dux4l_zbm *zbm, uint32_t from);
/* ORs b into a when no bit is set in both: 0; else -1 (a is then partly merged and its
 * counts are stale: callers treat -1 as a broken invariant). Equal sizes required. */
ZT_API int DUX4L_zbm_add_disjoint(dux4l_zbm *a, const dux4l_zbm *b);
/* Inverts bits 0 .. nbits - 1. */
ZT_API void DUX4L_zbm_invert(dux4l_zbm *zbm);
/* Sets bits from .. to - 1 (from <= to <= nbits); returns how many were clear before. */
ZT_API uint32_t DUX4L_zbm_set_range(dux4l_zbm *zbm, uint32_t from, uint32_t to);

/* The three hot operations are inline; they check the bit against nbits, not the magic. */
static inline int DUX4L_zbm_test(const dux4l_zbm *zbm, uint32_t bit)
{
	ZAS_assert(bit < zbm->nbits);
	return (int)((zbm->bits[bit >> 6] >> (bit & 63)) & 1);
}

static inline void DUX4L_zbm_set(dux4l_zbm *zbm, uint32_t bit)
{
	uint64_t mask;

	ZAS_assert(bit < zbm->nbits);
	mask = (uint64_t)1 << (bit & 63);
	if ((zbm->bits[bit >> 6] & mask) == 0) {
		zbm->bits[bit >> 6] |= mask;
		zbm->counts[bit / DUX4L_ZBM_BLOCK_BITS]++;
	}
}

static inline void DUX4L_zbm_clr(dux4l_zbm *zbm, uint32_t bit)
{
	uint64_t mask;

	ZAS_assert(bit < zbm->nbits);
	mask = (uint64_t)1 << (bit & 63);
	if ((zbm->bits[bit >> 6] & mask) != 0) {
		zbm->bits[bit >> 6] &= ~mask;
		zbm->counts[bit / DUX4L_ZBM_BLOCK_BITS]--;
	}
}

ZT_END_DECLS

#endif
