// COSE algorithms: key imports from COSE_Key parameters, the verification context fed
// piece by piece, the final checks and the rule that lets a key verify a message.
// OpenSSL's libcrypto is bound from the loading process.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <cstring>
#include <initializer_list>

#include "cose.h"
#include "zeltrop/zas.h"

namespace {

// The opaque handles are OpenSSL objects under another type name, so a cast is the whole
// conversion. The const is dropped because libcrypto takes plain EVP_PKEY pointers even where it
// just reads the key.
EVP_PKEY *Pkey(const cose_alg_pub *pub)
{
	return reinterpret_cast<EVP_PKEY *>(const_cast<cose_alg_pub *>(pub));
}

cose_alg_pub *Pub(EVP_PKEY *pkey)
{
	return reinterpret_cast<cose_alg_pub *>(pkey);
}

// NULL for EdDSA, whose bytes are collected in `buf` instead of being streamed into a digest.
EVP_MD_CTX *Ctx(const cose_digest *cd)
{
	return reinterpret_cast<EVP_MD_CTX *>(cd->ctx);
}

// An absent view (both pointers NULL) has length 0. Callers that must tell absent from present
// test `b` first.
size_t Len(const cose_bstr_t &v)
{
	return static_cast<size_t>(v.e - v.b);
}

// cose_digest_fini zeroes the magic number, so a context used after its release stops here as well
// as one that was never set up.
void CheckDigest(const cose_digest *cd)
{
	ZAS_check_obj(cd, COSE_DIGEST_MAGIC);
}

// A failed call leaves its reasons on the thread's error queue; they are not ours to
// report, and must not be blamed on a later call.
const char *Refuse(const char *text)
{
	ERR_clear_error();
	return text;
}

// The texts of one byte-string parameter.
struct BstrLabel {
	// In the RSA table the position, not this field, selects the entry: RsaParams indexes it by
	// -label - 1.
	int64_t label;
	const char *twice;
	const char *type;
	const char *empty;
};

// The duplicate test comes first, so a second occurrence is reported as such whatever its type.
// Refusing an empty string keeps the rule that a non-NULL `b` means present with at least one
// byte. The result is a view into the key map, not a copy, and must not outlive it.
const char *ReadBstr(cose_bstr_t *dst, const BstrLabel &l, const zbor_value &v)
{
	if (dst->b != nullptr)
		return l.twice;
	if (v.type != ZBOR_DATA)
		return l.type;
	if (v.val.data.len == 0)
		return l.empty;
	dst->b = v.val.data.ptr;
	dst->e = v.val.data.ptr + v.val.data.len;
	return nullptr;
}

// The key map's integer labels (the common parameters refused every other label).
template <typename Fn>
const char *ForEachParam(const zbor_value *map, Fn fn)
{
	ZAS_assert(map != nullptr && map->type == ZBOR_MAP);
	return cose_map_walk(map->val.zbor, nullptr, nullptr, fn);
}

// Label 3 of an OKP or EC2 key (already checked by the common parameters).
void RecordAlg(cose_alg *alg, const zbor_value &v)
{
	// Any other value leaves the field as it was, normally COSE_ALG__NONE from the memset. The
	// importers then decide: cose_eddsa_import refuses a key with no algorithm, while
	// cose_es256_import goes on if the curve is given.
	if (v.type == ZBOR_INT && cose_alg_supported(v.val.i64))
		*alg = static_cast<cose_alg>(v.val.i64);
}

// Reads big-endian bytes, the order COSE uses for its integers. The caller owns the result, and
// must use BN_clear_free if it holds a secret.
BIGNUM *Bignum(const uint8_t *b, size_t len)
{
	BIGNUM *bn = BN_bin2bn(b, static_cast<int>(len), nullptr);
	ZAS_assert_text(bn != nullptr, "BN_bin2bn() out of memory");
	return bn;
}

// ---- ES256 ----

const BstrLabel kEc2X = {-2, "More than one EC2 x-coordinate (x)",
			 "Unexpected CBOR type for EC2 x-coordinate (x)",
			 "Empty EC2 x-coordinate (x)"};
const BstrLabel kEc2Y = {-3, "More than one EC2 y-coordinate (y)",
			 "Unexpected CBOR type for EC2 y-coordinate (y)",
			 "Empty EC2 y-coordinate (y)"};
const BstrLabel kEc2D = {-4, "More than one EC2 private key (d)",
			 "Unexpected CBOR type for EC2 private key (d)",
			 "Empty EC2 private key (d)"};

// Collects the parameters without judging whether they suffice for a key; that is left to
// cose_es256_import and Es256PublicKey. The views in `p` point into the map.
const char *Ec2Params(ec2_params *p, const zbor_value *map)
{
	memset(p, 0, sizeof *p);
	// Absence of y has its own marker, set explicitly so that nothing depends on ZBOR_END being
	// zero.
	p->y_type = ZBOR_END;
	return ForEachParam(map, [p](int64_t label, const zbor_value &v) -> const char * {
		switch (label) {
		case 3: RecordAlg(&p->alg, v); return nullptr;
		case -1:
			if (p->crv != COSE_EC2_CURVE__NONE)
				return "More than one EC2 curve (crv)";
			if (v.type != ZBOR_INT)
				return "Unexpected CBOR type for EC2 curve (crv)";
			// The registered curves 1 to 3 pass here. cose_es256_import then narrows them to
			// P-256, so curve 2 is refused there with a different text than curve 4 is here.
			if (v.val.i64 < 1 || v.val.i64 > 3)
				return "Unsupported EC2 curve (crv)";
			p->crv = static_cast<cose_ec2_curve>(v.val.i64);
			return nullptr;
		case -2: return ReadBstr(&p->x, kEc2X, v);
		case -3:
			// A sign given as a boolean leaves `y.b` NULL, so the duplicate test has to look at
			// `y_type`; it catches a boolean followed by a byte string and the reverse.
			if (p->y_type != ZBOR_END)
				return kEc2Y.twice;
			if (v.type == ZBOR_BOOL) {
				p->y_type = ZBOR_BOOL;
				p->y_sign = v.val.b;
				return nullptr;
			}
			// Duplicates were excluded above, so a failure here can just be the wrong type or an
			// empty string, which the last line of this case tells apart.
			if (ReadBstr(&p->y, kEc2Y, v) == nullptr) {
				p->y_type = ZBOR_DATA;
				return nullptr;
			}
			return v.type != ZBOR_DATA ? kEc2Y.type : kEc2Y.empty;
		case -4: return ReadBstr(&p->d, kEc2D, v);
		// Labels such as kty (1) and kid (2) belong to the common parameters, and unknown ones are
		// ignored.
		default: return nullptr;
		}
	});
}

// The P-256 public key of the point (x, y).
const char *Es256PublicKey(const ec2_params &p, EVP_PKEY **out)
{
	// Every input check comes before the first allocation, so these early returns have nothing to
	// release.
	if (p.x.b == nullptr)
		return "Missing EC2 x-coordinate";
	if (p.y_type == ZBOR_END)
		return "Missing EC2 y-coordinate";
	if (p.y_type == ZBOR_BOOL)
		return "Unsupported EC2 compressed y-coordinate";
	// Coordinates are fixed-width: one with a leading zero byte must keep it, and a 31-byte form
	// is refused. The BN_bin2bn calls below read exactly 32 bytes and rely on this.
	if (Len(p.x) != 32)
		return "Wrong x-coordinate length";
	if (Len(p.y) != 32)
		return "Wrong y-coordinate length";
	EC_KEY *ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
	ZAS_assert_text(ec != nullptr, "EC_KEY_new_by_curve_name() out of memory");
	const EC_GROUP *group = EC_KEY_get0_group(ec);
	EC_POINT *point = EC_POINT_new(group);
	ZAS_assert_text(point != nullptr, "EC_POINT_new() out of memory");
	BN_CTX *bnc = BN_CTX_new();
	ZAS_assert_text(bnc != nullptr, "BN_CTX_new() out of memory");
	BN_CTX_start(bnc);
	BIGNUM *x = BN_CTX_get(bnc);
	BIGNUM *y = BN_CTX_get(bnc);
	// Once BN_CTX_get fails, later calls on the same context fail too, so testing the last result
	// covers both.
	ZAS_assert_text(y != nullptr, "BN_CTX_get() out of memory");
	ZAS_assert(BN_bin2bn(p.x.b, 32, x) != nullptr && BN_bin2bn(p.y.b, 32, y) != nullptr);
	const char *err = nullptr;
	EVP_PKEY *pkey = nullptr;
	// libcrypto also checks here that the point satisfies the curve equation, so coordinates off
	// the curve end in this error.
	if (EC_POINT_set_affine_coordinates(group, point, x, y, bnc) != 1) {
		err = "Could not set ES256 coordinates";
	} else if (EC_KEY_set_public_key(ec, point) != 1) {
		err = "Could not set ES256 public key";
	} else {
		pkey = EVP_PKEY_new();
		ZAS_assert_text(pkey != nullptr, "EVP_PKEY_new() out of memory");
		// Ownership of `ec` moves to `pkey` on success alone. After a failure both are still ours:
		// `pkey` is freed here and `ec` at the end.
		if (EVP_PKEY_assign(pkey, EVP_PKEY_EC, ec) != 1) {
			err = "Could not assign ES256 EC key";
			EVP_PKEY_free(pkey);
			pkey = nullptr;
		} else {
			ec = nullptr;  // the EVP key owns it now
		}
	}
	BN_CTX_end(bnc);
	BN_CTX_free(bnc);
	// EC_KEY_set_public_key took a copy, so the point is released on success too. `ec` is NULL by
	// then if the EVP key took it, and freeing NULL does nothing.
	EC_POINT_free(point);
	EC_KEY_free(ec);
	*out = pkey;
	return err != nullptr ? Refuse(err) : nullptr;
}

// ---- EdDSA ----

const BstrLabel kOkpX = {-2, "More than one OKP public key (x)",
			 "Unexpected CBOR type for OKP public key (x)", "Empty OKP public key (x)"};
const BstrLabel kOkpD = {-4, "More than one OKP private key (d)",
			 "Unexpected CBOR type for OKP private key (d)",
			 "Empty OKP private key (d)"};

// Same scheme as Ec2Params, for an Edwards-curve key. The curve decides the expected key length,
// which is checked in cose_eddsa_import since the map may give x or d before crv.
const char *OkpParams(okp_params *p, const zbor_value *map)
{
	memset(p, 0, sizeof *p);
	return ForEachParam(map, [p](int64_t label, const zbor_value &v) -> const char * {
		switch (label) {
		case 3: RecordAlg(&p->alg, v); return nullptr;
		case -1:
			if (p->crv != COSE_OKP_CURVE__NONE)
				return "More than one OKP curve (crv)";
			if (v.type != ZBOR_INT)
				return "Unexpected CBOR type for OKP curve (crv)";
			if (v.val.i64 != COSE_OKP_CURVE_ED25519 &&
			    v.val.i64 != COSE_OKP_CURVE_ED448)
				return "Unsupported OKP curve (crv)";
			p->crv = static_cast<cose_okp_curve>(v.val.i64);
			return nullptr;
		case -2: return ReadBstr(&p->x, kOkpX, v);
		case -4: return ReadBstr(&p->d, kOkpD, v);
		default: return nullptr;
		}
	});
}

// Whether the Edwards point encoded in `x` (an Ed25519 or Ed448 public key, its length
// already checked) has small order. No key pair has such a public key, and under one a
// signature that no secret made verifies: with R a small-order point and S zero, the
// check holds for every message whose hash sends the key's multiple to -R. Those points
// have y in {0, 1, -1} and, on Ed25519, the two y of its points of order 8; y may be
// written unreduced, and the sign of x plays no part.
bool EdwardsSmallOrder(int type, const uint8_t *x)
{
	// The y of a point of order 8 on Ed25519, little-endian; the other one is p - y8.
	static const uint8_t kY8[32] = {
	    0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
	    0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
	    0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05,
	};
	// Ed25519 packs y and the sign of x into 32 bytes, with the sign in the top bit. Ed448 uses 57
	// bytes with the sign in the last one, so its y is the first 56 and needs no masking.
	const bool ed25519 = type == EVP_PKEY_ED25519;
	uint8_t ybytes[56];
	const size_t ylen = ed25519 ? 32 : 56;
	memcpy(ybytes, x, ylen);
	if (ed25519)
		ybytes[31] &= 0x7f;  // the sign of x
	BN_CTX *bnc = BN_CTX_new();
	ZAS_assert_text(bnc != nullptr, "BN_CTX_new() out of memory");
	BN_CTX_start(bnc);
	BIGNUM *y = BN_CTX_get(bnc);
	BIGNUM *p = BN_CTX_get(bnc);
	BIGNUM *t = BN_CTX_get(bnc);
	ZAS_assert_text(t != nullptr, "BN_CTX_get() out of memory");
	ZAS_assert(BN_lebin2bn(ybytes, static_cast<int>(ylen), y) != nullptr);
	// p = 2^255 - 19, or 2^448 - 2^224 - 1
	BN_zero(p);
	ZAS_assert(BN_set_bit(p, ed25519 ? 255 : 448) == 1);
	if (ed25519) {
		ZAS_assert(BN_sub_word(p, 19) == 1);
	} else {
		BN_zero(t);
		ZAS_assert(BN_set_bit(t, 224) == 1 && BN_sub(p, p, t) == 1 &&
			   BN_sub_word(p, 1) == 1);
	}
	// Brings every encoding into 0..p-1, so that values written unreduced are recognised: on
	// Ed25519 the bytes of p become 0 and those of p + 1 become 1.
	ZAS_assert(BN_nnmod(y, y, p, bnc) == 1);
	bool small = BN_is_zero(y) || BN_is_one(y);
	// `p` holds p - 1 from here until the Ed25519 branch adds the 1 back; p - y8 would come out
	// one too low without that step.
	ZAS_assert(BN_sub_word(p, 1) == 1);  // -1
	small = small || BN_cmp(y, p) == 0;
	if (!small && ed25519) {
		ZAS_assert(BN_lebin2bn(kY8, static_cast<int>(sizeof kY8), t) != nullptr);
		small = BN_cmp(y, t) == 0;
		ZAS_assert(BN_add_word(p, 1) == 1 && BN_sub(t, p, t) == 1);
		small = small || BN_cmp(y, t) == 0;
	}
	BN_CTX_end(bnc);
	BN_CTX_free(bnc);
	return small;
}

// ---- PS256 ----

const BstrLabel kRsaLabels[] = {
    {-1, "More than one RSA modulus (n)", "Unexpected CBOR type for RSA modulus (n)",
     "Empty RSA modulus (n)"},
    {-2, "More than one RSA public exponent (e)",
     "Unexpected CBOR type for RSA public exponent (e)", "Empty RSA public exponent (e)"},
    {-3, "More than one RSA private exponent (d)",
     "Unexpected CBOR type for RSA private exponent (d)", "Empty RSA private exponent (d)"},
    {-4, "More than one RSA prime factor (p)", "Unexpected CBOR type for RSA prime factor (p)",
     "Empty RSA prime factor (p)"},
    {-5, "More than one RSA prime factor (q)", "Unexpected CBOR type for RSA prime factor (q)",
     "Empty RSA prime factor (q)"},
    {-6, "More than one RSA d mod (p - 1) (dP)", "Unexpected CBOR type for RSA d mod (p - 1) (dP)",
     "Empty RSA d mod (p - 1) (dP)"},
    {-7, "More than one RSA d mod (q - 1) (dQ)", "Unexpected CBOR type for RSA d mod (q - 1) (dQ)",
     "Empty RSA d mod (q - 1) (dQ)"},
    {-8, "More than one RSA CRT coefficient (qInv)",
     "Unexpected CBOR type for RSA CRT coefficient (qInv)", "Empty RSA CRT coefficient (qInv)"},
};

// All eight parameters are checked for type, emptiness and repetition, although cose_ps256_import
// builds the key from n and e alone.
const char *RsaParams(rsa_params *p, const zbor_value *map)
{
	memset(p, 0, sizeof *p);
	// The order must match both kRsaLabels and the label numbers: label -1 is index 0 (n) and
	// label -8 is index 7 (qInv).
	cose_bstr_t *fields[] = {&p->n, &p->e, &p->d, &p->p, &p->q, &p->dP, &p->dQ, &p->qInv};
	return ForEachParam(map, [&fields](int64_t label, const zbor_value &v) -> const char * {
		if (label <= -1 && label >= -8)
			return ReadBstr(fields[-label - 1], kRsaLabels[-label - 1], v);
		switch (label) {
		// These labels describe RSA keys with more than two primes, which are refused outright
		// instead of being ignored like unknown labels.
		case -9: return "Unsupported RSA other prime infos parameter (other)";
		case -10: return "Unsupported RSA prime factor (r_i)";
		case -11: return "Unsupported RSA d mod (r_i - 1) (d_i)";
		case -12: return "Unsupported RSA CRT coefficient (t_i)";
		default: return nullptr;
		}
	});
}

// A digest context for `pub`, verifying with SHA-256; NULL when its set-up fails.
EVP_MD_CTX *VerifyContext(EVP_PKEY *pkey, EVP_PKEY_CTX **pctx)
{
	// The caller owns the returned context. What `pctx` receives belongs to that context and is
	// not freed separately; a caller with nothing to configure passes NULL.
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	ZAS_assert_text(ctx != nullptr, "EVP_MD_CTX_new() out of memory");
	if (EVP_DigestVerifyInit(ctx, pctx, EVP_sha256(), nullptr, pkey) != 1) {
		EVP_MD_CTX_free(ctx);
		return nullptr;
	}
	return ctx;
}

// Recomputes the tag over the bytes fed and compares. The context is finalized by this, so one
// set-up serves one verification.
const char *VerifyHmac(cose_digest *cd, const uint8_t *sig, size_t len)
{
	ZAS_assert(cd->sec != nullptr && cd->buf_used == 0 && cd->ctx != nullptr);
	// The key's algorithm fixes the tag length, not the one the message names. HMAC 256/64 is the
	// first 8 bytes of the 32-byte HMAC-SHA-256 value, hence the shortened comparison below.
	const size_t want = cd->alg == COSE_ALG_HMAC256_64 ? 8 : 32;
	if (len != want)
		return "Wrong HMAC256 signature length";
	uint8_t mac[32];
	size_t mac_len = sizeof mac;
	ZAS_assert(EVP_DigestSignFinal(Ctx(cd), mac, &mac_len) == 1 && mac_len == 32);
	// Constant-time comparison: an ordinary memcmp could reveal through its timing how many
	// leading bytes of a guessed tag are right.
	const bool same = CRYPTO_memcmp(mac, sig, want) == 0;
	// The computed value is a valid tag for this message, so it is wiped from the stack whether or
	// not the comparison succeeded.
	OPENSSL_cleanse(mac, sizeof mac);
	return same ? nullptr : "Wrong HMAC256 signature";
}

const char *VerifyEddsa(cose_digest *cd, const uint8_t *sig, size_t len)
{
	// At least one byte must have been collected. This also excludes the overflow marker -1, which
	// would turn into a huge length in the cast below; cose_alg_verify has already returned for
	// it.
	ZAS_assert(cd->pub != nullptr && cd->buf_used >= 1 && cd->ctx == nullptr);
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	ZAS_assert_text(ctx != nullptr, "EVP_MD_CTX_new() out of memory");
	const char *err = nullptr;
	// No digest is named because Ed25519 and Ed448 hash internally. They need the whole message at
	// once, which is why cose_digest_update collects it in `buf`; a signature of the wrong length
	// fails in EVP_DigestVerify.
	if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, Pkey(cd->pub)) != 1)
		err = "Could not initialize EdDSA digest";
	else if (EVP_DigestVerify(ctx, sig, len, cd->buf, static_cast<size_t>(cd->buf_used)) != 1)
		err = "Wrong EdDSA signature";
	EVP_MD_CTX_free(ctx);
	return err != nullptr ? Refuse(err) : nullptr;
}

const char *VerifyPs256(cose_digest *cd, const uint8_t *sig, size_t len)
{
	// A streaming algorithm never touches the collect buffer, so a nonzero `buf_used` would mean
	// that bytes were fed before the digest context existed.
	ZAS_assert(cd->pub != nullptr && cd->ctx != nullptr && cd->buf_used == 0);
	if (EVP_DigestVerifyFinal(Ctx(cd), sig, len) != 1)
		return Refuse("Wrong PS256 signature");
	return nullptr;
}

const char *VerifyEs256(cose_digest *cd, const uint8_t *sig, size_t len)
{
	ZAS_assert(cd->pub != nullptr && cd->ctx != nullptr && cd->buf_used == 0);
	// COSE carries r and s as two 32-byte halves, while libcrypto expects a DER structure. The
	// length must be settled first, since the encoder reads 64 bytes unconditionally.
	if (len != 64)
		return "Wrong ES256 signature length";
	uint8_t der[COSE_ES256_DER_MAX];
	const int der_len = cose_es256_sig_encode(der, cd->pub, sig);
	if (EVP_DigestVerifyFinal(Ctx(cd), der, static_cast<size_t>(der_len)) != 1)
		return Refuse("Wrong ES256 signature");
	return nullptr;
}

void Feed(cose_digest *cd, const uint8_t *head, size_t head_len, const void *bytes, size_t len)
{
	cose_digest_update(cd, head, head_len);
	// cose_digest_update insists on a non-NULL pointer even for zero bytes, and an empty item may
	// come with none.
	if (len > 0)
		cose_digest_update(cd, bytes, len);
}

}  // namespace

bool cose_alg_supported(int64_t v)
{
	// Compares the full 64-bit value, so a number outside the range of int is refused before
	// RecordAlg casts it to the enum.
	switch (v) {
	case COSE_ALG_ED448:
	case COSE_ALG_PS256:
	case COSE_ALG_ED25519:
	case COSE_ALG_ESP256:
	case COSE_ALG_EDDSA:
	case COSE_ALG_ES256:
	case COSE_ALG_HMAC256_64:
	case COSE_ALG_HMAC256: return true;
	default: return false;
	}
}

// ---- HMAC 256 ----

const char *cose_hmac256_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
				const zbor_value *map)
{
	ZAS_assert(sec != nullptr && pub != nullptr);
	if (kty != COSE_KTY_SYMMETRIC)
		return "Wrong key type (kty) for HMAC 256 algoritm";
	symmetric_params p{};
	static const BstrLabel kK = {-1, "More than one symmetric key (k)",
				     "Unexpected CBOR type for symmetric key (k)",
				     "Empty symmetric key (k)"};
	const char *err = ForEachParam(map, [&p](int64_t label, const zbor_value &v) {
		// Label 3 is not recorded here: HMAC 256 and HMAC 256/64 take the same kind of key, and
		// the tag length follows later from the algorithm in the digest.
		return label == kK.label ? ReadBstr(&p.k, kK, v) : nullptr;
	});
	if (err != nullptr)
		return err;
	if (p.k.b == nullptr)
		return "Missing key (k) for HMAC 256 algoritm";
	// Both variants need exactly 32 bytes; shorter and longer keys are refused, not padded or
	// hashed down.
	if (Len(p.k) != 32)
		return "Wrong key length for HMAC 256 algoritm";
	EVP_PKEY *pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, p.k.b, 32);
	if (pkey == nullptr)
		return Refuse("Could not create HMAC 256 secret key");
	*sec = reinterpret_cast<cose_alg_sec *>(pkey);
	*pub = Pub(pkey);
	return nullptr;
}

void cose_hmac256_free(cose_alg_sec *sec, cose_alg_pub *pub)
{
	ZAS_assert(sec != nullptr || pub != nullptr);
	// The import hands out one EVP_PKEY under both names with a single reference, so it is freed
	// once. Freeing each handle would release it twice.
	ZAS_assert(reinterpret_cast<void *>(sec) == reinterpret_cast<void *>(pub));
	EVP_PKEY_free(Pkey(pub));
}

const char *cose_hmac256_verify_init(cose_digest *cd, cose_alg_pub *pub)
{
	CheckDigest(cd);
	ZAS_check_nonzero(pub);
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	ZAS_assert_text(ctx != nullptr, "EVP_MD_CTX_new() out of memory");
	// An HMAC is checked by computing it again, so the context is set up for signing, not
	// verifying.
	if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, Pkey(pub)) != 1) {
		EVP_MD_CTX_free(ctx);
		return Refuse("Could not initialize HMAC 256 digest");
	}
	cd->ctx = reinterpret_cast<cose_alg_ctx *>(ctx);
	// Setting `sec` and leaving `pub` NULL is what makes cose_digest_update choose the signing
	// calls, matching the context made above.
	cd->sec = reinterpret_cast<cose_alg_sec *>(pub);
	return nullptr;
}

// ---- ES256, ESP256 ----

const char *cose_es256_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
			      const zbor_value *map)
{
	ZAS_assert(sec != nullptr && pub != nullptr);
	if (kty != COSE_KTY_EC2)
		return "Wrong key type (kty) for ES256 algoritm";
	ec2_params p;
	const char *err = Ec2Params(&p, map);
	if (err != nullptr)
		return err;
	// ESP256 implies its curve, so crv may be missing for that algorithm alone. A key naming
	// ES256, or no algorithm, must give it.
	if (p.crv == COSE_EC2_CURVE__NONE && p.alg != COSE_ALG_ESP256)
		return "Missing curve (crv) for ES256 algoritm";
	if (p.crv != COSE_EC2_CURVE__NONE && p.crv != COSE_EC2_CURVE_P256)
		return "Unsupported curve (crv) for ES256 algoritm";
	BIGNUM *d = nullptr;
	if (p.d.b != nullptr) {
		if (Len(p.d) != 32)
			return "Wrong private key length for ES256 algoritm";
		// From here on `d` is owned and has to be released on each failing path; on success it
		// becomes the secret handle.
		d = Bignum(p.d.b, 32);
	}
	EVP_PKEY *pkey = nullptr;
	err = Es256PublicKey(p, &pkey);
	if (err != nullptr) {
		// A key with a private part reports this text for any failure of its public part, a
		// missing x as well as a coordinate of the wrong length.
		if (d != nullptr) {
			BN_clear_free(d);
			return "Not implemented: derive ES256 public key";
		}
		return err;
	}
	*sec = reinterpret_cast<cose_alg_sec *>(d);
	*pub = Pub(pkey);
	return nullptr;
}

void cose_es256_free(cose_alg_sec *sec, cose_alg_pub *pub)
{
	ZAS_assert(sec != nullptr || pub != nullptr);
	// The secret is a bare BIGNUM here, not an EVP key, and is wiped as it is freed. It is NULL
	// for a key imported without d, which BN_clear_free accepts.
	BN_clear_free(reinterpret_cast<BIGNUM *>(sec));
	EVP_PKEY_free(Pkey(pub));
}

const char *cose_es256_verify_init(cose_digest *cd, cose_alg_pub *pub)
{
	CheckDigest(cd);
	ZAS_check_nonzero(pub);
	// The ES256 import makes nothing but P-256 keys, so a handle of another kind is a broken
	// invariant and not an input error.
	ZAS_assert(EVP_PKEY_get_base_id(Pkey(pub)) == EVP_PKEY_EC &&
		   EVP_PKEY_get_bits(Pkey(pub)) == 256);
	EVP_MD_CTX *ctx = VerifyContext(Pkey(pub), nullptr);
	if (ctx == nullptr)
		return Refuse("Could not initialize ES256 digest");
	cd->ctx = reinterpret_cast<cose_alg_ctx *>(ctx);
	cd->pub = pub;
	return nullptr;
}

int cose_es256_sig_encode(uint8_t der[COSE_ES256_DER_MAX], const cose_alg_pub *pub,
			  const uint8_t *sig)
{
	ZAS_assert(der != nullptr && pub != nullptr && sig != nullptr);
	// 256 bits give (256 + 7) / 8 = 32, the width the loop below has built in.
	const int width = (EVP_PKEY_get_bits(Pkey(pub)) + 7) / 8;
	ZAS_assert(width == 32);
	// SEQUENCE { INTEGER r, INTEGER s }, each the shortest two's-complement form of an
	// unsigned 32-byte half, as i2d_ECDSA_SIG writes it, without BIGNUMs in between.
	size_t at = 2;
	for (const uint8_t *half : {sig, sig + 32}) {
		size_t skip = 0;
		// DER integers carry no redundant leading zeros. A half that is zero throughout stops at
		// 32 and is written as the single byte 00.
		while (skip < 32 && half[skip] == 0)
			skip++;
		const bool zero = skip == 32;
		// DER integers are signed, so a top bit of 1 would read as negative and needs a 00 in
		// front. A half starting with 0x80 gives length 33; one starting with 00 7f gives length
		// 31 and no padding.
		const bool pad = !zero && (half[skip] & 0x80) != 0;
		const size_t len = zero ? 1 : 32 - skip + (pad ? 1 : 0);
		der[at++] = 0x02;
		der[at++] = static_cast<uint8_t>(len);
		if (zero || pad)
			der[at++] = 0x00;
		if (!zero) {
			memcpy(der + at, half + skip, 32 - skip);
			at += 32 - skip;
		}
	}
	// The longest result is 2 + 2 * (2 + 33) = 72 bytes. The content, at most 70, stays under
	// 0x80, so the one length byte reserved at the start is enough.
	ZAS_assert(at <= COSE_ES256_DER_MAX && at - 2 < 0x80);
	der[0] = 0x30;
	der[1] = static_cast<uint8_t>(at - 2);
	return static_cast<int>(at);
}

// ---- EdDSA, Ed25519, Ed448 ----

const char *cose_eddsa_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
			      const zbor_value *map)
{
	ZAS_assert(sec != nullptr && pub != nullptr);
	if (kty != COSE_KTY_OKP)
		return "Wrong key type (kty) for EdDSA algoritm";
	okp_params p;
	const char *err = OkpParams(&p, map);
	if (err != nullptr)
		return err;
	cose_okp_curve crv;
	// Ed25519 and Ed448 name their curve, so crv may be missing but must not contradict it. EdDSA
	// covers both curves and depends on crv.
	switch (p.alg) {
	case COSE_ALG_ED25519:
		if (p.crv != COSE_OKP_CURVE__NONE && p.crv != COSE_OKP_CURVE_ED25519)
			return "Wrong curve (crv) for Ed25519 algorithm";
		crv = COSE_OKP_CURVE_ED25519;
		break;
	case COSE_ALG_ED448:
		if (p.crv != COSE_OKP_CURVE__NONE && p.crv != COSE_OKP_CURVE_ED448)
			return "Wrong curve (crv) for Ed448 algorithm";
		crv = COSE_OKP_CURVE_ED448;
		break;
	case COSE_ALG_EDDSA:
		if (p.crv == COSE_OKP_CURVE__NONE)
			return "Missing curve (crv) for EdDSA algoritm";
		crv = p.crv;
		break;
	default: return "EdDSA algorithm not handled";
	}
	// An Ed448 key is 57 bytes, one more than its 448-bit coordinate needs, because the sign of x
	// has a byte to itself.
	const size_t key_len = crv == COSE_OKP_CURVE_ED25519 ? 32 : 57;
	const int type = crv == COSE_OKP_CURVE_ED25519 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448;
	EVP_PKEY *priv = nullptr;
	if (p.d.b != nullptr) {
		if (Len(p.d) != key_len)
			return "Wrong private key length";
		// Checked before the private key is made, so nothing needs releasing here and `x`, if
		// present, has the right length for the code after this block.
		if (p.x.b != nullptr && Len(p.x) != key_len)
			return "Wrong public key length";
		priv = EVP_PKEY_new_raw_private_key(type, nullptr, p.d.b, key_len);
		if (priv == nullptr)
			return Refuse("Could not import EdDSA private key");
		if (p.x.b == nullptr) {
			EVP_PKEY_free(priv);
			return "EdDSA public key derivation not implemented";
		}
	} else if (p.x.b == nullptr) {
		return "Missing OKP public key (x)";
	} else if (Len(p.x) != key_len) {
		return "Wrong public key length";
	}
	// A small-order point is treated just like a key libcrypto rejects and gets the same text. The
	// length checks above must come first, as EdwardsSmallOrder reads a full key from `x`.
	EVP_PKEY *pkey = EdwardsSmallOrder(type, p.x.b)
			     ? nullptr
			     : EVP_PKEY_new_raw_public_key(type, nullptr, p.x.b, key_len);
	if (pkey == nullptr) {
		EVP_PKEY_free(priv);
		return Refuse("Could not import EdDSA public key");
	}
	*sec = reinterpret_cast<cose_alg_sec *>(priv);
	*pub = Pub(pkey);
	return nullptr;
}

void cose_eddsa_free(cose_alg_sec *sec, cose_alg_pub *pub)
{
	ZAS_assert(sec != nullptr || pub != nullptr);
	// Unlike HMAC, the private and public parts are separate EVP keys with a reference each. `sec`
	// is NULL for a key without d.
	ZAS_assert(reinterpret_cast<void *>(sec) != reinterpret_cast<void *>(pub));
	EVP_PKEY_free(reinterpret_cast<EVP_PKEY *>(sec));
	EVP_PKEY_free(Pkey(pub));
}

const char *cose_eddsa_verify_init(cose_digest *cd, cose_alg_pub *pub)
{
	CheckDigest(cd);
	ZAS_check_nonzero(pub);
	// `alg` must already be set in `cd`: the first check wants an Edwards key, the second that it
	// fits this algorithm, so an Ed25519 algorithm with an Ed448 handle stops here.
	ZAS_assert(cose_eddsa_match(COSE_ALG__NONE, pub));
	ZAS_assert(cose_alg_match(cd->alg, cd->alg, pub));
	// `ctx` stays NULL, which tells cose_digest_update to collect into `buf`. The caller must
	// therefore supply a buffer that holds the whole structure.
	cd->pub = pub;
	return nullptr;
}

// ---- PS256 ----

const char *cose_ps256_import(cose_alg_sec **sec, cose_alg_pub **pub, cose_kty kty,
			      const zbor_value *map)
{
	ZAS_assert(sec != nullptr && pub != nullptr);
	if (kty != COSE_KTY_RSA)
		return "Wrong key type (kty) for RSA algoritm";
	rsa_params p;
	const char *err = RsaParams(&p, map);
	if (err != nullptr)
		return err;
	if (p.n.b == nullptr)
		return "Missing RSA modulus";
	if (p.e.b == nullptr)
		return "Missing RSA public exponent";
	BIGNUM *n = Bignum(p.n.b, Len(p.n));
	BIGNUM *e = Bignum(p.e.b, Len(p.e));
	RSA *rsa = RSA_new();
	ZAS_assert_text(rsa != nullptr, "RSA_new() out of memory");
	// On success the RSA object owns `n` and `e`, and RSA_free releases them on the later error
	// paths. On failure they are still ours and are freed one by one.
	if (RSA_set0_key(rsa, n, e, nullptr) != 1) {
		BN_free(n);
		BN_free(e);
		RSA_free(rsa);
		return Refuse("Could not set RSA public key");
	}
	// Counts the significant bits of the modulus, so leading zero bytes in the map do not make a
	// short key pass.
	if (RSA_bits(rsa) < 2048) {
		RSA_free(rsa);
		return "RSA key too small";
	}
	// An even exponent, or one of 1, is no RSA key: with e = 1 anyone can compute a
	// signature that verifies, since verifying then raises the signature to the power 1.
	if (!BN_is_odd(e) || BN_is_one(e) || BN_cmp(e, n) >= 0) {
		RSA_free(rsa);
		return "Invalid RSA public exponent (e)";
	}
	EVP_PKEY *pkey = EVP_PKEY_new();
	ZAS_assert_text(pkey != nullptr, "EVP_PKEY_new() out of memory");
	if (EVP_PKEY_assign(pkey, EVP_PKEY_RSA, rsa) != 1) {
		RSA_free(rsa);
		EVP_PKEY_free(pkey);
		return Refuse("Could not assign PS256 RSA key");
	}
	*sec = nullptr;
	*pub = Pub(pkey);
	return nullptr;
}

void cose_ps256_free(cose_alg_sec *sec, cose_alg_pub *pub)
{
	// The import keeps no private part even when the map has one, so `sec` is NULL for each PS256
	// key.
	ZAS_assert(sec == nullptr && pub != nullptr);
	EVP_PKEY_free(Pkey(pub));
}

const char *cose_ps256_verify_init(cose_digest *cd, cose_alg_pub *pub)
{
	CheckDigest(cd);
	ZAS_check_nonzero(pub);
	ZAS_assert(EVP_PKEY_get_base_id(Pkey(pub)) == EVP_PKEY_RSA);
	EVP_PKEY_CTX *pctx = nullptr;
	EVP_MD_CTX *ctx = VerifyContext(Pkey(pub), &pctx);
	if (ctx == nullptr)
		return Refuse("Could not initialize PS256 digest");
	// No salt length and no MGF1 digest: the library's defaults for verification (any
	// salt length, MGF1 with the message digest) accept RFC 8230's 32-byte salt.
	if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1) {
		EVP_MD_CTX_free(ctx);
		return Refuse("Could not configure RSA-PSS padding");
	}
	cd->ctx = reinterpret_cast<cose_alg_ctx *>(ctx);
	cd->pub = pub;
	return nullptr;
}

// ---- the verification context ----

void cose_digest_update(cose_digest *cd, const void *bytes, size_t len)
{
	CheckDigest(cd);
	ZAS_check_nonzero(bytes);
	// Exactly one handle is set by the algorithm's verify_init: `sec` for HMAC, `pub` for the
	// signatures. Feeding before that set-up ends here.
	ZAS_assert((cd->pub == nullptr) != (cd->sec == nullptr));
	if (len == 0)
		return;
	// The copy is made before the bytes are used, so it stays complete even when the collect
	// buffer overflows.
	if (cd->dbg != nullptr)
		ZSB_bcat(cd->dbg, bytes, static_cast<ssize_t>(len));
	if (cd->ctx != nullptr) {
		const int rc = cd->pub != nullptr ? EVP_DigestVerifyUpdate(Ctx(cd), bytes, len)
						  : EVP_DigestSignUpdate(Ctx(cd), bytes, len);
		ZAS_assert(rc == 1);
		return;
	}
	ZAS_check_nonzero(cd->buf);
	// The overflow is sticky: a later, shorter piece that would fit must not be appended after a
	// gap. cose_alg_verify reports it in the end.
	if (cd->buf_used < 0)
		return;
	const auto used = static_cast<size_t>(cd->buf_used);
	// `used` never exceeds `buf_len`, so the subtraction cannot wrap, whereas used + len could.
	// With a capacity of 100 and 90 used, 10 bytes fit and 11 overflow.
	if (len > cd->buf_len - used) {
		cd->buf_used = -1;
		return;
	}
	memcpy(cd->buf + used, bytes, len);
	cd->buf_used += static_cast<ssize_t>(len);
}

void cose_digest_update_array(cose_digest *cd, uint64_t count)
{
	uint8_t head[ZBOB_HEAD_MAX];
	// Feeds the array head alone; the caller follows it with `count` items, or the bytes checked
	// would not be the structure that was signed.
	cose_digest_update(cd, head, ZBOB_FormatArray(head, count));
}

void cose_digest_update_txt(cose_digest *cd, const char *b, const char *e)
{
	ZAS_assert(b != nullptr && e >= b);
	uint8_t head[ZBOB_HEAD_MAX];
	const auto len = static_cast<size_t>(e - b);
	Feed(cd, head, ZBOB_FormatText(head, len), b, len);
}

void cose_digest_update_cbor(cose_digest *cd, const zbor *reader)
{
	uint8_t head[ZBOB_HEAD_MAX];
	if (reader == nullptr) {
		// The head alone still counts: an empty byte string is an item of the signed structure,
		// and leaving it out would change the bytes being verified.
		cose_digest_update(cd, head, ZBOB_FormatData(head, 0));
		return;
	}
	ZAS_check_obj(reader, ZBOR_MAGIC);
	// The remaining bytes are wrapped as they stand, without being decoded or encoded again, so
	// they match what the sender signed. The reader does not move.
	Feed(cd, head, ZBOB_FormatData(head, reader->len), reader->cbor_seq, reader->len);
}

const char *cose_alg_verify(cose_digest *cd, const uint8_t *sig_b, const uint8_t *sig_e)
{
	CheckDigest(cd);
	ZAS_assert(sig_b != nullptr && sig_e != nullptr && sig_b <= sig_e);
	// The structure did not fit the collect buffer: nothing was checked, and saying
	// nothing here would read as a good signature.
	if (cd->buf_used < 0)
		return "Out of workspace";
	const auto len = static_cast<size_t>(sig_e - sig_b);
	// Dispatches on the key's algorithm, which was put into the context at set-up; nothing the
	// message names is consulted here.
	switch (cd->alg) {
	case COSE_ALG_HMAC256_64:
	case COSE_ALG_HMAC256: return VerifyHmac(cd, sig_b, len);
	case COSE_ALG_EDDSA:
	case COSE_ALG_ED25519:
	case COSE_ALG_ED448: return VerifyEddsa(cd, sig_b, len);
	case COSE_ALG_PS256: return VerifyPs256(cd, sig_b, len);
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: return VerifyEs256(cd, sig_b, len);
	default: ZAS_wrong("Wrong COSE algorithm");
	}
}

void cose_digest_fini(cose_digest *cd)
{
	CheckDigest(cd);
	// Frees the streaming context alone. The key handles, the collect buffer and `dbg` are left to
	// their owners, and for EdDSA `ctx` is NULL and there is nothing to free.
	EVP_MD_CTX_free(Ctx(cd));
	cd->ctx = nullptr;
	cd->magic = 0;
}

bool cose_eddsa_match(cose_alg msg_alg, const cose_alg_pub *pub)
{
	ZAS_check_nonzero(pub);
	// The decision rests on the type of the key object itself. A message naming EdDSA, or nothing,
	// accepts either curve, while Ed25519 and Ed448 accept just their own.
	const int id = EVP_PKEY_get_base_id(Pkey(pub));
	switch (msg_alg) {
	case COSE_ALG_ED25519: return id == EVP_PKEY_ED25519;
	case COSE_ALG_ED448: return id == EVP_PKEY_ED448;
	case COSE_ALG_EDDSA:
	case COSE_ALG__NONE: return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448;
	default: return false;
	}
}

bool cose_alg_match(cose_alg msg_alg, cose_alg key_alg, const cose_alg_pub *pub)
{
	ZAS_assert(key_alg != COSE_ALG__NONE);
	ZAS_check_nonzero(pub);
	switch (key_alg) {
	case COSE_ALG_HMAC256_64:
	// The two tag lengths are interchangeable at this point, and VerifyHmac then demands the key's
	// own. A message naming no algorithm does not match an HMAC key, though it may match the
	// signature keys below.
	case COSE_ALG_HMAC256: return msg_alg == COSE_ALG_HMAC256_64 || msg_alg == COSE_ALG_HMAC256;
	case COSE_ALG_EDDSA:
	case COSE_ALG_ED25519:
	case COSE_ALG_ED448: return cose_eddsa_match(msg_alg, pub);
	case COSE_ALG_PS256:
		return (msg_alg == COSE_ALG_PS256 || msg_alg == COSE_ALG__NONE) &&
		       EVP_PKEY_get_base_id(Pkey(pub)) == EVP_PKEY_RSA;
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256:
		// ES256 and ESP256 both mean ECDSA on P-256 with SHA-256 here, so a key of either verifies
		// a message naming the other. The key type and size are checked as well, because
		// VerifyEs256 depends on 32-byte halves.
		return (msg_alg == COSE_ALG_ES256 || msg_alg == COSE_ALG_ESP256 ||
			msg_alg == COSE_ALG__NONE) &&
		       EVP_PKEY_get_base_id(Pkey(pub)) == EVP_PKEY_EC &&
		       EVP_PKEY_get_bits(Pkey(pub)) == 256;
	default: ZAS_wrong("Wrong COSE algorithm");
	}
}
