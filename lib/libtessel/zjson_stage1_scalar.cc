// The classifier for any x86-64 processor: one byte at a time through a class table.
#include "zjson_stage1_impl.h"

namespace zjson {
namespace {

// The classes of every byte value, for the classifiers that look bytes up.
enum : uint8_t {
	kQuote = 1,
	kBackslash = 2,
	kStructural = 4,
	kBlank = 8,
	kDecode = 16,
	kForbidden = 32
};

// A byte with no class stays 0, which covers letters, digits and everything from 0x80 up; the
// loaders treat that as part of a run of other bytes.
struct ClassTable {
	alignas(64) uint8_t c[256];
	constexpr ClassTable() : c()
	{
		c[static_cast<unsigned char>('"')] = kQuote;
		c[static_cast<unsigned char>('\\')] = kBackslash | kDecode;
		for (const char *s = "{}[],:"; *s != '\0'; s++)
			c[static_cast<unsigned char>(*s)] = kStructural;
		for (int b = '\t'; b <= '\r'; b++)
			c[b] = kBlank;
		c[static_cast<unsigned char>(' ')] = kBlank;
		c[static_cast<unsigned char>('<')] = kDecode;
		c[static_cast<unsigned char>('>')] = kDecode;
		c[0] = kForbidden;
		// ORed in because these bytes are blanks already: LF ends as 8 | 32 = 40. TAB stays a
		// plain blank, so a string may hold it raw.
		for (int b = '\n'; b <= '\r'; b++)
			c[b] |= kForbidden;
	}
};
constexpr ClassTable kClasses;

struct Scalar {
	static ZJSON_STAGE1_INLINE RawBits Load(const char *p)
	{
		RawBits r{};
		// Starts with every bit set and loses the structural and blank ones, so a classless byte
		// can be skipped at once.
		r.other = ~uint64_t{0};
		for (int j = 0; j < 64; j++) {
			const uint64_t bit = uint64_t{1} << j;
			const uint8_t k = kClasses.c[static_cast<unsigned char>(p[j])];
			if (k == 0)
				continue;
			if (k & kQuote)
				r.quote |= bit;
			if (k & kBackslash)
				r.backslash |= bit;
			if (k & kStructural)
				r.structural |= bit;
			if (k & (kStructural | kBlank))
				r.other &= ~bit;
			if (k & (kDecode | kForbidden))
				r.rare |= bit;
		}
		return r;
	}
	static ZJSON_STAGE1_INLINE RareBits Rare(const char *p)
	{
		RareBits r{};
		for (int j = 0; j < 64; j++) {
			const uint8_t k = kClasses.c[static_cast<unsigned char>(p[j])];
			if (k & kDecode)
				r.decode |= uint64_t{1} << j;
			if (k & kForbidden)
				r.forbidden |= uint64_t{1} << j;
		}
		return r;
	}
	// Each step doubles how many lower bits are folded into every bit, 1 up to 64, so bit j ends
	// as the parity of bits 0 to j. Quotes at bits 0 and 3 (x = 9) give 7: the opening quote and
	// the inside, without the closing quote.
	static ZJSON_STAGE1_INLINE uint64_t PrefixXor(uint64_t x)
	{
		x ^= x << 1;
		x ^= x << 2;
		x ^= x << 4;
		x ^= x << 8;
		x ^= x << 16;
		x ^= x << 32;
		return x;
	}
};

}  // namespace

size_t Stage1Scalar(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		    uint64_t *decode)
{
	return ClassifyBlocks<Scalar>(text, from, to, state, pos, decode);
}

}  // namespace zjson
