// Opening, locking, sizing and moving whole byte ranges of device files.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "dux4/dux4l_files.h"
#include "sys_internal.h"
#include "zeltrop/zas.h"

// Opens a device file as two descriptors, one plain and one O_DIRECT, under a single exclusive
// lock, and sizes, reads and writes byte ranges. Opening, locking and sizing report a failure as a
// message, while the two transfer loops stay silent and leave errno to the caller. The global
// pointers start as NULL and are filled by DUX4L_set_zsync_zsc().
ZSC_lck *dux4l_zsc_lck;
ZSC_cond *dux4l_zsc_cond;
ZSC_lck *dux4l_zsc_qtag_lck;

void dux4l_close_fd(int fd)
{
	ZAS_assert(fd >= 0);
	int rc = close(fd);
	// A failing close, such as a second close of the same descriptor, trips the assertion; callers
	// get no error to handle.
	ZAS_assert(rc == 0);
}

int DUX4L_open(const dux4l_msg *msg, const char *filename, int flags, mode_t mode)
{
	ZAS_assert(filename != NULL);
	int fd = open(filename, flags, mode);
	if (fd < 0) {
		const bool creating = (flags & O_CREAT) && (flags & O_EXCL);
		DUX4L_msg(msg, MSG_ERR, "Failed to %s%s file (%s)", creating ? "create" : "open",
			  (flags & O_DIRECT) ? "[O_DIRECT]" : "", strerror(errno));
	}
	return fd;
}

int DUX4L_file_lock(const dux4l_msg *msg, int fd)
{
	// LOCK_NB makes a file locked elsewhere fail at once. The lock belongs to the open file
	// description, so duplicates of fd keep it after fd itself is closed.
	if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to acquire file lock (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

int DUX4L_open_and_lock(const dux4l_msg *msg, const char *filename, int flags, mode_t mode)
{
	int fd = DUX4L_open(msg, filename, flags, mode);
	if (fd < 0)
		return DUX4L_ERR;
	if (DUX4L_file_lock(msg, fd) != 0) {
		const int saved = errno;
		dux4l_close_fd(fd);
		errno = saved;
		return DUX4L_ERR;
	}
	return fd;
}

void DUX4L_fdset_init(dux4l_fdset *set)
{
	ZAS_assert(set != NULL);
	set->fd = -1;
	set->fd_dio = -1;
}

dux4l_fdset DUX4L_fdset_open(const dux4l_msg *msg, const char *path)
{
	dux4l_fdset set;

	ZAS_assert(path != NULL);
	DUX4L_fdset_init(&set);
	set.fd = DUX4L_open_and_lock(msg, path, O_RDWR | O_CLOEXEC, 0);
	if (set.fd < 0)
		return set;
	// Takes no lock: this open is a separate file description, so flock() on it would conflict
	// with the lock already held through set.fd.
	set.fd_dio = DUX4L_open(msg, path, O_RDWR | O_CLOEXEC | O_DIRECT, 0);
	if (set.fd_dio < 0) {
		const int saved = errno;
		dux4l_close_fd(set.fd);
		// Callers test only fd, so a half-opened pair must read as not open.
		set.fd = -1;
		errno = saved;
	}
	return set;
}

void DUX4L_fdset_close(dux4l_fdset *set)
{
	ZAS_assert(set != NULL);
	ZAS_assert(set->fd >= 0);
	dux4l_close_fd(set->fd);
	set->fd = -1;
	if (set->fd_dio >= 0) {
		dux4l_close_fd(set->fd_dio);
		set->fd_dio = -1;
	}
}

int DUX4L_file_truncate(const dux4l_msg *msg, int fd, off_t size)
{
	if (ftruncate(fd, size) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to truncate file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

int DUX4L_file_allocate(const dux4l_msg *msg, int fd, int mode, off_t offset, off_t size)
{
	if (fallocate(fd, mode, offset, size) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to allocate file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

ssize_t DUX4L_pread_all(int fd, void *buf, size_t count, off_t offset)
{
	size_t done = 0;

	while (done < count) {
		ssize_t n = pread(fd, static_cast<char *>(buf) + done, count - done,
				  offset + static_cast<off_t>(done));
		if (n < 0)
			return n;
		// End of file gives a short count, not an error: 8192 bytes wanted at offset 4096 of an
		// 8192-byte file return 4096.
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(done);
}

ssize_t DUX4L_pwrite_all(int fd, const void *buf, size_t count, off_t offset)
{
	size_t done = 0;

	while (done < count) {
		ssize_t n = pwrite(fd, static_cast<const char *>(buf) + done, count - done,
				   offset + static_cast<off_t>(done));
		// An error hides the progress made: earlier rounds may already have changed the file.
		if (n < 0)
			return n;
		// Regular files never report 0 for a non-zero count; a loop without
		// progress would spin forever.
		ZAS_assert(n > 0);
		done += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(done);
}

void DUX4L_set_zsync_zsc(ZSC_lck *lck, ZSC_cond *cond, ZSC_lck *qtag_lck)
{
	dux4l_zsc_lck = lck;
	dux4l_zsc_cond = cond;
	dux4l_zsc_qtag_lck = qtag_lck;
}
