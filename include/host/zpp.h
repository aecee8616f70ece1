/*
 * Health probes and probe proxying: the host probes each backend that has a probe over a
 * connection pool (by default the backend's own); a program may send every probe
 * through one pool (probe proxying, with an optional shared token the sending side
 * adds to its probes).
 */
#ifndef HOST_ZPP_H
#define HOST_ZPP_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct backend;
struct conn_pool;
struct zcl;
struct zrt_backend_probe;

/* Nonzero when the program sends its probes through one pool (ZPP_set_conn_pool). */
ZT_API int ZPP_is_used(const struct zcl *zcl);
/* From now on the program's probes use `pool`. */
ZT_API void ZPP_set_conn_pool(struct zcl *zcl, struct conn_pool *pool);
/* Stores the program's token (the host keeps its own copy). */
ZT_API void ZPP_set_token(struct zcl *zcl, const char *token);
/* The program's token, NULL when none was set. */
ZT_API const char *ZPP_get_token(const struct zcl *zcl);
/* Drops the program's probe-proxy state. */
ZT_API void ZPP_fini(struct zcl *zcl);

/* Stops the backend's current health probe. */
ZT_API void ZBP_Remove(struct backend *be);
/* Starts `probe` on the backend, sending it over `pool`. */
ZT_API void ZBP_Insert(struct backend *be, const struct zrt_backend_probe *probe,
		       struct conn_pool *pool);

ZT_END_DECLS

#endif
