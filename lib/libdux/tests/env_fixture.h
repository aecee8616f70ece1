// Environments on disk for the lifecycle, creation, reconfiguration and journal tests: a
// configuration of B books with S stores each in a test directory on the build tree's file
// system, created, opened and closed through the library's interface.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "duxdriver.h"

namespace duxtest {

struct EnvOptions {
	unsigned books = 1;
	unsigned stores = 1;
	std::string store_size = "1M";
	std::string align = "4k";
	std::string journal_size = "8k";
	std::string banlist_size = "8k";
	std::string database_size = "16M";
	bool degradable = false;
	std::string env_extra;    // further env settings
	std::string store_extra;  // further settings of every store
};

inline std::string BookDir(const std::string &root, unsigned b)
{
	return root + "/book" + std::to_string(b);
}

inline std::string StorePath(const std::string &root, unsigned b, unsigned s)
{
	return root + "/store-" + std::to_string(b) + "-" + std::to_string(s);
}

// The configuration text; `store_path` overrides where a store's file lies.
inline std::string EnvConfig(const std::string &root, const EnvOptions &o)
{
	std::string t = "env = { id = \"e\"; force_values = true; ";
	if (o.degradable)
		t += "degradable = true; degradable_cache = \"" + root + "/da\"; ";
	t += o.env_extra + " books = ( ";
	for (unsigned b = 0; b < o.books; b++) {
		t += std::string(b ? ", " : "") + "{ id = \"b" + std::to_string(b) +
		     "\"; directory = \"" + BookDir(root, b) + "\"; database_size = \"" +
		     o.database_size + "\"; database_sync = false; banlist_size = \"" +
		     o.banlist_size + "\"; stores = ( ";
		for (unsigned s = 0; s < o.stores; s++)
			t += std::string(s ? ", " : "") + "{ id = \"s" + std::to_string(s) +
			     "\"; filename = \"" + StorePath(root, b, s) + "\"; size = \"" +
			     o.store_size + "\"; align = \"" + o.align + "\"; journal_size = \"" +
			     o.journal_size + "\"; " + o.store_extra + " }";
		t += " ); }";
	}
	return t + " ); };";
}

// One environment built from a configuration text; freed (after a close) with the fixture.
struct DiskEnv {
	explicit DiskEnv(const std::string &text)
	{
		dux_conf_env *conf = dux_config_string(MessageLog::Callback, &log, text.c_str());
		EXPECT_NE(conf, nullptr) << log.error();
		if (conf != nullptr)
			env = dux_env_new(&conf);
	}
	~DiskEnv()
	{
		if (env != nullptr) {
			dux_env_close(env);
			dux_env_free(&env);
		}
	}
	DiskEnv(const DiskEnv &) = delete;
	DiskEnv &operator=(const DiskEnv &) = delete;

	dux_book *book(unsigned b = 0) const { return &env->books_all[b]; }
	dux_store *store(unsigned b = 0, unsigned s = 0) const
	{
		return &env->books_all[b].stores_all[s];
	}
	int Create(int mode = DUX_ENV_CREATE)
	{
		return dux_env_create(MessageLog::Callback, &log, env, mode);
	}
	int Open() { return dux_env_open(MessageLog::Callback, &log, env); }
	int Reconfigure() { return dux_env_reconfigure(MessageLog::Callback, &log, env, nullptr); }
	void Close() { dux_env_close(env); }

	MessageLog log;
	dux_env *env = nullptr;
};

// A test directory with an environment configuration in it.
struct EnvFixture : ::testing::Test {
	EnvFixture() : tmp(::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
	std::string Config() const { return EnvConfig(tmp.path(), options); }
	// Creates the environment on disk and closes it again; fails the test when it cannot.
	void CreateOnDisk()
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Create(), 0) << e.log.error();
	}
	TempDir tmp;
	EnvOptions options;
};

// `text` with the first `from` replaced by `to` (a test failure when there is none).
inline std::string Replace(std::string text, const std::string &from, const std::string &to)
{
	const size_t at = text.find(from);
	EXPECT_NE(at, std::string::npos) << from;
	if (at != std::string::npos)
		text.replace(at, from.size(), to);
	return text;
}

// The names in a directory that start with a prefix, sorted.
inline std::vector<std::string> DirNames(const std::string &dir, const std::string &prefix)
{
	std::vector<std::string> out;
	struct dirent **names = nullptr;
	const int n = scandir(dir.c_str(), &names, nullptr, alphasort);
	for (int i = 0; i < n; i++) {
		if (strncmp(names[i]->d_name, prefix.c_str(), prefix.size()) == 0)
			out.push_back(names[i]->d_name);
		free(names[i]);
	}
	free(names);
	return out;
}

// The size of a file, or -1.
inline long long FileSize(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

}  // namespace duxtest
