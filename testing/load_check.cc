#include "load_check.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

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
	if (handle == nullptr)
		return nullptr;
	void *p = dlsym(handle, symbol);
	if (p == nullptr)
		ADD_FAILURE() << "symbol " << symbol << " not found";
	return p;
}

std::string UndefinedSymbols(const std::string &path)
{
	std::string cmd =
	    "nm -D --undefined-only '" + path + "' | awk '{print $NF}' | sed 's/@.*//' | sort";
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

}  // namespace zt::testing
