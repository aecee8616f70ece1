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

struct http;
struct objcore;
struct worker;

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
	unsigned res_mode;
	intmax_t resp_len;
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
