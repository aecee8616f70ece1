// The crypto module's blobs, task state, digests, one-shot HMAC and the hmac_init object
// with its process-wide cache.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/queue.h>

#include "crypto_int.h"
#include "zeltrop/zas.h"

// Computes digests and HMACs for the program and hands each result back as a blob in the task's
// workspace. A digest runs in the task's shared state: parts are added to a context named by the
// first one, and the closing call takes the result and wipes that context, so another algorithm
// may follow. The one-shot HMAC keeps nothing between calls. The object form needs its key loaded
// in zcl_init; after that a task opens its own operation on first use, sends data to it and reads
// the MAC. Objects with a cache name are shared through a process-wide list that owns them.
const struct zmod_priv CRYPTO_NULL_BLOB = {nullptr, 0, nullptr};

// Returns NULL without reporting when the workspace is full, so the caller makes the failure. The
// zeroed blob reads as empty until priv and len are filled in.
struct zmod_priv *crypto_blob_alloc(ZRT_CTX ctx)
{
	auto *b = static_cast<struct zmod_priv *>(WS_Alloc(ctx->ws, sizeof(struct zmod_priv)));
	if (b != nullptr)
		memset(b, 0, sizeof *b);
	return b;
}

// Turns NULL into the shared empty blob, so callers can read the fields without a test of their
// own.
ZCL_BLOB crypto_blob_get(ZCL_BLOB blob)
{
	if (blob == nullptr)
		return &CRYPTO_NULL_BLOB;
	ZAS_assert(blob->len >= 0);
	return blob;
}

// Gives length 0 for a NULL blob, and also when priv is NULL whatever len says, so a caller may
// test the length alone.
const unsigned char *crypto_blob_bytes(ZCL_BLOB blob, size_t *len)
{
	blob = crypto_blob_get(blob);
	*len = blob->priv != nullptr ? static_cast<size_t>(blob->len) : 0;
	return static_cast<const unsigned char *>(blob->priv);
}

void crypto_blob_reset(ZCL_BLOB blob)
{
	// The shared empty blob is a const object and must not be written to.
	if (blob == nullptr || blob == &CRYPTO_NULL_BLOB)
		return;
	// A key is wiped once it is loaded: the blob is the program's value, not constant.
	auto *b = const_cast<struct zmod_priv *>(blob);
	if (b->priv != nullptr && b->len > 0)
		OPENSSL_cleanse(b->priv, static_cast<size_t>(b->len));
	// The pointer stays but the length drops to 0, so a later use of the same blob as a key is
	// refused as empty.
	b->len = 0;
}

void crypto_priv_free(void *priv)
{
	auto *st = static_cast<struct zmod_crypto *>(priv);
	ZAS_check_obj(st, CRYPTO_MAGIC);
	// The digest and cipher parts are filled in separately, so either may still be zero; each
	// part's own magic tells whether it was set up.
	if (st->hash_ssl.magic == CRYPTO_HASH_SSL_MAGIC)
		OPENSSL_cleanse(&st->hash_ssl, sizeof st->hash_ssl);
	if (st->cipher.magic == CRYPTO_CIPHER_MAGIC)
		crypto_cipher_free(st);
	// The wipe comes last, because crypto_cipher_free still needs the pointers held in the state.
	// There is no free(): the memory came from the workspace.
	OPENSSL_cleanse(st, sizeof *st);
}

struct zmod_crypto *crypto_hash_get(ZRT_CTX ctx, struct zmod_priv *priv_task)
{
	ZAS_check_nonzero(priv_task);
	// Digests and ciphers share this one slot, so whichever runs first creates the state and the
	// other finds it with its own part still zero.
	if (priv_task->priv != nullptr) {
		auto *st = static_cast<struct zmod_crypto *>(priv_task->priv);
		ZAS_check_obj(st, CRYPTO_MAGIC);
		return st;
	}
	auto *st = static_cast<struct zmod_crypto *>(WS_Alloc(ctx->ws, sizeof(struct zmod_crypto)));
	if (st == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	// The zeroed magics of the inner parts mark them as not yet set up.
	memset(st, 0, sizeof *st);
	st->magic = CRYPTO_MAGIC;
	priv_task->priv = st;
	priv_task->free = crypto_priv_free;
	return st;
}

namespace {

// ---- digests ----

struct crypto_hash_ssl *HashSslGet(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *algorithm)
{
	struct zmod_crypto *st = crypto_hash_get(ctx, priv_task);
	if (st == nullptr)
		return nullptr;
	struct crypto_hash_ssl *h = &st->hash_ssl;
	// zmod_hash wipes this struct when a digest is finished, so a missing magic means that none is
	// running and the name given now is free to choose.
	if (h->magic != CRYPTO_HASH_SSL_MAGIC) {
		memset(h, 0, sizeof *h);
		h->magic = CRYPTO_HASH_SSL_MAGIC;
		snprintf(h->name, sizeof h->name, "%s", algorithm);
		// All six contexts are started here, though HashUpdate and HashFinal touch just the one
		// that matches the name.
		ZAS_assert(MD5_Init(&h->md5) == 1 && SHA1_Init(&h->sha1) == 1 &&
			   SHA224_Init(&h->sha224) == 1 && SHA256_Init(&h->sha256) == 1 &&
			   SHA384_Init(&h->sha384) == 1 && SHA512_Init(&h->sha512) == 1);
	}
	if (strcmp(h->name, algorithm) != 0) {
		// One digest runs at a time; another algorithm must wait for its hash().
		ZRT_fail(ctx, "Bad hash");
		return nullptr;
	}
	return h;
}

// 1 on success, 0 when the library refused, -1 for an unknown name.
int HashUpdate(struct crypto_hash_ssl *h, const void *p, size_t n)
{
	if (strcmp(h->name, "md5") == 0)
		return MD5_Update(&h->md5, p, n);
	if (strcmp(h->name, "sha1") == 0)
		return SHA1_Update(&h->sha1, p, n);
	if (strcmp(h->name, "sha224") == 0)
		return SHA224_Update(&h->sha224, p, n);
	if (strcmp(h->name, "sha256") == 0)
		return SHA256_Update(&h->sha256, p, n);
	if (strcmp(h->name, "sha384") == 0)
		return SHA384_Update(&h->sha384, p, n);
	if (strcmp(h->name, "sha512") == 0)
		return SHA512_Update(&h->sha512, p, n);
	return -1;
}

// The digest length, 0 when the library refused, -1 for an unknown name.
int HashFinal(struct crypto_hash_ssl *h, unsigned char *out)
{
	if (strcmp(h->name, "md5") == 0)
		return MD5_Final(out, &h->md5) == 1 ? 16 : 0;
	if (strcmp(h->name, "sha1") == 0)
		return SHA1_Final(out, &h->sha1) == 1 ? 20 : 0;
	if (strcmp(h->name, "sha224") == 0)
		return SHA224_Final(out, &h->sha224) == 1 ? 28 : 0;
	if (strcmp(h->name, "sha256") == 0)
		return SHA256_Final(out, &h->sha256) == 1 ? 32 : 0;
	if (strcmp(h->name, "sha384") == 0)
		return SHA384_Final(out, &h->sha384) == 1 ? 48 : 0;
	if (strcmp(h->name, "sha512") == 0)
		return SHA512_Final(out, &h->sha512) == 1 ? 64 : 0;
	return -1;
}

// Sets len only on a match. There is no md5 entry, so zmod_hmac refuses that name although the
// plain digests accept it.
const EVP_MD *HmacDigest(const char *name, size_t *len)
{
	static const struct {
		const char *name;
		const EVP_MD *(*md)();
		size_t len;
	} kinds[] = {{"sha1", EVP_sha1, 20},
		     {"sha224", EVP_sha224, 28},
		     {"sha256", EVP_sha256, 32},
		     {"sha384", EVP_sha384, 48},
		     {"sha512", EVP_sha512, 64}};
	for (const auto &k : kinds)
		if (name != nullptr && strcmp(name, k.name) == 0) {
			*len = k.len;
			return k.md();
		}
	return nullptr;
}

// ---- HMAC cache ----

struct crypto_cache_hmac {
	unsigned magic;
	TAILQ_ENTRY(crypto_cache_hmac) list;
	char name[CRYPTO_CACHE_NAME_LEN];
	// Owned by the cache: fini leaves it alone because skip_close is set, and CacheFree releases
	// it.
	struct zmod_crypto_hmac_init *kobject;
};
TAILQ_HEAD(crypto_cache_hmac_head, crypto_cache_hmac);
// Changed and read only by constructors, which the host runs on its command-line thread.
struct crypto_cache_hmac_head CRYPTO_HMAC_CACHE = TAILQ_HEAD_INITIALIZER(CRYPTO_HMAC_CACHE);

struct zmod_crypto_hmac_init *CacheGet(const char *name)
{
	// CacheSet relies on this length check too: its call to CacheGet runs before the copy, so the
	// name is known to fit without being cut.
	ZAS_assert(name != nullptr && *name != '\0' && strlen(name) < CRYPTO_CACHE_NAME_LEN);
	struct crypto_cache_hmac *e;
	TAILQ_FOREACH(e, &CRYPTO_HMAC_CACHE, list)
	{
		ZAS_check_obj(e, CRYPTO_CACHE_HMAC_MAGIC);
		if (strncmp(e->name, name, CRYPTO_CACHE_NAME_LEN) == 0) {
			ZAS_check_obj(e->kobject, CRYPTO_HASH_KOBJECT_MAGIC);
			return e->kobject;
		}
	}
	return nullptr;
}

void CacheSet(const char *name, struct zmod_crypto_hmac_init *obj)
{
	ZAS_check_obj(obj, CRYPTO_HASH_KOBJECT_MAGIC);
	// Names are unique in the list; a second entry would be hidden, since the lookup stops at the
	// first match.
	ZAS_assert(CacheGet(name) == nullptr);
	auto *e =
	    static_cast<struct crypto_cache_hmac *>(calloc(1, sizeof(struct crypto_cache_hmac)));
	ZAS_check_nonzero(e);
	e->magic = CRYPTO_CACHE_HMAC_MAGIC;
	snprintf(e->name, sizeof e->name, "%s", name);
	e->kobject = obj;
	TAILQ_INSERT_TAIL(&CRYPTO_HMAC_CACHE, e, list);
}

// The cache lives as long as the module stays loaded: unloading gives it back.
__attribute__((destructor)) void CacheFree()
{
	while (!TAILQ_EMPTY(&CRYPTO_HMAC_CACHE)) {
		struct crypto_cache_hmac *e = TAILQ_FIRST(&CRYPTO_HMAC_CACHE);
		TAILQ_REMOVE(&CRYPTO_HMAC_CACHE, e, list);
		struct zmod_crypto_hmac_init *obj = e->kobject;
		// conn is still NULL if no key was ever loaded, and deleting NULL does nothing.
		delete obj->conn;
		obj->magic = 0;
		free(obj);
		e->magic = 0;
		free(e);
	}
}

// All free workspace for a digest or MAC made in place; at least the longest one
// (64 bytes) must fit, with room to spare as the callers have always asked.
unsigned char *ReserveDigest(ZRT_CTX ctx, unsigned *room)
{
	*room = WS_ReserveAll(ctx->ws);
	// When the room is too small the reservation is given up here. On success it stays open, and
	// the caller must end it with WS_Release on each path: the bytes used, or 0 on failure.
	if (*room < 128) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	return static_cast<unsigned char *>(WS_Front(ctx->ws));
}

// ---- per-task HMAC connection ----

struct crypto_hash_kconnect {
	unsigned magic;
	struct zmod_crypto_hmac_init *obj;
	crypto::AlgOp *socket;
};

// Ends the task's operation only; the keyed conn belongs to the object and outlives it.
void KconnectFree(void *p)
{
	auto *k = static_cast<struct crypto_hash_kconnect *>(p);
	ZAS_check_obj(k, CRYPTO_HASH_KCONNECT_MAGIC);
	delete k->socket;
	k->magic = 0;
	free(k);
}

struct crypto_hash_kconnect *KconnectGet(ZRT_CTX ctx, struct zmod_crypto_hmac_init *obj)
{
	ZAS_check_obj(obj, CRYPTO_HASH_KOBJECT_MAGIC);
	// Checked before the slot is asked for, so an object without a key leaves no task state
	// behind.
	if (obj->conn == nullptr) {
		ZRT_fail(ctx, "HMAC key has not been set");
		return nullptr;
	}
	// The object's address is the slot's key, so two HMAC objects used in one task keep separate
	// running MACs.
	struct zmod_priv *slot = ZRT_priv_task(ctx, obj);
	if (slot == nullptr) {
		ZRT_fail(ctx, "priv_task allocation failure");
		return nullptr;
	}
	if (slot->priv != nullptr) {
		auto *k = static_cast<struct crypto_hash_kconnect *>(slot->priv);
		ZAS_check_obj(k, CRYPTO_HASH_KCONNECT_MAGIC);
		ZAS_check_nonzero(k->socket);
		return k;
	}
	auto *k = static_cast<struct crypto_hash_kconnect *>(
	    calloc(1, sizeof(struct crypto_hash_kconnect)));
	ZAS_check_nonzero(k);
	k->magic = CRYPTO_HASH_KCONNECT_MAGIC;
	k->obj = obj;
	k->socket = obj->conn->Accept();
	if (k->socket == nullptr) {
		// errno is copied first because free() may change it. The slot is still empty at this
		// point, so a later call tries to connect again.
		const int e = errno;
		free(k);
		ZRT_fail(ctx, "crypto kernel connection failed (%d %s)", e, strerror(e));
		return nullptr;
	}
	slot->priv = k;
	slot->free = KconnectFree;
	return k;
}

void KconnectSend(ZRT_CTX ctx, struct crypto_hash_kconnect *k, const void *p, size_t n)
{
	if (n == 0)
		return;
	const ssize_t r = k->socket->Send(p, n, true);
	// A short send counts as a failure too. It sets no errno, so EIO is reported in its place.
	if (r < 0 || static_cast<size_t>(r) != n) {
		const int e = r < 0 ? errno : EIO;
		ZRT_fail(ctx, "hmac: send failed (%d %s)", e, strerror(e));
	}
}

}  // namespace

extern "C" {

void zmod_hash_part(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM algorithm, ZCL_STRING part)
{
	// An empty part returns before the state is touched, so it neither starts a digest nor fixes
	// its algorithm.
	if (part == nullptr || *part == '\0')
		return;
	struct crypto_hash_ssl *h = HashSslGet(ctx, priv_task, algorithm);
	if (h == nullptr)
		return;
	const int r = HashUpdate(h, part, strlen(part));
	if (r < 0) {
		ZRT_fail(ctx, "Bad hash");
		return;
	}
	ZAS_assert(r == 1);
}

ZCL_BLOB zmod_hash(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM algorithm, ZCL_STRING value)
{
	// The blob is allocated before ReserveDigest, which takes all the free workspace until it is
	// released.
	struct zmod_priv *blob = crypto_blob_alloc(ctx);
	if (blob == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	struct crypto_hash_ssl *h = HashSslGet(ctx, priv_task, algorithm);
	if (h == nullptr)
		return nullptr;
	unsigned room = 0;
	unsigned char *out = ReserveDigest(ctx, &room);
	if (out == nullptr)
		return nullptr;
	// With parts "ab" added before and "c" here, the result is the digest of "abc". A NULL value
	// closes the digest over the parts alone, or over empty input when there were none.
	if (value != nullptr) {
		const int r = HashUpdate(h, value, strlen(value));
		if (r < 0) {
			WS_Release(ctx->ws, 0);
			ZRT_fail(ctx, "Bad hash");
			return nullptr;
		}
		ZAS_assert(r == 1);
	}
	const int n = HashFinal(h, out);
	if (n < 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Bad hash");
		return nullptr;
	}
	ZAS_assert(n > 0);
	// Only the digest is kept: for sha256, 32 bytes of the reservation stay in use and the rest
	// goes back.
	WS_Release(ctx->ws, static_cast<unsigned>(n));
	// This also clears the magic and the name, which lets the next digest in the task start afresh
	// with any algorithm.
	OPENSSL_cleanse(h, sizeof *h);
	blob->priv = out;
	blob->len = n;
	return blob;
}

ZCL_BLOB zmod_hmac(ZRT_CTX ctx, ZCL_ENUM algorithm, ZCL_BLOB key, ZCL_STRING value)
{
	size_t key_len = 0;
	const unsigned char *key_bytes = crypto_blob_bytes(key, &key_len);
	// Tested before anything is allocated, so a refused key uses no workspace.
	if (key_len == 0) {
		ZRT_fail(ctx, "HMAC key must not be empty");
		return nullptr;
	}
	struct zmod_priv *blob = crypto_blob_alloc(ctx);
	// A fixed 128 bytes is enough for the longest MAC in the table, 64 bytes for sha512.
	auto *out =
	    blob != nullptr ? static_cast<unsigned char *>(WS_Alloc(ctx->ws, 128)) : nullptr;
	if (out == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	size_t len = 0;
	const EVP_MD *md = HmacDigest(algorithm, &len);
	if (md == nullptr || len > 128) {
		ZRT_fail(ctx, "Bad crypto hmac");
		return nullptr;
	}
	if (value == nullptr)
		value = "";
	HMAC_CTX *hc = HMAC_CTX_new();
	ZAS_check_nonzero(hc);
	unsigned final_len = 0;
	ZAS_assert(HMAC_Init_ex(hc, key_bytes, static_cast<int>(key_len), md, nullptr) == 1);
	ZAS_assert(HMAC_Update(hc, reinterpret_cast<const unsigned char *>(value), strlen(value)) ==
		   1);
	ZAS_assert(HMAC_Final(hc, out, &final_len) == 1);
	HMAC_CTX_free(hc);
	if (final_len != len) {
		ZRT_fail(ctx, "Bad crypto hmac");
		return nullptr;
	}
	blob->priv = out;
	blob->len = static_cast<long>(len);
	return blob;
}

void zmod_hmac_init__init(ZRT_CTX ctx, struct zmod_crypto_hmac_init **objp, const char *zcl_name,
			  ZCL_ENUM algorithm, ZCL_STRING cache_name)
{
	ZAS_assert(objp != nullptr && *objp == nullptr);
	ZAS_check_nonzero(zcl_name);
	const bool cached = cache_name != nullptr && *cache_name != '\0';
	if (cached) {
		if (strlen(cache_name) >= CRYPTO_CACHE_NAME_LEN) {
			ZRT_fail(ctx, "hmac_init(): cache_name must be shorter than %d characters",
				 CRYPTO_CACHE_NAME_LEN);
			return;
		}
		// A hit shares the existing object, along with the algorithm and the key it already holds.
		struct zmod_crypto_hmac_init *found = CacheGet(cache_name);
		if (found != nullptr) {
			*objp = found;
			ZSL(SLT_Crypto, 0, "HMAC cache get: %s", cache_name);
			return;
		}
	}
	char alg[CRYPTO_NAME_LEN];
	// For sha256 this gives "hmac(sha256)", the name that set_key later passes to Bind.
	snprintf(alg, sizeof alg, "hmac(%s)", algorithm);
	auto *obj = static_cast<struct zmod_crypto_hmac_init *>(calloc(1, sizeof **objp));
	ZAS_check_nonzero(obj);
	obj->magic = CRYPTO_HASH_KOBJECT_MAGIC;
	obj->conn = nullptr;
	snprintf(obj->alg, sizeof obj->alg, "%s", alg);
	ZAS_assert(strcmp(obj->alg, alg) == 0);
	*objp = obj;
	if (cached) {
		// Set before the object enters the list, so that fini never frees what the cache still
		// points to.
		obj->skip_close = 1;
		CacheSet(cache_name, obj);
		ZAS_assert(CacheGet(cache_name) == obj);
		ZSL(SLT_Crypto, 0, "HMAC cache set: %s", cache_name);
	}
}

void zmod_hmac_init__fini(struct zmod_crypto_hmac_init **objp)
{
	struct zmod_crypto_hmac_init *obj = *objp;
	*objp = nullptr;
	if (obj == nullptr)
		return;
	ZAS_check_obj(obj, CRYPTO_HASH_KOBJECT_MAGIC);
	if (obj->skip_close)
		return;
	delete obj->conn;
	obj->magic = 0;
	free(obj);
}

void zmod_hmac_init_set_key(ZRT_CTX ctx, struct zmod_crypto_hmac_init *obj, ZCL_BLOB key)
{
	ZAS_check_obj(obj, CRYPTO_HASH_KOBJECT_MAGIC);
	// For a cached object a loaded key is normal, as an earlier init may have set it, so the call
	// is skipped with a log line. For an uncached one it is a failure.
	if (obj->conn != nullptr) {
		if (obj->skip_close) {
			ZSL(SLT_Crypto, 0, "HMAC skipping key");
			return;
		}
		ZRT_fail(ctx, "hmac.set_key(): the key is already set");
		return;
	}
	size_t key_len = 0;
	const unsigned char *key_bytes = crypto_blob_bytes(key, &key_len);
	if (key_len == 0) {
		ZRT_fail(ctx, "HMAC key must not be empty");
		return;
	}
	// conn is assigned nowhere but at the end of this method, so this limit means tasks running
	// later only read it.
	if (ctx->method != ZCL_MET_INIT) {
		ZRT_fail(ctx, "hmac.set_key() can only be used in zcl_init");
		return;
	}
	crypto::Alg *conn = crypto::Bind("hash", obj->alg);
	const char *error = nullptr;
	if (conn == nullptr) {
		error = errno == ENOENT ? "Unknown algorithm"
					: "Kernel does not support AF_ALG SOCK_SEQPACKET";
	} else if (strncmp(obj->alg, "hmac", 4) != 0 || conn->SetKey(key_bytes, key_len) != 0) {
		error = "Invalid key";
	} else {
		// The key is wiped as soon as SetKey has taken it, so the blob is left empty even when the
		// probe below fails.
		crypto_blob_reset(key);
		// A trial operation, dropped at once, makes a connection problem show up while the program
		// loads instead of at the first add.
		crypto::AlgOp *probe = conn->Accept();
		if (probe == nullptr)
			error = "crypto kernel connection failed";
		delete probe;
	}
	if (error != nullptr) {
		// Copied before the delete, which may change errno.
		const int e = errno;
		delete conn;
		ZRT_fail(ctx, "hmac.set_key(): %s (%d, %s)", error, e, strerror(e));
		return;
	}
	// Stored only after every step has succeeded; after a failure conn stays NULL and the object
	// still counts as having no key.
	obj->conn = conn;
	obj->is_hmac = 1;
}

void zmod_hmac_init_add_string(ZRT_CTX ctx, struct zmod_crypto_hmac_init *obj, ZCL_STRING value)
{
	// The connection comes first here, so a missing key is reported even for a NULL value;
	// add_blob returns early on NULL instead.
	struct crypto_hash_kconnect *k = KconnectGet(ctx, obj);
	if (k == nullptr || value == nullptr)
		return;
	KconnectSend(ctx, k, value, strlen(value));
}

void zmod_hmac_init_add_blob(ZRT_CTX ctx, struct zmod_crypto_hmac_init *obj, ZCL_BLOB value)
{
	if (value == nullptr)
		return;
	struct crypto_hash_kconnect *k = KconnectGet(ctx, obj);
	if (k == nullptr)
		return;
	size_t len = 0;
	const unsigned char *p = crypto_blob_bytes(value, &len);
	KconnectSend(ctx, k, p, len);
}

ZCL_BLOB zmod_hmac_init_get(ZRT_CTX ctx, struct zmod_crypto_hmac_init *obj)
{
	struct crypto_hash_kconnect *k = KconnectGet(ctx, obj);
	if (k == nullptr)
		return nullptr;
	struct zmod_priv *blob = crypto_blob_alloc(ctx);
	if (blob == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	unsigned room = 0;
	unsigned char *out = ReserveDigest(ctx, &room);
	if (out == nullptr)
		return nullptr;
	// Data goes out with the last argument true; this empty send passes false to end the message,
	// and the MAC can then be read.
	ssize_t r = k->socket->Send("", 0, false);
	if (r == 0)
		r = k->socket->Read(out, room);
	// A read of 0 bytes is a failure as well and is reported as EIO.
	if (r <= 0) {
		const int e = r < 0 ? errno : EIO;
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "hmac.get(): read failed (%d %s)", e, strerror(e));
		return nullptr;
	}
	WS_Release(ctx->ws, static_cast<unsigned>(r));
	blob->priv = out;
	blob->len = static_cast<long>(r);
	return blob;
}

}  // extern "C"
