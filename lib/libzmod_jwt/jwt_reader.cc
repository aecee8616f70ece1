// The reader: parses a token, exposes its header parameters and claims, and verifies
// its signature with a secret, a PEM public key, or a JWK / JWK set.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "jwt.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

// Passed to ZRT_fail as its format, so the text must stay free of percent signs.
const char kNotParsed[] = "JWT: Must be parsed before you can use getters.";

// The token for a getter; NULL (the task failed) when there is none or it is unusable.
struct jwt_object *reader_getter(ZRT_CTX ctx, jwt_reader_object *reader)
{
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr)
		return nullptr;
	// A failed parse, or a getter that could not build its text, leaves has_error set; from then
	// on the getters fail the task instead of handing out parts of that token.
	if (jwt->has_error) {
		ZRT_fail(ctx, kNotParsed);
		return nullptr;
	}
	return jwt;
}

// The getters of sub, iss and jti: the claim, else the caller's default.
const char *reader_string_claim(ZRT_CTX ctx, jwt_reader_object *reader,
				const char *jwt_object::*field, const char *def)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	if (jwt == nullptr)
		return nullptr;
	// The caller names the field by a member pointer, such as &jwt_object::sub, so one body serves
	// the three getters. A NULL default is handed back as it is.
	return jwt->*field != nullptr ? jwt->*field : def;
}

// The getters of exp, nbf and iat: an absent time fails the task.
double reader_time_claim(ZRT_CTX ctx, jwt_reader_object *reader, double jwt_object::*value,
			 unsigned jwt_object::*has, const char *missing)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	if (jwt == nullptr)
		return 0;
	// The has flag, not the value, tells an absent time from a claim of 0. The 0 returned below is
	// only a filler beside the failed task, so a program asks the matching has getter first.
	if (!(jwt->*has)) {
		ZRT_fail(ctx, "%s", missing);
		return 0;
	}
	return jwt->*value;
}

// The payload as it stood in the token: raw for an unencoded payload.
const char *reader_payload_encoded(ZRT_CTX ctx, struct jwt_object *jwt)
{
	if (jwt->payload == nullptr)
		return nullptr;
	// The stored payload is base64url even when the token carried it raw, so only the unencoded
	// kind is decoded back. An empty one reads the same in both forms.
	if (*jwt->payload == '\0' || !jwt->non_b64_payload)
		return jwt->payload;
	zsl_task_log(ctx, SLT_Debug, "Stuff: %s", jwt->payload);
	char *raw = jwt_blob_string(ctx, base64_url_decode(ctx, jwt->payload));
	// Marking the token makes verify_signature refuse it, rather than check a signature over a
	// payload that could not be rebuilt.
	if (raw == nullptr)
		jwt->has_error = 1;
	return raw;
}

// Splits the token, then loads header, payload and signature in that order, as the header decides
// how the payload is read. The loaders report through has_error, which is looked at once at the
// end; success means that the token is well formed, not that its signature was checked.
bool reader_parse(ZRT_CTX ctx, jwt_reader_object *reader, const char *token)
{
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr)
		return false;
	// Clears the mark of an earlier token, so that has_error speaks for this one alone.
	jwt->has_error = 0;
	jwt_reset(jwt);
	char *header = nullptr, *payload = nullptr, *signature = nullptr;
	if (token == nullptr || !jwt_split(ctx, token, &header, &payload, &signature)) {
		jwt->has_error = 1;
		return false;
	}
	// The decoder takes padding and stray bits; a token that verifies is read one way only.
	jwt_load_header(ctx, jwt, header, false);
	// Skipped when the loader has already failed, so the first error is the one reported.
	if (!jwt->has_error && !base64_url_is_canonical(header))
		JWT_ERROR(ctx, jwt, "JWT parse - header is not canonical base64url");
	// Taken once the header of this token is loaded. A payload that stands unencoded in the token
	// is not base64url text, so the canonical test below must pass it by.
	const bool raw_payload = jwt->non_b64_payload;
	jwt_load_payload(ctx, jwt, payload, false);
	if (!jwt->has_error && !raw_payload && !base64_url_is_canonical(payload))
		JWT_ERROR(ctx, jwt, "JWT parse - payload is not canonical base64url");
	// The canonical test for the signature is made in verify_signature, which also serves
	// signatures that never came through a parse.
	jwt_load_signature(ctx, jwt, signature);
	// Parts loaded before the error are dropped, so a half-read token leaves nothing behind for a
	// later call.
	if (jwt->has_error) {
		jwt_reset(jwt);
		return false;
	}
	return true;
}

// The claim lookup's token, or NULL (a record written) when the caller's default applies.
struct jwt_object *get_claim_precheck(ZRT_CTX ctx, jwt_reader_object *reader, const char *claim)
{
	// Unlike reader_getter, this fails the task for a missing object too. The remaining refusals
	// only write a record, and the getter then returns its default.
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr || jwt->has_error) {
		ZRT_fail(ctx, kNotParsed);
		return nullptr;
	}
	if (!jws_is_jwt(jwt)) {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_precheck - token is not JWT");
		return nullptr;
	}
	if (jwt->payload_json == nullptr) {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_precheck - token has no payload");
		return nullptr;
	}
	// Callers compare the claim with strcmp as soon as they have the token, so a NULL name has to
	// stop here.
	if (claim == nullptr || *claim == '\0') {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_precheck - claim is empty");
		return nullptr;
	}
	return jwt;
}

// The number of a claim; false when the default applies.
bool jwt_get_claim_number(ZRT_CTX ctx, struct jwt_object *jwt, const char *claim, double *out)
{
	// The three registered times come from the fields filled by the parse, not from a new search
	// of the payload. Each row points into the token, so the table must not outlive it.
	const struct {
		const char *name;
		const double *value;
		const unsigned *has;
	} times[] = {{"exp", &jwt->exp, &jwt->has_exp},
		     {"iat", &jwt->iat, &jwt->has_iat},
		     {"nbf", &jwt->nbf, &jwt->has_nbf}};
	for (const auto &t : times)
		if (strcmp(claim, t.name) == 0) {
			// An absent time ends the lookup here; the payload is not searched for it again.
			if (!*t.has)
				return false;
			*out = *t.value;
			return true;
		}
	const ztl_json_token *t = jwt_json_search(jwt->payload_json, claim);
	if (t == nullptr)
		return false;
	// Nothing is converted: a claim of "42" in quotes is a string and gives the default.
	if (ztl_json_type(t) != ZTL_JSON_TOKEN_NUMBER) {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_number - %s is not a number type",
			     claim);
		return false;
	}
	int err = 0;
	const double d = ztl_json_get_double(t, &err);
	// A literal too large for a double, such as 1e999, is turned down here instead of reaching the
	// caller as infinity.
	if (err || std::isnan(d) || std::isinf(d)) {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_number - %s is not a valid number",
			     claim);
		return false;
	}
	*out = d;
	return true;
}

// Callback for ztl_json_print_token: data is the zsb that claim_print is filling.
void claim_print_piece(void *data, const void *buf, size_t len)
{
	ZSB_bcat(static_cast<zsb *>(data), buf, static_cast<ssize_t>(len));
}

// Compact JSON of a claim with its strings decoded exactly and escaped again; false when
// a string's escapes are not JSON's.
bool claim_print(const ztl_json_object *json, const ztl_json_token *t, zsb *sb)
{
	// Walks the claim recursively. For {"a":[1,"x"]} the object branch meets the label a, which
	// prints its name and a colon and then calls itself for the array, whose items print in turn;
	// the result is the same text without added blanks. Nesting depth is recursion depth.
	switch (ztl_json_type(t)) {
	case ZTL_JSON_TOKEN_OBJECT:
	case ZTL_JSON_TOKEN_ARRAY: {
		const bool object = ztl_json_type(t) == ZTL_JSON_TOKEN_OBJECT;
		ZSB_putc(sb, object ? '{' : '[');
		bool first = true, ok = true;
		// In an object the items are labels. Each label prints its own value, so the step to the
		// next item has to pass over the value as well. The first bad string ends the loop.
		for (const ztl_json_token *item = ztl_json_it_init(json, t);
		     ok && ztl_json_it_valid(json, t, item);
		     item = ztl_json_skip_token(json, item)) {
			if (!first)
				ZSB_putc(sb, ',');
			first = false;
			ok = claim_print(json, item, sb);
		}
		ZSB_putc(sb, object ? '}' : ']');
		return ok;
	}
	case ZTL_JSON_TOKEN_STRING:
	case ZTL_JSON_TOKEN_LABEL: {
		ZSB_putc(sb, '"');
		// On failure the quote stays open and the output is broken JSON; the caller has to drop it
		// when the result is false.
		if (!json_put_escaped(t, sb))
			return false;
		ZSB_putc(sb, '"');
		if (ztl_json_type(t) == ZTL_JSON_TOKEN_LABEL) {
			ZSB_putc(sb, ':');
			return claim_print(json, ztl_json_next_token(json, t), sb);
		}
		return true;
	}
	default: ztl_json_print_token(json, t, claim_print_piece, sb, 0, 1); return true;
	}
}

bool verify_with_key(ZRT_CTX ctx, struct jwt_object *jwt, enum jwt_alg_set_e family,
		     const char *alg, const char *header, const char *payload,
		     const char *signature)
{
	switch (family) {
	case ALG_SET_RS:
		return jwt_rsa_verify(ctx, alg, jwt->key, jwt->key_len, header, payload, signature);
	case ALG_SET_ES:
		return jwt_ecdsa_verify(ctx, alg, jwt->key, jwt->key_len, header, payload,
					signature);
	// Stands for ALG_SET_HS, since verify_signature turns ALG_SET_NONE away before it calls. Only
	// this branch uses key_encoding: the public keys are PEM text.
	default:
		return jwt_hmac_verify(ctx, alg, jwt->key, jwt->key_len, signature, header, payload,
				       jwt->key_encoding);
	}
}

// The candidate key's check with the members get_jwk_fields copied into the token.
bool verify_with_jwk(ZRT_CTX ctx, struct jwt_object *jwt, enum jwt_alg_set_e family,
		     const char *alg, const char *header, const char *payload,
		     const char *signature)
{
	switch (family) {
	case ALG_SET_RS:
		return jwt_rsa_verify_jwk(ctx, alg, header, payload, jwt->jwk_mod, jwt->jwk_exp,
					  signature);
	case ALG_SET_ES:
		return jwt_ecdsa_verify_jwk(ctx, alg, header, payload, signature, jwt->jwk_crv,
					    jwt->jwk_x, jwt->jwk_y);
	default: {
		// A JWK carries "k" in base64url, hence the fixed encoding, whatever key_encoding says.
		// strlen gives the full length because get_secret_fld refuses a text with a NUL in it.
		const bool ok = jwt_hmac_verify(ctx, alg, jwt->jwk_k, strlen(jwt->jwk_k), signature,
						header, payload, zmod_enum_base64url);
		// The copy of "k" is the secret in base64url: it served this check alone.
		OPENSSL_cleanse(const_cast<char *>(jwt->jwk_k), strlen(jwt->jwk_k));
		// The pointer goes with the wiped text. In a key set, get_jwk_fields fills it anew for the
		// next candidate.
		jwt->jwk_k = nullptr;
		return ok;
	}
	}
}

}  // namespace

// Shared by zmod_reader_verify, which passes the parts of a parsed token, and
// zmod_reader_verify_raw, which passes a NULL header. Conditions that need no key are tested
// first, then the plain key is used if there is one, else the JWKs. A false result does not fail
// the task here.
bool verify_signature(ZRT_CTX ctx, struct jwt_object *jwt, const char *alg, const char *header,
		      const char *payload, const char *signature)
{
	if (jwt->has_error || alg == nullptr || strlen(alg) <= 1)
		return false;
	// No key is consulted on this path. Through zmod_reader_verify it is reached only when the
	// program itself expects "none"; zmod_reader_verify_raw refuses that algorithm beforehand.
	if (strcmp(alg, "none") == 0) {
		// An unsecured token has an empty signature part (RFC 7519 section 6.1).
		if (signature != nullptr && *signature != '\0') {
			zsl_task_log(ctx, SLT_Error,
				     "JWT verify_signature: alg none with a non-empty signature");
			return false;
		}
		return true;
	}
	// An empty payload may be signed and goes on; a NULL one means there is nothing to check.
	if (payload == nullptr || signature == nullptr || *signature == '\0')
		return false;
	// Without this, several texts would pass as the same signature: "AA" and "AB" both decode to
	// one zero byte, as the last four bits are dropped, but only "AA" is canonical.
	if (!base64_url_is_canonical(signature)) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT verify_signature: signature is not canonical base64url");
		return false;
	}
	// Tested once here, because get_jwk_fields would otherwise turn down each key in the set
	// without saying why. A plain key has no kid, so the rule applies only to JWKs.
	if (jwt->check_kid == zmod_enum_required && jwt->jwk_json != nullptr &&
	    (jwt->kid == nullptr || jwt->kid_len == 0)) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT verify_signature: check_kid is 'required', but the JWS/JWT header has no "
		    "kid field");
		return false;
	}
	const enum jwt_alg_set_e family = alg_family(alg, strlen(alg));
	if (family == ALG_SET_NONE)
		return false;
	if (!alg_is_supported(alg, strlen(alg), family)) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT verify_signature: alg %s not supported %.2s algotithm", alg, alg);
		return false;
	}
	if (jwt->key != nullptr && *jwt->key != '\0') {
		// zmod_reader_set_key leaves the length at 0; it is measured here, before the key is used.
		jwt->key_len = strlen(jwt->key);
		return verify_with_key(ctx, jwt, family, alg, header, payload, signature);
	}
	if (jwt->jwk_json != nullptr) {
		const ztl_json_object *jwk = jwt->jwk_json;
		// The document is either one key or an object whose "keys" array holds several; the
		// presence of "keys" decides which.
		const ztl_json_token *root = ztl_json_root_token(jwk);
		if (ztl_json_type(root) != ZTL_JSON_TOKEN_OBJECT) {
			zsl_task_log(ctx, SLT_Error, "JWT verify_signature: bad root token");
			return false;
		}
		const ztl_json_token *keys = jwt_json_member(jwk, root, "keys");
		if (keys == nullptr)
			return get_jwk_fields(ctx, jwt, nullptr, alg, family) &&
			       verify_with_jwk(ctx, jwt, family, alg, header, payload, signature);
		if (ztl_json_type(keys) != ZTL_JSON_TOKEN_ARRAY) {
			zsl_task_log(ctx, SLT_Error, "JWT verify_signature: keys is not an array");
			return false;
		}
		bool ok = false;
		// Returning true ends the walk, so the first key that verifies wins. Each candidate
		// overwrites the jwk fields of the one before it, and get_jwk_fields has to succeed before
		// verify_with_jwk may read them. An empty array leaves ok false.
		jwk_for_each_key(jwk, keys, [&](const ztl_json_token *k) {
			ok = get_jwk_fields(ctx, jwt, k, alg, family) &&
			     verify_with_jwk(ctx, jwt, family, alg, header, payload, signature);
			return ok;
		});
		if (!ok)
			zsl_task_log(
			    ctx, SLT_Error,
			    "JWT verify_signature: alg: %s, unable to verify with any of the JWKs "
			    "in the key set",
			    alg);
		return ok;
	}
	// Reached with neither a key nor a JWK set; the record names the kind of key that this family
	// needs.
	if (family == ALG_SET_HS)
		zsl_task_log(ctx, SLT_Error,
			     "JWT verify_signature: must have an HMAC key or a JWK json key");
	else
		zsl_task_log(ctx, SLT_Error, "must have a public key or a JWK json key");
	return false;
}

// ---- Constructor and destructor ----

ZCL_VOID zmod_reader__init(ZRT_CTX ctx, struct zmod_jwt_reader **objp, const char *zcl_name)
{
	// The magic marks the object as a reader, and zmod_reader__fini checks for the same value.
	jwt_zcl_object_new(ctx, objp, zcl_name, JWT_READER_MAGIC);
}

ZCL_VOID zmod_reader__fini(struct zmod_jwt_reader **objp)
{
	ZAS_check_nonzero(objp);
	// The caller's pointer is cleared before the object is checked and freed, so it is not left
	// pointing at freed memory.
	jwt_reader_object *reader = *objp;
	*objp = nullptr;
	ZAS_check_obj(reader, JWT_READER_MAGIC);
	jwt_zcl_object_free(reader);
}

// ---- Parsing ----

ZCL_BOOL zmod_reader_parse(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING token)
{
	// False covers a NULL token, one that does not split, and any part that fails to load.
	return reader_parse(ctx, reader, token);
}

ZCL_BOOL zmod_reader_from_string(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING token)
{
	return reader_parse(ctx, reader, token);
}

// ---- Header and claim getters ----

ZCL_STRING zmod_reader_get_alg(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	// Like the getters below, this reads what the parse stored, whether or not the signature has
	// been verified. A program that relies on the values calls verify first.
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr ? jwt->alg : nullptr;
}

ZCL_STRING zmod_reader_get_typ(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr ? jwt->typ : nullptr;
}

ZCL_BOOL zmod_reader_get_b64(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	// Encoded is the default that RFC 7797 gives b64, so true is also the answer when there is no
	// usable token.
	return jwt != nullptr ? !jwt->non_b64_payload : true;
}

ZCL_STRING zmod_reader_get_kid(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr ? jwt->kid : nullptr;
}

ZCL_BOOL zmod_reader_is_jwt(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr && jws_is_jwt(jwt);
}

ZCL_STRING zmod_reader_get_sub(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING def)
{
	return reader_string_claim(ctx, reader, &jwt_object::sub, def);
}

ZCL_STRING zmod_reader_get_iss(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING def)
{
	return reader_string_claim(ctx, reader, &jwt_object::iss, def);
}

ZCL_STRING zmod_reader_get_jti(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING def)
{
	return reader_string_claim(ctx, reader, &jwt_object::jti, def);
}

ZCL_TIME zmod_reader_get_exp(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	return reader_time_claim(ctx, reader, &jwt_object::exp, &jwt_object::has_exp,
				 "JWT: No exp found");
}

ZCL_BOOL zmod_reader_has_exp(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	// False can mean that the claim is absent or that no token is usable; in the second case the
	// task has failed as well.
	return jwt != nullptr && jwt->has_exp;
}

ZCL_TIME zmod_reader_get_nbf(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	return reader_time_claim(ctx, reader, &jwt_object::nbf, &jwt_object::has_nbf,
				 "JWT: No nbf found");
}

ZCL_BOOL zmod_reader_has_nbf(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr && jwt->has_nbf;
}

ZCL_TIME zmod_reader_get_iat(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	return reader_time_claim(ctx, reader, &jwt_object::iat, &jwt_object::has_iat,
				 "JWT: No iat found");
}

ZCL_BOOL zmod_reader_has_iat(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr && jwt->has_iat;
}

// ---- Parts ----

ZCL_STRING zmod_reader_get_header(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	if (jwt == nullptr || jwt->header == nullptr)
		return nullptr;
	// Decoded anew on each call; the stored header stays in its encoded form, which is what the
	// signature covers.
	return jwt_blob_string(ctx, base64_url_decode(ctx, jwt->header));
}

ZCL_STRING zmod_reader_get_header_encoded(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr ? jwt->header : nullptr;
}

ZCL_STRING zmod_reader_get_payload(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	if (jwt == nullptr || jwt->payload == nullptr)
		return nullptr;
	if (*jwt->payload == '\0')
		return "";
	// An unencoded payload takes this path too, since it is stored as base64url like the others.
	const jwt_blob_t *bytes = base64_url_decode(ctx, jwt->payload);
	// The text handed back would end at a NUL byte: a payload the signer never signed.
	if (bytes != nullptr &&
	    memchr(bytes->priv, '\0', static_cast<size_t>(bytes->len)) != nullptr) {
		// Only this call comes back empty: has_error is left alone, so the other getters go on
		// working for the token.
		zsl_task_log(ctx, SLT_Error, "JWT get_payload - payload holds a NUL byte");
		return nullptr;
	}
	char *text = jwt_blob_string(ctx, bytes);
	if (text == nullptr)
		jwt->has_error = 1;
	return text;
}

ZCL_STRING zmod_reader_get_payload_encoded(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr ? reader_payload_encoded(ctx, jwt) : nullptr;
}

ZCL_STRING zmod_reader_get_signature(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	return jwt != nullptr ? jwt->signature : nullptr;
}

ZCL_STRING zmod_reader_to_string(ZRT_CTX ctx, struct zmod_jwt_reader *reader)
{
	struct jwt_object *jwt = reader_getter(ctx, reader);
	if (jwt == nullptr)
		return nullptr;
	// Gives an unencoded payload back as it stood in the token, so the joined text matches what
	// was parsed.
	const char *payload = reader_payload_encoded(ctx, jwt);
	// A stored payload that could not be written back is no absent one: the token is not
	// joined without it.
	if (payload == nullptr && jwt->payload != nullptr)
		return nullptr;
	// Absent parts become empty but both dots stay: a token without a signature comes out as
	// "header.payload.".
	char *text = WS_Printf(ctx->ws, "%s.%s.%s", jwt->header != nullptr ? jwt->header : "",
			       payload != nullptr ? payload : "",
			       jwt->signature != nullptr ? jwt->signature : "");
	if (text == nullptr)
		ZRT_fail(ctx, "not enough workspace");
	return text;
}

// ---- Claims ----

ZCL_STRING zmod_reader_get_claim_string(ZRT_CTX ctx, struct zmod_jwt_reader *reader,
					ZCL_STRING claim, ZCL_STRING def)
{
	struct jwt_object *jwt = get_claim_precheck(ctx, reader, claim);
	if (jwt == nullptr)
		return def;
	// These three come from the fields that the parse filled, and an absent one gives the default
	// without a search of the payload.
	if (strcmp(claim, "sub") == 0)
		return jwt->sub != nullptr ? jwt->sub : def;
	if (strcmp(claim, "iss") == 0)
		return jwt->iss != nullptr ? jwt->iss : def;
	if (strcmp(claim, "jti") == 0)
		return jwt->jti != nullptr ? jwt->jti : def;
	const ztl_json_token *t = jwt_json_search(jwt->payload_json, claim);
	if (t == nullptr)
		return def;
	const enum ztl_json_token_type type = ztl_json_type(t);
	if (type != ZTL_JSON_TOKEN_STRING && type != ZTL_JSON_TOKEN_LABEL) {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_string - %s is not a string type",
			     claim);
		return def;
	}
	// A string whose text cannot be produced gives the default and a record, so a caller cannot
	// tell it from an absent claim by the result alone.
	const char *text = json_get_str(ctx, t);
	if (text == nullptr)
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_string - %s is not a valid string",
			     claim);
	return text != nullptr ? text : def;
}

ZCL_BOOL zmod_reader_get_claim_bool(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING claim,
				    ZCL_BOOL def)
{
	struct jwt_object *jwt = get_claim_precheck(ctx, reader, claim);
	if (jwt == nullptr)
		return def;
	const ztl_json_token *t = jwt_json_search(jwt->payload_json, claim);
	if (t == nullptr)
		return def;
	// Only the JSON literals count: "true" in quotes or the number 1 gives the default.
	switch (ztl_json_type(t)) {
	case ZTL_JSON_TOKEN_TRUE: return true;
	case ZTL_JSON_TOKEN_FALSE: return false;
	default:
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim_bool - %s is not a boolean type",
			     claim);
		return def;
	}
}

ZCL_REAL zmod_reader_get_claim_number(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING claim,
				      ZCL_REAL def)
{
	struct jwt_object *jwt = get_claim_precheck(ctx, reader, claim);
	double d = def;
	// On a false result the caller's default is returned, so a claim of the wrong type does not
	// fail the task.
	if (jwt == nullptr || !jwt_get_claim_number(ctx, jwt, claim, &d))
		return def;
	return d;
}

ZCL_INT zmod_reader_get_claim_integer(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING claim,
				      ZCL_INT def)
{
	struct jwt_object *jwt = get_claim_precheck(ctx, reader, claim);
	double d = 0;
	// A missing or unusable claim gives the default as it was given, not through a double.
	if (jwt == nullptr || !jwt_get_claim_number(ctx, jwt, claim, &d))
		return def;
	// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
	const double r = std::round(d);
	// This is 2 to the 63rd, one more than the largest 64-bit integer. A double holds it exactly,
	// which it cannot do for LONG_MAX.
	const double two63 = 9223372036854775808.0;
	// The lower bound itself fits an integer and is kept; anything beyond either bound gives the
	// default.
	if (r > two63 || r < -two63)
		return def;
	// Only r equal to two63 is left here. The claim 9223372036854775807 becomes that value when
	// read as a double, so it comes back as LONG_MAX; the cast below would be undefined for it.
	if (r >= two63)
		return LONG_MAX;
	return static_cast<ZCL_INT>(r);
}

ZCL_STRING zmod_reader_get_claim(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING claim,
				 ZCL_STRING def)
{
	struct jwt_object *jwt = get_claim_precheck(ctx, reader, claim);
	if (jwt == nullptr)
		return def;
	const ztl_json_token *t = jwt_json_search(jwt->payload_json, claim);
	if (t == nullptr)
		return def;
	// A string is returned decoded and without quotes; other types come back as JSON text, so true
	// gives "true" and an array gives its compact form.
	if (ztl_json_type(t) == ZTL_JSON_TOKEN_STRING) {
		const char *text = json_get_str(ctx, t);
		if (text == nullptr)
			zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim - %s is not a valid string",
				     claim);
		return text != nullptr ? text : def;
	}
	zsb sb;
	if (WS_ZSB_new(&sb, ctx->ws) == nullptr) {
		ZRT_fail(ctx, "jwt_get_claim: out of workspace");
		return def;
	}
	const bool printed = claim_print(jwt->payload_json, t, &sb);
	// The buffer is closed even after a failed print, as it was opened on the workspace. A NULL
	// here means that the space ran out, which fails the task below; complete but broken text only
	// gives the default.
	char *text = WS_ZSB_finish(&sb, ctx->ws, nullptr);
	if (text != nullptr && !printed) {
		zsl_task_log(ctx, SLT_ZCL_Log, "JWT get_claim - %s is not valid JSON", claim);
		return def;
	}
	if (text == nullptr) {
		ZRT_fail(ctx, "jwt_get_claim: out of workspace");
		return def;
	}
	return text;
}

// ---- Keys and verification ----

ZCL_BOOL zmod_reader_set_key(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING key,
			     ZCL_ENUM encoding)
{
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr)
		return false;
	// The reader holds either a key or JWKs, so setting one drops the other. This happens before
	// the new key is examined: an empty key leaves the reader with none.
	ztl_json_object_free(jwt->jwk_json);
	jwt->jwk_json = nullptr;
	jwt->key = nullptr;
	jwt->key_len = 0;
	jwt->key_encoding = zmod_enum_ascii;
	if (key == nullptr || *key == '\0') {
		JWT_ERROR(ctx, jwt, "JWT set_key: key is empty");
		return false;
	}
	// Only the pointer is kept, so the text has to last until the last verification that uses it.
	jwt->key = key;
	// Any encoding other than base64url, NULL included, is taken as plain text.
	jwt->key_encoding = encoding == zmod_enum_base64url ? zmod_enum_base64url : zmod_enum_ascii;
	return true;
}

ZCL_INT zmod_reader_set_jwk(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING text)
{
	// Returns the number of usable keys, with 0 for every failure. Whatever key was set before is
	// gone even then.
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT set_jwk: no jwt_object");
		return 0;
	}
	ztl_json_object_free(jwt->jwk_json);
	jwt->jwk_json = nullptr;
	jwt->key = nullptr;
	jwt->key_len = 0;
	jwt->key_encoding = zmod_enum_ascii;
	if (text == nullptr || *text == '\0') {
		zsl_task_log(ctx, SLT_Error, "JWT set_jwk: empty jwk");
		return 0;
	}
	ztl_json_object *jwk = jwt_json_parse(text, strlen(text));
	long count = 0;
	const ztl_json_token *root = nullptr, *keys = nullptr;
	// A state past ZTL_JSON_OBJECT_DONE is a parse error. It is tested first, so the root token is
	// read only from a document that parsed.
	if (ztl_json_state(jwk) > ZTL_JSON_OBJECT_DONE) {
		zsl_task_log(ctx, SLT_Error, "JWT set_jwk: error parsing json");
	} else if (ztl_json_type(root = ztl_json_root_token(jwk)) != ZTL_JSON_TOKEN_OBJECT) {
		zsl_task_log(ctx, SLT_Error, "JWT set_jwk: bad root token");
	} else if ((keys = jwt_json_member(jwk, root, "keys")) == nullptr) {
		count = check_jwk_key_fields(ctx, jwk, nullptr);
	} else if (ztl_json_type(keys) != ZTL_JSON_TOKEN_ARRAY) {
		zsl_task_log(ctx, SLT_Error, "JWT set_jwk: keys is not an array");
	} else {
		// Returning false keeps the walk going, so every key is counted. With a complete RSA key
		// and an EC key lacking "y", the count is 1.
		jwk_for_each_key(jwk, keys, [&](const ztl_json_token *k) {
			count += check_jwk_key_fields(ctx, jwk, k);
			return false;
		});
	}
	// One usable key is enough to keep the whole document, and the token then owns it until the
	// next set call frees it. Incomplete keys stay inside and are passed over by get_jwk_fields.
	// With no usable key the document is freed here.
	if (count > 0)
		jwt->jwk_json = jwk;
	else
		ztl_json_object_free(jwk);
	return count;
}

ZCL_BOOL zmod_reader_verify(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING expected_alg,
			    ZCL_ENUM check_kid, ZCL_BOOL check_exp, ZCL_BOOL check_nbf)
{
	// Checks times and algorithm before the signature, so the cheap refusals come first. These
	// return false quietly; only a missing or unusable token fails the task.
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr) {
		ZRT_fail(ctx, "reader_jwt_get failed");
		return false;
	}
	if (jwt->has_error) {
		ZRT_fail(ctx, "jwt_object->has_error");
		return false;
	}
	const double now = ctx->now;
	// A token is still good in the instant it expires: with exp 1000 it passes at 1000 and fails
	// at 1000.5. One without exp passes even with check_exp on, so a program that insists on it
	// also asks has_exp.
	if (check_exp && jwt->has_exp && jwt->exp > -1 && jwt->exp < now)
		return false;
	// The mirror of the test above: nbf equal to now is accepted, a later one is not.
	if (check_nbf && jwt->has_nbf && jwt->nbf > -1 && jwt->nbf > now)
		return false;
	// The program has to name the algorithm; the token's own header is never enough to choose it.
	if (expected_alg == nullptr || *expected_alg == '\0')
		return false;
	if (jwt->alg == nullptr || jwt->alg_len != strlen(expected_alg) ||
	    memcmp(jwt->alg, expected_alg, jwt->alg_len) != 0)
		return false;
	// Stored on the token because get_jwk_fields reads it for each candidate key.
	jwt->check_kid = check_kid != nullptr ? check_kid : zmod_enum_none;
	// The signature of an unencoded payload covers the raw text, so the stored base64url form
	// would not verify.
	const char *payload = reader_payload_encoded(ctx, jwt);
	return verify_signature(ctx, jwt, jwt->alg, jwt->header, payload, jwt->signature);
}

ZCL_BOOL zmod_reader_verify_raw(ZRT_CTX ctx, struct zmod_jwt_reader *reader, ZCL_STRING alg,
				ZCL_STRING data, ZCL_STRING signature)
{
	struct jwt_object *jwt = reader_jwt_get(ctx, reader);
	if (jwt == nullptr) {
		ZRT_fail(ctx, "reader_jwt_get failed");
		return false;
	}
	// Raw data replaces the parsed token, so its getters are of no use until the next parse. The
	// key and the JWKs have to outlast this reset, since the check below reads them.
	jwt_reset(jwt);
	// A mark left by an earlier failed parse has no bearing on this data, and verify_signature
	// would stop at it.
	jwt->has_error = 0;
	// There is no header here to carry a kid, so a setting left by an earlier verify must not
	// apply.
	jwt->check_kid = zmod_enum_none;
	if (alg == nullptr || *alg == '\0')
		return false;
	// Data signed by nobody is not verified: a program passing on a client's alg would
	// otherwise accept anything.
	if (strcmp(alg, "none") == 0) {
		zsl_task_log(ctx, SLT_Error, "JWT verify_raw: alg 'none' is refused");
		return false;
	}
	return verify_signature(ctx, jwt, alg, nullptr, data, signature);
}
