// Streaming invariance: a regsub or capture gives the same body and capture document
// however the body is cut into backend pieces and pulls, and with chopped pulls; and
// the whole pass equals Python's re over the whole body.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "corpix_fixture.h"
#include "corpix_oracle.h"

namespace {

using corpix_test::Cut;
using corpix_test::Oracle;
using corpix_test::OracleCase;
using corpix_test::Outcome;
using zt::host::ScopedParams;

OracleCase R(std::string p, std::string t, std::string mode, long max, std::string body)
{
	return {false, std::move(p), std::move(t), "", std::move(mode), max, std::move(body)};
}

OracleCase C(std::string name, std::string p, std::string t, std::string mode, long max,
	     std::string body)
{
	return {true, std::move(p),   std::move(t), std::move(name), std::move(mode),
		max,  std::move(body)};
}

std::vector<OracleCase> TableCases()
{
	return {
	    R("abc", "X", "g", 0, "xxabcxxabc"),
	    R("a(b+)c", "<\\1>", "g", 0, "abbbc-abc-ac"),
	    R("<t>([a-z]+)</t>", "[\\1]", "g", 0, "<t>one</t> and <t>two</t>"),
	    R("a+", "A", "", 0, "baaab aa"),
	    R("x", "yy", "g", 2, "xxxx"),
	    R("x", "yy", "g", 1, "xxxx"),
	    R("x", "yy", "g", -1, "xxxx"),  // below 0 counts as no limit
	    R("b*", "E", "g", 0, "abc"),
	    R("(a)(b)(c)(d)(e)(f)(g)(h)(i)", "\\9\\8\\2\\0", "g", 0, "abcdefghi!abcdefghi"),
	    R("(x)|(y)", "[\\1|\\2]", "g", 0, "xyzyx"),
	    R("long", std::string(40, 'L'), "g", 0, "a long long body"),
	    R("^ab", "S", "g", 0, "abab"),
	    R("^ab", "S", "g", 0, "xab"),
	    R("a.*?z", "-", "g", 0, "a1z a22z a"),
	    R("[0-9]{2,4}", "#", "g", 0, "1 22 333 55555"),
	    R("q", "", "g", 0, "qaqq"),
	    R("a(b)?c", "<\\1>", "g", 0, "ac abc"),
	    R("<[^>]*>", "", "g", 0, "<p>text</p><br/>x<"),
	    C("tags", "<t>([a-z]+)</t>", "\\1", "g", 0, "<t>one</t><t>two</t>"),
	    C("t_\\1", "<t>([a-z]+)</t>", "\\1", "g", 0, "<t>one</t><t>two</t>"),
	    C("tags", "<t>([a-z]+)</t>", "\\1", "g", 0, "none here"),
	    C("first", "id=([0-9]+)", "\\1", "", 0, "id=12 id=34"),
	    C("q", "v=([^;]*);", "<\\1>", "g", 0, std::string("v=a\"b; v=c\\d; v=\x01\x1f\x7f;")),
	    C("n\"me\\", "(z)", "\\1\"", "", 0, "zz"),
	    C("m", "(a)(b)?", "\\1\\2", "g", 2, "a ab ab"),
	    C("e", "x*", "[\\1]", "g", 0, "abc"),
	};
}

// Patterns Python and PCRE read alike: no group that can match empty is repeated, no
// anchors or look-arounds (a chunk boundary would be a subject start for them).
std::string Atom(std::mt19937 &rng, bool in_group)
{
	static const char *const lits[] = {"a", "b", "c", "x", "<", ">", "[ab]", "[^<]", "."};
	static const char *const quant[] = {"", "", "*", "+", "?", "{1,3}", "*?", "+?"};
	static const char *const inner_quant[] = {"", "+", "{1,2}"};
	std::string a = lits[rng() % 9];
	if (!in_group && rng() % 4 == 0) {
		std::string inner = Atom(rng, true) + Atom(rng, true);
		if (rng() % 2 == 0)
			inner += "|" + Atom(rng, true);
		a = "(" + inner + ")";
	}
	return a + (in_group ? inner_quant[rng() % 3] : quant[rng() % 8]);
}

std::vector<OracleCase> GeneratedCases()
{
	std::mt19937 rng(20261215);
	static const char *const tpls[] = {"<\\1>", "R", "\\2\\1", "", "[\\1\\1]"};
	static const char alphabet[] = "aabbcx<>\n";
	std::vector<OracleCase> out;
	for (int i = 0; i < 48; i++) {
		std::string p;
		const int n = 1 + static_cast<int>(rng() % 3);
		for (int k = 0; k < n; k++)
			p += Atom(rng, false);
		if (p.find('(') == std::string::npos)
			p = "(" + p + ")";
		std::string body;
		const size_t len = rng() % 17;
		for (size_t k = 0; k < len; k++)
			body += alphabet[rng() % (sizeof alphabet - 1)];
		const bool capture = rng() % 3 == 0;
		const std::string mode = rng() % 4 == 0 ? "" : "g";
		const long max = rng() % 5 == 0 ? 2 : 0;
		out.push_back({capture, p, tpls[rng() % 5],
			       capture ? (rng() % 2 ? "k" : "k\\1") : "", mode, max, body});
	}
	return out;
}

std::string Show(const OracleCase &c)
{
	return std::string(c.capture ? "capture " : "regsub ") + "'" + c.pattern + "' '" + c.tpl +
	       "' name '" + c.name + "' mode '" + c.mode + "' max " + std::to_string(c.max) +
	       " body '" + c.body + "'";
}

void ExpectSame(const Outcome &want, const Outcome &got, const std::string &what)
{
	EXPECT_EQ(got.run.status, ZFP_END) << what;
	EXPECT_EQ(got.run.body, want.run.body) << what;
	EXPECT_EQ(got.doc, want.doc) << what;
}

void CheckCase(const OracleCase &c, const corpix_test::OracleAnswer &oracle)
{
	const std::string what = Show(c);
	const auto f = corpix_test::AsFilter(c);
	const Outcome whole = corpix_test::Run({f}, {c.body});
	ASSERT_EQ(whole.run.status, ZFP_END) << what;
	EXPECT_EQ(whole.run.body, oracle.body) << what;
	EXPECT_EQ(whole.doc, oracle.doc) << what;
	const size_t n = c.body.size();
	for (size_t i = 0; i <= n; i++) {
		ExpectSame(whole, corpix_test::Run({f}, Cut(c.body, {i})),
			   what + " cut " + std::to_string(i));
		for (size_t j = i; j <= n; j++)
			ExpectSame(whole, corpix_test::Run({f}, Cut(c.body, {i, j})),
				   what + " cuts " + std::to_string(i) + "," + std::to_string(j));
	}
	for (size_t room = 1; room <= n + 1; room++)
		ExpectSame(whole, corpix_test::Run({f}, {c.body}, room),
			   what + " room " + std::to_string(room));
	std::vector<size_t> every;
	for (size_t i = 1; i < n; i++)
		every.push_back(i);
	ExpectSame(whole, corpix_test::Run({f}, Cut(c.body, every)), what + " 1-byte pieces");
	ExpectSame(whole, corpix_test::Run({f}, Cut(c.body, every), 1),
		   what + " 1-byte pieces, room 1");
	std::mt19937 rng(static_cast<unsigned>(n * 7919 + c.pattern.size()));
	for (int k = 0; k < 10; k++) {
		std::vector<size_t> cuts;
		for (size_t at = 0; at < n; at += 1 + rng() % 4)
			cuts.push_back(at);
		ExpectSame(whole, corpix_test::Run({f}, Cut(c.body, cuts), 1 + rng() % 9),
			   what + " random cuts " + std::to_string(k));
	}
}

// Cases [from, to) of a list against the oracle, one Python run for the list.
void CheckCases(const std::vector<OracleCase> &cases, size_t from, size_t to)
{
	const std::vector<OracleCase> part(cases.begin() + static_cast<long>(from),
					   cases.begin() +
					       static_cast<long>(std::min(to, cases.size())));
	const auto answers = Oracle(part);
	ASSERT_EQ(answers.size(), part.size());
	for (size_t i = 0; i < part.size(); i++)
		CheckCase(part[i], answers[i]);
}

// Split in parts so that each part stays a short case.
TEST(Stream, TableEqualsOracleAndEveryCut1)
{
	CheckCases(TableCases(), 0, 8);
}
TEST(Stream, TableEqualsOracleAndEveryCut2)
{
	CheckCases(TableCases(), 8, 16);
}
TEST(Stream, TableEqualsOracleAndEveryCut3)
{
	CheckCases(TableCases(), 16, 99);
}
TEST(Stream, GeneratedEqualsOracleAndEveryCut1)
{
	CheckCases(GeneratedCases(), 0, 24);
}
TEST(Stream, GeneratedEqualsOracleAndEveryCut2)
{
	CheckCases(GeneratedCases(), 24, 99);
}

// PCRE-only syntax (possessive quantifiers, atomic groups, POSIX classes, look-ahead)
// with pcregrep -o as the oracle: a global capture of the whole match lists what it
// prints, one match a line.
TEST(Stream, PcreOnlySyntaxEqualsPcregrep)
{
	const std::string body = "aab abc aac 1;23 xxx";
	for (const std::string p :
	     {"a++b", "(?>ab|a)c", "x{2,}+", "[[:digit:]]++", "\\d+(?=;)", "(?i)AB"}) {
		int status = 0;
		const std::string lines =
		    corpix_test::Shell("pcregrep -o '" + p + "'", body + "\n", &status);
		EXPECT_EQ(status, 0) << p;
		std::string doc;
		size_t at = 0;
		while (at < lines.size()) {
			const size_t nl = lines.find('\n', at);
			doc += (doc.empty() ? "" : ",") + ("\"" + lines.substr(at, nl - at) + "\"");
			at = nl == std::string::npos ? lines.size() : nl + 1;
		}
		doc = "{\"m\":[" + doc + "]}";
		CheckCase(C("m", "(" + p + ")", "\\1", "g", 0, body), {body, doc});
	}
}

TEST(Stream, ChoppedPullsEqualOnePass)
{
	auto cases = TableCases();
	const auto generated = GeneratedCases();
	cases.insert(cases.end(), generated.begin(), generated.end());
	std::vector<Outcome> whole;
	for (const auto &c : cases)
		whole.push_back(corpix_test::Run({corpix_test::AsFilter(c)}, {c.body}));
	ScopedParams chop(
	    [](struct params *p) { p->debug_bits[DBG_ESI_CHOP >> 3] |= 1u << (DBG_ESI_CHOP & 7); });
	srandom(7);
	for (size_t i = 0; i < cases.size(); i++)
		for (int k = 0; k < 8; k++)
			ExpectSame(whole[i],
				   corpix_test::Run({corpix_test::AsFilter(cases[i])},
						    {cases[i].body}, 64),
				   Show(cases[i]) + " chopped " + std::to_string(k));
}

// Filters read each other's output in registration order, and a capture and a digest
// share the document, whatever the cuts.
TEST(Stream, ChainOfFiltersEqualsOnePass)
{
	const std::string body = "<t>one</t> <b>two</b> <t>three</t>";
	const std::vector<corpix_test::Filter> filters = {
	    corpix_test::Regsub("<b>([a-z]+)</b>", "<t>\\1</t>"),
	    corpix_test::Capture("tags", "<t>([a-z]+)</t>", "\\1", "g"),
	    corpix_test::Regsub("t>", "u>"), corpix_test::Hash("sha1", "h")};
	const Outcome whole = corpix_test::Run(filters, {body});
	EXPECT_EQ(whole.run.body, "<u>one</u> <u>two</u> <u>three</u>");
	EXPECT_EQ(whole.doc.rfind("{\"tags\":[\"one\",\"two\",\"three\"],\"_HASHBODYh\":\"", 0), 0u)
	    << whole.doc;
	for (size_t i = 0; i <= body.size(); i++)
		for (size_t room : {1, 3, 16384})
			ExpectSame(whole, corpix_test::Run(filters, Cut(body, {i}), room),
				   "cut " + std::to_string(i) + " room " + std::to_string(room));
}

}  // namespace

// A caret pattern looks at the body's start only: once the carry has passed bytes on,
// what is left of it is no body start, however small the pulls.
TEST(Stream, CaretActsOnlyAtTheBodyStart)
{
	struct Row {
		std::string pattern, mode;
		bool capture;
		std::vector<std::string> pieces;
		size_t room;
		std::string body, doc;
	};
	const std::vector<Row> rows = {
	    {"^abc", "g", false, {"ab", "ababc"}, 2, "abababc", "{}"},
	    {"^abc", "g", false, {"ab", "ababc"}, 3, "abababc", "{}"},
	    {"^abc", "g", false, {"ab", "cabc"}, 2, "Sabc", "{}"},
	    {"^abc", "", false, {"ab", "xxabc"}, 1, "abxxabc", "{}"},
	    {"^(abc)", "g", true, {"ab", "ababc"}, 2, "abababc", "{}"},
	    {"^(abc)", "", true, {"ab", "ababc"}, 2, "abababc", "{}"},
	    {"^(abc)", "g", true, {"ab", "cabc"}, 2, "abcabc", "{\"k\":[\"abc\"]}"},
	};
	for (const Row &r : rows) {
		const std::string what = r.pattern + " mode '" + r.mode + "' room " +
					 std::to_string(r.room) + " pieces " + r.pieces[0] + "|" +
					 r.pieces[1];
		const auto f = r.capture ? corpix_test::Capture("k", r.pattern, "\\1", r.mode)
					 : corpix_test::Regsub(r.pattern, "S", r.mode);
		const Outcome got = corpix_test::Run({f}, r.pieces, r.room);
		EXPECT_EQ(got.run.status, ZFP_END) << what;
		EXPECT_EQ(got.run.body, r.body) << what;
		EXPECT_EQ(got.doc, r.doc) << what;
		ExpectSame(corpix_test::Run({f}, {r.body}), got, what + " against one piece");
	}
}

// \K inside a look-ahead can put a match's start behind its end. Such a match has no
// bytes to replace or record: the body passes unchanged and the filter comes to an end.
TEST(Stream, MatchStartingBehindItsEndActsNot)
{
	for (const bool capture : {false, true})
		for (const size_t room : {1, 2, 16384}) {
			const std::string what = std::string(capture ? "capture" : "regsub") +
						 " room " + std::to_string(room);
			const auto f = capture
					   ? corpix_test::Capture("k", "(?=a(b)\\K)", "\\1", "g")
					   : corpix_test::Regsub("(?=a(b)\\K)", "<\\1>");
			const Outcome got = corpix_test::Run({f}, {"xab", "ab"}, room);
			EXPECT_EQ(got.run.status, ZFP_END) << what;
			EXPECT_EQ(got.run.body, "xabab") << what;
			EXPECT_EQ(got.doc, "{}") << what;
		}
}

// In UTF-8 mode a piece, or the room of a pull, can end inside a character. The bytes on
// either side of such a cut are no complete subject, yet the matches around it are the
// same as in the whole body.
TEST(Stream, UtfEightCharacterCutByAPullMatchesAsWhole)
{
	struct Row {
		corpix_test::Filter f;
		std::string body, want_body, want_doc;
	};
	const std::string e = "\xc3\xa9";         // two bytes
	const std::string euro = "\xe2\x82\xac";  // three bytes
	const std::vector<Row> rows = {
	    {corpix_test::Regsub("(*UTF8)b", "X"), "x" + e + "b" + e + "b", "x" + e + "X" + e + "X",
	     "{}"},
	    {corpix_test::Regsub("(*UTF8)" + e + "+", "E"), "a" + e + e + "b" + e, "aEbE", "{}"},
	    {corpix_test::Regsub("(*UTF8)(.)z", "<\\1>"), euro + "z" + e + "z",
	     "<" + euro + "><" + e + ">", "{}"},
	    {corpix_test::Capture("k", "(*UTF8)(.)z", "\\1", "g"), euro + "z" + e + "z",
	     euro + "z" + e + "z", "{\"k\":[\"" + euro + "\",\"" + e + "\"]}"},
	    {corpix_test::Regsub("(*UTF8)b", "X"), "a" + euro + "b" + euro + euro + "b",
	     "a" + euro + "X" + euro + euro + "X", "{}"},
	};
	for (const Row &r : rows) {
		const std::string what = r.f.kind == corpix_test::Filter::kCapture ? r.f.b : r.f.a;
		const Outcome whole = corpix_test::Run({r.f}, {r.body});
		ASSERT_EQ(whole.run.status, ZFP_END) << what;
		EXPECT_EQ(whole.run.body, r.want_body) << what;
		EXPECT_EQ(whole.doc, r.want_doc) << what;
		for (size_t i = 0; i <= r.body.size(); i++)
			ExpectSame(whole, corpix_test::Run({r.f}, Cut(r.body, {i})),
				   what + " cut " + std::to_string(i));
		for (size_t room = 1; room <= r.body.size() + 1; room++) {
			ExpectSame(whole, corpix_test::Run({r.f}, {r.body}, room),
				   what + " room " + std::to_string(room));
			for (size_t i = 0; i <= r.body.size(); i++)
				ExpectSame(whole, corpix_test::Run({r.f}, Cut(r.body, {i}), room),
					   what + " cut " + std::to_string(i) + " room " +
					       std::to_string(room));
		}
	}
}
