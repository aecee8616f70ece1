// The dyn_probe object: its settings rules, the main probe, custom probes made once per
// request text and shared afterwards, and what a request-derived text may not do.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils_fixture.h"

namespace {

using utils_test::Fn;
using utils_test::NewFailure;
using zt::host::Task;

// Constructor arguments; an unset one is left out.
struct Args {
	// The tests fill this struct with designated initializers, which C++ accepts only in
	// declaration order, so reordering these members breaks them. A set but empty text still
	// counts as given: {.url = ""} reaches the constructor with its valid flag on.
	std::optional<const char *> url = std::nullopt, request = std::nullopt;
	std::optional<bool> tcponly = std::nullopt;
	std::optional<long> expected_response = std::nullopt;
	std::optional<double> timeout = std::nullopt, interval = std::nullopt;
	std::optional<long> initial = std::nullopt, window = std::nullopt, threshold = std::nullopt;
	std::optional<bool> expect_close = std::nullopt;
};

// Only the text pointers are copied, not the texts, so the strings behind Args must outlive the
// constructor call that uses the result.
struct zmod_dyn_probe__init_arg Lower(const Args &a)
{
	struct zmod_dyn_probe__init_arg x = {};
// Sets the valid flag and, only when the option holds a value, the field itself; an unset field
// keeps the zero from the initializer above. It relies on the same member name in Args and in the
// C struct.
#define ZT_ARG(f)                                                                                  \
	x.valid_##f = a.f.has_value();                                                             \
	if (a.f)                                                                                   \
		x.f = *a.f;
	ZT_ARG(url)
	ZT_ARG(request)
	ZT_ARG(tcponly)
	ZT_ARG(expected_response)
	ZT_ARG(timeout)
	ZT_ARG(interval)
	ZT_ARG(initial)
	ZT_ARG(window)
	ZT_ARG(threshold)
	ZT_ARG(expect_close)
#undef ZT_ARG
	return x;
}

// An object made in a zcl_init task; the destructor runs at the end of the scope.
class Probe {
public:
	explicit Probe(const Args &a) : task_(ZCL_MET_INIT)
	{
		struct zmod_dyn_probe__init_arg x = Lower(a);
		// dp_ is already null when this runs, because member initializers come before the
		// constructor body. Refused settings must leave it null, which is what the tests check.
		Fn<td_utils_dyn_probe__init>("dyn_probe__init")(task_.ctx(), &dp_, "probe", &x);
	}
	// Runs for refused settings too, where fini is handed a pointer to a null dp_. task_ is still
	// alive at this point, as members are destroyed after the destructor body.
	~Probe() { Fn<td_utils_dyn_probe__fini>("dyn_probe__fini")(&dp_); }
	struct zmod_utils_dyn_probe *dp() const { return dp_; }
	std::string failure() const { return NewFailure(task_, 0); }
	ZCL_PROBE Main(Task &t) const
	{
		return Fn<td_utils_dyn_probe_probe>("dyn_probe_probe")(t.ctx(), dp_);
	}
	// Element i of h fills header i+1. nullopt clears the valid flag, while "" is passed as a
	// given but empty header, so both ways of having no header can be tested.
	ZCL_PROBE Custom(Task &t, const char *url,
			 const std::vector<std::optional<const char *>> &h = {}) const
	{
		struct zmod_dyn_probe_probe_custom_arg a = {};
		a.url = url;
		// This array and the one below are walked with one index, so both must list the headers in
		// the same order.
		const char **fields[] = {&a.header1, &a.header2, &a.header3, &a.header4,
					 &a.header5, &a.header6, &a.header7, &a.header8,
					 &a.header9, &a.header10};
		char *valid[] = {&a.valid_header1, &a.valid_header2, &a.valid_header3,
				 &a.valid_header4, &a.valid_header5, &a.valid_header6,
				 &a.valid_header7, &a.valid_header8, &a.valid_header9,
				 &a.valid_header10};
		// Places beyond the end of h stay zero, that is, not given; elements past the tenth are
		// ignored.
		for (size_t i = 0; i < h.size() && i < 10; i++) {
			*valid[i] = h[i].has_value();
			*fields[i] = h[i].value_or(nullptr);
		}
		return Fn<td_utils_dyn_probe_probe_custom>("dyn_probe_probe_custom")(t.ctx(), dp_,
										     &a);
	}

private:
	Task task_;
	struct zmod_utils_dyn_probe *dp_ = nullptr;
};

TEST(DynProbe, SettingsRulesInOrder)
{
	// Rows that break two rules pin down which one answers. Window 64 with threshold 65 breaks
	// both the range and the "window smaller" rule, and the range error wins; timeout -1 with
	// interval -1 reports the interval. A threshold of 0 counts as none, and a lone threshold of 1
	// is compared with a window of 0.
	struct Row {
		Args args;
		const char *error;  // nullptr: made
	} rows[] = {
	    {{}, "missing url, request, or tcponly"},
	    {{.url = ""}, "missing url, request, or tcponly"},
	    {{.url = "/a", .request = "GET / HTTP/1.1\r\n\r\n"}, "both url and request specified"},
	    {{.url = "/a", .request = "R", .tcponly = true}, "both url and request specified"},
	    {{.url = "/a", .tcponly = true}, "both url and tcponly specified"},
	    {{.request = "R", .tcponly = true}, "both request and tcponly specified"},
	    {{.tcponly = true}, "both tcponly and expected_response specified"},
	    {{.tcponly = true, .window = 99}, "both tcponly and expected_response specified"},
	    {{.url = "/a", .window = 8}, "window specified without threshold"},
	    {{.url = "/a", .window = 8, .threshold = 0}, "window specified without threshold"},
	    {{.url = "/a", .window = -1, .threshold = 1}, "window must be between 0 and 64"},
	    {{.url = "/a", .window = 65, .threshold = 1}, "window must be between 0 and 64"},
	    {{.url = "/a", .window = 64, .threshold = 64}, nullptr},
	    {{.url = "/a", .window = 64, .threshold = 65}, "threshold must be between 0 and 64"},
	    {{.url = "/a", .threshold = -1}, "threshold must be between 0 and 64"},
	    {{.url = "/a", .window = 3, .threshold = 5}, "window smaller than threshold"},
	    {{.url = "/a", .threshold = 1}, "window smaller than threshold"},
	    {{.url = "/a", .expected_response = 99},
	     "expected_response must be between 100 and 999"},
	    {{.url = "/a", .expected_response = 100}, nullptr},
	    {{.url = "/a", .expected_response = 999}, nullptr},
	    {{.url = "/a", .expected_response = 1000},
	     "expected_response must be between 100 and 999"},
	    {{.url = "/a", .expected_response = -200},
	     "expected_response must be between 100 and 999"},
	    {{.url = "/a", .interval = -0.5}, "interval was less than 0"},
	    {{.url = "/a", .timeout = -1, .interval = -1}, "interval was less than 0"},
	    {{.url = "/a", .timeout = -1}, "timeout was less than 0"},
	    {{.url = "/a", .initial = -1}, "initial was less than 0"},
	    {{.url = "/a", .timeout = -1, .initial = -1}, "timeout was less than 0"},
	    {{.request = "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"}, nullptr},
	    {{.url = "/health"}, nullptr},
	};
	for (const Row &r : rows) {
		// Each row gets its own object and task, so the failure text read below cannot come from
		// an earlier row.
		Probe p(r.args);
		if (r.error == nullptr) {
			EXPECT_NE(p.dp(), nullptr);
			EXPECT_EQ(p.failure(), "");
		} else {
			EXPECT_EQ(p.dp(), nullptr) << r.error;
			EXPECT_EQ(p.failure(), std::string("dyn_probe: Error, ") + r.error);
		}
	}
}

TEST(DynProbe, MainProbeRecord)
{
	Probe p({.url = "/health",
		 .timeout = 2.5,
		 .interval = 5,
		 .initial = 2,
		 .window = 8,
		 .threshold = 3,
		 .expect_close = true});
	ASSERT_NE(p.dp(), nullptr);
	// The record is fetched from another task than the one that made the object: it belongs to the
	// object, not to a task.
	Task t(ZCL_MET_RECV);
	ZCL_PROBE m = p.Main(t);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->magic, static_cast<unsigned>(ZRT_BACKEND_PROBE_MAGIC));
	EXPECT_STREQ(m->url, "/health");
	EXPECT_EQ(m->request, nullptr);
	// No status was given above, so 200 is the default.
	EXPECT_EQ(m->exp_status, 200u);
	EXPECT_EQ(m->timeout, 2.5);
	EXPECT_EQ(m->interval, 5);
	EXPECT_EQ(m->initial, 2u);
	EXPECT_EQ(m->window, 8u);
	EXPECT_EQ(m->threshold, 3u);
	EXPECT_EQ(m->exp_close, 1u);
	EXPECT_EQ(m->tcponly, 0u);
	// Pointer equality: repeated calls return the one main record, not an equal copy.
	EXPECT_EQ(p.Main(t), m);

	Probe r({.request = "GET / HTTP/1.0\r\n\r\n", .expected_response = 204});
	ZCL_PROBE rm = r.Main(t);
	EXPECT_EQ(rm->url, nullptr);
	EXPECT_STREQ(rm->request, "GET / HTTP/1.0\r\n\r\n");
	EXPECT_EQ(rm->exp_status, 204u);
	// Omitted times are recorded as 0, unlike the omitted status, which becomes 200.
	EXPECT_EQ(rm->timeout, 0);
	EXPECT_EQ(rm->interval, 0);
}

TEST(DynProbe, CustomRequestTextAndSharing)
{
	// The status differs from the default 200 and the times from 0, so a custom record that did
	// not take over the main settings would show below.
	Probe p({.url = "/",
		 .expected_response = 301,
		 .timeout = 1,
		 .interval = 2,
		 .initial = 1,
		 .window = 5,
		 .threshold = 4,
		 .expect_close = true});
	Task t(ZCL_MET_RECV);
	ZCL_PROBE c = p.Custom(t, "/health", {"Host: a.example"});
	// A custom call that cannot make an entry returns the main probe, not null, so differing from
	// it is the sign of success.
	ASSERT_NE(c, p.Main(t));
	EXPECT_STREQ(c->request, "GET /health HTTP/1.1\r\nHost: a.example\r\n\r\n");
	EXPECT_EQ(c->url, nullptr);
	EXPECT_EQ(c->exp_status, 301u);
	EXPECT_EQ(c->timeout, 1);
	EXPECT_EQ(c->interval, 2);
	EXPECT_EQ(c->initial, 1u);
	EXPECT_EQ(c->window, 5u);
	EXPECT_EQ(c->threshold, 4u);
	EXPECT_EQ(c->exp_close, 1u);
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log),
		  std::vector<std::string>{"dyn_probe: Created new probe"});

	// Same arguments, another task: the same record.
	Task t2(ZCL_MET_BACKEND_FETCH);
	EXPECT_EQ(p.Custom(t2, "/health", {"Host: a.example"}), c);
	EXPECT_EQ(t2.LogTexts(SLT_ZCL_Log),
		  std::vector<std::string>{"dyn_probe: Reused custom probe"});
	// Headers left out or empty add nothing; their places do not count.
	EXPECT_EQ(p.Custom(t2, "/health", {std::nullopt, "", "Host: a.example", std::nullopt}), c);

	// Order matters, and every one of the ten headers goes in.
	ZCL_PROBE ab = p.Custom(t, "/h", {"A: 1", "B: 2"});
	ZCL_PROBE ba = p.Custom(t, "/h", {"B: 2", "A: 1"});
	EXPECT_NE(ab, ba);
	EXPECT_STREQ(ba->request, "GET /h HTTP/1.1\r\nB: 2\r\nA: 1\r\n\r\n");
	// Each header has its own name and value, so a dropped, doubled or swapped place changes the
	// expected text.
	ZCL_PROBE ten = p.Custom(t, "/t",
				 {"H1: a", "H2: b", "H3: c", "H4: d", "H5: e", "H6: f", "H7: g",
				  "H8: h", "H9: i", "H10: j"});
	EXPECT_STREQ(ten->request,
		     "GET /t HTTP/1.1\r\nH1: a\r\nH2: b\r\nH3: c\r\nH4: d\r\nH5: e\r\nH6: f\r\n"
		     "H7: g\r\nH8: h\r\nH9: i\r\nH10: j\r\n\r\n");
	ZCL_PROBE bare = p.Custom(t, "/bare");
	EXPECT_STREQ(bare->request, "GET /bare HTTP/1.1\r\n\r\n");
	// A header may carry a tab; bytes above ASCII pass as they are.
	ZCL_PROBE tab = p.Custom(t, "/caf\xc3\xa9", {"X:\tv\xc3\xa9"});
	ASSERT_NE(tab, p.Main(t));
	EXPECT_STREQ(tab->request, "GET /caf\xc3\xa9 HTTP/1.1\r\nX:\tv\xc3\xa9\r\n\r\n");
	EXPECT_FALSE(t.failed());
	EXPECT_FALSE(t2.failed());
}

TEST(DynProbe, CustomFallsBackToTheMainProbe)
{
	Probe p({.url = "/"});
	Task t(ZCL_MET_RECV);
	ZCL_PROBE m = p.Main(t);
	// Without a url there is nothing to build. The main probe is returned and nothing is logged,
	// neither an error nor a reuse.
	EXPECT_EQ(p.Custom(t, ""), m);
	EXPECT_EQ(p.Custom(t, nullptr), m);
	EXPECT_TRUE(t.log().empty());

	Task small(ZCL_MET_RECV);
	small.WsLeave(16);
	EXPECT_EQ(p.Custom(small, "/a-long-enough-url"), m);
	EXPECT_TRUE(small.log().empty()) << "workspace overflow is silent";
	EXPECT_FALSE(small.failed());

	// "GET /a HTTP/1.1\r\n\r\n" and its NUL take 20 bytes.
	for (unsigned left : {20u, 19u}) {
		// The task is new for each size, so the overflow mark and free space belong to that size
		// alone. The object is shared: the 20-byte round has already stored the entry for "/a",
		// yet 19 bytes still yield the main probe, because the text must be built in the workspace
		// before it can be looked up.
		Task t2(ZCL_MET_RECV);
		t2.WsLeave(left);
		ZCL_PROBE got = p.Custom(t2, "/a");
		EXPECT_EQ(got == m, left == 19) << left;
		EXPECT_EQ(WS_Overflowed(t2.ws()) != 0, left == 19) << left;
		// With 20 bytes the finished text keeps all of them, leaving 0; with 19 the failed attempt
		// gives everything back.
		EXPECT_EQ(t2.WsFree(), left == 19 ? 19u : 0u) << "nothing stays reserved";
	}
}

TEST(DynProbe, RequestDerivedTextsCannotForgeTheProbe)
{
	// The rows probe the edges of the two character rules. In a url, space and everything below it
	// is refused, as is 0x7f, and 0x21 is the first byte accepted. A header may also hold spaces
	// and tabs. The row with its newline in the third place shows that later headers are checked
	// even after one left out.
	Probe p({.url = "/"});
	struct Row {
		const char *url;
		std::vector<std::optional<const char *>> headers;
		const char *error;  // nullptr: made
	} rows[] = {
	    {"/a\r\nX-Injected: 1", {}, "invalid character in url"},
	    {"/a b", {}, "invalid character in url"},
	    {"/a\tb", {}, "invalid character in url"},
	    {"/a\x7f", {}, "invalid character in url"},
	    {"/a\x01", {}, "invalid character in url"},
	    {"/a\x21", {}, nullptr},
	    {"/ok", {"Host: a\r\nX-Injected: 1"}, "invalid character in header"},
	    {"/ok", {"Host: a", std::nullopt, "B: \n"}, "invalid character in header"},
	    {"/ok", {"Host: a\x7f"}, "invalid character in header"},
	    {"/ok", {"Host: a\x1f"}, "invalid character in header"},
	    {"/ok", {"Host: a b\t"}, nullptr},
	};
	for (const Row &r : rows) {
		Task t(ZCL_MET_RECV);
		ZCL_PROBE got = p.Custom(t, r.url, r.headers);
		if (r.error == nullptr) {
			EXPECT_NE(got, p.Main(t)) << r.url;
			EXPECT_TRUE(t.LogTexts(SLT_ZCL_Error).empty());
		} else {
			EXPECT_EQ(got, p.Main(t)) << r.url;
			EXPECT_EQ(
			    t.LogTexts(SLT_ZCL_Error),
			    std::vector<std::string>{std::string("dyn_probe: Error, ") + r.error});
		}
		// A refused text is logged as an error but does not fail the task; the caller simply gets
		// the main probe.
		EXPECT_FALSE(t.failed());
	}
	// The constructor's url likewise.
	Probe bad({.url = "/x\r\nHost: evil"});
	// The constructor has no main probe to fall back on, so a bad url here fails it and no object
	// is made.
	EXPECT_EQ(bad.dp(), nullptr);
	EXPECT_EQ(bad.failure(), "dyn_probe: Error, invalid character in url");
	Probe spaced({.url = "/x y"});
	EXPECT_EQ(spaced.failure(), "dyn_probe: Error, invalid character in url");
}

TEST(DynProbe, CustomEntriesAreBounded)
{
	Probe p({.url = "/"});
	// Each call leaves its request text in the task's workspace, 24 bytes for "/u1023" with its
	// NUL. If space ran out, the call would return the main probe and stop the loop below.
	Task t(ZCL_MET_RECV, 1 << 20);
	std::set<ZCL_PROBE> made;
	// The count repeats kDynProbeMaxCustom as a plain number; a change to that constant must be
	// made here and in the checks below as well.
	for (int i = 0; i < 1024; i++) {
		const std::string url = "/u" + std::to_string(i);
		ZCL_PROBE c = p.Custom(t, url.c_str());
		ASSERT_NE(c, p.Main(t)) << i;
		made.insert(c);
	}
	// A set of pointers, so 1024 members mean that no two texts were given the same record.
	EXPECT_EQ(made.size(), 1024u);
	EXPECT_TRUE(t.LogTexts(SLT_ZCL_Error).empty());
	// The 1025th distinct text gets the main probe; known texts are still shared.
	EXPECT_EQ(p.Custom(t, "/u1024"), p.Main(t));
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error),
		  std::vector<std::string>{"dyn_probe: Error, too many custom probes"});
	// The look-up comes before the limit is applied, so a full object still serves the texts it
	// knows.
	ZCL_PROBE first = p.Custom(t, "/u0");
	EXPECT_TRUE(made.count(first));
	// The url string built in the loop is long gone; the text is still readable because the entry
	// owns its copy.
	EXPECT_STREQ(first->request, "GET /u0 HTTP/1.1\r\n\r\n");
	EXPECT_FALSE(t.failed());
}

}  // namespace
