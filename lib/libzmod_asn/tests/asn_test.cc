// Range tables through the asn module: lookups at and around range bounds, the table
// reader's quirks, load failures with their texts, and a large table against a simple
// model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "asn_fixture.h"
#include "range_table.h"

namespace asn_test {
namespace {

using Rows = std::vector<std::pair<std::string, std::optional<Answer>>>;

void ExpectLookups(Table &table, const Rows &rows)
{
	for (const auto &[address, want] : rows)
		EXPECT_EQ(table.Lookup(address), want) << address;
}

TEST(Asn, LooksUpTheRangeHoldingTheAddress)
{
	Table table("192.0.2.0 192.0.2.255 100 US Example Net Inc.\n"
		    "198.51.100.0 198.51.100.255 200 NL Example Two\n");
	ASSERT_EQ(table.Load(), 0) << table.error();
	const Answer one{"100", "US", "Example Net Inc."}, two{"200", "NL", "Example Two"};
	ExpectLookups(table, {{"192.0.2.7", one},
			      {"192.0.2.0", one},
			      {"192.0.2.255", one},
			      {"192.0.1.255", std::nullopt},
			      {"192.0.3.0", std::nullopt},
			      {"198.51.100.0", two},
			      {"198.51.100.255", two},
			      {"203.0.113.1", std::nullopt},
			      {"0.0.0.0", std::nullopt},
			      {"2001:db8::1", std::nullopt}});
	EXPECT_EQ(table.Lookup(static_cast<ZCL_IP>(nullptr)), std::nullopt);
}

TEST(Asn, Ipv6RangesAndIpv4MappedAddresses)
{
	Table table("2001:db8:: 2001:db8::ffff 64500 DE Six One\n"
		    "2001:db8:1:: 2001:db8:1:ffff:ffff:ffff:ffff:ffff 64501 FR Six Two\n"
		    "192.0.2.0 192.0.2.255 100 US Four\n");
	ASSERT_EQ(table.Load(), 0) << table.error();
	ExpectLookups(table, {{"2001:db8::", Answer{"64500", "DE", "Six One"}},
			      {"2001:db8::ffff", Answer{"64500", "DE", "Six One"}},
			      {"2001:db8::1:0", std::nullopt},
			      {"2001:db8:1:0:ffff::1", Answer{"64501", "FR", "Six Two"}},
			      {"2001:db8:2::", std::nullopt},
			      {"192.0.2.9", Answer{"100", "US", "Four"}},
			      // A mapped address is an IPv6 address: no IPv4 range holds it.
			      {"::ffff:192.0.2.9", std::nullopt}});
}

TEST(Asn, ReaderSkipsBlankLinesAndKeepsWhatTheFormatKeeps)
{
	Table table("192.0.2.0\t192.0.2.15  \t 1 US  Spaced   Company \n"
		    "\n\n   \t"
		    "192.0.2.16 192.0.2.31 2 NL Windows Line\r\n"
		    "www.example.com 192.0.2.47 3 XX Named\n"
		    "192.0.2.48 192.0.2.63 4 DE First\n"
		    "192.0.2.48 192.0.2.63 5 FR Second\n"
		    "192.0.2.64 192.0.2.79 6 BE No Newline At End");
	ASSERT_EQ(table.Load(), 0) << table.error();
	ExpectLookups(table, {{"192.0.2.1", Answer{"1", "US", "Spaced   Company "}},
			      {"192.0.2.17", Answer{"2", "NL", "Windows Line\r"}},
			      {"192.0.2.33", std::nullopt},
			      {"192.0.2.50", Answer{"4", "DE", "First"}},
			      {"192.0.2.79", Answer{"6", "BE", "No Newline At End"}}});
}

// The resolver also takes the legacy IPv4 forms (a zero-padded octet read as octal, hex,
// fewer than four parts, one bare number), each naming another range than the line
// reads: such a record is skipped like any address that does not parse.
TEST(Asn, LegacyIpv4FormsAreNoAddresses)
{
	Table table("010.0.0.0 010.0.0.255 1 US Octal Low\n"
		    "192.0.2.0 192.0.2.010 2 NL Padded High\n"
		    "10.1 10.1.0.255 3 DE Short\n"
		    "0x0b.0.0.0 11.0.0.255 4 FR Hex\n"
		    "201326592 12.0.0.255 5 BE Number\n"
		    "198.51.100.0 198.51.100.255 6 US Plain\n");
	ASSERT_EQ(table.Load(), 0) << table.error();
	ExpectLookups(table, {{"8.0.0.1", std::nullopt},
			      {"10.0.0.1", std::nullopt},
			      {"192.0.2.5", std::nullopt},
			      {"10.0.0.9", std::nullopt},
			      {"11.0.0.1", std::nullopt},
			      {"12.0.0.1", std::nullopt},
			      {"198.51.100.7", Answer{"6", "US", "Plain"}}});
}

// Blank lines are skipped only after a record: the first record must start the file.
TEST(Asn, ATableStartingWithABlankLineDoesNotLoad)
{
	for (const char *text :
	     {"\n192.0.2.0 192.0.2.9 1 US Co\n", " 192.0.2.0 192.0.2.9 1 US Co\n"}) {
		Table table(text);
		EXPECT_EQ(table.Load(), -1);
		EXPECT_EQ(table.error(), "Parsing ASN file failed '" + table.path() + "'");
	}
}

// Only the range with the largest first address not above the address counts.
TEST(Asn, OverlappingRangesHideTheWiderOne)
{
	Table table("10.0.0.0 10.255.255.255 1 US Wide\n"
		    "10.1.0.0 10.1.0.255 2 NL Narrow\n");
	ASSERT_EQ(table.Load(), 0) << table.error();
	ExpectLookups(table, {{"10.0.9.9", Answer{"1", "US", "Wide"}},
			      {"10.1.0.9", Answer{"2", "NL", "Narrow"}},
			      {"10.2.0.0", std::nullopt}});
}

struct BoundRow {
	std::string what;
	std::string line;
	bool loads;
	std::string company;
};

TEST(Asn, FieldLengthBounds)
{
	const std::string f49(49, 'a'), f50(50, 'a'), c254(254, 'c'), c255(255, 'c');
	// A last address of 49 characters: a zero-padded IPv6 address with a numeric scope
	// (any IPv6 address is past every IPv4 one, so the range holds 192.0.2.5).
	const std::string a49 = "fe80:0000:0000:0000:0000:0000:0000:ffff%123456789",
			  a50 = a49 + "0";
	const BoundRow rows[] = {
	    {"last address of 49", "192.0.2.0 " + a49 + " 1 US Co\n", true, "Co"},
	    {"last address of 50", "192.0.2.0 " + a50 + " 1 US Co\n", false, ""},
	    {"asn of 49", "192.0.2.0 192.0.2.9 " + f49 + " US Co\n", true, "Co"},
	    {"asn of 50", "192.0.2.0 192.0.2.9 " + f50 + " US Co\n", false, ""},
	    {"country of 49", "192.0.2.0 192.0.2.9 1 " + f49 + " Co\n", true, "Co"},
	    {"country of 50", "192.0.2.0 192.0.2.9 1 " + f50 + " Co\n", false, ""},
	    {"company of 254", "192.0.2.0 192.0.2.9 1 US " + c254 + "\n", true, c254},
	    // The rest spills into a record of its own, which has one field.
	    {"company of 255", "192.0.2.0 192.0.2.9 1 US " + c255 + "\n", false, ""},
	};
	for (const auto &row : rows) {
		Table table(row.line);
		const int rc = table.Load();
		EXPECT_EQ(rc == 0, row.loads) << row.what << ": " << table.error();
		if (rc == 0) {
			auto got = table.Lookup("192.0.2.5");
			ASSERT_TRUE(got) << row.what;
			EXPECT_EQ(got->company, row.company) << row.what;
		} else {
			EXPECT_EQ(table.error(), "Parsing ASN file failed '" + table.path() + "'")
			    << row.what;
		}
	}
}

TEST(Asn, LoadFailuresNameTheirCause)
{
	{
		Table table("");
		EXPECT_EQ(table.Load(nullptr), -1);
		EXPECT_EQ(table.error(), "Filename is empty");
		EXPECT_NE(table.obj(), nullptr);  // the destructor still gets the object
	}
	{
		Table table("");
		EXPECT_EQ(table.Load(""), -1);
		EXPECT_EQ(table.error(), "Filename is empty");
	}
	{
		Table table("");
		const std::string missing = table.path() + ".missing";
		EXPECT_EQ(table.Load(missing.c_str()), -1);
		EXPECT_EQ(table.error(), "Reading ASN file failed '" + missing +
					     "' (No such file or directory) (errno=2)");
	}
	{
		// Opening a directory for reading works; reading it does not, and that is no
		// empty table.
		Table table("");
		const std::string dir = table.path() + ".d";
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		EXPECT_EQ(table.Load(dir.c_str()), -1);
		EXPECT_EQ(table.error(),
			  "Reading ASN file failed '" + dir + "' (Is a directory) (errno=21)");
		rmdir(dir.c_str());
	}
	{
		Table table("192.0.2.0 192.0.2.9 1 US Kept\n192.0.2.10 192.0.2.19 2 US\n");
		EXPECT_EQ(table.Load(), -1);
		EXPECT_EQ(table.error(), "Parsing ASN file failed '" + table.path() + "'");
		// Ranges read before the bad record stay until the object is destroyed.
		EXPECT_EQ(table.Lookup("192.0.2.1"), (Answer{"1", "US", "Kept"}));
	}
	{
		Table table("");
		EXPECT_EQ(table.Load(), 0) << table.error();
		EXPECT_EQ(table.Lookup("192.0.2.1"), std::nullopt);
	}
}

// Many disjoint ranges in random order against a sorted list: the tree must find the
// same range for bounds, gaps and random addresses, for both families.
TEST(Asn, LargeTableAgreesWithASortedList)
{
	const std::vector<Range> ranges = DisjointRanges(1500, 160);
	std::vector<Range> shuffled = ranges;
	std::mt19937 rng(160);
	std::shuffle(shuffled.begin(), shuffled.end(), rng);
	std::string file;
	for (const auto &r : shuffled)
		file += TableLine(r);
	Table table(file);
	ASSERT_EQ(table.Load(), 0) << table.error();
	// Ranges come per family in ascending order.
	auto model = [&](int family, uint32_t a) -> std::optional<Answer> {
		auto after = std::upper_bound(ranges.begin(), ranges.end(), Range{family, a, 0},
					      [](const Range &x, const Range &y) {
						      return x.family != y.family
								 ? x.family < y.family
								 : x.low < y.low;
					      });
		if (after == ranges.begin() || (after - 1)->family != family ||
		    a > (after - 1)->high)
			return std::nullopt;
		const RangeFields f = FieldsOf(*(after - 1));
		return Answer{f.asn, f.country, f.company};
	};
	std::vector<std::pair<int, uint32_t>> probes;
	for (const auto &r : ranges)
		for (uint32_t a : {r.low - 1, r.low, r.high, r.high + 1})
			for (int family : {AF_INET, AF_INET6})
				probes.push_back({family, a});
	const uint32_t last = ranges.back().high + 100;
	for (int i = 0; i < 2000; i++)
		probes.push_back(
		    {i % 2 ? AF_INET6 : AF_INET, 0x00ff0000 + rng() % (last - 0x00ff0000)});
	for (const auto &[family, a] : probes)
		ASSERT_EQ(table.Lookup(AddressText(family, a)), model(family, a))
		    << AddressText(family, a);
}

}  // namespace
}  // namespace asn_test
