// 16 MiB bodies of the random and the zero backend pulled in 64 KiB pieces (gethdrs,
// pulls, finish), beside a plain xoroshiro128** loop and memset filling a 64 KiB buffer
// as often. MB/s of each and their ratios.
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_prng_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;

// Measures body throughput for two module backends and for a plain in-memory fill of the same
// volume. The benchmark argument selects the kind in both functions: 0 for zeros, 1 for random.
// BM_Backend drives a whole fetch per iteration through a program loaded once, while BM_PlainLoop
// refills one buffer 256 times, since 16 MiB / 64 KiB = 256. main runs them with a reporter, from
// which PrintRatios looks up the rates by benchmark name.
constexpr size_t kPull = 64 * 1024;
constexpr size_t kBody = 16 * 1024 * 1024;

const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_PRNG, "prng");
}

struct Loaded {
	Program program{"bench"};
	Loaded()
	{
		program.Import(Mod());
		if (program.Load() != 0)
			std::abort();
	}
};

void BM_Backend(benchmark::State &state)
{
	// Static, so the program is imported and loaded on the first call only and later runs reuse
	// it.
	static Loaded loaded;
	const bool random = state.range(0) != 0;
	auto *choose = random ? Mod().Fn<td_prng_fast_random_backend>("fast_random_backend")
			      : Mod().Fn<td_prng_zeros_backend>("zeros_backend");
	for (auto _ : state) {
		Fetch f;
		f.bereq().SetFirstLine("GET / HTTP/1.1");
		const struct director *dir = choose(f.ctx(), kBody);
		if (dir == nullptr || f.GetHdrs(dir) != 0) {
			state.SkipWithError("no backend");
			break;
		}
		const Fetch::FetchRun run = f.PullBody(kPull, false);
		// Finishing comes before the length check, so a short body also leaves the backend
		// finished before the loop breaks.
		f.FinishBackend(dir);
		if (run.received != kBody) {
			state.SkipWithError("short body");
			break;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
	state.SetLabel(random ? "random" : "zeros");
}

// xoroshiro128**, written out as a plain loop would be.
struct Xoroshiro {
	// The state must not be all zero, or Next would return 0 forever.
	uint64_t s0 = 0x9E3779B97F4A7C15u, s1 = 0xD1B54A32D192ED03u;
	static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
	uint64_t Next()
	{
		// The result comes from s0 before the update. With s0 = 1 and s1 = 0 it is Rotl(5, 7) * 9
		// = 640 * 9 = 5760, and t = 1 then gives s1 = 2^37.
		const uint64_t r = Rotl(s0 * 5, 7) * 9;
		const uint64_t t = s1 ^ s0;
		s0 = Rotl(s0, 24) ^ t ^ (t << 16);
		s1 = Rotl(t, 37);
		return r;
	}
};

void BM_PlainLoop(benchmark::State &state)
{
	const bool random = state.range(0) != 0;
	std::vector<uint64_t> buf(kPull / 8);
	Xoroshiro x;
	for (auto _ : state) {
		for (size_t done = 0; done < kBody; done += kPull) {
			if (random)
				for (auto &w : buf)
					w = x.Next();
			else
				memset(buf.data(), 0, kPull);
			// Together these two calls make the compiler treat the buffer as read, so the fills
			// are not removed.
			benchmark::DoNotOptimize(buf.data());
			benchmark::ClobberMemory();
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
	state.SetLabel(random ? "random" : "zeros");
}

BENCHMARK(BM_Backend)->DenseRange(0, 1);
BENCHMARK(BM_PlainLoop)->DenseRange(0, 1);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n");
	for (int i = 0; i < 2; i++) {
		const std::string arg = "/" + std::to_string(i);
		const double mb = r.MBps("BM_Backend" + arg), base = r.MBps("BM_PlainLoop" + arg);
		std::printf("%s bodies: backend %.0f MB/s; plain loop (%s) %.0f MB/s; ratio %.2fx "
			    "(goal: >= 0.9)\n",
			    i ? "random" : "zero", mb, i ? "xoroshiro128**" : "memset", base,
			    base > 0 ? mb / base : 0);
		if (base > 0)
			zt_bench::PrintRatioLine(i ? "random" : "zeros", mb / base);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
