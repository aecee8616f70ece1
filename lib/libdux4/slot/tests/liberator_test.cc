// The liberator on real books: its goal, the freeing of unreachable objects (laid out by
// hand as object slots of a store position that is not online), the thread's callback
// passes, concurrent freers, and objects with vary specs created while slots run out.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_slotmachine.h"
#include "obj/tests/obj_fixture.h"
#include "slot/sm.h"

namespace {

using objtest::ObjBook;
using Settings = std::vector<std::pair<const char *, const char *>>;

void WaitFor(const std::function<bool()> &cond, int ms = 10000)
{
	for (int i = 0; i < ms && !cond(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(cond());
}

// A counter the library updates under one of its mutexes, read under that mutex.
uint64_t Locked(zsync_mtx *mtx, const uint64_t &v)
{
	ZSYNC_mtx_lock(mtx);
	const uint64_t x = v;
	ZSYNC_mtx_unlock(mtx);
	return x;
}

// ---- Goal ------------------------------------------------------------------------------

struct GoalCase {
	const char *reserve;  // slot_reserve
	const char *abs;      // slot_reserve_abs
	uint32_t maxslots;
	uint32_t goal;
};

TEST(LiberatorGoal, Table)
{
	const GoalCase cases[] = {
	    {"0.5", "0", 1000000, 5000},   // the defaults
	    {"0.5", "100", 1000000, 100},  // the absolute number wins
	    {"0.5", "0", 100, 1},          // 0.5 truncates to 0
	    {"0", "0", 1000000, 1},        // the lower bound of slot_reserve
	    {"50", "0", 1000000, 500000},  // its upper bound
	    {"1.99", "0", 100, 1},         // truncated, not rounded
	    {"50", "7", 10, 7},            // abs above the percentage's result
	};
	dux4l_conf_env *env = DUX4L_conf_env();
	for (const GoalCase &c : cases) {
		SCOPED_TRACE(std::string(c.reserve) + " " + c.abs + " " +
			     std::to_string(c.maxslots));
		dux4l_conf_book *b = DUX4L_conf_book(env);
		ASSERT_EQ(DUX4L_conf_book_set(&DUX4L_msg_null, b, "slot_reserve", c.reserve),
			  nullptr);
		ASSERT_EQ(DUX4L_conf_book_set(&DUX4L_msg_null, b, "slot_reserve_abs", c.abs),
			  nullptr);
		EXPECT_EQ(dux4l_sm_liberator_goal(b, c.maxslots), c.goal);
	}
	// One past the bounds of the settings the liberator reads: the book is refused.
	const std::pair<const char *, const char *> refused[] = {
	    {"slot_reserve", "50.1"}, {"slot_reserve", "-0.1"}, {"slot_liberator_batch_size", "0"}};
	for (const auto &kv : refused) {
		SCOPED_TRACE(std::string(kv.first) + "=" + kv.second);
		dux4l_conf_book *b = DUX4L_conf_book(env);
		ASSERT_EQ(DUX4L_conf_book_set(&DUX4L_msg_null, b, "id", "b"), nullptr);
		ASSERT_EQ(DUX4L_conf_book_set(&DUX4L_msg_null, b, "filename", "/nonexistent/b"),
			  nullptr);
		ASSERT_EQ(DUX4L_conf_book_set(&DUX4L_msg_null, b, "size", "10M"), nullptr);
		EXPECT_EQ(DUX4L_conf_book_validate(&DUX4L_msg_null, b), DUX4L_OK);
		const char *err = DUX4L_conf_book_set(&DUX4L_msg_null, b, kv.first, kv.second);
		EXPECT_TRUE(err != nullptr || DUX4L_conf_book_validate(&DUX4L_msg_null, b) != 0);
	}
	DUX4L_conf_env_destroy(&env);
}

// The goal the running slot machine uses comes from its book.
TEST(LiberatorGoal, StartUsesTheBooksSettings)
{
	ObjBook b(Settings{{"slot_reserve_abs", "17"}});
	ASSERT_TRUE(b.Start());
	EXPECT_EQ(b.sm->liberator.goal, 17u);
	EXPECT_TRUE(b.sm->liberator.running);
}

// ---- Unreachable objects ---------------------------------------------------------------

// Lays out n objects of store position `pos` (no online store there) as the start marks
// unreachable ones: committed object slots in the unreachable map, counted per store and
// in all, once written. A spec, when given, is the objects' vary spec.
std::vector<uint32_t> MakeUnreachable(dux4l_slotmachine *sm, unsigned pos, unsigned n,
				      const std::string &spec = "")
{
	std::vector<uint32_t> out;
	for (unsigned i = 0; i < n; i++) {
		const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
		EXPECT_GE(idx, 0);
		dux4f_obj *obj = DUX4L_slot_obj(sm, static_cast<uint32_t>(idx));
		obj->store_id = pos & 15;
		obj->vary_slotidx = DUX4F_VARYIDX_NOVARY;
		if (!spec.empty()) {
			EXPECT_EQ(DUX4L_obj_set_varyspec(sm, obj, spec.data(),
							 static_cast<uint32_t>(spec.size())),
				  0);
		}
		dux4l_sm_slot_commitchain(sm, static_cast<uint32_t>(idx));
		out.push_back(static_cast<uint32_t>(idx));
	}
	if (n == 0)
		return out;
	// Written before any freer may change them: the journal copies committed slots
	// without a lock.
	EXPECT_EQ(DUX4L_slotmachine_sync(sm), 0);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	if (sm->obj_unreach == nullptr)
		sm->obj_unreach = DUX4L_zbm_new(sm->maxslots);
	for (uint32_t idx : out)
		DUX4L_zbm_set(sm->obj_unreach, idx);
	dux4l_sm_st(sm->n_obj_unreach, sm->n_obj_unreach + n);
	dux4l_sm_st(sm->stores[pos].n_obj_unreach, sm->stores[pos].n_obj_unreach + n);
	sm->book->zsc->g_unreachable_objects += n;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	return out;
}

uint32_t FreeAndSoon(dux4l_slotmachine *sm)
{
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	const uint32_t n = sm->n_freeslots + sm->n_soonfreeslots;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	return n;
}

uint32_t Unreach(dux4l_slotmachine *sm, int pos = -1)
{
	return pos < 0 ? dux4l_sm_ld(sm->n_obj_unreach)
		       : dux4l_sm_ld(sm->stores[pos].n_obj_unreach);
}

struct UnreachCase {
	const char *name;
	unsigned n5, n6;  // unreachable objects of positions 5 and 6
	int store_id;
	uint32_t max_slots;
	uint32_t freed;
	unsigned left5, left6;
};

class LiberateUnreach : public ::testing::TestWithParam<UnreachCase> {};

// Batches of 10 are counted against max_slots after they are flushed, so the result may
// pass it by up to 10; objects of other positions are left alone; the map goes with the
// last object.
TEST_P(LiberateUnreach, FreesInBatchesOfTen)
{
	const UnreachCase c = GetParam();
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm;
	std::vector<uint32_t> objs = MakeUnreachable(sm, 5, c.n5);
	const std::vector<uint32_t> six = MakeUnreachable(sm, 6, c.n6);
	objs.insert(objs.end(), six.begin(), six.end());
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	const uint32_t free_before = b.FreeSlots();
	EXPECT_EQ(DUX4L_liberate_unreach_objs(sm, c.store_id, c.max_slots), c.freed);
	EXPECT_EQ(Unreach(sm, 5), c.left5);
	EXPECT_EQ(Unreach(sm, 6), c.left6);
	EXPECT_EQ(Unreach(sm), c.left5 + c.left6);
	EXPECT_EQ(b.fx.counters.book.g_unreachable_objects, c.left5 + c.left6);
	EXPECT_EQ(sm->obj_unreach == nullptr, c.left5 + c.left6 == 0);
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	WaitFor([&] { return b.FreeSlots() == free_before + c.freed; });
	unsigned still = 0;
	for (uint32_t idx : objs)
		still += DUX4L_slot_obj_c(sm, idx) != nullptr;
	EXPECT_EQ(still, c.left5 + c.left6);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiberateUnreach,
			 ::testing::Values(UnreachCase{"all_25", 25, 0, -1, 64, 25, 0, 0},
					   UnreachCase{"max_1_frees_11", 25, 0, -1, 1, 11, 14, 0},
					   UnreachCase{"max_10_frees_11", 25, 0, -1, 10, 11, 14, 0},
					   UnreachCase{"max_11_frees_21", 25, 0, -1, 11, 21, 4, 0},
					   UnreachCase{"max_0_frees_none", 25, 0, -1, 0, 0, 25, 0},
					   UnreachCase{"one_store_of_two", 12, 13, 6, 64, 13, 12,
						       0},
					   UnreachCase{"store_without_any", 12, 0, 6, 64, 0, 12, 0},
					   UnreachCase{"none_at_all", 0, 0, -1, 64, 0, 0, 0},
					   UnreachCase{"exactly_10", 10, 0, -1, 64, 10, 0, 0}),
			 [](const auto &info) { return std::string(info.param.name); });

// A shared vary spec of unreachable objects is dropped with them: its chain is freed with
// the last of them.
TEST(LiberateUnreachVary, SpecGoesWithTheLastObject)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm;
	const std::string spec(300, 'v');  // three vary slots
	const std::vector<uint32_t> objs = MakeUnreachable(sm, 5, 12, spec);
	const uint32_t vary = DUX4L_slot_obj_c(sm, objs[0])->vary_slotidx;
	ASSERT_NE(DUX4L_slot_varylib_c(sm, vary), nullptr);
	EXPECT_EQ(b.fx.counters.book.g_varyspec, 1u);
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	const uint32_t free_before = b.FreeSlots();
	EXPECT_EQ(DUX4L_liberate_unreach_objs(sm, 5, UINT32_MAX), 12u);
	EXPECT_EQ(b.fx.counters.book.g_varyspec, 0u);
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	WaitFor([&] { return b.FreeSlots() == free_before + 15; });
	EXPECT_EQ(DUX4L_slot_varylib_c(sm, vary), nullptr);
}

// Three freers at once (one per store position, one for all) in small batches, beside the
// liberator, which is kept short of its goal so that it frees unreachable objects too,
// over several rounds: every object is freed exactly once (a second free of a slot fails
// the journal), the map, destroyed by whichever freer empties it, is never used by
// another afterwards, and a freer that finds it gone frees nothing without failing.
TEST(LiberateUnreachThreads, ConcurrentFreersShareTheObjects)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm;
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	sm->liberator.goal = sm->maxslots + 1;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	constexpr unsigned kObjs = 300;
	for (int round = 0; round < 8; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		WaitFor([&] { return FreeAndSoon(sm) == b.FreeSlots(); });
		const uint32_t base = b.FreeSlots();
		MakeUnreachable(sm, 5, kObjs / 2, "shared spec");
		MakeUnreachable(sm, 9, kObjs / 2);
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		ZSYNC_cond_signal(&sm->liberator.cond);
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
		std::atomic<uint32_t> freed{0};
		std::vector<std::thread> freers;
		for (int t = 0; t < 3; t++)
			freers.emplace_back([&, t] {
				const int pos = t == 0 ? 5 : t == 1 ? -1 : 9;
				for (;;) {
					const uint32_t n = DUX4L_liberate_unreach_objs(sm, pos, 3);
					freed += n;
					if (n == 0 && Unreach(sm, pos) == 0)
						break;
				}
			});
		for (auto &t : freers)
			t.join();
		EXPECT_LE(freed.load(), kObjs);
		EXPECT_EQ(Unreach(sm), 0u);
		EXPECT_EQ(Unreach(sm, 5), 0u);
		EXPECT_EQ(Unreach(sm, 9), 0u);
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		EXPECT_EQ(sm->obj_unreach, nullptr);
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
		EXPECT_EQ(b.fx.counters.book.g_unreachable_objects, 0u);
		// The liberator may still be freeing its last batch.
		WaitFor([&] { return FreeAndSoon(sm) == base; });
		ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		WaitFor([&] { return b.FreeSlots() == base; });
		EXPECT_EQ(b.fx.counters.book.g_varyspec, 0u);
	}
}

// The liberator read a count above 0 and then found the objects freed by another freer
// (here: the test, holding the freers' lock meanwhile): it frees nothing and goes on.
TEST(LiberateUnreachThreads, LiberatorFindingTheMapEmptiedGoesOn)
{
	ObjBook b;
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm;
	ZSYNC_mtx_lock(&sm->liberator.unreach_mtx);
	const std::vector<uint32_t> objs = MakeUnreachable(sm, 5, 3);
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	sm->liberator.goal = sm->maxslots + 1;
	ZSYNC_cond_signal(&sm->liberator.cond);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	// Time for the liberator to read the count and wait for the freers' lock.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	for (uint32_t idx : objs)
		DUX4L_zbm_clr(sm->obj_unreach, idx);
	dux4l_sm_st(sm->stores[5].n_obj_unreach, 0);
	dux4l_sm_st(sm->n_obj_unreach, 0);
	sm->book->zsc->g_unreachable_objects = 0;
	DUX4L_zbm_destroy(&sm->obj_unreach);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	for (uint32_t idx : objs)
		dux4l_sm_slot_freechain(sm, idx);
	const uint64_t failures =
	    Locked(&b.sm->freeslots_mtx, b.fx.counters.book.c_slot_liberation_failure);
	ZSYNC_mtx_unlock(&sm->liberator.unreach_mtx);
	// No callback: its next pass is a failed one.
	WaitFor([&] {
		return Locked(&b.sm->freeslots_mtx, b.fx.counters.book.c_slot_liberation_failure) >
		       failures;
	});
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	sm->liberator.goal = 1;
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
}

// ---- The thread ------------------------------------------------------------------------

// A host that evicts the objects it was handed, oldest first, and records each call.
struct Host {
	std::mutex mtx;
	std::deque<uint32_t> evictable;
	std::vector<uint32_t> unreach_at_call;  // the slot machine's count at each call
	dux4l_slotmachine *sm = nullptr;
	std::atomic<unsigned> calls{0};
	uint32_t answer_index = 0;  // when set: named as the only slot
	bool answer_none = false;

	static uint32_t Liberate(uint32_t max, uint32_t *idx, void *priv, void *)
	{
		auto *h = static_cast<Host *>(priv);
		std::lock_guard<std::mutex> lk(h->mtx);
		h->calls++;
		h->unreach_at_call.push_back(Unreach(h->sm));
		if (h->answer_index != 0) {
			idx[0] = h->answer_index;
			return 1;
		}
		if (h->answer_none)
			return 0;
		uint32_t n = 0;
		while (n < max && !h->evictable.empty()) {
			idx[n++] = h->evictable.front();
			h->evictable.pop_front();
		}
		return n;
	}
	void Add(const dux4f_obj *obj)
	{
		std::lock_guard<std::mutex> lk(mtx);
		evictable.push_back(obj->hdr.idx);
	}
};

// Below the goal, unreachable objects are freed before the host is ever asked, in batches
// of the batch size (plus up to 10); then the host's objects are deleted until the goal
// is met, counted as liberated.
TEST(LiberatorThread, UnreachableFirstThenTheHostsObjects)
{
	Host host;  // outlives the slot machine that calls it
	ObjBook b(Settings{
	    {"slots_max", "120"}, {"slot_reserve_abs", "80"}, {"slot_liberator_batch_size", "8"}});
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm;
	host.sm = sm;
	DUX4L_slotmachine_set_liberator(sm, Host::Liberate, &host);
	// 120 slots: 30 unreachable objects and 61 of the host's leave 29 free; 51 more must
	// go, the 30 unreachable ones first.
	MakeUnreachable(sm, 5, 30);
	for (unsigned i = 0; i < 61; i++) {
		dux4f_obj *o = b.New(i);
		DUX4L_obj_commit(sm, o, nullptr);
		host.Add(o);
	}
	WaitFor([&] { return FreeAndSoon(sm) >= 80; });
	EXPECT_EQ(Unreach(sm), 0u);
	EXPECT_EQ(b.fx.counters.book.g_unreachable_objects, 0u);
	// Every object named is deleted once the batch in hand is done.
	WaitFor([&] {
		return Locked(&sm->liberator.func_mtx, b.fx.counters.book.c_objects_liberated) ==
		       61u - DUX4L_obj_count(sm, -1);
	});
	const uint32_t left = DUX4L_obj_count(sm, -1);
	std::lock_guard<std::mutex> lk(host.mtx);
	ASSERT_FALSE(host.unreach_at_call.empty());
	for (uint32_t u : host.unreach_at_call)
		EXPECT_EQ(u, 0u);
	EXPECT_EQ(host.evictable.size(), left);
	EXPECT_LE(left, 61u - 21u);
}

// A host that names nothing: one failure per 0.1 s while the shortage lasts.
TEST(LiberatorThread, NothingNamedCountsAFailureEveryTenthOfASecond)
{
	Host host;  // outlives the slot machine that calls it
	ObjBook b(Settings{{"slots_max", "60"}, {"slot_reserve_abs", "30"}});
	ASSERT_TRUE(b.Start());
	host.sm = b.sm;
	host.answer_none = true;
	DUX4L_slotmachine_set_liberator(b.sm, Host::Liberate, &host);
	for (unsigned i = 0; i < 40; i++)
		b.New(i);
	const auto failures = [&] {
		return Locked(&b.sm->freeslots_mtx, b.fx.counters.book.c_slot_liberation_failure);
	};
	// The shortage may have begun while the objects were made (on a busy machine the
	// first failures are counted before this thread looks): the clock starts at a count
	// seen, and four more failures take at least three full tenths after it. The clock
	// is read before the count: the next failure then comes after it, however long this
	// thread is held between the two.
	WaitFor([&] { return failures() >= 1; });
	const auto t0 = std::chrono::steady_clock::now();
	const auto first = failures();
	WaitFor([&] { return failures() >= first + 4; });
	const double secs =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_GE(secs, 0.3);
	EXPECT_GE(host.calls.load(), 5u);
	EXPECT_EQ(Locked(&b.sm->liberator.func_mtx, b.fx.counters.book.c_objects_liberated), 0u);
}

TEST(LiberatorThreadDeath, AnIndexAtMaxslotsIsAnAssertionFailure)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
	    {
		    ObjBook b(Settings{{"slots_max", "60"}, {"slot_reserve_abs", "30"}});
		    if (!b.Start())
			    _exit(3);
		    static Host host;
		    host.sm = b.sm;
		    host.answer_index = b.sm->maxslots;
		    DUX4L_slotmachine_set_liberator(b.sm, Host::Liberate, &host);
		    for (unsigned i = 0; i < 40; i++)
			    b.New(i);
		    sleep(10);
	    },
	    "maxslots");
}

// Objects with vary specs of their own are created, given their spec and committed by
// several threads on a book far too small for them: each new spec needs slots while the
// liberator deletes older objects and drops their specs under the vary-library mutex. A
// watchdog fails a hang.
TEST(LiberatorThreads, VarySpecsWhileSlotsRunOut)
{
	Host host;  // outlives the slot machine that calls it
	ObjBook b(Settings{
	    {"slots_max", "90"}, {"slot_reserve_abs", "12"}, {"slot_liberator_batch_size", "4"}});
	ASSERT_TRUE(b.Start());
	dux4l_slotmachine *sm = b.sm;
	host.sm = sm;
	DUX4L_slotmachine_set_liberator(sm, Host::Liberate, &host);
	std::atomic<bool> finished{false};
	std::thread watchdog([&] {
		for (int i = 0; i < 600 && !finished.load(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (!finished.load()) {
			fprintf(stderr, "hang: object creation with vary specs did not finish\n");
			abort();
		}
	});
	constexpr unsigned kThreads = 3, kPerThread = 150;
	std::atomic<unsigned> created{0};
	std::vector<std::thread> creators;
	for (unsigned t = 0; t < kThreads; t++)
		creators.emplace_back([&, t] {
			for (unsigned i = 0; i < kPerThread; i++) {
				dux4f_obj *o = DUX4L_obj_new(sm, i, b.unique, nullptr);
				if (o == nullptr)
					continue;
				// Two or three vary slots, unique per object, some shared.
				const std::string spec =
				    std::to_string(i % 5 == 0 ? 0 : t * 100000 + i) +
				    std::string(200 + i % 200, 's');
				if (DUX4L_obj_set_varyspec(sm, o, spec.data(),
							   static_cast<uint32_t>(spec.size())) == 0)
					created++;
				DUX4L_obj_commit(sm, o, nullptr);
				host.Add(o);
			}
		});
	for (auto &c : creators)
		c.join();
	finished = true;
	watchdog.join();
	// The liberator deletes nothing more once a call named nothing: the host stops naming
	// and the goal is raised past every slot to make it call.
	unsigned calls;
	{
		std::lock_guard<std::mutex> lk(host.mtx);
		host.answer_none = true;
		calls = host.calls.load();
	}
	ZSYNC_mtx_lock(&sm->freeslots_mtx);
	sm->liberator.goal = sm->maxslots + 1;
	ZSYNC_cond_signal(&sm->liberator.cond);
	ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	WaitFor([&] { return host.calls.load() > calls; });
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	EXPECT_GT(created.load(), kThreads * kPerThread / 2);
	EXPECT_GT(Locked(&b.sm->liberator.func_mtx, b.fx.counters.book.c_objects_liberated), 0u);
	// Every live object's spec is in the library with a chain of its own.
	for (uint32_t i = 0; i < sm->maxslots; i++) {
		dux4f_obj *o = DUX4L_slot_obj(sm, i);
		if (o == nullptr || o->vary_slotidx == DUX4F_VARYIDX_NOVARY)
			continue;
		EXPECT_NE(DUX4L_slot_varylib_c(sm, o->vary_slotidx), nullptr);
		EXPECT_NE(DUX4L_obj_get_varyspec(sm, o), nullptr);
	}
}

}  // namespace
