// The book database: opening, tables and variables, write transactions with their error
// latch and failure hook, the statistics records and the two reports on a book.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "db_fixture.h"

namespace {

using duxtest::BookFixture;
using duxtest::BookOptions;
using duxtest::ChildResult;
using duxtest::Raw;
using duxtest::RunChild;
using duxtest::Txn;
using duxtest::Val;

// Runs a command through the shell and returns what it writes to standard output. If popen fails
// the result is empty, so the searches the callers make in it fail as well. Callers add 2>&1 to
// have the command's error text in the result too.
std::string Shell(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[4096];
	// fread returns a short count at the end of the stream and then 0, which ends the loop. Only
	// the n bytes just read are appended, so zero bytes in the output do not cut it short.
	for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, n);
	pclose(p);
	return out;
}

BookOptions Stores(unsigned n)
{
	BookOptions o;
	o.stores = n;
	return o;
}

// ---- opening, tables, variables ----

TEST(DuxDbOpen, ThreeStoresGiveRoomForTwentyNineNamedTables)
{
	// With three stores 3 + 3 * 8 = 27 tables are in use, so the limit is met at 27 + 2 = 29.
	BookFixture f(Stores(3));
	// 3 book tables and 8 per store are in use: two more fit, a third does not.
	MDB_txn *txn = nullptr;
	// A write transaction, because MDB_CREATE is refused in a read-only one.
	ASSERT_EQ(mdb_txn_begin(f.b()->mdb, nullptr, 0, &txn), 0);
	MDB_dbi dbi;
	EXPECT_EQ(mdb_dbi_open(txn, "EXTRA1", MDB_CREATE, &dbi), 0);
	EXPECT_EQ(mdb_dbi_open(txn, "EXTRA2", MDB_CREATE, &dbi), 0);
	EXPECT_EQ(mdb_dbi_open(txn, "EXTRA3", MDB_CREATE, &dbi), MDB_DBS_FULL);
	// Aborting undoes the two tables that did fit and closes their handles, so the book is left as
	// it was opened.
	mdb_txn_abort(txn);
}

TEST(DuxDbOpen, OutsideReaderSeesTheTablesAndVariables)
{
	BookFixture f(Stores(2));
	// The tool runs as a process of its own while the book is still open here, so it sees the
	// names and values as they are stored and not the library's copies.
	const std::string stat = Shell("mdb_stat -a '" + f.tmp.path() + "' 2>&1");
	for (const char *name :
	     {"MAIN", "BANLIST", "VARYLIB", "STORE_00005100_MISC", "STORE_00005100_OBJECTS",
	      "STORE_00005101_FREE_OFFSET", "STORE_00005101_FREE_SIZE",
	      "STORE_00005100_ALLOC_OBJOFF", "STORE_00005100_ALLOC_OFFSET",
	      "STORE_00005101_RTAG_KEYS", "STORE_00005101_RTAG_OBJID"})
		EXPECT_NE(stat.find(std::string("Status of ") + name + "\n"), std::string::npos)
		    << name << "\n"
		    << stat;
	const std::string dump = Shell("mdb_dump -p -s MAIN '" + f.tmp.path() + "' 2>&1");
	// mdb_dump -p puts one blank before each key and a newline after it. Searching with both
	// matches the whole line, so a longer key that merely contains the name does not count.
	for (const char *key : {"BANLIST_UNIQUE", "BOOKSTATS", "BOOK_PRECIOUS", "BOOK_UNIQUE",
				"FILEVERSION", "STORE_PARAM_00005100_align",
				"STORE_PARAM_00005100_size", "STORE_VAR_00005101_JOURNAL_UNIQUE"})
		EXPECT_NE(dump.find(std::string(" ") + key + "\n"), std::string::npos)
		    << key << "\n"
		    << dump;
	// FILEVERSION 6 as a native 4-byte value, the precious mark 1.
	EXPECT_NE(dump.find(" FILEVERSION\n \\06\\00\\00\\00\n"), std::string::npos) << dump;
	// The -p format writes unprintable bytes as a backslash and two hex digits. The low byte comes
	// first, so this text holds on a little-endian machine.
	EXPECT_NE(dump.find(" BOOK_PRECIOUS\n \\01\\00\\00\\00\n"), std::string::npos) << dump;
}

TEST(DuxDbOpen, VariablesRoundTrip)
{
	BookFixture f(Stores(2));
	dux_book *b = f.b();
	// The copies in memory are cleared first, so the values checked after Reopen can only have
	// been read back from the database.
	b->fileversion = b->unique = b->banlist_unique = 0;
	f.s(0)->journal_unique = f.s(1)->journal_unique = 0;
	ASSERT_TRUE(f.book.Reopen()) << f.book.log().error();
	EXPECT_EQ(b->fileversion, 6u);
	EXPECT_EQ(b->unique, 0xb00cu);
	EXPECT_EQ(b->banlist_unique, 0xba4u);
	EXPECT_EQ(f.s(0)->journal_unique, 0x7000u);
	EXPECT_EQ(f.s(1)->journal_unique, 0x7001u);
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &f.book.log(), b), 1);
}

TEST(DuxDbOpen, KeysOfOtherLengthsOrMissingAreRefused)
{
	// With a length above 0 the key stays but gets a value of that many zero bytes, so the stored
	// size alone leads to the refusal. A variable of another length is reported as missing, a
	// store parameter of another length as changed.
	struct Case {
		const char *key;
		size_t len;  // 0: deleted
		const char *message;
	} cases[] = {
	    {"BOOK_UNIQUE", 8, "Missing required key 'BOOK_UNIQUE' in DB\n"},
	    {"FILEVERSION", 2, "Missing required key 'FILEVERSION' in DB\n"},
	    {"BANLIST_UNIQUE", 0, "Missing required key 'BANLIST_UNIQUE' in DB\n"},
	    {"STORE_VAR_00005100_JOURNAL_UNIQUE", 0,
	     "Missing required journal unique value in DB for store 'e.b.s0' in DB\n"},
	    {"STORE_PARAM_00005100_align", 4,
	     "Parameter 'align' in store 'e.b.s0' has changed. Book needs to be reinitialized."},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.key);
		// Each case gets its own directory and book, so the damage done for one key cannot reach
		// the next case.
		duxtest::TempDir tmp(std::string("keys.") + c.key);
		duxtest::TestBook book(tmp.path());
		Raw(book.book(), [&](MDB_txn *txn) {
			MDB_val k = Val(c.key);
			const MDB_dbi main = book.book()->dbi[DBI_BOOK_MAIN];
			if (c.len == 0) {
				ASSERT_EQ(mdb_del(txn, main, &k, nullptr), 0);
			} else {
				// Eight zero bytes are enough for the longest replacement in the table. mdb_put
				// copies len bytes from here, so a longer case would need a larger source.
				uint64_t zero = 0;
				MDB_val v = {c.len, &zero};
				ASSERT_EQ(mdb_put(txn, main, &k, &v, 0), 0);
			}
		});
		EXPECT_FALSE(book.Reopen());
		// The whole error text is compared, so a second error message would fail the test as well.
		EXPECT_EQ(book.log().error(), c.message);
	}
}

TEST(DuxDbOpen, ChangedStoreSizeTakesTheStoreOutOfService)
{
	BookFixture f(Stores(2));
	// The journal size is not among the parameters that must stay the same: the doubled value is
	// accepted by the reopen. The store size changed below is.
	f.s(1)->config->journal_size *= 2;  // free to change
	ASSERT_TRUE(f.book.Reopen()) << f.book.log().error();
	// 2 GiB, computed in 64 bits because shifting an int 2 by 30 would overflow.
	f.s(1)->config->size = uint64_t{2} << 30;
	EXPECT_FALSE(f.book.Reopen());
	EXPECT_EQ(
	    f.book.log().error(),
	    "Parameter 'size' in store 'e.b.s1' has changed. Book needs to be reinitialized.");
}

TEST(DuxDbOpen, MissingTableIsReportedWithTheDatabaseText)
{
	BookFixture f;
	Raw(f.b(), [&](MDB_txn *txn) {
		// The last argument 1 deletes the table itself, where 0 would only empty it. The index
		// says QTAG while the table's name on disk says RTAG, as the message below shows.
		ASSERT_EQ(mdb_drop(txn, f.s()->dbi[DBI_STORE_QTAG_OBJID], 1), 0);
	});
	EXPECT_FALSE(f.book.Reopen());
	EXPECT_EQ(f.book.log().error(), "Can't open table 'STORE_00005100_RTAG_OBJID' "
					"(MDB_NOTFOUND: No matching key/data pair found)\n");
}

TEST(DuxDbOpen, BookWithoutThePreciousMarkIsNotPrecious)
{
	BookFixture f;
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &f.book.log(), f.b()), 1);
	Raw(f.b(), [&](MDB_txn *txn) {
		// The value has the right length of 4 bytes but is not 1, so it reads without an error and
		// gives the answer 0.
		uint32_t two = 2;
		MDB_val k = Val("BOOK_PRECIOUS"), v = {4, &two};
		ASSERT_EQ(mdb_put(txn, f.b()->dbi[DBI_BOOK_MAIN], &k, &v, 0), 0);
	});
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &f.book.log(), f.b()), 0);
	Raw(f.b(), [&](MDB_txn *txn) {
		MDB_val k = Val("BOOK_PRECIOUS");
		ASSERT_EQ(mdb_del(txn, f.b()->dbi[DBI_BOOK_MAIN], &k, nullptr), 0);
	});
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &f.book.log(), f.b()), 0);
	// Neither a different value nor a missing mark counts as an error for the question itself,
	// which logs nothing. Opening the book without the mark does fail.
	EXPECT_TRUE(f.book.log().texts(MSG_ERR).empty());
	EXPECT_FALSE(f.book.Reopen());
}

// A variable's key is 1 to 63 bytes and a table name at most 511: each length at its bound
// works, one past it (or an empty key) stops the process before anything is written.
TEST(DuxDbOpen, KeysAndTableNamesAtTheirLengthBounds)
{
	BookFixture f;
	// One transaction serves the whole test. EXPECT_DEATH runs its statement in a child process,
	// so a stop there leaves the transaction usable here.
	Txn t(f.b());
	const MDB_dbi main = f.b()->dbi[DBI_BOOK_MAIN];
	const std::string key63(63, 'k'), key64(64, 'k');
	// Each byte differs, so a value that came back shortened or with its bytes swapped would not
	// compare equal.
	const uint32_t four = 0x04030201;
	uint32_t got = 0;
	EXPECT_EQ(db_writekey(t->txn, main, &four, 4, "%s", key63.c_str()), 0);
	EXPECT_EQ(db_readkey(t->txn, main, &got, 4, "%s", key63.c_str()), 0);
	EXPECT_EQ(got, four);
	EXPECT_EQ(db_checkkey(t->txn, main, &four, 4, "%s", key63.c_str()), 0);
	// This replaces the 4-byte value under the same key by an 8-byte one, so the 4-byte checks
	// have to come before it.
	EXPECT_EQ(db_writekey_bytes(t->txn, main, 0x0807060504030201, "%s", key63.c_str()), 0);
	EXPECT_EQ(db_checkkey_bytes(t->txn, main, 0x0807060504030201, "%s", key63.c_str()), 0);
	const char *const too_long = key64.c_str();
	const char *const empty = "";
	for (const char *key : {too_long, empty}) {
		SCOPED_TRACE(strlen(key));
		EXPECT_DEATH(db_writekey(t->txn, main, &four, 4, "%s", key), "DUX_DB_KEYMAX");
		EXPECT_DEATH(db_writekey_bytes(t->txn, main, 1, "%s", key), "DUX_DB_KEYMAX");
		EXPECT_DEATH(db_readkey(t->txn, main, &got, 4, "%s", key), "DUX_DB_KEYMAX");
		EXPECT_DEATH(db_checkkey(t->txn, main, &four, 4, "%s", key), "DUX_DB_KEYMAX");
		EXPECT_DEATH(db_checkkey_bytes(t->txn, main, 1, "%s", key), "DUX_DB_KEYMAX");
	}
	MDB_dbi dbi = 0;
	// LMDB keeps a named table as a key of its main tree, and 511 bytes is its default limit for a
	// key.
	const std::string name511(511, 't'), name512(512, 't');
	EXPECT_EQ(db_open_table(duxtest::MessageLog::Callback, &f.book.log(), t.get(), &dbi,
				MDB_CREATE, dux_db_banlist_cmp, "%s", name511.c_str()),
		  0)
	    << f.book.log().error();
	EXPECT_DEATH(db_open_table(duxtest::MessageLog::Callback, &f.book.log(), t.get(), &dbi,
				   MDB_CREATE, nullptr, "%s", name512.c_str()),
		     "DUX_DB_TABLEMAX");
}

// A mark that cannot be read as written is damage, not a creation that stopped half-way:
// such a book is not offered for replacement.
TEST(DuxDbOpen, AMarkOfAnotherLengthIsAReadFailure)
{
	BookFixture f;
	Raw(f.b(), [&](MDB_txn *txn) {
		// The value is 1 but takes 8 bytes instead of 4. The answer is then -1, apart from the 0
		// given for a missing mark or another 4-byte value.
		uint64_t one = 1;
		MDB_val k = Val("BOOK_PRECIOUS"), v = {8, &one};
		ASSERT_EQ(mdb_put(txn, f.b()->dbi[DBI_BOOK_MAIN], &k, &v, 0), 0);
	});
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &f.book.log(), f.b()), -1);
	EXPECT_EQ(f.book.log().error(), "Book 'e.b' failed to read its database at '" +
					    f.tmp.path() + "' (" +
					    dux_mdb_strerror(MDB_BAD_VALSIZE) + ")\n");
}

TEST(DuxDbOpen, DamagedDatabaseFileIsRefusedWithAMessage)
{
	BookFixture f;
	// The database is closed before its file is overwritten, so the reopen has to read the file's
	// header again.
	f.book.CloseDatabase();
	const std::string data = f.tmp.file("data.mdb");
	const int fd = open(data.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	// LMDB keeps a meta page at the start of each of the first two pages. With 4096-byte pages,
	// 8192 bytes overwrite both, so there is no intact one to fall back on.
	std::vector<char> junk(8192, 'x');
	ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), (ssize_t)junk.size());
	close(fd);
	EXPECT_FALSE(f.book.Reopen());
	EXPECT_EQ(f.book.log().error(), "Book 'e.b' failed to open database at '" + f.tmp.path() +
					    "' (MDB_INVALID: File is not an LMDB file)\n");
}

TEST(DuxDbOpen, DirectoryThatCannotHoldADatabaseIsReported)
{
	duxtest::TempDir tmp("nodir");
	duxtest::MessageLog log;
	// The configuration itself is valid and parses, although the directory it names does not
	// exist. Only the open below meets the problem, which is why it is called directly instead of
	// through the fixture.
	dux_conf_env *conf =
	    dux_config_string(duxtest::MessageLog::Callback, &log,
			      duxtest::BookConfig(tmp.file("missing"), BookOptions()).c_str());
	ASSERT_NE(conf, nullptr);
	dux_env *env = dux_env_new(&conf);
	EXPECT_EQ(book_open_mdb(duxtest::MessageLog::Callback, &log, &env->books_all[0]), -1);
	// A failed open leaves no environment handle behind, so the book still counts as closed when
	// the environment is freed.
	EXPECT_EQ(env->books_all[0].mdb, nullptr);
	EXPECT_EQ(log.error(), "Book 'e.b' failed to open database at '" + tmp.file("missing") +
				   "' (No such file or directory)\n");
	dux_env_free(&env);
}

// ---- transactions and statistics ----

TEST(DuxDbTxn, CommitWithoutChangesWritesNothing)
{
	BookFixture f(Stores(2));
	// LMDB raises the transaction id with each commit that writes something, so an equal id
	// afterwards shows that nothing was written.
	const size_t before = duxtest::LastTxnId(f.b());
	{
		Txn t(f.b());
		dux_db_obj obj;
		obj.objid = 99;
		// No object 99 exists. The miss returns -1 and must not leave the transaction marked as
		// changed or failed.
		EXPECT_EQ(dux_db_obj_read(t.get(), f.s(), &obj), -1);
	}
	EXPECT_EQ(duxtest::LastTxnId(f.b()), before);
}

TEST(DuxDbTxn, CommitWritesOnlyTheStatisticsThatChanged)
{
	BookFixture f(Stores(3));
	dux_store *s0 = f.s(0), *s1 = f.s(1), *s2 = f.s(2);
	// Mark the stored records of s0 and of the book, so a rewrite would show.
	auto mark = [&](MDB_dbi dbi, const char *key, size_t size) {
		Raw(f.b(), [&](MDB_txn *txn) {
			MDB_val k = Val(key), v;
			ASSERT_EQ(mdb_get(txn, dbi, &k, &v), 0);
			// mdb_get returns a pointer into the database's memory map, which must not be written
			// through. The record is copied, changed in the copy and put back.
			std::vector<uint8_t> rec((uint8_t *)v.mv_data, (uint8_t *)v.mv_data + size);
			// Only the last byte is changed. The size passed in must equal the stored record's
			// length, because v keeps the length mdb_get returned and mdb_put reads that many
			// bytes from the copy.
			rec[size - 1] = 0x77;
			v.mv_data = rec.data();
			ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
		});
	};
	mark(s0->dbi[DBI_STORE_MISC], "STORESTATS", 424);
	mark(f.b()->dbi[DBI_BOOK_MAIN], "BOOKSTATS", 24);
	// s2 is configured but closed: its changed copy is not written.
	dux::list_remove(f.b()->stores, s2, &dux_store::list);
	s2->is_open = 0;
	// The count is kept in step with the list, so the commit sees two open stores.
	f.b()->n_stores--;
	s2->stats_tmpcommit.journal_seq = 1234;
	{
		Txn t(f.b());
		// s1 is the only open store whose working copy differs from its last commit, so its record
		// is the only one this commit has to write.
		s1->stats_tmpcommit.journal_seq = 5;
	}
	// The commit copies the working statistics to the last committed ones and moves the keep
	// position along with them. The closed s2 gets neither, although its working copy says 1234.
	EXPECT_EQ(s1->stats_lastcommit.journal_seq, 5u);
	EXPECT_EQ(s1->journal_keepseq, 5u);
	EXPECT_EQ(s2->stats_lastcommit.journal_seq, 0u);
	EXPECT_EQ(s2->journal_keepseq, 0u);
	{
		Txn t(f.b());
		auto stored = [&](dux_store *s) {
			dux_db_storestats st;
			memset(&st, 0, sizeof st);
			// Reading refills stats_lastcommit from the stored record, so the values returned here
			// show what is in the database and not what the commit left in memory.
			EXPECT_EQ(dux_db_read_storestats(t.get(), s), 0);
			return s->stats_lastcommit;
		};
		const dux_db_storestats st0 = stored(s0);
		// Byte 423 is the last of the 424-byte record, the one marked above. It survives only if
		// the commit left the record alone.
		EXPECT_EQ(((const uint8_t *)&st0)[423], 0x77) << "s0 was written";
		EXPECT_EQ(stored(s1).journal_seq, 5u);
		EXPECT_EQ(stored(s2).journal_seq, 0u);
		EXPECT_EQ(dux_db_read_bookstats(t.get()), 0);
		EXPECT_EQ(((const uint8_t *)&f.b()->stats_lastcommit)[23], 0x77) << "book written";
		t.Abort();
	}
	// The third store goes back into the list, the open state and the count together, so the
	// fixture's teardown finds the set of stores it opened.
	dux::list_append(f.b()->stores, s2, &dux_store::list);
	s2->is_open = 1;
	f.b()->n_stores++;
}

TEST(DuxDbTxn, AbortRestoresTheWorkingStatisticsAndKeepPositions)
{
	BookFixture f(Stores(2));
	{
		// A first commit sets nonzero values, so the abort below has to bring back 40 and 50 and
		// cannot pass by merely clearing the copies.
		Txn t(f.b());
		f.b()->stats_tmpcommit.banlist_seq = 40;
		f.s(1)->stats_tmpcommit.journal_seq = 50;
	}
	EXPECT_EQ(f.b()->banlist_keepseq, 40u);
	EXPECT_EQ(f.s(1)->journal_keepseq, 50u);
	{
		Txn t(f.b());
		f.b()->stats_tmpcommit.banlist_seq = 41;
		f.b()->stats_tmpcommit.last_banlistid = 9;
		f.s(0)->stats_tmpcommit.objects = 3;
		f.s(1)->stats_tmpcommit.journal_seq = 51;
		t.Abort();
	}
	// The whole records are compared, which also covers the fields set only in the aborted
	// transaction, such as last_banlistid and the object count of store 0.
	EXPECT_EQ(memcmp(&f.b()->stats_tmpcommit, &f.b()->stats_lastcommit, 24), 0);
	for (unsigned i = 0; i < 2; i++)
		EXPECT_EQ(memcmp(&f.s(i)->stats_tmpcommit, &f.s(i)->stats_lastcommit, 424), 0);
	EXPECT_EQ(f.b()->banlist_keepseq, 40u);
	EXPECT_EQ(f.s(1)->journal_keepseq, 50u);
	// The stats pointer of the book also shows the committed 40 and not the aborted 41.
	EXPECT_EQ(f.b()->stats->banlist_seq, 40u);
}

TEST(DuxDbTxn, MissingStatisticsReadAsMinusOneWithTheLatchClear)
{
	BookFixture f;
	Raw(f.b(), [&](MDB_txn *txn) {
		MDB_val k = Val("BOOKSTATS");
		ASSERT_EQ(mdb_del(txn, f.b()->dbi[DBI_BOOK_MAIN], &k, nullptr), 0);
		k = Val("STORESTATS");
		ASSERT_EQ(mdb_del(txn, f.s()->dbi[DBI_STORE_MISC], &k, nullptr), 0);
	});
	// A value that is in no stored record. If a failed read cleared or replaced the working copy,
	// the 7 would be gone.
	f.b()->stats_tmpcommit.banlist_len = 7;
	Txn t(f.b());
	EXPECT_EQ(dux_db_read_bookstats(t.get()), -1);
	// A missing record is an answer and not a database error. With the latch clear the same
	// transaction can go on to the next read.
	EXPECT_EQ(t->err, 0);
	EXPECT_EQ(dux_db_read_storestats(t.get(), f.s()), -1);
	EXPECT_EQ(t->err, 0);
	EXPECT_EQ(f.b()->stats_tmpcommit.banlist_len, 7u) << "copies untouched";
	// The marker value is taken back, so the working copy no longer differs on its account.
	f.b()->stats_tmpcommit.banlist_len = 0;
	t.Abort();
}

TEST(DuxDbTxn, DamagedStatisticsRecordStopsWithAClearText)
{
	BookFixture f;
	Raw(f.b(), [&](MDB_txn *txn) {
		char junk[100] = {};
		MDB_val k = Val("STORESTATS"), v = {sizeof junk, junk};
		ASSERT_EQ(mdb_put(txn, f.s()->dbi[DBI_STORE_MISC], &k, &v, 0), 0);
	});
	// The body is empty, so the stop has to come from what RunChild itself does with the book in
	// the child process.
	const ChildResult r = RunChild(f.book, [] {});
	EXPECT_TRUE(r.Killed(SIGABRT)) << r.err;
	EXPECT_NE(r.err.find("Condition(STORESTATS record is 424 bytes) not true"),
		  std::string::npos)
	    << r.err;
}

// A database error calls the hook once with the database source, then stops the process
// with "<book>:<text>:<function>:<file>:<line>" and errno set to the error.
TEST(DuxDbTxn, DatabaseErrorCallsTheHookOnceThenStops)
{
	BookFixture f;
	// Both passes must end in the same abort. The hook only reports the error and cannot prevent
	// the stop.
	for (bool hook : {true, false}) {
		SCOPED_TRACE(hook);
		const ChildResult r = RunChild(f.book, [&] {
			DUX_Fail_Func = hook ? duxtest::PrintingHook : nullptr;
			dux_db_ctx ctx;
			dux_db_begin(&ctx, f.b());
			dux_db_obj obj = duxtest::Obj();
			dux_db_obj_new(&ctx, f.s(), &obj);
			// The next id is handed out again: the insert finds it taken.
			f.s()->stats_tmpcommit.last_objid = 0;
			// The first insert raised last_objid from 0 to 1. With it back at 0 the second insert
			// picks id 1 again and meets the record already there, which LMDB reports as
			// MDB_KEYEXIST, -30799.
			obj.objid = 0;
			dux_db_obj_new(&ctx, f.s(), &obj);
		});
		EXPECT_TRUE(r.Killed(SIGABRT)) << r.err;
		EXPECT_EQ(r.Count("hook call"), hook ? 1 : 0) << r.err;
		if (hook) {
			EXPECT_NE(r.err.find("hook call 1: e.b dux_db_assert 3 -30799\n"),
				  std::string::npos)
			    << r.err;
		}
		// The line number is matched as a pattern, so edits to the source file that move the check
		// do not break the test.
		EXPECT_TRUE(::testing::internal::RE::PartialMatch(
		    r.err,
		    ::testing::internal::RE("Condition\\(e\\.b:MDB_KEYEXIST: Key/data pair "
					    "already exists:dux_db_obj_new:db_obj\\.cc:[0-9]+\\) "
					    "not true")))
		    << r.err;
		EXPECT_NE(r.err.find("errno = -30799"), std::string::npos) << r.err;
	}
}

TEST(DuxDbTxn, FullMapIsFatalThroughTheHook)
{
	BookOptions o;
	// A map of 256 KiB has room for fewer than 263 values of 1000 bytes, so the loop below fills
	// it early. Its bound of 100000 only ends the child if the error never comes, and Killed then
	// fails.
	o.database_size = "256k";
	BookFixture f(o);
	const ChildResult r = RunChild(f.book, [&] {
		DUX_Fail_Func = duxtest::PrintingHook;
		dux_db_ctx ctx;
		dux_db_begin(&ctx, f.b());
		std::vector<char> spec(1000, 'v');
		for (uint32_t i = 1; i < 100000; i++)
			dux_db_varylib_add(&ctx, i, spec.data(), (unsigned)spec.size());
	});
	EXPECT_TRUE(r.Killed(SIGABRT)) << r.err;
	EXPECT_EQ(r.Count("hook call"), 1) << r.err;
	// -30792 is MDB_MAP_FULL, handed to the hook with the same source number as other database
	// errors.
	EXPECT_NE(r.err.find("hook call 1: e.b dux_db_assert 3 -30792\n"), std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("e.b:MDB_MAP_FULL: Environment mapsize limit reached:"),
		  std::string::npos)
	    << r.err;
}

TEST(DuxDbTxn, ExtentSizeClasses)
{
	// Class 0 holds sizes below 16 KiB, and each class from 1 on starts at twice the size of the
	// one before: 16384 gives 1, 32768 gives 2, 131072 gives 4. From 8 MiB upwards everything
	// falls into class 10.
	const struct {
		uint64_t size;
		unsigned level;
	} cases[] = {
	    {1, 0},       {16383, 0},    {16384, 1},           {32767, 1},      {32768, 2},
	    {131071, 3},  {131072, 4},   {1048575, 6},         {1048576, 7},    {4194304, 9},
	    {8388607, 9}, {8388608, 10}, {UINT64_MAX - 1, 10}, {UINT64_MAX, 10}};
	for (const auto &c : cases)
		EXPECT_EQ(dux_db_extstat_level(c.size), c.level) << c.size;
	dux_db_extstat st;
	memset(&st, 0, sizeof st);
	// Both sizes lie between 16384 and 32767 and so share class 1: two extents with 50000 bytes,
	// then one with 30000 after the first is taken out.
	const dux_db_ext a = {0, 20000}, b = {0, 30000};
	dux_db_extstat_add(&st, &a);
	dux_db_extstat_add(&st, &b);
	EXPECT_EQ(st.e[1].extents, 2u);
	EXPECT_EQ(st.e[1].bytes, 50000u);
	dux_db_extstat_sub(&st, &a);
	EXPECT_EQ(st.e[1].extents, 1u);
	EXPECT_EQ(st.e[1].bytes, 30000u);
	// 4096 bytes belong to class 0, which is still empty, so the count check stops it. An extent
	// of size 0 is refused before it reaches any class.
	const dux_db_ext other = {0, 4096}, zero = {0, 0};
	EXPECT_DEATH(dux_db_extstat_sub(&st, &other), "extents > 0");
	EXPECT_DEATH(dux_db_extstat_add(&st, &zero), "size > 0");
	// 32000 bytes fall into class 1, where one extent is left, so the count check passes. Only
	// 30000 bytes are recorded there, so the byte check stops it.
	const dux_db_ext bigger = {0, 32000};
	EXPECT_DEATH(dux_db_extstat_sub(&st, &bigger), "bytes >= ext->size");
}

TEST(DuxDbTxn, ErrorTextsAreTheDatabases)
{
	EXPECT_STREQ(dux_mdb_strerror(0), "Successful return: 0");
	EXPECT_STREQ(dux_mdb_strerror(MDB_NOTFOUND),
		     "MDB_NOTFOUND: No matching key/data pair found");
	// Codes that are not LMDB's own get the system's text for the errno value.
	EXPECT_STREQ(dux_mdb_strerror(ENOENT), "No such file or directory");
}

TEST(DuxDbTxn, OperationsNeedABegunContext)
{
	BookFixture f;
	dux_db_ctx ctx;
	// A cleared context has no magic number. The operations check it first and stop before using
	// the null transaction or store pointers.
	memset(&ctx, 0, sizeof ctx);
	dux_db_obj obj = duxtest::Obj();
	EXPECT_DEATH(dux_db_obj_new(&ctx, f.s(), &obj), "magic == 0x81a42552");
	EXPECT_DEATH(dux_db_commit(&ctx), "magic == 0x81a42552");
}

// ---- reports ----

struct Lines {
	std::vector<std::string> lines;
	// A static member can be passed as a plain function pointer, with the collecting object coming
	// back through priv. The line is copied into a string, so it need not outlive the call.
	static int Add(const char *line, void *priv)
	{
		static_cast<Lines *>(priv)->lines.push_back(line);
		return 1;  // ignored: the report is never cut short
	}
};

TEST(DuxDbReport, ReaderLinesForZeroOneAndTwoReaders)
{
	BookFixture f;
	{
		Lines l;
		// With no readers there is still one line to show, but it does not count in the returned
		// number.
		EXPECT_EQ(dux_db_lmdbreader_iter(f.b(), Lines::Add, &l), 0u);
		EXPECT_EQ(l.lines, std::vector<std::string>{"(no active readers)\n"});
	}
	dux_dbro_ctx ro[2];
	// Both contexts begin on this one thread. LMDB allows that only with MDB_NOTLS, which ties a
	// reader slot to its transaction instead of the thread.
	for (unsigned n = 1; n <= 2; n++) {
		dux_dbro_init(&ro[n - 1], f.s());
		dux_dbro_begin(&ro[n - 1]);
		Lines l;
		EXPECT_EQ(dux_db_lmdbreader_iter(f.b(), Lines::Add, &l), n);
		// One heading line precedes the readers, so n readers give n + 1 lines and index n is the
		// last reader.
		ASSERT_EQ(l.lines.size(), n + 1);
		EXPECT_EQ(l.lines[0], "    pid     thread     txnid\n");
		const std::string pid = std::to_string(getpid());
		EXPECT_NE(l.lines[n].find(" " + pid + " "), std::string::npos) << l.lines[n];
	}
	// An ended context keeps its slot without a snapshot.
	dux_dbro_end(&ro[0]);
	Lines l;
	EXPECT_EQ(dux_db_lmdbreader_iter(f.b(), Lines::Add, &l), 2u);
	EXPECT_EQ(l.lines[1].substr(l.lines[1].size() - 2), "-\n");
	// The contexts are given up before the database is closed, because an LMDB transaction must
	// not outlive its environment.
	dux_dbro_fini(&ro[0]);
	dux_dbro_fini(&ro[1]);
	f.book.CloseDatabase();
	Lines none;
	// A closed book gives no lines at all, not even the one about having no readers.
	EXPECT_EQ(dux_db_lmdbreader_iter(f.b(), Lines::Add, &none), 0u);
	EXPECT_TRUE(none.lines.empty());
}

TEST(DuxDbReport, PageCountsCoverEveryTable)
{
	BookFixture f(Stores(2));
	// The page figures are fields of the book that change only when this call refreshes them,
	// which is why it is repeated after the commit below.
	dux_db_update_lmdbstats(f.b());
	MDB_stat st;
	ASSERT_EQ(mdb_env_stat(f.b()->mdb, &st), 0);
	EXPECT_EQ(f.b()->lmdb_pagesize, st.ms_psize);
	EXPECT_EQ(f.b()->lmdb_mapsize, 64u << 20);
	const uint64_t before = f.b()->lmdb_pagecount;
	// Main tree, MAIN, and the two seeded free tables of each store at least.
	EXPECT_GE(before, 1u + 1 + 2 * 2);
	{
		Txn t(f.b());
		// Chunks of the largest permitted size, so ten of them must raise the count by at least
		// ten pages.
		std::vector<char> chunk(dux_db_banlist_maxchunksize(t.get()), 'b');
		for (int i = 0; i < 10; i++)
			dux_db_banlist_addchunk(t.get(), chunk.data(), (unsigned)chunk.size());
	}
	dux_db_update_lmdbstats(f.b());
	EXPECT_GE(f.b()->lmdb_pagecount, before + 10);
}

}  // namespace
