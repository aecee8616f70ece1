// Shared between the tessel module's interface, fetch processors and delivery
// processor.
#pragma once

#include "host/host.h"

extern "C" {
ZT_API extern const struct zfp zfp_tessel;
ZT_API extern const struct zfp zfp_json;
ZT_API extern const struct zdp ZDP_ZTL;
}

namespace tessel {

// The hooks the host calls while it builds a marked fetch's chain and a rendering
// request's delivery chain.
void tessel_init_zfp(struct busyobj *bo);
void tessel_init_zdp(struct req *req);

// Appends a JSON source to the request's list: a URL entry (with the host when
// non-empty, and the corpix flag) or a text entry. 0, or 1 when it was not added (the
// task then failed).
int ztl_add_json(ZRT_CTX ctx, const char *json_url, const char *json_blob, const char *json_host,
		 unsigned corpix);

// The request's per-task slot for the link of a sub-request to the render that
// included it; NULL when the host cannot make the slot. No request has a link yet:
// includes are not fetched as sub-requests, so the slot stays empty.
struct zmod_priv *tessel_json_link(struct req *req);

}  // namespace tessel
