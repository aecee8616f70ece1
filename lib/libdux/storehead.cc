// The head block of a store file moves through one native asynchronous request, the
// mechanism the host uses for the store's data: a context for one request, one submission,
// one completion. Destroying a context waits for the kernel (tens of milliseconds), so the
// environment operations keep one context for all the heads they move (a head I/O session)
// and destroy it once at their end; a head moved outside a session gets a context of its
// own.
#include <errno.h>
#include <linux/aio_abi.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dux_int.h"

namespace {

// The calling thread's session: its depth and its context, made on first use.
thread_local unsigned t_session_depth = 0;
thread_local aio_context_t t_session_aio = 0;

void destroy_context(aio_context_t aio)
{
	ZAS_assert(syscall(SYS_io_destroy, aio) == 0);
}

ssize_t one_request(int fd, void *buf, size_t len, unsigned opcode)
{
	const bool session = t_session_depth > 0;
	aio_context_t aio = session ? t_session_aio : 0;
	if (aio == 0) {
		if (syscall(SYS_io_setup, 1, &aio) != 0)
			return -1;
		if (session)
			t_session_aio = aio;
	}
	struct iocb cb;
	memset(&cb, 0, sizeof cb);
	cb.aio_data = (uint64_t)(uintptr_t)&cb;
	cb.aio_lio_opcode = (uint16_t)opcode;
	cb.aio_fildes = (uint32_t)fd;
	cb.aio_buf = (uint64_t)(uintptr_t)buf;
	cb.aio_nbytes = len;
	cb.aio_offset = 0;
	struct iocb *list[1] = {&cb};
	ssize_t result = -1;
	int err = 0;
	if (syscall(SYS_io_submit, aio, 1L, list) != 1) {
		err = errno;
	} else {
		struct io_event ev;
		long got;
		do
			got = syscall(SYS_io_getevents, aio, 1L, 1L, &ev, nullptr);
		while (got < 0 && errno == EINTR);
		ZAS_assert(got == 1);
		ZAS_assert_text(ev.obj == (uint64_t)(uintptr_t)&cb && ev.data == cb.aio_data,
				"the completion belongs to the request submitted");
		if (ev.res < 0)
			err = (int)-ev.res;
		else
			result = (ssize_t)ev.res;
	}
	if (!session)
		destroy_context(aio);
	errno = err;
	return result;
}

}  // namespace

storehead_session::storehead_session()
{
	t_session_depth++;
}

storehead_session::~storehead_session()
{
	ZAS_assert(t_session_depth > 0);
	if (--t_session_depth == 0 && t_session_aio != 0) {
		destroy_context(t_session_aio);
		t_session_aio = 0;
	}
}

ssize_t storehead_read(int fd, void *buf, size_t headsize)
{
	return one_request(fd, buf, headsize, IOCB_CMD_PREAD);
}

ssize_t storehead_write(int fd, const void *buf, size_t headsize)
{
	return one_request(fd, const_cast<void *>(buf), headsize, IOCB_CMD_PWRITE);
}
