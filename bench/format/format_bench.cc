// The format module, called through its function table in a test-host task: set + three
// adds + get of "%s-%d-%.2f" and quick with five values, each beside snprintf of the
// same; a cached tessel call (10 variables, 1 KB JSON text) beside libzjson's parse of
// that text plus kainjow rendering the template from data built once. Two rows of
// outside input: nested loops over 8 KB of JSON whose output overflows a 16 KiB
// workspace (the render stops at the first refused write), and a conversion whose 64 Ki
// flags push its length modifier far out, beside snprintf of it. Ratios are printed
// after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <string>

#include "bench_results.h"
#include "zjson/ztl_json.h"
#include "zmod_format_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

const Module &Format()
{
	return Module::LoadOnce(ZT_MODULE_FORMAT, "format");
}

// Runs `steps` (a set, its adds and a get) once per iteration in one task, whose
// workspace is reset after each.
template <class Steps>
void StepsInTask(benchmark::State &state, Steps steps)
{
	// Made once, outside the loop, so creating the task and its 1 MiB workspace is not timed.
	Task task(ZCL_MET_RECV, 1 << 20);
	int key;
	struct zmod_priv *slot = task.Slot(&key);
	for (auto _ : state) {
		// Rewinding to this mark after the steps keeps iterations from piling up in the workspace,
		// which would otherwise run out in a long run.
		const uintptr_t mark = WS_Snapshot(task.ws());
		steps(task, slot);
		WS_Reset(task.ws(), mark);
	}
	// Checked once after the loop to keep the check out of the timing; a failure in any iteration
	// still marks the whole benchmark as failed.
	if (task.failed())
		state.SkipWithError(task.failures().front().c_str());
}

// Function pointers are looked up before the loop, so the timing covers the calls only. Expected
// text per iteration is "name-42-3.14".
void BM_FormatSteps(benchmark::State &state)
{
	auto set = Format().Fn<td_format_set>("set");
	auto add_string = Format().Fn<td_format_add_string>("add_string");
	auto add_int = Format().Fn<td_format_add_int>("add_int");
	auto add_float = Format().Fn<td_format_add_float>("add_float");
	auto get = Format().Fn<td_format_get>("get");
	auto reset = Format().Fn<td_format_reset>("reset");
	StepsInTask(state, [&](Task &task, struct zmod_priv *slot) {
		set(task.ctx(), slot, "%s-%d-%.2f");
		// The argument structs are zeroed first, so fields not set here are passed as 0. Filling
		// them is part of the timed work.
		struct zmod_add_string_arg s = {};
		s.task = slot;
		s.value = "name";
		s.show_null = 1;
		add_string(task.ctx(), &s);
		struct zmod_add_int_arg i = {};
		i.task = slot;
		i.value = 42;
		add_int(task.ctx(), &i);
		struct zmod_add_float_arg f = {};
		f.task = slot;
		f.value = 3.14159;
		add_float(task.ctx(), &f);
		benchmark::DoNotOptimize(get(task.ctx(), slot));
		// Runs inside the timing and before StepsInTask rewinds the workspace, so the module
		// clears the slot while memory it took there is still valid.
		reset(task.ctx(), slot);
	});
}

// Does the whole format in one call, where BM_FormatSteps spreads it over set, three adds and get;
// both produce the same text.
void BM_SnprintfSteps(benchmark::State &state)
{
	char buf[128];
	for (auto _ : state) {
		snprintf(buf, sizeof buf, "%s-%lld-%.2f", "name", 42LL, 3.14159);
		benchmark::DoNotOptimize(buf);
	}
}

// The argument struct is filled once and reused, so only the call and the workspace rewind are
// timed. The values from the second on each carry a valid flag, which must be set along with the
// value.
void BM_FormatQuick(benchmark::State &state)
{
	auto quick = Format().Fn<td_format_quick>("quick");
	Task task(ZCL_MET_RECV, 1 << 20);
	int key;
	struct zmod_quick_arg q = {};
	q.task = task.Slot(&key);
	q.fmt = "%s/%s/%s/%s/%s";
	q.value1 = "alpha";
	q.value2 = "beta";
	q.value3 = "gamma";
	q.value4 = "delta";
	q.value5 = "epsilon";
	q.valid_value2 = q.valid_value3 = q.valid_value4 = q.valid_value5 = 1;
	q.show_null = 1;
	for (auto _ : state) {
		const uintptr_t mark = WS_Snapshot(task.ws());
		benchmark::DoNotOptimize(quick(task.ctx(), &q));
		WS_Reset(task.ws(), mark);
	}
	if (task.failed())
		state.SkipWithError(task.failures().front().c_str());
}

void BM_SnprintfQuick(benchmark::State &state)
{
	char buf[128];
	for (auto _ : state) {
		snprintf(buf, sizeof buf, "%s/%s/%s/%s/%s", "alpha", "beta", "gamma", "delta",
			 "epsilon");
		benchmark::DoNotOptimize(buf);
	}
}

// Uses each of v0 to v9 once. Double braces make mustache escape HTML, but the values in JsonText
// hold nothing to escape, so the output carries them unchanged.
const char kTemplate[] = "<a href=\"{{v0}}\">{{v1}}</a> {{v2}}, {{v3}}; {{v4}}|{{v5}}|{{v6}}|"
			 "{{v7}}|{{v8}}|{{v9}}";

// About 1 KB: the ten values and filler members the template does not use.
const std::string &JsonText()
{
	static std::string json;
	// Built on the first call and left unchanged afterwards, so pointers from c_str() stay valid
	// for later benchmarks.
	if (json.empty()) {
		json = "{";
		for (int k = 0; k < 10; k++)
			json += "\"v" + std::to_string(k) + "\":\"value number " +
				std::to_string(k) + "\",";
		// The ten values and the opening brace take 221 bytes; 22 fillers bring the text to 1003,
		// which ends the loop, and the closing member makes it 1011.
		for (int k = 0; json.size() < 1000; k++)
			json += "\"filler" + std::to_string(k) + "\":[1,2.5,true,null,\"text\"],";
		// Every member before this one ends in a comma, so a last member without one is needed for
		// valid JSON.
		json += "\"end\":0}";
	}
	return json;
}

// The call slot belongs to the Program and is the same in each iteration, so what the call caches
// there can be reused. The JSON text is handed over again every time, which is why the peer in
// PrintRatios includes a parse.
void BM_FormatTesselCached(benchmark::State &state)
{
	auto tessel = Format().Fn<td_format_tessel>("tessel");
	Program program;
	struct zmod_priv *site = program.CallSlot(1);
	Task task(ZCL_MET_RECV, 1 << 20, &program);
	struct zmod_tessel_arg x = {};
	x.call = site;
	x.template_ = kTemplate;
	x.json_string = JsonText().c_str();
	x.cache = 1;
	for (auto _ : state) {
		const uintptr_t mark = WS_Snapshot(task.ws());
		benchmark::DoNotOptimize(tessel(task.ctx(), &x));
		WS_Reset(task.ws(), mark);
	}
	if (task.failed())
		state.SkipWithError(task.failures().front().c_str());
}

// The list grows by two bytes from one, so it stops at 4001 bytes with 2001 elements. The nested
// loops would then write 2001 * 2001, about 4 million, bytes into a workspace of 16384, so a null
// result is the expected outcome.
void BM_FormatTesselOverflow(benchmark::State &state)
{
	std::string list = "0";
	while (list.size() < 4000)
		list += ",0";
	const std::string json = R"({"a":[)" + list + R"(],"b":[)" + list + "]}";
	auto tessel = Format().Fn<td_format_tessel>("tessel");
	Program program;
	struct zmod_tessel_arg x = {};
	x.call = program.CallSlot(1);
	x.template_ = "{{#a}}{{#b}}x{{/b}}{{/a}}";
	x.json_string = json.c_str();
	x.cache = 1;
	for (auto _ : state) {
		// A new task per iteration gives every render an empty workspace and no earlier failure;
		// making it is therefore part of the measured time. The Program stays outside the loop, so
		// the call slot lasts across tasks.
		Task task(ZCL_MET_RECV, 16384, &program);
		if (tessel(task.ctx(), &x) != nullptr)
			state.SkipWithError("the output fitted");
	}
}

// One '%', 65536 '-' flags and "llf", 65540 characters in all. The string is static, so the
// pointer given to set stays valid.
const std::string &LongFlagRun()
{
	static const std::string fmt = "%" + std::string(65536, '-') + "llf";
	return fmt;
}

void BM_FormatLongFlagRun(benchmark::State &state)
{
	auto set = Format().Fn<td_format_set>("set");
	auto add_float = Format().Fn<td_format_add_float>("add_float");
	auto get = Format().Fn<td_format_get>("get");
	StepsInTask(state, [&](Task &task, struct zmod_priv *slot) {
		set(task.ctx(), slot, LongFlagRun().c_str());
		struct zmod_add_float_arg f = {};
		f.task = slot;
		f.value = 0.5;
		add_float(task.ctx(), &f);
		benchmark::DoNotOptimize(get(task.ctx(), slot));
	});
}

void BM_SnprintfLongFlagRun(benchmark::State &state)
{
	std::string fmt = LongFlagRun();
	// The format ends in "llf", so erasing two characters from the third last on leaves the final
	// 'f'. It works on a copy because BM_FormatLongFlagRun shares the original.
	fmt.erase(fmt.size() - 3, 2);  // a double takes no modifier
	char buf[64];
	for (auto _ : state) {
		benchmark::DoNotOptimize(snprintf(buf, sizeof buf, fmt.c_str(), 0.5));
		benchmark::ClobberMemory();
	}
}

// Times a full life of the parser object, allocation and release included, with the text fed as a
// single chunk.
void BM_ZjsonParse(benchmark::State &state)
{
	const std::string &json = JsonText();
	for (auto _ : state) {
		ztl_json_object *o = ztl_json_object_alloc();
		ztl_json_parse_chunk(o, json.data(), json.size());
		ztl_json_finish(o);
		benchmark::DoNotOptimize(ztl_json_state(o));
		ztl_json_object_free(o);
	}
}

// Template and data are prepared before the loop, so only rendering is timed, to match a tessel
// call whose template is cached.
void BM_KainjowRender(benchmark::State &state)
{
	kainjow::mustache::mustache tmpl(kTemplate);
	kainjow::mustache::data data;
	for (int k = 0; k < 10; k++)
		data.set("v" + std::to_string(k), "value number " + std::to_string(k));
	for (auto _ : state)
		benchmark::DoNotOptimize(tmpl.render(data));
}

BENCHMARK(BM_FormatSteps);
BENCHMARK(BM_SnprintfSteps);
BENCHMARK(BM_FormatQuick);
BENCHMARK(BM_SnprintfQuick);
BENCHMARK(BM_FormatTesselCached);
BENCHMARK(BM_ZjsonParse);
BENCHMARK(BM_KainjowRender);
// PrintRatios labels the times of these three as us and the others as ns, without converting, so a
// unit changed here needs its label changed too.
BENCHMARK(BM_FormatTesselOverflow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FormatLongFlagRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnprintfLongFlagRun)->Unit(benchmark::kMicrosecond);

// Finds results by benchmark name, so renaming a function means changing the strings here. Where a
// peer's time is not above 0, the ratio is given as 0 instead of dividing by it.
void PrintRatios(const zt_bench::ResultsReporter &r)
{
	const double steps = r.CpuTime("BM_FormatSteps"), snsteps = r.CpuTime("BM_SnprintfSteps");
	const double quick = r.CpuTime("BM_FormatQuick"), snquick = r.CpuTime("BM_SnprintfQuick");
	const double tessel = r.CpuTime("BM_FormatTesselCached");
	// Neither library does the whole job of a tessel call, so the peer is the sum of both times:
	// 3000 ns of parsing and 2000 ns of rendering would make 5000 ns.
	const double peer = r.CpuTime("BM_ZjsonParse") + r.CpuTime("BM_KainjowRender");
	std::printf("\nset + 3 adds + get: %.0f ns, snprintf %.0f ns, ratio %.2f (goal <= 5)\n",
		    steps, snsteps, snsteps > 0 ? steps / snsteps : 0);
	zt_bench::PrintRatioLine("steps", snsteps > 0 ? steps / snsteps : 0);
	std::printf("quick, 5 values:    %.0f ns, snprintf %.0f ns, ratio %.2f\n", quick, snquick,
		    snquick > 0 ? quick / snquick : 0);
	zt_bench::PrintRatioLine("quick", snquick > 0 ? quick / snquick : 0);
	std::printf("cached tessel:      %.0f ns, zjson parse + kainjow render %.0f ns, "
		    "ratio %.2f (goal <= 2)\n",
		    tessel, peer, peer > 0 ? tessel / peer : 0);
	zt_bench::PrintRatioLine("tessel_cached", peer > 0 ? tessel / peer : 0);
	// There is no peer for this row, so the time is set against a fixed goal and no ratio line is
	// written.
	std::printf("overflowing render:  %.0f us (8 KB JSON, 16 KiB workspace; goal <= 1000)\n",
		    r.CpuTime("BM_FormatTesselOverflow"));
	const double flags = r.CpuTime("BM_FormatLongFlagRun"),
		     snflags = r.CpuTime("BM_SnprintfLongFlagRun");
	std::printf("64 Ki flags:        %.0f us, snprintf %.0f us, ratio %.2f\n", flags, snflags,
		    snflags > 0 ? flags / snflags : 0);
	zt_bench::PrintRatioLine("long_flag_run", snflags > 0 ? flags / snflags : 0);
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
