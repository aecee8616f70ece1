// Rule texts: the field forms, comments and line ends, every error with its line
// number, files, and what stays after a failure.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "rewrite_fixture.h"
#include "temp_dir.h"

namespace rewrite_test {
namespace {

using Rules = std::vector<std::vector<std::string>>;

// Checks that `rs` holds exactly `rules` (exact rules with distinct patterns): each
// pattern matches its own rule, whose fields read back as written and no further.
void ExpectRules(const Ruleset &rs, const Rules &rules)
{
	for (const auto &fields : rules) {
		// Each rule gets a new task, so a match saved for an earlier pattern cannot answer for
		// this one.
		zt::host::Task t(ZCL_MET_RECV);
		// The task keeps the term by reference, so this string has to live until the last Field
		// call below.
		const std::string term = fields[0];
		ASSERT_TRUE(rs.Match(t, term.c_str())) << "no rule for \"" << term << "\"";
		for (size_t i = 0; i < fields.size(); i++)
			EXPECT_EQ(Str(rs.Field(t, static_cast<long>(i + 1))), fields[i])
			    << "field " << i + 1 << " of \"" << term << "\"";
		// A number past the rule's end returns the term. For the rule {"a", "b"} field 3 must read
		// "a"; anything else means the rule holds more than was written.
		EXPECT_EQ(Str(rs.Field(t, static_cast<long>(fields.size() + 1))), term)
		    << "a field too many in \"" << term << "\"";
		EXPECT_FALSE(t.failed());
	}
}

struct TextRow {
	const char *name;
	std::string text;
	const char *type;
	const char *fs;
	// The pattern counts towards this number: with 2, a rule needs its pattern and one more field,
	// and with 1 the pattern alone will do.
	long min_fields;
	std::string error;  // the part in parentheses of the failure, "" when it loads
	// Read only when the text loads. It is empty in the rows that expect an error and for the
	// empty text, which loads with no rules.
	Rules rules;
};

// The name is fixed because Ruleset calls its object "rs". Failures of add_rules are worded the
// same way, so tests of later calls use this helper too.
std::string ParseError(const std::string &what)
{
	return "rewrite: failed to create ruleset rs (" + what + ")";
}

// Failures name the row.
void PrintTo(const TextRow &row, std::ostream *os)
{
	*os << row.name;
}

class RuleTextTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(RuleTextTest, ReadsAsWritten)
{
	const TextRow &row = GetParam();
	Ruleset rs(Text(row.text, row.type, row.fs), row.min_fields);
	if (row.error.empty()) {
		ASSERT_EQ(rs.load_error(), "");
		ExpectRules(rs, row.rules);
	} else {
		EXPECT_EQ(rs.load_error(), ParseError(row.error));
	}
}

const TextRow kTextRows[] = {
    {"PatternAndField", R"("a" "b")", "exact", "quoted", 2, "", {{"a", "b"}}},
    {"PatternOnly", R"("a")", "exact", "quoted", 2, "expected an extra string at l1", {}},
    {"PatternOnlyMinOne", R"("a")", "exact", "quoted", 1, "", {{"a"}}},
    {"FewerThanMinFields",
     R"("a" "b" "c")",
     "exact",
     "quoted",
     4,
     "expected an extra string at l1",
     {}},
    {"ExactlyMinFields", R"("a" "b" "c")", "exact", "quoted", 3, "", {{"a", "b", "c"}}},
    {"EscapedQuoteKept", R"("a\"b" "c")", "exact", "quoted", 2, "", {{R"(a\"b)", "c"}}},
    {"EscapedBackslashEnds", R"("a\\" "c")", "exact", "quoted", 2, "", {{R"(a\\)", "c"}}},
    {"EmptyField", R"("" "x")", "exact", "quoted", 2, "", {{"", "x"}}},
    {"CommentsAndBlankLines",
     "\n\n  # a comment \"x\n\"a\" \"b\"\n\t\n#\n\"c\" \"d\" \"e\"\n",
     "exact",
     "quoted",
     2,
     "",
     {{"a", "b"}, {"c", "d", "e"}}},
    {"HashAfterQuotedFields", R"("a" "b" # c)", "exact", "quoted", 2, "unquoted string at l1", {}},
    {"UnquotedField", R"("a" b)", "exact", "quoted", 2, "unquoted string at l1", {}},
    {"UnterminatedQuote",
     "\"a\" \"b\"\n\"c\" \"d",
     "exact",
     "quoted",
     2,
     "unterminated quote at l2",
     {}},
    {"QuoteEndsAtLineFeed",
     "\"a\" \"b\n\" \"c\"",
     "exact",
     "quoted",
     2,
     "unterminated quote at l1",
     {}},
    // A backslash as the text's last byte inside a field takes nothing: reading stops.
    {"QuotedBackslashAtEnd", "\"a\" \"b\\", "exact", "quoted", 2, "unterminated quote at l1", {}},
    {"QuotedBackslashBeforeLineFeed",
     "\"a\" \"b\\\n\" \"c\"\n",
     "exact",
     "quoted",
     2,
     "unterminated quote at l1",
     {}},
    {"BracesNest", "{a{b}c} {d}", "exact", "braces", 2, "", {{"a{b}c", "d"}}},
    {"BracesEscapedClose", R"({a\}b} {c})", "exact", "braces", 2, "", {{R"(a\}b)", "c"}}},
    {"BracesUnclosed", "{a} {b}\n\n{a {b}", "exact", "braces", 2, "unclosed brace at l3", {}},
    {"BracesBackslashAtEnd", "{a} {b\\", "exact", "braces", 2, "unclosed brace at l1", {}},
    {"BracesBackslashBeforeLineFeed",
     "{a} {b\\\n}",
     "exact",
     "braces",
     2,
     "unclosed brace at l1",
     {}},
    {"BracesUnbraced", "a {b}", "exact", "braces", 2, "unbraced string at l1", {}},
    {"BlankHashIsAField", "a b # c", "exact", "blank", 2, "", {{"a", "b", "#", "c"}}},
    {"BlankQuotesAreBytes", R"(a "b c")", "exact", "blank", 2, "", {{"a", "\"b", "c\""}}},
    {"AutoMixed", R"("a b" {c d} e)", "exact", "auto", 2, "", {{"a b", "c d", "e"}}},
    {"AutoUnterminated", "x {c d", "exact", "auto", 2, "unclosed brace at l1", {}},
    {"AnyNamesType", R"("exact" "a" "b")", "any", "quoted", 2, "", {{"a", "b"}}},
    {"AnyAsRuleType",
     "\"exact\" \"a\" \"b\"\n\"any\" \"c\" \"d\"",
     "any",
     "quoted",
     2,
     "unknown type at l2",
     {}},
    {"AnyUnknownWord", "\"exacto\" \"a\" \"b\"", "any", "quoted", 2, "unknown type at l1", {}},
    {"AnyTypeOnly", "exact", "any", "blank", 2, "expected an extra string at l1", {}},
    {"InvalidPattern",
     "\"a\" \"b\"\n\"(\" \"x\"",
     "regex",
     "quoted",
     2,
     "invalid pattern at l2",
     {}},
    {"CrlfLineNumbers",
     "\"a\" \"b\"\r\n\r\n\"c\"\r\n",
     "exact",
     "quoted",
     2,
     "expected an extra string at l3",
     {}},
    {"CrlfFields",
     "\"a\" \"b\"\r\n\"c\" \"d\"\r\n",
     "exact",
     "quoted",
     2,
     "",
     {{"a", "b"}, {"c", "d"}}},
    {"CrlfBlank", "a b\r\nc d\r\n", "exact", "blank", 2, "", {{"a", "b"}, {"c", "d"}}},
    {"EmptyText", "", "exact", "quoted", 2, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, RuleTextTest, ::testing::ValuesIn(kTextRows),
			 [](const auto &info) { return std::string(info.param.name); });

// The constructor's own checks, before any rule is read.
TEST(RulesetTest, ConstructorArguments)
{
	struct Row {
		Source src;
		long min_fields;
		std::string error;
	} rows[] = {
	    {Text("\"a\"", "exact"), 1, ""},
	    {Text("\"a\" \"b\"", "exact"), 0,
	     "rewrite: rs must be created strictly positive min_fields"},
	    {Source{}, 2, "rewrite: rs must be initialized with either a a path or a string"},
	};
	for (const Row &row : rows) {
		Ruleset rs(row.src, row.min_fields);
		EXPECT_EQ(rs.load_error(), row.error);
	}
	Source both = Text("\"a\" \"b\"");
	// No such file exists, yet the expected message is about the arguments, which shows that they
	// are checked before anything is opened.
	both.path = "/nonexistent";
	EXPECT_EQ(Ruleset(both).load_error(),
		  "rewrite: rs must be initialized with either a a path or a string");
	// Types arrive as the module's own strings: the same word from elsewhere is unknown.
	Source foreign = Text("\"a\" \"b\"");
	foreign.raw_type = "regex";
	EXPECT_EQ(Ruleset(foreign).load_error(),
		  "rewrite: rs can't be created with unrecognized type (regex)");
}

// The first line is a good rule and is read before the second fails, but it must not stay: a
// failed constructor leaves an object with no rules, which can still be asked for a match and
// answers false.
TEST(RulesetTest, FailedConstructionKeepsNoRules)
{
	Ruleset rs(Text("\"a\" \"1\"\n\"b\""), 2);
	ASSERT_EQ(rs.load_error(), ParseError("expected an extra string at l2"));
	ASSERT_NE(rs.rs(), nullptr);
	zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &rs.program());
	EXPECT_FALSE(rs.Match(t, "a"));
}

// Unlike the constructor, add_rules keeps what it read before the bad line. "b" stays, "c" fails
// for want of a second field, and "d" is never reached. add_rules takes no minimum of its own, so
// the 2 given to the constructor applies here as well.
TEST(RulesetTest, AddRulesKeepsLinesBeforeTheFailure)
{
	Ruleset rs(Text("\"a\" \"1\"", "exact"));
	ASSERT_EQ(rs.load_error(), "");
	EXPECT_EQ(rs.AddRules(Text("\"b\" \"2\"\n\"c\"\n\"d\" \"4\"", "exact")),
		  ParseError("expected an extra string at l2"));
	// A failed call does not close the ruleset to later ones, and each call brings its own type
	// and separator, so prefix rules can join a list begun with exact ones.
	EXPECT_EQ(rs.AddRules(Text("prefix /p /q", "any", "blank")), "");
	ExpectRules(rs, {{"a", "1"}, {"b", "2"}});
	zt::host::Task t(ZCL_MET_RECV);
	EXPECT_FALSE(rs.Match(t, "d"));
	EXPECT_EQ(Str(rs.MatchRewrite(t, "/p/x")), "/q/x");
	EXPECT_EQ(rs.AddRules(Source{}),
		  "rewrite: rs must be initialized with either a a path or a string");
}

// Long rule lists read in several calls: every rule is found, and an earlier rule wins
// over a later one with the same pattern whichever call read each.
TEST(RulesetTest, ManyRulesFromSeveralCallsKeepTheirOrder)
{
	// The range excludes its end: lines(0, 20, "a") writes "r0 a0" up to "r19 a19", and the next
	// call carries on at r20.
	auto lines = [](int from, int to, const char *field) {
		std::string text;
		for (int i = from; i < to; i++)
			text += "r" + std::to_string(i) + " " + field + std::to_string(i) + "\n";
		return text;
	};
	Ruleset rs(Text(lines(0, 20, "a"), "exact", "blank"));
	ASSERT_EQ(rs.load_error(), "");
	EXPECT_EQ(rs.AddRules(Text(lines(20, 50, "b"), "exact", "blank")), "");
	// These prefix rules repeat all fifty patterns, so they would show up in the answers if a
	// later call could overtake an earlier one. The last rule, prefix "r", catches what the
	// numbered ones miss.
	EXPECT_EQ(rs.AddRules(Text(lines(0, 50, "c") + "r last", "prefix", "blank")), "");
	Rules want;
	// The exact rules were read first, so r0 to r19 must answer with their "a" fields and r20 to
	// r49 with their "b" fields, never with a "c" from the last call.
	for (int i = 0; i < 50; i++)
		want.push_back({"r" + std::to_string(i), (i < 20 ? "a" : "b") + std::to_string(i)});
	ExpectRules(rs, want);
	zt::host::Task t(ZCL_MET_RECV);
	// No exact rule is named r50. The first prefix rule that fits is r5, whose "c5" replaces "r5"
	// and leaves the "0", which gives "c50".
	EXPECT_EQ(Str(rs.MatchRewrite(t, "r50")), "c50");
	// No numbered pattern begins "rz", so the search runs to the last rule: "r" becomes "last" and
	// the "z" is kept.
	EXPECT_EQ(Str(rs.MatchRewrite(t, "rz")), "lastz");
}

// Rules change only on the command-line thread: request-time readers rely on it.
TEST(RulesetDeathTest, AddRulesOffTheCommandLineThread)
{
	// The threadsafe style runs the test afresh in a new process rather than going on from a plain
	// fork, which is unreliable once a program has threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Ruleset rs(Text("\"a\" \"1\"", "exact"));
	ASSERT_EQ(rs.load_error(), "");
	// The thread starts inside the statement, so it runs in the child process and the abort ends
	// only that. The text is looked for in what the child writes to its standard error.
	EXPECT_DEATH(std::thread([&] { rs.AddRules(Text("\"b\" \"2\"", "exact")); }).join(),
		     "IS_CLI");
}

class RuleFileTest : public ::testing::Test {
protected:
	zt::testing::TempDir dir_{"rewrite-rules"};
	std::string Write(const std::string &name, const std::string &bytes)
	{
		// Binary mode writes carriage returns, line feeds and NUL bytes as given. The stream is a
		// temporary that closes at the end of this statement, so the file is complete before its
		// path is returned.
		std::ofstream(dir_.file(name), std::ios::binary) << bytes;
		return dir_.file(name);
	}
};

TEST_F(RuleFileTest, CrlfFileReadsAsItsLfTwin)
{
	const std::string lf = "# rules\n\"a\" \"b\"\n\n\"c\" \"d\" \"e\"\n";
	std::string crlf;
	// Each line feed becomes a carriage return and a line feed, so the two texts differ in nothing
	// but their line ends.
	for (char c : lf)
		crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
	for (const std::string &text : {lf, crlf}) {
		Ruleset rs(File(Write("rules", text), "exact"));
		ASSERT_EQ(rs.load_error(), "");
		ExpectRules(rs, {{"a", "b"}, {"c", "d", "e"}});
	}
	// The last field is still open when its line ends. The expected line is 3, since a CRLF pair
	// counts as one line end and the empty second line is counted.
	Ruleset bad(File(Write("bad", "\"a\" \"b\"\r\n\r\n\"c\" \"d\r\n"), "exact"));
	EXPECT_EQ(bad.load_error(), ParseError("unterminated quote at l3"));
}

TEST_F(RuleFileTest, FileWithBackslashAtItsEnd)
{
	Ruleset rs(File(Write("tail", "\"a\" \"b\\"), "exact"));
	EXPECT_EQ(rs.load_error(), ParseError("unterminated quote at l1"));
}

// A file is read whole: a NUL byte in it (a damaged or binary file) fails the call at
// its line instead of hiding every rule after it.
TEST_F(RuleFileTest, NulByteFailsAtItsLine)
{
	using namespace std::string_literals;
	struct Row {
		// The rows use the s suffix because it takes the literal's full length; a string made from
		// a plain char pointer would stop at the first NUL byte and the test would lose its point.
		std::string bytes;
		const char *fs;
		std::string error;
	} rows[] = {
	    {"\"a\" \"b\"\n\0\n\"c\" \"d\"\n"s, "quoted", "NUL byte at l2"},
	    {"a b\nc d\0e f\n"s, "blank", "NUL byte at l2"},
	    {"a b\n\0"s, "blank", "NUL byte at l2"},
	    // A NUL byte inside a field ends it before its closing delimiter.
	    {"{a} {b\0}\n"s, "braces", "unclosed brace at l1"},
	};
	for (const Row &row : rows) {
		Ruleset rs(File(Write("nul", row.bytes), "exact", row.fs));
		EXPECT_EQ(rs.load_error(), ParseError(row.error)) << row.fs;
	}
	Ruleset rs(Text("\"x\" \"1\"", "exact"));
	ASSERT_EQ(rs.load_error(), "");
	EXPECT_EQ(rs.AddRules(File(Write("more", "a b\n\0c d\n"s), "exact", "blank")),
		  ParseError("NUL byte at l2"));
	ExpectRules(rs, {{"x", "1"}, {"a", "b"}});
	zt::host::Task t(ZCL_MET_RECV);
	EXPECT_FALSE(rs.Match(t, "c"));
}

TEST_F(RuleFileTest, UnreadablePaths)
{
	const std::string missing = dir_.file("missing");
	EXPECT_EQ(Ruleset(File(missing)).load_error(),
		  "rewrite: rs could not open " + missing + " (No such file or directory)");
	// A directory exists, so it fails for another reason than the missing file does, and the
	// system's error text in parentheses tells the two apart.
	EXPECT_EQ(Ruleset(File(dir_.path())).load_error(),
		  "rewrite: rs could not open " + dir_.path() + " (Invalid argument)");
	Ruleset rs(Text("\"a\" \"1\"", "exact"));
	EXPECT_EQ(rs.AddRules(File(missing)),
		  "rewrite: rs could not open " + missing + " (No such file or directory)");
}

TEST_F(RuleFileTest, AddRulesFromFileWithTypeAny)
{
	Ruleset rs(Text("exact a 1", "any", "blank"));
	ASSERT_EQ(rs.load_error(), "");
	EXPECT_EQ(rs.AddRules(
		      File(Write("more", "suffix {.htm} {.html}\nexact {b} {2}\n"), "any", "auto")),
		  "");
	zt::host::Task t(ZCL_MET_RECV);
	// The exact rule from the constructor does not fit "x.htm", so the search goes on to the
	// suffix rule from the file, which keeps "x" and puts ".html" in place of ".htm".
	EXPECT_EQ(Str(rs.MatchRewrite(t, "x.htm")), "x.html");
	// Only the exact rules are listed, since the helper uses each pattern as its own term. The
	// suffix rule between them fits neither "a" nor "b" and does not disturb the check.
	ExpectRules(rs, {{"a", "1"}, {"b", "2"}});
}

}  // namespace
}  // namespace rewrite_test
