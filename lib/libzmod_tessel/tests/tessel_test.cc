// The tessel module through its function table and the test host's fetch and delivery
// chains: templates compiled as they stream in, JSON bodies indexed, stored templates
// rendered at delivery (gzipped when asked), and the chains themselves.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel_direct.h"
#include "zmod_tessel_if.h"
#include "zt_host.h"

namespace {

using tessel_direct::DirectCompile;
using tessel_direct::DirectIndex;
using tessel_direct::DirectRender;
using tessel_direct::Split;
using zt::host::Fetch;
using zt::host::Module;
using zt::host::Object;
using zt::host::Program;
using zt::host::ScopedParams;
using zt::host::Task;

// gzip's own reading of each byte string, as a client would decode them (one Python
// run for all: its start is the slow part); "(not gzip)" for what it refuses.
std::vector<std::string> Gunzip(const std::vector<std::string> &all)
{
	// Each byte string goes into its own temporary file, Python prints one line per file in
	// argument order, and the lines are decoded back in that order. A refused input still fills
	// its place in the result.
	std::vector<std::string> paths;
	std::string cmd =
	    "python3 -c 'import gzip,sys\nfor p in sys.argv[1:]:\n try: "
	    "print(gzip.decompress(open(p,\"rb\").read()).hex())\n except Exception: print(\"-\")'";
	for (const auto &bytes : all) {
		// mkstemp writes the chosen name over the X's, so it needs a writable array that starts
		// fresh on each turn.
		char path[] = "/tmp/tessel_gz_XXXXXX";
		const int fd = mkstemp(path);
		EXPECT_GE(fd, 0);
		// The unnamed stream is destroyed at the end of this statement, which flushes the bytes to
		// disk before Python reads them.
		std::ofstream(path, std::ios::binary)
		    .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		close(fd);
		paths.push_back(path);
		cmd += std::string(" ") + path;
	}
	FILE *p = popen(cmd.c_str(), "r");
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		text.append(buf, n);
	pclose(p);
	for (const auto &path : paths)
		unlink(path.c_str());
	std::vector<std::string> out;
	size_t at = 0;
	while (at < text.size()) {
		// An empty line is the hex of an empty decompression and gives an empty string. It stays
		// distinct from "-", which is not a hex digit. A last line without a newline runs to the
		// end of the text.
		const size_t nl = text.find('\n', at);
		const std::string hex = text.substr(at, nl - at);
		at = nl == std::string::npos ? text.size() : nl + 1;
		if (hex == "-") {
			out.push_back("(not gzip)");
			continue;
		}
		std::string bytes;
		// Two digits make one byte: "7a" is parsed as 122 and appended as 'z'.
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
		out.push_back(bytes);
	}
	return out;
}

bool HasText(const std::vector<std::string> &texts, const std::string &want)
{
	// Records are compared whole, so a text that merely contains the wanted one does not count.
	for (const auto &t : texts)
		if (t == want)
			return true;
	return false;
}

// Loads the module and a program importing it for each test, and wraps the function table in typed
// helpers. The helpers take a Task, and a Fetch can be passed as one, so the same calls serve both
// the backend and the delivery side.
class Tessel : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string error;
		mod_ = Module::Load(ZT_MODULE_TESSEL, "tessel", &error);
		ASSERT_NE(mod_, nullptr) << error;
		program_ = std::make_unique<Program>();
		program_->Import(*mod_);
		ASSERT_EQ(program_->Load(), 0);
	}
	// The refusal is set by a free function and not on an object of the test, so it is cleared
	// here as well, lest it carry over into the next test.
	void TearDown() override { zt::host::RefuseAttrWrites(0); }

	void ParseResponse(Task &t)
	{
		mod_->Fn<td_tessel_parse_response>("parse_response")(t.ctx());
	}
	void IndexJson(Task &t) { mod_->Fn<td_tessel_index_json>("index_json")(t.ctx()); }
	void AddJson(Task &t, const char *blob)
	{
		mod_->Fn<td_tessel_add_json>("add_json")(t.ctx(), blob);
	}
	void Execute(Task &t, bool gzip = true)
	{
		mod_->Fn<td_tessel_execute>("execute")(t.ctx(), gzip);
	}
	void SetDelimiter(Task &t, const char *s, const char *e, const char *q = "")
	{
		mod_->Fn<td_tessel_set_delimiter>("set_delimiter")(t.ctx(), s, e, q);
	}

	// A template fetched into `o` in pieces of `piece` bytes, pulled `pull` at a time.
	Fetch::FetchRun FetchInto(Object &o, const std::string &body, size_t piece, size_t pull,
				  bool json = false, bool error = false,
				  std::vector<std::string> *log = nullptr)
	{
		// Marks the response with one of the two processors, then runs the body through it. The
		// mark has to come first, since it decides which processor RunFetch puts on the chain.
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		if (json)
			IndexJson(f);
		else
			ParseResponse(f);
		EXPECT_FALSE(f.failed());
		Fetch::FetchRun run = f.RunFetch(Split(body, piece), pull, error);
		// The fetch is local to this helper, so its records are handed out before it goes away.
		if (log != nullptr)
			*log = f.LogTexts(SLT_Tessel);
		return run;
	}

	// Members are destroyed in reverse order, so declaring the module first makes it outlive the
	// program that imported it.
	std::unique_ptr<Module> mod_;
	std::unique_ptr<Program> program_;
};

TEST_F(Tessel, DescribesItsInterface)
{
	// The comparison covers order as well as names, so a function added to or moved within the
	// interface must be changed here too.
	EXPECT_EQ(mod_->Members(),
		  (std::vector<std::string>{"parse_response", "index_json", "add_json_url",
					    "add_json_url_csv", "add_json", "execute",
					    "set_delimiter", "get_sdelimiter", "get_edelimiter",
					    "is_tessel", "is_json", "version"}));
	EXPECT_EQ(mod_->Restriction("parse_response"), ZCL_MET_BACKEND_RESPONSE);
	EXPECT_EQ(mod_->Restriction("execute"), ZCL_MET_DELIVER);
	EXPECT_EQ(mod_->Restriction("get_sdelimiter"), ZCL_MET_TASK_B);
	// Zero is no restriction at all; other tests call is_tessel from recv, deliver, init and
	// backend subroutines.
	EXPECT_EQ(mod_->Restriction("is_tessel"), 0u);
	Task t(ZCL_MET_RECV);
	EXPECT_STREQ(mod_->Fn<td_tessel_version>("version")(t.ctx()), "2.1.2");
}

std::string LargeTemplate()
{
	// Each line is 49 bytes plus the digits of its number, 20690 bytes in all. That is more than
	// the 16384 bytes of the largest pull, so this body cannot pass in a single one.
	std::string t;
	for (int i = 0; i < 400; i++)
		t += "<li>{{#items}}" + std::to_string(i) + " {{name}} {{{raw}}}{{/items}}</li>\n";
	return t;
}

// Any chunking stores the program a one-piece compile makes, and passes the body on
// unchanged.
TEST_F(Tessel, FetchCompilesInAnyChunking)
{
	const std::vector<std::string> bodies = {"Hi {{name}}!",
						 "{{#a}}x{{b}}y{{/a}}{{^a}}none{{/a}}",
						 "{{ a == 1 }}{{a+2}}", LargeTemplate()};
	struct Chunking {
		size_t piece, pull;
		bool chop;
	};
	// A piece of 1 << 20 bytes exceeds every body here and so means one piece. Pieces of 7 bytes
	// cut through tags, and the last entry turns on the chop debug bit.
	const std::vector<Chunking> chunkings = {{1 << 20, 16384, false},
						 {7, 1024, false},
						 {1024, 16384, false},
						 {1 << 20, 16384, true}};
	for (const auto &body : bodies) {
		const std::string want = DirectCompile(body);
		// DirectCompile returns "" for a template that does not compile, so an empty oracle would
		// prove nothing about the fetch.
		ASSERT_FALSE(want.empty());
		for (const auto &c : chunkings) {
			SCOPED_TRACE(body.substr(0, 30) + " piece " + std::to_string(c.piece) +
				     " pull " + std::to_string(c.pull) + (c.chop ? " chop" : ""));
			// debug_bits is a bit array: the parameter number divided by 8 picks the byte and the
			// remainder picks the bit. The assignment replaces that whole byte, clearing its other
			// seven bits.
			ScopedParams p([&](struct params *pp) {
				pp->debug_bits[DBG_ESI_CHOP / 8] =
				    c.chop ? 1 << (DBG_ESI_CHOP % 8) : 0;
			});
			// Reseeding for each case makes whatever draws from random() repeat from run to run.
			srandom(7);
			Object o;
			std::vector<std::string> log;
			auto run = FetchInto(o, body, c.piece, c.pull, false, false, &log);
			EXPECT_EQ(run.status, ZFP_END);
			EXPECT_EQ(run.body, body);
			EXPECT_EQ(run.processors, std::vector<std::string>{"TESSEL"});
			// Attr gives an optional, so an attribute that was not stored compares unequal instead
			// of passing as an empty string.
			EXPECT_EQ(o.Attr(OA_EXTRADATA), want);
			Task t(ZCL_MET_DELIVER);
			EXPECT_TRUE(ObjCheckFlag(t.worker(), o.oc(), OF_ZTLPROC));
			EXPECT_EQ(log.back(),
				  "VEC fetch bytes: " + std::to_string(want.size()) + " (1)");
			EXPECT_EQ(o.AuxRefs(), 0);
		}
	}
}

TEST_F(Tessel, FetchStoresNothingForWhatDoesNotCompile)
{
	struct Case {
		const char *name;
		std::string body;
		bool error;
		const char *record;
	};
	// The first two bodies reach their end and only the compile fails. The third has no open
	// section; there it is the failing backend body that must keep its program from being stored.
	const std::vector<Case> cases = {
	    {"empty body", "", false, "VEC could not compile Tessel in fetch response (1 0)"},
	    {"unclosed section", "a{{#s}}b", false, nullptr},
	    {"error mid-body", "Hi {{name}} and more", true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Object o;
		std::vector<std::string> log;
		auto run = FetchInto(o, c.body, 4, 16384, false, c.error, &log);
		// A template that does not compile is no fetch error: the body is still wanted as it
		// stands, so the status is ZFP_END unless the backend failed.
		EXPECT_EQ(run.status, c.error ? ZFP_ERROR : ZFP_END);
		EXPECT_FALSE(o.Attr(OA_EXTRADATA).has_value());
		Task t(ZCL_MET_DELIVER);
		EXPECT_FALSE(ObjCheckFlag(t.worker(), o.oc(), OF_ZTLPROC));
		ASSERT_FALSE(log.empty());
		// rfind with position 0 can only match at the start, so this is a prefix test. The numbers
		// in brackets are checked just for the empty body.
		EXPECT_EQ(log.back().rfind("VEC could not compile Tessel in fetch response (", 0),
			  0u)
		    << log.back();
		if (c.record != nullptr) {
			EXPECT_EQ(log.back(), c.record);
		}
	}
}

TEST_F(Tessel, RefusedStorageFailsTheFetch)
{
	for (bool json : {false, true}) {
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		if (json)
			IndexJson(f);
		else
			ParseResponse(f);
		// Refusal starts after the response is marked and ends right after the run, so it strikes
		// the write of the compiled program or index, made while the body is fetched.
		zt::host::RefuseAttrWrites(zt::host::kRefuseAlways);
		auto run = f.RunFetch({json ? "{\"a\":1}" : "Hi {{x}}"});
		zt::host::RefuseAttrWrites(0);
		EXPECT_EQ(run.status, ZFP_ERROR);
		EXPECT_EQ(run.errors, std::vector<std::string>{
					  json ? "Could not allocate storage for jsondata"
					       : "Could not allocate storage for ztldata"});
		EXPECT_EQ(f.StorageStats().c_fail, 1u);
		// The flag must stay off when the write fails, or a later delivery would look for an
		// attribute that is not there.
		EXPECT_FALSE(ObjCheckFlag(f.worker(), o.oc(), json ? OF_JSONPROC : OF_ZTLPROC));
	}
}

TEST_F(Tessel, FetchIndexesJson)
{
	struct Case {
		const char *name;
		std::string body;
		bool pass, uncacheable;
		bool stored;
		bool error = false;  // the backend body fails after its bytes
	};
	// Unlike a template, JSON that does not parse is still stored: its index records the error.
	// Nothing is stored for a pass, an uncacheable response or a body cut off by a backend
	// failure.
	const std::vector<Case> cases = {
	    {"valid", "{\"a\":[1,2,{\"b\":\"x\"}],\"c\":true}", false, false, true},
	    {"invalid: error index", "{\"a\":", false, false, true},
	    {"pass", "{\"a\":1}", true, false, false},
	    {"uncacheable", "{\"a\":1}", false, true, false},
	    {"error mid-body", "{\"a\":[1,2", false, false, false, true},
	};
	for (const auto &c : cases) {
		for (size_t piece : {size_t{1}, size_t{1} << 20}) {
			SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
			Object o;
			Fetch f(ZCL_MET_BACKEND_RESPONSE);
			f.SetFetched(&o);
			// Both settings are made before the response is marked and fetched, so the processor
			// sees them from its start.
			f.busyobj()->do_pass = c.pass;
			f.busyobj()->uncacheable = c.uncacheable;
			IndexJson(f);
			auto run = f.RunFetch(Split(c.body, piece), 3, c.error);
			EXPECT_EQ(run.status, c.error ? ZFP_ERROR : ZFP_END);
			EXPECT_EQ(run.body, c.body);
			EXPECT_EQ(run.processors, std::vector<std::string>{"JSON"});
			EXPECT_EQ(ObjCheckFlag(f.worker(), o.oc(), OF_JSONPROC) != 0, c.stored);
			const auto log = f.LogTexts(SLT_Tessel);
			if (c.stored) {
				// The oracle parses the body in one piece, so with one-byte pieces this also shows
				// that the index does not depend on the chunking.
				const std::string want = DirectIndex(c.body);
				EXPECT_EQ(o.Attr(OA_JSONDATA), want);
				EXPECT_EQ(log.back(),
					  "JSON fetch bytes: " + std::to_string(want.size()));
			} else {
				EXPECT_FALSE(o.Attr(OA_JSONDATA).has_value());
				// The skip is logged for pass and uncacheable responses. A failed body stores
				// nothing either, but must not claim that reason.
				EXPECT_EQ(HasText(log, "JSON fetch uncacheable/pass, skipping"),
					  !c.error);
			}
		}
	}
}

TEST_F(Tessel, FirstMarkWins)
{
	// Both marks are set in either order, and the second must change nothing: with parse_response
	// first, is_tessel is true and TESSEL is the one processor run, though index_json followed.
	for (bool tessel_first : {true, false}) {
		Object o;
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.SetFetched(&o);
		auto *is_tessel = mod_->Fn<td_tessel_is_tessel>("is_tessel");
		EXPECT_FALSE(is_tessel(f.ctx()));
		if (tessel_first) {
			ParseResponse(f);
			IndexJson(f);
		} else {
			IndexJson(f);
			ParseResponse(f);
		}
		EXPECT_EQ(is_tessel(f.ctx()) != 0, tessel_first);
		auto run = f.RunFetch({"{\"a\":1}"});
		EXPECT_EQ(run.processors,
			  std::vector<std::string>{tessel_first ? "TESSEL" : "JSON"});
		// Record 0 belongs to the first call, so the winning mark is also the first one logged.
		EXPECT_EQ(f.LogTexts(SLT_Tessel)[0],
			  tessel_first ? "parse_response()" : "index_json()");
	}
}

TEST_F(Tessel, MarksAndFlagsPerContext)
{
	Object o;
	// This task takes no part in the checks; it lends the worker that ObjSetFlag needs.
	Task probe(ZCL_MET_RECV);
	ObjSetFlag(probe.worker(), o.oc(), OF_ZTLPROC, 1);
	auto *is_tessel = mod_->Fn<td_tessel_is_tessel>("is_tessel");
	auto *is_json = mod_->Fn<td_tessel_is_json>("is_json");
	Task deliver(ZCL_MET_DELIVER);
	// With no object attached there is no flag to read, and the answer is false and not a failure.
	// The same task answers true once the object is set.
	EXPECT_FALSE(is_tessel(deliver.ctx()));
	deliver.SetObject(&o);
	EXPECT_TRUE(is_tessel(deliver.ctx()));
	EXPECT_FALSE(is_json(deliver.ctx()));
	// The two flags are independent on an object: this one is added while OF_ZTLPROC stays set.
	ObjSetFlag(probe.worker(), o.oc(), OF_JSONPROC, 1);
	EXPECT_TRUE(is_json(deliver.ctx()));
	// On the backend side the answer comes from the mark on the response, and here no mark has
	// been made.
	Fetch f(ZCL_MET_BACKEND_FETCH);
	EXPECT_FALSE(is_tessel(f.ctx()));
	EXPECT_FALSE(is_json(f.ctx()));
	Task init(ZCL_MET_INIT);
	EXPECT_FALSE(is_tessel(init.ctx()));
}

TEST_F(Tessel, WrongSubroutineFailsTheTask)
{
	struct Case {
		const char *name;
		unsigned method;
		std::function<void(Task &)> call;
		const char *failure;
	};
	const std::vector<Case> cases = {
	    {"parse_response", ZCL_MET_DELIVER, [&](Task &t) { ParseResponse(t); },
	     "tessel.parse_response must be called inzcl_backend_response"},
	    {"index_json", ZCL_MET_BACKEND_FETCH, [&](Task &t) { IndexJson(t); },
	     "tessel.index_json must be called inzcl_backend_response"},
	    {"set_delimiter", ZCL_MET_DELIVER, [&](Task &t) { SetDelimiter(t, "<", ">"); },
	     "tessel.set_delimiter must be called inzcl_backend_response"},
	    {"add_json_url", ZCL_MET_BACKEND_RESPONSE,
	     [&](Task &t) {
		     mod_->Fn<td_tessel_add_json_url>("add_json_url")(t.ctx(), "/u", "", 0);
	     },
	     "tessel.add_json_url must be called inzcl_deliver"},
	    {"add_json_url_csv", ZCL_MET_RECV,
	     [&](Task &t) {
		     mod_->Fn<td_tessel_add_json_url_csv>("add_json_url_csv")(t.ctx(), "a", "", ",",
									      "", 0);
	     },
	     "tessel.add_json_url_csv must be called inzcl_deliver"},
	    {"add_json", ZCL_MET_HIT, [&](Task &t) { AddJson(t, "{}"); },
	     "tessel.add_json must be called inzcl_deliver"},
	    {"execute", ZCL_MET_BACKEND_RESPONSE, [&](Task &t) { Execute(t); },
	     "tessel.execute must be called inzcl_deliver"},
	    {"get_sdelimiter", ZCL_MET_DELIVER,
	     [&](Task &t) { mod_->Fn<td_tessel_get_sdelimiter>("get_sdelimiter")(t.ctx(), ""); },
	     "tessel.get_sdelimiter must be called ina backend context"},
	    {"get_edelimiter", ZCL_MET_RECV,
	     [&](Task &t) { mod_->Fn<td_tessel_get_edelimiter>("get_edelimiter")(t.ctx(), ""); },
	     "tessel.get_edelimiter must be called ina backend context"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh task for each case means the list must hold exactly this one failure, so a call
		// that carried on after refusing and failed again would show.
		Task t(c.method);
		c.call(t);
		EXPECT_EQ(t.failures(), std::vector<std::string>{c.failure});
	}
}

TEST_F(Tessel, Delimiters)
{
	struct Case {
		const char *start, *end, *quote;
		const char *failure;          // nullptr: accepted
		const char *sdelim, *edelim;  // what the fetch keeps
	};
	// With a quote given, both delimiters must start and end with it and are kept without it: '<%'
	// becomes <%. Two quotes with nothing between, or a lone quote, leave no delimiter. A quote
	// string longer than one character is refused.
	const std::vector<Case> cases = {
	    {"<%", "%>", "", nullptr, "<%", "%>"},
	    {"'<%'", "'%>'", "'", nullptr, "<%", "%>"},
	    {"'<%", "'%>'", "'", "tessel.set_delimiter invalid quote", nullptr, nullptr},
	    {"'<%'", "%>", "'", "tessel.set_delimiter invalid quote", nullptr, nullptr},
	    {"''", "'%>'", "'", "tessel.set_delimiter must have a valid delimiter", nullptr,
	     nullptr},
	    {"'", "'%>'", "'", "tessel.set_delimiter must have a valid delimiter", nullptr,
	     nullptr},
	    {"", "%>", "", "tessel.set_delimiter must have a valid delimiter", nullptr, nullptr},
	    {"<%", nullptr, "", "tessel.set_delimiter must have a valid delimiter", nullptr,
	     nullptr},
	    {"[[", "]]", "\"x", "tessel.set_delimiter invalid quote", nullptr, nullptr},
	};
	auto *gets = mod_->Fn<td_tessel_get_sdelimiter>("get_sdelimiter");
	auto *gete = mod_->Fn<td_tessel_get_edelimiter>("get_edelimiter");
	for (const auto &c : cases) {
		// Building a std::string from a null pointer is undefined, and one case passes a null end
		// delimiter.
		SCOPED_TRACE(std::string(c.start ? c.start : "(null)") + " " +
			     (c.end ? c.end : "(null)"));
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		SetDelimiter(f, c.start, c.end, c.quote);
		if (c.failure != nullptr) {
			EXPECT_EQ(f.failures(), std::vector<std::string>{c.failure});
			// Delimiters are kept as a pair or not at all. In the case of '<%' with a bare %> the
			// start alone is well formed, yet neither getter returns anything.
			EXPECT_EQ(gets(f.ctx(), ""), nullptr);
			EXPECT_EQ(gete(f.ctx(), "'"), nullptr);
			continue;
		}
		EXPECT_FALSE(f.failed());
		EXPECT_STREQ(gets(f.ctx(), ""), c.sdelim);
		EXPECT_STREQ(gete(f.ctx(), ""), c.edelim);
		// A quote passed to a getter is wrapped around the stored delimiter, whatever quote it was
		// set with: <% comes back as '<%'.
		EXPECT_EQ(std::string(gets(f.ctx(), "'")), std::string("'") + c.sdelim + "'");
		EXPECT_EQ(std::string(gete(f.ctx(), "'")), std::string("'") + c.edelim + "'");
		// This is still the last record after four getter calls, so the getters must not log under
		// this tag.
		EXPECT_EQ(f.LogTexts(SLT_Tessel).back(),
			  std::string("set_delimiter(): '") + c.sdelim + "' '" + c.edelim + "'");
	}
}

TEST_F(Tessel, CustomDelimitersCompile)
{
	const std::string body = "a <%x%> {{y}} <%#s%>[<%.%>]<%/s%>";
	Object o;
	Fetch f(ZCL_MET_BACKEND_RESPONSE);
	f.SetFetched(&o);
	SetDelimiter(f, "<%", "%>");
	// The delimiters are set before the mark that readies the processor, and before any body is
	// read.
	ParseResponse(f);
	// Pieces of three bytes begin "a <", "%x%", so the first opening delimiter is cut across two
	// of them and has to be recognised over the gap.
	auto run = f.RunFetch(Split(body, 3), 5);
	EXPECT_EQ(run.status, ZFP_END);
	EXPECT_EQ(o.Attr(OA_EXTRADATA), DirectCompile(body, "<%", "%>"));
	// The body also holds {{y}}, a tag only under the default delimiters. Unequal programs show
	// that the check above could not pass with the custom ones ignored.
	EXPECT_NE(DirectCompile(body, "<%", "%>"), DirectCompile(body));
}

// A fetched template and a delivery against the JSON texts given, in stored pieces.
class Delivery : public Tessel {
protected:
	// The defaults describe a rendered delivery of a body stored in one piece to a client that
	// does not fail and sends no Accept-Encoding.
	struct Setup {
		// This must stay the first member: tests pass braces such as {{"...", "..."}}, where the
		// inner list fills jsons and the rest keeps its defaults.
		std::vector<std::string> jsons;
		bool execute = true;
		bool gzip = true;
		const char *accept = nullptr;
		size_t piece = 1 << 20;
		long long fail_after = -1;
	};
	Task::Delivery Deliver(Object &o, const std::string &tmpl, const Setup &s,
			       std::unique_ptr<Task> *keep = nullptr)
	{
		auto t = std::make_unique<Task>(ZCL_MET_DELIVER);
		// The stored body is cut anew here, so delivery pieces are independent of the pieces the
		// template was fetched in.
		o.SetBody(Split(tmpl, s.piece));
		t->SetObject(&o);
		t->resp().Add("ETag: \"abc\"");
		if (s.accept != nullptr)
			t->req().Add(std::string("Accept-Encoding: ") + s.accept);
		// Sources are added in list order, which is also the order they are looked up in, and
		// before execute asks for the rendering.
		for (const auto &j : s.jsons)
			AddJson(*t, j.c_str());
		if (s.execute)
			Execute(*t, s.gzip);
		EXPECT_FALSE(t->failed());
		Task::Delivery d = t->Deliver(s.fail_after);
		EXPECT_EQ(o.AuxRefs(), 0);
		// Handing the task out lets a test read its records and headers afterwards. Callers
		// declare the pointer after the object, so the task is destroyed while its object still
		// exists.
		if (keep != nullptr)
			*keep = std::move(t);
		return d;
	}
	void Fetched(Object &o, const std::string &tmpl)
	{
		auto run = FetchInto(o, tmpl, 1 << 20, 16384);
		// ASSERT returns from this helper alone; the test that called it carries on, already
		// marked as failed.
		ASSERT_EQ(run.status, ZFP_END);
	}
};

TEST_F(Delivery, RendersAgainstSourcesInCallOrder)
{
	const std::string tmpl = "{{#.}}{{a}}{{/.}}";
	Object o;
	Fetched(o, tmpl);
	std::unique_ptr<Task> t;
	auto d = Deliver(o, tmpl, {{"{\"a\":1}", "{\"a\":2}"}}, &t);
	EXPECT_EQ(d.retval, 0);
	EXPECT_EQ(d.body, "12");
	EXPECT_EQ(d.processors, std::vector<std::string>{"ZTL"});
	// The rendered body is no longer the bytes the stored tag stands for, so the strong ETag is
	// sent as a weak one.
	EXPECT_EQ(t->resp().Get("ETag"), "W/\"abc\"");
	EXPECT_EQ(t->request()->res_mode & 0x10, 0x10u);
	// The length is unset because the size of a rendering is not known before it has been made.
	EXPECT_EQ(t->request()->resp_len, -1);
	const auto log = t->LogTexts(SLT_Tessel);
	EXPECT_TRUE(
	    HasText(log, "VEC storage load bytes: " + std::to_string(DirectCompile(tmpl).size())));
	EXPECT_TRUE(HasText(log, "JSON blob token bytes: " +
				     std::to_string(DirectIndex("{\"a\":1}").size())));
	EXPECT_EQ(log.back(), "TS bytes delivered: 2");
}

TEST_F(Delivery, InvalidSourceIsLoggedAndSkipped)
{
	const std::string tmpl = "[{{a}}]";
	Object o;
	Fetched(o, tmpl);
	std::unique_ptr<Task> t;
	auto d = Deliver(o, tmpl, {{"{\"a\":", "{\"a\":3}"}}, &t);
	// The lookup of a passes over the broken first source and finds 3 in the second.
	EXPECT_EQ(d.body, "[3]");
	EXPECT_TRUE(HasText(t->LogTexts(SLT_Tessel), "JSON blob token bytes: 12 (ERROR)"));
}

TEST_F(Delivery, EverySplitRendersAlike)
{
	const std::string tmpl = "x{{#l}}<{{n}}{{^last}},{{/last}}>{{/l}}y{{ n }}";
	const std::vector<std::optional<std::string>> docs = {
	    "{\"l\":[{\"n\":1},{\"n\":2,\"last\":true}],\"n\":\"z\"}"};
	const std::string want = DirectRender(tmpl, docs);
	ASSERT_FALSE(want.empty());
	// Runs from one byte at a time to the whole template at once, so each position inside a tag is
	// a cut in some round. The fetch itself is in one piece each time.
	for (size_t piece = 1; piece <= tmpl.size(); piece++) {
		SCOPED_TRACE(piece);
		Object o;
		Fetched(o, tmpl);
		Setup s;
		s.jsons = {*docs[0]};
		s.piece = piece;
		EXPECT_EQ(Deliver(o, tmpl, s).body, want);
	}
}

TEST_F(Delivery, GzipMatrix)
{
	const std::string tmpl = "Hello {{who}}! " + std::string(3000, 'x');
	const std::string want = "Hello world! " + std::string(3000, 'x');
	struct Case {
		const char *accept;
		bool do_gzip;
		bool support;
		bool gzipped;
	};
	// Gzip needs three things together: the caller's request, the server parameter and a client
	// that accepts it. Rows two to four each take one away; gzip;q=0 names the coding but refuses
	// it, while * accepts it.
	const std::vector<Case> cases = {
	    {"gzip, deflate", true, true, true},
	    {"gzip", false, true, false},
	    {"gzip", true, false, false},
	    {nullptr, true, true, false},
	    {"deflate", true, true, false},
	    {"gzip;q=0", true, true, false},
	    {"*", true, true, true},
	};
	std::vector<std::string> gzipped;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.accept ? c.accept : "(none)") +
			     (c.do_gzip ? " gzip" : "") + (c.support ? " support" : ""));
		// The parameter is set before the object is fetched, so it covers the fetch as well as the
		// delivery.
		ScopedParams p([&](struct params *pp) { pp->http_gzip_support = c.support; });
		Object o;
		Fetched(o, tmpl);
		Setup s;
		s.jsons = {"{\"who\":\"world\"}"};
		s.accept = c.accept;
		s.gzip = c.do_gzip;
		// The template is 3015 bytes, so it is stored in four pieces and the rendering reaches
		// gzip over several steps.
		s.piece = 1000;
		std::unique_ptr<Task> t;
		auto d = Deliver(o, tmpl, s, &t);
		EXPECT_EQ(d.retval, 0);
		if (c.gzipped) {
			EXPECT_EQ(d.processors, (std::vector<std::string>{"ZTL", "gzip"}));
			gzipped.push_back(d.body);
			EXPECT_EQ(t->resp().Get("Content-Encoding"), "gzip");
		} else {
			EXPECT_EQ(d.processors, std::vector<std::string>{"ZTL"});
			EXPECT_EQ(d.body, want);
		}
		EXPECT_EQ(d.actions.back(), ZDP_LAST);
	}
	// Only the first and last rows expect gzip, hence two copies. Decoding waits until the loop is
	// done so that Python starts once.
	EXPECT_EQ(Gunzip(gzipped), std::vector<std::string>(2, want));
}

TEST_F(Delivery, UnrenderedDeliveries)
{
	const std::string tmpl = "A {{b}} C";
	struct Case {
		const char *name;
		std::function<void(Object &, Task &)> setup;
		bool execute;
	};
	// The delivery hook runs inside Deliver; these change the object or request first.
	Object o;
	Fetched(o, tmpl);
	{
		SCOPED_TRACE("no execute");
		Setup s;
		// The object has its flag and program, but without execute no delivery hook is set, so the
		// template itself goes out.
		s.execute = false;
		auto d = Deliver(o, tmpl, s);
		EXPECT_EQ(d.body, tmpl);
		EXPECT_TRUE(d.processors.empty());
	}
	{
		SCOPED_TRACE("disable_esi");
		Task t(ZCL_MET_DELIVER);
		o.SetBody({tmpl});
		t.SetObject(&o);
		// The request refuses processing before execute is called, and that must win over the
		// hook.
		t.request()->disable_esi = 1;
		Execute(t);
		auto d = t.Deliver();
		EXPECT_EQ(d.body, tmpl);
		EXPECT_TRUE(d.processors.empty());
	}
	{
		SCOPED_TRACE("no body");
		Object e;
		Task probe(ZCL_MET_RECV);
		ObjSetFlag(probe.worker(), e.oc(), OF_ZTLPROC, 1);
		// The flag and program are set by hand because an empty body would not compile. Each
		// temporary string lives until SetAttr returns, so the pointer holds for the call.
		e.SetAttr(OA_EXTRADATA, DirectCompile(tmpl).data(), DirectCompile(tmpl).size());
		auto d = Deliver(e, "", {});
		EXPECT_EQ(d.body, "");
		EXPECT_TRUE(d.processors.empty());
	}
	{
		SCOPED_TRACE("not compiled");
		Object plain;
		// Execute is called here, but the object was never fetched through the processor and has
		// no flag.
		auto d = Deliver(plain, tmpl, {});
		EXPECT_EQ(d.body, tmpl);
		EXPECT_TRUE(d.processors.empty());
	}
}

TEST_F(Delivery, EmptyRenderingRecordsZero)
{
	const std::string tmpl = "{{a}}";
	Object o;
	Fetched(o, tmpl);
	std::unique_ptr<Task> t;
	auto d = Deliver(o, tmpl, {}, &t);
	// With no sources the tag has nothing to print. That is a good rendering of zero bytes, so the
	// record below has no mention of errors.
	EXPECT_EQ(d.body, "");
	EXPECT_EQ(t->LogTexts(SLT_Tessel).back(), "TS bytes delivered: 0");
}

TEST_F(Delivery, FailingClientStopsTheRenderingWithErrors)
{
	// In full this would render "v-" fifty times, 100 bytes, from a 300-byte template stored in 30
	// pieces, so much of the work is still ahead when the client fails.
	std::string tmpl;
	for (int i = 0; i < 50; i++)
		tmpl += "{{a}}-";
	Object o;
	Fetched(o, tmpl);
	Setup s;
	s.jsons = {"{\"a\":\"v\"}"};
	s.piece = 10;
	s.fail_after = 5;
	std::unique_ptr<Task> t;
	auto d = Deliver(o, tmpl, s, &t);
	EXPECT_NE(d.retval, 0);
	// The bound is loose on purpose: what matters is that the rendering stopped far short of its
	// 100 bytes, not where.
	EXPECT_LT(d.body.size(), 20u);
	const std::string last = t->LogTexts(SLT_Tessel).back();
	EXPECT_EQ(last.rfind("TS bytes delivered: ", 0), 0u);
	EXPECT_NE(last.find(" with ERRORS"), std::string::npos) << last;
}

// A flag that outlived its program after a store restart: the body goes out as stored.
TEST_F(Delivery, FlagWithoutProgramDeliversUnrendered)
{
	const std::string tmpl = "A {{b}} C";
	for (bool damaged : {true, false}) {
		SCOPED_TRACE(damaged ? "damaged" : "lost");
		Object o;
		Fetched(o, tmpl);
		// The fetch leaves both flag and program; after the restart the program is then either
		// emptied or removed while the flag remains.
		o.Restart();
		if (damaged)
			o.SetAttrRaw(OA_EXTRADATA, nullptr, 0);
		else
			o.RemoveAttr(OA_EXTRADATA);
		auto d = Deliver(o, tmpl, {{"{\"b\":1}"}});
		// The delivery succeeds because the program is examined before the processor is pushed,
		// when sending the stored body is still possible.
		EXPECT_EQ(d.retval, 0);
		EXPECT_EQ(d.body, tmpl);
		EXPECT_TRUE(d.processors.empty());
	}
}

// Held at namespace scope because the callback receives nothing but the request.
const struct zdp *ztl_processor;
void PushZtl(struct req *req)
{
	(void)ZDP_Push(req, ztl_processor, nullptr);
}

// The processor itself, pushed over a damaged program, fails its delivery cleanly.
TEST_F(Delivery, ProcessorOverDamagedProgramFails)
{
	Object o;
	Fetched(o, "x{{y}}");
	o.SetAttrRaw(OA_EXTRADATA, nullptr, 0);
	o.SetBody({"x{{y}}"});
	Task t(ZCL_MET_DELIVER);
	t.SetObject(&o);
	// RTLD_NOLOAD returns a handle only if the library is already loaded, which the fixture has
	// seen to, so no second copy comes in.
	void *handle = dlopen(ZT_MODULE_TESSEL, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(handle, nullptr);
	ztl_processor = static_cast<const struct zdp *>(dlsym(handle, "ZDP_ZTL"));
	// This drops only the reference taken above. The fixture still holds the module, so the symbol
	// looked up stays valid.
	dlclose(handle);
	ASSERT_NE(ztl_processor, nullptr);
	// Installing this callback in place of calling execute skips the hook that would have turned
	// the damaged program away.
	ASSERT_EQ(ztl_util_set_zdp_cb(t.request(), PushZtl), 0);
	auto d = t.Deliver();
	EXPECT_EQ(d.retval, -1);
	EXPECT_EQ(t.LogTexts(SLT_Error), std::vector<std::string>{"Could not log aux attr"});
	EXPECT_EQ(o.AuxRefs(), 0);
}

// A stored program that is not ours (its first byte damaged) renders nothing at all: the
// delivery fails rather than send an empty body as if it were the rendering.
TEST_F(Delivery, ForeignProgramFailsTheDelivery)
{
	const std::string tmpl = "A {{b}} C";
	for (char first : {'X', '\0'}) {
		// The cast prints the byte as a number, since a NUL would be invisible in the trace.
		SCOPED_TRACE(static_cast<int>(first));
		Object o;
		Fetched(o, tmpl);
		std::string vec = *o.Attr(OA_EXTRADATA);
		// Only the first byte changes; size, remaining bytes and flag stay as stored. The program
		// is therefore present and the processor is pushed, unlike with a lost program, whose body
		// goes out unrendered.
		vec[0] = first;
		o.SetAttr(OA_EXTRADATA, vec.data(), vec.size());
		std::unique_ptr<Task> t;
		auto d = Deliver(o, tmpl, {{"{\"b\":1}"}}, &t);
		EXPECT_NE(d.retval, 0);
		EXPECT_EQ(d.body, "");
		EXPECT_EQ(t->LogTexts(SLT_Tessel).back(), "TS bytes delivered: 0 with ERRORS");
	}
}

TEST_F(Delivery, CsvSources)
{
	struct Case {
		const char *list, *prefix, *delimiter, *host;
		std::vector<std::string> urls;
	};
	// Each character of the delimiter string separates, and empty fields are dropped: ",,a;b, c,"
	// with ",;" gives a, b and " c", its space kept. With no delimiter the whole list is one URL.
	// An empty or null list adds nothing and is no failure.
	const std::vector<Case> cases = {
	    {"a,b,,c", "/data/", ",", "", {"/data/a", "/data/b", "/data/c"}},
	    {",,a;b, c,", "", ",;", "h.example", {"a", "b", " c"}},
	    {"a,b", nullptr, "", "", {"a,b"}},
	    {"", "/p/", ",", "", {}},
	    {nullptr, "/p/", ",", "", {}},
	};
	auto *csv = mod_->Fn<td_tessel_add_json_url_csv>("add_json_url_csv");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list ? c.list : "(null)");
		Task t(ZCL_MET_DELIVER);
		csv(t.ctx(), c.list, c.prefix, c.delimiter, c.host, 1);
		EXPECT_FALSE(t.failed());
		std::vector<std::string> urls;
		struct ztl_shared_json_zcl *e;
		// The macro reads the list head without a null check, so it relies on the call having made
		// the list even when no URL was added.
		TAILQ_FOREACH(e, ztl_util_get_shared_jsons(t.request()), list)
		{
			urls.push_back(e->json_url);
			EXPECT_EQ(e->json_blob, nullptr);
			EXPECT_EQ(e->is_corpix, 1u);
			// An empty host is stored as a null pointer, and EXPECT_STREQ accepts two nulls as
			// equal.
			EXPECT_STREQ(e->json_host, *c.host ? c.host : nullptr);
		}
		EXPECT_EQ(urls, c.urls);
		const auto log = t.LogTexts(SLT_Tessel);
		// The call logs one record for itself and one per URL, so an empty list still leaves a
		// record.
		ASSERT_EQ(log.size(), 1 + c.urls.size());
		for (size_t i = 0; i < c.urls.size(); i++)
			EXPECT_EQ(log[1 + i], "add_json_url_csv(): '" + c.urls[i] + "'");
	}
}

// URL sources keep their place in the lookup order; one whose URL nothing answers with
// JSON renders as missing.
TEST_F(Delivery, UrlSourceIsEmpty)
{
	const std::string tmpl = "{{#.}}[{{a}}]{{/.}}";
	Object o;
	Fetched(o, tmpl);
	Task t(ZCL_MET_DELIVER);
	o.SetBody({tmpl});
	t.SetObject(&o);
	AddJson(t, "{\"a\":1}");
	mod_->Fn<td_tessel_add_json_url>("add_json_url")(t.ctx(), "/j", "", 0);
	AddJson(t, "{\"a\":2}");
	Execute(t);
	auto d = t.Deliver();
	// The oracle takes nullopt as a source without JSON in second place, so the URL must hold its
	// position between the two texts and not be dropped.
	EXPECT_EQ(d.body, DirectRender(tmpl, {"{\"a\":1}", std::nullopt, "{\"a\":2}"}));
	EXPECT_EQ(d.body.substr(0, 3), "[1]");
	// Index 1 because the add_json before it wrote record 0.
	EXPECT_EQ(t.LogTexts(SLT_Tessel)[1], "add_json_url(): '/j', '', 0");
}

TEST_F(Delivery, OutOfWorkspace)
{
	const std::string tmpl = "{{a}}";
	Object o;
	Fetched(o, tmpl);
	{
		SCOPED_TRACE("execute");
		Task t(ZCL_MET_DELIVER);
		t.WsLeave(0);
		Execute(t);
		EXPECT_EQ(t.failures(), std::vector<std::string>{"tessel: out of WS"});
	}
	{
		SCOPED_TRACE("add_json");
		Task t(ZCL_MET_DELIVER);
		t.WsLeave(0);
		AddJson(t, "{}");
		EXPECT_EQ(t.failures(),
			  std::vector<std::string>{"tessel: ztl_add_json failed (out of WS)"});
	}
	{
		// A list the workspace cannot hold whole keeps the URLs made before room ran out.
		std::string many;
		for (int i = 0; i < 200; i++)
			many += (i > 0 ? "," : "") + std::to_string(i);
		// The prefix is 402 bytes long, so 200 URLs with their terminators need over 80000 bytes,
		// more than the task's workspace is expected to hold.
		const std::string prefix = "/" + std::string(400, 'p') + "/";
		struct Case {
			const char *name;
			std::string list;
			bool fill;
			bool some_kept;
		};
		const std::vector<Case> cases = {
		    {"no room for the list", "0,1", true, false},
		    {"room for some URLs", many, false, true},
		};
		auto *csv = mod_->Fn<td_tessel_add_json_url_csv>("add_json_url_csv");
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			Task t(ZCL_MET_DELIVER);
			if (c.fill)
				t.WsLeave(0);
			csv(t.ctx(), c.list.c_str(), prefix.c_str(), ",", "", 0);
			EXPECT_EQ(t.failures(),
				  std::vector<std::string>{
				      "tessel.add_json_url_csv ran out of workspace"});
			// With the workspace full, the list itself may never have been made.
			std::vector<std::string> urls;
			struct ztl_shared_jsons_zcl *list = ztl_util_get_shared_jsons(t.request());
			for (struct ztl_shared_json_zcl *e = list != nullptr ? TAILQ_FIRST(list)
									     : nullptr;
			     e != nullptr; e = TAILQ_NEXT(e, list))
				urls.push_back(e->json_url);
			EXPECT_EQ(!urls.empty(), c.some_kept);
			// Fewer than 200 proves that room did run out; the loop below shows that those kept
			// are the first ones of the list, whole and in order.
			EXPECT_LT(urls.size(), 200u);
			for (size_t i = 0; i < urls.size(); i++)
				EXPECT_EQ(urls[i], prefix + std::to_string(i));
		}
	}
	{
		SCOPED_TRACE("delivery hook");
		Task t(ZCL_MET_DELIVER);
		o.SetBody({tmpl});
		t.SetObject(&o);
		Execute(t);
		// The workspace is emptied only after execute has succeeded, so the failure falls in the
		// hook during Deliver. There it is logged as an error and fails the delivery, where
		// execute would have failed the task.
		t.WsLeave(0);
		auto d = t.Deliver();
		EXPECT_EQ(d.retval, -1);
		EXPECT_EQ(t.LogTexts(SLT_Error), std::vector<std::string>{"tessel: out of WS"});
		EXPECT_TRUE(d.processors.empty());
	}
	{
		SCOPED_TRACE("parse_response");
		Fetch f(ZCL_MET_BACKEND_RESPONSE);
		f.WsLeave(0);
		ParseResponse(f);
		EXPECT_EQ(f.failures(), std::vector<std::string>{"tessel: out of WS"});
	}
}

}  // namespace
