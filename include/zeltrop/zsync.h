/*
 * Wrapped mutexes and condition variables: the mutex records whether it is held and by
 * whom, and every operation asserts that discipline; a condition variable waits on a
 * chosen clock; lock and condition events go to two optional process-wide hooks.
 *
 * The wrappers are inline: each takes the caller's function, file and line last, for the
 * hooks and the assertion reporter. Use the ZSYNC_* macros below, which pass them.
 * Lock order between mutexes is each caller's business.
 */
#ifndef ZELTROP_ZSYNC_H
#define ZELTROP_ZSYNC_H

#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "zeltrop/zas.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/ztim.h"

ZT_BEGIN_DECLS

/* Host statistics classes; the wrappers only store and pass them. */
typedef struct ZSC_lck ZSC_lck;
typedef struct ZSC_cond ZSC_cond;

typedef enum zsync_mtx_event {
	ZSYNC_MTX_INIT = 0,
	ZSYNC_MTX_FINI = 1,
	ZSYNC_MTX_LOCK = 2,
	ZSYNC_MTX_LOCK_RETRY = 3, /* never sent by these wrappers */
	ZSYNC_MTX_UNLOCK = 4
} zsync_mtx_event;

typedef enum zsync_cond_event {
	ZSYNC_COND_INIT = 0,
	ZSYNC_COND_FINI = 1,
	ZSYNC_COND_SIGNAL = 2,
	ZSYNC_COND_BROADCAST = 3,
	ZSYNC_COND_WAIT_START = 4,
	ZSYNC_COND_WAIT_END = 5
} zsync_cond_event;

typedef void zsync_mtx_event_f(const char *func, const char *file, int line, zsync_mtx_event event,
			       ZSC_lck *zsc);
/* `start_atp` is one slot per wait: the same address comes with WAIT_START and WAIT_END. */
typedef void zsync_cond_event_f(const char *func, const char *file, int line,
				zsync_cond_event event, ZSC_cond *cond_zsc, ZSC_lck *mutex_zsc,
				uint32_t waiting, double *start_atp);

/* Set by the host to keep lock statistics; NULL in the storage tools. */
ZT_API extern zsync_mtx_event_f *ZSYNC_mtx_event_func;
ZT_API extern zsync_cond_event_f *ZSYNC_cond_event_func;

typedef struct ZT_CAPABILITY("mutex") zsync_mtx {
	pthread_mutex_t mtx;
	ZSC_lck *zsc;    /* reported with every event; NULL: no events */
	unsigned held;   /* 1 while held through the wrapper */
	pthread_t owner; /* last thread that took it; not cleared on unlock */
} zsync_mtx;

typedef struct zsync_cond {
	pthread_cond_t cond;
	clockid_t clock_id; /* CLOCK_REALTIME or CLOCK_MONOTONIC, fixed at init */
	uint32_t waiting;   /* threads inside a wait; changed with the mutex held */
	ZSC_cond *zsc;
} zsync_cond;

/* Initialises `cond` on clock `*idp`. Both pointers non-NULL. */
ZT_API void ZSYNC_cond_clock_init(pthread_cond_t *cond, clockid_t *idp, const char *func,
				  const char *file, int line);

#define ZSYNC__call(call, text, func, file, line)                                                  \
	do {                                                                                       \
		int zsync_err_ = (call);                                                           \
		if (zsync_err_ != 0) {                                                             \
			errno = zsync_err_;                                                        \
			ZAS_Fail(func, file, line, text, ZAS_WRONG);                               \
		}                                                                                  \
	} while (0)
#define ZSYNC__assert(e, func, file, line)                                                         \
	do {                                                                                       \
		if (!(e))                                                                          \
			ZAS_Fail(func, file, line, #e, ZAS_ASSERT);                                \
	} while (0)

/* What each wrapper does to the lock, for the lock annotations; the wrappers themselves are
 * not checked (the pthread calls inside carry no annotations). */
#define ZSYNC__LOC_ARGS const char *func, const char *file, int line
static inline void ZSYNC_mtx__lock(zsync_mtx *m, ZSYNC__LOC_ARGS)
    ZT_ACQUIRE(m) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline int ZSYNC_mtx__trylock(zsync_mtx *m, ZSYNC__LOC_ARGS)
    ZT_TRY_ACQUIRE(1, m) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline void ZSYNC_mtx__unlock(zsync_mtx *m, ZSYNC__LOC_ARGS)
    ZT_RELEASE(m) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline void ZSYNC_mtx__assert_held(const zsync_mtx *m, ZSYNC__LOC_ARGS)
    ZT_ASSERT_CAPABILITY(m) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline int zsync__cond_wait(zsync_cond *c, zsync_mtx *m, const struct timespec *abstime,
				   ZSYNC__LOC_ARGS) ZT_REQUIRES(m) ZT_NO_THREAD_SAFETY_ANALYSIS;
static inline void ZSYNC_cond__wait(zsync_cond *c, zsync_mtx *m, ZSYNC__LOC_ARGS) ZT_REQUIRES(m);
static inline int ZSYNC_cond__timedwait(zsync_cond *c, zsync_mtx *m, const struct timespec *abstime,
					ZSYNC__LOC_ARGS) ZT_REQUIRES(m);
static inline int ZSYNC_cond__timedwait_real(zsync_cond *c, zsync_mtx *m, double realtime,
					     ZSYNC__LOC_ARGS) ZT_REQUIRES(m);
static inline int ZSYNC_cond__timedwait_mono(zsync_cond *c, zsync_mtx *m, double deadline,
					     ZSYNC__LOC_ARGS) ZT_REQUIRES(m);
static inline int ZSYNC_cond__wait_until_mono(zsync_cond *c, zsync_mtx *m, double deadline,
					      ZSYNC__LOC_ARGS) ZT_REQUIRES(m);
static inline int ZSYNC_cond__zwait_real(zsync_cond *c, zsync_mtx *m, double deadline,
					 ZSYNC__LOC_ARGS) ZT_REQUIRES(m);
#undef ZSYNC__LOC_ARGS

static inline void zsync__mtx_event(zsync_mtx *m, zsync_mtx_event ev, const char *func,
				    const char *file, int line)
{
	if (m->zsc != NULL && ZSYNC_mtx_event_func != NULL)
		ZSYNC_mtx_event_func(func, file, line, ev, m->zsc);
}

static inline void zsync__cond_event(zsync_cond *c, zsync_cond_event ev, ZSC_lck *mzsc,
				     uint32_t waiting, double *start_atp, const char *func,
				     const char *file, int line)
{
	if (c->zsc != NULL && ZSYNC_cond_event_func != NULL)
		ZSYNC_cond_event_func(func, file, line, ev, c->zsc, mzsc, waiting, start_atp);
}

static inline void ZSYNC_mtx__init(zsync_mtx *m, ZSC_lck *zsc, const char *func, const char *file,
				   int line)
{
	ZSYNC__call(pthread_mutex_init(&m->mtx, NULL),
		    "(pthread_mutex_init(&m->mtx, ((void *)0))) failed", func, file, line);
	m->zsc = zsc;
	m->held = 0;
	zsync__mtx_event(m, ZSYNC_MTX_INIT, func, file, line);
}

static inline void ZSYNC_mtx__fini(zsync_mtx *m, const char *func, const char *file, int line)
{
	ZSYNC__assert(!m->held, func, file, line);
	ZSYNC__call(pthread_mutex_destroy(&m->mtx), "(pthread_mutex_destroy(&m->mtx)) failed", func,
		    file, line);
	zsync__mtx_event(m, ZSYNC_MTX_FINI, func, file, line);
	m->zsc = NULL;
}

static inline void ZSYNC_mtx__lock(zsync_mtx *m, const char *func, const char *file, int line)
{
	ZSYNC__call(pthread_mutex_lock(&m->mtx), "(pthread_mutex_lock(&m->mtx)) failed", func, file,
		    line);
	ZSYNC__assert(!m->held, func, file, line);
	m->held = 1;
	m->owner = pthread_self();
	zsync__mtx_event(m, ZSYNC_MTX_LOCK, func, file, line);
}

/* 1 when taken, 0 when another thread holds it. */
static inline int ZSYNC_mtx__trylock(zsync_mtx *m, const char *func, const char *file, int line)
{
	int err = pthread_mutex_trylock(&m->mtx);
	if (err == EBUSY)
		return 0;
	ZSYNC__call(err, "(pthread_mutex_trylock(&m->mtx)) failed", func, file, line);
	ZSYNC__assert(!m->held, func, file, line);
	m->held = 1;
	m->owner = pthread_self();
	zsync__mtx_event(m, ZSYNC_MTX_LOCK, func, file, line);
	return 1;
}

static inline void ZSYNC_mtx__unlock(zsync_mtx *m, const char *func, const char *file, int line)
{
	zsync__mtx_event(m, ZSYNC_MTX_UNLOCK, func, file, line);
	ZSYNC__assert(m->held, func, file, line);
	ZSYNC__assert(pthread_equal(m->owner, pthread_self()), func, file, line);
	m->held = 0;
	ZSYNC__call(pthread_mutex_unlock(&m->mtx), "(pthread_mutex_unlock(&m->mtx)) failed", func,
		    file, line);
}

static inline void ZSYNC_mtx__assert_held(const zsync_mtx *m, const char *func, const char *file,
					  int line)
{
	ZSYNC__assert(m->held, func, file, line);
	ZSYNC__assert(pthread_equal(m->owner, pthread_self()), func, file, line);
}

static inline void ZSYNC_cond__init(zsync_cond *c, clockid_t clock_id, ZSC_cond *zsc,
				    const char *func, const char *file, int line)
{
	c->clock_id = clock_id;
	ZSYNC_cond_clock_init(&c->cond, &c->clock_id, func, file, line);
	c->waiting = 0;
	c->zsc = zsc;
	zsync__cond_event(c, ZSYNC_COND_INIT, NULL, 0, NULL, func, file, line);
}

static inline void ZSYNC_cond__fini(zsync_cond *c, const char *func, const char *file, int line)
{
	ZSYNC__assert(c->waiting == 0, func, file, line);
	ZSYNC__call(pthread_cond_destroy(&c->cond), "(pthread_cond_destroy(&c->cond)) failed", func,
		    file, line);
	zsync__cond_event(c, ZSYNC_COND_FINI, NULL, 0, NULL, func, file, line);
}

static inline void ZSYNC_cond__signal(zsync_cond *c, const char *func, const char *file, int line)
{
	ZSYNC__call(pthread_cond_signal(&c->cond), "(pthread_cond_signal(&c->cond)) failed", func,
		    file, line);
	zsync__cond_event(c, ZSYNC_COND_SIGNAL, NULL, 0, NULL, func, file, line);
}

static inline void ZSYNC_cond__broadcast(zsync_cond *c, const char *func, const char *file,
					 int line)
{
	ZSYNC__call(pthread_cond_broadcast(&c->cond), "(pthread_cond_broadcast(&c->cond)) failed",
		    func, file, line);
	zsync__cond_event(c, ZSYNC_COND_BROADCAST, NULL, c->waiting, NULL, func, file, line);
}

/* Shared bookkeeping of the waits; `abstime` NULL waits without deadline.
 * Returns the pthread result. */
static inline int zsync__cond_wait(zsync_cond *c, zsync_mtx *m, const struct timespec *abstime,
				   const char *func, const char *file, int line)
{
	double start = 0;
	int err;

	ZSYNC__assert(m != NULL, func, file, line);
	ZSYNC__assert(m->held, func, file, line);
	ZSYNC__assert(pthread_equal(m->owner, pthread_self()), func, file, line);
	zsync__cond_event(c, ZSYNC_COND_WAIT_START, m->zsc, 0, &start, func, file, line);
	m->held = 0;
	c->waiting++;
	if (abstime == NULL) {
		err = pthread_cond_wait(&c->cond, &m->mtx);
		ZSYNC__assert(err == 0 || err == EINTR, func, file, line);
	} else {
		err = pthread_cond_timedwait(&c->cond, &m->mtx, abstime);
	}
	ZSYNC__assert(!m->held, func, file, line);
	m->held = 1;
	m->owner = pthread_self();
	ZSYNC__assert(c->waiting > 0, func, file, line);
	c->waiting--;
	zsync__cond_event(c, ZSYNC_COND_WAIT_END, m->zsc, 0, &start, func, file, line);
	return err;
}

static inline void ZSYNC_cond__wait(zsync_cond *c, zsync_mtx *m, const char *func, const char *file,
				    int line)
{
	(void)zsync__cond_wait(c, m, NULL, func, file, line);
}

/* Waits until `abstime` on the condition's clock: 0 on timeout, 1 when woken (spurious
 * wake-ups included: callers re-check their condition). */
static inline int ZSYNC_cond__timedwait(zsync_cond *c, zsync_mtx *m, const struct timespec *abstime,
					const char *func, const char *file, int line)
{
	int err = zsync__cond_wait(c, m, abstime, func, file, line);
	if (err == ETIMEDOUT)
		return 0;
	ZSYNC__assert(err == 0 || err == EINTR, func, file, line);
	return 1;
}

static inline double ZSYNC_mono_to_real(double t)
{
	return t - ZTIM_mono() + ZTIM_real();
}

/* Precondition: a CLOCK_REALTIME condition; `realtime` is a wall-clock deadline. */
static inline int ZSYNC_cond__timedwait_real(zsync_cond *c, zsync_mtx *m, double realtime,
					     const char *func, const char *file, int line)
{
	struct timespec ts;

	ZSYNC__assert(c->clock_id == CLOCK_REALTIME, func, file, line);
	ts = ZTIM_timespec(realtime);
	ZSYNC__assert(ts.tv_sec >= 0, func, file, line);
	ZSYNC__assert(ts.tv_nsec >= 0, func, file, line);
	return ZSYNC_cond__timedwait(c, m, &ts, func, file, line);
}

/* `deadline` is monotonic time and not infinite. */
static inline int ZSYNC_cond__timedwait_mono(zsync_cond *c, zsync_mtx *m, double deadline,
					     const char *func, const char *file, int line)
{
	struct timespec ts;

	ZSYNC__assert(!isinf(deadline), func, file, line);
	if (c->clock_id == CLOCK_MONOTONIC) {
		ts = ZTIM_timespec(deadline);
		ZSYNC__assert(ts.tv_sec >= 0, func, file, line);
		ZSYNC__assert(ts.tv_nsec >= 0, func, file, line);
		return ZSYNC_cond__timedwait(c, m, &ts, func, file, line);
	}
	if (c->clock_id == CLOCK_REALTIME)
		return ZSYNC_cond__timedwait_real(c, m, ZSYNC_mono_to_real(deadline), func, file,
						  line);
	ZSYNC__assert(c->clock_id == CLOCK_MONOTONIC, func, file, line);
	return 0;
}

/* An infinite deadline waits without one and returns 1. */
static inline int ZSYNC_cond__wait_until_mono(zsync_cond *c, zsync_mtx *m, double deadline,
					      const char *func, const char *file, int line)
{
	if (isinf(deadline)) {
		ZSYNC_cond__wait(c, m, func, file, line);
		return 1;
	}
	return ZSYNC_cond__timedwait_mono(c, m, deadline, func, file, line);
}

/* A deadline of 0 waits without one and returns 1. */
static inline int ZSYNC_cond__zwait_real(zsync_cond *c, zsync_mtx *m, double deadline,
					 const char *func, const char *file, int line)
{
	if (deadline == 0) {
		ZSYNC_cond__wait(c, m, func, file, line);
		return 1;
	}
	return ZSYNC_cond__timedwait_real(c, m, deadline, func, file, line);
}

#define ZSYNC_LOC __func__, ZAS_FILE, __LINE__
#define ZSYNC_mtx_init(m, zsc) ZSYNC_mtx__init(m, zsc, ZSYNC_LOC)
#define ZSYNC_mtx_fini(m) ZSYNC_mtx__fini(m, ZSYNC_LOC)
#define ZSYNC_mtx_lock(m) ZSYNC_mtx__lock(m, ZSYNC_LOC)
#define ZSYNC_mtx_trylock(m) ZSYNC_mtx__trylock(m, ZSYNC_LOC)
#define ZSYNC_mtx_unlock(m) ZSYNC_mtx__unlock(m, ZSYNC_LOC)
#define ZSYNC_mtx_assert_held(m) ZSYNC_mtx__assert_held(m, ZSYNC_LOC)
#define ZSYNC_cond_init(c, clk, zsc) ZSYNC_cond__init(c, clk, zsc, ZSYNC_LOC)
#define ZSYNC_cond_fini(c) ZSYNC_cond__fini(c, ZSYNC_LOC)
#define ZSYNC_cond_signal(c) ZSYNC_cond__signal(c, ZSYNC_LOC)
#define ZSYNC_cond_broadcast(c) ZSYNC_cond__broadcast(c, ZSYNC_LOC)
#define ZSYNC_cond_wait(c, m) ZSYNC_cond__wait(c, m, ZSYNC_LOC)
#define ZSYNC_cond_timedwait(c, m, ts) ZSYNC_cond__timedwait(c, m, ts, ZSYNC_LOC)
#define ZSYNC_cond_timedwait_real(c, m, t) ZSYNC_cond__timedwait_real(c, m, t, ZSYNC_LOC)
#define ZSYNC_cond_timedwait_mono(c, m, t) ZSYNC_cond__timedwait_mono(c, m, t, ZSYNC_LOC)
#define ZSYNC_cond_wait_until_mono(c, m, t) ZSYNC_cond__wait_until_mono(c, m, t, ZSYNC_LOC)
#define ZSYNC_cond_zwait_real(c, m, t) ZSYNC_cond__zwait_real(c, m, t, ZSYNC_LOC)

ZT_END_DECLS

#endif
