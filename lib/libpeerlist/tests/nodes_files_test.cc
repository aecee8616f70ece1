// Watched files: real inotify on files in a temporary directory, edited in place,
// renamed over, deleted and made again; the update pass, its counters and log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <deque>
#include <cstring>
#include <memory>
#include <thread>

#include "peerlist_util.h"
#include "temp_dir.h"

namespace peerlist_test {
namespace {

// A loaded program whose groups are bound to `f`; its subscribers outlive it.
struct Fixture {
	zt::testing::TempDir dir{"peerlist"};
	std::deque<Subscriber> subs;
	NodesProgram p;
	std::string f = dir.file("peers");
	Fixture(double read_delay = 0.05)
	{
		zt::host::ResetParams();
		cache_param->nodes_read_delay = read_delay;
		zt::host::ClearGlobalLog();
		UseTestNames();
		p.program.Load();
	}
	void Group(const char *tag, const char *section, Subscriber *s,
		   const std::string &path = "")
	{
		ASSERT_EQ(NODES_tag(tag, p.zcl(), (path.empty() ? f : path).c_str(), section),
			  NC_ERR_NONE);
		ASSERT_EQ(NODES_config(p.zcl(), tag), NC_ERR_NONE);
		if (s != nullptr) {
			ASSERT_EQ(NODES_subscribe(tag, p.zcl(), Subscriber::Callback, s),
				  NC_ERR_NONE);
		}
	}
	Subscriber &Sub() { return subs.emplace_back(); }
	// One group over a file holding "a = a.test", warmed and loaded.
	Subscriber &WarmWithOneEntry()
	{
		WriteInPlace(f, "a = a.test\n");
		Subscriber &s = Sub();
		Group("NODES:g", "", &s);
		p.program.Warm();
		s.WaitForRecords("NEW a 192.0.2.1/- 80 a.test");
		return s;
	}
	~Fixture()
	{
		if (p.program.warm())
			p.program.Cold();
		p.program.Discard();
		zt::host::ClearResolverTable();
	}
};

TEST(NodesFiles, FirstLoadMakesRecordsNamedAndHashedByBackendName)
{
	Fixture fx;
	WriteInPlace(fx.f, "[main]\nweb.1 = https://a.test\n[eu]\nx = [2001:db8::5]:444/path\n");
	Subscriber &s = fx.Sub();
	fx.Group("NODES:all", "", &s);
	fx.p.program.Warm();
	Pass pass = s.WaitForRecords(
	    "NEW main_web_1 192.0.2.1/- 443 a.test ssl; NEW eu_x -/2001:db8::5 444 2001:db8::5");
	EXPECT_EQ(pass.n_new, 2u);
	EXPECT_FALSE(pass.on_cli);
	EXPECT_EQ(GroupCounters("prog.all")[kNodes], 2u);
	EXPECT_EQ(GroupCounters("prog.all")[kSetChanged], 1u);
	EXPECT_EQ(LogCount(SLT_Nodes, "Watching file " + fx.f), 1u);
}

struct HashCheck {
	std::vector<std::string> seen;
	static void Callback(struct endpoint_info_list *list, struct endpoint_hints *, void *priv)
	{
		auto *self = static_cast<HashCheck *>(priv);
		struct endpoint_info *info;
		TAILQ_FOREACH(info, &list->head, list)
		{
			unsigned char want[SHA256_DIGEST_LENGTH];
			SHA256(reinterpret_cast<const unsigned char *>(info->be_name),
			       strlen(info->be_name), want);
			if (memcmp(want, info->hash, sizeof want) == 0)
				self->seen.push_back(info->be_name);
		}
	}
};

TEST(NodesFiles, ALateSubscriberGetsPresentRecordsAtOnceNewestFirst)
{
	Fixture fx;
	WriteInPlace(fx.f, "a = a.test\nb = b.test\n");
	std::vector<std::string> order;
	Subscriber &first = fx.Sub(), &second = fx.Sub();
	first.order = second.order = &order;
	first.name = "first";
	second.name = "second";
	fx.Group("NODES:g", "", &first);
	fx.p.program.Warm();
	first.WaitForRecords("NEW a 192.0.2.1/- 80 a.test; NEW b 192.0.2.2/- 80 b.test");
	const size_t before = first.Count();
	ASSERT_EQ(NODES_subscribe("NODES:g", fx.p.zcl(), Subscriber::Callback, &second),
		  NC_ERR_NONE);
	// Delivered inside the call, on this thread.
	ASSERT_EQ(second.Count(), 1u);
	Pass pass = second.Passes()[0];
	EXPECT_EQ(pass.Joined(),
		  "PRESENT a 192.0.2.1/- 80 a.test; PRESENT b 192.0.2.2/- 80 b.test");
	EXPECT_TRUE(pass.on_cli);
	EXPECT_EQ(pass.n_present, 2u);
	ASSERT_EQ(first.Count(), before + 1);
	EXPECT_EQ(order.back(), "first");
	EXPECT_EQ(order[order.size() - 2], "second");
	HashCheck hashes;
	ASSERT_EQ(NODES_subscribe("NODES:g", fx.p.zcl(), HashCheck::Callback, &hashes),
		  NC_ERR_NONE);
	EXPECT_EQ(hashes.seen, (std::vector<std::string>{"a", "b"}));
	NODES_unsubscribe("NODES:g", fx.p.zcl(), HashCheck::Callback, &hashes);
}

TEST(NodesFiles, AnEditLoadsOnceWithItsFinalContent)
{
	Fixture fx(0.3);
	Subscriber &s = fx.WarmWithOneEntry();
	const size_t start = s.Count();
	// Two writes within the read delay: only the second is ever loaded.
	WriteInPlace(fx.f, "a = a.test\nmid = c.test\n");
	WriteInPlace(fx.f, "a = b.test\n# as long as the last one\n");
	s.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
	WriteInPlace(fx.f, "a = b.test\nlast = c.test\n");
	s.WaitForRecords("PRESENT a 192.0.2.2/- 80 b.test; NEW last 192.0.2.3/- 80 c.test");
	const std::vector<Pass> passes = s.Passes();
	size_t changing = 0;
	for (size_t i = start; i < passes.size(); i++) {
		EXPECT_EQ(passes[i].Joined().find("mid"), std::string::npos) << passes[i].Joined();
		if (passes[i].n_new + passes[i].n_updated + passes[i].n_removed > 0)
			changing++;
	}
	EXPECT_EQ(changing, 2u);
}

TEST(NodesFiles, AGrammarErrorKeepsTheRecordsAndIsCounted)
{
	Fixture fx;
	WriteInPlace(fx.f, "a = a.test\nb = b.test\n");
	Subscriber &s = fx.Sub();
	fx.Group("NODES:g", "", &s);
	fx.p.program.Warm();
	s.WaitForRecords("NEW a 192.0.2.1/- 80 a.test; NEW b 192.0.2.2/- 80 b.test");
	const size_t passes = s.Count();
	WriteInPlace(fx.f, "a = a.test\nbroken\n");
	ASSERT_TRUE(WaitUntil([] { return NodesCounters()[kInvalid] >= 1; }));
	EXPECT_EQ(GroupCounters("prog.g")[kGroupInvalid], 1u);
	EXPECT_EQ(LogCount(SLT_Error, "nodes: entry missing '=' in file " + fx.f + ":2"), 1u);
	EXPECT_EQ(s.Count(), passes);
	EXPECT_EQ(GroupCounters("prog.g")[kNodes], 2u);
	// The records stayed: the next good file finds them.
	WriteInPlace(fx.f, "b = b.test\n");
	s.WaitForRecords("REMOVED a 192.0.2.1/- 80 a.test; PRESENT b 192.0.2.2/- 80 b.test");
	EXPECT_EQ(GroupCounters("prog.g")[kNodes], 1u);
}

// A subscriber that comes while the file is rejected still learns the records the group
// kept from its last good file.
TEST(NodesFiles, ASubscriberWhileTheFileIsRejectedGetsTheKeptRecords)
{
	Fixture fx;
	Subscriber &s = fx.WarmWithOneEntry();
	WriteInPlace(fx.f, "a = a.test\nbroken\n");
	ASSERT_TRUE(WaitUntil([] { return NodesCounters()[kInvalid] >= 1; }));
	Subscriber &late = fx.Sub();
	ASSERT_EQ(NODES_subscribe("NODES:g", fx.p.zcl(), Subscriber::Callback, &late), NC_ERR_NONE);
	ASSERT_EQ(late.Count(), 1u);
	const Pass pass = late.Passes()[0];
	EXPECT_EQ(pass.Joined(), "PRESENT a 192.0.2.1/- 80 a.test");
	EXPECT_TRUE(pass.on_cli);
	EXPECT_EQ(s.Passes().back().Joined(), "PRESENT a 192.0.2.1/- 80 a.test");
	EXPECT_EQ(GroupCounters("prog.g")[kNodes], 1u);
	EXPECT_EQ(GroupCounters("prog.g")[kSetChanged], 1u);
}

TEST(NodesFiles, DeletingKeepsTheRecordsAndMakingItAgainLoadsIt)
{
	Fixture fx;
	Subscriber &s = fx.WarmWithOneEntry();
	ASSERT_EQ(unlink(fx.f.c_str()), 0);
	ASSERT_TRUE(WaitForLog(SLT_Error, "nodes: failed to read conf (" + fx.f +
					      "): No such file or directory (2)"));
	EXPECT_GE(NodesCounters()[kDeleted], 1u);
	WriteInPlace(fx.f, "a = a.test\n");
	ASSERT_TRUE(
	    WaitForLog(SLT_Nodes, "File " + fx.f + " is now accessible again, watching it"));
	s.WaitForRecords("PRESENT a 192.0.2.1/- 80 a.test");
	// The file is watched again: an edit in place is seen.
	WriteInPlace(fx.f, "a = b.test\n");
	s.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
}

TEST(NodesFiles, AFileRenamedOverIsLoadedAndWatchedAgain)
{
	Fixture fx;
	Subscriber &s = fx.WarmWithOneEntry();
	WriteRenameOver(fx.f, "a = b.test\n");
	s.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
	WriteInPlace(fx.f, "a = c.test\n");
	s.WaitForRecords("UPDATED a 192.0.2.3/- 80 c.test");
}

// A subscriber that comes while an edit waits for its confirming read must not be served
// the content read so far: the file may be half written, and its records would be lost
// for every subscriber of the group until the write is complete.
TEST(NodesFiles, ASubscriberWhileAnEditIsUnconfirmedKeepsTheLastGoodList)
{
	Fixture fx(1.5);
	WriteInPlace(fx.f, "a = a.test\nb = b.test\n");
	Subscriber &s = fx.Sub();
	fx.Group("NODES:g", "", &s);
	fx.p.program.Warm();
	s.WaitForRecords("NEW a 192.0.2.1/- 80 a.test; NEW b 192.0.2.2/- 80 b.test");
	// Only the worker reads the file: the end of its read tells that it has the cut file.
	const int in = inotify_init1(IN_CLOEXEC);
	ASSERT_GE(in, 0);
	ASSERT_GE(inotify_add_watch(in, fx.f.c_str(), IN_CLOSE_NOWRITE), 0);
	WriteInPlace(fx.f, "a = a.test\n");
	struct pollfd pfd = {in, POLLIN, 0};
	ASSERT_EQ(poll(&pfd, 1, 20000), 1);
	Subscriber &late = fx.Sub();
	ASSERT_EQ(NODES_subscribe("NODES:g", fx.p.zcl(), Subscriber::Callback, &late), NC_ERR_NONE);
	WriteInPlace(fx.f, "a = a.test\nb = b.test\n");
	late.WaitFor([](const Pass &p) { return p.records.size() == 2 && p.n_removed == 0; });
	// And the worker's load of the completed file after it.
	ASSERT_TRUE(WaitUntil([&] { return late.Count() >= 2; }));
	for (Subscriber *each : {&s, &late})
		for (const Pass &p : each->Passes())
			EXPECT_EQ(p.n_removed, 0u) << p.Joined();
	EXPECT_EQ(late.Passes().back().Joined(),
		  "PRESENT a 192.0.2.1/- 80 a.test; PRESENT b 192.0.2.2/- 80 b.test");
	(void)close(in);
}

// The end of the old descriptor arrives while the watch waits for the worker after the
// in-place write: the file must still be watched again.
TEST(NodesFiles, ARenameRightAfterAnEditIsNotLost)
{
	Fixture fx(0.5);
	Subscriber &s = fx.WarmWithOneEntry();
	WriteInPlace(fx.f, "a = b.test\n");
	WriteRenameOver(fx.f, "a = c.test\n");
	s.WaitForRecords("UPDATED a 192.0.2.3/- 80 c.test");
	WriteInPlace(fx.f, "a = a.test\n");
	s.WaitForRecords("UPDATED a 192.0.2.1/- 80 a.test");
}

TEST(NodesFiles, TwoGroupsShareOneWatchAndDevNullLoadsEmpty)
{
	Fixture fx;
	WriteInPlace(fx.f, "[x]\na = a.test\n[y]\na = b.test\n");
	Subscriber &sx = fx.Sub(), &sy = fx.Sub(), &snull = fx.Sub();
	fx.Group("NODES:x", "x", &sx);
	fx.Group("NODES:y", "y", &sy);
	fx.Group("NODES:null", "", &snull, "/dev/null");
	fx.p.program.Warm();
	sx.WaitForRecords("NEW x_a 192.0.2.1/- 80 a.test");
	sy.WaitForRecords("NEW y_a 192.0.2.2/- 80 b.test");
	Pass empty = snull.WaitForRecords("");
	EXPECT_EQ(empty.n_new + empty.n_present + empty.n_updated + empty.n_removed, 0u);
	EXPECT_EQ(LogCount(SLT_Nodes, "Watching file " + fx.f), 1u);
	EXPECT_EQ(GroupCounters("prog.null")[kNodes], 0u);
	WriteInPlace(fx.f, "[x]\na = c.test\n[y]\n");
	sx.WaitForRecords("UPDATED x_a 192.0.2.3/- 80 c.test");
	sy.WaitForRecords("REMOVED y_a 192.0.2.2/- 80 b.test");
	EXPECT_EQ(GroupCounters("prog.y")[kNodes], 0u);
	EXPECT_EQ(GroupCounters("prog.x")[kSetChanged], 2u);
}

// Two spellings of one file are two watches, but inotify gives them one descriptor: an
// edit must reach the groups of both.
TEST(NodesFiles, TwoSpellingsOfOneFileBothSeeAnEdit)
{
	Fixture fx;
	WriteInPlace(fx.f, "a = a.test\n");
	Subscriber &s1 = fx.Sub(), &s2 = fx.Sub();
	fx.Group("NODES:one", "", &s1);
	fx.Group("NODES:two", "", &s2, fx.dir.file(".") + "/peers");
	fx.p.program.Warm();
	s1.WaitForRecords("NEW a 192.0.2.1/- 80 a.test");
	s2.WaitForRecords("NEW a 192.0.2.1/- 80 a.test");
	WriteInPlace(fx.f, "a = b.test\n");
	s1.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
	s2.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
}

// When the group of one spelling goes, the descriptor stays with the other: its file is
// not given up and taken again.
TEST(NodesFiles, DiscardingOneSpellingKeepsTheOtherWatched)
{
	Fixture fx;
	WriteInPlace(fx.f, "a = a.test\n");
	const std::string other = fx.dir.file(".") + "/peers";
	NodesProgram one("one");
	one.program.Load();
	ASSERT_EQ(NODES_tag("NODES:one", one.zcl(), fx.f.c_str(), ""), NC_ERR_NONE);
	ASSERT_EQ(NODES_config(one.zcl(), "NODES:one"), NC_ERR_NONE);
	Subscriber &s = fx.Sub();
	fx.Group("NODES:two", "", &s, other);
	fx.p.program.Warm();
	s.WaitForRecords("NEW a 192.0.2.1/- 80 a.test");
	one.program.Discard();
	WriteInPlace(fx.f, "a = b.test\n");
	s.WaitForRecords("UPDATED a 192.0.2.2/- 80 b.test");
	EXPECT_EQ(LogCount(SLT_Nodes, "File " + other + " is now accessible again, watching it"),
		  0u);
}

// A directory named as the file can be watched but not read; the events of the files in
// it carry a name, and must not end the watcher.
TEST(NodesFiles, ADirectoryNamedAsTheFileIsReadAgainOnEachEventInIt)
{
	Fixture fx;
	const std::string d = fx.dir.file("peers.d");
	ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
	WriteInPlace(d + "/x", "1\n");
	fx.Group("NODES:d", "", nullptr, d);
	fx.p.program.Warm();
	const std::string failed = "nodes: failed to read file " + d + " (Invalid argument)";
	ASSERT_TRUE(WaitForLog(SLT_Error, failed));
	// Names up to the longest a directory entry may have.
	size_t reads = 1;
	for (const std::string &name : {std::string("x"), std::string(NAME_MAX, 'n')}) {
		SCOPED_TRACE(name.size());
		WriteInPlace(d + "/" + name, "2\n");
		ASSERT_TRUE(WaitForLog(SLT_Error, failed, ++reads));
	}
	EXPECT_GE(NodesCounters()[kEvents], 1u);
}

// A named pipe as the file: reading it must not wait for a writer, since the worker
// reads with the watch-list lock held and every command-line call would wait too.
TEST(NodesFiles, ANamedPipeAsTheFileIsNotReadAndBlocksNothing)
{
	Fixture fx;
	const std::string pipe_path = fx.dir.file("peers.fifo");
	ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
	// Should the worker be stuck opening it, a writer lets it go, so that the test ends.
	const auto unblock = [&pipe_path] {
		const int fd = open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0)
			(void)close(fd);
	};
	fx.Group("NODES:p", "", nullptr, pipe_path);
	fx.p.program.Warm();
	const bool logged = WaitForLog(SLT_Error, "nodes: failed to read file " + pipe_path +
						      " (Invalid argument)");
	if (!logged)
		unblock();
	EXPECT_TRUE(logged);
	EXPECT_GE(NodesCounters()[kReadFail], 1u);
	// The worker goes on with other files. The subscriber sees the record as new, or as
	// present when the group's first load is done before it is subscribed.
	WriteInPlace(fx.f, "a = a.test\n");
	Subscriber &s = fx.Sub();
	fx.Group("NODES:g", "", &s);
	const Pass got = s.WaitFor([](const Pass &p) {
		return p.Joined() == "NEW a 192.0.2.1/- 80 a.test" ||
		       p.Joined() == "PRESENT a 192.0.2.1/- 80 a.test";
	});
	EXPECT_FALSE(got.Joined().empty());
}

TEST(NodesFiles, ResolutionFailuresAndDuplicatesLeaveEntriesOut)
{
	Fixture fx;
	WriteInPlace(fx.f, "ok = a.test\n"
			   "dual = http://dual.test:81\n"
			   "unknown = unknown.test\n"
			   "nothing = none.test\n"
			   "multi = two4.test\n"
			   "multi6 = two6.test\n"
			   "ok = b.test\n"
			   "gone = c.test\n"
			   "text = b.test\n"
			   "tls = a.test:80\n");
	Subscriber &s = fx.Sub();
	fx.Group("NODES:g", "", &s);
	fx.p.program.Warm();
	s.WaitForRecords(
	    "NEW ok 192.0.2.1/- 80 a.test; NEW dual 192.0.2.10/2001:db8::10 81 dual.test; "
	    "NEW gone 192.0.2.3/- 80 c.test; NEW text 192.0.2.2/- 80 b.test; "
	    "NEW tls 192.0.2.1/- 80 a.test");
	std::vector<uint64_t> c = NodesCounters();
	EXPECT_EQ(c[kDnsFail], 2u);
	EXPECT_EQ(c[kDnsMulti], 2u);
	EXPECT_EQ(c[kDuplicate], 1u);
	EXPECT_EQ(LogCount(SLT_Error, "nodes: resolving hostname (unknown.test) failed (Name or "
				      "service not known)"),
		  1u);
	EXPECT_EQ(LogCount(SLT_Error, "nodes: resolving hostname (none.test) failed (no address)"),
		  1u);
	EXPECT_EQ(LogCount(SLT_Error, "nodes: hostname (two4.test) resolves to more than one "
				      "IPv4/IPv6 addresses"),
		  1u);
	EXPECT_EQ(LogCount(SLT_Error,
			   "nodes: Duplicate node definition (ok) in file " + fx.f + ": ignoring."),
		  1u);
	EXPECT_EQ(GroupCounters("prog.g")[kNodes], 5u);
	// A changed address or scheme updates; another text for the same address does not;
	// an entry that no longer resolves is removed.
	WriteInPlace(fx.f, "ok = b.test\n"
			   "dual = dual.test:81\n"
			   "gone = two4.test\n"
			   "text = b2.test\n"
			   "tls = https://a.test:80\n");
	s.WaitForRecords(
	    "UPDATED ok 192.0.2.2/- 80 b.test; PRESENT dual 192.0.2.10/2001:db8::10 81 "
	    "dual.test; REMOVED gone 192.0.2.3/- 80 c.test; PRESENT text 192.0.2.2/- 80 "
	    "b.test; UPDATED tls 192.0.2.1/- 80 a.test ssl");
	EXPECT_EQ(GroupCounters("prog.g")[kNodes], 4u);
	EXPECT_EQ(GroupCounters("prog.g")[kSetChanged], 2u);
}

// Records are found by backend name whatever the order of the file: the same order, the
// reverse, entries removed or added in the middle, and a duplicate.
TEST(NodesFiles, RecordsAreMatchedByNameInAnyOrder)
{
	struct Step {
		const char *content;
		const char *records;
	};
	const Step steps[] = {
	    {"a = 192.0.2.1\nb = 192.0.2.2\nc = 192.0.2.3\nd = 192.0.2.4\n",
	     "NEW a 192.0.2.1/- 80 192.0.2.1; NEW b 192.0.2.2/- 80 192.0.2.2; "
	     "NEW c 192.0.2.3/- 80 192.0.2.3; NEW d 192.0.2.4/- 80 192.0.2.4"},
	    {"d = 192.0.2.4\nc = 192.0.2.3\nb = 192.0.2.2\na = 192.0.2.1\n",
	     "PRESENT a 192.0.2.1/- 80 192.0.2.1; PRESENT b 192.0.2.2/- 80 192.0.2.2; "
	     "PRESENT c 192.0.2.3/- 80 192.0.2.3; PRESENT d 192.0.2.4/- 80 192.0.2.4"},
	    {"a = 192.0.2.1\ne = 192.0.2.5\nc = 192.0.2.9\nd = 192.0.2.4\n",
	     "PRESENT a 192.0.2.1/- 80 192.0.2.1; REMOVED b 192.0.2.2/- 80 192.0.2.2; "
	     "UPDATED c 192.0.2.9/- 80 192.0.2.9; PRESENT d 192.0.2.4/- 80 192.0.2.4; "
	     "NEW e 192.0.2.5/- 80 192.0.2.5"},
	    {"a = 192.0.2.1\na = 192.0.2.7\nc = 192.0.2.9\nf = 192.0.2.6\nd = 192.0.2.4\n"
	     "e = 192.0.2.5\n",
	     "PRESENT a 192.0.2.1/- 80 192.0.2.1; PRESENT c 192.0.2.9/- 80 192.0.2.9; "
	     "PRESENT d 192.0.2.4/- 80 192.0.2.4; PRESENT e 192.0.2.5/- 80 192.0.2.5; "
	     "NEW f 192.0.2.6/- 80 192.0.2.6"},
	    {"e = 192.0.2.5\nf = 192.0.2.6\n",
	     "REMOVED a 192.0.2.1/- 80 192.0.2.1; REMOVED c 192.0.2.9/- 80 192.0.2.9; "
	     "REMOVED d 192.0.2.4/- 80 192.0.2.4; PRESENT e 192.0.2.5/- 80 192.0.2.5; "
	     "PRESENT f 192.0.2.6/- 80 192.0.2.6"},
	    {"e = 192.0.2.5\nf = 192.0.2.6\nef = 192.0.2.8\n",
	     "PRESENT e 192.0.2.5/- 80 192.0.2.5; PRESENT f 192.0.2.6/- 80 192.0.2.6; "
	     "NEW ef 192.0.2.8/- 80 192.0.2.8"},
	    // The record after f is ef, whose name begins with the next entry's e.
	    {"f = 192.0.2.6\ne = 192.0.2.7\n",
	     "UPDATED e 192.0.2.7/- 80 192.0.2.7; PRESENT f 192.0.2.6/- 80 192.0.2.6; "
	     "REMOVED ef 192.0.2.8/- 80 192.0.2.8"},
	    // And the reverse: the first record is e, a prefix of the first entry ef.
	    {"ef = 192.0.2.8\ne = 192.0.2.7\nf = 192.0.2.6\n",
	     "PRESENT e 192.0.2.7/- 80 192.0.2.7; PRESENT f 192.0.2.6/- 80 192.0.2.6; "
	     "NEW ef 192.0.2.8/- 80 192.0.2.8"},
	};
	Fixture fx;
	Subscriber &s = fx.Sub();
	for (size_t i = 0; i < std::size(steps); i++) {
		SCOPED_TRACE(i);
		WriteInPlace(fx.f, steps[i].content);
		if (i == 0) {
			fx.Group("NODES:g", "", &s);
			fx.p.program.Warm();
		}
		s.WaitForRecords(steps[i].records);
	}
}

// A director unsubscribes in its destructor while edits keep the worker busy: once the
// call returns, its callback is never reached again.
struct Director {
	std::atomic<bool> destroyed{false};
	std::atomic<int> passes{0};
	static std::atomic<int> late_calls;
	static void Callback(struct endpoint_info_list *, struct endpoint_hints *, void *priv)
	{
		auto *self = static_cast<Director *>(priv);
		if (self->destroyed.load())
			late_calls++;
		self->passes++;
	}
};
std::atomic<int> Director::late_calls{0};

TEST(NodesThreads, NoPassReachesAnUnsubscribedCallback)
{
	Fixture fx(0);
	WriteInPlace(fx.f, "a = a.test\n");
	fx.Group("NODES:g", "", nullptr);
	fx.p.program.Warm();
	std::atomic<bool> stop{false};
	std::thread editor([&] {
		for (int i = 0; !stop.load(); i++) {
			WriteInPlace(fx.f, i % 2 ? "a = a.test\n" : "a = b.test\n");
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	for (int round = 0; round < 20; round++) {
		auto d = std::make_unique<Director>();
		ASSERT_EQ(NODES_subscribe("NODES:g", fx.p.zcl(), Director::Callback, d.get()),
			  NC_ERR_NONE);
		ASSERT_TRUE(WaitUntil([&] { return d->passes.load() >= 1; }));
		NODES_unsubscribe("NODES:g", fx.p.zcl(), Director::Callback, d.get());
		d->destroyed = true;
		d.reset();  // a late call would now touch freed memory
	}
	stop = true;
	editor.join();
	EXPECT_EQ(Director::late_calls.load(), 0);
}

TEST(NodesThreads, CommandLineCallsWhileTheWorkerLoads)
{
	Fixture fx(0.01);
	std::string content;
	for (int i = 0; i < 50; i++)
		content += "n" + std::to_string(i) + " = 192.0.2." + std::to_string(i + 1) + "\n";
	WriteInPlace(fx.f, content);
	Subscriber &keep = fx.Sub();
	fx.Group("NODES:g", "", &keep);
	fx.p.program.Warm();
	std::atomic<bool> stop{false};
	std::thread editor([&] {
		for (int i = 0; !stop.load(); i++) {
			WriteInPlace(fx.f, content + "extra = 192.0.2." +
					       std::to_string(100 + i % 50) + "\n");
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	std::vector<std::unique_ptr<Subscriber>> subs;
	for (int i = 0; i < 30; i++) {
		subs.push_back(std::make_unique<Subscriber>());
		ASSERT_EQ(
		    NODES_subscribe("NODES:g", fx.p.zcl(), Subscriber::Callback, subs.back().get()),
		    NC_ERR_NONE);
		ASSERT_EQ(NODES_config_default(fx.p.zcl(), i % 2 ? "81" : "82", nullptr),
			  NC_ERR_NONE);
		const std::string tag = "NODES:t" + std::to_string(i);
		ASSERT_EQ(NODES_tag(tag.c_str(), fx.p.zcl(), fx.f.c_str(), ""), NC_ERR_NONE);
		ASSERT_EQ(NODES_config(fx.p.zcl(), tag.c_str()), NC_ERR_NONE);
		if (i % 3 == 0)
			NODES_unsubscribe("NODES:g", fx.p.zcl(), Subscriber::Callback,
					  subs[i / 2].get());
	}
	// The config-default call is allowed off the command-line thread.
	std::thread other(
	    [&] { EXPECT_EQ(NODES_config_default(fx.p.zcl(), "83", nullptr), NC_ERR_NONE); });
	other.join();
	stop = true;
	editor.join();
	WriteInPlace(fx.f, "final = 192.0.2.200\n");
	keep.WaitFor([](const Pass &p) {
		return !p.records.empty() &&
		       p.records.back() == "NEW final 192.0.2.200/- 80 192.0.2.200";
	});
	for (auto &sub : subs)
		NODES_unsubscribe("NODES:g", fx.p.zcl(), Subscriber::Callback, sub.get());
}

}  // namespace
}  // namespace peerlist_test
