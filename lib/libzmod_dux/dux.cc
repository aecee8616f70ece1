// The dux module: leaves the fetch's DUX3 store selection and weighting in the host's
// selection record, which the engine reads when it allocates the object. Matching a
// selection against the stores is the engine's; the module only asks whether any
// configured store matches before it keeps the text.
#include <string.h>

#include "dux/dux_env.h"
#include "host/host.h"
#include "zeltrop/zas.h"
#include "zmod_dux_if.h"

namespace {

constexpr unsigned kDeliveredObject = ZCL_MET_HIT | ZCL_MET_DELIVER;

bool is_dux3(const struct stevedore *stv)
{
	return stv->name != nullptr && strcmp(stv->name, "dux") == 0;
}

// The environment of a DUX3 storage backend, its record checked.
struct dux_env *environment(const struct stevedore *stv)
{
	const auto *priv = static_cast<const struct dux_stv_priv *>(stv->priv);
	ZAS_check_obj(priv, DUX_STV_PRIV_MAGIC);
	ZAS_assert_text(priv->stv == stv, "a DUX3 record points back to its backend");
	ZAS_check_nonzero(priv->env);
	return priv->env;
}

// The fetch's selection record; the task fails without one.
struct zmod_priv *selection(ZRT_CTX ctx)
{
	if (ctx->bo == nullptr) {
		ZRT_fail(ctx, "DUX zmod called from non-backend context");
		return nullptr;
	}
	struct zmod_priv *p = get_dux_select_priv(ctx);
	if (p == nullptr)
		ZRT_fail(ctx, "DUX priv alloc failed");
	return p;
}

}  // namespace

ZCL_VOID zmod_set_weighting(ZRT_CTX ctx, ZCL_ENUM weights)
{
	struct zmod_priv *p = selection(ctx);
	if (p == nullptr)
		return;
	if (weights == zmod_enum_available) {
		p->len = 2;
	} else if (weights == zmod_enum_size) {
		p->len = 1;
	} else if (weights == zmod_enum_smooth) {
		p->len = 3;
	} else {
		ZRT_fail(ctx, "DUX set_weighting got a bad value");
		p->len = 0;
	}
}

ZCL_BOOL zmod_set_stores(ZRT_CTX ctx, ZCL_STRING tag)
{
	struct zmod_priv *p = selection(ctx);
	if (p == nullptr || tag == nullptr)
		return false;
	// The engine recognises the memory-only selection by the library's own pointer.
	if (strcmp(tag, dux_memory_only) == 0) {
		p->priv = const_cast<char *>(dux_memory_only);
		return true;
	}
	struct dux_store_iter_accumulator acc;
	dux_init_store_iter_accumulator(&acc);
	for (const struct stevedore *stv = STV__iter(nullptr); stv != nullptr; stv = STV__iter(stv))
		if (is_dux3(stv))
			dux_store_accumulate(&acc, environment(stv), tag);
	ZAS_assert_text(acc.store_count >= 0, "a store count is never negative");
	if (acc.store_count == 0)
		return false;
	// The ZCL text lives as long as the fetch: the engine reads it in place.
	p->priv = const_cast<char *>(tag);
	return true;
}

ZCL_INT zmod_server_fingerprint(ZRT_CTX ctx)
{
	(void)ctx;
	uint32_t fingerprint = 0;
	for (const struct stevedore *stv = STV__iter(nullptr); stv != nullptr; stv = STV__iter(stv))
		if (is_dux3(stv))
			fingerprint ^= dux_store_fingerprint(environment(stv));
	return fingerprint;
}

ZCL_STRING zmod_get_location(ZRT_CTX ctx, ZCL_ENUM type)
{
	if ((ctx->method & kDeliveredObject) == 0) {
		ZRT_fail(ctx,
			 "dux.get_location can only be called from zcl_hit{} or zcl_deliver{}");
		return nullptr;
	}
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	const struct objcore *oc = ctx->req->objcore;
	ZAS_check_nonzero(oc);
	if (oc->stevedore == nullptr || !is_dux3(oc->stevedore))
		return nullptr;
	if (type == zmod_enum_STORE)
		return dux_store_id(oc);
	if (type == zmod_enum_BOOK)
		return dux_book_id(oc);
	ZAS_wrong("get_location's ENUM");
}

ZCL_BOOL zmod_is_dux3(ZRT_CTX ctx)
{
	(void)ctx;
	return DUX_is_dux() != 0;
}

ZCL_BOOL zmod_is_gov_overloaded(ZRT_CTX ctx)
{
	(void)ctx;
	return GOV_Overloaded() != 0;
}
