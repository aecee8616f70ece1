/*
 * Secondary keys: 16-byte key hashes the host stores with cached objects, the services
 * that add, find and purge them, compiled purge expressions, and the statistics record
 * the host fills for the objects of one key.
 *
 * Layout of the statistics record (filled by the host, read by the module; both sides
 * compile this header, so field order and widths are pinned by tests):
 *
 *   qtag_stat     magic 0xC92FE4A2, list link, n_oc / l_oc / o_oc, key, counts,
 *                 flags (bit 0: expired objects were asked for), twelve flag counts,
 *                 eight metrics {sum, sum of squares, min, max}, then l_oc entries
 *   qtag_stat_oc  magic 0x1E1B0EA4, rendered head (heap zsb or NULL), object
 *                 reference, attribute reference (0 when none)
 *
 * Before the host fills a record everything is 0 except magic, key, flags, l_oc, o_oc
 * and the extremes (QTAG_STAT_*_MIN_INIT / _MAX_INIT), so the first object sets both
 * extremes of every metric.
 */
#ifndef HOST_QTAG_H
#define HOST_QTAG_H

#include <stddef.h>
#include <stdint.h>

#include "host/zcl_types.h"
#include "host/zrt.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

struct objcore;
struct worker;
struct zsl_log;

#define QTAG_LEN 16

/* A key hash. */
typedef struct qtag {
	unsigned char digest[QTAG_LEN];
} qtag;

/* A compiled purge expression; only the host looks inside. */
struct qtag_expr;

#define QTAG_STAT_OC_MAGIC 0x1E1B0EA4u
struct qtag_stat_oc {
	unsigned magic;
	zsb *hdrs;          /* the rendered head, NULL until rendered */
	struct objcore *oc; /* one object reference held */
	uintptr_t oaref;    /* attribute reference, 0 when none */
};

struct qtag_stat_i64 {
	int64_t sum, sum2, min, max;
};
struct qtag_stat_u64 {
	uint64_t sum, sum2, min, max;
};
struct qtag_stat_dbl {
	double sum, sum2, min, max;
};

#define QTAG_STAT_I64_MIN_INIT INT64_MAX
#define QTAG_STAT_I64_MAX_INIT INT64_MIN
#define QTAG_STAT_U64_MIN_INIT UINT64_MAX
#define QTAG_STAT_U64_MAX_INIT 0u
#define QTAG_STAT_DBL_MIN_INIT 1.7976931348623157e308
#define QTAG_STAT_DBL_MAX_INIT (-1.7976931348623157e308)

/* qtag_stat.flags */
#define QTAG_STAT_F_EXPIRED 0x01u

#define QTAG_STAT_MAGIC 0xC92FE4A2u
/* The entries follow the record; C++ compilers accept the C99 form as an extension. */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
struct qtag_stat {
	unsigned magic;
	struct qtag_stat *next, *prev;
	uint32_t n_oc; /* entries the host filled */
	uint32_t l_oc; /* entries the record has room for */
	uint32_t o_oc; /* objects skipped before the first entry */
	qtag key;
	uint32_t count, expired, no_lru;
	uint8_t flags;
	uint32_t f_purged, f_busy, f_hfm, f_hfp, f_abandon, f_private, f_failed, f_dying, f_qtag,
	    f_expiryref, f_fast304, f_usestale;
	struct qtag_stat_i64 hits;
	struct qtag_stat_u64 bodylen;
	struct qtag_stat_dbl ttl, grace, keep, t_origin, timer_when, last_lru;
	struct qtag_stat_oc oc[]; /* l_oc entries */
};
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

/* Bytes of a record with `n` entries; the caller checks `n` against its bound first. */
#define QTAG_STAT_SIZE(n)                                                                          \
	(offsetof(struct qtag_stat, oc) + (size_t)(n) * sizeof(struct qtag_stat_oc))

/* Room for the text of a purge expression's compile error. */
#define QTAG_EXPR_ERRLEN 256

/*
 * Key blobs: `priv` the bytes, `len` their count. A namespace is a blob or NULL; NULL
 * and a blob without bytes both mean no namespace. `text` is 1 for keys given as text,
 * 0 for BLOB keys (the two hash apart).
 */

/* Records the key on the object being fetched (ctx->bo). May fail the task. */
ZT_API void ZPI_QTAG_AddKey(ZRT_CTX ctx, const struct zmod_priv *key, int text,
			    const struct zmod_priv *ns);
/* Records the text of `key` as an already hashed key (32 hexadecimal digits). */
ZT_API void ZPI_QTAG_AddHashedKey(ZRT_CTX ctx, const struct zmod_priv *key);
/* The hash of a text key in the namespace. */
ZT_API void ZPI_QTAG_BuildKey(qtag *out, const struct zmod_priv *key, const struct zmod_priv *ns);
/*
 * Purges every object carrying the key with the new lifetimes (a NaN leaves that one
 * as it is); returns how many.
 */
ZT_API ZCL_INT ZPI_QTAG_Purge(ZRT_CTX ctx, const struct zmod_priv *key, int text,
			      const struct zmod_priv *ns, double ttl, double grace, double keep);
/*
 * Fills `st` (initialised as above) for the key: counts, flag counts and metrics over
 * its objects, and up to l_oc entries after skipping o_oc objects, each holding an
 * object reference (HSH_DerefObjCore drops it); sets n_oc.
 */
ZT_API void ZPI_QTAG_Stat(ZRT_CTX ctx, const struct zmod_priv *key, int text,
			  const struct zmod_priv *ns, struct worker *wrk, struct qtag_stat *st);

/* A compiled expression, or NULL with the reason in `err` (`errlen` bytes, NUL-ended). */
ZT_API struct qtag_expr *QTAG_ExprCompile(const char *text, const struct zmod_priv *ns, char *err,
					  size_t errlen);
/* Counts an expression that did not compile. */
ZT_API void QTAG_ExprPurgeFailed(void);
/* Writes the expression's structure to the log. */
ZT_API void QTAG_ExprDebugLog(struct zsl_log *log, const struct qtag_expr *expr);
/* Purges the objects the expression holds for; returns how many. */
ZT_API uint32_t QTAG_ExprPurge(struct worker *wrk, const struct qtag_expr *expr, double now,
			       double ttl, double grace, double keep);
/* Frees *expr and clears it. */
ZT_API void QTAG_ExprFree(struct qtag_expr **expr);

/* Called once per key hash stored with an object. */
typedef void qtag_list_f(const unsigned char *hash, size_t len, void *priv);
ZT_API void QTAG_List(struct worker *wrk, struct objcore *oc, qtag_list_f *func, void *priv);

ZT_END_DECLS

#endif
