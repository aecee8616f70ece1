// libasyncdns loads into a host process that has loaded libhostport first: it binds the
// host's services and endpoint_* from the process at load time and names no dependency
// on libhostport.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "asyncdns/adns.h"
#include "load_check.h"

namespace {

std::string Needed(const char *path)
{
	std::string cmd = std::string("readelf -d '") + path + "'";
	std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
	std::string out;
	char buf[4096];
	size_t n;
	while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0)
		out.append(buf, n);
	return out;
}

TEST(AsyncdnsLoad, BindsHostServicesAndEndpointsFromTheProcess)
{
	EXPECT_EQ(Needed(ASYNCDNS_LIB_PATH).find("libhostport"), std::string::npos);
	EXPECT_NE(Needed(ASYNCDNS_LIB_PATH).find("BIND_NOW"), std::string::npos);
	// Without libhostport in the process the library cannot load.
	EXPECT_EQ(dlopen(ASYNCDNS_LIB_PATH, RTLD_NOW | RTLD_LOCAL), nullptr);
	void *hostport = dlopen(HOSTPORT_LIB_PATH, RTLD_NOW | RTLD_GLOBAL);
	ASSERT_NE(hostport, nullptr) << dlerror();
	void *lib = zt::testing::LoadNow(ASYNCDNS_LIB_PATH);
	ASSERT_NE(lib, nullptr);
	auto err =
	    reinterpret_cast<decltype(&ADNS_err)>(zt::testing::LoadedSymbol(lib, "ADNS_err"));
	ASSERT_NE(err, nullptr);
	EXPECT_STREQ(err(ADNS_ERR_NOTLOADED), "libasyncdns not loaded");
	const std::string undefined = zt::testing::UndefinedSymbols(ASYNCDNS_LIB_PATH);
	for (const char *name : {"endpoint_info_alloc", "Lck__Lock", "Lck_CondWait", "ZRT_ref_zcl",
				 "ZSA_Malloc", "THR_SetName", "cache_param", "ZSL", "ZSB_new"})
		EXPECT_NE(undefined.find(std::string(name) + "\n"), std::string::npos) << name;
	dlclose(lib);
	dlclose(hostport);
}

}  // namespace
