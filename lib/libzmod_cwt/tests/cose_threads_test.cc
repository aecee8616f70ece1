// Tasks on eight threads verify against one key set at once: keys are only read.
#include <atomic>
#include <thread>

#include "cose_fixture.h"

namespace cose_test {
namespace {

TEST(CoseThreadsTest, EightThreadsShareOneKeySet)
{
	std::vector<TestKey> keys;
	KeySet ks;
	std::vector<std::string> good, bad;
	for (cose_alg alg : kAllAlgs) {
		keys.push_back(MakeKey(alg));
		const std::string kid = "kid" + std::to_string(alg);
		ASSERT_EQ(ImportKey(ks.set, keys.back().Map(kid)), "");
		good.push_back(SimpleMessage(keys.back(), kid));
		bad.push_back(good.back());
		// One flipped bit in the last byte leaves the message the same length but no longer valid.
		bad.back().back() ^= 1;
	}
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (int round = 0; round < 10; round++)
				for (size_t i = 0; i < good.size(); i++) {
					// Each thread starts at another message, so different keys are in use at the
					// same moment; with ten messages thread 3 would run 3 to 9, then 0 to 2.
					const size_t k = (i + static_cast<size_t>(t)) % good.size();
					// Threads only count failures; the one expectation runs after the joins.
					if (Verify(ks.set, good[k]) != "" ||
					    Verify(ks.set, bad[k]) == "")
						failures++;
				}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(failures.load(), 0);
	for (auto &k : keys)
		FreeKey(k);
}

}  // namespace
}  // namespace cose_test
