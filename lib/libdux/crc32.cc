// Two ways to the same checksum.
//
// Tables, sliced by eight: the k-th table gives the CRC of a byte followed by k zero bytes,
// so one 64-bit word takes eight independent lookups instead of a chain of eight.
//
// Folding (x86 with PCLMULQDQ): with c the inverted start value and M the n message bytes
// as a polynomial, the result is (c * x^8n + M * x^32) mod P. Placed right-aligned in
// whole 64-bit words with c added into the first four message bytes, the span is
// B = sum of W_j * x^(64 m_j), m_j counting words from the end. Each W_j * x^(64 m_j) is
// reduced below 64 bits by multiplying its halves with x^(64 m + 32) mod P and
// x^(64 m) mod P; the sum S gives the result as S * x^32 mod P by one Barrett step with
// floor(x^96 / P). No multiply waits on another word, and no table is read. Values are
// bit-reflected as the checksum is, so each product lands one bit low; the constants
// carry that shift.
#include "crc32.h"

#include <string.h>
#include <zlib.h>

#include <array>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dux {
namespace {

constexpr uint32_t kReflected = 0xedb88320u;  // P without x^32, bit-reflected
constexpr uint64_t kPoly = 0x104c11db7ull;    // P, x^32 included

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
	Tables t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) != 0 ? (c >> 1) ^ kReflected : c >> 1;
		t[0][i] = c;
	}
	for (size_t k = 1; k < t.size(); k++)
		for (uint32_t i = 0; i < 256; i++)
			t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
	return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint32_t crc32_tables(uint32_t crc, const void *data, size_t len)
{
	const auto *p = static_cast<const uint8_t *>(data);
	if (len >= kCrc32ZlibSpan || std::endian::native != std::endian::little)
		return (uint32_t)crc32_z(crc, p, len);
	uint32_t c = ~crc;
	for (; len >= 8; p += 8, len -= 8) {
		uint64_t w;
		memcpy(&w, p, sizeof w);
		w ^= c;
		c = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^
		    kTables[5][(w >> 16) & 0xff] ^ kTables[4][(w >> 24) & 0xff] ^
		    kTables[3][(w >> 32) & 0xff] ^ kTables[2][(w >> 40) & 0xff] ^
		    kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
	}
	if (len >= 4) {
		uint32_t w;
		memcpy(&w, p, sizeof w);
		w ^= c;
		c = kTables[3][w & 0xff] ^ kTables[2][(w >> 8) & 0xff] ^
		    kTables[1][(w >> 16) & 0xff] ^ kTables[0][w >> 24];
		p += 4;
		len -= 4;
	}
	for (; len > 0; p++, len--)
		c = kTables[0][(c ^ *p) & 0xff] ^ (c >> 8);
	return ~c;
}

#if defined(__x86_64__)
namespace {

constexpr uint64_t reflect(uint64_t v, int bits)
{
	uint64_t r = 0;
	for (int i = 0; i < bits; i++)
		r |= ((v >> i) & 1) << (bits - 1 - i);
	return r;
}

// x^e mod P, bit-reflected over 32 bits and shifted one up.
constexpr uint64_t xpow(unsigned e)
{
	uint64_t r = 1;
	for (unsigned i = 0; i < e; i++) {
		r <<= 1;
		if ((r >> 32) != 0)
			r ^= kPoly;
	}
	return reflect(r, 32) << 1;
}

// floor(x^96 / P) without its x^64 term, bit-reflected over 64 bits.
constexpr uint64_t barrett_mu()
{
	uint64_t rem = 0, q = 0;
	for (int i = 96; i >= 0; i--) {
		rem = rem << 1 | (i == 96 ? 1 : 0);
		if ((rem >> 32) != 0) {
			rem ^= kPoly;
			if (i < 64)
				q |= uint64_t{1} << i;
		}
	}
	return reflect(q, 64);
}

struct FoldConstants {
	// Per word m from the end: the multipliers of its low (earlier) and high half.
	std::array<std::array<uint64_t, 2>, kCrc32FoldSpan / 8> k;
	uint64_t mu, poly;
};

constexpr FoldConstants make_fold()
{
	FoldConstants f{};
	for (unsigned m = 0; m < f.k.size(); m++)
		f.k[m] = {xpow(64 * m + 32), xpow(64 * m)};
	f.mu = barrett_mu();
	f.poly = reflect(kPoly, 33);
	return f;
}

constexpr FoldConstants kFold = make_fold();

__attribute__((target("pclmul,sse4.1"))) uint64_t clmul_low(uint64_t a, uint64_t b)
{
	const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)a),
					       _mm_cvtsi64_si128((long long)b), 0x00);
	return (uint64_t)_mm_cvtsi128_si64(p);
}

// 8 <= len <= kCrc32FoldSpan.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t *p,
							     size_t len)
{
	alignas(16) uint8_t buf[kCrc32FoldSpan] = {};
	const size_t words = (len + 7) / 8;
	const size_t pad = words * 8 - len;
	memcpy(buf + pad, p, len);
	const uint32_t c = ~crc;
	for (int i = 0; i < 4; i++)
		buf[pad + (size_t)i] ^= (uint8_t)(c >> (8 * i));
	uint64_t s = 0;
	for (size_t j = 0; j < words; j++) {
		uint64_t w;
		memcpy(&w, buf + 8 * j, sizeof w);
		const size_t m = words - 1 - j;
		if (m == 0) {
			s ^= w;
			continue;
		}
		const __m128i halves = _mm_set_epi64x((long long)(w >> 32), (long long)(uint32_t)w);
		const __m128i k =
		    _mm_set_epi64x((long long)kFold.k[m][1], (long long)kFold.k[m][0]);
		const __m128i sum = _mm_xor_si128(_mm_clmulepi64_si128(halves, k, 0x00),
						  _mm_clmulepi64_si128(halves, k, 0x11));
		s ^= (uint64_t)_mm_cvtsi128_si64(sum);
	}
	const uint64_t q = (s >> 32) ^ ((clmul_low(s, kFold.mu) >> 31) & 0xffffffffu);
	return ~(uint32_t)(clmul_low(q, kFold.poly) >> 32);
}

bool have_clmul()
{
	static const bool have =
	    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
	return have;
}

}  // namespace
#endif

uint32_t crc32(uint32_t crc, const void *data, size_t len)
{
#if defined(__x86_64__)
	if (len >= 8 && len <= kCrc32FoldSpan && have_clmul())
		return crc32_fold(crc, static_cast<const uint8_t *>(data), len);
#endif
	return crc32_tables(crc, data, len);
}

}  // namespace dux
