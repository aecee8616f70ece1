// The init object: endpoint, key, response timeout and the field table, configured at
// zcl_init and only read afterwards. Also the module's counters and event function.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

#include "dd.h"
#include "zeltrop/zas.h"

// Manages the configuration object and the counter segment, two parts that share no state.
// zmod_init__init builds an object with defaults, the setters each replace one part of it, and
// zmod_init__fini frees it. The object owns heap copies of its strings, and url is derived:
// whatever changes host or path must end in dd_update_url. Every setter checks the object and then
// InInit before touching anything, so a refused call leaves the object as it was. The counters
// follow the load and discard events instead: the first load creates the segment and the last
// discard removes it, and dd_zsc is valid only in between.
struct ZSC_zmod_datadome *dd_zsc;

namespace {

// The handle that destroying the segment needs; set and cleared together with dd_zsc.
struct zsc_seg *dd_zsc_seg;
// Loads not yet discarded. Both events that change it assert that they run on the CLI thread, so a
// plain int is enough.
int dd_load_count;

// Allocation and destruction must pass the same name.
constexpr char kSegment[] = "ZMOD_DATADOME";
// The statistics readers parse this description: its text is fixed.
constexpr char kDescription[] =
    "{\"version\":\"1\",\"name\":\"zmod_datadome\",\"oneliner\":\"Counters for zmod_datadome\""
    ",\"order\":70,\"docs\":\"\\tDiagnostic counters for zmod_datadome\",\"elements\":15,\"el"
    "em\":{\"req\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner"
    "\":\"DATADOME checked requests\",\"format\":\"integer\",\"index\":0,\"name\":\"req\",\"d"
    "ocs\":\"\\tNumber of requests checked with check_request().\"},\"req_sent\":{\"type\":\""
    "counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME requests sen"
    "t\",\"format\":\"integer\",\"index\":8,\"name\":\"req_sent\",\"docs\":\"\\tNumber of val"
    "idation requests that got an answer from the service.\"},\"req_failed\":{\"type\":\"coun"
    "ter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME requests failed\""
    ",\"format\":\"integer\",\"index\":16,\"name\":\"req_failed\",\"docs\":\"\\tNumber of val"
    "idation requests without an answer: the body was not built, the engine refused the reque"
    "st, the response timeout passed or the transfer failed.\"},\"req_no_status\":{\"type\":\""
    "counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME no status re"
    "quests\",\"format\":\"integer\",\"index\":24,\"name\":\"req_no_status\",\"docs\":\"\\tNu"
    "mber of answers whose response code could not be read.\"},\"req_passed\":{\"type\":\"cou"
    "nter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME passed requests"
    "\",\"format\":\"integer\",\"index\":32,\"name\":\"req_passed\",\"docs\":\"\\tNumber of a"
    "nswers with status 200.\"},\"req_redirected\":{\"type\":\"counter\",\"ctype\":\"uint64_t"
    "\",\"level\":\"diag\",\"oneliner\":\"DATADOME redirected requests\",\"format\":\"integer"
    "\",\"index\":40,\"name\":\"req_redirected\",\"docs\":\"\\tNumber of answers with status "
    "301 or 302 and a Location header.\"},\"req_bad\":{\"type\":\"counter\",\"ctype\":\"uint6"
    "4_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME bad requests\",\"format\":\"integer\",\""
    "index\":48,\"name\":\"req_bad\",\"docs\":\"\\tNumber of answers with status 400: the ser"
    "vice refused the key, or it was blank.\"},\"req_blocked\":{\"type\":\"counter\",\"ctype\""
    ":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME blocked requests\",\"format\":\""
    "integer\",\"index\":56,\"name\":\"req_blocked\",\"docs\":\"\\tNumber of answers with sta"
    "tus 401 or 403.\"},\"req_limited\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\""
    ":\"diag\",\"oneliner\":\"DATADOME rate limited requests\",\"format\":\"integer\",\"index"
    "\":64,\"name\":\"req_limited\",\"docs\":\"\\tNumber of answers with status 429.\"},\"req"
    "_unknown\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":"
    "\"DATADOME unknown requests\",\"format\":\"integer\",\"index\":72,\"name\":\"req_unknown"
    "\",\"docs\":\"\\tNumber of answers with any other status.\"},\"req_status\":{\"type\":\""
    "counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\"DATADOME status check"
    " failed\",\"format\":\"integer\",\"index\":80,\"name\":\"req_status\",\"docs\":\"\\tNumb"
    "er of answers whose X-DataDomeResponse header differs from their HTTP status.\"},\"req_b"
    "ody_overflow\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneline"
    "r\":\"DATADOME request out of body space\",\"format\":\"integer\",\"index\":88,\"name\":"
    "\"req_body_overflow\",\"docs\":\"\\tNumber of requests whose form body exceeded 24576 by"
    "tes; the DataDome API limits the total size of the request body to 24 kB.\"},\"req_no_lo"
    "cation\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"oneliner\":\""
    "DATADOME no Location header\",\"format\":\"integer\",\"index\":96,\"name\":\"req_no_loca"
    "tion\",\"docs\":\"\\tNumber of redirect answers without a Location header.\"},\"client_w"
    "orkspace_overflow\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"on"
    "eliner\":\"DATADOME client workspace overflow\",\"format\":\"integer\",\"index\":104,\"n"
    "ame\":\"client_workspace_overflow\",\"docs\":\"\\tNumber of times the client workspace w"
    "as exhausted: for the per-task state, the body buffer or the copy of a header list.\"},\""
    "req_field_limit\":{\"type\":\"counter\",\"ctype\":\"uint64_t\",\"level\":\"diag\",\"onel"
    "iner\":\"DATADOME Request field limit reached\",\"format\":\"integer\",\"index\":112,\"n"
    "ame\":\"req_field_limit\",\"docs\":\"\\tNumber of field values cut at their byte budget."
    "\"}}}";

// Null becomes an empty string, so the strlen() calls on key, host and path never meet a null
// pointer. The caller owns the copy; running out of memory ends in the assertion.
char *Copy(const char *text)
{
	char *p = strdup(text != nullptr ? text : "");
	ZAS_check_nonzero(p);
	return p;
}

// The key's memory goes back to the heap only once nothing of the key is left in it.
void FreeKey(char **key)
{
	// OPENSSL_cleanse rather than memset, which a compiler may drop when the memory is freed right
	// after. The length comes from strlen, so this has to run while the text is still intact.
	if (*key != nullptr)
		OPENSSL_cleanse(*key, strlen(*key));
	free(*key);
	*key = nullptr;
}

// Joins host and path as they stand and adds no slash between them, so the path has to bring its
// own.
void dd_update_url(struct zmod_datadome_init *obj)
{
	// On the first call, from zmod_init__init, url is still null from calloc, and free() accepts
	// that.
	free(obj->url);
	// One byte more for the terminator: a host of 3 and a path of 2 characters need 6.
	const size_t n = strlen(obj->host) + strlen(obj->path) + 1;
	obj->url = static_cast<char *>(malloc(n));
	ZAS_check_nonzero(obj->url);
	snprintf(obj->url, n, "%s%s", obj->host, obj->path);
}

// Setters free strings that a request may be reading, as dd_build_body does with the key; that is
// why they are refused outside init. The caller must return at once on false, as the failure has
// already been reported.
bool InInit(ZRT_CTX ctx, const char *function)
{
	if (ctx->method & ZCL_MET_INIT)
		return true;
	ZRT_fail(ctx, "ZMOD-DataDome %s(): not zcl_init", function);
	return false;
}

}  // namespace

struct ZSC_zmod_datadome *ZSC_zmod_datadome_New(const char *cluster, struct zsc_seg **segp,
						const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	// The length leaves out the terminator. In the description each "index" is a byte offset into
	// the block, 8 apart for a uint64_t: 0 to 112 makes the 15 that "elements" states. A counter
	// added or moved must change the struct and this text together.
	void *block = ZRT_ZSC_Allocv(cluster, segp, kSegment, sizeof(struct ZSC_zmod_datadome),
				     kDescription, sizeof kDescription - 1, fmt, ap);
	va_end(ap);
	ZAS_check_nonzero(block);
	return static_cast<struct ZSC_zmod_datadome *>(block);
}

// The caller's handle is cleared before the segment goes, so no pointer to a destroyed segment is
// left behind.
void ZSC_zmod_datadome_Destroy(struct zsc_seg **segp)
{
	struct zsc_seg *seg = *segp;
	*segp = nullptr;
	ZRT_ZSC_Destroy(kSegment, seg);
}

int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)ctx;
	(void)priv;
	switch (event) {
	case ZCL_EVENT_LOAD:
		ZAS_assert(IS_CLI());
		// Only the first load allocates; later ones share the block. Load, load, discard, discard
		// takes the count through 1, 2, 1, 0, and the segment lives until the last step.
		if (dd_load_count == 0) {
			ZAS_assert(dd_zsc == nullptr && dd_zsc_seg == nullptr);
			dd_zsc = ZSC_zmod_datadome_New(nullptr, &dd_zsc_seg, "%s", "");
			ZAS_check_nonzero(dd_zsc_seg);
		}
		dd_load_count++;
		break;
	case ZCL_EVENT_DISCARD:
		ZAS_assert(IS_CLI());
		// A discard without an earlier load would take the count below zero and is stopped here.
		ZAS_assert(dd_load_count > 0 && dd_zsc != nullptr);
		if (--dd_load_count == 0) {
			ZSC_zmod_datadome_Destroy(&dd_zsc_seg);
			dd_zsc = nullptr;
		}
		break;
	// The counters belong to the loaded module, not to its temperature, so neither event changes
	// anything.
	case ZCL_EVENT_WARM:
	case ZCL_EVENT_COLD: break;
	}
	return 0;
}

// The object is handed out through objp only when it is complete; the slot must be empty, or an
// earlier object would be lost.
void zmod_init__init(ZRT_CTX ctx, struct zmod_datadome_init **objp, const char *zcl_name)
{
	(void)zcl_name;
	ZAS_check_nonzero(objp);
	ZAS_assert(*objp == nullptr);
	// Zeroed memory is relied on: dd_update_url frees url before it is first set.
	auto *obj = static_cast<struct zmod_datadome_init *>(calloc(1, sizeof **objp));
	ZAS_check_nonzero(obj);
	obj->magic = DD_INIT_MAGIC;
	obj->key = Copy("");
	obj->host = Copy(DD_DEFAULT_HOST);
	obj->path = Copy(DD_DEFAULT_PATH);
	dd_update_url(obj);
	// In milliseconds, as zmod_init_set_timeout stores it; the debug bit selects the test default.
	obj->tmo = DBG_Bit(cache_param, DBG_ZTC_MODE) ? DD_TEST_TIMEOUT_MS : DD_DEFAULT_TIMEOUT_MS;
	(void)ctx;
	int i = 0;
// The row's name is its identifier turned into text, and dd_field_by_name compares against exactly
// that.
#define DD_FIELD_ROW(name_, key, hdr_, src, choice_, limit_)                                       \
	obj->field[i].name = #name_;                                                               \
	obj->field[i].hdr = hdr_;                                                                  \
	obj->field[i].choice = zmod_enum_##choice_;                                                \
	obj->field[i].limit = limit_;                                                              \
	i++;
	// Rows are filled in list order, which makes the list position the dd_field_id; the assertion
	// after it catches a list and an enum that no longer have the same length.
	DD_FIELDS(DD_FIELD_ROW)
#undef DD_FIELD_ROW
	ZAS_assert(i == DD_N_FIELDS);
	*objp = obj;
}

// The caller's pointer is cleared first, so it never refers to a half-freed object.
void zmod_init__fini(struct zmod_datadome_init **objp)
{
	struct zmod_datadome_init *obj = *objp;
	*objp = nullptr;
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	// The key takes its own route because it has to be wiped; the other strings need only free().
	FreeKey(&obj->key);
	free(obj->host);
	free(obj->path);
	free(obj->url);
	// Cleared before the memory is freed, so the object no longer passes ZAS_check_obj.
	obj->magic = 0;
	free(obj);
}

void zmod_init_set_key(ZRT_CTX ctx, struct zmod_datadome_init *obj, ZCL_STRING key)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!InInit(ctx, "zmod_init_set_key"))
		return;
	// The old key is wiped before the new one is copied. A null key is stored as an empty string,
	// so obj->key stays usable by strlen().
	FreeKey(&obj->key);
	obj->key = Copy(key);
}

void zmod_init_set_host(ZRT_CTX ctx, struct zmod_datadome_init *obj, ZCL_STRING host)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!InInit(ctx, "zmod_init_set_host"))
		return;
	free(obj->host);
	obj->host = Copy(host);
	// Without this the url would still name the old host, as it is a separate copy.
	dd_update_url(obj);
}

void zmod_init_set_path(ZRT_CTX ctx, struct zmod_datadome_init *obj, ZCL_STRING path)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!InInit(ctx, "zmod_init_set_path"))
		return;
	free(obj->path);
	obj->path = Copy(path);
	// Same rule as for the host: the joined url has to be rebuilt after either part changes.
	dd_update_url(obj);
}

void zmod_init_set_timeout(ZRT_CTX ctx, struct zmod_datadome_init *obj, ZCL_ENUM type,
			   ZCL_DURATION duration)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!InInit(ctx, "zmod_init_set_timeout"))
		return;
	// The enum is compared by pointer, not by text, so the caller must pass the module's own
	// constant; anything else, null included, fails and leaves the timeout alone.
	if (type != zmod_enum_RESPONSE) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): invalid type ('%s')", "zmod_init_set_timeout",
			 type != nullptr ? type : "");
		return;
	}
	// A duration that is no number names no timeout and keeps the one in force; taken as
	// given, the wait for a verdict would become the longest there is.
	if (std::isnan(duration))
		return;
	// Seconds to milliseconds: 1.5 is stored as 1500.
	obj->tmo = duration * 1000.0;
}

// Returns the row inside obj, not a copy, or null for a null or unknown name. The match is exact,
// including case.
const struct dd_field *dd_field_by_name(const struct zmod_datadome_init *obj, const char *name)
{
	if (name == nullptr)
		return nullptr;
	// Starts behind the key, so the key's row cannot be found by name and zmod_init_filter cannot
	// hold it back.
	for (int i = DD_F_Key + 1; i < DD_N_FIELDS; i++)
		if (strcmp(obj->field[i].name, name) == 0)
			return &obj->field[i];
	return nullptr;
}

void zmod_init_filter(ZRT_CTX ctx, struct zmod_datadome_init *obj, ZCL_ENUM field, ZCL_ENUM choice)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	if (!InInit(ctx, "zmod_init_filter"))
		return;
	// Tested by pointer, as dd_build_body does later with FORWARD; past this check the stored
	// choice is one of exactly two constants.
	if (choice != zmod_enum_FORWARD && choice != zmod_enum_RETAIN) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): invalid choice ('%s')", "zmod_init_filter",
			 choice != nullptr ? choice : "");
		return;
	}
	const struct dd_field *row = dd_field_by_name(obj, field);
	if (row == nullptr) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): invalid field ('%s')", "zmod_init_filter",
			 field != nullptr ? field : "");
		return;
	}
	// The lookup returns a const row, so its index is worked out from the distance to the first
	// row and the write goes through the mutable obj. A later call for the same field simply
	// replaces the choice.
	obj->field[row - obj->field].choice = choice;
}
