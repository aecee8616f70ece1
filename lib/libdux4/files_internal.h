// Internal helpers shared by the device files (book, store, ban file) and the threads
// of the engine.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "dux4/dux4l_files.h"
#include "dux4/dux4l_host.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zsb.h"

// The host's statistics classes (DUX4L_set_zsync_zsc); read whenever a wrapped mutex or
// condition variable is initialised.
extern ZSC_lck *dux4l_zsc_lck;
extern ZSC_cond *dux4l_zsc_cond;
extern ZSC_lck *dux4l_zsc_qtag_lck;

// Starts a named background thread: through the thread maker's create when one is given
// (it names the thread), else as a plain POSIX thread that names itself and runs
// func(priv, NULL). The handle goes to *thread; the caller joins it. A name longer than
// 15 characters leaves a plain thread unnamed. Preconditions: thread, name, func != NULL.
void dux4l_bgthread_create(const dux4l_threadmaker *tm, pthread_t *thread, const char *name,
			   DUX4L_bgthread_f *func, void *priv);

// close(2) that must succeed.
void dux4l_close_fd(int fd);

// A fresh non-zero 64-bit value from the calling thread's generator.
uint64_t dux4l_random_nonzero(void);

// Removes a device file whose creation failed at a later step and closes its descriptor;
// errno is kept for the caller. "Failed to delete file (...)" when the unlink fails.
void dux4l_devfile_abandon(const dux4l_msg *msg, const char *path, int fd);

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
