// The Common Access Token claims judged by validate against a request: version,
// network, URI, method and header, and the match maps URI and header entries share.
#include <gtest/gtest.h>

#include "cwt_fixture.h"

namespace cwt_test {
namespace {

// The defaults serve rows that do not care about the request: method GET, path /video/a.ts, query
// x=1, an IPv4 client and no headers, so no Host either.
struct Request {
	std::string line = "GET /video/a.ts?x=1 HTTP/1.1";
	std::vector<std::string> headers;
	std::string client = "192.0.2.1";
	// Unset means that validate gets no ASN argument, which the rows keep apart from an argument
	// of 0.
	std::optional<long> asn;
};

// validate of a token holding the one claim; "" when it passes, else get_error's text.
std::string Judge(int claim, const std::string &value, const Request &r = {})
{
	// A fresh program and request for each call, so no claim or error text carries over from one
	// row to the next.
	Prog prog;
	EXPECT_EQ(prog.Load(), 0);
	Req req(prog);
	req.task.req().SetFirstLine(r.line);
	for (const auto &h : r.headers)
		req.task.req().Add(h);
	req.task.SetClientIp(zt::host::Ip(r.client));
	// Import has to accept the token whatever the claim holds: a malformed claim is refused by
	// validate, not before. The token is neither signed nor encrypted, which matters to the catnip
	// rows.
	EXPECT_TRUE(req.Import(Unsigned(M({{I(claim), value}}))));
	const bool ok = req.Validate({}, r.asn);
	const std::string err = req.Error();
	// "(null)" is what Error gives when there is no text. Success with a leftover text fails here,
	// and so does a refusal without one.
	EXPECT_EQ(ok, err == "(null)") << err;
	// A refused claim is a normal result and must not fail the task.
	EXPECT_FALSE(req.task.failed());
	return ok ? "" : err;
}

// The url goes into the request line untouched, so rows can pass "*", broken percent encodings or
// dot-segments. No Host header is added unless the caller lists one.
Request Url(const std::string &url, std::vector<std::string> headers = {})
{
	Request r;
	r.line = "GET " + url + " HTTP/1.1";
	r.headers = std::move(headers);
	return r;
}
Request Host(const std::string &host)
{
	return Url("/", {"Host: " + host});
}
// Only the client address and the ASN differ from the default request.
Request From(const std::string &ip, std::optional<long> asn = {})
{
	Request r;
	r.client = ip;
	r.asn = asn;
	return r;
}

const int kCatv = 310, kCatnip = 311, kCatu = 312, kCatm = 313, kCath = 315;

struct Row {
	const char *what;
	int claim;
	std::string value;
	Request request;
	const char *error;  // "" passes
};

void RunRows(const std::vector<Row> &rows)
{
	// The trace names the row in failures raised inside Judge as well, where the claim and request
	// would otherwise be hard to tell.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_EQ(Judge(row.claim, row.value, row.request), row.error);
	}
}

TEST(CatClaims, VersionAndMethod)
{
	// Rows with {} as request are judged against the default GET. The array of catm is read to its
	// end: in the row with "GET" and then 5 the match is already found, yet the bad element still
	// refuses the token. An empty array allows no method.
	RunRows({
	    {"catv 1", kCatv, I(1), {}, ""},
	    {"catv 2", kCatv, I(2), {}, "Unsupported CAT version (catv)"},
	    {"catv text 1", kCatv, T("1"), {}, "Invalid CBOR type for CAT version claim (catv)"},
	    {"catm GET", kCatm, A({T("GET"), T("HEAD")}), {}, ""},
	    {"catm is case-sensitive",
	     kCatm,
	     A({T("get")}),
	     {},
	     "Method not allowed by CAT Method claim (catm)"},
	    {"catm empty", kCatm, A({}), {}, "Method not allowed by CAT Method claim (catm)"},
	    {"catm prefix of the method",
	     kCatm,
	     A({T("GE")}),
	     {},
	     "Method not allowed by CAT Method claim (catm)"},
	    {"catm bad element after a match",
	     kCatm,
	     A({T("GET"), I(5)}),
	     {},
	     "Invalid CBOR type for CAT Method claim (catm) element"},
	    {"catm a text", kCatm, T("GET"), {}, "Invalid CBOR type for CAT Method claim (catm)"},
	});
}

// An ASN in the claim has to lie in 1 to 4294967295, while an argument outside that range simply
// matches nothing. Two rows would pass if the argument were cut to 32 bits: 4294967296 +
// 4294967295 would become 4294967295, and -4294967295 would become 1.
TEST(CatClaims, NetworkIp)
{
	// One element in the prefix form: tag 52 for IPv4 around the prefix length and the address
	// bytes. Tag 54, written out in the rows, is IPv6.
	const auto v4 = [](int len, const std::string &bytes) {
		return A({Tag(52, A({I(len), B(bytes)}))});
	};
	// A /22 fixes six bits of the third byte, so 04 covers 04 to 07, and 05 is malformed because
	// it sets a bit past the prefix. Trailing zero bytes must be left out: "\x0a" alone is a full
	// /16, while a fourth byte 00 on a /24 is refused. In a token that is not encrypted, prefixes
	// longer than /24 for IPv4 or /56 for IPv6 are refused even when the client matches, and so is
	// a single address. A malformed element is refused even after another one has matched.
	RunRows({
	    {"/24 matches", kCatnip, v4(24, "\x0a\x01\x02"), From("10.1.2.7"), ""},
	    {"/24 other net", kCatnip, v4(24, "\x0a\x01\x02"), From("10.1.3.7"),
	     "Could not match Network IP claim (catnip)"},
	    {"trailing zero byte", kCatnip, v4(24, std::string("\x0a\x01\x02\x00", 4)),
	     From("10.1.2.7"), "Invalid CAT Network IP claim (catnip) element"},
	    {"/22 low end", kCatnip, v4(22, "\x0a\x01\x04"), From("10.1.4.0"), ""},
	    {"/22 high end", kCatnip, v4(22, "\x0a\x01\x04"), From("10.1.7.255"), ""},
	    {"/22 past it", kCatnip, v4(22, "\x0a\x01\x04"), From("10.1.8.0"),
	     "Could not match Network IP claim (catnip)"},
	    {"/22 bit past the prefix", kCatnip, v4(22, "\x0a\x01\x05"), From("10.1.4.0"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"/16 with zeros left out", kCatnip, v4(16, "\x0a"), From("10.0.9.9"), ""},
	    {"/24 is the widest", kCatnip, v4(24, "\x0a\x01\x02"), From("10.1.2.1"), ""},
	    {"/25 is clear", kCatnip, v4(25, "\x0a\x01\x02\x80"), From("10.1.2.129"),
	     "CAT Network IP claim (catnip) not encrypted"},
	    {"/32 is clear", kCatnip, v4(32, "\x0a\x01\x02\x03"), From("10.1.2.3"),
	     "CAT Network IP claim (catnip) not encrypted"},
	    {"/33 is malformed", kCatnip, v4(33, "\x0a"), From("10.1.2.3"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"/0 is malformed", kCatnip, v4(0, ""), From("10.1.2.3"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"more bytes than the prefix", kCatnip, v4(8, "\x0a\x01"), From("10.1.2.3"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"three elements", kCatnip, A({Tag(52, A({I(8), B("\x0a"), I(0)}))}), From("10.1.2.3"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"single address", kCatnip, A({Tag(52, B("\x0a\x01\x02\x03"))}), From("10.1.2.3"),
	     "CAT Network IP claim (catnip) not encrypted"},
	    {"single address too long", kCatnip, A({Tag(52, B("\x0a\x01\x02\x03\x04"))}),
	     From("10.1.2.3"), "Invalid CAT Network IP claim (catnip) element"},
	    {"IPv4 prefix, IPv6 client", kCatnip, v4(8, "\x0a"), From("2001:db8::1"),
	     "Could not match Network IP claim (catnip)"},
	    {"IPv6 /32", kCatnip, A({Tag(54, A({I(32), B("\x20\x01\x0d\xb8")}))}),
	     From("2001:db8:5::1"), ""},
	    {"IPv6 /56 is the widest", kCatnip,
	     A({Tag(54, A({I(56), B(std::string("\x20\x01\x0d\xb8\x00\x00\x01", 7))}))}),
	     From("2001:db8:0:100::1"), ""},
	    {"IPv6 /57 is clear", kCatnip,
	     A({Tag(54, A({I(57), B(std::string("\x20\x01\x0d\xb8\x00\x00\x01", 7))}))}),
	     From("2001:db8:0:100::1"), "CAT Network IP claim (catnip) not encrypted"},
	    {"IPv6 /128", kCatnip, A({Tag(54, A({I(128), B("\x20")}))}), From("2001:db8::1"),
	     "CAT Network IP claim (catnip) not encrypted"},
	    {"IPv6 /129", kCatnip, A({Tag(54, A({I(129), B("\x20")}))}), From("2001:db8::1"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"other tag", kCatnip, A({Tag(53, A({I(8), B("\x0a")}))}), From("10.1.2.3"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"text element", kCatnip, A({T("10.0.0.0/8")}), From("10.1.2.3"),
	     "Invalid CAT Network IP claim (catnip) element"},
	    {"ASN given", kCatnip, A({I(64512)}), From("10.1.2.3", 64512), ""},
	    {"ASN not given", kCatnip, A({I(64512)}), From("10.1.2.3"),
	     "Could not match Network IP claim (catnip)"},
	    {"ASN argument 0", kCatnip, A({I(64512)}), From("10.1.2.3", 0),
	     "Could not match Network IP claim (catnip)"},
	    {"ASN argument past 32 bits", kCatnip, A({I(4294967295)}),
	     From("10.1.2.3", 4294967296 + 4294967295L),
	     "Could not match Network IP claim (catnip)"},
	    {"ASN 4294967295", kCatnip, A({I(4294967295)}), From("10.1.2.3", 4294967295), ""},
	    {"ASN 1", kCatnip, A({I(1)}), From("10.1.2.3", 1), ""},
	    {"ASN argument negative", kCatnip, A({I(1)}), From("10.1.2.3", -4294967295L),
	     "Could not match Network IP claim (catnip)"},
	    {"ASN 4294967296 in the claim", kCatnip, A({I(4294967296)}), From("10.1.2.3", 1),
	     "Invalid Network IP claim (catnip) ASN"},
	    {"ASN 0 in the claim", kCatnip, A({I(0)}), From("10.1.2.3"),
	     "Invalid Network IP claim (catnip) ASN"},
	    {"every element examined", kCatnip, A({Tag(52, A({I(24), B("\x0a\x01\x02")})), I(0)}),
	     From("10.1.2.7"), "Invalid Network IP claim (catnip) ASN"},
	    {"one match among several", kCatnip, A({I(1), Tag(52, A({I(8), B("\x0a")}))}),
	     From("10.1.2.7"), ""},
	    {"empty", kCatnip, A({}), {}, "Empty CAT Network IP claim (catnip)"},
	    {"a map", kCatnip, M({}), {}, "Invalid CBOR type for CAT Network IP claim (catnip)"},
	});
}

TEST(CatClaims, UriComponents)
{
	// Parts count from 0: scheme, host, port, path, query, parent, file, stem, ext. Kind 0 is
	// exact, 1 prefix, 2 suffix and 3 contains.
	const auto u = [](int part, int kind, const std::string &text) {
		return M({{I(part), M({{I(kind), T(text)}})}});
	};
	const char *no = "Could not match CAT URI claim (catu)";
	// This splits into path /video/a.ts, query x=1, parent /video, file a.ts, stem a and ext .ts;
	// the dot belongs to the ext.
	const Request url = Url("/video/a.ts?x=1");
	// A component the request lacks is an empty text, not a failure, so an exact match on "" holds
	// for it. Port 443 also reads as empty, which means a claim that spells out "443" cannot
	// match. The scheme is https whatever the request; scheme and host ignore case, the path does
	// not. Colons inside the brackets of an IPv6 host do not start the port. The entries of a
	// match map must all hold: in the last row the prefix /video fits, but the suffix .mp4 does
	// not. Empty maps therefore pass.
	RunRows({
	    {"prefix of the path", kCatu, u(3, 1, "/video/"), url, ""},
	    {"path is case-sensitive", kCatu, u(3, 1, "/video/"), Url("/Video/a.ts"), no},
	    {"path", kCatu, u(3, 0, "/video/a.ts"), url, ""},
	    {"query", kCatu, u(4, 0, "x=1"), url, ""},
	    {"parent", kCatu, u(5, 0, "/video"), url, ""},
	    {"file", kCatu, u(6, 0, "a.ts"), url, ""},
	    {"stem", kCatu, u(7, 0, "a"), url, ""},
	    {"ext", kCatu, u(8, 0, ".ts"), url, ""},
	    {"no query", kCatu, u(4, 0, ""), Url("/a"), ""},
	    {"stem without a dot", kCatu, u(7, 0, "README"), Url("/d/README"), ""},
	    {"ext without a dot", kCatu, u(8, 0, ""), Url("/d/README"), ""},
	    {"parent of a top file", kCatu, u(5, 0, ""), Url("/a.ts"), ""},
	    {"path without a slash has an empty parent", kCatu, u(5, 0, ""), Url("*"), ""},
	    {"and is its own file", kCatu, u(6, 0, "*"), Url("*"), ""},
	    {"exact is exact", kCatu, u(3, 0, "/video/a"), url, no},
	    {"scheme is https", kCatu, u(0, 0, "HTTPS"), url, ""},
	    {"scheme is never http", kCatu, u(0, 0, "http"), url, no},
	    {"host folded", kCatu, u(1, 0, "Example.COM"), Host("example.com:443"), ""},
	    {"port 443 is empty", kCatu, u(2, 0, "443"), Host("example.com:443"), no},
	    {"port 443 as empty", kCatu, u(2, 0, ""), Host("example.com:443"), ""},
	    {"port 8443", kCatu, u(2, 0, "8443"), Host("h:8443"), ""},
	    {"port without a colon", kCatu, u(2, 0, ""), Host("h"), ""},
	    {"no Host header", kCatu, u(1, 0, ""), Url("/"), ""},
	    {"IPv6 host keeps its colons", kCatu, u(1, 0, "[2001:db8::1]"),
	     Host("[2001:db8::1]:8443"), ""},
	    {"IPv6 host's port", kCatu, u(2, 0, "8443"), Host("[2001:db8::1]:8443"), ""},
	    {"IPv6 host without a port", kCatu, u(2, 0, ""), Host("[2001:db8::1]"), ""},
	    {"IPv6 host, port 443", kCatu, u(2, 0, ""), Host("[::1]:443"), ""},
	    // What follows the bracket before the port stays part of the host.
	    {"bytes after the IPv6 bracket are not the host", kCatu, u(1, 0, "[2001:db8::1]"),
	     Host("[2001:db8::1]evil.example"), no},
	    {"nor with a port", kCatu, u(1, 0, "[2001:db8::1]"),
	     Host("[2001:db8::1]evil.example:8443"), no},
	    {"they are the host's", kCatu, u(1, 0, "[2001:db8::1]evil.example"),
	     Host("[2001:db8::1]evil.example:8443"), ""},
	    {"and the port still follows them", kCatu, u(2, 0, "8443"),
	     Host("[2001:db8::1]evil.example:8443"), ""},
	    {"component 9", kCatu, u(9, 0, "x"), url, "Invalid CAT URI claim (catu) key"},
	    {"component -1", kCatu, u(-1, 0, "x"), url, "Invalid CAT URI claim (catu) key"},
	    {"text component key", kCatu, M({{T("path"), M({})}}), url,
	     "Invalid CBOR type for CAT URI claim (catu) key"},
	    {"match not a map", kCatu, M({{I(3), T("/")}}), url,
	     "Invalid CBOR type for CAT URI claim (catu) match"},
	    {"catu not a map", kCatu, A({}), url, "Invalid CBOR type for CAT URI claim (catu)"},
	    {"empty catu", kCatu, M({}), url, ""},
	    {"empty match map", kCatu, M({{I(3), M({})}}), url, ""},
	    {"every entry must hold", kCatu,
	     M({{I(3), M({{I(1), T("/video")}, {I(2), T(".mp4")}})}}), url, no},
	});
}

TEST(CatClaims, UriMatching)
{
	// Builds a match on the path with a text value; raw below takes an encoded value instead, for
	// the kinds and type errors that a text cannot express.
	const auto path = [](int kind, const std::string &text) {
		return M({{I(3), M({{I(kind), T(text)}})}});
	};
	const auto raw = [](int kind, const std::string &value) {
		return M({{I(3), M({{I(kind), value}})}});
	};
	const char *no = "Could not match CAT URI claim (catu)";
	// Comparison decodes as it goes and faults a broken encoding only where it reaches it: the
	// prefix "/" is satisfied before the "%4" of "/%4", while an exact "/x" runs into it. %2F and
	// %2f are equal by value, but letters outside an encoding keep their case. An empty contains
	// text is found in /video but not in an empty query, where an empty prefix does hold. For
	// regular expressions and hashes the value's type is checked first, so a wrong type gets its
	// own text and a well-formed value the "not supported" one.
	RunRows({
	    {"decoded blank", kCatu, path(0, "/a b"), Url("/a%20b"), ""},
	    {"encodings compare by value", kCatu, path(0, "/a%2Fb"), Url("/a%2fb"), ""},
	    {"but the letter after is exact", kCatu, path(0, "/a%2Fb"), Url("/a%2FB"), no},
	    {"a % in the match meets only an encoding", kCatu, path(0, "/a%25"), Url("/a%"),
	     "Incomplete percent encoding in URI component"},
	    {"a lone % in the match", kCatu, path(0, "/a%"), Url("/a%25"),
	     "Incomplete percent encoding in CAT match"},
	    {"incomplete in the URL", kCatu, path(1, "/"), Url("/%4"), ""},
	    {"incomplete where compared", kCatu, path(0, "/x"), Url("/%4"),
	     "Incomplete percent encoding in URI component"},
	    {"incomplete in the match", kCatu, path(0, "/%4"), Url("/%41"),
	     "Incomplete percent encoding in CAT match"},
	    {"query is decoded", kCatu, M({{I(4), M({{I(0), T("q=a b")}})}}), Url("/p?q=a%20b"),
	     ""},
	    {"host is not decoded", kCatu, M({{I(1), M({{I(0), T("a b")}})}}), Host("a%20b"), no},
	    {"suffix", kCatu, path(2, ".ts"), Url("/a.ts"), ""},
	    {"suffix longer than the path", kCatu, path(2, "x/a.ts"), Url("/a.ts"), no},
	    {"suffix not at the end", kCatu, path(2, "a"), Url("/a.ts"), no},
	    {"empty suffix", kCatu, path(2, ""), Url("/a.ts"), ""},
	    {"contains", kCatu, path(3, "deo"), Url("/video"), ""},
	    {"contains nothing of it", kCatu, path(3, "xyz"), Url("/video"), no},
	    {"contains empty in a text", kCatu, path(3, ""), Url("/video"), ""},
	    {"contains empty in an empty query", kCatu, M({{I(4), M({{I(3), T("")}})}}),
	     Url("/video"), no},
	    {"empty prefix", kCatu, M({{I(4), M({{I(1), T("")}})}}), Url("/video"), ""},
	    {"regular expression", kCatu, raw(4, A({T("^/v.*"), kNull, T("x")})), Url("/v"),
	     "CAT regular expression match not supported"},
	    {"regular expression empty", kCatu, raw(4, A({})), Url("/v"),
	     "Missing regular expression for CAT match"},
	    {"regular expression not an array", kCatu, raw(4, T("^/")), Url("/v"),
	     "Invalid CBOR type for CAT regular expression match"},
	    {"regular expression not text", kCatu, raw(4, A({I(1)})), Url("/v"),
	     "Invalid CBOR type for CAT regular expression"},
	    {"regular expression field", kCatu, raw(4, A({T("x"), I(1)})), Url("/v"),
	     "Invalid CBOR type for CAT regular expression field"},
	    {"SHA-256", kCatu, raw(-1, B("h")), Url("/v"), "CAT SHA-256 match not supported"},
	    {"SHA-256 text", kCatu, raw(-1, T("h")), Url("/v"),
	     "Invalid CBOR type for CAT SHA-256 match"},
	    {"SHA-512/256", kCatu, raw(-2, B("h")), Url("/v"),
	     "CAT SHA-512/256 match not supported"},
	    {"SHA-512/256 text", kCatu, raw(-2, T("h")), Url("/v"),
	     "Invalid CBOR type for CAT SHA-256/512 match"},
	    {"kind 7", kCatu, raw(7, T("h")), Url("/v"), "Invalid CAT URI claim (catu) match"},
	    {"kind text", kCatu, M({{I(3), M({{T("0"), T("/v")}})}}), Url("/v"),
	     "Invalid CBOR type for CAT URI claim (catu) match"},
	    {"exact not text", kCatu, raw(0, B("/v")), Url("/v"),
	     "Invalid CBOR type for CAT exact match"},
	    {"prefix not text", kCatu, raw(1, I(1)), Url("/v"),
	     "Invalid CBOR type for CAT prefix match"},
	    {"suffix not text", kCatu, raw(2, I(1)), Url("/v"),
	     "Invalid CBOR type for CAT suffix match"},
	    {"contains not text", kCatu, raw(3, I(1)), Url("/v"),
	     "Invalid CBOR type for CAT contains match"},
	});
}

// A token limited to /video/ must not reach what an origin resolving dot-segments
// serves as /admin.
TEST(CatClaims, DotSegmentsNeverMatch)
{
	// Kind 1 throughout: a prefix is what the text of an unresolved path could satisfy by itself.
	const auto prefix = [](int part, const std::string &text) {
		return M({{I(part), M({{I(1), T(text)}})}});
	};
	const char *no = "Could not match CAT URI claim (catu)";
	// A path with a "." or ".." segment fails the match on path, parent, file, stem and ext, with
	// the ordinary mismatch text. Encoded dots and slashes count as the real ones, so
	// /video%2F..%2Fadmin is caught. By text alone several rows would pass: the parent of
	// /video/../a.ts is /video/.., which starts with /video. Only whole segments count, so "..."
	// and "a..b" are plain names. Query and host do not depend on the path and are still matched.
	RunRows({
	    {"dot-dot", kCatu, prefix(3, "/video/"), Url("/video/../admin"), no},
	    {"encoded slashes around dot-dot", kCatu, prefix(3, "/video/"),
	     Url("/video%2F..%2Fadmin"), no},
	    {"encoded dots", kCatu, prefix(3, "/video/"), Url("/video/%2e%2E/admin"), no},
	    {"single dot", kCatu, prefix(3, "/video/"), Url("/video/./a.ts"), no},
	    {"trailing dot-dot", kCatu, prefix(3, "/video/"), Url("/video/.."), no},
	    {"on the parent", kCatu, prefix(5, "/video"), Url("/video/../a.ts"), no},
	    {"on the file", kCatu, prefix(6, "a"), Url("/x/../a.ts"), no},
	    {"on the stem", kCatu, prefix(7, "a"), Url("/x/./a.ts"), no},
	    {"on the ext", kCatu, prefix(8, "."), Url("/x/../a.ts"), no},
	    {"three dots are a name", kCatu, prefix(3, "/video/"), Url("/video/.../a"), ""},
	    {"dots inside a name", kCatu, prefix(3, "/video/"), Url("/video/a..b/c.ts"), ""},
	    {"the query is not the path", kCatu, prefix(3, "/video/"), Url("/video/a?p=/../x"), ""},
	    {"the query alone is not judged by it", kCatu, prefix(4, ""), Url("/../a?x"), ""},
	    {"the host alone is not judged by it", kCatu, prefix(1, ""), Url("/../a", {"Host: h"}),
	     ""},
	});
}

TEST(CatClaims, Header)
{
	// A header entry is keyed by the header's name as text and holds the same kind of match map as
	// a URI component.
	const auto h = [](const std::string &name, int kind, const std::string &text) {
		return M({{T(name), M({{I(kind), T(text)}})}});
	};
	const auto with = [](std::vector<std::string> headers) {
		return Url("/", std::move(headers));
	};
	const char *no = "Could not match CAT Header claim (cath)";
	// Names ignore case and are compared in full, so X-Ke is not X-K. Values lose the blanks and
	// tabs around them but are not percent-decoded. Among several lines of one name a single match
	// is enough, while the different names in the claim must all be satisfied. A missing header
	// fails even an empty prefix, unlike a missing query. Kinds are judged only against a line
	// that is there: the SHA-256 entry reports "not supported" with a line and a plain mismatch
	// without. The match's own type is checked even with no line.
	RunRows({
	    {"name folded, value trimmed", kCath, h("X-Token-Key", 0, "abc"),
	     with({"x-token-key: \t abc  "}), ""},
	    {"value is exact", kCath, h("X-Token-Key", 0, "abc"), with({"X-Token-Key: ABC"}), no},
	    {"value is not decoded", kCath, h("X-K", 0, "a b"), with({"X-K: a%20b"}), no},
	    {"second line of the name", kCath, h("X-K", 0, "abc"), with({"X-K: no", "X-K: abc"}),
	     ""},
	    {"name of another length", kCath, h("X-K", 0, "abc"), with({"X-Ke: abc"}), no},
	    {"no such line", kCath, h("X-K", 0, "abc"), with({"Other: abc"}), no},
	    {"no lines at all", kCath, h("X-K", 1, ""), with({}), no},
	    {"suffix of the value", kCath, h("X-K", 2, "c"), with({"X-K: abc"}), ""},
	    {"every header entry must hold", kCath,
	     M({{T("A"), M({{I(0), T("1")}})}, {T("B"), M({{I(0), T("2")}})}}),
	     with({"A: 1", "B: 3"}), no},
	    {"refused kind on a line", kCath, M({{T("X-K"), M({{I(-1), B("h")}})}}),
	     with({"X-K: a"}), "CAT SHA-256 match not supported"},
	    {"refused kind with no line", kCath, M({{T("X-K"), M({{I(-1), B("h")}})}}), with({}),
	     no},
	    {"empty cath", kCath, M({}), with({}), ""},
	    {"integer name", kCath, M({{I(1), M({})}}), with({}),
	     "Invalid CBOR type for CAT Header claim (cath) key"},
	    {"match not a map", kCath, M({{T("X-K"), T("a")}}), with({}),
	     "Invalid CBOR type for CAT Header claim (cath) match"},
	    {"cath an array", kCath, A({}), with({}),
	     "Invalid CBOR type for CAT Header claim (cath)"},
	});
}

}  // namespace
}  // namespace cwt_test
