// Test support for the COSE layer: a small CBOR writer, freshly made OpenSSL keys for
// every algorithm with their COSE_Key maps, an independent signer of Sig_structure and
// MAC_structure, and one verification run the way the cwt module runs it.
#ifndef ZMOD_CWT_TESTS_COSE_FIXTURE_H
#define ZMOD_CWT_TESTS_COSE_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cbor_writer.h"
#include "cose.h"

namespace cose_test {

// ---- keys ----

inline std::string Bn(const BIGNUM *bn, int width)
{
	std::string s(static_cast<size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
	BN_bn2binpad(bn, reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(s.size()));
	return s;
}
inline std::string BnParam(EVP_PKEY *k, const char *name, int width = 0)
{
	BIGNUM *bn = nullptr;
	EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
	std::string s = Bn(bn, width);
	BN_clear_free(bn);
	return s;
}

// A key of one algorithm: its OpenSSL object (or HMAC secret) and its COSE_Key
// parameters (without kty, kid and alg, which Map adds).
struct TestKey {
	cose_alg alg = COSE_ALG__NONE;
	EVP_PKEY *pkey = nullptr;
	std::string secret;  // HMAC
	Pairs pub;           // public parameters
	Pairs priv;          // private parameters

	int Kty() const
	{
		switch (alg) {
		case COSE_ALG_HMAC256_64:
		case COSE_ALG_HMAC256: return COSE_KTY_SYMMETRIC;
		case COSE_ALG_ES256:
		case COSE_ALG_ESP256: return COSE_KTY_EC2;
		case COSE_ALG_PS256: return COSE_KTY_RSA;
		default: return COSE_KTY_OKP;
		}
	}
	// The COSE_Key map: kty, kid, alg, then the parameters (private ones too when asked).
	std::string Map(const std::string &kid, bool with_private = false) const
	{
		Pairs p = {{I(1), I(Kty())}, {I(2), B(kid)}, {I(3), I(alg)}};
		p.insert(p.end(), pub.begin(), pub.end());
		if (with_private)
			p.insert(p.end(), priv.begin(), priv.end());
		return M(p);
	}
	// The signature or tag over `tbs`, as COSE carries it.
	std::string Sign(const std::string &tbs) const;
};

inline void FreeKey(TestKey &k)
{
	EVP_PKEY_free(k.pkey);
	k.pkey = nullptr;
}

// A freshly made key (RSA keys are made once per process and shared, since making them
// is slow).
TestKey MakeKey(cose_alg alg);

// Every algorithm the layer verifies.
inline const cose_alg kAllAlgs[] = {COSE_ALG_ES256,   COSE_ALG_ESP256,    COSE_ALG_EDDSA,
				    COSE_ALG_ED25519, COSE_ALG_ED448,     COSE_ALG_PS256,
				    COSE_ALG_HMAC256, COSE_ALG_HMAC256_64};

// ---- messages ----

// The bytes a COSE_Sign1 (tag 18) or COSE_Mac0 (tag 17) signs: the Sig_structure or
// MAC_structure with empty external data.
inline std::string ToBeSigned(bool mac, const std::string &prot, const std::string &payload)
{
	return A({T(mac ? "MAC0" : "Signature1"), B(prot), B(""), B(payload)});
}
inline bool IsMac(cose_alg alg)
{
	return alg == COSE_ALG_HMAC256 || alg == COSE_ALG_HMAC256_64;
}
// A signed or MACed message for `key`: protected map `prot` (bytes, may be empty),
// unprotected map `unprot`, payload bytes `payload`.
inline std::string Message(const TestKey &key, const std::string &prot, const std::string &unprot,
			   const std::string &payload)
{
	const bool mac = IsMac(key.alg);
	const std::string sig = key.Sign(ToBeSigned(mac, prot, payload));
	return Tag(mac ? 17 : 18, A({B(prot), unprot, B(payload), B(sig)}));
}
// The usual message: alg and kid protected, a small claims map as payload.
inline std::string SimpleMessage(const TestKey &key, const std::string &kid,
				 const std::string &payload = "")
{
	return Message(key, M({{I(1), I(key.alg)}, {I(4), B(kid)}}), M({}),
		       payload.empty() ? M({{I(1), T("issuer")}, {I(4), I(1700000000)}}) : payload);
}

// One import into `set`; the error text, "" on success. `explain` receives the message
// buffer's text.
std::string ImportKey(cose_keyset *set, const std::string &bytes, std::string *explain = nullptr);
std::string ImportKeySet(cose_keyset *set, const std::string &bytes,
			 std::string *explain = nullptr);

// A verification as the cwt module runs it; the error text, "" on success. `fed`
// receives the bytes fed to the context (its debug buffer).
std::string Verify(const cose_keyset *set, const std::string &msg, size_t buf_len = 1 << 16,
		   std::string *fed = nullptr);

// The output lines of a shell command run by a test (another producer); the command must
// succeed.
std::vector<std::string> CommandLines(const std::string &cmd);

// A key set owned by a test.
struct KeySet {
	cose_keyset *set = cose_keyset_alloc();
	KeySet() = default;
	KeySet(const KeySet &) = delete;
	KeySet &operator=(const KeySet &) = delete;
	~KeySet() { cose_keyset_free(set); }
	size_t Size() const
	{
		size_t n = 0;
		const cose_key *k;
		TAILQ_FOREACH(k, &set->keys, list)
		n++;
		return n;
	}
};

// ---- the examples of RFC 8392 Appendix A, as hexadecimal texts ----

// The ECDSA P-256 key (A.2.3) and the CWT it signs (A.3).
inline const std::string kRfc8392EcKey =
    "a72358206c1382765aec5358f117733d281c1c7bdc39884d04a45a1e6c67c858bc206c19225820"
    "60f7f1a780d8a783bfb7a2dd6b2796e8128dbbcef9d3d168db9529971a36e7b9215820143329cc"
    "e7868e416927599cf65a34f3ce2ffda55a7eca69ed8919a394d42f0f2001010202524173796d6d"
    "657472696345434453413235360326";
inline const std::string kRfc8392SignedCwt =
    "d28443a10126a104524173796d6d657472696345434453413235365850a70175636f61703a2f2f"
    "61732e6578616d706c652e636f6d02656572696b77037818636f61703a2f2f6c696768742e6578"
    "616d706c652e636f6d041a5612aeb0051a5610d9f0061a5610d9f007420b7158405427c1ff28d2"
    "3fbad1f29c4c7c6a555e601d6fa29f9179bc3d7438bacaca5acd08c8d4d4f96131680c429a01f8"
    "5951ecee743a52b9b63632c57209120e1c9e30";
// The 256-bit symmetric key (A.2.2), which names an encryption algorithm (10), and the
// CWT MACed with it under HMAC 256/64 (A.4).
inline const std::string kRfc8392SymKey =
    "a4205820403697de87af64611c1d32a05dab0fe1fcb715a86ab435f1ec99"
    "192d795693880104024c53796d6d6574726963323536030a";
inline const std::string kRfc8392MacedCwt =
    "d83dd18443a10104a1044c53796d6d65747269633235365850a70175636f61703a2f2f61732e65"
    "78616d706c652e636f6d02656572696b77037818636f61703a2f2f6c696768742e6578616d706c"
    "652e636f6d041a5612aeb0051a5610d9f0061a5610d9f007420b7148093101ef6d789200";

}  // namespace cose_test

#endif
