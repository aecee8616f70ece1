/*
 * Counter segments: a block of 64-bit counters in the host's shared statistics memory,
 * described by a JSON counter description and named by a name and a formatted suffix.
 * The host's statistics tools read them while they are revealed.
 */
#ifndef HOST_ZSC_H
#define HOST_ZSC_H

#include <stdarg.h>
#include <stddef.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zsc_seg;

/*
 * Makes a segment of `size` bytes named `name` with the suffix printed from `fmt` and
 * `ap`, described by `json` (`json_len` bytes); `cluster` may be NULL. Returns the zeroed
 * counter block and stores the handle in *segp, or NULL when the segment cannot be made.
 */
ZT_API void *ZRT_ZSC_Allocv(const char *cluster, struct zsc_seg **segp, const char *name,
			    size_t size, const char *json, size_t json_len, const char *fmt,
			    va_list ap);
/* Removes the segment; `name` is the one it was made with. */
ZT_API void ZRT_ZSC_Destroy(const char *name, struct zsc_seg *seg);
/* Shows the segment to the statistics tools, or hides it again. */
ZT_API void ZRT_ZSC_Reveal(struct zsc_seg *seg);
ZT_API void ZRT_ZSC_Hide(struct zsc_seg *seg);

ZT_END_DECLS

#endif
