// CBOR Web Tokens: import (the CWT tag unwrapped, the COSE message decoded, the claims
// map read), claim search and names, and the registered claims' rules.
#include <cmath>
#include <cstring>

#include "cwt.h"

namespace {

// Turns a CBOR reader into a token's claims and judges them. cwt_import has to come first: it
// zeroes the struct, sets the magic the search and validation check, decodes the COSE message and
// keeps the claims map. cwt_claim_search and cwt_validate each walk a copy of the map's reader, so
// the stored one stays at its start and can be walked again. Both recognise an encrypted token by
// its claims not being a map. kClaims ties claim names, numbers and rules together, and null
// stands for success throughout.
const uint64_t kCwtTag = 61;

}  // namespace

// The reader must come from a successful CBOR import, since a malformed item trips an assertion
// here. After an error the struct may be half filled; wallet_add then keeps the token out of the
// wallet.
const char *cwt_import(struct cwt *cwt, const zbor *token)
{
	ZAS_check_nonzero(cwt);
	ZAS_check_obj(token, ZBOR_MAGIC);
	ZAS_assert(token->tag == ZBOR_TAG_NONE);
	zbor r = *token;
	zbor_value item;
	ZAS_assert(ZBOR_Next(&item, &r) != ZBOR_ERROR);
	// r has moved past the first item, so anything left would be a second one.
	if (r.len > 0)
		return "Unexpected CBOR sequence for CWT";
	// Only the CWT tag is unwrapped; anything else goes to the COSE decoding whole.
	const zbor *msg = token;
	if (item.type == ZBOR_TAG && item.val.zbor.tag == kCwtTag)
		msg = &item.val.zbor;
	// Has to precede the early return for encrypted messages, which relies on the claims being
	// zeroed.
	memset(cwt, 0, sizeof *cwt);
	cwt->magic = CWT_MAGIC;
	const char *err = cose_msg(&cwt->msg, msg);
	if (err != nullptr)
		return err;
	if (cose_msg_is_encrypted(&cwt->msg))
		return nullptr;
	// A copy is advanced, which keeps msg.payload whole for the verification done later on the
	// same message.
	zbor payload = cwt->msg.payload;
	ZAS_assert(ZBOR_Next(&cwt->claims, &payload) != ZBOR_ERROR);
	if (payload.len > 0)
		return "Unexpected CBOR sequence for claims";
	if (cwt->claims.type != ZBOR_MAP)
		return "Unexpected CBOR type for claims";
	zbor pairs = cwt->claims.val.zbor;
	// One pass settles that each identifier is an integer or a text, which cwt_validate later
	// asserts. The values are not judged here.
	for (;;) {
		zbor_value key, value;
		if (ZBOR_Next(&key, &pairs) <= ZBOR_END || ZBOR_Next(&value, &pairs) <= ZBOR_END)
			return nullptr;
		if (key.type != ZBOR_INT && key.type != ZBOR_TEXT)
			return "Invalid CBOR type for claim identifier";
	}
}

// Only integer labels match, so a claim stored under the text label "iss" is not found. If a
// number is repeated, the first pair wins. Skipped values are read into `value` too, so after a
// miss its content means nothing.
const char *cwt_claim_search(zbor_value *value, const struct cwt *cwt, int key)
{
	ZAS_check_nonzero(value);
	ZAS_check_obj(cwt, CWT_MAGIC);
	ZAS_assert(key != 0);
	// An encrypted token has no claims to search.
	if (cwt->claims.type != ZBOR_MAP)
		return "CWT claim not found";
	zbor pairs = cwt->claims.val.zbor;
	for (;;) {
		zbor_value label;
		if (ZBOR_Next(&label, &pairs) <= ZBOR_END || ZBOR_Next(value, &pairs) <= ZBOR_END)
			return "CWT claim not found";
		// Compared in 64 bits: cut to an int, the label 4294967297 would match key 1.
		if (label.type == ZBOR_INT && label.val.i64 == static_cast<int64_t>(key))
			return nullptr;
	}
}

namespace {

// One row per known claim. Names and numbers must be unique, because the lookups by either stop at
// the first match. A number without a row is unknown: an error in strict mode, skipped otherwise.
struct claim_row {
	const char *name;
	int number;
	cwt_claim_validate_f *validate;
};

const claim_row kClaims[] = {
    {"iss", CWT_CLAIM_ISS, cwt_claim_validate_iss},
    {"sub", CWT_CLAIM_SUB, cwt_claim_validate_sub},
    {"aud", CWT_CLAIM_AUD, cwt_claim_validate_aud},
    {"exp", CWT_CLAIM_EXP, cwt_claim_validate_exp},
    {"nbf", CWT_CLAIM_NBF, cwt_claim_validate_nbf},
    {"iat", CWT_CLAIM_IAT, cwt_claim_validate_iat},
    {"cti", CWT_CLAIM_CTI, cwt_claim_validate_cti},
    {"catv", CWT_CLAIM_CATV, cwt_claim_validate_catv},
    {"catnip", CWT_CLAIM_CATNIP, cwt_claim_validate_catnip},
    {"catu", CWT_CLAIM_CATU, cwt_claim_validate_catu},
    {"catm", CWT_CLAIM_CATM, cwt_claim_validate_catm},
    {"cath", CWT_CLAIM_CATH, cwt_claim_validate_cath},
};

}  // namespace

// The comparison is case-sensitive. 0 means unknown, so no row may have the number 0.
int cwt_claim_key(const char *name)
{
	ZAS_check_nonzero(name);
	ZAS_assert(*name != '\0');
	for (const claim_row &row : kClaims)
		if (strcmp(row.name, name) == 0)
			return row.number;
	return 0;
}

// Judges the claims the token carries, in map order, and stops at the first error. A claim that is
// absent runs no rule, and a repeated one is judged each time.
const char *cwt_validate(const struct cwt *cwt, const struct cwt_params *params)
{
	ZAS_check_obj(cwt, CWT_MAGIC);
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	// Its claims are ciphertext: nothing here can judge them.
	if (cwt->claims.type != ZBOR_MAP)
		return "Encrypted CWT cannot be validated";
	zbor pairs = cwt->claims.val.zbor;
	for (;;) {
		zbor_value key, value;
		if (ZBOR_Next(&key, &pairs) <= ZBOR_END || ZBOR_Next(&value, &pairs) <= ZBOR_END)
			return nullptr;
		if (key.type == ZBOR_TEXT) {
			if (params->strict)
				return "Unknown CWT string claim";
			continue;
		}
		// cwt_import has refused maps with other key types.
		ZAS_assert(key.type == ZBOR_INT);
		const claim_row *row = nullptr;
		for (const claim_row &r : kClaims)
			if (static_cast<int64_t>(r.number) == key.val.i64) {
				row = &r;
				break;
			}
		if (row == nullptr) {
			if (params->strict)
				return "Unknown CWT claim";
			continue;
		}
		const char *err = row->validate(params, &value);
		if (err != nullptr)
			return err;
	}
}

const char *cwt_claim_validate_iss(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	return value->type == ZBOR_TEXT ? nullptr : "Invalid CBOR type for issuer claim (iss)";
}

const char *cwt_claim_validate_sub(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	return value->type == ZBOR_TEXT ? nullptr : "Invalid CBOR type for subject claim (sub)";
}

// Judges the shape only: one text, or an array with nothing but texts in it. The array is walked
// through a copy of its reader, so the caller's value is not consumed.
const char *cwt_claim_validate_aud(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	const char *bad = "Invalid CBOR type for audience claim (aud)";
	if (value->type == ZBOR_TEXT)
		return nullptr;
	if (value->type != ZBOR_ARRAY)
		return bad;
	zbor items = value->val.zbor;
	zbor_value item;
	while (ZBOR_Next(&item, &items) > ZBOR_END)
		if (item.type != ZBOR_TEXT)
			return bad;
	return nullptr;
}

namespace {

// A numeric claim as a double; NULL, or the claim's type or value error.
const char *claim_number(double *out, const zbor_value *value, const char *type_err,
			 const char *value_err)
{
	switch (value->type) {
	case ZBOR_INT: *out = static_cast<double>(value->val.i64); break;
	case ZBOR_FLOAT: *out = static_cast<double>(value->val.f32); break;
	case ZBOR_DOUBLE: *out = value->val.f64; break;
	default: return type_err;
	}
	// Comparisons with NaN are false, so without this test an exp of NaN would never count as
	// expired.
	return std::isfinite(*out) ? nullptr : value_err;
}

}  // namespace

const char *cwt_claim_validate_exp(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	double exp;
	const char *err =
	    claim_number(&exp, value, "Invalid CBOR type for expiration time claim (exp)",
			 "Invalid value for expiration time claim (exp)");
	if (err != nullptr)
		return err;
	// With exp 1000 and a skew of 5, a request at 1004 passes, as 4 > 5 is false, and one at 1006
	// fails.
	return params->t_req - exp > params->clock_skew ? "CWT token expired" : nullptr;
}

const char *cwt_claim_validate_nbf(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	double nbf;
	const char *err = claim_number(&nbf, value, "Invalid CBOR type for not before claim (nbf)",
				       "Invalid value for not before claim (nbf)");
	if (err != nullptr)
		return err;
	// The mirror image of exp: with nbf 1000 and a skew of 5, a request at 996 passes and one at
	// 994 fails.
	return nbf - params->t_req > params->clock_skew ? "CWT token not ready to use" : nullptr;
}

const char *cwt_claim_validate_iat(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	double iat;
	// Only the type and finiteness count; the time itself is not compared with the request's.
	return claim_number(&iat, value, "Invalid CBOR type for issued at claim (iat)",
			    "Invalid value for issued at claim (iat)");
}

// A byte string is also the type claim_BLOB asks for when this claim is read.
const char *cwt_claim_validate_cti(const struct cwt_params *params, const zbor_value *value)
{
	ZAS_check_obj(params, CWT_PARAMS_MAGIC);
	ZAS_check_nonzero(value);
	return value->type == ZBOR_DATA ? nullptr : "Invalid CBOR type for CWT ID claim (cti)";
}
