// Helpers of the device files (book, store, ban file): creating, checking and removing a
// file, and reading, writing and dumping its header.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>

#include "dux4/dux4f_book.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_msg.h"
#include "dux4/dux4l_status.h"
#include "sys_internal.h"
#include "zeltrop/zsb.h"

// The device files' page, as a 64-bit count so that products of it do not wrap.
constexpr uint64_t kPage = DUX4F_PAGE;

// What is wrong with the counts of a book header whose section table is sound (every
// section present once, inside the file): a journal ring that does not fill its section,
// a checkpoint interval that is not whole pages within the ring, a table count beyond its
// section, a maxslots beyond the tables. NULL when they fit; the text names the fault.
// The start relies on these before it sizes anything by them.
const char *dux4l_bookhdr_counts_fault(const dux4f_book_header *hdr);

// Removes a device file whose creation failed at a later step and closes its descriptor;
// errno is kept for the caller. "Failed to delete file (...)" when the unlink fails.
void dux4l_devfile_abandon(const dux4l_msg *msg, const char *path, int fd);

// Whether the open `fd` is a regular file; false after "Failed to stat file (...)" or "File
// exists, but is not a regular file".
bool dux4l_is_regular_file(const dux4l_msg *msg, int fd);

// Removes a device file: 0 when deleted or absent, -1 after a message.
int dux4l_devfile_delete(const dux4l_msg *msg, const char *path);

// Checks an open device file against its header's filesize: "Unexpected file size",
// with `check_blksize` the file system block size, then warns about a sparse file.
// A failing fstat is reported ("Failed to stat file (...)") when `report_stat`, else it
// is an assertion failure. 0 or -1.
int dux4l_devfile_check(const dux4l_msg *msg, int fd, uint64_t filesize, bool check_blksize,
			bool report_stat);

// fdatasync(2) before a header is written over finished contents; 0, or -1 after
// "Failed to sync file (...)".
int dux4l_devfile_sync(const dux4l_msg *msg, int fd);

// Duplicates both descriptors of an open pair into *fd and *fd_dio; 0, or -1 after
// "Failed to duplicate file descriptor (...)" with nothing left open (both -1).
int dux4l_fdset_dup(const dux4l_msg *msg, const dux4l_fdset *set, int *fd, int *fd_dio);

// Reads a device header of `size` bytes at offset 0: 0, or -1 after "Failed to read <what>
// header (...)" or "Short read on <what> header".
int dux4l_header_pread(const dux4l_msg *msg, int fd, void *hdr, size_t size, const char *what);

// Writes a finished device header at offset 0 and syncs the file: 0, or -1 after "Failed
// to write <what> header (...)" or "Failed to sync file (...)".
int dux4l_header_pwrite(const dux4l_msg *msg, int fd, const void *hdr, size_t size,
			const char *what);

// Appends the dump lines every device header starts with: idstring, byteorder, version,
// headsize, filesize and unique.
void dux4l_header_dump_common(zsb *sb, const char (&idstring)[32], uint32_t byteorder,
			      uint32_t version, uint32_t version_minor, uint64_t headsize,
			      uint64_t filesize, uint64_t unique);

// Fixed-size text of a header idstring, safe against a missing NUL.
inline bool dux4l_idstring_is(const char (&idstring)[32], const char *want)
{
	for (int i = 0; i < 32; i++) {
		if (idstring[i] != want[i])
			return false;
		if (want[i] == '\0')
			return true;
	}
	return false;
}

// What dux4l_header_read_checked() tells apart for a book or a store header.
struct dux4l_header_kind {
	const char *what;        // "Failed to read <what> header (...)", "Short read on ..."
	const char *idstring;    // the kind's idstring
	const char *not_kind;    // the message for another idstring
	uint32_t version;        // the major version read files must have
	uint32_t version_minor;  // the newest minor version known
	const char *bad_chksum;  // the message for a checksum mismatch
};

// Reads a header of `Header` at offset 0 and checks, in this order, its idstring, its
// version (major equal, minor not newer: "Invalid file device version (has %u.%u, expected
// %u.%u)") and its checksum against `chksum`. 0, -1 after a message, -2 for a version
// mismatch. The kind's own checks follow in the caller. Precondition: hdr != NULL.
template <typename Header>
int dux4l_header_read_checked(const dux4l_msg *msg, int fd, Header *hdr,
			      const dux4l_header_kind &kind, uint64_t (*chksum)(const Header *))
{
	if (dux4l_header_pread(msg, fd, hdr, sizeof *hdr, kind.what) != 0)
		return DUX4L_ERR;
	if (!dux4l_idstring_is(hdr->idstring, kind.idstring)) {
		DUX4L_msg(msg, MSG_ERR, "%s", kind.not_kind);
		return DUX4L_ERR;
	}
	if (hdr->version != kind.version || hdr->version_minor > kind.version_minor) {
		DUX4L_msg(msg, MSG_ERR, "Invalid file device version (has %u.%u, expected %u.%u)",
			  hdr->version, hdr->version_minor, kind.version, kind.version_minor);
		return DUX4L_ERR_VERSION;
	}
	if (hdr->chksum != chksum(hdr)) {
		DUX4L_msg(msg, MSG_ERR, "%s", kind.bad_chksum);
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

// Opens `path` read-only and reads its header with `read_fd`; 0, or -1 (a version
// mismatch included) after a message. Anything but a regular file is refused ("File
// exists, but is not a regular file"); opening one never waits (a FIFO without a writer).
template <typename Header>
int dux4l_header_read_path(const dux4l_msg *msg, const char *path, Header *hdr,
			   int (*read_fd)(const dux4l_msg *, int, Header *))
{
	const int fd = DUX4L_open(msg, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
	if (fd < 0)
		return DUX4L_ERR;
	if (!dux4l_is_regular_file(msg, fd)) {
		dux4l_close_fd(fd);
		return DUX4L_ERR;
	}
	const int rc = read_fd(msg, fd, hdr);
	dux4l_close_fd(fd);
	return rc == DUX4L_OK ? DUX4L_OK : DUX4L_ERR;
}
