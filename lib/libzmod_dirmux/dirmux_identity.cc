// Cluster self-identification: the director learns which of its entries is this
// machine, statically or by recognising an identifier it issued to a fetch.
#include <cstdlib>
#include <cstring>

#include "dirmux.h"
#include "zeltrop/zas.h"

namespace {

// Finds out which entry stands for this machine and answers questions that depend on it. A task
// that needs an identifier moves the director from NONE to SEARCHING and gets a random text;
// dirmux_resolve stores that text with the hash of the entry it picked. When a request later
// presents the text, self_identify finds the stored hash, makes it the identity and moves to
// FOUND, a state set_identity reaches directly in zcl_init. The identity fields change under the
// write lock of rwlock, while the overlay keeps the task's own view of them.
constexpr unsigned kBackendMethods =
    ZCL_MET_BACKEND_FETCH | ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR;

// The caller holds the write lock. The status is stored last, so a lock-free reader that sees
// FOUND knows both identity fields were written before it.
void SetFound(struct zmod_dirmux_director *d, const union dirmux_hash &identity)
{
	d->identity = identity;
	dirmux_hash_collapse(&d->identity_collapsed, identity.h8);
	__atomic_store_n(&d->id_status, DIRMUX_IDENTITY_FOUND, __ATOMIC_RELEASE);
}

}  // namespace

void dirmux_refresh_identifier(struct dirmux_overlay *ov, struct zmod_dirmux_director *d)
{
	if (dirmux_identity_status(d) == DIRMUX_IDENTITY_NONE) {
		ZAS_syscall_ok(pthread_rwlock_wrlock(&d->rwlock));
		// Checked again under the lock: another task may have got further since the first look,
		// and a found identity must not fall back to SEARCHING.
		if (d->id_status == DIRMUX_IDENTITY_NONE)
			__atomic_store_n(&d->id_status, DIRMUX_IDENTITY_SEARCHING,
					 __ATOMIC_RELEASE);
		ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
	}
	struct dirmux_identity_view id;
	dirmux_identity_read(d, &id);
	ov->id_status = id.status;
	if (id.status == DIRMUX_IDENTITY_FOUND) {
		// Once identified, every task hands out the same identifier, the collapsed identity, which
		// peers' texts can be compared with directly.
		ov->identifier = id.collapsed;
	} else {
		dirmux_hash_gen(&ov->identifier);
		// Collapsed in place into 32 plain characters, so it can travel as text and be read back
		// by dirmux_hash_txt.
		dirmux_hash_collapse(&ov->identifier, ov->identifier.h8);
	}
}

extern "C" {

ZCL_VOID zmod_director_set_identity(ZRT_CTX ctx, struct zmod_dirmux_director *d,
				    struct zmod_director_set_identity_arg *arg)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	ZAS_check_nonzero(arg);
	if (ctx->method != ZCL_MET_INIT) {
		ZRT_fail(ctx, "dirmux: .set_identity() can only be used in zcl_init");
		return;
	}
	union dirmux_hash want;
	// A non-empty string wins when both arguments are given; an empty one falls through to the
	// hash.
	if (arg->valid_string && arg->string != nullptr && *arg->string != '\0') {
		dirmux_hash_string(&want, arg->string);
	} else if (arg->valid_hash && arg->hash != nullptr && arg->hash->priv != nullptr &&
		   arg->hash->len == static_cast<long>(sizeof want)) {
		dirmux_hash_cpy(&want, static_cast<const uint8_t *>(arg->hash->priv));
	} else {
		ZRT_fail(ctx, "dirmux: Input a valid string or a 32 byte hash");
		return;
	}
	// A subscribed director's library may already deliver updates on its own thread,
	// which swap the entry array and free the old one.
	ZAS_syscall_ok(pthread_rwlock_rdlock(&d->rwlock));
	// Just the yes or no is kept, because the entry pointer may go stale as soon as the lock is
	// released.
	const bool known = dirmux_dir_find(d, want.h8) != nullptr;
	ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
	if (!known) {
		ZRT_fail(ctx, "dirmux: No backend matching identity hash");
		return;
	}
	ZAS_syscall_ok(pthread_rwlock_wrlock(&d->rwlock));
	SetFound(d, want);
	ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
}

ZCL_BOOL zmod_director_is_identified(ZRT_CTX ctx, struct zmod_dirmux_director *d)
{
	(void)ctx;
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	return dirmux_identity_status(d) == DIRMUX_IDENTITY_FOUND;
}

ZCL_STRING zmod_director_get_identifier(ZRT_CTX ctx, struct zmod_dirmux_director *d)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	if ((ctx->method & kBackendMethods) == 0) {
		ZRT_fail(ctx,
			 "dirmux: .get_identifier() can only be used in zcl_backend_* subroutines");
		return nullptr;
	}
	struct dirmux_overlay *ov =
	    dirmux_get_overlay(ctx, nullptr, ctx->bo, d, DIRMUX_REFRESH_IDENTIFIER);
	if (ov == nullptr)
		return nullptr;
	zsb buffer;
	zsb *b = WS_ZSB_new(&buffer, ctx->ws);
	char *out = nullptr;
	if (b != nullptr) {
		// Appended with an explicit length, as the identifier has no terminator.
		ZSB_bcat(b, ov->identifier.h8, sizeof ov->identifier.h8);
		out = WS_ZSB_finish(b, ctx->ws, nullptr);
	}
	if (out == nullptr)
		ZRT_fail(ctx, "dirmux: allocation failed");
	return out;
}

ZCL_BOOL zmod_director_self_identify(ZRT_CTX ctx, struct zmod_dirmux_director *d,
				     ZCL_STRING identifier)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	if (identifier == nullptr)
		return 0;
	struct dirmux_overlay *ov =
	    dirmux_get_overlay(ctx, ctx->req, ctx->bo, d, DIRMUX_REFRESH_IDENTIFIER);
	if (ov == nullptr)
		return 0;
	union dirmux_hash value;
	if (dirmux_hash_txt(&value, identifier) != 0) {
		ZSLb(ctx->zsl, SLT_Debug, "dirmux: self_identify bad identifier");
		return 0;
	}
	// Compared with the director's current identity, not with ov->identifier: a task that found
	// the identity itself still holds its earlier random text there.
	if (ov->id_status == DIRMUX_IDENTITY_FOUND) {
		struct dirmux_identity_view id;
		dirmux_identity_read(d, &id);
		if (dirmux_hash_eq(value.h8, id.collapsed.h8))
			return 1;
	}
	// Presenting the identifier this very task holds is answered with no, before the store is
	// asked.
	if (dirmux_hash_eq(value.h8, ov->identifier.h8))
		return 0;
	struct dirmux_hash_list found;
	if (dirmux_store_get_list(d->id_store, &value, &found) != 0)
		return 0;
	ZAS_assert(found.len > 0);
	// Store locks are released by now: the director's lock is never held with them.
	ZAS_syscall_ok(pthread_rwlock_wrlock(&d->rwlock));
	// The hit returns 1 either way; the identity is written just when this task's overlay was
	// still searching. The value is copied into the director before the list is freed.
	if (ov->id_status == DIRMUX_IDENTITY_SEARCHING) {
		SetFound(d, found.buf[found.len - 1].value);
		ov->id_status = DIRMUX_IDENTITY_FOUND;
	}
	ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
	dirmux_hash_list_free(&found);
	return 1;
}

ZCL_BOOL zmod_director_self_is_next(ZRT_CTX ctx, struct zmod_dirmux_director *d,
				    struct zmod_director_self_is_next_arg *arg)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	ZAS_check_nonzero(arg);
	if ((ctx->method & kBackendMethods) == 0) {
		ZRT_fail(ctx,
			 "dirmux: .self_is_next() can only be used in zcl_backend_* subroutines");
		return 0;
	}
	struct dirmux_overlay *ov =
	    dirmux_get_overlay(ctx, nullptr, ctx->bo, d, DIRMUX_REFRESH_ALL);
	if (ov == nullptr)
		return 0;
	if (ov->n_scdir == 0)
		return 1;
	dirmux_order(ov);
	// At the start of a fetch the previous pick no longer counts. In the response and error
	// subroutines it does, although it is marked used, because it is the entry this fetch went to.
	if (ctx->method == ZCL_MET_BACKEND_FETCH)
		ov->resolved = 0;
	// Only a found identity names an entry: before that the identity is all zero, as
	// a placeholder's hash may be, and must match nothing.
	struct dirmux_identity_view id;
	dirmux_identity_read(d, &id);
	if (id.status != DIRMUX_IDENTITY_FOUND)
		return 0;
	// Counts how many candidates may come up before the answer is no; a lookahead below 2 acts as
	// 1. Take the order A (just resolved), B, self: in the response subroutine A and B use up a
	// lookahead of 2 and the answer is 0, while 3 reaches self and gives 1.
	long n = arg->valid_lookahead && arg->lookahead >= 2 ? arg->lookahead : 1;
	for (uint32_t i = 0; i < ov->n_scdir; i++) {
		const struct dirmux_scored_mxdir &e = ov->scdirs[i];
		if (dirmux_is_placeholder(e.mxdir.backend))
			continue;
		const bool self = dirmux_hash_eq(e.mxdir.hash.h8, id.identity.h8);
		const bool candidate =
		    (e.healthy && !e.used) ||
		    (ov->resolved && dirmux_hash_eq(e.mxdir.hash.h8, ov->resolved_hash.h8));
		// Tested before the candidate count, so this machine's entry answers yes even when it is
		// sick or already used.
		if (self)
			return 1;
		if (candidate && --n == 0)
			return 0;
	}
	return 0;
}

}  // extern "C"
