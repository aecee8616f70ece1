// libpeerlist loads into a host process that has loaded libhostport first: it binds the
// host's services and endpoint_* from the process at load time and names no dependency
// on libhostport.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "load_check.h"
#include "peerlist/nodes.h"

namespace {

std::string Needed(const char *path)
{
	return zt::testing::CommandOutput(std::string("readelf -d '") + path + "'");
}

TEST(PeerlistLoad, BindsHostServicesAndEndpointsFromTheProcess)
{
	EXPECT_EQ(Needed(PEERLIST_LIB_PATH).find("libhostport"), std::string::npos);
	EXPECT_NE(Needed(PEERLIST_LIB_PATH).find("BIND_NOW"), std::string::npos);
	EXPECT_EQ(dlopen(PEERLIST_LIB_PATH, RTLD_NOW | RTLD_LOCAL), nullptr);
	void *hostport = dlopen(HOSTPORT_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
	ASSERT_NE(hostport, nullptr) << dlerror();
	void *lib = zt::testing::LoadNow(PEERLIST_LIB_PATH);
	ASSERT_NE(lib, nullptr);
	auto err =
	    reinterpret_cast<decltype(&NODES_err)>(zt::testing::LoadedSymbol(lib, "NODES_err"));
	ASSERT_NE(err, nullptr);
	EXPECT_STREQ(err(NC_ERR_NOTLOADED), "libpeerlist not loaded");
	EXPECT_NE(zt::testing::LoadedSymbol(lib, "NODES_unsubscribe"), nullptr);
	const std::string undefined = zt::testing::UndefinedSymbols(PEERLIST_LIB_PATH);
	for (const char *name :
	     {"endpoint_info_alloc", "endpoint_parse_host", "Lck__Lock", "Lck_CondWait",
	      "ZSS_resolver", "ZTCP_name", "ZSA_Clone", "ZSA_Compare", "ZCT_invalid_name",
	      "cli_thread", "cache_param", "ZRT_ZSC_Allocv", "ZSL", "ZFIL_readfile", "ZTIM_real"})
		EXPECT_NE(undefined.find(std::string(name) + "\n"), std::string::npos) << name;
	dlclose(lib);
	dlclose(hostport);
}

}  // namespace
