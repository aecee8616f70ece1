/*
 * The task context every ZCL function receives first, and the task services that
 * act on it: failing the task, private-state slots, header-set selection.
 */
#ifndef HOST_ZRT_H
#define HOST_ZRT_H

#include "host/zcl_types.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;
struct http;
struct req;
struct sess;
struct ws;
struct zcl;
struct zsb;
struct zsl_log;

#define ZRT_CTX_MAGIC 0x6BB8F0DB

/* Values of *handling. */
#define ZCL_RET_OK 0u
#define ZCL_RET_FAIL 4u

struct zrt_ctx {
	unsigned magic;
	unsigned syntax;      /* ZCL syntax version of the program, times ten */
	unsigned method;      /* the running subroutine's ZCL_MET_* bit */
	unsigned *handling;   /* ZCL_RET_FAIL once the task failed */
	unsigned zcl_version; /* version of the running program */
	struct zsb *msg;      /* failure text while a program is being loaded */
	struct zsl_log *zsl;  /* the transaction's log */
	struct zcl *zcl;      /* the running program */
	struct ws *ws;        /* the task's workspace */
	struct sess *sp;
	struct req *req; /* client side: the request */
	struct http *http_req;
	struct http *http_req_top;
	struct http *http_resp;
	struct busyobj *bo; /* backend side: the fetch */
	struct http *http_bereq;
	struct http *http_beresp;
	ZCL_TIME now;
	void *specific; /* subroutine-specific data (e.g. a synthetic body zsb) */
};
typedef const struct zrt_ctx *ZRT_CTX;

/* A module's program lifecycle function; returns 0. */
typedef int zmod_event_f(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event);

/* Fails the task with the formatted message; the caller then returns its neutral value. */
ZT_API void ZRT_fail(ZRT_CTX ctx, const char *fmt, ...) ZT_PRINTF(2, 3);

/*
 * The task's slot for an address key, zeroed on first use and the same slot on every
 * later call with that key; NULL when it cannot be made. free(priv) runs at task end.
 */
ZT_API struct zmod_priv *ZRT_priv_task(ZRT_CTX ctx, const void *key);
/* The same, per top request (a request and its sub-requests share it). */
ZT_API struct zmod_priv *ZRT_priv_top(ZRT_CTX ctx, const void *key);
/*
 * The existing task slot for `key` of the fetch `bo`, or (with `bo` NULL) of the client
 * request `req`; NULL when that task has none. Never makes a slot.
 */
ZT_API struct zmod_priv *ZCL_TaskPrivLookup(const struct req *req, const struct busyobj *bo,
					    const void *key);

/*
 * A reference that keeps the context's program loaded; the context may be a bare one
 * holding only its magic and the program. `desc` says who holds it.
 */
struct zclref;
ZT_API struct zclref *ZRT_ref_zcl(ZRT_CTX ctx, const char *desc);
/* Releases *ref and sets it to NULL. */
ZT_API void ZRT_rel_zcl(ZRT_CTX ctx, struct zclref **ref);

/* The header set that a HEADER argument's `where` names, NULL when the task has none. */
ZT_API struct http *ZRT_selecthttp(ZRT_CTX ctx, enum gethdr_e where);

/* `t` (seconds since the epoch) as an HTTP date ("Thu, 01 Jan 1970 00:00:00 GMT") on the
 * task's workspace; NULL when `t` is not a number, outside gmtime's range or the text
 * does not fit. */
ZT_API const char *ZRT_TIME_string(ZRT_CTX ctx, ZCL_TIME t);

/* The server's own host name, as configured for the host; never NULL. */
ZT_API const char *ZRT_r_server_hostname(ZRT_CTX ctx);

/* The URL of the backend request (backend subroutines); NULL when it has none. */
ZT_API const char *ZRT_r_bereq_url(ZRT_CTX ctx);
/* The client session's idle timeout (sess.timeout_idle): the setter stores `timeout`,
 * the getter reads it back, NaN while the session has none of its own. Both need the
 * task's session (ctx->sp). */
ZT_API void ZRT_l_sess_timeout_idle(ZRT_CTX ctx, ZCL_DURATION timeout);
ZT_API ZCL_DURATION ZRT_r_sess_timeout_idle(ZRT_CTX ctx);

/*
 * Ends the pieces of a ZRT_l_* text: the list is the pieces (NULL pieces are skipped),
 * then this marker.
 */
ZT_API extern const void *const zrt_magic_string_end;
/*
 * Replaces the synthetic response body (zcl_synth, zcl_backend_error: the zsb in
 * ctx->specific) with the pieces, in order, up to zrt_magic_string_end.
 */
ZT_API void ZRT_l_resp_body(ZRT_CTX ctx, const char *first, ...);
/* Nonzero when the request's object may be processed for edge-side includes. */
ZT_API int ZRT_r_obj_can_esi(ZRT_CTX ctx);

ZT_END_DECLS

#endif
