// The engine of a store: configured by the store's aio_* settings, counting into the
// store's counter set, with offsets that count from the end of the store header.
#include <cstdio>
#include <cstdlib>

#include "aio_engines.h"
#include "dux4/dux4l_store.h"
#include "sys_internal.h"

namespace {

// Wraps an AIO engine in a handle that owns the engine and its lock and points to the store.
// DUX4L_store_aio builds the handle; the other calls check it and forward to the engine until
// DUX4L_store_aio_destroy takes it down. The store must outlive the handle, because each transfer
// reads the header size from it.
void store_aio_check(const dux4l_store_aio *saio)
{
	ZAS_check_obj(saio, DUX4L_STORE_AIO_MAGIC);
	ZAS_assert(saio->aio != nullptr);
}

// The atomic load yields a whole value even if another thread changes the setting meanwhile; it
// orders no other memory access.
template <typename T>
T relaxed(const T &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

}  // namespace

dux4l_store_aio *DUX4L_store_aio(const dux4l_msgtarget *target, dux4l_store *store,
				 const dux4l_threadmaker *tm)
{
	ZAS_check_obj(store, DUX4L_STORE_MAGIC);
	ZAS_assert(store->fd_dio >= 0);
	ZAS_assert(store->zsc != nullptr);
	ZAS_assert(store->conf != nullptr);
	ZAS_assert(store->conf->id != nullptr);

	dux4l_msg msg = DUX4L_conf_store_msg(target, store->conf);
	// "store," and the terminator leave 57 characters for the id; snprintf cuts off a longer one.
	char name[64];
	(void)snprintf(name, sizeof(name), "store,%s", store->conf->id);
	dux4l_aio_counterptrs cp = {};
	dux4l_aio_store_counterptrs(&cp, store->zsc);

	auto *saio = static_cast<dux4l_store_aio *>(calloc(1, sizeof(dux4l_store_aio)));
	ZAS_assert(saio != nullptr);
	saio->magic = DUX4L_STORE_AIO_MAGIC;
	ZSYNC_mtx_init(&saio->mtx, dux4l_zsc_lck);
	saio->store = store;

	dux4l_aio_params params = {};
	params.engine = DUX4L_aio_parse_engine(store->conf->aio_engine);
	params.channels = relaxed(store->conf->aio_channels);
	params.max_io = relaxed(store->conf->aio_requests);
	params.queuelen = relaxed(store->conf->aio_queuelen);
	params.counterptrs = &cp;
	// A multi-channel engine shares this lock among its channels instead of using its own, so it
	// has to be initialized before the engine is created.
	params.mtx = &saio->mtx;
	saio->aio = DUX4L_aio_new(&msg, store->fd_dio, &params, name, tm);
	if (saio->aio == nullptr) {
		ZSYNC_mtx_fini(&saio->mtx);
		saio->magic = 0;
		free(saio);
		return nullptr;
	}
	return saio;
}

dux4l_aio_result DUX4L_store_aio_read(dux4l_store_aio *saio, size_t len, size_t off, void *ptr,
				      ztim_real when_queued, ztim_real when_finish,
				      DUX4L_aio_finish_f *func, void *priv, void *priv2)
{
	store_aio_check(saio);
	// With a headsize of 4096, off 8192 reads from byte 12288 of the descriptor.
	return DUX4L_aio_read(saio->aio, len, off + saio->store->hdr.headsize, ptr, when_queued,
			      when_finish, func, priv, priv2);
}

dux4l_aio_result DUX4L_store_aio_write(dux4l_store_aio *saio, size_t len, size_t off,
				       const void *ptr, ztim_real when_queued,
				       ztim_real when_finish, DUX4L_aio_finish_f *func, void *priv,
				       void *priv2)
{
	store_aio_check(saio);
	return DUX4L_aio_write(saio->aio, len, off + saio->store->hdr.headsize, ptr, when_queued,
			       when_finish, func, priv, priv2);
}

void DUX4L_store_aio_stop(dux4l_store_aio *saio)
{
	store_aio_check(saio);
	DUX4L_aio_stop(saio->aio);
}

const char *DUX4L_store_aio_engine(dux4l_store_aio *saio)
{
	store_aio_check(saio);
	return DUX4L_aio_engine(saio->aio);
}

void DUX4L_store_aio_destroy(dux4l_store_aio **psaio)
{
	ZAS_assert(psaio != nullptr);
	dux4l_store_aio *saio = *psaio;
	*psaio = nullptr;
	store_aio_check(saio);
	// The engine goes first: it uses the handle's lock until it is destroyed.
	DUX4L_aio_destroy(&saio->aio);
	ZSYNC_mtx_fini(&saio->mtx);
	saio->magic = 0;
	free(saio);
}
