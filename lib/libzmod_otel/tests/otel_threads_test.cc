// generate() on eight threads at once, each in its own task: every value well formed,
// none repeated.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "otel_fixture.h"

namespace otel_test {
namespace {

TEST(OtelThreads, GenerateFromEightThreads)
{
	Fn f;
	std::vector<std::vector<std::string>> made(8);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			Task task(ZCL_MET_RECV, 1 << 20);
			for (int i = 0; i < 500; i++)
				made[t].push_back(f.generate(
				    task.ctx(), i % 2 ? std::optional<const char *>()
						      : "00-4bf92f3577b34da6a3ce929d0e0e4736-"
							"00f067aa0ba902b7-01"));
		});
	for (auto &th : threads)
		th.join();
	std::set<std::string> all;
	for (const auto &v : made)
		for (const auto &s : v) {
			EXPECT_TRUE(WellFormed(s)) << s;
			all.insert(s);
		}
	EXPECT_EQ(all.size(), 8u * 500u);
}

}  // namespace
}  // namespace otel_test
