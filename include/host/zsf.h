/*
 * Sliced fetches: a module asks the host to fetch and store a large object as a series
 * of segments by leaving a slicing state in the backend task's slot keyed by
 * ZSF_priv_id; the host reads its fields while it fetches, and frees it through the
 * slot's free callback. A client task's slot keyed by ZSD_priv_id holds the read-ahead
 * depth + 1 in `priv` (0: never set).
 *
 * Layout of `zsf_priv`, read by the host (pinned below):
 *   offset 0   u32 magic (ZSF_PRIV_MAGIC)
 *   offset 4   u32 failed   slicing was asked for but cannot be done
 *   offset 8   u32 late     enabled from zcl_backend_response
 *   offset 12  u32 get      1 when the segments are fetched with GET, else 0 (HEAD)
 *   offset 16  i64 seg_len  segment size in bytes
 */
#ifndef HOST_ZSF_H
#define HOST_ZSF_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct busyobj;

/* The slice mark of a segment sub-request (req->slice) or sub-fetch (busyobj->slice). */
struct zsf_slice;

#define ZSF_PRIV_MAGIC 0xF6064AE7u
struct zsf_priv {
	uint32_t magic;
	uint32_t failed;
	uint32_t late;
	uint32_t get;
	int64_t seg_len;
};

#ifdef __cplusplus
#define ZSF_PIN(cond) static_assert(cond, #cond)
#else
#define ZSF_PIN(cond) _Static_assert(cond, #cond)
#endif
ZSF_PIN(offsetof(struct zsf_priv, failed) == 4);
ZSF_PIN(offsetof(struct zsf_priv, late) == 8);
ZSF_PIN(offsetof(struct zsf_priv, get) == 12);
ZSF_PIN(offsetof(struct zsf_priv, seg_len) == 16);
ZSF_PIN(sizeof(struct zsf_priv) == 24);
#undef ZSF_PIN

/* Slot keys: the addresses of these host data. */
ZT_API extern const char ZSF_priv_id[];
ZT_API extern const char ZSD_priv_id[];

/*
 * Nonzero when the response just fetched cannot be stored sliced; the host has then set
 * `failed` in the fetch's slicing state.
 */
ZT_API int ZSF_Sliced_verify(struct busyobj *bo);

ZT_END_DECLS

#endif
