#include "syscall_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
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

}  // namespace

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
	return real(fd, buf, n, off);
}

extern "C" int fdatasync(int fd)
{
	if (int err = seam::record("fdatasync", fd, 0, 0)) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<int (*)(int)>("fdatasync");
	return real(fd);
}

extern "C" int fsync(int fd)
{
	if (int err = seam::record("fsync", fd, 0, 0)) {
		errno = err;
		return -1;
	}
	static auto real = seam::next<int (*)(int)>("fsync");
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
