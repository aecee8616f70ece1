// Steps every device file kind shares: creation clean-up, deletion and the checks of an
// opened file against its header.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files_internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "dux4/dux4f_common.h"

// Draws nonzero random numbers and does the file system work around device files: removing them,
// checking an open one against the size its header claims, and syncing it. Failed system calls are
// reported through the caller's msg. Functions that return a status give 0 for success and -1 for
// failure.
uint64_t dux4l_random_nonzero(void)
{
	uint64_t v;
	do
		v = ZRND_xshiro128ss();
	while (v == 0);
	return v;
}

void dux4l_devfile_abandon(const dux4l_msg *msg, const char *path, int fd)
{
	// The unlink, the message and the close can all change errno; restoring it lets the caller
	// still report the error that led here.
	const int saved = errno;
	if (unlink(path) != 0)
		DUX4L_msg(msg, MSG_ERR, "Failed to delete file (%s)", strerror(errno));
	dux4l_close_fd(fd);
	errno = saved;
}

int dux4l_devfile_delete(const dux4l_msg *msg, const char *path)
{
	struct stat st;

	ZAS_assert(path != NULL);
	if (stat(path, &st) != 0) {
		if (errno == ENOENT) {
			DUX4L_msg(msg, MSG_PROGRESS, "File does not exist");
			return 0;
		}
		DUX4L_msg(msg, MSG_ERR, "Failed to stat file (%s)", strerror(errno));
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		DUX4L_msg(msg, MSG_ERR, "File exists, but is not a regular file");
		return -1;
	}
	if (unlink(path) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to delete file (%s)", strerror(errno));
		return -1;
	}
	DUX4L_msg(msg, MSG_PROGRESS, "File deleted");
	return 0;
}

int dux4l_devfile_check(const dux4l_msg *msg, int fd, uint64_t filesize, bool check_blksize,
			bool report_stat)
{
	struct stat st;

	if (fstat(fd, &st) != 0) {
		ZAS_assert(report_stat);
		DUX4L_msg(msg, MSG_ERR, "Failed to stat file (%s)", strerror(errno));
		return -1;
	}
	// Only a file that is too short is refused; extra bytes at the end are accepted.
	if (static_cast<uint64_t>(st.st_size) < filesize) {
		DUX4L_msg(msg, MSG_ERR, "Unexpected file size (has %ju, expected %ju)",
			  static_cast<uintmax_t>(st.st_size), static_cast<uintmax_t>(filesize));
		return -1;
	}
	if (check_blksize) {
		const auto bs = static_cast<unsigned>(st.st_blksize);
		// Page and block size must divide one another. With 4096-byte pages, 512 and 8192 pass
		// while 3000 and 6144 fail. Zero is tested first because a remainder by zero is undefined.
		if (bs <= DUX4F_PAGE ? (bs == 0 || DUX4F_PAGE % bs != 0)
					   : (bs % DUX4F_PAGE != 0)) {
			DUX4L_msg(msg, MSG_ERR, "Invalid file system block size (bs %u)", bs);
			return -1;
		}
		if (bs > DUX4F_PAGE)
			DUX4L_msg(msg, MSG_WARN, "Inefficient file system block size (bs %u)", bs);
	}
	// st_blocks counts 512-byte units, so a smaller total means holes in the file. This only
	// warns.
	if (static_cast<uint64_t>(st.st_blocks) * 512 < filesize)
		DUX4L_msg(msg, MSG_WARN, "Sparse file detected");
	return 0;
}

int dux4l_devfile_sync(const dux4l_msg *msg, int fd)
{
	if (fdatasync(fd) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to sync file (%s)", strerror(errno));
		return -1;
	}
	return 0;
}
