// The task workspace: allocation, reservations, snapshots, string buffers, overflow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zt_host.h"

namespace zt::host {
namespace {

// Checks a task's workspace on blocks small enough for exact free byte counts. Space is taken by
// allocating, or by reserving and then releasing with the number of bytes to keep; string buffers
// build on such a reservation. Requests that do not fit return null or 0 and leave the overflow
// mark set.
TEST(Workspace, AllocationsAreAlignedAndCountedAgainstTheBlock)
{
	Task t(ZCL_MET_RECV, 256);
	struct ws *ws = t.ws();
	EXPECT_EQ(t.WsFree(), 256u);
	void *a = WS_Alloc(ws, 3);
	void *b = WS_Alloc(ws, 8);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % sizeof(void *), 0u);
	// The 3 byte request takes 8 after rounding, so both allocations use 16 of the 256.
	EXPECT_EQ(t.WsFree(), 256u - 16u);
	EXPECT_EQ(WS_Alloc(ws, 1000), nullptr);
	EXPECT_TRUE(WS_Overflowed(ws));
}

TEST(Workspace, CopyAndPrintf)
{
	Task t(ZCL_MET_RECV, 64);
	struct ws *ws = t.ws();
	auto *s = static_cast<char *>(WS_Copy(ws, "abc", -1));
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc");
	auto *p = static_cast<char *>(WS_Copy(ws, "xyz", 2));
	ASSERT_NE(p, nullptr);
	// Only two bytes were asked for, so the check gives the length and expects no terminator.
	EXPECT_EQ(std::string(p, 2), "xy");
	char *f = WS_Printf(ws, "%d-%s", 42, "z");
	ASSERT_NE(f, nullptr);
	EXPECT_STREQ(f, "42-z");
	EXPECT_FALSE(WS_Overflowed(ws));
	EXPECT_EQ(WS_Printf(ws, "%s", std::string(100, 'x').c_str()), nullptr);
	EXPECT_TRUE(WS_Overflowed(ws));
}

TEST(Workspace, ReservationKeepsWhatIsReleased)
{
	Task t(ZCL_MET_RECV, 128);
	struct ws *ws = t.ws();
	unsigned u = WS_ReserveAll(ws);
	EXPECT_EQ(u, 128u);
	EXPECT_EQ(WS_Free(ws), 0u) << "a reservation holds everything";
	memcpy(WS_Front(ws), "hello", 6);
	char *kept = static_cast<char *>(WS_Front(ws));
	// Six bytes cover "hello" and its NUL, leaving 128 - 6 = 122 with no rounding.
	WS_Release(ws, 6);
	EXPECT_STREQ(kept, "hello");
	EXPECT_EQ(WS_Free(ws), 122u);
	EXPECT_EQ(WS_ReserveSize(ws, 200), 0u);
	EXPECT_TRUE(WS_Overflowed(ws));
	EXPECT_EQ(WS_ReserveSize(ws, 10), 10u);
	// This form takes the end pointer: 4 of the 10 reserved bytes stay, so 122 becomes 118.
	WS_ReleaseP(ws, static_cast<char *>(WS_Front(ws)) + 4);
	EXPECT_EQ(WS_Free(ws), 118u);
}

TEST(Workspace, SnapshotAndResetDropLaterAllocations)
{
	Task t(ZCL_MET_RECV, 128);
	struct ws *ws = t.ws();
	ASSERT_NE(WS_Alloc(ws, 8), nullptr);
	uintptr_t snap = WS_Snapshot(ws);
	ASSERT_NE(WS_Alloc(ws, 64), nullptr);
	EXPECT_EQ(t.WsFree(), 56u);
	// Gives back the 64 bytes taken after the snapshot but keeps the earlier 8: 128 - 8 = 120.
	WS_Reset(ws, snap);
	EXPECT_EQ(t.WsFree(), 120u);
}

TEST(Workspace, StringBufferKeepsItsTextOrOverflows)
{
	Task t(ZCL_MET_RECV, 32);
	struct ws *ws = t.ws();
	zsb sb;
	ASSERT_NE(WS_ZSB_new(&sb, ws), nullptr);
	ZSB_cat(&sb, "abc");
	ZSB_printf(&sb, "%d", 12);
	size_t len = 0;
	char *text = WS_ZSB_finish(&sb, ws, &len);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "abc12");
	EXPECT_EQ(len, 5u);
	// The text uses its 5 characters plus a NUL, which len leaves out.
	EXPECT_EQ(t.WsFree(), 32u - 6u);

	ASSERT_NE(WS_ZSB_new(&sb, ws), nullptr);
	// 64 characters cannot fit in the remaining 26 bytes; the failure is reported by the finish
	// call.
	ZSB_cat(&sb, std::string(64, 'q').c_str());
	EXPECT_EQ(WS_ZSB_finish(&sb, ws, &len), nullptr);
	EXPECT_TRUE(WS_Overflowed(ws));
	EXPECT_EQ(t.WsFree(), 26u) << "a failed buffer gives its reservation back";

	t.WsLeave(1);
	EXPECT_EQ(WS_ZSB_new(&sb, ws), nullptr) << "a fixed buffer needs 2 bytes";
	EXPECT_EQ(t.WsFree(), 1u);
}

TEST(WorkspaceDeath, ReleasingMoreThanReservedIsABrokenInvariant)
{
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_RECV, 64);
		    WS_ReserveSize(t.ws(), 8);
		    WS_Release(t.ws(), 9);
	    },
	    "kept bytes within the reservation");
}

}  // namespace
}  // namespace zt::host
