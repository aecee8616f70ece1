// The fetch and delivery chains: what a processor below answers after it ended,
// ZFP_Error, the order processors sit in, and failures in either chain.
#include <gtest/gtest.h>

#include <cctype>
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
	int counted_pulls = 0;
	std::vector<std::pair<int, ssize_t>> after_end;  // (status, bytes) of pulls past the end
	struct zfp_entry *pushed_late = reinterpret_cast<struct zfp_entry *>(1);
} seen;

enum zfp_status Upper(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	enum zfp_status st = ZFP_Suck(zc, p, lp);
	for (ssize_t i = 0; i < *lp; i++)
		static_cast<char *>(p)[i] = static_cast<char>(toupper(static_cast<char *>(p)[i]));
	return st;
}
enum zfp_status Bang(struct zfp_ctx *zc, struct zfp_entry *, void *p, ssize_t *lp)
{
	enum zfp_status st = ZFP_Suck(zc, p, lp);
	for (ssize_t i = 0; i < *lp; i++)
		if (static_cast<char *>(p)[i] == 'A')
			static_cast<char *>(p)[i] = '!';
	return st;
}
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
	seen.pushed_late = ZFP_Push(zc, &zfp_upper);
	return ZFP_Suck(zc, p, lp);
}

std::vector<const struct zfp *> to_push;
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
		std::function<void()> check;
	};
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
		seen = Seen{};
		to_push = c.push;
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		ASSERT_EQ(ztl_util_set_zfp_cb(f.busyobj(), PushAll), 0);
		auto run = f.RunFetch(c.pieces, 2, c.error);
		EXPECT_EQ(run.status, c.status);
		EXPECT_EQ(run.body, c.body);
		EXPECT_EQ(run.errors, c.errors);
		EXPECT_EQ(f.LogTexts(SLT_FetchError), c.errors);
		EXPECT_EQ(f.busyobj()->zfc, nullptr);
		if (c.check) {
			c.check();
		}
	}
}

// Delivery processors that mark what passes them with their name.
int Mark(const char *name, struct req *req, enum zdp_action act, const void *p, ssize_t n)
{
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
std::vector<std::string> finis;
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
const struct zdp zdp_refuse = {"REFUSE", Refuse, MarkA, Fini, nullptr};
std::vector<const struct zdp *> to_deliver;
std::vector<int> push_results;
void DeliverAll(struct req *req)
{
	for (const struct zdp *z : to_deliver)
		push_results.push_back(ZDP_Push(req, z, const_cast<char *>(z->name)));
}

TEST(DeliveryChain, Cases)
{
	struct Case {
		const char *name;
		std::vector<const struct zdp *> push;
		long long fail_after;
		int retval;
		std::string body;
		std::vector<std::string> processors;
		std::vector<int> push_results;
	};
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
		EXPECT_EQ(finis, c.processors);
		EXPECT_EQ(t.request()->zdc, nullptr);
		if (c.retval == 0) {
			EXPECT_EQ(d.actions.back(), ZDP_LAST);
		}
	}
}

TEST(DeliveryChain, PushOutsideADeliveryIsRefused)
{
	Task t(ZCL_MET_DELIVER);
	EXPECT_EQ(ZDP_Push(t.request(), &zdp_a, nullptr), -1);
}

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

TEST(CryptoHooks, CalledOnlyWhenEnabled)
{
	int state = 0;
	for (bool enable : {false, true}) {
		crypto_fetch_calls = crypto_deliver_calls = 0;
		crypto_seen_priv = nullptr;
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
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
	zt::host::SetCryptoSecret(std::string("s\0cret", 6));
	ZCL_BLOB b = crypto_util_get_secret(t.ctx());
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(std::string(static_cast<const char *>(b->priv), static_cast<size_t>(b->len)),
		  std::string("s\0cret", 6));
	zt::host::SetCryptoSecret(std::nullopt);
	EXPECT_EQ(crypto_util_get_secret(t.ctx()), nullptr);
}

}  // namespace
