// The paywall module loaded into the test host, its table as ZCL calls it, and helpers
// for UTC times and expected texts.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "zmod_paywall_if.h"
#include "zt_host.h"

namespace paywall_test {

using zt::host::Module;
using zt::host::Task;

inline const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_PAYWALL, "paywall");
}

struct Fn {
	const Module &m = Mod();
#define PAYWALL_FN(name) td_paywall_##name *name = m.Fn<td_paywall_##name>(#name)
	PAYWALL_FN(clean_tuples);
	PAYWALL_FN(id_exists);
	PAYWALL_FN(tuple_count);
	PAYWALL_FN(tuple_expiry);
	PAYWALL_FN(add_tuple);
	PAYWALL_FN(make_tuples);
	PAYWALL_FN(authorize);
	PAYWALL_FN(denied);
	PAYWALL_FN(monthly);
	PAYWALL_FN(weekly);
	PAYWALL_FN(daily);
	PAYWALL_FN(re_match);
	PAYWALL_FN(regsub);
	PAYWALL_FN(regsuball);
#undef PAYWALL_FN
};

// A STRING result: none for NULL.
inline std::optional<std::string> Text(const char *s)
{
	if (s == nullptr)
		return std::nullopt;
	return std::string(s);
}

// Seconds since the epoch of a UTC wall-clock time.
inline double Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
	struct tm tm = {};
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	return static_cast<double>(timegm(&tm));
}

// `n` well-formed items (i0,1000),(i1,1001)...
inline std::string Items(int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out +=
		    (i ? ",(i" : "(i") + std::to_string(i) + "," + std::to_string(1000 + i) + ")";
	return out;
}

}  // namespace paywall_test
