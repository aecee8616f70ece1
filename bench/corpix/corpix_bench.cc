// corpix's regsub filter through the fetch pipeline beside a plain JIT pcre_exec loop
// over the whole body that builds the same output: a literal and a three-group
// back-reference pattern, in 16 KiB and 1 KiB pulls.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zmod_corpix_if.h"
#include "zt_host.h"

namespace {

constexpr size_t kBody = 64u << 20;
constexpr size_t kPiece = 64u << 10;  // backend body pieces

const zt::host::Module *g_module;
std::string g_body;
std::vector<std::string> g_pieces;

struct Case {
	const char *pattern;
	const char *sub;
	size_t out_len;  // the whole-body loop's output length, checked against the pipeline's
};

Case g_literal = {"<span class=\"price\">", "<span class=\"cost\">", 0};
Case g_backref = {"<a href=\"([^\"]*)\" class=\"([a-z]+)\">([^<]*)</a>",
		  "<a class=\"\\2\" href=\"\\1\">\\3</a>", 0};

// An HTML-like page: paragraphs of words with links and prices here and there.
void MakeBody()
{
	static const char *const words[] = {"lorem", "ipsum", "dolor", "sit",    "amet",
					    "body",  "cache", "proxy", "stream", "filter"};
	std::mt19937 rng(2026);
	g_body.reserve(kBody + 4096);
	while (g_body.size() < kBody) {
		g_body += "<p>";
		for (int i = 0; i < 40; i++) {
			g_body += words[rng() % 10];
			g_body += ' ';
		}
		switch (rng() % 4) {
		case 0:
			g_body += "<a href=\"/item/" + std::to_string(rng() % 100000) +
				  "\" class=\"link\">see more</a>";
			break;
		case 1:
			g_body +=
			    "<span class=\"price\">" + std::to_string(rng() % 1000) + "</span>";
			break;
		default: break;
		}
		g_body += "</p>\n";
	}
	g_body.resize(kBody);
	for (size_t at = 0; at < kBody; at += kPiece)
		g_pieces.push_back(g_body.substr(at, std::min(kPiece, kBody - at)));
}

// The peer: one JIT pcre_exec per match over the whole body, the output built as the
// filter builds it (text before the match, the expanded template).
size_t WholeBody(const Case &c, std::string *out)
{
	const char *error = nullptr;
	int erroffset = 0;
	pcre *re = pcre_compile(c.pattern, 0, &error, &erroffset, nullptr);
	pcre_extra *extra = pcre_study(re, PCRE_STUDY_JIT_COMPILE, &error);
	out->clear();
	int ov[30];
	size_t pos = 0;
	const size_t sub_len = strlen(c.sub);
	while (pos < kBody) {
		const int rc = pcre_exec(re, extra, g_body.data() + pos,
					 static_cast<int>(kBody - pos), 0, 0, ov, 30);
		if (rc <= 0)
			break;
		out->append(g_body, pos, static_cast<size_t>(ov[0]));
		for (size_t i = 0; i < sub_len; i++) {
			if (c.sub[i] == '\\' && i + 1 < sub_len && c.sub[i + 1] >= '1' &&
			    c.sub[i + 1] <= '9') {
				const int g = c.sub[i + 1] - '0';
				if (g < rc && ov[2 * g] >= 0)
					out->append(g_body, pos + static_cast<size_t>(ov[2 * g]),
						    static_cast<size_t>(ov[2 * g + 1] - ov[2 * g]));
				i++;
				continue;
			}
			out->push_back(c.sub[i]);
		}
		pos += static_cast<size_t>(ov[1] > ov[0] ? ov[1] : ov[1] + 1);
	}
	if (pos < kBody)
		out->append(g_body, pos, std::string::npos);
	pcre_free_study(extra);
	pcre_free(re);
	return out->size();
}

// The peer's output buffer, touched once before timing (Verify fills it), so that a
// short run does not time the first faults of 64 MiB of fresh pages.
std::string g_out;

void Peer(benchmark::State &state, Case *c)
{
	for (auto _ : state) {
		c->out_len = WholeBody(*c, &g_out);
		benchmark::DoNotOptimize(g_out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

void Pipeline(benchmark::State &state, const Case *c, size_t pull)
{
	static const char key = 0;
	auto *regsub = g_module->Fn<td_corpix_regsub>("regsub");
	for (auto _ : state) {
		zt::host::Object obj;
		zt::host::Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&obj);
		regsub(f.ctx(), f.Slot(&key), c->pattern, c->sub, "g", 0);
		const zt::host::Fetch::FetchRun run = f.RunFetch(g_pieces, pull, false, false);
		if (run.status != ZFP_END || (c->out_len != 0 && run.received != c->out_len))
			state.SkipWithError("wrong output");
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}

// The pipeline's output, recorded once, must be the whole-body loop's byte for byte.
bool Verify(Case *c, size_t pull)
{
	static const char key = 0;
	std::string &want = g_out;
	c->out_len = WholeBody(*c, &want);
	zt::host::Object obj;
	zt::host::Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&obj);
	g_module->Fn<td_corpix_regsub>("regsub")(f.ctx(), f.Slot(&key), c->pattern, c->sub, "g", 0);
	const zt::host::Fetch::FetchRun run = f.RunFetch(g_pieces, pull);
	return run.status == ZFP_END && run.body == want && f.LogTexts(SLT_Error).empty();
}

}  // namespace

int main(int argc, char **argv)
{
	g_module = &zt::host::Module::LoadOnce(ZT_MODULE_CORPIX, "corpix");
	MakeBody();
	for (Case *c : {&g_literal, &g_backref})
		for (size_t pull : {size_t{16384}, size_t{1024}})
			if (!Verify(c, pull)) {
				std::fprintf(stderr,
					     "corpix output differs from the whole-body loop: %s, "
					     "pull %zu\n",
					     c->pattern, pull);
				return 1;
			}
	// The peers run first, so the pipeline's output length is checked against theirs.
	benchmark::RegisterBenchmark("peer/literal", Peer, &g_literal)
	    ->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("peer/backref", Peer, &g_backref)
	    ->Unit(benchmark::kMillisecond);
	for (size_t pull : {size_t{16384}, size_t{1024}}) {
		const std::string k = pull == 16384 ? "16K" : "1K";
		benchmark::RegisterBenchmark(
		    ("ours/literal_" + k).c_str(),
		    [pull](benchmark::State &s) { Pipeline(s, &g_literal, pull); })
		    ->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark(
		    ("ours/backref_" + k).c_str(),
		    [pull](benchmark::State &s) { Pipeline(s, &g_backref, pull); })
		    ->Unit(benchmark::kMillisecond);
	}
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] {
		std::printf("\n%-36s %10s  (machine shared: figures are loaded)\n",
			    "regsub over a 64 MiB body", "MB/s");
		for (const char *n : {"peer/literal", "peer/backref", "ours/literal_16K",
				      "ours/backref_16K", "ours/literal_1K", "ours/backref_1K"})
			std::printf("%-36s %10.0f\n", n, reporter.MBps(n));
		for (const char *kind : {"literal", "backref"})
			for (const char *pull : {"16K", "1K"}) {
				const double peer = reporter.MBps(std::string("peer/") + kind);
				const double ours =
				    reporter.MBps(std::string("ours/") + kind + "_" + pull);
				if (peer > 0)
					zt_bench::PrintRatioLine(std::string(kind) + "_" + pull,
								 ours / peer);
			}
	});
}
