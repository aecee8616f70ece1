/*
 * Asynchronous I/O engines of the DUX4 engine: every page-aligned transfer of the library
 * goes through one. An engine is a handle with a table of seven operations; behind it sits
 * the native Linux AIO engine ("classic"), the io_uring engine ("iouring"), the
 * multi-channel engine (several engines of one kind on one descriptor), or the null engine
 * that only refuses creation.
 *
 * Submission contract (both directions, every engine): len > 0 and a multiple of 4096,
 * off a multiple of 4096, ptr non-NULL and 4096-aligned; a violation is an assertion
 * failure. Deadlines are absolute wall-clock times in seconds:
 *   when_queued < 0  do not wait for a request slot (dux4l_aio_e_again when none is free)
 *   when_queued == 0 wait for a slot without limit
 *   when_queued > 0  wait for a slot until then
 *   when_finish < 0  do not wait for the transfer (dux4l_aio_e_started once queued)
 *   when_finish == 0 wait until the transfer completes
 *   when_finish > 0  wait until then; dux4l_aio_e_timeout_detach when it passes first
 * `func` (may be NULL) is called exactly once for every request whose submitter did not get
 * the request's final outcome (started or detached), never for one whose submitter got
 * finished, errno or canceled. The buffer stays the caller's; the engine touches it only
 * while the request is in flight and never after its completion was reported.
 *
 * Completion callbacks run on the engine's thread with the request's own lock held and
 * without the engine lock. A callback may release the buffer and take locks of its own; it
 * may submit to its own engine only with negative when_queued and when_finish, and must not
 * stop or destroy its own engine.
 */
#ifndef DUX4_DUX4L_AIO_H
#define DUX4_DUX4L_AIO_H

#include <stddef.h>
#include <stdint.h>

#include "dux4/dux4l_choice.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

ZT_BEGIN_DECLS

struct dux4l_threadmaker; /* dux4l_host.h */

/* The latency and traffic counters of one asynchronous I/O engine (a store's engines add
 * into the store's set; a book's checkpoint writer uses four of the book's own). */
#define DUX4L_ZSC_AIO_FIELDS                                                                       \
	uint64_t g_io_running;                                                                     \
	uint64_t g_io_running_read;                                                                \
	uint64_t g_io_running_write;                                                               \
	uint64_t g_io_running_bytes;                                                               \
	uint64_t g_io_running_bytes_read;                                                          \
	uint64_t g_io_running_bytes_write;                                                         \
	uint64_t c_io_finished;                                                                    \
	uint64_t c_io_finished_read;                                                               \
	uint64_t c_io_finished_write;                                                              \
	uint64_t c_io_finished_bytes;                                                              \
	uint64_t c_io_finished_bytes_read;                                                         \
	uint64_t c_io_finished_bytes_write;                                                        \
	uint64_t c_io_limited;                                                                     \
	uint64_t c_io_retried; /* atomic additions */                                              \
	uint64_t g_io_queued;                                                                      \
	uint64_t g_io_queued_read;                                                                 \
	uint64_t g_io_queued_write;                                                                \
	uint64_t g_io_blocked;                                                                     \
	uint64_t g_io_blocked_read;                                                                \
	uint64_t g_io_blocked_write;                                                               \
	uint64_t c_io_read_10us;                                                                   \
	uint64_t c_io_write_10us;                                                                  \
	uint64_t c_io_read_100us;                                                                  \
	uint64_t c_io_write_100us;                                                                 \
	uint64_t c_io_read_1000us;                                                                 \
	uint64_t c_io_write_1000us;                                                                \
	uint64_t c_io_read_10000us;                                                                \
	uint64_t c_io_write_10000us;                                                               \
	uint64_t c_io_read_100000us;                                                               \
	uint64_t c_io_write_100000us;                                                              \
	uint64_t c_io_read_1000000us;                                                              \
	uint64_t c_io_write_1000000us;                                                             \
	uint64_t c_io_read_1000000us_up;                                                           \
	uint64_t c_io_write_1000000us_up;

#define DUX4L_AIO_MAGIC 0xd46d49b8U
#define DUX4L_STORE_AIO_MAGIC 0xf41d485dU

typedef enum dux4l_aio_oper { aio_read = 0, aio_write = 1 } dux4l_aio_oper;

typedef enum dux4l_aio_e_result {
	dux4l_aio_e_canceled = -4, /* the engine is stopping or stopped; errno_val 0 */
	dux4l_aio_e_again = -3,    /* no request slot became free in time; nothing submitted */
	dux4l_aio_e_timeout_detach = -2, /* submitted; the outcome goes to the callback */
	dux4l_aio_e_errno = -1,          /* the transfer failed with errno_val */
	dux4l_aio_e_started = 0,         /* queued; the outcome goes to the callback */
	dux4l_aio_e_finished = 1         /* transferred in full */
} dux4l_aio_e_result;

typedef struct dux4l_aio_result {
	dux4l_aio_e_result code;
	int errno_val;
} dux4l_aio_result;

/* error: 0 for a full transfer, a positive error number, ECANCELED at shutdown.
 * calldown_priv: the engine thread's value from the thread maker (NULL without one). */
typedef void DUX4L_aio_finish_f(int error, void *priv, void *priv2, void *calldown_priv);

/* Counters an engine updates; any pointer may be NULL (not updated). */
typedef struct dux4l_aio_counterptrs {
	uint64_t *g_io_running;
	uint64_t *g_io_running_read;
	uint64_t *g_io_running_write;
	uint64_t *g_io_running_bytes;
	uint64_t *g_io_running_bytes_read;
	uint64_t *g_io_running_bytes_write;
	uint64_t *c_io_finished;
	uint64_t *c_io_finished_read;
	uint64_t *c_io_finished_write;
	uint64_t *c_io_finished_bytes;
	uint64_t *c_io_finished_bytes_read;
	uint64_t *c_io_finished_bytes_write;
	uint64_t *c_io_limited;
	uint64_t *c_io_retried;
	uint64_t *g_io_queued;
	uint64_t *g_io_queued_read;
	uint64_t *g_io_queued_write;
	uint64_t *g_io_blocked;
	uint64_t *g_io_blocked_read;
	uint64_t *g_io_blocked_write;
	uint64_t *c_io_read_10us;
	uint64_t *c_io_write_10us;
	uint64_t *c_io_read_100us;
	uint64_t *c_io_write_100us;
	uint64_t *c_io_read_1000us;
	uint64_t *c_io_write_1000us;
	uint64_t *c_io_read_10000us;
	uint64_t *c_io_write_10000us;
	uint64_t *c_io_read_100000us;
	uint64_t *c_io_write_100000us;
	uint64_t *c_io_read_1000000us;
	uint64_t *c_io_write_1000000us;
	uint64_t *c_io_read_1000000us_up;
	uint64_t *c_io_write_1000000us_up;
} dux4l_aio_counterptrs;

/* Creation parameters, read during creation only. */
typedef struct dux4l_aio_params {
	dux4l_aio_e_engine engine;
	uint32_t channels; /* 1 for a plain engine, 2 to 8 for a multi-channel one */
	uint32_t max_io;   /* most requests in flight in the kernel (each engine adjusts it) */
	uint32_t queuelen; /* requests queued or in flight before submitters wait */
	const dux4l_aio_counterptrs *counterptrs; /* copied; NULL: no counting */
	zsync_mtx *mtx; /* the engine lock; NULL: the engine uses a mutex of its own */
} dux4l_aio_params;

struct dux4l_aio_methods;

/* The handle: the first member of every engine object. */
typedef struct dux4l_aio {
	uint32_t magic;
	const struct dux4l_aio_methods *methods;
} dux4l_aio;

typedef dux4l_aio *dux4l_aio_new_f(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
				   const char *name, const struct dux4l_threadmaker *tm);
typedef void dux4l_aio_destroy_f(dux4l_aio **paio);
typedef void dux4l_aio_stop_f(dux4l_aio *aio);
typedef dux4l_aio_result dux4l_aio_submit_f(dux4l_aio *aio, dux4l_aio_oper oper, size_t len,
					    size_t off, void *ptr, ztim_real when_queued,
					    ztim_real when_finish, DUX4L_aio_finish_f *func,
					    void *priv, void *priv2);
typedef unsigned dux4l_aio_pending_f(dux4l_aio *aio);
typedef const char *dux4l_aio_engine_f(dux4l_aio *aio);

/* The operation table. The creation slot is spelt new_ because new is reserved in C++. */
typedef struct dux4l_aio_methods {
	dux4l_aio_new_f *new_;
	dux4l_aio_destroy_f *destroy;
	dux4l_aio_stop_f *stop;
	dux4l_aio_submit_f *submit_unlock; /* engine lock held on entry; releases it */
	dux4l_aio_submit_f *submit;        /* takes the engine lock, then submit_unlock */
	dux4l_aio_pending_f *pending;      /* queued + waiting for a slot + in flight; a snapshot */
	dux4l_aio_engine_f *engine;        /* "classic" or "iouring" */
} dux4l_aio_methods;

struct dux4l_store;

/* Per-store wrapper: the store's engine and its lock. Created after the store is opened,
 * destroyed before it is closed. */
typedef struct dux4l_store_aio {
	uint32_t magic;
	zsync_mtx mtx;             /* the engine lock (of every channel) */
	struct dux4l_store *store; /* not owned; outlives the wrapper */
	dux4l_aio *aio;            /* owned */
} dux4l_store_aio;

/* Creates an engine on `fd` (not owned; open until the engine is destroyed), starts its
 * thread through `tm` (may be NULL) and returns once the thread is ready. `name` (required)
 * goes into the thread's name. NULL after a MSG_ERR message on failure. */
ZT_API dux4l_aio *DUX4L_aio_new(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
				const char *name, const struct dux4l_threadmaker *tm);
ZT_API dux4l_aio_result DUX4L_aio_read(dux4l_aio *aio, size_t len, size_t off, void *ptr,
				       ztim_real when_queued, ztim_real when_finish,
				       DUX4L_aio_finish_f *func, void *priv, void *priv2);
ZT_API dux4l_aio_result DUX4L_aio_write(dux4l_aio *aio, size_t len, size_t off, const void *ptr,
					ztim_real when_queued, ztim_real when_finish,
					DUX4L_aio_finish_f *func, void *priv, void *priv2);
/* Later submissions are refused; what is still waiting is canceled. Repeatable. */
ZT_API void DUX4L_aio_stop(dux4l_aio *aio);
/* Read without the engine lock: a snapshot. */
ZT_API unsigned DUX4L_aio_pending(dux4l_aio *aio);
ZT_API const char *DUX4L_aio_engine(dux4l_aio *aio);
/* Stops the engine when not stopped, joins its thread, frees it and clears *paio. Must not
 * be called from a completion callback of the same engine. */
ZT_API void DUX4L_aio_destroy(dux4l_aio **paio);

/* The engine of an open store, configured by the store's aio_* settings; its thread is
 * named after the store. NULL on failure (the engine reported why). */
ZT_API dux4l_store_aio *DUX4L_store_aio(const dux4l_msgtarget *target, struct dux4l_store *store,
					const struct dux4l_threadmaker *tm);
/* Offsets count from the end of the store header. */
ZT_API dux4l_aio_result DUX4L_store_aio_read(dux4l_store_aio *saio, size_t len, size_t off,
					     void *ptr, ztim_real when_queued,
					     ztim_real when_finish, DUX4L_aio_finish_f *func,
					     void *priv, void *priv2);
ZT_API dux4l_aio_result DUX4L_store_aio_write(dux4l_store_aio *saio, size_t len, size_t off,
					      const void *ptr, ztim_real when_queued,
					      ztim_real when_finish, DUX4L_aio_finish_f *func,
					      void *priv, void *priv2);
ZT_API void DUX4L_store_aio_stop(dux4l_store_aio *saio);
ZT_API const char *DUX4L_store_aio_engine(dux4l_store_aio *saio);
/* Destroys the engine and the wrapper and clears *psaio; the store stays open. */
ZT_API void DUX4L_store_aio_destroy(dux4l_store_aio **psaio);

/* io_uring capability probes: each runs at most once per process and caches its answer.
 * DUX4_IOURING_DISABLE (read once, by the first probe) lists features to switch off,
 * separated by blanks or commas, case-insensitive: "feature" or "all" (io_uring as a whole),
 * "register_ringfd", "register_buffers", "single_issuer", "coop_taskrun". */
ZT_API int DUX4L_can_iouring(void);
ZT_API int DUX4L_can_iouring_register_files(void);
ZT_API int DUX4L_can_iouring_register_ringfd(void);
ZT_API int DUX4L_can_iouring_register_buffers(void);
ZT_API int DUX4L_can_iouring_single_issuer(void);
ZT_API int DUX4L_can_iouring_coop_taskrun(void);
ZT_API void DUX4L_can_iouring_runall(void);

ZT_END_DECLS

#endif
