// The stale module works only on the host's fetch and object records: it keeps no
// state, so every call starts by finding the stale copy again.
#include <math.h>
#include <string.h>

#include "host/busyobj.h"
#include "host/lck.h"
#include "host/obj.h"
#include "host/worker.h"
#include "host/ws.h"
#include "host/zsl.h"
#include "host/zsl_task.h"
#include "zeltrop/zas.h"
#include "zmod_stale_if.h"

namespace {

constexpr unsigned kBackendMethods = 0x7800u;

// The fetch's stale object when it may be used, NULL otherwise; outside a backend
// subroutine the task fails as well.
struct objcore *StaleObject(ZRT_CTX ctx)
{
	if ((ctx->method & kBackendMethods) == 0) {
		ZRT_fail(ctx, "ZMOD stale can only be used in a backend context");
		return nullptr;
	}
	struct busyobj *bo = ctx->bo;
	if (bo == nullptr || bo->stale_oc == nullptr || bo->stale_oaref == 0)
		return nullptr;
	struct objcore *oc = bo->stale_oc;
	ZAS_assert(oc->magic == OBJCORE_MAGIC);
	if (oc->flags & (OC_F_HFM | OC_F_HFP))
		return nullptr;
	// The host never hands a private object to a fetch as its stale copy.
	ZAS_assert(!(oc->flags & OC_F_PRIVATE));
	return oc;
}

double TtlOf(ZRT_CTX ctx, const struct objcore *oc, bool remaining)
{
	double ttl = oc->ttl;
	if (ttl < 0)
		ttl = 0;
	if (remaining)
		ttl -= ctx->now - oc->t_origin;
	return ttl;
}

double GraceOf(ZRT_CTX ctx, const struct objcore *oc, bool remaining)
{
	double grace = oc->grace;
	if (remaining)
		grace += TtlOf(ctx, oc, true);
	return grace;
}

double KeepOf(ZRT_CTX ctx, const struct objcore *oc, bool remaining)
{
	double keep = oc->keep;
	if (remaining)
		keep += GraceOf(ctx, oc, true);
	return keep;
}

void Rearm(ZRT_CTX ctx, struct objcore *oc, double ttl, double grace, double keep)
{
	// A negative lifetime means "leave it": the host keeps a lifetime passed as NaN.
	if (ttl < 0)
		ttl = NAN;
	if (grace < 0)
		grace = NAN;
	if (keep < 0)
		keep = NAN;
	ZSLb(ctx->zsl, SLT_ZCL_Log, "stale.rearm(%lf, %lf, %lf)", ttl, grace, keep);
	EXP_Rearm(oc, ctx->now, ttl, grace, keep);
	ctx->bo->wrk->stats->fetch_stale_rearm++;
}

}  // namespace

extern "C" {

ZCL_BOOL zmod_exists(ZRT_CTX ctx)
{
	return StaleObject(ctx) != nullptr;
}

ZCL_BOOL zmod_deliver(ZRT_CTX ctx)
{
	if (StaleObject(ctx) == nullptr) {
		// Also reached, refused, from set-up code, which has no transaction log.
		zsl_task_log(ctx, SLT_ZCL_Log, "stale.deliver() skipping, no stale object");
		return 0;
	}
	struct busyobj *bo = ctx->bo;
	if (bo->is_bgfetch) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "stale.deliver() skipping, bgfetch");
		return 0;
	}
	struct objcore *oc = bo->fetch_objcore;
	ZAS_assert(oc != nullptr && oc->magic == OBJCORE_MAGIC);
	struct objhead *oh = oc->objhead;
	ZAS_assert(oh != nullptr && oh->magic == OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	oc->flags |= OC_F_USESTALE;
	Lck_Unlock(&oh->mtx);
	ZSLb(ctx->zsl, SLT_ZCL_Log, "stale.deliver() enabled");
	return 1;
}

ZCL_VOID zmod_rearm(ZRT_CTX ctx, ZCL_DURATION ttl, ZCL_DURATION grace, ZCL_DURATION keep)
{
	struct objcore *oc = StaleObject(ctx);
	if (oc != nullptr)
		Rearm(ctx, oc, ttl, grace, keep);
}

ZCL_VOID zmod_revive(ZRT_CTX ctx, ZCL_DURATION ttl, ZCL_DURATION grace)
{
	struct objcore *oc = StaleObject(ctx);
	if (oc == nullptr)
		return;
	ZSLb(ctx->zsl, SLT_ZCL_Log, "stale.revive(%lf, %lf)", ttl, grace);
	// Reviving shares out the time the object has left; it never adds to it.
	double total = KeepOf(ctx, oc, true);
	if (!(ttl > 0) || !(total > 0))
		return;
	double new_ttl = fmin(ttl, total);
	double new_grace = fmax(fmin(grace, total - new_ttl), 0);
	double new_keep = fmax(total - new_ttl - new_grace, 0);
	Rearm(ctx, oc, new_ttl, new_grace, new_keep);
}

ZCL_INT zmod_get_status(ZRT_CTX ctx)
{
	struct objcore *oc = StaleObject(ctx);
	if (oc == nullptr)
		return 0;
	return HTTP_GetStatusPack(ctx->bo->wrk, oc, ctx->bo->stale_oaref) & 0xFFFF;
}

ZCL_STRING zmod_get_header(ZRT_CTX ctx, ZCL_STRING name, ZCL_STRING fallback)
{
	struct objcore *oc = StaleObject(ctx);
	if (oc == nullptr || name == nullptr)
		return fallback;
	size_t len = strlen(name);
	if (len < 1 || len > 254)
		return fallback;
	// The stored head is searched by a length-prefixed name: the length + 1, the name,
	// ':' and NUL.
	unsigned need = static_cast<unsigned>(len) + 3;
	if (WS_ReserveSize(ctx->ws, need) == 0) {
		ZRT_fail(ctx, "Workspace failure");
		return nullptr;
	}
	char *hdr = static_cast<char *>(WS_Front(ctx->ws));
	hdr[0] = static_cast<char>(len + 1);
	memcpy(hdr + 1, name, len);
	hdr[len + 1] = ':';
	hdr[len + 2] = '\0';
	const char *value = HTTP_GetHdrPack(ctx->bo->wrk, oc, ctx->bo->stale_oaref, hdr);
	WS_Release(ctx->ws, 0);
	return value != nullptr ? value : fallback;
}

ZCL_DURATION zmod_get_ttl(ZRT_CTX ctx, ZCL_BOOL remaining)
{
	struct objcore *oc = StaleObject(ctx);
	return oc != nullptr ? TtlOf(ctx, oc, remaining) : 0;
}

ZCL_DURATION zmod_get_grace(ZRT_CTX ctx, ZCL_BOOL remaining)
{
	struct objcore *oc = StaleObject(ctx);
	return oc != nullptr ? GraceOf(ctx, oc, remaining) : 0;
}

ZCL_DURATION zmod_get_keep(ZRT_CTX ctx, ZCL_BOOL remaining)
{
	struct objcore *oc = StaleObject(ctx);
	return oc != nullptr ? KeepOf(ctx, oc, remaining) : 0;
}

ZCL_INT zmod_get_hits(ZRT_CTX ctx)
{
	struct objcore *oc = StaleObject(ctx);
	return oc != nullptr ? oc->hits : 0;
}

}  // extern "C"
