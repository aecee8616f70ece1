// One file object serving eight threads at once: the object is read without a lock.
#include <thread>

#include "file_fixture.h"

namespace filetest {
namespace {

TEST(Threads, EightFetchersOneObject)
{
	zt::testing::TempDir dir("file_threads");
	WriteFile(dir.file("a.txt"), std::string(5000, 'a'));
	WriteFile(dir.file("b.html"), "<b>");
	WriteFile(dir.file("mime.types"), "text/plain txt\ntext/html html\n");
	FileObject fo({dir.path(), dir.file("mime.types"), false});
	ASSERT_EQ(fo.load_error(), "");
	const struct director *d = fo.dir();
	std::vector<std::thread> threads;
	std::vector<int> bad(8, 0);
	for (int t = 0; t < 8; t++)
		threads.emplace_back([d, t, &bad] {
			for (int i = 0; i < 50; i++) {
				const char *url = (i + t) % 3 == 0   ? "/a.txt"
						  : (i + t) % 3 == 1 ? "/b.html"
								     : "/missing";
				Request rq;
				rq.url = url;
				rq.pull = 1000;
				const Response r = Get(d, rq);
				const bool ok =
				    (url[1] == 'a' && r.status == 200 &&
				     r.body == std::string(5000, 'a')) ||
				    (url[1] == 'b' && r.status == 200 && r.body == "<b>") ||
				    (url[1] == 'm' && r.status == 404);
				if (!ok)
					bad[static_cast<size_t>(t)]++;
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace filetest
