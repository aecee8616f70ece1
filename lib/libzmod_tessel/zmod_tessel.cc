// The tessel module's ZCL interface: marks a backend response for template compilation
// or JSON indexing, names the JSON sources of a delivery and asks for its rendering.
#include <cstdlib>
#include <cstring>

#include "tessel_mod.h"
#include "zeltrop/zas.h"
#include "zjson/ztl_json.h"
#include "zmod_tessel_if.h"

namespace tessel {

namespace {

const char tessel_no_ws[] = "tessel: out of WS";

// Log formats use %s, for which a null pointer is not allowed; an absent argument is shown as
// empty text.
const char *Shown(const char *s)
{
	return s != nullptr ? s : "";
}

bool InBackendResponse(ZRT_CTX ctx)
{
	return (ctx->method & ZCL_MET_BACKEND_RESPONSE) != 0 && ctx->bo != nullptr;
}

bool InDeliver(ZRT_CTX ctx)
{
	return (ctx->method & ZCL_MET_DELIVER) != 0 && ctx->req != nullptr;
}

// parse_response() and index_json(): the first mark of a fetch wins.
void Mark(ZRT_CTX ctx, const char *name, int (*set)(struct busyobj *))
{
	ZSLb(ctx->zsl, SLT_Tessel, "%s()", name);
	if (!InBackendResponse(ctx)) {
		ZRT_fail(ctx, "tessel.%s must be called inzcl_backend_response", name);
		return;
	}
	struct busyobj *bo = ctx->bo;
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	// A repeated or competing call returns without an error and leaves the earlier mark alone.
	// This keeps the rule that tessel_init_zfp asserts: a fetch never carries both marks.
	if (ztl_util_is_tessel(bo) || ztl_util_is_json(bo))
		return;
	// The callback is installed only once the mark is stored, since tessel_init_zfp decides by the
	// mark.
	if (set(bo) != 0 || ztl_util_set_zfp_cb(bo, tessel_init_zfp) != 0)
		ZRT_fail(ctx, tessel_no_ws);
}

// Cuts the quote byte `q` off both ends of `*text`; false when it is not at both.
bool Unquote(char **text, char q)
{
	// Works in place, so the caller must pass a writable copy. With the quote ', the text '{{'
	// loses its last byte, then the pointer steps over the first, leaving {{. A lone quote counts
	// as both ends and becomes empty text, which zmod_set_delimiter then rejects.
	const size_t n = strlen(*text);
	if (n == 0 || (*text)[0] != q || (*text)[n - 1] != q)
		return false;
	if (n == 1) {
		**text = '\0';
		return true;
	}
	(*text)[n - 1] = '\0';
	(*text)++;
	return true;
}

ZCL_STRING GetDelimiter(ZRT_CTX ctx, ZCL_STRING quote_char, const char *name,
			const char *(*get)(const struct busyobj *))
{
	if (ctx->bo == nullptr || (ctx->method & ZCL_MET_TASK_B) == 0) {
		ZRT_fail(ctx, "tessel.%s must be called ina backend context", name);
		return nullptr;
	}
	// Without a quote character the stored delimiter is returned as it is, and null if none was
	// set. Otherwise only the first byte of quote_char is used: {{ with the quote ' gives '{{' in
	// workspace memory.
	const char *d = get(ctx->bo);
	if (d == nullptr || quote_char == nullptr || *quote_char == '\0')
		return d;
	const char *q = WS_Printf(ctx->ws, "%c%s%c", *quote_char, d, *quote_char);
	if (q == nullptr)
		ZRT_fail(ctx, tessel_no_ws);
	return q;
}

}  // namespace

// Queues one source for AddSources to load when rendering starts. A URL takes precedence over a
// blob. Only the pointers are kept, so the strings must stay valid until then, and they must not
// be empty, because AddSources asserts that; the callers filter empty text out first.
int ztl_add_json(ZRT_CTX ctx, const char *json_url, const char *json_blob, const char *json_host,
		 unsigned corpix)
{
	auto *e = static_cast<struct ztl_shared_json_zcl *>(
	    calloc(1, sizeof(struct ztl_shared_json_zcl)));
	ZAS_check_nonzero(e);
	e->magic = ZTL_SHARED_JSON_ZCL_MAGIC;
	if (json_url != nullptr) {
		e->json_url = json_url;
		if (json_host != nullptr && *json_host != '\0')
			e->json_host = json_host;
		e->is_corpix = corpix ? 1 : 0;
	} else {
		e->json_blob = json_blob;
	}
	struct ztl_shared_jsons_zcl *list = ztl_util_get_shared_jsons(ctx->req);
	if (list == nullptr) {
		ZRT_fail(ctx, "tessel: ztl_add_json failed (out of WS)");
		// The entry belongs to the list only after insertion, so on this path it is still ours to
		// free.
		free(e);
		return 1;
	}
	// Appending at the tail keeps the order of the calls, which is the order in which AddSources
	// takes the documents.
	TAILQ_INSERT_TAIL(list, e, list);
	return 0;
}

namespace {

// Only the address matters: it is the key under which the link is kept for the request's task. The
// value is not read.
const char ztl_priv_json_bridge_id = 0;

// Builds a minimal context from the request, because delivery code has no ZCL context of its own
// but ZRT_priv_task needs one. A null result is treated by the callers as exhausted workspace.
struct zmod_priv *BridgeSlot(struct req *req)
{
	ZAS_check_obj(req, REQ_MAGIC);
	struct zrt_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = ZRT_CTX_MAGIC;
	ctx.zsl = req->zsl;
	ctx.ws = req->ws;
	ctx.req = req;
	return ZRT_priv_task(&ctx, &ztl_priv_json_bridge_id);
}

}  // namespace

// A null result has two meanings, so check ws_err first: 1 means there was no slot to look in, 0
// means that this request simply has no link to an including request.
struct ztl_json_bridge *ztl_get_json_bridge(struct req *req, int *ws_err)
{
	struct zmod_priv *slot = BridgeSlot(req);
	if (slot == nullptr) {
		*ws_err = 1;
		return nullptr;
	}
	*ws_err = 0;
	auto *link = static_cast<struct ztl_json_bridge *>(slot->priv);
	if (link != nullptr)
		ZAS_check_obj(link, ZTL_JSON_BRIDGE_MAGIC);
	return link;
}

void ztl_set_json_bridge(struct req *req, struct ztl_json_bridge *link)
{
	ZAS_check_obj(link, ZTL_JSON_BRIDGE_MAGIC);
	struct zmod_priv *slot = BridgeSlot(req);
	ZAS_assert_text(slot != nullptr && slot->priv == nullptr, "an empty link slot");
	slot->priv = link;
}

// Only empties the slot; the link itself is not freed here. Clearing allows ztl_set_json_bridge to
// fill the slot again, as it insists on an empty one.
void ztl_clear_json_bridge(struct req *req)
{
	struct zmod_priv *slot = BridgeSlot(req);
	ZAS_assert_text(slot != nullptr && slot->priv != nullptr, "a link in the slot");
	slot->priv = nullptr;
}

// Gives the includer its document by the cheapest way available: the index stored with the object
// is read in place, and failing that the body is parsed by ZDP_ZTL_JSON as it is delivered.
void ztl_json_attach(struct req *req, struct ztl_json_bridge *link)
{
	ZAS_check_obj(link, ZTL_JSON_BRIDGE_MAGIC);
	struct worker *wrk = req->wrk;
	struct objcore *oc = req->objcore;
	const enum obj_attr attr = link->is_corpix ? OA_CORPIXDATA : OA_JSONDATA;
	// A JSON index needs both the attribute and the flag that the fetch processor sets after
	// storing it. For corpix data the attribute alone is enough.
	const bool stored =
	    ObjHasAttr(wrk, oc, attr) && (link->is_corpix || ObjCheckFlag(wrk, oc, OF_JSONPROC));
	if (!stored) {
		ZSLb(req->zsl, SLT_Tessel, "JSON storage index not found");
		// link->json has not been set yet at this point, as zed_zdp_json_init requires before it
		// allocates a document of its own.
		link->want_body = 1;
		(void)ZDP_Push(req, &ZDP_ZTL_JSON, nullptr);
		return;
	}
	ZAS_assert_text(!link->want_body, "a JSON include reads its body or its index");
	ztl_json_holder *holder = link->json_holder;
	ztl_json_object_init(&holder->json_static);
	link->json = &holder->json_static;
	if ((oc->flags & OC_F_HFM) != 0) {
		// No stored document: the link must not hand the includer the empty handle,
		// which has no index to read, nor keep it while the body is parsed.
		link->json = nullptr;
		// Corpix data has no fallback to the body here, so the link is left without a document.
		if (link->is_corpix) {
			ZSLb(req->zsl, SLT_Error, "CORPIX storage is uncacheable");
			return;
		}
		ZSLb(req->zsl, SLT_Tessel, "JSON storage is uncacheable, skipping");
		link->want_body = 1;
		(void)ZDP_Push(req, &ZDP_ZTL_JSON, nullptr);
		return;
	}
	ssize_t len = 0;
	const void *ptr = nullptr;
	uintptr_t h = ObjGetAuxAttr(wrk, oc, req->oc_oaref, attr, &len, &ptr);
	// The upper bound is 2147483647, checked before the length is narrowed to 32 bits. On any
	// failure here the link ends up without a document and the body is not parsed in its place;
	// the handle is given back only if one was obtained.
	if (h == 0 || len <= 0 || len > 0x7FFFFFFF ||
	    ztl_json_index_set(link->json, ptr, static_cast<uint32_t>(len)) < 0) {
		ZSLb(req->zsl, SLT_Tessel, "JSON storage load error");
		link->json = nullptr;
		if (h != 0)
			ObjRelAuxAttr(wrk, oc, &h);
		return;
	}
	ZSLb(req->zsl, SLT_Tessel, "JSON storage load bytes: %zd%s", len,
	     ztl_json_state(link->json) != ZTL_JSON_OBJECT_DONE ? " (ERROR)" : "");
	// The index stays in the object's own storage, so the object and its attributes are referenced
	// for as long as the holder uses them. The handle h is deliberately not released here: it
	// passes to the document, and oc_json tells ztl_zdp_fini that ztl_json_release must undo all
	// three.
	HSH_Ref(oc);
	link->json->oc = oc;
	link->json->oc_oaref = ObjRefAttr(wrk, oc);
	ZAS_assert(link->json->oc_oaref != 0);
	link->json->json_oaref = h;
	holder->oc_json = 1;
}

void ztl_json_release(struct worker *wrk, ztl_json_holder *h)
{
	ZAS_assert_text(h->oc_json, "a source read in place");
	// A null json means that the document is the one embedded in the holder.
	ztl_json_object *json = h->json != nullptr ? h->json : &h->json_static;
	auto *oc = static_cast<struct objcore *>(json->oc);
	ZAS_check_nonzero(oc);
	// Undone from the inside out: first the mapped index, then the attribute reference, and last
	// the object that they depend on. Dropping the object first could free storage still in use.
	ObjRelAuxAttr(wrk, oc, &json->json_oaref);
	ObjDerefAttr(wrk, oc, &json->oc_oaref);
	if ((oc->flags & OC_F_PRIVATE) != 0)
		HSH_Abandon(oc);
	HSH_DerefObjCore(wrk, &oc);
	json->oc = nullptr;
	// ztl_zdp_fini releases only holders with this bit set, so clearing it prevents a second
	// release.
	h->oc_json = 0;
}

}  // namespace tessel

using namespace tessel;

int init_function(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	(void)ctx;
	(void)priv;
	// \u escapes in JSON sources decode to multibyte text only under the process's
	// character-type locale, which is set once here, never per call.
	if (event == ZCL_EVENT_LOAD)
		ztl_json_enable_codepoints();
	return 0;
}

ZCL_VOID zmod_parse_response(ZRT_CTX ctx)
{
	Mark(ctx, "parse_response", ztl_util_set_tessel);
}

ZCL_VOID zmod_index_json(ZRT_CTX ctx)
{
	Mark(ctx, "index_json", ztl_util_set_json);
}

ZCL_VOID zmod_add_json_url(ZRT_CTX ctx, ZCL_STRING json_url, ZCL_STRING json_host, ZCL_BOOL corpix)
{
	if (!InDeliver(ctx)) {
		ZRT_fail(ctx, "tessel.add_json_url must be called inzcl_deliver");
		return;
	}
	ZSLb(ctx->zsl, SLT_Tessel, "add_json_url(): '%s', '%s', %d", Shown(json_url),
	     Shown(json_host), corpix ? 1 : 0);
	// AddSources asserts that a URL is not empty, so an empty one is logged and dropped here.
	if (json_url == nullptr || *json_url == '\0')
		return;
	(void)ztl_add_json(ctx, json_url, nullptr, json_host, corpix);
}

// Splits the list and queues one source per piece. Each byte of the delimiter separates on its
// own: "a,b;;c" with the delimiter ",;" and the prefix "/p/" queues /p/a, /p/b and /p/c. An empty
// delimiter makes the whole list one URL.
ZCL_VOID zmod_add_json_url_csv(ZRT_CTX ctx, ZCL_STRING json_urls, ZCL_STRING prefix,
			       ZCL_STRING delimiter, ZCL_STRING json_host, ZCL_BOOL corpix)
{
	if (!InDeliver(ctx)) {
		ZRT_fail(ctx, "tessel.add_json_url_csv must be called inzcl_deliver");
		return;
	}
	ZSLb(ctx->zsl, SLT_Tessel, "add_json_url_csv(): '%s', '%s', '%s', '%s', %d",
	     Shown(json_urls), Shown(prefix), Shown(delimiter), Shown(json_host), corpix ? 1 : 0);
	if (json_urls == nullptr || *json_urls == '\0')
		return;
	prefix = Shown(prefix);
	delimiter = Shown(delimiter);
	const char *list = static_cast<const char *>(WS_Copy(ctx->ws, json_urls, -1));
	if (list == nullptr) {
		ZRT_fail(ctx, "tessel.add_json_url_csv ran out of workspace");
		return;
	}
	const char *p = list;
	while (*p != '\0') {
		const size_t n = *delimiter != '\0' ? strcspn(p, delimiter) : strlen(p);
		// A leading delimiter gives a piece of length zero, which is skipped; the strspn below
		// then moves past the whole run of delimiters, so the loop advances on each turn.
		if (n > 0) {
			const char *url =
			    WS_Printf(ctx->ws, "%s%.*s", prefix, static_cast<int>(n), p);
			if (url == nullptr) {
				ZRT_fail(ctx, "tessel.add_json_url_csv ran out of workspace");
				return;
			}
			ZSLb(ctx->zsl, SLT_Tessel, "add_json_url_csv(): '%s'", url);
			// ztl_add_json has already reported the failure. URLs queued on earlier turns stay in
			// the list.
			if (ztl_add_json(ctx, url, nullptr, json_host, corpix) != 0)
				return;
		}
		p += n;
		p += strspn(p, delimiter);
	}
}

ZCL_VOID zmod_add_json(ZRT_CTX ctx, ZCL_STRING json_blob)
{
	if (!InDeliver(ctx)) {
		ZRT_fail(ctx, "tessel.add_json must be called inzcl_deliver");
		return;
	}
	ZSLb(ctx->zsl, SLT_Tessel, "add_json_blob()");
	if (json_blob == nullptr || *json_blob == '\0')
		return;
	(void)ztl_add_json(ctx, nullptr, json_blob, nullptr, 0);
}

ZCL_VOID zmod_execute(ZRT_CTX ctx, ZCL_BOOL do_gzip)
{
	ZSLb(ctx->zsl, SLT_Tessel, "execute(): '%d'", do_gzip ? 1 : 0);
	if (!InDeliver(ctx)) {
		ZRT_fail(ctx, "tessel.execute must be called inzcl_deliver");
		return;
	}
	// Nothing is rendered yet: this only registers tessel_init_zdp, which sets up the processors
	// when delivery starts. The gzip mark is a wish, as tessel_init_zdp also checks the server's
	// setting and what the client accepts.
	if (ztl_util_set_zdp_cb(ctx->req, tessel_init_zdp) != 0 ||
	    (do_gzip && ztl_util_set_gzip(ctx->req) != 0))
		ZRT_fail(ctx, "tessel: out of WS");
}

ZCL_VOID zmod_set_delimiter(ZRT_CTX ctx, ZCL_STRING start, ZCL_STRING end, ZCL_STRING quote_char)
{
	if (!InBackendResponse(ctx)) {
		ZRT_fail(ctx, "tessel.set_delimiter must be called inzcl_backend_response");
		return;
	}
	// Private copies are needed because Unquote writes into the text.
	char *s = start != nullptr ? static_cast<char *>(WS_Copy(ctx->ws, start, -1)) : nullptr;
	char *e = end != nullptr ? static_cast<char *>(WS_Copy(ctx->ws, end, -1)) : nullptr;
	if (s == nullptr || e == nullptr || *s == '\0' || *e == '\0') {
		ZRT_fail(ctx, "tessel.set_delimiter must have a valid delimiter");
		return;
	}
	if (quote_char != nullptr && *quote_char != '\0') {
		// With a quote character given, both delimiters must be wrapped in it; one quoted and one
		// bare is refused.
		if (!Unquote(&s, *quote_char) || !Unquote(&e, *quote_char)) {
			ZRT_fail(ctx, "tessel.set_delimiter invalid quote");
			return;
		}
		// Checked again because a delimiter that consisted of quotes alone is empty by now.
		if (*s == '\0' || *e == '\0') {
			ZRT_fail(ctx, "tessel.set_delimiter must have a valid delimiter");
			return;
		}
	}
	ZSLb(ctx->zsl, SLT_Tessel, "set_delimiter(): '%s' '%s'", s, e);
	if (ztl_util_set_delims(ctx->bo, s, e) != 0)
		ZRT_fail(ctx, tessel_no_ws);
}

ZCL_STRING zmod_get_sdelimiter(ZRT_CTX ctx, ZCL_STRING quote_char)
{
	return GetDelimiter(ctx, quote_char, "get_sdelimiter", ztl_util_get_sdelim);
}

ZCL_STRING zmod_get_edelimiter(ZRT_CTX ctx, ZCL_STRING quote_char)
{
	return GetDelimiter(ctx, quote_char, "get_edelimiter", ztl_util_get_edelim);
}

ZCL_BOOL zmod_is_tessel(ZRT_CTX ctx)
{
	// On the backend side the answer is the mark on the running fetch. On the client side it is
	// the object's flag, which is set only once a program has been stored.
	if ((ctx->method & ZCL_MET_TASK_B) != 0 && ctx->bo != nullptr)
		return ztl_util_is_tessel(ctx->bo) ? 1 : 0;
	const struct req *req = ctx->req;
	if (req != nullptr && req->wrk != nullptr && req->objcore != nullptr)
		return ObjCheckFlag(req->wrk, req->objcore, OF_ZTLPROC) ? 1 : 0;
	return 0;
}

ZCL_BOOL zmod_is_json(ZRT_CTX ctx)
{
	const struct req *req = ctx->req;
	// The answer comes from the flag set when an index was stored with the object; without a
	// client request that has an object it is 0.
	if (req != nullptr && req->wrk != nullptr && req->objcore != nullptr)
		return ObjCheckFlag(req->wrk, req->objcore, OF_JSONPROC) ? 1 : 0;
	return 0;
}

ZCL_STRING zmod_version(ZRT_CTX ctx)
{
	(void)ctx;
	return "2.1.2";
}
