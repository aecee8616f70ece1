// Counted bitmap. Searches read the block counts first, so a mostly empty or mostly full
// map of hundreds of millions of bits is searched by reading a few thousand counts.
#include "dux4/dux4l_zbm.h"

#include <climits>
#include <cstdlib>

namespace {

// Edits and searches a bitmap of nbits bits that carries one set-bit count per block. zbm_scan
// passes over a block on a zero count without reading its words, so code that changes bits has to
// change the counts with them. len is nbits rounded up to whole words; the bits from nbits to len
// are padding, which DUX4L_zbm_set_all and DUX4L_zbm_invert leave clear. Sizes are fixed in
// DUX4L_zbm_new.
constexpr uint32_t kBlockWords = DUX4L_ZBM_BLOCK_BITS / 64;

void zbm_check(const dux4l_zbm *zbm)
{
	ZAS_check_obj(zbm, DUX4L_ZBM_MAGIC);
	ZAS_assert(zbm->nbits <= zbm->len);
}

uint32_t zbm_words(const dux4l_zbm *zbm)
{
	return zbm->len / 64;
}

uint32_t zbm_blocks(const dux4l_zbm *zbm)
{
	return (uint32_t)(((uint64_t)zbm->len + DUX4L_ZBM_BLOCK_BITS - 1) / DUX4L_ZBM_BLOCK_BITS);
}

// Size of block k in valid bits: 65536, or less for a partial last block.
uint32_t zbm_block_size(const dux4l_zbm *zbm, uint32_t k)
{
	// With nbits 70000, block 0 has 65536 valid bits and block 1 the remaining 4464. A start at or
	// past nbits gives 0 instead of wrapping around.
	uint64_t start = (uint64_t)k * DUX4L_ZBM_BLOCK_BITS;
	uint64_t end = start + DUX4L_ZBM_BLOCK_BITS;

	if (end > zbm->nbits)
		end = zbm->nbits;
	return end > start ? (uint32_t)(end - start) : 0;
}

// Mask of the valid bits of the last word when nbits is not a multiple of 64, else ~0.
uint64_t zbm_tail_mask(const dux4l_zbm *zbm)
{
	uint32_t rest = zbm->nbits % 64;

	return rest == 0 ? ~(uint64_t)0 : (((uint64_t)1 << rest) - 1);
}

// First set bit in words [w, end_word) of the bitmap, skipping blocks whose count is 0;
// `first_mask` is applied to word w only. -1 when none below nbits.
int zbm_scan(const dux4l_zbm *zbm, uint32_t w, uint64_t first_mask)
{
	uint32_t nwords = zbm_words(zbm);
	uint64_t mask = first_mask;

	while (w < nwords) {
		uint32_t block = w / kBlockWords;
		if (zbm->counts[block] == 0) {
			w = (block + 1) * kBlockWords;
			// first_mask was meant for a word that is now skipped; keeping it would hide low bits
			// of the next block.
			mask = ~(uint64_t)0;
			continue;
		}
		uint32_t block_end = (block + 1) * kBlockWords;
		if (block_end > nwords)
			block_end = nwords;
		for (; w < block_end; w++) {
			uint64_t word = zbm->bits[w] & mask;
			mask = ~(uint64_t)0;
			if (word != 0) {
				uint64_t bit = (uint64_t)w * 64 + (uint64_t)__builtin_ctzll(word);
				return bit < zbm->nbits ? (int)bit : -1;
			}
		}
	}
	return -1;
}

}  // namespace

dux4l_zbm *DUX4L_zbm_new(uint32_t nbits)
{
	// Searches return a position as int, with -1 for none, so bit numbers have to fit in an int.
	ZAS_assert(nbits <= INT_MAX);
	uint32_t len = (uint32_t)(((uint64_t)nbits + 63) / 64 * 64);
	uint64_t nblocks = ((uint64_t)len + DUX4L_ZBM_BLOCK_BITS - 1) / DUX4L_ZBM_BLOCK_BITS;

	auto *zbm =
	    static_cast<dux4l_zbm *>(calloc(1, sizeof(dux4l_zbm) + nblocks * sizeof(uint32_t)));
	ZAS_assert(zbm != nullptr);
	// A map of 0 bits still gets one word, since calloc of 0 may return null and trip the
	// assertion below.
	zbm->bits = static_cast<uint64_t *>(calloc(len / 64 > 0 ? len / 64 : 1, sizeof(uint64_t)));
	ZAS_assert(zbm->bits != nullptr);
	// The counts sit right behind the struct in the same allocation and are released with it.
	zbm->counts = reinterpret_cast<uint32_t *>(zbm + 1);
	zbm->magic = DUX4L_ZBM_MAGIC;
	zbm->nbits = nbits;
	zbm->len = len;
	return zbm;
}

void DUX4L_zbm_destroy(dux4l_zbm **pzbm)
{
	ZAS_assert(pzbm != nullptr);
	dux4l_zbm *zbm = *pzbm;
	*pzbm = nullptr;
	zbm_check(zbm);
	free(zbm->bits);
	zbm->magic = 0;
	free(zbm);
}

void DUX4L_zbm_set_all(dux4l_zbm *zbm)
{
	zbm_check(zbm);
	if (zbm->nbits == 0)
		return;
	uint32_t full = zbm->nbits / 64;
	for (uint32_t w = 0; w < full; w++)
		zbm->bits[w] = ~(uint64_t)0;
	if (zbm->nbits % 64 != 0)
		zbm->bits[full] = zbm_tail_mask(zbm);
	for (uint32_t k = 0; k < zbm_blocks(zbm); k++)
		zbm->counts[k] = zbm_block_size(zbm, k);
}

void DUX4L_zbm_clr_all(dux4l_zbm *zbm)
{
	zbm_check(zbm);
	for (uint32_t k = 0; k < zbm_blocks(zbm); k++)
		zbm->counts[k] = 0;
	for (uint32_t w = 0; w < zbm_words(zbm); w++)
		zbm->bits[w] = 0;
}

int DUX4L_zbm_ffs(const dux4l_zbm *zbm)
{
	zbm_check(zbm);
	return zbm_scan(zbm, 0, ~(uint64_t)0);
}

int DUX4L_zbm_ffs_from(const dux4l_zbm *zbm, uint32_t from)
{
	zbm_check(zbm);
	if (from >= zbm->nbits)
		return -1;
	// For from = 70 the scan starts at word 1 with its low 6 bits masked off, so bit 70 itself can
	// be found.
	return zbm_scan(zbm, from / 64, ~(uint64_t)0 << (from % 64));
}

int DUX4L_zbm_add_disjoint(dux4l_zbm *a, const dux4l_zbm *b)
{
	zbm_check(a);
	zbm_check(b);
	ZAS_assert(a->nbits == b->nbits);
	ZAS_assert(a->len == b->len);
	if (a->nbits == 0)
		return 0;
	for (uint32_t w = 0; w < zbm_words(a); w++) {
		if ((a->bits[w] & b->bits[w]) != 0)
			return -1;
		a->bits[w] |= b->bits[w];
	}
	// With no bit in common, the count of the union is the sum of both counts.
	for (uint32_t k = 0; k < zbm_blocks(a); k++)
		a->counts[k] += b->counts[k];
	return 0;
}

void DUX4L_zbm_invert(dux4l_zbm *zbm)
{
	zbm_check(zbm);
	if (zbm->nbits == 0)
		return;
	uint32_t full = zbm->nbits / 64;
	for (uint32_t w = 0; w < full; w++)
		zbm->bits[w] = ~zbm->bits[w];
	// The mask keeps the padding clear, in step with counts taken from zbm_block_size.
	if (zbm->nbits % 64 != 0)
		zbm->bits[full] = ~zbm->bits[full] & zbm_tail_mask(zbm);
	for (uint32_t k = 0; k < zbm_blocks(zbm); k++)
		zbm->counts[k] = zbm_block_size(zbm, k) - zbm->counts[k];
}

uint32_t DUX4L_zbm_set_range(dux4l_zbm *zbm, uint32_t from, uint32_t to)
{
	zbm_check(zbm);
	ZAS_assert(from <= to);
	ZAS_assert(to <= zbm->nbits);
	uint32_t added = 0;
	uint32_t pos = from;
	while (pos < to) {
		uint32_t w = pos / 64;
		// Whole empty words are filled in one step, the rest bit by bit so that bits already set
		// are not counted twice. On an empty map, 60 to 200 sets 60-63 singly, words 1 and 2 at
		// once, then 192-199 singly: 140 added.
		if (pos % 64 == 0 && to - pos >= 64 && zbm->bits[w] == 0) {
			zbm->bits[w] = ~(uint64_t)0;
			zbm->counts[pos / DUX4L_ZBM_BLOCK_BITS] += 64;
			added += 64;
			pos += 64;
			continue;
		}
		uint64_t mask = (uint64_t)1 << (pos % 64);
		if ((zbm->bits[w] & mask) == 0) {
			zbm->bits[w] |= mask;
			zbm->counts[pos / DUX4L_ZBM_BLOCK_BITS]++;
			added++;
		}
		pos++;
	}
	return added;
}
