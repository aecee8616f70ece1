// Answers of the validation service turned into verdicts, and what synth(), deliver()
// and fetch() then apply; misuse of the methods.
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "dd_fixture.h"

namespace dd_test {
namespace {

using zt::host::Task;
using zt::httpd::Reply;
using zt::httpd::Request;

// Runs the check against canned answers from a local server, then drives the later calls on the
// same task and compares verdict, counters, log records and headers exactly. The verdict header on
// the client request links the stages: Check() puts it there in recv, and synth, deliver or fetch
// reads it and takes it away. So a test calls Check() first, then switches the task with
// SetMethod() or builds a Fetch from it, and only then makes the later call. An answer that is
// missing, late or contradicts itself ends as verdict 200, so the client passes. The helpers here
// reduce logs and counters to values that can be compared whole.
class DataDomeVerdict : public DataDomeTest {
protected:
	// Matches a whole record, not a part of it, so a changed prefix or suffix in a log text fails
	// the test.
	static bool Logged(const Task &t, const std::string &text)
	{
		for (const auto &l : t.LogTexts(SLT_DataDome))
			if (l == text)
				return true;
		return false;
	}
	static std::vector<std::string> LinesOf(zt::host::Headers &h, const std::string &name)
	{
		std::vector<std::string> out;
		for (const auto &l : h.Lines())
			if (l.rfind(name + ": ", 0) == 0)
				out.push_back(l);
		return out;
	}
	// Subtracts an earlier snapshot and keeps just the counters that moved: with req going from 3
	// to 4 and the rest unchanged the result is {req: 1}. The snapshot must hold every counter
	// name, since at() throws on one it lacks.
	static std::map<std::string, uint64_t> Delta(const std::map<std::string, uint64_t> &before)
	{
		std::map<std::string, uint64_t> out;
		// Counters() is read again here, so the result covers everything from the snapshot up to
		// this call.
		for (const auto &[k, v] : Counters())
			if (v != before.at(k))
				out[k] = v - before.at(k);
		return out;
	}
};

// One answer of the service per row: the verdict header it leads to, the counters that
// move, what the check logs, the headers it adds to the client request, and then, in
// zcl_synth with the verdict as response status, synth()'s result, body and headers.
TEST_F(DataDomeVerdict, AnswersTable)
{
	struct Row {
		const char *name;
		Reply reply;
		const char *verdict;
		// The complete set of changes: Delta() leaves out what did not move, so a counter that
		// moves without being listed fails the row as well.
		std::map<std::string, uint64_t> counters;
		// With nullptr the row simply asserts nothing about the log.
		const char *log;                     // a record the check writes, or nullptr
		std::vector<std::string> req_added;  // lines added to the client request
		// 1 where synth() fills in the service's page or redirect, 0 where it leaves the response
		// alone.
		int synth;                           // synth() with the verdict as status
		std::string synth_body;
		std::vector<std::string> resp_added;  // lines synth() adds to the response
	};
	const std::vector<std::string> page_headers = {"X-DataDome-headers: Set-Cookie",
						       "Set-Cookie: datadome=abc; Path=/"};
	// Takes its first list by value and appends to that copy, so page_headers stays unchanged for
	// the next row that uses it.
	auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	// An answered call counts req, req_sent and one outcome; a failed transfer counts req and
	// req_failed but not req_sent. The first row lists its header names with a double blank and
	// with X-None, which the answer lacks, and neither may add a line. A stated status must equal
	// the real one: 200 with a stated 403, or 403 with a stated x, gives verdict 200. For 400,
	// 404, 500 and 502 the verdict is the status itself, yet synth() returns 0 and the "oops" page
	// is not used.
	const std::vector<Row> rows = {
	    {"pass, two request headers",
	     Reply().Status(200, "OK",
			    {"X-DataDomeResponse: 200",
			     "X-DataDome-request-headers: X-A  X-B X-None", "X-A: 1", "X-B: 2"}),
	     "200",
	     {{"req", 1}, {"req_sent", 1}, {"req_passed", 1}},
	     "dd_post_response(): Request passed",
	     {"X-A: 1", "X-B: 2"},
	     0,
	     "",
	     {}},
	    {"block with a page",
	     Reply().Status(403, "Forbidden", with({"X-DataDomeResponse: 403"}, page_headers),
			    "<html>blocked</html>"),
	     "403",
	     {{"req", 1}, {"req_sent", 1}, {"req_blocked", 1}},
	     "dd_post_response(): Request blocked",
	     {},
	     1,
	     "<html>blocked</html>",
	     {"Set-Cookie: datadome=abc; Path=/"}},
	    {"401",
	     Reply().Status(401, "Unauthorized", page_headers, "no"),
	     "401",
	     {{"req", 1}, {"req_sent", 1}, {"req_blocked", 1}},
	     "dd_post_response(): Request blocked",
	     {},
	     1,
	     "no",
	     {"Set-Cookie: datadome=abc; Path=/"}},
	    {"rate limited",
	     Reply().Status(429, "Too Many", {}, "slow down"),
	     "429",
	     {{"req", 1}, {"req_sent", 1}, {"req_limited", 1}},
	     "dd_post_response(): Request rate limited",
	     {},
	     1,
	     "slow down",
	     {}},
	    {"redirect",
	     Reply().Status(302, "Found", {"Location: https://captcha.example/c?x=1"}),
	     "302",
	     {{"req", 1}, {"req_sent", 1}, {"req_redirected", 1}},
	     "dd_post_response(): Redirect client",
	     {},
	     1,
	     "",
	     {"Location: https://captcha.example/c?x=1"}},
	    {"301 redirect",
	     Reply().Status(301, "Moved", {"Location: /elsewhere"}),
	     "301",
	     {{"req", 1}, {"req_sent", 1}, {"req_redirected", 1}},
	     nullptr,
	     {},
	     1,
	     "",
	     {"Location: /elsewhere"}},
	    {"redirect without Location",
	     Reply().Status(302, "Found"),
	     "200",
	     {{"req", 1}, {"req_sent", 1}, {"req_no_location", 1}},
	     "dd_validate_response(): No Location header",
	     {},
	     0,
	     "",
	     {}},
	    {"stated status differs",
	     Reply().Status(200, "OK", {"X-DataDomeResponse: 403"}),
	     "200",
	     {{"req", 1}, {"req_sent", 1}, {"req_status", 1}},
	     "dd_validate_response(): status verification failed",
	     {},
	     0,
	     "",
	     {}},
	    {"stated status is no number",
	     Reply().Status(403, "Forbidden", {"X-DataDomeResponse: x"}),
	     "200",
	     {{"req", 1}, {"req_sent", 1}, {"req_status", 1}},
	     nullptr,
	     {},
	     0,
	     "",
	     {}},
	    // A refused key and any other status are verdicts too: the program decides.
	    {"bad key",
	     Reply().Status(400, "Bad Request", {"X-DataDome-request-headers: X-A", "X-A: k"}),
	     "400",
	     {{"req", 1}, {"req_sent", 1}, {"req_bad", 1}},
	     "dd_post_response(): Invalid credentials (KEY)",
	     {"X-A: k"},
	     0,
	     "",
	     {}},
	    {"server error",
	     Reply().Status(500, "Internal Server Error", {}, "oops"),
	     "500",
	     {{"req", 1}, {"req_sent", 1}, {"req_unknown", 1}},
	     "dd_post_response(): Unexpected status (500)",
	     {},
	     0,
	     "",
	     {}},
	    {"bad gateway",
	     Reply().Status(502, "Bad Gateway"),
	     "502",
	     {{"req", 1}, {"req_sent", 1}, {"req_unknown", 1}},
	     "dd_post_response(): Unexpected status (502)",
	     {},
	     0,
	     "",
	     {}},
	    {"not found",
	     Reply().Status(404, "Not Found"),
	     "404",
	     {{"req", 1}, {"req_sent", 1}, {"req_unknown", 1}},
	     "dd_post_response(): Unexpected status (404)",
	     {},
	     0,
	     "",
	     {}},
	    {"no answer in time",
	     Reply().Delay(1500).Status(403, "Forbidden"),
	     "200",
	     {{"req", 1}, {"req_failed", 1}},
	     "dd_post_request(): failed to POST: timeout waiting for response",
	     {},
	     0,
	     "",
	     {}},
	    {"service hangs",
	     Reply().Hang(),
	     "200",
	     {{"req", 1}, {"req_failed", 1}},
	     "dd_post_request(): failed to POST: timeout waiting for response",
	     {},
	     0,
	     "",
	     {}},
	    {"connection closed",
	     Reply().Close(),
	     "200",
	     {{"req", 1}, {"req_failed", 1}},
	     "dd_post_request(): failed to POST: Server returned nothing (no headers, no data)",
	     {},
	     0,
	     "",
	     {}},
	};
	int n = 0;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		// Each row has its own path and object, /v0, /v1 and so on, so a late answer to one row
		// cannot be taken for the next row's.
		const std::string path = "/v" + std::to_string(n++);
		// The handler holds its own copy of the reply and does not depend on the table staying
		// alive.
		srv_.Route(path, [r = row.reply](const Request &) { return r; });
		struct zmod_datadome_init *obj =
		    NewObject(path, [](ZRT_CTX c, struct zmod_datadome_init *o) {
			    // One second lies below the 1500 ms of the delayed row, which must time out, and
			    // leaves the immediate answers ample time.
			    Fn<td_datadome_init_set_timeout>("init_set_timeout")(
				c, o, Enum("RESPONSE"), 1.0);
		    });
		auto t = Client({"Host: h"});
		// Taken after the object is built and right before the check, so the difference belongs to
		// this one check.
		const auto before = Counters();
		Check(*t, obj);
		// The message after << is evaluated only when the expectation fails, so failures()[0] is
		// not read from an empty list.
		EXPECT_FALSE(t->failed()) << t->failures()[0];
		EXPECT_EQ(Verdicts(*t), std::vector<std::string>{row.verdict});
		EXPECT_EQ(Delta(before), row.counters);
		if (row.log != nullptr) {
			EXPECT_TRUE(Logged(*t, row.log));
		}
		std::vector<std::string> added;
		// The client sent only Host, so once that line and the verdict header are set aside, what
		// remains was added by the check. Order counts in the comparison.
		for (const auto &l : t->req().Lines())
			if (l != "Host: h" && l.rfind("X-DataDomeResponse", 0) != 0)
				added.push_back(l);
		EXPECT_EQ(added, row.req_added);

		t->SetMethod(ZCL_MET_SYNTH);
		// synth() acts only if the response status equals the verdict, so the verdict text is
		// turned into the status here, as a program would do by passing it on.
		http_PutResponse(t->ctx()->http_resp, "HTTP/1.1",
				 static_cast<uint16_t>(std::stoi(row.verdict)), nullptr);
		EXPECT_EQ(Synth(*t, obj), row.synth);
		EXPECT_FALSE(t->failed()) << t->failures()[0];
		EXPECT_EQ(t->SynthBody(), row.synth_body);
		EXPECT_EQ(t->resp().Lines(), row.resp_added);
	}
}

// The service blocks with 403 but the response carries 500. synth() then returns 0, logs the
// mismatch and copies neither the page nor X-P, although both were available; the verdict header
// still goes.
TEST_F(DataDomeVerdict, SynthLeavesAResponseOfAnotherStatusAlone)
{
	srv_.Route("/b", [](const Request &) {
		return Reply().Status(403, "Forbidden", {"X-DataDome-headers: X-P", "X-P: 1"},
				      "page");
	});
	struct zmod_datadome_init *obj = NewObject("/b");
	auto t = Client({"Host: h"});
	Check(*t, obj);
	t->SetMethod(ZCL_MET_SYNTH);
	http_PutResponse(t->ctx()->http_resp, "HTTP/1.1", 500, nullptr);
	EXPECT_EQ(Synth(*t, obj), 0);
	EXPECT_TRUE(
	    Logged(*t, "zmod_init_synth(): Inconsistent status code (DataDome vs. Zeltrop)"));
	EXPECT_TRUE(t->resp().Lines().empty());
	EXPECT_EQ(t->SynthBody(), "");
	EXPECT_TRUE(Verdicts(*t).empty()) << "synth() takes the verdict header away";
}

// A passed request can carry headers for the client too. They stay with the task after the check
// and reach the response only at deliver, in the order in which the service lists them.
TEST_F(DataDomeVerdict, DeliverAddsTheServiceHeadersToTheResponse)
{
	srv_.Route("/d", [](const Request &) {
		return Reply().Status(
		    200, "OK",
		    {"X-DataDome-headers: X-P Set-Cookie", "X-P: 1", "Set-Cookie: datadome=new"});
	});
	struct zmod_datadome_init *obj = NewObject("/d");
	auto t = Client({"Host: h"});
	Check(*t, obj);
	EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"200"});
	t->SetMethod(ZCL_MET_DELIVER);
	Deliver(*t, obj);
	EXPECT_FALSE(t->failed()) << t->failures()[0];
	EXPECT_EQ(t->resp().Lines(),
		  (std::vector<std::string>{"X-P: 1", "Set-Cookie: datadome=new"}));
	EXPECT_TRUE(Verdicts(*t).empty());
}

// No route is set here for /f, because the test looks at whether the verdict header is present and
// not at its value.
TEST_F(DataDomeVerdict, FetchKeepsTheVerdictFromTheBackend)
{
	struct zmod_datadome_init *obj = NewObject("/f");
	auto t = Client({"Host: h"});
	Check(*t, obj);
	zt::host::Fetch fetch(ZCL_MET_BACKEND_FETCH, t.get());
	// The backend request must start out with the header, or its absence after the call would
	// prove nothing.
	ASSERT_TRUE(fetch.bereq().Get("X-DataDomeResponse"));
	FetchCall(fetch, obj);
	EXPECT_FALSE(fetch.failed());
	EXPECT_FALSE(fetch.bereq().Get("X-DataDomeResponse"));
	EXPECT_EQ(fetch.bereq().Get("Host"), "h");

	// The first call used the header up, so a second one finds none and fails the task. The exact
	// count of one also shows that the first call added no failure.
	FetchCall(fetch, obj);
	ASSERT_EQ(fetch.failures().size(), 1u);
	EXPECT_EQ(fetch.failures()[0],
		  "ZMOD-DataDome dd_handle_status(): No header with name X-DataDomeResponse");
}

// Calls in the wrong subroutine, before check_request() or twice; each fails the task.
TEST_F(DataDomeVerdict, MisuseTable)
{
	struct Row {
		const char *name;
		bool checked;       // check_request() ran in recv first
		bool drop_verdict;  // the program removed the verdict header
		unsigned method;
		// One signature for all four methods; those that return nothing are wrapped to give 0.
		std::function<int(Task &, struct zmod_datadome_init *)> call;
		const char *failure;
	};
	auto check = [](Task &t, struct zmod_datadome_init *o) {
		Check(t, o);
		return 0;
	};
	auto synth = [](Task &t, struct zmod_datadome_init *o) { return Synth(t, o); };
	auto deliver = [](Task &t, struct zmod_datadome_init *o) {
		Deliver(t, o);
		return 0;
	};
	auto fetch = [](Task &t, struct zmod_datadome_init *o) {
		FetchCall(t, o);
		return 0;
	};
	const std::vector<Row> rows = {
	    {"check in deliver", false, false, ZCL_MET_DELIVER, check,
	     "ZMOD-DataDome zmod_init_check_request(): not zcl_recv"},
	    {"check twice", true, false, ZCL_MET_RECV, check,
	     "ZMOD-DataDome zmod_init_check_request(): can only be called once"},
	    {"synth in deliver", true, false, ZCL_MET_DELIVER, synth,
	     "ZMOD-DataDome zmod_init_synth(): must be called from zcl_synth"},
	    {"synth unchecked", false, false, ZCL_MET_SYNTH, synth,
	     "ZMOD-DataDome zmod_init_synth(): .check_request() not called in zcl_recv"},
	    {"synth without verdict", true, true, ZCL_MET_SYNTH, synth,
	     "ZMOD-DataDome dd_handle_status(): No header with name X-DataDomeResponse"},
	    {"deliver in synth", true, false, ZCL_MET_SYNTH, deliver,
	     "ZMOD-DataDome zmod_init_deliver(): must be called from zcl_deliver"},
	    {"deliver unchecked", false, false, ZCL_MET_DELIVER, deliver,
	     "ZMOD-DataDome zmod_init_deliver(): .check_request() not called in zcl_recv"},
	    {"deliver without verdict", true, true, ZCL_MET_DELIVER, deliver,
	     "ZMOD-DataDome dd_handle_status(): No header with name X-DataDomeResponse"},
	    {"fetch in recv", false, false, ZCL_MET_RECV, fetch,
	     "ZMOD-DataDome zmod_init_fetch(): must be called from zcl_backend_fetch"},
	};
	// One object serves all rows while each row gets a new task. "synth unchecked" still fails
	// after earlier rows have checked with this object, so whether the check ran is remembered per
	// task and not in the object.
	struct zmod_datadome_init *obj = NewObject("/m");
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		auto t = Client({"Host: h"});
		if (row.checked)
			Check(*t, obj);
		// The first byte of the name is its length with the colon: octal 023 is 19, the length of
		// "X-DataDomeResponse:".
		if (row.drop_verdict)
			http_Unset(t->ctx()->http_req, "\023X-DataDomeResponse:");
		// Switched only after the preparing check, which is accepted in recv alone.
		t->SetMethod(row.method);
		const int r = row.call(*t, obj);
		// Exactly one failure, so the preparing check added none of its own and index 0 is valid
		// below.
		ASSERT_EQ(t->failures().size(), 1u);
		EXPECT_EQ(t->failures()[0], row.failure);
		// Picks the three rows whose names start with "synth"; misuse must give -1, distinct from
		// the 0 and 1 of regular calls.
		if (std::string(row.name).rfind("synth", 0) == 0) {
			EXPECT_EQ(r, -1);
		}
	}
}

TEST_F(DataDomeVerdict, TransferErrorsPass)
{
	// The host set here replaces the test server with a local port where a connection is expected
	// to be refused, so the call fails before any request is sent.
	struct zmod_datadome_init *obj =
	    NewObject("/", [](ZRT_CTX c, struct zmod_datadome_init *o) {
		    Fn<td_datadome_init_set_host>("init_set_host")(c, o, "http://127.0.0.1:1");
	    });
	auto t = Client({"Host: h"});
	Check(*t, obj);
	EXPECT_FALSE(t->failed());
	EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"200"});
	EXPECT_TRUE(Logged(*t, "dd_post_request(): failed to POST: Couldn't connect to server"));
	EXPECT_EQ(Counters()["req_failed"], 1u);
	t->SetMethod(ZCL_MET_SYNTH);
	http_PutResponse(t->ctx()->http_resp, "HTTP/1.1", 200, nullptr);
	EXPECT_EQ(Synth(*t, obj), 0);
}

TEST_F(DataDomeVerdict, FullEnginePasses)
{
	// The engine is stopped before the parameter changes and started after it, so the new one
	// comes up with room for no task at all.
	xfer_.reset();
	zt::host::ScopedParams params([](struct params *p) { p->zmod_http_max_tasks_total = 0; });
	xfer_.emplace(HTTPXFER_LIB_PATH);
	ASSERT_TRUE(xfer_->started());
	struct zmod_datadome_init *obj = NewObject("/full");
	{
		auto t = Client({"Host: h"});
		Check(*t, obj);
		EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"200"});
		EXPECT_TRUE(Logged(*t, "dd_post_request(): failed to POST: Too many tasks"));
		EXPECT_EQ(Counters()["req_failed"], 1u);
		// The call is refused inside the engine, so nothing reaches the server.
		EXPECT_EQ(srv_.RequestCount(), 0u);
	}
	// The task is gone with its block; now the objects go, then the engine, all while the changed
	// parameter is still in force. The call gets the address of the loop's copy, so objects_ keeps
	// the old pointers and must be cleared, or they could be finalised twice.
	for (auto *o : objects_)
		Fn<td_datadome_init__fini>("init__fini")(&o);
	objects_.clear();
	xfer_.reset();
}

// A timeout below a millisecond only polls: an answer that is not there yet is missed.
TEST_F(DataDomeVerdict, SubMillisecondTimeoutPolls)
{
	// The answer waits until the check is over, so a poll that comes late still finds
	// none; a check that waits a second or more for it gets it and fails.
	std::promise<void> answer;
	srv_.Route("/p", zt::httpd::HeldUntil(answer.get_future().share(),
					      Reply().Status(403, "Forbidden"), 1000));
	struct zmod_datadome_init *obj =
	    NewObject("/p", [](ZRT_CTX c, struct zmod_datadome_init *o) {
		    Fn<td_datadome_init_set_timeout>("init_set_timeout")(c, o, Enum("RESPONSE"),
									 0.0004);
	    });
	// The field holds milliseconds and keeps the fraction: 0.0004 s is 0.4.
	EXPECT_EQ(obj->tmo, 0.4);
	auto t = Client({"Host: h"});
	Check(*t, obj);
	// Released only after Check() has returned, so the answer cannot arrive during the poll.
	answer.set_value();
	EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"200"});
	EXPECT_TRUE(Logged(*t, "dd_post_request(): failed to POST: timeout waiting for response"));
}

// Durations past what a wait can take, or below zero, still give the service's verdict,
// also when the service takes longer than the one-second floor of a transfer's limit.
TEST_F(DataDomeVerdict, ExtremeTimeoutsStillWaitForTheAnswer)
{
	srv_.Route("/x", [](const Request &) { return Reply().Status(403, "Forbidden"); });
	// 1300 ms outlasts the one-second floor, so the row with -1.0 fails if a negative timeout is
	// merely raised to that floor.
	srv_.Route("/slow",
		   [](const Request &) { return Reply().Delay(1300).Status(403, "Forbidden"); });
	struct Row {
		double seconds;
		const char *path;
	};
	// 1e9 seconds are 1e12 ms, more than a 32-bit count holds. NaN compares false with everything,
	// so a plain range test can let it through.
	for (const Row &row : std::vector<Row>{
		 {1e300, "/x"}, {1e9, "/x"}, {-1.0, "/x"}, {std::nan(""), "/x"}, {-1.0, "/slow"}}) {
		SCOPED_TRACE(std::to_string(row.seconds) + " " + row.path);
		struct zmod_datadome_init *obj =
		    NewObject(row.path, [&row](ZRT_CTX c, struct zmod_datadome_init *o) {
			    Fn<td_datadome_init_set_timeout>("init_set_timeout")(
				c, o, Enum("RESPONSE"), row.seconds);
		    });
		auto t = Client({"Host: h"});
		Check(*t, obj);
		EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"403"});
	}
}

// An abandoned call to a hanging service ends on its own transfer limit, so it cannot
// pile up in the engine.
TEST_F(DataDomeVerdict, AbandonedCallsEndOnTheirTransferLimit)
{
	srv_.Route("/hang", [](const Request &) { return Reply().Hang(); });
	struct zmod_datadome_init *obj = NewObject("/hang", [](ZRT_CTX c,
							       struct zmod_datadome_init *o) {
		Fn<td_datadome_init_set_timeout>("init_set_timeout")(c, o, Enum("RESPONSE"), 0.02);
	});
	// Looked up by name in the loaded library, so the compiler cannot check the signature; the
	// cast must match the function's real one.
	auto count =
	    reinterpret_cast<int (*)(int, unsigned)>(xfer_->Symbol("curz_engine_task_count"));
	ASSERT_NE(count, nullptr);
	auto t = Client({"Host: h"});
	// Started before the check, so the 20 ms response timeout is part of the measured time.
	const auto start = std::chrono::steady_clock::now();
	Check(*t, obj);
	EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"200"});
	// The check has given up and passed the client, yet its transfer still runs in the engine.
	EXPECT_EQ(count(DD_REQUEST_ID, 0), 1);
	// The wait is bounded at five seconds, so a call that never ends fails the expectation below
	// and does not block the test run.
	while (count(DD_REQUEST_ID, 0) != 0 &&
	       std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	const auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(count(DD_REQUEST_ID, 0), 0);
	// 10 x 20 ms is below the floor of one second.
	EXPECT_GE(took, std::chrono::milliseconds(900));
	// Shows that the transfer's own limit ended the call, well before the loop would have given
	// up.
	EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace dd_test
