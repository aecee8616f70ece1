// Signing and verification on eight threads while another rewrites the keys and the
// program goes warm and cold (its workers run each second in test mode).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "s3_fixture.h"

namespace {

using s3_test::Env;
using s3_test::Request;
using s3_test::SignerSetup;

const double kTestModeTime = 1672574461;

TEST(ThreadsTest, SignVerifyWhileKeysChangeAndProgramWarmsAndCools)
{
	zt::host::ScopedParams mode(
	    [](struct params *p) { p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8); });
	zt::host::ClearThreadNames();
	zt::host::ClearGlobalLog();
	Env env({SignerSetup{}});
	std::atomic<bool> stop{false};
	std::atomic<int> signed_ok{0}, verified{0}, refused_other{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&, t] {
			Request r;
			r.method = t % 2 ? "PUT" : "GET";
			r.url = "/k/" + std::to_string(t) + "?a=1";
			r.headers = {"Host: h", "x-amz-meta-t: " + std::to_string(t)};
			while (!stop.load()) {
				auto s = s3_test::Sign(env, r, kTestModeTime);
				if (!s.ok)
					continue;
				signed_ok++;
				auto v = s3_test::Verify(env, s3_test::AsReceived(r, s),
							 kTestModeTime, 60,
							 t % 2 ? s3_test::VerifyForm::kModule
							       : s3_test::VerifyForm::kSigner);
				// The key may change between signing and verifying.
				if (v.ok)
					verified++;
				else if (v.error != "Invalid signature" &&
					 v.error != "Unknown key ID")
					refused_other++;
			}
		});
	}
	std::thread rekey([&] {
		for (int i = 0; !stop.load(); i++) {
			zt::host::Task task(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace,
					    &env.prog());
			const std::string id = i % 2 ? "KEYB" : s3_test::kKeyId;
			S3_FN(signer_set_access_key)
			(task.ctx(), env.signer(), i % 2 ? "secret-b" : s3_test::kKey, id.c_str());
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	for (int round = 0; round < 2; round++) {
		env.prog().Warm();
		std::this_thread::sleep_for(std::chrono::milliseconds(1100));
		env.prog().Cold();
	}
	stop.store(true);
	for (auto &t : threads)
		t.join();
	rekey.join();
	EXPECT_GT(signed_ok.load(), 0);
	EXPECT_GT(verified.load(), 0);
	EXPECT_EQ(refused_other.load(), 0);
	int workers = 0;
	for (const auto &n : zt::host::ThreadNames())
		workers += n == "s3-worker";
	EXPECT_EQ(workers, 4);
	std::vector<std::string> events;
	for (const auto &r : zt::host::GlobalLog())
		if (r.text.rfind("zmod_s3: ", 0) == 0)
			events.push_back(r.text);
	EXPECT_GE(events.size(), 8u);
	EXPECT_EQ(events[0], "zmod_s3: Starting DNS resolver...");
	EXPECT_EQ(events[3], "zmod_s3: Started IAM thread");
}

}  // namespace
