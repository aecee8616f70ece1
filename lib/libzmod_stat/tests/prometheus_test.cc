// The Prometheus text: a golden block per naming rule, filters, escaping of what names
// may carry, resolutions.
#include <unistd.h>

#include <algorithm>

#include "prom_check.h"
#include "stat_fixture.h"

namespace stattest {
// The fixture's static member needs one definition in the whole test program, and this is it.
Program *StatTest::program_ = nullptr;

std::string Hostname()
{
	char h[256] = {};
	// The array starts zeroed and its last byte is held back, so the name ends in a NUL even if
	// the system cuts it short to fit.
	gethostname(h, sizeof h - 1);
	return h;
}

// A counter and the whole body expected when it is the only one.
struct GoldenRow {
	CounterSpec counter;
	std::string block;  // HELP, TYPE and sample lines
};

class PrometheusGolden : public StatTest {};

TEST_F(PrometheusGolden, OneBlockPerRule)
{
	// The name's parts become a metric name and labels. "MAIN.cache_hit" gives the metric
	// zeltrop_main_cache with type="hit", so hits and other results can share one metric;
	// "fail_eaddrnotavail" is split the same way. "c_1k_allocs" loses its size to a label. Parts
	// in brackets turn into ip, url, sa4 or sa6, and a dirmux name without the second address
	// still carries an empty sa6. "2xx" loses its leading digit to an underscore.
	const std::vector<GoldenRow> rows = {
	    {{"MAIN.uptime", "gauge", "Child process uptime", 42},
	     "# HELP zeltrop_main_uptime Child process uptime\n"
	     "# TYPE zeltrop_main_uptime gauge\nzeltrop_main_uptime 42\n"},
	    {{"MAIN.cache_hit", "counter", "Cache hits", 7},
	     "# HELP zeltrop_main_cache Cache hits\n# TYPE zeltrop_main_cache counter\n"
	     "zeltrop_main_cache{type=\"hit\"} 7\n"},
	    {{"MAIN.n_object", "gauge", "object structs made", 3},
	     "# HELP zeltrop_main_n_object object structs made\n"
	     "# TYPE zeltrop_main_n_object gauge\nzeltrop_main_n_object 3\n"},
	    {{"ZBE.boot.default.req", "counter", "Backend requests made", 3},
	     "# HELP zeltrop_backend_req Backend requests made\n"
	     "# TYPE zeltrop_backend_req counter\n"
	     "zeltrop_backend_req{zcl=\"boot\",id=\"default\"} 3\n"},
	    {{"ACCG.ns1.k1.client_req", "counter", "Client requests", 5},
	     "# HELP zeltrop_accg_client_req Client requests\n"
	     "# TYPE zeltrop_accg_client_req counter\n"
	     "zeltrop_accg_client_req{namespace=\"ns1\",key=\"k1\"} 5\n"},
	    {{"ZBE.boot.goto.0000abcd.(10.0.0.1).(www.example.com).(80)tls.req", "counter",
	      "Backend requests made", 9},
	     "# HELP zeltrop_backend_req Backend requests made\n"
	     "# TYPE zeltrop_backend_req counter\n"
	     "zeltrop_backend_req{ip=\"10.0.0.1\",url=\"www.example.com\",zcl=\"boot\","
	     "extra_string=\"tls\",serial=\"0000abcd\",id=\"goto\"} 9\n"},
	    {{"ZBE.boot.dirmux.d1.(sa4:10.0.0.2).(sa6:::1).conn", "gauge", "Concurrent connections",
	      4},
	     "# HELP zeltrop_backend_conn Concurrent connections\n"
	     "# TYPE zeltrop_backend_conn gauge\n"
	     "zeltrop_backend_conn{sa4=\"10.0.0.2\",sa6=\"::1\",zcl=\"boot\",id=\"d1\"} 4\n"},
	    {{"ZBE.boot.dirmux.d1.(sa4:10.0.0.2).conn", "gauge", "Concurrent connections", 4},
	     "# HELP zeltrop_backend_conn Concurrent connections\n"
	     "# TYPE zeltrop_backend_conn gauge\n"
	     "zeltrop_backend_conn{sa4=\"10.0.0.2\",sa6=\"\",zcl=\"boot\",id=\"d1\"} 4\n"},
	    {{"ZBE.boot.default.fail_eaddrnotavail", "counter", "Connections failed", 1},
	     "# HELP zeltrop_backend_fail Connections failed\n"
	     "# TYPE zeltrop_backend_fail counter\n"
	     "zeltrop_backend_fail{type=\"eaddrnotavail\",zcl=\"boot\",id=\"default\"} 1\n"},
	    {{"KVSTORE.store1.boot.hits", "gauge", "kvstore key", 2},
	     "# HELP zeltrop_KVSTORE_store1 kvstore key\n# TYPE zeltrop_KVSTORE_store1 gauge\n"
	     "zeltrop_KVSTORE_store1{zcl=\"boot\",id=\"hits\"} 2\n"},
	    {{"DUX_STORE.s0.c_1k_allocs", "counter", "Allocations", 6},
	     "# HELP zeltrop_duxstore_c_allocs Allocations\n"
	     "# TYPE zeltrop_duxstore_c_allocs counter\n"
	     "zeltrop_duxstore_c_allocs{size=\"1k\",id=\"s0\"} 6\n"},
	    {{"DUX4_CAT.(small).hits", "counter", "Category hits", 8},
	     "# HELP zeltrop_dux4_cat_hits Category hits\n"
	     "# TYPE zeltrop_dux4_cat_hits counter\nzeltrop_dux4_cat_hits{id=\"small\"} 8\n"},
	    {{"DUX4_STORE.book1.store2.bytes", "gauge", "Bytes stored", 10},
	     "# HELP zeltrop_dux4_store_bytes Bytes stored\n"
	     "# TYPE zeltrop_dux4_store_bytes gauge\n"
	     "zeltrop_dux4_store_bytes{book=\"book1\",id=\"store2\"} 10\n"},
	    {{"LCK.sma.creat", "counter", "Created locks", 1},
	     "# HELP zeltrop_lck_creat Created locks\n# TYPE zeltrop_lck_creat counter\n"
	     "zeltrop_lck_creat{id=\"sma\"} 1\n"},
	    {{"uptime", "bitmap", "Odd one", 1},
	     "# HELP zeltrop_unknown_uptime Odd one\n# TYPE zeltrop_unknown_uptime untyped\n"
	     "zeltrop_unknown_uptime 1\n"},
	    {{"MAIN.2xx", "counter", "Leading digit", 1},
	     "# HELP zeltrop_main__xx Leading digit\n# TYPE zeltrop_main__xx counter\n"
	     "zeltrop_main__xx 1\n"},
	    // Only [A-Za-z0-9_] reaches a metric name: '-' included, unmapped sections too.
	    {{"MAIN.n-lru", "counter", "Dash", 1},
	     "# HELP zeltrop_main_n_lru Dash\n# TYPE zeltrop_main_n_lru counter\n"
	     "zeltrop_main_n_lru 1\n"},
	    {{"MY-SEG.x y", "counter", "Unmapped", 1},
	     "# HELP zeltrop_MY_SEG_x_y Unmapped\n# TYPE zeltrop_MY_SEG_x_y counter\n"
	     "zeltrop_MY_SEG_x_y 1\n"},
	};
	for (const GoldenRow &row : rows) {
		SCOPED_TRACE(row.counter.name);
		// The counter lives for one round only, so every row is served alone and cannot add to the
		// next row's text.
		Counter c(row.counter);
		Fetch fetch;
		const Answer a = Prometheus(fetch);
		EXPECT_EQ(a.gethdrs, 0);
		// The whole body is compared, which also fixes the order of the labels: type, size and
		// addresses come before zcl, and id stands last.
		EXPECT_EQ(a.body, row.block);
		EXPECT_FALSE(fetch.failed());
	}
}

TEST_F(PrometheusGolden, BlocksAfterTheFirstFollowAnEmptyLine)
{
	Counters c = MakeCounters(
	    {{"MAIN.uptime", "gauge", "Up", 1}, {"LCK.sma.creat", "counter", "Made", 2}});
	// The empty line goes in front of the second block. The body neither starts nor ends with one.
	EXPECT_EQ(PrometheusText(),
		  "# HELP zeltrop_main_uptime Up\n# TYPE zeltrop_main_uptime gauge\n"
		  "zeltrop_main_uptime 1\n"
		  "\n# HELP zeltrop_lck_creat Made\n# TYPE zeltrop_lck_creat counter\n"
		  "zeltrop_lck_creat{id=\"sma\"} 2\n");
}

TEST_F(PrometheusGolden, HostLabelComesLast)
{
	Counters c = MakeCounters(
	    {{"MAIN.uptime", "gauge", "Up", 1}, {"ZBE.boot.default.req", "counter", "Req", 2}});
	// The host label holds the name of the machine the test runs on, so the expected text has to
	// be put together at run time.
	const std::string h = Hostname();
	PromArgs args;
	args.hostnames = true;
	// Without other labels, host needs its own pair of braces; after zcl and id it is joined with
	// a comma.
	EXPECT_EQ(PrometheusText(args),
		  "# HELP zeltrop_main_uptime Up\n# TYPE zeltrop_main_uptime gauge\n"
		  "zeltrop_main_uptime{host=\"" +
		      h +
		      "\"} 1\n"
		      "\n# HELP zeltrop_backend_req Req\n# TYPE zeltrop_backend_req counter\n"
		      "zeltrop_backend_req{zcl=\"boot\",id=\"default\",host=\"" +
		      h + "\"} 2\n");
}

TEST_F(PrometheusGolden, ShortFailureNameIsSkipped)
{
	// The suffix after the last fail_ is as long as the metric name: nothing to cut.
	Counters c = MakeCounters({{"ZBE.fail_abc.default.req", "counter", "x", 1}});
	// The counter is left out altogether, its HELP and TYPE lines too, and the body stays empty.
	EXPECT_EQ(PrometheusText(), "");
}

// Values and descriptions a program or a request may shape must not break the scrape.
TEST_F(PrometheusGolden, LabelValuesAndHelpAreEscaped)
{
	Counters c =
	    MakeCounters({{"ZBE.b\"o\\t.default.req", "counter", "line one\nline \\two \"q\"", 1}});
	// The two places follow different rules. In the label, the quote and the backslash are both
	// escaped. In the HELP text, the line feed and the backslash are, but the quote stays bare.
	EXPECT_EQ(PrometheusText(), "# HELP zeltrop_backend_req line one\\nline \\\\two \"q\"\n"
				    "# TYPE zeltrop_backend_req counter\n"
				    "zeltrop_backend_req{zcl=\"b\\\"o\\\\t\",id=\"default\"} 1\n");

	// A line feed in a key: the sample stays on one line (its metric name is the whole
	// counter name, cleaned, as the name pattern does not cross lines).
	Counters lf = MakeCounters({{"ACCG.ns.k\nx\".client_req", "counter", "Reqs", 2}});
	const std::string text = PrometheusText();
	// The search starts at the brace, so it settles the labels and the value and leaves the metric
	// name open.
	EXPECT_NE(text.find("{namespace=\"ns\",key=\"k\\nx\\\"\"} 2\n"), std::string::npos) << text;
	// The counter from above is still alive: its three lines, the empty line between blocks, then
	// three more make 7. A raw line feed from the key in the text would raise the number.
	EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 1 + 3) << text;
}

// Names from requests (accounting keys) or programs may hold any bytes; the server drops
// the whole scrape for one label value that is not UTF-8, so each byte that starts no
// valid sequence stands as U+FFFD and valid sequences pass unchanged.
TEST_F(PrometheusGolden, LabelValuesAreUtf8)
{
	// The three UTF-8 bytes of U+FFFD, the replacement character.
	const std::string bad = "\xEF\xBF\xBD";
	struct Row {
		std::string raw, label;
	};
	// The mark stands for one byte, not for one broken character: the cut-off "\xE2\x82" gives two
	// marks, the surrogate "\xED\xA0\x80" three. The last row mixes a replaced byte with escapes.
	// "a\xFF" and "b" are separate literals because b is a hex digit and would be read as part of
	// the escape.
	const std::vector<Row> rows = {
	    {"plain", "plain"},
	    {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
	     "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
	    {"a\xFF"
	     "b",
	     "a" + bad + "b"},
	    {"\x80", bad},
	    {"end\xC3", "end" + bad},
	    {"\xE2\x82", bad + bad},
	    {"\xC0\xAF", bad + bad},                      // overlong '/'
	    {"\xED\xA0\x80", bad + bad + bad},            // surrogate half
	    {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
	    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},     // U+10FFFF
	    {"q\"\xFF\\", "q\\\"" + bad + "\\\\"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.raw);
		// The same bytes go in as a program name and as an accounting key, so both labels are held
		// to the same rule.
		Counters c =
		    MakeCounters({{"ZBE." + row.raw + ".default.req", "counter", "R", 1},
				  {"ACCG.ns." + row.raw + ".client_req", "counter", "A", 2}});
		const std::string text = PrometheusText();
		// Tests the whole text with an independent check, so a stray byte outside the two labels
		// searched for below is found as well.
		EXPECT_EQ(CheckExposition(text), "") << text;
		EXPECT_NE(
		    text.find("zeltrop_backend_req{zcl=\"" + row.label + "\",id=\"default\"} 1\n"),
		    std::string::npos)
		    << text;
		EXPECT_NE(text.find("{namespace=\"ns\",key=\"" + row.label + "\"} 2\n"),
			  std::string::npos)
		    << text;
	}
}

// A block is gathered before it is appended: blocks longer than the gathering space,
// pieces longer than it, and escapes that fall on its edge must arrive whole and in order.
TEST_F(PrometheusGolden, LongBlocksArriveWhole)
{
	struct Row {
		size_t desc_len, program_len;
		size_t escape_every;  // 0: no character needs an escape
	};
	// The lengths crowd around 1024, from just below to just above, and go well beyond it. The
	// rows with a program name of 200 do the same for a long label, and those with 0 show the
	// plain case without escapes.
	const std::vector<Row> rows = {
	    {900, 1, 7},  {990, 1, 7},  {1023, 1, 7},  {1024, 1, 7},   {1025, 1, 7},
	    {3000, 1, 7}, {1, 200, 7},  {900, 200, 7}, {2500, 200, 7}, {1000, 1, 0},
	    {1024, 1, 0}, {1025, 1, 0}, {4000, 1, 0},  {4000, 200, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::to_string(row.desc_len) + " " + std::to_string(row.program_len) +
			     " " + std::to_string(row.escape_every));
		// With 7, the positions 6, 13, 20 and so on need an escape. The test for 0 has to come
		// first, as a remainder by zero is undefined.
		auto escaped_at = [&](size_t i) {
			return row.escape_every != 0 &&
			       i % row.escape_every == row.escape_every - 1;
		};
		// The raw text and its expected form grow side by side. Each escape adds a byte: 1024
		// characters with every seventh escaped hold 146 of them and arrive as 1170 bytes, so
		// escapes also shift where the edge falls.
		std::string desc, desc_escaped, program, program_escaped;
		for (size_t i = 0; i < row.desc_len; i++) {
			// The line feed is used here and the quote in the program name, because a HELP text
			// leaves quotes alone. The running alphabet makes a lost, doubled or swapped piece
			// show up in the comparison.
			desc += escaped_at(i) ? '\n' : static_cast<char>('a' + i % 26);
			desc_escaped += escaped_at(i) ? "\\n" : std::string(1, desc.back());
		}
		for (size_t i = 0; i < row.program_len; i++) {
			program += escaped_at(i) ? '"' : static_cast<char>('A' + i % 26);
			program_escaped += escaped_at(i) ? "\\\"" : std::string(1, program.back());
		}
		// The first counter makes sure that the long block has something in front of it. The value
		// is the largest 64-bit number, at 20 digits also the longest.
		Counters c = MakeCounters(
		    {{"MAIN.uptime", "gauge", "Up", 1},
		     {"ZBE." + program + ".default.req", "counter", desc, 18446744073709551615u}});
		EXPECT_EQ(PrometheusText(),
			  "# HELP zeltrop_main_uptime Up\n# TYPE zeltrop_main_uptime gauge\n"
			  "zeltrop_main_uptime 1\n"
			  "\n# HELP zeltrop_backend_req " +
			      desc_escaped +
			      "\n# TYPE zeltrop_backend_req counter\n"
			      "zeltrop_backend_req{zcl=\"" +
			      program_escaped + "\",id=\"default\"} 18446744073709551615\n");
	}
}

TEST_F(PrometheusGolden, BitmapsAreMaskedToTheResolution)
{
	struct Row {
		long resolution;
		std::string sample;
	};
	// A resolution of n keeps the n lowest bits: 8 gives 2^8 - 1 = 255, 63 gives 2^63 - 1. 64
	// keeps everything and is a case apart, since shifting a 64-bit number by 64 is undefined in
	// C.
	const std::vector<Row> rows = {
	    {1, "zeltrop_main_bits 1\n"},
	    {8, "zeltrop_main_bits 255\n"},
	    {63, "zeltrop_main_bits 9223372036854775807\n"},
	    {64, "zeltrop_main_bits 18446744073709551615\n"},
	};
	// Both counters have all bits set, but only the bitmap may be cut. The plain one must show its
	// full value at every resolution.
	Counters c = MakeCounters({{"MAIN.bits", "bitmap", "Bits", ~uint64_t{0}},
				   {"MAIN.plain", "counter", "Plain", ~uint64_t{0}}});
	for (const Row &row : rows) {
		SCOPED_TRACE(row.resolution);
		PromArgs args;
		args.resolution = row.resolution;
		const std::string text = PrometheusText(args);
		// The line feed in the sample matters: without it "zeltrop_main_bits 1" would also be
		// found in the unmasked 18446744073709551615.
		EXPECT_NE(text.find(row.sample), std::string::npos) << text;
		EXPECT_NE(text.find("zeltrop_main_plain 18446744073709551615\n"),
			  std::string::npos);
	}
}

TEST_F(PrometheusGolden, ResolutionIsCheckedWhole)
{
	struct Row {
		long resolution;
		bool ok;
	};
	// The last three would slip through if the number were cut to a byte before the check: 257 and
	// -255 become 1, and 320 becomes 64. The range has to be tested on the full long.
	const std::vector<Row> rows = {{0, false},   {1, true},     {64, true},  {65, false},
				       {257, false}, {-255, false}, {320, false}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.resolution);
		Fetch fetch;
		const struct director *dir = F().backend_prometheus(
		    fetch.ctx(), fetch.Slot(&Mod()), nullptr, 0, row.resolution, E("SKIP"));
		// A bad resolution is refused when the backend is asked for: no director comes back, and
		// no fetch needs to be driven to see the error.
		EXPECT_EQ(dir != nullptr, row.ok);
		if (!row.ok)
			EXPECT_EQ(fetch.failures(),
				  std::vector<std::string>{
				      "stat: .backend_prometheus() invalid resolution"});
		else
			EXPECT_FALSE(fetch.failed());
	}
}

class PrometheusFilters : public StatTest {};

TEST_F(PrometheusFilters, ProgramFilterKeepsOwnAndUnlabelledCounters)
{
	// The program name sits in the second part of a ZBE name but in the third of a KVSTORE name,
	// so the filter has to find it in both places.
	Counters c = MakeCounters({{"ZBE.boot.default.req", "counter", "R", 1},
				   {"ZBE.other.default.req", "counter", "R", 2},
				   {"KVSTORE.s.other.k", "counter", "K", 3},
				   {"MAIN.uptime", "gauge", "Up", 4}});
	// The last argument gives the fetch its program, whose name the filter keeps.
	Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, program_);
	PromArgs args;
	args.filter_zcl = true;
	const std::string text = Prometheus(fetch, args).body;
	EXPECT_NE(text.find("zcl=\"boot\""), std::string::npos) << text;
	// Covers the backend and the kvstore counter of the other program at once.
	EXPECT_EQ(text.find("other"), std::string::npos) << text;
	// A counter that has no zcl label belongs to no program and passes the filter.
	EXPECT_NE(text.find("zeltrop_main_uptime 4"), std::string::npos) << text;
}

TEST_F(PrometheusFilters, ProgramFilterComparesEscapedNames)
{
	Program odd("b\"x");
	// The second name already contains the backslash that escaping would add to the first. If one
	// side were compared escaped and the other raw, the wrong counter would be kept; the values 1
	// and 2 tell which one was.
	Counters c = MakeCounters({{"ZBE.b\"x.default.req", "counter", "R", 1},
				   {"ZBE.b\\\"x.default.req", "counter", "R", 2}});
	Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &odd);
	PromArgs args;
	args.filter_zcl = true;
	const std::string text = Prometheus(fetch, args).body;
	EXPECT_NE(text.find("zcl=\"b\\\"x\",id=\"default\"} 1\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("} 2\n"), std::string::npos) << text;
}

TEST_F(PrometheusFilters, ProgramFilterKeepsOwnCountersOfAnyName)
{
	// Names that differ only in bytes outside UTF-8 look alike in the text, but the
	// filter tells them apart; so it does for namespaces.
	Program odd("b\xFFx");
	// Only 1 and 5 belong to this fetch. 3 has another invalid byte and 4 a real U+FFFD, so their
	// labels would read just like that of 1, while 2 lacks the byte. The checks below therefore go
	// by the values.
	Counters c = MakeCounters({{"ZBE.b\xFFx.default.req", "counter", "R", 1},
				   {"ZBE.bx.default.req", "counter", "R", 2},
				   {"ZBE.b\xFEx.default.req", "counter", "R", 3},
				   {"ZBE.b\xEF\xBF\xBDx.default.req", "counter", "R", 4},
				   {"ACCG.n\xFFs.k.client_req", "counter", "A", 5},
				   {"ACCG.n\xFEs.k.client_req", "counter", "A", 6}});
	// This and the request below are only pointed to, so they are declared before the fetch and
	// outlive it.
	struct accg_nspace ns = {ACCG_NSPACE_MAGIC, "n\xFFs"};
	struct accg_req accg = {ACCG_REQ_MAGIC, &ns, nullptr, 0, 0};
	Fetch fetch(ZCL_MET_BACKEND_FETCH, nullptr, Task::kDefaultWorkspace, &odd);
	fetch.busyobj()->accg = &accg;
	PromArgs args;
	args.filter_zcl = true;
	args.filter_accg = true;
	const std::string text = Prometheus(fetch, args).body;
	EXPECT_NE(text.find("zcl=\"b\xEF\xBF\xBDx\",id=\"default\"} 1\n"), std::string::npos)
	    << text;
	EXPECT_NE(text.find("namespace=\"n\xEF\xBF\xBDs\",key=\"k\"} 5\n"), std::string::npos)
	    << text;
	for (const char *other : {"} 2\n", "} 3\n", "} 4\n", "} 6\n"})
		EXPECT_EQ(text.find(other), std::string::npos) << other << text;
	EXPECT_FALSE(fetch.failed());
}

TEST_F(PrometheusFilters, AccountingFilter)
{
	Counters c = MakeCounters({{"ACCG.ns1.k1.client_req", "counter", "R", 1},
				   {"ACCG.ns2.k1.client_req", "counter", "R", 2},
				   {"MAIN.uptime", "gauge", "Up", 3}});
	struct accg_nspace ns = {ACCG_NSPACE_MAGIC, "ns1"};
	struct accg_req accg = {ACCG_REQ_MAGIC, &ns, nullptr, 0, 0};
	{
		Fetch fetch;
		// The accounting filter takes the namespace from the fetch's busyobj. The next block
		// leaves this out and fails for want of one.
		fetch.busyobj()->accg = &accg;
		PromArgs args;
		args.filter_accg = true;
		const std::string text = Prometheus(fetch, args).body;
		EXPECT_NE(text.find("namespace=\"ns1\",key=\"k1\"} 1\n"), std::string::npos)
		    << text;
		EXPECT_EQ(text.find("ns2"), std::string::npos) << text;
		// As with the program filter, a counter without a namespace passes.
		EXPECT_NE(text.find("zeltrop_main_uptime 3"), std::string::npos) << text;
		EXPECT_FALSE(fetch.failed());
	}
	{
		// No namespace on the fetch: the task fails, only the filtered counters go.
		Fetch fetch;
		PromArgs args;
		args.filter_accg = true;
		const Answer a = Prometheus(fetch, args);
		EXPECT_EQ(a.gethdrs, 0);
		EXPECT_EQ(a.body,
			  "# HELP zeltrop_main_uptime Up\n# TYPE zeltrop_main_uptime gauge\n"
			  "zeltrop_main_uptime 3\n");
		EXPECT_EQ(fetch.failures(),
			  (std::vector<std::string>{"stat: no accounting namespace set",
						    "stat: no accounting namespace set"}));
	}
	{
		// remove_filters clears both.
		Fetch fetch;
		struct zmod_priv *slot = fetch.Slot(&Mod());
		F().add_filter(fetch.ctx(), slot, E("accounting"));
		F().remove_filters(fetch.ctx(), slot);
		const std::string text = Prometheus(fetch).body;
		// This fetch has no namespace either. Had the filter survived, ns2 would be missing and
		// the task would have failed as in the block above.
		EXPECT_NE(text.find("ns2"), std::string::npos);
		EXPECT_FALSE(fetch.failed());
	}
}

TEST_F(PrometheusFilters, NameFiltersAreLoggedOnePerPattern)
{
	Counters c = MakeCounters({{"MAIN.uptime", "gauge", "Up", 1},
				   {"LCK.sma.creat", "counter", "C", 2},
				   {"ZBE.boot.default.req", "counter", "R", 3}});
	Fetch fetch;
	PromArgs args;
	// The entry between the two commas holds just a blank. It is dropped: it gets no log record,
	// and it does not act as a pattern.
	args.filters = "MAIN.*, ,LCK.*";
	const std::string text = Prometheus(fetch, args).body;
	EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{"stat: filter MAIN.*", "stat: filter LCK.*"}));
	EXPECT_NE(text.find("zeltrop_main_uptime"), std::string::npos);
	EXPECT_NE(text.find("zeltrop_lck_creat"), std::string::npos);
	// The ZBE counter matches neither pattern. With several patterns a counter needs to match one
	// of them, as the two kept above show.
	EXPECT_EQ(text.find("backend"), std::string::npos);
}

TEST_F(PrometheusFilters, HeadAndObservatoryTail)
{
	Counters c = MakeCounters({{"MAIN.uptime", "gauge", "Up", 1}});
	Fetch fetch;
	PromArgs args;
	args.observatory = true;
	const Answer a = Prometheus(fetch, args);
	ASSERT_EQ(a.gethdrs, 0);
	EXPECT_EQ(a.status, 200);
	// The length is taken from the body actually received, so a header worked out too early,
	// before the tail was added, would not match.
	EXPECT_EQ(a.headers, (std::vector<std::string>{
				 "Content-Length: " + std::to_string(a.body.size()),
				 "Content-Type: text/plain; version=0.0.4; charset=utf-8"}));
}

TEST_F(PrometheusFilters, FromClientSideFails)
{
	// A task in zcl_recv has no backend fetch, and each of the five functions below needs one.
	Task task(ZCL_MET_RECV);
	struct zmod_priv *slot = task.Slot(&Mod());
	EXPECT_EQ(F().backend_prometheus(task.ctx(), slot, nullptr, 1, 64, E("SKIP")), nullptr);
	EXPECT_EQ(F().backend_json(task.ctx(), slot, nullptr, E("SKIP")), nullptr);
	// A refused string_json gives an empty string, where the two backends give null.
	EXPECT_STREQ(F().string_json(task.ctx(), slot, nullptr), "");
	// These two return nothing, so the failure on the task is the only sign that they were
	// refused.
	F().add_filter(task.ctx(), slot, E("zcl"));
	F().remove_filters(task.ctx(), slot);
	// One failure per call, in the order of the calls and compared to the letter, so each message
	// must name its own function.
	EXPECT_EQ(
	    task.failures(),
	    (std::vector<std::string>{
		"stat: .backend_prometheus() can only be called froma zcl_backend_* subroutine",
		"stat: .backend_json() can only be called froma zcl_backend_* subroutine",
		"stat: .string_json() can only be called froma zcl_backend_* subroutine",
		"stat: .add_filter() can only be called froma zcl_backend_* subroutine",
		"stat: .remove_filters() can only be called froma zcl_backend_* subroutine"}));
}

}  // namespace stattest
