// The AVX2 classifier (built with AVX2 and carry-less multiplication enabled; called
// only on processors that have both): every byte's classes from a lookup of each of its
// nibbles, and the positions packed bit by bit once a window is classified.
#include <immintrin.h>

#include "zjson_stage1_impl.h"

namespace zjson {
namespace {

struct Avx2 {
	static ZJSON_STAGE1_INLINE uint64_t Bits(__m256i lo, __m256i hi)
	{
		return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
		       uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
	}
	// Every byte's classes (kNibbles).
	static ZJSON_STAGE1_INLINE __m256i Classes(__m256i v)
	{
		const __m256i low = _mm256_broadcastsi128_si256(
		    _mm_load_si128(reinterpret_cast<const __m128i *>(kNibbles.low)));
		const __m256i high = _mm256_broadcastsi128_si256(
		    _mm_load_si128(reinterpret_cast<const __m128i *>(kNibbles.high)));
		const __m256i hi_nibble =
		    _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
		return _mm256_and_si256(_mm256_shuffle_epi8(low, v),
					_mm256_shuffle_epi8(high, hi_nibble));
	}
	// Bytes with none of `bits`, as a byte mask.
	static ZJSON_STAGE1_INLINE __m256i None(__m256i k, uint8_t bits)
	{
		return _mm256_cmpeq_epi8(
		    _mm256_and_si256(k, _mm256_set1_epi8(static_cast<char>(bits))),
		    _mm256_setzero_si256());
	}
	static ZJSON_STAGE1_INLINE RawBits Load(const char *p)
	{
		const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
		const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
		const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
		const __m256i ka = Classes(a), kb = Classes(b);
		RawBits r;
		r.quote = Bits(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(b, quote));
		r.backslash =
		    Bits(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(b, backslash));
		r.structural = ~Bits(None(ka, kStructuralBits), None(kb, kStructuralBits));
		r.other = Bits(None(ka, kSeparatorBits), None(kb, kSeparatorBits));
		r.rare = ~Bits(None(ka, kRareBits), None(kb, kRareBits)) | r.backslash;
		return r;
	}
	static ZJSON_STAGE1_INLINE RareBits Rare(const char *p)
	{
		const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
		const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
		const __m256i ka = Classes(a), kb = Classes(b);
		const __m256i backslash = _mm256_set1_epi8('\\');
		return {~Bits(None(ka, kMarkup), None(kb, kMarkup)) |
			    Bits(_mm256_cmpeq_epi8(a, backslash), _mm256_cmpeq_epi8(b, backslash)),
			~Bits(None(ka, kForbidNul), None(kb, kForbidNul))};
	}
	static ZJSON_STAGE1_INLINE uint64_t PrefixXor(uint64_t x) { return ClmulPrefixXor(x); }
};

}  // namespace

size_t Stage1Avx2(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		  uint64_t *decode)
{
	return ClassifyBlocks<Avx2>(text, from, to, state, pos, decode);
}

}  // namespace zjson
