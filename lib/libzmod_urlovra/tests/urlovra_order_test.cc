// The query's sort and uniqueness passes against the plain algorithms written out here:
// a stable insertion sort and a pass that compares every pair with every later one.
// Same order, same survivors, on the rows that matter and on random lists, also when
// the workspace is too short for the module's hash table; and a long client query
// that the plain algorithms could not get through in time.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "urlovra_fixture.h"
#include "urlovra_order_model.h"
#include "cpu_time.h"

namespace urlovra_test {
namespace {

struct OrderRow {
	const char *url;
	bool sort;
	const char *unique;
	const char *query;
};

class UrlovraOrder : public ::testing::TestWithParam<OrderRow> {};

TEST_P(UrlovraOrder, Rows)
{
	const OrderRow &r = GetParam();
	UrlTask t(r.url);
	EXPECT_EQ(t.query_as_string(r.sort, r.unique, true), r.query);
}

const OrderRow kOrderRows[] = {
    // A valueless pair sorts before its valued twins, and "" before "1".
    {"/?b=2&a=2&a=1&a", true, "NONE", "a&a=1&a=2&b=2"},
    {"/?a=1&a=&a", true, "NONE", "a&a=&a=1"},
    {"/?b&B&a&_&0", true, "NONE", "0&B&_&a&b"},  // byte order
    {"/?a=1&b=1&a=2", false, "KEY", "a=1&b=1"},
    {"/?a=1&b=1&a=2", false, "KEY_VALUE", "a=1&b=1&a=2"},
    {"/?a&a=&a", false, "KEY_VALUE", "a&a="},  // bare and empty differ
    {"/?a&a=&a", false, "KEY", "a"},
    {"/?x=2&x=1&x=2&x=1", true, "KEY_VALUE", "x=1&x=2"},
    // Stable: equal pairs keep their order (told apart by the "=" kept).
    {"/?k=&k=&k", true, "NONE", "k&k=&k="},
};

INSTANTIATE_TEST_SUITE_P(Rows, UrlovraOrder, ::testing::ValuesIn(kOrderRows));

std::vector<Pair> RandomPairs(std::mt19937 &rng, size_t n)
{
	static const char *names[] = {"a", "b", "B", "ab", "a_", "z", "", "aa", "0"};
	static const char *values[] = {"1", "2", "", "10", "x"};
	std::vector<Pair> pairs;
	for (size_t i = 0; i < n; i++) {
		Pair p;
		p.name = names[rng() % (sizeof names / sizeof *names)];
		const unsigned kind = rng() % 4;
		if (kind == 0 && !p.name.empty()) {
			p.value.reset();  // bare name
		} else {
			p.equal = true;
			p.value = values[rng() % (sizeof values / sizeof *values)];
		}
		pairs.push_back(p);
	}
	return pairs;
}

// The hash table of the uniqueness pass sits on free workspace that a text of odd
// length was just trimmed from.
TEST(UrlovraOrder, UniquenessAfterAnOddLengthText)
{
	UrlTask t("/?b&a&b&a=1");
	EXPECT_EQ(t.query_as_string(false), "b&a&b&a=1");
	EXPECT_EQ(t.query_as_string(false, "KEY"), "b&a");
	EXPECT_EQ(t.failure(), "");
}

// Random lists through every combination of the passes, with a roomy workspace and with
// ones too short for the hash table at its usual or at any size.
TEST(UrlovraOrderRandom, MatchesThePlainAlgorithms)
{
	std::mt19937 rng(54);
	for (unsigned left : {0u, 2048u, 4200u}) {
		for (int round = 0; round < 60; round++) {
			const size_t n = rng() % 301;
			const std::vector<Pair> pairs = RandomPairs(rng, n);
			const std::string url = "/p?" + JoinQuery(pairs, true);
			const bool sort = rng() % 2;
			const Unique unique = static_cast<Unique>(rng() % 3);
			static const char *kUnique[] = {"NONE", "KEY", "KEY_VALUE"};

			std::vector<Pair> want = pairs;
			if (unique != Unique::kNone)
				want = PlainUniq(want, unique == Unique::kKeyValue);
			if (sort)
				want = PlainInsertionSort(want);

			UrlTask t(url, ZCL_MET_RECV, 256 * 1024);
			ASSERT_EQ(t.query_count(), static_cast<long>(n));
			if (left != 0)
				t.task().WsLeave(left);
			const std::string got =
			    t.query_as_string(sort, kUnique[static_cast<int>(unique)], true);
			ASSERT_EQ(t.failure(), "") << url;
			const std::string expect = want.empty() ? kNull : JoinQuery(want, true);
			ASSERT_EQ(got, expect)
			    << url << " sort " << sort << " unique "
			    << kUnique[static_cast<int>(unique)] << " left " << left;
			ASSERT_EQ(t.query_count(), static_cast<long>(want.size()));
		}
	}
}

// Distinct bare names in a query of about `bytes` bytes.
std::vector<Pair> DistinctNames(size_t bytes)
{
	std::vector<Pair> pairs;
	std::mt19937 rng(7);
	std::set<std::string> used;
	size_t size = 0;
	while (size < bytes) {
		Pair p;
		static const char kChars[] =
		    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
		for (int i = 0; i < 3; i++)
			p.name += kChars[rng() % (sizeof kChars - 1)];
		if (!used.insert(p.name).second)
			continue;
		size += p.name.size() + 1;
		pairs.push_back(p);
	}
	return pairs;
}

// About 16,000 distinct pairs fit a 64 KiB URL: a quadratic pass makes ~10^8
// comparisons there and takes seconds; n log n takes a small fraction of one. The
// shortest of up to three runs of this thread's processor time counts, so a busy machine
// does not decide.
TEST(UrlovraOrderRandom, LongClientQueryIsFast)
{
	const std::vector<Pair> pairs = DistinctNames(64 * 1024 - 16);
	ASSERT_GT(pairs.size(), 10000u);
	const std::string url = "/x?" + JoinQuery(pairs, false);
	const std::string want = "/x?" + JoinQuery(SortedUniqueBareNames(pairs), false);
	double best = 1e9;
	for (int run = 0; run < 3 && best >= 1.0; run++) {
		UrlTask t(url, ZCL_MET_RECV, 8 * 1024 * 1024);
		const double start = zt::testing::ThreadCpuSeconds();
		const std::string by_key = t.as_string(true, "KEY");
		t.reset();
		const std::string by_key_value = t.as_string(true, "KEY_VALUE");
		best = std::min(best, zt::testing::ThreadCpuSeconds() - start);
		EXPECT_EQ(t.failure(), "");
		EXPECT_EQ(by_key, want);
		EXPECT_EQ(by_key_value, want);
	}
	EXPECT_LT(best, 1.0);
}

}  // namespace
}  // namespace urlovra_test
