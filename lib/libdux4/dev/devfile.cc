// Steps every device file kind shares: creation clean-up, deletion and the checks of an
// opened file against its header.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devhdr.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "dux4/dux4f_common.h"

// Draws again on 0 because that value is reserved: DUX4L_bookhdr_init reads a zero salt as a
// request for a random one, and a zero store_unique marks a free entry.
uint64_t dux4l_random_nonzero(void)
{
	uint64_t v;
	do
		v = ZRND_xshiro128ss();
	while (v == 0);
	return v;
}

// Gives up on a file being created: removes it and closes fd even if the removal fails. The caller
// must not use fd afterwards.
void dux4l_devfile_abandon(const dux4l_msg *msg, const char *path, int fd)
{
	// unlink, the message and the close can all change errno, while the caller may still want the
	// error that led here.
	const int saved = errno;
	if (unlink(path) != 0)
		DUX4L_msg(msg, MSG_ERR, "Failed to delete file (%s)", strerror(errno));
	dux4l_close_fd(fd);
	errno = saved;
}

bool dux4l_is_regular_file(const dux4l_msg *msg, int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to stat file (%s)", strerror(errno));
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		DUX4L_msg(msg, MSG_ERR, "File exists, but is not a regular file");
		return false;
	}
	return true;
}

int dux4l_devfile_delete(const dux4l_msg *msg, const char *path)
{
	struct stat st;

	ZAS_assert(path != NULL);
	if (stat(path, &st) != 0) {
		// A missing file counts as success, so a deletion can be repeated.
		if (errno == ENOENT) {
			DUX4L_msg(msg, MSG_PROGRESS, "File does not exist");
			return DUX4L_OK;
		}
		DUX4L_msg(msg, MSG_ERR, "Failed to stat file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	if (!S_ISREG(st.st_mode)) {
		DUX4L_msg(msg, MSG_ERR, "File exists, but is not a regular file");
		return DUX4L_ERR;
	}
	if (unlink(path) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to delete file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	DUX4L_msg(msg, MSG_PROGRESS, "File deleted");
	return DUX4L_OK;
}

// A file shorter than the header says, or an unsuitable block size, is an error; a sparse file or
// large blocks only give a warning. Extra length at the end is accepted.
int dux4l_devfile_check(const dux4l_msg *msg, int fd, uint64_t filesize, bool check_blksize,
			bool report_stat)
{
	struct stat st;

	if (fstat(fd, &st) != 0) {
		// Callers that pass report_stat as false treat a failing fstat as impossible, and it
		// panics for them.
		ZAS_assert(report_stat);
		DUX4L_msg(msg, MSG_ERR, "Failed to stat file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	if (static_cast<uint64_t>(st.st_size) < filesize) {
		DUX4L_msg(msg, MSG_ERR, "Unexpected file size (has %ju, expected %ju)",
			  static_cast<uintmax_t>(st.st_size), static_cast<uintmax_t>(filesize));
		return DUX4L_ERR;
	}
	if (check_blksize) {
		const auto bs = static_cast<unsigned>(st.st_blksize);
		// The block size must divide the page or be a multiple of it. With 4096-byte pages, 512
		// passes, 8192 passes with a warning and 6144 fails.
		if (bs <= DUX4F_PAGE ? (bs == 0 || DUX4F_PAGE % bs != 0) : (bs % DUX4F_PAGE != 0)) {
			DUX4L_msg(msg, MSG_ERR, "Invalid file system block size (bs %u)", bs);
			return DUX4L_ERR;
		}
		if (bs > DUX4F_PAGE)
			DUX4L_msg(msg, MSG_WARN, "Inefficient file system block size (bs %u)", bs);
	}
	// st_blocks counts units of 512 bytes whatever the file system block size is; a fully
	// allocated 1 MiB file has at least 2048.
	if (static_cast<uint64_t>(st.st_blocks) * 512 < filesize)
		DUX4L_msg(msg, MSG_WARN, "Sparse file detected");
	return DUX4L_OK;
}

int dux4l_devfile_sync(const dux4l_msg *msg, int fd)
{
	if (fdatasync(fd) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to sync file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

// Yields both descriptors or neither: on failure the one already made is closed and both outputs
// are -1. On success the caller owns the two and must close them.
int dux4l_fdset_dup(const dux4l_msg *msg, const dux4l_fdset *set, int *fd, int *fd_dio)
{
	*fd = dup(set->fd);
	*fd_dio = *fd >= 0 ? dup(set->fd_dio) : -1;
	if (*fd >= 0 && *fd_dio >= 0)
		return DUX4L_OK;
	// Taken before the message and the close can overwrite it. The second dup is skipped if the
	// first fails, so this is the error of the call that failed.
	const int saved = errno;
	DUX4L_msg(msg, MSG_ERR, "Failed to duplicate file descriptor (%s)", strerror(saved));
	if (*fd >= 0)
		dux4l_close_fd(*fd);
	*fd = *fd_dio = -1;
	errno = saved;
	return DUX4L_ERR;
}

int dux4l_header_pread(const dux4l_msg *msg, int fd, void *hdr, size_t size, const char *what)
{
	const ssize_t n = DUX4L_pread_all(fd, hdr, size, 0);
	if (n < 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to read %s header (%s)", what, strerror(errno));
		return DUX4L_ERR;
	}
	// A short read sets no errno, so it gets its own message without an error string.
	if (static_cast<size_t>(n) < size) {
		DUX4L_msg(msg, MSG_ERR, "Short read on %s header", what);
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

int dux4l_header_pwrite(const dux4l_msg *msg, int fd, const void *hdr, size_t size,
			const char *what)
{
	if (DUX4L_pwrite_all(fd, hdr, size, 0) < 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to write %s header (%s)", what, strerror(errno));
		return DUX4L_ERR;
	}
	// Success is reported only after the sync, so a caller may rely on the header having reached
	// the file before its next step.
	if (fsync(fd) != 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to sync file (%s)", strerror(errno));
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

void dux4l_header_dump_common(zsb *sb, const char (&idstring)[32], uint32_t byteorder,
			      uint32_t version, uint32_t version_minor, uint64_t headsize,
			      uint64_t filesize, uint64_t unique)
{
	ZAS_assert(sb != NULL);
	// The precision bounds the read, so an id string without a terminating null byte can be
	// printed too.
	ZSB_printf(sb, "idstring: %.*s\n", DUX4F_IDSTRING_LEN, idstring);
	ZSB_printf(sb, "byteorder: 0x%08x\n", byteorder);
	ZSB_printf(sb, "version: %u.%u\n", version, version_minor);
	ZSB_printf(sb, "headsize: %ju\n", static_cast<uintmax_t>(headsize));
	ZSB_printf(sb, "filesize: %ju\n", static_cast<uintmax_t>(filesize));
	ZSB_printf(sb, "unique: 0x%016jx\n", static_cast<uintmax_t>(unique));
}
