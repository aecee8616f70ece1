/*
 * Preloaded into mkfs.dux4 by its tests (LD_PRELOAD): logs, in the order the tool made
 * them, the calls that decide what a crash leaves (writes, flushes, renames) and the file
 * locks it takes, each with the path of its file; and, when asked, fails the nth lock of
 * one file as though another process had taken it since the tool last looked.
 *
 *   MKFS4_SYSCALL_LOG=<file>     one line per call: "pwrite <path>", "fdatasync <path>",
 *                                "fsync <path>", "flock <path>", "rename <old> <new>"
 *   MKFS4_FAIL_FLOCK=<n>:<path>  the nth flock (counted from 1) of <path> fails with
 *                                EWOULDBLOCK
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#define NEXT(fn) ((__typeof__(&fn))dlsym(RTLD_NEXT, #fn))

static void fd_path(int fd, char *buf, size_t len)
{
	char link[64];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	const ssize_t n = readlink(link, buf, len - 1);
	buf[n < 0 ? 0 : n] = '\0';
}

static void log_call(const char *fn, const char *a, const char *b)
{
	const char *file = getenv("MKFS4_SYSCALL_LOG");
	if (file == NULL)
		return;
	char line[2 * PATH_MAX + 32];
	const int n = snprintf(line, sizeof line, "%s %s%s%s\n", fn, a, b != NULL ? " " : "",
			       b != NULL ? b : "");
	const int saved = errno;
	const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		if (write(fd, line, (size_t)n) != n)
			abort();
		close(fd);
	}
	errno = saved;
}

static void log_fd_call(const char *fn, int fd)
{
	char path[PATH_MAX];
	fd_path(fd, path, sizeof path);
	log_call(fn, path, NULL);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
	const ssize_t rc = NEXT(pwrite)(fd, buf, n, off);
	log_fd_call("pwrite", fd);
	return rc;
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
	const ssize_t rc = NEXT(pwrite64)(fd, buf, n, off);
	log_fd_call("pwrite", fd);
	return rc;
}

int fdatasync(int fd)
{
	const int rc = NEXT(fdatasync)(fd);
	log_fd_call("fdatasync", fd);
	return rc;
}

int fsync(int fd)
{
	const int rc = NEXT(fsync)(fd);
	log_fd_call("fsync", fd);
	return rc;
}

int rename(const char *from, const char *to)
{
	const int rc = NEXT(rename)(from, to);
	if (rc == 0)
		log_call("rename", from, to);
	return rc;
}

int flock(int fd, int op)
{
	static int seen;
	char path[PATH_MAX];
	fd_path(fd, path, sizeof path);
	log_call("flock", path, NULL);
	const char *fail = getenv("MKFS4_FAIL_FLOCK");
	const char *colon = fail != NULL ? strchr(fail, ':') : NULL;
	if (colon != NULL && strcmp(colon + 1, path) == 0 && ++seen == atoi(fail)) {
		errno = EWOULDBLOCK;
		return -1;
	}
	return NEXT(flock)(fd, op);
}
