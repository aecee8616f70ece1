// Counted bitmap against a plain reference over random operations, and the sizes where
// blocks and words end.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "dux4/dux4l_zbm.h"

namespace {

// Plain reference: one bool per bit.
struct Reference {
	std::vector<bool> bits;

	explicit Reference(uint32_t n) : bits(n, false) {}
	// Returns -1 as well when from equals the size, so an empty reference and a search from the
	// very end need no special case.
	int ffs_from(uint32_t from) const
	{
		for (uint32_t i = from; i < bits.size(); i++)
			if (bits[i])
				return (int)i;
		return -1;
	}
};

// Every bit, every block count and the clear tail agree with the reference.
void ExpectSame(const dux4l_zbm *zbm, const Reference &ref)
{
	ASSERT_EQ(zbm->nbits, ref.bits.size());
	// The block count is len rounded up to whole blocks of 65536 bits: a len of 65600 gives 2
	// counts, a len of 0 gives none.
	std::vector<uint32_t> counts((zbm->len + 65535) / 65536, 0);
	for (uint32_t i = 0; i < zbm->nbits; i++) {
		bool set = (zbm->bits[i / 64] >> (i % 64)) & 1;
		// The assertion macro is entered only on a mismatch, since this loop can pass 200003 bits
		// per call. A failing ASSERT returns from this function alone; the caller carries on.
		if (set != ref.bits[i]) {
			ASSERT_EQ(set, ref.bits[i]) << "bit " << i;
		}
		counts[i / 65536] += ref.bits[i];
	}
	for (size_t k = 0; k < counts.size(); k++)
		ASSERT_EQ(zbm->counts[k], counts[k]) << "block " << k;
	// With 70 bits, word 1 shifted right by 6 must be 0. When nbits is a multiple of 64 there is
	// no partial word, and the index would lie past the last valid bit's word.
	if (zbm->nbits % 64 != 0) {
		ASSERT_EQ(zbm->bits[zbm->nbits / 64] >> (zbm->nbits % 64), 0u) << "tail not clear";
	}
}

class ZbmRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ZbmRandom, MatchesReference)
{
	const uint32_t n = GetParam();
	// The seed depends on the size alone, so a failing sequence repeats on the next run.
	std::mt19937 rng(n * 7919 + 1);
	dux4l_zbm *zbm = DUX4L_zbm_new(n);
	dux4l_zbm *other = DUX4L_zbm_new(n);
	Reference ref(n);
	auto pick = [&]() { return n == 0 ? 0u : (uint32_t)(rng() % n); };

	for (int step = 0; step < 400; step++) {
		int op = (int)(rng() % 10);
		// Operations 0 to 3 need an existing bit, which an empty map lacks: 0 and 2 become 4, 1
		// and 3 become 5.
		if (n == 0 && op <= 3)
			op = 4 + op % 2;
		switch (op) {
		case 0:
		case 1: {
			uint32_t b = pick();
			DUX4L_zbm_set(zbm, b);
			ref.bits[b] = true;
			break;
		}
		case 2: {
			uint32_t b = pick();
			DUX4L_zbm_clr(zbm, b);
			ref.bits[b] = false;
			break;
		}
		case 3: {
			uint32_t from = pick();
			ASSERT_EQ(DUX4L_zbm_ffs_from(zbm, from), ref.ffs_from(from))
			    << "from " << from;
			ASSERT_EQ(DUX4L_zbm_test(zbm, from), ref.bits[from] ? 1 : 0)
			    << "bit " << from;
			break;
		}
		case 4: ASSERT_EQ(DUX4L_zbm_ffs(zbm), ref.ffs_from(0)); break;
		case 5: {
			// The range is half-open, [a, b). Since pick() stays below n, b is sometimes moved to
			// n so that ranges also reach the last bit.
			uint32_t a = pick(), b = pick();
			if (a > b)
				std::swap(a, b);
			if (rng() % 4 == 0)
				b = n;
			// The expected result is the number of bits in the range that were clear beforehand,
			// so each is counted before it is set.
			uint32_t expect = 0;
			for (uint32_t i = a; i < b; i++) {
				expect += !ref.bits[i];
				ref.bits[i] = true;
			}
			ASSERT_EQ(DUX4L_zbm_set_range(zbm, a, b), expect);
			break;
		}
		case 6:
			DUX4L_zbm_invert(zbm);
			ref.bits.flip();
			break;
		case 7: {
			// A disjoint union with the complement of a random subset of clear bits.
			DUX4L_zbm_clr_all(other);
			Reference add(n);
			for (uint32_t i = 0; i < n; i++) {
				// Only bits clear in the reference are chosen, so the two maps share none and the
				// union must return 0.
				if (!ref.bits[i] && rng() % 3 == 0) {
					DUX4L_zbm_set(other, i);
					add.bits[i] = true;
				}
			}
			ASSERT_EQ(DUX4L_zbm_add_disjoint(zbm, other), 0);
			for (uint32_t i = 0; i < n; i++)
				if (add.bits[i])
					ref.bits[i] = true;
			break;
		}
		case 8:
			// Filling happens on one draw in eight, as does clearing below; more often, they would
			// keep wiping out the mixed patterns the other operations build.
			if (rng() % 8 == 0) {
				DUX4L_zbm_set_all(zbm);
				ref.bits.assign(n, true);
			}
			break;
		default:
			if (rng() % 8 == 0) {
				DUX4L_zbm_clr_all(zbm);
				ref.bits.assign(n, false);
			}
			break;
		}
		// Whole-map checks are O(n): after every change on small maps, now and then on
		// large ones (the searches above compare against the reference at every step).
		if (n <= 1000 ? op >= 5 : step % 40 == 0)
			ExpectSame(zbm, ref);
	}
	// On large maps the last sampled check is at step 360, so this one covers steps 361 to 399.
	ExpectSame(zbm, ref);
	DUX4L_zbm_destroy(&other);
	DUX4L_zbm_destroy(&zbm);
	EXPECT_EQ(zbm, nullptr);
}

// 0 bits, within one word, a partial word, exactly one block, one bit into the next block,
// and several blocks with a partial last word.
INSTANTIATE_TEST_SUITE_P(Sizes, ZbmRandom,
			 ::testing::Values(0u, 1u, 63u, 64u, 70u, 65536u, 65537u, 200003u));

TEST(Zbm, EmptyBitmapChangesNothing)
{
	dux4l_zbm *zbm = DUX4L_zbm_new(0);
	EXPECT_EQ(DUX4L_zbm_ffs(zbm), -1);
	DUX4L_zbm_set_all(zbm);
	DUX4L_zbm_invert(zbm);
	EXPECT_EQ(DUX4L_zbm_ffs(zbm), -1);
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, 0), -1);
	DUX4L_zbm_destroy(&zbm);
}

TEST(Zbm, SetAllAndInvertAcrossABlockEdge)
{
	dux4l_zbm *zbm = DUX4L_zbm_new(65537);
	DUX4L_zbm_set_all(zbm);
	EXPECT_EQ(zbm->counts[0], 65536u);
	EXPECT_EQ(zbm->counts[1], 1u);
	EXPECT_EQ(zbm->bits[65536 / 64], 1u) << "only the valid bit of the last word";
	DUX4L_zbm_invert(zbm);
	EXPECT_EQ(zbm->counts[0], 0u);
	EXPECT_EQ(zbm->counts[1], 0u);
	EXPECT_EQ(zbm->bits[65536 / 64], 0u);
	EXPECT_EQ(DUX4L_zbm_ffs(zbm), -1);
	DUX4L_zbm_destroy(&zbm);
}

TEST(Zbm, FfsFromSkipsEmptyBlocks)
{
	dux4l_zbm *zbm = DUX4L_zbm_new(3 * 65536);
	DUX4L_zbm_set(zbm, 5);
	DUX4L_zbm_set(zbm, 2 * 65536 + 17);
	// Block 0 still has a count of 1 from bit 5, yet nothing from 100 on, so the search must leave
	// it and pass the empty block 1.
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, 100), 2 * 65536 + 17);
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, 65536 + 3), 2 * 65536 + 17);
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, 5), 5);
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, 3 * 65536), -1) << "from == nbits";
	DUX4L_zbm_destroy(&zbm);
}

TEST(Zbm, SetRangeCountsOnlyNewBits)
{
	dux4l_zbm *zbm = DUX4L_zbm_new(1000);
	DUX4L_zbm_set(zbm, 70);
	EXPECT_EQ(DUX4L_zbm_set_range(zbm, 0, 200), 199u);
	EXPECT_EQ(zbm->counts[0], 200u);
	EXPECT_EQ(DUX4L_zbm_set_range(zbm, 150, 150), 0u);
	DUX4L_zbm_set(zbm, 70);
	EXPECT_EQ(zbm->counts[0], 200u) << "setting a set bit keeps the count";
	DUX4L_zbm_destroy(&zbm);
}

TEST(Zbm, AddDisjointRefusesOverlap)
{
	dux4l_zbm *a = DUX4L_zbm_new(300);
	dux4l_zbm *b = DUX4L_zbm_new(300);
	DUX4L_zbm_set(a, 10);
	DUX4L_zbm_set(b, 200);
	EXPECT_EQ(DUX4L_zbm_add_disjoint(a, b), 0);
	EXPECT_EQ(a->counts[0], 2u);
	DUX4L_zbm_set(b, 10);
	// Bit 10 is now in both maps. Only the result is asserted, not what a holds after the refusal.
	EXPECT_EQ(DUX4L_zbm_add_disjoint(a, b), -1);
	DUX4L_zbm_destroy(&a);
	DUX4L_zbm_destroy(&b);
}

// The largest bitmap: its last bit, word and block are reached without overflow.
TEST(Zbm, TheLargestBitmapReachesItsLastBit)
{
	const uint32_t n = INT_MAX;
	dux4l_zbm *zbm = DUX4L_zbm_new(n);
	ASSERT_EQ(zbm->len, n + 1u);
	EXPECT_EQ(DUX4L_zbm_ffs(zbm), -1);
	DUX4L_zbm_set(zbm, n - 1);
	EXPECT_EQ(DUX4L_zbm_ffs(zbm), (int)(n - 1));
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, n - 1), (int)(n - 1));
	EXPECT_EQ(DUX4L_zbm_ffs_from(zbm, n), -1);
	// All 200 bits lie in the last block, and bit n - 1 is already set, hence 199 new ones.
	EXPECT_EQ(DUX4L_zbm_set_range(zbm, n - 200, n), 199u);
	EXPECT_EQ(zbm->counts[n / 65536], 200u);
	DUX4L_zbm_set_all(zbm);
	EXPECT_EQ(zbm->counts[n / 65536], 65535u);
	EXPECT_EQ(zbm->bits[n / 64] >> 63, 0u) << "the tail bit stays clear";
	DUX4L_zbm_invert(zbm);
	EXPECT_EQ(DUX4L_zbm_ffs(zbm), -1);
	DUX4L_zbm_destroy(&zbm);
}

TEST(ZbmDeath, OneBitPastTheLargestIsAnAssertion)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The cast comes before the addition, which would otherwise overflow a signed int.
	EXPECT_DEATH(DUX4L_zbm_new((uint32_t)INT_MAX + 1), "nbits <= INT_MAX");
}

TEST(ZbmDeath, BitOutOfRangeIsAnAssertion)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	dux4l_zbm *zbm = DUX4L_zbm_new(64);
	// Valid bits are 0 to 63. The death happens in a child process, so this process still owns the
	// bitmap and destroys it.
	EXPECT_DEATH(DUX4L_zbm_set(zbm, 64), "bit < zbm->nbits");
	DUX4L_zbm_destroy(&zbm);
}

}  // namespace
