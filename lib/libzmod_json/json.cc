// The json module: one JSON document per task in the task's slot, parsed from a ZCL
// string, from the cached request body or from the index stored with the object being
// delivered; every query reads that document and answers neutrally without one.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json.h"
#include "zmod_json_if.h"

namespace {

// Each parse function empties the task's slot, fills a new handle and hands it to json_adopt,
// which stores it only if parsing completed. Queries go through json_find or json_document, so an
// empty slot shows up as a null token or document and becomes false, 0 or the caller's error text.
// A token belongs to the document in the slot and must not be used after the next parse or reset.
// Text results are built in the workspace, where each reservation has to be released on every way
// out.
const char json_no_ws[] = "No workspace for JSON";

#define JSON_CHECK_CTX(ctx) ZAS_check_obj(ctx, ZRT_CTX_MAGIC)

void json_check_handle(const ztl_json_object *json)
{
	ZAS_check_nonzero(json);
	ZAS_assert_text(json->magic == ZTL_JSON_OBJECT_MAGIC, "((json))->magic == (0xC3EA6202)");
}

// The slot's free callback.
void json_release(void *priv)
{
	auto *json = static_cast<ztl_json_object *>(priv);
	json_check_handle(json);
	ztl_json_object_free(json);
}

// The task's document, or NULL.
ztl_json_object *json_document(struct zmod_priv *slot)
{
	// The slot must exist, but its priv may be null: that is the normal state before any parse and
	// after a failed one.
	ZAS_check_nonzero(slot);
	auto *json = static_cast<ztl_json_object *>(slot->priv);
	if (json != nullptr)
		json_check_handle(json);
	return json;
}

// Both fields are cleared after the free, so neither a later query nor the slot's own cleanup can
// reach the dead handle. An empty slot is left as it is.
void json_drop(struct zmod_priv *slot)
{
	ztl_json_object *json = json_document(slot);
	if (json == nullptr)
		return;
	json_release(json);
	slot->priv = nullptr;
	slot->free = nullptr;
}

// A finished handle becomes the task's document when it parsed; otherwise it goes.
void json_adopt(struct zmod_priv *slot, ztl_json_object *json, bool attached)
{
	// The handle is taken over in either case, so callers must not touch it afterwards. When
	// `attached` is false it is freed whatever its state, because its input was not read in full.
	if (!attached || ztl_json_state(json) != ZTL_JSON_OBJECT_DONE) {
		ztl_json_object_free(json);
		return;
	}
	// Nothing is freed here: callers have to run json_drop first, or the previous document would
	// leak.
	slot->priv = json;
	slot->free = json_release;
}

// The token `path` designates; an absent or empty path designates the root when
// `empty_is_root`, else nothing.
const ztl_json_token *json_find(struct zmod_priv *slot, const char *path, bool empty_is_root)
{
	ztl_json_object *json = json_document(slot);
	if (json == nullptr)
		return nullptr;
	const ztl_json_token *root = ztl_json_root_token(json);
	if (root == nullptr)
		return nullptr;
	// Type tests and length ask about the root when no path is given, while get and contains treat
	// the same path as not found.
	if (path == nullptr || *path == '\0')
		return empty_is_root ? root : nullptr;
	return ztl_json_search(json, root, path, strlen(path), 0);
}

int json_feed_body(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	// Pieces go in order into the one handle. A negative length must not reach the cast, where -1
	// would turn into a huge size. Malformed text still returns 0; json_adopt finds it later from
	// the handle's state.
	if (len > 0)
		ztl_json_parse_chunk(static_cast<ztl_json_object *>(priv),
				     static_cast<const char *>(ptr), static_cast<size_t>(len));
	return 0;
}

// There is no way to report a full buffer from here; callers learn of it from ZSB_finish.
void json_print_piece(void *data, const void *buf, size_t len)
{
	ZSB_bcat(static_cast<zsb *>(data), buf, static_cast<ssize_t>(len));
}

int json_fixed_len(unsigned u)
{
	// The string buffer takes its size as an int, so 3000000000 free bytes are offered as
	// 2147483647 instead of a negative number.
	return u > INT_MAX ? INT_MAX : static_cast<int>(u);
}

bool json_is_type(ZRT_CTX ctx, struct zmod_priv *slot, char valid, const char *element,
		  enum ztl_json_token_type type)
{
	JSON_CHECK_CTX(ctx);
	// `element` counts only when `valid` is set; otherwise the root is tested. A path that finds
	// nothing is false for each type, null included.
	const ztl_json_token *t = json_find(slot, valid ? element : nullptr, true);
	return t != nullptr && ztl_json_type(t) == type;
}

}  // namespace

ZCL_VOID zmod_parse(ZRT_CTX ctx, struct zmod_priv *slot, ZCL_STRING text)
{
	JSON_CHECK_CTX(ctx);
	// Dropping first means that empty or malformed text leaves no document, not the one from an
	// earlier call.
	json_drop(slot);
	if (text == nullptr || *text == '\0')
		return;
	ztl_json_object *json = ztl_json_object_alloc();
	ztl_json_parse_chunk(json, text, strlen(text));
	ztl_json_finish(json);
	json_adopt(slot, json, true);
}

ZCL_VOID zmod_parse_req_body(ZRT_CTX ctx, struct zmod_priv *slot)
{
	JSON_CHECK_CTX(ctx);
	ZAS_check_nonzero(slot);
	// The method is checked before the drop, so a call from the wrong place fails the task but
	// keeps the present document.
	if (!(ctx->method & ZCL_MET_RECV)) {
		ZRT_fail(ctx, "JSON.parse_req_body must be called in zcl_recv");
		return;
	}
	json_drop(slot);
	struct req *req = ctx->req;
	ZAS_check_obj(req, REQ_MAGIC);
	// Only a cached body is read. Anything else is logged without failing the task, and the slot
	// stays empty.
	if (req->req_body_status != REQ_BODY_CACHED) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "json.parse_req_body(): unbuffered req.body");
		return;
	}
	ztl_json_object *json = ztl_json_object_alloc();
	ssize_t r = ZRB_Iterate(req, json_feed_body, json);
	ztl_json_finish(json);
	// A negative result means the body was not delivered whole. The handle is then discarded even
	// if the part that arrived looks like a complete document.
	json_adopt(slot, json, r >= 0);
}

ZCL_VOID zmod_parse_resp_index(ZRT_CTX ctx, struct zmod_priv *slot)
{
	JSON_CHECK_CTX(ctx);
	ZAS_check_nonzero(slot);
	if (!(ctx->method & ZCL_MET_DELIVER)) {
		ZRT_fail(ctx, "JSON.parse_resp_index must be called in zcl_deliver");
		return;
	}
	json_drop(slot);
	struct req *req = ctx->req;
	ZAS_check_obj(req, REQ_MAGIC);
	// An object not flagged as carrying an index is no error; the slot just stays empty.
	if (req->objcore == nullptr || !ObjCheckFlag(req->wrk, req->objcore, OF_JSONPROC))
		return;

	ssize_t json_len = 0;
	const void *json_data = nullptr;
	// `json_data` is only borrowed until the attribute is released, which is why the bytes are
	// copied below.
	uintptr_t attr = ObjGetAuxAttr(req->wrk, req->objcore, req->oc_oaref, OA_JSONDATA,
				       &json_len, &json_data);
	if (attr == 0) {
		ZRT_fail(ctx, "JSON: Failed to read aux attr");
		return;
	}
	// A damaged object (no bytes, or more than an index can hold) has no document; the
	// attribute is released on every path.
	if (json_data == nullptr || json_len < 1 || static_cast<size_t>(json_len) > UINT32_MAX) {
		ObjRelAuxAttr(req->wrk, req->objcore, &attr);
		return;
	}
	const size_t len = static_cast<size_t>(json_len);

	ztl_json_object *json = ztl_json_object_alloc();
	// The copy is read in place wherever it lies: an index may start at any address.
	unsigned u = WS_ReserveAll(ctx->ws);
	void *copy;
	// The copy may use up to about 70% of the free workspace, leaving the rest for later work:
	// with 1000 bytes free, an index of 600 goes there and one of 800 goes to the heap.
	if (static_cast<unsigned>(0.7 * u) > len) {
		copy = WS_Front(ctx->ws);
		memcpy(copy, json_data, len);
		WS_Release(ctx->ws, static_cast<unsigned>(len));
	} else {
		// The reservation is given up before ZRT_priv_task is called, since that call can itself
		// run out of workspace.
		WS_Release(ctx->ws, 0);
		void *json_data_copy = malloc(len);
		ZAS_check_nonzero(json_data_copy);
		memcpy(json_data_copy, json_data, len);
		// The buffer's own address is the key, so copies from several calls in one task get
		// separate entries.
		struct zmod_priv *keep = ZRT_priv_task(ctx, json_data_copy);
		// No entry owns the buffer yet, so buffer, handle and attribute all have to be released by
		// hand.
		if (keep == nullptr) {
			ZRT_fail(ctx, "json.parse_resp_index: out of WS");
			ztl_json_object_free(json);
			free(json_data_copy);
			ObjRelAuxAttr(req->wrk, req->objcore, &attr);
			return;
		}
		// From here the entry owns the buffer. json_release frees only the handle, so dropping the
		// document leaves these bytes in place.
		keep->priv = json_data_copy;
		keep->free = free;
		copy = json_data_copy;
	}
	int r = ztl_json_index_set(json, copy, static_cast<uint32_t>(len));
	// The handle reads only the copy, so the attribute can go whether or not the index was
	// accepted.
	ObjRelAuxAttr(req->wrk, req->objcore, &attr);
	json_adopt(slot, json, r >= 0);
}

ZCL_BOOL zmod_contains(ZRT_CTX ctx, struct zmod_priv *slot, ZCL_STRING element)
{
	JSON_CHECK_CTX(ctx);
	return json_find(slot, element, false) != nullptr;
}

ZCL_STRING zmod_get(ZRT_CTX ctx, struct zmod_priv *slot, ZCL_STRING search, ZCL_STRING error,
		    ZCL_BOOL json_string)
{
	JSON_CHECK_CTX(ctx);
	const ztl_json_token *t = json_find(slot, search, false);
	if (t == nullptr)
		return error;
	// For strings, `json_string` chooses between quoted text with its escapes kept and decoded
	// text without quotes. Tokens of other types are printed with both switches off.
	int decode = 0, quoted = 0;
	if (ztl_json_type(t) == ZTL_JSON_TOKEN_STRING) {
		quoted = json_string ? 1 : 0;
		decode = json_string ? 0 : 1;
	}
	unsigned u = WS_ReserveAll(ctx->ws);
	// The smallest result needs one character and its terminator.
	if (u < 2) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, json_no_ws);
		return error;
	}
	zsb sb;
	ZSB_new(&sb, static_cast<char *>(WS_Front(ctx->ws)), json_fixed_len(u), 0);
	ztl_json_print_token(json_document(slot), t, json_print_piece, &sb, decode, quoted);
	if (ZSB_finish(&sb) != 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, json_no_ws);
		return error;
	}
	// Keeps the text and its terminator, so a result of 5 characters holds 6 bytes, and returns
	// the rest of the reservation.
	WS_Release(ctx->ws, static_cast<unsigned>(ZSB_len(&sb)) + 1);
	return ZSB_data(&sb);
}

ZCL_INT zmod_length(ZRT_CTX ctx, struct zmod_length_arg *a)
{
	JSON_CHECK_CTX(ctx);
	ZAS_check_nonzero(a);
	const ztl_json_token *t =
	    json_find(a->priv_task, a->valid_element ? a->element : nullptr, true);
	if (t == nullptr)
		return 0;
	const enum ztl_json_token_type type = ztl_json_type(t);
	// Strings, numbers and literals have length 0; only containers are measured.
	if (type != ZTL_JSON_TOKEN_OBJECT && type != ZTL_JSON_TOKEN_ARRAY)
		return 0;
	const uint32_t size = ztl_json_token_len(t);
	// A size above INT_MAX would turn negative in the cast below.
	ZAS_assert_text(static_cast<int>(size) >= 0, "(int)token->size >= 0");
	return static_cast<int>(size);
}

ZCL_BOOL zmod_is_valid(ZRT_CTX ctx, struct zmod_priv *slot)
{
	JSON_CHECK_CTX(ctx);
	ztl_json_object *json = json_document(slot);
	return json != nullptr && ztl_json_state(json) == ZTL_JSON_OBJECT_DONE;
}

ZCL_BOOL zmod_is_error(ZRT_CTX ctx, struct zmod_priv *slot)
{
	// A slot without a document counts as an error too, even before anything was parsed.
	return !zmod_is_valid(ctx, slot);
}

ZCL_BOOL zmod_is_object(ZRT_CTX ctx, struct zmod_is_object_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_OBJECT);
}

ZCL_BOOL zmod_is_array(ZRT_CTX ctx, struct zmod_is_array_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_ARRAY);
}

ZCL_BOOL zmod_is_string(ZRT_CTX ctx, struct zmod_is_string_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_STRING);
}

ZCL_BOOL zmod_is_number(ZRT_CTX ctx, struct zmod_is_number_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_NUMBER);
}

ZCL_BOOL zmod_is_true(ZRT_CTX ctx, struct zmod_is_true_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_TRUE);
}

ZCL_BOOL zmod_is_false(ZRT_CTX ctx, struct zmod_is_false_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_FALSE);
}

ZCL_BOOL zmod_is_null(ZRT_CTX ctx, struct zmod_is_null_arg *a)
{
	return json_is_type(ctx, a->priv_task, a->valid_element, a->element, ZTL_JSON_TOKEN_NULL);
}

ZCL_STRING zmod_stringify(ZRT_CTX ctx, ZCL_STRING value, ZCL_BOOL quoted)
{
	JSON_CHECK_CTX(ctx);
	const char *text = value != nullptr ? value : "";
	const size_t len = strlen(text);
	unsigned u = WS_ReserveAll(ctx->ws);
	// This is the least accepted: two bytes per input byte, two quotes and a terminator, so 5
	// characters need 13 bytes. The sum is done in 64 bits so that a long text cannot wrap it.
	if (static_cast<uint64_t>(u) < 2 * static_cast<uint64_t>(len) + 3) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, json_no_ws);
		return "";
	}
	// Escapes may take more than two bytes each: a string buffer over the reservation
	// notices when the text does not fit instead of cutting it short.
	zsb sb;
	ZSB_new(&sb, static_cast<char *>(WS_Front(ctx->ws)), json_fixed_len(u), 0);
	if (quoted)
		ZSB_putc(&sb, '"');
	ztl_json_to_zsb(&sb, text, len);
	if (quoted)
		ZSB_putc(&sb, '"');
	if (ZSB_finish(&sb) != 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, json_no_ws);
		return "";
	}
	WS_Release(ctx->ws, static_cast<unsigned>(ZSB_len(&sb)) + 1);
	return ZSB_data(&sb);
}

ZCL_VOID zmod_reset(ZRT_CTX ctx, struct zmod_priv *slot)
{
	JSON_CHECK_CTX(ctx);
	// An index copied by zmod_parse_resp_index is not given back here; only the handle is.
	json_drop(slot);
}
