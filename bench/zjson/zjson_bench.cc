// Parse + index build of large documents, in MB/s: libzjson in one chunk and in 4 KiB
// chunks, RapidJSON's DOM parse and simdjson's DOM parse of the same bytes. Ratios are
// printed after the table (medians when run with --benchmark_repetitions). libzjson runs
// on the path it chooses for this processor, then on each path forced in turn (the
// one-pass reference and the two stages with each classifier the processor has).
// The documents are twitter.json and citm_catalog.json from the folder given with
// --data=<dir> (default: the one named at build time, when it holds them), else generated
// documents of the same shape; the first line printed says which.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <simdjson.h>
#include <string>
#include <vector>

#include "bench_results.h"
#include "zjson/ztl_json.h"
#include "zjson_corpus.h"
#include "zjson_stage1.h"

namespace {

// Measures JSON parsing speed on two documents for libzjson, RapidJSON and simdjson. main loads
// the documents into this vector before anything runs, and the benchmarks pick one by index
// through their first argument. ZjsonParse does the work for all the libzjson variants, which
// differ in chunk size and in whether ZjsonOnPath has forced a parse path around it. PrintRatios
// finds the results again by rebuilding the benchmark names, so names, argument labels and
// document indexes must stay in step.
std::vector<zjson_corpus::Document> documents;

const std::string &Document(int i)
{
	return documents[i].text;
}

// The pointer belongs to the document's name, so it holds only while the vector is left unchanged.
const char *Name(int64_t i)
{
	return documents[i].name.c_str();
}

void ZjsonParse(benchmark::State &state, size_t chunk)
{
	const std::string &text = Document(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		ztl_json_object *o = ztl_json_object_alloc();
		// The last chunk is cut to what is left: 10,000 bytes in chunks of 4096 go in as 4096,
		// 4096 and 1808.
		for (size_t at = 0; at < text.size(); at += chunk)
			ztl_json_parse_chunk(o, text.data() + at,
					     std::min(chunk, text.size() - at));
		ztl_json_finish(o);
		// The state is judged after the finish call, once the parser has been told that no more
		// input follows. The object is freed even when the parse failed.
		if (ztl_json_state(o) != ZTL_JSON_OBJECT_DONE)
			state.SkipWithError("parse failed");
		benchmark::DoNotOptimize(ztl_json_index_length(o));
		ztl_json_object_free(o);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	state.SetLabel(Name(state.range(0)));
}

void BM_ZjsonWhole(benchmark::State &state)
{
	// Half the largest size_t exceeds the length of any document here, so the loop runs once and
	// the whole text is one chunk.
	ZjsonParse(state, ~size_t{0} >> 1);
}
void BM_Zjson4KiB(benchmark::State &state)
{
	ZjsonParse(state, 4096);
}

// The same on one path forced: range(1) is the zjson::ParsePath.
void ZjsonOnPath(benchmark::State &state, size_t chunk)
{
	const auto path = static_cast<zjson::ParsePath>(state.range(1));
	if (!zjson::ForceParsePath(path)) {
		state.SkipWithError("this processor cannot run the path");
		return;
	}
	ZjsonParse(state, chunk);
	// The forced path is not tied to one parser object, so it has to be put back or later
	// benchmarks would run on it too.
	zjson::ForceParsePath(zjson::ParsePath::kAuto);
}
void BM_ZjsonPathWhole(benchmark::State &state)
{
	ZjsonOnPath(state, ~size_t{0} >> 1);
}
void BM_ZjsonPath4KiB(benchmark::State &state)
{
	ZjsonOnPath(state, 4096);
}

void PathArgs(benchmark::internal::Benchmark *b)
{
	// These labels become part of the benchmark name, as in "/doc:0/path:" and the path's number,
	// which PrintRatios spells out again. Two documents and four paths make eight runs per
	// benchmark.
	b->ArgNames({"doc", "path"});
	for (int doc = 0; doc < 2; doc++)
		for (zjson::ParsePath p : {zjson::ParsePath::kReference, zjson::ParsePath::kScalar,
					   zjson::ParsePath::kAvx2, zjson::ParsePath::kAvx512})
			b->Args({doc, static_cast<int64_t>(p)});
}

void BM_RapidJsonDom(benchmark::State &state)
{
	const std::string &text = Document(static_cast<int>(state.range(0)));
	for (auto _ : state) {
		// A new document per iteration puts its allocation and release inside the timing, as with
		// the libzjson object.
		rapidjson::Document d;
		d.Parse(text.data(), text.size());
		if (d.HasParseError())
			state.SkipWithError("parse failed");
		benchmark::DoNotOptimize(d.IsObject());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	state.SetLabel(Name(state.range(0)));
}

void BM_SimdjsonDom(benchmark::State &state)
{
	const std::string &text = Document(static_cast<int>(state.range(0)));
	// simdjson reads past the end of its input and so needs padding; that copy is made once,
	// outside the timing. The parser is also kept across iterations, so its buffers are reused
	// rather than allocated each time.
	const simdjson::padded_string padded(text);
	simdjson::dom::parser parser;
	for (auto _ : state) {
		simdjson::dom::element doc;
		if (parser.parse(padded).get(doc) != simdjson::SUCCESS)
			state.SkipWithError("parse failed");
		benchmark::DoNotOptimize(doc);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	state.SetLabel(Name(state.range(0)));
}

BENCHMARK(BM_ZjsonWhole)->DenseRange(0, 1);
BENCHMARK(BM_Zjson4KiB)->DenseRange(0, 1);
BENCHMARK(BM_RapidJsonDom)->DenseRange(0, 1);
BENCHMARK(BM_SimdjsonDom)->DenseRange(0, 1);
BENCHMARK(BM_ZjsonPathWhole)->Apply(PathArgs);
BENCHMARK(BM_ZjsonPath4KiB)->Apply(PathArgs);

const char *PathName(zjson::ParsePath p)
{
	switch (p) {
	case zjson::ParsePath::kReference: return "one-pass";
	case zjson::ParsePath::kScalar: return "scalar";
	case zjson::ParsePath::kAvx2: return "avx2";
	case zjson::ParsePath::kAvx512: return "avx512";
	default: return "auto";
	}
}

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\n%-30s %10s %10s %10s %10s  %s  %s  %s\n", "document", "zjson", "zjson 4K",
		    "rapidjson", "simdjson", "zjson/rapidjson", "zjson/simdjson", "4K/whole");
	for (int i = 0; i < 2; i++) {
		const std::string arg = "/" + std::to_string(i);
		const double whole = r.MBps("BM_ZjsonWhole" + arg),
			     chunked = r.MBps("BM_Zjson4KiB" + arg);
		const double rapid = r.MBps("BM_RapidJsonDom" + arg),
			     simd = r.MBps("BM_SimdjsonDom" + arg);
		// The ratios divide speeds, so above 1 means libzjson is faster: 1200 MB/s against 800 is
		// 1.50. The last column shows what chunking costs, where 0.90 means a tenth of the speed
		// is lost. A missing divisor prints as 0.
		std::printf("%-30s %10.1f %10.1f %10.1f %10.1f  %15.2f  %14.2f  %8.2f\n", Name(i),
			    whole, chunked, rapid, simd, rapid > 0 ? whole / rapid : 0,
			    simd > 0 ? whole / simd : 0, whole > 0 ? chunked / whole : 0);
		zt_bench::PrintRatioLine(std::string("rapidjson/") + Name(i),
					 rapid > 0 ? whole / rapid : 0);
		zt_bench::PrintRatioLine(std::string("simdjson/") + Name(i),
					 simd > 0 ? whole / simd : 0);
	}
	std::printf("\n%-30s %-10s %10s %10s  %14s  %8s\n", "document", "path", "zjson", "zjson 4K",
		    "zjson/simdjson", "4K/whole");
	for (int i = 0; i < 2; i++) {
		const double simd = r.MBps("BM_SimdjsonDom/" + std::to_string(i));
		for (zjson::ParsePath p : {zjson::ParsePath::kReference, zjson::ParsePath::kScalar,
					   zjson::ParsePath::kAvx2, zjson::ParsePath::kAvx512}) {
			const std::string arg = "/doc:" + std::to_string(i) +
						"/path:" + std::to_string(static_cast<int>(p));
			const double whole = r.MBps("BM_ZjsonPathWhole" + arg),
				     chunked = r.MBps("BM_ZjsonPath4KiB" + arg);
			// A speed of zero is taken to mean that ZjsonOnPath skipped the path. Leaving here
			// also keeps the chunked / whole division below from dividing by zero.
			if (whole == 0) {
				std::printf("%-30s %-10s %10s\n", Name(i), PathName(p),
					    "(not on this processor)");
				continue;
			}
			std::printf("%-30s %-10s %10.1f %10.1f  %14.2f  %8.2f\n", Name(i),
				    PathName(p), whole, chunked, simd > 0 ? whole / simd : 0,
				    chunked / whole);
		}
	}
	std::printf("(MB/s, 1 MB = 10^6 bytes)\n");
}

}  // namespace

int main(int argc, char **argv)
{
	std::string dir = ZJSON_BENCH_DATA;
	// Takes --data= out of argv before the benchmark library parses it, closing the gap in place.
	// Slot 0, the program name, is kept, and kept never passes i, so no unread argument is
	// overwritten. Three entries with one --data= among them leave argc at 2; if it is given
	// twice, the last one wins.
	int kept = 1;
	for (int i = 1; i < argc; i++) {
		if (std::strncmp(argv[i], "--data=", 7) == 0)
			dir = argv[i] + 7;
		else
			argv[kept++] = argv[i];
	}
	argc = kept;
	std::string source;
	documents = zjson_corpus::LoadCorpus(dir, &source);
	if (source == "generated")
		std::printf("documents: generated (no twitter.json and citm_catalog.json in %s)\n",
			    dir.c_str());
	else
		std::printf("documents: %s\n", source.c_str());
	// Pushes the line about the documents out before the long run begins, even when the output is
	// a pipe or a file.
	std::fflush(stdout);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
