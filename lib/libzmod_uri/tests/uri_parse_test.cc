// The parser: the components a text splits into, the default input from the request,
// and a differential run against uriparser and Python's urlsplit on URIs generated from
// RFC 3986's grammar.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "run_program.h"
#include "temp_dir.h"
#include "uri_fixture.h"
#include "uri_grammar.h"

namespace uri_test {
namespace {

using zt::host::Fetch;

// The input is parsed without normalising, so `want` keeps case and escapes as written.
struct ParseCase {
	const char *input;
	Components want;
};

const char *const U = nullptr;  // unset

const ParseCase kParseCases[] = {
    {"s://u@H:8080/a/b?q=1&r#f", Row("s", "u", "H", "8080", "/a/b", "q=1&r", "f")},
    {"s://h", Row("s", U, "h", U, U, U, U)},
    {"s://h?x", Row("s", U, "h", U, U, "x", U)},
    {"s://h:/x", Row("s", U, "h", "", "/x", U, U)},
    {"s:///x", Row("s", U, "", U, "/x", U, U)},
    {"s://[::1]:80/x", Row("s", U, "[::1]", "80", "/x", U, U)},
    {"s://[::1/x", Row("s", U, U, U, "[::1/x", U, U)},
    {"s://a@b@c/x", Row("s", "a", "b@c", U, "/x", U, U)},
    {"s://h//x?q#f", Row("s", U, "h", U, "//x", "q", "f")},
    {"s://h/p?#", Row("s", U, "h", U, "/p", "", "")},
    {"s:p/q", Row("s", U, U, U, "p/q", U, U)},
    {"1abc:x", Row(U, U, U, U, "1abc:x", U, U)},
    {"?q", Row(U, U, U, U, "", "q", U)},
    {"//h/p", Row(U, U, "h", U, "/p", U, U)},
    // The text used up ends parsing: no path after a bare scheme or authority.
    {"s:", Row("s", U, U, U, U, U, U)},
    {"s://", Row("s", U, U, U, U, U, U)},
    {"s://h:", Row("s", U, "h", "", U, U, U)},
    {"s://h:80", Row("s", U, "h", "80", U, U, U)},
    {"s://@h", Row("s", "", "h", U, U, U, U)},
    {"s://@", Row("s", "", U, U, U, U, U)},
    {"s://h/p?", Row("s", U, "h", U, "/p", "", U)},
    {"s:?q", Row("s", U, U, U, "", "q", U)},
    {"#f", Row(U, U, U, U, "", U, "f")},
    {"localhost:8080/x", Row("localhost", U, U, U, "8080/x", U, U)},
    {"a+b-c.d9:x", Row("a+b-c.d9", U, U, U, "x", U, U)},
    {"s_x:y", Row(U, U, U, U, "s_x:y", U, U)},
    // Userinfo: colons and whole escapes only; anything else makes the run a host.
    {"s://u%41:p@h/x", Row("s", "u%41:p", "h", U, "/x", U, U)},
    {"s://u%4@h/x", Row("s", U, "u%4@h", U, "/x", U, U)},
    {"s://u%zz@h:1/x", Row("s", U, "u%zz@h", "1", "/x", U, U)},
    {"s://u/v@h/x", Row("s", U, "u", U, "/v@h/x", U, U)},
    {"s://h%zz/x", Row("s", U, "h%zz", U, "/x", U, U)},
    // An authority counts only when one of its parts has text.
    {"s://:/x", Row("s", U, "", "", "/x", U, U)},
    {"s://:80/x", Row("s", U, "", "80", "/x", U, U)},
    {"s://:80x", Row("s", U, "", "80x", U, U, U)},
    {"s://h:8a/b", Row("s", U, "h", "8a", "/b", U, U)},
    // IP literals.
    {"s://u@[::1]:8/p", Row("s", "u", "[::1]", "8", "/p", U, U)},
    {"s://[::1]", Row("s", U, "[::1]", U, U, U, U)},
    {"s://[::1]x/p?q", Row("s", U, "[::1]", U, U, U, U)},
    {"s://[::1?q]", Row("s", U, U, U, "[::1", "q]", U)},
    {"s://[]/p", Row("s", U, "[]", U, "/p", U, U)},
    // Delimiters inside later components.
    {"s://h/p?a?b#f#g?x", Row("s", U, "h", U, "/p", "a?b", "f#g?x")},
    {"s://h/p#f?q", Row("s", U, "h", U, "/p", U, "f?q")},
    {"/a/b", Row(U, U, U, U, "/a/b", U, U)},
    {"a b\tc", Row(U, U, U, U, "a b\tc", U, U)},
};

TEST(UriParse, ComponentsOfEachText)
{
	for (const ParseCase &c : kParseCases) {
		// A new task for each row keeps components and failures of one text from showing up in the
		// next.
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(c.input);
		EXPECT_EQ(uri.All(), c.want) << "input " << c.input;
		// Odd text is no error: even an unclosed bracket or a broken escape must leave the task
		// running.
		EXPECT_FALSE(task.failed()) << c.input;
	}
}

TEST(UriParse, DefaultInputIsTheRequestHostAndUrl)
{
	struct Case {
		const char *url;
		const char *host_line;  // nullptr: no Host header
		Components want;
	} cases[] = {
	    {"/a?b", "Host: h.example", Row(U, U, "h.example", U, "/a", "b", U)},
	    {"/a?b", nullptr, Row(U, U, "", U, "/a", "b", U)},
	    {"/p#f", "Host: h:8080", Row(U, U, "h", "8080", "/p", U, "f")},
	    {"//x/y", "Host: h", Row(U, U, "h", U, "//x/y", U, U)},
	};
	for (const Case &c : cases) {
		// Three ways to reach the default input: no parse call at all, a call with the argument
		// left out, and an empty string. All must give the same components.
		for (int how = 0; how < 3; how++) {
			Task task(ZCL_MET_RECV);
			task.req().SetFirstLine(std::string("GET ") + c.url + " HTTP/1.1");
			if (c.host_line != nullptr)
				task.req().Add(c.host_line);
			// The request is filled in before any call on the slot, because the default input is
			// read from it at parse time.
			Uri uri(task);
			if (how == 1)
				uri.ParseDefault();
			else if (how == 2)
				uri.Parse("");
			// how 0: the first getter parses the request by itself.
			EXPECT_EQ(uri.All(), c.want) << c.url << " how " << how;
		}
	}
}

TEST(UriParse, DefaultInputOfABackendTaskIsTheBackendRequest)
{
	// Only the backend request is filled in, so the expected values can come from nowhere else.
	Fetch fetch;
	fetch.bereq().SetFirstLine("GET /b?x HTTP/1.1");
	fetch.bereq().Add("Host: backend.example");
	Uri uri(fetch);
	EXPECT_STREQ(uri.Get("host"), "backend.example");
	EXPECT_STREQ(uri.Get("path"), "/b");
	EXPECT_STREQ(uri.Get("query"), "x");
}

TEST(UriParse, DefaultInputWithoutARequestFailsTheTask)
{
	Task task(ZCL_MET_INIT);
	Uri uri(task);
	uri.ParseDefault();
	// Comparing the whole list also checks that the message is reported once.
	EXPECT_EQ(task.failures(), std::vector<std::string>{"Invalid req/bereq context"});
	// An explicit input needs no request.
	Task other(ZCL_MET_INIT);
	// A second task is needed because the first one already holds a failure.
	Uri given(other);
	given.Parse("s://h/p");
	EXPECT_STREQ(given.Get("host"), "h");
	EXPECT_FALSE(other.failed());
}

TEST(UriParse, ANullInputLeavesEveryComponentUnset)
{
	Task task(ZCL_MET_RECV);
	// The request is there to expose a wrong fallback: if null were treated as the default input,
	// the host would be "h" and the path "/a".
	task.req().SetFirstLine("GET /a HTTP/1.1");
	task.req().Add("Host: h");
	Uri uri(task);
	uri.Parse(nullptr, false, true);
	EXPECT_EQ(uri.All(), Row(U, U, U, U, U, U, U));
	// The old state is reset before the parse is logged, and the second message shows the null
	// input and the flag as 0.
	EXPECT_EQ(task.LogTexts(SLT_Debug).front(), "uri.reset()");
	EXPECT_EQ(task.LogTexts(SLT_Debug).at(1), "uri.parse((null), 0)");
}

TEST(UriParse, WorkspaceMessages)
{
	// The record first, then a component, then the default text.
	struct Case {
		// `left` is the workspace in bytes that remains when the parse starts. With 8-byte
		// pointers, sizeof(void *) * 40 is 320: enough for the record, but not for what has to be
		// stored after it.
		const char *input;
		unsigned left;
		const char *message;
	} cases[] = {
	    {"s://h/p", 0, "uri.uri_init(): Out of workspace"},
	    {"s://h/p-longer-than-what-is-left-after-the-record-and-its-scheme-and-host",
	     sizeof(void *) * 40, "uri.uri_create(): Out of workspace"},
	    {"", sizeof(void *) * 40, "uri.parse_default(): Out of workspace"},
	};
	for (const Case &c : cases) {
		Task task(ZCL_MET_RECV);
		// The URL alone is over 600 bytes, so the default text cannot fit in 320 whatever the
		// record takes.
		task.req().SetFirstLine("GET /" + std::string(600, 'p') + " HTTP/1.1");
		task.req().Add("Host: h");
		// Built before the workspace is cut down, so taking the slot is not the step that runs
		// out.
		Uri uri(task);
		(void)uri.slot;
		task.WsLeave(c.left);
		uri.Parse(c.input);
		// Stops the test before front() is called on an empty list. Only the first failure is
		// compared, since later steps may add their own.
		ASSERT_FALSE(task.failures().empty()) << c.message;
		EXPECT_EQ(task.failures().front(), c.message);
	}
}

// --- differential: URIs from RFC 3986's grammar ---

TEST(UriParseOracle, AgreesWithUriparserOnEveryComponent)
{
	size_t compared = 0;
	for (const std::string &text : GeneratedUris(3000)) {
		bool ok = false;
		Components want = Uriparser(text, &ok);
		// A refusal here points at the generator, not at the module: the text was meant to follow
		// the grammar.
		ASSERT_TRUE(ok) << "uriparser refuses the generated " << text;
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(text.c_str());
		Components got = uri.All();
		// uriparser cannot tell an unset path from an empty one and its reading gives "", so the
		// module's unset path is folded into that.
		if (!got.c[4])
			got.c[4] = "";
		// An empty host with nothing else is no authority here: uriparser keeps it.
		EXPECT_EQ(got, want) << text;
		compared++;
	}
	// Guards against a run that passes because the list was short or empty.
	EXPECT_EQ(compared, 3000u);
}

TEST(UriParseOracle, AgreesWithUrlsplit)
{
	const std::vector<std::string> uris = GeneratedUris(3000);
	zt::testing::TempDir dir("uri_urlsplit");
	// One URI a line works because no character set in Grammar contains a newline.
	const std::string list = dir.path() + "/uris";
	{
		// The inner block closes the stream, which writes out the buffered text before the Python
		// process opens the file.
		std::ofstream out(list, std::ios::binary);
		for (const std::string &u : uris)
			out << u << "\n";
	}
	ProgramResult r =
	    RunProgram("/usr/bin/python3", dir.path(), {URI_ORACLE_PY, "split", list});
	ASSERT_EQ(r.code, 0) << r.err;
	std::istringstream lines(r.out);
	// The output is matched by position, line by line, so a missing line must stop the test at
	// once.
	for (const std::string &text : uris) {
		std::string line;
		ASSERT_TRUE(std::getline(lines, line)) << text;
		std::vector<std::string> want;
		std::istringstream fields(line);
		// getline reports no field after a final tab: "s\th\t/p\t\t" gives four fields, and the
		// resize adds the fifth as an empty text.
		for (std::string f; std::getline(fields, f, '\t');)
			want.push_back(f);
		want.resize(5);

		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(text.c_str());
		const char *scheme = uri.Get("scheme");
		// urlsplit returns the authority as one text, so the three parts are formatted together.
		// With none of them set the expected text is empty and no formatting is needed.
		const std::string netloc = uri.Get("host") != nullptr ||
						   uri.Get("port") != nullptr ||
						   uri.Get("userinfo") != nullptr
					       ? uri.AsString("%U%H%p")
					       : "";
		// urlsplit returns "" for a query or fragment that is missing as well as for an empty one,
		// so unset must be folded into "" before comparing.
		auto text_of = [&](const char *name) {
			const char *v = uri.Get(name);
			return std::string(v != nullptr ? v : "");
		};
		EXPECT_EQ(scheme != nullptr ? scheme : "", want[0]) << text;
		EXPECT_EQ(netloc, want[1]) << text;
		EXPECT_EQ(text_of("path"), want[2]) << text;
		EXPECT_EQ(text_of("query"), want[3]) << text;
		EXPECT_EQ(text_of("fragment"), want[4]) << text;
	}
}

}  // namespace
}  // namespace uri_test
