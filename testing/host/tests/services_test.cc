// Host services off the task path: program references through bare contexts, the
// temperature lock around WARM and COLD, parameters, thread names, socket addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal.h"

namespace zt::host {
namespace {

// Builds a context with just the magic and the program, with no task behind it. It holds a pointer
// into p, so p has to outlive it.
struct zrt_ctx BareContext(Program &p)
{
	struct zrt_ctx ctx = {};
	ctx.magic = ZRT_CTX_MAGIC;
	ctx.zcl = p.zcl();
	return ctx;
}

TEST(ProgramReference, BareContextsTakeAndReleaseCountedReferences)
{
	Program p;
	struct zrt_ctx ctx = BareContext(p);
	struct zclref *a = ZRT_ref_zcl(&ctx, "first");
	struct zclref *b = ZRT_ref_zcl(&ctx, "second");
	EXPECT_EQ(p.ZclRefs(), 2);
	ZRT_rel_zcl(&ctx, &a);
	EXPECT_EQ(a, nullptr);
	ZRT_rel_zcl(&ctx, &b);
	EXPECT_EQ(p.ZclRefs(), 0);
	// The number taken is a running total and stays at 2 after both references are released, while
	// ZclRefs falls back to 0.
	EXPECT_EQ(p.ZclRefsTaken(), 2);
}

TEST(ProgramReferenceDeathTest, MisuseEndsTheProcess)
{
	Program p, other;
	struct zrt_ctx ctx = BareContext(p), other_ctx = BareContext(other);
	struct zclref *none = nullptr;
	// Each death statement runs in a child process, so references taken there do not count against
	// the programs of this test.
	EXPECT_DEATH(ZRT_rel_zcl(&ctx, &none), "!= NULL");
	struct zrt_ctx wrong = ctx;
	wrong.magic = 0;
	EXPECT_DEATH(ZRT_ref_zcl(&wrong, "x"), "0x6BB8F0DB");
	EXPECT_DEATH(
	    {
		    struct zclref *ref = ZRT_ref_zcl(&ctx, "x");
		    ZRT_rel_zcl(&other_ctx, &ref);
	    },
	    "its own program");
	EXPECT_DEATH(
	    {
		    Program gone;
		    struct zrt_ctx c = BareContext(gone);
		    ZRT_ref_zcl(&c, "kept");
	    },
	    "released before the program");
}

// A reader of the temperature lock keeps WARM and COLD waiting.
TEST(ProgramTemperature, WarmAndColdWaitForReadersOfTheTemperatureLock)
{
	Program p;
	p.Load();
	for (int step = 0; step < 2; step++) {
		// This thread holds a read lock, so Warm in the first round and Cold in the second have to
		// wait for it.
		ASSERT_EQ(pthread_rwlock_rdlock(&p.zcl()->temp_rwl), 0);
		std::atomic<bool> done{false};
		std::thread t([&] {
			if (step == 0)
				p.Warm();
			else
				p.Cold();
			done = true;
		});
		// Gives the thread time to reach the lock. If it starts late, done is still false, so
		// slowness cannot fail this check.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_FALSE(done.load());
		ASSERT_EQ(pthread_rwlock_unlock(&p.zcl()->temp_rwl), 0);
		// Joined within the round, because the thread refers to step and done, which belong to it.
		t.join();
		EXPECT_TRUE(done.load());
	}
	// Free again afterwards.
	EXPECT_EQ(pthread_rwlock_tryrdlock(&p.zcl()->temp_rwl), 0);
	pthread_rwlock_unlock(&p.zcl()->temp_rwl);
}

TEST(Params, DefaultsAreZeroAndTestsSetThem)
{
	ResetParams();
	EXPECT_EQ(cache_param->prefer_ipv6, 0u);
	EXPECT_EQ(cache_param->nodes_read_delay, 0.0);
	// The bits lie at the edges of bytes: 7 is the top bit of byte 0, 8 the lowest of byte 1, 31
	// the top of byte 3 (mask 0x80). Each is read before and after it is set, and bit 30 then
	// shows that a neighbour stayed clear.
	for (unsigned bit : {0u, 7u, 8u, 31u, 63u}) {
		EXPECT_EQ(PARAM_DEBUG_BIT(cache_param, bit), 0) << bit;
		cache_param->debug_bits[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
		EXPECT_EQ(PARAM_DEBUG_BIT(cache_param, bit), 1) << bit;
	}
	EXPECT_EQ(PARAM_DEBUG_BIT(cache_param, 30), 0);
	ResetParams();
	EXPECT_EQ(PARAM_DEBUG_BIT(cache_param, DBG_LIBASYNCDNS_DISCARD), 0);
}

TEST(ThreadName, NamesAreRecordedInOrder)
{
	ClearThreadNames();
	// Joined before the next name is set, which fixes the order. The name has 25 characters, more
	// than Linux keeps for a thread, and is expected back whole.
	std::thread([] { THR_SetName("a-rather-long-thread-name"); }).join();
	THR_SetName("second");
	EXPECT_EQ(ThreadNames(), (std::vector<std::string>{"a-rather-long-thread-name", "second"}));
	ClearThreadNames();
	EXPECT_TRUE(ThreadNames().empty());
}

// Makes a socket address from text and a port in host byte order. The caller frees the result. The
// struct starts zeroed so that equal addresses also have equal padding, which the memcmp in the
// compare test relies on.
struct suckaddr *V4(const char *addr, unsigned port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(static_cast<uint16_t>(port));
	inet_pton(AF_INET, addr, &sin.sin_addr);
	return ZSA_Malloc(&sin, sizeof sin);
}

struct suckaddr *V6(const char *addr, unsigned port)
{
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(static_cast<uint16_t>(port));
	inet_pton(AF_INET6, addr, &sin6.sin6_addr);
	return ZSA_Malloc(&sin6, sizeof sin6);
}

TEST(SocketAddress, MadeOnlyFromInternetAddressesOfTheirLength)
{
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	struct {
		const void *sa;
		unsigned len;
		// The length has to fit the family: 16 bytes are right for IPv4, yet the same 16 are
		// refused for an IPv6 address. Refused rows give null, which free accepts.
		bool made;
	} cases[] = {
	    {&sin, 16, true},   {&sin, 15, false},  {&sin6, 28, true},
	    {&sin6, 27, false}, {&sin6, 16, false},
	};
	for (const auto &c : cases) {
		struct suckaddr *zsa = ZSA_Malloc(c.sa, c.len);
		EXPECT_EQ(zsa != nullptr, c.made) << c.len;
		free(zsa);
	}
	struct sockaddr_in other = {};
	// The length is right here, so it is the family that is refused.
	other.sin_family = AF_UNIX;
	EXPECT_EQ(ZSA_Malloc(&other, sizeof other), nullptr);
	EXPECT_GE(zsa_suckaddr_len, 28);
}

TEST(SocketAddress, CompareIsZeroOnlyForTheSameFamilyAddressAndPort)
{
	struct suckaddr *a = V4("192.0.2.1", 80), *same = V4("192.0.2.1", 80);
	struct suckaddr *port = V4("192.0.2.1", 81), *addr = V4("192.0.2.2", 80);
	struct suckaddr *v6 = V6("::1", 80), *v6same = V6("::1", 80), *v6port = V6("::1", 81);
	EXPECT_EQ(ZSA_Compare(a, same), 0);
	EXPECT_EQ(memcmp(a, same, static_cast<size_t>(zsa_suckaddr_len)), 0) << "same bytes";
	EXPECT_NE(ZSA_Compare(a, port), 0);
	EXPECT_NE(ZSA_Compare(a, addr), 0);
	// Swapping the arguments flips the sign, so the result can serve as an ordering.
	EXPECT_EQ(ZSA_Compare(a, addr), -ZSA_Compare(addr, a));
	EXPECT_NE(ZSA_Compare(a, v6), 0);
	EXPECT_EQ(ZSA_Compare(v6, v6same), 0);
	EXPECT_NE(ZSA_Compare(v6, v6port), 0);
	for (auto *zsa : {a, same, port, addr, v6, v6same, v6port})
		free(zsa);
}

}  // namespace
}  // namespace zt::host
