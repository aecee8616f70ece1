// probe_custom hits beside a plain shared-lock map: both build the request text from a
// url and a header and find its probe among 100 texts made beforehand.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_utils_if.h"
#include "zt_host.h"

namespace {

// Compares the throughput of probe lookups that hit, on one thread and on eight, between the
// module and a map behind a shared lock. main loads the module, fills the urls, creates the shared
// probe object and requests each text once on both sides before registering the benchmarks. The
// timed loops then cycle through those same texts by way of Args. Threads share fx and the peer
// map, while each module thread has its own task. The probe object is released only after the run.
constexpr int kTexts = 100;
// A task's log keeps every record; a fresh task now and then keeps memory flat.
constexpr int kCallsPerTask = 4096;

struct Fixture {
	const zt::host::Module *module = nullptr;
	td_utils_dyn_probe_probe_custom *custom = nullptr;
	struct zmod_utils_dyn_probe *dp = nullptr;
	// Args hands out pointers into these strings, so the vector must not change once lookups have
	// begun.
	std::vector<std::string> urls;
};
Fixture fx;

struct zmod_dyn_probe_probe_custom_arg Args(int i)
{
	struct zmod_dyn_probe_probe_custom_arg a = {};
	a.url = fx.urls[static_cast<size_t>(i % kTexts)].c_str();
	a.valid_header1 = 1;
	a.header1 = "Host: backend.example";
	return a;
}

void Module(benchmark::State &state)
{
	auto task = std::make_unique<zt::host::Task>(ZCL_MET_BACKEND_FETCH);
	// The test host's ctx() follows its movable clock; a module gets the context once.
	ZRT_CTX ctx = task->ctx();
	uintptr_t mark = WS_Snapshot(task->ws());
	// Threads start 13 texts apart, so eight of them begin at 0, 13, up to 91 and do not walk the
	// list in step.
	int i = static_cast<int>(state.thread_index()) * 13, calls = 0;
	for (auto _ : state) {
		struct zmod_dyn_probe_probe_custom_arg a = Args(i++);
		benchmark::DoNotOptimize(fx.custom(ctx, fx.dp, &a));
		WS_Reset(task->ws(), mark);
		if (++calls == kCallsPerTask) {
			calls = 0;
			task = std::make_unique<zt::host::Task>(ZCL_MET_BACKEND_FETCH);
			// ctx and mark came from the task just replaced, so both must be taken again before
			// the next call.
			ctx = task->ctx();
			mark = WS_Snapshot(task->ws());
		}
	}
	state.SetItemsProcessed(state.iterations());
}

std::shared_mutex peer_mtx;
std::map<std::string, std::unique_ptr<struct zrt_backend_probe>> peer_map;

const struct zrt_backend_probe *PeerProbe(const char *url, const char *header)
{
	std::string text = std::string("GET ") + url + " HTTP/1.1\r\n";
	text += header;
	text += "\r\n\r\n";
	{
		std::shared_lock<std::shared_mutex> g(peer_mtx);
		auto it = peer_map.find(text);
		if (it != peer_map.end())
			return it->second.get();
	}
	// A shared lock cannot be upgraded, so it is dropped first and another thread may add the text
	// in between. The lookup is therefore repeated under the exclusive lock, and a probe is made
	// only if the slot is still empty. Probes live behind unique_ptr and are not erased, so the
	// returned pointer outlasts the lock.
	std::unique_lock<std::shared_mutex> g(peer_mtx);
	auto &slot = peer_map[text];
	if (!slot)
		slot = std::make_unique<struct zrt_backend_probe>();
	return slot.get();
}

void Peer(benchmark::State &state)
{
	int i = static_cast<int>(state.thread_index()) * 13;
	for (auto _ : state) {
		struct zmod_dyn_probe_probe_custom_arg a = Args(i++);
		benchmark::DoNotOptimize(PeerProbe(a.url, a.header1));
	}
	state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char **argv)
{
	fx.module = &zt::host::Module::LoadOnce(ZT_MODULE_UTILS, "utils");
	fx.custom = fx.module->Fn<td_utils_dyn_probe_probe_custom>("dyn_probe_probe_custom");
	for (int i = 0; i < kTexts; i++)
		fx.urls.push_back("/health/" + std::to_string(i));
	{
		zt::host::Task init(ZCL_MET_INIT);
		struct zmod_dyn_probe__init_arg a = {};
		a.valid_url = 1;
		a.url = "/";
		fx.module->Fn<td_utils_dyn_probe__init>("dyn_probe__init")(init.ctx(), &fx.dp,
									   "probe", &a);
		if (fx.dp == nullptr)
			return 1;
		// Without this pass the first timed calls would include creating entries, not just finding
		// them.
		zt::host::Task warm(ZCL_MET_BACKEND_FETCH);
		for (int i = 0; i < kTexts; i++) {
			struct zmod_dyn_probe_probe_custom_arg c = Args(i);
			fx.custom(warm.ctx(), fx.dp, &c);
			PeerProbe(c.url, c.header1);
		}
	}
	// The part of the name after "ours/" must equal the part after "peer/", since the report pairs
	// results by it. Real time is used so that the rate reflects all threads working together.
	benchmark::RegisterBenchmark("ours/probe_custom_hit", Module)
	    ->Threads(1)
	    ->Threads(8)
	    ->UseRealTime();
	benchmark::RegisterBenchmark("peer/probe_custom_hit", Peer)
	    ->Threads(1)
	    ->Threads(8)
	    ->UseRealTime();
	zt_bench::ResultsReporter reporter;
	const int rc = zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		std::printf("\n%-40s %14s %14s %8s\n", "operation", "ours op/s", "peer op/s",
			    "ratio");
		reporter.ForEachPair("ours/", "peer/", "items_per_second",
				     [](const std::string &op, double ours, double peer) {
					     std::printf("%-40s %14.0f %14.0f %8.2f (goal 0.80)\n",
							 op.c_str(), ours, peer, ours / peer);
					     // These are rates, not times, so ours goes on top: 8 million against 10
					     // million per second is 0.80.
					     zt_bench::PrintRatioLine(op, ours / peer);
				     });
	});
	fx.module->Fn<td_utils_dyn_probe__fini>("dyn_probe__fini")(&fx.dp);
	return rc;
}
