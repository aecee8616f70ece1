// Host records as a module reads them: the pins, and a module that prints every field
// back from tasks, fetches, programs, parameters and directors the test set up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "internal.h"
#include "zeltrop/ztim.h"
#include "zmod_recordcheck_if.h"

// The failed condition doubles as the message, so a broken pin names itself. The macro has to
// stand before the include below, whose lines are expanded with it.
#define PIN(cond) static_assert(cond, #cond)
#include "record_pins.inc"

// C linkage keeps the name unmangled, so it can link to a definition compiled as C. It is declared
// outside the namespaces for the same plain name.
extern "C" int record_pins_c(void);

namespace zt::host {
namespace {

// Loads the module on the first call and hands out the same one afterwards. The static is
// initialised once even if the load fails: the failure is recorded once, m stays null, and each
// later call throws without trying again.
const Module &Recordcheck()
{
	static std::unique_ptr<Module> m = [] {
		std::string error;
		auto loaded = Module::Load(ZT_MODULE_RECORDCHECK, "recordcheck", &error);
		// ADD_FAILURE records the error but does not leave the lambda, so a null pointer is still
		// returned and the check below has to catch it.
		if (loaded == nullptr)
			ADD_FAILURE() << error;
		return loaded;
	}();
	if (m == nullptr)
		throw std::runtime_error("recordcheck module not loaded");
	return *m;
}

// Calls a module function that takes just the context, found by name, and copies its text. A null
// result becomes "(null)", because building a std::string from a null pointer is undefined.
std::string Read(const char *member, ZRT_CTX ctx)
{
	using Fn = const char *(ZRT_CTX);
	const char *out = Recordcheck().Fn<Fn>(member)(ctx);
	return out == nullptr ? "(null)" : out;
}

TEST(RecordPins, TheCAndCxxViewsAgree)
{
	// The C side reports a size as an int, hence the cast. A difference means that C and C++ lay
	// out the same struct differently.
	EXPECT_EQ(record_pins_c(), static_cast<int>(sizeof(struct director)));
}

TEST(Records, AClientTaskShowsItsRequestSessionAndWorker)
{
	// Declared before the task that is given its address, so it is destroyed after it.
	Program p("records");
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p);
	t.SetNow(1000);
	struct req *req = t.request();
	struct accg_nspace ns = {ACCG_NSPACE_MAGIC, "tenants"};
	// The request will point at this local, which points at ns. Both have to live until the last
	// read; the name in ns is what comes back as accg=tenants.
	struct accg_req accg = {ACCG_REQ_MAGIC, &ns, nullptr, 0, 1};
	req->hash_ignore_vary = 1;
	req->http_range_support = 1;
	req->d_esi_limit = 7;
	req->esi_level = 2;
	req->waitinglist_gen = 3;
	req->http0_has_trail = 1;
	req->skip_ban = 1;
	req->ws_req = 1;
	// Two bytes far apart are set and 5 + 6 gives the digest=11 expected below, so a reader that
	// missed either one would show.
	req->digest[0] = 5;
	req->digest[31] = 6;
	req->t_first = 100;
	req->t_prev = 200;
	req->accg = &accg;
	EXPECT_EQ(Read("request", t.ctx()),
		  "top=1 ws=1 zsl=1 http0=1 trail=1 wsreq=1 digest=11 first=100 prev=200 "
		  "skipban=1 storage=0 accg=tenants transport=0 vary=1 range=1 esilimit=7 "
		  "esilevel=2 waited=3 slice=0 resp=1 oc=0 wrk=1 sp=1");
	EXPECT_EQ(Read("fetch", t.ctx()), "none") << "a client task has no fetch";
	// Read before anything is set: an idle timeout nobody chose is told apart from a plain 0,
	// while the pipe timeout starts as 0.
	EXPECT_EQ(Read("session", t.ctx()), "idle=unset pipe=0");
	t.session()->timeout_idle = 5;
	t.session()->pipe_timeout = 2.5;
	EXPECT_EQ(Read("session", t.ctx()), "idle=5 pipe=2.5");
	t.worker()->lastused = 42;
	t.worker()->stats->fetch_stale_rearm = 9;
	t.SetMethod(ZCL_MET_DELIVER);
	// Every task's worker carries a thread workspace.
	EXPECT_EQ(Read("worker", t.ctx()), "lastused=42 aws=1 rearm=9 seen=0x102");
	EXPECT_EQ(Read("program", t.ctx()), "loaded=records path= name=records");
}

TEST(Records, AFetchShowsItsBusyobjAndConnection)
{
	Task client(ZCL_MET_MISS);
	// The header and the digest are put on the client before the fetch is built from it. The fetch
	// is then expected to show both, as its Host header and as digest=9.
	client.req().Add("Host: example.test");
	client.request()->digest[3] = 9;
	client.request()->req_body_status = REQ_BODY_CACHED;
	Fetch f(ZCL_MET_BACKEND_RESPONSE, &client);
	f.SetNow(1000);
	struct busyobj *bo = f.busyobj();
	EXPECT_EQ(f.client(), &client);
	EXPECT_EQ(f.bereq().Get("Host"), "example.test");
	struct http_conn htc = {HTTP_CONN_MAGIC, nullptr, BS_LENGTH, 1234};
	// One director serves as both stats_director and director_req, so its name is expected twice,
	// as stats=observer and dir=observer.
	struct director stats = {};
	stats.magic = DIRECTOR_MAGIC;
	stats.zcl_name = "observer";
	bo->htc = &htc;
	bo->stats_director = &stats;
	bo->director_req = &stats;
	bo->retries = 2;
	bo->t_first = 10;
	bo->t_prev = 11;
	bo->t_fetch_start = 12;
	bo->t_fetch_headers = 13;
	bo->do_pass = bo->uncacheable = bo->skip_health = 1;
	bo->force_fresh = bo->was_max_conn = bo->was_304 = bo->is_bgfetch = 1;
	bo->top_digest[0] = 4;
	// No stale object is set, so the reference shows beside a zero, as stale=0:1.
	bo->stale_oaref = 1;
	EXPECT_EQ(Read("fetch", f.ctx()),
		  "ws=1 zsl=1 zcl=1 bereq=1 beresp=1 bereq0=1 htc=1:3:1234 zfc=0 digest=9 top=4 "
		  "stats=observer retries=2 first=10 prev=11 start=12 headers=13 pass=1 "
		  "uncacheable=1 skiphealth=1 req=1 body=0:4 storage=0:1 accg=- fresh=1 maxconn=1 "
		  "304=1 bg=1 stale=0:1 oc=0 dir=observer wrk=1");
	// Although the fetch was made from a client, its context offers the module neither the request
	// nor the session.
	EXPECT_EQ(Read("request", f.ctx()), "none");
	EXPECT_EQ(Read("session", f.ctx()), "none");
	EXPECT_NE(f.ws(), client.ws()) << "a fetch has its own workspace";
	EXPECT_NE(bo->wrk, client.request()->wrk) << "and its own worker";
}

TEST(Records, ABackendTaskRunsOnItsOwn)
{
	// A backend method gives a plain Task a busyobj and no request, the reverse of a client task.
	Task t(ZCL_MET_BACKEND_FETCH);
	EXPECT_NE(t.ctx()->bo, nullptr);
	EXPECT_EQ(t.ctx()->bo, t.busyobj());
	EXPECT_EQ(t.ctx()->req, nullptr);
	// With no arguments a Fetch has no client and no request behind it, and its method is
	// ZCL_MET_BACKEND_FETCH.
	Fetch alone;
	EXPECT_EQ(alone.client(), nullptr);
	EXPECT_EQ(alone.busyobj()->req, nullptr);
	EXPECT_EQ(alone.ctx()->method, ZCL_MET_BACKEND_FETCH);
}

TEST(Records, AModuleReadsTheTasksAddressesAndAnIpArgument)
{
	using AddrFn = const char *(ZRT_CTX, ZCL_IP);
	// The result is turned into a std::string so that the checks compare text and not pointers.
	const auto read = [](ZRT_CTX ctx, ZCL_IP ip) {
		return std::string(Recordcheck().Fn<AddrFn>("addresses")(ctx, ip));
	};
	Task client(ZCL_MET_RECV);
	EXPECT_EQ(read(client.ctx(), nullptr), "client=- server=- ip=- order=9");
	client.SetClientIp(Ip("2001:db8::7", 51000));
	client.SetServerIp(Ip("192.0.2.1", 443));
	// The prefix is shared by the client's read and the fetch's read, so the second matches only
	// if both addresses were carried over unchanged.
	const std::string both = "client=2001:db8::7 51000 10 28 32 server=192.0.2.1 443 2 16 192 ";
	EXPECT_EQ(read(client.ctx(), Ip("::ffff:198.51.100.9", 80)),
		  both + "ip=::ffff:198.51.100.9 80 10 28 0 order=1");
	Fetch fetch(ZCL_MET_BACKEND_FETCH, &client);
	EXPECT_EQ(read(fetch.ctx(), Ip("0.0.0.0")), both + "ip=0.0.0.0 0 2 16 0 order=1")
	    << "a fetch starts with its client's addresses";
}

TEST(Records, ParametersReadBackWithTheirDefaults)
{
	// Parameters are shared by the whole process, so values left by another test have to go before
	// the defaults are read.
	ResetParams();
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(Read("params", t.ctx()),
		  "http=2,4,1000,64,60,0,1 reclen=255 hdr=8192,8192 gzip=1 br=0 crypto=32768 "
		  "esi=5 slicer=0.5 zre=10000,20 idle=5 exec=0 ipv6=0 nodes=0 dbg=00000 "
		  "imds=http://169.254.169.254,,, conn=3.5,600,600,75,0");
}

// A load balancer resolving to a plain backend, as the host would walk it.
struct Walk {
	int gethdrs = 0, finish = 0, durations = 0;
	// Starts as a value other than the one expected at the end, so the final check passes only if
	// the duration callback wrote it.
	enum be_fetch_stat_type_e last_type = BACKEND_FETCH_RETRY_FROM_RESP;
};
// Global because the director callbacks are plain functions and cannot capture a test's locals.
Walk walk;

struct director plain_dir;

// Raises the caller's time to 20 but never lowers it: 0 becomes 20, while 25 would stay. The
// pointer may be null, so it is tested first.
unsigned LbHealthy(const struct director *, const struct busyobj *, double *changed)
{
	if (changed != nullptr && *changed < 20)
		*changed = 20;
	return 1;
}

const struct director *LbResolve(const struct director *, struct worker *, struct busyobj *)
{
	return &plain_dir;
}

int PlainGethdrs(const struct director *, struct worker *, struct busyobj *bo)
{
	walk.gethdrs++;
	// Static because bo keeps the pointer after this function returns. It is filled again on each
	// call, so nothing is left from an earlier fetch.
	static struct http_conn htc;
	htc = {HTTP_CONN_MAGIC, nullptr, BS_NONE, 0};
	bo->htc = &htc;
	return 0;
}

void PlainFinish(const struct director *, struct worker *, struct busyobj *bo)
{
	walk.finish++;
	// Ends what PlainGethdrs began: the busyobj must not keep a connection after the finish, which
	// the test checks through f.busyobj().
	bo->htc = nullptr;
}

void PlainDuration(const struct director *, struct busyobj *, double, enum be_fetch_stat_type_e t)
{
	walk.durations++;
	walk.last_type = t;
}

TEST(Records, AModuleWalksADirectorToItsBackend)
{
	Program p("walk");
	struct zrt_backend_probe probe = {};
	probe.magic = ZRT_BACKEND_PROBE_MAGIC;
	probe.url = "/health";
	probe.timeout = 2;
	probe.interval = 5;
	probe.exp_status = 200;
	probe.window = 8;
	probe.threshold = 3;
	probe.initial = 2;
	// Members left zero show as absent in the module's text: no IPv6 address and no path give v6=-
	// and path=-.
	struct endpoint ep = {};
	ep.magic = ENDPOINT_MAGIC;
	ep.ipv4_addr = "192.0.2.1";
	ep.port = "8080";
	struct backend be = {};
	be.magic = BACKEND_MAGIC;
	be.zcl_name = "origin";
	be.endpoint = &ep;
	be.hosthdr = "origin.test";
	be.connect_timeout = 1;
	be.first_byte_timeout = 2;
	be.between_bytes_timeout = 3;
	be.last_byte_timeout = 4;
	be.backend_wait_timeout = 5;
	be.max_connections = 10;
	be.proxy_header = 2;
	be.sslflags = ZRT_BACKEND_SSL | ZRT_BACKEND_SSL_NOVERIFY;
	be.backend_wait_limit = 6;
	be.dscp = 7;
	be.probe = &probe;
	plain_dir = {};
	plain_dir.magic = DIRECTOR_MAGIC;
	plain_dir.name = "backend";
	plain_dir.zcl_name = "origin";
	plain_dir.gethdrs = PlainGethdrs;
	plain_dir.finish = PlainFinish;
	plain_dir.fetch_duration = PlainDuration;
	// The director leads to its backend through priv, and the backend points back through its
	// director member, set further down.
	plain_dir.priv = &be;
	plain_dir.display_name = "Origin";
	plain_dir.zcl = p.zcl();
	plain_dir.flags = 1;
	plain_dir.admin_health = ZDI_AH_HEALTHY;
	struct director lb = {};
	lb.magic = DIRECTOR_MAGIC;
	lb.name = "balancer";
	lb.zcl_name = "lb";
	lb.healthy = LbHealthy;
	lb.resolve = LbResolve;
	be.director = &plain_dir;
	// The counters are global and compared with exactly 1, so they are cleared before the walk.
	walk = {};

	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &p);
	using DirFn = const char *(ZRT_CTX, ZCL_BACKEND);
	std::string out = Recordcheck().Fn<DirFn>("director")(f.ctx(), &lb);
	EXPECT_EQ(out, "healthy=1 changed=20 hops=1 resolved=origin kind=backend display=Origin "
		       "flags=1 admin=1 zcl=1 priv2=0 backend=origin host=origin.test ssl=5 "
		       "maxconn=10 timeouts=1,2,3,4,5 proxy=2 waitlimit=6 dscp=7 cert=- probe=1 "
		       "pool=0 v4=192.0.2.1 v6=- sa=00 port=8080 path=- gethdrs=0");
	EXPECT_EQ(walk.gethdrs, 1);
	EXPECT_EQ(walk.finish, 1);
	EXPECT_EQ(walk.durations, 1);
	EXPECT_EQ(walk.last_type, BACKEND_FETCH_BODY_FINISHED);
	EXPECT_EQ(f.busyobj()->htc, nullptr) << "finish took the connection back";

	using ProbeFn = const char *(ZRT_CTX, ZCL_PROBE);
	EXPECT_EQ(std::string(Recordcheck().Fn<ProbeFn>("probe")(f.ctx(), &probe)),
		  "url=/health request=- timeout=2 interval=5 tcp=0 exp=200 window=8 threshold=3 "
		  "initial=2 close=0");

	// Resolving to nothing stops the walk.
	lb.resolve = [](const struct director *, struct worker *,
			struct busyobj *) -> const struct director *
	{
		// A lambda without captures converts to the function pointer the director needs. LbHealthy
		// is still in place, so the health part of the text stays the same and the one attempt
		// still counts as a hop.
		return nullptr;
	};
	EXPECT_EQ(std::string(Recordcheck().Fn<DirFn>("director")(f.ctx(), &lb)),
		  "healthy=1 changed=20 hops=1 resolved=none");
}

TEST(Records, TaskTimeFollowsTheMovedClockUnlessSet)
{
	Task follows(ZCL_MET_RECV), fixed(ZCL_MET_RECV);
	fixed.SetNow(1000);
	const double start = follows.ctx()->now;
	EXPECT_EQ(start, std::floor(start)) << "whole seconds";
	const double real = ZTIM_real(), mono = ZTIM_mono();
	AdvanceClock(3600);
	// At least 3600 and not exactly, because real time also passes between the two readings.
	EXPECT_GE(ZTIM_real() - real, 3600);
	EXPECT_GE(ZTIM_mono() - mono, 3600);
	// An exact match: this task's time moves by the advance alone, not by the time the test itself
	// takes.
	EXPECT_EQ(follows.ctx()->now, start + 3600);
	EXPECT_EQ(fixed.ctx()->now, 1000);
	Task later(ZCL_MET_RECV);
	EXPECT_GE(later.ctx()->now, start + 3600);
}

// The benchmarks' setting: a task keeps the time it started with while the clock moves,
// and follows it again once the setting is back.
TEST(Records, TaskTimeStaysAtItsStartWhenItDoesNotFollowTheClock)
{
	Task task(ZCL_MET_RECV);
	const double start = task.ctx()->now;
	SetTaskTimeFollowsClock(false);
	AdvanceClock(60);
	const double kept = task.ctx()->now;
	// Put back before anything is compared, since the setting outlives this test. The last check
	// shows that the 60 seconds advanced meanwhile were not lost.
	SetTaskTimeFollowsClock(true);
	EXPECT_EQ(kept, start);
	EXPECT_EQ(task.ctx()->now, start + 60);
}

}  // namespace
}  // namespace zt::host
