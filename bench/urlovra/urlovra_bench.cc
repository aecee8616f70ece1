// The urlovra module, called through its function table in a test-host task: parse a
// URL, drop later pairs of a name already seen, sort the query and write the URL out
// (as_string with KEY and sorting), for URLs of 10, 100 and 4,000 query pairs. Beside
// it the same work in plain C++ (split into views, an unordered_set by name, a
// std::stable_sort, a join into a string), and libcurl's curl_url parsing the same URL
// and handing its query back. Ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_results.h"
#include "zmod_urlovra_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;

const Module &Urlovra()
{
	return Module::LoadOnce(ZT_MODULE_URLOVRA, "urlovra");
}

// A path of four segments and `pairs` query pairs; about one name in eight repeats an
// earlier one, and one pair in ten is a bare name.
std::string MakeUrl(size_t pairs)
{
	std::mt19937 rng(static_cast<unsigned>(pairs));
	std::string url = "/static/img/2026/photo.jpg?";
	for (size_t i = 0; i < pairs; i++) {
		if (i != 0)
			url += '&';
		url += "k" + std::to_string(rng() % (pairs + pairs / 8 + 1));
		if (rng() % 10 != 0)
			url += "=" + std::to_string(rng() % 100000);
	}
	return url;
}

std::string Baseline(const std::string &url);

void BM_Urlovra(benchmark::State &state)
{
	const std::string url = MakeUrl(static_cast<size_t>(state.range(0)));
	auto parse = Urlovra().Fn<td_urlovra_parse>("parse");
	auto as_string = Urlovra().Fn<td_urlovra_as_string>("as_string");
	auto reset = Urlovra().Fn<td_urlovra_reset>("reset");
	ZCL_ENUM key_enum = Urlovra().Enum("KEY"), from = Urlovra().Enum("FROM_INPUT");
	int key;
	// The test host keeps every log record of a task in memory; a fresh task every so
	// often keeps that store from growing through the run, outside the timing.
	auto task = std::make_unique<Task>(ZCL_MET_RECV, 4 << 20);
	struct zmod_priv *slot = task->Slot(&key);
	size_t calls = 0;
	for (auto _ : state) {
		if (++calls % 256 == 0) {
			state.PauseTiming();
			task = std::make_unique<Task>(ZCL_MET_RECV, 4 << 20);
			slot = task->Slot(&key);
			state.ResumeTiming();
		}
		const uintptr_t mark = WS_Snapshot(task->ws());
		parse(task->ctx(), slot, url.c_str());
		const char *out = as_string(task->ctx(), slot, 1, key_enum, from, from, 0);
		benchmark::DoNotOptimize(out);
		reset(task->ctx(), slot);
		WS_Reset(task->ws(), mark);
	}
	// Both sides must have done the same work.
	parse(task->ctx(), slot, url.c_str());
	const char *out = as_string(task->ctx(), slot, 1, key_enum, from, from, 0);
	if (task->failed())
		state.SkipWithError(task->failures().front().c_str());
	else if (out == nullptr || Baseline(url) != out)
		state.SkipWithError("the module and the baseline disagree");
}

struct ViewPair {
	std::string_view name;
	std::optional<std::string_view> value;
};

// The same steps with the standard library: views into the URL, the first pair of each
// name kept, a stable sort by name and then value (none first), one joined string.
std::string Baseline(const std::string &url)
{
	std::string_view u(url);
	const size_t q = u.find('?');
	const std::string_view path = u.substr(0, q);
	const std::string_view query = q == std::string_view::npos ? "" : u.substr(q + 1);
	std::vector<std::string_view> segments;
	for (size_t i = 0; i < path.size();) {
		size_t end = path.find('/', i);
		if (end == std::string_view::npos)
			end = path.size();
		if (end > i)
			segments.push_back(path.substr(i, end - i));
		i = end + 1;
	}
	std::vector<ViewPair> pairs;
	std::unordered_set<std::string_view> names;
	for (size_t i = 0; i < query.size();) {
		size_t end = query.find('&', i);
		if (end == std::string_view::npos)
			end = query.size();
		if (end > i) {
			const std::string_view item = query.substr(i, end - i);
			const size_t eq = item.find('=');
			ViewPair p{item.substr(0, eq), std::nullopt};
			if (eq != std::string_view::npos)
				p.value = item.substr(eq + 1);
			if (names.insert(p.name).second)
				pairs.push_back(p);
		}
		i = end + 1;
	}
	std::stable_sort(pairs.begin(), pairs.end(), [](const ViewPair &a, const ViewPair &b) {
		if (a.name != b.name)
			return a.name < b.name;
		if (!a.value || !b.value)
			return !a.value && b.value;
		return *a.value < *b.value;
	});
	std::string out;
	out.reserve(url.size() + 1);
	for (const auto &s : segments) {
		out += '/';
		out += s;
	}
	if (out.empty())
		out = "/";
	for (size_t i = 0; i < pairs.size(); i++) {
		out += i == 0 ? '?' : '&';
		out += pairs[i].name;
		if (pairs[i].value && !pairs[i].value->empty()) {
			out += '=';
			out += *pairs[i].value;
		}
	}
	return out;
}

void BM_Baseline(benchmark::State &state)
{
	const std::string url = MakeUrl(static_cast<size_t>(state.range(0)));
	for (auto _ : state) {
		std::string out = Baseline(url);
		benchmark::DoNotOptimize(out);
	}
}

void BM_CurlUrl(benchmark::State &state)
{
	const std::string url = "http://example.com" + MakeUrl(static_cast<size_t>(state.range(0)));
	CURLU *h = curl_url();
	for (auto _ : state) {
		if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
			state.SkipWithError("curl_url_set refused the URL");
			break;
		}
		char *query = nullptr;
		if (curl_url_get(h, CURLUPART_QUERY, &query, 0) == CURLUE_OK)
			curl_free(query);
	}
	curl_url_cleanup(h);
}

BENCHMARK(BM_Urlovra)->Arg(10)->Arg(100)->Arg(4000);
BENCHMARK(BM_Baseline)->Arg(10)->Arg(100)->Arg(4000);
BENCHMARK(BM_CurlUrl)->Arg(10)->Arg(100)->Arg(4000);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\npairs   urlovra ns   baseline ns   speed vs baseline   curl_url ns\n");
	for (const char *n : {"10", "100", "4000"}) {
		const double ours = r.CpuTime(std::string("BM_Urlovra/") + n);
		const double base = r.CpuTime(std::string("BM_Baseline/") + n);
		const double curl = r.CpuTime(std::string("BM_CurlUrl/") + n);
		std::printf("%5s %12.0f %13.0f %12.2fx %19.0f\n", n, ours, base,
			    ours > 0 ? base / ours : 0, curl);
		zt_bench::PrintRatioLine(n, ours > 0 ? base / ours : 0);
	}
	std::printf("goals: speed >= 0.70x at 10 and 100 pairs, >= 0.50x (time <= 2x) at "
		    "4000\n");
}

}  // namespace

int main(int argc, char **argv)
{
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
