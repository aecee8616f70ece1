/*
 * Delivery processors: the chain a stored body is pushed through on its way to the
 * client.
 *
 * A module pushes a processor (`ZDP_Push`) from a delivery hook the host calls while
 * it builds the chain of a request (`req.zdc`); a processor pushed later sits closer
 * to the client. The processor's `init` runs when it is pushed; the host then hands
 * the body to the first processor, and each passes its output on with `ZDP_bytes`;
 * every pushed processor's `fini` runs at the end of the delivery, in push order.
 */
#ifndef HOST_ZDP_H
#define HOST_ZDP_H

#include <sys/types.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct req;

enum zdp_action {
	ZDP_NULL = 0,  /* bytes; more follow */
	ZDP_FLUSH = 1, /* bytes; pass on what is held */
	ZDP_LAST = 2   /* the final bytes (maybe none) */
};

/* `*priv` starts as the pointer given to ZDP_Push; nonzero fails the push. */
typedef int zdp_init_f(struct req *req, void **priv);
/* Nonzero stops the delivery. */
typedef int zdp_bytes_f(struct req *req, enum zdp_action act, void **priv, const void *ptr,
			ssize_t len);
typedef int zdp_fini_f(struct req *req, void **priv);
/* Not called by the chain itself; a processor may leave it NULL. */
typedef int zdp_probe_f(struct req *req, void **priv);

struct zdp {
	const char *name;
	zdp_init_f *init; /* NULL: nothing to set up */
	zdp_bytes_f *bytes;
	zdp_fini_f *fini; /* NULL: nothing to clean up */
	zdp_probe_f *probe;
};

#define ZDP_CTX_MAGIC 0x4E0C7B21u
/* The chain of one delivery. */
struct zdp_ctx {
	unsigned magic;
	int retval;      /* nonzero: the delivery failed (a hook or a processor said so) */
	struct req *req; /* the delivering request */
	void *host;      /* the host's own */
};

/* Pushes `zdp` with `priv` and runs its init; 0, or -1 when refused (outside the
 * building of a chain, or once it failed) or its init failed (the chain's `retval` is
 * then -1). */
ZT_API int ZDP_Push(struct req *req, const struct zdp *zdp, void *priv);
/* Passes bytes to the processor after the calling one (the client after the last);
 * its result. */
ZT_API int ZDP_bytes(struct req *req, enum zdp_action act, const void *ptr, ssize_t len);

/* Sends the request's object through its chain (the chain is complete from now on); the
 * chain's result. */
ZT_API int ZDP_DeliverObj(struct req *req);
/* Runs every pushed processor's fini, in push order, and takes the chain down. */
ZT_API void ZDP_close(struct req *req);

/* The host's gzip processor (zlib, level 6): compresses what passes through it. */
ZT_API extern const struct zdp ZDP_gzip;

ZT_END_DECLS

#endif
