// Without libdux in the process the dux module does not load: it binds the library's
// memory-only name from the process and carries no dependency of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "load_check.h"

TEST(DuxModule, RefusesToLoadWithoutLibdux)
{
	const std::string dynamic =
	    zt::testing::CommandOutput(std::string("readelf -d '") + ZT_MODULE_DUX + "'");
	EXPECT_EQ(dynamic.find("libdux"), std::string::npos);
	void *h = dlopen(ZT_MODULE_DUX, RTLD_NOW | RTLD_LOCAL);
	EXPECT_EQ(h, nullptr);
	const char *err = dlerror();
	EXPECT_NE(std::string(err ? err : "").find("dux_memory_only"), std::string::npos) << err;
}
