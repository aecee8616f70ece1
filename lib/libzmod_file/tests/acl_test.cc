// The access list: deny before allow, whole-path fnmatch without flags, any asked letter
// matches; and the rule patterns, whose root part is taken literally.
#include <fnmatch.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "file.h"

namespace {

// Most cases here are tables: Judge builds a fresh list from rules, asks it about each path and
// frees it, while other tests walk the entries directly or call the pattern builder and the mode
// check. Expected values are written out by hand, except in the fnmatch comparison, where the C
// library supplies them. Every test makes its own list, so none depends on another having run.
struct Rule {
	enum file_acl_list list;
	const char *pattern, *perm;
};

struct Check {
	const char *path, *perm;
	int want;
};

// Rules are added in the order given, which lets a caller test whether order matters. The path and
// letters are printed on failure because all checks share one line.
void Judge(const std::vector<Rule> &rules, const std::vector<Check> &checks)
{
	struct file_acl *acl = file_acl_init();
	for (const Rule &r : rules)
		file_add_acl(acl, r.list, r.pattern, r.perm);
	for (const Check &c : checks)
		EXPECT_EQ(file_pass_acl(acl, c.path, c.perm), c.want)
		    << c.path << " for " << c.perm;
	file_acl_free(acl);
}

TEST(Acl, AllowOnly)
{
	// With only "r" granted, "w" fails but "rw" passes, since one matching letter is enough.
	Judge({{FILE_WHITE, "/srv/www/*", "r"}},
	      {
		  {"/srv/www/a/b/c", "r", 1},  // '*' crosses '/'
		  {"/srv/www/.hidden", "r", 1},
		  {"/srv/www/", "r", 1},
		  {"/srv/www", "r", 0},  // the pattern needs the slash
		  {"/srv/www/a", "w", 0},
		  {"/srv/www/a", "x", 0},
		  {"/srv/www/a", "rw", 1},  // any asked letter
		  {"/srv/wwwx/a", "r", 0},
		  {"/other", "r", 0},
	      });
}

TEST(Acl, DenyBeforeAllowWhateverTheOrder)
{
	const Check checks[] = {
	    {"/srv/www/secret/a", "r", 0},
	    {"/srv/www/secret/a/b", "w", 0},
	    {"/srv/www/public", "r", 1},
	    {"/srv/www/public", "rw", 1},
	};
	// The same checks run against both insertion orders, so a list that simply took the first
	// matching rule would fail the second call.
	Judge({{FILE_WHITE, "/srv/www/*", "r"}, {FILE_BLACK, "/srv/www/secret/*", "rwx"}},
	      {std::begin(checks), std::end(checks)});
	Judge({{FILE_BLACK, "/srv/www/secret/*", "rwx"}, {FILE_WHITE, "/srv/www/*", "r"}},
	      {std::begin(checks), std::end(checks)});
}

TEST(Acl, LettersAndPatterns)
{
	// The pattern "/e/[ab]?" needs exactly two characters after "/e/", so "ab" matches and "a" is
	// too short. In "/f/\\*" the string holds one backslash, which makes the star literal.
	Judge({{FILE_WHITE, "/d/*", "rwx"},
	       {FILE_BLACK, "/d/*.log", "w"},
	       {FILE_WHITE, "/e/[ab]?", "w"},
	       {FILE_WHITE, "/f/\\*", "r"}},
	      {
		  {"/d/x.log", "rw", 0},  // a deny entry holding one asked letter refuses
		  {"/d/x.log", "r", 1},
		  {"/d/x.txt", "x", 1},
		  {"/d/x", "wx", 1},
		  {"/e/ab", "w", 1},
		  {"/e/cb", "w", 0},
		  {"/e/a", "w", 0},
		  {"/f/*", "r", 1},
		  {"/f/x", "r", 0},
	      });
	Judge({}, {{"/", "r", 0}, {"/a", "rwx", 0}});  // an empty list refuses everything
}

// Whatever way an entry is matched, the answer is fnmatch's without flags: patterns that
// are a plain text and one final '*' beside ones with other wildcards or escapes.
TEST(Acl, PatternsAnswerAsFnmatch)
{
	const char *const patterns[] = {"/srv/www/*",   "*",          "/srv/www*", "/srv/w?w/*",
					"/srv/w[w]w/*", "/srv/\\w/*", "/srv/*/*",  "/srv/www/\\*",
					"/srv/www/**"};
	const char *const paths[] = {"/srv/www/",  "/srv/www",   "/srv/www/a/b", "/srv/wwwx",
				     "/srv/ww",    "",           "/srv/www/.h",  "/srv/w*/x",
				     "/srv/\\w/x", "/srv/www/*", "/srv/wxw/a",   "/other"};
	struct file_acl *acl = file_acl_init();
	for (const char *pattern : patterns)
		file_add_acl(acl, FILE_WHITE, pattern, "r");
	size_t i = 0;
	// Entry and pattern are paired by position, which relies on the list keeping insertion order.
	for (const struct file_acl_entry *e = acl->white.first; e != nullptr; e = e->next, i++)
		for (const char *path : paths)
			EXPECT_EQ(acl_match(e, path, "r"),
				  fnmatch(patterns[i], path, 0) == 0 ? 1 : 0)
			    << patterns[i] << " against " << path;
	// Without this count, a list that lost entries would end the loop early and still pass.
	EXPECT_EQ(i, std::size(patterns));
	file_acl_free(acl);
}

TEST(Acl, EntriesKeepOrderCountsAndLetters)
{
	struct file_acl *acl = file_acl_init();
	file_add_acl(acl, FILE_WHITE, "/a", "r");
	file_add_acl(acl, FILE_WHITE, "/b", "rwx");
	file_add_acl(acl, FILE_BLACK, "/c", "w");
	EXPECT_EQ(acl->wlen, 2u);
	EXPECT_EQ(acl->blen, 1u);
	// The ASSERT form leaves the test here, before the lines below would dereference a null entry.
	ASSERT_NE(acl->white.first, nullptr);
	EXPECT_STREQ(acl->white.first->path, "/a");
	EXPECT_EQ(acl->white.first->path_len, 2u);
	ASSERT_NE(acl->white.first->next, nullptr);
	// Reading exactly three bytes avoids relying on a terminator inside perm; the byte after a
	// full set of letters is checked separately as perm_end.
	EXPECT_EQ(std::string(acl->white.first->next->perm, 3), "rwx");
	EXPECT_EQ(acl->white.first->next->perm_end, '\0');
	EXPECT_EQ(acl_match(acl->white.first->next, "/b", "x"), 1);
	EXPECT_EQ(acl_match(acl->white.first->next, "/b/", "x"), 0);
	file_acl_free(acl);
}

TEST(AclDeath, MoreThanThreeLettersIsABrokenInvariant)
{
	struct file_acl *acl = file_acl_init();
	// The statement runs in a child process whose error output must contain the given text. The
	// parent's list is left untouched and still has to be freed.
	EXPECT_DEATH(file_add_acl(acl, FILE_WHITE, "/a", "rwxr"), "three letters");
	file_acl_free(acl);
}

// The root's characters enter the pattern escaped; the rule's own globs stay globs.
TEST(AclPattern, RootPartIsLiteral)
{
	// What counts is how much of the root survives in the resolved path. "../x*" below
	// "/s[1]/w[1]" leaves only "/s[1]" to escape, while enough ".." steps to reach "/" leave
	// nothing, so "[ab]" stays a glob. A null root has no literal part either.
	struct Row {
		const char *root, *path, *resolved, *want;
	} rows[] = {
	    {"/srv/w[1]", "", "/srv/w[1]/*", "/srv/w\\[1]/*"},
	    {"/srv/w[1]/", "", "/srv/w[1]/*", "/srv/w\\[1]/*"},
	    {"/s*v/w?", "*.log", "/s*v/w?/*.log", "/s\\*v/w\\?/*.log"},
	    {"/a\\b", "x", "/a\\b/x", "/a\\\\b/x"},
	    {"/srv/w[1]", "../x*", "/srv/x*", "/srv/x*"},
	    {"/s[1]/w[1]", "../x*", "/s[1]/x*", "/s\\[1]/x*"},
	    {"/s[1]/w", "../../../[ab]", "/[ab]", "/[ab]"},
	    {"/s[1]/w", "a/../../[ab]", "/s[1]/[ab]", "/s\\[1]/[ab]"},
	    {"/", "*", "/*", "/*"},
	    {nullptr, "/x[1]", "/x[1]", "/x[1]"},
	};
	for (const Row &r : rows) {
		char *got = file_acl_pattern(r.root, r.path, r.resolved);
		ASSERT_NE(got, nullptr);
		EXPECT_STREQ(got, r.want) << r.root << " + " << r.path;
		// The pattern is a heap string that the caller must free.
		free(got);
	}
}

TEST(VerifyMode, Table)
{
	// Format is judged before the exec permission: "xx" with exec off gives BAD_FORMAT, not
	// NO_EXEC. Letters may come in either order, but a repeated one is refused.
	struct Row {
		const char *mode;
		unsigned can_exec;
		enum verify_mode_code want;
	} rows[] = {
	    {"r", 0, MODE_OK},       {"rw", 0, MODE_OK},       {"wr", 0, MODE_OK},
	    {"rwx", 1, MODE_OK},     {"x", 1, MODE_OK},        {"rwx", 0, NO_EXEC},
	    {"x", 0, NO_EXEC},       {nullptr, 1, BAD_FORMAT}, {"", 1, BAD_FORMAT},
	    {"rwxr", 1, BAD_FORMAT}, {"rr", 1, BAD_FORMAT},    {"q", 1, BAD_FORMAT},
	    {"R", 1, BAD_FORMAT},    {"xx", 0, BAD_FORMAT},
	};
	for (const Row &r : rows)
		EXPECT_EQ(verify_mode(r.mode, r.can_exec), r.want) << (r.mode ? r.mode : "(null)");
}

}  // namespace
