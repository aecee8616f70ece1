// The jwt module's private declarations: the per-task token, the algorithm sets, the
// codec and workspace helpers (jwt_token.cc), the signature functions (jwt_sign.cc), the
// JWK functions (jwt_jwk.cc), shared by the reader (jwt_reader.cc) and the writer
// (jwt_writer.cc). Nothing here is exported: the module exports its descriptor only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/zsl_task.h"
#include "zeltrop/zas.h"
#include "zjson/ztl_json.h"
#include "zmod_jwt_if.h"

#define JWT_READER_MAGIC 0xA8EF60D8u
#define JWT_WRITER_MAGIC 0x5C3889D0u
#define JWT_OBJECT_MAGIC 0x13189242u

// The ZCL objects hold nothing but their magic: the token lives per task.
struct zmod_jwt_reader {
	uint32_t magic;
};
struct zmod_jwt_writer {
	uint32_t magic;
};
typedef struct zmod_jwt_reader jwt_reader_object;
typedef struct zmod_jwt_writer jwt_writer_object;

// A ZCL object's construction: the slot must be empty; the object holds its magic only.
template <class T>
void jwt_zcl_object_new(ZRT_CTX ctx, T **objp, const char *zcl_name, uint32_t magic)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_nonzero(objp);
	ZAS_assert(*objp == nullptr);
	ZAS_check_nonzero(zcl_name);
	T *obj = static_cast<T *>(calloc(1, sizeof(T)));
	ZAS_check_nonzero(obj);
	obj->magic = magic;
	*objp = obj;
}

// The destruction of an object whose magic the caller checked.
template <class T>
void jwt_zcl_object_free(T *obj)
{
	obj->magic = 0;
	free(obj);
}

enum jws_type_status { JWS_TYPE_UNK = 0, JWS_TYPE_JWT = 1, JWS_TYPE_JWS = 2 };

enum jwt_alg_set_e {
	ALG_SET_NONE = -1,
	ALG_SET_ALL = 0,
	ALG_SET_HS = 1,
	ALG_SET_RS = 2,
	ALG_SET_ES = 3
};

// The token of one task and one ZCL object, on the task workspace. Strings are
// workspace copies or ZCL arguments (referenced); the three JSON handles are the
// token's own heap objects.
struct jwt_object {
	uint32_t magic;
	jwt_reader_object *reader;
	jwt_writer_object *writer;
	enum jws_type_status jws_type;
	unsigned non_b64_payload;
	const char *alg, *typ, *kid;
	size_t alg_len, kid_len;  // a decoded alg or kid may hold a NUL byte
	ZCL_ENUM check_kid;
	double exp, nbf, iat;
	unsigned has_exp, has_nbf, has_iat;
	const char *sub, *iss, *jti;
	const char *header;
	ztl_json_object *header_json;
	const char *payload;
	ztl_json_object *payload_json;
	const char *signature;
	unsigned has_error;
	const char *key;
	size_t key_len;
	ZCL_ENUM key_encoding;
	ztl_json_object *jwk_json;
	const char *jwk_exp, *jwk_mod, *jwk_crv, *jwk_x, *jwk_y, *jwk_k;
};

// A byte buffer on the workspace: `priv` the bytes, `len` their count.
typedef struct zmod_priv jwt_blob_t;

#define JWT_CHECK_CTX(ctx) ZAS_check_obj(ctx, ZRT_CTX_MAGIC)
#define JWT_CHECK_OBJ(jwt) ZAS_check_obj(jwt, JWT_OBJECT_MAGIC)

// An SLT_Error record that also marks the token unusable. zcl_init and zcl_fini tasks
// have no transaction log: their records go to the global log.
#define JWT_ERROR(ctx, jwt, ...)                                                                   \
	do {                                                                                       \
		zsl_task_log((ctx), SLT_Error, __VA_ARGS__);                                       \
		(jwt)->has_error = 1;                                                              \
	} while (0)

// ---- Algorithm sets (jwt_token.cc) ----
bool alg_is_supported(const char *alg, size_t len, enum jwt_alg_set_e set);
bool crv_is_supported(const char *crv, size_t len);
// The family named by the first two characters ("HS", "RS", "ES"), else ALG_SET_NONE.
enum jwt_alg_set_e alg_family(const char *alg, size_t len);
bool typ_is_jwt(const char *typ);

// ---- Per-task lookup, kinds and resets (jwt_token.cc) ----
struct jwt_object *reader_jwt_get(ZRT_CTX ctx, jwt_reader_object *reader);
struct jwt_object *writer_jwt_get(ZRT_CTX ctx, jwt_writer_object *writer);
bool jws_is_jwt(const struct jwt_object *jwt);
bool jwt_can_set_claim(ZRT_CTX ctx, struct jwt_object *jwt, const char *claim);
void jwt_reset_header(struct jwt_object *jwt);
void jwt_reset_payload(struct jwt_object *jwt);
void jwt_reset(struct jwt_object *jwt);

// ---- Loading ----
void jwt_load_header(ZRT_CTX ctx, struct jwt_object *jwt, const char *text, bool already_decoded);
void jwt_load_payload(ZRT_CTX ctx, struct jwt_object *jwt, const char *text, bool already_decoded);
void jwt_load_signature(ZRT_CTX ctx, struct jwt_object *jwt, const char *text);
// Copies `token` to the workspace and splits it into header, payload and signature (all
// after the second dot). False when the copy fails or there are fewer than two dots.
bool jwt_split(ZRT_CTX ctx, const char *token, char **header, char **payload, char **signature);

// ---- Setters: from the parsed JSON when `json` is given, else the value ----
void jwt_set_alg(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value);
void jwt_set_typ(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value);
void jwt_set_b64(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, bool value);
void jwt_set_kid(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value);
void jwt_set_sub(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value);
void jwt_set_iss(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value);
void jwt_set_jti(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json,
		 const char *value);
void jwt_set_exp(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, double value);
void jwt_set_nbf(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, double value);
void jwt_set_iat(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_object *json, double value);

// ---- Codec and workspace helpers (jwt_token.cc) ----
// Base64url without padding, NUL-terminated on the workspace; NULL for no or empty input.
char *base64_url_encode(ZRT_CTX ctx, const jwt_blob_t *blob);
// The decoded bytes on the workspace; NULL for empty or malformed text. A malformed text
// is logged, unless it is a `secret`: a key that fails to decode is still all but the key.
jwt_blob_t *base64_url_decode(ZRT_CTX ctx, const char *text, bool secret = false);
// True for the one text base64url gives for some bytes: its alphabet only, no padding,
// and the unused low bits of the last character zero. The decoder is lenient; a token's
// parts must be canonical, or one signature would stand for many token texts.
bool base64_url_is_canonical(const char *text);
bool is_utf8_compliant(const jwt_blob_t *blob);
jwt_blob_t *jwt_blob_alloc(ZRT_CTX ctx);
jwt_blob_t *jwt_blob(ZRT_CTX ctx, const void *bytes, size_t len);
char *jwt_blob_string(ZRT_CTX ctx, const jwt_blob_t *blob);
char *jwt_alloc_string(ZRT_CTX ctx, const char *bytes, size_t len);
ztl_json_object *jwt_json_parse(const void *bytes, size_t len);
const ztl_json_token *jwt_json_search(const ztl_json_object *json, const char *name);
const ztl_json_token *jwt_json_search_token(const ztl_json_object *json,
					    const ztl_json_token *token, const char *name);
// The exact text a STRING or LABEL token stands for (JSON escapes resolved, nothing else
// changed), NUL-terminated on the workspace, its length in `len` when given. NULL for
// another token, exhausted workspace (the task failed) or an escape JSON does not define;
// without `len` also for a text holding an escaped NUL, which its C string would cut
// short into another text.
char *json_get_str(ZRT_CTX ctx, const ztl_json_token *token, size_t *len = nullptr);
// The same text, not terminated: in place when the source holds no escape, else the
// decoded copy.
const char *json_get_text(ZRT_CTX ctx, const ztl_json_token *token, size_t *len);
// Appends the exact text of a STRING or LABEL token to `sb`, escaped for JSON; false for
// another token or an escape JSON does not define.
bool json_put_escaped(const ztl_json_token *token, struct zsb *sb);
// True when a STRING or LABEL token stands for exactly these `len` bytes.
bool json_text_equals(const ztl_json_token *token, const char *text, size_t len);
// The value of the object's member named `name` once its label is decoded (the root when
// `object` is NULL); the last one when the name repeats, as the JSON library's own
// lookup does. NULL when there is none or `object` is not an object.
const ztl_json_token *jwt_json_member(const ztl_json_object *json, const ztl_json_token *object,
				      const char *name);
// Calls fn(label, value) for each member of an object, in document order.
template <class F>
void jwt_json_for_each_member(const ztl_json_object *json, const ztl_json_token *object, F fn)
{
	if (json == nullptr || ztl_json_type(object) != ZTL_JSON_TOKEN_OBJECT)
		return;
	const ztl_json_token *key = ztl_json_itkv_init(json, object);
	const ztl_json_token *value = ztl_json_it_value(json, key);
	for (; ztl_json_itkv_valid(json, object, key, value);
	     key = ztl_json_skip_token(json, key), value = ztl_json_it_value(json, key))
		fn(key, value);
}
char *jwt_strtok_r_single(char *text, const char *delim, char **saved);

// ---- Signatures (jwt_sign.cc) ----
jwt_blob_t *jwt_hmac_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
			  const char *header, const char *payload, ZCL_ENUM key_encoding);
bool jwt_hmac_verify(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		     const char *signature, const char *header, const char *payload,
		     ZCL_ENUM key_encoding);
bool jwt_rsa_verify(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		    const char *header, const char *payload, const char *signature);
bool jwt_rsa_verify_jwk(ZRT_CTX ctx, const char *alg, const char *header, const char *payload,
			const char *n, const char *e, const char *signature);
jwt_blob_t *jwt_rsa_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
			 const char *header, const char *payload);
bool jwt_ecdsa_verify(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		      const char *header, const char *payload, const char *signature);
bool jwt_ecdsa_verify_jwk(ZRT_CTX ctx, const char *alg, const char *header, const char *payload,
			  const char *signature, const char *crv, const char *x, const char *y);
jwt_blob_t *jwt_ecdsa_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
			   const char *header, const char *payload);

// ---- JWK (jwt_jwk.cc) ----
enum jwt_alg_set_e get_jwk_alg_set(ZRT_CTX ctx, const ztl_json_object *jwk,
				   const ztl_json_token *key, const char *expected_alg);
int check_jwk_key_fields(ZRT_CTX ctx, const ztl_json_object *jwk, const ztl_json_token *key);
int get_jwk_fields(ZRT_CTX ctx, struct jwt_object *jwt, const ztl_json_token *key, const char *alg,
		   enum jwt_alg_set_e family);
// The key objects of a JWK set in document order, stopping at the first element that is
// not an object; `fn` returns true to stop the walk.
template <class F>
void jwk_for_each_key(const ztl_json_object *jwk, const ztl_json_token *keys, F fn)
{
	const uint32_t n = ztl_json_token_len(keys);
	uint32_t i = 0;
	for (const ztl_json_token *k = ztl_json_it_init(jwk, keys);
	     i < n && ztl_json_it_valid(jwk, keys, k); k = ztl_json_skip_token(jwk, k), i++) {
		if (ztl_json_type(k) != ZTL_JSON_TOKEN_OBJECT)
			return;
		if (fn(k))
			return;
	}
}

// ---- Reader verification (jwt_reader.cc) ----
bool verify_signature(ZRT_CTX ctx, struct jwt_object *jwt, const char *alg, const char *header,
		      const char *payload, const char *signature);
