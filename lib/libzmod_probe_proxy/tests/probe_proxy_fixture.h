// The probe_proxy module loaded into the test host, with calls by name over a program.
#pragma once

#include <string>

#include "host/backend.h"
#include "host/director.h"
#include "host/zcl.h"
#include "zmod_probe_proxy_if.h"
#include "zt_host.h"

namespace probe_proxy_test {

// Loads the module once and gives tests typed calls to its functions, looked up by name. A Calls
// object is bound to one program: functions with per-program state get that program's slot, the
// others just the task's context. The program must outlive the Calls object, which holds a
// reference to it.
inline const zt::host::Module &ProbeProxy()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_PROBE_PROXY, "probe_proxy");
}

// The module's functions for one program's tasks.
struct Calls {
	zt::host::Program &prog;

	void Override(zt::host::Task &t, ZCL_BACKEND be, ZCL_PROBE p, ZCL_BACKEND to)
	{
		ProbeProxy().Fn<td_probe_proxy_override>("override")(t.ctx(), be, p, to);
	}
	void GlobalOverride(zt::host::Task &t, ZCL_BACKEND be)
	{
		ProbeProxy().Fn<td_probe_proxy_global_override>("global_override")(
		    t.ctx(), prog.ModuleSlot(ProbeProxy()), be);
	}
	void SetToken(zt::host::Task &t, const char *token)
	{
		ProbeProxy().Fn<td_probe_proxy_set_token>("set_token")(
		    t.ctx(), prog.ModuleSlot(ProbeProxy()), token);
	}
	bool IsProbe(zt::host::Task &t)
	{
		return ProbeProxy().Fn<td_probe_proxy_is_probe>("is_probe")(t.ctx()) != 0;
	}
	// nullptr: the argument left out.
	ZCL_BACKEND Backend(zt::host::Task &t, const char *name = nullptr)
	{
		// valid_name, not the pointer, says that the argument was given, so an empty string still
		// counts as given and reaches the module's own check.
		zmod_backend_arg a = {};
		a.valid_name = name != nullptr;
		a.name = name;
		return ProbeProxy().Fn<td_probe_proxy_backend>("backend")(t.ctx(), &a);
	}
	ZCL_BACKEND Self(zt::host::Task &t, const char *name = nullptr)
	{
		zmod_self_arg a = {};
		a.valid_name = name != nullptr;
		a.name = name;
		return ProbeProxy().Fn<td_probe_proxy_self>("self")(t.ctx(), &a);
	}
	void SkipHealthCheck(zt::host::Task &t)
	{
		ProbeProxy().Fn<td_probe_proxy_skip_health_check>("skip_health_check")(t.ctx());
	}
	void ForceFresh(zt::host::Task &t)
	{
		ProbeProxy().Fn<td_probe_proxy_force_fresh>("force_fresh")(t.ctx());
	}
	double Timeout(zt::host::Task &t)
	{
		return ProbeProxy().Fn<td_probe_proxy_timeout>("timeout")(t.ctx());
	}
	double Interval(zt::host::Task &t)
	{
		return ProbeProxy().Fn<td_probe_proxy_interval>("interval")(t.ctx());
	}
};

// The host retires a program's dynamic backends with the program; tests do it for it.
inline void RetireBackend(zt::host::Task &t, ZCL_BACKEND dir)
{
	ZRT_delete_backend(t.ctx(), dir);
}

// Each call returns a separate object with the same contents, so tests tell two probes apart by
// address.
inline struct zrt_backend_probe TestProbe()
{
	struct zrt_backend_probe p = {};
	p.magic = ZRT_BACKEND_PROBE_MAGIC;
	p.url = "/health";
	return p;
}

inline const struct backend *BackendOf(ZCL_BACKEND dir)
{
	// The cast is unchecked, so dir must belong to a plain backend and not to a load balancer.
	return static_cast<const struct backend *>(dir->priv);
}

}  // namespace probe_proxy_test
