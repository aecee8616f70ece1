/*
 * The client request record and its body: a module reads the body state and, when
 * the host cached the body, iterates over it.
 */
#ifndef HOST_REQ_H
#define HOST_REQ_H

#include <stdint.h>
#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct accg_req;
struct http;
struct objcore;
struct sess;
struct stevedore;
struct transport;
struct worker;
struct ws;
struct zdp_ctx;
struct zsf_slice;
struct zsl_log;

/* Bytes of a cache-key digest (SHA-256). */
#define DIGEST_LEN 32

#define REQ_MAGIC 0x2751AAA1

enum req_body_state_e {
	REQ_BODY_INIT = 0,
	REQ_BODY_FAIL = 1,
	REQ_BODY_WITH_LEN = 2,
	REQ_BODY_WITHOUT_LEN = 3,
	REQ_BODY_CACHED = 4,
	REQ_BODY_TAKEN = 5,
	REQ_BODY_NONE = 6
};

/* Where a request is in the host's request flow. */
enum req_step {
	R_STP_NONE = 0,
	R_STP_RECV = 1,     /* ZCL's recv is next */
	R_STP_LOOKUP = 2,   /* parked: the object it looks up is being fetched elsewhere */
	R_STP_TRANSMIT = 3, /* ready to deliver */
	R_STP_DONE = 4
};

/* What one run of a request's flow (CNT_Request) ends with. */
enum req_fsm_nxt {
	REQ_FSM_MORE = 0,
	REQ_FSM_DONE = 1,     /* finished: delivered */
	REQ_FSM_DISEMBARK = 2 /* stopped: parked, or ready at R_STP_TRANSMIT */
};

/* Why the host closes (or walked away from) a request's session. */
enum sess_close { SC_NULL = 0, SC_ZCL_FAILURE = 1 };

struct zcl;

struct acct_req {
	uint64_t req_hdrbytes;
	uint64_t req_bodybytes;
	uint64_t resp_hdrbytes;
	uint64_t resp_bodybytes;
};

struct req {
	unsigned magic;
	enum req_body_state_e req_body_status;
	struct worker *wrk;
	struct req *top;         /* the top request; itself when not a sub-request */
	struct http *http;       /* the request head */
	struct http *resp;       /* the response head */
	struct objcore *objcore; /* the object being delivered, when any */
	uintptr_t oc_oaref;      /* attribute reference held on objcore, 0 for none */
	struct acct_req acct;
	unsigned disable_esi : 1;
	unsigned hash_ignore_vary : 1;
	unsigned http_range_support : 1;
	unsigned http0_has_trail : 1; /* the request as received had trailers */
	unsigned skip_ban : 1;        /* the lookup ignores bans */
	unsigned res_mode;
	intmax_t resp_len;
	struct sess *sp;
	struct ws *ws;                    /* the request's workspace */
	uintptr_t ws_req;                 /* workspace mark taken once the request was received */
	struct zsl_log *zsl;              /* the transaction's log */
	struct http *http0;               /* the request head as received */
	unsigned d_esi_limit;             /* include depth limit of a top request */
	unsigned esi_level;               /* 0 for a top request, one more per include level */
	unsigned waitinglist_gen;         /* nonzero once the request waited on a waiting list */
	unsigned char digest[DIGEST_LEN]; /* the cache key */
	double t_first;                   /* when the request began */
	double t_prev;                    /* the latest timestamp logged */
	struct zsf_slice *slice;          /* slice state of a sliced request, NULL for none */
	const struct stevedore
	    *storage;          /* where the object is to be stored, NULL for the default */
	struct accg_req *accg; /* accounting state, NULL until a namespace is set */
	const struct transport *transport; /* how the response leaves */
	void *transport_priv;
	struct zdp_ctx *zdc; /* the delivery processors while the body is delivered, else NULL */
	enum req_step req_step;
	enum sess_close doclose;
	unsigned resp_sendbody : 1; /* the response has a body to send */
	unsigned vxid;              /* the log's transaction id, 0 until given (ZXID_Get) */
	double t_req;               /* when the request head was complete */
	struct zcl *zcl;            /* the ZCL program the request runs */
};

/*
 * Called for each piece of the body in order: `flush` asks the callee to pass on what
 * it holds, `last` marks the final piece. A nonzero result stops the iteration.
 */
typedef int zrb_iterate_f(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len);

/*
 * Feeds the request's cached body to `func`; returns the bytes passed, or a negative
 * value when reading failed or `func` stopped the iteration.
 */
ZT_API ssize_t ZRB_Iterate(struct req *req, zrb_iterate_f *func, void *priv);

ZT_END_DECLS

#endif
