// Threads sharing the module's state: tasks asking one dyn_probe object for overlapping
// request texts, and fast_304 changing an object's flags under its head's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils_fixture.h"

namespace {

using utils_test::Fn;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::Task;

// Two races are staged with std::thread against the loaded module, and the result is read from
// host records. In the first, many tasks ask for the same texts, so a duplicate entry shows up
// twice: as an extra creation line in the log and as a differing probe pointer. In the second, the
// test thread holds the mutex that the call needs and checks that the call cannot finish before
// the release.
TEST(UtilsThreads, OverlappingTextsMakeOneEntryEach)
{
	constexpr int kThreads = 16, kTexts = 64, kRounds = 4;
	struct zmod_utils_dyn_probe *dp = nullptr;
	{
		Task init(ZCL_MET_INIT);
		struct zmod_dyn_probe__init_arg a = {};
		a.valid_url = 1;
		a.url = "/";
		Fn<td_utils_dyn_probe__init>("dyn_probe__init")(init.ctx(), &dp, "p", &a);
		ASSERT_NE(dp, nullptr);
	}
	auto *custom = Fn<td_utils_dyn_probe_probe_custom>("dyn_probe_probe_custom");
	std::mutex mtx;
	std::map<std::string, std::vector<ZCL_PROBE>> seen;
	std::atomic<int> created{0};
	std::atomic<bool> go{false};
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++) {
		threads.emplace_back([&, i] {
			// Threads spin until all have been created, so their first calls overlap.
			while (!go.load())
				std::this_thread::yield();
			for (int round = 0; round < kRounds; round++) {
				Task t(ZCL_MET_RECV);
				// Thread 1 starts at /t7 and wraps round to /t6, so each round still asks for each
				// text once.
				for (int k = 0; k < kTexts; k++) {
					// Each thread walks the texts from its own place.
					const std::string url =
					    "/t" + std::to_string((k + i * 7) % kTexts);
					struct zmod_dyn_probe_probe_custom_arg a = {};
					a.url = url.c_str();
					a.valid_header1 = 1;
					a.header1 = "Host: h";
					ZCL_PROBE p = custom(t.ctx(), dp, &a);
					std::lock_guard<std::mutex> g(mtx);
					seen[url].push_back(p);
				}
				// The log belongs to this round's task, so it is counted before the task goes.
				for (const auto &text : t.LogTexts(SLT_ZCL_Log))
					created += text == "dyn_probe: Created new probe";
			}
		});
	}
	go = true;
	for (auto &th : threads)
		th.join();
	// 16 threads times 4 rounds times 64 texts is 4096 calls, yet only 64 may create an entry.
	EXPECT_EQ(created.load(), kTexts);
	ASSERT_EQ(seen.size(), static_cast<size_t>(kTexts));
	for (const auto &[url, probes] : seen) {
		EXPECT_EQ(probes.size(), static_cast<size_t>(kThreads * kRounds));
		for (ZCL_PROBE p : probes)
			EXPECT_EQ(p, probes[0]) << url;
		EXPECT_EQ(std::string(probes[0]->request),
			  "GET " + url + " HTTP/1.1\r\nHost: h\r\n\r\n");
	}
	Fn<td_utils_dyn_probe__fini>("dyn_probe__fini")(&dp);
	EXPECT_EQ(dp, nullptr);
}

TEST(UtilsThreads, Fast304WaitsForTheHeadsLock)
{
	Task client(ZCL_MET_RECV);
	Object fetched, stale;
	Fetch f(ZCL_MET_BACKEND_RESPONSE, &client);
	f.SetFetched(&fetched);
	f.SetStale(&stale);
	f.busyobj()->was_304 = 1;
	struct lock *head = &fetched.oc()->objhead->mtx;
	std::atomic<bool> done{false};
	Lck_Lock(head);
	std::thread th([&] {
		Fn<td_utils_fast_304>("fast_304")(f.ctx());
		done = true;
	});
	// A slow thread start can only make the check below pass, not fail it.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(done.load()) << "fast_304 changed the flags without the head's lock";
	EXPECT_EQ(fetched.oc()->flags & OC_F_FAST304, 0u);
	// Unlock before joining, or the thread would wait for this lock for ever.
	Lck_Unlock(head);
	th.join();
	EXPECT_NE(fetched.oc()->flags & OC_F_FAST304, 0u);
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"fast_304() enabled"});
}

}  // namespace
