// The unique numbers creation draws from random(): a store's unique names its tables, a
// journal's unique its file. This program scripts random() to make draws clash.
#include <gtest/gtest.h>

#include <deque>

#include "db_int.h"
#include "env_fixture.h"

namespace {

std::deque<long> g_script;
long g_next = 0x1000;

}  // namespace

// The library's archive is linked into this program, so its draws come here.
extern "C" long random(void)
{
	if (g_script.empty())
		return g_next++;
	const long v = g_script.front();
	g_script.pop_front();
	return v;
}

namespace {

using duxtest::DiskEnv;

struct UniquesTest : duxtest::EnvFixture {};

TEST_F(UniquesTest, ClashingDrawsAreDrawnAgain)
{
	options.stores = 3;
	// Book, ban list; store 0 and its journal; store 1 draws store 0's unique, then its
	// journal draws store 0's journal name; store 2 draws store 1's unique.
	g_script = {0xb00c, 0xba4, 0x51, 0x71, 0x51, 0x52, 0x71, 0x72, 0x52, 0x51, 0x53, 0x73};
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Create(), 0) << e.log.error();
		EXPECT_TRUE(g_script.empty());
		EXPECT_EQ(e.book()->unique, 0xb00cu);
		EXPECT_EQ(e.book()->banlist_unique, 0xba4u);
		const uint32_t want[][2] = {{0x51, 0x71}, {0x52, 0x72}, {0x53, 0x73}};
		for (unsigned s = 0; s < 3; s++) {
			EXPECT_EQ(e.store(0, s)->unique, want[s][0]) << s;
			EXPECT_EQ(e.store(0, s)->journal_unique, want[s][1]) << s;
		}
	}
	// Each store has tables of its own: objects of one are not seen by the others.
	DiskEnv e(Config());
	ASSERT_EQ(e.Open(), 0) << e.log.error();
	dux_db_ctx ctx;
	dux_db_begin(&ctx, e.book());
	dux_db_obj obj{};
	dux_db_obj_new(&ctx, e.store(0, 0), &obj);
	dux_db_commit(&ctx);
	for (unsigned s = 0; s < 3; s++)
		EXPECT_EQ(e.store(0, s)->stats->objects, s == 0 ? 1u : 0u) << s;
}

}  // namespace
