// Loading DUX3 configurations: every key at its default, at its bounds and just outside,
// with the wrong type; the structure of the document; ids; tags; files.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "conf_fixture.h"

namespace {

using duxtest::Loaded;
using duxtest::LoadText;
using duxtest::OneStore;

// The numeric value of a key of the one book and store of a loaded tree.
double Field(const dux_conf_env *e, const std::string &key)
{
	// The whole table below is built on every call, before any key is compared, so the book and
	// store pointers must be checked here and in each row. A tree with no book, or with a book
	// that has no stores, gives NAN for those rows instead of a null dereference.
	const dux_conf_book *b = e->books.first;
	const dux_conf_store *s = b != nullptr ? b->stores.first : nullptr;
	// Every field is widened to double so that sizes, counts, flags and fractions share one table.
	// 32-bit values survive exactly; above 2^53 neighbouring integers merge, so
	// 9223372036854775807 and 2^63 compare equal here. A new numeric key needs a row in this table
	// before a test can check it.
	const std::pair<const char *, double> fields[] = {
	    {"memcache_size", (double)e->memcache_size},
	    {"memcache_chunksize", (double)e->memcache_chunksize},
	    {"memcache_metachunksize", (double)e->memcache_metachunksize},
	    {"degradable", (double)e->degradable},
	    {"varylib_tblsize", (double)e->varylib_tblsize},
	    {"force_values", (double)e->force_values},
	    {"database_size", b ? (double)b->db_max_size : NAN},
	    {"database_readers", b ? (double)b->db_max_readers : NAN},
	    {"database_sync", b ? (double)b->db_sync : NAN},
	    {"database_insert_timeout", b ? b->db_insert_timeout : NAN},
	    {"database_waterlevel", b ? b->db_wl : NAN},
	    {"database_waterlevel_hysterisis", b ? b->db_wl_hyst : NAN},
	    {"database_waterlevel_snipecount", b ? (double)b->db_wl_snipe : NAN},
	    {"banlist_size", b ? (double)b->banlist_size : NAN},
	    {"size", s ? (double)s->size : NAN},
	    {"align", s ? (double)s->align : NAN},
	    {"minfreechunk", s ? (double)s->minfreechunk : NAN},
	    {"aio_requests", s ? (double)s->aio_requests : NAN},
	    {"aio_db_handles", s ? (double)s->aio_db_handles : NAN},
	    {"aio_write_queue_overflow", s ? (double)s->aio_write_queue_overflow : NAN},
	    {"aio_write_queue_overflow_len", s ? (double)s->aio_write_queue_overflow_len : NAN},
	    {"journal_size", s ? (double)s->journal_size : NAN},
	    {"waterlevel_painted", s ? s->lru_painted : NAN},
	    {"waterlevel_threads", s ? (double)s->hoic_threads : NAN},
	    {"waterlevel_minchunksize", s ? (double)s->hoic_minchunksize : NAN},
	    {"waterlevel", s ? s->hoic_wl : NAN},
	    {"waterlevel_hysterisis", s ? s->hoic_wl_hyst : NAN},
	    {"waterlevel_snipecount", s ? (double)s->hoic_wl_snipe : NAN},
	};
	// The comparison is between a std::string and a C string, so it is by content and covers the
	// full name: "waterlevel" does not match "waterlevel_painted".
	for (const auto &f : fields)
		if (key == f.first)
			return f.second;
	// A misspelt key in a test table is reported by name, and the test goes on.
	ADD_FAILURE() << "no field for " << key;
	// NAN equals nothing, itself included, so the caller's own comparison fails as well.
	return NAN;
}

// Loads the smallest document that still has one book and one store, so that env, book and store
// defaults can all be read from one tree.
TEST(DuxConfig, EveryKeyHasItsDefault)
{
	Loaded l;
	LoadText(l, OneStore("", "", ""));
	ASSERT_NE(l.conf, nullptr);
	// Expected values as plain numbers: 1 << 30 is 1073741824, 4 << 20 is 4194304 and 512 << 10 is
	// 524288. Booleans appear as 0 or 1. Changing a default in the library means changing its row
	// here.
	const std::pair<const char *, double> defaults[] = {
	    {"memcache_size", 1 << 30},
	    {"memcache_chunksize", 4 << 20},
	    {"memcache_metachunksize", 4096},
	    {"degradable", 0},
	    {"varylib_tblsize", 4096},
	    {"force_values", 0},
	    {"database_size", 1 << 30},
	    {"database_readers", 4096},
	    {"database_sync", 1},
	    {"database_insert_timeout", 0.1},
	    {"database_waterlevel", 0.9},
	    {"database_waterlevel_hysterisis", 0.05},
	    {"database_waterlevel_snipecount", 10},
	    {"banlist_size", 1 << 20},
	    {"size", 1 << 30},
	    {"align", 4096},
	    {"minfreechunk", 4096},
	    {"aio_requests", 128},
	    {"aio_db_handles", 16},
	    {"aio_write_queue_overflow", 1},
	    {"aio_write_queue_overflow_len", 1},
	    {"journal_size", 1 << 20},
	    {"waterlevel_painted", 0.33},
	    {"waterlevel_threads", 1},
	    {"waterlevel_minchunksize", 512 << 10},
	    {"waterlevel", 0.9},
	    {"waterlevel_hysterisis", 0.05},
	    {"waterlevel_snipecount", 10},
	};
	// EXPECT_EQ on doubles is exact, so a fraction such as 0.33 passes only if the default is the
	// very same double as the literal, not a rounded float.
	for (const auto &d : defaults)
		EXPECT_EQ(Field(l.conf, d.first), d.second) << d.first;
	// The string settings have no place in Field() and are checked one by one. An unset
	// default_stores stays null, while an unset degradable_cache is given a path.
	EXPECT_EQ(l.conf->default_stores, nullptr);
	EXPECT_STREQ(l.conf->degradable_cache, "/var/lib/dux/degradable_cache");
	EXPECT_STREQ(l.conf->id, "e");
	EXPECT_STREQ(l.conf->books.first->path, "/d");
	EXPECT_STREQ(l.conf->books.first->stores.first->path, "/f");
	EXPECT_EQ(l.conf->books.first->tags, nullptr);
	// Leaving optional keys out must not be reported as an error; messages of other levels are not
	// looked at here.
	EXPECT_TRUE(l.log.texts(MSG_ERR).empty());
}

// One setting placed in an otherwise valid document. A row is either a success, with key and value
// set and error null, or a refusal, with error set and key null. The error text is a printf format
// holding exactly one %s, which receives the position of the group's extra line.
struct KeyCase {
	char group;           // 'e', 'b' or 's': where the setting goes
	const char *setting;  // the line as written
	const char *key;      // the field to check on success
	double value;         // expected on success
	const char *error;    // expected message, or NULL for success
};

// The line each group's setting lands on in OneStore().
const char *At(char group)
{
	// "<input>" is the name that messages give to a text loaded from a string. The numbers are
	// tied to the layout in OneStore(): a line added there shifts every expected position. Any
	// letter other than 'e' and 'b' counts as the store.
	return group == 'e' ? "<input>:3" : group == 'b' ? "<input>:6" : "<input>:9";
}

// Most keys have a row at a bound and another just past it. Less obvious: "1.5k" is 1536; "8191p"
// still fits a signed 64-bit size, while "8192p" is 2^63 and is expected to stop at the largest
// one. A fraction given to an integer key is cut, 2.9 to 2, but -0.5 is refused as negative rather
// than cut to 0. Wide numbers inside a configuration comment must not disturb the value beside
// them: 4294967422 is 2^32 + 126, so its low 32 bits alone would pass as the minimum of
// database_readers.
const KeyCase kKeyCases[] = {
    // env
    {'e', "memcache_size = \"4M\";", "memcache_size", 4 << 20, nullptr},
    {'e', "memcache_size = \"4194303\";", nullptr, 0,
     "'memcache_size' must be at least 4M at %s\n"},
    {'e', "memcache_size = \"2M\";", nullptr, 0, "'memcache_size' must be at least 4M at %s\n"},
    {'e', "memcache_size = \"AUTO\";", "memcache_size", -1, nullptr},
    {'e', "memcache_size = \"auto\";", "memcache_size", -1, nullptr},
    {'e', "memcache_size = 4194304;", nullptr, 0, "'memcache_size' expects string type at %s\n"},
    {'e', "memcache_size = \"8191p\";", "memcache_size", 8191.0 * (1ull << 50), nullptr},
    {'e', "memcache_size = \"8192p\";", "memcache_size", 9223372036854775807.0, nullptr},
    {'e', "memcache_size = \"4M x\";", nullptr, 0, "Invalid value (Invalid suffix) at %s\n"},
    {'e', "memcache_chunksize = \"4k\";", "memcache_chunksize", 4096, nullptr},
    {'e', "memcache_chunksize = \"4095\";", nullptr, 0,
     "'memcache_chunksize' must be at least 4k at %s\n"},
    {'e', "memcache_chunksize = 4096;", nullptr, 0,
     "'memcache_chunksize' expects string type at %s\n"},
    {'e', "memcache_metachunksize = \"4k\";", "memcache_metachunksize", 4096, nullptr},
    {'e', "memcache_metachunksize = \"4095\";", nullptr, 0,
     "'memcache_metachunksize' must be at least 4k at %s\n"},
    {'e', "default_stores = 7;", nullptr, 0, "'default_stores' expects string value at %s\n"},
    {'e', "degradable = true;", "degradable", 1, nullptr},
    {'e', "degradable = 1;", nullptr, 0, "'degradable' expects boolean type at %s\n"},
    {'e', "degradable_cache = 1;", nullptr, 0, "'degradable_cache' expects string value at %s\n"},
    {'e', "varylib_tblsize = \"0\";", "varylib_tblsize", 0, nullptr},
    {'e', "varylib_tblsize = \"1.5k\";", "varylib_tblsize", 1536, nullptr},
    {'e', "varylib_tblsize = \"\";", nullptr, 0, "Invalid value (Missing number) at %s\n"},
    {'e', "varylib_tblsize = \"lots\";", nullptr, 0, "Invalid value (Invalid number) at %s\n"},
    {'e', "varylib_tblsize = \"3q\";", nullptr, 0, "Invalid value (Invalid suffix) at %s\n"},
    {'e', "force_values = true;", "force_values", 1, nullptr},
    {'e', "force_values = \"true\";", nullptr, 0, "'force_values' expects boolean type at %s\n"},
    // book
    {'b', "database_size = \"100k\";", "database_size", 102400, nullptr},
    {'b', "database_size = \"102399\";", nullptr, 0,
     "'database_size' must be at least 100k at %s\n"},
    {'b', "database_readers = 126;", "database_readers", 126, nullptr},
    {'b', "database_readers = 125;", nullptr, 0, "'database_readers' must be at least 126 at %s\n"},
    {'b', "database_readers = 4294967295L;", "database_readers", 4294967295.0, nullptr},
    {'b', "database_readers = 4294967296L;", nullptr, 0, "'database_readers' too large at %s\n"},
    {'b', "database_readers = -1;", nullptr, 0, "'database_readers' is less than zero at %s\n"},
    {'b', "database_readers = 0x100;", "database_readers", 256, nullptr},
    {'b', "database_readers = 4294967295; # 4294967296", "database_readers", 4294967295.0, nullptr},
    {'b', "database_readers = /* 4294967296 */ 200; // 4294967296", "database_readers", 200,
     nullptr},
    {'b', "database_readers = 4294967422LL;", nullptr, 0, "'database_readers' too large at %s\n"},
    {'b', "database_readers = 4294967295.0;", "database_readers", 4294967295.0, nullptr},
    {'b', "database_readers = 4294967296.0;", nullptr, 0, "'database_readers' too large at %s\n"},
    {'b', "database_readers = 1e300;", nullptr, 0, "'database_readers' too large at %s\n"},
    {'b', "database_insert_timeout = 1e-1;", "database_insert_timeout", 0.1, nullptr},
    {'b', "database_insert_timeout = .5;", "database_insert_timeout", 0.5, nullptr},
    {'b', "database_readers = 200.0;", "database_readers", 200, nullptr},
    {'b', "database_readers = 4294967296.0;", nullptr, 0, "'database_readers' too large at %s\n"},
    {'b', "database_readers = \"200\";", nullptr, 0,
     "'database_readers' expects number type at %s\n"},
    {'b', "database_sync = false;", "database_sync", 0, nullptr},
    {'b', "database_sync = 0;", nullptr, 0, "'database_sync' expects boolean type at %s\n"},
    {'b', "database_insert_timeout = 0;", "database_insert_timeout", 0, nullptr},
    {'b', "database_insert_timeout = 1;", "database_insert_timeout", 1, nullptr},
    {'b', "database_insert_timeout = 1L;", "database_insert_timeout", 1, nullptr},
    {'b', "database_insert_timeout = 1.0001;", nullptr, 0,
     "'database_insert_timeout' must be no more than 1 at %s\n"},
    {'b', "database_insert_timeout = -0.001;", nullptr, 0,
     "'database_insert_timeout' must be at least 0 at %s\n"},
    {'b', "database_insert_timeout = true;", nullptr, 0,
     "'database_insert_timeout' expects number type at %s\n"},
    {'b', "database_waterlevel = 0.1;", "database_waterlevel", 0.1, nullptr},
    {'b', "database_waterlevel = 0.0999;", nullptr, 0,
     "'database_waterlevel' must be at least 0.1 at %s\n"},
    {'b', "database_waterlevel = 0.99;", "database_waterlevel", 0.99, nullptr},
    {'b', "database_waterlevel = 0.9901;", nullptr, 0,
     "'database_waterlevel' must be no more than 0.99 at %s\n"},
    {'b', "database_waterlevel_hysterisis = 0.0;", "database_waterlevel_hysterisis", 0, nullptr},
    {'b', "database_waterlevel_hysterisis = -0.01;", nullptr, 0,
     "'database_waterlevel_hysterisis' must be at least 0.0 at %s\n"},
    {'b', "database_waterlevel_hysterisis = 0.5;", "database_waterlevel_hysterisis", 0.5, nullptr},
    {'b', "database_waterlevel_hysterisis = 0.51;", nullptr, 0,
     "'database_waterlevel_hysterisis' must be no more than 0.5 at %s\n"},
    {'b', "database_waterlevel_snipecount = 1;", "database_waterlevel_snipecount", 1, nullptr},
    {'b', "database_waterlevel_snipecount = 0;", nullptr, 0,
     "'database_waterlevel_snipecount' must be at least 1 at %s\n"},
    {'b', "banlist_size = \"8192\";", "banlist_size", 8192, nullptr},
    {'b', "banlist_size = \"8191\";", nullptr, 0, "'banlist_size' must be at least 8192 at %s\n"},
    // store
    {'s', "size = \"100k\";", "size", 102400, nullptr},
    {'s', "size = \"102399\";", nullptr, 0, "'size' must be at least 100k at %s\n"},
    {'s', "align = \"4k\";", "align", 4096, nullptr},
    {'s', "align = \"4095\";", nullptr, 0, "'align' must be at least 4k at %s\n"},
    {'s', "minfreechunk = \"4k\";", "minfreechunk", 4096, nullptr},
    {'s', "minfreechunk = \"4095\";", nullptr, 0, "'minfreechunk' must be at least 4k at %s\n"},
    {'s', "aio_requests = 1;", "aio_requests", 1, nullptr},
    {'s', "aio_requests = 0;", nullptr, 0, "'aio_requests' must be at least 1 at %s\n"},
    {'s', "aio_requests = 65534;", "aio_requests", 65534, nullptr},
    {'s', "aio_requests = 65535;", nullptr, 0, "'aio_requests' must be no more than 65534 at %s\n"},
    {'s', "aio_requests = 2.0;", "aio_requests", 2, nullptr},
    {'s', "aio_requests = 2.9;", "aio_requests", 2, nullptr},
    {'s', "aio_requests = -0.5;", nullptr, 0, "'aio_requests' is less than zero at %s\n"},
    {'s', "aio_db_handles = 1;", "aio_db_handles", 1, nullptr},
    {'s', "aio_db_handles = 0;", nullptr, 0, "'aio_db_handles' must be at least 1 at %s\n"},
    {'s', "aio_write_queue_overflow = false;", "aio_write_queue_overflow", 0, nullptr},
    {'s', "aio_write_queue_overflow = \"no\";", nullptr, 0,
     "'aio_write_queue_overflow' expects boolean type at %s\n"},
    {'s', "aio_write_queue_overflow_len = 1;", "aio_write_queue_overflow_len", 1, nullptr},
    {'s', "aio_write_queue_overflow_len = 0;", nullptr, 0,
     "'aio_write_queue_overflow_len' must be at least 1 at %s\n"},
    {'s', "journal_size = \"8192\";", "journal_size", 8192, nullptr},
    {'s', "journal_size = \"8191\";", nullptr, 0, "'journal_size' must be at least 8192 at %s\n"},
    {'s', "waterlevel_painted = 0;", "waterlevel_painted", 0, nullptr},
    {'s', "waterlevel_painted = 1;", "waterlevel_painted", 1, nullptr},
    {'s', "waterlevel_painted = 1.01;", nullptr, 0,
     "'waterlevel_painted' must be no more than 1 at %s\n"},
    {'s', "waterlevel_painted = -0.01;", nullptr, 0,
     "'waterlevel_painted' must be at least 0 at %s\n"},
    {'s', "waterlevel_threads = 1;", "waterlevel_threads", 1, nullptr},
    {'s', "waterlevel_threads = 0;", nullptr, 0, "'waterlevel_threads' must be at least 1 at %s\n"},
    {'s', "waterlevel_minchunksize = \"16k\";", "waterlevel_minchunksize", 16384, nullptr},
    {'s', "waterlevel_minchunksize = \"16383\";", nullptr, 0,
     "'waterlevel_minchunksize' must be at least 16k at %s\n"},
    {'s', "waterlevel = 0.1;", "waterlevel", 0.1, nullptr},
    {'s', "waterlevel = 0.0999;", nullptr, 0, "'waterlevel' must be at least 0.1 at %s\n"},
    {'s', "waterlevel = 0.99;", "waterlevel", 0.99, nullptr},
    {'s', "waterlevel = 0.9901;", nullptr, 0, "'waterlevel' must be no more than 0.99 at %s\n"},
    {'s', "waterlevel_hysterisis = 0.5;", "waterlevel_hysterisis", 0.5, nullptr},
    {'s', "waterlevel_hysterisis = 0.51;", nullptr, 0,
     "'waterlevel_hysterisis' must be no more than 0.5 at %s\n"},
    {'s', "waterlevel_hysterisis = -0.01;", nullptr, 0,
     "'waterlevel_hysterisis' must be at least 0.0 at %s\n"},
    {'s', "waterlevel_snipecount = 1;", "waterlevel_snipecount", 1, nullptr},
    {'s', "waterlevel_snipecount = 0;", nullptr, 0,
     "'waterlevel_snipecount' must be at least 1 at %s\n"},
    {'s', "waterlevel_snipecount = [1];", nullptr, 0,
     "'waterlevel_snipecount' expects number type at %s\n"},
};

// Runs each row of kKeyCases as a document of its own, so one refused setting cannot hide the
// result of another.
TEST(DuxConfig, EveryKeyAtItsBoundsAndOnePast)
{
	for (const KeyCase &c : kKeyCases) {
		// Names the setting in any failure below; the rows share the same lines of code and could
		// not be told apart otherwise.
		SCOPED_TRACE(c.setting);
		// Declared inside the loop so that each row starts with an empty message log and its tree
		// is freed before the next load.
		Loaded l;
		// Only the slot of the row's own group is filled. The other two stay as blank lines, which
		// keeps the line numbers given by At() valid for every row.
		LoadText(l,
			 OneStore(c.group == 'e' ? c.setting : "", c.group == 'b' ? c.setting : "",
				  c.group == 's' ? c.setting : ""));
		// Success rows end with the continue; only refusals reach the message check below. The
		// tree must be asserted first, because Field() dereferences it at once.
		if (c.error == nullptr) {
			ASSERT_NE(l.conf, nullptr) << l.errors();
			// This comparison tolerates a few units in the last place, which suits fractions such
			// as 0.1 and still tells neighbouring 32-bit integers apart.
			EXPECT_DOUBLE_EQ(Field(l.conf, c.key), c.value);
			continue;
		}
		// A refused setting must fail the whole load: no partial tree comes back.
		EXPECT_EQ(l.conf, nullptr);
		char want[256];
		// Puts the position into the row's format: for a book row "'database_readers' too large at
		// %s\n" becomes "'database_readers' too large at <input>:6\n". The text is cut at 255
		// characters, so a longer expected message could never match and would need a larger
		// buffer.
		snprintf(want, sizeof want, c.error, At(c.group));
		EXPECT_EQ(l.log.error(), want);
	}
}

// libconfig keeps an integer written without "L" in 32 bits. Every key that reads integers
// must see the value as written: judged against its bounds or refused as too large, never
// cut to a smaller value that may pass.
TEST(DuxConfig, WideIntegersAreReadWhole)
{
	// What the expected message depends on. An unsigned key answers a negative number with "is
	// less than zero", the others with their lower bound. The bounds are kept as text because
	// messages show them in a fixed spelling, "0.0" for one key and "0" for another, which a
	// number would lose.
	struct Key {
		char group;
		const char *key;
		bool is_unsigned;
		const char *min, *max;  // bound texts; NULL: none
	};
	// Seven unsigned keys, then six that hold fractions but also accept an integer literal. Keys
	// such as memcache_size are absent because they take their value as a string. A new key that
	// reads a number belongs here with the same bound texts as in its messages.
	const Key keys[] = {
	    {'b', "database_readers", true, "126", nullptr},
	    {'b', "database_waterlevel_snipecount", true, "1", nullptr},
	    {'s', "aio_requests", true, "1", "65534"},
	    {'s', "aio_db_handles", true, "1", nullptr},
	    {'s', "aio_write_queue_overflow_len", true, "1", nullptr},
	    {'s', "waterlevel_threads", true, "1", nullptr},
	    {'s', "waterlevel_snipecount", true, "1", nullptr},
	    {'b', "database_insert_timeout", false, "0", "1"},
	    {'b', "database_waterlevel", false, "0.1", "0.99"},
	    {'b', "database_waterlevel_hysterisis", false, "0.0", "0.5"},
	    {'s', "waterlevel_painted", false, "0", "1"},
	    {'s', "waterlevel", false, "0.1", "0.99"},
	    {'s', "waterlevel_hysterisis", false, "0.0", "0.5"},
	};
	// Literals around the places where a narrower integer would wrap: the largest signed 32-bit
	// value and the one after it, 2^32 in decimal and hexadecimal, 2^32 + 126, 2^63, and -2^32.
	// Cut to 32 bits, 2^32 and -2^32 would become 0 and 2^32 + 126 would become 126, values that
	// some keys accept.
	const struct {
		const char *literal;
		double value;
	} values[] = {
	    {"2147483647", 2147483647.0},
	    {"2147483648", 2147483648.0},
	    {"4294967296", 4294967296.0},
	    {"4294967422", 4294967422.0},
	    {"9223372036854775808", 9223372036854775807.0},
	    {"0x100000000", 4294967296.0},
	    {"-4294967296", -4294967296.0},
	};
	// Every key meets every literal, 13 times 7 or 91 loads, and the expected outcome is worked
	// out from the key's properties instead of being listed.
	for (const Key &k : keys) {
		for (const auto &v : values) {
			const std::string setting = std::string(k.key) + " = " + v.literal + ";";
			SCOPED_TRACE(setting);
			Loaded l;
			LoadText(l, OneStore("", k.group == 'b' ? setting : "",
					     k.group == 's' ? setting : ""));
			// Stays empty when the load should succeed. The order of the tests below is the order
			// in which the loader must judge: sign first, then the 32-bit range of unsigned keys,
			// then the upper bound. So aio_requests = 4294967296 must be "too large", while
			// 2147483648 fits 32 bits and must be refused with "no more than 65534". The last
			// branch does not compare the value with the bound, which holds because the smallest
			// positive literal, 2147483647, is above every maximum in the table; a smaller literal
			// would need that comparison.
			std::string want;
			const std::string at = std::string(" at ") + At(k.group) + "\n";
			if (v.value < 0)
				want =
				    k.is_unsigned
					? "'" + std::string(k.key) + "' is less than zero"
					: "'" + std::string(k.key) + "' must be at least " + k.min;
			else if (k.is_unsigned && v.value > 4294967295.0)
				want = "'" + std::string(k.key) + "' too large";
			else if (k.max != nullptr)
				want = "'" + std::string(k.key) + "' must be no more than " + k.max;
			// Reached with an empty text only by the six unsigned keys without a maximum, and only
			// for 2147483647 and 2147483648. The second shows that the value is not read as a
			// negative 32-bit number.
			if (want.empty()) {
				ASSERT_NE(l.conf, nullptr) << l.errors();
				EXPECT_DOUBLE_EQ(Field(l.conf, k.key), v.value);
			} else {
				EXPECT_EQ(l.conf, nullptr);
				EXPECT_EQ(l.log.error(), want + at);
			}
		}
	}
}

// A complete document, unlike KeyCase, for errors of structure that OneStore() cannot express. The
// error is the finished message, not a format.
struct TextCase {
	const char *name;
	const char *text;
	const char *error;  // NULL: loads
};

// Positions count the \n characters inside each text, so the line breaks are placed to put the
// faulty setting on a line of its own; moving one changes the expected number. A missing setting
// is reported at the line of its group, a bad list element at the line of the element. In the id
// rows "\\t" reaches the parser as an escape and becomes a real tab; it and bytes above 0x7f are
// shown as '.' in the message, and only the first illegal byte is reported.
const TextCase kTextCases[] = {
    {"no env group", "books = ();", "Missing root group 'env' in <input>\n"},
    {"env not a group", "env = 5;", "Expected group at <input>:1\n"},
    {"env without id", "env = {\n};", "Missing required setting 'id' in group at <input>:1\n"},
    {"unknown keys: only the first", "env = {\n id = \"e\";\n colour = 1;\n shape = 2;\n};",
     "Unrecognized key 'colour' at <input>:3\n"},
    {"unknown key in a book",
     "env = { id = \"e\"; books = ( {\n id = \"b\";\n dir = \"/d\"; } ); };",
     "Unrecognized key 'dir' at <input>:3\n"},
    {"unknown key in a store",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = ( {\n"
     " id = \"s\"; filename = \"/f\";\n tag = \"x\"; } ); } ); };",
     "Unrecognized key 'tag' at <input>:3\n"},
    {"books not a list", "env = { id = \"e\";\n books = 5; };",
     "'books' expects list at <input>:2\n"},
    {"books an array", "env = { id = \"e\";\n books = [ 1 ]; };",
     "'books' expects list at <input>:2\n"},
    {"book not a group", "env = { id = \"e\"; books = (\n 5 ); };",
     "Expected group at <input>:2\n"},
    {"book without directory", "env = { id = \"e\"; books = (\n { id = \"b\"; } ); };",
     "Missing required setting 'directory' in group at <input>:2\n"},
    {"stores not a list",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\";\n stores = \"s\"; } ); };",
     "'stores' expects list at <input>:2\n"},
    {"store not a group",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = (\n 1 ); } ); };",
     "Expected group at <input>:2\n"},
    {"store without filename",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = (\n { id = \"s\"; } "
     "); } ); };",
     "Missing required setting 'filename' in group at <input>:2\n"},
    {"only an id", "env = { id = \"e\"; };", nullptr},
    {"book without stores",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; } ); };", nullptr},
    {"empty stores list",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = (); } ); };",
     nullptr},
    {"empty books list", "env = { id = \"e\"; books = (); };", nullptr},
    {"parse error", "env = {\n id = \"e\";\n = 1;\n};", "Config parse error at <input>:3\n"},
    // ids
    {"id of 16", "env = {\n id = \"abcdefghij012345\"; };", nullptr},
    {"id of 17", "env = {\n id = \"abcdefghij0123456\"; };", "ID string too long at <input>:2\n"},
    {"id with - and _", "env = {\n id = \"a-b_C9\"; };", nullptr},
    {"id starting with a digit", "env = {\n id = \"9a\"; };",
     "Illegal character '9' at <input>:2\n"},
    {"id starting with _", "env = {\n id = \"_a\"; };", "Illegal character '_' at <input>:2\n"},
    {"id with a dot", "env = {\n id = \"a.b\"; };", "Illegal character '.' at <input>:2\n"},
    {"id with a blank", "env = {\n id = \"a b\"; };", "Illegal character ' ' at <input>:2\n"},
    {"id with a byte above 0x7f", "env = {\n id = \"a\xc3\xa9\"; };",
     "Illegal character '.' at <input>:2\n"},
    {"id with a control character", "env = {\n id = \"a\\tb\"; };",
     "Illegal character '.' at <input>:2\n"},
    {"empty id", "env = {\n id = \"\"; };", "Empty ID string at <input>:2\n"},
    {"id not a string", "env = {\n id = 5; };", "'id' expects string value at <input>:2\n"},
    {"book id too long",
     "env = { id = \"e\"; books = ( {\n id = \"abcdefghij0123456\"; directory = \"/d\"; } ); };",
     "ID string too long at <input>:2\n"},
    // tags
    {"empty tag list",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\";\n tags = (); } ); };",
     "Emplty list of tags not allowed. at <input>:2\n"},
    {"tag list with a number",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; tags = (\n \"a\",\n 5 ); } "
     "); };",
     "'tags' must be a string or a list of strings at <input>:3\n"},
    {"tags a number",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\";\n tags = 5; } ); };",
     "'tags' expects list or string at <input>:2\n"},
    {"store tags an array",
     "env = { id = \"e\"; books = ( { id = \"b\"; directory = \"/d\"; stores = ( { id = \"s\"; "
     "filename = \"/f\";\n tags = [ \"a\" ]; } ); } ); };",
     "'tags' expects list or string at <input>:2\n"},
};

// Loads each text of kTextCases as it stands and checks the outcome: a tree without error
// messages, or no tree and exactly the expected message.
TEST(DuxConfig, DocumentStructureIdsAndTags)
{
	for (const TextCase &c : kTextCases) {
		SCOPED_TRACE(c.name);
		Loaded l;
		LoadText(l, c.text);
		if (c.error == nullptr) {
			// EXPECT is enough here because the tree is not dereferenced afterwards; the remaining
			// rows still run after a failure.
			EXPECT_NE(l.conf, nullptr) << l.errors();
			EXPECT_TRUE(l.log.texts(MSG_ERR).empty());
		} else {
			EXPECT_EQ(l.conf, nullptr);
			EXPECT_EQ(l.log.error(), c.error);
		}
	}
}

// Checks what a successful load builds: lists linked in the order of the file, counts that agree
// with them, and tags held in the same form whether written as one string or as a list.
TEST(DuxConfig, TreeKeepsFileOrderAndTags)
{
	Loaded l;
	LoadText(
	    l, "env = { id = \"e\"; default_stores = \"fast\"; books = (\n"
	       " { id = \"b1\"; directory = \"/d1\"; tags = \"hot\";\n"
	       "   stores = ( { id = \"s1\"; filename = \"/f1\"; tags = ( \"fast\", \"ssd\" ); },\n"
	       "              { id = \"s2\"; filename = \"/f2\"; } ); },\n"
	       " { id = \"b2\"; directory = \"/d2\"; } ); };");
	ASSERT_NE(l.conf, nullptr) << l.errors();
	EXPECT_STREQ(l.conf->default_stores, "fast");
	// Must be an ASSERT: the pointers followed next exist only if both books were loaded.
	ASSERT_EQ(l.conf->n_books, 2u);
	const dux_conf_book *b1 = l.conf->books.first;
	const dux_conf_book *b2 = b1->list.next;
	EXPECT_STREQ(b1->id, "b1");
	EXPECT_STREQ(b2->id, "b2");
	// The last element ends its list with a null next, and a book without stores has a count of 0.
	EXPECT_EQ(b2->list.next, nullptr);
	EXPECT_EQ(b2->n_stores, 0u);
	// Tags are null for a book that has none, as the defaults test shows, so the pointer is
	// checked before its count is read.
	ASSERT_NE(b1->tags, nullptr);
	// The plain string "hot" becomes a list of one, so readers of the tree need no separate case
	// for it.
	ASSERT_EQ(b1->tags->n_tags, 1u);
	EXPECT_STREQ(DUX_TAGS(b1->tags)[0], "hot");
	ASSERT_EQ(b1->n_stores, 2u);
	const dux_conf_store *s1 = b1->stores.first;
	EXPECT_STREQ(s1->id, "s1");
	EXPECT_STREQ(s1->list.next->id, "s2");
	// Both names of a tag list are kept, in the order written.
	ASSERT_EQ(s1->tags->n_tags, 2u);
	EXPECT_STREQ(DUX_TAGS(s1->tags)[0], "fast");
	EXPECT_STREQ(DUX_TAGS(s1->tags)[1], "ssd");
	// Loading also reports at progress level how each tags setting was read. These texts carry the
	// position of the setting and are matched as part of the expected output, so rewording them in
	// the loader breaks this test.
	EXPECT_TRUE(l.log.contains(MSG_PROGRESS, "Single tag in book. at <input>:2\n"));
	EXPECT_TRUE(l.log.contains(MSG_PROGRESS, "List of tags in store. at <input>:3\n"));
	EXPECT_TRUE(
	    l.log.contains(MSG_PROGRESS, "load_tags: tags is single string. at <input>:2\n"));
	EXPECT_TRUE(l.log.contains(MSG_PROGRESS, "load_tags list. at <input>:3\n"));
}

// Gives each test a directory of its own for configuration files, since googletest builds a new
// fixture object for every test.
class DuxConfigFile : public ::testing::Test {
protected:
	duxtest::TempDir dir_{"dux_conf_file"};
	std::string Write(const std::string &name, const std::string &text)
	{
		std::string path = dir_.file(name);
		// The stream is a temporary, destroyed at the end of this statement. That flushes and
		// closes the file, so the text is on disk before the path is handed to the loader.
		std::ofstream(path) << text;
		return path;
	}
};

// Repeats a few kinds of error through dux_config_file(), where messages must carry the file's
// path in place of "<input>", and adds those that only files have: a missing file, a directory, an
// embedded NUL and an endless device.
TEST_F(DuxConfigFile, FilesAreReadAndNamedInMessages)
{
	const std::string good = Write("good.conf", OneStore("", "", ""));
	const std::string noenv = Write("noenv.conf", "x = 1;\n");
	const std::string broken = Write("broken.conf", "env = {\n id = ;\n};\n");
	const std::string badkey = Write("badkey.conf", OneStore("", "", "size = 5;"));
	// The 2^32 + 126 literal once more, to show that integers are read whole from a file as they
	// are from a string.
	const std::string wide =
	    Write("wide.conf", OneStore("", "database_readers = 4294967422;", ""));
	const std::string nul =
	    Write("nul.conf", std::string("env = {\n id = \"e\"; };\n\0\nx = 1;", 30));
	// Only the path is made; nothing is written there, so opening it fails.
	const std::string missing = dir_.file("missing.conf");
	// The expected messages contain paths known only at run time, hence strings built here and not
	// a constant table. An empty error means that the file must load. A syntax error reads "Config
	// file parse error" here but "Config parse error" for a text from a string.
	const struct {
		std::string path;
		std::string error;
	} cases[] = {
	    {good, ""},
	    {noenv, "Missing root group 'env' in " + noenv + "\n"},
	    {broken, "Config file parse error at " + broken + ":2\n"},
	    {badkey, "'size' expects string type at " + badkey + ":9\n"},
	    {wide, "'database_readers' too large at " + wide + ":6\n"},
	    {nul, "Config file parse error at " + nul + ":3\n"},
	    {missing, "Config file '" + missing + "' read error (No such file or directory)\n"},
	    {dir_.path(), "Config file '" + dir_.path() + "' read error (Is a directory)\n"},
	    // A file without end is read only up to its first NUL.
	    {"/dev/zero", "Config file parse error at /dev/zero:1\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		// A new log for each file, so that a message from one case cannot satisfy or spoil the
		// next.
		duxtest::MessageLog log;
		dux_conf_env *conf =
		    dux_config_file(duxtest::MessageLog::Callback, &log, c.path.c_str());
		if (c.error.empty()) {
			ASSERT_NE(conf, nullptr);
			// The tree is held by a plain pointer here, not by Loaded, and has to be freed by
			// hand. The free takes the address of the pointer and must set it to null, which the
			// next line checks.
			dux_config_free(&conf);
			EXPECT_EQ(conf, nullptr);
		} else {
			EXPECT_EQ(conf, nullptr);
			EXPECT_EQ(log.error(), c.error);
		}
	}
}

using DuxConfigDeathTest = ::testing::Test;

// Each EXPECT_DEATH runs its statement in a child process and matches the given word against what
// the child wrote to stderr, so the test itself survives all three. The suite name ends in
// DeathTest, which makes googletest run it ahead of ordinary suites.
TEST_F(DuxConfigDeathTest, MisuseIsABrokenInvariant)
{
	EXPECT_DEATH(dux_config_string(nullptr, nullptr, "env = { id = \"e\"; };"), "msg");
	duxtest::MessageLog log;
	// The callback is valid here, so the missing file name is the only broken precondition and the
	// word matched must be "filename".
	EXPECT_DEATH(dux_config_file(duxtest::MessageLog::Callback, &log, nullptr), "filename");
	// Value initialisation leaves every field zero, so the object carries no valid magic and the
	// free must stop before it releases anything. The object lives on the stack and was never
	// allocated by the loader.
	dux_conf_env fake{};
	dux_conf_env *p = &fake;
	EXPECT_DEATH(dux_config_free(&p), "magic");
}

}  // namespace
