// Public header sets: slots by operations, the records they write, copies, capacity,
// the heads as received, Content-Length, reason phrases, byte ranges, and the tiny
// module that walks and edits a head by its slots.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zmod_headcheck_if.h"
#include "zt_host.h"

// The C file expands the same list with _Static_assert, so each condition in it holds for both
// compilers. PIN has to be defined before the include that uses it.
#define PIN(cond) static_assert(cond, #cond)
#include "http_pins.inc"

// C linkage makes this name match the unmangled symbol the C file defines; without it the test
// program would not link.
extern "C" int http_pins_c(void);

namespace {

using zt::host::Headers;
using zt::host::LogRecord;
using zt::host::Task;

// Every length byte is the length of the name and its colon.
#define H_LENGTH_PIN(h) static_assert((h)[0] == sizeof(h) - 2, #h)
// sizeof counts the length byte and the closing NUL as well, hence the minus 2: "\005Host:" takes
// 7 bytes and 7 - 2 is 5, the four letters and the colon. This works on literals and arrays only,
// as a pointer would give its own size.
H_LENGTH_PIN(H_Accept_Encoding);
H_LENGTH_PIN(H_Authorization);
H_LENGTH_PIN(H_Cache_Control);
H_LENGTH_PIN(H_Content_Encoding);
H_LENGTH_PIN(H_Content_Length);
H_LENGTH_PIN(H_Content_Range);
H_LENGTH_PIN(H_Content_Type);
H_LENGTH_PIN(H_Cookie);
H_LENGTH_PIN(H_ETag);
H_LENGTH_PIN(H_Host);
H_LENGTH_PIN(H_If_Modified_Since);
H_LENGTH_PIN(H_Range);
H_LENGTH_PIN(H_Set_Cookie);

// Each compiler works out the size of the struct for itself. If the two differed, C modules and
// C++ host code would disagree about the same record in memory.
TEST(HttpPins, CAndCxxAgree)
{
	EXPECT_EQ(http_pins_c(), static_cast<int>(sizeof(struct http)));
}

enum class Set { kReq, kResp, kBereq, kBeresp };

Headers &Pick(Task &t, Set s)
{
	switch (s) {
	case Set::kReq: return t.req();
	case Set::kResp: return t.resp();
	case Set::kBereq: return t.bereq();
	case Set::kBeresp: return t.beresp();
	}
	// Not reached for the four enumerators; it gives the function a return on the path after the
	// switch.
	return t.req();
}

// One operation on a head; `a` and `b` are its texts, `n` its number.
struct Op {
	// The text in `a` depends on the kind: kUnset and kForce take a name with its length byte and
	// colon, kPrintf takes the bare name, and the other line kinds take a whole line.
	enum Kind { kFirst, kAdd, kRaw, kSet, kPrintf, kForce, kUnset, kSetH, kPut };
	Op(Kind k, std::string text = "", std::string text2 = "", unsigned number = 0)
	    : kind(k), a(std::move(text)), b(std::move(text2)), n(number)
	{
	}
	Kind kind;
	std::string a, b;
	unsigned n;
};

// The name starts with its length byte, so messages print hdr + 1 to show readable text.
struct Query {
	const char *hdr;
	const char *value;  // nullptr: absent
};

// Slots and records are compared whole and in order, so an extra slot or an unexpected log record
// fails a case just as a missing one does. An unset slot is written as an empty string.
struct HeadCase {
	const char *what;
	Set set;
	unsigned capacity;  // 0: the default
	std::vector<Op> ops;
	std::vector<std::string> slots;
	std::vector<LogRecord> records;
	std::vector<Query> queries;
	bool overflowed;
};

// kFirst, kAdd and kRaw act as the host receiving a head and leave no log records. The other kinds
// go through the calls a module makes, and what those change is logged.
void Apply(Task &t, Headers &h, const Op &op)
{
	struct http *hp = h.http();
	// Texts a module hands over must live for the task: the workspace holds them.
	auto keep = [&](const std::string &s) {
		return static_cast<const char *>(WS_Copy(t.ws(), s.c_str(), -1));
	};
	switch (op.kind) {
	case Op::kFirst: h.SetFirstLine(op.a); break;
	case Op::kAdd: h.Add(op.a); break;
	case Op::kRaw: h.AddRaw(op.a); break;
	case Op::kSet: http_SetHeader(hp, keep(op.a)); break;
	// The line is the name, a colon, a blank and the number: 508 letters and one digit make 511
	// bytes, 509 letters make 512. The two cases lie on both sides of a 512-byte buffer that
	// counts its NUL.
	case Op::kPrintf: http_PrintfHeader(hp, "%s: %u", op.a.c_str(), op.n); break;
	// No keep here, because the call builds the line in the workspace itself. The old lines go
	// first and the new one lands at the end: X-A: 1, X-B: 2 with X-A forced to 3 becomes X-B: 2,
	// X-A: 3.
	case Op::kForce: http_ForceHeader(hp, op.a.c_str(), op.b.c_str()); break;
	case Op::kUnset: http_Unset(hp, op.a.c_str()); break;
	case Op::kSetH: http_SetH(hp, op.n, keep(op.a)); break;
	case Op::kPut:
		// An empty text becomes a null reason, for which the call fills in the standard phrase:
		// 404 gives "Not Found", while 410 with a text keeps "Gone Fishing".
		http_PutResponse(hp, "HTTP/1.1", static_cast<uint16_t>(op.n),
				 op.a.empty() ? nullptr : keep(op.a));
		break;
	}
}

TEST(Http, HeadOperationsGiveSlotsAndRecords)
{
	// Indexes 0 to 4 are the first-line slots, so header lines start at index 5 even when no first
	// line was set. In the first case "\004X-b:" has the same length byte as x-a, so the letters
	// must decide, and "\003X-:" checks that a mere prefix of a name is not found.
	const HeadCase cases[] = {
	    {"names compare without case",
	     Set::kReq,
	     0,
	     {{Op::kFirst, "GET /a HTTP/1.1"}, {Op::kAdd, "x-a: 1"}, {Op::kUnset, "\004X-b:"}},
	     {"GET", "/a", "HTTP/1.1", "", "", "x-a: 1"},
	     {},
	     {{"\004X-A:", "1"}, {"\004X-a:", "1"}, {"\003X-:", nullptr}},
	     false},
	    {"repeats: the first is read, every one removed, the others keep their order",
	     Set::kReq,
	     0,
	     {{Op::kAdd, "X-A: 1"},
	      {Op::kAdd, "X-B: 2"},
	      {Op::kAdd, "x-a: 3"},
	      {Op::kAdd, "X-C: 4"},
	      {Op::kUnset, "\004X-A:"}},
	     {"", "", "", "", "", "X-B: 2", "X-C: 4"},
	     {{SLT_ReqUnset, "X-A: 1"}, {SLT_ReqUnset, "x-a: 3"}},
	     {{"\004X-A:", nullptr}, {"\004X-C:", "4"}},
	     false},
	    {"no blank after the colon, blanks kept byte for byte, a longer name is another",
	     Set::kBereq,
	     0,
	     {{Op::kAdd, "X-AB: long"},
	      {Op::kRaw, "X-A:1"},
	      {Op::kRaw, "X-A:\t  2 \t"},
	      {Op::kRaw, "no colon"}},
	     {"", "", "", "", "", "X-AB: long", "X-A:1", "X-A:\t  2 \t", "no colon"},
	     {},
	     {{"\004X-A:", "1"}, {"\005X-AB:", "long"}},
	     false},
	    {"module additions are logged under the line tag, removals under it + 6",
	     Set::kBeresp,
	     0,
	     {{Op::kSet, "X-A: 1"},
	      {Op::kPrintf, "X-B", "", 2},
	      {Op::kForce, "\004X-A:", "3"},
	      {Op::kAdd, "X-C: quiet"}},
	     {"", "", "", "", "", "X-B: 2", "X-A: 3", "X-C: quiet"},
	     {{SLT_BerespHeader, "X-A: 1"},
	      {SLT_BerespHeader, "X-B: 2"},
	      {SLT_BerespUnset, "X-A: 1"},
	      {SLT_BerespHeader, "X-A: 3"}},
	     {{"\004X-A:", "3"}},
	     false},
	    {"first-line slots log under base + slot; a status line fills 2 to 4",
	     Set::kResp,
	     0,
	     {{Op::kFirst, "HTTP/1.0 503 Service Unavailable"},
	      {Op::kPut, "", "", 404},
	      {Op::kPut, "Gone Fishing", "", 410},
	      {Op::kSetH, "HTTP/2", "", HTTP_HDR_PROTO}},
	     {"", "", "HTTP/2", "410", "Gone Fishing"},
	     {{SLT_RespProtocol, "HTTP/1.1"},
	      {SLT_RespStatus, "404"},
	      {SLT_RespReason, "Not Found"},
	      {SLT_RespProtocol, "HTTP/1.1"},
	      {SLT_RespStatus, "410"},
	      {SLT_RespReason, "Gone Fishing"},
	      {SLT_RespProtocol, "HTTP/2"}},
	     {},
	     false},
	    {"a request line fills 0 to 2; the URL is replaced in place",
	     Set::kReq,
	     0,
	     {{Op::kFirst, "GET /old HTTP/1.1"},
	      {Op::kAdd, "Host: a"},
	      {Op::kSetH, "/new?q=1", "", HTTP_HDR_URL}},
	     {"GET", "/new?q=1", "HTTP/1.1", "", "", "Host: a"},
	     {{SLT_ReqURL, "/new?q=1"}},
	     {{H_Host, "a"}},
	     false},
	    {"printed lines of 511 and 512 bytes come out whole",
	     Set::kBeresp,
	     0,
	     {{Op::kPrintf, std::string(508, 'a'), "", 7},
	      {Op::kPrintf, std::string(509, 'b'), "", 8}},
	     {"", "", "", "", "", std::string(508, 'a') + ": 7", std::string(509, 'b') + ": 8"},
	     {{SLT_BerespHeader, std::string(508, 'a') + ": 7"},
	      {SLT_BerespHeader, std::string(509, 'b') + ": 8"}},
	     {},
	     false},
	    {"a full set drops the line and marks the workspace overflowed",
	     Set::kReq,
	     HTTP_HDR_FIRST + 2,
	     {{Op::kAdd, "X-A: 1"},
	      {Op::kSet, "X-B: 2"},
	      {Op::kAdd, "X-C: 3"},
	      {Op::kSet, "X-D: 4"}},
	     {"", "", "", "", "", "X-A: 1", "X-B: 2"},
	     {{SLT_ReqHeader, "X-B: 2"}},
	     {{"\004X-C:", nullptr}, {"\004X-D:", nullptr}},
	     true},
	    {"a set of first-line slots only takes no line",
	     Set::kReq,
	     HTTP_HDR_FIRST,
	     {{Op::kAdd, "X-A: 1"}},
	     {"", "", "", "", ""},
	     {},
	     {{"\004X-A:", nullptr}},
	     true},
	};
	for (const HeadCase &c : cases) {
		SCOPED_TRACE(c.what);
		// A new task for each case keeps the log, the workspace and its overflow mark from
		// reaching the next one.
		Task t(ZCL_MET_RECV);
		Headers &h = Pick(t, c.set);
		// The capacity counts the first-line slots too. With HTTP_HDR_FIRST + 2 there is room for
		// two lines: X-A and X-B go in, X-C and X-D are dropped, and X-D leaves no record although
		// it came through a logging call.
		if (c.capacity != 0)
			h.SetCapacity(c.capacity);
		for (const Op &op : c.ops)
			Apply(t, h, op);
		EXPECT_EQ(h.Slots(), c.slots);
		// Fatal on a mismatch, since the loop below indexes both lists by the same number.
		ASSERT_EQ(t.log().size(), c.records.size());
		for (size_t i = 0; i < c.records.size(); i++) {
			EXPECT_EQ(t.log()[i].tag, c.records[i].tag) << i;
			EXPECT_EQ(t.log()[i].text, c.records[i].text) << i;
		}
		for (const Query &q : c.queries) {
			const char *v = nullptr;
			const int found = http_GetHdr(h.http(), q.hdr, &v);
			EXPECT_EQ(found != 0, q.value != nullptr) << q.hdr + 1;
			// A wrong presence is already reported above; comparing a value that was not found
			// would only add a second failure.
			if (q.value != nullptr && found) {
				EXPECT_STREQ(v, q.value) << q.hdr + 1;
			}
		}
		EXPECT_EQ(WS_Overflowed(t.ws()) != 0, c.overflowed);
		// Every slot's text ends in NUL at `e`.
		const struct http *hp = h.http();
		for (unsigned u = 0; u < hp->nhd; u++) {
			// A slot that was never filled has a null `b`, and its `e` is not to be read.
			if (hp->hd[u].b != nullptr) {
				EXPECT_EQ(*hp->hd[u].e, '\0') << u;
			}
		}
	}
}

TEST(Http, ModuleRemovesLinesInPlaceAndTheCallsFollow)
{
	Task t(ZCL_MET_RECV);
	for (const char *l : {"A: 1", "B: 2", "C: 3", "B: 4"})
		t.req().Add(l);
	struct http *hp = t.req().http();
	// As a module does: move the later slots down and lower nhd.
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd;) {
		// Starting at HTTP_HDR_FIRST matters: the first-line slots are unset in this head, and
		// reading b[0] there would go through a null pointer.
		if (hp->hd[u].b[0] == 'B') {
			// Only the slots move, the texts stay where they are, and memmove is needed because
			// the ranges overlap. With A, B, C, B in slots 5 to 8 and nhd 9, removing slot 6 moves
			// 9 - 6 - 1 = 2 slots. `u` stays put, since C now sits in slot 6 and has yet to be
			// looked at.
			memmove(&hp->hd[u], &hp->hd[u + 1], (hp->nhd - u - 1) * sizeof hp->hd[0]);
			hp->nhd--;
		} else {
			u++;
		}
	}
	EXPECT_EQ(t.req().Lines(), (std::vector<std::string>{"A: 1", "C: 3"}));
	// A null value pointer asks for presence only.
	EXPECT_FALSE(http_GetHdr(hp, "\002B:", nullptr));
	// The literal lives as long as the program, so it needs no workspace copy. The line must go in
	// at the lowered nhd, right after C.
	http_SetHeader(hp, "D: 5");
	EXPECT_EQ(t.req().Lines(), (std::vector<std::string>{"A: 1", "C: 3", "D: 5"}));
}

TEST(Http, CopyTakesSlotsCountAndStatusAndKeepsItsOwnLog)
{
	Task t(ZCL_MET_DELIVER);
	t.resp().SetFirstLine("HTTP/1.1 206 Partial Content");
	t.resp().Add("X-A: 1");
	// A line already in the target, to show that the copy replaces the head and does not add to
	// it.
	t.beresp().Add("X-Old: gone");
	struct http *dst = t.beresp().http();
	struct http *src = t.resp().http();
	HTTP_Copy(dst, src);
	EXPECT_EQ(t.beresp().Slots(), t.resp().Slots());
	// The number is copied along with the slot texts, so code that reads status and code that
	// reads the slot agree.
	EXPECT_EQ(dst->status, 206);
	EXPECT_EQ(dst->logtag, SLT_BerespMethod) << "the target keeps its tags";
	EXPECT_EQ(dst->ws, t.ws());
	EXPECT_NE(dst->hd, src->hd) << "the target keeps its array";
	// Run on the target after the copy: the record under the beresp tag proves that the kept tags
	// are in use, and the source's line must survive because the arrays are separate.
	http_Unset(dst, "\004X-A:");
	EXPECT_EQ(t.LogTexts(SLT_BerespUnset), (std::vector<std::string>{"X-A: 1"}));
	EXPECT_EQ(t.resp().Lines(), (std::vector<std::string>{"X-A: 1"})) << "the source stays";
	// A copy onto itself must leave the head as it was.
	HTTP_Copy(src, src);
	EXPECT_EQ(t.resp().Lines(), (std::vector<std::string>{"X-A: 1"}));
}

TEST(HttpDeathTest, MisuseEndsTheProcess)
{
	// In this style the child process starts the program again and runs the test from its top, so
	// the setup above each statement is repeated there. It is the style to use when other threads
	// may be running.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Task t(ZCL_MET_RECV);
	t.req().Add("A: 1");
	t.req().Add("B: 2");
	// At the bound: a target with exactly the source's slots takes the copy.
	t.resp().SetCapacity(HTTP_HDR_FIRST + 2);
	HTTP_Copy(t.resp().http(), t.req().http());
	EXPECT_EQ(t.resp().Lines().size(), 2u);
	// The source has seven slots, five for the first line and two lines; a capacity of six is one
	// short.
	t.bereq().SetCapacity(HTTP_HDR_FIRST + 1);
	EXPECT_DEATH(HTTP_Copy(t.bereq().http(), t.req().http()), "copy fits");
	// The last first-line slot is accepted; the next index, HTTP_HDR_FIRST, already belongs to the
	// header lines and ends the process.
	http_SetH(t.req().http(), HTTP_HDR_REASON, "ok");
	EXPECT_DEATH(http_SetH(t.req().http(), HTTP_HDR_FIRST, "X: 1"), "first-line slot");
	// The set holds seven slots, so it cannot shrink to six. The next check asks for fewer slots
	// than the first line alone needs.
	EXPECT_DEATH(t.req().SetCapacity(HTTP_HDR_FIRST + 1), "capacity");
	EXPECT_DEATH(t.req().SetCapacity(HTTP_HDR_FIRST - 1), "capacity");
	// Add insists on a colon, while AddRaw takes such a line as it is.
	EXPECT_DEATH(t.req().Add("no colon"), "colon");
	// 99 and 1000 are the nearest values outside the three-digit range.
	EXPECT_DEATH(http_PutResponse(t.resp().http(), "HTTP/1.1", 99, nullptr), "three digits");
	EXPECT_DEATH(http_PutResponse(t.resp().http(), "HTTP/1.1", 1000, nullptr), "three digits");
	// Only the struct is copied, so it still points to the same slot array. Lowering nhd in the
	// copy leaves the task's own head usable.
	struct http broken = *t.req().http();
	broken.nhd = HTTP_HDR_FIRST - 1;
	EXPECT_DEATH(http_GetHdr(&broken, H_Host, nullptr), "HTTP_HDR_FIRST");
}

TEST(Http, HeadsAsReceivedAreCopiesTakenOnArrival)
{
	Task t(ZCL_MET_RECV);
	struct req *req = t.request();
	EXPECT_NE(req->http0, req->http);
	t.req().SetFirstLine("GET /a HTTP/1.1");
	t.req().Add("Host: h");
	t.req().Add("X-A: 1");
	t.Received();
	// Both changes come after Received(), so they must show in the working head only; the head as
	// received keeps /a and X-A.
	http_Unset(req->http, "\004X-A:");
	http_SetH(req->http, HTTP_HDR_URL, "/b");
	EXPECT_EQ(t.req0().Slots(),
		  (std::vector<std::string>{"GET", "/a", "HTTP/1.1", "", "", "Host: h", "X-A: 1"}));
	// A rollback: the head as received over the working head.
	HTTP_Copy(req->http, req->http0);
	// Equal slots mean that the removed line and the old URL are both back.
	EXPECT_EQ(t.req().Slots(), t.req0().Slots());

	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, &t);
	EXPECT_EQ(f.bereq().Slots(), t.req().Slots()) << "a fetch starts from its client's head";
	// The fetch's copy stays empty until Received() is called on the fetch itself; the client's
	// call does not fill it.
	EXPECT_EQ(f.bereq0().Lines().size(), 0u);
	f.Received();
	http_SetH(f.busyobj()->bereq, HTTP_HDR_METHOD, "HEAD");
	EXPECT_STREQ(http_GetMethod(f.busyobj()->bereq0), "GET");
	EXPECT_STREQ(http_GetMethod(f.busyobj()->bereq), "HEAD");
	// This head was never given a first line, so its method slot is unset and comes back as null.
	EXPECT_EQ(http_GetMethod(t.resp().http()), nullptr);
}

TEST(Http, DefaultCapacityAndAFetchOfALargerHead)
{
	Task t(ZCL_MET_RECV);
	// The default capacity includes the first-line slots, so the number of lines that fit is
	// smaller by HTTP_HDR_FIRST.
	const unsigned lines = Headers::kDefaultCapacity - HTTP_HDR_FIRST;
	for (unsigned i = 0; i < lines; i++)
		t.req().Add("X-" + std::to_string(i) + ": v");
	EXPECT_FALSE(WS_Overflowed(t.ws())) << "at the capacity";
	t.req().Add("X-Past: v");
	EXPECT_TRUE(WS_Overflowed(t.ws())) << "one past it";
	EXPECT_EQ(t.req().Lines().size(), lines);
	// Raising the capacity of a set in use keeps its lines, and the line that was dropped before
	// now fits.
	t.req().SetCapacity(Headers::kDefaultCapacity + 1);
	t.req().Add("X-Past: v");
	EXPECT_EQ(t.req().Lines().size(), lines + 1);
	// The client's head now has one slot more than the default, so a fetch head of default size
	// could not hold it.
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, &t);
	EXPECT_EQ(f.bereq().Lines(), t.req().Lines()) << "a fetch takes its client's head whole";
}

TEST(Http, AForcedLineTakesItsBytesAndNulOrNothing)
{
	// "X-B: 4" and its NUL are 7 bytes: with one fewer the old line is gone all the same,
	// no new one comes and the workspace is marked; nothing is logged as set.
	const struct {
		unsigned left;
		bool fits;
	} rows[] = {{7, true}, {6, false}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.left);
		Task t(ZCL_MET_RECV);
		t.req().Add("X-B: 1");
		t.req().Add("X-C: 2");
		// Called after both lines are in, so the bytes left are for the forced line alone.
		t.WsLeave(r.left);
		http_ForceHeader(t.req().http(), "\004X-B:", "4");
		EXPECT_EQ(t.req().Lines(), r.fits ? (std::vector<std::string>{"X-C: 2", "X-B: 4"})
						  : (std::vector<std::string>{"X-C: 2"}));
		EXPECT_EQ(WS_Overflowed(t.ws()) != 0, !r.fits);
		// The line that fits uses the 7 bytes exactly. The one that does not takes nothing, so its
		// 6 bytes are still free.
		EXPECT_EQ(t.WsFree(), r.fits ? 0u : 6u);
		// Checked in both rows: the removal comes first and is logged even when no new line
		// follows.
		EXPECT_EQ(t.LogTexts(SLT_ReqUnset), std::vector<std::string>{"X-B: 1"});
		EXPECT_EQ(t.LogTexts(SLT_ReqHeader),
			  r.fits ? std::vector<std::string>{"X-B: 4"} : std::vector<std::string>{});
		if (r.fits) {
			// A forced line is appended, so it is the last slot. Its NUL must fit into the 7 bytes
			// as well.
			const struct http *hp = t.req().http();
			EXPECT_EQ(*hp->hd[hp->nhd - 1].e, '\0');
		}
	}
}

TEST(Http, ContentLengthIsADecimalNumberOrMinusOne)
{
	const struct {
		const char *line;  // nullptr: no Content-Length
		intmax_t want;
	} cases[] = {
	    {nullptr, -1},
	    {"Content-Length: 0", 0},
	    {"content-length: 123", 123},
	    {"Content-Length:42", 42},
	    {"Content-Length:  42 \t", 42},
	    {"Content-Length: 9223372036854775807", INTMAX_MAX},
	    {"Content-Length: 9223372036854775808", -1},
	    {"Content-Length: 99999999999999999999999", -1},
	    {"Content-Length: -1", -1},
	    {"Content-Length: +1", -1},
	    {"Content-Length: 12a", -1},
	    {"Content-Length: 1 2", -1},
	    {"Content-Length: 0x10", -1},
	    {"Content-Length:", -1},
	};
	for (const auto &c : cases) {
		Task t(ZCL_MET_DELIVER);
		// A name that ends in the one looked for. With no real Content-Length the result must be
		// -1, not 7.
		t.resp().Add("X-Content-Length: 7");
		if (c.line != nullptr)
			t.resp().Add(c.line);
		// Blanks around the digits are dropped, but a sign, a letter or an inner blank makes the
		// value -1. The largest intmax_t is still accepted, and one more gives -1 instead of
		// wrapping. A caller cannot tell an absent header from a bad one.
		EXPECT_EQ(http_GetContentLength(t.resp().http()), c.want)
		    << (c.line ? c.line : "none");
	}
	Task t(ZCL_MET_DELIVER);
	t.resp().Add("Content-Length: 5");
	t.resp().Add("Content-Length: 6");
	EXPECT_EQ(http_GetContentLength(t.resp().http()), 5) << "the first line counts";
}

TEST(Http, ReasonPhrasesAndStatusTexts)
{
	const struct {
		unsigned status;
		const char *reason;
		const char *text;  // nullptr: none
	} cases[] = {
	    {99, "Unknown HTTP Status", nullptr},
	    {100, "Continue", "100"},
	    {200, "OK", "200"},
	    {206, "Partial Content", "206"},
	    {304, "Not Modified", "304"},
	    {404, "Not Found", "404"},
	    {416, "Range Not Satisfiable", "416"},
	    {503, "Service Unavailable", "503"},
	    {599, "Unknown HTTP Status", "599"},
	    {999, "Unknown HTTP Status", "999"},
	    {1000, "Unknown HTTP Status", nullptr},
	};
	for (const auto &c : cases) {
		// Starting from a text that no row expects shows that the call writes null itself for 99
		// and 1000, and does not just leave the pointer alone.
		const char *text = "unset";
		EXPECT_STREQ(http_Status2Reason(c.status, &text), c.reason) << c.status;
		if (c.text == nullptr) {
			EXPECT_EQ(text, nullptr) << c.status;
		} else {
			// A three-digit status has a text even when its phrase is unknown, as 599 and 999
			// show.
			EXPECT_STREQ(text, c.text) << c.status;
		}
		EXPECT_STREQ(http_Status2Reason(c.status, nullptr), c.reason);
	}
}

TEST(Http, TimeHeaderAndByteRecords)
{
	Task t(ZCL_MET_BACKEND_RESPONSE);
	// The name is passed with its colon and blank, and the date follows directly. 784111777 is
	// 9075 days and 31777 seconds: day 9075 after Thursday, 1 January 1970 is a Sunday, and 31777
	// seconds are 08:49:37.
	http_TimeHeader(t.beresp().http(), "Date: ", 784111777);
	EXPECT_EQ(t.beresp().Lines(),
		  (std::vector<std::string>{"Date: Sun, 06 Nov 1994 08:49:37 GMT"}));
	// The NUL in the middle is the point: read as a C string the record would end after
	// "zha-body:". The size minus one leaves out only the literal's own closing NUL, so 12 bytes
	// are logged.
	const char bytes[] = "zha-body:\0\x01\xff";
	ZSLbt(t.ctx()->zsl, SLT_Debug, txt{bytes, bytes + sizeof bytes - 1});
	EXPECT_EQ(t.LogTexts(SLT_Debug),
		  (std::vector<std::string>{std::string(bytes, sizeof bytes - 1)}));
}

TEST(Range, OneBytesRangeAgainstALength)
{
	const struct {
		const char *range;
		ssize_t length;
		ssize_t low, high;  // low -1: refused with `error`
		const char *error;
	} cases[] = {
	    {"bytes=0-0", 100, 0, 0, nullptr},
	    {"bytes=0-99", 100, 0, 99, nullptr},
	    {"bytes=0-100", 100, 0, 99, nullptr},
	    {"bytes=10-", 100, 10, 99, nullptr},
	    {"bytes=99-", 100, 99, 99, nullptr},
	    {"bytes=100-", 100, -1, -1, "range not satisfiable"},
	    {"bytes=99-99", 100, 99, 99, nullptr},
	    {"bytes=100-100", 100, -1, -1, "range not satisfiable"},
	    {"bytes=-1", 100, 99, 99, nullptr},
	    {"bytes=-100", 100, 0, 99, nullptr},
	    {"bytes=-101", 100, 0, 99, nullptr},
	    {"bytes=-0", 100, -1, -1, "range not satisfiable"},
	    {" BYTES = 1-2 ", 100, 1, 2, nullptr},
	    {"bytes=5-4", 100, -1, -1, "malformed range"},
	    {"bytes=1-2,4-5", 100, -1, -1, "more than one range"},
	    {"bytes=1-2 ,", 100, -1, -1, "more than one range"},
	    {"bytes=", 100, -1, -1, "malformed range"},
	    {"bytes=-", 100, -1, -1, "malformed range"},
	    {"bytes=a-b", 100, -1, -1, "malformed range"},
	    {"bytes=1-2x", 100, -1, -1, "malformed range"},
	    {"bytes=1", 100, -1, -1, "malformed range"},
	    {"bytes=9223372036854775807-", 100, -1, -1, "range not satisfiable"},
	    {"bytes=9223372036854775808-", 100, -1, -1, "malformed range"},
	    {"bytes=0-9223372036854775808", 100, -1, -1, "malformed range"},
	    {"items=0-1", 100, -1, -1, "not a bytes range"},
	    {"bytes 0-1", 100, -1, -1, "not a bytes range"},
	    {"bytes=0-", 0, -1, -1, "range not satisfiable"},
	    {"bytes=-1", 0, -1, -1, "range not satisfiable"},
	    {"bytes=0-0", 1, 0, 0, nullptr},
	    {"bytes=0-1", -1, -1, -1, "body length unknown"},
	    {nullptr, 100, -1, -1, "no range"},
	};
	for (const auto &c : cases) {
		// No row expects -7, so a result the call failed to write is noticed.
		ssize_t low = -7, high = -7;
		const char *error = nullptr;
		const int rc = ZRG_gen_dorange(c.range, &low, &high, c.length, &error);
		const std::string what =
		    std::string(c.range ? c.range : "(null)") + " of " + std::to_string(c.length);
		// A range that reads well but selects no byte is "not satisfiable", such as 100- of 100.
		// Bad syntax, a reversed pair or a number past the 64-bit limit is "malformed". For
		// refused ranges only the return code and the message are checked.
		if (c.low < 0) {
			EXPECT_NE(rc, 0) << what;
			EXPECT_STREQ(error, c.error) << what;
		} else {
			EXPECT_EQ(rc, 0) << what << ": " << (error ? error : "");
			// Both ends are inclusive and the high one is cut to the body: 0-100 of 100 gives 0 to
			// 99. A suffix counts from the end, so -1 gives 99 to 99, and -101 gives the whole
			// body.
			EXPECT_EQ(low, c.low) << what;
			EXPECT_EQ(high, c.high) << what;
		}
	}
}

TEST(Range, AppliesToAGetWithARangeHeader)
{
	const struct {
		const char *first_line;  // nullptr: none
		bool range;
		int want;
	} cases[] = {
	    {"GET / HTTP/1.1", true, 0},  {"HEAD / HTTP/1.1", true, 1}, {"get / HTTP/1.1", true, 1},
	    {"GET / HTTP/1.1", false, 1}, {nullptr, true, 1},
	};
	for (const auto &c : cases) {
		Task t(ZCL_MET_DELIVER);
		if (c.first_line != nullptr)
			t.req().SetFirstLine(c.first_line);
		if (c.range)
			t.req().Add("Range: bytes=0-1");
		// Zero means the range applies. The method is compared with case, so "get" gives 1, and a
		// head without a first line has a null method, which must give 1 too.
		EXPECT_EQ(ZRG_range_method(t.request()), c.want)
		    << (c.first_line ? c.first_line : "");
	}
}

// The tiny module walks the request head from slot 5, removes lines in place, sets the
// URL and matches through the exported family; the landed calls then read the set right.
TEST(HeadModule, WalksRemovesSetsTheUrlAndMatches)
{
	std::string error;
	auto m = zt::host::Module::Load(ZT_MODULE_HEADCHECK, "headcheck", &error);
	ASSERT_NE(m, nullptr) << error;
	Task t(ZCL_MET_RECV);
	t.req().SetFirstLine("GET /old HTTP/1.1");
	for (const char *l :
	     {"Host: example.test", "X-Drop: 1", "Accept: */*", "x-drop: 2", "X-Keep: drop-me-not"})
		t.req().Add(l);
	// Arguments after the context: the name to drop, the new URL and the pattern. Matching lines
	// come back joined by a bar. "^[HX]" would also match the X-Drop lines, so their absence from
	// the result shows that they were removed before the matching.
	const char *matched = m->Fn<td_headcheck_edit>("edit")(t.ctx(), "X-Drop", "/new", "^[HX]");
	// The message is built only when the check fails, so failures()[0] is not read from an empty
	// list.
	ASSERT_FALSE(t.failed()) << t.failures()[0];
	EXPECT_STREQ(matched, "Host: example.test|X-Keep: drop-me-not");
	struct http *hp = t.req().http();
	EXPECT_EQ(hp->nhd, HTTP_HDR_FIRST + 3);
	// The name and colon are seven bytes, hence \007. X-Keep has the same length and carries the
	// dropped name in its value, yet it must stay.
	EXPECT_FALSE(http_GetHdr(hp, "\007X-Drop:", nullptr));
	const char *v = nullptr;
	ASSERT_TRUE(http_GetHdr(hp, "\007x-keep:", &v));
	EXPECT_STREQ(v, "drop-me-not");
	EXPECT_STREQ(hp->hd[HTTP_HDR_URL].b, "/new");
	EXPECT_STREQ(http_GetMethod(hp), "GET");
	EXPECT_EQ(t.LogTexts(SLT_ReqUnset), (std::vector<std::string>{"X-Drop: 1", "x-drop: 2"}));
	EXPECT_EQ(t.LogTexts(SLT_ReqURL), (std::vector<std::string>{"/new"}));
	http_SetHeader(hp, "X-New: 1");
	EXPECT_EQ(t.req().Lines(), (std::vector<std::string>{"Host: example.test", "Accept: */*",
							     "X-Keep: drop-me-not", "X-New: 1"}));

	auto sub = m->Fn<td_headcheck_sub>("sub");
	// With 0 the first match is replaced, with 1 every match.
	EXPECT_STREQ(sub(t.ctx(), "abab", "b", "X", 0), "aXab");
	EXPECT_STREQ(sub(t.ctx(), "abab", "b", "X", 1), "aXaX");
	// Group 2 is "b" and group 1 is "a", so the first "ab" becomes "ba". With 2, \0 is kept as
	// text instead of standing for the whole match, and the second "ab" is left alone.
	EXPECT_STREQ(sub(t.ctx(), "abab", "(a)(b)", "\\2\\1\\0", 2), "ba\\0ab");
	// Placed last because the failure stays recorded on the task. The position in the message, 1,
	// is the end of the one-byte pattern.
	m->Fn<td_headcheck_sub>("sub")(t.ctx(), "x", "(", "", 0);
	ASSERT_TRUE(t.failed());
	EXPECT_EQ(t.failures()[0], "headcheck.sub: missing ) at 1");
}

}  // namespace
