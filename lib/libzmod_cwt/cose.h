// COSE (RFC 9052) under the cwt module: keys and key sets, the algorithms that verify
// with them, and COSE_Sign1 / COSE_Mac0 messages read in place from a token's bytes.
// Every failure is a static text returned to the caller (NULL is success); broken
// invariants (missing records, wrong magic numbers, impossible types) end the process.
#ifndef ZMOD_CWT_COSE_H
#define ZMOD_CWT_COSE_H

#include <sys/queue.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "host/zbor.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

// ---- algorithms ----

// A view of bytes; absent when `b` is NULL.
struct cose_bstr_t {
	const uint8_t *b;
	const uint8_t *e;
};

enum cose_alg : int {
	COSE_ALG__NONE = 0,
	COSE_ALG_ES256 = -7,
	COSE_ALG_ESP256 = -9,
	COSE_ALG_EDDSA = -8,
	COSE_ALG_ED25519 = -19,
	COSE_ALG_ED448 = -53,
	COSE_ALG_PS256 = -37,
	COSE_ALG_HMAC256_64 = 4,
	COSE_ALG_HMAC256 = 5,
};

enum cose_okp_curve : int {
	COSE_OKP_CURVE__NONE = 0,
	COSE_OKP_CURVE_ED25519 = 6,
	COSE_OKP_CURVE_ED448 = 7,
};

enum cose_ec2_curve : int {
	COSE_EC2_CURVE__NONE = 0,
	COSE_EC2_CURVE_P256 = 1,
	COSE_EC2_CURVE_P384 = 2,
	COSE_EC2_CURVE_P521 = 3,
};

enum cose_kty : int {
	COSE_KTY__NONE = 0,
	COSE_KTY_OKP = 1,
	COSE_KTY_EC2 = 2,
	COSE_KTY_RSA = 3,
	COSE_KTY_SYMMETRIC = 4,
};

enum cose_key_param : int {
	COSE_KEY_PARAM_KTY = 1,
	COSE_KEY_PARAM_KID = 2,
	COSE_KEY_PARAM_ALG = 3,
};

// Key-type parameters read from a key map during an import; views into the map.
struct okp_params {
	cose_alg alg;
	cose_okp_curve crv;
	cose_bstr_t x;
	cose_bstr_t d;
};

struct ec2_params {
	cose_alg alg;
	cose_ec2_curve crv;
	cose_bstr_t x;
	zbor_type y_type;  // ZBOR_END absent, ZBOR_DATA a coordinate, ZBOR_BOOL a sign
	cose_bstr_t y;
	int y_sign;
	cose_bstr_t d;
};

struct rsa_params {
	cose_bstr_t n, e, d, p, q, dP, dQ, qInv;
};

struct symmetric_params {
	cose_bstr_t k;
};

// Key handles, opaque outside the algorithms (OpenSSL objects).
struct cose_alg_sec;
struct cose_alg_pub;
struct cose_alg_ctx;

#define COSE_DIGEST_MAGIC 0x5CF00A00u
// One verification in progress, owned by its caller.
struct cose_digest {
	uint32_t magic;
	cose_alg alg;      // the key's algorithm
	uint8_t *buf;      // the caller's collect buffer (EdDSA)
	size_t buf_len;    // its capacity
	ssize_t buf_used;  // bytes collected; -1 once the buffer overflowed
	cose_alg_pub *pub;
	cose_alg_sec *sec;  // HMAC only
	cose_alg_ctx *ctx;  // streaming digest context; NULL for EdDSA
	zsb *dbg;           // when set, receives a copy of every byte fed
};

// Feeding: bytes as they are, or the CBOR heads (and bytes) of the structure's items.
// Preconditions: `cd` set up by cose_key_verify_init, `bytes` not NULL.
void cose_digest_update(cose_digest *cd, const void *bytes, size_t len);
void cose_digest_update_array(cose_digest *cd, uint64_t count);
void cose_digest_update_txt(cose_digest *cd, const char *b, const char *e);
// A byte string holding every byte `reader` has left; NULL: the empty byte string.
void cose_digest_update_cbor(cose_digest *cd, const zbor *reader);
// NULL when the signature or tag over what was fed is right, else an error text; "Out of
// workspace" when the collect buffer overflowed.
const char *cose_alg_verify(cose_digest *cd, const uint8_t *sig_b, const uint8_t *sig_e);
void cose_digest_fini(cose_digest *cd);
// Whether a key of `key_alg` with public handle `pub` may verify a message naming
// `msg_alg` (COSE_ALG__NONE: none named).
bool cose_alg_match(cose_alg msg_alg, cose_alg key_alg, const cose_alg_pub *pub);
bool cose_eddsa_match(cose_alg msg_alg, const cose_alg_pub *pub);

// Per algorithm: import from a key map item (NULL and the handles made, or an error
// text and nothing made), release, and verification set-up.
const char *cose_hmac256_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
				const zbor_value *map);
void cose_hmac256_free(cose_alg_sec *sec, cose_alg_pub *pub);
const char *cose_hmac256_verify_init(cose_digest *cd, cose_alg_pub *pub);
const char *cose_es256_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
			      const zbor_value *map);
void cose_es256_free(cose_alg_sec *sec, cose_alg_pub *pub);
const char *cose_es256_verify_init(cose_digest *cd, cose_alg_pub *pub);
const char *cose_eddsa_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
			      const zbor_value *map);
void cose_eddsa_free(cose_alg_sec *sec, cose_alg_pub *pub);
const char *cose_eddsa_verify_init(cose_digest *cd, cose_alg_pub *pub);
const char *cose_ps256_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
			      const zbor_value *map);
void cose_ps256_free(cose_alg_sec *sec, cose_alg_pub *pub);
const char *cose_ps256_verify_init(cose_digest *cd, cose_alg_pub *pub);

#define COSE_ES256_DER_MAX 80
// The DER form of a raw r||s ES256 signature (64 bytes) into `der`; returns its length.
// The key `pub` gives the width of r and s.
int cose_es256_sig_encode(uint8_t der[COSE_ES256_DER_MAX], const cose_alg_pub *pub,
			  const uint8_t *sig);

// Whether `v` is one of the supported algorithms.
bool cose_alg_supported(int64_t v);

// Walks the pairs of a map item's content in order, label then value, and stops quietly
// at the end. A text label gives `text_label`, any other non-integer label `other_label`
// (both NULL: labels were checked before, and anything but an integer is a broken
// invariant); integer labels go to fn(label, value), whose first error text ends the
// walk.
template <typename Fn>
const char *cose_map_walk(const zbor &content, const char *text_label, const char *other_label,
			  Fn fn)
{
	zbor r = content;
	for (;;) {
		zbor_value label, value;
		if (ZBOR_Next(&label, &r) == ZBOR_END || ZBOR_Next(&value, &r) == ZBOR_END)
			return nullptr;
		ZAS_assert(label.type != ZBOR_ERROR && value.type != ZBOR_ERROR);
		if (label.type != ZBOR_INT) {
			ZAS_assert(text_label != nullptr);
			return label.type == ZBOR_TEXT ? text_label : other_label;
		}
		const char *err = fn(label.val.i64, value);
		if (err != nullptr)
			return err;
	}
}

// ---- keys and key sets ----

struct cose_key_params {
	cose_kty kty;
	cose_alg alg;
	cose_bstr_t kid;
};

#define COSE_KEY_MAGIC 0x726D5E0Eu
// One imported key: the record followed, in the same allocation, by its own copy of the
// key map's content.
struct cose_key {
	uint32_t magic;
	struct cose_key_params params;  // kid views `cbor`
	cose_alg_sec *sec;
	cose_alg_pub *pub;
	zbor_value key;  // the key map, its reader over `cbor`
	TAILQ_ENTRY(cose_key) list;
	uint8_t cbor[];
};

#define COSE_KEYSET_MAGIC 0x60B400FEu
struct cose_keyset {
	uint32_t magic;
	TAILQ_HEAD(cose_key_head, cose_key) keys;  // searched from the head
};

#define COSE_HDR_PARAMS_MAGIC 0x10B4B842u
// What selects a message's key, from its headers.
struct cose_hdr_params {
	uint32_t magic;
	cose_alg alg;     // COSE_ALG__NONE when none
	cose_bstr_t kid;  // a view into the token; absent when none
};

cose_keyset *cose_keyset_alloc(void);
void cose_keyset_free(void *set);
void cose_keyset_fini(cose_keyset *set);
// Precondition: `map` is a map item.
const char *cose_key_params(struct cose_key_params *ckp, const zbor_value *map);
const char *cose_keyset_insert_key(cose_keyset *set, const zbor_value *map);
// Import from a reader over validated bytes; on failure an explanation is appended to
// `msg`, with the key material of the input shown zeroed.
const char *cose_keyset_import_key(zsb *msg, cose_keyset *set, const zbor *reader);
const char *cose_keyset_import(zsb *msg, cose_keyset *set, const zbor *reader);
const cose_key *cose_keyset_search(const cose_keyset *set, const struct cose_hdr_params *chp);
const char *cose_key_verify_init(cose_digest *cd, const cose_key *key);

// ---- messages ----

enum cose_msg_type : int {
	COSE_MSG_TYPE__NONE = 0,
	COSE_MSG_TYPE_SIGN = 98,
	COSE_MSG_TYPE_SIGN1 = 18,
	COSE_MSG_TYPE_ENCRYPT = 96,
	COSE_MSG_TYPE_ENCRYPT0 = 16,
	COSE_MSG_TYPE_MAC = 97,
	COSE_MSG_TYPE_MAC0 = 17,
};

#define COSE_MSG_MAGIC 0xD4147E57u
// A decoded message: every reader points into the caller's token bytes.
struct cose_msg {
	uint32_t magic;
	cose_msg_type type;
	zbor hdr_prot;          // inside the protected-header byte string
	zbor_value hdr_unprot;  // the unprotected-header map
	zbor payload;           // inside the payload byte string
	zbor specific;          // the message array after the payload
};

// Decodes the item `reader` would read next (the reader is not moved); its bytes have
// been imported.
const char *cose_msg(struct cose_msg *msg, const zbor *reader);
bool cose_msg_is_encrypted(const struct cose_msg *msg);
const char *cose_hdr_params(struct cose_hdr_params *chp, const struct cose_msg *msg);
const char *cose_msg_verify(const struct cose_msg *msg, cose_digest *cd);

#endif
