// The switches and queries on the running task's host records: where each may run,
// what it changes, and what it reads from requests, fetches, objects and directors.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils_fixture.h"

namespace {

using utils_test::Fn;
using utils_test::M;
using utils_test::NewFailure;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::Task;

// The subroutines every function is tried in; the zha-internal one runs for a client.
constexpr unsigned kMethods[] = {
    ZCL_MET_RECV,          ZCL_MET_DELIVER,      ZCL_MET_BACKEND_FETCH, ZCL_MET_BACKEND_RESPONSE,
    ZCL_MET_BACKEND_ERROR, ZCL_MET_ZHA_INTERNAL, ZCL_MET_INIT,
};
constexpr unsigned kClient = ZCL_MET_RECV | ZCL_MET_DELIVER;
// The zha-internal method counts as a backend one here. Rows that ask for a client request add it
// to kClient themselves.
constexpr unsigned kBackend =
    ZCL_MET_BACKEND_FETCH | ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR | ZCL_MET_ZHA_INTERNAL;

// A client task and, for a backend subroutine, a fetch made for it; the object is the
// one delivered and the one fetched.
struct Scene {
	// The client is made first because the Fetch takes a pointer to it. For a backend method the
	// client itself runs in ZCL_MET_RECV; otherwise it runs in the method under test.
	explicit Scene(unsigned method)
	{
		client = std::make_unique<Task>(method & ZCL_MET_TASK_B ? ZCL_MET_RECV : method);
		client->SetObject(&object);
		client->resp().Add("Content-Length: 10");
		if (method & ZCL_MET_TASK_B) {
			fetch = std::make_unique<Fetch>(method, client.get());
			fetch->SetFetched(&object);
		}
	}
	// The task under test is the fetch when there is one. Calls and failure checks both go through
	// here, so a failure is looked for on the task that ran the call.
	Task &task() { return fetch ? *fetch : *client; }
	// Declared first and so destroyed last, because both tasks point at it. The fetch goes before
	// the client it was made for.
	Object object;
	std::unique_ptr<Task> client;
	std::unique_ptr<Fetch> fetch;
};

// Tries each row in each entry of kMethods and expects silence where the row's mask holds the
// method, and the row's exact message elsewhere. For example, has_waited passes in ZCL_MET_RECV
// and ZCL_MET_DELIVER, but must give its client sub message in ZCL_MET_INIT.
TEST(UtilsTask, WhereEachFunctionMayRun)
{
	struct Row {
		const char *name;
		// A mask of methods; ~0u means the call may run anywhere, and then the message is not
		// compared.
		unsigned allowed;
		const char *message;
		std::function<void(ZRT_CTX)> call;
	} rows[] = {
	    {"fast_304", ZCL_MET_BACKEND_RESPONSE,
	     "fast_304() must be called from zcl_backend_response",
	     [](ZRT_CTX c) { Fn<td_utils_fast_304>("fast_304")(c); }},
	    {"is_fast_304", ZCL_MET_BACKEND_RESPONSE | ZCL_MET_ZHA_INTERNAL,
	     "is_fast_304() must be called from zcl_backend_response",
	     [](ZRT_CTX c) { Fn<td_utils_is_fast_304>("is_fast_304")(c); }},
	    {"was_max_conn", ZCL_MET_BACKEND_ERROR,
	     "utils.was_max_conn can only be called insub zcl_backend_error",
	     [](ZRT_CTX c) { Fn<td_utils_was_max_conn>("was_max_conn")(c); }},
	    {"zcp_zfp_reset", kBackend,
	     "utils.zcp_zfp_reset can only be called in a backend context",
	     [](ZRT_CTX c) { Fn<td_utils_zcp_zfp_reset>("zcp_zfp_reset")(c); }},
	    {"resolve_backend", kBackend, "utils.resolve_backend: not a backend task",
	     [](ZRT_CTX c) {
		     // A zeroed argument leaves valid_be unset, so the call works on the fetch's own
		     // director.
		     struct zmod_resolve_backend_arg a = {};
		     Fn<td_utils_resolve_backend>("resolve_backend")(c, &a);
	     }},
	    {"backend_misses", kBackend, "utils.backend_misses: must be called from a backend sub",
	     [](ZRT_CTX c) { Fn<td_utils_backend_misses>("backend_misses")(c); }},
	    {"has_waited", kClient, "utils.has_waited: must be called from a client sub",
	     [](ZRT_CTX c) { Fn<td_utils_has_waited>("has_waited")(c); }},
	    {"waitinglist", kBackend, "utils.waitinglist: must be called from a backend sub",
	     [](ZRT_CTX c) { Fn<td_utils_waitinglist>("waitinglist")(c); }},
	    // These ask for a client request, which a zha-internal task carries too.
	    {"hash_ignore_vary", kClient | ZCL_MET_ZHA_INTERNAL,
	     "utils.hash_ignore_vary: must be called from a client sub",
	     [](ZRT_CTX c) { Fn<td_utils_hash_ignore_vary>("hash_ignore_vary")(c, 1); }},
	    {"set_esi_limit", kClient | ZCL_MET_ZHA_INTERNAL,
	     "utils.set_esi_limit: must be called from a client sub",
	     [](ZRT_CTX c) { Fn<td_utils_set_esi_limit>("set_esi_limit")(c, 3); }},
	    {"http_range_support", kClient | ZCL_MET_ZHA_INTERNAL,
	     "utils.http_range_support: must be called from a client sub",
	     [](ZRT_CTX c) { Fn<td_utils_http_range_support>("http_range_support")(c, 1); }},
	    {"force_fresh", kBackend, "utils.force_fresh: must be called from a backend sub",
	     [](ZRT_CTX c) { Fn<td_utils_force_fresh>("force_fresh")(c, 1); }},
	    {"apply_cache_headers", ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR,
	     "utils.apply_cache_headers: must be called from zcl_backend_response or "
	     "zcl_backend_error",
	     [](ZRT_CTX c) { Fn<td_utils_apply_cache_headers>("apply_cache_headers")(c); }},
	    {"estimated_content_length", ZCL_MET_DELIVER,
	     "utils.estimated_content_length must be called from zcl_deliver",
	     [](ZRT_CTX c) {
		     Fn<td_utils_estimated_content_length>("estimated_content_length")(c);
	     }},
	    {"backend_ttfb", ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR,
	     "estimated_ttfb() must be called from zcl_backend_response or zcl_backend_error",
	     [](ZRT_CTX c) { Fn<td_utils_backend_ttfb>("backend_ttfb")(c); }},
	    {"set_pipe_timeout", ~0u, "",
	     [](ZRT_CTX c) { Fn<td_utils_set_pipe_timeout>("set_pipe_timeout")(c, 5); }},
	};
	for (const Row &r : rows) {
		for (unsigned method : kMethods) {
			// A new scene for each pair keeps an earlier failure from being taken for this call's,
			// which is why NewFailure can count from 0.
			Scene s(method);
			r.call(s.task().ctx());
			const bool ok = (r.allowed & method) != 0;
			EXPECT_EQ(NewFailure(s.task(), 0), ok ? "" : r.message)
			    << r.name << " in method 0x" << std::hex << method;
		}
	}
	// The declared restrictions say the same for the subroutine-bound ones.
	EXPECT_EQ(M().Restriction("fast_304"), ZCL_MET_BACKEND_RESPONSE);
	EXPECT_EQ(M().Restriction("is_fast_304"), ZCL_MET_BACKEND_RESPONSE | ZCL_MET_ZHA_INTERNAL);
	EXPECT_EQ(M().Restriction("estimated_content_length"), ZCL_MET_DELIVER);
	// The declared mask also covers pipe and connect, which kMethods does not try.
	EXPECT_EQ(M().Restriction("resolve_backend"),
		  ZCL_MET_TASK_B | ZCL_MET_PIPE | ZCL_MET_CONNECT);
	// A function declared without a restriction reads as 0.
	EXPECT_EQ(M().Restriction("mod"), 0u);
}

// Each switch is set and then cleared, so a call that could only turn the bit on would be caught.
TEST(UtilsTask, RequestSwitches)
{
	Task t(ZCL_MET_RECV);
	struct req *req = t.request();
	Fn<td_utils_hash_ignore_vary>("hash_ignore_vary")(t.ctx(), 1);
	EXPECT_EQ(req->hash_ignore_vary, 1u);
	Fn<td_utils_hash_ignore_vary>("hash_ignore_vary")(t.ctx(), 0);
	EXPECT_EQ(req->hash_ignore_vary, 0u);
	Fn<td_utils_http_range_support>("http_range_support")(t.ctx(), 1);
	EXPECT_EQ(req->http_range_support, 1u);
	Fn<td_utils_http_range_support>("http_range_support")(t.ctx(), 0);
	EXPECT_EQ(req->http_range_support, 0u);
	EXPECT_FALSE(Fn<td_utils_has_waited>("has_waited")(t.ctx()));
	// A fresh request has not waited; a generation other than 0 is what has_waited reports.
	req->waitinglist_gen = 3;
	EXPECT_TRUE(Fn<td_utils_has_waited>("has_waited")(t.ctx()));
	Fn<td_utils_set_pipe_timeout>("set_pipe_timeout")(t.ctx(), 12.5);
	// The timeout lands on the session, not on the request. 12.5 is exact in binary, so plain
	// equality holds.
	EXPECT_EQ(t.session()->pipe_timeout, 12.5);
	EXPECT_FALSE(t.failed());
}

// The limit is clamped to 0..255 and applies only at level 0. So 300 at level 0 gives 255 and -5
// gives 0, while 300 at level 1 leaves the stored 5 alone.
TEST(UtilsTask, EsiLimitClampedAndOnlyOnTheTopRequest)
{
	struct Row {
		long limit;
		unsigned level;
		unsigned want;
	} rows[] = {
	    {300, 0, 255}, {255, 0, 255}, {256, 0, 255}, {0, 0, 0},  {-1, 0, 0},
	    {-5, 0, 0},    {7, 0, 7},     {300, 1, 5},   {-5, 2, 5}, {7, 1, 5},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		// The preset 5 differs from each result wanted at level 0, so a call that was wrongly
		// ignored cannot pass.
		t.request()->d_esi_limit = 5;
		t.request()->esi_level = r.level;
		Fn<td_utils_set_esi_limit>("set_esi_limit")(t.ctx(), r.limit);
		EXPECT_EQ(t.request()->d_esi_limit, r.want) << r.limit << " at level " << r.level;
	}
}

TEST(UtilsTask, FetchSwitchesAndQueries)
{
	Task client(ZCL_MET_RECV);
	Object fetched, stale;
	Fetch f(ZCL_MET_BACKEND_RESPONSE, &client);
	f.SetFetched(&fetched);
	struct busyobj *bo = f.busyobj();
	// force_fresh returns the value it replaces: the three calls with 1, 0 and 0 return false,
	// true and false, while the busyobj holds the new value each time.
	auto *ff = Fn<td_utils_force_fresh>("force_fresh");
	EXPECT_FALSE(ff(f.ctx(), 1));
	EXPECT_EQ(bo->force_fresh, 1u);
	EXPECT_TRUE(ff(f.ctx(), 0));
	EXPECT_EQ(bo->force_fresh, 0u);
	EXPECT_FALSE(ff(f.ctx(), 0));

	// The count comes from the stale object's hits, and only if that object is flagged OC_F_HFM.
	// Without a stale object, or with an unflagged one that has 17 hits, the answer is 0.
	auto *misses = Fn<td_utils_backend_misses>("backend_misses");
	EXPECT_EQ(misses(f.ctx()), 0);
	stale.SetHits(17);
	f.SetStale(&stale);
	EXPECT_EQ(misses(f.ctx()), 0) << "not hit-for-miss";
	stale.SetCoreFlag(OC_F_HFM, true);
	EXPECT_EQ(misses(f.ctx()), 17);

	auto *wl = Fn<td_utils_waitinglist>("waitinglist");
	EXPECT_FALSE(wl(f.ctx()));
	// Any request on the fetched object's head will do, so the client's own stands in for a
	// waiting one.
	fetched.oc()->objhead->waitinglist = client.request();
	EXPECT_TRUE(wl(f.ctx()));
	// Cleared again so that the head holds no request when the objects are torn down.
	fetched.oc()->objhead->waitinglist = nullptr;

	// was_max_conn is refused outside zcl_backend_error, so the same fetch is moved there first.
	f.SetMethod(ZCL_MET_BACKEND_ERROR);
	EXPECT_FALSE(Fn<td_utils_was_max_conn>("was_max_conn")(f.ctx()));
	bo->was_max_conn = 1;
	EXPECT_TRUE(Fn<td_utils_was_max_conn>("was_max_conn")(f.ctx()));
	EXPECT_FALSE(f.failed());
}

// The flag is set only when the fetch has a stale object and was_304 is set. Either one alone
// takes the skipping path, which logs its own text and does not fail the task.
TEST(UtilsTask, Fast304SkipsOrEnables)
{
	struct Row {
		bool stale, was_304, enabled;
	} rows[] = {
	    {false, false, false},
	    {false, true, false},
	    {true, false, false},
	    {true, true, true},
	};
	for (const Row &r : rows) {
		Task client(ZCL_MET_RECV);
		Object fetched, stale;
		Fetch f(ZCL_MET_BACKEND_RESPONSE, &client);
		f.SetFetched(&fetched);
		if (r.stale)
			f.SetStale(&stale);
		f.busyobj()->was_304 = r.was_304;
		Fn<td_utils_fast_304>("fast_304")(f.ctx());
		EXPECT_EQ((fetched.oc()->flags & OC_F_FAST304) != 0, r.enabled);
		EXPECT_EQ(f.LogTexts(SLT_ZCL_Log),
			  std::vector<std::string>{r.enabled ? "fast_304() enabled"
							     : "fast_304() skipping"});
		// The head's lock must be free after both paths, the skipping one included.
		EXPECT_FALSE(zt::host::LockHolder(&fetched.oc()->objhead->mtx).has_value());
		EXPECT_EQ(Fn<td_utils_is_fast_304>("is_fast_304")(f.ctx()), r.enabled ? 1u : 0u);
		// The zha-internal task of the same fetch reads the fetched object too.
		f.SetMethod(ZCL_MET_ZHA_INTERNAL);
		// In this method the context carries the client's request as well, so is_fast_304 must not
		// take the presence of a request to mean a client task.
		EXPECT_EQ(f.ctx()->req, client.request());
		EXPECT_EQ(Fn<td_utils_is_fast_304>("is_fast_304")(f.ctx()), r.enabled ? 1u : 0u);
		EXPECT_FALSE(f.failed());
	}
}

// Starts from known lifetimes and lets the header replace some of them. s-maxage=300 wins over
// max-age=60, so the ttl goes from 10 to 300, and the origin time moves to the task's now, 5000.
// Grace 20 and keep 30 stay, since the header names neither.
TEST(UtilsTask, ApplyCacheHeadersRecomputesTheFetchedObjectsLifetimes)
{
	Task client(ZCL_MET_RECV);
	Object fetched;
	fetched.SetLifetimes(100, 10, 20, 30);
	Fetch f(ZCL_MET_BACKEND_RESPONSE, &client);
	f.SetFetched(&fetched);
	f.SetNow(5000);
	f.beresp().Add("Cache-Control: public, max-age=60, s-maxage=300");
	Fn<td_utils_apply_cache_headers>("apply_cache_headers")(f.ctx());
	const struct objcore *oc = fetched.oc();
	// An assertion, because the next line indexes the first recorded call.
	ASSERT_EQ(f.TtlCalls().size(), 1u);
	const Fetch::TtlCall call = f.TtlCalls()[0];
	EXPECT_EQ(call.now, 5000);
	// Addresses are compared, not values: the host must be handed the object's own fields, or the
	// new lifetimes would end up in copies.
	EXPECT_EQ(call.t_origin, &oc->t_origin);
	EXPECT_EQ(call.ttl, &oc->ttl);
	EXPECT_EQ(call.grace, &oc->grace);
	EXPECT_EQ(call.keep, &oc->keep);
	EXPECT_EQ(oc->t_origin, 5000);
	EXPECT_EQ(oc->ttl, 300);
	EXPECT_EQ(oc->grace, 20);
	EXPECT_EQ(oc->keep, 30);
}

TEST(UtilsTask, ZcpZfpResetDropsTheProcessorsAskedFor)
{
	// Static so that the callback can count without a capture. It is set to 0 on entry because it
	// keeps its value if the test is repeated in one process.
	static int hooked;
	hooked = 0;
	Task client(ZCL_MET_RECV);
	Object fetched;
	Fetch f(ZCL_MET_BACKEND_RESPONSE, &client);
	f.SetFetched(&fetched);
	// The callback must really be registered, or a count of 0 after the reset would prove nothing.
	ASSERT_EQ(ztl_util_set_zfp_cb(f.busyobj(), [](struct busyobj *) { hooked++; }), 0);
	Fn<td_utils_zcp_zfp_reset>("zcp_zfp_reset")(f.ctx());
	// The body has to pass through unchanged with no processor run, which shows that the reset
	// drops the processors and leaves the fetch usable.
	const Fetch::FetchRun run = f.RunFetch({"body"});
	EXPECT_EQ(hooked, 0);
	EXPECT_EQ(run.body, "body");
	EXPECT_TRUE(run.processors.empty());
}

// The result is t_fetch_headers minus t_fetch_start, so 1000.25 - 1000 gives 0.25. A stamp of 0, a
// NaN or a negative difference gives 0 and one SLT_Error line, without failing the task. Equal
// stamps give a 0 that counts as reliable and logs nothing.
TEST(UtilsTask, BackendTtfb)
{
	struct Row {
		double start, headers, want;
		bool unreliable;
	} rows[] = {
	    {1000, 1000.25, 0.25, false}, {1000, 1000, 0, false}, {1000, 999, 0, true},
	    {0, 1000, 0, true},           {1000, 0, 0, true},     {1000, NAN, 0, true},
	};
	for (const Row &r : rows) {
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.busyobj()->t_fetch_start = r.start;
		f.busyobj()->t_fetch_headers = r.headers;
		EXPECT_EQ(Fn<td_utils_backend_ttfb>("backend_ttfb")(f.ctx()), r.want);
		const auto errors = f.LogTexts(SLT_Error);
		if (r.unreliable) {
			ASSERT_EQ(errors.size(), 1u) << r.start << " " << r.headers;
			// Only the fixed parts of the text are compared here, as the number between them
			// differs by row and one of them is NaN.
			EXPECT_EQ(errors[0].rfind("Unreliable estimated time to first byte ", 0),
				  0u);
			EXPECT_NE(errors[0].find(" in ZMOD utils"), std::string::npos);
		} else {
			EXPECT_TRUE(errors.empty());
		}
		EXPECT_FALSE(f.failed());
	}
	// One case with a round difference, 9 - 10 = -1, pins the whole text: the log shows the
	// computed value even though the call returns 0.
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.busyobj()->t_fetch_start = 10;
	f.busyobj()->t_fetch_headers = 9;
	Fn<td_utils_backend_ttfb>("backend_ttfb")(f.ctx());
	EXPECT_EQ(
	    f.LogTexts(SLT_Error),
	    std::vector<std::string>{"Unreliable estimated time to first byte -1 in ZMOD utils"});
}

// Walks the sources of a length in turn. A slice takes the top request's response length, 77, over
// its own 5. Otherwise a valid Content-Length is used, and when that is missing or malformed the
// stored body's 1000 bytes. An object still streaming has no final size, so without a header the
// answer is -1.
TEST(UtilsTask, EstimatedContentLength)
{
	struct Row {
		const char *name;
		const char *content_length;  // nullptr: none
		bool streaming;
		bool slice;
		const char *range;  // nullptr: none
		// A range narrows the length: bytes=0-99 gives 100, and bytes=990-2000 is cut at the last
		// byte, 999, and gives 10. bytes=1000- starts past that byte, so it gives -1 and a log
		// line.
		double want;
		const char *log;  // SLT_ZCL_Log or SLT_Debug text expected, nullptr for none
	} rows[] = {
	    {"length", "1000", false, false, nullptr, 1000, nullptr},
	    {"stored length", nullptr, false, false, nullptr, 1000, nullptr},
	    {"streamed", nullptr, true, false, nullptr, -1,
	     "utils.estimated_content_length: unable to grab C-L on a streamed delivery"},
	    {"streamed with length", "40", true, false, nullptr, 40, nullptr},
	    {"bad length, stored", "12x", false, false, nullptr, 1000, nullptr},
	    {"slice", "5", false, true, nullptr, 77, nullptr},
	    {"range", "1000", false, false, "bytes=0-99", 100, nullptr},
	    {"suffix range", "1000", false, false, "bytes=-10", 10, nullptr},
	    {"range past the end", "1000", false, false, "bytes=990-2000", 10, nullptr},
	    {"unsatisfiable", "1000", false, false, "bytes=1000-", -1,
	     "error in range processing: range not satisfiable"},
	    {"malformed", "1000", false, false, "bytes=x", -1,
	     "error in range processing: malformed range"},
	};
	for (const Row &r : rows) {
		Object obj;
		obj.SetBody({std::string(1000, 'x')});
		if (r.streaming)
			obj.StartBusy();
		// The top request's response holds a length found nowhere else in the table, so 77 can
		// only have come from here.
		Task top(ZCL_MET_DELIVER);
		top.resp().Add("Content-Length: 77");
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&obj);
		t.req().SetFirstLine("GET /x HTTP/1.1");
		if (r.content_length)
			t.resp().Add(std::string("Content-Length: ") + r.content_length);
		if (r.range)
			t.req().Add(std::string("Range: ") + r.range);
		// Only the address is used, to make the slice pointer non-null. There is no zsf_slice
		// behind it, so the code under test may check the pointer but not read through it.
		static char slice_mark;
		if (r.slice) {
			t.request()->slice = reinterpret_cast<struct zsf_slice *>(&slice_mark);
			t.request()->top = top.request();
		}
		EXPECT_EQ(
		    Fn<td_utils_estimated_content_length>("estimated_content_length")(t.ctx()),
		    r.want)
		    << r.name;
		std::vector<std::string> logs = t.LogTexts(SLT_ZCL_Log);
		// The streamed row and the range rows log under different tags, so both lists are joined
		// and a stray line under either is noticed.
		for (const auto &d : t.LogTexts(SLT_Debug))
			logs.push_back(d);
		EXPECT_EQ(logs,
			  r.log ? std::vector<std::string>{r.log} : std::vector<std::string>{})
		    << r.name;
		// A reference taken on a busy object must be dropped again on each path, including those
		// that answer -1.
		EXPECT_EQ(obj.BocRefs(), 0) << r.name;
		EXPECT_FALSE(t.failed()) << r.name;
		// The request is made its own top again, so that it no longer points into another task at
		// teardown.
		t.request()->top = t.request();
	}
}

// A plain backend's host records, with the addresses a test picks.
struct PlainBackend {
	// Wires the three records together: dir.priv points to be, and be.endpoint to ep. These are
	// addresses inside this object, so it must not be copied or moved. A null address means that
	// the backend lacks that family.
	PlainBackend(ZCL_IP v4, ZCL_IP v6)
	{
		ep.magic = ENDPOINT_MAGIC;
		ep.ipv4 = v4;
		ep.ipv6 = v6;
		be.magic = BACKEND_MAGIC;
		be.endpoint = &ep;
		dir.magic = DIRECTOR_MAGIC;
		dir.name = "backend";
		dir.priv = &be;
	}
	struct endpoint ep {};
	struct backend be {};
	struct director dir {};
};

// A backend that answers itself, as modules make them: no resolve, and its own record
// (with its own magic) behind priv.
struct SyntheticBackend {
	SyntheticBackend()
	{
		dir.magic = DIRECTOR_MAGIC;
		dir.name = "synthetic";
		dir.gethdrs = [](const struct director *, struct worker *, struct busyobj *) {
			return 0;
		};
		// Points into this same object, so it must stay where it was made.
		dir.priv = &own;
	}
	struct {
		unsigned magic = 0x5EED0001;
		const char *text = "not a backend";
	} own;
	struct director dir {};
};

// IPv6 is chosen when either the argument or the parameter is true; a false argument does not
// override a true parameter, so that row still wants v6. The other family is not tried: an
// IPv4-only backend asked for IPv6 gives the fallback, or null without one.
TEST(UtilsTask, BackendIpTakesOnlyTheChosenFamily)
{
	const ZCL_IP v4 = zt::host::Ip("192.0.2.1", 80);
	const ZCL_IP v6 = zt::host::Ip("2001:db8::1", 80);
	const ZCL_IP fb = zt::host::Ip("198.51.100.9");
	PlainBackend both(v4, v6), only4(v4, nullptr), only6(nullptr, v6);
	// A host backend with no address record yet.
	zt::host::Backend member("m");
	// A load balancer is not looked through: its member has both addresses, yet the rows want the
	// fallback or null.
	zt::host::LoadBalancer lb("lb", {&both.dir});
	SyntheticBackend synthetic;
	SyntheticBackend bare;
	// With no private record at all, the pointer must be checked before any magic is read through
	// it.
	bare.dir.priv = nullptr;
	struct Row {
		const struct director *be;
		std::optional<bool> prefer;  // the argument
		bool param;                  // the host parameter prefer_ipv6
		bool with_fallback;
		ZCL_IP want;
	} rows[] = {
	    {&both.dir, std::nullopt, false, true, v4},
	    {&both.dir, std::nullopt, true, true, v6},
	    {&both.dir, false, false, true, v4},
	    {&both.dir, false, true, true, v6},
	    {&both.dir, true, false, true, v6},
	    {&only4.dir, true, false, true, fb},
	    {&only4.dir, std::nullopt, true, false, nullptr},
	    {&only4.dir, std::nullopt, false, true, v4},
	    {&only6.dir, std::nullopt, false, true, fb},
	    {&only6.dir, false, false, false, nullptr},
	    {&only6.dir, true, false, false, v6},
	    {lb.dir(), std::nullopt, false, true, fb},
	    {lb.dir(), true, true, false, nullptr},
	    {nullptr, std::nullopt, false, true, fb},
	    // Directors without resolve that are no plain backend have no address to give.
	    {&synthetic.dir, std::nullopt, false, true, fb},
	    {&synthetic.dir, true, true, false, nullptr},
	    {&bare.dir, std::nullopt, false, true, fb},
	    {member.dir(), std::nullopt, false, true, fb},
	    {member.dir(), true, false, false, nullptr},
	};
	for (const Row &r : rows) {
		// Made inside the loop, before the call, so each row runs under its own parameter value.
		zt::host::ScopedParams params([&](struct params *p) { p->prefer_ipv6 = r.param; });
		Task t(ZCL_MET_RECV);
		struct zmod_backend_ip_arg a = {};
		a.be = r.be;
		a.valid_prefer_ipv6 = r.prefer.has_value();
		a.prefer_ipv6 = r.prefer.value_or(false);
		a.valid_fallback = r.with_fallback;
		a.fallback = r.with_fallback ? fb : nullptr;
		EXPECT_EQ(Fn<td_utils_backend_ip>("backend_ip")(t.ctx(), &a), r.want)
		    << (r.be ? r.be->name : "none") << " prefer "
		    << (r.prefer ? int(*r.prefer) : -1) << " param " << r.param;
		EXPECT_FALSE(t.failed());
	}
}

// Follows directors until a plain backend is reached. For outer that is outer, then inner, which
// passes over b2 and picks b1. to_dead leads to dead, whose only member is b2, so the result is
// null without a task failure.
TEST(UtilsTask, ResolveBackendFollowsTheChain)
{
	// The false makes b2 the unhealthy backend. It is listed first in inner, so simply taking the
	// first member would give the wrong answer.
	zt::host::Backend b1("b1"), b2("b2", false);
	zt::host::LoadBalancer inner("inner", {b2.dir(), b1.dir()});
	zt::host::LoadBalancer outer("outer", {inner.dir()});
	zt::host::LoadBalancer dead("dead", {b2.dir()});
	zt::host::LoadBalancer to_dead("to_dead", {dead.dir()});
	struct Row {
		const char *name;
		// Three cases are kept apart: no argument, a null argument and a director.
		std::optional<const struct director *> be;  // none: the fetch's director
		const struct director *director_req;
		const struct director *want;
	} rows[] = {
	    {"plain", b1.dir(), nullptr, b1.dir()},
	    {"one level", inner.dir(), nullptr, b1.dir()},
	    {"two levels", outer.dir(), nullptr, b1.dir()},
	    {"none healthy", dead.dir(), nullptr, nullptr},
	    {"none healthy below", to_dead.dir(), nullptr, nullptr},
	    {"the fetch's", std::nullopt, outer.dir(), b1.dir()},
	    {"the fetch's, none", std::nullopt, nullptr, nullptr},
	    {"NULL given", nullptr, outer.dir(), nullptr},
	};
	for (const Row &r : rows) {
		Fetch f(ZCL_MET_BACKEND_FETCH);
		f.busyobj()->director_req = r.director_req;
		struct zmod_resolve_backend_arg a = {};
		// A given null still counts as given, so it must yield null and not fall back to
		// director_req, which the last row sets to a usable director.
		a.valid_be = r.be.has_value();
		a.be = r.be.value_or(nullptr);
		EXPECT_EQ(Fn<td_utils_resolve_backend>("resolve_backend")(f.ctx(), &a), r.want)
		    << r.name;
		EXPECT_FALSE(f.failed());
	}
}

}  // namespace
