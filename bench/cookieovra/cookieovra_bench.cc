// The cookie lists through the module's function table in a test-host task, beside a
// plain C++ baseline doing the same work on the same input: parse, look up one name and
// serialise a 4 KiB header of 60 pairs; parse and de-duplicate 4,000 pairs; parse and
// write back 20 Set-Cookie fields; export 100 pairs as JSON. Goals: at least 0.8 of the
// baseline's speed on the first, 0.5 on the second, 0.7 on the last two.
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
#include "host/http.h"
#include "host/ws.h"
#include "zmod_cookieovra_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;

// Measures each job twice, once through functions fetched by name from the loaded module and once
// in plain C++, with both sides reading the same inputs, built once. Mod loads the module on first
// use and aborts the process if that fails; main calls it first so that loading falls outside
// every timed run. The module's side runs in test-host tasks whose workspace is marked and taken
// back to the mark after each call, so repeated calls don't use it up. main finally compares the
// CPU times of each pair by name.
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
		// The separator goes before every pair but the first, so the header has no trailing one.
		h += (i ? "; " : "") + std::string("cookie_") + std::to_string(i) + "=";
		h += std::string(56, static_cast<char>('a' + i % 26));
	}
	return h;
}

// 4,000 pairs over 1,000 names.
std::string LargeHeader()
{
	std::string h;
	// 7919 shares no factor with 1000, so each run of 1,000 pairs visits every name once in
	// scattered order (n0, n919, n838) and each name comes four times, with a different value each
	// time.
	for (int i = 0; i < 4000; i++)
		h +=
		    (i ? "; n" : "n") + std::to_string((i * 7919) % 1000) + "=" + std::to_string(i);
	return h;
}

// Built on the first call and kept for the whole process. Callers fetch it before their timed
// loop, so building it is not measured.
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

// Both views point into the text that was split, which must outlive them.
struct View {
	std::string_view name, value;
};

// Cuts the text at each semicolon and each piece at its first equals sign, without copying. Pieces
// with no equals sign or with an empty name are dropped: "a=1; =x; b; c=2" yields a and c. Values
// are kept as they stand, trailing blanks included.
std::vector<View> Split(const std::string &text)
{
	std::vector<View> out;
	const char *p = text.data(), *end = p + text.size();
	while (p < end) {
		// Skips blanks and control characters before a name, but a NUL ends the skipping and
		// becomes part of the name.
		while (p < end && static_cast<unsigned char>(*p) <= 0x20 && *p != '\0')
			p++;
		const char *semi =
		    static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
		const char *pair_end = semi != nullptr ? semi : end;
		// The search stops at the end of this pair, so a piece without an equals sign can't borrow
		// one from the next.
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
		// Split never yields an empty name, so out is empty only before the first pair.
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
		// Stops at the first match, as the module is asked to do with FIRST; the name sits at
		// index 42, so 43 names are compared.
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
		// insert reports true only for a name not seen before, so the first pair of each name
		// stays, in input order: 4,000 pairs shrink to 1,000.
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
	// Starting at zero makes the first pass create the task.
	int64_t left = 0;
	std::unique_ptr<Task> task;
	struct zmod_priv *slot = nullptr;
	uintptr_t mark = 0;
	auto reset = Mod().Fn<td_cookieovra_reset>("reset");
	for (auto _ : state) {
		// A task serves 201 calls: the one that creates it and the 200 that count left down.
		// Making the task is not taken out of the timing, so its cost is spread over those calls.
		if (left-- <= 0) {
			task = std::make_unique<Task>(ZCL_MET_RECV, ws);
			// The slot and the mark belong to one task, so both must be taken again whenever the
			// task is replaced.
			slot = task->Slot(&Mod());
			reset(task->ctx(), slot);
			mark = WS_Snapshot(task->ws());
			left = 200;
		}
		body(task->ctx(), slot);
		// The module's list is reset first and the workspace second, so the module lets go of the
		// call's data before the memory is taken back.
		reset(task->ctx(), slot);
		WS_Reset(task->ws(), mark);
	}
}

void ModuleSmall(benchmark::State &state)
{
	const std::string &h = Small();
	// Functions and the enum value are looked up once, outside the loop, so that only the calls
	// are timed.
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
	// Removing duplicates changes the list, so every call has to parse the header again, just as
	// the baseline splits it again.
	InTasks(state, 1024 * 1024, [&](ZRT_CTX ctx, struct zmod_priv *slot) {
		parse(ctx, slot, h.c_str());
		dedupe(ctx, slot, first);
	});
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * h.size()));
}

// ---- Set-Cookie fields and JSON ----

std::vector<std::string> SetCookieValues()
{
	std::vector<std::string> out;
	for (int i = 0; i < 20; i++)
		out.push_back("session_" + std::to_string(i) + "=" + std::string(32, 'a' + i % 26) +
			      "; Path=/; Domain=example.com; Max-Age=3600; Secure; HttpOnly");
	return out;
}

const std::vector<std::string> &Fields()
{
	static const std::vector<std::string> f = SetCookieValues();
	return f;
}

void BaselineSetCookie(benchmark::State &state)
{
	char line[512];
	for (auto _ : state) {
		std::vector<std::string> lines;
		for (const std::string &f : Fields()) {
			// Relies on every field having both an equals sign and a semicolon after it, which
			// SetCookieValues guarantees.
			const size_t eq = f.find('=');
			const size_t semi = f.find(';', eq);
			const std::string name = f.substr(0, eq);
			const std::string value = f.substr(eq + 1, semi - eq - 1);
			// Skips the blank after the semicolon, because the format below writes "; " itself;
			// the line then matches the input field.
			size_t extra = semi + 1;
			while (extra < f.size() && f[extra] == ' ')
				extra++;
			snprintf(line, sizeof line, "Set-Cookie: %s=%s; %s", name.c_str(),
				 value.c_str(), f.c_str() + extra);
			lines.emplace_back(line);
		}
		benchmark::DoNotOptimize(lines);
	}
}

// The module reads the Set-Cookie fields and writes them into another field, so the
// fields it reads stay the same; that field is dropped again and the workspace taken back
// after every call.
void ModuleSetCookie(benchmark::State &state)
{
	auto write = Mod().Fn<td_cookieovra_setcookie_write>("setcookie_write");
	// The name starts with its own length, colon included: "X-Out:" has 6 characters, written as
	// octal 006.
	const gethdr_s out = {HDR_RESP, "\006X-Out:"};
	int64_t left = 0;
	std::unique_ptr<Task> task;
	struct zmod_priv *slot = nullptr;
	uintptr_t mark = 0;
	for (auto _ : state) {
		if (left-- <= 0) {
			// Adding the input fields to a new response is set-up work, so the clock stands still,
			// unlike in InTasks.
			state.PauseTiming();
			task = std::make_unique<Task>(ZCL_MET_DELIVER, 256 * 1024);
			for (const std::string &f : Fields())
				task->resp().Add("Set-Cookie: " + f);
			slot = task->Slot(&Mod());
			// The container must outlive every reset to the mark.
			Mod().Fn<td_cookieovra_setcookie_count>("setcookie_count")(task->ctx(),
										   slot);
			mark = WS_Snapshot(task->ws());
			left = 200;
			state.ResumeTiming();
		}
		write(task->ctx(), slot, &out);
		// Without this the written fields would pile up in the response from one call to the next.
		http_Unset(task->ctx()->http_resp, out.what);
		WS_Reset(task->ws(), mark);
	}
}

// 100 pairs; every tenth value holds a backslash and a quote to escape.
std::string JsonHeader()
{
	std::string h;
	for (int i = 0; i < 100; i++)
		h += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(20, 'x') +
		     (i % 10 == 0 ? "\\\"" : "");
	return h;
}

const std::string &JsonPairs()
{
	static const std::string h = JsonHeader();
	return h;
}

void JsonEscape(std::string &out, std::string_view in)
{
	static const char hex[] = "0123456789abcdef";
	for (const char c : in) {
		// Where char is signed, bytes from 0x80 up would be negative and pass for control
		// characters without this cast.
		const auto u = static_cast<unsigned char>(c);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (u < 0x20) {
			out += "\\u00";
			out += hex[u >> 4];
			out += hex[u & 15];
		} else {
			out += c;
		}
	}
}

void BaselineJson(benchmark::State &state)
{
	// Split once, before the loop: only the export is timed, as on the module's side, where
	// parsing also comes first.
	const std::vector<View> pairs = Split(JsonPairs());
	for (auto _ : state) {
		std::string out = "{";
		for (const auto &v : pairs) {
			// A size of 1 means only the opening brace is there, so no comma is due yet.
			if (out.size() > 1)
				out += ',';
			out += '"';
			JsonEscape(out, v.name);
			out += "\":\"";
			JsonEscape(out, v.value);
			out += '"';
		}
		out += '}';
		benchmark::DoNotOptimize(out);
	}
}

void ModuleJson(benchmark::State &state)
{
	auto parse = Mod().Fn<td_cookieovra_parse>("parse");
	auto as_json = Mod().Fn<td_cookieovra_as_json>("as_json");
	ZCL_ENUM cookie = Mod().Enum("COOKIE");
	Task task(ZCL_MET_RECV, 256 * 1024);
	struct zmod_priv *slot = task.Slot(&Mod());
	parse(task.ctx(), slot, JsonPairs().c_str());
	// Marked after parsing, so each reset frees the JSON text but leaves what parsing put in the
	// workspace.
	const uintptr_t mark = WS_Snapshot(task.ws());
	for (auto _ : state) {
		benchmark::DoNotOptimize(as_json(task.ctx(), slot, nullptr, cookie));
		WS_Reset(task.ws(), mark);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	Mod();
	benchmark::RegisterBenchmark("parse_get_string/module", ModuleSmall);
	benchmark::RegisterBenchmark("parse_get_string/baseline", BaselineSmall);
	benchmark::RegisterBenchmark("remove_all_duplicates/module", ModuleDuplicates);
	benchmark::RegisterBenchmark("remove_all_duplicates/baseline", BaselineDuplicates);
	benchmark::RegisterBenchmark("setcookie_parse_write/module", ModuleSetCookie);
	benchmark::RegisterBenchmark("setcookie_parse_write/baseline", BaselineSetCookie);
	benchmark::RegisterBenchmark("as_json/module", ModuleJson);
	benchmark::RegisterBenchmark("as_json/baseline", BaselineJson);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&reporter] {
		// Each name must match the registered one up to its slash, since "/module" and "/baseline"
		// are appended to find the figures.
		const struct {
			const char *name;
			double goal;
		} goals[] = {{"parse_get_string", 0.8},
			     {"remove_all_duplicates", 0.5},
			     {"setcookie_parse_write", 0.7},
			     {"as_json", 0.7}};
		printf(
		    "\nspeed of the module against the baseline (baseline time / module time):\n");
		for (const auto &g : goals) {
			const double ours = reporter.CpuTime(std::string(g.name) + "/module");
			const double peer = reporter.CpuTime(std::string(g.name) + "/baseline");
			// A time of 0 means that side did not run, so the pair is left out.
			if (ours <= 0 || peer <= 0)
				continue;
			// Less time means more speed, so the baseline's time goes on top: 8 us against the
			// module's 10 us is 0.80x. Missing a goal only adds the note and doesn't change the
			// exit status.
			printf("  %-24s %.2fx (goal >= %.1fx)%s\n", g.name, peer / ours, g.goal,
			       peer / ours >= g.goal ? "" : "  BELOW GOAL");
			zt_bench::PrintRatioLine(g.name, peer / ours);
		}
	});
}
