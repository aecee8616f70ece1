// Directors following a livedns DNS group (answered by a scripted DNS server on loopback
// inside a private namespace) or a nodes peer-list group (a watched file), with the
// three modules loaded as the host loads them.
#include <algorithm>
#include <signal.h>

#include <atomic>

#include "dns/dns_env.h"
#include "follow_fixture.h"
#include "temp_dir.h"

namespace dmtest {
namespace {

namespace dns = zt::testing::dns;

// Tasks on eight threads resolve through the director while `change` runs; how many
// resolved to a backend. The change starts once every thread has tried once: a quick
// change on a busy machine is otherwise over before any thread has been scheduled.
int ResolveOnThreads(Follower &f, const std::function<void()> &change)
{
	// Atomics, because the workers and the calling thread share them without a lock.
	constexpr int kThreads = 8;
	std::atomic<bool> stop{false};
	std::atomic<int> running{0};
	std::atomic<int> resolved{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&] {
			// The first pass runs whatever `stop` says, so each thread makes at least one resolve
			// even when `change` returns at once.
			for (bool first = true; first || !stop.load(); first = false) {
				auto fetch = f.NewFetch();
				if (fetch->Resolve(f.dir()) != nullptr)
					resolved++;
				// Raised after the first resolve rather than at thread start, so a count of 8
				// means eight resolves are done, not merely eight threads created.
				if (first)
					running++;
			}
		});
	while (running.load() < kThreads)
		std::this_thread::yield();
	change();
	// Set only once `change` has returned, so the threads keep resolving for its whole length. The
	// joins must come before the return: the threads use these locals by reference, and the count
	// is final only when they have ended.
	stop = true;
	for (auto &t : threads)
		t.join();
	return resolved.load();
}

// Each case runs its calls inside zcl_init, so a misuse shows as a failed load, and the exact
// error text tells which check refused it.
TEST(Subscribe, MisuseIsReported)
{
	using Call = std::function<void(ZRT_CTX, struct zmod_dirmux_director *)>;
	// Declared ahead of the table because two of the lambdas hold it by reference and run later,
	// inside Load().
	Backend be("static");
	struct Case {
		const char *what;
		Call call;
		const char *error;
	};
	const Case cases[] = {
	    {"null tag", [](ZRT_CTX c, auto *d) { Subscribe(c, d, nullptr); },
	     "dirmux: Tag was empty"},
	    {"empty tag", [](ZRT_CTX c, auto *d) { Subscribe(c, d, ""); }, "dirmux: Tag was empty"},
	    {"static entries",
	     [&](ZRT_CTX c, auto *d) {
		     // Value-initialised, so the fields not set below are zero and valid_hash says that no
		     // hash is given. The last case makes the same two calls in the opposite order, since
		     // both orders must be refused.
		     struct zmod_director_add_backend_arg a = {};
		     a.be = be.dir();
		     a.weight = 1;
		     a.priority = 1;
		     F().add_backend(c, d, &a);
		     Subscribe(c, d, "ADNS:g");
	     },
	     "dirmux: mixing static and dynamic backends"},
	    {"twice",
	     [](ZRT_CTX c, auto *d) {
		     // The group exists and this first call is accepted, so the error can only come from
		     // the second.
		     Subscribe(c, d, "ADNS:g");
		     Subscribe(c, d, "ADNS:g");
	     },
	     "dirmux: already subscribed to a tag"},
	    {"other prefix", [](ZRT_CTX c, auto *d) { Subscribe(c, d, "DNS:g"); },
	     "Illegal dirmux subscribe type"},
	    {"unknown DNS group", [](ZRT_CTX c, auto *d) { Subscribe(c, d, "ADNS:nosuch"); },
	     "dirmux: Failed to subscribe to tag (Unknown tag)"},
	    {"unknown peer group", [](ZRT_CTX c, auto *d) { Subscribe(c, d, "NODES:nosuch"); },
	     "dirmux: Failed to subscribe to tag (Unknown tag)"},
	    {"static after subscribing",
	     [&](ZRT_CTX c, auto *d) {
		     Subscribe(c, d, "ADNS:g");
		     struct zmod_director_add_backend_arg a = {};
		     a.be = be.dir();
		     a.weight = 1;
		     a.priority = 1;
		     F().add_backend(c, d, &a);
	     },
	     "dirmux: mixing static and dynamic backends"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new Follower for each case, so no subscription or backend left by one case can change
		// the error of the next.
		Follower f;
		// Created in every case, including those that name another tag, so "ADNS:g" is a good tag
		// and only "nosuch" is unknown.
		f.DnsGroup("g", "192.0.2.1:80");
		f.Director(c.call);
		EXPECT_EQ(f.program().Load(), -1);
		EXPECT_EQ(f.program().load_error(), c.error);
	}
}

TEST(Subscribe, OnlyInZclInit)
{
	Follower f;
	f.DnsGroup("g", "192.0.2.1:80");
	// No setup call, so the director loads with neither backends nor a subscription.
	f.Director({});
	ASSERT_EQ(f.program().Load(), 0);
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &f.program());
	Subscribe(t.ctx(), f.d(), "ADNS:g");
	EXPECT_EQ(t.failures(), std::vector<std::string>{"dirmux: Can only subscribe in zcl_init"});
	// The same call on the same director now passes in an init task. It also shows that the
	// refused call left nothing behind, or this one would fail as already subscribed.
	Task init(ZCL_MET_INIT, Task::kDefaultWorkspace, &f.program());
	Subscribe(init.ctx(), f.d(), "ADNS:g");
	EXPECT_FALSE(init.failed());
}

// A refused tag leaves the director unsubscribed: a later subscription is not "already".
TEST(Subscribe, RefusedTagClearsTheSubscription)
{
	Follower f;
	f.DnsGroup("g", "192.0.2.1:80");
	f.Director(
	    [](ZRT_CTX c, struct zmod_dirmux_director *d) { Subscribe(c, d, "ADNS:nosuch"); });
	EXPECT_EQ(f.program().Load(), -1);
	// The director is still there after the failed load, so the retry goes to the very object that
	// was refused, from a second init task.
	Task t(ZCL_MET_INIT, Task::kDefaultWorkspace, &f.program());
	Subscribe(t.ctx(), f.d(), "ADNS:g");
	// The streamed text is evaluated only when the check fails, so failures()[0] is read only if
	// there is a failure to read.
	EXPECT_FALSE(t.failed()) << t.failures()[0];
}

// Both modules define set_default_port; loaded into one process, each table reaches its
// own.
TEST(Subscribe, EachModuleBindsItsOwnDefaultPort)
{
	Follower f;
	ASSERT_EQ(f.program().Load(), 0);
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &f.program());
	// An empty port makes each function fail with its own wording. Were both names bound to one
	// module, the two messages would be the same.
	Livedns().Fn<td_livedns_set_default_port>("set_default_port")(t.ctx(), "");
	Nodes().Fn<td_nodes_set_default_port>("set_default_port")(t.ctx(), "");
	EXPECT_EQ(t.failures(), (std::vector<std::string>{"zmod_livedns: port was empty",
							  "nodes: Port was empty"}));
}

class DnsFollow : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Skipping in SetUp() also keeps the test body from running, so no test gets as far as a
		// null responder_.
		if (!dns::DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << dns::DnsEnvProblem();
		zt::host::ResetParams();
		responder_ = std::make_unique<dns::Responder>();
		responder_->Set("web.test", dns::kA, {{dns::kA, "192.0.2.1", 30}});
	}
	// The group "g" on web.test:8080 by DNS only, one endpoint per address.
	void Configure(Follower &f)
	{
		f.InTask([&](ZRT_CTX ctx) {
			auto rule = [&](const char *member, const char *value) {
				// All three setters are fetched through the ipv_rule type, which works only while
				// their signatures agree.
				Livedns().Fn<td_livedns_dns_group_set_ipv_rule>(member)(
				    ctx, f.group(), Livedns().Enum(value));
			};
			rule("dns_group_set_mode_rule", "dns");
			rule("dns_group_set_ipv_rule", "ipv4");
			rule("dns_group_set_nsswitch_rule", "dns_only");
		});
	}
	// Outlives the Follower, which is a local of each test body and so is destroyed before the
	// fixture's members.
	std::unique_ptr<dns::Responder> responder_;
};

TEST_F(DnsFollow, DnsChangeShowsInTheNextDirmuxCall)
{
	Follower f;
	f.DnsGroup("g", "web.test:8080");
	f.SubscribedDirector("ADNS:g");
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	// The group exists only once the program is loaded, and its rules are set before warming and
	// the first refresh.
	Configure(f);
	f.program().Warm();
	f.RefreshDns();
	// One fetch serves all the resolves below, so the test covers a task that has already used the
	// old backends and must move to the new ones.
	auto fetch = f.NewFetch();
	// A pass already under way when the answer changes may still bring the old one.
	auto resolve_after_refresh = [&](const std::string &want) {
		std::string got;
		// Stops at the first match, or after 20 refreshes returns the last name seen, so that a
		// failure prints what the director really gave.
		for (int i = 0; i < 20 && got != want; i++) {
			f.RefreshDns();
			got = Name(fetch->Resolve(f.dir()));
		}
		return got;
	};
	EXPECT_EQ(resolve_after_refresh("dirmux.d.(sa4:192.0.2.1:8080)"),
		  "dirmux.d.(sa4:192.0.2.1:8080)");
	responder_->Set("web.test", dns::kA, {{dns::kA, "192.0.2.2", 30}});
	EXPECT_EQ(resolve_after_refresh("dirmux.d.(sa4:192.0.2.2:8080)"),
		  "dirmux.d.(sa4:192.0.2.2:8080)");
	// Searched rather than compared whole, because the number of refreshes, and so of log lines,
	// depends on timing.
	const auto log = fetch->LogTexts(SLT_ZCL_Log);
	EXPECT_NE(std::find(log.begin(), log.end(), "dirmux: Refreshing backends for task"),
		  log.end());
	fetch.reset();
	f.program().Cold();
}

// Tasks on eight threads resolve through the director while DNS answers change.
TEST_F(DnsFollow, TasksResolveWhileTheGroupChanges)
{
	Follower f;
	f.DnsGroup("g", "web.test:8080");
	f.SubscribedDirector("ADNS:g");
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	Configure(f);
	f.program().Warm();
	f.RefreshDns();
	EXPECT_GT(ResolveOnThreads(f,
				   [&] {
					   // The first address cycles through .10, .11, .12 and round again, so every
					   // step changes the group, while .99 is in each answer and stays a member
					   // throughout. Even steps refresh with "cache", odd ones with "info".
					   for (int i = 0; i < 6; i++) {
						   const std::string a =
						       "192.0.2." + std::to_string(10 + i % 3);
						   responder_->Set("web.test", dns::kA,
								   {{dns::kA, a, 30},
								    {dns::kA, "192.0.2.99", 30}});
						   f.RefreshDns(i % 2 ? "info" : "cache");
					   }
				   }),
		  0);
	f.program().Cold();
}

// The director is destroyed while its group lives on and is updated again: the library
// must not call it any more (ASan sees a call into the freed object).
TEST_F(DnsFollow, NoUpdateReachesADestroyedDirector)
{
	Follower f;
	f.DnsGroup("g", "web.test:8080");
	// Loaded without a director. The one under test is built by hand below, so that the test can
	// destroy it while the program and its group live on.
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	Configure(f);
	{
		Task init(ZCL_MET_INIT, Task::kDefaultWorkspace, &f.program());
		F().init_(init.ctx(), &f.d(), f.program().Name("gone"), F().E("hash"));
		Subscribe(init.ctx(), f.d(), "ADNS:g");
		ASSERT_FALSE(init.failed());
	}
	f.program().Warm();
	f.RefreshDns();
	// Proves that updates did reach this director; without it, the silence checked at the end
	// would mean nothing.
	EXPECT_EQ(f.WaitResolve("dirmux.gone.(sa4:192.0.2.1:8080)"),
		  "dirmux.gone.(sa4:192.0.2.1:8080)");
	// Cleared just before the director goes, so the count starts at its destruction: 2 events
	// here, and still 2 after the next refresh.
	zt::host::ClearBackendRecords();
	F().fini(&f.d());
	ASSERT_EQ(zt::host::BackendEvents().size(), 2u);  // deleted, then freed
	// An address not seen before, for which a director still subscribed would have to create a
	// backend, and that would be a third event.
	responder_->Set("web.test", dns::kA, {{dns::kA, "192.0.2.3", 30}});
	f.RefreshDns();
	EXPECT_EQ(zt::host::BackendEvents().size(), 2u);
	f.program().Cold();
}

// dnsmasq answering web.e2e from an added hosts file, which SIGHUP makes it read again.
class DnsmasqFollow : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!dns::Dnsmasq::Problem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << dns::Dnsmasq::Problem();
		zt::host::ResetParams();
		// Written before dnsmasq starts, so its first read already finds the name.
		WriteFile(hosts_, "192.0.2.61 web.e2e\n");
		dnsmasq_ = std::make_unique<dns::Dnsmasq>(std::vector<std::string>{
		    "--addn-hosts=" + hosts_, "--local=/e2e/", "--local-ttl=30"});
		// The test later passes this pid to kill(), where -1 would signal every process it is
		// allowed to. A fatal failure here keeps the body from running.
		ASSERT_GE(dnsmasq_->pid(), 0);
	}
	// Must stay the first member: hosts_ is initialised from it.
	zt::testing::TempDir tmp_{"dirmux_dnsmasq"};
	std::string hosts_ = tmp_.file("hosts");
	std::unique_ptr<dns::Dnsmasq> dnsmasq_;  // ends before the hosts file goes
};

TEST_F(DnsmasqFollow, HostsFileChangeReachesTheDirector)
{
	Follower f;
	f.DnsGroup("g", "web.e2e:8080");
	f.SubscribedDirector("ADNS:g");
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	f.InTask([&](ZRT_CTX ctx) {
		Livedns().Fn<td_livedns_dns_group_set_nsswitch_rule>("dns_group_set_nsswitch_rule")(
		    ctx, f.group(), Livedns().Enum("dns_only"));
	});
	f.program().Warm();
	auto resolve_after_refresh = [&](const std::string &want) {
		std::string got;
		// At most 100 tries with 50 ms between them, about five seconds of sleeping, as dnsmasq
		// rereads its file some time after the signal.
		for (int i = 0; i < 100 && got != want; i++) {
			f.RefreshDns();
			got = f.WaitResolve(want.substr(0, 0));
			if (got != want)
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		return got;
	};
	EXPECT_EQ(resolve_after_refresh("dirmux.d.(sa4:192.0.2.61:8080)"),
		  "dirmux.d.(sa4:192.0.2.61:8080)");
	// The file has to be complete before the signal, or dnsmasq could read the old address again
	// and get no further prompt.
	WriteFile(hosts_, "192.0.2.62 web.e2e\n");
	ASSERT_EQ(kill(dnsmasq_->pid(), SIGHUP), 0);
	EXPECT_EQ(resolve_after_refresh("dirmux.d.(sa4:192.0.2.62:8080)"),
		  "dirmux.d.(sa4:192.0.2.62:8080)");
	f.program().Cold();
}

class PeerFollow : public ::testing::Test {
protected:
	zt::testing::TempDir tmp_{"dirmux_peers"};
	std::string path_ = tmp_.file("peers.conf");
};

TEST_F(PeerFollow, FileChangeShowsInTheNextDirmuxCall)
{
	WriteFile(path_, "one = 192.0.2.31:8080\n");
	Follower f;
	f.PeerGroup("p", path_);
	f.SubscribedDirector("NODES:p");
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	f.program().Warm();
	EXPECT_EQ(f.WaitResolve("dirmux.d.one"), "dirmux.d.one");
	// Resolves before and after the file changes, to show that a task under way follows the new
	// list too.
	auto fetch = f.NewFetch();
	EXPECT_EQ(Name(fetch->Resolve(f.dir())), "dirmux.d.one");
	WriteFile(path_, "two = 192.0.2.32:8080\n");
	// Waits on other fetches until the new list has arrived; only then is the older fetch asked
	// again.
	EXPECT_EQ(f.WaitResolve("dirmux.d.two"), "dirmux.d.two");
	EXPECT_EQ(Name(fetch->Resolve(f.dir())), "dirmux.d.two");
	// Two resolves but a single line: the refresh is logged once, for the change, and not on every
	// resolve.
	EXPECT_EQ(fetch->LogTexts(SLT_ZCL_Log),
		  std::vector<std::string>{"dirmux: Refreshing backends for task"});
	fetch.reset();
	f.program().Cold();
}

TEST_F(PeerFollow, TasksResolveWhileTheFileChanges)
{
	WriteFile(path_, "a = 192.0.2.41:80\nb = 192.0.2.42:80\n");
	Follower f;
	f.PeerGroup("p", path_);
	f.SubscribedDirector("NODES:p");
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	f.program().Warm();
	ASSERT_NE(f.WaitResolve(""), "");
	EXPECT_GT(ResolveOnThreads(
		      f,
		      [&] {
			      // Peer "a" stays in every version while the second entry goes from n0 at .50 to
			      // n4 at .54, so each write removes one peer and adds another.
			      for (int i = 0; i < 5; i++) {
				      const std::string last = "n" + std::to_string(i);
				      WriteFile(path_, "a = 192.0.2.41:80\n" + last +
							   " = 192.0.2.5" + std::to_string(i) +
							   ":80\n");
				      // Gives the watcher time to notice each version, and the threads time to
				      // resolve against it, before the next overwrites it.
				      std::this_thread::sleep_for(std::chrono::milliseconds(100));
			      }
		      }),
		  0);
	f.program().Cold();
}

// The peer-list subscription is withdrawn with the director; a second director on the
// same group shows when the change has been delivered.
TEST_F(PeerFollow, NoUpdateReachesADestroyedDirector)
{
	WriteFile(path_, "one = 192.0.2.31:8080\n");
	Follower f;
	f.PeerGroup("p", path_);
	f.SubscribedDirector("NODES:p");
	ASSERT_EQ(f.program().Load(), 0) << f.program().load_error();
	struct zmod_dirmux_director *gone = nullptr;
	{
		Task init(ZCL_MET_INIT, Task::kDefaultWorkspace, &f.program());
		F().init_(init.ctx(), &gone, f.program().Name("gone"), F().E("hash"));
		Subscribe(init.ctx(), gone, "NODES:p");
		ASSERT_FALSE(init.failed());
	}
	f.program().Warm();
	EXPECT_EQ(f.WaitResolve("dirmux.d.one"), "dirmux.d.one");
	F().fini(&gone);
	WriteFile(path_, "two = 192.0.2.32:8080\n");
	// The director "d" having moved to "two" shows that the change was delivered, so the check
	// below does not merely run too early.
	EXPECT_EQ(f.WaitResolve("dirmux.d.two"), "dirmux.d.two");
	// "dirmux.gone.two" is the name a backend would carry if the destroyed director had still
	// taken the update.
	for (const auto &e : zt::host::BackendEvents())
		EXPECT_NE(e.zcl_name, "dirmux.gone.two");
	f.program().Cold();
}

}  // namespace
}  // namespace dmtest
