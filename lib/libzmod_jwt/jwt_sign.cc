// Signatures: HMAC-SHA2, RSASSA-PKCS1-v1_5 and ECDSA with the JOSE r||s form, over the
// header part, a dot and the payload (or the payload alone). Keys come from PEM text or
// JWK members; results are workspace blobs. OpenSSL is bound from the loading process.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdarg>
#include <cstring>

#include "jwt.h"
#include "zeltrop/zas.h"

namespace {

// OpenSSL's text for its most recent error, per call (the library's own buffer is shared
// between threads).
struct SslError {
	// ERR_get_error takes the oldest entry off the calling thread's error queue, so each use
	// consumes one error. With an empty queue the code is 0 and the text is merely generic.
	// ERR_error_string_n cuts long text to fit and terminates it.
	char text[256];
	SslError() { ERR_error_string_n(ERR_get_error(), text, sizeof text); }
	const char *c_str() const { return text; }
};
// The text lives in a temporary that is destroyed at the end of the full expression. Use the macro
// directly as a log argument; a pointer kept from it would dangle by the next statement.
#define SSL_ERR SslError().c_str()

bool key_len_ok(size_t key_len)
{
	// The upper bound makes the later casts to int lossless. BIO_new_mem_buf reads a negative
	// length as "use strlen", so an oversized length must not reach it. An empty key is refused
	// too.
	return key_len >= 1 && key_len <= static_cast<size_t>(INT_MAX);
}

// A key protected by a pass phrase is refused instead of asking for one on a terminal.
int no_passphrase(char *buf, int size, int rwflag, void *u)
{
	(void)buf;
	(void)size;
	(void)rwflag;
	(void)u;
	// A negative length tells the PEM reader that no pass phrase is available, so loading fails
	// and the caller gets a null key.
	return -1;
}

const EVP_MD *hs_digest(const char *alg)
{
	// The match is exact and case-sensitive, and the RS and ES names give null. That way a token's
	// alg cannot make hmac_sign run with a name from another family.
	if (strcmp(alg, "HS256") == 0)
		return EVP_sha256();
	if (strcmp(alg, "HS384") == 0)
		return EVP_sha384();
	if (strcmp(alg, "HS512") == 0)
		return EVP_sha512();
	return nullptr;
}

const EVP_MD *alg2digest(const char *alg)
{
	// These digests pair with the curves in ec_curve_fits. The number names the hash, not the
	// curve size: ES512 is SHA-512 on P-521.
	if (strcmp(alg, "ES256") == 0)
		return EVP_sha256();
	if (strcmp(alg, "ES384") == 0)
		return EVP_sha384();
	if (strcmp(alg, "ES512") == 0)
		return EVP_sha512();
	return nullptr;
}

// Each ES alg names its curve (RFC 7518 section 3.4): a key of another curve is not the
// key the signer meant, whatever its signature says.
bool ec_curve_fits(const char *alg, const EC_KEY *eckey, const char **curve)
{
	// A group built from explicit parameters without a curve name gives NID_undef, which matches
	// none of the three cases below and is refused.
	const int nid = EC_GROUP_get_curve_name(EC_KEY_get0_group(eckey));
	// This name only feeds the caller's log message. It is null for curves without a NIST name,
	// such as secp256k1, hence the fallback text.
	const char *name = EC_curve_nid2nist(nid);
	*curve = name != nullptr ? name : "unknown";
	return (strcmp(alg, "ES256") == 0 && nid == NID_X9_62_prime256v1) ||
	       (strcmp(alg, "ES384") == 0 && nid == NID_secp384r1) ||
	       (strcmp(alg, "ES512") == 0 && nid == NID_secp521r1);
}

// Yields the digest twice: the name is what jwt_hash_digest looks up, the nid is what RSA_sign and
// RSA_verify put into or expect in the padded block. The two must denote the same hash. On an
// unknown alg both outputs are left untouched.
bool rsa_hash_info(ZRT_CTX ctx, const char *alg, const char **name, int *nid)
{
	if (strcmp(alg, "RS256") == 0) {
		*name = "SHA256";
		*nid = NID_sha256;
	} else if (strcmp(alg, "RS384") == 0) {
		*name = "SHA384";
		*nid = NID_sha384;
	} else if (strcmp(alg, "RS512") == 0) {
		*name = "SHA512";
		*nid = NID_sha512;
	} else {
		zsl_task_log(ctx, SLT_Error, "JWT rsa_hash_info: bad alg '%s'", alg);
		return false;
	}
	return true;
}

jwt_blob_t *hmac_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		      const char *header, const char *payload, ZCL_ENUM key_encoding)
{
	// By default the key text itself is the secret, with key_len deciding its extent, so it may
	// contain zero bytes.
	const void *secret = key;
	size_t secret_len = key_len;
	jwt_blob_t *decoded = nullptr;
	if (key_encoding == zmod_enum_base64url) {
		// The decoder is given no length, so key_len plays no part in this branch; the secret's
		// length comes from the decoded blob.
		decoded = base64_url_decode(ctx, key, true);
		// A key that decodes to nothing is refused, as an empty raw key is by key_len_ok.
		// Returning before the wiping guard exists is fine, since there are no decoded bytes yet.
		if (decoded == nullptr || decoded->len == 0) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT hmac_sign: could not base64url decode key");
			return nullptr;
		}
		secret = decoded->priv;
		secret_len = static_cast<size_t>(decoded->len);
	}
	// The decoded secret serves this MAC alone: its workspace stays taken, but it is
	// wiped on every way out.
	struct forget {
		const jwt_blob_t *decoded;
		~forget()
		{
			if (decoded != nullptr)
				OPENSSL_cleanse(decoded->priv, static_cast<size_t>(decoded->len));
		}
	} forget_decoded{decoded};
	const EVP_MD *md = hs_digest(alg);
	if (md == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT hmac_sign: unknown algorithm %s", alg);
		return nullptr;
	}
	// The blob header is taken from the workspace before the rest is reserved. Between
	// WS_ReserveAll and WS_Release nothing else may allocate there.
	jwt_blob_t *blob = jwt_blob_alloc(ctx);
	if (blob == nullptr)
		return nullptr;
	HMAC_CTX *hctx = HMAC_CTX_new();
	if (hctx == nullptr) {
		zsl_task_log(ctx, SLT_Error, "HMAC_CTX_new failed, out of memory?");
		return nullptr;
	}
	// Stays null unless every step succeeds, so the branches below only have to close the
	// reservation and log; the context is freed in one place.
	jwt_blob_t *result = nullptr;
	unsigned u = WS_ReserveAll(ctx->ws);
	auto *mac = static_cast<unsigned char *>(WS_Front(ctx->ws));
	unsigned mac_len = 0;
	// The room asked for is the largest digest OpenSSL can produce, not the one in use: HS256
	// needs 32 bytes but still requires EVP_MAX_MD_SIZE to be free. HMAC_Final can then never
	// write past the reservation.
	if (u < EVP_MAX_MD_SIZE) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace %u", u);
	} else if (HMAC_Init_ex(hctx, secret, static_cast<int>(secret_len), md, nullptr) != 1) {
		WS_Release(ctx->ws, 0);
		zsl_task_log(ctx, SLT_Error, "JWT hmac_sign_private: HMAC_Init_ex FAILED: %s",
			     SSL_ERR);
	} else if ((header != nullptr &&
		    (HMAC_Update(hctx, reinterpret_cast<const unsigned char *>(header),
				 strlen(header)) != 1 ||
		     HMAC_Update(hctx, reinterpret_cast<const unsigned char *>("."), 1) != 1)) ||
		   HMAC_Update(hctx, reinterpret_cast<const unsigned char *>(payload),
			       strlen(payload)) != 1) {
		WS_Release(ctx->ws, 0);
		zsl_task_log(ctx, SLT_Error, "JWT hmac_sign: HMAC_Update FAILED %s", SSL_ERR);
	} else if (HMAC_Final(hctx, mac, &mac_len) != 1 ||
		   mac_len != static_cast<unsigned>(EVP_MD_get_size(md))) {
		WS_Release(ctx->ws, 0);
	} else {
		// Keeps just the bytes written, for example 32 for HS256, and hands the rest back. The
		// blob points straight at them, so the MAC lives as long as the workspace does.
		WS_Release(ctx->ws, mac_len);
		blob->priv = mac;
		blob->len = mac_len;
		result = blob;
	}
	HMAC_CTX_free(hctx);
	return result;
}

// The digest of the texts in turn, the list ending at the first missing or empty text.
jwt_blob_t *jwt_hash_digest(ZRT_CTX ctx, const char *name, ...)
{
	const EVP_MD *md = EVP_get_digestbyname(name);
	if (md == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT hash_digest: invalid digest name '%s'", name);
		return nullptr;
	}
	jwt_blob_t *blob = jwt_blob_alloc(ctx);
	if (blob == nullptr)
		return nullptr;
	EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
	if (mdctx == nullptr) {
		zsl_task_log(ctx, SLT_Error, "could not create mdctx, out of memory?");
		return nullptr;
	}
	jwt_blob_t *result = nullptr;
	unsigned u = WS_ReserveAll(ctx->ws);
	auto *out = static_cast<unsigned char *>(WS_Front(ctx->ws));
	unsigned out_len = 0;
	bool ok = false;
	// Checked before any hashing because EVP_DigestFinal_ex takes no buffer size and writes the
	// whole digest.
	if (u < EVP_MAX_MD_SIZE) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace %u", u);
		EVP_MD_CTX_free(mdctx);
		return nullptr;
	}
	if (EVP_DigestInit_ex(mdctx, md, nullptr) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT hash_digest: EVP_DigestInit_ex FAILED: %s",
			     SSL_ERR);
	} else {
		ok = true;
		va_list ap;
		va_start(ap, name);
		// Consecutive updates hash the same bytes as one joined string would, so no buffer for
		// "header.payload" is needed. Callers must end the list with a null pointer, or va_arg
		// would read past the arguments.
		for (const char *t = va_arg(ap, const char *); t != nullptr && *t != '\0';
		     t = va_arg(ap, const char *))
			if (EVP_DigestUpdate(mdctx, t, strlen(t)) != 1) {
				zsl_task_log(ctx, SLT_Error,
					     "JWT hash_digest: EVP_DigestUpdate FAILED: %s",
					     SSL_ERR);
				ok = false;
				break;
			}
		va_end(ap);
		if (ok && EVP_DigestFinal_ex(mdctx, out, &out_len) != 1) {
			zsl_task_log(ctx, SLT_Error,
				     "JWT hash_digest: EVP_DigestFinal_ex FAILED: %s", SSL_ERR);
			ok = false;
		}
	}
	// Every failure above arrives here with ok false and gives back the whole reservation; only a
	// digest of the full expected size is kept.
	if (ok && out_len == static_cast<unsigned>(EVP_MD_get_size(md))) {
		WS_Release(ctx->ws, out_len);
		blob->priv = out;
		blob->len = out_len;
		result = blob;
	} else {
		WS_Release(ctx->ws, 0);
	}
	EVP_MD_CTX_free(mdctx);
	return result;
}

// Hashes exactly the text that hmac_sign and digest_update cover, so the three signature families
// agree on what is signed: header "h" and payload "p" give the digest of "h.p", a null header
// gives that of "p" alone.
jwt_blob_t *compute_digest(ZRT_CTX ctx, const char *name, const char *header, const char *payload)
{
	ZAS_assert(name != nullptr && *name != '\0');
	jwt_blob_t *d = header != nullptr
			    ? jwt_hash_digest(ctx, name, header, ".", payload, nullptr)
			    : jwt_hash_digest(ctx, name, payload, nullptr);
	if (d == nullptr)
		zsl_task_log(ctx, SLT_Error, "JWT compute_digest: jwt_hash_digest failed");
	return d;
}

// Shared by the PEM and the JWK entry points, so the exponent check applies to keys from either
// source. The caller keeps ownership of rsa and frees it after the call.
bool rsa_verify(ZRT_CTX ctx, const char *alg, RSA *rsa, const char *header, const char *payload,
		const char *signature)
{
	jwt_blob_t *sig = base64_url_decode(ctx, signature);
	if (sig == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT rsa_verify: Could not decode signature '%s'",
			     signature);
		return false;
	}
	// An even exponent, or one of 1, is no RSA key: with e = 1 anyone can compute a
	// signature that verifies, since verifying then raises the signature to the power 1.
	const BIGNUM *n = nullptr, *e = nullptr;
	// These are borrowed pointers into rsa and must not be freed here.
	RSA_get0_key(rsa, &n, &e, nullptr);
	// The usual exponent 65537 passes; 0, 1 and 2 do not, nor does one that is not smaller than
	// the modulus. An empty JWK member decodes to zero and is caught here as well.
	if (e == nullptr || n == nullptr || !BN_is_odd(e) || BN_is_one(e) || BN_cmp(e, n) >= 0) {
		zsl_task_log(ctx, SLT_Error, "JWT rsa_verify: Invalid RSA public exponent");
		return false;
	}
	const char *name = nullptr;
	int nid = 0;
	if (!rsa_hash_info(ctx, alg, &name, &nid))
		return false;
	jwt_blob_t *digest = compute_digest(ctx, name, header, payload);
	if (digest == nullptr)
		return false;
	// RSA_verify itself refuses a signature whose length differs from the modulus size, so the
	// decoded length needs no check beforehand.
	const int r = RSA_verify(nid, static_cast<const unsigned char *>(digest->priv),
				 static_cast<unsigned>(digest->len),
				 static_cast<const unsigned char *>(sig->priv),
				 static_cast<unsigned>(sig->len), rsa);
	// A plain mismatch also leaves entries in the thread's error queue. Left there, they would
	// turn up in the SSL_ERR text of a later, unrelated call on this thread.
	ERR_clear_error();
	return r == 1;
}

// Reads the bytes as an unsigned big-endian number: "AQAB" decodes to 01 00 01, which is 65537.
// The caller owns the result and must free it or hand it to an object that takes it over.
BIGNUM *bignum_base64_decode(ZRT_CTX ctx, const char *text)
{
	jwt_blob_t *bytes = base64_url_decode(ctx, text);
	if (bytes == nullptr)
		return nullptr;
	BIGNUM *bn = BN_bin2bn(static_cast<const unsigned char *>(bytes->priv),
			       static_cast<int>(bytes->len), nullptr);
	if (bn == nullptr)
		zsl_task_log(ctx, SLT_Error, "JWT bignum_decode: BN_bin2bn FAILED: %s", SSL_ERR);
	return bn;
}

bool digest_update(EVP_MD_CTX *mdctx, const char *header, const char *payload, bool sign)
{
	// The flag has to match how mdctx was initialised, with EVP_DigestSignInit or
	// EVP_DigestVerifyInit.
	auto update = sign ? EVP_DigestSignUpdate : EVP_DigestVerifyUpdate;
	if (header != nullptr &&
	    (update(mdctx, header, strlen(header)) != 1 || update(mdctx, ".", 1) != 1))
		return false;
	return update(mdctx, payload, strlen(payload)) == 1;
}

// Checks an r||s signature by rebuilding the DER form that OpenSSL's verifier expects. eckey
// supplies the curve and pkey does the verifying, so both must hold the same key; the caller frees
// them.
bool ec_verify(ZRT_CTX ctx, const char *alg, EC_KEY *eckey, EVP_PKEY *pkey, const char *header,
	       const char *payload, const char *signature)
{
	const char *curve = nullptr;
	if (!ec_curve_fits(alg, eckey, &curve)) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: a %s key does not serve alg %s", curve,
			     alg);
		return false;
	}
	jwt_blob_t *rs = base64_url_decode(ctx, signature);
	if (rs == nullptr) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ec_verify: base64_url_decode(ctx, signature) FAILED");
		return false;
	}
	ECDSA_SIG *sig = ECDSA_SIG_new();
	if (sig == nullptr) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ec_verify: Could not create new EC sig! ECDSA_SIG_new failed: %s",
			     SSL_ERR);
		return false;
	}
	bool ok = false;
	const int bn_bits = EC_GROUP_get_degree(EC_KEY_get0_group(eckey));
	// Each half has the curve's field size, rounded up to whole bytes: 32 for P-256, 48 for P-384,
	// and (521 + 7) / 8 = 66 for P-521.
	const unsigned bn_len = (static_cast<unsigned>(bn_bits) + 7) / 8;
	const auto *bytes = static_cast<const unsigned char *>(rs->priv);
	// These are declared ahead of the first goto because C++ does not allow a jump past an
	// initialised variable, and the cleanup at the end needs mdctx to be null if it was never
	// created.
	BIGNUM *r = nullptr, *s = nullptr;
	EVP_MD_CTX *mdctx = nullptr;
	const EVP_MD *md = nullptr;
	int der_len = 0;
	unsigned u = 0;
	unsigned char *der = nullptr, *p = nullptr;
	// The length must be exact, for example 64 bytes for ES256 and 132 for ES512. This has to come
	// before the two conversions below, which read bn_len bytes from each half without looking at
	// the blob's length.
	if (static_cast<long>(bn_len) * 2 != rs->len) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT ec_verify: (bn_len * 2) != rs_sig_bin->len! bn_bits %u, bn_len %u, "
		    "rs_sig_bin->len %d",
		    static_cast<unsigned>(bn_bits), bn_len, static_cast<int>(rs->len));
		goto done;
	}
	r = BN_bin2bn(bytes, static_cast<int>(bn_len), nullptr);
	s = BN_bin2bn(bytes + bn_len, static_cast<int>(bn_len), nullptr);
	if (r == nullptr || s == nullptr) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ec_verify: Unable to convert rs_sig_bin to bignum (r and s)");
		// One of the two may have succeeded; BN_free accepts null for the other.
		BN_free(r);
		BN_free(s);
		goto done;
	}
	// On success sig owns r and s, and ECDSA_SIG_free releases them. On failure they still belong
	// to this function, which is why only this branch frees them.
	if (ECDSA_SIG_set0(sig, r, s) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: ECDSA_SIG_set0 FAILED: %s", SSL_ERR);
		BN_free(r);
		BN_free(s);
		goto done;
	}
	// With a null output the call only measures. The DER length varies with the values of r and s,
	// so it cannot be derived from the curve alone.
	der_len = i2d_ECDSA_SIG(sig, nullptr);
	if (der_len < 0) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: i2d_ECDSA_SIG FAILED: %s", SSL_ERR);
		goto done;
	}
	u = WS_ReserveAll(ctx->ws);
	if (u < static_cast<unsigned>(der_len)) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace: der_sig_len (%d) > available (%u)", der_len, u);
		goto done;
	}
	// i2d_ECDSA_SIG moves the pointer it is given past the bytes written, so p is passed and der
	// keeps the start for the verifier.
	der = p = static_cast<unsigned char *>(WS_Front(ctx->ws));
	i2d_ECDSA_SIG(sig, &p);
	md = alg2digest(alg);
	if (md == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: unknown algorithm %s", alg);
	} else if ((mdctx = EVP_MD_CTX_new()) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: EVP_MD_CTX_create FAILED %s", SSL_ERR);
	} else if (EVP_DigestVerifyInit(mdctx, nullptr, md, nullptr, pkey) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: EVP_DigestVerifyInit FAILED %s",
			     SSL_ERR);
	} else if (!digest_update(mdctx, header, payload, false)) {
		zsl_task_log(ctx, SLT_Error, "JWT ec_verify: EVP_DigestVerifyUpdate FAILED %s",
			     SSL_ERR);
	} else {
		// 1 means the signature matches, 0 that it does not, and a negative value that the check
		// could not be done. A mismatch is an ordinary outcome and is not logged.
		const int rc = EVP_DigestVerifyFinal(mdctx, der, static_cast<size_t>(der_len));
		if (rc == 1)
			ok = true;
		else if (rc != 0)
			zsl_task_log(ctx, SLT_Error,
				     "JWT ec_verify: EVP_DigestVerifyFinal FAILED %s", SSL_ERR);
	}
	// The DER bytes are scratch, but the reservation must stay open until the verifier has read
	// them. Each goto above leaves either before the reservation or after releasing it, so it is
	// closed exactly once.
	WS_Release(ctx->ws, 0);
done:
	EVP_MD_CTX_free(mdctx);
	ECDSA_SIG_free(sig);
	ERR_clear_error();
	return ok;
}

}  // namespace

// ---- HMAC ----

jwt_blob_t *jwt_hmac_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
			  const char *header, const char *payload, ZCL_ENUM key_encoding)
{
	ZAS_assert(alg != nullptr && *alg != '\0');
	ZAS_check_nonzero(key);
	if (!key_len_ok(key_len))
		return nullptr;
	return hmac_sign(ctx, alg, key, key_len, header, payload, key_encoding);
}

bool jwt_hmac_verify(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		     const char *signature, const char *header, const char *payload,
		     ZCL_ENUM key_encoding)
{
	ZAS_check_nonzero(key);
	// A missing signature or alg is a failed verification here, while jwt_hmac_sign asserts on
	// alg.
	if (!key_len_ok(key_len) || signature == nullptr || alg == nullptr || *alg == '\0')
		return false;
	// Verifying means signing again and comparing the encoded texts, so the signature must be
	// spelled exactly as base64_url_encode writes it. Nothing is decoded from the token's side.
	jwt_blob_t *mac = hmac_sign(ctx, alg, key, key_len, header, payload, key_encoding);
	const char *expect = base64_url_encode(ctx, mac);
	if (expect == nullptr)
		return false;
	// Same length first, then a comparison whose time does not depend on where the texts
	// differ.
	const size_t len = strlen(expect);
	return strlen(signature) == len && CRYPTO_memcmp(expect, signature, len) == 0;
}

// ---- RSA ----

bool jwt_rsa_verify(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		    const char *header, const char *payload, const char *signature)
{
	if (!key_len_ok(key_len))
		return false;
	// The BIO reads the key text in place without copying it, so the text must stay valid until
	// BIO_free.
	BIO *bio = BIO_new_mem_buf(key, static_cast<int>(key_len));
	if (bio == nullptr) {
		zsl_task_log(ctx, SLT_Error, "BIO_new_mem_buf failed, out of memory?");
		return false;
	}
	// This reader accepts the "PUBLIC KEY" form of PEM and fails for a key that is not RSA, so no
	// separate type check is needed as in jwt_ecdsa_verify.
	RSA *rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, no_passphrase, nullptr);
	BIO_free(bio);
	if (rsa == nullptr) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT rsa_verify: Could not load PUBLIC KEY!  PEM_read_bio_RSA_PUBKEY FAILED: "
		    "%s",
		    SSL_ERR);
		ERR_clear_error();
		return false;
	}
	const bool ok = rsa_verify(ctx, alg, rsa, header, payload, signature);
	RSA_free(rsa);
	return ok;
}

bool jwt_rsa_verify_jwk(ZRT_CTX ctx, const char *alg, const char *header, const char *payload,
			const char *n, const char *e, const char *signature)
{
	BIGNUM *bn_n = bignum_base64_decode(ctx, n);
	if (bn_n == nullptr)
		return false;
	BIGNUM *bn_e = bignum_base64_decode(ctx, e);
	if (bn_e == nullptr) {
		BN_free(bn_n);
		return false;
	}
	RSA *rsa = RSA_new();
	if (rsa == nullptr) {
		zsl_task_log(ctx, SLT_Error, "RSA_new failed, out of memory?");
		BN_free(bn_n);
		BN_free(bn_e);
		return false;
	}
	// After success rsa owns both numbers and RSA_free releases them; freeing them here as well
	// would be a double free. After failure they are still this function's to free.
	if (RSA_set0_key(rsa, bn_n, bn_e, nullptr) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT rsa_verify_jwk: RSA_set0_key FAILED: %s",
			     SSL_ERR);
		BN_free(bn_n);
		BN_free(bn_e);
		RSA_free(rsa);
		return false;
	}
	const bool ok = rsa_verify(ctx, alg, rsa, header, payload, signature);
	RSA_free(rsa);
	return ok;
}

jwt_blob_t *jwt_rsa_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
			 const char *header, const char *payload)
{
	ZAS_assert(key != nullptr && *key != '\0');
	if (!key_len_ok(key_len))
		return nullptr;
	BIO *bio = BIO_new_mem_buf(key, static_cast<int>(key_len));
	if (bio == nullptr) {
		zsl_task_log(ctx, SLT_Error, "BIO_new_mem_buf failed, out of memory?");
		return nullptr;
	}
	RSA *rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, no_passphrase, nullptr);
	BIO_free(bio);
	if (rsa == nullptr) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT rsa_sign: Could not load PRIVATE KEY!  PEM_read_bio_RSA_PRIVKEY FAILED: "
		    "%s",
		    SSL_ERR);
		ERR_clear_error();
		return nullptr;
	}
	jwt_blob_t *result = nullptr;
	// The signature is as long as the modulus: 256 bytes for a 2048-bit key.
	const unsigned size = static_cast<unsigned>(RSA_size(rsa));
	const char *name = nullptr;
	int nid = 0;
	jwt_blob_t *blob = nullptr, *digest = nullptr;
	// The order matters: the digest and the blob header both take workspace, so they must be
	// finished before WS_ReserveAll below. The first failure skips the rest and leaves result
	// null.
	if (rsa_hash_info(ctx, alg, &name, &nid) &&
	    (digest = compute_digest(ctx, name, header, payload)) && (blob = jwt_blob_alloc(ctx))) {
		unsigned u = WS_ReserveAll(ctx->ws);
		auto *sig = static_cast<unsigned char *>(WS_Front(ctx->ws));
		unsigned sig_len = 0;
		// RSA_sign takes no buffer size and may write RSA_size bytes, so the room is checked
		// first.
		if (u < size) {
			WS_Release(ctx->ws, 0);
			ZRT_fail(ctx, "Out of workspace %u", u);
		} else if (RSA_sign(nid, static_cast<const unsigned char *>(digest->priv),
				    static_cast<unsigned>(digest->len), sig, &sig_len, rsa) != 1) {
			WS_Release(ctx->ws, 0);
			zsl_task_log(ctx, SLT_Error, "JWT rsa_sign: RSA_sign FAILED: %s", SSL_ERR);
		} else if (sig_len != size) {
			WS_Release(ctx->ws, 0);
		} else {
			WS_Release(ctx->ws, sig_len);
			blob->priv = sig;
			blob->len = sig_len;
			result = blob;
		}
	}
	RSA_free(rsa);
	ERR_clear_error();
	return result;
}

// ---- ECDSA ----

bool jwt_ecdsa_verify(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
		      const char *header, const char *payload, const char *signature)
{
	ZAS_assert(key != nullptr && *key != '\0');
	ZAS_assert(alg != nullptr && *alg != '\0');
	if (!key_len_ok(key_len))
		return false;
	BIO *bio = BIO_new_mem_buf(key, static_cast<int>(key_len));
	if (bio == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_verify: BIO_new_mem_buf FAILED: %s",
			     SSL_ERR);
		return false;
	}
	EVP_PKEY *pkey = PEM_read_bio_PUBKEY(bio, nullptr, no_passphrase, nullptr);
	BIO_free(bio);
	if (pkey == nullptr) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT ecdsa_verify: Could not load public key! PEM_read_bio_PUBKEY FAILED: %s",
		    SSL_ERR);
		ERR_clear_error();
		return false;
	}
	bool ok = false;
	EC_KEY *eckey = nullptr;
	// PEM_read_bio_PUBKEY loads a public key of any type, so an RSA key gets this far and is
	// turned away here.
	const int type = EVP_PKEY_get_base_id(pkey);
	if (type != EVP_PKEY_EC) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify: public key type %d is not EVP_PKEY_EC (%d)", type,
			     EVP_PKEY_EC);
	} else if ((eckey = EVP_PKEY_get1_EC_KEY(pkey)) == nullptr) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT ecdsa_verify: Could not get EC key! EVP_PKEY_get1_EC_KEY failed: %s",
		    SSL_ERR);
	} else if (EC_KEY_check_key(eckey) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_verify: EC_KEY_check_key FAILED: %s",
			     SSL_ERR);
	} else {
		// By now the key is known to be a valid point on its curve; whether that curve suits alg
		// is decided in ec_verify.
		ok = ec_verify(ctx, alg, eckey, pkey, header, payload, signature);
	}
	// EVP_PKEY_get1_EC_KEY gave a reference of its own, so both are freed. The free functions
	// accept null, which covers the branches that stopped early.
	EC_KEY_free(eckey);
	EVP_PKEY_free(pkey);
	ERR_clear_error();
	return ok;
}

bool jwt_ecdsa_verify_jwk(ZRT_CTX ctx, const char *alg, const char *header, const char *payload,
			  const char *signature, const char *crv, const char *x, const char *y)
{
	ZAS_assert(alg != nullptr && *alg != '\0');
	ZAS_assert(crv != nullptr && *crv != '\0');
	ZAS_assert(x != nullptr && *x != '\0');
	ZAS_assert(y != nullptr && *y != '\0');
	// Accepts NIST names such as "P-256". The name only selects the curve for building the key; a
	// P-384 key with ES256 is still refused later by ec_curve_fits.
	const int nid = EC_curve_nist2nid(crv);
	if (nid == NID_undef) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: EC_curve_nist2nid did not find crv '%s'", crv);
		return false;
	}
	bool ok = false;
	EC_KEY *eckey = nullptr;
	// The group is borrowed from eckey, so it is not freed below and must not be used after
	// EC_KEY_free.
	const EC_GROUP *group = nullptr;
	BIGNUM *bx = nullptr, *by = nullptr;
	EC_POINT *point = nullptr;
	EVP_PKEY *pkey = nullptr;
	int type = 0;
	// Each step needs the result of the ones before it, and the first failure logs and falls
	// through to the shared cleanup. Setting the coordinates fails for a point that is not on the
	// curve.
	if ((eckey = EC_KEY_new_by_curve_name(nid)) == nullptr) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: EC_KEY_new_by_curve_name FAILED: %s", SSL_ERR);
	} else if ((group = EC_KEY_get0_group(eckey)) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_verify_jwk: EC_KEY_get0_group FAILED: %s",
			     SSL_ERR);
	} else if ((bx = bignum_base64_decode(ctx, x)) == nullptr) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: bignum_base64_decode(x) FAILED");
	} else if ((by = bignum_base64_decode(ctx, y)) == nullptr) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: bignum_base64_decode(y) FAILED");
	} else if ((point = EC_POINT_new(group)) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_verify_jwk: EC_POINT_new FAILED: %s",
			     SSL_ERR);
	} else if (EC_POINT_set_affine_coordinates_GFp(group, point, bx, by, nullptr) != 1) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: EC_POINT_set_affine_coordinates_GFp FAILED: %s",
			     SSL_ERR);
	} else if (EC_KEY_set_public_key(eckey, point) != 1) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: EC_KEY_set_public_key FAILED: %s", SSL_ERR);
	} else if (EC_KEY_check_key(eckey) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_verify_jwk: EC_KEY_check_key FAILED: %s",
			     SSL_ERR);
	} else if ((pkey = EVP_PKEY_new()) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_verify_jwk: EVP_PKEY_new FAILED: %s",
			     SSL_ERR);
	} else if (EVP_PKEY_set1_EC_KEY(pkey, eckey) != 1) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: EVP_PKEY_set1_EC_KEY FAILED: %s", SSL_ERR);
	} else if ((type = EVP_PKEY_get_base_id(pkey)) != EVP_PKEY_EC) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_verify_jwk: public key type %d is not EVP_PKEY_EC (%d)",
			     type, EVP_PKEY_EC);
	} else {
		ok = ec_verify(ctx, alg, eckey, pkey, header, payload, signature);
	}
	// The setters copied the coordinates and the point, and pkey took its own reference to eckey,
	// so everything created here is still freed here. This differs from RSA_set0_key, which takes
	// its numbers over.
	EVP_PKEY_free(pkey);
	EC_POINT_free(point);
	BN_free(bx);
	BN_free(by);
	EC_KEY_free(eckey);
	ERR_clear_error();
	return ok;
}

jwt_blob_t *jwt_ecdsa_sign(ZRT_CTX ctx, const char *alg, const char *key, size_t key_len,
			   const char *header, const char *payload)
{
	ZAS_assert(key != nullptr && *key != '\0');
	ZAS_assert(alg != nullptr && *alg != '\0');
	if (!key_len_ok(key_len))
		return nullptr;
	BIO *bio = BIO_new_mem_buf(key, static_cast<int>(key_len));
	if (bio == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: BIO_new_mem_buf FAILED: %s", SSL_ERR);
		return nullptr;
	}
	EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
	BIO_free(bio);
	if (pkey == nullptr) {
		zsl_task_log(
		    ctx, SLT_Error,
		    "JWT ecdsa_sign: Could not load PRIVATE KEY! PEM_read_bio_PrivateKey FAILED: "
		    "%s",
		    SSL_ERR);
		ERR_clear_error();
		return nullptr;
	}
	jwt_blob_t *result = nullptr;
	EC_KEY *eckey = nullptr;
	EVP_MD_CTX *mdctx = nullptr;
	ECDSA_SIG *sig = nullptr;
	const EVP_MD *md = nullptr;
	const int type = EVP_PKEY_get_base_id(pkey);
	// The first EVP_DigestSignFinal call, with a null buffer, sets this to an upper bound without
	// signing; the second replaces it with the real DER length, which may be smaller.
	size_t der_len = 0;
	const char *curve = nullptr;
	if (type != EVP_PKEY_EC) {
		zsl_task_log(ctx, SLT_Error,
			     "JWT ecdsa_sign: private key type %d is not EVP_PKEY_EC (%d)", type,
			     EVP_PKEY_EC);
	} else if ((eckey = EVP_PKEY_get1_EC_KEY(pkey)) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: EVP_PKEY_get1_EC_KEY FAILED: %s",
			     SSL_ERR);
	} else if (EC_KEY_check_key(eckey) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: EC_KEY_check_key FAILED: %s",
			     SSL_ERR);
	} else if ((md = alg2digest(alg)) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: Unknown alg = %s\n", alg);
	} else if (!ec_curve_fits(alg, eckey, &curve)) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: a %s key does not serve alg %s",
			     curve, alg);
	} else if ((mdctx = EVP_MD_CTX_new()) == nullptr) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: EVP_MD_CTX_create FAILED: %s",
			     SSL_ERR);
	} else if (EVP_DigestSignInit(mdctx, nullptr, md, nullptr, pkey) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: EVP_DigestSignInit FAILED: %s",
			     SSL_ERR);
	} else if (!digest_update(mdctx, header, payload, true)) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: EVP_DigestSignUpdate FAILED: %s",
			     SSL_ERR);
	} else if (EVP_DigestSignFinal(mdctx, nullptr, &der_len) != 1) {
		zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: EVP_DigestSignFinal FAILED: %s",
			     SSL_ERR);
	} else {
		// The DER form is read back at once; only the r||s form stays on the workspace.
		unsigned u = WS_ReserveAll(ctx->ws);
		auto *der = static_cast<unsigned char *>(WS_Front(ctx->ws));
		// d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
		const unsigned char *p = der;
		if (u < der_len) {
			WS_Release(ctx->ws, 0);
			ZRT_fail(ctx, "Out of workspace %u", u);
		} else if (EVP_DigestSignFinal(mdctx, der, &der_len) != 1) {
			WS_Release(ctx->ws, 0);
			zsl_task_log(ctx, SLT_Error,
				     "JWT ecdsa_sign: EVP_DigestSignFinal FAILED: %s", SSL_ERR);
		} else if ((sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len))) ==
			   nullptr) {
			WS_Release(ctx->ws, 0);
			zsl_task_log(ctx, SLT_Error, "JWT ecdsa_sign: d2i_ECDSA_SIG FAILED: %s",
				     SSL_ERR);
		} else {
			// sig now holds its own copies of r and s, so the DER bytes can go. The reservation
			// has to be closed before jwt_blob_alloc and the second WS_ReserveAll below.
			WS_Release(ctx->ws, 0);
			const BIGNUM *r = nullptr, *s = nullptr;
			// r and s are borrowed from sig, which therefore has to outlive the padded copies made
			// below.
			ECDSA_SIG_get0(sig, &r, &s);
			const unsigned bn_len =
			    (static_cast<unsigned>(EC_GROUP_get_degree(EC_KEY_get0_group(eckey))) +
			     7) /
			    8;
			// BN_num_bytes leaves out leading zero bytes, so a value can be shorter than the
			// field: a P-256 r that starts with a zero byte counts 31, not 32.
			const unsigned r_len = static_cast<unsigned>(BN_num_bytes(r));
			const unsigned s_len = static_cast<unsigned>(BN_num_bytes(s));
			jwt_blob_t *blob = nullptr;
			if (r_len > bn_len || s_len > bn_len) {
				zsl_task_log(
				    ctx, SLT_Error,
				    "JWT ecdsa_sign: r_len (%u) or s_len (%u) is greater than "
				    "bn_len (%u)",
				    r_len, s_len, bn_len);
			} else if ((blob = jwt_blob_alloc(ctx)) != nullptr) {
				u = WS_ReserveAll(ctx->ws);
				auto *rs = static_cast<unsigned char *>(WS_Front(ctx->ws));
				if (u < 2 * bn_len) {
					WS_Release(ctx->ws, 0);
					ZRT_fail(
					    ctx,
					    "Out of workspace: rs_sig_len (%u) > available (%zu)",
					    2 * bn_len, static_cast<size_t>(u));
				} else {
					// Each number is padded with zeros on the left to the full width. On P-256 a
					// 31-byte r fills rs[1] to rs[31] behind one zero, and s always begins at
					// rs[32]; without the padding ec_verify would reject the length or split the
					// halves in the wrong place.
					BN_bn2binpad(r, rs, static_cast<int>(bn_len));
					BN_bn2binpad(s, rs + bn_len, static_cast<int>(bn_len));
					WS_Release(ctx->ws, 2 * bn_len);
					blob->priv = rs;
					blob->len = 2 * bn_len;
					result = blob;
				}
			}
		}
	}
	// Each of these is null if its step was not reached, which the free functions accept. The
	// returned blob refers only to workspace memory, so nothing freed here is still in use.
	ECDSA_SIG_free(sig);
	EVP_MD_CTX_free(mdctx);
	EC_KEY_free(eckey);
	EVP_PKEY_free(pkey);
	ERR_clear_error();
	return result;
}
