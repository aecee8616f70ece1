// Eight tasks on their own threads match and rewrite through one ruleset at once; each
// keeps its own match.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rewrite_fixture.h"

namespace rewrite_test {
namespace {

// Drives one shared ruleset from many threads and counts wrong answers. Each round builds a fresh
// task and an id from the thread and round numbers, such as 3-17, so text leaking from another
// task's match would not equal the expected string. The rounds go through a regex, a prefix, a
// suffix and a glob rule in turn.
TEST(RewriteThreadsTest, TasksShareOneRuleset)
{
	Ruleset rs(Text("regex {^/t([0-9]+)/(.*)$} {/u\\1/\\2}\n"
			"prefix {/p} {/q}\n"
			"suffix {.htm} {.html}\n"
			"glob {/g/*} {/glob}\n",
			"any", "auto"));
	ASSERT_EQ(rs.load_error(), "");
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 8; i++) {
		threads.emplace_back([&, i] {
			for (int n = 0; n < 200; n++) {
				zt::host::Task t(ZCL_MET_RECV);
				const std::string id = std::to_string(i) + "-" + std::to_string(n);
				const std::string a = "/t" + std::to_string(i) + "/" + id;
				const std::string b = "/p/" + id, c = id + ".htm", d = "/g/" + id;
				if (Str(rs.MatchRewrite(t, a.c_str())) !=
				    "/u" + std::to_string(i) + "/" + id)
					wrong++;
				if (Str(rs.MatchRewrite(t, b.c_str(), 2, "regsub")) != "/q/" + id)
					wrong++;
				if (!rs.Match(t, c.c_str()) || Str(rs.Rw(t, 2)) != id + ".html")
					wrong++;
				if (!rs.Match(t, d.c_str()) || Str(rs.Field(t, 1)) != "/g/*")
					wrong++;
				if (t.failed())
					wrong++;
			}
		});
	}
	// The threads use rs and wrong by reference, so they are joined before the count is read.
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace rewrite_test
