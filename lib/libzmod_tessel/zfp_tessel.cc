// The fetch processors: "TESSEL" compiles a template body as it passes and stores the
// program with the object; "JSON" indexes a JSON body as it passes and stores the index.
// Both leave the body itself unchanged.
#include <cstdlib>
#include <cstring>

#include "tessel/ztl_tessel.h"
#include "tessel_mod.h"
#include "zeltrop/zas.h"
#include "zjson/ztl_json.h"

namespace tessel {

namespace {

// Under DBG_ESI_CHOP the body is pulled one to four bytes at a time, to shake out
// compilers and parsers that mishandle a token cut anywhere.
void Chop(ssize_t *len)
{
	if (DBG_Bit(cache_param, DBG_ESI_CHOP)) {
		// The mask gives 0 to 3 and the addition makes it 1 to 4. With a draw of 2, a pull of 4096
		// bytes becomes one of 3, while a pull of 2 bytes stays as it is. The length is only ever
		// lowered, because it is also the room left in the caller's buffer.
		const ssize_t chop = (random() & 3) + 1;
		if (*len > chop)
			*len = chop;
	}
}

// Stores `len` bytes as an auxiliary attribute of the object being fetched, with the
// fetch's storage statistics; false when storage refused them.
bool Store(struct zfp_ctx *zc, enum obj_attr attr, const void *bytes, size_t len,
	   enum obj_flags flag)
{
	void *ptr = nullptr;
	uintptr_t h = ObjSetAuxAttr(zc->wrk, zc->oc, 0, attr, static_cast<ssize_t>(len),
				    zc->bo->storage_stats, &ptr);
	if (h == 0)
		return false;
	// The bytes are copied while the handle is held, and the flag is raised only afterwards, so
	// the delivery side, which tests the flag first, looks for an attribute that has already been
	// filled.
	memcpy(ptr, bytes, len);
	ObjRelAuxAttr(zc->wrk, zc->oc, &h);
	ObjSetFlag(zc->wrk, zc->oc, flag, 1);
	return true;
}

// Takes the compiler object over from the entry and frees it on every path. Clearing priv1 is what
// stops TesselFini from ending the same object again after TesselPull has reached the end of the
// body.
enum zfp_status TesselEnd(struct zfp_ctx *zc, struct zfp_entry *ze, enum zfp_status status)
{
	auto *vec = static_cast<ztl_vec_object *>(ze->priv1);
	ZAS_check_obj(vec, ZTL_VEC_OBJECT_MAGIC);
	ze->priv1 = nullptr;
	(void)ztl_vec_finish(vec);
	const ssize_t len = ztl_vec_length(vec);
	enum zfp_status r = status;
	// A program is stored only for a body that arrived whole. If the body ended but the program is
	// empty, the status stays ZFP_END: the fetch succeeds, OF_ZTLPROC is not set and the delivery
	// sends the template as stored. Only refused storage turns a good end into an error.
	if (status == ZFP_END && len > 0) {
		if (Store(zc, OA_EXTRADATA, ztl_vec_get(vec), static_cast<size_t>(len), OF_ZTLPROC))
			ZSLb(zc->zsl, SLT_Tessel, "VEC fetch bytes: %zd (%d)", len,
			     vec->valid ? 1 : 0);
		else
			r = ZFP_Error(zc, "Could not allocate storage for ztldata");
	} else {
		ZSLb(zc->zsl, SLT_Tessel, "VEC could not compile Tessel in fetch response (%d %d)",
		     vec->error ? 1 : 0, static_cast<int>(vec->state));
	}
	ztl_vec_object_free(vec);
	return r;
}

enum zfp_status TesselInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	ztl_vec_object *vec = ztl_vec_object_alloc();
	const char *s = ztl_util_get_sdelim(zc->bo);
	const char *e = ztl_util_get_edelim(zc->bo);
	// Delimiters are taken as a pair; with either one absent the compiler keeps those it was
	// allocated with.
	if (s != nullptr && e != nullptr)
		ztl_vec_set_delim(vec, s, strlen(s), e, strlen(e));
	ze->priv1 = vec;
	return ZFP_OK;
}

enum zfp_status TesselPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *len)
{
	auto *vec = static_cast<ztl_vec_object *>(ze->priv1);
	ZAS_check_obj(vec, ZTL_VEC_OBJECT_MAGIC);
	Chop(len);
	const enum zfp_status st = ZFP_Suck(zc, ptr, len);
	// On an error priv1 stays set, which leaves the cleanup to TesselFini.
	if (st == ZFP_ERROR)
		return st;
	// The last bytes can arrive together with ZFP_END, so they must reach the compiler before
	// TesselEnd finishes it.
	if (*len > 0)
		ztl_vec_gen_chunk(vec, static_cast<const char *>(ptr), static_cast<size_t>(*len));
	if (st == ZFP_END)
		return TesselEnd(zc, ze, ZFP_END);
	return st;
}

void TesselFini(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	if (ze->priv1 != nullptr)
		(void)TesselEnd(zc, ze, ZFP_ERROR);
}

enum zfp_status JsonEnd(struct zfp_ctx *zc, struct zfp_entry *ze, enum zfp_status status)
{
	auto *json = static_cast<ztl_json_object *>(ze->priv1);
	ZAS_check_obj(json, ZTL_JSON_OBJECT_MAGIC);
	ze->priv1 = nullptr;
	if (status != ZFP_END) {
		ztl_json_object_free(json);
		return ZFP_ERROR;
	}
	ztl_json_finish(json);
	const uint32_t len = ztl_json_index_length(json);
	// An empty index is not an error: nothing is stored, OF_JSONPROC stays unset, and
	// ztl_json_attach later parses the body instead.
	if (len > 0) {
		if (!Store(zc, OA_JSONDATA, ztl_json_index_get(json), len, OF_JSONPROC)) {
			const enum zfp_status r =
			    ZFP_Error(zc, "Could not allocate storage for jsondata");
			ztl_json_object_free(json);
			return r;
		}
		ZSLb(zc->zsl, SLT_Tessel, "JSON fetch bytes: %u", len);
	}
	ztl_json_object_free(json);
	return ZFP_END;
}

enum zfp_status JsonInit(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	ZAS_check_obj(zc, ZFP_CTX_MAGIC);
	ZAS_check_obj(zc->bo, BUSYOBJ_MAGIC);
	// An object that will not be cached gets no index. The null priv1 is the sign by which
	// JsonPull passes the bytes on unparsed and JsonFini has nothing to free.
	if (zc->bo->do_pass || zc->bo->uncacheable) {
		ZSLb(zc->zsl, SLT_Tessel, "JSON fetch uncacheable/pass, skipping");
		ze->priv1 = nullptr;
		return ZFP_OK;
	}
	ze->priv1 = ztl_json_object_alloc();
	return ZFP_OK;
}

enum zfp_status JsonPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *len)
{
	auto *json = static_cast<ztl_json_object *>(ze->priv1);
	Chop(len);
	const enum zfp_status st = ZFP_Suck(zc, ptr, len);
	if (st == ZFP_ERROR)
		return st;
	if (json == nullptr)
		return st;
	if (*len > 0)
		ztl_json_parse_chunk(json, static_cast<const char *>(ptr),
				     static_cast<size_t>(*len));
	if (st == ZFP_END)
		return JsonEnd(zc, ze, ZFP_END);
	return st;
}

void JsonFini(struct zfp_ctx *zc, struct zfp_entry *ze)
{
	if (ze->priv1 != nullptr)
		(void)JsonEnd(zc, ze, ZFP_ERROR);
}

}  // namespace

void tessel_init_zfp(struct busyobj *bo)
{
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	const int is_tessel = ztl_util_is_tessel(bo);
	const int is_json = ztl_util_is_json(bo);
	ZAS_assert_text(!(is_tessel && is_json), "a fetch marked for one processor only");
	// Mark installs this one callback for both kinds of fetch, so the choice of processor is made
	// here, from the mark on the fetch.
	if (is_tessel)
		(void)ZFP_Push(bo->zfc, &zfp_tessel);
	else if (is_json)
		(void)ZFP_Push(bo->zfc, &zfp_json);
}

}  // namespace tessel

extern "C" {
const struct zfp zfp_tessel = {"TESSEL", tessel::TesselInit, tessel::TesselPull, tessel::TesselFini,
			       nullptr};
const struct zfp zfp_json = {"JSON", tessel::JsonInit, tessel::JsonPull, tessel::JsonFini, nullptr};
}
