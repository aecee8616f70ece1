// The two providers of the algorithm interface: the kernel's AF_ALG sockets, and
// OpenSSL behaving as the kernel does.
#include "crypto_engine.h"

#include <linux/if_alg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/zsl.h"

#ifndef SOL_ALG
#define SOL_ALG 279
#endif

namespace crypto {

namespace {

constexpr size_t kBlock = 16;

// ---- kernel ----

class KernelOp final : public AlgOp {
public:
	KernelOp(int fd, bool cipher) : fd_(fd), cipher_(cipher) {}
	~KernelOp() override { close(fd_); }

	ssize_t SendFirst(uint32_t op, const void *iv, size_t iv_len, const void *data, size_t len,
			  bool more) override
	{
		if (iv_len > kMaxIv) {
			errno = EINVAL;
			return -1;
		}
		alignas(struct cmsghdr) unsigned char control[4096];
		memset(control, 0, sizeof control);
		struct msghdr msg {};
		struct iovec io {};
		io.iov_base = const_cast<void *>(data);
		io.iov_len = len;
		msg.msg_iov = &io;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen =
		    CMSG_SPACE(sizeof(uint32_t)) +
		    (iv_len > 0 ? CMSG_SPACE(sizeof(struct af_alg_iv) + iv_len) : 0);
		struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_ALG;
		c->cmsg_type = ALG_SET_OP;
		c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
		memcpy(CMSG_DATA(c), &op, sizeof op);
		if (iv_len > 0) {
			c = CMSG_NXTHDR(&msg, c);
			c->cmsg_level = SOL_ALG;
			c->cmsg_type = ALG_SET_IV;
			c->cmsg_len = CMSG_LEN(sizeof(struct af_alg_iv) + iv_len);
			auto *aiv = reinterpret_cast<struct af_alg_iv *>(CMSG_DATA(c));
			aiv->ivlen = static_cast<uint32_t>(iv_len);
			memcpy(aiv->iv, iv, iv_len);
		}
		return sendmsg(fd_, &msg, more ? MSG_MORE : 0);
	}

	ssize_t Send(const void *data, size_t len, bool more) override
	{
		return send(fd_, data, len, more ? MSG_MORE : 0);
	}

	ssize_t Read(void *buf, size_t len) override
	{
		if (!cipher_)
			return read(fd_, buf, len);
		// A large read of a cipher may come back short: read on until it is whole.
		size_t got = 0;
		while (got < len) {
			const ssize_t r = read(fd_, static_cast<char *>(buf) + got, len - got);
			if (r < 0) {
				if (errno == EINTR)
					continue;
				return got > 0 ? static_cast<ssize_t>(got) : -1;
			}
			if (r == 0)
				break;
			got += static_cast<size_t>(r);
		}
		return static_cast<ssize_t>(got);
	}

private:
	int fd_;
	bool cipher_;
};

class KernelAlg final : public Alg {
public:
	KernelAlg(int fd, bool cipher) : fd_(fd), cipher_(cipher) {}
	~KernelAlg() override { close(fd_); }
	int SetKey(const void *key, size_t len) override
	{
		return setsockopt(fd_, SOL_ALG, ALG_SET_KEY, key, static_cast<socklen_t>(len));
	}
	AlgOp *Accept() override
	{
		const int op = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (op < 0)
			return nullptr;
		return new KernelOp(op, cipher_);
	}

private:
	int fd_;
	bool cipher_;
};

Alg *KernelBind(const char *type, const char *name)
{
	const int fd = socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return nullptr;
	struct sockaddr_alg sa {};
	sa.salg_family = AF_ALG;
	snprintf(reinterpret_cast<char *>(sa.salg_type), sizeof sa.salg_type, "%s", type);
	snprintf(reinterpret_cast<char *>(sa.salg_name), sizeof sa.salg_name, "%s", name);
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
		const int e = errno;
		close(fd);
		errno = e;
		return nullptr;
	}
	return new KernelAlg(fd, strcmp(type, "skcipher") == 0);
}

// ---- OpenSSL ----

// The buffer of the last operation this thread ended, kept for its next one. An
// operation's buffer is as large as the most it held unread (up to 64 KiB); made and
// freed for every operation, its memory is given back to the system and taken again,
// page fault by page fault, whenever the heap's top crosses the trim threshold (as it
// does for a delivery with a large crypto_buffer).
struct SpareBuffer {
	unsigned char *data = nullptr;
	size_t cap = 0;
	~SpareBuffer() { free(data); }
};
thread_local SpareBuffer t_spare;

// Result bytes ciphered and not yet read, consumed from the front. It grows to what the
// operation needs, never past kRoom: a provider holds at most kMaxUnread bytes unread,
// and the cipher gives back at most one block more than it was given (a block begun by
// an earlier send).
class Ready {
public:
	Ready() = default;
	Ready(const Ready &) = delete;
	Ready &operator=(const Ready &) = delete;
	~Ready()
	{
		SpareBuffer &spare = t_spare;
		if (data_ == nullptr || spare.cap >= cap_) {
			free(data_);
			return;
		}
		free(spare.data);
		spare.data = data_;
		spare.cap = cap_;
	}
	size_t size() const { return tail_ - head_; }
	const unsigned char *front() const { return data_ + head_; }
	// Room for `n` more bytes at the end (size() + n <= kRoom); nullptr when out of
	// memory.
	unsigned char *Room(size_t n)
	{
		if (cap_ - tail_ >= n)
			return data_ + tail_;
		if (data_ == nullptr && t_spare.data != nullptr) {
			data_ = t_spare.data;
			cap_ = t_spare.cap;
			t_spare.data = nullptr;
			t_spare.cap = 0;
			if (cap_ >= n)
				return data_;
		}
		if (head_ > 0) {
			memmove(data_, data_ + head_, size());
			tail_ -= head_;
			head_ = 0;
		}
		if (cap_ - tail_ < n) {
			const size_t cap = std::max(tail_ + n, std::min(kRoom, 2 * cap_));
			auto *p = static_cast<unsigned char *>(realloc(data_, cap));
			if (p == nullptr)
				return nullptr;
			data_ = p;
			cap_ = cap;
		}
		return data_ + tail_;
	}
	void Grow(size_t n) { tail_ += n; }
	void Consume(size_t n)
	{
		head_ += n;
		// Emptied, it starts over at the front: the bytes keep to the same few lines.
		if (head_ == tail_)
			head_ = tail_ = 0;
	}

	static constexpr size_t kRoom = kMaxUnread + 2 * kBlock;

private:
	unsigned char *data_ = nullptr;
	size_t cap_ = 0, head_ = 0, tail_ = 0;
};

// The kernel takes the bytes in on a send and ciphers them on a read. This provider
// ciphers on the send, straight from the caller's bytes, and a read copies the result
// out: the same one copy per byte, but of bytes just written (in cache) rather than of
// the caller's, which may come cold from the store while the cipher's own reads of them
// overlap its work. Bytes lent (Lend) are not copied at all: they wait where the caller
// keeps them and a read ciphers them straight into its buffer, after what is ready. What
// a read returns, and when it fails, is what the kernel would give: the bytes a send
// leaves short of a block (the cipher context holds them) count as unread.
class OsslCipherOp final : public AlgOp {
public:
	OsslCipherOp(const EVP_CIPHER *cipher, const std::string &key) : cipher_(cipher), key_(key)
	{
	}
	~OsslCipherOp() override
	{
		EVP_CIPHER_CTX_free(ctx_);
		OPENSSL_cleanse(key_.data(), key_.size());
	}

	ssize_t SendFirst(uint32_t op, const void *iv, size_t iv_len, const void *data, size_t len,
			  bool more) override
	{
		if (ctx_ != nullptr || (op != kOpDecrypt && op != kOpEncrypt)) {
			errno = EINVAL;
			return -1;
		}
		const size_t want = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher_));
		if (iv_len > 0 && iv_len != want) {
			errno = EINVAL;
			return -1;
		}
		unsigned char zero_iv[EVP_MAX_IV_LENGTH] = {};
		ctx_ = EVP_CIPHER_CTX_new();
		if (ctx_ == nullptr ||
		    EVP_CipherInit_ex(ctx_, cipher_, nullptr,
				      reinterpret_cast<const unsigned char *>(key_.data()),
				      iv_len > 0 ? static_cast<const unsigned char *>(iv) : zero_iv,
				      op == kOpEncrypt ? 1 : 0) != 1 ||
		    EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
			errno = ENOMEM;
			return -1;
		}
		block_ = static_cast<size_t>(std::max(1, EVP_CIPHER_CTX_get_block_size(ctx_)));
		return Take(data, len, more);
	}

	ssize_t Send(const void *data, size_t len, bool more) override
	{
		if (ctx_ == nullptr) {
			errno = EINVAL;
			return -1;
		}
		return Take(data, len, more);
	}

	ssize_t Read(void *buf, size_t len) override
	{
		if (ctx_ == nullptr) {
			errno = EINVAL;
			return -1;
		}
		const size_t unread = ready_.size() + held_ + lent_len_;
		size_t n = std::min(len, unread);
		if (more_ || n < unread)
			n -= n % kBlock;
		if (n == 0) {
			if (!more_ && unread == 0)
				return 0;
			// The kernel would wait for more data here, and nobody would send it.
			errno = EWOULDBLOCK;
			return -1;
		}
		const size_t copied = std::min(n, ready_.size());
		// What is not ready comes from the lent bytes, ciphered whole blocks at a time
		// with what the context holds. Only an ended message of a block mode can ask for
		// less than a block: its last block is short.
		const size_t rest = n - copied;
		if (rest % block_ != 0) {
			errno = EINVAL;
			return -1;
		}
		auto *to = static_cast<unsigned char *>(buf);
		if (copied > 0) {
			memcpy(to, ready_.front(), copied);
			ready_.Consume(copied);
		}
		if (rest > 0) {
			// rest is a block or more and held_ is short of one: the lent bytes make up
			// the difference.
			const size_t take = rest - held_;
			int out = 0;
			if (EVP_CipherUpdate(ctx_, to + copied, &out, lent_,
					     static_cast<int>(take)) != 1 ||
			    static_cast<size_t>(out) != rest) {
				errno = EINVAL;
				return -1;
			}
			lent_ += take;
			lent_len_ -= take;
			held_ = 0;
		}
		return static_cast<ssize_t>(n);
	}

	void Lend() override { lending_ = true; }

	int Settle() override
	{
		lending_ = false;
		return TakeLent() ? 0 : -1;
	}

private:
	ssize_t Take(const void *data, size_t len, bool more)
	{
		if (!more_) {
			errno = EINVAL;
			return -1;
		}
		if (ready_.size() + held_ + lent_len_ + len > kMaxUnread) {
			errno = ENOBUFS;
			return -1;
		}
		if (len > 0) {
			const auto *p = static_cast<const unsigned char *>(data);
			if (lending_ && (lent_len_ == 0 || lent_ + lent_len_ == p)) {
				// Usually the next bytes of what is already lent.
				if (lent_len_ == 0)
					lent_ = p;
				lent_len_ += len;
			} else {
				// Lent bytes come before these: ciphered first, they stay in order.
				if (!TakeLent())
					return -1;
				if (lending_) {
					lent_ = p;
					lent_len_ = len;
				} else if (!Cipher(p, len)) {
					return -1;
				}
			}
		}
		more_ = more;
		return static_cast<ssize_t>(len);
	}

	bool TakeLent()
	{
		const unsigned char *p = lent_;
		const size_t len = lent_len_;
		lent_ = nullptr;
		lent_len_ = 0;
		return len == 0 || Cipher(p, len);
	}

	// Ciphers `len` bytes after what is ready; false with errno.
	bool Cipher(const unsigned char *data, size_t len)
	{
		unsigned char *to = ready_.Room(len + kBlock);
		int out = 0;
		if (to == nullptr) {
			errno = ENOMEM;
			return false;
		}
		if (EVP_CipherUpdate(ctx_, to, &out, data, static_cast<int>(len)) != 1 || out < 0 ||
		    static_cast<size_t>(out) > held_ + len) {
			errno = EINVAL;
			return false;
		}
		ready_.Grow(static_cast<size_t>(out));
		held_ = held_ + len - static_cast<size_t>(out);
		return true;
	}

	const EVP_CIPHER *cipher_;
	std::string key_;
	EVP_CIPHER_CTX *ctx_ = nullptr;
	Ready ready_;
	size_t block_ = kBlock;                // the context's: 1 for a stream mode
	size_t held_ = 0;                      // sent, short of a block, inside the cipher context
	const unsigned char *lent_ = nullptr;  // sent, still where the caller keeps them
	size_t lent_len_ = 0;
	bool lending_ = false;
	bool more_ = true;
};

class OsslMacOp final : public AlgOp {
public:
	OsslMacOp(const char *digest, const std::string &key) : digest_(digest), key_(key) {}
	~OsslMacOp() override
	{
		EVP_MAC_CTX_free(ctx_);
		OPENSSL_cleanse(key_.data(), key_.size());
	}

	bool Start()
	{
		EVP_MAC_CTX_free(ctx_);
		ctx_ = nullptr;
		EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
		if (mac == nullptr)
			return false;
		ctx_ = EVP_MAC_CTX_new(mac);
		EVP_MAC_free(mac);
		if (ctx_ == nullptr)
			return false;
		OSSL_PARAM params[2];
		params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
							     const_cast<char *>(digest_), 0);
		params[1] = OSSL_PARAM_construct_end();
		// A zero-length key is a valid HMAC key; OpenSSL wants a non-NULL pointer for it.
		static const unsigned char empty = 0;
		return EVP_MAC_init(ctx_,
				    key_.empty()
					? &empty
					: reinterpret_cast<const unsigned char *>(key_.data()),
				    key_.size(), params) == 1;
	}

	ssize_t SendFirst(uint32_t, const void *, size_t, const void *, size_t, bool) override
	{
		errno = EINVAL;
		return -1;
	}

	ssize_t Send(const void *data, size_t len, bool more) override
	{
		if (len > 0 &&
		    EVP_MAC_update(ctx_, static_cast<const unsigned char *>(data), len) != 1) {
			errno = EINVAL;
			return -1;
		}
		(void)more;
		return static_cast<ssize_t>(len);
	}

	ssize_t Read(void *buf, size_t len) override
	{
		unsigned char mac[EVP_MAX_MD_SIZE];
		size_t n = 0;
		if (EVP_MAC_final(ctx_, mac, &n, sizeof mac) != 1 || !Start()) {
			errno = EINVAL;
			return -1;
		}
		// As the kernel does, a short buffer gets the first bytes of the MAC.
		n = std::min(n, len);
		memcpy(buf, mac, n);
		OPENSSL_cleanse(mac, sizeof mac);
		return static_cast<ssize_t>(n);
	}

private:
	const char *digest_;
	std::string key_;
	EVP_MAC_CTX *ctx_ = nullptr;
};

// What an operation accepted before its algorithm had a key does: every call fails.
class NoKeyOp final : public AlgOp {
public:
	ssize_t SendFirst(uint32_t, const void *, size_t, const void *, size_t, bool) override
	{
		errno = ENOKEY;
		return -1;
	}
	ssize_t Send(const void *, size_t, bool) override
	{
		errno = ENOKEY;
		return -1;
	}
	ssize_t Read(void *, size_t) override
	{
		errno = ENOKEY;
		return -1;
	}
};

class OsslAlg final : public Alg {
public:
	OsslAlg(const EVP_CIPHER *cipher, const char *digest) : cipher_(cipher), digest_(digest) {}
	~OsslAlg() override { OPENSSL_cleanse(key_.data(), key_.size()); }

	int SetKey(const void *key, size_t len) override
	{
		if (cipher_ != nullptr &&
		    len != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher_))) {
			errno = EINVAL;
			return -1;
		}
		OPENSSL_cleanse(key_.data(), key_.size());
		key_.assign(static_cast<const char *>(key), len);
		keyed_ = true;
		return 0;
	}

	AlgOp *Accept() override
	{
		if (!keyed_)
			return new NoKeyOp;
		if (cipher_ != nullptr)
			return new OsslCipherOp(cipher_, key_);
		auto *op = new OsslMacOp(digest_, key_);
		if (!op->Start()) {
			delete op;
			errno = ENOMEM;
			return nullptr;
		}
		return op;
	}

private:
	const EVP_CIPHER *cipher_;
	const char *digest_;
	std::string key_;
	bool keyed_ = false;
};

// The key length decides the AES variant, as the kernel's "cbc(aes)" takes any of them.
class OsslAesAlg final : public Alg {
public:
	explicit OsslAesAlg(int mode) : mode_(mode) {}
	int SetKey(const void *key, size_t len) override
	{
		const EVP_CIPHER *c = Choose(len);
		if (c == nullptr) {
			errno = EINVAL;
			return -1;
		}
		inner_ = std::make_unique<OsslAlg>(c, nullptr);
		return inner_->SetKey(key, len);
	}
	AlgOp *Accept() override
	{
		if (inner_ == nullptr)
			return new NoKeyOp;
		return inner_->Accept();
	}

private:
	const EVP_CIPHER *Choose(size_t len) const
	{
		const size_t size = len == 16 ? 0 : len == 24 ? 1 : len == 32 ? 2 : 3;
		const size_t mode = mode_ == EVP_CIPH_CBC_MODE   ? 0
				    : mode_ == EVP_CIPH_ECB_MODE ? 1
								 : 2;
		return size < 3 ? FetchedAes::Get().cipher[mode][size] : nullptr;
	}

	// The AES ciphers fetched from the provider once per process. A cipher given to
	// EVP_CipherInit_ex as the built-in EVP_aes_*() is fetched again on every call,
	// which costs more than a short operation's ciphering.
	struct FetchedAes {
		const EVP_CIPHER *cipher[3][3] = {};  // [cbc, ecb, ctr][128, 192, 256]
		EVP_CIPHER *owned[3][3] = {};

		FetchedAes()
		{
			static const char *const modes[] = {"CBC", "ECB", "CTR"};
			static const char *const sizes[] = {"128", "192", "256"};
			const EVP_CIPHER *builtin[3][3] = {
			    {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()},
			    {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()},
			    {EVP_aes_128_ctr(), EVP_aes_192_ctr(), EVP_aes_256_ctr()}};
			for (size_t m = 0; m < 3; m++)
				for (size_t k = 0; k < 3; k++) {
					char name[16];
					snprintf(name, sizeof name, "AES-%s-%s", sizes[k],
						 modes[m]);
					owned[m][k] = EVP_CIPHER_fetch(nullptr, name, nullptr);
					// Not fetched (no provider offers it): the built-in one
					// fetches it when it is used, and fails then.
					cipher[m][k] =
					    owned[m][k] != nullptr ? owned[m][k] : builtin[m][k];
				}
		}
		~FetchedAes()
		{
			for (auto &row : owned)
				for (EVP_CIPHER *c : row)
					EVP_CIPHER_free(c);
		}
		FetchedAes(const FetchedAes &) = delete;
		FetchedAes &operator=(const FetchedAes &) = delete;

		static const FetchedAes &Get()
		{
			static const FetchedAes f;
			return f;
		}
	};

	int mode_;
	std::unique_ptr<OsslAlg> inner_;
};

Alg *OsslBind(const char *type, const char *name)
{
	if (strcmp(type, "skcipher") == 0) {
		if (strcmp(name, "cbc(aes)") == 0)
			return new OsslAesAlg(EVP_CIPH_CBC_MODE);
		if (strcmp(name, "ecb(aes)") == 0)
			return new OsslAesAlg(EVP_CIPH_ECB_MODE);
		if (strcmp(name, "ctr(aes)") == 0)
			return new OsslAesAlg(EVP_CIPH_CTR_MODE);
	} else if (strcmp(type, "hash") == 0) {
		static const char *const digests[] = {"sha1", "sha224", "sha256", "sha384",
						      "sha512"};
		for (const char *d : digests) {
			char want[64];
			snprintf(want, sizeof want, "hmac(%s)", d);
			if (strcmp(name, want) == 0)
				return new OsslAlg(nullptr, d);
		}
	}
	errno = ENOENT;
	return nullptr;
}

Provider ChooseProvider()
{
	const char *env = getenv("ZMOD_CRYPTO_ENGINE");
	if (env != nullptr && strcmp(env, "kernel") == 0)
		return Provider::kKernel;
	if (env != nullptr && strcmp(env, "openssl") == 0)
		return Provider::kOpenssl;
	if (env != nullptr && *env != '\0')
		ZSL(SLT_Crypto, 0, "crypto: unknown ZMOD_CRYPTO_ENGINE \"%s\", choosing by AF_ALG",
		    env);
	const int fd = socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd >= 0) {
		close(fd);
		return Provider::kKernel;
	}
	const int e = errno;
	if (e == EAFNOSUPPORT || e == EPERM || e == EACCES) {
		ZSL(SLT_Crypto, 0, "crypto: AF_ALG not available (%s), using OpenSSL", strerror(e));
		return Provider::kOpenssl;
	}
	// Out of descriptors and the like pass: the kernel is there.
	return Provider::kKernel;
}

}  // namespace

Provider ProcessProvider()
{
	static const Provider p = ChooseProvider();
	return p;
}

const char *ProviderName(Provider p)
{
	return p == Provider::kKernel ? "kernel" : "openssl";
}

Alg *Bind(Provider p, const char *type, const char *name)
{
	return p == Provider::kKernel ? KernelBind(type, name) : OsslBind(type, name);
}

bool KernelAvailable()
{
	const int fd = socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

}  // namespace crypto
