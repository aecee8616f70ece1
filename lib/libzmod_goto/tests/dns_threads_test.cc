// Ten workers searching overlapping names through one cache while another thread
// compacts it and moves the clock, so answers expire, are removed and stored again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_env.h"
#include "goto_dns.h"
#include "goto_dns_util.h"
#include "zeltrop/ztim.h"
#include "zt_host.h"

namespace goto_dns_test {
namespace {

namespace env = zt::testing::dns;

// Checks that a search returns the one address set up for its name, whether the hosts file, DNS or
// the cache supplied it. Workers only add to an atomic count of wrong answers, which is checked
// with the counters once the threads have joined.
TEST(GotoDnsThreadsTest, WorkersShareTheCacheWhileItIsCompacted)
{
	if (!env::DnsEnvProblem().empty())
		GTEST_SKIP() << "DNS tests skipped: " << env::DnsEnvProblem();
	env::Responder dns;
	constexpr int kNames = 6;
	std::string hosts;
	for (int i = 0; i < kNames; i++) {
		const std::string name = "n" + std::to_string(i) + ".test";
		dns.Set(name, env::kA, {{env::kA, "192.0.2." + std::to_string(i + 1), 2}});
		hosts +=
		    "198.51.100." + std::to_string(i + 1) + " h" + std::to_string(i) + ".test\n";
	}
	env::SetHostsFile(hosts);
	zt::host::ResetMainCounters();
	// Held for the whole test, so that answers outlive the single search that stored them.
	struct dns_srv_cache *cache = dns_srv_cache_init();
	std::atomic<bool> stop{false};
	std::atomic<int> wrong{0};
	std::thread compactor([&] {
		while (!stop.load()) {
			dns_srv_cache_compact(cache);
			// Four turns use up the 2 s TTL of the DNS records.
			ZTIM_AdvanceTestable(0.5);
			std::this_thread::yield();
		}
	});
	std::vector<std::thread> workers;
	for (int w = 0; w < 10; w++)
		workers.emplace_back([&, w] {
			for (int i = 0; i < 60; i++) {
				const int n = (w + i) % kNames;
				const bool from_hosts = i % 2 == 0;
				const std::string name =
				    (from_hosts ? "h" : "n") + std::to_string(n) + ".test";
				int status = 99;
				std::unique_ptr<struct dns_response, ResponseFree> r(dns_search(
				    name.c_str(), 0, "80", &status, i % 3 == 0 ? "force" : "abide",
				    FILE_FIRST, "abide", 3));
				const std::string want = std::string("A ") +
							 (from_hosts ? "198.51.100." : "192.0.2.") +
							 std::to_string(n + 1) + ":80";
				// Only the start is compared, as priority, weight and TTL differ between hosts and
				// DNS entries.
				if (status != 0 || r == nullptr || r->len != 1 ||
				    EntryText(r->entries[0]).rfind(want, 0) != 0)
					wrong++;
			}
		});
	for (std::thread &t : workers)
		t.join();
	stop = true;
	// The compactor uses the cache pointer, so it must end before the hold is released.
	compactor.join();
	dns_srv_cache_free();
	EXPECT_EQ(wrong.load(), 0);
	const struct ZSC_main c = zt::host::MainCounters();
	// 10 workers times 60 searches, each counted either as a lookup or as a hit.
	EXPECT_EQ(c.goto_dns_lookups + c.goto_dns_cache_hits, 600u);
	EXPECT_GT(c.goto_dns_cache_hits, 0u);
	EXPECT_EQ(DNS_SRV_GLOBAL_CACHE.cache, nullptr);
}

}  // namespace
}  // namespace goto_dns_test
