// libdux4's indexes beside their plain peers, in one run:
//   qtree/...  insert, find and remove of 1M references in a qtree forest, beside std::set
//              with the same comparator (bytes per element for both)
//   lru/...    insert, touch and remove from 1, 2, 4 and 8 threads, beside a mutex-guarded
//              intrusive doubly linked list
//   lru_floor/...  only the read-modify-writes on lines every thread shares that the list's
//              algorithm makes per registration, beside the same peer: the bound of lru/
//   vary/...   ref_find of known vary specs, beside std::unordered_map<std::string>
// Ratios (ours / peer, operations per second) are printed last.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_results.h"
#include "counting_alloc.h"
#include "dux4/dux4l_lru.h"
#include "dux4/dux4l_qtree.h"
#include "dux4/dux4l_varylib.h"

namespace {

constexpr uint32_t kRefs = 1000000;

std::vector<uint64_t> &Keys()
{
	static std::vector<uint64_t> keys = [] {
		std::mt19937_64 rng(42);
		std::vector<uint64_t> k(kRefs);
		for (auto &v : k)
			v = rng();
		return k;
	}();
	return keys;
}

int QtreeCmp(void *priv, uint32_t a, uint32_t b)
{
	const uint64_t *k = static_cast<const uint64_t *>(priv);
	return k[a] < k[b] ? -1 : k[a] > k[b] ? 1 : 0;
}

// Bytes the std::set peer allocates.
size_t g_set_bytes = 0;
template <class T>
using CountingAlloc = zt_bench::CountingAlloc<T, &g_set_bytes>;

struct SetCmp {
	const uint64_t *k;
	bool operator()(uint32_t a, uint32_t b) const { return k[a] < k[b]; }
};

void BM_QtreeForest(benchmark::State &state)
{
	uint64_t *keys = Keys().data();
	double bytes = 0;
	for (auto _ : state) {
		dux4l_forest *forest = DUX4L_forest_new(kRefs);
		uint32_t root = DUX4L_QTREE_NIL;
		dux4l_qtree q;
		DUX4L_qtree_init(&q, forest);
		DUX4L_qtree_root(&q, &root);
		for (uint32_t i = 0; i < kRefs; i++)
			DUX4L_qtree_insert(&q, i, QtreeCmp, keys);
		bytes = (double)DUX4L_forest_bytes_used(forest) / kRefs;
		for (uint32_t i = 0; i < kRefs; i++)
			benchmark::DoNotOptimize(DUX4L_qtree_find(&q, i, QtreeCmp, keys));
		for (uint32_t i = 0; i < kRefs; i++) {
			DUX4L_qtree_find(&q, i, QtreeCmp, keys);
			DUX4L_qtree_remove(&q);
		}
		DUX4L_qtree_fini(&q);
		DUX4L_forest_destroy(&forest);
	}
	state.SetItemsProcessed(state.iterations() * 3 * kRefs);
	state.counters["bytes_per_element"] = bytes;
}

void BM_StdSet(benchmark::State &state)
{
	uint64_t *keys = Keys().data();
	double bytes = 0;
	for (auto _ : state) {
		g_set_bytes = 0;
		std::set<uint32_t, SetCmp, CountingAlloc<uint32_t>> set(SetCmp{keys});
		for (uint32_t i = 0; i < kRefs; i++)
			set.insert(i);
		bytes = (double)g_set_bytes / kRefs;
		for (uint32_t i = 0; i < kRefs; i++)
			benchmark::DoNotOptimize(set.find(i));
		for (uint32_t i = 0; i < kRefs; i++)
			set.erase(set.find(i));
	}
	state.SetItemsProcessed(state.iterations() * 3 * kRefs);
	state.counters["bytes_per_element"] = bytes;
}

// LRU: each thread owns its objects; per iteration one touch, and every eighth a remove
// and an insert.
constexpr int kPerThread = 20000;
ZSC_dux4_lru g_lru_stat;
dux4l_lru *g_lru;

struct alignas(8) LruObj {
	dux4l_lru_entry entry = DUX4L_LRU_ENTRY_UNDEF;
};

void BM_Lru(benchmark::State &state)
{
	std::vector<LruObj> objs(kPerThread);
	for (auto &o : objs)
		DUX4L_LRU_Insert(g_lru, &o.entry);
	uint32_t i = (uint32_t)state.thread_index() * 7919;
	for (auto _ : state) {
		LruObj &o = objs[i++ % kPerThread];
		if (i % 8 == 0) {
			DUX4L_LRU_Remove(g_lru, &o.entry);
			DUX4L_LRU_Insert(g_lru, &o.entry);
		} else {
			DUX4L_LRU_Touch(g_lru, &o.entry);
		}
	}
	for (auto &o : objs)
		if (o.entry != DUX4L_LRU_ENTRY_UNDEF)
			DUX4L_LRU_Remove(g_lru, &o.entry);
	state.SetItemsProcessed(state.iterations());
}

// Every registration (insert, touch) takes a number from the one sequence counter, adds 1
// to the newest block's count and to its claimed positions, and adds 1 to a host counter
// (c_reorder or g_length): four read-modify-writes on three lines that all threads share,
// in the order the algorithm fixes. This does those and nothing else; no implementation of
// the algorithm can pass it, so floor / peer bounds ours / peer.
struct alignas(64) FloorLines {
	alignas(64) std::atomic<uint32_t> seq{0};
	alignas(64) std::atomic<int8_t> count{0};
	std::atomic<int8_t> claimed{0};
	alignas(64) std::atomic<uint64_t> stat{0};
};
FloorLines g_floor;

void BM_LruFloor(benchmark::State &state)
{
	constexpr auto relaxed = std::memory_order_relaxed;
	for (auto _ : state) {
		g_floor.seq.fetch_add(1, relaxed);
		g_floor.count.fetch_add(1, relaxed);
		g_floor.claimed.fetch_add(1, relaxed);
		g_floor.stat.fetch_add(1, relaxed);
	}
	state.SetItemsProcessed(state.iterations());
}

struct ListNode {
	ListNode *prev = nullptr, *next = nullptr;
};
std::mutex g_list_mtx;
ListNode g_list_head;

void ListLink(ListNode *n)
{
	n->next = g_list_head.next;
	n->prev = &g_list_head;
	g_list_head.next->prev = n;
	g_list_head.next = n;
}
void ListUnlink(ListNode *n)
{
	n->prev->next = n->next;
	n->next->prev = n->prev;
}

void BM_MutexList(benchmark::State &state)
{
	std::vector<ListNode> objs(kPerThread);
	{
		std::lock_guard<std::mutex> g(g_list_mtx);
		for (auto &o : objs)
			ListLink(&o);
	}
	uint32_t i = (uint32_t)state.thread_index() * 7919;
	for (auto _ : state) {
		ListNode &o = objs[i++ % kPerThread];
		if (i % 8 == 0) {
			{
				std::lock_guard<std::mutex> g(g_list_mtx);
				ListUnlink(&o);
			}
			std::lock_guard<std::mutex> g(g_list_mtx);
			ListLink(&o);
		} else {
			std::lock_guard<std::mutex> g(g_list_mtx);
			ListUnlink(&o);
			ListLink(&o);
		}
	}
	std::lock_guard<std::mutex> g(g_list_mtx);
	for (auto &o : objs)
		ListUnlink(&o);
	state.SetItemsProcessed(state.iterations());
}

// Vary: 10000 vary specs of header-name lists.
std::vector<std::string> &Specs()
{
	static std::vector<std::string> specs = [] {
		std::vector<std::string> s;
		for (int i = 0; i < 10000; i++)
			s.push_back("accept-encoding,accept-language,x-variant-" +
				    std::to_string(i * 31));
		return s;
	}();
	return specs;
}

void BM_VaryRefFind(benchmark::State &state)
{
	dux4l_varylib *lib = DUX4L_varylib_new();
	for (const auto &s : Specs())
		DUX4L_varylib_ref_insert(lib, s.data(), (uint32_t)s.size());
	size_t i = 0;
	for (auto _ : state) {
		const std::string &s = Specs()[i++ % Specs().size()];
		benchmark::DoNotOptimize(DUX4L_varylib_ref_find(lib, s.data(), (uint32_t)s.size()));
	}
	DUX4L_varylib_destroy(&lib);
	state.SetItemsProcessed(state.iterations());
}

void BM_UnorderedMapFind(benchmark::State &state)
{
	std::unordered_map<std::string, uint32_t> map;
	for (const auto &s : Specs())
		map.emplace(s, (uint32_t)map.size());
	size_t i = 0;
	for (auto _ : state) {
		const std::string &s = Specs()[i++ % Specs().size()];
		auto it = map.find(s);
		it->second++;
		benchmark::DoNotOptimize(it);
	}
	state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_QtreeForest)->Name("ours/qtree/insert_find_remove_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSet)->Name("peer/qtree/insert_find_remove_1M")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lru)
    ->Name("ours/lru/insert_touch_remove")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_MutexList)
    ->Name("peer/lru/insert_touch_remove")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LruFloor)
    ->Name("floor/lru/insert_touch_remove")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_VaryRefFind)->Name("ours/vary/ref_find");
BENCHMARK(BM_UnorderedMapFind)->Name("peer/vary/ref_find");

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n%-48s %14s %14s %8s\n", "operation", "ours op/s", "peer op/s", "ratio");
	r.ForEachPair("ours/", "peer/", "items_per_second",
		      [&r](const std::string &op, double ours, double peer) {
			      std::printf("%-48s %14.0f %14.0f %8.2f\n", op.c_str(), ours, peer,
					  ours / peer);
			      zt_bench::PrintRatioLine(op, ours / peer);
			      const char *bytes = "bytes_per_element";
			      if (r.Has("ours/" + op, bytes) && r.Has("peer/" + op, bytes)) {
				      const double ob = r.Counter("ours/" + op, bytes),
						   pb = r.Counter("peer/" + op, bytes);
				      std::printf("%-48s %14.1f %14.1f %8.2f\n",
						  "  bytes per element", ob, pb, ob / pb);
			      }
		      });
	// The floor against the same peer runs, under a key of its own.
	r.ForEachPair("floor/", "peer/", "items_per_second",
		      [](const std::string &op, double floor, double peer) {
			      const std::string key = "lru_floor" + op.substr(op.find('/'));
			      std::printf("%-48s %14.0f %14.0f %8.2f\n", key.c_str(), floor, peer,
					  floor / peer);
			      zt_bench::PrintRatioLine(key, floor / peer);
		      });
}

}  // namespace

int main(int argc, char **argv)
{
	Keys();
	Specs();
	g_list_head.next = g_list_head.prev = &g_list_head;
	g_lru = DUX4L_LRU_New(8 * kPerThread * 2, &g_lru_stat, 0);
	zt_bench::ResultsReporter reporter;
	const int rc = zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		PrintRatios(reporter);
		std::printf("lru capacity refusals during the run: %lu, yields: %lu\n",
			    (unsigned long)g_lru_stat.c_capacity_error,
			    (unsigned long)g_lru_stat.c_yield);
	});
	DUX4L_LRU_Destroy(&g_lru);
	return rc;
}
