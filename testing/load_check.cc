/*
 * Loads shared libraries into the test process and gathers symbol names from binaries and list
 * files. Names from binaries come from nm pipelines run through the shell, whose text is then
 * returned or filtered by prefix. Sets drop duplicates and order the names, so results from
 * different sources compare directly.
 */
#include "load_check.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

namespace zt::testing {

void *LoadNow(const std::string &path)
{
	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (h == nullptr) {
		const char *e = dlerror();
		ADD_FAILURE() << "dlopen(" << path << ", RTLD_NOW) failed: " << (e ? e : "?");
	}
	return h;
}

void *LoadedSymbol(void *handle, const char *symbol)
{
	// LoadNow has already recorded the failure. With glibc a null handle is RTLD_DEFAULT, so dlsym
	// would search the program itself.
	if (handle == nullptr)
		return nullptr;
	void *p = dlsym(handle, symbol);
	if (p == nullptr)
		ADD_FAILURE() << "symbol " << symbol << " not found";
	return p;
}

std::string CommandOutput(const std::string &cmd)
{
	std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
	std::string out;
	if (!p)
		return out;
	std::array<char, 4096> buf{};
	size_t n;
	while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0)
		out.append(buf.data(), n);
	return out;
}

std::string UndefinedSymbols(const std::string &path)
{
	return CommandOutput("nm -D --undefined-only '" + path +
			     "' | awk '{print $NF}' | sed 's/@.*//' | sort");
}

std::set<std::string> UtilityMembers(const std::string &text)
{
	static constexpr std::string_view kFamilies[] = {"ZSB_",  "ZAS_",     "ZTIM_", "ZNUM",
							 "ZRND_", "ZSHA256_", "ZFIL_", "ZSYNC_"};
	std::set<std::string> out;
	std::istringstream in(text);
	std::string word;
	while (in >> word)
		for (std::string_view family : kFamilies)
			if (word.starts_with(family)) {
				out.insert(word);
				break;
			}
	return out;
}

std::set<std::string> ListedSymbols(const std::string &path)
{
	static constexpr const char *kBlanks = " \t\n\v\f\r";
	std::ifstream in(path);
	EXPECT_TRUE(in.good()) << path;
	std::set<std::string> out;
	std::string line;
	while (std::getline(in, line)) {
		const size_t first = line.find_first_not_of(kBlanks);
		if (first == std::string::npos || line[first] == '#')
			continue;
		// For "  ab \r" the first kept index is 2 and the last 3, so the length is 3 + 1 - 2 = 2.
		out.insert(line.substr(first, line.find_last_not_of(kBlanks) + 1 - first));
	}
	return out;
}

std::set<std::string> ProgramUtilityExports()
{
	// The pid is spelled out because /proc/self would name the nm process.
	return UtilityMembers(CommandOutput("nm -D --defined-only /proc/" +
					    std::to_string(getpid()) + "/exe | awk '{print $NF}'"));
}

}  // namespace zt::testing
