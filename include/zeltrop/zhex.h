/*
 * Hexadecimal digits read one by one or as the two that spell a byte. Header-only: the
 * readers are small enough that every caller keeps its own inlined copy, and C++ callers
 * may use them in constant expressions (tables built at compile time, static checks).
 */
#ifndef ZELTROP_ZHEX_H
#define ZELTROP_ZHEX_H

#ifdef __cplusplus
#define ZT_HEX_CONSTEXPR constexpr
#else
#define ZT_HEX_CONSTEXPR
#endif

/* The value 0 to 15 of the digit `c` (0-9, a-f, A-F), or -1 for any other value of `c`,
 * negative ones (a plain char above 0x7f) and those beyond a byte included. */
static inline ZT_HEX_CONSTEXPR int zt_hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* The byte 0 to 255 that the two digits at `p` spell, the first the high one; -1 when
 * either is no hexadecimal digit. `p[1]` is read only when `p[0]` is a digit, so a string
 * that ends after one character (or none) is never read past its NUL. */
static inline ZT_HEX_CONSTEXPR int zt_hex_pair(const char *p)
{
	const int hi = zt_hex_value((unsigned char)p[0]);
	if (hi < 0)
		return -1;
	const int lo = zt_hex_value((unsigned char)p[1]);
	return lo < 0 ? -1 : hi << 4 | lo;
}

#endif
