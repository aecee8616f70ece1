#include "cose_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <sstream>

namespace cose_test {

namespace {

std::string Raw(EVP_PKEY *k, bool priv)
{
	size_t n = 0;
	auto get = priv ? EVP_PKEY_get_raw_private_key : EVP_PKEY_get_raw_public_key;
	EXPECT_EQ(get(k, nullptr, &n), 1);
	std::string s(n, '\0');
	EXPECT_EQ(get(k, reinterpret_cast<unsigned char *>(s.data()), &n), 1);
	return s;
}

EVP_PKEY *SharedRsa()
{
	static std::once_flag once;
	static EVP_PKEY *rsa;
	std::call_once(once,
		       [] { rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); });
	return rsa;
}

std::string DigestSign(EVP_PKEY *k, const EVP_MD *md, const std::string &tbs, bool pss)
{
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_PKEY_CTX *pctx = nullptr;
	EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, k), 1);
	if (pss) {
		EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
		EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32), 1);
		EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()), 1);
	}
	size_t n = 0;
	const auto *p = reinterpret_cast<const unsigned char *>(tbs.data());
	EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &n, p, tbs.size()), 1);
	std::string sig(n, '\0');
	EXPECT_EQ(
	    EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(sig.data()), &n, p, tbs.size()),
	    1);
	sig.resize(n);
	EVP_MD_CTX_free(ctx);
	return sig;
}

}  // namespace

TestKey MakeKey(cose_alg alg)
{
	TestKey k;
	k.alg = alg;
	switch (alg) {
	case COSE_ALG_HMAC256:
	case COSE_ALG_HMAC256_64:
		k.secret.resize(32);
		RAND_bytes(reinterpret_cast<unsigned char *>(k.secret.data()), 32);
		k.pub = {{I(-1), B(k.secret)}};  // a symmetric key is its own public part
		break;
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256:
		k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		k.pub = {{I(-1), I(1)},
			 {I(-2), B(BnParam(k.pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32))},
			 {I(-3), B(BnParam(k.pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32))}};
		k.priv = {{I(-4), B(BnParam(k.pkey, OSSL_PKEY_PARAM_PRIV_KEY, 32))}};
		break;
	case COSE_ALG_ED448:
	case COSE_ALG_ED25519:
	case COSE_ALG_EDDSA: {
		const bool ed448 = alg == COSE_ALG_ED448;
		k.pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, ed448 ? "ED448" : "ED25519");
		k.pub = {{I(-1), I(ed448 ? 7 : 6)}, {I(-2), B(Raw(k.pkey, false))}};
		k.priv = {{I(-4), B(Raw(k.pkey, true))}};
		break;
	}
	case COSE_ALG_PS256:
		k.pkey = SharedRsa();
		EVP_PKEY_up_ref(k.pkey);
		k.pub = {{I(-1), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_N))},
			 {I(-2), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_E))}};
		k.priv = {{I(-3), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_D))},
			  {I(-4), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1))},
			  {I(-5), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2))},
			  {I(-6), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1))},
			  {I(-7), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2))},
			  {I(-8), B(BnParam(k.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))}};
		break;
	default: ADD_FAILURE() << "no such algorithm " << alg;
	}
	return k;
}

std::string TestKey::Sign(const std::string &tbs) const
{
	switch (alg) {
	case COSE_ALG_HMAC256:
	case COSE_ALG_HMAC256_64: {
		unsigned char mac[32];
		size_t n = 0;
		EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(),
				    secret.size(),
				    reinterpret_cast<const unsigned char *>(tbs.data()), tbs.size(),
				    mac, sizeof mac, &n),
			  nullptr);
		return std::string(reinterpret_cast<char *>(mac), alg == COSE_ALG_HMAC256 ? 32 : 8);
	}
	case COSE_ALG_ES256:
	case COSE_ALG_ESP256: {
		const std::string der = DigestSign(pkey, EVP_sha256(), tbs, false);
		const auto *p = reinterpret_cast<const unsigned char *>(der.data());
		ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
		const std::string rs =
		    Bn(ECDSA_SIG_get0_r(sig), 32) + Bn(ECDSA_SIG_get0_s(sig), 32);
		ECDSA_SIG_free(sig);
		return rs;
	}
	case COSE_ALG_PS256: return DigestSign(pkey, EVP_sha256(), tbs, true);
	default: return DigestSign(pkey, nullptr, tbs, false);
	}
}

namespace {

std::string Import(bool one, cose_keyset *set, const std::string &bytes, std::string *explain)
{
	zbor r;
	const char *err = ZBOR_Import(&r, bytes.data(), bytes.size());
	if (err != nullptr)
		return err;
	zsb *msg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	err = one ? cose_keyset_import_key(msg, set, &r) : cose_keyset_import(msg, set, &r);
	ZSB_finish(msg);
	if (explain != nullptr)
		*explain = ZSB_data(msg);
	ZSB_delete(msg);
	return err != nullptr ? err : "";
}

}  // namespace

std::string ImportKey(cose_keyset *set, const std::string &bytes, std::string *explain)
{
	return Import(true, set, bytes, explain);
}

std::string ImportKeySet(cose_keyset *set, const std::string &bytes, std::string *explain)
{
	return Import(false, set, bytes, explain);
}

std::string Verify(const cose_keyset *set, const std::string &msg_bytes, size_t buf_len,
		   std::string *fed)
{
	zbor r;
	const char *err = ZBOR_Import(&r, msg_bytes.data(), msg_bytes.size());
	if (err != nullptr)
		return err;
	struct cose_msg msg;
	if ((err = cose_msg(&msg, &r)) != nullptr)
		return err;
	struct cose_hdr_params chp;
	if ((err = cose_hdr_params(&chp, &msg)) != nullptr)
		return err;
	const cose_key *key = cose_keyset_search(set, &chp);
	if (key == nullptr)
		return "Could not find a COSE key";
	cose_digest cd;
	if ((err = cose_key_verify_init(&cd, key)) != nullptr)
		return err;
	std::vector<uint8_t> buf(buf_len + 1);
	cd.buf = buf.data();
	cd.buf_len = buf_len;
	zsb *dbg = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	cd.dbg = dbg;
	err = cose_msg_verify(&msg, &cd);
	cose_digest_fini(&cd);
	if (fed != nullptr)
		*fed =
		    dbg->s_len > 0 ? std::string(dbg->s_buf, static_cast<size_t>(dbg->s_len)) : "";
	ZSB_delete(dbg);
	return err != nullptr ? err : "";
}

std::vector<std::string> CommandLines(const std::string &cmd)
{
	FILE *f = popen((cmd + " 2>&1").c_str(), "r");
	EXPECT_NE(f, nullptr);
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	const int st = pclose(f);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd << "\n" << out;
	std::vector<std::string> lines;
	std::istringstream in(out);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

}  // namespace cose_test
