// Number and byte-size readers, and the conversion of times to a timespec.
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>

#include <optional>
#include <string>

#include "death.h"
#include "zeltrop/znum.h"
#include "zeltrop/ztim.h"

namespace {

// A nonzero `rel` is the amount a percentage is taken of; with 0 there is no base, so a '%' is
// refused as a suffix. `value` is not looked at in rows that set `error`.
struct BytesCase {
	const char *text;
	uintmax_t rel;
	const char *error;  // nullptr: success with `value`
	uintmax_t value;
};

// Units are powers of 1024: "1.5K" is 1.5 * 1024 = 1536. "16383P" is 16383 * 2^50 and still fits
// in 64 bits, while "16384P" is 2^14 * 2^50 = 2^64, one more than the largest count. Negative
// numbers clamp to 0 even when they overflow, so "-1e400" succeeds where "1e400" is refused.
const BytesCase kBytes[] = {
    {"1k", 0, nullptr, 1024},
    {"1.5K", 0, nullptr, 1536},
    {"1.5kB", 0, nullptr, 1536},
    {"10B", 0, nullptr, 10},
    {" 2 G ", 0, nullptr, 2147483648u},
    {"\t3\tm\t", 0, nullptr, 3145728},
    {"1t", 0, nullptr, 1099511627776u},
    {"1P", 0, nullptr, 1125899906842624u},
    {"50%", 1000, nullptr, 500},
    {"1 %", 200, nullptr, 2},
    {".5k", 0, nullptr, 512},
    {"5.", 0, nullptr, 5},
    {"2.7", 0, nullptr, 2},   // no unit: truncated
    {"2.7b", 0, nullptr, 3},  // unit: rounded
    {"2.5b", 0, nullptr, 3},  // halves away from zero
    {"-5", 0, nullptr, 0},
    {"-5k", 0, nullptr, 0},
    {"-1e400", 0, nullptr, 0},
    {"0e400", 0, nullptr, 0},
    {"1e19", 0, nullptr, 10000000000000000000u},
    {"16383P", 0, nullptr, 16383ull << 50},
    {"50%", 0, "Invalid suffix", 0},
    {"1x", 0, "Invalid suffix", 0},
    {"1 kb x", 0, "Invalid suffix", 0},
    {"1kbb", 0, "Invalid suffix", 0},
    {"1bb", 0, "Invalid suffix", 0},
    {"1%b", 100, "Invalid suffix", 0},
    {"1.5.3", 0, "Invalid suffix", 0},
    {"", 0, "Missing number", 0},
    {nullptr, 0, "Missing number", 0},
    {"k", 0, "Invalid number", 0},
    {" ", 0, "Invalid number", 0},
    {"-", 0, "Invalid number", 0},
    {"1e", 0, "Invalid number", 0},
    // Values that no 64-bit count holds are refused, not converted.
    {"1e400", 0, "Invalid number", 0},
    {"1e400k", 0, "Invalid number", 0},
    {"99999P", 0, "Invalid number", 0},
    {"16384P", 0, "Invalid number", 0},
    {"18446744073709551616", 0, "Invalid number", 0},
    {"1e300%", 1000, "Invalid number", 0},
};

TEST(ZnumBytes, Table)
{
	for (const BytesCase &c : kBytes) {
		SCOPED_TRACE(c.text ? c.text : "(null)");
		// No row expects 12345, so this start value shows whether the reader wrote a result.
		uintmax_t r = 12345;
		const char *err = ZNUM_2bytes(c.text, &r, c.rel);
		if (c.error == nullptr) {
			// The message is streamed only when the check fails, and then `err` is not null.
			EXPECT_EQ(err, nullptr) << err;
			EXPECT_EQ(r, c.value);
		} else {
			ASSERT_NE(err, nullptr);
			EXPECT_STREQ(err, c.error);
			EXPECT_EQ(r, 12345u);  // untouched on error
		}
	}
}

// NaN compares unequal even to itself, so it is marked by an empty optional and tested with
// isnan().
struct NumberCase {
	const char *text;
	std::optional<double> value;  // nullopt: NaN
};

const NumberCase kNumbers[] = {
    {" 3.25 ", 3.25},      {"3.25s", std::nullopt}, {"1e3", 1000.0},
    {"1e", std::nullopt},  {"-.5", -0.5},           {"+7", 7.0},
    {"1e+2", 100.0},       {"1E-2", 0.01},          {"5.", 5.0},
    {".", std::nullopt},   {"-", std::nullopt},     {"", std::nullopt},
    {"  ", std::nullopt},  {"1 2", std::nullopt},   {"1..2", std::nullopt},
    {"..1", std::nullopt}, {"\t42\t", 42.0},        {"0e400", 0.0},
};

TEST(Znum, Table)
{
	for (const NumberCase &c : kNumbers) {
		SCOPED_TRACE(c.text);
		double v = ZNUM(c.text);
		if (c.value)
			EXPECT_DOUBLE_EQ(v, *c.value);
		else
			EXPECT_TRUE(isnan(v)) << v;
	}
	// Overflow gives infinity here, not NaN; ZNUM_2bytes() refuses the same text.
	EXPECT_TRUE(isinf(ZNUM("1e400")));
}

// The rest starts after the blanks that follow the number. When only blanks follow, the pointer is
// not written, so a caller must set it beforehand to tell the two cases apart.
TEST(Znum, PrefixReportsTheRest)
{
	const char *t = nullptr;
	EXPECT_EQ(ZNUMpfx("12 abc", &t), 12.0);
	EXPECT_STREQ(t, "abc");
	const char *untouched = "keep";
	t = untouched;
	EXPECT_EQ(ZNUMpfx(" 12 ", &t), 12.0);
	// Compares addresses, not characters.
	EXPECT_EQ(t, untouched);
}

class ZnumMisuse : public zeltrop_test::DeathTest {};

TEST_F(ZnumMisuse, NullText)
{
	// errno is cleared because the reporter adds a line for a nonzero value.
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZNUM(nullptr);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("ZNUM", "znum.cc", "(p) != 0"));
}

// The nanoseconds carry the sign: -1.5 becomes -1 s and -500000000 ns, where rounding down would
// give -2 s and +500000000 ns. Times beyond the range, infinities included, clamp to the nearest
// limit with 0 ns.
TEST(Ztim, TimespecTruncatesTowardZero)
{
	const struct {
		double t;
		long long sec;
		long nsec;
	} cases[] = {{1.5, 1, 500000000},  {-1.5, -1, -500000000},   {0, 0, 0},
		     {2.25, 2, 250000000}, {INFINITY, INT64_MAX, 0}, {-INFINITY, INT64_MIN, 0},
		     {1e300, INT64_MAX, 0}};
	for (const auto &c : cases) {
		struct timespec ts = ZTIM_timespec(c.t);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.t;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.t;
	}
}

TEST(Ztim, ClocksAdvance)
{
	double m0 = ZTIM_mono(), r0 = ZTIM_real();
	EXPECT_GT(r0, 1.6e9);  // after 2020
	double m1 = ZTIM_mono(), r1 = ZTIM_real();
	// Two readings may be equal, so only a step backwards fails.
	EXPECT_GE(m1, m0);
	// The real-time clock can be set back between the readings, so the difference has no lower
	// bound.
	EXPECT_LT(r1 - r0, 60);
}

class ZtimMisuse : public zeltrop_test::DeathTest {};

// Unlike an infinity, NaN has no nearest limit to clamp to, and the conversion aborts.
TEST_F(ZtimMisuse, NanTime)
{
	EXPECT_EXIT(
	    {
		    errno = 0;
		    ZTIM_timespec(NAN);
	    },
	    ::testing::KilledBySignal(SIGABRT),
	    zeltrop_test::AssertReport("ZTIM_timespec", "ztim.cc", "(__builtin_isnan (t)) == 0"));
}

}  // namespace
