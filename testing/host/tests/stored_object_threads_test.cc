// Stored objects from many threads: readers take references and mappings while a
// writer stores and another thread moves the busy state that waiters wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "zt_host.h"

namespace zt::host {
namespace {

TEST(StoredObjectThreads, ReadersWriterAndBusyStateFinisher)
{
	Object o;
	o.SetAttr(OA_JSONDATA, "00000000", 8);
	o.StartBusy();
	constexpr int kReaders = 4, kRounds = 300;
	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};
	std::vector<std::thread> threads;
	std::atomic<int> waited{0};

	for (int r = 0; r < kReaders; r++)
		threads.emplace_back([&] {
			Task t(ZCL_MET_DELIVER);
			struct worker *wrk = t.worker();
			// Blocks until the finisher stores the head.
			uintptr_t ref = ObjRefAttr(wrk, o.oc());
			for (int i = 0; i < kRounds; i++) {
				ssize_t len = 0;
				const void *ptr = nullptr;
				uintptr_t h =
				    ObjGetAuxAttr(wrk, o.oc(), ref, OA_JSONDATA, &len, &ptr);
				if (h == 0 || len != 8) {
					bad++;
					continue;
				}
				char copy[8];
				memcpy(copy, ptr, 8);  // stored whole before it can be mapped
				if (memcmp(copy, copy + 1, 7) != 0)
					bad++;
				ObjRelAuxAttr(wrk, o.oc(), &h);
			}
			ObjDerefAttr(wrk, o.oc(), &ref);
			if (ObjWaitState(o.oc(), BOS_FINISHED) == BOS_FINISHED)
				waited++;
		});
	threads.emplace_back([&] {
		Task t(ZCL_MET_BACKEND_RESPONSE);
		struct worker *wrk = t.worker();
		uintptr_t ref = ObjRefAttr(wrk, o.oc());
		for (char c = '1'; !stop.load(); c = c == '9' ? '1' : static_cast<char>(c + 1)) {
			char bytes[8];
			memset(bytes, c, sizeof bytes);
			ObjSetAttr(wrk, o.oc(), ref, OA_JSONDATA, sizeof bytes, bytes);
			// An allocation readers do not map, filled after it is made.
			void *ptr = nullptr;
			uintptr_t h =
			    ObjSetAuxAttr(wrk, o.oc(), ref, OA_EXTRADATA, 8, nullptr, &ptr);
			ASSERT_NE(h, 0u);
			memset(ptr, c, 8);
			ObjRelAuxAttr(wrk, o.oc(), &h);
		}
		ObjDerefAttr(wrk, o.oc(), &ref);
	});
	std::thread finisher([&] {
		o.SetBusyState(BOS_PREP_STREAM);
		o.SetBusyState(BOS_STREAM);
		o.SetBusyState(BOS_FINISHED);
	});
	finisher.join();
	for (int r = 0; r < kReaders; r++)
		threads[static_cast<size_t>(r)].join();
	stop = true;
	threads.back().join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(waited.load(), kReaders);
	EXPECT_EQ(o.AttrRefs(), 0);
	EXPECT_EQ(o.AuxRefs(), 0);
	EXPECT_EQ(o.oc()->boc, nullptr);
}

}  // namespace
}  // namespace zt::host
