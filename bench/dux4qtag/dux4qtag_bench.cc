// A qtag walk of k among N objects: the book's qtag index (default root bits) beside
// std::unordered_multimap from the 16-byte qtag to the reference, holding the same
// references. N objects of four qtags each, three of them unique; k of the objects carry
// the sought qtag as their fourth. Reports walks/s and, per reference held, the bytes of
// the forest's nodes plus the roots (ours) or of the map's nodes and buckets (peer).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_results.h"
#include "counting_alloc.h"
#include "dux4_bench_book.h"
#include "dux4/dux4l_qtag.h"
#include "dux4/dux4l_slotmachine.h"
#include "index/qtag.h"
#include "slot/sm.h"

namespace {

constexpr uint32_t kObjects = 200000;
constexpr uint32_t kQtagsPerObject = DUX4F_OBJ_DATA_MAX;

std::string BenchDir()
{
	const char *env = getenv("DUX4QTAG_BENCH_DIR");
	return env != nullptr ? env : DUX4QTAG_BENCH_DIR;
}

struct KeyHash {
	size_t operator()(const std::pair<uint64_t, uint64_t> &k) const
	{
		return static_cast<size_t>(k.first * 0x9e3779b97f4a7c15ull ^ k.second);
	}
};

// Bytes the peer allocates.
size_t g_map_bytes = 0;

using Key = std::pair<uint64_t, uint64_t>;
using PeerMap =
    std::unordered_multimap<Key, uint32_t, KeyHash, std::equal_to<Key>,
			    zt_bench::CountingAlloc<std::pair<const Key, uint32_t>, &g_map_bytes>>;

// The sought qtag of walk k.
Key Sought(uint32_t k)
{
	return {0x5eed5eed5eed0000ull + k, k};
}

// One population for every k: the book's index and the peer hold the same references.
// Objects 0..999 carry the qtag of k = 1000 as their fourth, the next 100 that of k = 100,
// and so on; consecutive slots spread each set over every slot root of its key.
struct Population {
	zt_bench::Dux4BenchBook book;
	PeerMap peer;
	double ours_bytes_per_ref = 0;
	double peer_bytes_per_ref = 0;

	bool Build()
	{
		if (!book.Open(BenchDir(), "64M", "16M"))
			return false;
		dux4l_slotmachine *sm = book.sm;
		std::mt19937_64 rng(4131);
		g_map_bytes = 0;
		uint32_t carriers_end = 0;
		std::vector<std::pair<uint32_t, Key>> sets;
		for (uint32_t k : {1000u, 100u, 10u, 1u}) {
			carriers_end += k;
			sets.push_back({carriers_end, Sought(k)});
		}
		for (uint32_t i = 0; i < kObjects; i++) {
			const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
			if (idx < 0)
				return false;
			dux4f_obj *obj = DUX4L_slot_obj(sm, static_cast<uint32_t>(idx));
			for (uint32_t q = 0; q < kQtagsPerObject; q++) {
				Key key{rng(), rng()};
				for (const auto &set : sets)
					if (q == kQtagsPerObject - 1 && i < set.first) {
						key = set.second;
						break;
					}
				dux4f_qtag *t = &obj->objdata[q].qtag;
				t->hash.uint64[0] = key.first;
				t->hash.uint64[1] = key.second;
				peer.emplace(key, static_cast<uint32_t>(idx) * 9 + q);
			}
			obj->n_qtag = kQtagsPerObject;
			dux4l_sm_qtag_register(sm, obj, kQtagsPerObject);
		}
		const double refs = static_cast<double>(kObjects) * kQtagsPerObject;
		ours_bytes_per_ref =
		    (static_cast<double>(book.book->zsc->g_qtag_bytes) +
		     static_cast<double>(sm->qtags.n_roots) * sizeof(dux4l_sm_qtag_root)) /
		    refs;
		peer_bytes_per_ref = static_cast<double>(g_map_bytes) / refs;
		return book.book->zsc->g_qtag_keys == kObjects * kQtagsPerObject;
	}
};

Population *g_pop = nullptr;

int Count(uint32_t, unsigned, void *priv)
{
	++*static_cast<uint32_t *>(priv);
	return 0;
}

void Ours(benchmark::State &state)
{
	const uint32_t k = static_cast<uint32_t>(state.range(0));
	const Key key = Sought(k);
	const uint64_t sought[2] = {key.first, key.second};
	for (auto _ : state) {
		uint32_t n = 0;
		dux4l_qtag_iter_ctx ctx;
		DUX4L_qtag_iter_prep(g_pop->book.sm, &ctx, sought, sizeof sought);
		DUX4L_qtag_iter(g_pop->book.sm, &ctx, Count, &n);
		if (n != k) {
			state.SkipWithError("walk missed a reference");
			break;
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.counters["bytes_per_element"] = g_pop->ours_bytes_per_ref;
}

void Peer(benchmark::State &state)
{
	const uint32_t k = static_cast<uint32_t>(state.range(0));
	const Key key = Sought(k);
	for (auto _ : state) {
		uint32_t n = 0;
		auto range = g_pop->peer.equal_range(key);
		for (auto it = range.first; it != range.second; ++it)
			Count(it->second / 9, it->second % 9, &n);
		if (n != k) {
			state.SkipWithError("walk missed a reference");
			break;
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.counters["bytes_per_element"] = g_pop->peer_bytes_per_ref;
}

BENCHMARK(Ours)
    ->Name("ours/walk")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(Peer)
    ->Name("peer/walk")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\nqtag walk of k among %u objects (%u qtags each)\n", kObjects,
		    kQtagsPerObject);
	std::printf("%-16s %14s %14s %8s %12s %12s\n", "walk", "ours walks/s", "peer walks/s",
		    "ratio", "ours B/ref", "peer B/ref");
	r.ForEachPair("ours/", "peer/", "items_per_second",
		      [&r](const std::string &op, double ours, double peer) {
			      const char *b = "bytes_per_element";
			      std::printf("%-16s %14.0f %14.0f %8.2f %12.1f %12.1f\n", op.c_str(),
					  ours, peer, ours / peer, r.Counter("ours/" + op, b),
					  r.Counter("peer/" + op, b));
			      zt_bench::PrintRatioLine(op, ours / peer);
		      });
}

}  // namespace

int main(int argc, char **argv)
{
	Population pop;
	if (!pop.Build()) {
		std::fprintf(stderr, "dux4qtag_bench: population failed\n");
		return 1;
	}
	g_pop = &pop;
	zt_bench::ResultsReporter reporter;
	const int rc =
	    zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
	g_pop = nullptr;
	return rc;
}
