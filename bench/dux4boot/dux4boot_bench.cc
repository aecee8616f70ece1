// Start-up of a populated book: DUX4L_slotmachine_start, from the call until it returns,
// with a populate callback that keeps every object, for 1, 2, 4 and 8 start threads; beside
// fio reading the same bytes the start reads (the used part of the slot table and of the
// quick slot table, then the whole slot journal section) sequentially with O_DIRECT in 1 MB
// blocks, once just before and once just after each start. Each object has one qtag and one
// 4 KB extent. Both read through O_DIRECT, so the page cache plays no part; it is dropped
// before each start all the same when the process may (root). The book and store are opened
// before the clock starts and closed after it stops. Every figure is the median of the
// repetitions (default 3).
//
// A virtual disk's read time can double from one read to the next: fio's time of a
// repetition is the faster of its two reads, what the device did when it was quick, and the
// slower over the faster is printed as fio against itself, how far that noise alone would
// move a ratio.
//
// Two table memory settings: the default (regular pages) and transparent huge pages for
// both tables (`slot_hugepages`, `quickslot_hugepages`). Where the first touch of every
// fresh 4 KB page is dear, as in some virtual machines, touching the tables' pages costs
// more than reading them.
//
// The floor beside each start: what a start must do with the same bytes before any work of
// its own, since it reads them into table memory it has just mapped: the same threads read
// the same ranges with O_DIRECT in the start's 4 MB pieces into fresh anonymous memory (with
// the start's huge page advice: the tables' setting, always for the journal buffer) and
// read each 4 KB page of it once. fio reads into one buffer it reuses, so the floor over
// fio is how far the table memory alone keeps a start from fio ("floor_regular/4",
// "floor_huge/4").
//
// Before the starts it prints what the first write to a fresh 4 KB page of anonymous memory
// costs here, with and without huge page advice, and what that would come to for the pages
// a start reads, written first by 4 threads in even shares: how dear table memory of either
// setting is on this machine. A read lets the kernel fault the pages in instead, so the
// floor can come out below that figure.
//
//   build/default/bench/dux4boot/dux4boot_bench
//   DUX4BOOT_OBJECTS (default 1000000), DUX4BOOT_BENCH_DIR (where book and store go),
//   DUX4BOOT_REPETITIONS (default 3)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_results.h"
#include "dux4/dux4f_book.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_obj.h"
#include "dux4_bench_book.h"
#include "slot/sm.h"

namespace {

zt_bench::Dux4BenchBook g_book;
uint64_t g_objects = 0;
bool g_drop_caches = false;
// What a start reads of the book: the used part of the slot table and of the quick slot
// table, and the whole slot journal section.
struct Section {
	uint64_t offset, size;
};
std::vector<Section> g_tables;
uint64_t g_table_bytes = 0;
uint64_t g_used = 0;  // slots in use at the checkpoint the next start reads from
// Seconds of every repetition by table memory setting (0 regular pages, 1 transparent huge
// pages) and start thread count: the start's, and the faster of fio's reads around it, so
// that both see the same load on a shared machine.
using RunKey = std::pair<int, int>;
std::map<RunKey, std::vector<double>> g_seconds, g_fio_seconds, g_floor_seconds;
// fio's two reads of every repetition, the one before the start first.
std::map<RunKey, std::vector<double>> g_fio_reads;
// The CPU seconds of the whole process (every start thread, user and system) and its page
// faults during each start: on a busy machine a steadier figure of the start's own work
// than its wall time.
std::map<RunKey, std::vector<double>> g_cpu_seconds, g_faults;
// Bytes the last start read, from the book's counter.
uint64_t g_start_read_bytes = 0;
const char *const kPages[] = {"regular pages (default)",
			      "transparent huge pages (slot_hugepages, quickslot_hugepages)"};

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
std::map<RunKey, std::vector<std::string>> g_last_progress;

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

// What a start of the open book reads: the tables up to the current checkpoint's count of
// used slots (the journal brings the rest), and the journal section. A start may write a
// newer checkpoint, so this is taken again before every start.
bool ReadRanges()
{
	const dux4f_book_header &hdr = g_book.book->hdr;
	uint64_t seq = 0;
	bool have_cp = false;
	for (unsigned no = 0; no < 2; no++) {
		dux4f_slotjrn_checkpoint cp;
		if (DUX4L_book_read_checkpoint(g_book.book, no, &cp) != 0 ||
		    cp.chksum != DUX4F_slotjrn_cpoint_chksum(&cp, hdr.journal_salt) ||
		    (have_cp && cp.seq <= seq))
			continue;
		have_cp = true;
		seq = cp.seq;
		g_used = cp.maxslotsused;
	}
	if (!have_cp)
		return false;
	const struct {
		dux4f_book_section_e type;
		uint64_t per_page;  // entries per 4 KB page, 0: the whole section
	} reads[] = {{DUX4F_BOOK_SECTION_SLOTS, DUX4F_SLOTS_PER_PAGE},
		     {DUX4F_BOOK_SECTION_QSLOTS, DUX4F_QSLOTS_PER_PAGE},
		     {DUX4F_BOOK_SECTION_SLOTJOURNAL, 0}};
	g_tables.clear();
	g_table_bytes = 0;
	for (const auto &r : reads) {
		const dux4f_book_section *sec = DUX4L_bookhdr_find_section(&hdr, r.type);
		if (sec == nullptr)
			return false;
		const uint64_t size = r.per_page == 0
					  ? sec->size
					  : (g_used + r.per_page - 1) / r.per_page * DUX4F_PAGE;
		g_tables.push_back({sec->offset, size});
		g_table_bytes += size;
	}
	return true;
}

// Seconds fio took to read the ranges one after the other (bytes / its bandwidth, per
// range), or < 0.
double FioReadSeconds()
{
	std::string cmd = "fio --readonly --direct=1 --rw=read --bs=1M --ioengine=psync "
			  "--minimal --filename='" +
			  g_book.dir + "/book'";
	// fio reads whole blocks only: the 1 MB blocks of a range, then its rest in one read.
	unsigned n_jobs = 0;
	for (const Section &t : g_tables) {
		const uint64_t whole = t.size / (1 << 20) * (1 << 20);
		const uint64_t parts[2][2] = {{t.offset, whole},
					      {t.offset + whole, t.size - whole}};
		for (const auto &[offset, size] : parts) {
			if (size == 0)
				continue;
			cmd += " --name=table --stonewall --offset=" + std::to_string(offset) +
			       " --size=" + std::to_string(size);
			if (size < (1 << 20))
				cmd += " --bs=" + std::to_string(size);
			n_jobs++;
		}
	}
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
		if (f.size() < 7 || f[4] != "0") {
			fprintf(stderr, "fio: %s", line);
			return pclose(p), -1;
		}
		const double kib = strtod(f[5].c_str(), nullptr);
		const double kibps = strtod(f[6].c_str(), nullptr);
		if (kibps <= 0)
			return pclose(p), -1;
		seconds += kib / kibps;
		jobs++;
	}
	if (pclose(p) != 0 || jobs != n_jobs)
		return -1;
	return seconds;
}

// Seconds `threads` threads took to read the ranges into fresh table-like memory and touch
// each of its pages once, or < 0 (see the floor at the top).
double FreshReadSeconds(unsigned threads, bool huge)
{
	constexpr uint64_t kPiece = 4u << 20;
	const int fd = open((g_book.dir + "/book").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
	if (fd < 0) {
		perror("floor open");
		return -1;
	}
	std::vector<uint8_t *> mem;
	for (const Section &t : g_tables) {
		// A table with nothing used at the checkpoint is not read at all.
		if (t.size == 0) {
			mem.push_back(nullptr);
			continue;
		}
		void *m = mmap(nullptr, t.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
		if (m == MAP_FAILED) {
			perror("floor mmap");
			break;
		}
		// The start advises its journal buffer (the last range) whatever the setting.
		if (huge || &t == &g_tables.back())
			(void)madvise(m, t.size, MADV_HUGEPAGE);
		mem.push_back(static_cast<uint8_t *>(m));
	}
	std::atomic<bool> failed{mem.size() != g_tables.size()};
	std::atomic<uint64_t> next{0};
	const auto t0 = std::chrono::steady_clock::now();
	std::vector<std::thread> workers;
	for (unsigned i = 0; i < threads && !failed; i++)
		workers.emplace_back([&] {
			for (uint64_t piece = next++;; piece = next++) {
				size_t r = 0;
				uint64_t at = piece * kPiece;
				while (r < g_tables.size() && at >= g_tables[r].size) {
					at -= (g_tables[r].size + kPiece - 1) / kPiece * kPiece;
					r++;
				}
				if (r == g_tables.size() || failed)
					return;
				const uint64_t len = std::min(kPiece, g_tables[r].size - at);
				uint8_t *dst = mem[r] + at;
				if (pread(fd, dst, len,
					  static_cast<off_t>(g_tables[r].offset + at)) !=
				    static_cast<ssize_t>(len)) {
					perror("floor pread");
					failed = true;
				}
				for (uint64_t o = 0; o < len; o += DUX4F_PAGE)
					(void)*static_cast<volatile uint8_t *>(dst + o);
			}
		});
	for (std::thread &w : workers)
		w.join();
	const double s =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	for (size_t r = 0; r < mem.size(); r++)
		if (mem[r] != nullptr)
			munmap(mem[r], g_tables[r].size);
	close(fd);
	return failed ? -1 : s;
}

double CpuSeconds(const rusage &ru)
{
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void BootStart(benchmark::State &state)
{
	const auto threads = static_cast<unsigned>(state.range(0));
	const int huge = static_cast<int>(state.range(1));
	const char *hp = huge != 0 ? "true" : "false";
	if (DUX4L_conf_book_set(&DUX4L_msg_null, g_book.book_conf, "slot_hugepages", hp) !=
		nullptr ||
	    DUX4L_conf_book_set(&DUX4L_msg_null, g_book.book_conf, "quickslot_hugepages", hp) !=
		nullptr) {
		state.SkipWithError("cannot set the table memory setting");
		return;
	}
	const RunKey key{huge, static_cast<int>(threads)};
	for (auto _ : state) {
		if (!g_book.Reopen() || !ReadRanges()) {
			state.SkipWithError("cannot open book and store");
			break;
		}
		const double fio = FioReadSeconds();
		if (fio <= 0) {
			state.SkipWithError("fio failed");
			break;
		}
		const double floor = FreshReadSeconds(threads, huge != 0);
		if (floor < 0) {
			state.SkipWithError("the floor's read failed");
			break;
		}
		if (g_drop_caches)
			DropCaches();
		for (WorkerCount &c : g_populated)
			c.n = 0;
		g_progress.clear();
		const uint64_t read_before = g_book.book->zsc->c_io_read_bytes;
		int err = 0;
		rusage ru0{}, ru1{};
		getrusage(RUSAGE_SELF, &ru0);
		const auto t0 = std::chrono::steady_clock::now();
		g_book.sm =
		    DUX4L_slotmachine_start(&g_progress_target, g_book.book, 1, &g_book.store,
					    nullptr, threads, KeepAll, nullptr, &err);
		const double s =
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		getrusage(RUSAGE_SELF, &ru1);
		const uint64_t populated = Populated();
		g_start_read_bytes = g_book.book->zsc->c_io_read_bytes - read_before;
		g_book.Shut();
		if (err != 0 || populated != g_objects) {
			fprintf(stderr, "start: error %d, %" PRIu64 " of %" PRIu64 " objects\n",
				err, populated, g_objects);
			state.SkipWithError("start failed or lost objects");
			break;
		}
		const double fio_after = FioReadSeconds();
		if (fio_after <= 0) {
			state.SkipWithError("fio failed");
			break;
		}
		state.SetIterationTime(s);
		g_seconds[key].push_back(s);
		g_fio_reads[key].push_back(fio);
		g_fio_reads[key].push_back(fio_after);
		const double fio_faster = std::min(fio, fio_after);
		g_fio_seconds[key].push_back(fio_faster);
		g_floor_seconds[key].push_back(floor);
		g_cpu_seconds[key].push_back(CpuSeconds(ru1) - CpuSeconds(ru0));
		g_faults[key].push_back(static_cast<double>(ru1.ru_minflt - ru0.ru_minflt +
							    ru1.ru_majflt - ru0.ru_majflt));
		state.counters["fio_s"] = fio_faster;
		state.counters["floor_s"] = floor;
		g_last_progress[key] = g_progress;
	}
	state.counters["objects"] = static_cast<double>(g_objects);
}
// Registered in main, with DUX4BOOT_REPETITIONS repetitions (default 3).
void RegisterBootStart(int repetitions)
{
	benchmark::RegisterBenchmark("BootStart", BootStart)
	    ->ArgNames({"threads", "hugepages"})
	    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
	    ->Iterations(1)
	    ->Repetitions(repetitions)
	    ->UseManualTime()
	    ->Unit(benchmark::kMillisecond);
}

// The slower of each repetition's two fio reads over the faster.
std::vector<double> FioSpreads(const std::vector<double> &reads)
{
	std::vector<double> spreads;
	for (size_t i = 0; i + 1 < reads.size(); i += 2)
		spreads.push_back(std::max(reads[i], reads[i + 1]) /
				  std::min(reads[i], reads[i + 1]));
	return spreads;
}

double Median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// Microseconds the first write to a fresh 4 KB page of anonymous memory takes, with or
// without huge page advice, per 4 KB: a cost that fresh table memory brings and fio,
// reading into one buffer it reuses, never meets. The median of five 64 MB mappings; < 0
// when none could be made.
double FreshPageMicros(bool huge)
{
	constexpr size_t kLen = 64u << 20;
	std::vector<double> us;
	for (int r = 0; r < 5; r++) {
		void *m =
		    mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			break;
		if (huge)
			(void)madvise(m, kLen, MADV_HUGEPAGE);
		auto *p = static_cast<volatile uint8_t *>(m);
		const auto t0 = std::chrono::steady_clock::now();
		for (size_t o = 0; o < kLen; o += DUX4F_PAGE)
			p[o] = 1;
		const std::chrono::duration<double, std::micro> took =
		    std::chrono::steady_clock::now() - t0;
		us.push_back(took.count() / static_cast<double>(kLen / DUX4F_PAGE));
		munmap(m, kLen);
	}
	return us.empty() ? -1 : Median(us);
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
	const uint32_t maxslots = g_book.sm->maxslots;
	g_book.Shut();
	if (!g_book.Reopen() || !ReadRanges()) {
		fprintf(stderr,
			"dux4boot_bench: cannot open the book or find what a start reads\n");
		return 1;
	}
	g_book.Shut();
	g_drop_caches = DropCaches();
	printf("book: %" PRIu64 " objects, %u slots, %" PRIu64
	       " used at the last checkpoint; fio reads %" PRIu64
	       " MB (used tables and journal), populated in %.1f s; page cache %s before each "
	       "start\n",
	       g_objects, maxslots, g_used, g_table_bytes >> 20,
	       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
	       g_drop_caches ? "dropped" : "NOT dropped (needs root)");
	const double page_us = FreshPageMicros(false);
	const double huge_page_us = FreshPageMicros(true);
	const double pages = static_cast<double>(g_table_bytes / DUX4F_PAGE);
	printf("first write to a fresh 4 KB page: %.3f us with regular pages, %.3f us per 4 KB "
	       "with transparent huge pages; for the %.0f pages fio reads, written first by 4 "
	       "threads: %.3f s / %.3f s\n",
	       page_us, huge_page_us, pages, pages * page_us / 4e6, pages * huge_page_us / 4e6);
	const char *reps_env = getenv("DUX4BOOT_REPETITIONS");
	const int reps = reps_env != nullptr ? atoi(reps_env) : 3;
	RegisterBootStart(reps > 0 ? reps : 3);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	printf("\nthe last start read %" PRIu64
	       " bytes (with its two checkpoint pages), fio %" PRIu64 " bytes\n",
	       g_start_read_bytes, g_table_bytes);
	for (int huge : {0, 1}) {
		const double one = Median(g_seconds[{huge, 1}]);
		printf("\n%s: start-up, median seconds; speed-up over 1 thread; fio's faster "
		       "read of the same bytes around it; ratio (goal <= 2 at 4 threads):\n",
		       kPages[huge]);
		for (int t : {1, 2, 4, 8}) {
			const double s = Median(g_seconds[{huge, t}]);
			const double fio = Median(g_fio_seconds[{huge, t}]);
			if (s <= 0)
				continue;
			const std::vector<double> &all = g_seconds[{huge, t}];
			printf("  %d thread%s %8.3f s  speed-up %5.2f  fio %6.3f s  ratio %5.2f  "
			       "(fastest start %.3f s; CPU %.3f s, %.0f page faults)\n",
			       t, t == 1 ? " " : "s", s, one > 0 ? one / s : 0, fio,
			       fio > 0 ? s / fio : 0, *std::min_element(all.begin(), all.end()),
			       Median(g_cpu_seconds[{huge, t}]), Median(g_faults[{huge, t}]));
			const std::string row =
			    std::string(huge ? "huge/" : "regular/") + std::to_string(t);
			zt_bench::PrintRatioLine(row, fio > 0 ? s / fio : 0);
			const std::vector<double> &reads = g_fio_reads[{huge, t}];
			const double spread = Median(FioSpreads(reads));
			printf("  %d thread%s fio's reads took %.3f-%.3f s; the slower of a "
			       "repetition's two over the faster: %.2f (median)\n",
			       t, t == 1 ? " " : "s", *std::min_element(reads.begin(), reads.end()),
			       *std::max_element(reads.begin(), reads.end()), spread);
			printf("@self %s %.2f\n", row.c_str(), spread);
		}
		printf("  floor (fresh table memory read and touched, no start work) over fio:\n");
		for (int t : {1, 2, 4, 8}) {
			const double floor = Median(g_floor_seconds[{huge, t}]);
			const double fio = Median(g_fio_seconds[{huge, t}]);
			if (floor <= 0 || fio <= 0)
				continue;
			printf("  %d thread%s floor %6.3f s  fio %6.3f s  ratio %5.2f\n", t,
			       t == 1 ? " " : "s", floor, fio, floor / fio);
			zt_bench::PrintRatioLine(
			    std::string(huge ? "floor_huge/" : "floor_regular/") +
				std::to_string(t),
			    floor / fio);
		}
	}
	for (const auto &[key, lines] : g_last_progress) {
		printf("\nlast start with %d thread%s, %s:\n", key.second,
		       key.second == 1 ? "" : "s", kPages[key.first]);
		for (const std::string &line : lines)
			printf("  %s\n", line.c_str());
	}
	g_book.Close();
	benchmark::Shutdown();
	return 0;
}
