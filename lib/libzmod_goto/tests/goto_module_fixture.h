// The goto module loaded into the test host: programs that import it, dns_backend()
// called as ZCL calls it, and waits for what the refresh threads do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "zmod_goto_if.h"
#include "zt_host.h"

namespace goto_module_test {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

inline const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_GOTO, "goto");
}

// The arguments of dns_backend() or dns_director.new() with their defaults.
template <typename Arg>
Arg Defaults(const char *s)
{
	const Module &m = Mod();
	Arg a{};
	a.s = s;
	a.port = "";
	a.host_header = "";
	a.ssl_sni = 1;
	a.ssl_verify_peer = 1;
	a.ssl_verify_host = 1;
	a.ip_version = m.Enum("all");
	a.ttl = 10;
	a.ttl_rule = m.Enum("force");
	a.ignore_update = m.Enum("never");
	a.certificate = "";
	a.port_rule = m.Enum("abide");
	a.extra_string = "";
	return a;
}
using BackendArgs = struct zmod_dns_backend_arg;
using DirectorArgs = struct zmod_dns_director__init_arg;

// A program importing the module, loaded; `init` runs in its zcl_init task.
class GotoProgram {
public:
	// `first`: a module imported (and loaded) before this one.
	explicit GotoProgram(std::function<void(ZRT_CTX)> init = {},
			     std::function<void()> fini = {}, const Module *first = nullptr)
	{
		if (first != nullptr)
			program.Import(*first);
		program.Import(Mod());
		if (init)
			program.Init(std::move(init), std::move(fini));
		load = program.Load();
	}
	struct zmod_priv *slot() { return program.ModuleSlot(Mod()); }
	// dns_backend() in `task`.
	ZCL_BACKEND Call(Task &task, BackendArgs a)
	{
		a.priv_zcl = slot();
		a.priv_task = task.Slot(&Mod());
		return Mod().Fn<td_goto_dns_backend>("dns_backend")(task.ctx(), &a);
	}
	ZCL_BACKEND Call(Task &task, const char *s) { return Call(task, Defaults<BackendArgs>(s)); }

	Program program{"gotoprog"};
	int load = 0;
};

// A permanent director made in zcl_init: the object and what .backend() returns.
struct Director {
	struct zmod_goto_dns_director *obj = nullptr;
	std::function<void(ZRT_CTX)> Init(GotoProgram *p, DirectorArgs a, const char *name = "dd")
	{
		return [this, p, a, name](ZRT_CTX ctx) mutable {
			a.priv_zcl = p->slot();
			Mod().Fn<td_goto_dns_director__init>("dns_director__init")(ctx, &obj, name,
										   &a);
		};
	}
	std::function<void()> Fini()
	{
		return [this] { Mod().Fn<td_goto_dns_director__fini>("dns_director__fini")(&obj); };
	}
	ZCL_BACKEND Backend(Task &t)
	{
		return Mod().Fn<td_goto_dns_director_backend>("dns_director_backend")(t.ctx(), obj);
	}
};

// Waits up to `seconds` for `done`.
inline bool WaitFor(const std::function<bool()> &done, double seconds = 5)
{
	const auto end = std::chrono::steady_clock::now() +
			 std::chrono::milliseconds(static_cast<int>(seconds * 1000));
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

inline int GlobalLines(const std::string &part)
{
	int n = 0;
	for (const auto &r : zt::host::GlobalLog())
		if (r.text.find(part) != std::string::npos)
			n++;
	return n;
}

inline int Events(zt::host::BackendEvent::Kind kind)
{
	int n = 0;
	for (const auto &e : zt::host::BackendEvents())
		n += e.kind == kind;
	return n;
}

}  // namespace goto_module_test
