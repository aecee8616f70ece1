// Programs that declare a discovery group with the livedns or nodes module and a dirmux
// director following it, all three modules loaded through the test host's loader.
#pragma once

#include <chrono>
#include <fstream>
#include <thread>

#include "dirmux_fixture.h"
#include "zmod_livedns_if.h"
#include "zmod_nodes_if.h"

namespace dmtest {

inline const Module &Livedns()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_LIVEDNS, "livedns");
}

inline const Module &Nodes()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_NODES, "nodes");
}

inline void Subscribe(ZRT_CTX ctx, struct zmod_dirmux_director *d, const char *tag,
		      const char *host_header = nullptr)
{
	struct zmod_director_subscribe_arg a = {};
	a.tag = tag;
	a.valid_host_header = host_header != nullptr;
	a.host_header = host_header;
	Mod().Fn<td_dirmux_director_subscribe>("director_subscribe")(ctx, d, &a);
}

inline void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::trunc);
	out << text;
}

// A program importing dirmux, livedns and nodes; what `build` makes in zcl_init, and
// the directors and groups it leaves in the fields, are taken down at its discard.
class Follower {
public:
	explicit Follower(const std::string &name = "follower") : program_(name)
	{
		program_.Import(Mod());
		program_.Import(Livedns());
		program_.Import(Nodes());
	}
	~Follower()
	{
		if (program_.warm())
			program_.Cold();
	}
	// A dns_group named `name` in zcl_init, with its host.
	void DnsGroup(const char *name, const char *host)
	{
		program_.Init(
		    [this, name, host](ZRT_CTX ctx) {
			    struct zmod_dns_group__init_arg a = {};
			    a.valid_host = host != nullptr;
			    a.host = host;
			    Livedns().Fn<td_livedns_dns_group__init>("dns_group__init")(
				ctx, &group_, program_.Name(name), &a);
		    },
		    [this] {
			    Livedns().Fn<td_livedns_dns_group__fini>("dns_group__fini")(&group_);
		    });
	}
	// A config_group named `name` over `path`.
	void PeerGroup(const char *name, const std::string &path)
	{
		program_.Init(
		    [this, name, path](ZRT_CTX ctx) {
			    struct zmod_config_group__init_arg a = {};
			    a.path = program_.Name(path);
			    Nodes().Fn<td_nodes_config_group__init>("config_group__init")(
				ctx, &nodes_, program_.Name(name), &a);
		    },
		    [this] {
			    Nodes().Fn<td_nodes_config_group__fini>("config_group__fini")(&nodes_);
		    });
	}
	// A director "d" made in zcl_init; `then` runs in the same task.
	void Director(std::function<void(ZRT_CTX, struct zmod_dirmux_director *)> then)
	{
		program_.Init(
		    [this, then](ZRT_CTX ctx) {
			    F().init_(ctx, &d_, program_.Name("d"), F().E("hash"));
			    if (then)
				    then(ctx, d_);
		    },
		    [this] {
			    if (d_ != nullptr)
				    F().fini(&d_);
		    });
	}
	// A director "d" made in zcl_init and subscribed there to `tag`.
	void SubscribedDirector(const char *tag)
	{
		Director(
		    [tag](ZRT_CTX ctx, struct zmod_dirmux_director *d) { Subscribe(ctx, d, tag); });
	}
	// Runs a livedns method in a task of the program.
	template <class Call>
	void InTask(Call call, unsigned method = ZCL_MET_RECV)
	{
		Task t(method, Task::kDefaultWorkspace, &program_);
		call(t.ctx());
		EXPECT_FALSE(t.failed()) << (t.failures().empty() ? "" : t.failures()[0]);
	}
	// Queues a resolution of the DNS group and returns once subscribers have it.
	void RefreshDns(const char *layer = "cache")
	{
		InTask([&](ZRT_CTX ctx) {
			Livedns().Fn<td_livedns_dns_group_refresh>("dns_group_refresh")(
			    ctx, group_, Livedns().Enum(layer), 1);
		});
	}
	// What a fetch of the program resolves to, waiting up to 10 s for `want` (any
	// backend for "").
	std::string WaitResolve(const std::string &want)
	{
		std::string got;
		for (int i = 0; i < 400; i++) {
			auto f = NewFetch();
			got = Name(f->Resolve(dir()));
			if (want.empty() ? !got.empty() : got == want)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(25));
		}
		return got;
	}
	std::unique_ptr<Fetch> NewFetch()
	{
		auto f = std::make_unique<Fetch>(ZCL_MET_BACKEND_FETCH, nullptr,
						 Task::kDefaultWorkspace, &program_);
		memcpy(f->busyobj()->digest, DigestOf(7).data(), 32);
		return f;
	}
	Program &program() { return program_; }
	struct zmod_dirmux_director *&d() { return d_; }
	const struct director *dir() const { return F().backend(nullptr, d_); }
	struct zmod_livedns_dns_group *group() const { return group_; }

private:
	Program program_;
	struct zmod_livedns_dns_group *group_ = nullptr;
	struct zmod_nodes_config_group *nodes_ = nullptr;
	struct zmod_dirmux_director *d_ = nullptr;
};

}  // namespace dmtest
