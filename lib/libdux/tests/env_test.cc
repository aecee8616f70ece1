// Environment records: building from a configuration, validation before open or create,
// store-selection matching and freeing.
#include <gtest/gtest.h>

#include <string>

#include "conf_fixture.h"
#include "dux_int.h"

namespace {

using duxtest::Loaded;
using duxtest::LoadText;
using duxtest::OneStore;

// An environment built from `text`; freed with the fixture.
struct Env {
	// Parses the text into loaded and builds the record from it. A text that does not parse adds a
	// failure and leaves env null, so each test asserts env before using it.
	explicit Env(const std::string &text)
	{
		LoadText(loaded, text);
		EXPECT_NE(loaded.conf, nullptr) << loaded.errors();
		if (loaded.conf != nullptr)
			env = dux_env_new(&loaded.conf);
	}
	~Env()
	{
		if (env != nullptr)
			dux_env_free(&env);
	}
	Loaded loaded;
	dux_env *env = nullptr;
};

// A printf format with two holes: further env settings first, then the book's database size. Any
// other percent sign added here would be taken as a conversion.
const char kThreeStores[] =
    "env = { id = \"e\"; %s books = ( { id = \"b\"; directory = \"/d\"; database_size = \"%s\";\n"
    "  stores = ( { id = \"s1\"; filename = \"/f1\"; }, { id = \"s2\"; filename = \"/f2\"; },\n"
    "             { id = \"s3\"; filename = \"/f3\"; tags = ( \"fast\" ); } ); } ); };";

std::string ThreeStores(const std::string &env_extra, const std::string &dbsize)
{
	// snprintf cuts what goes beyond 1023 characters, so a much longer env_extra would lose the
	// closing brackets of the configuration.
	char text[1024];
	snprintf(text, sizeof text, kThreeStores, env_extra.c_str(), dbsize.c_str());
	return text;
}

TEST(DuxEnv, BuildsOneRecordPerConfiguredBookAndStore)
{
	// Both books have a store called s1, so only the book part of the full id tells e.b1.s1 from
	// e.b2.s1.
	Env e("env = { id = \"e\"; books = (\n"
	      " { id = \"b1\"; directory = \"/d1\"; stores = ( { id = \"s1\"; filename = \"/f1\"; "
	      "},\n"
	      "   { id = \"s2\"; filename = \"/f2\"; } ); },\n"
	      " { id = \"b2\"; directory = \"/d2\"; stores = ( { id = \"s1\"; filename = \"/f3\"; "
	      "} ); } ); };");
	ASSERT_NE(e.env, nullptr);
	// dux_env_new has taken the configuration and cleared the caller's pointer, so the fixture no
	// longer refers to it.
	EXPECT_EQ(e.loaded.conf, nullptr);
	EXPECT_STREQ(e.env->fullid, "e");
	EXPECT_EQ(e.env->top_config, e.env->config);
	// Building does not open: the books list is empty although books_all is filled, and das stays
	// null because this configuration is not degradable.
	EXPECT_EQ(e.env->is_open, 0);
	EXPECT_EQ(e.env->books.first, nullptr);
	EXPECT_EQ(e.env->das, nullptr);
	ASSERT_EQ(e.env->n_books_all, 2u);
	const char *book_ids[] = {"e.b1", "e.b2"};
	const char *store_ids[][2] = {{"e.b1.s1", "e.b1.s2"}, {"e.b2.s1", nullptr}};
	for (unsigned b = 0; b < 2; b++) {
		const dux_book &book = e.env->books_all[b];
		EXPECT_STREQ(book.fullid, book_ids[b]);
		EXPECT_EQ(book.no, b);
		EXPECT_EQ(book.env, e.env);
		EXPECT_EQ(book.lockfd, -1);
		// The pointer leads into the record itself, so a book or store copied to another address
		// would still point at the counters of the old one.
		EXPECT_EQ(book.stats, &book.stats_lastcommit);
		EXPECT_EQ(book.stores.first, nullptr);
		for (unsigned s = 0; s < book.n_stores_all; s++) {
			const dux_store &store = book.stores_all[s];
			EXPECT_STREQ(store.fullid, store_ids[b][s]);
			EXPECT_EQ(store.no, s);
			EXPECT_EQ(store.book, &book);
			EXPECT_EQ(store.fd, -1);
			EXPECT_EQ(store.stats, &store.stats_lastcommit);
		}
	}
	// The loop above takes its bound from these counts, so a count of 0 would have passed it
	// without a single store checked.
	EXPECT_EQ(e.env->books_all[0].n_stores_all, 2u);
	EXPECT_EQ(e.env->books_all[1].n_stores_all, 1u);
}

TEST(DuxEnv, LongestIdsFitTheirFullIds)
{
	// Three ids of 16 characters and two dots make 50 characters, 51 with the NUL, which a store's
	// fullid has to hold uncut.
	const std::string id(16, 'x');
	Env e("env = { id = \"" + id + "\"; books = ( { id = \"" + id +
	      "\"; directory = \"/d\"; stores = ( { id = \"" + id +
	      "\"; filename = \"/f\"; } ); } ); };");
	ASSERT_NE(e.env, nullptr);
	EXPECT_EQ(std::string(e.env->books_all[0].stores_all[0].fullid), id + "." + id + "." + id);
}

TEST(DuxEnv, DegradableEnvironmentGetsAnEmptyCacheState)
{
	Env e(OneStore("degradable = true;", "", ""));
	ASSERT_NE(e.env, nullptr);
	EXPECT_NE(e.env->das, nullptr);
	EXPECT_EQ(dux_env_da_count(e.env), 0u);
	EXPECT_EQ(env_degraded(e.env), 0);
}

// One configuration and the verdict expected of env_validate. The error is compared as a whole,
// newline included.
struct ValidationCase {
	const char *name;
	std::string text;
	const char *error;  // NULL: valid
};

TEST(DuxEnv, ValidationRefusesTheFirstProblemInOrder)
{
	// Limits are tried on both sides. 256M is 268435456 bytes, 64 chunks of the 4 MiB default, and
	// one byte less is refused; 5M is ten chunks of 512 KiB; 3M gives three stores 1 MiB each.
	// With a chunk of 1024p, or 2^60 bytes, 64 chunks are 2^66, which wraps to 0 in 64 bits, so
	// comparing against a plain product would let 8000p pass. force_values lifts the store size
	// and database size limits.
	const ValidationCase cases[] = {
	    {"defaults", OneStore("", "", ""), nullptr},
	    {"chunksize not a power of two", OneStore("memcache_chunksize = \"12k\";", "", ""),
	     "e.memcache_chunksize must be a power of two.\n"},
	    {"memcache 64 chunks less a byte", OneStore("memcache_size = \"268435455\";", "", ""),
	     "e.memcache_size must be at least 64 times e.memcache_chunksize\n"},
	    {"memcache 64 chunks", OneStore("memcache_size = \"256M\";", "", ""), nullptr},
	    {"memcache auto",
	     OneStore("memcache_size = \"auto\"; memcache_chunksize = \"1p\";", "", ""), nullptr},
	    {"memcache beside a huge chunk",
	     OneStore("memcache_size = \"8000p\"; memcache_chunksize = \"1024p\";", "", ""),
	     "e.memcache_size must be at least 64 times e.memcache_chunksize\n"},
	    {"metachunksize not a power of two",
	     OneStore("memcache_metachunksize = \"5k\";", "", ""),
	     "e.memcache_metachunksize must be a power of two.\n"},
	    {"no books", "env = { id = \"e\"; };", nullptr},
	    {"no books, default none", "env = { id = \"e\"; default_stores = \"none\"; };",
	     nullptr},
	    {"no books, default named", "env = { id = \"e\"; default_stores = \"x\"; };",
	     "Default stores ('x') does not match any stores.\n"},
	    {"book waterlevel below hysteresis",
	     OneStore("", "database_waterlevel = 0.1; database_waterlevel_hysterisis = 0.11;", ""),
	     "e.b.db_waterlevel is too low for the configured hysterisis.\n"},
	    {"book waterlevel equal to hysteresis",
	     OneStore("", "database_waterlevel = 0.3; database_waterlevel_hysterisis = 0.3;", ""),
	     nullptr},
	    {"book without stores",
	     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; } ); };",
	     "Book 'e.b' does not have any stores configured\n"},
	    {"book with an empty stores list",
	     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = (); } ); };",
	     "Book 'e.b' does not have any stores configured\n"},
	    {"align not a power of two", OneStore("", "", "align = \"12k\";"),
	     "e.b.s.align needs to be a power of two.\n"},
	    {"store waterlevel below hysteresis",
	     OneStore("", "", "waterlevel = 0.2; waterlevel_hysterisis = 0.21;"),
	     "e.b.s.store_waterlevel is too low for the configured hysterisis.\n"},
	    {"store of ten chunks", OneStore("", "", "size = \"5M\";"), nullptr},
	    {"store of ten chunks less a byte", OneStore("", "", "size = \"5242879\";"),
	     "e.b.s.minchunksize is too high for the configured store size.\n"},
	    {"small store forced", OneStore("force_values = true;", "", "size = \"5242879\";"),
	     nullptr},
	    {"store tagged none", OneStore("", "", "tags = \"none\";"),
	     "A store, e.b.s, matches the string 'none', or has a tag equal to 'none', but this is "
	     "a "
	     "reserved name.\n"},
	    {"store file named none",
	     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = ( { id = "
	     "\"s\"; "
	     "filename = \"none\"; } ); } ); };",
	     "A store, e.b.s, matches the string 'none', or has a tag equal to 'none', but this is "
	     "a "
	     "reserved name.\n"},
	    {"book tagged none", OneStore("", "tags = ( \"x\", \"none\" );", ""),
	     "A book, e.b, matches the string 'none', or has a tag 'none', but this is a reserved "
	     "name.\n"},
	    {"three stores in 3M", ThreeStores("", "3M"), nullptr},
	    {"three stores in 3M less a byte", ThreeStores("", "3145727"),
	     "Book 'e.b' database size is too small.\n"},
	    {"three stores forced into 100k", ThreeStores("force_values = true;", "100k"), nullptr},
	    {"default a store tag", ThreeStores("default_stores = \"fast\";", "3M"), nullptr},
	    {"default a store id", ThreeStores("default_stores = \"s2\";", "3M"), nullptr},
	    {"default a store full id", ThreeStores("default_stores = \"e.b.s2\";", "3M"), nullptr},
	    {"default a store file", ThreeStores("default_stores = \"/f1\";", "3M"), nullptr},
	    {"default a book id", ThreeStores("default_stores = \"b\";", "3M"), nullptr},
	    {"default none", ThreeStores("default_stores = \"none\";", "3M"), nullptr},
	    {"default a book full id", ThreeStores("default_stores = \"e.b\";", "3M"),
	     "Default stores ('e.b') does not match any stores.\n"},
	    {"default names nothing", ThreeStores("default_stores = \"slow\";", "3M"),
	     "Default stores ('slow') does not match any stores.\n"},
	    {"default differs in case", ThreeStores("default_stores = \"FAST\";", "3M"),
	     "Default stores ('FAST') does not match any stores.\n"},
	};
	// Building has to succeed for the refused configurations too, since these rules belong to
	// env_validate and not to the parser or dux_env_new. Each case has its own log, so the
	// messages of one can't count for another.
	for (const ValidationCase &c : cases) {
		SCOPED_TRACE(c.name);
		Env e(c.text);
		ASSERT_NE(e.env, nullptr);
		duxtest::MessageLog log;
		const int r = env_validate(duxtest::MessageLog::Callback, &log, e.env);
		if (c.error == nullptr) {
			EXPECT_EQ(r, 0)
			    << (log.texts(MSG_ERR).empty() ? "" : log.texts(MSG_ERR)[0]);
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(log.error(), c.error);
		}
	}
}

TEST(DuxEnv, MatchingByNameIsExact)
{
	Env e(
	    "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; tags = ( \"hot\" );\n"
	    " stores = ( { id = \"s\"; filename = \"/f\"; tags = ( \"fast\", \"ssd\" ); } ); } ); "
	    "};");
	ASSERT_NE(e.env, nullptr);
	const dux_book *book = &e.env->books_all[0];
	const dux_store *store = &book->stores_all[0];
	// Expected results for the book and the store under the same tag. A null tag selects both, an
	// empty string neither. The book answers to its id and tag but not to its full id e.b; the
	// store answers to its id, full id, file name and tags. SSD against the tag ssd shows that
	// case counts.
	const struct {
		const char *tag;
		int book, store;
	} cases[] = {
	    {nullptr, 1, 1}, {"b", 1, 0},     {"e.b", 0, 0}, {"hot", 1, 0},
	    {"s", 0, 1},     {"e.b.s", 0, 1}, {"/f", 0, 1},  {"fast", 0, 1},
	    {"ssd", 0, 1},   {"SSD", 0, 0},   {"", 0, 0},    {"none", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tag != nullptr ? c.tag : "NULL");
		EXPECT_EQ(dux_book_match(book, c.tag), c.book);
		EXPECT_EQ(dux_store_match(store, c.tag), c.store);
	}
	// The reserved name: env_validate refuses books and stores that would match it, so selecting
	// none can't pick one by accident.
	EXPECT_STREQ(dux_memory_only, "none");
}

using DuxEnvDeathTest = ::testing::Test;

TEST_F(DuxEnvDeathTest, FreeingAnOpenOrForeignEnvironmentIsABrokenInvariant)
{
	Env e(OneStore("", "", ""));
	ASSERT_NE(e.env, nullptr);
	// EXPECT_DEATH runs its statement in a child process, so the is_open set there does not reach
	// the parent, whose environment stays closed and is freed by the fixture as usual.
	EXPECT_DEATH(
	    {
		    e.env->books_all[0].stores_all[0].is_open = 1;
		    dux_env_free(&e.env);
	    },
	    "is_open");
	// A zeroed record on the stack carries no valid magic, so the free has to stop before it
	// releases memory that did not come from dux_env_new.
	dux_env fake{};
	dux_env *p = &fake;
	EXPECT_DEATH(dux_env_free(&p), "magic");
	EXPECT_DEATH(dux_book_match(nullptr, "x"), "book");
}

}  // namespace
