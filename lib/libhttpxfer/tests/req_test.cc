// Request handles without an engine: the response line parser, request headers, request
// memory and the body limit; the option table, the engine choice and the counter
// description.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "httpxfer/curz.h"
#include "httpxfer_int.h"
#include "zeltrop/zct.h"
#include "host/zsc.h"
#include "zt_host.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Owns one request handle for the length of a scope, so a case that leaves early still destroys
// it. Keep it a local and do not copy it: both copies would hold the same pointer and destroy the
// handle twice.
struct Req {
	curz_req *req;
	explicit Req(int id = 1, const char *label = nullptr) : req(curz_req_new(id, label)) {}
	~Req()
	{
		if (req != nullptr)
			curz_req_destroy(&req);
	}
	// Hands over one line as libcurl's header callback would. The full length is expected back
	// even for a line the parser drops, since libcurl takes any other count as a failed write and
	// ends the transfer.
	void Feed(const std::string &line) const
	{
		EXPECT_EQ(curz_req_respheader_data(req, line.data(), line.size()), line.size());
	}
	// Copies the pairs in list order with repeated names kept, so a comparison checks arrival
	// order and duplicates as well as the text.
	Pairs RespHeaders() const
	{
		Pairs out;
		struct curz_header *h;
		TAILQ_FOREACH(h, &req->resp_headers, list)
		out.emplace_back(h->name, h->resp_value);
		return out;
	}
	std::vector<std::string> ReqLines() const
	{
		std::vector<std::string> out;
		struct curz_header *h;
		TAILQ_FOREACH(h, &req->req_headers, list)
		out.emplace_back(h->req_hdrline);
		return out;
	}
	// Keeps a missing reason (nullopt) apart from an empty one: "HTTP/1.1 200" followed by the
	// line end gives nullopt, while the same line with a blank after the status gives "".
	std::optional<std::string> Reason() const
	{
		if (req->resp_reason == nullptr)
			return std::nullopt;
		return std::string(req->resp_reason);
	}
};

// Takes the length from the caller because a std::string made from the bare literal would stop at
// the first NUL. "X-A: a\0b\r\n" is 10 bytes, of which only the first 6 would be left.
std::string Bytes(const char *s, size_t n)
{
	return std::string(s, n);
}

TEST(CurzResponseLines, StatusHeaderAndContinuationLines)
{
	struct Case {
		const char *what;
		std::vector<std::string> lines;  // after "HTTP/1.1 200 Old\r\n"
		std::optional<std::string> reason;
		Pairs headers;
	};
	// The reason set by the line fed before each case. Finding it afterwards shows that a
	// malformed status line was ignored and did not clear or replace what was there.
	const std::optional<std::string> old = "Old";
	// Each inner white space byte becomes one space and runs are not collapsed: in "Spaced \t
	// reason" the blank, tab and blank give three spaces, while the blanks at both ends go. A
	// refused line has no effect at all, so a bad continuation leaves the value before it as it
	// was.
	const Case cases[] = {
	    {"no reason after the status", {"HTTP/1.1 200\r\n"}, std::nullopt, {}},
	    {"no reason, bare LF", {"HTTP/1.1 204\n"}, std::nullopt, {}},
	    {"reason trimmed, tab made a space",
	     {"HTTP/1.1 404 Not\tFound  \r\n"},
	     "Not Found",
	     {}},
	    {"inner white space kept byte for byte",
	     {"HTTP/1.1  200   Spaced \t reason \r\n"},
	     "Spaced   reason",
	     {}},
	    {"blank reason", {"HTTP/1.1 200 \r\n"}, "", {}},
	    {"reason with LF only", {"HTTP/1.0 302 Found\n"}, "Found", {}},
	    {"multi-digit versions", {"HTTP/10.25 999 Big\r\n"}, "Big", {}},
	    {"no minor version", {"HTTP/2 200\r\n"}, old, {}},
	    {"dot without digits", {"HTTP/1. 200 OK\r\n"}, old, {}},
	    {"no digit after HTTP/", {"HTTP/x.1 200 OK\r\n"}, old, {}},
	    {"no status digits", {"HTTP/1.1 OK\r\n"}, old, {}},
	    {"status glued to the reason", {"HTTP/1.1 200OK\r\n"}, old, {}},
	    {"lone CR is no line end", {"HTTP/1.1 200 OK\r"}, old, {}},
	    {"no line end at all", {"HTTP/1.1 200 OK"}, old, {}},
	    {"control byte in the reason", {"HTTP/1.1 200 O\x01K\r\n"}, old, {}},
	    {"line end not at the end", {"HTTP/1.1 200 OK\r\nX"}, old, {}},
	    {"too short", {"HTTP/"}, old, {}},
	    {"header", {"X-A: one\r\n"}, old, {{"X-A", "one"}}},
	    {"header, bare LF, no blank", {"X-A:one\n"}, old, {{"X-A", "one"}}},
	    {"empty value", {"X-A:\r\n"}, old, {{"X-A", ""}}},
	    {"value white space made spaces, not collapsed",
	     {"X-A: a \t b \t\r\n"},
	     old,
	     {{"X-A", "a   b"}}},
	    {"bytes above 127 kept", {"X-A: caf\xc3\xa9\r\n"}, old, {{"X-A", "caf\xc3\xa9"}}},
	    {"continuation", {"X-A: one\r\n", "\tmore\r\n"}, old, {{"X-A", "one more"}}},
	    {"continuation white space",
	     {"X-A: one\r\n", "  two\tthree \r\n"},
	     old,
	     {{"X-A", "one two three"}}},
	    {"continuation of the last header",
	     {"X-A: 1\r\n", "X-B: 2\r\n", " 3\r\n"},
	     old,
	     {{"X-A", "1"}, {"X-B", "2 3"}}},
	    {"continuation before any header", {"\tmore\r\n"}, old, {}},
	    {"blank continuation", {"X-A: one\r\n", "   \r\n"}, old, {{"X-A", "one"}}},
	    {"continuation ending in a lone CR", {"X-A: one\r\n", " two\r"}, old, {{"X-A", "one"}}},
	    {"lone CR", {"X-A: a\r"}, old, {}},
	    {"NUL in the value", {Bytes("X-A: a\0b\r\n", 10)}, old, {}},
	    {"space in the name", {"X A: b\r\n"}, old, {}},
	    {"no name", {": v\r\n"}, old, {}},
	    {"no colon", {"X-A\r\n"}, old, {}},
	    {"end of the block", {"\r\n"}, old, {}},
	    {"repeated names",
	     {"Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n"},
	     old,
	     {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
	    {"status lines of several responses",
	     {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "X: 1\r\n"},
	     "Created",
	     {{"X", "1"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A fresh handle for each case, as a continuation line attaches to the last header the
		// handle has seen.
		Req r;
		r.Feed("HTTP/1.1 200 Old\r\n");
		for (const std::string &l : c.lines)
			r.Feed(l);
		EXPECT_EQ(r.Reason(), c.reason);
		EXPECT_EQ(r.RespHeaders(), c.headers);
	}
}

// The bytes a request holds in its own memory.
size_t ReqMemory(const curz_req *req)
{
	size_t n = 0;
	// Asks the allocator for the real size of each block, so spare room taken for growth counts
	// too. This relies on every node of the list being the start of its own malloc block.
	for (const struct curz_alloc *a = req->allocs; a != nullptr; a = a->next)
		n += malloc_usable_size(const_cast<struct curz_alloc *>(a));
	return n;
}

// A server may fold one header over as many lines as libcurl lets through (some
// hundred kilobytes): the value must cost memory in proportion to those lines, not a
// new copy of the whole value per line.
TEST(CurzResponseLines, FoldedValueGrowsInProportion)
{
	// The small counts cover the first steps of growth, the large ones the trend. With 20000 lines
	// the value is 1 + 2 * 20000 = 40001 bytes, and the bound below is 4096 + 16 * 40001 = 644112
	// bytes. A new copy kept per line would add up to about 400 million bytes.
	for (int lines : {1, 2, 3, 1000, 20000}) {
		SCOPED_TRACE(lines);
		Req r;
		r.Feed("X-A: a\r\n");
		for (int i = 0; i < lines; i++)
			r.Feed("\tb\r\n");
		// A header after the folded one shows that the long value ends where it should and that
		// the next name starts a value of its own.
		r.Feed("X-B: c\r\n");
		std::string want = "a";
		for (int i = 0; i < lines; i++)
			want += " b";
		EXPECT_EQ(r.RespHeaders(), (Pairs{{"X-A", want}, {"X-B", "c"}}));
		// The fixed 4096 bytes cover what a request holds whatever the value's length, which
		// matters for the one-line case with its value of 3 bytes. The factor leaves room for
		// buffers that grow in steps.
		EXPECT_LT(ReqMemory(r.req), 4096 + 16 * want.size());
	}
}

TEST(CurzResponseLines, LookupSkipsAndBody)
{
	Req r;
	r.Feed("Set-Cookie: a=1\r\n");
	r.Feed("set-cookie: b=2\r\n");
	// The lookup ignores case and returns the first of several equal names, so the later "b=2" can
	// be reached only by walking the list.
	EXPECT_STREQ(curz_req_get_respheader(r.req, "SET-COOKIE"), "a=1");
	EXPECT_EQ(curz_req_get_respheader(r.req, "Other"), nullptr);
	EXPECT_EQ(curz_req_get_respheader(r.req, ""), nullptr);
	EXPECT_EQ(curz_req_get_respheader(r.req, nullptr), nullptr);
	// For an empty piece the return value 0 equals the length given, so it means success here and
	// not the refusal that 0 means for a piece with bytes in it.
	EXPECT_EQ(curz_req_respheader_data(r.req, "", 0), 0u);
	EXPECT_EQ(curz_req_respbody_data(r.req, "", 0), 0u);

	Req skip_body;
	// Skipping the body still reports its bytes as taken, or libcurl would end the transfer. The
	// headers are kept as usual, and no body buffer is left even after the finish call.
	skip_body.req->resp_skip_body = 1;
	skip_body.Feed("X: 1\r\n");
	EXPECT_EQ(curz_req_respbody_data(skip_body.req, "abc", 3), 3u);
	curz_req_respfinish(skip_body.req);
	EXPECT_EQ(skip_body.RespHeaders(), (Pairs{{"X", "1"}}));
	EXPECT_EQ(skip_body.req->resp_body, nullptr);

	Req skip;
	// The wider switch drops the status line, the headers and the body alike, again while
	// reporting every byte as taken.
	skip.req->resp_skip = 1;
	skip.Feed("HTTP/1.1 500 Bad\r\n");
	skip.Feed("X: 1\r\n");
	EXPECT_EQ(curz_req_respbody_data(skip.req, "abc", 3), 3u);
	EXPECT_EQ(skip.Reason(), std::nullopt);
	EXPECT_TRUE(skip.RespHeaders().empty());
	EXPECT_EQ(skip.req->resp_body, nullptr);

	Req body;
	EXPECT_EQ(curz_req_respbody_data(body.req, "ab", 2), 2u);
	EXPECT_EQ(curz_req_respbody_data(body.req, "c", 1), 1u);
	curz_req_respfinish(body.req);
	EXPECT_STREQ(ZSB_data(body.req->resp_body), "abc");
}

// A server streaming without end must not take the process's memory: the body stops at
// its limit and the refusal makes libcurl end the transfer.
TEST(CurzResponseLines, BodyStopsAtItsLimit)
{
	// Filling up in pieces of 1 MiB reaches the limit exactly only while CURZ_RESP_BODY_MAX is a
	// multiple of that size. With another limit the length check at the end would fail.
	const std::string mib(1 << 20, 'x');
	// The two rounds pin the edge: a body of exactly the limit is accepted, and one byte more is
	// refused.
	for (size_t extra : {size_t{0}, size_t{1}}) {
		SCOPED_TRACE(extra);
		Req r;
		for (size_t i = 0; i < CURZ_RESP_BODY_MAX / mib.size(); i++)
			ASSERT_EQ(curz_req_respbody_data(r.req, mib.data(), mib.size()),
				  mib.size());
		if (extra > 0) {
			EXPECT_EQ(curz_req_respbody_data(r.req, "y", 1), 0u);
		}
		curz_req_respfinish(r.req);
		// The length is the same in both rounds, so the refused byte was not stored and the body
		// received before it stays readable.
		EXPECT_EQ(static_cast<size_t>(ZSB_len(r.req->resp_body)), CURZ_RESP_BODY_MAX);
	}
}

TEST(CurzRequestHeaders, SetValidates)
{
	struct Case {
		const char *name;
		const char *value;
		int validate;
		int result;
		const char *line;  // what is sent
		const char *get;   // curz_req_get_reqheader afterwards
	};
	// Two forms follow libcurl's rules for custom headers: "X-Empty;" sends a header without a
	// value, and "X-Suppress:" removes one libcurl would send by itself. Neither has a value to
	// read back, hence the null in the last column. The final case shows that without validation a
	// name with a blank goes through unchanged.
	const Case cases[] = {
	    {"Accept", "text/html", 1, 0, "Accept: text/html", "text/html"},
	    {"X-Empty", "", 1, 0, "X-Empty;", nullptr},
	    {"X-Suppress", nullptr, 1, 0, "X-Suppress:", nullptr},
	    {"X-Tab", "a\tb", 1, 0, "X-Tab: a\tb", "a\tb"},
	    {"X-Utf8", "caf\xc3\xa9", 1, 0, "X-Utf8: caf\xc3\xa9", "caf\xc3\xa9"},
	    {"!#$%&'*+-.^_`|~09az", "v", 1, 0, "!#$%&'*+-.^_`|~09az: v", "v"},
	    {"Bad Name", "v", 1, -1, nullptr, nullptr},
	    {"Bad:Name", "v", 1, -1, nullptr, nullptr},
	    {"Bad(Name)", "v", 1, -1, nullptr, nullptr},
	    {"", "v", 1, -1, nullptr, nullptr},
	    {"X", "a\rb", 1, -1, nullptr, nullptr},
	    {"X", "a\nb", 1, -1, nullptr, nullptr},
	    {"X", "a\x01", 1, -1, nullptr, nullptr},
	    {"X", "a\x7f", 1, -1, nullptr, nullptr},
	    {"Bad Name", "v", 0, 0, "Bad Name: v", "v"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Req r;
		EXPECT_EQ(curz_req_set_reqheader(r.req, c.name, c.value, c.validate), c.result);
		// A refused header must leave the list empty, not half filled, besides returning -1.
		if (c.line == nullptr) {
			EXPECT_TRUE(r.ReqLines().empty());
			continue;
		}
		EXPECT_EQ(r.ReqLines(), std::vector<std::string>{c.line});
		const char *got = curz_req_get_reqheader(r.req, c.name);
		if (c.get == nullptr) {
			EXPECT_EQ(got, nullptr);
		} else {
			EXPECT_STREQ(got, c.get);
		}
	}
}

TEST(CurzRequestHeaders, NewestFirstOneOfEachName)
{
	Req r;
	ASSERT_EQ(curz_req_set_reqheader(r.req, "accept", "a", 1), 0);
	ASSERT_EQ(curz_req_set_reqheader(r.req, "X-B", "b", 1), 0);
	ASSERT_EQ(curz_req_set_reqheader(r.req, "Accept", "c", 1), 0);
	// Before the third call the list was X-B, accept. Setting "Accept" removed the entry that
	// differs only in case and put the new one in front; a change in place would have left X-B
	// first.
	EXPECT_EQ(r.ReqLines(), (std::vector<std::string>{"Accept: c", "X-B: b"}));
	EXPECT_STREQ(curz_req_get_reqheader(r.req, "ACCEPT"), "c");
	EXPECT_EQ(curz_req_get_reqheader(r.req, "Missing"), nullptr);
	EXPECT_EQ(curz_req_get_reqheader(r.req, ""), nullptr);
	EXPECT_EQ(curz_req_get_reqheader(r.req, nullptr), nullptr);
}

TEST(CurzRequestHeaders, FromText)
{
	struct Case {
		std::string text;
		const char *line;  // nullptr: refused
		const char *name;
	};
	// White space before the value is skipped, but what follows its first byte is kept, so "X-A:
	// \t v w " gives "X-A: v w " with the last blank. A value of nothing but blanks counts as
	// empty and takes the semicolon form.
	const Case cases[] = {
	    {"X-A: v", "X-A: v", "X-A"},
	    {"X-A:v", "X-A: v", "X-A"},
	    {"X-A: \t v w ", "X-A: v w ", "X-A"},
	    {"X-A:    ", "X-A;", "X-A"},
	    {"X-A:", "X-A;", "X-A"},
	    {"X-A: a\tb", "X-A: a\tb", "X-A"},
	    {"X A: v", nullptr, nullptr},
	    {"X-A v", nullptr, nullptr},
	    {": v", nullptr, nullptr},
	    {"", nullptr, nullptr},
	    {"X-A: a\rb", nullptr, nullptr},
	    {Bytes("X-A: a\0", 7), nullptr, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		Req r;
		// The range is a begin and an end pointer, so a NUL inside it is an ordinary byte that the
		// parser has to refuse and not the end of the text.
		txt t = {c.text.data(), c.text.data() + c.text.size()};
		struct curz_header *h = curz_req_header_from_txt(r.req, t);
		if (c.line == nullptr) {
			EXPECT_EQ(h, nullptr);
			continue;
		}
		ASSERT_NE(h, nullptr);
		EXPECT_EQ(h->magic, CURZ_HEADER_MAGIC);
		EXPECT_STREQ(h->req_hdrline, c.line);
		EXPECT_STREQ(h->name, c.name);
		// The header comes back without being linked into the request. Putting it on a list is the
		// caller's part, as the replace test does.
		EXPECT_TRUE(r.ReqLines().empty());
	}
}

TEST(CurzRequestHeaders, ReplaceAppendsAndDropsSameNames)
{
	Req r;
	ASSERT_EQ(curz_req_set_reqheader(r.req, "A", "1", 1), 0);
	ASSERT_EQ(curz_req_set_reqheader(r.req, "b", "2", 1), 0);
	struct curz_header_head list;
	TAILQ_INIT(&list);
	// Replacing with an empty list changes nothing: a header goes away only when the new list has
	// one of the same name. The order is newest first, as set above.
	curz_req_replace_reqheaders(r.req, &list);
	EXPECT_EQ(r.ReqLines(), (std::vector<std::string>{"b: 2", "A: 1"}));
	// Each string ends with its round of the loop while the lines are compared after it, so a
	// header must hold its own copy of the text.
	for (std::string line : {"B: 3", "C: 4"}) {
		struct curz_header *h =
		    curz_req_header_from_txt(r.req, {line.data(), line.data() + line.size()});
		ASSERT_NE(h, nullptr);
		TAILQ_INSERT_TAIL(&list, h, list);
	}
	curz_req_replace_reqheaders(r.req, &list);
	EXPECT_TRUE(TAILQ_EMPTY(&list));
	// "B: 3" drops "b: 2" whatever the case of the name, "A: 1" stays, and the new headers follow
	// in the order of the list. Setting one header puts it in front; replacing appends.
	EXPECT_EQ(r.ReqLines(), (std::vector<std::string>{"A: 1", "B: 3", "C: 4"}));
}

TEST(CurzRequest, LabelsMemoryAndDebugLines)
{
	Req numbered(100);
	EXPECT_STREQ(numbered.req->label, "http.100");
	// "http.100" is 8 characters and 9 bytes with its end, the longest label made from a number,
	// as 101 takes its label from the caller.
	EXPECT_EQ(strlen(numbered.req->label) + 1, 9u);
	const char *label = "datadome";
	Req labelled(101, label);
	// Compares pointers, not text: the request keeps the caller's label without a copy, so the
	// label must live as long as the request.
	EXPECT_EQ(labelled.req->label, label);
	EXPECT_EQ(labelled.req->cc, CURLE_OK);
	EXPECT_NE(labelled.req->easy, nullptr);

	EXPECT_EQ(curz_req_alloc(numbered.req, 0), nullptr);
	auto *p = static_cast<char *>(curz_req_alloc(numbered.req, 3));
	ASSERT_NE(p, nullptr);
	memcpy(p, "abc", 3);

	curz_req_add_debuglog(numbered.req, "line %d", 1);
	curz_req_add_debuglog(numbered.req, "%s", "");
	std::vector<std::string> lines;
	struct curz_debugline *d;
	STAILQ_FOREACH(d, &numbered.req->debuglog, list)
	lines.emplace_back(d->line);
	EXPECT_EQ(lines, (std::vector<std::string>{"line 1", ""}));
}

// Accepted ids run from 0 to 101, and 101 needs a label. The 102 case passes one so that only the
// id can be at fault. Each death statement runs in a child process, so the test goes on after it.
TEST(CurzRequestDeathTest, IdsOutsideTheRangeEndTheProcess)
{
	EXPECT_DEATH(curz_req_new(101, nullptr), "label");
	EXPECT_DEATH(curz_req_new(102, "x"), "id");
	EXPECT_DEATH(curz_req_new(-1, nullptr), "id");
	curz_req *req = curz_req_new(0, nullptr);
	curz_req_destroy(&req);
	EXPECT_EQ(req, nullptr);
	EXPECT_DEATH(curz_req_alloc(req, 1), "req");
}

extern "C" size_t curz_header_c_req_size(void);

TEST(CurzRequest, HeaderLayoutIsTheSameInC)
{
	// C and C++ code work on the same struct, so a difference in size would mean that they
	// disagree about where fields lie.
	EXPECT_EQ(curz_header_c_req_size(), sizeof(curz_req));
}

TEST(CurzCharacterClasses, TokenAndControl)
{
	const std::string token_punct = "!#$%&'*+-.^_`|~";
	for (int c = 0; c < 256; c++) {
		SCOPED_TRACE(c);
		bool token =
		    (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		    (c != 0 && token_punct.find(static_cast<char>(c)) != std::string::npos);
		EXPECT_EQ((zct_typtab[c] & ZCT_TOKEN) != 0, token);
		// The classes overlap: a tab is both a control byte and white space, so code that allows
		// tabs must test for them apart from the control class. Bytes from 128 up belong to none
		// of the three.
		EXPECT_EQ((zct_typtab[c] & ZCT_CTL) != 0, c < 32 || c == 127);
		EXPECT_EQ((zct_typtab[c] & ZCT_SP) != 0, c == ' ' || c == '\t');
	}
}

// Builds the option table before each test and frees it after, since building it a second time
// without freeing it ends the process.
class CurzParams : public ::testing::Test {
protected:
	void SetUp() override { curz_params_init(); }
	void TearDown() override { curz_params_free(); }
};

TEST_F(CurzParams, Lookup)
{
	struct Case {
		const char *name;
		int value;  // 0: not found
		curz_param_type type;
	};
	// The prefix is optional but taken off once at most, and case counts. Callback options such as
	// WRITEFUNCTION are left out of the table. The numbers are libcurl's own, in which pointer
	// options start at 10000: PROXY is 10000 + 4.
	const Case cases[] = {
	    {"TIMEOUT_MS", 155, CURZ_PARAM_LONG},
	    {"CURLOPT_TIMEOUT_MS", 155, CURZ_PARAM_LONG},
	    {"timeout_ms", 0, CURZ_PARAM_NONE},
	    {"CURLOPT_PORT", 3, CURZ_PARAM_LONG},
	    {"PORT", 3, CURZ_PARAM_LONG},
	    {"CURLOPT_CURLOPT_PORT", 0, CURZ_PARAM_NONE},
	    {"CURLOPT_WRITEFUNCTION", 0, CURZ_PARAM_NONE},
	    {"WRITEFUNCTION", 0, CURZ_PARAM_NONE},
	    {"CURLOPT_", 0, CURZ_PARAM_NONE},
	    {"", 0, CURZ_PARAM_NONE},
	    {"PROXY", 10004, CURZ_PARAM_STRINGPOINT},
	    {"CONNECTTIMEOUT_MS", 156, CURZ_PARAM_LONG},
	    {"USERNAME", 10173, CURZ_PARAM_STRINGPOINT},
	    {"TCP_KEEPALIVE", 213, CURZ_PARAM_LONG},
	    {"TCP_FASTOPEN", 244, CURZ_PARAM_LONG},
	    {"SUPPRESS_CONNECT_HEADERS", 265, CURZ_PARAM_LONG},
	    {"POSTFIELDS", 10015, CURZ_PARAM_STRINGPOINT},
	    {"RANDOM_FILE", 10076, CURZ_PARAM_STRINGPOINT},
	    {"SSL_ENABLE_NPN", 225, CURZ_PARAM_LONG},
	    {"ABSTRACT_UNIX_SOCKET", 10264, CURZ_PARAM_STRINGPOINT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const curz_param *p = curz_params_get(c.name);
		if (c.value == 0) {
			EXPECT_EQ(p, nullptr);
			continue;
		}
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->magic, CURZ_PARAM_MAGIC);
		EXPECT_EQ(p->value, c.value);
		EXPECT_EQ(p->type, c.type);
	}
	EXPECT_EQ(curz_params_get(nullptr), nullptr);
	EXPECT_EQ(curz_params_get(std::string(300, 'A').c_str()), nullptr);
	// The name stored in an entry must itself find that entry, and both spellings lead to one
	// object, not to copies.
	EXPECT_EQ(curz_params_get(curz_params_get("PORT")->param), curz_params_get("PORT"));
}

// Checked against libcurl's own option table: every entry is a libcurl option of that
// number and kind, and the table holds 75 text and 107 integer options.
TEST_F(CurzParams, AgreesWithLibcurl)
{
	int text = 0, integer = 0;
	for (const struct curl_easyoption *o = curl_easy_option_next(nullptr); o != nullptr;
	     o = curl_easy_option_next(o)) {
		// Aliases too: libcurl 7.88 keeps FTP_RESPONSE_TIMEOUT as one.
		std::string name = std::string("CURLOPT_") + o->name;
		const curz_param *p = curz_params_get(name.c_str());
		// Options the table leaves out are passed over here. An entry whose name libcurl does not
		// know is therefore never visited, and shows only as a total that is too low at the end.
		if (p == nullptr)
			continue;
		SCOPED_TRACE(name);
		EXPECT_EQ(p->value, static_cast<int>(o->id));
		if (p->type == CURZ_PARAM_STRINGPOINT) {
			// libcurl copies none of them but POSTFIELDS, which it calls an object.
			EXPECT_EQ(o->type,
				  p->value == CURLOPT_POSTFIELDS ? CURLOT_OBJECT : CURLOT_STRING);
			text++;
		} else {
			EXPECT_EQ(p->type, CURZ_PARAM_LONG);
			EXPECT_TRUE(o->type == CURLOT_LONG || o->type == CURLOT_VALUES);
			integer++;
		}
	}
	EXPECT_EQ(text, 75);
	EXPECT_EQ(integer, 107);
}

TEST(CurzParamsDeathTest, BuiltOnceOnTheCommandLineThread)
{
	curz_params_init();
	// The second build dies in a child process, so the table built above is still there to be
	// freed in this one.
	EXPECT_DEATH(curz_params_init(), "params_built");
	curz_params_free();
	// The table is freed first, so that being already built cannot be what ends this call. The
	// thread is started inside the statement, so the child runs the build away from its main
	// thread.
	EXPECT_DEATH(std::thread([] { curz_params_init(); }).join(), "IS_CLI");
}

TEST(CurzEnginePick, FirstBelowTheMinimumElseLeastLoaded)
{
	struct Case {
		std::vector<int> n_tasks;
		unsigned min_tasks;
		int engine;
		unsigned total;
	};
	// With loads 5, 2, 2 and a minimum of 6 the first engine is below it and is taken. With 5 it
	// is not, as the test is strict, so engine 1 is. With 2 no engine is below the minimum and the
	// least loaded wins, the first one on a tie: engine 1 again.
	const Case cases[] = {
	    {{5, 2, 2}, 2, 1, 9}, {{5, 2, 2}, 6, 0, 9},  {{5, 2, 2}, 5, 1, 9}, {{5, 2, 2}, 3, 1, 9},
	    {{0, 0}, 4, 0, 0},    {{4, 4, 3}, 4, 2, 11}, {{3, 1, 1}, 0, 1, 5}, {{7}, 0, 0, 7},
	};
	for (const Case &c : cases) {
		unsigned total = 0;
		EXPECT_EQ(curz_engine_pick(c.n_tasks.data(), static_cast<int>(c.n_tasks.size()),
					   c.min_tasks, &total),
			  c.engine);
		// The total covers every engine even when the first is picked: 5, 2, 2 with a minimum of 6
		// picks engine 0 and still gives 9.
		EXPECT_EQ(total, c.total);
	}
}

std::string Golden()
{
	// A file that cannot be opened gives an empty string, which then fails the comparison instead
	// of passing unnoticed.
	std::ifstream in(HTTPXFER_GOLDEN_COUNTERS);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(CurzCounters, DescriptionIsGoldenAndAccepted)
{
	struct zsc_seg *seg = nullptr;
	struct ZSC_zmod_http *c = ZSC_zmod_http_New(nullptr, &seg, "%s", "");
	ASSERT_NE(c, nullptr);
	auto segs = zt::host::Segments();
	ASSERT_EQ(segs.size(), 1u);
	EXPECT_EQ(segs[0].name, "ZMOD_HTTP");
	EXPECT_EQ(segs[0].suffix, "");
	EXPECT_EQ(segs[0].counters.size(), 11u);
	EXPECT_EQ(segs[0].json.size(), 2812u);
	// The segment's description includes its closing NUL, which the file does not have, so its
	// 2812 bytes match a file of 2811.
	EXPECT_EQ(segs[0].json, Golden() + std::string(1, '\0'));
	ZSC_zmod_http_Destroy(&seg);
	EXPECT_EQ(seg, nullptr);
	EXPECT_TRUE(zt::host::Segments().empty());
}

// Variadic only to get a va_list for the host call; the empty format uses no argument from it. The
// segment pointer is lost on return, so this suits calls that are expected to end the process.
void *Alloc(size_t size, const char *json, ...)
{
	struct zsc_seg *seg;
	va_list ap;
	va_start(ap, json);
	void *block = ZRT_ZSC_Allocv(nullptr, &seg, "T", size, json, strlen(json), "", ap);
	va_end(ap);
	return block;
}

TEST(CurzCountersDeathTest, HostRefusesBrokenDescriptions)
{
	// One broken rule for each call: text that ends before the object is closed, a description
	// that accounts for none of the 16 bytes, and a counter at index 8 of an 8-byte block, just
	// past its last byte.
	EXPECT_DEATH(Alloc(8, "{\"elements\": 1,"), "JSON");
	EXPECT_DEATH(Alloc(16, "{\"elements\": 1, \"elem\": {}}"), "fill");
	EXPECT_DEATH(Alloc(8, "{\"elements\": 1, \"elem\": {\"a\": {\"index\": 8}}}"), "inside");
}

}  // namespace
