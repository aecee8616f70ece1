// The crypto module's own records and the operations its files share.
#ifndef CRYPTO_INT_H
#define CRYPTO_INT_H

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

#include "crypto_engine.h"
#include "zmod_crypto_if.h"

#define CRYPTO_MAGIC 0xFBF0267Fu
#define CRYPTO_HASH_SSL_MAGIC 0x4C9157C5u
#define CRYPTO_CIPHER_MAGIC 0xE1D49F8Au
#define CRYPTO_PADDING_MAGIC 0xC6A123E5u
#define CRYPTO_HASH_KOBJECT_MAGIC 0xAC4B9E52u
#define CRYPTO_HASH_KCONNECT_MAGIC 0x85D801D1u
#define CRYPTO_CACHE_HMAC_MAGIC 0x810D4CD9u

#define CRYPTO_BLOCK 16u
#define CRYPTO_NAME_LEN 64
#define CRYPTO_CACHE_NAME_LEN 128

/*
 * The padding record kept with a cached object as OA_CRYPTOPAD, in the host's byte
 * order (little-endian on our targets):
 *
 *   offset 0, 4 bytes: magic 0xC6A123E5
 *   offset 4, 4 bytes: zero
 *   offset 8, 8 bytes: cipher_bytes, the data bytes of the operation (for an encrypted
 *                      body, the plaintext length), less what was cut off as padding
 *   offset 16, 8 bytes: padding_bytes, zero bytes added when encrypting, or output cut
 *                      off as padding when decrypting; always below 16
 */
struct crypto_padding {
	uint32_t magic;
	uint32_t zero;
	uint64_t cipher_bytes;
	uint64_t padding_bytes;
};
static_assert(sizeof(struct crypto_padding) == 24, "the stored record is 24 bytes");
static_assert(offsetof(struct crypto_padding, cipher_bytes) == 8, "stored layout");
static_assert(offsetof(struct crypto_padding, padding_bytes) == 16, "stored layout");

// The running digest of a task: one context per algorithm, the one named is used.
struct crypto_hash_ssl {
	unsigned magic;
	char name[CRYPTO_NAME_LEN];
	MD5_CTX md5;
	SHA_CTX sha1;
	SHA256_CTX sha224;
	SHA256_CTX sha256;
	SHA512_CTX sha384;
	SHA512_CTX sha512;
};

// The cipher of a task and its streaming state.
struct crypto_cipher {
	unsigned magic;
	ZCL_BLOB iv;  // the salt given to aes_key (lives as long as the task); empty: no IV
	char alg[CRYPTO_NAME_LEN];
	crypto::Alg *conn;      // holds the key; NULL when none
	crypto::AlgOp *socket;  // the current operation; NULL when none
	uint32_t type;
	unsigned block_size;
	size_t available;         // written and not yet read back
	size_t max_cipher_bytes;  // with has_max: output left before the rest is padding
	unsigned char *tbuf;      // first unread byte of tbuf_head
	size_t tbuf_len;
	unsigned char tbuf_head[CRYPTO_BLOCK];
	unsigned char *buf;  // a response filter's buffer
	size_t buf_len;
	unsigned padded : 1;
	unsigned has_max : 1;
	unsigned error : 1;
	unsigned overshoot : 1;  // the data ran a block or more past the length set
	unsigned no_record : 1;  // a delivery's object is complete and holds no padding record
};

// Per task, in the module's PRIV_TASK slot.
struct zmod_crypto {
	unsigned magic;
	struct crypto_hash_ssl hash_ssl;
	struct crypto_cipher cipher;
	struct crypto_padding padding;
};

// The handle of an hmac_init object.
struct zmod_crypto_hmac_init {
	unsigned magic;
	char alg[CRYPTO_NAME_LEN];
	crypto::Alg *conn;  // NULL until a key is loaded
	unsigned is_hmac : 1;
	unsigned skip_close : 1;  // owned by the HMAC cache: never closed nor freed
};

// Blobs.
extern const struct zmod_priv CRYPTO_NULL_BLOB;
struct zmod_priv *crypto_blob_alloc(ZRT_CTX ctx);
ZCL_BLOB crypto_blob_get(ZCL_BLOB blob);
void crypto_blob_reset(ZCL_BLOB blob);
// The blob's bytes and length as unsigned.
const unsigned char *crypto_blob_bytes(ZCL_BLOB blob, size_t *len);

// Task state; NULL when the workspace is exhausted ("Out of workspace" reported).
struct zmod_crypto *crypto_hash_get(ZRT_CTX ctx, struct zmod_priv *priv_task);
void crypto_priv_free(void *priv);

// The cipher engine (crypto_cipher.cc).
struct zmod_crypto *crypto_cipher_kernel_init(ZRT_CTX ctx, struct zmod_priv *priv_task,
					      const char *algorithm, ZCL_BLOB key, ZCL_BLOB iv);
// The keyed state with a connected operation; NULL when the task has no state or the
// state has no key.
struct zmod_crypto *crypto_cipher_kernel_get(struct zmod_priv *priv_task);
int crypto_cipher_kernel_connect(struct zmod_crypto *st);
void crypto_cipher_cleanup(struct zmod_crypto *st);
void crypto_cipher_free(struct zmod_crypto *st);
// 0, or -1 when an operation is under way.
int crypto_cipher_type(struct zmod_crypto *st, uint32_t type);
// Writes may not leave more than crypto::kMaxUnread bytes unread: callers read between.
void crypto_cipher_write(struct zmod_crypto *st, const void *data, size_t len);
void crypto_cipher_write_padding(struct zmod_crypto *st);
void crypto_cipher_read(struct zmod_crypto *st, void *buf, size_t *len);
// Between the two, the bytes written stay where they are, unchanged, until the settle:
// the operation may cipher them only when they are read. The settle sets `error` when
// it fails.
void crypto_cipher_lend(struct zmod_crypto *st);
void crypto_cipher_settle(struct zmod_crypto *st);
// 0, or -1 when the record or the length does not fit what was written.
int crypto_cipher_set_padding(struct zmod_crypto *st, const struct crypto_padding *record,
			      size_t max);
// Whether a stored record is sound: its length, magic, sums and bounds.
bool crypto_padding_valid(const struct crypto_padding *rec);

// Runs the whole of `len` bytes through the current operation into `out` (room for the
// length raised to a block), with the padding; the bytes read, or -1 on a cipher error.
ssize_t crypto_cipher_run(struct zmod_crypto *st, const void *data, size_t len, unsigned char *out);

#endif
