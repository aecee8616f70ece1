// Matching and rewriting: each rule type's match and rewrite, field numbers, the task
// state between calls, workspace exhaustion, and regex rewrites against Python's re.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "rewrite_fixture.h"
#include "run_program.h"
#include "temp_dir.h"

namespace rewrite_test {
namespace {

// Rules are written one per line as "type {pattern} {field} ...".
struct RewriteRow {
	const char *name;
	const char *rules;
	const char *term;
	// Counted from 1: field 1 is the pattern itself and field 2 the first text after it. The type
	// word at the start of the line has no number.
	long field;
	const char *mode;
	const char *want;  // nullptr: the term itself, unchanged
};

// Failures name the row.
void PrintTo(const RewriteRow &row, std::ostream *os)
{
	*os << row.name;
}

class RewriteTest : public ::testing::TestWithParam<RewriteRow> {};

TEST_P(RewriteTest, MatchRewrite)
{
	const RewriteRow &row = GetParam();
	// Type "any" takes each line's first word as that rule's type, and "auto" accepts quoted,
	// braced and bare fields side by side, so one row can mix rule types.
	Ruleset rs(Text(row.rules, "any", "auto"), 1);
	ASSERT_EQ(rs.load_error(), "");
	zt::host::Task t(ZCL_MET_RECV);
	const char *got = rs.MatchRewrite(t, row.term, row.field, row.mode);
	// Both sides are char pointers here, so this compares addresses: an unchanged term must come
	// back as the caller's own string, and a copy with equal text would fail.
	if (row.want == nullptr)
		EXPECT_EQ(got, row.term);
	else
		EXPECT_EQ(Str(got), row.want);
	// .replace is the same call under another name.
	zt::host::Task u(ZCL_MET_RECV);
	// Task u has made no match yet, so the second call cannot lean on what the first one saved in
	// t. The results are compared as text because a rewritten string differs in address from task
	// to task.
	EXPECT_EQ(Str(rs.Replace(u, row.term, row.field, row.mode)), Str(got));
	EXPECT_FALSE(t.failed());
}

// The C++ literals double each backslash, so "\\1" reaches the rule as \1. On "/old/x/old/y",
// regsub replaces only the first "/old/" and gives "/x/old/y", regsuball replaces both and gives
// "/x/y", and only_matching drops the text around the match. In OnlyMatchingExpansion the pattern
// finds "a" in "xa": \0 and \1 are "a", the unset group 2 expands to nothing, \q loses its
// backslash and the backslash at the very end stays.
const RewriteRow kRewriteRows[] = {
    {"RegexAll", "regex {^/old/(.*)} {/new/\\1}", "/old/a/b", 2, "regsuball", "/new/a/b"},
    {"RegexOnlyMatching", "regex {^/old/(.*)} {/new/\\1}", "/old/a/b", 2, "only_matching",
     "/new/a/b"},
    {"RegexFirstOnly", "regex {/old/} {/}", "/old/x/old/y", 2, "regsub", "/x/old/y"},
    {"RegexEvery", "regex {/old/} {/}", "/old/x/old/y", 2, "regsuball", "/x/y"},
    {"OnlyMatchingExpansion", "regex (a)|(b) [\\0][\\1][\\2]\\q\\", "xa", 2, "only_matching",
     "[a][a][]q\\"},
    {"OnlyMatchingWholeMatch", "regex {b+} {<\\0>}", "abbbc", 2, "only_matching", "<bbb>"},
    // The offset vector holds the whole match and nine groups: nine groups fill it, a
    // tenth is past it and \10 reads as group 1 followed by '0'.
    {"OnlyMatchingNineGroups", "regex {(a)(b)(c)(d)(e)(f)(g)(h)(i)} {\\9\\1\\0}", "abcdefghi", 2,
     "only_matching", "iaabcdefghi"},
    {"OnlyMatchingTenGroups", "regex {(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)} {\\9\\10}", "abcdefghij", 2,
     "only_matching", "ia0"},
    // \K inside a lookahead sets the match start after its end: that span is empty.
    {"OnlyMatchingStartAfterEnd", "regex {(?=ab\\K)} {x\\0y}", "ab", 2, "only_matching", "xy"},
    {"PrefixRewrite", "prefix /a /b", "/a/x", 2, "regsub", "/b/x"},
    {"PrefixAll", "prefix /a /b", "/a/x", 2, "regsuball", "/b/x"},
    {"PrefixOnlyMatching", "prefix /a /b", "/a/x", 2, "only_matching", "/b"},
    {"PrefixWholeTermToEmpty", "prefix {/a} {}", "/a", 2, "regsub", ""},
    {"SuffixRewrite", "suffix .htm .html", "x.htm", 2, "regsuball", "x.html"},
    {"SuffixOnlyMatching", "suffix .htm .html", "x.htm", 2, "only_matching", ".html"},
    {"SuffixLongerThanTerm", "suffix .htm .html", "htm", 2, "regsub", nullptr},
    {"ExactIsTheField", "exact /a /b", "/a", 2, "regsuball", "/b"},
    {"ExactNeedsWholeTerm", "exact /a /b", "/a/", 2, "regsuball", nullptr},
    {"GlobCrossesSlash", "glob /a/* /g", "/a/b/c", 2, "regsub", "/g"},
    {"GlobPathStopsAtSlash", "glob_path /a/* /g", "/a/b/c", 2, "regsub", nullptr},
    {"GlobPathWithinSegment", "glob_path /a/* /g", "/a/b", 2, "regsub", "/g"},
    {"GlobLeadingDot", "glob * /g", ".hidden", 2, "regsub", "/g"},
    {"GlobDotNeedsExplicitDot", "glob_dot * /g", ".hidden", 2, "regsub", nullptr},
    {"GlobDotExplicit", "glob_dot .* /g", ".hidden", 2, "regsub", "/g"},
    {"FirstRuleWins", "prefix /a /first\nprefix /a/b /second", "/a/b", 2, "regsub", "/first/b"},
    {"LaterRuleWhenFirstMisses", "prefix /z /first\nprefix /a /second", "/a/b", 2, "regsub",
     "/second/b"},
    {"FieldOneIsPattern", "exact /a /b", "/a", 1, "regsub", "/a"},
    {"ThirdField", "exact /a /b /c", "/a", 3, "regsub", "/c"},
    {"FieldZero", "exact /a /b", "/a", 0, "regsub", nullptr},
    {"FieldPastRule", "exact /a /b", "/a", 5, "regsub", nullptr},
    {"NoRuleMatches", "exact /a /b", "/c", 2, "regsuball", nullptr},
};

// The row name becomes part of the test's name, so googletest needs it to be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Rows, RewriteTest, ::testing::ValuesIn(kRewriteRows),
			 [](const auto &info) { return std::string(info.param.name); });

// googletest builds a new fixture for each test, so every test starts with its own ruleset, and
// what carries over between calls inside a test is held by the Task.
class StateTest : public ::testing::Test {
protected:
	// The exact rule has three fields, counting its pattern, which makes 4 the first number past
	// its end. The regex rule gives the tests a term whose rewrite depends on a captured group.
	Ruleset rs_{Text("exact /a /b /c\nregex ^/r/(.*) /s/\\1", "any", "blank")};
	void SetUp() override { ASSERT_EQ(rs_.load_error(), ""); }
};

TEST_F(StateTest, SameStringAnswersFromTheTaskWithoutLogging)
{
	zt::host::Task t(ZCL_MET_RECV);
	// One variable serves both calls because the saved answer is found by the term's address. Two
	// equal literals need not share one.
	const char *term = "/a";
	EXPECT_TRUE(rs_.Match(t, term));
	EXPECT_TRUE(rs_.Match(t, term));
	EXPECT_EQ(t.LogTexts(SLT_Debug),
		  std::vector<std::string>{"rewrite: rs found a match for \"/a\": \"/a\" (exact)"});
	// Equal text in other storage is matched afresh.
	const std::string copy = term;
	EXPECT_TRUE(rs_.Match(t, copy.c_str()));
	EXPECT_EQ(t.LogTexts(SLT_Debug).size(), 2u);
	const char *miss = "/zzz";
	EXPECT_FALSE(rs_.Match(t, miss));
	EXPECT_FALSE(rs_.Match(t, miss));
	EXPECT_EQ(t.LogTexts(SLT_Debug).back(), "rewrite: rs didn't find a match for \"/zzz\"");
	// One record for the first match, one for the copy and one for the miss. The second call on
	// the missing term adds none, so a miss is remembered in the same way as a match.
	EXPECT_EQ(t.LogTexts(SLT_Debug).size(), 3u);
}

// Two states count as having no match. Before any .match() a rewrite gives NULL, and after a
// failed one it gives back the term. Only .field() fails the task, which is why failed() is
// checked before Field is called.
TEST_F(StateTest, RewriteAndFieldWithoutMatch)
{
	zt::host::Task t(ZCL_MET_RECV);
	EXPECT_EQ(rs_.Rw(t, 2), nullptr);
	EXPECT_EQ(t.LogTexts(SLT_Debug).back(),
		  "rewrite: rs.match() wasn't previously called, returning an empty string");
	const char *miss = "/nothing";
	EXPECT_FALSE(rs_.Match(t, miss));
	EXPECT_EQ(rs_.Rw(t, 2), miss);
	EXPECT_FALSE(t.failed());
	EXPECT_EQ(rs_.Field(t, 2), nullptr);
	EXPECT_EQ(t.failures(),
		  std::vector<std::string>{"rewrite: rs: cannot get field without a match."});
}

// Rewrite and field share these number checks. A number of 0 or less is logged as an error and one
// past the rule's end as a debug record; both return the caller's own pointer and leave the task
// running.
TEST_F(StateTest, FieldNumbersLogged)
{
	zt::host::Task t(ZCL_MET_RECV);
	const char *term = "/a";
	ASSERT_TRUE(rs_.Match(t, term));
	EXPECT_EQ(Str(rs_.Field(t, 1)), "/a");
	EXPECT_EQ(Str(rs_.Field(t, 3)), "/c");
	EXPECT_EQ(rs_.Field(t, 0), term);
	EXPECT_EQ(rs_.Rw(t, -1), term);
	EXPECT_EQ(
	    t.LogTexts(SLT_ZCL_Error),
	    (std::vector<std::string>{
		"rewrite: rs: field (0) is 0 or less, returning the original string \"/a\"",
		"rewrite: rs: field (-1) is 0 or less, returning the original string \"/a\""}));
	// The record shows the number asked for over the number of fields the rule has: 4 of 3, for
	// "/a", "/b" and "/c".
	EXPECT_EQ(rs_.Rw(t, 4), term);
	EXPECT_EQ(t.LogTexts(SLT_Debug).back(),
		  "rewrite: rs can't use non-existing field (4/3), returning the original string "
		  "\"/a\"");
	EXPECT_EQ(Str(rs_.Rw(t, 3, "only_matching")), "/c");
	EXPECT_EQ(t.LogTexts(SLT_Debug).back(),
		  "rewrite: rs rewriting \"/a\" into \"/c\" (field=3, mode=only_matching)");
	EXPECT_FALSE(t.failed());
}

// Both tasks use the same ruleset, so this would fail if the last match were kept in the ruleset:
// b would then see the match made by a.
TEST_F(StateTest, EachTaskKeepsItsOwnMatch)
{
	zt::host::Task a(ZCL_MET_RECV), b(ZCL_MET_RECV);
	ASSERT_TRUE(rs_.Match(a, "/r/x"));
	EXPECT_EQ(rs_.Rw(b, 2), nullptr);
	EXPECT_EQ(Str(rs_.Rw(a, 2)), "/s/x");
}

TEST_F(StateTest, NoWorkspaceForTheState)
{
	zt::host::Task t(ZCL_MET_RECV);
	// The first match in a task takes workspace for its saved state. With nothing left it cannot
	// be stored, so the call returns false and fails the task, although "/a" has a rule.
	t.WsLeave(0);
	EXPECT_FALSE(rs_.Match(t, "/a"));
	EXPECT_EQ(t.failures(), std::vector<std::string>{"rewrite.priv_state(): Out of workspace"});
}

// The task keeps the term of its last .match() by reference. When the caller's storage
// has changed since, the matched rule may no longer fit the text there: a prefix or suffix
// rewrite then answers with the term instead of cutting past its start.
TEST(RewriteStateTest, TermShorterThanThePatternSinceTheMatch)
{
	// The second and fourth rows are the boundary: the text is now exactly as long as the pattern,
	// so the cut leaves nothing and the result is the replacement alone. In the first, "/a" has 2
	// bytes against the 4 of "/abc", so the term is the answer.
	struct Row {
		const char *rules;
		const char *matched;
		const char *now;
		std::string want;
	} rows[] = {
	    {"prefix {/abc} {/xyz}", "/abcdef", "/a", "/a"},
	    {"prefix {/abc} {/w}", "/abcdef", "/abc", "/w"},
	    {"suffix {.html} {.xyz}", "a.html", "ml", "ml"},
	    {"suffix {.html} {.x}", "a.html", ".html", ".x"},
	};
	for (const Row &row : rows) {
		Ruleset rs(Text(row.rules, "any", "auto"));
		ASSERT_EQ(rs.load_error(), "") << row.rules;
		zt::host::Task t(ZCL_MET_RECV);
		// Both texts go into this one buffer so that the address stays the same while the content
		// changes.
		char term[16];
		snprintf(term, sizeof term, "%s", row.matched);
		ASSERT_TRUE(rs.Match(t, term)) << row.rules;
		snprintf(term, sizeof term, "%s", row.now);
		// The address is the one from the first call, so the saved answer is returned without
		// reading the text again. It is true even for "/a", which "/abc" would not match.
		ASSERT_TRUE(rs.Match(t, term)) << row.rules;
		EXPECT_EQ(Str(rs.Rw(t, 2, "regsub")), row.want) << row.rules << " on " << row.now;
		EXPECT_FALSE(t.failed()) << row.rules;
	}
}

// zcl_init and zcl_fini tasks have no transaction log: every record of the calls made
// there (matches, misses, field and mode traces, bad field numbers) goes to the global log.
TEST_F(StateTest, WithoutTransactionLogRecordsGoToTheGlobalLog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		zt::host::Task t(method);
		t.SetTransactionLog(false);
		// The global log is shared by the whole process. Without clearing it the second pass would
		// also see the records of the first, and the exact comparison below would fail.
		zt::host::ClearGlobalLog();
		// This has to come before any match in the task, since the record it expects is the one
		// for a rewrite with no earlier .match().
		EXPECT_EQ(rs_.Rw(t, 2), nullptr);
		EXPECT_FALSE(rs_.Match(t, "/zzz"));
		EXPECT_EQ(Str(rs_.MatchRewrite(t, "/r/x")), "/s/x");
		const char *term = "/a";
		ASSERT_TRUE(rs_.Match(t, term));
		EXPECT_EQ(rs_.Rw(t, 0), term);
		EXPECT_EQ(rs_.Rw(t, 4), term);
		// Tag and text are kept in order, so the comparison also catches a missing, extra or
		// misplaced record. The six calls leave seven records, because MatchRewrite logs both its
		// match and its rewrite.
		std::vector<std::pair<int, std::string>> got;
		for (const auto &r : zt::host::GlobalLog())
			got.emplace_back(r.tag, r.text);
		EXPECT_EQ(
		    got,
		    (std::vector<std::pair<int, std::string>>{
			{SLT_Debug,
			 "rewrite: rs.match() wasn't previously called, returning an empty string"},
			{SLT_Debug, "rewrite: rs didn't find a match for \"/zzz\""},
			{SLT_Debug, "rewrite: rs found a match for \"/r/x\": \"^/r/(.*)\" (regex)"},
			{SLT_Debug,
			 "rewrite: rs rewriting \"/r/x\" into \"/s/x\" (field=2, mode=regsuball)"},
			{SLT_Debug, "rewrite: rs found a match for \"/a\": \"/a\" (exact)"},
			{SLT_ZCL_Error, "rewrite: rs: field (0) is 0 or less, returning the "
					"original string \"/a\""},
			{SLT_Debug, "rewrite: rs can't use non-existing field (4/3), returning the "
				    "original string \"/a\""}}))
		    << method;
		EXPECT_FALSE(t.failed());
	}
}

// A result that does not fit marks the workspace overflowed and answers with the term.
TEST(RewriteWorkspaceTest, ResultTooLarge)
{
	// With 600 bytes in the replacement alone, no result can fit in the 200 bytes left below,
	// whatever the rule adds from the term.
	const std::string big(600, 'x');
	struct Row {
		const char *rules;
		const char *mode;
	} rows[] = {
	    {"prefix /a", "regsub"},
	    {"suffix .b", "regsub"},
	    {"regex ^(.*)$", "only_matching"},
	    {"regex ^(.*)$", "regsuball"},
	};
	for (const Row &row : rows) {
		Ruleset rs(Text(std::string(row.rules) + " {" + big + "\\1}", "any", "auto"));
		ASSERT_EQ(rs.load_error(), "") << row.rules;
		zt::host::Task t(ZCL_MET_RECV);
		const char *term = row.rules[0] == 's' ? "x.b" : "/a";
		ASSERT_TRUE(rs.Match(t, term));
		// The workspace is cut only after the match, which needs room for its saved state. Cutting
		// it earlier would make the match fail instead of the rewrite.
		t.WsLeave(200);
		EXPECT_EQ(rs.Rw(t, 2, row.mode), term) << row.rules;
		EXPECT_TRUE(WS_Overflowed(t.ws())) << row.rules;
	}
}

// A result takes its length and a terminator from the workspace: it fits with exactly
// that much left and overflows with one byte less. An empty result takes nothing.
TEST(RewriteWorkspaceTest, ResultAtTheWorkspaceBound)
{
	struct Row {
		const char *rules;
		const char *term;
		const char *mode;
		std::string want;
		// "/bcd/x" is 6 bytes and its terminator 1, so 7 is enough and 6 is one short. "x.cde"
		// needs 6 in the same way.
		unsigned left;  // workspace left after the match
		bool fits;
	} rows[] = {
	    {"prefix /a /bcd", "/a/x", "regsub", "/bcd/x", 7, true},
	    {"prefix /a /bcd", "/a/x", "regsub", "/bcd/x", 6, false},
	    {"suffix .b .cde", "x.b", "regsub", "x.cde", 6, true},
	    {"suffix .b .cde", "x.b", "regsub", "x.cde", 5, false},
	    {"regex {^/a(.*)} {/bcd\\1}", "/a/x", "only_matching", "/bcd/x", 7, true},
	    {"regex {^/a(.*)} {/bcd\\1}", "/a/x", "only_matching", "/bcd/x", 6, false},
	    {"prefix {/a} {}", "/a", "regsub", "", 0, true},
	    {"suffix {.b} {}", ".b", "regsub", "", 0, true},
	};
	for (const Row &row : rows) {
		Ruleset rs(Text(row.rules, "any", "auto"));
		ASSERT_EQ(rs.load_error(), "") << row.rules;
		zt::host::Task t(ZCL_MET_RECV);
		ASSERT_TRUE(rs.Match(t, row.term)) << row.rules;
		t.WsLeave(row.left);
		const char *got = rs.Rw(t, 2, row.mode);
		const std::string where =
		    std::string(row.rules) + " with " + std::to_string(row.left) + " bytes left";
		if (row.fits) {
			EXPECT_EQ(Str(got), row.want) << where;
		} else {
			EXPECT_EQ(got, row.term) << where;
		}
		// The flag is checked in both directions: a result that just fits must leave it unset, and
		// one that does not must set it.
		EXPECT_EQ(WS_Overflowed(t.ws()) != 0, !row.fits) << where;
	}
}

// A regex rule that reaches the match limit does not match; the next rule is tried.
TEST(RewriteLimitTest, LimitedRegexFallsThrough)
{
	// On 40 letters "a" and a final "b", the nested choice between "a" and "aa" can split the run
	// in a huge number of ways before giving up, so a limit of 50 is reached early.
	zt::host::ScopedParams limits([](struct params *p) { p->zre_limits.match = 50; });
	Ruleset rs(Text("regex {^(a|aa)+$} {/regex}\nprefix {a} {/prefix}", "any", "auto"));
	ASSERT_EQ(rs.load_error(), "");
	zt::host::Task t(ZCL_MET_RECV);
	const std::string term = std::string(40, 'a') + "b";
	// The prefix rule replaces one "a", which leaves "/prefix", the other 39 and the "b". That
	// result shows the regex rule was passed over and did not end the search.
	EXPECT_EQ(Str(rs.MatchRewrite(t, term.c_str(), 2, "regsub")), "/prefix" + term.substr(1));
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error),
		  std::vector<std::string>{"Regexp matching returned -8"});
}

// Regex rewrites of generated terms, compared with Python's re (tests/regex_oracle.py).
TEST(RegexOracleTest, GeneratedTermsAgreeWithPython)
{
	// The patterns cover places where regex engines tend to differ. "(a)(b)?" can leave group 2
	// unset, "x*" also matches empty spans, and "(ab|a)(c|bcd)" depends on trying the alternatives
	// in order: on "abc" it takes "ab" and then "c", so \2 is "c".
	const std::vector<std::pair<std::string, std::string>> rules = {
	    {"([a-c]+)x", "<\\1>"},
	    {"^/([^/]*)/(.*)$", "/\\2/\\1"},
	    {"b", "B"},
	    {"(a)(b)?", "[\\2\\1]"},
	    {"[0-9]+", "#"},
	    {"x*", "-"},
	    {"(ab|a)(c|bcd)", "\\2"},
	    {"/+", "/"},
	};
	// The seed is fixed and the C++ standard defines the output of mt19937, so each run gets the
	// same terms. Taking remainders avoids the library's distributions, whose results may differ
	// between implementations.
	std::mt19937 rng(51);
	const std::string alphabet = "abcx/0123";
	std::vector<std::string> terms;
	for (int i = 0; i < 60; i++) {
		std::string term;
		// Lengths run from 0 to 11, so empty terms can occur too.
		const int len = static_cast<int>(rng() % 12);
		for (int j = 0; j < len; j++)
			term += alphabet[rng() % alphabet.size()];
		terms.push_back(term);
	}
	zt::testing::TempDir dir("rewrite-oracle");
	// Each case is one line of pattern, replacement and term separated by tabs. This works because
	// none of them contains a tab or a line feed.
	std::ostringstream cases;
	for (const auto &[pattern, sub] : rules)
		for (const std::string &term : terms)
			cases << pattern << '\t' << sub << '\t' << term << '\n';
	const std::string input = dir.file("cases");
	std::ofstream(input) << cases.str();
	ProgramResult r = RunProgram("/usr/bin/python3", dir.path(), {REWRITE_ORACLE_PY, input});
	ASSERT_EQ(r.code, 0) << ReadWholeFile(dir.file("stderr"));
	std::istringstream want(ReadWholeFile(dir.file("stdout")));

	// The answers carry no key, so these loops must visit rules and terms in the order in which
	// the cases were written: 8 rules of 60 terms, 480 lines.
	for (const auto &[pattern, sub] : rules) {
		Ruleset rs(Text("{" + pattern + "} {" + sub + "}", "regex", "braces"));
		ASSERT_EQ(rs.load_error(), "") << pattern;
		for (const std::string &term : terms) {
			std::string line;
			ASSERT_TRUE(std::getline(want, line));
			// The order here is the order of the tab-separated columns in the script's answer
			// line.
			const std::string modes[] = {"regsub", "regsuball", "only_matching"};
			std::string got;
			for (const std::string &mode : modes) {
				zt::host::Task t(ZCL_MET_RECV);
				const char *out = rs.MatchRewrite(t, term.c_str(), 2, mode.c_str());
				// The address test is true only for the first mode, so tabs stand between the
				// three results and not before them.
				got += (&mode == modes ? "" : "\t") + Str(out);
			}
			EXPECT_EQ(got, line) << "pattern " << pattern << " term \"" << term << "\"";
		}
	}
}

}  // namespace
}  // namespace rewrite_test
