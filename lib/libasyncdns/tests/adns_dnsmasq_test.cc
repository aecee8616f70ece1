// End to end against a real DNS server: dnsmasq on 127.0.0.1:53 inside the private
// namespace, serving an SRV service whose target has an IPv4 and an IPv6 address.
// (dnsmasq orders SRV answers as it likes, so the service names one target; it answers
// for the whole e2e domain, so names it lacks are "no such name", not refused.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns_env.h"
#include "group_util.h"
#include "search_util.h"

namespace adns_test {
namespace {

class DnsmasqTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!Dnsmasq::Problem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << Dnsmasq::Problem();
		zt::host::ResetParams();
		dnsmasq_ = std::make_unique<Dnsmasq>(
		    std::vector<std::string>{"--host-record=web.e2e,192.0.2.21,2001:db8::21",
					     "--srv-host=_http._tcp.e2e,web.e2e,8080,1,5",
					     "--local=/e2e/", "--local-ttl=30"});
		ASSERT_GE(dnsmasq_->pid(), 0);
		// Ready when it answers.
		for (int i = 0; i < 100; i++) {
			if (Search("web.e2e", 80, 10, Rules(ADNS_MODE_HOST, ADNS_IPV_IPV4))
				.find("A=") != std::string::npos)
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		FAIL() << "dnsmasq did not answer";
	}
	std::unique_ptr<Dnsmasq> dnsmasq_;
};

TEST_F(DnsmasqTest, AnSrvServiceBecomesOneRecordPerTarget)
{
	EXPECT_EQ(Search("_http._tcp.e2e", 80, 10, Rules(ADNS_MODE_AUTO, ADNS_IPV_ALL)),
		  "_http._tcp.e2e mode=4 res=6 fail=0 ttl=30 SRV=web.e2e:8080\n"
		  "web.e2e mode=2 res=4 fail=0 ttl=30 A=192.0.2.21:8080 AAAA=2001:db8::21:8080\n");
	AdnsProgram p;
	p.program.Load();
	ASSERT_EQ(ADNS_tag("svc", p.zcl()), ADNS_ERR_NONE);
	struct adns_rules rules = Rules(ADNS_MODE_AUTO, ADNS_IPV_ALL);
	ASSERT_EQ(ADNS_config("svc", p.zcl(), "_http._tcp.e2e", "80", 0, &rules, nullptr, 1,
			      ENDPOINT_SSL_VERIFY_PEER_TRUE),
		  ADNS_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(ADNS_subscribe("svc", p.zcl(), Subscriber::Callback, &s), ADNS_ERR_NONE);
	p.program.Warm();
	EXPECT_EQ(s.WaitFor(1).at(0), "_http._tcp.e2e|30| NEW 192.0.2.21/2001:db8::21");
	p.program.Cold();
	ADNS_unsubscribe("svc", p.zcl(), Subscriber::Callback, &s);
	ADNS_untag("svc", p.zcl());
	p.program.Discard();
}

}  // namespace
}  // namespace adns_test
