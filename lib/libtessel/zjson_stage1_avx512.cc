// The AVX-512 classifier (built with AVX-512 F and BW and carry-less multiplication
// enabled; called only on processors that have them): one 64-byte load per block, each
// class straight into a bitmap.
#include <immintrin.h>

#include "zjson_stage1_impl.h"

namespace zjson {
namespace {

struct Avx512 {
	static ZJSON_STAGE1_INLINE RawBits Load(const char *p)
	{
		const __m512i v = _mm512_loadu_si512(p);
		RawBits r;
		r.quote = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
		r.backslash = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
		const __m512i lower = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
		r.structural = _mm512_cmpeq_epi8_mask(lower, _mm512_set1_epi8('{')) |
			       _mm512_cmpeq_epi8_mask(lower, _mm512_set1_epi8('}')) |
			       _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(',')) |
			       _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(':'));
		r.blank = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(' ')) |
			  _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('\t')),
						 _mm512_set1_epi8(4));
		r.decode =
		    r.backslash | _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, _mm512_set1_epi8(2)),
							 _mm512_set1_epi8('>'));
		r.forbidden = _mm512_cmpeq_epi8_mask(v, _mm512_setzero_si512()) |
			      _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('\n')),
						     _mm512_set1_epi8(3));
		return r;
	}
	static ZJSON_STAGE1_INLINE uint64_t PrefixXor(uint64_t x) { return ClmulPrefixXor(x); }
};

}  // namespace

size_t Stage1Avx512(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		    uint64_t *decode)
{
	return ClassifyBlocks<Avx512>(text, from, to, state, pos, decode);
}

}  // namespace zjson
