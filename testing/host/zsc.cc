// Counter segments and program names.
#include <stdio.h>
#include <stdlib.h>

#include <list>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/zcl_name.h"
#include "host/zsc.h"
#include "internal.h"
#include "zeltrop/zas.h"

// Keeps a process-wide list of counter segments and one block of main counters, and looks up a
// program's name. Allocation validates the JSON description, then links a new hidden segment into
// the list; revealing and hiding flip its flag, and destruction unlinks and frees it. Tests read
// both kinds of counters as copies. One mutex guards the list, the visible flags and the refusal
// switch, while counter values are read with relaxed atomics.
#define ZSC_SEG_MAGIC 0x5E6C0A11u

struct zsc_seg {
	unsigned magic;
	std::string name, suffix, json;
	bool visible = false;
	uint64_t *block;
	size_t size;
};

namespace zt::host {

namespace {

std::mutex segments_mtx;
std::list<zsc_seg *> segments;
bool refuse_segments = false;

struct ZSC_main main_counters;

// What the host's statistics tools rely on in a description: JSON text (a terminating
// NUL counted in the length is allowed), each counter's offset inside the block and one
// 8-byte counter per element, so the elements fill the block exactly.
void CheckDescription(const char *json, size_t json_len, size_t size)
{
	std::string_view text(json, json_len);
	if (!text.empty() && text.back() == '\0')
		text.remove_suffix(1);
	// With exceptions off, malformed text yields a discarded value, which the next assertion
	// catches.
	nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
	ZAS_assert_text(!doc.is_discarded() && doc.is_object(),
			"a counter description is a JSON object");
	// With 8-byte counters, a 24-byte block must announce 3 elements; a description without this
	// key skips the check.
	if (doc.contains("elements")) {
		ZAS_assert_text(doc["elements"].is_number_unsigned() &&
				    doc["elements"].get<size_t>() * sizeof(uint64_t) == size,
				"a counter description's elements fill its block");
	}
	if (doc.contains("elem")) {
		ZAS_assert_text(doc["elem"].is_object(),
				"a counter description's elem is an object");
		for (const auto &e : doc["elem"].items()) {
			// A counter object without an index gets a null here and so fails the assertion. In a
			// 16-byte block, index 8 passes (8 + 8 = 16) and 9 does not.
			const nlohmann::json &index = e.value()["index"];
			ZAS_assert_text(index.is_number_unsigned() &&
					    index.get<size_t>() + sizeof(uint64_t) <= size,
					"a counter's index lies inside its block");
		}
	}
}

}  // namespace

struct ZSC_main MainCounters()
{
	// Each counter is loaded on its own, so counts made meanwhile may show in one field and not in
	// another.
	struct ZSC_main copy;
	copy.goto_dns_cache_hits =
	    __atomic_load_n(&main_counters.goto_dns_cache_hits, __ATOMIC_RELAXED);
	copy.goto_dns_lookups = __atomic_load_n(&main_counters.goto_dns_lookups, __ATOMIC_RELAXED);
	copy.goto_dns_lookup_fails =
	    __atomic_load_n(&main_counters.goto_dns_lookup_fails, __ATOMIC_RELAXED);
	copy.esi_maxdepth = __atomic_load_n(&main_counters.esi_maxdepth, __ATOMIC_RELAXED);
	return copy;
}

void ResetMainCounters()
{
	for (uint64_t *c : {&main_counters.goto_dns_cache_hits, &main_counters.goto_dns_lookups,
			    &main_counters.goto_dns_lookup_fails, &main_counters.esi_maxdepth})
		__atomic_store_n(c, 0, __ATOMIC_RELAXED);
}

std::vector<Segment> Segments()
{
	// Held for the whole copy, so no segment can be destroyed while its block is read.
	std::lock_guard<std::mutex> g(segments_mtx);
	std::vector<Segment> out;
	for (const zsc_seg *s : segments) {
		std::vector<uint64_t> counters(s->size / sizeof(uint64_t));
		for (size_t i = 0; i < counters.size(); i++)
			counters[i] = __atomic_load_n(&s->block[i], __ATOMIC_RELAXED);
		out.push_back({s->name, s->suffix, s->json, s->visible, counters[0], counters});
	}
	return out;
}

void RefuseSegments(bool on)
{
	std::lock_guard<std::mutex> g(segments_mtx);
	refuse_segments = on;
}

}  // namespace zt::host

using namespace zt::host;

struct ZSC_main *ZSC_C_main = &main_counters;

void *ZRT_ZSC_Allocv(const char *cluster, struct zsc_seg **segp, const char *name, size_t size,
		     const char *json, size_t json_len, const char *fmt, va_list ap)
{
	ZAS_check_nonzero(segp);
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(json);
	ZAS_check_nonzero(fmt);
	// Segments() reads counters[0] unconditionally, so a block must hold at least one counter.
	ZAS_assert(size >= sizeof(uint64_t));
	char suffix[256];
	// Longer results are cut to 255 characters plus the NUL.
	vsnprintf(suffix, sizeof suffix, fmt, ap);
	CheckDescription(json, json_len, size);
	std::lock_guard<std::mutex> g(segments_mtx);
	// The arguments and description have been checked by now, even when refusing; *segp stays
	// untouched.
	if (refuse_segments)
		return nullptr;
	auto *s = new zsc_seg;
	s->magic = ZSC_SEG_MAGIC;
	s->name = name;
	s->suffix = suffix;
	// Keeps the full given length, including a terminating NUL if it was counted.
	s->json.assign(json, json_len);
	// Zeroed, so every counter starts at 0; released with free() in ZRT_ZSC_Destroy.
	s->block = static_cast<uint64_t *>(calloc(1, size));
	s->size = size;
	ZAS_check_nonzero(s->block);
	segments.push_back(s);
	*segp = s;
	return s->block;
}

void ZRT_ZSC_Destroy(const char *name, struct zsc_seg *seg)
{
	ZAS_check_obj(seg, ZSC_SEG_MAGIC);
	ZAS_assert_text(name != nullptr && seg->name == name, "a segment is destroyed by its name");
	std::lock_guard<std::mutex> g(segments_mtx);
	segments.remove(seg);
	seg->magic = 0;
	free(seg->block);
	delete seg;
}

void ZRT_ZSC_Reveal(struct zsc_seg *seg)
{
	ZAS_check_obj(seg, ZSC_SEG_MAGIC);
	std::lock_guard<std::mutex> g(segments_mtx);
	seg->visible = true;
}

void ZRT_ZSC_Hide(struct zsc_seg *seg)
{
	ZAS_check_obj(seg, ZSC_SEG_MAGIC);
	std::lock_guard<std::mutex> g(segments_mtx);
	seg->visible = false;
}

// The pointer refers to the Program's own string, so it must not be used after that Program is
// gone.
const char *ZCL_Name(const struct zcl *zcl)
{
	ZAS_check_obj(zcl, ZCL_MAGIC);
	return static_cast<const Program *>(zcl->host)->name().c_str();
}
