// Typed values: texts, sizes, increments and times to live.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kvtable_fixture.h"

namespace {

using kvtest::Table;

// Each row is one read: with conversion off a number is not found, and with it on the number comes
// back as text whose size includes the NUL.
TEST(KvtableValues, StrGetTextsAndSizes)
{
	struct Case {
		const char *name;
		int try_conv;
		size_t bufsz;
		int found;
		// The rows give explicit lengths because a std::string made from a plain literal would
		// stop at the first NUL and drop it from the comparison.
		std::string text;
		size_t vsz;
	} cases[] = {
	    {"int42", 0, 16, 0, "", 0},
	    {"int42", 1, 16, 1, std::string("42\0", 3), 3},
	    {"dbl01", 1, 16, 1, std::string("0.1\0", 4), 4},
	    {"dbl2", 1, 16, 1, std::string("2\0", 2), 2},
	    {"int42", 1, 3, 1, std::string("42\0", 3), 3},   // exactly the text and its NUL
	    {"int42", 1, 2, 1, std::string("4\0", 2), 3},    // cut, full size reported
	    {"str", 0, 6, 1, std::string("hello\0", 6), 6},  // exactly the stored bytes
	    {"str", 0, 5, 1, "hello", 6},                    // one byte short: cut
	    {"str", 0, 3, 1, "hel", 6},                      // bufsz bytes, no NUL added
	    {"str", 0, 64, 1, std::string("hello\0", 6), 6},
	    {"int42", 1, 0, 1, "", 3},  // size only
	};
	Table t;
	kvstore_int64_set(t, "int42", 5, 42, -1);
	kvstore_dbl_set(t, "dbl01", 5, 0.1, -1);
	kvstore_dbl_set(t, "dbl2", 4, 2.0, -1);
	kvstore_str_set(t, "str", 3, "hello", 6, -1);
	for (const Case &c : cases) {
		char buf[64];
		// The fill makes a byte that the getter failed to write show up as an X in the comparison.
		memset(buf, 'X', sizeof buf);
		size_t vsz = 0;
		int r = kvstore_str_get(t, c.name, strlen(c.name), c.bufsz ? buf : nullptr, c.bufsz,
					&vsz, nullptr, c.try_conv);
		EXPECT_EQ(r, c.found) << c.name;
		// A miss promises nothing about the buffer or the size, so neither is compared.
		if (!r)
			continue;
		EXPECT_EQ(vsz, c.vsz) << c.name;
		EXPECT_EQ(std::string(buf, c.text.size()), c.text) << c.name;
	}
}

TEST(KvtableValues, IncrementsWrapAndRetype)
{
	Table t;
	// The key is absent, so it is created and the old value reads as 0.
	EXPECT_EQ(kvstore_int64_fetch_and_add(t, "n", 1, 5, -1, nullptr), 0);
	EXPECT_EQ(kvtest::Value(t, "n"), "i:5");
	kvstore_str_set(t, "s", 1, "x", 2, -1);
	// A string counts as no number: the key becomes an integer starting from 0, so 0 is returned
	// and 7 is stored.
	EXPECT_EQ(kvstore_int64_fetch_and_add(t, "s", 1, 7, -1, nullptr), 0);
	EXPECT_EQ(kvtest::Value(t, "s"), "i:7");
	kvstore_int64_set(t, "m", 1, INT64_MAX, -1);
	EXPECT_EQ(kvstore_int64_add_and_fetch(t, "m", 1, 1, -1, nullptr), INT64_MIN);
	kvstore_entry_id id;
	kvstore_int64_fetch_and_add(t, "m", 1, 0, -1, &id);
	int64_t v;
	// The entry holds INT64_MIN by now, so adding -1 wraps the other way, to INT64_MAX.
	EXPECT_EQ(kvstore_id_int64_add_and_fetch(&id, -1, &v), 1);
	EXPECT_EQ(v, INT64_MAX);
}

TEST(KvtableValues, TimeToLiveOfSetsAndIncrements)
{
	Table t;
	double ttl;
	int64_t v;
	kvstore_int64_set(t, "k", 1, 1, 10);
	kvstore_int64_fetch_and_add(t, "k", 1, 1, -1, nullptr);  // keeps the expiry
	ASSERT_EQ(kvstore_int64_get(t, "k", 1, &v, &ttl), 1);
	// The lower bound leaves up to a second for the calls in between.
	EXPECT_GT(ttl, 9);
	EXPECT_LE(ttl, 10);
	kvstore_int64_fetch_and_add(t, "k", 1, 1, 100, nullptr);  // sets it
	kvstore_int64_get(t, "k", 1, &v, &ttl);
	EXPECT_GT(ttl, 99);
	EXPECT_EQ(v, 3);
	kvstore_int64_set(t, "k", 1, 1, -1);  // removes it
	kvstore_int64_get(t, "k", 1, &v, &ttl);
	EXPECT_EQ(ttl, -1);
	kvstore_compo_int64_set(t, "c", 1, "f", 1, 1, 30);
	kvstore_compo_int64_get(t, "c", 1, "f", 1, &v, &ttl);
	EXPECT_GT(ttl, 29);  // the composite's
	kvstore_int64_set(t, "e", 1, 1, 1);
	ZTIM_AdvanceTestable(1.5);
	EXPECT_EQ(kvstore_int64_get(t, "e", 1, &v, &ttl), 0);
	// The two left are k and the composite c, whose field is not counted.
	EXPECT_EQ(kvstore_count(t), 2u);  // the expired key was removed by the read
}

// The key does not exist at first, so the threads may also race to create it; 2 times 1000
// increments must still give 2000.
TEST(KvtableValues, TwoThreadsIncrementOneKey)
{
	Table t;
	auto add = [&] {
		for (int i = 0; i < 1000; i++)
			kvstore_int64_fetch_and_add(t, "k", 1, 1, -1, nullptr);
	};
	std::thread a(add), b(add);
	a.join();
	b.join();
	EXPECT_EQ(kvtest::Value(t, "k"), "i:2000");
}

}  // namespace
