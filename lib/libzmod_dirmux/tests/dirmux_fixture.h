// The dirmux module loaded into the test host: programs ("nodes") whose directors are
// built in zcl_init over test backends, and fetches that resolve through them as the
// host does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zmod_dirmux_if.h"
#include "zt_host.h"

namespace dmtest {

using zt::host::Backend;
using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;
using Hash = std::array<unsigned char, 32>;

inline const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_DIRMUX, "dirmux");
}

// The function table, as ZCL calls it.
struct Fn {
	const Module &m = Mod();
#define DM_FN(member)                                                                              \
	td_dirmux_director_##member *member = m.Fn<td_dirmux_director_##member>("director"         \
										"_" #member)
	td_dirmux_director__init *init_ = m.Fn<td_dirmux_director__init>("director__init");
	td_dirmux_director__fini *fini = m.Fn<td_dirmux_director__fini>("director__fini");
	DM_FN(set_type);
	DM_FN(set_subtype);
	DM_FN(set_hash);
	DM_FN(add_backend);
	DM_FN(backend);
	DM_FN(dump);
	DM_FN(exhaust_backend);
	DM_FN(avoid_backend);
	DM_FN(reset);
	DM_FN(set_identity);
	DM_FN(is_identified);
	DM_FN(get_identifier);
	DM_FN(self_identify);
	DM_FN(self_is_next);
#undef DM_FN
	ZCL_ENUM E(const char *v) const
	{
		return m.Enum(v);
	}
};

inline const Fn &F()
{
	static Fn fn;
	return fn;
}

// A blob over caller bytes (which must outlive its use).
struct Blob {
	struct zmod_priv p {};
	explicit Blob(const void *bytes, long len)
	{
		p.priv = const_cast<void *>(bytes);
		p.len = len;
	}
	ZCL_BLOB get() const { return &p; }
};

inline Hash HashOf(unsigned char fill)
{
	Hash h;
	h.fill(fill);
	return h;
}

// One backend as .add_backend() gets it.
struct Member {
	Member(const struct director *b, double w = 1, std::optional<Hash> h = std::nullopt,
	       long p = 1)
	    : be(b), weight(w), hash(h), priority(p)
	{
	}
	const struct director *be;
	double weight;
	std::optional<Hash> hash;
	long priority;
};

// A program with one director "d" over `members`, loaded (and warmed when asked); what
// `setup` does runs in the same zcl_init task, after the backends are added.
class Node {
public:
	explicit Node(std::vector<Member> members, const char *type = "hash",
		      std::function<void(ZRT_CTX, struct zmod_dirmux_director *)> setup = {},
		      const std::string &name = "node", bool warm = false)
	    : program_(name)
	{
		program_.Import(Mod());
		program_.Init(
		    [this, members = std::move(members), type, setup](ZRT_CTX ctx) {
			    F().init_(ctx, &d_, program_.Name("d"), F().E(type));
			    for (const Member &m : members)
				    AddBackend(ctx, m);
			    if (setup)
				    setup(ctx, d_);
		    },
		    [this] { F().fini(&d_); });
		load_ = program_.Load();
		if (warm)
			program_.Warm();
	}
	~Node()
	{
		if (program_.warm())
			program_.Cold();
	}
	void AddBackend(ZRT_CTX ctx, const Member &m)
	{
		struct zmod_director_add_backend_arg a = {};
		a.be = m.be;
		a.weight = m.weight;
		a.priority = m.priority;
		a.valid_hash = m.hash.has_value();
		if (m.hash)
			a.hash =
			    keep_.emplace_back(std::make_unique<Blob>(m.hash->data(), 32))->get();
		F().add_backend(ctx, d_, &a);
	}
	struct zmod_dirmux_director *d() const { return d_; }
	const struct director *dir() const { return F().backend(nullptr, d_); }
	Program &program() { return program_; }
	int load() const { return load_; }

	// A backend fetch of this node's program for the object with this digest.
	std::unique_ptr<Fetch> NewFetch(const Hash &digest, unsigned method = ZCL_MET_BACKEND_FETCH)
	{
		auto f =
		    std::make_unique<Fetch>(method, nullptr, Task::kDefaultWorkspace, &program_);
		memcpy(f->busyobj()->digest, digest.data(), 32);
		return f;
	}

private:
	Program program_;
	struct zmod_dirmux_director *d_ = nullptr;
	std::vector<std::unique_ptr<Blob>> keep_;
	int load_ = 0;
};

// The ZCL name of what a fetch resolved to, "" for none.
inline std::string Name(const struct director *d)
{
	return d == nullptr ? "" : d->zcl_name;
}

inline Hash DigestOf(uint64_t i)
{
	// Spread the counter over every word, as a cache-key digest would be.
	Hash h;
	uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
	for (size_t k = 0; k < 32; k += 8) {
		x ^= x >> 31;
		x *= 0xBF58476D1CE4E5B9ull;
		x ^= x >> 29;
		memcpy(h.data() + k, &x, 8);
	}
	return h;
}

}  // namespace dmtest
