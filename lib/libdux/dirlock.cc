// The lock file of a directory ("DUX.lck"): held with an exclusive non-blocking flock by
// the one process that uses the directory.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dux_int.h"

namespace {

void close_keeping_errno(int fd)
{
	const int e = errno;
	(void)close(fd);
	errno = e;
}

}  // namespace

int zfl_openat(int dirfd, const char *name, int flags, int mode)
{
	for (;;) {
		const int fd = openat(dirfd, name, flags, mode);
		if (fd < 0)
			return -1;
		if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
			close_keeping_errno(fd);
			return -1;
		}
		struct stat held, named;
		if (fstat(fd, &held) != 0) {
			close_keeping_errno(fd);
			return -1;
		}
		// The name may have been removed or replaced between the open and the lock; a
		// lock on a file nobody else can find any more keeps nobody out.
		if (fstatat(dirfd, name, &named, 0) == 0 && named.st_dev == held.st_dev &&
		    named.st_ino == held.st_ino)
			return fd;
		(void)close(fd);
	}
}
