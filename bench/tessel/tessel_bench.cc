// Compile: 10 MB of template in 16 KiB, 1 KiB and 4-byte chunks, beside a memchr scan of
// the same chunks for the delimiter's first byte (no compiler can do less) and kainjow's
// parse of the whole text; a 10 MB text with one stray "{{" near its start (mstch has no
// separate compile); 64 Ki sections nested inside each other beside the same sections
// side by side. Render: a page of 200 variables and a loop of 100 elements over a 50 KB
// document, beside kainjow mustache and mstch with their data built once in their own
// form. MB/s of template text (compile) and of output (render); the ratios are printed
// after the table.
#include <benchmark/benchmark.h>
#include <kainjow/mustache.hpp>
#include <mstch/mstch.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench_results.h"
#include "tessel/ztl_tessel.h"

namespace {

// Builds each input text once in a function-local static, runs it through tessel and its peers,
// and sets the resulting rates against each other. Compile and Scan hold the chunked loops, and
// small BM_ functions fix the text and the chunk size for them. The render rows share one page and
// the same values, each library getting them in its own form. PrintRatios finds the rows by
// function name, so renaming a benchmark means changing the name there too. The size below is a
// lower bound of 10485760 bytes, since the builders append whole units until they reach it.
constexpr size_t kTemplateBytes = 10u << 20;

// The text is built on the first call, which the callers make before their timed loop. Whole units
// are appended, so the text never ends inside a tag.
const std::string &CleanTemplate()
{
	static std::string text;
	if (text.empty()) {
		const std::string unit =
		    "<p>Some text of the page, a {{name}} and {{&raw}} here.</p>\n"
		    "{{#list}}<li>{{.}}</li>{{/list}}{{! a comment }}\n";
		while (text.size() < kTemplateBytes)
			text += unit;
	}
	return text;
}

// The opening "{{" is never closed: no "}}" follows anywhere in the text. The compile is therefore
// expected to fail, and BM_CompileStray1K passes want_ok as false.
const std::string &StrayTemplate()
{
	static std::string text;
	if (text.empty()) {
		text = "<p>start {{ stray ";
		while (text.size() < kTemplateBytes)
			text += "<p>plain text of a page without any tag in it at all.</p>\n";
	}
	return text;
}

// 768 KB of sections nested inside each other, and the same bytes of sections side by
// side: closing a section must not cost what nests inside it.
constexpr size_t kSectionPairs = 65536;

// All openings come first, then all closings, so the depth reaches 65536. Each tag is 6 bytes,
// which makes 2 * 65536 * 6 = 786432 bytes.
const std::string &NestedTemplate()
{
	static std::string text;
	if (text.empty()) {
		for (size_t k = 0; k < kSectionPairs; k++)
			text += "{{#a}}";
		for (size_t k = 0; k < kSectionPairs; k++)
			text += "{{/a}}";
	}
	return text;
}

// The tags and the byte count equal those of NestedTemplate, only the depth stays at one; the two
// rates can thus be compared directly as times.
const std::string &SideBySideTemplate()
{
	static std::string text;
	if (text.empty())
		for (size_t k = 0; k < kSectionPairs; k++)
			text += "{{#a}}{{/a}}";
	return text;
}

// Compiles the text once per iteration with a new object, so allocation and release are part of
// the time. A positive length after ztl_vec_finish counts as success, and a result other than
// want_ok marks the row as failed.
void Compile(benchmark::State &state, const std::string &text, size_t chunk, bool want_ok)
{
	for (auto _ : state) {
		ztl_vec_object *o = ztl_vec_object_alloc();
		// The last chunk is cut to what is left: 10 bytes in chunks of 4 go in as 4, 4 and 2.
		for (size_t at = 0; at < text.size(); at += chunk)
			ztl_vec_gen_chunk(o, text.data() + at, std::min(chunk, text.size() - at));
		ztl_vec_finish(o);
		if ((ztl_vec_length(o) > 0) != want_ok)
			state.SkipWithError("unexpected compile result");
		benchmark::DoNotOptimize(ztl_vec_length(o));
		ztl_vec_object_free(o);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Walks the same chunk boundaries as Compile and counts single braces, so a "{{" counts as two
// hits.
void Scan(benchmark::State &state, size_t chunk)
{
	const std::string &text = CleanTemplate();
	for (auto _ : state) {
		size_t hits = 0;
		for (size_t at = 0; at < text.size(); at += chunk) {
			const char *p = text.data() + at;
			const char *end = p + std::min(chunk, text.size() - at);
			// The search resumes one byte behind a hit. After a hit on the chunk's last byte the
			// remaining length is 0, memchr returns null and the chunk is done.
			while ((p = static_cast<const char *>(memchr(p, '{', end - p))) !=
			       nullptr) {
				hits++;
				p++;
			}
		}
		// Keeps the count in use, as otherwise the compiler could drop the scan as dead code.
		benchmark::DoNotOptimize(hits);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Compile16K(benchmark::State &s)
{
	Compile(s, CleanTemplate(), 16384, true);
}
void BM_Compile1K(benchmark::State &s)
{
	Compile(s, CleanTemplate(), 1024, true);
}
// An 8-byte tag such as {{name}} spans at least two chunks here, so the compile has to carry its
// state from one call to the next.
void BM_Compile4B(benchmark::State &s)
{
	Compile(s, CleanTemplate(), 4, true);
}
void BM_CompileStray1K(benchmark::State &s)
{
	Compile(s, StrayTemplate(), 1024, false);
}
void BM_CompileNested16K(benchmark::State &s)
{
	Compile(s, NestedTemplate(), 16384, true);
}
void BM_CompileSideBySide16K(benchmark::State &s)
{
	Compile(s, SideBySideTemplate(), 16384, true);
}
// kainjow parses the whole text at once into its component tree.
void BM_CompileKainjow(benchmark::State &state)
{
	const std::string &text = CleanTemplate();
	for (auto _ : state) {
		// The constructor does the parsing. The tree is also destroyed within the iteration, as
		// the object is in Compile.
		kainjow::mustache::mustache tmpl(text);
		if (!tmpl.is_valid())
			state.SkipWithError("kainjow refused the template");
		benchmark::DoNotOptimize(tmpl);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_Memchr16K(benchmark::State &s)
{
	Scan(s, 16384);
}
void BM_Memchr1K(benchmark::State &s)
{
	Scan(s, 1024);
}
void BM_Memchr4B(benchmark::State &s)
{
	Scan(s, 4);
}

// The page: 200 variables, then a loop over 100 elements of three fields each.
const std::string &Page()
{
	static std::string page;
	if (page.empty()) {
		page = "<html><body>\n";
		// The "&" form asks for unescaped output, so HTML escaping is not part of the render
		// figures.
		for (int k = 0; k < 200; k++)
			page += "<span class=\"f\">{{&v" + std::to_string(k) + "}}</span>\n";
		page +=
		    "<ul>{{#items}}<li id=\"{{&id}}\">{{&name}}: {{&desc}}</li>\n{{/items}}</ul>\n";
		page += "</body></html>\n";
	}
	return page;
}

// Makes a value that depends only on k and len, so all three libraries render the same data. The
// prefix is padded with letters: for k = 0 it is "value-0-", 8 characters, and the next one is 'a'
// + 56 % 26 = 'e'. The result holds only letters, digits and dashes, so it can go into JSON
// without escaping.
std::string Value(int k, size_t len)
{
	std::string v = "value-" + std::to_string(k) + "-";
	while (v.size() < len)
		v += static_cast<char>('a' + (v.size() * 7 + k) % 26);
	return v;
}

// About 50 KB of JSON: 200 short values and 100 elements of ~430 bytes.
const std::string &DocumentText()
{
	static std::string json;
	if (json.empty()) {
		json = "{";
		// Each pair may end in a comma because "items" always follows.
		for (int k = 0; k < 200; k++)
			json += "\"v" + std::to_string(k) + "\":\"" + Value(k, 24) + "\",";
		json += "\"items\":[";
		for (int k = 0; k < 100; k++) {
			json += (k ? "," : "");
			json += "{\"id\":\"" + std::to_string(k) + "\",\"name\":\"" + Value(k, 20) +
				"\",\"desc\":\"" + Value(k, 380) + "\"}";
		}
		json += "]}";
	}
	return json;
}

// Output callback: data is the std::string that gathers the pieces in the order they arrive.
void Collect(void *data, const void *buf, size_t len)
{
	static_cast<std::string *>(data)->append(static_cast<const char *>(buf), len);
}

// The template is compiled and the JSON parsed once, ahead of the loop; an iteration covers
// setting up a render object, rendering and freeing it. The doc is shared by all iterations and
// freed only after the last render object is gone.
void BM_RenderTessel(benchmark::State &state)
{
	const std::string &page = Page();
	ztl_vec_object *vec = ztl_vec_object_alloc();
	ztl_vec_gen_chunk(vec, page.data(), page.size());
	ztl_vec_finish(vec);
	ztl_json_object *doc = ztl_json_object_alloc();
	ztl_json_parse_chunk(doc, DocumentText().data(), DocumentText().size());
	ztl_json_finish(doc);
	std::string out;
	size_t bytes = 0;
	for (auto _ : state) {
		// Clearing keeps the capacity in practice, so growing the string weighs on the first
		// iteration rather than on each.
		out.clear();
		ztl_object *o = ztl_object_alloc();
		ztl_object_vec(o, ztl_vec_get(vec), static_cast<size_t>(ztl_vec_length(vec)));
		ztl_object_output(o, Collect, &out);
		ztl_object_add_json(o, doc);
		// Rendering takes the template text as well as its compiled form, so the page is fed in
		// again. Program, output callback and JSON are set before this call, which produces the
		// output.
		ztl_parse_chunk(o, page.data(), page.size());
		if (o->error)
			state.SkipWithError("render failed");
		ztl_object_free(o);
		bytes += out.size();
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["output"] = static_cast<double>(out.size());
	ztl_json_object_free(doc);
	ztl_vec_object_free(vec);
}

// The template is parsed and the data tree built before the loop. The keys and the lengths 24, 20
// and 380 have to match DocumentText, or the libraries would render different pages.
void BM_RenderKainjow(benchmark::State &state)
{
	using kainjow::mustache::data;
	kainjow::mustache::mustache tmpl(Page());
	data root;
	for (int k = 0; k < 200; k++)
		root.set("v" + std::to_string(k), Value(k, 24));
	data items{data::type::list};
	for (int k = 0; k < 100; k++) {
		data item;
		item.set("id", std::to_string(k));
		item.set("name", Value(k, 20));
		item.set("desc", Value(k, 380));
		items.push_back(item);
	}
	root.set("items", items);
	size_t bytes = 0, last = 0;
	for (auto _ : state) {
		const std::string out = tmpl.render(root);
		bytes += out.size();
		last = out.size();
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["output"] = static_cast<double>(last);
}

// Builds the same data as the kainjow row. Since render takes the template as text, its parsing
// falls inside the timed loop, unlike in the other two rows.
void BM_RenderMstch(benchmark::State &state)
{
	mstch::map root;
	for (int k = 0; k < 200; k++)
		root.emplace("v" + std::to_string(k), Value(k, 24));
	mstch::array items;
	for (int k = 0; k < 100; k++)
		items.push_back(mstch::map{
		    {"id", std::to_string(k)}, {"name", Value(k, 20)}, {"desc", Value(k, 380)}});
	root.emplace("items", items);
	const std::string &page = Page();
	size_t bytes = 0, last = 0;
	for (auto _ : state) {
		const std::string out = mstch::render(page, root);
		bytes += out.size();
		last = out.size();
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
	state.counters["output"] = static_cast<double>(last);
}

BENCHMARK(BM_Memchr16K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile16K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memchr1K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile1K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileStray1K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memchr4B)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile4B)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileKainjow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileNested16K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileSideBySide16K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderTessel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderKainjow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RenderMstch)->Unit(benchmark::kMicrosecond);

// Turns the finished rows into ratios. Each division is guarded, so a rate of zero prints as 0
// instead of infinity.
void PrintRatios(const zt_bench::ResultsReporter &r)
{
	std::printf("\ncompile, MB/s of template text (memchr scan = floor)\n");
	std::printf("%-8s %10s %10s %12s\n", "chunks", "tessel", "memchr", "tessel/memchr");
	for (const char *c : {"16K", "1K", "4B"}) {
		const double t = r.MBps(std::string("BM_Compile") + c),
			     m = r.MBps(std::string("BM_Memchr") + c);
		std::printf("%-8s %10.1f %10.1f %12.2f\n", c, t, m, m > 0 ? t / m : 0);
	}
	const double kainjow = r.MBps("BM_CompileKainjow");
	std::printf("kainjow, whole text at once: %.1f MB/s; tessel 16K / kainjow: %.2f "
		    "(goal >= 1.0)\n",
		    kainjow, kainjow > 0 ? r.MBps("BM_Compile16K") / kainjow : 0);
	zt_bench::PrintRatioLine("compile", kainjow > 0 ? r.MBps("BM_Compile16K") / kainjow : 0);
	// Both texts are about the same size, so the quotient of the rates is the quotient of the
	// times, turned round: 500 MB/s clean and 250 MB/s stray mean 2.00x the time.
	const double clean = r.MBps("BM_Compile1K"), stray = r.MBps("BM_CompileStray1K");
	std::printf("stray \"{{\" in 10 MB, 1K chunks: %.1f MB/s, time %.2fx a clean compile "
		    "(goal <= 2)\n",
		    stray, stray > 0 ? clean / stray : 0);
	zt_bench::PrintRatioLine("stray", stray > 0 ? clean / stray : 0);
	const double nested = r.MBps("BM_CompileNested16K"),
		     side = r.MBps("BM_CompileSideBySide16K");
	std::printf("64 Ki sections nested: %.1f MB/s, side by side: %.1f MB/s, time %.2fx "
		    "(goal <= 2)\n",
		    nested, side, nested > 0 ? side / nested : 0);
	zt_bench::PrintRatioLine("nested", nested > 0 ? side / nested : 0);
	const double t = r.MBps("BM_RenderTessel"), k = r.MBps("BM_RenderKainjow"),
		     m = r.MBps("BM_RenderMstch");
	// Tessel is measured against the better of the two peers, so a ratio of 1 or more means it is
	// at least level with both.
	const double fastest = std::max(k, m);
	std::printf("\nrender, MB/s of output: tessel %.1f, kainjow %.1f, mstch %.1f\n", t, k, m);
	std::printf("tessel / faster library: %.2f (goal >= 1.0)\n", fastest > 0 ? t / fastest : 0);
	zt_bench::PrintRatioLine("render", fastest > 0 ? t / fastest : 0);
	std::printf("(1 MB = 10^6 bytes)\n");
}

}  // namespace

int main(int argc, char **argv)
{
	// The reporter serves twice: it is passed to the run, and the callback reads the rows from it
	// by reference.
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
