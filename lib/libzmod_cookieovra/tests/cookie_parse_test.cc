// Splitting the Cookie header: the pairs each header gives, the header the module reads
// in each kind of task, and a comparison with Python's SimpleCookie on generated
// well-formed headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cookie_fixture.h"
#include "load_check.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using cookie_test::Cookies;
using cookie_test::Mod;
using Pairs = std::vector<std::string>;

TEST(CookieModule, LoadsAndExportsItsDescriptor)
{
	zt::testing::LoadNow(ZT_MODULE_COOKIEOVRA);
	const auto members = Mod().Members();
	const std::vector<std::string> want = {"get",
					       "get_regex",
					       "add",
					       "delete",
					       "delete_regex",
					       "keep",
					       "keep_regex",
					       "remove_deleted",
					       "remove_deleted_regex",
					       "remove_duplicate",
					       "remove_all_duplicates",
					       "count",
					       "write",
					       "as_string",
					       "parse",
					       "reset",
					       "regsub",
					       "setcookie_get",
					       "setcookie_get_regex",
					       "setcookie_add",
					       "setcookie_add_deleted",
					       "setcookie_delete",
					       "setcookie_delete_regex",
					       "setcookie_keep",
					       "setcookie_keep_regex",
					       "setcookie_count",
					       "setcookie_write",
					       "setcookie_parse",
					       "setcookie_reset",
					       "setcookie_regsub",
					       "as_json"};
	// The comparison includes the order, so a function added in the middle of the table fails here
	// as well as a missing one.
	EXPECT_EQ(members, want);
	EXPECT_EQ(Mod().event(), nullptr);
	// A mask names the tasks a function may be called from, and 0 means no restriction:
	// setcookie_keep can be called anywhere while setcookie_write needs a response.
	EXPECT_EQ(Mod().Restriction("write"), ZCL_MET_TASK_C | ZCL_MET_TASK_B);
	EXPECT_EQ(Mod().Restriction("get"), 0U);
	EXPECT_EQ(Mod().Restriction("setcookie_write"),
		  ZCL_MET_BACKEND_RESPONSE | ZCL_MET_DELIVER | ZCL_MET_SYNTH);
	EXPECT_EQ(Mod().Restriction("setcookie_keep"), 0U);
}

struct ParseRow {
	const char *header;
	Pairs pairs;
};

TEST(CookieParse, HeaderValuesGiveTheirPairs)
{
	// Each row gives a header and its pairs in header order. A piece without '=' or without a name
	// vanishes silently: in "a==x; =y;;c=" the second and third go, while "c=" stays with an empty
	// value.
	const ParseRow rows[] = {
	    {"a=1; b=2", {"a=1", "b=2"}},
	    {" a=1;b", {"a=1"}},
	    {"a==x; =y;;c=", {"a==x", "c="}},
	    {"a =1", {"a =1"}},
	    {"a= 1 ;b=2", {"a= 1 ", "b=2"}},
	    {"a=1;", {"a=1"}},
	    {"a=1; ", {"a=1"}},
	    {"a=1;;;", {"a=1"}},
	    {";a=1", {"a=1"}},
	    {"\t\x01\x1f a=1;\x02\x03\x20"
	     "b=2",
	     {"a=1", "b=2"}},
	    // Bytes 0x01 to 0x20 before a name are skipped; 0x21 already begins it.
	    {"\x20\x20!a=1;!b=2", {"!a=1", "!b=2"}},
	    {"a\t=1", {"a\t=1"}},
	    {"a=1\x01", {"a=1\x01"}},
	    {"=", {}},
	    {";", {}},
	    {"noequals", {}},
	    {"a=1; a=2; a=1", {"a=1", "a=2", "a=1"}},
	    {"b=1; a=2; b=3", {"b=1", "a=2", "b=3"}},
	    // Nothing is unquoted: the ';' inside quotes ends the pair.
	    {"x=\"q;uo\"", {"x=\"q"}},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header(r.header);
		const Pairs &want = r.pairs;
		EXPECT_EQ(c.Count(), static_cast<long>(want.size())) << r.header;
		EXPECT_EQ(c.Current(), want) << r.header;
		// Dropped pieces were never pairs, so they must not turn up in the deleted queue either.
		EXPECT_TRUE(c.Deleted().empty()) << r.header;
		EXPECT_FALSE(c.task().failed()) << r.header;
	}
}

TEST(CookieParse, ParseTextGivesTheSamePairsAsTheHeader)
{
	for (const char *text : {"a=1; b=2", "a==x; =y;;c=", " a =1 ; b = 2 ;"}) {
		Cookies from_header, from_text;
		from_header.Header(text);
		// The header is read by the first module function that needs it, so a call is needed
		// before the list is looked at. Parse fills the list itself.
		from_header.Count();
		from_text.Parse(text);
		EXPECT_EQ(from_text.Current(), from_header.Current()) << text;
	}
}

TEST(CookieParse, LookupsOfDuplicatesAndMissingNames)
{
	// "<null>" is how the fixture shows a NULL result. The row for "b" tells an empty value apart
	// from a missing name: it gives "" and not the default.
	struct Row {
		const char *name;
		const char *def;
		bool last;
		const char *want;
	} rows[] = {
	    {"a", nullptr, false, "1"},
	    {"a", nullptr, true, "2"},
	    {"b", nullptr, false, ""},
	    {"c", "dflt", false, "dflt"},
	    {"c", nullptr, false, "<null>"},
	    {"", "dflt", false, "dflt"},
	    {nullptr, "dflt", false, "dflt"},
	    {"A", "dflt", false, "dflt"},  // names are compared exactly
	    {"a ", "dflt", false, "dflt"},
	};
	for (const auto &r : rows) {
		Cookies c;
		c.Header("a=1; b=; a=2");
		EXPECT_EQ(c.Get(r.name, r.def, r.last), r.want)
		    << Cookies::Text(r.name) << (r.last ? " LAST" : " FIRST");
	}
}

TEST(CookieParse, OnlyTheFirstCookieHeaderIsRead)
{
	Cookies c;
	c.Header("a=1").Header("b=2");
	EXPECT_EQ(c.AsString(), "a=1");
	// The init record follows as_string because the header is read inside that first call. It
	// appears once although there are two Cookie headers.
	EXPECT_EQ(c.Debug(), (Pairs{"cookieovra.as_string()", "cookieovra.init(Cookie:)"}));
}

TEST(CookieParse, NoCookieHeaderGivesAnEmptyList)
{
	Cookies c;
	c.head().Add("Other: x=1");
	EXPECT_EQ(c.Count(), 0);
	EXPECT_EQ(c.Get("x", "dflt"), "dflt");
	EXPECT_EQ(c.AsString(), "");
	// Writing an empty list must not leave an empty Cookie header behind, so the other header
	// remains alone.
	c.Write();
	EXPECT_EQ(c.head().Lines(), (Pairs{"Other: x=1"}));
	EXPECT_FALSE(c.task().failed());
}

TEST(CookieParse, BackendTasksReadTheBackendRequest)
{
	struct Row {
		unsigned method;
		const char *want;
	} rows[] = {
	    {ZCL_MET_RECV, "client=1"},
	    {ZCL_MET_DELIVER, "client=1"},
	    {ZCL_MET_BACKEND_FETCH, "backend=1"},
	    {ZCL_MET_BACKEND_RESPONSE, "backend=1"},
	};
	for (const auto &r : rows) {
		Cookies c(r.method);
		// Both requests carry a cookie, so reading the wrong one gives a wrong text and not just
		// an empty one.
		c.task().req().Add("Cookie: client=1");
		c.task().bereq().Add("Cookie: backend=1");
		EXPECT_EQ(c.AsString(), r.want) << std::hex << r.method;
	}
}

// A list reads the header once: a new list after reset reads it again.
TEST(CookieParse, TheHeaderIsReadAgainOnlyAfterReset)
{
	Cookies c;
	c.Header("a=1");
	EXPECT_EQ(c.AsString(), "a=1");
	// Parsing an empty text still counts as having filled the list; otherwise the next call would
	// fall back to the header.
	c.Parse("");
	EXPECT_EQ(c.Count(), 0);  // an empty parse hides the request's cookies ...
	EXPECT_EQ(c.Get("a", "none"), "none");
	c.Reset();
	EXPECT_EQ(c.Get("a", "none"), "1");  // ... until reset
	c.Parse(nullptr);                    // a NULL text as well
	EXPECT_FALSE(c.task().failed()) << c.last_failure();
	EXPECT_EQ(c.Get("a", "none"), "none");
}

// ---- against Python's SimpleCookie ----

// Token names that SimpleCookie does not take for attributes (none starts with 'k') and
// cookie-octet values: the headers where RFC 6265, SimpleCookie and the module agree.
std::string Generate(std::mt19937 &rng, std::vector<std::string> *names)
{
	static const std::string tchar =
	    "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
	std::string octets;
	// Visible ASCII without the quote, comma, semicolon and backslash. No blank or line break can
	// occur, so each header fills exactly one line of the oracle's input.
	for (int ch = 0x21; ch <= 0x7E; ch++)
		if (ch != '"' && ch != ',' && ch != ';' && ch != '\\')
			octets.push_back(static_cast<char>(ch));
	// Both ends are included: a name is "k" plus 0 to 8 characters, a value may be empty, and
	// small is 0 in one case out of four.
	std::uniform_int_distribution<int> pairs(1, 12), len(0, 8), small(0, 3);
	std::string header;
	const int n = pairs(rng);
	for (int i = 0; i < n; i++) {
		std::string name = "k";
		// A few names repeat, so the last of them must win on both sides.
		if (small(rng) == 0 && !names->empty())
			name = (*names)[rng() % names->size()];
		else
			for (int j = len(rng); j > 0; j--)
				name.push_back(tchar[rng() % tchar.size()]);
		std::string value;
		for (int j = len(rng); j > 0; j--)
			value.push_back(octets[rng() % octets.size()]);
		if (!header.empty())
			header += "; ";
		header += name + "=" + value;
		names->push_back(name);
	}
	return header;
}

TEST(CookieOracle, AgreesWithSimpleCookie)
{
	zt::testing::TempDir dir("cookieovra_oracle");
	// The fixed seed gives the same headers on every run with the same standard library, so a
	// failure can be repeated.
	std::mt19937 rng(20261215);
	std::vector<std::string> headers;
	std::vector<std::vector<std::string>> names;
	{
		// The stream lives in its own block so that it is flushed and closed before Python opens
		// the file.
		std::ofstream in(dir.file("headers"));
		for (int i = 0; i < 300; i++) {
			names.emplace_back();
			headers.push_back(Generate(rng, &names.back()));
			in << headers.back() << "\n";
		}
	}
	const ProgramResult r =
	    RunProgram(PYTHON3, dir.path(), {COOKIE_ORACLE_PY, dir.file("headers")});
	ASSERT_EQ(r.code, 0) << ReadWholeFile(dir.file("stderr"));
	std::istringstream out(ReadWholeFile(dir.file("stdout")));
	std::string line;
	for (size_t i = 0; i < headers.size(); i++) {
		ASSERT_TRUE(std::getline(out, line)) << "oracle stopped at " << i;
		// The oracle's line: name TAB value TAB ..., one entry per distinct name.
		std::vector<std::string> fields;
		// getline reports no field after a final tab: "k" and a tab give only "k". The empty value
		// is added back below, or the fields would not come in twos.
		std::istringstream ls(line);
		for (std::string f; std::getline(ls, f, '\t');)
			fields.push_back(f);
		if (!line.empty() && line.back() == '\t')
			fields.push_back("");
		ASSERT_EQ(fields.size() % 2, 0U) << line;
		Cookies c(ZCL_MET_RECV, 8192);
		c.Header(headers[i]);
		// Names and values hold nothing the module trims and pairs are joined by "; ", so the text
		// must come back byte for byte.
		EXPECT_EQ(c.AsString(), headers[i]);
		EXPECT_EQ(c.Count(), static_cast<long>(names[i].size())) << headers[i];
		// SimpleCookie holds one entry for each name while the module keeps every pair. Names k,
		// ka, k therefore count as 3 for the module and 2 for the oracle.
		std::vector<std::string> distinct = names[i];
		std::sort(distinct.begin(), distinct.end());
		distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
		EXPECT_EQ(fields.size() / 2, distinct.size()) << headers[i];
		// The lookup asks for the last pair of the name, since a later value replaces an earlier
		// one in SimpleCookie.
		for (size_t f = 0; f + 1 < fields.size(); f += 2)
			EXPECT_EQ(c.Get(fields[f].c_str(), "<absent>", true), fields[f + 1])
			    << headers[i] << " name " << fields[f];
	}
}

}  // namespace
