// The functions of values: arithmetic, bit operations, random numbers, byte counts,
// hexadecimal, time formatting, and file lookup along the program's search path.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "utils_fixture.h"

namespace {

using utils_test::Fn;
using utils_test::M;
using utils_test::NewFailure;
using zt::host::Program;
using zt::host::Task;

// Value functions are called by name on short-lived tasks, and their results are compared with
// tables or, for time formatting, with the C library's strftime. Refusals are read from the task's
// failure list, so a test can tell a plain null from a failed task. The workspace tests leave a
// task exactly enough bytes and then one too few. Optional arguments travel as a value plus a
// valid_ flag, which the small wrappers TimeFormat and Lookup fill from std::optional. The member
// list is compared in order, so adding or moving a function means changing it here too.
TEST(UtilsValues, LoadsWithItsTableInOrder)
{
	const std::vector<std::string> want = {"newline",
					       "time_format",
					       "fast_304",
					       "is_fast_304",
					       "was_max_conn",
					       "zcl_name",
					       "dyn_probe__init",
					       "dyn_probe__fini",
					       "dyn_probe_probe",
					       "dyn_probe_probe_custom",
					       "mod",
					       "fast_random",
					       "fast_random_int",
					       "zcp_zfp_reset",
					       "bitwise_and",
					       "bitwise_or",
					       "bitwise_xor",
					       "bytes2string",
					       "resolve_backend",
					       "backend_misses",
					       "has_waited",
					       "waitinglist",
					       "hash_ignore_vary",
					       "base64_encode",
					       "cpu_id",
					       "numa_node_id",
					       "force_fresh",
					       "set_pipe_timeout",
					       "apply_cache_headers",
					       "hex2integer",
					       "lookup_file",
					       "set_esi_limit",
					       "http_range_support",
					       "backend_ip",
					       "estimated_content_length",
					       "backend_ttfb"};
	EXPECT_EQ(M().Members(), want);
	for (const char *e : {"B", "GB", "KB", "MB", "STD", "TB", "URL"})
		EXPECT_NE(M().Enum(e), nullptr) << e;
	EXPECT_EQ(M().event(), nullptr);
}

TEST(UtilsValues, ConstantsAndNames)
{
	Program prog("edge-42");
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog);
	EXPECT_STREQ(Fn<td_utils_newline>("newline")(t.ctx()), "\n");
	EXPECT_STREQ(Fn<td_utils_zcl_name>("zcl_name")(t.ctx()), "edge-42");
	EXPECT_EQ(Fn<td_utils_cpu_id>("cpu_id")(t.ctx()), 0);
	EXPECT_EQ(Fn<td_utils_numa_node_id>("numa_node_id")(t.ctx()), 0);
	EXPECT_FALSE(t.failed());
}

// The sign follows the dividend, as with C's %: -7 is 3 * -2 - 1, so -7 mod 3 is -1, while 7 mod
// -3 is 1. LONG_MIN with -1 needs care, because the quotient does not fit in a long and a bare %
// would be undefined; the answer must be 0.
TEST(UtilsValues, ModTruncatesTowardZero)
{
	struct Row {
		long a, b;
		std::optional<long> want;  // none: the task fails
	} rows[] = {
	    {-7, 3, -1},
	    {7, -3, 1},
	    {7, 3, 1},
	    {-7, -3, -1},
	    {0, 5, 0},
	    {LONG_MIN, -1, 0},
	    {LONG_MAX, -1, 0},
	    {LONG_MIN, 1, 0},
	    {LONG_MIN, LONG_MAX, -1},
	    {LONG_MAX, LONG_MIN, LONG_MAX},
	    {5, 0, std::nullopt},
	    {LONG_MIN, 0, std::nullopt},
	};
	auto *mod = Fn<td_utils_mod>("mod");
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		const long got = mod(t.ctx(), r.a, r.b);
		if (r.want) {
			EXPECT_EQ(got, *r.want) << r.a << " mod " << r.b;
			EXPECT_FALSE(t.failed());
		} else {
			// A zero divisor both returns 0 and fails the task, so the value alone does not reveal
			// the error.
			EXPECT_EQ(got, 0);
			EXPECT_EQ(NewFailure(t, 0), "zmod_mod() tried a division by 0");
		}
	}
}

// The rows reach the sign bit: -1 xor LONG_MIN clears only that bit and leaves LONG_MAX. A version
// working on 32 bits would lose it.
TEST(UtilsValues, BitwiseOnAllSixtyFourBits)
{
	struct Row {
		long a, b, and_, or_, xor_;
	} rows[] = {
	    {0xF0, 0x3C, 0x30, 0xFC, 0xCC},
	    {-1, LONG_MIN, LONG_MIN, -1, LONG_MAX},
	    {LONG_MIN, 1, 0, LONG_MIN + 1, LONG_MIN + 1},
	    {0, 0, 0, 0, 0},
	};
	Task t(ZCL_MET_RECV);
	for (const Row &r : rows) {
		EXPECT_EQ(Fn<td_utils_bitwise_and>("bitwise_and")(t.ctx(), r.a, r.b), r.and_);
		EXPECT_EQ(Fn<td_utils_bitwise_or>("bitwise_or")(t.ctx(), r.a, r.b), r.or_);
		EXPECT_EQ(Fn<td_utils_bitwise_xor>("bitwise_xor")(t.ctx(), r.a, r.b), r.xor_);
	}
}

// The low bound may be returned, the high one may not. For the range that is one step wide, this
// leaves 1.0 as the only legal result.
TEST(UtilsValues, FastRandomStaysInsideItsHalfOpenRange)
{
	struct Row {
		double lo, hi;
	} rows[] = {
	    {0, 1},
	    {-3, 7},
	    {1e6, 1e6 + 1},
	    // One step wide: every draw above one half rounds onto hi unless stepped down.
	    {1.0, std::nextafter(1.0, 2.0)},
	    {1.0, 2.0},
	};
	auto *fr = Fn<td_utils_fast_random>("fast_random");
	Task t(ZCL_MET_RECV);
	for (const Row &r : rows) {
		double min = INFINITY, max = -INFINITY;
		for (int i = 0; i < 1000000; i++) {
			const double v = fr(t.ctx(), r.lo, r.hi);
			min = std::fmin(min, v);
			max = std::fmax(max, v);
		}
		EXPECT_GE(min, r.lo) << r.lo << " " << r.hi;
		EXPECT_LT(max, r.hi) << r.lo << " " << r.hi;
		// Wide ranges must also be filled almost to both ends. About 1000 of the million draws
		// should fall in each outer thousandth, so missing one by chance is practically
		// impossible. The one-step range has no inner values to test.
		if (r.hi - r.lo > 1e-9) {
			EXPECT_LT(min, r.lo + (r.hi - r.lo) * 1e-3);
			EXPECT_GT(max, r.hi - (r.hi - r.lo) * 1e-3);
		}
	}
	// An empty range returns its bound.
	EXPECT_EQ(fr(t.ctx(), 4, 4), 4);
}

// A positive m gives values from 0 to m - 1, so 1 can only give 0. Zero or a negative m gives the
// raw 64-bit number, which may be negative.
TEST(UtilsValues, FastRandomIntBelowOrRaw)
{
	auto *fri = Fn<td_utils_fast_random_int>("fast_random_int");
	Task t(ZCL_MET_RECV);
	std::set<long> seen;
	for (int i = 0; i < 10000; i++) {
		EXPECT_EQ(fri(t.ctx(), 1), 0);
		const long v = fri(t.ctx(), 10);
		ASSERT_TRUE(v >= 0 && v < 10) << v;
		seen.insert(v);
	}
	// With 10000 draws, each of the ten values is practically certain to turn up.
	EXPECT_EQ(seen.size(), 10u);
	for (long m : {0L, -5L, LONG_MIN}) {
		bool negative = false, large = false;
		for (int i = 0; i < 1000; i++) {
			const long v = fri(t.ctx(), m);
			negative |= v < 0;
			// A value above 2^40 shows that more than 32 random bits are in use.
			large |= v > (1L << 40);
		}
		EXPECT_TRUE(negative && large) << "raw 64-bit values for m = " << m;
	}
}

// The number is divided by the unit, rounded to three decimals and stripped of trailing zeros.
// 1536 / 1024 is 1.500 and becomes 1.5KB; 100 / 1024 is 0.0977 and becomes 0.098KB. Only zeros
// after the point go, so 102400 gives 100KB and not 1KB. No larger unit is chosen: 1024TB stays as
// it is.
TEST(UtilsValues, Bytes2StringDropsTrailingZerosUnderTheUnit)
{
	struct Row {
		double b;
		const char *unit;
		const char *want;
	} rows[] = {
	    {1536, "KB", "1.5KB"},
	    {2048, "KB", "2KB"},
	    {0, "KB", "0KB"},
	    {-1536, "KB", "-1.5KB"},
	    {1023, "KB", "0.999KB"},
	    {1000, "B", "1000B"},
	    {100, "KB", "0.098KB"},
	    {102400, "KB", "100KB"},
	    {1.5, "B", "1.5B"},
	    {1234567, "MB", "1.177MB"},
	    {3.0 * (1 << 30), "GB", "3GB"},
	    {1.25 * 1099511627776.0, "TB", "1.25TB"},
	    {1099511627776.0 * 1024, "TB", "1024TB"},
	};
	auto *b2s = Fn<td_utils_bytes2string>("bytes2string");
	Task t(ZCL_MET_RECV);
	for (const Row &r : rows) {
		const char *s = b2s(t.ctx(), r.b, M().Enum(r.unit));
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, r.want) << r.b << " in " << r.unit;
	}
	EXPECT_FALSE(t.failed());
}

// The untrimmed text decides the space needed: the result 1.5KB takes 6 bytes with its NUL, but 7
// bytes left is still a failure.
TEST(UtilsValues, Bytes2StringOutOfWorkspace)
{
	auto *b2s = Fn<td_utils_bytes2string>("bytes2string");
	// "1.500  " and its NUL need 8 bytes.
	for (unsigned left : {8u, 7u}) {
		Task t(ZCL_MET_RECV);
		t.WsLeave(left);
		const char *s = b2s(t.ctx(), 1536, M().Enum("KB"));
		if (left == 8) {
			EXPECT_STREQ(s, "1.5KB");
		} else {
			EXPECT_EQ(s, nullptr);
			EXPECT_EQ(NewFailure(t, 0),
				  "zmod std.bytes2string(): insufficient workspace");
		}
	}
}

// Anything but 0x or 0X followed by hexadecimal digits to the end gives the fallback, and a bad
// text does not fail the task. strtol alone would skip blanks and accept a sign, hence the rows
// with those. 0x8000000000000000 is one more than LONG_MAX, so it is refused too.
TEST(UtilsValues, Hex2IntegerWantsPrefixAndWholeText)
{
	struct Row {
		const char *text;
		long want;
	} rows[] = {
	    {"0XfF", 255},
	    {"0x0", 0},
	    {"0x7fffffffffffffff", LONG_MAX},
	    {"0x8000000000000000", -1},
	    {"0x", -1},
	    {"ff", -1},
	    {"0x1g", -1},
	    {"0x1 ", -1},
	    {" 0x1", -1},
	    {"0x -1", -1},
	    {"0x-1", -1},
	    {"0x+1", -1},
	    {"-0x1", -1},
	    {"", -1},
	    {nullptr, -1},
	};
	auto *h2i = Fn<td_utils_hex2integer>("hex2integer");
	Task t(ZCL_MET_RECV);
	for (const Row &r : rows)
		EXPECT_EQ(h2i(t.ctx(), r.text, -1), r.want) << (r.text ? r.text : "(null)");
	// A second fallback value shows that the argument is returned and not a fixed -1.
	EXPECT_EQ(h2i(t.ctx(), "0x10", 7), 16);
	EXPECT_EQ(h2i(t.ctx(), "0x1g", 7), 7);
	EXPECT_FALSE(t.failed());
}

// strftime on the same broken-down time, as the oracle.
std::string Strftime(const char *fmt, double when, bool local)
{
	// Dropping the fraction toward zero turns -1.5 into -1, the second before the epoch; rounding
	// down would give -2.
	const time_t tt = static_cast<time_t>(std::trunc(when));
	struct tm tm;
	if (local)
		localtime_r(&tt, &tm);
	else
		gmtime_r(&tt, &tm);
	char buf[256];
	const size_t n = strftime(buf, sizeof buf, fmt, &tm);
	return std::string(buf, n);
}

// Sets the process's time zone for one scope and restores the old one at its end. The environment
// is shared by all threads, so none may be using local time meanwhile.
class ScopedTz {
public:
	explicit ScopedTz(const char *tz)
	{
		// The old value is copied before setenv, which may invalidate the text that getenv
		// returned.
		const char *old = getenv("TZ");
		if (old != nullptr)
			old_ = old;
		setenv("TZ", tz, 1);
		// localtime_r is not required to read TZ again by itself, so tzset must follow each
		// change.
		tzset();
	}
	~ScopedTz()
	{
		if (old_)
			setenv("TZ", old_->c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}

private:
	// Empty when TZ was not set at all, which is not the same as set to an empty text; the
	// destructor then removes it.
	std::optional<std::string> old_;
};

// Without a time the valid flag stays 0, and the call uses the task's now. The text is built in
// the task's workspace, so the task must outlive its use.
const char *TimeFormat(Task &t, const char *fmt, bool local, std::optional<double> when)
{
	struct zmod_time_format_arg a = {};
	a.format = fmt;
	a.local_time = local;
	a.valid_time = when.has_value();
	a.time = when.value_or(0);
	return Fn<td_utils_time_format>("time_format")(t.ctx(), &a);
}

TEST(UtilsValues, TimeFormatAgreesWithStrftime)
{
	struct Row {
		const char *fmt;
		double when;
	} rows[] = {
	    {"%Y-%m-%d %H:%M:%S", 0},
	    {"%a, %d %b %Y %T %Z", 1700000000.9},
	    {"%s %j %U %w", 951782400},  // 2000-02-29
	    {"%F %T", -1.5},             // toward zero: one second before the epoch
	    {"%F %T", 253402300799},     // 9999-12-31 23:59:59
	    {"100%%", 5},
	};
	// A POSIX zone with summer time, which needs no zone files.
	for (const char *tz : {"UTC", "EST5EDT,M3.2.0,M11.1.0"}) {
		ScopedTz scoped(tz);
		// Checks the zone rule against fixed answers first, so that the strftime comparison does
		// not rest on a zone that was never applied. Time 0 is 19:00 the evening before in EST,
		// five hours behind; 1720000000 is 09:46 UTC in July, so 05 in EDT.
		if (strcmp(tz, "UTC") != 0) {
			Task t(ZCL_MET_RECV);
			EXPECT_STREQ(TimeFormat(t, "%H %Z", true, 0), "19 EST");
			EXPECT_STREQ(TimeFormat(t, "%H %Z", true, 1720000000), "05 EDT");
		}
		for (bool local : {false, true}) {
			for (const Row &r : rows) {
				Task t(ZCL_MET_RECV);
				const char *got = TimeFormat(t, r.fmt, local, r.when);
				ASSERT_NE(got, nullptr) << r.fmt;
				EXPECT_EQ(got, Strftime(r.fmt, r.when, local))
				    << tz << " " << local << " " << r.fmt << " " << r.when;
				EXPECT_FALSE(t.failed());
			}
		}
	}
}

TEST(UtilsValues, TimeFormatWithoutTimeUsesTheTasksNow)
{
	Task t(ZCL_MET_RECV);
	// The fraction must be dropped and not rounded, or the seconds would read 31.
	t.SetNow(1234567890.75);
	EXPECT_STREQ(TimeFormat(t, "%Y-%m-%d %H:%M:%S", false, std::nullopt),
		     "2009-02-13 23:31:30");
	Task t2(ZCL_MET_RECV);
	const time_t now = time(nullptr);
	struct tm tm;
	gmtime_r(&now, &tm);
	EXPECT_EQ(std::stoi(TimeFormat(t2, "%Y", false, std::nullopt)), tm.tm_year + 1900);
}

// An empty or null format returns null quietly, while a time that cannot be converted fails the
// task. 9.3e18 is past the largest 64-bit time_t, about 9.22e18. 1e17 seconds fits, but is some
// 3.2 billion years, more than an int can hold.
TEST(UtilsValues, TimeFormatRefusals)
{
	struct Row {
		const char *fmt;
		double when;
		unsigned ws_left;     // 0: the whole workspace
		const char *failure;  // nullptr: NULL without failing; "": a text
	} rows[] = {
	    {"", 0, 0, nullptr},
	    {nullptr, 0, 0, nullptr},
	    {"%F", NAN, 0, "utils.time_format(): invalid time"},
	    {"%F", INFINITY, 0, "utils.time_format(): invalid time"},
	    {"%F", -INFINITY, 0, "utils.time_format(): invalid time"},
	    {"%F", 1e300, 0, "utils.time_format(): invalid time"},
	    {"%F", 9.3e18, 0, "utils.time_format(): invalid time"},
	    // Inside time_t, but its year does not fit gmtime's int.
	    {"%F", 1e17, 0, "utils.time_format(): invalid time"},
	    // "1970-01-01" and its NUL fit 11 bytes, not 10.
	    {"%F", 0, 11, ""},
	    {"%F", 0, 10, "Out of workspace"},
	    {"%F", 0, 1, "Out of workspace"},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		if (r.ws_left)
			t.WsLeave(r.ws_left);
		// Taken after WsLeave, so that it can be compared once the call has refused.
		const unsigned free_before = t.WsFree();
		const char *got = TimeFormat(t, r.fmt, false, r.when);
		if (r.failure != nullptr && r.failure[0] == '\0') {
			EXPECT_STREQ(got, "1970-01-01");
			EXPECT_FALSE(t.failed());
			continue;
		}
		EXPECT_EQ(got, nullptr) << r.when;
		EXPECT_EQ(NewFailure(t, 0), r.failure ? r.failure : "") << r.when;
		EXPECT_EQ(t.WsFree(), free_before) << "the reservation is given back";
	}
}

// Builds two directories, a and b, with found.conf in both and only-b.conf in the second, and
// searches them as a:b. A hit in a therefore shows that the order is kept, and a hit in b that the
// search goes on.
class LookupFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::ofstream(dir_.file("a/found.conf")) << "x";
		std::ofstream(dir_.file("b/found.conf")) << "y";
		std::ofstream(dir_.file("b/only-b.conf")) << "z";
		prog_.SetPath(dir_.file("a") + ":" + dir_.file("b"));
	}
	// Static because it runs while the fixture's members are still being initialised. The
	// directories must exist before SetUp opens files in them.
	static std::string Made(zt::testing::TempDir &d)
	{
		mkdir(d.file("a").c_str(), 0700);
		mkdir(d.file("b").c_str(), 0700);
		return d.path();
	}
	// A fallback that is absent and one that is null are different arguments, so the flag is set
	// apart from the value.
	const char *Lookup(Task &t, const char *file, std::optional<const char *> fallback)
	{
		struct zmod_lookup_file_arg a = {};
		a.file = file;
		a.valid_fallback = fallback.has_value();
		a.fallback = fallback.value_or(nullptr);
		return Fn<td_utils_lookup_file>("lookup_file")(t.ctx(), &a);
	}
	zt::testing::TempDir dir_{"utils-lookup"};
	// Must stay below dir_, which its initialiser uses.
	std::string made_ = Made(dir_);
	Program prog_{"lookup"};
};

// A missing or null file name gives the fallback with a log line if there is one, and otherwise
// fails the task with the system's error text. A file that is found wins over the fallback and
// logs nothing.
TEST_F(LookupFile, FoundFallbackMissingAndNull)
{
	const std::string fb = "fallback.conf";
	struct Row {
		const char *file;
		std::optional<const char *> fallback;
		std::string want;  // "" for NULL
		std::string failure;
		bool logged;
	} rows[] = {
	    {"found.conf", std::nullopt, dir_.file("a/found.conf"), "", false},
	    {"only-b.conf", fb.c_str(), dir_.file("b/only-b.conf"), "", false},
	    {"nope.conf", fb.c_str(), fb, "", true},
	    {"nope.conf", std::nullopt, "",
	     "utils.lookup_file(): Cannot find file 'nope.conf' (No such file or directory)",
	     false},
	    {nullptr, fb.c_str(), fb, "", true},
	    {nullptr, std::nullopt, "",
	     "utils.lookup_file(): Cannot find file '(null)' (Invalid argument)", false},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog_);
		const char *got = Lookup(t, r.file, r.fallback);
		EXPECT_EQ(got ? std::string(got) : "", r.want) << (r.file ? r.file : "(null)");
		EXPECT_EQ(NewFailure(t, 0), r.failure);
		EXPECT_EQ(t.LogTexts(SLT_ZCL_Log),
			  r.logged ? std::vector<std::string>{"lookup_file fallback"}
				   : std::vector<std::string>{});
	}
}

// The full path and its NUL must fit: size() + 1 bytes succeed, size() bytes fail.
TEST_F(LookupFile, OutOfWorkspace)
{
	const std::string path = dir_.file("a/found.conf");
	for (unsigned left :
	     {static_cast<unsigned>(path.size() + 1), static_cast<unsigned>(path.size())}) {
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &prog_);
		t.WsLeave(left);
		const char *got = Lookup(t, "found.conf", std::nullopt);
		if (left > path.size()) {
			EXPECT_EQ(got, path);
		} else {
			EXPECT_EQ(got, nullptr);
			EXPECT_EQ(NewFailure(t, 0), "utils.lookup_file(): Error: Out of Workspace");
		}
	}
}

}  // namespace
