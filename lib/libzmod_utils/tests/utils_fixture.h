// The utils module as the test programs reach it: one load per process, members by
// name, and a way to read what a call did to its task.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zmod_utils_if.h"
#include "zt_host.h"

namespace utils_test {

inline const zt::host::Module &M()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_UTILS, "utils");
}

template <class F>
F *Fn(const char *member)
{
	F *f = M().Fn<F>(member);
	EXPECT_NE(f, nullptr) << member;
	return f;
}

// The task's newest failure since `before` failures, "" when none came.
inline std::string NewFailure(const zt::host::Task &t, size_t before)
{
	return t.failures().size() > before ? t.failures().back() : "";
}

}  // namespace utils_test
