// Includes as sub-requests: each JSON source named by URL and each partial becomes a
// request of the includer's session, run through the host's request flow on the
// includer's worker with this module as its transport. A batch is dispatched first
// (every sub-request until it parks or is ready), then delivered one at a time in
// creation order.
#include <cstdlib>
#include <cstring>

#include "tessel_mod.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"
#include "zeltrop/ztim.h"
#include "ztl_url.h"

namespace tessel {

namespace {

const char H_ts_partial[] = "\013ts-partial:";
const char H_If_None_Match[] = "\016If-None-Match:";

void ztl_deliver(struct req *req, struct boc *boc);
int ztl_reembark(struct req *req);

const struct transport ztlchild_ptransport = {TRANSPORT_MAGIC, "ZTL_INCLUDE", ztl_deliver,
					      ztl_reembark};

// "ZTL_DELIVER_BYTES": a partial's body goes into the includer's output at the tag; the
// includer's delivery goes on after it, so the partial's end is only a flush.
int ztl_deliver_bytes(struct req *req, enum zdp_action act, void **priv, const void *ptr,
		      ssize_t len)
{
	auto *preq = static_cast<struct req *>(*priv);
	ZAS_check_obj(preq, REQ_MAGIC);
	req->acct.resp_bodybytes += static_cast<uint64_t>(len);
	const int r = ZDP_bytes(preq, act == ZDP_LAST ? ZDP_FLUSH : act, ptr, len);
	// These bytes bypass the includer's output callback: its render must learn of a
	// failing downstream here, or it would go on (and make more sub-requests) for a
	// client that is gone, and report no error.
	if (r != 0) {
		int ws_err = 0;
		struct ztl_json_bridge *link = ztl_get_json_bridge(req, &ws_err);
		if (link != nullptr) {
			ZAS_check_obj(link->ztl_parent, ZTL_OBJECT_MAGIC);
			link->ztl_parent->error = 1;
		}
	}
	return r;
}

int ztl_deliver_fini(struct req *req, void **priv)
{
	(void)req;
	*priv = nullptr;
	return 0;
}

const struct zdp ztl_deliver_zdp = {"ZTL_DELIVER_BYTES", nullptr, ztl_deliver_bytes,
				    ztl_deliver_fini, nullptr};

struct ztlx *SetOf(const struct req *req)
{
	auto *set = static_cast<struct ztlx *>(req->transport_priv);
	ZAS_check_obj(set, ZTLX_MAGIC);
	return set;
}

void ztl_deliver(struct req *req, struct boc *boc)
{
	(void)boc;
	ZAS_check_obj(req, REQ_MAGIC);
	int ws_err = 0;
	struct ztl_json_bridge *link = ztl_get_json_bridge(req, &ws_err);
	// No link: the host walked away from the request, or its ZCL failed.
	if (link == nullptr)
		return;
	if (!req->resp_sendbody || !link->want_body)
		return;
	req->res_mode |= 0x20;
	if (ZDP_Push(req, &ztl_deliver_zdp, SetOf(req)->preq) != 0)
		return;
	(void)ZDP_DeliverObj(req);
}

// Called from the thread that completed the object a parked sub-request waits for.
int ztl_reembark(struct req *req)
{
	ZAS_check_obj(req, REQ_MAGIC);
	struct ztlx *set = SetOf(req);
	struct ztlchild *child = nullptr;
	struct ztlchild *c;
	TAILQ_FOREACH(c, &set->subreqs, list)
	{
		if (c->req == req) {
			child = c;
			break;
		}
	}
	ZAS_assert_text(child != nullptr, "a re-embarked request is one of the set's");
	Lck_Lock(&req->sp->mtx);
	child->woken = 1;
	ZAS_assert(pthread_cond_signal(&child->cond) == 0);
	Lck_Unlock(&req->sp->mtx);
	return 1;
}

// An include's source and host become the sub-request's request line and headers as
// they are; a control byte there, a line break above all, would start a line of its
// own when the request is forwarded.
bool HasControlByte(const char *s)
{
	for (; s != nullptr && *s != '\0'; s++)
		if (zct_typtab[static_cast<unsigned char>(*s)] & ZCT_CTL)
			return true;
	return false;
}

// The includer's head as received, re-aimed at the source: a GET of HTTP/1.1 that
// carries nothing that would make the answer conditional, partial or encoded.
void MakeHead(struct req *req, const struct req *preq, const char *src, const char *host)
{
	struct http *hp = req->http0;
	HTTP_Copy(hp, preq->http0);
	http_SetH(hp, HTTP_HDR_URL, src);
	http_ForceHeader(hp, H_ts_partial, src);
	if (host != nullptr && *host != '\0')
		http_ForceHeader(hp, H_Host, host);
	const IncludeTarget t = SplitIncludeSource(src);
	// The path goes to the authority's Host only: an authority, or a Host line, that the
	// workspace has no room for leaves the source whole, as one without a path is,
	// rather than asking the client's own host (or no host) for that path.
	const char *authority =
	    t.authority == nullptr
		? nullptr
		: static_cast<const char *>(
		      WS_Printf(req->ws, "%.*s", static_cast<int>(t.authority_len), t.authority));
	if (authority != nullptr) {
		http_ForceHeader(hp, H_Host, authority);
		if (http_HdrIs(hp, H_Host, authority))
			http_SetH(hp, HTTP_HDR_URL, t.url);
	}
	http_SetH(hp, HTTP_HDR_METHOD, "GET");
	http_SetH(hp, HTTP_HDR_PROTO, "HTTP/1.1");
	http_Unset(hp, H_If_Modified_Since);
	http_Unset(hp, H_If_None_Match);
	http_Unset(hp, H_Range);
	http_Unset(hp, H_Accept_Encoding);
	http_Unset(hp, H_Content_Length);
	HTTP_Copy(req->http, hp);
}

void Dispatch(struct ztlx *set)
{
	struct req *preq = set->preq;
	struct worker *wrk = preq->wrk;
	const unsigned includer_methods = wrk->seen_methods;
	bool first_pass = true;
	for (;;) {
		bool again = false;
		struct ztlchild *c;
		TAILQ_FOREACH(c, &set->subreqs, list)
		{
			ZAS_check_obj(c, ZTLCHILD_MAGIC);
			struct req *req = c->req;
			if (req->req_step == R_STP_TRANSMIT)
				continue;
			THR_SetRequest(req);
			wrk->seen_methods = c->seen_methods;
			ZST_TaskSwitch(wrk, req, first_pass ? ZST_ESI_DISPATCH : ZST_ESI_WAITING);
			if (req->req_step == R_STP_LOOKUP) {
				if (DBG_Bit(cache_param, DBG_WAITINGLIST))
					ZSL(SLT_Debug, 0, "waiting for ESI");
				Lck_Lock(&req->sp->mtx);
				while (!c->woken)
					(void)Lck_CondWait(&c->cond, &req->sp->mtx, 0);
				c->woken = 0;
				Lck_Unlock(&req->sp->mtx);
				HSH_AssertWakeUp(req);
				req->wrk = wrk;
				ZST_Enter(req, ZST_ESI_WAITING, req->t_first);
				ZST_TaskId(req, req->vxid, preq->vxid);
			}
			CNT_Embark(wrk, req);
			ZAS_assert_text(CNT_Request(req) == REQ_FSM_DISEMBARK,
					"a sub-request's first run disembarks");
			c->seen_methods = wrk->seen_methods;
			if (req->req_step != R_STP_TRANSMIT)
				again = true;
		}
		if (!again)
			break;
		first_pass = false;
	}
	ZST_TaskSwitch(wrk, preq, ZST_ESI_TRANSMIT);
	THR_SetRequest(preq);
	wrk->seen_methods = includer_methods;
}

void Cleanup(struct ztlx *set, struct ztlchild *child)
{
	struct req *req = child->req;
	struct worker *wrk = req->wrk;
	ZAS_assert_text(!ZST_Active(req), "a finished sub-request has no step record");
	ZDP_close(req);
	ZAS_check_nonzero(req->objcore);
	ObjDerefAttr(wrk, req->objcore, &req->oc_oaref);
	HSH_DerefObjCore(wrk, &req->objcore);
	ZAS_assert(req->oc_oaref == 0 && req->objcore == nullptr);

	struct ztl_json_bridge *link = child->json_bridge;
	child->json_bridge = nullptr;
	ZAS_check_obj(link, ZTL_JSON_BRIDGE_MAGIC);
	if (link->is_json)
		link->json_holder->json = link->json;
	ztl_clear_json_bridge(req);
	link->magic = 0;
	free(link);

	ZCL_Rel(&req->zcl);
	req->wrk = nullptr;
	Req_AcctLogCharge(wrk->stats, req);
	ZSL_End(req->zsl);
	struct sess *sp = req->sp;
	Req_Release(req);
	SES_Rel(sp);
	TAILQ_REMOVE(&set->subreqs, child, list);
	ZAS_assert(pthread_cond_destroy(&child->cond) == 0);
	child->magic = 0;
	free(child);
}

void DeliverFirst(struct ztlx *set)
{
	struct req *preq = set->preq;
	struct worker *wrk = preq->wrk;
	struct ztlchild *child = TAILQ_FIRST(&set->subreqs);
	ZAS_check_obj(child, ZTLCHILD_MAGIC);
	struct req *req = child->req;
	ZST_Pause(preq, ZST_ESI_TRANSMIT);
	ZAS_assert_text(req->req_step == R_STP_TRANSMIT, "a sub-request ready to deliver");
	ZST_Resume(req);
	ZST_Step(req, ZST_ESI_TRANSMIT);
	THR_SetRequest(req);
	const unsigned includer_methods = wrk->seen_methods;
	wrk->seen_methods = child->seen_methods;
	CNT_Embark(wrk, req);
	ZAS_assert_text(CNT_Request(req) == REQ_FSM_DONE, "a delivered sub-request finishes");
	ZST_Stop(req);
	Cleanup(set, child);
	wrk->seen_methods = includer_methods;
	THR_SetRequest(preq);
	set->used--;
	ZST_Resume(preq);
	ZST_Step(preq, ZST_ESI_TRANSMIT);
}

}  // namespace

struct ztlx *ztl_new_includes(struct req *preq)
{
	ZAS_check_obj(preq, REQ_MAGIC);
	auto *set = static_cast<struct ztlx *>(calloc(1, sizeof(struct ztlx)));
	ZAS_check_nonzero(set);
	set->magic = ZTLX_MAGIC;
	set->preq = preq;
	TAILQ_INIT(&set->subreqs);
	return set;
}

void ztl_free_includes(struct ztlx **setp)
{
	struct ztlx *set = *setp;
	ZAS_check_obj(set, ZTLX_MAGIC);
	ZAS_assert_text(set->used == 0 && TAILQ_EMPTY(&set->subreqs), "every include delivered");
	set->magic = 0;
	free(set);
	*setp = nullptr;
}

void ztl_include(ztl_object *obj, const char *src, const char *host, int is_json, struct ztlx *set,
		 int is_corpix)
{
	ZAS_check_obj(obj, ZTL_OBJECT_MAGIC);
	ZAS_check_obj(set, ZTLX_MAGIC);
	ZAS_check_nonzero(src);
	struct req *preq = set->preq;
	ZAS_check_obj(preq, REQ_MAGIC);

	auto *link =
	    static_cast<struct ztl_json_bridge *>(calloc(1, sizeof(struct ztl_json_bridge)));
	ZAS_check_nonzero(link);
	link->magic = ZTL_JSON_BRIDGE_MAGIC;
	link->is_json = is_json ? 1 : 0;
	link->is_corpix = is_corpix ? 1 : 0;
	link->ztl_parent = obj;
	if (is_json)
		link->json_holder = ztl_object_add_json(obj, nullptr);
	else
		link->want_body = 1;
	ZSLb(preq->zsl, SLT_Tessel, "Include: '%s' (%s)", src, is_json ? "JSON" : "partial");

	if (HasControlByte(src) || HasControlByte(host)) {
		ZSLb(preq->zsl, SLT_Error, "Include: control byte in source refused");
		link->magic = 0;
		free(link);
		return;
	}

	if (preq->esi_level >= cache_param->max_esi_depth) {
		ZSC_C_main->esi_maxdepth++;
		ZSLb(preq->zsl, SLT_Error, "ESI: hit max_esi_depth for include %s%s",
		     host != nullptr ? host : "", src);
		link->magic = 0;
		free(link);
		return;
	}

	set->used++;
	struct req *req = Req_New(preq->wrk, preq->sp);
	SES_Ref(preq->sp);
	req->req_body_status = REQ_BODY_NONE;
	ZAS_assert_text(req->vxid == 0, "a new request without a transaction id");
	req->vxid = ZXID_Get(preq->wrk, 0x40000000u);
	ZSLb(req->zsl, SLT_Begin, "req %u tessel", preq->vxid & 0x3FFFFFFFu);
	ZSLb(preq->zsl, SLT_Link, "req %u tessel", req->vxid & 0x3FFFFFFFu);
	req->esi_level = preq->esi_level + 1;

	auto *child = static_cast<struct ztlchild *>(calloc(1, sizeof(struct ztlchild)));
	ZAS_check_nonzero(child);
	child->magic = ZTLCHILD_MAGIC;
	child->req = req;
	ZAS_assert(pthread_cond_init(&child->cond, nullptr) == 0);
	child->seen_methods = 0;
	TAILQ_INSERT_TAIL(&set->subreqs, child, list);

	if (preq->esi_level == 0) {
		ZAS_assert_text(preq->top == preq, "a top request is its own top");
		req->top = preq;
	} else {
		req->top = preq->top;
	}

	MakeHead(req, preq, src, host);

	req->req_step = R_STP_RECV;
	req->t_req = preq->t_req;
	ZAS_assert_text(req->t_first == 0 && req->t_prev == 0, "a new request not yet started");
	const double now = ZTIM_real();
	req->t_first = now;
	req->t_prev = now;
	preq->wrk->lastused = now;
	ZSLb_ts(req->zsl, "Start", req->t_first, &req->t_prev, now);
	req->transport = &ztlchild_ptransport;
	req->transport_priv = set;
	req->ws_req = WS_Snapshot(req->ws);
	req->zcl = preq->zcl;
	ZCL_Ref(req->zcl);
	CNT_Embark(preq->wrk, req);
	ZCL_TaskEnter(req);
	if (ztl_util_clone_context(req, preq) != 0)
		ZSLb(req->zsl, SLT_Error, "tessel: out of WS");
	ztl_set_json_bridge(req, link);
	child->json_bridge = link;
}

void ztl_get_includes(struct ztlx *set)
{
	ZAS_check_obj(set, ZTLX_MAGIC);
	if (set->used == 0) {
		ZAS_assert_text(TAILQ_EMPTY(&set->subreqs), "no sub-request without an include");
		return;
	}
	Dispatch(set);
	while (set->used > 0)
		DeliverFirst(set);
	ZAS_assert_text(TAILQ_EMPTY(&set->subreqs), "every sub-request delivered");
}

}  // namespace tessel
