// The peer-list file grammar: one table of files with what each group takes from them,
// or the message and line that reject them.
#include <gtest/gtest.h>

#include <string>

#include "../nodes_int.h"
#include "zt_host.h"

namespace {

// One run of the parser over one file for one group. Either taken or message is set and the other
// is nullptr, which decides the branch of the test that checks the case.
struct Case {
	const char *what;
	std::string content;
	// An empty group takes the whole file; any other value takes only the sections with that name.
	const char *group;
	// An empty string differs from nullptr here: the file is accepted but gives the group nothing.
	const char *taken;    // "name=value;..." when accepted, nullptr when rejected
	const char *message;  // the rejection, with "F" for the path
};

// Line numbers count blank and comment lines too, so "foo" after three such lines is reported as
// F:4. Contents with a NUL byte pass their length to std::string, because the constructor would
// otherwise stop at that byte.
const Case kCases[] = {
    {"empty file", "", "", "", nullptr},
    {"blank, comment and spaced lines", "# peers\n\n \t\n  a =  192.0.2.1  \n", "", "a=192.0.2.1",
     nullptr},
    {"last line without a line end", "a=x\nb=y", "", "a=x;b=y", nullptr},
    {"carriage returns and form feeds", "a=x\r\n\fb=y\r\n", "", "a=x;b=y", nullptr},
    {"first '=' splits, value keeps inner text", "a = http://h:81/p=q r", "", "a=http://h:81/p=q r",
     nullptr},
    {"dots become underscores", "n.1.x = h", "", "n_1_x=h", nullptr},
    {"whole file takes every section", "[s1]\nx=1\n[s2]\ny.z=2\n", "", "s1_x=1;s2_y_z=2", nullptr},
    {"a section group takes its own only", "[s1]\nx=1\n[s2]\ny.z=2\n[s1]\nw=3\n", "s1",
     "s1_x=1;s1_w=3", nullptr},
    {"section names compare exactly", "[S1]\nx=1\n[s1x]\ny=2\n", "s1", "", nullptr},
    {"entry before a header, whole file", "a=1\n[s]\nb=2\n", "", nullptr,
     "nodes: invalid section usage in F:2"},
    {"entry before a header, section group", "a=1\n[s]\nb=2\n", "s", "s_b=2", nullptr},
    {"header before entries, then top level again is fine", "[s]\na=1\n", "", "s_a=1", nullptr},
    {"empty section name", "x=1\n\n[]\n", "s", nullptr, "nodes: empty section name in F:3"},
    {"section name is not trimmed", "[ s]\n", "", nullptr,
     "nodes: Illegal character ' ' in section name (F:1)"},
    {"dot in a section name", "[a.b]\n", "x", nullptr,
     "nodes: Illegal character '.' in section name (F:1)"},
    {"section name starting with a digit", "# c\n[1a]\n", "", nullptr,
     "nodes: Illegal character '1' in section name (F:2)"},
    {"unclosed bracket is an entry line", "[s\n", "", nullptr,
     "nodes: entry missing '=' in file F:1"},
    {"missing '=' counts every line", "\n# c\n\nfoo\n", "", nullptr,
     "nodes: entry missing '=' in file F:4"},
    {"empty key", " = h\n", "", nullptr, "nodes: empty key/value in file F:1"},
    {"empty value", "a =   \n", "", nullptr, "nodes: empty key/value in file F:1"},
    {"illegal backend name", "a b = h\n", "", nullptr,
     "nodes: Illegal character ' ' in backend name (F:1)"},
    {"backend name starting with a digit after dots", "x=1\n.a=h\n", "", nullptr,
     "nodes: Illegal character '_' in backend name (F:2)"},
    {"illegal byte in a backend name", "a\x01=h\n", "", nullptr,
     "nodes: Illegal character '\x01' in backend name (F:1)"},
    {"malformed line in a section the group skips", "[s1]\nbad\n[s2]\nb=1\n", "s2", "s2_b=1",
     nullptr},
    {"the same line in the group's section", "[s1]\nbad\n[s2]\nb=1\n", "s1", nullptr,
     "nodes: entry missing '=' in file F:2"},
    {"top-level lines a section group skips unexamined", "junk\n[s]\na=1\n", "s", "s_a=1", nullptr},
    {"NUL byte", std::string("a=1\0b=2\n", 8), "", nullptr, "nodes: file F contains NULL bytes"},
    {"NUL byte in a skipped section", std::string("[x]\n\0\n[s]\na=1\n", 14), "s", nullptr,
     "nodes: file F contains NULL bytes"},
};

// Each case gets a fresh log and pair list, so results cannot leak from one case into the next.
TEST(NodesGrammar, FilesAreTakenOrRejectedWithTheirLine)
{
	for (const Case &c : kCases) {
		zt::host::ClearGlobalLog();
		nodes_pair_list pairs;
		// The parser is given a buffer that ends in NUL, and the size passed to it includes that
		// byte. Only a NUL before the last byte belongs to the file's content.
		const std::string buf = c.content + std::string(1, '\0');
		const bool ok = nodes_conf_parse("F", buf.data(), buf.size(), c.group, &pairs);
		std::string taken;
		// Joining the pairs into one string checks names, values and their order in a single
		// comparison.
		for (const nodes_pair &p : pairs)
			taken += (taken.empty() ? "" : ";") + p.key + "=" + p.value;
		std::vector<std::string> errors;
		// A record with another tag gets a prefix that matches no expected message, so a wrong log
		// level fails the case as well.
		for (const zt::host::LogRecord &r : zt::host::GlobalLog())
			errors.push_back((r.tag == SLT_Error ? "" : "(not SLT_Error) ") + r.text);
		if (c.taken != nullptr) {
			EXPECT_TRUE(ok) << c.what;
			EXPECT_EQ(taken, c.taken) << c.what;
			// An accepted file must log nothing at all.
			EXPECT_TRUE(errors.empty()) << c.what;
		} else {
			EXPECT_FALSE(ok) << c.what;
			// A rejected file must log exactly one record. The pairs are not compared here, so
			// their content after a rejection is left open.
			EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.what;
		}
	}
}

}  // namespace
