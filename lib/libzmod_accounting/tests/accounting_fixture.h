// The accounting module loaded into the test host, its table as ZCL calls it, and a
// namespace declared the way a program's zcl_init declares one.
#pragma once

#include <string>

#include "zmod_accounting_if.h"
#include "zt_host.h"

namespace accounting_test {

using zt::host::Module;
using zt::host::Task;

struct Fn {
	const Module &m = Module::LoadOnce(ZT_MODULE_ACCOUNTING, "accounting");
	td_accounting_create_namespace *create_namespace =
	    m.Fn<td_accounting_create_namespace>("create_namespace");
	td_accounting_set_namespace *set_namespace =
	    m.Fn<td_accounting_set_namespace>("set_namespace");
	td_accounting_get_namespace *get_namespace =
	    m.Fn<td_accounting_get_namespace>("get_namespace");
	td_accounting_add_keys *add_keys = m.Fn<td_accounting_add_keys>("add_keys");
	ZCL_ENUM FULL = m.Enum("FULL"), LOCAL = m.Enum("LOCAL");
	ZCL_ENUM SKIP = m.Enum("SKIP"), INCLUDE = m.Enum("INCLUDE");

	// The namespace, declared in a zcl_init task.
	void Declare(const char *name, long max_keys = 100) const
	{
		Task init(ZCL_MET_INIT);
		create_namespace(init.ctx(), name, max_keys);
	}
};

}  // namespace accounting_test
