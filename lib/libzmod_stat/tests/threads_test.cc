// Eight worker threads register on shared observatories and scrape at once.
#include <thread>

#include "stat_fixture.h"

namespace stattest {

class Threads : public StatTest {};

TEST_F(Threads, RegisterAndScrape)
{
	Counters c = MakeCounters(
	    {{"MAIN.uptime", "gauge", "Up", 1}, {"ZBE.boot.default.req", "counter", "Req", 2}});
	// Declared before p because the lambdas given to p refer to it, and locals are destroyed in
	// reverse order.
	struct zmod_stat_event_observatory *ev = nullptr;
	Program p;
	p.Import(Mod());
	p.Init(
	    [&](ZRT_CTX ctx) {
		    zmod_event_observatory__init_arg args = {1, 0, "shared", E("create"), nullptr};
		    F().event_init(ctx, &ev, "ev", &args);
	    },
	    [&] { F().event_fini(&ev); });
	ASSERT_EQ(p.Load(), 0);
	constexpr int kThreads = 8, kRounds = 20;
	std::vector<std::thread> threads;
	// Each worker writes only its own element, which needs no lock with int; the packed bits of
	// vector<bool> would race.
	std::vector<int> good(kThreads, 0);
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < kRounds; i++) {
				Fetch fetch;
				F().register_event(fetch.ctx(), ev, 1);
				const Answer a = Prometheus(fetch, {nullptr, true, 64, true});
				good[t] += a.gethdrs == 0 &&
					   a.body.find("zeltrop_backend_req{zcl=\"boot\"") !=
					       std::string::npos;
			}
		});
	// All workers must end before good and the event list are read.
	for (auto &th : threads)
		th.join();
	for (int g : good)
		EXPECT_EQ(g, kRounds);
	// 8 threads times 20 rounds makes 160 events; a smaller size means a registration was lost.
	EXPECT_EQ(zt::host::FindObservatory("shared")->events.size(),
		  static_cast<size_t>(kThreads * kRounds));
}

}  // namespace stattest
