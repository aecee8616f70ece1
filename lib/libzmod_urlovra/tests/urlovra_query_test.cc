// Query pairs: lookups by name, position and pattern, adding and setting, deleting and
// keeping, counting, case conversion, and when the sort and uniqueness passes run.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "urlovra_fixture.h"

namespace urlovra_test {
namespace {

// Checks how query pairs are looked up, changed, kept, sorted and made unique, and what happens
// when a pattern is bad or the workspace runs short. Table rows each get a fresh UrlTask, whose
// record carries the edits, the keep marks and the sorted state from one call to the next. Reading
// can change that record: query_as_string may sort the pairs or drop duplicates for good, so the
// edit tests read with both turned off. Patterns are tied to call sites instead, and so carry over
// between tasks.
struct GetRow {
	const char *url;
	const char *name;
	const char *def;
	// A value of 0 or more picks a pair by its place; the rows that look up by name pass -1.
	long position;
	const char *want;
};

class UrlovraQueryGet : public ::testing::TestWithParam<GetRow> {};

TEST_P(UrlovraQueryGet, Looks)
{
	const GetRow &r = GetParam();
	UrlTask t(r.url);
	EXPECT_EQ(t.query_get(r.name, r.def, r.position), r.want);
	EXPECT_EQ(t.failure(), "");
}

// Three results must stay apart: a pair without a value gives NULL, one written as "a=" gives an
// empty text, and only a missing pair gives the default. By name the first match wins, even when a
// later pair has a value.
const GetRow kGetRows[] = {
    {"/?a&a=1", "a", "def", -1, kNull},  // the valueless first pair, not def
    {"/?a=&a=1", "a", "def", -1, ""},
    {"/?b=2&a=1", "a", "def", -1, "1"},
    {"/?b=2&a=1", "A", "def", -1, "def"},  // names are case-sensitive
    {"/?x=1", nullptr, "def", 0, "1"},
    {"/?x=1", "ignored", "def", 0, "1"},  // with a position the name is not looked at
    {"/?x=1", nullptr, "def", 1, "def"},
    {"/?x=1", nullptr, "def", -2, "def"},
    {"/?x=1", "", "def", -1, "def"},
    {"/?x=1", nullptr, nullptr, -1, kNull},
    {"/", "x", "def", -1, "def"},
    {"/?a=1&b&c=3", nullptr, "def", 1, kNull},
    {"/?a=1&b&c=3", nullptr, "def", 2, "3"},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraQueryGet, ::testing::ValuesIn(kGetRows));

struct QueryEditRow {
	const char *name;
	const char *url;
	std::function<void(UrlTask &)> edit;
	const char *query;  // query_as_string without sorting, "=" kept
	long count;
};

class UrlovraQueryEdit : public ::testing::TestWithParam<QueryEditRow> {};

TEST_P(UrlovraQueryEdit, EditsTheList)
{
	const QueryEditRow &r = GetParam();
	UrlTask t(r.url);
	r.edit(t);
	// Sorting would hide where a pair was inserted, and uniqueness would remove the second a of
	// "a=9&a=2". Keeping the equal sign lets the rows tell "k=" from "k".
	EXPECT_EQ(t.query_as_string(false, "NONE", true), r.query);
	EXPECT_EQ(t.query_count(), r.count);
	EXPECT_EQ(t.failure(), "");
}

// By default query_add appends and marks the new pair as kept. In query_set the last argument
// chooses between the first pair of that name and all of them; a name not found is appended.
const QueryEditRow kQueryEditRows[] = {
    {"AddFirst", "/?b=2", [](UrlTask &t) { t.query_add("a", "1", true, 0); }, "a=1&b=2", 2},
    {"AddNeverReplaces", "/?b=2", [](UrlTask &t) { t.query_add("b", "3"); }, "b=2&b=3", 2},
    {"AddInside", "/?a&c", [](UrlTask &t) { t.query_add("b", "", true, 1); }, "a&b&c", 3},
    {"AddAtLengthAppends", "/?a", [](UrlTask &t) { t.query_add("b", "1", true, 1); }, "a&b=1", 2},
    {"AddEmptyValueIsBare", "/", [](UrlTask &t) { t.query_add("k", ""); }, "k", 1},
    {"AddNullValueIsBare", "/", [](UrlTask &t) { t.query_add("k", nullptr); }, "k", 1},
    {"AddNoName", "/?a",
     [](UrlTask &t) {
	     t.query_add("");
	     // Without a name the call is ignored even though a value is given, and the task does not
	     // fail.
	     t.query_add(nullptr, "v");
     },
     "a", 1},
    {"SetFirst", "/?a=1&a=2", [](UrlTask &t) { t.query_set("a", "9"); }, "a=9&a=2", 2},
    {"SetAll", "/?a=1&a=2", [](UrlTask &t) { t.query_set("a", "9", true, true); }, "a=9&a=9", 2},
    {"SetAppends", "/?a=1", [](UrlTask &t) { t.query_set("c", "3"); }, "a=1&c=3", 2},
    {"SetEmptyLeavesBare", "/",
     [](UrlTask &t) {
	     t.query_add("a", "1");
	     // The pair stays but loses its value, so the lookup below gives NULL rather than the
	     // default. It was added, not parsed with an equal sign, and is written as a bare "a".
	     t.query_set("a", "");
	     EXPECT_EQ(t.query_get("a", "def"), kNull);
     },
     "a", 1},
    // A parsed "k=" keeps its equal-sign bit when its value is set empty.
    {"SetKeepsEqualSign", "/?k=1", [](UrlTask &t) { t.query_set("k"); }, "k=", 1},
    {"SetAllEachOwnCopy", "/?a=x&a=y",
     [](UrlTask &t) {
	     t.query_set("a", "v", true, true);
	     t.toupper("QUERY");
     },
     "A=V&A=V", 2},
    {"DeleteEvery", "/?a=1&b&a=2", [](UrlTask &t) { t.query_delete("a"); }, "b", 1},
    {"DeleteAll", "/?a=1", [](UrlTask &t) { t.query_delete("a"); }, kNull, 0},
    {"AddedKeptSurvivesDelete", "/?a=1",
     [](UrlTask &t) {
	     t.query_add("a", "2");
	     // Removes the parsed a=1 only; the added a=2 carries the kept mark.
	     t.query_delete("a");
     },
     "a=2", 1},
    {"DeleteKeepRemovesKept", "/?a=1",
     [](UrlTask &t) {
	     t.query_add("a", "2");
	     t.query_delete("a", true);
     },
     kNull, 0},
    {"AddedUnkeptDeleted", "/?a=1",
     [](UrlTask &t) {
	     t.query_add("a", "2", false);
	     t.query_delete("a");
     },
     kNull, 0},
    {"Keep", "/?a=1&b=2", [](UrlTask &t) { t.query_keep("a"); }, "a=1", 1},
    {"KeepEmptyMarksNothing", "/?a=1&b=2", [](UrlTask &t) { t.query_keep(""); }, kNull, 0},
    {"KeepThenAdd", "/?a=1&b=2",
     [](UrlTask &t) {
	     // A null name turns keep mode on and marks nothing, so a and b vanish and only the pair
	     // added next is written.
	     t.query_keep(nullptr);
	     t.query_add("c", "3");
     },
     "c=3", 1},
    {"LowerQueryOnly", "/P?Ab=Cd",
     [](UrlTask &t) {
	     t.tolower("QUERY");
	     // Checked inside the edit because the row itself compares only the query; the path must
	     // keep its capital.
	     EXPECT_EQ(t.url_as_string(), "/P");
     },
     "ab=cd", 1},
    {"UpperUrlOnly", "/p?ab=cd",
     [](UrlTask &t) {
	     t.toupper("URL");
	     EXPECT_EQ(t.url_as_string(), "/P");
     },
     "ab=cd", 1},
    // Only ASCII letters change; other bytes stay as they are.
    {"UpperAsciiOnly", "/?\xC3\xA4z=\xE9-y", [](UrlTask &t) { t.toupper(); }, "\xC3\xA4Z=\xE9-Y",
     1},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraQueryEdit, ::testing::ValuesIn(kQueryEditRows),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(UrlovraQueryKeep, KeptEmptyQueryDropsTheQuestionMark)
{
	UrlTask t("/p/q?a=1&b=2");
	t.query_keep("");
	// No pair is left to write, which is reported as NULL and not as an empty text.
	EXPECT_EQ(t.query_as_string(), kNull);
	EXPECT_EQ(t.as_string(), "/p/q");
}

TEST(UrlovraQueryOrder, UniquenessRunsBeforeTheSortAndBothStay)
{
	UrlTask t("/?b=2&a=1&b=1");
	// Uniqueness by name keeps the first b in input order, b=2. Sorting whole pairs first would
	// put b=1 ahead of it and let that one survive.
	EXPECT_EQ(t.query_as_string(true, "KEY"), "a=1&b=2");
	EXPECT_EQ(t.query_count(), 2);
	UrlTask k("/?a=1&b=1&a=2");
	// KEY compares names only: a=1 and a=2 differ in value, yet the second is dropped.
	EXPECT_EQ(k.query_as_string(false, "KEY"), "a=1&b=1");
	EXPECT_EQ(k.query_as_string(false), "a=1&b=1");  // the record keeps the two pairs
	EXPECT_EQ(k.query_count(), 2);
}

// Once sorted, the query is not sorted again until a pair is inserted.
TEST(UrlovraQueryOrder, SortRunsOnceUntilAPairIsInserted)
{
	// In byte order B (0x42) comes before a (0x61), so this is already sorted. Once lowered to b
	// the order is wrong, which shows whether the sort runs again.
	UrlTask t("/?B&a");
	EXPECT_EQ(t.query_as_string(), "B&a");
	t.tolower();
	EXPECT_EQ(t.query_as_string(), "b&a");
	t.query_set("b", "1");  // an existing pair changes: still "sorted"
	EXPECT_EQ(t.query_as_string(), "b=1&a");
	t.query_add("c");
	EXPECT_EQ(t.query_as_string(), "a&b=1&c");
	t.query_set("0");  // a new pair by query_set clears it too
	EXPECT_EQ(t.query_as_string(), "0&a&b=1&c");
	const auto debug = t.task().LogTexts(SLT_Debug);
	// One record for each of the five query_as_string calls, including those that found the query
	// already sorted; the number says nothing about how often pairs were reordered.
	EXPECT_EQ(std::count(debug.begin(), debug.end(), "urlovra.query_sort()"), 5);
}

using UrlovraQueryRegex = RegexSites;

TEST_F(UrlovraQueryRegex, LookUpDeleteAndKeepByPattern)
{
	UrlTask t("/?a=1&bb=2&bc&x=3");
	// The first pair whose name matches is bb, so its 2 is returned and bc is not reached.
	EXPECT_EQ(t.query_get_regex(Site(1), "^b", "def"), "2");
	EXPECT_EQ(t.query_get_regex(Site(2), "^c$", "def"), "def");
	// Matches bc, which has no value: NULL as in a lookup by name, not the default.
	EXPECT_EQ(t.query_get_regex(Site(3), "c$", "def"), kNull);
	t.query_keep_regex(Site(4), "^x");
	EXPECT_EQ(t.query_as_string(false), "x=3");
	t.query_delete_regex(Site(5), ".");
	EXPECT_EQ(t.query_count(), 1);  // kept pairs stay
	// The final true lifts the protection that let x=3 outlive the pattern "." above.
	t.query_delete_regex(Site(6), "^x", true);
	EXPECT_EQ(t.query_count(), 0);
	EXPECT_EQ(t.failure(), "");
}

TEST_F(UrlovraQueryRegex, MissingEmptyAndBadPatterns)
{
	UrlTask t("/?a=1");
	t.query_keep_regex(Site(1), nullptr);
	EXPECT_EQ(t.failure(), "urlovra bad regex: No regex inputted");
	EXPECT_EQ(t.query_as_string(), "a=1");  // keep mode as it was

	UrlTask e("/?a=1");
	// Unlike the null pattern, an empty one does turn keep mode on; as it marks nothing, no query
	// is left.
	e.query_keep_regex(Site(1), "");
	EXPECT_EQ(e.query_as_string(), kNull);
	EXPECT_EQ(e.failure(), "");

	UrlTask g("/?a=1");
	// A pattern that does not compile yields the default, so only failure() tells it from a lookup
	// that found nothing.
	EXPECT_EQ(g.query_get_regex(Site(2), "(", "def"), "def");
	EXPECT_EQ(g.failure(), "urlovra bad regex: '('");
	UrlTask d("/?a=1");
	d.query_delete_regex(Site(3), nullptr);
	EXPECT_EQ(d.failure(), "urlovra bad regex: '(null)'");
	UrlTask k("/?a=1");
	k.query_keep_regex(Site(4), "*");
	EXPECT_EQ(k.failure(), "urlovra bad regex: '*'");

	// Without pairs the pattern is never looked at, and the site stays unset.
	UrlTask none("/a");
	none.query_delete_regex(Site(5), "(");
	EXPECT_EQ(none.failure(), "");
	EXPECT_EQ(none.query_get_regex(Site(5), "(", "def"), "def");
	EXPECT_EQ(none.failure(), "");
	UrlTask later("/?a=1&b=2");
	// Site(5) has been passed "(" twice, both times with no pairs to match. Had either call
	// compiled it, this valid pattern would be refused.
	later.query_delete_regex(Site(5), "a");
	EXPECT_EQ(later.query_as_string(), "b=2");
}

TEST_F(UrlovraQueryRegex, FailedPatternRemembered)
{
	UrlTask t("/?a=1");
	t.query_delete_regex(Site(1), "a(");
	EXPECT_EQ(t.failure(), "urlovra bad regex: 'a('");
	UrlTask u("/?a=1");
	// The valid pattern meets a site that already failed, in a new task: it is refused and the
	// pair stays.
	u.query_delete_regex(Site(1), "a");
	EXPECT_EQ(u.failure(), "urlovra bad regex: 'a'");
	EXPECT_EQ(u.query_count(), 1);
}

// What a short workspace does to each adding call: its own message, nothing inserted.
struct ShortRow {
	const char *name;
	std::function<void(UrlTask &)> call;
	// A set because the message depends on which step runs out, and that changes with the free
	// bytes.
	std::set<std::string> messages;
};

class UrlovraShortWorkspace : public ::testing::TestWithParam<ShortRow> {};

TEST_P(UrlovraShortWorkspace, ReportsAndInsertsNothing)
{
	const ShortRow &r = GetParam();
	const std::string long_text(200, 'v');
	std::set<std::string> seen;
	bool done = false;
	// Tries every amount of free workspace from 0 up, with a fresh task each time, and stops at
	// the first one where the call succeeds.
	for (unsigned left = 0; left < 1024 && !done; left++) {
		UrlTask t("/a?q=1");
		// Forces the parse before the workspace is cut, so that the failures seen come from the
		// call under test.
		ASSERT_EQ(t.Plain(), "/a?q=1");
		t.task().WsLeave(left);
		r.call(t);
		if (t.failure().empty()) {
			done = true;
			continue;
		}
		seen.insert(t.failure());
		// Nothing half-made is linked in.
		EXPECT_EQ(t.url_count(), 1);
		// A pair linked in despite the failure would make this 2.
		EXPECT_LE(t.query_count(), 1);
	}
	// Without this a call that fails at every size up to 1023 could pass on its messages alone.
	EXPECT_TRUE(done);
	// Equality works both ways: each listed message must turn up at some size, and no other may.
	EXPECT_EQ(seen, r.messages);
}

// A new segment or pair can fail in its init step or later under the caller's own name. Setting q
// needs no new pair, so query_pair_init never reports there.
const ShortRow kShortRows[] = {
    {"UrlAdd",
     [](UrlTask &t) { t.url_add("a-rather-long-segment-name-to-copy"); },
     {"urlovra.url_segment_init(): Out of workspace", "urlovra.url_add(): Out of workspace"}},
    {"QueryAdd",
     [](UrlTask &t) { t.query_add("name-to-copy", "value-to-copy-as-well"); },
     {"urlovra.query_pair_init(): Out of workspace", "urlovra.query_add(): Out of workspace"}},
    {"QuerySetNew",
     [](UrlTask &t) { t.query_set("name-to-copy", "value-to-copy-as-well"); },
     {"urlovra.query_pair_init(): Out of workspace", "urlovra.query_set(): Out of workspace"}},
    {"QuerySetExisting",
     [](UrlTask &t) { t.query_set("q", "value-to-copy-as-well"); },
     {"urlovra.query_set(): Out of workspace"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraShortWorkspace, ::testing::ValuesIn(kShortRows),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(UrlovraQueryLog, EntryRecordsAndEarlyReturns)
{
	// Without a name these return before obtaining the record: a task with no request
	// head is not failed by them.
	Task task(ZCL_MET_INIT);
	struct zmod_priv *slot = task.Slot(&Urlovra());
	// With no name to look for, the default comes straight back.
	EXPECT_EQ(Text(URLOVRA_FN(query_get)(task.ctx(), slot, "", "d", -1)), "d");
	URLOVRA_FN(query_add)(task.ctx(), slot, nullptr, "v", 1, -1);
	URLOVRA_FN(query_set)(task.ctx(), slot, "", "v", 1, 0);
	URLOVRA_FN(query_delete)(task.ctx(), slot, "", 0);
	URLOVRA_FN(url_add)(task.ctx(), slot, "", 1, -1);
	URLOVRA_FN(url_delete)(task.ctx(), slot, nullptr, 0);
	EXPECT_FALSE(task.failed());
	const std::vector<std::string> want = {
	    "urlovra.query_get()",    "urlovra.query_add()", "urlovra.query_set()",
	    "urlovra.query_delete()", "urlovra.url_add()",   "urlovra.url_delete()",
	};
	// The records show that each call logs its name before returning early.
	EXPECT_EQ(task.LogTexts(SLT_Debug), want);

	Program program;
	UrlTask t("/?a=1");
	t.query_get_regex(program.CallSlot(1), "a");
	t.query_delete_regex(program.CallSlot(2), "z");
	t.query_keep("a");
	t.query_keep_regex(program.CallSlot(3), "a");
	t.query_count();
	// Sorting is off, so no query_sort record follows this one, whereas as_string(true, "KEY")
	// below adds one of its own.
	t.query_as_string(false);
	t.tolower();
	t.toupper();
	t.as_string(true, "KEY");
	t.reset();
	const std::vector<std::string> more = {
	    "urlovra.query_get_regex()", "urlovra.query_delete_regex()",
	    "urlovra.query_keep()",      "urlovra.query_keep_regex()",
	    "urlovra.query_count()",     "urlovra.query_as_string()",
	    "urlovra.tolower()",         "urlovra.toupper()",
	    "urlovra.as_string()",       "urlovra.query_sort()",
	    "urlovra.reset()",
	};
	// Ten calls give eleven records, the extra one being the query_sort inside as_string.
	EXPECT_EQ(t.task().LogTexts(SLT_Debug), more);
}

}  // namespace
}  // namespace urlovra_test
