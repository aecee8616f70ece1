// The "ZMOD_HTTP" counter segment and the library's start and stop, which make and
// remove it around the engine.
#include <stdarg.h>

#include "host/cli.h"
#include "host/zsc.h"
#include "httpxfer/curz.h"
#include "httpxfer_int.h"
#include "zeltrop/zas.h"

struct ZSC_zmod_http *curz_zsc;

namespace {

struct zsc_seg *curz_segment;
unsigned curz_starts;

constexpr char kSegmentName[] = "ZMOD_HTTP";

// One counter in the host's counter grammar; docs texts start with a tab, and a line
// break inside one is a newline and a tab.
#define CURZ_ELEM(name, type, oneliner, index, docs)                                               \
	"\"" name "\":{\"type\":\"" type "\",\"ctype\":\"uint64_t\",\"level\":\"diag\","           \
	"\"oneliner\":\"" oneliner "\",\"format\":\"integer\",\"index\":" #index ","               \
	"\"name\":\"" name "\",\"docs\":\"\\t" docs "\"}"

// clang-format off
constexpr char kDescription[] =
    "{\"version\":\"1\",\"name\":\"zmod_http\",\"oneliner\":\"Counters for zmod_http\","
    "\"order\":70,\"docs\":\"\\tDiagnostic counters for zmod_http\",\"elements\":11,\"elem\":{"
    CURZ_ELEM("handle_requests", "counter", "HTTP requests", 0,
	      "Number of times zmod_http made a request.") ","
    CURZ_ELEM("handle_completed", "counter", "Completed HTTP requests", 8,
	      "Number of times a zmod_http request completed.") ","
    CURZ_ELEM("handle_allocations", "counter", "HTTP handle allocations", 16,
	      "Number of HTTP handle allocations.") ","
    CURZ_ELEM("handle_abandon", "counter", "Abandoned HTTP requests", 24,
	      "Number of times an ongoing HTTP request outlived the ZCL request scope.") ","
    CURZ_ELEM("handle_freed", "counter", "HTTP handle deallocations", 32,
	      "Number of HTTP handles freed.") ","
    CURZ_ELEM("handle_count", "gauge", "Number of allocated handles", 40,
	      "Number of currently allocated handles, both active and idle.") ","
    CURZ_ELEM("handle_active", "gauge", "Number of active handles", 48,
	      "Number of currently active handles. This includes asynchronous handles.") ","
    CURZ_ELEM("handle_active_async", "gauge", "Number of asynchronous active handles", 56,
	      "Number of currently active asynchronous handles.") ","
    CURZ_ELEM("abandon_queue", "gauge", "Number of asynchronous active handles (deprecated)", 64,
	      "Note: This counter is deprecated. It shows the same value\\n\\t"
	      "as 'handle_active_async'.") ","
    CURZ_ELEM("handle_internal_error", "counter", "Handles that reached an internal error state", 72,
	      "Number of times a handle was not executed due to a CURL error state.") ","
    CURZ_ELEM("handle_limited", "counter", "Number of handles limited due to max tasks", 80,
	      "Number of times a handle was not executed due to the limit set in\\n\\t"
	      "'zmod_http_max_tasks_total' being reached.")
    "}}";
// clang-format on
#undef CURZ_ELEM

static_assert(sizeof kDescription == 2812, "the description is 2812 bytes with its NUL");
static_assert(sizeof(struct ZSC_zmod_http) == 88, "eleven counters");

}  // namespace

struct ZSC_zmod_http *ZSC_zmod_http_New(const char *cluster, struct zsc_seg **segp, const char *fmt,
					...)
{
	va_list ap;
	va_start(ap, fmt);
	void *block = ZRT_ZSC_Allocv(cluster, segp, kSegmentName, sizeof(struct ZSC_zmod_http),
				     kDescription, sizeof kDescription, fmt, ap);
	va_end(ap);
	ZAS_check_nonzero(block);
	return static_cast<struct ZSC_zmod_http *>(block);
}

void ZSC_zmod_http_Destroy(struct zsc_seg **segp)
{
	ZAS_check_nonzero(segp);
	struct zsc_seg *seg = *segp;
	*segp = nullptr;
	ZRT_ZSC_Destroy(kSegmentName, seg);
}

const char *curz_init(void)
{
	ZAS_assert(IS_CLI());
	if (curz_starts == 0)
		curz_zsc = ZSC_zmod_http_New(nullptr, &curz_segment, "");
	curz_starts++;
	const char *err = curz_engine_init();
	if (err != nullptr) {
		// The caller makes no curz_fini for a failed start: give the start back, and the
		// segment with it when this was the first, so a later start makes a fresh one.
		curz_starts--;
		if (curz_starts == 0) {
			curz_zsc = nullptr;
			ZSC_zmod_http_Destroy(&curz_segment);
		}
	}
	return err;
}

void curz_fini(void)
{
	ZAS_assert(IS_CLI());
	curz_engine_fini();
	ZAS_assert(curz_starts > 0);
	curz_starts--;
	if (curz_starts == 0) {
		curz_zsc = nullptr;
		ZSC_zmod_http_Destroy(&curz_segment);
	}
}
