// Deliveries per second of a 50 KB stored template with two 10 KB JSON sources through
// the "ZTL" processor (the whole delivery: task, sources, rendering), beside kainjow
// rendering the same template (parsed once) against the same JSON parsed per delivery
// by jansson; and the TESSEL, JSON and gzip-6 processors' throughput on one body.
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <malloc.h>

#include <cstdio>
#include <kainjow/mustache.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bench_results.h"
#include "tessel/ztl_tessel.h"
#include "zjson/ztl_json.h"
#include "zmod_tessel_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Object;
using zt::host::Task;

// Compares full deliveries with the bare library and with a peer pairing, all on one template and
// two JSON documents, and then measures three processors by themselves. Template, Doc1 and Doc2
// are built once and shared by the rows. Stored runs the template through a fetch so that
// deliveries find it already processed, while the documents are parsed again in each iteration of
// all three render rows. PrintRatios compares the CPU times per iteration, so those rows have to
// keep doing the same work.
const Module &Tessel()
{
	return Module::LoadOnce(ZT_MODULE_TESSEL, "tessel");
}

// Whole blocks are appended until the text has at least 51200 bytes. Each block takes title and
// items from the first document and the footer from the second, so a render needs both sources.
const std::string &Template()
{
	static const std::string t = [] {
		std::string s;
		const std::string block =
		    "<section><h2>{{title}}</h2><ul>{{#items}}<li>{{name}}: "
		    "{{value}}</li>{{/items}}"
		    "</ul><p>{{footer.text}} by {{footer.author}}</p><div>Lorem ipsum dolor sit "
		    "amet, "
		    "consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore.</div>"
		    "</section>\n";
		while (s.size() < 50 * 1024)
			s += block;
		return s;
	}();
	return t;
}

// Makes one of the two sources, each about 10 KiB. The first carries the title and a short items
// list, the second the footer and a long "extra" list that the template never names.
std::string Doc(bool first)
{
	std::string s = first ? "{\"title\":\"Pipeline\",\"items\":["
			      : "{\"footer\":{\"text\":\"Made\",\"author\":\"us\"},\"extra\":[";
	for (int i = 0; s.size() < 10 * 1024 - 64; i++) {
		if (i)
			s += ",";
		s += "{\"name\":\"item" + std::to_string(i) + "\",\"value\":\"v" +
		     std::to_string(i * 7) + "\"}";
		// The first document stops after nine items, 0 to 8. Every block of the template loops
		// over them, so each further item would add to the output once per block.
		if (first && i == 8)
			break;
	}
	if (first) {
		s += "],\"pad\":\"";
		// Fills the first document to exactly 10240 bytes: the 2 taken off are the closing quote
		// and brace added next.
		s.append(10 * 1024 - s.size() - 2, 'p');
		s += "\"}";
	} else {
		s += "]}";
	}
	return s;
}

const std::string &Doc1()
{
	static const std::string d = Doc(true);
	return d;
}
const std::string &Doc2()
{
	static const std::string d = Doc(false);
	return d;
}

// Cuts the text into pieces of the given size, the last one shorter if need be: the template, a
// little over 51200 bytes, makes four pieces of up to 16384. An empty text gives no pieces.
std::vector<std::string> Pieces(const std::string &text, size_t piece)
{
	std::vector<std::string> out;
	for (size_t i = 0; i < text.size(); i += piece)
		out.push_back(text.substr(i, piece));
	return out;
}

// The stored body's pieces, as storage hands them out.
constexpr size_t kDeliverPiece = 1 << 20;

// The stored template object: fetched once through the TESSEL processor.
Object &Stored()
{
	static Object *o = [] {
		auto *obj = new Object;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(obj);
		// Called before the fetch runs, so that the body passes through the processor.
		Tessel().Fn<td_tessel_parse_response>("parse_response")(f.ctx());
		if (f.RunFetch(Pieces(Template(), 16384)).status != ZFP_END)
			abort();
		// Sets the same text again, now as one piece, since the template is far below the 1 MiB
		// piece size.
		obj->SetBody(Pieces(Template(), kDeliverPiece));
		return obj;
	}();
	return *o;
}

// Each iteration makes a new task and gives it both documents as text, so parsing them is part of
// the delivery, as it is for the kainjow row. The module's functions are looked up once, outside
// the loop.
void BM_ZtlDelivery(benchmark::State &state)
{
	const Module &mod = Tessel();
	Object &o = Stored();
	auto *add_json = mod.Fn<td_tessel_add_json>("add_json");
	auto *execute = mod.Fn<td_tessel_execute>("execute");
	size_t out = 0;
	for (auto _ : state) {
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&o);
		// Both sources are added before execute, and execute comes before the delivery that
		// renders.
		add_json(t.ctx(), Doc1().c_str());
		add_json(t.ctx(), Doc2().c_str());
		execute(t.ctx(), 0);
		auto d = t.Deliver(-1, false);
		out = static_cast<size_t>(d.received);
		benchmark::DoNotOptimize(out);
	}
	state.counters["out_bytes"] = static_cast<double>(out);
	state.SetItemsProcessed(state.iterations());
}

// Output callback that only adds up the lengths; data points to the caller's size_t and the bytes
// themselves are dropped.
void Collect(void *data, const void *buf, size_t len)
{
	*static_cast<size_t *>(data) += len;
}

// libtessel alone on the same template and documents (no host, no module): how much of a
// delivery is the rendering itself.
void BM_LibtesselRender(benchmark::State &state)
{
	ztl_vec_object *vec = ztl_vec_object_alloc();
	ztl_vec_gen_chunk(vec, Template().data(), Template().size());
	(void)ztl_vec_finish(vec);
	// The compiled program is copied into a string of its own, so the object that made it can be
	// freed before the loop.
	const std::string program(ztl_vec_get(vec), static_cast<size_t>(ztl_vec_length(vec)));
	ztl_vec_object_free(vec);
	size_t out = 0;
	for (auto _ : state) {
		ztl_object *obj = ztl_object_alloc();
		for (const std::string *doc : {&Doc1(), &Doc2()}) {
			ztl_json_object *json = ztl_json_object_alloc();
			ztl_json_parse_chunk(json, doc->data(), doc->size());
			ztl_json_finish(json);
			// With free_json set, obj takes over the parsed document, which is why the loop never
			// frees json itself.
			ztl_object_add_json(obj, json)->free_json = 1;
		}
		out = 0;
		ztl_object_vec(obj, program.data(), program.size());
		ztl_object_output(obj, Collect, &out);
		// Feeding the template does the rendering, so documents, program and output callback are
		// all in place by now.
		ztl_parse_chunk(obj, Template().data(), Template().size());
		ztl_object_free(obj);
		benchmark::DoNotOptimize(out);
	}
	state.counters["out_bytes"] = static_cast<double>(out);
	state.SetItemsProcessed(state.iterations());
}

// Copies a jansson tree into kainjow's own data type, calling itself for members and elements.
// Numbers become strings, as kainjow has no number type; a real gets six decimals, so 1.5 turns
// into "1.500000". Null falls to the default and becomes false, which makes a section over it
// render nothing.
kainjow::mustache::data ToData(json_t *j)
{
	using kainjow::mustache::data;
	switch (json_typeof(j)) {
	case JSON_OBJECT: {
		data d{data::type::object};
		const char *k;
		json_t *v;
		json_object_foreach(j, k, v) d.set(k, ToData(v));
		return d;
	}
	case JSON_ARRAY: {
		data d{data::type::list};
		size_t i;
		json_t *v;
		json_array_foreach(j, i, v) d.push_back(ToData(v));
		return d;
	}
	case JSON_STRING: return data(std::string(json_string_value(j)));
	case JSON_INTEGER: return data(std::to_string(json_integer_value(j)));
	case JSON_REAL: return data(std::to_string(json_real_value(j)));
	case JSON_TRUE: return data(true);
	case JSON_FALSE: return data(false);
	default: return data(false);
	}
}

void BM_KainjowJansson(benchmark::State &state)
{
	// Parsed once ahead of the loop, to match the stored template, which is compiled ahead of its
	// deliveries.
	kainjow::mustache::mustache tmpl(Template());
	size_t out = 0;
	for (auto _ : state) {
		kainjow::mustache::data all{kainjow::mustache::data::type::object};
		for (const std::string *doc : {&Doc1(), &Doc2()}) {
			json_error_t err;
			json_t *j = json_loadb(doc->data(), doc->size(), 0, &err);
			const char *k;
			json_t *v;
			// The top-level members of both documents are merged into one object. Their keys
			// differ (title, items, pad and footer, extra), so neither document replaces a value
			// of the other.
			json_object_foreach(j, k, v) all.set(k, ToData(v));
			// The tree can be released here because ToData has copied the strings out of it.
			json_decref(j);
		}
		std::string s = tmpl.render(all);
		out = s.size();
		benchmark::DoNotOptimize(s);
	}
	state.counters["out_bytes"] = static_cast<double>(out);
	state.SetItemsProcessed(state.iterations());
}

// Fetches the body into a new object in each iteration, with the JSON or the TESSEL processor
// chosen by the flag. The pieces are cut once before the loop, so splitting is not timed, and a
// fetch that does not reach its end aborts.
void FetchThrough(benchmark::State &state, const std::string &body, bool json)
{
	const Module &mod = Tessel();
	const auto pieces = Pieces(body, 16384);
	for (auto _ : state) {
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		if (json)
			mod.Fn<td_tessel_index_json>("index_json")(f.ctx());
		else
			mod.Fn<td_tessel_parse_response>("parse_response")(f.ctx());
		if (f.RunFetch(pieces).status != ZFP_END)
			abort();
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_TesselProcessor(benchmark::State &state)
{
	FetchThrough(state, Template(), false);
}

void BM_JsonProcessor(benchmark::State &state)
{
	std::string big = "[";
	// Every document is followed by a comma, and the 0 added at the end closes the list as valid
	// JSON. A pair takes a little over 20 KB, so three rounds pass the 50 KiB mark and the text
	// comes to about 61 KB.
	while (big.size() < 50 * 1024)
		big += Doc1() + "," + Doc2() + ",";
	big += "0]";
	FetchThrough(state, big, true);
}

void PushGzip(struct req *req)
{
	(void)ZDP_Push(req, &ZDP_gzip, nullptr);
}

void BM_GzipProcessor(benchmark::State &state)
{
	Object o;
	// The same text in the same 16 KiB pieces as in the TESSEL row, so the two throughputs can be
	// compared.
	o.SetBody(Pieces(Template(), 16384));
	for (auto _ : state) {
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&o);
		// Registers PushGzip on the request before the delivery starts, so that the body goes
		// through the gzip processor.
		ztl_util_set_zdp_cb(t.request(), PushGzip);
		benchmark::DoNotOptimize(t.Deliver(-1, false).received);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Template().size()));
}

BENCHMARK(BM_ZtlDelivery);
BENCHMARK(BM_KainjowJansson);
BENCHMARK(BM_LibtesselRender);
BENCHMARK(BM_TesselProcessor);
BENCHMARK(BM_JsonProcessor);
BENCHMARK(BM_GzipProcessor);

void PrintRatios(const zt_bench::ResultsReporter &r)
{
	// The peer's time is divided by that of the module, so a larger ratio favours the module:
	// 1000000 ns against 500000 ns gives 2.00, or 1000 against 2000 deliveries per second.
	const double ztl = r.CpuTime("BM_ZtlDelivery"), peer = r.CpuTime("BM_KainjowJansson");
	std::printf("\ndeliveries/s: ZTL %.0f, kainjow + jansson %.0f, ratio %.2f (goal >= 1.0)\n",
		    ztl > 0 ? 1e9 / ztl : 0, peer > 0 ? 1e9 / peer : 0, ztl > 0 ? peer / ztl : 0);
	zt_bench::PrintRatioLine("delivery", ztl > 0 ? peer / ztl : 0);
	// Set beside the ratio above, this one shows what host and module add, since the library row
	// does the same parsing and rendering without them.
	const double lib = r.CpuTime("BM_LibtesselRender");
	std::printf(
	    "libtessel alone (parse both + render): %.0f/s, ratio to kainjow + jansson %.2f\n",
	    lib > 0 ? 1e9 / lib : 0, lib > 0 ? peer / lib : 0);
	std::printf("processors on one body: TESSEL %.0f MB/s, JSON %.0f MB/s, gzip-6 %.0f MB/s\n",
		    r.MBps("BM_TesselProcessor"), r.MBps("BM_JsonProcessor"),
		    r.MBps("BM_GzipProcessor"));
}

}  // namespace

int main(int argc, char **argv)
{
	// Every row allocates and frees some hundred kilobytes per iteration; without this,
	// glibc hands them back to the kernel and faults them in again each time, which
	// measures the allocator's trimming rather than the renderers.
	mallopt(M_TRIM_THRESHOLD, 256 << 20);
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	zt_bench::ResultsReporter reporter;
	return zt_bench::RunAndPrintRatios(argc, argv, reporter, [&] { PrintRatios(reporter); });
}
