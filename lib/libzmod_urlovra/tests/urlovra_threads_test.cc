// Tasks on eight threads share one call site: the first pattern is compiled once and
// every task, whatever pattern it passes, matches with that one.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "urlovra_fixture.h"

namespace urlovra_test {
namespace {

TEST(UrlovraThreads, OneCallSiteCompilesOnce)
{
	Urlovra();  // loaded before the threads start
	Program program;
	struct zmod_priv *site = program.CallSlot(1);
	constexpr int kThreads = 8;
	constexpr int kCalls = 300;
	std::vector<std::set<std::string>> seen(kThreads);
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (int i = 0; i < kThreads; i++) {
		threads.emplace_back([&, i] {
			const std::string pattern = "^t" + std::to_string(i) + "$";
			for (int c = 0; c < kCalls; c++) {
				UrlTask t("/t0/t1/t2/t3/t4/t5/t6/t7", ZCL_MET_RECV, 8192);
				t.url_keep_regex(site, pattern.c_str());
				seen[i].insert(t.url_as_string());
				if (!t.failure().empty())
					failures++;
			}
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(failures.load(), 0);
	std::set<std::string> all;
	for (const auto &s : seen)
		all.insert(s.begin(), s.end());
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(all.begin()->size(), 3u);  // "/tN": one segment kept
}

// A pattern that did not compile holds as well, on every thread.
TEST(UrlovraThreads, FailedPatternHoldsOnEveryThread)
{
	Urlovra();
	Program program;
	struct zmod_priv *site = program.CallSlot(1);
	{
		UrlTask t("/a");
		t.url_delete_regex(site, "(");
	}
	std::atomic<int> refused{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; i++)
		threads.emplace_back([&] {
			for (int c = 0; c < 100; c++) {
				UrlTask t("/a");
				t.url_delete_regex(site, "a");
				if (t.failure() == "urlovra bad regex: 'a'")
					refused++;
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(refused.load(), 800);
}

}  // namespace
}  // namespace urlovra_test
