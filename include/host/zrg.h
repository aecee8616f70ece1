/* Byte ranges: whether and how a request's Range header applies to a body. */
#ifndef HOST_ZRG_H
#define HOST_ZRG_H

#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct req;

/* 0 when the request's Range header is to be applied (a GET with a Range header). */
ZT_API int ZRG_range_method(const struct req *req);
/*
 * Reads the single range of `range` ("bytes=first-last", "bytes=first-" or
 * "bytes=-suffix") against a body of `length` bytes: 0 with *low and *high its first
 * and last byte, a last byte past the body cut to the body's end; otherwise nonzero
 * with *error a static text saying why.
 */
ZT_API int ZRG_gen_dorange(const char *range, ssize_t *low, ssize_t *high, ssize_t length,
			   const char **error);

ZT_END_DECLS

#endif
