// The AVX-512 classifier (built with AVX-512 F, BW, VBMI and VBMI2 and carry-less
// multiplication enabled; called only on processors that have them): one 64-byte load per
// block, every byte's classes from a lookup of each of its nibbles, and the positions of a
// block packed by one compress.
#include <immintrin.h>

#include "zjson_stage1_impl.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the undefined vectors inside its own AVX-512 intrinsics for uninitialised ones.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zjson {
namespace {

struct Avx512 {
	// Every byte's classes (kNibbles).
	static ZJSON_STAGE1_INLINE __m512i Classes(__m512i v)
	{
		const __m512i low = _mm512_broadcast_i32x4(
		    _mm_load_si128(reinterpret_cast<const __m128i *>(kNibbles.low)));
		const __m512i high = _mm512_broadcast_i32x4(
		    _mm_load_si128(reinterpret_cast<const __m128i *>(kNibbles.high)));
		const __m512i hi_nibble =
		    _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
		return _mm512_and_si512(_mm512_shuffle_epi8(low, v),
					_mm512_shuffle_epi8(high, hi_nibble));
	}
	static ZJSON_STAGE1_INLINE uint64_t Has(__m512i k, uint8_t bits)
	{
		return _mm512_test_epi8_mask(k, _mm512_set1_epi8(static_cast<char>(bits)));
	}
	static ZJSON_STAGE1_INLINE RawBits Load(const char *p)
	{
		const __m512i v = _mm512_loadu_si512(p);
		const __m512i k = Classes(v);
		RawBits r;
		r.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
		r.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
		r.structural = Has(k, kStructuralBits);
		r.other = _mm512_testn_epi8_mask(k, _mm512_set1_epi8(kSeparatorBits));
		r.rare = Has(k, kRareBits) | r.backslash;
		return r;
	}
	static ZJSON_STAGE1_INLINE RareBits Rare(const char *p)
	{
		const __m512i v = _mm512_loadu_si512(p);
		const __m512i k = Classes(v);
		return {Has(k, kMarkup) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')),
			Has(k, kForbidNul)};
	}
	static ZJSON_STAGE1_INLINE uint64_t PrefixXor(uint64_t x) { return ClmulPrefixXor(x); }

	// The offsets of the set bits packed as bytes, then widened 16 at a time: writes up to
	// 16 entries past the last one.
	static ZJSON_STAGE1_INLINE uint32_t *Flatten(uint32_t *out, uint32_t base, uint64_t bits)
	{
		static constexpr struct Offsets {
			alignas(64) uint8_t b[64];
			constexpr Offsets() : b()
			{
				for (int j = 0; j < 64; j++)
					b[j] = static_cast<uint8_t>(j);
			}
		} kOffsets;
		const int count = __builtin_popcountll(bits);
		const __m512i packed =
		    _mm512_maskz_compress_epi8(bits, _mm512_load_si512(kOffsets.b));
		const __m512i at = _mm512_set1_epi32(static_cast<int>(base));
		_mm512_storeu_si512(
		    out,
		    _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(packed)), at));
		if (count > 16) {
			const auto put = [&](int q, __m512i lanes) {
				_mm512_storeu_si512(
				    out + 16 * q,
				    _mm512_add_epi32(
					_mm512_cvtepu8_epi32(_mm512_castsi512_si128(lanes)), at));
			};
			put(1, _mm512_shuffle_i32x4(packed, packed, 0x55));
			if (count > 32) {
				put(2, _mm512_shuffle_i32x4(packed, packed, 0xAA));
				if (count > 48)
					put(3, _mm512_shuffle_i32x4(packed, packed, 0xFF));
			}
		}
		return out + count;
	}
};

}  // namespace

size_t Stage1Avx512(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		    uint64_t *decode)
{
	return ClassifyBlocks<Avx512>(text, from, to, state, pos, decode);
}

}  // namespace zjson
