// The file object: loading, the constructor, .allow and .deny with their failures, the
// embedded director, and a root whose name holds glob characters.
#include <cerrno>
#include <cstring>

#include "file.h"
#include "file_fixture.h"
#include "load_check.h"

namespace filetest {
namespace {

// Checks the constructor and the rule methods by their exact text: load errors, task failures, log
// records and the stored rule lists. FileObject builds the object and runs single rules. Rules()
// then flattens one of its two lists into "path mode" strings in stored order, and DeepDir()
// supplies real directories whose path length sits at the module's limit. Rules() dereferences the
// object, so it needs one that loaded. The two bracket tests also fetch through the backend, so
// they show what a stored pattern matches and not just how it is spelled.
std::vector<std::string> Rules(const struct zmod_file_init *obj, enum file_acl_list list)
{
	std::vector<std::string> out;
	const struct file_acl_head &h = list == FILE_WHITE ? obj->acl->white : obj->acl->black;
	// The result keeps the order of the list, which the tests compare with the order of adding.
	// The mode is read with a cap of 3 bytes, so a full "rwx" needs no terminating NUL.
	for (const struct file_acl_entry *e = h.first; e != nullptr; e = e->next)
		out.push_back(std::string(e->path) + " " +
			      std::string(e->perm, strnlen(e->perm, 3)));
	return out;
}

// A directory whose absolute path takes exactly `len` bytes, below `base`.
std::string DeepDir(const std::string &base, size_t len)
{
	std::string path = base;
	// The base must exist and be shorter than len. Each pass adds a '/' and one component of at
	// most 200 bytes, which stays below the usual 255-byte limit on a single name.
	while (path.size() < len) {
		const size_t room = len - path.size() - 1;  // after the '/'
		size_t comp = std::min<size_t>(200, room);
		// This holds just for room == 201. A 200-byte component would then leave one byte, enough
		// for a '/' but for no name after it. Taking 100 instead leaves room for a last component
		// of 201 - 100 - 1 = 100 bytes.
		if (room > 200 && room - 200 < 2)
			comp = 100;  // leave room for one more component of its own
		path += "/" + std::string(comp, 'd');
		// EEXIST is fine because a second call below the same base walks through the leading
		// directories that the first call made.
		EXPECT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path.size();
	}
	EXPECT_EQ(path.size(), len);
	return path;
}

TEST(Load, LoadsNowAndDescribesItsTable)
{
	zt::testing::LoadNow(ZT_MODULE_FILE);
	const std::vector<std::string> want = {"arg",
					       "split_args",
					       "init__init",
					       "init__fini",
					       "init_backend",
					       "init_allow",
					       "init_deny",
					       "init_read",
					       "init_read_blob",
					       "init_read_into_synth",
					       "init_append",
					       "init_write",
					       "init_write_blob",
					       "init_write_req_body",
					       "init_delete",
					       "init_exec",
					       "init_exec_get_errorcode",
					       "init_exists",
					       "init_lastaccess",
					       "init_lastmodified",
					       "init_laststatus",
					       "init_size"};
	// The comparison covers names, count and order, so adding, dropping or moving a member of the
	// module's table must be matched in the list above.
	EXPECT_EQ(Mod().Members(), want);
	EXPECT_EQ(Mod().Restriction("init_allow"), ZCL_MET_INIT);
	EXPECT_EQ(Mod().Restriction("init_deny"), ZCL_MET_INIT);
	// A restriction is a bit mask of the methods a call is allowed in, so two permitted methods
	// are or-ed together. A member without a restriction reads as 0.
	EXPECT_EQ(Mod().Restriction("init_read_into_synth"), ZCL_MET_SYNTH | ZCL_MET_BACKEND_ERROR);
	EXPECT_EQ(Mod().Restriction("init_write_req_body"), ZCL_MET_RECV);
	EXPECT_EQ(Mod().Restriction("init_read"), 0u);
	EXPECT_STREQ(Mod().Enum("BOTH"), "BOTH");
	EXPECT_STREQ(Mod().Enum("DIR"), "DIR");
	EXPECT_STREQ(Mod().Enum("FILE"), "FILE");
	Task t(ZCL_MET_RECV);
	const char *s = "text";
	// Both sides are char pointers, so this compares addresses: arg hands back the very string it
	// was given, not a copy.
	EXPECT_EQ(F().arg(t.ctx(), s), s);
}

TEST(Init, ObjectAndDirector)
{
	zt::testing::TempDir dir("file_init");
	// The root is given with a trailing '/'. The director's name keeps it as written, while the
	// default rule below still has a single '/' before the '*'.
	FileObject fo({dir.path() + "/", std::nullopt, false});
	ASSERT_EQ(fo.load_error(), "");
	const struct director *d = fo.dir();
	EXPECT_EQ(d->magic, DIRECTOR_MAGIC);
	EXPECT_EQ(std::string(d->name), dir.path() + "/");
	EXPECT_STREQ(d->zcl_name, "files");
	EXPECT_NE(d->gethdrs, nullptr);
	EXPECT_NE(d->finish, nullptr);
	EXPECT_NE(d->panic, nullptr);
	EXPECT_EQ(d->healthy, nullptr);
	EXPECT_EQ(d->resolve, nullptr);
	// The director carries its object in priv, which ties a fetch through it back to the right
	// root and rules.
	EXPECT_EQ(d->priv, fo.obj());
	EXPECT_EQ(Rules(fo.obj(), FILE_WHITE), std::vector<std::string>{dir.path() + "/* r"});
	EXPECT_TRUE(Rules(fo.obj(), FILE_BLACK).empty());
	FileObject plain({dir.path(), std::nullopt, false});
	EXPECT_EQ(Rules(plain.obj(), FILE_WHITE), std::vector<std::string>{dir.path() + "/* r"});

	// Without a root there is no default read rule, so the white list starts empty and an absolute
	// rule path is stored as it stands, with '*' added after its trailing '/'.
	FileObject none({std::nullopt, std::nullopt, false});
	ASSERT_EQ(none.load_error(), "");
	EXPECT_STREQ(none.dir()->name, "ZMOD_FILE_NULL");
	EXPECT_TRUE(Rules(none.obj(), FILE_WHITE).empty());
	EXPECT_EQ(none.Rule(true, "/x/", "r"), "");
	EXPECT_EQ(Rules(none.obj(), FILE_WHITE), std::vector<std::string>{"/x/* r"});
}

TEST(Init, FailuresAndBounds)
{
	zt::testing::TempDir dir("file_initfail");
	WriteFile(dir.file("plain"), "x");
	ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
	const std::string deep = dir.path() + "/deep";
	ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
	const std::string ok_root = DeepDir(deep, 4093);    // 4094 with its '/', room for '*'
	const std::string long_root = DeepDir(deep, 4094);  // 4095 with its '/'
	// The same missing root fails with a different message depending on disable_symlinks: "Can't
	// stat" when links are allowed, "Can't resolve path" when they are refused. The link row pair
	// shows that the flag alone decides whether a linked root loads.
	struct Row {
		InitArgs args;
		std::string want;  // "" for success
	} rows[] = {
	    {{dir.file("plain"), std::nullopt, false},
	     "Error: " + dir.file("plain") + " Not a directory"},
	    {{dir.file("missing"), std::nullopt, false},
	     "Error: Can't stat '" + dir.file("missing") + "': No such file or directory."},
	    {{dir.file("missing"), std::nullopt, true},
	     "Error: Can't resolve path '" + dir.file("missing") + "': No such file or directory."},
	    {{dir.file("link"), std::nullopt, true},
	     "Error: Can't resolve path '" + dir.file("link") +
		 "': Too many levels of symbolic links."},
	    {{dir.file("link"), std::nullopt, false}, ""},
	    {{ok_root, std::nullopt, false}, ""},
	    {{long_root, std::nullopt, false}, "Error: " + long_root + " File name too long"},
	    {{long_root + "/", std::nullopt, false},
	     "Error: " + long_root + "/ File name too long"},
	};
	for (const Row &r : rows) {
		FileObject fo(r.args);
		// The trace message dereferences the root, so a row added here has to name one.
		EXPECT_EQ(fo.load_error(), r.want) << *r.args.root;
		// A failed constructor must leave the object pointer null, and a successful one must set
		// it.
		EXPECT_EQ(fo.obj() == nullptr, !r.want.empty());
	}
}

TEST(Rules, AllowAndDeny)
{
	zt::testing::TempDir dir("file_rules");
	const std::string root = dir.path();
	FileObject fo({root, std::nullopt, false});
	ASSERT_EQ(fo.load_error(), "");
	// A rule path as long as the root leaves: root + '/' + path at 4095 resolves.
	const std::string fits(FILE_PATH_MAX - root.size() - 1, 'p');
	const std::string too_long = fits + "q";
	// Here the '*' added after the trailing '/' counts too: root, '/', this path and '*' come to
	// exactly FILE_PATH_MAX bytes.
	const std::string dir_fits = std::string(FILE_PATH_MAX - root.size() - 3, 'p') + "/";
	// One byte more: the joined path alone is exactly FILE_PATH_MAX bytes and just the added '*'
	// passes the limit. Its message therefore shows the joined path, while too_long, which cannot
	// be joined at all, is reported as the caller wrote it.
	const std::string dir_full = std::string(FILE_PATH_MAX - root.size() - 2, 'p') + "/";
	struct Row {
		bool allow;
		const char *path, *mode;
		unsigned method;
		unsigned allow_exec;
		std::string want;
	} rows[] = {
	    {true, "sub/", "r", ZCL_MET_INIT, 0, ""},
	    {true, "/etc/", "rw", ZCL_MET_INIT, 0, ""},
	    {true, "*.log", "w", ZCL_MET_INIT, 0, ""},
	    {false, "secret/", "rwx", ZCL_MET_INIT, 1, ""},
	    // The mode check is the same for both lists: 'x' needs allow_exec.
	    {false, "other/", "rwx", ZCL_MET_INIT, 0,
	     "Error: Can't add a file with exec privlages to the ACL with allow_exec disabled"},
	    {true, "bin/", "rx", ZCL_MET_INIT, 1, ""},
	    {true, "bin/", "rx", ZCL_MET_INIT, 0,
	     "Error: Can't add a file with exec privlages to the ACL with allow_exec disabled"},
	    {false, "x", "rr", ZCL_MET_INIT, 0,
	     "Error: Mode can only be 3 characters consisting of r, w, or x"},
	    {true, "x", "", ZCL_MET_INIT, 0,
	     "Error: Mode can only be 3 characters consisting of r, w, or x"},
	    {true, "x", "rwxr", ZCL_MET_INIT, 1,
	     "Error: Mode can only be 3 characters consisting of r, w, or x"},
	    {true, "x", nullptr, ZCL_MET_INIT, 1,
	     "Error: Mode can only be 3 characters consisting of r, w, or x"},
	    {true, "x", "r", ZCL_MET_RECV, 0, "Error: Can only be called in zcl_init"},
	    {false, nullptr, "r", ZCL_MET_INIT, 0, "Error: (null) Invalid argument"},
	    {true, fits.c_str(), "r", ZCL_MET_INIT, 0, ""},
	    {true, too_long.c_str(), "r", ZCL_MET_INIT, 0,
	     "Error: " + fits + "q File name too long"},
	    {true, dir_fits.c_str(), "r", ZCL_MET_INIT, 0, ""},
	    {true, dir_full.c_str(), "r", ZCL_MET_INIT, 0,
	     "Error: " + root + "/" + dir_full + " File name too long"},
	};
	for (const Row &r : rows) {
		// allow_exec is set before the rule is added because the mode check reads it at that
		// moment. The object is shared by the rows, so accepted rules pile up for the comparison
		// after the loop.
		zt::host::ScopedParams sp([&](struct params *p) { p->allow_exec = r.allow_exec; });
		EXPECT_EQ(fo.Rule(r.allow, r.path, r.mode, r.method), r.want)
		    << (r.path ? r.path : "(null)") << " " << (r.mode ? r.mode : "(null)");
	}
	const std::vector<std::string> white = {root + "/* r",
						root + "/sub/* r",
						root + "/etc/* rw",
						root + "/*.log w",
						root + "/bin/* rx",
						root + "/" + fits + " r",
						root + "/" + dir_fits + "* r"};
	EXPECT_EQ(Rules(fo.obj(), FILE_WHITE), white);
	EXPECT_EQ(Rules(fo.obj(), FILE_BLACK), std::vector<std::string>{root + "/secret/* rwx"});
}

TEST(Rules, LogRecords)
{
	zt::testing::TempDir dir("file_rulelog");
	FileObject fo({dir.path(), std::nullopt, false});
	Task t(ZCL_MET_INIT, Task::kDefaultWorkspace, &fo.program());
	F().allow(t.ctx(), fo.obj(), "a/", "rw");
	F().deny(t.ctx(), fo.obj(), "b", "w");
	// The records show the path as the caller wrote it, "a/" and not the joined pattern that is
	// stored.
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{"file.allow(a/): rw", "file.deny(b): w"}));
	// Without a transaction log the records go to the global log.
	zt::host::ClearGlobalLog();
	t.SetTransactionLog(false);
	F().allow(t.ctx(), fo.obj(), "c", "r");
	const auto global = zt::host::GlobalLog();
	// An assertion, since the next lines index the first record. The count holds because the
	// global log was cleared just before.
	ASSERT_EQ(global.size(), 1u);
	EXPECT_EQ(global[0].tag, SLT_ZCL_Log);
	EXPECT_EQ(global[0].text, "file.allow(c): r");
}

// A root named with glob characters matches only itself: its own files are served, a
// rule below it covers only its own part of the tree, and a URL climbing out of it to a
// sibling the unescaped pattern would match is refused by the rules.
TEST(Rules, BracketedRootIsLiteral)
{
	zt::testing::TempDir dir("file_bracket");
	// Read as a pattern, "w[1]" matches the name "w1" and not itself, which is why the sibling
	// directory is called w1.
	const std::string root = dir.file("w[1]");
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("w1").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
	WriteFile(root + "/inside", "mine");
	WriteFile(root + "/sub/f", "sub");
	WriteFile(dir.file("w1/x"), "sibling");
	WriteFile(dir.file("w1/sub"), "sibling");
	FileObject fo({root, std::nullopt, false});
	ASSERT_EQ(fo.load_error(), "");
	// "/../w1/x" resolves to the sibling's file, which the root's rule must not cover.
	// "/../w[1]/inside" climbs out and comes back, and is served because the resolved path is what
	// the rules judge.
	struct Row {
		const char *url;
		unsigned status;
	} rows[] = {{"/inside", 200}, {"/sub/f", 200}, {"/../w1/x", 403}, {"/../w[1]/inside", 200}};
	for (const Row &r : rows)
		EXPECT_EQ(Get(fo.dir(), r.url).status, r.status) << r.url;

	FileObject ruled({root, std::nullopt, false});
	EXPECT_EQ(ruled.Rule(false, "sub/", "r"), "");
	// The backslash is added to the root's part alone. Escaping '[' is enough, as a ']' with no
	// open bracket is an ordinary character.
	EXPECT_EQ(Rules(ruled.obj(), FILE_BLACK),
		  std::vector<std::string>{dir.path() + "/w\\[1]/sub/* r"});
	// The default rule still allows the whole root, so the 403 shows that a deny rule wins over an
	// allow rule.
	EXPECT_EQ(Get(ruled.dir(), "/sub/f").status, 403u);
	EXPECT_EQ(Get(ruled.dir(), "/inside").status, 200u);
}

// Without a root a relative rule lies below the working directory, whose name is no
// pattern either: a working directory named with glob characters covers only itself, not
// a sibling its unescaped name would match.
TEST(Rules, BracketedWorkingDirectoryIsLiteral)
{
	zt::testing::TempDir dir("file_bracketcwd");
	const std::string cwd = dir.file("w[1]");
	ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
	ASSERT_EQ(mkdir((cwd + "/sub").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("w1").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.file("w1/sub").c_str(), 0755), 0);
	WriteFile(cwd + "/sub/f", "mine");
	WriteFile(dir.file("w1/sub/f"), "sibling");
	// The working directory belongs to the whole process, so the destructor puts it back even when
	// an assertion leaves the test early. Being declared after dir, it is destroyed first, and the
	// process has left the tree by the time dir goes.
	struct InDir {
		char old[FILE_PATH_BUF];
		explicit InDir(const std::string &to)
		{
			EXPECT_NE(getcwd(old, sizeof old), nullptr);
			EXPECT_EQ(chdir(to.c_str()), 0);
		}
		~InDir() { EXPECT_EQ(chdir(old), 0); }
	} in_dir(cwd);

	FileObject fo({std::nullopt, std::nullopt, false});
	ASSERT_EQ(fo.load_error(), "");
	EXPECT_EQ(fo.Rule(true, "sub/", "r"), "");
	// Glob characters in the rule's own text remain a pattern; just the directory put in front of
	// a relative rule is escaped.
	EXPECT_EQ(fo.Rule(true, "/abs[0-9]/", "r"), "");
	EXPECT_EQ(Rules(fo.obj(), FILE_WHITE),
		  (std::vector<std::string>{dir.path() + "/w\\[1]/sub/* r", "/abs[0-9]/* r"}));
	EXPECT_EQ(Get(fo.dir(), "/sub/f").status, 200u);
	EXPECT_EQ(Get(fo.dir(), "/../w1/sub/f").status, 403u);
}

}  // namespace
}  // namespace filetest
