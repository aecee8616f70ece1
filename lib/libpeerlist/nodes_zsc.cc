// Counter segments: "zmod_nodes" for the process, "zmod_nodes_cg" per watched group.
#include <cstdarg>
#include <cstring>

#include "host/zsc.h"
#include "nodes_int.h"
#include "zeltrop/zas.h"

// Creates and destroys the library's counter blocks, each paired with a JSON text that gives the
// offset and meaning of its fields. Both constructors go through Alloc, which passes the type
// name, size, text and a formatted identity to ZRT_ZSC_Allocv and fills in a segment handle that
// the matching destroy call needs later. The process-wide block sits in globals, so its
// constructor must run before the counters are used; a group's handle is kept by the caller.
struct ZSC_zmod_nodes *zsc_zmod_nodes;

namespace {

struct zsc_seg *nodes_counter_seg;

constexpr char kNodesType[] = "ZMOD_NODES";
constexpr char kNodesCgType[] = "ZMOD_NODES_CG";

// The index is the field's byte offset in the struct, turned into text unevaluated, so it must be
// a plain number: 8 * 2 would appear as "8 * 2". The other arguments are joined as string
// literals, and a quote inside one would end the JSON string early.
#define NODES_ELEM(name, type, index, oneliner, docs)                                              \
	"\"" name "\": {\"oneliner\": \"" oneliner "\", \"type\": \"" type                         \
	"\", \"format\": \"integer\", \"ctype\": \"uint64_t\", \"level\": \"info\", "              \
	"\"index\": " #index ", \"name\": \"" name "\", \"docs\": \"" docs "\"}"

// clang-format off
constexpr char kNodesJson[] =
    "{\"version\": \"1\", \"name\": \"zmod_nodes\", \"oneliner\": \"Counters for zmod nodes\", "
    "\"order\": 70, \"docs\": \"Process-wide counters of the peer-list library.\", "
    "\"elements\": 8, \"elem\": {"
    NODES_ELEM("config_read_fail", "counter", 0, "Failures to read config file",
	       "Reads of a watched peer-list file that failed.") ", "
    NODES_ELEM("invalid_config", "counter", 8, "Invalid config file",
	       "Loads refused by the file grammar.") ", "
    NODES_ELEM("duplicate_nodes", "counter", 16, "Duplicate node definition found",
	       "Entries left out because their backend name came earlier in the file.") ", "
    NODES_ELEM("config_deleted", "counter", 24, "Counter for deleted configs",
	       "Times a watched file was found missing or unreadable.") ", "
    NODES_ELEM("inotify_events", "counter", 32, "Counter for inotify events",
	       "File events received.") ", "
    NODES_ELEM("unknown_events", "counter", 40,
	       "Number of times an unknow inotify event was reported.",
	       "File events of a kind the library does not act on.") ", "
    NODES_ELEM("dns_fail", "counter", 48, "Counter for resolution failures",
	       "Entries left out because their endpoint did not resolve.") ", "
    NODES_ELEM("dns_multi_result", "counter", 56,
	       "Resolutions that resulted in more than one result.",
	       "Entries left out because their endpoint resolved to several addresses of a "
	       "family.")
    "}}";

// A new counter needs its struct field, an element at the next offset (24), a higher "elements"
// count and a new size in the assertion below.
constexpr char kNodesCgJson[] =
    "{\"version\": \"1\", \"name\": \"zmod_nodes_cg\", "
    "\"oneliner\": \"Counters for zmod nodes config groups\", \"order\": 70, "
    "\"docs\": \"Counters of one peer-list group.\", \"elements\": 3, \"elem\": {"
    NODES_ELEM("n_nodes", "gauge", 0, "Number of nodes definitions found in config",
	       "Records of the group after its last load.") ", "
    NODES_ELEM("invalid_config", "counter", 8, "Invalid config file",
	       "Loads of the group refused by the file grammar.") ", "
    NODES_ELEM("set_changed", "counter", 16, "Number of times the set of backends changed",
	       "Loads that added, changed or removed a record.")
    "}}";
// clang-format on

static_assert(sizeof(struct ZSC_zmod_nodes) == 64, "eight counters");
// Three 8-byte fields make 24. Swapping two fields keeps the size, so the order must be checked by
// hand against the offsets.
static_assert(sizeof(struct ZSC_zmod_nodes_cg) == 24, "three counters");

// The callers pass sizeof minus one as json_len, which leaves out the terminating NUL.
void *Alloc(struct zsc_seg **segp, const char *type, size_t size, const char *json, size_t json_len,
	    const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	void *block = ZRT_ZSC_Allocv(nullptr, segp, type, size, json, json_len, fmt, ap);
	va_end(ap);
	return block;
}

}  // namespace

void ZSC_zmod_nodes_New(void)
{
	zsc_zmod_nodes = static_cast<struct ZSC_zmod_nodes *>(
	    Alloc(&nodes_counter_seg, kNodesType, sizeof(struct ZSC_zmod_nodes), kNodesJson,
		  sizeof kNodesJson - 1, ""));
	ZAS_assert_text(zsc_zmod_nodes != nullptr, "(zsc_zmod_nodes) != 0");
}

void ZSC_zmod_nodes_Destroy(void)
{
	ZAS_check_nonzero(nodes_counter_seg);
	struct zsc_seg *seg = nodes_counter_seg;
	// Both globals are cleared before the segment is released, so neither is left pointing at it.
	nodes_counter_seg = nullptr;
	zsc_zmod_nodes = nullptr;
	ZRT_ZSC_Destroy(kNodesType, seg);
}

// The identity joins both names with a dot: "prog" and "g" give "prog.g".
struct ZSC_zmod_nodes_cg *ZSC_zmod_nodes_cg_New(struct zsc_seg **segp, const char *zcl_name,
						const char *object)
{
	auto *zsc = static_cast<struct ZSC_zmod_nodes_cg *>(
	    Alloc(segp, kNodesCgType, sizeof(struct ZSC_zmod_nodes_cg), kNodesCgJson,
		  sizeof kNodesCgJson - 1, "%s.%s", zcl_name, object));
	ZAS_assert_text(zsc != nullptr, "(zsc) != 0");
	return zsc;
}

// Takes the handle's address so that the caller's copy is nulled too; a second call then fails the
// check on seg.
void ZSC_zmod_nodes_cg_Destroy(struct zsc_seg **segp)
{
	ZAS_check_nonzero(segp);
	struct zsc_seg *seg = *segp;
	*segp = nullptr;
	ZAS_check_nonzero(seg);
	ZRT_ZSC_Destroy(kNodesCgType, seg);
}
