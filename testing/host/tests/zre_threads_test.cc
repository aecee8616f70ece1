// One compiled expression matched and substituted by eight threads at once, each in its
// own task, limit hits included.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zt_host.h"

namespace {

TEST(RegexThreads, EightThreadsShareOneExpression)
{
	zre_t *re = ZRE_compile("^(\\w+)@((a+)+|\\w+)\\.test$", 0, nullptr, nullptr);
	ASSERT_NE(re, nullptr);
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; i++) {
		threads.emplace_back([&, i] {
			zt::host::Task t(ZCL_MET_RECV);
			unsigned hits = 0;
			for (int j = 0; j < 400; j++) {
				const std::string user = "u" + std::to_string(i);
				const std::string host = "h" + std::to_string(j);
				const std::string s = user + "@" + host + ".test";
				const char *r =
				    ZRT_regsub(t.ctx(), j % 2, s.c_str(), re, "\\2/\\1");
				if (!ZRT_re_match(t.ctx(), s.c_str(), re) || r == nullptr ||
				    r != host + "/" + user)
					wrong++;
				if (j % 40 == 0) {
					// Catastrophic: the limit stops it in this thread alone.
					const std::string bad =
					    user + "@" + std::string(30, 'a') + ".tesx";
					if (ZRT_re_match(t.ctx(), bad.c_str(), re))
						wrong++;
					hits++;
				}
			}
			if (t.LogTexts(SLT_ZCL_Error).size() != hits)
				wrong++;
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(wrong.load(), 0);
	ZRE_free(&re);
}

}  // namespace
