// Blob conversions, hexadecimal and base64 encodings, random bytes, version 4 UUIDs and
// the host's secret. Every result is a workspace copy.
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "crypto_int.h"
#include "host/crypto_util.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"
#include "zeltrop/zrnd.h"

namespace {

// A blob of `len` workspace bytes (none for 0); NULL after "Out of workspace".
struct zmod_priv *BlobOf(ZRT_CTX ctx, const void *bytes, size_t len)
{
	struct zmod_priv *b = crypto_blob_alloc(ctx);
	if (b == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	// An empty result is still a non-null blob, so callers can tell it from a failure, which
	// returns null.
	if (len == 0)
		return b;
	// WS_Alloc takes an unsigned size. Without the check a length of 4294967297 would be cast to 1
	// and the memcpy below would run past the allocation.
	void *p = len <= UINT_MAX ? WS_Alloc(ctx->ws, static_cast<unsigned>(len)) : nullptr;
	if (p == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	// With null `bytes` the space stays unfilled, and the caller must write all of it before
	// handing the blob on, as RandomBlob and zmod_hex_decode do.
	if (bytes != nullptr)
		memcpy(p, bytes, len);
	b->priv = p;
	b->len = static_cast<long>(len);
	return b;
}

// Lenient: a character that is no hexadecimal digit reads as the digit 0.
int HexValue(char c)
{
	const int v = zt_hex_value(c);
	return v < 0 ? 0 : v;
}

struct zmod_priv *RandomBlob(ZRT_CTX ctx, size_t bytes)
{
	struct zmod_priv *b = BlobOf(ctx, nullptr, bytes);
	if (b == nullptr)
		return nullptr;
	if (ZRND_RandomCrypto(b->priv, bytes) != 0) {
		ZRT_fail(ctx, "Error reading /dev/urandom: %s", strerror(errno));
		return nullptr;
	}
	return b;
}

}  // namespace

extern "C" {

ZCL_BLOB zmod_blob(ZRT_CTX ctx, ZCL_STRING value)
{
	return BlobOf(ctx, value, value != nullptr ? strlen(value) : 0);
}

ZCL_STRING zmod_string(ZRT_CTX ctx, ZCL_BLOB value)
{
	size_t len = 0;
	const unsigned char *p = crypto_blob_bytes(value, &len);
	if (len == 0)
		return "";
	// The bound is strict because of the terminator: a length of UINT_MAX plus one would become 0
	// in the cast.
	char *s = len < UINT_MAX
		      ? static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1)))
		      : nullptr;
	if (s == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	// Zero bytes inside the blob are copied too, so a reader that relies on the terminator stops
	// at the first of them.
	memcpy(s, p, len);
	s[len] = '\0';
	return s;
}

ZCL_STRING zmod_hex_encode(ZRT_CTX ctx, ZCL_BLOB value)
{
	size_t len = 0;
	const unsigned char *p = crypto_blob_bytes(value, &len);
	if (len == 0)
		return "";
	// Two digits per byte and the terminator must fit an unsigned: the largest length let through,
	// 2147483646, needs 4294967293 bytes.
	char *s = len < UINT_MAX / 2
		      ? static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(2 * len + 1)))
		      : nullptr;
	if (s == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < len; i++) {
		s[2 * i] = digits[p[i] >> 4];
		s[2 * i + 1] = digits[p[i] & 0xF];
	}
	s[2 * len] = '\0';
	return s;
}

ZCL_BLOB zmod_hex_decode(ZRT_CTX ctx, ZCL_STRING value)
{
	// The division drops an odd last digit: "abc" gives the single byte 0xab.
	const size_t n = value != nullptr ? strlen(value) / 2 : 0;
	struct zmod_priv *b = BlobOf(ctx, nullptr, n);
	if (b == nullptr)
		return nullptr;
	auto *out = static_cast<unsigned char *>(b->priv);
	// The first digit of a pair is the high half, so "4g" becomes 0x40. For n = 0 the loop never
	// touches `out`.
	for (size_t i = 0; i < n; i++)
		out[i] = static_cast<unsigned char>(HexValue(value[2 * i]) << 4 |
						    HexValue(value[2 * i + 1]));
	return b;
}

ZCL_STRING zmod_base64_encode(ZRT_CTX ctx, ZCL_BLOB value)
{
	size_t len = 0;
	const unsigned char *p = crypto_blob_bytes(value, &len);
	if (len == 0)
		return "";
	BIO *b64 = BIO_new(BIO_f_base64());
	BIO *mem = BIO_new(BIO_s_mem());
	ZAS_assert(b64 != nullptr && mem != nullptr);
	BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
	BIO *chain = BIO_push(b64, mem);
	// BIO_write takes an int: feed larger blobs in pieces.
	for (size_t done = 0; done < len;) {
		// A piece need not be a multiple of three bytes, as the filter carries the remainder over
		// to the next write.
		const int piece = static_cast<int>(std::min<size_t>(len - done, INT_MAX / 2));
		ZAS_assert(BIO_write(chain, p + done, piece) == piece);
		done += static_cast<size_t>(piece);
	}
	// The flush writes the last incomplete group with its padding: a lone "a" comes out as "YQ=="
	// only after it.
	ZAS_assert(BIO_flush(chain) == 1);
	char *text = nullptr;
	// `text` points into the memory BIO, so the copy has to be made before the chain is freed.
	const long n = BIO_get_mem_data(mem, &text);
	char *s = n >= 0 && static_cast<unsigned long>(n) < UINT_MAX
		      ? static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(n + 1)))
		      : nullptr;
	if (s != nullptr) {
		memcpy(s, text, static_cast<size_t>(n));
		s[n] = '\0';
	}
	BIO_free_all(chain);
	if (s == nullptr)
		ZRT_fail(ctx, "Out of workspace");
	return s;
}

ZCL_BLOB zmod_base64_decode(ZRT_CTX ctx, ZCL_STRING value)
{
	struct zmod_priv *b = crypto_blob_alloc(ctx);
	if (b == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	if (value == nullptr || *value == '\0')
		return b;
	const size_t len = strlen(value);
	if (len > INT_MAX) {
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	BIO *b64 = BIO_new(BIO_f_base64());
	// This BIO reads `value` in place, and its length is an int, hence the INT_MAX check above.
	BIO *mem = BIO_new_mem_buf(value, static_cast<int>(len));
	ZAS_assert(b64 != nullptr && mem != nullptr);
	BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
	BIO *chain = BIO_push(b64, mem);
	// The decoded size is not known yet, so all free workspace is reserved, and every path from
	// here on must release it.
	const unsigned room = WS_ReserveAll(ctx->ws);
	// Asking for the text's own length is more than enough, since 8 characters decode to at most 6
	// bytes.
	if (room < len) {
		WS_Release(ctx->ws, 0);
		BIO_free_all(chain);
		ZRT_fail(ctx, "Out of workspace");
		return nullptr;
	}
	auto *out = static_cast<unsigned char *>(WS_Front(ctx->ws));
	// The filter hands out what it decoded in pieces: read until it is drained.
	size_t got = 0;
	int r = 0;
	while (got < room) {
		const int want = static_cast<int>(std::min<size_t>(room - got, INT_MAX));
		r = BIO_read(chain, out + got, want);
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
	}
	BIO_free_all(chain);
	// An error counts as malformed input only if nothing was decoded; bytes obtained before a
	// later error are returned.
	if (r < 0 && got == 0) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "crypto.base64_decode(): malformed input");
		return nullptr;
	}
	// Keeps just the decoded bytes and gives the rest of the reservation back.
	WS_Release(ctx->ws, static_cast<unsigned>(got));
	b->priv = got > 0 ? out : nullptr;
	b->len = static_cast<long>(got);
	return b;
}

ZCL_BLOB zmod_urandom(ZRT_CTX ctx, ZCL_INT bytes)
{
	// The argument is signed: a negative count would turn into a huge size in the cast below.
	if (bytes <= 0) {
		ZRT_fail(ctx, "crypto.urandom(): bytes must be positive (%ld)", bytes);
		return nullptr;
	}
	return RandomBlob(ctx, static_cast<size_t>(bytes));
}

ZCL_STRING zmod_uuid_v4(ZRT_CTX ctx)
{
	struct zmod_priv *b = RandomBlob(ctx, 16);
	if (b == nullptr)
		return nullptr;
	auto *u = static_cast<unsigned char *>(b->priv);
	// The version goes into the high half of byte 6 (0xAB becomes 0x4B) and the variant into the
	// top two bits of byte 8 (0xFF becomes 0xBF); the other 122 bits stay random.
	u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);
	u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);
	char *s = WS_Printf(ctx->ws,
			    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
			    u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
			    u[11], u[12], u[13], u[14], u[15]);
	if (s == nullptr)
		ZRT_fail(ctx, "Out of workspace");
	return s;
}

ZCL_BLOB zmod_secret(ZRT_CTX ctx)
{
	ZCL_BLOB secret = crypto_util_get_secret(ctx);
	if (secret == nullptr)
		return nullptr;
	// A copy: aes_key and set_key wipe the blob they are given, and the host's own must
	// survive for every other task.
	size_t len = 0;
	const unsigned char *p = crypto_blob_bytes(secret, &len);
	return BlobOf(ctx, p, len);
}

}  // extern "C"
