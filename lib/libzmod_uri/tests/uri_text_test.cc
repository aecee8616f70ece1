// The text side: the format language, the per-component encoders (also against Python's
// quote), the component decoder behind the getters and the ZCL decode.
#include <fstream>
#include <random>
#include <sstream>

#include "run_program.h"
#include "temp_dir.h"
#include "uri_fixture.h"

namespace uri_test {
namespace {

// One format and the text it must give on three records. An empty component still gets its
// delimiter and an unset one does not: "%p" gives ":1" for port 1, ":" for an empty port and
// nothing for an unset one.
struct FormatCase {
	const char *fmt;
	const char *full;   // every component set
	const char *empty;  // every component but the scheme set and empty
	const char *unset;  // every component unset
};

// Rows for "%x" and a lone trailing "%" require an unknown or unfinished sequence to be copied as
// it stands. In "%%H" the first two bytes are used up as one literal percent, so the H after them
// is plain text and not the host.
const FormatCase kFormatCases[] = {
    {"%S", "s:", "s:", ""},
    {"%A", "//u@h:1", "//@:", ""},
    {"%U", "u@", "@", ""},
    {"%H", "h", "", ""},
    {"%p", ":1", ":", ""},
    {"%P", "/p", "", ""},
    {"%Q", "?q", "?", ""},
    {"%F", "#f", "#", ""},
    {"%%", "%", "%", "%"},
    {"%x", "%x", "%x", "%x"},
    {"a%", "a%", "a%", "a%"},
    {"%", "%", "%", "%"},
    {"<%H>%", "<h>%", "<>%", "<>%"},
    {"%%H", "%H", "%H", "%H"},
    {"%S%A%P%Q%F", "s://u@h:1/p?q#f", "s://@:?#", ""},
    {"%H%p", "h:1", ":", ""},
    {"%P%Q%F", "/p?q#f", "?#", ""},
};

TEST(UriFormat, EachSequenceOnSetEmptyAndUnsetComponents)
{
	for (const FormatCase &c : kFormatCases) {
		const char *inputs[] = {"s://u@h:1/p?q#f", "s://@:?#", nullptr};
		const char *wants[] = {c.full, c.empty, c.unset};
		for (int i = 0; i < 3; i++) {
			Task task(ZCL_MET_RECV);
			Uri uri(task);
			uri.Parse(inputs[i]);
			EXPECT_EQ(Opt(uri.AsString(c.fmt)), Opt(wants[i]))
			    << "format " << c.fmt << " on " << (inputs[i] ? inputs[i] : "(null)");
		}
	}
}

TEST(UriFormat, OnlyAHostAndTheDefaultFormat)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("//h");
	EXPECT_STREQ(uri.AsString(), "//h");
	// An empty or NULL format gives NULL without failing the task, so a NULL result alone does not
	// tell a caller that the workspace ran out.
	EXPECT_EQ(uri.AsString(""), nullptr);
	EXPECT_EQ(uri.AsString(nullptr), nullptr);
	EXPECT_FALSE(task.failed());
}

TEST(UriFormat, DecodeRevealsReservedCharactersOnly)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("s://h/a%2Fb%41?%3F%20");
	// In the path %2F becomes "/" while %41 stays, because A is unreserved. The query "%3F%20"
	// becomes "?%20", and the formatter's own "?" before it makes the double question mark.
	EXPECT_STREQ(uri.AsString("%S%A%P%Q%F", true), "s://h/a/b%41??%20");
	// An empty result comes back as NULL once decoded.
	EXPECT_STREQ(uri.AsString("%F", false), "");
	EXPECT_EQ(uri.AsString("%F", true), nullptr);
}

TEST(UriFormat, WorkspaceBound)
{
	// The text and its NUL fill the reservation exactly; one byte less fails.
	const std::string text = "s://h/" + std::string(300, 'p');
	// The text is 6 + 300 = 306 bytes, so 307 bytes hold it with its NUL and 306 do not.
	for (unsigned extra : {1u, 0u}) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(text.c_str());
		// The limit is set after the parse because the parsed components take workspace
		// themselves.
		task.WsLeave(static_cast<unsigned>(text.size()) + extra);
		const char *got = uri.AsString();
		if (extra == 1) {
			EXPECT_EQ(Opt(got), Opt(text.c_str()));
			EXPECT_FALSE(task.failed());
		} else {
			EXPECT_EQ(got, nullptr);
			EXPECT_EQ(task.failures(),
				  std::vector<std::string>{"uri.as_string(): Out of workspace"});
		}
	}
}

// --- encoders ---

struct EncodeCase {
	const char *component;
	const char *text;
	const char *want;
};

// A percent sign followed by two hexadecimal digits is kept as an existing escape, in its own
// case; any other one becomes %25. So "%2f%4" gives "%2f%254": the first escape is complete, the
// second lacks a digit. The same text is repeated across components because the bytes kept differ:
// "/" is encoded in userinfo and host only, and brackets survive in the host only.
const EncodeCase kEncodeCases[] = {
    {"userinfo", "a b/c%2Fd%zz", "a%20b%2Fc%2Fd%25zz"},
    {"host", "a b/c%2Fd%zz", "a%20b%2Fc%2Fd%25zz"},
    {"path", "a b/c%2Fd%zz", "a%20b/c%2Fd%25zz"},
    {"query", "a b/c%2Fd%zz", "a%20b/c%2Fd%25zz"},
    {"fragment", "a b/c%2Fd%zz", "a%20b/c%2Fd%25zz"},
    {"userinfo", "[::1]", "%5B::1%5D"},
    {"host", "[::1]", "[::1]"},
    {"path", "[::1]", "%5B::1%5D"},
    {"query", "[::1]", "%5B::1%5D"},
    {"fragment", "[::1]", "%5B::1%5D"},
    {"userinfo", "u@?#", "u%40%3F%23"},
    {"host", "h@?#", "h%40%3F%23"},
    {"path", "p@?#", "p@%3F%23"},
    {"query", "q@?#", "q@?%23"},
    {"fragment", "f@?#", "f@?%23"},
    {"path", "!$&'()*+,;=-._~", "!$&'()*+,;=-._~"},
    {"path", "\x01\x7f\x80\xff", "%01%7F%80%FF"},
    {"path", "%2f%4", "%2f%254"},
    {"query", "%", "%25"},
};

TEST(UriEncode, EachComponentKeepsItsOwnSet)
{
	for (const EncodeCase &c : kEncodeCases) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse("s://h/");
		uri.Set(c.component, c.text, true);
		EXPECT_EQ(Opt(uri.Get(c.component)), Opt(c.want)) << c.component << " " << c.text;
		// Without encoding the same text must come back byte for byte, malformed escapes included.
		uri.Set(c.component, c.text, false);
		EXPECT_EQ(Opt(uri.Get(c.component)), Opt(c.text)) << c.component << " raw";
		EXPECT_FALSE(task.failed());
	}
}

TEST(UriEncode, AgreesWithPythonQuoteOnTextsWithoutPercent)
{
	// The characters each component keeps besides letters, digits and "-._~", which quote leaves
	// alone without being told.
	const struct {
		const char *component;
		const char *safe;
	} sets[] = {
	    {"userinfo", "!$&'()*+,;=:"},    {"host", "!$&'()*+,;=:[]"},
	    {"path", "!$&'()*+,;=:@/"},      {"query", "!$&'()*+,;=:@/?"},
	    {"fragment", "!$&'()*+,;=:@/?"},
	};
	// A fixed seed draws the same texts on each run, so a mismatch can be reproduced.
	std::mt19937 rng(53);
	struct Row {
		const char *component;
		std::string text;
	};
	// Filled in the order the lines are written, which is what pairs each answer with its text
	// later.
	std::vector<Row> rows;
	zt::testing::TempDir dir("uri_quote");
	const std::string list = dir.path() + "/texts";
	{
		// The stream lives in this inner block so that it is flushed and closed before the Python
		// program reads the list.
		std::ofstream out(list, std::ios::binary);
		// Texts may hold spaces and newlines, which would break the line format of two fields
		// separated by a space; hexadecimal digits cannot.
		auto hex = [](const std::string &s) {
			std::string h;
			char b[3];
			// Read as unsigned: a negative char would be sign-extended by the varargs call, and
			// 0x80 would print as "ff" after truncation.
			for (unsigned char c : s) {
				snprintf(b, sizeof b, "%02x", c);
				h += b;
			}
			return h;
		};
		for (const auto &set : sets) {
			for (int i = 0; i < 200; i++) {
				std::string text;
				// At least one byte, since the encoders return NULL for an empty text.
				const size_t n = 1 + rng() % 24;
				while (text.size() < n) {
					// Printable ASCII mostly, any byte but NUL and '%' now and then.
					const unsigned char c =
					    rng() % 4
						? static_cast<unsigned char>(0x20 + rng() % 95)
						: static_cast<unsigned char>(1 + rng() % 255);
					// quote turns every percent sign into %25, whereas the encoder keeps valid
					// escapes, so the two agree only on texts without one. A dropped draw is
					// repeated until the length is reached.
					if (c != '%')
						text += static_cast<char>(c);
				}
				rows.push_back({set.component, text});
				out << hex(set.safe) << " " << hex(text) << "\n";
			}
		}
	}
	ProgramResult r =
	    RunProgram("/usr/bin/python3", dir.path(), {URI_ORACLE_PY, "quote", list});
	ASSERT_EQ(r.code, 0) << r.err;
	std::istringstream lines(r.out);
	for (const Row &row : rows) {
		// Line k of the output answers row k, 5 components times 200 texts; too few lines end the
		// test here.
		std::string want;
		ASSERT_TRUE(std::getline(lines, want));
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse("s://h/");
		uri.Set(row.component, row.text.c_str(), true);
		EXPECT_EQ(Opt(uri.Get(row.component)), Text(want)) << row.component;
	}
}

TEST(UriEncode, OutOfWorkspaceLeavesTheComponentUnchanged)
{
	for (const char *component : {"userinfo", "host", "path", "query", "fragment"}) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse("s://u@h/p?q#f");
		const std::string before = uri.AsString();
		// "a b" becomes "a%20b", which needs 6 bytes with its NUL.
		task.WsLeave(4);
		uri.Set(component, "a b", true);
		// The encoder fails before anything is stored, so the record keeps its old text. This
		// differs from a setter that fails while storing, which unsets the component.
		EXPECT_EQ(task.failures(), std::vector<std::string>{std::string("uri.encode_") +
								    component + "(): Out of WS"});
		EXPECT_EQ(uri.All(), Row("s", "u", "h", nullptr, "/p", "q", "f")) << component;
	}
}

// The encoded text and its NUL fill the reservation exactly; one byte less fails. The
// path's buffer is large enough for the text to be stored in place.
TEST(UriEncode, WorkspaceBound)
{
	// Both texts encode to 5 bytes plus the NUL. One has its escape in the middle and the other at
	// the very end, where three bytes must still fit beside the NUL.
	for (const char *text : {"a b", "ab "}) {
		for (unsigned left : {6u, 5u}) {
			Task task(ZCL_MET_RECV);
			Uri uri(task);
			uri.Parse("s://h/a-long-path");
			task.WsLeave(left);
			// No getter has run yet, so the path was not handed out and storing it takes no
			// further workspace; only the encoder's need is measured.
			uri.Set("path", text, true);
			if (left == 6) {
				EXPECT_FALSE(task.failed()) << text;
				EXPECT_EQ(Opt(uri.Get("path")),
					  Text(std::string(text) == "a b" ? "a%20b" : "ab%20"));
			} else {
				EXPECT_EQ(task.failures(),
					  std::vector<std::string>{"uri.encode_path(): Out of WS"})
				    << text;
				EXPECT_STREQ(uri.Get("path"), "/a-long-path") << text;
			}
		}
	}
}

// --- decoders ---

TEST(UriDecode, GettersRevealReservedEscapes)
{
	// Only escapes of reserved characters are revealed. Those of letters, spaces and control bytes
	// stay, as do malformed ones, so "%00" cannot cut the text short.
	struct Case {
		const char *component;
		const char *raw;
		const char *decoded;  // nullptr: NULL
	} cases[] = {
	    {"path", "a%2Fb%41", "a/b%41"},
	    {"path", "%3a%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D",
	     ":/?#[]@!$&'()*+,;="},
	    {"path", "%00%0A%20%7E%zz%4", "%00%0A%20%7E%zz%4"},
	    {"query", "a%3Db%26", "a=b&"},
	    {"fragment", "%23x", "#x"},
	    {"userinfo", "u%3Ap", "u:p"},
	    {"host", "h%2Fx", "h/x"},
	    {"path", "", nullptr},
	    {"path", nullptr, nullptr},
	};
	for (const Case &c : cases) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		uri.Parse(nullptr);
		uri.Set(c.component, c.raw);
		// The pointer is kept because the second call below is compared by address: it must return
		// the same copy and not spend workspace on another.
		const char *d = uri.Get(c.component, true);
		EXPECT_EQ(Opt(d), Opt(c.decoded))
		    << c.component << " " << (c.raw ? c.raw : "(null)");
		// The decoded copy is kept; the raw text is unchanged.
		EXPECT_EQ(uri.Get(c.component, true), d);
		// Setting an empty text unsets the component, hence NULL for that row too.
		EXPECT_EQ(Opt(uri.Get(c.component)), Opt(c.raw && *c.raw ? c.raw : nullptr));
	}
}

TEST(UriDecode, DecodedCopyOutOfWorkspace)
{
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	uri.Parse("/a%2Fb");
	task.WsLeave(0);
	// The getter decodes a copy, since the raw text must stay readable, and that copy is what
	// finds no room.
	EXPECT_EQ(uri.Get("path", true), nullptr);
	EXPECT_EQ(task.failures(),
		  std::vector<std::string>{"uri.uri_clone_buffer(): Out of workspace"});
}

// The strands are read as one text, so an escape may be split between them: "a%" and "41" give
// "aA".
struct StrandsCase {
	std::vector<const char *> in;
	const char *strict;   // nullptr: fails
	const char *lenient;  // nullptr: fails
};

// Opposite to the getters, this decodes unreserved characters and leaves reserved ones encoded. In
// "%%41" followed by "1" the first percent sign is a bad escape and is copied; decoding %41 would
// then give "%A1", a new escape, so the result is "%%411". With "z" after it no escape can form
// and the result is "%Az".
const StrandsCase kStrandsCases[] = {
    {{"a%", "41"}, "aA", "aA"},
    {{"%", "4", "1"}, "A", "A"},
    {{"%20"}, "%20", "%20"},
    {{"%zz"}, nullptr, "%zz"},
    {{"x%4"}, nullptr, "x%4"},
    {{"x%"}, nullptr, "x%"},
    {{"%%41"}, nullptr, "%A"},
    // A digit decoded right after a bad escape would make a new escape with it, which
    // the next decoding would read as a character the input never held: it stays
    // encoded when it would.
    {{"%4%41"}, nullptr, "%4%41"},
    {{"%%41", "1"}, nullptr, "%%411"},
    {{"%%41%31"}, nullptr, "%%411"},
    {{"%%41%42"}, nullptr, "%%41B"},
    {{"%%41z"}, nullptr, "%Az"},
    {{"%%%41"}, nullptr, "%%A"},
    {{"%", "%3", "2", "%65"}, nullptr, "%%32e"},
    {{"%%32%65%%32%65"}, nullptr, "%%32e%%32e"},
    {{"%4", "%4", "1"}, nullptr, "%4%41"},
    {{"%4", "g"}, nullptr, "%4g"},
    {{"%4", "%", "7e"}, nullptr, "%4~"},
    {{"%41%7e%2D%5f%2e%30"}, "A~-_.0", "A~-_.0"},
    {{"%00", "%0A"}, "%00%0A", "%00%0A"},
    {{"%2f%2F%3a"}, "%2f%2F%3a", "%2f%2F%3a"},
    {{nullptr, "", "a", nullptr}, "a", "a"},
    {{}, "", ""},
    {{"plain text"}, "plain text", "plain text"},
};

TEST(UriDecode, StrandsStrictAndLenient)
{
	for (const StrandsCase &c : kStrandsCases) {
		for (bool strict : {true, false}) {
			Task task(ZCL_MET_RECV);
			Uri uri(task);
			const char *want = strict ? c.strict : c.lenient;
			std::string shown;
			// A NULL strand is named in the failure text because a std::string cannot be built
			// from a null pointer.
			for (const char *p : c.in)
				shown += std::string("[") + (p ? p : "NULL") + "]";
			EXPECT_EQ(Opt(uri.Decode(c.in, strict)), Opt(want))
			    << shown << " strict " << strict;
			if (want == nullptr) {
				EXPECT_EQ(task.failures(), std::vector<std::string>{
							       "zmod_uri: strict parsing failed"});
			} else {
				EXPECT_FALSE(task.failed()) << shown;
			}
		}
	}
}

TEST(UriDecode, OutOfWorkspace)
{
	const std::string long_text(64, 'x');
	// 64 is one byte short: the text would fit but its NUL would not.
	for (unsigned left : {0u, 1u, 16u, 64u}) {
		Task task(ZCL_MET_RECV);
		Uri uri(task);
		// Nothing was parsed before this, and the single failure expected is the decoder's own, so
		// decoding must not need the task's record.
		task.WsLeave(left);
		EXPECT_EQ(uri.Decode({long_text.c_str()}), nullptr);
		EXPECT_EQ(task.failures(), std::vector<std::string>{"zmod_uri: Out of workspace"})
		    << left;
	}
	// The text and its NUL fill the workspace exactly.
	Task task(ZCL_MET_RECV);
	Uri uri(task);
	task.WsLeave(65);
	EXPECT_EQ(Opt(uri.Decode({long_text.c_str()})), Opt(long_text.c_str()));
	EXPECT_FALSE(task.failed());
}

}  // namespace
}  // namespace uri_test
