// The test-support library loads with every symbol bound and offers the host's families.
#include <gtest/gtest.h>

#include <cstring>

#include "load_check.h"
#include "zeltrop/zeltrop.h"

namespace {

TEST(SupportLibrary, LoadsWithEverySymbolBound) {
  void *h = zt::testing::LoadNow(ZELTROP_SUPPORT_PATH);
  ASSERT_NE(h, nullptr);
  auto cat = reinterpret_cast<decltype(&ZSB_cat)>(zt::testing::LoadedSymbol(h, "ZSB_cat"));
  auto create = reinterpret_cast<decltype(&ZSB_new)>(zt::testing::LoadedSymbol(h, "ZSB_new"));
  auto finish = reinterpret_cast<decltype(&ZSB_finish)>(zt::testing::LoadedSymbol(h, "ZSB_finish"));
  auto data = reinterpret_cast<decltype(&ZSB_data)>(zt::testing::LoadedSymbol(h, "ZSB_data"));
  auto destroy = reinterpret_cast<decltype(&ZSB_destroy)>(zt::testing::LoadedSymbol(h, "ZSB_destroy"));
  ASSERT_TRUE(cat && create && finish && data && destroy);
  zsb *sb = create(nullptr, nullptr, 0, ZSB_GROWABLE);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(cat(sb, "loaded"), 0);
  EXPECT_EQ(finish(sb), 0);
  EXPECT_STREQ(data(sb), "loaded");
  destroy(&sb);
  EXPECT_EQ(sb, nullptr);
  for (const char *hook : {"ZSYNC_mtx_event_func", "ZSYNC_cond_event_func"}) {
    auto slot = static_cast<void **>(zt::testing::LoadedSymbol(h, hook));
    ASSERT_NE(slot, nullptr) << hook;
    EXPECT_EQ(*slot, nullptr) << hook;
  }
}

}  // namespace
