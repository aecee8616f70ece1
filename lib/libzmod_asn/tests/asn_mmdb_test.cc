// The asn module against libmaxminddb over a database the MaxMind DB writer builds from
// the same disjoint table: both must give the same range for every range bound, the
// addresses beside them and random addresses, IPv4 and IPv6.
#include <gtest/gtest.h>
#include <maxminddb.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "asn_fixture.h"
#include "range_table.h"

namespace asn_test {
namespace {

std::optional<std::string> MmdbAsn(MMDB_s *db, const std::string &address)
{
	int gai_error = 0, mmdb_error = 0;
	MMDB_lookup_result_s r = MMDB_lookup_string(db, address.c_str(), &gai_error, &mmdb_error);
	EXPECT_EQ(gai_error, 0) << address;
	EXPECT_EQ(mmdb_error, MMDB_SUCCESS) << address;
	if (!r.found_entry)
		return std::nullopt;
	MMDB_entry_data_s data;
	if (MMDB_get_value(&r.entry, &data, "asn", NULL) != MMDB_SUCCESS || !data.has_data)
		return std::nullopt;
	return std::string(data.utf8_string, data.data_size);
}

TEST(AsnOracle, AnswersEqualLibmaxminddbs)
{
	const auto ranges = DisjointRanges(400, 56);
	std::string text;
	for (const auto &r : ranges)
		text += TableLine(r);
	Table table(text);
	ASSERT_EQ(table.Load(), 0) << table.error();
	const std::string db_path = table.path() + ".mmdb";
	const std::string cmd =
	    std::string("perl ") + ASN_MMDB_WRITER + " '" + table.path() + "' '" + db_path + "'";
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	MMDB_s db;
	ASSERT_EQ(MMDB_open(db_path.c_str(), MMDB_MODE_MMAP, &db), MMDB_SUCCESS);

	std::vector<std::string> probes;
	for (const auto &r : ranges)
		for (uint32_t a : {r.low - 1, r.low, r.high, r.high + 1})
			probes.push_back(AddressText(r.family, a));
	std::mt19937 rng(160);
	const uint32_t last = ranges.back().high + 100;
	for (int i = 0; i < 4000; i++)
		probes.push_back(AddressText(i % 2 ? AF_INET6 : AF_INET,
					     0x00ff0000 + rng() % (last - 0x00ff0000)));
	int found = 0;
	for (const auto &p : probes) {
		auto ours = table.Lookup(p);
		auto theirs = MmdbAsn(&db, p);
		ASSERT_EQ(ours ? std::optional<std::string>(ours->asn) : std::nullopt, theirs) << p;
		found += theirs.has_value();
	}
	EXPECT_GT(found, 1000);  // the probes hit ranges, not only gaps
	MMDB_close(&db);
}

}  // namespace
}  // namespace asn_test
