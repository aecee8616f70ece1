// Normalisation: dot segments (with RFC 3986's section 5.4 examples), percent-encoding,
// case, default ports and the "/" of an empty path, and the escape warning.

#include "uri_fixture.h"
#include "uri_grammar.h"
#include "cpu_time.h"

namespace uri_test {
namespace {

const char kEscapeWarning[] = "uri.normalize: WARN:path is trying to escape root";

struct DotCase {
	const char *path;
	const char *normalised;
	bool warning;
};

const DotCase kDotCases[] = {
    {"/a/b/c/./../../g", "/a/g", false},
    {"mid/content=5/../6", "mid/6", false},
    {"/a/.", "/a/", false},
    {"/a/b/..", "/a/", false},
    {"/a/..", "/", false},
    {"a/./b", "a/b", false},
    {"./a", "a", false},
    {".", "", false},
    {"/..", "/", true},
    {"/../a", "/a", true},
    {"../a", "a", true},
    {"/a/b/../../../c", "/c", true},
    {"/%2E%2E/x", "/x", true},
    {"a./b", "a./b", false},
    {"/a/.../b", "/a/.../b", false},
    {"/.hidden", "/.hidden", false},
    {"/a//b/../c", "/a//c", false},
    // More rows: a lone "..", dots spelt in lower case, empty segments at the end.
    {"..", "", true},
    {"/%2e/a/%2e%2E/b", "/b", false},
    {"a/..", "/", false},
    {"/a/b/", "/a/b/", false},
};

// Parses `input` normalised and returns the path and whether the warning was written.
std::pair<Text, bool> Normalised(const std::string &input, Components *all = nullptr)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse(input.c_str(), true);
	const Text path = Opt(uri.Get("path"));
	if (all != nullptr)
		*all = uri.All();
	const std::vector<std::string> warnings = task.LogTexts(SLT_ZCL_Log);
	EXPECT_LE(warnings.size(), 1u) << input;
	if (!warnings.empty()) {
		EXPECT_EQ(warnings.front(), kEscapeWarning);
	}
	return {path, !warnings.empty()};
}

TEST(UriNormalize, DotSegments)
{
	for (const DotCase &c : kDotCases) {
		auto [path, warned] = Normalised(c.path);
		EXPECT_EQ(path, Text(c.normalised)) << c.path;
		EXPECT_EQ(warned, c.warning) << c.path;
	}
}

// RFC 3986 section 5.4 against the base http://a/b/c/d;p?q: the merged path of each
// reference, then the 5.2.4 step.
TEST(UriNormalize, Rfc3986NormalAndAbnormalExamples)
{
	const struct {
		const char *reference;
		const char *path;
		bool warning;
	} cases[] = {
	    {"g", "/b/c/g", false},          {"./g", "/b/c/g", false},
	    {"g/", "/b/c/g/", false},        {";x", "/b/c/;x", false},
	    {"g;x", "/b/c/g;x", false},      {".", "/b/c/", false},
	    {"./", "/b/c/", false},          {"..", "/b/", false},
	    {"../", "/b/", false},           {"../g", "/b/g", false},
	    {"../..", "/", false},           {"../../", "/", false},
	    {"../../g", "/g", false},        {"../../../g", "/g", true},
	    {"../../../../g", "/g", true},   {"/./g", "/g", false},
	    {"/../g", "/g", true},           {"g.", "/b/c/g.", false},
	    {".g", "/b/c/.g", false},        {"g..", "/b/c/g..", false},
	    {"..g", "/b/c/..g", false},      {"./../g", "/b/g", false},
	    {"./g/.", "/b/c/g/", false},     {"g/./h", "/b/c/g/h", false},
	    {"g/../h", "/b/c/h", false},     {"g;x=1/./y", "/b/c/g;x=1/y", false},
	    {"g;x=1/../y", "/b/c/y", false},
	};
	for (const auto &c : cases) {
		const std::string merged =
		    c.reference[0] == '/' ? c.reference : std::string("/b/c/") + c.reference;
		auto [path, warned] = Normalised("http://a" + merged);
		EXPECT_EQ(path, Text(c.path)) << c.reference;
		EXPECT_EQ(warned, c.warning) << c.reference;
	}
}

TEST(UriNormalize, CasePercentEncodingAndPorts)
{
	const char *const U = nullptr;
	const struct {
		const char *input;
		Components want;
	} cases[] = {
	    {"HTTP://HO%53T:80", Row("http", U, "host", U, "/", U, U)},
	    {"https://h:0443/", Row("https", U, "h", "0443", "/", U, U)},
	    {"ssh://h:80/", Row("ssh", U, "h", "80", "/", U, U)},
	    {"//h:80/", Row(U, U, "h", "80", "/", U, U)},
	    {"HTTPS://h:443", Row("https", U, "h", U, "/", U, U)},
	    {"ftp://h:21/x", Row("ftp", U, "h", U, "/x", U, U)},
	    {"ssh://h:22/x", Row("ssh", U, "h", U, "/x", U, U)},
	    {"http://h:/x", Row("http", U, "h", "", "/x", U, U)},
	    // A default port as the only authority part leaves no authority: no "/".
	    {"http://:80", Row("http", U, "", U, U, U, U)},
	    {"s://U%2a%7e@h", Row("s", "U%2A~", "h", U, "/", U, U)},
	    {"s://h/?Q%7eA%2a#F%41%2f", Row("s", U, "h", U, "/", "Q~A%2A", "FA%2F")},
	    {"s://H%2fX%41/%7EUser/%2f%41", Row("s", U, "h%2Fxa", U, "/~User/%2FA", U, U)},
	    {"s://h/%zz%4", Row("s", U, "h", U, "/%zz%4", U, U)},
	    {"s://u@h", Row("s", "u", "h", U, "/", U, U)},
	    {"s:", Row("s", U, U, U, U, U, U)},
	    {"?Q%41", Row(U, U, U, U, "", "QA", U)},
	    // A digit decoded next to a lone '%' would make a new escape that the next
	    // normalisation decodes: it stays encoded, so normalising twice changes nothing.
	    {"/%4%41?%%34#%2%34", Row(U, U, U, U, "/%4%41", "%%34", "%2%34")},
	    {"s://%4%61%6A/", Row("s", U, "%4%61j", U, "/", U, U)},
	    {"/%4%2D%41", Row(U, U, U, U, "/%4-A", U, U)},
	};
	for (const auto &c : cases) {
		Components all;
		Normalised(c.input, &all);
		EXPECT_EQ(all, c.want) << c.input;
	}
}

// uriparser's syntax normalisation agrees on URIs with a scheme and an authority or an
// absolute path (a rootless "a/../b" stays relative there, where RFC 3986 section 5.2.4
// gives "/b") except for the scheme-based rules: no default port is dropped
// there, an empty path after an authority stays empty, escapes in the host keep
// lowercase digits (RFC 3986 section 6.2.2.1 asks for capitals, as here), and a path
// left starting with "//" without an authority gets no "/." in front.
TEST(UriNormalize, AgreesWithUriparser)
{
	size_t compared = 0;
	for (const std::string &text : GeneratedUris(3000)) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(text.c_str(), true);
		Components got = uri.All();
		if (!got.c[0] || *got.c[0] == "http" || *got.c[0] == "https" ||
		    *got.c[0] == "ftp" || *got.c[0] == "ssh" || text[got.c[0]->size() + 1] != '/')
			continue;
		bool ok = false;
		Components want = Uriparser(text, &ok, true);
		ASSERT_TRUE(ok) << text;
		if (!got.c[4])
			got.c[4] = "";
		if (*got.c[4] == "/" && want.c[4] == "")
			want.c[4] = "/";
		if (!got.c[1] && !got.c[2] && !got.c[3] && want.c[4] &&
		    want.c[4]->compare(0, 2, "//") == 0)
			want.c[4] = "/." + *want.c[4];
		if (want.c[2])
			for (size_t i = 0; i + 2 < want.c[2]->size(); i++)
				if ((*want.c[2])[i] == '%')
					for (size_t k = i + 1; k <= i + 2; k++)
						(*want.c[2])[k] =
						    static_cast<char>(toupper((*want.c[2])[k]));
		EXPECT_EQ(got, want) << text;
		compared++;
	}
	EXPECT_GT(compared, 1500u);
}

TEST(UriNormalize, ClimbingTwiceWarnsOnce)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("s://h/../a/../../b/..", true);
	EXPECT_STREQ(uri.Get("path"), "/");
	EXPECT_EQ(task.LogTexts(SLT_ZCL_Log), std::vector<std::string>{kEscapeWarning});
}

// Removing dot segments or decoding escapes can turn a path into one that the formatted
// URI reads differently: a leading "//" without an authority reads as a host, a first
// segment like "a:b" without a scheme reads as scheme "a". Such a path keeps a dot
// segment in front, so the formatted text parses back into the normalised components.
TEST(UriNormalize, AFormattedNormalisedUriParsesBackToItsComponents)
{
	const struct {
		const char *input;
		const char *path;
		const char *formatted;
	} cases[] = {
	    {"/..//evil.example/x", "/.//evil.example/x", "/.//evil.example/x"},
	    {"/.//evil.example", "/.//evil.example", "/.//evil.example"},
	    {"a/..//evil.example", "/.//evil.example", "/.//evil.example"},
	    {"/%2E%2E//h?q#f", "/.//h", "/.//h?q#f"},
	    {"s:/.//h/p", "/.//h/p", "s:/.//h/p"},
	    {"./a:b", "./a:b", "./a:b"},
	    {"../a:b/c", "./a:b/c", "./a:b/c"},
	    {"x/../a:b", "/a:b", "/a:b"},
	    {"%61+.-1:b", "./a+.-1:b", "./a+.-1:b"},
	    // Nothing to keep apart: an authority is written, a scheme is there, or the text
	    // before the colon is no scheme.
	    {"s://h/..//x", "//x", "s://h//x"},
	    {"s://:/..//x", "//x", "s://://x"},
	    {"s:./a:b", "a:b", "s:a:b"},
	    {"./1a:b", "1a:b", "1a:b"},
	    {"./a_b:c", "a_b:c", "a_b:c"},
	    {"./a/b:c", "a/b:c", "a/b:c"},
	};
	for (const auto &c : cases) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(c.input, true);
		EXPECT_STREQ(uri.Get("path"), c.path) << c.input;
		const Components normal = uri.All();
		const std::string formatted = uri.AsString();
		EXPECT_EQ(formatted, c.formatted) << c.input;
		Task again(ZCL_MET_RECV);
		Uri back(again);
		back.Parse(formatted.c_str(), false);
		EXPECT_EQ(back.All(), normal) << c.input;
		back.Parse(formatted.c_str(), true);
		EXPECT_STREQ(back.AsString(), formatted.c_str()) << c.input;
		EXPECT_FALSE(task.failed()) << c.input;
	}
}

TEST(UriNormalize, WithoutNormLeavesEveryComponentAsParsed)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("HTTP://U%2a@HO%53T:80/a/../%7e?Q%7e#F%2f", false);
	EXPECT_EQ(uri.All(), Row("HTTP", "U%2a", "HO%53T", "80", "/a/../%7e", "Q%7e", "F%2f"));
	EXPECT_TRUE(task.LogTexts(SLT_ZCL_Log).empty());
}

TEST(UriNormalize, SlashPathOutOfWorkspace)
{
	// Somewhere between "nothing fits" and "everything fits" only the "/" is missing:
	// the steps before it stay done.
	bool seen = false;
	for (unsigned left = 0; left < 512 && !seen; left += 4) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		(void)uri.slot;
		task.WsLeave(left);
		uri.Parse("HTTP://H%41:81", true);
		if (task.failures() !=
		    std::vector<std::string>{"uri.uri_create(): Out of workspace"})
			continue;
		// A parse that could not store the port failed before normalising.
		const char *host = uri.Get("host");
		if (host == nullptr || uri.Get("port") == nullptr)
			continue;
		seen = true;
		EXPECT_STREQ(uri.Get("scheme"), "http");
		EXPECT_STREQ(host, "ha");
		EXPECT_EQ(uri.Get("path"), nullptr);
	}
	EXPECT_TRUE(seen);
}

// A path of 64 KiB takes about 16 times as long as one of 4 KiB: the removal is linear,
// where a quadratic one would take 256 times as long (seconds at this size).
TEST(UriNormalize, LongDotPathsStayLinear)
{
	auto path_of = [](size_t bytes, int shape) {
		std::string p;
		while (p.size() < bytes) {
			switch (shape) {
			case 0: p += "../"; break;
			case 1: p += "/a"; break;
			default: p += "/abcdefg/.."; break;
			}
		}
		if (shape == 1)
			for (size_t n = p.size() / 2; n > 0 && p.size() < 2 * bytes; n--)
				p += "/..";
		return p;
	};
	auto best_time = [](const std::string &input) {
		double best = 1e9;
		for (int round = 0; round < 9; round++) {
			Task task(ZCL_MET_RECV, 1u << 20);
			Uri uri(task);
			const double t0 = zt::testing::ThreadCpuSeconds();
			uri.Parse(input.c_str(), true);
			const double t1 = zt::testing::ThreadCpuSeconds();
			EXPECT_FALSE(task.failed());
			best = std::min(best, t1 - t0);
		}
		return best;
	};
	for (int shape = 0; shape < 3; shape++) {
		const double small = best_time(path_of(4096, shape));
		const double large = best_time(path_of(65536, shape));
		EXPECT_LT(large, 64 * small + 5e-3) << "shape " << shape;
	}
}

}  // namespace
}  // namespace uri_test
