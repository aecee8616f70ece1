// Ban journal: replay across reopen and ring wraps, stale and overflow accounting, the
// tail page that wins, write errors and their single I/O panic, and a process killed after
// its bans reached the disk.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "banjrn_fixture.h"
#include "dux4/dux4l_book.h"

namespace {

using dux4files::BanFile;
using dux4files::Replay;
using dux4files::WaitFor;

std::string Ban(int i, size_t len)
{
	std::string s = "ban" + std::to_string(i) + ":";
	s.resize(len, static_cast<char>('a' + i % 26));
	return s;
}

class BanJournalTest : public ::testing::Test {
protected:
	BanJournalTest() : dir("dux4-banjrn") {}
	dux4test::TempDir dir;
};

TEST_F(BanJournalTest, AddCloseReopenReplay)
{
	BanFile file(dir, 64 << 10);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_TRUE(Replay(j).empty());
	std::vector<std::string> added;
	for (int i = 0; i < 20; i++) {
		added.push_back(Ban(i, 1 + i * 7));
		DUX4L_banjrn_add(j, added.back().data(), added.back().size());
	}
	EXPECT_EQ(Replay(j), added);
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(j, nullptr);
	// Everything reached the disk before the close returned.
	EXPECT_EQ(file.OnDisk(), added);

	ZSC_dux4_banjrn zsc{};
	j = file.Open(&zsc);
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(Replay(j), added);
	EXPECT_EQ(zsc.g_bans, 20u);
	uint64_t bytes = 0, space = 64 * 1024 - 4096 - 8192;
	for (const std::string &b : added) {
		bytes += b.size();
		space -= DUX4F_BANENTRY_SIZE(b.size());
	}
	EXPECT_EQ(zsc.g_bytes, bytes);
	EXPECT_EQ(zsc.g_space, space);
	EXPECT_EQ(Replay(j), added);  // a second replay changes nothing
	EXPECT_EQ(zsc.g_bans, 20u);
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(zsc.g_bans, 20u);  // the host's set outlives the journal
}

TEST_F(BanJournalTest, ReplayAcrossRingWraps)
{
	// One ring page: bans of 100 bytes take 120, which does not divide 4096, so the
	// entry that would cross the ring end is preceded by a filler.
	BanFile file(dir, 16384);
	ZSC_dux4_banjrn zsc{};
	dux4l_banjrn *j = file.Open(&zsc);
	ASSERT_NE(j, nullptr);
	std::vector<std::string> added;
	for (int i = 0; i < 150; i++) {
		added.push_back(Ban(i, 100));
		DUX4L_banjrn_add(j, added.back().data(), added.back().size());
		const std::vector<std::string> now = Replay(j);
		ASSERT_FALSE(now.empty());
		// The newest bans, oldest first, with nothing missing in between.
		ASSERT_TRUE(std::equal(now.begin(), now.end(), added.end() - now.size()));
		ASSERT_LE(now.size() * 120, 4096u);
		// Once the ring is full only what the ring end and the new entry need is lost.
		if (zsc.g_overflow_bans > 0) {
			ASSERT_GE(now.size(), 30u);
		}
		ASSERT_EQ(zsc.g_bans, now.size());
		ASSERT_EQ(zsc.g_bans + zsc.g_overflow_bans, added.size());
		ASSERT_EQ(zsc.g_bytes + zsc.g_overflow_bytes, added.size() * 100);
	}
	const std::vector<std::string> kept = Replay(j);
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(file.OnDisk(), kept);
	j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(Replay(j), kept);
	// And the journal goes on from where it was.
	added.push_back(Ban(999, 100));
	DUX4L_banjrn_add(j, added.back().data(), added.back().size());
	EXPECT_EQ(Replay(j).back(), added.back());
	DUX4L_banjrn_close(&j);
	j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(Replay(j).back(), added.back());
	DUX4L_banjrn_close(&j);
}

// The host adds and drops bans oldest first; whatever the journal lost it counts as
// overflow until the host has dropped as many.
TEST_F(BanJournalTest, StaleAndOverflowAccounting)
{
	BanFile file(dir, 16384);
	ZSC_dux4_banjrn zsc{};
	dux4l_banjrn *j = file.Open(&zsc);
	ASSERT_NE(j, nullptr);
	std::deque<std::string> held;

	// Dropping a ban that is still journalled makes it stale: the gauges fall at once.
	for (int i = 0; i < 10; i++) {
		held.push_back(Ban(i, 100));
		DUX4L_banjrn_add(j, held.back().data(), held.back().size());
	}
	EXPECT_EQ(zsc.g_bans, 10u);
	EXPECT_EQ(zsc.g_bytes, 1000u);
	EXPECT_EQ(zsc.g_space, 4096u - 1200);
	DUX4L_banjrn_drop(j, held.front().size());
	held.pop_front();
	EXPECT_EQ(zsc.g_bans, 9u);
	EXPECT_EQ(zsc.g_bytes, 900u);
	EXPECT_EQ(zsc.g_space, 4096u - 1080);
	EXPECT_EQ(Replay(j).size(), 10u);  // its entry stays until room is needed

	std::mt19937 rng(42);
	int next = 10;
	for (int step = 0; step < 2000; step++) {
		if (held.empty() || rng() % 3 != 0) {
			held.push_back(Ban(next++, 1 + rng() % 300));
			DUX4L_banjrn_add(j, held.back().data(), held.back().size());
		} else {
			DUX4L_banjrn_drop(j, held.front().size());
			held.pop_front();
		}
		uint64_t bytes = 0;
		for (const std::string &b : held)
			bytes += b.size();
		ASSERT_EQ(zsc.g_bans + zsc.g_overflow_bans, held.size()) << step;
		ASSERT_EQ(zsc.g_bytes + zsc.g_overflow_bytes, bytes) << step;
		ASSERT_LE(zsc.g_space, 4096u);
	}
	ASSERT_GT(zsc.g_overflow_bans, 0u);
	// Once the host has dropped every ban the journal lost, overflow is back to 0 and
	// the journal holds exactly the host's bans.
	while (zsc.g_overflow_bans != 0) {
		DUX4L_banjrn_drop(j, held.front().size());
		held.pop_front();
	}
	EXPECT_EQ(zsc.g_overflow_bytes, 0u);
	EXPECT_EQ(zsc.g_bans, held.size());
	const std::vector<std::string> replayed = Replay(j);
	ASSERT_GE(replayed.size(), held.size());
	EXPECT_TRUE(std::equal(held.begin(), held.end(), replayed.end() - held.size()));
	DUX4L_banjrn_close(&j);
}

TEST_F(BanJournalTest, BanLargerThanTheRingEmptiesIt)
{
	BanFile file(dir, 16384);
	ZSC_dux4_banjrn zsc{};
	dux4l_banjrn *j = file.Open(&zsc);
	ASSERT_NE(j, nullptr);
	const std::string small = Ban(1, 50);
	DUX4L_banjrn_add(j, small.data(), small.size());
	const std::string fits = Ban(2, 4096 - 32);
	DUX4L_banjrn_add(j, fits.data(), fits.size());
	EXPECT_EQ(Replay(j), std::vector<std::string>{fits});
	EXPECT_EQ(zsc.g_overflow_bans, 1u);
	EXPECT_EQ(zsc.g_overflow_bytes, 50u);

	const std::string huge = Ban(3, 4096 - 31);
	DUX4L_banjrn_add(j, huge.data(), huge.size());
	EXPECT_TRUE(Replay(j).empty());
	EXPECT_EQ(zsc.g_bans, 0u);
	EXPECT_EQ(zsc.g_overflow_bans, 3u);
	EXPECT_EQ(zsc.g_overflow_bytes, 50u + fits.size() + huge.size());
	DUX4L_banjrn_close(&j);
	j = file.Open();
	EXPECT_TRUE(Replay(j).empty());
	DUX4L_banjrn_close(&j);
}

TEST_F(BanJournalTest, ResetForgetsEverything)
{
	BanFile file(dir, 32768);
	ZSC_dux4_banjrn zsc{};
	dux4l_banjrn *j = file.Open(&zsc);
	ASSERT_NE(j, nullptr);
	for (int i = 0; i < 5; i++)
		DUX4L_banjrn_add(j, Ban(i, 40).data(), 40);
	DUX4L_banjrn_reset(j);
	EXPECT_TRUE(Replay(j).empty());
	EXPECT_EQ(zsc.g_bans, 0u);
	EXPECT_EQ(zsc.g_space, 32768u - 4096 - 8192);
	const std::string after = Ban(7, 33);
	DUX4L_banjrn_add(j, after.data(), after.size());
	DUX4L_banjrn_close(&j);
	j = file.Open();
	EXPECT_EQ(Replay(j), std::vector<std::string>{after});
	DUX4L_banjrn_close(&j);
}

// Three bans at known sequence numbers; the tail pages decide where replay starts.
// The entry head as other readers of the file see it, byte by byte rather than through the
// bit fields: the word at 8 is len * 2 + the filler bit, the low sequence word at 12, the
// data at 16, and the checksum at 0 covers bytes 8 to 16 + len, then the salt. Four bans
// of 1000 bytes in a 4096-byte ring: the fifth finds 32 bytes before the ring end, which a
// filler closes, and lands at ring offset 0 over the two oldest.
TEST_F(BanJournalTest, EntryBytesOnDiskFollowTheFormat)
{
	BanFile file(dir, 16384);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	std::vector<std::string> bans;
	for (int i = 0; i < 5; i++) {
		bans.push_back(Ban(i, 1000));
		DUX4L_banjrn_add(j, bans.back().data(), bans.back().size());
	}
	DUX4L_banjrn_close(&j);

	const std::vector<uint8_t> ring = dux4files::ReadBytes(file.path, 4096 + 8192, 4096);
	struct Row {
		uint32_t ro;
		uint64_t seq;
		uint32_t len;
		bool filler;
		const std::string *data;
	} rows[] = {
	    {0, 4096, 1000, false, &bans[4]},
	    {2032, 2032, 1000, false, &bans[2]},
	    {3048, 3048, 1000, false, &bans[3]},
	    {4064, 4064, 16, true, nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.ro);
		const uint8_t *e = ring.data() + r.ro;
		uint32_t word, low;
		uint64_t sum;
		memcpy(&sum, e, 8);
		memcpy(&word, e + 8, 4);
		memcpy(&low, e + 12, 4);
		EXPECT_EQ(word, r.len * 2 + (r.filler ? 1u : 0u));
		EXPECT_EQ(low, static_cast<uint32_t>(r.seq));
		const std::string data(reinterpret_cast<const char *>(e) + 16, r.len);
		EXPECT_EQ(data, r.filler ? std::string(r.len, '\0') : *r.data);
		dux4l_xxh3_state st;
		DUX4L_xxh3_zero_update(&st, e + 8, 8 + r.len);
		DUX4L_xxh3_update(&st, &file.hdr.salt, sizeof file.hdr.salt);
		EXPECT_EQ(sum, DUX4L_xxh3_digest(&st));
	}
	EXPECT_EQ(file.OnDisk(), (std::vector<std::string>{bans[2], bans[3], bans[4]}));
}

TEST_F(BanJournalTest, TheNewerValidTailPageWins)
{
	BanFile file(dir, 16384);
	const std::string a = Ban(0, 10), b = Ban(1, 20), c = Ban(2, 30);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	for (const std::string *s : {&a, &b, &c})
		DUX4L_banjrn_add(j, s->data(), s->size());
	DUX4L_banjrn_close(&j);
	const uint64_t seq_b = DUX4F_BANENTRY_SIZE(a.size());
	const uint64_t seq_c = seq_b + DUX4F_BANENTRY_SIZE(b.size());

	auto set_tail = [&](int page, uint64_t seq, bool valid) {
		dux4f_banjrn_tail t{0, seq};
		t.chksum = DUX4F_banjrn_tail_chksum(&t, file.hdr.salt) ^ (valid ? 0 : 1);
		dux4files::WriteBytes(file.path, 4096 + page * 4096, &t, sizeof t);
	};
	struct Case {
		uint64_t seq0;
		bool valid0;
		uint64_t seq1;
		bool valid1;
		std::vector<std::string> want;
	} cases[] = {
	    {0, true, seq_b, true, {b, c}},   // page 1 newer
	    {seq_c, true, seq_b, true, {c}},  // page 0 newer
	    {seq_b, true, seq_b, true, {b, c}},
	    {0, true, seq_c, false, {a, b, c}},  // an invalid page never wins
	    {seq_c, false, seq_b, true, {b, c}},
	};
	for (const Case &cs : cases) {
		set_tail(0, cs.seq0, cs.valid0);
		set_tail(1, cs.seq1, cs.valid1);
		j = file.Open();
		ASSERT_NE(j, nullptr);
		EXPECT_EQ(Replay(j), cs.want);
		DUX4L_banjrn_close(&j);
	}
	set_tail(0, 0, false);
	set_tail(1, 0, false);
	EXPECT_EQ(file.Open(), nullptr);
	EXPECT_TRUE(file.log.contains(MSG_ERR, "Corrupted ban journal headers"));
}

// Journal files damaged on disk, each reopened: refused as a whole, or replayed as far as
// they hold and then used. One ring page (4096 bytes); three 8-byte bans a, b and c are on
// disk at sequence numbers 0, 24 and 48 before the damage.
TEST_F(BanJournalTest, DamagedJournalFiles)
{
	constexpr uint64_t kJrnlen = 4096;
	constexpr off_t kRing = 4096 + 8192;
	const std::string a = "banA:aaa", b = "banB:bbb", c = "banC:ccc", d = "banD:ddd";
	auto set_tails = [](BanFile &file, uint64_t seq0, bool valid0, uint64_t seq1, bool valid1) {
		for (int page = 0; page < 2; page++) {
			dux4f_banjrn_tail t{0, page == 0 ? seq0 : seq1};
			const bool valid = page == 0 ? valid0 : valid1;
			t.chksum = DUX4F_banjrn_tail_chksum(&t, file.hdr.salt) ^ (valid ? 0 : 1);
			dux4files::WriteBytes(file.path, 4096 + page * 4096, &t, sizeof t);
		}
	};
	const uint64_t bound = (1ull << 63) - kJrnlen;
	struct Case {
		const char *what;
		std::function<void(BanFile &)> damage;
		bool refused;                         // "Corrupted ban journal headers"
		std::vector<std::string> first = {};  // the first replay
		std::vector<std::string> after = {};  // the replay after adding d
	};
	const Case cases[] = {
	    {"a data byte of b flipped",
	     [&](BanFile &f) {
		     const uint8_t flipped = 'B' ^ 0x20;
		     dux4files::WriteBytes(f.path, kRing + 24 + 16 + 3, &flipped, 1);
	     },
	     false,
	     {a},
	     {a, d}},
	    {"the head of c damaged",
	     [&](BanFile &f) {
		     const uint32_t low = 0;
		     dux4files::WriteBytes(f.path, kRing + 48 + 12, &low, sizeof low);
	     },
	     false,
	     {a, b},
	     {a, b, d}},
	    // The writer always leaves room for a filler head before the ring end; an entry
	    // that does not (valid, behind c, ending 8 bytes short of it) is not taken.
	    {"a valid entry after c ending one word before the ring end",
	     [&](BanFile &f) {
		     constexpr uint64_t seq = 72;
		     constexpr unsigned len = kJrnlen - 8 - seq - 16;
		     std::vector<uint8_t> bytes(16 + len, 'x');
		     auto *e = reinterpret_cast<dux4f_banjrn_entry *>(bytes.data());
		     e->padding = 0;
		     e->len = len;
		     e->seq_lowword = seq;
		     e->chksum = DUX4F_banjrn_entry_chksum(e, f.hdr.salt);
		     dux4files::WriteBytes(f.path, kRing + seq, bytes.data(), bytes.size());
	     },
	     false,
	     {a, b, c},
	     {a, b, c, d}},
	    {"tail at the last sequence that leaves a ring's length before 2^63",
	     [&](BanFile &f) { set_tails(f, bound, true, 0, false); },
	     false,
	     {},
	     {d}},
	    {"tail one past it", [&](BanFile &f) { set_tails(f, bound + 8, true, 0, false); },
	     true},
	    {"tail at 2^64 - 8",
	     [&](BanFile &f) { set_tails(f, 0xfffffffffffffff8ull, true, 0, false); }, true},
	    {"newer tail on page 1 at 2^64 - 8",
	     [&](BanFile &f) { set_tails(f, 24, true, 0xfffffffffffffff8ull, true); }, true},
	    {"tail not a multiple of 8", [&](BanFile &f) { set_tails(f, 12, true, 0, false); },
	     true},
	};
	int n = 0;
	for (const Case &cs : cases) {
		SCOPED_TRACE(cs.what);
		BanFile file(dir, 16384, ("damaged" + std::to_string(n++)).c_str());
		dux4l_banjrn *j = file.Open();
		ASSERT_NE(j, nullptr);
		for (const std::string *ban : {&a, &b, &c})
			DUX4L_banjrn_add(j, ban->data(), ban->size());
		DUX4L_banjrn_close(&j);
		cs.damage(file);
		file.log.clear();
		j = file.Open();
		if (cs.refused) {
			EXPECT_EQ(j, nullptr);
			EXPECT_TRUE(file.log.contains(MSG_ERR, "Corrupted ban journal headers"));
			if (j == nullptr)
				continue;
			// Wrongly opened: what follows shows what the journal makes of it.
		} else {
			ASSERT_NE(j, nullptr) << file.log.last().text;
		}
		const std::vector<std::string> first = Replay(j);
		DUX4L_banjrn_add(j, d.data(), d.size());
		const std::vector<std::string> after = Replay(j);
		if (!cs.refused) {
			EXPECT_EQ(first, cs.first);
			EXPECT_EQ(after, cs.after);
			// A later start finds what the journal held, nothing that was lost.
			DUX4L_banjrn_close(&j);
			j = file.Open();
			ASSERT_NE(j, nullptr);
			EXPECT_EQ(Replay(j), cs.after);
		}
		// Laps around the ring from here on keep the newest bans.
		std::vector<std::string> added;
		for (int i = 0; i < 700; i++) {
			added.push_back(Ban(i, 8 + i % 40));
			DUX4L_banjrn_add(j, added.back().data(), added.back().size());
		}
		const std::vector<std::string> kept = Replay(j);
		ASSERT_FALSE(kept.empty());
		EXPECT_TRUE(std::equal(kept.begin(), kept.end(), added.end() - kept.size()));
		DUX4L_banjrn_close(&j);
	}
}

// The next tail goes to the page that does not hold the newest one; with equal tails
// page 0 counts as the newest, so page 1 is written.
TEST_F(BanJournalTest, NextTailGoesToThePageNotHoldingTheNewest)
{
	BanFile file(dir, 16384);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	DUX4L_banjrn_add(j, "a", 1);
	DUX4L_banjrn_add(j, "bb", 2);
	DUX4L_banjrn_close(&j);
	const uint64_t seq_b = DUX4F_BANENTRY_SIZE(1);
	const uint64_t end = seq_b + DUX4F_BANENTRY_SIZE(2);

	auto tail_page = [&](int page) {
		dux4f_banjrn_tail t;
		const std::vector<uint8_t> raw =
		    dux4files::ReadBytes(file.path, 4096 + page * 4096, 16);
		memcpy(&t, raw.data(), sizeof t);
		return t;
	};
	auto set_tail = [&](int page, uint64_t seq, bool valid) {
		dux4f_banjrn_tail t{0, seq};
		t.chksum = DUX4F_banjrn_tail_chksum(&t, file.hdr.salt) ^ (valid ? 0 : 1);
		dux4files::WriteBytes(file.path, 4096 + page * 4096, &t, sizeof t);
	};
	const struct {
		uint64_t seq0;
		bool valid0;
		uint64_t seq1;
		bool valid1;
		int written;
	} cases[] = {
	    {seq_b, true, seq_b, true, 1},  // equal: page 0 holds the newest
	    {0, true, seq_b, true, 0},     {seq_b, true, 0, true, 1},
	    {seq_b, false, 0, true, 0},    {0, true, seq_b, false, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.written);
		set_tail(0, c.seq0, c.valid0);
		set_tail(1, c.seq1, c.valid1);
		const dux4f_banjrn_tail other = tail_page(1 - c.written);
		j = file.Open();
		ASSERT_NE(j, nullptr);
		DUX4L_banjrn_reset(j);  // the tail moves to the head
		DUX4L_banjrn_close(&j);
		const dux4f_banjrn_tail t = tail_page(c.written);
		EXPECT_EQ(t.seq_tail, end);
		EXPECT_EQ(t.chksum, DUX4F_banjrn_tail_chksum(&t, file.hdr.salt));
		const dux4f_banjrn_tail kept = tail_page(1 - c.written);
		EXPECT_EQ(memcmp(&kept, &other, sizeof kept), 0);
	}
}

TEST_F(BanJournalTest, DroppedTailIsWrittenToTheOtherPage)
{
	BanFile file(dir, 16384);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	for (int i = 0; i < 60; i++)
		DUX4L_banjrn_add(j, Ban(i, 100).data(), 100);
	const std::vector<std::string> kept = Replay(j);
	DUX4L_banjrn_close(&j);
	auto tails = dux4files::ReadBytes(file.path, 4096, 8192);
	const auto *t0 = reinterpret_cast<const dux4f_banjrn_tail *>(tails.data());
	const auto *t1 = reinterpret_cast<const dux4f_banjrn_tail *>(tails.data() + 4096);
	EXPECT_EQ(t0->chksum, DUX4F_banjrn_tail_chksum(t0, file.hdr.salt));
	EXPECT_EQ(t1->chksum, DUX4F_banjrn_tail_chksum(t1, file.hdr.salt));
	EXPECT_NE(t0->seq_tail, t1->seq_tail);
	EXPECT_EQ(std::max(t0->seq_tail, t1->seq_tail) % 8, 0u);
	EXPECT_EQ(file.OnDisk(), kept);
}

struct PanicLog {
	static void Callback(const char *text, void *priv)
	{
		auto *p = static_cast<PanicLog *>(priv);
		std::lock_guard<std::mutex> g(p->mtx);
		p->calls++;
		p->text = text;
	}
	int count()
	{
		std::lock_guard<std::mutex> g(mtx);
		return calls;
	}
	std::mutex mtx;
	int calls = 0;
	std::string text;
};

bool IsPanicText(const std::string &text, const std::string &label)
{
	const std::string head = "[banjournal," + label + "] IO panic at banjrn.cc:";
	const std::string tail = " (Bad file descriptor)";
	return text.compare(0, head.size(), head) == 0 && text.size() > head.size() + tail.size() &&
	       text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(BanJournalTest, WriteErrorPanicsOnce)
{
	BanFile file(dir, 16384);
	dux4l_banjrn *j = file.OpenReadOnlyData("bans");
	ASSERT_NE(j, nullptr) << file.log.last().text;
	PanicLog before;
	DUX4L_banjrn_set_iopanic(j, PanicLog::Callback, &before);
	EXPECT_EQ(DUX4L_banjrn_get_error(j), nullptr);
	DUX4L_banjrn_add(j, "x", 1);
	ASSERT_TRUE(WaitFor([&] { return DUX4L_banjrn_get_error(j) != nullptr; }));
	const std::string error = DUX4L_banjrn_get_error(j);
	EXPECT_TRUE(IsPanicText(error, "bans")) << error;
	ASSERT_TRUE(WaitFor([&] { return before.count() == 1; }));
	EXPECT_EQ(before.text, error);
	// The journal goes on in memory; nothing more is reported.
	for (int i = 0; i < 10; i++)
		DUX4L_banjrn_add(j, "yy", 2);
	EXPECT_EQ(Replay(j).size(), 11u);
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(before.count(), 1);

	// Installed after the error, the callback is called at once.
	j = file.OpenReadOnlyData("late");
	ASSERT_NE(j, nullptr);
	DUX4L_banjrn_add(j, "x", 1);
	ASSERT_TRUE(WaitFor([&] { return DUX4L_banjrn_get_error(j) != nullptr; }));
	PanicLog after;
	DUX4L_banjrn_set_iopanic(j, PanicLog::Callback, &after);
	EXPECT_EQ(after.count(), 1);
	EXPECT_TRUE(IsPanicText(after.text, "late")) << after.text;
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(after.count(), 1);
}

// Many journals failing at once: each records its first error and calls its callback
// exactly once, whoever else is recording at the same moment.
TEST_F(BanJournalTest, ConcurrentWriteErrorsAreEachRecorded)
{
	constexpr int kJournals = 8;
	for (int round = 0; round < 5; round++) {
		std::vector<std::unique_ptr<BanFile>> files;
		std::vector<dux4l_banjrn *> journals;
		std::vector<PanicLog> panics(kJournals);
		for (int i = 0; i < kJournals; i++) {
			files.push_back(std::make_unique<BanFile>(
			    dir, 16384,
			    ("bf" + std::to_string(round) + "." + std::to_string(i)).c_str()));
			journals.push_back(
			    files.back()->OpenReadOnlyData(std::to_string(i).c_str()));
			ASSERT_NE(journals.back(), nullptr);
			// Half install before the error, half race with it.
			if (i % 2 == 0)
				DUX4L_banjrn_set_iopanic(journals[i], PanicLog::Callback,
							 &panics[i]);
		}
		std::vector<std::thread> threads;
		for (int i = 0; i < kJournals; i++)
			threads.emplace_back([&, i] {
				DUX4L_banjrn_add(journals[i], "ban", 3);
				if (i % 2 == 1)
					DUX4L_banjrn_set_iopanic(journals[i], PanicLog::Callback,
								 &panics[i]);
			});
		for (std::thread &t : threads)
			t.join();
		for (int i = 0; i < kJournals; i++) {
			ASSERT_TRUE(WaitFor([&] { return panics[i].count() == 1; })) << i;
			EXPECT_TRUE(
			    IsPanicText(DUX4L_banjrn_get_error(journals[i]), std::to_string(i)));
		}
		for (dux4l_banjrn *&j : journals)
			DUX4L_banjrn_close(&j);
		for (PanicLog &p : panics)
			EXPECT_EQ(p.count(), 1);
	}
}

TEST_F(BanJournalTest, ConcurrentAddersLoseNothingThatFits)
{
	BanFile file(dir, 1 << 20);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	constexpr int kThreads = 4, kBans = 500;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < kBans; i++) {
				const std::string b = Ban(t * kBans + i, 20 + i % 50);
				DUX4L_banjrn_add(j, b.data(), b.size());
			}
		});
	for (std::thread &t : threads)
		t.join();
	const std::vector<std::string> live = Replay(j);
	EXPECT_EQ(live.size(), static_cast<size_t>(kThreads * kBans));
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(file.OnDisk(), live);
}

TEST_F(BanJournalTest, WriterThreadIsNamed)
{
	BanFile file(dir, 16384);
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	bool found = false;
	ASSERT_TRUE(WaitFor([&] {
		for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
			std::ifstream comm(e.path() / "comm");
			std::string name;
			std::getline(comm, name);
			found |= name == "dux4 [banjrn s~";
		}
		return found;
	}));
	DUX4L_banjrn_close(&j);
}

// A process killed outright after its bans reached the disk: a restart replays them all.
TEST_F(BanJournalTest, SigkillAfterSyncReplaysEverySyncedBan)
{
	BanFile file(dir, 256 << 10);
	std::vector<std::string> added;
	for (int i = 0; i < 300; i++)
		added.push_back(Ban(i, 10 + i % 90));
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(ready[0]);
		const dux4l_msg msg = DUX4L_msgsubject_static(&DUX4L_msg_null, nullptr);
		dux4l_banjrn *j = DUX4L_banfile_open(&msg, file.path.c_str(), nullptr);
		if (j == nullptr)
			_exit(1);
		DUX4L_banjrn_replay(j, nullptr, nullptr);
		for (const std::string &b : added)
			DUX4L_banjrn_add(j, b.data(), b.size());
		if (write(ready[1], "k", 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	close(ready[1]);
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	// Synced: the writer has put every ban on disk.
	const bool synced = WaitFor([&] { return file.OnDisk() == added; });
	kill(child, SIGKILL);
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFSIGNALED(status));
	ASSERT_TRUE(synced);

	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr) << file.log.last().text;
	EXPECT_EQ(Replay(j), added);
	DUX4L_banjrn_close(&j);
}

TEST_F(BanJournalTest, JournalInABook)
{
	dux4files::Config cfg(dir);
	ASSERT_EQ(DUX4L_bookfile_create(cfg.target(), cfg.book, 0, 0), 0);
	dux4l_book *book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	dux4f_book_header hdr;
	DUX4L_book_copy_header(book, &hdr);
	ZSC_dux4_banjrn zsc{};
	dux4l_banjrn *j = DUX4L_book_banjrn(cfg.target(), book, &zsc);
	ASSERT_NE(j, nullptr) << cfg.LastError();
	std::vector<std::string> added;
	for (int i = 0; i < 30; i++) {
		added.push_back(Ban(i, 64));
		DUX4L_banjrn_add(j, added.back().data(), added.back().size());
	}
	// The journal keeps the book file open and locked after the book is closed.
	DUX4L_book_close(&book);
	EXPECT_EQ(DUX4L_book_open(cfg.target(), cfg.book, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(),
		  "Failed to acquire file lock (Resource temporarily unavailable)");
	DUX4L_banjrn_close(&j);

	const dux4f_book_section *bj =
	    DUX4L_bookhdr_find_section(&hdr, DUX4F_BOOK_SECTION_BANJOURNAL);
	EXPECT_EQ(dux4files::BansOnDisk(cfg.book->path, bj->offset, bj->size, hdr.journal_salt),
		  added);
	book = DUX4L_book_open(cfg.target(), cfg.book, nullptr);
	ASSERT_NE(book, nullptr);
	j = DUX4L_book_banjrn(cfg.target(), book, nullptr);
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(Replay(j), added);
	DUX4L_banjrn_close(&j);
	DUX4L_book_close(&book);
}

// A damaged entry ends the replay, and the bans behind it are no longer journalled. When
// new bans then end exactly on a page boundary, the next start must not read on into an
// intact entry of that same lap behind them (Y would come back, after the new ban).
TEST_F(BanJournalTest, NoEntryBehindADamagedOneReturnsAfterTheHead)
{
	BanFile file(dir, 20480, "pageboundary");  // a ring of three pages
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	// a at 0, x up to the end of ring page 0, y at the start of page 1
	const std::string a = "banA:aaa", x(4056, 'x'), y = "banY:yyy", n(4056, 'n');
	for (const std::string *b : {&a, &x, &y})
		DUX4L_banjrn_add(j, b->data(), b->size());
	DUX4L_banjrn_close(&j);
	const uint8_t flip = 'X';
	dux4files::WriteBytes(file.path, 4096 + 8192 + 24 + 16 + 5, &flip, 1);
	j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(Replay(j), std::vector<std::string>{a});
	DUX4L_banjrn_add(j, n.data(), n.size());  // ends where y starts
	EXPECT_EQ(Replay(j), (std::vector<std::string>{a, n}));
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(file.OnDisk(), (std::vector<std::string>{a, n}));
	j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(Replay(j), (std::vector<std::string>{a, n}));
	DUX4L_banjrn_close(&j);
}

// The same when nothing new is written behind the damaged entry: a ban larger than the
// ring closes it with a filler and empties the journal, whose tail and head then both sit
// at the start of the next lap. An intact entry of that lap, written before the damage
// (Z), must not come back at the next start.
TEST_F(BanJournalTest, NoEntryBehindADamagedOneReturnsAfterAnEmptyingBan)
{
	BanFile file(dir, 24576, "emptied");  // a ring of three pages
	dux4l_banjrn *j = file.Open();
	ASSERT_NE(j, nullptr);
	// The bans by their first letter, so that a failure prints them short.
	const auto firsts = [](const std::vector<std::string> &bans) {
		std::string out;
		for (const std::string &b : bans)
			out += b.substr(0, 1);
		return out;
	};
	// y at 4096, w up to 16 bytes short of the ring end, a filler, z at the next lap's
	// start (dropping a and x); the tail is then y
	const std::string a(8, 'a'), x(4056, 'x'), y(8, 'y'), w(8136, 'w'), z(8, 'z'),
	    huge(12288, 'h');
	for (const std::string *b : {&a, &x, &y, &w, &z})
		DUX4L_banjrn_add(j, b->data(), b->size());
	EXPECT_EQ(firsts(Replay(j)), "ywz");
	DUX4L_banjrn_close(&j);
	const uint8_t flip = 'X';
	dux4files::WriteBytes(file.path, 4096 + 8192 + 4120 + 16 + 5, &flip, 1);  // in w
	j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(firsts(Replay(j)), "y");
	DUX4L_banjrn_add(j, huge.data(), huge.size());
	EXPECT_EQ(firsts(Replay(j)), "");
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(firsts(file.OnDisk()), "");
	j = file.Open();
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(firsts(Replay(j)), "");
	DUX4L_banjrn_close(&j);
}

}  // namespace
