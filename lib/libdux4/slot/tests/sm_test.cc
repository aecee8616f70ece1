// The slot machine on real books: journal pages read back from the file, free slots and
// their waiters, checkpoints, replay of damaged and torn journals, I/O errors, and a
// committing child killed with SIGKILL.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aio/aio_core.h"
#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_chksum.h"
#include "dux4book.h"
#include "liberator_off.h"
#include "slot/sm.h"
#include "syscall_seam.h"

namespace {

using dux4test::BookFixture;
using dux4test::JournalPage;
using dux4test::JournalReader;
using dux4test::TempDir;

// The smallest ring: 48 journal slots, a checkpoint every 24.
const std::vector<std::pair<const char *, const char *>> kSmallRing = {
    {"slotjournal_percentage", "0"}};

void WaitFor(const std::function<bool()> &cond)
{
	for (int i = 0; i < 5000 && !cond(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(cond());
}

uint64_t Load(const uint64_t &v)
{
	return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

// A counter the library updates under one of its mutexes, read under that mutex.
uint64_t Locked(zsync_mtx *mtx, const uint64_t &v)
{
	ZSYNC_mtx_lock(mtx);
	const uint64_t x = v;
	ZSYNC_mtx_unlock(mtx);
	return x;
}

// A new OBJ slot with zxid set, committed.
uint32_t NewObj(dux4l_slotmachine *sm, uint64_t zxid)
{
	const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
	EXPECT_GE(idx, 0);
	DUX4L_slot_obj(sm, static_cast<uint32_t>(idx))->zxid = zxid;
	DUX4L_slot_obj(sm, static_cast<uint32_t>(idx))->vary_slotidx = DUX4F_VARYIDX_NOVARY;
	dux4l_sm_slot_commitchain(sm, static_cast<uint32_t>(idx));
	return static_cast<uint32_t>(idx);
}

// Slots taken into use without journalling them.
std::vector<uint32_t> TakeObjs(dux4l_slotmachine *sm, unsigned n)
{
	std::vector<uint32_t> out;
	for (unsigned i = 0; i < n; i++) {
		const int idx = dux4l_sm_slot_new(sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
		EXPECT_GE(idx, 0);
		DUX4L_slot_obj(sm, static_cast<uint32_t>(idx))->vary_slotidx = DUX4F_VARYIDX_NOVARY;
		out.push_back(static_cast<uint32_t>(idx));
	}
	return out;
}

// ---- Journal pages ---------------------------------------------------------------------

// What one journal slot of a page must be: its type and its entry count (freelist,
// quickupdate) or header index (copies).
struct Want {
	unsigned type;
	unsigned n;
};

struct PageCase {
	const char *name;
	// Runs the operations on a started book; returns the sequence number of the page to
	// read.
	std::function<uint64_t(dux4l_slotmachine *)> run;
	std::vector<Want> want;  // the rest of the page must be padding
};

std::vector<Want> Repeat(Want w, unsigned n)
{
	return std::vector<Want>(n, w);
}

// Submits the first page of committed objects 0..23, without a sync; the next page is 24.
uint64_t SubmitFirstPage(dux4l_slotmachine *sm)
{
	std::vector<uint32_t> idx = TakeObjs(sm, 24);
	dux4l_sm_journal_submit(sm, OPER_UPDATE, 24, idx.data());
	return 24;
}

// The first page submitted and synced.
uint64_t FillFirstPage(dux4l_slotmachine *sm)
{
	const uint64_t next = SubmitFirstPage(sm);
	EXPECT_EQ(DUX4L_slotmachine_sync(sm), 0);
	return next;
}

const std::vector<PageCase> kPageCases = {
    {"one_update",
     [](dux4l_slotmachine *sm) {
	     NewObj(sm, 1);
	     return uint64_t{0};
     },
     {{DUX4F_SLOT_OBJ, 0}}},
    {"24_updates_one_page",
     [](dux4l_slotmachine *sm) {
	     std::vector<uint32_t> idx = TakeObjs(sm, 24);
	     dux4l_sm_journal_submit(sm, OPER_UPDATE, 24, idx.data());
	     return uint64_t{0};
     },
     Repeat({DUX4F_SLOT_OBJ, 0}, 24)},
    {"25_updates_two_pages",
     [](dux4l_slotmachine *sm) {
	     std::vector<uint32_t> idx = TakeObjs(sm, 25);
	     dux4l_sm_journal_submit(sm, OPER_UPDATE, 25, idx.data());
	     return uint64_t{24};
     },
     {{DUX4F_SLOT_OBJ, 0}}},
    {"37_frees",
     [](dux4l_slotmachine *sm) {
	     std::vector<uint32_t> idx = TakeObjs(sm, 37);
	     dux4l_sm_journal_submit(sm, OPER_UPDATE, 37, idx.data());
	     EXPECT_EQ(DUX4L_slotmachine_sync(sm), 0);
	     dux4l_sm_journal_submit(sm, OPER_FREE, 37, idx.data());
	     return uint64_t{48};
     },
     {{DUX4F_SLOT_FREELIST, 37}}},
    {"38_frees",
     [](dux4l_slotmachine *sm) {
	     std::vector<uint32_t> idx = TakeObjs(sm, 38);
	     dux4l_sm_journal_submit(sm, OPER_UPDATE, 38, idx.data());
	     EXPECT_EQ(DUX4L_slotmachine_sync(sm), 0);
	     dux4l_sm_journal_submit(sm, OPER_FREE, 38, idx.data());
	     return uint64_t{48};
     },
     {{DUX4F_SLOT_FREELIST, 37}, {DUX4F_SLOT_FREELIST, 1}}},
    {"13_quick",
     [](dux4l_slotmachine *sm) {
	     for (uint32_t i = 0; i < 13; i++)
		     DUX4L_slot_quickupdate(sm, i, 100.0 + i, nullptr);
	     return uint64_t{0};
     },
     {{DUX4F_SLOT_QUICKUPDATE, 12}, {DUX4F_SLOT_QUICKUPDATE, 1}}},
    {"12_quick",
     [](dux4l_slotmachine *sm) {
	     for (uint32_t i = 0; i < 12; i++)
		     DUX4L_slot_quickupdate(sm, i, 100.0 + i, nullptr);
	     return uint64_t{0};
     },
     {{DUX4F_SLOT_QUICKUPDATE, 12}}},
    {"free_then_vary_copy",
     [](dux4l_slotmachine *sm) {
	     const uint64_t next = FillFirstPage(sm);
	     dux4l_sm_slot_freechain(sm, 3);
	     dux4l_sm_slot_freechain(sm, 4);
	     const int vl = dux4l_sm_slot_new(sm, DUX4F_SLOT_VARYLIB, -1, -1, nullptr);
	     EXPECT_GE(vl, 0);
	     dux4l_sm_slot_commitchain(sm, static_cast<uint32_t>(vl));
	     return next;
     },
     // The FREEs of the old chain come before the new vary slot.
     {{DUX4F_SLOT_FREELIST, 2}, {DUX4F_SLOT_VARYLIB, 0}}},
};

class JournalPages : public ::testing::TestWithParam<PageCase> {};

TEST_P(JournalPages, SlotsVerifyAndMatchTheModel)
{
	TempDir dir("sm-pages");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const uint64_t seq = GetParam().run(fx.sm);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	JournalReader rd(fx.path());
	const JournalPage page = rd.Page(seq);
	ASSERT_TRUE(page.all_verify());
	const std::vector<Want> &want = GetParam().want;
	for (size_t k = 0; k < DUX4F_SLOTS_PER_PAGE; k++) {
		const dux4f_slot &s = page.slots[k].slot;
		if (k >= want.size()) {
			dux4f_slot zero{};
			zero.hdr.chksum = s.hdr.chksum;
			EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << "padding at " << k;
			continue;
		}
		EXPECT_EQ(s.hdr.type, want[k].type) << "slot " << k;
		if (want[k].type == DUX4F_SLOT_FREELIST) {
			EXPECT_EQ(s.freelist.entries, want[k].n) << "slot " << k;
		}
		if (want[k].type == DUX4F_SLOT_QUICKUPDATE) {
			EXPECT_EQ(s.quickupdate.entries, want[k].n) << "slot " << k;
		}
		if (want[k].type >= DUX4F_SLOT_OBJ) {
			const dux4f_slot *table = DUX4L_slot_c(fx.sm, s.hdr.idx);
			// The table slot's checksum comes from the journal copy.
			EXPECT_EQ(table->hdr.chksum,
				  DUX4F_slot_chksum(&s, fx.book->hdr.table_salt));
		}
	}
	EXPECT_EQ(Load(fx.counters.book.c_io_write_journal_slots) % DUX4F_SLOTS_PER_PAGE, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalPages, ::testing::ValuesIn(kPageCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(JournalRing, ABatchPastTheRingEndWrapsInTwoWrites)
{
	TempDir dir("sm-wrap");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	JournalReader rd(fx.path());
	ASSERT_EQ(rd.n_slots(), 48u);
	FillFirstPage(fx.sm);
	// The first checkpoint releases the ring below 24: room for two pages from 24.
	WaitFor([&] { return dux4l_sm_ld(fx.sm->journal.cpoint_seq) == 24; });
	std::vector<uint32_t> idx = TakeObjs(fx.sm, 48);
	seam::Arm();
	dux4l_sm_journal_submit(fx.sm, OPER_UPDATE, 48, idx.data());
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	std::vector<seam::Call> writes;
	for (const seam::Call &c : seam::Calls())
		if (c.fn == "pwrite" && c.fd == fx.book->fd_dio &&
		    static_cast<uint64_t>(c.off) >= rd.section_offset() + 2 * DUX4F_PAGE)
			writes.push_back(c);
	seam::Disarm();
	ASSERT_EQ(writes.size(), 2u);
	EXPECT_EQ(static_cast<uint64_t>(writes[0].off), rd.section_offset() + 3 * DUX4F_PAGE);
	EXPECT_EQ(static_cast<uint64_t>(writes[1].off), rd.section_offset() + 2 * DUX4F_PAGE);
	EXPECT_EQ(writes[0].len, DUX4F_PAGE);
	const JournalPage p24 = rd.Page(24), p48 = rd.Page(48);
	ASSERT_TRUE(p24.all_verify());
	ASSERT_TRUE(p48.all_verify()) << "seq 48 lies at ring position 0";
	EXPECT_EQ(p24.slots[0].slot.hdr.idx, idx[0]);
	EXPECT_EQ(p48.slots[0].slot.hdr.idx, idx[24]);
	EXPECT_FALSE(rd.Page(0).slots[0].verifies) << "seq 0 was overwritten";
	EXPECT_EQ(dux4l_sm_ld(fx.sm->journal.seq), 72u);
}

// ---- Free slots and waiters ------------------------------------------------------------

TEST(FreeSlots, LowestFreeIndexFirst)
{
	TempDir dir("sm-free");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	for (uint64_t i = 0; i < 7; i++)
		EXPECT_EQ(NewObj(fx.sm, i), i);
	dux4l_sm_slot_freechain(fx.sm, 5);
	dux4l_sm_slot_freechain(fx.sm, 2);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	EXPECT_EQ(DUX4L_slot_c(fx.sm, 2)->hdr.type, DUX4F_SLOT_FREE);
	EXPECT_EQ(DUX4L_slot_c(fx.sm, 2)->hdr.chksum, 0u);
	EXPECT_EQ(NewObj(fx.sm, 10), 2u);
	EXPECT_EQ(NewObj(fx.sm, 11), 5u);
	EXPECT_EQ(NewObj(fx.sm, 12), 7u);
	EXPECT_EQ(DUX4L_slotmachine_maxslotsused(fx.sm), 8u);
}

TEST(FreeSlots, ChainCommitsHeadLastInBatchesOfTen)
{
	TempDir dir("sm-chain");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const int head = dux4l_sm_slot_new(fx.sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
	int prev = head;
	for (int i = 0; i < 12; i++)
		prev = dux4l_sm_slot_new(fx.sm, DUX4F_SLOT_CONT, head, prev, nullptr);
	EXPECT_EQ(dux4l_sm_slot_commitchain(fx.sm, static_cast<uint32_t>(head)), 13u);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	JournalReader rd(fx.path());
	const JournalPage page = rd.Page(0);
	ASSERT_TRUE(page.all_verify());
	EXPECT_EQ(page.slots[12].slot.hdr.idx, static_cast<uint32_t>(head));
	EXPECT_EQ(page.slots[12].slot.hdr.type, DUX4F_SLOT_OBJ);
	// Cutting before the second continuation leaves head, first continuation, END.
	const uint32_t first = DUX4L_slot_c(fx.sm, head)->hdr.chain_next;
	const uint32_t second = DUX4L_slot_c(fx.sm, first)->hdr.chain_next;
	dux4l_sm_slot_breakchain(fx.sm, second, static_cast<uint32_t>(head));
	EXPECT_EQ(DUX4L_slot_c(fx.sm, first)->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	EXPECT_EQ(dux4l_sm_slot_freechain(fx.sm, second), 11u);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	EXPECT_EQ(DUX4L_slot_c(fx.sm, second)->hdr.type, DUX4F_SLOT_FREE);
}

// The liberator's thread is not part of the slot machine yet; its running flag is what
// lets a caller queue for a slot instead of failing at once.
struct PretendLiberator {
	explicit PretendLiberator(dux4l_slotmachine *sm) : sm(sm)
	{
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		sm->liberator.running = 1;
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	}
	~PretendLiberator()
	{
		ZSYNC_mtx_lock(&sm->freeslots_mtx);
		sm->liberator.running = 0;
		ZSYNC_mtx_unlock(&sm->freeslots_mtx);
	}
	dux4l_slotmachine *sm;
};

TEST(FreeSlotsThreads, WaitersAreServedInOrderAndStopReleasesThem)
{
	TempDir dir("sm-waiters");
	BookFixture fx(dir, {{"slots_max", "30"}});
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	ASSERT_EQ(DUX4L_slotmachine_maxslots(fx.sm), 30u);
	dux4test::StopLiberator(fx.sm);
	for (uint64_t i = 0; i < 30; i++)
		NewObj(fx.sm, i);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	// No slot and no liberator: at once -1.
	EXPECT_EQ(dux4l_sm_slot_new(fx.sm, DUX4F_SLOT_OBJ, -1, -1, nullptr), -1);
	PretendLiberator lib(fx.sm);
	std::atomic<int> got1{-2}, got2{-2}, got3{-2};
	std::thread w1([&] { got1 = dux4l_sm_journal_get_free_slot(fx.sm); });
	WaitFor(
	    [&] { return Locked(&fx.sm->freeslots_mtx, fx.counters.book.g_freeslot_queue) == 1; });
	std::thread w2([&] { got2 = dux4l_sm_journal_get_free_slot(fx.sm); });
	WaitFor(
	    [&] { return Locked(&fx.sm->freeslots_mtx, fx.counters.book.g_freeslot_queue) == 2; });
	std::thread w3([&] { got3 = dux4l_sm_journal_get_free_slot(fx.sm); });
	WaitFor(
	    [&] { return Locked(&fx.sm->freeslots_mtx, fx.counters.book.g_freeslot_queue) == 3; });
	EXPECT_EQ(Locked(&fx.sm->freeslots_mtx, fx.counters.book.c_freeslot_queued), 3u);
	dux4l_sm_slot_freechain(fx.sm, 17);
	w1.join();
	EXPECT_EQ(got1.load(), 17);
	EXPECT_EQ(got2.load(), -2) << "the second waiter keeps waiting";
	DUX4L_slotmachine_stop(fx.sm);
	w2.join();
	w3.join();
	EXPECT_EQ(got2.load(), -1);
	EXPECT_EQ(got3.load(), -1);
	EXPECT_EQ(Locked(&fx.sm->freeslots_mtx, fx.counters.book.g_freeslot_queue), 0u);
}

TEST(FreeSlotsThreads, ShortLineServesQueuedSubmittersInOrder)
{
	TempDir dir("sm-line");
	BookFixture fx(dir, {{"slotjournal_line_len", "10"}});
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	std::vector<uint32_t> a = TakeObjs(fx.sm, 40);
	std::vector<uint32_t> b = TakeObjs(fx.sm, 5);
	std::thread ta([&] { dux4l_sm_journal_submit(fx.sm, OPER_UPDATE, 40, a.data()); });
	WaitFor(
	    [&] { return Locked(&fx.sm->journal.mtx, fx.counters.book.c_submitslot_queued) >= 1; });
	std::thread tb([&] { dux4l_sm_journal_submit(fx.sm, OPER_UPDATE, 5, b.data()); });
	ta.join();
	tb.join();
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	// Every entry of the first submitter is journalled before any of the second's.
	JournalReader rd(fx.path());
	std::vector<uint32_t> order;
	for (uint64_t s = 0; order.size() < 45 && s < rd.n_slots(); s += 24) {
		const JournalPage page = rd.Page(s);
		ASSERT_TRUE(page.all_verify());
		for (const auto &js : page.slots)
			if (js.slot.hdr.type == DUX4F_SLOT_OBJ)
				order.push_back(js.slot.hdr.idx);
	}
	ASSERT_EQ(order.size(), 45u);
	std::vector<uint32_t> want = a;
	want.insert(want.end(), b.begin(), b.end());
	EXPECT_EQ(order, want);
	EXPECT_EQ(Locked(&fx.sm->journal.mtx, fx.counters.book.g_submitslot_queue), 0u);
}

// ---- Checkpoints -------------------------------------------------------------------------

class CheckpointEngines : public ::testing::TestWithParam<const char *> {};

TEST_P(CheckpointEngines, RecordsAlternateWithOneValidPage)
{
	if (std::string(GetParam()) == "iouring" && !DUX4L_can_iouring())
		GTEST_SKIP() << "io_uring refused on this machine";
	TempDir dir("sm-cp");
	auto settings = kSmallRing;
	settings.push_back({"aio_engine", GetParam()});
	BookFixture fx(dir, settings);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	EXPECT_STREQ(DUX4L_slotmachine_aio_engine(fx.sm), GetParam());
	JournalReader rd(fx.path());
	std::map<uint32_t, uint64_t> model;
	for (uint64_t round = 1; round <= 4; round++) {
		for (uint64_t i = 0; i < 24; i++) {
			const uint32_t idx = NewObj(fx.sm, round * 100 + i);
			model[idx] = round * 100 + i;
		}
		ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
		WaitFor([&] { return Load(fx.counters.book.c_checkpoint) >= round; });
		WaitFor([&] { return rd.Checkpoint(round % 2).verifies; });
		const auto now = rd.Checkpoint(round % 2), old = rd.Checkpoint((round + 1) % 2);
		EXPECT_EQ(now.cp.seq, round * 24);
		EXPECT_FALSE(old.verifies);
	}
	// The table blocks reached the book: a restart reads them back.
	ASSERT_TRUE(fx.Restart());
	for (const auto &[idx, zxid] : model) {
		const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
		ASSERT_NE(obj, nullptr) << idx;
		EXPECT_EQ(obj->zxid, zxid);
	}
}

INSTANTIATE_TEST_SUITE_P(Engines, CheckpointEngines, ::testing::Values("classic", "iouring"));

// Stops only the checkpoint thread, so the journal can run ahead of it.
void HoldCheckpoints(dux4l_slotmachine *sm)
{
	dux4l_sm_checkpoint_stop(sm);
}

TEST(Checkpoints, ForcingWithTheJournalPastTheNextRecordSubmitsNothing)
{
	TempDir dir("sm-force");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	HoldCheckpoints(fx.sm);
	std::vector<uint32_t> idx = TakeObjs(fx.sm, 30);
	dux4l_sm_journal_submit(fx.sm, OPER_UPDATE, 30, idx.data());
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	ASSERT_GT(fx.sm->checkpoint.jrn_seq, fx.sm->checkpoint.seq_next);
	const uint64_t head = fx.sm->journal.internal->line_head;
	DUX4L_slotmachine_checkpoint(fx.sm);
	EXPECT_EQ(fx.sm->journal.internal->line_head, head);
}

TEST(Checkpoints, ForcingFillsTheJournalUpToTheNextRecord)
{
	TempDir dir("sm-force2");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	NewObj(fx.sm, 1);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	// On a loaded machine the start's commits can land in separate batches and reach
	// the next record by themselves; forcing must add one checkpoint either way.
	const uint64_t before = Load(fx.counters.book.c_checkpoint);
	DUX4L_slotmachine_checkpoint(fx.sm);
	WaitFor([&] { return Load(fx.counters.book.c_checkpoint) >= before + 1; });
}

// Syncs, then forces checkpoints until every journal entry written so far is below the
// checkpoint record, so none of them is replayed at the next start.
void CheckpointEverything(dux4l_slotmachine *sm)
{
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	const uint64_t seq = dux4l_sm_ld(sm->journal.seq);
	DUX4L_slotmachine_checkpoint(sm);
	WaitFor([&] { return Locked(&sm->journal.mtx, sm->journal.cpoint_seq) >= seq; });
}

// The host changes a committed slot in place before its next commit; a checkpoint writing
// that slot's block for another slot's sake must not write the change under the
// checksum of the committed version, or the start drops the object.
struct InPlaceCase {
	const char *name;
	void (*change)(dux4l_slotmachine *sm, uint32_t idx);
};

const InPlaceCase kInPlaceCases[] = {
    {"field", [](dux4l_slotmachine *sm, uint32_t idx) { DUX4L_slot_obj(sm, idx)->zxid = 99; }},
    {"chain_grown_by_an_uncommitted_continuation",
     [](dux4l_slotmachine *sm, uint32_t idx) {
	     const int cont = dux4l_sm_slot_new(sm, DUX4F_SLOT_CONT, static_cast<int>(idx),
						static_cast<int>(idx), nullptr);
	     ASSERT_GE(cont, 0);
	     ASSERT_EQ(DUX4L_slot_c(sm, idx)->hdr.chain_next, static_cast<uint32_t>(cont));
     }},
};

void PrintTo(const InPlaceCase &c, std::ostream *os)
{
	*os << c.name;
}

class CheckpointInPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(CheckpointInPlace, ANeighbourChangedSinceItsCommitKeepsItsCommittedVersion)
{
	TempDir dir("sm-cp-inplace");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const uint32_t a = NewObj(fx.sm, 7);
	ASSERT_NO_FATAL_FAILURE(CheckpointEverything(fx.sm));
	ASSERT_NO_FATAL_FAILURE(GetParam().change(fx.sm, a));
	const uint32_t b = NewObj(fx.sm, 8);
	ASSERT_EQ(a / DUX4F_SLOTS_PER_PAGE, b / DUX4F_SLOTS_PER_PAGE) << "one table block";
	ASSERT_NO_FATAL_FAILURE(CheckpointEverything(fx.sm));
	ASSERT_TRUE(fx.Restart()) << fx.dev.LastError();
	const dux4f_obj *obj_a = DUX4L_slot_obj_c(fx.sm, a);
	ASSERT_NE(obj_a, nullptr) << "the object changed in place was dropped";
	EXPECT_EQ(obj_a->zxid, 7u);
	EXPECT_EQ(obj_a->hdr.chain_next, DUX4F_SLOTCHAIN_END);
	const dux4f_obj *obj_b = DUX4L_slot_obj_c(fx.sm, b);
	ASSERT_NE(obj_b, nullptr);
	EXPECT_EQ(obj_b->zxid, 8u);
}

INSTANTIATE_TEST_SUITE_P(Changes, CheckpointInPlace, ::testing::ValuesIn(kInPlaceCases),
			 [](const auto &info) { return std::string(info.param.name); });

// The checkpoint records one past the highest slot in use, and the start reads and scans
// only that far: the last object, in the highest used slot, must come back whether the
// count is odd or even.
class CheckpointSlotCount : public ::testing::TestWithParam<unsigned> {};

TEST_P(CheckpointSlotCount, EveryObjectUpToTheHighestSlotComesBack)
{
	TempDir dir("sm-cp-count");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	std::map<uint32_t, uint64_t> model;
	for (unsigned i = 0; i < GetParam(); i++)
		model[NewObj(fx.sm, 300 + i)] = 300 + i;
	ASSERT_EQ(model.rbegin()->first, GetParam() - 1) << "the last object in the highest slot";
	ASSERT_NO_FATAL_FAILURE(CheckpointEverything(fx.sm));
	ASSERT_TRUE(fx.Restart()) << fx.dev.LastError();
	for (const auto &[idx, zxid] : model) {
		const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
		ASSERT_NE(obj, nullptr) << "slot " << idx;
		EXPECT_EQ(obj->zxid, zxid);
	}
	EXPECT_EQ(DUX4L_slotmachine_maxslotsused(fx.sm), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Objects, CheckpointSlotCount, ::testing::Values(1u, 2u, 3u, 4u));

// What the checkpoint keeps of each journalled slot until it writes the slot's block: a
// FREE as one bit, a copy as the slot. Counted under dirty.mtx.
struct Images {
	size_t copies = 0;
	size_t freed = 0;
	size_t freed_copies = 0;  // copies of slots that are also marked freed
};

Images CountImages(dux4l_slotmachine *sm)
{
	Images n;
	ZSYNC_mtx_lock(&sm->dirty.mtx);
	const dux4l_sm_dirtymap &dm = sm->dirty.slots;
	for (uint32_t g = 0; g < dm.n_segs; g++) {
		const dux4l_sm_slotimages *im = dm.segs[g].images;
		if (im == nullptr)
			continue;
		n.copies += im->by_idx.size();
		for (size_t w = 0; w < im->freed.size(); w++)
			n.freed += static_cast<size_t>(__builtin_popcountll(im->freed[w]));
		for (const auto &[idx, slot] : im->by_idx) {
			const uint32_t bit = idx - im->first;
			if (!im->freed.empty() && (im->freed[bit / 64] >> (bit % 64) & 1) != 0)
				n.freed_copies++;
		}
	}
	ZSYNC_mtx_unlock(&sm->dirty.mtx);
	return n;
}

// Pages of the image room that are resident.
size_t ResidentPages(const dux4l_sm_imagepool &pool)
{
	std::vector<unsigned char> vec(pool.room_len() / DUX4F_PAGE);
	EXPECT_EQ(mincore(pool.room(), pool.room_len(), vec.data()), 0);
	return static_cast<size_t>(
	    std::count_if(vec.begin(), vec.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// The room takes as many images as it was sized for, up to its last byte; one more, or
// any after the replay, comes from the heap and is freed there. The room's pages go once
// the last image in it is freed, not before.
TEST(ImageRoom, HoldsWhatItWasSizedForAndReturnsItsPagesWithTheLastImage)
{
	const size_t each = dux4l_sm_imagepool::image_bytes();
	// Room for this many is a whole number of pages: the room ends full.
	const size_t exact = DUX4F_PAGE / std::gcd(size_t{DUX4F_PAGE}, each);
	for (const size_t n : {size_t{1}, size_t{2}, exact}) {
		SCOPED_TRACE("images " + std::to_string(n));
		dux4l_sm_imagepool pool;
		pool.reserve(n);
		ASSERT_NE(pool.room(), nullptr);
		const auto *lo = static_cast<const uint8_t *>(pool.room());
		const uint8_t *hi = lo + pool.room_len();
		auto inside = [&](const void *p) {
			const auto *b = static_cast<const uint8_t *>(p);
			return b >= lo && b + each <= hi;
		};
		std::vector<void *> blocks;
		for (size_t i = 0; i < n; i++) {
			blocks.push_back(pool.allocate(each, alignof(std::max_align_t)));
			EXPECT_TRUE(inside(blocks.back())) << "image " << i;
			memset(blocks.back(), static_cast<int>(i + 1), each);
		}
		if (n == exact) {
			EXPECT_EQ(pool.room_used(), pool.room_len());
		}
		void *past = pool.allocate(each, alignof(std::max_align_t));
		const bool past_inside = inside(past);
		pool.close();
		void *after = pool.allocate(each, alignof(std::max_align_t));
		EXPECT_FALSE(inside(after));
		if (n == exact) {
			EXPECT_FALSE(past_inside);
		}
		memset(past, 0xee, each);
		memset(after, 0xee, each);
		for (size_t i = 0; i < n; i++)
			EXPECT_EQ(static_cast<const uint8_t *>(blocks[i])[each - 1], i + 1);
		pool.deallocate(after, each, alignof(std::max_align_t));
		pool.deallocate(past, each, alignof(std::max_align_t));
		for (size_t i = 0; i + 1 < n; i++)
			pool.deallocate(blocks[i], each, alignof(std::max_align_t));
		EXPECT_GT(ResidentPages(pool), 0u);
		pool.deallocate(blocks.back(), each, alignof(std::max_align_t));
		EXPECT_EQ(ResidentPages(pool), 0u);
	}
}

// A mass delete keeps one bit per freed slot, not a copy; the checkpoint still writes
// those slots free, and a slot freed and taken again is written as its new copy.
TEST(Checkpoints, FreedSlotsCostABitAndAreWrittenFree)
{
	TempDir dir("sm-cp-freed");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	std::vector<uint32_t> objs;
	for (unsigned i = 0; i < 100; i++)
		objs.push_back(NewObj(fx.sm, 700 + i));
	ASSERT_NO_FATAL_FAILURE(CheckpointEverything(fx.sm));
	for (uint32_t idx : objs)
		dux4l_sm_slot_freechain(fx.sm, idx);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	Images n = CountImages(fx.sm);
	EXPECT_EQ(n.copies, 0u);
	EXPECT_EQ(n.freed, objs.size());
	// The lowest free slot is taken first: the first freed one comes back as a copy.
	const uint32_t again = NewObj(fx.sm, 9999);
	ASSERT_EQ(again, objs.front());
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	n = CountImages(fx.sm);
	EXPECT_EQ(n.copies, 1u);
	EXPECT_EQ(n.freed, objs.size() - 1);
	EXPECT_EQ(n.freed_copies, 0u);
	ASSERT_NO_FATAL_FAILURE(CheckpointEverything(fx.sm));
	ASSERT_TRUE(fx.Restart()) << fx.dev.LastError();
	const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, again);
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(obj->zxid, 9999u);
	for (size_t i = 1; i < objs.size(); i++)
		EXPECT_EQ(DUX4L_slot_c(fx.sm, objs[i])->hdr.type, DUX4F_SLOT_FREE) << objs[i];
	EXPECT_EQ(fx.sm->n_freeslots, fx.sm->maxslots - 1);
}

// More dirty blocks in a row than one copy holds, written back and read at restart.
TEST(Checkpoints, LongRunsOfDirtyBlocksComeBackWhole)
{
	TempDir dir("sm-cp-long");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const uint32_t n = 70 * DUX4F_SLOTS_PER_PAGE;
	ZSYNC_mtx_lock(&fx.sm->freeslots_mtx);
	const uint32_t free_slots = fx.sm->n_freeslots;
	ZSYNC_mtx_unlock(&fx.sm->freeslots_mtx);
	ASSERT_GT(free_slots, n + DUX4F_SLOTS_PER_PAGE);
	std::map<uint32_t, uint64_t> model;
	for (uint32_t i = 0; i < n; i++)
		model[NewObj(fx.sm, 1000 + i)] = 1000 + i;
	ASSERT_NO_FATAL_FAILURE(CheckpointEverything(fx.sm));
	ASSERT_TRUE(fx.Restart()) << fx.dev.LastError();
	for (const auto &[idx, zxid] : model) {
		const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
		ASSERT_NE(obj, nullptr) << idx;
		EXPECT_EQ(obj->zxid, zxid);
	}
}

TEST(CheckpointsThreads, AFullRingWaitsForTheCheckpoint)
{
	TempDir dir("sm-full");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	HoldCheckpoints(fx.sm);
	std::vector<uint32_t> idx = TakeObjs(fx.sm, 60);
	std::atomic<int> rc{1};
	std::thread t([&] {
		dux4l_sm_journal_submit(fx.sm, OPER_UPDATE, 60, idx.data());
		rc = DUX4L_slotmachine_sync(fx.sm);
	});
	WaitFor([&] { return dux4l_sm_ld(fx.sm->journal.seq) == 48; });
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(dux4l_sm_ld(fx.sm->journal.seq), 48u) << "nothing past cpoint_seq + n_slots";
	EXPECT_EQ(rc.load(), 1);
	DUX4L_slotmachine_stop(fx.sm);
	t.join();
	EXPECT_EQ(rc.load(), -1);
}

// Index of the first call matching pred at or after `from`, or -1.
int FindCall(const std::vector<seam::Call> &calls, size_t from,
	     const std::function<bool(const seam::Call &)> &pred)
{
	for (size_t i = from; i < calls.size(); i++)
		if (pred(calls[i]))
			return static_cast<int>(i);
	return -1;
}

TEST(Checkpoints, FlushesBeforeSyncReturnsAndBeforeTheOldRecordIsCleared)
{
	TempDir dir("sm-flush");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const int fd = fx.book->fd_dio;
	JournalReader rd(fx.path());
	seam::Arm();
	NewObj(fx.sm, 1);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	std::vector<seam::Call> calls = seam::Calls();
	const int w =
	    FindCall(calls, 0, [&](const seam::Call &c) { return c.fn == "pwrite" && c.fd == fd; });
	ASSERT_GE(w, 0);
	EXPECT_GE(FindCall(calls, w,
			   [&](const seam::Call &c) { return c.fn == "fdatasync" && c.fd == fd; }),
		  0)
	    << "the journal page was flushed before sync returned";

	seam::Arm();
	DUX4L_slotmachine_checkpoint(fx.sm);
	WaitFor([&] { return Load(fx.counters.book.c_checkpoint) == 1; });
	WaitFor([&] { return !rd.Checkpoint(0).verifies; });
	calls = seam::Calls();
	seam::Disarm();
	const off_t page0 = static_cast<off_t>(rd.section_offset());
	const off_t page1 = page0 + DUX4F_PAGE;
	const int rec = FindCall(
	    calls, 0, [&](const seam::Call &c) { return c.fn == "pwrite" && c.off == page1; });
	ASSERT_GE(rec, 0);
	const int sync = FindCall(
	    calls, rec, [&](const seam::Call &c) { return c.fn == "fdatasync" && c.fd == fd; });
	const int clear = FindCall(
	    calls, rec, [&](const seam::Call &c) { return c.fn == "pwrite" && c.off == page0; });
	ASSERT_GE(sync, 0);
	ASSERT_GE(clear, 0);
	EXPECT_LT(sync, clear) << "the new record is durable before the old one goes";
	EXPECT_EQ(rd.Checkpoint(1).cp.seq, rd.n_slots() / 2);
}

// The start fails as for a damaged book, with this message.
void ExpectCorruptStart(BookFixture &fx, const std::string &message)
{
	int err = 0;
	ASSERT_FALSE(fx.Start(&err));
	EXPECT_EQ(err, -2);
	EXPECT_EQ(fx.dev.LastError(), message);
}

// ---- Replay ------------------------------------------------------------------------------

// A journal slot written at sequence number seq as the journal would write it.
void PokeJournalSlot(const JournalReader &rd, uint64_t seq, dux4f_slot slot)
{
	slot.hdr.chksum = JournalReader::SlotChksum(slot, seq, rd.header().journal_salt);
	rd.Poke(rd.SlotOffset(seq), &slot, sizeof slot);
}

// A whole page at seq: `first` then padding.
void PokeJournalPage(const JournalReader &rd, uint64_t seq, const dux4f_slot &first)
{
	PokeJournalSlot(rd, seq, first);
	for (uint64_t k = 1; k < DUX4F_SLOTS_PER_PAGE; k++)
		PokeJournalSlot(rd, seq + k, dux4f_slot{});
}

void PokeCheckpoint(const JournalReader &rd, unsigned no, uint64_t seq, uint32_t maxslotsused)
{
	dux4f_slotjrn_cp_page page{};
	page.cp.seq = seq;
	page.cp.maxslotsused = maxslotsused;
	page.cp.chksum = DUX4F_slotjrn_cpoint_chksum(&page.cp, rd.header().journal_salt);
	rd.Poke(rd.section_offset() + no * DUX4F_PAGE, &page, sizeof page);
}

TEST(Replay, FreshBookHasEveryLotFree)
{
	TempDir dir("sm-fresh");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	EXPECT_EQ(DUX4L_slotmachine_maxslotsused(fx.sm), 0u);
	EXPECT_EQ(fx.sm->n_freeslots, fx.sm->maxslots);
	EXPECT_EQ(fx.counters.book.g_slots_unused, fx.sm->maxslots);
	EXPECT_EQ(fx.counters.book.c_io_read_bytes, 2u * DUX4F_PAGE + fx.book->hdr.section[1].size);
	EXPECT_EQ(fx.sm->journal.seq, 0u);
	// What the start counts for the store, and the threads it made through the maker.
	EXPECT_EQ(fx.counters.store[0].g_bytes_unused,
		  fx.sm->stores[0].sms->si.size_by4k * DUX4F_PAGE);
	EXPECT_EQ(fx.counters.store[0].g_bytes_used, 0u);
	const std::vector<std::string> names = dux4test::ThreadMaker::Instance().names();
	EXPECT_NE(std::find(names.begin(), names.end(), "dux4 [journal]"), names.end());
	EXPECT_NE(std::find(names.begin(), names.end(), "dux4 [checkpoint,book1]"), names.end());
}

TEST(Replay, TornLastPageIsIgnored)
{
	TempDir dir("sm-torn");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	FillFirstPage(fx.sm);
	const uint32_t late = NewObj(fx.sm, 77);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	fx.Stop();
	JournalReader rd(fx.path());
	dux4f_slot junk{};
	junk.hdr.chksum = 1;
	rd.Poke(rd.SlotOffset(30), &junk, sizeof junk);
	ASSERT_TRUE(fx.Start());
	EXPECT_EQ(fx.sm->journal.seq, 24u);
	EXPECT_EQ(fx.sm->checkpoint.jrn_seq, 24u);
	EXPECT_EQ(DUX4L_slot_c(fx.sm, late)->hdr.type, DUX4F_SLOT_FREE);
	EXPECT_NE(DUX4L_slot_obj_c(fx.sm, 0), nullptr);
}

struct CheckpointCase {
	const char *name;
	bool valid0, valid1;
	uint64_t seq0, seq1;
	uint32_t want_maxslotsused;
};

class ReplayCheckpoints : public ::testing::TestWithParam<CheckpointCase> {};

TEST_P(ReplayCheckpoints, TheValidRecordWithTheHigherSequenceWins)
{
	const CheckpointCase &c = GetParam();
	TempDir dir("sm-cps");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	{
		JournalReader rd(fx.path());
		dux4f_slotjrn_cp_page zero{};
		rd.Poke(rd.section_offset(), &zero, sizeof zero);
		rd.Poke(rd.section_offset() + DUX4F_PAGE, &zero, sizeof zero);
		if (c.valid0)
			PokeCheckpoint(rd, 0, c.seq0, 5);
		if (c.valid1)
			PokeCheckpoint(rd, 1, c.seq1, 7);
	}
	int err = 0;
	ASSERT_TRUE(fx.Start(&err)) << err;
	const dux4l_sm_checkpoint &cp = fx.sm->checkpoint;
	EXPECT_EQ(cp.cp[cp.cp_current].maxslotsused, c.want_maxslotsused);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayCheckpoints,
			 ::testing::Values(CheckpointCase{"equal_seq_page0", true, true, 24, 24, 5},
					   CheckpointCase{"page1_higher", true, true, 24, 48, 7},
					   CheckpointCase{"page0_higher", true, true, 48, 24, 5},
					   CheckpointCase{"only_page1", false, true, 0, 24, 7}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(Replay, NoValidCheckpointFailsAsCorrupt)
{
	TempDir dir("sm-nocp");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	{
		JournalReader rd(fx.path());
		dux4f_slotjrn_cp_page zero{};
		rd.Poke(rd.section_offset(), &zero, sizeof zero);
	}
	ExpectCorruptStart(fx, "No valid slot journal checkpoint in book");
}

// Run 1 writes journal pages 0, 1 and 2, page 2 holding the only copy of the slot
// returned (zxid 4242); then a crash leaves page 1 torn.
uint32_t TearTheMiddleOfThreePages(BookFixture &fx)
{
	EXPECT_TRUE(fx.Start());
	FillFirstPage(fx.sm);
	std::vector<uint32_t> mid = TakeObjs(fx.sm, 24);
	dux4l_sm_journal_submit(fx.sm, OPER_UPDATE, 24, mid.data());
	EXPECT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	const uint32_t stale = NewObj(fx.sm, 4242);
	EXPECT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	fx.Stop();
	JournalReader rd(fx.path());
	EXPECT_TRUE(rd.Page(48).all_verify());
	dux4f_slot junk{};
	junk.hdr.chksum = 1;
	rd.Poke(rd.SlotOffset(24), &junk, sizeof junk);
	return stale;
}

TEST(Replay, StalePagesPastAHoleNeverReplay)
{
	TempDir dir("sm-hole");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	const uint32_t stale = TearTheMiddleOfThreePages(fx);
	ASSERT_FALSE(HasFailure());
	JournalReader rd(fx.path());
	// Run 2 replays up to the hole and clears what lies behind it.
	ASSERT_TRUE(fx.Start());
	EXPECT_EQ(fx.sm->journal.seq, 24u);
	EXPECT_FALSE(rd.Page(48).slots[0].verifies);
	NewObj(fx.sm, 1);  // rewrites page 1 in this run
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	fx.Stop();
	// Run 3 (after a second crash) must not pick up run 1's page 2.
	ASSERT_TRUE(fx.Start());
	EXPECT_EQ(fx.sm->journal.seq, 48u);
	const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, stale);
	EXPECT_TRUE(obj == nullptr || obj->zxid != 4242);
}

// Pages a crash left past a hole are cleared at start, and the clearing is flushed before
// the journal writes anything: otherwise a second crash could find the stale pages behind
// the new ones.
TEST(Replay, ClearedStalePagesAreFlushedBeforeTheJournalWrites)
{
	TempDir dir("sm-hole-flush");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	TearTheMiddleOfThreePages(fx);
	ASSERT_FALSE(HasFailure());
	JournalReader rd(fx.path());
	const off_t stale = static_cast<off_t>(rd.SlotOffset(48));

	seam::Arm();
	ASSERT_TRUE(fx.Start());
	NewObj(fx.sm, 1);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	const std::vector<seam::Call> calls = seam::Calls();
	seam::Disarm();
	const int fd = fx.book->fd_dio;
	const int clear = FindCall(calls, 0, [&](const seam::Call &c) {
		return c.fn == "pwrite" && c.fd == fd && c.off == stale;
	});
	ASSERT_GE(clear, 0) << "the stale page was cleared";
	const int flush = FindCall(calls, static_cast<size_t>(clear), [&](const seam::Call &c) {
		return c.fn == "fdatasync" && c.fd == fd;
	});
	const int next_write =
	    FindCall(calls, static_cast<size_t>(clear) + 1, [&](const seam::Call &c) {
		    return c.fn == "pwrite" && c.fd == fd &&
			   c.off >= static_cast<off_t>(rd.section_offset());
	    });
	ASSERT_GE(flush, 0);
	ASSERT_GE(next_write, 0) << "the journal wrote page 1 again";
	EXPECT_LT(flush, next_write) << "the clearing was flushed before the journal wrote";
}

struct CorruptCase {
	const char *name;
	std::function<dux4f_slot(uint32_t maxslots)> slot;
	const char *message;
};

dux4f_slot FreelistOf(unsigned entries, uint32_t idx)
{
	dux4f_slot s{};
	s.freelist.hdr.type = DUX4F_SLOT_FREELIST;
	s.freelist.entries = static_cast<uint8_t>(entries);
	for (unsigned i = 0; i < DUX4F_FREELIST_SLOT_MAX; i++)
		s.freelist.slots[i] = idx;
	return s;
}

dux4f_slot QuickOf(unsigned entries, uint32_t idx)
{
	dux4f_slot s{};
	s.quickupdate.hdr.type = DUX4F_SLOT_QUICKUPDATE;
	s.quickupdate.entries = static_cast<uint8_t>(entries);
	for (unsigned i = 0; i < DUX4F_QUICKUPDATE_SIZE; i++)
		s.quickupdate.slots[i] = idx;
	return s;
}

dux4f_slot ObjAt(uint32_t idx, unsigned type = DUX4F_SLOT_OBJ)
{
	dux4f_slot s{};
	s.hdr.type = type;
	s.hdr.idx = idx & ((1u << DUX4F_SLOT_IDX_BITS) - 1);
	s.hdr.chain_next = DUX4F_SLOTCHAIN_END;
	return s;
}

const std::vector<CorruptCase> kCorruptCases = {
    {"freelist_index_at_maxslots", [](uint32_t m) { return FreelistOf(1, m); },
     "Bootstrap process found corrupt book (journal freelist index out of range)"},
    {"freelist_count_38", [](uint32_t) { return FreelistOf(38, 1); },
     "Bootstrap process found corrupt book (journal freelist count out of range)"},
    {"freelist_count_0", [](uint32_t) { return FreelistOf(0, 1); },
     "Bootstrap process found corrupt book (journal freelist count out of range)"},
    {"quick_index_at_maxslots", [](uint32_t m) { return QuickOf(1, m); },
     "Bootstrap process found corrupt book (journal quickupdate index out of range)"},
    {"quick_count_13", [](uint32_t) { return QuickOf(13, 1); },
     "Bootstrap process found corrupt book (journal quickupdate count out of range)"},
    {"obj_index_at_maxslots", [](uint32_t m) { return ObjAt(m); },
     "Bootstrap process found corrupt book (journal slot index out of range)"},
    {"unknown_type", [](uint32_t) { return ObjAt(1, 9); },
     "Bootstrap process found corrupt book (Unknown slot journal entry)"},
};

class ReplayCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(ReplayCorrupt, DamagedJournalFailsTheStartAsCorrupt)
{
	TempDir dir("sm-corrupt");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	{
		JournalReader rd(fx.path());
		const uint32_t m = static_cast<uint32_t>(rd.header().maxslots);
		PokeJournalPage(rd, 0, GetParam().slot(m));
	}
	ExpectCorruptStart(fx, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayCorrupt, ::testing::ValuesIn(kCorruptCases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(Replay, FreelistMarksTheListedSlotDirty)
{
	TempDir dir("sm-listed");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	{
		JournalReader rd(fx.path());
		// Table slot 30 (block 1) names slot 0 (block 0) in its header.
		uint64_t slots_off = 0;
		for (const dux4f_book_section &sec : rd.header().section)
			if (sec.type == DUX4F_BOOK_SECTION_SLOTS)
				slots_off = sec.offset;
		ASSERT_NE(slots_off, 0u);
		const dux4f_slot damaged = ObjAt(0);
		rd.Poke(slots_off + dux4f_slot_offset(30), &damaged, sizeof damaged);
		PokeCheckpoint(rd, 0, 0, 31);
		PokeJournalPage(rd, 0, FreelistOf(1, 30));
	}
	ASSERT_TRUE(fx.Start()) << fx.dev.LastError();
	EXPECT_EQ(DUX4L_slot_c(fx.sm, 30)->hdr.type, DUX4F_SLOT_FREE);
	// Read under the lock, checked after it: a failed assertion must not leave it held.
	ZSYNC_mtx_lock(&fx.sm->dirty.mtx);
	const dux4l_zbm *map = fx.sm->dirty.slots.segs[0].map;
	const bool listed_dirty = map != nullptr && DUX4L_zbm_test(map, 1);
	const bool named_dirty = map != nullptr && DUX4L_zbm_test(map, 0);
	ZSYNC_mtx_unlock(&fx.sm->dirty.mtx);
	ASSERT_NE(map, nullptr);
	EXPECT_TRUE(listed_dirty) << "the listed slot's block";
	EXPECT_FALSE(named_dirty) << "not the block its header names";
}

// Blocks marked dirty and not yet written by a checkpoint, both tables.
uint64_t DirtyBlocks(dux4l_slotmachine *sm)
{
	ZSYNC_mtx_lock(&sm->dirty.mtx);
	const uint64_t n = sm->dirty.slots.n_dirty + sm->dirty.qslots.n_dirty;
	ZSYNC_mtx_unlock(&sm->dirty.mtx);
	return n;
}

// The book's dirty-block gauge counts the blocks of the slot machine running on it. Its
// counter set outlives the slot machine: a stop with blocks still dirty, the replay of
// the next start that marks them again, and a start that fails part way through its
// replay must each leave it at what is dirty now.
TEST(Replay, DirtyBlockGaugeFollowsTheSlotMachineAcrossStarts)
{
	TempDir dir("sm-dirty-gauge");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	FillFirstPage(fx.sm);
	DUX4L_slot_quickupdate(fx.sm, 0, 5.0, nullptr);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	const uint64_t dirty = DirtyBlocks(fx.sm);
	ASSERT_GT(dirty, 0u);
	EXPECT_EQ(fx.counters.book.g_dirty_blocks, dirty);
	fx.Stop();
	EXPECT_EQ(fx.counters.book.g_dirty_blocks, 0u) << "after a stop with dirty blocks";

	ASSERT_TRUE(fx.Start());
	EXPECT_EQ(DirtyBlocks(fx.sm), dirty) << "the replay marks the same blocks";
	EXPECT_EQ(fx.counters.book.g_dirty_blocks, dirty) << "after the replay";
	const uint64_t next = fx.sm->journal.seq;
	fx.Stop();

	{
		JournalReader rd(fx.path());
		PokeJournalPage(rd, next, ObjAt(1, 9));
	}
	ExpectCorruptStart(fx, "Bootstrap process found corrupt book (Unknown slot journal entry)");
	EXPECT_EQ(fx.counters.book.g_dirty_blocks, 0u) << "after a start failed in its replay";
}

TEST(Replay, BoundsOfTheJournalCountsAreAccepted)
{
	TempDir dir("sm-bounds");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	{
		JournalReader rd(fx.path());
		const uint32_t last = static_cast<uint32_t>(rd.header().maxslots) - 1;
		PokeJournalPage(rd, 0, ObjAt(last));
		PokeJournalPage(rd, 24, FreelistOf(37, last));
		PokeJournalPage(rd, 48, QuickOf(12, last));
	}
	int err = 0;
	ASSERT_TRUE(fx.Start(&err)) << fx.dev.LastError();
	EXPECT_EQ(fx.sm->journal.seq, 72u);
	// The one replayed object was freed again: nothing is live.
	EXPECT_EQ(DUX4L_slotmachine_maxslotsused(fx.sm), 0u);
	EXPECT_EQ(fx.sm->n_freeslots, fx.sm->maxslots);
}

struct RecordCase {
	const char *name;
	uint64_t seq;
	int64_t maxslotsused_past_maxslots;  // added to the book's maxslots
	const char *error;                   // nullptr: the start succeeds
};

class ReplayRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReplayRecords, ACheckpointRecordOutsideTheBookIsCorrupt)
{
	const RecordCase &c = GetParam();
	TempDir dir("sm-record");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	{
		JournalReader rd(fx.path());
		const int64_t m = static_cast<int64_t>(rd.header().maxslots);
		PokeCheckpoint(rd, 0, c.seq,
			       static_cast<uint32_t>(m + c.maxslotsused_past_maxslots));
	}
	if (c.error != nullptr) {
		ExpectCorruptStart(fx, c.error);
		return;
	}
	ASSERT_TRUE(fx.Start()) << fx.dev.LastError();
	// The whole table was scanned and found free.
	EXPECT_EQ(DUX4L_slotmachine_maxslotsused(fx.sm), 0u);
	EXPECT_EQ(fx.sm->n_freeslots, fx.sm->maxslots);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayRecords,
    ::testing::Values(
	RecordCase{"maxslotsused_at_maxslots", 0, 0, nullptr},
	RecordCase{
	    "maxslotsused_past_maxslots", 0, 1,
	    "Bootstrap process found corrupt book (checkpoint maxslotsused beyond maxslots)"},
	RecordCase{
	    "seq_off_a_page", 25, 0,
	    "Bootstrap process found corrupt book (checkpoint sequence number not at a journal "
	    "page)"},
	// The last page below 2^63, and the next one.
	RecordCase{"seq_at_its_limit", 0x8000000000000000ull - 8, 0, nullptr},
	RecordCase{
	    "seq_past_its_limit", 0x8000000000000000ull, 0,
	    "Bootstrap process found corrupt book (checkpoint sequence number out of range)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Control functions ------------------------------------------------------------------

// Store entries added to the running book and removed again: the background threads read
// the book's section table meanwhile, which neither changes.
TEST(Control, StoreEntriesComeAndGoWhileTheBackgroundThreadsRun)
{
	TempDir dir("sm-store-entries");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	dux4f_book_section sections[DUX4F_BOOK_MAX_SECTIONS];
	memcpy(sections, fx.sm->book->hdr.section, sizeof sections);
	for (uint64_t unique = 0x5000; unique < 0x5008; unique++) {
		const int id = DUX4L_book_add_store(fx.dev.target(), fx.sm->book, unique);
		ASSERT_GT(id, 0);
		ASSERT_EQ(DUX4L_slotmachine_remove_store(fx.dev.target(), fx.sm, id), 0);
		ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	}
	EXPECT_EQ(memcmp(fx.sm->book->hdr.section, sections, sizeof sections), 0);
	EXPECT_EQ(DUX4L_book_count_stores(fx.sm->book), 1u);
}

// A book holds 16 stores: new stores take positions 1 to 15 beside the first; a 17th
// finds no position while all 16 are online, and takes the one an offline store left.
TEST(Control, NewStoresUpToSixteenAndOnePast)
{
	TempDir dir("sm-new-stores");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	std::vector<dux4l_store *> stores;
	auto open_new = [&](int n) -> dux4l_store * {
		dux4l_conf_store *conf = DUX4L_conf_store(nullptr);
		const std::string id = "s" + std::to_string(n);
		EXPECT_EQ(DUX4L_conf_store_set(fx.dev.target(), conf, "id", id.c_str()), nullptr);
		EXPECT_EQ(
		    DUX4L_conf_store_set(fx.dev.target(), conf, "filename", dir.file(id).c_str()),
		    nullptr);
		EXPECT_EQ(DUX4L_conf_store_set(fx.dev.target(), conf, "size", "10M"), nullptr);
		dux4l_store *st = nullptr;
		if (DUX4L_storefile_create(fx.dev.target(), conf, DUX4L_book_unique(fx.book)) == 0)
			st = DUX4L_store_open(fx.dev.target(), conf, nullptr);
		DUX4L_conf_store_destroy(&conf);
		if (st != nullptr)
			stores.push_back(st);
		return st;
	};
	for (int n = 1; n < DUX4F_BOOK_MAX_STORES; n++) {
		dux4l_store *st = open_new(n);
		ASSERT_NE(st, nullptr) << fx.dev.LastError();
		EXPECT_EQ(DUX4L_slotmachine_new_store(fx.dev.target(), fx.sm, st), n);
	}
	EXPECT_EQ(DUX4L_book_count_stores(fx.book), 16u);

	dux4l_store *extra = open_new(DUX4F_BOOK_MAX_STORES);
	ASSERT_NE(extra, nullptr) << fx.dev.LastError();
	EXPECT_EQ(DUX4L_slotmachine_new_store(fx.dev.target(), fx.sm, extra), -1);
	EXPECT_EQ(fx.dev.LastError(), "No space for new store in book");
	EXPECT_EQ(DUX4L_book_count_stores(fx.book), 16u);
	EXPECT_FALSE(DUX4L_book_has_store(fx.book, DUX4L_store_unique(extra)));

	DUX4L_slotmachine_offline_store(fx.sm, 5);
	EXPECT_EQ(DUX4L_slotmachine_new_store(fx.dev.target(), fx.sm, extra), 5);
	EXPECT_TRUE(DUX4L_book_has_store(fx.book, DUX4L_store_unique(extra)));
	EXPECT_EQ(DUX4L_book_count_stores(fx.book), 16u);

	fx.Stop();
	for (dux4l_store *st : stores)
		DUX4L_store_close(&st);
}

TEST(Control, StoresSniperQuickUpdateAndFreeze)
{
	TempDir dir("sm-control");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	const uint64_t unique = DUX4L_store_unique(fx.store);
	dux4test::SniperRecorder sniper;
	EXPECT_EQ(DUX4L_slotmachine_set_sniper(fx.sm, unique + 1,
					       dux4test::SniperRecorder::Callback, &sniper),
		  -1);
	EXPECT_EQ(DUX4L_slotmachine_set_sniper(fx.sm, unique, dux4test::SniperRecorder::Callback,
					       &sniper),
		  0);
	EXPECT_EQ(DUX4L_slotmachine_start_alloc(fx.sm, unique), 0);
	EXPECT_EQ(DUX4L_slotmachine_start_alloc(fx.sm, unique), -1);
	EXPECT_EQ(DUX4L_slotmachine_set_sniper(fx.sm, unique, dux4test::SniperRecorder::Callback,
					       &sniper),
		  -1)
	    << "after its allocator started";
	EXPECT_EQ(DUX4L_slotmachine_store_used(fx.sm, -1), -1);
	EXPECT_EQ(DUX4L_slotmachine_store_used(fx.sm, 0), 0);
	EXPECT_EQ(DUX4L_slotmachine_store_used(fx.sm, 15), -1);
	EXPECT_EQ(DUX4L_slotmachine_remove_store(fx.dev.target(), fx.sm, 15), 0)
	    << "no store there";
	EXPECT_EQ(DUX4L_slotmachine_remove_store(fx.dev.target(), fx.sm, 0), -1);
	EXPECT_EQ(fx.dev.LastError(), "Can't remove store that isn't offline");

	// The same ban time twice journals once; slot 3 holds an object, so its quick slot
	// is live after a restart.
	for (uint64_t zxid = 1; zxid <= 4; zxid++)
		NewObj(fx.sm, zxid);
	const uint64_t head = fx.sm->journal.internal->line_head;
	DUX4L_slot_quickupdate(fx.sm, 3, 1234.5, nullptr);
	ztim_dur dur = 0;
	DUX4L_slot_quickupdate(fx.sm, 3, 1234.5, &dur);
	EXPECT_EQ(fx.sm->journal.internal->line_head, head + 1);
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);

	// Frozen: the tables stay readable; freezing again and destroying go through.
	DUX4L_slotmachine_freeze(fx.sm);
	EXPECT_EQ(fx.book->sm, nullptr);
	EXPECT_EQ(dux4l_sm_qslotaddr(fx.sm, 3)->t_ban, 1234.5);
	DUX4L_slotmachine_freeze(fx.sm);
	DUX4L_slotmachine_destroy(&fx.sm);
	EXPECT_EQ(fx.sm, nullptr);
	// The quick slot reached the book: a restart replays it.
	ASSERT_TRUE(fx.Restart());
	EXPECT_EQ(dux4l_sm_qslotaddr(fx.sm, 3)->t_ban, 1234.5);
}

// Requesters change ban times while the journal thread copies earlier ones into its
// pages; the last ban time of every slot comes back after a restart.
TEST(QuickUpdateThreads, BanTimesChangedWhileTheJournalCopiesThem)
{
	TempDir dir("sm-quick");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	std::vector<uint32_t> objs;
	for (uint64_t zxid = 1; zxid <= 4; zxid++)
		objs.push_back(NewObj(fx.sm, zxid));
	const unsigned kRounds = 3000;
	std::thread requester([&] {
		for (unsigned k = 1; k <= kRounds; k++)
			DUX4L_slot_quickupdate(fx.sm, objs[k % objs.size()], 1000.0 + k, nullptr);
	});
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	requester.join();
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	ASSERT_TRUE(fx.Restart());
	for (unsigned k = kRounds - objs.size() + 1; k <= kRounds; k++)
		EXPECT_EQ(dux4l_sm_qslotaddr(fx.sm, objs[k % objs.size()])->t_ban, 1000.0 + k);
}

// ---- Store segments --------------------------------------------------------------------

struct SegmentCase {
	size_t size_by4k, segsize_by4k;
	uint32_t segments_min;
	std::vector<uint32_t> want;
};

class StoreSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(StoreSegments, SplitIntoEqualSegmentsButTheLast)
{
	const SegmentCase &c = GetParam();
	dux4l_sm_store sms{};
	sms.si.size_by4k = c.size_by4k;
	sms.si.segsize_by4k = c.segsize_by4k;
	sms.si.segments_min = c.segments_min;
	dux4l_sm_calc_segments(&sms);
	std::vector<uint32_t> got;
	uint64_t off = 0;
	for (uint32_t i = 0; i < sms.n_segs; i++) {
		EXPECT_EQ(sms.segs[i].store_off_by4k, off);
		off += sms.segs[i].size_by4k;
		got.push_back(sms.segs[i].size_by4k);
	}
	free(sms.segs);
	EXPECT_EQ(got, c.want);
	EXPECT_EQ(sms.segsize_by4k, c.want[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreSegments,
    ::testing::Values(SegmentCase{10, 3, 2, {3, 3, 3, 1}},
		      SegmentCase{1000, 300, 2, {250, 250, 250, 250}},
		      SegmentCase{600, 300, 2, {300, 300}},
		      SegmentCase{600, 300, 3, {200, 200, 200}},
		      SegmentCase{601, 300, 2, {200, 200, 201}},
		      // The segment size is capped at 0xfffff units, and 0x100000 is one past it.
		      SegmentCase{0x1ffffe, 0xfffff, 2, {0xfffff, 0xfffff}},
		      SegmentCase{0x200000, 0x100000, 2, {699050, 699050, 699052}}));

// ---- Table memory ------------------------------------------------------------------------

TEST(TableMemory, HugepageSizeNotAPowerOfTwoIsAConfigurationError)
{
	TempDir dir("sm-huge");
	BookFixture fx(dir, {{"reserved_hugepage_size", "12288"}});
	ASSERT_TRUE(fx.Create());
	int err = 0;
	ASSERT_FALSE(fx.Start(&err));
	EXPECT_EQ(err, -1);
	EXPECT_EQ(fx.dev.LastError(), "Configured hugepage size not a power of two");
}

TEST(TableMemory, RefusedHugepagesFallBackToRegularPages)
{
	TempDir dir("sm-huge2");
	BookFixture fx(dir, {{"slot_reserved_hugepages", "true"},
			     {"quickslot_reserved_hugepages", "true"},
			     {"slot_hugepages", "true"}});
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start()) << fx.dev.LastError();
	size_t len = 0;
	EXPECT_NE(DUX4L_slotmachine_slotspace(fx.sm, &len), nullptr);
	EXPECT_EQ(len % DUX4F_PAGE, 0u);
	// Where no huge pages are reserved the start says so and goes on.
	for (const std::string &w : fx.dev.Texts(MSG_WARN))
		EXPECT_TRUE(w.rfind("Hugepage allocation failed for slot table (", 0) == 0 ||
			    w.rfind("Hugepage allocation failed for quickslot table (", 0) == 0 ||
			    w.rfind("Transparent hugepage advice failed for slot table (", 0) == 0)
		    << w;
	NewObj(fx.sm, 5);
	EXPECT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
}

// ---- I/O errors --------------------------------------------------------------------------

TEST(IoPanic, JournalWriteErrorPanicsOnceAndSyncFails)
{
	TempDir dir("sm-eio");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	dux4test::IoPanicRecorder before;
	DUX4L_slotmachine_set_iopanic(fx.sm, dux4test::IoPanicRecorder::Callback, &before);
	seam::Arm();
	seam::FailAt("pwrite", 0, EIO);
	NewObj(fx.sm, 1);
	EXPECT_EQ(DUX4L_slotmachine_sync(fx.sm), -1);
	seam::Disarm();
	// The callback follows the stop that ends the sync.
	WaitFor([&] { return before.calls.load() == 1; });
	const char *err = DUX4L_slotmachine_get_error(fx.sm);
	ASSERT_NE(err, nullptr);
	EXPECT_NE(std::string(err).find("Slot machine IO panic at sm_journal.cc:"),
		  std::string::npos);
	EXPECT_NE(std::string(err).find("(Input/output error)"), std::string::npos);
	EXPECT_EQ(before.calls.load(), 1);
	// Nothing is submitted any more; a second error changes nothing.
	dux4l_sm_iopanic(fx.sm, "second");
	EXPECT_EQ(before.calls.load(), 1);
	EXPECT_STREQ(DUX4L_slotmachine_get_error(fx.sm), err);
	EXPECT_EQ(DUX4L_slotmachine_sync(fx.sm), -1);
}

long FailEveryRead(const dux4l_aio_req *req, long res)
{
	return req->data.oper == aio_read ? -EIO : res;
}

long FailEveryWrite(const dux4l_aio_req *req, long res)
{
	return req->data.oper == aio_write ? -EIO : res;
}

// A checkpoint reads each dirty table block back before writing it: either failing
// panics the book once and leaves the old record current.
class CheckpointIoError : public ::testing::TestWithParam<dux4l_aio_result_hook_f *> {};

TEST_P(CheckpointIoError, PanicsOnceAndKeepsTheOldRecord)
{
	TempDir dir("sm-cperr");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	dux4test::IoPanicRecorder rec;
	DUX4L_slotmachine_set_iopanic(fx.sm, dux4test::IoPanicRecorder::Callback, &rec);
	__atomic_store_n(&dux4l_aio_result_hook, GetParam(), __ATOMIC_RELEASE);
	// A page of commits makes the first checkpoint due; its table reads or writes fail.
	// The checkpoint can start, and panic the book, before the sync of that page returns:
	// the sync then fails too. Which panic it was is checked below.
	SubmitFirstPage(fx.sm);
	const int synced = DUX4L_slotmachine_sync(fx.sm);
	EXPECT_TRUE(synced == 0 || synced == -1) << synced;
	WaitFor([&] { return rec.calls.load() == 1; });
	DUX4L_slotmachine_freeze(fx.sm);
	__atomic_store_n(&dux4l_aio_result_hook, nullptr, __ATOMIC_RELEASE);
	EXPECT_EQ(rec.calls.load(), 1);
	{
		std::lock_guard<std::mutex> g(rec.mtx);
		EXPECT_EQ(rec.text.rfind("Slot machine IO panic at sm_checkpoint.cc:", 0), 0u)
		    << rec.text;
		EXPECT_NE(rec.text.find("(Input/output error)"), std::string::npos);
	}
	EXPECT_EQ(Load(fx.counters.book.c_checkpoint), 0u);
	JournalReader rd(fx.path());
	EXPECT_EQ(rd.CurrentCheckpoint(), 0);
	EXPECT_EQ(rd.Checkpoint(0).cp.seq, 0u);
	EXPECT_FALSE(rd.Checkpoint(1).verifies);
}

INSTANTIATE_TEST_SUITE_P(Transfers, CheckpointIoError,
			 ::testing::Values(&FailEveryRead, &FailEveryWrite), [](const auto &info) {
				 return std::string(info.param == &FailEveryRead ? "read"
										 : "write");
			 });

TEST(IoPanic, FailedJournalFlushPanics)
{
	TempDir dir("sm-flusherr");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	seam::Arm();
	seam::FailAt("fdatasync", 0, EIO);
	NewObj(fx.sm, 1);
	EXPECT_EQ(DUX4L_slotmachine_sync(fx.sm), -1);
	seam::Disarm();
	EXPECT_NE(DUX4L_slotmachine_get_error(fx.sm), nullptr);
}

TEST(IoPanic, CallbackInstalledAfterTheErrorIsCalledOnceAtOnce)
{
	TempDir dir("sm-late");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	dux4l_sm_iopanic(fx.sm, "Slot machine IO panic at %s:%d (%s)", "here", 1, "boom");
	dux4test::IoPanicRecorder late;
	DUX4L_slotmachine_set_iopanic(fx.sm, dux4test::IoPanicRecorder::Callback, &late);
	EXPECT_EQ(late.calls.load(), 1);
	EXPECT_EQ(late.text, "Slot machine IO panic at here:1 (boom)");
	dux4l_sm_iopanic(fx.sm, "again");
	EXPECT_EQ(late.calls.load(), 1);
}

TEST(IoPanicThreads, ErrorRaisedWhileTheCallbackIsInstalledIsKept)
{
	TempDir dir("sm-race");
	BookFixture fx(dir);
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	// The installer holds error_mtx while the first error comes in.
	ZSYNC_mtx_lock(&fx.sm->error_mtx);
	std::thread panic([&] { dux4l_sm_iopanic(fx.sm, "first error"); });
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	dux4test::IoPanicRecorder rec;
	fx.sm->iopanic = dux4test::IoPanicRecorder::Callback;
	fx.sm->iopanic_priv = &rec;
	ZSYNC_mtx_unlock(&fx.sm->error_mtx);
	panic.join();
	ASSERT_NE(DUX4L_slotmachine_get_error(fx.sm), nullptr);
	EXPECT_STREQ(DUX4L_slotmachine_get_error(fx.sm), "first error");
	EXPECT_EQ(rec.calls.load(), 1);
}

// ---- Crash -------------------------------------------------------------------------------

// What the child reports through the pipe: an operation it is about to do, then its end
// after the sync returned.
struct Report {
	uint32_t idx;
	uint64_t zxid;  // 0: freed
	uint32_t done;
};

// Commits, updates and frees objects with a sync after each, reporting every step.
[[noreturn]] void CrashChild(BookFixture &fx, int out, std::map<uint32_t, uint64_t> live,
			     uint64_t seed)
{
	if (!fx.Start())
		_exit(3);
	std::mt19937_64 rnd(seed);
	for (uint64_t n = 1;; n++) {
		const unsigned op = rnd() % 3;
		Report r{};
		if (op == 0 || live.empty()) {
			const int idx = dux4l_sm_slot_new(fx.sm, DUX4F_SLOT_OBJ, -1, -1, nullptr);
			if (idx < 0)
				_exit(4);
			r = {static_cast<uint32_t>(idx), seed * 1000000 + n, 0};
			if (write(out, &r, sizeof r) != sizeof r)
				_exit(5);
			DUX4L_slot_obj(fx.sm, r.idx)->zxid = r.zxid;
			DUX4L_slot_obj(fx.sm, r.idx)->vary_slotidx = DUX4F_VARYIDX_NOVARY;
			dux4l_sm_slot_commitchain(fx.sm, r.idx);
		} else {
			auto it = live.begin();
			std::advance(it, rnd() % live.size());
			r = {it->first, op == 1 ? seed * 1000000 + n : 0, 0};
			if (write(out, &r, sizeof r) != sizeof r)
				_exit(5);
			if (op == 1) {
				DUX4L_slot_obj(fx.sm, r.idx)->zxid = r.zxid;
				dux4l_sm_slot_commit(fx.sm, r.idx, nullptr);
			} else {
				dux4l_sm_slot_freechain(fx.sm, r.idx);
			}
		}
		if (DUX4L_slotmachine_sync(fx.sm) != 0)
			_exit(6);
		if (r.zxid == 0)
			live.erase(r.idx);
		else
			live[r.idx] = r.zxid;
		r.done = 1;
		if (write(out, &r, sizeof r) != sizeof r)
			_exit(5);
	}
}

TEST(Crash, RandomKillsKeepEverySyncedChange)
{
	const char *env = getenv("DUX4_SM_CRASH_ROUNDS");
	const int rounds = env != nullptr ? atoi(env) : 4;
	TempDir dir("sm-crash");
	BookFixture fx(dir, kSmallRing);
	ASSERT_TRUE(fx.Create());
	std::map<uint32_t, uint64_t> live;
	std::mt19937_64 rnd(getpid());
	for (int round = 0; round < rounds; round++) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			close(fds[0]);
			CrashChild(fx, fds[1], live, round + 1);
		}
		close(fds[1]);
		std::this_thread::sleep_for(std::chrono::milliseconds(50 + rnd() % 250));
		ASSERT_EQ(kill(pid, SIGKILL), 0);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
		// Every change whose sync returned must be there; the one in flight may or
		// may not.
		std::map<uint32_t, uint64_t> pending;
		Report r;
		while (read(fds[0], &r, sizeof r) == sizeof r) {
			if (!r.done) {
				pending = {{r.idx, r.zxid}};
				continue;
			}
			pending.clear();
			if (r.zxid == 0)
				live.erase(r.idx);
			else
				live[r.idx] = r.zxid;
		}
		close(fds[0]);
		int err = 0;
		ASSERT_TRUE(fx.Start(&err))
		    << "round " << round << ": " << err << " " << fx.dev.LastError();
		for (const auto &[idx, zxid] : live) {
			if (pending.count(idx))
				continue;
			const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
			ASSERT_NE(obj, nullptr) << "round " << round << " slot " << idx;
			EXPECT_EQ(obj->zxid, zxid) << "round " << round << " slot " << idx;
		}
		for (const auto &[idx, zxid] : pending) {
			const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
			if (zxid != 0 && obj != nullptr && obj->zxid == zxid) {
				live[idx] = zxid;  // it made it after all
			} else if (zxid == 0 && obj == nullptr) {
				live.erase(idx);
			} else if (live.count(idx)) {
				ASSERT_NE(obj, nullptr) << "round " << round << " slot " << idx;
				EXPECT_EQ(obj->zxid, live[idx])
				    << "round " << round << " slot " << idx;
			} else {
				EXPECT_EQ(obj, nullptr) << "round " << round << " slot " << idx;
			}
		}
		fx.Stop();
	}
}

}  // namespace
