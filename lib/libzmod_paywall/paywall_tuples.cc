// Tuple lists: the text form, cleaning, and the list functions of the ZCL interface.
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "host/zsl_task.h"
#include "paywall.h"
#include "zmod_paywall_if.h"

namespace paywall {

namespace {

constexpr const char kModule[] = "zmod_paywall";

int format_error(ZRT_CTX ctx, int code)
{
	debug_log(ctx, "%s: %s format error %d", kModule, "parse_tuples", code);
	return -1;
}

// A workspace copy of `len` bytes at `p` with a NUL; NULL when it does not fit.
const char *copy_id(ZRT_CTX ctx, const char *p, size_t len)
{
	if (len >= UINT32_MAX)
		return nullptr;
	char *id = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(len + 1)));
	if (id == nullptr)
		return nullptr;
	memcpy(id, p, len);
	id[len] = '\0';
	return id;
}

// The tuples of a list argument: a NULL or malformed list counts as empty.
int parse_or_empty(ZRT_CTX ctx, const char *s_tuples, tuple *tuples)
{
	if (s_tuples == nullptr)
		return 0;
	int n = parse_tuples(ctx, s_tuples, tuples);
	return n < 0 ? 0 : n;
}

// Identifier lists: runs of commas separate like one, leading commas are skipped, and
// a list ending in commas has a final empty identifier. Calls `each(id, len)` until it
// returns false; returns whether every call returned true.
template <class F>
bool for_each_pid(const char *pids, F each)
{
	if (*pids == '\0')
		return true;
	const char *p = pids;
	while (*p == ',')
		p++;
	for (;;) {
		const char *q = strchr(p, ',');
		size_t len = q != nullptr ? static_cast<size_t>(q - p) : strlen(p);
		if (!each(p, len))
			return false;
		if (q == nullptr)
			return true;
		p = q;
		while (*p == ',')
			p++;
	}
}

bool holds_live(const tuple *tuples, int n, const char *id, size_t len, int64_t now)
{
	for (int i = 0; i < n; i++)
		if (tuples[i].ts > now && strlen(tuples[i].id) == len &&
		    memcmp(tuples[i].id, id, len) == 0)
			return true;
	return false;
}

}  // namespace

void debug_log(ZRT_CTX ctx, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	zsl_task_logv(ctx, SLT_Debug, fmt, ap);
	va_end(ap);
}

int64_t whole_seconds(double t)
{
	if (isnan(t))
		return 0;
	if (t >= 9223372036854775807.0)
		return INT64_MAX;
	if (t <= -9223372036854775808.0)
		return INT64_MIN;
	return static_cast<int64_t>(t);
}

int parse_tuples(ZRT_CTX ctx, const char *input, tuple *tuples)
{
	const char *p = input;
	int n = 0;
	while (*p != '\0') {
		if (*p != '(')
			return format_error(ctx, 1);
		if (n >= MAX_TUPLES)
			return format_error(ctx, 2);
		p++;
		const char *comma = strchr(p, ',');
		if (comma == nullptr)
			return format_error(ctx, 3);
		const char *id = copy_id(ctx, p, static_cast<size_t>(comma - p));
		p = comma + 1;
		char *end;
		errno = 0;
		uintmax_t raw = strtoumax(p, &end, 10);
		if (end == p || static_cast<int64_t>(raw) < 1)
			return format_error(ctx, 4);
		p = end;
		if (*p != ')')
			return format_error(ctx, 5);
		p++;
		if (*p != '\0' && *p != ',')
			return format_error(ctx, 6);
		if (*p == ',')
			p++;
		// A tuple whose id found no workspace is dropped; the rest of the list stands.
		if (id != nullptr)
			tuples[n++] = {id, static_cast<int64_t>(raw)};
	}
	return n;
}

bool cmp_tuples(const tuple &a, const tuple &b)
{
	int c = strcmp(a.id, b.id);
	if (c != 0)
		return c < 0;
	return a.ts < b.ts;
}

int clean_tuples(tuple *tuples, int n, int64_t ts)
{
	tuple sorted[MAX_TUPLES];
	std::copy(tuples, tuples + n, sorted);
	std::sort(sorted, sorted + n, cmp_tuples);
	int kept = 0;
	for (int i = 0; i < n; i++) {
		if (sorted[i].ts <= ts)
			continue;
		// Sorted by ascending expiry within an id: the last of a run is the latest.
		if (i + 1 < n && strcmp(sorted[i].id, sorted[i + 1].id) == 0)
			continue;
		tuples[kept++] = sorted[i];
	}
	return kept;
}

const char *serialize_tuples(ZRT_CTX ctx, const tuple *tuples, int n)
{
	unsigned room = WS_ReserveAll(ctx->ws);
	if (room == 0) {
		WS_Release(ctx->ws, 0);
		return nullptr;
	}
	char *out = static_cast<char *>(WS_Front(ctx->ws));
	size_t used = 0;
	for (int i = 0; i < n; i++) {
		size_t left = room - used;
		int w = snprintf(out + used, left, "%s(%s,%ju)", i == 0 ? "" : ",", tuples[i].id,
				 static_cast<uintmax_t>(tuples[i].ts));
		if (w < 0 || static_cast<size_t>(w) >= left)
			break;
		used += static_cast<size_t>(w);
	}
	out[used] = '\0';
	WS_Release(ctx->ws, static_cast<unsigned>(used + 1));
	return out;
}

}  // namespace paywall

using paywall::MAX_TUPLES;
using paywall::tuple;
using paywall::whole_seconds;

extern "C" {

ZCL_STRING zmod_clean_tuples(ZRT_CTX ctx, ZCL_STRING s_tuples, ZCL_TIME t)
{
	if (s_tuples == nullptr)
		return nullptr;
	tuple tuples[MAX_TUPLES];
	int n = paywall::parse_or_empty(ctx, s_tuples, tuples);
	n = paywall::clean_tuples(tuples, n, whole_seconds(t));
	return paywall::serialize_tuples(ctx, tuples, n);
}

ZCL_INT zmod_tuple_count(ZRT_CTX ctx, ZCL_STRING s_tuples)
{
	tuple tuples[MAX_TUPLES];
	return paywall::parse_or_empty(ctx, s_tuples, tuples);
}

ZCL_TIME zmod_tuple_expiry(ZRT_CTX ctx, ZCL_STRING s_tuples)
{
	tuple tuples[MAX_TUPLES];
	if (paywall::parse_or_empty(ctx, s_tuples, tuples) == 0)
		return -1;
	return static_cast<ZCL_TIME>(tuples[0].ts);
}

ZCL_BOOL zmod_id_exists(ZRT_CTX ctx, ZCL_STRING s_tuples, ZCL_STRING id)
{
	if (s_tuples == nullptr || id == nullptr)
		return 0;
	tuple tuples[MAX_TUPLES];
	int n = paywall::parse_or_empty(ctx, s_tuples, tuples);
	for (int i = 0; i < n; i++)
		if (strcmp(tuples[i].id, id) == 0)
			return 1;
	return 0;
}

ZCL_STRING zmod_add_tuple(ZRT_CTX ctx, ZCL_STRING s_tuples, ZCL_STRING id, ZCL_TIME timestamp)
{
	if (id == nullptr)
		return s_tuples;
	// The text form has no escape: such an id would make the whole list unreadable.
	if (strchr(id, ',') != nullptr) {
		paywall::debug_log(ctx, "%s: %s: Tuple id holds a comma.", paywall::kModule,
				   "zmod_add_tuple");
		return s_tuples;
	}
	tuple tuples[MAX_TUPLES];
	int n = paywall::parse_or_empty(ctx, s_tuples, tuples);
	if (n >= MAX_TUPLES) {
		paywall::debug_log(ctx, "%s: %s: Tuple capacity exceeded.", paywall::kModule,
				   "zmod_add_tuple");
		return s_tuples;
	}
	const char *copy = paywall::copy_id(ctx, id, strlen(id));
	if (copy != nullptr)
		tuples[n++] = {copy, whole_seconds(timestamp)};
	n = paywall::clean_tuples(tuples, n, 0);
	return paywall::serialize_tuples(ctx, tuples, n);
}

ZCL_STRING zmod_make_tuples(ZRT_CTX ctx, ZCL_STRING s_tuples, ZCL_TIME t, ZCL_STRING pids,
			    ZCL_STRING s_ttl)
{
	if (pids == nullptr)
		return s_tuples;
	const int64_t now = whole_seconds(t);
	int32_t ttl = 0;
	if (s_ttl != nullptr)
		ttl = static_cast<int32_t>(strtol(s_ttl, nullptr, 10));
	int64_t expiry;
	if (__builtin_add_overflow(now, static_cast<int64_t>(ttl), &expiry))
		expiry = ttl > 0 ? INT64_MAX : INT64_MIN;
	tuple tuples[MAX_TUPLES];
	int n = paywall::parse_or_empty(ctx, s_tuples, tuples);
	n = paywall::clean_tuples(tuples, n, now);
	paywall::for_each_pid(pids, [&](const char *p, size_t len) {
		if (n >= MAX_TUPLES) {
			paywall::debug_log(ctx, "%s: %s: Tuple capacity exceeded.",
					   paywall::kModule, "zmod_add_tuple");
			return false;
		}
		const char *copy = paywall::copy_id(ctx, p, len);
		if (copy != nullptr)
			tuples[n++] = {copy, expiry};
		return true;
	});
	// Before the epoch a new tuple can outlive `now` and still expire before 1, which
	// the text form cannot hold: written, it would make the whole list unreadable.
	n = paywall::clean_tuples(tuples, n, std::max<int64_t>(now, 0));
	return paywall::serialize_tuples(ctx, tuples, n);
}

ZCL_BOOL zmod_authorize(ZRT_CTX ctx, ZCL_STRING s_tuples, ZCL_TIME t, ZCL_STRING pids)
{
	if (pids == nullptr)
		return 1;
	tuple tuples[MAX_TUPLES];
	int n = 0;
	if (s_tuples != nullptr && (n = paywall::parse_tuples(ctx, s_tuples, tuples)) < 0)
		return 0;
	if (*pids == '\0')
		return 0;
	const int64_t now = whole_seconds(t);
	// Stops at the first live identifier: "not every call returned true".
	return !paywall::for_each_pid(pids, [&](const char *p, size_t len) {
		return !paywall::holds_live(tuples, n, p, len, now);
	});
}

ZCL_BOOL zmod_denied(ZRT_CTX ctx, ZCL_STRING s_tuples, ZCL_TIME t, ZCL_STRING pids)
{
	if (pids == nullptr || *pids == '\0')
		return 0;
	tuple tuples[MAX_TUPLES];
	int n = 0;
	if (s_tuples != nullptr && (n = paywall::parse_tuples(ctx, s_tuples, tuples)) < 0)
		return 0;
	const int64_t now = whole_seconds(t);
	return paywall::for_each_pid(pids, [&](const char *p, size_t len) {
		return paywall::holds_live(tuples, n, p, len, now);
	});
}

}  // extern "C"
