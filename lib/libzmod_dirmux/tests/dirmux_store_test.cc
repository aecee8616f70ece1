// The identity store and its compactor, inside the module's objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "dirmux.h"
#include "zeltrop/ztim.h"
#include "zt_host.h"

namespace {

// The number fills the first four bytes in host order and the other 28 stay zero, so different
// numbers give different keys and Key(0) is all zeros.
union dirmux_hash Key(uint32_t i)
{
	union dirmux_hash h;
	memset(h.h8, 0, sizeof h.h8);
	memcpy(h.h8, &i, sizeof i);
	return h;
}

// The process-wide state lives from the first load to the last discard.
struct Loaded {
	Loaded() { dirmux_store_event(ZCL_EVENT_LOAD); }
	~Loaded() { dirmux_store_event(ZCL_EVENT_DISCARD); }
};

// Declare it after Loaded: locals are destroyed in reverse order, so the store is finished while
// the load is still held.
struct Store {
	struct dirmux_store *s = nullptr;
	Store() { dirmux_store_init(&s); }
	~Store() { dirmux_store_fini(s); }
};

TEST(Store, BucketIsDjb2ModuloTheBuckets)
{
	union dirmux_hash zero = Key(0);
	// 5381 * 33^32 modulo 2^64, then modulo 128.
	uint64_t h = 5381;
	// Zero bytes add nothing, which leaves only the multiplications. 33^4 is 1 modulo 128, so h %
	// 128 equals 5381 % 128 = 5; wrapping at 2^64 does no harm because 128 divides it.
	for (int i = 0; i < 32; i++)
		h *= 33;
	EXPECT_EQ(dirmux_store_bucket_of(&zero), h % 128);
	std::vector<int> used(128);
	for (uint32_t i = 0; i < 4096; i++) {
		union dirmux_hash k = Key(i);
		used[dirmux_store_bucket_of(&k)]++;
	}
	// 4096 keys over 128 buckets average 32 each; the test asks only that no bucket stays empty,
	// not that the spread is even.
	for (int n : used)
		EXPECT_GT(n, 0);
}

TEST(Store, ValuesLiveForTheirTtl)
{
	Loaded l;
	Store st;
	const union dirmux_hash k = Key(1), v1 = Key(10), v2 = Key(20);
	struct dirmux_hash_list got = {};
	EXPECT_EQ(dirmux_store_get_list(st.s, &k, &got), -1);
	dirmux_store_add(st.s, &k, &v1, 30);
	zt::host::AdvanceClock(10);
	// Added at 10 s, v2 lasts until 40 s while v1 ends at 30 s, so the two expire in separate
	// steps below.
	dirmux_store_add(st.s, &k, &v2, 30);
	dirmux_store_add(st.s, &k, &v2, 30);  // the same value again: one item, a new expiry
	ASSERT_EQ(dirmux_store_get_list(st.s, &k, &got), 0);
	ASSERT_EQ(got.len, 2u);
	EXPECT_EQ(memcmp(got.buf[1].value.h8, v2.h8, 32), 0) << "the newest value last";
	EXPECT_NEAR(got.buf[1].expire - got.buf[1].created, 30, 1e-6);
	// A successful lookup fills a list that the caller frees, here before got is used again.
	dirmux_hash_list_free(&got);
	zt::host::AdvanceClock(20);
	ASSERT_EQ(dirmux_store_get_list(st.s, &k, &got), 0);
	ASSERT_EQ(got.len, 1u) << "v1 expired at 30 s";
	dirmux_hash_list_free(&got);
	zt::host::AdvanceClock(10);
	EXPECT_EQ(dirmux_store_get_list(st.s, &k, &got), -1);
	EXPECT_EQ(dirmux_store_entries(st.s), 1u) << "the emptied entry waits for the compactor";
	dirmux_store_pass(ZTIM_real());
	EXPECT_EQ(dirmux_store_entries(st.s), 0u);
}

TEST(Store, TinyOrNegativeTtlStoresNothing)
{
	Loaded l;
	Store st;
	const union dirmux_hash k = Key(2), v = Key(3);
	// 2^-126 is the smallest normal float. Half of it is refused like zero and negatives, while
	// the value itself is stored below.
	for (double ttl : {0.0, -1.0, 0x1p-127})
		dirmux_store_add(st.s, &k, &v, ttl);
	EXPECT_EQ(dirmux_store_entries(st.s), 0u);
	dirmux_store_add(st.s, &k, &v, 0x1p-126);
	EXPECT_EQ(dirmux_store_entries(st.s), 1u);
}

TEST(Store, FinishedStoresGoAtTheNextPassOrTheLastDiscard)
{
	Loaded outer;
	{
		Loaded inner;
		struct dirmux_store *s;
		dirmux_store_init(&s);
		const union dirmux_hash k = Key(4), v = Key(5);
		dirmux_store_add(s, &k, &v, 30);
		EXPECT_EQ(dirmux_store_count(), 1u);
		dirmux_store_fini(s);
		dirmux_store_pass(ZTIM_real());
		EXPECT_EQ(dirmux_store_count(), 0u);
		// The second store gets no pass after its fini, so it still counts once inner is gone;
		// outer's discard is then the last.
		dirmux_store_init(&s);
		dirmux_store_add(s, &k, &v, 30);
		dirmux_store_fini(s);
	}
	EXPECT_EQ(dirmux_store_count(), 1u) << "a later program still holds the state";
}

// Warm and cold cycles start and stop the one compactor; ASan sees nothing left.
TEST(Store, WarmColdCyclesLeaveNothing)
{
	for (int i = 0; i < 3; i++) {
		// Two loads are matched by two WARM and two COLD events. No pass is called here, so the
		// finished store is left to the last discard.
		Loaded a, b;
		Store st;
		dirmux_store_event(ZCL_EVENT_WARM);
		dirmux_store_event(ZCL_EVENT_WARM);
		const union dirmux_hash k = Key(6), v = Key(7);
		dirmux_store_add(st.s, &k, &v, 30);
		dirmux_store_event(ZCL_EVENT_COLD);
		dirmux_store_event(ZCL_EVENT_COLD);
	}
	EXPECT_EQ(dirmux_store_count(), 0u);
}

TEST(StoreThreads, CompactorSweepsWithinOnePass)
{
	Loaded l;
	Store st;
	// Cleared before WARM, so the final check sees just the threads started from here on: a single
	// compactor.
	zt::host::ClearThreadNames();
	dirmux_store_event(ZCL_EVENT_WARM);
	for (uint32_t i = 0; i < 200; i++) {
		const union dirmux_hash k = Key(i), v = Key(i + 1);
		dirmux_store_add(st.s, &k, &v, 1);
	}
	EXPECT_EQ(dirmux_store_entries(st.s), 200u);
	// One pass comes 10 s after the thread starts; the values expire after 1 s.
	const double deadline = ZTIM_real() + 12;
	while (dirmux_store_entries(st.s) != 0 && ZTIM_real() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(dirmux_store_entries(st.s), 0u);
	dirmux_store_event(ZCL_EVENT_COLD);
	EXPECT_EQ(zt::host::ThreadNames(), std::vector<std::string>{"dirmux-store"});
}

TEST(StoreThreads, AddsAndLookupsRaceCompaction)
{
	Loaded l;
	Store st;
	std::atomic<bool> stop{false};
	std::thread compactor([&] {
		while (!stop)
			dirmux_store_pass(ZTIM_real());
	});
	std::vector<std::thread> threads;
	std::atomic<int> found{0};
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (uint32_t i = 0; i < 2000; i++) {
				// Eight threads share 97 keys, each adding its own value, so they meet on the same
				// entries.
				const union dirmux_hash k = Key(i % 97),
							v = Key(static_cast<uint32_t>(t));
				// Every third add lives 2^-20 s, about a microsecond, which gives the running
				// passes expired values to remove.
				dirmux_store_add(st.s, &k, &v, (i % 3) ? 30 : 0x1p-20);
				struct dirmux_hash_list got;
				// A lookup may miss because the value just added has already expired, so only hits
				// are counted and freed.
				if (dirmux_store_get_list(st.s, &k, &got) == 0) {
					found++;
					dirmux_hash_list_free(&got);
				}
			}
		});
	for (auto &t : threads)
		t.join();
	// Stopped only after the adders are joined, so passes overlap their whole run.
	stop = true;
	compactor.join();
	EXPECT_GT(found.load(), 0);
}

}  // namespace
