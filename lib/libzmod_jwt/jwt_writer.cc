// The writer: builds a token from a parsed one, header and payload texts and single
// parameters and claims, then serialises and signs it.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jwt.h"
#include "zeltrop/zas.h"

namespace {

// Feeds the text of one rebuilt JSON object to the streaming parser, member by member.
struct JsonFeed {
	ztl_json_object *json;
	bool first = true;

	explicit JsonFeed(ztl_json_object *j) : json(j) { Raw("{", 1); }
	void Raw(const char *text, size_t len) { ztl_json_parse_chunk(json, text, len); }
	void Next()
	{
		if (!first)
			Raw(",", 1);
		first = false;
	}
	static void Piece(void *data, const void *buf, size_t len)
	{
		static_cast<JsonFeed *>(data)->Raw(static_cast<const char *>(buf), len);
	}
	// The stored members, as written and in their order, but those whose decoded names
	// are in `skip`: the writer writes these itself, and "\u0061lg" is "alg" to every
	// reader.
	void Members(const ztl_json_object *stored, const char *const *skip)
	{
		if (stored == nullptr)
			return;
		jwt_json_for_each_member(
		    stored, ztl_json_root_token(stored),
		    [&](const ztl_json_token *key, const ztl_json_token *) {
			    for (const char *const *s = skip; *s != nullptr; s++)
				    if (json_text_equals(key, *s, strlen(*s)))
					    return;
			    Next();
			    ztl_json_print_token(stored, key, Piece, this, 0, 1);
		    });
	}
	// Calls fn(name) for each string a stored "crit" lists other than "b64"; true when
	// the stored "crit" lists "b64".
	template <class F>
	static bool CritNames(const ztl_json_object *stored, F fn)
	{
		const ztl_json_token *crit = jwt_json_member(stored, nullptr, "crit");
		if (ztl_json_type(crit) != ZTL_JSON_TOKEN_ARRAY)
			return false;
		bool b64 = false;
		const uint32_t n = ztl_json_token_len(crit);
		uint32_t i = 0;
		for (const ztl_json_token *e = ztl_json_it_init(stored, crit);
		     i < n && ztl_json_it_valid(stored, crit, e);
		     e = ztl_json_skip_token(stored, e), i++) {
			if (ztl_json_type(e) != ZTL_JSON_TOKEN_STRING)
				continue;
			if (json_text_equals(e, "b64", 3))
				b64 = true;
			else
				fn(e);
		}
		return b64;
	}
	// "crit" with the names a stored "crit" lists (as written) but "b64", then "b64"
	// when `b64`; nothing when that leaves no name.
	void Crit(const ztl_json_object *stored, bool b64)
	{
		size_t names = 0;
		CritNames(stored, [&](const ztl_json_token *) { names++; });
		if (names == 0 && !b64)
			return;
		Next();
		Raw("\"crit\":[", 8);
		bool first = true;
		CritNames(stored, [&](const ztl_json_token *e) {
			if (!first)
				Raw(",", 1);
			first = false;
			ztl_json_print_token(stored, e, Piece, this, 0, 1);
		});
		if (b64)
			Raw(first ? "\"b64\"" : ",\"b64\"", first ? 5 : 6);
		Raw("]", 1);
	}
	// "name":"value" with the value escaped on the workspace; false (the task failed)
	// when the escape does not fit.
	bool String(ZRT_CTX ctx, const char *name, const char *value)
	{
		return String(ctx, name, value, strlen(value));
	}
	bool String(ZRT_CTX ctx, const char *name, const char *value, size_t len)
	{
		// A control byte takes six bytes escaped (\u00XX): room for the worst case.
		const uint64_t need = 6 * static_cast<uint64_t>(len) + 2;
		if (need > UINT32_MAX ||
		    WS_ReserveSize(ctx->ws, static_cast<unsigned>(need)) == 0) {
			ZRT_fail(ctx, "Out of workspace %u", WS_Free(ctx->ws));
			return false;
		}
		char *buf = static_cast<char *>(WS_Front(ctx->ws));
		const size_t n = ztl_json_to_string(buf, need, value, len);
		Next();
		Raw("\"", 1);
		Raw(name, strlen(name));
		Raw("\":\"", 3);
		Raw(buf, n);
		Raw("\"", 1);
		WS_Release(ctx->ws, 0);
		return true;
	}
	void Integer(const char *name, double value)
	{
		// The integer part, whole: times after 2038 need more than 32 bits.
		int64_t v = 0;
		if (std::isnan(value))
			v = 0;
		else if (value >= 9223372036854775807.0)
			v = INT64_MAX;
		else if (value <= -9223372036854775808.0)
			v = INT64_MIN;
		else
			v = static_cast<int64_t>(value);
		char buf[64];
		const int n = snprintf(buf, sizeof buf, "\"%s\":%" PRId64, name, v);
		Next();
		Raw(buf, static_cast<size_t>(n));
	}
};

// Prints the finished handle's root into the workspace and encodes it; NULL with the
// error flag set on failure.
const char *writer_print_encode(ZRT_CTX ctx, struct jwt_object *jwt, ztl_json_object *json,
				const char *encode_error, const char **printed)
{
	unsigned u = WS_ReserveAll(ctx->ws);
	if (u == 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace %u", u);
		jwt->has_error = 1;
		return nullptr;
	}
	char *buf = static_cast<char *>(WS_Front(ctx->ws));
	const size_t n = ztl_json_print(json, nullptr, buf, u);
	if (n == 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace");
		jwt->has_error = 1;
		return nullptr;
	}
	WS_Release(ctx->ws, static_cast<unsigned>(n + 1));
	if (printed != nullptr)
		*printed = buf;
	jwt_blob_t blob = {buf, static_cast<long>(n), nullptr};
	const char *encoded = base64_url_encode(ctx, &blob);
	if (encoded == nullptr)
		JWT_ERROR(ctx, jwt, "%s", encode_error);
	return encoded;
}

const char *jwt_writer_get_header_encoded(ZRT_CTX ctx, struct jwt_object *jwt)
{
	// An unencoded payload is only honoured when "crit" lists "b64": the writer writes
	// that "crit" itself. An encoded payload writes no "b64", so a stored "crit" loses
	// that name: a reader refuses a "crit" naming a parameter the header lacks.
	static const char *const skip[] = {"alg", "typ", "b64", "kid", nullptr};
	static const char *const skip_crit[] = {"alg", "typ", "b64", "kid", "crit", nullptr};
	const bool crit_b64 = JsonFeed::CritNames(jwt->header_json, [](const ztl_json_token *) {});
	const bool own_crit = jwt->non_b64_payload || crit_b64;
	ztl_json_object *json = ztl_json_object_alloc();
	JsonFeed feed(json);
	feed.Members(jwt->header_json, own_crit ? skip_crit : skip);
	bool ok = true;
	if (jwt->alg != nullptr && *jwt->alg != '\0')
		ok = feed.String(ctx, "alg", jwt->alg) && ok;
	if (jwt->typ != nullptr)
		ok = feed.String(ctx, "typ", jwt->typ) && ok;
	else if (jws_is_jwt(jwt))
		ok = feed.String(ctx, "typ", "JWT") && ok;
	if (jwt->non_b64_payload) {
		feed.Next();
		feed.Raw("\"b64\":false", 11);
	}
	if (own_crit)
		feed.Crit(jwt->header_json, jwt->non_b64_payload);
	// A kid read from a header may hold an escaped NUL: it is written whole.
	if (jwt->kid != nullptr && jwt->kid_len != 0)
		ok = feed.String(ctx, "kid", jwt->kid, jwt->kid_len) && ok;
	feed.Raw("}", 1);
	ztl_json_finish(json);
	const char *encoded = nullptr;
	if (!ok) {
		jwt->has_error = 1;
	} else if (ztl_json_state(json) > ZTL_JSON_OBJECT_DONE) {
		JWT_ERROR(ctx, jwt, "JWT get_header_encoded - bad json state");
	} else {
		encoded = writer_print_encode(
		    ctx, jwt, json, "JWT get_header_encoded - could not encode header", nullptr);
	}
	ztl_json_object_free(json);
	return encoded;
}

const char *jwt_writer_get_payload_encoded(ZRT_CTX ctx, struct jwt_object *jwt)
{
	if (!jws_is_jwt(jwt)) {
		if (jwt->payload == nullptr || *jwt->payload == '\0')
			return jwt->payload;
		if (!jwt->non_b64_payload) {
			// A payload given encoded is written as the one base64url text of its
			// bytes: a reader takes no other form.
			if (base64_url_is_canonical(jwt->payload))
				return jwt->payload;
			const char *canonical =
			    base64_url_encode(ctx, base64_url_decode(ctx, jwt->payload));
			if (canonical == nullptr)
				JWT_ERROR(ctx, jwt, "JWT get_payload_encoded - bad payload");
			return canonical;
		}
		const jwt_blob_t *bytes = base64_url_decode(ctx, jwt->payload);
		// A reader splits the token at the payload's first dot (RFC 7797 section 5.2);
		// a NUL byte would end the token's text, and the signed text, before the payload.
		const size_t n = bytes != nullptr ? static_cast<size_t>(bytes->len) : 0;
		char *raw = bytes != nullptr && memchr(bytes->priv, '\0', n) == nullptr
				? jwt_blob_string(ctx, bytes)
				: nullptr;
		if (raw == nullptr || strchr(raw, '.') != nullptr) {
			JWT_ERROR(ctx, jwt, "JWT get_payload_encoded - bad payload");
			return nullptr;
		}
		return raw;
	}
	static const char *const skip[] = {"sub", "iss", "jti", "exp", "nbf", "iat", nullptr};
	// The payload is rebuilt member by member: an array, a number or a string given as
	// the payload has no members, nor has a text that is no JSON (given before a claim or
	// a typ made the token a JWT), and either would be signed as {} in its place.
	const bool text_only =
	    jwt->payload_json == nullptr && jwt->payload != nullptr && *jwt->payload != '\0';
	if (text_only ||
	    (jwt->payload_json != nullptr &&
	     ztl_json_type(ztl_json_root_token(jwt->payload_json)) != ZTL_JSON_TOKEN_OBJECT)) {
		JWT_ERROR(ctx, jwt, "JWT get_payload_encoded - payload is not a JSON object");
		return nullptr;
	}
	ztl_json_object *json = ztl_json_object_alloc();
	JsonFeed feed(json);
	feed.Members(jwt->payload_json, skip);
	bool ok = true;
	if (jwt->sub != nullptr)
		ok = feed.String(ctx, "sub", jwt->sub) && ok;
	if (jwt->iss != nullptr)
		ok = feed.String(ctx, "iss", jwt->iss) && ok;
	if (jwt->jti != nullptr)
		ok = feed.String(ctx, "jti", jwt->jti) && ok;
	if (jwt->has_exp)
		feed.Integer("exp", jwt->exp);
	if (jwt->has_iat)
		feed.Integer("iat", jwt->iat);
	if (jwt->has_nbf)
		feed.Integer("nbf", jwt->nbf);
	feed.Raw("}", 1);
	ztl_json_finish(json);
	const char *encoded = nullptr;
	const char *printed = nullptr;
	if (!ok) {
		jwt->has_error = 1;
	} else if (ztl_json_state(json) > ZTL_JSON_OBJECT_DONE) {
		JWT_ERROR(ctx, jwt, "JWT get_payload_encoded - bad json state");
	} else {
		encoded = writer_print_encode(
		    ctx, jwt, json, "JWT get_payload_encoded - bad payload encode", &printed);
		if (encoded != nullptr && jwt->payload != nullptr && *jwt->payload == '\0' &&
		    strcmp(printed, "{}") == 0) {
			zsl_task_log(ctx, SLT_Error, "JWT get_payload_encoded - empty payload");
			encoded = "";
		}
	}
	ztl_json_object_free(json);
	return encoded;
}

const char *compute_signature(ZRT_CTX ctx, struct jwt_object *jwt, const char *alg,
			      const char *header, const char *payload, const char *key,
			      bool header_required)
{
	if (jwt->has_error)
		return nullptr;
	if (alg == nullptr || *alg == '\0') {
		JWT_ERROR(ctx, jwt, "JWT compute_signature - algorithm is empty");
		return nullptr;
	}
	if (alg[1] == '\0') {
		JWT_ERROR(ctx, jwt, "JWT compute_signature - bad alg '%s'", alg);
		return nullptr;
	}
	if (header_required && header == nullptr) {
		JWT_ERROR(ctx, jwt, "JWT compute_signature - no encoded header");
		return nullptr;
	}
	if (payload == nullptr) {
		JWT_ERROR(ctx, jwt, "JWT compute_signature - no encoded payload");
		return nullptr;
	}
	if (strcmp(alg, "none") == 0)
		return "";
	if (key == nullptr || *key == '\0') {
		JWT_ERROR(ctx, jwt, "JWT compute_signature - key is empty");
		return nullptr;
	}
	const size_t alg_len = strlen(alg);
	const size_t key_len = strlen(key);
	jwt_blob_t *sig = nullptr;
	switch (alg_family(alg, alg_len)) {
	case ALG_SET_RS:
		if (!alg_is_supported(alg, alg_len, ALG_SET_RS)) {
			JWT_ERROR(ctx, jwt,
				  "JWT compute_signature: alg %s not supported RS algotithm", alg);
			return nullptr;
		}
		sig = jwt_rsa_sign(ctx, alg, key, key_len, header, payload);
		break;
	case ALG_SET_ES:
		if (!alg_is_supported(alg, alg_len, ALG_SET_ES)) {
			JWT_ERROR(ctx, jwt,
				  "JWT compute_signature: alg %s not supported ES algotithm", alg);
			return nullptr;
		}
		sig = jwt_ecdsa_sign(ctx, alg, key, key_len, header, payload);
		break;
	case ALG_SET_HS:
		if (!alg_is_supported(alg, alg_len, ALG_SET_HS)) {
			JWT_ERROR(ctx, jwt,
				  "JWT compute_signature: alg %s not supported HS algotithm", alg);
			return nullptr;
		}
		sig = jwt_hmac_sign(ctx, alg, key, key_len, header, payload, jwt->key_encoding);
		break;
	default: JWT_ERROR(ctx, jwt, "JWT compute_signature - bad alg '%s'", alg); return nullptr;
	}
	const char *encoded = base64_url_encode(ctx, sig);
	if (encoded == nullptr)
		JWT_ERROR(ctx, jwt, "JWT compute_signature - signature error");
	return encoded;
}

void writer_parse(ZRT_CTX ctx, jwt_writer_object *writer, const char *token)
{
	struct jwt_object *jwt = writer_jwt_get(ctx, writer);
	if (jwt == nullptr || jwt->has_error)
		return;
	jwt_reset(jwt);
	char *header = nullptr, *payload = nullptr, *signature = nullptr;
	if (token == nullptr || !jwt_split(ctx, token, &header, &payload, &signature)) {
		jwt->has_error = 1;
		return;
	}
	jwt_load_header(ctx, jwt, header, false);
	jwt_load_payload(ctx, jwt, payload, false);
	if (jwt->has_error)
		jwt_reset(jwt);
}

const char *writer_generate(ZRT_CTX ctx, jwt_writer_object *writer, const char *key,
			    ZCL_ENUM encoding)
{
	struct jwt_object *jwt = writer_jwt_get(ctx, writer);
	if (jwt == nullptr || jwt->has_error)
		return nullptr;
	jwt->key_encoding = encoding == zmod_enum_base64url ? zmod_enum_base64url : zmod_enum_ascii;
	const char *header = jwt_writer_get_header_encoded(ctx, jwt);
	if (header == nullptr || jwt->has_error)
		return nullptr;
	const char *payload = jwt_writer_get_payload_encoded(ctx, jwt);
	if (jwt->has_error)
		return nullptr;
	const char *signature = compute_signature(ctx, jwt, jwt->alg, header, payload, key, true);
	if (signature == nullptr)
		return nullptr;
	char *token = WS_Printf(ctx->ws, "%s.%s.%s", header, payload, signature);
	if (token == nullptr) {
		ZRT_fail(ctx, "jwt.generate() not enough workspace");
		jwt->has_error = 1;
	}
	return token;
}

// Runs `fn` on the writer's token unless there is none or it is in error.
template <class F>
void writer_apply(ZRT_CTX ctx, jwt_writer_object *writer, F fn)
{
	struct jwt_object *jwt = writer_jwt_get(ctx, writer);
	if (jwt != nullptr && !jwt->has_error)
		fn(jwt);
}

void writer_delete_time(ZRT_CTX ctx, jwt_writer_object *writer, const char *claim,
			double *(*field)(struct jwt_object *),
			unsigned *(*flag)(struct jwt_object *))
{
	writer_apply(ctx, writer, [&](struct jwt_object *jwt) {
		if (!jwt_can_set_claim(ctx, jwt, claim))
			return;
		*field(jwt) = 0;
		*flag(jwt) = 0;
	});
}

}  // namespace

// ---- Constructor and destructor ----

ZCL_VOID zmod_writer__init(ZRT_CTX ctx, struct zmod_jwt_writer **objp, const char *zcl_name)
{
	jwt_zcl_object_new(ctx, objp, zcl_name, JWT_WRITER_MAGIC);
}

ZCL_VOID zmod_writer__fini(struct zmod_jwt_writer **objp)
{
	ZAS_check_nonzero(objp);
	jwt_writer_object *writer = *objp;
	*objp = nullptr;
	ZAS_check_obj(writer, JWT_WRITER_MAGIC);
	jwt_zcl_object_free(writer);
}

// ---- Loading ----

ZCL_VOID zmod_writer_parse(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING token)
{
	writer_parse(ctx, writer, token);
}

ZCL_VOID zmod_writer_from_string(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING token)
{
	writer_parse(ctx, writer, token);
}

ZCL_VOID zmod_writer_set_header(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING header)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_load_header(ctx, jwt, header, true); });
}

ZCL_VOID zmod_writer_set_payload(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING payload)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_load_payload(ctx, jwt, payload, true); });
}

ZCL_VOID zmod_writer_set_header_encoded(ZRT_CTX ctx, struct zmod_jwt_writer *writer,
					ZCL_STRING header)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_load_header(ctx, jwt, header, false); });
}

ZCL_VOID zmod_writer_set_payload_encoded(ZRT_CTX ctx, struct zmod_jwt_writer *writer,
					 ZCL_STRING payload)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_load_payload(ctx, jwt, payload, false); });
}

// ---- Header parameters ----

ZCL_VOID zmod_writer_set_alg(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING alg)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_alg(ctx, jwt, nullptr, alg); });
}

ZCL_VOID zmod_writer_set_typ(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING typ)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_typ(ctx, jwt, nullptr, typ); });
}

ZCL_VOID zmod_writer_set_b64(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_BOOL is_b64)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_b64(ctx, jwt, nullptr, is_b64 != 0); });
}

ZCL_VOID zmod_writer_set_kid(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING kid)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_kid(ctx, jwt, nullptr, kid); });
}

// ---- Claims ----

ZCL_VOID zmod_writer_set_sub(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING sub)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_sub(ctx, jwt, nullptr, sub); });
}

ZCL_VOID zmod_writer_set_iss(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING iss)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_iss(ctx, jwt, nullptr, iss); });
}

ZCL_VOID zmod_writer_set_jti(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING jti)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_jti(ctx, jwt, nullptr, jti); });
}

ZCL_VOID zmod_writer_set_exp(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_TIME time)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_exp(ctx, jwt, nullptr, time); });
}

ZCL_VOID zmod_writer_set_nbf(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_TIME time)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_nbf(ctx, jwt, nullptr, time); });
}

ZCL_VOID zmod_writer_set_iat(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_TIME time)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_iat(ctx, jwt, nullptr, time); });
}

ZCL_VOID zmod_writer_set_duration(ZRT_CTX ctx, struct zmod_jwt_writer *writer,
				  ZCL_DURATION duration)
{
	writer_apply(ctx, writer, [&](struct jwt_object *jwt) {
		// A duration that is no number would make an expiry that is none either, written
		// as time 0: a token expired before it was issued.
		if (!(duration >= 0)) {
			JWT_ERROR(ctx, jwt, "JWT set_duration - duration cant be negative");
			return;
		}
		if (!jwt_can_set_claim(ctx, jwt, "exp") || !jwt_can_set_claim(ctx, jwt, "nbf") ||
		    !jwt_can_set_claim(ctx, jwt, "iat"))
			return;
		jwt->iat = jwt->nbf = ctx->now;
		jwt->exp = ctx->now + duration;
		jwt->has_iat = jwt->has_nbf = jwt->has_exp = 1;
	});
}

ZCL_VOID zmod_writer_delete_sub(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_sub(ctx, jwt, nullptr, nullptr); });
}

ZCL_VOID zmod_writer_delete_iss(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_iss(ctx, jwt, nullptr, nullptr); });
}

ZCL_VOID zmod_writer_delete_jti(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	writer_apply(ctx, writer,
		     [&](struct jwt_object *jwt) { jwt_set_jti(ctx, jwt, nullptr, nullptr); });
}

ZCL_VOID zmod_writer_delete_exp(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	writer_delete_time(
	    ctx, writer, "exp", [](struct jwt_object *j) { return &j->exp; },
	    [](struct jwt_object *j) { return &j->has_exp; });
}

ZCL_VOID zmod_writer_delete_nbf(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	writer_delete_time(
	    ctx, writer, "nbf", [](struct jwt_object *j) { return &j->nbf; },
	    [](struct jwt_object *j) { return &j->has_nbf; });
}

ZCL_VOID zmod_writer_delete_iat(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	writer_delete_time(
	    ctx, writer, "iat", [](struct jwt_object *j) { return &j->iat; },
	    [](struct jwt_object *j) { return &j->has_iat; });
}

// ---- Generating ----

ZCL_STRING zmod_writer_generate(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING key,
				ZCL_ENUM encoding)
{
	return writer_generate(ctx, writer, key, encoding);
}

ZCL_STRING zmod_writer_to_string(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING key,
				 ZCL_ENUM encoding)
{
	return writer_generate(ctx, writer, key, encoding);
}

ZCL_STRING zmod_writer_generate_raw(ZRT_CTX ctx, struct zmod_jwt_writer *writer, ZCL_STRING alg,
				    ZCL_STRING data, ZCL_STRING key, ZCL_ENUM encoding)
{
	struct jwt_object *jwt = writer_jwt_get(ctx, writer);
	if (jwt == nullptr)
		return nullptr;
	jwt_reset(jwt);
	jwt->has_error = 0;
	jwt->key_encoding = encoding == zmod_enum_base64url ? zmod_enum_base64url : zmod_enum_ascii;
	return compute_signature(ctx, jwt, alg, nullptr, data, key, false);
}

ZCL_VOID zmod_writer_reset(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	struct jwt_object *jwt = writer_jwt_get(ctx, writer);
	if (jwt == nullptr)
		return;
	jwt_reset(jwt);
	jwt->has_error = 0;
}

ZCL_BOOL zmod_writer_error(ZRT_CTX ctx, struct zmod_jwt_writer *writer)
{
	struct jwt_object *jwt = writer_jwt_get(ctx, writer);
	return jwt == nullptr || jwt->has_error;
}
