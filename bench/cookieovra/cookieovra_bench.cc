// The request cookie list through the module's function table in a test-host task,
// beside a plain C++ baseline doing the same work on the same header: parse, look up
// one name and serialise a 4 KiB header of 60 pairs; parse and de-duplicate 4,000 pairs.
// Goals: at least 0.8 of the baseline's speed on the first, 0.5 on the second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_results.h"
#include "host/ws.h"
#include "zmod_cookieovra_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;

const Module &Mod()
{
	static std::unique_ptr<Module> m = [] {
		std::string error;
		auto loaded = Module::Load(ZT_MODULE_COOKIEOVRA, "cookieovra", &error);
		if (loaded == nullptr) {
			fprintf(stderr, "%s\n", error.c_str());
			abort();
		}
		return loaded;
	}();
	return *m;
}

// 60 pairs of about 68 bytes: 4 KiB.
std::string SmallHeader()
{
	std::string h;
	for (int i = 0; i < 60; i++) {
		h += (i ? "; " : "") + std::string("cookie_") + std::to_string(i) + "=";
		h += std::string(56, static_cast<char>('a' + i % 26));
	}
	return h;
}

// 4,000 pairs over 1,000 names.
std::string LargeHeader()
{
	std::string h;
	for (int i = 0; i < 4000; i++)
		h +=
		    (i ? "; n" : "n") + std::to_string((i * 7919) % 1000) + "=" + std::to_string(i);
	return h;
}

const std::string &Small()
{
	static const std::string h = SmallHeader();
	return h;
}
const std::string &Large()
{
	static const std::string h = LargeHeader();
	return h;
}

struct View {
	std::string_view name, value;
};

std::vector<View> Split(const std::string &text)
{
	std::vector<View> out;
	const char *p = text.data(), *end = p + text.size();
	while (p < end) {
		while (p < end && static_cast<unsigned char>(*p) <= 0x20 && *p != '\0')
			p++;
		const char *semi =
		    static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
		const char *pair_end = semi != nullptr ? semi : end;
		const char *eq =
		    static_cast<const char *>(memchr(p, '=', static_cast<size_t>(pair_end - p)));
		if (eq != nullptr && eq != p)
			out.push_back({{p, static_cast<size_t>(eq - p)},
				       {eq + 1, static_cast<size_t>(pair_end - eq - 1)}});
		p = semi != nullptr ? semi + 1 : end;
	}
	return out;
}

std::string Join(const std::vector<View> &pairs)
{
	std::string out;
	for (const auto &v : pairs) {
		if (!out.empty())
			out += "; ";
		out.append(v.name).append("=").append(v.value);
	}
	return out;
}

void BaselineSmall(benchmark::State &state)
{
	const std::string &h = Small();
	for (auto _ : state) {
		std::vector<View> pairs = Split(h);
		std::string_view found;
		for (const auto &v : pairs)
			if (v.name == "cookie_42") {
				found = v.value;
				break;
			}
		std::string text = Join(pairs);
		benchmark::DoNotOptimize(found);
		benchmark::DoNotOptimize(text);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
}

void BaselineDuplicates(benchmark::State &state)
{
	const std::string &h = Large();
	for (auto _ : state) {
		std::vector<View> pairs = Split(h);
		std::unordered_set<std::string_view> seen;
		std::vector<View> kept;
		for (const auto &v : pairs)
			if (seen.insert(v.name).second)
				kept.push_back(v);
		benchmark::DoNotOptimize(kept);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
}

// Calls `body` in tasks of `ws` bytes, each taken back to the same workspace front after
// every call, with a fresh task now and then so the log of debug records stays short.
template <class F>
void InTasks(benchmark::State &state, unsigned ws, F body)
{
	int64_t left = 0;
	std::unique_ptr<Task> task;
	struct zmod_priv *slot = nullptr;
	uintptr_t mark = 0;
	auto reset = Mod().Fn<td_cookieovra_reset>("reset");
	for (auto _ : state) {
		if (left-- <= 0) {
			task = std::make_unique<Task>(ZCL_MET_RECV, ws);
			slot = task->Slot(&Mod());
			reset(task->ctx(), slot);
			mark = WS_Snapshot(task->ws());
			left = 200;
		}
		body(task->ctx(), slot);
		reset(task->ctx(), slot);
		WS_Reset(task->ws(), mark);
	}
}

void ModuleSmall(benchmark::State &state)
{
	const std::string &h = Small();
	auto parse = Mod().Fn<td_cookieovra_parse>("parse");
	auto get = Mod().Fn<td_cookieovra_get>("get");
	auto as_string = Mod().Fn<td_cookieovra_as_string>("as_string");
	ZCL_ENUM first = Mod().Enum("FIRST");
	InTasks(state, 64 * 1024, [&](ZRT_CTX ctx, struct zmod_priv *slot) {
		parse(ctx, slot, h.c_str());
		benchmark::DoNotOptimize(get(ctx, slot, "cookie_42", nullptr, first));
		benchmark::DoNotOptimize(as_string(ctx, slot));
	});
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
}

void ModuleDuplicates(benchmark::State &state)
{
	const std::string &h = Large();
	auto parse = Mod().Fn<td_cookieovra_parse>("parse");
	auto dedupe = Mod().Fn<td_cookieovra_remove_all_duplicates>("remove_all_duplicates");
	ZCL_ENUM first = Mod().Enum("FIRST");
	InTasks(state, 1024 * 1024, [&](ZRT_CTX ctx, struct zmod_priv *slot) {
		parse(ctx, slot, h.c_str());
		dedupe(ctx, slot, first);
	});
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
}

}  // namespace

int main(int argc, char **argv)
{
	Mod();
	benchmark::RegisterBenchmark("parse_get_string/module", ModuleSmall);
	benchmark::RegisterBenchmark("parse_get_string/baseline", BaselineSmall);
	benchmark::RegisterBenchmark("remove_all_duplicates/module", ModuleDuplicates);
	benchmark::RegisterBenchmark("remove_all_duplicates/baseline", BaselineDuplicates);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&reporter] {
		const struct {
			const char *name;
			double goal;
		} goals[] = {{"parse_get_string", 0.8}, {"remove_all_duplicates", 0.5}};
		printf(
		    "\nspeed of the module against the baseline (baseline time / module time):\n");
		for (const auto &g : goals) {
			const double ours = reporter.CpuTime(std::string(g.name) + "/module");
			const double peer = reporter.CpuTime(std::string(g.name) + "/baseline");
			if (ours <= 0 || peer <= 0)
				continue;
			printf("  %-24s %.2fx (goal >= %.1fx)%s\n", g.name, peer / ours, g.goal,
			       peer / ours >= g.goal ? "" : "  BELOW GOAL");
		}
	});
}
