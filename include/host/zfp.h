/*
 * Fetch processors: the chain a backend body is pulled through on its way into storage.
 *
 * A module pushes a processor (`ZFP_Push`) from a fetch hook the host calls while it
 * builds the chain of a fetch (`busyobj.zfc`); a processor pushed later is pulled
 * first and pulls from the ones pushed before it (`ZFP_Suck`), the backend body below
 * them all. Once the hooks ran, each processor's `init` runs in push order, then the
 * host pulls until one answers ZFP_END or ZFP_ERROR; every processor's `fini` runs at
 * the end of the fetch, also when its `init` or the fetch failed.
 */
#ifndef HOST_ZFP_H
#define HOST_ZFP_H

#include <stdint.h>
#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;
struct http;
struct zrt_ctx;
struct objcore;
struct worker;
struct zsl_log;

enum zfp_status {
	ZFP_ERROR = -1, /* the fetch fails */
	ZFP_OK = 0,     /* bytes (maybe none) and more to come */
	ZFP_END = 1,    /* the body ended (with the bytes of this pull) */
	ZFP_NULL = 2    /* nothing this time; pull again */
};

struct zfp_ctx;
struct zfp_entry;

typedef enum zfp_status zfp_init_f(struct zfp_ctx *zc, struct zfp_entry *ze);
/* Fills up to *len bytes at `ptr` and sets *len to the bytes written. */
typedef enum zfp_status zfp_pull_f(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr,
				   ssize_t *len);
typedef void zfp_fini_f(struct zfp_ctx *zc, struct zfp_entry *ze);

/* A processor's descriptor; `priv1` is copied into each entry pushed. */
struct zfp {
	const char *name;
	zfp_init_f *init; /* NULL: nothing to set up */
	zfp_pull_f *pull;
	zfp_fini_f *fini; /* NULL: nothing to clean up */
	const void *priv1;
};

#define ZFP_ENTRY_MAGIC 0x2D3B9E8Au
/* One pushed processor. */
struct zfp_entry {
	unsigned magic;
	const struct zfp *zfp;
	void *priv1; /* the processor's own state */
	intptr_t priv2;
};

#define ZFP_CTX_MAGIC 0x61D2E2A7u
/* The chain of one fetch. */
struct zfp_ctx {
	unsigned magic;
	struct busyobj *bo;
	struct worker *wrk;
	struct objcore *oc;  /* the object being stored (busyobj.fetch_objcore) */
	struct http *resp;   /* the backend response head */
	struct zsl_log *zsl; /* the fetch's log */
	unsigned failed;     /* set by ZFP_Error and by a processor that answered ZFP_ERROR */
	void *host;          /* the host's own */
};

/* Pushes a processor; returns its entry, or NULL when the chain refuses it (it is already
 * being pulled). */
ZT_API struct zfp_entry *ZFP_Push(struct zfp_ctx *zc, const struct zfp *zfp);
/*
 * Pulls up to *len bytes into `ptr` from the processors below the calling one (the body
 * itself below the first pushed) and returns their status with *len the bytes written.
 * A processor that answered ZFP_END or ZFP_ERROR is not pulled again: the same status
 * comes back with no bytes.
 */
ZT_API enum zfp_status ZFP_Suck(struct zfp_ctx *zc, void *ptr, ssize_t *len);
/* Logs the formatted text on the fetch's log (SLT_FetchError), marks the fetch failed
 * and returns ZFP_ERROR. */
ZT_API enum zfp_status ZFP_Error(struct zfp_ctx *zc, const char *fmt, ...) ZT_PRINTF(2, 3);

/* Where a processor pushed by ZCL code sits in the fetch's chain. */
enum zcp_zfp_position {
	ZCP_ZFP_TRANSFORM = 1 /* over the body and the processors the fetch hooks pushed */
};

/*
 * Asks, from ZCL code of a backend task, for the processor `zfp` in this fetch's chain at
 * `position`, with `priv` as its entry's `priv1`; its init, pull and fini run as those
 * of any pushed processor when the chain is built. Returns 0, or -1 when the fetch's
 * workspace cannot hold the request or the chain is already being pulled.
 */
ZT_API int ZCP_ZFP_Push(const struct zrt_ctx *ctx, enum zcp_zfp_position position,
			const struct zfp *zfp, void *priv);

ZT_END_DECLS

#endif
