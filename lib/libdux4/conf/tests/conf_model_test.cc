// The configuration objects: conversions, ids, whole-object validation, copies, categories
// and the named choices.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dux4/dux4l_choice.h"
#include "dux4/dux4l_conf.h"
#include "dux4driver.h"

namespace {

// Gives each test a fresh environment and destroys it afterwards. Objects made by Book and Store
// hang in the tree below env_ and are not destroyed by the tests, while objects created with a
// nullptr parent stand alone and must be destroyed by the test itself.
class Dux4ConfModel : public ::testing::Test {
protected:
	void SetUp() override { env_ = DUX4L_conf_env(); }
	void TearDown() override
	{
		if (env_ != nullptr)
			DUX4L_conf_env_destroy(&env_);
	}
	// Adds a book with an id, a filename and a size, which is what it needs to pass validation.
	// The setters return nullptr on success and an error text otherwise. The filename is derived
	// from the id because message labels show both, as in [book,"b",/x/b]. EXPECT is used because
	// ASSERT cannot stand in a function that returns a value.
	dux4l_conf_book *Book(const char *id)
	{
		dux4l_conf_book *b = DUX4L_conf_book(env_);
		EXPECT_EQ(DUX4L_conf_book_set(log.target(), b, "id", id), nullptr);
		EXPECT_EQ(DUX4L_conf_book_set(log.target(), b, "filename",
					      (std::string("/x/") + id).c_str()),
			  nullptr);
		EXPECT_EQ(DUX4L_conf_book_set(log.target(), b, "size", "1G"), nullptr);
		return b;
	}
	// Adds a store below the given book. The size is left at its default, which is valid, so tests
	// set only the parameter they are about.
	dux4l_conf_store *Store(dux4l_conf_book *b, const char *id)
	{
		dux4l_conf_store *s = DUX4L_conf_store(b);
		EXPECT_EQ(DUX4L_conf_store_set(log.target(), s, "id", id), nullptr);
		EXPECT_EQ(DUX4L_conf_store_set(log.target(), s, "filename",
					       (std::string("/x/") + id).c_str()),
			  nullptr);
		return s;
	}
	// The single error line of a failed env validation.
	std::string EnvError()
	{
		log.clear();
		EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env_), -1);
		std::vector<std::string> e = log.lines(MSG_ERR);
		EXPECT_EQ(e.size(), 1u);
		// The guard keeps an unexpected success from indexing an empty vector; the caller's
		// comparison then fails on an empty string.
		return e.empty() ? "" : e[0];
	}

	dux4test::MessageLog log;
	dux4l_conf_env *env_;
};

// Base zero means that a 0x prefix selects hex and a leading 0 octal, so "010" is 8 and "09" is
// invalid because 9 is no octal digit. Empty text counts as 0, and leading blanks and a plus sign
// are accepted. A number too large for 64 bits is reported as invalid, not as out of range.
TEST_F(Dux4ConfModel, UnsignedTextsConvertInBaseZero)
{
	dux4l_conf_book *b = Book("b");
	struct {
		const char *text;
		unsigned value;
	} ok[] = {{"", 0},   {"0x20", 32}, {"010", 8},
		  {" 7", 7}, {"+9", 9},    {"4294967295", 4294967295u}};
	for (auto &c : ok) {
		ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "slots_max", c.text), nullptr)
		    << c.text;
		EXPECT_EQ(b->slots_max, c.value) << c.text;
	}
	EXPECT_STREQ(DUX4L_conf_book_set(log.target(), b, "slots_max", "-1"), "Value out of range");
	EXPECT_STREQ(DUX4L_conf_book_set(log.target(), b, "slots_max", "12abc"), "Invalid value");
	EXPECT_STREQ(DUX4L_conf_book_set(log.target(), b, "slots_max", "09"), "Invalid value");
	EXPECT_STREQ(DUX4L_conf_book_set(log.target(), b, "slots_max", "99999999999999999999"),
		     "Invalid value");
	// None of the refused texts above has touched the field, which still holds the last accepted
	// value.
	EXPECT_EQ(b->slots_max, 4294967295u);
}

// The conversion negates modulo 2^64, so a negative text may come back as any value; each
// is out of range whatever it wraps to. Minus zero is zero.
TEST_F(Dux4ConfModel, NegativeUnsignedTextsAreOutOfRange)
{
	dux4l_conf_book *b = Book("b");
	const struct {
		const char *text;
		const char *err;  // nullptr: accepted as 0
	} cases[] = {
	    {"-1", "Value out of range"},
	    {"-18446744073709551615", "Value out of range"},  // wraps to 1
	    {"-18446744073709551614", "Value out of range"},  // wraps to 2
	    {"-18446744069414584321", "Value out of range"},  // wraps to 4294967295
	    {"-18446744069414584320", "Value out of range"},  // wraps to 4294967296
	    {" \t-7", "Value out of range"},
	    {"-0x1", "Value out of range"},
	    {"-18446744073709551616", "Invalid value"},  // beyond the conversion
	    {"-0", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// Set anew for each case so that a write can be told from no write: an accepted "-0" must
		// turn 77 into 0, and a refused text must leave 77.
		ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "slots_max", "77"), nullptr);
		const char *err = DUX4L_conf_book_set(log.target(), b, "slots_max", c.text);
		if (c.err == nullptr) {
			EXPECT_EQ(err, nullptr);
			EXPECT_EQ(b->slots_max, 0u);
		} else {
			EXPECT_STREQ(err, c.err);
			EXPECT_EQ(b->slots_max, 77u) << "a refused text leaves the value";
		}
	}
}

// The setter takes any of these ids without complaint, and the rules are applied only by
// validation. The long id has 17 letters. The bytes of the UTF-8 letter in "caf\xc3\xa9" are not
// accepted as letters.
TEST_F(Dux4ConfModel, IdsAreALetterThenLettersDigitsDashAndUnderscore)
{
	struct {
		const char *id;
		const char *err;  // nullptr: valid
	} cases[] = {{"ab-c_d", nullptr},
		     {"Z9", nullptr},
		     {"9abc", "Illegal character"},
		     {"a.b", "Illegal character"},
		     {"_a", "Illegal character"},
		     {"a b", "Illegal character"},
		     {"caf\xc3\xa9", "Illegal character"},
		     {"abcdefghijklmnopq", "String too long"},
		     {"", "String too short"}};
	for (auto &c : cases) {
		// Each case gets a store without a book, so no environment frees it and it is destroyed at
		// the end of the loop, which also sets the pointer to null.
		dux4l_conf_store *s = DUX4L_conf_store(nullptr);
		ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "id", c.id), nullptr);
		ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "filename", "/x"), nullptr);
		log.clear();
		int rc = DUX4L_conf_store_validate(log.target(), s);
		if (c.err == nullptr) {
			EXPECT_EQ(rc, 0) << c.id;
		} else {
			EXPECT_EQ(rc, -1) << c.id;
			EXPECT_EQ(log.last().text,
				  std::string("Bad parameter 'id' (") + c.err + ")")
			    << c.id;
		}
		DUX4L_conf_store_destroy(&s);
		EXPECT_EQ(s, nullptr);
	}
}

// Setting and validating are separate steps. The setter only converts the text, 12 * 1024 = 12288,
// and succeeds, while the lower limit is applied by validation. A value can therefore be present
// in the object without being valid.
TEST_F(Dux4ConfModel, SmallStoreSizeIsSetButNotValid)
{
	dux4l_conf_store *s = Store(Book("b"), "s");
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "size", "12k"), nullptr);
	EXPECT_EQ(s->size, 12288u);
	log.clear();
	EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), -1);
	EXPECT_EQ(log.lines(MSG_ERR),
		  std::vector<std::string>{
		      "[store,\"s\",/x/s] Bad parameter 'size' (Value below minimum)"});
}

// The sixteen stores are valid one by one, so the failure comes from counting them. It is reported
// under the book's label, not under that of the seventeenth store.
TEST_F(Dux4ConfModel, SixteenStoresFitABookTheSeventeenthDoesNot)
{
	dux4l_conf_book *b = Book("b");
	for (int i = 1; i <= 16; i++)
		Store(b, ("s" + std::to_string(i)).c_str());
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), 0);
	Store(b, "s17");
	log.clear();
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), -1);
	EXPECT_EQ(log.lines(MSG_ERR),
		  std::vector<std::string>{"[book,\"b\",/x/b] Too many stores configured"});
}

// The limit applies to the two values together: 12 + 8 = 20 is accepted and 12 + 9 = 21 is not,
// although each is allowed on its own up to 20. The message names both parameters because either
// can be lowered.
TEST_F(Dux4ConfModel, QtagBitSumIsLimited)
{
	dux4l_conf_book *b = Book("b");
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "qtag_key_bits", "12"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "qtag_slot_bits", "8"), nullptr);
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), 0);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "qtag_slot_bits", "9"), nullptr);
	log.clear();
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), -1);
	EXPECT_EQ(log.last().text, "The sum of `qtag_key_bits` and `qtag_slot_bits` exceeds 20");
}

TEST_F(Dux4ConfModel, BooksAndStoresShareOneCaseInsensitiveNameSpace)
{
	// The default tree would list "s1" and "S1" as the same name, so the loader says so.
	dux4l_conf_env *env = DUX4L_conf_string(log.target(), R"(env = { books = (
		{ id = "alpha"; stores = ( { id = "s1"; } ); },
		{ id = "beta"; stores = ( { id = "S1"; } ); } ); };)");
	EXPECT_EQ(env, nullptr);
	EXPECT_EQ(log.last().text, "Failed to create default category (Duplicate entry)");

	// With the two stores in two leaves, validation finds the clash.
	env = DUX4L_conf_string(log.target(), R"(env = { books = (
		{ id = "alpha"; filename = "/x/a"; size = "1G"; stores = ( { id = "s1"; filename = "/x/1"; } ); },
		{ id = "beta"; filename = "/x/b"; size = "1G"; stores = ( { id = "S1"; filename = "/x/2"; } ); } );
		categories = { a = { *stores* = "s1"; }; b = { *stores* = "S1"; }; }; };)");
	// This tree is separate from the env_ of the fixture, so the test destroys it by hand.
	ASSERT_NE(env, nullptr);
	log.clear();
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env), -1);
	EXPECT_EQ(log.lines(MSG_ERR), std::vector<std::string>{"[env] Duplicate ID 's1'"});
	DUX4L_conf_env_destroy(&env);

	// A store may not take its own book's name either.
	Store(Book("one"), "ONE");
	// A single store cannot clash within the category, so building the default tree succeeds and
	// the clash with the book's id is left for validation to find.
	ASSERT_EQ(DUX4L_conf_category_add_default(env_), nullptr);
	// As with 's1' above, the message shows the spelling of the object that came first, here the
	// book.
	EXPECT_EQ(EnvError(), "[env] Duplicate ID 'one'");
}

// A value above this maximum is not an error: the setter returns success, stores 8m (8388608) and
// leaves a warning with the original number. Validation then passes, unlike with the limits that
// make it fail.
TEST_F(Dux4ConfModel, SoftMaximumIsClampedWhenSet)
{
	dux4l_conf_store *s = Store(Book("b"), "s");
	log.clear();
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "alloc_chunksize", "16m"), nullptr);
	EXPECT_EQ(s->alloc_chunksize, 8388608u);
	EXPECT_EQ(log.lines(MSG_WARN),
		  std::vector<std::string>{
		      "[store,\"s\",/x/s] Parameter 'alloc_chunksize' value 16777216 "
		      "exceeds maximum of 8m, reducing to 8m"});
	EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), 0);

	// A value that came in past the set (a copy of an old tree) is clamped by the fixup.
	s->alloc_chunksize = 9u << 20;
	log.clear();
	// Called on the environment, the fixup reaches down to the stores of its books. 9u << 20 is
	// 9m, so the store is reduced to 8m with one more warning.
	DUX4L_conf_env_fixup(log.target(), env_);
	EXPECT_EQ(s->alloc_chunksize, 8388608u);
	EXPECT_EQ(log.lines(MSG_WARN).size(), 1u);
}

// The soft maximum itself is kept without a word; one byte past it is clamped.
TEST_F(Dux4ConfModel, SoftMaximumAtItsLimitAndOnePast)
{
	const struct {
		const char *text;
		size_t stored;
		const char *warning;  // nullptr: none
	} cases[] = {
	    {"8m", 8388608, nullptr},
	    {"8388607", 8388607, nullptr},
	    {"8388609", 8388608,
	     "[store,\"s\",/x/s] Parameter 'alloc_chunksize' value 8388609 exceeds maximum of 8m, "
	     "reducing to 8m"},
	};
	dux4l_conf_store *s = Store(Book("b"), "s");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		log.clear();
		ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "alloc_chunksize", c.text),
			  nullptr);
		EXPECT_EQ(s->alloc_chunksize, c.stored);
		// Stays empty when no warning is expected, so the comparison also proves that nothing was
		// logged.
		std::vector<std::string> want;
		if (c.warning != nullptr)
			want.push_back(c.warning);
		EXPECT_EQ(log.lines(MSG_WARN), want);
		EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), 0);
	}
}

// A store keeps its book's id in id_pfx and derives fullid from it. fullid is null as long as the
// store has no id, is the bare id while the book has none, and "bk.st" once both are set. Setting
// the book's id has to update the stores that already exist, or their full ids would keep the old
// name. Keys are matched without regard to case, as "ID" shows.
TEST_F(Dux4ConfModel, RenamingABookRenamesItsStoresFullIds)
{
	dux4l_conf_book *b = DUX4L_conf_book(env_);
	dux4l_conf_store *s = DUX4L_conf_store(b);
	EXPECT_EQ(s->id_pfx, nullptr);
	EXPECT_EQ(s->fullid, nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "id", "st"), nullptr);
	EXPECT_STREQ(s->fullid, "st");
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "ID", "bk"), nullptr);
	EXPECT_STREQ(s->id_pfx, "bk");
	EXPECT_STREQ(s->fullid, "bk.st");
	// A store created after the book was named takes the prefix at once, but has no full id until
	// it gets an id of its own.
	dux4l_conf_store *later = DUX4L_conf_store(b);
	EXPECT_STREQ(later->id_pfx, "bk");
	EXPECT_EQ(later->fullid, nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "id", "other"), nullptr);
	EXPECT_STREQ(s->fullid, "other.st");
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "id", nullptr), nullptr);
	EXPECT_EQ(s->fullid, nullptr);
}

// Takes one environment from empty to valid. Each call of EnvError expects the fault that stands
// at that point, and the statements after it mend that fault or put the next one in its place.
TEST_F(Dux4ConfModel, EnvValidationOrder)
{
	// No tree at all.
	EXPECT_EQ(EnvError(), "[env] No categories defined");

	ASSERT_EQ(DUX4L_conf_category_add(env_, "", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add(env_, "leaf", 2, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	// "default" is a name the parser knows, but it is not allowed as the environment's own
	// default, so the message says "Invalid". The unknown name "fastest" below gets "Unknown"
	// instead.
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_store_select", "default"),
		  nullptr);
	EXPECT_EQ(EnvError(),
		  "[env] Bad parameter 'default_store_select' (Invalid store selection algorithm)");
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_store_select", "fastest"),
		  nullptr);
	EXPECT_EQ(EnvError(),
		  "[env] Bad parameter 'default_store_select' (Unknown store selection algorithm)");
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_store_select", "Available"),
		  nullptr);

	// Creating a store does not list it in a category. Both steps are needed, and the category is
	// found as "LEAF" although it was added as "leaf".
	Store(Book("b"), "s");
	EXPECT_EQ(EnvError(), "[env] Store 's' not listed in any category");
	ASSERT_EQ(DUX4L_conf_category_add_store(env_, "LEAF", "s"), nullptr);

	// The empty path names the root, which has the child "leaf" here and so cannot be the default.
	// In a tree that consists of the root alone, the same value is valid.
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_category", ""), nullptr);
	EXPECT_EQ(EnvError(),
		  "[env] Bad parameter 'default_category' (Category is not a leaf node)");
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_category", "leaf.x"), nullptr);
	EXPECT_EQ(EnvError(), "[env] Bad parameter 'default_category' (Unknown category)");
	// "*fail*" is accepted although no category has that name. Both it and category names match in
	// any case.
	for (const char *ok : {"Leaf", "*FAIL*"}) {
		ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_category", ok), nullptr);
		EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env_), 0) << ok;
	}
}

// Every parameter starts out of its limits; each validation must name the first one in the
// object's checking order, which is then mended, until the checks after the parameters
// (engine, checksum, store selection, qtag bit sum, stores of a book) come in turn.
struct OrderStep {
	const char *key;
	// Must be a text the setter accepts and validation refuses. A text that the setter already
	// rejects would end the helper, and one that it silently reduces to a maximum would never be
	// reported.
	const char *bad;
	const char *good;
	std::string err;  // the reported text once every earlier step is mended
};

// Sets all the bad values first, then validates once per step and mends the parameter just
// reported. Because the later faults are still present each time, exactly one error with the
// expected text proves both the order and that validation stops at the first fault. Validation is
// not run again after the last step; that is left to the caller. A failed ASSERT leaves only this
// helper, not the calling test.
template <class Obj>
void ExpectCheckingOrder(dux4test::MessageLog &log, Obj *obj,
			 const char *(*set)(const dux4l_msgtarget *, Obj *, const char *,
					    const char *),
			 int (*validate)(const dux4l_msgtarget *, const Obj *),
			 const std::vector<OrderStep> &steps)
{
	for (const OrderStep &s : steps)
		ASSERT_EQ(set(log.target(), obj, s.key, s.bad), nullptr) << s.key;
	for (const OrderStep &s : steps) {
		log.clear();
		EXPECT_EQ(validate(log.target(), obj), -1) << s.key;
		ASSERT_EQ(log.lines(MSG_ERR).size(), 1u) << s.key;
		EXPECT_EQ(log.last().text, s.err) << s.key;
		ASSERT_EQ(set(log.target(), obj, s.key, s.good), nullptr) << s.key;
	}
}

// Builds the message text validation uses for a parameter, without the label, to be compared with
// the text of a logged message.
std::string BadParam(const char *key, const char *err)
{
	return std::string("Bad parameter '") + key + "' (" + err + ")";
}

TEST_F(Dux4ConfModel, ParametersAreCheckedInTheirOrder)
{
	// Short names for the three reasons that keep coming back in the tables below.
	const char *lo = "Value below minimum", *hi = "Value above maximum",
		   *shrt = "String too short";
	dux4l_conf_store *s = DUX4L_conf_store(nullptr);
	// The table is the checking order for a store, so a new parameter belongs at the place where
	// validation looks at it. The last two entries are names rather than numbers and are looked at
	// after the numeric limits.
	ExpectCheckingOrder<dux4l_conf_store>(
	    log, s, DUX4L_conf_store_set, DUX4L_conf_store_validate,
	    {{"id", "", "s", BadParam("id", shrt)},
	     {"filename", "", "/x/s", BadParam("filename", shrt)},
	     {"size", "1k", "1G", BadParam("size", lo)},
	     {"segment_size", "5G", "1G", BadParam("segment_size", hi)},
	     {"reserve_minchunksize", "1k", "512k", BadParam("reserve_minchunksize", lo)},
	     {"reserve_size", "1G", "10G", BadParam("reserve_size", lo)},
	     {"alloc_chunksize", "1k", "2M", BadParam("alloc_chunksize", lo)},
	     {"segment_remap_threshold", "2", "0.9", BadParam("segment_remap_threshold", hi)},
	     {"segments_minimum", "1", "16", BadParam("segments_minimum", lo)},
	     {"lru_painted", "2", "0.33", BadParam("lru_painted", hi)},
	     {"aio_channels", "9", "1", BadParam("aio_channels", hi)},
	     {"aio_requests", "0", "128", BadParam("aio_requests", lo)},
	     {"aio_queue_length", "0", "256", BadParam("aio_queue_length", lo)},
	     {"aio_engine", "turbo", "auto", BadParam("aio_engine", "Unknown engine")},
	     {"chksum_algorithm", "md5", "xxh3",
	      BadParam("chksum_algorithm", "Invalid algorithm")}});
	// All entries are mended by now, so a remaining error would point to a check that the table
	// does not list.
	EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), 0);
	DUX4L_conf_store_destroy(&s);

	dux4l_conf_book *b = DUX4L_conf_book(nullptr);
	// Left without id and filename, so it is invalid during all the book steps below. Each step
	// still sees one error, the book's own, which shows that stores are looked at only after the
	// book itself.
	dux4l_conf_store *bad_store = DUX4L_conf_store(b);
	// When qtag_slot_bits is mended to 1, the sum with the 20 key bits is already 21. The steps
	// after it still report their own parameters, so the sum is checked only after the last entry,
	// aio_engine.
	ExpectCheckingOrder<dux4l_conf_book>(
	    log, b, DUX4L_conf_book_set, DUX4L_conf_book_validate,
	    {{"id", "", "b", BadParam("id", shrt)},
	     {"filename", "", "/x/b", BadParam("filename", shrt)},
	     {"size", "0", "1G", BadParam("size", lo)},
	     {"slotjournal_percentage", "1.5", "0.1", BadParam("slotjournal_percentage", hi)},
	     {"slotjournal_line_len", "0", "32768", BadParam("slotjournal_line_len", lo)},
	     {"reserved_hugepage_size", "1k", "2M", BadParam("reserved_hugepage_size", lo)},
	     {"qtag_key_bits", "21", "20", BadParam("qtag_key_bits", hi)},
	     {"qtag_slot_bits", "21", "1", BadParam("qtag_slot_bits", hi)},
	     {"slot_dirty_segment_size", "511", "2M", BadParam("slot_dirty_segment_size", lo)},
	     {"quickslot_dirty_segment_size", "511", "512k",
	      BadParam("quickslot_dirty_segment_size", lo)},
	     {"slot_table_aio_requests", "0", "128", BadParam("slot_table_aio_requests", lo)},
	     {"quickslot_table_aio_requests", "65537", "128",
	      BadParam("quickslot_table_aio_requests", hi)},
	     {"slot_liberator_batch_size", "0", "64", BadParam("slot_liberator_batch_size", lo)},
	     {"slot_reserve", "51", "0.5", BadParam("slot_reserve", hi)},
	     {"aio_engine", "turbo", "classic", BadParam("aio_engine", "Unknown engine")}});
	// 20 + 1 bits: each within its limit, the sum is not.
	log.clear();
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), -1);
	EXPECT_EQ(log.last().text, "The sum of `qtag_key_bits` and `qtag_slot_bits` exceeds 20");
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "qtag_slot_bits", "0"), nullptr);
	// The book's own checks all pass; its store comes last.
	log.clear();
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), -1);
	// An id that was never set is reported as too short, just like an empty one, and the label
	// shows "<undefined>" for both the id and the filename.
	EXPECT_EQ(log.lines(MSG_ERR),
		  std::vector<std::string>{
		      "[store,\"<undefined>\",<undefined>] Bad parameter 'id' (String too short)"});
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), bad_store, "id", "s"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), bad_store, "filename", "/x/s"), nullptr);
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), b), 0);
	// bad_store belongs to the book and is not destroyed separately.
	DUX4L_conf_book_destroy(&b);

	// Without a category tree the environment could not pass the validation at the end of this
	// test. It has no books, so the tree is just an empty root.
	ASSERT_EQ(DUX4L_conf_category_add_default(env_), nullptr);
	// The reorder interval of -1 is below the minimum here, although a single category may hold -1
	// when it has no interval of its own.
	ExpectCheckingOrder<dux4l_conf_env>(
	    log, env_, DUX4L_conf_env_set, DUX4L_conf_env_validate,
	    {{"memcache_chunksize", "1k", "4M", BadParam("memcache_chunksize", lo)},
	     {"banfile_size", "1k", "10M", BadParam("banfile_size", lo)},
	     {"default_subdivisions", "0", "1", BadParam("default_subdivisions", lo)},
	     {"default_reorder_interval", "-1", "2", BadParam("default_reorder_interval", lo)},
	     {"eviction_busy_promotion", "256", "4", BadParam("eviction_busy_promotion", hi)},
	     {"eviction_batch_size", "21", "1", BadParam("eviction_batch_size", hi)},
	     {"bootstrap_quiet", "3", "0", BadParam("bootstrap_quiet", hi)},
	     {"default_store_select", "fastest", "smooth",
	      BadParam("default_store_select", "Unknown store selection algorithm")}});
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env_), 0);
}

// A store of `size` bytes has size / 4096 - 1 pages behind its header, and every
// allocation segment needs one of them: more segments than pages is a configuration
// error, not a store the engine refuses (or stops on) at start.
TEST_F(Dux4ConfModel, SegmentsMinimumFitsTheStorePages)
{
	// 10M is 10485760 bytes or 2560 pages of 4096, which leaves 2559 after the header. 10489856
	// bytes are 2561 pages, which leaves 2560, so the same 2560 segments are refused in one row
	// and accepted in another.
	struct Row {
		const char *size, *segments;
		bool ok;
	} rows[] = {
	    {"10M", "2559", true},         // 2560 pages, one of them the header
	    {"10M", "2560", false},        // one past
	    {"10M", "4294967295", false},  // the parameter's maximum
	    {"10489856", "2560", true},    // 10M + one page: one more page, one more segment
	};
	for (const Row &r : rows) {
		dux4l_conf_store *s = DUX4L_conf_store(nullptr);
		// The setter accepts each value on its own. The two parameters can be compared only once
		// both are set, so the check belongs to validation and does not depend on the order in
		// which they were set.
		for (auto [k, v] : {std::pair{"id", "s"},
				    {"filename", "/x/s"},
				    {"size", r.size},
				    {"segments_minimum", r.segments}})
			ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, k, v), nullptr) << k;
		log.clear();
		EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), r.ok ? 0 : -1)
		    << r.size << " " << r.segments;
		if (!r.ok) {
			ASSERT_EQ(log.lines(MSG_ERR).size(), 1u);
			EXPECT_EQ(
			    log.last().text,
			    BadParam("segments_minimum", "More segments than pages in the store"));
		}
		DUX4L_conf_store_destroy(&s);
	}
}

// The setters store a name without looking it up, so a misspelt one shows up only in validation.
// Names match as a whole but in any case: "crc" does not stand for one of the CRC algorithms and
// "uring" does not stand for iouring, while "CRC32C" is accepted.
TEST_F(Dux4ConfModel, NamedChoicesReachValidation)
{
	dux4l_conf_store *s = Store(Book("b"), "s");
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "chksum_algorithm", "crc"), nullptr);
	log.clear();
	EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), -1);
	EXPECT_EQ(log.last().text, "Bad parameter 'chksum_algorithm' (Invalid algorithm)");
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "chksum_algorithm", "CRC32C"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "aio_engine", "uring"), nullptr);
	log.clear();
	EXPECT_EQ(DUX4L_conf_store_validate(log.target(), s), -1);
	EXPECT_EQ(log.last().text, "Bad parameter 'aio_engine' (Unknown engine)");
}

// Fills stores, books, environment and categories with values chosen to differ from each other, so
// that a field which is skipped or mixed up by the copy shows.
TEST_F(Dux4ConfModel, CopiesAreDeepAndComplete)
{
	dux4l_conf_book *b = Book("b");
	dux4l_conf_store *s = Store(b, "s");
	// Nine decimals, because a copy that went through text with six decimals would come back as
	// 0.123457 and fail the exact comparison below.
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "lru_painted", "0.123456789"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), b, "slot_reserve", "7.25"), nullptr);
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "banfile_filename", "/x/ban"), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add(env_, "", 1, 4, DUX4L_SS_SIZE, 0.5), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add(env_, "a", 3, 2, DUX4L_SS_ROUNDROBIN, 1.5), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add(env_, "a.b", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add_store(env_, "a.b", "s"), nullptr);

	dux4l_conf_env *copy = DUX4L_conf_env_dup(env_);
	ASSERT_NE(copy, nullptr);
	EXPECT_STREQ(copy->banfile_path, "/x/ban");
	// Equal text at a different address: the copy owns its string, so the two environments can be
	// changed and destroyed independently.
	EXPECT_NE(copy->banfile_path, env_->banfile_path);
	EXPECT_EQ(copy->n_categories, 3u);
	dux4l_conf_book *cb = TAILQ_FIRST(&copy->books);
	ASSERT_NE(cb, b);
	EXPECT_EQ(cb->liberator_goal, 7.25);
	dux4l_conf_store *cs = TAILQ_FIRST(&cb->stores);
	EXPECT_EQ(cs->lru_painted, 0.123456789);
	EXPECT_STREQ(cs->fullid, "b.s");
	EXPECT_STREQ(cs->id_pfx, "b");
	const dux4l_conf_cat *root = copy->categories;
	EXPECT_EQ(root->subs, 4u);
	EXPECT_EQ(root->storeselect, DUX4L_SS_SIZE);
	EXPECT_EQ(root->reorder_interval, 0.5);
	const dux4l_conf_cat *a = TAILQ_FIRST(&root->children);
	// The parent pointer must lead to the copied root. One that still pointed into the original
	// tree would dangle once the original is destroyed.
	EXPECT_EQ(a->parent, root);
	EXPECT_EQ(a->weight, 3u);
	EXPECT_EQ(a->subs, 2u);
	EXPECT_EQ(a->storeselect, DUX4L_SS_ROUNDROBIN);
	EXPECT_EQ(a->reorder_interval, 1.5);
	EXPECT_EQ(a->idx, 1u);
	const dux4l_conf_cat *ab = TAILQ_FIRST(&a->children);
	EXPECT_STREQ(ab->path, "a.b");
	EXPECT_EQ(ab->idx, 2u);
	EXPECT_STREQ(TAILQ_FIRST(&ab->stores)->storename, "s");
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), copy), 0);

	// Independent of the original.
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), s, "id", "renamed"), nullptr);
	// The copy keeps the old id after the original store was renamed, so the id strings are not
	// shared.
	EXPECT_STREQ(cs->id, "s");
	DUX4L_conf_env_destroy(&copy);
	EXPECT_EQ(copy, nullptr);

	// Books and stores can also be copied on their own, outside an environment, and the caller
	// destroys them. Made after the rename, these copies carry the new id.
	dux4l_conf_book *bcopy = DUX4L_conf_book_dup(b);
	EXPECT_STREQ(TAILQ_FIRST(&bcopy->stores)->id, "renamed");
	DUX4L_conf_book_destroy(&bcopy);
	dux4l_conf_store *scopy = DUX4L_conf_store_dup(s);
	// The store copy keeps the "b." prefix although it is made without a book, because the prefix
	// is held in the store itself.
	EXPECT_STREQ(scopy->fullid, "b.renamed");
	DUX4L_conf_store_destroy(&scopy);
}

// Destroying through a null pointer is an assertion failure, not a silent no-op, which is why the
// fixtures test env_ first. EXPECT_DEATH runs the call in a child process and matches the text
// against its error output, so the test itself goes on.
TEST(Dux4ConfModelDeath, DestroyingNothingIsAnAssertion)
{
	dux4l_conf_env *env = nullptr;
	EXPECT_DEATH(DUX4L_conf_env_destroy(&env), "Assert error in DUX4L_conf_env_destroy");
	dux4l_conf_book *book = nullptr;
	EXPECT_DEATH(DUX4L_conf_book_destroy(&book), "Assert error in DUX4L_conf_book_destroy");
}

// ---- categories ------------------------------------------------------------------------

TEST_F(Dux4ConfModel, CategoryAddRefusals)
{
	// The root, with the empty path, has to be added first. Before that even a top-level category
	// has no parent.
	EXPECT_STREQ(DUX4L_conf_category_add(env_, "a", 1, 0, DUX4L_SS_DEFAULT, -1),
		     "Parent category does not exist");
	ASSERT_EQ(DUX4L_conf_category_add(env_, "", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	// Category names are stricter than store ids: "hot-data" is refused here, while a store may be
	// called "store-1". Empty path parts, whether at the start, in the middle or at the end, make
	// the path invalid. Nine subdivisions are too many, and the eight used further down are
	// accepted.
	struct {
		const char *path;
		unsigned subs;
		dux4l_conf_storeselect ss;
		const char *err;
	} cases[] = {
	    {"", 0, DUX4L_SS_DEFAULT, "Root category already set"},
	    {"a", 0, DUX4L_SS_INVALID, "Invalid store selection"},
	    {"a", 0, DUX4L_SS__MAX, "Invalid store selection"},
	    {"a", 9, DUX4L_SS_DEFAULT, "Too many subdivisions"},
	    {"a..b", 0, DUX4L_SS_DEFAULT, "Invalid category path"},
	    {".a", 0, DUX4L_SS_DEFAULT, "Invalid category path"},
	    {"a.", 0, DUX4L_SS_DEFAULT, "Invalid category path"},
	    {"hot-data", 0, DUX4L_SS_DEFAULT, "Invalid category name"},
	    {"9a", 0, DUX4L_SS_DEFAULT, "Invalid category name"},
	    {"a.b", 0, DUX4L_SS_DEFAULT, "Parent category does not exist"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(DUX4L_conf_category_add(env_, c.path, 1, c.subs, c.ss, -1), c.err)
		    << c.path;
	// Only the root is counted, so the refused calls have not used up any of the available
	// categories.
	EXPECT_EQ(env_->n_categories, 1u);

	// The longest accepted path has 126 characters; one more is refused.
	std::string p126(126, 'a'), p127(127, 'a');
	EXPECT_EQ(DUX4L_conf_category_add(env_, p126.c_str(), 1, 8, DUX4L_SS_ROUNDROBIN, -1),
		  nullptr);
	EXPECT_STREQ(DUX4L_conf_category_add(env_, p127.c_str(), 1, 0, DUX4L_SS_DEFAULT, -1),
		     "Category path too long");
	// Parents are found in any case; the child's path is built from the parent's.
	ASSERT_EQ(DUX4L_conf_category_add(env_, "x", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add(env_, "X.y", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	// The last child, because the category with the long name was added before x. The child was
	// requested as "X.y" but has the path "x.y", with the parent's own spelling.
	const dux4l_conf_cat *x = TAILQ_LAST(&env_->categories->children, dux4l_conf_catlist);
	EXPECT_STREQ(TAILQ_FIRST(&x->children)->path, "x.y");
}

// The root and c1 to c255 make 256. The refused one must leave the count unchanged.
TEST_F(Dux4ConfModel, AtMost256Categories)
{
	ASSERT_EQ(DUX4L_conf_category_add(env_, "", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	for (int i = 1; i < 256; i++)
		ASSERT_EQ(DUX4L_conf_category_add(env_, ("c" + std::to_string(i)).c_str(), 1, 0,
						  DUX4L_SS_DEFAULT, -1),
			  nullptr);
	EXPECT_STREQ(DUX4L_conf_category_add(env_, "last", 1, 0, DUX4L_SS_DEFAULT, -1),
		     "Too many categories");
	EXPECT_EQ(env_->n_categories, 256u);
}

TEST_F(Dux4ConfModel, CategoryStoreListing)
{
	// Before the root exists, even the empty path is unknown.
	EXPECT_STREQ(DUX4L_conf_category_add_store(env_, "", "s"), "Unknown category");
	ASSERT_EQ(DUX4L_conf_category_add(env_, "", 1, 0, DUX4L_SS_DEFAULT, -1), nullptr);
	EXPECT_STREQ(DUX4L_conf_category_add_store(env_, "", "1s"), "Illegal character");
	// An empty id is reported as an illegal character here, whereas store validation calls it too
	// short.
	EXPECT_STREQ(DUX4L_conf_category_add_store(env_, "", ""), "Illegal character");
	EXPECT_STREQ(DUX4L_conf_category_add_store(env_, "nope", "s"), "Unknown category");
	// No book defines such a store. Listing checks only the form of the id and whether this
	// category has it already, so categories can be filled before the stores exist.
	EXPECT_EQ(DUX4L_conf_category_add_store(env_, "", "store-1"), nullptr);
	EXPECT_STREQ(DUX4L_conf_category_add_store(env_, "", "STORE-1"), "Duplicate entry");
	EXPECT_EQ(env_->categories->n_stores, 1u);
}

// The default tree is one root that lists the stores of the environment, and default_category is
// set to it. The function is meant for an environment without categories and refuses when some are
// already there, so the second call fails.
TEST_F(Dux4ConfModel, DefaultCategoryTree)
{
	Store(Book("b"), "s1");
	Store(TAILQ_FIRST(&env_->books), "s2");
	ASSERT_EQ(DUX4L_conf_category_add_default(env_), nullptr);
	EXPECT_EQ(env_->categories->n_stores, 2u);
	EXPECT_STREQ(env_->default_category, "");
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env_), 0);
	EXPECT_STREQ(DUX4L_conf_category_add_default(env_), "Categories already defined");
}

// A refused default tree leaves no tree behind: once the store ids are put right, the same
// call builds the whole tree.
TEST_F(Dux4ConfModel, RefusedDefaultCategoryTreeLeavesNoTree)
{
	// The bad id is in the middle on purpose: s1 comes before it, so the call fails after work has
	// begun and has to undo it. The setter accepts "2bad" because ids are checked later.
	dux4l_conf_book *b = Book("b");
	Store(b, "s1");
	dux4l_conf_store *bad = Store(b, "2bad");
	Store(b, "s3");
	EXPECT_STREQ(DUX4L_conf_category_add_default(env_), "Illegal character");
	EXPECT_EQ(env_->categories, nullptr);
	EXPECT_EQ(env_->n_categories, 0u);
	// The value of an environment that has had no tree yet, so the default category is not left
	// pointing at a root that is gone.
	EXPECT_STREQ(env_->default_category, "*fail*");

	ASSERT_EQ(DUX4L_conf_store_set(log.target(), bad, "id", "s2"), nullptr);
	ASSERT_EQ(DUX4L_conf_category_add_default(env_), nullptr);
	ASSERT_NE(env_->categories, nullptr);
	EXPECT_EQ(env_->categories->n_stores, 3u);
	EXPECT_EQ(env_->n_categories, 1u);
	EXPECT_EQ(DUX4L_conf_env_validate(log.target(), env_), 0);
}

// ---- named choices ---------------------------------------------------------------------

TEST(Dux4ConfChoice, StoreSelection)
{
	// Round robin can be written as one word, with a dash or with a single space, in any case. An
	// underscore, two spaces and the empty text are not recognised and give DUX4L_SS_INVALID.
	struct {
		const char *name;
		dux4l_conf_storeselect ss;
	} cases[] = {{"default", DUX4L_SS_DEFAULT},
		     {"SMOOTH", DUX4L_SS_SMOOTH},
		     {"Size", DUX4L_SS_SIZE},
		     {"available", DUX4L_SS_AVAILABLE},
		     {"roundrobin", DUX4L_SS_ROUNDROBIN},
		     {"Round-Robin", DUX4L_SS_ROUNDROBIN},
		     {"ROUND ROBIN", DUX4L_SS_ROUNDROBIN},
		     {"round_robin", DUX4L_SS_INVALID},
		     {"", DUX4L_SS_INVALID},
		     {"round  robin", DUX4L_SS_INVALID}};
	for (auto &c : cases)
		EXPECT_EQ(DUX4L_storeselect_from_string(c.name), c.ss) << c.name;
}

// Names match in any case but only in the spellings listed, so "io_uring" is unknown although
// "iouring" is an engine. A null name is allowed and gives the same result as an unknown one.
TEST(Dux4ConfChoice, EnginesAndChecksums)
{
	EXPECT_EQ(DUX4L_aio_parse_engine("IOURING"), dux4l_aio_e_iouring);
	EXPECT_EQ(DUX4L_aio_parse_engine("Classic"), dux4l_aio_e_classic);
	EXPECT_EQ(DUX4L_aio_parse_engine("auto"), dux4l_aio_e_auto);
	EXPECT_EQ(DUX4L_aio_parse_engine(""), dux4l_aio_e_unknown);
	EXPECT_EQ(DUX4L_aio_parse_engine("io_uring"), dux4l_aio_e_unknown);
	EXPECT_EQ(DUX4L_aio_parse_engine(nullptr), dux4l_aio_e_unknown);

	// The algorithms are numbered 0 to 3, with -1 for an unknown name. These are the same numbers
	// that the validity check below accepts.
	EXPECT_EQ(DUX4L_store_parse_chksum("xxh3"), 0);
	EXPECT_EQ(DUX4L_store_parse_chksum("CRC64"), 1);
	EXPECT_EQ(DUX4L_store_parse_chksum("crc32"), 2);
	EXPECT_EQ(DUX4L_store_parse_chksum("CRC32C"), 3);
	EXPECT_EQ(DUX4L_store_parse_chksum("crc"), -1);
	EXPECT_EQ(DUX4L_store_parse_chksum(nullptr), -1);
	for (uint32_t a = 0; a < 4; a++)
		EXPECT_EQ(DUX4F_store_chksum_valid_algorithm(a), 1);
	EXPECT_EQ(DUX4F_store_chksum_valid_algorithm(4), 0);
	// 0xffffffff is what the -1 of a failed parse becomes in an unsigned 32-bit field, so an
	// unchecked failure is still refused here.
	EXPECT_EQ(DUX4F_store_chksum_valid_algorithm(0xffffffffu), 0);
}

}  // namespace
