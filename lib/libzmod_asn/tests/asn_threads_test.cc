// Lookups from eight threads at once over one loaded table, each thread in its own task.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "asn_fixture.h"

namespace asn_test {
namespace {

// Loads 256 ranges with a gap after each, then has the threads repeat one known hit and one known
// miss per range, counting wrong answers for a single check after the join.
TEST(AsnThreads, LookupsFromEightThreadsAgree)
{
	std::string file;
	for (int i = 0; i < 256; i++)
		file += "10." + std::to_string(i) + ".0.0 10." + std::to_string(i) + ".0.255 " +
			std::to_string(64500 + i) + " C" + std::to_string(i % 7) + " Net " +
			std::to_string(i) + "\n";
	Table table(file);
	ASSERT_EQ(table.Load(), 0) << table.error();
	std::vector<ZCL_IP> hits, misses;
	for (int i = 0; i < 256; i++) {
		hits.push_back(zt::host::Ip("10." + std::to_string(i) + ".0.9"));
		// 10.i.1.9 finds the range starting at 10.i.0.0 but lies past its end, 10.i.0.255, so the
		// upper bound must reject it.
		misses.push_back(zt::host::Ip("10." + std::to_string(i) + ".1.9"));
	}
	// Each thread writes only its own element, so the counters need no lock.
	std::vector<int> wrong(8, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			Fn f;
			Task task(ZCL_MET_RECV);
			for (int round = 0; round < 20; round++)
				for (int i = 0; i < 256; i++) {
					const char *a = f.asn(task.ctx(), table.obj(), hits[i]);
					if (a == nullptr || std::to_string(64500 + i) != a ||
					    f.company(task.ctx(), table.obj(), misses[i]) !=
						nullptr)
						wrong[t]++;
				}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace asn_test
