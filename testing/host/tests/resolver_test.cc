// Name resolution through getaddrinfo and through a test's table, socket-address copies
// and texts, the name check.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace zt::host {
namespace {

// Every address as "address port", in order; stops with `stop_at` after that many.
struct Collected {
	std::vector<std::string> addrs;
	// Zero means no stop, because the size is at least 1 by the time it is compared.
	size_t stop_at = 0;
	static int Callback(void *priv, const struct suckaddr *sa)
	{
		auto *self = static_cast<Collected *>(priv);
		char a[64], p[16];
		ZTCP_name(sa, a, sizeof a, p, sizeof p);
		self->addrs.push_back(std::string(a) + " " + p);
		// The 7 is an arbitrary nonzero value: it ends the resolving, and the tests expect it back
		// as the result of ZSS_resolver.
		return self->addrs.size() == self->stop_at ? 7 : 0;
	}
};

TEST(Resolver, LiteralsAndLocalhostThroughGetaddrinfo)
{
	// A table left by another test would answer in place of getaddrinfo.
	ClearResolverTable();
	Collected c;
	EXPECT_EQ(ZSS_resolver("192.0.2.7", "8080", Collected::Callback, &c, nullptr), 0);
	EXPECT_EQ(c.addrs, std::vector<std::string>{"192.0.2.7 8080"});
	c.addrs.clear();
	EXPECT_EQ(ZSS_resolver("2001:db8::1", "443", Collected::Callback, &c, nullptr), 0);
	EXPECT_EQ(c.addrs, std::vector<std::string>{"2001:db8::1 443"});
	c.addrs.clear();
	EXPECT_EQ(ZSS_resolver("localhost", "80", Collected::Callback, &c, nullptr), 0);
	// Which addresses localhost has depends on the machine, so the test asks just for one or more.
	ASSERT_FALSE(c.addrs.empty());
	const char *err = nullptr;
	// The address is a valid literal, so the unknown service name is what makes this fail.
	EXPECT_LT(ZSS_resolver("192.0.2.7", "no-such-service-x", Collected::Callback, &c, &err), 0);
	EXPECT_NE(err, nullptr);
}

TEST(Resolver, TableNamesResolveInOrderAndOtherNamesFail)
{
	SetResolverTable({{"two.test", {"192.0.2.1", "2001:db8::2"}}, {"none.test", {}}});
	Collected c;
	EXPECT_EQ(ZSS_resolver("two.test", "81", Collected::Callback, &c, nullptr), 0);
	EXPECT_EQ(c.addrs, (std::vector<std::string>{"192.0.2.1 81", "2001:db8::2 81"}));
	c.addrs.clear();
	c.stop_at = 1;
	EXPECT_EQ(ZSS_resolver("two.test", "81", Collected::Callback, &c, nullptr), 7);
	EXPECT_EQ(c.addrs.size(), 1u);
	c.addrs.clear();
	c.stop_at = 0;
	// A name listed with no addresses succeeds without a callback, unlike a name missing from the
	// table, which fails.
	EXPECT_EQ(ZSS_resolver("none.test", "81", Collected::Callback, &c, nullptr), 0);
	EXPECT_TRUE(c.addrs.empty());
	const char *err = nullptr;
	// While a table is set, even localhost is not looked up elsewhere. Address literals still
	// resolve, as the next call shows.
	EXPECT_LT(ZSS_resolver("localhost", "80", Collected::Callback, &c, &err), 0);
	EXPECT_NE(err, nullptr);
	EXPECT_EQ(ZSS_resolver("198.51.100.3", "82", Collected::Callback, &c, nullptr), 0);
	EXPECT_EQ(c.addrs, std::vector<std::string>{"198.51.100.3 82"});
	ClearResolverTable();
}

struct Address {
	struct suckaddr *sa = nullptr;
	// Keeps a clone that the test has to free. Returning 1 stops after the first address, so a
	// second clone cannot overwrite and leak it.
	static int Keep(void *priv, const struct suckaddr *sa)
	{
		static_cast<Address *>(priv)->sa = ZSA_Clone(sa);
		return 1;
	}
};

TEST(SocketAddress, ClonesCompareEqualAndKeepTheirFamily)
{
	Address a, b;
	ASSERT_EQ(ZSS_resolver("2001:db8::9", "80", Address::Keep, &a, nullptr), 1);
	ASSERT_EQ(ZSS_resolver("192.0.2.9", "80", Address::Keep, &b, nullptr), 1);
	struct suckaddr *copy = ZSA_Clone(a.sa);
	EXPECT_EQ(ZSA_Compare(copy, a.sa), 0);
	EXPECT_NE(ZSA_Compare(copy, b.sa), 0);
	EXPECT_EQ(ZSA_Get_Proto(copy), AF_INET6);
	EXPECT_EQ(ZSA_Get_Proto(b.sa), AF_INET);
	char small[4];
	ZTCP_name(b.sa, small, sizeof small, nullptr, 0);
	EXPECT_STREQ(small, "192");
	free(copy);
	free(a.sa);
	free(b.sa);
}

TEST(NameCheck, RefusesTheFirstCharacterOutsideAName)
{
	struct Case {
		const char *name;
		// For "a.b" the expected result is name + 1, the dot. An empty name is refused at offset
		// 0, its terminator. Digits, "_" and "-" pass later in a name but not as its first
		// character.
		int refused;  // offset of the refused character, -1 for a valid name
	} cases[] = {
	    {"a", -1},  {"Node_1-x", -1}, {"", 0},       {"1node", 0}, {"_x", 0},
	    {"a.b", 1}, {"a b", 1},       {"ab\x80", 2}, {"-", 0},     {"zZ9", -1},
	};
	for (const Case &c : cases) {
		const char *r = ZCT_invalid_name(c.name, nullptr);
		if (c.refused < 0)
			EXPECT_EQ(r, nullptr) << c.name;
		else
			EXPECT_EQ(r, c.name + c.refused) << c.name;
	}
	const char text[] = "ab.cd";
	// The end pointer stops the check before the dot at offset 2, so just "ab" is judged.
	EXPECT_EQ(ZCT_invalid_name(text, text + 2), nullptr);
}

TEST(CliThread, IsTheThreadThatStartedTheProgram)
{
	EXPECT_TRUE(IS_CLI());
	// Starts as true so that the check fails unless the thread stored its answer; the join comes
	// before the read.
	bool other = true;
	std::thread([&] { other = IS_CLI(); }).join();
	EXPECT_FALSE(other);
}

}  // namespace
}  // namespace zt::host
