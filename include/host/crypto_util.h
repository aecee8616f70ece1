/*
 * What the host keeps for the crypto module: the hooks it calls while it builds a
 * fetch's or a request's processor chain, the module's state attached to the fetch or
 * the request, whether the hook is enabled, and the host's own secret.
 *
 * A hook is called (once) only when it is registered and enabled for the same fetch or
 * request. Everything lives on the task's workspace.
 */
#ifndef HOST_CRYPTO_UTIL_H
#define HOST_CRYPTO_UTIL_H

#include "host/zcl_types.h"
#include "host/zrt.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;
struct req;

typedef void crypto_zfp_cb_f(struct busyobj *bo);
typedef void crypto_zdp_cb_f(struct req *req);

/* The hook the host calls while it builds the fetch's chain; 0 when registered. */
ZT_API int crypto_util_set_zfp_cb(struct busyobj *bo, crypto_zfp_cb_f *cb);
/* The hook the host calls while it builds the request's delivery chain; 0 when
 * registered. */
ZT_API int crypto_util_set_zdp_cb(struct req *req, crypto_zdp_cb_f *cb);
/* Exactly one of `req` and `bo` is given. The state lives as long as the task. */
ZT_API void crypto_util_set_priv(struct req *req, struct busyobj *bo, void *priv);
/* The state attached to the request or the fetch, NULL when none. */
ZT_API void *crypto_util_get_priv(struct req *req, struct busyobj *bo);
/* Lets the registered hook of the request or the fetch run. */
ZT_API void crypto_util_set_enabled(struct req *req, struct busyobj *bo);
/* The host's secret: a blob owned by the host, NULL when it has none. */
ZT_API ZCL_BLOB crypto_util_get_secret(ZRT_CTX ctx);

ZT_END_DECLS

#endif
