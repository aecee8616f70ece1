// Metering periods (daily, weekly, monthly in a fixed zone) and the regular-expression
// helpers through the module's table.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

#include "paywall_fixture.h"

namespace paywall_test {
namespace {

enum Kind { kDaily, kWeekly, kMonthly };

struct PeriodRow {
	const char *what;
	Kind kind;
	double t;
	long start_day;  // wday_start or mday_start
	long hr_start;
	long tz_offset;
	bool end;
	double want;
};

double Period(const Fn &f, ZRT_CTX ctx, Kind kind, double t, long day, long hr, long tz, bool end)
{
	switch (kind) {
	case kDaily: return f.daily(ctx, t, hr, tz, end);
	case kWeekly: return f.weekly(ctx, t, day, hr, tz, end);
	case kMonthly: return f.monthly(ctx, t, day, hr, tz, end);
	}
	return 0;
}

// Each row's boundary, named by the row when it differs.
template <size_t N>
void ExpectRows(const Fn &f, ZRT_CTX ctx, const PeriodRow (&rows)[N])
{
	for (const PeriodRow &r : rows)
		EXPECT_EQ(Period(f, ctx, r.kind, r.t, r.start_day, r.hr_start, r.tz_offset, r.end),
			  r.want)
		    << r.what;
}

TEST(Periods, BoundariesInAFixedZone)
{
	const PeriodRow rows[] = {
	    {"daily before the hour", kDaily, Utc(2024, 3, 10, 5, 30), 0, 6, 0, false,
	     Utc(2024, 3, 9, 6)},
	    {"daily end", kDaily, Utc(2024, 3, 10, 5, 30), 0, 6, 0, true, Utc(2024, 3, 10, 6)},
	    {"daily UTC+1", kDaily, Utc(2024, 3, 10, 5, 30), 0, 6, 60, false, Utc(2024, 3, 10, 5)},
	    {"daily UTC-5", kDaily, Utc(2024, 3, 10, 3), 0, 0, -300, false, Utc(2024, 3, 9, 5)},
	    // hr_start is not bounded: hour 30 rolls into the next day at 06:00.
	    {"daily hour 30", kDaily, Utc(2024, 3, 10, 12), 0, 30, 0, false, Utc(2024, 3, 10, 6)},
	    // Hours outside 0..23 still give the period that holds the time.
	    {"daily hour 30 before 06:00", kDaily, Utc(2024, 3, 10, 3), 0, 30, 0, false,
	     Utc(2024, 3, 9, 6)},
	    {"daily hour 30 end before 06:00", kDaily, Utc(2024, 3, 10, 3), 0, 30, 0, true,
	     Utc(2024, 3, 10, 6)},
	    {"daily hour -1 at 23:30", kDaily, Utc(2024, 3, 10, 23, 30), 0, -1, 0, false,
	     Utc(2024, 3, 10, 23)},
	    {"weekly Monday hour 30 on Tuesday 03:00", kWeekly, Utc(2024, 3, 12, 3), 1, 30, 0,
	     false, Utc(2024, 3, 5, 6)},
	    {"weekly Monday hour 30 end on Tuesday 03:00", kWeekly, Utc(2024, 3, 12, 3), 1, 30, 0,
	     true, Utc(2024, 3, 12, 6)},
	    {"weekly Sunday hour -1 on Saturday 23:30", kWeekly, Utc(2024, 3, 16, 23, 30), 0, -1, 0,
	     false, Utc(2024, 3, 16, 23)},
	    {"monthly hour -1 on December 31 23:30", kMonthly, Utc(2023, 12, 31, 23, 30), 1, -1, 0,
	     false, Utc(2023, 12, 31, 23)},
	    {"monthly hour 1000 on January 10", kMonthly, Utc(2024, 1, 10), 1, 1000, 0, false,
	     Utc(2023, 11, 1, 1000)},
	    {"monthly at the start", kMonthly, Utc(2024, 1, 1), 1, 0, 0, false, Utc(2024, 1, 1)},
	    {"monthly a second before", kMonthly, Utc(2024, 1, 1) - 1, 1, 0, 0, false,
	     Utc(2023, 12, 1)},
	    {"monthly end from January", kMonthly, Utc(2024, 1, 17, 13), 1, 0, 0, true,
	     Utc(2024, 2, 1)},
	    {"monthly 31 on April 30", kMonthly, Utc(2023, 4, 30, 12), 31, 0, 0, false,
	     Utc(2023, 3, 31)},
	    {"monthly 31 end from April 30", kMonthly, Utc(2023, 4, 30, 12), 31, 0, 0, true,
	     Utc(2023, 5, 1)},
	    {"monthly 31 end from May 31", kMonthly, Utc(2023, 5, 31, 12), 31, 0, 0, true,
	     Utc(2023, 7, 1)},
	    // February 31 rolls over to March 3, after the time: the period began January 31.
	    {"monthly 31 on March 1", kMonthly, Utc(2023, 3, 1), 31, 0, 0, false, Utc(2023, 1, 31)},
	    {"monthly 31 end from March 1", kMonthly, Utc(2023, 3, 1), 31, 0, 0, true,
	     Utc(2023, 3, 3)},
	    // February 30 of a leap year is March 1 itself: that period has begun.
	    {"monthly 30 on March 1, leap year", kMonthly, Utc(2024, 3, 1, 12), 30, 0, 0, false,
	     Utc(2024, 3, 1)},
	    {"monthly mday 0", kMonthly, Utc(2024, 1, 1), 0, 0, 0, false, -1},
	    {"monthly mday 1", kMonthly, Utc(2024, 1, 5), 1, 0, 0, false, Utc(2024, 1, 1)},
	    {"monthly mday 31", kMonthly, Utc(2024, 1, 31), 31, 0, 0, false, Utc(2024, 1, 31)},
	    {"monthly mday 32", kMonthly, Utc(2024, 1, 1), 32, 0, 0, false, -1},
	    // 2024-03-10 is a Sunday, 2024-03-11 a Monday.
	    {"weekly Monday from Sunday", kWeekly, Utc(2024, 3, 10, 12), 1, 0, 0, false,
	     Utc(2024, 3, 4)},
	    {"weekly Monday before the hour", kWeekly, Utc(2024, 3, 11, 5), 1, 6, 0, false,
	     Utc(2024, 3, 4, 6)},
	    {"weekly Monday end", kWeekly, Utc(2024, 3, 11, 7), 1, 6, 0, true, Utc(2024, 3, 18, 6)},
	    {"weekly wday 0", kWeekly, Utc(2024, 3, 13), 0, 0, 0, false, Utc(2024, 3, 10)},
	    {"weekly wday 6", kWeekly, Utc(2024, 3, 13), 6, 0, 0, false, Utc(2024, 3, 9)},
	    {"weekly wday 7", kWeekly, Utc(2024, 3, 10), 7, 0, 0, false, -1},
	    {"weekly wday -1", kWeekly, Utc(2024, 3, 10), -1, 0, 0, false, -1},
	};
	Fn f;
	Task task(ZCL_MET_RECV);
	ExpectRows(f, task.ctx(), rows);
}

TEST(Periods, OffsetsThatCannotBeBrokenDownGiveMinusOne)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	EXPECT_EQ(f.daily(task.ctx(), 1e9, 0, 1L << 60, false), -1);
	EXPECT_EQ(f.daily(task.ctx(), 1e9, 1L << 40, 0, false), -1);
	// The largest start hour still places the time, in a few steps.
	const long hr = 2147483647;
	for (const Kind kind : {kDaily, kWeekly, kMonthly}) {
		EXPECT_LE(Period(f, task.ctx(), kind, 1e9, 1, hr, 0, false), 1e9) << kind;
		EXPECT_GT(Period(f, task.ctx(), kind, 1e9, 1, hr, 0, true), 1e9) << kind;
	}
}

// The last year the calendar fields hold (2147485547) can be broken down, but a start hour
// that carries its boundary into the next year cannot be converted back to seconds.
TEST(Periods, BoundaryPastTheLastYearGivesMinusOne)
{
	const double last_day_noon = 67768036191633600;  // December 31 12:00 of that year
	const PeriodRow rows[] = {
	    {"daily, hour 48", kDaily, last_day_noon, 0, 48, 0, false, -1},
	    {"daily end, hour 48", kDaily, last_day_noon, 0, 48, 0, true, -1},
	    {"weekly Monday, hour 192", kWeekly, last_day_noon, 1, 192, 0, false, -1},
	    {"weekly Monday end, hour 192", kWeekly, last_day_noon, 1, 192, 0, true, -1},
	    {"monthly 1, hour 800", kMonthly, last_day_noon, 1, 800, 0, false, -1},
	};
	Fn f;
	Task task(ZCL_MET_RECV);
	ExpectRows(f, task.ctx(), rows);
	// The hour that keeps the boundary in that year still places the time.
	EXPECT_EQ(f.daily(task.ctx(), last_day_noon, 0, 0, false), last_day_noon - 12 * 3600);
}

// Every time lies in the period its start and end give, and a period's end is the start
// of the next one; a day lasts 86,400 s and a week seven of them. `runs` random cases
// with start hours drawn from `hours`.
void ExpectPeriodsEncloseTheTime(uint64_t seed, int runs, std::pair<long, long> hours)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	std::mt19937_64 rng(seed);
	std::uniform_int_distribution<int64_t> when(0, 4102444800);  // 1970 to 2100
	std::uniform_int_distribution<long> offset(-14 * 60, 14 * 60);
	std::uniform_int_distribution<long> hour(hours.first, hours.second), mday(1, 31),
	    wday(0, 6);
	for (int i = 0; i < runs; i++) {
		const double t = static_cast<double>(when(rng));
		const long tz = offset(rng), hr = hour(rng);
		const Kind kind = static_cast<Kind>(i % 3);
		const long day = kind == kMonthly ? mday(rng) : wday(rng);
		const double start = Period(f, task.ctx(), kind, t, day, hr, tz, false);
		const double end = Period(f, task.ctx(), kind, t, day, hr, tz, true);
		const double next = Period(f, task.ctx(), kind, end, day, hr, tz, false);
		SCOPED_TRACE(testing::Message() << "kind " << kind << " t " << t << " day " << day
						<< " hr " << hr << " tz " << tz);
		ASSERT_LE(start, t);
		ASSERT_LT(t, end);
		ASSERT_EQ(next, end);
		if (kind != kMonthly) {
			ASSERT_EQ(end - start, kind == kDaily ? 86400 : 7 * 86400);
		}
	}
}

TEST(Periods, StartAndEndEncloseTheTime)
{
	ExpectPeriodsEncloseTheTime(20240310, 20000, {0, 23});
}

// Start hours outside 0..23 move the boundary into another day, not the period off the
// time.
TEST(Periods, StartHoursOutsideTheDayStillEncloseTheTime)
{
	ExpectPeriodsEncloseTheTime(20240311, 30000, {-2000, 2000});
}

TEST(Regex, MatchAndSubstitute)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	EXPECT_TRUE(f.re_match(task.ctx(), "abc", "^a.c$"));
	EXPECT_FALSE(f.re_match(task.ctx(), "abd", "^a.c$"));
	EXPECT_FALSE(f.re_match(task.ctx(), "abc", nullptr));
	EXPECT_EQ(Text(f.regsub(task.ctx(), "abc", "b", "X")), "aXc");
	EXPECT_EQ(Text(f.regsuball(task.ctx(), "abab", "b", "X")), "aXaX");
	EXPECT_EQ(Text(f.regsub(task.ctx(), "abab", "(a)(b)", "\\2\\1")), "baab");
	EXPECT_EQ(f.regsub(task.ctx(), "abc", nullptr, "X"), nullptr);
	EXPECT_EQ(f.regsuball(task.ctx(), "abc", nullptr, "X"), nullptr);
	EXPECT_TRUE(task.LogTexts(SLT_Debug).empty());
}

TEST(Regex, BadPatternIsLoggedAndGivesFalseOrNull)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	EXPECT_FALSE(f.re_match(task.ctx(), "abc", "("));
	EXPECT_EQ(f.regsub(task.ctx(), "abc", "[", "X"), nullptr);
	EXPECT_EQ(f.regsuball(task.ctx(), "abc", "a{2,1}", "X"), nullptr);
	EXPECT_EQ(
	    task.LogTexts(SLT_Debug),
	    (std::vector<std::string>{"zmod_paywall: re_init unable to compile regex '('",
				      "zmod_paywall: re_init unable to compile regex '['",
				      "zmod_paywall: re_init unable to compile regex 'a{2,1}'"}));
	EXPECT_FALSE(task.failed());
}

}  // namespace
}  // namespace paywall_test
