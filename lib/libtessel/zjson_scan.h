// Scanning of string and number text, shared by the parser, which meets the text in
// chunks, and the stored-index check, which meets it whole in each token.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
		// Candidates: quote, backslash, '<' or '>' ((v | 2) == '>'), and bytes up to CR, of
		// which only NUL and LF to CR matter: the byte loop below passes TAB and the like.
		const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
		const __m128i two = _mm_set1_epi8(2), gt = _mm_set1_epi8('>'),
			      cr = _mm_set1_epi8('\r');
		while (i + 16 <= end) {
			const __m128i v =
			    _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
			__m128i m =
			    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
			m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, two), gt));
			m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, cr), v));
			const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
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
// Numbers of up to 15 digits without point or exponent convert exactly by hand.
inline bool SmallInteger(const char *p, size_t n, double *value)
{
	const bool negative = n > 0 && p[0] == '-';
	size_t i = negative ? 1 : 0;
	if (n - i == 0 || n - i > 15)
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

}  // namespace zjson
