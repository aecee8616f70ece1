// Scanning of string and number text, shared by the parser, which meets the text in
// chunks, and the stored-index check, which meets it whole in each token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// For the small helpers of the per-token paths, which the compiler would otherwise call.
#define ZJSON_ALWAYS_INLINE inline __attribute__((always_inline))
#define ZJSON_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))

namespace zjson {

// Scan flags: how far a scan got, so a scan cut by the end of a text goes on later.
// strings
constexpr uint32_t kInEscape = 0x100;     // the carried text ends right after a backslash
constexpr uint32_t kNeedsDecode = 0x200;  // a backslash, '<' or '>' was seen
// numbers
constexpr uint32_t kSeenPoint = 0x100;
constexpr uint32_t kSeenExponent = 0x200;
constexpr uint32_t kAfterE = 0x400;     // right after 'e': a sign or a digit may follow
constexpr uint32_t kAfterSign = 0x800;  // right after the exponent's sign: a digit must follow

constexpr size_t kScanBad = ~size_t{0};

inline bool IsDigit(unsigned char c)
{
	return static_cast<unsigned>(c - '0') < 10u;
}
// Bytes a string may not hold raw.
inline bool IsForbiddenInString(unsigned char c)
{
	return c == 0 || (c >= '\n' && c <= '\r' && c != '\t');
}

#if defined(__SSE2__)
// Of 16 string bytes, those a scan stops at: quote, backslash, '<' or '>' ((v | 2) ==
// '>'), and bytes up to CR, of which only NUL and LF to CR matter: the byte loop of the
// scan passes TAB and the like.
ZJSON_ALWAYS_INLINE unsigned StringStops16(const char *p)
{
	const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
	const __m128i two = _mm_set1_epi8(2), gt = _mm_set1_epi8('>'), cr = _mm_set1_epi8('\r');
	const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
	__m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
	m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, two), gt));
	m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, cr), v));
	return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Scans string bytes from `i` for the closing quote. Returns its position, `end` when the
// text ends first (flags tell how to go on), or kScanBad for a byte a string may not hold.
inline size_t ScanString(const char *text, size_t i, size_t end, uint32_t *flags)
{
	uint32_t f = *flags;
	if (f & kInEscape) {
		if (i >= end)
			return end;
		if (IsForbiddenInString(static_cast<unsigned char>(text[i])))
			return kScanBad;
		f &= ~kInEscape;
		i++;
	}
	for (;;) {
#if defined(__SSE2__)
		while (i + 16 <= end) {
			const unsigned mask = StringStops16(text + i);
			if (mask == 0) {
				i += 16;
				continue;
			}
			i += static_cast<unsigned>(__builtin_ctz(mask));
			break;
		}
#endif
		while (i < end) {
			const unsigned char c = static_cast<unsigned char>(text[i]);
			if (c == '"' || c == '\\' || c == '<' || c == '>' || c == 0 ||
			    static_cast<unsigned>(c - '\n') <= 3u)
				break;
			i++;
		}
		if (i >= end)
			break;
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '"') {
			*flags = f;
			return i;
		}
		if (c == '\\') {
			f |= kNeedsDecode;
			if (i + 1 >= end) {
				f |= kInEscape;
				i = end;
				break;
			}
			if (IsForbiddenInString(static_cast<unsigned char>(text[i + 1])))
				return kScanBad;
			i += 2;
		} else if (c == '<' || c == '>') {
			f |= kNeedsDecode;
			i++;
		} else {
			return kScanBad;
		}
	}
	*flags = f;
	return end;
}

// Scans number bytes from `i`; returns where the number ends (`end` when the text ends
// first; flags tell how to go on).
inline size_t ScanNumber(const char *text, size_t i, size_t end, uint32_t *flags)
{
	uint32_t f = *flags;
	for (; i < end; i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (IsDigit(c)) {
			f &= ~(kAfterE | kAfterSign);
		} else if (f & kAfterSign) {
			break;
		} else if (f & kAfterE) {
			if (c != '+' && c != '-')
				break;
			f = (f & ~kAfterE) | kAfterSign;
		} else if (c == '.' && !(f & (kSeenPoint | kSeenExponent))) {
			f |= kSeenPoint;
		} else if ((c == 'e' || c == 'E') && !(f & kSeenExponent)) {
			f |= kSeenExponent | kAfterE;
		} else {
			break;
		}
	}
	*flags = f;
	return i;
}
// Numbers of up to 19 digits without point or exponent fit 64 bits, and the one
// conversion to double rounds to nearest as reading the text does.
inline bool SmallInteger(const char *p, size_t n, double *value)
{
	const bool negative = n > 0 && p[0] == '-';
	size_t i = negative ? 1 : 0;
	if (n - i == 0 || n - i > 19)
		return false;
	uint64_t v = 0;
	for (; i < n; i++) {
		const unsigned d = static_cast<unsigned char>(p[i]) - '0';
		if (d > 9)
			return false;
		v = v * 10 + d;
	}
	*value = negative ? -static_cast<double>(v) : static_cast<double>(v);
	return true;
}

// Digits 8 at a time: text bytes in a little-endian word, the first byte lowest.

// How many of the word's bytes, from the first, are digits (8: all of them).
ZJSON_ALWAYS_INLINE unsigned LeadingDigits(uint64_t word)
{
	constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0u, kThrees = 0x3030303030303030u;
	// a digit has high nibble 3, and so has the digit plus 6; a carry out of a byte only
	// disturbs the bytes after it, and that byte is no digit
	const uint64_t other =
	    ((word & kHigh) ^ kThrees) | (((word + 0x0606060606060606u) & kHigh) ^ kThrees);
	return other == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
}

// The value of the first `k` (1 to 8) bytes of the word, all digits.
ZJSON_ALWAYS_INLINE uint64_t DigitsValue(uint64_t word, unsigned k)
{
	// the digits move to the top, zeros (leading zero digits) fill in below
	uint64_t v = (word << (8 * (8 - k))) & 0x0F0F0F0F0F0F0F0Fu;
	v = (v * 2561) >> 8;                              // pairs of digits in 16-bit lanes
	v = ((v & 0x00FF00FF00FF00FFu) * 6553601) >> 16;  // groups of four in 32-bit lanes
	return ((v & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
}

ZJSON_ALWAYS_INLINE uint64_t LoadWord(const char *p)
{
	uint64_t w;
	memcpy(&w, p, sizeof w);
	return w;
}

// A plain integer of 1 to 19 digits (a minus sign before them, no point, no exponent)
// starting at text[i] and followed by another byte before `end`: its value (a minus zero
// is -0.0) and *q its end. False for any other number, or when the text ends after the
// digits (the number may go on). Up to 19 digits the value fits 64 bits and the one
// conversion to double rounds to nearest, as reading the text as a double does.
ZJSON_ALWAYS_INLINE bool ScanSmallInteger(const char *text, size_t i, size_t end, size_t *q,
					  double *value)
{
	const bool negative = text[i] == '-';
	const size_t digits = i + negative;
	uint64_t v = 0;
	size_t p = digits;
	if (end - digits >= 16) {  // two words readable
		const uint64_t first = LoadWord(text + digits);
		const unsigned k = LeadingDigits(first);
		if (k < 8) {
			if (k == 0)
				return false;
			v = DigitsValue(first, k);
			p += k;
		} else {
			static constexpr uint64_t kPow10[8] = {1,     10,     100,     1000,
							       10000, 100000, 1000000, 10000000};
			const uint64_t second = LoadWord(text + digits + 8);
			const unsigned m = LeadingDigits(second);
			if (m < 8) {
				v = DigitsValue(first, 8) * kPow10[m] +
				    (m == 0 ? 0 : DigitsValue(second, m));
				p += 8 + m;
			} else {
				// 16 digits or more: up to 3 more in a third word
				if (end - digits < 24)
					return false;
				const uint64_t third = LoadWord(text + digits + 16);
				const unsigned r = LeadingDigits(third);
				if (r > 3)
					return false;
				v = (DigitsValue(first, 8) * 100000000 + DigitsValue(second, 8)) *
					kPow10[r] +
				    (r == 0 ? 0 : DigitsValue(third, r));
				p += 16 + r;
			}
		}
	} else {
		while (p < end && IsDigit(static_cast<unsigned char>(text[p])) && p - digits < 16)
			v = v * 10 + static_cast<unsigned>(text[p++] - '0');
		if (p >= end || p == digits || p - digits > 15)
			return false;
	}
	const char after = text[p];
	if (after == '.' || (after | 0x20) == 'e' || IsDigit(static_cast<unsigned char>(after)))
		return false;
	*q = p;
	*value = negative ? -static_cast<double>(v) : static_cast<double>(v);
	return true;
}

}  // namespace zjson
