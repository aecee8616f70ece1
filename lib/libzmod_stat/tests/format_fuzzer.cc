// The Prometheus formatter on arbitrary counter names and descriptions (the input's
// first NUL separates them): whatever they hold, the text keeps legal metric names and
// closed, escaped label values.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host_source.h"
#include "prom_check.h"
#include "zmod_stat_if.h"
#include "zt_host.h"

namespace {

struct World {
	std::unique_ptr<zt::host::Module> mod;
	zt::host::Program program{"fuzz"};
	td_stat_backend_prometheus *prometheus;
	World()
	{
		std::string error;
		mod = zt::host::Module::Load(ZT_MODULE_STAT, "stat", &error);
		if (!mod)
			abort();
		prometheus = mod->Fn<td_stat_backend_prometheus>("backend_prometheus");
		program.Import(*mod);
		if (program.Load() != 0)
			abort();
		zt::testing::ServeHostCounters();
	}
};

void *Alloc(struct zsc_seg **seg, const std::string &name, const std::string &json, const char *fmt,
	    ...)
{
	va_list ap;
	va_start(ap, fmt);
	void *b = ZRT_ZSC_Allocv(nullptr, seg, name.c_str(), sizeof(uint64_t), json.c_str(),
				 json.size(), fmt, ap);
	va_end(ap);
	return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static World w;
	const std::string input(reinterpret_cast<const char *>(data), size);
	const size_t nul = input.find('\0');
	const std::string name = input.substr(0, nul);
	const std::string desc = nul == std::string::npos ? "" : input.substr(nul + 1);
	// The segment carries the part before the first dot, the element the part after the
	// last, the segment's suffix what lies between: its bytes arrive as they are, where
	// the element's pass through the JSON description (which makes them UTF-8).
	const size_t first = name.find('.');
	const size_t last = name.rfind('.');
	const std::string seg_name = first == std::string::npos ? "" : name.substr(0, first);
	const std::string elem = first == std::string::npos ? name : name.substr(last + 1);
	const std::string suffix = first == std::string::npos || last == first
				       ? ""
				       : name.substr(first + 1, last - first - 1);
	if (elem.empty())
		return 0;
	nlohmann::json d = {{"version", "1"}, {"elements", 1}};
	d["elem"][elem] = {{"name", elem},
			   {"type", size % 3 == 0 ? "bitmap" : "counter"},
			   {"ctype", "uint64_t"},
			   {"oneliner", desc},
			   {"index", 0}};
	const std::string json = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	struct zsc_seg *seg = nullptr;
	auto *block = static_cast<uint64_t *>(Alloc(&seg, seg_name, json, "%s", suffix.c_str()));
	*block = size;
	std::string body;
	{
		zt::host::Fetch fetch;
		const struct director *dir =
		    w.prometheus(fetch.ctx(), fetch.Slot(w.mod.get()), nullptr, size % 2,
				 static_cast<long>(size % 64) + 1, w.mod->Enum("SKIP"));
		if (dir != nullptr && fetch.GetHdrs(dir) == 0)
			body = fetch.PullBody().body;
		if (dir != nullptr)
			fetch.FinishBackend(dir);
	}
	ZRT_ZSC_Destroy(seg_name.c_str(), seg);
	const std::string problem = stattest::CheckExposition(body);
	if (!problem.empty()) {
		fprintf(stderr, "%s\n", problem.c_str());
		abort();
	}
	return 0;
}
