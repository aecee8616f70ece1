// Deliveries per second of a page that reads ten 100 KB JSON documents: named by URL,
// whose cached objects carry stored indexes read in place (cache hits through the
// request engine), beside the same documents given as text and parsed per delivery;
// and the time of one partial include. The machine these run on is shared, so the
// figures are labelled as taken under load.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "tessel_direct.h"
#include "tessel/ztl_tessel.h"
#include "zjson/ztl_json.h"
#include "zmod_tessel_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Object;
using zt::host::Program;
using zt::host::RequestEngine;
using zt::host::Task;

// Sets up one shared program, cache and pair of pages, then times whole deliveries that differ
// only in the page and in how the sources are added. Deliveries holds the common loop, and each
// benchmark passes it a callback that adds URLs, texts or nothing to a new task. Setup prepares
// the compiled templates and JSON indexes beforehand, so the loop measures their use and not their
// making. PrintRatios then turns CPU time per delivery into rates.
constexpr int kSources = 10;
constexpr int kPartials = 100;

const Module &Tessel()
{
	return Module::LoadOnce(ZT_MODULE_TESSEL, "tessel");
}

// Items are added until the text reaches 100 * 1024 - 64 = 102336 bytes; the last item and the
// footer come on top. The title stands first and the footer last, so the page's two values lie at
// opposite ends of the document.
std::string Doc(int n)
{
	std::string s = "{\"title\":\"doc" + std::to_string(n) + "\",\"items\":[";
	for (int i = 0; s.size() < 100 * 1024 - 64; i++) {
		if (i)
			s += ",";
		s += "{\"name\":\"item" + std::to_string(i) +
		     "\",\"value\":" + std::to_string(i * 7) + ",\"tags\":[\"a\",\"b\"]}";
	}
	return s + "],\"footer\":{\"text\":\"end\"}}";
}

// Gives the object the template text as body and its compiled form as an attribute, with the flag
// set that marks it as processed. Both come from the same string, as the compiled form belongs to
// exactly this text.
void Compiled(Object &o, const std::string &tmpl)
{
	const std::string vec = tessel_direct::DirectCompile(tmpl);
	o.SetAttr(OA_EXTRADATA, vec.data(), vec.size());
	o.SetFlag(OF_ZTLPROC, true);
	o.SetBody({tmpl});
}

// Everything the rows share: the program, the engine's cache and the page.
struct Setup {
	Setup()
	{
		program.Import(Tessel());
		if (program.Load() != 0)
			abort();
		Compiled(page, "{{#.}}<p>{{title}}: {{footer.text}}</p>{{/.}}");
		for (int i = 0; i < kSources; i++) {
			docs.push_back(Doc(i));
			urls.push_back("/doc" + std::to_string(i));
			auto o = std::make_unique<Object>();
			o->SetBody({docs.back()});
			// The index is made from the very text that was set as the body; an index of another
			// text would not fit it.
			const std::string index = tessel_direct::DirectIndex(docs.back());
			o->SetAttr(OA_JSONDATA, index.data(), index.size());
			o->SetFlag(OF_JSONPROC, true);
			// The engine gets a plain pointer while objects keeps the ownership. Holding the
			// objects through unique_ptr keeps their addresses stable when the vector grows.
			engine.Put(urls.back(), o.get());
			objects.push_back(std::move(o));
		}
		std::string tmpl;
		for (int i = 0; i < kPartials; i++)
			tmpl += "{{>/p}}";
		Compiled(partials_page, tmpl);
		partial.SetBody({"<b>partial</b>"});
		engine.Put("/p", &partial);
	}
	Program program;
	RequestEngine engine;
	Object page, partials_page, partial;
	std::vector<std::string> docs, urls;
	std::vector<std::unique_ptr<Object>> objects;
};

// Built on the first call, which the benchmarks make for their page argument before the timed loop
// starts. It is never deleted, so no destructors run for it at exit.
Setup &S()
{
	static Setup *s = new Setup;
	return *s;
}

// Runs one complete delivery per iteration. The task is new each time, so add has to supply the
// sources again, and it does so before execute is called. A failed delivery aborts the program, so
// no figure can come from broken output.
template <class AddSources>
void Deliveries(benchmark::State &state, Object &page, AddSources add)
{
	const Module &mod = Tessel();
	size_t out = 0;
	for (auto _ : state) {
		Task t(ZCL_MET_DELIVER, Task::kDefaultWorkspace, &S().program);
		t.Received();
		add(mod, t);
		mod.Fn<td_tessel_execute>("execute")(t.ctx(), false);
		t.SetObject(&page);
		const Task::Delivery d = t.Deliver(-1, false);
		if (d.retval != 0)
			abort();
		out = static_cast<size_t>(d.received);
	}
	state.counters["out_bytes"] = static_cast<double>(out);
	state.SetItemsProcessed(state.iterations());
}

void BM_StoredIndexIncludes(benchmark::State &state)
{
	Deliveries(state, S().page, [](const Module &mod, Task &t) {
		for (const auto &url : S().urls)
			mod.Fn<td_tessel_add_json_url>("add_json_url")(t.ctx(), url.c_str(), "", 0);
	});
}

void BM_BlobSources(benchmark::State &state)
{
	Deliveries(state, S().page, [](const Module &mod, Task &t) {
		for (const auto &doc : S().docs)
			mod.Fn<td_tessel_add_json>("add_json")(t.ctx(), doc.c_str());
	});
}

void BM_PartialIncludes(benchmark::State &state)
{
	// This page needs no JSON source, so the callback adds nothing.
	Deliveries(state, S().partials_page, [](const Module &, Task &) {});
	state.counters["partials"] = kPartials;
}

BENCHMARK(BM_StoredIndexIncludes);
BENCHMARK(BM_BlobSources);
BENCHMARK(BM_PartialIncludes);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	// CPU times are in nanoseconds per delivery, so 1e9 / time is the rate: 2000000 ns give 500
	// per second. The ratio divides the time of the texts by that of the includes, so above 1 the
	// stored indexes are faster.
	const double inc = r.CpuTime("BM_StoredIndexIncludes");
	const double blob = r.CpuTime("BM_BlobSources");
	const double ratio = inc > 0 ? blob / inc : 0;
	std::printf(
	    "\n(loaded machine) deliveries/s of a page with %d x 100 KB sources: stored-index "
	    "includes %.0f, add_json texts %.0f, ratio %.2f (goal >= 1.0)\n",
	    kSources, inc > 0 ? 1e9 / inc : 0, blob > 0 ? 1e9 / blob : 0, ratio);
	const double partials = r.CpuTime("BM_PartialIncludes");
	// The time of the whole delivery is spread over its 100 includes, fixed costs included: 500000
	// ns print as 5.00 us.
	std::printf("(loaded machine) one partial include: %.2f us\n", partials / kPartials / 1e3);
	zt_bench::PrintRatioLine("tessel_include", ratio);
}

}  // namespace

int main(int argc, char **argv)
{
	// Lets glibc keep up to 256 MiB of free memory at the top of the heap, so memory freed by one
	// delivery can be used by the next without going back to the kernel.
	mallopt(M_TRIM_THRESHOLD, 256 << 20);
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
