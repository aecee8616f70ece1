// The task's cipher: the streaming engine around an algorithm operation (writes,
// padding, reads with a one-block tail, trimming to a known length) and aes_key,
// aes_encrypt, aes_decrypt.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto_int.h"
#include "zeltrop/zas.h"

namespace {

const unsigned char ZMOD_CRYPTO_NULLPAD[1024] = {};

void CloseOp(struct crypto_cipher *c)
{
	delete c->socket;
	c->socket = nullptr;
}

// Sends on the operation; the first send of an operation carries its type and the IV
// (also when it is the empty end of an empty message). False, with `error` set, when
// the operation did not take every byte.
bool SendAll(struct zmod_crypto *st, const void *data, size_t len, bool more)
{
	struct crypto_cipher *c = &st->cipher;
	ssize_t sent;
	if (st->padding.cipher_bytes + st->padding.padding_bytes == 0) {
		size_t iv_len = 0;
		const unsigned char *iv = crypto_blob_bytes(crypto_blob_get(c->iv), &iv_len);
		sent = c->socket->SendFirst(c->type, iv, iv_len, data, len, more);
	} else {
		sent = c->socket->Send(data, len, more);
	}
	if (sent < 0 || static_cast<size_t>(sent) != len) {
		if (sent >= 0)
			errno = EIO;
		c->error = 1;
		return false;
	}
	return true;
}

}  // namespace

struct zmod_crypto *crypto_cipher_kernel_init(ZRT_CTX ctx, struct zmod_priv *priv_task,
					      const char *algorithm, ZCL_BLOB key, ZCL_BLOB iv)
{
	key = crypto_blob_get(key);
	iv = crypto_blob_get(iv);
	size_t key_len = 0;
	const unsigned char *key_bytes = crypto_blob_bytes(key, &key_len);
	if (key_len == 0) {
		ZRT_fail(ctx, "crypt.aes_key(): key cannot be NULL");
		return nullptr;
	}
	if (algorithm == nullptr || *algorithm == '\0')
		algorithm = "cbc(aes)";
	struct zmod_crypto *st = crypto_hash_get(ctx, priv_task);
	if (st == nullptr)
		return nullptr;
	struct crypto_cipher *c = &st->cipher;
	CloseOp(c);
	delete c->conn;
	memset(c, 0, sizeof *c);
	c->magic = CRYPTO_CIPHER_MAGIC;
	memset(&st->padding, 0, sizeof st->padding);

	c->conn = crypto::Bind("skcipher", algorithm);
	if (c->conn == nullptr) {
		const int e = errno;
		ZRT_fail(ctx, "%s (%d, %s)", "crypto bad cipher", e, strerror(e));
		return nullptr;
	}
	if (c->conn->SetKey(key_bytes, key_len) != 0) {
		const int e = errno;
		ZRT_fail(ctx, "%s (%d, %s)", "crypto bad cipher key", e, strerror(e));
		return nullptr;
	}
	crypto_blob_reset(key);
	snprintf(c->alg, sizeof c->alg, "%s", algorithm);
	if (crypto_cipher_kernel_connect(st) != 0) {
		const int e = errno;
		ZRT_fail(ctx, "Cipher error (%d, %s)", e, strerror(e));
		return nullptr;
	}
	c->iv = iv;
	c->block_size = CRYPTO_BLOCK;
	return st;
}

int crypto_cipher_kernel_connect(struct zmod_crypto *st)
{
	struct crypto_cipher *c = &st->cipher;
	ZAS_assert(c->socket == nullptr);
	// A later aes_key that failed leaves no key behind, also for the body filters that an
	// earlier response function set up.
	if (c->conn == nullptr || c->alg[0] == '\0') {
		errno = ENOKEY;
		return -1;
	}
	c->socket = c->conn->Accept();
	if (c->socket == nullptr)
		return -1;
	memset(&st->padding, 0, sizeof st->padding);
	st->padding.magic = CRYPTO_PADDING_MAGIC;
	c->available = 0;
	c->tbuf = nullptr;
	c->tbuf_len = 0;
	c->padded = 0;
	return 0;
}

struct zmod_crypto *crypto_cipher_kernel_get(struct zmod_priv *priv_task)
{
	if (priv_task == nullptr || priv_task->priv == nullptr)
		return nullptr;
	auto *st = static_cast<struct zmod_crypto *>(priv_task->priv);
	ZAS_check_obj(st, CRYPTO_MAGIC);
	struct crypto_cipher *c = &st->cipher;
	// A state made by a digest, or one whose aes_key failed, holds no usable key.
	if (c->magic != CRYPTO_CIPHER_MAGIC || c->conn == nullptr || c->alg[0] == '\0')
		return nullptr;
	if (c->socket == nullptr && crypto_cipher_kernel_connect(st) != 0)
		return nullptr;
	return st;
}

void crypto_cipher_cleanup(struct zmod_crypto *st)
{
	CloseOp(&st->cipher);
	memset(&st->padding, 0, sizeof st->padding);
	// A failed operation ends here: the next one starts clean.
	st->cipher.error = 0;
	st->cipher.overshoot = 0;
	st->cipher.no_record = 0;
	st->cipher.has_max = 0;
	st->cipher.max_cipher_bytes = 0;
}

void crypto_cipher_free(struct zmod_crypto *st)
{
	struct crypto_cipher *c = &st->cipher;
	CloseOp(c);
	delete c->conn;
	memset(c, 0, sizeof *c);
	memset(&st->padding, 0, sizeof st->padding);
}

int crypto_cipher_type(struct zmod_crypto *st, uint32_t type)
{
	if (st->padding.cipher_bytes != 0 || st->cipher.padded)
		return -1;
	st->cipher.type = type;
	return 0;
}

void crypto_cipher_write(struct zmod_crypto *st, const void *data, size_t len)
{
	struct crypto_cipher *c = &st->cipher;
	ZAS_check_obj(&st->padding, CRYPTO_PADDING_MAGIC);
	ZAS_assert(!c->padded);
	ZAS_assert(c->type != crypto::kOpSkip);
	if (len == 0 || c->error)
		return;
	ZAS_assert(c->available + len <= crypto::kMaxUnread);
	if (!SendAll(st, data, len, true))
		return;
	c->available += len;
	st->padding.cipher_bytes += len;
}

void crypto_cipher_write_padding(struct zmod_crypto *st)
{
	struct crypto_cipher *c = &st->cipher;
	ZAS_check_obj(&st->padding, CRYPTO_PADDING_MAGIC);
	ZAS_assert(!c->padded);
	if (c->error)
		return;
	// Bytes already cut off as padding were written too.
	const size_t r = (st->padding.cipher_bytes + st->padding.padding_bytes) % CRYPTO_BLOCK;
	size_t pad = 0;
	if (r != 0) {
		pad = CRYPTO_BLOCK - r;
		if (c->type == crypto::kOpDecrypt) {
			c->error = 1;
			errno = EINVAL;
			return;
		}
	}
	if (!SendAll(st, ZMOD_CRYPTO_NULLPAD, pad, false))
		return;
	st->padding.padding_bytes += pad;
	c->available += pad;
	c->padded = 1;
}

void crypto_cipher_read(struct zmod_crypto *st, void *buf, size_t *len)
{
	struct crypto_cipher *c = &st->cipher;
	const size_t max = *len;
	size_t result = 0;
	*len = 0;
	if (c->error)
		return;
	auto *out = static_cast<unsigned char *>(buf);
	if (c->tbuf_len > 0) {
		result = std::min(max, c->tbuf_len);
		memcpy(out, c->tbuf, result);
		c->tbuf_len -= result;
		c->tbuf = c->tbuf_len > 0 ? c->tbuf + result : nullptr;
		c->available -= result;
	} else if (c->available >= CRYPTO_BLOCK && max > 0) {
		if (max < CRYPTO_BLOCK) {
			if (c->socket->Read(c->tbuf_head, CRYPTO_BLOCK) != CRYPTO_BLOCK) {
				c->error = 1;
				return;
			}
			memcpy(out, c->tbuf_head, max);
			c->tbuf = c->tbuf_head + max;
			c->tbuf_len = CRYPTO_BLOCK - max;
			c->available -= max;
			result = max;
		} else {
			const size_t n =
			    CRYPTO_BLOCK * (std::min(c->available, max) / CRYPTO_BLOCK);
			const ssize_t r = c->socket->Read(out, n);
			if (r < 0 || static_cast<size_t>(r) != n) {
				if (r >= 0)
					errno = EIO;
				c->error = 1;
				return;
			}
			c->available -= n;
			result = n;
		}
	}
	// The length is a plaintext's: a ciphertext is never cut to it.
	if (c->has_max && c->type == crypto::kOpDecrypt) {
		if (c->max_cipher_bytes >= result) {
			c->max_cipher_bytes -= result;
		} else {
			const size_t excess = result - c->max_cipher_bytes;
			result = c->max_cipher_bytes;
			memset(out + result, 0, excess);
			c->max_cipher_bytes = 0;
			// Padding is less than a block: more than that means the data ran past the
			// length it was said to have.
			if (st->padding.padding_bytes + excess >= CRYPTO_BLOCK ||
			    st->padding.cipher_bytes < excess) {
				c->error = 1;
				c->overshoot = 1;
				*len = result;
				return;
			}
			st->padding.cipher_bytes -= excess;
			st->padding.padding_bytes += excess;
		}
	}
	*len = result;
}

void crypto_cipher_lend(struct zmod_crypto *st)
{
	if (st->cipher.socket != nullptr)
		st->cipher.socket->Lend();
}

void crypto_cipher_settle(struct zmod_crypto *st)
{
	struct crypto_cipher *c = &st->cipher;
	if (c->socket != nullptr && c->socket->Settle() != 0)
		c->error = 1;
}

bool crypto_padding_valid(const struct crypto_padding *rec)
{
	return rec->magic == CRYPTO_PADDING_MAGIC && rec->padding_bytes < CRYPTO_BLOCK &&
	       rec->cipher_bytes < (UINT64_C(1) << 63) &&
	       (rec->cipher_bytes + rec->padding_bytes) % CRYPTO_BLOCK == 0;
}

int crypto_cipher_set_padding(struct zmod_crypto *st, const struct crypto_padding *record,
			      size_t max)
{
	struct crypto_cipher *c = &st->cipher;
	ZAS_assert(!c->padded && !c->has_max && c->type == crypto::kOpDecrypt);
	// The limit counts output: bytes written and not yet read back (a delivery's piece
	// that ended inside a block) are still to come and fall under it.
	const uint64_t passed = st->padding.cipher_bytes - c->available;
	if (record != nullptr && record->magic == CRYPTO_PADDING_MAGIC) {
		if (!crypto_padding_valid(record) || record->cipher_bytes < passed)
			return -1;
		c->max_cipher_bytes = record->cipher_bytes - passed;
	} else {
		if (max < passed)
			return -1;
		c->max_cipher_bytes = max - passed;
	}
	c->has_max = 1;
	return 0;
}

ssize_t crypto_cipher_run(struct zmod_crypto *st, const void *data, size_t len, unsigned char *out)
{
	struct crypto_cipher *c = &st->cipher;
	const auto *in = static_cast<const unsigned char *>(data);
	size_t done = 0, got = 0;
	// Never more than the bound unread: read back what is ready before writing on.
	while (done < len && !c->error) {
		const size_t piece = std::min(len - done, crypto::kMaxUnread - c->available);
		crypto_cipher_write(st, in + done, piece);
		done += piece;
		size_t n = c->available;
		crypto_cipher_read(st, out + got, &n);
		got += n;
	}
	if (!c->error)
		crypto_cipher_write_padding(st);
	while (!c->error && c->available > 0) {
		const size_t before = c->available;
		size_t n = c->available;
		crypto_cipher_read(st, out + got, &n);
		got += n;
		if (c->available == before)
			break;
	}
	if (c->error)
		return -1;
	return static_cast<ssize_t>(got);
}

extern "C" {

void zmod_aes_key(ZRT_CTX ctx, struct zmod_aes_key_arg *a)
{
	(void)crypto_cipher_kernel_init(ctx, a->priv_task, a->algorithm, a->key,
					a->valid_salt ? a->salt : nullptr);
}

}  // extern "C"

namespace {

ZCL_BLOB Encrypt(ZRT_CTX ctx, struct zmod_crypto *st, ZCL_STRING value)
{
	if (crypto_cipher_type(st, crypto::kOpEncrypt) != 0) {
		ZRT_fail(ctx, "crypto not properly initialized");
		return nullptr;
	}
	const size_t len = value != nullptr ? strlen(value) : 0;
	const size_t out_len = (len + CRYPTO_BLOCK - 1) / CRYPTO_BLOCK * CRYPTO_BLOCK;
	struct zmod_priv *blob = crypto_blob_alloc(ctx);
	unsigned char *out = nullptr;
	if (blob != nullptr && out_len <= UINT32_MAX)
		out =
		    static_cast<unsigned char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(out_len)));
	if (blob == nullptr || (out == nullptr && out_len > 0)) {
		crypto_cipher_cleanup(st);
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	const ssize_t got = crypto_cipher_run(st, value, len, out);
	if (got < 0) {
		const int e = errno;
		crypto_cipher_cleanup(st);
		ZRT_fail(ctx, "Cipher error (%d, %s)", e, strerror(e));
		return nullptr;
	}
	ZAS_assert(static_cast<size_t>(got) == out_len);
	crypto_cipher_cleanup(st);
	blob->priv = out;
	blob->len = static_cast<long>(got);
	return blob;
}

ZCL_STRING Decrypt(ZRT_CTX ctx, struct zmod_crypto *st, ZCL_BLOB value)
{
	// Also with a length set: a response function chosen since may have changed the
	// operation.
	if (crypto_cipher_type(st, crypto::kOpDecrypt) != 0) {
		ZRT_fail(ctx, "crypto not properly initialized");
		return nullptr;
	}
	size_t len = 0;
	const unsigned char *in = crypto_blob_bytes(crypto_blob_get(value), &len);
	if (len % CRYPTO_BLOCK != 0) {
		crypto_cipher_cleanup(st);
		ZRT_fail(ctx, "Cipher error: ciphertext is not block-aligned");
		return nullptr;
	}
	char *out = len < UINT32_MAX
			? static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1)))
			: nullptr;
	if (out == nullptr) {
		crypto_cipher_cleanup(st);
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	const ssize_t got = crypto_cipher_run(st, in, len, reinterpret_cast<unsigned char *>(out));
	crypto_cipher_cleanup(st);
	if (got < 0) {
		ZRT_fail(ctx, "Cipher error");
		return nullptr;
	}
	out[got] = '\0';
	return out;
}

}  // namespace

extern "C" {

// A one-shot call borrows the task's cipher: the operation a response function chose
// (encrypt, decrypt or a final skip) is the one the body filters must still run.
ZCL_BLOB zmod_aes_encrypt(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING value)
{
	struct zmod_crypto *st = crypto_cipher_kernel_get(priv_task);
	if (st == nullptr) {
		ZRT_fail(ctx, "crypto not properly initialized");
		return nullptr;
	}
	struct crypto_cipher *c = &st->cipher;
	const uint32_t chosen = c->type;
	// A length from aes_set_length is a plaintext's, for decrypting: it would cut the
	// ciphertext short. It stays set for the decrypt it was meant for.
	const unsigned has_max = c->has_max;
	const size_t max_cipher_bytes = c->max_cipher_bytes;
	c->has_max = 0;
	c->max_cipher_bytes = 0;
	ZCL_BLOB r = Encrypt(ctx, st, value);
	c->type = chosen;
	c->has_max = has_max;
	c->max_cipher_bytes = max_cipher_bytes;
	return r;
}

ZCL_STRING zmod_aes_decrypt(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_BLOB value)
{
	struct zmod_crypto *st = crypto_cipher_kernel_get(priv_task);
	if (st == nullptr) {
		ZRT_fail(ctx, "crypto not properly initialized");
		return nullptr;
	}
	const uint32_t chosen = st->cipher.type;
	ZCL_STRING r = Decrypt(ctx, st, value);
	st->cipher.type = chosen;
	return r;
}

}  // extern "C"
