// Attributes inside header values: the edge-case table, the known faults, and properties
// of set and delete on generated headers full of quotes, backslashes and delimiter runs.
#include <random>

#include "ho_fixture.h"

namespace ho_test {
namespace {

// Checks reading, setting and deleting attributes inside header values, first by a table and then
// on random headers. Each row holds a title, the lines of the head, the calls to make and the
// lines expected afterwards; optional fields add the expected log lines, failure messages and a
// header length limit. AttrTable runs every row as a test of its own. The property test builds
// values with RandomHeaderValue and checks that changing one attribute leaves the others as they
// were.
const Case kAttrCases[] = {
    {"Cache-Control: value, bare attribute, count",
     {"Cache-Control: max-age=60, public"},
     [](Ho &h) {
	     // The header name is matched without regard to case, while attribute names are exact
	     // unless CASELESS is passed.
	     EXPECT_EQ(Opt(h.AttrGet("cache-control", "max-age")), Text("60"));
	     // "public" has no "=" and so no value: the default comes back, although AttrExists finds
	     // the attribute.
	     EXPECT_EQ(Opt(h.AttrGet("Cache-Control", "public", ", ", "=", "d")), Text("d"));
	     EXPECT_TRUE(h.AttrExists("Cache-Control", "public"));
	     EXPECT_FALSE(h.AttrExists("Cache-Control", "private"));
	     EXPECT_EQ(h.AttrCount("Cache-Control"), 2);
	     // Without an attribute delimiter a bare name is found with an empty value.
	     EXPECT_EQ(Opt(h.AttrGet("Cache-Control", "public", ", ", "", "d")), Text(""));
     },
     {"Cache-Control: max-age=60, public"}},
    {"Content-Type charset without its quotes",
     {"Content-Type: text/html; charset=\"utf-8\""},
     [](Ho &h) {
	     // With ";" as delimiter the space after it does not become part of the attribute name,
	     // and the enclosing quotes are dropped from the value.
	     EXPECT_EQ(Opt(h.AttrGet("Content-Type", "charset", ";")), Text("utf-8"));
	     EXPECT_EQ(h.AttrCount("Content-Type", ";"), 2);
     },
     {"Content-Type: text/html; charset=\"utf-8\""}},
    {"a quoted value holds the header delimiter",
     {"X: a=\"x, y\", b=2"},
     [](Ho &h) {
	     // The comma inside the quotes does not split the value, which is why the count below is 2
	     // and not 3.
	     EXPECT_EQ(Opt(h.AttrGet("X", "a")), Text("x, y"));
	     EXPECT_EQ(h.AttrCount("X"), 2);
     },
     {"X: a=\"x, y\", b=2"}},
    {"escaped quotes inside quotes, and a backslash after the closing quote",
     {"X: a=\"p\\\"q, r\", b=\"s\"\\, t\", c=3"},
     [](Ho &h) {
	     // Only the outer quotes are dropped; the backslash before the inner quote stays in the
	     // result.
	     EXPECT_EQ(Opt(h.AttrGet("X", "a")), Text("p\\\"q, r"));
	     // The header text is b="s"\, t". The backslash after the second quote keeps the element
	     // going past the comma, so the value runs to the last quote.
	     EXPECT_EQ(Opt(h.AttrGet("X", "b")), Text("s\"\\, t"));
	     // Finding c shows that splitting resumes correctly after the two awkward values.
	     EXPECT_EQ(Opt(h.AttrGet("X", "c")), Text("3"));
     },
     {"X: a=\"p\\\"q, r\", b=\"s\"\\, t\", c=3"}},
    {"quotes dropped independently; a lone quote gives the empty string",
     {"X: a=\"x, b=y\", c=\", d=\"\""},
     [](Ho &h) {
	     EXPECT_EQ(Opt(h.AttrGet("X", "a")), Text("x, b=y"));
	     // The quote opened in c=" takes in the comma and d=, so d is part of the value of c and
	     // no attribute of its own.
	     EXPECT_EQ(Opt(h.AttrGet("X", "d", ", ", "=", "def")), Text("def"));
     },
     {"X: a=\"x, b=y\", c=\", d=\"\""}},
    {"lone quote",
     {"X: a=\""},
     [](Ho &h) { EXPECT_EQ(Opt(h.AttrGet("X", "a", ", ", "=", "def")), Text("")); },
     {"X: a=\""}},
    {"attribute delimiter only before the first quote",
     {"X: \"k=v\", n\"=\"w"},
     [](Ho &h) {
	     // In both elements a quote comes before the "=", so neither is split: each whole text is
	     // a bare name, found by AttrExists but without a value.
	     EXPECT_EQ(h.AttrCount("X"), 2);
	     EXPECT_EQ(Opt(h.AttrGet("X", "n\"=\"w", ", ", "=", "def")), Text("def"));
	     EXPECT_TRUE(h.AttrExists("X", "n\"=\"w"));
     },
     {"X: \"k=v\", n\"=\"w"}},
    {"EXACT and CASELESS",
     {"X: Max-Age=5"},
     [](Ho &h) {
	     // No default is passed here, so a miss shows up as nullopt.
	     EXPECT_EQ(Opt(h.AttrGet("X", "max-age")), std::nullopt);
	     EXPECT_EQ(Opt(h.AttrGet("X", "max-age", ", ", "=", nullptr, "CASELESS")), Text("5"));
	     EXPECT_TRUE(h.AttrExists("X", "MAX-AGE", ", ", "=", "CASELESS"));
     },
     {"X: Max-Age=5"}},
    {"attributes over several headers, only visible ones",
     {"X: a=1", "Y: a=9", "x: b=2, c"},
     [](Ho &h) {
	     // The lines "X" and "x" count together: a, b and c make 3, and the a of Y is left out.
	     EXPECT_EQ(h.AttrCount("X"), 3);
	     EXPECT_EQ(Opt(h.AttrGet("X", "b")), Text("2"));
	     h.Delete("X");
	     // The deleted lines are only marked at this point, yet attribute calls no longer see
	     // them.
	     EXPECT_EQ(h.AttrCount("X"), 0);
     },
     {"Y: a=9"}},
    {"an attribute set before a passed-over element keeps its delimiter",
     {"X: a=1, =x"},
     [](Ho &h) { h.AttrSet("X", "a", "2"); },
     {"X: a=2, =x"}},
    {"an element starting with the attribute delimiter is passed over and kept",
     {"X: =x, a=1, b=2"},
     [](Ho &h) {
	     // The element "=x" has no name before the delimiter, so only a and b are counted.
	     EXPECT_EQ(h.AttrCount("X"), 2);
	     h.AttrSet("X", "b", "3");
     },
     {"X: =x, a=1, b=3"}},
    // attr_set.
    {"set FIRST replaces in place and moves the header",
     {"X: a=1, b=2, c=3", "Y: y"},
     [](Ho &h) { h.AttrSet("X", "b", "9"); },
     {"Y: y", "X: a=1, b=9, c=3"}},
    {"set UPDATE replaces every occurrence",
     {"X: b=1, b=2"},
     [](Ho &h) { h.AttrSet("X", "b", "9", ", ", "=", "UPDATE"); },
     {"X: b=9, b=9"}},
    {"set FIRST replaces only the first",
     {"X: b=1, b=2"},
     [](Ho &h) { h.AttrSet("X", "b", "9"); },
     {"X: b=9, b=2"}},
    {"set FIRST of a new attribute appends it",
     {"X: a=1"},
     [](Ho &h) { h.AttrSet("X", "d", "4"); },
     {"X: a=1, d=4"}},
    {"set FIRST creates the header", {}, [](Ho &h) { h.AttrSet("X", "d", "4"); }, {"X: d=4"}},
    {"set UPDATE adds nothing",
     {"X: a=1"},
     [](Ho &h) {
	     h.AttrSet("X", "d", "4", ", ", "=", "UPDATE");
	     // UPDATE changes only what is there: X has no d to replace, and the missing header Y is
	     // not created.
	     h.AttrSet("Y", "d", "4", ", ", "=", "UPDATE");
     },
     {"X: a=1"}},
    {"set ALL replaces in one header and appends to the other",
     {"X: d=1", "X: a=2"},
     [](Ho &h) { h.AttrSet("X", "d", "4", ", ", "=", "ALL"); },
     {"X: d=4", "X: a=2, d=4"}},
    {"set ALL creates the header",
     {},
     [](Ho &h) { h.AttrSet("X", "d", "4", ";", "=", "ALL"); },
     {"X: d=4"}},
    {"set with the empty value writes the bare name",
     {"X: a=1"},
     [](Ho &h) {
	     // Both an empty and a null value give a bare name, without a trailing "=".
	     h.AttrSet("X", "a", "");
	     h.AttrSet("X", "p", nullptr);
     },
     {"X: a, p"}},
    {"set writes the header name as the caller spells it",
     {"x-cc: a=1"},
     [](Ho &h) { h.AttrSet("X-CC", "a", "2"); },
     {"X-CC: a=2"}},
    {"set in a hidden header's place creates a new one",
     {"X: a=1", "K: k"},
     [](Ho &h) {
	     // Keeping K turns keep mode on and hides the old X, so the set finds no header to
	     // rebuild. The line it creates survives the write, while the hidden one is removed.
	     h.Keep("K");
	     h.AttrSet("X", "a", "2");
     },
     {"K: k", "X: a=2"}},
    {"set keeps the delimiters after the first header delimiter set",
     {"Content-Type: text/html;  charset=latin1 ; q=1"},
     [](Ho &h) { h.AttrSet("Content-Type", "charset", "utf-8", "; "); },
     {"Content-Type: text/html;  charset=utf-8; q=1"}},
    {"a set value that is no header text fails the task",
     {"X: a=1"},
     [](Ho &h) { h.AttrSet("X", "a", "1\r\nY: 2"); },
     {"X: a=1"},
     {},
     {"headerovra: invalid header name or value"}},
    // attr_delete.
    {"delete one attribute", {"X: a=1, b=2"}, [](Ho &h) { h.AttrDelete("X", "b"); }, {"X: a=1"}},
    {"delete the only attribute removes the header",
     {"X: b=2", "Y: 1"},
     [](Ho &h) { h.AttrDelete("X", "b"); },
     {"Y: 1"}},
    {"delete without all removes the first occurrence only",
     {"X: b=1", "X: b=2, c"},
     [](Ho &h) { h.AttrDelete("X", "b"); },
     {"X: b=2, c"}},
    {"delete with all removes every occurrence",
     {"X: b=1, a, b", "X: c, b=2, d", "X: e"},
     [](Ho &h) { h.AttrDelete("X", "b", ", ", true); },
     {"X: e", "X: a", "X: c, d"}},
    {"delete of a missing attribute changes nothing",
     {"X: a=1"},
     [](Ho &h) { h.AttrDelete("X", "z", ", ", true); },
     {"X: a=1"}},
    // Empty and unset arguments.
    {"unset or empty names answer without a list",
     {"X: a=1"},
     [](Ho &h) {
	     // Header and attribute names are checked before anything else, so a missing one yields
	     // the default, false or zero and the setters do nothing.
	     EXPECT_EQ(Opt(h.AttrGet("", "a", ", ", "=", "d")), Text("d"));
	     EXPECT_EQ(Opt(h.AttrGet("X", nullptr, ", ", "=", "d")), Text("d"));
	     EXPECT_FALSE(h.AttrExists("X", ""));
	     EXPECT_EQ(h.AttrCount(nullptr), 0);
	     h.AttrSet("X", "", "1");
	     h.AttrDelete(nullptr, "a");
     },
     {"X: a=1"}},
    {"an empty hdr_delim fails the task and changes nothing",
     {"X: a=1"},
     [](Ho &h) {
	     // The default "d" is not returned here, because the call fails the task. A null
	     // delimiter, as in the next call, is treated like an empty one, and each of the five
	     // calls adds its own message in call order.
	     EXPECT_EQ(Opt(h.AttrGet("X", "a", "", "=", "d")), std::nullopt);
	     EXPECT_FALSE(h.AttrExists("X", "a", nullptr));
	     EXPECT_EQ(h.AttrCount("X", ""), 0);
	     h.AttrSet("X", "a", "2", "");
	     h.AttrDelete("X", "a", nullptr);
     },
     {"X: a=1"},
     {},
     {"headerovra.attr_get(): empty hdr_delim", "headerovra.attr_exists(): empty hdr_delim",
      "headerovra.attr_count(): empty hdr_delim", "headerovra.attr_set(): empty hdr_delim",
      "headerovra.attr_delete(): empty hdr_delim"}},
    // A rebuilt header over the length limit (32 here) is refused and the old one stays.
    {"a rebuilt header too long keeps the old one",
     {"X: a=1, b=2"},
     [](Ho &h) { h.AttrSet("X", "a", std::string(23, 'v').c_str()); },
     {"X: a=1, b=2"},
     {"Header too long"},
     {},
     32},
    {"a rebuilt header at the limit is accepted",
     {"X: a=1, b=2"},
     [](Ho &h) { h.AttrSet("X", "a", std::string(22, 'v').c_str()); },
     {"X: a=" + std::string(22, 'v') + ", b=2"},
     {},
     {},
     32},
    {"a too long ALL append keeps the header",
     {"X: a=1", "X: b=2"},
     [](Ho &h) { h.AttrSet("X", "z", std::string(23, 'v').c_str(), ", ", "=", "ALL"); },
     {"X: a=1", "X: b=2"},
     {"Header too long"},
     {},
     32},
    // Values that end inside quotes or in a backslash end where the value ends.
    {"an unclosed quote ending in a backslash",
     {"X: a=\"x\\"},
     [](Ho &h) {
	     EXPECT_EQ(Opt(h.AttrGet("X", "a")), Text("x\\"));
	     // With an empty attribute delimiter nothing is split off, so the name is the whole
	     // element including its quote and backslash.
	     EXPECT_TRUE(h.AttrExists("X", "a=\"x\\", ", ", ""));
	     EXPECT_EQ(h.AttrCount("X"), 1);
     },
     {"X: a=\"x\\"}},
    {"a backslash after the closing quote at the end",
     {"X: b, \"x\"\\"},
     [](Ho &h) {
	     EXPECT_TRUE(h.AttrExists("X", "\"x\"\\"));
	     // Rebuilding the header for b must copy the following element unchanged, up to its final
	     // backslash.
	     h.AttrSet("X", "b", "1");
     },
     {"X: b=1, \"x\"\\"}},
};

class AttrTable : public ::testing::TestWithParam<Case> {};

TEST_P(AttrTable, LinesLogAndFailures)
{
	RunCase(GetParam());
}

// A row added to the table is picked up here without further registration.
INSTANTIATE_TEST_SUITE_P(Heads, AttrTable, ::testing::ValuesIn(kAttrCases), CaseName);

// A header of random elements: bare names, token values, quoted values with escapes and
// delimiters, elements starting with '=', separated by runs of ',' and ' '.
std::string RandomHeaderValue(std::mt19937 &rng)
{
	static const char *const names[] = {"a", "b", "c", "dd", "Ee"};
	// These include the difficult endings: an escaped quote, a backslash after a closing quote, an
	// escaped backslash, an empty quoted string and an unquoted trailing backslash.
	static const char *const values[] = {"1",           "x y",       "\"q, r\"", "\"s\\\"t\"",
					     "\"u\"\\,v\"", "\"w\\\\\"", "\"\"",     "z\\"};
	static const char *const seps[] = {", ", ",", " ,, ", "  ", ",,"};
	std::string v;
	const size_t n = 1 + rng() % 6;
	for (size_t i = 0; i < n; i++) {
		if (i > 0)
			v += seps[rng() % std::size(seps)];
		// About one element in ten starts with the delimiter, a form that the attribute calls have
		// to pass over.
		if (rng() % 10 == 0) {
			v += "=e";
			continue;
		}
		v += names[rng() % std::size(names)];
		// About a third of the names stay bare, and a quarter of the others get spaces around the
		// "=".
		if (rng() % 3 != 0)
			v += std::string(rng() % 4 == 0 ? " = " : "=") +
			     values[rng() % std::size(values)];
	}
	return v;
}

TEST(HoAttrProperties, SetGetDeleteOnGeneratedHeaders)
{
	// The generator never produces "new", so choosing it makes the set append an attribute.
	static const char *const names[] = {"a", "b", "c", "dd", "Ee", "new"};
	// The fixed seed makes the same build repeat the same headers, and the label on most checks
	// shows which one failed.
	std::mt19937 rng(65);
	for (int round = 0; round < 400; round++) {
		const std::string value = RandomHeaderValue(rng);
		const char *attr = names[rng() % std::size(names)];
		const std::string label = "X: " + value + "  attr " + attr;
		Program program;
		// Each round gets its own task, so a failure or workspace use in one round does not reach
		// the next.
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		task.req().Add("X: " + value);
		Ho h(task, program);
		h.InitReq();
		// Reads every attribute except the one being changed; a missing one is recorded as
		// nullopt, so an attribute that appears by mistake is noticed too.
		auto others = [&] {
			std::vector<Text> v;
			for (const char *n : names)
				if (std::string(n) != attr)
					v.push_back(Opt(h.AttrGet("X", n)));
			return v;
		};
		const std::vector<Text> before = others();
		const long count = h.AttrCount("X");
		h.AttrSet("X", attr, "tok-9");
		EXPECT_EQ(Opt(h.AttrGet("X", attr)), Text("tok-9")) << label;
		EXPECT_EQ(others(), before) << label;
		const long after = h.AttrCount("X");
		// The count stays the same when an existing attribute was replaced and grows by one when
		// it was appended.
		EXPECT_TRUE(after == count || after == count + 1) << label;
		// The true argument removes every occurrence; without it a repeated attribute would still
		// exist after the first was gone.
		h.AttrDelete("X", attr, ", ", true);
		EXPECT_FALSE(h.AttrExists("X", attr)) << label;
		EXPECT_EQ(others(), before) << label;
		EXPECT_FALSE(task.failed()) << label;
		h.Write();
		// The explicit length 3 is needed because the set contains a zero byte, where a plain C
		// string would end.
		for (const std::string &line : task.req().Lines())
			EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
	}
}

}  // namespace
}  // namespace ho_test
