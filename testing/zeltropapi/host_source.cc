// The test host's counter segments as the stand-in's instance: each walk takes a fresh
// copy of the segments, so values read are those of the moment.
#include "host_source.h"

#include <unistd.h>

#include <climits>
#include <deque>

#include <nlohmann/json.hpp>

#include "zeltropapi_test.h"
#include "zt_host.h"

namespace zt::testing {
namespace {

// Owns the strings and the value that a ZSC_point only points into, so the counters must outlive
// the emit loop.
struct Counter {
	std::string name, ctype, sdesc, ldesc;
	int semantics, format;
	unsigned raw;
	uint64_t value;
};

void Source(void *, ZSC_iter_f *emit, void *emit_priv)
{
	std::deque<Counter> counters;
	for (const zt::host::Segment &seg : zt::host::Segments()) {
		// With exceptions off, malformed JSON gives a discarded value, and that segment is skipped
		// while the others are still served.
		nlohmann::json doc = nlohmann::json::parse(seg.json, nullptr, false);
		if (doc.is_discarded() || !doc.contains("elem"))
			continue;
		// Segment "a" with suffix "b" gives "a.b."; with an empty suffix it gives "a.".
		std::string prefix;
		for (const std::string *part : {&seg.name, &seg.suffix})
			if (!part->empty())
				prefix += *part + ".";
		for (const auto &e : doc["elem"].items()) {
			const nlohmann::json &d = e.value();
			const std::string type = d.value("type", "");
			const std::string format = d.value("format", "integer");
			// The description's index is a byte offset: 16 / 8 picks the third 64-bit counter. A
			// missing "name" falls back to the element's key.
			counters.push_back(
			    {prefix + d.value("name", e.key()), d.value("ctype", "uint64_t"),
			     d.value("oneliner", ""), d.value("docs", ""),
			     type == "counter"  ? 'c'
			     : type == "gauge"  ? 'g'
			     : type == "bitmap" ? 'b'
						: '?',
			     format == "bitmap"     ? 'b'
			     : format == "bytes"    ? 'B'
			     : format == "duration" ? 'd'
						    : 'i',
			     d.value("raw", false) ? 1u : 0u,
			     seg.counters[d["index"].get<size_t>() / sizeof(uint64_t)]});
		}
	}
	// Emitting starts only after all segments are copied; a nonzero return from emit ends the walk
	// early.
	for (const Counter &c : counters) {
		const struct ZSC_point pt = {&c.value,        c.name.c_str(), c.ctype.c_str(),
					     c.semantics,     c.format,       c.sdesc.c_str(),
					     c.ldesc.c_str(), c.raw};
		if (emit(emit_priv, &pt) != 0)
			return;
	}
}

}  // namespace

void ServeHostCounters(const std::string &workdir)
{
	std::string dir = workdir;
	if (dir.empty()) {
		char buf[PATH_MAX];
		if (getcwd(buf, sizeof buf) != nullptr)
			dir = buf;
	}
	// ZSM_Attach compares this directory as plain text, so a reader must pass the same spelling.
	ZTAPI_SetInstance(dir.c_str(), Source, nullptr);
}

void StopServingCounters()
{
	ZTAPI_SetInstance(nullptr, nullptr, nullptr);
}

}  // namespace zt::testing
