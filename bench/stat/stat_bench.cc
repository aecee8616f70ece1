// One run: the stat module's Prometheus text for 10^4 counters of realistic names (main
// counters, backends, failures, accounting, stores), against a plain snprintf loop that
// writes the same blocks, already taken apart, into one buffer. Prints the ratio.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zeltropapi_test.h"
#include "zmod_stat_if.h"
#include "zt_host.h"

namespace {

// Fills a deque with synthetic counters, installs Source as the callback that walks them, and has
// the module turn them into text. The first scrape's text is split into blocks, which the snprintf
// loop then puts together again, and the timings are printed only if both texts agree byte for
// byte. The counters are complete before the instance is set and stay unchanged afterwards, so the
// pointers Source hands out into the deque remain valid through every scrape.
struct Counter {
	std::string name, desc;
	int semantics;
	uint64_t value;
};

std::deque<Counter> counters;

// Hands the counters to emit in deque order and stops at the first nonzero return. Each point
// lives on the stack for one call of emit, while its value, name and description point into the
// deque.
void Source(void *, ZSC_iter_f *emit, void *emit_priv)
{
	for (const Counter &c : counters) {
		const struct ZSC_point pt = {&c.value, c.name.c_str(), "uint64_t", c.semantics,
					     'i',      c.desc.c_str(), "",         0};
		if (emit(emit_priv, &pt) != 0)
			return;
	}
}

void MakeCounters(size_t n)
{
	static const char *const main_names[] = {
	    "uptime",       "sess_conn",    "client_req",      "cache_hit", "cache_miss",
	    "backend_conn", "fetch_length", "threads_created", "n_object",  "s_req_bodybytes"};
	static const char *const be_names[] = {"req",
					       "conn",
					       "bereq_hdrbytes",
					       "beresp_bodybytes",
					       "fail_eaddrnotavail",
					       "fail_econnrefused"};
	// Each turn adds one counter of each of the five kinds, so 10000 counters take 2000 turns. The
	// size is tested only between turns; for an n of 12 the loop would stop at 15 and the resize
	// below would cut the last three.
	for (size_t i = 0; counters.size() < n; i++) {
		// The remainder picks the name and the quotient numbers it, which keeps the names
		// distinct: i = 23 gives "MAIN.cache_hit2".
		counters.push_back(
		    {std::string("MAIN.") + main_names[i % 10] + std::to_string(i / 10),
		     "Main counter", 'c', i});
		counters.push_back({"ZBE.boot.backend" + std::to_string(i) + "." + be_names[i % 6],
				    "Backend counter", 'c', i * 3});
		counters.push_back({"ACCG.ns" + std::to_string(i % 7) + ".key" + std::to_string(i) +
					".client_req_hit",
				    "Accounting counter", 'c', i});
		counters.push_back({"DUX4_STORE.book" + std::to_string(i % 3) + ".store" +
					std::to_string(i) + ".g_bytes",
				    "Store gauge", 'g', i * 7});
		counters.push_back({"ZBE.boot.dirmux.d" + std::to_string(i) + ".(sa4:10.0.0." +
					std::to_string(i % 250) + ").conn",
				    "Dirmux gauge", 'g', i});
	}
	counters.resize(n);
}

double Seconds(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main()
{
	std::string error;
	auto mod = zt::host::Module::Load(ZT_MODULE_STAT, "stat", &error);
	if (!mod) {
		fprintf(stderr, "%s\n", error.c_str());
		return 1;
	}
	zt::host::Program program("boot");
	program.Import(*mod);
	if (program.Load() != 0)
		return 1;
	char cwd[4096];
	if (getcwd(cwd, sizeof cwd) == nullptr)
		return 1;
	MakeCounters(10000);
	ZTAPI_SetInstance(cwd, Source, nullptr);

	// A scrape as the host makes it; the first one (untimed) gives the text to compare,
	// and leaves the size its successors start from, as scrapes recur.
	auto scrape = [&](bool record, std::string *body, double *text_s) {
		const auto t0 = std::chrono::steady_clock::now();
		zt::host::Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, 1 << 20);
		const struct director *dir =
		    mod->Fn<td_stat_backend_prometheus>("backend_prometheus")(
			fetch.ctx(), fetch.Slot(mod.get()), nullptr, 1, 64, mod->Enum("SKIP"));
		if (dir == nullptr || fetch.GetHdrs(dir) != 0)
			return false;
		*text_s = Seconds(t0);
		zt::host::Fetch::FetchRun run = fetch.PullBody(1 << 20, record);
		if (record)
			*body = run.body;
		// The fetch is finished only after the body has been pulled from the same director.
		fetch.FinishBackend(dir);
		return true;
	};
	std::string body;
	double first_text_s = 0;
	if (!scrape(true, &body, &first_text_s))
		return 1;
	// The same blocks, taken apart beforehand: metric, type, labels and value per counter.
	struct Block {
		std::string metric, help, type, labels, value;
	};
	std::vector<Block> blocks;
	// Blocks are parted by an empty line, which is skipped here; a block is its HELP line, its
	// TYPE line and one sample line.
	for (size_t pos = 0; pos < body.size();) {
		auto line = [&] {
			const size_t end = body.find('\n', pos);
			std::string l = body.substr(pos, end - pos);
			pos = end + 1;
			return l;
		};
		std::string help = line();
		if (help.empty())
			continue;
		const std::string type = line(), sample = line();
		Block b;
		// The 7 skips "# HELP ", so the metric runs up to the next space and the help text is the
		// rest of the line.
		const size_t sp = help.find(' ', 7);
		b.metric = help.substr(7, sp - 7);
		b.help = help.substr(sp + 1);
		b.type = type.substr(type.rfind(' ') + 1);
		const size_t brace = sample.find('{');
		// Searching from the end keeps spaces inside label values intact: in m{a="b c"} 42 the
		// brace is at 1 and the last space at 10, which gives the labels {a="b c"} and the value
		// 42. The labels keep their braces, so the loop can print them as they are.
		const size_t vsp = sample.rfind(' ');
		b.labels = brace == std::string::npos ? "" : sample.substr(brace, vsp - brace);
		b.value = sample.substr(vsp + 1);
		blocks.push_back(b);
	}
	// The spare room lets snprintf write its terminating NUL behind a text as long as the body.
	std::vector<char> buf(body.size() + 4096);
	size_t off = 0;
	auto loop = [&] {
		off = 0;
		// The separator is empty before the first block and a newline before the others, which
		// gives the empty line between blocks but none at the end.
		const char *sep = "";
		for (const Block &b : blocks) {
			// snprintf returns the length without the NUL, so the next block starts on top of it.
			off += static_cast<size_t>(snprintf(
			    buf.data() + off, buf.size() - off,
			    "%s# HELP %s %s\n# TYPE %s %s\n%s%s %s\n", sep, b.metric.c_str(),
			    b.help.c_str(), b.metric.c_str(), b.type.c_str(), b.metric.c_str(),
			    b.labels.c_str(), b.value.c_str()));
			sep = "\n";
		}
	};

	// Scrapes recur, so both sides run in alternating rounds: neither is timed on memory
	// it touches for the first time, and the median round stands for the run.
	constexpr int kRounds = 7;
	std::vector<double> module_s, text_s, loop_s, ratio;
	for (int round = 0; round < kRounds; round++) {
		double gethdrs_s = 0;
		auto t0 = std::chrono::steady_clock::now();
		if (!scrape(false, nullptr, &gethdrs_s))
			return 1;
		// This time covers the whole scrape, with the body pulled and the fetch finished, while
		// gethdrs_s stops once the headers are there.
		module_s.push_back(Seconds(t0));
		text_s.push_back(gethdrs_s);
		t0 = std::chrono::steady_clock::now();
		loop();
		loop_s.push_back(Seconds(t0));
		// The ratio is taken within a round, so the printed figure is the median of the ratios and
		// need not equal the ratio of the two medians.
		ratio.push_back(module_s.back() / loop_s.back());
	}
	if (off != body.size() || std::string(buf.data(), off) != body) {
		fprintf(stderr, "the loop wrote other text (%zu vs %zu bytes)\n", off, body.size());
		return 1;
	}
	// The vector is taken by value, so sorting leaves the caller's rounds in order. With seven
	// rounds, index 3 is the true middle.
	auto median = [](std::vector<double> v) {
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	};
	printf("text made in %.3f ms (first scrape %.3f ms)\n", median(text_s) * 1e3,
	       first_text_s * 1e3);
	printf("counters %zu, bytes %zu, medians of %d rounds\nmodule %.3f ms, snprintf loop "
	       "%.3f ms, ratio %.1f (goal <= 8)\n",
	       counters.size(), body.size(), kRounds, median(module_s) * 1e3, median(loop_s) * 1e3,
	       median(ratio));
	zt_bench::PrintRatioLine("scrape", median(ratio));
	ZTAPI_SetInstance(nullptr, nullptr, nullptr);
	return 0;
}
