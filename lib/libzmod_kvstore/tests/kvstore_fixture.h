// The kvstore module loaded into the test host, with programs that construct objects
// and tasks that call their methods through the function table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zmod_kvstore_if.h"
#include "zeltrop/ztim.h"
#include "zt_host.h"

namespace kvtest {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

inline const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_KVSTORE, "kvstore");
}

// The function table, as ZCL calls it.
struct Fn {
	const Module &m = Mod();
	td_kvstore_init__init *init_ = m.Fn<td_kvstore_init__init>("init__init");
	td_kvstore_init__fini *fini = m.Fn<td_kvstore_init__fini>("init__fini");
	td_kvstore_init_init *init = m.Fn<td_kvstore_init_init>("init_init");
	td_kvstore_init_init_file *init_file = m.Fn<td_kvstore_init_init_file>("init_init_file");
	td_kvstore_init_init_conf *init_conf = m.Fn<td_kvstore_init_init_conf>("init_init_conf");
	td_kvstore_init_get *get = m.Fn<td_kvstore_init_get>("init_get");
	td_kvstore_init_get_any *get_any = m.Fn<td_kvstore_init_get_any>("init_get_any");
	td_kvstore_init_set *set = m.Fn<td_kvstore_init_set>("init_set");
	td_kvstore_init_gauge *gauge = m.Fn<td_kvstore_init_gauge>("init_gauge");
	td_kvstore_init_counter *counter = m.Fn<td_kvstore_init_counter>("init_counter");
	td_kvstore_init_limit *limit = m.Fn<td_kvstore_init_limit>("init_limit");
	td_kvstore_init_get_backend *get_backend =
	    m.Fn<td_kvstore_init_get_backend>("init_get_backend");
	td_kvstore_init_set_backend *set_backend =
	    m.Fn<td_kvstore_init_set_backend>("init_set_backend");
	td_kvstore_init_lock *lock = m.Fn<td_kvstore_init_lock>("init_lock");
	td_kvstore_init_unlock *unlock = m.Fn<td_kvstore_init_unlock>("init_unlock");
	td_kvstore_init_delete *del = m.Fn<td_kvstore_init_delete>("init_delete");
	td_kvstore_init_size *size = m.Fn<td_kvstore_init_size>("init_size");
	td_kvstore_init_compact *compact = m.Fn<td_kvstore_init_compact>("init_compact");
	td_kvstore_init_contains *contains = m.Fn<td_kvstore_init_contains>("init_contains");
};

// A loaded program with its objects; destroying it runs the destructors and discards it.
class Prog {
public:
	explicit Prog(const std::string &name = "p") : program_(name)
	{
		program_.Import(Mod());
		EXPECT_EQ(program_.Load(), 0);
	}
	~Prog()
	{
		for (auto it = objs_.rbegin(); it != objs_.rend(); ++it)
			fn_.fini(&*it);
	}
	// Constructs an object in zcl_init; nullptr when the constructor failed the task.
	struct zmod_kvstore_init *New(const std::string &name, const char *scope = "GLOBAL",
				      long buckets = 250,
				      std::vector<std::string> *failures = nullptr)
	{
		Task t(ZCL_MET_INIT, Task::kDefaultWorkspace, &program_);
		struct zmod_kvstore_init *o = nullptr;
		fn_.init_(t.ctx(), &o, name.c_str(), program_.ModuleSlot(Mod()), buckets,
			  Mod().Enum(scope));
		if (failures != nullptr)
			*failures = t.failures();
		t.End();
		if (o != nullptr)
			objs_.push_back(o);
		return o;
	}
	// Destroys the objects (as the host does before discarding).
	void Destroy()
	{
		for (auto it = objs_.rbegin(); it != objs_.rend(); ++it)
			fn_.fini(&*it);
		objs_.clear();
	}
	Program &program() { return program_; }

private:
	Fn fn_;
	Program program_;
	std::vector<struct zmod_kvstore_init *> objs_;
};

inline std::string Str(const char *s)
{
	return s != nullptr ? std::string(s) : std::string("(null)");
}

}  // namespace kvtest
