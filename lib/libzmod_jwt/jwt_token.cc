// The per-task token: lookup, kinds, loading of the header, payload and signature
// parts, the header and claim setters, resets, the base64url codec and workspace helpers.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "jwt.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"
#include "zeltrop/zhex.h"

namespace {

// Rows are picked by indexing with a jwt_alg_set_e value, so their order must follow that enum;
// ALG_SET_NONE has no row and alg_is_supported returns before indexing with it. The width of 11 is
// the ten names of the full row plus the nullptr that ends each scan, so one more name there needs
// a wider array.
const char *const kAlgSets[][11] = {
    {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512", "none",
     nullptr},
    {"HS256", "HS384", "HS512", nullptr},
    {"RS256", "RS384", "RS512", nullptr},
    {"ES256", "ES384", "ES512", nullptr},
};

// The slot's free callback: the token's heap objects go, its workspace goes with the task.
void jwt_object_free(void *priv)
{
	auto *jwt = static_cast<struct jwt_object *>(priv);
	JWT_CHECK_OBJ(jwt);
	jwt_reset(jwt);
	jwt->reader = nullptr;
	jwt->writer = nullptr;
	// jwt_reset has already released the header and payload documents and nulled their pointers,
	// so jwk_json is the one of the three that can still be set here.
	ztl_json_object_free(jwt->header_json);
	ztl_json_object_free(jwt->payload_json);
	ztl_json_object_free(jwt->jwk_json);
	jwt->header_json = jwt->payload_json = jwt->jwk_json = nullptr;
}

// Takes the token from the task's workspace, so it is not freed on its own. Zeroing makes each
// pointer null and the kind unknown until the fields below are set. While has_error is set, the
// setters here do nothing and the loaders only clear their part, so a token created with it set
// takes in nothing until the flag is cleared.
struct jwt_object *jwt_init(ZRT_CTX ctx, unsigned has_error)
{
	auto *jwt = static_cast<struct jwt_object *>(WS_Alloc(ctx->ws, sizeof(struct jwt_object)));
	if (jwt == nullptr) {
		ZRT_fail(ctx, "ZMOD_JWT: Out of workspace");
		return nullptr;
	}
	memset(jwt, 0, sizeof *jwt);
	jwt->magic = JWT_OBJECT_MAGIC;
	jwt->has_error = has_error;
	jwt->check_kid = zmod_enum_none;
	jwt->key_encoding = zmod_enum_ascii;
	return jwt;
}

struct jwt_object *jwt_get(ZRT_CTX ctx, const void *owner, bool reader)
{
	struct zmod_priv *slot = ZRT_priv_task(ctx, owner);
	if (slot == nullptr) {
		ZRT_fail(ctx, "priv_task allocation failure");
		return nullptr;
	}
	// A later call in the same task gets the token made by the first, with whatever state it has
	// gathered; the reader argument matters only at creation, where it makes a reader's token
	// start with has_error set.
	if (slot->priv != nullptr) {
		auto *jwt = static_cast<struct jwt_object *>(slot->priv);
		JWT_CHECK_OBJ(jwt);
		return jwt;
	}
	struct jwt_object *jwt = jwt_init(ctx, reader ? 1 : 0);
	if (jwt == nullptr)
		return nullptr;
	// The slot is filled only once the token exists, so a failed allocation leaves it empty and
	// the next call tries again. The callback is needed because the JSON documents do not live in
	// the workspace.
	slot->priv = jwt;
	slot->free = jwt_object_free;
	return jwt;
}

bool jwt_reader_token(const struct jwt_object *jwt)
{
	return jwt->reader != nullptr;
}

// The string of a header parameter or claim: absent (nullptr, true), a workspace copy,
// or a refusal already reported (false).
enum class Field { kAbsent, kValue, kFailed };

// Writes out only when it returns kValue, so the caller's field keeps its earlier value on absence
// or refusal. With len null, json_get_str also refuses a string that holds a zero byte, and that
// is reported with the no_copy message.
Field jwt_json_string_field(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
			    const char *name, const char *not_string, const char *no_copy,
			    const char **out, size_t *len = nullptr)
{
	const ztl_json_token *t = jwt_json_member(json, nullptr, name);
	if (t == nullptr)
		return Field::kAbsent;
	if (ztl_json_type(t) != ZTL_JSON_TOKEN_STRING) {
		JWT_ERROR(ctx, jwt, "%s", not_string);
		return Field::kFailed;
	}
	const char *s = json_get_str(ctx, t, len);
	if (s == nullptr) {
		JWT_ERROR(ctx, jwt, "%s", no_copy);
		return Field::kFailed;
	}
	*out = s;
	return Field::kValue;
}

void jwt_set_string_claim(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
			  const char *value, const char *name, const char **field,
			  const char *not_string, const char *no_copy)
{
	// The kind check comes before the lookup, so a successful call marks the token as a JWT even
	// when the document lacks the claim.
	if (jwt->has_error || !jwt_can_set_claim(ctx, jwt, name))
		return;
	// Without a document the caller's pointer itself is stored, not a copy, so that string has to
	// live as long as the token uses it.
	if (json == nullptr) {
		*field = value;
		return;
	}
	const char *s = nullptr;
	if (jwt_json_string_field(ctx, jwt, json, name, not_string, no_copy, &s) == Field::kValue)
		*field = s;
}

// Sets a time claim from the document when json is given, ignoring value, and from value
// otherwise. The flag is what tells a claim of 0 from an absent one, so readers of the field have
// to test it first.
void jwt_set_time_claim(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
			double value, const char *name, double *field, unsigned *flag,
			const char *not_number, const char *not_double)
{
	if (jwt->has_error || !jwt_can_set_claim(ctx, jwt, name))
		return;
	if (json != nullptr) {
		const ztl_json_token *t = jwt_json_member(json, nullptr, name);
		if (t == nullptr)
			return;
		if (ztl_json_type(t) != ZTL_JSON_TOKEN_NUMBER) {
			JWT_ERROR(ctx, jwt, "%s", not_number);
			return;
		}
		int err = 0;
		value = ztl_json_get_double(t, &err);
		if (err) {
			JWT_ERROR(ctx, jwt, "%s", not_double);
			return;
		}
	} else if (std::isnan(value)) {
		// No integer stands for it: it would be written as 0, a time in 1970.
		JWT_ERROR(ctx, jwt, "JWT set_%s - time is not a number", name);
		return;
	}
	*field = value;
	*flag = 1;
}

// A verifier must understand every extension `crit` names, and "b64" is the only one
// this module knows; a name listed must also stand in the header. An unencoded payload
// changes what was signed, so "b64": false counts only when `crit` lists it (RFC 7515
// section 4.1.11, RFC 7797 section 6).
void jwt_check_crit(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json)
{
	if (jwt->has_error)
		return;
	const ztl_json_token *crit = jwt_json_member(json, nullptr, "crit");
	bool lists_b64 = false;
	if (crit != nullptr) {
		const uint32_t n = ztl_json_token_len(crit);
		if (ztl_json_type(crit) != ZTL_JSON_TOKEN_ARRAY || n == 0) {
			JWT_ERROR(ctx, jwt, "JWT load_header - crit is not a list of names");
			return;
		}
		uint32_t i = 0;
		// Each element is compared after unescaping, and one that is not a string compares
		// unequal, so ["b64", 1] is refused just as ["b64", "exp"] is. The count n bounds the walk
		// together with the iterator's own test.
		for (const ztl_json_token *e = ztl_json_it_init(json, crit);
		     i < n && ztl_json_it_valid(json, crit, e);
		     e = ztl_json_skip_token(json, e), i++) {
			if (!json_text_equals(e, "b64", 3)) {
				JWT_ERROR(ctx, jwt,
					  "JWT load_header - crit names an extension that is not "
					  "understood");
				return;
			}
			lists_b64 = true;
		}
		if (jwt_json_member(json, nullptr, "b64") == nullptr) {
			JWT_ERROR(ctx, jwt,
				  "JWT load_header - crit names a parameter the header does not "
				  "have");
			return;
		}
	}
	if (jwt->non_b64_payload && !lists_b64)
		JWT_ERROR(ctx, jwt, "JWT load_header - b64 false is not listed in crit");
}

// The symbol's position in the URL-safe alphabet, 0 to 63, or -1. Padding and white space give -1
// too, which is why base64_url_is_canonical refuses a padded text.
int base64_url_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '-')
		return 62;
	if (c == '_')
		return 63;
	return -1;
}

// A symbol of either alphabet: '+' and '/' are the standard alphabet's '-' and '_'.
int base64_symbol(char c)
{
	return c == '+' ? 62 : c == '/' ? 63 : base64_url_value(c);
}

// The bytes of a text of base64url (or standard) symbols only, no padding; the bits a
// short last group leaves over are dropped. Returns the count written.
size_t base64_url_decode_plain(const char *text, size_t len, char *out)
{
	size_t o = 0, i = 0;
	// Four 6-bit values are packed into 24 bits and cut into three bytes: "TWFu" is 19, 22, 5, 46,
	// which packs to 0x4D616E, the bytes "Man". The caller must have checked every symbol, since a
	// -1 cast to unsigned would set all the bits.
	for (; i + 4 <= len; i += 4) {
		const uint32_t v = static_cast<uint32_t>(base64_symbol(text[i])) << 18 |
				   static_cast<uint32_t>(base64_symbol(text[i + 1])) << 12 |
				   static_cast<uint32_t>(base64_symbol(text[i + 2])) << 6 |
				   static_cast<uint32_t>(base64_symbol(text[i + 3]));
		out[o++] = static_cast<char>(v >> 16);
		out[o++] = static_cast<char>(v >> 8);
		out[o++] = static_cast<char>(v);
	}
	// Two left-over symbols give one byte and three give two: "TQ" is 19 and 16, packed to
	// 0x4D0000, and only 0x4D is written. A single left-over symbol writes nothing;
	// base64_url_decode refuses such a length beforehand.
	if (len - i >= 2) {
		const uint32_t v =
		    static_cast<uint32_t>(base64_symbol(text[i])) << 18 |
		    static_cast<uint32_t>(base64_symbol(text[i + 1])) << 12 |
		    (len - i == 3 ? static_cast<uint32_t>(base64_symbol(text[i + 2])) << 6 : 0);
		out[o++] = static_cast<char>(v >> 16);
		if (len - i == 3)
			out[o++] = static_cast<char>(v >> 8);
	}
	return o;
}

}  // namespace

// ---- Algorithm sets ----

bool alg_is_supported(const char *alg, size_t len, enum jwt_alg_set_e set)
{
	// The match is on exact length and case, so "hs256" is not supported, and alg needs no
	// terminator because len bounds the comparison.
	if (alg == nullptr || len <= 1 || set == ALG_SET_NONE)
		return false;
	for (const char *const *m = kAlgSets[set]; *m != nullptr; m++)
		if (strlen(*m) == len && memcmp(*m, alg, len) == 0)
			return true;
	return false;
}

bool crv_is_supported(const char *crv, size_t len)
{
	if (crv == nullptr || len != 5)
		return false;
	return memcmp(crv, "P-256", 5) == 0 || memcmp(crv, "P-384", 5) == 0 ||
	       memcmp(crv, "P-521", 5) == 0;
}

// Looks at the first two letters only, so "HS999" also yields ALG_SET_HS; whether the full name is
// a known one is for alg_is_supported to say. "none" yields ALG_SET_NONE.
enum jwt_alg_set_e alg_family(const char *alg, size_t len)
{
	if (alg == nullptr || len < 2)
		return ALG_SET_NONE;
	if (alg[0] == 'H' && alg[1] == 'S')
		return ALG_SET_HS;
	if (alg[0] == 'R' && alg[1] == 'S')
		return ALG_SET_RS;
	if (alg[0] == 'E' && alg[1] == 'S')
		return ALG_SET_ES;
	return ALG_SET_NONE;
}

bool typ_is_jwt(const char *typ)
{
	return typ != nullptr &&
	       (strcasecmp(typ, "JWT") == 0 || strcasecmp(typ, "application/JWT") == 0);
}

// ---- Per-task lookup ----

struct jwt_object *reader_jwt_get(ZRT_CTX ctx, jwt_reader_object *reader)
{
	JWT_CHECK_CTX(ctx);
	ZAS_check_obj(reader, JWT_READER_MAGIC);
	// The object's address is what the slot is looked up by, and the reader pointer stored next is
	// what jwt_reader_token tests, so the checks that differ for readers depend on getting the
	// token through here.
	struct jwt_object *jwt = jwt_get(ctx, reader, true);
	if (jwt != nullptr && jwt->reader == nullptr)
		jwt->reader = reader;
	return jwt;
}

struct jwt_object *writer_jwt_get(ZRT_CTX ctx, jwt_writer_object *writer)
{
	JWT_CHECK_CTX(ctx);
	ZAS_check_obj(writer, JWT_WRITER_MAGIC);
	struct jwt_object *jwt = jwt_get(ctx, writer, false);
	if (jwt != nullptr && jwt->writer == nullptr)
		jwt->writer = writer;
	return jwt;
}

// ---- Kinds ----

bool jws_is_jwt(const struct jwt_object *jwt)
{
	// A typ that names JWT decides alone. Without it the token counts as a JWT only if something
	// has marked it so, by a claim or a JSON payload, and its payload is not unencoded.
	if (typ_is_jwt(jwt->typ))
		return true;
	return !jwt->non_b64_payload && jwt->jws_type == JWS_TYPE_JWT;
}

bool jwt_can_set_claim(ZRT_CTX ctx, struct jwt_object *jwt, const char *claim)
{
	(void)claim;
	// Has a side effect: a token of unknown kind becomes a JWT by passing this check. One already
	// marked as JWS, as "b64": false does, is refused with an error.
	if (jwt->jws_type != JWS_TYPE_UNK && !jws_is_jwt(jwt)) {
		JWT_ERROR(ctx, jwt, "JWT can_set_claim - jws is not jwt");
		return false;
	}
	jwt->jws_type = JWS_TYPE_JWT;
	return true;
}

// ---- Resets ----

void jwt_reset_header(struct jwt_object *jwt)
{
	ztl_json_object_free(jwt->header_json);
	jwt->header_json = nullptr;
	// This test reads non_b64_payload and typ, so it has to run before they are cleared. The kind
	// is forgotten only when the header decided it; a kind that came from claims or the payload
	// survives a new header.
	if (jwt->non_b64_payload || typ_is_jwt(jwt->typ))
		jwt->jws_type = JWS_TYPE_UNK;
	jwt->non_b64_payload = 0;
	jwt->alg = jwt->typ = jwt->kid = nullptr;
	jwt->alg_len = jwt->kid_len = 0;
	jwt->header = nullptr;
}

void jwt_reset_payload(struct jwt_object *jwt)
{
	// The kind goes back to unknown only if a parsed payload was held. Claims set one by one leave
	// no document, so clearing them here keeps the kind they gave the token.
	if (jwt->payload_json != nullptr) {
		ztl_json_object_free(jwt->payload_json);
		jwt->payload_json = nullptr;
		jwt->jws_type = JWS_TYPE_UNK;
	}
	jwt->exp = jwt->nbf = jwt->iat = 0;
	jwt->has_exp = jwt->has_nbf = jwt->has_iat = 0;
	jwt->sub = jwt->iss = jwt->jti = nullptr;
	jwt->payload = nullptr;
}

// Both parts are cleared and the kind is forced to unknown, whatever the two partial resets left.
// has_error, check_kid, key_encoding and jwk_json are not touched, so an error outlives a reset.
void jwt_reset(struct jwt_object *jwt)
{
	jwt_reset_header(jwt);
	jwt_reset_payload(jwt);
	jwt->jws_type = JWS_TYPE_UNK;
	jwt->signature = nullptr;
}

// ---- Header and claim setters ----

void jwt_set_alg(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value)
{
	if (jwt->has_error)
		return;
	const char *s = value;
	size_t len = value != nullptr ? strlen(value) : 0;
	if (json != nullptr) {
		const ztl_json_token *t = jwt_json_member(json, nullptr, "alg");
		if (t == nullptr) {
			JWT_ERROR(ctx, jwt, "JWT set_alg - could not find alg field in the header");
			return;
		}
		if (ztl_json_type(t) != ZTL_JSON_TOKEN_STRING) {
			JWT_ERROR(ctx, jwt, "JWT set_alg - alg field is not a json string");
			return;
		}
		// The decoded length is kept next to the string, so a zero byte inside the name is not
		// refused here but counts in alg_len and makes the comparison in alg_is_supported fail.
		s = json_get_str(ctx, t, &len);
		if (s == nullptr) {
			JWT_ERROR(ctx, jwt, "JWT set_alg - algorithm is not string");
			return;
		}
	}
	// Only a token without a reader is held to the list. A reader's token keeps whatever name its
	// header gives, so jwt->alg being set does not prove the algorithm is supported.
	if (!jwt_reader_token(jwt) && (s == nullptr || !alg_is_supported(s, len, ALG_SET_ALL))) {
		JWT_ERROR(ctx, jwt, "JWT set_alg - invalid algorithm");
		return;
	}
	jwt->alg = s;
	jwt->alg_len = len;
}

void jwt_set_typ(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value)
{
	if (jwt->has_error)
		return;
	const char *s = value;
	if (json != nullptr) {
		if (jwt_json_string_field(
			ctx, jwt, json, "typ", "JWT set_typ - token is not string",
			"JWT set_typ - typ field is not string", &s) != Field::kValue)
			return;
	} else if (s == nullptr) {
		jwt->typ = nullptr;
		return;
	}
	// A JWT's payload has to be encoded, so this typ and "b64": false exclude each other;
	// jwt_set_b64 makes the same test from the other side, which covers either order of calls.
	if (typ_is_jwt(s)) {
		if (jwt->non_b64_payload) {
			JWT_ERROR(ctx, jwt, "JWT set_typ - cant have non b64 payload");
			return;
		}
		jwt->jws_type = JWS_TYPE_JWT;
	}
	jwt->typ = s;
}

void jwt_set_b64(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, bool value)
{
	if (jwt->has_error)
		return;
	if (json != nullptr) {
		const ztl_json_token *t = jwt_json_member(json, nullptr, "b64");
		if (t == nullptr)
			return;
		const enum ztl_json_token_type type = ztl_json_type(t);
		if (type != ZTL_JSON_TOKEN_TRUE && type != ZTL_JSON_TOKEN_FALSE) {
			JWT_ERROR(ctx, jwt, "JWT set_b64 - unexpected token type");
			return;
		}
		value = type == ZTL_JSON_TOKEN_TRUE;
	}
	// Encoded is the default, so true changes nothing; it does not undo an earlier false either,
	// which takes jwt_reset_header.
	if (value)
		return;
	if (typ_is_jwt(jwt->typ)) {
		JWT_ERROR(ctx, jwt, "JWT set_b64 - invalid jwt object");
		return;
	}
	// A parsed JSON payload belongs to a JWT, so payload encoding cannot be switched off once one
	// is loaded.
	if (jwt->payload_json != nullptr) {
		JWT_ERROR(ctx, jwt, "JWT set_b64 - invalid b64 payload");
		return;
	}
	jwt->non_b64_payload = 1;
	jwt->jws_type = JWS_TYPE_JWS;
}

void jwt_set_kid(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value)
{
	if (jwt->has_error)
		return;
	// Cleared before the lookup, so an absent, empty or refused kid leaves the token with none
	// instead of the previous one.
	jwt->kid = nullptr;
	jwt->kid_len = 0;
	const char *s = value;
	size_t len = value != nullptr ? strlen(value) : 0;
	if (json != nullptr &&
	    jwt_json_string_field(ctx, jwt, json, "kid", "JWT set_kid - token is not string",
				  "JWT set_kid - could not get kid from jwt; out of workspace?", &s,
				  &len) != Field::kValue)
		return;
	if (s == nullptr || len == 0)
		return;
	jwt->kid = s;
	jwt->kid_len = len;
	zsl_task_log(ctx, SLT_Debug, "JWT set_kid - kid '%s'", s);
}

void jwt_set_sub(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value)
{
	jwt_set_string_claim(ctx, jwt, json, value, "sub", &jwt->sub,
			     "JWT set_sub - token is not string",
			     "JWT set_sub - sub field is not string");
}

void jwt_set_iss(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value)
{
	jwt_set_string_claim(ctx, jwt, json, value, "iss", &jwt->iss,
			     "JWT set_iss - token is not string",
			     "JWT set_iss - iss field is not string");
}

void jwt_set_jti(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value)
{
	jwt_set_string_claim(ctx, jwt, json, value, "jti", &jwt->jti,
			     "JWT set_jti - token is not string",
			     "JWT set_jti - jti field is not string");
}

void jwt_set_exp(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, double value)
{
	jwt_set_time_claim(ctx, jwt, json, value, "exp", &jwt->exp, &jwt->has_exp,
			   "JWT set_exp -token is not number",
			   "JWT set_exp - exp field is not double");
}

void jwt_set_nbf(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, double value)
{
	jwt_set_time_claim(ctx, jwt, json, value, "nbf", &jwt->nbf, &jwt->has_nbf,
			   "JWT set_nbf - token is not number",
			   "JWT set_nbf - nbf field is not double");
}

void jwt_set_iat(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, double value)
{
	jwt_set_time_claim(ctx, jwt, json, value, "iat", &jwt->iat, &jwt->has_iat,
			   "JWT set_iat - token is not number",
			   "JWT set_iat - iat field is not double");
}

// ---- Loading ----

void jwt_load_header(ZRT_CTX ctx, struct jwt_object *jwt, const char *text, bool already_decoded)
{
	// Has to be read before the reset, which can turn the kind to unknown; the conflict test at
	// the end compares the new header with it.
	const enum jws_type_status before = jwt_reader_token(jwt) ? JWS_TYPE_UNK : jwt->jws_type;
	jwt_reset_header(jwt);
	if (jwt->has_error)
		return;
	if (text == nullptr || *text == '\0') {
		JWT_ERROR(ctx, jwt, "JWT load_header - header encoding is empty");
		return;
	}
	const char *encoded = text;
	// Plain text is encoded first and then decoded like any other input, so both forms share one
	// path and `encoded` holds base64url text in either case.
	if (already_decoded) {
		jwt_blob_t *raw = jwt_blob(ctx, text, strlen(text));
		encoded = raw != nullptr ? base64_url_encode(ctx, raw) : nullptr;
	}
	jwt_blob_t *bytes = encoded != nullptr ? base64_url_decode(ctx, encoded) : nullptr;
	if (bytes == nullptr) {
		JWT_ERROR(ctx, jwt, "JWT load_header - could not decode header");
		return;
	}
	ztl_json_object *json = jwt_json_parse(bytes->priv, static_cast<size_t>(bytes->len));
	if (ztl_json_state(json) > ZTL_JSON_OBJECT_DONE) {
		ztl_json_object_free(json);
		JWT_ERROR(ctx, jwt, "JWT load_header - bad json state");
		return;
	}
	// The order matters: jwt_set_b64 tests the typ stored before it, and jwt_check_crit reads the
	// flag jwt_set_b64 sets. Each returns at once when has_error is set, so the first failure
	// stops the rest without a test between the calls. Of these parameters only alg is required.
	jwt_set_alg(ctx, jwt, json, nullptr);
	jwt_set_typ(ctx, jwt, json, nullptr);
	jwt_set_b64(ctx, jwt, json, true);
	jwt_set_kid(ctx, jwt, json, nullptr);
	if (jwt_reader_token(jwt))
		jwt_check_crit(ctx, jwt, json);
	// The document is not yet owned by the token, so it is freed here by hand, and the reset
	// removes the fields set before the failure.
	if (jwt->has_error) {
		ztl_json_object_free(json);
		jwt_reset_header(jwt);
		return;
	}
	// A reader's token keeps the encoded text and lets the document go, which works because the
	// strings taken from it are workspace copies. Any other token keeps the document in
	// header_json and leaves jwt->header null.
	if (jwt_reader_token(jwt)) {
		jwt->header = encoded;
		ztl_json_object_free(json);
		return;
	}
	jwt->header_json = json;
	const bool is_jwt = jws_is_jwt(jwt);
	// Loading a new header may not switch the token's kind: one marked JWS by "b64": false cannot
	// take a header with typ JWT, for example. The header is already stored at this point, so it
	// is taken out again.
	if ((before == JWS_TYPE_JWT && !is_jwt) || (before == JWS_TYPE_JWS && is_jwt)) {
		JWT_ERROR(ctx, jwt, "JWT load_header - jws is not jwt");
		jwt_reset_header(jwt);
	}
}

void jwt_load_payload(ZRT_CTX ctx, struct jwt_object *jwt, const char *text, bool already_decoded)
{
	// Both values are read before the reset because it may clear the kind. was_jwt also takes the
	// header's typ into account, while before is the bare mark.
	const bool was_jwt = jws_is_jwt(jwt);
	const enum jws_type_status before = jwt->jws_type;
	jwt_reset_payload(jwt);
	if (jwt->has_error)
		return;
	if (text == nullptr) {
		JWT_ERROR(ctx, jwt, "JWT load_payload - no payload encoding");
		return;
	}
	// An empty payload is accepted without parsing, even for a JWT, and leaves every claim unset.
	if (*text == '\0') {
		jwt->payload = text;
		return;
	}
	const char *encoded = text;
	// An unencoded payload is turned into base64url too, so jwt->payload has the same form
	// whatever the b64 parameter says; code that needs the unencoded bytes has to decode it.
	if (already_decoded || jwt->non_b64_payload) {
		jwt_blob_t *raw = jwt_blob(ctx, text, strlen(text));
		encoded = raw != nullptr ? base64_url_encode(ctx, raw) : nullptr;
	}
	jwt_blob_t *bytes = encoded != nullptr ? base64_url_decode(ctx, encoded) : nullptr;
	if (bytes == nullptr) {
		JWT_ERROR(ctx, jwt, "JWT load_payload - could not decode payload");
		return;
	}
	if (!is_utf8_compliant(bytes)) {
		JWT_ERROR(ctx, jwt, "JWT load_payload - payload can only contain UTF8 characters");
		return;
	}
	ztl_json_object *json = jwt_json_parse(bytes->priv, static_cast<size_t>(bytes->len));
	const enum ztl_json_object_state state = ztl_json_state(json);
	if (state > ZTL_JSON_OBJECT_DONE) {
		ztl_json_object_free(json);
		// A token that is not a JWT may carry any UTF-8 text, so text that is not JSON is kept as
		// it is, with no document and no claims. Any other parse failure is an error for both
		// kinds.
		if (was_jwt || state != ZTL_JSON_OBJECT_BADJSON) {
			JWT_ERROR(ctx, jwt, "JWT load_payload - failed to parse payload JSON");
			return;
		}
		jwt->payload = encoded;
		return;
	}
	// From here the token owns the document, so the error exits below free it through
	// jwt_reset_payload and must not free it themselves.
	jwt->payload_json = json;
	if (before == JWS_TYPE_JWS) {
		jwt_reset_payload(jwt);
		JWT_ERROR(ctx, jwt, "JWT load_payload - attempting to set JWT payload on JWS");
		return;
	}
	// An absent claim keeps the cleared value from the reset above. The null and 0 arguments are
	// ignored because a document is given.
	jwt_set_sub(ctx, jwt, json, nullptr);
	jwt_set_iss(ctx, jwt, json, nullptr);
	jwt_set_jti(ctx, jwt, json, nullptr);
	jwt_set_exp(ctx, jwt, json, 0);
	jwt_set_nbf(ctx, jwt, json, 0);
	jwt_set_iat(ctx, jwt, json, 0);
	if (jwt->has_error) {
		jwt_reset_payload(jwt);
		return;
	}
	// Stored last, so jwt->payload is set only when every claim was accepted.
	jwt->jws_type = JWS_TYPE_JWT;
	jwt->payload = encoded;
}

void jwt_load_signature(ZRT_CTX ctx, struct jwt_object *jwt, const char *text)
{
	(void)ctx;
	// Keeps the pointer without copying, decoding or checking, so the text has to outlive its use
	// in the token.
	if (!jwt->has_error)
		jwt->signature = text;
}

// Cuts a workspace copy, since cutting writes terminators into the text. At least two dots are
// needed: "a.b" fails, "a.b." gives an empty signature, and in "a.b.c.d" the signature is "c.d"
// because the rest is not cut further. After false the outputs may be partly set and are not to be
// used.
bool jwt_split(ZRT_CTX ctx, const char *token, char **header, char **payload, char **signature)
{
	char *copy = jwt_alloc_string(ctx, token, strlen(token));
	if (copy == nullptr)
		return false;
	char *saved = nullptr;
	*header = jwt_strtok_r_single(copy, ".", &saved);
	if (saved == nullptr)
		return false;
	*payload = jwt_strtok_r_single(nullptr, ".", &saved);
	if (saved == nullptr)
		return false;
	*signature = saved;
	return true;
}

// ---- Codec ----

// The codec works on the bytes itself: a BIO costs a process-wide lock on its creation
// and again on its release, which every worker thread would queue for on every token.
char *base64_url_encode(ZRT_CTX ctx, const jwt_blob_t *blob)
{
	// An empty blob gives nullptr, as a failure does. The upper bound keeps the encoded length,
	// about four thirds of the input, within the unsigned size WS_Alloc takes.
	if (blob == nullptr || blob->len <= 0 || blob->len > INT_MAX / 2)
		return nullptr;
	static const char alphabet[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
	const auto *in = static_cast<const unsigned char *>(blob->priv);
	const size_t len = static_cast<size_t>(blob->len);
	// Unpadded: a tail of one or two bytes takes two or three symbols.
	const size_t n = len / 3 * 4 + (len % 3 == 0 ? 0 : len % 3 + 1);
	auto *out = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(n + 1)));
	if (out == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	char *o = out;
	size_t i = 0;
	for (; i + 3 <= len; i += 3) {
		const uint32_t v = static_cast<uint32_t>(in[i]) << 16 |
				   static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
		*o++ = alphabet[v >> 18];
		*o++ = alphabet[(v >> 12) & 63];
		*o++ = alphabet[(v >> 6) & 63];
		*o++ = alphabet[v & 63];
	}
	// The missing bytes count as zero: the single byte 0x4D gives 0x4D0000, whose first two 6-bit
	// groups are 19 and 16, "TQ". The unused low bits are therefore zero, which is the form
	// base64_url_is_canonical asks for.
	if (i < len) {
		const uint32_t v = static_cast<uint32_t>(in[i]) << 16 |
				   (i + 1 < len ? static_cast<uint32_t>(in[i + 1]) << 8 : 0);
		*o++ = alphabet[v >> 18];
		*o++ = alphabet[(v >> 12) & 63];
		if (i + 1 < len)
			*o++ = alphabet[(v >> 6) & 63];
	}
	*o = '\0';
	return out;
}

bool base64_url_is_canonical(const char *text)
{
	size_t n = 0;
	int last = 0;
	for (; text[n] != '\0'; n++)
		if ((last = base64_url_value(text[n])) < 0)
			return false;
	// The bits a short last group leaves over must be zero, so that one byte string has one
	// accepted spelling. "TQ" and "TR" both decode to "M", but R is 17 and 17 & 0x0F is 1, so only
	// "TQ" passes. An empty text passes as well.
	switch (n % 4) {
	case 1: return false;
	case 2: return (last & 0x0F) == 0;
	case 3: return (last & 0x03) == 0;
	default: return true;
	}
}

// Decodes either alphabet, padded or not, into a workspace blob. An empty or malformed text and a
// full workspace all give nullptr. With secret set, nothing of the text is logged and the working
// copies are wiped on the way out.
jwt_blob_t *base64_url_decode(ZRT_CTX ctx, const char *text, bool secret)
{
	if (text == nullptr || *text == '\0')
		return nullptr;
	const size_t len = strlen(text);
	// A text that ends in padding has to be padded in full: "TQ==" and "TQ" go on, "TQ=" is
	// refused.
	if (text[len - 1] == '=' && len % 4 != 0)
		return nullptr;
	if (len > INT_MAX / 2)
		return nullptr;
	// The blob and the prepared text are taken before WS_ReserveAll claims what is left of the
	// workspace for the output.
	jwt_blob_t *blob = jwt_blob_alloc(ctx);
	if (blob == nullptr)
		return nullptr;
	// The prepared text: the standard alphabet, white space dropped at the start of
	// every line, padded to a multiple of four.
	char *prep = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 4)));
	if (prep == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	size_t n = 0, symbols = 0;
	bool line_start = true, plain = true;
	for (size_t i = 0; i < len; i++) {
		char c = text[i];
		plain = plain && base64_symbol(c) >= 0;
		if (line_start && (zct_typtab[static_cast<unsigned char>(c)] & ZCT_SP))
			continue;
		line_start = c == '\n';
		if (c == '-')
			c = '+';
		else if (c == '_')
			c = '/';
		// Padding and line breaks carry no data and are not counted. Any other character is, even
		// one outside the alphabet, so a stray raises the expected length instead of passing
		// unseen.
		if (c != '=' && c != '\n' && c != '\r')
			symbols++;
		prep[n++] = c;
	}
	while (n % 4 != 0)
		prep[n++] = '=';
	prep[n] = '\0';
	// A secret's prepared text is all but the secret: it stays on the workspace only
	// while it is decoded.
	const auto forget_prep = [&] {
		if (secret)
			OPENSSL_cleanse(prep, n);
	};
	// Every four symbols make three bytes, a tail of two or three symbols one or two: the
	// filter stops quietly at a character outside the alphabet, so a shorter result means
	// a malformed text.
	const size_t expect = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
	// One symbol over holds 6 bits, too few for a byte, and an expected length of 0 means there
	// was nothing but padding or blanks. For a usable text, 43 symbols give 10 * 3 + 2 = 32 bytes.
	if (symbols % 4 == 1 || expect == 0) {
		if (!secret)
			zsl_task_log(ctx, SLT_ZCL_Error, "zmod_jwt: Malformed base64: %s", prep);
		forget_prep();
		return nullptr;
	}

	unsigned u = WS_ReserveAll(ctx->ws);
	// Room for n bytes is required although the result takes about three quarters of that, because
	// the wipe after a failed decoding covers n bytes of the output. Every exit from here on has
	// to release the reservation exactly once.
	if (u < n) {
		WS_Release(ctx->ws, 0);
		forget_prep();
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	char *out = static_cast<char *>(WS_Front(ctx->ws));
	long got = -1;
	BIO *b64 = nullptr, *mem = nullptr;
	if (plain) {
		// Symbols only, the common case: decoded here, with no BIO and so without
		// OpenSSL's process-wide lock. The filter gives the same bytes for such a text;
		// anything else (padding, line breaks, blanks, strays) still goes through it.
		got = static_cast<long>(base64_url_decode_plain(text, len, out));
	} else if ((b64 = BIO_new(BIO_f_base64())) != nullptr &&
		   (mem = BIO_new_mem_buf(prep, static_cast<int>(n))) != nullptr) {
		// Without this flag the filter expects its input broken into lines. Once pushed, both BIOs
		// are freed together through the chain; the else branch frees them singly because there
		// they were never joined.
		BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
		BIO *chain = BIO_push(b64, mem);
		got = 0;
		for (;;) {
			int r = BIO_read(chain, out + got, static_cast<int>(u - got));
			if (r < 0) {
				got = -1;
				break;
			}
			if (r == 0)
				break;
			got += r;
		}
		BIO_free_all(chain);
	} else {
		BIO_free(b64);
		BIO_free(mem);
	}
	if (got <= 0 || static_cast<size_t>(got) != expect) {
		// What was decoded of a secret goes back to the free workspace wiped; the
		// decoded bytes never outnumber the prepared text.
		if (secret)
			OPENSSL_cleanse(out, n);
		WS_Release(ctx->ws, 0);
		if (!secret)
			zsl_task_log(ctx, SLT_ZCL_Error, "zmod_jwt: Malformed base64: %s", prep);
		forget_prep();
		return nullptr;
	}
	forget_prep();
	// Only the decoded bytes stay allocated and no terminator follows them, so the blob has to be
	// read by its length; jwt_blob_string makes a terminated copy.
	WS_Release(ctx->ws, static_cast<unsigned>(got));
	blob->priv = out;
	blob->len = got;
	return blob;
}

bool is_utf8_compliant(const jwt_blob_t *blob)
{
	if (blob == nullptr || blob->priv == nullptr)
		return false;
	const auto *p = static_cast<const unsigned char *>(blob->priv);
	long left = blob->len;
	// Walks one character at a time; an invalid or truncated sequence makes UTF8_getc return zero
	// or less and ends the check. A zero byte is valid here, and so is a blob of length 0 with a
	// non-null pointer.
	while (left > 0) {
		unsigned long value = 0;
		int n = UTF8_getc(p, static_cast<int>(left > INT_MAX ? INT_MAX : left), &value);
		if (n <= 0)
			return false;
		p += n;
		left -= n;
	}
	return true;
}

// ---- Workspace helpers ----

jwt_blob_t *jwt_blob_alloc(ZRT_CTX ctx)
{
	auto *blob = static_cast<jwt_blob_t *>(WS_Alloc(ctx->ws, sizeof(jwt_blob_t)));
	if (blob == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	memset(blob, 0, sizeof *blob);
	return blob;
}

jwt_blob_t *jwt_blob(ZRT_CTX ctx, const void *bytes, size_t len)
{
	jwt_blob_t *blob = jwt_blob_alloc(ctx);
	// Empty input gives an empty blob with a null pointer and length 0, which is not a failure;
	// only nullptr is. jwt_load_header and jwt_load_payload still end in an error for such a blob,
	// as base64_url_encode refuses it.
	if (blob == nullptr || bytes == nullptr || len == 0)
		return blob;
	if (len > INT_MAX) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	void *copy = WS_Copy(ctx->ws, bytes, static_cast<int>(len));
	if (copy == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	blob->priv = copy;
	blob->len = static_cast<long>(len);
	return blob;
}

char *jwt_blob_string(ZRT_CTX ctx, const jwt_blob_t *blob)
{
	if (blob == nullptr)
		return nullptr;
	return jwt_alloc_string(ctx, static_cast<const char *>(blob->priv),
				static_cast<size_t>(blob->len));
}

char *jwt_alloc_string(ZRT_CTX ctx, const char *bytes, size_t len)
{
	// Keeps len + 1 within the unsigned size that WS_Alloc takes, so the sum cannot wrap to a
	// small allocation.
	if (len >= UINT_MAX) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	auto *s = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1)));
	if (s == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	if (len > 0)
		memcpy(s, bytes, len);
	s[len] = '\0';
	return s;
}

// The caller owns the result and frees it with ztl_json_object_free. A parse error is not returned
// but shows in ztl_json_state, which has to be looked at before any token is used.
ztl_json_object *jwt_json_parse(const void *bytes, size_t len)
{
	ztl_json_object *json = ztl_json_object_alloc();
	ztl_json_parse_chunk(json, static_cast<const char *>(bytes), len);
	ztl_json_finish(json);
	return json;
}

const ztl_json_token *jwt_json_search(const ztl_json_object *json, const char *name)
{
	if (json == nullptr)
		return nullptr;
	return jwt_json_search_token(json, ztl_json_root_token(json), name);
}

const ztl_json_token *jwt_json_search_token(const ztl_json_object *json,
					    const ztl_json_token *token, const char *name)
{
	// A null token is accepted, so a lookup chained on one that found nothing gives nullptr again.
	// The type test below does the same for strings, numbers and other values without members.
	if (json == nullptr || token == nullptr || name == nullptr || *name == '\0')
		return nullptr;
	const enum ztl_json_token_type type = ztl_json_type(token);
	if (type != ZTL_JSON_TOKEN_OBJECT && type != ZTL_JSON_TOKEN_ARRAY)
		return nullptr;
	return ztl_json_search(json, token, name, strlen(name), 0);
}

namespace {

// The four hexadecimal digits of a \u escape at raw[i], or -1.
long hex4(const char *raw, size_t n, size_t i)
{
	if (i + 4 > n)
		return -1;
	long v = 0;
	for (size_t k = i; k < i + 4; k++) {
		const int d = zt_hex_value(raw[k]);
		if (d < 0)
			return -1;
		v = v << 4 | d;
	}
	return v;
}

// Writes one to four bytes without a terminator: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
// The highest value json_unescape can pass, from the last surrogate pair, is 0x10FFFF, which fits
// four bytes.
size_t utf8_encode(unsigned long cp, char out[4])
{
	if (cp < 0x80) {
		out[0] = static_cast<char>(cp);
		return 1;
	}
	if (cp < 0x800) {
		out[0] = static_cast<char>(0xC0 | cp >> 6);
		out[1] = static_cast<char>(0x80 | (cp & 0x3F));
		return 2;
	}
	if (cp < 0x10000) {
		out[0] = static_cast<char>(0xE0 | cp >> 12);
		out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
		out[2] = static_cast<char>(0x80 | (cp & 0x3F));
		return 3;
	}
	out[0] = static_cast<char>(0xF0 | cp >> 18);
	out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
	out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
	out[3] = static_cast<char>(0x80 | (cp & 0x3F));
	return 4;
}

// Hands `put` the exact bytes a JSON string's source text stands for, piece by piece: the
// JSON library's own decoded copy is made for HTML templates ('<' and '>' as entities),
// but a token's texts are data. False for an escape JSON does not define, a \u escape
// without four hexadecimal digits, or a surrogate without its other half.
template <class Put>
bool json_unescape(const char *raw, size_t n, Put put)
{
	// Pieces are handed over as they are found, so false can come after some calls of put; a
	// caller has to discard or tolerate what it already received.
	size_t i = 0;
	while (i < n) {
		const auto *bs = static_cast<const char *>(memchr(raw + i, '\\', n - i));
		const size_t run = bs != nullptr ? static_cast<size_t>(bs - raw) : n;
		if (run > i)
			put(raw + i, run - i);
		if (bs == nullptr)
			return true;
		i = run;
		if (i + 1 >= n)
			return false;
		char c = raw[i + 1];
		switch (c) {
		case '"':
		case '\\':
		case '/': break;
		case 'b': c = '\b'; break;
		case 'f': c = '\f'; break;
		case 'n': c = '\n'; break;
		case 'r': c = '\r'; break;
		case 't': c = '\t'; break;
		case 'u': {
			long cp = hex4(raw, n, i + 2);
			if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
				return false;
			i += 6;
			if (cp >= 0xD800 && cp <= 0xDBFF) {
				const long low = i + 1 < n && raw[i] == '\\' && raw[i + 1] == 'u'
						     ? hex4(raw, n, i + 2)
						     : -1;
				if (low < 0xDC00 || low > 0xDFFF)
					return false;
				cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
				i += 6;
			}
			char u[4];
			put(u, utf8_encode(static_cast<unsigned long>(cp), u));
			continue;
		}
		default: return false;
		}
		put(&c, 1);
		i += 2;
	}
	return true;
}

// The source text of a STRING or LABEL token; NULL for any other token.
const char *json_raw(const ztl_json_token *token, size_t *len)
{
	*len = 0;
	const enum ztl_json_token_type type = ztl_json_type(token);
	if (type != ZTL_JSON_TOKEN_STRING && type != ZTL_JSON_TOKEN_LABEL)
		return nullptr;
	return ztl_json_string_buf(token, len, 0);
}

}  // namespace

char *json_get_str(ZRT_CTX ctx, const ztl_json_token *token, size_t *len)
{
	size_t raw_len = 0;
	const char *raw = json_raw(token, &raw_len);
	if (raw == nullptr)
		return nullptr;
	// Decoding never lengthens the text: each escape stands for fewer bytes than it takes.
	char *out = jwt_alloc_string(ctx, raw, raw_len);
	if (out == nullptr)
		return nullptr;
	size_t n = 0;
	if (!json_unescape(raw, raw_len, [&](const char *p, size_t k) {
		    memmove(out + n, p, k);
		    n += k;
	    }))
		return nullptr;
	if (len == nullptr && memchr(out, '\0', n) != nullptr)
		return nullptr;
	out[n] = '\0';
	if (len != nullptr)
		*len = n;
	return out;
}

const char *json_get_text(ZRT_CTX ctx, const ztl_json_token *token, size_t *len)
{
	const char *raw = json_raw(token, len);
	// Without a backslash the source text already is the value and is returned without a copy. It
	// then depends on the JSON document staying alive, and the caller should go by *len and not
	// expect a terminator.
	if (raw == nullptr || memchr(raw, '\\', *len) == nullptr)
		return raw;
	return json_get_str(ctx, token, len);
}

bool json_put_escaped(const ztl_json_token *token, struct zsb *sb)
{
	size_t raw_len = 0;
	const char *raw = json_raw(token, &raw_len);
	// The output is written while the text is decoded, so sb may hold the first part of the string
	// when this returns false. Pieces break only at escapes, so a multi-byte character is not
	// split between two calls.
	return raw != nullptr && json_unescape(raw, raw_len, [&](const char *p, size_t k) {
		       ztl_json_to_zsb(sb, p, k);
	       });
}

bool json_text_equals(const ztl_json_token *token, const char *text, size_t len)
{
	size_t raw_len = 0;
	const char *raw = json_raw(token, &raw_len);
	if (raw == nullptr)
		return false;
	size_t at = 0;
	bool same = true;
	const bool valid = json_unescape(raw, raw_len, [&](const char *p, size_t k) {
		same = same && at + k <= len && memcmp(text + at, p, k) == 0;
		at += k;
	});
	return valid && same && at == len;
}

const ztl_json_token *jwt_json_member(const ztl_json_object *json, const ztl_json_token *object,
				      const char *name)
{
	if (json == nullptr)
		return nullptr;
	if (object == nullptr)
		object = ztl_json_root_token(json);
	const size_t len = strlen(name);
	const ztl_json_token *found = nullptr;
	// The walk does not stop at the first match, so of duplicate names the last one wins:
	// {"alg":"HS256","alg":"none"} yields "none". All the setters here look their fields up this
	// way and so agree on which duplicate counts.
	jwt_json_for_each_member(json, object,
				 [&](const ztl_json_token *label, const ztl_json_token *value) {
					 if (json_text_equals(label, name, len))
						 found = value;
				 });
	return found;
}

char *jwt_strtok_r_single(char *text, const char *delim, char **saved)
{
	char *start = text != nullptr ? text : *saved;
	if (start == nullptr)
		return nullptr;
	// Unlike strtok_r, neighbouring delimiters are not merged: "a..b" gives "a", "" and "b". When
	// no delimiter is left, *saved becomes null, which jwt_split reads as a missing dot and which
	// makes a further call return nullptr.
	char *end = strpbrk(start, delim);
	if (end == nullptr) {
		*saved = nullptr;
		return start;
	}
	*end = '\0';
	*saved = end + 1;
	return start;
}
