// Groups and the program lifecycle: error codes, defaults, threads kept while any
// program is warm, and the last discard freeing everything.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/backend.h"
#include "peerlist_util.h"
#include "temp_dir.h"

namespace peerlist_test {
namespace {

void Nop(struct endpoint_info_list *, struct endpoint_hints *, void *) {}

// Each row is a call made for a program that never loads, and the table runs twice. With no
// program loaded each call must report NC_ERR_NOTLOADED; once p is loaded the library is up but
// still does not know the caller's program, so the same calls must report NC_ERR_NOZCL.
TEST(NodesGroup, ErrorCodesBeforeLoadForUnknownProgramsAndGroups)
{
	zt::host::ResetParams();
	NodesProgram p, never("never");
	struct Row {
		const char *what;
		std::function<enum nodes_err()> call;
		enum nodes_err before_load, other_program, unknown_tag;
	};
	int dummy;
	const Row rows[] = {
	    {"tag", [&] { return NODES_tag("NODES:x", never.zcl(), "/dev/null", ""); },
	     NC_ERR_NOTLOADED, NC_ERR_NOZCL, NC_ERR_NONE},
	    {"config", [&] { return NODES_config(never.zcl(), "NODES:none"); }, NC_ERR_NOTLOADED,
	     NC_ERR_NOZCL, NC_ERR_NOTAG},
	    {"config_default", [&] { return NODES_config_default(never.zcl(), "81", nullptr); },
	     NC_ERR_NOTLOADED, NC_ERR_NOZCL, NC_ERR_NONE},
	    {"subscribe", [&] { return NODES_subscribe("NODES:none", never.zcl(), Nop, &dummy); },
	     NC_ERR_NOTLOADED, NC_ERR_NOZCL, NC_ERR_NOTAG},
	};
	for (const Row &r : rows)
		EXPECT_EQ(r.call(), r.before_load) << r.what;
	p.program.Load();
	for (const Row &r : rows)
		EXPECT_EQ(r.call(), r.other_program) << r.what;
	// Here the program is known, so the check gets past the program and fails on the tag.
	// NODES:none was never defined by any NODES_tag call.
	EXPECT_EQ(NODES_config(p.zcl(), "NODES:none"), NC_ERR_NOTAG);
	EXPECT_EQ(NODES_subscribe("NODES:none", p.zcl(), Nop, &dummy), NC_ERR_NOTAG);
	// Unsubscribing what is unknown is quiet.
	NODES_unsubscribe("NODES:none", p.zcl(), Nop, &dummy);
	NODES_unsubscribe("NODES:none", never.zcl(), Nop, &dummy);
	p.program.Discard();
	// p was the only loaded program, so by now the library is unloaded again, and unsubscribing
	// has to be quiet in that state as well.
	NODES_unsubscribe("NODES:none", p.zcl(), Nop, &dummy);
}

TEST(NodesGroup, ErrorTexts)
{
	// The last three rows share one text, so a number outside the named errors, even a negative
	// one, still yields a printable string and not a null pointer.
	const std::pair<int, const char *> texts[] = {
	    {0, "OK"},
	    {1, "libpeerlist not loaded"},
	    {2, "Unknown ZCL"},
	    {3, "Unknown tag"},
	    {4, "Config file error"},
	    {5, "Config error"},
	    {6, "Unknown error"},
	    {7, "Unknown error"},
	    {-1, "Unknown error"},
	};
	for (auto [code, text] : texts)
		EXPECT_STREQ(NODES_err(static_cast<enum nodes_err>(code)), text) << code;
}

TEST(NodesGroup, AFileThatCannotBeWatchedFailsConfigAndLeavesNoCounters)
{
	zt::host::ResetParams();
	zt::testing::TempDir dir("peerlist");
	NodesProgram p;
	p.program.Load();
	const std::string missing = dir.file("missing");
	// Tagging succeeds although the file does not exist. The missing file is first reported by
	// NODES_config below.
	ASSERT_EQ(NODES_tag("NODES:m", p.zcl(), missing.c_str(), ""), NC_ERR_NONE);
	EXPECT_EQ(NODES_config(p.zcl(), "NODES:m"), NC_ERR_NOFILE);
	// LogCount compares the whole text, so both the path and the system's error text have to
	// appear exactly like this, and only once.
	EXPECT_EQ(LogCount(SLT_Error, "nodes: failed to watch file " + missing +
					  " (No such file or directory)"),
		  1u);
	// GroupCounters returns an empty vector when no segment has the suffix, so this proves that
	// the failed configuration left no segment behind. The suffix is the program name, a dot and
	// the tag past "NODES:".
	EXPECT_TRUE(GroupCounters("prog.m").empty());
	// A subscriber of such a group is kept but never called.
	Subscriber s;
	EXPECT_EQ(NODES_subscribe("NODES:m", p.zcl(), Subscriber::Callback, &s), NC_ERR_NONE);
	EXPECT_EQ(s.Count(), 0u);
	p.program.Discard();
}

// GoogleTest runs suites whose names end in DeathTest before the others, so these child processes
// start before other tests have created threads.
TEST(NodesGroupDeathTest, MisuseEndsTheProcess)
{
	// The threadsafe style runs the test binary again for each death check and repeats this test
	// up to that statement. The Load and the NODES_tag call below therefore also happen in every
	// child.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	NodesProgram p;
	p.program.Load();
	ASSERT_EQ(NODES_tag("NODES:a", p.zcl(), "/dev/null", ""), NC_ERR_NONE);
	// The same tag may be defined only once for a program, and a second definition is an assertion
	// failure, not an error code.
	EXPECT_DEATH(NODES_tag("NODES:a", p.zcl(), "/dev/null", ""), "\\(nc_tag\\) == 0");
	// NODES:b is a new tag, so the duplicate check cannot be what ends the process; the calling
	// thread is the only thing wrong. The pattern makes sure that it is the IS_CLI() assertion
	// that fires.
	EXPECT_DEATH(
	    {
		    std::thread t([&] { NODES_tag("NODES:b", p.zcl(), "/dev/null", ""); });
		    t.join();
	    },
	    "IS_CLI\\(\\)");
	// NODES:a exists and would configure normally from the command-line thread, which again leaves
	// the thread as the only reason to die.
	EXPECT_DEATH(
	    {
		    std::thread t([&] { (void)NODES_config(p.zcl(), "NODES:a"); });
		    t.join();
	    },
	    "IS_CLI\\(\\)");
	// The deaths happened in child processes. In the parent p is still loaded and must be
	// discarded, or later tests would find the library already loaded.
	p.program.Discard();
}

TEST(NodesLifecycle, TwoWarmProgramsKeepTheThreadsUntilTheLastCold)
{
	zt::host::ResetParams();
	// The counts below are exact and the log is shared by the whole process, so records of earlier
	// tests have to go first.
	zt::host::ClearGlobalLog();
	zt::testing::TempDir dir("peerlist");
	UseTestNames();
	const std::string f = dir.file("peers");
	WriteInPlace(f, "a = a.test\n");
	NodesProgram one("one"), two("two");
	one.program.Load();
	two.program.Load();
	ASSERT_EQ(NODES_tag("NODES:g", one.zcl(), f.c_str(), ""), NC_ERR_NONE);
	ASSERT_EQ(NODES_config(one.zcl(), "NODES:g"), NC_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(NODES_subscribe("NODES:g", one.zcl(), Subscriber::Callback, &s), NC_ERR_NONE);
	one.program.Warm();
	two.program.Warm();
	// The entry has no port and gets 80, and a.test has only an IPv4 address in the test table,
	// which leaves "-" in the IPv6 place. Waiting here also ensures that the first load is over
	// before the file is edited.
	s.WaitForRecords("NEW a 192.0.2.1/- 80 a.test");
	// Two programs were warmed but the library warmed once. The first cold must not stop anything,
	// because program one is still warm.
	two.program.Cold();
	EXPECT_EQ(LogCount(SLT_Debug, "nodes: Warmed"), 1u);
	EXPECT_EQ(LogCount(SLT_Debug, "nodes: Cooled"), 0u);
	// The threads still run: an edit is loaded.
	WriteInPlace(f, "a = b.test\n");
	// The key a is unchanged and only its host differs, so the edit arrives as one UPDATED record
	// and not as REMOVED plus NEW.
	s.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
	one.program.Cold();
	// There is no wait before these two checks, so the last cold has to log both records before it
	// returns.
	EXPECT_EQ(LogCount(SLT_Debug, "nodes: Cooled"), 1u);
	EXPECT_EQ(LogCount(SLT_Nodes, "Watcher thread exiting"), 1u);
	two.program.Discard();
	one.program.Discard();
	// The resolver table belongs to the process, so it is emptied to keep these names out of later
	// tests.
	zt::host::ClearResolverTable();
}

TEST(NodesLifecycle, TheLastDiscardFreesEverythingAndALoadStartsClean)
{
	zt::host::ResetParams();
	zt::host::ClearGlobalLog();
	zt::testing::TempDir dir("peerlist");
	UseTestNames();
	// Taken before the load, as a baseline. Other parts of the process may hold locks of their
	// own, so only the difference from these numbers means anything.
	const int classes = zt::host::LiveLockClasses(), locks = zt::host::LiveLocks();
	const std::string f = dir.file("peers");
	WriteInPlace(f, "[s]\nb = dual.test\n[t]\na = a.test\n");
	{
		NodesProgram p("prog", 2);  // two modules of the program forward its events
		p.program.Load();
		// Both modules forward the load event, yet the library must set itself up once: one log
		// record, one lock class and two locks, not twice that.
		EXPECT_EQ(LogCount(SLT_Debug, "nodes: loaded"), 1u);
		EXPECT_EQ(zt::host::LiveLockClasses(), classes + 1);
		EXPECT_EQ(zt::host::LiveLocks(), locks + 2);
		ASSERT_EQ(NODES_tag("NODES:all", p.zcl(), f.c_str(), ""), NC_ERR_NONE);
		// The same file serves two groups. The empty section name takes the whole file, while "s"
		// takes only the entry under [s].
		ASSERT_EQ(NODES_tag("NODES:s", p.zcl(), f.c_str(), "s"), NC_ERR_NONE);
		ASSERT_EQ(NODES_tag("NODES:null", p.zcl(), "/dev/null", ""), NC_ERR_NONE);
		for (const char *t : {"NODES:all", "NODES:s", "NODES:null"})
			ASSERT_EQ(NODES_config(p.zcl(), t), NC_ERR_NONE);
		Subscriber s;
		ASSERT_EQ(NODES_subscribe("NODES:s", p.zcl(), Subscriber::Callback, &s),
			  NC_ERR_NONE);
		p.program.Warm();
		s.WaitForRecords("NEW s_b 192.0.2.10/2001:db8::10 80 dual.test");
		// A group's segment holds three counters: n_nodes, invalid_config and set_changed.
		EXPECT_EQ(GroupCounters("prog.all").size(), 3u);
		// The file has two entries but only b lies in section s, so this group counts one node.
		EXPECT_EQ(GroupCounters("prog.s")[kNodes], 1u);
		p.program.Cold();
		EXPECT_EQ(LogCount(SLT_Debug, "nodes: Cooled"), 1u);
		p.program.Discard();
	}
	EXPECT_EQ(LogCount(SLT_Debug, "nodes: Discarded"), 1u);
	// An empty result means that the segment itself is gone, not that its counters are zero.
	EXPECT_TRUE(NodesCounters().empty());
	EXPECT_TRUE(GroupCounters("prog.all").empty());
	EXPECT_TRUE(GroupCounters("prog.s").empty());
	// Back at the baseline: the class and the two locks that the load added have been released.
	EXPECT_EQ(zt::host::LiveLockClasses(), classes);
	EXPECT_EQ(zt::host::LiveLocks(), locks);
	// This program never loads. NC_ERR_NOTLOADED, and not NC_ERR_NOZCL, shows that the library as
	// a whole was unloaded and did not merely forget one program.
	NodesProgram fresh("fresh");
	EXPECT_EQ(NODES_tag("NODES:x", fresh.zcl(), "/dev/null", ""), NC_ERR_NOTLOADED);

	NodesProgram again("again");
	again.program.Load();
	// The log was not cleared in between, so the second load brings the count to two.
	EXPECT_EQ(LogCount(SLT_Debug, "nodes: loaded"), 2u);
	ASSERT_EQ(NODES_tag("NODES:all", again.zcl(), f.c_str(), ""), NC_ERR_NONE);
	ASSERT_EQ(NODES_config(again.zcl(), "NODES:all"), NC_ERR_NONE);
	Subscriber s;
	ASSERT_EQ(NODES_subscribe("NODES:all", again.zcl(), Subscriber::Callback, &s), NC_ERR_NONE);
	again.program.Warm();
	// Both entries come as NEW although an earlier group had loaded the same file, so no node
	// state survived the discard. The section name prefixes each key: b in [s] becomes s_b.
	s.WaitForRecords(
	    "NEW s_b 192.0.2.10/2001:db8::10 80 dual.test; NEW t_a 192.0.2.1/- 80 a.test");
	EXPECT_EQ(NodesCounters()[kInvalid], 0u);
	again.program.Cold();
	again.program.Discard();
	zt::host::ClearResolverTable();
}

TEST(NodesGroup, DefaultsApplyToGroupsMadeLaterAndThePortIsCopied)
{
	zt::host::ResetParams();
	zt::testing::TempDir dir("peerlist");
	UseTestNames();
	const std::string f = dir.file("peers");
	WriteInPlace(f, "a = a.test\nb = http://b.test\nc = c.test:8443\n");
	NodesProgram p;
	p.program.Load();
	// Made before any default is set, so this group must keep port 80 and empty templates.
	ASSERT_EQ(NODES_tag("NODES:before", p.zcl(), f.c_str(), ""), NC_ERR_NONE);
	struct endpoint_hints hints;
	memset(&hints, 0, sizeof hints);
	hints.magic = ENDPOINT_HINTS_MAGIC;
	hints.backend.magic = 0x1234;  // not a backend template: ignored
	hints.probe.magic = ZRT_BACKEND_PROBE_MAGIC;
	// The caller's text goes away at once (a ZCL string of a finished task).
	char *port = strdup("8080");
	ASSERT_EQ(NODES_config_default(p.zcl(), port, &hints), NC_ERR_NONE);
	// Overwriting before the free makes a kept pointer show up: the port would then read "xxxx"
	// instead of 8080, even if the allocator left the block untouched.
	memset(port, 'x', 4);
	free(port);
	ASSERT_EQ(NODES_tag("NODES:after", p.zcl(), f.c_str(), ""), NC_ERR_NONE);
	// Later defaults do not reach groups already made.
	ASSERT_EQ(NODES_config_default(p.zcl(), "9090", nullptr), NC_ERR_NONE);
	// The backend template is valid now, but both groups already exist, so neither may show it.
	hints.backend.magic = BACKEND_MAGIC;
	ASSERT_EQ(NODES_config_default(p.zcl(), nullptr, &hints), NC_ERR_NONE);
	Subscriber before, after;
	// Both groups are configured only after the last change of defaults. The differing results
	// therefore show that defaults are taken when the tag is made, not when it is configured.
	for (const char *t : {"NODES:before", "NODES:after"})
		ASSERT_EQ(NODES_config(p.zcl(), t), NC_ERR_NONE);
	ASSERT_EQ(NODES_subscribe("NODES:before", p.zcl(), Subscriber::Callback, &before),
		  NC_ERR_NONE);
	ASSERT_EQ(NODES_subscribe("NODES:after", p.zcl(), Subscriber::Callback, &after),
		  NC_ERR_NONE);
	p.program.Warm();
	// The three entries get their ports in different ways: a has none and takes the group's
	// default, b takes 80 from its http scheme, and c names 8443 itself. Only a may differ between
	// the two groups.
	Pass pb = before.WaitForRecords("NEW a 192.0.2.1/- 80 a.test; NEW b 192.0.2.2/- 80 b.test; "
					"NEW c 192.0.2.3/- 8443 c.test");
	Pass pa =
	    after.WaitForRecords("NEW a 192.0.2.1/- 8080 a.test; NEW b 192.0.2.2/- 80 b.test; "
				 "NEW c 192.0.2.3/- 8443 c.test");
	EXPECT_EQ(pb.backend_magic, 0u);
	EXPECT_EQ(pb.probe_magic, 0u);
	// The template with magic 0x1234 was ignored, while the probe template passed in the same
	// hints was accepted.
	EXPECT_EQ(pa.backend_magic, 0u);
	EXPECT_EQ(pa.probe_magic, static_cast<unsigned>(ZRT_BACKEND_PROBE_MAGIC));
	p.program.Cold();
	p.program.Discard();
	zt::host::ClearResolverTable();
}

TEST(NodesGroup, AShortTagNamesItsCountersWhole)
{
	zt::host::ResetParams();
	NodesProgram p;
	p.program.Load();
	// Shorter than the "NODES:" prefix, so there is nothing to cut off and the suffix keeps the
	// whole tag.
	ASSERT_EQ(NODES_tag("ab", p.zcl(), "/dev/null", ""), NC_ERR_NONE);
	ASSERT_EQ(NODES_config(p.zcl(), "ab"), NC_ERR_NONE);
	EXPECT_EQ(GroupCounters("prog.ab").size(), 3u);
	// Exactly the prefix, so nothing is left after the cut and the suffix ends at the dot.
	ASSERT_EQ(NODES_tag("NODES:", p.zcl(), "/dev/null", ""), NC_ERR_NONE);
	ASSERT_EQ(NODES_config(p.zcl(), "NODES:"), NC_ERR_NONE);
	EXPECT_EQ(GroupCounters("prog.").size(), 3u);
	p.program.Discard();
}

}  // namespace
}  // namespace peerlist_test

namespace peerlist_test {
namespace {

TEST(NodesGroup, CounterSegmentsAreDescribed)
{
	zt::host::ResetParams();
	NodesProgram p("prog");
	p.program.Load();
	ASSERT_EQ(NODES_tag("NODES:obj", p.zcl(), "/dev/null", ""), NC_ERR_NONE);
	ASSERT_EQ(NODES_config(p.zcl(), "NODES:obj"), NC_ERR_NONE);
	// The order of the names in counters matters, because the loop below derives each counter's
	// expected offset from its position.
	struct Want {
		const char *type, *name, *suffix;
		std::vector<std::string> counters;
	} wants[] = {
	    {"ZMOD_NODES",
	     "zmod_nodes",
	     "",
	     {"config_read_fail", "invalid_config", "duplicate_nodes", "config_deleted",
	      "inotify_events", "unknown_events", "dns_fail", "dns_multi_result"}},
	    {"ZMOD_NODES_CG",
	     "zmod_nodes_cg",
	     "prog.obj",
	     {"n_nodes", "invalid_config", "set_changed"}},
	};
	for (const Want &w : wants) {
		bool found = false;
		for (const zt::host::Segment &s : zt::host::Segments()) {
			if (s.name != w.type)
				continue;
			found = true;
			EXPECT_EQ(s.suffix, w.suffix);
			EXPECT_EQ(s.counters.size(), w.counters.size());
			const nlohmann::json j = nlohmann::json::parse(s.json);
			EXPECT_EQ(j["name"], w.name);
			EXPECT_EQ(j["order"], 70);
			EXPECT_EQ(j["elements"], w.counters.size());
			for (size_t i = 0; i < w.counters.size(); i++) {
				const auto &e = j["elem"][w.counters[i]];
				// The index is a byte offset into a block of 8-byte counters: set_changed, third
				// in its list, must be at 16.
				EXPECT_EQ(e["index"], i * 8) << w.counters[i];
				EXPECT_EQ(e["level"], "info");
				// Only n_nodes is a gauge, as it can go down again. It is recognised as the first
				// name in the list of three; the process-wide list has eight.
				EXPECT_EQ(e["type"], std::string(i == 0 && w.counters.size() == 3
								     ? "gauge"
								     : "counter"));
			}
		}
		// Without this a missing segment would pass unnoticed, since the checks above would simply
		// not run.
		EXPECT_TRUE(found) << w.type;
	}
	p.program.Discard();
}

// A group's counters are named after its tag past the six characters of "NODES:"; a tag
// that is not longer than that is no object name, and a shorter one is taken whole
// rather than read past its end.
TEST(NodesGroup, CounterSuffixAtTheLengthOfThePrefix)
{
	zt::host::ResetParams();
	NodesProgram p("prog");
	p.program.Load();
	const struct {
		const char *tag, *suffix;
	} cases[] = {
	    {"NODES:x", "prog.x"},
	    {"NODES:", "prog."},
	    {"NODES", "prog.NODES"},
	};
	// The tags are seven, six and five characters long, one step around the prefix length. All
	// three groups live in the same program, so their suffixes must also stay distinct.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tag);
		ASSERT_EQ(NODES_tag(c.tag, p.zcl(), "/dev/null", ""), NC_ERR_NONE);
		ASSERT_EQ(NODES_config(p.zcl(), c.tag), NC_ERR_NONE);
		EXPECT_EQ(GroupCounters(c.suffix).size(), 3u);
	}
	p.program.Discard();
}

}  // namespace
}  // namespace peerlist_test
