// The allocator thread on real books: segments mapped ahead of demand until the reserve is
// reached, waiters released by a stop, segments pruned through the host's sniper, nothing
// published after a failed journal sync, and requesters of several threads against a
// model of what each object holds, with the debug map watching every unit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "space_fixture.h"

namespace {

using spacetest::Extent;
using spacetest::Space;

bool WaitFor(const std::function<bool()> &cond, int ms = 10000)
{
	for (int i = 0; i < ms && !cond(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	return cond();
}

bool StartAlloc(Space &sp)
{
	return DUX4L_slotmachine_start_alloc(sp.sm, sp.sms->si.store_unique) == 0;
}

bool ReserveReached(Space &sp)
{
	return sp.Counter(sp.zsc().g_reserve_bytes) >= sp.sms->si.reserve_size_by4k * 4096;
}

TEST(AllocThread, MapsSegmentsUpToTheReserveAndServesRequests)
{
	Space sp("thread-remap");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(1);
	ASSERT_TRUE(StartAlloc(sp));
	ASSERT_TRUE(WaitFor([&] { return ReserveReached(sp); }));
	EXPECT_GE(sp.Counter(sp.zsc().c_segment_remap), 1u);
	EXPECT_EQ(sp.Counter(sp.zsc().g_mapped_segments), sp.Counter(sp.zsc().c_segment_remap));
	EXPECT_GT(sp.Counter(sp.zsc().g_reserve_map_usage), 0u);
	const std::vector<std::string> names = dux4test::ThreadMaker::Instance().names();
	EXPECT_NE(std::find(names.begin(), names.end(), "dux4 [alloc]"), names.end());
	uint32_t objoff = 1;
	dux4f_alloc *a = dux4l_sm_alloc(sp.sms, obj, 50, 50, -1, &objoff);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->ext.size_by4k, 50u);
	EXPECT_EQ(objoff, 0u);
	EXPECT_EQ(DUX4L_slotmachine_store_used(sp.sm, 0), 50 * 4096);
	EXPECT_EQ(sp.Counter(sp.zsc().g_bytes_used), 50u * 4096);
}

// The store's usage is read by the host while requesters of other threads allocate: each
// reading is a usage the store really had, and it never goes back while nothing is freed.
TEST(AllocThread, StoreUsageIsReadWhileRequestersAllocate)
{
	Space sp("thread-usage");
	ASSERT_TRUE(sp.Start());
	ASSERT_TRUE(StartAlloc(sp));
	constexpr int kObjects = 40, kPerObject = 3;
	std::atomic<bool> done{false};
	std::thread requester([&] {
		for (int i = 0; i < kObjects; i++) {
			dux4f_obj *o = sp.NewObj(static_cast<uint64_t>(i) + 1, {}, false);
			for (int k = 0; k < kPerObject; k++)
				EXPECT_NE(dux4l_sm_alloc(sp.sms, o, 1, 1, 5.0, nullptr), nullptr);
			dux4l_sm_slot_commitchain(sp.sm, o->hdr.idx);
		}
		done = true;
	});
	ssize_t last = 0;
	while (!done.load()) {
		const ssize_t used = DUX4L_slotmachine_store_used(sp.sm, 0);
		EXPECT_GE(used, last);
		EXPECT_EQ(used % 4096, 0);
		last = used;
	}
	requester.join();
	EXPECT_EQ(DUX4L_slotmachine_store_used(sp.sm, 0), kObjects * kPerObject * 4096);
}

// A requester that finds the store mutex taken retries only briefly, then waits for it
// however long it is held: it neither gives up nor goes on without it.
TEST(AllocThread, ARequesterWaitsForAHeldStoreMutexThenIsServed)
{
	Space sp("thread-held");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(1);
	ASSERT_TRUE(StartAlloc(sp));
	ASSERT_TRUE(WaitFor([&] { return ReserveReached(sp); }));
	std::atomic<bool> served{false};
	ZSYNC_mtx_lock(&sp.sms->mtx);
	std::thread requester([&] {
		EXPECT_NE(dux4l_sm_alloc(sp.sms, obj, 1, 1, -1, nullptr), nullptr);
		served = true;
	});
	// Thousands of times the requester's retries.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(served.load());
	EXPECT_EQ(sp.zsc().c_allocation_success, 0u);
	EXPECT_EQ(sp.zsc().g_bytes_used, 0u);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	requester.join();
	EXPECT_TRUE(served.load());
	EXPECT_EQ(sp.Counter(sp.zsc().c_allocation_success), 1u);
	EXPECT_EQ(sp.Counter(sp.zsc().g_bytes_used), 4096u);
}

// The host may start a store's allocator while other threads already ask for space: they
// get NULL until the start, and once they see it started they find its state whole.
TEST(AllocThread, RequestsDuringTheStartSeeTheStateWhole)
{
	Space sp("thread-startrace");
	ASSERT_TRUE(sp.Start());
	constexpr int kRequesters = 2;
	std::vector<dux4f_obj *> objs;
	for (int i = 0; i < kRequesters; i++)
		objs.push_back(sp.NewObj(10 + static_cast<uint64_t>(i)));
	std::atomic<bool> go{false};
	std::atomic<int> served{0};
	std::vector<std::thread> threads;
	for (dux4f_obj *o : objs)
		threads.emplace_back([&, o] {
			while (!go.load())
				std::this_thread::yield();
			const auto until =
			    std::chrono::steady_clock::now() + std::chrono::seconds(10);
			while (std::chrono::steady_clock::now() < until)
				if (dux4l_sm_alloc(sp.sms, o, 1, 1, 0, nullptr) != nullptr) {
					served++;
					return;
				}
		});
	go = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(2));
	ASSERT_TRUE(StartAlloc(sp));
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(served.load(), kRequesters);
}

// A time limit too far off for any clock is no limit: the request waits until space is
// published, like one without a limit.
class AllocFarLimit : public ::testing::TestWithParam<double> {};

TEST_P(AllocFarLimit, ARequestWaitsUntilServed)
{
	Space sp("thread-farlimit");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(1);
	dux4l_sm_alloc_prepare(sp.sms);
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sp.sms);
	std::thread publisher([&] {
		ASSERT_TRUE(WaitFor([&] { return sp.Counter(sp.zsc().g_allocation_queue) == 1; }));
		ZSYNC_mtx_lock(&sp.sms->mtx);
		dux4l_sm_freemap *map = dux4l_sm_freemap_new(0);
		dux4l_sm_freemap_put(ai, map, 0, 2048);
		dux4l_sm_freemap_add(ai, map);
		ZSYNC_mtx_unlock(&sp.sms->mtx);
	});
	dux4f_alloc *a = dux4l_sm_alloc(sp.sms, obj, 1, 8, GetParam(), nullptr);
	publisher.join();
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->ext.size_by4k, 8u);
	EXPECT_EQ(sp.Counter(sp.zsc().c_allocation_failure_timeout), 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, AllocFarLimit,
			 ::testing::Values(-1.0, 1e9, 1e30, std::numeric_limits<double>::max(),
					   std::numeric_limits<double>::infinity()));

TEST(AllocThread, StopMakesEveryWaiterReturnNullAndTheThreadJoins)
{
	Space sp("thread-stop");
	ASSERT_TRUE(sp.Start());
	sp.FillStore(100);
	std::vector<dux4f_obj *> objs;
	for (int i = 0; i < 3; i++)
		objs.push_back(sp.NewObj(200 + i));
	ASSERT_TRUE(StartAlloc(sp));
	std::atomic<int> nulls{0};
	std::vector<std::thread> threads;
	for (dux4f_obj *o : objs)
		threads.emplace_back([&, o] {
			if (dux4l_sm_alloc(sp.sms, o, 1, 1, -1, nullptr) == nullptr)
				nulls++;
		});
	ASSERT_TRUE(WaitFor([&] { return sp.Counter(sp.zsc().g_allocation_queue) == 3; }));
	DUX4L_slotmachine_freeze(sp.sm);
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(nulls.load(), 3);
	EXPECT_EQ(sp.zsc().g_allocation_queue, 0u);
	EXPECT_EQ(sp.zsc().c_allocation_failure, 3u);
	EXPECT_EQ(sp.zsc().c_allocation_failure_timeout, 0u);
	EXPECT_EQ(sp.sms->alloc.running, 0);
	EXPECT_EQ(sp.zsc().g_mapped_segments, 0u);
	// Requests after the stop fail without waiting.
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, objs[0], 1, 1, -1, nullptr), nullptr);
}

struct PruneCase {
	const char *name;
	int evict;
	bool maps;  // whether pruning makes space
};

class AllocPrune : public ::testing::TestWithParam<PruneCase> {};

TEST_P(AllocPrune, AFullStoreIsPrunedThroughTheSniper)
{
	Space sp("thread-prune");
	ASSERT_TRUE(sp.Start());
	std::vector<dux4f_obj *> objs = sp.FillStore(300);
	dux4test::SniperRecorder sniper;
	sniper.evict = GetParam().evict;
	ASSERT_EQ(DUX4L_slotmachine_set_sniper(sp.sm, sp.sms->si.store_unique,
					       dux4test::SniperRecorder::Callback, &sniper),
		  0);
	ASSERT_TRUE(StartAlloc(sp));
	if (GetParam().maps) {
		ASSERT_TRUE(WaitFor([&] { return ReserveReached(sp); }));
		EXPECT_GE(sp.Counter(sp.zsc().c_segment_prune), 1u);
		EXPECT_GE(sp.Counter(sp.zsc().c_segment_pruned_objects), 1u);
		dux4f_obj *o = sp.NewObj(999);
		EXPECT_NE(dux4l_sm_alloc(sp.sms, o, 1, 1, 5.0, nullptr), nullptr);
	} else {
		ASSERT_TRUE(
		    WaitFor([&] { return sp.Counter(sp.zsc().c_segment_prune_fail) >= 5; }));
		EXPECT_EQ(sp.Counter(sp.zsc().c_segment_prune), 0u);
		EXPECT_EQ(sp.Counter(sp.zsc().g_mapped_segments), 0u);
	}
	// No segment was ever remapped without the sniper: the store was full.
	EXPECT_EQ(sp.Counter(sp.zsc().c_segment_remap), 0u);
	DUX4L_slotmachine_freeze(sp.sm);
	std::lock_guard<std::mutex> g(sniper.mtx);
	ASSERT_FALSE(sniper.slots.empty());
	// The sniper was offered the objects of the segments, five segments a pass in order.
	for (size_t i = 0; i < std::min<size_t>(sniper.slots.size(), 5); i++)
		EXPECT_EQ(sniper.slots[i], objs[i]->hdr.idx) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, AllocPrune,
			 ::testing::Values(PruneCase{"evicting", 1, true},
					   PruneCase{"refusing", 0, false}),
			 [](const auto &info) { return std::string(info.param.name); });

// Space whose deletions may not have reached the disk must not be handed out: with the
// journal going down every sync fails, and no map may be published.
TEST(AllocThread, NoMapIsPublishedAfterAFailedJournalSync)
{
	Space sp("thread-syncfail");
	ASSERT_TRUE(sp.Start());
	dux4f_obj *obj = sp.NewObj(1);
	dux4l_sm_journal_stop(sp.sm);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), -1);
	ASSERT_TRUE(StartAlloc(sp));
	ASSERT_TRUE(WaitFor([&] { return sp.Counter(sp.zsc().c_segment_remap_fail) >= 1; }));
	EXPECT_EQ(sp.Counter(sp.zsc().g_mapped_segments), 0u);
	EXPECT_EQ(sp.Counter(sp.zsc().c_segment_remap), 0u);
	EXPECT_EQ(sp.Counter(sp.zsc().g_reserve_bytes), 0u);
	EXPECT_EQ(dux4l_sm_alloc(sp.sms, obj, 1, 1, 0.2, nullptr), nullptr);
	// The segment is not blamed for the journal's failure.
	ZSYNC_mtx_lock(&sp.sms->mtx);
	for (uint32_t g = 0; g < sp.sms->n_segs; g++)
		EXPECT_EQ(sp.sms->segs[g].alloc.failed_maps, 0u) << g;
	ZSYNC_mtx_unlock(&sp.sms->mtx);
}

// ---- Requesters of several threads against a model -----------------------------------------

// What the object operations do on delete, as far as the space goes: statistics, debug
// map, then the chain freed through the journal.
void DeleteObj(Space &sp, dux4f_obj *obj)
{
	dux4l_sm_seglist sl;
	dux4l_sm_seglist_init(&sl, obj->store_id);
	ASSERT_EQ(dux4l_sm_seglist_fill_objchain(&sl, sp.sm, obj), 0);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	dux4l_sm_alloc_stats_sub_seglist(sp.sms, &sl);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	if (sp.sms->alloc.dbg_map != nullptr)
		dux4l_sm_allocdbg_freeobj(sp.sms, obj);
	dux4l_sm_slot_freechain(sp.sm, obj->hdr.idx);
	dux4l_sm_seglist_cleanup(&sl);
}

TEST(AllocStress, ThreadsAllocatingAndDeletingNeverShareAUnit)
{
	// Small reserve chunks: a segment is worth mapping as soon as it has 16 KB free in one
	// run, so freed space comes back while the segments stay mixed.
	Space sp("stress", {{"debug_alloc", "true"}}, {{"reserve_minchunksize", "16k"}});
	ASSERT_TRUE(sp.Start());
	ASSERT_TRUE(StartAlloc(sp));
	constexpr int kThreads = 4, kRounds = 150;
	std::mutex model_mtx;
	std::map<uint32_t, std::vector<Extent>> model;  // live object -> its extents
	std::atomic<uint64_t> failed{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			std::mt19937 rng(static_cast<unsigned>(t) + 1);
			std::vector<dux4f_obj *> live;
			for (int r = 0; r < kRounds; r++) {
				if (live.size() >= 4) {
					dux4f_obj *victim = live.front();
					live.erase(live.begin());
					{
						std::lock_guard<std::mutex> g(model_mtx);
						model.erase(victim->hdr.idx);
					}
					DeleteObj(sp, victim);
				}
				dux4f_obj *o =
				    sp.NewObj(static_cast<uint64_t>(t) << 32 | r, {}, false);
				const unsigned n = 1 + rng() % 5;
				std::vector<Extent> got;
				uint32_t want_off = 0;
				for (unsigned k = 0; k < n; k++) {
					const uint32_t size = 1 + rng() % 32;
					uint32_t objoff = 0;
					dux4f_alloc *a =
					    dux4l_sm_alloc(sp.sms, o, 1, size, 5.0, &objoff);
					if (a == nullptr) {
						failed++;
						break;
					}
					EXPECT_EQ(objoff, want_off);
					want_off += a->ext.size_by4k;
					got.push_back({a->ext.off_by4k,
						       static_cast<uint32_t>(a->ext.size_by4k)});
				}
				dux4l_sm_slot_commitchain(sp.sm, o->hdr.idx);
				EXPECT_EQ(sp.Extents(o).size(), got.size());
				{
					std::lock_guard<std::mutex> g(model_mtx);
					model[o->hdr.idx] = got;
				}
				live.push_back(o);
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(failed.load(), 0u);
	ASSERT_EQ(DUX4L_slotmachine_sync(sp.sm), 0);

	// No unit is held twice, every object holds what the model says, the statistics add
	// up to the model.
	std::vector<Extent> all;
	uint64_t units = 0, pieces = 0;
	for (const auto &kv : model) {
		const dux4f_obj *o = DUX4L_slot_obj_c(sp.sm, kv.first);
		ASSERT_NE(o, nullptr);
		const std::vector<Extent> ext = sp.Extents(o);
		ASSERT_EQ(ext.size(), kv.second.size());
		for (size_t i = 0; i < ext.size(); i++) {
			EXPECT_EQ(ext[i].off_by4k, kv.second[i].off_by4k);
			EXPECT_EQ(ext[i].size_by4k, kv.second[i].size_by4k);
			all.push_back(ext[i]);
			units += ext[i].size_by4k;
		}
		pieces += ext.size();
	}
	std::sort(all.begin(), all.end(),
		  [](const Extent &a, const Extent &b) { return a.off_by4k < b.off_by4k; });
	for (size_t i = 1; i < all.size(); i++)
		EXPECT_LE(all[i - 1].off_by4k + all[i - 1].size_by4k, all[i].off_by4k);
	ZSYNC_mtx_lock(&sp.sms->mtx);
	EXPECT_EQ(sp.sms->used_by4k, units);
	EXPECT_EQ(sp.sms->n_chunks, pieces);
	EXPECT_EQ(sp.zsc().g_bytes_used, units * 4096);
	uint64_t seg_units = 0;
	for (uint32_t g = 0; g < sp.sms->n_segs; g++)
		seg_units += sp.sms->segs[g].used_by4k;
	EXPECT_EQ(seg_units, units);
	ZSYNC_mtx_unlock(&sp.sms->mtx);
	// Space freed by the deletions came back through remaps.
	EXPECT_GT(sp.Counter(sp.zsc().c_segment_remap), static_cast<uint64_t>(sp.sms->n_segs));
}

}  // namespace
