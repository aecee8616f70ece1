// An RSA key made from a modulus and two exponents given outright, for tests that need a
// key no key generator makes: with e = d = 1 it "signs" anything without a secret, the
// signature a verifier must refuse.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace zt::testing {

// The key over the modulus of `like` with public exponent `e` and private exponent `d`;
// NULL when the library refuses to make it. The caller frees it.
inline EVP_PKEY *RsaWithExponents(const EVP_PKEY *like, unsigned long e, unsigned long d)
{
	BIGNUM *n = nullptr;
	if (EVP_PKEY_get_bn_param(like, OSSL_PKEY_PARAM_RSA_N, &n) != 1)
		return nullptr;
	BIGNUM *bn_e = BN_new(), *bn_d = BN_new();
	BN_set_word(bn_e, e);
	BN_set_word(bn_d, d);
	OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
	OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
	OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
	OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bn_d);
	OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
	EVP_PKEY *out = nullptr;
	if (EVP_PKEY_fromdata_init(ctx) != 1 ||
	    EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params) != 1)
		out = nullptr;
	EVP_PKEY_CTX_free(ctx);
	OSSL_PARAM_free(params);
	OSSL_PARAM_BLD_free(bld);
	BN_free(n);
	BN_free(bn_e);
	BN_free(bn_d);
	return out;
}

}  // namespace zt::testing
