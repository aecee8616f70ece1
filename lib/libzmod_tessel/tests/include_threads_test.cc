// Parked includes woken from other threads: the only cross-thread step of a batch. The
// dispatcher waits under the session's lock while completers continue the parked
// sub-requests in random order; the documents still appear in the order named.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessel_direct.h"
#include "zmod_tessel_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Object;
using zt::host::Program;
using zt::host::RequestEngine;
using zt::host::Task;

TEST(IncludeThreads, ParkedIncludesWokenInRandomOrder)
{
	std::string error;
	auto mod = Module::Load(ZT_MODULE_TESSEL, "tessel", &error);
	ASSERT_NE(mod, nullptr) << error;
	Program program;
	program.Import(*mod);
	ASSERT_EQ(program.Load(), 0);
	constexpr int kSources = 20;
	constexpr int kCompleters = 4;
	const std::string tmpl = "{{#.}}{{a}},{{/.}}";
	std::string want;
	// The expected text lists the sources in the order their URLs are named, "0," through "19,",
	// whichever of them is finished last.
	for (int i = 0; i < kSources; i++)
		want += std::to_string(i) + ",";
	for (unsigned round = 0; round < 5; round++) {
		SCOPED_TRACE(round);
		RequestEngine engine;
		Object page;
		const std::string vec = tessel_direct::DirectCompile(tmpl);
		page.SetAttr(OA_EXTRADATA, vec.data(), vec.size());
		page.SetFlag(OF_ZTLPROC, true);
		page.SetBody({tmpl});
		std::vector<std::unique_ptr<Object>> docs;
		std::vector<std::string> busy;
		for (int i = 0; i < kSources; i++) {
			auto o = std::make_unique<Object>();
			const std::string text = "{\"a\":" + std::to_string(i) + "}";
			o->SetBody({text});
			// Odd sources carry a ready index and its flag. Even ones have only a body and are
			// still busy, so requests for them park until a completer wakes them: /d0, /d2 and so
			// on to /d18, ten in all.
			if (i % 2 == 1) {
				const std::string index = tessel_direct::DirectIndex(text);
				o->SetAttr(OA_JSONDATA, index.data(), index.size());
				o->SetFlag(OF_JSONPROC, true);
			} else {
				o->StartBusy();
				busy.push_back("/d" + std::to_string(i));
			}
			engine.Put("/d" + std::to_string(i), o.get());
			docs.push_back(std::move(o));
		}
		// Seeding with the round number gives each round a repeatable order.
		std::shuffle(busy.begin(), busy.end(), std::mt19937(round));
		std::vector<std::thread> completers;
		for (int k = 0; k < kCompleters; k++)
			completers.emplace_back([&, k] {
				// Each thread strides from its own start, so no two share a source: of ten entries
				// thread 0 takes 0, 4 and 8, thread 3 takes 3 and 7. Waiting for one parked
				// request first is what lets Complete be expected to report exactly one.
				for (size_t i = k; i < busy.size(); i += kCompleters) {
					engine.WaitParked(busy[i], 1);
					EXPECT_EQ(engine.Complete(busy[i]), 1u);
				}
			});
		Task t(ZCL_MET_DELIVER, Task::kDefaultWorkspace, &program);
		t.Received();
		// ZCL's strings live as long as the task; the module borrows them.
		std::vector<std::string> urls;
		for (int i = 0; i < kSources; i++)
			urls.push_back("/d" + std::to_string(i));
		// Pointers are taken only once the vector has stopped growing, because a reallocation
		// moves the strings and could leave an earlier c_str() dangling.
		for (const auto &url : urls)
			mod->Fn<td_tessel_add_json_url>("add_json_url")(t.ctx(), url.c_str(), "",
									0);
		mod->Fn<td_tessel_execute>("execute")(t.ctx(), false);
		t.SetObject(&page);
		auto d = t.Deliver();
		// The threads use engine and busy by reference, so they must end before those locals do.
		for (auto &c : completers)
			c.join();
		EXPECT_EQ(d.body, want);
		// These counts are read while the task still exists, so the references must be dropped by
		// the delivery itself and not by the task's destructor.
		EXPECT_EQ(RequestEngine::LiveRequests(), 0);
		EXPECT_EQ(RequestEngine::SessionRefs(t.session()), 0);
		EXPECT_EQ(program.ZclRefs(), 0);
		for (const auto &o : docs) {
			EXPECT_EQ(o->ObjectRefs(), 0);
			EXPECT_EQ(o->AttrRefs(), 0);
			EXPECT_EQ(o->AuxRefs(), 0);
		}
	}
}

}  // namespace
