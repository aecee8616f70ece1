// The algorithm providers behind the cipher engine: the OpenSSL one everywhere, the
// kernel one where AF_ALG is offered, each checked against OpenSSL's raw cipher and
// HMAC and, where both run, against each other.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto_engine.h"
#include "crypto_fixture.h"

namespace {

using crypto::Provider;
using crypto_test::Evp;

std::vector<Provider> Providers()
{
	std::vector<Provider> out = {Provider::kOpenssl};
	if (crypto::KernelAvailable())
		out.push_back(Provider::kKernel);
	return out;
}

// The whole of `data` through one operation, sent and read in random pieces (sends of
// whole blocks until the last, reads of whole blocks), never more than the bound unread.
std::string RunOp(Provider p, const char *alg, const std::string &key, const std::string &iv,
		  uint32_t op, const std::string &data, std::mt19937 &rng)
{
	std::unique_ptr<crypto::Alg> a(crypto::Bind(p, "skcipher", alg));
	if (a == nullptr || a->SetKey(key.data(), key.size()) != 0)
		return "(bind or key refused)";
	std::unique_ptr<crypto::AlgOp> o(a->Accept());
	if (o == nullptr)
		return "(accept refused)";
	std::string out;
	size_t sent = 0, unread = 0;
	bool first = true;
	while (sent < data.size() || unread > 0) {
		if (sent < data.size() && unread + 16 <= crypto::kMaxUnread) {
			size_t n = std::uniform_int_distribution<size_t>(1, 5000)(rng) * 16;
			n = std::min({n, data.size() - sent, crypto::kMaxUnread - unread});
			const bool more = sent + n < data.size();
			const ssize_t r = first ? o->SendFirst(op, iv.data(), iv.size(),
							       data.data() + sent, n, more)
						: o->Send(data.data() + sent, n, more);
			if (r != static_cast<ssize_t>(n))
				return "(send refused)";
			first = false;
			sent += n;
			unread += n;
		}
		if (unread >= 16) {
			size_t n = std::uniform_int_distribution<size_t>(1, 3000)(rng) * 16;
			n = std::min(n, unread - unread % 16);
			std::string buf(n, '\0');
			const ssize_t r = o->Read(buf.data(), n);
			if (r != static_cast<ssize_t>(n))
				return "(read short)";
			out += buf;
			unread -= n;
		}
	}
	return out;
}

TEST(Engine, CipherChunkingMatchesOpenssl)
{
	std::mt19937 rng(7);
	const char *algs[] = {"cbc(aes)", "ecb(aes)", "ctr(aes)"};
	for (Provider p : Providers())
		for (const char *alg : algs)
			for (size_t key_len : {16u, 24u, 32u})
				for (size_t blocks : {1u, 7u, 4096u, 20000u}) {
					const std::string key(key_len, 'q');
					const std::string iv = std::string(alg) == "ecb(aes)"
								   ? ""
								   : "0123456789abcdef";
					const std::string data = crypto_test::Text(
					    blocks * 16, static_cast<unsigned>(blocks));
					const std::string enc =
					    RunOp(p, alg, key, iv, crypto::kOpEncrypt, data, rng);
					EXPECT_TRUE(enc == Evp(alg, key, iv, data, true))
					    << crypto::ProviderName(p) << " " << alg << " "
					    << key_len << " " << blocks;
					EXPECT_TRUE(RunOp(p, alg, key, iv, crypto::kOpDecrypt, enc,
							  rng) == data);
				}
}

TEST(Engine, ActsAsTheKernel)
{
	for (Provider p : Providers()) {
		SCOPED_TRACE(crypto::ProviderName(p));
		errno = 0;
		EXPECT_EQ(crypto::Bind(p, "skcipher", "cbc(nothing)"), nullptr);
		EXPECT_EQ(errno, ENOENT);
		EXPECT_EQ(crypto::Bind(p, "hash", "hmac(nothing)"), nullptr);
		EXPECT_EQ(errno, ENOENT);

		std::unique_ptr<crypto::Alg> a(crypto::Bind(p, "skcipher", "cbc(aes)"));
		ASSERT_NE(a, nullptr);
		{
			// Accepted before a key: the operation refuses to work.
			std::unique_ptr<crypto::AlgOp> nokey(a->Accept());
			ASSERT_NE(nokey, nullptr);
			EXPECT_EQ(nokey->SendFirst(crypto::kOpEncrypt, nullptr, 0,
						   "0123456789abcdef", 16, false),
				  -1);
			EXPECT_EQ(errno, ENOKEY);
		}
		for (size_t bad : {0u, 15u, 17u, 33u}) {
			const std::string k(bad, 'k');
			EXPECT_NE(a->SetKey(k.data(), k.size()), 0) << bad;
			EXPECT_EQ(errno, EINVAL);
		}
		const std::string key(16, 'k');
		ASSERT_EQ(a->SetKey(key.data(), key.size()), 0);
		// No IV sent: zero IV.
		std::unique_ptr<crypto::AlgOp> o(a->Accept());
		const std::string block(16, 'b');
		ASSERT_EQ(o->SendFirst(crypto::kOpEncrypt, nullptr, 0, block.data(), 16, false),
			  16);
		std::string out(16, '\0');
		ASSERT_EQ(o->Read(out.data(), 16), 16);
		EXPECT_EQ(out, Evp("cbc(aes)", key, std::string(16, '\0'), block, true));
		// An IV of another length is refused.
		std::unique_ptr<crypto::AlgOp> o2(a->Accept());
		EXPECT_EQ(o2->SendFirst(crypto::kOpEncrypt, "short", 5, block.data(), 16, true),
			  -1);
		EXPECT_EQ(errno, EINVAL);

		// HMAC: a new MAC starts after each final read.
		std::unique_ptr<crypto::Alg> h(crypto::Bind(p, "hash", "hmac(sha256)"));
		ASSERT_NE(h, nullptr);
		ASSERT_EQ(h->SetKey("Jefe", 4), 0);
		std::unique_ptr<crypto::AlgOp> m(h->Accept());
		const std::string want = crypto_test::Unhex(
		    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
		for (int round = 0; round < 2; round++) {
			ASSERT_EQ(m->Send("what do ya want ", 16, true), 16);
			ASSERT_EQ(m->Send("for nothing?", 12, false), 12);
			std::string mac(64, '\0');
			ASSERT_EQ(m->Read(mac.data(), mac.size()), 32);
			EXPECT_EQ(mac.substr(0, 32), want) << round;
		}
	}
}

// The OpenSSL provider refuses what would make the kernel block a writer forever.
TEST(Engine, OpensslProviderHoldsTheUnreadBound)
{
	std::unique_ptr<crypto::Alg> a(crypto::Bind(Provider::kOpenssl, "skcipher", "cbc(aes)"));
	const std::string key(16, 'k');
	ASSERT_EQ(a->SetKey(key.data(), key.size()), 0);
	std::unique_ptr<crypto::AlgOp> o(a->Accept());
	const std::string data(crypto::kMaxUnread, 'd');
	ASSERT_EQ(o->SendFirst(crypto::kOpEncrypt, nullptr, 0, data.data(), data.size(), true),
		  static_cast<ssize_t>(data.size()));
	EXPECT_EQ(o->Send(data.data(), 16, true), -1);
	EXPECT_EQ(errno, ENOBUFS);
	std::string out(16, '\0');
	ASSERT_EQ(o->Read(out.data(), 16), 16);
	EXPECT_EQ(o->Send(data.data(), 16, true), 16);

	// Bytes short of a block count as unread too, though no read can have them yet.
	std::unique_ptr<crypto::AlgOp> o2(a->Accept());
	ASSERT_EQ(o2->SendFirst(crypto::kOpEncrypt, nullptr, 0, data.data(), crypto::kMaxUnread - 6,
				true),
		  static_cast<ssize_t>(crypto::kMaxUnread - 6));
	EXPECT_EQ(o2->Send(data.data(), 7, true), -1);
	EXPECT_EQ(errno, ENOBUFS);
	EXPECT_EQ(o2->Send(data.data(), 6, true), 6);

	// Lent bytes count as unread though nothing was ciphered yet.
	std::unique_ptr<crypto::AlgOp> o3(a->Accept());
	o3->Lend();
	ASSERT_EQ(o3->SendFirst(crypto::kOpEncrypt, nullptr, 0, data.data(), crypto::kMaxUnread - 1,
				true),
		  static_cast<ssize_t>(crypto::kMaxUnread - 1));
	EXPECT_EQ(o3->Send(data.data() + crypto::kMaxUnread - 1, 2, true), -1);
	EXPECT_EQ(errno, ENOBUFS);
	EXPECT_EQ(o3->Send(data.data() + crypto::kMaxUnread - 1, 1, true), 1);
	EXPECT_EQ(o3->Settle(), 0);
}

// The OpenSSL provider against a provider that stages every byte sent and ciphers it
// only when it is read, as the kernel does: random sends (any length, the bound
// overrun, after the end) and reads (any capacity, short of a block, past what was
// sent) give the same results, errors and bytes. Some sends are lent, from one buffer,
// often each after the last; the buffer is spoiled as soon as the loan is settled.
class StagingModel {
public:
	StagingModel(const char *alg, const std::string &key, const std::string &iv, uint32_t op)
	    : alg_(alg)
	{
		const std::string mode = alg_ == "cbc(aes)"   ? "cbc"
					 : alg_ == "ecb(aes)" ? "ecb"
							      : "ctr";
		const std::string name = "aes-" + std::to_string(key.size() * 8) + "-" + mode;
		const std::string zero(16, '\0');
		EVP_CipherInit_ex(
		    ctx_, EVP_get_cipherbyname(name.c_str()), nullptr,
		    reinterpret_cast<const unsigned char *>(key.data()),
		    reinterpret_cast<const unsigned char *>(iv.empty() ? zero.data() : iv.data()),
		    op == crypto::kOpEncrypt ? 1 : 0);
		EVP_CIPHER_CTX_set_padding(ctx_, 0);
	}
	~StagingModel() { EVP_CIPHER_CTX_free(ctx_); }
	StagingModel(const StagingModel &) = delete;
	StagingModel &operator=(const StagingModel &) = delete;
	ssize_t Send(const std::string &data, bool more, int *err)
	{
		if (!more_) {
			*err = EINVAL;
			return -1;
		}
		if (in_.size() + data.size() > crypto::kMaxUnread) {
			*err = ENOBUFS;
			return -1;
		}
		in_ += data;
		more_ = more;
		return static_cast<ssize_t>(data.size());
	}
	ssize_t Read(size_t len, std::string *out, int *err)
	{
		const size_t unread = in_.size();
		size_t n = std::min(len, unread);
		if (more_ || n < unread)
			n -= n % 16;
		if (n == 0) {
			if (!more_ && unread == 0)
				return 0;
			*err = EWOULDBLOCK;
			return -1;
		}
		if (!more_ && n % 16 != 0 && alg_ != "ctr(aes)") {
			*err = EINVAL;
			return -1;
		}
		out->assign(n, '\0');
		int got = 0;
		EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char *>(out->data()), &got,
				 reinterpret_cast<const unsigned char *>(in_.data()),
				 static_cast<int>(n));
		in_.erase(0, n);
		return static_cast<ssize_t>(n);
	}
	bool Ended() const { return !more_; }
	bool Done() const { return !more_ && in_.empty(); }

private:
	std::string alg_;
	EVP_CIPHER_CTX *ctx_ = EVP_CIPHER_CTX_new();
	std::string in_;  // sent and not yet read
	bool more_ = true;
};

TEST(Engine, OpensslProviderMatchesAStagingModel)
{
	std::mt19937 rng(11);
	auto pick = [&rng](size_t lo, size_t hi) {
		return std::uniform_int_distribution<size_t>(lo, hi)(rng);
	};
	const std::string source = crypto_test::Text(3 * crypto::kMaxUnread, 5);
	for (const char *alg : {"cbc(aes)", "ecb(aes)", "ctr(aes)"})
		for (uint32_t op : {crypto::kOpEncrypt, crypto::kOpDecrypt})
			for (int round = 0; round < 12; round++) {
				SCOPED_TRACE(std::string(alg) + " op " + std::to_string(op) +
					     " round " + std::to_string(round));
				const std::string key(pick(0, 2) * 8 + 16, 'm');
				const std::string iv =
				    std::string(alg) == "ecb(aes)" ? "" : "fedcba9876543210";
				std::unique_ptr<crypto::Alg> a(
				    crypto::Bind(Provider::kOpenssl, "skcipher", alg));
				ASSERT_EQ(a->SetKey(key.data(), key.size()), 0);
				std::unique_ptr<crypto::AlgOp> o(a->Accept());
				StagingModel model(alg, key, iv, op);
				bool first = true;
				std::string loan;  // the lent buffer while lending
				size_t loan_next = 0;
				bool lending = pick(0, 1) == 0;
				if (lending) {
					o->Lend();
					loan = source;
				}
				// An ended message gets a few more calls: a send, and reads that may
				// find its short last block.
				int after_end = 0;
				for (int step = 0; step < 300 && !model.Done() && after_end < 8;
				     step++) {
					after_end += model.Ended();
					int want_err = 0;
					if (!first && pick(0, 9) == 0) {
						if (lending) {
							ASSERT_EQ(o->Settle(), 0)
							    << "step " << step;
							loan.assign(loan.size(), 'X');
						} else {
							o->Lend();
							loan = source;
							loan_next = pick(0, source.size());
						}
						lending = !lending;
					} else if (first || pick(0, 1) == 0) {
						// Mostly block multiples, as the engine's callers send;
						// sometimes any length, sometimes past the bound.
						size_t n = pick(0, 3) == 0 ? pick(0, 40)
							   : pick(0, 5) == 0
							       ? pick(0, crypto::kMaxUnread + 64)
							       : pick(0, 2048) * 16;
						size_t at = pick(0, source.size() - n);
						if (lending && pick(0, 3) != 0 &&
						    loan_next + n <= source.size())
							at = loan_next;
						const std::string data = source.substr(at, n);
						const char *from =
						    lending ? loan.data() + at : data.data();
						const bool more = pick(0, 40) != 0;
						const ssize_t want =
						    model.Send(data, more, &want_err);
						if (want >= 0)
							loan_next = at + n;
						errno = 0;
						const ssize_t got =
						    first ? o->SendFirst(op, iv.data(), iv.size(),
									 from, n, more)
							  : o->Send(from, n, more);
						first = false;
						ASSERT_EQ(got, want)
						    << "send " << n << " step " << step;
						if (want < 0) {
							ASSERT_EQ(errno, want_err)
							    << "step " << step;
						}
					} else {
						const size_t cap =
						    pick(0, 3) == 0 ? pick(0, 40) : pick(0, 70000);
						std::string want_bytes;
						const ssize_t want =
						    model.Read(cap, &want_bytes, &want_err);
						std::string buf(cap, '\0');
						errno = 0;
						const ssize_t got = o->Read(buf.data(), cap);
						ASSERT_EQ(got, want)
						    << "read " << cap << " step " << step;
						if (want < 0)
							ASSERT_EQ(errno, want_err)
							    << "step " << step;
						else
							ASSERT_TRUE(
							    buf.substr(0, static_cast<size_t>(
									      got)) == want_bytes)
							    << "step " << step;
					}
				}
			}
}

TEST(Engine, KernelAndOpensslGiveTheSameBytes)
{
	if (!crypto::KernelAvailable())
		GTEST_SKIP() << "AF_ALG is not offered here";
	std::mt19937 a(3), b(3);
	const std::string data = crypto_test::Text(100000 / 16 * 16);
	const std::string key(32, 'x'), iv(16, 'i');
	EXPECT_TRUE(RunOp(Provider::kKernel, "cbc(aes)", key, iv, crypto::kOpEncrypt, data, a) ==
		    RunOp(Provider::kOpenssl, "cbc(aes)", key, iv, crypto::kOpEncrypt, data, b));
}

}  // namespace

namespace {

// Run in a child process by EngineChoice.FromEnvironment: the choice is made once per
// process, so each setting needs a process of its own.
TEST(EngineChoice, Report)
{
	if (getenv("ZT_CRYPTO_ENGINE_CHILD") == nullptr)
		GTEST_SKIP() << "run by EngineChoice.FromEnvironment";
	zt::host::Task t(ZCL_MET_RECV);
	crypto_test::Blobs b;
	crypto_test::AesKey(t, b.Make(std::string(16, 'k')));
	printf("provider=%s\n", crypto::ProviderName(crypto::ProcessProvider()));
	printf("failure=%s\n", t.failed() ? t.failures()[0].c_str() : "");
	for (const auto &r : zt::host::GlobalLog())
		if (r.tag == SLT_Crypto)
			printf("log=%s\n", r.text.c_str());
}

TEST(EngineChoice, FromEnvironment)
{
	const bool kernel = crypto::KernelAvailable();
	const std::string automatic = kernel ? "kernel" : "openssl";
	struct Row {
		const char *value;  // nullptr: unset
		std::string provider;
		bool aes_fails;
		const char *log;  // a line the choice logs, "" for none
	};
	const std::vector<Row> rows = {
	    {nullptr, automatic, false, kernel ? "" : "log=crypto: AF_ALG not available"},
	    {"openssl", "openssl", false, ""},
	    {"kernel", "kernel", !kernel, ""},
	    {"bogus", automatic, false, "log=crypto: unknown ZMOD_CRYPTO_ENGINE \"bogus\""},
	};
	for (const Row &r : rows) {
		std::string cmd = "env -u ZMOD_CRYPTO_ENGINE ZT_CRYPTO_ENGINE_CHILD=1 ";
		if (r.value != nullptr)
			cmd += std::string("ZMOD_CRYPTO_ENGINE=") + r.value + " ";
		cmd +=
		    "/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=EngineChoice.Report";
		int status = 0;
		const std::string out = crypto_test::Shell(cmd, &status);
		EXPECT_EQ(status, 0) << out;
		const char *v = r.value ? r.value : "(unset)";
		EXPECT_NE(out.find("provider=" + r.provider + "\n"), std::string::npos) << v << out;
		const std::string failure =
		    r.aes_fails ? "failure=crypto bad cipher (" : "failure=\n";
		EXPECT_NE(out.find(failure), std::string::npos) << v << out;
		if (*r.log != '\0') {
			EXPECT_NE(out.find(r.log), std::string::npos) << v << out;
		}
	}
}

}  // namespace
