// Many groups configured, refreshed, subscribed and dropped from several threads while
// the workers resolve them, and the program warmed and cooled meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "dns_env.h"
#include "group_util.h"
#include "search_util.h"

namespace adns_test {
namespace {

constexpr int kGroups = 50;
constexpr int kThreads = 5;

TEST(AdnsThreads, GroupsChangeFromManyThreadsWhileWorkersRun)
{
	if (!DnsEnvProblem().empty())
		GTEST_SKIP() << "DNS tests skipped: " << DnsEnvProblem();
	zt::host::ResetParams();
	Responder dns;
	for (int i = 0; i < kGroups; i++) {
		const std::string name = "n" + std::to_string(i) + ".test";
		dns.Set(name, kA, {{kA, "192.0.2." + std::to_string(i + 1), 1}});
		dns.Set(name, kAAAA, {{kAAAA, "2001:db8::" + std::to_string(i + 1), 1}});
	}
	AdnsProgram p;
	p.program.Load();
	p.program.Warm();
	std::vector<std::unique_ptr<Subscriber>> subs(kGroups);
	for (auto &s : subs)
		s = std::make_unique<Subscriber>();
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int round = 0; round < 4; round++)
				for (int i = t; i < kGroups; i += kThreads) {
					const std::string tag = "g" + std::to_string(i);
					const std::string host = "n" + std::to_string(i) + ".test";
					ASSERT_EQ(ADNS_tag(tag.c_str(), p.zcl()), ADNS_ERR_NONE);
					struct adns_rules rules =
					    Rules(round % 2 ? ADNS_MODE_DNS : ADNS_MODE_HOST,
						  ADNS_IPV_ALL);
					ASSERT_EQ(ADNS_config(tag.c_str(), p.zcl(), host.c_str(),
							      "80", 1, &rules, nullptr, 0,
							      ENDPOINT_SSL_VERIFY_PEER_UNSET),
						  ADNS_ERR_NONE);
					ASSERT_EQ(ADNS_subscribe(tag.c_str(), p.zcl(),
								 Subscriber::Callback,
								 subs[i].get()),
						  ADNS_ERR_NONE);
					ADNS_refresh(
					    tag.c_str(), p.zcl(),
					    static_cast<enum adns_refresh_layer>(1 + round % 3),
					    round % 2);
					if (round < 3) {
						ADNS_unsubscribe(tag.c_str(), p.zcl(),
								 Subscriber::Callback,
								 subs[i].get());
						ADNS_untag(tag.c_str(), p.zcl());
					}
				}
		});
	std::thread temperature([&] {
		for (int i = 0; i < 3 && !stop; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			p.program.Cold();
			p.program.Warm();
		}
	});
	for (auto &t : threads)
		t.join();
	stop = true;
	temperature.join();
	for (int i = 0; i < kGroups; i++) {
		const std::string tag = "g" + std::to_string(i);
		ADNS_refresh(tag.c_str(), p.zcl(), ADNS_REFRESH_CACHE, 1);
		EXPECT_FALSE(subs[i]->Passes().empty()) << tag;
		ADNS_unsubscribe(tag.c_str(), p.zcl(), Subscriber::Callback, subs[i].get());
		ADNS_untag(tag.c_str(), p.zcl());
	}
	p.program.Cold();
	p.program.Discard();
	EXPECT_EQ(p.program.ZclRefs(), 0);
	EXPECT_EQ(zt::host::LiveLocks(), 0);
}

// A program is cooled, discarded and freed while a worker still waits for a silent
// server on one of its groups, and another program keeps the workers running: the worker
// must be done with the program before its record goes.
TEST(AdnsThreads, AProgramDiscardedWhileAWorkerResolvesItsGroup)
{
	if (!DnsEnvProblem().empty())
		GTEST_SKIP() << "DNS tests skipped: " << DnsEnvProblem();
	zt::host::ResetParams();
	Responder dns;
	dns.Set("slow.test", kA, {}, Behaviour::Silence);
	AdnsProgram keeper;
	keeper.program.Load();
	keeper.program.Warm();
	auto gone = std::make_unique<AdnsProgram>();
	gone->program.Load();
	gone->program.Warm();
	ASSERT_EQ(ADNS_tag("g", gone->zcl()), ADNS_ERR_NONE);
	struct adns_rules v4 = Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4);
	ASSERT_EQ(ADNS_config("g", gone->zcl(), "slow.test", "80", 0, &v4, nullptr, 0,
			      ENDPOINT_SSL_VERIFY_PEER_UNSET),
		  ADNS_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("g", gone->zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	for (int i = 0; i < 200 && dns.Queries("slow.test", kA) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(dns.Queries("slow.test", kA), 1);
	ADNS_unsubscribe("g", gone->zcl(), Subscriber::Callback, &s);
	ADNS_untag("g", gone->zcl());
	// The record and its temperature lock are freed here: a worker that still reads the
	// lock afterwards reads freed memory.
	gone.reset();
	// The worker's silent query gives up after a second.
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_TRUE(s.Passes().empty());
	keeper.program.Cold();
	keeper.program.Discard();
	EXPECT_EQ(keeper.program.ZclRefs(), 0);
	EXPECT_EQ(zt::host::LiveLocks(), 0);
}

}  // namespace
}  // namespace adns_test
