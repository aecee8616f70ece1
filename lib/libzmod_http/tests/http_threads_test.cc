// Many tasks at once, each on its own thread: sends waited for, polled, abandoned by
// finish and by the end of the task while the engine still runs them, fire-and-forget
// sends, and one prefetch call site shared by all.
#include <atomic>
#include <thread>

#include "http_fixture.h"

namespace {

using httptest::Http;
using zt::host::Program;
using zt::host::Task;

TEST(HttpThreads, ThirtyTwoTasks)
{
	httptest::Server srv;
	srv.Route("/short", [](const zt::httpd::Request &) {
		return zt::httpd::Reply().Delay(20).Status(200, "OK", {}, "done");
	});
	Program program;
	struct zmod_priv *site = program.CallSlot(1);
	const uint64_t count0 = httptest::Counter(curz_zsc->handle_count);
	std::atomic<int> good{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < 32; i++) {
		threads.emplace_back([&, i] {
			Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
			task.SetServerIp(zt::host::Ip("192.0.2.1", 80));
			Http h(task);
			const char *next = h.prefetch_next_url(site, "seg-", "", "/seg-1.ts");
			bool ok =
			    next != nullptr && std::string(next) == "http://192.0.2.1:80/seg-2.ts";
			for (long name = 0; name < 3; name++) {
				h.init(name, "NONE");
				h.set_url(name, srv.Url(name == 2 ? "/slow" : "/short"));
				h.set_header(name, "X-Task", std::to_string(i).c_str());
				ok = ok && h.send(name);
			}
			switch (i % 4) {
			case 0:  // waits for all of them
				for (long name = 0; name < 3; name++) {
					h.wait(name);
					ok = ok && h.status(name) == 200;
				}
				break;
			case 1:  // polls one, finishes the others early
				ok = ok && httptest::Eventually([&] { return h.is_ready(0); });
				ok = ok && std::string(h.body(0)) == "done";
				h.finish(1);
				h.finish(2);
				break;
			case 2:  // ends while the engine runs them
				break;
			case 3:  // one more, fire-and-forget
				h.init(3, "NONE");
				h.set_url(3, srv.Url("/short"));
				ok = ok && h.send_and_finish(3);
				break;
			}
			ok = ok && !task.failed();
			task.End();
			if (ok)
				good++;
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(good.load(), 32);
	EXPECT_EQ(httptest::Counter(curz_zsc->handle_count), count0);
	EXPECT_TRUE(
	    httptest::Eventually([] { return httptest::Counter(curz_zsc->handle_active) == 0; }));
}

}  // namespace
