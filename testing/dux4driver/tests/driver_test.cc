// The driver as a host of libdux4: the library loads with every symbol bound, and what it
// imports from the utility library is exactly what the driver (and the storage tool)
// exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_msg.h"
#include "dux4driver.h"
#include "load_check.h"

namespace {

// Equality fails in both directions: for a member the library imports but DUX4_IMPORTS lacks, and
// for a listed one it no longer imports.
TEST(Dux4Driver, LibraryImportsExactlyTheListedUtilityMembers)
{
	std::set<std::string> imported =
	    zt::testing::UtilityMembers(zt::testing::UndefinedSymbols(DUX4_LIBRARY));
	EXPECT_EQ(imported, zt::testing::ListedSymbols(DUX4_IMPORTS));
}

// Checks this program against the same list as the test above, so the two together tie the
// library's imports to the driver's exports.
TEST(Dux4Driver, DriverExportsExactlyTheListedUtilityMembers)
{
	EXPECT_EQ(zt::testing::ProgramUtilityExports(), zt::testing::ListedSymbols(DUX4_IMPORTS));
}

TEST(Dux4Driver, LoadsWithEverySymbolBoundAndRuns)
{
	void *h = zt::testing::LoadNow(DUX4_LIBRARY);
	ASSERT_NE(h, nullptr);
	// The type comes from the header's declaration, so the calls below are checked by the compiler
	// although the symbol is looked up by name.
	auto conf_string = reinterpret_cast<decltype(&DUX4L_conf_string)>(
	    zt::testing::LoadedSymbol(h, "DUX4L_conf_string"));
	auto validate = reinterpret_cast<decltype(&DUX4L_conf_env_validate)>(
	    zt::testing::LoadedSymbol(h, "DUX4L_conf_env_validate"));
	auto destroy = reinterpret_cast<decltype(&DUX4L_conf_env_destroy)>(
	    zt::testing::LoadedSymbol(h, "DUX4L_conf_env_destroy"));
	auto null_target =
	    static_cast<const dux4l_msgtarget *>(zt::testing::LoadedSymbol(h, "DUX4L_msg_null"));
	ASSERT_TRUE(conf_string && validate && destroy && null_target);

	// Loading and validating runs through the string buffer and byte-size members that
	// the library binds from this program.
	dux4l_conf_env *env = conf_string(null_target, "env = { memcache_chunksize = \"8M\"; };");
	ASSERT_NE(env, nullptr);
	// "8M" is read in binary units: 8 * 2^20 = 8388608 bytes.
	EXPECT_EQ(env->memcache_chunksize, 8u << 20);
	EXPECT_EQ(validate(null_target, env), 0);
	// Must run before dlclose, since the function lives in the library; it takes the pointer's
	// address so that it can null it.
	destroy(&env);
	EXPECT_EQ(env, nullptr);
	dlclose(h);
}

}  // namespace

namespace {

// Thread body: stores its calldown in the slot `priv` points to, calls idle once, and returns
// `priv` so that the joiner can tell which thread ended.
void *RecordCalldown(void *priv, void *calldown)
{
	*static_cast<void **>(priv) = calldown;
	// A long-running library thread would call idle about once a second.
	dux4test::ThreadMaker::Instance().get()->idle(calldown);
	return priv;
}

TEST(Dux4Driver, ThreadMakerStartsJoinableThreadsWithTheirOwnCalldown)
{
	dux4test::ThreadMaker &tm = dux4test::ThreadMaker::Instance();
	void *seen[2] = {nullptr, nullptr};
	pthread_t threads[2];
	// The maker is one instance for the whole process, so the idle count is compared as a
	// difference and not as a total.
	uint64_t idle_before = tm.idle_calls();
	tm.get()->create(&threads[0], "dux4 [test,one]", RecordCalldown, &seen[0]);
	tm.get()->create(&threads[1], "dux4 [test,two]", RecordCalldown, &seen[1]);
	for (int i = 0; i < 2; i++) {
		void *result = nullptr;
		// The join also makes the thread's write to seen[i] visible here, so the slot is read only
		// afterwards.
		ASSERT_EQ(pthread_join(threads[i], &result), 0);
		EXPECT_EQ(result, &seen[i]);
		EXPECT_TRUE(tm.owns(seen[i]));
	}
	EXPECT_NE(seen[0], seen[1]);
	EXPECT_EQ(tm.idle_calls() - idle_before, 2u);
	std::vector<std::string> names = tm.names();
	// Threads started earlier in the process may come first in the list, so only the last two
	// names are checked; the size check keeps the unsigned `size() - 2` from wrapping.
	ASSERT_GE(names.size(), 2u);
	EXPECT_EQ(names[names.size() - 2], "dux4 [test,one]");
	EXPECT_EQ(names.back(), "dux4 [test,two]");
}

TEST(Dux4Driver, RecordersKeepWhatTheyAreHanded)
{
	dux4test::IoPanicRecorder panic;
	dux4test::IoPanicRecorder::Callback("disk on fire", &panic);
	EXPECT_EQ(panic.calls.load(), 1);
	EXPECT_EQ(panic.text, "disk on fire");

	dux4test::LiberatorScript lib;
	lib.victims = {5, 6, 7};
	uint32_t idx[2];
	// Three victims and room for two: the first call hands out 5 and 6, the second only 7 and so
	// returns 1.
	EXPECT_EQ(dux4test::LiberatorScript::Callback(2, idx, &lib, nullptr), 2u);
	EXPECT_EQ(idx[0], 5u);
	EXPECT_EQ(idx[1], 6u);
	EXPECT_EQ(dux4test::LiberatorScript::Callback(2, idx, &lib, nullptr), 1u);

	dux4test::PopulateRecorder pop;
	// The address of `pop` merely serves as a non-null object pointer; the null object in the next
	// call is counted as a final call instead.
	EXPECT_EQ(dux4test::PopulateRecorder::Callback(0, reinterpret_cast<const dux4f_obj *>(&pop),
						       1.0, &pop, nullptr),
		  dux4l_pop_keep);
	EXPECT_EQ(dux4test::PopulateRecorder::Callback(0, nullptr, 0.0, &pop, nullptr),
		  dux4l_pop_flushed);
	EXPECT_EQ(pop.objects.load(), 1u);
	EXPECT_EQ(pop.final_calls.load(), 1u);

	dux4test::LruConsiderScript lru;
	lru.answers = {DUX4L_LRU_REJECT, DUX4L_LRU_PICK};
	dux4l_lru_entry e = DUX4L_LRU_ENTRY_UNDEF;
	EXPECT_EQ(dux4test::LruConsiderScript::Callback(&e, &lru), DUX4L_LRU_REJECT);
	EXPECT_EQ(dux4test::LruConsiderScript::Callback(&e, &lru), DUX4L_LRU_PICK);
	// Both scripted answers are used up by now, and a further call gets DUX4L_LRU_ABORT.
	EXPECT_EQ(dux4test::LruConsiderScript::Callback(&e, &lru), DUX4L_LRU_ABORT);
}

}  // namespace
