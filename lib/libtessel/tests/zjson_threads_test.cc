// One stored index read in place by several threads at once, each through its own handle.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zjson_test_util.h"

using namespace zjson_test;

namespace {

TEST(ZjsonThreads, ReadersShareOneStoredIndex)
{
	std::string doc = "[";
	for (int i = 0; i < 200; i++) {
		if (i)
			doc += ",";
		// The '<' makes the name carry a decoded copy, and x.y is one label whose dot the search
		// must not take as a separator.
		doc += R"({"id":)" + std::to_string(i) + R"(,"name":"n)" + std::to_string(i) +
		       R"(<","tags":["a","b"],"x.y":{"z":null}})";
	}
	doc += "]";
	const std::string bytes = IndexBytes(Parse(doc).get());
	const StoredIndex stored(bytes);
	std::vector<std::thread> readers;
	// Each thread writes only its own element, so no lock is needed; r is captured by value since
	// the loop keeps changing it.
	std::vector<int> found(4, 0);
	for (int r = 0; r < 4; r++) {
		readers.emplace_back([&, r] {
			ztl_json_object handle;
			ztl_json_object_init(&handle);
			// A refused index leaves this reader's count at 0, which fails the check after the
			// joins.
			if (ztl_json_index_set(&handle, stored.data(), stored.size()) < 0)
				return;
			ReadEverything(&handle);
			for (int i = 0; i < 200; i++) {
				const std::string path = "[" + std::to_string(i) + "].x.y.z";
				if (ztl_json_search(&handle, ztl_json_root_token(&handle),
						    path.data(), path.size(), 0))
					found[r]++;
			}
		});
	}
	for (std::thread &t : readers)
		t.join();
	for (int r = 0; r < 4; r++)
		EXPECT_EQ(found[r], 200) << r;
}

}  // namespace
