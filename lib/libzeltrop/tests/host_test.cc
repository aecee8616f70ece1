// The members only the host carries, as the test-support library offers them to the
// deliverables that bind them from the process.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zeltrop/zeltrop.h"

namespace {

// Runs one quoting through a growable buffer. The text is copied out before the buffer is
// destroyed, and as a C string, so a raw NUL in the output would cut it short.
std::string Quote(const void *v, int len, int how)
{
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZSB_quote(s, v, len, how);
	EXPECT_EQ(ZSB_finish(s), 0);
	std::string out = ZSB_data(s);
	ZSB_destroy(&s);
	return out;
}

TEST(ZsbQuote, Forms)
{
	EXPECT_EQ(Quote("\x01\xab\xff", 3, ZSB_QUOTE_HEX), "0x01abff");
	EXPECT_EQ(Quote("", 0, ZSB_QUOTE_HEX), "0x");
	// A length of -1 takes the text up to its terminating NUL.
	EXPECT_EQ(Quote("a\"b\\c\td", -1, 0), "\"a\\\"b\\\\c\\td\"");
	EXPECT_EQ(Quote("x\001\377", -1, ZSB_QUOTE_CSTR), "\"x\\001\\377\"");
	EXPECT_EQ(Quote("x\001\b\xc3\xa9", -1, ZSB_QUOTE_JSON), "\"x\\u0001\\b\xc3\xa9\"");
	EXPECT_EQ(Quote("ab\ncd", -1, ZSB_QUOTE_NONL), "\"ab\\ncd\"");
	// Without a flag a line break ends the literal after its escape and a second literal opens on
	// the next line, as adjacent C strings do. The case below shows that a break at the very end
	// opens no empty literal.
	EXPECT_EQ(Quote("ab\ncd", -1, 0), "\"ab\\n\"\n\"cd\"");
	EXPECT_EQ(Quote("ab\n", -1, 0), "\"ab\\n\"");
	EXPECT_EQ(Quote("a\"b", -1, ZSB_QUOTE_UNSAFE), "a\"b");
	// The explicit length carries the NUL inside the text, which must come out as three octal
	// digits.
	EXPECT_EQ(Quote("a\0b", 3, ZSB_QUOTE_NONL), "\"a\\000b\"");
	// A JSON string is one string whatever it holds: a line break inside it stays an
	// escape and never splits the text into two strings on two lines.
	EXPECT_EQ(Quote("ab\ncd", -1, ZSB_QUOTE_JSON), "\"ab\\ncd\"");
	EXPECT_EQ(Quote("a\nb\nc", -1, ZSB_QUOTE_JSON | ZSB_QUOTE_NONL), "\"a\\nb\\nc\"");
}

TEST(ZsbHost, ErrorAndPutcOnAFullBuffer)
{
	// Three bytes take two characters. The third is refused, and the error then stays readable
	// from the buffer.
	char mem[3];
	zsb s;
	ZSB_new(&s, mem, sizeof mem, 0);
	EXPECT_EQ(ZSB_putc(&s, 'a'), 0);
	EXPECT_EQ(ZSB_putc(&s, 'b'), 0);
	EXPECT_EQ(ZSB_error(&s), 0);
	EXPECT_EQ(ZSB_putc(&s, 'c'), -1);
	EXPECT_EQ(ZSB_error(&s), ENOMEM);
	ZSB_delete(&s);
}

TEST(ZnumDuration, Units)
{
	// The invalid rows cover a unit without a number, empty text, an unknown unit and text left
	// over after a valid unit.
	const struct {
		const char *text;
		double seconds;  // NaN: invalid
	} cases[] = {
	    {"1.5s", 1.5},  {"10ms", 0.01},   {"2m", 120}, {"1h", 3600},   {"1d", 86400},
	    {"1w", 604800}, {"1y", 31536000}, {"5", 5},    {" 5 s ", 5},   {"-2s", -2},
	    {"5x", NAN},    {"s", NAN},       {"", NAN},   {"1 s x", NAN}, {"1mss", NAN},
	};
	for (const auto &c : cases) {
		double v = ZNUM_duration(c.text);
		// NaN compares unequal even to itself, so the invalid rows need a test of their own.
		if (isnan(c.seconds))
			EXPECT_TRUE(isnan(v)) << c.text << " gave " << v;
		else
			EXPECT_DOUBLE_EQ(v, c.seconds) << c.text;
	}
	EXPECT_TRUE(isnan(ZNUM_duration(nullptr)));
}

TEST(ZtimDates, ParseEveryForm)
{
	const double t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
	EXPECT_EQ(ZTIM_parse("Sun, 06 Nov 1994 08:49:37 GMT"), t);
	EXPECT_EQ(ZTIM_parse("Sunday, 06-Nov-94 08:49:37 GMT"), t);
	EXPECT_EQ(ZTIM_parse("Sun Nov  6 08:49:37 1994"), t);
	EXPECT_EQ(ZTIM_parse("1994-11-06T08:49:37Z"), t);
	EXPECT_EQ(ZTIM_parse("1994-11-06T08:49:37"), t);
	EXPECT_EQ(ZTIM_parse("1994-11-06T08:49:37.25"), t + 0.25);
	// One second past the epoch, since 0 is also what a failed parse returns.
	EXPECT_EQ(ZTIM_parse("Thu, 01 Jan 1970 00:00:01 GMT"), 1);
	EXPECT_EQ(ZTIM_parse("Tue, 29 Feb 2000 12:00:00 GMT"), 951825600);
	// a leap second is a second 60: it reads as the first second of the next day
	EXPECT_EQ(ZTIM_parse("Tue, 30 Jun 2015 23:59:60 GMT"), 1435708800);
	EXPECT_EQ(ZTIM_parse("Tue, 30 Jun 2015 23:59:59 GMT"), 1435708799);
	// Each text breaks one thing: a missing zone, a day the month lacks, hour 24, second 61,
	// minute 60, an unknown month, month 13 or trailing text.
	for (const char *bad :
	     {"", "garbage", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
	      "Sun, 06 Nov 1994 24:00:00 GMT", "Tue, 30 Jun 2015 23:59:61 GMT",
	      "Tue, 30 Jun 2015 23:60:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
	      "1994-13-06T08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT trailing"})
		EXPECT_EQ(ZTIM_parse(bad), 0) << bad;
	EXPECT_EQ(ZTIM_parse(nullptr), 0);
}

TEST(ZtimDates, FormatAndRoundTrip)
{
	char text[ZTIM_FORMAT_SIZE];
	ZTIM_format(784111777, text);
	EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
	ZTIM_format(784111777.9, text);  // whole seconds
	EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
	// The epoch, a leap day, a recent date and 2100-01-01 must survive formatting and parsing
	// unchanged.
	for (double t : {0.0, 951825600.0, 1700000000.0, 4102444800.0}) {
		ZTIM_format(t, text);
		EXPECT_EQ(ZTIM_parse(text), t) << text;
	}
	ZTIM_format(NAN, text);
	EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:00 GMT");
	// Far outside the range of dates the text must still fill the buffer exactly, leaving one byte
	// for the NUL.
	ZTIM_format(1e300, text);
	EXPECT_EQ(strlen(text), ZTIM_FORMAT_SIZE - 1u);
}

// The C library's broken-down time as the independent reading of a second.
std::string LibcDate(time_t t)
{
	static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
					     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	struct tm tm;
	EXPECT_NE(gmtime_r(&t, &tm), nullptr);
	char text[64];
	snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
		 tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
		 tm.tm_sec);
	return text;
}

TEST(ZtimDates, FormatAgreesWithTheCLibraryOverTheFourDigitYears)
{
	// The range is half open: `first` itself formats as a date, `end` already falls back to the
	// epoch. Fractions round down, not towards zero, so -0.5 is the last second of 1969.
	const double first = -62167219200.0, end = 253402300800.0;  // 0000-01-01, 10000-01-01
	char text[ZTIM_FORMAT_SIZE];
	struct Case {
		double t;
		const char *want;
	} cases[] = {
	    {first, "Sat, 01 Jan 0000 00:00:00 GMT"},
	    {first - 0.5, "Thu, 01 Jan 1970 00:00:00 GMT"},  // before the first: the epoch
	    {end - 0.5, "Fri, 31 Dec 9999 23:59:59 GMT"},
	    {end, "Thu, 01 Jan 1970 00:00:00 GMT"},  // past the last: the epoch
	    {-0.5, "Wed, 31 Dec 1969 23:59:59 GMT"},
	    {-86400.0, "Wed, 31 Dec 1969 00:00:00 GMT"},
	    {951782400.0, "Tue, 29 Feb 2000 00:00:00 GMT"},
	    {-2203891200.0, "Thu, 01 Mar 1900 00:00:00 GMT"},
	    {4107542400.0, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
	    {-INFINITY, "Thu, 01 Jan 1970 00:00:00 GMT"},
	};
	for (const Case &c : cases) {
		ZTIM_format(c.t, text);
		EXPECT_STREQ(text, c.want) << c.t;
	}
	// A stride that is no multiple of a day, a month or a year visits every field.
	for (double t = first; t < end; t += 86400.0 * 97 + 3671.0) {
		ZTIM_format(t, text);
		// The start and the stride are whole seconds, so the cast loses nothing. About 37,600
		// dates are compared; the first mismatch ends the test instead of flooding the log.
		ASSERT_EQ(text, LibcDate(static_cast<time_t>(t))) << t;
	}
}

TEST(ZtimSleep, SleepsAtLeastTheDuration)
{
	double t0 = ZTIM_mono();
	ZTIM_sleep(0.02);
	// The bound sits slightly under 0.02 to leave room for clock rounding.
	EXPECT_GE(ZTIM_mono() - t0, 0.0199);
	t0 = ZTIM_mono();
	ZTIM_sleep(-1);
	ZTIM_sleep(NAN);
	// Negative and NaN durations must return at once; half a second is slack for a busy machine.
	EXPECT_LT(ZTIM_mono() - t0, 0.5);
}

// Feeds each piece through its own update call, so the same message can be hashed under different
// splits, and returns the digest in lower-case hex.
std::string Digest(const std::vector<std::string> &pieces)
{
	zsha256_ctx ctx;
	ZSHA256_Init(&ctx);
	for (const std::string &p : pieces)
		ZSHA256_Update(&ctx, p.data(), p.size());
	unsigned char d[ZSHA256_LEN];
	ZSHA256_Final(d, &ctx);
	std::string hex;
	for (unsigned char c : d) {
		static const char kHex[] = "0123456789abcdef";
		hex += kHex[c >> 4];
		hex += kHex[c & 15];
	}
	return hex;
}

TEST(Sha256Digest, FipsVectorsInAnyChunking)
{
	EXPECT_EQ(Digest({""}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(Digest({"abc"}),
		  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(Digest({"a", "", "bc"}),
		  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	// At 56 bytes the message leaves no room in its 64-byte block for the padding byte and the
	// 8-byte length (56 + 1 + 8 = 65), so finishing needs a second block.
	const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	EXPECT_EQ(Digest({two}),
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	EXPECT_EQ(Digest({two.substr(0, 55), two.substr(55)}),
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
	std::vector<std::string> million;
	// Piece sizes run 1, 4, 13, 40, 121, 364, 96 and so on, between 1 and 997, so updates start at
	// many offsets within a block. The last piece is cut to what is left.
	for (size_t left = 1000000, n = 1; left > 0; n = n * 3 % 997 + 1) {
		size_t take = n < left ? n : left;
		million.push_back(std::string(take, 'a'));
		left -= take;
	}
	EXPECT_EQ(Digest(million),
		  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(RandomTestable, SeededSequenceMatchesRandomAfterSrandom)
{
	srandom(2024);
	ZRND_SeedTestable(2024);
	for (int i = 0; i < 1000; i++) {
		// Drawn once per round and kept, because every call moves the sequence on and would put it
		// out of step with random().
		long v = ZRND_RandomTestable();
		ASSERT_EQ(v, random());
		ASSERT_GE(v, 0);
		ASSERT_LT(v, 1L << 31);
	}
}

TEST(MonoTestable, AdvanceMovesTheMonotonicClockOnly)
{
	double mono = ZTIM_mono(), real = ZTIM_real();
	ZTIM_AdvanceTestable(3600);
	double moved = ZTIM_mono();
	EXPECT_GE(moved - mono, 3600);
	// The upper bound allows a minute of real time between the two readings.
	EXPECT_LT(moved - mono, 3660);
	EXPECT_LT(ZTIM_real() - real, 60);
	ZTIM_AdvanceTestable(0.5);
	EXPECT_GE(ZTIM_mono() - moved, 0.5);
}

// ---- ZFIL_searchpath ---------------------------------------------------------------

class SearchPath : public ::testing::Test {
protected:
	// The environment overrides the built-in directory, and the process id keeps test processes
	// running side by side apart. Directory /one gets no file, so a search has to move past it.
	void SetUp() override
	{
		const char *env = getenv("ZT_TEST_TMPDIR");
		base_ = std::string(env != nullptr ? env : ZT_TEST_TMPDIR) + "/searchpath-" +
			std::to_string(getpid());
		std::filesystem::remove_all(base_);
		for (const char *d : {"/one", "/two", "/three"})
			std::filesystem::create_directories(base_ + d);
		Touch(base_ + "/two/f");
		Touch(base_ + "/three/f");
	}
	void TearDown() override { std::filesystem::remove_all(base_); }
	// Returns void because a fatal gtest assertion can only be used in a function that does.
	static void Touch(const std::string &p)
	{
		ASSERT_EQ(ZFIL_writefile(nullptr, p.c_str(), "x", 1), 0);
	}
	std::string Path() const { return base_ + "/one:" + base_ + "/two:" + base_ + "/three"; }
	std::string base_;
};

int AcceptAll(void *, const char *)
{
	return 0;
}

// Records every path it is offered, then refuses those under /two with a nonzero result; 0
// accepts.
int RejectTwo(void *priv, const char *path)
{
	static_cast<std::vector<std::string> *>(priv)->push_back(path);
	return strstr(path, "/two/") != nullptr ? -1 : 0;
}

TEST_F(SearchPath, FirstExistingCandidateThatIsAccepted)
{
	char *result = nullptr;
	ASSERT_EQ(ZFIL_searchpath(Path().c_str(), AcceptAll, nullptr, "f", &result), 0);
	EXPECT_EQ(std::string(result), base_ + "/two/f");
	// The caller owns the path found and releases it with free.
	free(result);

	std::vector<std::string> offered;
	ASSERT_EQ(ZFIL_searchpath(Path().c_str(), RejectTwo, &offered, "f", &result), 0);
	EXPECT_EQ(std::string(result), base_ + "/three/f");
	// The missing /one/f is not in the list: the callback sees only candidates that exist, in path
	// order, and a refusal moves the search on.
	EXPECT_EQ(offered, (std::vector<std::string>{base_ + "/two/f", base_ + "/three/f"}));
	free(result);
}

TEST_F(SearchPath, NotFoundAndAbsoluteNames)
{
	// Starts as a non-null dummy, so the null check below proves that a failed search resets it.
	char *result = reinterpret_cast<char *>(1);
	errno = 0;
	EXPECT_NE(ZFIL_searchpath(Path().c_str(), AcceptAll, nullptr, "missing", &result), 0);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(result, nullptr);

	// An absolute name is found although the search path does not lead to it, and comes back
	// unchanged.
	const std::string abs = base_ + "/three/f";
	ASSERT_EQ(ZFIL_searchpath("/nowhere", AcceptAll, nullptr, abs.c_str(), &result), 0);
	EXPECT_EQ(std::string(result), abs);
	free(result);
}

}  // namespace
