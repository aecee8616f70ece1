// Parsing and writing back: the URL shapes that matter under every slash mode and
// equal-sign rule, the empty record after a task without a request head, the workspace
// running out at every step, and Python's urllib.parse as a second reader of generated
// URLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "urlovra_fixture.h"

namespace urlovra_test {
namespace {

struct SerialiseRow {
	const char *url;
	const char *lead;
	const char *trail;
	bool keep_eq;
	const char *whole;  // as_string without sort or uniqueness pass
};

class UrlovraParse : public ::testing::TestWithParam<SerialiseRow> {};

TEST_P(UrlovraParse, WritesBack)
{
	const SerialiseRow &r = GetParam();
	UrlTask t(r.url);
	EXPECT_EQ(t.as_string(false, "NONE", r.lead, r.trail, r.keep_eq), r.whole);
	EXPECT_EQ(t.failure(), "");
}

const SerialiseRow kSerialiseRows[] = {
    // No segments: "/" whatever the slash modes; no "?" without pairs.
    {"/", "FROM_INPUT", "FROM_INPUT", false, "/"},
    {"/", "FALSE", "TRUE", false, "/"},
    {"/?", "FROM_INPUT", "FROM_INPUT", false, "/"},
    {"/?", "TRUE", "TRUE", true, "/"},
    {"/x?&&&", "FROM_INPUT", "FROM_INPUT", true, "/x"},
    // Empty segments and runs of "&" vanish; both slash bits come from the input.
    {"/a//b/?x=1&&y", "FROM_INPUT", "FROM_INPUT", false, "/a/b/?x=1&y"},
    {"/a//b/?x=1&&y", "FALSE", "FALSE", false, "a/b?x=1&y"},
    {"/a//b/?x=1&&y", "TRUE", "FALSE", true, "/a/b?x=1&y"},
    {"/a//b/?x=1&&y", "FALSE", "TRUE", false, "a/b/?x=1&y"},
    {"/a/b?x", "FROM_INPUT", "TRUE", false, "/a/b/?x"},
    // No leading slash in the input.
    {"a/b", "FROM_INPUT", "FROM_INPUT", false, "a/b"},
    {"a/b", "TRUE", "FROM_INPUT", false, "/a/b"},
    {"a/b", "FROM_INPUT", "TRUE", false, "a/b/"},
    // A parsed "k=" keeps its "=" only on request; a bare "k" never gets one.
    {"/?k=", "FROM_INPUT", "FROM_INPUT", false, "/?k"},
    {"/?k=", "FROM_INPUT", "FROM_INPUT", true, "/?k="},
    {"/?k", "FROM_INPUT", "FROM_INPUT", true, "/?k"},
    {"/p?k=&k", "FROM_INPUT", "FROM_INPUT", true, "/p?k=&k"},
    // Empty name; a second "=" belongs to the value.
    {"/?=v", "FROM_INPUT", "FROM_INPUT", false, "/?=v"},
    {"/?a==b", "FROM_INPUT", "FROM_INPUT", false, "/?a==b"},
    {"/?a=b=c&=", "FROM_INPUT", "FROM_INPUT", true, "/?a=b=c&="},
    // Nothing is decoded or encoded.
    {"/%2F%20/x+y?q=%26+&r=a%3Db", "FROM_INPUT", "FROM_INPUT", false, "/%2F%20/x+y?q=%26+&r=a%3Db"},
    // A "?" inside the query is part of a pair.
    {"/a?b?c=d?e", "FROM_INPUT", "FROM_INPUT", false, "/a?b?c=d?e"},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraParse, ::testing::ValuesIn(kSerialiseRows));

TEST(UrlovraParseRecord, PairsAndSegmentsAsParsed)
{
	UrlTask t("/a//b/?x=1&&y&=v&a==b&k=");
	EXPECT_EQ(t.url_count(), 2);
	EXPECT_EQ(t.url_get(0, 0, "FALSE", "FALSE"), "a");
	EXPECT_EQ(t.url_get(1, 1, "FALSE", "FALSE"), "b");
	EXPECT_EQ(t.query_count(), 5);
	EXPECT_EQ(t.query_get("x"), "1");
	EXPECT_EQ(t.query_get("y", "def"), kNull);  // a bare name has no value
	EXPECT_EQ(t.query_get(nullptr, nullptr, 2), "v");
	EXPECT_EQ(t.query_get("a"), "=b");
	EXPECT_EQ(t.query_get("k", "def"), "");  // parsed "k=": empty, not NULL
}

TEST(UrlovraParseRecord, ParseReplacesTheRecordAndLeavesTheRequest)
{
	UrlTask t("/from/request?r=1");
	EXPECT_EQ(t.Plain(), "/from/request?r=1");
	t.parse("/given?g=2");
	EXPECT_EQ(t.Plain(), "/given?g=2");
	EXPECT_EQ(t.task().req().Slots()[HTTP_HDR_URL], "/from/request?r=1");
	const auto debug = t.task().LogTexts(SLT_Debug);
	EXPECT_NE(std::find(debug.begin(), debug.end(), "urlovra.parse(/given?g=2)"), debug.end());
	// A NULL or empty text leaves the record empty, not the request's URL.
	t.parse(nullptr);
	EXPECT_EQ(t.Plain(), "/");
	t.parse("");
	EXPECT_EQ(t.url_count(), 0);
	EXPECT_EQ(t.query_count(), 0);
	// reset: the next call reads the request again.
	t.reset();
	EXPECT_EQ(t.Plain(), "/from/request?r=1");
	const auto after = t.task().LogTexts(SLT_Debug);
	EXPECT_NE(std::find(after.begin(), after.end(), "urlovra.parse((null))"), after.end());
	EXPECT_EQ(t.failure(), "");
}

// The entry record of parse quotes the URL whole at every length: short ones are put
// together in place (up to 497 bytes of URL), longer ones formatted.
TEST(UrlovraParseRecord, EntryRecordQuotesTheWholeUrl)
{
	for (size_t len : {1u, 496u, 497u, 498u, 4000u}) {
		SCOPED_TRACE(len);
		std::string url = "/" + std::string(len - 1, 'a');
		if (len > 10)
			url.replace(len - 5, 5, "?k=zz");
		UrlTask t("/");
		t.parse(url.c_str());
		const auto debug = t.task().LogTexts(SLT_Debug);
		EXPECT_EQ(std::count(debug.begin(), debug.end(), "urlovra.parse(" + url + ")"), 1);
		EXPECT_EQ(t.Plain(), url);
	}
}

TEST(UrlovraParseRecord, BackendTaskReadsTheBackendRequest)
{
	Task task(ZCL_MET_BACKEND_FETCH);
	task.bereq().SetFirstLine("GET /backend?b=1 HTTP/1.1");
	struct zmod_priv *slot = task.Slot(&Urlovra());
	EXPECT_EQ(
	    Text(URLOVRA_FN(url_as_string)(task.ctx(), slot, E("FROM_INPUT"), E("FROM_INPUT"))),
	    "/backend");
}

// A task without a request head fails once; the empty record stays for the rest of it.
TEST(UrlovraParseRecord, NoRequestHeadLeavesAnEmptyRecord)
{
	Task task(ZCL_MET_INIT);
	struct zmod_priv *slot = task.Slot(&Urlovra());
	EXPECT_EQ(Text(URLOVRA_FN(query_get)(task.ctx(), slot, "a", "def", -1)), "def");
	ASSERT_EQ(task.failures().size(), 1u);
	EXPECT_EQ(task.failures()[0], "Invalid req/bereq context");
	EXPECT_EQ(URLOVRA_FN(url_count)(task.ctx(), slot), 0);
	EXPECT_EQ(URLOVRA_FN(query_count)(task.ctx(), slot), 0);
	EXPECT_EQ(
	    Text(URLOVRA_FN(url_get)(task.ctx(), slot, 0, -1, E("FROM_INPUT"), E("FROM_INPUT"))),
	    "/");
	EXPECT_EQ(Text(URLOVRA_FN(query_as_string)(task.ctx(), slot, 1, E("NONE"), 0)), kNull);
	EXPECT_EQ(Text(URLOVRA_FN(get_extension)(task.ctx(), slot)), kNull);
	// The task is failed: the whole URL is no longer written.
	EXPECT_EQ(Text(URLOVRA_FN(as_string)(task.ctx(), slot, 1, E("NONE"), E("FROM_INPUT"),
					     E("FROM_INPUT"), 0)),
		  kNull);
	URLOVRA_FN(write)(task.ctx(), slot, 1, E("NONE"), E("FROM_INPUT"), E("FROM_INPUT"), 0);
	EXPECT_EQ(task.failures().size(), 1u);
}

// Every step of obtaining, parsing and writing a URL meets a short workspace somewhere
// between nothing free and enough: each reports its own message, and none crashes.
TEST(UrlovraParseRecord, ShortWorkspaceAtEveryStep)
{
	const std::string url = "/dir/sub/file.name.txt?alpha=1&beta=two&gamma";
	std::set<std::string> seen;
	bool whole = false;
	for (unsigned left = 0; left < 1200 && !whole; left++) {
		UrlTask t(url);
		t.slot();
		t.task().WsLeave(left);
		const std::string out = t.as_string(false);
		if (t.failure().empty()) {
			EXPECT_EQ(out, url);
			whole = true;
		} else {
			seen.insert(t.failure());
		}
	}
	EXPECT_TRUE(whole);
	const std::set<std::string> want = {
	    "urlovra.url_init(): Out of workspace",
	    "urlovra.parse(): Out of workspace",
	    "urlovra.url_segment_init(): Out of workspace",
	    "urlovra.query_pair_init(): Out of workspace",
	    "url_as_string(): Out of workspace",
	    "query_as_string(): Out of workspace",
	    "urlovra.as_string(): Out of workspace",
	};
	EXPECT_EQ(seen, want);
}

// ---- Python's urllib.parse as a second reader ----

// URLs without '%' and '+' (which Python decodes and the module keeps), '#', ':' and a
// leading "//" (which Python reads as fragment, scheme and authority).
std::string RandomUrl(std::mt19937 &rng)
{
	static const char alphabet[] = "abcXYZ019-._~!$'()*,;=&/?@";
	const size_t n = rng() % 40;
	std::string u = (rng() % 4 != 0) ? "/" : "";
	for (size_t i = 0; i < n; i++)
		u += alphabet[rng() % (sizeof alphabet - 1)];
	while (u.rfind("//", 0) == 0)
		u.erase(0, 1);
	return u;
}

std::vector<std::string> SplitTabs(const std::string &line)
{
	std::vector<std::string> out;
	std::string cur;
	std::istringstream in(line);
	while (std::getline(in, cur, '\t'))
		out.push_back(cur);
	// The closing "." keeps a last empty field.
	if (!out.empty())
		out.pop_back();
	return out;
}

TEST(UrlovraParseRecord, AgreesWithUrllibParse)
{
	std::mt19937 rng(20261215);
	std::vector<std::string> urls;
	for (int i = 0; i < 400; i++)
		urls.push_back(RandomUrl(rng));
	urls.push_back("/a//b/?x=1&&y&=v&a==b&k=&k");
	zt::testing::TempDir dir("urlovra-split");
	{
		std::ofstream f(dir.path() + "/urls");
		for (const auto &u : urls)
			f << u << "\n";
	}
	const ProgramResult r =
	    RunProgram(URLOVRA_PYTHON, dir.path(), {URLOVRA_SPLIT_PY, dir.path() + "/urls"});
	ASSERT_EQ(r.code, 0) << r.err;
	std::istringstream lines(r.out);
	for (const auto &u : urls) {
		std::string segs_line, pairs_line;
		ASSERT_TRUE(std::getline(lines, segs_line) && std::getline(lines, pairs_line)) << u;
		const auto segs = SplitTabs(segs_line);
		const auto pairs = SplitTabs(pairs_line);
		ASSERT_EQ(segs.at(0), "S");
		ASSERT_EQ(pairs.at(0), "Q");
		UrlTask t("/unused");
		t.parse(u.c_str());
		ASSERT_EQ(t.url_count(), static_cast<long>(segs.size() - 1)) << u;
		for (size_t i = 1; i < segs.size(); i++)
			EXPECT_EQ(t.url_get(static_cast<long>(i - 1), static_cast<long>(i - 1),
					    "FALSE", "FALSE"),
				  segs[i])
			    << u;
		const size_t npairs = (pairs.size() - 1) / 2;
		ASSERT_EQ(t.query_count(), static_cast<long>(npairs)) << u;
		for (size_t i = 0; i < npairs; i++) {
			const std::string &name = pairs[1 + 2 * i];
			const std::string &value = pairs[2 + 2 * i];
			// Python gives a bare name an empty value; the module gives it none.
			std::string got = t.query_get(nullptr, nullptr, static_cast<long>(i));
			EXPECT_EQ(got == kNull ? "" : got, value) << u << " pair " << i;
			if (!name.empty()) {
				size_t first = 0;
				while (pairs[1 + 2 * first] != name)
					first++;
				got = t.query_get(name.c_str(), "<none>");
				EXPECT_EQ(got == kNull ? "" : got, pairs[2 + 2 * first]) << u;
			}
		}
		EXPECT_EQ(t.failure(), "") << u;
	}
}

}  // namespace
}  // namespace urlovra_test
