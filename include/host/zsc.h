/*
 * Counter segments: a block of 64-bit counters in the host's shared statistics memory,
 * described by a JSON counter description and named by a name and a formatted suffix.
 * The host's statistics tools read them while they are revealed.
 */
#ifndef HOST_ZSC_H
#define HOST_ZSC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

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

/*
 * The host's main counter block: counters of the host's own that modules also count.
 * Modules update them from any thread; they add with relaxed atomic operations
 * (__atomic_fetch_add(..., __ATOMIC_RELAXED)), since several threads count at once.
 */
struct ZSC_main {
	uint64_t goto_dns_cache_hits;   /* goto: answers taken from its answer cache */
	uint64_t goto_dns_lookups;      /* goto: names looked up in the hosts file or DNS */
	uint64_t goto_dns_lookup_fails; /* goto: lookups and searches that found nothing */
	uint64_t esi_maxdepth;          /* tessel: includes refused at the maximum depth */
};
/* Points at the block for as long as the host runs. */
ZT_API extern struct ZSC_main *ZSC_C_main;

ZT_END_DECLS

#endif
