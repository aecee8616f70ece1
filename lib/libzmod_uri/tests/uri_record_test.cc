// The per-task record: handed-out texts, the validating setters, reset, the debug
// records, write into the request (and its refusal of bytes that would split it), and
// the workspace failures.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "load_check.h"
#include "uri_fixture.h"

namespace uri_test {
namespace {

using zt::host::Fetch;

const char *const Unset = nullptr;

TEST(UriRecord, LoadsAndExportsItsDescriptor)
{
	zt::testing::LoadNow(ZT_MODULE_URI);
	EXPECT_NE(UriModule().data(), nullptr);
}

TEST(UriRecord, AHandedOutTextNeverChanges)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("s://h/old/path?q");
	const char *path = uri.Get("path");
	const char *decoded = uri.Get("query", true);
	uri.Set("path", "/new");
	uri.Set("query", "x");
	EXPECT_STREQ(path, "/old/path");
	EXPECT_STREQ(decoded, "q");
	EXPECT_STREQ(uri.Get("path"), "/new");
	EXPECT_STREQ(uri.Get("query"), "x");
}

TEST(UriRecord, ATextNotHandedOutIsRewrittenInPlace)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("s://h/a-long-path");
	const unsigned before = task.WsFree();
	uri.Set("path", "/short");
	uri.Set("path", "/shorter-not");
	EXPECT_EQ(task.WsFree(), before);
	// One byte longer than the parsed text: its NUL no longer fits.
	uri.Set("path", "/a-long-path+");
	EXPECT_LT(task.WsFree(), before);
	EXPECT_STREQ(uri.Get("path"), "/a-long-path+");
	// A text longer than the buffer the parse made goes to a new one.
	uri.Set("path", "/a-long-path-plus");
	EXPECT_LT(task.WsFree(), before);
	EXPECT_STREQ(uri.Get("path"), "/a-long-path-plus");
}

TEST(UriRecord, SetSchemeAndPortValidate)
{
	struct Case {
		const char *component;
		const char *value;
		const char *stored;  // nullptr: unset
	} cases[] = {
	    {"scheme", "HTTP", "HTTP"}, {"scheme", "a+b.c-d9", "a+b.c-d9"},
	    {"scheme", "1http", Unset}, {"scheme", "h_t", Unset},
	    {"scheme", "http:", Unset}, {"scheme", "", Unset},
	    {"scheme", nullptr, Unset}, {"port", "8080", "8080"},
	    {"port", "abc:1", "abc:1"}, {"port", "80/x", Unset},
	    {"port", "8?", Unset},      {"port", "8#", Unset},
	    {"port", "/", Unset},       {"port", "", Unset},
	    {"port", nullptr, Unset},
	};
	for (const Case &c : cases) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse("old://h:1/p");
		uri.Set(c.component, c.value);
		EXPECT_EQ(Opt(uri.Get(c.component)), Opt(c.stored))
		    << c.component << " " << (c.value ? c.value : "(null)");
		EXPECT_FALSE(task.failed());
	}
}

TEST(UriRecord, SettersStoreAnyTextOrUnset)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("s://h/p");
	uri.Set("port", "8080");
	EXPECT_STREQ(uri.AsString("%H%p"), "h:8080");
	uri.Set("path", "/a b", true);
	EXPECT_STREQ(uri.Get("path"), "/a%20b");
	uri.Set("path", "/a b", false);
	EXPECT_STREQ(uri.Get("path"), "/a b");
	uri.Set("host", "");
	EXPECT_EQ(uri.Get("host"), nullptr);
	uri.Set("userinfo", "x@y\r\n", false);
	EXPECT_STREQ(uri.Get("userinfo"), "x@y\r\n");
	uri.Set("query", nullptr, true);
	EXPECT_EQ(uri.Get("query"), nullptr);
}

TEST(UriRecord, ResetMakesTheNextCallParseTheRequestAgain)
{
	Task task(ZCL_MET_RECV);
	task.req().SetFirstLine("GET /req HTTP/1.1");
	task.req().Add("Host: r");
	Uri uri(task);
	uri.Parse("s://h/p");
	EXPECT_STREQ(uri.Get("host"), "h");
	uri.Reset();
	EXPECT_EQ(uri.slot->priv, nullptr);
	EXPECT_EQ(uri.slot->free, nullptr);
	EXPECT_STREQ(uri.Get("host"), "r");
	EXPECT_STREQ(uri.Get("path"), "/req");
}

TEST(UriRecord, DebugRecords)
{
	Task task(ZCL_MET_RECV);
	task.req().SetFirstLine("GET /q HTTP/1.1");
	Uri uri(task);
	uri.Parse("s://h/p", true);
	uri.Get("scheme");
	uri.Get("userinfo", true);
	uri.Get("host");
	uri.Get("port");
	uri.Get("path", true);
	uri.Get("query");
	uri.Get("fragment", true);
	uri.Set("scheme", nullptr);
	uri.Set("userinfo", "u", true);
	uri.Set("host", "h2");
	uri.Set("port", "81");
	uri.Set("path", nullptr, true);
	uri.Set("query", "a", false);
	uri.Set("fragment", "f", true);
	uri.AsString(nullptr, true);
	uri.AsString("%H", false);
	uri.Write();
	uri.Reset();
	const std::vector<std::string> want = {
	    "uri.reset()",
	    "uri.parse(s://h/p, 1)",
	    "uri.get_scheme()",
	    "uri.get_userinfo(1)",
	    "uri.get_host(0)",
	    "uri.get_port()",
	    "uri.get_path(1)",
	    "uri.get_query(0)",
	    "uri.get_fragment(1)",
	    "uri.set_scheme((null))",
	    "uri.set_userinfo(u, 1)",
	    "uri.set_host(h2, 0)",
	    "uri.set_port(81)",
	    "uri.set_path((null), 1)",
	    "uri.set_query(a, 0)",
	    "uri.set_fragment(f, 1)",
	    "uri.as_string((null), 1)",
	    "uri.as_string(%H, 0)",
	    "uri.write(): h2:81 ?a#f",
	    "uri.reset()",
	};
	EXPECT_EQ(task.LogTexts(SLT_Debug), want);
}

// A password in the user information lets whoever reads the log log in: the debug
// records of parse and set_userinfo show it as "(hidden)", the rest as given.
TEST(UriRecord, PasswordsStayOutOfTheDebugRecords)
{
	struct Row {
		const char *input;
		const char *shown;
	};
	const Row parses[] = {
	    {"http://user:s3cret@h/p", "uri.parse(http://user:(hidden)@h/p, 0)"},
	    {"//user:s3cret:more@h:81?q", "uri.parse(//user:(hidden)@h:81?q, 0)"},
	    {"s://a@b:s3cret@h#f", "uri.parse(s://a@b:(hidden)@h#f, 0)"},
	    {"s://user@h/p:x@y", "uri.parse(s://user@h/p:x@y, 0)"},
	    {"s://h:81/p", "uri.parse(s://h:81/p, 0)"},
	    {"mailto:user:x@h", "uri.parse(mailto:user:x@h, 0)"},
	    {"s:/p//user:x@h", "uri.parse(s:/p//user:x@h, 0)"},
	};
	for (const Row &row : parses) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(row.input);
		const auto records = task.LogTexts(SLT_Debug);
		EXPECT_NE(std::find(records.begin(), records.end(), row.shown), records.end())
		    << row.input;
	}
	// Long inputs, around the size of record the module makes without the heap, are
	// shown whole as well.
	for (size_t path_len : {224u, 225u, 5000u}) {
		const std::string path(path_len, 'p');
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(("s://u:s3cret@h/" + path).c_str(), true);
		EXPECT_EQ(task.LogTexts(SLT_Debug).at(1),
			  "uri.parse(s://u:(hidden)@h/" + path + ", 1)")
		    << path_len;
	}
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("s://h/p");
	uri.Set("userinfo", "user:s3cret", false);
	uri.Set("userinfo", "user", true);
	EXPECT_STREQ(uri.Get("userinfo"), "user");
	const auto records = task.LogTexts(SLT_Debug);
	EXPECT_NE(std::find(records.begin(), records.end(), "uri.set_userinfo(user:(hidden), 0)"),
		  records.end());
	EXPECT_NE(std::find(records.begin(), records.end(), "uri.set_userinfo(user, 1)"),
		  records.end());
}

// zcl_init and zcl_fini tasks have no transaction log: the records of the calls made
// there go to the global log. A given input needs no request; the request's own URL
// fails the task.
TEST(UriRecord, WithoutTransactionLogRecordsGoToTheGlobalLog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		Task task(method);
		task.SetTransactionLog(false);
		zt::host::ClearGlobalLog();
		Uri uri(task);
		uri.Parse("s://h/p");
		EXPECT_STREQ(uri.Get("path"), "/p");
		uri.Set("host", "h2");
		EXPECT_STREQ(uri.AsString("%H"), "h2");
		uri.Reset();
		EXPECT_FALSE(task.failed());
		uri.ParseDefault();
		EXPECT_EQ(task.failures(), std::vector<std::string>{"Invalid req/bereq context"});
		std::vector<std::pair<int, std::string>> got;
		for (const auto &r : zt::host::GlobalLog())
			got.emplace_back(r.tag, r.text);
		EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
				   {SLT_Debug, "uri.reset()"},
				   {SLT_Debug, "uri.parse(s://h/p, 0)"},
				   {SLT_Debug, "uri.get_path(0)"},
				   {SLT_Debug, "uri.set_host(h2, 0)"},
				   {SLT_Debug, "uri.as_string(%H, 0)"},
				   {SLT_Debug, "uri.reset()"},
				   {SLT_Debug, "uri.reset()"},
				   {SLT_Debug, "uri.parse(, 0)"}}))
		    << method;
	}
}

// parse with norm is allowed there too: it normalises, and the escape warning goes to
// the global log with the other records.
TEST(UriRecord, WithoutTransactionLogParseNormalises)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		Task task(method);
		task.SetTransactionLog(false);
		zt::host::ClearGlobalLog();
		Uri uri(task);
		uri.Parse("HTTP://H:80/../%7Ea", true);
		EXPECT_STREQ(uri.AsString(), "http://h/~a") << method;
		EXPECT_FALSE(task.failed()) << method;
		std::vector<std::pair<int, std::string>> got;
		for (const auto &r : zt::host::GlobalLog())
			got.emplace_back(r.tag, r.text);
		EXPECT_EQ(got,
			  (std::vector<std::pair<int, std::string>>{
			      {SLT_Debug, "uri.reset()"},
			      {SLT_Debug, "uri.parse(HTTP://H:80/../%7Ea, 1)"},
			      {SLT_ZCL_Log, "uri.normalize: WARN:path is trying to escape root"},
			      {SLT_Debug, "uri.as_string(%S%A%P%Q%F, 0)"}}))
		    << method;
	}
}

TEST(UriRecord, WriteInRecvSetsHostAndUrl)
{
	Task task(ZCL_MET_RECV);
	task.req().SetFirstLine("GET /q?x=1 HTTP/1.1");
	task.req().Add("Host: h");
	task.req().Add("Host: second");
	Uri uri(task);
	uri.Set("host", "h2");
	uri.Set("path", "/p");
	uri.Write();
	EXPECT_FALSE(task.failed());
	EXPECT_EQ(task.req().Lines(), std::vector<std::string>{"Host: h2"});
	EXPECT_EQ(task.req().Slots().at(HTTP_HDR_URL), "/p?x=1");
	// The scheme and the userinfo never reach the request; a fragment does.
	uri.Set("scheme", "https");
	uri.Set("userinfo", "u");
	uri.Set("fragment", "f");
	uri.Set("port", "8443");
	uri.Write();
	EXPECT_EQ(task.req().Lines(), std::vector<std::string>{"Host: h2:8443"});
	EXPECT_EQ(task.req().Slots().at(HTTP_HDR_URL), "/p?x=1#f");
}

TEST(UriRecord, WriteInBackendFetchSetsTheBackendRequest)
{
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /b HTTP/1.1");
	fetch.bereq().Add("Host: origin");
	Uri uri(fetch);
	uri.Parse("//other:81/x?y");
	uri.Write();
	EXPECT_FALSE(fetch.failed());
	EXPECT_EQ(fetch.bereq().Lines(), std::vector<std::string>{"Host: other:81"});
	EXPECT_EQ(fetch.bereq().Slots().at(HTTP_HDR_URL), "/x?y");
	// Neither host nor port: the Host header is left empty.
	uri.Set("host", nullptr);
	uri.Set("port", nullptr);
	uri.Write();
	EXPECT_EQ(fetch.bereq().Lines(), std::vector<std::string>{"Host: "});
}

TEST(UriRecord, WriteWithoutARequestFails)
{
	Task task(ZCL_MET_INIT);
	Uri uri(task);
	uri.Parse("s://h/p");
	uri.Write();
	EXPECT_EQ(task.failures(), std::vector<std::string>{"Invalid req/bereq context"});
}

// Setters keep any bytes, but a byte below 0x21 or DEL written into the Host header or
// the request line would split it: write refuses and leaves the request alone.
TEST(UriRecord, WriteRefusesBytesThatSplitTheRequest)
{
	struct Case {
		const char *component;
		const char *value;
		const char *failure;  // nullptr: written
	} cases[] = {
	    {"host", "h\r\nX-Injected: 1", "uri.write(): invalid character in Host"},
	    {"host", "h x", "uri.write(): invalid character in Host"},
	    {"port", "80\t", "uri.write(): invalid character in Host"},
	    {"host", "h\x7f", "uri.write(): invalid character in Host"},
	    {"path", "/a b", "uri.write(): invalid character in URL"},
	    {"path", "/a\nGET /x", "uri.write(): invalid character in URL"},
	    {"query", "a\r", "uri.write(): invalid character in URL"},
	    {"fragment", "\x1f", "uri.write(): invalid character in URL"},
	    {"fragment", "\x7f", "uri.write(): invalid character in URL"},
	    // At the bounds: 0x21, 0x7E and bytes above DEL go through.
	    {"host", "h!", nullptr},
	    {"path", "/~", nullptr},
	    {"query", "\x80\xff", nullptr},
	    // Components that are not written may hold anything.
	    {"userinfo", "u \r\n", nullptr},
	};
	for (const Case &c : cases) {
		Task task(ZCL_MET_RECV);
		task.req().SetFirstLine("GET /q HTTP/1.1");
		task.req().Add("Host: h");
		Uri uri(task);
		uri.Set(c.component, c.value);
		uri.Write();
		if (c.failure == nullptr) {
			EXPECT_FALSE(task.failed()) << c.component;
			continue;
		}
		EXPECT_EQ(task.failures(), std::vector<std::string>{c.failure}) << c.component;
		EXPECT_EQ(task.req().Lines(), std::vector<std::string>{"Host: h"}) << c.component;
		EXPECT_EQ(task.req().Slots().at(HTTP_HDR_URL), "/q") << c.component;
	}
}

TEST(UriRecord, WorkspaceMessages)
{
	{
		// The record itself, made by the first getter.
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		(void)uri.slot;
		task.WsLeave(0);
		EXPECT_EQ(uri.Get("host"), nullptr);
		EXPECT_EQ(task.failures(),
			  std::vector<std::string>{"uri.uri_init(): Out of workspace"});
	}
	{
		// A setter whose text cannot be stored unsets the component.
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse("s://h/p");
		uri.Get("path");
		task.WsLeave(8);
		uri.Set("path", "/a-path-longer-than-eight");
		EXPECT_EQ(task.failures(),
			  std::vector<std::string>{"uri.uri_create(): Out of workspace"});
		EXPECT_EQ(uri.Get("path"), nullptr);
	}
	{
		// set_port's value parse cannot store: the port keeps its text.
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse("s://h:1/p");
		uri.Get("port");
		task.WsLeave(0);
		uri.Set("port", "8080");
		EXPECT_EQ(task.failures(),
			  std::vector<std::string>{"uri.uri_create(): Out of workspace"});
		EXPECT_STREQ(uri.Get("port"), "1");
	}
}

}  // namespace
}  // namespace uri_test
