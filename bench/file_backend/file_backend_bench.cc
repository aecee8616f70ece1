// Files of 1 KiB, 64 KiB and 16 MiB fetched through the file module's backend (gethdrs,
// 64 KiB pulls, finish) beside a plain open, fstat, read, close loop into a buffer of
// the same size. MB/s and files/s of each, and their ratios.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_file_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

constexpr size_t kPull = 64 * 1024;
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"1k", 1024}, {"64k", 64 * 1024}, {"16m", 16 * 1024 * 1024}};

const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_FILE, "file");
}

const std::string &Root()
{
	static const std::string root = [] {
		const std::string dir = FILE_BENCH_DIR;
		mkdir(dir.c_str(), 0755);
		std::string bytes;
		for (const auto &[name, size] : kFiles) {
			bytes.assign(size, 'z');
			const int fd = open((dir + "/" + name).c_str(),
					    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (fd < 0 || write(fd, bytes.data(), bytes.size()) !=
					  static_cast<ssize_t>(bytes.size()))
				std::abort();
			close(fd);
		}
		return dir;
	}();
	return root;
}

// One program with one object over the benchmark's directory.
struct Files {
	Program program{"bench"};
	struct zmod_file_init *obj = nullptr;
	const struct director *dir = nullptr;
	Files()
	{
		program.Import(Mod());
		const char *name = program.Name("files");
		const char *root = program.Name(Root());
		auto init = Mod().Fn<td_file_init__init>("init__init");
		auto fini = Mod().Fn<td_file_init__fini>("init__fini");
		program.Init(
		    [&, name, root, init](ZRT_CTX ctx) { init(ctx, &obj, name, root, nullptr, 0); },
		    [this, fini] { fini(&obj); });
		if (program.Load() != 0)
			std::abort();
		Task t(ZCL_MET_BACKEND_FETCH);
		dir = Mod().Fn<td_file_init_backend>("init_backend")(t.ctx(), obj);
	}
};

// A fetch reused as the host reuses a busy object: its workspace and response head are
// emptied between fetches. It is renewed now and then, outside the timing, since the test
// host keeps every log record of a task, which a host's log does not: making and freeing
// a task is the test harness's work, not the fetch's.
struct ReusedFetch {
	explicit ReusedFetch(const std::string &line) : line_(line) { Renew(); }
	Fetch &Next(benchmark::State &state)
	{
		if (++uses_ == kUsesPerFetch) {
			state.PauseTiming();
			Renew();
			state.ResumeTiming();
		}
		WS_Reset(fetch_->ws(), mark_);
		struct http *beresp = fetch_->beresp().http();
		beresp->nhd = HTTP_HDR_FIRST;
		beresp->status = 0;
		return *fetch_;
	}

private:
	static constexpr int kUsesPerFetch = 2048;
	void Renew()
	{
		fetch_.reset();
		fetch_ = std::make_unique<Fetch>();
		fetch_->bereq().SetFirstLine(line_);
		mark_ = WS_Snapshot(fetch_->ws());
		uses_ = 0;
	}
	std::string line_;
	std::unique_ptr<Fetch> fetch_;
	uintptr_t mark_ = 0;
	int uses_ = 0;
};

void BM_Backend(benchmark::State &state)
{
	static Files files;
	const auto &[name, size] = kFiles[static_cast<size_t>(state.range(0))];
	ReusedFetch reused("GET /" + name + " HTTP/1.1");
	for (auto _ : state) {
		Fetch &f = reused.Next(state);
		if (f.GetHdrs(files.dir) != 0 || f.beresp().http()->status != 200) {
			state.SkipWithError("the backend did not answer 200");
			break;
		}
		const Fetch::FetchRun run = f.PullBody(kPull, false);
		f.FinishBackend(files.dir);
		if (run.received != size) {
			state.SkipWithError("short body");
			break;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
	state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations()),
						     benchmark::Counter::kIsRate);
	state.SetLabel(name);
}

void BM_PlainLoop(benchmark::State &state)
{
	const auto &[name, size] = kFiles[static_cast<size_t>(state.range(0))];
	const std::string path = Root() + "/" + name;
	std::vector<char> buf(kPull);
	for (auto _ : state) {
		const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0) {
			state.SkipWithError("open");
			break;
		}
		size_t got = 0;
		for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
			got += static_cast<size_t>(n);
		close(fd);
		benchmark::DoNotOptimize(got);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
	state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations()),
						     benchmark::Counter::kIsRate);
	state.SetLabel(name);
}

BENCHMARK(BM_Backend)->DenseRange(0, 2);
BENCHMARK(BM_PlainLoop)->DenseRange(0, 2);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n");
	for (size_t i = 0; i < kFiles.size(); i++) {
		const std::string arg = "/" + std::to_string(i);
		const double mb = r.MBps("BM_Backend" + arg),
			     base_mb = r.MBps("BM_PlainLoop" + arg);
		const double fs = r.Counter("BM_Backend" + arg, "files");
		const double base_fs = r.Counter("BM_PlainLoop" + arg, "files");
		std::printf("%s files: backend %.0f MB/s, %.0f files/s; plain loop %.0f MB/s, "
			    "%.0f files/s; ratio %.2fx",
			    kFiles[i].first.c_str(), mb, fs, base_mb, base_fs,
			    base_mb > 0 ? mb / base_mb : 0);
		if (i == 0)
			std::printf(" (goal: files/s >= 0.5)");
		if (i == 2)
			std::printf(" (goal: MB/s >= 0.9)");
		std::printf("\n");
		zt_bench::PrintRatioLine(kFiles[i].first + "/mbps", base_mb > 0 ? mb / base_mb : 0);
		zt_bench::PrintRatioLine(kFiles[i].first + "/files",
					 base_fs > 0 ? fs / base_fs : 0);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	// The host process carries libcrypto, which the module binds from it.
	OPENSSL_init_crypto(0, nullptr);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
