// Worker threads of one program racing at one call site: the site compiles one pattern
// and every thread rewrites with that same one.
#include <atomic>
#include <thread>

#include "ho_fixture.h"

namespace ho_test {
namespace {

TEST(HoThreads, OneCallSiteOnePattern)
{
	constexpr int kThreads = 8;
	for (int round = 0; round < 20; round++) {
		Program program;
		// The host makes a call site's slot with the program; only its contents race.
		(void)program.CallSlot(1);
		std::atomic<int> ready{0};
		std::vector<std::vector<std::string>> results(kThreads);
		std::vector<std::thread> threads;
		for (int i = 0; i < kThreads; i++) {
			threads.emplace_back([&, i] {
				Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
				task.req().Add("X-A: 0 1 2 3 4 5 6 7");
				task.req().Add("X-B: 7 6 5 4 3 2 1 0");
				Ho h(task, program);
				h.InitReq();
				const std::string name_re = i % 2 ? "^x-a$" : "^x-b$";
				const std::string value_re = std::to_string(i);
				ready.fetch_add(1);
				while (ready.load() < kThreads)
					std::this_thread::yield();
				h.RegsubValue(1, name_re.c_str(), value_re.c_str(), "#");
				h.Write();
				EXPECT_FALSE(task.failed());
				results[static_cast<size_t>(i)] = task.req().Lines();
			});
		}
		for (std::thread &t : threads)
			t.join();
		for (int i = 1; i < kThreads; i++)
			EXPECT_EQ(results[static_cast<size_t>(i)], results[0]) << "round " << round;
		// Exactly one header was rewritten, with one digit replaced.
		ASSERT_EQ(results[0].size(), 2u);
		EXPECT_NE(results[0][1].find('#'), std::string::npos);
	}
}

// get_regex and count_regex share one call site's two patterns: the first thread to
// arrive compiles them, every thread reads the same answer.
TEST(HoThreads, QueriesAtOneCallSite)
{
	constexpr int kThreads = 8;
	for (int round = 0; round < 20; round++) {
		Program program;
		(void)program.CallSlot(1);
		std::atomic<int> ready{0};
		std::vector<std::string> got(kThreads);
		std::vector<long> counts(kThreads);
		std::vector<std::thread> threads;
		for (int i = 0; i < kThreads; i++) {
			threads.emplace_back([&, i] {
				Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
				task.req().Add("X-A: a1");
				task.req().Add("X-B: b2");
				task.req().Add("Y: y3");
				Ho h(task, program);
				h.InitReq();
				ready.fetch_add(1);
				while (ready.load() < kThreads)
					std::this_thread::yield();
				const char *v = i % 2 ? h.GetRegex(1, "^x-", "2$", true)
						      : h.GetRegex(1, "^x-", nullptr, false);
				got[static_cast<size_t>(i)] = v != nullptr ? v : "(none)";
				counts[static_cast<size_t>(i)] = h.CountRegex(1, "^x-");
				EXPECT_FALSE(task.failed());
			});
		}
		for (std::thread &t : threads)
			t.join();
		for (int i = 0; i < kThreads; i++) {
			EXPECT_EQ(got[static_cast<size_t>(i)], i % 2 ? "b2" : "a1") << i;
			EXPECT_EQ(counts[static_cast<size_t>(i)], 2) << i;
		}
	}
}

}  // namespace
}  // namespace ho_test
