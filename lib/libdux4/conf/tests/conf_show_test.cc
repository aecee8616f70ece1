// Display of the parameters and run-time changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dux4/dux4l_conf.h"
#include "dux4driver.h"

namespace {

// Collects the lines a show hands over; can stop after `stop_after` lines.
struct Lines {
	std::vector<std::string> lines;
	// A negative value lets the show run to its end. With 3, the callback returns true for the
	// first two lines and false for the third.
	int stop_after = -1;

	// The return value steers the show: nonzero asks for the next line, zero ends it. `userdata`
	// is the Lines pointer that the fixture passes as the last argument of a show call.
	static int Callback(void *userdata, zsb *line)
	{
		Lines *l = static_cast<Lines *>(userdata);
		// The buffer must be finished before its text is read. This is an EXPECT because a fatal
		// ASSERT returns void and cannot be used in a function returning int.
		EXPECT_EQ(ZSB_finish(line), 0);
		// The text is copied into a std::string, since a fixture show passes one and the same line
		// buffer for its whole run.
		l->lines.push_back(ZSB_data(line));
		return l->stop_after < 0 || (int)l->lines.size() < l->stop_after;
	}
	std::string Text() const
	{
		std::string out;
		for (const std::string &s : lines)
			out += s;
		return out;
	}
};

// Gives each test a fresh environment with one book and one store, plus the two buffers a show
// needs. The Show helpers return the result of the show unchanged, so tests can check both the
// count and the collected text.
class Dux4ConfShow : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NE(ZSB_new(&line_, nullptr, 0, ZSB_GROWABLE), nullptr);
		ASSERT_NE(ZSB_new(&val_, nullptr, 0, ZSB_GROWABLE), nullptr);
		env_ = DUX4L_conf_env();
		// The objects form a chain: the book is made from the environment and the store from the
		// book, so this order is fixed.
		book_ = DUX4L_conf_book(env_);
		store_ = DUX4L_conf_store(book_);
	}
	void TearDown() override
	{
		ZSB_delete(&line_);
		ZSB_delete(&val_);
		// Destroying the environment is the only cleanup for all three objects; `book_` and
		// `store_` must not be used after it.
		DUX4L_conf_env_destroy(&env_);
	}
	// A null `match` lists all shown parameters, and a nonzero `changed` leaves out those at their
	// default. The result is the number of lines, or -1 when the callback stopped the show.
	int ShowEnv(Lines *l, const char *match = nullptr, unsigned changed = 0)
	{
		return DUX4L_conf_env_show(env_, &line_, &val_, match, changed, Lines::Callback, l);
	}
	int ShowBook(Lines *l, const char *match = nullptr, unsigned changed = 0)
	{
		return DUX4L_conf_book_show(book_, &line_, &val_, match, changed, Lines::Callback,
					    l);
	}
	int ShowStore(Lines *l, const char *match = nullptr, unsigned changed = 0)
	{
		return DUX4L_conf_store_show(store_, &line_, &val_, match, changed, Lines::Callback,
					     l);
	}
	// Returns the whole display line of one environment parameter, with name, type and newline,
	// not the bare value. If nothing was shown, the count check fails and an empty string comes
	// back instead of an access to a missing element.
	std::string EnvValue(const char *key)
	{
		Lines l;
		EXPECT_EQ(ShowEnv(&l, key), 1);
		return l.lines.empty() ? "" : l.lines[0];
	}

	// As a member it is destroyed after TearDown has run, so its target still exists while the
	// environment is being destroyed.
	dux4test::MessageLog log;
	// Reused by each show of a test, so two shows of one fixture must not overlap.
	zsb line_, val_;
	dux4l_conf_env *env_;
	dux4l_conf_book *book_;
	dux4l_conf_store *store_;
};

// Pins names, order, type tags and layout. The name is padded to 48 characters and followed by a
// space, so values start at offset 49: "memcache_chunksize" has 18 characters and gets 31 spaces.
TEST_F(Dux4ConfShow, DefaultEnvironment)
{
	Lines l;
	EXPECT_EQ(ShowEnv(&l), 9);
	EXPECT_EQ(
	    l.Text(),
	    "memcache_chunksize                               4M [bytes] (default)\n"
	    "storage_statelog_path                            /var/lib/dux [string] (default)\n"
	    "require_all_devices                              false [bool] (default)\n"
	    "default_subdivisions                             1 [unsigned] (default)\n"
	    "default_reorder_interval                         2 [double] (default)\n"
	    "eviction_busy_promotion                          4 [unsigned] (default)\n"
	    "default_store_select                             smooth [string] (default)\n"
	    "default_category                                 *fail* [string] (default)\n"
	    "log_background_chunk_faults                      false [bool] (default)\n");

	Lines changed;
	// Nothing has been set, so the filter leaves no line. The result is then 0, which is distinct
	// from the -1 of a stopped show.
	EXPECT_EQ(ShowEnv(&changed, nullptr, 1), 0);
	EXPECT_TRUE(changed.lines.empty());
}

// The "book.<id>." or "store.<id>." prefix counts as part of the padded name, which keeps the
// value column where it is for environment lines.
TEST_F(Dux4ConfShow, BookAndStoreLinesAlignWithEnvLines)
{
	// The id gets no line of its own; it appears only inside the prefix of the other lines.
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "id", "b1"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "filename", "/x/b1"), nullptr);
	// 1073741824 is 1024 * 1024 * 1024 and is therefore displayed as 1G.
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "size", "1073741824"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "id", "s1"), nullptr);

	Lines b;
	EXPECT_EQ(ShowBook(&b), 17);
	EXPECT_EQ(b.Text(),
		  "book.b1.filename                                 /x/b1 [string]\n"
		  "book.b1.size                                     1G [bytes]\n"
		  "book.b1.required                                 false [bool] (default)\n"
		  "book.b1.banjournal_size                          10M [bytes] (default)\n"
		  "book.b1.slotjournal_percentage                   0.1 [double] (default)\n"
		  "book.b1.slotjournal_line_len                     32768 [unsigned] (default)\n"
		  "book.b1.slot_reserved_hugepages                  false [bool] (default)\n"
		  "book.b1.slot_hugepages                           false [bool] (default)\n"
		  "book.b1.quickslot_reserved_hugepages             false [bool] (default)\n"
		  "book.b1.quickslot_hugepages                      false [bool] (default)\n"
		  "book.b1.qtag_key_bits                            8 [unsigned] (default)\n"
		  "book.b1.qtag_slot_bits                           7 [unsigned] (default)\n"
		  "book.b1.aio_engine                               auto [string] (default)\n"
		  "book.b1.slot_table_aio_requests                  128 [unsigned] (default)\n"
		  "book.b1.slot_liberator_batch_size                64 [unsigned] (default)\n"
		  "book.b1.slot_reserve                             0.5 [double] (default)\n"
		  "book.b1.debug_alloc                              false [bool] (default)\n");

	Lines s;
	EXPECT_EQ(ShowStore(&s), 15);
	EXPECT_EQ(s.Text(),
		  "store.s1.filename                                - [string] (default)\n"
		  "store.s1.size                                    1G [bytes] (default)\n"
		  "store.s1.required                                false [bool] (default)\n"
		  "store.s1.segment_size                            1G [bytes] (default)\n"
		  "store.s1.reserve_minchunksize                    512k [bytes] (default)\n"
		  "store.s1.reserve_size                            10G [bytes] (default)\n"
		  "store.s1.alloc_chunksize                         2M [bytes] (default)\n"
		  "store.s1.segment_remap_threshold                 0.9 [double] (default)\n"
		  "store.s1.lru_painted                             0.33 [double] (default)\n"
		  "store.s1.aio_engine                              auto [string] (default)\n"
		  "store.s1.aio_requests                            128 [unsigned] (default)\n"
		  "store.s1.aio_queue_length                        256 [unsigned] (default)\n"
		  "store.s1.write_checksum                          true [bool] (default)\n"
		  "store.s1.verify_checksum                         true [bool] (default)\n"
		  "store.s1.chksum_algorithm                        xxh3 [string] (default)\n");

	// Only what differs from its default; a book size has no default, so it always shows.
	Lines bc;
	// The two lines are the filename and the size set above. They keep the order of the full
	// listing, so the size is at index 1.
	EXPECT_EQ(ShowBook(&bc, nullptr, 1), 2);
	EXPECT_EQ(bc.lines[1], "book.b1.size                                     1G [bytes]\n");
}

// Both ids have 16 characters. The store name comes to 6 + 16 + 1 + 23 = 46 characters and still
// fits the 48, so the value stays at offset 49. The book name comes to 5 + 16 + 1 + 28 = 50; it is
// not cut, and a single space separates it from the value.
TEST_F(Dux4ConfShow, LongIdsPushTheValueRight)
{
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "id", "s234567890123456"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "id", "b234567890123456"), nullptr);
	Lines s, b;
	EXPECT_EQ(ShowStore(&s, "segment_remap_threshold"), 1);
	EXPECT_EQ(s.Text(),
		  "store.s234567890123456.segment_remap_threshold   0.9 [double] (default)\n");
	EXPECT_EQ(ShowBook(&b, "quickslot_reserved_hugepages"), 1);
	EXPECT_EQ(b.Text(),
		  "book.b234567890123456.quickslot_reserved_hugepages false [bool] (default)\n");
}

TEST_F(Dux4ConfShow, MatchIsExactAndCaseSensitive)
{
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "id", "b"), nullptr);
	Lines none, one, hidden;
	// Exact matching applies to the show only: a modify accepts "ALLOC_CHUNKSIZE", as the table
	// further down demonstrates.
	EXPECT_EQ(ShowBook(&none, "Size"), 0);
	EXPECT_EQ(ShowBook(&one, "size"), 1);
	EXPECT_EQ(ShowBook(&hidden, "slots_max"), 0);  // not listed
	// An unset book size reads 0 and carries no "(default)" mark.
	EXPECT_EQ(one.Text(), "book.b.size                                      0 [bytes]\n");
}

TEST_F(Dux4ConfShow, CallbackStopEndsTheShowWithFailure)
{
	Lines l;
	l.stop_after = 3;
	// The third line still reaches the callback before the show ends. The -1 replaces the count,
	// so a caller cannot learn from it how many lines were handed over.
	EXPECT_EQ(ShowEnv(&l), -1);
	EXPECT_EQ(l.lines.size(), 3u);
}

TEST_F(Dux4ConfShow, ValueTextForms)
{
	// Sizes are shown in the largest unit that divides them without a remainder. 1536 is one and a
	// half k and stays a plain number, while 4195328 is 4097 * 1024 and becomes 4097k. T is the
	// largest unit here, so 2 to the power of 50 is shown as 1024T.
	struct {
		const char *set;
		const char *shown;
	} bytes[] = {{"4194304", "4M"},       {"1536", "1536"},
		     {"1099511627776", "1T"}, {"1125899906842624", "1024T"},
		     {"1024G", "1T"},         {"4195328", "4097k"},
		     {"4194305", "4194305"}};
	for (auto &c : bytes) {
		ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "memcache_chunksize", c.set),
			  nullptr);
		// The first row sets 4194304 explicitly and still expects "(default)": the mark depends on
		// the value being equal to the default, not on whether it was ever set.
		EXPECT_EQ(EnvValue("memcache_chunksize"),
			  "memcache_chunksize                               " +
			      std::string(c.shown) + " [bytes]" +
			      (std::string(c.shown) == "4M" ? " (default)" : "") + "\n");
	}
	// The display shortens doubles, here 0.12345 to 0.123, so the shown text can't serve to
	// restore a value.
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_reorder_interval", "0.12345"),
		  nullptr);
	EXPECT_EQ(EnvValue("default_reorder_interval"),
		  "default_reorder_interval                         0.123 [double]\n");
	// "2.0" is written differently from the displayed "2" but is the same number, so the default
	// mark returns.
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_reorder_interval", "2.0"),
		  nullptr);
	EXPECT_EQ(EnvValue("default_reorder_interval"),
		  "default_reorder_interval                         2 [double] (default)\n");
}

// ---- modify ----------------------------------------------------------------------------

enum Section { IN_ENV, IN_BOOK, IN_STORE };

// One attempted run-time change with its expected outcome. Rows for unknown names have no value to
// display and leave `shown_after` null.
struct ModifyCase {
	// Becomes part of the generated test name, so it must be unique and consist of letters, digits
	// and underscores.
	const char *name;
	Section sec;
	const char *key;
	// A null text asks for the default value.
	const char *text;
	const char *err;  // nullptr: accepted
	// Expected even when the change is refused: a too large `qtag_key_bits` still reports 1.
	unsigned restart;
	const char *shown_after;  // the value text afterwards, as show prints it
};

// Two kinds of upper limit appear here. `qtag_key_bits` refuses 25 and keeps 8, whereas
// `alloc_chunksize` accepts 16m and stores 8M. The unknown rows use names that exist in another
// section, so each lookup must stay within its own section.
const ModifyCase kModify[] = {
    {"fixed", IN_STORE, "chksum_algorithm", "crc32", "Parameter cannot be modified", 0, "xxh3"},
    {"fixed_book_size", IN_BOOK, "size", "2G", "Parameter cannot be modified", 0, "1G"},
    {"above_max_needs_restart", IN_BOOK, "qtag_key_bits", "25", "Value above maximum", 1, "8"},
    {"soft_max_clamped", IN_STORE, "ALLOC_CHUNKSIZE", "16m", nullptr, 0, "8M"},
    {"below_min", IN_ENV, "memcache_chunksize", "1k", "Value below minimum", 0, "4M"},
    {"refused_text", IN_ENV, "eviction_busy_promotion", "abc", "Invalid value", 0, "4"},
    {"live_double", IN_STORE, "lru_painted", "0.5", nullptr, 0, "0.5"},
    {"live_bool", IN_STORE, "write_checksum", "FALSE", nullptr, 0, "false"},
    {"bool_refused", IN_STORE, "verify_checksum", "no", "Invalid value", 0, "true"},
    {"engine_checked_later", IN_BOOK, "aio_engine", "turbo", nullptr, 1, "turbo"},
    {"null_is_default", IN_BOOK, "slot_reserve", nullptr, nullptr, 1, "0.5"},
    {"unknown_env", IN_ENV, "size", "1", "Unknown env parameter", 0, nullptr},
    {"unknown_book", IN_BOOK, "segment_size", "1", "Unknown book parameter", 0, nullptr},
    {"unknown_store", IN_STORE, "slot_reserve", "1", "Unknown store parameter", 0, nullptr},
};

// The base fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Dux4ConfModify : public Dux4ConfShow, public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(Dux4ConfModify, ChangesChecksAndRollsBack)
{
	const ModifyCase &c = GetParam();
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "id", "b"), nullptr);
	// The plain set accepts a size, while the "fixed_book_size" row expects a modify of the same
	// parameter to be refused and 1G to remain.
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "size", "1G"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "id", "s"), nullptr);
	// Moves the value away from its default of 0.5; otherwise the "null_is_default" row would pass
	// even if the modify did nothing.
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "slot_reserve", "2.5"), nullptr);

	// 9 is no expected result, so a modify that forgets to write `restart` fails the check,
	// including on refused and unknown parameters.
	unsigned restart = 9;
	const char *err = nullptr;
	switch (c.sec) {
	case IN_ENV:
		err = DUX4L_conf_env_modify(log.target(), env_, c.key, c.text, &restart);
		break;
	case IN_BOOK:
		err = DUX4L_conf_book_modify(log.target(), book_, c.key, c.text, &restart);
		break;
	case IN_STORE:
		err = DUX4L_conf_store_modify(log.target(), store_, c.key, c.text, &restart);
		break;
	}
	// The streamed `err` is evaluated only when the comparison fails, and then it isn't null.
	if (c.err == nullptr)
		EXPECT_EQ(err, nullptr) << err;
	else
		EXPECT_STREQ(err, c.err);
	EXPECT_EQ(restart, c.restart);
	if (c.shown_after == nullptr)
		return;

	// The show matches case-sensitively, so a key given in capitals has to be lowered before it
	// can be found.
	std::string key = c.key;
	for (char &ch : key)
		ch = (char)tolower((unsigned char)ch);
	Lines l;
	switch (c.sec) {
	case IN_ENV: ShowEnv(&l, key.c_str()); break;
	case IN_BOOK: ShowBook(&l, key.c_str()); break;
	case IN_STORE: ShowStore(&l, key.c_str()); break;
	}
	ASSERT_EQ(l.lines.size(), 1u);
	// Offset 49 is the start of the value column, valid here because the one-letter ids keep the
	// names short. From "8M [bytes]" the cut at the first space leaves "8M".
	std::string value = l.lines[0].substr(49);
	EXPECT_EQ(value.substr(0, value.find(' ')), c.shown_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dux4ConfModify, ::testing::ValuesIn(kModify),
			 [](const ::testing::TestParamInfo<ModifyCase> &i) {
				 return std::string(i.param.name);
			 });

// Clamping counts as success for the caller, so the warning is the only trace of the reduction. It
// names the rejected number in bytes and the limit as "8m", unlike the capital M of the display.
TEST_F(Dux4ConfShow, ClampedModifyWarnsUnderTheStoreLabel)
{
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "id", "s"), nullptr);
	unsigned restart = 1;
	EXPECT_EQ(DUX4L_conf_store_modify(log.target(), store_, "alloc_chunksize", "16m", &restart),
		  nullptr);
	EXPECT_EQ(store_->alloc_chunksize, 8388608u);
	EXPECT_EQ(
	    log.lines(MSG_WARN),
	    std::vector<std::string>{"[store,\"s\",<undefined>] Parameter 'alloc_chunksize' value "
				     "16777216 exceeds maximum of 8m, reducing to 8m"});
}

// A refused change puts back exactly the value that was there, not its display text.
TEST_F(Dux4ConfShow, RefusedModifyRestoresTheExactValue)
{
	unsigned restart;
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "slot_reserve", "0.12345"), nullptr);
	// The display text of this value would be 0.123, so restoring through it would fail the exact
	// comparison below.
	EXPECT_STREQ(DUX4L_conf_book_modify(log.target(), book_, "slot_reserve", "60", &restart),
		     "Value above maximum");
	// The parameter named `slot_reserve` is kept in the field `liberator_goal`. Comparing doubles
	// with == is intended, as the same bits must come back.
	EXPECT_EQ(book_->liberator_goal, 0.12345);

	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "lru_painted", "0.987654321"),
		  nullptr);
	EXPECT_STREQ(DUX4L_conf_store_modify(log.target(), store_, "lru_painted", "-1", &restart),
		     "Value below minimum");
	EXPECT_EQ(store_->lru_painted, 0.987654321);

	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env_, "default_reorder_interval", "1e-7"),
		  nullptr);
	EXPECT_STREQ(
	    DUX4L_conf_env_modify(log.target(), env_, "default_reorder_interval", "-3", &restart),
	    "Value below minimum");
	EXPECT_EQ(env_->default_reorder_interval, 1e-7);

	// A NaN is no value at all for a bounded double.
	EXPECT_STREQ(DUX4L_conf_store_modify(log.target(), store_, "lru_painted", "nan", &restart),
		     "Value below minimum");
	// NaN compares false against both bounds, so a simple "less than minimum" test would let it
	// through. The value set earlier has now survived two refusals.
	EXPECT_EQ(store_->lru_painted, 0.987654321);
}

// A modify stores an engine name without checking it; an unknown one comes to light only when the
// book is validated.
TEST_F(Dux4ConfShow, AcceptedEngineNameIsRefusedByTheBookValidation)
{
	// The book gets an id, filename and size so that the engine is the only complaint left for the
	// validation.
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "id", "b"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "filename", "/x/b"), nullptr);
	ASSERT_EQ(DUX4L_conf_book_set(log.target(), book_, "size", "1G"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "id", "s"), nullptr);
	ASSERT_EQ(DUX4L_conf_store_set(log.target(), store_, "filename", "/x/s"), nullptr);
	unsigned restart;
	ASSERT_EQ(DUX4L_conf_book_modify(log.target(), book_, "aio_engine", "turbo", &restart),
		  nullptr);
	// Drops what the calls above may have logged, so the list compared below holds the messages of
	// the validation alone.
	log.clear();
	EXPECT_EQ(DUX4L_conf_book_validate(log.target(), book_), -1);
	EXPECT_EQ(log.lines(MSG_ERR),
		  std::vector<std::string>{
		      "[book,\"b\",/x/b] Bad parameter 'aio_engine' (Unknown engine)"});
}

}  // namespace
