// Synced commits of one slot per thread: update, commit, sync, from 1 to 16 threads on one
// book. Reports commits/s over all threads and the sync latency's p50 and p99 (µs). Then
// the checkpoint's write-back of every other table block (MB/s), and the heap the
// checkpoint holds per freed and per updated slot until it runs.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dux4/dux4l_book.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_store.h"
#include "dux4_bench_book.h"
#include "slot/sm.h"

namespace {

dux4l_slotmachine *g_sm = nullptr;

std::string BenchDir()
{
	const char *env = getenv("DUX4SLOT_BENCH_DIR");
	return env != nullptr ? env : DUX4SLOT_BENCH_DIR;
}

// A 64 MB book with one 16 MB store in the bench directory, created afresh.
zt_bench::Dux4BenchBook g_book;

double Percentile(std::vector<double> &v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void SyncedCommit(benchmark::State &state)
{
	const int idx = dux4l_sm_slot_new(g_sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
	if (idx < 0) {
		state.SkipWithError("no free slot");
		return;
	}
	dux4f_obj *obj = DUX4L_slot_obj(g_sm, static_cast<uint32_t>(idx));
	std::vector<double> lat;
	lat.reserve(1 << 16);
	for (auto _ : state) {
		obj->zxid++;
		dux4l_sm_slot_commit(g_sm, static_cast<uint32_t>(idx), nullptr);
		const auto t0 = std::chrono::steady_clock::now();
		if (DUX4L_slotmachine_sync(g_sm) != 0) {
			state.SkipWithError("sync failed");
			break;
		}
		lat.push_back(
		    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
			.count());
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["sync_p50_us"] =
	    benchmark::Counter(Percentile(lat, 0.50), benchmark::Counter::kAvgThreads);
	state.counters["sync_p99_us"] =
	    benchmark::Counter(Percentile(lat, 0.99), benchmark::Counter::kAvgThreads);
	dux4l_sm_slot_freechain(g_sm, static_cast<uint32_t>(idx));
	(void)DUX4L_slotmachine_sync(g_sm);
}

BENCHMARK(SyncedCommit)->ThreadRange(1, 16)->UseRealTime()->MinTime(2.0);

uint64_t Relaxed(const uint64_t &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// One forced checkpoint after every other table block was changed: the blocks it writes
// back per second (MB/s of 4096-byte blocks), its sync and records included.
void CheckpointWriteBack(benchmark::State &state)
{
	ZSC_dux4_book *zsc = g_sm->book->zsc;
	// Every free slot but a few: taking the last one would wait for the liberator.
	ZSYNC_mtx_lock(&g_sm->freeslots_mtx);
	const uint64_t free_slots = g_sm->n_freeslots;
	ZSYNC_mtx_unlock(&g_sm->freeslots_mtx);
	std::vector<uint32_t> taken;
	for (uint64_t n = 0; n + 2 * DUX4F_SLOTS_PER_PAGE < free_slots; n++) {
		const int idx = dux4l_sm_slot_new(g_sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
		if (idx < 0)
			break;
		taken.push_back(static_cast<uint32_t>(idx));
	}
	double bytes = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (size_t i = 0; i < taken.size(); i += 2 * DUX4F_SLOTS_PER_PAGE) {
			DUX4L_slot_obj(g_sm, taken[i])->zxid++;
			dux4l_sm_slot_commit(g_sm, taken[i], nullptr);
		}
		(void)DUX4L_slotmachine_sync(g_sm);
		// Let a checkpoint the commits made due run out first.
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		const uint64_t dirty = Relaxed(zsc->g_dirty_blocks);
		const uint64_t done = Relaxed(zsc->c_checkpoint);
		state.ResumeTiming();
		DUX4L_slotmachine_checkpoint(g_sm);
		while (Relaxed(zsc->c_checkpoint) == done)
			std::this_thread::sleep_for(std::chrono::microseconds(50));
		bytes += static_cast<double>(dirty) * DUX4F_PAGE;
	}
	state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
	state.counters["blocks"] =
	    benchmark::Counter(bytes / DUX4F_PAGE / static_cast<double>(state.iterations()));
	for (uint32_t idx : taken)
		dux4l_sm_slot_freechain(g_sm, idx);
	(void)DUX4L_slotmachine_sync(g_sm);
}

BENCHMARK(CheckpointWriteBack)->UseRealTime()->Iterations(5);

// Syncs, then forces checkpoints until every journal entry so far lies below the record,
// so the checkpoint keeps no slot image.
void CheckpointAll()
{
	(void)DUX4L_slotmachine_sync(g_sm);
	const uint64_t seq = dux4l_sm_ld(g_sm->journal.seq);
	for (;;) {
		ZSYNC_mtx_lock(&g_sm->journal.mtx);
		const uint64_t cp = g_sm->journal.cpoint_seq;
		ZSYNC_mtx_unlock(&g_sm->journal.mtx);
		if (cp >= seq)
			return;
		DUX4L_slotmachine_checkpoint(g_sm);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

size_t HeapInUse()
{
	return mallinfo2().uordblks;
}

// Heap the checkpoint holds per journalled slot until it writes the slot's block back:
// after a mass delete (FREE entries) and after a mass update (UPDATE copies) of as many
// slots, each measured from a table just checkpointed. Fewer slots than half a checkpoint
// interval, so that no checkpoint runs in between.
void CheckpointImageHeap(benchmark::State &state)
{
	const dux4f_book_section *jsec =
	    DUX4L_bookhdr_find_section(&g_sm->book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ZSYNC_mtx_lock(&g_sm->freeslots_mtx);
	const uint64_t free_slots = g_sm->n_freeslots;
	ZSYNC_mtx_unlock(&g_sm->freeslots_mtx);
	const uint64_t n = std::min<uint64_t>(free_slots - 2 * DUX4F_SLOTS_PER_PAGE,
					      jsec->secdata.slotjournal.checkpoint_seqdelta / 2);
	std::vector<uint32_t> taken;
	auto take = [&] {
		taken.clear();
		for (uint64_t i = 0; i < n; i++) {
			const int idx = dux4l_sm_slot_new(g_sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
			if (idx < 0)
				break;
			taken.push_back(static_cast<uint32_t>(idx));
		}
	};
	double per_freed = 0, per_updated = 0;
	for (auto _ : state) {
		take();
		for (uint32_t idx : taken)
			dux4l_sm_slot_commit(g_sm, idx, nullptr);
		CheckpointAll();
		size_t h0 = HeapInUse();
		for (uint32_t idx : taken)
			dux4l_sm_slot_freechain(g_sm, idx);
		(void)DUX4L_slotmachine_sync(g_sm);
		per_freed = (static_cast<double>(HeapInUse()) - static_cast<double>(h0)) /
			    static_cast<double>(taken.size());
		CheckpointAll();
		take();
		h0 = HeapInUse();
		for (uint32_t idx : taken)
			dux4l_sm_slot_commit(g_sm, idx, nullptr);
		(void)DUX4L_slotmachine_sync(g_sm);
		per_updated = (static_cast<double>(HeapInUse()) - static_cast<double>(h0)) /
			      static_cast<double>(taken.size());
		for (uint32_t idx : taken)
			dux4l_sm_slot_freechain(g_sm, idx);
		CheckpointAll();
	}
	state.counters["slots"] = static_cast<double>(taken.size());
	state.counters["heap_per_freed_slot_B"] = per_freed;
	state.counters["heap_per_updated_slot_B"] = per_updated;
}

BENCHMARK(CheckpointImageHeap)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char **argv)
{
	// One malloc arena for every thread: mallinfo2 counts the main arena only, and the
	// slot images are allocated by the journal thread.
	mallopt(M_ARENA_MAX, 1);
	benchmark::Initialize(&argc, argv);
	if (!g_book.Open(BenchDir(), "64M", "16M")) {
		fprintf(stderr, "dux4slot_bench: cannot create the book in %s\n",
			BenchDir().c_str());
		return 1;
	}
	g_sm = g_book.sm;
	benchmark::RunSpecifiedBenchmarks();
	g_book.Close();
	g_sm = nullptr;
	benchmark::Shutdown();
	return 0;
}
