/* File utilities. A relative name with a prefix opens "/<prefix>/<name>". */
#ifndef ZELTROP_ZFIL_H
#define ZELTROP_ZFIL_H

#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* A NUL-terminated heap copy of a regular file, or NULL; `*sz` gets its length. */
ZT_API char *ZFIL_readfile(const char *pfx, const char *fn, ssize_t *sz);
/* Writes `sz` bytes, creating or truncating the file with mode 0660; 0, or -1. */
ZT_API int ZFIL_writefile(const char *pfx, const char *fn, const char *buf, size_t sz);
/* Sizes the file to `size` and reserves its space; 0, or -1 with errno (ENOSPC when the
 * file system cannot hold it). With `insist`, writes zeros where fallocate is unavailable. */
ZT_API int ZFIL_allocate(int fd, off_t size, int insist);

/* Host member: looks `fn` up along the colon-separated `path`; each candidate is offered
 * to `cb` (0 accepts). 0 with `*result` a heap copy of the accepted path, or -1. */
typedef int zfil_search_f(void *priv, const char *path);
ZT_API int ZFIL_searchpath(const char *path, zfil_search_f *cb, void *priv, const char *fn,
			   char **result);

ZT_END_DECLS

#endif
