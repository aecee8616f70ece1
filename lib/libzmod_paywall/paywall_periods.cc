// Metering periods seen in a fixed offset from UTC, and the regular-expression helpers
// (patterns compiled per call).
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <time.h>

#include "paywall.h"
#include "zmod_paywall_if.h"

namespace paywall {

namespace {

// The wall-clock fields of `t` in the zone `tz_offset` minutes east of UTC; false when
// the time or the offset cannot be broken down.
bool zone_fields(double t, long tz_offset, long hr_start, struct tm *tm)
{
	if (isnan(t) || tz_offset < INT_MIN || tz_offset > INT_MAX || tz_offset == INT_MIN ||
	    hr_start < INT_MIN || hr_start > INT_MAX)
		return false;
	int64_t shifted;
	if (__builtin_add_overflow(whole_seconds(t), static_cast<int64_t>(tz_offset) * 60,
				   &shifted))
		return false;
	time_t tt = static_cast<time_t>(shifted);
	return gmtime_r(&tt, tm) != nullptr;
}

// The fields back to seconds, with the boundary at `hr_start` o'clock in the zone.
ZCL_TIME boundary(struct tm *tm, long hr_start, long tz_offset)
{
	tm->tm_sec = 0;
	tm->tm_min = static_cast<int>(-tz_offset);
	tm->tm_hour = static_cast<int>(hr_start);
	tm->tm_isdst = 0;
	return static_cast<ZCL_TIME>(timegm(tm));
}

constexpr int64_t kDay = 24 * 60 * 60;

// A start hour outside 0..23 moves the boundary into a neighbouring day, so the start
// found from the zone's fields can lie after `t` or a whole period before it. Days and
// weeks of a fixed zone have fixed lengths: step it onto the period that holds `t`.
int64_t holding(int64_t start, int64_t t, int64_t period)
{
	if (start > t)
		return start - (start - t + period - 1) / period * period;
	return start + (t - start) / period * period;
}

// The start (or with `end` the end) of the day or week of `period` seconds that holds `t`,
// from the zone's fields of a boundary near it; -1 where the boundary cannot be converted.
ZCL_TIME fixed_period(struct tm *zone, long hr_start, long tz_offset, ZCL_TIME t, int64_t period,
		      bool end)
{
	// Boundaries fall on whole minutes: -1 is the conversion's overflow.
	const ZCL_TIME near = boundary(zone, hr_start, tz_offset);
	if (near == -1)
		return -1;
	const int64_t start = holding(static_cast<int64_t>(near), whole_seconds(t), period);
	return static_cast<ZCL_TIME>(end ? start + period : start);
}

zre_t *compile(ZRT_CTX ctx, const char *pattern)
{
	const char *error = nullptr;
	int offset = 0;
	zre_t *re = ZRE_compile(pattern, 0, &error, &offset);
	if (re == nullptr)
		debug_log(ctx, "%s: %s unable to compile regex '%s'", "zmod_paywall", "re_init",
			  pattern);
	return re;
}

ZCL_STRING substitute(ZRT_CTX ctx, int all, const char *s, const char *s_re, const char *sub)
{
	if (s_re == nullptr)
		return nullptr;
	zre_t *re = compile(ctx, s_re);
	if (re == nullptr)
		return nullptr;
	ZCL_STRING out = ZRT_regsub(ctx, all, s, re, sub);
	ZRT_re_fini(re);
	return out;
}

}  // namespace

}  // namespace paywall

extern "C" {

ZCL_TIME zmod_monthly(ZRT_CTX ctx, ZCL_TIME t, ZCL_INT mday_start, ZCL_INT hr_start,
		      ZCL_INT tz_offset, ZCL_BOOL end)
{
	(void)ctx;
	struct tm zone;
	if (mday_start < 1 || mday_start > 31 ||
	    !paywall::zone_fields(t, tz_offset, hr_start, &zone))
		return -1;
	struct tm start = zone;
	if (zone.tm_mday < mday_start || (zone.tm_mday == mday_start && zone.tm_hour < hr_start))
		start.tm_mon--;
	start.tm_mday = static_cast<int>(mday_start);
	// A start day the month lacks rolls into the next one and can land after t (day 31
	// in a short month), and a start hour outside 0..23 moves the boundary by whole
	// days: step the month until its boundary is the last one not after t. Months are
	// 28 to 34 days apart here, so a long way is covered in a few jumps.
	const int64_t now = paywall::whole_seconds(t);
	auto at = [&](int mon) {
		struct tm probe = start;
		probe.tm_mon = mon;
		return static_cast<int64_t>(paywall::boundary(&probe, hr_start, tz_offset));
	};
	// Boundaries fall on whole minutes: -1 is the conversion's overflow.
	int mon = start.tm_mon;
	for (int64_t b = at(mon); b > now; b = at(mon))
		mon -= static_cast<int>((b - now) / (34 * paywall::kDay)) + 1;
	for (int64_t next = at(mon + 1); next <= now; next = at(mon + 1)) {
		if (next == -1)
			return -1;
		mon += static_cast<int>((now - next) / (34 * paywall::kDay)) + 1;
	}
	if (at(mon) == -1)
		return -1;
	start.tm_mon = mon;
	if (end)
		start.tm_mon++;
	return paywall::boundary(&start, hr_start, tz_offset);
}

ZCL_TIME zmod_weekly(ZRT_CTX ctx, ZCL_TIME t, ZCL_INT wday_start, ZCL_INT hr_start,
		     ZCL_INT tz_offset, ZCL_BOOL end)
{
	(void)ctx;
	struct tm zone;
	if (wday_start < 0 || wday_start > 6 ||
	    !paywall::zone_fields(t, tz_offset, hr_start, &zone))
		return -1;
	int day = zone.tm_mday - zone.tm_wday + static_cast<int>(wday_start);
	if (zone.tm_wday < wday_start || (zone.tm_wday == wday_start && zone.tm_hour < hr_start))
		day -= 7;
	zone.tm_mday = day;
	return paywall::fixed_period(&zone, hr_start, tz_offset, t, 7 * paywall::kDay, end);
}

ZCL_TIME zmod_daily(ZRT_CTX ctx, ZCL_TIME t, ZCL_INT hr_start, ZCL_INT tz_offset, ZCL_BOOL end)
{
	(void)ctx;
	struct tm zone;
	if (!paywall::zone_fields(t, tz_offset, hr_start, &zone))
		return -1;
	if (zone.tm_hour < hr_start)
		zone.tm_mday--;
	return paywall::fixed_period(&zone, hr_start, tz_offset, t, paywall::kDay, end);
}

ZCL_BOOL zmod_re_match(ZRT_CTX ctx, ZCL_STRING s, ZCL_STRING s_re)
{
	if (s_re == nullptr)
		return 0;
	zre_t *re = paywall::compile(ctx, s_re);
	if (re == nullptr)
		return 0;
	ZCL_BOOL matched = ZRT_re_match(ctx, s, re) ? 1 : 0;
	ZRT_re_fini(re);
	return matched;
}

ZCL_STRING zmod_regsub(ZRT_CTX ctx, ZCL_STRING s, ZCL_STRING s_re, ZCL_STRING sub)
{
	return paywall::substitute(ctx, 0, s, s_re, sub);
}

ZCL_STRING zmod_regsuball(ZRT_CTX ctx, ZCL_STRING s, ZCL_STRING s_re, ZCL_STRING sub)
{
	return paywall::substitute(ctx, 1, s, s_re, sub);
}

}  // extern "C"
