// libkvtable beside a sharded std::unordered_map: the same keys, the same operations, the
// same shard count; the ratios (table / map, operations per second) are printed last.
//
// Beside them runs the table's floor (floor/...): only the work the table's structure makes
// every operation do, written out without the library. It reads the monotonic clock (the
// expiry test needs "now"), hashes the key with the seeded DJB2, finds the key's bucket in
// an array of the exported buckets (240 bytes each: the read-write lock, the upgrade mutex,
// the journal's fields, the tree root), takes the bucket's read-write lock for reading (the
// upgrade mutex for a set), walks the bucket's red-black tree of entries laid out as the
// exported entry (176 bytes, the key copy after it, starting on a cache line), tests the
// expiry and reads, adds or stores the value. It keeps every advantage the library has
// (huge pages under the buckets, the same prefetches) and drops every check the library
// adds (magics, claim bookkeeping, counters, the journal test), so floor / map bounds
// table / map from above.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <array>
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
#include "zeltrop/zrbtree.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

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

class Floor {
public:
	Floor()
	{
		size_t bytes = kShards * sizeof(kvstore_bucket);
		size_t len = (bytes + kHuge - 1) / kHuge * kHuge;
		buckets_ = static_cast<kvstore_bucket *>(aligned_alloc(kHuge, len));
		(void)madvise(buckets_, len, MADV_HUGEPAGE);
		memset(buckets_, 0, len);
		for (unsigned i = 0; i < kShards; i++) {
			pthread_rwlock_init(&buckets_[i].rwl, nullptr);
			ZSYNC_mtx_init(&buckets_[i].ul, nullptr);
		}
		for (const auto &k : Keys()) {
			uint32_t h = Hash(k.data(), k.size());
			size_t size = (sizeof(kvstore_entry) + k.size() + 63) / 64 * 64;
			auto *e = static_cast<kvstore_entry *>(aligned_alloc(64, size));
			memset(e, 0, size);
			e->type = KVSTORE_TYPE_INT64;
			e->khash = h;
			e->key = e + 1;
			memcpy(e->key, k.data(), k.size());
			e->klen = k.size();
			e->t_expire_at = -1;
			e->int64 = 1;
			Tree::insert(buckets_[h % kShards].tree.rbh_root, e);
		}
	}
	// The key's bytes and length are read before the clock, as a call of the table's
	// interface has them in its arguments, and the bucket's lines are asked for before the
	// clock is read, as the table does.
	bool Get(const std::string &k, int64_t *v)
	{
		Key key{k.data(), k.size()};
		uint32_t h = Hash(key.p, key.n);
		kvstore_bucket *b = Bucket(h, false);
		ztim_mono now = ZTIM_mono();
		pthread_rwlock_rdlock(&b->rwl);
		kvstore_entry *e = Find(b, h, key);
		bool live = e != nullptr && Live(e, now);
		if (live)
			*v = __atomic_load_n(&e->int64, __ATOMIC_RELAXED);
		pthread_rwlock_unlock(&b->rwl);
		return live;
	}
	void Set(const std::string &k, int64_t v)
	{
		Key key{k.data(), k.size()};
		uint32_t h = Hash(key.p, key.n);
		kvstore_bucket *b = Bucket(h, true);
		ztim_mono now = ZTIM_mono();
		ZSYNC_mtx_lock(&b->ul);
		kvstore_entry *e = Find(b, h, key);
		if (e != nullptr && Live(e, now)) {  // every key is present and live
			ztim_mono never = -1;
			__atomic_store(&e->t_expire_at, &never, __ATOMIC_RELAXED);
			__atomic_store_n(&e->int64, v, __ATOMIC_RELAXED);
		}
		ZSYNC_mtx_unlock(&b->ul);
	}
	int64_t FetchAdd(const std::string &k, int64_t v)
	{
		Key key{k.data(), k.size()};
		uint32_t h = Hash(key.p, key.n);
		kvstore_bucket *b = Bucket(h, false);
		ztim_mono now = ZTIM_mono();
		pthread_rwlock_rdlock(&b->rwl);
		kvstore_entry *e = Find(b, h, key);
		int64_t old = 0;
		if (e != nullptr && Live(e, now))
			old = __atomic_fetch_add(&e->int64, v, __ATOMIC_RELAXED);
		pthread_rwlock_unlock(&b->rwl);
		return old;
	}

private:
	static constexpr size_t kHuge = size_t{2} << 20;
	struct Key {
		const char *p;
		size_t n;
	};
	struct Link {
		static auto &link(kvstore_entry *e) { return e->klink; }
		static int cmp(const kvstore_entry *a, const kvstore_entry *b)
		{
			if (a->khash != b->khash)
				return a->khash < b->khash ? -1 : 1;
			if (a->klen != b->klen)
				return a->klen < b->klen ? -1 : 1;
			return memcmp(a->key, b->key, a->klen);
		}
	};
	using Tree = zrb::Tree<kvstore_entry, Link>;

	// DJB2 over the key, then over the four seed bytes, eight steps at a time.
	static uint32_t Hash(const char *p, size_t n)
	{
		constexpr auto k33 = [] {
			std::array<uint32_t, 9> p{1};
			for (size_t i = 1; i < p.size(); i++)
				p[i] = p[i - 1] * 33u;
			return p;
		}();
		uint32_t h = 5381;
		const auto *u = reinterpret_cast<const unsigned char *>(p);
		for (; n >= 8; u += 8, n -= 8)
			h = h * k33[8] + u[0] * k33[7] + u[1] * k33[6] + u[2] * k33[5] +
			    u[3] * k33[4] + u[4] * k33[3] + u[5] * k33[2] + u[6] * k33[1] + u[7];
		for (; n > 0; u++, n--)
			h = h * 33 + *u;
		// The seed 0x5eed as its bytes in memory order: ed 5e 00 00.
		return h * k33[4] + 0xedu * k33[3] + 0x5eu * k33[2];
	}
	kvstore_bucket *Bucket(uint32_t h, bool upgrade)
	{
		kvstore_bucket *b = &buckets_[h % kShards];
		__builtin_prefetch(b, 1);
		__builtin_prefetch(reinterpret_cast<char *>(&b->rwl) + sizeof b->rwl - 1, 1);
		if (upgrade)
			__builtin_prefetch(&b->ul, 1);
		__builtin_prefetch(&b->tree);
		return b;
	}
	static kvstore_entry *Find(kvstore_bucket *b, uint32_t h, Key k)
	{
		for (kvstore_entry *e = b->tree.rbh_root; e != nullptr;) {
			__builtin_prefetch(&e->t_expire_at);
			__builtin_prefetch(&e->int64);
			int c = h != e->khash    ? (h < e->khash ? -1 : 1)
				: k.n != e->klen ? (k.n < e->klen ? -1 : 1)
						 : memcmp(k.p, e->key, k.n);
			if (c == 0)
				return e;
			e = c < 0 ? e->klink.rbe_left : e->klink.rbe_right;
		}
		return nullptr;
	}
	static bool Live(const kvstore_entry *e, ztim_mono now)
	{
		ztim_mono t;
		__atomic_load(&e->t_expire_at, &t, __ATOMIC_RELAXED);
		return t < 0 || t >= now;
	}
	kvstore_bucket *buckets_;
};

Floor &TheFloor()
{
	static Floor *f = [] {
		auto *floor = new Floor;
		// A floor that missed keys would be timing less than the table does.
		int64_t v;
		for (const auto &k : Keys())
			if (!floor->Get(k, &v) || v != 1) {
				std::fprintf(stderr, "floor: key %s not found\n", k.c_str());
				std::abort();
			}
		return floor;
	}();
	return *f;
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

// The map and the floor, through the same three calls.
template <class Store>
void StoreRun(benchmark::State &state, Store &store, Op op)
{
	const auto &keys = Keys();
	Rng rng(state.thread_index() + 1);
	int64_t v = 0;
	for (auto _ : state) {
		const std::string &k = keys[rng.Next() % kKeys];
		Op o = op == kMix ? (rng.Next() % 10 == 0 ? kSet : kGet) : op;
		switch (o) {
		case kGet: store.Get(k, &v); break;
		case kSet: store.Set(k, v); break;
		default: v += store.FetchAdd(k, 1); break;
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
			benchmark::RegisterBenchmark(
			    (std::string("map/") + o.first).c_str(),
			    [op](benchmark::State &s) { StoreRun(s, Map(), op); })
			    ->Threads(threads)
			    ->UseRealTime();
			benchmark::RegisterBenchmark(
			    (std::string("floor/") + o.first).c_str(),
			    [op](benchmark::State &s) { StoreRun(s, TheFloor(), op); })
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
	// The floor against the same map runs, under keys of its own.
	r.ForEachPair("floor/", "map/", "items_per_second",
		      [](const std::string &op, double floor, double map) {
			      const std::string key = "floor/" + op;
			      std::printf("%-32s %14.0f %14.0f %8.2f\n", key.c_str(), floor, map,
					  floor / map);
			      zt_bench::PrintRatioLine(key, floor / map);
		      });
}

}  // namespace

int main(int argc, char **argv)
{
	Table();
	Map();
	TheFloor();
	Register();
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
