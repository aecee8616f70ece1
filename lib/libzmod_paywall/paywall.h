// The paywall module's tuple lists: parsing, cleaning and writing the text form
// "(id,ts),(id,ts)" on the task workspace.
#pragma once

#include <stdint.h>

#include "host/host.h"

namespace paywall {

constexpr int MAX_TUPLES = 128;

struct tuple {
	const char *id;  // NUL-terminated, on the task workspace (or the caller's)
	int64_t ts;      // expiry, whole seconds since the epoch; live while ts > now
};

// The tuples of `input` into tuples[0 .. MAX_TUPLES), ids copied onto the workspace.
// Returns their number, or -1 (and a "format error" debug record) for a malformed list.
// Precondition: `input` is not NULL.
int parse_tuples(ZRT_CTX ctx, const char *input, tuple *tuples);
// Sorts tuples[0 .. n) by id and expiry, drops every tuple not live at `ts` and keeps
// per id only the latest expiry; returns the new count. Precondition: n <= MAX_TUPLES.
int clean_tuples(tuple *tuples, int n, int64_t ts);
// The cleaning order: ids byte-wise, then ascending expiry.
bool cmp_tuples(const tuple &a, const tuple &b);
// The text form on the workspace; items that do not fit are dropped from the first one
// that does not on. NULL when no workspace byte is free.
const char *serialize_tuples(ZRT_CTX ctx, const tuple *tuples, int n);

// TIME arguments in whole seconds, truncated towards zero (NaN as 0, saturated at the
// ends of the 64-bit range).
int64_t whole_seconds(double t);

// A debug record on the task's transaction log, or the global log without one.
void debug_log(ZRT_CTX ctx, const char *fmt, ...) ZT_PRINTF(2, 3);

}  // namespace paywall
