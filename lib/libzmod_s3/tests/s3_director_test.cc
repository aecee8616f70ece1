// The s3 director: endpoint texts, construction from resolved or cached addresses, the
// resolver worker's passes over a scripted resolver, the per-task choice with its
// retries, the Host header, signing, and health.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "s3_director_fixture.h"
#include "zeltrop/zrnd.h"

namespace {

using s3_test::CountGlobal;
using s3_test::DirectorSetup;
using s3_test::DirEnv;
using s3_test::EventsOf;
using s3_test::HasGlobal;
using s3_test::WaitGlobal;
using zt::host::BackendEvent;
using zt::host::ResolverPass;

// Drives the s3 director through the test host and checks what the host saw: log records, backends
// created and deleted, and the backend a fetch resolves to. A test scripts the resolver's answers
// first, then builds a DirEnv, whose Load() runs the constructors and so makes the first
// resolution. Tests of the worker call Warm() to let it resolve again and Cold() to stop it. The
// log, the backend records, the resolver script and the refusal counter belong to the process and
// not to a program, so the fixtures reset them around each test.
const char kHost[] = "s3.example.com";

class DirectorTest : public ::testing::Test {
protected:
	// Tests compare whole event lists and record counts, so leftovers of an earlier test would
	// break them.
	void SetUp() override
	{
		zt::host::ClearGlobalLog();
		zt::host::ClearBackendRecords();
		zt::host::RefuseBackends(0);
	}
	void TearDown() override
	{
		// Scripted answers would otherwise still be there for the next test that uses the same
		// host and port.
		zt::host::ClearResolverTable();
		zt::host::RefuseBackends(0);
	}
};

std::vector<std::string> Names(const std::vector<zt::host::MadeBackend> &made)
{
	std::vector<std::string> out;
	for (const auto &m : made)
		out.push_back(m.zcl_name);
	return out;
}

std::string Be(const std::string &addr, const std::string &port = "80",
	       const std::string &dir = "d1")
{
	return "s3." + dir + ".(" + addr + ":" + port + ")";
}

TEST_F(DirectorTest, EndpointTextGivesHostPortAndTls)
{
	struct Row {
		std::string endpoint, host, port;
		bool tls;
		// Only the bracketed row overrides this, to cover an IPv6 answer.
		std::string address = "192.0.2.1";
	};
	const std::vector<Row> rows = {
	    {"s3.example.com", "s3.example.com", "80", false},
	    {"http://h.example", "h.example", "80", false},
	    {"HTTP://h.example", "h.example", "80", false},
	    {"https://h.example", "h.example", "443", true},
	    {"HtTpS://h.example:8443", "h.example", "8443", true},
	    {"http://h.example:443", "h.example", "443", true},
	    {"h.example:8080", "h.example", "8080", false},
	    {"ftp://h.example:21", "ftp://h.example", "21", false},
	    {"[::1]:8443", "[::1]", "8443", false, "2001:db8::1"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.endpoint);
		zt::host::ClearBackendRecords();
		// The script is keyed by the expected host and port, so an endpoint split in another way
		// finds no answer and Load() fails.
		zt::host::SetResolverPasses(row.host, row.port, {{{row.address}}});
		DirectorSetup s;
		s.endpoint = row.endpoint;
		DirEnv env({s});
		ASSERT_EQ(env.Load(), 0) << env.prog().load_error();
		const auto made = zt::host::MadeBackends();
		ASSERT_EQ(made.size(), 1u);
		EXPECT_EQ(made[0].zcl_name, Be(row.address, row.port));
		EXPECT_EQ(made[0].hosthdr, row.host);
		EXPECT_EQ((made[0].sslflags & ZRT_BACKEND_SSL) != 0, row.tls);
		// A colon occurs only in the IPv6 address, and it selects which address field must be
		// filled and which must be empty.
		const bool v6 = row.address.find(':') != std::string::npos;
		EXPECT_EQ(v6 ? made[0].ipv6_addr : made[0].ipv4_addr, row.address);
		EXPECT_EQ(v6 ? made[0].ipv4_suckaddr : made[0].ipv6_suckaddr, "");
		EXPECT_EQ(made[0].probe_url, "");
		zt::host::ClearResolverTable();
	}
}

TEST_F(DirectorTest, EndpointTextsThatSplitAsWritten)
{
	// Port after the last colon, whatever comes before it.
	struct Row {
		std::string endpoint, host;
	};
	const std::vector<Row> rows = {{"host:", "host"}, {"[::1]", "[:"}, {"http://", ""}};
	// With an empty table each lookup fails, and the failure record shows the host that was asked
	// for.
	zt::host::SetResolverTable({});
	for (const auto &row : rows) {
		SCOPED_TRACE(row.endpoint);
		zt::host::ClearGlobalLog();
		DirectorSetup s;
		s.endpoint = row.endpoint;
		DirEnv env({s});
		EXPECT_EQ(env.Load(), -1);
		EXPECT_TRUE(HasGlobal("zmod_s3: Error, Failed to resolve " + row.host + " ("));
	}
}

TEST_F(DirectorTest, ConstructorRefusesEmptyArguments)
{
	struct Row {
		std::string bucket, region, endpoint, error;
	};
	// Each row fills one argument more than the last, which pins the order of the checks: with all
	// three empty only the bucket is reported.
	const std::vector<Row> rows = {
	    {"", "", "", "zmod_s3: Error, bucket name was empty"},
	    {"b", "", "", "zmod_s3: Error, region name was empty"},
	    {"b", "r", "", "zmod_s3: Error, endpoint name was empty"},
	};
	for (const auto &row : rows) {
		DirectorSetup s;
		s.bucket = row.bucket;
		s.region = row.region;
		s.endpoint = row.endpoint;
		DirEnv env({s});
		EXPECT_EQ(env.Load(), -1);
		EXPECT_EQ(env.prog().load_error(), row.error);
		EXPECT_EQ(env.director(), nullptr);
	}
	EXPECT_TRUE(zt::host::MadeBackends().empty());
}

// Three answers with one repeated make two backends, in the order of first appearance, and the
// repeat is not counted in the logged number either.
TEST_F(DirectorTest, ConstructionMakesOneBackendPerDistinctAddress)
{
	zt::host::SetResolverPasses(kHost, "80", {{{"192.0.2.1", "2001:db8::2", "192.0.2.1"}}});
	DirEnv env({DirectorSetup{}});
	ASSERT_EQ(env.Load(), 0);
	EXPECT_EQ(Names(zt::host::MadeBackends()),
		  (std::vector<std::string>{Be("192.0.2.1"), Be("2001:db8::2")}));
	EXPECT_TRUE(HasGlobal("zmod_s3: s3.example.com resolved to 2 endpoints"));
	EXPECT_TRUE(HasGlobal("zmod_s3: Created backend " + Be("192.0.2.1")));
	const struct director *rec = env.Record();
	EXPECT_STREQ(rec->name, "s3");
	EXPECT_STREQ(rec->zcl_name, "d1");
	EXPECT_EQ(rec->admin_health, ZDI_AH_HEALTHY);
	EXPECT_EQ(rec->gethdrs, nullptr);
}

TEST_F(DirectorTest, ConstructionFallsBackOnAnotherProgramsResolution)
{
	// Each resolution uses up one scripted pass, so the first program gets the addresses and the
	// second gets EAI_AGAIN and has to fall back on what the first one resolved.
	zt::host::SetResolverPasses("cache.example", "80",
				    {{{"192.0.2.7", "192.0.2.8"}}, {{}, EAI_AGAIN}});
	DirectorSetup s;
	s.endpoint = "cache.example";
	DirEnv first({s}, "first");
	ASSERT_EQ(first.Load(), 0);
	s.name = "d2";
	DirEnv second({s}, "second");
	ASSERT_EQ(second.Load(), 0) << second.prog().load_error();
	EXPECT_TRUE(HasGlobal("zmod_s3: Error, Failed to resolve cache.example ("));
	const auto made = Names(zt::host::MadeBackends());
	EXPECT_EQ(
	    std::vector<std::string>(made.begin() + 2, made.end()),
	    (std::vector<std::string>{Be("192.0.2.7", "80", "d2"), Be("192.0.2.8", "80", "d2")}));
	// Another port of the same host is another cache entry.
	s.endpoint = "cache.example:81";
	// Nothing is scripted for port 81, so this load would succeed only if the entry for port 80
	// were used for it.
	DirEnv third({s}, "third");
	EXPECT_EQ(third.Load(), -1);
}

TEST_F(DirectorTest, ConstructionWithoutAddressesOrCacheFails)
{
	// A failed lookup and a successful one without addresses must end the same way.
	const std::vector<ResolverPass> rows = {{{}, EAI_NONAME}, {{}, 0}};
	for (const auto &pass : rows) {
		zt::host::SetResolverPasses("nowhere.example", "80", {pass});
		DirectorSetup s;
		s.endpoint = "nowhere.example";
		DirEnv env({s});
		EXPECT_EQ(env.Load(), -1);
		EXPECT_EQ(env.prog().load_error(),
			  "zmod_s3: No endpoints resolved or found in cache, failing ZCL "
			  "initialization");
		// The object without lists answers as a director without backends.
		ASSERT_NE(env.director(), nullptr);
		const struct director *rec = env.Record();
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &env.prog());
		EXPECT_EQ(f.Resolve(rec), nullptr);
		EXPECT_FALSE(f.Healthy(rec));
		// The callback also has to cope with a missing worker and busy object when there is no
		// backend to return.
		EXPECT_EQ(rec->resolve(rec, nullptr, nullptr), nullptr);
		EXPECT_TRUE(HasGlobal("zmod_s3: Director contains no backends"));
	}
	EXPECT_TRUE(HasGlobal("zmod_s3: nowhere.example resolved to 0 endpoints"));
}

TEST_F(DirectorTest, RefusedBackendFailsConstructionAndDeletesWhatWasMade)
{
	zt::host::SetResolverPasses(kHost, "80", {{{"192.0.2.1", "192.0.2.2", "192.0.2.3"}}});
	zt::host::RefuseBackends(2);
	{
		DirEnv env({DirectorSetup{}});
		EXPECT_EQ(env.Load(), -1);
		EXPECT_EQ(env.prog().load_error(), "zmod_s3: Error, Failed to create backend");
		EXPECT_TRUE(HasGlobal("zmod_s3: Error, Failed to create backend"));
		EXPECT_EQ(EventsOf(BackendEvent::kDeleted),
			  std::vector<std::string>{Be("192.0.2.1")});
	}
	// Checked after the program is gone, so a backend still alive here would have been leaked.
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

// Warm programs re-resolve every second (test mode).
class PassTest : public DirectorTest {
protected:
	zt::host::ScopedParams mode_{s3_test::SetTestMode};

	// Warms, waits until `passes` worker passes resolved, cools.
	static void RunPasses(DirEnv &env, size_t passes, const std::string &host = kHost)
	{
		const std::string prefix = "zmod_s3: " + host + " resolved to";
		// Construction has already logged one such record, so passes are counted from the present
		// number and not from zero.
		const size_t before = CountGlobal(prefix);
		env.prog().Warm();
		EXPECT_TRUE(WaitGlobal(prefix, before + passes));
		env.prog().Cold();
	}
};

TEST_F(PassTest, SameAddressesInAnotherOrderReuseEveryBackend)
{
	zt::host::SetResolverPasses(
	    kHost, "80",
	    {{{"192.0.2.1", "192.0.2.2", "192.0.2.3"}}, {{"192.0.2.3", "192.0.2.1", "192.0.2.2"}}});
	DirEnv env({DirectorSetup{}});
	ASSERT_EQ(env.Load(), 0);
	RunPasses(env, 1);
	// The three creations come from construction; the pass adds none.
	EXPECT_EQ(EventsOf(BackendEvent::kCreated).size(), 3u);
	EXPECT_TRUE(EventsOf(BackendEvent::kDeleted).empty());
	for (const char *a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
		EXPECT_TRUE(HasGlobal(std::string("zmod_s3: Reused backend ") + Be(a))) << a;
}

TEST_F(PassTest, AddedAddressesGetBackendsAndRemovedOnesAreDeleted)
{
	zt::host::SetResolverPasses(
	    kHost, "80", {{{"192.0.2.1", "192.0.2.2"}}, {{"192.0.2.2", "192.0.2.3", "192.0.2.2"}}});
	{
		DirEnv env({DirectorSetup{}});
		ASSERT_EQ(env.Load(), 0);
		RunPasses(env, 1);
		EXPECT_EQ(
		    EventsOf(BackendEvent::kCreated),
		    (std::vector<std::string>{Be("192.0.2.1"), Be("192.0.2.2"), Be("192.0.2.3")}));
		EXPECT_EQ(EventsOf(BackendEvent::kDeleted),
			  std::vector<std::string>{Be("192.0.2.1")});
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &env.prog());
		std::vector<std::string> seen;
		// One fetch keeps its random start, so retries 0 and 1 reach both backends of the list.
		// Which comes first is random, hence the sort.
		for (unsigned r = 0; r < 2; r++) {
			f.busyobj()->retries = r;
			const struct director *be = f.Resolve(env.Record());
			ASSERT_NE(be, nullptr);
			seen.push_back(be->zcl_name);
		}
		std::sort(seen.begin(), seen.end());
		EXPECT_EQ(seen, (std::vector<std::string>{Be("192.0.2.2"), Be("192.0.2.3")}));
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

// The failing director keeps the backend it had, and a failure ends the pass before the next
// director gets its turn.
TEST_F(PassTest, FailedResolutionKeepsTheListsAndEndsThePass)
{
	zt::host::SetResolverPasses(kHost, "80", {{{"192.0.2.1"}}, {{}, EAI_AGAIN}});
	zt::host::SetResolverPasses("other.example", "80", {{{"192.0.2.5"}}, {{"192.0.2.6"}}});
	DirectorSetup second;
	second.name = "d2";
	second.endpoint = "other.example";
	DirEnv env({DirectorSetup{}, second});
	ASSERT_EQ(env.Load(), 0);
	env.prog().Warm();
	// Waits for two failures, because the first alone would not show whether that pass went on to
	// the second director. The last scripted pass repeats, so one failing entry is enough.
	EXPECT_TRUE(WaitGlobal("zmod_s3: Error, Failed to resolve s3.example.com (", 2));
	env.prog().Cold();
	// The second director waits behind the first: never re-resolved.
	EXPECT_EQ(CountGlobal("zmod_s3: other.example resolved to"), 1u);
	EXPECT_EQ(EventsOf(BackendEvent::kCreated).size(), 2u);
	EXPECT_TRUE(EventsOf(BackendEvent::kDeleted).empty());
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
			  &env.prog());
	EXPECT_TRUE(f.Healthy(env.Record()));
	const struct director *be = f.Resolve(env.Record());
	ASSERT_NE(be, nullptr);
	EXPECT_STREQ(be->zcl_name, Be("192.0.2.1").c_str());
}

// A backend refused in the middle of a pass: the backends taken over from the live list
// stay alive and unmarked, the one made for the abandoned list is deleted, and the
// next pass hands every backend on or deletes it exactly once.
TEST_F(PassTest, RefusedBackendDuringPassLeavesTheLiveListWhole)
{
	// Construction makes 1 and 2. The first pass takes both over, makes 3 and is refused 4, so
	// only 3 is deleted. The second pass answers 3 alone, which is made anew while 1 and 2 go.
	zt::host::SetResolverPasses(kHost, "80",
				    {{{"192.0.2.1", "192.0.2.2"}},
				     {{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}},
				     {{"192.0.2.3"}}});
	{
		DirEnv env({DirectorSetup{}});
		ASSERT_EQ(env.Load(), 0);
		// Counts from this call, so the two backends made at construction do not use it up.
		zt::host::RefuseBackends(2);
		RunPasses(env, 1);
		EXPECT_TRUE(HasGlobal("zmod_s3: Error, Failed to create backend"));
		EXPECT_EQ(EventsOf(BackendEvent::kDeleted),
			  std::vector<std::string>{Be("192.0.2.3")});
		EXPECT_EQ(zt::host::LiveMadeBackends(), 2);
		// The live list's backends are still the host's.
		for (unsigned r = 0; r < 2; r++) {
			zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr,
					  zt::host::Task::kDefaultWorkspace, &env.prog());
			f.busyobj()->retries = r;
			const struct director *be = f.Resolve(env.Record());
			ASSERT_NE(be, nullptr);
			EXPECT_EQ(be->admin_health, ZDI_AH_PROBE);
		}
		// A pass that keeps only a new address deletes both old backends.
		zt::host::ClearBackendRecords();
		// The records were just cleared, so the deletions read below belong to this pass alone.
		RunPasses(env, 1);
		auto deleted = EventsOf(BackendEvent::kDeleted);
		std::sort(deleted.begin(), deleted.end());
		EXPECT_EQ(deleted, (std::vector<std::string>{Be("192.0.2.1"), Be("192.0.2.2")}));
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

// Scripts three addresses whose last number equals their place in the list, so a backend's name
// shows the index that was chosen.
class ResolveTest : public DirectorTest {
protected:
	void SetUp() override
	{
		DirectorTest::SetUp();
		zt::host::SetResolverPasses(kHost, "80",
					    {{{"192.0.2.0", "192.0.2.1", "192.0.2.2"}}});
	}
};

// A seed whose first value modulo 3 is 1, as random() after srandom(seed) gives.
unsigned SeedStartingAt(unsigned start)
{
	// Tries seeds from 1 upward until the first value modulo 3 equals start; the 3 is the number
	// of addresses ResolveTest scripts. The search has drawn that value already, so the caller
	// must seed again with the result.
	for (unsigned seed = 1;; seed++) {
		srandom(seed);
		if (static_cast<unsigned long>(random()) % 3 == start)
			return seed;
	}
}

// The backend is the task's random start plus the retry count, modulo the list size. With a start
// of 1 modulo 3, retries 0 to 3 give places 1, 2, 0 and 1.
TEST_F(ResolveTest, RetriesMoveOnFromTheTasksRandomStart)
{
	DirEnv env({DirectorSetup{}});
	ASSERT_EQ(env.Load(), 0);
	const struct director *rec = env.Record();
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
			  &env.prog());
	f.bereq().SetFirstLine("GET /k HTTP/1.1");
	f.bereq().Add("Host: a.example");
	f.bereq().Add("host: b.example");
	// The start is drawn at the first Resolve() of a task, so the seed has to be set before the
	// loop.
	ZRND_SeedTestable(SeedStartingAt(1));
	std::vector<std::string> seen;
	for (unsigned r = 0; r < 4; r++) {
		f.busyobj()->retries = r;
		const struct director *be = f.Resolve(rec);
		ASSERT_NE(be, nullptr);
		seen.push_back(be->zcl_name);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{Be("192.0.2.1"), Be("192.0.2.2"), Be("192.0.2.0"),
						  Be("192.0.2.1")}));
	// Unsigned: only the Host header, replacing both, without the port.
	EXPECT_EQ(f.bereq().Lines(), std::vector<std::string>{"Host: s3.example.com"});
	// A large retry count wraps in unsigned arithmetic.
	f.busyobj()->retries = 0xFFFFFFFFu;
	const struct director *be = f.Resolve(rec);
	ASSERT_NE(be, nullptr);
	EXPECT_STREQ(be->zcl_name, Be("192.0.2.0").c_str());
}

TEST_F(ResolveTest, WithoutBusyObjectARandomBackendAndNoRequest)
{
	DirEnv env({DirectorSetup{}});
	ASSERT_EQ(env.Load(), 0);
	const struct director *rec = env.Record();
	std::vector<std::string> seen;
	// With even odds, the chance that 60 draws miss one of the three backends is below one in a
	// billion.
	for (int i = 0; i < 60; i++) {
		const struct director *be = rec->resolve(rec, nullptr, nullptr);
		ASSERT_NE(be, nullptr);
		seen.push_back(be->zcl_name);
	}
	std::sort(seen.begin(), seen.end());
	seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
	EXPECT_EQ(seen.size(), 3u);
	// Starts at a value other than zero so that the check shows the callback wrote to it; a null
	// pointer has to be accepted as well.
	double changed = 5;
	EXPECT_EQ(rec->healthy(rec, nullptr, &changed), 1u);
	EXPECT_EQ(changed, 0);
	EXPECT_EQ(rec->healthy(rec, nullptr, nullptr), 1u);
}

TEST_F(ResolveTest, WithKeysTheRequestIsSignedAtTheWallClock)
{
	DirectorSetup s;
	s.key = s3_test::kKey;
	s.key_id = s3_test::kKeyId;
	DirEnv env({s});
	ASSERT_EQ(env.Load(), 0);
	zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
			  &env.prog());
	f.bereq().SetFirstLine("GET /k HTTP/1.1");
	// This is 24 May 2013, far from the present, so a signature dated by the task's clock would
	// show in x-amz-date.
	f.SetNow(1369353600);
	ASSERT_NE(f.Resolve(env.Record()), nullptr);
	const std::string auth = f.bereq().Get("Authorization").value_or("");
	EXPECT_EQ(
	    auth.rfind(std::string("AWS4-HMAC-SHA256 Credential=") + s3_test::kKeyId + "/", 0), 0u)
	    << auth;
	// Not the task's time: the wall clock's date.
	char today[16];
	const time_t now = time(nullptr);
	struct tm tm;
	gmtime_r(&now, &tm);
	strftime(today, sizeof today, "%Y%m%d", &tm);
	EXPECT_EQ(f.bereq().Get("x-amz-date").value_or("").substr(0, 8), today);
	// The closing comma is part of the search text, so the test also fails if a further header is
	// signed after x-amz-date.
	EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
		  std::string::npos);

	// The director verifies what it signed.
	s3_test::Request r;
	r.url = "/k";
	r.headers = f.bereq().Lines();
	zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &env.prog());
	t.req().SetFirstLine("GET /k HTTP/1.1");
	for (const auto &h : r.headers)
		t.req().Add(h);
	t.SetBody({}, REQ_BODY_NONE);
	// Puts the request's arrival next to the signing time, well within the 60 seconds of skew
	// allowed below.
	t.request()->t_first = static_cast<double>(now);
	EXPECT_EQ(S3_FN(director_verify)(t.ctx(), env.director(), 60), 1);
	zt::host::Task bad(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &env.prog());
	// The same headers on another path: the path is part of what is signed, so the signature no
	// longer fits.
	bad.req().SetFirstLine("GET /other HTTP/1.1");
	for (const auto &h : r.headers)
		bad.req().Add(h);
	bad.SetBody({}, REQ_BODY_NONE);
	bad.request()->t_first = static_cast<double>(now);
	EXPECT_EQ(S3_FN(director_verify)(bad.ctx(), env.director(), 60), 0);
	EXPECT_FALSE(bad.LogTexts(SLT_ZCL_Error).empty());
	EXPECT_EQ(bad.LogTexts(SLT_ZCL_Error)[0].rfind("zmod_s3: Error, director.verify: ", 0), 0u);
}

// Makes three allocations fail in turn. The two on the task's workspace fail the task itself,
// while running out of thread workspace during signing is only logged; in each case no backend is
// returned.
TEST_F(ResolveTest, TaskAndSigningFailuresRefuseTheBackend)
{
	DirectorSetup s;
	s.key = s3_test::kKey;
	s.key_id = s3_test::kKeyId;
	DirEnv env({s});
	ASSERT_EQ(env.Load(), 0);
	struct Row {
		// Bytes left free in the task's and the thread's workspace; -1 leaves that workspace as it
		// is.
		int ws_left, aws_left;
		std::string failure, logged;
	};
	const std::vector<Row> rows = {
	    {0, -1, "zmod_s3: Error, failed to get priv_task", ""},
	    {32, -1, "zmod_s3: Error, failed to allocate task on workspace", ""},
	    {-1, 0, "", "zmod_s3: Error, Out of thread workspace"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.failure + row.logged);
		zt::host::ClearGlobalLog();
		zt::host::Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, zt::host::Task::kDefaultWorkspace,
				  &env.prog());
		f.bereq().SetFirstLine("GET /k HTTP/1.1");
		if (row.ws_left >= 0)
			f.WsLeave(static_cast<unsigned>(row.ws_left));
		if (row.aws_left >= 0)
			f.AwsLeave(static_cast<unsigned>(row.aws_left));
		EXPECT_EQ(f.Resolve(env.Record()), nullptr);
		if (!row.failure.empty()) {
			ASSERT_EQ(f.failures().size(), 1u);
			EXPECT_EQ(f.failures()[0], row.failure);
		} else {
			EXPECT_FALSE(f.failed());
			EXPECT_TRUE(HasGlobal(row.logged));
			// A request that could not be signed must not be left with an Authorization header.
			EXPECT_FALSE(f.bereq().Get("Authorization").has_value());
		}
	}
}

}  // namespace
