// Judging the wallet's tokens: signatures and MACs against the program's key set
// (verify), claims against the client request (validate), both in strict mode (accept).
#include <cmath>
#include <cstring>

#include "cwt.h"

namespace {

// Decides whether the wallet's tokens pass and answers with a boolean. zmod_verify runs
// token_verify over the selected tokens and needs all of them to pass. zmod_validate and
// zmod_accept collect the request's parameters and go through judge to wallet_validate, where one
// passing token is enough; handing it a key set slot, as accept does, adds the signature check.
// Errors stay on the tokens and the wallet for zmod_get_error, and wallet_get clears the earlier
// ones at the start of each call.
void log_verify_error(ZRT_CTX ctx, const char *fn, const char *err)
{
	ZSLb(ctx->zsl, SLT_ZCL_Error, "cwt.%s: %s", fn, err);
}

// The load event must have put the key set in the slot; otherwise an assertion stops here.
// zmod_verify and zmod_accept call this early for that check alone.
const cose_keyset *program_keys(struct zmod_priv *zcl_slot)
{
	ZAS_check_nonzero(zcl_slot);
	const auto *keys = static_cast<const cose_keyset *>(zcl_slot->priv);
	ZAS_check_obj(keys, COSE_KEYSET_MAGIC);
	return keys;
}

// Test mode: what the digest was fed, in hexadecimal and as diagnostic notation per item.
void dump_signed(ZRT_CTX ctx, zsb *fed)
{
	ZAS_assert(ZSB_finish(fed) == 0);
	const char *bytes = ZSB_data(fed);
	const ssize_t len = ZSB_len(fed);
	zsb *out = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZAS_check_nonzero(out);
	ZSB_quote(out, bytes, static_cast<int>(len), ZSB_QUOTE_HEX);
	ZAS_assert(ZSB_finish(out) == 0);
	ZSLb(ctx->zsl, SLT_Debug, "cwt.verify(cbor): %s", ZSB_data(out) + 2);
	zbor r;
	ZBOR_Init(&r, bytes, static_cast<size_t>(len));
	zbor_value item;
	for (;;) {
		const zbor_type type = ZBOR_Next(&item, &r);
		ZAS_assert(type != ZBOR_ERROR);
		if (type == ZBOR_END)
			break;
		// The buffer was finished for logging and has to be cleared before it can take the next
		// item.
		ZSB_clear(out);
		ZAS_assert(ZBOR_PrintDiag(out, &item, ZBOR_DIAG) == nullptr);
		ZAS_assert(ZSB_finish(out) == 0);
		ZSLb(ctx->zsl, SLT_Debug, "cwt.verify(diag): %s", ZSB_data(out));
	}
	ZSB_destroy(&out);
}

}  // namespace

// The message's header parameters select a key from the program's set, the key sets up the digest,
// and cose_msg_verify runs it over the message. Null means verified; without a matching key no
// digest is started.
const char *token_verify(ZRT_CTX ctx, struct zmod_priv *zcl_slot, struct token *t)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(t, TOKEN_MAGIC);
	const cose_keyset *keys = program_keys(zcl_slot);
	struct cose_hdr_params chp;
	const char *err = cose_hdr_params(&chp, &t->cwt.msg);
	if (err != nullptr)
		return err;
	const cose_key *key = cose_keyset_search(keys, &chp);
	if (key == nullptr)
		return "Could not find a COSE key";
	cose_digest cd;
	memset(&cd, 0, sizeof cd);
	if ((err = cose_key_verify_init(&cd, key)) != nullptr)
		return err;
	zsb *fed = nullptr;
	// fed stays null outside test mode, which is also how the code below knows whether to dump and
	// destroy it.
	if (DBG_Bit(cache_param, DBG_ZTC_MODE)) {
		fed = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZAS_check_nonzero(fed);
		cd.dbg = fed;
	}
	// The algorithms that need the whole structure at once collect it here, never on
	// the heap.
	const unsigned room = WS_ReserveAll(ctx->ws);
	cd.buf = static_cast<uint8_t *>(WS_Front(ctx->ws));
	cd.buf_len = room;
	err = cose_msg_verify(&t->cwt.msg, &cd);
	// Keeps nothing, as the buffer was scratch. No return may be added between the reservation and
	// this line, or the workspace would stay reserved.
	WS_Release(ctx->ws, 0);
	if (fed != nullptr) {
		dump_signed(ctx, fed);
		ZSB_destroy(&fed);
	}
	const bool overflowed = cd.buf_used < 0;
	cose_digest_fini(&cd);
	// An overflow turns even a success into an error, because the structure did not fit the
	// buffer. An error already found takes precedence.
	if (err == nullptr && overflowed)
		return "Out of workspace";
	return err;
}

ZCL_BOOL zmod_verify(ZRT_CTX ctx, struct zmod_verify_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	static const char fn[] = "verify";
	(void)program_keys(arg->priv_zcl);
	struct wallet *w = wallet_get(ctx, arg->priv_task, fn);
	if (w == nullptr) {
		log_verify_error(ctx, fn, "Out of workspace");
		return 0;
	}
	const char *err;
	// Must precede the loop, whose strcmp needs a non-null provenance.
	if (arg->valid_from && (err = wallet_check_from(w, arg->from)) != nullptr) {
		log_verify_error(ctx, fn, err);
		return 0;
	}
	bool any = false;
	struct token *t;
	TAILQ_FOREACH(t, &w->tokens, list)
	{
		if (arg->valid_from && strcmp(t->from, arg->from) != 0)
			continue;
		any = true;
		// The first failure ends the call, so tokens after it are not tried and keep the null
		// error wallet_get gave them.
		if ((err = token_verify(ctx, arg->priv_zcl, t)) != nullptr) {
			t->err = err;
			log_verify_error(ctx, fn, err);
			return 0;
		}
	}
	// Without this an empty selection would count as verified.
	if (!any) {
		w->err = "Could not find CWT to verify";
		log_verify_error(ctx, fn, w->err);
		return 0;
	}
	return 1;
}

// Tries each selected token, even after one has passed, so each gets its own result. With an
// expired, a good and a not yet valid token the answer is null, while the first and third keep
// their errors. If none passes, the first error in wallet order is returned.
const char *wallet_validate(ZRT_CTX ctx, struct zmod_priv *zcl_slot, struct wallet *w,
			    const struct cwt_params *params, bool from_given, const char *from)
{
	ZAS_check_obj(w, WALLET_MAGIC);
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	bool any = false, passed = false;
	const char *first_err = nullptr;
	struct token *t;
	TAILQ_FOREACH(t, &w->tokens, list)
	{
		if (from_given && strcmp(t->from, from) != 0)
			continue;
		any = true;
		const char *err = zcl_slot != nullptr ? token_verify(ctx, zcl_slot, t) : nullptr;
		if (err == nullptr)
			err = cwt_validate(&t->cwt, params);
		t->err = err;
		if (err == nullptr)
			passed = true;
		else if (first_err == nullptr)
			first_err = err;
	}
	if (!any)
		w->err = "Could not find CWT to validate";
	// Relies on wallet_get having cleared the wallet's error beforehand; a leftover one would fail
	// a passing token.
	if (w->err != nullptr)
		return w->err;
	return passed ? nullptr : first_err;
}

namespace {

// Needs a client request, which the assertions enforce. Optional arguments that are out of range
// fall back to 0 instead of failing the call; for the skew that covers negative, infinite and NaN
// values.
struct cwt_params request_params(ZRT_CTX ctx, bool strict, char valid_skew, ZCL_DURATION skew,
				 char valid_asn, ZCL_INT asn)
{
	ZAS_check_obj(ctx->req, REQ_MAGIC);
	ZAS_check_obj(ctx->http_req, HTTP_MAGIC);
	ZCL_IP ip = ZRT_r_client_ip(ctx);
	ZAS_check_nonzero(ip);
	struct cwt_params p;
	memset(&p, 0, sizeof p);
	p.magic = CWT_PARAMS_MAGIC;
	p.strict = strict;
	// Without the upper bound the cast would turn 4294967297 into 1, a different number.
	p.asn = valid_asn && asn >= 1 && asn <= static_cast<ZCL_INT>(UINT32_MAX)
		    ? static_cast<uint32_t>(asn)
		    : 0;
	const unsigned char *addr;
	p.addr_fam = ZSA_GetPtr(ip, &addr);
	p.addr = addr;
	p.req_http = ctx->http_req;
	p.t_req = ctx->req->t_first;
	p.clock_skew = valid_skew && std::isfinite(skew) && skew > 0 ? skew : 0;
	return p;
}

// validate and accept after their parameters: the wallet, then its judgement.
ZCL_BOOL judge(ZRT_CTX ctx, struct zmod_priv *zcl_slot, struct zmod_priv *task_slot,
	       const struct cwt_params &params, bool from_given, const char *from, const char *fn)
{
	struct wallet *w = wallet_get(ctx, task_slot, fn);
	if (w == nullptr) {
		log_verify_error(ctx, fn, "Out of workspace");
		return 0;
	}
	// A bad provenance ends the call before wallet_validate, which compares it with strcmp.
	const char *err = from_given ? wallet_check_from(w, from) : nullptr;
	if (err == nullptr)
		err = wallet_validate(ctx, zcl_slot, w, &params, from_given, from);
	if (err != nullptr) {
		log_verify_error(ctx, fn, err);
		return 0;
	}
	return 1;
}

}  // namespace

ZCL_BOOL zmod_validate(ZRT_CTX ctx, struct zmod_validate_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	const struct cwt_params params = request_params(ctx, false, arg->valid_clock_skew,
							arg->clock_skew, arg->valid_asn, arg->asn);
	// The null key slot leaves signatures unchecked, and the non-strict parameters let unknown
	// claims pass.
	return judge(ctx, nullptr, arg->priv_task, params, arg->valid_from != 0, arg->from,
		     "validate");
}

ZCL_BOOL zmod_accept(ZRT_CTX ctx, struct zmod_accept_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(arg);
	(void)program_keys(arg->priv_zcl);
	const struct cwt_params params = request_params(ctx, true, arg->valid_clock_skew,
							arg->clock_skew, arg->valid_asn, arg->asn);
	// No provenance is passed, so all tokens in the wallet are candidates.
	return judge(ctx, arg->priv_zcl, arg->priv_task, params, false, nullptr, "accept");
}
