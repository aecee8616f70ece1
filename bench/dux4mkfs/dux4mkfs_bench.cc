// mkfs.dux4 beside the plain system tools doing the same I/O:
//  - a book resize with 1M used slots: the slot-table write the tool times itself ("Slot
//    table written to resized book in %.2f seconds") beside `fio --direct=1 --rw=write`
//    of the same bytes (goal: at most 1.25x fio's time);
//  - configure of examples/dux4.conf (paths moved to a scratch directory) beside
//    `fallocate -l` of the same four files (goal: at most 1.5x).
// The figures mean little on a loaded machine; the ratios at the end are what to read.
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_results.h"
#include "populate.h"

extern char **environ;

namespace {

constexpr uint32_t kUsedSlots = 1000000;
// What the tool writes of the slot table for kUsedSlots slots: whole pages of 24.
constexpr uint64_t kSlotTableBytes =
    (kUsedSlots + DUX4F_SLOTS_PER_PAGE - 1) / DUX4F_SLOTS_PER_PAGE * DUX4F_PAGE;

// Runs a program; its standard output, or "" with *ok false when it fails.
std::string Spawn(const std::vector<std::string> &args, bool *ok)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	char out[] = "/tmp/dux4mkfs_bench.XXXXXX";
	const int fd = mkstemp(out);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fd, 1);
	pid_t pid;
	int status = -1;
	if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0)
		waitpid(pid, &status, 0);
	posix_spawn_file_actions_destroy(&fa);
	close(fd);
	std::ifstream in(out);
	std::stringstream s;
	s << in.rdbuf();
	unlink(out);
	*ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	return s.str();
}

struct Scratch {
	std::string dir;
	Scratch()
	{
		std::string t = DUX4MKFS_BENCH_DIR "/dux4mkfs_bench.XXXXXX";
		if (mkdtemp(t.data()) == nullptr)
			abort();
		dir = t;
	}
	~Scratch()
	{
		bool ok;
		Spawn({"rm", "-rf", dir}, &ok);
	}
	std::string file(const std::string &name) const { return dir + "/" + name; }
};

// One book sized for 1M used slots, alternating between two sizes so that every resize
// rebuilds it.
struct ResizeSetup {
	Scratch s;
	std::string conf = s.file("dux4.conf");
	bool big = false;
	void Write(const char *size)
	{
		std::ofstream(conf)
		    << "env = { storage_statelog_path = \"" << s.dir
		    << "\"; books = ( { id = \"b\"; filename = \"" << s.file("b.book")
		    << "\"; size = \"" << size << "\"; banjournal_size = \"64k\"; } ); };";
	}
	bool Make()
	{
		Write("256M");
		bool ok;
		Spawn({MKFS_DUX4, "-q", "-c", conf, "configure"}, &ok);
		return ok && mkfs4test::Populate(s.file("b.book"), kUsedSlots);
	}
};

// The unsigned number that follows the first `label` in `text` (after any of `skip`), or
// -1 when there is none.
double NumberAfter(const std::string &text, const std::string &label, const char *skip = "")
{
	size_t at = text.find(label);
	if (at == std::string::npos)
		return -1;
	at = text.find_first_not_of(skip, at + label.size());
	if (at == std::string::npos || !isdigit(static_cast<unsigned char>(text[at])))
		return -1;
	return strtod(text.c_str() + at, nullptr);
}

// The tool's own timing of its slot-table write.
void BM_MkfsResizeSlotTable1M(benchmark::State &state)
{
	ResizeSetup r;
	if (!r.Make()) {
		state.SkipWithError("cannot make the book");
		return;
	}
	for (auto _ : state) {
		r.big = !r.big;
		r.Write(r.big ? "300M" : "256M");
		bool ok;
		const std::string out = Spawn({MKFS_DUX4, "-c", r.conf, "resize", "b"}, &ok);
		const double seconds =
		    ok ? NumberAfter(out, "Slot table written to resized book in ") : -1;
		if (seconds < 0) {
			state.SkipWithError("resize failed");
			break;
		}
		state.SetIterationTime(seconds);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSlotTableBytes));
}

// fio's own timing of the same bytes written by O_DIRECT into a freshly preallocated file,
// as the tool writes into the interim book it has just allocated.
void BM_FioDirectWrite1M(benchmark::State &state)
{
	Scratch s;
	const std::string f = s.file("fio.dat");
	bool ok;
	for (auto _ : state) {
		unlink(f.c_str());
		Spawn({"fallocate", "-l", std::to_string(kSlotTableBytes), f}, &ok);
		const std::string out =
		    Spawn({"fio", "--name=slots", "--filename=" + f, "--direct=1", "--rw=write",
			   "--ioengine=psync", "--bs=1M",
			   "--size=" + std::to_string(kSlotTableBytes), "--output-format=json"},
			  &ok);
		const double ms = ok ? NumberAfter(out, "\"job_runtime\"", ": \t\n") : -1;
		if (ms < 0) {
			state.SkipWithError("fio failed (is it installed?)");
			break;
		}
		state.SetIterationTime(ms / 1000.0);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSlotTableBytes));
}

// The example configuration with its paths in a scratch directory.
struct ExampleSetup {
	Scratch s;
	std::string conf = s.file("dux4.conf");
	std::vector<std::pair<std::string, std::string>> files;  // path, size
	static constexpr int64_t kBytes = (10LL << 20) + (256LL << 20) + (6LL << 30);
	ExampleSetup()
	{
		std::ifstream in(EXAMPLE_CONF);
		std::stringstream t;
		t << in.rdbuf();
		std::string text = t.str();
		const std::string from = "/var/lib/dux4";
		for (size_t at = text.find(from); at != std::string::npos;
		     at = text.find(from, at + s.dir.size()))
			text.replace(at, from.size(), s.dir);
		std::ofstream(conf) << text;
		files = {{s.file("bans.dux4"), "10M"},
			 {s.file("main.book"), "256M"},
			 {s.file("fast.store"), "2G"},
			 {s.file("bulk.store"), "4G"}};
	}
	void Clear()
	{
		for (const auto &f : files)
			unlink(f.first.c_str());
	}
};

void BM_MkfsConfigureExample(benchmark::State &state)
{
	ExampleSetup e;
	for (auto _ : state) {
		state.PauseTiming();
		e.Clear();
		state.ResumeTiming();
		bool ok;
		Spawn({MKFS_DUX4, "-q", "-c", e.conf, "configure"}, &ok);
		if (!ok) {
			state.SkipWithError("configure failed");
			break;
		}
	}
	e.Clear();
	state.SetBytesProcessed(state.iterations() * ExampleSetup::kBytes);
}

void BM_FallocateExample(benchmark::State &state)
{
	ExampleSetup e;
	for (auto _ : state) {
		state.PauseTiming();
		e.Clear();
		state.ResumeTiming();
		for (const auto &f : e.files) {
			bool ok;
			Spawn({"fallocate", "-l", f.second, f.first}, &ok);
			if (!ok)
				state.SkipWithError("fallocate failed");
		}
	}
	e.Clear();
	state.SetBytesProcessed(state.iterations() * ExampleSetup::kBytes);
}

BENCHMARK(BM_MkfsResizeSlotTable1M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FioDirectWrite1M)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_MkfsConfigureExample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FallocateExample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		// Both sides move the same bytes: the ratio of their rates is that of their times.
		auto ratio = [&](const char *what, const char *ours, const char *peer,
				 const char *goal) {
			const double ta = reporter.Counter(ours, "bytes_per_second");
			const double tb = reporter.Counter(peer, "bytes_per_second");
			if (ta > 0 && tb > 0) {
				printf("%s: %.2fx the peer's time (goal at most %s)\n", what,
				       tb / ta, goal);
				zt_bench::PrintRatioLine(ours, tb / ta);
			}
		};
		ratio("book resize slot table (1M slots) beside fio --direct=1 --rw=write",
		      "BM_MkfsResizeSlotTable1M/iterations:5/manual_time",
		      "BM_FioDirectWrite1M/iterations:5/manual_time", "1.25x");
		ratio("configure of examples/dux4.conf beside fallocate of the same files",
		      "BM_MkfsConfigureExample/iterations:5/real_time",
		      "BM_FallocateExample/iterations:5/real_time", "1.5x");
	});
}
