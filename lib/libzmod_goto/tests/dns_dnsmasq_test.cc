// End to end against a real DNS server: dnsmasq on 127.0.0.1:53 inside the private
// namespace, serving a host with an IPv4 and an IPv6 address and an SRV service naming it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dns/dns_env.h"
#include "goto_dns.h"
#include "goto_dns_util.h"

namespace goto_dns_test {
namespace {

constexpr const char *kDnsmasq = "/usr/sbin/dnsmasq";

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
		if (!env::DnsEnvProblem().empty())
			GTEST_SKIP() << "DNS tests skipped: " << env::DnsEnvProblem();
		if (access(kDnsmasq, X_OK) != 0)
			GTEST_SKIP() << "dnsmasq (dnsmasq-base) is not installed";
		pid_ = fork();
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			execl(kDnsmasq, "dnsmasq", "--keep-in-foreground", "--no-resolv",
			      "--no-hosts", "--no-poll", "--conf-file=/dev/null",
			      "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
			      "--user=root",
			      "--pid-file=", "--host-record=web.e2e,192.0.2.21,2001:db8::21",
			      "--srv-host=_http._tcp.e2e,web.e2e,8080,1,5", "--local=/e2e/",
			      "--local-ttl=30", static_cast<char *>(nullptr));
			_exit(127);
		}
		// Ready when it answers.
		for (int i = 0; i < 100; i++) {
			int status = 0;
			if (!SearchText("web.e2e", "abide", &status).empty())
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		FAIL() << "dnsmasq did not answer";
	}
	void TearDown() override
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}
	pid_t pid_ = -1;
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
