// LRU list: sizing and positions, a single-thread model, pick answers, capacity, merging of
// sparse blocks, the compacter, and an eight-thread stress checked against per-thread models.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "index/lru_internal.h"

namespace {

using namespace dux4l_lru_internal;

struct alignas(8) Obj {
	dux4l_lru_entry entry = DUX4L_LRU_ENTRY_UNDEF;
	int owner = 0;
	int id = 0;
};

uint64_t load(const uint64_t &v)
{
	return std::atomic_ref<const uint64_t>(v).load(std::memory_order_relaxed);
}

struct List {
	ZSC_dux4_lru stat{};
	dux4l_lru *lru;
	explicit List(uint64_t max_length, bool linear = false)
	{
		lru = DUX4L_LRU_New(max_length, &stat, linear);
	}
	~List() { DUX4L_LRU_Destroy(&lru); }

	// Inserts the objects in order: the first answer that is not OK, else OK.
	dux4l_lru_result_e insert_all(std::vector<Obj> &objs)
	{
		for (auto &o : objs) {
			dux4l_lru_result_e rc = DUX4L_LRU_Insert(lru, &o.entry);
			if (rc != DUX4L_LRU_OK)
				return rc;
		}
		return DUX4L_LRU_OK;
	}

	// The position word that an entry names.
	uint64_t at(const Obj &o) const
	{
		uint64_t e = load(o.entry);
		return lru->block[entry_block(e)].ptr[entry_idx(e)].load();
	}
	bool listed_here(const Obj &o) const
	{
		return load(o.entry) != DUX4L_LRU_ENTRY_UNDEF && at(o) == (uintptr_t)&o.entry;
	}
	// Objects listed in the whole chain, from tail.
	size_t chain_count() const
	{
		size_t n = 0;
		uint64_t cur = lru->tail.load();
		while (next_block(cur) != kBlockUndef) {
			for (const auto &p : lru->block[next_block(cur)].ptr) {
				uint64_t v = p.load();
				n += v > kPtrFree && (v & 3) == 0;
			}
			cur = lru->block_next[next_block(cur)].load();
		}
		return n;
	}
};

Obj *obj_of(dux4l_lru_entry *e)
{
	return reinterpret_cast<Obj *>(e);
}

dux4l_lru_consider_e reject_all(dux4l_lru_entry *, void *priv)
{
	++*static_cast<int *>(priv);
	return DUX4L_LRU_REJECT;
}

dux4l_lru_consider_e pick_all(dux4l_lru_entry *, void *)
{
	return DUX4L_LRU_PICK;
}

TEST(Lru, Sizing)
{
	struct Row {
		uint64_t max_length, blocks;
	} rows[] = {{0, 44},   {100, 44},  {255, 44},       {256, 44},
		    {257, 45}, {1000, 68}, {1000000, 31286}};
	for (const Row &r : rows) {
		List l(r.max_length);
		EXPECT_EQ(l.lru->blocks, r.blocks) << r.max_length;
		EXPECT_EQ(l.lru->block_front.load(), 4u)
		    << "the first four; the run-ahead four come with the first insert";
		EXPECT_EQ(load(l.stat.g_bytes), sizeof(dux4l_lru) + 528 * 4);
	}
	ZSC_dux4_lru stat{};
	EXPECT_DEATH(DUX4L_LRU_New(0x100000000ull, &stat, 0), "max_length <= 0xffffffffull");
	EXPECT_DEATH(DUX4L_LRU_New(10, nullptr, 0), "stat != nullptr");
}

TEST(Lru, Positions)
{
	struct Row {
		uint32_t seq, spread, linear;
	} rows[] = {{0, 0, 0}, {1, 8, 1},    {2, 16, 2}, {7, 56, 7}, {8, 1, 8},
		    {9, 9, 9}, {63, 63, 63}, {64, 0, 0}, {65, 8, 1}, {127, 63, 63}};
	for (const Row &r : rows) {
		EXPECT_EQ(position_of(r.seq, false), r.spread) << r.seq;
		EXPECT_EQ(position_of(r.seq, true), r.linear) << r.seq;
	}

	// Linear ordering: 64 inserts fill positions 0..63 of one block in order.
	{
		List l(1000, true);
		std::vector<Obj> objs(64);
		ASSERT_EQ(l.insert_all(objs), DUX4L_LRU_OK);
		uint32_t block = entry_block(objs[0].entry);
		for (uint32_t i = 0; i < 64; i++) {
			EXPECT_EQ(entry_block(objs[i].entry), block);
			EXPECT_EQ(entry_idx(objs[i].entry), i);
			EXPECT_TRUE(l.listed_here(objs[i]));
		}
		EXPECT_EQ(l.lru->block_info[block].claimed.load(), 64);
		EXPECT_EQ(l.lru->block_info[block].count.load(), 64);
		for (auto &o : objs)
			DUX4L_LRU_Remove(l.lru, &o.entry);
	}
	// Spread: the second insert lands at position 8, the ninth at position 1.
	{
		List l(1000);
		std::vector<Obj> objs(9);
		ASSERT_EQ(l.insert_all(objs), DUX4L_LRU_OK);
		EXPECT_EQ(entry_idx(objs[0].entry), 0u);
		EXPECT_EQ(entry_idx(objs[1].entry), 8u);
		EXPECT_EQ(entry_idx(objs[8].entry), 1u);
		for (auto &o : objs)
			DUX4L_LRU_Remove(l.lru, &o.entry);
	}
}

// Random insert, touch and remove from one thread against a set model; every listed entry's
// position holds its address, g_length follows, and a reject-all walk meets each once.
TEST(Lru, SingleThreadModel)
{
	List l(4000);
	std::vector<Obj> objs(3000);
	std::set<int> listed;
	std::mt19937 rng(3);
	for (int step = 0; step < 60000; step++) {
		int i = (int)(rng() % objs.size());
		Obj &o = objs[i];
		if (!listed.count(i)) {
			dux4l_lru_result_e rc = DUX4L_LRU_Insert(l.lru, &o.entry);
			if (rc == DUX4L_LRU_OK)
				listed.insert(i);
			else
				ASSERT_EQ(load(o.entry), DUX4L_LRU_ENTRY_UNDEF);
		} else if (rng() % 3) {
			uint64_t before = load(o.entry);
			dux4l_lru_result_e rc = DUX4L_LRU_Touch(l.lru, &o.entry);
			ASSERT_NE(rc, DUX4L_LRU_AGAIN) << "nobody else holds it";
			if (rc == DUX4L_LRU_OK) {
				ASSERT_NE(load(o.entry), before);
			}
		} else {
			DUX4L_LRU_Remove(l.lru, &o.entry);
			ASSERT_EQ(load(o.entry), DUX4L_LRU_ENTRY_UNDEF);
			listed.erase(i);
		}
		if (step % 2000 == 0) {
			for (int j : listed)
				ASSERT_TRUE(l.listed_here(objs[j])) << j;
			ASSERT_EQ(load(l.stat.g_length), listed.size());
			ASSERT_EQ(l.chain_count(), listed.size());
		}
	}
	EXPECT_GT(load(l.stat.c_reorder), 0u);

	int asked = 0;
	dux4l_lru_pick_state st;
	DUX4L_LRU_Pick_Init(l.lru, &st);
	EXPECT_EQ(DUX4L_LRU_Pick(&st, reject_all, &asked), nullptr);
	DUX4L_LRU_Pick_Fini(&st);
	EXPECT_EQ((size_t)asked, listed.size());
	EXPECT_EQ(load(l.stat.c_rejection), listed.size());

	// Picking everything returns each listed object once and empties the list.
	std::set<Obj *> picked;
	DUX4L_LRU_Pick_Init(l.lru, &st);
	while (dux4l_lru_entry *e = DUX4L_LRU_Pick(&st, pick_all, nullptr)) {
		ASSERT_TRUE(picked.insert(obj_of(e)).second);
		ASSERT_EQ(load(*e), DUX4L_LRU_ENTRY_UNDEF);
	}
	DUX4L_LRU_Pick_Fini(&st);
	EXPECT_EQ(picked.size(), listed.size());
	EXPECT_EQ(load(l.stat.g_length), 0u);
	EXPECT_EQ(load(l.stat.c_eviction), listed.size());
}

// The walk starts at the oldest end: with linear ordering the first object asked is the
// first inserted; a promoted object moves to the newest end; abort ends the walk.
TEST(Lru, PickAnswers)
{
	List l(1000, true);
	std::vector<Obj> objs(10);
	for (int i = 0; i < 10; i++) {
		objs[i].id = i;
		ASSERT_EQ(DUX4L_LRU_Insert(l.lru, &objs[i].entry), DUX4L_LRU_OK);
	}
	struct Ctx {
		std::vector<int> asked;
		int promote_id = -1;
		int abort_at = -1;
	} ctx;
	auto consider = [](dux4l_lru_entry *e, void *priv) {
		auto *c = static_cast<Ctx *>(priv);
		int id = obj_of(e)->id;
		c->asked.push_back(id);
		if (id == c->promote_id) {
			c->promote_id = -1;  // once: the walk meets it again at the newest end
			return DUX4L_LRU_PROMOTE;
		}
		if ((int)c->asked.size() == c->abort_at)
			return DUX4L_LRU_ABORT;
		return DUX4L_LRU_REJECT;
	};
	dux4l_lru_pick_state st;
	ctx.promote_id = 0;
	DUX4L_LRU_Pick_Init(l.lru, &st);
	EXPECT_EQ(DUX4L_LRU_Pick(&st, consider, &ctx), nullptr);
	DUX4L_LRU_Pick_Fini(&st);
	EXPECT_EQ(ctx.asked, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
	EXPECT_EQ(entry_idx(objs[0].entry), 10u) << "promoted to the newest position";
	EXPECT_EQ(load(l.stat.c_promotion), 1u);

	ctx = Ctx{};
	ctx.abort_at = 3;
	DUX4L_LRU_Pick_Init(l.lru, &st);
	EXPECT_EQ(DUX4L_LRU_Pick(&st, consider, &ctx), nullptr);
	DUX4L_LRU_Pick_Fini(&st);
	EXPECT_EQ(ctx.asked, std::vector<int>({1, 2, 3}));
	for (auto &o : objs)
		EXPECT_TRUE(l.listed_here(o));
	EXPECT_DEATH(
	    {
		    dux4l_lru_pick_state s;
		    DUX4L_LRU_Pick_Init(l.lru, &s);
		    DUX4L_LRU_Pick(
			&s, [](dux4l_lru_entry *, void *) { return (dux4l_lru_consider_e)7; },
			nullptr);
	    },
	    "consider callback");
}

// Touching an object another thread is considering in a pick returns again and leaves it.
TEST(Lru, TouchWhileHeld)
{
	List l(1000);
	Obj o;
	ASSERT_EQ(DUX4L_LRU_Insert(l.lru, &o.entry), DUX4L_LRU_OK);
	struct Ctx {
		dux4l_lru *lru;
		dux4l_lru_result_e touch;
		uint64_t before, after;
	} ctx{l.lru, DUX4L_LRU_OK, 0, 0};
	auto consider = [](dux4l_lru_entry *e, void *priv) {
		auto *c = static_cast<Ctx *>(priv);
		c->before = load(*e);
		c->touch = DUX4L_LRU_Touch(c->lru, e);
		c->after = load(*e);
		return DUX4L_LRU_REJECT;
	};
	dux4l_lru_pick_state st;
	DUX4L_LRU_Pick_Init(l.lru, &st);
	EXPECT_EQ(DUX4L_LRU_Pick(&st, consider, &ctx), nullptr);
	DUX4L_LRU_Pick_Fini(&st);
	EXPECT_EQ(ctx.touch, DUX4L_LRU_AGAIN);
	EXPECT_EQ(ctx.before, ctx.after);
	EXPECT_EQ(load(l.stat.c_reorder_busy), 1u);
	EXPECT_TRUE(l.listed_here(o));
	EXPECT_EQ(DUX4L_LRU_Touch(l.lru, &o.entry), DUX4L_LRU_OK);
	Obj unlisted;
	EXPECT_DEATH(DUX4L_LRU_Touch(l.lru, &unlisted.entry), "entry_block\\(e\\) < lru->blocks");
	EXPECT_DEATH(DUX4L_LRU_Insert(l.lru, &o.entry), "DUX4L_LRU_ENTRY_UNDEF");
	alignas(8) char buf[16];
	EXPECT_DEATH(DUX4L_LRU_Insert(l.lru, reinterpret_cast<dux4l_lru_entry *>(buf + 2)), "& 3");
}

// A remover that read its entry just before the object moved can find the old position
// held for another object and tag it. When that holder gives the other object back, the
// tag belongs to neither: the remover takes it off, finds its own object where it went and
// removes it; the other object is listed as before.
TEST(LruThreads, RemoverTagsAPositionHeldForAnotherObject)
{
	// Both on the heap: a remover that never returns keeps using them.
	auto *l = new List(1000);
	auto *objs = new Obj[2];
	Obj &mine = objs[0], &other = objs[1];
	ASSERT_EQ(DUX4L_LRU_Insert(l->lru, &mine.entry), DUX4L_LRU_OK);
	ASSERT_EQ(DUX4L_LRU_Insert(l->lru, &other.entry), DUX4L_LRU_OK);
	const uint64_t mine_at = load(mine.entry), other_at = load(other.entry);
	std::atomic<uint64_t> &other_pos =
	    l->lru->block[entry_block(other_at)].ptr[entry_idx(other_at)];
	// The other object is held; the remover's view of its own entry is the stale one.
	other_pos.store(kPtrHeld);
	std::atomic_ref<uint64_t>(mine.entry).store(other_at);
	std::atomic<bool> removed{false};
	std::thread remover([&] {
		DUX4L_LRU_Remove(l->lru, &mine.entry);
		removed = true;
	});
	while (other_pos.load() != kPtrContended)
		std::this_thread::yield();
	std::atomic_ref<uint64_t>(mine.entry).store(mine_at);
	other_pos.fetch_add(reinterpret_cast<uintptr_t>(&other.entry));  // given back
	for (int ms = 0; ms < 10000 && !removed; ms++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	if (!removed) {
		remover.detach();
		FAIL() << "the remover waits for a position given back to another object";
	}
	remover.join();
	EXPECT_EQ(load(mine.entry), DUX4L_LRU_ENTRY_UNDEF);
	EXPECT_TRUE(l->listed_here(other));
	DUX4L_LRU_Remove(l->lru, &other.entry);
	EXPECT_EQ(load(l->stat.g_length), 0u);
	delete[] objs;
	delete l;
}

// Registrations take four front blocks per 256; with 32 front blocks left and no recycled
// ones an insert is refused, with 33 it succeeds.
TEST(Lru, CapacityRefusal)
{
	struct Row {
		uint64_t max_length;  // 44 or 45 blocks
		dux4l_lru_result_e want;
	} rows[] = {{256, DUX4L_LRU_CAPACITY}, {257, DUX4L_LRU_OK}};
	for (const Row &r : rows) {
		List l(r.max_length, true);
		std::vector<Obj> objs(258);
		for (int i = 0; i < 257; i++)
			ASSERT_EQ(DUX4L_LRU_Insert(l.lru, &objs[i].entry), DUX4L_LRU_OK) << i;
		EXPECT_EQ(l.lru->block_front.load(), 12u);
		EXPECT_EQ(DUX4L_LRU_Insert(l.lru, &objs[257].entry), r.want) << r.max_length;
		if (r.want == DUX4L_LRU_CAPACITY) {
			EXPECT_EQ(load(objs[257].entry), DUX4L_LRU_ENTRY_UNDEF);
			EXPECT_EQ(load(l.stat.c_capacity_error), 1u);
			EXPECT_EQ(l.lru->compact_pending.load(), 1u);
			uint64_t before = load(objs[3].entry);
			EXPECT_EQ(DUX4L_LRU_Touch(l.lru, &objs[3].entry), DUX4L_LRU_CAPACITY);
			EXPECT_EQ(load(objs[3].entry), before);
			EXPECT_EQ(load(l.stat.g_length), 257u);
		}
	}
}

// A block left with 16 objects moves them into the next younger block when that one is
// completely claimed and holds at most 48; a source whose neighbour is still being filled
// keeps them.
TEST(Lru, SparseBlockMergesForward)
{
	{
		List l(1000, true);
		std::vector<Obj> a(64), b(64);
		ASSERT_EQ(l.insert_all(a), DUX4L_LRU_OK);
		ASSERT_EQ(l.insert_all(b), DUX4L_LRU_OK);
		uint32_t ablock = entry_block(a[0].entry), bblock = entry_block(b[0].entry);
		ASSERT_NE(ablock, bblock);
		for (int i = 0; i < 16; i++)
			DUX4L_LRU_Remove(l.lru, &b[i].entry);
		uint32_t pending = l.lru->compact_pending.load();
		for (int i = 0; i < 47; i++)
			DUX4L_LRU_Remove(l.lru, &a[i].entry);
		EXPECT_EQ(l.lru->block_info[ablock].count.load(), 17);
		EXPECT_EQ(load(l.stat.c_merge), 0u);
		DUX4L_LRU_Remove(l.lru, &a[47].entry);  // leaves 16: they move
		EXPECT_EQ(l.lru->block_info[ablock].count.load(), 0);
		EXPECT_EQ(l.lru->block_info[bblock].count.load(), 64);
		EXPECT_EQ(load(l.stat.c_merge), 1u);
		EXPECT_EQ(l.lru->compact_pending.load(), pending + 1);
		for (int i = 48; i < 64; i++) {
			EXPECT_EQ(entry_block(a[i].entry), bblock);
			EXPECT_TRUE(l.listed_here(a[i]));
		}
		for (int i = 16; i < 64; i++)
			EXPECT_TRUE(l.listed_here(b[i]));
		EXPECT_EQ(l.chain_count(), 64u);
		EXPECT_EQ(load(l.stat.g_length), 64u);
	}
	{
		List l(1000, true);
		std::vector<Obj> a(64), b(10);
		ASSERT_EQ(l.insert_all(a), DUX4L_LRU_OK);
		ASSERT_EQ(l.insert_all(b), DUX4L_LRU_OK);
		uint32_t ablock = entry_block(a[0].entry);
		for (int i = 0; i < 60; i++)
			DUX4L_LRU_Remove(l.lru, &a[i].entry);
		EXPECT_EQ(l.lru->block_info[ablock].count.load(), 4);
		EXPECT_EQ(load(l.stat.c_merge), 0u);
		for (int i = 60; i < 64; i++) {
			EXPECT_EQ(entry_block(a[i].entry), ablock);
			EXPECT_TRUE(l.listed_here(a[i]));
		}
	}
	{
		// One past the destination's room: 16 objects do not fit beside 49, 15 do.
		List l(1000, true);
		std::vector<Obj> a(64), b(64);
		ASSERT_EQ(l.insert_all(a), DUX4L_LRU_OK);
		ASSERT_EQ(l.insert_all(b), DUX4L_LRU_OK);
		uint32_t ablock = entry_block(a[0].entry), bblock = entry_block(b[0].entry);
		for (int i = 0; i < 15; i++)
			DUX4L_LRU_Remove(l.lru, &b[i].entry);
		for (int i = 0; i < 48; i++)
			DUX4L_LRU_Remove(l.lru, &a[i].entry);
		EXPECT_EQ(l.lru->block_info[ablock].count.load(), 16);
		EXPECT_EQ(l.lru->block_info[bblock].count.load(), 49);
		EXPECT_EQ(load(l.stat.c_merge), 0u);
		DUX4L_LRU_Remove(l.lru, &a[48].entry);  // leaves 15: they move
		EXPECT_EQ(l.lru->block_info[ablock].count.load(), 0);
		EXPECT_EQ(l.lru->block_info[bblock].count.load(), 64);
		EXPECT_EQ(load(l.stat.c_merge), 1u);
		for (int i = 49; i < 64; i++) {
			EXPECT_EQ(entry_block(a[i].entry), bblock);
			EXPECT_TRUE(l.listed_here(a[i]));
		}
		EXPECT_EQ(l.chain_count(), 64u);
	}
}

// Sixteen emptied blocks wake the compacter: tail moves past them and they wait recycled;
// once more than 16 wait, the block supply takes them instead of front blocks.
TEST(Lru, CompacterRecyclesEmptiedBlocks)
{
	List l(100000, true);
	std::vector<Obj> objs(64 * 34);
	ASSERT_EQ(l.insert_all(objs), DUX4L_LRU_OK);
	uint64_t tail_before = l.lru->tail.load();
	DUX4L_LRU_Compact(l.lru);  // fewer than 16 pending: no work
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(load(l.stat.c_compaction), 0u);
	EXPECT_EQ(l.lru->tail.load(), tail_before);

	auto wait_compaction = [&](uint64_t want) {
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (load(l.stat.c_compaction) < want &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		EXPECT_EQ(load(l.stat.c_compaction), want);
	};
	for (int i = 0; i < 64 * 16; i++)
		DUX4L_LRU_Remove(l.lru, &objs[i].entry);
	wait_compaction(16);
	EXPECT_EQ(l.lru->recycle_count.load(), 16u);
	uint64_t tail = l.lru->tail.load();
	EXPECT_EQ(next_block(tail), entry_block(objs[64 * 16].entry));
	EXPECT_EQ(next_base(tail), 64u * 16);

	for (int i = 64 * 16; i < 64 * 32; i++)
		DUX4L_LRU_Remove(l.lru, &objs[i].entry);
	wait_compaction(32);
	EXPECT_EQ(l.lru->recycle_count.load(), 32u);
	EXPECT_EQ(next_base(l.lru->tail.load()), 64u * 32);

	uint64_t front = l.lru->block_front.load();
	std::vector<Obj> more(64 * 16);
	ASSERT_EQ(l.insert_all(more), DUX4L_LRU_OK);
	EXPECT_EQ(l.lru->block_front.load(), front);
	EXPECT_EQ(l.lru->recycle_count.load(), 16u) << "16 always stay in the pool";
	for (auto &o : more)
		EXPECT_TRUE(l.listed_here(o));
	EXPECT_EQ(l.chain_count(), 64u * 2 + more.size());
}

// Eight threads insert, touch, remove and pick their own objects and promote or reject the
// others'; afterwards every listed object is where its entry says, g_length matches, and no
// object was picked twice.
TEST(LruThreads, Stress)
{
	const int kThreads = 8;
	const int kPer = 600;
	List l(kThreads * kPer * 2);
	std::vector<std::vector<Obj>> objs(kThreads, std::vector<Obj>(kPer));
	std::vector<std::vector<bool>> listed(kThreads, std::vector<bool>(kPer, false));
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		for (int i = 0; i < kPer; i++) {
			objs[t][i].owner = t;
			objs[t][i].id = i;
		}
		threads.emplace_back([&, t] {
			std::mt19937 rng(t + 1);
			auto &mine = objs[t];
			auto &in = listed[t];
			for (int step = 0; step < 6000; step++) {
				int i = (int)(rng() % kPer);
				Obj &o = mine[i];
				unsigned op = rng() % 10;
				if (op == 9) {
					struct Ctx {
						int me;
						std::mt19937 *rng;
					} ctx{t, &rng};
					auto consider = [](dux4l_lru_entry *e, void *priv) {
						auto *c = static_cast<Ctx *>(priv);
						if (obj_of(e)->owner == c->me && (*c->rng)() % 2)
							return DUX4L_LRU_PICK;
						return (*c->rng)() % 8 == 0 ? DUX4L_LRU_PROMOTE
									    : DUX4L_LRU_REJECT;
					};
					dux4l_lru_pick_state st;
					DUX4L_LRU_Pick_Init(l.lru, &st);
					for (int k = 0; k < 3; k++) {
						dux4l_lru_entry *e =
						    DUX4L_LRU_Pick(&st, consider, &ctx);
						if (e == nullptr)
							break;
						Obj *p = obj_of(e);
						ASSERT_EQ(p->owner, t);
						ASSERT_TRUE(in[p->id]) << "picked twice";
						in[p->id] = false;
					}
					DUX4L_LRU_Pick_Fini(&st);
				} else if (!in[i]) {
					if (DUX4L_LRU_Insert(l.lru, &o.entry) == DUX4L_LRU_OK)
						in[i] = true;
				} else if (op < 6) {
					DUX4L_LRU_Touch(l.lru, &o.entry);
				} else {
					DUX4L_LRU_Remove(l.lru, &o.entry);
					in[i] = false;
				}
			}
		});
	}
	for (auto &th : threads)
		th.join();
	size_t n = 0;
	for (int t = 0; t < kThreads; t++) {
		for (int i = 0; i < kPer; i++) {
			if (listed[t][i]) {
				n++;
				ASSERT_TRUE(l.listed_here(objs[t][i])) << t << "/" << i;
			} else {
				ASSERT_EQ(load(objs[t][i].entry), DUX4L_LRU_ENTRY_UNDEF);
			}
		}
	}
	EXPECT_EQ(load(l.stat.g_length), n);
	EXPECT_EQ(l.chain_count(), n);
	EXPECT_GT(load(l.stat.c_reorder), 0u);
	EXPECT_GT(load(l.stat.c_eviction), 0u);
	EXPECT_GT(load(l.stat.c_promotion), 0u);
	std::printf(
	    "reorder %lu busy %lu evict %lu promote %lu merge %lu compaction %lu yield %lu "
	    "capacity %lu\n",
	    (unsigned long)load(l.stat.c_reorder), (unsigned long)load(l.stat.c_reorder_busy),
	    (unsigned long)load(l.stat.c_eviction), (unsigned long)load(l.stat.c_promotion),
	    (unsigned long)load(l.stat.c_merge), (unsigned long)load(l.stat.c_compaction),
	    (unsigned long)load(l.stat.c_yield), (unsigned long)load(l.stat.c_capacity_error));
}

}  // namespace
