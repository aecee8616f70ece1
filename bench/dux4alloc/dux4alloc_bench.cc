// Allocations of one unit per request from 1 to 8 threads: the store's allocator (each
// thread filling objects of its own, four extents a head slot) beside a best fit in a
// mutex-guarded std::multimap that starts from the same free extents (every segment cut
// into runs of at most 2048 units). Reports allocations/s over all threads and, at the
// end, the ratio of each thread count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_results.h"
#include "dux4_bench_book.h"
#include "dux4/dux4l_slotmachine.h"
#include "obj/alloc_int.h"
#include "obj/space.h"
#include "slot/sm.h"

namespace {

constexpr int kIterations = 100000;      // per thread and run
constexpr unsigned kObjsPerThread = 64;  // reused: an object whose head is full is emptied

std::string BenchDir()
{
	const char *env = getenv("DUX4ALLOC_BENCH_DIR");
	return env != nullptr ? env : DUX4ALLOC_BENCH_DIR;
}

// A book with one 4 GB store (2^20 units, enough for every run's allocations), created
// afresh for every run, and each thread's objects.
struct BenchBook {
	zt_bench::Dux4BenchBook files;
	dux4l_slotmachine *sm = nullptr;
	dux4l_sm_store *sms = nullptr;
	std::vector<std::vector<dux4f_obj *>> objs;

	bool Open(unsigned threads)
	{
		if (!files.Open(BenchDir(), "64M", "4G"))
			return false;
		sm = files.sm;
		sms = sm->stores[0].sms;
		objs.assign(threads, {});
		for (unsigned th = 0; th < threads; th++)
			for (unsigned i = 0; i < kObjsPerThread; i++) {
				const int idx =
				    dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
				if (idx < 0)
					return false;
				dux4f_obj *o = DUX4L_slot_obj(sm, static_cast<uint32_t>(idx));
				o->zxid = idx;
				o->store_id = sms->store_id;
				objs[th].push_back(o);
			}
		if (DUX4L_slotmachine_start_alloc(sm, sms->si.store_unique) != 0)
			return false;
		// Let the thread map its reserve before the clock runs: the first allocation
		// waits only for the first map, and the maps up to the reserve would otherwise
		// be built and synced inside the first runs' few milliseconds.
		dux4f_obj *first = objs[0][0];
		if (dux4l_sm_alloc(sms, first, 1, 1, -1, nullptr) == nullptr)
			return false;
		first->n_alloc = 0;
		WaitForReserve();
		return true;
	}
	// At most ten seconds: a store whose reserve cannot be mapped is measured as it is.
	void WaitForReserve()
	{
		for (int tries = 0; tries < 10000; tries++) {
			ZSYNC_mtx_lock(&sms->mtx);
			const bool reached =
			    dux4l_sm_alloc_state(sms)->reserve_by4k >= sms->si.reserve_size_by4k;
			ZSYNC_mtx_unlock(&sms->mtx);
			if (reached)
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}
	void Close()
	{
		files.Close();
		sm = nullptr;
		sms = nullptr;
	}
};

BenchBook g_book;

void SetupBook(const benchmark::State &state)
{
	if (!g_book.Open(static_cast<unsigned>(state.threads()))) {
		fprintf(stderr, "dux4alloc_bench: cannot create the book in %s\n",
			BenchDir().c_str());
		exit(1);
	}
}

void TeardownBook(const benchmark::State &)
{
	g_book.Close();
}

void StoreAllocator(benchmark::State &state)
{
	std::vector<dux4f_obj *> &objs = g_book.objs[static_cast<size_t>(state.thread_index())];
	size_t next = 0;
	for (auto _ : state) {
		dux4f_obj *o = objs[next];
		if (o->n_alloc == DUX4F_OBJ_DATA_MAX)
			o->n_alloc = 0;  // the extents stay counted as used: the store only fills
		dux4f_alloc *a = dux4l_sm_alloc(g_book.sms, o, 1, 1, -1, nullptr);
		if (a == nullptr) {
			state.SkipWithError("allocation failed");
			break;
		}
		benchmark::DoNotOptimize(a);
		next = (next + 1) % objs.size();
	}
	// Summed over the threads, divided by the wall-clock time: allocations/s of all.
	state.counters["allocs"] = benchmark::Counter(static_cast<double>(state.iterations()),
						      benchmark::Counter::kIsRate);
}
BENCHMARK(StoreAllocator)
    ->Setup(SetupBook)
    ->Teardown(TeardownBook)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Iterations(kIterations);

// ---- The peer ---------------------------------------------------------------------------

struct BestFit {
	std::mutex mtx;
	std::multimap<uint32_t, uint64_t> free;  // length -> store offset
};

BestFit g_fit;

// The free extents a store of the same size starts with: every segment in runs of at
// most 2048 units.
void SetupBestFit(const benchmark::State &)
{
	g_fit.free.clear();
	const uint64_t units = (4ull << 30) / DUX4F_PAGE;
	for (uint64_t off = 0; off < units; off += DUX4L_SM_ALLOC_MAX_BY4K)
		g_fit.free.emplace(DUX4L_SM_ALLOC_MAX_BY4K, off);
}

void MultimapBestFit(benchmark::State &state)
{
	for (auto _ : state) {
		uint64_t off;
		{
			std::lock_guard<std::mutex> g(g_fit.mtx);
			auto it = g_fit.free.lower_bound(1);
			if (it == g_fit.free.end()) {
				state.SkipWithError("out of space");
				break;
			}
			const uint32_t len = it->first;
			off = it->second;
			g_fit.free.erase(it);
			if (len > 1)
				g_fit.free.emplace(len - 1, off + 1);
		}
		benchmark::DoNotOptimize(off);
	}
	// Summed over the threads, divided by the wall-clock time: allocations/s of all.
	state.counters["allocs"] = benchmark::Counter(static_cast<double>(state.iterations()),
						      benchmark::Counter::kIsRate);
}
BENCHMARK(MultimapBestFit)
    ->Setup(SetupBestFit)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Iterations(kIterations);

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		printf("\nallocations/s, store allocator / multimap best fit (goal >= 1.0):\n");
		reporter.ForEachPair("StoreAllocator/", "MultimapBestFit/", "allocs",
				     [](const std::string &rest, double ours, double peer) {
					     printf("  %-28s %12.0f %12.0f  ratio %.2f\n",
						    rest.c_str(), ours, peer, ours / peer);
					     zt_bench::PrintRatioLine(rest, ours / peer);
				     });
	});
}
