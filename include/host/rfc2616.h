/* HTTP rules the host applies to heads. */
#ifndef HOST_RFC2616_H
#define HOST_RFC2616_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;
struct http;

/* Nonzero when the request head accepts a gzip-encoded response (Accept-Encoding names
 * gzip, or "*", with a quality above 0). */
ZT_API int RFC2616_Req_Gzip(const struct http *hp);
/* A strong ETag of the response head becomes weak ("W/" in front); others stay. */
ZT_API void RFC2616_Weaken_Etag(struct http *hp);
/* Recomputes an object's lifetimes, counted from `now`, from the fetch's backend
 * response head: *t_origin becomes `now` and *ttl what the head allows (s-maxage, else
 * max-age, else Expires); a head that says nothing leaves *ttl, and *grace and *keep stay
 * as they are. */
ZT_API void RFC2616_Ttl(struct busyobj *bo, double now, double *t_origin, float *ttl, float *grace,
			float *keep);

ZT_END_DECLS

#endif
