// Path resolution: textual normalisation below a prefix or the working directory, the
// length bounds, and the component checks when links are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "file.h"
#include "temp_dir.h"

namespace {

// Runs file_normalize_path on tables of inputs and compares both its error code and the text it
// leaves in the buffer. Cases go through Resolve, which packs the two into a Resolved, so a failed
// call can be checked for its path as well. The Normalise tests leave the link check off and need
// no files of their own; the Links tests build a small tree with symbolic links and switch it on.
struct Resolved {
	int err;
	std::string path;
};

// The buffer starts full of 'x' with no terminator, so the returned string is right only if the
// call wrote its own NUL, on failures too.
Resolved Resolve(const char *prefix, const char *path, int disable_symlinks = 0)
{
	char buf[FILE_PATH_BUF];
	memset(buf, 'x', sizeof buf);
	const int err = file_normalize_path(prefix, path, buf, disable_symlinks);
	return {err, buf};
}

std::string Cwd()
{
	char buf[FILE_PATH_BUF];
	EXPECT_NE(getcwd(buf, sizeof buf), nullptr);
	return buf;
}

// A trailing slash survives ("x/"), but a final "." or ".." leaves none: "sub/.." gives
// "/srv/www". Climbing stops at "/": "a/../../.." goes from /srv/www/a to /srv/www, /srv and then
// "/".
TEST(Normalise, Table)
{
	struct Row {
		const char *prefix, *path, *want;
	} rows[] = {
	    {"/srv/www", "a//b/./c", "/srv/www/a/b/c"},
	    {"/srv/www", "../x", "/srv/x"},
	    {"/srv/www", "../../../x", "/x"},
	    {"/srv/www", "x/", "/srv/www/x/"},
	    {"/srv/www", "", "/srv/www/"},
	    {"/srv/www", "sub/..", "/srv/www"},
	    {"/srv/www", "sub/x/..", "/srv/www/sub"},
	    {"/srv/www", "sub/.", "/srv/www/sub"},
	    {"/srv/www", "/etc/x", "/srv/www/etc/x"},
	    {"/srv/www", "...", "/srv/www/..."},
	    {"/srv/www", "..b/b./.c", "/srv/www/..b/b./.c"},
	    {"/srv/www", "a/../../..", "/"},
	    {"/srv/www", "../../../", "/"},
	    {"/srv/www/", "a", "/srv/www/a"},
	    {"/srv/www", "*.log", "/srv/www/*.log"},
	    {"/", "a", "/a"},
	    {nullptr, "/../x", "/x"},
	    {nullptr, "/", "/"},
	    {nullptr, "//", "/"},
	    {nullptr, "/a/b/", "/a/b/"},
	    {nullptr, "/a/./b/../../c", "/c"},
	};
	for (const Row &r : rows) {
		const Resolved got = Resolve(r.prefix, r.path);
		EXPECT_EQ(got.err, 0) << r.path;
		EXPECT_EQ(got.path, r.want) << (r.prefix ? r.prefix : "(none)") << " + " << r.path;
	}
	const Resolved rel = Resolve(nullptr, "a/../b");
	EXPECT_EQ(rel.err, 0);
	// In the root directory, Cwd() + "/b" would give "//b", hence the separate case.
	EXPECT_EQ(rel.path, Cwd() == "/" ? "/b" : Cwd() + "/b");
	EXPECT_EQ(Resolve(nullptr, nullptr).err, EINVAL);
	EXPECT_EQ(Resolve("/srv", nullptr).path, "");
}

// prefix + '/' + path may take 4095 bytes; one more is too long. The same bound holds
// for an absolute path alone and for the working directory with a relative path.
TEST(Normalise, LengthBounds)
{
	const std::string prefix = "/" + std::string(3999, 'p');  // 4000 bytes
	struct Row {
		std::string prefix;
		bool has_prefix;
		std::string path;
		int err;
	} rows[] = {
	    {prefix, true, std::string(94, 'a'), 0},
	    {prefix, true, std::string(95, 'a'), ENAMETOOLONG},
	    {"", false, "/" + std::string(4094, 'a'), 0},
	    {"", false, "/" + std::string(4095, 'a'), ENAMETOOLONG},
	};
	for (const Row &r : rows) {
		const Resolved got =
		    Resolve(r.has_prefix ? r.prefix.c_str() : nullptr, r.path.c_str());
		EXPECT_EQ(got.err, r.err) << r.path.size();
		// A failure leaves an empty string. These inputs have nothing to collapse, so a success is
		// as long as its parts: 4000 + 1 + 94 = 4095.
		const size_t want =
		    r.err != 0 ? 0 : (r.has_prefix ? r.prefix.size() + 1 : 0) + r.path.size();
		EXPECT_EQ(got.path.size(), want);
	}
	const std::string cwd = Cwd();
	// One byte goes to the slash that joins the two: a 10-byte working directory leaves 4095 - 10
	// - 1 = 4084.
	const size_t room = FILE_PATH_MAX - cwd.size() - 1;
	EXPECT_EQ(Resolve(nullptr, std::string(room, 'a').c_str()).err, 0);
	EXPECT_EQ(Resolve(nullptr, std::string(room + 1, 'a').c_str()).err, ENAMETOOLONG);
}

class Links : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(dir.file("real/sub").c_str(), 0755), 0);
		ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
		ASSERT_EQ(symlink("sub", dir.file("real/sublink").c_str()), 0);
		FILE *f = fopen(dir.file("real/sub/f").c_str(), "w");
		ASSERT_NE(f, nullptr);
		fclose(f);
	}
	zt::testing::TempDir dir{"file_links"};
};

TEST_F(Links, RefusedAnywhereInThePath)
{
	// This path must hold no link itself, since the prefix is checked too and the first rows
	// expect success.
	const std::string root = dir.path();
	struct Row {
		std::string prefix, path;
		int nosym_err;
	} rows[] = {
	    {root, "real/sub/f", 0},
	    {root, "real/sub/", 0},
	    {root, "link/sub/f", ELOOP},
	    {root, "real/sublink/f", ELOOP},
	    {root, "real/sublink", ELOOP},
	    {root + "/link", "sub/f", ELOOP},  // a link inside the prefix itself
	    {root, "real/sub/missing", ENOENT},
	    {root, "real/missing/f", ENOENT},
	    {root, "real/sub/f/x", ENOTDIR},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(Resolve(r.prefix.c_str(), r.path.c_str(), 1).err, r.nosym_err) << r.path;
		// With the check off only the text is worked on, so even missing paths and the one below a
		// plain file succeed.
		EXPECT_EQ(Resolve(r.prefix.c_str(), r.path.c_str(), 0).err, 0) << r.path;
	}
}

// A writer that goes on after ENOENT (creating a file) asks the rules about the path it
// will create: the normalised text stays in the buffer whatever the checks say.
TEST_F(Links, FailedCheckLeavesTheNormalisedPath)
{
	const std::string root = dir.path();
	struct Row {
		const char *path;
		int err;
		std::string want;
	} rows[] = {
	    {"real/./sub/../sub/new", ENOENT, root + "/real/sub/new"},
	    {"link/sub/f", ELOOP, root + "/link/sub/f"},
	};
	for (const Row &r : rows) {
		const Resolved got = Resolve(root.c_str(), r.path, 1);
		EXPECT_EQ(got.err, r.err) << r.path;
		EXPECT_EQ(got.path, r.want) << r.path;
	}
}

}  // namespace
