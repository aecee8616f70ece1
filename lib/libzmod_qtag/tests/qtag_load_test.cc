// The module as the host loads it: every symbol bound at load time.

#include <gtest/gtest.h>

#include "load_check.h"

TEST(QtagLoad, LoadsAndExportsItsDescriptor)
{
	void *h = zt::testing::LoadNow(ZT_MODULE_QTAG);
	ASSERT_NE(h, nullptr);
	EXPECT_NE(zt::testing::LoadedSymbol(h, "Zmod_qtag_Data"), nullptr);
}
