// The uri module, called through its function table in a test-host task: parse, and
// parse with normalisation, of 10,000 varied URIs, each beside uriparser's
// uriParseSingleUriA (and uriNormalizeSyntaxA) on the same texts; and normalising a
// 64 KiB dot path beside a 4 KiB one. Ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <uriparser/Uri.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_uri_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;

// Measures URI parsing, with and without normalisation, against uriparser on one shared list of
// texts, and checks how normalising scales with path length. The four list benchmarks are thin
// wrappers over ParseAll and UriparserAll, which differ only in the norm flag. The module side
// works in a task and rewinds its workspace after each URI, while the uriparser side frees its
// members instead. PrintRatios looks the timings up by benchmark name once the runs are over, so a
// renamed benchmark must be renamed there too.
const Module &Uri()
{
	return Module::LoadOnce(ZT_MODULE_URI, "uri");
}

// Web-like URIs: schemes, hosts (names, addresses, IP literals), ports, userinfo, paths
// with escapes and dot segments, queries and fragments, in varied mixes.
const std::vector<std::string> &Uris()
{
	// Built once, on first use, from a fixed seed, so both libraries and all rounds see the same
	// texts in the same order.
	static const std::vector<std::string> uris = [] {
		std::mt19937 rng(10000);
		// Returns a copy, because the strings in the list die with the calling expression. An
		// rng() call written inside a list is drawn even when its entry is not picked, so editing
		// a list changes the URIs that follow.
		auto pick = [&](std::initializer_list<std::string> list) {
			return *(list.begin() + rng() % list.size());
		};
		std::vector<std::string> v;
		for (int i = 0; i < 10000; i++) {
			std::string s =
			    pick({"http", "HTTPS", "ftp", "ssh", "urn", "git+ssh"}) + ":";
			if (rng() % 8 != 0) {
				s += "//";
				if (rng() % 5 == 0)
					s += pick({"user", "u%41:pw", "name:secret"}) + "@";
				s += pick({"example.com", "WWW.Example.ORG", "192.0.2.7",
					   "[2001:db8::1]",
					   "cdn-" + std::to_string(rng() % 100) + ".host.test"});
				if (rng() % 3 == 0)
					s += ":" + pick({"80", "443", "8080", "21", "0443"});
			}
			const int segments = static_cast<int>(rng() % 7);
			for (int k = 0; k < segments; k++)
				s +=
				    "/" + pick({"a", "static", "img", ".", "..", "%7Euser", "p%2Fq",
						"file.html", "v" + std::to_string(rng() % 10)});
			if (rng() % 2 == 0)
				s += "?" + pick({"q=1", "a=b&c=%2a", "x", "",
						 "id=" + std::to_string(rng())});
			if (rng() % 4 == 0)
				s += "#" + pick({"top", "s%41", ""});
			v.push_back(s);
		}
		return v;
	}();
	return uris;
}

void ParseAll(benchmark::State &state, bool norm)
{
	auto parse = Uri().Fn<td_uri_parse>("parse");
	const std::vector<std::string> &uris = Uris();
	for (auto _ : state) {
		// A task per round: the test host keeps every log record of a task.
		state.PauseTiming();
		auto task = std::make_unique<Task>(ZCL_MET_RECV, 1 << 20);
		int key;
		struct zmod_priv *slot = task->Slot(&key);
		const uintptr_t mark = WS_Snapshot(task->ws());
		state.ResumeTiming();
		for (const std::string &u : uris) {
			struct zmod_parse_arg a = {};
			a.valid_input = 1;
			a.priv_task = slot;
			a.input = u.c_str();
			a.norm = norm;
			parse(task->ctx(), &a);
			benchmark::DoNotOptimize(slot->priv);
			// Rewinding here means that the workspace has to hold the result of one URI, not of
			// all 10,000. It comes after the last use of slot->priv in this pass.
			WS_Reset(task->ws(), mark);
		}
		// The failure check and the destruction of the task stay outside the timing, as its
		// creation does.
		state.PauseTiming();
		if (task->failed())
			state.SkipWithError(task->failures().front().c_str());
		task.reset();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uris.size()));
}

void UriparserAll(benchmark::State &state, bool norm)
{
	const std::vector<std::string> &uris = Uris();
	for (auto _ : state) {
		for (const std::string &u : uris) {
			UriUriA uri;
			const char *error = nullptr;
			if (uriParseSingleUriA(&uri, u.c_str(), &error) != URI_SUCCESS) {
				state.SkipWithError("uriparser refused a URI");
				return;
			}
			if (norm)
				uriNormalizeSyntaxA(&uri);
			benchmark::DoNotOptimize(uri.scheme.first);
			// uriparser keeps path segments in heap nodes, so each parse needs its own release. It
			// is timed, as the workspace rewind is on the module side.
			uriFreeUriMembersA(&uri);
		}
	}
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uris.size()));
}

void BM_UriParse(benchmark::State &state)
{
	ParseAll(state, false);
}
void BM_UriparserParse(benchmark::State &state)
{
	UriparserAll(state, false);
}
void BM_UriParseNormalise(benchmark::State &state)
{
	ParseAll(state, true);
}
void BM_UriparserParseNormalise(benchmark::State &state)
{
	UriparserAll(state, true);
}

// A path of `bytes` bytes climbing down and back up: "/seg/.." repeated.
void BM_UriNormaliseDotPath(benchmark::State &state)
{
	const size_t bytes = static_cast<size_t>(state.range(0));
	std::string input = "http://h";
	// Each 23-byte block leaves the path one segment deep: the first ".." cancels abcdefg, the
	// second cancels the x left by the block before, and the last cancels y. Whole blocks are
	// added, so the text may overshoot: 4096 gives 8 + 178 * 23 = 4102 bytes.
	while (input.size() < bytes)
		input += "/abcdefg/../../x/./y/..";
	auto parse = Uri().Fn<td_uri_parse>("parse");
	Task task(ZCL_MET_RECV, 1 << 20);
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	const uintptr_t mark = WS_Snapshot(task.ws());
	for (auto _ : state) {
		struct zmod_parse_arg a = {};
		a.valid_input = 1;
		a.priv_task = slot;
		a.input = input.c_str();
		a.norm = 1;
		parse(task.ctx(), &a);
		benchmark::DoNotOptimize(slot->priv);
		WS_Reset(task.ws(), mark);
	}
	if (task.failed())
		state.SkipWithError(task.failures().front().c_str());
}

BENCHMARK(BM_UriParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UriparserParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UriParseNormalise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UriparserParseNormalise)->Unit(benchmark::kMillisecond);
// The second length is 16 times the first, so linear work gives a ratio near 16 and quadratic work
// one near 256; the goal of 20 tells them apart.
BENCHMARK(BM_UriNormaliseDotPath)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	// Both arguments are times, so the peer's goes on top: 5 ms against a peer's 6 ms is 1.20x. A
	// zero time yields 0 rather than a division by zero.
	auto speed = [](double ours, double peer) { return ours > 0 ? peer / ours : 0; };
	const double parse = r.CpuTime("BM_UriParse"), peer = r.CpuTime("BM_UriparserParse");
	const double norm = r.CpuTime("BM_UriParseNormalise");
	const double peer_norm = r.CpuTime("BM_UriparserParseNormalise");
	// The library appends the argument to the name, so these suffixes must match the Arg values
	// registered above.
	const double small = r.CpuTime("BM_UriNormaliseDotPath/4096");
	const double large = r.CpuTime("BM_UriNormaliseDotPath/65536");
	std::printf("\nparse, 10,000 URIs:             %.2f ms, uriparser %.2f ms, speed %.2fx "
		    "(goal >= 1.0)\n",
		    parse, peer, speed(parse, peer));
	zt_bench::PrintRatioLine("parse", speed(parse, peer));
	std::printf("parse + normalise, 10,000 URIs: %.2f ms, uriparser %.2f ms, speed %.2fx "
		    "(goal >= 1.0)\n",
		    norm, peer_norm, speed(norm, peer_norm));
	zt_bench::PrintRatioLine("normalise", speed(norm, peer_norm));
	std::printf("normalise 64 KiB path / 4 KiB:  %.1f us / %.1f us, ratio %.1f (goal <= 20)\n",
		    large, small, small > 0 ? large / small : 0);
	zt_bench::PrintRatioLine("long_path", small > 0 ? large / small : 0);
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
