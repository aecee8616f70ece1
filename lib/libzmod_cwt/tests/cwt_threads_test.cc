// Many tasks accept tokens against one key set at once: the key set is only read.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

// The eight threads share only the loaded Prog; each iteration makes its own Req, so wallets and
// workspaces stay apart.
TEST(CwtThreads, AcceptOnOneKeySet)
{
	TestKey es = MakeKey(COSE_ALG_ES256);
	TestKey ed = MakeKey(COSE_ALG_ED25519);
	TestKey hk = MakeKey(COSE_ALG_HMAC256);
	Prog prog({es.Map("es"), ed.Map("ed"), hk.Map("hk")});
	ASSERT_EQ(prog.Load(), 0);
	const std::string claims =
	    M({{I(4), I(kArrival + 60)},
	       {I(312), M({{I(3), M({{I(1), T("/video/")}})}})},
	       {I(311), A({Tag(52, A({I(24), B(std::string("\xc0\x00\x02", 3))}))})}});
	const std::vector<std::string> good = {Signed(es, "es", claims), Signed(ed, "ed", claims),
					       Signed(hk, "hk", claims)};
	std::string bad = good[0];
	bad.back() = static_cast<char>(bad.back() ^ 1);
	std::atomic<int> wrong{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < 30; i++) {
				Req req(prog);
				// The offset t makes the threads mix tokens at any moment: with t = 1, i = 0 and 1
				// take good[1] and good[2], and i = 2 gives 3 % 4 == 3, the altered token.
				const bool ok = (i + t) % 4 != 3;
				const std::string &tok =
				    ok ? good[static_cast<size_t>(i + t) % 3] : bad;
				// The altered token must still import, as only its last byte differs; a refusal
				// there counts as wrong too.
				if (!req.Import(Req::kB64, tok) || req.Accept() != ok)
					wrong++;
			}
		});
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(wrong.load(), 0);
	FreeKey(es);
	FreeKey(ed);
	FreeKey(hk);
}

}  // namespace
}  // namespace cwt_test
