// Path segments: ranges, adding, deleting and keeping by name, position and pattern,
// counting, and the file-name getters, including the directory of a kept path.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "urlovra_fixture.h"

namespace urlovra_test {
namespace {

// Checks how the path segments of a URL are selected, edited, kept and read back. The table-driven
// tests build a fresh UrlTask per row, apply the row's calls and compare the resulting text, with
// counts and failure() checked where they matter. Edits and keep marks change the record held for
// the task, so the order of calls decides the result: a delete after a keep spares the marked
// segments. The pattern tests also share state through call sites, where the first pattern used
// outlives the task that passed it.
struct RangeRow {
	const char *url;
	// Held as long so that a row can pass 4294967297; an int would already cut it to 1 here,
	// before url_get is called.
	long start, end;
	const char *lead, *trail;
	const char *want;
};

class UrlovraRange : public ::testing::TestWithParam<RangeRow> {};

TEST_P(UrlovraRange, SelectsPositionsOverAllSegments)
{
	const RangeRow &r = GetParam();
	UrlTask t(r.url);
	EXPECT_EQ(t.url_get(r.start, r.end, r.lead, r.trail), r.want);
	// Backward or out-of-range bounds are not errors: the row with 1, 0 yields an empty text and
	// leaves the task unfailed.
	EXPECT_EQ(t.failure(), "");
}

// Positions count from 0 and the end is inclusive. A negative start acts as 0 and a negative end
// reaches the last segment, so -5, -3 gives the whole path. With three segments and end -1, start
// 3 still writes the leading slash, while start 4 gives an empty text.
const RangeRow kRangeRows[] = {
    {"/a/b/c", 1, 1, "FROM_INPUT", "FROM_INPUT", "/b"},
    {"/a/b/c", 0, 0, "FALSE", "FROM_INPUT", "a"},
    {"/a/b/c", 3, -1, "FROM_INPUT", "FROM_INPUT", "/"},  // nothing selected
    {"/a/b/c", 4, -1, "FROM_INPUT", "FROM_INPUT", ""},   // end < start
    {"/a/b/c", -5, -3, "FROM_INPUT", "FROM_INPUT", "/a/b/c"},
    {"/a/b/c", -1, -1, "FROM_INPUT", "FROM_INPUT", "/a/b/c"},
    {"/a/b/c", 2, 5, "FROM_INPUT", "FROM_INPUT", "/c"},
    {"/a/b/c", 1, 0, "FROM_INPUT", "FROM_INPUT", ""},
    {"/a/b/c", 2, 2, "FROM_INPUT", "FROM_INPUT", "/c"},
    {"/a/b/c", 0, 1, "FROM_INPUT", "TRUE", "/a/b/"},
    {"/a/b/", 0, 0, "FROM_INPUT", "FROM_INPUT", "/a/"},  // the input's trailing slash
    {"/a/b/", 0, 0, "FROM_INPUT", "FALSE", "/a"},
    {"a/b/c", 0, 0, "FROM_INPUT", "FROM_INPUT", "a"},
    {"a/b/c", 1, 1, "FROM_INPUT", "FROM_INPUT", "/b"},  // not at 0: a slash
    {"a/b/c", 1, 2, "FALSE", "FROM_INPUT", "b/c"},
    {"/", 0, -1, "TRUE", "TRUE", "/"},
    // Both bounds are 32-bit: 2^32 + 1 is 1, 2^32 - 1 is -1.
    {"/a/b/c", 4294967297L, -1, "FROM_INPUT", "FROM_INPUT", "/b/c"},
    {"/a/b/c", 0, 4294967295L, "FROM_INPUT", "FROM_INPUT", "/a/b/c"},
    {"/a/b/c", 2147483647L, -1, "FROM_INPUT", "FROM_INPUT", ""},
    {"/a/b/c", 2147483648L, -1, "FROM_INPUT", "FROM_INPUT", "/a/b/c"},  // INT32_MIN
};

// No name generator is given, so GoogleTest numbers the rows from 0; inserting a row shifts the
// names of those after it.
INSTANTIATE_TEST_SUITE_P(Rows, UrlovraRange, ::testing::ValuesIn(kRangeRows));

// A path, edits on it, and the path and count afterwards.
struct EditRow {
	// Becomes the suffix of the test name, so it must be unique in the table and hold only
	// letters, digits and underscores.
	const char *name;
	const char *url;
	std::function<void(UrlTask &)> edit;
	const char *path;
	// What url_count reports, which can be less than the list holds: with b kept in /a/b/c and x
	// added unkept, four segments exist and the count is 1.
	long count;
};

class UrlovraPathEdit : public ::testing::TestWithParam<EditRow> {};

TEST_P(UrlovraPathEdit, EditsTheList)
{
	const EditRow &r = GetParam();
	UrlTask t(r.url);
	r.edit(t);
	EXPECT_EQ(t.url_as_string(), r.path);
	EXPECT_EQ(t.url_count(), r.count);
	EXPECT_EQ(t.failure(), "");
}

// url_add inserts only at a position inside the list: in /a/b, 0 and 1 insert, while 2, 7 and -3
// append. In url_delete_range an end of -1 reaches the last segment but -2 deletes nothing, unlike
// url_get, which takes -3 as open too.
const EditRow kEditRows[] = {
    {"AddFirst", "/a/b", [](UrlTask &t) { t.url_add("x", true, 0); }, "/x/a/b", 3},
    {"AddInside", "/a/b", [](UrlTask &t) { t.url_add("x", true, 1); }, "/a/x/b", 3},
    {"AddAtLengthAppends", "/a/b", [](UrlTask &t) { t.url_add("x", true, 2); }, "/a/b/x", 3},
    {"AddFarAppends", "/a/b", [](UrlTask &t) { t.url_add("x", true, 7); }, "/a/b/x", 3},
    {"AddNegativeAppends", "/a/b", [](UrlTask &t) { t.url_add("x", false, -3); }, "/a/b/x", 3},
    {"AddToEmpty", "/", [](UrlTask &t) { t.url_add("x"); }, "/x", 1},
    {"AddSlashStaysOneSegment", "/a", [](UrlTask &t) { t.url_add("p/q"); }, "/a/p/q", 2},
    {"AddNothing", "/a",
     [](UrlTask &t) {
	     t.url_add("");
	     t.url_add(nullptr);
     },
     "/a", 1},
    {"DeleteEvery", "/a/b/a", [](UrlTask &t) { t.url_delete("a"); }, "/b", 1},
    {"DeleteCaseSensitive", "/a/A", [](UrlTask &t) { t.url_delete("a"); }, "/A", 1},
    {"DeleteLast", "/a", [](UrlTask &t) { t.url_delete("a"); }, "/", 0},
    {"RangeOne", "/a/b/c", [](UrlTask &t) { t.url_delete_range(1, 1); }, "/a/c", 2},
    {"RangeNegativeEnd", "/a/b/c", [](UrlTask &t) { t.url_delete_range(0, -2); }, "/a/b/c", 3},
    {"RangeAll", "/a/b/c", [](UrlTask &t) { t.url_delete_range(0, -1); }, "/", 0},
    {"RangeNegativeStart", "/a/b/c", [](UrlTask &t) { t.url_delete_range(-3, 0); }, "/b/c", 2},
    {"RangePastEnd", "/a/b/c", [](UrlTask &t) { t.url_delete_range(2, 10); }, "/a/b", 2},
    {"RangeStartPastEnd", "/a/b/c", [](UrlTask &t) { t.url_delete_range(3, -1); }, "/a/b/c", 3},
    {"RangeBackwards", "/a/b/c", [](UrlTask &t) { t.url_delete_range(2, 1); }, "/a/b/c", 3},
    // Kept segments are not counted by the range unless delete_keep.
    {"RangeSkipsKept", "/a/c",
     [](UrlTask &t) {
	     // The true marks b as kept but does not turn keep mode on, so the unmarked a and c are
	     // still written.
	     t.url_add("b", true, 1);
	     // With b skipped in the counting, a is 0 and c is 1, so c is the one deleted.
	     t.url_delete_range(1, 1);
     },
     "/a/b", 2},
    {"RangeDeleteKeep", "/a/c",
     [](UrlTask &t) {
	     t.url_add("b", true, 1);
	     // Here b counts as position 1, so b is deleted and c stays.
	     t.url_delete_range(1, 1, true);
     },
     "/a/c", 2},
    // Keep mode: only kept segments are written and counted.
    {"Keep", "/a/b/c", [](UrlTask &t) { t.url_keep("b"); }, "/b", 1},
    {"KeepSurvivesDelete", "/a/b/c",
     [](UrlTask &t) {
	     t.url_keep("b");
	     t.url_delete("b");
     },
     "/b", 1},
    {"KeepDeletedWithDeleteKeep", "/a/b/c",
     [](UrlTask &t) {
	     t.url_keep("b");
	     t.url_delete("b", true);
     },
     "/", 0},
    {"KeepEmptyMarksNothing", "/a/b/c", [](UrlTask &t) { t.url_keep(""); }, "/", 0},
    {"AddedAfterKeepIsKept", "/a/b/c",
     [](UrlTask &t) {
	     t.url_keep("b");
	     // A segment added with the default arguments is marked as kept, so it shows up beside b.
	     t.url_add("x");
     },
     "/b/x", 2},
    {"AddedUnkeptAfterKeepHidden", "/a/b/c",
     [](UrlTask &t) {
	     t.url_keep("b");
	     t.url_add("x", false);
     },
     "/b", 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraPathEdit, ::testing::ValuesIn(kEditRows),
			 [](const auto &info) { return std::string(info.param.name); });

struct GetterRow {
	const char *url;
	// kNull stands for a getter that gives no text, which is not the same as an empty one:
	// .htaccess has an empty file name, while a name without an extension has none.
	const char *filename, *extension, *basename, *dirname;
	long count;
};

class UrlovraGetters : public ::testing::TestWithParam<GetterRow> {};

TEST_P(UrlovraGetters, AsParsed)
{
	const GetterRow &r = GetParam();
	UrlTask t(r.url);
	EXPECT_EQ(t.get_filename(), r.filename);
	EXPECT_EQ(t.get_extension(), r.extension);
	EXPECT_EQ(t.get_basename(), r.basename);
	EXPECT_EQ(t.get_dirname(), r.dirname);
	EXPECT_EQ(t.url_count(), r.count);
}

// The extension follows the last dot, so a.b.c splits into a.b and c, and the dot in ?x=1.2 plays
// no part. With no dot, or nothing after it, the file name is NULL as well, while the base name is
// still the last segment.
const GetterRow kGetterRows[] = {
    {"/a/b/c.html", "c", "html", "c.html", "/a/b", 3},
    {"/a/b/c.html?x=1.2", "c", "html", "c.html", "/a/b", 3},
    {"/a/b/", kNull, kNull, "b", "/a", 2},
    {"/a", kNull, kNull, "a", "/", 1},
    {"/a/b/c", kNull, kNull, "c", "/a/b", 3},
    {"a/b/c", kNull, kNull, "c", "a/b", 3},
    {"/x/.htaccess", "", "htaccess", ".htaccess", "/x", 2},
    {"/x/file.", kNull, kNull, "file.", "/x", 2},
    {"/a.b.c", "a.b", "c", "a.b.c", "/", 1},
    {"/", kNull, kNull, kNull, "/", 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraGetters, ::testing::ValuesIn(kGetterRows));

TEST(UrlovraGetters, FileNameAndExtensionAreTakenAtParseOnly)
{
	UrlTask t("/a/b.gz");
	// Position 7 is past the end, so x becomes the last segment, yet the base name is still joined
	// from the parsed b and gz.
	t.url_add("x", true, 7);
	EXPECT_EQ(t.get_extension(), "gz");
	EXPECT_EQ(t.get_basename(), "b.gz");
	t.url_delete("b.gz");
	EXPECT_EQ(t.get_filename(), "b");
	UrlTask u("/a/b");
	u.url_add("z.txt");
	EXPECT_EQ(u.get_basename(), "z.txt");  // no extension parsed: the current last segment
	EXPECT_EQ(u.get_extension(), kNull);
}

TEST(UrlovraGetters, UpperCaseReachesTheExtensionNotTheFileName)
{
	UrlTask t("/dir/c.html");
	t.toupper("URL");
	EXPECT_EQ(t.get_extension(), "HTML");
	EXPECT_EQ(t.get_filename(), "c");
	// The parsed file name keeps its case while the extension follows the change, so the joined
	// base name differs from the path's own last segment, C.HTML.
	EXPECT_EQ(t.get_basename(), "c.HTML");
	EXPECT_EQ(t.url_as_string(), "/DIR/C.HTML");
}

TEST(UrlovraGetters, BaseNameOutOfWorkspace)
{
	UrlTask t("/a/b.c");
	// Has the record built while there is still workspace; otherwise the parse could run short
	// instead of get_basename.
	EXPECT_EQ(t.url_count(), 2);
	t.task().WsLeave(0);
	EXPECT_EQ(t.get_basename(), kNull);
	EXPECT_EQ(t.failure(), "urlovra.get_basename(): Out of workspace");
}

// The directory of a kept path ends before the last kept segment.
struct DirnameRow {
	const char *url;
	// Names marked one after another, the marks adding up. An empty name turns keep mode on
	// without marking anything, whereas an empty list never turns it on.
	std::vector<const char *> kept;
	const char *dirname;
};

class UrlovraKeptDirname : public ::testing::TestWithParam<DirnameRow> {};

TEST_P(UrlovraKeptDirname, EndsBeforeTheLastKeptSegment)
{
	const DirnameRow &r = GetParam();
	UrlTask t(r.url);
	for (const char *k : r.kept)
		t.url_keep(k);
	EXPECT_EQ(t.get_dirname(), r.dirname);
}

// Unmarked segments are left out on both sides of the cut: for /a/b/c/d with a, c and d kept, d is
// dropped as the last kept one and b as unmarked, leaving /a/c.
const DirnameRow kDirnameRows[] = {
    {"/a/b/c", {"b", "c"}, "/b"},
    {"/a/b/c", {"a", "c"}, "/a"},
    {"/a/b/c/d", {"a", "c", "d"}, "/a/c"},
    {"/a/b/c/", {"b", "c"}, "/b"},
    {"/a/b/c/d", {"b", "c"}, "/b"},
    {"/a/b/c", {"c"}, "/"},  // fewer than two kept
    {"/a/b/c", {""}, "/"},
    {"/a/b/c", {}, "/a/b"},  // no keep mode: unchanged
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraKeptDirname, ::testing::ValuesIn(kDirnameRows));

// ---- patterns ----

using UrlovraPathRegex = RegexSites;

TEST_F(UrlovraPathRegex, DeleteAndKeepByPattern)
{
	UrlTask t("/a1/b2/c3/a4");
	// The pattern is searched for in each segment and every match goes: a1, b2 and a4, not just
	// the first.
	t.url_delete_regex(Site(1), "^[ab]");
	EXPECT_EQ(t.url_as_string(), "/c3");
	UrlTask k("/a1/b2/c3/a4");
	// Another site is needed, since Site(1) would go on matching with its first pattern.
	k.url_keep_regex(Site(2), "^b|4$");
	EXPECT_EQ(k.url_as_string(), "/b2/a4");
	k.url_delete_regex(Site(3), ".");  // kept ones stay
	EXPECT_EQ(k.url_as_string(), "/b2/a4");
	k.url_delete_regex(Site(3), ".", true);
	EXPECT_EQ(k.url_count(), 0);
	EXPECT_EQ(k.failure(), "");
}

TEST_F(UrlovraPathRegex, MissingEmptyAndBadPatterns)
{
	UrlTask t("/a/b");
	t.url_keep_regex(Site(1), nullptr);
	EXPECT_EQ(t.failure(), "urlovra bad regex: No regex inputed");
	EXPECT_EQ(t.url_as_string(), "/a/b");  // keep mode as it was

	UrlTask e("/a/b");
	// An empty pattern is accepted by keep but, as the last delete on /a/b below shows, refused by
	// delete.
	e.url_keep_regex(Site(1), "");
	EXPECT_EQ(e.failure(), "");
	EXPECT_EQ(e.url_as_string(), "/");  // keep mode on, nothing marked

	UrlTask b("/a/b");
	b.url_delete_regex(Site(2), "(");
	EXPECT_EQ(b.failure(), "urlovra bad regex: '('");
	UrlTask n("/a/b");
	n.url_delete_regex(Site(3), nullptr);
	EXPECT_EQ(n.failure(), "urlovra bad regex: '(null)'");
	UrlTask z("/a/b");
	z.url_delete_regex(Site(3), "");
	EXPECT_EQ(z.failure(), "urlovra bad regex: ''");
	// Without segments the pattern is never looked at.
	UrlTask none("/?q=1");
	none.url_delete_regex(Site(4), "(");
	EXPECT_EQ(none.failure(), "");
	UrlTask later("/a");
	later.url_delete_regex(Site(4), "a");
	EXPECT_EQ(later.url_as_string(), "/");  // the site still compiles its first pattern
}

TEST_F(UrlovraPathRegex, FirstPatternOfASiteHolds)
{
	UrlTask t("/a/b");
	t.url_delete_regex(Site(1), "[");
	EXPECT_EQ(t.failure(), "urlovra bad regex: '['");
	UrlTask u("/a/b");
	// A valid pattern in a new task is still refused, because the failure belongs to the site. The
	// message quotes the pattern passed now, not the one that failed first.
	u.url_delete_regex(Site(1), "a");
	EXPECT_EQ(u.failure(), "urlovra bad regex: 'a'");
	EXPECT_EQ(u.url_as_string(), "/a/b");
	UrlTask v("/a/b");
	v.url_keep_regex(Site(2), "a");
	// Matches with a again; had b been compiled, both segments would be kept and the path would be
	// /a/b.
	v.url_keep_regex(Site(2), "b");
	EXPECT_EQ(v.url_as_string(), "/a");
}

TEST(UrlovraPathLog, EntryRecords)
{
	Program program;
	UrlTask t("/a/b");
	// Leaves no debug record, so the expected list starts with the url_keep call after it.
	t.url_get();
	t.url_keep(nullptr);
	t.url_keep("a");
	t.url_keep_regex(program.CallSlot(1), "b");
	t.url_delete_regex(program.CallSlot(2), "x");
	t.url_count();
	t.url_add("c");
	t.url_delete("c");
	t.url_delete_range(5, 6);
	t.url_as_string();
	t.get_dirname();
	const std::vector<std::string> want = {
	    "urlovra.keep_url((null))",  "urlovra.keep_url(a)",
	    "urlovra.keep_url_regex(b)", "urlovra.delete_url_regex(x)",
	    "urlovra.count_url()",       "urlovra.url_add()",
	    "urlovra.url_delete()",      "urlovra.url_delete_range()",
	    "urlovra.url_as_string()",   "urlovra.get_dirname()",
	    "urlovra.count_url()",
	};
	// The whole list is compared, so an extra record fails the test too. The last count_url comes
	// from inside get_dirname, not from a call made here.
	EXPECT_EQ(t.task().LogTexts(SLT_Debug), want);
}

}  // namespace
}  // namespace urlovra_test
