// The module from several threads: waiting locks, counters and deletes racing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvstore_fixture.h"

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

}  // namespace
