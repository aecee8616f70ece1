// Editing the request cookie list: every edit over a plain list, a list in keep mode and
// a list with a pair deleted already; the written header; tasks kept apart.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cookie_fixture.h"

namespace {

using cookie_test::Cookies;
using cookie_test::Mod;
using Pairs = std::vector<std::string>;

// What one list must look like after an edit. The texts are compared exactly and the deleted pairs
// in order, so a row fixes when a pair left the list as well as that it did.
struct Outcome {
	// Unkept pairs are not counted in keep mode: with both a pairs kept out of four, the untouched
	// list counts 2.
	long count;  // before serialising
	// A list with nothing left to write is expected as an empty string.
	const char *text;
	Pairs deleted;  // after serialising
};

// One edit with its three expected outcomes. The rows fill these members by position, so their
// order must stay the same as the setup order in the loop below.
struct EditRow {
	const char *edit;
	// Called once per setup on a new Cookies object, so it must not carry state from one call to
	// the next.
	std::function<void(Cookies &)> run;
	Outcome plain, keep_mode, after_delete;
};

// The list a=1; b=2; a=3; c=4 as parsed, with both a pairs kept, or with b deleted.
const char kHeader[] = "a=1; b=2; a=3; c=4";

TEST(CookieEdit, EachEditOverPlainKeepModeAndDeletedLists)
{
	// With the a pairs kept and the edit touching nothing else, serialising moves these two to the
	// deleted list, in list order.
	const Pairs all_b_c = {"b=2", "c=4"};
	// The order of the deleted pairs tells the edit from the serialising. Removing the single c in
	// keep mode gives c=4 then b=2, because the edit takes c first and AsString drops the unkept b
	// later; with b deleted beforehand the same edit gives b=2 then c=4. A pair deleted because
	// regsub emptied its name is listed as "=2", already without the name.
	const EditRow rows[] = {
	    {"nothing",
	     [](Cookies &) {},
	     {4, "a=1; b=2; a=3; c=4", {}},
	     {2, "a=1; a=3", all_b_c},
	     {3, "a=1; a=3; c=4", {"b=2"}}},
	    {"add new name first",
	     [](Cookies &c) { c.Add("x", "9"); },
	     {5, "x=9; a=1; b=2; a=3; c=4", {}},
	     {3, "x=9; a=1; a=3", all_b_c},
	     {4, "x=9; a=1; a=3; c=4", {"b=2"}}},
	    {"add overrides kept pairs too",
	     [](Cookies &c) { c.Add("a", "9"); },
	     {3, "a=9; b=2; c=4", {"a=1", "a=3"}},
	     {1, "a=9", {"a=1", "a=3", "b=2", "c=4"}},
	     {2, "a=9; c=4", {"b=2", "a=1", "a=3"}}},
	    {"add unkept without override",
	     [](Cookies &c) { c.Add("a", "9", false, false); },
	     {5, "a=9; a=1; b=2; a=3; c=4", {}},
	     {2, "a=1; a=3", {"a=9", "b=2", "c=4"}},
	     {4, "a=9; a=1; a=3; c=4", {"b=2"}}},
	    {"add NULL value is empty",
	     [](Cookies &c) { c.Add("x", nullptr); },
	     {5, "x=; a=1; b=2; a=3; c=4", {}},
	     {3, "x=; a=1; a=3", all_b_c},
	     {4, "x=; a=1; a=3; c=4", {"b=2"}}},
	    {"add empty name does nothing",
	     [](Cookies &c) { c.Add("", "9"); },
	     {4, kHeader, {}},
	     {2, "a=1; a=3", all_b_c},
	     {3, "a=1; a=3; c=4", {"b=2"}}},
	    {"delete spares kept pairs",
	     [](Cookies &c) { c.Delete("a"); },
	     {2, "b=2; c=4", {"a=1", "a=3"}},
	     {2, "a=1; a=3", all_b_c},
	     {1, "c=4", {"b=2", "a=1", "a=3"}}},
	    {"delete with delete_keep",
	     [](Cookies &c) { c.Delete("a", true); },
	     {2, "b=2; c=4", {"a=1", "a=3"}},
	     {0, "", {"a=1", "a=3", "b=2", "c=4"}},
	     {1, "c=4", {"b=2", "a=1", "a=3"}}},
	    {"delete_regex",
	     [](Cookies &c) { c.DeleteRegex(1, "^[ab]$"); },
	     {1, "c=4", {"a=1", "b=2", "a=3"}},
	     {2, "a=1; a=3", all_b_c},
	     {1, "c=4", {"b=2", "a=1", "a=3"}}},
	    {"keep",
	     [](Cookies &c) { c.Keep("c"); },
	     {1, "c=4", {"a=1", "b=2", "a=3"}},
	     {3, "a=1; a=3; c=4", {"b=2"}},
	     {1, "c=4", {"b=2", "a=1", "a=3"}}},
	    {"keep empty name marks nothing",
	     [](Cookies &c) { c.Keep(""); },
	     {0, "", {"a=1", "b=2", "a=3", "c=4"}},
	     {2, "a=1; a=3", all_b_c},
	     {0, "", {"b=2", "a=1", "a=3", "c=4"}}},
	    {"keep_regex",
	     [](Cookies &c) { c.KeepRegex(1, "^[bc]$"); },
	     {2, "b=2; c=4", {"a=1", "a=3"}},
	     {4, kHeader, {}},
	     {1, "c=4", {"b=2", "a=1", "a=3"}}},
	    {"keep_regex empty sets keep mode",
	     [](Cookies &c) { c.KeepRegex(1, ""); },
	     {0, "", {"a=1", "b=2", "a=3", "c=4"}},
	     {2, "a=1; a=3", all_b_c},
	     {0, "", {"b=2", "a=1", "a=3", "c=4"}}},
	    {"remove_deleted",
	     [](Cookies &c) { c.RemoveDeleted("b"); },
	     {4, kHeader, {}},
	     {2, "a=1; a=3", all_b_c},
	     {3, "a=1; a=3; c=4", {}}},
	    {"remove_deleted_regex",
	     [](Cookies &c) { c.RemoveDeletedRegex(1, "^b"); },
	     {4, kHeader, {}},
	     {2, "a=1; a=3", all_b_c},
	     {3, "a=1; a=3; c=4", {}}},
	    {"remove_duplicate keep FIRST",
	     [](Cookies &c) { c.RemoveDuplicate("a", false); },
	     {3, "a=1; b=2; c=4", {"a=3"}},
	     {1, "a=1", {"a=3", "b=2", "c=4"}},
	     {2, "a=1; c=4", {"b=2", "a=3"}}},
	    {"remove_duplicate keep LAST",
	     [](Cookies &c) { c.RemoveDuplicate("a", true); },
	     {3, "b=2; a=3; c=4", {"a=1"}},
	     {1, "a=3", {"a=1", "b=2", "c=4"}},
	     {2, "a=3; c=4", {"b=2", "a=1"}}},
	    {"remove_duplicate of a single name",
	     [](Cookies &c) { c.RemoveDuplicate("c", true); },
	     {3, "a=1; b=2; a=3", {"c=4"}},
	     {2, "a=1; a=3", {"c=4", "b=2"}},
	     {2, "a=1; a=3", {"b=2", "c=4"}}},
	    {"remove_all_duplicates FIRST",
	     [](Cookies &c) { c.RemoveAllDuplicates(false); },
	     {3, "a=1; b=2; c=4", {"a=3"}},
	     {1, "a=1", {"a=3", "b=2", "c=4"}},
	     {2, "a=1; c=4", {"b=2", "a=3"}}},
	    {"remove_all_duplicates LAST",
	     [](Cookies &c) { c.RemoveAllDuplicates(true); },
	     {3, "b=2; a=3; c=4", {"a=1"}},
	     {1, "a=3", {"a=1", "b=2", "c=4"}},
	     {2, "a=3; c=4", {"b=2", "a=1"}}},
	    {"regsub renames",
	     [](Cookies &c) { c.Regsub(1, "^a$", true, "a", "z"); },
	     {4, "z=1; b=2; z=3; c=4", {}},
	     {2, "z=1; z=3", all_b_c},
	     {3, "z=1; z=3; c=4", {"b=2"}}},
	    {"regsub emptying a name deletes",
	     [](Cookies &c) { c.Regsub(1, "^b$", true, "b", ""); },
	     {3, "a=1; a=3; c=4", {"=2"}},
	     {2, "a=1; a=3", {"=2", "c=4"}},
	     {3, "a=1; a=3; c=4", {"b=2"}}},
	    {"regsub values, every match",
	     [](Cookies &c) { c.Regsub(1, ".", false, "^|$", "_", true); },
	     {4, "a=_1_; b=_2_; a=_3_; c=_4_", {}},
	     {2, "a=_1_; a=_3_", {"b=_2_", "c=_4_"}},
	     {3, "a=_1_; a=_3_; c=_4_", {"b=2"}}},
	    {"regsub first match only",
	     [](Cookies &c) { c.Regsub(1, "^a$", false, "^|$", "_"); },
	     {4, "a=_1; b=2; a=_3; c=4", {}},
	     {2, "a=_1; a=_3", all_b_c},
	     {3, "a=_1; a=_3; c=4", {"b=2"}}},
	    {"regsub with references",
	     [](Cookies &c) { c.Regsub(1, "^[ac]$", true, "(.)", "\\1\\1"); },
	     {4, "aa=1; b=2; aa=3; cc=4", {}},
	     {2, "aa=1; aa=3", {"b=2", "cc=4"}},
	     {3, "aa=1; aa=3; cc=4", {"b=2"}}},
	    {"regsub with empty selector does nothing",
	     [](Cookies &c) { c.Regsub(1, "", true, "a", "z"); },
	     {4, kHeader, {}},
	     {2, "a=1; a=3", all_b_c},
	     {3, "a=1; a=3; c=4", {"b=2"}}},
	};
	for (const auto &row : rows) {
		// Index s picks both the setup and its expected outcome, so this array and the names after
		// it must list the setups in the same order.
		const Outcome *outcomes[] = {&row.plain, &row.keep_mode, &row.after_delete};
		const char *setups[] = {"plain", "keep mode", "after delete"};
		for (int s = 0; s < 3; s++) {
			// A new object for each combination keeps the deleted pairs and keep marks of one case
			// out of the next.
			Cookies c;
			c.Header(kHeader);
			// Marks both a pairs and puts the list into keep mode, which leaves b and c unkept
			// unless the edit marks them.
			if (s == 1)
				c.Keep("a");
			// Runs before the edit, so b=2 heads the deleted list and later edits no longer reach
			// it: the regsub over all values changes a and c but leaves the deleted b=2 as it was.
			if (s == 2)
				c.Delete("b");
			row.run(c);
			const Outcome &want = *outcomes[s];
			const std::string where = std::string(row.edit) + " / " + setups[s];
			// Count, text and deleted pairs are read in this order because AsString is what moves
			// unkept pairs to the deleted list; reading Deleted first would miss them.
			EXPECT_EQ(c.Count(), want.count) << where;
			EXPECT_EQ(c.AsString(), want.text) << where;
			EXPECT_EQ(c.Deleted(), want.deleted) << where;
			// Rows whose edit changes nothing would also match if the call had failed, so the
			// absence of a failure is checked separately.
			EXPECT_FALSE(c.task().failed()) << where << ": " << c.last_failure();
		}
	}
}

// Three pairs of one name are needed to tell the two functions apart: with only two, removing one
// duplicate and removing all of them leave the same list.
TEST(CookieEdit, DuplicatesOfThreeRemovedOneAtATimeOrAllAtOnce)
{
	struct Row {
		const char *edit;
		std::function<void(Cookies &)> run;
		const char *text;
	} rows[] = {
	    {"remove_duplicate FIRST", [](Cookies &c) { c.RemoveDuplicate("a", false); },
	     "a=1; a=2"},
	    {"remove_duplicate LAST", [](Cookies &c) { c.RemoveDuplicate("a", true); }, "a=2; a=3"},
	    {"twice FIRST",
	     [](Cookies &c) {
		     // Each call takes one pair off the end when the first is to stay: a=1; a=2; a=3
		     // becomes a=1; a=2, then a=1.
		     c.RemoveDuplicate("a", false);
		     c.RemoveDuplicate("a", false);
	     },
	     "a=1"},
	    {"remove_all_duplicates FIRST", [](Cookies &c) { c.RemoveAllDuplicates(false); },
	     "a=1"},
	    {"remove_all_duplicates LAST", [](Cookies &c) { c.RemoveAllDuplicates(true); }, "a=3"},
	    {"remove_duplicate ignores keep bits",
	     [](Cookies &c) {
		     // All three pairs are marked as kept, yet a=3 still goes, unlike with a plain delete,
		     // which spares kept pairs.
		     c.Keep("a");
		     c.RemoveDuplicate("a", false);
	     },
	     "a=1; a=2"},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header("a=1; a=2; a=3");
		// Without the last argument the first pair of the name answers; with it set, the last one
		// does. Both are read before the edit changes the list.
		EXPECT_EQ(c.Get("a"), "1");
		EXPECT_EQ(c.Get("a", nullptr, true), "3");
		r.run(c);
		EXPECT_EQ(c.AsString(), r.text) << r.edit;
	}
}

// A client's header may hold thousands of pairs; with or without room on the workspace
// for the names met, the same pairs survive, in list order.
TEST(CookieEdit, AllDuplicatesOfManyPairsMatchAModel)
{
	std::string header;
	std::vector<std::string> names;
	for (int i = 0; i < 4000; i++) {
		// 7919 shares no factor with 1000, so each run of 1000 indexes yields every number from 0
		// to 999 once, in scattered order: 0, 919, 838 and so on. Over 4000 pairs each name
		// therefore occurs four times, its copies 1000 places apart.
		names.push_back("n" + std::to_string((i * 7919) % 1000));
		// The index serves as the value, so the four pairs of one name can be told apart and the
		// test sees which of them survived.
		header += (i ? "; " : "") + names.back() + "=" + std::to_string(i);
	}
	for (bool keep_last : {false, true}) {
		std::vector<std::string> survivors, gone;
		std::set<std::string> seen;
		std::vector<bool> survives(names.size());
		for (size_t k = 0; k < names.size(); k++) {
			// Keeping the last pair is modelled by walking from the end: k = 0 looks at index
			// 3999, and the first meeting of a name is then its last occurrence.
			const size_t i = keep_last ? names.size() - 1 - k : k;
			// The insertion succeeds only the first time a name is met on this walk, which marks
			// that pair as the survivor. The flag is stored by list position, not by walking
			// order.
			survives[i] = seen.insert(names[i]).second;
		}
		std::string want;
		// This second walk goes forward for either direction of the first, so survivors and
		// removed pairs both come out in list order.
		for (size_t i = 0; i < names.size(); i++)
			(survives[i] ? survivors : gone)
			    .push_back(names[i] + "=" + std::to_string(i));
		for (const auto &s : survivors)
			want += (want.empty() ? "" : "; ") + s;
		// With 60000 bytes left after parsing there is no room for a table of 8192
		// names (64 KiB), but enough for the text.
		for (bool squeezed : {false, true}) {
			Cookies c(ZCL_MET_RECV, 1024 * 1024);
			c.Header(header);
			// Counting also makes the module parse the header, so the workspace can be squeezed
			// afterwards without starving the parser. The assertion ends the test here if pairs
			// are missing, as the comparisons below would mean nothing.
			ASSERT_EQ(c.Count(), 4000);
			if (squeezed)
				c.task().WsLeave(60000);
			c.RemoveAllDuplicates(keep_last);
			// One pair for each of the 1000 names; the other 3000 must be in the deleted list. The
			// remaining text takes at most 11 bytes a pair, such as "n999=3999; ", so it fits the
			// squeezed workspace.
			EXPECT_EQ(c.Count(), 1000);
			EXPECT_EQ(c.Deleted(), gone) << squeezed;
			EXPECT_EQ(c.AsString(), want) << squeezed;
			EXPECT_FALSE(c.task().failed()) << c.last_failure();
		}
	}
}

TEST(CookieEdit, AddedCookiesComeFirstAndAnOverrideKeepsTheOldOne)
{
	Cookies c;
	c.Header("a=1");
	c.Add("x", "1");
	EXPECT_EQ(c.AsString(), "x=1; a=1");
	// Adding the same name again overrides by default: x=1 moves to the deleted list and x=2 takes
	// the front.
	c.Add("x", "2");
	EXPECT_EQ(c.AsString(), "x=2; a=1");
	EXPECT_EQ(c.Deleted(), (Pairs{"x=1"}));
	// The third argument is the keep mark, the fourth turns the override off.
	c.Add("y", "3", true, false);
	EXPECT_EQ(c.AsString(), "y=3; x=2; a=1");
}

TEST(CookieEdit, KeepModeSerialisingDeletesUnkeptPairs)
{
	Cookies c;
	c.Header("a=1; b=2");
	c.Keep("a");
	EXPECT_EQ(c.Count(), 1);
	// Keep by itself deletes nothing: b is already left out of the count but stays in the list
	// until the text is made.
	EXPECT_TRUE(c.Deleted().empty());
	EXPECT_EQ(c.AsString(), "a=1");
	// The count is the same before and after, since the pair that serialising removed was not
	// counted earlier either.
	EXPECT_EQ(c.Count(), 1);
	EXPECT_EQ(c.Deleted(), (Pairs{"b=2"}));
	EXPECT_EQ(c.Current(), (Pairs{"a=1"}));
}

TEST(CookieEdit, KeepEmptyNameKeepsOnlyAddedPairs)
{
	Cookies c;
	c.Header("a=1; b=2");
	// Added pairs are marked as kept unless told otherwise, so x survives keep mode while y, added
	// with the mark off, does not.
	c.Add("x", "1");
	c.Add("y", "2", false);
	c.Keep("");
	EXPECT_EQ(c.AsString(), "x=1");
	// Each addition goes to the front, so the list stood as y=2; x=1; a=1; b=2, and the unkept
	// pairs leave it in that order.
	EXPECT_EQ(c.Deleted(), (Pairs{"y=2", "a=1", "b=2"}));
}

TEST(CookieEdit, AnAddedPairReferencesItsArguments)
{
	Cookies c;
	// The one-byte change below is made in place, so the pointers handed to Add stay valid while
	// the bytes behind them change.
	std::string name = "n", value = "v";
	c.Add(name.c_str(), value.c_str());
	value[0] = 'w';  // ZCL strings live as long as the task; the pair is not a copy
	EXPECT_EQ(c.AsString(), "n=w");
}

TEST(CookieEdit, RegsubSeesEachPairsCurrentName)
{
	Cookies c;
	c.Header("a=1; ab=2; b=3");
	// The first argument numbers the call site. Here a becomes b and ab becomes bb; b=3 is not
	// selected.
	c.Regsub(1, "^a", true, "^a", "b");
	EXPECT_EQ(c.AsString(), "b=1; bb=2; b=3");
	// The site keeps its first expressions: the selector below is still ^a.
	c.Regsub(1, "^b", true, "^b", "c");
	// Nothing changes because no name starts with a any more, which is what the site's retained
	// selector looks for.
	EXPECT_EQ(c.AsString(), "b=1; bb=2; b=3");
	// Another site number brings its own expressions, so ^b now takes effect on the names as the
	// first call left them.
	c.Regsub(2, "^b", true, "^b", "c");
	EXPECT_EQ(c.AsString(), "c=1; cb=2; c=3");
}

TEST(CookieEdit, GetRegexFindsTheFirstMatchingName)
{
	Cookies c;
	c.Header("session=1; sid=2; other=3");
	EXPECT_EQ(c.GetRegex(1, "^s"), "1");
	EXPECT_EQ(c.GetRegex(2, "^o", "d"), "3");
	EXPECT_EQ(c.GetRegex(3, "^none$", "d"), "d");
	// The fixture shows a NULL result as this text, which keeps it distinct from an empty value.
	EXPECT_EQ(c.GetRegex(4, "^none$"), "<null>");
	c.Delete("session");
	// Site 1 still searches for ^s, and with session deleted the first such name is sid.
	EXPECT_EQ(c.GetRegex(1, "ignored: the site's first expression wins"), "2");
	EXPECT_FALSE(c.task().failed()) << c.last_failure();
}

// ---- writing back ----

TEST(CookieWrite, ReplacesEveryCookieHeaderByOne)
{
	struct Row {
		const char *edit;
		std::function<void(Cookies &)> run;
		// The complete header lines expected after writing, in order. With no pair left there is
		// no Cookie line at all, rather than an empty one.
		Pairs lines;
	} rows[] = {
	    {"unchanged", [](Cookies &) {}, {"Other: 1", "Cookie: a=1; b=2"}},
	    {"added", [](Cookies &c) { c.Add("x", "y"); }, {"Other: 1", "Cookie: x=y; a=1; b=2"}},
	    {"all deleted", [](Cookies &c) { c.DeleteRegex(1, "."); }, {"Other: 1"}},
	    {"keep mode", [](Cookies &c) { c.Keep("b"); }, {"Other: 1", "Cookie: b=2"}},
	    {"keep mode, nothing kept", [](Cookies &c) { c.Keep("none"); }, {"Other: 1"}},
	    {"parsed text", [](Cookies &c) { c.Parse("p=1"); }, {"Other: 1", "Cookie: p=1"}},
	};
	// The same rows run on the client side and on the backend side, where the module works on a
	// different request.
	for (unsigned method : {ZCL_MET_RECV, ZCL_MET_BACKEND_FETCH}) {
		for (const auto &r : rows) {
			Cookies c(method);
			c.Header("a=1; b=2");
			c.head().Add("Other: 1");
			// A second Cookie field after the first. Its c=3 never shows up in the expected lines:
			// the list is read from the first field, and writing replaces both by one line placed
			// after Other.
			c.Header("c=3");
			r.run(c);
			c.Write();
			EXPECT_EQ(c.head().Lines(), r.lines) << r.edit;
			EXPECT_FALSE(c.task().failed()) << r.edit << ": " << c.last_failure();
		}
	}
}

TEST(CookieWrite, ResetReadsTheWrittenHeader)
{
	Cookies c;
	c.Header("a=1; b=2");
	c.Delete("a");
	c.Write();
	// Added after the write, so z exists in the list but not in the header.
	c.Add("z", "9");
	// Dropping the list makes the next call parse the header again, which holds b=2 from the
	// write; z and the record of the deleted a are both gone.
	c.Reset();
	EXPECT_EQ(c.AsString(), "b=2");
	EXPECT_TRUE(c.Deleted().empty());
	// Writing twice must replace the line, not add a second one.
	c.Write();
	c.Write();
	EXPECT_EQ(c.head().Lines(), (Pairs{"Cookie: b=2"}));
}

// The client task and its backend fetch keep separate lists: the fetch sees the client's
// edits only through the header that write changed.
TEST(CookieWrite, ClientAndBackendTasksKeepSeparateLists)
{
	zt::host::Program program;
	zt::host::Task client(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &program);
	client.req().Add("Cookie: a=1; b=2");
	struct zmod_priv *client_slot = client.Slot(&Mod());
	CO_FN(delete)(client.ctx(), client_slot, "a", 0);
	CO_FN(write)(client.ctx(), client_slot);
	// Comes after the write on purpose: this cookie must stay out of the header and so out of the
	// fetch.
	CO_FN(add)(client.ctx(), client_slot, "unwritten", "1", 1, 1);

	// Created once the client has written, so the backend request starts from the edited header,
	// b=2.
	zt::host::Fetch fetch(ZCL_MET_BACKEND_FETCH, &client);
	struct zmod_priv *fetch_slot = fetch.Slot(&Mod());
	EXPECT_NE(fetch_slot, client_slot);
	EXPECT_STREQ(CO_FN(as_string)(fetch.ctx(), fetch_slot), "b=2");
	CO_FN(add)(fetch.ctx(), fetch_slot, "backend", "1", 1, 1);
	CO_FN(write)(fetch.ctx(), fetch_slot);
	EXPECT_EQ(fetch.bereq().Get("Cookie"), "backend=1; b=2");
	// The backend's addition must not reach the client: its list still has its own unwritten pair,
	// and its header is what it wrote itself.
	EXPECT_STREQ(CO_FN(as_string)(client.ctx(), client_slot), "unwritten=1; b=2");
	EXPECT_EQ(client.req().Get("Cookie"), "b=2");
	fetch.End();
	client.End();
}

TEST(CookieWrite, TaskEndReleasesTheList)
{
	Cookies c;
	c.Header("a=1");
	c.Add("b", "2");
	c.Delete("a");
	// The pointers are collected before the task ends so that the wiped memory can be looked at
	// afterwards. Container and list exist by now because the calls above have already loaded the
	// list.
	auto *container = static_cast<co_container *>(c.slot()->priv);
	ASSERT_NE(container, nullptr);
	cookie *list = container->cookies;
	// With a deleted, the first pair still in the list is the added b.
	cookie_pair *kept = TAILQ_FIRST(&list->cookies);
	c.task().End();
	// Workspace memory is not given back, only wiped so stale use is caught.
	EXPECT_EQ(container->magic, 0U);
	EXPECT_EQ(list->magic, 0U);
	EXPECT_EQ(kept->magic, 0U);
}

// ---- debug records ----

TEST(CookieDebug, EachFunctionNamesItselfAndItsArgument)
{
	struct Row {
		std::function<void(Cookies &)> run;
		// The order is part of the expectation. Most functions log themselves before loading the
		// list, so init follows; count needs its result first and comes after init. Parse and
		// reset show no init because they do not read the header, and an overriding add also logs
		// the delete it performs. For the length rows, "cookieovra.get(" is 15 bytes, so 240 name
		// bytes and the closing bracket make 256.
		Pairs records;
	} rows[] = {
	    {[](Cookies &c) { c.Get(nullptr); },
	     {"cookieovra.get((null))", "cookieovra.init(Cookie:)"}},
	    // Records of 256 and 257 bytes: the longest one put together by hand and the
	    // shortest one that goes through the format.
	    {[](Cookies &c) { c.Get(std::string(240, 'n').c_str()); },
	     {"cookieovra.get(" + std::string(240, 'n') + ")", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.Get(std::string(241, 'n').c_str()); },
	     {"cookieovra.get(" + std::string(241, 'n') + ")", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.GetRegex(1, "^a"); },
	     {"cookieovra.get_regex(^a)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.Add("x", "1"); },
	     {"cookieovra.add(x)", "cookieovra.init(Cookie:)", "cookieovra.delete(x)"}},
	    {[](Cookies &c) { c.Add("x", "1", true, false); },
	     {"cookieovra.add(x)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.DeleteRegex(1, "a"); },
	     {"cookieovra.delete_regex(a)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.Keep("a"); }, {"cookieovra.keep(a)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.KeepRegex(1, nullptr); },
	     {"cookieovra.keep_regex((null))", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.RemoveDeleted("a"); },
	     {"cookieovra.remove_deleted(a)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.RemoveDeletedRegex(1, "a"); },
	     {"cookieovra.remove_deleted_regex(a)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.RemoveDuplicate("a", true); },
	     {"cookieovra.remove_duplicate(a)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.RemoveAllDuplicates(true); },
	     {"cookieovra.remove_all_duplicates(LAST)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.Count(); }, {"cookieovra.init(Cookie:)", "cookieovra.count(2)"}},
	    {[](Cookies &c) { c.Write(); }, {"cookieovra.write()", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.AsString(); },
	     {"cookieovra.as_string()", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.Parse("a=1"); }, {"cookieovra.parse()"}},
	    {[](Cookies &c) { c.Reset(); }, {"cookieovra.reset()"}},
	    {[](Cookies &c) { c.Regsub(1, "a", false, "1", nullptr, true); },
	     {"cookieovra.regsub('a', VALUE, '1', '(null)', 1)", "cookieovra.init(Cookie:)"}},
	    {[](Cookies &c) { c.Regsub(1, nullptr, true, "", "x"); },
	     {"cookieovra.regsub('(null)', NAME, '', 'x', 0)", "cookieovra.init(Cookie:)"}},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header("a=1; b=2");
		r.run(c);
		EXPECT_EQ(c.Debug(), r.records) << r.records[0];
		EXPECT_FALSE(c.task().failed()) << r.records[0] << ": " << c.last_failure();
	}
}

// zcl_init and zcl_fini tasks have no transaction log: the debug records of the calls
// made there go to the global log. A list parsed from a string needs no request; a call
// that would read the request's header fails the task.
TEST(CookieDebug, WithoutTransactionLogRecordsGoToTheGlobalLog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		Cookies c(method);
		// Must be switched off before the first call, or its records would go to the transaction
		// log.
		c.task().SetTransactionLog(false);
		// Clears what the previous pass or another test left, as the whole global log is compared
		// below.
		zt::host::ClearGlobalLog();
		c.Parse("a=1; b=2");
		EXPECT_EQ(c.Get("b"), "2");
		c.Add("c", "3");
		EXPECT_EQ(c.Count(), 3);
		EXPECT_EQ(c.AsString(), "c=3; a=1; b=2");
		// Up to here the list came from the string; without it, the next Get has to turn to a
		// request header that this task does not have.
		c.Reset();
		EXPECT_FALSE(c.task().failed()) << c.last_failure();
		EXPECT_EQ(c.Get("a"), "<null>");
		EXPECT_STREQ(c.last_failure(), "Invalid req/bereq context");
		std::vector<std::pair<int, std::string>> got;
		for (const auto &r : zt::host::GlobalLog())
			got.emplace_back(r.tag, r.text);
		// Add also logs the delete of its override. The final init is present although that Get
		// fails, so the record is written before the missing request is noticed.
		const std::vector<std::string> want = {
		    "cookieovra.parse()",   "cookieovra.get(b)",   "cookieovra.add(c)",
		    "cookieovra.delete(c)", "cookieovra.count(3)", "cookieovra.as_string()",
		    "cookieovra.reset()",   "cookieovra.get(a)",   "cookieovra.init(Cookie:)"};
		std::vector<std::pair<int, std::string>> want_records;
		for (const std::string &w : want)
			want_records.emplace_back(SLT_Debug, w);
		EXPECT_EQ(got, want_records) << method;
	}
}

}  // namespace
