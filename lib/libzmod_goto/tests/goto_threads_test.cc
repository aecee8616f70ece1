// Eight threads calling dns_backend() and fetching through the directors while the
// refresh workers update them and the program goes cold and warm again.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "goto_module_fixture.h"

namespace goto_module_test {
namespace {

TEST(GotoThreads, CallsResolvesAndTemperatureChanges)
{
	zt::host::ClearBackendRecords();
	GotoProgram p;
	p.program.Warm();
	std::atomic<bool> stop{false};
	std::atomic<int> resolved{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; !stop.load() || i < 20; i++) {
				Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace,
					&p.program);
				const std::string host =
				    "192.0.2." + std::to_string(1 + (t + i) % 4);
				auto a = Defaults<BackendArgs>(host.c_str());
				a.ttl = (i % 3 == 0) ? 0 : 0.05;  // transient, else cached
				a.connect_timeout = 0.5;
				ZCL_BACKEND dir = p.Call(f, a);
				ASSERT_NE(dir, nullptr);
				if (f.Resolve(dir) != nullptr)
					resolved++;
				f.Healthy(dir);
			}
		});
	for (int cycle = 0; cycle < 6; cycle++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(40));
		p.program.Cold();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		p.program.Warm();
	}
	stop = true;
	for (auto &t : threads)
		t.join();
	EXPECT_GT(resolved.load(), 0);
	p.program.Cold();
	p.program.Discard();
	EXPECT_EQ(p.program.ZclRefs(), 0);
}

}  // namespace
}  // namespace goto_module_test
