/*
 * What the host keeps for the template module: the marks and custom delimiters of a
 * fetch, the hooks it calls while it builds a fetch's or a request's processor chain,
 * the JSON sources a request names and whether its rendering is to be compressed.
 *
 * Everything lives on the task's workspace, so a setter fails (nonzero) when the
 * workspace is exhausted. Marks and delimiters last until the fetch's chain is built.
 */
#ifndef HOST_ZTL_UTIL_H
#define HOST_ZTL_UTIL_H

#include <sys/queue.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;
struct req;

#define ZTL_SHARED_JSON_ZCL_MAGIC 0x3E1AFE58u
/* One JSON source a request names: exactly one of `json_url` and `json_blob` is set.
 * The strings are the caller's and live as long as the task; the entry is malloc'ed by
 * its maker, and the host frees it with the list when the request ends. */
struct ztl_shared_json_zcl {
	unsigned magic;
	const char *json_url;
	const char *json_host; /* NULL when none */
	const char *json_blob;
	unsigned is_corpix : 1;
	TAILQ_ENTRY(ztl_shared_json_zcl) list;
};
TAILQ_HEAD(ztl_shared_jsons_zcl, ztl_shared_json_zcl);

typedef void ztl_zfp_cb_f(struct busyobj *bo);
typedef void ztl_zdp_cb_f(struct req *req);

ZT_API int ztl_util_is_tessel(const struct busyobj *bo);
ZT_API int ztl_util_is_json(const struct busyobj *bo);
/* 0 when the mark is set. */
ZT_API int ztl_util_set_tessel(struct busyobj *bo);
ZT_API int ztl_util_set_json(struct busyobj *bo);
/* The hook the host calls (once) while it builds the fetch's chain; 0 when registered. */
ZT_API int ztl_util_set_zfp_cb(struct busyobj *bo, ztl_zfp_cb_f *cb);
/* Drops the processors ZCL code asked for this fetch (the hooks registered above), so
 * the chain is built without them. */
ZT_API void zcp_zfp_reset(struct busyobj *bo);
/* Both delimiters, kept as given (they must live as long as the task); 0 when kept. */
ZT_API int ztl_util_set_delims(struct busyobj *bo, const char *sdelim, const char *edelim);
/* The custom delimiters, NULL when none was set. */
ZT_API const char *ztl_util_get_sdelim(const struct busyobj *bo);
ZT_API const char *ztl_util_get_edelim(const struct busyobj *bo);
/* The request's source list, made empty on first use; NULL when it cannot be made. */
ZT_API struct ztl_shared_jsons_zcl *ztl_util_get_shared_jsons(struct req *req);
/* The hook the host calls (once) while it builds the request's delivery chain. */
ZT_API int ztl_util_set_zdp_cb(struct req *req, ztl_zdp_cb_f *cb);
/* Asks for compression of the rendering; 0 when kept. */
ZT_API int ztl_util_set_gzip(struct req *req);
/* Nonzero when compression was asked for. */
ZT_API int ztl_util_do_gzip(const struct req *req);
/* Gives `dst` the delivery hook and compression request of `src`; 0, or -1 when `dst`'s
 * workspace is exhausted. */
ZT_API int ztl_util_clone_context(struct req *dst, const struct req *src);

ZT_END_DECLS

#endif
