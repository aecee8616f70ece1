// libtessel loads into a process that offers the string-buffer and assertion functions,
// after a module has brought in libzjson: everything binds at load time, and it needs
// libzjson without naming it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "load_check.h"
#include "tessel/ztl_tessel.h"
#include "zeltrop/zsb.h"

namespace {

TEST(TesselLoad, BindsJsonFromTheProcess)
{
	// The process offers the host's functions through the stand-in this program links;
	// calling one keeps the linker from dropping it as unused.
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ASSERT_NE(s, nullptr);
	ZSB_destroy(&s);
	void *zjson = dlopen(ZJSON_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
	ASSERT_NE(zjson, nullptr) << dlerror();
	void *lib = zt::testing::LoadNow(TESSEL_LIB_PATH);
	ASSERT_NE(lib, nullptr);
	auto alloc = reinterpret_cast<ztl_vec_object *(*)()>(
	    zt::testing::LoadedSymbol(lib, "ztl_vec_object_alloc"));
	auto gen = reinterpret_cast<void (*)(ztl_vec_object *, const char *, size_t)>(
	    zt::testing::LoadedSymbol(lib, "ztl_vec_gen_chunk"));
	auto finish = reinterpret_cast<int (*)(ztl_vec_object *)>(
	    zt::testing::LoadedSymbol(lib, "ztl_vec_finish"));
	auto length = reinterpret_cast<ssize_t (*)(const ztl_vec_object *)>(
	    zt::testing::LoadedSymbol(lib, "ztl_vec_length"));
	auto release = reinterpret_cast<void (*)(ztl_vec_object *)>(
	    zt::testing::LoadedSymbol(lib, "ztl_vec_object_free"));
	ASSERT_TRUE(alloc && gen && finish && length && release);
	ztl_vec_object *o = alloc();
	gen(o, "Hi {{'1' + '2'}}!", 17);
	EXPECT_EQ(finish(o), 0);
	EXPECT_GT(length(o), 0);
	release(o);
	dlclose(lib);
	dlclose(zjson);
}

TEST(TesselLoad, NeedsNoLibraryOfOurs)
{
	std::istringstream undefined(zt::testing::UndefinedSymbols(TESSEL_LIB_PATH));
	std::string sym;
	int json = 0;
	while (std::getline(undefined, sym)) {
		if (sym.rfind("ztl_json_", 0) == 0) {
			json++;
			continue;
		}
		if (sym.rfind("ZSB_", 0) == 0 || sym.rfind("ZAS_", 0) == 0)
			continue;
		EXPECT_NE(sym[0], 'Z') << sym;
		EXPECT_EQ(sym.rfind("ztl_", 0), std::string::npos) << sym;
	}
	EXPECT_GT(json, 0);
	FILE *p = popen(("readelf -d " + std::string(TESSEL_LIB_PATH)).c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string dynamic;
	char line[512];
	while (fgets(line, sizeof line, p) != nullptr)
		dynamic += line;
	pclose(p);
	EXPECT_EQ(dynamic.find("libzjson"), std::string::npos) << dynamic;
}

}  // namespace
