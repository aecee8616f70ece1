// Refresh rounds of libasyncdns beside c-ares on the same names and server.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ares_loop.h"
#include "bench_results.h"
#include "dns_env.h"
#include "group_util.h"
#include "search_util.h"

namespace {

// One scripted server, made on first use, answers for every benchmark here. The libasyncdns
// benchmarks build a Setup of subscribed groups, start work with a warm event or a refresh, and
// block until Counter has seen the expected number of callbacks. The c-ares benchmark drives its
// channel itself and counts answers down in AresRound. Each benchmark calls Ready first and
// returns at once when it says no. At the end main compares wall-clock times, found by name
// prefix.
constexpr int kGroups = 1000;

adns_test::Responder *Server()
{
	static adns_test::Responder *server = [] {
		auto *s = new adns_test::Responder;
		for (int i = 0; i < kGroups; i++) {
			const std::string name = "n" + std::to_string(i) + ".bench";
			// The index is spread over two octets because one holds only 256 values: i = 999 gives
			// 10.0.3.231.
			s->Set(name, adns_test::kA,
			       {{adns_test::kA,
				 "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
				 300}});
			// The decimal digits are read as a hex group, which still gives each name its own
			// address; i + 1 keeps the first from being the all-zero host.
			s->Set(name, adns_test::kAAAA,
			       {{adns_test::kAAAA, "2001:db8::" + std::to_string(i + 1), 300}});
		}
		std::vector<adns_test::Record> targets;
		for (int i = 0; i < kGroups; i++)
			targets.push_back(
			    {adns_test::kSrv, "1 1 80 n" + std::to_string(i) + ".bench", 300});
		s->Set("_all._tcp.bench", adns_test::kSrv, targets, adns_test::Behaviour::Truncate);
		return s;
	}();
	return server;
}

// passes is a running total that is never set back, so a caller waits for the sum over all rounds
// so far, not for one round's count.
struct Counter {
	std::mutex mtx;
	std::condition_variable cv;
	long passes = 0;
	static void Callback(struct endpoint_info_list *, struct endpoint_hints *, void *priv)
	{
		auto *self = static_cast<Counter *>(priv);
		// The count changes under the mutex, so a waiter can't miss a callback between testing the
		// total and going to sleep.
		std::lock_guard<std::mutex> g(self->mtx);
		self->passes++;
		self->cv.notify_all();
	}
	void WaitFor(long n)
	{
		std::unique_lock<std::mutex> g(mtx);
		cv.wait(g, [&] { return passes >= n; });
	}
};

bool Ready(benchmark::State &state)
{
	if (!adns_test::DnsEnvProblem().empty()) {
		state.SkipWithError(
		    ("no private namespace: " + adns_test::DnsEnvProblem()).c_str());
		return false;
	}
	// Creates the server here, before the caller's timed loop, so that filling in its records is
	// not measured.
	Server();
	return true;
}

// A loaded program with `groups` configured and subscribed groups, cold.
struct Setup {
	adns_test::AdnsProgram p;
	Counter counter;
	std::vector<std::string> tags;
	// A null srv_name gives host mode with a name of its own for each group (n0.bench, n1.bench
	// and so on); otherwise every group asks for the same SRV name.
	Setup(int groups, const char *srv_name)
	{
		p.program.Load();
		const struct adns_rules rules =
		    srv_name != nullptr ? adns_test::Rules(ADNS_MODE_SRV, ADNS_IPV_ALL)
					: adns_test::Rules(ADNS_MODE_HOST, ADNS_IPV_ALL);
		for (int i = 0; i < groups; i++) {
			tags.push_back("g" + std::to_string(i));
			const std::string host =
			    srv_name != nullptr ? srv_name : "n" + std::to_string(i) + ".bench";
			ADNS_tag(tags.back().c_str(), p.zcl());
			ADNS_config(tags.back().c_str(), p.zcl(), host.c_str(), "80", 0, &rules,
				    nullptr, 0, ENDPOINT_SSL_VERIFY_PEER_UNSET);
			ADNS_subscribe(tags.back().c_str(), p.zcl(), Counter::Callback, &counter);
		}
	}
	// Undoes the constructor in reverse. The subscriptions end while counter is still alive,
	// because the callbacks write to it through the raw pointer they were given.
	~Setup()
	{
		if (p.program.warm())
			p.program.Cold();
		for (const auto &t : tags) {
			ADNS_unsubscribe(t.c_str(), p.zcl(), Counter::Callback, &counter);
			ADNS_untag(t.c_str(), p.zcl());
		}
		p.program.Discard();
	}
};

// Cold: a fresh library (empty cache); the round starts with WARM, when every group is
// due at once, and ends with the last callback.
void BM_AsyncdnsColdRound(benchmark::State &state)
{
	if (!Ready(state))
		return;
	for (auto _ : state) {
		// Loading and tearing down the program stay outside the timing; only the span from warm to
		// the last callback counts.
		state.PauseTiming();
		auto setup = std::make_unique<Setup>(kGroups, nullptr);
		state.ResumeTiming();
		setup->p.program.Warm();
		setup->counter.WaitFor(kGroups);
		state.PauseTiming();
		setup.reset();
		state.ResumeTiming();
	}
	state.counters["groups"] = kGroups;
}

// Cache-warm: every group refreshed at once through the cache.
void BM_AsyncdnsCachedRound(benchmark::State &state)
{
	if (!Ready(state))
		return;
	Setup setup(kGroups, nullptr);
	setup.p.program.Warm();
	setup.counter.WaitFor(kGroups);
	// The first round's callbacks are already in the total, so the first timed round waits for
	// 2000, the next for 3000.
	long done = kGroups;
	for (auto _ : state) {
		for (const auto &t : setup.tags)
			ADNS_refresh(t.c_str(), setup.p.zcl(), ADNS_REFRESH_HOST, 0);
		done += kGroups;
		setup.counter.WaitFor(done);
	}
	state.counters["groups"] = kGroups;
}

// One group whose SRV answer (over TCP) names 1000 targets, each resolved in turn.
void BM_AsyncdnsSrv1000Targets(benchmark::State &state)
{
	if (!Ready(state))
		return;
	for (auto _ : state) {
		state.PauseTiming();
		auto setup = std::make_unique<Setup>(1, "_all._tcp.bench");
		state.ResumeTiming();
		setup->p.program.Warm();
		setup->counter.WaitFor(1);
		state.PauseTiming();
		setup.reset();
		state.ResumeTiming();
	}
	// The server's SRV answer holds one target per group name, hence the same constant.
	state.counters["targets"] = kGroups;
}

struct AresRound {
	int left = 0;       // answers still to come
	int in_flight = 0;  // queries sent and not answered
};

// A failed query is reported but still counted down, otherwise the round would never reach zero
// and end.
void AresDone(void *arg, int status, int, unsigned char *, int)
{
	auto *round = static_cast<AresRound *>(arg);
	if (status != ARES_SUCCESS)
		fprintf(stderr, "c-ares: %s\n", ares_strerror(status));
	round->left--;
	round->in_flight--;
}

// c-ares: the same 1000 names, A and AAAA each, from the same server, with up to
// state.range(0) queries in flight (all at once would overflow the socket's buffer and
// measure time-outs).
void BM_CaresRound(benchmark::State &state)
{
	if (!Ready(state))
		return;
	const int window = static_cast<int>(state.range(0));
	ares_library_init(ARES_LIB_INIT_ALL);
	for (auto _ : state) {
		ares_channel channel = zt_bench::AresLoopbackChannel();
		AresRound round;
		round.left = 2 * kGroups;
		int next = 0;
		while (round.left > 0) {
			while (next < 2 * kGroups && round.in_flight < window) {
				// Each name takes two consecutive values of next, A first: next = 7 asks for the
				// AAAA record of n3.bench.
				const std::string name = "n" + std::to_string(next / 2) + ".bench";
				// Counted before the call because ares_query may run AresDone at once, which takes
				// the query off again.
				round.in_flight++;
				ares_query(channel, name.c_str(), ns_c_in,
					   next % 2 ? ns_t_aaaa : ns_t_a, AresDone, &round);
				next++;
			}
			zt_bench::AresPollOnce(channel);
		}
		// Every answer is in by now, so no callback is left that could touch round after it goes
		// out of scope.
		ares_destroy(channel);
	}
	ares_library_cleanup();
	state.counters["names"] = kGroups;
}

// Wall-clock time decides here, since much of a round is spent waiting rather than computing on
// this thread.
BENCHMARK(BM_AsyncdnsColdRound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncdnsCachedRound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaresRound)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncdnsSrv1000Targets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		// Speed against the faster c-ares window.
		const double cold = reporter.RealTimeByPrefix("BM_AsyncdnsColdRound/");
		// The slash after 100 ends the argument, so a window of 1000 would not match this prefix.
		const double cares = reporter.RealTimeByPrefix("BM_CaresRound/100/");
		if (cold > 0 && cares > 0) {
			// Times are inverted into speed: 40 ms for c-ares against 20 ms for the cold round
			// prints 2.00x.
			std::printf("cold round: %.2fx the speed of c-ares (100 in flight)\n",
				    cares / cold);
			zt_bench::PrintRatioLine("cold", cares / cold);
		}
	});
}
