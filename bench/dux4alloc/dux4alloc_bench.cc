// Allocations of one unit per request from 1 to 8 threads: the store's allocator (each
// thread filling objects of its own, four extents a head slot) beside a best fit in a
// mutex-guarded std::multimap that starts from the same free extents (every segment cut
// into runs of at most 2048 units), and three floors: only the work the allocator's design
// makes every request do, on plain structures, without and with the checks the design
// asks for, and the checked one again on the structures the design fixes. Reports
// allocations/s over all threads and, at the end, the ratio of each thread count, ours and
// the floors' against the peer. Each thread of a run keeps a processor of its own (pin.h),
// for all five alike. Each figure is the median of five runs, the runs of all five taken
// in a random order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_results.h"
#include "dux4_bench_book.h"
#include "pin.h"
#include "dux4/dux4l_slotmachine.h"
#include "obj/alloc_int.h"
#include "obj/space.h"
#include "slot/sm.h"

namespace {

constexpr int kIterations = 100000;  // per thread and run
// A run lasts milliseconds, and a run's first allocations meet a book just made: the median
// of several runs stands for each figure.
constexpr int kRepetitions = 5;
constexpr unsigned kObjsPerThread = 64;  // reused: an object whose head is full is emptied

// The runs every contender makes: 1 to 8 threads, each count timed by the wall clock over
// a fixed number of requests, repeated, and reported as the aggregates of the repetitions.
void EveryThreadCount(benchmark::internal::Benchmark *b)
{
	b->ThreadRange(1, 8)
	    ->UseRealTime()
	    ->Iterations(kIterations)
	    ->Repetitions(kRepetitions)
	    ->ReportAggregatesOnly(true);
}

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
		// The journal thread clears its write buffer once it starts: tens of megabytes
		// of fresh pages, which would otherwise be faulted in and zeroed on a core of
		// the run while it measures. One synced commit is written only after that.
		dux4l_sm_slot_commitchain(sm, first->hdr.idx);
		return DUX4L_slotmachine_sync(sm) == 0;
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
	zt_bench::UnpinThisThread();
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
	zt_bench::PinBenchmarkThread(state.thread_index(), state.threads());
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
BENCHMARK(StoreAllocator)->Setup(SetupBook)->Teardown(TeardownBook)->Apply(EveryThreadCount);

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
	zt_bench::UnpinThisThread();
	g_fit.free.clear();
	const uint64_t units = (4ull << 30) / DUX4F_PAGE;
	for (uint64_t off = 0; off < units; off += DUX4L_SM_ALLOC_MAX_BY4K)
		g_fit.free.emplace(DUX4L_SM_ALLOC_MAX_BY4K, off);
}

void MultimapBestFit(benchmark::State &state)
{
	zt_bench::PinBenchmarkThread(state.thread_index(), state.threads());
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
BENCHMARK(MultimapBestFit)->Setup(SetupBestFit)->Apply(EveryThreadCount);

// ---- The floors -------------------------------------------------------------------------

// What one of the requests above must do whatever the implementation, on plain structures
// with nothing else: before the lock, the object's extents walked into the segments they
// touch; under the one store mutex, the class picked from the per-class counts, the top
// extent of the class's first array cut (a rest of the same class left in place), the
// new entry written into the object's slot, the segment counted into the object's list
// and, when new to it, the object appended to the segment's list; the store's, the
// segment's and the host's counts raised on the lines the counters live on. No checks, no
// queue, no debug map: floor / peer bounds what any implementation of the design can
// reach against the peer.
//
// The checked floor adds what the design asks of every request besides: the wrapped store
// mutex, which asserts who holds it on every operation; the assertions on the store, the
// slot machine, the object's slot, the request's sizes, the chain's end, the class count,
// the map, the extent's class, the receiving slot and the segment number; the reserve and
// per-class counts kept as extents change class, the map's reserve check after the cut,
// and the truncated-allocation count. Failing checks end the process, so none may be left
// out of a build: checked floor / peer is the bound the design sets on plain structures.
//
// The structural floor keeps the checked floor's work and checks but holds the free extents
// and the segments' object lists as the design fixes them: a free map per segment in a
// list, each class a list of arrays of 6 (recycled, allocated 47 at a time), and the
// pooled lists of 9 of the slot machine. Its ratio is the bound without any freedom of
// representation left.
//
// The store's reserve hovers about its target during a run, so 2-3 % of the store's
// requests wake its mapping thread; no floor does (leaving the wake-up out of the store's
// request moved its ratio by about 0.03).
constexpr uint32_t kFloorClasses = 12;
constexpr uint64_t kFloorSegUnits = 1u << 16;  // sixteen segments of 256 MB, as the store has
constexpr uint32_t kFloorSegs = 16;
constexpr uint32_t kFloorReserveClassMin = 7;  // a 512 KB reserve chunk
constexpr uint32_t kFloorObjType = DUX4F_SLOT_OBJ;
constexpr uint32_t kFloorMaxSlots = 1u << 20;
#define FLOOR_STORE_MAGIC 0x5f100e01u
#define FLOOR_SM_MAGIC 0x5f100e02u
#define FLOOR_MAP_MAGIC 0x5f100e03u

struct FloorSeg {
	alignas(64) uint64_t store_off_by4k;
	uint32_t size_by4k;
	uint32_t used_by4k;
	uint32_t n_chunks;
	std::vector<std::pair<uint32_t, uint32_t>> objslots;
	// The structural floor's list of the segment's objects: the pooled lists of 9.
	alignas(64) dux4l_slist slist;
};

// The structures the design fixes for the free extents, for the structural floor: one free
// map per segment, published in order, each class a list of arrays of 6 extents, and the
// spare arrays, allocated 47 at a time.
struct FloorMaps {
	dux4l_sm_freemap_head maps;
	ext_array_head free_arrays;
	std::vector<std::unique_ptr<ext_array_set>> sets;
	std::vector<std::unique_ptr<dux4l_sm_freemap>> owned;
	dux4l_slist_pool *pool = nullptr;

	ext_array *GetArray()
	{
		ext_array *arr = STAILQ_FIRST(&free_arrays);
		if (arr == NULL) {
			sets.push_back(std::make_unique<ext_array_set>());
			for (unsigned i = 1; i < DUX4L_SM_EXT_ARRAY_SET_N; i++)
				STAILQ_INSERT_TAIL(&free_arrays, &sets.back()->arrays[i], list);
			arr = &sets.back()->arrays[0];
		} else {
			STAILQ_REMOVE_HEAD(&free_arrays, list);
		}
		memset(arr->a, 0, sizeof arr->a);
		return arr;
	}
	// Into the first empty entry of the class's first array, or a new first array.
	void Put(dux4l_sm_freemap *map, unsigned c, uint32_t off_in_seg, uint32_t len)
	{
		ext_array *arr = STAILQ_FIRST(&map->cls[c].head);
		const unsigned k = map->cls[c].n % DUX4L_SM_EXT_ARRAY_N;
		if (arr == NULL || k == 0) {
			arr = GetArray();
			STAILQ_INSERT_HEAD(&map->cls[c].head, arr, list);
		}
		arr->a[k] = ext_free_make(off_in_seg, len);
		map->cls[c].n++;
	}
};

struct FloorStore {
	alignas(64) std::mutex mtx;
	alignas(64) uint32_t mapped[kFloorClasses];
	uint64_t reserve_by4k;
	// Per class the extents of its arrays, the first array's top last.
	alignas(64) std::vector<uint32_t> cls[kFloorClasses];
	alignas(64) uint64_t used_by4k;
	uint64_t n_chunks;
	FloorSeg segs[kFloorSegs];
	// The host's counters a request writes.
	alignas(64) uint64_t g_allocations;
	uint64_t g_bytes_used;
	uint64_t g_bytes_unused;
	uint64_t g_slist_usage;
	uint64_t c_allocation_success;
	// What only the checked floor reads and writes.
	alignas(64) zsync_mtx checked_mtx;
	uint32_t magic;
	uint32_t sm_magic;
	uint32_t map_magic;
	uint32_t store_id;
	uint32_t n_segs;
	uint64_t size_by4k;
	uint64_t reserve_size_by4k;
	alignas(64) uint64_t g_reserve_bytes;
	uint64_t c_allocation_success_truncated;
	uint64_t g_reserve_class[kFloorClasses];
};

struct FloorObj {
	alignas(64) uint32_t idx;
	unsigned n_alloc;
	struct {
		uint64_t off_by4k;
		uint32_t size_by4k;
	} ext[4];
	uint32_t type;
	uint32_t store_id;
	uint32_t chain_next;
};

FloorStore g_floor;
FloorMaps g_floor_maps;
std::vector<std::vector<FloorObj>> g_floor_objs;

uint32_t FloorClass(uint32_t len)
{
	const auto c = static_cast<uint32_t>(31 - __builtin_clz(len));
	return c < kFloorClasses ? c : kFloorClasses - 1;
}

// An extent of class c joins (+1) or leaves (-1) the mapped ones.
void FloorAccountClass(FloorStore &fs, uint32_t c, int delta)
{
	if (delta < 0)
		ZAS_assert(fs.g_reserve_class[c] > 0);
	fs.g_reserve_class[c] += static_cast<uint64_t>(delta);
	if (c >= kFloorReserveClassMin) {
		if (delta < 0)
			ZAS_assert(fs.reserve_by4k >= (1u << c));
		fs.reserve_by4k += static_cast<uint64_t>(delta * (1 << c));
		fs.g_reserve_bytes += static_cast<uint64_t>(delta * (1 << c)) * DUX4F_PAGE;
	}
}

void SetupFloor(const benchmark::State &state)
{
	zt_bench::UnpinThisThread();
	FloorStore &fs = g_floor;
	for (auto &c : fs.cls)
		c.clear();
	for (auto &m : fs.mapped)
		m = 0;
	for (auto &c : fs.g_reserve_class)
		c = 0;
	fs.reserve_by4k = 0;
	const uint64_t units = (4ull << 30) / DUX4F_PAGE;
	// The allocator's thread maps the segments in order; the first map is used first.
	for (uint64_t off = units; off > 0; off -= DUX4L_SM_ALLOC_MAX_BY4K)
		fs.cls[kFloorClasses - 1].push_back(static_cast<uint32_t>(
		    (off - DUX4L_SM_ALLOC_MAX_BY4K) << 12 | DUX4L_SM_ALLOC_MAX_BY4K));
	fs.mapped[kFloorClasses - 1] = static_cast<uint32_t>(fs.cls[kFloorClasses - 1].size());
	fs.g_reserve_class[kFloorClasses - 1] = fs.mapped[kFloorClasses - 1];
	fs.reserve_by4k = units;
	fs.g_reserve_bytes = units * DUX4F_PAGE;
	// Reached throughout a run: no request wakes a thread.
	fs.reserve_size_by4k = units / 2;
	for (unsigned g = 0; g < kFloorSegs; g++) {
		fs.segs[g].store_off_by4k = g * kFloorSegUnits;
		fs.segs[g].size_by4k = kFloorSegUnits;
		fs.segs[g].used_by4k = 0;
		fs.segs[g].n_chunks = 0;
		fs.segs[g].objslots.clear();
	}
	fs.used_by4k = fs.n_chunks = 0;
	FloorMaps &fm = g_floor_maps;
	if (fm.pool == nullptr)
		fm.pool = dux4l_slist_pool_new();
	for (FloorSeg &seg : fs.segs) {
		if (seg.slist.arrays.first != nullptr)
			dux4l_slist_reset(&seg.slist, fm.pool);
		dux4l_slist_init(&seg.slist);
	}
	TAILQ_INIT(&fm.maps);
	STAILQ_INIT(&fm.free_arrays);
	fm.sets.clear();
	fm.owned.clear();
	for (unsigned g = 0; g < kFloorSegs; g++) {
		fm.owned.push_back(std::make_unique<dux4l_sm_freemap>());
		dux4l_sm_freemap *map = fm.owned.back().get();
		map->magic = DUX4L_SM_FREEMAP_MAGIC;
		map->segno = g;
		for (auto &cl : map->cls) {
			STAILQ_INIT(&cl.head);
			cl.n = 0;
		}
		for (uint32_t off = 0; off < kFloorSegUnits; off += DUX4L_SM_ALLOC_MAX_BY4K)
			fm.Put(map, kFloorClasses - 1, off, DUX4L_SM_ALLOC_MAX_BY4K);
		TAILQ_INSERT_TAIL(&fm.maps, map, list);
	}
	static std::once_flag mutex_made;
	std::call_once(mutex_made, [&] { ZSYNC_mtx_init(&fs.checked_mtx, NULL); });
	fs.magic = FLOOR_STORE_MAGIC;
	fs.sm_magic = FLOOR_SM_MAGIC;
	fs.map_magic = FLOOR_MAP_MAGIC;
	fs.store_id = 1;
	fs.n_segs = kFloorSegs;
	fs.size_by4k = units;
	g_floor_objs.assign(static_cast<size_t>(state.threads()), {});
	uint32_t idx = 0;
	for (auto &objs : g_floor_objs) {
		objs.resize(kObjsPerThread);
		for (FloorObj &o : objs) {
			o.idx = idx++;
			o.type = kFloorObjType;
			o.store_id = fs.store_id;
			o.chain_next = DUX4F_SLOTCHAIN_END;
		}
	}
}

// Extents are kept as store offset << 12 | length (a free extent never exceeds 2048 units),
// or with kPartStructures in the free maps of g_floor_maps.
template <bool kChecked, bool kPartStructures = false>
void RunFloor(benchmark::State &state)
{
	zt_bench::PinBenchmarkThread(state.thread_index(), state.threads());
	FloorStore &fs = g_floor;
	FloorMaps &fm = g_floor_maps;
	std::vector<FloorObj> &objs = g_floor_objs[static_cast<size_t>(state.thread_index())];
	const uint32_t min_by4k = 1, size_by4k = 1;
	size_t next = 0;
	for (auto _ : state) {
		FloorObj &o = objs[next];
		if (o.n_alloc == 4)
			o.n_alloc = 0;
		if constexpr (kChecked) {
			FloorStore *store = &fs;
			ZAS_check_obj(store, FLOOR_STORE_MAGIC);
			ZAS_assert(store->sm_magic == FLOOR_SM_MAGIC);
			FloorObj *obj = &o;
			ZAS_assert(obj != NULL);
			ZAS_assert(obj->type == kFloorObjType && obj->idx < kFloorMaxSlots);
			ZAS_assert(obj->store_id == fs.store_id);
			ZAS_assert(min_by4k > 0 && min_by4k <= size_by4k);
			ZAS_assert(obj->n_alloc <= 4);
			ZAS_assert(obj->chain_next == DUX4F_SLOTCHAIN_END);
		}
		// The object's segments, before the lock.
		uint32_t segno[4], seg_n = 0;
		for (unsigned i = 0; i < o.n_alloc; i++) {
			if constexpr (kChecked)
				ZAS_assert(o.ext[i].off_by4k + o.ext[i].size_by4k <= fs.size_by4k);
			const auto g = static_cast<uint32_t>(o.ext[i].off_by4k / kFloorSegUnits);
			bool known = false;
			for (uint32_t j = 0; j < seg_n; j++)
				known |= segno[j] == g;
			if (!known)
				segno[seg_n++] = g;
		}
		if constexpr (kChecked) {
			ZSYNC_mtx_lock(&fs.checked_mtx);
			ZSYNC_mtx_assert_held(&fs.checked_mtx);
			ZAS_assert(min_by4k > 0 && min_by4k <= size_by4k);
		} else {
			fs.mtx.lock();
		}
		uint32_t ci = 0;
		while (ci < kFloorClasses && fs.mapped[ci] == 0)
			ci++;
		const bool out_of_space = ci == kFloorClasses;
		if (!out_of_space) {
			if constexpr (kChecked) {
				ZAS_assert(fs.mapped[ci] > 0);
				ZAS_assert(fs.map_magic == FLOOR_MAP_MAGIC);
				if constexpr (!kPartStructures)
					ZAS_assert(!fs.cls[ci].empty());
			}
			uint32_t *top = nullptr;
			ext_free *fe = nullptr;
			dux4l_sm_freemap *map = nullptr;
			uint32_t len;
			uint64_t off;
			if constexpr (kPartStructures) {
				TAILQ_FOREACH(map, &fm.maps, list)
				if (!STAILQ_EMPTY(&map->cls[ci].head))
					break;
				if constexpr (kChecked)
					ZAS_check_obj(map, DUX4L_SM_FREEMAP_MAGIC);
				ext_array *arr = STAILQ_FIRST(&map->cls[ci].head);
				fe = &arr->a[(map->cls[ci].n - 1) % DUX4L_SM_EXT_ARRAY_N];
				len = ext_free_len(*fe);
				off = map->segno * kFloorSegUnits + ext_free_off(*fe);
			} else {
				top = &fs.cls[ci].back();
				len = *top & 0xfff;
				off = *top >> 12;
			}
			if constexpr (kChecked)
				ZAS_assert((1u << ci) <= len &&
					   (ci == kFloorClasses - 1 || len < (2u << ci)));
			const uint32_t rest = len - 1;
			const bool rest_in_place = rest > 0 && FloorClass(rest) == ci;
			if (rest_in_place) {
				if constexpr (kPartStructures)
					*fe = ext_free_make(ext_free_off(*fe) + 1, rest);
				else
					*top = static_cast<uint32_t>((off + 1) << 12 | rest);
			} else {
				if constexpr (kPartStructures) {
					*fe = 0;
					if (--map->cls[ci].n % DUX4L_SM_EXT_ARRAY_N == 0) {
						ext_array *arr = STAILQ_FIRST(&map->cls[ci].head);
						STAILQ_REMOVE_HEAD(&map->cls[ci].head, list);
						STAILQ_INSERT_HEAD(&fm.free_arrays, arr, list);
					}
				} else {
					fs.cls[ci].pop_back();
				}
				fs.mapped[ci]--;
				if constexpr (kChecked)
					FloorAccountClass(fs, ci, -1);
				if (rest > 0) {
					const uint32_t c = FloorClass(rest);
					if constexpr (kPartStructures)
						fm.Put(map, c,
						       static_cast<uint32_t>(
							   off + 1 - map->segno * kFloorSegUnits),
						       rest);
					else
						fs.cls[c].push_back(
						    static_cast<uint32_t>((off + 1) << 12 | rest));
					fs.mapped[c]++;
					if constexpr (kChecked)
						FloorAccountClass(fs, c, +1);
				}
			}
			if constexpr (kChecked) {
				ZAS_assert(o.type == kFloorObjType);
				ZAS_assert(o.n_alloc < 4);
			}
			o.ext[o.n_alloc].off_by4k = off;
			o.ext[o.n_alloc].size_by4k = 1;
			o.n_alloc++;
			const auto g = static_cast<uint32_t>(off / kFloorSegUnits);
			if constexpr (kChecked)
				ZAS_assert(g < fs.n_segs);
			FloorSeg &seg = fs.segs[g];
			bool known = false;
			for (uint32_t j = 0; j < seg_n; j++)
				known |= segno[j] == g;
			if (!known) {
				if constexpr (kPartStructures) {
					dux4l_slist_append(&seg.slist, fm.pool, o.idx, o.idx);
					fs.g_slist_usage = dux4l_slist_pool_usage(fm.pool);
				} else {
					seg.objslots.emplace_back(o.idx, o.idx);
					fs.g_slist_usage = seg.objslots.capacity();
				}
			}
			fs.used_by4k++;
			fs.n_chunks++;
			seg.used_by4k++;
			seg.n_chunks++;
			fs.g_allocations++;
			fs.g_bytes_used += DUX4F_PAGE;
			fs.g_bytes_unused -= DUX4F_PAGE;
			if constexpr (kChecked) {
				// The map gives up its segment when no reserve-class extent is left
				// in it; below the reserve the mapping thread is woken.
				if (!(rest_in_place && ci >= kFloorReserveClassMin)) {
					bool holds_reserve = false;
					for (uint32_t c = kFloorReserveClassMin; c < kFloorClasses;
					     c++)
						holds_reserve |= fs.mapped[c] > 0;
					benchmark::DoNotOptimize(holds_reserve);
				}
				benchmark::DoNotOptimize(fs.reserve_by4k < fs.reserve_size_by4k);
				ZAS_assert(o.ext[o.n_alloc - 1].size_by4k >= min_by4k);
			}
			fs.c_allocation_success++;
			if constexpr (kChecked)
				if (o.ext[o.n_alloc - 1].size_by4k < size_by4k)
					fs.c_allocation_success_truncated++;
		}
		if constexpr (kChecked)
			ZSYNC_mtx_unlock(&fs.checked_mtx);
		else
			fs.mtx.unlock();
		if (out_of_space) {
			state.SkipWithError("out of space");
			break;
		}
		next = (next + 1) % objs.size();
	}
	state.counters["allocs"] = benchmark::Counter(static_cast<double>(state.iterations()),
						      benchmark::Counter::kIsRate);
}

void FloorAllocator(benchmark::State &state)
{
	RunFloor<false>(state);
}
BENCHMARK(FloorAllocator)->Setup(SetupFloor)->Apply(EveryThreadCount);

void CheckedFloorAllocator(benchmark::State &state)
{
	RunFloor<true>(state);
}
BENCHMARK(CheckedFloorAllocator)->Setup(SetupFloor)->Apply(EveryThreadCount);

void StructuralFloorAllocator(benchmark::State &state)
{
	RunFloor<true, true>(state);
}
BENCHMARK(StructuralFloorAllocator)->Setup(SetupFloor)->Apply(EveryThreadCount);

// One line per thread count: ours (or a floor) beside the peer, and the ratio line the
// performance table reads, its key led by `key_prefix`.
void PrintRatios(const zt_bench::ResultsReporter &reporter, const char *title,
		 const std::string &ours_prefix, const std::string &key_prefix)
{
	printf("\n%s:\n", title);
	reporter.ForEachPair(ours_prefix, "MultimapBestFit/", "allocs",
			     [&](const std::string &rest, double ours, double peer) {
				     printf("  %-28s %12.0f %12.0f  ratio %.2f\n", rest.c_str(),
					    ours, peer, ours / peer);
				     zt_bench::PrintRatioLine(key_prefix + rest, ours / peer);
			     });
}

}  // namespace

int main(int argc, char **argv)
{
	// The runs of the four take turns in a random order, so that a slow spell of the
	// machine falls on all of them alike; a flag on the command line still decides.
	std::vector<char *> args(argv, argv + argc);
	char interleave[] = "--benchmark_enable_random_interleaving=true";
	args.insert(args.begin() + 1, interleave);
	args.push_back(nullptr);
	argc = static_cast<int>(args.size()) - 1;
	argv = args.data();
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		PrintRatios(reporter,
			    "allocations/s, store allocator / multimap best fit (goal >= 1.0)",
			    "StoreAllocator/", "");
		PrintRatios(
		    reporter,
		    "the floor (the design's work, its checks left out) / multimap best fit",
		    "FloorAllocator/", "alloc_floor/");
		PrintRatios(
		    reporter,
		    "the checked floor (with the checks the design asks) / multimap best fit",
		    "CheckedFloorAllocator/", "alloc_floor_checked/");
		PrintRatios(reporter,
			    "the structural floor (the checked floor on the design's free maps, "
			    "arrays of 6 and pooled object lists) / multimap best fit",
			    "StructuralFloorAllocator/", "alloc_floor_structural/");
	});
}
