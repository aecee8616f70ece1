// libkvtable loads into a process that offers the clock, the assertion reporter and the
// condition clock set-up (the host; here the test-support library), binding everything at
// load time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kvtable/kvtable.h"
#include "load_check.h"

namespace {

TEST(KvtableLoad, BindsEverythingFromTheProcess)
{
	ASSERT_EQ(dlsym(RTLD_DEFAULT, "kvstore_create"), nullptr);
	void *lib = zt::testing::LoadNow(KVTABLE_LIB_PATH);
	ASSERT_NE(lib, nullptr);
	auto create = reinterpret_cast<kvstore *(*)(unsigned, uint32_t)>(
	    zt::testing::LoadedSymbol(lib, "kvstore_create"));
	auto set = reinterpret_cast<void (*)(kvstore *, const void *, size_t, int64_t, double)>(
	    zt::testing::LoadedSymbol(lib, "kvstore_int64_set"));
	auto count = reinterpret_cast<size_t (*)(kvstore *)>(
	    zt::testing::LoadedSymbol(lib, "kvstore_count"));
	auto destroy = reinterpret_cast<void (*)(kvstore **)>(
	    zt::testing::LoadedSymbol(lib, "kvstore_destroy"));
	ASSERT_TRUE(create && set && count && destroy);
	kvstore *kv = create(8, 1);
	set(kv, "a", 1, 1, -1);
	EXPECT_EQ(count(kv), 1u);
	destroy(&kv);
	std::string undefined = zt::testing::UndefinedSymbols(KVTABLE_LIB_PATH);
	for (const char *name : {"ZTIM_mono", "ZAS_Fail"})
		EXPECT_NE(undefined.find(name), std::string::npos) << name;
}

}  // namespace
