// The module from several threads: waiting locks, counters and deletes racing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvstore_fixture.h"
#include "kvstore_int.h"

namespace {

using namespace kvtest;

// A holder that writes to its lock's bucket and re-initialises the object while another
// task waits for the lock must not deadlock with the waiter.
TEST(KvstoreThreads, HolderWritesAndReinitialisesWhileAWaiterSleeps)
{
	Fn f;
	Prog p;
	auto *s = p.New("st", "STATIC", 1);
	Task holder(ZCL_MET_RECV);
	f.lock(holder.ctx(), s, "L");
	std::atomic<bool> got{false};
	std::thread waiter([&] {
		Task t(ZCL_MET_RECV);
		f.lock(t.ctx(), s, "L");
		EXPECT_FALSE(t.failed());
		got = true;
		f.unlock(t.ctx(), s, "L");
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(got);
	f.set(holder.ctx(), s, "same-bucket", "v", 0);
	f.init(holder.ctx(), s, 0, 0);
	holder.End();
	waiter.join();
	EXPECT_TRUE(got);
}

TEST(KvstoreThreads, LocksExcludeEachOther)
{
	Fn f;
	Prog p;
	auto *s = p.New("st", "STATIC", 2);
	int inside = 0, most = 0;
	std::vector<std::thread> th;
	for (int i = 0; i < 8; i++)
		th.emplace_back([&] {
			for (int j = 0; j < 100; j++) {
				Task t(ZCL_MET_RECV);
				f.lock(t.ctx(), s, "L");
				int now = ++inside;
				most = std::max(most, now);
				--inside;
				if (j % 2 == 0)
					f.unlock(t.ctx(), s, "L");
				EXPECT_FALSE(t.failed());
			}
		});
	for (auto &x : th)
		x.join();
	EXPECT_EQ(most, 1);
}

// Counter calls that turn a key into a counter and give it a segment race with each
// other and with deletes: the key ends with exactly one segment.
TEST(KvstoreThreads, CountersAndDeletesRace)
{
	Fn f;
	Prog p;
	auto *g = p.New("race", "GLOBAL", 2);
	{
		Task t(ZCL_MET_RECV);
		f.set(t.ctx(), g, "k", "text", 0);
	}
	std::vector<std::thread> th;
	for (int i = 0; i < 8; i++)
		th.emplace_back([&, i] {
			for (int j = 0; j < 300; j++) {
				Task t(ZCL_MET_RECV);
				if (i == 0 && j % 10 == 0)
					f.del(t.ctx(), g, "k");
				else if (i == 1 && j % 10 == 0)
					f.set(t.ctx(), g, "k", "text", 0);
				else if (j % 3 == 0)
					f.gauge(t.ctx(), g, "k", j, 0, 1, "");
				else
					f.counter(t.ctx(), g, "k", 1, 0, 1, "", i % 2);
				f.limit(t.ctx(), g, "lim", 4, 1);
			}
		});
	for (auto &x : th)
		x.join();
	Task t(ZCL_MET_RECV);
	f.counter(t.ctx(), g, "k", 0, 0, 1, "", 0);
	int segs = 0;
	for (auto &s : zt::host::Segments())
		if (s.name == "KVSTORE.race" && s.json.find("\"k\": {") != std::string::npos)
			segs++;
	EXPECT_EQ(segs, 1);
	EXPECT_EQ(Str(f.get(t.ctx(), g, "lim", "")), "0");
}

// .size() reads the bucket sizes without their locks while other tasks insert and remove
// keys, and tasks re-initialise one object with different bucket counts at once: both
// must be race-free, and the count read back is one some store really had.
TEST(KvstoreThreads, SizeAndReinitialisationRaceWithWriters)
{
	Fn f;
	Prog p;
	auto *g = p.New("sz", "GLOBAL", 4);
	std::atomic<bool> stop{false};
	std::vector<std::thread> th;
	th.emplace_back([&] {
		for (int j = 0; j < 2000; j++) {
			Task t(ZCL_MET_RECV);
			const std::string k = "k" + std::to_string(j % 16);
			f.set(t.ctx(), g, k.c_str(), "v", 0);
			f.del(t.ctx(), g, k.c_str());
		}
		stop = true;
	});
	for (int i = 0; i < 2; i++)
		th.emplace_back([&, i] {
			while (!stop) {
				Task t(ZCL_MET_RECV);
				EXPECT_LE(f.size(t.ctx(), g), 16);
				f.init(t.ctx(), g, 0, 0);
				f.init(t.ctx(), g, 3 + i, 0);
				EXPECT_FALSE(t.failed());
			}
		});
	for (auto &x : th)
		x.join();
}

// Two tasks that counted on a key of a store since replaced end on two threads at once:
// whichever ends last frees what the key's entry kept, and the other touches none of it
// once its own part is given back (TSan sees any touch, however the ends interleave).
TEST(KvstoreThreads, TasksOfAReplacedStoreEndTogether)
{
	Fn f;
	Prog p;
	auto *g = p.New("gone", "GLOBAL", 2);
	for (int round = 0; round < 20; round++) {
		auto a = std::make_unique<Task>(ZCL_MET_RECV);
		auto b = std::make_unique<Task>(ZCL_MET_RECV);
		f.counter(a->ctx(), g, "n", 1, 0, 0, "", 1);
		f.counter(b->ctx(), g, "n", 1, 0, 0, "", 1);
		{
			Task t(ZCL_MET_RECV);
			f.init(t.ctx(), g, 0, 0);
		}
		std::thread x([&] { a.reset(); }), y([&] { b.reset(); });
		x.join();
		y.join();
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(Str(f.get(t.ctx(), g, "n", "missing")), "missing");
	}
}

// The bucket `key` falls in: the one whose size grows while the key is stored.
size_t BucketOf(kvmod::kvstore_object *s, const std::string &key)
{
	std::vector<size_t> before;
	for (size_t i = 0; i < s->bucket_len; i++)
		before.push_back(s->buckets[i].size);
	kvmod::kvstore_set_value(s, key.c_str(), key.size(), "", 0, 0);
	size_t at = s->bucket_len;
	for (size_t i = 0; i < s->bucket_len; i++)
		if (s->buckets[i].size != before[i])
			at = i;
	kvmod::kvstore_delete(s, key.c_str(), 0);
	return at;
}

// A task counting with automatic decrement on one bucket's key takes no lock that work on
// another bucket's automatic counts holds.
TEST(KvstoreThreads, AutomaticCountsOnDifferentBucketsShareNoLock)
{
	kvmod::kvstore_object *s =
	    kvmod::kvstore_init(4, "registry", "prog", kvmod::KVSTORE_SCOPE_GLOBAL);
	ASSERT_NE(s, nullptr);
	const size_t busy = BucketOf(s, "a");
	ASSERT_LT(busy, s->bucket_len);
	std::string key = "b";
	while (BucketOf(s, key) == busy)
		key[0]++;
	std::promise<int64_t> counted;
	std::future<int64_t> result = counted.get_future();
	std::thread counter;
	{
		std::lock_guard<std::mutex> hold(s->buckets[busy].auto_mtx);
		counter = std::thread([&] {
			Task t(ZCL_MET_RECV);
			counted.set_value(kvmod::kvstore_counter(t.ctx(), s, key.c_str(),
								 key.size(), 1, 0, 0, nullptr, 1, 0,
								 kvmod::KVSTORE_TYPE_COUNTER));
		});
		// Only a hang detector: the count needs nothing that is held here.
		EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	}
	counter.join();
	EXPECT_EQ(result.get(), 1);
	char text[32];
	kvmod::kvstore_get_value(s, key.c_str(), text, sizeof text);
	EXPECT_STREQ(text, "0") << "the task's end takes its count back";
	kvmod::kvstore_free(s, 0);
}

// Tasks count with automatic decrement on keys of several buckets and end on the threads
// that made them, one step late so that ends and counts interleave, while the object is
// re-initialised with other bucket counts: once every task has ended, every key of the
// final store is back at 0.
TEST(KvstoreThreads, AutomaticCountsAcrossBucketsAndReinitialisationAllEndAtZero)
{
	Fn f;
	Prog p;
	auto *g = p.New("autos", "GLOBAL", 5);
	constexpr int kKeys = 12;
	auto name = [](int k) { return "k" + std::to_string(k % kKeys); };
	std::atomic<bool> reinitialised{false};
	std::vector<std::thread> th;
	for (int i = 0; i < 6; i++)
		th.emplace_back([&, i] {
			std::unique_ptr<Task> previous;
			// Past the last re-initialisation every key is counted again.
			for (int j = 0, after = 0; after < 2 * kKeys; j++) {
				if (reinitialised)
					after++;
				auto t = std::make_unique<Task>(ZCL_MET_RECV);
				const std::string a = name(i + j), b = name(5 * i + 7 * j);
				f.counter(t->ctx(), g, a.c_str(), 1, 0, 0, "", 1);
				f.counter(t->ctx(), g, b.c_str(), 2, 0, 0, "", 1);
				if (j % 4 == 0) {
					EXPECT_EQ(f.limit(t->ctx(), g, a.c_str(), 1000, 1), 1u);
				}
				EXPECT_FALSE(t->failed());
				previous.swap(t);  // the task before this one ends here
			}
		});
	th.emplace_back([&] {
		for (int n = 0; n < 40; n++) {
			Task t(ZCL_MET_RECV);
			f.init(t.ctx(), g, 1 + n % 7, 0);
			EXPECT_FALSE(t.failed());
			std::this_thread::yield();
		}
		reinitialised = true;
	});
	for (auto &x : th)
		x.join();
	Task read(ZCL_MET_RECV);
	for (int k = 0; k < kKeys; k++)
		EXPECT_EQ(Str(f.get(read.ctx(), g, name(k).c_str(), "missing")), "0") << name(k);
}

}  // namespace
