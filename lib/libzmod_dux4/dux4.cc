// The dux4 module: leaves the fetch's choice of DUX4 category and persistence in the
// host's selection record, which the engine reads when it stores the object, and reads
// where a delivered persisted object lives.
#include "host/host.h"
#include "zeltrop/zas.h"
#include "zmod_dux4_if.h"

namespace {

// The method is tested against this mask as a bit, so either of the two passes.
constexpr unsigned kDeliveredObject = ZCL_MET_HIT | ZCL_MET_DELIVER;

}  // namespace

ZCL_BOOL zmod_set_category(ZRT_CTX ctx, ZCL_STRING category)
{
	// Checked before dux4_sc, so a call from a client task fails the task even when DUX4 is not
	// configured.
	if (ctx->bo == nullptr) {
		ZRT_fail(ctx, "DUX4: ZMOD function called from non-backend context");
		return false;
	}
	// Running without DUX4 is not an error: nothing is logged and the task goes on.
	if (dux4_sc == nullptr)
		return false;
	const struct dux4_cat *cat =
	    category != nullptr ? dux4_cat_lookup(dux4_sc, category) : nullptr;
	if (cat == nullptr) {
		ZSLb(ctx->zsl, SLT_Error, "DUX4: Unknown category '%s'",
		     category != nullptr ? category : "NULL");
		return false;
	}
	ZAS_check_obj(cat, DUX4_CAT_MAGIC);
	// Objects go into leaves only. With the tree hot = { fast, slow }, "hot.fast" is accepted and
	// "hot" is logged and refused.
	if (cat->n_children > 0) {
		ZSLb(ctx->zsl, SLT_Error, "DUX4: Category '%s' is not a leaf node", category);
		return false;
	}
	// Fetched only once the category is accepted, so a refused call neither creates a record nor
	// changes an earlier choice.
	struct dux4_zmod_priv *priv = dux4_zmod_get_priv(ctx);
	if (priv == nullptr) {
		ZRT_fail(ctx, "DUX4: ZMOD priv alloc failed");
		return false;
	}
	ZAS_check_obj(priv, DUX4_ZMOD_PRIV_MAGIC);
	priv->catidx = cat->idx;
	return true;
}

ZCL_VOID zmod_set_storage(ZRT_CTX ctx, ZCL_ENUM storage)
{
	if (dux4_sc == nullptr)
		return;
	struct dux4_zmod_priv *priv = dux4_zmod_get_priv(ctx);
	if (priv == nullptr) {
		ZRT_fail(ctx, "DUX4: ZMOD priv alloc failed");
		return;
	}
	ZAS_check_obj(priv, DUX4_ZMOD_PRIV_MAGIC);
	// Enum values are compared by address, so only the module's own strings match; anything else
	// ends in the assertion.
	if (storage == zmod_enum_EPHEMERAL)
		priv->storage = 0;
	else if (storage == zmod_enum_PERSISTED)
		priv->storage = 1;
	else
		ZAS_wrong("set_storage's ENUM");
}

ZCL_STRING zmod_get_location(ZRT_CTX ctx, ZCL_ENUM type)
{
	if ((ctx->method & kDeliveredObject) == 0) {
		ZRT_fail(ctx,
			 "dux4.get_location can only be called from zcl_hit{} or zcl_deliver{}");
		return nullptr;
	}
	if (dux4_sc == nullptr)
		return nullptr;
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	const struct objcore *oc = ctx->req->objcore;
	ZAS_check_nonzero(oc);
	// The method table, not the storage's name, tells persisted from ephemeral storage, as both
	// can be named "dux4". The null check covers an object without storage.
	if (oc->stevedore == nullptr || oc->stevedore->methods != &DUX4_methods_persisted)
		return nullptr;
	if (type == zmod_enum_STORE)
		return dux4_store_fullid(oc);
	if (type == zmod_enum_BOOK)
		return dux4_book_fullid(oc);
	ZAS_wrong("get_location's ENUM");
}

ZCL_BOOL zmod_is_dux4(ZRT_CTX ctx)
{
	(void)ctx;
	return dux4_sc != nullptr;
}

ZCL_BOOL zmod_is_gov_overloaded(ZRT_CTX ctx)
{
	(void)ctx;
	return GOV_Overloaded() != 0;
}
