// Many worker threads checking at once against a service that never answers: each
// waits its response timeout, passes, and leaves the call to the engine.
#include <thread>

#include "dd_fixture.h"

namespace dd_test {
namespace {

class DataDomeThreads : public DataDomeTest {};

TEST_F(DataDomeThreads, StalledServiceLetsEveryTaskPass)
{
	constexpr int kTasks = 32;
	srv_.Route("/stall", [](const zt::httpd::Request &) { return zt::httpd::Reply().Hang(); });
	struct zmod_datadome_init *obj = NewObject("/stall", [](ZRT_CTX c,
								struct zmod_datadome_init *o) {
		Fn<td_datadome_init_set_timeout>("init_set_timeout")(c, o, Enum("RESPONSE"), 0.05);
	});
	std::vector<std::vector<std::string>> verdicts(kTasks);
	std::vector<char> failed(kTasks);
	std::vector<std::thread> threads;
	for (int i = 0; i < kTasks; i++)
		threads.emplace_back([&, i] {
			auto t = Client({"Host: h", "User-Agent: worker " + std::to_string(i)});
			Check(*t, obj);
			verdicts[i] = Verdicts(*t);
			failed[i] = t->failed();
		});
	for (auto &th : threads)
		th.join();
	for (int i = 0; i < kTasks; i++) {
		EXPECT_EQ(verdicts[i], std::vector<std::string>{"200"}) << i;
		EXPECT_FALSE(failed[i]) << i;
	}
	auto c = Counters();
	EXPECT_EQ(c["req"], static_cast<uint64_t>(kTasks));
	EXPECT_EQ(c["req_failed"], static_cast<uint64_t>(kTasks));
	EXPECT_EQ(c["req_sent"], 0u);
	EXPECT_TRUE(srv_.WaitForRequests(kTasks, 5000));
}

}  // namespace
}  // namespace dd_test
