// libhostport loads into a process that offers the assertion reporter, binds everything
// at load time and needs nothing else of the host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "load_check.h"

namespace {

TEST(HostportLoad, BindsOnlyTheAssertionReporterFromTheProcess)
{
	void *lib = dlopen(HOSTPORT_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
	ASSERT_NE(lib, nullptr) << dlerror();
	for (const char *name :
	     {"endpoint_info_alloc", "endpoint_info_free", "endpoint_info_state_set",
	      "endpoint_info_state_clear", "endpoint_parse_host"})
		EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
	std::string undefined = zt::testing::UndefinedSymbols(HOSTPORT_LIB_PATH);
	EXPECT_NE(undefined.find("ZAS_Fail\n"), std::string::npos) << undefined;
	for (const char *host_name : {"ZAS_Fail_Dump", "ZSB_", "ZSL", "Lck_", "ZTIM_"})
		EXPECT_EQ(undefined.find(host_name), std::string::npos) << host_name;
	dlclose(lib);
}

}  // namespace
