// The zha module's records as the agent reads them, its forbid state and its request
// and object helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/busyobj.h"
#include "host/http.h"
#include "host/obj.h"
#include "host/params.h"
#include "host/req.h"
#include "host/zcl_types.h"
#include "zha_fixture.h"

namespace {

using zha_test::BodyPieces;
using zha_test::Fn;
using zha_test::Mod;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Storage;
using zt::host::Task;
using Texts = std::vector<std::string>;

// Runs the zha module's functions against fake client tasks and fetches from the test host, then
// compares the log records, recorded failures and changed host fields with exact expectations. The
// module's output is mostly log text, so the tests read it back by tag: SLT_Debug for what the
// agent consumes, SLT_ZCL_Error and SLT_ZCL_Log for messages. Host parameters and storages are set
// up through scoped objects, which have to stay alive while the module is called. Forbid state
// lives in the zmod_priv passed to a call, so tests that share a slot share that state.
std::string Body(size_t len)
{
	std::string body;
	// Indexes 3, 10, 17 and so on hold a NUL byte, so code that took the body for a C string would
	// cut it short. The changing letters show up pieces that are lost or swapped.
	for (size_t i = 0; i < len; i++)
		body.push_back(static_cast<char>(i % 7 == 3 ? 0 : 'a' + i % 26));
	return body;
}

TEST(ZhaBody, PiecesFitTheRecordAndJoinToTheBody)
{
	Fn fn;
	// A record carries reclen - 10 payload bytes: 255 gives 245, and 1000 splits into four times
	// 245 plus 20. Cached pieces are split one by one and never merged, so 245 and 246 give 245,
	// 245 and 1.
	struct {
		unsigned reclen;
		std::vector<size_t> pieces;  // lengths of the cached body's pieces
		std::vector<size_t> want;    // payload lengths of the records
	} rows[] = {
	    {255, {1000}, {245, 245, 245, 245, 20}},
	    {255, {245, 246}, {245, 245, 1}},
	    {11, {3, 2}, {1, 1, 1, 1, 1}},
	    {12, {5}, {2, 2, 1}},
	};
	for (const auto &row : rows) {
		ScopedParams params([&](struct params *p) { p->zsl_reclen = row.reclen; });
		Task task(ZCL_MET_RECV);
		std::vector<std::string> pieces;
		std::string body;
		for (size_t len : row.pieces) {
			// Each piece continues the pattern where the last one ended: after 3 bytes, a piece of
			// 2 is bytes 3 and 4 of Body(5), not a repeat of the start.
			pieces.push_back(Body(len + body.size()).substr(body.size()));
			body += pieces.back();
		}
		task.SetBody(pieces);
		struct zmod_priv priv {};
		fn.replicate_body(task.ctx(), &priv);
		bool prefixed = false;
		auto got = BodyPieces(task, &prefixed);
		EXPECT_TRUE(prefixed);
		std::vector<size_t> lens;
		std::string joined;
		for (const auto &p : got) {
			lens.push_back(p.size());
			joined += p;
		}
		EXPECT_EQ(lens, row.want) << row.reclen;
		EXPECT_EQ(joined, body) << row.reclen;
		EXPECT_TRUE(task.LogTexts(SLT_ZCL_Error).empty());
	}
}

TEST(ZhaBody, WhatStopsTheDump)
{
	Fn fn;
	const std::string too_small =
	    "zha-log: Iteration on req.body didn't succeed. Maybezsl_reclen is too small?";
	// Length 10 leaves 10 - 10 = 0 payload bytes, and that case shares its message with a failed
	// read. A body that is not cached is refused with a message of its own.
	struct {
		const char *what;
		unsigned reclen;
		enum req_body_state_e state;
		bool read_error;
		std::string want;
	} rows[] = {
	    {"record length 10", 10, REQ_BODY_CACHED, false, too_small},
	    {"read error", 255, REQ_BODY_CACHED, true, too_small},
	    {"not cached", 255, REQ_BODY_WITH_LEN, false,
	     "zha-log: Unbuffered req.body (use std.cache_req_body() to buffer it)"},
	};
	for (const auto &row : rows) {
		ScopedParams params([&](struct params *p) { p->zsl_reclen = row.reclen; });
		Task task(ZCL_MET_RECV);
		task.SetBody({"abc"}, row.state);
		task.SetBodyReadError(row.read_error);
		struct zmod_priv priv {};
		fn.replicate_body(task.ctx(), &priv);
		EXPECT_EQ(task.LogTexts(SLT_ZCL_Error), Texts{row.want}) << row.what;
		// A read may fail after some pieces have been logged, so that row makes no demand on the
		// debug records.
		if (!row.read_error) {
			EXPECT_TRUE(task.LogTexts(SLT_Debug).empty()) << row.what;
		}
	}
}

TEST(ZhaForbid, StateAndRecords)
{
	Fn fn;
	Task task(ZCL_MET_RECV);
	task.SetBody({"secret"});
	// One slot serves all the calls below because the forbid state is kept in it; a fresh
	// zmod_priv would count as allowed.
	struct zmod_priv *priv = task.Slot(&fn);
	EXPECT_TRUE(fn.replication_allowed(task.ctx(), priv));
	fn.forbid_replication(task.ctx(), priv, nullptr);
	EXPECT_FALSE(fn.replication_allowed(task.ctx(), priv));
	// A second call is not ignored: it logs again and replaces the reason, which is why the
	// refused dump below names "second".
	fn.forbid_replication(task.ctx(), priv, "second");
	fn.replicate_body(task.ctx(), priv);
	EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), (Texts{"Forbidding replication: no reason given",
						     "Forbidding replication: second"}));
	// Exactly two forbid records also proves that no piece of the body was written after the ban.
	EXPECT_EQ(task.LogTexts(SLT_Debug), (Texts{"zha-forbid: *", "zha-forbid: *"}));
	EXPECT_EQ(task.LogTexts(SLT_ZCL_Error),
		  Texts{"zha-log: aborting body dump as replication was forbidden (second)"});
}

TEST(ZhaForbid, CheckAgainstTheRecordLength)
{
	Fn fn;
	const std::string reason =
	    "header/url too longto replicate, forbidding. To avoid this, increase zsl_reclen";
	struct {
		// The edge lies between 254 and 255 bytes of URL. No ScopedParams is used, so the rows
		// depend on the host's default record length.
		size_t url_len;
		bool forbidden;
	} rows[] = {{254, false}, {255, true}, {300, true}};
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		// The slash counts towards the URL, hence one letter less: 254 is the slash and 253
		// letters.
		task.req().SetFirstLine("GET /" + std::string(row.url_len - 1, 'u') + " HTTP/1.1");
		task.req().Add("Host: example");
		task.Received();
		struct zmod_priv priv {};
		fn.check(task.ctx(), &priv);
		// A null priv means replication is allowed; once forbidden, it points to the reason text.
		EXPECT_EQ(priv.priv != nullptr, row.forbidden) << row.url_len;
		if (row.forbidden) {
			EXPECT_EQ(static_cast<const char *>(priv.priv), reason);
			EXPECT_EQ(task.LogTexts(SLT_Debug), Texts{"zha-forbid: *"});
		}
	}
}

TEST(ZhaForbid, CheckFindsALongHeaderLine)
{
	Fn fn;
	Task task(ZCL_MET_RECV);
	task.req().SetFirstLine("GET / HTTP/1.1");
	// The URL is a single byte here, so only this line of 7 + 260 = 267 bytes can cause the ban.
	task.req().Add("X-Big: " + std::string(260, 'v'));
	task.Received();
	struct zmod_priv priv {};
	fn.check(task.ctx(), &priv);
	EXPECT_NE(priv.priv, nullptr);
}

// The agent replays these as request headers: nothing may split one into two.
TEST(ZhaHeader, RecordsOnlyWellFormedHeaders)
{
	Fn fn;
	// Tabs and empty values are legal, while CR, LF and DEL in a value are not. A name must be
	// non-empty and free of blanks, colons and line breaks, or the record would read back as
	// another header.
	struct {
		const char *name, *value;
		bool written;
	} rows[] = {
	    {"X-Ok", "v 1\tv2", true},
	    {"X-Ok", "", true},
	    {"X-Bad", "v\r\nX-Injected: 1", false},
	    {"X-Bad", "v\nX", false},
	    {"X-Bad", "v\x7f", false},
	    {"X-Bad\r\nX-Injected", "v", false},
	    {"X Bad", "v", false},
	    {"X-Bad:", "v", false},
	    {"", "v", false},
	};
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		fn.add_header(task.ctx(), row.name, row.value);
		auto debug = task.LogTexts(SLT_Debug);
		if (row.written) {
			EXPECT_EQ(debug,
				  Texts{std::string("zha-header:") + row.name + ": " + row.value});
		} else {
			EXPECT_TRUE(debug.empty()) << row.name;
			// A refused header leaves exactly one error record, so the loss can be seen in the
			// log.
			EXPECT_EQ(task.LogTexts(SLT_ZCL_Error).size(), 1u) << row.name;
		}
	}
	Task task(ZCL_MET_RECV);
	// A null name or value is skipped without any record, unlike the empty name above, which logs
	// an error.
	fn.add_header(task.ctx(), nullptr, "v");
	fn.add_header(task.ctx(), "X", nullptr);
	EXPECT_TRUE(task.log().empty());
}

TEST(ZhaRequest, RollbackRestoresTheReceivedHead)
{
	Fn fn;
	Task task(ZCL_MET_RECV);
	task.req().SetFirstLine("GET /orig HTTP/1.1");
	task.req().Add("Host: a");
	// Takes the copy that rollback restores from, so it has to come before the edits.
	task.Received();
	task.req().SetFirstLine("GET /edited HTTP/1.1");
	task.req().Add("X-Edit: 1");
	fn.rollback(task.ctx());
	EXPECT_EQ(task.failures(), Texts{"zha.rollback can only happen in zcl_miss"});
	task.SetMethod(ZCL_MET_MISS);
	fn.rollback(task.ctx());
	EXPECT_EQ(task.req().Slots(), task.req0().Slots());
	// Checked against a literal as well, since comparing with req0 alone would also pass if both
	// heads had been changed.
	EXPECT_EQ(task.req().Lines(), Texts{"Host: a"});
}

TEST(ZhaRequest, SkipBanAndLog)
{
	Fn fn;
	Task task(ZCL_MET_RECV);
	fn.skip_ban(task.ctx());
	EXPECT_TRUE(task.request()->skip_ban);
	Fetch fetch;
	fn.skip_ban(fetch.ctx());
	EXPECT_EQ(fetch.failures(), Texts{"Must be used in a request context"});

	fn.log(task.ctx(), "to the agent");
	EXPECT_EQ(task.LogTexts(SLT_ZHA6), Texts{"to the agent"});
	// Emptied first so that the single record expected below can only come from this call.
	zt::host::ClearGlobalLog();
	// Without a transaction log the record must reach the process log under the same tag.
	task.SetTransactionLog(false);
	fn.log(task.ctx(), "global");
	auto global = zt::host::GlobalLog();
	ASSERT_EQ(global.size(), 1u);
	EXPECT_EQ(global[0].tag, SLT_ZHA6);
	EXPECT_EQ(global[0].text, "global");
	EXPECT_EQ(fn.fail_backend(task.ctx()), nullptr);
}

TEST(ZhaObject, TimesAndEsi)
{
	Fn fn;
	struct {
		float ttl;
		double want;
	} rows[] = {
	    {0.0004f, 0.001}, {0.001f, static_cast<double>(0.001f)}, {0, 0}, {-3, -3}, {60, 60}};
	for (const auto &row : rows) {
		Object object;
		object.SetLifetimes(1000, row.ttl, 0, 0);
		Task task(ZCL_MET_DELIVER);
		task.SetObject(&object);
		EXPECT_DOUBLE_EQ(fn.get_ttl_full(task.ctx()), row.want) << row.ttl;
		EXPECT_DOUBLE_EQ(fn.get_insertion_time(task.ctx()), 1000);
	}
	Object object;
	Task task(ZCL_MET_DELIVER);
	// With no object attached the answer is a plain false.
	EXPECT_FALSE(fn.is_esi(task.ctx()));
	task.SetObject(&object);
	zt::host::SetObjCanEsi(true);
	EXPECT_TRUE(fn.is_esi(task.ctx()));
	// The switch takes no object and belongs to the host as a whole, so it must be turned off
	// again for later tests.
	zt::host::SetObjCanEsi(false);
	EXPECT_FALSE(fn.is_esi(task.ctx()));

	task.SetMethod(ZCL_MET_RECV);
	// Outside zcl_deliver both getters return 0 and record a failure, so 0 alone does not prove a
	// real value.
	EXPECT_EQ(fn.get_ttl_full(task.ctx()), 0);
	EXPECT_EQ(fn.get_insertion_time(task.ctx()), 0);
	EXPECT_EQ(task.failures(),
		  (Texts{"zha.get_ttl_whole() can only be used in zcl_deliver",
			 "zha.get_insertion_time() can only be used in zcl_deliver"}));
}

TEST(ZhaObject, SetInsertionTimeOnTheFetchedObject)
{
	Fn fn;
	Object fetched;
	Fetch fetch(ZCL_MET_BACKEND_RESPONSE);
	fetch.SetFetched(&fetched);
	fn.set_insertion_time(fetch.ctx(), 1234.5);
	EXPECT_EQ(fetched.oc()->t_origin, 1234.5);
	EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log), Texts{"zha.set_insertion_time(1234.500000)"});
	fetch.SetMethod(ZCL_MET_BACKEND_FETCH);
	fn.set_insertion_time(fetch.ctx(), 1);
	// The earlier time is still there, which shows that the refused call wrote nothing.
	EXPECT_EQ(fetched.oc()->t_origin, 1234.5);
	EXPECT_EQ(fetch.failures(),
		  Texts{"zha.set_insertion_time() can only be used in zcl_backend_response"});
}

struct StevedoreRow {
	unsigned method;
	const char *name;
	const struct stevedore *want;
	const char *log;  // nullptr: no record
};

// Each row's name looked up in a client task or its fetch, whose storage backends are
// `req` and `fetch_storage` (nullptr: the task keeps the default).
template <size_t N>
void ExpectStevedores(const Fn &fn, const StevedoreRow (&rows)[N], const struct stevedore *req,
		      const struct stevedore *fetch_storage)
{
	for (const StevedoreRow &row : rows) {
		Task client(ZCL_MET_RECV);
		if (req != nullptr)
			client.request()->storage = req;
		// The fetch is built on the client task, so each row has both kinds of task ready and its
		// method picks the one that makes the call.
		Fetch fetch(ZCL_MET_BACKEND_RESPONSE, &client);
		if (fetch_storage != nullptr)
			fetch.busyobj()->storage = fetch_storage;
		Task &task = (row.method & ZCL_MET_TASK_C) ? client : fetch;
		task.SetMethod(row.method);
		EXPECT_EQ(fn.stevedore(task.ctx(), row.name), row.want) << row.name;
		// A row without a log text demands an empty log; the check is not skipped.
		EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), row.log ? Texts{row.log} : Texts{})
		    << row.name;
		EXPECT_FALSE(task.failed()) << row.name;
	}
}

TEST(ZhaStevedore, ByNameElseWhereTheTaskStores)
{
	Fn fn;
	Storage s1("malloc", "s1"), s2("file", "s2"), req_stv("malloc", "req"),
	    fetch_stv("malloc", "fetch");
	// Names match exactly, so "S1" does not find "s1". A miss falls back to the task's own
	// storage, with a log record in client tasks and silently in backend ones; a null name is
	// logged like an empty one.
	const StevedoreRow rows[] = {
	    {ZCL_MET_RECV, "s2", s2.stv(), nullptr},
	    {ZCL_MET_BACKEND_RESPONSE, "s1", s1.stv(), nullptr},
	    {ZCL_MET_DELIVER, "nope", req_stv.stv(),
	     "str2stv(\"nope\"): Not found, return \"req\""},
	    {ZCL_MET_RECV, nullptr, req_stv.stv(), "str2stv(\"\"): Not found, return \"req\""},
	    {ZCL_MET_RECV, "", req_stv.stv(), "str2stv(\"\"): Not found, return \"req\""},
	    {ZCL_MET_RECV, "S1", req_stv.stv(), "str2stv(\"S1\"): Not found, return \"req\""},
	    {ZCL_MET_BACKEND_RESPONSE, "nope", fetch_stv.stv(), nullptr},
	    {ZCL_MET_BACKEND_ERROR, nullptr, fetch_stv.stv(), nullptr},
	};
	ExpectStevedores(fn, rows, req_stv.stv(), fetch_stv.stv());
	Fetch fetch(ZCL_MET_BACKEND_FETCH);
	// In zcl_backend_fetch there is no fallback: the result is null and the task fails.
	EXPECT_EQ(fn.stevedore(fetch.ctx(), "nope"), nullptr);
	EXPECT_EQ(fetch.failures(), Texts{"str2stv(): Invalid calling location"});
}

// A task that never chose a storage backend keeps the default, which is no backend: a
// name that matches none hands that default back rather than ending the process.
TEST(ZhaStevedore, TaskWithTheDefaultStorage)
{
	Fn fn;
	Storage s1("malloc", "s1");
	// Here the fallback itself is null, so a client miss must log an empty name instead of reading
	// one through the null pointer.
	const StevedoreRow rows[] = {
	    {ZCL_MET_RECV, "nope", nullptr, "str2stv(\"nope\"): Not found, return \"\""},
	    {ZCL_MET_DELIVER, nullptr, nullptr, "str2stv(\"\"): Not found, return \"\""},
	    {ZCL_MET_RECV, "s1", s1.stv(), nullptr},
	    {ZCL_MET_BACKEND_RESPONSE, "nope", nullptr, nullptr},
	    {ZCL_MET_BACKEND_ERROR, "s1", s1.stv(), nullptr},
	};
	ExpectStevedores(fn, rows, nullptr, nullptr);
}

TEST(ZhaInterface, Restrictions)
{
	struct {
		const char *member;
		unsigned mask;
	} rows[] = {
	    {"add_header", ZCL_MET_TASK_C},
	    {"forbid_replication", ZCL_MET_TASK_C | ZCL_MET_TASK_B},
	    {"rollback", ZCL_MET_MISS},
	    {"fail_backend", 0},
	    {"log", 0},
	    {"stevedore", ZCL_MET_TASK_C | ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR},
	    {"skip_ban", ZCL_MET_RECV | ZCL_MET_HASH},
	    {"set_insertion_time", ZCL_MET_BACKEND_RESPONSE},
	};
	for (const auto &row : rows)
		EXPECT_EQ(Mod().Restriction(row.member), row.mask) << row.member;
}

}  // namespace
