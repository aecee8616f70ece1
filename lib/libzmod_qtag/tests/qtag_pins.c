/* The statistics record is filled by the host and read by the module: its layout is
 * pinned here, compiled as C as the host compiles it. */
#include <stddef.h>
#include <stdint.h>

#include "host/host.h"
#include "host/qtag.h"

_Static_assert(sizeof(qtag) == 16, "a key hash is 16 bytes");
_Static_assert(offsetof(struct qtag_stat, magic) == 0, "magic first");
/* The link takes the 8 bytes up to prev at 16, so these numbers fit a build with 64-bit pointers. */
_Static_assert(offsetof(struct qtag_stat, next) == 8, "list link after the magic");
_Static_assert(offsetof(struct qtag_stat, prev) == 16, "next, then previous");
_Static_assert(offsetof(struct qtag_stat, n_oc) == 24, "n_oc");
_Static_assert(offsetof(struct qtag_stat, l_oc) == 28, "l_oc");
_Static_assert(offsetof(struct qtag_stat, o_oc) == 32, "o_oc");
_Static_assert(offsetof(struct qtag_stat, key) == 36, "key");
/* The 16-byte key starts at 36 and ends at 52, so count follows it without padding. */
_Static_assert(offsetof(struct qtag_stat, count) == 52, "count");
_Static_assert(offsetof(struct qtag_stat, expired) == 56, "expired");
_Static_assert(offsetof(struct qtag_stat, no_lru) == 60, "no_lru");
_Static_assert(offsetof(struct qtag_stat, flags) == 64, "flags");
/* The member is named only inside sizeof, which does not evaluate it, so the null pointer is never
   dereferenced. */
_Static_assert(sizeof(((struct qtag_stat *)0)->flags) == 1, "flags is 8 bits");
/* flags ends at 65; three bytes of padding bring the counters to a 4-byte boundary. */
_Static_assert(offsetof(struct qtag_stat, f_purged) == 68, "flag counts");
_Static_assert(offsetof(struct qtag_stat, f_hfm) == 76, "f_hfm third");
_Static_assert(offsetof(struct qtag_stat, f_hfp) == 80, "f_hfp fourth");
/* The twelfth 4-byte counter sits at 68 + 11 * 4 = 112 and ends at 116, so four bytes of padding
   precede hits at 120. */
_Static_assert(offsetof(struct qtag_stat, f_usestale) == 112, "twelve flag counts");
_Static_assert(offsetof(struct qtag_stat, hits) == 120, "hits");
_Static_assert(sizeof(struct qtag_stat_i64) == 32, "four 64-bit members");
/* From hits on, each group is 32 bytes long: 120 + 32 = 152, then 184, and so on up to the entries
   at 376. */
_Static_assert(offsetof(struct qtag_stat, bodylen) == 152, "bodylen");
_Static_assert(offsetof(struct qtag_stat, ttl) == 184, "ttl");
_Static_assert(offsetof(struct qtag_stat, grace) == 216, "grace");
_Static_assert(offsetof(struct qtag_stat, keep) == 248, "keep");
_Static_assert(offsetof(struct qtag_stat, t_origin) == 280, "t_origin");
_Static_assert(offsetof(struct qtag_stat, timer_when) == 312, "timer_when");
_Static_assert(offsetof(struct qtag_stat, last_lru) == 344, "last_lru");
_Static_assert(offsetof(struct qtag_stat, oc) == 376, "entries trail");
_Static_assert(sizeof(struct qtag_stat_oc) == 32, "entry size");
_Static_assert(offsetof(struct qtag_stat_oc, hdrs) == 8, "rendered head");
_Static_assert(offsetof(struct qtag_stat_oc, oc) == 16, "object");
_Static_assert(offsetof(struct qtag_stat_oc, oaref) == 24, "attribute reference");
_Static_assert(QTAG_STAT_MAGIC == 0xC92FE4A2u, "record magic");
_Static_assert(QTAG_STAT_OC_MAGIC == 0x1E1B0EA4u, "entry magic");
/* The size covers the header plus 32 bytes for each entry: 376 + 2 * 32 = 440. */
_Static_assert(QTAG_STAT_SIZE(2) == 376 + 64, "header and two entries");

/* The initial extremes, read by the C++ test. */
const int64_t qtag_pin_i64[2] = {QTAG_STAT_I64_MIN_INIT, QTAG_STAT_I64_MAX_INIT};
/* Index 0 holds the start of the minimum and index 1 that of the maximum; the C++ test relies on
   this order. */
const uint64_t qtag_pin_u64[2] = {QTAG_STAT_U64_MIN_INIT, QTAG_STAT_U64_MAX_INIT};
const double qtag_pin_dbl[2] = {QTAG_STAT_DBL_MIN_INIT, QTAG_STAT_DBL_MAX_INIT};
