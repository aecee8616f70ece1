// The corpix module's ZCL interface: filters registered on a backend response and
// pushed into its fetch when the host builds the chain, and the capture document read
// back at delivery; the client request body read or digested.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "corpix_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"
#include "zmod_corpix_if.h"

using namespace corpix;

namespace {

// Implements the calls that ZCL code makes into the module. In zcl_backend_response the regsub,
// capture, hash_body and log_body calls build filter state on the workspace, arm the fetch and
// link the filter to the task; corpix_zfp_init_cb later pushes the linked filters in order of
// registration. A document given to zmod_set takes the place of those filters. On the client side
// the get calls read the stored document through GetText, and zmod_synth copies it into the task's
// priv for use where no object is at hand. The request body calls run in zcl_recv and use no task.
const char *Shown(const char *s)
{
	return s != nullptr ? s : "";
}

bool In(ZRT_CTX ctx, unsigned methods)
{
	return (ctx->method & methods) != 0;
}

// The task, its nodes and the filter states lie on the workspace, so they are wiped, not freed;
// only the compiled patterns and the JSON object are given back. Wiping also clears the magic
// numbers, so a stale pointer fails its next ZAS_check_obj.
void corpix_task_free(void *priv)
{
	auto *task = static_cast<struct corpix_task *>(priv);
	ZAS_check_obj(task, CORPIX_TASK_MAGIC);
	struct corpix_zfp *z;
	while ((z = TAILQ_FIRST(&task->zfps)) != nullptr) {
		ZAS_check_obj(z, CORPIX_ZFP_MAGIC);
		switch (z->type) {
		case CORPIX_REGSUB:
		case CORPIX_CAPTURE: {
			auto *re = static_cast<struct corpix_regex *>(z->priv);
			corpix_regex_free(re);
			memset(re, 0, sizeof *re);
			break;
		}
		case CORPIX_HASH: memset(z->priv, 0, sizeof(struct corpix_hash)); break;
		case CORPIX_LOG: memset(z->priv, 0, sizeof(struct corpix_log)); break;
		default: ZAS_wrong("a registered processor type");
		}
		// Unlinking reads the node's own list pointers, so it has to come before the node is
		// wiped.
		TAILQ_REMOVE(&task->zfps, z, list);
		memset(z, 0, sizeof *z);
		task->zfps_len--;
	}
	if (task->captures_json != nullptr)
		ztl_json_object_free(task->captures_json);
	ZAS_assert_text(task->zfps_len == 0, "every processor unlinked");
	memset(task, 0, sizeof *task);
}

// Gives every call of one task the same corpix_task, created at first use. A priv that is already
// set must hold a corpix_task, or the magic check stops the program. On null the context has
// already been failed, so callers just return.
struct corpix_task *corpix_task_get(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_nonzero(priv_task);
	if (priv_task->priv != nullptr) {
		auto *task = static_cast<struct corpix_task *>(priv_task->priv);
		ZAS_check_obj(task, CORPIX_TASK_MAGIC);
		return task;
	}
	auto *task =
	    static_cast<struct corpix_task *>(WS_Alloc(ctx->ws, sizeof(struct corpix_task)));
	if (task == nullptr) {
		ZRT_fail(ctx, "corpix not enough workspace");
		return nullptr;
	}
	memset(task, 0, sizeof *task);
	task->magic = CORPIX_TASK_MAGIC;
	TAILQ_INIT(&task->zfps);
	priv_task->priv = task;
	priv_task->len = sizeof *task;
	// Lets zmod_reset and zmod_synth release the task without knowing its type.
	priv_task->free = corpix_task_free;
	return task;
}

// On false the caller still owns what priv holds: RegisterRegex frees the compiled pattern then.
// Adding at the tail keeps the order in which the ZCL code registered its filters.
bool corpix_add_zfp(ZRT_CTX ctx, struct corpix_task *task, enum corpix_type type, void *priv)
{
	auto *z = static_cast<struct corpix_zfp *>(WS_Alloc(ctx->ws, sizeof(struct corpix_zfp)));
	if (z == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return false;
	}
	memset(z, 0, sizeof *z);
	z->magic = CORPIX_ZFP_MAGIC;
	z->type = type;
	z->priv = priv;
	TAILQ_INSERT_TAIL(&task->zfps, z, list);
	task->zfps_len++;
	return true;
}

// Runs when the host builds the fetch's chain, with the task that Arm stored in the busyobj. The
// task must still be intact by then.
void corpix_zfp_init_cb(struct busyobj *bo)
{
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	auto *task = static_cast<struct corpix_task *>(corpix_util_get_priv(bo));
	ZAS_check_obj(task, CORPIX_TASK_MAGIC);
	// A document from zmod_set wins: its processor is pushed alone and the registered filters are
	// skipped, however many there are.
	if (task->captures_set != nullptr) {
		task->captures_zfp = corpix_set_zfp;
		struct zfp_entry *ze = ZFP_Push(bo->zfc, &task->captures_zfp);
		if (ze != nullptr)
			ze->priv1 = task;
		return;
	}
	struct corpix_zfp *z;
	TAILQ_FOREACH(z, &task->zfps, list)
	{
		ZAS_check_obj(z, CORPIX_ZFP_MAGIC);
		switch (z->type) {
		case CORPIX_REGSUB:
		case CORPIX_CAPTURE:
			// The shared processor is copied into the node so that each filter can carry its own
			// name.
			z->zfp = corpix_regex_zfp;
			z->zfp.name = static_cast<struct corpix_regex *>(z->priv)->name;
			break;
		case CORPIX_HASH:
			z->zfp = corpix_hash_zfp;
			z->zfp.name = static_cast<struct corpix_hash *>(z->priv)->name;
			break;
		case CORPIX_LOG: z->zfp = corpix_log_zfp; break;
		default: ZAS_wrong("a registered processor type");
		}
		struct zfp_entry *ze = ZFP_Push(bo->zfc, &z->zfp);
		// A failed push ends the loop, so no later filter is pushed past the gap.
		if (ze == nullptr)
			return;
		// The digest and log init steps assert on priv1, so it must be set before they run.
		ze->priv1 = z->priv;
	}
}

// Has the host call the module back when it builds the fetch's chain; false (the task
// failed with `message`) when it cannot.
bool Arm(ZRT_CTX ctx, struct corpix_task *task, const char *message, bool dont_stream)
{
	// Needs a backend context; the callers have checked for zcl_backend_response by now. Each
	// filter arms the fetch again, which stores the same callback and the same task.
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	if (corpix_util_set_zfp_cb(ctx->bo, corpix_zfp_init_cb) != 0) {
		ZRT_fail(ctx, "%s", message);
		return false;
	}
	corpix_util_set_priv(ctx->bo, task);
	corpix_util_set_enabled(ctx->bo);
	if (dont_stream)
		corpix_util_set_dont_stream(ctx->bo);
	return true;
}

// Keeps names in the capture document distinct. The prefix _HASHBODY is reserved for digests, so a
// capture cannot take a key that zmod_get_hash looks up. A log filter has one fixed name, which
// makes a second zmod_log_body on the task fail, while regsub filters are not compared and may
// repeat.
bool corpix_valid_key(const char *key, struct corpix_task *task, bool is_hash)
{
	if (!is_hash && strncmp(key, "_HASHBODY", 9) == 0)
		return false;
	struct corpix_zfp *z;
	TAILQ_FOREACH(z, &task->zfps, list)
	{
		const char *name = nullptr;
		if (z->type == CORPIX_CAPTURE)
			name = static_cast<struct corpix_regex *>(z->priv)->name;
		else if (z->type == CORPIX_HASH)
			name = static_cast<struct corpix_hash *>(z->priv)->name;
		else if (z->type == CORPIX_LOG)
			name = static_cast<struct corpix_log *>(z->priv)->name;
		if (name != nullptr && strcmp(name, key) == 0)
			return false;
	}
	return true;
}

// Escapes `text` into a new workspace string. An escaped byte takes up to six bytes
// (\u00XX) and libzjson stops quietly when full, so the room is made for the worst
// case. NULL when the workspace is exhausted.
char *EscapeOnWs(struct ws *ws, const char *text, size_t *escaped_len)
{
	const size_t len = strlen(text);
	// The room must fit the unsigned size passed to WS_Alloc. With a 32-bit unsigned the longest
	// text is 715827882 bytes, for which 6 * len + 1 is 4294967293.
	if (len > (UINT_MAX - 1) / 6)
		return nullptr;
	const auto room = static_cast<unsigned>(6 * len + 1);
	auto *out = static_cast<char *>(WS_Alloc(ws, room));
	if (out == nullptr)
		return nullptr;
	const size_t n = ztl_json_to_string(out, room, text, len);
	out[n] = '\0';
	*escaped_len = n;
	return out;
}

// Returns null without failing the context, so that each caller can report under its own name. The
// pattern and mode are stored as pointers, not copied, and the caller still has to set
// sub.pattern, which may not stay null.
struct corpix_regex *NewRegex(ZRT_CTX ctx, struct corpix_task *task, enum corpix_type type,
			      ZCL_STRING pattern, ZCL_STRING mode, ZCL_INT max)
{
	auto *re =
	    static_cast<struct corpix_regex *>(WS_Alloc(ctx->ws, sizeof(struct corpix_regex)));
	if (re == nullptr)
		return nullptr;
	memset(re, 0, sizeof *re);
	re->magic = CORPIX_REGEX_MAGIC;
	re->type = type;
	// The count of filters registered so far is this one's position, so it is taken before
	// corpix_add_zfp raises it.
	re->pos = task->zfps_len;
	re->pattern = pattern;
	re->mode = mode;
	// Cast directly, a max of -1 would become the largest size_t, so negative values are turned
	// into 0 first.
	re->max = max < 0 ? 0 : static_cast<size_t>(max);
	re->corpix_task = task;
	re->sub.magic = CORPIX_BACKREF_MAGIC;
	re->capture_name.magic = CORPIX_BACKREF_MAGIC;
	// A regsub filter has no capture name; the empty string keeps the rule that a template's
	// pattern is never null.
	re->capture_name.pattern = "";
	return re;
}

// Arms the fetch for a compiled filter and registers it; the compiled pattern is given
// back when the fetch cannot be armed.
void RegisterRegex(ZRT_CTX ctx, struct corpix_task *task, struct corpix_regex *re,
		   const char *arm_message, bool dont_stream)
{
	if (!Arm(ctx, task, arm_message, dont_stream)) {
		corpix_regex_free(re);
		return;
	}
	// The fetch is armed before the filter is linked. If linking fails, the callback still runs
	// but finds only the filters linked earlier, so the pattern freed here is not reached through
	// the list.
	if (!corpix_add_zfp(ctx, task, re->type, re))
		corpix_regex_free(re);
}

// The target that CollectBytes fills. The length stays below room, which leaves a byte for the NUL
// that GetText adds.
struct Collect {
	char *at;
	size_t room;
	size_t len;
	bool overflow;
};

void CollectBytes(void *data, const void *buf, size_t len)
{
	auto *c = static_cast<Collect *>(data);
	// With room 10 and 6 bytes held, 3 more fit but 4 do not, as the last byte is kept for the
	// NUL. Overflow is sticky: without that, a shorter piece could follow a dropped one and leave
	// a gap in the text.
	if (c->overflow || len >= c->room - c->len) {
		c->overflow = true;
		return;
	}
	memcpy(c->at + c->len, buf, len);
	c->len += len;
}

// The capture document's member at `value` as text on the workspace: a string decoded
// and without quotes, anything else as compact JSON; `def` when there is none. A member
// whose text finds no room on the workspace also gives `def`, and sets `*no_room` when given.
ZCL_STRING GetText(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING value, ZCL_STRING def,
		   bool *no_room = nullptr)
{
	if (value == nullptr || *value == '\0')
		return def;
	const void *bytes = nullptr;
	ssize_t len = 0;
	uintptr_t handle = 0;
	struct objcore *oc = ctx->req != nullptr ? ctx->req->objcore : nullptr;
	struct worker *wrk = ctx->req != nullptr ? ctx->req->wrk : nullptr;
	// With an object at hand only its stored document counts, and priv_task is not consulted.
	// Without one, the document is the copy that zmod_synth left in priv_task.
	if (oc != nullptr) {
		if (!ObjHasAttr(wrk, oc, OA_CORPIXDATA))
			return def;
		handle = ObjGetAuxAttr(wrk, oc, ctx->req->oc_oaref, OA_CORPIXDATA, &len, &bytes);
		if (handle == 0) {
			ZRT_fail(ctx, "corpix: Failed to read aux attr");
			return def;
		}
	} else {
		if (priv_task == nullptr || priv_task->priv == nullptr)
			return def;
		bytes = priv_task->priv;
		len = priv_task->len;
	}
	ZCL_STRING result = def;
	ztl_json_object *json = ztl_json_object_alloc();
	const ztl_json_token *root = nullptr;
	// The length is checked before it is narrowed to 32 bits. A document that is malformed or
	// incomplete leaves root null, and the caller gets the default.
	if (len >= 0 && len <= UINT32_MAX &&
	    ztl_json_index_set(json, bytes, static_cast<uint32_t>(len)) >= 0 &&
	    ztl_json_state(json) == ZTL_JSON_OBJECT_DONE)
		root = ztl_json_root_token(json);
	if (root != nullptr && ztl_json_type(root) == ZTL_JSON_TOKEN_OBJECT) {
		size_t key_len = 0;
		// Names are stored JSON-escaped, so the looked-up name must be escaped in the same way to
		// match.
		char *key = EscapeOnWs(ctx->ws, value, &key_len);
		const ztl_json_token *token = nullptr;
		if (key == nullptr) {
			ZRT_fail(ctx, "corpix.get() not enough workspace");
			// When even the key finds no room the answer is null, not the default.
			result = nullptr;
			if (no_room != nullptr)
				*no_room = true;
		} else {
			token = ztl_json_search(json, root, key, key_len, 0);
		}
		if (token != nullptr) {
			// The reservation must be ended on each path below: releasing 0 gives everything back,
			// releasing c.len + 1 keeps the text and its NUL.
			const unsigned room = WS_ReserveAll(ctx->ws);
			if (room == 0) {
				WS_Release(ctx->ws, 0);
				ZRT_fail(ctx, "corpix.get() not enough workspace");
				if (no_room != nullptr)
					*no_room = true;
			} else {
				Collect c{static_cast<char *>(WS_Front(ctx->ws)), room, 0, false};
				const int is_string = ztl_json_type(token) == ZTL_JSON_TOKEN_STRING;
				ztl_json_print_token(json, token, CollectBytes, &c, is_string, 0);
				if (c.overflow) {
					WS_Release(ctx->ws, 0);
					if (no_room != nullptr)
						*no_room = true;
				} else {
					c.at[c.len] = '\0';
					WS_Release(ctx->ws, static_cast<unsigned>(c.len + 1));
					result = c.at;
				}
			}
		}
	}
	ztl_json_object_free(json);
	// The result has been copied to the workspace by now, so it stays valid once the attribute is
	// released.
	if (handle != 0)
		ObjRelAuxAttr(wrk, oc, &handle);
	return result;
}

// A zeroed blob has a null priv and length 0, which is how zmod_get_hash answers when there is no
// hash.
struct zmod_priv *EmptyBlob(ZRT_CTX ctx)
{
	auto *b = static_cast<struct zmod_priv *>(WS_Alloc(ctx->ws, sizeof(struct zmod_priv)));
	if (b != nullptr)
		memset(b, 0, sizeof *b);
	return b;
}

// Lenient: a character that is no hexadecimal digit reads as the digit 0.
int HexDigit(char c)
{
	const int v = zt_hex_value(c);
	return v < 0 ? 0 : v;
}

// Works like Collect, but for the request body, with one byte of room kept for the NUL.
struct ReqBody {
	char *at;
	size_t room;
	size_t len;
	bool overflow;
};

int CollectReqBody(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	auto *b = static_cast<ReqBody *>(priv);
	// A negative length must not reach the cast below, where it would become a huge size.
	if (len <= 0)
		return 0;
	if (static_cast<size_t>(len) >= b->room - b->len) {
		b->overflow = true;
		// The negative return makes the iteration stop; zmod_get_req_body then fails on it or on
		// the overflow flag.
		return -1;
	}
	memcpy(b->at + b->len, ptr, static_cast<size_t>(len));
	b->len += static_cast<size_t>(len);
	return 0;
}

// BYTES arrive as a double; one outside the size range would convert undefined.
size_t BytesToSize(double v)
{
	// NaN compares false with everything, so it needs its own test. It and negative values give 0,
	// which as a log limit means that no byte is logged.
	if (std::isnan(v) || v <= 0)
		return 0;
	// This is 2 to the power of 64, the first value that a 64-bit size_t cannot hold. SIZE_MAX
	// itself has no exact double and would round up to it.
	if (v >= 18446744073709551616.0)
		return SIZE_MAX;
	return static_cast<size_t>(v);
}

}  // namespace

extern "C" {

ZCL_VOID zmod_regsub(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING pattern,
		     ZCL_STRING substitution, ZCL_STRING mode, ZCL_INT max)
{
	if (!In(ctx, ZCL_MET_BACKEND_RESPONSE)) {
		ZRT_fail(ctx, "corpix.regsub() must be used in zcl_backend_response");
		return;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.regsub() '%s'/%s=>'%s'", Shown(pattern), Shown(mode),
	     Shown(substitution));
	// An empty pattern is logged but registers nothing and does not even create the task.
	if (pattern == nullptr || *pattern == '\0')
		return;
	struct corpix_task *task = corpix_task_get(ctx, priv_task);
	if (task == nullptr)
		return;
	struct corpix_regex *re = NewRegex(ctx, task, CORPIX_REGSUB, pattern, mode, max);
	if (re == nullptr) {
		ZRT_fail(ctx, "corpix.regsub() not enough workspace");
		return;
	}
	re->sub.pattern = Shown(substitution);
	if (corpix_pattern_calc(ctx, re) != 0)
		return;
	// A substitution puts nothing into the capture document, so it leaves streaming as it is.
	RegisterRegex(ctx, task, re, "corpix.regsub(): not enough workspace", false);
}

ZCL_VOID zmod_capture(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING pattern,
		      ZCL_STRING value, ZCL_STRING mode, ZCL_INT max)
{
	if (!In(ctx, ZCL_MET_BACKEND_RESPONSE)) {
		ZRT_fail(ctx, "corpix.capture() must be used in zcl_backend_response");
		return;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.capture() '%s': %s'/%s=>'%s'", Shown(name),
	     Shown(pattern), Shown(mode), Shown(value));
	if (name == nullptr || *name == '\0' || pattern == nullptr || *pattern == '\0')
		return;
	struct corpix_task *task = corpix_task_get(ctx, priv_task);
	if (task == nullptr)
		return;
	// The first capture or digest creates the document and later ones share it; corpix_task_free
	// releases it.
	if (task->captures_json == nullptr)
		task->captures_json = ztl_json_object_alloc();
	if (!corpix_valid_key(name, task, false)) {
		ZRT_fail(ctx, "corpix.capture() invalid key name");
		return;
	}
	struct corpix_regex *re = NewRegex(ctx, task, CORPIX_CAPTURE, pattern, mode, max);
	size_t escaped_len = 0;
	// Escaping is skipped when the filter state found no room, so one test covers both failures.
	char *escaped = re != nullptr ? EscapeOnWs(ctx->ws, name, &escaped_len) : nullptr;
	if (escaped == nullptr) {
		ZRT_fail(ctx, "corpix.capture() not enough workspace");
		return;
	}
	re->capture_name.pattern = escaped;
	re->capture_name.pattern_len = escaped_len;
	// The name was escaped just above; this flag marks it so that it is not taken for raw text.
	re->capture_name.is_json = 1;
	re->capture_name.is_capture = 1;
	re->sub.pattern = Shown(value);
	re->sub.is_capture = 1;
	if (corpix_pattern_calc(ctx, re) != 0)
		return;
	// Turns streaming off: delivery could otherwise start before the end of the body, when the
	// captures are not yet complete.
	RegisterRegex(ctx, task, re, "corpix.capture(): not enough workspace", true);
}

ZCL_VOID zmod_hash_body(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM algorithm,
			ZCL_STRING name, ZCL_BOOL do_stream)
{
	if (!In(ctx, ZCL_MET_BACKEND_RESPONSE)) {
		ZRT_fail(ctx, "corpix.hash_body() must be used in zcl_backend_response");
		return;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.hash_body(%s)", Shown(algorithm));
	struct corpix_task *task = corpix_task_get(ctx, priv_task);
	if (task == nullptr)
		return;
	// An empty or null name gives the key _HASHBODY, and the name x gives _HASHBODYx.
	// zmod_get_hash builds its key in the same way, so the two formats must stay equal.
	const char *key = WS_Printf(ctx->ws, "_HASHBODY%s", Shown(name));
	if (key == nullptr) {
		ZRT_fail(ctx, "corpix.hash_body() not enough workspace");
		return;
	}
	if (!corpix_valid_key(key, task, true)) {
		ZRT_fail(ctx, "corpix.hash_body() name already used");
		return;
	}
	if (task->captures_json == nullptr)
		task->captures_json = ztl_json_object_alloc();
	auto *hash =
	    static_cast<struct corpix_hash *>(WS_Alloc(ctx->ws, sizeof(struct corpix_hash)));
	if (hash == nullptr) {
		ZRT_fail(ctx, "corpix.hash_body() not enough workspace");
		return;
	}
	memset(hash, 0, sizeof *hash);
	hash->magic = CORPIX_HASH_MAGIC;
	hash->name = key;
	hash->pos = task->zfps_len;
	hash->corpix_task = task;
	ZAS_assert_text(corpix_hash_init(hash, algorithm), "one of the module's algorithms");
	// The digest enters the document only at the end of the body. With do_stream true, delivery
	// may start earlier and zmod_get_hash may then find no hash.
	if (!Arm(ctx, task, "corpix.hash_body(): not enough workspace", !do_stream))
		return;
	(void)corpix_add_zfp(ctx, task, CORPIX_HASH, hash);
}

// Has three outcomes: null after a failure, an empty blob when no hash is stored, and otherwise
// the digest as raw bytes.
ZCL_BLOB zmod_get_hash(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name)
{
	if (!In(ctx, ZCL_MET_DELIVER)) {
		ZRT_fail(ctx, "corpix.get_hash() can only be called in zcl_deliver");
		return nullptr;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.get_hash()");
	const char *key = WS_Printf(ctx->ws, "_HASHBODY%s", Shown(name));
	if (key == nullptr) {
		ZRT_fail(ctx, "corpix.get_hash() not enough workspace");
		return nullptr;
	}
	// A hash text too long for the workspace is not a missing hash.
	bool no_room = false;
	const char *hex = GetText(ctx, priv_task, key, nullptr, &no_room);
	if (no_room) {
		ZRT_fail(ctx, "corpix.get_hash() not enough workspace");
		return nullptr;
	}
	struct zmod_priv *blob = EmptyBlob(ctx);
	if (blob == nullptr) {
		ZRT_fail(ctx, "corpix.get_hash() not enough workspace");
		return nullptr;
	}
	if (hex == nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.get_hash() no hash found");
		return blob;
	}
	// Two hex digits make one byte, so the 40 digits of a SHA-1 give 20 bytes; an odd last digit
	// would be dropped.
	const size_t n = strlen(hex) / 2;
	if (n == 0)
		return blob;
	auto *bytes = static_cast<unsigned char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(n)));
	if (bytes == nullptr) {
		ZRT_fail(ctx, "corpix.get_hash() not enough workspace");
		return nullptr;
	}
	// The first digit of a pair is the high half: the text a7 gives 10 << 4 | 7, which is 167.
	for (size_t i = 0; i < n; i++)
		bytes[i] = static_cast<unsigned char>(HexDigit(hex[2 * i]) << 4 |
						      HexDigit(hex[2 * i + 1]));
	blob->priv = bytes;
	blob->len = static_cast<long>(n);
	return blob;
}

ZCL_VOID zmod_log_body(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BYTES max)
{
	if (!In(ctx, ZCL_MET_BACKEND_RESPONSE)) {
		ZRT_fail(ctx, "corpix.log_body() must be used in zcl_backend_response");
		return;
	}
	const size_t limit = BytesToSize(max);
	// The limit may exceed what %ld can print, so only the logged number is capped; the filter
	// gets the full limit.
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.log_body(%ld)",
	     static_cast<long>(limit > LONG_MAX ? LONG_MAX : limit));
	struct corpix_task *task = corpix_task_get(ctx, priv_task);
	if (task == nullptr)
		return;
	if (!corpix_valid_key("CORPIX_LOG", task, false)) {
		ZRT_fail(ctx, "corpix.log_body() already used");
		return;
	}
	auto *log = static_cast<struct corpix_log *>(WS_Alloc(ctx->ws, sizeof(struct corpix_log)));
	if (log == nullptr) {
		ZRT_fail(ctx, "corpix.log_body() not enough workspace");
		return;
	}
	memset(log, 0, sizeof *log);
	log->magic = CORPIX_LOG_MAGIC;
	log->pos = task->zfps_len;
	log->corpix_task = task;
	// Also sets the name that corpix_valid_key compares. Without enough workspace for the buffer
	// the filter is still registered, but it only counts bytes.
	corpix_log_setup(ctx, log, limit);
	if (!Arm(ctx, task, "corpix.log_body(): not enough workspace", false))
		return;
	(void)corpix_add_zfp(ctx, task, CORPIX_LOG, log);
}

ZCL_STRING zmod_get(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING value, ZCL_STRING def)
{
	if (!In(ctx, ZCL_MET_DELIVER | ZCL_MET_SYNTH)) {
		ZRT_fail(ctx, "corpix.get() must be used in zcl_deliver or zcl_synth");
		return nullptr;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.get() '%s'", Shown(value));
	return GetText(ctx, priv_task, value, def);
}

ZCL_STRING zmod_get_all(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	// The path "." asks for the whole document, and an empty object stands in when there is none.
	// Going through zmod_get applies the same limit to zcl_deliver and zcl_synth.
	return zmod_get(ctx, priv_task, ".", "{}");
}

ZCL_VOID zmod_synth(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	if (!In(ctx, ZCL_MET_DELIVER)) {
		ZRT_fail(ctx, "corpix.synth() must be used in zcl_deliver");
		return;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.synth()");
	// Whatever the priv held is released by its own free function before it is replaced, so
	// repeated calls do not pile up copies.
	if (priv_task->priv != nullptr && priv_task->free != nullptr)
		priv_task->free(priv_task->priv);
	priv_task->priv = nullptr;
	priv_task->len = 0;
	priv_task->free = nullptr;
	struct objcore *oc = ctx->req != nullptr ? ctx->req->objcore : nullptr;
	if (oc == nullptr || !ObjHasAttr(ctx->req->wrk, oc, OA_CORPIXDATA))
		return;
	const void *bytes = nullptr;
	ssize_t len = 0;
	uintptr_t handle =
	    ObjGetAuxAttr(ctx->req->wrk, oc, ctx->req->oc_oaref, OA_CORPIXDATA, &len, &bytes);
	if (handle == 0) {
		ZRT_fail(ctx, "corpix: Failed to read aux attr");
		return;
	}
	// The attribute is released below, so the document has to be copied. If it is empty or malloc
	// fails, the priv stays null and later lookups in it give their default.
	void *copy = len > 0 ? malloc(static_cast<size_t>(len)) : nullptr;
	if (copy != nullptr) {
		memcpy(copy, bytes, static_cast<size_t>(len));
		priv_task->priv = copy;
		priv_task->len = static_cast<long>(len);
		priv_task->free = free;
	}
	ObjRelAuxAttr(ctx->req->wrk, oc, &handle);
}

ZCL_VOID zmod_set(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING json)
{
	if (!In(ctx, ZCL_MET_BACKEND_RESPONSE)) {
		ZRT_fail(ctx, "corpix.set() must be used in zcl_backend_response");
		return;
	}
	ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.set()");
	if (json == nullptr || *json == '\0')
		return;
	struct corpix_task *task = corpix_task_get(ctx, priv_task);
	if (task == nullptr)
		return;
	// The text is kept as a pointer, not copied, and a later call replaces it.
	task->captures_set = json;
	(void)Arm(ctx, task, "corpix.set(): not enough workspace", true);
}

ZCL_STRING zmod_get_req_body(ZRT_CTX ctx)
{
	if (!In(ctx, ZCL_MET_RECV) || ctx->req == nullptr) {
		ZRT_fail(ctx, "corpix.get_req_body() must be used in zcl_recv");
		return nullptr;
	}
	if (ctx->req->req_body_status != REQ_BODY_CACHED) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.get_req_body() unbuffered req.body");
		return "";
	}
	const unsigned room = WS_ReserveAll(ctx->ws);
	ReqBody b{static_cast<char *>(WS_Front(ctx->ws)), room, 0, false};
	// With no room at all the body is not iterated, and -1 leads to the same error path as an
	// overflow.
	const ssize_t r = room > 0 ? ZRB_Iterate(ctx->req, CollectReqBody, &b) : -1;
	if (r < 0 || b.overflow) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "corpix.get_req_body() not enough workspace");
		return nullptr;
	}
	b.at[b.len] = '\0';
	// Only the text up to the first NUL is kept: a body of 10 bytes with a NUL at index 4 keeps 5
	// bytes.
	WS_Release(ctx->ws, static_cast<unsigned>(strlen(b.at) + 1));
	return b.at;
}

ZCL_BLOB zmod_get_req_body_hash(ZRT_CTX ctx, ZCL_ENUM algorithm)
{
	if (!In(ctx, ZCL_MET_RECV) || ctx->req == nullptr) {
		ZRT_fail(ctx, "corpix.get_req_body_hash() must be used in zcl_recv");
		return nullptr;
	}
	switch (ctx->req->req_body_status) {
	case REQ_BODY_WITHOUT_LEN:
	case REQ_BODY_WITH_LEN:
	case REQ_BODY_CACHED:
	case REQ_BODY_NONE: break;
	default:
		ZSLb(ctx->zsl, SLT_ZCL_Log, "corpix.get_req_body_hash() unbuffered req.body");
		return nullptr;
	}
	// The blob is allocated before the body is read, so a full workspace is noticed before that
	// work is done.
	struct zmod_priv *blob = EmptyBlob(ctx);
	if (blob == nullptr) {
		ZRT_fail(ctx, "corpix.get_req_body_hash() out of workspace");
		return nullptr;
	}
	struct corpix_hash hash;
	memset(&hash, 0, sizeof hash);
	hash.magic = CORPIX_HASH_MAGIC;
	ZAS_assert_text(corpix_hash_init(&hash, algorithm), "one of the module's algorithms");
	// A request without a body has nothing to iterate: its digest is that of no bytes.
	if (ctx->req->req_body_status != REQ_BODY_NONE &&
	    ZRB_Iterate(ctx->req, corpix_req_body_hash_cb, &hash) < 0) {
		ZRT_fail(ctx, "corpix.get_req_body_hash() error reading body");
		return nullptr;
	}
	unsigned char digest[kDigestMax];
	const size_t n = corpix_hash_final(&hash, digest);
	// The digest lies on the stack, so it has to move to the workspace to outlive this call.
	void *copy = WS_Copy(ctx->ws, digest, static_cast<int>(n));
	if (copy == nullptr) {
		ZRT_fail(ctx, "corpix.get_req_body_hash() out of workspace");
		return nullptr;
	}
	blob->priv = copy;
	blob->len = static_cast<long>(n);
	return blob;
}

ZCL_VOID zmod_reset(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	if (priv_task->priv != nullptr) {
		if (priv_task->free != nullptr)
			priv_task->free(priv_task->priv);
		priv_task->priv = nullptr;
		priv_task->len = 0;
		priv_task->free = nullptr;
	}
	// Arm stored the task's pointer in the busyobj, so on the backend side the module's state
	// there is reset too.
	if (ctx->bo != nullptr && In(ctx, ZCL_MET_TASK_B))
		corpix_util_reset(ctx->bo);
}

}  // extern "C"
