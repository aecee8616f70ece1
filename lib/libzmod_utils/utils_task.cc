// Switches and queries on the running task's host records: the client request and its
// session, the backend fetch, the objects involved and the directors.
#include <cmath>
#include <cstdio>

#include "utils.h"
#include "zeltrop/zas.h"

namespace {

// Entry points that need a certain kind of task test for it first, through runs_in, client_request
// or a check of their own, and then read or set fields of the request, busyobj or objcore reached
// from the context. A mismatch usually fails the task and returns at once. Records are checked by
// magic before their fields are used. Nothing is kept here between calls: a setter's result lives
// in the host's record, which is where a query such as zmod_is_fast_304 finds it.
constexpr unsigned kBackendReplies = ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR;

// Callers establish first that the task has a fetch, by its method or by testing ctx->bo; there is
// no graceful failure here.
struct busyobj *fetch_of(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
	return ctx->bo;
}

struct objcore *fetched_object(ZRT_CTX ctx)
{
	struct objcore *oc = fetch_of(ctx)->fetch_objcore;
	ZAS_check_obj(oc, OBJCORE_MAGIC);
	return oc;
}

// True when the task runs in one of `methods`; otherwise fails it with `message`.
bool runs_in(ZRT_CTX ctx, unsigned methods, const char *message)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// A mask may join several methods and one shared bit is enough, so kBackendReplies admits both
	// zcl_backend_response and zcl_backend_error.
	if ((ctx->method & methods) != 0)
		return true;
	ZRT_fail(ctx, "%s", message);
	return false;
}

// The task's client request; NULL after failing the task with `message` when it has none.
struct req *client_request(ZRT_CTX ctx, const char *message)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (ctx->req == nullptr) {
		ZRT_fail(ctx, "%s", message);
		return nullptr;
	}
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	return ctx->req;
}

}  // namespace

ZCL_VOID zmod_fast_304(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_BACKEND_RESPONSE,
		     "fast_304() must be called from zcl_backend_response"))
		return;
	struct busyobj *bo = fetch_of(ctx);
	// Both are needed: a stale object to revalidate and a 304 answer. Otherwise the call leaves a
	// log record and the task goes on without failing.
	if (bo->stale_oc == nullptr || !bo->was_304) {
		utils_log(ctx, SLT_ZCL_Log, "fast_304() skipping");
		return;
	}
	struct objcore *oc = fetched_object(ctx);
	ZAS_check_obj(oc->objhead, OBJHEAD_MAGIC);
	// Other threads read the object's flags under its head's lock.
	Lck__Lock(&oc->objhead->mtx, __func__, __LINE__);
	// The flag goes on the object being fetched, not on stale_oc, and the OR keeps its other
	// flags.
	oc->flags |= OC_F_FAST304;
	Lck__Unlock(&oc->objhead->mtx, __func__, __LINE__);
	utils_log(ctx, SLT_ZCL_Log, "fast_304() enabled");
}

ZCL_BOOL zmod_is_fast_304(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_BACKEND_RESPONSE | ZCL_MET_ZHA_INTERNAL,
		     "is_fast_304() must be called from zcl_backend_response"))
		return 0;
	return (fetched_object(ctx)->flags & OC_F_FAST304) != 0;
}

ZCL_BOOL zmod_was_max_conn(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_BACKEND_ERROR,
		     "utils.was_max_conn can only be called insub zcl_backend_error"))
		return 0;
	return fetch_of(ctx)->was_max_conn;
}

ZCL_VOID zmod_zcp_zfp_reset(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_TASK_B,
		     "utils.zcp_zfp_reset can only be called in a backend context"))
		return;
	zcp_zfp_reset(fetch_of(ctx));
}

ZCL_BACKEND zmod_resolve_backend(ZRT_CTX ctx, struct zmod_resolve_backend_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (ctx->bo == nullptr) {
		ZRT_fail(ctx, "utils.resolve_backend: not a backend task");
		return nullptr;
	}
	struct busyobj *bo = fetch_of(ctx);
	// valid_be tells whether the argument was given, so an explicit null backend yields null
	// instead of the fetch's own director.
	const struct director *d = args->valid_be ? args->be : bo->director_req;
	// Each step may lead to another director, so the walk ends at null or at one without resolve:
	// if A resolves to B and B to plain backend C, the result is C.
	while (d != nullptr) {
		ZAS_check_obj(d, DIRECTOR_MAGIC);
		if (d->resolve == nullptr)
			break;
		d = d->resolve(d, bo->wrk, bo);
	}
	return d;
}

ZCL_INT zmod_backend_misses(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_TASK_B,
		     "utils.backend_misses: must be called from a backend sub"))
		return 0;
	const struct objcore *stale = fetch_of(ctx)->stale_oc;
	if (stale == nullptr)
		return 0;
	ZAS_check_obj(stale, OBJCORE_MAGIC);
	// The hits counter is reported as misses only when the stale object carries OC_F_HFM; for
	// other objects it is ignored.
	return (stale->flags & OC_F_HFM) != 0 ? stale->hits : 0;
}

ZCL_BOOL zmod_has_waited(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_TASK_C, "utils.has_waited: must be called from a client sub"))
		return 0;
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	return ctx->req->waitinglist_gen != 0;
}

ZCL_BOOL zmod_waitinglist(ZRT_CTX ctx)
{
	if (!runs_in(ctx, ZCL_MET_TASK_B, "utils.waitinglist: must be called from a backend sub"))
		return 0;
	const struct objcore *oc = fetched_object(ctx);
	ZAS_check_obj(oc->objhead, OBJHEAD_MAGIC);
	return oc->objhead->waitinglist != nullptr;
}

ZCL_VOID zmod_hash_ignore_vary(ZRT_CTX ctx, ZCL_BOOL flag)
{
	struct req *req =
	    client_request(ctx, "utils.hash_ignore_vary: must be called from a client sub");
	if (req != nullptr)
		req->hash_ignore_vary = flag ? 1 : 0;
}

ZCL_BOOL zmod_force_fresh(ZRT_CTX ctx, ZCL_BOOL flag)
{
	if (!runs_in(ctx, ZCL_MET_TASK_B, "utils.force_fresh: must be called from a backend sub"))
		return 0;
	struct busyobj *bo = fetch_of(ctx);
	// Read before the write, so the caller gets the earlier setting and can put it back.
	const ZCL_BOOL old = bo->force_fresh;
	bo->force_fresh = flag ? 1 : 0;
	return old;
}

ZCL_VOID zmod_set_pipe_timeout(ZRT_CTX ctx, ZCL_DURATION timeout)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	// Unlike the setters that use client_request, this one returns silently when there is no
	// request or session.
	if (ctx->req == nullptr)
		return;
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	if (ctx->req->sp == nullptr)
		return;
	ZAS_check_obj(ctx->req->sp, SESS_MAGIC);
	ctx->req->sp->pipe_timeout = timeout;
}

ZCL_VOID zmod_apply_cache_headers(ZRT_CTX ctx)
{
	if (!runs_in(ctx, kBackendReplies,
		     "utils.apply_cache_headers: must be called from zcl_backend_response or "
		     "zcl_backend_error"))
		return;
	struct objcore *oc = fetched_object(ctx);
	// RFC2616_Ttl works from the response headers and writes through these pointers, so header
	// edits count only if made before this call, and lifetimes set earlier may be replaced.
	RFC2616_Ttl(fetch_of(ctx), ctx->now, &oc->t_origin, &oc->ttl, &oc->grace, &oc->keep);
}

ZCL_VOID zmod_set_esi_limit(ZRT_CTX ctx, ZCL_INT limit)
{
	struct req *req =
	    client_request(ctx, "utils.set_esi_limit: must be called from a client sub");
	if (req == nullptr)
		return;
	// Only the top request decides how deep its includes go.
	if (req->esi_level != 0)
		return;
	// Clamped before the cast, since a negative limit would become a huge unsigned one: -5 gives
	// 0, 7 stays 7 and 300 gives 255.
	req->d_esi_limit = static_cast<unsigned>(limit < 0 ? 0 : limit > 255 ? 255 : limit);
}

ZCL_VOID zmod_http_range_support(ZRT_CTX ctx, ZCL_BOOL flag)
{
	struct req *req =
	    client_request(ctx, "utils.http_range_support: must be called from a client sub");
	if (req != nullptr)
		req->http_range_support = flag ? 1 : 0;
}

ZCL_IP zmod_backend_ip(ZRT_CTX ctx, struct zmod_backend_ip_arg *args)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	const ZCL_IP fallback = args->valid_fallback ? args->fallback : nullptr;
	const struct director *d = args->be;
	if (d == nullptr)
		return fallback;
	ZAS_check_obj(d, DIRECTOR_MAGIC);
	// A director that resolves has no single address of its own; zmod_resolve_backend can find the
	// backend behind it first.
	if (d->resolve != nullptr)
		return fallback;
	// Backends that answer fetches themselves have no resolve either, but their priv is
	// their own record: only the host's backend record has addresses to give.
	const auto *be = static_cast<const struct backend *>(d->priv);
	// The magic is compared by hand because a foreign priv is an expected case that should give
	// the fallback, not trip an assertion.
	if (be == nullptr || be->magic != BACKEND_MAGIC || be->endpoint == nullptr)
		return fallback;
	const struct endpoint *ep = be->endpoint;
	ZAS_check_obj(ep, ENDPOINT_MAGIC);
	// Either the argument or the host parameter is enough to select IPv6; IPv4 is used when
	// neither asks for it.
	const bool v6 = (args->valid_prefer_ipv6 && args->prefer_ipv6) || cache_param->prefer_ipv6;
	// The other family is no stand-in: a caller that asked for one family gets the
	// fallback rather than an address it did not ask for.
	const ZCL_IP ip = v6 ? ep->ipv6 : ep->ipv4;
	return ip != nullptr ? ip : fallback;
}

ZCL_BYTES zmod_estimated_content_length(ZRT_CTX ctx)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	if (ctx->method != ZCL_MET_DELIVER || ctx->req == nullptr) {
		ZRT_fail(ctx, "utils.estimated_content_length must be called from zcl_deliver");
		return 0;
	}
	struct req *req = ctx->req;
	ZAS_check_obj(req, REQ_MAGIC);
	intmax_t len;
	// For a slice the length comes from the top request's response, not from the slice's own.
	if (req->slice != nullptr) {
		ZAS_check_obj(req->top, REQ_MAGIC);
		len = http_GetContentLength(req->top->resp);
	} else {
		len = http_GetContentLength(req->resp);
		if (len < 0) {
			ZAS_check_obj(req->objcore, OBJCORE_MAGIC);
			// A reference here means the object is still being filled, so its stored length is not
			// final. It was taken only to find that out and must be dropped before returning.
			if (HSH_RefBoc(req->objcore) != nullptr) {
				HSH_DerefBoc(req->wrk, req->objcore);
				utils_log(ctx, SLT_ZCL_Log,
					  "utils.estimated_content_length: unable to grab C-L on "
					  "a streamed delivery");
				return -1;
			}
			len = ObjGetLen(req->wrk, req->objcore);
		}
	}
	if (len < 0)
		return -1;
	const char *range;
	if (http_GetHdr(req->http, H_Range, &range) && ZRG_range_method(req) == 0) {
		ssize_t low = 0, high = 0;
		const char *error = nullptr;
		if (ZRG_gen_dorange(range, &low, &high, static_cast<ssize_t>(len), &error) != 0) {
			char text[256];
			snprintf(text, sizeof text, "error in range processing: %s",
				 error != nullptr ? error : "");
			utils_log(ctx, SLT_Debug, text);
			return -1;
		}
		// Both ends are inclusive: low 0 and high 99 make 100 bytes.
		return static_cast<double>(high - low + 1);
	}
	return static_cast<double>(len);
}

ZCL_DURATION zmod_backend_ttfb(ZRT_CTX ctx)
{
	if (!runs_in(ctx, kBackendReplies,
		     "estimated_ttfb() must be called from zcl_backend_response or "
		     "zcl_backend_error"))
		return -1;
	const struct busyobj *bo = fetch_of(ctx);
	const double ttfb = bo->t_fetch_headers - bo->t_fetch_start;
	// A stamp the host never set would give a time since the epoch.
	if (bo->t_fetch_start == 0 || bo->t_fetch_headers == 0 || std::isnan(ttfb) || ttfb < 0) {
		char text[128];
		snprintf(text, sizeof text,
			 "Unreliable estimated time to first byte %g in ZMOD utils", ttfb);
		utils_log(ctx, SLT_Error, text);
		return 0;
	}
	return ttfb;
}
