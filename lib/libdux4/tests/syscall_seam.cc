#include "syscall_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <linux/aio_abi.h>
#include <stdarg.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace seam {
namespace {

std::mutex mtx;
bool armed = false;
std::vector<Call> calls;
std::map<std::string, std::pair<int, int>> failures;  // fn -> (nth, errno)
std::map<std::string, int> counts;
size_t short_max = 0;
blksize_t blksize = 0;
int submit_nothing_at = -1;
int submits = 0;
struct {
	std::string path;
	off_t off;
	size_t len;  // 0: no read fails
	int err;
} failing_reads;
std::string record_path;  // "" while not recording writes
std::vector<Event> events;

template <typename F>
F next(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Records the call; the errno to fail it with, or 0.
int record(const char *fn, int fd, off_t off, size_t len)
{
	std::lock_guard<std::mutex> g(mtx);
	if (!armed)
		return 0;
	calls.push_back(Call{fn, fd, off, len});
	const int n = counts[fn]++;
	auto it = failures.find(fn);
	if (it != failures.end() && it->second.first == n)
		return it->second.second;
	return 0;
}

// The path behind a descriptor, or "".
std::string fd_path(int fd)
{
	char link[64], target[PATH_MAX];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, target, sizeof target - 1);
	return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// A submitted write's buffer can be live memory that other threads keep changing while the
// device reads it (the checkpoint writes the slot table in place); this copy stands in for
// the device's read and is as unsynchronised as it.
__attribute__((no_sanitize("thread"))) void device_read(std::string *out, const void *buf,
							size_t len)
{
	out->resize(len);
	const volatile char *src = static_cast<const volatile char *>(buf);
	for (size_t i = 0; i < len; i++)
		(*out)[i] = src[i];
}

// Records a write or flush of fd when it goes to the recorded file; caller holds mtx.
void record_event(Event::Kind kind, int fd, off_t off, const void *buf, size_t len)
{
	if (record_path.empty())
		return;
	const std::string path = fd_path(fd);
	if (path != record_path)
		return;
	Event e{kind, path, off, {}, 0};
	if (kind == Event::WRITE)
		device_read(&e.bytes, buf, len);
	events.push_back(std::move(e));
}

// The writes and flushes among the first n blocks an io_submit took.
void record_submitted(long n, struct iocb **cbs)
{
	for (long i = 0; i < n; i++) {
		const struct iocb *cb = cbs[i];
		const int fd = static_cast<int>(cb->aio_fildes);
		off_t off = static_cast<off_t>(cb->aio_offset);
		switch (cb->aio_lio_opcode) {
		case IOCB_CMD_PWRITE:
			record_event(Event::WRITE, fd, off,
				     reinterpret_cast<const void *>(cb->aio_buf), cb->aio_nbytes);
			break;
		case IOCB_CMD_PWRITEV: {
			const auto *iov = reinterpret_cast<const struct iovec *>(cb->aio_buf);
			for (size_t k = 0; k < cb->aio_nbytes; k++) {
				record_event(Event::WRITE, fd, off, iov[k].iov_base,
					     iov[k].iov_len);
				off += static_cast<off_t>(iov[k].iov_len);
			}
			break;
		}
		case IOCB_CMD_FSYNC:
		case IOCB_CMD_FDSYNC: record_event(Event::FLUSH, fd, 0, nullptr, 0); break;
		default: break;
		}
	}
}

}  // namespace

void RecordWrites(const std::string &path)
{
	std::lock_guard<std::mutex> g(mtx);
	record_path = path;
	events.clear();
}

void StopRecording()
{
	std::lock_guard<std::mutex> g(mtx);
	record_path.clear();
}

std::vector<Event> Recorded()
{
	std::lock_guard<std::mutex> g(mtx);
	return events;
}

void Mark(int mark)
{
	std::lock_guard<std::mutex> g(mtx);
	events.push_back(Event{Event::MARK, "", 0, {}, mark});
}

void Arm()
{
	std::lock_guard<std::mutex> g(mtx);
	armed = true;
	calls.clear();
	failures.clear();
	counts.clear();
	short_max = 0;
	blksize = 0;
}

void Disarm()
{
	std::lock_guard<std::mutex> g(mtx);
	armed = false;
	failures.clear();
	short_max = 0;
	blksize = 0;
}

std::vector<Call> Calls()
{
	std::lock_guard<std::mutex> g(mtx);
	return calls;
}

void FailAt(const std::string &fn, int nth, int err)
{
	std::lock_guard<std::mutex> g(mtx);
	failures[fn] = {nth, err};
}

void ShortWrites(size_t max)
{
	std::lock_guard<std::mutex> g(mtx);
	short_max = max;
}

void BlockSize(blksize_t bs)
{
	std::lock_guard<std::mutex> g(mtx);
	blksize = bs;
}

void FailReads(const std::string &path, off_t off, size_t len, int err)
{
	std::lock_guard<std::mutex> g(mtx);
	failing_reads = {path, off, len, err};
}

void SubmitTakesNothingAt(int nth)
{
	std::lock_guard<std::mutex> g(mtx);
	submit_nothing_at = nth;
	submits = 0;
}

}  // namespace seam

// Every system call the process makes through syscall(2) passes here; the arguments are
// read as the six registers the kernel takes. Like the C library's own syscall(), it reads
// six words whatever the caller passed (libstdc++ waits on a futex with four): the words
// past the caller's are the caller's stack, which the kernel never looks at. Those reads
// are outside what the address checker can follow, so it is off for this function alone.
extern "C" __attribute__((no_sanitize("address"))) long syscall(long nr, ...)
{
	va_list ap;
	va_start(ap, nr);
	long a[6];
	for (long &arg : a)
		arg = va_arg(ap, long);
	va_end(ap);
	if (nr == SYS_io_submit) {
		std::lock_guard<std::mutex> g(seam::mtx);
		if (seam::submit_nothing_at >= 0 && seam::submits++ == seam::submit_nothing_at)
			return 0;
	}
	static auto real = seam::next<long (*)(long, ...)>("syscall");
	if (nr == SYS_io_submit) {
		// The blocks are recorded once taken: their buffers stay put until they
		// complete, and the lock keeps a flush behind the writes submitted before it.
		std::lock_guard<std::mutex> g(seam::mtx);
		const long rc = real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
		if (rc > 0)
			seam::record_submitted(rc, reinterpret_cast<struct iocb **>(a[2]));
		return rc;
	}
	return real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
	if (int err = seam::record("pwrite", fd, off, n)) {
		errno = err;
		return -1;
	}
	{
		std::lock_guard<std::mutex> g(seam::mtx);
		if (seam::armed && seam::short_max != 0 && n > seam::short_max)
			n = seam::short_max;
	}
	static auto real = seam::next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
	std::lock_guard<std::mutex> g(seam::mtx);
	const ssize_t rc = real(fd, buf, n, off);
	if (rc > 0)
		seam::record_event(seam::Event::WRITE, fd, off, buf, static_cast<size_t>(rc));
	return rc;
}

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t off)
{
	int err = 0;
	{
		std::lock_guard<std::mutex> g(seam::mtx);
		const auto &f = seam::failing_reads;
		if (f.len != 0 && off < f.off + static_cast<off_t>(f.len) &&
		    f.off < off + static_cast<off_t>(n) && seam::fd_path(fd) == f.path)
			err = f.err;
	}
	if (err != 0) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
	return real(fd, buf, n, off);
}

extern "C" int fdatasync(int fd)
{
	if (int err = seam::record("fdatasync", fd, 0, 0)) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<int (*)(int)>("fdatasync");
	{
		// A flush covers the writes that completed before it began, so it is
		// recorded there: a write recorded after it may still have been lost.
		std::lock_guard<std::mutex> g(seam::mtx);
		seam::record_event(seam::Event::FLUSH, fd, 0, nullptr, 0);
	}
	return real(fd);
}

extern "C" int fsync(int fd)
{
	if (int err = seam::record("fsync", fd, 0, 0)) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<int (*)(int)>("fsync");
	{
		// A flush covers the writes that completed before it began, so it is
		// recorded there: a write recorded after it may still have been lost.
		std::lock_guard<std::mutex> g(seam::mtx);
		seam::record_event(seam::Event::FLUSH, fd, 0, nullptr, 0);
	}
	return real(fd);
}

extern "C" int unlink(const char *path)
{
	if (int err = seam::record("unlink", -1, 0, 0)) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<int (*)(const char *)>("unlink");
	return real(path);
}

extern "C" int fstat(int fd, struct stat *st)
{
	if (int err = seam::record("fstat", fd, 0, 0)) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<int (*)(int, struct stat *)>("fstat");
	const int rc = real(fd, st);
	std::lock_guard<std::mutex> g(seam::mtx);
	if (rc == 0 && seam::armed && seam::blksize != 0)
		st->st_blksize = seam::blksize;
	return rc;
}
