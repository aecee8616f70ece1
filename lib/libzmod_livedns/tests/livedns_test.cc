// The livedns module through its function table: what each setter and default
// refuses, the group's tag, the TLS flag the library is given, and what monitors show.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "dns/dns_env.h"
#include "livedns_fixture.h"

namespace ldtest {
namespace {

namespace dns = zt::testing::dns;
using Call = std::function<void(ZRT_CTX, struct zmod_livedns_dns_group *)>;

// Each test calls the module's functions by name, mostly inside a task of a loaded test program,
// and compares the failure texts that the task collected with an exact list. The plain tests need
// no name server, as their group is built from an address literal. Those on the LivednsDns fixture
// publish an answer on a responder, set the group up, subscribe, warm the program, then change the
// answer and refresh. What comes out is read from a direct library subscription or from a
// monitor's texts. They withdraw that subscription before they take the program cold.
TEST(Livedns, TableIsInItsOrder)
{
	const std::vector<std::string> want = {"dns_group__init",
					       "dns_group__fini",
					       "dns_group_set_host",
					       "dns_group_set_port",
					       "dns_group_set_ttl",
					       "dns_group_set_ipv_rule",
					       "dns_group_set_ttl_rule",
					       "dns_group_set_port_rule",
					       "dns_group_set_mode_rule",
					       "dns_group_set_update_rule",
					       "dns_group_set_nsswitch_rule",
					       "dns_group_set_hash_rule",
					       "dns_group_set_backend_template",
					       "dns_group_set_probe_template",
					       "dns_group_refresh",
					       "dns_group_get_tag",
					       "set_default_port",
					       "set_default_ttl",
					       "set_default_ipv_rule",
					       "set_default_ttl_rule",
					       "set_default_port_rule",
					       "set_default_mode_rule",
					       "set_default_update_rule",
					       "set_default_nsswitch_rule",
					       "set_default_hash_rule",
					       "set_default_backend_template",
					       "set_default_probe_template",
					       "monitor__init",
					       "monitor__fini",
					       "monitor_subscribe",
					       "monitor_unsubscribe",
					       "monitor_get_info",
					       "monitor_get_new_info",
					       "monitor_get_present_info",
					       "monitor_get_updated_info",
					       "monitor_get_removed_info",
					       "monitor_get_ttl"};
	// Vector equality covers length, spelling and position, so a member that is added, dropped,
	// renamed or swapped with its neighbour fails here.
	EXPECT_EQ(Mod().Members(), want);
}

// Literal cases come first, then four generated for each rule, and all of them run in sequence
// against one group. A setting that one case gets accepted is therefore still in place when the
// next case runs.
TEST(Livedns, SettersAndDefaultsRefuseBadArguments)
{
	// The backend, the balancer over it, the probe and the long host are declared ahead of the
	// group. Destruction runs in reverse, so they are still alive while the group is torn down.
	zt::host::Backend plain("plain");
	zt::host::LoadBalancer lb("lb", {plain.dir()});
	struct zrt_backend_probe probe = {};
	probe.magic = ZRT_BACKEND_PROBE_MAGIC;
	probe.url = "/";
	const std::string long_host(1025, 'h');
	using Rule = td_livedns_dns_group_set_ipv_rule;
	using DefaultRule = td_livedns_set_default_ipv_rule;
	// `what` is a bare pointer, so the text it names must live as long as the case list. `error`
	// is the whole failure expected, compared character for character.
	struct Case {
		const char *what;
		Call call;
		const char *error;  // nullptr: accepted
	};
	std::vector<Case> cases = {
	    {"host null",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_host>("dns_group_set_host")(c, g, nullptr);
	     },
	     "zmod_livedns: host was empty"},
	    {"host empty",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_host>("dns_group_set_host")(c, g, "");
	     },
	     "zmod_livedns: host was empty"},
	    {"host 1025",
	     [&](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_host>("dns_group_set_host")(c, g,
									     long_host.c_str());
	     },
	     "zmod_livedns: dns_group configuration failed (Invalid host)"},
	    {"host 1024",
	     [&](ZRT_CTX c, auto *g) {
		     // Dropping one character gives 1025 - 1 = 1024, which is accepted, while 1025 above
		     // is refused: the two cases pin the limit from both sides. The temporary string lives
		     // until the call has returned, so its c_str() is good for that long.
		     Fn<td_livedns_dns_group_set_host>("dns_group_set_host")(
			 c, g, long_host.substr(1).c_str());
	     },
	     nullptr},
	    {"port empty",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_port>("dns_group_set_port")(c, g, "");
	     },
	     "zmod_livedns: port was empty"},
	    {"port bad",
	     [](ZRT_CTX c, auto *g) {
		     // A port that is not empty gets past the "port was empty" refusal and fails as
		     // configuration instead, hence the different text.
		     Fn<td_livedns_dns_group_set_port>("dns_group_set_port")(c, g,
									     "no-such-service");
	     },
	     "zmod_livedns: dns_group configuration failed (Invalid port)"},
	    {"ttl 0.5s",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_ttl>("dns_group_set_ttl")(c, g, 0.5);
	     },
	     "zmod_livedns: ttl must be >= 1s"},
	    {"ttl 1s",
	     [](ZRT_CTX c, auto *g) {
		     // Exactly on the bound: the rule is >= 1s, so 1.0 passes where 0.5 did not.
		     Fn<td_livedns_dns_group_set_ttl>("dns_group_set_ttl")(c, g, 1.0);
	     },
	     nullptr},
	    {"backend null",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_backend_template>(
			 "dns_group_set_backend_template")(c, g, nullptr);
	     },
	     "zmod_livedns: backend was empty"},
	    {"backend director",
	     [&](ZRT_CTX c, auto *g) {
		     // A director that is not null but is no plain backend, so the refusal has to come
		     // from its kind and not from the empty check.
		     Fn<td_livedns_dns_group_set_backend_template>(
			 "dns_group_set_backend_template")(c, g, lb.dir());
	     },
	     "zmod_livedns: only ZCL backends can be used as a backend template"},
	    {"backend plain",
	     [&](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_backend_template>(
			 "dns_group_set_backend_template")(c, g, plain.dir());
	     },
	     nullptr},
	    {"probe null",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_probe_template>("dns_group_set_probe_template")(
			 c, g, nullptr);
	     },
	     "zmod_livedns: probe was empty"},
	    {"probe",
	     [&](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_set_probe_template>("dns_group_set_probe_template")(
			 c, g, &probe);
	     },
	     nullptr},
	    {"layer null",
	     [](ZRT_CTX c, auto *g) {
		     Fn<td_livedns_dns_group_refresh>("dns_group_refresh")(c, g, nullptr, 0);
	     },
	     "zmod_livedns: layer was empty"},
	    {"default port empty",
	     [](ZRT_CTX c, auto *) { Fn<td_livedns_set_default_port>("set_default_port")(c, ""); },
	     "zmod_livedns: port was empty"},
	    {"default port bad",
	     [](ZRT_CTX c, auto *) {
		     Fn<td_livedns_set_default_port>("set_default_port")(c, "no-such-service");
	     },
	     "zmod_livedns: Default configuration failed (Invalid port)"},
	    {"default port",
	     [](ZRT_CTX c, auto *) {
		     Fn<td_livedns_set_default_port>("set_default_port")(c, "8080");
	     },
	     nullptr},
	    {"default ttl 0.5s",
	     [](ZRT_CTX c, auto *) { Fn<td_livedns_set_default_ttl>("set_default_ttl")(c, 0.5); },
	     "zmod_livedns: ttl must be >= 1s"},
	    {"default ttl 1s",
	     [](ZRT_CTX c, auto *) { Fn<td_livedns_set_default_ttl>("set_default_ttl")(c, 1.0); },
	     nullptr},
	    {"default backend null",
	     [](ZRT_CTX c, auto *) {
		     Fn<td_livedns_set_default_backend_template>("set_default_backend_template")(
			 c, nullptr);
	     },
	     "zmod_livedns: backend was empty"},
	    {"default backend director",
	     [&](ZRT_CTX c, auto *) {
		     Fn<td_livedns_set_default_backend_template>("set_default_backend_template")(
			 c, lb.dir());
	     },
	     "zmod_livedns: only ZCL backends can be used as a backend template"},
	    {"default probe null",
	     [](ZRT_CTX c, auto *) {
		     Fn<td_livedns_set_default_probe_template>("set_default_probe_template")(
			 c, nullptr);
	     },
	     "zmod_livedns: probe was empty"},
	    {"default probe",
	     [&](ZRT_CTX c, auto *) {
		     Fn<td_livedns_set_default_probe_template>("set_default_probe_template")(
			 c, &probe);
	     },
	     nullptr},
	};
	// Every rule setter and default refuses an empty rule and takes one of its values.
	const std::vector<std::pair<std::string, const char *>> rules = {
	    {"ipv_rule", "all"},
	    {"ttl_rule", "lessthan"},
	    {"port_rule", "force"},
	    {"mode_rule", "srv"},
	    {"update_rule", "ignore_empty"},
	    {"nsswitch_rule", "files_first"},
	    {"hash_rule", "service"}};
	// The cases keep c_str() pointers into these strings. A list never moves its elements as it
	// grows; a vector could reallocate and leave the earlier pointers dangling.
	std::list<std::string> names;
	for (const auto &[rule, value] : rules) {
		// For {"ipv_rule", "all"} the two names become "dns_group_set_ipv_rule" and
		// "set_default_ipv_rule".
		const char *set = names.emplace_back("dns_group_set_" + rule).c_str();
		const char *def = names.emplace_back("set_default_" + rule).c_str();
		// C++17 does not let a lambda capture a structured binding, so the value goes through an
		// ordinary variable.
		const char *v = value;
		// The function type of the ipv rule is used for all seven rule setters, and DefaultRule
		// likewise for the defaults. That holds only while they share one signature; a rule with
		// another signature needs its own cases.
		cases.push_back({set, [set](ZRT_CTX c, auto *g) { Fn<Rule>(set)(c, g, nullptr); },
				 "zmod_livedns: rule was empty"});
		cases.push_back(
		    {set, [set, v](ZRT_CTX c, auto *g) { Fn<Rule>(set)(c, g, E(v)); }, nullptr});
		cases.push_back({def,
				 [def](ZRT_CTX c, auto *) { Fn<DefaultRule>(def)(c, nullptr); },
				 "zmod_livedns: rule was empty"});
		cases.push_back(
		    {def, [def, v](ZRT_CTX c, auto *) { Fn<DefaultRule>(def)(c, E(v)); }, nullptr});
	}
	Group group("192.0.2.1:80");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new task for each case keeps the failures apart: what comes back belongs to this call
		// alone.
		const auto failures = group.Run([&](ZRT_CTX ctx) { c.call(ctx, group.g()); });
		const std::vector<std::string> want = c.error == nullptr
							  ? std::vector<std::string>{}
							  : std::vector<std::string>{c.error};
		// The whole list is compared, so an accepted call must report nothing and a refused one
		// must report exactly once.
		EXPECT_EQ(failures, want);
	}
}

// The task is made by hand here because the two results have to be compared, and the workspace
// cut, within one and the same task.
TEST(Livedns, TagIsAdnsAndTheName)
{
	Group group("192.0.2.1:80");
	auto get = Fn<td_livedns_dns_group_get_tag>("dns_group_get_tag");
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &group.program());
	const char *a = get(t.ctx(), group.g());
	const char *b = get(t.ctx(), group.g());
	EXPECT_STREQ(a, "ADNS:g");
	EXPECT_STREQ(b, "ADNS:g");
	// Equal text at different addresses: each call builds its own copy instead of handing out a
	// shared string.
	EXPECT_NE(a, b);
	// "ADNS:g" takes 6 characters and a terminator, 7 bytes, which do not fit in the 3 that are
	// left. The getter must then return null and fail the task.
	t.WsLeave(3);
	EXPECT_EQ(get(t.ctx(), group.g()), nullptr);
	// A single entry also proves that the two calls before the cut reported nothing.
	EXPECT_EQ(t.failures(), std::vector<std::string>{"zmod_livedns: out of workspace"});
}

TEST(Livedns, MonitorMisuse)
{
	Group group("192.0.2.1:80");
	auto sub = Fn<td_livedns_monitor_subscribe>("monitor_subscribe");
	EXPECT_EQ(group.Run([&](ZRT_CTX c) { sub(c, group.m(), ""); }),
		  std::vector<std::string>{"zmod_livedns: dns_group was empty"});
	EXPECT_EQ(group.Run([&](ZRT_CTX c) { sub(c, group.m(), nullptr); }),
		  std::vector<std::string>{"zmod_livedns: dns_group was empty"});
	// The tag has the right form but names no group, so it passes the empty check and is refused
	// at the lookup.
	EXPECT_EQ(group.Run([&](ZRT_CTX c) { sub(c, group.m(), "ADNS:nosuch"); }),
		  std::vector<std::string>{"zmod_livedns: failed to subscribe (Unknown tag)"});
	EXPECT_EQ(group.Run([&](ZRT_CTX c) {
		// None of the subscriptions above succeeded, so this reads a monitor that watches nothing:
		// the TTL is 0 and that is no failure.
		EXPECT_EQ(Fn<td_livedns_monitor_get_ttl>("monitor_get_ttl")(c, group.m()), 0.0);
	}),
		  std::vector<std::string>{});
}

// Monitor methods run on any task thread: subscribing and withdrawing at once from
// many must neither lose nor free twice the recorded tag.
TEST(Livedns, MonitorSubscribeAndUnsubscribeFromManyThreads)
{
	Group group("192.0.2.1:80");
	group.program().Warm();
	// The functions are looked up once, before the threads start, and the threads share the plain
	// pointers.
	auto sub = Fn<td_livedns_monitor_subscribe>("monitor_subscribe");
	auto unsub = Fn<td_livedns_monitor_unsubscribe>("monitor_unsubscribe");
	auto info = Fn<td_livedns_monitor_get_new_info>("monitor_get_new_info");
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			// 8 threads with 200 rounds each make 1600 rounds on one monitor. Every round has its
			// own task, so the monitor and its program are what the threads contend for.
			for (int i = 0; i < 200; i++) {
				Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &group.program());
				// Another thread may have subscribed already, or may withdraw before this round
				// reads or unsubscribes. All those interleavings must pass without failing the
				// task, which is why the info text, dependent on timing, is dropped.
				sub(task.ctx(), group.m(), "ADNS:g");
				(void)info(task.ctx(), group.m());
				unsub(task.ctx(), group.m());
				EXPECT_FALSE(task.failed());
			}
		});
	for (auto &t : threads)
		t.join();
	// Reached only after every thread has been joined, so no task is still using the program when
	// it goes cold.
	group.program().Cold();
}

// Tests call PerAddress() first, so the rules are set before the program warms, and then Watch()
// or their own subscription. The helpers check their own calls, so a broken setup shows up there
// and not in a later comparison.
class LivednsDns : public ::testing::Test {
protected:
	void SetUp() override
	{
		// GTEST_SKIP returns from SetUp and the test body is then not run, so no test meets a null
		// responder_.
		if (!dns::DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << dns::DnsEnvProblem();
		zt::host::ResetParams();
		responder_ = std::make_unique<dns::Responder>();
	}
	// One endpoint per address, by DNS only.
	void PerAddress(Group &group, const char *ipv = "ipv4")
	{
		EXPECT_EQ(group.Run([&](ZRT_CTX c) {
			Fn<td_livedns_dns_group_set_mode_rule>("dns_group_set_mode_rule")(
			    c, group.g(), E("dns"));
			Fn<td_livedns_dns_group_set_ipv_rule>("dns_group_set_ipv_rule")(
			    c, group.g(), E(ipv));
			Fn<td_livedns_dns_group_set_nsswitch_rule>("dns_group_set_nsswitch_rule")(
			    c, group.g(), E("dns_only"));
		}),
			  std::vector<std::string>{});
	}
	// Subscribes `s` to the group, warms the program and waits for the record `first`. The
	// check returned takes what `s` got into `seen` and tells whether `record` is among it.
	static std::function<bool(const std::string &)>
	Watch(Group &group, Subscriber &s, std::vector<std::string> &seen, const char *first)
	{
		// Subscribing before Warm() means that no pass can come and go unrecorded. The tests
		// withdraw with the same tag, zcl, callback and pointer.
		EXPECT_EQ(ADNS_subscribe("ADNS:g", group.program().zcl(), Subscriber::Callback, &s),
			  0);
		group.program().Warm();
		// Take() empties the subscriber, so records are gathered in `seen`; otherwise asking about
		// one record would lose the others for the next question. Both objects are held by
		// reference and must outlive the returned function.
		auto saw = [&s, &seen](const std::string &record) {
			const auto got = s.Take();
			seen.insert(seen.end(), got.begin(), got.end());
			return std::find(seen.begin(), seen.end(), record) != seen.end();
		};
		EXPECT_TRUE(group.RefreshUntil([&] { return saw(first); }))
		    << ::testing::PrintToString(seen);
		return saw;
	}
	// Stays null until SetUp has passed the environment check. gtest builds a new fixture object
	// for each test, so answers do not carry over from one test to the next.
	std::unique_ptr<dns::Responder> responder_;
};

// An https group stays TLS through every setter but .set_port(): records that appear
// after a TTL or rule change still carry the flag.
TEST_F(LivednsDns, TlsFlagSurvivesOtherSetters)
{
	// The answer is published before the group exists, so the first lookup already finds
	// 192.0.2.1.
	responder_->Set("web.test", dns::kA, {{dns::kA, "192.0.2.1", 30}});
	Group group("https://web.test:8443");
	PerAddress(group);
	Subscriber s;
	std::vector<std::string> seen;
	const auto saw = Watch(group, s, seen, "192.0.2.1:1:1");

	struct Step {
		const char *what;
		std::function<void(ZRT_CTX)> call;
		const char *address;
		const char *record;  // the new address's record: TLS flag and state NEW
	};
	auto *g = group.g();
	// The steps build on each other: the TTL and the rule keep the flag at 1, the port drops it to
	// 0, and the https host brings it back to 1. Reordering them changes the flags to expect.
	const Step steps[] = {
	    {"ttl",
	     [g](ZRT_CTX c) { Fn<td_livedns_dns_group_set_ttl>("dns_group_set_ttl")(c, g, 5); },
	     "192.0.2.2", "192.0.2.2:1:1"},
	    {"rule",
	     [g](ZRT_CTX c) {
		     Fn<td_livedns_dns_group_set_update_rule>("dns_group_set_update_rule")(
			 c, g, E("always"));
	     },
	     "192.0.2.3", "192.0.2.3:1:1"},
	    {"port",
	     [g](ZRT_CTX c) {
		     Fn<td_livedns_dns_group_set_port>("dns_group_set_port")(c, g, "8080");
	     },
	     "192.0.2.4", "192.0.2.4:0:1"},
	    {"https host",
	     [g](ZRT_CTX c) {
		     Fn<td_livedns_dns_group_set_host>("dns_group_set_host")(c, g,
									     "https://web.test");
	     },
	     "192.0.2.5", "192.0.2.5:1:1"},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		EXPECT_EQ(group.Run(st.call), std::vector<std::string>{});
		// The answer changes only after the setter has returned, so a record for the new address
		// cannot stem from the settings before it. Each step has an address of its own, so late
		// records of earlier steps cannot match.
		responder_->Set("web.test", dns::kA, {{dns::kA, st.address, 30}});
		seen.clear();
		const std::string other =
		    std::string(st.address) +
		    (st.record[strlen(st.record) - 3] == '1' ? ":0:1" : ":1:1");
		// Waiting for either flag ends the loop once the address shows up. A wrong flag then fails
		// in the next check at once, instead of using up all 20 refreshes.
		EXPECT_TRUE(group.RefreshUntil([&] { return saw(st.record) || saw(other); }));
		EXPECT_TRUE(saw(st.record)) << ::testing::PrintToString(seen);
	}
	// `s` is declared after the group and destroyed before it, so the callback has to be withdrawn
	// here.
	ADNS_unsubscribe("ADNS:g", group.program().zcl(), Subscriber::Callback, &s);
	group.program().Cold();
}

// A .set_host() or .set_port() that the library refuses leaves the group's TLS flag as it
// was, so the next TTL setter must pass that flag again, not the one of the refused call.
TEST_F(LivednsDns, RefusedHostOrPortLeavesTlsAsItWas)
{
	responder_->Set("web.test", dns::kA, {{dns::kA, "192.0.2.1", 30}});
	Group group("web.test:8080");
	PerAddress(group);
	Subscriber s;
	std::vector<std::string> seen;
	const auto saw = Watch(group, s, seen, "192.0.2.1:0:1");

	auto *g = group.g();
	// These two build the call for a step. Only the pointer is captured, which is enough because
	// the steps pass string literals.
	auto host = [g](const char *h) {
		return [g, h](ZRT_CTX c) {
			Fn<td_livedns_dns_group_set_host>("dns_group_set_host")(c, g, h);
		};
	};
	auto port = [g](const char *p) {
		return [g, p](ZRT_CTX c) {
			Fn<td_livedns_dns_group_set_port>("dns_group_set_port")(c, g, p);
		};
	};
	struct Step {
		const char *what;
		std::function<void(ZRT_CTX)> call;
		const char *error;  // nullptr: accepted
		const char *address;
		const char *tls;  // the flag the new address's record must carry: "0" or "1"
	};
	// Each refused step would flip the flag if it took effect. From 0, the nameless https host
	// must leave 0; the good one sets 1; the bad port must leave 1; the good port sets 0; the
	// https host with a bad port must leave 0.
	const Step steps[] = {
	    {"https host without a name", host("https://"),
	     "zmod_livedns: dns_group configuration failed (Invalid host)", "192.0.2.2", "0"},
	    {"https host", host("https://web.test"), nullptr, "192.0.2.3", "1"},
	    {"bad port", port("no-such-service"),
	     "zmod_livedns: dns_group configuration failed (Invalid port)", "192.0.2.4", "1"},
	    {"port", port("8080"), nullptr, "192.0.2.5", "0"},
	    {"https host with a bad port", host("https://web.test:no-such-service"),
	     "zmod_livedns: dns_group configuration failed (Invalid port)", "192.0.2.6", "0"},
	};
	for (const Step &st : steps) {
		SCOPED_TRACE(st.what);
		const std::vector<std::string> want = st.error == nullptr
							  ? std::vector<std::string>{}
							  : std::vector<std::string>{st.error};
		EXPECT_EQ(group.Run(st.call), want);
		// A setter that keeps the TLS flag, after the one above.
		EXPECT_EQ(group.Run([g](ZRT_CTX c) {
			// Without this call a refused step would show only that the library kept its settings,
			// not that the module still holds the right flag to pass on.
			Fn<td_livedns_dns_group_set_ttl>("dns_group_set_ttl")(c, g, 5);
		}),
			  std::vector<std::string>{});
		responder_->Set("web.test", dns::kA, {{dns::kA, st.address, 30}});
		seen.clear();
		const std::string address = st.address;
		EXPECT_TRUE(group.RefreshUntil(
		    [&] { return saw(address + ":0:1") || saw(address + ":1:1"); }));
		EXPECT_TRUE(saw(address + ":" + st.tls + ":1")) << ::testing::PrintToString(seen);
	}
	ADNS_unsubscribe("ADNS:g", group.program().zcl(), Subscriber::Callback, &s);
	group.program().Cold();
}

// Two observers share the group: the monitor supplies the texts under test, while the direct
// subscription only tells when the first pass has come in. The phases depend on their order, since
// each starts from the endpoints that the one before left behind.
TEST_F(LivednsDns, MonitorShowsEachStateAsText)
{
	responder_->Set("web.test", dns::kA,
			{{dns::kA, "192.0.2.1", 30}, {dns::kA, "192.0.2.2", 30}});
	// Outlives the group, whose cold end stops the passes that call it.
	Subscriber passes;
	Group group("web.test:8080");
	PerAddress(group);
	auto *m = group.m();
	group.Run([m](ZRT_CTX c) {
		Fn<td_livedns_monitor_subscribe>("monitor_subscribe")(c, m, "ADNS:g");
	});
	ASSERT_EQ(ADNS_subscribe("ADNS:g", group.program().zcl(), Subscriber::Callback, &passes),
		  0);
	group.program().Warm();
	// The text is copied into a std::string while its task still exists, because the monitor
	// builds it in that task's workspace. "(null)" keeps a null result apart from an empty text.
	auto text = [&](const char *state, const char *format = "string") {
		std::string out;
		group.Run([&](ZRT_CTX c) {
			const char *s = Fn<td_livedns_monitor_get_info>("monitor_get_info")(
			    c, m, E(state), E(format));
			out = s == nullptr ? "(null)" : s;
		});
		return out;
	};
	// Texts are taken right after the pass that shows them: a later pass makes every
	// record PRESENT. A refresh asked while a pass runs ends with that pass and leaves
	// its own to run after it, over the texts (and from the answer cache, the refresh
	// having been taken as done): nothing is refreshed before the first pass is in, so
	// that each refresh below ends with its own pass and none follows it.
	ASSERT_TRUE(passes.WaitForPasses(1));
	// The first records are NEW, or PRESENT once a second pass has run.
	std::string fresh = text("new");
	if (fresh.empty())
		fresh = text("present");
	const std::string removed_now = text("removed");
	EXPECT_EQ(fresh, "sa4:192.0.2.1:8080-pri:1-wgt:1, sa4:192.0.2.2:8080-pri:1-wgt:1");
	EXPECT_EQ(removed_now, "");
	group.Refresh();
	group.Refresh();
	group.Run([m](ZRT_CTX c) {
		// The answer has not changed over the two refreshes, and 30 is the TTL that both of its
		// records carry.
		EXPECT_EQ(Fn<td_livedns_monitor_get_ttl>("monitor_get_ttl")(c, m), 30.0);
	});

	responder_->Set("web.test", dns::kA, {{dns::kA, "192.0.2.3", 30}});
	std::string removed, hashes;
	// The removed and new endpoints show as such only until the following pass, so all three texts
	// are taken after one refresh and before the next. The loop stops as soon as something is
	// removed.
	group.RefreshUntil([&] {
		group.Run([&](ZRT_CTX c) {
			removed = Fn<td_livedns_monitor_get_removed_info>(
			    "monitor_get_removed_info")(c, m);
		});
		hashes = text("removed", "hash");
		fresh = text("new");
		return !removed.empty();
	});
	EXPECT_EQ(removed, "sa4:192.0.2.1:8080-pri:1-wgt:1, sa4:192.0.2.2:8080-pri:1-wgt:1");
	// Two hashes of 32 characters and the ", " between them make 66. This is an ASSERT because
	// substr(32, 2) below would throw on a text shorter than 32.
	ASSERT_EQ(hashes.size(), 32u + 2u + 32u) << hashes;
	EXPECT_EQ(hashes.substr(32, 2), ", ");
	// Comma and space are in the permitted set only for the separator.
	EXPECT_EQ(hashes.find_first_not_of(
		      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789, "),
		  std::string::npos);
	EXPECT_EQ(fresh, "sa4:192.0.2.3:8080-pri:1-wgt:1");

	// One endpoint for the name: both addresses in one record.
	responder_->Set("web.test", dns::kAAAA, {{dns::kAAAA, "2001:db8::3", 30}});
	group.Run([&](ZRT_CTX c) {
		Fn<td_livedns_dns_group_set_mode_rule>("dns_group_set_mode_rule")(c, group.g(),
										  E("host"));
		Fn<td_livedns_dns_group_set_ipv_rule>("dns_group_set_ipv_rule")(c, group.g(),
										E("all"));
	});
	// A pass that still worked by the old rules brings no IPv6 address, so the loop waits for
	// "sa6" and not just for any new record.
	group.RefreshUntil([&] {
		fresh = text("new");
		return fresh.find("sa6") != std::string::npos;
	});
	EXPECT_EQ(fresh, "sa4:192.0.2.3:8080-sa6:2001:db8::3:8080-pri:1-wgt:1");
	// Out of workspace.
	{
		// Run() hands its callback nothing but the ctx, so the task is made here to cut its
		// workspace first. The block ends the task before the program goes cold.
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &group.program());
		t.WsLeave(8);
		EXPECT_EQ(Fn<td_livedns_monitor_get_new_info>("monitor_get_new_info")(t.ctx(), m),
			  nullptr);
		EXPECT_EQ(t.failures(), std::vector<std::string>{"zmod_livedns: out of workspace"});
	}
	ADNS_unsubscribe("ADNS:g", group.program().zcl(), Subscriber::Callback, &passes);
	group.program().Cold();
}

}  // namespace
}  // namespace ldtest
