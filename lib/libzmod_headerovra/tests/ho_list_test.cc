// The list's life: init in each kind of task, the messages of misuse, write-back into a
// full set or the saved request, the resets and the per-call-site pattern cache.
#include "ho_fixture.h"

namespace ho_test {
namespace {

// Add comes before any list exists and the second Write after the first has dropped it, so both
// fail with the same message. The refused Add leaves nothing behind for the first Write to put in
// the head.
TEST(HoInit, NeedsInitBeforeAndAfterWrite)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	Ho h(task, program);
	h.Add("X", "1");
	h.InitReq();
	h.Write();
	h.Write();
	EXPECT_EQ(task.failures(),
		  (std::vector<std::string>{"Headerovra: Need to call .init() first",
					    "Headerovra: Need to call .init() first"}));
	EXPECT_TRUE(task.req().Lines().empty());
}

// One mismatch: the kind of task, the header set handed to init, and the message expected for it.
struct WrongSet {
	unsigned method;
	enum gethdr_e where;
	const char *failure;
};

class HoInitWrongSet : public ::testing::TestWithParam<WrongSet> {};

TEST_P(HoInitWrongSet, FailsButStillParses)
{
	const WrongSet &c = GetParam();
	Program program;
	Task task(c.method, Task::kDefaultWorkspace, &program);
	Ho h(task, program);
	// Both sets get the same line below, so the final Collapse finds an X in whichever one was
	// named.
	struct http *scope = c.where == HDR_BEREQ ? task.bereq().http() : task.req().http();
	task.req().Add("X: 1");
	task.bereq().Add("X: 1");
	h.Init(scope);
	EXPECT_EQ(task.failures(), std::vector<std::string>{c.failure});
	// The list was still made over the set named.
	EXPECT_EQ(h.Collapse("X") != nullptr, true);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, HoInitWrongSet,
    ::testing::Values(WrongSet{ZCL_MET_RECV, HDR_BEREQ,
			       "headerovra: init(bereq) used when init(req) was appropriate"},
		      WrongSet{ZCL_MET_BACKEND_FETCH, HDR_REQ,
			       "headerovra: init(req) used when init(bereq) was appropriate"}));

// Sets that belong to the task: the client side in deliver, the backend side in backend_response.
// In each, both the request and the response head are accepted.
TEST(HoInit, RightSetsEachSide)
{
	Program program;
	{
		Task task(ZCL_MET_DELIVER, Task::kDefaultWorkspace, &program);
		task.resp().Add("R: 1");
		Ho h(task, program);
		h.InitResp();
		h.Set("R", "2");
		h.Write();
		EXPECT_EQ(task.resp().Lines(), std::vector<std::string>{"R: 2"});
		// The replaced line is logged under the tag of the set written to, here RespUnset; the
		// backend half below expects BereqUnset.
		EXPECT_EQ(task.LogTexts(SLT_RespUnset), std::vector<std::string>{"R: 1"});
		// Naming req is fine in deliver, whereas backend_fetch refuses it in the table above.
		h.Init(task.req().http());
		EXPECT_FALSE(task.failed());
	}
	{
		Task task(ZCL_MET_BACKEND_RESPONSE, Task::kDefaultWorkspace, &program);
		task.bereq().Add("Q: 1");
		task.beresp().Add("B: 1");
		Ho h(task, program);
		// In a backend task InitReq takes bereq. The Write drops that list, which frees the slot
		// for a second one over beresp.
		h.InitReq();
		h.Set("Q", "2");
		h.Write();
		h.Init(task.beresp().http());
		h.Set("B", "2");
		h.Write();
		EXPECT_FALSE(task.failed());
		EXPECT_EQ(task.bereq().Lines(), std::vector<std::string>{"Q: 2"});
		EXPECT_EQ(task.beresp().Lines(), std::vector<std::string>{"B: 2"});
		EXPECT_EQ(task.LogTexts(SLT_BereqUnset), std::vector<std::string>{"Q: 1"});
	}
}

// Request heads take http_req_hdr_len, response heads http_resp_hdr_len: a header at
// its side's limit is added, one byte more is refused, whatever the other side allows.
TEST(HoLimit, EachSideTakesItsOwnLimit)
{
	struct Row {
		const char *what;
		unsigned method;
		bool response;
		bool backend;
	};
	const Row rows[] = {
	    {"req", ZCL_MET_RECV, false, false},
	    {"resp", ZCL_MET_DELIVER, true, false},
	    {"bereq", ZCL_MET_BACKEND_FETCH, false, true},
	    {"beresp", ZCL_MET_BACKEND_RESPONSE, true, true},
	};
	// The two limits must differ, or a mix-up of the sides would go unseen: a request header of 21
	// bytes is over its own limit of 20 yet under the response limit of 30.
	const unsigned req_limit = 20;
	const unsigned resp_limit = 30;
	zt::host::ScopedParams params([&](struct params *p) {
		p->http_req_hdr_len = req_limit;
		p->http_resp_hdr_len = resp_limit;
	});
	for (const Row &r : rows) {
		const unsigned limit = r.response ? resp_limit : req_limit;
		// "X: " and the value.
		const std::string at(limit - 3, 'v');
		// For a limit of 20, at is 17 bytes and makes a line of exactly 20; past is 18 and makes
		// one of 21.
		const std::string past(limit - 2, 'w');
		Program program;
		Task task(r.method, Task::kDefaultWorkspace, &program);
		Ho h(task, program);
		if (r.response)
			h.InitResp();
		else
			h.InitReq();
		h.Add("X", at.c_str());
		h.Add("Y", past.c_str());
		h.Write();
		// Picks the head that InitReq or InitResp should have chosen for this kind of task.
		Headers &head = r.backend ? (r.response ? task.beresp() : task.bereq())
					  : (r.response ? task.resp() : task.req());
		EXPECT_EQ(head.Lines(), std::vector<std::string>{"X: " + at}) << r.what;
		// A header over the limit is left out with a log line; the task goes on.
		EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"Header too long"})
		    << r.what;
		EXPECT_FALSE(task.failed()) << r.what;
	}
}

// This kind of task has no request or fetch to work on. Each call names itself in its message, and
// the second still reports after the first has failed the task.
TEST(HoInit, InitFamilyOutsideRequestAndFetch)
{
	Program program;
	Task task(ZCL_MET_INIT, Task::kDefaultWorkspace, &program);
	Ho h(task, program);
	h.InitReq();
	h.InitResp();
	EXPECT_EQ(task.failures(),
		  (std::vector<std::string>{"headerovra.init_req: invalid ZCL subroutine",
					    "headerovra.init_resp: invalid ZCL subroutine"}));
}

// Set changes only the list, so the head still reads "A: 1" when the second init takes it in
// again. The result shows B from the second list and no trace of the value 2.
TEST(HoInit, NewInitDropsUnwrittenEdits)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A: 1");
	Ho h(task, program);
	h.InitReq();
	h.Set("A", "2");
	h.InitReq();
	h.Add("B", "1");
	h.Write();
	EXPECT_EQ(task.req().Lines(), (std::vector<std::string>{"A: 1", "B: 1"}));
}

TEST(HoInit, ResetDropsTheList)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	Ho h(task, program);
	h.Reset();  // without a list: nothing
	h.InitReq();
	h.Add("X", "1");
	h.Reset();
	// Only this call fails. The single expected message also proves that the Reset without a list
	// was silent.
	h.Write();
	EXPECT_EQ(task.failures(),
		  std::vector<std::string>{"Headerovra: Need to call .init() first"});
	EXPECT_TRUE(task.req().Lines().empty());
}

TEST(HoWorkspace, EveryOutOfWorkspaceMessage)
{
	// How much workspace to leave, the call that then needs some, and the failure it must report.
	struct Row {
		unsigned leave;
		std::function<void(Ho &)> call;
		const char *failure;
	};
	const Row rows[] = {
	    {0, [](Ho &h) { h.InitReq(); }, "headerova.ho_init(): Out of workspace"},
	    {0, [](Ho &h) { h.Add("X", "1"); }, "Out of workspace"},
	    {0, [](Ho &h) { (void)h.Collapse("A"); }, "headerovra.collapse(): Out of workspace"},
	    {0, [](Ho &h) { (void)h.CollapseRegex(1, "^a$", "B"); },
	     "headerovra.collapse_regex(): Out of workspace"},
	    {0, [](Ho &h) { h.Split("A"); }, "Out of workspace"},
	    {0, [](Ho &h) { h.RegsubValue(2, "^a$", "1", "2"); }, "Out of workspace"},
	    {0, [](Ho &h) { h.Prefix(3, "^a$", "x-"); }, "Out of workspace"},
	};
	for (const Row &r : rows) {
		Program program;
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		task.req().Add("A: 1");
		Ho h(task, program);
		// The first row tests InitReq itself and must start without a list; the others need theirs
		// made while there is still workspace.
		if (std::string(r.failure) != "headerova.ho_init(): Out of workspace")
			h.InitReq();
		// Has to follow the init above, which takes workspace of its own.
		task.WsLeave(r.leave);
		r.call(h);
		EXPECT_EQ(task.failures(), std::vector<std::string>{r.failure}) << r.failure;
	}
}

TEST(HoWrite, FullSetStopsAndKeepsTheRest)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A: 1");
	// The slots below HTTP_HDR_FIRST belong to the start line, so this leaves room for two
	// headers.
	task.req().SetCapacity(HTTP_HDR_FIRST + 2);
	Ho h(task, program);
	h.InitReq();
	h.Add("B", "1");
	h.Add("C", "1");
	h.Write();
	// A and B fill the set and C finds no slot. Unlike the saved request in FullSavedRequestFails,
	// a full set here does not fail the task.
	EXPECT_EQ(task.req().Lines(), (std::vector<std::string>{"A: 1", "B: 1"}));
	// The list is still there with C in it.
	task.req().SetCapacity(HTTP_HDR_FIRST + 3);
	// The second write goes over the whole list again and must not double A and B, which are
	// already in the head.
	h.Write();
	EXPECT_FALSE(task.failed());
	EXPECT_EQ(task.req().Lines(), (std::vector<std::string>{"A: 1", "B: 1", "C: 1"}));
}

TEST(HoWrite, RemovedLinesLoggedAsUnset)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A: 1");
	task.req().Add("a: 1");
	task.req().Add("B: 2");
	Ho h(task, program);
	h.InitReq();
	h.Set("A", "3");
	h.Write();
	// Set replaces every spelling of the name, so both old lines are logged. B is neither changed
	// nor logged, and the new line alone appears as ReqHeader.
	EXPECT_EQ(task.LogTexts(SLT_ReqUnset), (std::vector<std::string>{"A: 1", "a: 1"}));
	EXPECT_EQ(task.LogTexts(SLT_ReqHeader), std::vector<std::string>{"A: 3"});
}

TEST(HoWriteReq0, EditsGoToTheSavedRequest)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A: 1");
	// Saves the head as it is now, with A only; B is added afterwards and so is missing from the
	// saved copy until WriteReq0.
	task.Received();
	task.req().Add("B: 1");
	Ho h(task, program);
	h.InitReq();
	h.Set("A", "2");
	h.WriteReq0();
	EXPECT_FALSE(task.failed());
	// The working request is left alone. The saved one takes the whole list, B included, and A
	// comes last because Set drops the old entry and adds the new one at the end.
	EXPECT_EQ(task.req().Lines(), (std::vector<std::string>{"A: 1", "B: 1"}));
	EXPECT_EQ(task.req0().Lines(), (std::vector<std::string>{"B: 1", "A: 2"}));
	EXPECT_EQ(task.request()->http0_has_trail, 1u);
	EXPECT_NE(task.request()->ws_req, 0u);
	h.Write();  // the list is gone
	EXPECT_EQ(task.failures(),
		  std::vector<std::string>{"Headerovra: Need to call .init() first"});
}

TEST(HoWriteReq0, RefusedOutsideRecvAndInSubRequests)
{
	Program program;
	{
		// An init works in hit, so the refusal comes from WriteReq0 alone.
		Task task(ZCL_MET_HIT, Task::kDefaultWorkspace, &program);
		Ho h(task, program);
		h.InitReq();
		h.WriteReq0();
		EXPECT_EQ(
		    task.failures(),
		    std::vector<std::string>{"write_req0 can only be called from sub zcl_recv {}"});
	}
	{
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		// The subroutine is the right one here; only the level above zero makes this a sub
		// request.
		task.request()->esi_level = 1;
		Ho h(task, program);
		h.InitReq();
		h.WriteReq0();
		EXPECT_EQ(
		    task.failures(),
		    std::vector<std::string>{
			"write_req0 can only be called from a top request, not sub requests"});
	}
}

TEST(HoWriteReq0, FullSavedRequestFails)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A: 1");
	// Room for one header in the saved request, while the list will hold A and B.
	task.req0().SetCapacity(HTTP_HDR_FIRST + 1);
	task.Received();
	Ho h(task, program);
	h.InitReq();
	h.Add("B", "1");
	h.WriteReq0();
	EXPECT_EQ(task.failures(),
		  std::vector<std::string>{"headerovra.write_req0: http_max_hdr overflow"});
}

TEST(HoResetReq, RestoresFromTheSavedHead)
{
	Program program;
	{
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		task.req().Add("A: 1");
		task.Received();
		Ho h(task, program);
		h.InitReq();
		h.Set("A", "2");
		h.Write();
		// Makes a fresh list, since Write dropped the previous one, so that ResetReq has one to
		// drop.
		h.InitReq();
		h.ResetReq();
		EXPECT_EQ(task.req().Lines(), std::vector<std::string>{"A: 1"});
		EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"Reset req"});
		h.Write();  // reset_req dropped the list
		EXPECT_EQ(task.failures().size(), 1u);
	}
	{
		// The backend side needs a saved fetch head, which Received provides here.
		zt::host::Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace,
				      &program);
		fetch.bereq().Add("Q: 1");
		fetch.Received();
		Ho h(fetch, program);
		h.InitReq();
		h.Add("Q", "2");
		h.Write();
		// Runs without a list, as Write has just dropped it, and restores the head all the same:
		// the added "Q: 2" is gone.
		h.ResetReq();
		EXPECT_EQ(fetch.bereq().Lines(), std::vector<std::string>{"Q: 1"});
		EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"Reset bereq"});
	}
}

TEST(HoRegexCache, CallSiteKeepsItsFirstPattern)
{
	// The first argument of the regex calls below is the call site. Its pattern is compiled once
	// and kept in the program, so reusing a number brings back the old pattern, while the
	// replacement is taken from each call.
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A-1: 1");
	task.req().Add("B-1: 1");
	Ho h(task, program);
	h.InitReq();
	h.RegsubName(7, "^a-", "x-");
	h.RegsubName(7, "^b-", "y-");  // the site still takes ^a-
	// The failure is recorded but nothing is cached, which leaves site 8 free to compile "^b-"
	// next.
	h.RegsubName(8, "(", "");      // does not compile: retried next time
	h.RegsubName(8, "^b-", "z-");
	h.Write();
	EXPECT_EQ(task.failures(), std::vector<std::string>{"Invalid regex"});
	EXPECT_EQ(task.req().Lines(), (std::vector<std::string>{"x-1: 1", "z-1: 1"}));
}

TEST(HoRegexCache, PrefixKeepsTheFirstWrappedPattern)
{
	Program program;
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	task.req().Add("A: 1");
	task.req().Add("B: 1");
	Ho h(task, program);
	h.InitReq();
	h.Prefix(1, "^a$", "p-");
	// Were "^b$" used, B would have become q-B. The expected order also shows that a prefixed
	// header moves to the end of the list.
	h.Prefix(1, "^b$", "q-");
	h.Write();
	// The second call matched ^a$ again: only the new p-A, which the pattern misses.
	EXPECT_EQ(task.req().Lines(), (std::vector<std::string>{"B: 1", "p-A: 1"}));
}

}  // namespace
}  // namespace ho_test
