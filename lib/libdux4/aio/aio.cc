// The engine handle's public operations and the choice of engine.
#include "aio_engines.h"
#include "sys_internal.h"
#include "msghold.h"

namespace {

// Binds an engine to a handle at creation and forwards the later operations to it. DUX4L_aio_new
// sends more than one channel to the mux table and a single channel to dux4l_aio_new_single, where
// auto prefers io_uring and falls back to the classic engine. The operations on an existing handle
// check its magic and go through the method table stored in it, so the choice is not made again.
// An unknown kind gets a table whose creator logs an error and returns null, so callers must test
// the result.
dux4l_aio *null_new(const dux4l_msg *msg, int fd, const dux4l_aio_params *params, const char *name,
		    const dux4l_threadmaker *tm)
{
	DUX4L_msg(msg, MSG_ERR, "No such AIO implementation");
	return nullptr;
}

const dux4l_aio_methods *methods_of(dux4l_aio *aio)
{
	ZAS_check_obj(aio, DUX4L_AIO_MAGIC);
	return aio->methods;
}

}  // namespace

// Only creation is set: an engine of an unknown kind never exists.
const dux4l_aio_methods dux4l_aio_null_methods = {
    null_new, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const dux4l_aio_methods *dux4l_aio_choose_methods(dux4l_aio_e_engine engine)
{
	switch (engine) {
	case dux4l_aio_e_auto:
		// Auto needs both probes to succeed. An explicit request for io_uring skips them, so there
		// a refusal shows up only when the engine is created.
		if (DUX4L_can_iouring() && DUX4L_can_iouring_register_files())
			return &dux4l_aio_iouring_methods;
		return &dux4l_aio_classic_methods;
	case dux4l_aio_e_classic: return &dux4l_aio_classic_methods;
	case dux4l_aio_e_iouring: return &dux4l_aio_iouring_methods;
	default: return &dux4l_aio_null_methods;
	}
}

dux4l_aio *dux4l_aio_new_single(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
				const char *name, const dux4l_threadmaker *tm)
{
	const dux4l_aio_methods *kind = dux4l_aio_choose_methods(params->engine);
	// Only auto that settled on io_uring may fall back. An engine asked for by name reports its
	// own failure and returns null.
	if (params->engine != dux4l_aio_e_auto || kind != &dux4l_aio_iouring_methods)
		return kind->new_(msg, fd, params, name, tm);
	// The probes answered for a ring of their own; this ring may still be refused (locked
	// memory, a kernel limit). Auto then means the classic engine, and why io_uring was
	// not taken is only a warning.
	dux4l_msghold hold;
	dux4l_msghold_init(&hold, msg->target);
	// Same subject but the hold's target, so what the attempt logs goes to the hold and not
	// straight to the caller.
	const dux4l_msg held = {msg->subject, &hold.target};
	dux4l_aio *aio = kind->new_(&held, fd, params, name, tm);
	// Released on success and on failure alike, and before the fallback adds its own warning.
	dux4l_msghold_release(&hold, true);
	if (aio != nullptr)
		return aio;
	DUX4L_msg(msg, MSG_WARN, "aio_iouring unusable, using the classic engine");
	return dux4l_aio_classic_methods.new_(msg, fd, params, name, tm);
}

void dux4l_aio_store_counterptrs(dux4l_aio_counterptrs *cp, ZSC_dux4_store *zsc)
{
// Stores addresses and not values: the counter set must outlive the engine that updates it. The
// name must be the same in both structures, so g_io_queued becomes cp->g_io_queued =
// &zsc->g_io_queued.
#define DUX4L_AIO_COUNTER(name) cp->name = &zsc->name;
	DUX4L_AIO_COUNTER(g_io_running)
	DUX4L_AIO_COUNTER(g_io_running_read)
	DUX4L_AIO_COUNTER(g_io_running_write)
	DUX4L_AIO_COUNTER(g_io_running_bytes)
	DUX4L_AIO_COUNTER(g_io_running_bytes_read)
	DUX4L_AIO_COUNTER(g_io_running_bytes_write)
	DUX4L_AIO_COUNTER(c_io_finished)
	DUX4L_AIO_COUNTER(c_io_finished_read)
	DUX4L_AIO_COUNTER(c_io_finished_write)
	DUX4L_AIO_COUNTER(c_io_finished_bytes)
	DUX4L_AIO_COUNTER(c_io_finished_bytes_read)
	DUX4L_AIO_COUNTER(c_io_finished_bytes_write)
	DUX4L_AIO_COUNTER(c_io_limited)
	DUX4L_AIO_COUNTER(c_io_retried)
	DUX4L_AIO_COUNTER(g_io_queued)
	DUX4L_AIO_COUNTER(g_io_queued_read)
	DUX4L_AIO_COUNTER(g_io_queued_write)
	DUX4L_AIO_COUNTER(g_io_blocked)
	DUX4L_AIO_COUNTER(g_io_blocked_read)
	DUX4L_AIO_COUNTER(g_io_blocked_write)
	DUX4L_AIO_COUNTER(c_io_read_10us)
	DUX4L_AIO_COUNTER(c_io_write_10us)
	DUX4L_AIO_COUNTER(c_io_read_100us)
	DUX4L_AIO_COUNTER(c_io_write_100us)
	DUX4L_AIO_COUNTER(c_io_read_1000us)
	DUX4L_AIO_COUNTER(c_io_write_1000us)
	DUX4L_AIO_COUNTER(c_io_read_10000us)
	DUX4L_AIO_COUNTER(c_io_write_10000us)
	DUX4L_AIO_COUNTER(c_io_read_100000us)
	DUX4L_AIO_COUNTER(c_io_write_100000us)
	DUX4L_AIO_COUNTER(c_io_read_1000000us)
	DUX4L_AIO_COUNTER(c_io_write_1000000us)
	DUX4L_AIO_COUNTER(c_io_read_1000000us_up)
	DUX4L_AIO_COUNTER(c_io_write_1000000us_up)
#undef DUX4L_AIO_COUNTER
}

dux4l_aio *DUX4L_aio_new(const dux4l_msg *msg, int fd, const dux4l_aio_params *params,
			 const char *name, const dux4l_threadmaker *tm)
{
	ZAS_assert(params != nullptr);
	ZAS_assert(params->channels >= 1);
	if (params->channels > 1)
		return dux4l_aio_mux_methods.new_(msg, fd, params, name, tm);
	return dux4l_aio_new_single(msg, fd, params, name, tm);
}

dux4l_aio_result DUX4L_aio_read(dux4l_aio *aio, size_t len, size_t off, void *ptr,
				ztim_real when_queued, ztim_real when_finish,
				DUX4L_aio_finish_f *func, void *priv, void *priv2)
{
	return methods_of(aio)->submit(aio, aio_read, len, off, ptr, when_queued, when_finish, func,
				       priv, priv2);
}

dux4l_aio_result DUX4L_aio_write(dux4l_aio *aio, size_t len, size_t off, const void *ptr,
				 ztim_real when_queued, ztim_real when_finish,
				 DUX4L_aio_finish_f *func, void *priv, void *priv2)
{
	// The engine only reads a write's buffer; the table shares one signature for both.
	return methods_of(aio)->submit(aio, aio_write, len, off, const_cast<void *>(ptr),
				       when_queued, when_finish, func, priv, priv2);
}

void DUX4L_aio_stop(dux4l_aio *aio)
{
	methods_of(aio)->stop(aio);
}

unsigned DUX4L_aio_pending(dux4l_aio *aio)
{
	return methods_of(aio)->pending(aio);
}

const char *DUX4L_aio_engine(dux4l_aio *aio)
{
	return methods_of(aio)->engine(aio);
}

void DUX4L_aio_destroy(dux4l_aio **paio)
{
	ZAS_assert(paio != nullptr);
	dux4l_aio *aio = *paio;
	// The table is fetched first because it is reached through the handle. The caller's pointer is
	// cleared before the engine goes, so it is already null while destroy runs on the local copy.
	const dux4l_aio_methods *methods = methods_of(aio);
	*paio = nullptr;
	methods->destroy(&aio);
}
