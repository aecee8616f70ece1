/*
 * Turns the source text of a JSON string into UTF-8 for markup in one forward pass. Decode finds
 * the next special byte, copies the plain run before it whole, then resolves the escape or
 * replaces the angle bracket. Output goes through a Sink, which counts and, given a buffer, also
 * writes. DecodeString and DecodedLength run this same pass, so a buffer of the measured length
 * fits the written text exactly.
 */
#include "zjson_decode.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zeltrop/zhex.h"

namespace zjson {
namespace {

// Hexadecimal digit values by byte; any other byte reads as the digit 0 (lenient).
struct HexTable {
	uint8_t value[256];
	constexpr HexTable() : value()
	{
		for (int c = 0; c < 256; c++) {
			const int v = zt_hex_value(c);
			value[c] = static_cast<uint8_t>(v < 0 ? 0 : v);
		}
	}
};
constexpr HexTable kHex;

inline uint32_t HexValue(char c)
{
	// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
	return kHex.value[static_cast<unsigned char>(c)];
}

// Writes into a buffer, or only counts when `out` is null.
class Sink {
public:
	explicit Sink(char *out) : out_(out) {}
	void Put(const char *p, size_t n)
	{
		if (out_ != nullptr)
			memcpy(out_ + len_, p, n);
		len_ += n;
	}
	void Byte(char c)
	{
		if (out_ != nullptr)
			out_[len_] = c;
		len_++;
	}
	long Length() const { return static_cast<long>(len_); }

private:
	char *out_;
	size_t len_ = 0;
};

void PutCodePoint(Sink &sink, uint32_t cp)
{
	char u[4];
	if (cp == '<') {
		sink.Put("&lt;", 4);
	} else if (cp == '>') {
		sink.Put("&gt;", 4);
	} else if (cp < 0x80) {
		sink.Byte(static_cast<char>(cp));
	} else if (cp < 0x800) {
		// U+00E9, for instance, gives 0xC3 0xA9: the top five bits go in the first byte, the low
		// six in the second.
		u[0] = static_cast<char>(0xC0 | (cp >> 6));
		u[1] = static_cast<char>(0x80 | (cp & 0x3F));
		sink.Put(u, 2);
	} else if (cp < 0x10000) {
		u[0] = static_cast<char>(0xE0 | (cp >> 12));
		u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		u[2] = static_cast<char>(0x80 | (cp & 0x3F));
		sink.Put(u, 3);
	} else {
		u[0] = static_cast<char>(0xF0 | (cp >> 18));
		u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
		u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		u[3] = static_cast<char>(0x80 | (cp & 0x3F));
		sink.Put(u, 4);
	}
}

inline bool IsSpecial(unsigned char c)
{
	return c == '\\' || c == '<' || c == '>';
}

// The first byte at or after `i` (below `n`) that is a backslash, '<' or '>'.
inline size_t NextSpecial(const char *raw, size_t i, size_t n)
{
#if defined(__SSE2__)
	const __m128i backslash = _mm_set1_epi8('\\'), two = _mm_set1_epi8(2),
		      gt = _mm_set1_epi8('>');
	// Full 16-byte loads stop before they would pass n; the byte loop takes the tail, or the whole
	// text without SSE2.
	for (; i + 16 <= n; i += 16) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i));
		// '<' and '>' are the bytes with (v | 2) == '>'
		const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, backslash),
					       _mm_cmpeq_epi8(_mm_or_si128(v, two), gt));
		const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
		// Bit k stands for byte k, so the lowest set bit is the first match; __builtin_ctz is
		// undefined for 0.
		if (mask != 0)
			return i + static_cast<unsigned>(__builtin_ctz(mask));
	}
#endif
	while (i < n && !IsSpecial(static_cast<unsigned char>(raw[i])))
		i++;
	return i;
}

long Decode(const char *raw, size_t n, Sink sink)
{
	// A high surrogate waits for its low half; any output drops it.
	int32_t pending = -1;
	size_t i = 0;
	while (i < n) {
		const size_t run = NextSpecial(raw, i, n);
		if (run > i) {
			sink.Put(raw + i, run - i);
			pending = -1;
			i = run;
			if (i == n)
				break;
		}
		const char c = raw[i];
		if (c == '<' || c == '>') {
			sink.Put(c == '<' ? "&lt;" : "&gt;", 4);
			pending = -1;
			i++;
			continue;
		}
		if (i + 1 >= n) {  // cannot end a string's source, kept as written
			sink.Byte(c);
			break;
		}
		const char e = raw[i + 1];
		char out;
		switch (e) {
		case 'b': out = '\b'; break;
		case 'f': out = '\f'; break;
		case 'n': out = '\n'; break;
		case 'r': out = '\r'; break;
		case 't': out = '\t'; break;
		case '\\': out = '\\'; break;
		case '/': out = '/'; break;
		case '"': out = '"'; break;
		case 'u': {
			if (i + 6 > n)
				return -1;
			uint32_t cp = HexValue(raw[i + 2]) << 12 | HexValue(raw[i + 3]) << 8 |
				      HexValue(raw[i + 4]) << 4 | HexValue(raw[i + 5]);
			i += 6;
			if (cp >= 0xD800 && cp <= 0xDBFF) {
				// Nothing is written yet: a second high surrogate replaces this one, and one left
				// at the end vanishes.
				pending = static_cast<int32_t>(cp);
				continue;
			}
			if (cp >= 0xDC00 && cp <= 0xDFFF) {
				if (pending < 0) {
					sink.Byte('?');
					continue;
				}
				// Each half gives ten bits: D83D then DE00 makes (0x3D << 10 | 0x200) + 0x10000 =
				// 0x1F600.
				cp = (((static_cast<uint32_t>(pending) & 0x3FF) << 10) |
				      (cp & 0x3FF)) +
				     0x10000;
			}
			PutCodePoint(sink, cp);
			pending = -1;
			continue;
		}
		default:
			sink.Byte(c);
			sink.Byte(e);
			pending = -1;
			i += 2;
			continue;
		}
		sink.Byte(out);
		pending = -1;
		i += 2;
	}
	return sink.Length();
}

}  // namespace

long DecodeString(const char *raw, size_t n, char *out)
{
	return Decode(raw, n, Sink(out));
}

long DecodedLength(const char *raw, size_t n)
{
	return Decode(raw, n, Sink(nullptr));
}

}  // namespace zjson
