// The fetch and delivery chains: what a processor below answers after it ended,
// ZFP_Error, the order processors sit in, and failures in either chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Object;
using zt::host::Task;

// What the test processors saw.
struct Seen {
	// Runs small processors through the host's fetch and delivery chains and compares bodies,
	// statuses, logs and cleanup with tables of expected results. In a fetch, a processor pulls
	// from the one below with ZFP_Suck; in a delivery, it hands bytes on towards the client with
	// ZDP_bytes. The callbacks take no test argument, so the tests pass processor lists and
	// collect observations through globals, which have to be reset before a case runs. Further
	// tests drive a synthetic backend, the crypto hooks, the RFC2616 helpers and the
	// method-dependent context of a fetch.
	int counted_pulls = 0;
	std::vector<std::pair<int, ssize_t>> after_end;  // (status, bytes) of pulls past the end
	// Starts as 1, neither null nor a real entry, so a null afterwards proves that PushLate ran
	// and was refused.
	struct zfp_entry *pushed_late = reinterpret_cast<struct zfp_entry *>(1);
} seen;

// Fills the caller's buffer from below, then changes the bytes in place. After the pull *lp holds
// the bytes received, and the status is passed up unchanged so that an end arriving with the last
// bytes is not lost.
enum zfp_status Upper(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	enum zfp_status st = ZFP_Suck(zc, p, lp);
	for (ssize_t i = 0; i < *lp; i++)
		static_cast<char *>(p)[i] = static_cast<char>(toupper(static_cast<char *>(p)[i]));
	return st;
}
// Replaces capital A alone, which makes the order visible: "a" becomes "!" when Upper sits below,
// but would end as "A" if Upper sat above.
enum zfp_status Bang(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	enum zfp_status st = ZFP_Suck(zc, p, lp);
	for (ssize_t i = 0; i < *lp; i++)
		if (static_cast<char *>(p)[i] == 'A')
			static_cast<char *>(p)[i] = '!';
	return st;
}
// Counts before pulling, so a pull that ends or fails is counted as well.
enum zfp_status Count(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	seen.counted_pulls++;
	return ZFP_Suck(zc, p, lp);
}
// Pulls on past the end of what is below, twice, and ends afterwards.
enum zfp_status Probe(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	const ssize_t room = *lp;
	enum zfp_status st = ZFP_Suck(zc, p, lp);
	if (st == ZFP_END) {
		// The size is set anew for each pull because ZFP_Suck overwrites it. The braced pair is
		// evaluated left to right, so n is read after the pull has written it.
		for (int i = 0; i < 2; i++) {
			char b[8];
			ssize_t n = sizeof b;
			seen.after_end.push_back({ZFP_Suck(zc, b, &n), n});
		}
	}
	(void)room;
	return st;
}
enum zfp_status Fail(struct zfp_ctx *zc, struct zfp_entry *, void *, ssize_t *lp)
{
	*lp = 0;
	// The formatted text, "bad 7", is expected both in the run's errors and in the SLT_FetchError
	// log, and the returned status ends the fetch.
	return ZFP_Error(zc, "bad %d", 7);
}
enum zfp_status PushLate(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp);
const struct zfp zfp_upper = {"UPPER", nullptr, Upper, nullptr, nullptr};
const struct zfp zfp_bang = {"BANG", nullptr, Bang, nullptr, nullptr};
const struct zfp zfp_count = {"COUNT", nullptr, Count, nullptr, nullptr};
const struct zfp zfp_probe = {"PROBE", nullptr, Probe, nullptr, nullptr};
const struct zfp zfp_fail = {"FAIL", nullptr, Fail, nullptr, nullptr};
const struct zfp zfp_late = {"LATE", nullptr, PushLate, nullptr, nullptr};
enum zfp_status PushLate(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	// Tries to extend the chain in the middle of a pull. The expected body stays "a"; an accepted
	// Upper could have turned it into "A".
	seen.pushed_late = ZFP_Push(zc, &zfp_upper);
	return ZFP_Suck(zc, p, lp);
}

// Read by PushAll when the hook runs, so a test fills it before it starts the fetch.
std::vector<const struct zfp *> to_push;
// Pushes in list order, which puts the last entry nearest to the reader.
void PushAll(struct busyobj *bo)
{
	for (const struct zfp *z : to_push)
		ASSERT_NE(ZFP_Push(bo->zfc, z), nullptr);
}

TEST(FetchChain, Cases)
{
	struct Case {
		const char *name;
		std::vector<const struct zfp *> push;
		std::vector<std::string> pieces;
		bool error;
		int status;
		std::string body;
		std::vector<std::string> errors;
		// Runs after the common comparisons, for what a single row needs to look at in seen; null
		// skips it.
		std::function<void()> check;
	};
	// In the first row the pieces "ab" and "ca" leave Upper as "AB" and "CA", and Bang above it
	// makes "!B" and "C!", hence "!BC!".
	const std::vector<Case> cases = {
	    {"later pushed pulls earlier",
	     {&zfp_upper, &zfp_bang},
	     {"ab", "ca"},
	     false,
	     ZFP_END,
	     "!BC!",
	     {},
	     nullptr},
	    {"no processor", {}, {"ab", "", "c"}, false, ZFP_END, "abc", {}, nullptr},
	    {"suck after END: no bytes, never pulled again",
	     {&zfp_count, &zfp_probe},
	     {"xyz"},
	     false,
	     ZFP_END,
	     "xyz",
	     {},
	     [] {
		     // PROBE sits above COUNT, so its two extra pulls would raise the count to 4 if the
		     // chain passed them down.
		     EXPECT_EQ(seen.after_end,
			       (std::vector<std::pair<int, ssize_t>>{{ZFP_END, 0}, {ZFP_END, 0}}));
		     EXPECT_EQ(seen.counted_pulls, 2);  // "xy", then "z" with the end
	     }},
	    {"body fails",
	     {&zfp_count, &zfp_probe},
	     {"xy"},
	     true,
	     ZFP_ERROR,
	     "xy",
	     {},
	     [] { EXPECT_TRUE(seen.after_end.empty()); }},
	    {"ZFP_Error", {&zfp_upper, &zfp_fail}, {"a"}, false, ZFP_ERROR, "", {"bad 7"}, nullptr},
	    {"no push while pulled",
	     {&zfp_late},
	     {"a"},
	     false,
	     ZFP_END,
	     "a",
	     {},
	     [] { EXPECT_EQ(seen.pushed_late, nullptr); }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Observations from the previous row would otherwise be added to this one's.
		seen = Seen{};
		to_push = c.push;
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		// Only registers the hook; PushAll does its pushing once RunFetch builds the chain, so
		// this has to come first.
		ASSERT_EQ(ztl_util_set_zfp_cb(f.busyobj(), PushAll), 0);
		// Pulls at most 2 bytes at a time; with c.error set, the body fails after its pieces
		// instead of ending.
		auto run = f.RunFetch(c.pieces, 2, c.error);
		EXPECT_EQ(run.status, c.status);
		EXPECT_EQ(run.body, c.body);
		EXPECT_EQ(run.errors, c.errors);
		EXPECT_EQ(f.LogTexts(SLT_FetchError), c.errors);
		// The chain must be taken down after a failed fetch just as after a complete one.
		EXPECT_EQ(f.busyobj()->zfc, nullptr);
		if (c.check) {
			c.check();
		}
	}
}

// Delivery processors that mark what passes them with their name.
int Mark(const char *name, struct req *req, enum zdp_action act, const void *p, ssize_t n)
{
	// The marked copy lives until this function returns, so its bytes are valid for the duration
	// of ZDP_bytes. A call without bytes would still add a mark, so the expected bodies also show
	// that no empty call passes through.
	std::string s =
	    std::string("<") + name + ">" + std::string(static_cast<const char *>(p), n);
	return ZDP_bytes(req, act, s.data(), static_cast<ssize_t>(s.size()));
}
int MarkA(struct req *r, enum zdp_action a, void **, const void *p, ssize_t n)
{
	return Mark("A", r, a, p, n);
}
int MarkB(struct req *r, enum zdp_action a, void **, const void *p, ssize_t n)
{
	return Mark("B", r, a, p, n);
}
// Names in the order the fini callbacks ran; cleared for each row.
std::vector<std::string> finis;
// Expects *priv to be the C string that DeliverAll handed to ZDP_Push, and does not check it for
// null.
int Fini(struct req *, void **priv)
{
	finis.push_back(static_cast<const char *>(*priv));
	return 0;
}
int Refuse(struct req *, void **)
{
	return -1;
}
const struct zdp zdp_a = {"A", nullptr, MarkA, Fini, nullptr};
const struct zdp zdp_b = {"B", nullptr, MarkB, Fini, nullptr};
// Has a working deliver and fini callback on purpose: had the refused processor stayed in the
// chain, its mark or its name would turn up in the results.
const struct zdp zdp_refuse = {"REFUSE", Refuse, MarkA, Fini, nullptr};
std::vector<const struct zdp *> to_deliver;
std::vector<int> push_results;
// Carries on after a refused push, so that the table can show what later pushes get: with A,
// REFUSE and B the results are 0, -1, -1.
void DeliverAll(struct req *req)
{
	// The cast is needed because the private pointer is a plain void *; Fini merely reads the name
	// through it.
	for (const struct zdp *z : to_deliver)
		push_results.push_back(ZDP_Push(req, z, const_cast<char *>(z->name)));
}

TEST(DeliveryChain, Cases)
{
	struct Case {
		const char *name;
		std::vector<const struct zdp *> push;
		// -1 lets the client take everything. With 0 it fails at the first bytes, which are still
		// recorded: the body is "<A>x" and "y" does not follow.
		long long fail_after;
		int retval;
		std::string body;
		std::vector<std::string> processors;
		std::vector<int> push_results;
	};
	// For the first row "x" becomes "<A>x" in A and then "<B><A>x" in B, so the outermost mark
	// belongs to the processor nearest to the client.
	const std::vector<Case> cases = {
	    {"later pushed sits closer to the client",
	     {&zdp_a, &zdp_b},
	     -1,
	     0,
	     "<B><A>x<B><A>y",
	     {"A", "B"},
	     {0, 0}},
	    {"a refused init fails the delivery",
	     {&zdp_a, &zdp_refuse, &zdp_b},
	     -1,
	     -1,
	     "",
	     {"A"},
	     {0, -1, -1}},
	    {"a failing client", {&zdp_a}, 0, -1, "<A>x", {"A"}, {0}},
	    {"no processor", {}, -1, 0, "xy", {}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		to_deliver = c.push;
		push_results.clear();
		finis.clear();
		Object o;
		o.SetBody({"x", "y"});
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&o);
		ASSERT_EQ(ztl_util_set_zdp_cb(t.request(), DeliverAll), 0);
		auto d = t.Deliver(c.fail_after);
		EXPECT_EQ(d.retval, c.retval);
		EXPECT_EQ(d.body, c.body);
		EXPECT_EQ(d.processors, c.processors);
		EXPECT_EQ(push_results, c.push_results);
		// Each processor that was accepted gets its fini, also when the delivery fails, while the
		// one whose init refused gets none.
		EXPECT_EQ(finis, c.processors);
		EXPECT_EQ(t.request()->zdc, nullptr);
		// A failed delivery can stop before its final action, so ZDP_LAST is required on success
		// alone.
		if (c.retval == 0) {
			EXPECT_EQ(d.actions.back(), ZDP_LAST);
		}
	}
}

// The chain exists while Deliver runs; a request that is not being delivered has none to push on.
TEST(DeliveryChain, PushOutsideADeliveryIsRefused)
{
	Task t(ZCL_MET_DELIVER);
	EXPECT_EQ(ZDP_Push(t.request(), &zdp_a, nullptr), -1);
}

// A synthetic backend: `gethdrs` answers 200 with a body of `synthetic_length` bytes 'a'
// (none: BS_NONE), or -1 without a connection when told to fail; `finish` counts.
struct Synthetic {
	int64_t length = 0;
	bool fail = false;
	int finished = 0;
	// Whether the chain already existed when the heads were asked for, which a backend needs in
	// order to push its own processor.
	bool zfc_at_gethdrs = false;
} synthetic;

// Keeps the number of bytes already given in priv2. With a length of 10 and pulls of 3 it gives 3,
// 3, 3 and 1, and ZFP_END comes together with that last byte rather than in a pull of its own.
enum zfp_status Letters(struct zfp_ctx *, struct zfp_entry *e, void *p, ssize_t *lp)
{
	const int64_t left = synthetic.length - e->priv2;
	const ssize_t n = std::min<ssize_t>(*lp, static_cast<ssize_t>(left));
	memset(p, 'a', static_cast<size_t>(n));
	*lp = n;
	e->priv2 += n;
	return e->priv2 == synthetic.length ? ZFP_END : ZFP_OK;
}
const struct zfp zfp_letters = {"LETTERS", nullptr, Letters, nullptr, nullptr};

int SyntheticHeads(const struct director *, struct worker *, struct busyobj *bo)
{
	synthetic.zfc_at_gethdrs = bo->zfc != nullptr;
	// Leaves before a connection record is made, so bo->htc is not set by a failed call.
	if (synthetic.fail)
		return -1;
	// Taken from the fetch's workspace, so SyntheticFinish clears the pointer without freeing the
	// record.
	auto *htc = static_cast<struct http_conn *>(WS_Alloc(bo->ws, sizeof(struct http_conn)));
	*htc = {};
	htc->magic = HTTP_CONN_MAGIC;
	htc->body_status = synthetic.length > 0 ? BS_LENGTH : BS_NONE;
	htc->content_length = synthetic.length;
	bo->htc = htc;
	http_PutResponse(bo->beresp, "HTTP/1.1", 200, nullptr);
	http_PrintfHeader(bo->beresp, "X-Length: %jd", static_cast<intmax_t>(synthetic.length));
	// Pushed while the heads are fetched, ahead of the hook's processors, so LETTERS ends up at
	// the bottom. An empty body gets no processor at all.
	if (synthetic.length > 0 && ZFP_Push(bo->zfc, &zfp_letters) == nullptr)
		ADD_FAILURE() << "the chain refused the backend's processor";
	return 0;
}

void SyntheticFinish(const struct director *, struct worker *, struct busyobj *bo)
{
	synthetic.finished++;
	bo->htc = nullptr;
}

// Walks each row through GetHdrs, PullBody and FinishBackend. Finish is also due after failed
// heads and must be called exactly once.
TEST(SyntheticBackend, HeadsPullsAndFinish)
{
	struct director dir {};
	dir.magic = DIRECTOR_MAGIC;
	dir.gethdrs = SyntheticHeads;
	dir.finish = SyntheticFinish;
	struct Case {
		int64_t length;
		bool fail;
		size_t pull;
		// When false the body is not collected, and just its byte count is checked; used for the
		// 100000 byte row.
		bool record;
	} cases[] = {{10, false, 3, true},
		     {0, false, 16, true},
		     {100000, false, 4096, false},
		     {1, false, 1, true},
		     {5, true, 16, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.length);
		// Also puts the finish count back to 0, without which the check for 1 would fail from the
		// second row on.
		synthetic = {c.length, c.fail, 0, false};
		Fetch f;
		to_push = {&zfp_count};  // a fetch hook's processor sits above the backend's
		seen.counted_pulls = 0;
		ASSERT_EQ(ztl_util_set_zfp_cb(f.busyobj(), PushAll), 0);
		const int rc = f.GetHdrs(&dir);
		EXPECT_TRUE(synthetic.zfc_at_gethdrs);
		if (c.fail) {
			EXPECT_EQ(rc, -1);
		} else {
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(f.beresp().http()->status, 200);
			EXPECT_EQ(f.beresp().Lines(), std::vector<std::string>{
							  "X-Length: " + std::to_string(c.length)});
			const Fetch::FetchRun run = f.PullBody(c.pull, c.record);
			EXPECT_EQ(run.status, ZFP_END);
			EXPECT_EQ(run.received, static_cast<size_t>(c.length));
			EXPECT_EQ(run.body, c.record ? std::string(c.length, 'a') : "");
			// Listed from the bottom up. For an empty body the backend pushes nothing, but the
			// hook still adds COUNT.
			const std::vector<std::string> pushed =
			    c.length > 0 ? std::vector<std::string>{"LETTERS", "COUNT"}
					 : std::vector<std::string>{"COUNT"};
			EXPECT_EQ(run.processors, pushed);
			// Rounds up: 10 bytes by 3 is (10 + 2) / 3 = 4 pulls. The sum is exact because the end
			// arrives with the last bytes, and an empty body gives 15 / 16 = 0, meaning that COUNT
			// is not pulled at all.
			const size_t pulls = (static_cast<size_t>(c.length) + c.pull - 1) / c.pull;
			EXPECT_EQ(seen.counted_pulls, static_cast<int>(pulls));
		}
		f.FinishBackend(&dir);
		EXPECT_EQ(synthetic.finished, 1);
		EXPECT_EQ(f.busyobj()->zfc, nullptr);
	}
}

// One fetch used again, as a host reuses its busy object, with pull sizes that shrink,
// grow and come back: every body whole, no pull writes past what it is offered, and
// nothing of an earlier fetch's chain is left in the next.
TEST(SyntheticBackend, OneFetchAgainWithOtherPullSizes)
{
	struct director dir {};
	dir.magic = DIRECTOR_MAGIC;
	dir.gethdrs = SyntheticHeads;
	dir.finish = SyntheticFinish;
	Fetch f;
	// The offered size goes 8, 8, 3, 16, 3, and each round ends in a short pull, such as 16 and
	// then 4 for a length of 20.
	const std::vector<std::pair<int64_t, size_t>> rounds = {
	    {10, 8}, {10, 8}, {7, 3}, {20, 16}, {5, 3}};
	for (const auto &[length, pull] : rounds) {
		SCOPED_TRACE(std::to_string(length) + " bytes by " + std::to_string(pull));
		synthetic = {length, false, 0, false};
		// No hook is registered here, so a second name in the list of processors could only be a
		// leftover.
		ASSERT_EQ(f.GetHdrs(&dir), 0);
		const Fetch::FetchRun run = f.PullBody(pull);
		f.FinishBackend(&dir);
		EXPECT_EQ(run.status, ZFP_END);
		EXPECT_EQ(run.body, std::string(static_cast<size_t>(length), 'a'));
		EXPECT_EQ(run.processors,
			  std::vector<std::string>{"LETTERS"});  // this fetch's only
	}
}

// The coding name matches in either case but must match whole, "*" counts as gzip, and q=0 turns
// either one off. For ETags, a value that is already weak is kept as it is, even with a small
// "w/".
TEST(Rfc2616, GzipAndEtag)
{
	const std::vector<std::pair<const char *, int>> accepts = {
	    {"gzip", 1},     {"GZIP", 1},    {"deflate, gzip;q=0.5", 1},
	    {"gzip;q=0", 0}, {"deflate", 0}, {"*", 1},
	    {"*;q=0", 0},    {"gzipx", 0},   {"", 0}};
	for (const auto &[value, want] : accepts) {
		Task t(ZCL_MET_DELIVER);
		t.req().Add(std::string("Accept-Encoding: ") + value);
		EXPECT_EQ(RFC2616_Req_Gzip(t.req().http()), want) << value;
	}
	// A request without the header must get the same answer as one with an empty value.
	Task none(ZCL_MET_DELIVER);
	EXPECT_EQ(RFC2616_Req_Gzip(none.req().http()), 0);
	const std::vector<std::pair<const char *, const char *>> etags = {
	    {"\"a\"", "W/\"a\""}, {"W/\"a\"", "W/\"a\""}, {"w/\"a\"", "w/\"a\""}};
	for (const auto &[etag, want] : etags) {
		Task t(ZCL_MET_DELIVER);
		t.resp().Add(std::string("ETag: ") + etag);
		RFC2616_Weaken_Etag(t.resp().http());
		EXPECT_EQ(t.resp().Get("ETag"), want);
	}
}

// The crypto hooks: called once the hook is registered and enabled for the same fetch or
// request, with the state attached there; refused on request; the host's secret.
int crypto_fetch_calls = 0, crypto_deliver_calls = 0;
void *crypto_seen_priv = nullptr;

// Reads the state by way of the busy object, with a null request; CryptoDeliverHook does the
// reverse. The pointer seen is kept so that the test can compare it with what it attached.
void CryptoFetchHook(struct busyobj *bo)
{
	crypto_fetch_calls++;
	crypto_seen_priv = crypto_util_get_priv(nullptr, bo);
}

void CryptoDeliverHook(struct req *req)
{
	crypto_deliver_calls++;
	crypto_seen_priv = crypto_util_get_priv(req, nullptr);
}

// Registers the hooks and attaches the state in both rounds and enables them in the second alone,
// so a call in the first round would show that registering is enough.
TEST(CryptoHooks, CalledOnlyWhenEnabled)
{
	// Its address is what gets compared; the value does not matter.
	int state = 0;
	for (bool enable : {false, true}) {
		crypto_fetch_calls = crypto_deliver_calls = 0;
		crypto_seen_priv = nullptr;
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		// A new fetch must not carry over the state attached in the round before.
		EXPECT_EQ(crypto_util_get_priv(nullptr, f.busyobj()), nullptr);
		ASSERT_EQ(crypto_util_set_zfp_cb(f.busyobj(), CryptoFetchHook), 0);
		crypto_util_set_priv(nullptr, f.busyobj(), &state);
		if (enable)
			crypto_util_set_enabled(nullptr, f.busyobj());
		f.RunFetch({"body"});
		EXPECT_EQ(crypto_fetch_calls, enable ? 1 : 0);
		EXPECT_EQ(crypto_seen_priv, enable ? &state : nullptr);

		Task t(ZCL_MET_DELIVER);
		o.SetBody({"body"});
		t.SetObject(&o);
		ASSERT_EQ(crypto_util_set_zdp_cb(t.request(), CryptoDeliverHook), 0);
		crypto_util_set_priv(t.request(), nullptr, &state);
		if (enable)
			crypto_util_set_enabled(t.request(), nullptr);
		EXPECT_EQ(t.Deliver().body, "body");
		EXPECT_EQ(crypto_deliver_calls, enable ? 1 : 0);
	}
	// The switch is not tied to a task, so it is turned off again below; otherwise later
	// registrations would be refused too.
	zt::host::RefuseCryptoHooks(true);
	Task t(ZCL_MET_DELIVER);
	EXPECT_NE(crypto_util_set_zdp_cb(t.request(), CryptoDeliverHook), 0);
	zt::host::RefuseCryptoHooks(false);
	EXPECT_EQ(crypto_util_set_zdp_cb(t.request(), CryptoDeliverHook), 0);
}

TEST(CryptoHooks, Secret)
{
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(crypto_util_get_secret(t.ctx()), nullptr);
	// The explicit length 6 keeps the zero byte and what follows it; built from the plain literal,
	// the string would stop after "s". The comparison below uses the blob's length for the same
	// reason.
	zt::host::SetCryptoSecret(std::string("s\0cret", 6));
	ZCL_BLOB b = crypto_util_get_secret(t.ctx());
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(std::string(static_cast<const char *>(b->priv), static_cast<size_t>(b->len)),
		  std::string("s\0cret", 6));
	// Clears the host-wide value again so that it does not reach later tests.
	zt::host::SetCryptoSecret(std::nullopt);
	EXPECT_EQ(crypto_util_get_secret(t.ctx()), nullptr);
}

// The clock is fixed at 500 seconds after the epoch. An Expires of 00:10:00 is second 600 and
// leaves 100; 00:01:00 is second 60, already past, and gives 0 instead of a negative number. The
// rows also show s-maxage winning over max-age, and max-age over Expires.
TEST(Rfc2616, TtlFromTheBackendResponse)
{
	struct Row {
		std::vector<std::string> lines;
		float want_ttl;  // 7: left as it was
	} rows[] = {
	    {{"Cache-Control: max-age=60"}, 60},
	    {{"Cache-Control: public, max-age=60, s-maxage=300"}, 300},
	    {{"Cache-Control: s-maxage=0"}, 0},
	    {{"Cache-Control: xmax-age=60"}, 7},
	    {{"Cache-Control: max-age=x"}, 7},
	    {{"Expires: Thu, 01 Jan 1970 00:10:00 GMT"}, 100},
	    {{"Expires: Thu, 01 Jan 1970 00:01:00 GMT"}, 0},
	    {{"Cache-Control: max-age=5", "Expires: Thu, 01 Jan 1970 00:10:00 GMT"}, 5},
	    {{"Expires: never"}, 7},
	    {{}, 7},
	};
	for (const Row &r : rows) {
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		for (const auto &l : r.lines)
			f.beresp().Add(l);
		// Distinct starting values tell a written result from an untouched one: origin has to
		// become 500 while grace and keep stay 8 and 9.
		double origin = 1;
		float ttl = 7, grace = 8, keep = 9;
		RFC2616_Ttl(f.busyobj(), 500, &origin, &ttl, &grace, &keep);
		EXPECT_EQ(origin, 500);
		EXPECT_EQ(ttl, r.want_ttl) << (r.lines.empty() ? "" : r.lines[0]);
		EXPECT_EQ(grace, 8);
		EXPECT_EQ(keep, 9);
		ASSERT_EQ(f.TtlCalls().size(), 1u);
		EXPECT_EQ(f.TtlCalls()[0].now, 500);
		EXPECT_EQ(f.TtlCalls()[0].ttl, &ttl);
	}
}

TEST(FetchChain, ResetDropsTheHooksAskedFor)
{
	// Static so that the lambdas can count without a capture, which they need to convert to a
	// plain function pointer. It is zeroed separately because a static keeps its value if the test
	// is run again.
	static int calls;
	calls = 0;
	Object o;
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&o);
	ASSERT_EQ(ztl_util_set_zfp_cb(f.busyobj(), [](struct busyobj *) { calls++; }), 0);
	zcp_zfp_reset(f.busyobj());
	EXPECT_EQ(f.RunFetch({"ab"}).body, "ab");
	EXPECT_EQ(calls, 0);
	ASSERT_EQ(ztl_util_set_zfp_cb(f.busyobj(), [](struct busyobj *) { calls++; }), 0);
	f.RunFetch({"ab"});
	EXPECT_EQ(calls, 1) << "hooks asked for after the reset stay";
}

// The client's request and session appear in the context under ZCL_MET_ZHA_INTERNAL, and SetMethod
// works the request out again on each change. Without a client it stays null, while bo is set
// either way.
TEST(FetchChain, ZhaInternalCarriesTheClientsRequest)
{
	Task client(ZCL_MET_RECV);
	Fetch f(ZCL_MET_ZHA_INTERNAL, &client);
	EXPECT_EQ(f.ctx()->req, client.request());
	EXPECT_EQ(f.ctx()->sp, client.session());
	EXPECT_EQ(f.ctx()->bo, f.busyobj());
	f.SetMethod(ZCL_MET_BACKEND_RESPONSE);
	EXPECT_EQ(f.ctx()->req, nullptr);
	f.SetMethod(ZCL_MET_ZHA_INTERNAL);
	EXPECT_EQ(f.ctx()->req, client.request());
	Fetch alone(ZCL_MET_ZHA_INTERNAL);
	EXPECT_EQ(alone.ctx()->req, nullptr);
	EXPECT_EQ(alone.ctx()->bo, alone.busyobj());
}

}  // namespace
