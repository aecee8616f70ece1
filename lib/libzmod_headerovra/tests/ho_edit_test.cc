// Heads edited through the list and written back: one row per head, edits, resulting
// lines, log records and failures.
#include <functional>
#include <optional>

#include "ho_fixture.h"

namespace ho_test {
namespace {

using Text = std::optional<std::string>;

// Keeps a null result apart from an empty string: nullptr becomes nullopt, "" becomes Text("").
// The collapse rows need both, since a missing header gives nullptr and an empty name gives "".
// This definition sits in the unnamed namespace and hides the Opt of ho_fixture.h here, as Text,
// Case and PrintTo do, so a change in the header does not reach this table.
Text Opt(const char *s)
{
	// The null test comes first because building a std::string from a null pointer is undefined
	// behaviour.
	return s != nullptr ? Text(s) : std::nullopt;
}

// Rows are filled by position. The last three fields have defaults, so a plain row stops after
// want, but a row that sets hdr_len must also spell out log and failures, as in {"Header too
// long"}, {}, 32.
struct Case {
	// Also the source of the test's name, so it has to stay distinct after punctuation and blanks
	// have become underscores.
	const char *what;
	std::vector<std::string> lines;          // the request's header lines as received
	// Must hold a callable, as the test calls it without a check and an empty std::function
	// throws. It may carry its own EXPECT on a returned string.
	std::function<void(Ho &)> edit;          // between init_req() and write()
	// Compared in order, so a row also fixes where an edited header ends up. When the task is
	// expected to fail, write() is not called and these are the lines as the edit left them.
	std::vector<std::string> want;           // the lines after write()
	// Left empty, it demands that no such record was written, not that records are ignored.
	std::vector<std::string> log = {};       // SLT_ZCL_Log records
	std::vector<std::string> failures = {};  // the task's failures
	unsigned hdr_len = 8192;                 // http_req_hdr_len
};

// GoogleTest finds this through the namespace of Case and prints the row's title for a failing
// parameter. Without it the report would show the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.what;
}

// Defined above kCases because both are initialised at run time in the order they appear, and a
// row copies this string. With a limit of 32 the line is logged and gets no entry, so it comes out
// unchanged and in its old place.
const std::string kLong = "Long: " + std::string(30, 'v');  // 36 bytes, over 32

// Two rules run through the rows: untouched lines keep their place, while rewritten headers go to
// the end with ": " as separator. The length limit counts that separator: "X: " and 29 bytes make
// 32 and pass, 30 bytes make 33 and are refused. So "X:" with 30 bytes is parsed at 32, yet its
// split fails, because the new header would take 33. An oversized header leaves a log record and
// the task goes on; an invalid name or value, or a bad pattern, fails the task.
const Case kCases[] = {
    // Parsing.
    {"separator takes colon and all blanks; colon-less line kept",
     {"Host: a", "X-A:   1", "no colon here"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("X-A")), Text("1")); },
     {"Host: a", "no colon here", "X-A: 1"}},
    {"separator may be a bare colon", {"X:1"}, [](Ho &h) { h.Append("X", "2"); }, {"X: 1, 2"}},
    {"a too-long line is skipped, later lines still parsed",
     {"A: 1", kLong, "B: 2"},
     [](Ho &h) { h.Set("B", "3"); },
     {"A: 1", kLong, "B: 3"},
     {"Header too long"},
     {},
     32},
    // Length limit of one header: name, separator and value.
    {"header of exactly the limit accepted",
     {},
     [](Ho &h) { h.Add("X", std::string(29, 'v').c_str()); },
     {"X: " + std::string(29, 'v')},
     {},
     {},
     32},
    {"one byte past the limit refused",
     {},
     [](Ho &h) { h.Add("X", std::string(30, 'v').c_str()); },
     {},
     {"Header too long"},
     {},
     32},
    // add / set.
    {"add skips the value's leading blanks", {}, [](Ho &h) { h.Add("X", "  a"); }, {"X: a"}},
    {"add twice adds two", {}, [](Ho &h) { h.Add("X", "1"), h.Add("X", "2"); }, {"X: 1", "X: 2"}},
    {"set leaves one", {"x: 0"}, [](Ho &h) { h.Add("X", "1"), h.Set("X", "2"); }, {"X: 2"}},
    {"set moves the header to the end",
     {"X-A: 1", "Y: 1"},
     [](Ho &h) { h.Set("X-A", "2"); },
     {"Y: 1", "X-A: 2"}},
    {"deleting one of two identical lines removes both",
     {"X: 1", "X: 1", "Z: 9"},
     [](Ho &h) { h.Set("X", "2"); },
     {"Z: 9", "X: 2"}},
    {"unset value adds an empty one", {}, [](Ho &h) { h.Add("X", nullptr); }, {"X: "}},
    {"empty or unset name does nothing",
     {"A: 1"},
     [](Ho &h) { h.Add("", "1"), h.Set(nullptr, "1"); },
     {"A: 1"}},
    {"a value with a tab is accepted", {}, [](Ho &h) { h.Add("X", "a\tb"); }, {"X: a\tb"}},
    // append.
    {"append to the first", {"X: a"}, [](Ho &h) { h.Append("X", "b"); }, {"X: a, b"}},
    {"append without all extends only the first and moves it",
     {"X: a", "Y: y", "X: c"},
     [](Ho &h) { h.Append("X", "b"); },
     {"Y: y", "X: c", "X: a, b"}},
    {"append with all extends each",
     {"X: a", "X: c"},
     [](Ho &h) { h.Append("X", "b", ";", true); },
     {"X: a;b", "X: c;b"}},
    {"append without the header adds it",
     {"A: 1"},
     [](Ho &h) { h.Append("X", "b"); },
     {"A: 1", "X: b"}},
    {"append keeps lines that differ only in value case",
     {"X: abc", "X: ABC"},
     [](Ho &h) { h.Append("X", "d"); },
     {"X: ABC", "X: abc, d"}},
    {"append removes the same line whatever its name case",
     {"X: abc", "x: abc"},
     [](Ho &h) { h.Append("X", "d", ", ", true); },
     {"X: abc, d", "x: abc, d"}},
    // collapse.
    {"collapse two into one",
     {"Accept: a", "Z: z", "accept: b"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("Accept")), Text("a, b")); },
     {"Z: z", "Accept: a, b"}},
    {"collapse under a new name",
     {"A: 1", "A: 2"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("a", "B", true, "|")), Text("1|2")); },
     {"B: 1|2"}},
    {"collapse of a missing header returns no string",
     {"A: 1"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("X")), std::nullopt); },
     {"A: 1"}},
    {"collapse with an empty name or new name returns the empty string",
     {"A: 1"},
     [](Ho &h) {
	     // Compared with Text("") and not nullopt, which is the result for a header that is not
	     // there.
	     EXPECT_EQ(Opt(h.Collapse("")), Text(""));
	     // The true marks the new name as given, so the empty string counts as a name passed by
	     // the caller. With the flag left false the argument would count as omitted.
	     EXPECT_EQ(Opt(h.Collapse("A", "", true)), Text(""));
     },
     {"A: 1"}},
    {"collapse of empty values deletes them and returns no string",
     {"A:", "A: ", "B: 1"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("A")), std::nullopt); },
     {"B: 1"}},
    {"collapse skips empty values and their delimiter",
     {"A: 1", "A:", "A: 2"},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("A")), Text("1, 2")); },
     {"A: 1, 2"}},
    {"collapse_regex over matching names",
     {"X-1: a", "Y: y", "x-2: b"},
     [](Ho &h) { EXPECT_EQ(Opt(h.CollapseRegex(1, "^x-", "X")), Text("a, b")); },
     {"Y: y", "X: a, b"}},
    // split.
    {"split at commas and spaces",
     {"X: a, b c"},
     [](Ho &h) { h.Split("X"); },
     {"X: a", "X: b", "X: c"}},
    {"split at another delimiter keeps trailing blanks",
     {"X: a; b ;c"},
     [](Ho &h) { h.Split("X", ";"); },
     {"X: a", "X: b ", "X: c"}},
    {"split of only delimiters leaves the header",
     {"X: , ,,", "Y: 1"},
     [](Ho &h) { h.Split("X"); },
     {"X: , ,,", "Y: 1"}},
    // rename.
    {"rename removes the old name",
     {"X: 1", "A: 2"},
     [](Ho &h) { h.Rename("x", "Y"); },
     {"A: 2", "Y: 1"}},
    {"rename without remove keeps both",
     {"X: 1"},
     [](Ho &h) { h.Rename("X", "Y", false); },
     {"X: 1", "Y: 1"}},
    // Pattern rewrites.
    {"prefix of names matching without case",
     {"X-Foo: v", "Y: 1"},
     [](Ho &h) { h.Prefix(1, "^x-", "old-"); },
     {"Y: 1", "old-X-Foo: v"}},
    {"suffix without remove",
     {"X-Foo: v"},
     [](Ho &h) { h.Suffix(1, "foo$", "-Bar", false); },
     {"X-Foo: v", "X-Foo-Bar: v"}},
    {"regsub_name every match",
     {"a-b-c: 1"},
     [](Ho &h) { h.RegsubName(1, "-", "_", true); },
     {"a_b_c: 1"}},
    {"regsub_value first match, non-matching value still moves",
     {"X-1: aaa", "X-2: zzz", "Y: a"},
     [](Ho &h) { h.RegsubValue(1, "^x-", "a", "b"); },
     {"Y: a", "X-1: baa", "X-2: zzz"}},
    {"regsub_value every match, leading blanks of the result skipped",
     {"X-1: aaa"},
     [](Ho &h) { h.RegsubValue(1, "^x-", "^a", "  ", true); },
     {"X-1: aa"}},
    {"regsub_value with all",
     {"X-1: aaa"},
     [](Ho &h) { h.RegsubValue(1, "^x-", "a", "b", true); },
     {"X-1: bbb"}},
    {"an edit sees only the entries that existed at its start",
     {"X: 1"},
     [](Ho &h) { h.Rename("X", "x", false); },
     {"X: 1", "x: 1"}},
    // Refused edits keep the old header.
    {"append too long keeps the header",
     {"X: aaaa"},
     [](Ho &h) { h.Append("X", std::string(30, 'b').c_str()); },
     {"X: aaaa"},
     {"Header too long"},
     {},
     32},
    {"rename to a too-long name keeps the header",
     {"X: " + std::string(27, 'v')},
     [](Ho &h) { h.Rename("X", "Longer"); },
     {"X: " + std::string(27, 'v')},
     {"Header too long"},
     {},
     32},
    {"regsub_value too long keeps the header",
     {"X-1: ab"},
     [](Ho &h) { h.RegsubValue(1, "^x-", "a", std::string(30, 'c').c_str()); },
     {"X-1: ab"},
     {"Header too long"},
     {},
     32},
    {"regsub_name too long keeps the header",
     {"X: " + std::string(27, 'v')},
     [](Ho &h) { h.Prefix(1, "^x", "old-"); },
     {"X: " + std::string(27, 'v')},
     {"Header too long"},
     {},
     32},
    {"collapse too long keeps the headers and returns no string",
     {"A: " + std::string(15, 'a'), "A: " + std::string(15, 'b')},
     [](Ho &h) { EXPECT_EQ(Opt(h.Collapse("A")), std::nullopt); },
     {"A: " + std::string(15, 'a'), "A: " + std::string(15, 'b')},
     {"Header too long"},
     {},
     32},
    {"split into a piece too long keeps the header",
     {"X:" + std::string(30, 'a')},
     [](Ho &h) { h.Split("X", ","); },
     {"X:" + std::string(30, 'a')},
     {"Header too long"},
     {},
     32},
    // Names and values from outside never start or forge a line.
    {"CR LF in a value fails the task and adds nothing",
     {"A: 1"},
     [](Ho &h) { h.Add("X", "a\r\nEvil: 1"); },
     {"A: 1"},
     {},
     {"headerovra: invalid header name or value"}},
    {"a colon in a name fails the task",
     {"A: 1"},
     [](Ho &h) { h.Set("A: 2\r\nB", "1"); },
     {"A: 1"},
     {},
     {"headerovra: invalid header name or value"}},
    {"a blank in a name fails the task",
     {},
     [](Ho &h) { h.Add("X Y", "1"); },
     {},
     {},
     {"headerovra: invalid header name or value"}},
    {"a control byte through the append delimiter fails the task",
     {"X: a"},
     [](Ho &h) { h.Append("X", "b", "\n"); },
     {"X: a"},
     {},
     {"headerovra: invalid header name or value"}},
    {"a rename to a non-token name fails the task",
     {"X: a"},
     [](Ho &h) { h.Rename("X", "Y\r\nZ"); },
     {"X: a"},
     {},
     {"headerovra: invalid header name or value"}},
    {"a substitution that brings a line feed fails the task",
     {"X-1: a"},
     [](Ho &h) { h.RegsubValue(1, "^x-", "a", "a\nb"); },
     {"X-1: a"},
     {},
     {"headerovra: invalid header name or value"}},
    {"a substitution that empties a name fails the task",
     {"X-1: a"},
     [](Ho &h) { h.RegsubName(1, ".*", ""); },
     {"X-1: a"},
     {},
     {"headerovra: invalid header name or value"}},
    // Patterns that are missing or do not compile.
    {"regsub_value with a bad pattern",
     {"X: 1"},
     [](Ho &h) { h.RegsubValue(1, "x", "(", ""); },
     {"X: 1"},
     {},
     {"Invalid regex"}},
    {"regsub_name without a pattern",
     {"X: 1"},
     [](Ho &h) { h.RegsubName(1, nullptr, ""); },
     {"X: 1"},
     {},
     {"Invalid regex"}},
    {"collapse_regex with a bad pattern",
     {"X: 1"},
     [](Ho &h) { EXPECT_EQ(Opt(h.CollapseRegex(1, "[", "Y")), std::nullopt); },
     {"X: 1"},
     {},
     {"Invalid name regex"}},
};

// Holds no state of its own; what a row needs is built inside the test body, so rows share nothing
// through the fixture.
class EditTable : public ::testing::TestWithParam<Case> {};

// Runs once per row of kCases. A row passes only if lines, log records and failures all match, so
// a refused edit has to show the right kind of refusal as well as unchanged lines.
TEST_P(EditTable, LinesLogAndFailures)
{
	// Refers to the parameter GoogleTest keeps for this test, so the lambda below may read it by
	// reference.
	const Case &c = GetParam();
	// Comes before the task so that the row's header limit is already set when the task is built,
	// and outlives both task and program.
	zt::host::ScopedParams params([&](struct params *p) { p->http_req_hdr_len = c.hdr_len; });
	// A new program for each row gives fresh call slots, which lets the rows all use call site 1
	// with different patterns.
	Program program;
	{
		// The inner block ends the task before the program, whose call slots the edits have used.
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		// The lines have to be in the request before init_req(), which builds the list from them.
		AddLines(task.req(), c.lines);
		Ho h(task, program);
		// The edits work on the list made here; the request's lines take on the result at write().
		h.InitReq();
		c.edit(h);
		// An edit can fail the task, and then nothing more is called on it. Rows with a failure
		// therefore expect the received lines back. A header that is too long is just logged, so
		// those rows do reach write().
		if (!task.failed())
			h.Write();
		// EXPECT rather than ASSERT, so one run reports differences in lines, log and failures
		// together.
		EXPECT_EQ(task.req().Lines(), c.want);
		EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), c.log);
		// Exact comparison: a second failure or a different text breaks the row too.
		EXPECT_EQ(task.failures(), c.failures);
	}
}

// Gives one test per row, with a name built from its title, for instance
// Heads/EditTable.LinesLogAndFailures/append_to_the_first.
INSTANTIATE_TEST_SUITE_P(Heads, EditTable, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<Case> &info) {
				 // GoogleTest accepts letters, digits and underscores here and wants the names
				 // unique. Titles that differ only in punctuation, such as "a b" and "a-b", would
				 // both become a_b and clash.
				 std::string n;
				 // The cast to unsigned char is needed because isalnum() is undefined for negative
				 // values, which a plain char above 127 can have.
				 for (const char *p = info.param.what; *p != '\0'; p++)
					 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
				 return n;
			 });

}  // namespace
}  // namespace ho_test
