// backend_url through a dirmux director, as a program that balances its backends with
// dirmux would call it in zcl_backend_fetch.
#include "dirmux_fixture.h"
#include "http_fixture.h"

namespace {

TEST(HttpDirmux, BackendUrlResolvesThroughTheDirector)
{
	// One backend starts sick, so the first answer also shows that an unhealthy member is passed
	// over.
	zt::host::Backend sick("sick", false), v6tls("v6tls"), v4("v4");
	sick.SetEndpoint("192.0.2.8", "", "80");
	v6tls.SetEndpoint("", "2001:db8::7", "8443", "", ZRT_BACKEND_SSL);
	v4.SetEndpoint("192.0.2.9", "", "8080");
	dmtest::Node node(
	    {dmtest::Member(sick.dir()), dmtest::Member(v6tls.dir()), dmtest::Member(v4.dir())},
	    "fallback");
	ASSERT_EQ(node.load(), 0) << node.program().load_error();
	auto fetch = node.NewFetch(dmtest::DigestOf(1));
	httptest::Http h(*fetch);
	// The TLS flag turns the scheme into https, and the IPv6 address is bracketed to keep its
	// colons apart from the port.
	EXPECT_STREQ(h.backend_url(node.dir(), "/q"), "https://[2001:db8::7]:8443/q");
	v6tls.SetHealth(false, 1);
	auto later = node.NewFetch(dmtest::DigestOf(2));
	httptest::Http h2(*later);
	EXPECT_STREQ(h2.backend_url(node.dir(), "/q"), "http://192.0.2.9:8080/q");
	v4.SetHealth(false, 1);
	// With no healthy member left the answer is an empty text, and the task must not be marked as
	// failed.
	auto none = node.NewFetch(dmtest::DigestOf(3));
	httptest::Http h3(*none);
	EXPECT_STREQ(h3.backend_url(node.dir(), "/q"), "");
	EXPECT_FALSE(fetch->failed() || later->failed() || none->failed());
}

}  // namespace
