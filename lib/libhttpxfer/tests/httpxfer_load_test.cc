// libhttpxfer loads into a host process with every symbol bound at load time: the host's
// services come from the process, libcurl is its own dependency.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "load_check.h"

namespace {

TEST(HttpxferLoad, BindsHostServicesFromTheProcess)
{
	void *lib = zt::testing::LoadNow(HTTPXFER_LIB_PATH);
	ASSERT_NE(lib, nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(lib, "curz_engine_exec"), nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(lib, "curz_zsc"), nullptr);
	const std::string undefined = zt::testing::UndefinedSymbols(HTTPXFER_LIB_PATH);
	for (const char *name :
	     {"cache_param", "cli_thread", "ZRT_ZSC_Allocv", "ZRT_ZSC_Destroy", "THR_SetName",
	      "ZSL", "ZSB_new", "ZAS_Fail", "ZTIM_real", "zct_typtab", "curl_multi_wait"})
		EXPECT_NE(undefined.find(std::string(name) + "\n"), std::string::npos) << name;
	const std::string dynamic =
	    zt::testing::CommandOutput(std::string("readelf -d '") + HTTPXFER_LIB_PATH + "'");
	EXPECT_NE(dynamic.find("libcurl"), std::string::npos);
	EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos);
	dlclose(lib);
}

}  // namespace
