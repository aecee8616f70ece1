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

// Partials are fetched as sub-requests, which are not built yet: a partial renders as
// nothing, as one whose fetch failed.
void ztl_load_partial_cache(void *data, const char *name, size_t name_len)
{
	(void)data;
	(void)name;
	(void)name_len;
}

void AddSources(ztl_object *obj, struct ztl_shared_jsons_zcl *list, struct req *req)
{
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
			// Its place in the lookup order is kept; the document would come from a
			// sub-request, which is not fetched yet, so it stays empty.
			(void)ztl_object_add_json(obj, nullptr);
		}
	}
}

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
	if (list == nullptr || tessel_json_link(req) == nullptr) {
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
	ztl_object_output(obj, ztl_output_zdp, obj);
	ztl_object_partial(obj, ztl_load_partial_cache, obj);
	// With no sources a partial would take its includer's; no request includes yet.
	if (!TAILQ_EMPTY(list))
		AddSources(obj, list, req);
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
	ObjRelAuxAttr(req->wrk, req->objcore, &obj->oaref_extradata);
	ZAS_assert(obj->oaref_extradata == 0);
	ztl_object_free(obj);
	*priv = nullptr;
	return 0;
}

}  // namespace

void tessel_init_zdp(struct req *req)
{
	ZAS_check_obj(req, REQ_MAGIC);
	if (tessel_json_link(req) == nullptr) {
		ZSLb(req->zsl, SLT_Error, "tessel: out of WS");
		if (req->zdc != nullptr)
			req->zdc->retval = -1;
		return;
	}
	if (req->disable_esi || req->resp_len == 0 ||
	    !ObjCheckFlag(req->wrk, req->objcore, OF_ZTLPROC))
		return;
	// A flag that outlived its program (a store that lost or damaged the attribute)
	// leaves the body as stored rather than ending the process.
	ssize_t len;
	const void *ptr;
	uintptr_t h = MapProgram(req, &len, &ptr);
	if (h == 0)
		return;
	ObjRelAuxAttr(req->wrk, req->objcore, &h);
	if (ZDP_Push(req, &ZDP_ZTL, nullptr) != 0)
		return;
	if (cache_param->http_gzip_support && RFC2616_Req_Gzip(req->http) && ztl_util_do_gzip(req))
		(void)ZDP_Push(req, &ZDP_gzip, nullptr);
}

}  // namespace tessel

extern "C" {
const struct zdp ZDP_ZTL = {"ZTL", tessel::ztl_zdp_init, tessel::ztl_zdp_bytes,
			    tessel::ztl_zdp_fini, nullptr};
}
