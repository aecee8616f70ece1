// Objects as the host's storage glue makes them: new, two qtags, one 4 KB extent, commit,
// sync (then deleted, unsynced), from 1 to 8 threads on one book; beside the slot machine's
// synced commit of one slot, the figure of the slot machine benchmark. Both count
// operations/s over all threads; the ratio's goal is 0.8 at each thread count.
//
//   build/default/bench/dux4obj/dux4obj_bench     (DUX4OBJ_BENCH_DIR: where the book goes)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_results.h"
#include "dux4/dux4l_obj.h"
#include "dux4_bench_book.h"
#include "slot/sm.h"

namespace {

zt_bench::Dux4BenchBook g_book;
uint64_t g_unique = 0;

std::string BenchDir()
{
	const char *env = getenv("DUX4OBJ_BENCH_DIR");
	return env != nullptr ? env : DUX4OBJ_BENCH_DIR;
}

void ObjectCreateCommitSync(benchmark::State &state)
{
	qtag_listkey keys[2] = {};
	qtag_list list{};
	list.magic = DUX4L_QTAG_LIST_MAGIC;
	TAILQ_INIT(&list.keys);
	for (unsigned i = 0; i < 2; i++) {
		keys[i].key.hash.uint64[0] = static_cast<uint64_t>(state.thread_index()) << 8 | i;
		keys[i].key.hash.uint64[1] = i;
		TAILQ_INSERT_TAIL(&list.keys, &keys[i], list);
	}
	list.n_keys = 2;
	uint64_t zxid = static_cast<uint64_t>(state.thread_index()) << 40;
	for (auto _ : state) {
		dux4f_obj *obj = DUX4L_obj_new(g_book.sm, ++zxid, g_unique, nullptr);
		if (obj == nullptr) {
			state.SkipWithError("no slot");
			break;
		}
		if (DUX4L_obj_qtag_set(g_book.sm, obj, &list, nullptr) != 0 ||
		    DUX4L_obj_alloc(g_book.sm, obj, 4096, 4096, -1, nullptr).alloc == nullptr) {
			state.SkipWithError("object refused");
			break;
		}
		DUX4L_obj_commit(g_book.sm, obj, nullptr);
		if (DUX4L_slotmachine_sync(g_book.sm) != 0) {
			state.SkipWithError("sync failed");
			break;
		}
		DUX4L_obj_delete(g_book.sm, &obj);
	}
	state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()),
						   benchmark::Counter::kIsRate);
}
BENCHMARK(ObjectCreateCommitSync)->ThreadRange(1, 8)->UseRealTime()->MinTime(2.0);

// ---- The peer: one slot updated, committed and synced -----------------------------------

void SlotCommitSync(benchmark::State &state)
{
	const int idx = dux4l_sm_slot_new(g_book.sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
	if (idx < 0) {
		state.SkipWithError("no free slot");
		return;
	}
	dux4f_obj *obj = DUX4L_slot_obj(g_book.sm, static_cast<uint32_t>(idx));
	for (auto _ : state) {
		obj->zxid++;
		dux4l_sm_slot_commit(g_book.sm, static_cast<uint32_t>(idx), nullptr);
		if (DUX4L_slotmachine_sync(g_book.sm) != 0) {
			state.SkipWithError("sync failed");
			break;
		}
	}
	dux4l_sm_slot_freechain(g_book.sm, static_cast<uint32_t>(idx));
	state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()),
						   benchmark::Counter::kIsRate);
}
BENCHMARK(SlotCommitSync)->ThreadRange(1, 8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv)
{
	if (!g_book.Open(BenchDir(), "64M", "64M")) {
		fprintf(stderr, "dux4obj_bench: cannot create the book in %s\n",
			BenchDir().c_str());
		return 1;
	}
	g_unique = DUX4L_store_unique(g_book.store);
	if (DUX4L_slotmachine_start_alloc(g_book.sm, g_unique) != 0) {
		fprintf(stderr, "dux4obj_bench: the store's allocator did not start\n");
		return 1;
	}
	zt_bench::ResultsReporter reporter;
	const int rc = zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		printf("\nsynced creates/s, objects / one-slot commits (goal >= 0.8):\n");
		reporter.ForEachPair("ObjectCreateCommitSync/", "SlotCommitSync/", "ops",
				     [](const std::string &rest, double ours, double peer) {
					     printf("  %-28s %10.0f %10.0f  ratio %.2f\n",
						    rest.c_str(), ours, peer, ours / peer);
					     zt_bench::PrintRatioLine(rest, ours / peer);
				     });
	});
	g_book.Close();
	return rc;
}
