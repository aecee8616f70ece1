// Peer-list loading beside a plain reader, and file-event latency beside inotifywait.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench_results.h"
#include "host/zsa.h"
#include "host/zss.h"
#include "host/ztcp.h"
#include "peerlist/nodes.h"
#include "temp_dir.h"
#include "zt_host.h"

namespace {

constexpr int kEntries = 10000;
using Clock = std::chrono::steady_clock;

std::string Content(int port)
{
	std::string out;
	out.reserve(kEntries * 40);
	for (int i = 0; i < kEntries; i++) {
		char line[96];
		if (i % 2)
			snprintf(line, sizeof line, "node%d = 10.%d.%d.%d:%d\n", i, i >> 16,
				 (i >> 8) & 255, i & 255, port);
		else
			snprintf(line, sizeof line, "node%d = [fd00::%x]:%d\n", i, i, port);
		out += line;
	}
	return out;
}

void Write(const std::string &path, const std::string &content)
{
	const std::string aside = path + ".new";
	int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size() ||
	    close(fd) != 0 || rename(aside.c_str(), path.c_str()) != 0)
		abort();
}

void WriteInPlace(const std::string &path, const std::string &content)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0 || pwrite(fd, content.data(), content.size(), 0) != (ssize_t)content.size() ||
	    close(fd) != 0)
		abort();
}

// A warm program with one group on the file and a subscriber that counts passes.
struct Loaded {
	zt::testing::TempDir dir{"peerlist_bench"};
	std::string path = dir.file("peers");
	zt::host::Program program{"bench"};
	std::mutex mtx;
	std::condition_variable cv;
	uint64_t passes = 0;
	size_t last_size = 0;
	static void Callback(struct endpoint_info_list *list, struct endpoint_hints *, void *priv)
	{
		auto *self = static_cast<Loaded *>(priv);
		std::lock_guard<std::mutex> g(self->mtx);
		self->passes++;
		self->last_size = list->n_new + list->n_present + list->n_updated;
		self->cv.notify_all();
	}
	explicit Loaded(double delay, const std::string &initial)
	{
		zt::host::ResetParams();
		cache_param->nodes_read_delay = delay;
		// IP literals only: getaddrinfo answers them without any lookup.
		zt::host::ClearResolverTable();
		program.Listen([this](enum zcl_event_e e) {
			NODES_event(program.zcl(), e);
			return 0;
		});
		Write(path, initial);
		program.Load();
		if (NODES_tag("NODES:bench", program.zcl(), path.c_str(), "") != NC_ERR_NONE ||
		    NODES_config(program.zcl(), "NODES:bench") != NC_ERR_NONE ||
		    NODES_subscribe("NODES:bench", program.zcl(), Callback, this) != NC_ERR_NONE)
			abort();
		program.Warm();
		WaitPasses(1);
	}
	~Loaded()
	{
		program.Cold();
		program.Discard();
		zt::host::ClearResolverTable();
	}
	uint64_t Passes()
	{
		std::lock_guard<std::mutex> g(mtx);
		return passes;
	}
	void WaitPasses(uint64_t n)
	{
		std::unique_lock<std::mutex> g(mtx);
		if (!cv.wait_for(g, std::chrono::seconds(60), [&] { return passes >= n; }))
			abort();
	}
};

void BM_Peerlist10k(benchmark::State &state)
{
	const std::string contents[2] = {Content(80), Content(81)};
	Loaded l(0, contents[0]);
	int turn = 1;
	for (auto _ : state) {
		const uint64_t before = l.Passes();
		const auto start = Clock::now();
		Write(l.path, contents[turn]);
		l.WaitPasses(before + 1);
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		turn ^= 1;
	}
	state.counters["records"] = static_cast<double>(l.last_size);
}
BENCHMARK(BM_Peerlist10k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// What the host's resolver gave one entry of the baseline: the first address, copied,
// and its numeric text.
struct BaselineAddress {
	struct suckaddr *sa = nullptr;
	char text[64] = "";
	~BaselineAddress() { free(sa); }
	static int Keep(void *priv, const struct suckaddr *sa)
	{
		auto *self = static_cast<BaselineAddress *>(priv);
		if (self->sa != nullptr)
			return 2;
		ZTCP_name(sa, self->text, sizeof self->text, nullptr, 0);
		self->sa = ZSA_Clone(sa);
		return 0;
	}
};

// The same file read the plain way: every line split and resolved, kept by name. Each
// endpoint goes through the same host calls the library must make for it (the host's
// resolver, and the host printing the address), so that the ratio measures the
// library's own work and not the host's.
void BM_Baseline10k(benchmark::State &state)
{
	zt::host::ClearResolverTable();
	zt::testing::TempDir dir("peerlist_bench");
	const std::string path = dir.file("peers");
	const std::string contents[2] = {Content(80), Content(81)};
	int turn = 0;
	size_t kept = 0;
	for (auto _ : state) {
		Write(path, contents[turn]);
		std::unordered_map<std::string, BaselineAddress> by_name;
		std::ifstream in(path);
		std::string line;
		while (std::getline(in, line)) {
			const size_t eq = line.find('=');
			if (eq == std::string::npos)
				continue;
			std::string name = line.substr(0, eq - 1), value = line.substr(eq + 2);
			const size_t colon = value.rfind(':');
			std::string host = value.substr(0, colon), port = value.substr(colon + 1);
			if (!host.empty() && host.front() == '[')
				host = host.substr(1, host.size() - 2);
			BaselineAddress &kept_address = by_name[name];
			free(kept_address.sa);
			kept_address.sa = nullptr;
			if (ZSS_resolver(host.c_str(), port.c_str(), BaselineAddress::Keep,
					 &kept_address, nullptr) != 0 ||
			    kept_address.sa == nullptr)
				abort();
		}
		kept = by_name.size();
		turn ^= 1;
	}
	state.counters["records"] = static_cast<double>(kept);
}
BENCHMARK(BM_Baseline10k)->Unit(benchmark::kMillisecond)->MinTime(2);

// Write to callback with the read delay at 50 ms: the worker reads twice, one delay
// apart, before it loads (goal: within 2 delays + 20 ms).
void BM_EventLatencyPeerlist(benchmark::State &state)
{
	Loaded l(0.05, "a = 192.0.2.1\n");
	int turn = 0;
	for (auto _ : state) {
		const uint64_t before = l.Passes();
		const auto start = Clock::now();
		WriteInPlace(l.path, turn ? "a = 192.0.2.1\n" : "a = 192.0.2.2\n");
		l.WaitPasses(before + 1);
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		turn ^= 1;
	}
}
BENCHMARK(BM_EventLatencyPeerlist)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same writes seen by inotifywait: from the write to its line on our pipe.
void BM_EventLatencyInotifywait(benchmark::State &state)
{
	zt::testing::TempDir dir("peerlist_bench");
	const std::string path = dir.file("peers");
	Write(path, "a = 192.0.2.1\n");
	int fds[2];
	if (pipe(fds) != 0)
		abort();
	const pid_t child = fork();
	if (child == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		execlp("inotifywait", "inotifywait", "-q", "-m", "-e", "modify", path.c_str(),
		       static_cast<char *>(nullptr));
		_exit(127);
	}
	close(fds[1]);
	FILE *p = fdopen(fds[0], "r");
	// inotifywait prints nothing once it watches: write until a first write is reported.
	char line[512];
	bool ready = false;
	for (int i = 0; i < 50 && !ready; i++) {
		WriteInPlace(path, "a = 192.0.2.1\n");
		struct pollfd pfd = {fds[0], POLLIN, 0};
		ready = poll(&pfd, 1, 100) == 1 && fgets(line, sizeof line, p) != nullptr;
	}
	if (!ready) {
		state.SkipWithError("inotifywait does not run (inotify-tools)");
	} else {
		int turn = 0;
		for (auto _ : state) {
			// Drain what earlier writes reported before timing this one.
			struct pollfd pfd = {fds[0], POLLIN, 0};
			while (poll(&pfd, 1, 20) == 1 && fgets(line, sizeof line, p) != nullptr) {
			}
			const auto start = Clock::now();
			WriteInPlace(path, turn ? "a = 192.0.2.1\n" : "a = 192.0.2.2\n");
			if (fgets(line, sizeof line, p) == nullptr)
				abort();
			state.SetIterationTime(
			    std::chrono::duration<double>(Clock::now() - start).count());
			turn ^= 1;
		}
	}
	kill(child, SIGTERM);
	waitpid(child, nullptr, 0);
	fclose(p);
}
BENCHMARK(BM_EventLatencyInotifywait)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		const double ours = reporter.RealTimeByPrefix("BM_Peerlist10k/");
		const double base = reporter.RealTimeByPrefix("BM_Baseline10k/");
		if (ours > 0 && base > 0) {
			std::printf("load of 10,000 literals: %.2fx the baseline's time "
				    "(goal <= 1.5)\n",
				    ours / base);
			zt_bench::PrintRatioLine("load", ours / base);
		}
	});
}
