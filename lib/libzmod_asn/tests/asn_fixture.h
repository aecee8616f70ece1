// The asn module loaded into the test host, and a range table written to a file and
// loaded into an asn.init object of a program, as zcl_init constructs it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "temp_dir.h"
#include "zmod_asn_if.h"
#include "zt_host.h"

namespace asn_test {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

inline const Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_ASN, "asn");
}

struct Fn {
	const Module &m = Mod();
	td_asn_init__init *init = m.Fn<td_asn_init__init>("init__init");
	td_asn_init__fini *fini = m.Fn<td_asn_init__fini>("init__fini");
	td_asn_init_asn *asn = m.Fn<td_asn_init_asn>("init_asn");
	td_asn_init_company *company = m.Fn<td_asn_init_company>("init_company");
	td_asn_init_country *country = m.Fn<td_asn_init_country>("init_country");
};

// One range's answer for an address: asn, country, company; none for no range.
struct Answer {
	std::string asn, country, company;
	bool operator==(const Answer &o) const
	{
		return asn == o.asn && country == o.country && company == o.company;
	}
};

inline std::ostream &operator<<(std::ostream &os, const Answer &a)
{
	return os << "{" << a.asn << ", " << a.country << ", " << a.company << "}";
}

// A table file in its own directory; Load() constructs the object in a program.
class Table {
public:
	explicit Table(const std::string &text) : dir_("asn") { std::ofstream(path()) << text; }
	std::string path() const { return dir_.file("ranges.txt"); }

	// 0, or -1 with the load error in error().
	int Load(const char *filename)
	{
		program_.Import(f_.m);
		name_ = filename ? std::optional<std::string>(filename) : std::nullopt;
		program_.Init(
		    [this](ZRT_CTX ctx) {
			    f_.init(ctx, &obj_, program_.Name("ranges"),
				    name_ ? name_->c_str() : nullptr);
		    },
		    [this] { f_.fini(&obj_); });
		return program_.Load();
	}
	int Load() { return Load(path().c_str()); }
	const std::string &error() const { return program_.load_error(); }
	struct zmod_asn_init *obj() const { return obj_; }

	std::optional<Answer> Lookup(ZCL_IP ip)
	{
		const char *a = f_.asn(task_.ctx(), obj_, ip);
		const char *c = f_.country(task_.ctx(), obj_, ip);
		const char *n = f_.company(task_.ctx(), obj_, ip);
		EXPECT_EQ(a == nullptr, c == nullptr);
		EXPECT_EQ(a == nullptr, n == nullptr);
		if (a == nullptr)
			return std::nullopt;
		return Answer{a, c, n};
	}
	std::optional<Answer> Lookup(const std::string &address)
	{
		return Lookup(zt::host::Ip(address));
	}

private:
	zt::testing::TempDir dir_;
	Fn f_;
	Program program_;
	std::optional<std::string> name_;
	struct zmod_asn_init *obj_ = nullptr;
	Task task_{ZCL_MET_RECV};  // the lookups' task; the methods copy nothing onto it
};

}  // namespace asn_test
