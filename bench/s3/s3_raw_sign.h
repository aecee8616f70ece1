// The raw signing the s3 benchmarks compare with: SHA-256 of a canonical text, the
// signature-version-4 key chain and the signature, five HMAC-SHA256 on one MAC context.
#ifndef S3_RAW_SIGN_H
#define S3_RAW_SIGN_H

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <string>

namespace s3_bench {

// Signs by chaining HMACs: the canonical text is hashed, a key is derived step by step from
// secret, date, region and service, and the last HMAC signs a text that holds the hash. The HMAC
// algorithm is fetched once per process and kept, so a context made from it can serve all five
// calls, each of which sets key and digest anew.
inline EVP_MAC *Mac()
{
	static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	return mac;
}

inline void Hmac(EVP_MAC_CTX *ctx, const unsigned char *key, size_t klen, const std::string &msg,
		 unsigned char out[32])
{
	char digest[] = "SHA256";
	OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
			       OSSL_PARAM_construct_end()};
	size_t len = 0;
	if (EVP_MAC_init(ctx, key, klen, params) != 1 ||
	    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(msg.data()), msg.size()) !=
		1 ||
	    EVP_MAC_final(ctx, out, &len, 32) != 1)
		abort();
}

inline std::string Hex(const unsigned char *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		// The high nibble goes first, so the byte 0xaf gives "af".
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

// The signature over `canonical` at `amz_date` ("YYYYmmddTHHMMSSZ"), service s3.
inline std::string Signature(EVP_MAC_CTX *ctx, const std::string &canonical,
			     const std::string &secret, const std::string &amz_date,
			     const std::string &region)
{
	unsigned char h[32], k1[32], k2[32];
	SHA256(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), h);
	const std::string key = "AWS4" + secret;
	const std::string date = amz_date.substr(0, 8);
	Hmac(ctx, reinterpret_cast<const unsigned char *>(key.data()), key.size(), date, k1);
	// k1 and k2 take turns as key and output, so no call writes over the key it is reading; the
	// finished signing key ends up in k2.
	Hmac(ctx, k1, 32, region, k2);
	Hmac(ctx, k2, 32, "s3", k1);
	Hmac(ctx, k1, 32, "aws4_request", k2);
	const std::string sts = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + date + "/" + region +
				"/s3/aws4_request\n" + Hex(h, 32);
	unsigned char sig[32];
	Hmac(ctx, k2, 32, sts, sig);
	return Hex(sig, 32);
}

}  // namespace s3_bench

#endif
