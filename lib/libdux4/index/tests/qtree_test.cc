// Qtree forest: random operations against std::set with a verify after each, the shapes the
// red-black rules give, node accounting across cursors, balanced import, and trees broken on
// purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "dux4/dux4l_qtree.h"
#include "dux4driver.h"

namespace {

constexpr uint32_t kNil = DUX4L_QTREE_NIL;

// References are indexes into a key table, as the qtag index uses them: the comparison reads
// the keys, not the references.
struct Keys {
	std::vector<uint64_t> key;

	static int cmp(void *priv, uint32_t ref, uint32_t tree_ref)
	{
		auto *k = static_cast<Keys *>(priv);
		uint64_t a = k->key.at(ref), b = k->key.at(tree_ref);
		return a < b ? -1 : a > b ? 1 : 0;
	}
};

int cmp_plain(void *, uint32_t a, uint32_t b)
{
	return a < b ? -1 : a > b ? 1 : 0;
}

struct ForestDeleter {
	void operator()(dux4l_forest *f) const { DUX4L_forest_destroy(&f); }
};
using Forest = std::unique_ptr<dux4l_forest, ForestDeleter>;

Forest make_forest(uint32_t n)
{
	dux4l_forest *f = DUX4L_forest_new(n);
	EXPECT_NE(f, nullptr);
	return Forest(f);
}

std::vector<uint32_t> walk(dux4l_qtree *q)
{
	std::vector<uint32_t> out;
	for (uint32_t r = DUX4L_qtree_min(q); r != kNil; r = DUX4L_qtree_next(q))
		out.push_back(r);
	return out;
}

std::vector<uint32_t> walk_back(dux4l_qtree *q)
{
	std::vector<uint32_t> out;
	for (uint32_t r = DUX4L_qtree_max(q); r != kNil; r = DUX4L_qtree_prev(q))
		out.push_back(r);
	return out;
}

const dux4l_qtree_node &node(const dux4l_forest *f, uint32_t n)
{
	return f->nodes[n];
}
bool is_red(const dux4l_forest *f, uint32_t n)
{
	return (node(f, n).word[0] & 1) != 0;
}

// Random operations on three trees of one forest through one cursor, each against a
// std::set, verifying after every step.
TEST(Qtree, RandomAgainstSet)
{
	const uint32_t kRefs = 3000;
	Forest forest = make_forest(10000);
	Keys keys;
	std::mt19937_64 rng(12345);
	for (uint32_t i = 0; i < kRefs; i++)
		keys.key.push_back(rng() % 5000);  // duplicates keys exist: EEXIST paths
	uint32_t roots[3] = {kNil, kNil, kNil};
	std::set<uint64_t> model[3];
	dux4l_qtree q;
	DUX4L_qtree_init(&q, forest.get());
	for (int step = 0; step < 20000; step++) {
		int t = (int)(rng() % 3);
		DUX4L_qtree_root(&q, &roots[t]);
		uint32_t ref = (uint32_t)(rng() % kRefs);
		uint64_t key = keys.key[ref];
		switch (rng() % 6) {
		case 0:
		case 1:
		case 2: {
			int rc = DUX4L_qtree_insert(&q, ref, Keys::cmp, &keys);
			bool fresh = model[t].insert(key).second;
			if (fresh) {
				ASSERT_EQ(rc, 0);
			} else {
				ASSERT_EQ(rc, -1);
				ASSERT_EQ(errno, EEXIST);
			}
			ASSERT_EQ(DUX4L_qtree_at(&q), kNil);
			break;
		}
		case 3: {
			uint32_t got = DUX4L_qtree_find(&q, ref, Keys::cmp, &keys);
			if (model[t].count(key)) {
				ASSERT_NE(got, kNil);
				ASSERT_EQ(keys.key[got], key);
				ASSERT_EQ(DUX4L_qtree_at(&q), got);
				DUX4L_qtree_remove(&q);
				model[t].erase(key);
				ASSERT_EQ(DUX4L_qtree_at(&q), kNil);
			} else {
				ASSERT_EQ(got, kNil);
				ASSERT_EQ(DUX4L_qtree_at(&q), kNil);
			}
			break;
		}
		case 4: {
			uint32_t got = DUX4L_qtree_nfind(&q, ref, Keys::cmp, &keys);
			auto it = model[t].lower_bound(key);
			if (it == model[t].end()) {
				ASSERT_EQ(got, kNil);
				ASSERT_EQ(DUX4L_qtree_at(&q), kNil);
			} else {
				ASSERT_NE(got, kNil);
				ASSERT_EQ(keys.key[got], *it);
				// Stepping on from the found position follows the set.
				uint32_t next = DUX4L_qtree_next(&q);
				auto nit = std::next(it);
				if (nit == model[t].end())
					ASSERT_EQ(next, kNil);
				else
					ASSERT_EQ(keys.key[next], *nit);
			}
			break;
		}
		case 5: {
			// Remove the minimum or maximum.
			bool from_min = rng() & 1;
			uint32_t got = from_min ? DUX4L_qtree_min(&q) : DUX4L_qtree_max(&q);
			if (model[t].empty()) {
				ASSERT_EQ(got, kNil);
				break;
			}
			ASSERT_EQ(keys.key[got], from_min ? *model[t].begin() : *model[t].rbegin());
			DUX4L_qtree_remove(&q);
			model[t].erase(keys.key[got]);
			break;
		}
		}
		DUX4L_qtree_verify(&q, Keys::cmp, &keys);
		if (step % 500 == 0) {
			for (int i = 0; i < 3; i++) {
				DUX4L_qtree_root(&q, &roots[i]);
				std::vector<uint64_t> got, back;
				for (uint32_t r : walk(&q))
					got.push_back(keys.key[r]);
				for (uint32_t r : walk_back(&q))
					back.push_back(keys.key[r]);
				ASSERT_EQ(got,
					  std::vector<uint64_t>(model[i].begin(), model[i].end()));
				std::reverse(back.begin(), back.end());
				ASSERT_EQ(back, got);
			}
			size_t total = model[0].size() + model[1].size() + model[2].size();
			ASSERT_EQ(DUX4L_forest_used(forest.get()),
				  total + DUX4L_qtree_reserved(&q));
		}
	}
	// Empty every tree: the root words go back to NIL.
	for (int i = 0; i < 3; i++) {
		DUX4L_qtree_root(&q, &roots[i]);
		while (DUX4L_qtree_min(&q) != kNil) {
			DUX4L_qtree_remove(&q);
			DUX4L_qtree_verify(&q, Keys::cmp, &keys);
		}
		EXPECT_EQ(roots[i], kNil);
	}
	DUX4L_qtree_fini(&q);
	EXPECT_EQ(DUX4L_forest_used(forest.get()), 0u);
}

// Ascending and descending runs are the rotations' worst case; 100000 references stay
// far inside the 64-entry path.
TEST(Qtree, SequentialRuns)
{
	Forest forest = make_forest(100000);
	uint32_t root = kNil;
	dux4l_qtree q;
	DUX4L_qtree_init(&q, forest.get());
	DUX4L_qtree_root(&q, &root);
	for (uint32_t i = 0; i < 50000; i++)
		ASSERT_EQ(DUX4L_qtree_insert(&q, i * 2, cmp_plain, nullptr), 0);
	for (uint32_t i = 50000; i-- > 0;)
		ASSERT_EQ(DUX4L_qtree_insert(&q, i * 2 + 1, cmp_plain, nullptr), 0);
	DUX4L_qtree_verify(&q, cmp_plain, nullptr);
	std::vector<uint32_t> all = walk(&q);
	ASSERT_EQ(all.size(), 100000u);
	for (uint32_t i = 0; i < all.size(); i++)
		ASSERT_EQ(all[i], i);
	for (uint32_t i = 0; i < 100000; i += 3) {
		ASSERT_EQ(DUX4L_qtree_find(&q, i, cmp_plain, nullptr), i);
		DUX4L_qtree_remove(&q);
	}
	DUX4L_qtree_verify(&q, cmp_plain, nullptr);
	DUX4L_qtree_fini(&q);
}

TEST(Qtree, SmallShapes)
{
	Forest forest = make_forest(16);
	dux4l_forest *f = forest.get();
	uint32_t root = kNil;
	dux4l_qtree q;
	DUX4L_qtree_init(&q, f);
	DUX4L_qtree_root(&q, &root);
	EXPECT_EQ(DUX4L_qtree_min(&q), kNil);
	EXPECT_EQ(DUX4L_qtree_next(&q), kNil);

	ASSERT_EQ(DUX4L_qtree_insert(&q, 10, cmp_plain, nullptr), 0);
	ASSERT_NE(root, kNil);
	EXPECT_TRUE(is_red(f, root)) << "a one-node tree has a red root";
	ASSERT_EQ(DUX4L_qtree_insert(&q, 20, cmp_plain, nullptr), 0);
	EXPECT_FALSE(is_red(f, root)) << "inserting under a red root paints it black";

	// A duplicate puts its node back into the cursor's reserve.
	uint32_t before = DUX4L_qtree_reserved(&q);
	EXPECT_EQ(before, 0u);
	EXPECT_EQ(DUX4L_qtree_insert(&q, 20, cmp_plain, nullptr), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(DUX4L_qtree_reserved(&q), before + 1);

	// Next at the largest element: NIL, the position stays.
	EXPECT_EQ(DUX4L_qtree_max(&q), 20u);
	EXPECT_EQ(DUX4L_qtree_next(&q), kNil);
	EXPECT_EQ(DUX4L_qtree_at(&q), 20u);
	EXPECT_EQ(DUX4L_qtree_prev(&q), 10u);
	EXPECT_EQ(DUX4L_qtree_prev(&q), kNil);
	EXPECT_EQ(DUX4L_qtree_at(&q), 10u);

	// nfind above every element: NIL, no position; below every element: the minimum.
	EXPECT_EQ(DUX4L_qtree_nfind(&q, 21, cmp_plain, nullptr), kNil);
	EXPECT_EQ(DUX4L_qtree_at(&q), kNil);
	EXPECT_EQ(DUX4L_qtree_nfind(&q, 0, cmp_plain, nullptr), 10u);
	EXPECT_EQ(DUX4L_qtree_at(&q), 10u);
	EXPECT_EQ(DUX4L_qtree_nfind(&q, 11, cmp_plain, nullptr), 20u);
	EXPECT_EQ(DUX4L_qtree_nfind(&q, 20, cmp_plain, nullptr), 20u);
	EXPECT_EQ(DUX4L_qtree_find(&q, 15, cmp_plain, nullptr), kNil);
	EXPECT_EQ(DUX4L_qtree_at(&q), kNil);

	// The largest reference fits; one above is misuse.
	ASSERT_EQ(DUX4L_qtree_insert(&q, DUX4L_QTREE_MAX_REF, cmp_plain, nullptr), 0);
	EXPECT_EQ(DUX4L_qtree_max(&q), DUX4L_QTREE_MAX_REF);
	EXPECT_DEATH(DUX4L_qtree_insert(&q, DUX4L_QTREE_MAX_REF + 1, cmp_plain, nullptr),
		     "ref <= DUX4L_QTREE_MAX_REF");
	EXPECT_DEATH(DUX4L_qtree_insert(&q, 1, nullptr, nullptr), "cmp != nullptr");
	DUX4L_qtree_root(&q, &root);
	EXPECT_DEATH(DUX4L_qtree_remove(&q), "q->depth > 0");
	DUX4L_qtree_verify(&q, cmp_plain, nullptr);
	DUX4L_qtree_fini(&q);
	EXPECT_DEATH(DUX4L_qtree_min(&q), "\\(q\\)->magic == 0xdc050963");
}

// k nodes take exactly k inserts across the trees of the forest; then ENOMEM; a removed node
// returns to the forest when its cursor finishes.
TEST(Qtree, ForestCapacity)
{
	const uint32_t k = 40;
	Forest forest = make_forest(k);
	dux4l_forest *f = forest.get();
	uint32_t roots[2] = {kNil, kNil};
	dux4l_qtree a, b;
	DUX4L_qtree_init(&a, f);
	DUX4L_qtree_init(&b, f);
	DUX4L_qtree_root(&a, &roots[0]);
	DUX4L_qtree_root(&b, &roots[1]);
	for (uint32_t i = 0; i < k; i++) {
		dux4l_qtree *q = i % 2 ? &a : &b;
		ASSERT_EQ(DUX4L_qtree_insert(q, i, cmp_plain, nullptr), 0) << i;
	}
	EXPECT_EQ(DUX4L_forest_used(f), k);
	EXPECT_EQ(DUX4L_forest_bytes_used(f), (size_t)k * 12);
	EXPECT_EQ(DUX4L_qtree_insert(&a, 1000, cmp_plain, nullptr), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(DUX4L_qtree_insert(&b, 1000, cmp_plain, nullptr), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(DUX4L_qtree_reserve(&b, 1), 0u);

	ASSERT_EQ(DUX4L_qtree_find(&a, 7, cmp_plain, nullptr), 7u);
	DUX4L_qtree_remove(&a);
	EXPECT_EQ(DUX4L_qtree_reserved(&a), 1u);
	EXPECT_EQ(DUX4L_forest_used(f), k) << "the reserve still counts";
	EXPECT_EQ(DUX4L_qtree_insert(&b, 1000, cmp_plain, nullptr), -1);
	DUX4L_qtree_fini(&a);
	EXPECT_EQ(DUX4L_forest_used(f), k - 1);
	ASSERT_EQ(DUX4L_qtree_insert(&b, 1000, cmp_plain, nullptr), 0);
	EXPECT_EQ(DUX4L_qtree_insert(&b, 1001, cmp_plain, nullptr), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(DUX4L_forest_bytes_used(f), (size_t)k * 12) << "the horizon never moves back";
	DUX4L_qtree_verify(&b, cmp_plain, nullptr);
	DUX4L_qtree_fini(&b);
}

// Reserve takes runs from the horizon and free nodes first; release returns all of it.
TEST(Qtree, ReserveAndRelease)
{
	Forest forest = make_forest(100);
	dux4l_forest *f = forest.get();
	dux4l_qtree q;
	DUX4L_qtree_init(&q, f);
	EXPECT_EQ(DUX4L_qtree_reserve(&q, 30), 30u);
	EXPECT_EQ(DUX4L_qtree_reserved(&q), 30u);
	EXPECT_EQ(DUX4L_forest_used(f), 30u);
	EXPECT_EQ(DUX4L_qtree_reserve(&q, 10), 30u) << "holding enough takes nothing";
	DUX4L_qtree_release(&q);
	EXPECT_EQ(DUX4L_qtree_reserved(&q), 0u);
	EXPECT_EQ(DUX4L_forest_used(f), 0u);
	EXPECT_EQ(DUX4L_forest_bytes_used(f), 30u * 12);
	// 30 come back from the free list, 70 from the horizon; more is not there.
	EXPECT_EQ(DUX4L_qtree_reserve(&q, 150), 100u);
	EXPECT_EQ(DUX4L_forest_used(f), 100u);
	uint32_t root = kNil;
	DUX4L_qtree_root(&q, &root);
	for (uint32_t i = 0; i < 100; i++)
		ASSERT_EQ(DUX4L_qtree_insert(&q, i, cmp_plain, nullptr), 0);
	EXPECT_EQ(DUX4L_qtree_reserved(&q), 0u);
	EXPECT_EQ(DUX4L_qtree_insert(&q, 100, cmp_plain, nullptr), -1);
	DUX4L_qtree_fini(&q);
}

TEST(Qtree, Import)
{
	Forest forest = make_forest(5000);
	dux4l_forest *f = forest.get();
	dux4l_qtree q;
	DUX4L_qtree_init(&q, f);

	uint32_t one = kNil;
	DUX4L_qtree_root(&q, &one);
	uint32_t r1[] = {42};
	ASSERT_EQ(DUX4L_qtree_import(&q, 1, r1), 0);
	EXPECT_TRUE(is_red(f, one));
	EXPECT_EQ(walk(&q), std::vector<uint32_t>({42}));
	DUX4L_qtree_verify(&q, cmp_plain, nullptr);

	// Seven: three full levels, only the last (four nodes) red.
	uint32_t seven = kNil;
	DUX4L_qtree_root(&q, &seven);
	uint32_t r7[] = {1, 2, 3, 4, 5, 6, 7};
	ASSERT_EQ(DUX4L_qtree_import(&q, 7, r7), 0);
	EXPECT_EQ(node(f, seven).word[0] >> 1, 4u);
	EXPECT_FALSE(is_red(f, seven));
	int reds = 0;
	for (int side = 1; side <= 2; side++) {
		uint32_t mid = node(f, seven).word[side];
		EXPECT_FALSE(is_red(f, mid));
		for (int leaf = 1; leaf <= 2; leaf++) {
			uint32_t l = node(f, mid).word[leaf];
			ASSERT_NE(l, kNil);
			EXPECT_TRUE(is_red(f, l));
			EXPECT_EQ(node(f, l).word[1], kNil);
			EXPECT_EQ(node(f, l).word[2], kNil);
			reds++;
		}
	}
	EXPECT_EQ(reds, 4);
	DUX4L_qtree_verify(&q, cmp_plain, nullptr);

	// n from 2 to 300 all give valid trees that take further inserts and removes.
	for (uint32_t n = 0; n <= 300; n += 13) {
		uint32_t root = kNil;
		DUX4L_qtree_root(&q, &root);
		std::vector<uint32_t> refs;
		for (uint32_t i = 0; i < n; i++)
			refs.push_back(i * 3 + 1);
		ASSERT_EQ(DUX4L_qtree_import(&q, n, refs.data()), 0);
		DUX4L_qtree_verify(&q, cmp_plain, nullptr);
		ASSERT_EQ(walk(&q), refs);
		ASSERT_EQ(DUX4L_qtree_insert(&q, 0, cmp_plain, nullptr), 0);
		DUX4L_qtree_verify(&q, cmp_plain, nullptr);
		while (DUX4L_qtree_max(&q) != kNil) {
			DUX4L_qtree_remove(&q);
			DUX4L_qtree_verify(&q, cmp_plain, nullptr);
		}
		EXPECT_EQ(root, kNil);
	}
	DUX4L_qtree_root(&q, &one);
	EXPECT_DEATH(DUX4L_qtree_import(&q, 1, r1), "\\*q->proot == kNil");

	// Too few nodes: ENOMEM, the tree stays empty.
	uint32_t big = kNil;
	DUX4L_qtree_root(&q, &big);
	std::vector<uint32_t> many(6000);
	for (uint32_t i = 0; i < many.size(); i++)
		many[i] = i;
	EXPECT_EQ(DUX4L_qtree_import(&q, (uint32_t)many.size(), many.data()), -1);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(big, kNil);
	EXPECT_EQ(DUX4L_qtree_import(&q, 0, nullptr), 0);
	DUX4L_qtree_fini(&q);
}

// A tree broken on purpose fails verify with the text of the rule it breaks.
TEST(Qtree, VerifyCatchesBrokenTrees)
{
	Forest forest = make_forest(64);
	dux4l_forest *f = forest.get();
	dux4l_qtree q;
	DUX4L_qtree_init(&q, f);
	uint32_t r7[] = {10, 20, 30, 40, 50, 60, 70};

	uint32_t order = kNil;
	DUX4L_qtree_root(&q, &order);
	ASSERT_EQ(DUX4L_qtree_import(&q, 7, r7), 0);
	uint32_t leftmost = node(f, node(f, order).word[1]).word[1];
	f->nodes[leftmost].word[0] = (25u << 1) | 1u;
	DUX4L_qtree_verify(&q, nullptr, nullptr);  // colours still fine
	EXPECT_DEATH(DUX4L_qtree_verify(&q, cmp_plain, nullptr), "Ordering error");

	uint32_t reds = kNil;
	DUX4L_qtree_root(&q, &reds);
	ASSERT_EQ(DUX4L_qtree_import(&q, 7, r7), 0);
	f->nodes[node(f, reds).word[2]].word[0] |= 1u;
	EXPECT_DEATH(DUX4L_qtree_verify(&q, cmp_plain, nullptr), "Two red nodes in a row");

	uint32_t height = kNil;
	DUX4L_qtree_root(&q, &height);
	ASSERT_EQ(DUX4L_qtree_import(&q, 3, r7), 0);
	f->nodes[node(f, height).word[1]].word[0] &= ~1u;
	EXPECT_DEATH(DUX4L_qtree_verify(&q, cmp_plain, nullptr), "Differing blackheight");
	DUX4L_qtree_fini(&q);
}

// The path stack holds 64 entries: a chain of 64 nodes is walked, one of 65 is an
// assertion failure. (A valid red-black tree never gets that deep; the chain is laid by
// hand.)
TEST(Qtree, PathStackBound)
{
	Forest forest = make_forest(65);
	dux4l_forest *f = forest.get();
	auto chain = [f](uint32_t n) {
		for (uint32_t i = 0; i < n; i++) {
			f->nodes[i].word[0] = (n - i) << 1;
			f->nodes[i].word[1] = i + 1 < n ? i + 1 : kNil;
			f->nodes[i].word[2] = kNil;
		}
		return 0u;
	};
	dux4l_qtree q;
	DUX4L_qtree_init(&q, f);
	uint32_t root = chain(64);
	DUX4L_qtree_root(&q, &root);
	EXPECT_EQ(DUX4L_qtree_min(&q), 1u);
	EXPECT_EQ(q.depth, 64u);
	EXPECT_EQ(DUX4L_qtree_find(&q, 1, cmp_plain, nullptr), 1u);
	root = chain(65);
	DUX4L_qtree_root(&q, &root);
	EXPECT_DEATH(DUX4L_qtree_min(&q), "q->depth < DUX4L_QTREE_SDEPTH");
	EXPECT_DEATH(DUX4L_qtree_find(&q, 1, cmp_plain, nullptr), "q->depth < DUX4L_QTREE_SDEPTH");
	DUX4L_qtree_fini(&q);
}

// The forest's free-list mutex is made in the host's qtag lock class.
TEST(Qtree, ForestMutexInQtagClass)
{
	dux4test::StatisticsClasses classes;
	dux4test::Install(&classes);
	{
		Forest forest = make_forest(8);
		uint32_t root = kNil;
		dux4l_qtree q;
		DUX4L_qtree_init(&q, forest.get());
		DUX4L_qtree_root(&q, &root);
		ASSERT_EQ(DUX4L_qtree_insert(&q, 1, cmp_plain, nullptr), 0);
		DUX4L_qtree_fini(&q);
	}
	dux4test::Uninstall();
	EXPECT_EQ(classes.qtag_lck.init.load(), 1u);
	EXPECT_EQ(classes.qtag_lck.fini.load(), 1u);
	EXPECT_GE(classes.qtag_lck.lock.load(), 1u);
	EXPECT_EQ(classes.lck.init.load(), 0u);
}

TEST(Qtree, ForestLifecycle)
{
	EXPECT_EQ(DUX4L_forest_new(0), nullptr) << "a mapping of zero bytes fails";
	EXPECT_DEATH(DUX4L_forest_new(0xffffffffu), "max_nodes <= DUX4L_FOREST_MAX_NODES");
	// Sized in 64 bits: 400 million nodes pass 4 GiB.
	dux4l_forest *big = DUX4L_forest_new(400000000u);
	if (big != nullptr) {
		EXPECT_EQ(big->map_size, (size_t)4800000000ull);
		DUX4L_forest_destroy(&big);
		EXPECT_EQ(big, nullptr);
	}
	dux4l_forest *f = DUX4L_forest_new(1);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->map_size, 4096u);
	DUX4L_forest_destroy(&f);
	EXPECT_EQ(f, nullptr);
	EXPECT_DEATH(DUX4L_forest_destroy(&f), "\\(f\\) != NULL");
}

// Threads on one forest, each with its own cursor and tree: the shared free list and
// horizon stay consistent.
TEST(QtreeThreads, CursorsShareOneForest)
{
	const int kThreads = 4;
	const uint32_t kPer = 2000;
	Forest forest = make_forest(kThreads * kPer);
	dux4l_forest *f = forest.get();
	std::vector<std::thread> threads;
	std::vector<uint32_t> roots(kThreads, kNil);
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([f, t, &roots] {
			std::mt19937 rng(t);
			dux4l_qtree q;
			DUX4L_qtree_init(&q, f);
			DUX4L_qtree_root(&q, &roots[t]);
			std::set<uint32_t> model;
			for (int round = 0; round < 20; round++) {
				for (int i = 0; i < 100; i++) {
					uint32_t r = rng() % 1000;
					int rc = DUX4L_qtree_insert(&q, r, cmp_plain, nullptr);
					ASSERT_EQ(rc == 0, model.insert(r).second);
				}
				while (model.size() > 30) {
					uint32_t r = *model.begin();
					ASSERT_EQ(DUX4L_qtree_find(&q, r, cmp_plain, nullptr), r);
					DUX4L_qtree_remove(&q);
					model.erase(r);
				}
				DUX4L_qtree_release(&q);
			}
			DUX4L_qtree_verify(&q, cmp_plain, nullptr);
			ASSERT_EQ(walk(&q), std::vector<uint32_t>(model.begin(), model.end()));
			DUX4L_qtree_fini(&q);
		});
	}
	for (auto &th : threads)
		th.join();
	uint32_t total = 0;
	for (int t = 0; t < kThreads; t++) {
		dux4l_qtree q;
		DUX4L_qtree_init(&q, f);
		DUX4L_qtree_root(&q, &roots[t]);
		total += (uint32_t)walk(&q).size();
		DUX4L_qtree_fini(&q);
	}
	EXPECT_EQ(DUX4L_forest_used(f), total);
}

}  // namespace
