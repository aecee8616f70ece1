// The exporter's records, traceparent validation and generation through the otel
// module's table, with and without a transaction log.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "otel_fixture.h"

namespace otel_test {
namespace {

// Calls the otel module through the fixture's Fn table and checks both the returned values and the
// records written. One table of calls and expected records runs twice, with a transaction log and
// without one, where the same text must reach the global log. The remaining tests cover the loose
// validation and then generate(): random values, values continuing a parent such as kParent,
// refused parents and the exact workspace needed. Results are mostly copied into std::string,
// since the originals live on the task's workspace.
const char kParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// One call and the single record it must produce, whether the arguments are accepted or refused.
struct RecordRow {
	const char *what;
	std::function<void(const Fn &, ZRT_CTX)> call;
	enum zsl_tag_e tag;
	std::string text;
};

// The "log" row has the clock in its text: 1700000000.25 printed with %f gives 1700000000.250000,
// so a test using these rows must set that time first. "code2" passes the first-letter check and
// is refused at the '2', while a null attribute value is written as nothing after the '='.
std::vector<RecordRow> RecordRows()
{
	return {
	    {"log", [](const Fn &f, ZRT_CTX c) { f.log(c, "cache miss"); }, SLT_ZCL_Log,
	     "otel-log: 1700000000.250000 cache miss"},
	    {"log empty", [](const Fn &f, ZRT_CTX c) { f.log(c, ""); }, SLT_ZCL_Error,
	     "otel.log(): Error, empty message"},
	    {"log NULL", [](const Fn &f, ZRT_CTX c) { f.log(c, nullptr); }, SLT_ZCL_Error,
	     "otel.log(): Error, empty message"},
	    {"route", [](const Fn &f, ZRT_CTX c) { f.route(c, "/api/{id}"); }, SLT_ZCL_Log,
	     "otel-route: /api/{id}"},
	    {"route empty", [](const Fn &f, ZRT_CTX c) { f.route(c, nullptr); }, SLT_ZCL_Error,
	     "otel.route(): Error, empty route"},
	    {"attribute", [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, "status.code", "200"); },
	     SLT_ZCL_Log, "otel-attribute: status.code=200"},
	    {"attribute every allowed character",
	     [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, "a-b.c_z", nullptr); }, SLT_ZCL_Log,
	     "otel-attribute: a-b.c_z="},
	    {"attribute empty", [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, "", "v"); },
	     SLT_ZCL_Error, "otel.set_attribute(): Error, empty attribute"},
	    {"attribute NULL", [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, nullptr, "v"); },
	     SLT_ZCL_Error, "otel.set_attribute(): Error, empty attribute"},
	    {"attribute upper case",
	     [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, "Status", "v"); }, SLT_ZCL_Error,
	     "otel.set_attribute(): Error, attribute must start with a lower-case letter"},
	    {"attribute starting with a dot",
	     [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, ".a", "v"); }, SLT_ZCL_Error,
	     "otel.set_attribute(): Error, attribute must start with a lower-case letter"},
	    {"attribute digit", [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, "code2", "v"); },
	     SLT_ZCL_Error, "otel.set_attribute(): Error, invalid character '2' in attribute"},
	    {"attribute blank", [](const Fn &f, ZRT_CTX c) { f.set_attribute(c, "a b", "v"); },
	     SLT_ZCL_Error, "otel.set_attribute(): Error, invalid character ' ' in attribute"},
	    {"disable logging", [](const Fn &f, ZRT_CTX c) { f.disable_logging(c); }, SLT_ZCL_Log,
	     "otel-logging: false"},
	    {"disable tracing", [](const Fn &f, ZRT_CTX c) { f.disable_tracing(c); }, SLT_ZCL_Log,
	     "otel-tracing: false"},
	};
}

TEST(Records, OnTheTransactionLog)
{
	Fn f;
	for (const auto &row : RecordRows()) {
		Task task(ZCL_MET_RECV);
		task.SetNow(1700000000.25);
		row.call(f, task.ctx());
		// Exactly one record: a refused call must stop after its error and not write the normal
		// record as well. It is an ASSERT because element 0 is read next.
		ASSERT_EQ(task.log().size(), 1u) << row.what;
		EXPECT_EQ(task.log()[0].tag, row.tag) << row.what;
		EXPECT_EQ(task.log()[0].text, row.text) << row.what;
		// Bad arguments are only logged; they do not fail the task.
		EXPECT_FALSE(task.failed()) << row.what;
	}
}

TEST(Records, OnTheGlobalLogWithoutATransactionLog)
{
	Fn f;
	for (const auto &row : RecordRows()) {
		Task task(ZCL_MET_INIT);
		task.SetNow(1700000000.25);
		task.SetTransactionLog(false);
		// The global log outlives the task, so it is emptied before each row to leave only this
		// call's record.
		zt::host::ClearGlobalLog();
		row.call(f, task.ctx());
		auto global = zt::host::GlobalLog();
		ASSERT_EQ(global.size(), 1u) << row.what;
		EXPECT_EQ(global[0].tag, row.tag) << row.what;
		EXPECT_EQ(global[0].text, row.text) << row.what;
		EXPECT_TRUE(task.log().empty()) << row.what;
	}
}

TEST(Validate, LooserThanW3C)
{
	const std::string ok = kParent;
	// The accepted rows show what is not looked at: letter case, text after character 55, version
	// ff and all-zero ids. Each refused row breaks one place: the length (54 characters), the dash
	// at 35, a trace id digit at 10, a parent id digit at 40, the last flags digit at 54.
	const struct {
		std::string value;
		bool valid;
	} rows[] = {
	    {ok, true},
	    {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", true},
	    {ok + "-whatever", true},
	    {"ff-00000000000000000000000000000000-0000000000000000-ff", true},
	    {ok.substr(0, 54), false},
	    {ok.substr(0, 35) + "x" + ok.substr(36), false},
	    {ok.substr(0, 10) + "g" + ok.substr(11), false},
	    {ok.substr(0, 40) + "g" + ok.substr(41), false},
	    {ok.substr(0, 54) + "g", false},
	    {"", false},
	};
	Fn f;
	Task task(ZCL_MET_RECV);
	for (const auto &row : rows)
		EXPECT_EQ(f.validate(task.ctx(), row.value.c_str()) != 0, row.valid) << row.value;
	EXPECT_FALSE(f.validate(task.ctx(), nullptr));
	// Validation is silent, even for the values it refused.
	EXPECT_TRUE(task.log().empty());
}

TEST(Generate, FreshValue)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	std::vector<std::string> made, want;
	// A traceparent that is not given and one given as null both mean "no parent": neither may log
	// the "not valid" message.
	for (const auto &args :
	     {std::optional<const char *>(), std::optional<const char *>(nullptr)}) {
		const std::string v = f.generate(task.ctx(), args);
		EXPECT_TRUE(WellFormed(v)) << v;
		EXPECT_EQ(v.substr(53), "00");
		made.push_back(v);
		want.push_back("otel-context: " + v);
	}
	EXPECT_NE(made[0], made[1]);
	// Checked before the next generate() call, which would add a third record.
	EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), want);
	EXPECT_EQ(f.generate(task.ctx(), std::nullopt, true)[54], '1');
}

TEST(Generate, KeepsTheParentsTraceAndFlags)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	const std::string parent = kParent;
	const std::string v = f.generate(task.ctx(), kParent);
	EXPECT_TRUE(WellFormed(v)) << v;
	// The first 36 characters are the version, the trace id and the dashes around it; only the 16
	// span digits after them are replaced.
	EXPECT_EQ(v.substr(0, 36), parent.substr(0, 36));
	EXPECT_EQ(v.substr(52), parent.substr(52));
	EXPECT_NE(v.substr(36, 16), parent.substr(36, 16));
	EXPECT_EQ(
	    task.LogTexts(SLT_ZCL_Log),
	    (std::vector<std::string>{"otel-parent-context: " + parent, "otel-context: " + v}));
	// An explicit sample argument overrides the parent's flag in both directions: 01 becomes 00
	// here, and 00 becomes 01 below.
	EXPECT_EQ(f.generate(task.ctx(), kParent, false)[54], '0');
	const std::string sampled =
	    f.generate(task.ctx(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true);
	EXPECT_EQ(sampled.substr(53), "01");
}

// Peers refuse upper-case digits, extra characters, an all-zero trace id and version ff,
// and would start a new trace: generate() gives them only 55 lower-case characters.
TEST(Generate, GivesPeersOnlyValuesTheyTake)
{
	Fn f;
	const std::string parent = kParent;
	const struct {
		std::string given;
		bool kept;  // the trace id carries over
	} rows[] = {
	    {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", true},
	    {parent + "-extra", true},
	    {parent + "x", true},
	    {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
	    {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
	    {"FF-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
	    {parent.substr(0, 54), false},
	};
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		const std::string v = f.generate(task.ctx(), row.given.c_str());
		EXPECT_TRUE(WellFormed(v)) << row.given << " gave " << v;
		if (row.kept) {
			EXPECT_EQ(v.substr(3, 32), parent.substr(3, 32)) << row.given;
			// The record quotes the parent as it was given, before it is cut to 55 characters and
			// put in lower case.
			EXPECT_EQ(task.LogTexts(SLT_ZCL_Log).at(0),
				  "otel-parent-context: " + row.given);
		} else {
			// A refused parent must not leak its trace id into the new value, even where the id
			// itself was well formed, as with version ff.
			EXPECT_NE(v.substr(3, 32), row.given.substr(3, 32)) << row.given;
			EXPECT_EQ(
			    task.LogTexts(SLT_ZCL_Log).at(0),
			    "otel.generate(): Error, traceparent not valid, generating a new one");
		}
	}
}

TEST(Generate, OutOfWorkspaceFailsTheTask)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	// 40 bytes are too few for the 56 that a value and its NUL take, so the allocation fails even
	// though the parent is valid.
	task.WsLeave(40);
	EXPECT_EQ(f.generate(task.ctx(), kParent), nullptr);
	EXPECT_EQ(task.failures(), std::vector<std::string>{"otel.generate(): Out of workspace"});
}

// A value and its NUL take 56 bytes of workspace, whether fresh or from a parent that
// runs on past its 55 characters.
TEST(Generate, FitsInExactlyItsOwnWorkspace)
{
	Fn f;
	// 155 characters, to show that the allocation does not grow with the parent's length.
	const std::string long_parent = std::string(kParent) + std::string(100, '-');
	const struct {
		unsigned left;
		std::optional<const char *> parent;
		bool made;
	} rows[] = {
	    {56, std::nullopt, true},
	    {55, std::nullopt, false},
	    {56, kParent, true},
	    {55, kParent, false},
	    {56, long_parent.c_str(), true},
	    {55, long_parent.c_str(), false},
	};
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		task.WsLeave(row.left);
		const char *v = f.generate(task.ctx(), row.parent);
		const std::string what =
		    std::to_string(row.left) + " " + row.parent.value_or("none");
		EXPECT_EQ(v != nullptr, row.made) << what;
		// The task fails exactly when no value came back.
		EXPECT_EQ(task.failed(), !row.made) << what;
		if (v != nullptr) {
			EXPECT_TRUE(WellFormed(v)) << what;
		}
	}
}

TEST(Generate, WithoutATransactionLogRecordsGoToTheGlobalLog)
{
	Fn f;
	Task task(ZCL_MET_INIT);
	task.SetTransactionLog(false);
	zt::host::ClearGlobalLog();
	const std::string v = f.generate(task.ctx(), kParent);
	auto global = zt::host::GlobalLog();
	// Two records in order: the parent first, then the value made from it.
	ASSERT_EQ(global.size(), 2u);
	EXPECT_EQ(global[0].text, std::string("otel-parent-context: ") + kParent);
	EXPECT_EQ(global[1].text, "otel-context: " + v);
	EXPECT_EQ(global[1].tag, SLT_ZCL_Log);
}

// Each digit is the low nibble of one byte of a draw, so all sixteen appear and their
// counts stay near even over many values.
TEST(Generate, DigitsAreEvenlySpread)
{
	Fn f;
	// Every value stays on the one task's workspace: 2000 values of 56 bytes take at least 112000
	// bytes, hence the 1 MiB.
	Task task(ZCL_MET_RECV, 1 << 20);
	int counts[16] = {};
	for (int i = 0; i < 2000; i++) {
		const std::string v = f.generate(task.ctx());
		// Only the 32 trace id and 16 span id digits are random; the version and flags are fixed
		// and would skew the counts. 2000 values give 96000 digits, and 'c' is counted at index
		// 'c' - 'a' + 10 = 12.
		for (char c : v.substr(3, 32) + v.substr(36, 16))
			counts[c <= '9' ? c - '0' : c - 'a' + 10]++;
	}
	for (int n : counts) {
		// The standard deviation of a count is about 75 (the root of 96000 * 1/16 * 15/16), so a
		// margin of 500 is more than six of them and chance failures are very rare.
		EXPECT_GT(n, 5500);  // 96000 digits: 6000 expected each
		EXPECT_LT(n, 6500);
	}
}

}  // namespace
}  // namespace otel_test
