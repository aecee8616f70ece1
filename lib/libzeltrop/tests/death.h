// Helpers for tests that end the process through the assertion reporter.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace zeltrop_test {

// `text` as a POSIX extended regular expression that matches it literally.
inline std::string Literal(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
			out += '\\';
		out += c;
	}
	return out;
}

// The whole of standard error is exactly `text`.
inline std::string Exact(const std::string &text)
{
	return "^" + Literal(text) + "$";
}

// The report of an assertion raised in file `file` at an unknown line.
inline std::string AssertReport(const std::string &func, const std::string &file,
				const std::string &cond)
{
	return "^" + Literal("Assert error in " + func + "(), " + file + " line ") + "[0-9]+" +
	       Literal(":\n  Condition(" + cond + ") not true.\n") + "$";
}

// Death tests re-run the test program, so that a child never inherits another
// thread's state from a fork.
class DeathTest : public ::testing::Test {
protected:
	void SetUp() override { ::testing::GTEST_FLAG(death_test_style) = "threadsafe"; }
};

}  // namespace zeltrop_test
