// The host's regular expressions: substitutions against Python's re on generated
// patterns, subjects and templates; compile errors and PCRE-only syntax against
// pcregrep; the match and recursion limits with the JIT and without.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "hex.h"
#include "zt_host.h"

namespace {

using zt::testing::Hex;
using zt::testing::Unhex;

using zt::host::ScopedParams;
using zt::host::Task;

// Returns what the command writes to standard output; standard error is included only if the
// command redirects it. The exit status is dropped, because pcregrep also ends with a non-zero
// status when no line matches or a pattern is refused, which is expected here.
std::string Shell(const std::string &command)
{
	FILE *f = popen(command.c_str(), "r");
	EXPECT_NE(f, nullptr) << command;
	if (f == nullptr)
		return "";
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}

// Patterns both dialects read alike: literals, classes, groups, alternation, greedy and
// lazy repeats, anchors. The two differ on repeated groups that can match empty (where
// an empty iteration ends the repeat), so such a group is never repeated. *nullable
// tells whether the pattern can match empty.
std::string Pattern(std::mt19937 &rng, bool *nullable, int depth = 0)
{
	// A plain remainder of the generator's output. The output of mt19937 is fixed by the C++
	// standard while that of the library's distributions is not, so the draws do not depend on the
	// library.
	auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
	std::string p;
	// Starts true and is combined with "and": a sequence can match empty only if each of its one
	// to three atoms can.
	bool all_nullable = true;
	const int atoms = 1 + pick(3);
	for (int i = 0; i < atoms; i++) {
		std::string a;
		bool atom_nullable = false, group = false;
		bool left = false, right = false;
		// Cases 6 to 8 build groups and call Pattern again. From depth 2 on only 0 to 5 can be
		// drawn, which is what ends the recursion.
		switch (pick(depth < 2 ? 9 : 6)) {
		case 0:
		case 1: a = std::string(1, "abc"[pick(3)]); break;
		case 2: a = "."; break;
		case 3: a = pick(2) ? "[ab]" : "[^a]"; break;
		case 4:
			a = pick(2) ? "^" : "$";
			atom_nullable = true;
			break;
		case 5: a = "b"; break;
		case 6:
			a = "(" + Pattern(rng, &atom_nullable, depth + 1) + ")";
			group = true;
			break;
		case 7:
			a = "(?:" + Pattern(rng, &atom_nullable, depth + 1) + ")";
			group = true;
			break;
		case 8:
			a = "(" + Pattern(rng, &left, depth + 1) + "|" +
			    Pattern(rng, &right, depth + 1) + ")";
			// An alternation can match empty as soon as one of its branches can.
			atom_nullable = left || right;
			group = true;
			break;
		}
		// Anchors never get a repeat, and neither does a group that can match empty, as the rule
		// above the function demands.
		if (a != "^" && a != "$" && !(group && atom_nullable)) {
			// The empty entries are there for weight: three draws in ten leave the atom without a
			// repeat.
			static const char *const reps[] = {"",  "",   "",   "*",     "+",
							   "?", "*?", "+?", "{0,2}", "{2}"};
			const std::string rep = reps[pick(10)];
			a += rep;
			// The forms +, +? and {2} need at least one pass, and what is repeated here cannot
			// match empty, so the atom stays non-empty. The other repeats allow zero passes.
			if (!rep.empty() && rep[0] != '+' && rep != "{2}")
				atom_nullable = true;
		}
		all_nullable = all_nullable && atom_nullable;
		p += a;
	}
	// One top-level pattern in six gets a second branch. It is generated at depth 1, so it cannot
	// add a further bare alternative of its own.
	if (depth == 0 && pick(6) == 0) {
		bool other;
		p += "|" + Pattern(rng, &other, 1);
		all_nullable = all_nullable || other;
	}
	*nullable = all_nullable;
	return p;
}

// Zero to nine characters. No literal in Pattern is an x, so an x can be matched only by "." or
// "[^a]", which leaves gaps between matches.
std::string Subject(std::mt19937 &rng)
{
	std::string s;
	const unsigned n = rng() % 10;
	for (unsigned i = 0; i < n; i++)
		s += "abcx"[rng() % 4];
	return s;
}

// Templates with references to the match and groups, references past the groups,
// other backslashes and a trailing backslash.
std::string Template(std::mt19937 &rng)
{
	// These are backslash sequences, not control characters: "\\n" is a backslash and an n.
	// Neighbouring pieces also combine, so a lone backslash before \1 gives \\1.
	static const char *const pieces[] = {"-",   "XY",   "\\0", "\\1", "\\2", "\\3",
					     "\\9", "\\\\", "\\n", "\\",  "<",   "\\1\\1"};
	std::string t;
	const unsigned n = rng() % 4;
	for (unsigned i = 0; i < n; i++)
		t += pieces[rng() % (sizeof pieces / sizeof *pieces)];
	return t;
}

// Turns a NULL result into text that can be compared and printed; comparing a null pointer with a
// std::string would be undefined.
const char *Str(const char *s)
{
	return s != nullptr ? s : "(null)";
}

TEST(Regex, SubstitutionsAgreeWithPython)
{
	// The fixed seed gives the same cases on every run, so a failure can be repeated.
	std::mt19937 rng(3141);
	struct Case {
		std::string pattern, subject, sub;
	};
	// Written-out cases for what random ones may miss: empty matches at every position, groups
	// that did not take part, a reference past the groups and a trailing backslash.
	std::vector<Case> cases = {
	    {"x*", "abxd", "-"},
	    {"", "abc", "<\\0>"},
	    {"|a", "a", "-"},
	    {"b", "abab", "X"},
	    {"(a)|(b)", "ab", "[\\1\\2]"},
	    {"a", "aaa", "\\"},
	    {"(a)", "a", "\\5"},
	    {"$", "ab", "!"},
	    {"^", "ab", "!"},
	    {"a*?", "aa", "-"},
	    {"(b*)", "abba", "<\\1>"},
	};
	for (int i = 0; i < 3000; i++) {
		bool nullable;
		// The members of a braced list are evaluated from left to right, so the three functions
		// draw from the shared generator in a fixed order.
		cases.push_back({Pattern(rng, &nullable), Subject(rng), Template(rng)});
	}
	zt::testing::TempDir dir("regsub_oracle");
	const std::string input = dir.path() + "/cases";
	{
		// Hex keeps the tab and newline free as separators and lets a field be empty. The stream
		// closes at the end of this block, so the file is complete before the oracle opens it.
		std::ofstream f(input);
		for (const Case &c : cases)
			f << Hex(c.pattern) << '\t' << Hex(c.subject) << '\t' << Hex(c.sub) << '\n';
	}
	std::istringstream answers(Shell("/usr/bin/python3 " ZT_REGSUB_ORACLE " " + input));
	// Limits far beyond what these cases need: only the dialects are compared here.
	ScopedParams generous([](struct params *p) { p->zre_limits = {1u << 30, 1u << 20}; });
	Task t(ZCL_MET_RECV, 4u << 20);
	int compared = 0;
	for (const Case &c : cases) {
		// One answer line is taken for each case before anything can skip it; otherwise later
		// answers would be held against the wrong case.
		std::string line;
		ASSERT_TRUE(std::getline(answers, line)) << "the oracle answered every case";
		const char *error = nullptr;
		int offset = 0;
		zre_t *re = ZRE_compile(c.pattern.c_str(), 0, &error, &offset);
		// The oracle gives no answer for this case. The pattern may have compiled here all the
		// same, so it is released before moving on.
		if (line == "-") {
			ZRE_free(&re);
			continue;
		}
		ASSERT_NE(re, nullptr) << c.pattern << ": " << error;
		std::vector<std::string> want;
		// getline reports no empty field after the last separator. Two tabs, meaning three empty
		// results, would come out as two fields; the added tab makes them three.
		std::istringstream fields(line + "\t");
		for (std::string f; std::getline(fields, f, '\t');)
			want.push_back(Unhex(f));
		ASSERT_EQ(want.size(), 3u) << line;
		const std::string what =
		    "/" + c.pattern + "/ on '" + c.subject + "' with '" + c.sub + "'";
		// The two modes of ZRT_regsub and then ZPI_regsub2 are each held against a field of their
		// own, in the order in which the oracle prints them.
		EXPECT_EQ(Str(ZRT_regsub(t.ctx(), 0, c.subject.c_str(), re, c.sub.c_str())),
			  want[0])
		    << what;
		EXPECT_EQ(Str(ZRT_regsub(t.ctx(), 1, c.subject.c_str(), re, c.sub.c_str())),
			  want[1])
		    << what;
		EXPECT_EQ(Str(ZPI_regsub2(t.ctx(), c.subject.c_str(), re, c.sub.c_str())), want[2])
		    << what;
		ZRE_free(&re);
		// ZRE_free takes the address of the pointer and clears it.
		EXPECT_EQ(re, nullptr);
		compared++;
	}
	// Of the 3011 cases only about 500 may be skipped, or the agreement would say little.
	EXPECT_GT(compared, 2500);
	// A limit hit would be logged and would leave the subject unchanged, so an empty error log
	// shows that the results come from finished matches.
	EXPECT_TRUE(t.LogTexts(SLT_ZCL_Error).empty());
}

TEST(Regex, SubstitutionEdges)
{
	Task t(ZCL_MET_RECV);
	zre_t *re = ZRE_compile("b", 0, nullptr, nullptr);
	ASSERT_NE(re, nullptr);
	const char *s = "aaa";
	// Compares pointers, not text: the caller gets the subject back without a copy. So the result
	// may live only as long as the subject does.
	EXPECT_EQ(ZRT_regsub(t.ctx(), 1, s, re, "X"), s) << "no match: the subject itself";
	// A NULL subject counts as the empty string, and below a NULL substitution counts as empty, so
	// the match is simply removed.
	EXPECT_STREQ(ZRT_regsub(t.ctx(), 0, nullptr, re, "X"), "");
	EXPECT_STREQ(ZRT_regsub(t.ctx(), 0, "abc", re, nullptr), "ac");
	// Bytes past a NUL are not the subject's.
	EXPECT_STREQ(ZRT_regsub(t.ctx(), 1, "ab\0b", re, "X"), "aX");
	// A result that does not fit: NULL and the overflow mark.
	t.WsLeave(4);
	EXPECT_EQ(ZRT_regsub(t.ctx(), 1, "bbbbbbbbbb", re, "XY"), nullptr);
	EXPECT_TRUE(WS_Overflowed(t.ws()));
	ZRT_re_fini(re);
	// A match that ends before it starts, first or later in the subject.
	zre_t *back = ZRE_compile("(?=ab\\K)", 0, nullptr, nullptr);
	ASSERT_NE(back, nullptr);
	// The \K inside the lookahead moves the start of the match behind "ab" while its end stays in
	// front: on "ab" the match starts at 2 and ends at 0, on "xab" at 3 and 1. A length taken as
	// end minus start would be negative, so the subject has to come back as it is. "x" does not
	// match at all.
	for (const char *subject : {"ab", "xab", "x"}) {
		SCOPED_TRACE(subject);
		EXPECT_EQ(ZRT_regsub(t.ctx(), 0, subject, back, "X"), subject);
		EXPECT_EQ(ZRT_regsub(t.ctx(), 1, subject, back, "X"), subject);
		EXPECT_EQ(ZPI_regsub2(t.ctx(), subject, back, "X"), subject);
	}
	ZRT_re_fini(back);
	ZRT_re_fini(nullptr);
	// Releasing a pointer that is already NULL must be harmless.
	zre_t *none = nullptr;
	ZRE_free(&none);
}

TEST(Regex, CompileErrorsAndOffsetsAreThoseOfPcregrep)
{
	// The patterns are put between single quotes on a shell command line, so none of them may
	// contain one.
	const char *const patterns[] = {
	    "(",       "a)",    "[a",  "*a",   "a{2,1}", "(?<n",    "a\\", "(?P<n>a)(?P<n>b)",
	    "\\k<zz>", "[z-a]", "a**", "(?z)", "ab(cd",  "x{99999}"};
	zt::testing::TempDir dir("pcregrep_errors");
	const std::string subject = dir.path() + "/subject";
	// The temporary stream is destroyed at the end of this statement, which writes out and closes
	// the file before pcregrep reads it.
	std::ofstream(subject) << "x\n";
	for (const char *p : patterns) {
		const char *error = nullptr;
		// Starts at -1 so that an offset which was never set cannot pass for a real one; it
		// becomes part of the text expected below.
		int offset = -1;
		zre_t *re = ZRE_compile(p, 0, &error, &offset);
		ASSERT_EQ(re, nullptr) << p;
		ASSERT_NE(error, nullptr) << p;
		std::string out =
		    Shell("pcregrep -e '" + std::string(p) + "' " + subject + " 2>&1");
		const std::string want = "pcregrep: Error in command-line regex at offset " +
					 std::to_string(offset) + ": " + error + "\n";
		// Only the beginning is compared, so whatever pcregrep prints after its error line does
		// not matter.
		EXPECT_EQ(out.substr(0, want.size()), want) << p;
	}
	const char *error = nullptr;
	// The pattern itself is valid, so the refusal comes from the option bit alone. It must set the
	// error text and accept a NULL offset.
	EXPECT_EQ(ZRE_compile("a", 0x80, &error, nullptr), nullptr);
	EXPECT_STREQ(error, "unknown compile option");
}

// Syntax Python reads otherwise or not at all: which lines match, as pcregrep says.
TEST(Regex, PcreOnlySyntaxMatchesAsPcregrep)
{
	// Agreement with pcregrep is tested, not a hand-written expectation. In the (?R) row the
	// recursion takes the ^ along, which cannot hold inside a line, so the nested "(a(b)c)" does
	// not match.
	const struct {
		const char *pattern;
		bool caseless;
	} cases[] = {
	    {"(?<=a)b", false},
	    {"\\d+(?=x)", false},
	    {"^(?>a+)b", false},
	    {"^a++b", false},
	    {"^\\((?:[^()]|(?R))*\\)$", false},
	    {"\\Qa.b\\E", false},
	    {"(?P<w>ab)(?P=w)", false},
	    {"^[[:alpha:]]+$", false},
	    {"AB", true},
	    {"(?i)ab(?-i)C", false},
	    {"a\\Kb", false},
	    {"\\bab\\b", false},
	    {"^\\w+$", false},
	};
	const std::vector<std::string> lines = {
	    "ab",   "aab",   "Ab",  "xb",  "12x",  "123", "(a(b)c)", "((a)", "a.b", "axb",
	    "abab", "abAbC", "ABC", "abC", "ab c", "",    "aaab",    "a_b9", "AB",  "x ab y"};
	zt::testing::TempDir dir("pcregrep_syntax");
	const std::string subject = dir.path() + "/lines";
	{
		std::ofstream f(subject);
		for (const auto &l : lines)
			f << l << '\n';
	}
	Task t(ZCL_MET_RECV);
	for (const auto &c : cases) {
		zre_t *re = ZRE_compile(c.pattern, c.caseless ? ZRE_CASELESS : 0, nullptr, nullptr);
		ASSERT_NE(re, nullptr) << c.pattern;
		// pcregrep prints the matching lines in file order, each with a newline. got is built in
		// the same form, so one comparison covers both missing and surplus matches.
		std::string want = Shell(std::string("pcregrep ") + (c.caseless ? "-i " : "") +
					 "-e '" + c.pattern + "' " + subject);
		std::string got;
		for (const auto &l : lines)
			if (ZRT_re_match(t.ctx(), l.c_str(), re))
				got += l + "\n";
		EXPECT_EQ(got, want) << c.pattern;
		ZRE_free(&re);
	}
}

TEST(Regex, LengthBoundedMatch)
{
	Task t(ZCL_MET_RECV);
	// The length, not the NUL, ends the subject: with length 2 "abc" ends after b, so "b$" matches
	// and "c" does not, and in "a\0b" the NUL is an ordinary character for the dot.
	const struct {
		const char *pattern, *subject;
		size_t len;
		int want;
	} cases[] = {
	    {"c", "abc", 2, 0}, {"b$", "abc", 2, 1},   {"^$", "abc", 0, 1},
	    {"c", "abc", 3, 1}, {"a.b", "a\0b", 3, 1},
	};
	for (const auto &c : cases) {
		zre_t *re = ZRE_compile(c.pattern, 0, nullptr, nullptr);
		ASSERT_NE(re, nullptr);
		EXPECT_EQ(ZPI_re_lmatch(t.ctx(), re, c.subject, c.len), c.want)
		    << c.pattern << " " << c.len;
		ZRE_free(&re);
	}
	zre_t *re = ZRE_compile("^$", 0, nullptr, nullptr);
	// A NULL subject of length 0 is matched as the empty string, and so is a NULL given to
	// ZRT_re_match.
	EXPECT_EQ(ZPI_re_lmatch(t.ctx(), re, nullptr, 0), 1);
	EXPECT_EQ(ZRT_re_match(t.ctx(), nullptr, re), 1);
	ZRE_free(&re);
}

// The smallest limit under which `pattern` still decides `subject` (ZRE_exec directly).
unsigned Threshold(const zre_t *re, const std::string &subject, bool recursion)
{
	// Binary search: the answer stays between lo and hi, provided that a higher limit never turns
	// a decided match into a limit error. hi itself is not tried, so a result of 1 << 24 can also
	// mean that no lower limit was enough.
	unsigned lo = 1, hi = 1u << 24;
	while (lo < hi) {
		const unsigned mid = lo + (hi - lo) / 2;
		// The limit that is not being searched for is set to 1 << 30 so that it does not stop the
		// match first.
		struct zre_limits lim = {recursion ? 1u << 30 : mid, recursion ? mid : 1u << 30};
		int ov[30];
		int rc = ZRE_exec(re, subject.data(), static_cast<int>(subject.size()), 0, 0, ov,
				  30, &lim);
		// Only the limit error raises the lower bound; "no match" is a decision as well.
		if (rc == ZRE_ERROR_LIMIT)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

// The parameter says whether the JIT is on. The setting outlives a single test, so it is made
// before each body compiles its patterns and is put back to on afterwards.
class RegexLimits : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override { zt::host::SetRegexJit(GetParam()); }
	void TearDown() override { zt::host::SetRegexJit(true); }
};

// A limit hit is no match and one SLT_ZCL_Error record, for every form through a context.
TEST_P(RegexLimits, CatastrophicPatternHitsTheLimit)
{
	// The 28 letters can be split among the repeats in 2^27 ways, and the b at the end makes each
	// of them fail at the $. Without a limit the match would try them all.
	const std::string subject = std::string(28, 'a') + "b";
	zre_t *re = ZRE_compile("^(a+)+$", 0, nullptr, nullptr);
	ASSERT_NE(re, nullptr);
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(ZRT_re_match(t.ctx(), subject.c_str(), re), 0);
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error).size(), 1u);
	EXPECT_EQ(ZPI_re_lmatch(t.ctx(), re, subject.data(), subject.size()), 0);
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error).size(), 2u);
	// When the limit is hit, the substitutions hand back the very pointer they were given, just as
	// for no match.
	EXPECT_EQ(ZRT_regsub(t.ctx(), 1, subject.c_str(), re, "X"), subject.c_str());
	EXPECT_EQ(ZPI_regsub2(t.ctx(), subject.c_str(), re, "X"), subject.c_str());
	// One record for each of the four calls so far; the two substitutions add one each, with the
	// same text.
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error),
		  std::vector<std::string>(4, "Regexp matching returned -8"));
	int ov[30];
	// The direct call returns the limit error itself, under the same parameters, where the forms
	// through a context turn it into no match.
	EXPECT_EQ(ZRE_exec(re, subject.data(), static_cast<int>(subject.size()), 0, 0, ov, 30,
			   &cache_param->zre_limits),
		  ZRE_ERROR_LIMIT);
	ZRE_free(&re);
}

// At the threshold the match is decided, one below it the limit stops it: the context
// forms hand the parameter to PCRE as it is.
TEST_P(RegexLimits, MatchLimitAtTheBoundAndOnePast)
{
	const std::string subject = std::string(12, 'a') + "b";
	zre_t *re = ZRE_compile("(a+)+b", 0, nullptr, nullptr);
	ASSERT_NE(re, nullptr);
	// Measured rather than written down, because the JIT and the interpreter count their steps
	// differently.
	const unsigned bound = Threshold(re, subject, false);
	ASSERT_GT(bound, 1u);
	for (unsigned limit : {bound, bound - 1}) {
		ScopedParams p([&](struct params *q) { q->zre_limits = {limit, 1u << 30}; });
		// A new task for each limit, so the log count starts from zero.
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(ZRT_re_match(t.ctx(), subject.c_str(), re), limit == bound ? 1 : 0)
		    << limit;
		EXPECT_EQ(t.LogTexts(SLT_ZCL_Error).size(), limit == bound ? 0u : 1u) << limit;
	}
	ZRE_free(&re);
}

// The interpreter honours the recursion limit; the JIT does not.
TEST_P(RegexLimits, RecursionLimitOnlyWithoutTheJit)
{
	const std::string subject = "abababababababababc";
	zre_t *re = ZRE_compile("(a|b)*c", 0, nullptr, nullptr);
	ASSERT_NE(re, nullptr);
	{
		// A recursion limit of 2 with the match limit out of the way: whatever stops the match can
		// only be the recursion.
		ScopedParams p([](struct params *q) { q->zre_limits = {1u << 30, 2}; });
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(ZRT_re_match(t.ctx(), subject.c_str(), re), GetParam() ? 1 : 0);
		EXPECT_EQ(t.LogTexts(SLT_ZCL_Error).size(), GetParam() ? 0u : 1u);
	}
	ZRE_free(&re);
	// With the JIT there is no threshold to search for, since it ignores this limit.
	if (GetParam())
		return;
	re = ZRE_compile("(a|b)*c", 0, nullptr, nullptr);
	const unsigned bound = Threshold(re, subject, true);
	// The limit of 2 used above must lie below the threshold, or that part would have proved
	// nothing for the interpreter.
	ASSERT_GT(bound, 2u);
	for (unsigned limit : {bound, bound - 1}) {
		ScopedParams q([&](struct params *r) { r->zre_limits = {1u << 30, limit}; });
		Task u(ZCL_MET_RECV);
		EXPECT_EQ(ZRT_re_match(u.ctx(), subject.c_str(), re), limit == bound ? 1 : 0)
		    << limit;
	}
	ZRE_free(&re);
}

// Bool() runs every test of the class twice; the lambda names the runs by mode instead of by
// index.
INSTANTIATE_TEST_SUITE_P(JitAndInterpreter, RegexLimits, ::testing::Bool(),
			 [](const auto &info) { return info.param ? "jit" : "interpreter"; });

TEST(Regex, CaselessAndOptions)
{
	Task t(ZCL_MET_RECV);
	// The first branch is anchored at both ends and the second only at the start, so "X-Amz-Date"
	// matches while "Hostx" and "my-host" do not.
	zre_t *re = ZRE_compile("^host$|^x-amz-", ZRE_CASELESS, nullptr, nullptr);
	ASSERT_NE(re, nullptr);
	for (const char *s : {"Host", "HOST", "X-Amz-Date", "x-amz-"})
		EXPECT_TRUE(ZRT_re_match(t.ctx(), s, re)) << s;
	for (const char *s : {"Hostx", "x-amz", "my-host"})
		EXPECT_FALSE(ZRT_re_match(t.ctx(), s, re)) << s;
	ZRE_free(&re);
	re = ZRE_compile("a*", 0, nullptr, nullptr);
	int ov[30];
	// "a*" matches empty in front of the b, so the first call gives 0 to 0. With
	// ZRE_NOTEMPTY_ATSTART an empty match at the start offset is not allowed; the search moves on
	// and finds "aa", 1 to 3.
	EXPECT_EQ(ZRE_exec(re, "baa", 3, 0, 0, ov, 30, nullptr), 1);
	EXPECT_EQ(ov[0], 0);
	EXPECT_EQ(ov[1], 0);
	EXPECT_EQ(ZRE_exec(re, "baa", 3, 0, ZRE_NOTEMPTY_ATSTART, ov, 30, nullptr), 1);
	EXPECT_EQ(ov[0], 1);
	EXPECT_EQ(ov[1], 3);
	// Three offsets: room for the match alone.
	zre_t *g = ZRE_compile("(a)(b)", 0, nullptr, nullptr);
	// A result of 0 means that the pattern matched but the vector has no room for its groups; the
	// first pair is filled in all the same. Nine entries hold three pairs, because PCRE uses the
	// last third as work space, so the result is 3.
	EXPECT_EQ(ZRE_exec(g, "xab", 3, 0, 0, ov, 3, nullptr), 0);
	EXPECT_EQ(ov[0], 1);
	EXPECT_EQ(ZRE_exec(g, "xab", 3, 0, 0, ov, 9, nullptr), 3);
	EXPECT_EQ(ZRE_exec(g, "xa", 2, 0, 0, ov, 9, nullptr), ZRE_ERROR_NOMATCH);
	ZRE_free(&g);
	ZRE_free(&re);
}

TEST(RegexDeathTest, MisuseEndsTheProcess)
{
	// In this style the child runs the test binary afresh instead of continuing from a fork, which
	// matters if other threads are running.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	zre_t *re = ZRE_compile("a", 0, nullptr, nullptr);
	int ov[3];
	EXPECT_DEATH(ZRE_exec(re, "a", 1, 0, 0x4, ov, 3, nullptr), "known match option");
	// A context with nothing but its magic set, so it passes for a context but belongs to no task.
	// The message must name the function that was called.
	struct zrt_ctx off = {};
	off.magic = ZRT_CTX_MAGIC;
	EXPECT_DEATH(ZRT_regsub(&off, 0, "a", re, "b"), "ZRT_regsub.*off-task");
	// The process that ended was a child each time, so the pattern still has to be released here.
	ZRE_free(&re);
}

}  // namespace
