// The livedns module loaded into the test host, a program with one dns_group "g", and
// a subscriber that records what the library hands it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asyncdns/adns.h"
#include "zmod_livedns_if.h"
#include "zt_host.h"

namespace ldtest {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

inline const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_LIVEDNS, "livedns");
}

template <class F>
F *Fn(const char *member)
{
	F *f = Mod().Fn<F>(member);
	EXPECT_NE(f, nullptr) << member;
	return f;
}

inline ZCL_ENUM E(const char *v)
{
	return Mod().Enum(v);
}

// A program importing livedns with a dns_group "g" made in zcl_init from `host` (none
// when NULL) and, when asked, a monitor.
class Group {
public:
	explicit Group(const char *host, bool load = true) : program_("livedns")
	{
		program_.Import(Mod());
		program_.Init(
		    [this, host](ZRT_CTX ctx) {
			    struct zmod_dns_group__init_arg a = {};
			    a.valid_host = host != nullptr;
			    a.host = host;
			    Fn<td_livedns_dns_group__init>("dns_group__init")(
				ctx, &g_, program_.Name("g"), &a);
			    Fn<td_livedns_monitor__init>("monitor__init")(ctx, &m_,
									  program_.Name("m"));
		    },
		    [this] {
			    Fn<td_livedns_monitor__fini>("monitor__fini")(&m_);
			    Fn<td_livedns_dns_group__fini>("dns_group__fini")(&g_);
		    });
		if (load) {
			EXPECT_EQ(program_.Load(), 0) << program_.load_error();
		}
	}
	~Group()
	{
		if (program_.warm())
			program_.Cold();
	}
	Program &program() { return program_; }
	struct zmod_livedns_dns_group *g() const { return g_; }
	struct zmod_livedns_monitor *m() const { return m_; }
	// A task of the program in `method`, handed to `call`; its failures come back.
	std::vector<std::string> Run(const std::function<void(ZRT_CTX)> &call,
				     unsigned method = ZCL_MET_RECV)
	{
		Task t(method, Task::kDefaultWorkspace, &program_);
		call(t.ctx());
		return t.failures();
	}
	void Refresh(const char *layer = "cache")
	{
		EXPECT_EQ(Run([&](ZRT_CTX c) {
				  Fn<td_livedns_dns_group_refresh>("dns_group_refresh")(
				      c, g_, E(layer), 1);
			  }),
			  std::vector<std::string>{});
	}

	// Refreshes until `done` holds (at most 20 times): a pass already under way when the
	// DNS answer changed may bring the old answer once more.
	bool RefreshUntil(const std::function<bool()> &done)
	{
		for (int i = 0; i < 20; i++) {
			Refresh();
			if (done())
				return true;
		}
		return false;
	}

private:
	Program program_;
	struct zmod_livedns_dns_group *g_ = nullptr;
	struct zmod_livedns_monitor *m_ = nullptr;
};

// Every record of every pass as "<addr_a or addr_aaaa>:<is_ssl>:<state>", and the
// number of passes.
struct Subscriber {
	std::mutex mtx;
	std::condition_variable cv;
	std::vector<std::string> records;
	unsigned passes = 0;
	static void Callback(struct endpoint_info_list *list, struct endpoint_hints *hints,
			     void *priv)
	{
		(void)hints;
		auto *self = static_cast<Subscriber *>(priv);
		std::lock_guard<std::mutex> g(self->mtx);
		struct endpoint_info *info;
		TAILQ_FOREACH(info, &list->head, list)
		{
			self->records.push_back(
			    std::string(info->addr_a ? info->addr_a : info->addr_aaaa) + ":" +
			    std::to_string(info->is_ssl) + ":" +
			    std::to_string(static_cast<int>(info->state)));
		}
		self->passes++;
		self->cv.notify_all();
	}
	// False when `n` passes have not come within the bound (a group that is never
	// resolved).
	bool WaitForPasses(unsigned n)
	{
		std::unique_lock<std::mutex> g(mtx);
		return cv.wait_for(g, std::chrono::seconds(30), [&] { return passes >= n; });
	}
	std::vector<std::string> Take()
	{
		std::lock_guard<std::mutex> g(mtx);
		auto out = std::move(records);
		records.clear();
		return out;
	}
};

}  // namespace ldtest
