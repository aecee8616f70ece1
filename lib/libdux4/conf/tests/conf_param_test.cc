// Every parameter of the three sections: key, field, type, default, limits, the values
// just outside them, a malformed text, and the flags that show and modify apply.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dux4/dux4l_conf.h"
#include "dux4driver.h"

namespace {

// Selects which of the three objects Subject creates and which family of library calls it uses.
// RowName also uses the value as an index into its prefix array, so the order env, book, store
// must stay the same in both places.
enum Sec { ENV, BOOK, STORE };
// Tells Holds and Raw how to read the bytes at a row's offset. The show test indexes its array of
// type names with it, so a new type needs a matching entry there, in the same position.
enum Ty { BYTES, UNS, DBL, BOOL, STR };

// An aggregate filled by position. The last two members have default initialisers, so a row that
// needs no preparation simply stops before them.
struct Row {
	Sec sec;
	const char *key;
	// Added to the start of the section's object to reach the field. The row's type must match the
	// field's real C type, or Holds and Raw would read the wrong width.
	size_t off;
	Ty type;
	// The tests act on H (show lists nothing), F (modify is refused) and X (modify reports that a
	// restart is needed).
	const char *flags;      // D, H, S, F, X as in the table; "" for none
	// Holds parses this in base 10 for byte sizes and counts, so it must be plain digits:
	// "4194304" works, while "4M" would be read as 4.
	const char *def;        // expected value after creation; nullptr: none (texts) or 0
	// Also the text given to modify, and the value put back before the malformed text is tried.
	const char *valid;      // accepted by set and validation (the minimum where there is one)
	const char *valid2;     // accepted as well (the maximum where there is one)
	// Set must accept this text, and only validation refuses it. A nullptr means the row has no
	// such limit and the step is skipped.
	const char *below;      // just below the minimum
	const char *below_err;  // validation error text for it
	const char *above;      // just above the maximum
	const char *above_err;
	// Unlike the two limits, this must fail in set itself, with the field left untouched. The text
	// rows have nullptr here.
	const char *bad;  // refused by set
	const char *bad_err;
	// Used where the limit of one parameter depends on another. For segments_minimum, a size of
	// 16T is 4294967296 pages of 4096 bytes; less the header page that leaves 4294967295, the
	// largest count the row tries.
	const char *prep_key = nullptr;  // set first, so that other checks do not interfere
	const char *prep_val = nullptr;
};

// Expands to the first three members of a Row. The key is the stringised field name, so this form
// fits only where the two are spelled the same.
#define E(f) ENV, #f, offsetof(dux4l_conf_env, f)
#define B(f) BOOK, #f, offsetof(dux4l_conf_book, f)
#define S(f) STORE, #f, offsetof(dux4l_conf_store, f)
// Row key differs from the field name: name both.
#define EK(k, f) ENV, k, offsetof(dux4l_conf_env, f)
#define BK(k, f) BOOK, k, offsetof(dux4l_conf_book, f)
#define SK(k, f) STORE, k, offsetof(dux4l_conf_store, f)

// BELOW, ABOVE, SHORT and LONG are found inside a validation message, where Bad wraps them. INVAL
// is the bare text returned by set and is compared without wrapping.
const char *const BELOW = "Value below minimum";
const char *const ABOVE = "Value above maximum";
const char *const INVAL = "Invalid value";
const char *const SHORT = "String too short";
const char *const LONG = "String too long";

// Limits sit exactly one step apart where the type allows it: banfile_size accepts 16k (16384) and
// refuses 16383, accepts 1G (1073741824) and refuses 1073741825. Keys must be unique within a
// section, because test names are built from them, and the row count is asserted at the end of the
// file.
const Row kRows[] = {
    // env
    {E(memcache_chunksize), BYTES, "", "4194304", "4k", "1T", "4095", BELOW, nullptr, nullptr, "4x",
     "Invalid suffix"},
    {E(debug_meta_min), BYTES, "HX", "0", "0", "1M", nullptr, nullptr, nullptr, nullptr, "x",
     "Invalid number"},
    {EK("varylib_tblsize", unused_varylib_tblsize), BYTES, "HX", "4096", "0", "1G", nullptr,
     nullptr, nullptr, nullptr, "", "Missing number"},
    {EK("force_values", unused_force_values), BOOL, "HX", "false", "TRUE", "False", nullptr,
     nullptr, nullptr, nullptr, "1", INVAL},
    {EK("banfile_filename", banfile_path), STR, "HF", nullptr, "/var/ban", "", nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {E(banfile_size), BYTES, "HF", "10485760", "16k", "1G", "16383", BELOW, "1073741825", ABOVE,
     "10Q", "Invalid suffix"},
    {EK("storage_statelog_path", statelog_path), STR, "F", "/var/lib/dux", "/tmp", "", nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {EK("require_all_devices", required_all), BOOL, "F", "false", "true", "false", nullptr, nullptr,
     nullptr, nullptr, "yes", INVAL},
    {E(default_subdivisions), UNS, "X", "1", "1", "4294967295", "0", BELOW, nullptr, nullptr, "1.5",
     INVAL},
    {E(default_reorder_interval), DBL, "X", "2", "0", "1e300", "-0.001", BELOW, nullptr, nullptr,
     "2s", "Invalid character"},
    {E(eviction_busy_promotion), UNS, "", "4", "0", "255", nullptr, nullptr, "256", ABOVE, "-1",
     "Value out of range"},
    {E(lru_linear_ordering), BOOL, "HX", "false", "true", "false", nullptr, nullptr, nullptr,
     nullptr, "on", INVAL},
    {EK("default_store_select", default_storeselect), STR, "F", "smooth", "size", "round robin",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {E(default_category), STR, "F", "*fail*", "*FAIL*", "", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {E(eviction_batch_size), UNS, "HX", "1", "1", "20", "0", BELOW, "21", ABOVE, "0x1g", INVAL},
    {E(bootstrap_quiet), UNS, "HX", "0", "0", "2", nullptr, nullptr, "3", ABOVE, "two", INVAL},
    {E(log_background_chunk_faults), BOOL, "", "false", "true", "false", nullptr, nullptr, nullptr,
     nullptr, "", INVAL},
    // book
    {B(id), STR, "DF", nullptr, "a", "abcdefghijklmnop", "", SHORT, "abcdefghijklmnopq", LONG,
     nullptr, nullptr},
    {BK("filename", path), STR, "DF", nullptr, "/", "/dev/shm/book", "", SHORT, nullptr, nullptr,
     nullptr, nullptr},
    {B(size), BYTES, "DF", "0", "1", "16T", "0", BELOW, nullptr, nullptr, "1 G x",
     "Invalid suffix"},
    {B(required), BOOL, "F", "false", "true", "false", nullptr, nullptr, nullptr, nullptr, "maybe",
     INVAL},
    {B(slots_max), UNS, "HX", "0", "0", "4294967295", nullptr, nullptr, nullptr, nullptr, "0x",
     INVAL},
    {B(banjournal_size), BYTES, "F", "10485760", "0", "1G", nullptr, nullptr, "1073741825", ABOVE,
     "-", "Invalid number"},
    {BK("slotjournal_percentage", slotjournal_pct), DBL, "F", "0.1", "0.0", "1.0", "-0.1", BELOW,
     "1.01", ABOVE, "0.1x", "Invalid character"},
    {BK("slotjournal_line_len", slotjournal_linelen), UNS, "F", "32768", "1", "4294967295", "0",
     BELOW, nullptr, nullptr, "2.000000", INVAL},
    {BK("slot_reserved_hugepages", slot_do_reserved_hugetlb), BOOL, "X", "false", "true", "false",
     nullptr, nullptr, nullptr, nullptr, "1", INVAL},
    {BK("slot_hugepages", slot_do_transparent_hugetlb), BOOL, "X", "false", "true", "false",
     nullptr, nullptr, nullptr, nullptr, "1", INVAL},
    {BK("quickslot_reserved_hugepages", qslot_do_reserved_hugetlb), BOOL, "X", "false", "true",
     "false", nullptr, nullptr, nullptr, nullptr, "1", INVAL},
    {BK("quickslot_hugepages", qslot_do_transparent_hugetlb), BOOL, "X", "false", "true", "false",
     nullptr, nullptr, nullptr, nullptr, "1", INVAL},
    {BK("reserved_hugepage_size", hugetlb_size), BYTES, "HX", "2097152", "4096", "16G", "4095",
     BELOW, "17179869185", ABOVE, "2M2", "Invalid suffix"},
    {B(qtag_key_bits), UNS, "X", "8", "0", "20", nullptr, nullptr, "21", ABOVE, "8 ", INVAL,
     "qtag_slot_bits", "0"},
    {B(qtag_slot_bits), UNS, "X", "7", "0", "20", nullptr, nullptr, "21", ABOVE, "4294967296",
     "Value out of range", "qtag_key_bits", "0"},
    {BK("slot_dirty_segment_size", slot_dirty_segsize), BYTES, "HX", "2097152", "512", "1G", "511",
     BELOW, nullptr, nullptr, "2mbx", "Invalid suffix"},
    {BK("quickslot_dirty_segment_size", qslot_dirty_segsize), BYTES, "HX", "524288", "512", "1G",
     "511", BELOW, nullptr, nullptr, "k", "Invalid number"},
    {B(aio_engine), STR, "X", "auto", "iouring", "CLASSIC", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {BK("slot_table_aio_requests", checkpoint_n_aio), UNS, "X", "128", "1", "65536", "0", BELOW,
     "65537", ABOVE, "1e3", INVAL},
    {BK("quickslot_table_aio_requests", unused_qslot_n_aio), UNS, "HX", "128", "1", "65536", "0",
     BELOW, "65537", ABOVE, "x", INVAL},
    {BK("slot_liberator_batch_size", liberator_batch_size), UNS, "X", "64", "1", "4294967295", "0",
     BELOW, nullptr, nullptr, "64k", INVAL},
    {BK("slot_reserve", liberator_goal), DBL, "X", "0.5", "0", "50", "-1e-9", BELOW, "50.000001",
     ABOVE, "1e999", "Number out of range"},
    {BK("slot_reserve_abs", liberator_goal_abs), UNS, "HX", "0", "0", "4294967295", nullptr,
     nullptr, nullptr, nullptr, "abc", INVAL},
    {BK("debug_alloc", alloc_dbg), BOOL, "X", "false", "true", "false", nullptr, nullptr, nullptr,
     nullptr, "no", INVAL},
    // store
    {S(id), STR, "DF", nullptr, "s", "s234567890123456", "", SHORT, "s2345678901234567", LONG,
     nullptr, nullptr},
    {SK("filename", path), STR, "DF", nullptr, "/", "/dev/shm/store", "", SHORT, nullptr, nullptr,
     nullptr, nullptr},
    {S(size), BYTES, "DF", "1073741824", "10M", "100T", "10485759", BELOW, nullptr, nullptr,
     "10M10", "Invalid suffix"},
    {S(required), BOOL, "F", "false", "true", "false", nullptr, nullptr, nullptr, nullptr, "t",
     INVAL},
    {SK("segment_size", segsize), BYTES, "F", "1073741824", "4096", "4G", "4095", BELOW,
     "4294967297", ABOVE, "1 GiB", "Invalid suffix"},
    {SK("reserve_minchunksize", reserve_chunksize), BYTES, "", "524288", "16k", "8M", "16383",
     BELOW, "8388609", ABOVE, "512kk", "Invalid suffix"},
    {S(reserve_size), BYTES, "X", "10737418240", "10G", "1P", "10737418239", BELOW, nullptr,
     nullptr, "10%", "Invalid suffix"},
    {S(alloc_chunksize), BYTES, "S", "2097152", "4k", "8m", "4095", BELOW, nullptr, nullptr,
     "9223372036854775808", "Value out of range"},
    {SK("segment_remap_threshold", remap_threshold), DBL, "X", "0.9", "0.0", "1.0", "-0.5", BELOW,
     "1.5", ABOVE, "0,9", "Invalid character"},
    // The largest count needs a store of as many pages behind its header page.
    {SK("segments_minimum", segments_min), UNS, "HX", "16", "2", "4294967295", "1", BELOW, nullptr,
     nullptr, "16.0", INVAL, "size", "16T"},
    {S(lru_painted), DBL, "", "0.33", "0", "1", "-0.01", BELOW, "1.01", ABOVE, "nan!",
     "Invalid character"},
    {S(aio_engine), STR, "X", "auto", "auto", "iouring", nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {S(aio_channels), UNS, "HX", "1", "1", "8", "0", BELOW, "9", ABOVE, "one", INVAL},
    {S(aio_requests), UNS, "X", "128", "1", "4294967295", "0", BELOW, nullptr, nullptr, "-5",
     "Value out of range"},
    {SK("aio_queue_length", aio_queuelen), UNS, "X", "256", "1", "4294967295", "0", BELOW, nullptr,
     nullptr, "0x1p4", INVAL},
    {SK("write_checksum", chksum_write), BOOL, "", "true", "false", "TRUE", nullptr, nullptr,
     nullptr, nullptr, "true ", INVAL},
    {SK("verify_checksum", chksum_verify), BOOL, "", "true", "false", "true", nullptr, nullptr,
     nullptr, nullptr, "0", INVAL},
    {SK("chksum_algorithm", chksum_algo), STR, "F", "xxh3", "crc32c", "CRC64", nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
};

// Returns false for a row with empty flags. Do not pass a NUL character, since strchr would find
// the terminator in every string.
bool Has(const Row &r, char flag)
{
	return strchr(r.flags, flag) != nullptr;
}

// One object of the row's section that validates at its defaults, inside a valid parent
// where the section needs one.
class Subject {
public:
	// `baseline` false leaves the object as created.
	explicit Subject(const Row &row, bool baseline = true) : row_(row)
	{
		// Just one of the three pointers is set and the others stay null, which is how the
		// destructor knows what to destroy. obj_ gets the same address, so field access needs no
		// switch on the section.
		switch (row.sec) {
		case ENV:
			env_ = DUX4L_conf_env();
			obj_ = env_;
			if (!baseline)
				break;
			// Part of the baseline only, so a Subject made with baseline false has no category
			// added.
			EXPECT_EQ(DUX4L_conf_category_add_default(env_), nullptr);
			break;
		case BOOK:
			// Created without a parent, so the book stands alone and the destructor destroys it
			// directly.
			book_ = DUX4L_conf_book(nullptr);
			obj_ = book_;
			if (!baseline)
				break;
			// A new book has no id or filename and a size of 0, which is below the minimum of 1,
			// so these three must be set before validation can pass.
			EXPECT_EQ(DUX4L_conf_book_set(log.target(), book_, "id", "b1"), nullptr);
			EXPECT_EQ(DUX4L_conf_book_set(log.target(), book_, "filename", "/x/b1"),
				  nullptr);
			EXPECT_EQ(DUX4L_conf_book_set(log.target(), book_, "size", "1G"), nullptr);
			break;
		case STORE:
			store_ = DUX4L_conf_store(nullptr);
			obj_ = store_;
			if (!baseline)
				break;
			// Only two values are needed here: the default store size of 1073741824 is already
			// above the 10M minimum.
			EXPECT_EQ(DUX4L_conf_store_set(log.target(), store_, "id", "s1"), nullptr);
			EXPECT_EQ(DUX4L_conf_store_set(log.target(), store_, "filename", "/x/s1"),
				  nullptr);
			break;
		}
	}
	~Subject()
	{
		// obj_ is only a second name for one of these objects and must not be destroyed as well.
		if (env_ != nullptr)
			DUX4L_conf_env_destroy(&env_);
		if (book_ != nullptr)
			DUX4L_conf_book_destroy(&book_);
		if (store_ != nullptr)
			DUX4L_conf_store_destroy(&store_);
	}

	// Returns nullptr on success, otherwise the library's error text. A nullptr text asks for the
	// default value.
	const char *Set(const char *key, const char *text)
	{
		switch (row_.sec) {
		case ENV: return DUX4L_conf_env_set(log.target(), env_, key, text);
		case BOOK: return DUX4L_conf_book_set(log.target(), book_, key, text);
		case STORE: return DUX4L_conf_store_set(log.target(), store_, key, text);
		}
		// Follows a switch that covers all sections. Being non-null, it would count as an error if
		// a new section were added without a case.
		return "?";
	}
	const char *Set(const char *text) { return Set(row_.key, text); }

	// "" when valid, else the last error message.
	std::string Validate()
	{
		// Earlier set calls write to the same log, so it is emptied to make the error count below
		// cover this validation alone.
		log.clear();
		int rc = -1;
		switch (row_.sec) {
		case ENV: rc = DUX4L_conf_env_validate(log.target(), env_); break;
		case BOOK: rc = DUX4L_conf_book_validate(log.target(), book_); break;
		case STORE: rc = DUX4L_conf_store_validate(log.target(), store_); break;
		}
		if (rc == 0)
			return "";
		// A failure must return exactly -1 and log exactly one error. A test value that breaks two
		// checks at once therefore fails here, which is what the preparation values in the table
		// prevent.
		EXPECT_EQ(rc, -1);
		std::vector<std::string> errors = log.lines(MSG_ERR);
		EXPECT_EQ(errors.size(), 1u);
		// The placeholder avoids asking an empty log for its last message, and it matches no
		// expected text.
		return errors.empty() ? "?" : log.last().text;
	}

	// Always works on the row's own key. The restart result comes back through the pointer,
	// separately from the error text.
	const char *Modify(const char *text, unsigned *restart)
	{
		switch (row_.sec) {
		case ENV: return DUX4L_conf_env_modify(log.target(), env_, row_.key, text, restart);
		case BOOK:
			return DUX4L_conf_book_modify(log.target(), book_, row_.key, text, restart);
		case STORE:
			return DUX4L_conf_store_modify(log.target(), store_, row_.key, text,
						       restart);
		}
		return "?";
	}

	// Lines show lists for exactly this key.
	std::vector<std::string> Show()
	{
		std::vector<std::string> lines;
		zsb line, val;
		// Both buffers start with no storage and grow as needed. They are handed to the library,
		// which passes the line buffer to the callback.
		ZSB_new(&line, nullptr, 0, ZSB_GROWABLE);
		ZSB_new(&val, nullptr, 0, ZSB_GROWABLE);
		// The lambda captures nothing so that it can convert to a plain function pointer; the
		// vector travels through the user argument instead.
		auto cb = [](void *u, zsb *l) -> int {
			EXPECT_EQ(ZSB_finish(l), 0);
			// push_back makes a std::string copy, so the collected lines stay valid after the
			// buffer is reused or deleted.
			static_cast<std::vector<std::string> *>(u)->push_back(ZSB_data(l));
			return 1;
		};
		int n = -1;
		switch (row_.sec) {
		case ENV:
			n = DUX4L_conf_env_show(env_, &line, &val, row_.key, 0, cb, &lines);
			break;
		case BOOK:
			n = DUX4L_conf_book_show(book_, &line, &val, row_.key, 0, cb, &lines);
			break;
		case STORE:
			n = DUX4L_conf_store_show(store_, &line, &val, row_.key, 0, cb, &lines);
			break;
		}
		// The return value of show must equal the number of lines the callback received.
		EXPECT_EQ(n, (int)lines.size());
		ZSB_delete(&line);
		ZSB_delete(&val);
		return lines;
	}

	// The field's value compared with the text it should hold.
	::testing::AssertionResult Holds(const char *expected) const
	{
		// The offset counts bytes, so the object is treated as a char pointer before adding it.
		// The casts below rely on row_.type being right.
		const char *f = (const char *)obj_ + row_.off;
		std::string have;
		bool same = false;
		switch (row_.type) {
		case BYTES: {
			size_t v = *(const size_t *)f;
			have = std::to_string(v);
			// The expected text is parsed and printed again, so both sides are compared as decimal
			// strings. With no expected text the field must be 0.
			same = expected != nullptr
				   ? std::to_string(strtoull(expected, nullptr, 10)) == have
				   : v == 0;
			break;
		}
		case UNS: {
			unsigned v = *(const unsigned *)f;
			have = std::to_string(v);
			same = expected != nullptr
				   ? std::to_string(strtoul(expected, nullptr, 10)) == have
				   : v == 0;
			break;
		}
		case DBL: {
			double v = *(const double *)f;
			have = std::to_string(v);
			// An exact comparison is intended: a default such as "0.1" must be the very double
			// that strtod gives for that text.
			same = v == (expected != nullptr ? strtod(expected, nullptr) : 0.0);
			break;
		}
		case BOOL: {
			int v = *(const int *)f;
			have = std::to_string(v);
			// The flag is stored as an int. True must be exactly 1, and any other expected text,
			// or none, demands 0.
			same = (expected != nullptr && strcasecmp(expected, "true") == 0) ? v == 1
											  : v == 0;
			break;
		}
		case STR: {
			// The field holds a pointer to the text, so its address is a pointer to a pointer. A
			// null pointer and an empty string count as different values.
			const char *v = *(char *const *)f;
			have = v != nullptr ? v : "(none)";
			same = (v == nullptr && expected == nullptr) ||
			       (v != nullptr && expected != nullptr && strcmp(v, expected) == 0);
			break;
		}
		}
		if (same)
			return ::testing::AssertionSuccess();
		// Returning a result object instead of a bool lets EXPECT_TRUE print the key with the held
		// and expected values.
		return ::testing::AssertionFailure()
		       << row_.key << " holds " << have << ", expected "
		       << (expected ? expected : "(none)");
	}

	// The field's bytes (a text field's text).
	std::string Raw() const
	{
		// The length is passed explicitly because numbers usually contain zero bytes, which would
		// otherwise cut the string short. Texts are compared by content, so a new copy of the same
		// text counts as unchanged.
		const char *f = (const char *)obj_ + row_.off;
		switch (row_.type) {
		case BYTES: return std::string(f, sizeof(size_t));
		case UNS: return std::string(f, sizeof(unsigned));
		case DBL: return std::string(f, sizeof(double));
		case BOOL: return std::string(f, sizeof(int));
		case STR: return *(char *const *)f != nullptr ? *(char *const *)f : "(none)";
		}
		return "";
	}

	dux4test::MessageLog log;

private:
	// A reference, not a copy, so the row must outlive the Subject. The tests pass GetParam(),
	// which lives for the whole test.
	const Row &row_;
	dux4l_conf_env *env_ = nullptr;
	dux4l_conf_book *book_ = nullptr;
	dux4l_conf_store *store_ = nullptr;
	void *obj_ = nullptr;
};

// GoogleTest finds this by argument type and prints the key in failures instead of a dump of the
// struct's bytes.
void PrintTo(const Row &r, std::ostream *os)
{
	*os << r.key;
}

// Holds no state: each test builds its own Subject, so values set for one row cannot reach
// another.
class Dux4ConfParam : public ::testing::TestWithParam<Row> {};

// Builds the full validation message, for example: Bad parameter 'banfile_size' (Value below
// minimum). It names the key, not the struct field.
std::string Bad(const Row &r, const char *err)
{
	return std::string("Bad parameter '") + r.key + "' (" + err + ")";
}

// One Subject goes through all the values in turn, so each step starts from what the last one
// left. ASSERT guards the set calls because later checks mean nothing if the value never arrived.
TEST_P(Dux4ConfParam, DefaultLimitsAndMalformedText)
{
	const Row &r = GetParam();
	// Uses a separate object without the baseline, since the baseline overwrites id, filename and
	// size, whose defaults are checked here too.
	EXPECT_TRUE(Subject(r, false).Holds(r.def));
	Subject s(r);
	if (r.prep_key != nullptr) {
		ASSERT_EQ(s.Set(r.prep_key, r.prep_val), nullptr);
	}
	// Runs after the preparation value is set, so it also proves that this value is valid together
	// with the remaining defaults.
	EXPECT_EQ(s.Validate(), "") << "defaults of " << r.key;

	// Both ends of the range are validated, so a limit that wrongly excludes its own boundary
	// value shows up here.
	for (const char *ok : {r.valid, r.valid2}) {
		ASSERT_EQ(s.Set(ok), nullptr) << r.key << " = " << ok;
		EXPECT_EQ(s.Validate(), "") << r.key << " = " << ok;
	}

	// Set and validation split the work: for eviction_batch_size, set takes "0" and validation
	// then refuses it, while "0x1g" is already refused by set.
	if (r.below != nullptr) {
		ASSERT_EQ(s.Set(r.below), nullptr) << r.key << " = " << r.below;
		EXPECT_EQ(s.Validate(), Bad(r, r.below_err));
	}
	// Replaces the too small value directly. Validation looks at the current value, so only the
	// upper limit is reported.
	if (r.above != nullptr) {
		ASSERT_EQ(s.Set(r.above), nullptr) << r.key << " = " << r.above;
		EXPECT_EQ(s.Validate(), Bad(r, r.above_err));
	}

	// A refused text leaves the field as it was.
	ASSERT_EQ(s.Set(r.valid), nullptr);
	if (r.bad != nullptr) {
		// Taken after the valid value was restored, so the comparison below starts from a known
		// good state and not from the out-of-range one.
		std::string before = s.Raw();
		const char *err = s.Set(r.bad);
		ASSERT_NE(err, nullptr) << r.key << " = '" << r.bad << "'";
		EXPECT_STREQ(err, r.bad_err) << r.key << " = '" << r.bad << "'";
		EXPECT_EQ(s.Raw(), before) << r.key;
	}

	// The key is found in any case; a NULL text puts back the default.
	std::string upper = r.key;
	// The cast matters because toupper is undefined for negative char values.
	for (char &c : upper)
		c = (char)toupper((unsigned char)c);
	// The field holds the row's first valid value at this point, so banfile_size, for example,
	// must go from 16k back to 10485760.
	ASSERT_EQ(s.Set(upper.c_str(), nullptr), nullptr);
	EXPECT_TRUE(s.Holds(r.def));
}

TEST_P(Dux4ConfParam, FlagsDecideShowAndModify)
{
	const Row &r = GetParam();
	Subject s(r);
	std::vector<std::string> shown = s.Show();
	// The id rows carry no H flag, yet show is expected to list no line for them, hence the extra
	// test on the key.
	if (Has(r, 'H') || strcmp(r.key, "id") == 0) {
		EXPECT_TRUE(shown.empty()) << r.key;
	} else {
		// Indexed by Ty, so the order must follow that enum. The shown line has to contain the
		// name in brackets, such as [bytes].
		static const char *const names[] = {"bytes", "unsigned", "double", "bool",
						    "string"};
		ASSERT_EQ(shown.size(), 1u) << r.key;
		EXPECT_NE(shown[0].find(std::string("[") + names[r.type] + "]"), std::string::npos)
		    << shown[0];
	}

	// Seeded with a value that is neither 0 nor 1, so a modify call that never writes the result
	// fails the checks below.
	unsigned restart = 7;
	std::string before = s.Raw();
	const char *err = s.Modify(r.valid, &restart);
	// A refused change must also clear the restart result and leave the field's bytes as they
	// were.
	if (Has(r, 'F')) {
		EXPECT_STREQ(err, "Parameter cannot be modified") << r.key;
		EXPECT_EQ(restart, 0u);
		EXPECT_EQ(s.Raw(), before);
	} else {
		EXPECT_EQ(err, nullptr) << r.key;
		// Success alone does not tell whether the change needs a restart; that is reported here as
		// 1 for X rows and 0 for the rest.
		EXPECT_EQ(restart, Has(r, 'X') ? 1u : 0u) << r.key;
	}
}

// The section prefix keeps names unique, as GoogleTest requires: book and store both have a key
// "size", giving book_size and store_size. Keys may hold only letters, digits and underscores.
std::string RowName(const ::testing::TestParamInfo<Row> &info)
{
	static const char *const secs[] = {"env", "book", "store"};
	return std::string(secs[info.param.sec]) + "_" + info.param.key;
}

// Runs both parameterised tests once per row, so 59 rows give 118 tests. The rows are copied, but
// their texts are string literals and stay valid.
INSTANTIATE_TEST_SUITE_P(All59, Dux4ConfParam, ::testing::ValuesIn(kRows), RowName);

TEST(Dux4ConfParamTable, HasFiftyNineRowsAndUnknownKeysAreRefused)
{
	// Ties the table to the library's own count: a parameter added on one side only makes one of
	// these two checks fail.
	EXPECT_EQ(sizeof kRows / sizeof kRows[0], 59u);
	EXPECT_EQ(dux4l_param__MAX, 59);
	dux4test::MessageLog log;
	// Here the objects form a chain, env to book to store, unlike the standalone ones in Subject.
	dux4l_conf_env *env = DUX4L_conf_env();
	dux4l_conf_book *book = DUX4L_conf_book(env);
	dux4l_conf_store *store = DUX4L_conf_store(book);
	// Keys are per section, and fields are not keys.
	EXPECT_STREQ(DUX4L_conf_env_set(log.target(), env, "size", "1G"), "Unknown parameter");
	// A valid key, but of the store section, so the book must refuse it.
	EXPECT_STREQ(DUX4L_conf_book_set(log.target(), book, "segment_size", "1G"),
		     "Unknown parameter");
	// The name of the struct field behind the key segment_size. The same goes for liberator_goal
	// below, whose key is slot_reserve.
	EXPECT_STREQ(DUX4L_conf_store_set(log.target(), store, "segsize", "1G"),
		     "Unknown parameter");
	EXPECT_STREQ(DUX4L_conf_book_set(log.target(), book, "liberator_goal", "1"),
		     "Unknown parameter");
	// The only destroy call in this test: the book was created under this env and the store under
	// that book.
	DUX4L_conf_env_destroy(&env);
}

}  // namespace
