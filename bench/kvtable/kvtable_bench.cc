// libkvtable beside a sharded std::unordered_map: the same keys, the same operations, the
// same shard count; the ratios (table / map, operations per second) are printed last.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_results.h"
#include "kvtable/kvtable.h"

namespace {

constexpr int kKeys = 100000;
constexpr unsigned kShards = 65536;

std::vector<std::string> &Keys()
{
	static std::vector<std::string> keys = [] {
		std::vector<std::string> k;
		for (int i = 0; i < kKeys; i++)
			k.push_back("key:" + std::to_string(i * 7919));
		return k;
	}();
	return keys;
}

kvstore *Table()
{
	static kvstore *kv = [] {
		kvstore *t = kvstore_create(kShards, 0x5eed);
		for (const auto &k : Keys())
			kvstore_int64_set(t, k.data(), k.size(), 1, -1);
		return t;
	}();
	return kv;
}

class ShardedMap {
public:
	ShardedMap() : shards_(kShards) {}
	bool Get(const std::string &k, int64_t *v)
	{
		Shard &s = For(k);
		std::shared_lock<std::shared_mutex> g(s.mtx);
		auto it = s.map.find(k);
		if (it == s.map.end())
			return false;
		*v = it->second.load(std::memory_order_relaxed);
		return true;
	}
	void Set(const std::string &k, int64_t v)
	{
		Shard &s = For(k);
		std::unique_lock<std::shared_mutex> g(s.mtx);
		s.map[k].store(v, std::memory_order_relaxed);
	}
	int64_t FetchAdd(const std::string &k, int64_t v)
	{
		Shard &s = For(k);
		{
			std::shared_lock<std::shared_mutex> g(s.mtx);
			auto it = s.map.find(k);
			if (it != s.map.end())
				return it->second.fetch_add(v, std::memory_order_relaxed);
		}
		std::unique_lock<std::shared_mutex> g(s.mtx);
		return s.map[k].fetch_add(v, std::memory_order_relaxed);
	}

private:
	struct Shard {
		std::shared_mutex mtx;
		std::unordered_map<std::string, std::atomic<int64_t>> map;
	};
	Shard &For(const std::string &k) { return shards_[std::hash<std::string>()(k) % kShards]; }
	std::vector<Shard> shards_;
};

ShardedMap &Map()
{
	static ShardedMap *m = [] {
		auto *map = new ShardedMap;
		for (const auto &k : Keys())
			map->Set(k, 1);
		return map;
	}();
	return *m;
}

struct Rng {
	uint64_t s;
	explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
	uint32_t Next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return static_cast<uint32_t>(s);
	}
};

enum Op { kGet, kSet, kAdd, kMix };

void Table(benchmark::State &state, Op op)
{
	kvstore *kv = Table();
	const auto &keys = Keys();
	Rng rng(state.thread_index() + 1);
	int64_t v = 0;
	for (auto _ : state) {
		const std::string &k = keys[rng.Next() % kKeys];
		Op o = op == kMix ? (rng.Next() % 10 == 0 ? kSet : kGet) : op;
		switch (o) {
		case kGet: kvstore_int64_get(kv, k.data(), k.size(), &v, nullptr); break;
		case kSet: kvstore_int64_set(kv, k.data(), k.size(), v, -1); break;
		default:
			v += kvstore_int64_fetch_and_add(kv, k.data(), k.size(), 1, -1, nullptr);
			break;
		}
		benchmark::DoNotOptimize(v);
	}
	state.SetItemsProcessed(state.iterations());
}

void Map(benchmark::State &state, Op op)
{
	ShardedMap &m = Map();
	const auto &keys = Keys();
	Rng rng(state.thread_index() + 1);
	int64_t v = 0;
	for (auto _ : state) {
		const std::string &k = keys[rng.Next() % kKeys];
		Op o = op == kMix ? (rng.Next() % 10 == 0 ? kSet : kGet) : op;
		switch (o) {
		case kGet: m.Get(k, &v); break;
		case kSet: m.Set(k, v); break;
		default: v += m.FetchAdd(k, 1); break;
		}
		benchmark::DoNotOptimize(v);
	}
	state.SetItemsProcessed(state.iterations());
}

void Register()
{
	const std::pair<const char *, Op> ops[] = {
	    {"get", kGet}, {"set", kSet}, {"fetch_add", kAdd}, {"mix90_10", kMix}};
	for (const auto &o : ops) {
		for (int threads : {1, 2, 8}) {
			Op op = o.second;
			benchmark::RegisterBenchmark((std::string("table/") + o.first).c_str(),
						     [op](benchmark::State &s) { Table(s, op); })
			    ->Threads(threads)
			    ->UseRealTime();
			benchmark::RegisterBenchmark((std::string("map/") + o.first).c_str(),
						     [op](benchmark::State &s) { Map(s, op); })
			    ->Threads(threads)
			    ->UseRealTime();
		}
	}
}

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n%-32s %14s %14s %8s\n", "operation/threads", "table op/s", "map op/s",
		    "ratio");
	r.ForEachPair("table/", "map/", "items_per_second",
		      [](const std::string &op, double table, double map) {
			      std::printf("%-32s %14.0f %14.0f %8.2f\n", op.c_str(), table, map,
					  table / map);
			      zt_bench::PrintRatioLine(op, table / map);
		      });
}

}  // namespace

int main(int argc, char **argv)
{
	Table();
	Map();
	Register();
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
