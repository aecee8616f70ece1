// Tasks on several threads share the module's objects: each keeps its own token.
#include <thread>

#include "jwt_fixture.h"

namespace jwt_test {
namespace {

// Runs one thread per algorithm, all parsing, verifying and generating through the same reader_
// and writer_ objects. What belongs to a token must stay with each thread's own Task; a mix-up
// would show as a wrong sub or a failed verification and lower that thread's count. Tokens are
// built before the threads start and only read by them.
class ThreadsTest : public JwtTest {};

TEST_F(ThreadsTest, TasksKeepTheirOwnTokens)
{
	const std::vector<std::string> algs = {"HS256", "RS256", "ES256", "HS512"};
	std::vector<std::string> tokens;
	for (size_t i = 0; i < algs.size(); i++)
		tokens.push_back(EvpToken(algs[i], KeysFor(algs[i]).priv,
					  R"({"alg":")" + algs[i] + "\"}",
					  "{\"sub\":\"" + std::to_string(i) + "\"}"));
	std::vector<std::thread> threads;
	// Each thread writes only its own element, and the counts are read after the joins, so no lock
	// is needed.
	std::vector<int> good(algs.size(), 0);
	for (size_t i = 0; i < algs.size(); i++)
		threads.emplace_back([&, i] {
			const KeyPair keys = KeysFor(algs[i]);
			for (int round = 0; round < 20; round++) {
				// Built locally, because the fixture's task would be shared by the threads.
				zt::host::Task t(ZCL_MET_RECV);
				t.SetNow(kNow);
				const auto &J = Jwt();
				J.Fn<td_jwt_reader_parse>("reader_parse")(t.ctx(), reader_,
									  tokens[i].c_str());
				J.Fn<td_jwt_reader_set_key>("reader_set_key")(
				    t.ctx(), reader_, keys.pub.c_str(), J.Enum("ascii"));
				const char *sub = J.Fn<td_jwt_reader_get_sub>("reader_get_sub")(
				    t.ctx(), reader_, nullptr);
				const bool ok = J.Fn<td_jwt_reader_verify>("reader_verify")(
				    t.ctx(), reader_, algs[i].c_str(), J.Enum("none"), 1, 1);
				J.Fn<td_jwt_writer_set_alg>("writer_set_alg")(t.ctx(), writer_,
									      algs[i].c_str());
				J.Fn<td_jwt_writer_set_sub>("writer_set_sub")(t.ctx(), writer_,
									      sub);
				const char *made = J.Fn<td_jwt_writer_generate>("writer_generate")(
				    t.ctx(), writer_, keys.priv.c_str(), J.Enum("ascii"));
				if (ok && sub != nullptr && std::to_string(i) == sub &&
				    made != nullptr && !t.failed())
					good[i]++;
			}
		});
	for (auto &t : threads)
		t.join();
	for (size_t i = 0; i < algs.size(); i++)
		EXPECT_EQ(good[i], 20) << algs[i];
}

}  // namespace
}  // namespace jwt_test
