/*
 * The host's request engine as a module that makes sub-requests uses it: requests made
 * on a client's session, run through the request flow on a worker, parked while the
 * object they look up is fetched elsewhere, and delivered through their transport; with
 * the session and program references, transaction ids, logs and step accounting that go
 * with them.
 *
 * A request's first run (CNT_Request at R_STP_RECV) always disembarks: parked at
 * R_STP_LOOKUP without a worker (continued through its transport's `reembark` from the
 * thread that completes the object), or ready at R_STP_TRANSMIT without having
 * delivered. Run again at R_STP_TRANSMIT it delivers through the transport's `deliver`
 * and finishes (REQ_FSM_DONE).
 */
#ifndef HOST_CNT_H
#define HOST_CNT_H

#include <stdint.h>

#include "host/req.h"
#include "host/worker.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zcl;
struct zsl_log;

/* A new request on session `sp`, on worker `wrk`, with a workspace, log and heads of its
 * own; never NULL. Released with Req_Release once it left its worker. */
ZT_API struct req *Req_New(struct worker *wrk, struct sess *sp);
ZT_API void Req_Release(struct req *req);
/* Charges the request's byte counts to the worker's statistics. */
ZT_API void Req_AcctLogCharge(struct wrk_stats *stats, struct req *req);

/* Session references: a session lives while a request holds one. */
ZT_API void SES_Ref(struct sess *sp);
ZT_API void SES_Rel(struct sess *sp);

/* A new transaction id with `marker` (0x40000000 for a request) in its upper bits. */
ZT_API unsigned ZXID_Get(struct worker *wrk, unsigned marker);
/* Ends a transaction's log: nothing more may be written to it. */
ZT_API void ZSL_End(struct zsl_log *log);

/* References on a ZCL program, held by each request that runs it. */
ZT_API void ZCL_Ref(struct zcl *zcl);
ZT_API void ZCL_Rel(struct zcl **zclp);
/* Opens the request's task-private storage (ZRT_priv_task) before its first run. */
ZT_API void ZCL_TaskEnter(struct req *req);

/* The calling thread's current request. */
ZT_API void THR_SetRequest(struct req *req);

/* Puts the request on worker `wrk` for its next run. */
ZT_API void CNT_Embark(struct worker *wrk, struct req *req);
/* Runs the request's flow from its step until it finishes or disembarks. */
ZT_API enum req_fsm_nxt CNT_Request(struct req *req);
/* Precondition: the request was parked and the completion of its object woke it. */
ZT_API void HSH_AssertWakeUp(struct req *req);

/* Step accounting of the worker's tasks. */
#define ZST_ESI_DISPATCH 30u
#define ZST_ESI_WAITING 31u
#define ZST_ESI_TRANSMIT 32u
/* The worker's accounting moves to `req` (its record made when it has none) at `step`. */
ZT_API void ZST_TaskSwitch(struct worker *wrk, struct req *req, unsigned step);
/* The request's record enters `step` at time `t`. */
ZT_API void ZST_Enter(struct req *req, unsigned step, double t);
/* Records the request's and its parent's transaction ids. */
ZT_API void ZST_TaskId(struct req *req, unsigned xid, unsigned parent_xid);
ZT_API void ZST_Pause(struct req *req, unsigned step);
ZT_API void ZST_Resume(struct req *req);
ZT_API void ZST_Step(struct req *req, unsigned step);
/* Closes the request's record. */
ZT_API void ZST_Stop(struct req *req);
/* Nonzero while the request has a step record. */
ZT_API int ZST_Active(const struct req *req);

ZT_END_DECLS

#endif
