// libzjson loads into a process that offers the string-buffer and assertion functions
// (the host; here the test-support library this program links), binding everything at
// load time, and imports nothing else of ours.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "load_check.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json.h"

namespace {

TEST(ZjsonLoad, BindsEverythingFromTheProcess)
{
	// This program links the stand-in for the host's utility functions, not libzjson.
	zsb *s = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(dlsym(RTLD_DEFAULT, "ztl_json_object_alloc"), nullptr);

	void *lib = zt::testing::LoadNow(ZJSON_LIB_PATH);
	ASSERT_NE(lib, nullptr);
	auto alloc = reinterpret_cast<ztl_json_object *(*)()>(
	    zt::testing::LoadedSymbol(lib, "ztl_json_object_alloc"));
	auto parse = reinterpret_cast<void (*)(ztl_json_object *, const char *, size_t)>(
	    zt::testing::LoadedSymbol(lib, "ztl_json_parse_chunk"));
	auto finish = reinterpret_cast<void (*)(ztl_json_object *)>(
	    zt::testing::LoadedSymbol(lib, "ztl_json_finish"));
	auto state = reinterpret_cast<decltype(&ztl_json_state)>(
	    zt::testing::LoadedSymbol(lib, "ztl_json_state"));
	auto to_zsb = reinterpret_cast<void (*)(zsb *, const char *, size_t)>(
	    zt::testing::LoadedSymbol(lib, "ztl_json_to_zsb"));
	auto release = reinterpret_cast<void (*)(ztl_json_object *)>(
	    zt::testing::LoadedSymbol(lib, "ztl_json_object_free"));
	ASSERT_TRUE(alloc && parse && finish && state && to_zsb && release);

	ztl_json_object *o = alloc();
	parse(o, "[1,\"a\"]", 7);
	finish(o);
	EXPECT_EQ(state(o), ZTL_JSON_OBJECT_DONE);
	release(o);
	to_zsb(s, "a\"b", 3);  // through the process's string buffer
	ASSERT_EQ(ZSB_finish(s), 0);
	EXPECT_STREQ(ZSB_data(s), "a\\\"b");
	ZSB_delete(s);
	dlclose(lib);
}

TEST(ZjsonLoad, ImportsOnlyStringBufferAndAssertions)
{
	std::istringstream undefined(zt::testing::UndefinedSymbols(ZJSON_LIB_PATH));
	std::string sym;
	int ours = 0;
	while (std::getline(undefined, sym)) {
		if (sym.rfind("ZSB_", 0) == 0 || sym.rfind("ZAS_", 0) == 0) {
			ours++;
			continue;
		}
		EXPECT_NE(sym[0], 'Z') << sym;
		EXPECT_EQ(sym.rfind("ztl_", 0), std::string::npos) << sym;
	}
	EXPECT_GT(ours, 0);
}

}  // namespace
