// JSON Web Keys: the family of a key from its "kty" and "alg", the members each family
// needs, and the kid rule that makes a key a candidate for a verification.
#include <cstring>

#include <openssl/crypto.h>

#include "jwt.h"
#include "zeltrop/zas.h"

namespace {

// A member's exact text, not terminated; NULL when missing, not a string, or empty.
const char *get_str_fld_p(ZRT_CTX ctx, const ztl_json_object *jwk, const ztl_json_token *key,
			  const char *name, size_t *len)
{
	*len = 0;
	// A null key stands for the root object, for a document that is itself a single key.
	const ztl_json_token *t = jwt_json_member(jwk, key, name);
	if (t == nullptr || ztl_json_type(t) != ZTL_JSON_TOKEN_STRING)
		return nullptr;
	const char *s = json_get_text(ctx, t, len);
	if (s == nullptr || *len == 0) {
		*len = 0;
		return nullptr;
	}
	return s;
}

// The copy is a C text for the signature checks: a member holding an escaped NUL has none
// that stands for it whole, and counts as missing.
const char *get_str_fld(ZRT_CTX ctx, const ztl_json_object *jwk, const ztl_json_token *key,
			const char *name)
{
	size_t len = 0;
	const char *s = get_str_fld_p(ctx, jwk, key, name, &len);
	if (s == nullptr || memchr(s, '\0', len) != nullptr)
		return nullptr;
	return jwt_alloc_string(ctx, s, len);
}

// Wipes the text of a secret member that get_str_fld_p had to unescape onto the
// workspace; a text that it took from the JSON as it stands is left alone. The copy
// took the member's source length.
void forget_str_fld(const ztl_json_object *jwk, const ztl_json_token *key, const char *name,
		    const char *s)
{
	if (s == nullptr)
		return;
	size_t raw_len = 0;
	const char *raw = ztl_json_string_buf(jwt_json_member(jwk, key, name), &raw_len, 0);
	if (s != raw)
		OPENSSL_cleanse(const_cast<char *>(s), raw_len);
}

// The copy of a secret member, with no other copy of it left behind.
const char *get_secret_fld(ZRT_CTX ctx, const ztl_json_object *jwk, const ztl_json_token *key,
			   const char *name)
{
	size_t len = 0;
	const char *s = get_str_fld_p(ctx, jwk, key, name, &len);
	// The wipe has to follow this copy, which still reads the text, and it also runs when the NUL
	// test or the allocation gave no copy.
	const char *copy = s != nullptr && memchr(s, '\0', len) == nullptr
			       ? jwt_alloc_string(ctx, s, len)
			       : nullptr;
	forget_str_fld(jwk, key, name, s);
	return copy;
}

// The match is exact in length and case, as the text is not terminated: "RSA" gives ALG_SET_RS,
// "rsa" gives ALG_SET_NONE.
enum jwt_alg_set_e kty_family(const char *kty, size_t len)
{
	if (len == 3 && memcmp(kty, "RSA", 3) == 0)
		return ALG_SET_RS;
	if (len == 2 && memcmp(kty, "EC", 2) == 0)
		return ALG_SET_ES;
	if (len == 3 && memcmp(kty, "oct", 3) == 0)
		return ALG_SET_HS;
	return ALG_SET_NONE;
}

int bad_alg(ZRT_CTX ctx, const char *alg, size_t len)
{
	zsl_task_log(ctx, SLT_Error, "JWT get_jwk_alg_set: bad alg '%.*s'", static_cast<int>(len),
		     alg);
	return ALG_SET_NONE;
}

}  // namespace

// Works from whichever of "kty" and "alg" is there; when both are, they have to agree. An
// expected_alg narrows the match to that one algorithm, and NULL lets any supported one through.
// ALG_SET_NONE means the caller cannot use the key.
enum jwt_alg_set_e get_jwk_alg_set(ZRT_CTX ctx, const ztl_json_object *jwk,
				   const ztl_json_token *key, const char *expected_alg)
{
	size_t kty_len = 0, alg_len = 0;
	const char *kty = get_str_fld_p(ctx, jwk, key, "kty", &kty_len);
	const char *alg = get_str_fld_p(ctx, jwk, key, "alg", &alg_len);
	enum jwt_alg_set_e kty_set = ALG_SET_NONE;
	if (kty != nullptr) {
		kty_set = kty_family(kty, kty_len);
		if (kty_set == ALG_SET_NONE) {
			zsl_task_log(ctx, SLT_Error, "JWT get_jwk_alg_set: bad kty '%.*s'",
				     static_cast<int>(kty_len), kty);
			return ALG_SET_NONE;
		}
		if (alg == nullptr)
			return kty_set;
	} else if (alg == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT get_jwk_alg_set: key doesn't have a kty or alg");
		return ALG_SET_NONE;
	}
	if (alg_len < 2)
		return static_cast<enum jwt_alg_set_e>(bad_alg(ctx, alg, alg_len));
	// Tested before the family and support checks, so a key meant for another algorithm is passed
	// over without an error record: with "RS256" expected, a key whose alg is "ES256" ends here.
	if (expected_alg != nullptr &&
	    (strlen(expected_alg) != alg_len || memcmp(expected_alg, alg, alg_len) != 0))
		return ALG_SET_NONE;
	const enum jwt_alg_set_e alg_set = alg_family(alg, alg_len);
	if (alg_set == ALG_SET_NONE || !alg_is_supported(alg, alg_len, alg_set))
		return static_cast<enum jwt_alg_set_e>(bad_alg(ctx, alg, alg_len));
	if (kty == nullptr)
		return alg_set;
	// Keeps a key of one kind from serving another: kty "RSA" with alg "HS256" sets ALG_SET_RS
	// against ALG_SET_HS and is refused.
	if (kty_set != alg_set) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT get_jwk_alg_set: kty '%.*s' and alg '%.*s' are not from the same "
			     "algorithm family",
			     static_cast<int>(kty_len), kty, static_cast<int>(alg_len), alg);
		return ALG_SET_NONE;
	}
	return alg_set;
}

// Answers 1 or 0 so that zmod_reader_set_jwk can add up the usable keys. It tests presence and,
// for EC, the curve name; decoding the values is left to the verification.
int check_jwk_key_fields(ZRT_CTX ctx, const ztl_json_object *jwk, const ztl_json_token *key)
{
	size_t len = 0;
	switch (get_jwk_alg_set(ctx, jwk, key, nullptr)) {
	case ALG_SET_RS:
		if (get_str_fld_p(ctx, jwk, key, "e", &len) == nullptr) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: missing 'e' for RSA key");
			return 0;
		}
		if (get_str_fld_p(ctx, jwk, key, "n", &len) == nullptr) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: missing 'n' for RSA key");
			return 0;
		}
		return 1;
	case ALG_SET_ES: {
		const char *crv = get_str_fld_p(ctx, jwk, key, "crv", &len);
		if (crv == nullptr) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: missing 'crv' for EC key");
			return 0;
		}
		if (!crv_is_supported(crv, len)) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: crv '%.*s' not supported",
				     static_cast<int>(len), crv);
			return 0;
		}
		if (get_str_fld_p(ctx, jwk, key, "x", &len) == nullptr) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: missing 'x' for EC key");
			return 0;
		}
		if (get_str_fld_p(ctx, jwk, key, "y", &len) == nullptr) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: missing 'y' for EC key");
			return 0;
		}
		return 1;
	}
	case ALG_SET_HS: {
		const char *k = get_str_fld_p(ctx, jwk, key, "k", &len);
		if (k == nullptr) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT check_jwk_key_fields: missing 'k' for oct key");
			return 0;
		}
		// Reading "k" may have unescaped the secret onto the workspace; only its presence matters
		// here, so that text goes at once.
		forget_str_fld(jwk, key, "k", k);
		return 1;
	}
	default: return 0;
	}
}

// Returns 1 when the key is a candidate, with its members copied into jwt for verify_with_jwk, and
// 0 when the caller should try the next one. The kid test comes first, so a key ruled out by its
// kid has nothing copied.
int get_jwk_fields(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_token *key, const char *alg,
		   enum jwt_alg_set_e family)
{
	const ztl_json_object *jwk = jwt->jwk_json;
	if (jwt->check_kid == zmod_enum_optional || jwt->check_kid == zmod_enum_required) {
		size_t kid_len = 0;
		const char *kid = get_str_fld_p(ctx, jwk, key, "kid", &kid_len);
		const bool token_kid = jwt->kid != nullptr && jwt->kid_len != 0;
		const bool both = token_kid && kid != nullptr;
		const bool equal =
		    both && jwt->kid_len == kid_len && memcmp(jwt->kid, kid, kid_len) == 0;
		if (jwt->check_kid == zmod_enum_optional) {
			// Optional rejects only two kids that differ: token "a" against key "b" fails, while
			// token "a" against a key without a kid goes on.
			if (both && !equal)
				return 0;
			zsl_task_log(ctx, SLT_Debug,
				     "JWT get_jwk_fields: optional kid '%s' matches JWK",
				     token_kid ? jwt->kid : "");
		} else {
			// Required needs a kid on both sides with the same bytes.
			if (!equal)
				return 0;
			zsl_task_log(ctx, SLT_Debug,
				     "JWT get_jwk_fields: required kid '%s' matches JWK", jwt->kid);
		}
	}
	// A key without "alg" passes for any algorithm of its family, one with "alg" for that
	// algorithm alone. An RSA key therefore cannot reach the HMAC branch below.
	if (get_jwk_alg_set(ctx, jwk, key, alg) != family)
		return 0;
	size_t len = 0;
	switch (family) {
	case ALG_SET_RS:
		jwt->jwk_mod = get_str_fld(ctx, jwk, key, "n");
		jwt->jwk_exp = get_str_fld(ctx, jwk, key, "e");
		return jwt->jwk_mod != nullptr && jwt->jwk_exp != nullptr;
	case ALG_SET_ES: {
		const char *crv = get_str_fld_p(ctx, jwk, key, "crv", &len);
		if (crv == nullptr || !crv_is_supported(crv, len))
			return 0;
		jwt->jwk_crv = get_str_fld(ctx, jwk, key, "crv");
		jwt->jwk_x = get_str_fld(ctx, jwk, key, "x");
		jwt->jwk_y = get_str_fld(ctx, jwk, key, "y");
		return jwt->jwk_crv != nullptr && jwt->jwk_x != nullptr && jwt->jwk_y != nullptr;
	}
	case ALG_SET_HS:
		jwt->jwk_k = get_secret_fld(ctx, jwk, key, "k");
		return jwt->jwk_k != nullptr;
	default: return 0;
	}
}
