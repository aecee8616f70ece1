// The prng module loaded into the test host, a program that imports it, and a fetch
// through one of its backends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>

#include "host/director.h"
#include "host/zcl_types.h"
#include "zmod_prng_if.h"
#include "zt_host.h"

namespace prng_test {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;

inline const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_PRNG, "prng");
}

struct Fn {
	const Module &m = Mod();
	td_prng_zeros_backend *zeros = m.Fn<td_prng_zeros_backend>("zeros_backend");
	td_prng_fast_random_backend *random =
	    m.Fn<td_prng_fast_random_backend>("fast_random_backend");
};

// A program importing the module, loaded for the fixture's life.
struct Loaded {
	Program program{"prng"};
	Loaded()
	{
		program.Import(Mod());
		EXPECT_EQ(program.Load(), 0);
	}
};

// The fetch's first line is `method`; the backend chosen in zcl_backend_fetch answers.
inline Fetch::FetchRun FetchBody(Fetch &fetch, const struct director *dir, size_t pull = 16384,
				 bool record = true, int *gethdrs = nullptr)
{
	int rc = fetch.GetHdrs(dir);
	if (gethdrs != nullptr)
		*gethdrs = rc;
	Fetch::FetchRun run = fetch.PullBody(pull, record);
	fetch.FinishBackend(dir);
	return run;
}

// Looks random: every byte value near its expected count (chi-square well below what
// a biased or patterned generator gives) and no 64-bit word twice.
inline ::testing::AssertionResult LooksRandom(const std::string &body)
{
	std::array<double, 256> count{};
	for (unsigned char c : body)
		count[c]++;
	const double expected = static_cast<double>(body.size()) / 256;
	double chi2 = 0;
	for (double c : count)
		chi2 += (c - expected) * (c - expected) / expected;
	// 255 degrees of freedom: the 99.99th percentile is about 355.
	if (chi2 > 400)
		return ::testing::AssertionFailure() << "chi-square " << chi2;
	std::set<std::string> words;
	for (size_t i = 0; i + 8 <= body.size(); i += 8)
		if (!words.insert(body.substr(i, 8)).second)
			return ::testing::AssertionFailure() << "repeated word at " << i;
	return ::testing::AssertionSuccess();
}

}  // namespace prng_test
