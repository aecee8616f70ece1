// Tuple lists through the module's table: the text form and its format errors, cleaning,
// adding and making tuples, and the access checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paywall_fixture.h"

namespace paywall_test {
namespace {

// Calls the tuple functions through the pointers that Fn looks up, on a Task that supplies the
// workspace and collects the log. The table-driven tests make a new Task for each row, so log
// records and used workspace do not carry over from one row to the next. A malformed list mostly
// looks like an empty one in the results, so the parsing tests compare the debug log as well. Text
// keeps a NULL result apart from an empty list.
const std::string kErr = "zmod_paywall: parse_tuples format error ";
// Making tuples logs the same text as adding one, function name included, so both capacity tests
// share this constant.
const std::string kCapacity = "zmod_paywall: zmod_add_tuple: Tuple capacity exceeded.";

struct ParseRow {
	std::string list;
	int count;  // tuples parsed, or 0 for a malformed list
	int error;  // format error code, 0 for none
};

class ParseTest : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseTest, CountsOrNamesTheFormatError)
{
	const ParseRow &row = GetParam();
	Fn f;
	Task task(ZCL_MET_RECV);
	EXPECT_EQ(f.tuple_count(task.ctx(), row.list.c_str()), row.count);
	std::vector<std::string> want;
	if (row.error != 0)
		want.push_back(kErr + std::to_string(row.error));
	// Compares the whole log: a good list must leave no record, and a bad one exactly one, because
	// parsing stops at the first error.
	EXPECT_EQ(task.LogTexts(SLT_Debug), want);
}

// The code tells where parsing stopped. "(a1)" has no comma at all (3), while in "(a,1),x" the
// separator is consumed and x is then not an opening parenthesis (1). " +5" passes because
// strtoumax skips blanks and takes a sign. With 129 items the last one finds the array full (2),
// and the count is 0 rather than 128.
INSTANTIATE_TEST_SUITE_P(Lists, ParseTest,
			 testing::Values(ParseRow{"", 0, 0}, ParseRow{"(a,100),(b,200)", 2, 0},
					 ParseRow{"(a,0)", 0, 4}, ParseRow{"(a,)", 0, 4},
					 ParseRow{"a,1", 0, 1}, ParseRow{"(a1)", 0, 3},
					 ParseRow{"(a,1])", 0, 5}, ParseRow{"(a,1)x", 0, 6},
					 ParseRow{"(a,1),x", 0, 1}, ParseRow{"(a,-1)", 0, 4},
					 // Read unsigned: 2^64 - 1 is -1 as a signed number.
					 ParseRow{"(a,18446744073709551615)", 0, 4},
					 ParseRow{"(a,9223372036854775807)", 1, 0},
					 ParseRow{"(a, +5)", 1, 0}, ParseRow{"(,5)", 1, 0},
					 ParseRow{"((a,5)", 1, 0}, ParseRow{Items(128), 128, 0},
					 ParseRow{Items(129), 0, 2}));

TEST(Tuples, AnIdMayHoldParentheses)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	// An id is everything between the opening parenthesis and the next comma, so here it is "(a".
	EXPECT_TRUE(f.id_exists(task.ctx(), "((a,5)", "(a"));
	EXPECT_FALSE(f.id_exists(task.ctx(), "((a,5)", "a"));
	EXPECT_FALSE(f.id_exists(task.ctx(), nullptr, "a"));
	EXPECT_FALSE(f.id_exists(task.ctx(), "(a,5)", nullptr));
	// The tuple before the stray x was already read, but one error makes the whole list count as
	// empty.
	EXPECT_FALSE(f.id_exists(task.ctx(), "(a,5)x", "a"));
	// Expired tuples still exist.
	EXPECT_TRUE(f.id_exists(task.ctx(), "(b,1),(a,5)", "b"));
}

TEST(Tuples, CountAndExpiryAreAsParsed)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	EXPECT_EQ(f.tuple_count(task.ctx(), "(a,1),(a,2)"), 2);
	EXPECT_EQ(f.tuple_count(task.ctx(), nullptr), 0);
	// The first tuple in the text decides. Sorting first would put (a,10) in front and give 10.
	EXPECT_EQ(f.tuple_expiry(task.ctx(), "(b,5),(a,10)"), 5);
	EXPECT_EQ(f.tuple_expiry(task.ctx(), nullptr), -1);
	EXPECT_EQ(f.tuple_expiry(task.ctx(), ""), -1);
	EXPECT_EQ(f.tuple_expiry(task.ctx(), "(a,5"), -1);
}

struct CleanRow {
	const char *list;
	double t;
	std::optional<std::string> want;
};

TEST(Tuples, CleanSortsDropsExpiredAndKeepsTheLatestPerId)
{
	// At 7, (b,5) goes because 5 <= 7, and of the two a tuples only the later stays. At 20 even
	// (a,20) goes, since an expiry equal to the time has passed. A malformed list gives an empty
	// text, a NULL one gives NULL.
	const CleanRow rows[] = {
	    {"(b,5),(a,10),(a,20)", 7, "(a,20)"},
	    {"(b,5),(a,10),(a,20)", 0, "(a,20),(b,5)"},
	    {"(b,5),(a,10),(a,20)", 20, ""},
	    // Byte-wise: upper case before lower case, a prefix before its longer ids.
	    {"(b,9),(ab,9),(B,9),(a,9)", 0, "(B,9),(a,9),(ab,9),(b,9)"},
	    {"(a,5)x", 0, ""},
	    {nullptr, 0, std::nullopt},
	    // TIME is truncated towards zero: 9.9 leaves the tuple of 10 live.
	    {"(a,10)", 9.9, "(a,10)"},
	};
	Fn f;
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		EXPECT_EQ(Text(f.clean_tuples(task.ctx(), row.list, row.t)), row.want)
		    << (row.list ? row.list : "(null)") << " at " << row.t;
	}
}

struct AddRow {
	const char *list;
	const char *id;
	double ts;
	std::optional<std::string> want;
};

TEST(Tuples, AddKeepsTheLatestExpiryPerIdInOrder)
{
	// Adding cleans against time 0, not the current time, so (c,1) stays. A malformed list is
	// replaced by the new tuple alone.
	const AddRow rows[] = {
	    {nullptr, "a", 100, "(a,100)"},   {"(a,100)", "a", 50, "(a,100)"},
	    {"(a,100)", "a", 150, "(a,150)"}, {"(c,1)", "b", 7, "(b,7),(c,1)"},
	    {"(c,1)x", "b", 7, "(b,7)"},      {"(c,1)", "", 7, "(,7),(c,1)"},
	    {"(c,1)", nullptr, 7, "(c,1)"},
	};
	Fn f;
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		EXPECT_EQ(Text(f.add_tuple(task.ctx(), row.list, row.id, row.ts)), row.want)
		    << (row.list ? row.list : "(null)") << " + " << (row.id ? row.id : "(null)");
	}
}

TEST(Tuples, AddStopsAtCapacityWithARecord)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	const std::string full = Items(128);
	// Compares pointers: a refused add returns its argument itself, not a copy. The capacity check
	// comes before duplicates are merged, so an id already in a full list is refused too.
	EXPECT_EQ(f.add_tuple(task.ctx(), full.c_str(), "z", 5000), full.c_str());
	EXPECT_EQ(task.LogTexts(SLT_Debug), std::vector<std::string>{kCapacity});
	const std::string almost = Items(127);
	EXPECT_EQ(f.tuple_count(task.ctx(), f.add_tuple(task.ctx(), almost.c_str(), "z", 5000)),
		  128);
}

// A comma in an id would make the written list unreadable and take every entitlement
// the visitor holds with it.
TEST(Tuples, AddRefusesAnIdHoldingAComma)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	const char *list = "(a,500)";
	EXPECT_EQ(f.add_tuple(task.ctx(), list, "b,c", 600), list);
	EXPECT_EQ(
	    task.LogTexts(SLT_Debug),
	    std::vector<std::string>{"zmod_paywall: zmod_add_tuple: Tuple id holds a comma."});
	EXPECT_TRUE(f.authorize(task.ctx(), list, 100, "a"));
}

struct MakeRow {
	const char *list;
	double t;
	const char *pids;
	const char *ttl;
	std::optional<std::string> want;
};

TEST(Tuples, MakeAddsOneTupleForEachIdentifier)
{
	// A ttl of 0, or none, gives expiry 1000, which is not after the time 1000, so the new tuple
	// is cleaned away at once. A shorter new expiry does not replace (x,5000). Without identifiers
	// the list comes back as passed, not even cleaned.
	const MakeRow rows[] = {
	    {nullptr, 1000, "x,,y", "60", "(x,1060),(y,1060)"},
	    {nullptr, 1000, "x,", "60", "(,1060),(x,1060)"},
	    {nullptr, 1000, ",,x", "60", "(x,1060)"},
	    {"(old,900),(keep,2000)", 1000, "x", "60", "(keep,2000),(x,1060)"},
	    {"(x,5000)", 1000, "x", "60", "(x,5000)"},
	    {nullptr, 1000, "x", "0", ""},
	    {nullptr, 1000, "x", "-5", ""},
	    {nullptr, 1000, "x", nullptr, ""},
	    // Taken as a 32-bit number: 2^32 + 60 adds 60.
	    {nullptr, 1000, "x", "4294967356", "(x,1060)"},
	    {"(a,5)x", 1000, "x", "60", "(x,1060)"},
	    {"(c,5000)", 1000, nullptr, "60", "(c,5000)"},
	};
	Fn f;
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		EXPECT_EQ(Text(f.make_tuples(task.ctx(), row.list, row.t, row.pids, row.ttl)),
			  row.want)
		    << (row.pids ? row.pids : "(null)") << " ttl "
		    << (row.ttl ? row.ttl : "(null)");
	}
}

// The text form holds expiries of 1 and later only: a made tuple that expires before
// then cannot be written without making the whole list unreadable, and with it every
// entitlement the visitor already held.
TEST(Tuples, MadeListsReadBackWhateverTheTime)
{
	// The last cleaning uses the later of the time and 0. -60 + 60 = 0 is dropped, and -59 + 60 =
	// 1 is the smallest expiry kept.
	const MakeRow rows[] = {
	    {"(a,5000)", -1000, "x", "60", "(a,5000)"},
	    {"(a,5000)", -60, "x", "60", "(a,5000)"},
	    {"(a,5000)", -59, "x", "60", "(a,5000),(x,1)"},
	    {nullptr, -1000, "x", "2000", "(x,1000)"},
	};
	Fn f;
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		const char *made = f.make_tuples(task.ctx(), row.list, row.t, row.pids, row.ttl);
		EXPECT_EQ(Text(made), row.want) << "at " << row.t << " ttl " << row.ttl;
		EXPECT_EQ(f.tuple_count(task.ctx(), made),
			  f.tuple_count(task.ctx(), row.want ? row.want->c_str() : ""));
		EXPECT_EQ(task.LogTexts(SLT_Debug), std::vector<std::string>{}) << "at " << row.t;
	}
}

TEST(Tuples, MakeStopsAtCapacityWithARecord)
{
	Fn f;
	Task task(ZCL_MET_RECV);
	std::string pids;
	for (int i = 0; i < 130; i++)
		pids += "p" + std::to_string(i) + ",";
	pids.pop_back();
	// 100 items leave room for p0 to p27. p28 ends the loop, so there is one record although 102
	// identifiers found no room.
	const char *out = f.make_tuples(task.ctx(), Items(100).c_str(), 10, pids.c_str(), "60");
	EXPECT_EQ(f.tuple_count(task.ctx(), out), 128);
	EXPECT_EQ(task.LogTexts(SLT_Debug), std::vector<std::string>{kCapacity});
}

struct AccessRow {
	const char *list;
	double t;
	const char *pids;
	bool authorize;
	bool denied;
};

TEST(Tuples, AuthorizeWantsOneLiveIdDeniedWantsAll)
{
	// A malformed list makes both answers false, and so does an empty identifier text. The
	// trailing comma in "a," asks for an empty identifier too, which (,60) satisfies.
	const AccessRow rows[] = {
	    {"(a,50)", 40, "b,a", true, false},
	    {"(a,50)", 50, "b,a", false, false},  // expiry is exclusive
	    {"(a,50),(b,60)", 10, "a,b", true, true},
	    {"(a,50)", 10, "a,b", true, false},
	    {"(a,50)", 10, "", false, false},
	    {"(a,50)", 10, nullptr, true, false},  // no id list: authorized
	    {"(a,50)x", 10, "a", false, false},
	    {nullptr, 10, "a", false, false},
	    {"(a,50),(,60)", 10, "a,", true, true},
	    {"(a,50)", 10, ",,a", true, true},
	};
	Fn f;
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		const std::string what = std::string(row.list ? row.list : "(null)") + " " +
					 (row.pids ? row.pids : "(null)") + " at " +
					 std::to_string(row.t);
		EXPECT_EQ(f.authorize(task.ctx(), row.list, row.t, row.pids) != 0, row.authorize)
		    << what;
		EXPECT_EQ(f.denied(task.ctx(), row.list, row.t, row.pids) != 0, row.denied) << what;
	}
}

TEST(Tuples, ShortWorkspaceDropsTrailingItemsNoneGivesNull)
{
	Fn f;
	const std::string full = "(a,1),(b,2),(c,3)";
	std::vector<std::string> seen;
	for (unsigned left = 0; left < 64; left++) {
		Task task(ZCL_MET_RECV);
		task.WsLeave(left);
		auto got = Text(f.clean_tuples(task.ctx(), full.c_str(), 0));
		if (!got)
			continue;
		// Whole items from the front only.
		EXPECT_TRUE(*got == "" || *got == "(a,1)" || *got == "(a,1),(b,2)" || *got == full)
		    << *got << " with " << left << " bytes";
		// Notes a result only when it changes, so the comparison below also proves that more
		// workspace never yields a shorter list.
		if (seen.empty() || seen.back() != *got)
			seen.push_back(*got);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"", "(a,1)", "(a,1),(b,2)", full}));
	Task empty(ZCL_MET_RECV);
	// Even an empty list needs one byte for its NUL, so both calls give NULL; adding does not fall
	// back to the old list.
	empty.WsLeave(0);
	EXPECT_EQ(f.clean_tuples(empty.ctx(), "", 0), nullptr);
	EXPECT_EQ(f.add_tuple(empty.ctx(), "(a,1)", "b", 5), nullptr);
}

TEST(Tuples, FormatErrorsGoToTheGlobalLogWithoutATransactionLog)
{
	Fn f;
	Task task(ZCL_MET_INIT);
	task.SetTransactionLog(false);
	// Emptied first so that the single record expected below can only come from this call.
	zt::host::ClearGlobalLog();
	EXPECT_EQ(f.tuple_count(task.ctx(), "x"), 0);
	auto global = zt::host::GlobalLog();
	ASSERT_EQ(global.size(), 1u);
	EXPECT_EQ(global[0].tag, SLT_Debug);
	EXPECT_EQ(global[0].text, kErr + "1");
}

}  // namespace
}  // namespace paywall_test
