// The io_uring engine ("iouring"). One engine thread creates and owns the ring and is its
// only submitter. The target descriptor and the nudge eventfd are fixed files; a read of
// the nudge eventfd is always kept pending in the ring, so the thread sleeps in one call
// that returns on a transfer completion or a nudge.
#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "aio_core.h"
#include "aio_engines.h"
#include "sys_internal.h"

#define DUX4L_AIO_IOURING_MAGIC 0xf8da7e5bU

namespace {

enum rio_regfile_e { RIO_RF_TARGET = 0, RIO_RF_NUDGE = 1, RIO_RF__MAX = 2 };
enum rio_regbuffer_e { RIO_RB_NUDGE = 0, RIO_RB__MAX = 1 };

// user_data of the cancel requests of the shut-down; slots and the nudge value are aligned
// addresses, so this never names one of them.
constexpr uint64_t kCancelTag = 1;

struct dux4l_aio_iouring {
	dux4l_aio aio;
	uint32_t magic;
	dux4l_aio_threadctl ctl;
	uint32_t ringlen;  // max_io + 1: one entry is kept for the nudge read
	zsync_mtx mtx_owned;
	dux4l_aio_common common;
};

dux4l_aio_iouring *iouring_of(dux4l_aio *aio)
{
	ZAS_check_obj(aio, DUX4L_AIO_MAGIC);
	auto *eng = reinterpret_cast<dux4l_aio_iouring *>(aio);
	ZAS_check_obj(eng, DUX4L_AIO_IOURING_MAGIC);
	return eng;
}

struct rio_thread_state {
	dux4l_aio_iouring *eng;
	dux4l_aio_common *common;
	void *calldown_priv;
	struct io_uring ring;
	uint64_t nudge_val;
	bool nudge_pending;            // the nudge read is in the ring
	bool nudge_registered;         // nudge_val is a registered buffer
	dux4l_aio_reqlist busy;        // submission entry prepared or in the kernel
	dux4l_aio_reqlist reschedule;  // to be prepared again for the rest of the transfer
	dux4l_aio_reqlist recycle;     // reported, not yet given back
};

// The ring has room for every transfer and the nudge read; entries the kernel left in the
// queue after a refused enter call are handed over first to make room.
struct io_uring_sqe *rio_get_sqe(rio_thread_state *st)
{
	struct io_uring_sqe *sqe = io_uring_get_sqe(&st->ring);
	if (sqe == nullptr) {
		(void)io_uring_submit(&st->ring);
		sqe = io_uring_get_sqe(&st->ring);
	}
	ZAS_assert(sqe != nullptr);
	return sqe;
}

void rio_prep_sqe(rio_thread_state *st, dux4l_aio_req *req)
{
	ZAS_assert(req->rio.l < req->data.len);
	// The kernel moves at most this much in one read or write (the native engine sees the
	// same limit as a short transfer); a longer request goes on in the next entries.
	constexpr size_t kMaxTransfer = 0x7ffff000;
	size_t rest = req->data.len - req->rio.l;
	if (rest > kMaxTransfer)
		rest = kMaxTransfer;
	struct io_uring_sqe *sqe = rio_get_sqe(st);
	char *addr = static_cast<char *>(req->data.ptr) + req->rio.l;
	__u64 off = req->data.off + req->rio.l;
	if (req->data.oper == aio_read)
		io_uring_prep_read(sqe, RIO_RF_TARGET, addr, (unsigned)rest, off);
	else
		io_uring_prep_write(sqe, RIO_RF_TARGET, addr, (unsigned)rest, off);
	sqe->flags |= IOSQE_FIXED_FILE;
	io_uring_sqe_set_data(sqe, req);
}

void rio_prep_nudge(rio_thread_state *st)
{
	struct io_uring_sqe *sqe = rio_get_sqe(st);
	if (st->nudge_registered)
		io_uring_prep_read_fixed(sqe, RIO_RF_NUDGE, &st->nudge_val, sizeof(st->nudge_val),
					 0, RIO_RB_NUDGE);
	else
		io_uring_prep_read(sqe, RIO_RF_NUDGE, &st->nudge_val, sizeof(st->nudge_val), 0);
	sqe->flags |= IOSQE_FIXED_FILE;
	io_uring_sqe_set_data(sqe, &st->nudge_val);
}

// Submits what was prepared and waits for one completion. A refusal of the enter call as a
// whole (out of resources, completion queue overflow) is waited out: the entries stay in
// the ring and go with the next call.
void rio_submit_and_wait(rio_thread_state *st)
{
	for (;;) {
		int r = io_uring_submit_and_wait(&st->ring, 1);
		if (r >= 0)
			return;
		if (r == -EINTR)
			continue;
		ZAS_assert(r == -EAGAIN || r == -EBUSY);
		if (io_uring_cq_ready(&st->ring) > 0)
			return;
		usleep(1000);
	}
}

// Walks every available completion; returns the retries counted.
uint64_t rio_collect(rio_thread_state *st)
{
	uint64_t retries = 0;
	unsigned head;
	unsigned seen = 0;
	struct io_uring_cqe *cqe;

	io_uring_for_each_cqe(&st->ring, head, cqe)
	{
		seen++;
		void *data = io_uring_cqe_get_data(cqe);
		if (data == &st->nudge_val) {
			ZAS_assert(cqe->res == (int)sizeof(st->nudge_val));
			ZAS_assert(st->nudge_val > 0);
			st->nudge_pending = false;
			continue;
		}
		auto *req = static_cast<dux4l_aio_req *>(data);
		ZAS_check_obj(req, DUX4L_AIO_REQ_MAGIC);
		ZAS_assert(req->state == aio_busy);
		st->busy.remove(req);
		long res = dux4l_aio_filter_result(req, cqe->res);
		int error;
		if (res < 0) {
			if (res == -EAGAIN) {
				st->reschedule.push_tail(req);
				retries++;
				continue;
			}
			error = (int)-res;
		} else if (res == 0) {
			// No progress (at or past the end of the file): retrying would never end.
			error = DUX4L_AIO_NO_PROGRESS_ERRNO;
		} else {
			req->rio.l += (size_t)res;
			ZAS_assert(req->rio.l <= req->data.len);
			if (req->rio.l < req->data.len) {
				st->reschedule.push_tail(req);
				retries++;
				continue;
			}
			error = 0;
		}
		dux4l_aio_common_report(req, error, st->calldown_priv);
		st->recycle.push_tail(req);
	}
	io_uring_cq_advance(&st->ring, seen);
	return retries;
}

void rio_recycle_and_start(rio_thread_state *st, ztim_mono now)
{
	dux4l_aio_common *common = st->common;
	ZSYNC_mtx_lock(common->mtx);
	while (dux4l_aio_req *req = st->recycle.pop_head())
		dux4l_aio_common_give_back(common, req, now);
	dux4l_aio_common_queue_blocked(common);
	while (dux4l_aio_req *req = dux4l_aio_common_next_queued(common)) {
		req->rio.l = 0;
		rio_prep_sqe(st, req);
		dux4l_aio_common_started(common, req, now);
		st->busy.push_tail(req);
	}
	common->nudge_needed = 1;
	dux4l_aio_common_unlock_wake(common);
}

// Cancels everything still outstanding in the ring and reaps every completion, so that the
// kernel is done with each request's buffer before the request is reported and the ring
// goes away. Entries prepared but not yet submitted are submitted with the cancels and
// reaped the same way. The slots end on `finished`.
void rio_drain(rio_thread_state *st, dux4l_aio_reqlist *finished)
{
	unsigned outstanding = 0;
	for (dux4l_aio_req *req = st->busy.first; req != nullptr; req = req->next)
		outstanding++;
	if (st->nudge_pending)
		outstanding++;
	if (outstanding == 0)
		return;

	auto cancel = [st](uint64_t user_data) {
		struct io_uring_sqe *sqe = rio_get_sqe(st);
		io_uring_prep_cancel64(sqe, user_data, 0);
		io_uring_sqe_set_data64(sqe, kCancelTag);
	};
	for (dux4l_aio_req *req = st->busy.first; req != nullptr; req = req->next)
		cancel((uint64_t)(uintptr_t)req);
	if (st->nudge_pending) {
		cancel((uint64_t)(uintptr_t)&st->nudge_val);
		// Should the cancel miss the read, a value to read completes it anyway.
		dux4l_aio_common_nudge(st->common);
	}

	while (outstanding > 0) {
		rio_submit_and_wait(st);
		unsigned head;
		unsigned seen = 0;
		struct io_uring_cqe *cqe;
		io_uring_for_each_cqe(&st->ring, head, cqe)
		{
			seen++;
			uint64_t data = io_uring_cqe_get_data64(cqe);
			if (data == kCancelTag)
				continue;
			outstanding--;
			if (data == (uint64_t)(uintptr_t)&st->nudge_val) {
				st->nudge_pending = false;
				continue;
			}
			auto *req = reinterpret_cast<dux4l_aio_req *>((uintptr_t)data);
			ZAS_check_obj(req, DUX4L_AIO_REQ_MAGIC);
			st->busy.remove(req);
			finished->push_tail(req);
		}
		io_uring_cq_advance(&st->ring, seen);
	}
	ZAS_assert(st->busy.empty());
}

void rio_shutdown(rio_thread_state *st)
{
	dux4l_aio_common *common = st->common;
	dux4l_aio_reqlist canceled;

	// Requests waiting for the rest of a transfer are not handed to the kernel again.
	while (dux4l_aio_req *req = st->reschedule.pop_head())
		canceled.push_tail(req);
	rio_drain(st, &canceled);
	io_uring_queue_exit(&st->ring);

	for (dux4l_aio_req *req = canceled.first; req != nullptr; req = req->next)
		dux4l_aio_common_report_canceled(req, st->calldown_priv);
	ztim_mono now = ZTIM_mono();
	ZSYNC_mtx_lock(common->mtx);
	while (dux4l_aio_req *req = st->recycle.pop_head())
		dux4l_aio_common_give_back(common, req, now);
	while (dux4l_aio_req *req = canceled.pop_head())
		dux4l_aio_common_give_back_canceled(common, req);
	ZSYNC_mtx_unlock(common->mtx);
	ZAS_assert(st->busy.empty() && st->reschedule.empty() && st->recycle.empty());
	dux4l_aio_common_cancel(common, st->calldown_priv);
}

bool rio_setup(rio_thread_state *st)
{
	dux4l_aio_iouring *eng = st->eng;
	dux4l_aio_common *common = st->common;
	auto fail = [eng](int err, const char *step) {
		eng->ctl.startup_errno = err;
		eng->ctl.startup_error = step;
		return false;
	};

	if (!DUX4L_can_iouring())
		return fail(ENOSYS, "iouring is not supported");
	if (!DUX4L_can_iouring_register_files())
		return fail(ENOSYS, "iouring can not register files");
	unsigned flags = 0;
	if (DUX4L_can_iouring_single_issuer())
		flags |= IORING_SETUP_SINGLE_ISSUER;
	if (DUX4L_can_iouring_coop_taskrun())
		flags |= IORING_SETUP_COOP_TASKRUN;
	ZAS_assert(common->max_io > 0);
	ZAS_assert(eng->ringlen > 0);
	ZAS_assert(eng->ringlen == common->max_io + 1);

	int r = io_uring_queue_init(eng->ringlen, &st->ring, flags);
	if (r < 0)
		return fail(-r, "io_uring_queue_init");
	if (DUX4L_can_iouring_register_ringfd()) {
		r = io_uring_register_ring_fd(&st->ring);
		if (r < 0) {
			io_uring_queue_exit(&st->ring);
			return fail(-r, "io_uring_register_ring_fd");
		}
	}
	int files[RIO_RF__MAX] = {common->fd, common->nudge_fd};
	r = io_uring_register_files(&st->ring, files, RIO_RF__MAX);
	if (r < 0) {
		io_uring_queue_exit(&st->ring);
		return fail(-r, "io_uring_register_files");
	}
	if (DUX4L_can_iouring_register_buffers()) {
		struct iovec iov = {&st->nudge_val, sizeof(st->nudge_val)};
		st->nudge_registered = io_uring_register_buffers(&st->ring, &iov, RIO_RB__MAX) >= 0;
	}
	return true;
}

void *rio_thread(void *priv, void *calldown_priv)
{
	dux4l_aio_iouring *eng = iouring_of(static_cast<dux4l_aio *>(priv));
	auto *st = static_cast<rio_thread_state *>(calloc(1, sizeof(rio_thread_state)));
	ZAS_assert(st != nullptr);
	st->eng = eng;
	st->common = &eng->common;
	st->calldown_priv = calldown_priv;
	ZAS_check_obj(st->common, DUX4L_AIO_COMMON_MAGIC);
	st->busy.init();
	st->reschedule.init();
	st->recycle.init();

	if (!rio_setup(st)) {
		dux4l_aio_signal_started(st->common, &eng->ctl);
		free(st);
		return nullptr;
	}
	ZSYNC_mtx_lock(st->common->mtx);
	st->common->nudge_needed = 1;
	ZSYNC_mtx_unlock(st->common->mtx);
	dux4l_aio_signal_started(st->common, &eng->ctl);

	while (!aio_ld(st->common->stop)) {
		if (!st->nudge_pending)
			rio_prep_nudge(st);
		rio_submit_and_wait(st);
		ztim_mono now = ZTIM_mono();
		ZAS_assert(st->reschedule.empty());
		st->nudge_pending = true;
		uint64_t retries = rio_collect(st);
		while (dux4l_aio_req *req = st->reschedule.pop_head()) {
			ZAS_assert(req->state == aio_busy);
			rio_prep_sqe(st, req);
			st->busy.push_tail(req);
		}
		dux4l_aio_common_count_retries(st->common, retries);
		rio_recycle_and_start(st, now);
	}
	rio_shutdown(st);
	free(st);
	return nullptr;
}

const char *iouring_engine(dux4l_aio *aio)
{
	(void)iouring_of(aio);
	return "iouring";
}

using iouring_ops = dux4l_aio_engine_ops<dux4l_aio_iouring, iouring_of>;

dux4l_aio *iouring_new(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
		       const char *name, const dux4l_threadmaker *tm)
{
	ZAS_assert(params != nullptr);
	if (!DUX4L_can_iouring()) {
		DUX4L_msg(msg, MSG_ERR, "aio_iouring not available");
		return nullptr;
	}
	int nudge_fd = eventfd(0, EFD_CLOEXEC);
	if (nudge_fd < 0) {
		DUX4L_msg(msg, MSG_ERR, "aio_iouring failed to create eventfd (%s)",
			  strerror(errno));
		return nullptr;
	}
	// One ring entry is kept for the nudge read; a ring of at least 2 leaves room for at
	// least one transfer even when a single request is asked for. The kernel refuses rings
	// of more than 32768 entries: requests beyond what the ring holds wait in the queue.
	constexpr uint32_t kMaxRing = 32768;
	uint32_t ringlen = 1;
	while (ringlen < params->max_io && ringlen < kMaxRing)
		ringlen <<= 1;
	if (ringlen < 2)
		ringlen = 2;
	dux4l_aio_params p = *params;
	p.max_io = ringlen - 1;
	dux4l_aio_iouring *eng = iouring_ops::create(
	    msg, fd, nudge_fd, p, DUX4L_AIO_IOURING_MAGIC, &dux4l_aio_iouring_methods,
	    [](dux4l_aio_iouring *e) { e->ringlen = e->common.max_io + 1; }, "dux4 [rio,%s]", name,
	    tm, rio_thread, "aio_iouring failed initialization (%s, %s)");
	if (eng == nullptr)
		return nullptr;
	return &eng->aio;
}

}  // namespace

const dux4l_aio_methods dux4l_aio_iouring_methods = {
    iouring_new,         iouring_ops::destroy, iouring_ops::stop, iouring_ops::submit_unlock,
    iouring_ops::submit, iouring_ops::pending, iouring_engine,
};
