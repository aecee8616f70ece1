// Loads the host-check module once for every test of the program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zmod_hostcheck_if.h"
#include "zt_host.h"

namespace zt::host::testing {

inline const Module &Hostcheck()
{
	static std::unique_ptr<Module> m = [] {
		std::string error;
		auto loaded = Module::Load(ZT_MODULE_HOSTCHECK, "hostcheck", &error);
		if (loaded == nullptr)
			ADD_FAILURE() << error;
		return loaded;
	}();
	if (m == nullptr)
		throw std::runtime_error("hostcheck module not loaded");
	return *m;
}

}  // namespace zt::host::testing
