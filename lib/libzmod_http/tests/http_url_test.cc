// URL builders: this server's own URL, a backend's, and the next item of a numbered
// series.
#include <climits>

#include "http_fixture.h"

namespace {

using httptest::Http;
using httptest::Str;
using zt::host::Backend;
using zt::host::Fetch;
using zt::host::LoadBalancer;
using zt::host::Program;
using zt::host::Task;

// Table-driven cases call the builders through Http, with a task or fetch set up for each
// situation, and compare three things: the returned text, the trace line and the failures the task
// recorded. Having no URL to give is an ordinary answer of "" with no failure, while a call from
// the wrong method or with too little workspace also records one error. The prefetch tests share a
// Program whose call slots hold a compiled prefix between calls, so which slot a call uses is part
// of what is tested.
TEST(HttpUrl, ZeltropUrl)
{
	struct Case {
		const char *ip;
		unsigned port;
		const char *url;
		const char *want;
	};
	// The scheme follows the port: 443 gives https, while 8443 stays http. IPv6 addresses are put
	// in brackets, the IPv4-mapped one included, and a null or empty path adds nothing after the
	// port.
	const Case cases[] = {
	    {"192.0.2.1", 80, "/x", "http://192.0.2.1:80/x"},
	    {"192.0.2.1", 8443, "/x?y", "http://192.0.2.1:8443/x?y"},
	    {"2001:db8::1", 443, "/x", "https://[2001:db8::1]:443/x"},
	    {"192.0.2.1", 443, nullptr, "https://192.0.2.1:443"},
	    {"::ffff:192.0.2.1", 80, "", "http://[::ffff:192.0.2.1]:80"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.want);
		Task task(ZCL_MET_DELIVER);
		task.SetServerIp(zt::host::Ip(c.ip, c.port));
		Http h(task);
		EXPECT_EQ(Str(h.zeltrop_url(c.url)), c.want);
		EXPECT_TRUE(h.Logged("ZMOD http.zeltrop_url(" +
				     std::string(c.url ? c.url : "(null)") + "): '" + c.want +
				     "'"));
		EXPECT_FALSE(task.failed());
	}
}

TEST(HttpUrl, ZeltropUrlRefusals)
{
	for (unsigned method :
	     {ZCL_MET_BACKEND_FETCH, ZCL_MET_BACKEND_RESPONSE, ZCL_MET_BACKEND_ERROR}) {
		Task task(method);
		Http h(task);
		// A call from a backend method returns null, unlike the workspace shortage further down,
		// which returns "".
		EXPECT_EQ(h.zeltrop_url("/x"), nullptr);
		EXPECT_EQ(task.failures(),
			  httptest::Texts{"Error: Can only be called on client side"});
	}
	Task task(ZCL_MET_RECV);
	task.SetServerIp(zt::host::Ip("2001:db8::1", 443));
	task.WsLeave(16);
	Http h(task);
	EXPECT_STREQ(h.zeltrop_url("/x"), "");
	EXPECT_EQ(task.failures(), httptest::Texts{"Error: No workspace"});
}

TEST(HttpUrl, BackendUrl)
{
	// "bare" never gets an endpoint and "sick" is created unhealthy; both must end in "" below.
	Backend v4("v4"), v6tls("v6tls"), unix_be("unix"), sick("sick", false), noport("noport"),
	    bare("bare"), both("both");
	v4.SetEndpoint("192.0.2.7", "", "8080");
	v6tls.SetEndpoint("", "2001:db8::7", "443", "", ZRT_BACKEND_SSL);
	unix_be.SetEndpoint("", "", "", "/run/be.sock");
	sick.SetEndpoint("192.0.2.8", "", "80");
	noport.SetEndpoint("192.0.2.9", "", "");
	both.SetEndpoint("192.0.2.10", "2001:db8::10", "81");
	// The unhealthy backend is listed first, so the right answer shows that the balancer passed
	// over it and picked v6tls.
	LoadBalancer lb("lb", {sick.dir(), v6tls.dir()});
	LoadBalancer outer("outer", {lb.dir()});
	LoadBalancer none("none", {sick.dir()});
	struct Case {
		const char *what;
		const struct director *be;
		const char *url;
		const char *want;
	};
	// With both addresses set, the IPv6 one is used. A backend that is unhealthy, has no port, or
	// is reached by a unix socket gives "" because no usable URL can be built from it.
	const Case cases[] = {
	    {"v4", v4.dir(), "/p", "http://192.0.2.7:8080/p"},
	    {"v6 tls", v6tls.dir(), "/p", "https://[2001:db8::7]:443/p"},
	    {"both addresses", both.dir(), nullptr, "http://[2001:db8::10]:81"},
	    {"unix socket", unix_be.dir(), "/p", ""},
	    {"unhealthy", sick.dir(), "/p", ""},
	    {"no port", noport.dir(), "/p", ""},
	    {"no address record", bare.dir(), "/p", ""},
	    {"through a load balancer", lb.dir(), "/q", "https://[2001:db8::7]:443/q"},
	    {"through two", outer.dir(), "/q", "https://[2001:db8::7]:443/q"},
	    {"load balancer with none healthy", none.dir(), "/q", ""},
	    {"none", nullptr, "/p", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Fetch f;
		Http h(f);
		EXPECT_EQ(Str(h.backend_url(c.be, c.url)), c.want);
		// A null backend is traced as 'null' although the caller gets "", so the expected trace
		// differs from the result in that row alone.
		const std::string shown = c.be == nullptr ? "null" : c.want;
		EXPECT_TRUE(h.Logged("ZMOD http.backend_url(" + Str(c.url ? c.url : "(null)") +
				     "): '" + shown + "'"));
		EXPECT_FALSE(f.failed());
	}
}

TEST(HttpUrl, BackendUrlRefusals)
{
	Backend v4("v4");
	v4.SetEndpoint("192.0.2.7", "", "8080");
	// Being on the backend side is not enough: the response method is refused just as the client
	// one is.
	for (unsigned method : {ZCL_MET_RECV, ZCL_MET_BACKEND_RESPONSE}) {
		std::unique_ptr<Task> task;
		if (method == ZCL_MET_RECV)
			task = std::make_unique<Task>(method);
		else
			task = std::make_unique<Fetch>(method);
		Http h(*task);
		EXPECT_STREQ(h.backend_url(v4.dir(), "/p"), "");
		EXPECT_EQ(task->failures(),
			  httptest::Texts{"Error: Can only be called in zcl_backend_fetch"});
	}
	Fetch f;
	f.WsLeave(8);
	Http h(f);
	EXPECT_STREQ(h.backend_url(v4.dir(), "/p"), "");
	EXPECT_EQ(f.failures(), httptest::Texts{"Error: Out of workspace"});
}

// Each row runs at a call site of its own, so every prefix is compiled.
TEST(HttpUrl, PrefetchNextUrl)
{
	// An empty `want` means there is no next item to name.
	struct Case {
		const char *prefix;
		const char *url_prefix;
		const char *url;
		long count;
		const char *base;
		const char *want;
	};
	// Forty nines do not fit a long, so the number cannot be read at all.
	const std::string long_run = "/s" + std::string(40, '9') + ".ts";
	// LONG_MAX itself can be read: adding 1 overflows and gives "", while adding 0 returns the
	// same number.
	const std::string past = "/s" + std::to_string(LONG_MAX) + ".ts";
	const std::string past_full = "http://o" + past;
	// The same limit in hexadecimal for a 64-bit long. One more, 8000000000000000, is out of range
	// even with a count of 0.
	const std::string hexmax = "/s7fffffffffffffff.ts";
	// Leading zeros keep the width, so 0099 becomes 0100 and 0010 less 1 becomes 0009, but 999 may
	// grow to 1000. An empty prefix takes the first run of digits: seg7-3 plus 5 is seg12-3. An
	// empty `url_prefix` puts this server's own URL in front.
	const Case cases[] = {
	    {"seg-", "", "/v/seg-0099.ts", 1, "DECIMAL", "http://192.0.2.1:80/v/seg-0100.ts"},
	    {"seg-", "http://o", "/v/seg-0099.ts", 1, "DECIMAL", "http://o/v/seg-0100.ts"},
	    {"", "http://o", "/v/999.ts", 1, "DECIMAL", "http://o/v/1000.ts"},
	    {"", "http://o", "/v/seg7-3.ts", 5, "DECIMAL", "http://o/v/seg12-3.ts"},
	    {"", "http://o", "/v/0010", -1, "DECIMAL", "http://o/v/0009"},
	    {"-", "http://o", "/v/a-00ff.ts", 1, "HEX", "http://o/v/a-0100.ts"},
	    {"-", "http://o", "/v/a-0FF.ts", 1, "HEX_UPPER", "http://o/v/a-100.ts"},
	    {"x", "http://o", "/x9z", 1, "DECIMAL", "http://o/x10z"},
	    // The first hexadecimal digit may be a letter of the path.
	    {"", "http://o", "/v/ab", 1, "HEX", "http://o/v/ac"},
	    {"seg-", "http://o", "/v/seg-.ts", 1, "DECIMAL", ""},
	    {"nomatch", "http://o", "/v/seg-1.ts", 1, "DECIMAL", ""},
	    {"", "http://o", "/v/none.ts", 1, "DECIMAL", ""},
	    {"(", "http://o", "/v/1.ts", 1, "DECIMAL", ""},
	    {"", "http://o", long_run.c_str(), 1, "DECIMAL", ""},
	    {"", "http://o", past.c_str(), 1, "DECIMAL", ""},
	    {"", "http://o", past.c_str(), 0, "DECIMAL", past_full.c_str()},
	    {"", "http://o", hexmax.c_str(), 1, "HEX", ""},
	    {"", "http://o", "/s8000000000000000", 0, "HEX", ""},
	};
	Program program;
	int site = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.prefix) + " " + c.url + " " + c.base);
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		task.SetServerIp(zt::host::Ip("192.0.2.1", 80));
		Http h(task);
		// Slots are never reused between rows; a shared one would go on using the prefix of an
		// earlier row.
		EXPECT_EQ(Str(h.prefetch_next_url(program.CallSlot(site++), c.prefix, c.url_prefix,
						  c.url, c.count, c.base)),
			  c.want);
		// Even the prefix "(", which does not compile, and the overflowing numbers leave the task
		// unfailed.
		EXPECT_FALSE(task.failed());
	}
}

TEST(HttpUrl, PrefetchFromTheRequestAndRefusals)
{
	Program program;
	{
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		// With a null url the path comes from this request line, so seg-7 plus 2 gives seg-9. The
		// trace shows the path taken from the request, and DECIMAL as the base when none is
		// passed.
		task.req().SetFirstLine("GET /v/seg-7.ts HTTP/1.1");
		task.SetServerIp(zt::host::Ip("2001:db8::2", 443));
		Http h(task);
		EXPECT_STREQ(h.prefetch_next_url(program.CallSlot(1), "seg-", "", nullptr, 2),
			     "https://[2001:db8::2]:443/v/seg-9.ts");
		EXPECT_TRUE(h.Logged("ZMOD http.prefetch_next_url(seg-,,/v/seg-7.ts,2,DECIMAL): "
				     "'https://[2001:db8::2]:443/v/seg-9.ts'"));
	}
	{
		Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &program);
		Http h(f);
		EXPECT_STREQ(h.prefetch_next_url(program.CallSlot(2), "", "http://o", "/1"), "");
		EXPECT_EQ(f.failures(),
			  httptest::Texts{"Error: Can only be called on client side"});
	}
	{
		Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
		Http h(task);
		// No room is left even for a short result, and the answer is "" with a recorded failure.
		task.WsLeave(0);
		EXPECT_STREQ(h.prefetch_next_url(program.CallSlot(3), "", "http://o", "/1"), "");
		EXPECT_EQ(task.failures(), httptest::Texts{"Error: No workspace"});
	}
}

// A call site compiles its first prefix once; one that does not compile leaves the site
// answering "" for good, whatever later calls pass.
TEST(HttpUrl, PrefetchCallSiteKeepsItsFirstPrefix)
{
	Program program;
	struct zmod_priv *good = program.CallSlot(1), *bad = program.CallSlot(2);
	Task task(ZCL_MET_RECV, Task::kDefaultWorkspace, &program);
	Http h(task);
	EXPECT_STREQ(h.prefetch_next_url(good, "a-", "o", "/a-1/b-1"), "o/a-2/b-1");
	// The new prefix "b-" is ignored: the number after "a-" is raised again and b-1 stays as it
	// was.
	EXPECT_STREQ(h.prefetch_next_url(good, "b-", "o", "/a-1/b-1"), "o/a-2/b-1");
	EXPECT_STREQ(h.prefetch_next_url(bad, "[", "o", "/a-1"), "");
	EXPECT_STREQ(h.prefetch_next_url(bad, "a-", "o", "/a-1"), "");
	// An empty prefix still gets an answer at the site whose pattern failed, by taking the first
	// number in the path.
	EXPECT_STREQ(h.prefetch_next_url(bad, "", "o", "/a-1"), "o/a-2");
	EXPECT_FALSE(task.failed());
}

}  // namespace
