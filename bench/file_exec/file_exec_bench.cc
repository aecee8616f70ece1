// .exec of /bin/true through a file object beside posix_spawn plus a blocking waitpid of
// the same program, one run each: p50 and p99 latency and the ratio .exec / peer, first
// in a small process, then with 1 GiB resident (fork copies the page tables).
// FILE_EXEC_BENCH_RUNS sets the runs of each (default 300).
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_file_if.h"
#include "zt_host.h"

extern char **environ;

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// Main overwrites this before any measurement and keeps it at 1 or more, which the indexing in Of
// depends on.
int g_runs = 300;
const char *const kProgram = "/bin/true";

const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_FILE, "file");
}

// Holds one loaded program and the file object that every timed .exec goes through. The fini
// lambda keeps `this`, so a Runner must stay at the address where it was built; main passes it on
// by reference.
struct Runner {
	Program program{"bench"};
	struct zmod_file_init *obj = nullptr;
	Runner()
	{
		program.Import(Mod());
		const char *name = program.Name("files");
		const char *prog = program.Name(kProgram);
		auto init = Mod().Fn<td_file_init__init>("init__init");
		auto fini = Mod().Fn<td_file_init__fini>("init__fini");
		auto allow = Mod().Fn<td_file_init_allow>("init_allow");
		// name, prog, init and allow are copied into the lambda because they are locals of this
		// constructor, while obj is reached through `this`.
		program.Init(
		    [&, name, prog, init, allow](ZRT_CTX ctx) {
			    init(ctx, &obj, name, nullptr, nullptr, 0);
			    allow(ctx, obj, prog, "x");
		    },
		    [this, fini] { fini(&obj); });
		if (program.Load() != 0)
			std::abort();
	}
};

double Now()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

struct Percentiles {
	double p50, p99;
};

// Takes its samples by value, so sorting leaves the caller's vector alone. It needs at least one
// sample: 300 give the indexes 150 and 297, and a single one gives 0 for both.
Percentiles Of(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

// Each run gets a task of its own, made before the clock starts and destroyed after the sample is
// stored, so neither is part of the latency.
Percentiles Module_(Runner &r)
{
	auto exec = Mod().Fn<td_file_init_exec>("init_exec");
	// Only the address of key is used, to name the task's slot.
	static const char key = 0;
	std::vector<double> t;
	for (int i = 0; i < g_runs; i++) {
		Task task(ZCL_MET_RECV);
		const double s = Now();
		const char *out = exec(task.ctx(), r.obj, task.Slot(&key), kProgram, nullptr,
				       nullptr, 10, 1, 1, nullptr);
		t.push_back(Now() - s);
		if (out == nullptr)
			std::abort();
	}
	return Of(t);
}

Percentiles Peer()
{
	std::vector<double> t;
	char *argv[] = {const_cast<char *>(kProgram), nullptr};
	for (int i = 0; i < g_runs; i++) {
		const double s = Now();
		pid_t pid;
		if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0)
			std::abort();
		int status;
		// waitpid returns -1 when a signal interrupts it, so the wait is repeated until the child
		// is reaped.
		while (waitpid(pid, &status, 0) < 0)
			;
		t.push_back(Now() - s);
	}
	return Of(t);
}

// Measures the peer first and then the module, both in the process's present memory state. A ratio
// above 1 means .exec was slower; key becomes the prefix of the ratio lines, as in "small/p50".
void Report(const char *label, const char *key, Runner &r)
{
	const Percentiles peer = Peer();
	const Percentiles mod = Module_(r);
	std::printf("%-14s .exec p50 %8.3f ms p99 %8.3f ms | posix_spawn+waitpid p50 %8.3f ms "
		    "p99 %8.3f ms | ratio p50 %.2fx p99 %.2fx\n",
		    label, mod.p50 * 1e3, mod.p99 * 1e3, peer.p50 * 1e3, peer.p99 * 1e3,
		    mod.p50 / peer.p50, mod.p99 / peer.p99);
	zt_bench::PrintRatioLine(std::string(key) + "/p50", mod.p50 / peer.p50);
	zt_bench::PrintRatioLine(std::string(key) + "/p99", mod.p99 / peer.p99);
}

}  // namespace

int main()
{
	// The module binds libcrypto from the process.
	OPENSSL_init_crypto(0, nullptr);
	// atoi gives 0 for text that is not a number, and max lifts that to 1, so there is a sample to
	// take percentiles of.
	if (const char *runs = std::getenv("FILE_EXEC_BENCH_RUNS"); runs != nullptr)
		g_runs = std::max(1, std::atoi(runs));
	// Declared before the Runner, so it is in force while the program loads and is undone only
	// after the Runner is destroyed.
	zt::host::ScopedParams exec_on([](struct params *p) { p->allow_exec = 1; });
	Runner r;
	Report("small", "small", r);
	const size_t big = size_t{1} << 30;
	char *resident = static_cast<char *>(malloc(big));
	if (resident == nullptr)
		return 1;
	// malloc alone only reserves address space. Writing to every page makes it resident, which
	// gives fork page tables to copy: 262144 entries with 4 KiB pages.
	memset(resident, 1, big);
	Report("1 GiB resident", "1GiB", r);
	free(resident);
	std::printf("goal: p50 ratio <= 2.5x at small size\n");
	return 0;
}
