/*
 * File and descriptor helpers of the DUX4 device files (book, store, ban file).
 *
 * A device file is opened twice: a buffered read-write descriptor that holds the file's
 * exclusive, non-blocking flock, and an O_DIRECT descriptor for page-aligned data
 * transfers. Openers (book, store, ban file) keep duplicates of both, so the caller
 * closes its own pair right after handing it over.
 *
 * Failures outside the program are reported through the message context at MSG_ERR and
 * return -1; programming errors (NULL arguments, a failing close) are assertion failures.
 */
#ifndef DUX4_DUX4L_FILES_H
#define DUX4_DUX4L_FILES_H

#include <stddef.h>
#include <sys/types.h>

#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsync.h"

ZT_BEGIN_DECLS

/* The descriptor pair of one device file; (-1, -1) when closed. */
typedef struct dux4l_fdset {
	int fd;     /* O_RDWR | O_CLOEXEC; carries the exclusive flock */
	int fd_dio; /* O_RDWR | O_CLOEXEC | O_DIRECT; page-aligned transfers */
} dux4l_fdset;

/* open(2); the descriptor, or -1 after "Failed to create|open[O_DIRECT] file (...)".
 * Precondition: filename != NULL. */
ZT_API int DUX4L_open(const dux4l_msg *msg, const char *filename, int flags, mode_t mode);
/* Exclusive, non-blocking flock; 0, or -1 after "Failed to acquire file lock (...)". */
ZT_API int DUX4L_file_lock(const dux4l_msg *msg, int fd);
/* DUX4L_open, then DUX4L_file_lock; nothing stays open on failure. */
ZT_API int DUX4L_open_and_lock(const dux4l_msg *msg, const char *filename, int flags, mode_t mode);
/* Opens an existing device file as a locked buffered descriptor and an O_DIRECT one;
 * (-1, -1) on failure with nothing left open. Never creates the file. */
ZT_API dux4l_fdset DUX4L_fdset_open(const dux4l_msg *msg, const char *path);
ZT_API void DUX4L_fdset_init(dux4l_fdset *set);
/* Precondition: set->fd is open. Closes both and sets them to -1. */
ZT_API void DUX4L_fdset_close(dux4l_fdset *set);
/* 0, or -1 after "Failed to truncate file (...)". */
ZT_API int DUX4L_file_truncate(const dux4l_msg *msg, int fd, off_t size);
/* fallocate(2) of [offset, offset + size); 0, or -1 after "Failed to allocate file (...)". */
ZT_API int DUX4L_file_allocate(const dux4l_msg *msg, int fd, int mode, off_t offset, off_t size);
/* Reads count bytes at offset: count, fewer when the end of the file came first, or the
 * negative pread result (errno set) at the first error. */
ZT_API ssize_t DUX4L_pread_all(int fd, void *buf, size_t count, off_t offset);
/* Writes count bytes at offset, continuing after short writes: count, or the negative
 * pwrite result (errno set) at the first error. */
ZT_API ssize_t DUX4L_pwrite_all(int fd, const void *buf, size_t count, off_t offset);
/* The host's statistics classes of every wrapped mutex and condition variable the
 * library creates later (the qtag-root locks have their own). Any may be NULL.
 * Precondition: called before any book, store, ban journal or slot machine is opened. */
ZT_API void DUX4L_set_zsync_zsc(ZSC_lck *lck, ZSC_cond *cond, ZSC_lck *qtag_lck);

/* ---- I/O panic ---- */

/* Called once with the text of the first fatal write error of a book or ban journal (at
 * once when installed after the error). */
typedef void DUX4L_iopanic_f(const char *text, void *priv);

ZT_END_DECLS

#endif
