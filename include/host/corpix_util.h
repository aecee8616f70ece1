/*
 * What the host keeps for the corpix module on a fetch: the hook it calls while it
 * builds the fetch's chain, the module's state, whether the hook is enabled, and
 * whether the body may be delivered while it is fetched.
 *
 * The hook is called (once) when the chain is built, only when it is registered and
 * enabled for that fetch. Everything lives on the task's workspace.
 */
#ifndef HOST_CORPIX_UTIL_H
#define HOST_CORPIX_UTIL_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;

typedef void corpix_zfp_cb_f(struct busyobj *bo);

/* Registers the hook; 0, or nonzero when the workspace is exhausted. */
ZT_API int corpix_util_set_zfp_cb(struct busyobj *bo, corpix_zfp_cb_f *cb);
/* Attaches the module's state to the fetch; it lives as long as the task. */
ZT_API void corpix_util_set_priv(struct busyobj *bo, void *priv);
/* The state attached to the fetch, NULL when none. */
ZT_API void *corpix_util_get_priv(const struct busyobj *bo);
/* Lets the registered hook run. */
ZT_API void corpix_util_set_enabled(struct busyobj *bo);
/* The body is not delivered while it is fetched. */
ZT_API void corpix_util_set_dont_stream(struct busyobj *bo);
/* Forgets the registration: hook, state and switches. */
ZT_API void corpix_util_reset(struct busyobj *bo);

ZT_END_DECLS

#endif
