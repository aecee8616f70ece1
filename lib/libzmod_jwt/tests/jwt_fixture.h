// The jwt module loaded through the test host, a reader and a writer object, and an
// independent signer and verifier made of OpenSSL's EVP calls only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jwt_keys.h"
#include "zmod_jwt_if.h"
#include "zt_host.h"

namespace jwt_test {

// Every call into the module goes through this handle: JWT_R, JWT_W and the fixture look functions
// up on it by name, and E() its enum values.
inline const zt::host::Module &Jwt()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_JWT, "jwt");
}

// ---- base64url, independent of the module ----

inline std::string B64u(const std::string &bytes)
{
	// EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL: 4
	// bytes need 4 * 2 + 1 = 9. Its return value leaves the NUL out, so the resize below drops it.
	std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
	int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
				reinterpret_cast<const unsigned char *>(bytes.data()),
				static_cast<int>(bytes.size()));
	out.resize(static_cast<size_t>(n));
	// Token parts carry no padding: the one byte "a" encodes as "YQ==" and leaves as "YQ".
	while (!out.empty() && out.back() == '=')
		out.pop_back();
	for (char &c : out)
		c = c == '+' ? '-' : c == '/' ? '_' : c;
	return out;
}

inline std::string UnB64u(std::string text)
{
	for (char &c : text)
		c = c == '-' ? '+' : c == '_' ? '/' : c;
	// The outer modulo turns a pad of 4 into 0 when the length is already a multiple of four.
	size_t pad = (4 - text.size() % 4) % 4;
	text.append(pad, '=');
	std::string out(text.size() / 4 * 3 + 3, '\0');
	int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
				reinterpret_cast<const unsigned char *>(text.data()),
				static_cast<int>(text.size()));
	if (n < 0)
		return "<bad base64>";
	// EVP_DecodeBlock counts padding as zero bytes: "YQ==" gives 3, less a pad of 2 leaves the 1
	// real byte.
	out.resize(static_cast<size_t>(n) - pad);
	return out;
}

// ---- Keys and signatures through EVP ----

struct PkeyFree {
	void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when the PEM text does not parse, so callers test the result. The BIO reads `pem` in place
// and is freed here; the caller owns the key.
inline Pkey LoadPem(const std::string &pem, bool priv)
{
	BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
	EVP_PKEY *k = priv ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
			   : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
	BIO_free(bio);
	return Pkey(k);
}

// Skips the two-letter family, so "RS384" and "ES384" both give SHA-384. A suffix other than 256
// or 384 falls through to SHA-512.
inline const EVP_MD *Digest(const std::string &alg)
{
	const std::string bits = alg.substr(2);
	return bits == "256" ? EVP_sha256() : bits == "384" ? EVP_sha384() : EVP_sha512();
}

// Rounds up to whole bytes: P-521 gives (521 + 7) / 8 = 66, P-256 gives 32.
inline unsigned CurveBytes(EVP_PKEY *k)
{
	return (static_cast<unsigned>(EVP_PKEY_get_bits(k)) + 7) / 8;
}

// The signature bytes of `data`: HMAC with the secret, PKCS#1 v1.5, or ECDSA as r||s.
inline std::string EvpSign(const std::string &alg, const std::string &key, const std::string &data)
{
	if (alg.rfind("HS", 0) == 0) {
		unsigned char mac[EVP_MAX_MD_SIZE];
		unsigned len = 0;
		HMAC(Digest(alg), key.data(), static_cast<int>(key.size()),
		     reinterpret_cast<const unsigned char *>(data.data()), data.size(), mac, &len);
		return std::string(reinterpret_cast<char *>(mac), len);
	}
	Pkey k = LoadPem(key, true);
	if (!k)
		return "";
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	size_t len = 0;
	EVP_DigestSignInit(md, nullptr, Digest(alg), nullptr, k.get());
	// The call without a buffer only asks for the largest size. A DER-coded ECDSA signature can be
	// shorter, hence the second resize after signing.
	EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char *>(data.data()),
		       data.size());
	std::string sig(len, '\0');
	EVP_DigestSign(md, reinterpret_cast<unsigned char *>(sig.data()), &len,
		       reinterpret_cast<const unsigned char *>(data.data()), data.size());
	EVP_MD_CTX_free(md);
	sig.resize(len);
	if (alg.rfind("ES", 0) != 0)
		return sig;
	// OpenSSL signs ECDSA as DER, while a token holds r and s side by side at fixed width.
	const unsigned char *p = reinterpret_cast<const unsigned char *>(sig.data());
	ECDSA_SIG *es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
	const unsigned n = CurveBytes(k.get());
	std::string rs(2 * n, '\0');
	// The padded form keeps leading zeros; without them a short r would leave s at the wrong
	// offset. For ES512, s starts at byte 66 of 132.
	BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char *>(rs.data()),
		     static_cast<int>(n));
	BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char *>(rs.data()) + n,
		     static_cast<int>(n));
	ECDSA_SIG_free(es);
	return rs;
}

// HS signs again and compares; the other families need the public key as PEM, and ES signatures
// are first turned from r||s back into DER for OpenSSL.
inline bool EvpVerify(const std::string &alg, const std::string &key, const std::string &data,
		      const std::string &sig)
{
	if (alg.rfind("HS", 0) == 0)
		return sig == EvpSign(alg, key, data);
	Pkey k = LoadPem(key, false);
	if (!k)
		return false;
	std::string der = sig;
	if (alg.rfind("ES", 0) == 0) {
		const unsigned n = CurveBytes(k.get());
		if (sig.size() != 2 * n)
			return false;
		ECDSA_SIG *es = ECDSA_SIG_new();
		const auto *b = reinterpret_cast<const unsigned char *>(sig.data());
		// set0 hands both numbers to `es`, so freeing `es` frees them too.
		ECDSA_SIG_set0(es, BN_bin2bn(b, static_cast<int>(n), nullptr),
			       BN_bin2bn(b + n, static_cast<int>(n), nullptr));
		unsigned char *out = nullptr;
		int len = i2d_ECDSA_SIG(es, &out);
		der.assign(reinterpret_cast<char *>(out), static_cast<size_t>(len));
		OPENSSL_free(out);
		ECDSA_SIG_free(es);
	}
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	EVP_DigestVerifyInit(md, nullptr, Digest(alg), nullptr, k.get());
	int r =
	    EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(der.data()), der.size(),
			     reinterpret_cast<const unsigned char *>(data.data()), data.size());
	EVP_MD_CTX_free(md);
	// A malformed signature can give a negative result, which a plain truth test would take for
	// success.
	return r == 1;
}

// A compact token signed by EVP: header and payload JSON texts encoded as given.
inline std::string EvpToken(const std::string &alg, const std::string &key,
			    const std::string &header, const std::string &payload)
{
	// The signature covers the encoded text with its dot, not the JSON. `alg` is not checked
	// against the header, so a test can make the two disagree.
	std::string input = B64u(header) + "." + B64u(payload);
	return input + "." + (alg == "none" ? "" : B64u(EvpSign(alg, key, input)));
}

// Private and public key texts for an algorithm (the secret twice for HS).
struct KeyPair {
	std::string priv, pub;
};
// One RSA pair serves every RS size, but each ES algorithm has its own curve, and ES512 uses
// P-521. Other names, "none" included, get the shared secret.
inline KeyPair KeysFor(const std::string &alg)
{
	if (alg.rfind("RS", 0) == 0)
		return {kRsaPrivate, kRsaPublic};
	if (alg == "ES256")
		return {kEc256Private, kEc256Public};
	if (alg == "ES384")
		return {kEc384Private, kEc384Public};
	if (alg == "ES512")
		return {kEc521Private, kEc521Public};
	return {"a shared secret of some length", "a shared secret of some length"};
}

inline const std::vector<std::string> &AllAlgs()
{
	static const std::vector<std::string> algs = {"HS256", "HS384", "HS512", "RS256", "RS384",
						      "RS512", "ES256", "ES384", "ES512"};
	return algs;
}

// ---- The module's objects on a task ----

#define JWT_R(m, ...) Jwt().Fn<td_jwt_reader_##m>("reader_" #m)(ctx(), reader_, ##__VA_ARGS__)
// JWT_W(set_kid, "a") calls "writer_set_kid" with the type td_jwt_writer_set_kid. It works only
// where ctx() and writer_ are in scope, as in a JwtTest test body.
#define JWT_W(m, ...) Jwt().Fn<td_jwt_writer_##m>("writer_" #m)(ctx(), writer_, ##__VA_ARGS__)

class JwtTest : public testing::Test {
protected:
	void SetUp() override
	{
		// The objects are created under an init task that ends with SetUp; the tests then run on a
		// separate receive task.
		zt::host::Task init(ZCL_MET_INIT);
		Jwt().Fn<td_jwt_reader__init>("reader__init")(init.ctx(), &reader_, "r");
		Jwt().Fn<td_jwt_writer__init>("writer__init")(init.ctx(), &writer_, "w");
		task_ = std::make_unique<zt::host::Task>(ZCL_MET_RECV);
		task_->SetNow(kNow);
	}
	void TearDown() override
	{
		task_.reset();
		Jwt().Fn<td_jwt_reader__fini>("reader__fini")(&reader_);
		Jwt().Fn<td_jwt_writer__fini>("writer__fini")(&writer_);
	}
	ZRT_CTX ctx() const { return task_->ctx(); }
	zt::host::Task &task() { return *task_; }
	// A new task (the objects keep nothing of the old one).
	void NewTask(unsigned ws = zt::host::Task::kDefaultWorkspace,
		     unsigned method = ZCL_MET_RECV)
	{
		// Ends the old task before the new one is built; assigning alone would have both alive at
		// once. Generated tokens lie in the old task's workspace, so copy them first, as S() does.
		task_.reset();
		task_ = std::make_unique<zt::host::Task>(method, ws);
		task_->SetNow(kNow);
	}
	ZCL_ENUM E(const char *v) const { return Jwt().Enum(v); }
	// Covers the current task only: NewTask discards earlier messages.
	std::vector<std::string> Errors() const { return task_->LogTexts(SLT_Error); }
	// Keeps a null result distinct from an empty string in comparisons.
	static std::string S(const char *s) { return s != nullptr ? s : "<null>"; }

	bool Parse(const std::string &token) { return JWT_R(parse, token.c_str()); }
	bool SetKey(const char *key, const char *encoding = "ascii")
	{
		return JWT_R(set_key, key, E(encoding));
	}
	bool Verify(const char *alg, const char *kid = "none", bool exp = true, bool nbf = true)
	{
		return JWT_R(verify, alg, E(kid), exp, nbf);
	}

	// A fixed clock makes time claims predictable: set_duration(60) gives iat and nbf 1700000000
	// and exp 1700000060.
	static constexpr double kNow = 1700000000.0;
	struct zmod_jwt_reader *reader_ = nullptr;
	struct zmod_jwt_writer *writer_ = nullptr;
	std::unique_ptr<zt::host::Task> task_;
};

}  // namespace jwt_test
