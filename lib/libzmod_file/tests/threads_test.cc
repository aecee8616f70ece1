// One file object serving eight threads at once: the object is read without a lock;
// locked appends from many threads never interleave; programs run from several threads.
#include <sstream>
#include <thread>

#include "file_fixture.h"

namespace filetest {
namespace {

// Starts several threads on one shared FileObject and checks that each gets its own correct
// results. Files and rules are set up before the first thread starts, and the threads are joined
// before the object goes out of scope. Requests and tasks are created inside the loops, so the
// threads share the object but not the per-call state.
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
	// One counter per thread, so no two threads write the same element. The type matters:
	// std::vector<bool> packs its elements into shared bytes, and these writes would then race.
	std::vector<int> bad(8, 0);
	for (int t = 0; t < 8; t++)
		threads.emplace_back([d, t, &bad] {
			for (int i = 0; i < 50; i++) {
				// Adding t makes neighbouring threads ask for different files in the same round:
				// at i = 0, threads 0, 1 and 2 fetch a.txt, b.html and the missing one.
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

// Each line is longer than a stdio buffer, so an unlocked append reaches the file in
// several writes; the lock keeps every line whole.
TEST(Threads, LockedAppendsNeverInterleave)
{
	zt::testing::TempDir dir("file_append_threads");
	FileObject fo({dir.path(), std::nullopt, false});
	ASSERT_EQ(fo.load_error(), "");
	ASSERT_EQ(fo.Rule(true, "", "rw"), "");
	constexpr int kThreads = 8, kLines = 10;
	constexpr size_t kLen = 20000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&fo, t] {
			const std::string line =
			    std::string(kLen, static_cast<char>('a' + t)) + "\n";
			for (int i = 0; i < kLines; i++) {
				Task task(ZCL_MET_RECV);
				EXPECT_EQ(F().append(task.ctx(), fo.obj(), "log", line.c_str(), 0,
						     755, 1),
					  static_cast<long>(line.size()));
			}
		});
	for (auto &th : threads)
		th.join();
	std::istringstream in(ReadFile(dir.file("log")));
	int lines = 0;
	for (std::string l; std::getline(in, l); lines++) {
		ASSERT_EQ(l.size(), kLen) << "line " << lines;
		// Each thread writes a single letter, so a second letter shows a mix that the length check
		// would miss, such as two equal pieces swapped between lines.
		EXPECT_EQ(l.find_first_not_of(l[0]), std::string::npos) << "line " << lines;
	}
	EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Threads, FourProgramsAtOnce)
{
	zt::host::ScopedParams exec_on([](struct params *p) { p->allow_exec = 1; });
	FileObject fo({std::nullopt, std::nullopt, false});
	ASSERT_EQ(fo.load_error(), "");
	ASSERT_EQ(fo.Rule(true, "/bin/sh", "x"), "");
	static const char key = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&fo, t] {
			const std::string word = "run" + std::to_string(t);
			for (int i = 0; i < 5; i++) {
				Task task(ZCL_MET_RECV);
				// After -c and the script, sh takes the next arguments as $0 and $1: thread 2
				// prints "run2" and exits with 7.
				const char *args[] = {"-c", "echo $0; exit $1", word.c_str(), "7"};
				struct strands s = {4, args};
				const char *out = F().exec(task.ctx(), fo.obj(), task.Slot(&key),
							   "/bin/sh", &s, nullptr, 10, 1, 1, "def");
				EXPECT_STREQ(out, (word + "\n").c_str());
				EXPECT_EQ(
				    F().exec_get_errorcode(task.ctx(), fo.obj(), task.Slot(&key)),
				    7);
			}
		});
	for (auto &th : threads)
		th.join();
}

}  // namespace
}  // namespace filetest
