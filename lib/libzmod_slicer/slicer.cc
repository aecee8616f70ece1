// The host does the slicing; this module only validates the request and leaves its
// choice where the host looks (the fetch's ZSF_priv_id slot and the object's flags).
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include "host/busyobj.h"
#include "host/http.h"
#include "host/obj.h"
#include "host/params.h"
#include "host/req.h"
#include "host/zsf.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zmod_slicer_if.h"

namespace {

void FreeZsfPriv(void *priv)
{
	auto *zp = static_cast<struct zsf_priv *>(priv);
	if (zp == nullptr)
		return;
	ZAS_assert(zp->magic == ZSF_PRIV_MAGIC);
	zp->magic = 0;
	free(zp);
}

struct objcore *FetchedObject(ZRT_CTX ctx)
{
	struct objcore *oc = ctx->bo->fetch_objcore;
	ZAS_assert(oc != nullptr && oc->magic == OBJCORE_MAGIC);
	return oc;
}

// A segment size the state can hold: finite, at least 1 and within 64 bits. Returns
// the integer, or -1 after failing the task.
int64_t SegmentSize(ZRT_CTX ctx, double size)
{
	// 2^63 is the first double past the signed 64-bit range.
	if (isfinite(size) && size >= 1 && size < 9223372036854775808.0)
		return static_cast<int64_t>(size);
	long shown = 0;
	if (size >= 9223372036854775808.0)
		shown = INT64_MAX;
	else if (size <= -9223372036854775808.0)
		shown = INT64_MIN;
	else if (!isnan(size))
		shown = static_cast<long>(size);
	ZRT_fail(ctx, "slicer: Illegal size value (%ld)", shown);
	return -1;
}

// Whether a response of `cl` bytes fits the whole-object allowance `whole` (an integral
// double). The product may pass the 64-bit range, and a length past 2^53 has no exact
// double, so the two meet as integers wherever the allowance fits in one.
bool FitsWhole(double whole, intmax_t cl)
{
	if (isnan(whole))
		return false;
	if (whole >= 9223372036854775808.0)
		return true;
	if (whole < 0)
		return false;
	return static_cast<intmax_t>(whole) >= cl;
}

}  // namespace

extern "C" {

ZCL_BOOL zmod_enable(ZRT_CTX ctx, ZCL_BYTES size, ZCL_ENUM method)
{
	if (ctx->method != ZCL_MET_BACKEND_FETCH && ctx->method != ZCL_MET_BACKEND_RESPONSE) {
		ZRT_fail(ctx, "slicer: slicer.enable() can only be invoked in zcl_backend_fetch "
			      "or zcl_backend_response");
		return 0;
	}
	struct busyobj *bo = ctx->bo;
	ZAS_assert(bo != nullptr && bo->magic == BUSYOBJ_MAGIC);
	struct objcore *oc = FetchedObject(ctx);
	if (bo->slice != nullptr || (oc->flags & OC_F_SLICED))
		return 1;
	ZAS_assert(!(oc->flags & OC_F_SLICE));
	int64_t seg_len = SegmentSize(ctx, size);
	if (seg_len < 0)
		return 0;

	struct zmod_priv *slot = ZRT_priv_task(ctx, ZSF_priv_id);
	if (slot == nullptr) {
		ZRT_fail(ctx, "slicer.enable: Unable to create priv (out of workspace_backend?)");
		return 0;
	}
	if (slot->priv != nullptr && slot->free != nullptr)
		slot->free(slot->priv);
	auto *zp = static_cast<struct zsf_priv *>(calloc(1, sizeof(struct zsf_priv)));
	ZAS_assert(zp != nullptr);
	zp->magic = ZSF_PRIV_MAGIC;
	zp->seg_len = seg_len;
	zp->get = method == zmod_enum_GET ? 1 : 0;
	slot->priv = zp;
	slot->free = FreeZsfPriv;

	if (bo->do_pass || (oc->flags & (OC_F_HFM | OC_F_HFP | OC_F_PRIVATE))) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "slicer: Ignoring enable() for a passed request");
		return 1;
	}
	if (bo->req_body_status != REQ_BODY_NONE) {
		ZSLb(ctx->zsl, SLT_ZCL_Log,
		     "slicer: Unable to attempt enable() with a request body.");
		zp->failed = 1;
		return 0;
	}
	if (ctx->method == ZCL_MET_BACKEND_RESPONSE) {
		zp->late = 1;
		zp->get = 0;
		if (ZSF_Sliced_verify(bo)) {
			ZAS_assert(zp->failed);
			return 0;
		}
		intmax_t cl = http_GetContentLength(bo->beresp);
		double whole =
		    trunc(static_cast<double>(seg_len) * (cache_param->slicer_excess_ratio + 1));
		if (cl < 0 || FitsWhole(whole, cl)) {
			ZSLb(ctx->zsl, SLT_ZCL_Log,
			     "slicer: Slicing ignored for single segment response");
			return 1;
		}
	}
	struct objhead *oh = oc->objhead;
	ZAS_assert(oh != nullptr && oh->magic == OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	oc->flags |= OC_F_SLICED;
	Lck_Unlock(&oh->mtx);
	return 1;
}

ZCL_VOID zmod_read_ahead(ZRT_CTX ctx, ZCL_INT depth)
{
	if (depth < 0 || depth > 63) {
		ZRT_fail(ctx, "slicer: Illegal read_ahead value (%ld)", static_cast<long>(depth));
		return;
	}
	struct zmod_priv *slot = ZRT_priv_task(ctx, ZSD_priv_id);
	if (slot == nullptr) {
		ZRT_fail(ctx,
			 "slicer.read_ahead: Unable to create priv (out of workspace_client?)");
		return;
	}
	ZAS_assert(slot->free == nullptr);
	slot->priv = reinterpret_cast<void *>(static_cast<intptr_t>(depth + 1));
}

ZCL_BOOL zmod_failed(ZRT_CTX ctx)
{
	if (ctx->bo == nullptr) {
		ZRT_fail(ctx,
			 "slicer: slicer.failed() is only callable from zcl_backend_* subroutines");
		return 0;
	}
	struct zmod_priv *slot = ZCL_TaskPrivLookup(nullptr, ctx->bo, ZSF_priv_id);
	if (slot == nullptr || slot->priv == nullptr)
		return 0;
	auto *zp = static_cast<const struct zsf_priv *>(slot->priv);
	ZAS_assert(zp->magic == ZSF_PRIV_MAGIC);
	return zp->failed != 0;
}

ZCL_BOOL zmod_is_top(ZRT_CTX ctx)
{
	const struct objcore *oc;
	switch (ctx->method) {
	case ZCL_MET_BACKEND_RESPONSE:
	case ZCL_MET_ZHA_INTERNAL:
		ZAS_assert(ctx->bo != nullptr);
		oc = FetchedObject(ctx);
		break;
	case ZCL_MET_HIT:
	case ZCL_MET_DELIVER:
		ZAS_assert(ctx->req != nullptr && ctx->req->objcore != nullptr);
		oc = ctx->req->objcore;
		break;
	default:
		ZRT_fail(ctx, "slicer: slicer.is_top() is only callable from zcl_deliver, zcl_hit "
			      "and zcl_backend_response");
		return 0;
	}
	return (oc->flags & OC_F_SLICED) != 0;
}

ZCL_BOOL zmod_is_sub(ZRT_CTX ctx)
{
	if ((ctx->method & ZCL_MET_TASK_C) && ctx->req != nullptr)
		return ctx->req->slice != nullptr;
	if ((ctx->method & ZCL_MET_TASK_B) && ctx->bo != nullptr)
		return ctx->bo->slice != nullptr;
	return 0;
}

}  // extern "C"
