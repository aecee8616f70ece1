// The validation form as the service receives it: fields in order, encoding, budgets,
// cookies, lists, addresses, the TLS fields of a real handshake and the workspace
// reservation the body is built in.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/ssl.h>

#include "dd_fixture.h"
#include "zeltrop/ztim.h"

namespace dd_test {
namespace {

using zt::host::Task;

// `text` with each `label` that one or more digits follow, and those digits, replaced by
// `with`.
std::string ReplaceNumbers(std::string text, const std::string &label, const std::string &with)
{
	// The search resumes behind the inserted text, because that text may contain the label itself.
	// With "TimeRequest=" replaced by "TimeRequest=T", starting again at the same place would find
	// the same label once more.
	for (size_t at = text.find(label); at != std::string::npos;) {
		const size_t end = text.find_first_not_of("0123456789", at + label.size());
		// The label is followed at once by something other than a digit, so it stays as it is and
		// the search moves on by one byte.
		if (end == at + label.size()) {
			at = text.find(label, at + 1);
			continue;
		}
		// The label goes together with its digits: "TimeRequest=123&x" becomes "TimeRequest=T&x".
		// When no other character follows the digits, end is npos and the span is cut at the end
		// of the text.
		text.replace(at, (end == std::string::npos ? text.size() : end) - at, with);
		at = text.find(label, at + with.size());
	}
	return text;
}

// The digits after the first `label` that has some, or "".
std::string NumberAfter(const std::string &text, const std::string &label)
{
	// Labels without digits are passed over, so "TimeRequest=&TimeRequest=42" gives "42". Digits
	// that run to the end of the text are taken whole, since a count of npos means the rest.
	for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
		const size_t from = at + label.size();
		const size_t end = text.find_first_not_of("0123456789", from);
		if (end != from)
			return text.substr(from, end == std::string::npos ? std::string::npos
									  : end - from);
	}
	return "";
}

// Adds what the form tests share: an object that forwards everything, a comparison with stored
// bodies that hides the clock reading, and exact lookups in the task's DataDome log records.
class DataDomeForm : public DataDomeTest {
protected:
	// Every field sent.
	static void ForwardAll(ZRT_CTX c, struct zmod_datadome_init *o)
	{
		// The loop starts behind the key, because init_filter refuses that field and the failure
		// would show up in NewObject. Fields that are retained by default, such as Connection,
		// become visible this way.
		for (int id = DD_F_Key + 1; id < DD_N_FIELDS; id++)
			Fn<td_datadome_init_filter>("init_filter")(c, o, Enum(o->field[id].name),
								   Enum("FORWARD"));
	}

	// The body with its clock reading replaced, checked to lie between `before` and now.
	static std::string Normalised(const std::string &body, double before)
	{
		const std::string digits = NumberAfter(body, "TimeRequest=");
		EXPECT_FALSE(digits.empty()) << body;
		if (digits.empty())
			return body;
		// The reading is in microseconds, 16 digits at present, which a double still holds
		// exactly.
		const double us = std::stod(digits);
		// ZTIM_real gives seconds, so both bounds are scaled: 1700000000.25 s becomes
		// 1700000000250000. The margin of one microsecond absorbs the rounding between a double
		// and the whole number in the body.
		EXPECT_GE(us, before * 1e6 - 1);
		EXPECT_LE(us, ZTIM_real() * 1e6 + 1);
		return ReplaceNumbers(body, "TimeRequest=", "TimeRequest=T");
	}

	static std::string Golden(const std::string &name, const std::string &actual)
	{
		const std::string path = std::string(DD_GOLDEN_DIR) + "/" + name;
		// With this variable set, the golden file is rewritten before it is read back, so the
		// comparison then passes by construction. The temporary stream is closed at the end of its
		// statement, before the file is opened for reading.
		if (getenv("DD_UPDATE_GOLDEN") != nullptr)
			std::ofstream(path, std::ios::trunc) << actual;
		std::ifstream in(path);
		std::stringstream s;
		s << in.rdbuf();
		return s.str();
	}

	// Logged records of the form builder.
	static std::vector<std::string> Log(const Task &t) { return t.LogTexts(SLT_DataDome); }
	// The whole record has to be equal, not just contain the text, so a changed prefix or an added
	// suffix is noticed.
	static bool Logged(const Task &t, const std::string &text)
	{
		for (const auto &l : Log(t))
			if (l == text)
				return true;
		return false;
	}
};

TEST_F(DataDomeForm, DefaultFieldsOfAPlainRequestAreGolden)
{
	struct zmod_datadome_init *obj = NewObject("/form");
	auto t = Client({"Host: www.example.com", "User-Agent: x y"}, "GET", "/a/b?c=d&e=~f");
	// The clock is read before the request is sent, because Normalised uses this value as the
	// lower bound for TimeRequest.
	const double before = ZTIM_real();
	const std::string body = Normalised(PostedBody(*t, obj), before);
	EXPECT_EQ(body, Golden("form_defaults.txt", body));
	// The key has to be the first entry. OversizedKeyOverflowsTheBodyAndThePassesThrough and
	// NoPieceOfTheKeyStaysInTheWorkspace vary just this entry's length.
	EXPECT_EQ(body.rfind("Key=k3y&", 0), 0u);
	for (const char *absent :
	     {"Connection", "JA3", "TlsCipher", "TlsProtocol", "McpProtocolVersion", "McpSessionId",
	      "Signature", "SignatureAgent", "SignatureInput", "SkyfirePayId"})
		EXPECT_FALSE(FormField(body, absent)) << absent;
	EXPECT_EQ(FormField(body, "UserAgent"), "x+y");
	const auto req = srv_.Requests().back();
	EXPECT_EQ(req.method, "POST");
	EXPECT_EQ(req.target, "/form");
	EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
	// This client sent no X-DataDome-ClientID line. The next test sends one, and there the service
	// receives this header with the value "true".
	EXPECT_FALSE(req.HasHeader("X-DataDome-X-Set-Cookie"));
}

TEST_F(DataDomeForm, EveryFieldOverTlsFromIpv6IsGolden)
{
	zt::host::TlsSession::Options offer;
	// Exactly two ciphers are offered, and the cap at TLS 1.2 keeps the suites of TLS 1.3 out of
	// the list. That makes the TlsCipher value below predictable.
	offer.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";
	offer.max_version = TLS1_2_VERSION;
	zt::host::TlsSession tls(offer);
	ASSERT_TRUE(tls.ok()) << tls.error();
	struct zmod_datadome_init *obj = NewObject("/form", ForwardAll);
	std::vector<std::string> lines;
	for (int id = DD_F_Key + 1; id < DD_N_FIELDS; id++) {
		const char *hdr = obj->field[id].hdr;
		// A first byte of zero marks a field without a request header. Otherwise that byte is
		// skipped and the rest already ends in a colon, so a space and a value complete the line.
		// ServerHostname is left out because Host feeds it as well, and the cookie because it gets
		// a real line below.
		if (hdr[0] != '\0' && id != DD_F_ServerHostname && strcmp(hdr, H_Cookie) != 0)
			lines.push_back(std::string(hdr + 1) + " v-" + obj->field[id].name);
	}
	lines.push_back("Cookie: a=1; datadome=XYZ; b=2");
	auto t = Client(lines, "POST", "/p?q=1", zt::host::Ip("2001:db8::1", 443));
	t->SetTls(&tls);
	t->SetJa3("abc");
	t->SetServerHostname("edge-1.example");
	const double before = ZTIM_real();
	const std::string body = Normalised(PostedBody(*t, obj), before);
	EXPECT_EQ(body, Golden("form_all_fields.txt", body));
	// The address of an IPv6 client is sent in square brackets, and brackets and colons are
	// escaped: this decodes to [2001:db8::1].
	EXPECT_EQ(FormField(body, "IP"), "%5B2001%3Adb8%3A%3A1%5D");
	EXPECT_EQ(FormField(body, "Port"), "443");
	EXPECT_EQ(FormField(body, "Protocol"), "https");
	// The two offered ciphers, 0xC02B and 0xC02C, back to back.
	EXPECT_EQ(FormField(body, "TlsCipher"), "4919549196");
	// The protocol is that of the handshake, held at 1.2 by the cap above. The cipher entry lists
	// what the client offered, in decimal and without a separator: 49195 followed by 49196.
	EXPECT_EQ(FormField(body, "TlsProtocol"), "TLSv1.2");
	// The field carries the MD5 digest of the text "abc" in hexadecimal, not the text itself.
	EXPECT_EQ(FormField(body, "JA3"), "900150983cd24fb0d6963f7d28e17f72");
	EXPECT_EQ(FormField(body, "ServerName"), "edge-1.example");
	// The request has both a datadome cookie with the value XYZ and the header. The header's value
	// wins.
	EXPECT_EQ(FormField(body, "ClientID"), "v-ClientID");
	EXPECT_EQ(FormField(body, "X-Real-IP"), "v-XRealIP");
	EXPECT_EQ(FormField(body, "X-Requested-With"), "v-XRequestedWith");
	EXPECT_TRUE(srv_.Requests().back().HasHeader("X-DataDome-X-Set-Cookie"));
	EXPECT_EQ(srv_.Requests().back().Header("X-DataDome-X-Set-Cookie"), "true");
	EXPECT_TRUE(
	    Logged(*t, "dd_add_TlsCipher(): TlsCipher: 49195 (ECDHE-ECDSA-AES128-GCM-SHA256)"));
	EXPECT_TRUE(Logged(*t, "dd_add_hex(): JA3: 900150983cd24fb0d6963f7d28e17f72"));
}

TEST_F(DataDomeForm, TlsFieldsOfATls13Client)
{
	zt::host::TlsSession::Options offer;
	// OpenSSL configures the two generations apart: cipher_list covers TLS 1.2 and older,
	// ciphersuites covers TLS 1.3. The client offers both, with the TLS 1.3 suite first, so 4866
	// and 52393 are joined to 486652393.
	offer.cipher_list = "ECDHE-ECDSA-CHACHA20-POLY1305";
	offer.ciphersuites = "TLS_AES_256_GCM_SHA384";
	zt::host::TlsSession tls(offer);
	ASSERT_TRUE(tls.ok()) << tls.error();
	struct zmod_datadome_init *obj = NewObject("/form", ForwardAll);
	auto t = Client({"Host: h"});
	t->SetTls(&tls);
	const std::string body = PostedBody(*t, obj);
	// 0x1302, then 0xCCA9.
	EXPECT_EQ(FormField(body, "TlsCipher"), "486652393");
	EXPECT_EQ(FormField(body, "TlsProtocol"), "TLSv1.3");
	// No JA3 text was set on this task, so the field is skipped although the client uses TLS and
	// the field is forwarded.
	EXPECT_FALSE(FormField(body, "JA3"));
	EXPECT_TRUE(Logged(*t, "dd_skip(): JA3: N/A"));
}

TEST_F(DataDomeForm, PlainClientsSkipTheTlsFields)
{
	struct zmod_datadome_init *obj = NewObject("/form", ForwardAll);
	auto t = Client({"Host: h"});
	const std::string body = PostedBody(*t, obj);
	EXPECT_EQ(FormField(body, "Protocol"), "http");
	EXPECT_EQ(FormField(body, "IP"), "192.0.2.10");
	EXPECT_EQ(FormField(body, "Port"), "51234");
	EXPECT_EQ(FormField(body, "ServerName"), "zt-test-server");
	for (const char *f : {"TlsCipher", "TlsProtocol", "JA3"}) {
		// Forwarding a field is not enough to send it. Without a TLS session these three have no
		// source, so they are left out of the body and each leaves a record in the log.
		EXPECT_FALSE(FormField(body, f)) << f;
		EXPECT_TRUE(Logged(*t, std::string("dd_skip(): ") + f + ": N/A")) << f;
	}
}

// A value in one header field, as it is sent: encoding and budget.
TEST_F(DataDomeForm, EncodingAndBudgets)
{
	struct Row {
		const char *field;                // form key
		std::string line;                 // the request header line
		std::string method;               // request method
		std::optional<std::string> sent;  // nullopt: not sent
		bool truncated;
	};
	const std::string L(3000, 'a');
	auto head = [&](const char *name, size_t n) {
		return std::string(name) + ": " + L.substr(0, n);
	};
	std::string escapes;
	// An escape takes 3 bytes, so the 64 bytes of PostParamLen hold 21 of them, 63 bytes in all. A
	// 22nd would need 66, which leaves the last byte unused.
	for (int i = 0; i < 21; i++)
		escapes += "%01";
	const std::vector<Row> rows = {
	    {"Accept", "Accept: \xC3\xA9", "GET", "%C3%A9", false},
	    {"Accept", "Accept: a/b", "GET", "a%2Fb", false},
	    {"Accept", "Accept: ~._-", "GET", "~._-", false},
	    {"Accept", "Accept: x y", "GET", "x+y", false},
	    {"Accept", "Accept: +&=%", "GET", "%2B%26%3D%25", false},
	    // SecCHUAMobile has 8 bytes of budget: an escape needs 3 and is never split.
	    {"SecCHUAMobile", "Sec-CH-UA-Mobile: abcdefgh", "GET", "abcdefgh", false},
	    {"SecCHUAMobile", "Sec-CH-UA-Mobile: abcdefghi", "GET", "abcdefgh", true},
	    {"SecCHUAMobile", "Sec-CH-UA-Mobile: abcde/", "GET", "abcde%2F", false},
	    {"SecCHUAMobile", "Sec-CH-UA-Mobile: abcdef/g", "GET", "abcdef", true},
	    {"SecCHUAMobile", "Sec-CH-UA-Mobile: abcde//", "GET", "abcde%2F", true},
	    {"UserAgent", head("User-Agent", 600), "GET", L.substr(0, 600), false},
	    {"UserAgent", head("User-Agent", 768), "GET", L.substr(0, 768), false},
	    {"UserAgent", head("User-Agent", 769), "GET", L.substr(0, 768), true},
	    {"Referer", head("Referer", 1024), "GET", L.substr(0, 1024), false},
	    {"Referer", head("Referer", 1025), "GET", L.substr(0, 1024), true},
	    {"Referer", head("Referer", 2000), "GET", L.substr(0, 1024), true},
	    {"McpSessionId", head("Mcp-Session-Id", 17), "GET", std::nullopt, false},
	    // Client texts that once had the whole body as budget.
	    {"Method", "Host: h", L.substr(0, 512), L.substr(0, 512), false},
	    {"Method", "Host: h", L.substr(0, 513), L.substr(0, 512), true},
	    {"PostParamLen", head("Content-Length", 64), "GET", L.substr(0, 64), false},
	    {"PostParamLen", head("Content-Length", 65), "GET", L.substr(0, 64), true},
	    {"PostParamLen", "Content-Length: " + std::string(100, '\x01'), "GET", escapes, true},
	};
	// The default choices apply here, so McpSessionId is retained. Its 17 bytes are one more than
	// its budget, yet the field is neither sent nor counted as cut.
	struct zmod_datadome_init *obj = NewObject("/enc");
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.field) + " " + row.line.substr(0, 40));
		auto t = Client({row.line}, row.method);
		// The object and the counters are shared by all rows, so each row looks at the difference
		// and not at the total.
		const uint64_t cut = Counters()["req_field_limit"];
		const std::string body = PostedBody(*t, obj);
		EXPECT_EQ(FormField(body, row.field), row.sent);
		EXPECT_EQ(Counters()["req_field_limit"] - cut, row.truncated ? 1u : 0u);
		bool logged_cut = false;
		// The suffix is 12 bytes long. The size test comes first because the subtraction would
		// wrap around for a shorter record.
		for (const auto &l : Log(*t))
			logged_cut |=
			    l.size() > 12 && l.compare(l.size() - 12, 12, " (truncated)") == 0;
		EXPECT_EQ(logged_cut, row.truncated);
	}
}

// Every other field with a budget of its own, as the service's table gives it: a value
// that fills it is sent whole, one byte more is cut there and counted once per field.
TEST_F(DataDomeForm, EachFieldAtAndPastItsBudget)
{
	struct Field {
		// A source can feed two fields. A Host value of 513 bytes is cut in Host and again in
		// ServerHostname, so the counter has to rise by 2.
		std::vector<const char *> keys;  // form keys fed by the source
		const char *header;              // request header, or nullptr
		size_t limit;
	};
	const std::vector<Field> fields = {
	    {{"Accept"}, "Accept", 512},
	    {{"AcceptCharset"}, "Accept-Charset", 128},
	    {{"AcceptEncoding"}, "Accept-Encoding", 128},
	    {{"AcceptLanguage"}, "Accept-Language", 256},
	    {{"CacheControl"}, "Cache-Control", 128},
	    {{"ClientID"}, "X-DataDome-ClientID", 512},
	    {{"Connection"}, "Connection", 128},
	    {{"ContentType"}, "Content-Type", 64},
	    {{"From"}, "From", 128},
	    {{"Host", "ServerHostname"}, "Host", 512},
	    {{"McpProtocolVersion"}, "Mcp-Protocol-Version", 64},
	    {{"McpSessionId"}, "Mcp-Session-Id", 16},
	    {{"Origin"}, "Origin", 512},
	    {{"Pragma"}, "Pragma", 128},
	    {{"SecCHDeviceMemory"}, "Sec-CH-Device-Memory", 8},
	    {{"SecCHUA"}, "Sec-CH-UA", 128},
	    {{"SecCHUAArch"}, "Sec-CH-UA-Arch", 16},
	    {{"SecCHUAFullVersionList"}, "Sec-CH-UA-Full-Version-List", 256},
	    {{"SecCHUAModel"}, "Sec-CH-UA-Model", 128},
	    {{"SecCHUAPlatform"}, "Sec-CH-UA-Platform", 32},
	    {{"SecFetchDest"}, "Sec-Fetch-Dest", 32},
	    {{"SecFetchMode"}, "Sec-Fetch-Mode", 32},
	    {{"SecFetchSite"}, "Sec-Fetch-Site", 64},
	    {{"SecFetchUser"}, "Sec-Fetch-User", 8},
	    {{"Signature"}, "Signature", 512},
	    {{"SignatureAgent"}, "Signature-Agent", 512},
	    {{"SignatureInput"}, "Signature-Input", 2048},
	    {{"TrueClientIP"}, "True-Client-IP", 128},
	    {{"Via"}, "Via", 256},
	    {{"XForwardedForIP"}, "X-Forwarded-For", 512},
	    {{"X-Requested-With"}, "X-Requested-With", 128},
	    {{"X-Real-IP"}, "X-Real-IP", 128},
	    // Sources other than a header of the same name.
	    {{"Request"}, nullptr, 2048},
	    {{"ServerName"}, nullptr, 512},
	    {{"CookiesList"}, "Cookie", 1024},
	};
	struct zmod_datadome_init *obj = NewObject("/budgets", ForwardAll);
	for (const Field &f : fields) {
		for (size_t n : {f.limit, f.limit + 1}) {
			SCOPED_TRACE(std::string(f.keys[0]) + " " + std::to_string(n));
			// The URL's leading '/' is sent as its 3-byte escape.
			const bool url_field = std::string(f.keys[0]) == "Request";
			// The budget counts encoded bytes. For Request at 2048 this is the 3-byte escape and
			// 2045 letters, and the raw URL is built below from a slash and those same letters.
			const std::string value =
			    url_field ? "%2F" + std::string(n - 3, 'v') : std::string(n, 'v');
			std::vector<std::string> lines;
			std::string url = "/";
			if (url_field)
				url = "/" + value.substr(3);
			else if (std::string(f.keys[0]) == "CookiesList")
				lines.push_back("Cookie: " + value + "=1");
			else if (f.header != nullptr)
				lines.push_back(std::string(f.header) + ": " + value);
			auto t = Client(lines, "GET", url);
			if (std::string(f.keys[0]) == "ServerName")
				t->SetServerHostname(value);
			const uint64_t cut = Counters()["req_field_limit"];
			const std::string body = PostedBody(*t, obj);
			for (const char *key : f.keys) {
				const auto sent = FormField(body, key);
				ASSERT_TRUE(sent) << key;
				EXPECT_EQ(*sent, value.substr(0, f.limit)) << key;
			}
			// Filling the budget exactly is not a cut. One byte more counts once for each form key
			// that the source feeds.
			const uint64_t cuts = n > f.limit ? f.keys.size() : 0;
			EXPECT_EQ(Counters()["req_field_limit"] - cut, cuts);
		}
	}
}

TEST_F(DataDomeForm, CookiesTable)
{
	struct Row {
		std::vector<std::string> lines;
		std::optional<std::string> client_id, cookies_list;
		const char *skip;  // the ClientID or CookiesList skip reason logged, or nullptr
	};
	// Cookies are parted by a semicolon and a space: "a=1;b=2" is one cookie named a. In the long
	// rows 1,021 letters and a comma leave 2 bytes, too few for the escape of the slash, so the
	// comma is dropped too. 1,019 letters, a comma, "%2F" and "b" make exactly 1,024.
	const std::vector<Row> rows = {
	    {{"Cookie: a=1; datadome=XYZ; b=2"}, "XYZ", "a,datadome,b", nullptr},
	    {{"Cookie: datadome=abc"}, "abc", "datadome", nullptr},
	    {{"Cookie: datadome=a/b; x=1"}, "a%2Fb", "datadome,x", nullptr},
	    {{"Cookie: datadome=; b=2"},
	     std::nullopt,
	     "datadome,b",
	     "dd_skip(): ClientID: Empty DataDome Cookie"},
	    {{"Cookie: a=1"}, std::nullopt, "a", "dd_skip(): ClientID: No DataDome Cookie"},
	    {{"Cookie: a=1;b=2"}, std::nullopt, "a", "dd_skip(): ClientID: No DataDome Cookie"},
	    {{"Cookie: a=1; "}, std::nullopt, "a", "dd_skip(): ClientID: No DataDome Cookie"},
	    {{"Cookie: xdatadome=1; datadome=2"}, "2", "xdatadome,datadome", nullptr},
	    {{"Cookie: a"}, std::nullopt, std::nullopt, "dd_skip(): CookiesList: Missing '='"},
	    {{"Cookie: a=1; b"}, std::nullopt, "a", "dd_skip(): CookiesList: Missing '='"},
	    {{"Host: h"}, std::nullopt, std::nullopt, "dd_skip(): ClientID: N/A"},
	    {{"Cookie: datadome=XYZ", "X-DataDome-ClientID: H1"}, "H1", "datadome", nullptr},
	    // The list's 1,024 bytes end after a comma, or before a name's escape: the list
	    // ends with the last whole name, never with a comma.
	    {{"Cookie: " + std::string(1023, 'c') + "=1; b=2"},
	     std::nullopt,
	     std::string(1023, 'c'),
	     nullptr},
	    {{"Cookie: " + std::string(1021, 'c') + "=1; /b=2"},
	     std::nullopt,
	     std::string(1021, 'c'),
	     nullptr},
	    {{"Cookie: " + std::string(1019, 'c') + "=1; /b=2"},
	     std::nullopt,
	     std::string(1019, 'c') + ",%2Fb",
	     nullptr},
	};
	struct zmod_datadome_init *obj = NewObject("/cookies");
	for (const auto &row : rows) {
		SCOPED_TRACE(row.lines[0].substr(0, 40));
		auto t = Client(row.lines);
		const std::string body = PostedBody(*t, obj);
		// An empty optional means that the entry is missing from the body, which differs from an
		// entry with an empty value. A cookie "datadome=" must give no ClientID at all.
		EXPECT_EQ(FormField(body, "ClientID"), row.client_id);
		EXPECT_EQ(FormField(body, "CookiesList"), row.cookies_list);
		// A null skip leaves the log unchecked; it does not claim that nothing was skipped. The
		// long rows have no datadome cookie either.
		if (row.skip != nullptr) {
			EXPECT_TRUE(Logged(*t, row.skip)) << body;
		}
	}
}

TEST_F(DataDomeForm, HeaderNamesFillTheirBudget)
{
	struct Row {
		std::vector<size_t> names;  // lengths of the header names, in order
		size_t sent;                // length of HeadersList
		bool truncated;
	};
	// 64 + 7 x (1 + 63) = 512.
	std::vector<size_t> exact = {64, 63, 63, 63, 63, 63, 63, 63};
	// The first eight names fill the budget to the last byte, so the ninth is dropped whole and
	// the field counts as truncated.
	std::vector<size_t> exact_and_more = exact;
	exact_and_more.push_back(5);
	// Here the last name is one byte too long, and 63 of its 64 bytes are sent. A plain name may
	// be cut in the middle.
	std::vector<size_t> one_past = exact;
	one_past.back() = 64;
	// One byte left: room for a comma but for no name behind it.
	std::vector<size_t> comma_only = exact;
	comma_only.back() = 62;
	comma_only.push_back(5);
	const std::vector<Row> rows = {
	    {exact, 512, false},     {exact_and_more, 512, true}, {one_past, 512, true},
	    {comma_only, 511, true}, {{3, 4}, 8, false},
	};
	struct zmod_datadome_init *obj = NewObject("/headers");
	for (const auto &row : rows) {
		SCOPED_TRACE(row.names.size());
		std::vector<std::string> lines;
		std::string want;
		for (size_t i = 0; i < row.names.size(); i++) {
			// Each name repeats a letter of its own, from 'A' on, so the comparison also notices
			// names that are swapped or left out.
			const std::string name =
			    std::string(row.names[i], static_cast<char>('A' + i));
			lines.push_back(name + ": v");
			want += (i ? "," : "") + name;
		}
		auto t = Client(lines);
		const uint64_t cut = Counters()["req_field_limit"];
		const std::string body = PostedBody(*t, obj);
		const auto list = FormField(body, "HeadersList");
		ASSERT_TRUE(list);
		EXPECT_EQ(list->size(), row.sent);
		EXPECT_EQ(*list, want.substr(0, row.sent));
		// A list that ends in a comma would announce a name that does not follow. The row with 511
		// bytes is the one that could produce it.
		EXPECT_NE(list->back(), ',');
		EXPECT_EQ(Counters()["req_field_limit"] - cut, row.truncated ? 1u : 0u);
	}
}

TEST_F(DataDomeForm, RequestWithoutHeaderLinesSendsNoHeadersList)
{
	struct zmod_datadome_init *obj = NewObject("/none");
	auto t = Client({});
	const std::string body = PostedBody(*t, obj);
	// This field disappears without a record in the log, unlike Host and AuthorizationLen, which
	// each log that they were skipped.
	EXPECT_FALSE(FormField(body, "HeadersList"));
	for (const auto &l : Log(*t))
		EXPECT_EQ(l.find("HeadersList"), std::string::npos) << l;
	EXPECT_TRUE(Logged(*t, "dd_skip(): Host: N/A"));
	EXPECT_TRUE(Logged(*t, "dd_skip(): AuthorizationLen: N/A"));
}

TEST_F(DataDomeForm, LengthsOfAuthorizationAndCookie)
{
	struct zmod_datadome_init *obj = NewObject("/len");
	auto t = Client({"Authorization: Bearer abc", "Cookie: a=1; b=22"});
	const std::string body = PostedBody(*t, obj);
	// The whole header value is counted, scheme included: "Bearer abc" is 6 + 1 + 3 = 10 bytes.
	// For the cookie, "a=1; b=22" makes 9.
	EXPECT_EQ(FormField(body, "AuthorizationLen"), "10");
	EXPECT_EQ(FormField(body, "CookiesLen"), "9");
}

// The key is encoded like any value, yet never logged.
TEST_F(DataDomeForm, KeyIsSentEncodedButNeverLogged)
{
	const std::string key = "SeCr3t/Key with space";
	struct zmod_datadome_init *obj =
	    NewObject("/key", [&](ZRT_CTX c, struct zmod_datadome_init *o) {
		    Fn<td_datadome_init_set_key>("init_set_key")(c, o, key.c_str());
	    });
	// The client's own text shares its first letters with the key and may be logged. The loop
	// below therefore looks for pieces that only the key has: "Key with" in its raw form and
	// "SeCr3t%2F" in its encoded one.
	auto t = Client({"Host: h", "User-Agent: SeCr3t"});
	const std::string body = PostedBody(*t, obj);
	EXPECT_EQ(body.rfind("Key=SeCr3t%2FKey+with+space&", 0), 0u);
	for (const auto &l : Log(*t)) {
		EXPECT_EQ(l.find("Key with"), std::string::npos) << l;
		EXPECT_EQ(l.find("SeCr3t%2F"), std::string::npos) << l;
	}
	// The log gives the length before encoding: 21 bytes, although the escape of the slash makes
	// the sent value 23.
	EXPECT_TRUE(Logged(*t, "dd_pct_enc_value(): Key: 21 bytes, not logged"));
}

// With every field at its budget the body stays well inside the service's limit: only
// the operator's key can make it overflow.
TEST_F(DataDomeForm, LargestClientTextFitsTheBody)
{
	zt::host::TlsSession tls;
	ASSERT_TRUE(tls.ok()) << tls.error();
	struct zmod_datadome_init *obj = NewObject("/max", ForwardAll);
	// This byte is sent as a 3-byte escape, so 3000 of them go far past each field's budget.
	const std::string big(3000, '\x01');
	std::vector<std::string> lines;
	for (int id = DD_F_Key + 1; id < DD_N_FIELDS; id++) {
		const std::string hdr = obj->field[id].hdr;
		if (!hdr.empty() && hdr != H_Cookie)
			lines.push_back(hdr.substr(1) + " " + big);
	}
	// The names alone come to 200 x 20 bytes, well over the 1,024 that CookiesList may take. The
	// 40 header names below do the same to the 512 bytes of HeadersList.
	std::string cookie = "Cookie: ";
	for (int i = 0; i < 200; i++)
		cookie += std::string(20, 'c') + "=1; ";
	lines.push_back(cookie);
	for (int i = 0; i < 40; i++)
		lines.push_back(std::string(60, 'h') + std::to_string(i) + ": v");
	// The address is one of the longest there are: 32 digits, 7 escaped colons and 2 escaped
	// brackets make 32 + 21 + 6 = 59 bytes. The port has the most digits a port can have.
	auto t = Client(lines, std::string(3000, 'M'), "/" + big,
			zt::host::Ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), 256 * 1024);
	t->SetTls(&tls);
	t->SetJa3("j");
	t->SetServerHostname(std::string(600, 's'));
	const std::string body = PostedBody(*t, obj);
	// The clock reading is replaced by 16 zeros to keep the size the same on each run. The cipher
	// digits are removed altogether, because their number depends on the library.
	std::string norm = ReplaceNumbers(body, "TimeRequest=", "TimeRequest=0000000000000000");
	norm = ReplaceNumbers(norm, "TlsCipher=", "TlsCipher=");
	// The offered ciphers are the library's; their field has 2048 bytes.
	EXPECT_EQ(norm.size(), 16421u);
	// The cipher field is added back at its full budget: 16421 + 2048 = 18469, which is below the
	// 24,575 bytes the body can hold.
	EXPECT_LT(norm.size() + 2048, DD_MAX_PAYLOAD - 1);
	EXPECT_EQ(Counters()["req_body_overflow"], 0u);
}

TEST_F(DataDomeForm, OversizedKeyOverflowsTheBodyAndThePassesThrough)
{
	struct Row {
		long extra;  // key length beyond the longest one that fits
		bool sent;
	};
	// The last field is written whole or not at all (a decimal one would take the last
	// byte with it).
	const std::vector<std::string> lines = {"Host: h", "X-Real-IP: a"};
	// A first request measures what the body takes without its key. The 'k' letters of the long
	// keys are not escaped, so each adds exactly one byte to that base.
	struct zmod_datadome_init *probe = NewObject("/k");
	auto p = Client(lines);
	const size_t base = PostedBody(*p, probe).size() - 3;  // without the key "k3y"
	// A fixed buffer of 24,576 bytes holds 24,575 and the terminator.
	const long fits = static_cast<long>(DD_MAX_PAYLOAD - 1 - base);
	for (const Row &row : std::vector<Row>{{0, true}, {1, false}, {1000, false}}) {
		SCOPED_TRACE(row.extra);
		const std::string key(static_cast<size_t>(fits + row.extra), 'k');
		struct zmod_datadome_init *obj =
		    NewObject("/k", [&](ZRT_CTX c, struct zmod_datadome_init *o) {
			    Fn<td_datadome_init_set_key>("init_set_key")(c, o, key.c_str());
		    });
		// The workspace is much larger than the payload buffer, so the payload limit is what stops
		// the long keys.
		auto t = Client(lines, "GET", "/", nullptr, 128 * 1024);
		const size_t requests = srv_.RequestCount();
		const auto before = Counters();
		Check(*t, obj);
		EXPECT_FALSE(t->failed());
		// An oversized body is not sent, yet the verdict is still 200 and the task goes on. The
		// counters alone tell the two cases apart: the refused ones raise req_body_overflow and
		// req_failed.
		EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"200"});
		EXPECT_EQ(srv_.RequestCount(), requests + (row.sent ? 1 : 0));
		auto after = Counters();
		EXPECT_EQ(after["req_body_overflow"] - before.at("req_body_overflow"),
			  row.sent ? 0u : 1u);
		EXPECT_EQ(after["req_failed"] - before.at("req_failed"), row.sent ? 0u : 1u);
		if (row.sent) {
			EXPECT_EQ(LastBody().size(), DD_MAX_PAYLOAD - 1);
		} else {
			EXPECT_TRUE(Logged(*t, "dd_finish(): out of payload space"));
		}
	}
}

// The per-task state takes 16 bytes of workspace first; the body buffer what is left.
// The workspace hands out whole pointers, so what is left comes in steps of 8.
TEST_F(DataDomeForm, WorkspaceReservations)
{
	struct Row {
		unsigned left;        // workspace free for the buffer
		const char *failure;  // nullptr: the check goes on
		const char *verdict;  // nullptr: no room left for the verdict header
	};
	// With 8 bytes there is something to reserve but too little to use, hence a different text
	// from the row with none. The smallest buffer accepted lies above 504 bytes and is at most
	// 512. At 504 the failure still leaves room to write the 503 verdict.
	const std::vector<Row> rows = {
	    {0, "ZMOD-DataDome dd_reserve(): client_workspace overflowed", nullptr},
	    {8, "ZMOD-DataDome dd_reserve(): insufficient client_workspace", nullptr},
	    {504, "ZMOD-DataDome dd_reserve(): insufficient client_workspace", "503"},
	    {512, nullptr, "200"},
	    {DD_MAX_PAYLOAD, nullptr, "200"},
	};
	struct zmod_datadome_init *obj = NewObject("/ws");
	for (const auto &row : rows) {
		SCOPED_TRACE(row.left);
		auto t = Client({"Host: h"});
		const size_t requests = srv_.RequestCount();
		const auto before = Counters();
		// The slot is taken before the free space is set, so that anything it might need does not
		// come out of the measured bytes.
		Slot(*t);
		// The state is reserved ahead of the buffer, so its size is added on top: for 504 bytes of
		// buffer, 520 are left free.
		t->WsLeave(row.left + sizeof(struct dd_ctx));
		ASSERT_EQ(t->WsFree(), row.left + sizeof(struct dd_ctx));
		Check(*t, obj);
		auto after = Counters();
		if (row.failure != nullptr) {
			ASSERT_EQ(t->failures().size(), 1u);
			EXPECT_EQ(t->failures()[0], row.failure);
			EXPECT_EQ(srv_.RequestCount(), requests);
			EXPECT_EQ(after["client_workspace_overflow"] -
				      before.at("client_workspace_overflow"),
				  1u);
			EXPECT_EQ(after["req_failed"] - before.at("req_failed"), 1u);
		} else {
			// Even when the buffer took all that was left, the verdict header fits afterwards, so
			// the buffer must have been given back by then.
			EXPECT_FALSE(t->failed()) << t->failures()[0];
			EXPECT_EQ(srv_.RequestCount(), requests + 1);
			EXPECT_EQ(after["req_sent"] - before.at("req_sent"), 1u);
		}
		EXPECT_EQ(Verdicts(*t), row.verdict != nullptr
					    ? std::vector<std::string>{row.verdict}
					    : std::vector<std::string>{});
	}
}

TEST_F(DataDomeForm, SmallWorkspaceThatTheBodyOutgrowsFailsTheTask)
{
	struct zmod_datadome_init *obj = NewObject("/ws");
	// The 700 letters are within the budget of UserAgent, which is 768, but not within a buffer of
	// 600. Since 600 is enough for the reservation, the failure comes from dd_finish and not from
	// dd_reserve.
	auto t = Client({"Host: h", "User-Agent: " + std::string(700, 'u')});
	Slot(*t);
	t->WsLeave(600 + sizeof(struct dd_ctx));
	const auto before = Counters();
	Check(*t, obj);
	ASSERT_EQ(t->failures().size(), 1u);
	EXPECT_EQ(t->failures()[0], "ZMOD-DataDome dd_finish(): out of client_workspace");
	// Running out of workspace fails the task and has its own counter. An oversized key with ample
	// workspace lets the task pass and counts as req_body_overflow.
	EXPECT_EQ(Counters()["client_workspace_overflow"] - before.at("client_workspace_overflow"),
		  1u);
	EXPECT_EQ(Counters()["req_body_overflow"], before.at("req_body_overflow"));
	// All of the workspace came back: the verdict header fits.
	EXPECT_EQ(Verdicts(*t), std::vector<std::string>{"503"});
}

// The body opens with the key; once it is sent, or refused for its size, its buffer goes
// back to the task as free workspace and must not carry the key to the next user.
TEST_F(DataDomeForm, NoPieceOfTheKeyStaysInTheWorkspace)
{
	struct Row {
		const char *name;
		size_t key_len;
		unsigned left;  // free workspace for the body buffer, 0: all of a large one
		std::vector<std::string> lines;
		bool sent;
	};
	const std::string piece = "Zq7xW";
	// Repeats the piece up to the wanted length, so whatever part of the key is left behind can be
	// recognised: 40 bytes are eight pieces.
	const auto key_of = [&](size_t len) {
		std::string k;
		while (k.size() < len)
			k += piece;
		return k.substr(0, len);
	};
	// The rows cover the ways out of building a body: it is sent, it exceeds the payload limit, or
	// it exceeds a small workspace. The buffer has to be wiped on each of them.
	const std::vector<Row> rows = {
	    {"sent", 40, 0, {"Host: h"}, true},
	    {"payload space overflowed", DD_MAX_PAYLOAD, 0, {"Host: h"}, false},
	    {"client workspace overflowed",
	     40,
	     600,
	     {"Host: h", "User-Agent: " + std::string(700, 'u')},
	     false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string key = key_of(row.key_len);
		struct zmod_datadome_init *obj =
		    NewObject("/wipe", [&](ZRT_CTX c, struct zmod_datadome_init *o) {
			    Fn<td_datadome_init_set_key>("init_set_key")(c, o, key.c_str());
		    });
		auto t = Client(row.lines, "GET", "/", nullptr, 128 * 1024);
		Slot(*t);
		if (row.left != 0)
			t->WsLeave(row.left + sizeof(struct dd_ctx));
		const size_t requests = srv_.RequestCount();
		Check(*t, obj);
		EXPECT_EQ(srv_.RequestCount(), requests + (row.sent ? 1 : 0));
		// The service did receive the key, so in this row the buffer really held it before the
		// search below.
		if (row.sent) {
			EXPECT_EQ(FormField(LastBody(), "Key"), key);
		}
		const struct ws *ws = t->ws();
		// The copy spans the workspace from its start to its end, free part included, because a
		// returned buffer lies in the free part.
		const std::string bytes(ws->s, static_cast<size_t>(ws->e - ws->s));
		// Two pieces in a row are 10 bytes. Since the pattern repeats every 5, any remainder of 14
		// bytes or more contains them, wherever it begins.
		EXPECT_EQ(bytes.find(piece + piece), std::string::npos);
	}
}

TEST_F(DataDomeForm, NoWorkspaceForTheStateFailsBeforeAnyRequest)
{
	struct zmod_datadome_init *obj = NewObject("/ws");
	auto t = Client({"Host: h"});
	Slot(*t);
	// Eight bytes are less than the state's 16, so the call fails in init_check_request itself,
	// before dd_reserve is reached.
	t->WsLeave(8);
	Check(*t, obj);
	ASSERT_EQ(t->failures().size(), 1u);
	EXPECT_EQ(t->failures()[0],
		  "ZMOD-DataDome zmod_init_check_request(): client_workspace overflowed");
	// The request is not even counted. The totals can be compared directly here, because the
	// fixture loads the program anew for this test and its counters start from zero.
	EXPECT_EQ(Counters()["req"], 0u);
	EXPECT_EQ(Counters()["client_workspace_overflow"], 1u);
	EXPECT_TRUE(Verdicts(*t).empty());
	EXPECT_EQ(srv_.RequestCount(), 0u);
}

}  // namespace
}  // namespace dd_test
