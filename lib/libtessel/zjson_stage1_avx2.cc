// The AVX2 classifier (built with AVX2 and carry-less multiplication enabled; called
// only on processors that have both).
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
	// Byte masks of one 32-byte half.
	struct Half {
		__m256i quote, backslash, structural, blank, decode, forbidden;
	};
	static ZJSON_STAGE1_INLINE Half Classify(__m256i v)
	{
		Half h;
		h.quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
		h.backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
		// '[' | 0x20 == '{', ']' | 0x20 == '}'
		const __m256i lower = _mm256_or_si256(v, _mm256_set1_epi8(0x20));
		h.structural = _mm256_or_si256(
		    _mm256_or_si256(_mm256_cmpeq_epi8(lower, _mm256_set1_epi8('{')),
				    _mm256_cmpeq_epi8(lower, _mm256_set1_epi8('}'))),
		    _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(',')),
				    _mm256_cmpeq_epi8(v, _mm256_set1_epi8(':'))));
		// TAB to CR: (v - TAB) <= 4 unsigned
		const __m256i from_tab = _mm256_sub_epi8(v, _mm256_set1_epi8('\t'));
		h.blank = _mm256_or_si256(
		    _mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')),
		    _mm256_cmpeq_epi8(_mm256_min_epu8(from_tab, _mm256_set1_epi8(4)), from_tab));
		// '<' | 2 == '>'
		h.decode = _mm256_or_si256(
		    h.backslash, _mm256_cmpeq_epi8(_mm256_or_si256(v, _mm256_set1_epi8(2)),
						   _mm256_set1_epi8('>')));
		const __m256i from_lf = _mm256_sub_epi8(v, _mm256_set1_epi8('\n'));
		h.forbidden = _mm256_or_si256(
		    _mm256_cmpeq_epi8(v, _mm256_setzero_si256()),
		    _mm256_cmpeq_epi8(_mm256_min_epu8(from_lf, _mm256_set1_epi8(3)), from_lf));
		return h;
	}
	static ZJSON_STAGE1_INLINE RawBits Load(const char *p)
	{
		const Half a = Classify(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
		const Half b =
		    Classify(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32)));
		RawBits r;
		r.quote = Bits(a.quote, b.quote);
		r.backslash = Bits(a.backslash, b.backslash);
		r.structural = Bits(a.structural, b.structural);
		r.blank = Bits(a.blank, b.blank);
		r.decode = Bits(a.decode, b.decode);
		r.forbidden = Bits(a.forbidden, b.forbidden);
		return r;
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
