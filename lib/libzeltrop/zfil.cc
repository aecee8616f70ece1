// File utilities: read or write a whole file, and size a file with its space reserved.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "zeltrop/zas.h"
#include "zeltrop/zfil.h"

namespace {

constexpr long kExtSuperMagic = 0xEF53;  // ext2, ext3 and ext4
constexpr size_t kZeroChunk = 65536;

// A relative name with a prefix opens "/<prefix>/<name>"; nonzero `flags` create or
// truncate for writing.
int zfil_openfile(const char *pfx, const char *fn, int flags, int mode)
{
	char fnb[4097];

	if (fn[0] != '/' && pfx != nullptr) {
		int ibprintf = snprintf(fnb, sizeof fnb, "/%s/%s", pfx, fn);
		if (!(ibprintf >= 0 && ibprintf < (int)sizeof fnb))
			ZAS_Fail(__func__, ZAS_FILE, __LINE__,
				 "ibprintf >= 0 && ibprintf < (int)sizeof fnb", ZAS_ASSERT);
		fn = fnb;
	}
	if (flags)
		return open(fn, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	// Without O_NONBLOCK a named pipe would hold the open until some writer came, though
	// the reader then refuses it anyway; a regular file reads the same either way.
	return open(fn, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Closes `fd`, keeping the errno of whatever failed before.
void zfil_close(int fd)
{
	int e = errno;

	if (close(fd) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(close(*(&fd))) == 0", ZAS_ASSERT);
	errno = e;
}

}  // namespace

char *ZFIL_readfile(const char *pfx, const char *fn, ssize_t *sz)
{
	struct stat st;
	char *f = nullptr;
	int fd;

	fd = zfil_openfile(pfx, fn, 0, 0);
	if (fd < 0)
		return nullptr;
	if (fstat(fd, &st) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(fstat(fd, &st)) == 0", ZAS_ASSERT);
	if (S_ISREG(st.st_mode)) {
		const size_t want = (size_t)st.st_size + 1;
		size_t got = 0;
		ssize_t i;

		f = static_cast<char *>(malloc(want));
		if (f == nullptr)
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "f != NULL", ZAS_ASSERT);
		// Up to one byte more than the size, so that a file that grew is noticed.
		while (got < want && (i = read(fd, f + got, want - got)) > 0)
			got += (size_t)i;
		if (got == (size_t)st.st_size) {
			f[got] = '\0';
			if (sz != nullptr)
				*sz = (ssize_t)got;
		} else {
			free(f);
			f = nullptr;
		}
	} else {
		errno = EINVAL;
	}
	zfil_close(fd);
	return f;
}

int ZFIL_writefile(const char *pfx, const char *fn, const char *buf, size_t sz)
{
	int fd, r = 0;

	fd = zfil_openfile(pfx, fn, 1, 0660);
	if (fd < 0)
		return fd;
	while (sz > 0) {
		ssize_t i = write(fd, buf, sz);
		if (i <= 0) {
			if (i == 0)
				errno = EIO;
			r = -1;
			break;
		}
		buf += i;
		sz -= (size_t)i;
	}
	zfil_close(fd);
	return r;
}

int ZFIL_allocate(int fd, off_t size, int insist)
{
	struct stat st;
	struct statvfs vfs;
	struct statfs fs;
	size_t chunk;
	off_t left;
	char *buf;
	int r = 0;

	if (ftruncate(fd, size) != 0 || fstat(fd, &st) != 0)
		return -1;
	if (fstatvfs(fd, &vfs) != 0)
		return -1;
	if ((uintmax_t)st.st_blocks * 512 + (uintmax_t)vfs.f_bavail * vfs.f_frsize <
	    (uintmax_t)size) {
		errno = ENOSPC;
		return -1;
	}
	if (fstatfs(fd, &fs) == 0 && fs.f_type == kExtSuperMagic) {
		if (fallocate(fd, 0, 0, size) == 0)
			return 0;
		if (errno == ENOSPC)
			return -1;
	}
	if (!insist)
		return 0;

	chunk = (size_t)size <= kZeroChunk ? (size_t)size : kZeroChunk;
	buf = static_cast<char *>(calloc(1, chunk != 0 ? chunk : 1));
	if (buf == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(buf) != 0", ZAS_ASSERT);
	if (lseek(fd, 0, SEEK_SET) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "lseek(fd, 0, SEEK_SET) == 0", ZAS_ASSERT);
	for (left = size; left > 0;) {
		const size_t n = (size_t)left < chunk ? (size_t)left : chunk;
		const ssize_t w = write(fd, buf, n);
		if (w != (ssize_t)n) {
			if (w >= 0)
				errno = ENOSPC;
			r = -1;
			break;
		}
		left -= (off_t)n;
	}
	if (lseek(fd, 0, SEEK_SET) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "lseek(fd, 0, SEEK_SET) == 0", ZAS_ASSERT);
	free(buf);
	return r;
}
