// End to end against a real DNS server: dnsmasq on 127.0.0.1:53 inside the private
// namespace, serving a host with an IPv4 and an IPv6 address and an SRV service naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_env.h"
#include "goto_dns.h"
#include "goto_dns_util.h"

namespace goto_dns_test {
namespace {

std::string SearchText(const char *name, const char *port_rule, int *status)
{
	std::unique_ptr<struct dns_response, ResponseFree> r(
	    dns_search(name, 0, "80", status, "abide", NO_FILE, port_rule, 10));
	return Text(r.get());
}

class GotoDnsmasqTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		namespace env = zt::testing::dns;
		if (!env::Dnsmasq::Problem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << env::Dnsmasq::Problem();
		dnsmasq_ = std::make_unique<env::Dnsmasq>(
		    std::vector<std::string>{"--host-record=web.e2e,192.0.2.21,2001:db8::21",
					     "--srv-host=_http._tcp.e2e,web.e2e,8080,1,5",
					     "--local=/e2e/", "--local-ttl=30"});
		ASSERT_GE(dnsmasq_->pid(), 0);
		// Ready when it answers.
		for (int i = 0; i < 100; i++) {
			int status = 0;
			if (!SearchText("web.e2e", "abide", &status).empty())
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		FAIL() << "dnsmasq did not answer";
	}
	std::unique_ptr<zt::testing::dns::Dnsmasq> dnsmasq_;
};

TEST_F(GotoDnsmasqTest, SrvServiceExpandsToTheTargetsAddresses)
{
	int status = 99;
	EXPECT_EQ(SearchText("_http._tcp.e2e", "abide", &status),
		  "A 192.0.2.21:8080 p1 w5 ttl30\nAAAA 2001:db8::21:8080 p1 w5 ttl30\n");
	EXPECT_EQ(status, 0);
	EXPECT_EQ(SearchText("_http._tcp.e2e", "force", &status),
		  "A 192.0.2.21:80 p1 w5 ttl30\nAAAA 2001:db8::21:80 p1 w5 ttl30\n");
	EXPECT_EQ(SearchText("web.e2e", "abide", &status),
		  "A 192.0.2.21:80 p1 w1 ttl30\nAAAA 2001:db8::21:80 p1 w1 ttl30\n");
	EXPECT_EQ(SearchText("absent.e2e", "abide", &status), "");
	EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace goto_dns_test
