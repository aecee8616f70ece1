// The native AIO engine ("classic"): the kernel's AIO system calls, called by number. One
// engine thread owns the kernel context and sleeps in epoll_wait on two eventfds: the one
// the kernel signals for every completion and the core's nudge descriptor.
#include <linux/aio_abi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "aio_core.h"
#include "aio_engines.h"
#include "dux4/dux4l_zbm.h"
#include "sys_internal.h"

#define DUX4L_AIO_CLASSIC_MAGIC 0x39afbf41U

namespace {

struct dux4l_aio_classic {
	dux4l_aio aio;
	uint32_t magic;
	dux4l_aio_threadctl ctl;
	zsync_mtx mtx_owned;
	dux4l_aio_common common;
};

int sys_io_setup(unsigned nr, aio_context_t *ctx)
{
	return (int)syscall(SYS_io_setup, nr, ctx);
}

int sys_io_destroy(aio_context_t ctx)
{
	return (int)syscall(SYS_io_destroy, ctx);
}

long sys_io_submit(aio_context_t ctx, long nr, struct iocb **iocbs)
{
	return syscall(SYS_io_submit, ctx, nr, iocbs);
}

long sys_io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
		      struct timespec *timeout)
{
	return syscall(SYS_io_getevents, ctx, min_nr, nr, events, timeout);
}

dux4l_aio_classic *classic_of(dux4l_aio *aio)
{
	ZAS_check_obj(aio, DUX4L_AIO_MAGIC);
	auto *eng = reinterpret_cast<dux4l_aio_classic *>(aio);
	ZAS_check_obj(eng, DUX4L_AIO_CLASSIC_MAGIC);
	return eng;
}

// Everything the engine thread owns for its whole life.
struct classic_thread_state {
	dux4l_aio_classic *eng;
	dux4l_aio_common *common;
	void *calldown_priv;
	int evfd;
	int epfd;
	aio_context_t ctx;
	struct iocb *iocbs;
	dux4l_zbm *iocb_freemap;  // set bit: free control block
	struct io_event *events;
	struct iocb **submit;  // blocks waiting for io_submit, in order
	uint32_t n_submit;
	dux4l_aio_reqlist busy;
	dux4l_aio_reqlist recycle;
};

void classic_submit_append(classic_thread_state *st, struct iocb *cb)
{
	ZAS_assert(st->n_submit < st->common->max_io);
	st->submit[st->n_submit++] = cb;
}

// Collects every available completion without waiting; returns the retries counted.
uint64_t classic_collect(classic_thread_state *st)
{
	dux4l_aio_common *common = st->common;
	struct timespec no_wait = {0, 0};
	long n;
	uint64_t retries = 0;

	do {
		n = sys_io_getevents(st->ctx, 0, common->max_io, st->events, &no_wait);
	} while (n < 0 && errno == EINTR);
	ZAS_assert(n >= 0);
	ZAS_assert(n <= (long)common->max_io);
	for (long i = 0; i < n; i++) {
		auto *req = reinterpret_cast<dux4l_aio_req *>((uintptr_t)st->events[i].data);
		ZAS_check_obj(req, DUX4L_AIO_REQ_MAGIC);
		int idx = req->classic.iocb_idx;
		ZAS_assert(idx >= 0 && idx < (int)common->max_io);
		struct iocb *cb = &st->iocbs[idx];
		long res = dux4l_aio_filter_result(req, (long)st->events[i].res);
		int error;
		if (res < 0) {
			ZAS_assert(res >= INT_MIN);
			if (res == -EAGAIN) {
				classic_submit_append(st, cb);
				retries++;
				continue;
			}
			error = (int)-res;
		} else if (res == 0) {
			// No progress (at or past the end of the file): retrying would never end.
			error = DUX4L_AIO_NO_PROGRESS_ERRNO;
		} else {
			ZAS_assert((uint64_t)res <= cb->aio_nbytes);
			cb->aio_buf += (uint64_t)res;
			cb->aio_nbytes -= (uint64_t)res;
			cb->aio_offset += res;
			if (cb->aio_nbytes > 0) {
				classic_submit_append(st, cb);
				retries++;
				continue;
			}
			error = 0;
		}
		dux4l_aio_common_report(req, error, st->calldown_priv);
		st->busy.remove(req);
		st->recycle.push_tail(req);
	}
	return retries;
}

void classic_prep(classic_thread_state *st, dux4l_aio_req *req)
{
	ZAS_assert(req->classic.iocb_idx < 0);
	int idx = DUX4L_zbm_ffs(st->iocb_freemap);
	ZAS_assert(idx >= 0 && idx < (int)st->common->max_io);
	DUX4L_zbm_clr(st->iocb_freemap, (uint32_t)idx);
	req->classic.iocb_idx = idx;
	struct iocb *cb = &st->iocbs[idx];
	memset(cb, 0, sizeof(*cb));
	cb->aio_data = (uint64_t)(uintptr_t)req;
	cb->aio_lio_opcode = req->data.oper == aio_read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
	cb->aio_fildes = (uint32_t)st->common->fd;
	cb->aio_buf = (uint64_t)(uintptr_t)req->data.ptr;
	cb->aio_nbytes = req->data.len;
	cb->aio_offset = (int64_t)req->data.off;
	cb->aio_flags = IOCB_FLAG_RESFD;
	cb->aio_resfd = (uint32_t)st->evfd;
	classic_submit_append(st, cb);
}

void classic_release_iocb(classic_thread_state *st, dux4l_aio_req *req)
{
	int idx = req->classic.iocb_idx;
	ZAS_assert(idx >= 0 && idx < (int)st->common->max_io);
	ZAS_assert(!DUX4L_zbm_test(st->iocb_freemap, (uint32_t)idx));
	DUX4L_zbm_set(st->iocb_freemap, (uint32_t)idx);
	req->classic.iocb_idx = -1;
}

// Under the engine lock: give back what was reported, hand free slots to waiting
// submitters, start queued requests.
void classic_recycle_and_start(classic_thread_state *st, ztim_mono now)
{
	dux4l_aio_common *common = st->common;
	ZSYNC_mtx_lock(common->mtx);
	while (!st->recycle.empty()) {
		dux4l_aio_req *req = st->recycle.pop_head();
		classic_release_iocb(st, req);
		dux4l_aio_common_give_back(common, req, now);
	}
	dux4l_aio_common_queue_blocked(common);
	while (dux4l_aio_req *req = dux4l_aio_common_next_queued(common)) {
		classic_prep(st, req);
		dux4l_aio_common_started(common, req, now);
		st->busy.push_tail(req);
	}
	common->nudge_needed = 1;
	dux4l_aio_common_unlock_wake(common);
}

// Hands the submit list to the kernel. A refusal of the first block fails that request
// with the error (a request the kernel refuses would be refused forever). Returns true when
// requests failed here and wait to be given back.
bool classic_submit_all(classic_thread_state *st)
{
	bool failed = false;
	uint32_t done = 0;

	while (done < st->n_submit) {
		if (aio_ld(st->common->stop))
			break;
		long k = sys_io_submit(st->ctx, st->n_submit - done, st->submit + done);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0) {
			int error = k < 0 ? errno : EAGAIN;
			struct iocb *cb = st->submit[done];
			auto *req = reinterpret_cast<dux4l_aio_req *>((uintptr_t)cb->aio_data);
			dux4l_aio_common_report(req, error, st->calldown_priv);
			st->busy.remove(req);
			st->recycle.push_tail(req);
			failed = true;
			done++;
			continue;
		}
		ZAS_assert(k <= (long)(st->n_submit - done));
		done += (uint32_t)k;
	}
	st->n_submit = 0;
	return failed;
}

void classic_shutdown(classic_thread_state *st)
{
	dux4l_aio_common *common = st->common;

	// The kernel cancels what it can and waits for the rest before io_destroy returns:
	// after it, no buffer of ours is touched any more.
	ZAS_assert(sys_io_destroy(st->ctx) == 0);
	dux4l_close_fd(st->evfd);
	dux4l_close_fd(st->epfd);
	dux4l_aio_reqlist canceled;
	while (dux4l_aio_req *req = st->busy.pop_head()) {
		dux4l_aio_common_report_canceled(req, st->calldown_priv);
		canceled.push_tail(req);
	}
	ztim_mono now = ZTIM_mono();
	ZSYNC_mtx_lock(common->mtx);
	while (dux4l_aio_req *req = st->recycle.pop_head()) {
		classic_release_iocb(st, req);
		dux4l_aio_common_give_back(common, req, now);
	}
	while (dux4l_aio_req *req = canceled.pop_head()) {
		classic_release_iocb(st, req);
		dux4l_aio_common_give_back_canceled(common, req);
	}
	ZSYNC_mtx_unlock(common->mtx);
	free(st->submit);
	free(st->events);
	free(st->iocbs);
	DUX4L_zbm_destroy(&st->iocb_freemap);
	dux4l_aio_common_cancel(common, st->calldown_priv);
}

// Set-up of the kernel resources; false after recording the failed step.
bool classic_setup(classic_thread_state *st)
{
	dux4l_aio_classic *eng = st->eng;
	dux4l_aio_common *common = st->common;

	st->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (st->evfd < 0) {
		eng->ctl.startup_errno = errno;
		eng->ctl.startup_error = "eventfd";
		return false;
	}
	st->epfd = epoll_create1(EPOLL_CLOEXEC);
	if (st->epfd < 0) {
		eng->ctl.startup_errno = errno;
		eng->ctl.startup_error = "epoll_create";
		dux4l_close_fd(st->evfd);
		return false;
	}
	for (int fd : {st->evfd, common->nudge_fd}) {
		struct epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.fd = fd;
		ZAS_assert(epoll_ctl(st->epfd, EPOLL_CTL_ADD, fd, &ev) == 0);
	}
	st->ctx = 0;
	if (sys_io_setup(common->max_io, &st->ctx) != 0) {
		eng->ctl.startup_errno = errno;
		ZAS_assert(eng->ctl.startup_errno != 0);
		eng->ctl.startup_error = "io_setup";
		dux4l_close_fd(st->evfd);
		dux4l_close_fd(st->epfd);
		return false;
	}
	st->iocbs = static_cast<struct iocb *>(calloc(common->max_io, sizeof(struct iocb)));
	st->events =
	    static_cast<struct io_event *>(calloc(common->max_io, sizeof(struct io_event)));
	st->submit = static_cast<struct iocb **>(calloc(common->max_io, sizeof(struct iocb *)));
	ZAS_assert(st->iocbs != nullptr && st->events != nullptr && st->submit != nullptr);
	st->iocb_freemap = DUX4L_zbm_new(common->max_io);
	DUX4L_zbm_set_all(st->iocb_freemap);
	return true;
}

// Waits until the kernel or a submitter wakes the thread and drains the eventfds.
void classic_wait(classic_thread_state *st)
{
	struct epoll_event evs[2];
	int n;

	do {
		n = epoll_wait(st->epfd, evs, 2, -1);
	} while (n < 0 && errno == EINTR);
	ZAS_assert(n > 0);
	for (int i = 0; i < n; i++) {
		int fd = evs[i].data.fd;
		ZAS_assert(fd == st->evfd || fd == st->common->nudge_fd);
		uint64_t value = 0;
		ssize_t r = read(fd, &value, sizeof(value));
		ZAS_assert(r == (ssize_t)sizeof(value));
		ZAS_assert(value > 0);
	}
}

void *classic_thread(void *priv, void *calldown_priv)
{
	dux4l_aio_classic *eng = classic_of(static_cast<dux4l_aio *>(priv));
	classic_thread_state st = {};
	st.eng = eng;
	st.common = &eng->common;
	st.calldown_priv = calldown_priv;
	ZAS_check_obj(st.common, DUX4L_AIO_COMMON_MAGIC);
	ZAS_assert(st.common->max_io > 0);
	st.busy.init();
	st.recycle.init();

	if (!classic_setup(&st)) {
		dux4l_aio_signal_started(st.common, &eng->ctl);
		return nullptr;
	}
	// The thread sleeps until woken: the first submitter must nudge it.
	ZSYNC_mtx_lock(st.common->mtx);
	st.common->nudge_needed = 1;
	ZSYNC_mtx_unlock(st.common->mtx);
	dux4l_aio_signal_started(st.common, &eng->ctl);

	bool skip_wait = false;
	while (!aio_ld(st.common->stop)) {
		if (!skip_wait)
			classic_wait(&st);
		ztim_mono now = ZTIM_mono();
		dux4l_aio_common_count_retries(st.common, classic_collect(&st));
		classic_recycle_and_start(&st, now);
		skip_wait = classic_submit_all(&st);
	}
	classic_shutdown(&st);
	return nullptr;
}

const char *classic_engine(dux4l_aio *aio)
{
	(void)classic_of(aio);
	return "classic";
}

using classic_ops = dux4l_aio_engine_ops<dux4l_aio_classic, classic_of>;

// Counts above the largest 32-bit power of two stay there instead of doubling for ever; no
// kernel takes that many anyway.
uint32_t next_pow2(uint32_t v)
{
	uint32_t p = 1;
	while (p < v && p < 0x80000000U)
		p <<= 1;
	return p;
}

dux4l_aio *classic_new(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
		       const char *name, const dux4l_threadmaker *tm)
{
	ZAS_assert(params != nullptr);
	int nudge_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (nudge_fd < 0) {
		DUX4L_msg(msg, MSG_ERR, "aio_classic failed to create eventfd (%s)",
			  strerror(errno));
		return nullptr;
	}
	dux4l_aio_params p = *params;
	p.max_io = next_pow2(p.max_io);
	dux4l_aio_classic *eng = classic_ops::create(
	    msg, fd, nudge_fd, p, DUX4L_AIO_CLASSIC_MAGIC, &dux4l_aio_classic_methods,
	    [](dux4l_aio_classic *e) {
		    for (uint32_t i = 0; i < e->common.n_req; i++)
			    e->common.req_array[i].classic.iocb_idx = -1;
	    },
	    "dux4 [caio,%s]", name, tm, classic_thread,
	    "aio_classic failed initialization (%s,%s)");
	if (eng == nullptr)
		return nullptr;
	return &eng->aio;
}

}  // namespace

const dux4l_aio_methods dux4l_aio_classic_methods = {
    classic_new,         classic_ops::destroy, classic_ops::stop, classic_ops::submit_unlock,
    classic_ops::submit, classic_ops::pending, classic_engine,
};
