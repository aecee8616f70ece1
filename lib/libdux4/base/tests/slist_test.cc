// Slot-index lists: iteration order, reuse of returned arrays, concatenation, pool merge,
// and appends from several threads on one pool.
#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <utility>
#include <vector>

#include "base/slist.h"

namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

int collect(uint32_t val, uint32_t extra, void *priv)
{
	static_cast<Pairs *>(priv)->emplace_back(val, extra);
	return 0;
}

// The pool's set count, read under its lock as every reader must.
uint32_t NSets(dux4l_slist_pool *pool)
{
	ZSYNC_mtx_lock(&pool->mtx);
	const uint32_t n = pool->n_sets;
	ZSYNC_mtx_unlock(&pool->mtx);
	return n;
}

Pairs Iterate(const dux4l_slist *list)
{
	Pairs out;
	dux4l_slist_iterate(list, collect, &out);
	return out;
}

TEST(Slist, TenPairsUseTwoArraysNewestFirst)
{
	dux4l_slist_pool *pool = dux4l_slist_pool_new();
	EXPECT_EQ(dux4l_slist_pool_usage(pool), 0u);
	dux4l_slist list;
	dux4l_slist_init(&list);
	for (uint32_t i = 1; i <= 10; i++)
		dux4l_slist_append(&list, pool, i, 100 + i);
	EXPECT_EQ(list.n, 10u);
	Pairs want = {{10, 110}};
	for (uint32_t i = 1; i <= 9; i++)
		want.emplace_back(i, 100 + i);
	EXPECT_EQ(Iterate(&list), want);
	EXPECT_EQ(dux4l_slist_pool_usage(pool), 1528u);
	dux4l_slist_pool_destroy(&pool);
	EXPECT_EQ(pool, nullptr);
}

TEST(Slist, ResetReturnsArraysForReuse)
{
	dux4l_slist_pool *pool = dux4l_slist_pool_new();
	dux4l_slist a;
	dux4l_slist_init(&a);
	for (uint32_t i = 0; i < 19 * 9; i++)
		dux4l_slist_append(&a, pool, i, i);
	EXPECT_EQ(NSets(pool), 1u) << "one set serves 171 pairs";
	dux4l_slist_reset(&a, pool);
	EXPECT_EQ(a.n, 0u);
	EXPECT_TRUE(Iterate(&a).empty());
	dux4l_slist b;
	dux4l_slist_init(&b);
	for (uint32_t i = 0; i < 19 * 9; i++)
		dux4l_slist_append(&b, pool, SLIST_MAX, i);
	EXPECT_EQ(NSets(pool), 1u);
	EXPECT_EQ(Iterate(&b).size(), 171u);
	dux4l_slist_append(&b, pool, 1, 1);
	EXPECT_EQ(dux4l_slist_pool_usage(pool), 2u * 1528u);
	dux4l_slist_pool_destroy(&pool);
}

TEST(Slist, ConcatKeepsPairsBehindFreeEntries)
{
	dux4l_slist_pool *pool = dux4l_slist_pool_new();
	dux4l_slist a, b;
	dux4l_slist_init(&a);
	dux4l_slist_init(&b);
	for (uint32_t i = 0; i < 3; i++)
		dux4l_slist_append(&a, pool, i, 0);
	for (uint32_t i = 10; i < 22; i++)
		dux4l_slist_append(&b, pool, i, 1);
	Pairs want = Iterate(&a);
	Pairs tail = Iterate(&b);
	want.insert(want.end(), tail.begin(), tail.end());
	dux4l_slist_concat(&a, &b);
	EXPECT_EQ(a.n, 15u);
	EXPECT_EQ(b.n, 0u);
	EXPECT_EQ(Iterate(&a), want);
	EXPECT_TRUE(Iterate(&b).empty());
	// The partly filled first array of a takes the next append.
	dux4l_slist_append(&a, pool, 99, 9);
	EXPECT_EQ(Iterate(&a)[3], std::make_pair(99u, 9u));
	dux4l_slist_pool_destroy(&pool);
}

TEST(Slist, PoolConcatMovesSetsAndFreeArrays)
{
	dux4l_slist_pool *a = dux4l_slist_pool_new();
	dux4l_slist_pool *b = dux4l_slist_pool_new();
	dux4l_slist list;
	dux4l_slist_init(&list);
	for (uint32_t i = 0; i < 20; i++)
		dux4l_slist_append(&list, b, i, i);
	dux4l_slist_pool_concat(a, b);
	EXPECT_EQ(dux4l_slist_pool_usage(a), 1528u);
	EXPECT_EQ(dux4l_slist_pool_usage(b), 0u);
	// The list now returns its arrays to a, and a hands out b's former free arrays.
	dux4l_slist_reset(&list, a);
	for (uint32_t i = 0; i < 171; i++)
		dux4l_slist_append(&list, a, i, i);
	EXPECT_EQ(NSets(a), 1u);
	dux4l_slist_pool_destroy(&b);
	dux4l_slist_pool_destroy(&a);
}

TEST(Slist, ThreadsShareOnePool)
{
	dux4l_slist_pool *pool = dux4l_slist_pool_new();
	constexpr int kThreads = 4;
	constexpr uint32_t kPairs = 5000;
	std::vector<dux4l_slist> lists(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			dux4l_slist_init(&lists[t]);
			for (int round = 0; round < 3; round++) {
				if (round > 0)
					dux4l_slist_reset(&lists[t], pool);
				for (uint32_t i = 0; i < kPairs; i++)
					dux4l_slist_append(&lists[t], pool, i, (uint32_t)t);
			}
		});
	}
	// The gauge is read without the pool lock while the lists take sets: it only grows,
	// in whole sets.
	size_t last_usage = 0;
	for (int i = 0; i < 1000; i++) {
		const size_t usage = dux4l_slist_pool_usage(pool);
		ASSERT_GE(usage, last_usage);
		ASSERT_EQ(usage % sizeof(dux4l_slist_arrayset), 0u);
		last_usage = usage;
	}
	for (auto &th : threads)
		th.join();
	// Every list holds its pairs in whole arrays, none shared: the sets the pool counts
	// cover at least those arrays, and the gauge names exactly the sets counted.
	const uint32_t arrays = (kPairs + DUX4L_SLIST_ARRAY_LEN - 1) / DUX4L_SLIST_ARRAY_LEN;
	EXPECT_GE(NSets(pool) * DUX4L_SLIST_SET_ARRAYS, kThreads * arrays);
	EXPECT_EQ(dux4l_slist_pool_usage(pool), NSets(pool) * sizeof(dux4l_slist_arrayset));
	EXPECT_GE(dux4l_slist_pool_usage(pool), last_usage);
	for (int t = 0; t < kThreads; t++) {
		Pairs got = Iterate(&lists[t]);
		ASSERT_EQ(got.size(), kPairs);
		std::vector<bool> seen(kPairs, false);
		for (auto [val, extra] : got) {
			ASSERT_EQ(extra, (uint32_t)t);
			ASSERT_FALSE(seen[val]);
			seen[val] = true;
		}
	}
	dux4l_slist_pool_destroy(&pool);
}

TEST(SlistDeath, FreeMarkerCannotBeStored)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	dux4l_slist_pool *pool = dux4l_slist_pool_new();
	dux4l_slist list;
	dux4l_slist_init(&list);
	EXPECT_DEATH(dux4l_slist_append(&list, pool, 0xffffffffU, 0), "val <= SLIST_MAX");
	dux4l_slist_pool_destroy(&pool);
}

// The counts at their 32-bit bounds: the largest value and count are kept, one more is
// refused. The counts are set by hand; the lists are never walked.
TEST(SlistDeath, CountsAndValuesAtTheirBounds)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	dux4l_slist_pool *pool = dux4l_slist_pool_new();
	dux4l_slist a, b;
	dux4l_slist_init(&a);
	dux4l_slist_append(&a, pool, SLIST_MAX, 7);
	EXPECT_EQ(Iterate(&a), (Pairs{{SLIST_MAX, 7}}));

	a.n = UINT_MAX - 1;
	dux4l_slist_append(&a, pool, 1, 1);
	EXPECT_EQ(a.n, UINT_MAX);
	EXPECT_DEATH(dux4l_slist_append(&a, pool, 2, 2), "list->n < UINT_MAX");

	const struct {
		uint32_t n_a, n_b;
		bool fits;
	} concat[] = {{UINT_MAX - 1, 1, true},
		      {UINT_MAX, 0, true},
		      {UINT_MAX, 1, false},
		      {UINT_MAX - 1, 2, false}};
	for (const auto &c : concat) {
		dux4l_slist_init(&a);
		dux4l_slist_init(&b);
		a.n = c.n_a;
		b.n = c.n_b;
		if (c.fits) {
			dux4l_slist_concat(&a, &b);
			EXPECT_EQ(a.n, c.n_a + c.n_b);
			EXPECT_EQ(b.n, 0u);
		} else {
			EXPECT_DEATH(dux4l_slist_concat(&a, &b),
				     "list_a->n \\+ list_b->n <= UINT_MAX");
		}
	}
	dux4l_slist_pool_destroy(&pool);
}

}  // namespace
