// Tasks on several threads run the same call sites at once: each site compiles one
// expression per position and every task uses that one.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cookie_fixture.h"

namespace {

using cookie_test::Cookies;

TEST(CookieThreads, OneCallSiteCompilesOnceForAllThreads)
{
	constexpr int kThreads = 8;
	constexpr int kCalls = 200;
	zt::host::Program program;
	// The sites exist before the threads start, as the host makes them with the program.
	program.CallSlot(1);
	program.CallSlot(2);
	std::string header;
	for (int i = 0; i < kThreads; i++)
		header += (i ? "; t" : "t") + std::to_string(i) + "=" + std::to_string(i);

	std::atomic<int> first{-1};
	std::mutex lock;
	std::string first_outcome;
	std::vector<int> agreed(kThreads, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			// Each thread passes its own expressions: only the first compiled counts.
			const std::string selector = "^t" + std::to_string(t) + "$";
			const std::string pattern = "^" + std::to_string(t) + "$";
			for (int i = 0; i < kCalls; i++) {
				Cookies c(ZCL_MET_RECV, 16 * 1024, &program);
				c.Header(header);
				const std::string got = c.GetRegex(1, selector.c_str(), "none");
				int expected = -1;
				first.compare_exchange_strong(expected, std::stoi(got));
				c.Regsub(2, selector.c_str(), false, pattern.c_str(), "x");
				const std::string outcome = c.AsString();
				if (c.task().failed() || got != std::to_string(first.load()))
					continue;
				// Both expressions of site 2 may come from different threads, but
				// every task ends with the same text.
				{
					std::lock_guard<std::mutex> hold(lock);
					if (first_outcome.empty())
						first_outcome = outcome;
					agreed[t] += outcome == first_outcome;
				}
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(agreed[t], kCalls) << "thread " << t;
}

}  // namespace
