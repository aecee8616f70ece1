// Names: the rules every named function applies, the life of a name, init's trace lines
// and defaults, the counters, the module-wide queries, and loading.
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstring>
#include <future>

#include "http_fixture.h"

namespace {

using httptest::Counter;
using httptest::Http;
using httptest::Mod;
using httptest::Str;
using zt::host::Task;

TEST(HttpLoad, LoadsAfterTheEngineWithoutLinkingIt)
{
	const std::vector<std::string> members = {"init",
						  "prefetch_next_url",
						  "zeltrop_url",
						  "backend_url",
						  "req_set_url",
						  "req_set_method",
						  "req_set_header",
						  "req_get_header",
						  "req_copy_headers",
						  "req_copy_body",
						  "req_unset_header",
						  "req_set_sparam",
						  "req_set_iparam",
						  "req_set_max_loops",
						  "req_get_loops",
						  "req_is_loop",
						  "req_send",
						  "req_send_and_finish",
						  "finish",
						  "req_sent",
						  "resp_is_ready",
						  "resp_wait",
						  "resp_get_status",
						  "resp_get_errorcode",
						  "resp_get_reason",
						  "resp_get_header",
						  "resp_copy_headers",
						  "resp_get_body_blob",
						  "resp_get_body",
						  "resp_get_body_len",
						  "version",
						  "set_log_level",
						  "debug_print",
						  "get_request_count",
						  "task_count"};
	EXPECT_EQ(Mod().Members(), members);
	EXPECT_EQ(Mod().event(), nullptr);
	for (const char *e :
	     {"DEBUG", "DECIMAL", "HEX", "HEX_UPPER", "HIGH", "LOW", "MEDIUM", "NONE"})
		EXPECT_STREQ(Mod().Enum(e), e);
	void *h = dlopen(ZT_MODULE_HTTP, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(h, nullptr) << dlerror();
	struct link_map *map = nullptr;
	ASSERT_EQ(dlinfo(h, RTLD_DI_LINKMAP, &map), 0);
	const char *strtab = nullptr;
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++)
		if (d->d_tag == DT_STRTAB)
			strtab = reinterpret_cast<const char *>(d->d_un.d_ptr);
	ASSERT_NE(strtab, nullptr);
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++) {
		if (d->d_tag != DT_NEEDED)
			continue;
		const std::string needed = strtab + d->d_un.d_val;
		EXPECT_EQ(needed.find("curl"), std::string::npos) << needed;
		EXPECT_EQ(needed.find("httpxfer"), std::string::npos) << needed;
	}
	dlclose(h);
}

// Every named function's reaction to a bad name, a name never initialised, and a state
// it does not take, in one table: what the task is failed with.
TEST(HttpNames, RulesAndCallOrder)
{
	struct Case {
		const char *what;
		std::function<void(Http &)> call;
		const char *failure;  // nullptr: the task is not failed
	};
	const Case cases[] = {
	    {"init 100", [](Http &h) { h.init(100); }, "Error: Invalid name"},
	    {"init -1", [](Http &h) { h.init(-1); }, "Error: Invalid name"},
	    {"init 0", [](Http &h) { h.init(0); }, nullptr},
	    {"init 99", [](Http &h) { h.init(99); }, nullptr},
	    {"init twice", [](Http &h) { h.init(5), h.init(5); }, "Error: Invalid call order"},
	    {"init after finish", [](Http &h) { h.init(5), h.finish(5), h.init(5); }, nullptr},
	    {"url never initialised", [](Http &h) { h.set_url(7, "http://x/"); },
	     "Error: Name has not been initialized"},
	    {"url after finish", [](Http &h) { h.init(7), h.finish(7), h.set_url(7, "http://x/"); },
	     "Error: Name has not been initialized"},
	    {"status before sending", [](Http &h) { h.init(7), h.status(7); },
	     "Error: Invalid call order"},
	    {"task_count 100", [](Http &h) { h.task_count(100); }, "Error: Invalid name"},
	    {"task_count 99", [](Http &h) { h.task_count(99); }, nullptr},
	    {"req_sent never initialised", [](Http &h) { EXPECT_FALSE(h.req_sent(3)); },
	     "Error: Name has not been initialized"},
	    {"resp_get_header, empty header name, never initialised",
	     [](Http &h) { EXPECT_STREQ(h.resp_header(3, "", "d"), "d"); }, nullptr},
	    {"req_get_header, no header name, never initialised",
	     [](Http &h) { EXPECT_STREQ(h.get_header(3, nullptr, "d"), "d"); }, nullptr},
	    {"req_get_header default after failed lookup",
	     [](Http &h) { EXPECT_STREQ(h.get_header(3, "X", "d"), "d"); },
	     "Error: Name has not been initialized"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Task task(ZCL_MET_RECV);
		Http h(task);
		c.call(h);
		if (c.failure == nullptr) {
			EXPECT_FALSE(task.failed())
			    << (task.failures().empty() ? "" : task.failures()[0]);
		} else {
			EXPECT_EQ(task.failures(), httptest::Texts{c.failure});
		}
	}
}

TEST(HttpNames, InitTraceLinesByLevel)
{
	struct Case {
		const char *level;
		std::vector<std::string> lines;
	};
	const std::vector<std::string> high = {
	    "ZMOD http.4.init()",
	    "ZMOD http.4.set_log_level(HIGH)",
	    "ZMOD http.4.req_set_iparam(CURLOPT_CONNECTTIMEOUT_MS,3500): 0",
	    "ZMOD http.4.req_set_iparam(CURLOPT_TIMEOUT_MS,600000): 0",
	    "ZMOD http.4.req_set_iparam(CURLOPT_TCP_KEEPALIVE,1): 0",
	    "ZMOD http.4.req_set_iparam(CURLOPT_TCP_KEEPIDLE,600): 0",
	    "ZMOD http.4.req_set_iparam(CURLOPT_TCP_KEEPINTVL,75): 0",
	    "ZMOD http.4.req_get_loops(): 0 (none)",
	};
	std::vector<std::string> debug = high;
	debug[1] = "ZMOD http.4.set_log_level(DEBUG)";
	const Case cases[] = {
	    {"NONE", {}}, {"LOW", {}}, {"MEDIUM", {}}, {"HIGH", high}, {"DEBUG", debug},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.level);
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(4, c.level);
		EXPECT_EQ(h.Log(), c.lines);
	}
}

TEST(HttpNames, FastOpenAndTimeoutsFollowTheHostParameters)
{
	auto change = [](struct params *pp) {
		pp->connect_timeout = 1.9999;
		pp->send_timeout = 2.5;
		pp->tcp_keepalive_time = 9.9;
		pp->tcp_fastopen = 1;
	};
	httptest::kXferEnvironment->WithParams(change, [] {
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1);
		EXPECT_TRUE(
		    h.Logged("ZMOD http.1.req_set_iparam(CURLOPT_CONNECTTIMEOUT_MS,1999): 0"));
		EXPECT_TRUE(h.Logged("ZMOD http.1.req_set_iparam(CURLOPT_TIMEOUT_MS,2500): 0"));
		EXPECT_TRUE(h.Logged("ZMOD http.1.req_set_iparam(CURLOPT_TCP_KEEPIDLE,9): 0"));
		auto log = h.Log();
		EXPECT_EQ(std::count_if(log.begin(), log.end(),
					[](const std::string &l) {
						return l.rfind(
							   "ZMOD http.1.req_set_iparam(CURLOPT_TCP_"
							   "FASTOPEN,1)",
							   0) == 0;
					}),
			  1);
	});
}

TEST(HttpNames, LevelChangesAndTheLinesTheyWrite)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	h.init(2, "NONE");
	h.set_log_level(2, "HIGH");
	h.set_log_level(2, "LOW");
	h.debug_print(2);
	EXPECT_EQ(h.Log(), (std::vector<std::string>{"ZMOD http.2.set_log_level(HIGH)",
						     "ZMOD http.2.set_log_level(DEBUG)"}));
}

TEST(HttpNames, CountersOfATaskWithThreeNamesOneFinished)
{
	const uint64_t count0 = Counter(curz_zsc->handle_count);
	const uint64_t alloc0 = Counter(curz_zsc->handle_allocations);
	const uint64_t abandon0 = Counter(curz_zsc->handle_abandon);
	const uint64_t freed0 = Counter(curz_zsc->handle_freed);
	{
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(1, "NONE");
		h.init(2, "NONE");
		h.init(3, "NONE");
		h.finish(2);
		EXPECT_EQ(Counter(curz_zsc->handle_count), count0 + 3);
		task.End();
	}
	EXPECT_EQ(Counter(curz_zsc->handle_allocations), alloc0 + 3);
	EXPECT_EQ(Counter(curz_zsc->handle_abandon), abandon0 + 2);
	EXPECT_EQ(Counter(curz_zsc->handle_freed), freed0 + 3);
	EXPECT_EQ(Counter(curz_zsc->handle_count), count0);
}

TEST(HttpNames, OutOfWorkspace)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	task.WsLeave(8);
	h.init(1);
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: Out of workspace"});
}

TEST(HttpNames, Version)
{
	Task task(ZCL_MET_RECV);
	Http h(task);
	EXPECT_EQ(Str(h.version()),
		  std::string("1.2_") + curl_version_info(CURLVERSION_NOW)->version);
	task.WsLeave(4);
	EXPECT_STREQ(h.version(), "");
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: No workspace"});
}

TEST(HttpNames, SentStatesAndCounts)
{
	httptest::Server srv;
	// The first request is answered only once the counts below are taken (declared after
	// the server, so that a case ending early lets the answer go before the server stops).
	std::promise<void> answer;
	srv.Route("/held", zt::httpd::HeldUntil(answer.get_future().share(),
						zt::httpd::Reply().Status(200, "OK", {}, "held")));
	Task a(ZCL_MET_RECV), b(ZCL_MET_BACKEND_FETCH);
	Http ha(a), hb(b);
	for (Http *h : {&ha, &hb}) {
		h->init(3, "NONE");
		EXPECT_FALSE(h->req_sent(3));
		h->set_url(3, srv.Url(h == &ha ? "/held" : "/hang"));
		ASSERT_TRUE(h->send(3));
		EXPECT_TRUE(h->req_sent(3));
	}
	// Requests named 3 of both tasks, and every engine task of the process.
	EXPECT_EQ(ha.task_count(3), 2);
	EXPECT_EQ(ha.task_count(4), 0);
	EXPECT_GE(ha.get_request_count(), 2);
	EXPECT_EQ(ha.get_request_count(true), 0);
	answer.set_value();
	ha.wait(3);
	EXPECT_TRUE(ha.req_sent(3));
	EXPECT_EQ(ha.task_count(3), 1);

	// Finishing a running waited send leaves it to the engine: its response is dropped.
	hb.finish(3);
	EXPECT_EQ(hb.task_count(3, true), 1);
	srv.Stop();
	EXPECT_TRUE(httptest::Eventually([&] { return hb.task_count(3) == 0; }));
	EXPECT_FALSE(a.failed());
	EXPECT_FALSE(b.failed());
}

TEST(HttpNames, TaskEndWhileTheEngineRuns)
{
	httptest::Server srv;
	const uint64_t count0 = Counter(curz_zsc->handle_count);
	{
		Task task(ZCL_MET_RECV);
		Http h(task);
		h.init(8, "NONE");
		h.set_url(8, srv.Url("/slow"));
		ASSERT_TRUE(h.send(8));
	}
	EXPECT_EQ(Counter(curz_zsc->handle_count), count0);
	EXPECT_TRUE(httptest::Eventually([] { return curz_engine_task_count(8, 0) == 0; }));
}

}  // namespace
