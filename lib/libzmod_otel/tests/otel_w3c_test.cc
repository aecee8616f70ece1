// generate()'s values judged by OpenTelemetry's W3C Trace Context propagator (a small Go
// program built with the tests): every value is taken, and a parent's trace id and flags
// carry over unless the call sets the sampled flag.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "otel_fixture.h"
#include "run_program.h"
#include "temp_dir.h"

namespace otel_test {
namespace {

struct Case {
	std::optional<const char *> parent;
	std::optional<bool> sample;
	std::string trace;  // the trace id the peer must see, "" for a fresh one
	std::string flags;  // the flags the peer must see
};

TEST(OtelW3C, GeneratedValuesAreTakenByOpenTelemetry)
{
	const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736";
	const std::string parent = "00-" + id + "-00f067aa0ba902b7-01";
	const std::string upper = "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-00";
	const std::string longer = parent + "-vendor";
	const std::string zero = "00-00000000000000000000000000000000-00f067aa0ba902b7-01";
	const std::vector<Case> cases = {
	    {std::nullopt, std::nullopt, "", "00"},   {std::nullopt, true, "", "01"},
	    {parent.c_str(), std::nullopt, id, "01"}, {parent.c_str(), false, id, "00"},
	    {upper.c_str(), std::nullopt, id, "00"},  {upper.c_str(), true, id, "01"},
	    {longer.c_str(), std::nullopt, id, "01"}, {zero.c_str(), std::nullopt, "", "00"},
	};
	Fn f;
	Task task(ZCL_MET_RECV);
	zt::testing::TempDir dir("otel-w3c");
	std::vector<std::string> made;
	{
		std::ofstream out(dir.file("values"));
		for (const auto &c : cases) {
			made.push_back(f.generate(task.ctx(), c.parent, c.sample));
			out << made.back() << "\n";
		}
	}
	auto r = RunProgram(OTEL_W3C_CHECK, dir.path(), {dir.file("values")});
	ASSERT_EQ(r.code, 0) << r.err;
	std::istringstream lines(r.out);
	for (size_t i = 0; i < cases.size(); i++) {
		std::string line;
		ASSERT_TRUE(std::getline(lines, line)) << made[i];
		ASSERT_NE(line, "invalid") << made[i];
		std::istringstream fields(line);
		std::string trace, span, flags;
		fields >> trace >> span >> flags;
		EXPECT_EQ(trace, made[i].substr(3, 32)) << made[i];
		EXPECT_EQ(span, made[i].substr(36, 16)) << made[i];
		if (!cases[i].trace.empty()) {
			EXPECT_EQ(trace, cases[i].trace) << made[i];
		} else if (cases[i].parent) {
			EXPECT_NE(trace, std::string(*cases[i].parent).substr(3, 32)) << made[i];
		}
		EXPECT_EQ(flags, cases[i].flags) << made[i];
	}
}

}  // namespace
}  // namespace otel_test
