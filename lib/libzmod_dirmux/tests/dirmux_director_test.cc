// A director whose observatory is gone, inside the module's objects: the host would
// never hand one out, so only the module's own record can be put in that state.
#include <gtest/gtest.h>

#include "dirmux.h"
#include "zt_host.h"

namespace {

TEST(Director, FetchDurationWithoutAReceiverOnlyLogs)
{
	dirmux_store_event(ZCL_EVENT_LOAD);
	struct zmod_dirmux_director *d = nullptr;
	{
		zt::host::Task init(ZCL_MET_INIT);
		zmod_director__init(init.ctx(), &d, "unobserved", zmod_enum_hash);
	}
	OBSTRY_Release(&d->obs_receiver);
	{
		zt::host::Fetch f;
		f.busyobj()->stats_director = d->dir;
		EXPECT_TRUE(f.FetchDuration(5, BACKEND_FETCH_RETRY_FROM_RESP));
		EXPECT_EQ(f.LogTexts(SLT_Debug),
			  std::vector<std::string>{"No observer in DIRMUX director"});
		// Without a receiver a resolve keeps the fetch's stats director as it was.
		f.busyobj()->stats_director = nullptr;
		EXPECT_EQ(f.Resolve(d->dir), nullptr);
		EXPECT_EQ(f.busyobj()->stats_director, nullptr);
	}
	zmod_director__fini(&d);
	EXPECT_EQ(d, nullptr);
	dirmux_store_event(ZCL_EVENT_DISCARD);
	EXPECT_EQ(zt::host::LiveObservatories(), 0);
}

}  // namespace
