// The response cookie list: the pairs each Set-Cookie field gives and their unchanged
// write-back, the writer's attributes read back by Python's SimpleCookie, the subroutine
// checks, texts that would break the response header, and the JSON view read by Python.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "setcookie_fixture.h"
#include "hex.h"
#include "run_program.h"
#include "temp_dir.h"
#include "zeltrop/ztim.h"

namespace {

using cookie_test::Cookies;
using cookie_test::Mod;
using cookie_test::Response;
using zt::testing::Hex;
using Lines = std::vector<std::string>;

struct FieldRow {
	Lines fields;
	Lines pairs;
	Lines written;  // after setcookie_write without changes
	size_t errors;
};

TEST(SetCookieFields, FieldsGiveTheirPairsAndComeBackUnchanged)
{
	const FieldRow rows[] = {
	    {{"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2"},
	     {"a=1|Path=/", "b=2|"},
	     {"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2"},
	     0},
	    {{"set-cookie: a=1", "SET-COOKIE: b=2"},
	     {"a=1|", "b=2|"},
	     {"Set-Cookie: a=1", "Set-Cookie: b=2"},
	     0},
	    {{"Set-Cookie2: a=1", "Set-Cookiex: b=2"}, {}, {}, 0},
	    {{"Set-Cookie: =1; Path=/", "Set-Cookie: c=3"}, {"c=3|"}, {"Set-Cookie: c=3"}, 1},
	    {{"Set-Cookie: a; Path=/"}, {"a; Path=/|"}, {"Set-Cookie: a; Path=/"}, 0},
	    {{"Set-Cookie: a=1;   \tSecure"}, {"a=1|Secure"}, {"Set-Cookie: a=1; Secure"}, 0},
	    {{"Set-Cookie: flag"}, {"flag=|"}, {"Set-Cookie: flag="}, 0},
	    // No blank, several blanks, a tab, nothing at all after the colon.
	    {{"Set-Cookie:sid=1"}, {"sid=1|"}, {"Set-Cookie: sid=1"}, 0},
	    {{"Set-Cookie:   sid=1"}, {"sid=1|"}, {"Set-Cookie: sid=1"}, 0},
	    {{"Set-Cookie:\tsid=1"}, {"sid=1|"}, {"Set-Cookie: sid=1"}, 0},
	    {{"Set-Cookie:", "Set-Cookie:  ", "Set-Cookie: x"}, {"x=|"}, {"Set-Cookie: x="}, 0},
	};
	for (const FieldRow &row : rows) {
		SCOPED_TRACE(row.fields.empty() ? "" : row.fields[0]);
		for (unsigned method : {ZCL_MET_DELIVER, ZCL_MET_BACKEND_RESPONSE}) {
			Response r(method);
			for (const std::string &f : row.fields)
				r.Field(f);
			EXPECT_EQ(r.SCount(), static_cast<long>(row.pairs.size()));
			EXPECT_EQ(r.Pairs(), row.pairs);
			EXPECT_EQ(r.Errors(), row.errors);
			r.SWrite();
			EXPECT_EQ(r.SetCookieLines(), row.written);
			EXPECT_TRUE(r.Pairs().empty());
			EXPECT_STREQ(r.last_failure(), "");
		}
	}
}

TEST(SetCookieFields, ParseReadsAnotherFieldAndLookupsFindPairs)
{
	Response r;
	r.Field("Set-Cookie: a=1").Field("X-Saved: s=9; Path=/p").Field("X-Saved: t=8");
	EXPECT_EQ(r.SGet("a"), "1");
	EXPECT_EQ(r.SGet("zz", "dflt"), "dflt");
	EXPECT_EQ(r.SGet("", "dflt"), "dflt");
	EXPECT_EQ(r.SGetRegex(1, "^a$"), "1");
	EXPECT_EQ(r.SGetRegex(2, "", "d"), "d");
	const gethdr_s saved = {HDR_RESP, "\010X-Saved:"};
	r.SParse(&saved);
	EXPECT_EQ(r.Pairs(), (Lines{"s=9|Path=/p", "t=8|"}));
	EXPECT_EQ(r.SGet("a", "gone"), "gone");
	r.SRegsub(3, "^s$", "ATTRIBUTES", "/p", "/q");
	r.SRegsub(4, "^t$", "NAME", "t", "");
	EXPECT_EQ(r.Pairs(), (Lines{"s=9|Path=/q"}));
	EXPECT_STREQ(r.last_failure(), "");
}

// What SimpleCookie reads back from one written field.
struct Readback {
	std::string line;
	std::string expect;  // name TAB value TAB expires TAB domain TAB path TAB secure TAB http
};

std::vector<std::string> RunOracle(const std::vector<std::string> &inputs)
{
	zt::testing::TempDir dir("setcookie_oracle");
	{
		std::ofstream in(dir.file("input"), std::ios::binary);
		for (const std::string &s : inputs)
			in << s << "\n";
	}
	const ProgramResult r =
	    RunProgram(PYTHON3, dir.path(), {SETCOOKIE_ORACLE_PY, dir.file("input")});
	EXPECT_EQ(r.code, 0) << ReadWholeFile(dir.file("stderr"));
	std::istringstream out(ReadWholeFile(dir.file("stdout")));
	std::vector<std::string> lines;
	for (std::string l; std::getline(out, l);)
		lines.push_back(l);
	return lines;
}

TEST(SetCookieWriter, AttributesReadBackBySimpleCookie)
{
	zt::host::AdvanceClock(0);
	struct Row {
		double ttl;
		const char *domain, *path;
		bool secure, httponly;
		const char *extra;
		const char *expect_tail;  // domain TAB path TAB secure TAB httponly
		int expires;              // -1 none, 0 the epoch, 1 now + 3600
	} rows[] = {
	    {0, "", "", false, false, "", "\t\tFalse\tFalse", -1},
	    {-1, "", "", false, false, "", "\t\tFalse\tFalse", 0},
	    {3600, "", "", false, false, "", "\t\tFalse\tFalse", 1},
	    {NAN, "", "", false, false, "", "\t\tFalse\tFalse", -1},
	    {0, "example.com", "", false, false, "", "example.com\t\tFalse\tFalse", -1},
	    {0, "", "/p", false, false, "", "\t/p\tFalse\tFalse", -1},
	    {0, "", "", true, false, "", "\t\tTrue\tFalse", -1},
	    {0, "", "", false, true, "", "\t\tFalse\tTrue", -1},
	    {0, "", "", false, false, "Max-Age=5; Path=/x", "\t/x\tFalse\tFalse", -1},
	    {3600, "e.org", "/", true, true, "", "e.org\t/\tTrue\tTrue", 1},
	};
	std::vector<std::string> inputs, want;
	for (const Row &row : rows) {
		for (unsigned method : {ZCL_MET_DELIVER, ZCL_MET_BACKEND_RESPONSE}) {
			Response r(method);
			const double now = std::floor(ZTIM_real());
			r.SAdd("sid", "v1", row.ttl, row.domain, row.path, row.secure, row.httponly,
			       row.extra);
			r.SWrite();
			const Lines lines = r.SetCookieLines();
			EXPECT_STREQ(r.last_failure(), "");
			if (lines.size() != 1) {
				ADD_FAILURE() << "lines " << lines.size();
				continue;
			}
			inputs.push_back("S\t" + lines[0].substr(strlen("Set-Cookie: ")));
			std::string exp = row.expires < 0 ? "-"
					  : row.expires == 0
					      ? "0"
					      : std::to_string(static_cast<long>(now) + 3600);
			want.push_back("sid\tv1\t" + exp + "\t" + row.expect_tail);
		}
	}
	// The writer's date follows the moved wall clock.
	{
		Response r;
		zt::host::AdvanceClock(86400);
		const double now = std::floor(ZTIM_real());
		r.SAdd("m", "1", 3600);
		r.SWrite();
		inputs.push_back("S\t" + r.SetCookieLines().at(0).substr(strlen("Set-Cookie: ")));
		want.push_back("m\t1\t" + std::to_string(static_cast<long>(now) + 3600) +
			       "\t\t\tFalse\tFalse");
	}
	const std::vector<std::string> got = RunOracle(inputs);
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		// A second may pass between the write and the reading of the clock.
		if (got[i] != want[i] && want[i].find("\t-\t") == std::string::npos) {
			const auto tab = want[i].find('\t', want[i].find('\t') + 1) + 1;
			const long w = std::stol(want[i].substr(tab));
			const long g = std::stol(got[i].substr(tab));
			EXPECT_LE(std::labs(w - g), 1) << inputs[i];
			continue;
		}
		EXPECT_EQ(got[i], want[i]) << inputs[i];
	}
}

TEST(SetCookieWriter, KeepOverrideDeletedAndOtherHeader)
{
	{  // override on replaces, off appends the new one last
		Response r;
		r.Field("Set-Cookie: a=1").Field("Set-Cookie: b=2");
		r.SAdd("a", "new");
		r.SAdd("b", "also", 0, "", "", false, false, "", true, false);
		r.SWrite();
		EXPECT_EQ(r.SetCookieLines(),
			  (Lines{"Set-Cookie: b=2", "Set-Cookie: a=new", "Set-Cookie: b=also"}));
	}
	{  // keep mode with an empty name: only pairs added with keep survive
		Response r;
		r.Field("Set-Cookie: a=1");
		r.SAdd("k", "1", 0, "", "", false, false, "", true);
		r.SAdd("u", "1", 0, "", "", false, false, "", false);
		r.SKeep("");
		EXPECT_EQ(r.SCount(), 1);
		r.SWrite();
		EXPECT_EQ(r.SetCookieLines(), (Lines{"Set-Cookie: k=1"}));
	}
	// A deleted request cookie is expired in the response of either side.
	for (unsigned method : {ZCL_MET_DELIVER, ZCL_MET_BACKEND_RESPONSE}) {
		Response r(method);
		r.Header("a=1; b=2");
		r.Field("Set-Cookie: a=old");
		r.Delete("a");
		r.SAddDeleted();
		r.SWrite();
		EXPECT_EQ(r.SetCookieLines(),
			  (Lines{"Set-Cookie: a=deleted; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
	}
	{  // a header naming another field: the cookies go there, Set-Cookie stays
		Response r;
		r.Field("Set-Cookie: a=1; Path=/");
		const gethdr_s other = {HDR_RESP, "\010X-Saved:"};
		r.SWrite(&other);
		EXPECT_EQ(r.SetCookieLines(), (Lines{"Set-Cookie: a=1; Path=/"}));
		EXPECT_EQ(r.out().Get("X-Saved"), std::optional<std::string>("a=1; Path=/"));
	}
}

TEST(SetCookieWriter, TextsThatWouldBreakTheHeaderAreRefused)
{
	struct Row {
		const char *name, *value, *domain, *path, *extra, *failure;
	} rows[] = {
	    {"a\r\nX-Evil: 1", "v", "", "", "",
	     "cookieovra.setcookie_add(): invalid character in name"},
	    {"a=b", "v", "", "", "", "cookieovra.setcookie_add(): invalid character in name"},
	    {"a;b", "v", "", "", "", "cookieovra.setcookie_add(): invalid character in name"},
	    {"a", "v\n", "", "", "", "cookieovra.setcookie_add(): invalid character in value"},
	    {"a", "v; Domain=evil", "", "", "",
	     "cookieovra.setcookie_add(): invalid character in value"},
	    {"a", "v", "e.com; Secure", "", "",
	     "cookieovra.setcookie_add(): invalid character in domain"},
	    {"a", "v", "", "/\x7f", "", "cookieovra.setcookie_add(): invalid character in path"},
	    {"a", "v", "", "", "x\r\ny", "cookieovra.setcookie_add(): invalid character in extra"},
	    {"a", "v\t", "", "", "Max-Age=1; SameSite=Lax", ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.failure);
		Response r;
		r.Field("Set-Cookie: a=1");
		EXPECT_EQ(r.SCount(), 1);
		r.SAdd(row.name, row.value, 0, row.domain, row.path, false, false, row.extra);
		EXPECT_STREQ(r.last_failure(), row.failure);
		if (*row.failure != '\0') {
			EXPECT_EQ(r.Pairs(), (Lines{"a=1|"}));
		}
	}
	// regsub results: NAME and VALUE refuse ';', ATTRIBUTES may hold it; none changes
	// anything when one is refused.
	struct SubRow {
		const char *where, *pattern, *replace, *failure;
		Lines pairs;
	} subs[] = {
	    {"VALUE",
	     "1",
	     "1; Domain=evil",
	     "cookieovra.setcookie_regsub(): invalid character in value",
	     {"a=1|P=1", "ab=1|"}},
	    {"NAME",
	     "b",
	     "x\r\n",
	     "cookieovra.setcookie_regsub(): invalid character in name",
	     {"a=1|P=1", "ab=1|"}},
	    {"ATTRIBUTES",
	     "1",
	     "\n",
	     "cookieovra.setcookie_regsub(): invalid character in extra",
	     {"a=1|P=1", "ab=1|"}},
	    {"ATTRIBUTES", "1", "1; Secure", "", {"a=1|P=1; Secure", "ab=1|"}},
	};
	for (const SubRow &row : subs) {
		SCOPED_TRACE(row.failure);
		Response r;
		r.Field("Set-Cookie: a=1; P=1").Field("Set-Cookie: ab=1");
		r.SRegsub(1, "^a", row.where, row.pattern, row.replace);
		EXPECT_STREQ(r.last_failure(), row.failure);
		EXPECT_EQ(r.Pairs(), row.pairs);
	}
}

TEST(SetCookieFailures, RestrictedFunctionsAndContexts)
{
	struct Row {
		const char *function;
		void (*call)(Response &);
	} rows[] = {
	    {"setcookie_get", [](Response &r) { EXPECT_EQ(r.SGet("a", "d"), ""); }},
	    {"setcookie_get_regex", [](Response &r) { EXPECT_EQ(r.SGetRegex(1, "a", "d"), ""); }},
	    {"setcookie_add", [](Response &r) { r.SAdd("a", "1"); }},
	    {"setcookie_add_deleted", [](Response &r) { r.SAddDeleted(); }},
	    {"setcookie_delete", [](Response &r) { r.SDelete("a"); }},
	    {"setcookie_delete_regex",
	     [](Response &r) {
		     CO_FN(setcookie_delete_regex)(r.ctx(), r.slot(), r.site(1), "a", 0);
	     }},
	    {"setcookie_parse",
	     [](Response &r) {
		     const gethdr_s h = {HDR_RESP, H_Set_Cookie};
		     r.SParse(&h);
	     }},
	    {"setcookie_reset", [](Response &r) { r.SReset(); }},
	};
	for (const Row &row : rows) {
		Response r(ZCL_MET_RECV);
		row.call(r);
		EXPECT_EQ(r.last_failure(),
			  std::string("cookieovra.") + row.function + "(): Wrong call context");
		// The check comes before the record.
		EXPECT_TRUE(r.Debug().empty()) << row.function;
	}
	{  // an unrestricted function in a task without a response head
		Response r(ZCL_MET_INIT);
		ASSERT_EQ(r.ctx()->http_resp, nullptr);
		ASSERT_EQ(r.ctx()->http_beresp, nullptr);
		EXPECT_EQ(r.SCount(), 0);
		EXPECT_STREQ(r.last_failure(), "Invalid resp/beresp context");
	}
	{  // the writer checks each pair, and its reset checks again
		Response r(ZCL_MET_BACKEND_FETCH);
		r.Field("Set-Cookie: a=1");
		r.SWrite();
		EXPECT_EQ(r.task().failures(),
			  (Lines{"cookieovra.setcookie_write(): Wrong call context",
				 "cookieovra.setcookie_reset(): Wrong call context"}));
	}
}

TEST(SetCookieFailures, WorkspaceMessages)
{
	{  // a writer overflow skips that pair only
		Response r;
		std::string big(3000, 'x');
		r.SAdd("small", "1");
		r.SAdd("big", big.c_str());
		r.SAdd("last", "1");
		r.task().WsLeave(40);
		r.SWrite();
		EXPECT_STREQ(r.last_failure(), "cookieovra.setcookie_write(): Out of workspace");
		EXPECT_EQ(r.SetCookieLines(), (Lines{"Set-Cookie: small=1", "Set-Cookie: last=1"}));
	}
	{  // setcookie_regsub: a result that does not fit leaves the pair as it was
		Response r;
		r.Field("Set-Cookie: a=1");
		EXPECT_EQ(r.SCount(), 1);
		r.task().WsLeave(0);
		r.SRegsub(1, "a", "VALUE", "1", "a long replacement that does not fit");
		EXPECT_STREQ(r.last_failure(), "cookieovra.setcookie_regsub(): Out of workspace");
		EXPECT_EQ(r.Pairs(), (Lines{"a=1|"}));
	}
	{
		Response r;
		r.task().WsLeave(0);
		EXPECT_EQ(r.SCount(), 0);
		EXPECT_STREQ(r.last_failure(), "cookieovra.container_init(): Out of workspace");
	}
}

// A field with a lifetime carries its Expires date or is not written at all: at every
// amount of free workspace the field comes out whole, or the task fails and it is left
// out. The expired field of a deleted request cookie written without its date would set
// the cookie instead of removing it.
TEST(SetCookieFailures, AnExpiresDateThatDoesNotFitFailsItsField)
{
	for (double ttl : {-1.0, 3600.0}) {
		bool written = false;
		for (unsigned left = 0; left < 128; left++) {
			SCOPED_TRACE(std::to_string(ttl) + " with " + std::to_string(left));
			Response r;
			r.SAdd("a", "deleted", ttl);
			r.task().WsLeave(left);
			r.SWrite();
			const Lines lines = r.SetCookieLines();
			if (r.task().failed()) {
				EXPECT_STREQ(r.last_failure(),
					     "cookieovra.setcookie_write(): Out of workspace");
				EXPECT_EQ(lines, Lines{});
				continue;
			}
			written = true;
			ASSERT_EQ(lines.size(), 1U);
			EXPECT_NE(lines[0].find("; Expires="), std::string::npos) << lines[0];
		}
		EXPECT_TRUE(written) << ttl;
	}
}

TEST(SetCookieFailures, EachStepRunsOutOfWorkspace)
{
	// Every amount of free workspace from none to enough: each step that allocates fails
	// at some amount with its own message, and a field that cannot be copied is skipped
	// while the smaller one after it is still read.
	const std::string big(200, 'x');
	std::set<std::string> seen;
	bool skipped_one = false;
	for (unsigned left = 0; left < 700; left++) {
		Response r;
		r.Field("Set-Cookie: " + big + "=1").Field("Set-Cookie: b=2");
		r.task().WsLeave(left);
		r.SCount();
		seen.insert(r.last_failure());
		if (std::string(r.last_failure()) ==
		    "cookieovra.setcookie_parse(): Out of workspace")
			skipped_one = skipped_one || r.Pairs() == Lines{"b=2|"};
	}
	EXPECT_EQ(seen,
		  (std::set<std::string>{"", "cookieovra.container_init(): Out of workspace",
					 "cookieovra.setcookie_init(): Out of workspace",
					 "cookieovra.setcookie_parse(): Out of workspace",
					 "cookieovra.setcookie_pair_init(): Out of workspace"}));
	EXPECT_TRUE(skipped_one);
}

TEST(CookieJson, ObjectsReadByPython)
{
	struct Row {
		const char *cookie;      // request Cookie header, or NULL
		const char *set_cookie;  // response field value, or NULL
		const char *prefix;
		const char *print;
		bool keep_a;  // keep mode on the request list, keeping only "a"
		std::vector<std::pair<std::string, std::string>> members;
	} rows[] = {
	    {"a=1; b=2", nullptr, nullptr, "COOKIE", true, {{"a", "1"}}},
	    {"a=1", "a=2; Path=/", nullptr, "BOTH", false, {{"a", "1"}, {"a", "2"}}},
	    {"a=1", "b=2", "p.", "BOTH", false, {{"p.a", "1"}, {"p.b", "2"}}},
	    {"a=1", "b=2", nullptr, "SETCOOKIE", false, {{"b", "2"}}},
	    {"q=x\"y\\z", nullptr, nullptr, "COOKIE", false, {{"q", "x\"y\\z"}}},
	    {"v=\xc3\xa9", nullptr, "\xc3\xa9", "COOKIE", false, {{"\xc3\xa9v", "\xc3\xa9"}}},
	    {"t=a\x0b"
	     "b",
	     nullptr,
	     nullptr,
	     "COOKIE",
	     false,
	     {{"t", "a\x0b"
		    "b"}}},
	};
	std::vector<std::string> inputs, want;
	for (const Row &row : rows) {
		Response r;
		if (row.cookie != nullptr)
			r.Header(row.cookie);
		if (row.set_cookie != nullptr)
			r.Field(std::string("Set-Cookie: ") + row.set_cookie);
		if (row.keep_a)
			r.Keep("a");
		const std::string json = r.Json(row.prefix, row.print);
		EXPECT_STREQ(r.last_failure(), "");
		inputs.push_back("J\t" + json);
		std::string w;
		for (const auto &m : row.members)
			w += (w.empty() ? "" : ",") + Hex(m.first) + ":" + Hex(m.second);
		want.push_back(w);
	}
	EXPECT_EQ(RunOracle(inputs), want);

	Response none;
	EXPECT_EQ(none.Json(), "{}");
	// The object holds the escapes the Part's shorter list leaves out.
	Response vt;
	vt.Header("t=\x0b");
	EXPECT_EQ(vt.Json(), "{\"t\":\"\\u000b\"}");
}

// Members of plain text are assembled in one piece up to a size, longer ones and those
// with a byte to escape are written piece by piece: both give the same text, whether the
// byte to escape sits in a 16-byte block or in the tail after the last one.
TEST(CookieJson, LongValuesAndEscapesAnywhereInTheText)
{
	const std::string x16(16, 'x'), x506(506, 'v'), x507(507, 'v'), x600(600, 'w');
	const struct {
		std::string header, prefix, want;
	} rows[] = {
	    {"a=" + x506, "", "{\"a\":\"" + x506 + "\"}"},
	    {"a=" + x507, "", "{\"a\":\"" + x507 + "\"}"},
	    {"a=1; b=" + x600, "p", "{\"pa\":\"1\",\"pb\":\"" + x600 + "\"}"},
	    {"q=ab\"" + x16, "", "{\"q\":\"ab\\\"" + x16 + "\"}"},
	    {"q=" + x16 + "y\\z", "", "{\"q\":\"" + x16 + "y\\\\z\"}"},
	    {"q=" + x16 + "\x01" + x16, "", "{\"q\":\"" + x16 + "\\u0001" + x16 + "\"}"},
	    {"q=" + x600 + "\"", "", "{\"q\":\"" + x600 + "\\\"\"}"},
	    {"q=1", x16 + "\"", "{\"" + x16 + "\\\"q\":\"1\"}"},
	    {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9=\xff" + x16, "",
	     "{\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\":\"\xff" + x16 +
		 "\"}"},
	};
	for (const auto &row : rows) {
		Response r;
		r.Header(row.header);
		EXPECT_EQ(r.Json(row.prefix.c_str(), "COOKIE"), row.want) << row.header;
		EXPECT_STREQ(r.last_failure(), "") << row.header;
	}
}

// as_json may be called from zcl_init and zcl_fini, whose tasks have no transaction log:
// the request list parsed from a string needs no response; the response list, read
// from a response there is not, fails the task and its record goes to the global log.
TEST(CookieJson, WithoutTransactionLogRecordsGoToTheGlobalLog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		Response r(method);
		r.task().SetTransactionLog(false);
		zt::host::ClearGlobalLog();
		r.Parse("a=1");
		EXPECT_EQ(r.Json(nullptr, "COOKIE"), "{\"a\":\"1\"}");
		EXPECT_FALSE(r.task().failed()) << r.last_failure();
		r.Json();
		EXPECT_STREQ(r.last_failure(), "Invalid resp/beresp context");
		std::vector<std::pair<int, std::string>> got;
		for (const auto &rec : zt::host::GlobalLog())
			got.emplace_back(rec.tag, rec.text);
		EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
				   {SLT_Debug, "cookieovra.parse()"},
				   {SLT_Debug, "cookieovra.setcookie.init(Set-Cookie:)"}}))
		    << method;
	}
}

TEST(CookieJson, WorkspaceJustTooSmallLeavesItAsBefore)
{
	Response r;
	r.Header("a=1; b=2");
	r.Field("Set-Cookie: c=3");
	EXPECT_EQ(r.Count(), 2);
	EXPECT_EQ(r.SCount(), 1);
	const std::string full = "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}";
	for (unsigned left : {static_cast<unsigned>(full.size()), 2U, 1U}) {
		Response small;
		small.Header("a=1; b=2");
		small.Field("Set-Cookie: c=3");
		EXPECT_EQ(small.Count(), 2);
		EXPECT_EQ(small.SCount(), 1);
		small.task().WsLeave(left);
		const unsigned before = WS_Free(small.ctx()->ws);
		EXPECT_EQ(small.Json(), "<null>");
		EXPECT_EQ(WS_Free(small.ctx()->ws), before);
		EXPECT_STREQ(small.last_failure(), left < 2 ? "cookieovra; Out of workspace"
							    : "cookieovra: Out of workspace");
	}
	Response fits;
	fits.Header("a=1; b=2");
	fits.Field("Set-Cookie: c=3");
	EXPECT_EQ(fits.Count(), 2);
	EXPECT_EQ(fits.SCount(), 1);
	fits.task().WsLeave(static_cast<unsigned>(full.size() + 1));
	EXPECT_EQ(fits.Json(), full);
	EXPECT_EQ(WS_Free(fits.ctx()->ws), 0U);
}

TEST(HostTime, TimeStringAtTheEdges)
{
	Response r;
	EXPECT_EQ(Cookies::Text(ZRT_TIME_string(r.ctx(), 0)), "Thu, 01 Jan 1970 00:00:00 GMT");
	EXPECT_EQ(Cookies::Text(ZRT_TIME_string(r.ctx(), 951782400)),
		  "Tue, 29 Feb 2000 00:00:00 GMT");
	EXPECT_EQ(Cookies::Text(ZRT_TIME_string(r.ctx(), NAN)), "<null>");
	EXPECT_EQ(Cookies::Text(ZRT_TIME_string(r.ctx(), 1e300)), "<null>");
	// gmtime's year is an int: the last second it holds and the first it does not.
	EXPECT_NE(Cookies::Text(ZRT_TIME_string(r.ctx(), 67768036191676792.0)), "<null>");
	EXPECT_EQ(Cookies::Text(ZRT_TIME_string(r.ctx(), 67768036191676800.0)), "<null>");
}

}  // namespace
