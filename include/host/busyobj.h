/*
 * The backend fetch (`busyobj`) a backend task runs for, and the connection record
 * (`http_conn`) a backend hangs on it: what the host reads to fetch the body.
 */
#ifndef HOST_BUSYOBJ_H
#define HOST_BUSYOBJ_H

#include <stdint.h>

#include "host/req.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct director;
struct http;
struct objcore;
struct stevedore;
struct worker;
struct ws;
struct zcl;
struct zfp_ctx;
struct zsf_slice;
struct zsl_log;
struct ZSC_stv;

/* How the body of a backend response is to be read. */
enum body_status {
	BS_NONE = 0,   /* no body */
	BS_ZERO = 1,   /* an empty body */
	BS_ERROR = 2,  /* the body cannot be read */
	BS_LENGTH = 3, /* `content_length` bytes */
	BS_CHUNKED = 4,
	BS_EOF = 5 /* until the connection closes */
};

#define HTTP_CONN_MAGIC 0x3E19EDD1
struct http_conn {
	unsigned magic;
	void *priv; /* the backend's own state */
	enum body_status body_status;
	int64_t content_length;
};

#define BUSYOBJ_MAGIC 0x23B95567
struct busyobj {
	unsigned magic;
	struct ws *ws;
	struct zsl_log *zsl;
	struct worker *wrk;
	struct zcl *zcl;
	struct http *bereq0; /* the backend request as first built */
	struct http *bereq;
	struct http *beresp;
	struct http_conn *htc; /* the connection of the fetch, NULL before one */
	struct zfp_ctx *zfc;   /* the fetch processors */
	unsigned char digest[DIGEST_LEN];
	unsigned char top_digest[DIGEST_LEN]; /* the slice's top request's, with `slice` */
	struct zsf_slice *slice;
	const struct director *director_req;   /* the director the program chose */
	const struct director *stats_director; /* the one recording fetch durations */
	unsigned retries;
	double t_first;
	double t_prev;
	double t_fetch_start;          /* when the fetch began */
	double t_fetch_headers;        /* when the response head arrived */
	struct objcore *fetch_objcore; /* the object being fetched */
	struct objcore *stale_oc;      /* an older copy still in the cache, NULL for none */
	uintptr_t stale_oaref;         /* its attribute reference, 0 when unavailable */
	struct req *req;               /* the client request whose body is sent, NULL after */
	enum req_body_state_e req_body_status;
	struct objcore *bereq_body; /* a cached request body, NULL for none */
	const struct stevedore *storage;
	struct ZSC_stv *storage_stats; /* the counters of `storage` */
	struct accg_req *accg;
	unsigned force_fresh : 1;
	unsigned was_max_conn : 1;
	unsigned was_304 : 1;
	unsigned is_bgfetch : 1;
	unsigned do_pass : 1;
	unsigned uncacheable : 1;
	unsigned skip_health : 1;
};

ZT_END_DECLS

#endif
