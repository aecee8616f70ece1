// Tasks on several threads call one cached tessel site: the first call compiles the
// template and publishes it, every call renders that one template.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zmod_format_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

TEST(FormatThreads, OneCachedSiteCompilesOnce)
{
	std::string error;
	auto mod = Module::Load(ZT_MODULE_FORMAT, "format", &error);
	ASSERT_NE(mod, nullptr) << error;
	auto tessel = mod->Fn<td_format_tessel>("tessel");
	Program program;
	struct zmod_priv *site = program.CallSlot(1);

	constexpr int kThreads = 8;
	constexpr int kCalls = 1000;
	std::atomic<int> first_template{-1};
	std::vector<int> same(kThreads, 0);
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; i++) {
		threads.emplace_back([&, i] {
			// Each thread passes its own template: all must render the one that
			// was compiled first.
			const std::string tmpl = std::to_string(i) + ":{{n}}";
			for (int c = 0; c < kCalls; c++) {
				Task task(ZCL_MET_RECV, 4096, &program);
				struct zmod_tessel_arg x = {};
				x.call = site;
				x.template_ = tmpl.c_str();
				const std::string json = "{\"n\":" + std::to_string(c) + "}";
				x.json_string = json.c_str();
				x.cache = 1;
				const char *out = tessel(task.ctx(), &x);
				if (out == nullptr || task.failed())
					continue;
				const std::string text(out);
				const int from = std::stoi(text.substr(0, text.find(':')));
				int expected = -1;
				first_template.compare_exchange_strong(expected, from);
				if (from == first_template.load() &&
				    text.substr(text.find(':') + 1) == std::to_string(c))
					same[i]++;
			}
		});
	}
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < kThreads; i++)
		EXPECT_EQ(same[i], kCalls) << "thread " << i;
}

}  // namespace
