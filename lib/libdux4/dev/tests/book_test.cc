// Book headers and the book device: the layout arithmetic, create/open/verify/dump round
// trips, each damage refused with its message, store registration and checkpoints.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_store.h"
#include "files_fixture.h"

namespace {

using dux4files::Config;
using dux4files::Exists;

// Goes through the library's own dump routine, so tests can compare the text with the header they
// hold. ZSB_finish comes before ZSB_data, and the text is copied into the string before ZSB_delete
// releases the buffer.
std::string Dump(const dux4f_book_header &hdr)
{
	zsb *sb = ZSB_new(NULL, NULL, 0, ZSB_GROWABLE);
	DUX4L_bookhdr_dump(&hdr, sb);
	EXPECT_EQ(ZSB_finish(sb), 0);
	std::string s = ZSB_data(sb);
	ZSB_delete(sb);
	return s;
}

// Shared setup for the book tests. The library and the helpers meet in one file at path(): a test
// creates it through the library, edits or reads it raw through the helpers, then opens it through
// the library again. gtest builds a new fixture per test, so settings changed in cfg do not carry
// over.
class BookTest : public ::testing::Test {
protected:
	BookTest() : dir("dux4-book"), cfg(dir) {}
	std::string path() const { return cfg.book->path; }
	// Creates the book from the current cfg, so any cfg.Set must come first. The two zeros ask for
	// generated salts. A failed ASSERT returns from Create() alone; the calling test runs on,
	// already marked failed.
	void Create()
	{
		ASSERT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), 0)
		    << cfg.LastError();
	}
	// Reads the file afresh on each call and bypasses the library, so it shows what is really on
	// disk and not what an open book holds in memory.
	dux4f_book_header Header() const
	{
		return dux4files::ReadHeader<dux4f_book_header>(path());
	}
	// Rewrites the header on disk; with `fix` its checksum is made current first.
	void Rewrite(dux4f_book_header h, bool fix)
	{
		// Without a current checksum an edited header would be refused for its checksum, and the
		// check a test is after would not be reached. It has to be computed last, once all other
		// fields have their final values.
		if (fix)
			h.chksum = DUX4F_bookhdr_chksum(&h);
		dux4files::WriteHeader(path(), h);
	}
	// Declared before cfg because cfg is constructed from it; members are initialised in
	// declaration order and destroyed in reverse, so the directory also outlives the
	// configuration.
	dux4test::TempDir dir;
	Config cfg;
};

// Expected layouts, worked out by hand from the layout rules: sizes in, sections out.
struct LayoutCase {
	// The inputs are text because they go through cfg.Set, just as configured values would; number
	// parsing is thereby part of what each row tests.
	const char *size;
	const char *banjournal;
	const char *pct;
	// "0" means no limit of its own; the tables then decide maxslots.
	const char *slots_max;
	const char *error = nullptr;  // nullptr: the layout below
	// filesize is the size after rounding down to whole 4096-byte pages, e.g. 12345678 becomes
	// 3014 pages or 12345344. maxslots is the smallest of qs_slots, ss_slots and a non-zero
	// slots_max.
	uint64_t filesize = 0, maxslots = 0;
	// A bj_size of 0 means that the header must have no ban journal section at all, not an empty
	// one.
	uint64_t bj_off = 0, bj_size = 0;
	// sj_size includes the two checkpoint pages; the other pages hold 24 slots each. 16384 bytes
	// are 4 pages, 2 of them journal, so 48 slots.
	uint64_t sj_off = 0, sj_size = 0, sj_slots = 0;
	// A quick slot takes 8 bytes, so a page holds 512 of them.
	uint64_t qs_off = 0, qs_size = 0, qs_slots = 0;
	// A page of the slot table holds 24 slots, so 20480 bytes are 5 pages and 120 slots.
	uint64_t ss_off = 0, ss_size = 0, ss_slots = 0;
};

// The 12345678 row traced: 12345344 less header, 16384 of ban journal and two checkpoint pages
// leaves 12316672. A quarter is 3079168, cut to a multiple of 8192 gives 3072000, and with the
// checkpoint pages 3080192. Of the 2257 pages left, 101 go to quick slots (51712) and 2156 to
// slots (51744), so maxslots is 51712.
const LayoutCase kLayouts[] = {
    {"8191", "0", "0.1", "0", "Filesize too small"},
    {"4096", "0", "0.1", "0", "Filesize too small"},
    {"28671", "0", "0.1", "0", "Filesize too small"},
    // Smallest book: two checkpoint pages, 8192 journal bytes, one page per table;
    // rounding would give both pages to the slots, so one goes to the quick slots.
    {"28672", "0", "0.1", "0", nullptr, 28672, 24, 0, 0, 4096, 16384, 48, 20480, 4096, 512, 24576,
     4096, 24},
    {"32768", "0", "0.1", "0", nullptr, 32768, 48, 0, 0, 4096, 16384, 48, 20480, 4096, 512, 24576,
     8192, 48},
    // 32768 x 0.4999908447 = 16383.7 is truncated: the journal area stays 8192.
    {"45056", "0", "0.4999908447", "0", nullptr, 45056, 120, 0, 0, 4096, 16384, 48, 20480, 4096,
     512, 24576, 20480, 120},
    {"40960", "12287", "0.1", "0",
     "Ban journal size too small (12287 bytes, rounded down to 8192). It must be either 0 "
     "to disable the ban journal, or at least 12288 bytes."},
    {"40959", "12288", "0.1", "0", "Filesize too small"},
    {"40960", "12288", "0.1", "0", nullptr, 40960, 24, 4096, 12288, 16384, 16384, 48, 32768, 4096,
     512, 36864, 4096, 24},
    {"12288", "12288", "0.1", "0", "Filesize too small"},
    {"1073741824", "10485760", "0.1", "0", nullptr, 1073741824, 5355888, 4096, 10485760, 10489856,
     106332160, 622992, 116822016, 42848256, 5356032, 159670272, 914071552, 5355888},
    {"104857600", "0", "0.0", "0", nullptr, 104857600, 586752, 0, 0, 4096, 16384, 48, 20480,
     4694016, 586752, 4714496, 100143104, 586776},
    // slots_max limits the slots, not the sections.
    {"104857600", "0", "0.5", "1000", nullptr, 104857600, 1000, 0, 0, 4096, 52428800, 307152,
     52432896, 2347008, 293376, 54779904, 50077696, 293424},
    // The quick slot table is the tighter limit here.
    {"12345678", "20000", "0.25", "0", nullptr, 12345344, 51712, 4096, 16384, 20480, 3080192, 18000,
     3100672, 413696, 51712, 3514368, 8830976, 51744},
    // Every cap: slot pages, quick slot pages and slots; pages past them stay outside.
    {"1099511627776", "0", "0.0", "0", nullptr, 42631548928, 238609294, 0, 0, 4096, 16384, 48,
     20480, 1908875264, 238609408, 1908895744, 40722653184, 238609296},
};

// Runs only the header arithmetic; no book file is created. Rows share one cfg, so each row sets
// all four inputs again and nothing carries over from the row before.
TEST_F(BookTest, LayoutTable)
{
	for (const LayoutCase &c : kLayouts) {
		SCOPED_TRACE(std::string(c.size) + " bj " + c.banjournal + " pct " + c.pct);
		cfg.Set(cfg.book, "size", c.size);
		cfg.Set(cfg.book, "banjournal_size", c.banjournal);
		cfg.Set(cfg.book, "slotjournal_percentage", c.pct);
		cfg.Set(cfg.book, "slots_max", c.slots_max);
		// Without this, a row could be judged by a message left over from an earlier one.
		cfg.log.clear();
		dux4f_book_header h;
		const int rc = DUX4L_bookhdr_init(cfg.target(), cfg.book, &h, 0, 0);
		if (c.error != nullptr) {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(cfg.LastError(), c.error);
			// After a refusal the contents of h are not looked at; the header counts only when the
			// call returned 0.
			continue;
		}
		ASSERT_EQ(rc, 0) << cfg.LastError();
		EXPECT_EQ(h.filesize, c.filesize);
		EXPECT_EQ(h.maxslots, c.maxslots);
		EXPECT_EQ(h.headsize, 4096u);
		EXPECT_EQ(h.n_sections, c.bj_size ? 4u : 3u);
		// The init step leaves the checksum at zero, since the header may still change. A header
		// from here is not yet valid on disk; the create path fills the checksum in, as
		// CreateOpenDumpRoundTrip shows.
		EXPECT_EQ(h.chksum, 0u);
		// The call passed 0 for both salts, which asks for generated ones. A zero result would
		// mean that this request had been stored as if it were a salt.
		EXPECT_NE(h.unique, 0u);
		EXPECT_NE(h.table_salt, 0u);
		EXPECT_NE(h.journal_salt, 0u);
		const dux4f_book_section *bj =
		    DUX4L_bookhdr_find_section(&h, DUX4F_BOOK_SECTION_BANJOURNAL);
		if (c.bj_size == 0) {
			EXPECT_EQ(bj, nullptr);
		} else {
			ASSERT_NE(bj, nullptr);
			EXPECT_EQ(bj->offset, c.bj_off);
			EXPECT_EQ(bj->size, c.bj_size);
			EXPECT_EQ(bj->secdata.banjournal.ban_format, 1u);
			EXPECT_EQ(bj->secdata.banjournal.ban_format_minor, 0u);
			EXPECT_EQ(&h.section[0], bj);  // filled first
		}
		const dux4f_book_section *sj =
		    DUX4L_bookhdr_find_section(&h, DUX4F_BOOK_SECTION_SLOTJOURNAL);
		const dux4f_book_section *qs =
		    DUX4L_bookhdr_find_section(&h, DUX4F_BOOK_SECTION_QSLOTS);
		const dux4f_book_section *ss =
		    DUX4L_bookhdr_find_section(&h, DUX4F_BOOK_SECTION_SLOTS);
		ASSERT_NE(sj, nullptr);
		ASSERT_NE(qs, nullptr);
		ASSERT_NE(ss, nullptr);
		EXPECT_EQ(sj->offset, c.sj_off);
		EXPECT_EQ(sj->size, c.sj_size);
		EXPECT_EQ(sj->secdata.slotjournal.n_slots, c.sj_slots);
		// The checkpoint distance is half the journal's slots, e.g. 48 slots give 24.
		EXPECT_EQ(sj->secdata.slotjournal.checkpoint_seqdelta, c.sj_slots / 2);
		EXPECT_EQ(qs->offset, c.qs_off);
		EXPECT_EQ(qs->size, c.qs_size);
		EXPECT_EQ(qs->secdata.qslots.n_slots, c.qs_slots);
		EXPECT_EQ(ss->offset, c.ss_off);
		EXPECT_EQ(ss->size, c.ss_size);
		EXPECT_EQ(ss->secdata.slots.n_slots, c.ss_slots);
		// Both pointers go into h.section, so comparing them compares table positions: the
		// sections must be entered in the same order as their offsets.
		EXPECT_LT(sj, qs);
		EXPECT_LT(qs, ss);
	}
}

TEST_F(BookTest, GivenSaltsAreKept)
{
	dux4f_book_header h;
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &h, 0x1111, 0x2222), 0);
	EXPECT_EQ(h.table_salt, 0x1111u);
	EXPECT_EQ(h.journal_salt, 0x2222u);
	dux4f_book_header h2;
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &h2, 0x1111, 0x2222), 0);
	// Equal salts do not make equal books: the unique is drawn anew by each init, whatever salts
	// are given.
	EXPECT_NE(h.unique, h2.unique);
}

// Follows one book through creation, raw inspection, open and dump, comparing each view with the
// header bytes on disk. It sets no options, so the figures below are those of the default
// configuration.
TEST_F(BookTest, CreateOpenDumpRoundTrip)
{
	Create();
	EXPECT_EQ(cfg.Texts(MSG_PROGRESS),
		  (std::vector<std::string>{"File created", "File initialized"}));
	struct stat st;
	ASSERT_EQ(stat(path().c_str(), &st), 0);
	// umask can only be read by setting it, so it is set to 0 and put back at once.
	const mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
	const dux4f_book_header disk = Header();
	EXPECT_EQ(static_cast<uint64_t>(st.st_size), disk.filesize);
	// st_blocks counts 512-byte units. Enough of them to cover the file size shows that the space
	// was really allocated; a sparse file would have the right st_size but fewer blocks.
	EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, disk.filesize);
	// Recomputing over a header that already holds its checksum gives the same value, so a header
	// can be verified in place without clearing the field first.
	EXPECT_EQ(disk.chksum, DUX4F_bookhdr_chksum(&disk));
	EXPECT_STREQ(disk.idstring, "DUX4 BOOK");
	EXPECT_EQ(disk.byteorder, 0x12345678u);
	EXPECT_EQ(disk.version, 4022u);
	EXPECT_EQ(disk.version_minor, 1u);
	// The rest of the header page is zero.
	auto page = dux4files::ReadBytes(path(), 888, 4096 - 888);
	EXPECT_EQ(std::count(page.begin(), page.end(), 0), 4096 - 888);

	dux4f_book_header read;
	ASSERT_EQ(DUX4L_bookhdr_read(cfg.target(), cfg.book, &read), 0);
	// Compares raw bytes, padding included, so the reader must hand back the header exactly as
	// stored.
	EXPECT_EQ(memcmp(&read, &disk, sizeof read), 0);

	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr) << cfg.LastError();
	EXPECT_EQ(DUX4L_book_unique(book), disk.unique);
	EXPECT_EQ(DUX4L_book_count_stores(book), 0u);
	EXPECT_EQ(DUX4L_book_has_banjrn(book), 1);
	dux4f_book_header copy;
	DUX4L_book_copy_header(book, &copy);
	EXPECT_EQ(memcmp(&copy, &disk, sizeof copy), 0);

	// Checkpoint page 0 holds a valid empty record, page 1 is all zero.
	dux4f_slotjrn_checkpoint cp;
	ASSERT_EQ(DUX4L_book_read_checkpoint(book, 0, &cp), 0);
	EXPECT_EQ(cp.seq, 0u);
	EXPECT_EQ(cp.maxslotsused, 0u);
	EXPECT_EQ(cp.chksum, DUX4F_slotjrn_cpoint_chksum(&cp, disk.journal_salt));
	ASSERT_EQ(DUX4L_book_read_checkpoint(book, 1, &cp), 0);
	EXPECT_EQ(cp.chksum, 0u);
	// The zero checksum on page 1 does not match the one computed with the journal salt, so an
	// unwritten page cannot be taken for a valid checkpoint.
	EXPECT_NE(cp.chksum, DUX4F_slotjrn_cpoint_chksum(&cp, disk.journal_salt));
	DUX4L_book_close(&book);
	// Close takes the address of the pointer and clears it, so the handle cannot be used again by
	// mistake.
	EXPECT_EQ(book, nullptr);

	char want[512];
	// The unique, the salts and their dependants differ from run to run, so the expected text is
	// built from the header itself. The casts to uintmax_t match the %jx and %ju conversions.
	snprintf(want, sizeof want,
		 "idstring: DUX4 BOOK\nbyteorder: 0x12345678\nversion: 4022.1\nheadsize: 4096\n"
		 "filesize: 10485760\nunique: 0x%016jx\ntable_salt: 0x%016jx\n"
		 "journal_salt: 0x%016jx\nmaxslots: %ju\n",
		 (uintmax_t)disk.unique, (uintmax_t)disk.table_salt, (uintmax_t)disk.journal_salt,
		 (uintmax_t)disk.maxslots);
	const std::string dump = Dump(disk);
	EXPECT_EQ(dump.substr(0, strlen(want)), want);
	// The second number is the end offset, not the size: 0x1000 + 65536 = 0x11000.
	EXPECT_NE(dump.find("section[0] 0x000001000 -> 0x000011000       65536 \"Ban journal\" "
			    "ban_format=1.0\n"),
		  std::string::npos)
	    << dump;
	EXPECT_NE(dump.find("\"Slot journal\" n_slots="), std::string::npos);
	EXPECT_NE(dump.find("\"Quickslots\" n_slots="), std::string::npos);
	char last[64];
	snprintf(last, sizeof last, "chksum: 0x%016jx\n", (uintmax_t)disk.chksum);
	// Compares the tail of the text, so the checksum must be the very last line of the dump.
	EXPECT_EQ(dump.substr(dump.size() - strlen(last)), last);
}

TEST_F(BookTest, CheckpointPagesRoundTrip)
{
	Create();
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	// Zero-initialised, because the record is later compared with memcmp, where leftover bytes in
	// unset fields would count.
	dux4f_slotjrn_checkpoint cp{};
	cp.seq = 1234;
	cp.maxslotsused = 99;
	// The checksum is salted with this book's journal salt and has to be computed after seq and
	// maxslotsused are set.
	cp.chksum = DUX4F_slotjrn_cpoint_chksum(&cp, book->hdr.journal_salt);
	ASSERT_EQ(DUX4L_book_write_checkpoint(book, 1, &cp), 0);
	dux4f_slotjrn_checkpoint back;
	ASSERT_EQ(DUX4L_book_read_checkpoint(book, 1, &back), 0);
	EXPECT_EQ(memcmp(&back, &cp, sizeof cp), 0);
	// The record is 24 bytes, but a whole 4096-byte page is written and read, and the counters
	// count the whole page.
	EXPECT_EQ(book->zsc->c_io_write_slot_table_bytes, 4096u);
	EXPECT_EQ(book->zsc->c_io_read_bytes, 4096u);
	const dux4f_book_section *sj =
	    DUX4L_bookhdr_find_section(&book->hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	// Checkpoint page n starts n x 4096 bytes into the slot journal section, so page 1 is found at
	// offset + 4096.
	auto raw = dux4files::ReadBytes(path(), static_cast<off_t>(sj->offset + 4096), 24);
	EXPECT_EQ(memcmp(raw.data(), &cp, 24), 0);
	DUX4L_book_close(&book);
}

// Each row spoils one thing in a good header and writes it back, and the open must fail with
// exactly one message. Rows that leave the checksum stale test that check; rows that renew it
// reach the checks on magic, version, section table and size.
TEST_F(BookTest, EachDamageIsRefusedWithItsMessage)
{
	Create();
	const dux4f_book_header good = Header();
	struct Damage {
		const char *what;
		std::function<void(dux4f_book_header &)> edit;
		// False leaves the old checksum in place, so it no longer fits the edited header.
		bool fix_chksum;
		const char *message;
		// What the plain header reader returns for the same file: -2 for a version mismatch, -1
		// for other bad headers, and 0 where the header is consistent in itself and only the open,
		// which compares it with the real file size, refuses.
		int read_rc;
	};
	// The indexes rely on the default book having four sections: 0 is the ban journal, 1 the slot
	// journal, 2 the quick slots and 3 the slots. Giving one a new type both duplicates a section
	// and removes another, hence the separate row that appends a copy.
	const Damage cases[] = {
	    {"checksum", [](dux4f_book_header &h) { h.chksum ^= 1; }, false,
	     "Invalid file header checksum", -1},
	    {"magic", [](dux4f_book_header &h) { h.idstring[0] = 'X'; }, true,
	     "File is not an DUX4 book", -1},
	    {"foreign idstring without NUL",
	     [](dux4f_book_header &h) { memset(h.idstring, 'D', 32); }, true,
	     "File is not an DUX4 book", -1},
	    {"byte order", [](dux4f_book_header &h) { h.byteorder = 0x78563412; }, false,
	     "Invalid file header checksum", -1},
	    {"section table", [](dux4f_book_header &h) { h.section[2].size += 4096; }, false,
	     "Invalid file header checksum", -1},
	    {"version", [](dux4f_book_header &h) { h.version = 4021; }, true,
	     "Invalid file device version (has 4021.1, expected 4022.1)", -2},
	    {"future minor version", [](dux4f_book_header &h) { h.version_minor = 2; }, true,
	     "Invalid file device version (has 4022.2, expected 4022.1)", -2},
	    // Unlike the ban file, the version is checked before the checksum.
	    {"version and checksum", [](dux4f_book_header &h) { h.version = 4023; }, false,
	     "Invalid file device version (has 4023.1, expected 4022.1)", -2},
	    {"other byte order",
	     [](dux4f_book_header &h) {
		     // Swapped the way a machine of the other byte order would have written them: 4022 is
		     // 0x00000fb6 and becomes 0xb60f0000 = 3054436352, and 1 becomes 0x01000000 =
		     // 16777216, the numbers in the expected message.
		     h.byteorder = __builtin_bswap32(h.byteorder);
		     h.version = __builtin_bswap32(h.version);
		     h.version_minor = __builtin_bswap32(h.version_minor);
	     },
	     true, "Invalid file device version (has 3054436352.16777216, expected 4022.1)", -2},
	    {"duplicate section", [](dux4f_book_header &h) { h.section[3].type = 2; }, true,
	     "Invalid section table", -1},
	    // every section present, one of them twice
	    {"same section type twice",
	     [](dux4f_book_header &h) { h.section[h.n_sections++] = h.section[2]; }, true,
	     "Invalid section table", -1},
	    {"unknown section", [](dux4f_book_header &h) { h.section[5].type = 9; }, true,
	     "Invalid section table", -1},
	    {"section past the end", [](dux4f_book_header &h) { h.section[3].size = h.filesize; },
	     true, "Invalid section table", -1},
	    {"no slot table", [](dux4f_book_header &h) { h.section[3] = {}; }, true,
	     "Invalid section table", -1},
	    // The ban journal writes its tails at its section's start: over the header page
	    // or another section it would destroy what they hold.
	    {"ban journal over the header page",
	     [](dux4f_book_header &h) {
		     // headsize is lowered along with the offset, so the section does not begin below the
		     // claimed end of the header. Comparing the offset with headsize alone would let this
		     // pass.
		     h.headsize = 0;
		     h.section[0].offset = 0;
	     },
	     true, "Invalid section table", -1},
	    {"header size not whole pages", [](dux4f_book_header &h) { h.headsize = 2048; }, true,
	     "Invalid section table", -1},
	    {"ban journal over the slot journal",
	     [](dux4f_book_header &h) { h.section[0].offset = h.section[1].offset; }, true,
	     "Invalid section table", -1},
	    {"slot table reaching into the quick slot table",
	     [](dux4f_book_header &h) {
		     // Offset and size move by the same page, so the end of the section stays where it was
		     // inside the file and the overlap with the table before it is all that is wrong.
		     h.section[3].offset -= 4096;
		     h.section[3].size += 4096;
	     },
	     true, "Invalid section table", -1},
	    {"quick slot table one page into the slot table",
	     [](dux4f_book_header &h) { h.section[2].size += 4096; }, true, "Invalid section table",
	     -1},
	    {"size", [](dux4f_book_header &h) { h.filesize += 4096; }, true,
	     "Unexpected file size (has 10485760, expected 10489856)", 0},
	};
	for (const Damage &d : cases) {
		SCOPED_TRACE(d.what);
		// Starts from a copy of the good header each time, so damage does not add up over the
		// rows.
		dux4f_book_header h = good;
		d.edit(h);
		Rewrite(h, d.fix_chksum);
		// Needed for the count below: exactly one error must come from this open alone.
		cfg.log.clear();
		dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
		EXPECT_EQ(book, nullptr);
		if (book != nullptr)  // wrongly opened: let go of its lock for the next rows
			DUX4L_book_close(&book);
		EXPECT_EQ(cfg.LastError(), d.message);
		EXPECT_EQ(cfg.Errors().size(), 1u);

		int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
		dux4f_book_header out;
		// The null message subject keeps this second read out of cfg.log; the return code is all
		// that is looked at here.
		const dux4l_msg msg = DUX4L_msgsubject_static(&DUX4L_msg_null, nullptr);
		EXPECT_EQ(DUX4L_bookhdr_read_fd(&msg, fd, &out), d.read_rc);
		close(fd);
	}
	// The good header still carries its own checksum, so it goes back unchanged. That the book
	// then opens also shows that none of the refused opens kept the lock.
	Rewrite(good, false);
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	DUX4L_book_close(&book);
}

TEST_F(BookTest, TruncatedAndForeignFilesAreRefused)
{
	Create();
	// One byte short of the header's file size is refused; the whole size opens again.
	ASSERT_EQ(truncate(path().c_str(), 10485759), 0);
	// The header itself is intact here; the refusal comes from comparing its filesize with the
	// size of the real file.
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "Unexpected file size (has 10485759, expected 10485760)");
	ASSERT_EQ(truncate(path().c_str(), 10485760), 0);
	// Growing the file again fills the lost byte with zero. The open goes by the header and the
	// file size and does not look at that last byte.
	dux4l_book *whole = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(whole, nullptr) << cfg.LastError();
	DUX4L_book_close(&whole);
	// Truncated behind the library's back.
	ASSERT_EQ(truncate(path().c_str(), 8192), 0);
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	// With 8192 bytes the header page is still whole, so the size check answers. The next cuts, to
	// 100 and 0 bytes, go into the header itself and fail earlier, as short reads.
	EXPECT_EQ(cfg.LastError(), "Unexpected file size (has 8192, expected 10485760)");
	ASSERT_EQ(truncate(path().c_str(), 100), 0);
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "Short read on file header");
	ASSERT_EQ(truncate(path().c_str(), 0), 0);
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "Short read on file header");
	// A store file is not a book.
	ASSERT_EQ(unlink(path().c_str()), 0);
	// The store is created under the book's path, so the book open meets a well-formed file of
	// another kind and must tell it by its idstring.
	cfg.Set(cfg.store, "filename", path().c_str());
	ASSERT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, 1), 0);
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "File is not an DUX4 book");
	// Missing.
	ASSERT_EQ(unlink(path().c_str()), 0);
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "Failed to open file (No such file or directory)");
	dux4f_book_header h;
	EXPECT_EQ(DUX4L_bookhdr_read(cfg.target(), cfg.book, &h), -1);
}

// Minor version 0 is the one older version that is accepted: the open raises it to 1, renews the
// checksum and writes the header back. A newer minor version is refused, as the damage table
// shows.
TEST_F(BookTest, MinorVersionZeroIsUpgradedOnce)
{
	Create();
	dux4f_book_header h = Header();
	h.version_minor = 0;
	// The checksum must fit the old minor version, or the book would be refused before any
	// upgrade.
	Rewrite(h, true);
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr) << cfg.LastError();
	EXPECT_TRUE(cfg.log.contains(MSG_PROGRESS, "File device minor version updated"));
	EXPECT_EQ(book->hdr.version_minor, 1u);
	EXPECT_EQ(book->hdr.chksum, DUX4F_bookhdr_chksum(&book->hdr));
	DUX4L_book_close(&book);
	const dux4f_book_header after = Header();
	EXPECT_EQ(after.version_minor, 1u);
	EXPECT_EQ(after.chksum, DUX4F_bookhdr_chksum(&after));
	// Clears the first open's message, which would otherwise still be found below.
	cfg.log.clear();
	book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	EXPECT_FALSE(cfg.log.contains(MSG_PROGRESS, "File device minor version updated"));
	DUX4L_book_close(&book);
}

// The lock holds even between two opens in the same process, which classic fcntl record locks
// would allow. Descriptor counts are taken around the calls to catch leaks on the refused path.
TEST_F(BookTest, SecondOpenerIsRefused)
{
	Create();
	const size_t fds = dux4files::OpenDescriptors();
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	const size_t held = dux4files::OpenDescriptors();
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(),
		  "Failed to acquire file lock (Resource temporarily unavailable)");
	EXPECT_EQ(dux4files::OpenDescriptors(), held);
	// This call takes no open book: it opens the file itself, so it needs the lock and fails while
	// the book is held.
	EXPECT_EQ(DUX4L_bookfile_add_store(cfg.target(), cfg.book, 7), -1);
	DUX4L_book_close(&book);
	EXPECT_EQ(dux4files::OpenDescriptors(), fds);
	// Opening again shows that closing the book gave up the lock.
	book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	DUX4L_book_close(&book);
}

TEST_F(BookTest, CreateNeverOverwritesAndCleansUpAfterItself)
{
	Create();
	const dux4f_book_header before = Header();
	// An existing file makes create fail before it touches the contents; the header is compared
	// byte for byte afterwards.
	EXPECT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to create file (File exists)");
	const dux4f_book_header after = Header();
	EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
	ASSERT_EQ(unlink(path().c_str()), 0);

	// The kernel refuses the allocation for real: the half-made file goes again.
	{
		// 1 MiB is below the default book's 10 MiB, so the file can be created but not allocated.
		// The inner block lets the limit end before the rest of the test runs.
		dux4files::FileSizeLimit limit(1 << 20);
		EXPECT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), -1);
		// The cause must survive the removal of the half-made file, so that callers can still read
		// it from errno.
		EXPECT_EQ(errno, EFBIG);
	}
	EXPECT_EQ(cfg.LastError(), "Failed to allocate file (File too large)");
	EXPECT_FALSE(Exists(path()));

	// A layout error happens before anything is created.
	cfg.Set(cfg.book, "size", "8191");
	EXPECT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), -1);
	EXPECT_FALSE(Exists(path()));
}

// Adding returns the index of the entry taken, which serves as the store's id, or -1. Ids are
// reused after a removal, so an id identifies a store only while it is registered.
TEST_F(BookTest, StoreRegistration)
{
	Create();
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x100), 0);
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x101), 1);
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x100), -1);
	EXPECT_EQ(cfg.LastError(), "Store already exists");
	EXPECT_EQ(DUX4L_book_remove_store(cfg.target(), book, 0x100), 0);
	EXPECT_EQ(DUX4L_book_remove_store(cfg.target(), book, 0x100), -1);
	EXPECT_EQ(cfg.LastError(), "Store not found");
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x102), 0);  // first free entry
	// Two entries are in use, 0x102 at 0 and 0x101 at 1; fourteen more, 0x103 to 0x110, fill all
	// 16.
	for (uint64_t u = 0x103; u < 0x103 + 14; u++)
		EXPECT_GE(DUX4L_book_add_store(cfg.target(), book, u), 0);
	EXPECT_EQ(DUX4L_book_count_stores(book), 16u);
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x200), -1);
	EXPECT_EQ(cfg.LastError(), "Maximum number of stores reached");
	// The duplicate check comes before the check for a free entry: in a full book a known store is
	// reported as existing, not as one too many.
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x101), -1);
	EXPECT_EQ(cfg.LastError(), "Store already exists");
	EXPECT_EQ(DUX4L_book_get_storeid(book, 0x101), 1);
	// Id 0 is a valid entry, so a store that is not found is -1 here, while has_store answers 0.
	// Callers must not test the id for truth.
	EXPECT_EQ(DUX4L_book_get_storeid(book, 0), -1);
	EXPECT_EQ(DUX4L_book_has_store(book, 0), 0);
	DUX4L_book_close(&book);

	// On disk, with a valid checksum.
	const dux4f_book_header h = Header();
	EXPECT_EQ(h.chksum, DUX4F_bookhdr_chksum(&h));
	// Entry 0 belonged to 0x100 first and went to 0x102 after the removal.
	EXPECT_EQ(h.store[0].store_unique, 0x102u);
	EXPECT_EQ(h.store[1].store_unique, 0x101u);
	EXPECT_NE(Dump(h).find("store[1].store_unique: 0x0000000000000101\n"), std::string::npos);

	// A book file that is not open.
	ASSERT_EQ(DUX4L_bookfile_delete(cfg.target(), cfg.book), 0);
	Create();
	EXPECT_EQ(DUX4L_bookfile_add_store(cfg.target(), cfg.book, 0x55), 0);
	// Each call opens, changes and closes the book on its own, so getting index 1 shows that the
	// first store had reached the disk.
	EXPECT_EQ(DUX4L_bookfile_add_store(cfg.target(), cfg.book, 0x56), 1);
	EXPECT_EQ(Header().store[1].store_unique, 0x56u);
}

// A store counts as registered only once the header is on disk. When the write fails, the entry
// must be taken back in memory too, or the open book would list a store that its file does not
// know.
TEST_F(BookTest, FailedHeaderWriteLeavesTheStoreUnregistered)
{
	Create();
	// The buffered descriptor is read-only: the kernel refuses the header write.
	dux4l_fdset set;
	set.fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
	// The direct descriptor stays writable, so the read-only one is the single obstacle. Opening
	// still works, as a header of the current version needs no rewrite.
	set.fd_dio = open(path().c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
	ASSERT_GE(set.fd, 0);
	ASSERT_GE(set.fd_dio, 0);
	dux4l_book *book = DUX4L_book_open_fdset(cfg.target(), cfg.book, &set, nullptr);
	// Closed before the check on book, so that a failed open leaves no descriptors behind.
	DUX4L_fdset_close(&set);
	ASSERT_NE(book, nullptr) << cfg.LastError();
	// Writing to a descriptor opened read-only fails with EBADF, which is where the expected
	// message text comes from.
	EXPECT_EQ(DUX4L_book_add_store(cfg.target(), book, 0x77), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to write book header (Bad file descriptor)");
	EXPECT_EQ(DUX4L_book_has_store(book, 0x77), 0);
	EXPECT_EQ(DUX4L_book_count_stores(book), 0u);
	DUX4L_book_close(&book);
}

// The result is 1 for equal and 0 for different, unlike memcmp. The comparison covers the layout
// and maxslots, not the identity of the books or the checkpoint distance.
TEST_F(BookTest, CompareSizes)
{
	dux4f_book_header a, b;
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &a, 0, 0), 0);
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &b, 0, 0), 0);
	EXPECT_EQ(DUX4L_bookhdr_compare_sizes(&a, &b), 1);  // uniques and salts differ
	b.section[1].secdata.slotjournal.checkpoint_seqdelta++;
	EXPECT_EQ(DUX4L_bookhdr_compare_sizes(&a, &b), 1);
	b.maxslots--;
	EXPECT_EQ(DUX4L_bookhdr_compare_sizes(&a, &b), 0);

	cfg.Set(cfg.book, "banjournal_size", "0");
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &a, 0, 0), 0);
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &b, 0, 0), 0);
	// Two books without a ban journal are equal in that respect; having the section on one side
	// only makes them differ, as the next step shows.
	EXPECT_EQ(DUX4L_bookhdr_compare_sizes(&a, &b), 1);
	cfg.Set(cfg.book, "banjournal_size", "64k");
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &b, 0, 0), 0);
	EXPECT_EQ(DUX4L_bookhdr_compare_sizes(&a, &b), 0);
	cfg.Set(cfg.book, "banjournal_size", "0");
	// A slots_max of 10 leaves the sections as they are and lowers just maxslots, so this
	// difference must be found without any help from the section sizes.
	cfg.Set(cfg.book, "slots_max", "10");
	ASSERT_EQ(DUX4L_bookhdr_init(cfg.target(), cfg.book, &b, 0, 0), 0);
	EXPECT_EQ(DUX4L_bookhdr_compare_sizes(&a, &b), 0);
}

TEST_F(BookTest, BanJournalSection)
{
	cfg.Set(cfg.book, "banjournal_size", "0");
	Create();
	const dux4f_book_header h = Header();
	// Without a ban journal the slot journal moves up to take the place right behind the header
	// page.
	EXPECT_EQ(DUX4L_bookhdr_find_section(&h, DUX4F_BOOK_SECTION_SLOTJOURNAL)->offset, 4096u);
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	EXPECT_EQ(DUX4L_book_has_banjrn(book), 0);
	// A book without the section is still a good book: it opens, and only asking for its ban
	// journal fails.
	EXPECT_EQ(DUX4L_book_banjrn(cfg.target(), book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "No ban journal section in book");
	DUX4L_book_close(&book);
}

TEST_F(BookTest, BanJournalOfAnotherFormatIsRefused)
{
	Create();
	dux4f_book_header h = Header();
	h.section[0].secdata.banjournal.ban_format_minor = 1;
	Rewrite(h, true);
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	// The ban format is no reason to refuse the book itself. It is checked when the ban journal is
	// opened, so the open succeeds and the next call fails.
	ASSERT_NE(book, nullptr);
	EXPECT_EQ(DUX4L_book_banjrn(cfg.target(), book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "Ban journal has bans with incompatible format");
	DUX4L_book_close(&book);
}

// The ban journal section is held in memory whole: a checksummed header that claims more
// than 1 GiB for it (on a sparse file large enough) is refused before anything is
// allocated.
TEST_F(BookTest, BanJournalSectionSizeIsBounded)
{
	Create();
	const dux4f_book_header good = Header();
	// 1 GiB exactly is still accepted and one page more is not, which pins the limit itself; 1 TiB
	// stands for a wildly wrong size.
	const struct {
		uint64_t size;
		bool opens;
	} cases[] = {{1ull << 30, true}, {(1ull << 30) + 4096, false}, {1ull << 40, false}};
	// The first two pages of the ban journal section at its default place. They are saved because
	// the section is moved below to a part of the file that would otherwise read as zeros.
	const std::vector<uint8_t> tails = dux4files::ReadBytes(path(), 4096, 8192);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		dux4f_book_header h = good;
		dux4f_book_section *bj = nullptr;
		for (dux4f_book_section &sec : h.section)
			if (sec.type == DUX4F_BOOK_SECTION_BANJOURNAL)
				bj = &sec;
		ASSERT_NE(bj, nullptr);
		// Moved behind the slot table, where it overlaps no other section.
		bj->offset = good.filesize;
		bj->size = c.size;
		// The file must end exactly where the moved section does, or the open would refuse it for
		// its size. For the first row that is 10485760 + 1073741824 = 1084227584.
		h.filesize = bj->offset + c.size;
		Rewrite(h, true);
		ASSERT_EQ(truncate(path().c_str(), (off_t)h.filesize), 0);
		// Written after the file has been extended, and for each row again, since the accepted row
		// adds a ban to the journal at this same place.
		dux4files::WriteBytes(path(), static_cast<off_t>(bj->offset), tails.data(),
				      tails.size());
		dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
		// The oversized section passes the section table checks, so the book opens in all three
		// rows; the bound is enforced by DUX4L_book_banjrn.
		ASSERT_NE(book, nullptr) << cfg.LastError();
		cfg.log.clear();
		dux4l_banjrn *j = DUX4L_book_banjrn(cfg.target(), book, nullptr);
		if (c.opens) {
			ASSERT_NE(j, nullptr) << cfg.LastError();
			DUX4L_banjrn_add(j, "ban", 3);
			DUX4L_banjrn_close(&j);
		} else {
			EXPECT_EQ(j, nullptr);
			EXPECT_EQ(cfg.Errors(),
				  std::vector<std::string>{"Invalid ban journal section in book"});
		}
		DUX4L_book_close(&book);
	}
}

// Deleting is idempotent: a missing file counts as success with a progress message. Anything other
// than a regular file is left alone and reported as an error.
TEST_F(BookTest, Delete)
{
	EXPECT_EQ(DUX4L_bookfile_delete(cfg.target(), cfg.book), 0);
	EXPECT_TRUE(cfg.log.contains(MSG_PROGRESS, "File does not exist"));
	Create();
	// Delete does not take the lock: an open book goes too.
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	EXPECT_EQ(DUX4L_bookfile_delete(cfg.target(), cfg.book), 0);
	EXPECT_TRUE(cfg.log.contains(MSG_PROGRESS, "File deleted"));
	EXPECT_FALSE(Exists(path()));
	// The book stays open on its unlinked file, so it still has to be closed to release its
	// descriptors.
	DUX4L_book_close(&book);
	ASSERT_EQ(mkdir(path().c_str(), 0755), 0);
	EXPECT_EQ(DUX4L_bookfile_delete(cfg.target(), cfg.book), -1);
	EXPECT_EQ(cfg.LastError(), "File exists, but is not a regular file");
}

TEST_F(BookTest, MessagesCarryTheBookLabel)
{
	// No book was created, so this open fails and leaves a message whose label can be examined.
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	const dux4test::Message m = cfg.log.last();
	EXPECT_EQ(m.label, "book,\"book1\"," + path());
}

// The driver's devices: create, open, dump and delete each kind in a few lines.
TEST(Devices, CreateOpenDumpDelete)
{
	dux4test::TempDir dir("dux4-devices");
	dux4test::Devices dev(dir);
	ASSERT_TRUE(dev.CreateAll()) << dev.LastError();
	dux4l_book *book = dev.OpenBook();
	dux4l_store *store = dev.OpenStore();
	dux4l_banjrn *bans = dev.OpenBanFile();
	ASSERT_NE(book, nullptr);
	ASSERT_NE(store, nullptr);
	ASSERT_NE(bans, nullptr);
	// The tie goes both ways: the book lists the store's unique, here in its first entry, and the
	// store carries the unique of its book.
	EXPECT_EQ(DUX4L_book_get_storeid(book, DUX4L_store_unique(store)), 0);
	EXPECT_EQ(DUX4L_store_bookunique(store), DUX4L_book_unique(book));
	DUX4L_banjrn_close(&bans);
	DUX4L_store_close(&store);
	DUX4L_book_close(&book);
	// rfind with position 0 can match nowhere but at the start, so a result of 0 means that the
	// dump begins with this line.
	EXPECT_EQ(dev.DumpBook().rfind("idstring: DUX4 BOOK\n", 0), 0u);
	EXPECT_EQ(dev.DumpStore().rfind("idstring: DUX4 STORE\n", 0), 0u);
	EXPECT_EQ(dev.DumpBanFile().rfind("idstring: DUX4 BANFILE\n", 0), 0u);
	EXPECT_NE(dev.DumpBanFile().find("filesize: 65536\n"), std::string::npos);
	ASSERT_TRUE(dev.DeleteAll());
	// Dumping a deleted book yields an empty string instead of stopping the test.
	EXPECT_EQ(dev.DumpBook(), "");
	EXPECT_EQ(dev.Texts(MSG_PROGRESS).back(), "File deleted");
}

// DUX4L_bookhdr_dump prints these names in quotes, so a change here changes the dump text that
// CreateOpenDumpRoundTrip looks for.
TEST(BookSectionName, Names)
{
	EXPECT_STREQ(DUX4L_book_section_name(DUX4F_BOOK_SECTION_BANJOURNAL), "Ban journal");
	EXPECT_STREQ(DUX4L_book_section_name(DUX4F_BOOK_SECTION_SLOTJOURNAL), "Slot journal");
	EXPECT_STREQ(DUX4L_book_section_name(DUX4F_BOOK_SECTION_QSLOTS), "Quickslots");
	EXPECT_STREQ(DUX4L_book_section_name(DUX4F_BOOK_SECTION_SLOTS), "Slots");
}

}  // namespace
