// resolve_backend on a domain of 16 backends, beside the same pick over an immutable
// snapshot (no lock: readers load a shared_ptr). Goals: at least 0.8 times the snapshot's
// rate on one thread, at least 0.25 times on eight.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_results.h"
#include "goto.h"
#include "zeltrop/zrnd.h"
#include "zmod_goto_if.h"
#include "zt_host.h"

namespace {

// A snapshot may hold at most this many entries, because SnapshotPick keeps its health marks in a
// fixed array of this size.
constexpr int kBackends = 16;

// One program's goto state and two domains over the same test backends: uniform (round
// robin) and of two priorities with weights (weighted).
struct Setup {
	zt::host::Program program{"bench"};
	struct zmod_priv slot {};
	std::vector<std::unique_ptr<zt::host::Backend>> backends;
	struct goto_domain *rr = nullptr, *weighted = nullptr;

	// The load event comes first because it fills slot.priv with the goto_ctx that both domains
	// point into. The backends come next, since Domain() reads their directors.
	Setup()
	{
		zt::host::Task t(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace, &program);
		zmod_event(t.ctx(), &slot, ZCL_EVENT_LOAD);
		t.End();
		auto *gctx = static_cast<struct goto_ctx *>(slot.priv);
		gctx->run.store(1);
		for (int i = 0; i < kBackends; i++)
			backends.push_back(
			    std::make_unique<zt::host::Backend>("b" + std::to_string(i)));
		// Every backend has priority 1 and weight 1, so the pick reduces to a plain rotation.
		rr = Domain(
		    gctx, [](int) { return uint16_t{1}; }, [](int) { return uint16_t{1}; });
		// Backends 0 to 7 get priority 10 and 8 to 15 get 20. Weights cycle 1, 2, 3, 4, so each
		// priority group weighs 2 * (1 + 2 + 3 + 4) = 20 in all.
		weighted = Domain(
		    gctx, [](int i) { return static_cast<uint16_t>(i < 8 ? 10 : 20); },
		    [](int i) { return static_cast<uint16_t>(1 + i % 4); });
		// MakeSnapshot takes a non-null current_dir as the mark of a uniform domain, so this has
		// to be set before a snapshot is made of rr.
		rr->current_dir = TAILQ_FIRST(&rr->dir);
	}
	// Builds a finished domain by hand, with one goto_dir per backend whose priority and weight
	// come from the two callables given its index. Lock and run flag are borrowed from gctx, so
	// the two domains share them.
	template <typename P, typename W>
	struct goto_domain *Domain(struct goto_ctx *gctx, P priority, W weight)
	{
		auto *dom = new goto_domain();
		dom->magic = GOTO_DOMAIN_MAGIC;
		dom->mtx = &gctx->mtx;
		dom->run = &gctx->run;
		dom->gctx = gctx;
		TAILQ_INIT(&dom->dir);
		init_dom(dom, "bench");
		dom->state = DONE;
		for (int i = 0; i < kBackends; i++) {
			// Zeroed memory, so the fields not assigned below start at null or 0.
			auto *d =
			    static_cast<struct goto_dir *>(calloc(1, sizeof(struct goto_dir)));
			d->magic = GOTO_DIR_MAGIC;
			d->name = strdup(backends[static_cast<size_t>(i)]->dir()->zcl_name);
			d->d = backends[static_cast<size_t>(i)]->dir();
			d->priority = priority(i);
			d->weight = weight(i);
			insert_dir(dom, d);
		}
		return dom;
	}
};

Setup &S()
{
	static Setup *s = new Setup;  // lives as long as the process: threads share it
	return *s;
}

// The snapshot: the same backends as an immutable array.
struct Snapshot {
	struct Entry {
		const struct director *d;
		uint16_t priority, weight;
	};
	std::vector<Entry> entries;
	bool uniform;
};

struct SnapshotDomain {
	std::atomic<std::shared_ptr<const Snapshot>> snap;
	// Shared by all picking threads. It wraps at 2^32, a multiple of 16, so the rotation goes on
	// without a jump.
	std::atomic<unsigned> cursor{0};
};

// Copies the domain's list in its own order, which SnapshotPick relies on to find priorities
// grouped. The result is never freed; the caller keeps it in a static.
SnapshotDomain *MakeSnapshot(struct goto_domain *dom)
{
	auto s = std::make_shared<Snapshot>();
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom->dir, list)
	s->entries.push_back({d->d, d->priority, d->weight});
	s->uniform = dom->current_dir != nullptr;
	auto *sd = new SnapshotDomain;
	sd->snap.store(std::move(s));
	return sd;
}

bool Healthy(const struct director *d)
{
	// Only the lowest bit of the result is taken as the verdict.
	return d->healthy(d, nullptr, nullptr) & 1u;
}

// A uniform snapshot is walked with the shared cursor. Otherwise the first priority group with a
// healthy backend is found and one of its members is drawn by weight. Both paths return null when
// no backend is healthy.
const struct director *SnapshotPick(SnapshotDomain *sd)
{
	std::shared_ptr<const Snapshot> s = sd->snap.load();
	const size_t n = s->entries.size();
	if (s->uniform) {
		// At most n steps, so a set with no healthy backend ends in null. A cursor of 17 with 16
		// entries gives entry 1.
		for (size_t tries = 0; tries < n; tries++) {
			const auto &e = s->entries[sd->cursor.fetch_add(1) % n];
			if (Healthy(e.d))
				return e.d;
		}
		return nullptr;
	}
	bool marked[kBackends] = {};
	uint32_t tw = 0;
	size_t first = 0, count = 0;
	uint16_t prev = 0;
	// Entries of one priority must be adjacent. A change of priority ends the scan once the group
	// before it had a healthy member; otherwise the next group starts at i. With eight healthy
	// entries of priority 10 ahead of eight of 20, it stops at i = 8 with tw = 20.
	for (size_t i = 0; i < n; i++) {
		if (s->entries[i].priority != prev) {
			if (count > 0)
				break;
			first = i;
		}
		prev = s->entries[i].priority;
		if (Healthy(s->entries[i].d)) {
			marked[i] = true;
			count++;
			tw += s->entries[i].weight;
		}
	}
	if (count == 0)
		return nullptr;
	// Scales the random number by 2^-31 and then by the total weight: a raw value of 2^30 with tw
	// = 20 gives r = 10.
	const double r = ZRND_RandomTestable() * std::ldexp(1.0, -31) * tw;
	uint64_t sum = 0;
	// The first marked entry whose running sum reaches r wins. With weights 1, 2, 3, 4 the sums
	// are 1, 3, 6, 10, so r = 10 picks the fourth.
	for (size_t i = first; i < n; i++)
		if (marked[i] && (sum += s->entries[i].weight) >= r)
			return s->entries[i].d;
	return nullptr;
}

struct worker Worker()
{
	struct worker w {};
	w.magic = WORKER_MAGIC;
	return w;
}

void BM_GotoPick(benchmark::State &state, bool rr)
{
	struct goto_domain *dom = rr ? S().rr : S().weighted;
	// The function runs once in each benchmark thread, so the worker is private to a thread while
	// the domain and its lock are shared.
	struct worker w = Worker();
	for (auto _ : state)
		benchmark::DoNotOptimize(resolve_backend(&dom->v_dir, &w, nullptr));
	state.SetItemsProcessed(state.iterations());
}

void BM_SnapshotPick(benchmark::State &state, bool rr)
{
	// Built once on the first call and shared by all threads, so they compete for one cursor as
	// they do for one domain.
	static SnapshotDomain *rr_snap = MakeSnapshot(S().rr);
	static SnapshotDomain *w_snap = MakeSnapshot(S().weighted);
	SnapshotDomain *sd = rr ? rr_snap : w_snap;
	for (auto _ : state)
		benchmark::DoNotOptimize(SnapshotPick(sd));
	state.SetItemsProcessed(state.iterations());
}

// What the program lock alone costs a pick here (the test host's lock records its holder).
void BM_HostLockPair(benchmark::State &state)
{
	// The weighted domain uses this same lock, so one measurement serves both cases.
	struct lock *mtx = S().rr->mtx;
	for (auto _ : state) {
		Lck_Lock(mtx);
		Lck_Unlock(mtx);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostLockPair)->UseRealTime();

BENCHMARK_CAPTURE(BM_GotoPick, RoundRobin, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_SnapshotPick, RoundRobin, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_GotoPick, Weighted, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_SnapshotPick, Weighted, false)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
	// Builds the shared state before any timed thread can ask for it.
	S();
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		reporter.ForEachPair(
		    "BM_GotoPick/", "BM_SnapshotPick/", "items_per_second",
		    [](const std::string &rest, double ours, double peer) {
			    // Only 1 and 8 threads are registered, so this substring tells the two apart. A
			    // count such as 16 would match it too and need a stricter test.
			    const bool one = rest.find("threads:1") != std::string::npos;
			    printf("%s goto / snapshot: %.2f (goal >= %s)\n", rest.c_str(),
				   ours / peer, one ? "0.8" : "0.25");
			    zt_bench::PrintRatioLine(rest, ours / peer);
		    });
	});
}
