// Book headers whose checksum holds but whose counts do not fit their sections: the book is
// refused when it is opened, and a start handed such a header refuses it as corrupt, with
// any number of scan workers. The counts at their bounds work: objects committed across
// many checkpoints come back after a restart.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_chksum.h"
#include "dux4book.h"
#include "slot/sm.h"

namespace {

using dux4test::BookFixture;
using dux4test::TempDir;

const unsigned kWorkers[] = {1, 3, 8};

// Returns a pointer into h itself, so writing through it edits the header. The helpers below use
// the result without a check and need a header that has the section.
dux4f_book_section *Sec(dux4f_book_header &h, unsigned type)
{
	for (dux4f_book_section &s : h.section)
		if (s.type == type)
			return &s;
	return nullptr;
}

// What the sections hold at most: journal slots of the ring, quick slots, slots.
uint64_t JournalRing(dux4f_book_header &h)
{
	// The first two pages of the section are not part of the ring; each page after them holds 24
	// slots. A section of four pages thus gives the smallest ring, 48.
	return (Sec(h, DUX4F_BOOK_SECTION_SLOTJOURNAL)->size / DUX4F_PAGE - 2) * 24;
}
uint64_t QslotRoom(dux4f_book_header &h)
{
	return Sec(h, DUX4F_BOOK_SECTION_QSLOTS)->size / DUX4F_PAGE * 512;
}
uint64_t SlotRoom(dux4f_book_header &h)
{
	return Sec(h, DUX4F_BOOK_SECTION_SLOTS)->size / DUX4F_PAGE * 24;
}
// This and the next three return references, so a row can both read a count and overwrite it in
// place.
uint64_t &JrnSlots(dux4f_book_header &h)
{
	return Sec(h, DUX4F_BOOK_SECTION_SLOTJOURNAL)->secdata.slotjournal.n_slots;
}
uint64_t &Seqdelta(dux4f_book_header &h)
{
	return Sec(h, DUX4F_BOOK_SECTION_SLOTJOURNAL)->secdata.slotjournal.checkpoint_seqdelta;
}
uint64_t &Qslots(dux4f_book_header &h)
{
	return Sec(h, DUX4F_BOOK_SECTION_QSLOTS)->secdata.qslots.n_slots;
}
uint64_t &Slots(dux4f_book_header &h)
{
	return Sec(h, DUX4F_BOOK_SECTION_SLOTS)->secdata.slots.n_slots;
}

// The edits work from the section sizes of the book actually made, so the rows stay right at the
// bounds if the book's size changes.
struct HeaderRow {
	const char *name;
	std::function<void(dux4f_book_header &)> edit;
	// The text expected between the parentheses of the message. The same words must appear whether
	// the open or the start refuses the header.
	const char *fault;  // nullptr: the book works
};

// 10M book, the smallest ring (48 journal slots): the journal wraps every other page.
const std::vector<HeaderRow> kRows = {
    {"as made: every count at its section", [](dux4f_book_header &) {}, nullptr},
    {"journal count 0", [](dux4f_book_header &h) { JrnSlots(h) = 0; },
     "slot journal count does not match its section"},
    {"journal count 25", [](dux4f_book_header &h) { JrnSlots(h) = 25; },
     "slot journal count does not match its section"},
    {"journal count a page short of its section",
     [](dux4f_book_header &h) { JrnSlots(h) = JournalRing(h) - 24; },
     "slot journal count does not match its section"},
    {"journal count a page past its section",
     [](dux4f_book_header &h) { JrnSlots(h) = JournalRing(h) + 24; },
     "slot journal count does not match its section"},
    {"journal count twice its section",
     [](dux4f_book_header &h) { JrnSlots(h) = 2 * JournalRing(h); },
     "slot journal count does not match its section"},
    {"journal count 2^32+24", [](dux4f_book_header &h) { JrnSlots(h) = (1ull << 32) + 24; },
     "slot journal count does not match its section"},
    {"checkpoint every page", [](dux4f_book_header &h) { Seqdelta(h) = 24; }, nullptr},
    {"checkpoint every ring", [](dux4f_book_header &h) { Seqdelta(h) = JournalRing(h); }, nullptr},
    {"checkpoint interval 0", [](dux4f_book_header &h) { Seqdelta(h) = 0; },
     "checkpoint interval does not fit the slot journal"},
    {"checkpoint interval 23", [](dux4f_book_header &h) { Seqdelta(h) = 23; },
     "checkpoint interval does not fit the slot journal"},
    {"checkpoint interval 25", [](dux4f_book_header &h) { Seqdelta(h) = 25; },
     "checkpoint interval does not fit the slot journal"},
    {"checkpoint interval a page past the ring",
     [](dux4f_book_header &h) { Seqdelta(h) = JournalRing(h) + 24; },
     "checkpoint interval does not fit the slot journal"},
    {"checkpoint interval 2^64-256", [](dux4f_book_header &h) { Seqdelta(h) = ~0ull - 255; },
     "checkpoint interval does not fit the slot journal"},
    {"quickslot count one past its section",
     [](dux4f_book_header &h) { Qslots(h) = QslotRoom(h) + 1; },
     "quickslot count exceeds its section"},
    {"slot count one past its section", [](dux4f_book_header &h) { Slots(h) = SlotRoom(h) + 1; },
     "slot count exceeds its section"},
    {"maxslots one past the slot count", [](dux4f_book_header &h) { h.maxslots = Slots(h) + 1; },
     "maxslots does not fit the tables"},
    {"maxslots one past the quickslot count",
     [](dux4f_book_header &h) { Qslots(h) = h.maxslots - 1; }, "maxslots does not fit the tables"},
    {"maxslots 0", [](dux4f_book_header &h) { h.maxslots = 0; },
     "maxslots does not fit the tables"},
};

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one. After a failed read the header is not usable, but the failure is already
// recorded.
dux4f_book_header ReadHeader(const std::string &path)
{
	dux4f_book_header h{};
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
	close(fd);
	return h;
}

// Writes `h` with its checksum sealed, as a header the library wrote would be.
void WriteHeader(const std::string &path, dux4f_book_header h)
{
	// h is a copy, so the caller's header keeps its old checksum. Without a valid checksum the
	// book could be refused for that, and the checks on the counts would not be reached.
	h.chksum = DUX4F_bookhdr_chksum(&h);
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
	ASSERT_EQ(fsync(fd), 0);
	close(fd);
}

// Leaves the book, store and slot machine in the fixture, where its Stop can release them. If
// either open fails it returns nullptr without trying a start, and err keeps its value.
dux4l_slotmachine *Start(BookFixture &fx, unsigned workers, int *err)
{
	fx.book = fx.dev.OpenBook(&fx.counters.book);
	fx.store = fx.dev.OpenStore(&fx.counters.store[0]);
	if (fx.book == nullptr || fx.store == nullptr)
		return nullptr;
	fx.sm = DUX4L_slotmachine_start(fx.dev.target(), fx.book, 1, &fx.store,
					dux4test::ThreadMaker::Instance().get(), workers, nullptr,
					nullptr, err);
	return fx.sm;
}

// zxids of the committed object slots.
std::set<uint64_t> Objects(dux4l_slotmachine *sm)
{
	// Slots of other types are skipped, and the lookup answers for every index below maxslots, so
	// its result is used unchecked.
	std::set<uint64_t> out;
	for (uint32_t i = 0; i < sm->maxslots; i++)
		if (DUX4L_slot_c(sm, i)->hdr.type == DUX4F_SLOT_OBJ)
			out.insert(DUX4L_slot_c(sm, i)->obj.zxid);
	return out;
}

// googletest finds this function by argument type. Without it the parameter would be printed as
// raw bytes, which include pointers.
void PrintTo(const HeaderRow &row, std::ostream *os)
{
	*os << row.name;
}

class BookHeaderCounts : public ::testing::TestWithParam<HeaderRow> {};

// Faulty rows are tried twice: first put into a book that is already open, to reach the check made
// at start, then written to the file, to reach the check made at open. Working rows only take the
// second path and have to carry objects across restarts.
TEST_P(BookHeaderCounts, RefusedAtOpenAndAtStartOrWorking)
{
	const HeaderRow &row = GetParam();
	TempDir dir("sm-bookhdr");
	// A share of 0 percent gives the smallest ring, so the objects made below are enough to wrap
	// it.
	BookFixture fx(dir, {{"slotjournal_percentage", "0"}});
	ASSERT_TRUE(fx.Create());
	const dux4f_book_header good = ReadHeader(fx.path());
	dux4f_book_header bad = good;
	row.edit(bad);

	if (row.fault != nullptr) {
		// A start handed the header anyway refuses it before sizing anything by it.
		for (unsigned workers : kWorkers) {
			SCOPED_TRACE(workers);
			int err = 0;
			fx.book = fx.dev.OpenBook(&fx.counters.book);
			ASSERT_NE(fx.book, nullptr);
			// The file still holds the good header, so the open succeeds and only the copy in
			// memory is changed. This is the way past the check at open.
			fx.book->hdr = bad;
			fx.sm = DUX4L_slotmachine_start(fx.dev.target(), fx.book, 0, nullptr,
							nullptr, workers, nullptr, nullptr, &err);
			EXPECT_EQ(fx.sm, nullptr);
			EXPECT_EQ(err, DUX4L_ERR_CORRUPT);
			EXPECT_EQ(fx.dev.LastError(),
				  std::string("Bootstrap process found corrupt book (") +
				      row.fault + ")");
			// Puts the true header back before the fixture closes the book, so that no teardown
			// works from the bad counts.
			fx.book->hdr = good;
			fx.Stop();
		}
	}

	// Has to come after the loop above, which needs the file to open. The edited header then stays
	// in the file for the rest of the test.
	WriteHeader(fx.path(), bad);
	// Both carry over from one worker count to the next: each start must find what all earlier
	// rounds committed, 0, then 150, then 300 objects, and the running zxid keeps them distinct.
	std::set<uint64_t> made;
	uint64_t zxid = 1;
	for (unsigned workers : kWorkers) {
		SCOPED_TRACE(workers);
		int err = 0;
		dux4l_slotmachine *sm = Start(fx, workers, &err);
		if (row.fault != nullptr) {
			EXPECT_EQ(sm, nullptr);
			// No book means the open itself refused the header, which is also why the message
			// begins differently from the one at start.
			EXPECT_EQ(fx.book, nullptr);
			EXPECT_EQ(fx.dev.LastError(),
				  std::string("Invalid book header (") + row.fault + ")");
			// The store was opened even though the book was not, so there is still something to
			// release.
			fx.Stop();
			continue;
		}
		ASSERT_NE(sm, nullptr) << fx.dev.LastError();
		EXPECT_EQ(Objects(sm), made);
		// A few laps of the ring, each needing checkpoints to free it.
		for (int i = 0; i < 150; i++) {
			const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
			ASSERT_GE(idx, 0);
			DUX4L_slot_obj(sm, static_cast<uint32_t>(idx))->zxid = zxid;
			// 0 is a valid slot index, so having no vary chain needs a value of its own. An object
			// that points to a slot of another type would be dropped by the scan at the next
			// start.
			DUX4L_slot_obj(sm, static_cast<uint32_t>(idx))->vary_slotidx =
			    DUX4F_VARYIDX_NOVARY;
			// The fields are filled in before the commit, so what is committed is the finished
			// object.
			dux4l_sm_slot_commitchain(sm, static_cast<uint32_t>(idx));
			made.insert(zxid++);
			if (i % 10 == 9) {
				ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
			}
		}
		ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		// The checkpoint thread may still be counting: read as it writes.
		EXPECT_GT(__atomic_load_n(&fx.counters.book.c_checkpoint, __ATOMIC_RELAXED), 0u);
		fx.Stop();
	}
	// Checks the last round, which no later pass of the loop has read back: all 450 objects must
	// be there.
	if (row.fault == nullptr) {
		int err = 0;
		ASSERT_NE(Start(fx, 3, &err), nullptr) << fx.dev.LastError();
		EXPECT_EQ(Objects(fx.sm), made);
	}
}

// Test names may hold only letters, digits and underscores and must be unique, so every other
// character is replaced: "journal count 2^32+24" becomes journal_count_2_32_24. Two rows whose
// names differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Rows, BookHeaderCounts, ::testing::ValuesIn(kRows),
			 [](const ::testing::TestParamInfo<HeaderRow> &info) {
				 std::string n = info.param.name;
				 for (char &c : n)
					 if (!isalnum(static_cast<unsigned char>(c)))
						 c = '_';
				 return n;
			 });

}  // namespace
