// The request core of the native AIO and io_uring engines.
#include "aio_core.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys_internal.h"

// Moves transfers through a fixed array of slots, shared by submitters and an engine thread. A
// submitter queues an idle slot or, when there is none, may wait on a block in its own stack frame
// until the thread assigns one. The thread takes queued slots, marks them started, reports their
// results and gives them back, which lets it serve blocked submitters. The engine lock guards the
// lists and counts, while a slot's own mutex guards its waiter and the callback. For shutdown,
// stop comes first, then cancel, and fini requires that all slots are idle again.
dux4l_aio_result_hook_f *dux4l_aio_result_hook = nullptr;

namespace {

// Relaxed atomic additions: a counter set may be shared with updaters outside the engine
// lock (a book's checkpoint writer shares its slot table byte count with the book).
void ctr_add(uint64_t *p, uint64_t d)
{
	// A null pointer means that this counter is not kept; an engine created without counters has
	// only null ones.
	if (p != nullptr)
		__atomic_add_fetch(p, d, __ATOMIC_RELAXED);
}

void ctr_sub(uint64_t *p, uint64_t d)
{
	if (p != nullptr)
		__atomic_sub_fetch(p, d, __ATOMIC_RELAXED);
}

// A separate load and store, not one atomic addition: two writers at once could lose a step, so
// callers hold the engine lock. The atomic accesses serve readers without the lock, such as
// dux4l_aio_common_pending.
void inc(uint32_t &v)
{
	aio_st(v, aio_ld(v) + 1);
}

void dec(uint32_t &v)
{
	// The counts are unsigned, so a step below zero would wrap to a huge number.
	ZAS_assert(aio_ld(v) > 0);
	aio_st(v, aio_ld(v) - 1);
}

bool is_read(const dux4l_aio_data &d)
{
	return d.oper == aio_read;
}

void ctr_queued(dux4l_aio_counterptrs &c, const dux4l_aio_data &d, bool up)
{
	uint64_t *dir = is_read(d) ? c.g_io_queued_read : c.g_io_queued_write;
	if (up) {
		ctr_add(c.g_io_queued, 1);
		ctr_add(dir, 1);
	} else {
		ctr_sub(c.g_io_queued, 1);
		ctr_sub(dir, 1);
	}
}

void ctr_blocked(dux4l_aio_counterptrs &c, const dux4l_aio_data &d, bool up)
{
	uint64_t *dir = is_read(d) ? c.g_io_blocked_read : c.g_io_blocked_write;
	if (up) {
		ctr_add(c.g_io_blocked, 1);
		ctr_add(dir, 1);
	} else {
		ctr_sub(c.g_io_blocked, 1);
		ctr_sub(dir, 1);
	}
}

// The step down subtracts the length found in the data at that time, so a slot's data must stay
// unchanged from start to give-back or the byte gauges drift.
void ctr_running(dux4l_aio_counterptrs &c, const dux4l_aio_data &d, bool up)
{
	bool rd = is_read(d);
	uint64_t *dir = rd ? c.g_io_running_read : c.g_io_running_write;
	uint64_t *dir_bytes = rd ? c.g_io_running_bytes_read : c.g_io_running_bytes_write;
	if (up) {
		ctr_add(c.g_io_running, 1);
		ctr_add(dir, 1);
		ctr_add(c.g_io_running_bytes, d.len);
		ctr_add(dir_bytes, d.len);
	} else {
		ctr_sub(c.g_io_running, 1);
		ctr_sub(dir, 1);
		ctr_sub(c.g_io_running_bytes, d.len);
		ctr_sub(dir_bytes, d.len);
	}
}

// Upper bounds are inclusive and in seconds: 0.00005 fails the first test, passes the second and
// lands in the 100us bucket. The pointer returned may be null, which ctr_add accepts.
uint64_t *latency_bucket(dux4l_aio_counterptrs &c, bool rd, ztim_dur latency)
{
	if (latency <= 0.00001)
		return rd ? c.c_io_read_10us : c.c_io_write_10us;
	if (latency <= 0.0001)
		return rd ? c.c_io_read_100us : c.c_io_write_100us;
	if (latency <= 0.001)
		return rd ? c.c_io_read_1000us : c.c_io_write_1000us;
	if (latency <= 0.01)
		return rd ? c.c_io_read_10000us : c.c_io_write_10000us;
	if (latency <= 0.1)
		return rd ? c.c_io_read_100000us : c.c_io_write_100000us;
	if (latency <= 1)
		return rd ? c.c_io_read_1000000us : c.c_io_write_1000000us;
	return rd ? c.c_io_read_1000000us_up : c.c_io_write_1000000us_up;
}

void waiter_init(dux4l_aio_waiter *w)
{
	w->magic = DUX4L_AIO_WAITER_MAGIC;
	w->triggered = 0;
	// The result a blocked submitter returns when it was given a slot but does not wait for the
	// transfer.
	w->result = {dux4l_aio_e_started, 0};
	ZSYNC_cond_init(&w->cond, CLOCK_REALTIME, dux4l_zsc_cond);
}

// Leaves the result alone, which callers still read after this.
void waiter_fini(dux4l_aio_waiter *w)
{
	ZSYNC_cond_fini(&w->cond);
	w->magic = 0;
}

bool waiter_triggered(const dux4l_aio_waiter *w)
{
	// Pairs with the release store in waiter_trigger: whoever sees the flag also sees the result
	// written before it.
	return __atomic_load_n(&w->triggered, __ATOMIC_ACQUIRE) != 0;
}

// Ends a submitter's wait for the transfer. The triggered flag is stored last: once the
// submitter sees it, nothing here touches the waiter any more, so it may return at once.
void waiter_trigger(dux4l_aio_req *req, dux4l_aio_result result)
{
	dux4l_aio_waiter *w = req->waiter;
	ZAS_check_obj(w, DUX4L_AIO_WAITER_MAGIC);
	w->result = result;
	// Cleared so that the slot can be given back and reused; both steps assert that no waiter is
	// left.
	req->waiter = nullptr;
	// Signalling before the flag is set loses no wake-up: a submitter asleep on the condition
	// needs the slot's mutex to go on, and the reporting thread holds it until the flag is stored.
	ZSYNC_cond_signal(&w->cond);
	__atomic_store_n(&w->triggered, 1, __ATOMIC_RELEASE);
}

long futex(uint32_t *word, int op, uint32_t val, const struct timespec *abstime)
{
	return syscall(SYS_futex, word, op, val, abstime, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Submitter: sleeps while its block's word is not settled, until the absolute wall-clock
// time `deadline` when it is given. False once the deadline passed; true when settled or
// woken (which may be spurious: the caller checks again).
bool wake_sleep(dux4l_aio_block *block, const struct timespec *deadline)
{
	uint32_t w = aio_wake_pending;
	// Announces the sleep, so that the engine thread knows a wake-up call is needed. After an
	// earlier spurious wake-up the word already says sleeping; the exchange then fails and the
	// wait goes ahead all the same.
	if (!__atomic_compare_exchange_n(&block->wake, &w, (uint32_t)aio_wake_sleeping, false,
					 __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE) &&
	    w == aio_wake_done)
		return true;
	// The kernel sleeps only if the word still says sleeping, so a settle that slips in after the
	// exchange makes the call return at once.
	long r = futex(&block->wake, FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME,
		       aio_wake_sleeping, deadline);
	return r == 0 || errno != ETIMEDOUT;
}

bool wake_settled(dux4l_aio_block *block)
{
	return __atomic_load_n(&block->wake, __ATOMIC_ACQUIRE) == aio_wake_done;
}

// Engine thread: the last touch of the block. The wake-up after the exchange only names
// the address: when the submitter has left meanwhile it reaches nobody, or at worst wakes a
// later futex waiter at that address spuriously, which every futex waiter tolerates.
void wake_settle(dux4l_aio_block *block)
{
	uint32_t *word = &block->wake;
	// The system call is made only if the submitter had announced its sleep; otherwise it will
	// find the settled word by itself.
	if (__atomic_exchange_n(word, (uint32_t)aio_wake_done, __ATOMIC_RELEASE) ==
	    aio_wake_sleeping)
		(void)futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void req_check(const dux4l_aio_req *req)
{
	ZAS_check_obj(req, DUX4L_AIO_REQ_MAGIC);
}

void common_check(const dux4l_aio_common *common)
{
	ZAS_check_obj(common, DUX4L_AIO_COMMON_MAGIC);
}

}  // namespace

uint32_t dux4l_aio_common_slots(const dux4l_aio_params *params)
{
	// At least max_io slots, so that as many transfers can run at once: max_io 64 with queuelen 16
	// gives 64 slots, with queuelen 256 it gives 256.
	return params->max_io > params->queuelen ? params->max_io : params->queuelen;
}

// Returns false before it has written to `common`, so after a failure there is nothing to undo and
// the nudge descriptor still belongs to the caller.
bool dux4l_aio_common_init(dux4l_aio_common *common, int fd, int nudge_fd,
			   const dux4l_aio_params *params)
{
	ZAS_assert(params != nullptr);
	ZAS_assert(params->mtx != nullptr);
	ZAS_assert(params->max_io > 0);
	uint32_t n_req = dux4l_aio_common_slots(params);
	static_assert((size_t)DUX4L_AIO_MAX_SLOTS <= SIZE_MAX / sizeof(dux4l_aio_req),
		      "the slot array's size must not overflow");
	if (n_req > DUX4L_AIO_MAX_SLOTS)
		return false;
	auto *req_array = static_cast<dux4l_aio_req *>(calloc(n_req, sizeof(dux4l_aio_req)));
	if (req_array == nullptr)
		return false;
	memset(static_cast<void *>(common), 0, sizeof(*common));
	common->magic = DUX4L_AIO_COMMON_MAGIC;
	common->idle.init();
	common->queue.init();
	common->blocked.init();
	common->assigned.init();
	common->mtx = params->mtx;
	ZSYNC_cond_init(&common->cond, CLOCK_REALTIME, dux4l_zsc_cond);
	// Without a counter set the pointers stay null from the memset, and the counter helpers skip
	// them.
	if (params->counterptrs != nullptr)
		common->counterptrs = *params->counterptrs;
	common->fd = fd;
	common->nudge_fd = nudge_fd;
	common->max_io = params->max_io;
	common->n_req = n_req;
	common->req_array = req_array;
	for (uint32_t i = 0; i < common->n_req; i++) {
		dux4l_aio_req *req = &common->req_array[i];
		req->magic = DUX4L_AIO_REQ_MAGIC;
		ZSYNC_mtx_init(&req->mtx, dux4l_zsc_lck);
		req->state = aio_idle;
		common->idle.push_tail(req);
		common->n_idle++;
	}
	return true;
}

// Needs an engine at rest: nothing queued, blocked or assigned, and each slot idle. It closes the
// nudge descriptor given at init but leaves `fd` open.
void dux4l_aio_common_fini(dux4l_aio_common *common)
{
	common_check(common);
	ZAS_assert(common->queue.empty());
	ZAS_assert(common->blocked.empty());
	ZAS_assert(common->assigned.empty());
	ZAS_assert(common->n_idle == common->n_req);
	for (uint32_t i = 0; i < common->n_req; i++) {
		dux4l_aio_req *req = &common->req_array[i];
		req_check(req);
		ZAS_assert(req->state == aio_idle);
		ZSYNC_mtx_lock(&req->mtx);
		ZAS_assert(req->waiter == nullptr);
		ZSYNC_mtx_unlock(&req->mtx);
		ZSYNC_mtx_fini(&req->mtx);
		req->magic = 0;
	}
	free(common->req_array);
	common->req_array = nullptr;
	ZAS_assert(common->nudge_fd >= 0);
	ZAS_assert(close(common->nudge_fd) == 0);
	common->nudge_fd = -1;
	ZSYNC_cond_fini(&common->cond);
	common->magic = 0;
}

namespace {

// Entered with the engine lock held and left without it on every path. A negative when_queued
// refuses to wait for a slot, zero waits without limit, and a positive value is an absolute
// wall-clock deadline. when_finish works the same way for the transfer: negative returns as soon
// as the request is queued and leaves the result to the callback.
dux4l_aio_result common_submit(dux4l_aio_common *common, dux4l_aio_oper oper, size_t len,
			       size_t off, void *ptr, ztim_real when_queued, ztim_real when_finish,
			       DUX4L_aio_finish_f *func, void *func_priv, void *func_priv2)
    ZT_RELEASE(common->mtx)
{
	ZAS_assert(len > 0);
	ZAS_assert(len % DUX4L_AIO_PAGE == 0);
	ZAS_assert(off % DUX4L_AIO_PAGE == 0);
	ZAS_assert(ptr != nullptr);
	ZAS_assert((uintptr_t)ptr % DUX4L_AIO_PAGE == 0);

	if (aio_ld(common->stop)) {
		ZSYNC_mtx_unlock(common->mtx);
		return {dux4l_aio_e_canceled, 0};
	}

	dux4l_aio_data data = {oper, off, len, ptr, func, func_priv, func_priv2};
	// Lives in this stack frame while a slot or block may point to it, so the function returns
	// only after it was triggered, detached or never attached.
	dux4l_aio_waiter waiter;
	dux4l_aio_req *req;

	if (common->n_idle > 0) {
		req = common->idle.pop_head();
		req_check(req);
		ZAS_assert(req->state == aio_idle);
		ZAS_assert(req->waiter == nullptr);
		common->n_idle--;
		if (when_finish >= 0) {
			// Attached before the lock is released, since the engine thread may take and finish
			// the request right after that.
			waiter_init(&waiter);
			req->waiter = &waiter;
		}
		req->state = aio_queued;
		req->data = data;
		common->queue.push_tail(req);
		inc(common->n_queued);
		ZAS_assert(common->n_queued <= common->n_req);
		ctr_queued(common->counterptrs, data, true);
		bool nudge = false;
		// A nudge is written only if the engine thread asked for one and has room to start a
		// transfer. Clearing the flag under the lock leaves one submitter to write it.
		if (common->n_running < common->max_io && common->nudge_needed) {
			common->nudge_needed = 0;
			nudge = true;
		}
		// Counts a request that cannot start at once. The new one is already in n_queued: with
		// max_io 8, 6 running and 3 queued, 9 > 8 counts.
		if (common->n_queued + common->n_running > common->max_io)
			ctr_add(common->counterptrs.c_io_limited, 1);
		ZSYNC_mtx_unlock(common->mtx);
		if (nudge)
			dux4l_aio_common_nudge(common);
	} else {
		if (when_queued < 0) {
			ZSYNC_mtx_unlock(common->mtx);
			return {dux4l_aio_e_again, 0};
		}
		waiter_init(&waiter);
		dux4l_aio_block block = {};
		block.magic = DUX4L_AIO_BLOCK_MAGIC;
		// Tells the engine thread whether to attach the waiter and hand back the slot. If not,
		// block.req stays null even after a slot was assigned.
		block.wait_on_req = when_finish >= 0;
		block.data = &data;
		block.waiter = &waiter;
		block.wake = aio_wake_pending;
		common->blocked.push_tail(&block);
		inc(common->n_blocked);
		ctr_blocked(common->counterptrs, data, true);
		struct timespec deadline_ts;
		const struct timespec *deadline = nullptr;
		if (when_queued > 0) {
			deadline_ts = ZTIM_timespec(when_queued);
			deadline = &deadline_ts;
		}
		// The engine lock is held whenever the block's state is tested, except for the
		// settled word: the engine thread settles it last, after the state it publishes.
		// Every way out of the loop has released the lock.
		bool expired = false;
		for (;;) {
			// An assignment wins over an expired deadline or a stop: the slot already carries this
			// request, so it can no longer be withdrawn.
			if (block.triggered || expired || aio_ld(common->stop)) {
				const bool triggered = block.triggered != 0;
				if (!triggered) {
					ZAS_assert(block.req == nullptr);
					// Taken off the list under the lock, after which the engine thread cannot
					// reach this stack frame through it.
					common->blocked.remove(&block);
					dec(common->n_blocked);
					ctr_blocked(common->counterptrs, data, false);
					waiter.result = {dux4l_aio_e_again, 0};
				}
				ZSYNC_mtx_unlock(common->mtx);
				// Given a slot while this submitter was on its way back: the engine
				// thread is between releasing the lock and settling the word.
				while (triggered && !wake_settled(&block))
					(void)wake_sleep(&block, nullptr);
				break;
			}
			ZSYNC_mtx_unlock(common->mtx);
			expired = !wake_sleep(&block, deadline);
			// A settled block is already off the lists, so the lock is not needed again.
			if (wake_settled(&block))
				break;
			ZSYNC_mtx_lock(common->mtx);
		}
		block.magic = 0;
		req = block.req;
		// Either no slot was obtained, or one was but the caller does not wait for the transfer;
		// the waiter's result tells which.
		if (req == nullptr) {
			waiter_fini(&waiter);
			return waiter.result;
		}
		req_check(req);
	}

	if (when_finish < 0)
		return {dux4l_aio_e_started, 0};
	// The slot's mutex is taken only now, without the engine lock: a completion callback
	// holds its slot's mutex and may take the engine lock to submit again, so no thread
	// ever takes them the other way round. The transfer may have been reported meanwhile
	// (and the slot may serve another request by now): the waiter's flag tells, and the
	// slot's waiter is ours for as long as it is not set.
	if (waiter_triggered(&waiter)) {
		waiter_fini(&waiter);
		return waiter.result;
	}
	ZSYNC_mtx_lock(&req->mtx);
	while (!waiter_triggered(&waiter)) {
		ZAS_assert(req->waiter == &waiter);
		if (when_finish == 0) {
			ZSYNC_cond_wait(&waiter.cond, &req->mtx);
			continue;
		}
		// The flag is tested again after a timeout, because the result may have arrived just as
		// the deadline passed.
		if (!ZSYNC_cond_timedwait_real(&waiter.cond, &req->mtx, when_finish) &&
		    !waiter_triggered(&waiter)) {
			// Detaches under the slot's mutex, so the report finds no waiter, leaves this frame
			// alone and calls the callback instead. The transfer goes on, so its buffer must stay
			// valid until then.
			req->waiter = nullptr;
			waiter.result = {dux4l_aio_e_timeout_detach, 0};
			break;
		}
	}
	ZSYNC_mtx_unlock(&req->mtx);
	waiter_fini(&waiter);
	return waiter.result;
}

}  // namespace

dux4l_aio_result dux4l_aio_common_submit_unlock(dux4l_aio_common *common, dux4l_aio_oper oper,
						size_t len, size_t off, void *ptr,
						ztim_real when_queued, ztim_real when_finish,
						DUX4L_aio_finish_f *func, void *func_priv,
						void *func_priv2)
{
	common_check(common);
	ZSYNC_mtx_assert_held(common->mtx);
	// Counted while the engine lock is still held, since common_submit releases it and goes on
	// using the engine.
	__atomic_add_fetch(&common->n_inside, 1, __ATOMIC_RELAXED);
	dux4l_aio_result result = common_submit(common, oper, len, off, ptr, when_queued,
						when_finish, func, func_priv, func_priv2);
	// The last touch of the engine: destroy frees it once no submitter is inside.
	__atomic_sub_fetch(&common->n_inside, 1, __ATOMIC_RELEASE);
	return result;
}

// Polls every 200 microseconds and waits only for submitters already counted; it does not keep new
// ones out. The acquire load pairs with the release in the final subtraction.
void dux4l_aio_common_wait_submitters(const dux4l_aio_common *common)
{
	while (__atomic_load_n(&common->n_inside, __ATOMIC_ACQUIRE) != 0)
		usleep(200);
}

// Called with the engine lock held. Gives idle slots to blocked submitters, the longest waiting
// first; with 3 blocked and 2 idle slots one stays blocked. It wakes nobody:
// dux4l_aio_common_unlock_wake has to follow to settle the blocks collected in `assigned`.
void dux4l_aio_common_queue_blocked(dux4l_aio_common *common)
{
	common_check(common);
	while (common->n_blocked > 0 && common->n_idle > 0 && !aio_ld(common->stop)) {
		dux4l_aio_block *block = common->blocked.pop_head();
		ZAS_check_obj(block, DUX4L_AIO_BLOCK_MAGIC);
		ZAS_check_obj(block->waiter, DUX4L_AIO_WAITER_MAGIC);
		ZAS_assert(block->triggered == 0);
		ZAS_assert(block->req == nullptr);
		dec(common->n_blocked);
		dux4l_aio_req *req = common->idle.pop_head();
		req_check(req);
		ZAS_assert(req->state == aio_idle);
		common->n_idle--;
		// Copied, because the data lies in the submitter's stack frame, which may be gone before
		// the transfer starts.
		req->data = *block->data;
		if (block->wait_on_req) {
			req->waiter = block->waiter;
			block->req = req;
		}
		req->state = aio_queued;
		common->queue.push_tail(req);
		inc(common->n_queued);
		ZAS_assert(common->n_queued <= common->n_req);
		block->triggered = 1;
		common->assigned.push_tail(block);
		ctr_blocked(common->counterptrs, req->data, false);
		ctr_queued(common->counterptrs, req->data, true);
	}
}

void dux4l_aio_common_unlock_wake(dux4l_aio_common *common)
{
	dux4l_aio_list<dux4l_aio_block> woken;
	// Moved to a private list while the lock is held. Below, each block is unlinked before it is
	// settled, as its frame may vanish right afterwards.
	while (dux4l_aio_block *block = common->assigned.pop_head())
		woken.push_tail(block);
	ZSYNC_mtx_unlock(common->mtx);
	while (dux4l_aio_block *block = woken.pop_head())
		wake_settle(block);
}

// Called without the engine lock, for a started slot. The result goes to the waiter or to the
// callback, not to both; the callback runs with the slot's mutex held.
void dux4l_aio_common_report(dux4l_aio_req *req, int error, void *calldown_priv)
{
	req_check(req);
	ZSYNC_mtx_lock(&req->mtx);
	ZAS_assert(req->state == aio_busy);
	if (req->waiter != nullptr) {
		if (error == 0)
			waiter_trigger(req, {dux4l_aio_e_finished, 0});
		else
			waiter_trigger(req, {dux4l_aio_e_errno, error});
	} else if (req->data.func != nullptr) {
		req->data.func(error, req->data.func_priv, req->data.func_priv2, calldown_priv);
	}
	req->state = aio_done;
	ZSYNC_mtx_unlock(&req->mtx);
}

void dux4l_aio_common_report_canceled(dux4l_aio_req *req, void *calldown_priv)
{
	req_check(req);
	ZSYNC_mtx_lock(&req->mtx);
	ZAS_assert(req->state == aio_busy);
	if (req->waiter != nullptr)
		waiter_trigger(req, {dux4l_aio_e_canceled, 0});
	else if (req->data.func != nullptr)
		req->data.func(ECANCELED, req->data.func_priv, req->data.func_priv2, calldown_priv);
	req->state = aio_done;
	ZSYNC_mtx_unlock(&req->mtx);
}

// Needs the engine lock and follows the report, which leaves the slot done. The latency runs from
// the start of the transfer, so time spent in the queue is not part of it.
void dux4l_aio_common_give_back(dux4l_aio_common *common, dux4l_aio_req *req, ztim_mono now)
{
	req_check(req);
	ZAS_assert(req->state == aio_done);
	ZAS_assert(req->waiter == nullptr);
	dux4l_aio_counterptrs &c = common->counterptrs;
	const dux4l_aio_data &d = req->data;
	bool rd = is_read(d);
	ctr_running(c, d, false);
	ctr_add(c.c_io_finished, 1);
	ctr_add(rd ? c.c_io_finished_read : c.c_io_finished_write, 1);
	ctr_add(c.c_io_finished_bytes, d.len);
	ctr_add(rd ? c.c_io_finished_bytes_read : c.c_io_finished_bytes_write, d.len);
	ctr_add(latency_bucket(c, rd, now - req->t_submit), 1);
	dec(common->n_running);
	req->state = aio_idle;
	// Put at the head, so the next request reuses the slot that finished last.
	common->idle.push_head(req);
	common->n_idle++;
	ZAS_assert(common->n_idle <= common->n_req);
}

// For a transfer that was started and then canceled: the running gauges are taken back, but
// neither the finished counters nor the latency buckets change.
void dux4l_aio_common_give_back_canceled(dux4l_aio_common *common, dux4l_aio_req *req)
{
	req_check(req);
	ZAS_assert(req->state == aio_done);
	ZAS_assert(req->waiter == nullptr);
	dec(common->n_running);
	ctr_running(common->counterptrs, req->data, false);
	req->state = aio_idle;
	common->idle.push_tail(req);
	common->n_idle++;
	ZAS_assert(common->n_idle <= common->n_req);
}

// Returns null at the limit, with an empty queue or after a stop. The slot counts against max_io
// only from dux4l_aio_common_started on, which raises n_running.
dux4l_aio_req *dux4l_aio_common_next_queued(dux4l_aio_common *common)
{
	if (common->n_running >= common->max_io || common->n_queued == 0 || aio_ld(common->stop))
		return nullptr;
	dux4l_aio_req *req = common->queue.pop_head();
	req_check(req);
	ZAS_assert(req->state == aio_queued);
	dec(common->n_queued);
	return req;
}

void dux4l_aio_common_started(dux4l_aio_common *common, dux4l_aio_req *req, ztim_mono now)
{
	req->state = aio_busy;
	req->t_submit = now;
	inc(common->n_running);
	ZAS_assert(common->n_running <= common->max_io);
	ctr_queued(common->counterptrs, req->data, false);
	ctr_running(common->counterptrs, req->data, true);
}

void dux4l_aio_common_count_retries(dux4l_aio_common *common, uint64_t n)
{
	if (n > 0 && common->counterptrs.c_io_retried != nullptr)
		__atomic_fetch_add(common->counterptrs.c_io_retried, n, __ATOMIC_RELAXED);
}

// Ends what has not started: blocked submitters first, then queued slots. Running transfers must
// have been given back before, or the final check that all slots are idle fails.
void dux4l_aio_common_cancel(dux4l_aio_common *common, void *calldown_priv)
{
	common_check(common);
	ZAS_assert(aio_ld(common->stop));
	dux4l_aio_reqlist canceled;

	ZSYNC_mtx_lock(common->mtx);
	while (!common->blocked.empty()) {
		dux4l_aio_block *block = common->blocked.pop_head();
		ZAS_check_obj(block, DUX4L_AIO_BLOCK_MAGIC);
		ZAS_check_obj(block->waiter, DUX4L_AIO_WAITER_MAGIC);
		dec(common->n_blocked);
		block->waiter->result.code = dux4l_aio_e_canceled;
		// Result and flag are written before the word is settled, as the submitter may return as
		// soon as it sees that.
		block->triggered = 1;
		ctr_blocked(common->counterptrs, *block->data, false);
		wake_settle(block);
	}
	while (!common->queue.empty()) {
		dux4l_aio_req *req = common->queue.pop_head();
		req_check(req);
		ZAS_assert(req->state == aio_queued);
		dec(common->n_queued);
		ctr_queued(common->counterptrs, req->data, false);
		// Marked busy only because the report asserts that state; n_running was not raised, so
		// nothing is taken off it later.
		req->state = aio_busy;
		canceled.push_tail(req);
	}
	ZAS_assert(common->n_queued == 0);
	ZSYNC_mtx_unlock(common->mtx);

	// Reported without the engine lock, since a callback may submit again; with stop set, it gets
	// a canceled result.
	for (dux4l_aio_req *req = canceled.first; req != nullptr; req = req->next)
		dux4l_aio_common_report_canceled(req, calldown_priv);

	ZSYNC_mtx_lock(common->mtx);
	while (!canceled.empty()) {
		dux4l_aio_req *req = canceled.pop_head();
		req->state = aio_idle;
		common->idle.push_tail(req);
		common->n_idle++;
		ZAS_assert(common->n_idle <= common->n_req);
	}
	ZAS_assert(common->n_idle == common->n_req);
	ZSYNC_mtx_unlock(common->mtx);
}

void dux4l_aio_common_stop(dux4l_aio_common *common)
{
	common_check(common);
	// Only the first call nudges the engine thread; later ones return here.
	if (__atomic_exchange_n(&common->stop, 1, __ATOMIC_RELAXED) != 0)
		return;
	dux4l_aio_common_nudge(common);
}

unsigned dux4l_aio_common_pending(const dux4l_aio_common *common)
{
	common_check(common);
	// Three separate loads: without the engine lock, a request that changes state between them may
	// be counted twice or missed.
	return aio_ld(common->n_queued) + aio_ld(common->n_blocked) + aio_ld(common->n_running);
}

void dux4l_aio_common_nudge(dux4l_aio_common *common)
{
	uint64_t one = 1;
	ssize_t n = write(common->nudge_fd, &one, sizeof(one));
	ZAS_assert(n == (ssize_t)sizeof(one));
}

void dux4l_aio_signal_started(dux4l_aio_common *common, dux4l_aio_threadctl *ctl)
{
	ZSYNC_mtx_lock(common->mtx);
	// Set under the mutex with which dux4l_aio_start_thread tests it, so the signal cannot fall
	// between its test and its wait.
	ctl->thread_started = 1;
	ZSYNC_cond_signal(&common->cond);
	ZSYNC_mtx_unlock(common->mtx);
}

// Returns only after the new thread has called dux4l_aio_signal_started, so a body that omits the
// call blocks the creator forever. The caller must not hold the engine lock. `fmt` takes the name
// as its one argument, and the result is cut to 63 characters.
void dux4l_aio_start_thread(dux4l_aio_common *common, dux4l_aio_threadctl *ctl,
			    const dux4l_threadmaker *tm, const char *fmt, const char *name,
			    DUX4L_bgthread_f *body, void *priv)
{
	char thread_name[64];

	ZAS_assert(name != nullptr);
	(void)snprintf(thread_name, sizeof(thread_name), fmt, name);
	dux4l_bgthread_create(tm, &ctl->thread, thread_name, body, priv);
	ZSYNC_mtx_lock(common->mtx);
	while (!ctl->thread_started)
		ZSYNC_cond_wait(&common->cond, common->mtx);
	ZSYNC_mtx_unlock(common->mtx);
}

// Waits until the thread's body has ended; each started thread can be joined once.
void dux4l_aio_join_thread(dux4l_aio_threadctl *ctl)
{
	ZAS_assert(pthread_join(ctl->thread, nullptr) == 0);
}
