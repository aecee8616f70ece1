// Many tasks at once on one director: resolving, issuing identifiers, recognising
// them and asking .self_is_next() while the identity is being set.
#include <atomic>
#include <thread>

#include "dirmux_fixture.h"

namespace dmtest {
namespace {

TEST(Threads, TasksResolveAndIdentifyConcurrently)
{
	std::vector<std::unique_ptr<Backend>> be;
	std::vector<Member> m;
	for (int i = 0; i < 6; i++) {
		be.push_back(std::make_unique<Backend>("t" + std::to_string(i)));
		m.push_back({be.back()->dir()});
	}
	Node n(m, "hash", {}, "threads", true);
	constexpr int kThreads = 8, kRounds = 300;
	std::vector<std::string> issued[kThreads];
	std::atomic<int> identified{0};
	auto work = [&](int t) {
		for (int r = 0; r < kRounds; r++) {
			auto f = n.NewFetch(DigestOf(static_cast<uint64_t>(t * kRounds + r)));
			const char *id = F().get_identifier(f->ctx(), n.d());
			ASSERT_NE(id, nullptr);
			issued[t].push_back(id);
			ASSERT_NE(f->Resolve(n.dir()), nullptr);
			struct zmod_director_self_is_next_arg arg = {};
			arg.valid_lookahead = 1;
			arg.lookahead = 2;
			F().self_is_next(f->ctx(), n.d(), &arg);
			// Another thread's identifier, as a request that came back would carry.
			if (r > 0 && r % 10 == 0) {
				Task c(ZCL_MET_RECV, Task::kDefaultWorkspace, &n.program());
				const std::string other = issued[t][static_cast<size_t>(r / 2)];
				if (F().self_identify(c.ctx(), n.d(), other.c_str()))
					identified++;
				F().dump(c.ctx(), n.d(), F().E("json"));
			}
		}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back(work, t);
	for (auto &t : threads)
		t.join();
	EXPECT_GT(identified.load(), 0);
	EXPECT_TRUE(F().is_identified(nullptr, n.d()));
}

}  // namespace
}  // namespace dmtest
