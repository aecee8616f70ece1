// Shared between the tessel module's interface, fetch processors, delivery processors
// and sub-requests.
#pragma once

#include <pthread.h>
#include <sys/queue.h>

#include "host/host.h"
#include "tessel/ztl_tessel.h"
#include "zjson/ztl_json.h"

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

// The link of a sub-request to the render that included it, in the sub-request's
// per-task slot.
#define ZTL_JSON_BRIDGE_MAGIC 0xA6BC29F1u
struct ztl_json_bridge {
	unsigned magic;
	unsigned is_json : 1;          // a JSON include, else a partial
	unsigned want_body : 1;        // the sub-request's body must be delivered
	unsigned is_corpix : 1;        // read the corpix capture instead of the JSON index
	ztl_object *ztl_parent;        // the including executor
	ztl_json_object *json;         // the document obtained for the includer, or NULL
	ztl_json_holder *json_holder;  // the includer's source record that receives `json`
};

// One sub-request of an include set.
#define ZTLCHILD_MAGIC 0x61D480AFu
struct ztlchild {
	unsigned magic;
	struct req *req;
	struct ztl_json_bridge *json_bridge;
	pthread_cond_t cond;
	unsigned woken;         // under the session's lock: the host continued it
	unsigned seen_methods;  // the sub-request's own value of the worker's
	TAILQ_ENTRY(ztlchild) list;
};

// One batch of includes of a request.
#define ZTLX_MAGIC 0xC311DA9Eu
struct ztlx {
	unsigned magic;
	int used;  // includes accepted and not yet delivered
	struct req *preq;
	TAILQ_HEAD(, ztlchild) subreqs;  // in creation order
};

// An include set for `preq`'s batch, freed with ztl_free_includes once every include
// was run by ztl_get_includes.
struct ztlx *ztl_new_includes(struct req *preq);
void ztl_free_includes(struct ztlx **setp);
// Makes the sub-request of one include of `obj` (the executor of the set's request).
void ztl_include(ztl_object *obj, const char *src, const char *host, int is_json, struct ztlx *set,
		 int is_corpix);
// Runs every sub-request of the set to completion, delivering them in creation order.
void ztl_get_includes(struct ztlx *set);

// The link in the request's slot; NULL with *ws_err 1 when the host cannot make the
// slot, NULL with *ws_err 0 when the request is no sub-request of this module.
struct ztl_json_bridge *ztl_get_json_bridge(struct req *req, int *ws_err);
// Precondition: the slot exists and holds no link.
void ztl_set_json_bridge(struct req *req, struct ztl_json_bridge *link);
// Empties the slot of a sub-request whose link is about to be freed.
void ztl_clear_json_bridge(struct req *req);

// The JSON include's part of the delivery hook: the stored index attached in place, or
// the body parsed while it is delivered.
void ztl_json_attach(struct req *req, struct ztl_json_bridge *link);
// Gives back what a source read in place holds on its object.
void ztl_json_release(struct worker *wrk, ztl_json_holder *h);

// The delivery processor that parses a JSON include's body.
extern const struct zdp ZDP_ZTL_JSON;

}  // namespace tessel
