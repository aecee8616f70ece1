/*
 * The worker a task runs on, the session a client request belongs to, and the calling
 * thread's worker.
 */
#ifndef HOST_WORKER_H
#define HOST_WORKER_H

#include <pthread.h>
#include <stdint.h>

#include "host/lck.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct ws;

/* Counters a worker keeps for the host's statistics. */
struct wrk_stats {
	uint64_t fetch_stale_rearm; /* stale objects given new lifetimes */
};

#define WORKER_MAGIC 0x5A1F00D2
struct worker {
	unsigned magic;
	struct ws
	    *aws; /* the thread's own workspace: reservations are given back before returning */
	struct wrk_stats *stats;
	double lastused;       /* when the worker last took a task */
	unsigned seen_methods; /* ZCL_MET_* bits of the subroutines the task ran */
};

/* The calling thread's worker: pthread_getspecific(wrk_lts), NULL off a worker. */
ZT_API extern pthread_key_t wrk_lts;

#define SESS_MAGIC 0x2C2F9C5A
struct sess {
	unsigned magic;
	double timeout_idle; /* NaN: the host parameter timeout_idle applies */
	double pipe_timeout;
	struct lock mtx; /* guards what the session's requests share across threads */
};

ZT_END_DECLS

#endif
