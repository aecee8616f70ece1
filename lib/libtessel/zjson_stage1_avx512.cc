// The AVX-512 classifier (built with AVX-512 F, BW, VBMI and VBMI2 and carry-less
// multiplication enabled; called only on processors that have them): one 64-byte load per
// block, every byte's classes from one table lookup, and the positions of a block packed
// by one compress.
#include <immintrin.h>

#include "zjson_stage1_impl.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the undefined vectors inside its own AVX-512 intrinsics for uninitialised ones.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zjson {
namespace {

struct Avx512 {
	// Every byte's classes.
	static ZJSON_STAGE1_INLINE __m512i Classes(__m512i v)
	{
		// bytes 0 to 127 look their classes up in the table's first half; the others
		// have none
		const __m512i low = _mm512_load_si512(kClasses.c);
		const __m512i high = _mm512_load_si512(kClasses.c + 64);
		return _mm512_maskz_permutex2var_epi8(~_mm512_movepi8_mask(v), low, v, high);
	}
	static ZJSON_STAGE1_INLINE RawBits Load(const char *p)
	{
		const __m512i k = Classes(_mm512_loadu_si512(p));
		RawBits r;
		r.quote = _mm512_test_epi8_mask(k, _mm512_set1_epi8(kQuote));
		r.backslash = _mm512_test_epi8_mask(k, _mm512_set1_epi8(kBackslash));
		r.structural = _mm512_test_epi8_mask(k, _mm512_set1_epi8(kStructural));
		r.other = _mm512_testn_epi8_mask(k, _mm512_set1_epi8(kStructural | kBlank));
		r.rare = _mm512_test_epi8_mask(k, _mm512_set1_epi8(kDecode | kForbidden));
		return r;
	}
	static ZJSON_STAGE1_INLINE RareBits Rare(const char *p)
	{
		const __m512i k = Classes(_mm512_loadu_si512(p));
		return {_mm512_test_epi8_mask(k, _mm512_set1_epi8(kDecode)),
			_mm512_test_epi8_mask(k, _mm512_set1_epi8(kForbidden))};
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
