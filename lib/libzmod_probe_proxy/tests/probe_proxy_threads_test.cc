// Tasks on several threads asking for the same new self backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "probe_proxy_fixture.h"

namespace probe_proxy_test {
namespace {

using zt::host::Program;
using zt::host::Task;

// Starts four threads that wait on one flag and then call self() together on a shared program. All
// must get the same director, and the host must have made one backend for each of the 20 programs.
// Each round repeats the race on a new program.
TEST(ProbeProxyThreads, RacingSelfCallsMakeOneBackend)
{
	zt::host::ClearBackendRecords();
	zt::host::SetListenSockets({{"plain", "192.0.2.2:8080"}});
	for (int round = 0; round < 20; round++) {
		Program prog("race");
		prog.Import(ProbeProxy());
		Calls calls{prog};
		std::atomic<bool> go{false};
		const struct director *got[4] = {};
		std::vector<std::thread> threads;
		// Each thread writes only its own slot, and the slots are read after the joins.
		for (auto &g : got)
			threads.emplace_back([&] {
				Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog);
				while (!go.load())
					std::this_thread::yield();
				g = calls.Self(client);
			});
		go = true;
		for (auto &t : threads)
			t.join();
		for (const auto *g : got) {
			ASSERT_NE(g, nullptr);
			EXPECT_EQ(g, got[0]);
		}
		Task end(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog);
		RetireBackend(end, got[0]);
	}
	// One per program.
	EXPECT_EQ(zt::host::MadeBackends().size(), 20u);
	zt::host::SetListenSockets({});
}

}  // namespace
}  // namespace probe_proxy_test
