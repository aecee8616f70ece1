// The nodes module through its function table: what the constructor accepts and
// refuses, in order, the tag, and the defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "as_user.h"
#include "peerlist/nodes.h"
#include "temp_dir.h"
#include "zmod_nodes_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// Exercises the nodes module inside a test host, looking its functions up by name in the loaded
// module's table. Peers builds a program whose init callback constructs one config group and whose
// fini callback destroys it. A test calls Load() and reads the result from its return value and
// load_error(). Tests that go further warm the loaded program so that the list gets read, or open
// a Task on it to call the tag and default functions.
const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_NODES, "nodes");
}

// A program making one config_group "peers" in zcl_init.
struct Peers {
	Program program{"nodes"};
	// Filled in by the constructor through its address; it starts null so that the destructor
	// never sees an indeterminate pointer.
	struct zmod_nodes_config_group *g = nullptr;
	// The callbacks capture `this` and the raw string pointers, so the object must not move and
	// both strings must stay alive until the init callback has run.
	int Load(const char *path, const char *group = nullptr)
	{
		program.Import(Mod());
		program.Init(
		    [this, path, group](ZRT_CTX ctx) {
			    // Zeroed, so the group argument counts as not given unless valid_group is set; an
			    // empty string still counts as given.
			    struct zmod_config_group__init_arg a = {};
			    a.path = path;
			    a.valid_group = group != nullptr;
			    a.group = group;
			    Mod().Fn<td_nodes_config_group__init>("config_group__init")(
				ctx, &g, program.Name("peers"), &a);
		    },
		    // As the host does: every constructor that ran, a failed one too, has its
		    // destructor called, with the object pointer as the constructor left it.
		    [this] { Mod().Fn<td_nodes_config_group__fini>("config_group__fini")(&g); });
		return program.Load();
	}
};

TEST(Nodes, TableIsInItsOrder)
{
	EXPECT_EQ(Mod().Members(),
		  (std::vector<std::string>{"config_group__init", "config_group__fini",
					    "config_group_get_tag", "set_default_backend_template",
					    "set_default_probe_template", "set_default_port"}));
}

TEST(Nodes, ConstructorChecksThePath)
{
	zt::testing::TempDir tmp("nodes_ctor");
	const std::string file = tmp.file("peers.conf");
	// The temporary stream closes at the end of the statement, so the text is on disk before the
	// module looks at it.
	std::ofstream(file) << "a = 192.0.2.1:80\n";
	const std::string missing = tmp.file("missing.conf");
	struct Case {
		const char *what;
		std::string path;
		std::string error;  // "" when accepted
	};
	// The numbers in the messages are errno values, here 2 for ENOENT. /dev/null is accepted
	// although it is not a regular file.
	const Case cases[] = {
	    {"empty", "", "zmod_nodes: path cannot be empty"},
	    {"missing", missing,
	     "zmod_nodes: failed to read file " + missing + ": No such file or directory (2)"},
	    {"directory", tmp.path(), "zmod_nodes: " + tmp.path() + " is not a regular file"},
	    {"/dev/null", "/dev/null", ""},
	    {"regular file", file, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new program for each case, so that no load error carries over from the one before.
		Peers p;
		EXPECT_EQ(p.Load(c.path.c_str()), c.error.empty() ? 0 : -1);
		EXPECT_EQ(p.program.load_error(), c.error);
	}
	{
		// Kept out of the table because Case::path is a std::string, which cannot hold a null
		// pointer.
		SCOPED_TRACE("null");
		Peers p;
		EXPECT_EQ(p.Load(nullptr), -1);
		EXPECT_EQ(p.program.load_error(), "zmod_nodes: path cannot be empty");
	}
}

// Tests run as root, who reads every file: the unreadable case runs as nobody.
TEST(Nodes, UnreadableFileIsRefused)
{
	zt::testing::TempDir tmp("nodes_unreadable");
	// Others must be able to enter the directory; otherwise the refusal could come from the
	// directory and not from the file's own mode.
	ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
	const std::string file = tmp.file("secret.conf");
	std::ofstream(file) << "a = 192.0.2.1:80\n";
	ASSERT_EQ(chmod(file.c_str(), 0600), 0);
	const std::string want =
	    "zmod_nodes: failed to read file " + file + ": Permission denied (13)";
	// The outcome comes back as a status, so both checks fold into one number: 0 for the expected
	// refusal, 1 for anything else.
	const int status = zt::testing::RunAsNobody([&] {
		Peers p;
		const bool ok = p.Load(file.c_str()) == -1 && p.program.load_error() == want;
		return ok ? 0 : 1;
	});
	if (status == -1)
		GTEST_SKIP() << "cannot run as nobody here";
	EXPECT_EQ(status, 0);
}

TEST(Nodes, RelativePathIsResolved)
{
	zt::testing::TempDir tmp("nodes_relative");
	std::ofstream(tmp.file("peers.conf")) << "a = 192.0.2.1:80\n";
	char *cwd = getcwd(nullptr, 0);
	ASSERT_EQ(chdir(tmp.path().c_str()), 0);
	Peers p;
	EXPECT_EQ(p.Load("./peers.conf"), 0) << p.program.load_error();
	// Going back before Warm() is the point of the test: "./peers.conf" no longer leads to the
	// file from here, so only a path resolved during Load() still works.
	ASSERT_EQ(chdir(cwd), 0);
	free(cwd);
	// The library reads the file once warm, from another directory by then.
	static std::atomic<int> records{0};
	// The callback is a lambda without captures, passed as a plain function pointer, so it can
	// only reach static storage; the reset keeps repeated runs independent.
	records = 0;
	int token = 0;
	ASSERT_EQ(NODES_subscribe(
		      "NODES:peers", p.program.zcl(),
		      [](struct endpoint_info_list *list, struct endpoint_hints *, void *) {
			      records = static_cast<int>(list->n_new + list->n_present);
		      },
		      &token),
		  NC_ERR_NONE);
	p.program.Warm();
	// The list arrives asynchronously: poll every 25 ms, at most 400 times or about 10 seconds,
	// and stop at the first count above zero.
	for (int i = 0; i < 400 && records.load() == 0; i++)
		usleep(25000);
	EXPECT_EQ(records.load(), 1);
	p.program.Cold();
}

TEST(Nodes, TagIsTheObjectsOwnText)
{
	zt::testing::TempDir tmp("nodes_tag");
	std::ofstream(tmp.file("peers.conf")) << "a = 192.0.2.1:80\n";
	const std::string path = tmp.file("peers.conf");
	for (const char *group : {static_cast<const char *>(nullptr), "", "east"}) {
		Peers p;
		ASSERT_EQ(p.Load(path.c_str(), group), 0) << p.program.load_error();
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p.program);
		auto get = Mod().Fn<td_nodes_config_group_get_tag>("config_group_get_tag");
		const char *a = get(t.ctx(), p.g);
		EXPECT_STREQ(a, "NODES:peers");
		// Compares the two pointers, not the text: a second call must return the same string, not
		// a fresh copy.
		EXPECT_EQ(a, get(t.ctx(), p.g));
	}
}

TEST(Nodes, DefaultsRefuseBadArguments)
{
	// The backends and the probe are declared before `p`, so they are destroyed after the program
	// whose module was given pointers to them.
	zt::host::Backend plain("plain");
	zt::host::LoadBalancer lb("lb", {plain.dir()});
	struct zrt_backend_probe probe = {};
	probe.magic = ZRT_BACKEND_PROBE_MAGIC;
	Peers p;
	ASSERT_EQ(p.Load("/dev/null"), 0);
	auto port = Mod().Fn<td_nodes_set_default_port>("set_default_port");
	auto be = Mod().Fn<td_nodes_set_default_backend_template>("set_default_backend_template");
	auto pr = Mod().Fn<td_nodes_set_default_probe_template>("set_default_probe_template");
	struct Case {
		const char *what;
		std::function<void(ZRT_CTX)> call;
		const char *error;
	};
	const Case cases[] = {
	    {"port null", [&](ZRT_CTX c) { port(c, nullptr); }, "nodes: Port was empty"},
	    {"port empty", [&](ZRT_CTX c) { port(c, ""); }, "nodes: Port was empty"},
	    {"port", [&](ZRT_CTX c) { port(c, "8080"); }, nullptr},
	    {"backend null", [&](ZRT_CTX c) { be(c, nullptr); }, "nodes: Backend was empty"},
	    {"backend director", [&](ZRT_CTX c) { be(c, lb.dir()); },
	     "nodes: Only ZCL backends can be used as a backend template"},
	    {"backend", [&](ZRT_CTX c) { be(c, plain.dir()); }, nullptr},
	    {"probe null", [&](ZRT_CTX c) { pr(c, nullptr); }, "nodes: Probe was empty"},
	    {"probe", [&](ZRT_CTX c) { pr(c, &probe); }, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A task per case, so failures() holds only what this one call reported.
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &p.program);
		c.call(t.ctx());
		// An accepted call must leave no failure at all, a refused one exactly its own message.
		const std::vector<std::string> want = c.error == nullptr
							  ? std::vector<std::string>{}
							  : std::vector<std::string>{c.error};
		EXPECT_EQ(t.failures(), want);
	}
}

}  // namespace
