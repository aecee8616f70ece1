// The "ZTL" delivery processor: renders the stored template body through the program
// stored with the object, against the JSON sources the program named, as the body
// streams out.
#include <cstring>

#include "tessel/ztl_tessel.h"
#include "tessel_mod.h"
#include "zeltrop/zas.h"
#include "zjson/ztl_json.h"

namespace tessel {

namespace {

// Maps the stored program; 0 (nothing held) when the object has none, or holds one that
// a damaged store left without bytes.
uintptr_t MapProgram(struct req *req, ssize_t *len, const void **ptr)
{
	*len = 0;
	*ptr = nullptr;
	uintptr_t h = ObjGetAuxAttr(req->wrk, req->objcore, req->oc_oaref, OA_EXTRADATA, len, ptr);
	if (h != 0 && (*ptr == nullptr || *len <= 0))
		ObjRelAuxAttr(req->wrk, req->objcore, &h);
	return h;
}

void ztl_output_zdp(void *data, const void *buf, size_t len)
{
	auto *obj = static_cast<ztl_object *>(data);
	ZAS_check_obj(obj, ZTL_OBJECT_MAGIC);
	obj->out_len += len;
	const int r = ZDP_bytes(static_cast<struct req *>(obj->req), ZDP_FLUSH, buf,
				static_cast<ssize_t>(len));
	obj->error = static_cast<unsigned>(r) & 1u;
}

// The executor's partial callback: the partial renders at its tag, as one sub-request,
// before rendering goes on.
void ztl_load_partial_cache(void *data, const char *name, size_t name_len)
{
	if (name_len == 0)
		return;
	ZAS_check_nonzero(name);
	auto *obj = static_cast<ztl_object *>(data);
	ZAS_check_obj(obj, ZTL_OBJECT_MAGIC);
	// The name is the program's NUL-terminated text; a damaged program without the
	// terminator names nothing that could be requested.
	if (name[name_len] != '\0')
		return;
	struct ztlx *set = ztl_new_includes(static_cast<struct req *>(obj->req));
	ztl_include(obj, name, nullptr, 0, set, 0);
	ztl_get_includes(set);
	ztl_free_includes(&set);
}

void AddSources(ztl_object *obj, struct ztl_shared_jsons_zcl *list, struct req *req)
{
	struct ztlx *set = ztl_new_includes(req);
	struct ztl_shared_json_zcl *e;
	TAILQ_FOREACH(e, list, list)
	{
		ZAS_check_obj(e, ZTL_SHARED_JSON_ZCL_MAGIC);
		if (e->json_blob != nullptr) {
			ZAS_assert_text(e->json_url == nullptr && *e->json_blob != '\0',
					"a text source holds text only");
			ztl_json_object *json = ztl_json_object_alloc();
			ztl_json_parse_chunk(json, e->json_blob, strlen(e->json_blob));
			ztl_json_finish(json);
			ZSLb(req->zsl, SLT_Tessel, "JSON blob token bytes: %u%s",
			     ztl_json_index_length(json),
			     ztl_json_state(json) != ZTL_JSON_OBJECT_DONE ? " (ERROR)" : "");
			ztl_json_holder *h = ztl_object_add_json(obj, json);
			h->free_json = 1;
		} else if (e->json_url != nullptr) {
			ZAS_assert_text(*e->json_url != '\0', "a URL source has a URL");
			ztl_include(obj, e->json_url, e->json_host, 1, set, e->is_corpix);
		}
	}
	// Every document is in place before the first byte renders, in the order the
	// program named them, however the sub-requests finished.
	ztl_get_includes(set);
	ztl_free_includes(&set);
}

int ztl_zdp_fini(struct req *req, void **priv);

int ztl_zdp_init(struct req *req, void **priv)
{
	ZAS_check_obj(req, REQ_MAGIC);
	ZAS_assert_text(*priv == nullptr, "a fresh ZTL processor");
	ZAS_assert_text(ObjCheckFlag(req->wrk, req->objcore, OF_ZTLPROC), "a compiled template");
	ssize_t len;
	const void *ptr;
	uintptr_t h = MapProgram(req, &len, &ptr);
	if (h == 0) {
		ZSLb(req->zsl, SLT_Error, "Could not log aux attr");
		return -1;
	}
	ZSLb(req->zsl, SLT_Tessel, "VEC storage load bytes: %zd", len);
	struct ztl_shared_jsons_zcl *list = ztl_util_get_shared_jsons(req);
	int ws_err = 0;
	struct ztl_json_bridge *link = ztl_get_json_bridge(req, &ws_err);
	if (list == nullptr || ws_err) {
		ZSLb(req->zsl, SLT_Error, "ztl_zdp_init: out of WS");
		ObjRelAuxAttr(req->wrk, req->objcore, &h);
		return -1;
	}
	ztl_object *obj = ztl_object_alloc();
	*priv = obj;
	obj->req = req;
	obj->oaref_extradata = h;
	// The body changes: the stored validator and length no longer describe it.
	RFC2616_Weaken_Etag(req->resp);
	req->res_mode |= 0x10;
	if (req->resp_len != 0)
		req->resp_len = -1;
	ztl_object_vec(obj, static_cast<const char *>(ptr), static_cast<size_t>(len));
	// A program that is not ours fails the render before its first byte; the bytes
	// call would then drop the whole body and report success, sending an empty body
	// as the rendering. Failing here fails the delivery instead.
	if (obj->error) {
		(void)ztl_zdp_fini(req, priv);
		return -1;
	}
	ztl_object_output(obj, ztl_output_zdp, obj);
	ztl_object_partial(obj, ztl_load_partial_cache, obj);
	// A partial being rendered reads its includer's documents, in its includer's
	// innermost context.
	if (!TAILQ_EMPTY(list))
		AddSources(obj, list, req);
	else if (link != nullptr)
		ztl_object_clone_json(obj, link->ztl_parent);
	return 0;
}

int ztl_zdp_bytes(struct req *req, enum zdp_action act, void **priv, const void *ptr, ssize_t len)
{
	if (act == ZDP_LAST) {
		const int r = ztl_zdp_bytes(req, ZDP_FLUSH, priv, ptr, len);
		if (r != 0)
			return r;
		return ZDP_bytes(req, ZDP_LAST, nullptr, 0);
	}
	auto *obj = static_cast<ztl_object *>(*priv);
	ZAS_check_obj(obj, ZTL_OBJECT_MAGIC);
	if (obj->error)
		return 0;
	ztl_parse_chunk(obj, static_cast<const char *>(ptr), static_cast<size_t>(len));
	return obj->error ? 1 : 0;
}

int ztl_zdp_fini(struct req *req, void **priv)
{
	auto *obj = static_cast<ztl_object *>(*priv);
	if (obj == nullptr)
		return 0;
	ZAS_check_obj(obj, ZTL_OBJECT_MAGIC);
	ZSLb(req->zsl, SLT_Tessel, "TS bytes delivered: %zu%s", obj->out_len,
	     obj->error ? " with ERRORS" : "");
	for (ztl_json_holder *h = obj->jsons; h != nullptr; h = h->next)
		if (h->oc_json)
			ztl_json_release(req->wrk, h);
	ObjRelAuxAttr(req->wrk, req->objcore, &obj->oaref_extradata);
	ZAS_assert(obj->oaref_extradata == 0);
	ztl_object_free(obj);
	*priv = nullptr;
	return 0;
}

// "ZTL JSON": a JSON include's body parsed as it is delivered; the includer's output
// gets nothing of it.
int zed_zdp_json_init(struct req *req, void **priv)
{
	int ws_err = 0;
	struct ztl_json_bridge *link = ztl_get_json_bridge(req, &ws_err);
	ZAS_assert_text(link != nullptr && link->json == nullptr,
			"a JSON include without document");
	link->json = ztl_json_object_alloc();
	*priv = link;
	return 0;
}

int ztl_zdp_json_bytes(struct req *req, enum zdp_action act, void **priv, const void *ptr,
		       ssize_t len)
{
	(void)req;
	(void)act;
	auto *link = static_cast<struct ztl_json_bridge *>(*priv);
	ZAS_check_obj(link, ZTL_JSON_BRIDGE_MAGIC);
	if (len > 0)
		ztl_json_parse_chunk(link->json, static_cast<const char *>(ptr),
				     static_cast<size_t>(len));
	return 0;
}

int zed_zdp_json_fini(struct req *req, void **priv)
{
	auto *link = static_cast<struct ztl_json_bridge *>(*priv);
	if (link == nullptr)
		return 0;
	ZAS_check_obj(link, ZTL_JSON_BRIDGE_MAGIC);
	ztl_json_finish(link->json);
	const int state = ztl_json_state(link->json);
	if (state > ZTL_JSON_OBJECT_DONE) {
		ZSLb(req->zsl, SLT_Tessel, "JSON delivery parse error (%d)", state);
		ztl_json_object_free(link->json);
		link->json = nullptr;
	} else {
		ZSLb(req->zsl, SLT_Tessel, "JSON delivery token bytes: %u%s",
		     ztl_json_index_length(link->json),
		     state != ZTL_JSON_OBJECT_DONE ? " (ERROR)" : "");
		link->json_holder->free_json = 1;
	}
	*priv = nullptr;
	return 0;
}

}  // namespace

const struct zdp ZDP_ZTL_JSON = {"ZTL JSON", zed_zdp_json_init, ztl_zdp_json_bytes,
				 zed_zdp_json_fini, nullptr};

void tessel_init_zdp(struct req *req)
{
	ZAS_check_obj(req, REQ_MAGIC);
	int ws_err = 0;
	struct ztl_json_bridge *link = ztl_get_json_bridge(req, &ws_err);
	if (ws_err) {
		ZSLb(req->zsl, SLT_Error, "tessel: out of WS");
		if (req->zdc != nullptr)
			req->zdc->retval = -1;
		return;
	}
	if (!req->disable_esi && req->resp_len != 0 &&
	    ObjCheckFlag(req->wrk, req->objcore, OF_ZTLPROC)) {
		// A flag that outlived its program (a store that lost or damaged the
		// attribute) leaves the body as stored rather than ending the process.
		ssize_t len;
		const void *ptr;
		uintptr_t h = MapProgram(req, &len, &ptr);
		if (h != 0) {
			ObjRelAuxAttr(req->wrk, req->objcore, &h);
			if (ZDP_Push(req, &ZDP_ZTL, nullptr) != 0)
				return;
			if (cache_param->http_gzip_support && RFC2616_Req_Gzip(req->http) &&
			    ztl_util_do_gzip(req) && ZDP_Push(req, &ZDP_gzip, nullptr) != 0)
				return;
		}
	}
	if (link != nullptr && link->is_json)
		ztl_json_attach(req, link);
}

}  // namespace tessel

extern "C" {
const struct zdp ZDP_ZTL = {"ZTL", tessel::ztl_zdp_init, tessel::ztl_zdp_bytes,
			    tessel::ztl_zdp_fini, nullptr};
}
