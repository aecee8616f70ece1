// Eight fetchers drawing random bodies at once: each thread has its own generator
// state, so the streams differ and nothing is shared unguarded.
#include <thread>
#include <vector>

#include "prng_fixture.h"

namespace {

TEST(PrngThreads, EightFetchersDrawDistinctStreams)
{
	prng_test::Fn fn;
	prng_test::Loaded loaded;
	constexpr int kThreads = 8;
	std::vector<std::string> bodies(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&fn, &bodies, t] {
			for (int round = 0; round < 4; round++) {
				prng_test::Fetch fetch;
				fetch.bereq().SetFirstLine("GET /x HTTP/1.1");
				auto run = prng_test::FetchBody(
				    fetch, fn.random(fetch.ctx(), 16384), 4096);
				bodies[t] += run.body;
			}
		});
	for (auto &th : threads)
		th.join();
	std::string all;
	for (const auto &body : bodies) {
		EXPECT_EQ(body.size(), 4u * 16384);
		all += body;
	}
	EXPECT_TRUE(prng_test::LooksRandom(all));
}

}  // namespace
