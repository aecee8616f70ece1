// Tasks driven through the host-check module's table: failures, log records, private
// slots, header sets and the cached request body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hostcheck_fixture.h"

namespace zt::host {
namespace {

using testing::Hostcheck;

TEST(Task, FailureIsCapturedWithItsText)
{
	Task t(ZCL_MET_RECV);
	EXPECT_FALSE(t.failed());
	Hostcheck().Fn<td_hostcheck_fail>("fail")(t.ctx(), "boom");
	EXPECT_TRUE(t.failed());
	ASSERT_EQ(t.failures().size(), 1u);
	EXPECT_EQ(t.failures()[0], "hostcheck.fail: boom");
	EXPECT_EQ(*t.ctx()->handling, ZCL_RET_FAIL);
}

TEST(Task, RunsWithoutATransactionLogWhenAsked)
{
	Task t(ZCL_MET_INIT);
	ASSERT_NE(t.ctx()->zsl, nullptr);
	t.SetTransactionLog(false);
	EXPECT_EQ(t.ctx()->zsl, nullptr);
	Hostcheck().Fn<td_hostcheck_fail>("fail")(t.ctx(), "boom");
	EXPECT_TRUE(t.failed());
	t.SetTransactionLog(true);
	EXPECT_NE(t.ctx()->zsl, nullptr);
}

TEST(Task, ReturnedStringsLiveOnTheWorkspace)
{
	Task t(ZCL_MET_DELIVER, 64);
	const char *s = Hostcheck().Fn<td_hostcheck_echo>("echo")(t.ctx(), "twelve bytes");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "twelve bytes");
	EXPECT_GE(s, t.ws()->s);
	EXPECT_LT(s, t.ws()->e);
	t.WsLeave(4);
	EXPECT_EQ(Hostcheck().Fn<td_hostcheck_echo>("echo")(t.ctx(), "twelve bytes"), nullptr);
	EXPECT_EQ(t.failures().at(0), "hostcheck.echo: out of workspace");
}

TEST(Task, SlotIsPerKeyZeroedAndFreedAtTaskEnd)
{
	Task t(ZCL_MET_RECV);
	int key_a, key_b;
	struct zmod_priv *a = t.Slot(&key_a);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->priv, nullptr);
	EXPECT_EQ(a->len, 0);
	EXPECT_EQ(a->free, nullptr);
	EXPECT_EQ(t.Slot(&key_a), a);
	EXPECT_NE(t.Slot(&key_b), a);
	EXPECT_EQ(t.SlotCount(), 2u);

	// The module keeps a heap counter in its slot; ASan reports it if the end leaks it.
	auto count = Hostcheck().Fn<td_hostcheck_count>("count");
	struct zmod_count_arg arg = {};
	arg.priv_task = a;
	EXPECT_EQ(count(t.ctx(), &arg), 1);
	arg.valid_add = 1;
	arg.add = "more";
	EXPECT_EQ(count(t.ctx(), &arg), 2);
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log), std::vector<std::string>{"count 2 more"});
	ASSERT_NE(a->priv, nullptr);
	t.End();
	EXPECT_TRUE(t.ended());
	EXPECT_EQ(a->priv, nullptr);
	EXPECT_EQ(a->free, nullptr);
	t.End();  // once only
}

TEST(Task, SlotCannotBeMadeWhenTheWorkspaceIsExhausted)
{
	Task t(ZCL_MET_RECV, 256);
	t.WsLeave(8);
	int key;
	EXPECT_EQ(t.Slot(&key), nullptr);
}

TEST(Task, EnumArgumentsAreTheModulesOwnStrings)
{
	Task t(ZCL_MET_RECV);
	auto pick = Hostcheck().Fn<td_hostcheck_pick>("pick");
	EXPECT_STREQ(pick(t.ctx(), Hostcheck().Enum("alpha")), "first");
	EXPECT_STREQ(pick(t.ctx(), Hostcheck().Enum("beta")), "second");
	EXPECT_STREQ(pick(t.ctx(), Hostcheck().Enum("gamma")), "third");
	EXPECT_STREQ(pick(t.ctx(), "alpha"), "foreign") << "compared by pointer, not by text";
	EXPECT_EQ(Hostcheck().Enum("delta"), nullptr);
}

TEST(Task, HeaderSetsFollowTheSubroutine)
{
	struct Case {
		unsigned method;
		enum gethdr_e where;
		const char *expect;
	};
	const Case cases[] = {
	    {ZCL_MET_RECV, HDR_REQ, "client"},
	    {ZCL_MET_DELIVER, HDR_RESP, "resp"},
	    {ZCL_MET_RECV, HDR_BEREQ, nullptr},
	    {ZCL_MET_BACKEND_FETCH, HDR_BEREQ, "bereq"},
	    {ZCL_MET_BACKEND_RESPONSE, HDR_BERESP, "beresp"},
	    {ZCL_MET_BACKEND_FETCH, HDR_REQ, nullptr},
	    {ZCL_MET_INIT, HDR_REQ, nullptr},
	};
	auto header = Hostcheck().Fn<td_hostcheck_header>("header");
	for (const Case &c : cases) {
		Task t(c.method);
		t.req().Add("X-Test: client");
		t.resp().Add("X-Test:   resp");
		t.bereq().Add("x-test: bereq");
		t.beresp().Add("X-TEST: beresp");
		struct gethdr_s h = {c.where, "\007X-Test:"};
		const char *v = header(t.ctx(), &h);
		if (c.expect == nullptr)
			EXPECT_EQ(v, nullptr) << c.method << " " << c.where;
		else
			EXPECT_STREQ(v, c.expect) << c.method << " " << c.where;
	}
}

TEST(Task, HeaderEditing)
{
	Task t(ZCL_MET_RECV);
	Hostcheck().Fn<td_hostcheck_set_header>("set_header")(t.ctx(), "X-A: 1");
	t.req().Add("X-A: 2");
	t.req().Add("X-B: 3");
	EXPECT_EQ(t.req().Get("X-A"), "1");
	struct http *hp = t.req().http();
	const char *kept = nullptr;
	ASSERT_TRUE(http_GetHdr(hp, "\004X-A:", &kept));
	http_Unset(hp, "\004x-a:");
	EXPECT_FALSE(http_GetHdr(hp, "\004X-A:", nullptr));
	EXPECT_STREQ(kept, "1") << "a value read stays readable for the task";
	EXPECT_EQ(t.LogTexts(SLT_ReqUnset), (std::vector<std::string>{"X-A: 1", "X-A: 2"}));
	http_ForceHeader(hp, "\004X-B:", "4");
	http_PrintfHeader(hp, "X-C: %d", 5);
	EXPECT_EQ(t.req().Lines(), (std::vector<std::string>{"X-B: 4", "X-C: 5"}));
	EXPECT_TRUE(http_HdrIs(hp, "\004X-C:", "5"));
	EXPECT_FALSE(http_HdrIs(hp, "\004X-C:", "6"));
}

TEST(Task, CachedBodyIsIteratedInItsPieces)
{
	auto body_length = Hostcheck().Fn<td_hostcheck_body_length>("body_length");
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(body_length(t.ctx()), -1) << "no body";
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error).size(), 1u);
	t.SetBody({"abc", "", "defg"});
	EXPECT_EQ(t.request()->acct.req_bodybytes, 7u);
	EXPECT_EQ(body_length(t.ctx()), 7);
	t.SetBodyReadError(true);
	EXPECT_EQ(body_length(t.ctx()), -1);
	t.SetBody({"abc"}, REQ_BODY_WITH_LEN);
	t.SetBodyReadError(false);
	EXPECT_EQ(body_length(t.ctx()), -1);
}

TEST(Task, GlobalLogCollectsRecordsOutsideTasks)
{
	ClearGlobalLog();
	ZSL(SLT_Error, 0, "outside %d", 1);
	auto log = GlobalLog();
	ASSERT_EQ(log.size(), 1u);
	EXPECT_EQ(log[0].tag, SLT_Error);
	EXPECT_EQ(log[0].text, "outside 1");
	ClearGlobalLog();
	EXPECT_TRUE(GlobalLog().empty());
}

// Records are formatted in a room each thread keeps: every length around its size and far
// past it comes out whole, and a short record after a long one carries nothing of it.
TEST(Task, FormattedRecordsOfEveryLengthComeOutWhole)
{
	const size_t lengths[] = {0, 10, 65534, 65535, 65536, 65537, 3, 200000, 12};
	Task t(ZCL_MET_RECV);
	ClearGlobalLog();
	std::vector<std::string> want;
	for (size_t len : lengths) {
		const std::string text(len, static_cast<char>('a' + len % 26));
		ZSLb(t.ctx()->zsl, SLT_Debug, "%s", text.c_str());
		ZSL(SLT_Debug, 0, "%s", text.c_str());
		want.push_back(text);
	}
	const auto global = GlobalLog();
	ASSERT_EQ(t.log().size(), want.size());
	ASSERT_EQ(global.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(t.log()[i].text, want[i]) << "task record " << i;
		EXPECT_EQ(global[i].text, want[i]) << "global record " << i;
	}
	ClearGlobalLog();
}

// A log keeps its records' bytes in blocks: records that fill a block to its last byte,
// cross its end, or are longer than a block, binary ones with NULs among them and empty
// ones all come back as written, also when some were read before the rest were written.
TEST(Task, RecordsAcrossTheLogsBlocksComeBackAsWritten)
{
	const size_t lengths[] = {16383, 1, 0, 16384, 16385, 5000, 5000, 5000, 5000, 1, 40000, 7};
	Task t(ZCL_MET_RECV);
	std::vector<std::string> want;
	size_t read_early = 0;
	for (size_t len : lengths) {
		std::string text(len, static_cast<char>('a' + want.size()));
		for (size_t i = 0; i < len; i += 997)
			text[i] = '\0';
		if (want.size() % 2 == 0) {
			ZSLb_bin(t.ctx()->zsl, SLT_Debug, text.size(), text.data());
		} else {
			txt slice = {text.data(), text.data() + text.size()};
			ZSLbt(t.ctx()->zsl, SLT_Debug, slice);
		}
		want.push_back(text);
		if (want.size() == 5)
			read_early = t.log().size();
	}
	ASSERT_EQ(read_early, 5u);
	const auto &log = t.log();
	ASSERT_EQ(log.size(), want.size());
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_TRUE(log[i].text == want[i]) << "record " << i << " of " << want[i].size();
}

// A log that ends leaves its room to the logs that follow: every task's log, made after
// others ended, in one thread or in several at once, holds its own records and nothing of
// theirs, whatever they filled.
TEST(Task, EachTasksLogHoldsOnlyItsOwnRecordsAfterOthersEnded)
{
	auto run_tasks = [](char mark, int tasks, bool *ok) {
		for (int n = 0; n < tasks; n++) {
			Task t(ZCL_MET_RECV);
			std::vector<std::string> want;
			// Several blocks' worth, a record longer than a block, then short ones.
			const size_t lengths[] = {9000, 9000, 9000, 20000, 1, 0, 16384, 300};
			for (size_t len : lengths) {
				std::string text(len, mark);
				if (len > 0)
					text[0] = static_cast<char>('0' + n % 10);
				ZSLb_bin(t.ctx()->zsl, SLT_Debug, text.size(), text.data());
				want.push_back(text);
				if (n % 3 == 0)
					break;  // some logs end after one record
			}
			const auto &log = t.log();
			if (log.size() != want.size()) {
				*ok = false;
				return;
			}
			for (size_t i = 0; i < want.size(); i++)
				if (log[i].text != want[i]) {
					*ok = false;
					return;
				}
		}
		*ok = true;
	};
	bool alone = false;
	run_tasks('a', 20, &alone);
	EXPECT_TRUE(alone);

	constexpr int kThreads = 8;
	bool ok[kThreads] = {};
	std::vector<std::thread> threads;
	for (int th = 0; th < kThreads; th++)
		threads.emplace_back(run_tasks, static_cast<char>('b' + th), 30, &ok[th]);
	for (auto &thread : threads)
		thread.join();
	for (int th = 0; th < kThreads; th++)
		EXPECT_TRUE(ok[th]) << "thread " << th;
}

}  // namespace
}  // namespace zt::host
