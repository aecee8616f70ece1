// The MIME map: reading a mime.types file and looking up file names, case-insensitively;
// and every extension of the system's mime.types as Python's mimetypes maps it.
#include <search.h>
#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "file.h"
#include "temp_dir.h"

namespace {

// An object holding only a MIME map.
struct Map {
	struct zmod_file_init obj {};
	Map() { obj.magic = ZMOD_FILE_INIT_MAGIC; }
	~Map() { fbe_mime_cleanup(&obj); }
	void Read(const std::string &path) { fbe_mime_readdb(&obj, path.c_str()); }
	// The entry stored for an extension, also one holding a dot, which no file name
	// reaches (the lookup takes the text after the last dot).
	std::string Stored(const std::string &ext) const
	{
		struct fbe_mimetype key {};
		snprintf(key.ext, sizeof key.ext, "%s", ext.c_str());
		void *found = tfind(&key, &obj.mimedb, [](const void *a, const void *b) {
			return strcasecmp(static_cast<const fbe_mimetype *>(a)->ext,
					  static_cast<const fbe_mimetype *>(b)->ext);
		});
		return found != nullptr ? (*static_cast<fbe_mimetype **>(found))->type : "(null)";
	}
	std::string Lookup(const char *name) const
	{
		const char *t = fbe_mime_lookup(&obj, name);
		return t != nullptr ? t : "(null)";
	}
};

std::string WriteDb(const zt::testing::TempDir &dir, const std::string &text)
{
	const std::string path = dir.file("mime.types");
	std::ofstream(path) << text;
	return path;
}

TEST(Mime, ReadAndLookUp)
{
	zt::testing::TempDir dir("file_mime");
	const std::string ext15(15, 'e'), ext16(16, 'f');
	Map m;
	m.Read(WriteDb(dir, "# comment line\n"
			    "text/html html htm\n"
			    "\n"
			    "   \t# indented comment\n"
			    "application/only-type\n"
			    "application/x-old gz\n"
			    "application/gzip gz\n"
			    "text/long " +
				ext15 + " " + ext16 +
				"\n"
				"text/hash # notcomment\r\n"
				"\tapplication/x-tab\ttabbed\f\n"
				"image/mixed MiXeD\n"
				"image/mixed2 mixed\n"));
	struct Row {
		std::string name, want;
	} rows[] = {
	    {"index.html", "text/html"},
	    {"INDEX.HTM", "text/html"},
	    {"a/b/x.Html", "text/html"},
	    {"archive.tar.gz", "application/gzip"},  // the later line wins
	    {"x." + ext15, "text/long"},
	    {"x." + ext16, "(null)"},
	    {"x.#", "text/hash"},  // a '#' after the type is a word
	    {"x.notcomment", "text/hash"},
	    {"x.tabbed", "application/x-tab"},
	    {"x.mixed", "image/mixed2"},
	    {"x.MIXED", "image/mixed2"},
	    {"README", "(null)"},
	    {"name.", "(null)"},
	    {"a.b/c", "(null)"},  // looks up "b/c"
	    {"x.only-type", "(null)"},
	    {"x.comment", "(null)"},
	};
	for (const Row &r : rows)
		EXPECT_EQ(m.Lookup(r.name.c_str()), r.want) << r.name;
}

TEST(Mime, MissingDatabaseLeavesTheMapEmpty)
{
	Map m;
	m.Read("/nonexistent/mime.types");
	EXPECT_EQ(m.obj.mimedb, nullptr);
	EXPECT_EQ(m.Lookup("a.html"), "(null)");
}

// Lines longer than any fixed buffer are read whole.
TEST(Mime, LongLine)
{
	zt::testing::TempDir dir("file_mime_long");
	std::string line = "text/many";
	for (int i = 0; i < 5000; i++)
		line += " e" + std::to_string(i);
	Map m;
	m.Read(WriteDb(dir, line + "\n"));
	EXPECT_EQ(m.Lookup("x.e0"), "text/many");
	EXPECT_EQ(m.Lookup("x.e4999"), "text/many");
}

std::map<std::string, std::string> Oracle(const std::string &db)
{
	std::map<std::string, std::string> out;
	const std::string cmd = "python3 '" FILE_MIME_ORACLE_PY "' '" + db + "'";
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return out;
	char *line = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&line, &cap, p)) > 0) {
		std::string s(line, static_cast<size_t>(n));
		if (s.back() == '\n')
			s.pop_back();
		const size_t tab = s.find('\t');
		if (tab != std::string::npos)
			out[s.substr(0, tab)] = s.substr(tab + 1);
	}
	free(line);
	EXPECT_EQ(pclose(p), 0);
	return out;
}

TEST(Mime, SystemDatabaseAsPythonReadsIt)
{
	const char *db = "/etc/mime.types";
	if (access(db, R_OK) != 0)
		GTEST_SKIP() << "no " << db << " (package media-types)";
	const auto want = Oracle(db);
	ASSERT_GT(want.size(), 500u);
	// Extensions that differ only in case are one entry here and two in Python.
	std::map<std::string, int> folded;
	for (const auto &[ext, type] : want) {
		std::string f = ext;
		for (char &c : f)
			c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
		folded[f]++;
	}
	Map m;
	m.Read(db);
	size_t checked = 0;
	for (const auto &[ext, type] : want) {
		if (ext.size() >= 16)
			continue;
		std::string f = ext;
		for (char &c : f)
			c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
		if (folded[f] > 1)
			continue;
		if (ext.find('.') == std::string::npos) {
			EXPECT_EQ(m.Lookup(("x." + ext).c_str()), type) << ext;
		}
		EXPECT_EQ(m.Stored(ext), type) << ext;
		checked++;
	}
	EXPECT_GT(checked, 500u);
}

}  // namespace
