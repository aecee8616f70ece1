// A book with a running slot machine for tests, and a reader of the book's journal and
// checkpoint pages that works on the file alone (pread, its own checksums), so that what
// the slot machine wrote can be checked against a model.
//
//   dux4test::TempDir dir("my-test");
//   dux4test::BookFixture fx(dir, {{"slotjournal_percentage", "0"}});
//   ASSERT_TRUE(fx.Create());
//   ASSERT_TRUE(fx.Start());
//   ... DUX4L_slotmachine_sync(fx.sm) ...
//   fx.Stop();                       // destroy, close; Start() again restarts
//   dux4test::JournalReader rd(fx.path());
//   JournalPage page = rd.Page(seq); // 24 slots, each with its verification
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4f_book.h"
#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4devices.h"
#include "dux4driver.h"

namespace dux4test {

// The whole file, for a test that damages or replays a book's image.
inline std::string ReadImage(const std::string &path)
{
	std::string data;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	char buf[1 << 16];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		data.append(buf, static_cast<size_t>(n));
	close(fd);
	return data;
}

// Writes `data` over the file from its start. A later O_DIRECT read sees it: the kernel
// writes cached pages back before it reads around them.
inline void WriteImage(const std::string &path, const std::string &data)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
	close(fd);
}

// One journal slot as read: its bytes and whether its checksum holds for the sequence
// number it was read at.
struct JournalSlot {
	dux4f_slot slot;
	bool verifies;
};

struct JournalPage {
	uint64_t seq;  // of its first slot
	std::vector<JournalSlot> slots;
	bool all_verify() const
	{
		for (const JournalSlot &s : slots)
			if (!s.verifies)
				return false;
		return true;
	}
};

struct CheckpointRecord {
	dux4f_slotjrn_checkpoint cp;
	bool verifies;
};

class JournalReader {
public:
	explicit JournalReader(const std::string &path)
	{
		fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		EXPECT_GE(fd_, 0) << path;
		EXPECT_EQ(pread(fd_, &hdr_, sizeof hdr_, 0), static_cast<ssize_t>(sizeof hdr_));
		for (uint32_t i = 0; i < hdr_.n_sections && i < DUX4F_BOOK_MAX_SECTIONS; i++)
			if (hdr_.section[i].type == DUX4F_BOOK_SECTION_SLOTJOURNAL)
				sec_ = hdr_.section[i];
		EXPECT_NE(sec_.type, 0);
	}
	~JournalReader()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	JournalReader(const JournalReader &) = delete;
	JournalReader &operator=(const JournalReader &) = delete;

	uint64_t n_slots() const { return sec_.secdata.slotjournal.n_slots; }
	uint64_t section_offset() const { return sec_.offset; }
	const dux4f_book_header &header() const { return hdr_; }

	// XXH3-64 of the slot's bytes 8..167, the sequence number and the salt.
	static uint64_t SlotChksum(const dux4f_slot &slot, uint64_t seq, uint64_t salt)
	{
		XXH3_state_t *st = XXH3_createState();
		XXH3_64bits_reset(st);
		XXH3_64bits_update(st, reinterpret_cast<const uint8_t *>(&slot) + 8, 160);
		XXH3_64bits_update(st, &seq, sizeof seq);
		XXH3_64bits_update(st, &salt, sizeof salt);
		const uint64_t h = XXH3_64bits_digest(st);
		XXH3_freeState(st);
		return h;
	}

	// The page holding sequence number seq (rounded down to its page).
	JournalPage Page(uint64_t seq) const
	{
		JournalPage page;
		page.seq = seq / DUX4F_SLOTS_PER_PAGE * DUX4F_SLOTS_PER_PAGE;
		const uint64_t p = page.seq % n_slots();
		uint8_t raw[DUX4F_PAGE];
		const off_t off =
		    static_cast<off_t>(sec_.offset + 2 * DUX4F_PAGE + p / 24 * DUX4F_PAGE);
		EXPECT_EQ(pread(fd_, raw, sizeof raw, off), static_cast<ssize_t>(sizeof raw));
		for (unsigned k = 0; k < DUX4F_SLOTS_PER_PAGE; k++) {
			JournalSlot js;
			memcpy(&js.slot, raw + (k / 3) * 512 + (k % 3) * 168, sizeof js.slot);
			js.verifies = js.slot.hdr.chksum ==
				      SlotChksum(js.slot, page.seq + k, hdr_.journal_salt);
			page.slots.push_back(js);
		}
		return page;
	}

	CheckpointRecord Checkpoint(unsigned no) const
	{
		CheckpointRecord r;
		EXPECT_EQ(pread(fd_, &r.cp, sizeof r.cp,
				static_cast<off_t>(sec_.offset + no * DUX4F_PAGE)),
			  static_cast<ssize_t>(sizeof r.cp));
		uint8_t in[24];
		memcpy(in, reinterpret_cast<const uint8_t *>(&r.cp) + 8, 16);
		memcpy(in + 16, &hdr_.journal_salt, 8);
		r.verifies = r.cp.chksum == XXH3_64bits(in, sizeof in);
		return r;
	}

	// The current checkpoint as the start picks it: the verifying record with the higher
	// sequence number, page 0 on a tie; -1 when none verifies.
	int CurrentCheckpoint() const
	{
		const CheckpointRecord a = Checkpoint(0), b = Checkpoint(1);
		if (!a.verifies && !b.verifies)
			return -1;
		return b.verifies && (!a.verifies || b.cp.seq > a.cp.seq) ? 1 : 0;
	}

	// Sequence number up to which whole verified pages follow the current checkpoint.
	uint64_t ReplayEnd() const
	{
		const int cur = CurrentCheckpoint();
		if (cur < 0)
			return 0;
		const uint64_t start = Checkpoint(static_cast<unsigned>(cur)).cp.seq;
		uint64_t s = start;
		while (s < start + n_slots() && Page(s).all_verify())
			s += DUX4F_SLOTS_PER_PAGE;
		return s;
	}

	// Writes raw bytes into the file behind the library's back.
	void Poke(uint64_t off, const void *data, size_t len) const
	{
		const int fd = open(path_of_fd().c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pwrite(fd, data, len, static_cast<off_t>(off)),
			  static_cast<ssize_t>(len));
		ASSERT_EQ(fsync(fd), 0);
		close(fd);
	}
	// Offset in the file of journal sequence number seq's slot.
	uint64_t SlotOffset(uint64_t seq) const
	{
		return sec_.offset + DUX4F_SLOTJRN_BRICKS_OFF + dux4f_slot_offset(seq % n_slots());
	}

private:
	std::string path_of_fd() const { return "/proc/self/fd/" + std::to_string(fd_); }
	int fd_ = -1;
	dux4f_book_header hdr_{};
	dux4f_book_section sec_{};
};

// A book and its store made by Devices, with the slot machine started on them.
class BookFixture {
public:
	BookFixture(const TempDir &dir,
		    std::vector<std::pair<const char *, const char *>> book_settings = {})
	    : dev(dir)
	{
		for (const auto &kv : book_settings)
			dev.Set(dev.book, kv.first, kv.second);
	}
	~BookFixture() { Stop(); }
	BookFixture(const BookFixture &) = delete;
	BookFixture &operator=(const BookFixture &) = delete;

	bool Create() { return dev.CreateAll(); }
	std::string path() const { return dev.book->path; }

	// Opens book and store and starts the slot machine; error receives its result.
	bool Start(int *error = nullptr)
	{
		int err = 0;
		book = dev.OpenBook(&counters.book);
		store = dev.OpenStore(&counters.store[0]);
		if (book == nullptr || store == nullptr)
			return false;
		sm = DUX4L_slotmachine_start(dev.target(), book, 1, &store,
					     ThreadMaker::Instance().get(), 1, nullptr, nullptr,
					     &err);
		if (error != nullptr)
			*error = err;
		if (sm == nullptr) {
			DUX4L_store_close(&store);
			DUX4L_book_close(&book);
		}
		return sm != nullptr;
	}
	// Destroys the slot machine (freezing it) and closes the files.
	void Stop()
	{
		if (sm != nullptr)
			DUX4L_slotmachine_destroy(&sm);
		if (store != nullptr)
			DUX4L_store_close(&store);
		if (book != nullptr)
			DUX4L_book_close(&book);
	}
	bool Restart(int *error = nullptr)
	{
		Stop();
		counters = CounterSets{};
		return Start(error);
	}

	Devices dev;
	CounterSets counters;
	dux4l_book *book = nullptr;
	dux4l_store *store = nullptr;
	dux4l_slotmachine *sm = nullptr;
};

}  // namespace dux4test
