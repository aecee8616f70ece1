// The crypto module through the test host: its table members by name, blobs a test
// keeps alive, a task's PRIV_TASK slot, and OpenSSL's own answers to compare with.
#ifndef CRYPTO_FIXTURE_H
#define CRYPTO_FIXTURE_H

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "hex.h"
#include "zmod_crypto_if.h"
#include "zt_host.h"

namespace crypto_test {

inline const zt::host::Module &Crypto()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_CRYPTO, "crypto");
}

#define CR_FN(member) crypto_test::Crypto().Fn<td_crypto_##member>(#member)

// Blobs as a ZCL program holds them: the record and its bytes live as long as the keeper.
class Blobs {
public:
	struct zmod_priv *Make(const std::string &bytes)
	{
		bytes_.push_back(bytes);
		std::string &b = bytes_.back();
		recs_.push_back(
		    {b.empty() ? nullptr : b.data(), static_cast<long>(b.size()), nullptr});
		return &recs_.back();
	}

private:
	std::deque<std::string> bytes_;
	std::deque<struct zmod_priv> recs_;
};

inline std::string Bytes(ZCL_BLOB b)
{
	if (b == nullptr || b->len == 0)
		return "";
	return std::string(static_cast<const char *>(b->priv), static_cast<size_t>(b->len));
}

using zt::testing::Hex;
using zt::testing::Unhex;

// A shell command's standard output; `status` (when given) gets pclose's status, -1
// when the command could not start.
inline std::string Shell(const std::string &cmd, int *status = nullptr)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr) {
		if (status != nullptr)
			*status = -1;
		return out;
	}
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	const int st = pclose(p);
	if (status != nullptr)
		*status = st;
	return out;
}

// The module's one PRIV_TASK slot of a task.
inline struct zmod_priv *Priv(zt::host::Task &t)
{
	static const char key = 0;
	return t.Slot(&key);
}

inline void AesKey(zt::host::Task &t, struct zmod_priv *key, struct zmod_priv *salt = nullptr,
		   const char *alg = "")
{
	struct zmod_aes_key_arg a {};
	a.priv_task = Priv(t);
	a.key = key;
	a.valid_salt = salt != nullptr;
	a.salt = salt;
	a.algorithm = alg;
	CR_FN(aes_key)(t.ctx(), &a);
}

// OpenSSL's raw cipher over the data zero-padded to a block (what the module must
// produce); "" for an algorithm or key it does not know.
inline std::string Evp(const std::string &alg, const std::string &key, const std::string &iv,
		       std::string data, bool encrypt)
{
	std::string mode = alg == "cbc(aes)" || alg.empty() ? "cbc"
			   : alg == "ecb(aes)"              ? "ecb"
							    : "ctr";
	std::string name = "aes-" + std::to_string(key.size() * 8) + "-" + mode;
	const EVP_CIPHER *c = EVP_get_cipherbyname(name.c_str());
	if (c == nullptr)
		return "";
	if (data.size() % 16 != 0)
		data.append(16 - data.size() % 16, '\0');
	std::string zero(16, '\0');
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_CipherInit_ex(
	    ctx, c, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
	    reinterpret_cast<const unsigned char *>(iv.empty() ? zero.data() : iv.data()),
	    encrypt ? 1 : 0);
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	std::string out(data.size() + 32, '\0');
	int n = 0, m = 0;
	EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
			 reinterpret_cast<const unsigned char *>(data.data()),
			 static_cast<int>(data.size()));
	EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
	EVP_CIPHER_CTX_free(ctx);
	out.resize(static_cast<size_t>(n + m));
	return out;
}

// Text of `n` bytes without a zero byte (decrypted texts end at the first one).
inline std::string Text(size_t n, unsigned seed = 1)
{
	std::string s(n, 'a');
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>('!' + (i * 7 + seed * 13 + i / 251) % 90);
	return s;
}

}  // namespace crypto_test

#endif
