// The JSON backend, string_json and get_value; loading and detaching.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "load_check.h"
#include "stat_fixture.h"
#include "temp_dir.h"

namespace stattest {
namespace {

// Python's json module reads each document; per document its top-level keys and the
// number of counters, or "invalid". One interpreter for all: it starts slowly.
std::vector<std::string> PythonKeys(const std::vector<std::string> &docs)
{
	zt::testing::TempDir dir("stat_json");
	std::string args;
	for (size_t i = 0; i < docs.size(); i++) {
		const std::string path = dir.file("doc" + std::to_string(i) + ".json");
		std::ofstream(path) << docs[i];
		args += " " + path;
	}
	// The script prints one line per document: the sorted top-level keys joined by commas, a
	// blank, then the size of "counters". A document with "version" and two counters gives
	// "counters,version 2". The try sits inside the loop, so a document that does not parse costs
	// only its own line and the others keep their place.
	const std::string out = zt::testing::CommandOutput(
	    std::string(STAT_PYTHON) +
	    " -S -E -c 'import json,sys\nfor p in sys.argv[1:]:\n try:\n  d=json.load(open(p))\n"
	    "  print(\",\".join(sorted(d)), len(d[\"counters\"]))\n except Exception as e:\n"
	    "  print(\"invalid\", e)'" +
	    args);
	std::vector<std::string> lines;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	// Lines stand in the order of docs. Callers compare the whole vector, so a missing or extra
	// line fails as surely as a wrong one.
	return lines;
}

}  // namespace

class Export : public StatTest {};

TEST_F(Export, LoadsNowAndExportsOnlyItsDescriptor)
{
	void *api = zt::testing::LoadNow(ZT_LIB_ZELTROPAPI);
	ASSERT_NE(api, nullptr);
	void *stat = zt::testing::LoadNow(ZT_MODULE_STAT);
	ASSERT_NE(stat, nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(stat, "Zmod_stat_Data"), nullptr);
}

TEST_F(Export, JsonBackendAnswersTheDocument)
{
	// The quotes in the description must arrive escaped. Left bare they would end the JSON string
	// early, and Python would answer "invalid" instead of the keys.
	Counters c = MakeCounters({{"MAIN.uptime", "gauge", "Up \"quoted\"", 5},
				   {"ZBE.boot.default.req", "counter", "Req", 6}});
	std::vector<std::string> docs;
	for (const char *obs : {"SKIP", "INCLUDE"}) {
		SCOPED_TRACE(obs);
		Fetch fetch;
		struct zmod_priv *slot = fetch.Slot(&Mod());
		const Answer a = Drive(fetch, F().backend_json(fetch.ctx(), slot, nullptr, E(obs)));
		// A failed fetch ends the test here, as the checks on headers and body below only make
		// sense for an answer.
		ASSERT_EQ(a.gethdrs, 0);
		EXPECT_EQ(a.status, 200);
		EXPECT_EQ(a.headers, (std::vector<std::string>{"Content-Length: " +
								   std::to_string(a.body.size()),
							       "Content-Type: application/json"}));
		// With a start position of 0, rfind can match only at the very beginning, so 0 means
		// "starts with" and anything else gives npos.
		EXPECT_EQ(a.body.rfind("{\n  \"version\": 1,\n  \"counters\": {\n", 0), 0u);
		// These seven characters close the counters object and then the document. They end the
		// INCLUDE answer too, so no observatory member follows the counters here.
		EXPECT_EQ(a.body.substr(a.body.size() - 7), "\n  }\n}\n");
		docs.push_back(a.body);
	}
	EXPECT_EQ(PythonKeys(docs),
		  (std::vector<std::string>{"counters,version 2", "counters,version 2"}));
}

TEST_F(Export, ObservatoryMemberOnlyWhenIncludedAndNotEmpty)
{
	Counters c = MakeCounters({{"MAIN.uptime", "gauge", "Up", 5}});
	// The receiver is made straight through the engine, not by a module constructor, so no program
	// releases it. The OBSTRY_Release at the end of the test must do that.
	struct obstry_receiver *r = OBSTRY_GetOrCreate(&OBSTRY_simple_event_machine, 0, "hits",
						       "user_event", nullptr, 0, 1);
	OBSTRY_UpdateEvent(r, 3);
	std::vector<std::string> docs;
	for (const char *obs : {"SKIP", "INCLUDE"}) {
		Fetch fetch;
		docs.push_back(
		    Drive(fetch, F().backend_json(fetch.ctx(), fetch.Slot(&Mod()), nullptr, E(obs)))
			.body);
	}
	// The event adds a third key to the INCLUDE document only, and the number of counters stays 1
	// in both: observatory data is not mixed in among the counters.
	EXPECT_EQ(PythonKeys(docs), (std::vector<std::string>{"counters,version 1",
							      "counters,observatory,version 1"}));
	{
		Fetch fetch;
		const Answer a = Prometheus(fetch, {nullptr, false, 64, true});
		EXPECT_NE(a.body.find("zeltrop_observatory_samples{name=\"hits\""),
			  std::string::npos)
		    << a.body;
	}
	OBSTRY_Release(&r);
}

TEST_F(Export, AttachFailureAndStoppedIterationFailTheFetch)
{
	Counters c = MakeCounters({{"MAIN.a", "gauge", "A", 1}, {"MAIN.b", "gauge", "B", 2}});
	{
		// The setting lives outside the Fetch and outlasts this block. It must go back to 0 at the
		// end, or the next block would fail on attaching and never reach the iteration.
		ZTAPI_FailAttach(1);
		Fetch fetch;
		const Answer a = Drive(
		    fetch, F().backend_json(fetch.ctx(), fetch.Slot(&Mod()), nullptr, E("SKIP")));
		EXPECT_EQ(a.gethdrs, -1);
		EXPECT_EQ(
		    fetch.LogTexts(SLT_FetchError),
		    std::vector<std::string>{
			"zmod_stat: Could not open the instance (No such file or directory)"});
		ZTAPI_FailAttach(0);
	}
	{
		// Two counters exist and the walk is told to stop after one. The list is then incomplete,
		// and the fetch has to fail instead of serving a shortened text as if it were whole.
		ZTAPI_StopIterationAfter(1);
		Fetch fetch;
		EXPECT_EQ(Prometheus(fetch).gethdrs, -1);
		EXPECT_EQ(
		    fetch.LogTexts(SLT_FetchError),
		    std::vector<std::string>{"zmod_stat: Iteration stopped (Input/output error)"});
		ZTAPI_StopIterationAfter(0);
	}
}

TEST_F(Export, PrometheusOutOfWorkspaceStopsTheFetch)
{
	// A name with many parts: the text needs ip, url, zcl, serial and id labels for it, far more
	// than the 40 bytes left below.
	Counters c = MakeCounters(
	    {{"ZBE.boot.goto.0000abcd.(10.0.0.1).(www.example.com).(80).req", "counter", "R", 1}});
	Fetch fetch;
	const struct director *dir =
	    F().backend_prometheus(fetch.ctx(), fetch.Slot(&Mod()), nullptr, 0, 64, E("SKIP"));
	ASSERT_NE(dir, nullptr);
	// The workspace is cut only once the backend exists, so the shortage strikes while the fetch
	// is driven and not while the director is made.
	fetch.WsLeave(40);
	EXPECT_EQ(Drive(fetch, dir).gethdrs, -1);
}

TEST_F(Export, StringJson)
{
	Counters c =
	    MakeCounters({{"MAIN.uptime", "gauge", "Up", 5}, {"LCK.sma.creat", "counter", "C", 6}});
	std::vector<std::string> docs;
	{
		Fetch fetch;
		const char *text = F().string_json(fetch.ctx(), fetch.Slot(&Mod()), "MAIN.*");
		ASSERT_NE(text, nullptr);
		docs.push_back(text);
		// One pattern leaves exactly one log record; the call without a pattern below is not
		// checked for any.
		EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log),
			  std::vector<std::string>{"stat: filter MAIN.*"});
	}
	{
		Fetch fetch;
		const char *text = F().string_json(fetch.ctx(), fetch.Slot(&Mod()), nullptr);
		ASSERT_NE(text, nullptr);
		docs.push_back(text);
	}
	// The counts show the filter at work: MAIN.* keeps one of the two counters, a null pattern
	// keeps both.
	EXPECT_EQ(PythonKeys(docs),
		  (std::vector<std::string>{"counters,version 1", "counters,version 2"}));
	{
		// Room for the record and slot but not the text.
		Fetch fetch;
		struct zmod_priv *slot = fetch.Slot(&Mod());
		// This call makes the module set up its state for the task while there is still room.
		// Without it the set-up itself would run out of workspace, as the last block of this test
		// shows.
		F().remove_filters(fetch.ctx(), slot);
		fetch.WsLeave(200);
		EXPECT_EQ(F().string_json(fetch.ctx(), slot, nullptr), nullptr);
		EXPECT_EQ(fetch.failures(),
			  std::vector<std::string>{"zmod_string_json(): Out of workspace"});
		// Of the 200 bytes only the buffer record stays taken. A reservation still open, or kept
		// for the unfinished text, would leave less.
		EXPECT_EQ(fetch.WsFree(), 200 - sizeof(struct zsb)) << "the reservation given back";
	}
	{
		// No room for the buffer record itself.
		Fetch fetch;
		struct zmod_priv *slot = fetch.Slot(&Mod());
		F().remove_filters(fetch.ctx(), slot);
		fetch.WsLeave(8);
		EXPECT_EQ(F().string_json(fetch.ctx(), slot, nullptr), nullptr);
		EXPECT_EQ(fetch.failures(),
			  std::vector<std::string>{"zmod_string_json(): Out of workspace"});
	}
	{
		Fetch fetch;
		struct zmod_priv *slot = fetch.Slot(&Mod());
		// Nothing has touched the slot yet, so with 8 bytes left the state cannot be set up. That
		// path answers an empty string and two failures, where running out later answers null and
		// one.
		fetch.WsLeave(8);
		EXPECT_STREQ(F().string_json(fetch.ctx(), slot, nullptr), "");
		EXPECT_EQ(fetch.failures(), (std::vector<std::string>{
						"stat: .stat_init out of workspace",
						"stat: .string_json() failed to get stat_fmt"}));
	}
}

TEST_F(Export, GetValue)
{
	// ~15 is 2^64 - 16, which reads as -16 in a signed 64-bit number. The gauge holding it is
	// clamped to 0, the one marked raw keeps -16, and the plain counter is not clamped either.
	Counters c =
	    MakeCounters({{"MAIN.uptime", "counter", "Up", 77},
			  {"MAIN.neg", "gauge", "Negative gauge", ~uint64_t{15}},
			  {"MAIN.negraw", "gauge", "Raw negative gauge", ~uint64_t{15}, true},
			  {"MAIN.big", "counter", "Wraps", ~uint64_t{15}}});
	struct Row {
		const char *name;
		long want;
	};
	// A name must match in full: neither the beginning "MAIN.upt" nor the pattern "MAIN.*" finds a
	// counter. Unknown, empty and null names share the answer -1.
	const std::vector<Row> rows = {
	    {"MAIN.uptime", 77},
	    {"MAIN.neg", 0},
	    {"MAIN.negraw", -16},
	    {"MAIN.big", -16},
	    {"MAIN.upt", -1},
	    {"MAIN.*", -1},
	    {"", -1},
	    {nullptr, -1},
	};
	// A client-side task is enough here, unlike for string_json, which refuses to run outside the
	// backend side.
	Task task(ZCL_MET_RECV);
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name != nullptr ? row.name : "(null)");
		EXPECT_EQ(F().get_value(task.ctx(), row.name), row.want);
	}
	ZTAPI_FailAttach(1);
	EXPECT_EQ(F().get_value(task.ctx(), "MAIN.uptime"), -1);
	EXPECT_TRUE(task.LogTexts(SLT_FetchError).empty());
	// Both contexts get -1 when attaching fails, but only the one with a fetch gets a FetchError
	// record.
	Fetch fetch;
	EXPECT_EQ(F().get_value(fetch.ctx(), "MAIN.uptime"), -1);
	EXPECT_EQ(fetch.LogTexts(SLT_FetchError).size(), 1u);
	ZTAPI_FailAttach(0);
}

}  // namespace stattest
