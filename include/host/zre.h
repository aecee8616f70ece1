/*
 * Regular expressions: compiled once, matched by any number of threads at once.
 *
 * Every match through a context is bounded by the host parameter `zre_limits`; a
 * match that reaches a limit counts as no match and writes one SLT_ZCL_Error record.
 */
#ifndef HOST_ZRE_H
#define HOST_ZRE_H

#include <stddef.h>

#include "host/params.h"
#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef struct zre zre_t;

/* Compile options. */
#define ZRE_CASELESS 0x0001

/* Match options. */
#define ZRE_ANCHORED 0x0010         /* match only at the start position */
#define ZRE_NOTEMPTY_ATSTART 0x0100 /* no empty match at the start position */

/* Results of ZRE_exec below 0. */
#define ZRE_ERROR_NOMATCH (-1)
#define ZRE_ERROR_LIMIT (-8) /* the match or recursion limit was reached */

/*
 * Compiles `pattern` with `options` (ZRE_CASELESS or 0) and prepares it for fast
 * matching. NULL when it does not compile: *error (when given) then explains and
 * *erroroffset (when given) is the offset in the pattern where it went wrong.
 */
ZT_API zre_t *ZRE_compile(const char *pattern, unsigned options, const char **error,
			  int *erroroffset);
/*
 * Matches `subject` (`length` bytes) from byte `start` with `options`. `ovector` holds
 * `ovecsize` ints: the offsets of the match and its groups in pairs, in its first two
 * thirds. Returns the number of pairs set (0: the vector was too small for every
 * group), ZRE_ERROR_NOMATCH, ZRE_ERROR_LIMIT when `limits` (NULL: none) stopped the
 * match, or another negative error.
 */
ZT_API int ZRE_exec(const zre_t *re, const char *subject, int length, int start, unsigned options,
		    int *ovector, int ovecsize, const struct zre_limits *limits);
/* Frees *re (NULL: nothing) and sets it to NULL. */
ZT_API void ZRE_free(zre_t **re);
/* Frees `re` (NULL: nothing). */
ZT_API void ZRT_re_fini(zre_t *re);

/* Nonzero when `s` (NULL: "") matches `re`. */
ZT_API int ZRT_re_match(ZRT_CTX ctx, const char *s, const zre_t *re);
/* Nonzero when the `len` bytes at `s` match `re`. */
ZT_API int ZPI_re_lmatch(ZRT_CTX ctx, const zre_t *re, const char *s, size_t len);
/*
 * `s` (NULL: "") with its first match (`all` 0) or every match replaced by `sub`, made
 * on the workspace. In `sub`, \0 stands for the match and \1 to \9 for its groups (a
 * group that took no part, or does not exist, for nothing); any other backslash is
 * kept as it is. Without a match `s` itself; NULL (and the workspace marked
 * overflowed) when the result does not fit.
 */
ZT_API const char *ZRT_regsub(ZRT_CTX ctx, int all, const char *s, const zre_t *re,
			      const char *sub);
/* As ZRT_regsub of the first match, with \1 to \9 only: \0 is kept as it is. */
ZT_API const char *ZPI_regsub2(ZRT_CTX ctx, const char *s, const zre_t *re, const char *sub);

ZT_END_DECLS

#endif
