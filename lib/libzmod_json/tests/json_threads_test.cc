// Tasks on several threads read one cached object's index at once: the module keeps
// all state per task, so nothing but the stored attribute is shared.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zjson/ztl_json.h"
#include "zmod_json_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Object;
using zt::host::Task;

TEST(JsonModuleThreads, TasksReadOneStoredIndexAtOnce)
{
	std::string error;
	auto json = Module::Load(ZT_MODULE_JSON, "json", &error);
	ASSERT_NE(json, nullptr) << error;
	auto parse_resp_index = json->Fn<td_json_parse_resp_index>("parse_resp_index");
	auto parse = json->Fn<td_json_parse>("parse");
	auto get = json->Fn<td_json_get>("get");

	const char doc[] = R"({"k": [1, 2, {"deep": "v"}], "n": 42})";
	ztl_json_object *o = ztl_json_object_alloc();
	ztl_json_parse_chunk(o, doc, strlen(doc));
	ztl_json_finish(o);
	Object shared;
	shared.SetAttr(OA_JSONDATA, ztl_json_index_get(o), ztl_json_index_length(o));
	shared.SetFlag(OF_JSONPROC, true);
	ztl_json_object_free(o);

	constexpr int kThreads = 4;
	constexpr int kRounds = 50;
	std::vector<int> good(kThreads, 0);
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++) {
		threads.emplace_back([&, i] {
			for (int r = 0; r < kRounds; r++) {
				// Small workspaces on odd rounds send the copy to the heap.
				Task t(ZCL_MET_DELIVER, r % 2 ? 256 : 4096);
				t.SetObject(&shared);
				struct zmod_priv *slot = t.Slot(&shared);
				parse_resp_index(t.ctx(), slot);
				const char *v = get(t.ctx(), slot, "k[2].deep", nullptr, 0);
				parse(t.ctx(), slot, "[7]");
				const char *w = get(t.ctx(), slot, "[0]", nullptr, 0);
				if (v != nullptr && strcmp(v, "v") == 0 && w != nullptr &&
				    strcmp(w, "7") == 0 && !t.failed())
					good[i]++;
			}
		});
	}
	for (auto &th : threads)
		th.join();
	for (int i = 0; i < kThreads; i++)
		EXPECT_EQ(good[i], kRounds) << "thread " << i;
	EXPECT_EQ(shared.AuxTaken(), kThreads * kRounds);
	EXPECT_EQ(shared.AuxRefs(), 0);
}

}  // namespace
