// Address lists: the decision rules, every malformed entry with its log record, the
// prefix and address forms that would name another network than they read, and
// generated lists against a model on Python's ipaddress (tests/acl_model.py).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "zmod_aclovra_if.h"
#include "zt_host.h"

namespace {

const zt::host::Module &Acl()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_ACLOVRA, "aclovra");
}

// The returned string is a copy in the task's workspace, so it must not be used after t is gone.
// Taking t from the caller also lets a test read the records and failures afterwards.
const char *Find(zt::host::Task &t, const char *address, const char *list)
{
	return Acl().Fn<td_aclovra_find>("find")(t.ctx(), zt::host::Ip(address), list);
}

// Runs the same walk as Find, including the workspace copy and the log records, and reduces the
// answer to whether there was one.
bool Match(zt::host::Task &t, const char *address, const char *list)
{
	return Acl().Fn<td_aclovra_match>("match")(t.ctx(), zt::host::Ip(address), list);
}

// One list tried against one address; want is the deciding entry as it is spelled in the list,
// with its prefix.
struct AclRow {
	const char *name;
	const char *list;
	const char *address;
	const char *want;   // nullptr: no string
	const char *error;  // the SLT_Error record, nullptr for none
};

// Failures name the row.
void PrintTo(const AclRow &row, std::ostream *os)
{
	*os << row.name;
}

class AclTest : public ::testing::TestWithParam<AclRow> {};

TEST_P(AclTest, Decides)
{
	const AclRow &row = GetParam();
	zt::host::Task t(ZCL_MET_RECV);
	const char *got = Find(t, row.address, row.list);
	if (row.want == nullptr)
		EXPECT_EQ(got, nullptr) << got;
	else
		EXPECT_STREQ(got, row.want);
	// Both calls share the task, so the log read next holds the records of two walks.
	EXPECT_EQ(Match(t, row.address, row.list), row.want != nullptr);
	std::vector<std::string> errors = t.LogTexts(SLT_Error);
	if (row.error == nullptr) {
		// The streamed part is evaluated only when the check fails, so errors[0] is not read from
		// an empty vector.
		EXPECT_TRUE(errors.empty()) << errors[0];
	} else {
		ASSERT_EQ(errors.size(), 2u);  // once from find, once from match
		EXPECT_EQ(errors[0], row.error);
	}
	// A malformed entry is logged and gives no answer, but the task goes on; failing it is kept
	// for null arguments and a full workspace.
	EXPECT_FALSE(t.failed());
}

// Some rows turn on a detail of the parser. Ipv6Bits: /33 is 4 whole bytes plus 1 bit, mask 0x80,
// and the fifth bytes 0x00 and 0x80 differ there. EmbeddedIpv4InIpv6: /104 compares 13 bytes, the
// last being the 10. SlashFirstIsAddress: the search for "/" stops before the first byte, so "/8"
// is taken as an address. HugePrefix: 4294967304 is 2^32 + 8 and would shrink to /8 in 32 bits;
// the three-digit limit refuses it. ThreeDigitPrefix: "008" counts as 8 and comes back as written.
const AclRow kAclRows[] = {
    {"NetworkMatches", "10.0.0.0/8, 192.168.1.1", "10.1.2.3", "10.0.0.0/8", nullptr},
    {"HostMatches", "10.0.0.0/8, 192.168.1.1", "192.168.1.1", "192.168.1.1", nullptr},
    {"NoEntryMatches", "10.0.0.0/8, 192.168.1.1", "192.168.1.2", nullptr, nullptr},
    {"NegationEnds", "10.0.0.0/8 !10.1.0.0/16", "10.1.2.3", nullptr, nullptr},
    {"NegationMisses", "10.0.0.0/8 !10.1.0.0/16", "10.2.0.1", "10.0.0.0/8", nullptr},
    {"NegationWithBlanks", "10.0.0.0/8, ! \t10.1.0.0/16", "10.1.2.3", nullptr, nullptr},
    {"LastPositiveWins", "10.0.0.0/8, 10.1.0.0/16", "10.1.2.3", "10.1.0.0/16", nullptr},
    {"NegationBeforeMatch", "!10.1.0.0/16 10.0.0.0/8", "10.1.2.3", nullptr, nullptr},
    {"AllIpv4", "0.0.0.0/0", "203.0.113.9", "0.0.0.0/0", nullptr},
    {"AllIpv6", "::/0", "2001:db8::1", "::/0", nullptr},
    {"Ipv6Network", "2001:db8::/32", "2001:db8:ffff::1", "2001:db8::/32", nullptr},
    {"Ipv6Bits", "2001:db8::/33", "2001:db8:8000::1", nullptr, nullptr},
    {"Ipv6HostDefault", "2001:db8::1", "2001:db8::1", "2001:db8::1", nullptr},
    {"Prefix32", "10.1.2.3/32", "10.1.2.3", "10.1.2.3/32", nullptr},
    {"Prefix33", "10.0.0.0/33", "10.1.2.3", nullptr,
     "Prefix bits are larger than address space: 33"},
    {"Prefix128", "2001:db8::1/128", "2001:db8::1", "2001:db8::1/128", nullptr},
    {"Prefix129", "2001:db8::/129", "2001:db8::1", nullptr,
     "Prefix bits are larger than address space: 129"},
    {"MissingPrefix", "10.0.0.0/", "10.1.2.3", nullptr, "Missing prefix in: 10.0.0.0/"},
    {"InvalidPrefix", "10.0.0.0/x8", "10.1.2.3", nullptr, "Invalid prefix bits: 10.0.0.0/x8"},
    {"HostName", "localhost", "127.0.0.1", nullptr, "getaddrinfo() failed to resolve: localhost"},
    {"OtherFamilySkipped", "2001:db8::/32, 10.0.0.0/8", "10.1.2.3", "10.0.0.0/8", nullptr},
    {"MappedNeverIpv4", "10.0.0.0/8", "::ffff:10.1.2.3", nullptr, nullptr},
    {"TrailingSeparators", "10.0.0.0/8,  , ", "10.1.2.3", "10.0.0.0/8", nullptr},
    {"LeadingSeparators", " ,\t10.0.0.0/8", "10.1.2.3", "10.0.0.0/8", nullptr},
    {"EmptyList", "", "10.1.2.3", nullptr, nullptr},
    {"SeparatorsOnly", " ,, \t", "10.1.2.3", nullptr, nullptr},
    {"MalformedAfterMatch", "10.0.0.0/8, bogus", "10.1.2.3", nullptr,
     "getaddrinfo() failed to resolve: bogus"},
    {"MalformedEndsWalk", "bogus, 10.0.0.0/8", "10.1.2.3", nullptr,
     "getaddrinfo() failed to resolve: bogus"},
    {"NegationWithNothing", "10.0.0.0/8 ! ,", "10.1.2.3", nullptr,
     "Address invalid or range too short: "},
    {"NegationAtEnd", "10.0.0.0/8 !", "10.1.2.3", nullptr, "Address invalid or range too short: "},
    {"AddressTooLong",
     "2001:db8:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:"
     "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000/8",
     "10.1.2.3", nullptr,
     "Address invalid or range too short: 2001:db8:0000:0000:0000:0000:0000:0000:0000:"
     "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000"},
    {"SlashFirstIsAddress", "/8", "10.1.2.3", nullptr, "getaddrinfo() failed to resolve: /8"},
    // A sign before the prefix bits reads as another network: "/-0" would be /0.
    {"NegativeZeroPrefix", "192.0.2.0/-0", "10.1.2.3", nullptr,
     "Invalid prefix bits: 192.0.2.0/-0"},
    {"PlusPrefix", "10.0.0.0/+8", "10.1.2.3", nullptr, "Invalid prefix bits: 10.0.0.0/+8"},
    {"FourDigitPrefix", "10.0.0.0/0008", "10.1.2.3", nullptr, "Invalid prefix bits: 10.0.0.0/0008"},
    {"ThreeDigitPrefix", "10.0.0.0/008", "10.1.2.3", "10.0.0.0/008", nullptr},
    {"HugePrefix", "10.0.0.0/4294967304", "10.1.2.3", nullptr,
     "Invalid prefix bits: 10.0.0.0/4294967304"},
    // Legacy IPv4 forms name another address than they read.
    {"ShortIpv4", "10.1", "10.0.0.1", nullptr, "getaddrinfo() failed to resolve: 10.1"},
    {"OctalIpv4", "012.0.0.0/8", "10.1.2.3", nullptr, "getaddrinfo() failed to resolve: 012.0.0.0"},
    {"HexIpv4", "0x0a.0.0.1", "10.0.0.1", nullptr, "getaddrinfo() failed to resolve: 0x0a.0.0.1"},
    {"NumberIpv4", "4294967295", "255.255.255.255", nullptr,
     "getaddrinfo() failed to resolve: 4294967295"},
    {"EmbeddedIpv4InIpv6", "::ffff:10.0.0.0/104", "::ffff:10.1.2.3", "::ffff:10.0.0.0/104",
     nullptr},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, AclTest, ::testing::ValuesIn(kAclRows),
			 [](const auto &info) { return std::string(info.param.name); });

// The address part may be 127 bytes long (then it is read as an address), not 128.
TEST(AclBoundTest, AddressLength)
{
	zt::host::Task t(ZCL_MET_RECV);
	// Neither string is a valid address, so both finds return null; the message tells which check
	// refused it. 127 ones pass the length check and fail as an address, 128 fail on length. The
	// "/8" is cut off first and does not count.
	const std::string at(127, '1'), past(128, '1');
	EXPECT_EQ(Find(t, "10.1.2.3", (at + "/8").c_str()), nullptr);
	EXPECT_EQ(Find(t, "10.1.2.3", (past + "/8").c_str()), nullptr);
	EXPECT_EQ(t.LogTexts(SLT_Error),
		  (std::vector<std::string>{"getaddrinfo() failed to resolve: " + at,
					    "Address invalid or range too short: " + past}));
}

TEST(AclLogTest, MatchAndFamilyRecords)
{
	zt::host::Task t(ZCL_MET_RECV);
	EXPECT_STREQ(Find(t, "10.1.2.3", "2001:db8::/32 10.0.0.0/8"), "10.0.0.0/8");
	EXPECT_STREQ(Find(t, "2001:db8::1", "2001:db8::/32"), "2001:db8::/32");
	// A negation that matches ends the walk with no answer: it is no match found.
	EXPECT_EQ(Find(t, "10.1.2.3", "10.0.0.0/8 !10.1.0.0/16"), nullptr);
	EXPECT_EQ(Find(t, "2001:db8::1", "!2001:db8::/32"), nullptr);
	EXPECT_EQ(t.LogTexts(SLT_Debug),
		  (std::vector<std::string>{"ACLovra 2001:db8::: Different address spaces used",
					    "ACLovra 10.0.0.0 with prefix: 8  IPv4 match found",
					    "ACLovra 2001:db8:: with prefix: 32  IPv6 match found",
					    "ACLovra 10.0.0.0 with prefix: 8  IPv4 match found"}));
}

// zcl_init and zcl_fini tasks have no transaction log: the records of a call made there
// go to the global log.
TEST(AclLogTest, WithoutTransactionLogRecordsGoToTheGlobalLog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		zt::host::Task t(method);
		t.SetTransactionLog(false);
		// Cleared in each round, or the second method would also see the first one's records.
		zt::host::ClearGlobalLog();
		EXPECT_STREQ(Find(t, "10.1.2.3", "2001:db8::/32 10.0.0.0/8"), "10.0.0.0/8");
		EXPECT_FALSE(Match(t, "10.1.2.3", "10.0.0.0/8 10.0.0.0/"));
		std::vector<std::pair<int, std::string>> got;
		for (const auto &r : zt::host::GlobalLog())
			got.emplace_back(r.tag, r.text);
		EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
				   {SLT_Debug, "ACLovra 2001:db8::: Different address spaces used"},
				   {SLT_Debug, "ACLovra 10.0.0.0 with prefix: 8  IPv4 match found"},
				   {SLT_Debug, "ACLovra 10.0.0.0 with prefix: 8  IPv4 match found"},
				   {SLT_Error, "Missing prefix in: 10.0.0.0/"}}))
		    << method;
		EXPECT_FALSE(t.failed());
	}
}

TEST(AclFailureTest, UnsetArgumentsAndWorkspace)
{
	zt::host::Task t(ZCL_MET_RECV);
	// Called directly because Find builds the address from text and so has no way to pass a null
	// one.
	EXPECT_EQ(Acl().Fn<td_aclovra_find>("find")(t.ctx(), nullptr, "10.0.0.0/8"), nullptr);
	EXPECT_FALSE(
	    Acl().Fn<td_aclovra_match>("match")(t.ctx(), zt::host::Ip("10.0.0.1"), nullptr));
	// Failures add up in the task, one for each call and in call order.
	EXPECT_EQ(t.failures(), (std::vector<std::string>{"zmod-aclovra: null IP address",
							  "zmod-aclovra: null ACL string"}));
	zt::host::Task u(ZCL_MET_RECV);
	u.WsLeave(4);
	EXPECT_EQ(Find(u, "10.1.2.3", "10.0.0.0/8"), nullptr);
	EXPECT_EQ(u.failures(), std::vector<std::string>{"zmod-aclovra: Out of WS"});
}

// Generated lists against the model: v4 and v6 entries, negations, every prefix length
// from 0 to 129, stray separators and junk entries.
TEST(AclModelTest, GeneratedListsAgreeWithIpaddress)
{
	// A fixed seed repeats the same lists on each run. The standard fixes the output of mt19937,
	// and pick reduces it with % rather than a distribution, whose results may differ between
	// libraries.
	std::mt19937 rng(127);
	auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
	const std::vector<std::string> v4 = {"10.0.0.0",        "10.1.2.3",    "10.1.0.0",
					     "192.168.1.1",     "192.168.0.0", "0.0.0.0",
					     "255.255.255.255", "10.255.0.1",  "172.16.5.4"};
	const std::vector<std::string> v6 = {
	    "2001:db8::", "2001:db8::1", "2001:db8:8000::1", "::",
	    "::1",        "fe80::1:2",   "::ffff:10.1.2.3",  "2001:db8:ffff::"};
	// A lone "!" is malformed just at the end of a list; before another entry it negates that
	// entry, as the walk skips separators after it.
	const std::vector<std::string> junk = {"bogus",     "10.1",      "012.0.0.0", "/8",
					       "10.0.0.0/", "1.2.3.4/x", "!",         "1.2.3.4/-0"};
	const std::vector<std::string> seps = {",", " ", "\t", ", ", " ,\t", ",,"};
	std::vector<std::pair<std::string, std::string>> cases;
	for (int i = 0; i < 400; i++) {
		std::string list;
		if (pick(3) == 0)
			list += seps[pick(seps.size())];
		// Zero to five entries, so empty lists and lists of separators alone occur too.
		const unsigned entries = pick(6);
		for (unsigned e = 0; e < entries; e++) {
			if (e > 0)
				list += seps[pick(seps.size())];
			// Kept rare, about 1 in 40, because a malformed entry ends the walk and hides whatever
			// follows it.
			if (pick(40) == 0) {
				list += junk[pick(junk.size())];
				continue;
			}
			if (pick(4) == 0)
				list += pick(3) == 0 ? "! " : "!";
			const bool six = pick(2) == 0;
			list += six ? v6[pick(v6.size())] : v4[pick(v4.size())];
			// Three in four entries get a prefix: 0 to 129 for IPv6, 0 to 33 for IPv4. The top
			// value is one too large, but it is malformed only if the entry has the tested
			// address's family; the family is compared first and a foreign entry is skipped.
			if (pick(4) != 0)
				list += "/" + std::to_string(pick(six ? 130 : 34));
		}
		if (pick(4) == 0)
			list += seps[pick(seps.size())];
		const bool six = pick(2) == 0;
		// The tested address comes from the same pools as the entries, which makes matches common
		// enough to be worth comparing.
		cases.emplace_back(six ? v6[pick(v6.size())] : v4[pick(v4.size())], list);
	}
	zt::testing::TempDir dir("aclovra-model");
	std::ostringstream input;
	// The list may contain tabs of its own, so only the first tab on a row separates the address
	// from it. No piece contains a newline, which keeps one case to a row.
	for (const auto &[address, list] : cases)
		input << address << '\t' << list << '\n';
	// The unnamed stream is destroyed at the end of the statement, so the file is flushed and
	// closed before the model is started.
	std::ofstream(dir.file("cases")) << input.str();
	ProgramResult r =
	    RunProgram("/usr/bin/python3", dir.path(), {ACLOVRA_MODEL_PY, dir.file("cases")});
	ASSERT_EQ(r.code, 0) << ReadWholeFile(dir.file("stderr"));
	std::istringstream want(ReadWholeFile(dir.file("stdout")));
	// Answers are paired with cases by position. The assertion on getline stops the test if the
	// model printed too few.
	for (const auto &[address, list] : cases) {
		std::string line;
		ASSERT_TRUE(std::getline(want, line));
		// A new task for each case brings its own workspace, so copies of earlier answers cannot
		// use it up.
		zt::host::Task t(ZCL_MET_RECV);
		const char *got = Find(t, address.c_str(), list.c_str());
		// "-" stands for no answer; no generated entry is spelled that way, so it cannot be taken
		// for a match.
		EXPECT_EQ(got != nullptr ? got : "-", line)
		    << "address " << address << " list \"" << list << "\"";
	}
}

}  // namespace
