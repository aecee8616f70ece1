// The module's surface: loading beside libhttpxfer, its table, its configuration object
// and its counter segment.
#include <fstream>
#include <limits>
#include <sstream>

#include "dd_fixture.h"
#include "freed_blocks.h"
#include "load_check.h"

namespace dd_test {
namespace {

using zt::host::Task;

// The module's dynamic section must name none of these libraries, while functions from them must
// stay undefined in its symbol table. Together the two checks show that the module uses the copies
// the process already holds and pulls in none of its own.
TEST(DataDomeLoad, BindsHttpxferCurlAndOpensslFromTheProcess)
{
	// The transfer library has to be running before the module is loaded: the module names no
	// library that could supply its undefined symbols, so they must already be in the process.
	zt::host::HttpXfer xfer(HTTPXFER_LIB_PATH);
	ASSERT_TRUE(xfer.started()) << xfer.error();
	void *lib = zt::testing::LoadNow(ZT_MODULE_DATADOME);
	ASSERT_NE(lib, nullptr);
	const std::string dynamic =
	    zt::testing::CommandOutput(std::string("readelf -d '") + ZT_MODULE_DATADOME + "'");
	for (const char *lib_name : {"libcurl", "libssl", "libcrypto", "libhttpxfer"})
		EXPECT_EQ(dynamic.find(lib_name), std::string::npos) << lib_name;
	const std::string undefined = zt::testing::UndefinedSymbols(ZT_MODULE_DATADOME);
	// The newline after the name makes the match stop at the end of a listed symbol, so a longer
	// one that merely begins with curl_easy_setopt does not count.
	for (const char *name : {"curz_req_new", "curz_engine_exec", "curl_easy_setopt",
				 "SSL_get_client_ciphers", "EVP_DigestInit_ex", "ZTLS_tls_ctx"})
		EXPECT_NE(undefined.find(std::string(name) + "\n"), std::string::npos) << name;
}

TEST(DataDomeLoad, TableHoldsTheMethodsThenTheEnumsInByteOrder)
{
	zt::host::HttpXfer xfer(HTTPXFER_LIB_PATH);
	const zt::host::Module &m = zt::host::Module::LoadOnce(ZT_MODULE_DATADOME, "datadome");
	// Eleven names stand here, yet the table has twelve function slots ahead of its strings. The
	// loop below therefore starts at the fixed index 12 and not at members.size().
	const std::vector<std::string> members = {
	    "init__init",    "init__fini",       "init_set_key", "init_set_host",
	    "init_set_path", "init_set_timeout", "init_filter",  "init_check_request",
	    "init_synth",    "init_deliver",     "init_fetch"};
	EXPECT_EQ(m.Members(), members);
	// 12 functions, then 57 ENUM strings.
	EXPECT_EQ(m.data()->func_len, static_cast<int>((12 + 57) * sizeof(void *)));
	const auto *table = static_cast<const char *const *>(m.data()->func);
	std::vector<std::string> enums;
	for (int i = 12; i < 12 + 57; i++)
		enums.emplace_back(table[i]);
	// Byte order puts capitals before small letters: RESPONSE comes right after Protocol and ahead
	// of Referer, because 'E' is below 'e'. A sort that ignored case would put Referer between the
	// two and break the neighbour checks that follow.
	EXPECT_TRUE(std::is_sorted(enums.begin(), enums.end()));
	// The result is an index; a string that is not in the table gives 57, one past the last.
	const auto at = [&](const char *v) {
		return std::find(enums.begin(), enums.end(), v) - enums.begin();
	};
	EXPECT_EQ(at("FORWARD"), at("CookiesList") + 1);
	EXPECT_EQ(at("RESPONSE"), at("Protocol") + 1);
	EXPECT_EQ(at("RETAIN"), at("RESPONSE") + 1);
	EXPECT_EQ(at("XRequestedWith"), at("XRealIP") + 1);
	// The field ENUM keeps the order of the form.
	const std::string json = m.data()->json;
	EXPECT_NE(json.find("\"Accept\",\"AcceptCharset\",\"AcceptEncoding\""), std::string::npos);
	// Here XRequestedWith comes before XRealIP, the reverse of the sorted table, and the closing
	// bracket pins XRealIP as the last value of the ENUM.
	EXPECT_NE(json.find("\"XForwardedForIP\",\"XRequestedWith\",\"XRealIP\"]"),
		  std::string::npos);
	// Key is not offered as an ENUM value. CallsTable therefore passes it as a bare string to
	// reach the module's own refusal.
	EXPECT_EQ(json.find("\"Key\""), std::string::npos);
}

class DataDomeConfig : public DataDomeTest {};

TEST_F(DataDomeConfig, NewObjectsStartFromTheDefaults)
{
	for (bool test_mode : {false, true}) {
		SCOPED_TRACE(test_mode);
		std::optional<zt::host::ScopedParams> params;
		if (test_mode)
			params.emplace([](struct params *p) {
				// The debug bits are an array of bytes, filled from the lowest bit: bit number 10,
				// say, lands in byte 1 under the mask 1 << 2.
				p->debug_bits[DBG_ZTC_MODE / 8] |= 1u << (DBG_ZTC_MODE % 8);
			});
		Task init(ZCL_MET_INIT);
		struct zmod_datadome_init *obj = nullptr;
		// The starting timeout depends on the debug bit at this moment, so the parameters are
		// changed before the call. It is held in milliseconds: 300 normally and 1500 in test mode,
		// just as a set_timeout of 0.5 gives 500 in CallsTable.
		Fn<td_datadome_init__init>("init__init")(init.ctx(), &obj, "dd");
		ASSERT_NE(obj, nullptr);
		EXPECT_STREQ(obj->key, "");
		EXPECT_STREQ(obj->path, "/validate-request/");
		EXPECT_EQ(std::string(obj->url),
			  std::string(DD_DEFAULT_HOST) + "/validate-request/");
		// With start position 0, rfind can match only at the very beginning, so this is a prefix
		// test.
		EXPECT_EQ(std::string(obj->url).rfind("https://", 0), 0u);
		EXPECT_EQ(obj->tmo, test_mode ? 1500.0 : 300.0);
		EXPECT_EQ(obj->field[DD_F_Connection].choice, Enum("RETAIN"));
		EXPECT_EQ(obj->field[DD_F_UserAgent].choice, Enum("FORWARD"));
		EXPECT_EQ(obj->field[DD_F_Referer].limit, 1024u);
		EXPECT_STREQ(obj->field[DD_F_XRealIP].name, "XRealIP");
		// The destructor takes the address of the pointer and clears it, which leaves the caller
		// no stale object to use.
		Fn<td_datadome_init__fini>("init__fini")(&obj);
		EXPECT_EQ(obj, nullptr);
	}
}

// One row per configuration call: where it runs, its arguments, and either the task's
// failure text or what the object then holds.
TEST_F(DataDomeConfig, CallsTable)
{
	struct Row {
		const char *name;
		unsigned method;
		std::function<void(ZRT_CTX, struct zmod_datadome_init *)> call;
		const char *failure;  // nullptr: the call succeeds
		// This runs after refused calls too, where it shows that the object still holds what
		// init__init gave it.
		std::function<void(const struct zmod_datadome_init *)> check;
	};
	// This helper and the ones below return closures that hold only the arguments; the loop
	// supplies the task and the object later. The captured pointers refer to string literals, so
	// they are still valid when the call runs.
	auto key = [](const char *k) {
		return [k](ZRT_CTX c, struct zmod_datadome_init *o) {
			Fn<td_datadome_init_set_key>("init_set_key")(c, o, k);
		};
	};
	auto host = [](const char *h) {
		return [h](ZRT_CTX c, struct zmod_datadome_init *o) {
			Fn<td_datadome_init_set_host>("init_set_host")(c, o, h);
		};
	};
	auto path = [](const char *p) {
		return [p](ZRT_CTX c, struct zmod_datadome_init *o) {
			Fn<td_datadome_init_set_path>("init_set_path")(c, o, p);
		};
	};
	auto timeout = [](const char *type, double d) {
		return [type, d](ZRT_CTX c, struct zmod_datadome_init *o) {
			Fn<td_datadome_init_set_timeout>("init_set_timeout")(c, o, Enum(type), d);
		};
	};
	auto filter = [](const char *field, const char *choice) {
		return [field, choice](ZRT_CTX c, struct zmod_datadome_init *o) {
			Fn<td_datadome_init_filter>("init_filter")(c, o, Enum(field), Enum(choice));
		};
	};
	auto choice = [](enum dd_field_id id, const char *want) {
		return [id, want](const struct zmod_datadome_init *o) {
			EXPECT_EQ(o->field[id].choice, Enum(want));
		};
	};
	const std::vector<Row> rows = {
	    {"key", ZCL_MET_INIT, key("s3cret"), nullptr,
	     [](const struct zmod_datadome_init *o) { EXPECT_STREQ(o->key, "s3cret"); }},
	    {"host then path", ZCL_MET_INIT,
	     [&](ZRT_CTX c, struct zmod_datadome_init *o) {
		     // Host and path are joined as they stand, with no slash put between them: the url is
		     // the host text directly followed by "v2/x".
		     host("http://a.example")(c, o);
		     path("v2/x")(c, o);
	     },
	     nullptr,
	     [](const struct zmod_datadome_init *o) {
		     EXPECT_STREQ(o->url, "http://a.example"
					  "v2/x");
	     }},
	    {"path then host", ZCL_MET_INIT,
	     [&](ZRT_CTX c, struct zmod_datadome_init *o) {
		     // The url must come out right whichever setter runs last, so setting the host has to
		     // pick up the path stored by the earlier call.
		     path("/p")(c, o);
		     host("http://b")(c, o);
	     },
	     nullptr,
	     [](const struct zmod_datadome_init *o) { EXPECT_STREQ(o->url, "http://b/p"); }},
	    {"half a second", ZCL_MET_INIT, timeout("RESPONSE", 0.5), nullptr,
	     [](const struct zmod_datadome_init *o) { EXPECT_EQ(o->tmo, 500.0); }},
	    // No number is no timeout: the wait would otherwise take the longest it can.
	    {"not a number", ZCL_MET_INIT,
	     timeout("RESPONSE", std::numeric_limits<double>::quiet_NaN()), nullptr,
	     [](const struct zmod_datadome_init *o) { EXPECT_EQ(o->tmo, 300.0); }},
	    {"Connection forwarded", ZCL_MET_INIT, filter("Connection", "FORWARD"), nullptr,
	     choice(DD_F_Connection, "FORWARD")},
	    {"UserAgent retained", ZCL_MET_INIT, filter("UserAgent", "RETAIN"), nullptr,
	     choice(DD_F_UserAgent, "RETAIN")},
	    {"last filter wins", ZCL_MET_INIT,
	     [&](ZRT_CTX c, struct zmod_datadome_init *o) {
		     filter("Via", "RETAIN")(c, o);
		     filter("Via", "FORWARD")(c, o);
		     filter("Via", "RETAIN")(c, o);
	     },
	     nullptr, choice(DD_F_Via, "RETAIN")},
	    {"Key is no filter field", ZCL_MET_INIT,
	     [](ZRT_CTX c, struct zmod_datadome_init *o) {
		     Fn<td_datadome_init_filter>("init_filter")(c, o, "Key", Enum("RETAIN"));
	     },
	     "ZMOD-DataDome zmod_init_filter(): invalid field ('Key')",
	     choice(DD_F_Key, "FORWARD")},
	    {"bad choice", ZCL_MET_INIT, filter("Via", "RESPONSE"),
	     "ZMOD-DataDome zmod_init_filter(): invalid choice ('RESPONSE')",
	     choice(DD_F_Via, "FORWARD")},
	    {"bad type", ZCL_MET_INIT, timeout("FORWARD", 2),
	     "ZMOD-DataDome zmod_init_set_timeout(): invalid type ('FORWARD')",
	     [](const struct zmod_datadome_init *o) { EXPECT_EQ(o->tmo, 300.0); }},
	    {"key in recv", ZCL_MET_RECV, key("x"),
	     "ZMOD-DataDome zmod_init_set_key(): not zcl_init",
	     [](const struct zmod_datadome_init *o) { EXPECT_STREQ(o->key, ""); }},
	    {"host in deliver", ZCL_MET_DELIVER, host("http://x"),
	     "ZMOD-DataDome zmod_init_set_host(): not zcl_init",
	     [](const struct zmod_datadome_init *o) {
		     EXPECT_EQ(std::string(o->host), DD_DEFAULT_HOST);
	     }},
	    {"path in recv", ZCL_MET_RECV, path("/x"),
	     "ZMOD-DataDome zmod_init_set_path(): not zcl_init",
	     [](const struct zmod_datadome_init *o) {
		     EXPECT_STREQ(o->path, "/validate-request/");
	     }},
	    {"timeout in recv", ZCL_MET_RECV, timeout("RESPONSE", 1),
	     "ZMOD-DataDome zmod_init_set_timeout(): not zcl_init",
	     [](const struct zmod_datadome_init *o) { EXPECT_EQ(o->tmo, 300.0); }},
	    {"filter in synth", ZCL_MET_SYNTH, filter("Connection", "FORWARD"),
	     "ZMOD-DataDome zmod_init_filter(): not zcl_init", choice(DD_F_Connection, "RETAIN")},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		Task init(ZCL_MET_INIT);
		struct zmod_datadome_init *obj = nullptr;
		Fn<td_datadome_init__init>("init__init")(init.ctx(), &obj, "dd");
		// The object is made in a zcl_init task of its own, and only the call under test runs in
		// this second task. A failure recorded here therefore belongs to that call alone.
		Task t(row.method);
		row.call(t.ctx(), obj);
		if (row.failure == nullptr) {
			// The streamed text is evaluated only when the expectation fails, so failures()[0] is
			// not read from an empty list.
			EXPECT_FALSE(t.failed()) << t.failures()[0];
		} else {
			ASSERT_EQ(t.failures().size(), 1u);
			EXPECT_EQ(t.failures()[0], row.failure);
		}
		row.check(obj);
		Fn<td_datadome_init__fini>("init__fini")(&obj);
	}
}

std::string Golden(const char *name)
{
	// A file that cannot be opened gives an empty string, so the comparison with real output
	// fails.
	std::ifstream in(std::string(DD_GOLDEN_DIR) + "/" + name);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// The key's copy goes back to the heap wiped, when set_key replaces it and when the
// object is destroyed.
TEST_F(DataDomeConfig, KeysAreWipedBeforeTheirMemoryIsFreed)
{
	if (!zt::testing::kFreedBlocksWatchable)
		GTEST_SKIP() << "freed blocks are read through the sanitizer's hooks";
	// Both keys contain Zq7xW, so a single search finds a leftover of either one.
	static const char kFirst[] = "first-Zq7xW-key", kSecond[] = "second-Zq7xW-key";
	Task init(ZCL_MET_INIT);
	struct zmod_datadome_init *obj = nullptr;
	EXPECT_EQ(zt::testing::FreedBlocksHolding(
		      "Zq7xW",
		      [&] {
			      // Both frees have to happen inside this closure to be watched: the second
			      // set_key gives up the copy of kFirst, and init__fini gives up the copy of
			      // kSecond.
			      Fn<td_datadome_init__init>("init__init")(init.ctx(), &obj, "dd");
			      Fn<td_datadome_init_set_key>("init_set_key")(init.ctx(), obj, kFirst);
			      Fn<td_datadome_init_set_key>("init_set_key")(init.ctx(), obj,
									   kSecond);
			      Fn<td_datadome_init__fini>("init__fini")(&obj);
		      }),
		  0);
	EXPECT_FALSE(init.failed());
}

TEST_F(DataDomeConfig, OneSegmentFromTheFirstLoadToTheLastDiscard)
{
	// The fixture's program holds the segment.
	std::vector<zt::host::Segment> segs;
	for (auto &s : zt::host::Segments())
		if (s.name == "ZMOD_DATADOME")
			segs.push_back(s);
	ASSERT_EQ(segs.size(), 1u);
	EXPECT_EQ(segs[0].name, "ZMOD_DATADOME");
	EXPECT_EQ(segs[0].suffix, "");
	EXPECT_EQ(segs[0].counters.size(), 15u);
	EXPECT_EQ(segs[0].json, Golden("zmod_datadome_counters.json"));

	// The second program is loaded while the fixture's one is still there, so for a while two
	// programs share the module. There must still be a single set of 15 counters.
	auto second = std::make_unique<zt::host::Program>("second");
	second->Import(Mod());
	ASSERT_EQ(second->Load(), 0);
	EXPECT_EQ(Counters().size(), 15u);
	struct zmod_datadome_init *obj = NewObject("/seg");
	auto t = Client({"Host: a"});
	Check(*t, obj);
	EXPECT_EQ(Counters()["req"], 1u);
	// This drops the first of the two holders. The count of 1 made by the check above must
	// survive, because the segment goes only with the last program.
	program_.reset();
	EXPECT_EQ(Counters()["req"], 1u) << "the second program keeps the segment";
	second.reset();
	EXPECT_TRUE(Counters().empty());

	// The new program goes into the fixture's own member, so TearDown finds the module loaded when
	// it destroys the object and then discards the program. The counters must start again from
	// zero and not resume at req = 1.
	program_ = std::make_unique<zt::host::Program>("again");
	program_->Import(Mod());
	ASSERT_EQ(program_->Load(), 0);
	const auto fresh = Counters();
	ASSERT_EQ(fresh.size(), 15u);
	for (const auto &[name, value] : fresh)
		EXPECT_EQ(value, 0u) << name;
}

}  // namespace
}  // namespace dd_test
