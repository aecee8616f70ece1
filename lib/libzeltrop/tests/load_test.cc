// The test-support library loads with every symbol bound and offers the host's families.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "load_check.h"
#include "zeltrop/zeltrop.h"

namespace {

TEST(SupportLibrary, LoadsWithEverySymbolBound)
{
	void *h = zt::testing::LoadNow(ZELTROP_SUPPORT_PATH);
	ASSERT_NE(h, nullptr);
	auto cat = reinterpret_cast<decltype(&ZSB_cat)>(zt::testing::LoadedSymbol(h, "ZSB_cat"));
	auto create = reinterpret_cast<decltype(&ZSB_new)>(zt::testing::LoadedSymbol(h, "ZSB_new"));
	auto finish =
	    reinterpret_cast<decltype(&ZSB_finish)>(zt::testing::LoadedSymbol(h, "ZSB_finish"));
	auto data = reinterpret_cast<decltype(&ZSB_data)>(zt::testing::LoadedSymbol(h, "ZSB_data"));
	auto destroy =
	    reinterpret_cast<decltype(&ZSB_destroy)>(zt::testing::LoadedSymbol(h, "ZSB_destroy"));
	ASSERT_TRUE(cat && create && finish && data && destroy);
	zsb *sb = create(nullptr, nullptr, 0, ZSB_GROWABLE);
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(cat(sb, "loaded"), 0);
	EXPECT_EQ(finish(sb), 0);
	EXPECT_STREQ(data(sb), "loaded");
	destroy(&sb);
	EXPECT_EQ(sb, nullptr);
	for (const char *hook : {"ZSYNC_mtx_event_func", "ZSYNC_cond_event_func"}) {
		auto slot = static_cast<void **>(zt::testing::LoadedSymbol(h, hook));
		ASSERT_NE(slot, nullptr) << hook;
		EXPECT_EQ(*slot, nullptr) << hook;
	}
}

// Identically named exports of two deliverables never bind to each other: a library's
// own calls reach its own definitions even when another copy is already global.
TEST(SupportLibrary, EachDeliverableBindsItsOwnDefinitions)
{
	void *a = dlopen(ZELTROP_TWIN_A_PATH, RTLD_NOW | RTLD_GLOBAL);
	ASSERT_NE(a, nullptr) << dlerror();
	void *b = zt::testing::LoadNow(ZELTROP_TWIN_B_PATH);
	ASSERT_NE(b, nullptr);
	using Name = const char *(*)(void);
	auto a_whoami = reinterpret_cast<Name>(zt::testing::LoadedSymbol(a, "zeltrop_twin_whoami"));
	auto b_whoami = reinterpret_cast<Name>(zt::testing::LoadedSymbol(b, "zeltrop_twin_whoami"));
	ASSERT_TRUE(a_whoami && b_whoami);
	EXPECT_STREQ(a_whoami(), "a");
	EXPECT_STREQ(b_whoami(), "b");
	dlclose(b);
	dlclose(a);
}

}  // namespace
