// Start-up of a populated book: DUX4L_slotmachine_start, from the call until it returns,
// with a populate callback that keeps every object, for 1, 2, 4 and 8 start threads; beside
// fio reading the same bytes (the book's slot table, then its quick slot table) sequentially
// with O_DIRECT in 1 MB blocks, as the start reads them, just before each start. Each object
// has one qtag and one 4 KB extent. Before each start the page cache is dropped when the
// process may (root); the book and store are opened before the clock starts and closed
// after it stops. Every figure is the median of the repetitions (default 3).
//
//   build/default/bench/dux4boot/dux4boot_bench
//   DUX4BOOT_OBJECTS (default 1000000), DUX4BOOT_BENCH_DIR (where book and store go)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dux4/dux4f_book.h"
#include "dux4/dux4l_obj.h"
#include "dux4_bench_book.h"
#include "slot/sm.h"

namespace {

zt_bench::Dux4BenchBook g_book;
uint64_t g_objects = 0;
bool g_drop_caches = false;
// The slot table and the quick slot table: what a start reads of the book.
struct Section {
	uint64_t offset, size;
};
std::vector<Section> g_tables;
uint64_t g_table_bytes = 0;
// Seconds of every repetition by start thread count: the start's, and fio's read taken
// just before it, so that both see the same load on a shared machine.
std::map<int, std::vector<double>> g_seconds, g_fio_seconds;

std::string BenchDir()
{
	const char *env = getenv("DUX4BOOT_BENCH_DIR");
	return env != nullptr ? env : DUX4BOOT_BENCH_DIR;
}

bool DropCaches()
{
	sync();
	const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool ok = write(fd, "3", 1) == 1;
	close(fd);
	return ok;
}

// Objects populated, counted per worker so that the callback shares no cache line.
struct alignas(64) WorkerCount {
	std::atomic<uint64_t> n{0};
};
WorkerCount g_populated[64];

uint64_t Populated()
{
	uint64_t sum = 0;
	for (WorkerCount &c : g_populated)
		sum += c.n.load();
	return sum;
}

// The start's progress lines of the last run per thread count: where its time went.
std::mutex g_progress_mtx;
std::vector<std::string> g_progress;
std::map<int, std::vector<std::string>> g_last_progress;

void KeepProgress(const dux4l_msgtarget *target, dux4l_msg_e type, const char *label,
		  const char *msg)
{
	(void)target, (void)label;
	if (type != MSG_PROGRESS)
		return;
	std::lock_guard<std::mutex> g(g_progress_mtx);
	g_progress.emplace_back(msg);
}
const dux4l_msgtarget g_progress_target{nullptr, KeepProgress};

dux4l_popresult_e KeepAll(unsigned workerid, const dux4f_obj *obj, ztim_real t_ban, void *priv,
			  void *calldown_priv)
{
	(void)t_ban, (void)priv, (void)calldown_priv;
	if (obj == nullptr)
		return dux4l_pop_flushed;
	g_populated[workerid % 64].n.fetch_add(1, std::memory_order_relaxed);
	return dux4l_pop_keep;
}

// ---- The peer: fio reads the same bytes --------------------------------------------------

// Seconds fio took to read both tables one after the other (bytes / its bandwidth, per
// table), or < 0.
double FioReadSeconds()
{
	std::string cmd = "fio --readonly --direct=1 --rw=read --bs=1M --ioengine=psync "
			  "--minimal --filename='" +
			  g_book.dir + "/book'";
	for (const Section &t : g_tables)
		cmd += " --name=table --stonewall --offset=" + std::to_string(t.offset) +
		       " --size=" + std::to_string(t.size);
	cmd += " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return -1;
	double seconds = 0;
	unsigned jobs = 0;
	char line[8192];
	while (fgets(line, sizeof line, p) != nullptr) {
		// Terse fields: version;fio;name;group;error;read KiB;read KiB/s;...
		std::vector<std::string> f;
		std::string field;
		for (const char *c = line; *c != '\0' && *c != '\n'; c++) {
			if (*c == ';')
				f.push_back(field), field.clear();
			else
				field += *c;
		}
		f.push_back(field);
		if (f.size() < 7 || f[4] != "0")
			return pclose(p), -1;
		const double kib = strtod(f[5].c_str(), nullptr);
		const double kibps = strtod(f[6].c_str(), nullptr);
		if (kibps <= 0)
			return pclose(p), -1;
		seconds += kib / kibps;
		jobs++;
	}
	if (pclose(p) != 0 || jobs != g_tables.size())
		return -1;
	return seconds;
}

void BootStart(benchmark::State &state)
{
	const auto threads = static_cast<unsigned>(state.range(0));
	for (auto _ : state) {
		const double fio = FioReadSeconds();
		if (fio < 0) {
			state.SkipWithError("fio failed");
			break;
		}
		if (g_drop_caches)
			DropCaches();
		if (!g_book.Reopen()) {
			state.SkipWithError("cannot open book and store");
			break;
		}
		for (WorkerCount &c : g_populated)
			c.n = 0;
		g_progress.clear();
		int err = 0;
		const auto t0 = std::chrono::steady_clock::now();
		g_book.sm =
		    DUX4L_slotmachine_start(&g_progress_target, g_book.book, 1, &g_book.store,
					    nullptr, threads, KeepAll, nullptr, &err);
		const double s =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		const uint64_t populated = Populated();
		g_book.Shut();
		if (err != 0 || populated != g_objects) {
			fprintf(stderr, "start: error %d, %" PRIu64 " of %" PRIu64 " objects\n",
				err, populated, g_objects);
			state.SkipWithError("start failed or lost objects");
			break;
		}
		state.SetIterationTime(s);
		g_seconds[static_cast<int>(threads)].push_back(s);
		g_fio_seconds[static_cast<int>(threads)].push_back(fio);
		state.counters["fio_s"] = fio;
		g_last_progress[static_cast<int>(threads)] = g_progress;
	}
	state.counters["objects"] = static_cast<double>(g_objects);
}
BENCHMARK(BootStart)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// N objects, each with one qtag and one 4 KB extent, committed and synced.
bool Populate(uint64_t n)
{
	const uint64_t unique = DUX4L_store_unique(g_book.store);
	if (DUX4L_slotmachine_start_alloc(g_book.sm, unique) != 0)
		return false;
	qtag_listkey key{};
	qtag_list list{};
	list.magic = DUX4L_QTAG_LIST_MAGIC;
	TAILQ_INIT(&list.keys);
	TAILQ_INSERT_TAIL(&list.keys, &key, list);
	list.n_keys = 1;
	for (uint64_t i = 0; i < n; i++) {
		dux4f_obj *obj = DUX4L_obj_new(g_book.sm, i + 1, unique, nullptr);
		if (obj == nullptr)
			return false;
		key.key.hash.uint64[0] = i * 0x9e3779b97f4a7c15ull;
		key.key.hash.uint64[1] = i;
		if (DUX4L_obj_qtag_set(g_book.sm, obj, &list, nullptr) != 0 ||
		    DUX4L_obj_alloc(g_book.sm, obj, 4096, 4096, -1, nullptr).alloc == nullptr)
			return false;
		DUX4L_obj_commit(g_book.sm, obj, nullptr);
		if (i % 4096 == 4095 && DUX4L_slotmachine_sync(g_book.sm) != 0)
			return false;
	}
	return DUX4L_slotmachine_sync(g_book.sm) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *n_env = getenv("DUX4BOOT_OBJECTS");
	g_objects = n_env != nullptr ? strtoull(n_env, nullptr, 10) : 1000000;
	// A slot and a quick slot per object, a third more slots than objects to stay clear of
	// the liberator's reserve; a store with a quarter more room than the extents.
	const uint64_t book_mb = (g_objects * 4 / 3 * (DUX4F_SLOT_SIZE + 8)) / (1 << 20) + 64;
	const uint64_t store_mb = (g_objects * 4096 * 5 / 4) / (1 << 20) + 64;
	const std::string book_size = std::to_string(book_mb) + "M";
	const std::string store_size = std::to_string(store_mb) + "M";
	const auto t0 = std::chrono::steady_clock::now();
	if (!g_book.Open(BenchDir(), book_size.c_str(), store_size.c_str())) {
		fprintf(stderr, "dux4boot_bench: cannot create the book in %s\n",
			BenchDir().c_str());
		return 1;
	}
	if (!Populate(g_objects)) {
		fprintf(stderr, "dux4boot_bench: populating %" PRIu64 " objects failed\n",
			g_objects);
		return 1;
	}
	const dux4f_book_header &hdr = g_book.book->hdr;
	for (uint32_t i = 0; i < hdr.n_sections && i < DUX4F_BOOK_MAX_SECTIONS; i++)
		if (hdr.section[i].type == DUX4F_BOOK_SECTION_SLOTS ||
		    hdr.section[i].type == DUX4F_BOOK_SECTION_QSLOTS) {
			g_tables.push_back({hdr.section[i].offset, hdr.section[i].size});
			g_table_bytes += hdr.section[i].size;
		}
	const uint32_t maxslots = g_book.sm->maxslots;
	g_book.Shut();
	g_drop_caches = DropCaches();
	printf("book: %" PRIu64 " objects, %u slots, tables %" PRIu64
	       " MB, populated in %.1f s; page cache %s before each start\n",
	       g_objects, maxslots, g_table_bytes >> 20,
	       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
	       g_drop_caches ? "dropped" : "NOT dropped (needs root)");
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	const double one = Median(g_seconds[1]);
	printf("\nstart-up, median seconds; speed-up over 1 thread; fio's read of the tables "
	       "beside it; ratio (goal <= 2 at 4 threads):\n");
	for (int t : {1, 2, 4, 8}) {
		const double s = Median(g_seconds[t]), fio = Median(g_fio_seconds[t]);
		if (s <= 0)
			continue;
		printf("  %d thread%s %8.3f s  speed-up %5.2f  fio %6.3f s  ratio %5.2f\n", t,
		       t == 1 ? " " : "s", s, one > 0 ? one / s : 0, fio, fio > 0 ? s / fio : 0);
	}
	for (const auto &[t, lines] : g_last_progress) {
		printf("\nlast start with %d thread%s:\n", t, t == 1 ? "" : "s");
		for (const std::string &line : lines)
			printf("  %s\n", line.c_str());
	}
	g_book.Close();
	benchmark::Shutdown();
	return 0;
}
