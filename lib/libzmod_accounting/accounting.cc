// The accounting module: names the namespace a client request or backend fetch is
// counted in and splits key lists for the host's accounting service, which owns the
// namespaces, the states and the counters.
#include <string.h>

#include "host/host.h"
#include "zeltrop/zas.h"
#include "zmod_accounting_if.h"

namespace {

// The task's accounting state: the fetch's in backend subroutines, the request's in
// client ones; NULL outside both (zcl_init, zcl_fini), where the caller fails.
struct accg_req **task_state(ZRT_CTX ctx)
{
	if (ctx->method & ZCL_MET_TASK_B) {
		ZAS_check_obj(ctx->bo, BUSYOBJ_MAGIC);
		return &ctx->bo->accg;
	}
	if (ctx->method & ZCL_MET_TASK_C) {
		ZAS_check_obj(ctx->req, REQ_MAGIC);
		return &ctx->req->accg;
	}
	return nullptr;
}

}  // namespace

int zmod_event(ZRT_CTX ctx, struct zmod_priv *priv, enum zcl_event_e event)
{
	ZAS_check_nonzero(priv);
	switch (event) {
	case ZCL_EVENT_LOAD: ACCG_init(ctx); break;
	case ZCL_EVENT_DISCARD: ACCG_fini(); break;
	default: break;
	}
	return 0;
}

ZCL_VOID zmod_create_namespace(ZRT_CTX ctx, ZCL_STRING name, ZCL_INT max_keys)
{
	if (ctx->method != ZCL_MET_INIT) {
		ZRT_fail(ctx, "accounting.create_namespace(): Can only be called from zcl_init");
		return;
	}
	if (name == nullptr) {
		ZRT_fail(ctx, "accounting.create_namespace(): Namespace was NULL");
		return;
	}
	ACCG_create_namespace(ctx, name, max_keys);
}

ZCL_VOID zmod_set_namespace(ZRT_CTX ctx, ZCL_STRING name, ZCL_ENUM scope)
{
	if (name == nullptr) {
		ZRT_fail(ctx, "accounting.set_namespace(): Namespace was NULL");
		return;
	}
	struct accg_req **state = task_state(ctx);
	if (state == nullptr) {
		ZRT_fail(ctx, "accounting.set_namespace(): Cannot be called from zcl_init");
		return;
	}
	ACCG_set_namespace(ctx, name, state, scope == zmod_enum_FULL);
}

ZCL_STRING zmod_get_namespace(ZRT_CTX ctx)
{
	struct accg_req **state = task_state(ctx);
	if (state == nullptr) {
		ZRT_fail(ctx, "accounting.get_namespace(): Cannot be called from zcl_init");
		return nullptr;
	}
	const struct accg_req *r = *state;
	if (r == nullptr)
		return nullptr;
	ZAS_check_obj(r, ACCG_REQ_MAGIC);
	if (r->nspace == nullptr)
		return nullptr;
	ZAS_check_obj(r->nspace, ACCG_NSPACE_MAGIC);
	return r->nspace->name;
}

ZCL_INT zmod_add_keys(ZRT_CTX ctx, ZCL_STRING keys, ZCL_STRING sep, ZCL_ENUM sub)
{
	if (sep == nullptr) {
		ZRT_fail(ctx, "accounting.add_keys(): Separator was NULL");
		return 0;
	}
	if (keys == nullptr || *keys == '\0')
		return 0;
	struct accg_req **state = task_state(ctx);
	if (state == nullptr) {
		ZRT_fail(ctx, "accounting.add_keys(): Cannot be called from zcl_init");
		return 0;
	}
	// Included pieces would count their parent's traffic again unless asked for.
	if ((ctx->method & ZCL_MET_TASK_C) && ctx->req->esi_level > 0 && sub != zmod_enum_INCLUDE)
		return 0;
	ZCL_INT added = 0;
	const char *p = keys;
	for (;;) {
		p += strspn(p, sep);
		if (*p == '\0')
			break;
		const size_t len = strcspn(p, sep);
		if (ACCG_add_key(ctx, p, len, *state) != 0)
			added++;
		p += len;
	}
	return added;
}
