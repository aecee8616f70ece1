// The multi-channel engine: several engines of one kind on one descriptor, each with its
// own kernel context or ring, thread, request slots and queue, behind one handle that sends
// each new request to the channel with the least work. All channels share one lock and
// add into the same counters.
#include <sched.h>

#include <cstdlib>

#include "aio_engines.h"
#include "sys_internal.h"

#define DUX4L_AIO_MUX_MAGIC 0xdaaf9796U

namespace {

struct dux4l_aio_mux {
	dux4l_aio aio;
	uint32_t magic;
	uint32_t stopped;  // atomic (relaxed): read and written without a lock
	// Submitters inside a channel's submission (atomic): destroy waits for them to leave
	// before it tears the channels down.
	uint32_t submitting;
	zsync_mtx owned_mtx;
	zsync_mtx *mtx;  // shared by every channel
	uint32_t n_channels;
	dux4l_aio **channel;  // allocated behind the object
};

dux4l_aio_mux *mux_of(dux4l_aio *aio)
{
	ZAS_check_obj(aio, DUX4L_AIO_MAGIC);
	auto *mux = reinterpret_cast<dux4l_aio_mux *>(aio);
	ZAS_check_obj(mux, DUX4L_AIO_MUX_MAGIC);
	return mux;
}

void mux_destroy_channels(dux4l_aio_mux *mux)
{
	for (uint32_t i = 0; i < mux->n_channels; i++) {
		dux4l_aio *ch = mux->channel[i];
		ch->methods->destroy(&mux->channel[i]);
		ZAS_assert(mux->channel[i] == nullptr);
	}
}

void mux_free(dux4l_aio_mux *mux)
{
	ZSYNC_mtx_fini(&mux->owned_mtx);
	mux->magic = 0;
	mux->aio.magic = 0;
	free(mux);
}

void mux_stop(dux4l_aio *aio)
{
	dux4l_aio_mux *mux = mux_of(aio);
	if (__atomic_load_n(&mux->stopped, __ATOMIC_RELAXED))
		return;
	for (uint32_t i = 0; i < mux->n_channels; i++)
		mux->channel[i]->methods->stop(mux->channel[i]);
	__atomic_store_n(&mux->stopped, 1, __ATOMIC_RELAXED);
}

void mux_destroy(dux4l_aio **paio)
{
	ZAS_assert(paio != nullptr);
	dux4l_aio_mux *mux = mux_of(*paio);
	*paio = nullptr;
	mux_stop(&mux->aio);
	// A completion callback of one channel may be submitting to another right now. Every
	// submitter that takes the shared lock after this hold sees the engine stopped and
	// touches no channel; the ones that chose a channel before are waited for, so no
	// channel is destroyed (or its pointer cleared) under a submitter's feet.
	ZSYNC_mtx_lock(mux->mtx);
	ZSYNC_mtx_unlock(mux->mtx);
	while (__atomic_load_n(&mux->submitting, __ATOMIC_ACQUIRE) != 0)
		sched_yield();
	mux_destroy_channels(mux);
	mux_free(mux);
}

// Shared lock held: the channel with the least work (exact under the lock); the lower
// index wins a tie. Once stopped, the answer is canceled without looking at any channel.
// The lock passes to the channel through its handle, which the lock annotations cannot
// name: this and mux_submit are not checked.
dux4l_aio_result mux_submit_unlock(dux4l_aio *aio, dux4l_aio_oper oper, size_t len, size_t off,
				   void *ptr, ztim_real when_queued, ztim_real when_finish,
				   DUX4L_aio_finish_f *func, void *priv,
				   void *priv2) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	dux4l_aio_mux *mux = mux_of(aio);
	if (__atomic_load_n(&mux->stopped, __ATOMIC_RELAXED)) {
		ZSYNC_mtx_unlock(mux->mtx);
		return {dux4l_aio_e_canceled, 0};
	}
	ZAS_assert(mux->n_channels >= 1);
	dux4l_aio *best = mux->channel[0];
	unsigned best_pending = best->methods->pending(best);
	for (uint32_t i = 1; i < mux->n_channels && best_pending > 0; i++) {
		dux4l_aio *ch = mux->channel[i];
		unsigned pending = ch->methods->pending(ch);
		if (pending < best_pending) {
			best = ch;
			best_pending = pending;
		}
	}
	__atomic_add_fetch(&mux->submitting, 1, __ATOMIC_RELAXED);
	dux4l_aio_result r = best->methods->submit_unlock(best, oper, len, off, ptr, when_queued,
							  when_finish, func, priv, priv2);
	__atomic_sub_fetch(&mux->submitting, 1, __ATOMIC_RELEASE);
	return r;
}

dux4l_aio_result mux_submit(dux4l_aio *aio, dux4l_aio_oper oper, size_t len, size_t off, void *ptr,
			    ztim_real when_queued, ztim_real when_finish, DUX4L_aio_finish_f *func,
			    void *priv, void *priv2) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	dux4l_aio_mux *mux = mux_of(aio);
	ZSYNC_mtx_lock(mux->mtx);
	return mux_submit_unlock(aio, oper, len, off, ptr, when_queued, when_finish, func, priv,
				 priv2);
}

unsigned mux_pending(dux4l_aio *aio)
{
	dux4l_aio_mux *mux = mux_of(aio);
	unsigned sum = 0;
	for (uint32_t i = 0; i < mux->n_channels; i++)
		sum += mux->channel[i]->methods->pending(mux->channel[i]);
	return sum;
}

const char *mux_engine(dux4l_aio *aio)
{
	dux4l_aio_mux *mux = mux_of(aio);
	ZAS_assert(mux->n_channels >= 1);
	return mux->channel[0]->methods->engine(mux->channel[0]);
}

dux4l_aio *mux_new(const dux4l_msg *msg, int fd, const dux4l_aio_params *params, const char *name,
		   const dux4l_threadmaker *tm)
{
	ZAS_assert(params != nullptr);
	ZAS_assert(params->channels >= 2);
	auto *mux = static_cast<dux4l_aio_mux *>(
	    calloc(1, sizeof(dux4l_aio_mux) + params->channels * sizeof(dux4l_aio *)));
	ZAS_assert(mux != nullptr);
	mux->channel = reinterpret_cast<dux4l_aio **>(mux + 1);
	mux->magic = DUX4L_AIO_MUX_MAGIC;
	ZSYNC_mtx_init(&mux->owned_mtx, dux4l_zsc_lck);

	dux4l_aio_params p = *params;
	p.channels = 1;
	if (p.mtx == nullptr)
		p.mtx = &mux->owned_mtx;
	mux->aio.magic = DUX4L_AIO_MAGIC;
	mux->aio.methods = &dux4l_aio_mux_methods;
	mux->mtx = p.mtx;

	// Channel 0 settles the kind (auto falls back to the classic engine when io_uring
	// cannot be set up); every other channel is of the same kind.
	for (uint32_t i = 0; i < params->channels; i++) {
		dux4l_aio *ch = i == 0 ? dux4l_aio_new_single(msg, fd, &p, name, tm)
				       : mux->channel[0]->methods->new_(msg, fd, &p, name, tm);
		if (ch == nullptr)
			break;
		mux->channel[mux->n_channels++] = ch;
	}
	if (mux->n_channels < params->channels) {
		DUX4L_msg(msg, MSG_ERR, "aio_mux: failed to initialize all channels");
		mux_destroy_channels(mux);
		mux_free(mux);
		return nullptr;
	}
	return &mux->aio;
}

}  // namespace

const dux4l_aio_methods dux4l_aio_mux_methods = {
    mux_new, mux_destroy, mux_stop, mux_submit_unlock, mux_submit, mux_pending, mux_engine,
};
