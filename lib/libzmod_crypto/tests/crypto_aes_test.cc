// aes_key, aes_encrypt and aes_decrypt: the same bytes as OpenSSL's raw cipher over the
// zero-padded text (and as `openssl enc -nopad`), the error texts, and the engine's
// providers against each other where the kernel offers AF_ALG.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto_fixture.h"

namespace {

using crypto_test::AesKey;
using crypto_test::Blobs;
using crypto_test::Bytes;
using crypto_test::Evp;
using crypto_test::Hex;
using crypto_test::Priv;
using crypto_test::Text;
using zt::host::Task;

ZCL_BLOB Encrypt(Task &t, const std::string &text)
{
	return CR_FN(aes_encrypt)(t.ctx(), Priv(t), text.c_str());
}

std::string Decrypt(Task &t, const std::string &cipher)
{
	Blobs b;
	const char *s = CR_FN(aes_decrypt)(t.ctx(), Priv(t), b.Make(cipher));
	return s != nullptr ? s : "(null)";
}

// Algorithms × key lengths × salts × text lengths: equal to OpenSSL, and back.
TEST(Aes, MatchesRawCipherOverZeroPaddedText)
{
	const std::vector<std::string> algs = {"", "cbc(aes)", "ecb(aes)", "ctr(aes)"};
	const std::vector<size_t> lengths = {0, 5, 16, 100, 1 << 20};
	for (const auto &alg : algs)
		for (size_t key_len : {16u, 24u, 32u})
			for (bool salted : {false, true}) {
				if (salted && alg == "ecb(aes)")
					continue;
				Task t(ZCL_MET_RECV, 3u << 20);
				Blobs b;
				const std::string key(key_len, static_cast<char>(0x40 + key_len));
				const std::string salt =
				    salted ? std::string("0123456789abcdef") : "";
				AesKey(t, b.Make(key), salted ? b.Make(salt) : nullptr,
				       alg.c_str());
				ASSERT_FALSE(t.failed()) << alg << " " << key_len;
				for (size_t n : lengths) {
					const std::string text = Text(n);
					ZCL_BLOB c = Encrypt(t, text);
					ASSERT_NE(c, nullptr) << t.failures().front();
					const std::string want = Evp(alg, key, salt, text, true);
					EXPECT_EQ(c->len, static_cast<long>((n + 15) / 16 * 16));
					EXPECT_TRUE(Bytes(c) == want)
					    << alg << " " << key_len << " " << n;
					EXPECT_TRUE(Decrypt(t, want) == text)
					    << alg << " " << key_len << " " << n;
				}
				EXPECT_FALSE(t.failed());
			}
}

// The command-line tool as the outside reference, both ways, for one key and IV.
TEST(Aes, AgreesWithOpensslEnc)
{
	const std::string key(16, '\x11'), iv(16, '\x22');
	const std::string text = Text(100);
	char path[] = "/tmp/crypto_enc_XXXXXX";
	const int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	std::string padded = text + std::string(12, '\0');
	std::ofstream(path, std::ios::binary)
	    .write(padded.data(), static_cast<std::streamsize>(padded.size()));
	const std::string cmd = std::string("openssl enc -aes-128-cbc -nopad -K ") + Hex(key) +
				" -iv " + Hex(iv) + " -in " + path;
	const std::string enc = crypto_test::Shell(cmd);
	unlink(path);
	ASSERT_EQ(enc.size(), 112u);

	Task t(ZCL_MET_RECV);
	Blobs b;
	AesKey(t, b.Make(key), b.Make(iv));
	EXPECT_EQ(Bytes(Encrypt(t, text)), enc);
	EXPECT_EQ(Decrypt(t, enc), text);
}

TEST(Aes, EdgeCases)
{
	Task t(ZCL_MET_RECV);
	Blobs b;
	struct zmod_priv *key = b.Make(std::string(16, 'k'));
	AesKey(t, key);
	EXPECT_EQ(key->len, 0);
	ZCL_BLOB c5 = Encrypt(t, "hello");
	ASSERT_NE(c5, nullptr);
	EXPECT_EQ(c5->len, 16);
	EXPECT_EQ(Bytes(Encrypt(t, "hello")), Bytes(c5));  // same key and IV each time
	EXPECT_EQ(Encrypt(t, Text(16))->len, 16);
	ZCL_BLOB empty = CR_FN(aes_encrypt)(t.ctx(), Priv(t), nullptr);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(empty->len, 0);
	EXPECT_EQ(Decrypt(t, Bytes(c5)), "hello");
	EXPECT_FALSE(t.failed());
	EXPECT_EQ(Decrypt(t, std::string(15, 'x')), "(null)");
	EXPECT_EQ(t.failures(),
		  std::vector<std::string>{"Cipher error: ciphertext is not block-aligned"});
	// The failed operation is over: the next one works.
	EXPECT_EQ(Decrypt(t, Bytes(c5)), "hello");
}

TEST(Aes, Failures)
{
	struct Row {
		const char *name;
		std::string key, salt;
		const char *alg;
		bool encrypt_fails;
		std::string want;  // the start of the one failure
	};
	const std::vector<Row> rows = {
	    {"empty key", "", "", "", false, "crypt.aes_key(): key cannot be NULL"},
	    {"unknown algorithm", std::string(16, 'k'), "", "cbc(nothing)", false,
	     "crypto bad cipher (" + std::to_string(ENOENT) + ", " + strerror(ENOENT) + ")"},
	    {"bad key length", std::string(15, 'k'), "", "", false, "crypto bad cipher key ("},
	    {"salt of the wrong length", std::string(16, 'k'), "short", "", true,
	     "Cipher error (" + std::to_string(EINVAL) + ", " + strerror(EINVAL) + ")"},
	    // The longest IV the first send carries, and one past it.
	    {"salt of 4052 bytes", std::string(16, 'k'), std::string(4052, 's'), "", true,
	     "Cipher error (" + std::to_string(EINVAL) + ", " + strerror(EINVAL) + ")"},
	    {"salt of 4053 bytes", std::string(16, 'k'), std::string(4053, 's'), "", true,
	     "Cipher error (" + std::to_string(EINVAL) + ", " + strerror(EINVAL) + ")"},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		Blobs b;
		AesKey(t, b.Make(r.key), r.salt.empty() ? nullptr : b.Make(r.salt), r.alg);
		if (r.encrypt_fails) {
			EXPECT_FALSE(t.failed()) << r.name;
			EXPECT_EQ(Encrypt(t, "x"), nullptr);
		}
		ASSERT_EQ(t.failures().size(), 1u) << r.name;
		EXPECT_EQ(t.failures()[0].rfind(r.want, 0), 0u)
		    << r.name << ": " << t.failures()[0];
		// Nothing keyed is left to use.
		if (!r.encrypt_fails) {
			EXPECT_EQ(Encrypt(t, "x"), nullptr);
			EXPECT_EQ(t.failures().back(), "crypto not properly initialized") << r.name;
		}
	}
	Task fresh(ZCL_MET_RECV);
	EXPECT_EQ(Encrypt(fresh, "x"), nullptr);
	EXPECT_EQ(Decrypt(fresh, std::string(16, 'x')), "(null)");
	EXPECT_EQ(fresh.failures(), (std::vector<std::string>{"crypto not properly initialized",
							      "crypto not properly initialized"}));
	// A state made by a digest holds no key.
	Task digest(ZCL_MET_RECV);
	CR_FN(hash)(digest.ctx(), Priv(digest), crypto_test::Crypto().Enum("md5"), "x");
	EXPECT_EQ(Encrypt(digest, "x"), nullptr);
	EXPECT_EQ(digest.failures(), std::vector<std::string>{"crypto not properly initialized"});
}

TEST(Aes, SecondKeyReplacesTheFirst)
{
	Task t(ZCL_MET_RECV);
	Blobs b;
	AesKey(t, b.Make(std::string(16, 'a')));
	AesKey(t, b.Make(std::string(32, 'b')));
	EXPECT_EQ(Bytes(Encrypt(t, "text")), Evp("", std::string(32, 'b'), "", "text", true));
}

// aes_set_length before aes_decrypt cuts the text; a length a block or more under the
// data fails the call instead of ending the process.
TEST(Aes, SetLengthBeforeDecrypt)
{
	const std::string key(16, 'k');
	const std::string text = Text(40);
	const std::string cipher = Evp("", key, "", text, true);
	struct Row {
		long length;
		std::string want;
	};
	for (const Row &r : std::vector<Row>{{40, text},
					     {33, text.substr(0, 33)},
					     {48, text},
					     {32, "(null)"},
					     {10, "(null)"}}) {
		Task t(ZCL_MET_RECV);
		Blobs b;
		AesKey(t, b.Make(key));
		CR_FN(aes_set_length)(t.ctx(), Priv(t), r.length);
		EXPECT_EQ(Decrypt(t, cipher), r.want) << r.length;
		if (r.want == "(null)") {
			EXPECT_EQ(t.failures(), std::vector<std::string>{"Cipher error"})
			    << r.length;
		}
	}
}

// The length is the plaintext's for decrypting: an aes_encrypt between aes_set_length and
// aes_decrypt gives the whole ciphertext, and the decrypt is still cut to the length.
TEST(Aes, SetLengthLeavesEncryptWhole)
{
	const std::string key(16, 'k');
	const std::string text = Text(40);
	const std::string cipher = Evp("", key, "", text, true);
	const std::string word = "hello world";
	for (long length : {0L, 5L, 14L, 16L, 33L, 40L}) {
		SCOPED_TRACE(length);
		Task t(ZCL_MET_RECV);
		Blobs b;
		AesKey(t, b.Make(key));
		CR_FN(aes_set_length)(t.ctx(), Priv(t), length);
		EXPECT_EQ(Bytes(Encrypt(t, word)), Evp("", key, "", word, true));
		EXPECT_FALSE(t.failed()) << t.failures().front();
		EXPECT_EQ(Decrypt(t, cipher), length > 32 ? text.substr(0, length) : "(null)");
	}
}

TEST(Aes, SetLengthRefusals)
{
	Task none(ZCL_MET_RECV);
	CR_FN(aes_set_length)(none.ctx(), Priv(none), 5);
	EXPECT_EQ(none.failures(), std::vector<std::string>{"crypto not properly initialized"});
	for (int c = 0; c < 2; c++) {
		Task t(ZCL_MET_RECV);
		Blobs b;
		AesKey(t, b.Make(std::string(16, 'k')));
		if (c == 0) {
			CR_FN(aes_set_length)(t.ctx(), Priv(t), -1);
		} else {
			CR_FN(aes_set_length)(t.ctx(), Priv(t), 0);
			CR_FN(aes_set_length)(t.ctx(), Priv(t), 0);
		}
		ASSERT_EQ(t.failures().size(), 1u);
		EXPECT_EQ(t.failures()[0].rfind("crypto.aes_set_length(): ", 0), 0u)
		    << t.failures()[0];
	}
}

}  // namespace
