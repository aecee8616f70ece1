// Reading, keeping, deleting and listing headers: one row per head.
#include "ho_fixture.h"

namespace ho_test {
namespace {

// Each row gives a name, the head, the calls, the expected lines, then optionally the expected log
// texts and failures. Queries check their results inside the calls.
const Case kQueryCases[] = {
    // get.
    {"get returns the first of two",
     {"X: 1", "x: 2"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Get(1, "X")), Text("1")); },
     {"X: 1", "x: 2"}},
    {"get with a value pattern skips to the first match",
     {"X: a1", "X: b2", "X: b3"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Get(1, "x", "^b", true)), Text("b2")); },
     {"X: a1", "X: b2", "X: b3"}},
    {"get of a missing header returns def",
     {"X: 1"},
     [](Ho &h) {
	     // Both ways to reach the default: no header of that name, and a header whose value the
	     // pattern does not match.
	     EXPECT_EQ(Opt(h.Get(1, "Y", nullptr, false, "d")), Text("d"));
	     EXPECT_EQ(Opt(h.Get(2, "X", "^z", true, "d")), Text("d"));
     },
     {"X: 1"}},
    {"get with a bad value pattern",
     {"X: 1"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Get(1, "X", "(", true, "d")), std::nullopt); },
     {"X: 1"},
     {},
     {"Invalid value regex"}},
    {"get with the value pattern given unset",
     {"X: 1"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Get(1, "X", nullptr, true, "d")), std::nullopt); },
     {"X: 1"},
     {},
     {"Invalid value regex"}},
    {"get_regex matches names caseless, values exactly",
     {"X-A: Low", "x-b: low"},
     [](Ho &h) {
	     // "^X-" matches both names, but "^low" does not match "Low", so the search moves on to
	     // x-b.
	     EXPECT_EQ(Opt(h.GetRegex(1, "^X-", "^low", true)), Text("low"));
	     EXPECT_EQ(Opt(h.GetRegex(2, "^x-z", nullptr, false, "d")), Text("d"));
     },
     {"X-A: Low", "x-b: low"}},
    {"get_regex with a bad or missing name pattern",
     {"X: 1"},
     [](Ho &h) {
	     // A pattern that does not compile and one that is unset give the same failure, and the
	     // result is no string rather than the default "d". The third call has a good name
	     // pattern, so it gets as far as the value pattern.
	     EXPECT_EQ(Opt(h.GetRegex(1, "[", nullptr, false, "d")), std::nullopt);
	     EXPECT_EQ(Opt(h.GetRegex(2, nullptr, nullptr, false, "d")), std::nullopt);
	     EXPECT_EQ(Opt(h.GetRegex(3, "x", "(", true, "d")), std::nullopt);
     },
     {"X: 1"},
     {},
     {"Invalid name regex", "Invalid name regex", "Invalid value regex"}},
    {"get_name_regex copies the name",
     {"Host: h", "X-Long: v"},
     [](Ho &h) {
	     // Each pattern comes with a flag that says it was given. Site 1 selects by name, site 2
	     // by value alone, and site 3 by neither, which yields the first header. There is no
	     // default, so a miss is no string.
	     EXPECT_EQ(Opt(h.GetNameRegex(1, "^x-", true)), Text("X-Long"));
	     EXPECT_EQ(Opt(h.GetNameRegex(2, nullptr, false, "^v$", true)), Text("X-Long"));
	     EXPECT_EQ(Opt(h.GetNameRegex(3, nullptr, false)), Text("Host"));
	     EXPECT_EQ(Opt(h.GetNameRegex(4, "^y", true)), std::nullopt);
     },
     {"Host: h", "X-Long: v"}},
    {"get_name_regex with bad patterns",
     {"X: 1"},
     [](Ho &h) {
	     // The messages here differ from those of get_regex, so one row cannot stand for both.
	     EXPECT_EQ(Opt(h.GetNameRegex(1, "(", true)), std::nullopt);
	     EXPECT_EQ(Opt(h.GetNameRegex(2, nullptr, false, "(", true)), std::nullopt);
     },
     {"X: 1"},
     {},
     {"Bad name regex", "Bad value regex"}},
    // count.
    {"count in another letter case; empty and unset names",
     {"X-A: 1", "x-a: 2", "Y: 3"},
     [](Ho &h) {
	     // Empty and unset names count as zero without a failure. Letter case is ignored by the
	     // name as well as by the pattern, so "^[xy]" finds all three.
	     EXPECT_EQ(h.Count("X-a"), 2);
	     EXPECT_EQ(h.Count(""), 0);
	     EXPECT_EQ(h.Count(nullptr), 0);
	     EXPECT_EQ(h.CountRegex(1, "^[xy]"), 3);
     },
     {"X-A: 1", "x-a: 2", "Y: 3"}},
    {"count_regex with a bad pattern is -1",
     {"X: 1"},
     [](Ho &h) { EXPECT_EQ(h.CountRegex(1, "("), -1); },
     {"X: 1"},
     {},
     {"Invalid name regex"}},
    // keep and delete.
    {"keep hides every other header and write removes them",
     {"A: 1", "B: 2", "C: 3"},
     [](Ho &h) {
	     // Hiding takes effect at once: count and get miss A well before the write removes it.
	     h.Keep("b");
	     EXPECT_EQ(h.Count("A"), 0);
	     EXPECT_EQ(Opt(h.Get(1, "A", nullptr, false, "d")), Text("d"));
	     EXPECT_EQ(h.Count("B"), 1);
     },
     {"B: 2"}},
    {"a second keep makes that one visible again",
     {"A: 1", "B: 2", "C: 3"},
     [](Ho &h) {
	     // The first call hides C, and the second marks it and so brings it back. Hidden entries
	     // therefore have to stay in the list until the write; A stays hidden and is removed.
	     h.Keep("B");
	     h.Keep("C");
	     EXPECT_EQ(h.Count("C"), 1);
     },
     {"B: 2", "C: 3"}},
    {"keep with an empty name still switches keep mode on",
     {"A: 1"},
     [](Ho &h) {
	     // Nothing matches the empty name, so no header is marked, and the write empties the head.
	     h.Keep("");
	     EXPECT_EQ(h.Count("A"), 0);
     },
     {}},
    {"keep_regex keeps the matching names",
     {"X-1: a", "Y: b", "x-2: c"},
     [](Ho &h) { h.KeepRegex(1, "^x-"); },
     {"X-1: a", "x-2: c"}},
    {"keep_regex with a bad pattern",
     {"A: 1"},
     [](Ho &h) { h.KeepRegex(1, "("); },
     {"A: 1"},
     {},
     {"Invalid name regex"}},
    {"headers added with keep survive keep mode",
     {"A: 1"},
     [](Ho &h) {
	     // The third argument is the keep mark: N has it and stays, M lacks it and goes with A.
	     h.Keep("Z");
	     h.Add("N", "1", true);
	     h.Add("M", "2", false);
     },
     {"N: 1"}},
    {"delete of a kept header does nothing without delete_keep",
     {"A: 1", "B: 2"},
     [](Ho &h) {
	     // The mark protects A from a plain delete. B disappears because of keep mode, not because
	     // of the delete.
	     h.Keep("A");
	     h.Delete("A");
	     EXPECT_EQ(h.Count("A"), 1);
     },
     {"A: 1"}},
    {"delete of a kept header with delete_keep",
     {"A: 1", "B: 2"},
     [](Ho &h) {
	     // The second argument lifts the protection, and "a" finds A regardless of case, so
	     // nothing is left.
	     h.Keep("A");
	     h.Delete("a", true);
     },
     {}},
    {"delete removes every one of the name",
     {"A: 1", "B: 2", "a: 3"},
     [](Ho &h) { h.Delete("A"); },
     {"B: 2"}},
    {"delete_regex", {"X-1: a", "Y: b"}, [](Ho &h) { h.DeleteRegex(1, "^x"); }, {"Y: b"}},
    {"delete_regex with a bad pattern",
     {"A: 1"},
     [](Ho &h) { h.DeleteRegex(1, "("); },
     {"A: 1"},
     {},
     {"Invalid name regex"}},
    // as_list.
    {"as_list sorts bytes: capital first",
     {"a: 1", "B: 2"},
     [](Ho &h) { EXPECT_EQ(Opt(h.AsList()), Text("B: 2, a: 1")); },
     {"a: 1", "B: 2"}},
    {"as_list LOWER folds and lowers",
     {"a: 1", "B: 2"},
     [](Ho &h) {
	     // LOWER folds names before sorting, which puts a before b; in the row above, plain byte
	     // order puts 'B' (0x42) before 'a' (0x61). NAME lists names alone, so the delimiter
	     // between name and value goes unused.
	     EXPECT_EQ(Opt(h.AsList("BOTH", ", ", ": ", true, "LOWER")), Text("a: 1, b: 2"));
	     EXPECT_EQ(Opt(h.AsList("NAME", ";", "", true, "UPPER")), Text("A;B"));
     },
     {"a: 1", "B: 2"}},
    {"as_list VALUE by strcmp, ties in list order",
     {"A: 10", "B: 9", "C: 10"},
     [](Ho &h) { EXPECT_EQ(Opt(h.AsList("VALUE", ",")), Text("10,10,9")); },
     {"A: 10", "B: 9", "C: 10"}},
    {"as_list shorter name first, BOTH ties by value",
     {"Ab: 1", "A: 2", "a: 1"},
     [](Ho &h) {
	     // Folded, A and a tie and their values decide: 1 comes before 2 although "A: 2" stands
	     // first in the head. With NONE the bytes are compared as they are, giving A, then the
	     // longer Ab, then a.
	     EXPECT_EQ(Opt(h.AsList("BOTH", "|", "=", true, "LOWER")), Text("a=1|a=2|ab=1"));
	     EXPECT_EQ(Opt(h.AsList("NAME", "|", "=", true, "NONE")), Text("A|Ab|a"));
     },
     {"Ab: 1", "A: 2", "a: 1"}},
    {"as_list unsorted keeps list order; unset delimiters are empty",
     {"b: 1", "a: 2"},
     [](Ho &h) { EXPECT_EQ(Opt(h.AsList("BOTH", nullptr, nullptr, false)), Text("b1a2")); },
     {"b: 1", "a: 2"}},
    {"as_list with nothing visible is no string",
     {"A: 1"},
     [](Ho &h) {
	     // An empty list is no string here, whereas as_json gives "{}" for it.
	     h.Delete("A");
	     EXPECT_EQ(Opt(h.AsList()), std::nullopt);
     },
     {}},
};

class QueryTable : public ::testing::TestWithParam<Case> {};

TEST_P(QueryTable, LinesLogAndFailures)
{
	RunCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Heads, QueryTable, ::testing::ValuesIn(kQueryCases), CaseName);

// Functions answer without a list: their neutral values and the one message.
TEST(HoQuery, WithoutInit)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	Ho h(task, program);
	// An unset name is answered before the list is looked for, so these two calls return their
	// neutral values without a failure.
	EXPECT_EQ(Opt(h.Get(1, nullptr, nullptr, false, "d")), Text("d"));
	EXPECT_EQ(h.Count(nullptr), 0);
	EXPECT_TRUE(task.failures().empty());
	// With a real name the missing list matters: the result is no string, not the default "d".
	EXPECT_EQ(Opt(h.Get(1, "X", nullptr, false, "d")), std::nullopt);
	EXPECT_EQ(h.Count("X"), 0);
	// The same -1 that a bad pattern gives, so only the failure message tells the two apart.
	EXPECT_EQ(h.CountRegex(2, "x"), -1);
	EXPECT_EQ(Opt(h.AsList()), std::nullopt);
	EXPECT_EQ(Opt(h.AsJson()), std::nullopt);
	EXPECT_EQ(Opt(h.AttrGet("X", "a")), std::nullopt);
	EXPECT_FALSE(h.AttrExists("X", "a"));
	EXPECT_EQ(h.AttrCount("X"), 0);
	// One message for each of the eight calls since the check for no failures; a failed task does
	// not silence later ones.
	EXPECT_EQ(task.failures(),
		  std::vector<std::string>(8, "Headerovra: Need to call .init() first"));
}

// The whole interface: 35 functions in their order, then the 13 ENUM strings.
TEST(HoQuery, CompleteTable)
{
	const std::vector<std::string> want = {"init",           "init_req",    "init_resp",
					       "reset",          "reset_req",   "write",
					       "write_req0",     "add",         "set",
					       "append",         "get",         "get_regex",
					       "get_name_regex", "collapse",    "collapse_regex",
					       "split",          "count",       "count_regex",
					       "keep",           "keep_regex",  "delete",
					       "delete_regex",   "rename",      "regsub_name",
					       "regsub_value",   "prefix",      "suffix",
					       "from_json",      "as_list",     "as_json",
					       "attr_get",       "attr_exists", "attr_set",
					       "attr_delete",    "attr_count"};
	// Compares order as well as names, so adding or moving a function in the module means changing
	// this list too.
	EXPECT_EQ(HoModule().Members(), want);
	const char *const enums[] = {"ALL",   "ARRAY", "BOTH", "CASELESS", "EXACT", "FIRST", "LAST",
				     "LOWER", "NAME",  "NONE", "UPDATE",   "UPPER", "VALUE"};
	for (const char *e : enums) {
		// Stops at the first unknown name, before its text is compared.
		ASSERT_NE(HoModule().Enum(e), nullptr) << e;
		EXPECT_STREQ(HoModule().Enum(e), e);
	}
}

}  // namespace
}  // namespace ho_test
