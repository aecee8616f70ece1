// The driver as a host of libdux: the library loads with every symbol bound, and what it
// imports from the utility library is exactly what the driver (and the storage tool)
// exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "duxdriver.h"
#include "load_check.h"

namespace {

// T is the full pointer type: a function pointer for functions, and for variables a pointer to the
// variable, since the lookup yields its address.
template <class T>
T Symbol(void *h, const char *name)
{
	return reinterpret_cast<T>(zt::testing::LoadedSymbol(h, name));
}

TEST(DuxDriver, LibraryImportsExactlyTheListedUtilityMembers)
{
	std::set<std::string> imported =
	    zt::testing::UtilityMembers(zt::testing::UndefinedSymbols(DUX_LIBRARY));
	EXPECT_EQ(imported, zt::testing::ListedSymbols(DUX_IMPORTS));
	// Pins the size as well: a member added to both the library and the list passes the comparison
	// above but fails here.
	EXPECT_EQ(zt::testing::ListedSymbols(DUX_IMPORTS).size(), 14u);
}

TEST(DuxDriver, DriverExportsExactlyTheListedUtilityMembers)
{
	EXPECT_EQ(zt::testing::ProgramUtilityExports(), zt::testing::ListedSymbols(DUX_IMPORTS));
}

TEST(DuxDriver, LoadsWithEverySymbolBoundAndRuns)
{
	void *h = zt::testing::LoadNow(DUX_LIBRARY);
	ASSERT_NE(h, nullptr);
	auto config_string = Symbol<decltype(&dux_config_string)>(h, "dux_config_string");
	auto env_new = Symbol<decltype(&dux_env_new)>(h, "dux_env_new");
	auto env_free = Symbol<decltype(&dux_env_free)>(h, "dux_env_free");
	auto store_match = Symbol<decltype(&dux_store_match)>(h, "dux_store_match");
	auto strerror_ = Symbol<decltype(&dux_mdb_strerror)>(h, "dux_mdb_strerror");
	// The library's variable is itself a pointer, so it takes one more level here and
	// `*memory_only` to reach the text.
	auto memory_only = Symbol<const char *const *>(h, "dux_memory_only");
	auto fail_func = Symbol<dux_db_f **>(h, "DUX_Fail_Func");
	auto da_len = Symbol<const size_t *>(h, "dux_da_len");
	ASSERT_TRUE(config_string && env_new && env_free && store_match && strerror_ &&
		    memory_only && fail_func && da_len);

	// Loading runs through the byte-size reader the library binds from this program.
	duxtest::MessageLog log;
	dux_conf_env *conf =
	    config_string(duxtest::MessageLog::Callback, &log,
			  "env = { id = \"e\"; books = ( { id = \"b\"; directory = "
			  "\"/d\"; stores = ( { id = \"s\"; filename = \"/f\"; "
			  "size = \"2M\"; } ); } ); };");
	// Prints the first logged message when the configuration is refused; the empty check keeps [0]
	// from reading past an empty list.
	ASSERT_NE(conf, nullptr) << (log.messages().empty() ? "" : log.messages()[0].text);
	// "2M" must come out as 2 * 2^20 = 2097152 bytes.
	EXPECT_EQ(conf->books.first->stores.first->size, 2u << 20);
	dux_env *env = env_new(&conf);
	// env_new takes the configuration over and nulls the caller's pointer, so the test frees only
	// `env`.
	EXPECT_EQ(conf, nullptr);
	ASSERT_NE(env, nullptr);
	// A store is matched by its environment, book and store ids joined with dots; the text behind
	// dux_memory_only, "none", must not match it.
	EXPECT_EQ(store_match(&env->books_all[0].stores_all[0], "e.b.s"), 1);
	EXPECT_EQ(store_match(&env->books_all[0].stores_all[0], *memory_only), 0);
	env_free(&env);
	EXPECT_EQ(env, nullptr);

	EXPECT_STREQ(*memory_only, "none");
	EXPECT_STREQ(strerror_(0), "Successful return: 0");
	// Compares the size compiled into the library with the one this program gets from the header;
	// a difference would mean the two disagree on the layout of dux_da.
	EXPECT_EQ(*da_len, sizeof(dux_da));
	{
		// The inner block ends the recorder's life before the null check below, and before
		// dlclose, because its destructor writes to a variable inside the library.
		duxtest::FailRecorder hook(fail_func);
		EXPECT_EQ(*fail_func, &duxtest::FailRecorder::Hook);
	}
	EXPECT_EQ(*fail_func, nullptr);
	dlclose(h);
}

}  // namespace
