// Clock members that the host carries beside the tools' set: sleeping and HTTP dates.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"
#include "zeltrop_internal.h"

namespace {

// Sleeps, converts between HTTP date text and seconds since 1970, and moves the clock shifts for
// tests. ZTIM_parse tries four date forms, each a chain of `take` helpers that advance a cursor
// and fill a DateParts, then checks the ranges and counts the days. ZTIM_format goes the other way
// with integer calendar arithmetic. Both treat time as UTC and use no time-zone data.
const char *const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
				  "Thursday", "Friday", "Saturday"};
const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
				 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only the ISO 8601 form fills `frac`; the others leave it 0.
struct DateParts {
	int year, month, day, hour, min, sec;  // month 0..11
	double frac;
};

// Moves the cursor past `word` on a match and leaves it alone otherwise, so calls can be chained
// with && or tried in turn.
bool take(const char *&p, const char *word)
{
	size_t l = strlen(word);
	if (strncmp(p, word, l) != 0)
		return false;
	p += l;
	return true;
}

bool take_one_of(const char *&p, const char *const *words, int n, int *index)
{
	for (int i = 0; i < n; i++) {
		if (take(p, words[i])) {
			if (index != nullptr)
				*index = i;
			return true;
		}
	}
	return false;
}

// Exactly `min` to `max` decimal digits.
bool take_number(const char *&p, int min, int max, int *out)
{
	int v = 0, n = 0;
	while (n < max && *p >= '0' && *p <= '9') {
		v = v * 10 + (*p - '0');
		p++;
		n++;
	}
	*out = v;
	// Digits beyond `max` stay unread, so an overlong number fails at whatever the caller expects
	// next.
	return n >= min;
}

bool take_clock(const char *&p, DateParts *d)
{
	return take_number(p, 2, 2, &d->hour) && take(p, ":") && take_number(p, 2, 2, &d->min) &&
	       take(p, ":") && take_number(p, 2, 2, &d->sec);
}

bool at_end(const char *p)
{
	while (*p == ' ' || *p == '\t')
		p++;
	return *p == '\0';
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parse_rfc1123(const char *p, DateParts *d)
{
	return take_one_of(p, kDays, 7, nullptr) && take(p, ", ") &&
	       take_number(p, 1, 2, &d->day) && take(p, " ") &&
	       take_one_of(p, kMonths, 12, &d->month) && take(p, " ") &&
	       take_number(p, 4, 4, &d->year) && take(p, " ") && take_clock(p, d) &&
	       take(p, " GMT") && at_end(p);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool parse_rfc850(const char *p, DateParts *d)
{
	if (!(take_one_of(p, kLongDays, 7, nullptr) && take(p, ", ") &&
	      take_number(p, 2, 2, &d->day) && take(p, "-") &&
	      take_one_of(p, kMonths, 12, &d->month) && take(p, "-") &&
	      take_number(p, 2, 2, &d->year) && take(p, " ") && take_clock(p, d) &&
	      take(p, " GMT") && at_end(p)))
		return false;
	// Two-digit years pivot at 70: 94 is 1994, 70 is 1970 and 69 is 2069.
	d->year += d->year < 70 ? 2000 : 1900;
	return true;
}

// "Sun Nov  6 08:49:37 1994"
bool parse_asctime(const char *p, DateParts *d)
{
	if (!(take_one_of(p, kDays, 7, nullptr) && take(p, " ") &&
	      take_one_of(p, kMonths, 12, &d->month) && take(p, " ")))
		return false;
	// A one-digit day is padded with a second space.
	if (*p == ' ')
		p++;
	return take_number(p, 1, 2, &d->day) && take(p, " ") && take_clock(p, d) && take(p, " ") &&
	       take_number(p, 4, 4, &d->year) && at_end(p);
}

// "1994-11-06T08:49:37", optionally with a fraction of a second and a "Z"
bool parse_iso8601(const char *p, DateParts *d)
{
	if (!(take_number(p, 4, 4, &d->year) && take(p, "-") && take_number(p, 2, 2, &d->month) &&
	      take(p, "-") && take_number(p, 2, 2, &d->day) && (take(p, "T") || take(p, " ")) &&
	      take_clock(p, d)))
		return false;
	// Month "00" becomes -1 here, which valid() refuses.
	d->month -= 1;
	if (*p == '.') {
		double scale = 0.1;
		p++;
		if (!(*p >= '0' && *p <= '9'))
			return false;
		while (*p >= '0' && *p <= '9') {
			// ".25" adds 2 * 0.1, then 5 * 0.01.
			d->frac += (*p - '0') * scale;
			scale /= 10;
			p++;
		}
	}
	(void)take(p, "Z");
	return at_end(p);
}

bool leap(int y)
{
	return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool valid(const DateParts &d)
{
	static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	if (d.month < 0 || d.month > 11 || d.day < 1)
		return false;
	if (d.day > kMonthDays[d.month] + (d.month == 1 && leap(d.year) ? 1 : 0))
		return false;
	// Second 60 admits a leap second; it counts as the first second of the next minute.
	return d.hour < 24 && d.min < 60 && d.sec <= 60;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
	// Years are counted from March, which puts the leap day last; January and February belong to
	// the year before. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388
	// + 135080 - 719468 is 0.
	y -= m <= 2;
	const int64_t era = (y >= 0 ? y : y - 399) / 400;
	const int64_t yoe = y - era * 400;
	const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

int64_t floor_div(int64_t a, int64_t b)
{
	// Division in C++ truncates towards zero, so an inexact negative quotient goes down by one: -1
	// by 86400 gives -1, not 0.
	return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

int64_t floor_mod(int64_t a, int64_t b)
{
	return a - floor_div(a, b) * b;
}

struct CivilDate {
	int64_t year, month, day;  // month 1..12
};

// The proleptic Gregorian date of a day count since 1970-01-01 (days_from_civil undone).
CivilDate civil_from_days(int64_t z)
{
	z += 719468;
	const int64_t era = floor_div(z, 146097);
	const int64_t doe = z - era * 146097;
	// Takes the leap days out of the day count before dividing by 365, so the last day of a leap
	// year does not spill into the next.
	const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	// Months from March as 0: day 306 gives 10, which is January, and d comes out as 1.
	const int64_t mp = (5 * doy + 2) / 153;
	const int64_t d = doy - (153 * mp + 2) / 5 + 1;
	const int64_t m = mp < 10 ? mp + 3 : mp - 9;
	return {yoe + era * 400 + (m <= 2), m, d};
}

// `v` (0 to 10^width - 1) as exactly `width` decimal digits; the end of what was written.
char *put_digits(char *q, int64_t v, int width)
{
	// Filled from the right, so short values get leading zeros: 6 in width 2 is "06".
	for (int i = width - 1; i >= 0; i--) {
		q[i] = (char)('0' + v % 10);
		v /= 10;
	}
	return q + width;
}

}  // namespace

void ZTIM_sleep(ztim_dur d)
{
	struct timespec ts;

	// Written as a negation so that NaN returns here too instead of failing the assertion in
	// ZTIM_timespec.
	if (!(d > 0))
		return;
	ts = ZTIM_timespec(d);
	// On a signal nanosleep stores the time left in `ts`, so the loop sleeps only the rest.
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		continue;
}

// Returns 0 for null, unknown or out-of-range text, so a caller cannot tell failure from the 1970
// epoch itself.
ztim_real ZTIM_parse(const char *p)
{
	using Parser = bool (*)(const char *, DateParts *);
	static const Parser kForms[] = {parse_rfc1123, parse_rfc850, parse_asctime, parse_iso8601};
	DateParts d{};
	bool found = false;

	if (p == nullptr)
		return 0;
	while (*p == ' ' || *p == '\t')
		p++;
	for (Parser form : kForms) {
		// A form that failed midway may have left fields behind; each one starts from zeros.
		d = DateParts{};
		if (form(p, &d)) {
			found = true;
			break;
		}
	}
	if (!found || !valid(d))
		return 0;
	return (double)(days_from_civil(d.year, d.month + 1, d.day) * 86400 + d.hour * 3600 +
			d.min * 60 + d.sec) +
	       d.frac;
}

void ZTIM_format(ztim_real t, char *p)
{
	if (p == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(p) != 0", ZAS_ASSERT);
	// Four-digit years only, so that the text always fits its buffer.
	if (!(t >= -62167219200.0 && t < 253402300800.0))
		t = 0;
	// Plain calendar arithmetic: every fetch formats a date or two, and the C library's
	// broken-down time takes its time-zone lock and a formatted print for each.
	const int64_t secs = (int64_t)floor(t);
	// Floored, so times before 1970 work: -0.5 gives second -1, day -1 and day_secs 86399, which
	// is 23:59:59 on 31 December 1969.
	const int64_t days = floor_div(secs, 86400);
	const int64_t day_secs = secs - days * 86400;
	const CivilDate c = civil_from_days(days);
	char *q = p;
	memcpy(q, kDays[floor_mod(days + 4, 7)], 3);  // 1970-01-01 was a Thursday
	q += 3;
	*q++ = ',';
	*q++ = ' ';
	q = put_digits(q, c.day, 2);
	*q++ = ' ';
	memcpy(q, kMonths[c.month - 1], 3);
	q += 3;
	*q++ = ' ';
	q = put_digits(q, c.year, 4);
	*q++ = ' ';
	q = put_digits(q, day_secs / 3600, 2);
	*q++ = ':';
	q = put_digits(q, day_secs / 60 % 60, 2);
	*q++ = ':';
	q = put_digits(q, day_secs % 60, 2);
	memcpy(q, " GMT", 4);
	p[ZTIM_FORMAT_SIZE - 1] = '\0';
}

// Adds `d` atomically. A failed exchange reloads `shift` with the current value and the sum is
// redone, so concurrent moves are not lost.
static void ztim_shift(double *shift_var, ztim_dur d)
{
	double shift, moved;
	__atomic_load(shift_var, &shift, __ATOMIC_RELAXED);
	do {
		moved = shift + d;
	} while (!__atomic_compare_exchange(shift_var, &shift, &moved, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED));
}

void ZTIM_AdvanceTestable(ztim_dur d)
{
	ztim_shift(&ztim_mono_shift, d);
}

void ZTIM_AdvanceRealTestable(ztim_dur d)
{
	ztim_shift(&ztim_real_shift, d);
}
