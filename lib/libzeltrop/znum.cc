// Decimal numbers and byte sizes, as configuration files write them.
#include <math.h>
#include <stdint.h>

#include "zeltrop/zas.h"
#include "zeltrop/znum.h"

namespace {

// The integers a uintmax_t holds are those below 2^64; a larger or infinite value has no
// integer form, and converting it would be undefined.
constexpr double kIntegerLimit = 18446744073709551616.0;  // 2^64

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

}  // namespace

// Parses a leading number and returns NaN when there is none. *t is written only when text remains
// after the number and its trailing blanks, so callers must set it to null first. For "1.5 k" the
// mantissa is 15 and the scale -1, giving 1.5 with *t at "k".
double ZNUMpfx(const char *p, const char **t)
{
	double mantissa = 0, exponent = 0, scale = 0;
	int digits = 0, point = 0, negative = 0;

	if (p == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(p) != 0", ZAS_ASSERT);
	while (is_blank(*p))
		p++;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	if (*p == '\0')
		return NAN;
	for (;; p++) {
		if (is_digit(*p)) {
			mantissa = mantissa * 10 + (*p - '0');
			digits++;
			if (point)
				scale -= 1;
		} else if (*p == '.') {
			// A second point ends the number: "1.2.3" yields 1.2 with ".3" left over.
			if (point) {
				if (digits == 0)
					return NAN;
				break;
			}
			point = 1;
		} else {
			break;
		}
	}
	if (digits == 0)
		return NAN;
	if (*p == 'e' || *p == 'E') {
		int exp_negative = 0;
		p++;
		if (*p == '+' || *p == '-')
			exp_negative = *p++ == '-';
		// An exponent letter must be followed by digits, so "1e" is NaN, not 1 with a suffix.
		if (!is_digit(*p))
			return NAN;
		while (is_digit(*p))
			exponent = exponent * 10 + (*p++ - '0');
		if (exp_negative)
			exponent = -exponent;
	}
	while (is_blank(*p))
		p++;
	if (*p != '\0' && t != nullptr)
		*t = p;
	// A zero stays zero however large its exponent (0 times an overflowed power is NaN).
	if (mantissa == 0)
		return negative ? -0.0 : 0.0;
	return (negative ? -1 : 1) * mantissa * pow(10, scale + exponent);
}

double ZNUM(const char *p)
{
	const char *t = nullptr;
	double r;

	if (p == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(p) != 0", ZAS_ASSERT);
	r = ZNUMpfx(p, &t);
	// Any leftover text makes the whole string invalid.
	if (t != nullptr)
		return NAN;
	return r;
}

// Returns null on success or a message on failure, in which case *r is left untouched. Negative
// sizes become 0. Without a suffix a fraction is cut, with one the product is rounded: "1.9" gives
// 1, "1.9b" gives 2.
const char *ZNUM_2bytes(const char *p, uintmax_t *r, uintmax_t rel)
{
	const char *t = nullptr;
	double fval, mult;

	if (p == nullptr || *p == '\0')
		return "Missing number";
	fval = ZNUMpfx(p, &t);
	if (isnan(fval))
		return "Invalid number";

	if (t == nullptr) {
		if (fval < 0) {
			*r = 0;
			return nullptr;
		}
		if (!(fval < kIntegerLimit))
			return "Invalid number";
		*r = (uintmax_t)fval;
		return nullptr;
	}

	switch (*t) {
	case '%':
		// A percentage needs a nonzero base: "50%" with rel 200 gives 100.
		if (rel == 0)
			return "Invalid suffix";
		mult = (double)rel * 0.01;
		break;
	case 'b':
	case 'B': mult = 1; break;
	case 'k':
	case 'K': mult = 1024.0; break;
	case 'm':
	case 'M': mult = 1048576.0; break;
	case 'g':
	case 'G': mult = 1073741824.0; break;
	case 't':
	case 'T': mult = 1099511627776.0; break;
	case 'p':
	case 'P': mult = 1125899906842624.0; break;
	default: return "Invalid suffix";
	}
	// Accepts an optional b after a scale letter, so "10kb" equals "10k", while "10bb" fails the
	// end check below.
	if (*t != '%' && *t != 'b' && *t != 'B' && (t[1] == 'b' || t[1] == 'B'))
		t++;
	t++;
	while (is_blank(*t))
		t++;
	if (*t != '\0')
		return "Invalid suffix";

	fval *= mult;
	if (isnan(fval))
		return "Invalid suffix";
	fval = round(fval);
	if (fval < 0) {
		*r = 0;
		return nullptr;
	}
	if (!(fval < kIntegerLimit))
		return "Invalid number";
	*r = (uintmax_t)fval;
	return nullptr;
}
