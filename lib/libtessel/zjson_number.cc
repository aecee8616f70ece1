#include "zjson_number.h"

#include <charconv>
#include <cstdint>
#include <system_error>

namespace zjson {
namespace {

bool IsBlank(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

// For text that is out of range: whether it overflowed (magnitude of at least 1) rather
// than underflowed. The position of the first significant digit and the exponent decide;
// hexadecimal digits weigh 4 binary places against a binary exponent.
bool Overflowed(const char *p, const char *e, bool hex)
{
	const char exp_mark = hex ? 'p' : 'e';
	const int64_t digit_weight = hex ? 4 : 1;
	int64_t integer_digits = 0, fraction_zeros = 0;
	bool significant = false, point = false;
	for (; p < e && (*p | 0x20) != exp_mark; p++) {
		if (*p == '.') {
			point = true;
		} else if (!point) {
			if (significant || *p != '0') {
				significant = true;
				integer_digits++;
			}
		} else if (!significant) {
			if (*p == '0')
				fraction_zeros++;
			else
				significant = true;
		}
	}
	int64_t exp = 0;
	if (p < e) {
		p++;
		bool neg = false;
		if (p < e && (*p == '+' || *p == '-'))
			neg = *p++ == '-';
		for (; p < e && IsDigit(*p) && exp < 1000000; p++)
			exp = exp * 10 + (*p - '0');
		if (neg)
			exp = -exp;
	}
	const int64_t magnitude = integer_digits > 0 ? (integer_digits - 1) * digit_weight
						     : -(fraction_zeros + 1) * digit_weight;
	return magnitude + exp >= 0;
}

}  // namespace

bool ConvertNumber(const char *text, size_t n, double *value)
{
	const char *p = text, *e = text + n;
	while (p < e && IsBlank(*p))
		p++;
	bool negative = false;
	if (p < e && (*p == '+' || *p == '-'))
		negative = *p++ == '-';
	if (p == e || *p == '+' || *p == '-')
		return false;
	bool hex = false;
	double v = 0;
	std::from_chars_result r;
	if (e - p > 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
		// no second sign after the prefix: "0x-1" reads as the number 0 followed by text
		if (p[2] == '-')
			return false;
		hex = true;
		r = std::from_chars(p + 2, e, v, std::chars_format::hex);
		// "0x" without hexadecimal digits reads as the number 0 followed by an x
		if (r.ec == std::errc::invalid_argument)
			return false;
	} else {
		r = std::from_chars(p, e, v, std::chars_format::general);
	}
	if (r.ptr != e)
		return false;
	if (r.ec == std::errc::result_out_of_range) {
		if (Overflowed(hex ? p + 2 : p, e, hex))
			return false;
		v = 0;
	} else if (r.ec != std::errc()) {
		return false;
	}
	*value = negative ? -v : v;
	return true;
}

}  // namespace zjson
