// The 32-byte hashes every part of the director uses, and the rendezvous score.
#include <openssl/evp.h>

#include <cmath>
#include <cstring>

#include "dirmux.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"
#include "zeltrop/zrnd.h"

// Compares, copies, generates and prints the 32-byte hashes, and turns a pair of them into a
// ranking score. Mixing a backend's hash with an object's hash gives 32 bits, which the weighted
// score maps to a number; it depends on that one backend and the object, so adding another backend
// leaves it unchanged.
bool dirmux_hash_eq(const uint8_t *a, const uint8_t *b)
{
	return memcmp(a, b, sizeof(union dirmux_hash)) == 0;
}

int dirmux_hash_cmp(const uint8_t *a, const uint8_t *b)
{
	return memcmp(a, b, sizeof(union dirmux_hash));
}

void dirmux_hash_cpy(union dirmux_hash *dst, const uint8_t *src)
{
	// memmove, because src may lie inside dst.
	memmove(dst->h8, src, sizeof dst->h8);
}

void dirmux_hash_string(union dirmux_hash *dst, const char *text)
{
	unsigned len = 0;
	ZAS_check_nonzero(text);
	ZAS_assert(EVP_Digest(text, strlen(text), dst->h8, &len, EVP_sha256(), nullptr) == 1);
	ZAS_assert(len == sizeof dst->h8);
}

void dirmux_hash_gen(union dirmux_hash *dst)
{
	for (uint64_t &w : dst->h64)
		w = ZRND_xshiro128ss();
}

void dirmux_hash_collapse(union dirmux_hash *dst, const uint8_t *src)
{
	static const char alphabet[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	static_assert(sizeof alphabet == 63);
	// Byte 63 gives 63 % 62 = 1, hence 'B'. As 256 values share 62 characters, the original hash
	// cannot be recovered.
	for (size_t i = 0; i < sizeof dst->h8; i++)
		dst->h8[i] = static_cast<uint8_t>(alphabet[src[i] % 62]);
}

int dirmux_hash_txt(union dirmux_hash *dst, const char *text)
{
	ZAS_check_nonzero(text);
	const char *b = text;
	while (*b != '\0' && (zct_typtab[static_cast<unsigned char>(*b)] & ZCT_SP) != 0)
		b++;
	const char *e = b + strlen(b);
	while (e > b && (zct_typtab[static_cast<unsigned char>(e[-1])] & ZCT_SP) != 0)
		e--;
	// The length is checked after trimming; which characters the text holds is not.
	if (e - b != static_cast<ptrdiff_t>(sizeof dst->h8))
		return -1;
	memcpy(dst->h8, b, sizeof dst->h8);
	return 0;
}

uint32_t dirmux_hash_mix(const uint8_t *a, const uint8_t *b)
{
	// The result depends on argument order, so callers that must agree pass the entry's hash
	// first.
	uint32_t h = 0;
	for (size_t i = 0; i < 8; i++) {
		uint32_t wa, wb;
		memcpy(&wa, a + 4 * i, sizeof wa);
		memcpy(&wb, b + 4 * i, sizeof wb);
		h ^= wa;
		h = ((h << 13) | (h >> 19)) * 5u + 0xE6546B64u;
		h ^= wb;
		h = ((h << 13) | (h >> 19)) * 5u + 0xE6546B64u;
	}
	return h;
}

double dirmux_weighted_score(uint32_t h, double weight)
{
	// With h below 2^32, x stays above 0 and the logarithm finite. For weight 1, h = 2^31 gives x
	// = 0.5 and a score of about 1.44; h = 2^30 gives 0.75 and about 3.48.
	const double x = 1.0 - static_cast<double>(h) * 0x1p-32;
	return -weight / std::log(x);
}
