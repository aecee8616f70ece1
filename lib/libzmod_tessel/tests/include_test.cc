// Includes as sub-requests through the test host's request engine: JSON sources named by
// URL (read in place from a stored index, or parsed from the delivered body), partials
// rendered at their tag, nesting up to the depth limit, the heads sub-requests carry,
// and every reference given back after each batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessel_direct.h"
#include "zmod_tessel_if.h"
#include "zt_host.h"

namespace {

using tessel_direct::DirectCompile;
using tessel_direct::DirectIndex;
using tessel_direct::Split;
using zt::host::LogRecord;
using zt::host::Module;
using zt::host::Object;
using zt::host::Program;
using zt::host::RequestEngine;
using zt::host::ScopedParams;
using zt::host::Task;

bool Has(const std::vector<std::string> &texts, const std::string &want)
{
	for (const auto &t : texts)
		if (t == want)
			return true;
	return false;
}

std::vector<std::string> Texts(const std::vector<LogRecord> &log, enum zsl_tag_e tag)
{
	std::vector<std::string> out;
	for (const auto &r : log)
		if (r.tag == tag)
			out.push_back(r.text);
	return out;
}

// A JSON source the page names: its URL, and the host and corpix flag it is named with.
struct Source {
	std::string url;
	std::string host = "";
	bool corpix = false;
};

class Includes : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string error;
		mod_ = Module::Load(ZT_MODULE_TESSEL, "tessel", &error);
		ASSERT_NE(mod_, nullptr) << error;
		program_ = std::make_unique<Program>();
		program_->Import(*mod_);
		ASSERT_EQ(program_->Load(), 0);
		engine_ = std::make_unique<RequestEngine>();
	}

	// `o` holds `tmpl` as a compiled template, delivered in pieces of `piece` bytes.
	static void Template(Object &o, const std::string &tmpl, size_t piece = 1 << 20)
	{
		const std::string vec = DirectCompile(tmpl);
		ASSERT_FALSE(vec.empty()) << tmpl;
		o.SetAttr(OA_EXTRADATA, vec.data(), vec.size());
		o.SetFlag(OF_ZTLPROC, true);
		o.SetBody(Split(tmpl, piece));
	}
	// `o`'s body is `body`; its stored index (when given) is that of `indexed`.
	static void Json(Object &o, const std::string &body,
			 const std::optional<std::string> &indexed = std::nullopt,
			 enum obj_attr attr = OA_JSONDATA)
	{
		o.SetBody({body});
		if (!indexed)
			return;
		const std::string index = DirectIndex(*indexed);
		o.SetAttr(attr, index.data(), index.size());
		if (attr == OA_JSONDATA)
			o.SetFlag(OF_JSONPROC, true);
	}

	// A client request for the page, with the sources named in order, rendered.
	Task::Delivery Render(Object &page, const std::vector<Source> &sources,
			      std::unique_ptr<Task> *keep = nullptr,
			      const std::function<void(Task &)> &client = {})
	{
		auto t = std::make_unique<Task>(ZCL_MET_DELIVER, Task::kDefaultWorkspace,
						program_.get());
		t->req().SetFirstLine("GET /page HTTP/1.1");
		t->req().Add("Host: client.example");
		if (client)
			client(*t);
		t->Received();
		for (const auto &s : sources)
			mod_->Fn<td_tessel_add_json_url>("add_json_url")(t->ctx(), s.url.c_str(),
									 s.host.c_str(), s.corpix);
		mod_->Fn<td_tessel_execute>("execute")(t->ctx(), false);
		t->SetObject(&page);
		EXPECT_FALSE(t->failed());
		Task::Delivery d = t->Deliver();
		ExpectBalanced(*t);
		if (keep != nullptr)
			*keep = std::move(t);
		return d;
	}

	// After a batch nothing is held: sub-requests, session references, object,
	// attribute and mapping references, program references.
	void ExpectBalanced(Task &t)
	{
		EXPECT_EQ(RequestEngine::LiveRequests(), 0);
		EXPECT_EQ(RequestEngine::SessionRefs(t.session()), 0);
		EXPECT_EQ(program_->ZclRefs(), 0);
		for (Object *o : objects_) {
			EXPECT_EQ(o->ObjectRefs(), 0);
			EXPECT_EQ(o->AttrRefs(), 0);
			EXPECT_EQ(o->AuxRefs(), 0);
			EXPECT_EQ(o->BocRefs(), 0);
		}
	}
	void Put(const std::string &url, Object &o)
	{
		engine_->Put(url, &o);
		objects_.push_back(&o);
	}
	// The log of the latest sub-request for `url`.
	std::vector<std::string> SubLog(const std::string &url, enum zsl_tag_e tag) const
	{
		const auto logs = engine_->EndedLogs();
		for (auto it = logs.rbegin(); it != logs.rend(); ++it)
			if (it->url == url)
				return Texts(it->records, tag);
		ADD_FAILURE() << "no sub-request for " << url;
		return {};
	}

	std::unique_ptr<Module> mod_;
	std::unique_ptr<Program> program_;
	std::unique_ptr<RequestEngine> engine_;
	std::vector<Object *> objects_;
};

std::string StateOf(const std::string &text)
{
	return std::to_string(static_cast<unsigned char>(DirectIndex(text)[4]));
}

// Each way a JSON source's object can hold (or fail to hold) its document. The body and
// the stored index differ, so the rendering tells which one was read.
TEST_F(Includes, JsonSources)
{
	const std::string body = R"({"a":"body"})";
	const std::string stored = R"({"a":"index"})";
	struct Case {
		const char *name;
		std::function<void(Object &)> setup;
		bool corpix;
		std::string want;
		std::vector<std::string> tessel_log;  // on the sub-request, in this order
		std::vector<std::string> error_log;
	};
	const std::string stored_len = std::to_string(DirectIndex(stored).size());
	std::string damaged = DirectIndex(stored);
	damaged[0] ^= 1;
	const std::vector<Case> cases = {
	    {"stored index",
	     [&](Object &o) { Json(o, body, stored); },
	     false,
	     "[index]",
	     {"JSON storage load bytes: " + stored_len},
	     {}},
	    {"no index: body parsed",
	     [&](Object &o) { Json(o, body); },
	     false,
	     "[body]",
	     {"JSON storage index not found",
	      "JSON delivery token bytes: " + std::to_string(DirectIndex(body).size())},
	     {}},
	    {"index without its flag",
	     [&](Object &o) {
		     Json(o, body, stored);
		     o.SetFlag(OF_JSONPROC, false);
	     },
	     false,
	     "[body]",
	     {"JSON storage index not found",
	      "JSON delivery token bytes: " + std::to_string(DirectIndex(body).size())},
	     {}},
	    {"body not JSON",
	     [&](Object &o) { Json(o, "<html>"); },
	     false,
	     "[]",
	     {"JSON storage index not found",
	      "JSON delivery parse error (" + StateOf("<html>") + ")"},
	     {}},
	    {"empty body",
	     [&](Object &o) { Json(o, ""); },
	     false,
	     "[]",
	     {"JSON storage index not found", "JSON delivery parse error (" + StateOf("") + ")"},
	     {}},
	    {"corpix capture",
	     [&](Object &o) { Json(o, body, stored, OA_CORPIXDATA); },
	     true,
	     "[index]",
	     {"JSON storage load bytes: " + stored_len},
	     {}},
	    {"corpix without capture",
	     [&](Object &o) { Json(o, body, stored); },
	     true,
	     "[body]",
	     {"JSON storage index not found",
	      "JSON delivery token bytes: " + std::to_string(DirectIndex(body).size())},
	     {}},
	    {"uncacheable JSON",
	     [&](Object &o) {
		     Json(o, body, stored);
		     o.SetCoreFlag(OC_F_HFM, true);
	     },
	     false,
	     "[body]",
	     {"JSON storage is uncacheable, skipping",
	      "JSON delivery token bytes: " + std::to_string(DirectIndex(body).size())},
	     {}},
	    {"uncacheable corpix",
	     [&](Object &o) {
		     Json(o, body, stored, OA_CORPIXDATA);
		     o.SetCoreFlag(OC_F_HFM, true);
	     },
	     true,
	     "[]",
	     {},
	     {"CORPIX storage is uncacheable"}},
	    {"damaged index",
	     [&](Object &o) {
		     Json(o, body);
		     o.SetAttr(OA_JSONDATA, damaged.data(), damaged.size());
		     o.SetFlag(OF_JSONPROC, true);
	     },
	     false,
	     "[]",
	     {"JSON storage load error"},
	     {}},
	    {"index without bytes",
	     [&](Object &o) {
		     Json(o, body);
		     o.SetAttrRaw(OA_JSONDATA, nullptr, 0);
		     o.SetFlag(OF_JSONPROC, true);
	     },
	     false,
	     "[]",
	     {"JSON storage load error"},
	     {}},
	    // A host maps attributes wherever they lie: the index is read where it is.
	    {"misaligned index",
	     [&](Object &o) {
		     Json(o, body);
		     const std::string index = DirectIndex(stored);
		     o.SetAttrAt(OA_JSONDATA, index.data(), index.size(), 3);
		     o.SetFlag(OF_JSONPROC, true);
	     },
	     false,
	     "[index]",
	     {"JSON storage load bytes: " + stored_len},
	     {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		objects_.clear();
		Object page, doc;
		Template(page, "[{{a}}]");
		c.setup(doc);
		Put("/doc", doc);
		objects_.push_back(&page);
		std::unique_ptr<Task> t;
		auto d = Render(page, {{"/doc", "", c.corpix}}, &t);
		EXPECT_EQ(d.retval, 0);
		EXPECT_EQ(d.body, c.want);
		std::vector<std::string> tessel;
		for (const auto &s : SubLog("/doc", SLT_Tessel))
			if (s.rfind("JSON ", 0) == 0)
				tessel.push_back(s);
		EXPECT_EQ(tessel, c.tessel_log);
		EXPECT_EQ(SubLog("/doc", SLT_Error), c.error_log);
		EXPECT_TRUE(Has(t->LogTexts(SLT_Tessel), "Include: '/doc' (JSON)"));
		EXPECT_FALSE(doc.abandoned());
	}
}

// A private object read in place is abandoned when the includer lets it go.
TEST_F(Includes, PrivateStoredIndexIsAbandoned)
{
	Object page, doc;
	Template(page, "[{{a}}]");
	Json(doc, "{}", R"({"a":1})");
	doc.SetCoreFlag(OC_F_PRIVATE, true);
	Put("/doc", doc);
	EXPECT_EQ(Render(page, {{"/doc"}}).body, "[1]");
	EXPECT_TRUE(doc.abandoned());
}

// Sources keep the order the program named them in, whatever order their sub-requests
// finish in: the first waits for its object, which another thread completes later.
TEST_F(Includes, OrderOfSourcesIsTheOrderNamed)
{
	Object page, first, second;
	Template(page, "{{#.}}<{{a}}>{{/.}}");
	Json(first, R"({"a":1})", R"({"a":1})");
	Json(second, R"({"a":2})");
	first.StartBusy();
	Put("/first", first);
	Put("/second", second);
	objects_.push_back(&page);
	std::thread completer([&] {
		engine_->WaitParked("/first", 1);
		EXPECT_EQ(engine_->Complete("/first"), 1u);
	});
	std::unique_ptr<Task> t;
	auto d = Render(page, {{"/first"}, {"/second"}}, &t);
	completer.join();
	EXPECT_EQ(d.body, "<1><2>");
	std::vector<std::string> urls;
	for (const auto &s : engine_->SeenRequests())
		urls.push_back(s.url);
	EXPECT_EQ(urls, (std::vector<std::string>{"/first", "/second"}));
	// Both ended in creation order, after the parked one was waited for.
	std::vector<std::string> ended;
	for (const auto &l : engine_->EndedLogs())
		ended.push_back(l.url);
	EXPECT_EQ(ended, (std::vector<std::string>{"/first", "/second"}));
	const auto steps = engine_->StepRecords();
	EXPECT_TRUE(Has(steps, "TaskSwitch 30 /first"));
	EXPECT_TRUE(Has(steps, "TaskSwitch 31 /first"));
	EXPECT_TRUE(Has(steps, "Enter 31 /first"));
	EXPECT_FALSE(Has(steps, "TaskSwitch 31 /second"));
	EXPECT_EQ(t->LogTexts(SLT_Link).size(), 2u);
	EXPECT_EQ(SubLog("/first", SLT_Begin).size(), 1u);
	EXPECT_EQ(RequestEngine::CurrentRequest(), t->request());
	EXPECT_EQ(RequestEngine::Charged(), 2);
}

TEST_F(Includes, WaitingIsLoggedWithTheDebugBit)
{
	for (bool bit : {false, true}) {
		SCOPED_TRACE(bit);
		objects_.clear();
		ScopedParams p([&](struct params *pp) {
			pp->debug_bits[DBG_WAITINGLIST / 8] = bit ? 1 << (DBG_WAITINGLIST % 8) : 0;
		});
		zt::host::ClearGlobalLog();
		Object page, doc;
		Template(page, "{{a}}");
		Json(doc, R"({"a":"x"})");
		doc.StartBusy();
		Put("/doc", doc);
		std::thread completer([&] {
			engine_->WaitParked("/doc", 1);
			engine_->Complete("/doc");
		});
		EXPECT_EQ(Render(page, {{"/doc"}}).body, "x");
		completer.join();
		EXPECT_EQ(Has(Texts(zt::host::GlobalLog(), SLT_Debug), "waiting for ESI"), bit);
	}
}

// A partial tag inside a loop: one sub-request per pass, each rendered at its place
// with the includer's documents in the loop's context.
TEST_F(Includes, PartialInALoop)
{
	Object page, partial;
	Template(page, "{{#l}}<{{>/p}}>{{/l}}!", 3);
	Template(partial, "n={{n}}");
	Put("/p", partial);
	objects_.push_back(&page);
	// Sources given as text: the partial reads them too.
	std::unique_ptr<Task> t2 =
	    std::make_unique<Task>(ZCL_MET_DELIVER, Task::kDefaultWorkspace, program_.get());
	t2->Received();
	mod_->Fn<td_tessel_add_json>("add_json")(t2->ctx(), R"({"l":[{"n":1},{"n":2},{"n":3}]})");
	mod_->Fn<td_tessel_execute>("execute")(t2->ctx(), false);
	t2->SetObject(&page);
	auto d2 = t2->Deliver();
	ExpectBalanced(*t2);
	EXPECT_EQ(d2.retval, 0);
	EXPECT_EQ(d2.body, "<n=1><n=2><n=3>!");
	size_t partials = 0;
	for (const auto &s : engine_->SeenRequests())
		partials += s.url == "/p";
	EXPECT_EQ(partials, 3u);
	// The partial's end does not end the page's delivery.
	EXPECT_EQ(d2.actions.back(), ZDP_LAST);
	EXPECT_EQ(std::count(d2.actions.begin(), d2.actions.end(), ZDP_LAST), 1);
	EXPECT_EQ(t2->request()->res_mode & 0x20, 0u);
}

// A partial's bytes reach the client past the page's output callback: a client that
// fails while a partial is delivered stops the page's rendering as a failure of its own
// output does, so no later partial is requested and the fini record tells the error.
TEST_F(Includes, ClientFailingInAPartialStopsTheRendering)
{
	Object page, partial;
	Template(page, "{{#l}}{{>/p}}{{/l}}");
	// The client takes the first piece and fails at the second.
	partial.SetBody({std::string(60, 'x'), std::string(40, 'y')});
	Put("/p", partial);
	objects_.push_back(&page);
	auto t = std::make_unique<Task>(ZCL_MET_DELIVER, Task::kDefaultWorkspace, program_.get());
	t->Received();
	mod_->Fn<td_tessel_add_json>("add_json")(t->ctx(), R"({"l":[1,2,3]})");
	mod_->Fn<td_tessel_execute>("execute")(t->ctx(), false);
	t->SetObject(&page);
	const auto d = t->Deliver(50);
	ExpectBalanced(*t);
	EXPECT_NE(d.retval, 0);
	EXPECT_EQ(d.body, std::string(60, 'x'));
	EXPECT_EQ(engine_->SeenRequests().size(), 1u);
	EXPECT_EQ(t->LogTexts(SLT_Tessel).back(), "TS bytes delivered: 0 with ERRORS");
}

// A plain partial (no template) is delivered as stored; each level is one deeper.
TEST_F(Includes, NestedPartialsUpToTheDepthLimit)
{
	struct Case {
		unsigned max_depth;
		std::string want;
		uint64_t refused;
	};
	const std::vector<Case> cases = {
	    {0, "[]", 1},
	    {1, "[a()b]", 1},
	    {2, "[a(Z)b]", 0},
	    {3, "[a(Z)b]", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.max_depth);
		objects_.clear();
		ScopedParams p([&](struct params *pp) { pp->max_esi_depth = c.max_depth; });
		Object page, outer, inner;
		Template(page, "[{{>/outer}}]");
		Template(outer, "a({{>/inner}})b");
		inner.SetBody({"Z"});
		Put("/outer", outer);
		Put("/inner", inner);
		objects_.push_back(&page);
		const uint64_t before = ZSC_C_main->esi_maxdepth;
		std::unique_ptr<Task> t;
		auto d = Render(page, {}, &t);
		EXPECT_EQ(d.body, c.want);
		EXPECT_EQ(ZSC_C_main->esi_maxdepth - before, c.refused);
		const std::vector<std::string> refusal = {
		    "ESI: hit max_esi_depth for include /inner"};
		if (c.max_depth == 1) {
			EXPECT_EQ(SubLog("/outer", SLT_Error), refusal);
		}
		if (c.max_depth == 0) {
			EXPECT_EQ(
			    t->LogTexts(SLT_Error),
			    std::vector<std::string>{"ESI: hit max_esi_depth for include /outer"});
		}
		for (const auto &s : engine_->SeenRequests())
			EXPECT_EQ(s.esi_level, s.url == "/outer" ? 1u : 2u) << s.url;
	}
}

// A JSON source refused at the depth limit stays empty; its host is named in the record.
TEST_F(Includes, JsonSourceAtTheDepthLimit)
{
	ScopedParams p([](struct params *pp) { pp->max_esi_depth = 0; });
	Object page;
	Template(page, "[{{a}}]");
	objects_.push_back(&page);
	std::unique_ptr<Task> t;
	EXPECT_EQ(Render(page, {{"/doc", "h.example"}}, &t).body, "[]");
	EXPECT_EQ(t->LogTexts(SLT_Error),
		  std::vector<std::string>{"ESI: hit max_esi_depth for include h.example/doc"});
	EXPECT_TRUE(engine_->SeenRequests().empty());
}

// What every sub-request asks for: the includer's head as received, re-aimed at the
// source.
TEST_F(Includes, SubRequestHeads)
{
	struct Case {
		std::string src, host;
		std::string url, want_host;
	};
	const std::vector<Case> cases = {
	    {"https://a.example/x/y", "", "/x/y", "a.example"},
	    {"https://a.example", "", "https://a.example", "client.example"},
	    {"http://b.example:8080/p?q=1", "", "/p?q=1", "b.example:8080"},
	    {"http://c.example/", "", "/", "c.example"},
	    {"/plain", "json.example", "/plain", "json.example"},
	    {"/plain", "", "/plain", "client.example"},
	    {"https://a.example/x", "json.example", "/x", "a.example"},
	    {"ftp://d.example/x", "", "ftp://d.example/x", "client.example"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.src);
		objects_.clear();
		RequestEngine::Seen seen;
		engine_->OnRecv([&](struct req *req, Task &) {
			seen.url = "";
			const char *v = nullptr;
			ASSERT_NE(http_GetHdr(req->http, "\013ts-partial:", &v), 0);
			EXPECT_EQ(std::string(v), c.src);
			ASSERT_NE(http_GetHdr(req->http, H_Host, &v), 0);
			EXPECT_EQ(std::string(v), c.want_host);
			for (const char *gone : {H_If_Modified_Since, "\016If-None-Match:", H_Range,
						 H_Accept_Encoding, H_Content_Length})
				EXPECT_EQ(http_GetHdr(req->http, gone, nullptr), 0) << gone + 1;
			EXPECT_TRUE(http_HdrIs(req->http, H_Cookie, "c=1"));
			EXPECT_TRUE(http_HdrIs(req->http, H_Authorization, "Basic x"));
			EXPECT_EQ(req->esi_level, 1u);
			EXPECT_EQ(req->req_body_status, REQ_BODY_NONE);
			EXPECT_NE(req->vxid & 0x40000000u, 0u);
		});
		Object page;
		Template(page, "{{a}}");
		objects_.push_back(&page);
		Render(page, {{c.src, c.host}}, nullptr, [](Task &t) {
			t.req().SetFirstLine("POST /page HTTP/1.0");
			for (const char *line :
			     {"Cookie: c=1", "Authorization: Basic x", "If-Modified-Since: x",
			      "If-None-Match: \"e\"", "Range: bytes=0-1", "Accept-Encoding: gzip",
			      "Content-Length: 5"})
				t.req().Add(line);
		});
		const auto all = engine_->SeenRequests();
		ASSERT_EQ(all.size(), 1u);
		EXPECT_EQ(all[0].url, c.url);
		EXPECT_EQ(all[0].slots[HTTP_HDR_METHOD], "GET");
		EXPECT_EQ(all[0].slots[HTTP_HDR_PROTO], "HTTP/1.1");
		engine_ = nullptr;
		engine_ = std::make_unique<RequestEngine>();
	}
}

// An authority too long for the sub-request's workspace cannot become its Host: the
// source is then asked for whole, never as its path at the client's own host.
TEST_F(Includes, AuthorityBeyondTheWorkspace)
{
	struct Case {
		size_t authority_len;
		bool fits;
	};
	// "ts-partial:" takes the source's room first; then the authority's copy, and then
	// the Host line made of it, each fail from some length on.
	for (const Case &c : {Case{1000, true}, Case{27000, false}, Case{40000, false},
			      Case{2 * Task::kDefaultWorkspace, false}}) {
		SCOPED_TRACE(c.authority_len);
		objects_.clear();
		const std::string authority(c.authority_len, 'a');
		const std::string src = "https://" + authority + "/doc";
		std::string url, host;
		engine_->OnRecv([&](struct req *req, Task &) {
			url = req->http->hd[HTTP_HDR_URL].b;
			const char *v = nullptr;
			if (http_GetHdr(req->http, H_Host, &v) != 0)
				host = v;
		});
		Object page;
		Template(page, "[{{a}}]");
		objects_.push_back(&page);
		EXPECT_EQ(Render(page, {{src}}).body, "[]");
		// The texts are long: compare them without printing them.
		if (c.fits) {
			EXPECT_EQ(url, "/doc");
			EXPECT_TRUE(host == authority) << host.substr(0, 40);
		} else {
			EXPECT_TRUE(url == src) << url.substr(0, 40);
			EXPECT_FALSE(host == authority) << host.substr(0, 40);
		}
		engine_ = nullptr;
		engine_ = std::make_unique<RequestEngine>();
	}
}

// A source or host with a control byte would carry it into the sub-request's request
// line and headers, where a line break starts a line of its own: such an include is
// refused and renders nothing, as a missing one does.
TEST_F(Includes, ControlBytesInSourcesAreRefused)
{
	struct Case {
		const char *name;
		std::string tmpl;  // the page, with a partial tag or a JSON lookup
		Source json;       // a JSON source, when its URL is not empty
		bool refused;
	};
	const std::vector<Case> cases = {
	    {"plain partial", "<{{>/p}}>", {""}, false},
	    {"partial with CR LF", "<{{>/p\r\nX-Injected: 1}}>", {""}, true},
	    {"partial with LF", "<{{>/p\nX-Injected: 1}}>", {""}, true},
	    {"partial with DEL", "<{{>/p\x7f}}>", {""}, true},
	    {"plain JSON source", "<{{a}}>", {"/doc"}, false},
	    {"JSON source with CR LF", "<{{a}}>", {"/doc\r\nX-Injected: 1"}, true},
	    {"JSON host with CR LF", "<{{a}}>", {"/doc", "h.example\r\nX-Injected: 1"}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		objects_.clear();
		Object page, partial, doc;
		Template(page, c.tmpl);
		partial.SetBody({"P"});
		Json(doc, R"({"a":"D"})");
		Put("/p", partial);
		Put("/doc", doc);
		objects_.push_back(&page);
		std::vector<Source> sources;
		if (!c.json.url.empty())
			sources.push_back(c.json);
		std::unique_ptr<Task> t;
		const auto d = Render(page, sources, &t);
		EXPECT_EQ(d.retval, 0);
		if (c.refused) {
			EXPECT_EQ(d.body, "<>");
			EXPECT_TRUE(engine_->SeenRequests().empty());
			EXPECT_EQ(
			    t->LogTexts(SLT_Error),
			    std::vector<std::string>{"Include: control byte in source refused"});
		} else {
			EXPECT_EQ(d.body, c.json.url.empty() ? "<P>" : "<D>");
			EXPECT_EQ(engine_->SeenRequests().size(), 1u);
		}
		engine_ = nullptr;
		engine_ = std::make_unique<RequestEngine>();
	}
}

// A partial stored in pieces arrives whole at its tag; a missing one renders nothing.
TEST_F(Includes, PlainPartials)
{
	Object page, partial;
	Template(page, "<{{>/p}}|{{>/missing}}>");
	partial.SetBody({"abc", "", "de"});
	Put("/p", partial);
	objects_.push_back(&page);
	// A sub-request's subroutines are its own: the includer's record of them comes back.
	engine_->OnRecv([](struct req *req, Task &) { req->wrk->seen_methods = ~0u; });
	unsigned before = 0;
	std::unique_ptr<Task> t;
	auto d = Render(page, {}, &t, [&](Task &c) { before = c.worker()->seen_methods; });
	EXPECT_EQ(d.body, "<abcde|>");
	EXPECT_EQ(t->worker()->seen_methods, before);
	EXPECT_NE(before, ~0u);
}

class IncludesDeathTest : public Includes {};

TEST_F(IncludesDeathTest, HostContractBreaches)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char *name;
		RequestEngine::Fault fault;
		const char *message;
	};
	const std::vector<Case> cases = {
	    {"first run finishes", RequestEngine::Fault::kFirstRunFinishes,
	     "a sub-request's first run disembarks"},
	    {"second run disembarks", RequestEngine::Fault::kSecondRunDisembarks,
	     "a delivered sub-request finishes"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto breach = [&] {
			Object page;
			Object doc;
			Template(page, "{{a}}");
			Json(doc, "{}");
			Put("/doc", doc);
			engine_->SetFault(c.fault);
			Render(page, {Source{"/doc", "", false}});
		};
		EXPECT_DEATH(breach(), c.message);
	}
	// A re-embark of a request that is not one of the set's.
	auto stranger = [&] {
		Object page;
		Object doc;
		Template(page, "{{a}}");
		Json(doc, "{}");
		Put("/doc", doc);
		engine_->OnRecv([](struct req *req, Task &) {
			Task other(ZCL_MET_RECV);
			other.request()->transport_priv = req->transport_priv;
			req->transport->reembark(other.request());
		});
		Render(page, {Source{"/doc", "", false}});
	};
	EXPECT_DEATH(stranger(), "a re-embarked request is one of the set's");
}

}  // namespace
