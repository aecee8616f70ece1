// The qtag module loaded into the test host, its table as ZCL calls it, and a fetch
// whose object receives the keys.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zmod_qtag_if.h"
#include "zt_host.h"

namespace qtag_test {

using zt::host::Fetch;
using zt::host::Object;
using zt::host::Task;

inline const zt::host::Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_QTAG, "qtag");
}

struct Fn {
	const zt::host::Module &m = Mod();
#define QTAG_FN(name) td_qtag_##name *name = m.Fn<td_qtag_##name>(#name)
	QTAG_FN(add_key);
	QTAG_FN(add_keys);
	QTAG_FN(add_hashed_keys);
	QTAG_FN(add_header);
	QTAG_FN(add_hashed_header);
	QTAG_FN(add_blob);
	QTAG_FN(add_tree_keys);
	QTAG_FN(purge);
	QTAG_FN(stat_real);
	QTAG_FN(stat_int);
	QTAG_FN(stat_flag);
	QTAG_FN(stat_header);
	QTAG_FN(purge_keys);
	QTAG_FN(purge_header);
	QTAG_FN(purge_blob);
	QTAG_FN(get_hashed_keys);
	td_qtag_namespace *namespace_ = m.Fn<td_qtag_namespace>("namespace");
	QTAG_FN(namespace_reset);
	QTAG_FN(purge_expr);
#undef QTAG_FN
	ZCL_ENUM E(const char *value) const
	{
		return m.Enum(value);
	}
};

// The module's PRIV_TASK slot is keyed by this address.
inline const char kSlotKey = 0;

// Starts every case with an empty key index.
class QtagTest : public ::testing::Test {
protected:
	void SetUp() override { zt::host::QtagReset(); }
	void TearDown() override { zt::host::QtagReset(); }
	Fn q;
};

// The keys the index saw, in order.
inline std::vector<std::string> Seen()
{
	std::vector<std::string> out;
	for (const auto &s : zt::host::QtagSeenKeys())
		out.push_back(s.key);
	return out;
}

inline std::optional<std::string> Text(const char *s)
{
	if (s == nullptr)
		return std::nullopt;
	return std::string(s);
}

}  // namespace qtag_test
