/* Decimal number and byte-size readers. Blanks are space and TAB only. */
#ifndef ZELTROP_ZNUM_H
#define ZELTROP_ZNUM_H

#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* The number at the start of `p`, or NaN; `*t` is set to the first unconsumed
 * character when one remains, else left unchanged. */
ZT_API double ZNUMpfx(const char *p, const char **t);
/* Precondition: `p` != NULL. The number when `p` holds exactly one, else NaN. */
ZT_API double ZNUM(const char *p);
/* A byte size with an optional unit (b k m g t p, or % of `rel` when rel != 0) into `*r`.
 * NULL on success, else "Missing number", "Invalid number" or "Invalid suffix". */
ZT_API const char *ZNUM_2bytes(const char *p, uintmax_t *r, uintmax_t rel);

/* Host member: a duration with an optional unit (ms s m h d w y); NaN when invalid. */
ZT_API double ZNUM_duration(const char *p);

ZT_END_DECLS

#endif
