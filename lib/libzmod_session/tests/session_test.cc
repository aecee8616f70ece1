// The session idle timeout through the session module's table: a fresh session, one
// with its own timeout, and a client task without a session.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "load_check.h"
#include "zmod_session_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Task;

struct Fn {
	const Module &m = Module::LoadOnce(ZT_MODULE_SESSION, "session");
	td_session_set_timeout_idle *set = m.Fn<td_session_set_timeout_idle>("set_timeout_idle");
	td_session_get_timeout_idle *get = m.Fn<td_session_get_timeout_idle>("get_timeout_idle");
	td_session_is_timeout_set *is_set = m.Fn<td_session_is_timeout_set>("is_timeout_set");
};

TEST(SessionModule, LoadsBoundFromTheProcessAlone)
{
	ASSERT_NE(zt::testing::LoadNow(ZT_MODULE_SESSION), nullptr);
	const std::string dynamic =
	    zt::testing::CommandOutput(std::string("readelf -d '") + ZT_MODULE_SESSION + "'");
	for (const char *lib : {"libzeltropapi", "libunwind"})
		EXPECT_EQ(dynamic.find(lib), std::string::npos) << lib;
	const Fn f;
	for (const char *member : {"set_timeout_idle", "get_timeout_idle", "is_timeout_set"})
		EXPECT_EQ(f.m.Restriction(member), ZCL_MET_TASK_C) << member;
}

TEST(SessionModule, FreshSessionFollowsTheHostParameterUntilSet)
{
	const Fn f;
	Task t(ZCL_MET_RECV);
	EXPECT_FALSE(f.is_set(t.ctx()));
	// Unset, the session's own value is the host's NaN, not the parameter.
	EXPECT_TRUE(isnan(f.get(t.ctx())));

	f.set(t.ctx(), 7.5);
	EXPECT_TRUE(f.is_set(t.ctx()));
	EXPECT_EQ(f.get(t.ctx()), 7.5);
	EXPECT_EQ(t.session()->timeout_idle, 7.5);

	// A later subroutine of the same request sees the session's value.
	t.SetMethod(ZCL_MET_DELIVER);
	EXPECT_TRUE(f.is_set(t.ctx()));
	EXPECT_EQ(f.get(t.ctx()), 7.5);
}

TEST(SessionModule, WithoutASessionTheParameterAppliesAndNothingChanges)
{
	const Fn f;
	zt::host::ScopedParams params([](struct params *p) { p->timeout_idle = 12; });
	Task t(ZCL_MET_RECV);
	t.SetSession(false);
	ASSERT_EQ(t.ctx()->sp, nullptr);
	f.set(t.ctx(), 3);
	EXPECT_FALSE(f.is_set(t.ctx()));
	EXPECT_EQ(f.get(t.ctx()), 12);
	EXPECT_TRUE(isnan(t.session()->timeout_idle));

	t.SetSession(true);
	EXPECT_FALSE(f.is_set(t.ctx()));
	f.set(t.ctx(), 3);
	EXPECT_EQ(f.get(t.ctx()), 3);
}

}  // namespace
