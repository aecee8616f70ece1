// The corpix module's ZCL interface through its function table: subroutine checks,
// registration and keys, the filters' edges, the stored document read back at delivery
// and in zcl_synth, and the faults the module mends (escaping room, carry limit, match
// limits).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corpix_fixture.h"
#include "load_check.h"

namespace {

using corpix_test::Capture;
using corpix_test::Cut;
using corpix_test::Filter;
using corpix_test::Hash;
using corpix_test::Log;
using corpix_test::M;
using corpix_test::Outcome;
using corpix_test::Regsub;
using corpix_test::Set;
using corpix_test::SlotKey;
using zt::host::Fetch;
using zt::host::Object;
using zt::host::ScopedParams;
using zt::host::Task;

// An empty list gives "", so a table row can state "no failure" as an empty expected text and be
// compared in the same way as a row that fails.
std::string Last(const std::vector<std::string> &v)
{
	return v.empty() ? "" : v.back();
}

// Compares whole strings, so an expected record must be spelled out in full; a prefix or a
// fragment does not count as found.
bool Has(const std::vector<std::string> &v, const std::string &want)
{
	for (const auto &s : v)
		if (s == want)
			return true;
	return false;
}

// ---- Loading ----

// Bound at load time with the test host's symbols (and libcrypto from the process), and
// its descriptor matches its description.
TEST(Interface, LoadsWithEveryHostSymbolBound)
{
	// The ASSERT ends the test on a failed load, so the enum lookups below run only with a library
	// that loaded.
	void *lib = zt::testing::LoadNow(ZT_MODULE_CORPIX);
	ASSERT_NE(lib, nullptr);
	std::string error;
	EXPECT_NE(zt::host::Module::Load(ZT_MODULE_CORPIX, "corpix", &error), nullptr) << error;
	for (const char *e : {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"})
		EXPECT_NE(M().Enum(e), nullptr) << e;
}

// ---- Subroutines ----

TEST(Interface, WrongSubroutineFailsWithItsText)
{
	struct Row {
		const char *what;
		unsigned method;
		// Makes the module call itself, so that calls with different signatures fit one table; the
		// calls that return a value also check for NULL here.
		std::function<void(Task &)> call;
		const char *message;
	};
	const std::vector<Row> rows = {
	    {"regsub", ZCL_MET_DELIVER,
	     [](Task &t) {
		     // The macro and the argument list on the next line form one call expression, split
		     // only by the layout.
		     CX(regsub)
		     (t.ctx(), t.Slot(SlotKey()), "a", "b", "g", 0);
	     },
	     "corpix.regsub() must be used in zcl_backend_response"},
	    {"capture", ZCL_MET_BACKEND_FETCH,
	     [](Task &t) {
		     CX(capture)
		     (t.ctx(), t.Slot(SlotKey()), "n", "a", "b", "", 0);
	     },
	     "corpix.capture() must be used in zcl_backend_response"},
	    {"hash_body", ZCL_MET_RECV,
	     [](Task &t) {
		     CX(hash_body)
		     (t.ctx(), t.Slot(SlotKey()), M().Enum("md5"), "", 0);
	     },
	     "corpix.hash_body() must be used in zcl_backend_response"},
	    {"log_body", ZCL_MET_DELIVER,
	     [](Task &t) {
		     CX(log_body)
		     (t.ctx(), t.Slot(SlotKey()), 10);
	     },
	     "corpix.log_body() must be used in zcl_backend_response"},
	    {"set", ZCL_MET_DELIVER,
	     [](Task &t) {
		     CX(set)
		     (t.ctx(), t.Slot(SlotKey()), "{}");
	     },
	     "corpix.set() must be used in zcl_backend_response"},
	    {"get", ZCL_MET_BACKEND_RESPONSE,
	     [](Task &t) { EXPECT_EQ(CX(get)(t.ctx(), t.Slot(SlotKey()), "a", "d"), nullptr); },
	     "corpix.get() must be used in zcl_deliver or zcl_synth"},
	    {"get_all", ZCL_MET_RECV,
	     [](Task &t) { EXPECT_EQ(CX(get_all)(t.ctx(), t.Slot(SlotKey())), nullptr); },
	     "corpix.get() must be used in zcl_deliver or zcl_synth"},
	    {"get_hash", ZCL_MET_SYNTH,
	     [](Task &t) { EXPECT_EQ(CX(get_hash)(t.ctx(), t.Slot(SlotKey()), ""), nullptr); },
	     "corpix.get_hash() can only be called in zcl_deliver"},
	    {"synth", ZCL_MET_SYNTH,
	     [](Task &t) {
		     CX(synth)
		     (t.ctx(), t.Slot(SlotKey()));
	     },
	     "corpix.synth() must be used in zcl_deliver"},
	    {"get_req_body", ZCL_MET_DELIVER,
	     [](Task &t) { EXPECT_EQ(CX(get_req_body)(t.ctx()), nullptr); },
	     "corpix.get_req_body() must be used in zcl_recv"},
	    {"get_req_body_hash", ZCL_MET_BACKEND_RESPONSE,
	     [](Task &t) { EXPECT_EQ(CX(get_req_body_hash)(t.ctx(), M().Enum("sha1")), nullptr); },
	     "corpix.get_req_body_hash() must be used in zcl_recv"},
	};
	// Each row gets its own Task, so a failure or a log record left by one call cannot satisfy the
	// check of the next. The row for get_all expects the text that names corpix.get(), because the
	// two share one message.
	for (const Row &r : rows) {
		Task t(r.method);
		r.call(t);
		EXPECT_EQ(Last(t.failures()), r.message) << r.what;
		// The subroutine check has to come before the trace record is written: a refused call
		// leaves its failure text and nothing in the log.
		EXPECT_TRUE(t.LogTexts(SLT_ZCL_Log).empty()) << r.what << ": no trace record";
	}
}

TEST(Interface, TraceRecords)
{
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	Object o;
	f.SetFetched(&o);
	struct zmod_priv *slot = f.Slot(SlotKey());
	CX(regsub)(f.ctx(), slot, "p", "s", "g", 0);
	CX(capture)(f.ctx(), slot, "n", "p", "v", "", 0);
	CX(hash_body)(f.ctx(), slot, M().Enum("sha256"), "x", 0);
	// A negative length is traced as 0, so -3 here appears below as corpix.log_body(0).
	CX(log_body)(f.ctx(), slot, -3);
	CX(set)(f.ctx(), slot, "{}");
	// Compares the full list, so the order of the calls and the absence of further records are
	// checked too. The name "x" given to hash_body does not show in its record, only the algorithm
	// does.
	EXPECT_EQ(f.LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{
		      "corpix.regsub() 'p'/g=>'s'", "corpix.capture() 'n': p'/=>'v'",
		      "corpix.hash_body(sha256)", "corpix.log_body(0)", "corpix.set()"}));
	EXPECT_FALSE(f.failed());
}

// ---- Registration ----

TEST(Interface, RegistrationRefusals)
{
	// Holds the filters in registration order, the last failure expected, and how many processors
	// the fetch ends up with.
	struct Row {
		std::vector<Filter> filters;
		const char *failure;  // "" for none
		size_t pushed;        // processors pushed at fetch start
	};
	// Empty patterns, names or texts and a pattern that does not compile register nothing and are
	// no failure. A refused filter leaves the earlier ones in place: the second Log() fails but
	// one processor is still pushed. Some key names are refused only through what came before:
	// "CORPIX_LOG" is accepted alone and refused after Log(). Set() counts as the single processor
	// of its row, whatever is registered around it.
	const std::vector<Row> rows = {
	    {{Regsub("", "x")}, "", 0},
	    {{Capture("", "a", "x")}, "", 0},
	    {{Capture("n", "", "x")}, "", 0},
	    {{Set("")}, "", 0},
	    {{Regsub("(", "x")}, "", 0},
	    {{Regsub("a", "x", "gx")}, "corpix BAD MODE: 'gx'", 0},
	    {{Regsub("a", "x", "gg")}, "", 1},
	    {{Log(), Log()}, "corpix.log_body() already used", 1},
	    {{Hash("md5", "a"), Hash("sha1", "a")}, "corpix.hash_body() name already used", 1},
	    {{Hash("md5", "a"), Hash("sha1", "b")}, "", 2},
	    {{Capture("_HASHBODYx", "a", "x")}, "corpix.capture() invalid key name", 0},
	    {{Capture("n", "a", "x"), Capture("n", "b", "y")}, "", 2},
	    {{Capture("CORPIX_LOG", "a", "x")}, "", 1},
	    {{Log(), Capture("CORPIX_LOG", "a", "x")}, "corpix.capture() invalid key name", 1},
	    {{Capture("abc", "a", "x"), Capture("CORPIX_CAPTURE_abc", "b", "y")},
	     "corpix.capture() invalid key name",
	     1},
	    {{Regsub("a", "x"), Set("{\"k\":1}"), Capture("n", "a", "x")}, "", 1},
	};
	for (size_t i = 0; i < rows.size(); i++) {
		const Row &r = rows[i];
		// The fetch is run to its end because processors are counted as pushed at fetch start, not
		// as registered.
		const Outcome out = corpix_test::Run(r.filters, {"abc"});
		EXPECT_EQ(Last(out.failures), r.failure) << "row " << i;
		EXPECT_EQ(out.run.processors.size(), r.pushed) << "row " << i;
	}
}

TEST(Interface, BadPatternIsLoggedNotFatal)
{
	// The first pattern lacks its closing parenthesis. It is dropped with an error record while
	// the second filter still works, turning "abc" into "aBc".
	const Outcome out = corpix_test::Run({Regsub("a(", "x"), Regsub("b", "B")}, {"abc"});
	EXPECT_TRUE(out.failures.empty());
	EXPECT_TRUE(Has(out.errors, "corpix BAD PATTERN: 'a('"));
	EXPECT_EQ(out.run.body, "aBc");
	EXPECT_EQ(out.run.processors, (std::vector<std::string>{"CORPIX_REGSUB_b"}));
}

TEST(Interface, StreamingSwitchAndRefusedHook)
{
	struct Row {
		Filter filter;
		bool dont_stream;
	};
	// Regsub and log leave streaming on, while capture and set, which store a document, switch it
	// off. A hash switches it off too, unless its last argument is true.
	const std::vector<Row> rows = {
	    {Regsub("a", "b"), false}, {Log(), false},      {Capture("n", "a", "b"), true},
	    {Set("{}"), true},         {Hash("md5"), true}, {Hash("md5", "", true), false},
	};
	for (const Row &r : rows) {
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		corpix_test::Register(f, r.filter);
		EXPECT_TRUE(zt::host::CorpixEnabled(f)) << r.filter.kind;
		EXPECT_EQ(zt::host::CorpixDontStream(f), r.dont_stream) << r.filter.kind;
	}
	const std::vector<std::pair<Filter, const char *>> refused = {
	    {Regsub("a", "b"), "corpix.regsub(): not enough workspace"},
	    {Capture("n", "a", "b"), "corpix.capture(): not enough workspace"},
	    {Hash("md5"), "corpix.hash_body(): not enough workspace"},
	    {Log(), "corpix.log_body(): not enough workspace"},
	    {Set("{}"), "corpix.set(): not enough workspace"},
	};
	// This switch outlives the Fetch objects of the loop, so it must be turned off again below or
	// later tests would find their hooks refused. The checks in between are EXPECTs, which do not
	// return early and so let that line be reached.
	zt::host::RefuseCorpixHooks(true);
	for (const auto &[filter, message] : refused) {
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		corpix_test::Register(f, filter);
		EXPECT_EQ(Last(f.failures()), message);
		// A filter whose hook was refused must not leave the fetch enabled, or the host would take
		// it to have corpix work to do.
		EXPECT_FALSE(zt::host::CorpixEnabled(f));
	}
	zt::host::RefuseCorpixHooks(false);
}

TEST(Interface, WorkspaceExhausted)
{
	struct Row {
		Filter filter;
		unsigned left;
		const char *failure;
	};
	// With 0 bytes left the first allocation, the shared task state, already fails and gives the
	// message without a function name. With room for 12 pointers, 96 bytes where a pointer takes
	// 8, the state exists beforehand and the filter's own record is what does not fit, so the
	// message names the function.
	const std::vector<Row> rows = {
	    {Regsub("a", "b"), 0, "corpix not enough workspace"},
	    {Regsub("a", "b"), sizeof(void *) * 12, "corpix.regsub() not enough workspace"},
	    {Capture("name", "a", "b"), sizeof(void *) * 12,
	     "corpix.capture() not enough workspace"},
	    {Hash("md5", "n"), sizeof(void *) * 12, "corpix.hash_body() not enough workspace"},
	    {Log(), sizeof(void *) * 12, "corpix.log_body() not enough workspace"},
	};
	for (const Row &r : rows) {
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		struct zmod_priv *slot = f.Slot(SlotKey());
		if (r.left > 0) {
			// The task state exists first; then the filter's own record cannot be had.
			CX(regsub)(f.ctx(), slot, "", "", "", 0);
			CX(capture)(f.ctx(), slot, "", "", "", "", 0);
			CX(set)(f.ctx(), slot, "");
			CX(log_body)(f.ctx(), slot, 0);
			CX(reset)(f.ctx(), slot);
			// Registers one real filter, since the calls above have empty arguments and add none,
			// and then resets, so the row's filter starts from an empty list.
			corpix_test::Register(f, Regsub("z", "z"));
			CX(reset)(f.ctx(), slot);
		}
		// The workspace is cut down only after the state has been set up. Done earlier, the setup
		// itself would run out, and the rows with room for 12 pointers would see the wrong
		// message.
		f.WsLeave(r.left);
		corpix_test::Register(f, r.filter);
		EXPECT_EQ(Last(f.failures()), r.failure) << r.filter.kind;
	}
}

// ---- Filter edges ----

TEST(Interface, SubstitutionEdges)
{
	// The body arrives as the given pieces and is read with the given room per pull; the result
	// must depend on neither.
	struct Row {
		Filter filter;
		std::vector<std::string> pieces;
		size_t pull;
		std::string body;
	};
	// "$" acts once at the very end, even of an empty body, and not at a piece's end: "ab" and "c"
	// give "abcEND". Ten groups that all match are too many and replace nothing, while an unset
	// tenth group is harmless. An empty match inserts once and stops, so "x*" gives "Eabc". In a
	// template "\0" is plain text, and a group that is unset or does not exist expands to nothing.
	// A limit of 2 changes two of four a's; -4 means no limit.
	const std::vector<Row> rows = {
	    {Regsub("$", "END"), {"abc", ""}, 16384, "abcEND"},
	    {Regsub("$", "END"), {"ab", "c"}, 2, "abcEND"},
	    {Regsub("$", "END"), {""}, 16384, "END"},
	    {Regsub("^a", "S"), {"a", "a", "a"}, 16384, "Saa"},
	    {Regsub("^b", "S"), {"a", "b"}, 16384, "ab"},
	    {Regsub("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "X"), {"abcdefghij"}, 16384, "abcdefghij"},
	    {Regsub("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)?", "\\9"), {"abcdefghi"}, 16384, "i"},
	    {Regsub("x*", "E"), {"abc"}, 16384, "Eabc"},
	    {Regsub("b", "\\0\\1"), {"abc"}, 16384, "a\\0c"},
	    {Regsub("(a)|(b)", "<\\2>", "g"), {"ab"}, 16384, "<><b>"},
	    {Regsub("b", std::string(100, 'L')), {"abc"}, 7, "a" + std::string(100, 'L') + "c"},
	    {Regsub("c", "X", ""), {"aaaaaac", "c"}, 3, "aaaaaaXc"},
	    {Regsub("a", "b", "g", 2), {"aaaa"}, 16384, "bbaa"},
	    {Regsub("a", "b", "g", -4), {"aaaa"}, 16384, "bbbb"},
	};
	for (size_t i = 0; i < rows.size(); i++) {
		const Outcome out =
		    corpix_test::Run({rows[i].filter}, rows[i].pieces, rows[i].pull);
		EXPECT_EQ(out.run.status, ZFP_END) << "row " << i;
		EXPECT_EQ(out.run.body, rows[i].body) << "row " << i;
	}
}

TEST(Interface, ContentLengthGoesOnlyUnderSubstitution)
{
	// The header goes whenever a substitution is registered, whether or not the length changes:
	// replacing a by b in "abc" still leaves 3 bytes. A capture passes the body through as it is,
	// so the length stays valid.
	for (const auto &[filter, kept] : std::vector<std::pair<Filter, bool>>{
		 {Regsub("a", "b"), false}, {Capture("n", "a", "b"), true}}) {
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		f.beresp().Add("Content-Length: 3");
		corpix_test::Register(f, filter);
		(void)f.RunFetch({"abc"});
		EXPECT_EQ(f.beresp().Get("Content-Length").has_value(), kept);
	}
}

TEST(Interface, CaptureDocumentAndRecords)
{
	const std::string body = "<t>one</t> <t>two</t>";
	struct Row {
		Filter filter;
		std::string doc;
		bool stored;
	};
	// With "g" and a fixed name the values gather in one array. A name holding "\1" is expanded
	// for each match and gives one key per match, and without "g" the first match is stored as a
	// plain string. With no match no attribute is written, although the document still reads as
	// "{}".
	const std::vector<Row> rows = {
	    {Capture("tags", "<t>([a-z]+)</t>", "\\1", "g"), "{\"tags\":[\"one\",\"two\"]}", true},
	    {Capture("t_\\1", "<t>([a-z]+)</t>", "\\1", "g"),
	     "{\"t_one\":\"one\",\"t_two\":\"two\"}", true},
	    {Capture("tags", "<u>([a-z]+)</u>", "\\1", "g"), "{}", false},
	    {Capture("first", "<t>([a-z]+)</t>", "\\1"), "{\"first\":\"one\"}", true},
	};
	for (const Row &r : rows) {
		// The cuts at 5 and 12 give "<t>on", "e</t> <" and "t>two</t>", so both matches span a
		// piece boundary.
		const Outcome out = corpix_test::Run({r.filter}, Cut(body, {5, 12}));
		EXPECT_EQ(out.run.body, body);
		EXPECT_EQ(out.doc, r.doc);
		EXPECT_EQ(out.attr.has_value(), r.stored);
		bool json_record = false;
		for (const auto &rec : out.corpix)
			json_record |= rec.rfind("JSON ", 0) == 0;
		EXPECT_EQ(json_record, r.stored) << r.doc;
	}
	// The capture reads what the regsub left, so its class needs the digits to match the "1" that
	// replaced "one". The numbers ending the two records below, 1 and 2, equal the matches each
	// filter had.
	const Outcome two = corpix_test::Run(
	    {Regsub("one", "1"), Capture("tags", "<t>([a-z0-9]+)</t>", "\\1", "g")}, {body});
	EXPECT_TRUE(Has(two.corpix, "CORPIX_REGSUB_one-0 1"));
	EXPECT_TRUE(Has(two.corpix, "CORPIX_CAPTURE_tags-1 2"));
	EXPECT_EQ(two.doc, "{\"tags\":[\"1\",\"two\"]}");
}

// JSON string content as the document holds it (short escapes, \u00XX for the other
// control bytes).
std::string Escaped(const std::string &raw)
{
	std::string out;
	// The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the
	// test for c < 0x20 and be escaped by mistake.
	for (unsigned char c : raw) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\b': out += "\\b"; break;
		case '\t': out += "\\t"; break;
		case '\n': out += "\\n"; break;
		case '\f': out += "\\f"; break;
		case '\r': out += "\\r"; break;
		default:
			if (c < 0x20) {
				char u[8];
				snprintf(u, sizeof u, "\\u%04x", c);
				out += u;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out;
}

// A NUL and every other C0 byte in captured groups and in capture names: escaped, they
// take up to six bytes each, and nothing is cut; the document parses and get() gives
// the bytes back (a NUL ends the C string it returns).
TEST(Interface, ControlBytesSurviveTheDocument)
{
	// Holds the 31 bytes from 0x01 to 0x1f. NUL is left out because this string also serves as a
	// key passed through c_str(), which would end at it.
	std::string c0;
	for (int c = 1; c < 0x20; c++)
		c0 += static_cast<char>(c);
	std::string long_c0;
	for (int i = 0; i < 12; i++)
		long_c0 += c0;
	const std::string name = "k" + c0 + "\"\\";
	// The group captures 372 control bytes, a NUL, a quote and a backslash, 375 bytes in all.
	// Escaped they take 2002: each run of 31 has 26 six-byte and 5 two-byte escapes, 166 bytes,
	// twelve times over, and the last three add 6, 2 and 2.
	const std::string body = "[" + long_c0 + std::string(1, '\0') + "\"\\]";
	Object o;
	{
		// The inner scope ends the fetch before the object is read, so the checks below see only
		// what was stored with the object.
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		corpix_test::Register(f, Capture(name, "\\[([^\\]]*)\\]", "\\1"));
		corpix_test::Register(f, Capture(c0, "\\[([^\\]]*)\\]", "<\\1>"));
		EXPECT_EQ(f.RunFetch({body}).status, ZFP_END);
		f.End();
	}
	ASSERT_TRUE(o.Attr(OA_CORPIXDATA).has_value());
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o);
	const char *v = CX(get)(d.ctx(), d.Slot(SlotKey()), name.c_str(), "absent");
	ASSERT_NE(v, nullptr);
	// The stored value goes on with the NUL, the quote and the backslash, but a C string ends at
	// the NUL, so just the control bytes before it compare here.
	EXPECT_EQ(std::string(v), long_c0);
	const char *w = CX(get)(d.ctx(), d.Slot(SlotKey()), c0.c_str(), "absent");
	ASSERT_NE(w, nullptr);
	// get() gives libzjson's decoded copy, which writes '<' as an entity.
	EXPECT_EQ(std::string(w), "&lt;" + long_c0);
	const std::string value = Escaped(body.substr(1, body.size() - 2));
	const std::string want = "{\"" + Escaped(name) + "\":\"" + value + "\",\"" + Escaped(c0) +
				 "\":\"<" + value + ">\"}";
	// get_all() gives the stored JSON text itself, so "<" stands unchanged here, unlike in the
	// decoded value from get() above.
	EXPECT_EQ(std::string(CX(get_all)(d.ctx(), d.Slot(SlotKey()))), want);
	EXPECT_EQ(o.AuxRefs(), 0);
}

// An unresolved partial match cannot hold more than the carry limit: the fetch fails and
// nothing from the undecided tail on reaches storage unsubstituted.
TEST(Interface, CarryLimit)
{
	// This is 1048576 bytes and has to agree with the module's own limit, because the rows test
	// exactly that length and one byte more.
	const size_t limit = size_t{1} << 20;
	struct Row {
		size_t match_len;  // "<x", filler, ">"
		bool closed;
		int status;
	};
	const std::vector<Row> rows = {
	    {limit, true, ZFP_END},
	    {limit + 1, true, ZFP_ERROR},
	    {4 * limit, false, ZFP_ERROR},
	};
	for (const Row &r : rows) {
		// The 3 bytes taken off are "<x" and ">", so a closed match is exactly match_len long. In
		// the open row ">" never comes, and the pattern goes on taking bytes until the carry is
		// full.
		std::string body = "ab<x" + std::string(r.match_len - 3, 'a');
		if (r.closed)
			body += ">";
		body += "tail";
		std::vector<std::string> pieces;
		// Feeds the body in 64 KiB pieces, so that the undecided match has to grow over many of
		// them; substr() shortens the last piece by itself.
		for (size_t at = 0; at < body.size(); at += 65536)
			pieces.push_back(body.substr(at, 65536));
		const Outcome out = corpix_test::Run({Regsub("<x[^>]*>", "R")}, pieces);
		EXPECT_EQ(out.run.status, r.status) << r.match_len;
		if (r.status == ZFP_END) {
			// Compares inside EXPECT_TRUE and prints the size and the first 16 bytes, since
			// EXPECT_EQ would print a body of a megabyte or more on failure.
			EXPECT_TRUE(out.run.body == "abRtail")
			    << out.run.body.size() << " " << out.run.body.substr(0, 16);
		} else {
			// The "ab" ahead of the partial match was already decided and may pass; no byte from
			// "<x" on may follow it.
			EXPECT_TRUE(out.run.body == "ab")
			    << out.run.body.size() << " " << out.run.body.substr(0, 16);
			EXPECT_TRUE(Has(out.run.errors, "corpix: carry limit reached"));
		}
	}
}

// The limit bounds an undecided tail only: the bytes of one large pull that follow a
// match, or that wait behind a long expansion, are no tail and pass in full.
TEST(Interface, LargePullIsNoUndecidedTail)
{
	const size_t limit = size_t{1} << 20;
	struct Row {
		std::string what;
		corpix_test::Filter filter;
		size_t filler;
		std::string want_head;
	};
	// The fillers sit around the limit: the first "abc" with limit - 3 more bytes is exactly the
	// limit, and with limit - 2 it is one byte over. The 300-byte expansion makes the rest of the
	// input wait while the output is handed on.
	const std::vector<Row> rows = {
	    {"regsub at the start", Regsub("abc", "X"), 2 * limit, "X"},
	    {"regsub at the limit", Regsub("abc", "X"), limit - 3, "X"},
	    {"regsub past the limit", Regsub("abc", "X"), limit - 2, "X"},
	    {"long expansion", Regsub("abc", std::string(300, 'E')), 2 * limit,
	     std::string(300, 'E')},
	    {"global capture", Capture("k", "(abc)", "\\1", "g"), 2 * limit, "abc"},
	};
	for (const Row &r : rows) {
		const std::string body = "abc" + std::string(r.filler, 'x') + "abc";
		// The room of 4 * limit exceeds the longest body, 2 * limit + 6 bytes, so that one pull
		// can take in everything at once.
		const Outcome out = corpix_test::Run({r.filter}, {body}, 4 * limit);
		EXPECT_EQ(out.run.status, ZFP_END) << r.what;
		EXPECT_TRUE(out.run.errors.empty()) << r.what;
		// The second "abc" shows that matching goes on after the long filler: a regsub replaces it
		// as well, while a capture leaves the body as it was.
		const std::string tail = r.filter.kind == corpix_test::Filter::kRegsub
					     ? r.want_head
					     : std::string("abc");
		EXPECT_TRUE(out.run.body == r.want_head + std::string(r.filler, 'x') + tail)
		    << r.what << " " << out.run.body.size();
	}
}

// Backtracking is bounded by the host's limits; a hit is no match and one error record
// per filter, however many pulls hit it.
TEST(Interface, MatchLimit)
{
	// 30 a's pass any limit; 16 take some 10^5 steps, within PCRE's own default but
	// past the host's.
	for (size_t n : {30, 16}) {
		// The closing b keeps "(a+)+$" from ever matching, so the engine tries the many ways to
		// split the a's until it hits the limit.
		const std::string body = std::string(n, 'a') + "b";
		const Outcome one = corpix_test::Run({Regsub("(a+)+$", "X")}, {body});
		EXPECT_EQ(one.run.status, ZFP_END);
		EXPECT_EQ(one.run.body, body);
		// This is an ASSERT because the next line reads errors[0], which an empty list does not
		// have.
		ASSERT_EQ(one.errors.size(), 1u) << n;
		EXPECT_NE(one.errors[0].find("match limit"), std::string::npos) << one.errors[0];
	}
	const std::string body = std::string(30, 'a') + "b";
	const Outcome two = corpix_test::Run({Regsub("(a+)+c", "X"), Capture("n", "(a+)+d", "\\1")},
					     {body, body, body}, 16);
	EXPECT_EQ(two.run.body, body + body + body);
	// Three bodies of 31 bytes read 16 at a time take several pulls, yet there are two records,
	// one for each of the two filters.
	EXPECT_EQ(two.errors.size(), 2u);
	// Raising the limit lets the same pattern run to its answer.
	ScopedParams wide([](struct params *p) { p->zre_limits.match = 100000000; });
	const Outcome ok = corpix_test::Run({Regsub("(a+)+$", "X")}, {std::string(12, 'a') + "b"});
	EXPECT_TRUE(ok.errors.empty());
}

// ---- Set ----

TEST(Interface, SetStoresItsTextAlone)
{
	// Set() stands between two other filters to show that it displaces those registered before it
	// as well as those after it: the a's stay, and "n" is not in the document.
	const Outcome out = corpix_test::Run(
	    {Regsub("a", "b"), Set("{\"k\":[1,\"x\"]}"), Capture("n", "(a)", "\\1")}, {"aaa"});
	EXPECT_EQ(out.run.body, "aaa");
	EXPECT_EQ(out.doc, "{\"k\":[1,\"x\"]}");
	EXPECT_EQ(out.run.processors, (std::vector<std::string>{"CORPIX_CAPTURE_SET"}));
	ASSERT_EQ(out.corpix.size(), 1u);
	EXPECT_EQ(out.corpix[0].rfind("JSON_SET ", 0), 0u);
	EXPECT_EQ(out.corpix[0].back(), ' ');
	// The texts are cut short, followed by a second value, and no JSON at all. Set() accepts each
	// of them at registration; it is the fetch that fails, and nothing is stored.
	for (const char *bad : {"{\"k\":", "[1] 2", "nope"}) {
		const Outcome b = corpix_test::Run({Set(bad)}, {"aaa"});
		EXPECT_EQ(b.run.status, ZFP_ERROR) << bad;
		EXPECT_FALSE(b.attr.has_value()) << bad;
	}
	zt::host::RefuseAttrWrites(zt::host::kRefuseAlways);
	const Outcome refused = corpix_test::Run({Set("{}")}, {"a"});
	// Refusal is turned off before the checks, so that attribute writes work again for whatever
	// runs next.
	zt::host::RefuseAttrWrites(0);
	EXPECT_EQ(refused.run.status, ZFP_ERROR);
	EXPECT_TRUE(Has(refused.run.errors, "Could not allocate storage for corpixdata"));
}

TEST(Interface, RefusedStorageFailsTheFetch)
{
	zt::host::RefuseAttrWrites(zt::host::kRefuseAlways);
	// The pattern must match here: a capture without a match writes no attribute and would not
	// meet the refusal.
	const Outcome out = corpix_test::Run({Capture("n", "(a)", "\\1")}, {"a"});
	zt::host::RefuseAttrWrites(0);
	EXPECT_EQ(out.run.status, ZFP_ERROR);
	EXPECT_TRUE(Has(out.run.errors, "Could not allocate storage for corpixdata"));
}

TEST(Interface, ResetDropsTheFilters)
{
	Object o;
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&o);
	corpix_test::Register(f, Regsub("a", "b"));
	// Reset comes after registration and before the fetch, so the filter is gone by the time
	// processors would be pushed.
	CX(reset)(f.ctx(), f.Slot(SlotKey()));
	const auto run = f.RunFetch({"aaa"});
	EXPECT_EQ(run.body, "aaa");
	EXPECT_TRUE(run.processors.empty());
}

// ---- Reading the document ----

class Reading : public ::testing::Test {
protected:
	// Stores one document with a plain string and an array for the tests below. The fetch is
	// local, so they read from o_ alone.
	void SetUp() override
	{
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o_);
		corpix_test::Register(f, Capture("s", "s=([^;]*);", "\\1"));
		corpix_test::Register(f, Capture("arr", "a=([^;]*);", "\\1", "g"));
		ASSERT_EQ(f.RunFetch({"s=x<\"q\";a=1;a=2;"}).status, ZFP_END);
	}
	Object o_;
};

TEST_F(Reading, GetAndGetAll)
{
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o_);
	struct zmod_priv *slot = d.Slot(SlotKey());
	struct Row {
		const char *key, *def, *want;  // want nullptr: NULL
	};
	// A string comes back decoded, with its quotes bare and "<" as an entity, whereas an array or
	// the whole document, asked for as ".", comes back as JSON text. Indexes count from 0, so
	// arr[1] is "2". A missing or empty key gives the default, which may itself be NULL.
	const std::vector<Row> rows = {
	    {"s", "d", "x&lt;\"q\""},
	    {"arr", "d", "[\"1\",\"2\"]"},
	    {"arr[1]", "d", "2"},
	    {"absent", "d", "d"},
	    {"absent", nullptr, nullptr},
	    {"", "d", "d"},
	    {".", nullptr, "{\"s\":\"x<\\\"q\\\"\",\"arr\":[\"1\",\"2\"]}"},
	};
	for (const Row &r : rows) {
		const char *v = CX(get)(d.ctx(), slot, r.key, r.def);
		if (r.want == nullptr)
			EXPECT_EQ(v, nullptr) << r.key;
		else
			EXPECT_STREQ(v, r.want) << r.key;
	}
	EXPECT_STREQ(CX(get_all)(d.ctx(), slot), "{\"s\":\"x<\\\"q\\\"\",\"arr\":[\"1\",\"2\"]}");
	EXPECT_EQ(o_.AuxRefs(), 0);
	EXPECT_FALSE(d.failed());
}

TEST_F(Reading, OverflowGivesTheDefaultAndTheWorkspaceBack)
{
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o_);
	struct zmod_priv *slot = d.Slot(SlotKey());
	// Room for the escaped key (6 bytes a byte and a NUL) but not for the answer: the
	// default comes back and the reservation is given back whole.
	d.WsLeave(19 + 5);
	// The key "arr" needs 3 * 6 + 1 = 19 of the 24 bytes. The answer ["1","2"] takes 9 bytes and a
	// NUL, and 5 are left.
	EXPECT_STREQ(CX(get)(d.ctx(), slot, "arr", "d"), "d");
	// The 19 bytes for the key stay in use; the 5 left over are the reservation for the answer,
	// which must be released on this path too.
	EXPECT_EQ(d.WsFree(), 5u);
	EXPECT_EQ(o_.AuxRefs(), 0);
}

TEST_F(Reading, SynthReadsTheCopy)
{
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&o_);
	struct zmod_priv *slot = d.Slot(SlotKey());
	// synth() has to run while the object is still attached, because it makes the copy that get()
	// reads after the change to zcl_synth.
	CX(synth)(d.ctx(), slot);
	d.SetObject(nullptr);
	d.SetMethod(ZCL_MET_SYNTH);
	EXPECT_STREQ(CX(get)(d.ctx(), slot, "s", "d"), "x&lt;\"q\"");
	CX(reset)(d.ctx(), slot);
	EXPECT_STREQ(CX(get)(d.ctx(), slot, "s", "d"), "d");
	// A task on which synth() was never called has no copy: get() falls back to the default and
	// get_all() to an empty document.
	Task without(ZCL_MET_SYNTH);
	EXPECT_STREQ(CX(get)(without.ctx(), without.Slot(SlotKey()), "s", "d"), "d");
	EXPECT_STREQ(CX(get_all)(without.ctx(), without.Slot(SlotKey())), "{}");
	EXPECT_EQ(o_.AuxRefs(), 0);
}

TEST(Interface, DamagedOrForeignAttributeGivesTheDefault)
{
	const std::string good_index = corpix_test::StoredIndex("{\"k\":\"v\"}");
	struct Row {
		const char *what;
		std::function<void(Object &)> damage;
	};
	// Each entry spoils the attribute in another way: no bytes, 8 bytes, the last 4 bytes missing,
	// one bit flipped in the first byte, and a well-formed index whose root is an array, in which
	// no key can be looked up.
	const std::vector<Row> rows = {
	    {"no bytes", [](Object &o) { o.SetAttrRaw(OA_CORPIXDATA, nullptr, 0); }},
	    {"short", [&](Object &o) { o.SetAttr(OA_CORPIXDATA, good_index.data(), 8); }},
	    {"cut",
	     [&](Object &o) {
		     o.SetAttr(OA_CORPIXDATA, good_index.data(), good_index.size() - 4);
	     }},
	    {"other magic",
	     [&](Object &o) {
		     std::string b = good_index;
		     b[0] ^= 1;
		     o.SetAttr(OA_CORPIXDATA, b.data(), b.size());
	     }},
	    {"array root",
	     [](Object &o) {
		     const std::string b = corpix_test::StoredIndex("[1]");
		     o.SetAttr(OA_CORPIXDATA, b.data(), b.size());
	     }},
	};
	for (const Row &r : rows) {
		Object o;
		r.damage(o);
		Task d(ZCL_MET_DELIVER);
		d.SetObject(&o);
		EXPECT_STREQ(CX(get)(d.ctx(), d.Slot(SlotKey()), "k", "dflt"), "dflt") << r.what;
		EXPECT_STREQ(CX(get_all)(d.ctx(), d.Slot(SlotKey())), "{}") << r.what;
		// The reference taken to read the attribute must be dropped on the failing paths as well.
		EXPECT_EQ(o.AuxRefs(), 0) << r.what;
	}
	// The counterpart to the table: the same index undamaged gives "v", so the defaults above come
	// from the damage and not from the way the attribute is set.
	Object fine;
	fine.SetAttr(OA_CORPIXDATA, good_index.data(), good_index.size());
	Task d(ZCL_MET_DELIVER);
	d.SetObject(&fine);
	EXPECT_STREQ(CX(get)(d.ctx(), d.Slot(SlotKey()), "k", "dflt"), "v");
}

// ---- The host's corpix hooks, as the module relies on them ----

int hook_calls = 0;
// The hook is a plain function pointer and can carry no state of its own, so it reports through
// these globals; the test clears them for each row.
void *hook_priv = nullptr;

void CountingHook(struct busyobj *bo)
{
	hook_calls++;
	hook_priv = corpix_util_get_priv(bo);
}

TEST(HostHooks, CalledOnceWhenEnabledAndForgottenOnReset)
{
	struct Row {
		bool enable, dont_stream, reset;
		int calls;
	};
	// Setting a callback is not enough, since it runs only once the fetch is enabled. A reset
	// undoes the enabling and the streaming switch, so the last row expects no call.
	const std::vector<Row> rows = {
	    {false, false, false, 0},
	    {true, false, false, 1},
	    {true, true, false, 1},
	    {true, true, true, 0},
	};
	int state = 0;
	for (const Row &r : rows) {
		hook_calls = 0;
		hook_priv = nullptr;
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		EXPECT_EQ(corpix_util_get_priv(f.busyobj()), nullptr);
		// The callback is set twice on purpose: both calls succeed, but the hook must still run
		// just once.
		ASSERT_EQ(corpix_util_set_zfp_cb(f.busyobj(), CountingHook), 0);
		ASSERT_EQ(corpix_util_set_zfp_cb(f.busyobj(), CountingHook), 0);
		corpix_util_set_priv(f.busyobj(), &state);
		if (r.enable)
			corpix_util_set_enabled(f.busyobj());
		if (r.dont_stream)
			corpix_util_set_dont_stream(f.busyobj());
		if (r.reset)
			corpix_util_reset(f.busyobj());
		EXPECT_EQ(zt::host::CorpixDontStream(f), r.dont_stream && !r.reset);
		// The hook pushes no processor, so the body has to come through unchanged.
		EXPECT_EQ(f.RunFetch({"body"}).body, "body");
		EXPECT_EQ(hook_calls, r.calls);
		EXPECT_EQ(hook_priv, r.calls ? &state : nullptr);
	}
	zt::host::RefuseCorpixHooks(true);
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	EXPECT_NE(corpix_util_set_zfp_cb(f.busyobj(), CountingHook), 0);
	zt::host::RefuseCorpixHooks(false);
	// The same fetch accepts the callback once refusal is off, so an earlier refusal leaves no
	// lasting mark on it.
	EXPECT_EQ(corpix_util_set_zfp_cb(f.busyobj(), CountingHook), 0);
}

TEST(HostHooks, RawRecordsKeepEveryByte)
{
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	// The explicit length of 4 keeps the NUL and what follows it; built from the literal alone,
	// the string would stop after "a".
	const std::string bytes("a\0b\xff", 4);
	ZSLb_bin(f.ctx()->zsl, SLT_Body, bytes.size(), bytes.data());
	// A null pointer is passed with length 0, and this still has to yield a record, an empty one.
	ZSLb_bin(f.ctx()->zsl, SLT_Body, 0, nullptr);
	EXPECT_EQ(f.LogTexts(SLT_Body), (std::vector<std::string>{bytes, ""}));
}

}  // namespace
