// libcurl's global state as the s3 module takes and gives it back across program loads
// and discards. This program stands in front of libcurl's global initialisation and
// clean-up (exported through curl_global.dynlist, so the loaded module binds them here)
// and counts the calls on their way to libcurl.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "s3_fixture.h"

namespace {

std::atomic<int> g_inits{0}, g_cleanups{0};

// The real function, in libcurl after this program. The call into libcurl keeps it among
// the program's own libraries (a linker may drop one nothing calls), where RTLD_NEXT
// looks; the module's copy is loaded on its own and would not be found.
void *Next(const char *name)
{
	(void)curl_version();
	void *fn = dlsym(RTLD_NEXT, name);
	if (fn == nullptr)
		abort();
	return fn;
}

int Outstanding()
{
	return g_inits.load() - g_cleanups.load();
}

}  // namespace

extern "C" CURLcode curl_global_init(long flags)
{
	static auto *next = reinterpret_cast<CURLcode (*)(long)>(Next("curl_global_init"));
	g_inits++;
	return next(flags);
}

extern "C" void curl_global_cleanup(void)
{
	static auto *next = reinterpret_cast<void (*)(void)>(Next("curl_global_cleanup"));
	g_cleanups++;
	next();
}

// However many programs were loaded at once (a reload loads the new one before the old
// one is discarded), libcurl is initialised while one is loaded and the last discard
// gives back everything the loads took.
TEST(CurlGlobal, TheLastDiscardGivesBackEveryInitialisation)
{
	for (int loaded : {1, 2, 3}) {
		const int before = Outstanding();
		{
			std::vector<std::unique_ptr<zt::host::Program>> programs;
			for (int i = 0; i < loaded; i++) {
				programs.push_back(
				    std::make_unique<zt::host::Program>("p" + std::to_string(i)));
				programs.back()->Import(s3_test::S3());
				ASSERT_EQ(programs.back()->Load(), 0);
			}
			EXPECT_GT(Outstanding(), before) << loaded << " programs";
		}
		EXPECT_EQ(Outstanding(), before) << loaded << " programs";
	}
}
