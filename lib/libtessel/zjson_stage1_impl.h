// The block loop shared by every classifier; each instruction set's source includes it
// with its own `Load` (the bitmaps of one 64-byte block every block needs), `Rare` (the
// two it needs only when a string holds a backslash, '<', '>' or a forbidden byte),
// `PrefixXor` and, where it has a faster one, `Flatten`. Everything here has internal
// linkage, so code built for one instruction set never stands in for another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zjson_stage1.h"

#if defined(__PCLMUL__)
#include <immintrin.h>
#endif

namespace zjson {
namespace {

#define ZJSON_STAGE1_INLINE inline __attribute__((always_inline))
#define ZJSON_STAGE1_INLINE_LAMBDA __attribute__((always_inline))

// One block's bytes of each class every block needs, bit j for byte j.
struct RawBits {
	uint64_t quote;
	uint64_t backslash;
	uint64_t structural;  // { } [ ] , :
	uint64_t other;       // neither structural nor blank (TAB to CR, space)
	uint64_t rare;        // decode | forbidden
};

// The classes a block needs only when a string holds one of its `rare` bytes.
struct RareBits {
	uint64_t decode;     // \ < >
	uint64_t forbidden;  // NUL, LF to CR: not allowed inside a string
};

// The classes of a byte for the classifiers that look them up by its nibbles (one vector
// shuffle each): the bits both its low and its high nibble have in these tables. A class
// that is no set of low nibbles by a set of high ones takes several bits; quotes and
// backslashes are compared for directly.
enum : uint8_t {
	kBrackets = 1,    // [ ] { }
	kComma = 2,       // ,
	kColon = 4,       // :
	kLowBlank = 8,    // TAB to CR
	kSpace = 16,      // space
	kMarkup = 32,     // < >
	kForbidNul = 64,  // NUL, LF to CR
	kStructuralBits = kBrackets | kComma | kColon,
	kSeparatorBits = kStructuralBits | kLowBlank | kSpace,
	kRareBits = kMarkup | kForbidNul,
};

struct NibbleTables {
	// by low nibble (a byte of 0x80 or more looks up 0 in a shuffle: it has no class)
	alignas(16) uint8_t low[16];
	// by high nibble
	alignas(16) uint8_t high[16];
	constexpr NibbleTables() : low(), high()
	{
		const auto mark = [this](int byte, uint8_t bit) {
			low[byte & 15] |= bit;
			high[byte >> 4] |= bit;
		};
		for (const char *b = "[]{}"; *b != '\0'; b++)
			mark(*b, kBrackets);
		mark(',', kComma);
		mark(':', kColon);
		for (int b = '\t'; b <= '\r'; b++)
			mark(b, kLowBlank);
		mark(' ', kSpace);
		mark('<', kMarkup);
		mark('>', kMarkup);
		mark(0, kForbidNul);
		for (int b = '\n'; b <= '\r'; b++)
			mark(b, kForbidNul);
	}
};
constexpr NibbleTables kNibbles;

// Bytes that follow an odd run of backslashes (escaped bytes); `odd` carries a run that
// goes on from the previous block.
ZJSON_STAGE1_INLINE uint64_t EscapedBytes(uint64_t bs, uint64_t *odd)
{
	constexpr uint64_t kEven = 0x5555555555555555u, kOdd = ~kEven;
	const uint64_t start_edges = bs & ~(bs << 1);
	const uint64_t even_start_mask = kEven ^ *odd;
	const uint64_t even_starts = start_edges & even_start_mask;
	const uint64_t odd_starts = start_edges & ~even_start_mask;
	const uint64_t even_carries = bs + even_starts;
	uint64_t odd_carries;
	const bool ends_odd = __builtin_add_overflow(bs, odd_starts, &odd_carries);
	odd_carries |= *odd;
	*odd = ends_odd ? 1 : 0;
	const uint64_t even_carry_ends = even_carries & ~bs;
	const uint64_t odd_carry_ends = odd_carries & ~bs;
	return (even_carry_ends & kOdd) | (odd_carry_ends & kEven);
}

// Appends the offsets of the set bits of `bits` (block at `base`). Writes eight at a time
// whatever the count (up to 15 entries past the last one written), so that most blocks
// take the same branches.
ZJSON_STAGE1_INLINE uint32_t *Flatten(uint32_t *out, uint32_t base, uint64_t bits)
{
	const int count = __builtin_popcountll(bits);
	uint32_t *const stop = out + count;
	constexpr uint64_t kTop = uint64_t{1} << 63;  // keeps ctz defined once bits run out
#pragma GCC unroll 8
	for (int k = 0; k < 8; k++) {
		out[k] = base + static_cast<uint32_t>(__builtin_ctzll(bits | kTop));
		bits &= bits - 1;
	}
	if (count > 8) {
#pragma GCC unroll 8
		for (int k = 8; k < 16; k++) {
			out[k] = base + static_cast<uint32_t>(__builtin_ctzll(bits | kTop));
			bits &= bits - 1;
		}
		out += 16;
		while (bits != 0) {
			*out++ = base + static_cast<uint32_t>(__builtin_ctzll(bits));
			bits &= bits - 1;
		}
	}
	return stop;
}

#if defined(__PCLMUL__)
// Bit j of the result is the parity of bits 0 to j of x: one carry-less multiplication
// by all ones.
ZJSON_STAGE1_INLINE uint64_t ClmulPrefixXor(uint64_t x)
{
	const __m128i all = _mm_set1_epi8(-1);
	return static_cast<uint64_t>(_mm_cvtsi128_si64(
	    _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<int64_t>(x)), all, 0)));
}
#endif

template <class Isa>
inline size_t ClassifyBlocks(const char *text, size_t from, size_t to, Stage1State *st,
			     uint32_t *pos, uint64_t *decode)
{
	uint32_t *out = pos;
	uint64_t in_string = st->in_string, odd = st->odd_escape, scalar_tail = st->scalar_tail;
	uint64_t decode_carry = st->decode_carry;
	// With a packing of its own (one compress) the positions of a block are packed as it
	// is classified; the bit-by-bit packing runs once the window is classified instead,
	// so that each loop keeps its own values in registers.
	constexpr bool kPacksInline = requires
	{
		Isa::Flatten(out, 0u, uint64_t{0});
	};
	uint64_t starts[kPacksInline ? 1 : kStage1Window / kStage1Block];
	size_t blocks = 0;
	// One block at `at`, its bytes at `p`; false when it holds a byte a string may not hold.
	const auto block = [&](const char *p, size_t at) ZJSON_STAGE1_INLINE_LAMBDA {
		const RawBits raw = Isa::Load(p);
		// most blocks hold no backslash and follow none
		const uint64_t escaped =
		    (raw.backslash | odd) == 0 ? 0 : EscapedBytes(raw.backslash, &odd);
		const uint64_t quote = raw.quote & ~escaped;
		// from each opening quote up to (not including) its closing quote
		const uint64_t string = Isa::PrefixXor(quote) ^ in_string;
		const uint64_t inside = string & ~quote;
		// Each string's inside is a run of ones; adding its bytes to decode (and a string
		// going on from the block before that had one) carries out of the run into its
		// closing quote, and no further. Most blocks have none to add.
		uint64_t marked = 0;
		if (((inside & raw.rare) | decode_carry) != 0) {
			const RareBits rare = Isa::Rare(p);
			if ((inside & rare.forbidden) != 0) {
				st->stopped_at = at;
				return false;
			}
			const uint64_t add = (inside & rare.decode) + decode_carry;
			const bool carry_out =
			    __builtin_add_overflow(inside, add, &marked) || add < decode_carry;
			decode_carry = carry_out ? 1 : 0;
		}
		in_string = static_cast<uint64_t>(static_cast<int64_t>(string) >> 63);
		const uint64_t scalar = raw.other & ~(string | quote);
		const uint64_t scalar_start = scalar & ~((scalar << 1) | scalar_tail);
		scalar_tail = scalar >> 63;
		*decode++ = marked & quote & ~string;
		const uint64_t block_starts = (raw.structural & ~string) | quote | scalar_start;
		if constexpr (kPacksInline)
			out = Isa::Flatten(out, static_cast<uint32_t>(at), block_starts);
		else
			starts[blocks++] = block_starts;
		return true;
	};
	size_t at = from;
	bool going = true;
	// whole blocks first, so the loop keeps its state in registers
	for (; going && to - at >= kStage1Block; at += kStage1Block)
		going = block(text + at, at);
	if (going && at < to) {
		alignas(64) char tail[kStage1Block];
		memset(tail, ' ', sizeof tail);
		memcpy(tail, text + at, to - at);
		block(tail, at);
	}
	for (size_t b = 0; b < blocks; b++)
		out = Flatten(out, static_cast<uint32_t>(from + b * kStage1Block), starts[b]);
	st->in_string = in_string;
	st->odd_escape = odd;
	st->scalar_tail = scalar_tail;
	st->decode_carry = decode_carry;
	return static_cast<size_t>(out - pos);
}

}  // namespace
}  // namespace zjson
