// The request core shared by the native AIO and io_uring engines: a fixed pool of request
// slots, the queue of requests waiting for the engine thread, the list of submitters
// waiting for a free slot, the submission routine with its two deadlines, the rules by
// which the engine thread reports, gives back and starts requests, and the counters.
//
// Locks: a completion callback runs on the engine thread with its slot's mutex held and
// may take the engine lock by submitting again; so neither the engine thread nor a
// submitter ever takes a slot's mutex while it holds the engine lock.
#ifndef LIBDUX4_AIO_CORE_H
#define LIBDUX4_AIO_CORE_H

#include <stddef.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dux4/dux4l_aio.h"
#include "sys_internal.h"
#include "zeltrop/zsync.h"
#include "zeltrop/ztim.h"

#define DUX4L_AIO_REQ_MAGIC 0x69e12551U
#define DUX4L_AIO_WAITER_MAGIC 0x44fbd2e5U
#define DUX4L_AIO_BLOCK_MAGIC 0x4c5e7915U
#define DUX4L_AIO_COMMON_MAGIC 0x0e4c68fbU
#define DUX4L_AIO_PAGE 4096U

enum dux4l_aio_state : uint32_t { aio_idle = 0, aio_queued = 1, aio_busy = 2, aio_done = 3 };

struct dux4l_aio_data {
	dux4l_aio_oper oper;
	size_t off;
	size_t len;
	void *ptr;
	DUX4L_aio_finish_f *func;
	void *func_priv;
	void *func_priv2;
};

struct dux4l_aio_waiter {
	uint32_t magic;
	// Set last, with release order, by the party that ends the wait, after it has
	// signalled: once a reader sees 1 (acquire) nobody touches the waiter any more.
	int triggered;
	dux4l_aio_result result;
	zsync_cond cond;
};

struct dux4l_aio_req {
	uint32_t magic;
	dux4l_aio_state state;
	ztim_mono t_submit;
	union {
		struct {
			int iocb_idx;
		} classic;
		struct {
			size_t l;
		} rio;
	};
	dux4l_aio_data data;
	dux4l_aio_waiter *waiter;
	zsync_mtx mtx;
	dux4l_aio_req *next;
	dux4l_aio_req **prevp;
};

// The word a submitter waiting for a free slot sleeps on (a futex). The engine thread
// settles it after releasing the engine lock, so the woken submitter returns without
// taking that lock again; settling it is the engine thread's last touch of the block,
// which lives on the submitter's stack.
enum dux4l_aio_wake : uint32_t {
	aio_wake_pending = 0,   // not settled
	aio_wake_done = 1,      // settled: given a slot or canceled; the block is the submitter's
	aio_wake_sleeping = 2,  // not settled, and the submitter sleeps on the word
};

struct dux4l_aio_block {
	uint32_t magic;
	char triggered;
	char wait_on_req;
	uint32_t wake;  // dux4l_aio_wake, atomic; settled once `triggered` is set
	dux4l_aio_data *data;
	dux4l_aio_waiter *waiter;
	dux4l_aio_req *req;
	dux4l_aio_block *next;
	dux4l_aio_block **prevp;
};

// Intrusive FIFO of slots or blocks (next pointer and pointer to the previous next).
template <typename T>
struct dux4l_aio_list {
	T *first = nullptr;
	T **lastp = &first;

	void init()
	{
		first = nullptr;
		lastp = &first;
	}
	bool empty() const { return first == nullptr; }
	void push_tail(T *e)
	{
		e->next = nullptr;
		e->prevp = lastp;
		*lastp = e;
		lastp = &e->next;
	}
	void push_head(T *e)
	{
		e->next = first;
		if (first != nullptr)
			first->prevp = &e->next;
		else
			lastp = &e->next;
		first = e;
		e->prevp = &first;
	}
	void remove(T *e)
	{
		if (e->next != nullptr)
			e->next->prevp = e->prevp;
		else
			lastp = e->prevp;
		*e->prevp = e->next;
		e->next = nullptr;
		e->prevp = nullptr;
	}
	T *pop_head()
	{
		T *e = first;
		if (e != nullptr)
			remove(e);
		return e;
	}
};

using dux4l_aio_reqlist = dux4l_aio_list<dux4l_aio_req>;

struct dux4l_aio_common {
	uint32_t magic;
	int fd;
	int stop;  // 0, then 1 for good; atomic (relaxed)
	uint32_t max_io;
	uint32_t n_req;
	dux4l_aio_req *req_array;
	dux4l_aio_reqlist idle;
	uint32_t n_idle;
	dux4l_aio_reqlist queue;
	uint32_t n_queued;   // atomic (relaxed): read by pending without the lock
	uint32_t n_running;  // atomic (relaxed)
	dux4l_aio_list<dux4l_aio_block> blocked;
	uint32_t n_blocked;  // atomic (relaxed)
	// Blocks given a slot in this pass whose submitters are still to be woken, in order.
	dux4l_aio_list<dux4l_aio_block> assigned;
	zsync_mtx *mtx;
	zsync_cond cond;  // start handshake between the engine's new and its thread
	int nudge_fd;
	uint32_t nudge_needed;
	dux4l_aio_counterptrs counterptrs;
	// Submitters inside dux4l_aio_common_submit_unlock (atomic). A submitter woken by the
	// shut-down may still be on its way out when the engine thread has ended.
	uint32_t n_inside;
};

// Relaxed atomic access to the fields read without the lock.
template <typename T>
static inline T aio_ld(const T &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
static inline void aio_st(T &v, T x)
{
	__atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

// The most request slots one engine keeps: as many events as one kernel AIO context can
// ever hold (an io_uring ring holds far fewer). A larger count can only come from a
// mistyped configuration value; refusing it keeps the slot array's size far from
// overflow and from an allocation that fails or exhausts the host's memory.
#define DUX4L_AIO_MAX_SLOTS (1U << 22)

// The number of slots an engine with these parameters owns: max(max_io, queuelen).
uint32_t dux4l_aio_common_slots(const dux4l_aio_params *params);
// False, with `common` untouched and `nudge_fd` still the caller's, when the slots cannot
// be had: more than DUX4L_AIO_MAX_SLOTS, or the allocation failed.
bool dux4l_aio_common_init(dux4l_aio_common *common, int fd, int nudge_fd,
			   const dux4l_aio_params *params);
void dux4l_aio_common_fini(dux4l_aio_common *common);
// Engine lock held on entry, released on every return.
dux4l_aio_result dux4l_aio_common_submit_unlock(dux4l_aio_common *common, dux4l_aio_oper oper,
						size_t len, size_t off, void *ptr,
						ztim_real when_queued, ztim_real when_finish,
						DUX4L_aio_finish_f *func, void *func_priv,
						void *func_priv2) ZT_RELEASE(common->mtx);
// Engine thread, engine lock held: gives free slots to waiting submitters, oldest first.
// Their submitters are woken by dux4l_aio_common_unlock_wake, which ends the pass's hold
// of the engine lock.
void dux4l_aio_common_queue_blocked(dux4l_aio_common *common) ZT_REQUIRES(common->mtx);
// Engine thread: releases the engine lock, then wakes the submitters that were given a
// slot under it, oldest first. Woken under the lock, a submitter would only go to sleep
// again on the lock it needs to return.
void dux4l_aio_common_unlock_wake(dux4l_aio_common *common) ZT_RELEASE(common->mtx);
// Engine thread, at its very end (stop set, every held slot given back): cancels the
// waiting submitters and the queued requests.
void dux4l_aio_common_cancel(dux4l_aio_common *common, void *calldown_priv);
void dux4l_aio_common_stop(dux4l_aio_common *common);
// After the engine thread ended: waits until every submitter has left the core.
void dux4l_aio_common_wait_submitters(const dux4l_aio_common *common);
unsigned dux4l_aio_common_pending(const dux4l_aio_common *common);
void dux4l_aio_common_nudge(dux4l_aio_common *common);

// Engine-thread steps of a pass, shared by both engines.

// Engine lock not held. Reports the outcome of a busy slot (error 0 = full transfer) to
// its waiter or its callback; the slot becomes aio_done.
void dux4l_aio_common_report(dux4l_aio_req *req, int error, void *calldown_priv);
// Engine thread, engine lock not held: reports a busy slot canceled (to its waiter or
// its callback with ECANCELED) at shutdown; the slot becomes aio_done.
void dux4l_aio_common_report_canceled(dux4l_aio_req *req, void *calldown_priv);
// Engine lock held: gives a reported slot back at the head of the idle list, with the
// finished counters and latency bucket for pass time `now`.
void dux4l_aio_common_give_back(dux4l_aio_common *common, dux4l_aio_req *req, ztim_mono now)
    ZT_REQUIRES(common->mtx);
// Engine lock held, at shutdown: gives a canceled slot back at the tail of the idle list;
// only the running gauges change.
void dux4l_aio_common_give_back_canceled(dux4l_aio_common *common, dux4l_aio_req *req)
    ZT_REQUIRES(common->mtx);
// Engine lock held: the head of the queue when one may be started now (n_running <
// max_io, stop clear), else NULL. dux4l_aio_common_started marks it busy at pass time now.
dux4l_aio_req *dux4l_aio_common_next_queued(dux4l_aio_common *common) ZT_REQUIRES(common->mtx);
void dux4l_aio_common_started(dux4l_aio_common *common, dux4l_aio_req *req, ztim_mono now)
    ZT_REQUIRES(common->mtx);
// Adds a pass's retries to c_io_retried with one atomic add; no lock needed.
void dux4l_aio_common_count_retries(dux4l_aio_common *common, uint64_t n);

// Start handshake between an engine's new and its thread, shared by both engines.
struct dux4l_aio_threadctl {
	uint32_t thread_started;  // guarded by the engine lock
	pthread_t thread;
	int startup_errno;          // set by the thread before it signals the end of set-up
	const char *startup_error;  // name of the set-up step that failed
};

// Engine thread: marks its set-up as ended (successfully or not) and wakes the creator.
void dux4l_aio_signal_started(dux4l_aio_common *common, dux4l_aio_threadctl *ctl);
// Creator: starts the engine thread named `fmt` filled with `name` (cut to 63 characters)
// through the thread maker and waits until it signalled the end of its set-up.
void dux4l_aio_start_thread(dux4l_aio_common *common, dux4l_aio_threadctl *ctl,
			    const dux4l_threadmaker *tm, const char *fmt, const char *name,
			    DUX4L_bgthread_f *body, void *priv);
// Joins an engine thread; a failing join is an assertion failure.
void dux4l_aio_join_thread(dux4l_aio_threadctl *ctl);

// The operations both single-channel engines share. E has the members `aio` (the handle,
// first), `magic`, `ctl`, `mtx_owned` and `common`; Of turns a handle into the engine after
// checking both magics. The engine lock passes from submit to submit_unlock through the
// handle, which the lock annotations cannot name: those two are not checked.
template <typename E, E *(*Of)(dux4l_aio *)>
struct dux4l_aio_engine_ops {
	static dux4l_aio_result submit_unlock(dux4l_aio *aio, dux4l_aio_oper oper, size_t len,
					      size_t off, void *ptr, ztim_real when_queued,
					      ztim_real when_finish, DUX4L_aio_finish_f *func,
					      void *priv, void *priv2) ZT_NO_THREAD_SAFETY_ANALYSIS
	{
		return dux4l_aio_common_submit_unlock(&Of(aio)->common, oper, len, off, ptr,
						      when_queued, when_finish, func, priv, priv2);
	}

	static dux4l_aio_result submit(dux4l_aio *aio, dux4l_aio_oper oper, size_t len, size_t off,
				       void *ptr, ztim_real when_queued, ztim_real when_finish,
				       DUX4L_aio_finish_f *func, void *priv,
				       void *priv2) ZT_NO_THREAD_SAFETY_ANALYSIS
	{
		ZSYNC_mtx_lock(Of(aio)->common.mtx);
		return submit_unlock(aio, oper, len, off, ptr, when_queued, when_finish, func, priv,
				     priv2);
	}

	static void stop(dux4l_aio *aio) { dux4l_aio_common_stop(&Of(aio)->common); }

	static unsigned pending(dux4l_aio *aio)
	{
		return dux4l_aio_common_pending(&Of(aio)->common);
	}

	static void free_engine(E *eng)
	{
		dux4l_aio_common_fini(&eng->common);
		ZSYNC_mtx_fini(&eng->mtx_owned);
		eng->magic = 0;
		eng->aio.magic = 0;
		free(eng);
	}

	static void destroy(dux4l_aio **paio)
	{
		ZAS_assert(paio != nullptr);
		E *eng = Of(*paio);
		*paio = nullptr;
		stop(&eng->aio);
		dux4l_aio_join_thread(&eng->ctl);
		dux4l_aio_common_wait_submitters(&eng->common);
		free_engine(eng);
	}

	// Allocates the engine, sets up its core on `fd` with `params` (max_io as the engine
	// adjusted it; the engine's own mutex when params has none), lets `prepare` fill in
	// what the thread needs, starts the thread named `thread_fmt` and waits for its set-up.
	// Slots that cannot be had, or a failed set-up reported as `fail_fmt` (step, error
	// text): NULL, nothing left, `nudge_fd` closed.
	static E *create(const dux4l_msg *msg, int fd, int nudge_fd, dux4l_aio_params params,
			 uint32_t magic, const dux4l_aio_methods *methods, void (*prepare)(E *),
			 const char *thread_fmt, const char *name, const dux4l_threadmaker *tm,
			 DUX4L_bgthread_f *body, const char *fail_fmt)
	{
		auto *eng = static_cast<E *>(calloc(1, sizeof(E)));
		ZAS_assert(eng != nullptr);
		eng->magic = magic;
		ZSYNC_mtx_init(&eng->mtx_owned, dux4l_zsc_lck);
		eng->aio.magic = DUX4L_AIO_MAGIC;
		eng->aio.methods = methods;
		if (params.mtx == nullptr)
			params.mtx = &eng->mtx_owned;
		if (!dux4l_aio_common_init(&eng->common, fd, nudge_fd, &params)) {
			DUX4L_msg(msg, MSG_ERR, "Cannot allocate %u I/O requests",
				  dux4l_aio_common_slots(&params));
			dux4l_close_fd(nudge_fd);
			ZSYNC_mtx_fini(&eng->mtx_owned);
			eng->magic = 0;
			eng->aio.magic = 0;
			free(eng);
			return nullptr;
		}
		if (prepare != nullptr)
			prepare(eng);
		dux4l_aio_start_thread(&eng->common, &eng->ctl, tm, thread_fmt, name, body,
				       &eng->aio);
		if (eng->ctl.startup_errno != 0) {
			DUX4L_msg(msg, MSG_ERR, fail_fmt, eng->ctl.startup_error,
				  strerror(eng->ctl.startup_errno));
			dux4l_aio_join_thread(&eng->ctl);
			free_engine(eng);
			return nullptr;
		}
		return eng;
	}
};

// Test seam: when set, every transfer result an engine collects from the kernel passes
// through it before it is interpreted (bytes transferred, or a negative error number).
// NULL in production.
typedef long dux4l_aio_result_hook_f(const dux4l_aio_req *req, long res);
extern dux4l_aio_result_hook_f *dux4l_aio_result_hook;

static inline long dux4l_aio_filter_result(const dux4l_aio_req *req, long res)
{
	dux4l_aio_result_hook_f *hook = __atomic_load_n(&dux4l_aio_result_hook, __ATOMIC_ACQUIRE);
	return hook != nullptr ? hook(req, res) : res;
}

// The error reported for a transfer that made no progress: a read at or beyond the end
// of the file, or a zero-byte completion of any kind. Retrying it would never finish.
#define DUX4L_AIO_NO_PROGRESS_ERRNO EIO

#endif
