/* Entry points of the record-check module: each prints one record's fields. */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "zeltrop/zas.h"
#include "zmod_recordcheck_if.h"

/* Prints fields of the host's records as text, so that a test can compare the module's view of
   them with what the host set up. The entry points start from the context, from a global or
   thread-specific pointer, or from a director, probe or address passed in. They answer "none" for
   a missing main record and check a record's magic before reading further. Results are built in
   the context's workspace, and the rc_ helpers turn nested or optional parts into something
   printable. */
static const char *rc_name(const struct director *d)
{
	return d == NULL ? "-" : d->zcl_name;
}

/* Reduces a digest to one printable number by adding its bytes: 1, 2 and 3 followed by zeros give
   6. The order of the bytes does not affect the sum. */
static unsigned rc_digest(const unsigned char *digest)
{
	unsigned sum = 0;
	for (int i = 0; i < DIGEST_LEN; i++)
		sum += digest[i];
	return sum;
}

/* Answers "-" both for a missing group and for a group without a namespace, so the two look alike
   in the output. Each magic is checked before the next pointer is followed. */
static const char *rc_nspace(const struct accg_req *accg)
{
	if (accg == NULL)
		return "-";
	ZAS_check_obj(accg, ACCG_REQ_MAGIC);
	if (accg->nspace == NULL)
		return "-";
	ZAS_check_obj(accg->nspace, ACCG_NSPACE_MAGIC);
	return accg->nspace->name;
}

ZCL_STRING zmod_request(ZRT_CTX ctx)
{
	const struct req *req = ctx->req;

	if (req == NULL)
		return "none";
	ZAS_check_obj(req, REQ_MAGIC);
	/* Addresses differ from run to run, so pointers are printed as 0 or 1: either whether they are
	   set or whether they equal the context's own. The arguments are matched to the format by
	   position alone, so a field has to be added to both at the same place. */
	return WS_Printf(ctx->ws,
			 "top=%d ws=%d zsl=%d http0=%d trail=%u wsreq=%d digest=%u first=%.0f "
			 "prev=%.0f skipban=%u storage=%d accg=%s transport=%d vary=%u range=%u "
			 "esilimit=%u esilevel=%u waited=%u slice=%d resp=%d oc=%d wrk=%d sp=%d",
			 req->top == req, req->ws == ctx->ws, req->zsl == ctx->zsl,
			 req->http0 != NULL, req->http0_has_trail, req->ws_req != 0,
			 rc_digest(req->digest), req->t_first, req->t_prev, req->skip_ban,
			 req->storage != NULL, rc_nspace(req->accg), req->transport != NULL,
			 req->hash_ignore_vary, req->http_range_support, req->d_esi_limit,
			 req->esi_level, req->waitinglist_gen, req->slice != NULL,
			 req->resp == ctx->http_resp, req->objcore != NULL,
			 req->wrk != NULL && req->wrk->magic == WORKER_MAGIC, req->sp == ctx->sp);
}

ZCL_STRING zmod_fetch(ZRT_CTX ctx)
{
	const struct busyobj *bo = ctx->bo;

	if (bo == NULL)
		return "none";
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	const struct http_conn *htc = bo->htc;
	/* A fetch may have no connection record yet. It then prints as htc=0:0:0, through the
	   conditionals further down that avoid reading it. */
	if (htc != NULL)
		ZAS_check_obj(htc, HTTP_CONN_MAGIC);
	return WS_Printf(
	    ctx->ws,
	    "ws=%d zsl=%d zcl=%d bereq=%d beresp=%d bereq0=%d htc=%d:%d:%lld zfc=%d digest=%u "
	    "top=%u stats=%s retries=%u first=%.0f prev=%.0f start=%.0f headers=%.0f pass=%u "
	    "uncacheable=%u skiphealth=%u req=%d body=%d:%d storage=%d:%d accg=%s fresh=%u "
	    "maxconn=%u 304=%u bg=%u stale=%d:%d oc=%d dir=%s wrk=%d",
	    bo->ws == ctx->ws, bo->zsl == ctx->zsl, bo->zcl == ctx->zcl,
	    bo->bereq == ctx->http_bereq, bo->beresp == ctx->http_beresp, bo->bereq0 != NULL,
	    htc != NULL, htc ? (int)htc->body_status : 0,
	    htc ? (long long)htc->content_length : 0LL, bo->zfc != NULL, rc_digest(bo->digest),
	    rc_digest(bo->top_digest), rc_name(bo->stats_director), bo->retries, bo->t_first,
	    bo->t_prev, bo->t_fetch_start, bo->t_fetch_headers, bo->do_pass, bo->uncacheable,
	    bo->skip_health, bo->req != NULL, bo->bereq_body != NULL, (int)bo->req_body_status,
	    bo->storage != NULL, bo->storage_stats != NULL, rc_nspace(bo->accg), bo->force_fresh,
	    bo->was_max_conn, bo->was_304, bo->is_bgfetch, bo->stale_oc != NULL,
	    bo->stale_oaref != 0, bo->fetch_objcore != NULL, rc_name(bo->director_req),
	    bo->wrk != NULL && bo->wrk->magic == WORKER_MAGIC);
}

ZCL_STRING zmod_session(ZRT_CTX ctx)
{
	const struct sess *sp = ctx->sp;

	if (sp == NULL)
		return "none";
	ZAS_check_obj(sp, SESS_MAGIC);
	/* NaN marks an idle timeout that was not set. It needs isnan because NaN compares unequal even
	   to itself. */
	if (isnan(sp->timeout_idle))
		return WS_Printf(ctx->ws, "idle=unset pipe=%g", sp->pipe_timeout);
	return WS_Printf(ctx->ws, "idle=%g pipe=%g", sp->timeout_idle, sp->pipe_timeout);
}

ZCL_STRING zmod_worker(ZRT_CTX ctx)
{
	/* Comes from the calling thread's own storage and not from the context, so the answer depends
	   on which thread makes the call. */
	const struct worker *wrk = pthread_getspecific(wrk_lts);

	if (wrk == NULL)
		return "none";
	ZAS_check_obj(wrk, WORKER_MAGIC);
	/* The counter is cast to match %llu whatever its own integer type is. */
	return WS_Printf(ctx->ws, "lastused=%.0f aws=%d rearm=%llu seen=%#x", wrk->lastused,
			 wrk->aws != NULL, (unsigned long long)wrk->stats->fetch_stale_rearm,
			 wrk->seen_methods);
}

ZCL_STRING zmod_program(ZRT_CTX ctx)
{
	const struct zcl *zcl = ctx->zcl;

	if (zcl == NULL)
		return "none";
	ZAS_check_obj(zcl, ZCL_MAGIC);
	return WS_Printf(ctx->ws, "loaded=%s path=%s name=%s", zcl->loaded_name, zcl->zcl_path,
			 ZCL_Name(zcl));
}

ZCL_STRING zmod_params(ZRT_CTX ctx)
{
	const struct params *p = cache_param;

	/* Checked first because the parameters are reached through a global pointer and not through
	   the context. */
	ZAS_check_nonzero(p);
	/* The five debug bits are printed without separators, in the order of the DBG_Bit calls, so
	   the first place belongs to DBG_WAITINGLIST and the last to DBG_LIBASYNCDNS_DISCARD. */
	return WS_Printf(
	    ctx->ws,
	    "http=%u,%u,%u,%u,%g,%u,%u reclen=%u hdr=%u,%u gzip=%u br=%u crypto=%u esi=%u "
	    "slicer=%g zre=%u,%u idle=%g exec=%u ipv6=%u nodes=%g dbg=%d%d%d%d%d imds=%s,%s,%s,%s "
	    "conn=%g,%g,%g,%g,%u",
	    p->zmod_http_threads, p->zmod_http_min_tasks_thread, p->zmod_http_max_tasks_total,
	    p->zmod_http_max_conn, p->zmod_http_pool_timeout, p->zmod_http_prefer_http_11,
	    p->zmod_http_require_http, p->zsl_reclen, p->http_req_hdr_len, p->http_resp_hdr_len,
	    p->http_gzip_support, p->http_brotli_support, p->crypto_buffer, p->max_esi_depth,
	    p->slicer_excess_ratio, p->zre_limits.match, p->zre_limits.match_recursion,
	    p->timeout_idle, p->allow_exec, p->prefer_ipv6, p->nodes_read_delay,
	    DBG_Bit(p, DBG_WAITINGLIST), DBG_Bit(p, DBG_ESI_CHOP), DBG_Bit(p, DBG_ZTC_MODE),
	    DBG_Bit(p, DBG_DELAY_DIRMUX_SWAP), DBG_Bit(p, DBG_LIBASYNCDNS_DISCARD), p->s3_imds_url,
	    p->s3_imds_test_token_url, p->s3_imds_test_role_url, p->s3_imds_test_creds_url,
	    p->connect_timeout, p->send_timeout, p->tcp_keepalive_time, p->tcp_keepalive_intvl,
	    p->tcp_fastopen);
}

/* Walks the director as the host would: health, resolution to a plain backend, its
 * record and endpoint, the fetch operations, a recorded duration. */
ZCL_STRING zmod_director(ZRT_CTX ctx, ZCL_BACKEND be)
{
	const struct director *d = be;
	double changed = 0;
	unsigned healthy;
	int hops = 0;

	if (d == NULL)
		return "none";
	ZAS_check_obj(d, DIRECTOR_MAGIC);
	/* Asks the director that was passed in, before any resolving. Only the lowest bit counts, so
	   an answer of 3 prints as 1; without a callback it counts as healthy and changed stays 0. */
	healthy = d->healthy != NULL ? d->healthy(d, ctx->bo, &changed) & 1 : 1;
	/* Follows resolve until a director has no such callback or the answer is null. A plain backend
	   passed in directly gives hops=0, and one layer above it gives 1. Without a fetch, the
	   callbacks get a null worker and a null busy object. */
	while (d != NULL && d->resolve != NULL) {
		d = d->resolve(d, ctx->bo != NULL ? ctx->bo->wrk : NULL, ctx->bo);
		hops++;
	}
	if (d == NULL)
		return WS_Printf(ctx->ws, "healthy=%u changed=%g hops=%d resolved=none", healthy,
				 changed, hops);
	ZAS_check_obj(d, DIRECTOR_MAGIC);
	/* Read as a backend only after resolving, since priv of a director in between may hold
	   something else. The magic check stops the run if the type is not the expected one. */
	const struct backend *b = d->priv;
	ZAS_check_obj(b, BACKEND_MAGIC);
	const struct endpoint *ep = b->endpoint;
	ZAS_check_obj(ep, ENDPOINT_MAGIC);
	/* Stays -2 when there is no fetch or no gethdrs callback, which keeps "not asked" apart from
	   an answer of 0 or -1. */
	int got = -2;
	if (ctx->bo != NULL && d->gethdrs != NULL) {
		got = d->gethdrs(d, ctx->bo->wrk, ctx->bo);
		/* Called whatever gethdrs answered, so a director has to accept finish after a failure as
		   well. */
		if (d->finish != NULL)
			d->finish(d, ctx->bo->wrk, ctx->bo);
	}
	/* Does not depend on gethdrs: a fetch and the callback are enough for the duration to be
	   recorded. */
	if (ctx->bo != NULL && d->fetch_duration != NULL)
		d->fetch_duration(d, ctx->bo, ctx->now, BACKEND_FETCH_BODY_FINISHED);
	/* Optional strings are replaced by "-" because a null must not be given to %s. The probe, the
	   pool and the parsed addresses are shown as present or not, and sa= holds two such digits,
	   IPv4 first. */
	return WS_Printf(ctx->ws,
			 "healthy=%u changed=%g hops=%d resolved=%s kind=%s display=%s flags=%u "
			 "admin=%d zcl=%d priv2=%d backend=%s host=%s ssl=%u maxconn=%u "
			 "timeouts=%g,%g,%g,%g,%g proxy=%u waitlimit=%u dscp=%d cert=%s probe=%d "
			 "pool=%d v4=%s v6=%s sa=%d%d port=%s path=%s gethdrs=%d",
			 healthy, changed, hops, d->zcl_name, d->name,
			 d->display_name ? d->display_name : "-", d->flags, (int)d->admin_health,
			 d->zcl == ctx->zcl, d->priv2 != NULL, b->zcl_name,
			 b->hosthdr ? b->hosthdr : "-", b->sslflags, b->max_connections,
			 b->connect_timeout, b->first_byte_timeout, b->between_bytes_timeout,
			 b->last_byte_timeout, b->backend_wait_timeout, b->proxy_header,
			 b->backend_wait_limit, b->dscp, b->certificate ? b->certificate : "-",
			 b->probe != NULL, b->pool != NULL, ep->ipv4_addr ? ep->ipv4_addr : "-",
			 ep->ipv6_addr ? ep->ipv6_addr : "-", ep->ipv4 != NULL, ep->ipv6 != NULL,
			 ep->port ? ep->port : "-", ep->path ? ep->path : "-", got);
}

ZCL_STRING zmod_probe(ZRT_CTX ctx, ZCL_PROBE probe)
{
	/* A backend without a probe is a normal case, so null is answered before the magic is checked. */
	if (probe == NULL)
		return "none";
	ZAS_check_obj(probe, ZRT_BACKEND_PROBE_MAGIC);
	return WS_Printf(ctx->ws,
			 "url=%s request=%s timeout=%g interval=%g tcp=%u exp=%u "
			 "window=%u threshold=%u initial=%u close=%u",
			 probe->url ? probe->url : "-", probe->request ? probe->request : "-",
			 probe->timeout, probe->interval, probe->tcponly, probe->exp_status,
			 probe->window, probe->threshold, probe->initial, probe->exp_close);
}

/* "text port family sockaddr-length first-byte", or "-" for no address. */
static const char *rc_address(ZRT_CTX ctx, ZCL_IP ip)
{
	if (ip == NULL)
		return "-";
	/* Has to come first, since the calls below read the address. The family is then obtained in
	   three ways that must agree before it is printed. */
	ZAS_assert(ZSA_Sane(ip));
	const unsigned char *bytes;
	unsigned len;
	const int family = ZSA_GetPtr(ip, &bytes);
	const struct sockaddr *sa = ZSA_Get_Sockaddr(ip, &len);
	ZAS_assert(sa->sa_family == family && family == ZSA_Get_Proto(ip));
	return WS_Printf(ctx->ws, "%s %u %d %u %u", ZRT_IP_string(ctx, ip), ZSA_Port(ip), family,
			 len, bytes[0]);
}

ZCL_STRING zmod_addresses(ZRT_CTX ctx, ZCL_IP ip)
{
	ZCL_IP client = ZRT_r_client_ip(ctx);
	ZCL_IP server = ZRT_r_server_ip(ctx);
	/* 9 is printed when either address is missing and there is nothing to compare. */
	const int order = client && server ? ZSA_Compare_IP(client, server) : 9;
	/* The three address texts are complete in the workspace before the outer print starts, because
	   a call's arguments are evaluated first. A null ip simply shows as "-". */
	return WS_Printf(ctx->ws, "client=%s server=%s ip=%s order=%d", rc_address(ctx, client),
			 rc_address(ctx, server), rc_address(ctx, ip), order);
}
