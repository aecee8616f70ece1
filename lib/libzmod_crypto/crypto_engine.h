// The streaming cipher engine and the algorithm interface beneath it.
//
// The engine speaks one small interface shaped as the kernel's algorithm sockets: bind
// an algorithm, load a key, accept an operation, send data (the first send carries the
// operation and the IV), read the result, close. Two providers stand behind it: the
// kernel's AF_ALG sockets, and OpenSSL acting as the kernel does (zero IV unless one is
// sent, the same length checks and errors, a new MAC after a final read, the IV chained
// across reads of one operation). ZMOD_CRYPTO_ENGINE chooses, read once per process:
// "kernel", "openssl", or unset: the kernel, OpenSSL where AF_ALG is not available.
#ifndef CRYPTO_ENGINE_H
#define CRYPTO_ENGINE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace crypto {

// Operation types of a cipher; kSkip is the response filters' own and never reaches a
// provider.
constexpr uint32_t kOpDecrypt = 0;
constexpr uint32_t kOpEncrypt = 1;
constexpr uint32_t kOpSkip = 0x215F;

// A provider never holds more than this many bytes written and not yet read on one
// operation: the kernel blocks a writer past its socket buffer, so the engine reads
// before it writes more.
constexpr size_t kMaxUnread = 64 * 1024;

// The longest IV the first send can carry (a control buffer of 4096 bytes).
constexpr size_t kMaxIv = 4052;

class AlgOp;

// A bound algorithm holding its key (an AF_ALG "hash" or "skcipher" socket).
class Alg {
public:
	virtual ~Alg() = default;
	// 0, or -1 with errno (EINVAL for a key the algorithm refuses).
	virtual int SetKey(const void *key, size_t len) = 0;
	// A new operation, or nullptr with errno.
	virtual AlgOp *Accept() = 0;
};

// One operation (an accepted socket).
class AlgOp {
public:
	virtual ~AlgOp() = default;
	// The first send of a cipher operation: the operation type, an IV when `iv_len` is
	// not 0, and data. The bytes taken, or -1 with errno.
	virtual ssize_t SendFirst(uint32_t op, const void *iv, size_t iv_len, const void *data,
				  size_t len, bool more) = 0;
	// Further data; `more` false ends the message. The bytes taken, or -1 with errno.
	virtual ssize_t Send(const void *data, size_t len, bool more) = 0;
	// The result bytes read, or -1 with errno. A read of a cipher operation returns whole
	// blocks unless the message has ended.
	virtual ssize_t Read(void *buf, size_t len) = 0;
	// From here until Settle(), the caller keeps the bytes of every send where they are
	// and unchanged: a provider may leave them there and cipher them only when they are
	// read, straight into the reader's buffer, which saves copying every byte once. The
	// kernel takes them in on the send all the same.
	virtual void Lend() {}
	// Takes in what was lent and not yet read: the caller may reuse its buffers after.
	// 0, or -1 with errno.
	virtual int Settle() { return 0; }
};

enum class Provider { kKernel, kOpenssl };

// The provider of this process (ZMOD_CRYPTO_ENGINE, read once).
Provider ProcessProvider();
const char *ProviderName(Provider p);

// Binds `name` of `type` ("hash" or "skcipher"); nullptr with errno: EAFNOSUPPORT (and
// the like) when the provider is not available, ENOENT for an unknown name.
Alg *Bind(Provider p, const char *type, const char *name);
inline Alg *Bind(const char *type, const char *name)
{
	return Bind(ProcessProvider(), type, name);
}

// Whether the kernel offers AF_ALG sockets here (tests of the kernel provider).
bool KernelAvailable();

}  // namespace crypto

#endif
