// Digests of fetched and client request bodies against Python's hashlib, the body log's
// records, the client request body, and the closing of a capture document that does
// not close (reached through the module's internal archive).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "corpix_fixture.h"
#include "corpix_int.h"

namespace {

using corpix_test::Capture;
using corpix_test::Cut;
using corpix_test::Hash;
using corpix_test::Hex;
using corpix_test::Log;
using corpix_test::M;
using corpix_test::Outcome;
using corpix_test::SlotKey;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Task;

// Each name is used twice, by Python's hashlib.new() and by the module's Enum(), so an entry added
// here has to be known to both.
const std::vector<std::string> kAlgorithms = {"md5",    "sha1",   "sha224",
					      "sha256", "sha384", "sha512"};

// hashlib's hexadecimal digest of each (algorithm, bytes), one Python run for all.
std::vector<std::string> Hashlib(const std::vector<std::pair<std::string, std::string>> &all)
{
	// One line per question, the algorithm and then the bytes in hex, so that a body holding
	// newlines or NULs still takes a single line. An empty body leaves nothing after the space.
	std::string input;
	for (const auto &[alg, bytes] : all)
		input += alg + " " + Hex(bytes) + "\n";
	int status = 0;
	// For an empty body split() yields the algorithm alone; the appended "" then stands in for the
	// missing hex, and the script prints the digest of no bytes instead of stopping on the
	// unpacking.
	const std::string text = corpix_test::Shell(
	    "python3 -c 'import hashlib,sys\nfor l in sys.stdin:\n a,h=(l.split()+[\"\"])[:2]\n "
	    "print(hashlib.new(a,bytes.fromhex(h)).hexdigest())'",
	    input, &status);
	EXPECT_EQ(status, 0);
	std::vector<std::string> out;
	size_t at = 0;
	while (at < text.size()) {
		const size_t nl = text.find('\n', at);
		out.push_back(text.substr(at, nl - at));
		// A last line without a newline ends the loop here, because npos + 1 would wrap to 0 and
		// start the text over.
		at = nl == std::string::npos ? text.size() : nl + 1;
	}
	// Answers are matched to questions by position, so a missing line would shift the digests
	// after it onto the wrong questions.
	EXPECT_EQ(out.size(), all.size());
	return out;
}

std::string Body(size_t n);

// Every digest this program asks hashlib for, asked in one run: its start is the slow
// part.
const std::string &Digest(const std::string &alg, const std::string &bytes)
{
	// Built on the first call from 6 algorithms times 5 texts, 30 questions in all. A test that
	// needs the digest of another text must add that text here; otherwise the lookup below fails
	// the test and returns "".
	static const auto table = [] {
		std::vector<std::pair<std::string, std::string>> asked;
		for (const auto &a : kAlgorithms)
			for (const std::string &b : {Body(0), Body(1), Body(size_t{1} << 20),
						     std::string("abc"), std::string("<a>b</a>")})
				asked.push_back({a, b});
		const auto answers = Hashlib(asked);
		std::map<std::pair<std::string, std::string>, std::string> t;
		for (size_t i = 0; i < asked.size() && i < answers.size(); i++)
			t[asked[i]] = answers[i];
		return t;
	}();
	// Static because the function returns a reference, which must stay valid after a failed lookup
	// too.
	static const std::string none;
	const auto it = table.find({alg, bytes});
	EXPECT_NE(it, table.end()) << alg;
	return it != table.end() ? it->second : none;
}

std::string Bytes(ZCL_BLOB b)
{
	// NULL and an empty blob both come out as "", so a test that cares about the difference checks
	// the pointer itself.
	if (b == nullptr || b->len == 0)
		return "";
	return std::string(static_cast<const char *>(b->priv), static_cast<size_t>(b->len));
}

std::string Body(size_t n)
{
	std::string b(n, '\0');
	// The values run 0, 7, 14 up to 245, then 1, 8 and so on, and repeat after 251 bytes. That
	// period divides none of the record or piece lengths used below, so a lost or repeated stretch
	// of such a length changes the bytes.
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<char>(i * 7 % 251);
	return b;
}

// Splits a body into backend pieces, the last one possibly shorter: 10000 bytes by 4096 give 4096,
// 4096 and 1808. `piece` must not be 0, or the loop would never advance. An empty body still gives
// one empty piece.
std::vector<std::string> Pieces(const std::string &body, size_t piece)
{
	std::vector<std::string> out;
	for (size_t at = 0; at < body.size(); at += piece)
		out.push_back(body.substr(at, piece));
	if (out.empty())
		out.push_back("");
	return out;
}

// Each digest is checked at two points: in the log record written during the fetch, and in what
// get_hash() decodes at delivery from the attribute stored on the object.
TEST(Digest, BodiesAgainstHashlib)
{
	std::vector<std::pair<std::string, std::string>> asked;
	for (const auto &alg : kAlgorithms)
		for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 20})
			asked.push_back({alg, Body(n)});
	for (size_t i = 0; i < asked.size(); i++) {
		const auto &[alg, body] = asked[i];
		const std::string &want = Digest(alg, body);
		Object o;
		{
			// The fetch ends inside this block while the object lives on, so the delivery task
			// below has just the stored attribute to work from.
			Fetch f(ZCL_MET_BACKEND_RESPONSE);
			f.SetFetched(&o);
			corpix_test::Register(f, Hash(alg, "x"));
			const auto run = f.RunFetch(Pieces(body, 16384));
			EXPECT_EQ(run.status, ZFP_END);
			EXPECT_TRUE(run.body == body) << alg;
			const auto rec = f.LogTexts(SLT_Corpix);
			EXPECT_TRUE(std::find(rec.begin(), rec.end(),
					      "_HASHBODYx-0 " + std::to_string(body.size()) + " " +
						  want) != rec.end())
			    << alg << " " << body.size();
			f.End();
		}
		Task d(ZCL_MET_DELIVER);
		d.SetObject(&o);
		// get_hash() returns raw digest bytes, hence the hex encoding before the comparison with
		// hashlib's text.
		EXPECT_EQ(Hex(Bytes(CX(get_hash)(d.ctx(), d.Slot(SlotKey()), "x"))), want)
		    << alg << " " << body.size();
		EXPECT_EQ(o.AuxRefs(), 0);
	}
}

TEST(Digest, NamesAndLookups)
{
	Object o;
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		// The capture and both hashes are read back from the same stored document. The body
		// arrives as "<a>b" and "</a>", so the match spans two pieces.
		corpix_test::Register(f, Capture("tag", "<a>([a-z]+)</a>", "\\1"));
		// The quote and the backslash in this name have to survive being written into the JSON
		// document and being looked up again.
		corpix_test::Register(f, Hash("md5", "q\"b\\s"));
		corpix_test::Register(f, Hash("sha256"));
		corpix_test::Register(f, Log(3));
		const auto run = f.RunFetch({"<a>b", "</a>"});
		EXPECT_EQ(run.status, ZFP_END);
		f.End();
	}
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o);
	struct zmod_priv *slot = d.Slot(SlotKey());
	EXPECT_EQ(Hex(Bytes(CX(get_hash)(d.ctx(), slot, "q\"b\\s"))), Digest("md5", "<a>b</a>"));
	EXPECT_STREQ(CX(get)(d.ctx(), slot, "tag", nullptr), "b");
	// The default name is "": the key is the bare prefix.
	ZCL_BLOB none = CX(get_hash)(d.ctx(), slot, "never");
	// An unknown name is not a failure: the result is an empty blob and a log line, where a real
	// failure gives NULL and fails the task.
	ASSERT_NE(none, nullptr);
	EXPECT_EQ(none->len, 0);
	const auto log = d.LogTexts(SLT_ZCL_Log);
	EXPECT_NE(std::find(log.begin(), log.end(), "corpix.get_hash() no hash found"), log.end());
	EXPECT_FALSE(d.failed());
	EXPECT_EQ(o.AuxRefs(), 0);
	// The sha256 of the empty name digested the body, not nothing.
	EXPECT_NE(Hex(Bytes(CX(get_hash)(d.ctx(), slot, ""))), Digest("sha256", ""));
}

TEST(Digest, HexDecodingOfStoredText)
{
	struct Row {
		const char *stored, *bytes_hex;
	};
	// Upper case is accepted, an odd last digit is dropped ("abc" gives ab), and a character that
	// is no hex digit counts as 0: in "zz1g", zz becomes 00 and 1g becomes 10.
	const std::vector<Row> rows = {
	    {"00ff10", "00ff10"}, {"ABcd", "abcd"}, {"abc", "ab"}, {"zz1g", "0010"}, {"", ""},
	};
	for (const Row &r : rows) {
		// A fetch through set() produces the stored form of this text, which is then put on a new
		// object, so no hash filter takes part.
		const std::string index =
		    corpix_test::StoredIndex(std::string("{\"_HASHBODYh\":\"") + r.stored + "\"}");
		Object o;
		o.SetAttr(OA_CORPIXDATA, index.data(), index.size());
		Task d(ZCL_MET_DELIVER);
		d.SetObject(&o);
		EXPECT_EQ(Hex(Bytes(CX(get_hash)(d.ctx(), d.Slot(SlotKey()), "h"))), r.bytes_hex)
		    << r.stored;
	}
}

// A stored hash whose text finds no room on the workspace is no missing hash: at every
// amount of free workspace the blob comes back whole, or the task fails with NULL.
TEST(Digest, HashTextThatDoesNotFitFailsTheCall)
{
	// 128 digits stand for 64 bytes, the length of a sha512 digest.
	const std::string hex(128, 'a');
	const std::string index = corpix_test::StoredIndex("{\"_HASHBODYh\":\"" + hex + "\"}");
	bool whole = false;
	for (unsigned left = 0; left < 512; left++) {
		SCOPED_TRACE(left);
		Object o;
		o.SetAttr(OA_CORPIXDATA, index.data(), index.size());
		Task d(ZCL_MET_DELIVER);
		d.SetObject(&o);
		d.WsLeave(left);
		ZCL_BLOB b = CX(get_hash)(d.ctx(), d.Slot(SlotKey()), "h");
		if (!d.failed()) {
			EXPECT_EQ(Hex(Bytes(b)), hex);
			// Without this flag the loop would also pass if the call failed at every size.
			whole = true;
		} else {
			EXPECT_EQ(b, nullptr);
			EXPECT_EQ(d.failures().back(), "corpix.get_hash() not enough workspace");
		}
		d.End();
		EXPECT_EQ(o.AuxRefs(), 0);
	}
	EXPECT_TRUE(whole);
}

TEST(Digest, ReadErrorRecordsNothing)
{
	Object o;
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&o);
	corpix_test::Register(f, Hash("sha1", "e"));
	// The last argument makes the body read fail after the pieces. A digest of the bytes seen
	// until then must be neither logged nor stored.
	const auto run = f.RunFetch({"ab", "c"}, 16384, true);
	EXPECT_EQ(run.status, ZFP_ERROR);
	EXPECT_TRUE(f.LogTexts(SLT_Corpix).empty());
	EXPECT_FALSE(o.Attr(OA_CORPIXDATA).has_value());
}

// ---- The body log ----

TEST(BodyLog, Records)
{
	// `reclen` becomes the zsl_reclen parameter, `max` is the argument of log_body(), and `body`
	// and `piece` are lengths in bytes.
	struct Row {
		unsigned reclen;
		double max;
		size_t body, piece;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// Pieces fall just below, at and just above the record length, and limits fall below, at and
	// above the body length. The last rows hold limits that are no usable size: negative, NaN, and
	// values too large for a 64-bit integer, such as 2 to the 64th.
	const std::vector<Row> rows = {
	    {4096, 4096, 10000, 10000}, {4096, 4096, 10000, 4096},
	    {4096, 4096, 10000, 4097},  {1000, 4096, 10000, 10000},
	    {1000, 4096, 10000, 7},     {1000, 4096, 10000, 999},
	    {1000, 4096, 10000, 1000},  {1000, 4096, 10000, 1001},
	    {1000, 4096, 4096, 4096},   {1000, 1000, 1001, 1001},
	    {1000, 1500, 10000, 300},   {4096, 0, 10000, 10000},
	    {255, 4096, 100, 100},      {255, 4096, 0, 1},
	    {1000, -5, 10, 10},         {1000, nan, 10, 10},
	    {1000, 1e30, 2500, 600},    {1000, 18446744073709551616.0, 10, 10},
	};
	for (const Row &r : rows) {
		const std::string what = std::to_string(r.reclen) + " " + std::to_string(r.max) +
					 " " + std::to_string(r.body) + " " +
					 std::to_string(r.piece);
		ScopedParams p([&](struct params *q) { q->zsl_reclen = r.reclen; });
		const std::string body = Body(r.body);
		const Outcome out = corpix_test::Run({Log(r.max)}, Pieces(body, r.piece));
		// The log only watches: the body passes unchanged whatever the limit is.
		EXPECT_TRUE(out.run.body == body) << what;
		size_t logged = r.body;
		// NaN needs its own test because both comparisons are false for it, which would leave the
		// whole body as logged. The cast below is reached only when the limit is smaller than the
		// body, so it cannot overflow.
		if (std::isnan(r.max) || r.max <= 0)
			logged = 0;
		else if (r.max < static_cast<double>(r.body))
			logged = static_cast<size_t>(r.max);
		std::vector<std::string> want;
		// Record boundaries depend on the record length and not on the pieces. With reclen 1000,
		// max 1500 and 10000 bytes in pieces of 300, the records are 1000 and 500 bytes, followed
		// by __CORPIX_TRUNCATED_8500.
		for (size_t at = 0; at < logged; at += r.reclen)
			want.push_back(body.substr(at, std::min<size_t>(r.reclen, logged - at)));
		if (logged < r.body)
			want.push_back("__CORPIX_TRUNCATED_" + std::to_string(r.body - logged));
		EXPECT_TRUE(out.body_log == want)
		    << what << ": " << out.body_log.size() << " records";
	}
}

TEST(BodyLog, NoRoomForTheRecordBuffer)
{
	// A record this long finds no room on the workspace. That costs the log and not the fetch: an
	// error record is written, no failure is raised, and all 6 bytes are counted as truncated.
	ScopedParams p([](struct params *q) { q->zsl_reclen = 70000; });
	const Outcome out = corpix_test::Run({Log(4096)}, {"abcdef"});
	EXPECT_TRUE(out.failures.empty());
	EXPECT_EQ(out.errors,
		  (std::vector<std::string>{"corpix.log_body() not enough workspace for logging"}));
	EXPECT_EQ(out.body_log, (std::vector<std::string>{"__CORPIX_TRUNCATED_6"}));
}

// The record buffer is taken only while more than a record and 256 bytes are free.
TEST(BodyLog, RecordBufferNeedsMoreThanARecordAnd256Bytes)
{
	ScopedParams p([](struct params *q) { q->zsl_reclen = 1000; });
	// With 1257 bytes free the buffer is taken; with 1256 it is refused.
	for (unsigned over : {257u, 256u}) {
		SCOPED_TRACE(over);
		Task t(ZCL_MET_BACKEND_RESPONSE);
		// The setup function is called directly here, so the test prepares the struct that
		// log_body() would otherwise supply.
		struct corpix::corpix_log log = {};
		log.magic = CORPIX_LOG_MAGIC;
		t.WsLeave(1000 + over);
		corpix::corpix_log_setup(t.ctx(), &log, 4096);
		const bool buffered = over > 256;
		EXPECT_EQ(log.buf != nullptr, buffered);
		EXPECT_EQ(log.buf_len, buffered ? 1000u : 0u);
		EXPECT_EQ(log.reclen, buffered ? 1000u : 0u);
		// A refused buffer also leaves the limit at 0, which fits the previous test, where every
		// byte counts as truncated.
		EXPECT_EQ(log.max, buffered ? 4096u : 0u);
		EXPECT_EQ(t.LogTexts(SLT_Error),
			  buffered ? std::vector<std::string>{}
				   : std::vector<std::string>{
					 "corpix.log_body() not enough workspace for logging"});
	}
}

// ---- Client request bodies ----

TEST(RequestBody, TextAndDigests)
{
	for (const auto &alg : kAlgorithms) {
		Task t(ZCL_MET_RECV);
		// The digest covers the joined pieces, and an empty piece in the middle must not end it
		// early.
		t.SetBody({"ab", "", "c"});
		EXPECT_EQ(Hex(Bytes(CX(get_req_body_hash)(t.ctx(), M().Enum(alg)))),
			  Digest(alg, "abc"));
		Task none(ZCL_MET_RECV);
		// A request without a body has the digest of zero bytes, not NULL.
		none.SetBody({}, REQ_BODY_NONE);
		EXPECT_EQ(Hex(Bytes(CX(get_req_body_hash)(none.ctx(), M().Enum(alg)))),
			  Digest(alg, ""));
	}
	Task t(ZCL_MET_RECV);
	t.SetBody({"ab", "c"});
	EXPECT_STREQ(CX(get_req_body)(t.ctx()), "abc");
	Task nul(ZCL_MET_RECV);
	// The explicit length keeps the bytes after the NUL. The result is read as a C string, so the
	// text seems to end at "a".
	nul.SetBody({std::string("a\0b", 3)});
	EXPECT_STREQ(CX(get_req_body)(nul.ctx()), "a");
}

TEST(RequestBody, StatesAndErrors)
{
	for (auto state : {REQ_BODY_INIT, REQ_BODY_FAIL, REQ_BODY_TAKEN}) {
		Task t(ZCL_MET_RECV);
		t.SetBody({"x"}, state);
		EXPECT_EQ(CX(get_req_body_hash)(t.ctx(), M().Enum("md5")), nullptr);
		// Checked before get_req_body() runs, since that call may log a line of its own, as it
		// does for REQ_BODY_WITH_LEN below.
		EXPECT_EQ(
		    t.LogTexts(SLT_ZCL_Log),
		    (std::vector<std::string>{"corpix.get_req_body_hash() unbuffered req.body"}));
		EXPECT_STREQ(CX(get_req_body)(t.ctx()), "");
		EXPECT_FALSE(t.failed());
	}
	Task uncached(ZCL_MET_RECV);
	uncached.SetBody({"x"}, REQ_BODY_WITH_LEN);
	EXPECT_STREQ(CX(get_req_body)(uncached.ctx()), "");
	EXPECT_EQ(uncached.LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{"corpix.get_req_body() unbuffered req.body"}));

	Task broken(ZCL_MET_RECV);
	broken.SetBody({"x"});
	// A buffered body that cannot be read fails the task, whereas an unbuffered one is merely
	// logged.
	broken.SetBodyReadError(true);
	EXPECT_EQ(CX(get_req_body_hash)(broken.ctx(), M().Enum("md5")), nullptr);
	EXPECT_EQ(broken.failures().back(), "corpix.get_req_body_hash() error reading body");

	Task small(ZCL_MET_RECV);
	small.SetBody({std::string(100, 'x')});
	small.WsLeave(50);
	EXPECT_EQ(CX(get_req_body)(small.ctx()), nullptr);
	EXPECT_EQ(small.failures().back(), "corpix.get_req_body() not enough workspace");
	// The failed attempt must hand back what it reserved: the 50 bytes are free again.
	EXPECT_EQ(small.WsFree(), 50u);
}

// ---- Closing the document ----

enum zfp_status ClosingPull(struct zfp_ctx *zc, struct zfp_entry *ze, void *ptr, ssize_t *len)
{
	const enum zfp_status st = ZFP_Suck(zc, ptr, len);
	// Data and errors pass straight through; the document is closed once, when the body has ended.
	if (st != ZFP_END)
		return st;
	corpix::corpix_zfp_json_end(zc, static_cast<struct corpix::corpix_task *>(ze->priv1));
	// The outcome of the closing is read from the fetch context, so a document that did not close
	// turns the end of the body into an error.
	return zc->failed ? ZFP_ERROR : ZFP_END;
}

// The document's text comes from backend bodies: one that does not close fails the
// fetch, stores nothing and leaves the process running.
TEST(Close, DocumentThatDoesNotCloseFailsTheFetch)
{
	struct Row {
		const char *fed;
		int status;
		bool stored;
	};
	// The first text lacks just its final brace, which the closing supplies. The second stops
	// where a value is due and the third has no colon, so no closing brace can complete them.
	const std::vector<Row> rows = {
	    {"{\"a\":\"b\"", ZFP_END, true},
	    {"{\"a\":", ZFP_ERROR, false},
	    {"{\"a\" \"b\"", ZFP_ERROR, false},
	};
	for (const Row &r : rows) {
		struct corpix::corpix_task task;
		// Must come before the fields and the list head are set, as it would wipe them.
		memset(&task, 0, sizeof task);
		task.magic = CORPIX_TASK_MAGIC;
		TAILQ_INIT(&task.zfps);
		task.zfps_len = 1;
		task.captures_json = ztl_json_object_alloc();
		// The parser is fed but not finished, which leaves the document open for the filter to
		// close.
		ztl_json_parse_chunk(task.captures_json, r.fed, strlen(r.fed));
		static const struct zfp closing = {"CLOSING", nullptr, ClosingPull, nullptr,
						   nullptr};
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		ASSERT_EQ(ZCP_ZFP_Push(f.ctx(), ZCP_ZFP_TRANSFORM, &closing, &task), 0);
		const auto run = f.RunFetch({"x"});
		EXPECT_EQ(run.status, r.status) << r.fed;
		EXPECT_EQ(o.Attr(OA_CORPIXDATA).has_value(), r.stored) << r.fed;
		if (!r.stored) {
			// Asserted, not expected, because the next lines index the first error.
			ASSERT_EQ(run.errors.size(), 1u) << r.fed;
			EXPECT_EQ(run.errors[0].rfind("corpix: capture document ", 0), 0u)
			    << run.errors[0];
			EXPECT_EQ(run.errors[0].find("done"), std::string::npos) << run.errors[0];
		}
		// The closing clears the pointer whether it succeeds or fails, so the task on the stack
		// keeps no document.
		EXPECT_EQ(task.captures_json, nullptr);
	}
}

}  // namespace
