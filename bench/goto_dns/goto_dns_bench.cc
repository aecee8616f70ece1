// dns_search against the scripted server: a miss (three queries) beside c-ares issuing
// the same three queries in turn, and a cache hit. Goals: a miss at 0.8 times c-ares'
// rate at least, a hit at 100 times the miss rate at least.
#include <arpa/nameser.h>
#include <ares.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ares_loop.h"
#include "bench_results.h"
#include "dns/dns_env.h"
#include "goto_dns.h"

namespace {

namespace env = zt::testing::dns;

// Built on the first call and shared by all the benchmarks; it is not deleted, so no destructor
// runs at exit.
env::Responder *Server()
{
	static env::Responder *server = [] {
		auto *s = new env::Responder;
		// TTL 0: never stored, so every search asks the server.
		s->Set("miss.bench", env::kA, {{env::kA, "192.0.2.1", 0}});
		s->Set("miss.bench", env::kAAAA, {{env::kAAAA, "2001:db8::1", 0}});
		s->Set("miss.bench", env::kSrv, {{env::kSrv, "1 1 80 192.0.2.2", 0}});
		// The TTL of 300 seconds has to outlast a run of BM_GotoSearchHit, or its searches would
		// go back to the server.
		s->Set("hit.bench", env::kA, {{env::kA, "192.0.2.1", 300}});
		s->Set("hit.bench", env::kAAAA, {{env::kAAAA, "2001:db8::1", 300}});
		return s;
	}();
	return server;
}

// The environment is checked before Server(), so no responder is started without the private
// namespace. On false the benchmark is already marked as skipped and the caller must simply
// return.
bool Ready(benchmark::State &state)
{
	if (!env::DnsEnvProblem().empty()) {
		state.SkipWithError(("no private namespace: " + env::DnsEnvProblem()).c_str());
		return false;
	}
	Server();
	return true;
}

// One search with its response freed again, so both belong to the timed work when called from a
// loop.
void Search(benchmark::State &state, const char *name)
{
	int status = 0;
	struct dns_response *r = dns_search(name, 0, "80", &status, "abide", NO_FILE, "abide", 10);
	if (r == nullptr)
		state.SkipWithError("search failed");
	dns_response_free(r);
}

void BM_GotoSearchMiss(benchmark::State &state)
{
	if (!Ready(state))
		return;
	dns_srv_cache_init();  // held as a loaded program holds it
	for (auto _ : state)
		Search(state, "miss.bench");
	dns_srv_cache_free();
	state.SetItemsProcessed(state.iterations());
}

void BM_GotoSearchHit(benchmark::State &state)
{
	if (!Ready(state))
		return;
	dns_srv_cache_init();
	// Fills the cache before timing starts. The library may call this function several times to
	// settle the iteration count, and each call starts with its own init, so the search is
	// repeated here.
	Search(state, "hit.bench");
	for (auto _ : state)
		Search(state, "hit.bench");
	dns_srv_cache_free();
	state.SetItemsProcessed(state.iterations());
}

// Sets the flag whatever the status, so a failed query ends the wait in AresAsk too.
void AresDone(void *arg, int, int, unsigned char *, int)
{
	*static_cast<bool *>(arg) = true;
}

// One query, waited for.
void AresAsk(ares_channel channel, const char *name, int type)
{
	bool done = false;
	// The callback writes to the local done, so this function must not return before it has run.
	// If it runs within ares_query itself, the loop below is skipped.
	ares_query(channel, name, ns_c_in, type, AresDone, &done);
	while (!done)
		zt_bench::AresPollOnce(channel);
}

// Each query is sent only after the one before has finished, so a round costs three round trips.
// Channel set-up stays outside the timing.
void BM_CaresThreeQueries(benchmark::State &state)
{
	if (!Ready(state))
		return;
	ares_library_init(ARES_LIB_INIT_ALL);
	ares_channel channel = zt_bench::AresLoopbackChannel();
	for (auto _ : state) {
		AresAsk(channel, "miss.bench", ns_t_a);
		AresAsk(channel, "miss.bench", ns_t_aaaa);
		AresAsk(channel, "miss.bench", ns_t_srv);
	}
	ares_destroy(channel);
	ares_library_cleanup();
	// One item is a round of three queries, just as one item of BM_GotoSearchMiss is a whole
	// search, so the two rates can be divided directly.
	state.SetItemsProcessed(state.iterations());
}

// Most of a miss is spent waiting for answers, which CPU time would not show. UseRealTime also
// adds "/real_time" to the names that main looks up.
BENCHMARK(BM_GotoSearchMiss)->UseRealTime();
BENCHMARK(BM_CaresThreeQueries)->UseRealTime();
BENCHMARK(BM_GotoSearchHit)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		const double miss =
		    reporter.Counter("BM_GotoSearchMiss/real_time", "items_per_second");
		const double cares =
		    reporter.Counter("BM_CaresThreeQueries/real_time", "items_per_second");
		const double hit =
		    reporter.Counter("BM_GotoSearchHit/real_time", "items_per_second");
		// Printed only if both rates are known, which also avoids dividing by 0. For example, 4000
		// misses/s against 5000 rounds/s gives 0.80, just meeting the goal.
		if (miss > 0 && cares > 0) {
			printf("miss / c-ares: %.2f (goal >= 0.8)\n", miss / cares);
			zt_bench::PrintRatioLine("miss", miss / cares);
		}
		if (miss > 0 && hit > 0) {
			printf("hit / miss: %.0f (goal >= 100)\n", hit / miss);
			zt_bench::PrintRatioLine("hit", hit / miss);
		}
	});
}
