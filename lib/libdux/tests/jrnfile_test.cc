// Journal files: record bounds, the record and header bytes, laps and padding, a full
// journal, decoding from any position, every refusal of open, create over an existing
// file, resize, and records surviving a killed writer.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dux/duxf_jrnhead.h"
#include "jrnfile_fixture.h"

namespace {

using duxtest::Journal;
using duxtest::kOwner;
using duxtest::Page;
using duxtest::Rec;
using duxtest::TempDir;
using duxtest::Walk;

class DuxJrnfile : public ::testing::Test {
protected:
	TempDir dir_{"dux_jrnfile"};

	// Sorted because directory_iterator returns entries in no fixed order; the tests compare the
	// list or its length to prove what a call left on disk.
	std::vector<std::string> Files() const
	{
		std::vector<std::string> out;
		for (const auto &e : std::filesystem::directory_iterator(dir_.path()))
			out.push_back(e.path().filename().string());
		std::sort(out.begin(), out.end());
		return out;
	}
};

TEST_F(DuxJrnfile, RecordLengthBounds)
{
	// A length is refused with -2 when it is too long for this journal whatever its state. The two
	// small sizes agree with twice the framed record plus one spare head fitting the data area: 2
	// * (2025 + 15) + 15 = 4095 fits 4096, and 2026 gives 4097. In the large journal the 16-bit
	// length of the padding decides: padding may carry 14 bytes more than the record, and 65521 +
	// 14 = 65535.
	const struct {
		uint64_t size;
		unsigned len;
		int result;
	} cases[] = {
	    {4096, 2025, 0},     {4096, 2026, -2},    {8192, 4073, 0},
	    {8192, 4074, -2},    {135168, 65521, 0},  // the longest a padding record can follow
	    {135168, 65522, -2}, {135168, 65535, -2}, {135168, 65536, -2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.len));
		Journal j(dir_, 1);
		ASSERT_NE(j.Create(c.size), nullptr);
		EXPECT_EQ(j.jrn->size, c.size);
		std::vector<uint8_t> data(c.len, 0x5a);
		uint64_t seq = 0;
		EXPECT_EQ(dux_jrnfile_record(j.jrn, &seq, 0, 9, c.len, data.data()), c.result);
		if (c.result == 0) {
			// 15 bytes surround the data: a sequence number of 8, a type of 1 and a length of 2
			// before it, a CRC of 4 after it.
			EXPECT_EQ(seq, c.len + 15u);
			std::vector<Rec> recs = Walk(j.jrn, 0);
			ASSERT_EQ(recs.size(), 1u);
			EXPECT_EQ(recs[0].data, std::string(c.len, 0x5a));
		} else {
			EXPECT_EQ(seq, 0u);
			EXPECT_TRUE(Walk(j.jrn, 0).empty());
		}
		j.Close();
		// Each case uses unique 1 and so the same path, which Create refuses while the file
		// exists.
		ASSERT_EQ(unlink(j.Path().c_str()), 0);
	}
}

TEST_F(DuxJrnfile, LongestRecordWrapsWithAPaddingThatDecodes)
{
	Journal j(dir_, 1);
	ASSERT_NE(j.Create(135168), nullptr);
	std::vector<uint8_t> data(65521, 0x11);
	// This leaves 65550 bytes in the lap. The record takes 65536 and needs 15 more for a following
	// head, 65551 in all, so it misses by one byte and the whole rest becomes padding: 15 bytes of
	// framing and 65535 of data, the most a 16-bit length can say.
	uint64_t seq = 135168 - 65521 - 29;  // padding of 65535 bytes' data
	const uint64_t start = seq;
	ASSERT_EQ(dux_jrnfile_record(j.jrn, &seq, start, 3, 65521, data.data()), 0);
	EXPECT_EQ(seq, 135168u + 65521 + 15);
	unsigned type = 9, len = 0;
	const uint8_t *p = nullptr;
	EXPECT_EQ(dux_jrnfile_decode(j.jrn, start, &type, &len, &p), 65535u + 15);
	EXPECT_EQ(type, 0u);
	std::vector<Rec> recs = Walk(j.jrn, start);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].type, 3u);
}

TEST_F(DuxJrnfile, ResetSeqIsTheLapAfterTheNext)
{
	Journal j(dir_, 1);
	ASSERT_NE(j.Create(8192), nullptr);
	// The result is (seq / size + 2) * size: 8191 lies in lap 0 and gives 2 * 8192, while 8192
	// lies in lap 1 and gives 3 * 8192.
	const uint64_t cases[][2] = {{0, 16384}, {8191, 16384}, {8192, 24576}, {16383, 24576}};
	for (const auto &c : cases)
		EXPECT_EQ(dux_jrnfile_resetseq(j.jrn, c[0]), c[1]) << c[0];
}

TEST_F(DuxJrnfile, RecordAndHeaderBytes)
{
	Journal j(dir_, 0x1234abcd);
	ASSERT_NE(j.Create(4096, 0x55667788), nullptr);
	// Eight different bytes make the big-endian order visible in the record. seq0 is also passed
	// as keepseq: with 0 the append would lie more than a lap past the keep position and be
	// refused as full.
	const uint64_t seq0 = 0x0102030405060708;
	uint64_t seq = seq0;
	ASSERT_EQ(dux_jrnfile_record(j.jrn, &seq, seq0, 7, 3, "abc"), 0);
	EXPECT_EQ(seq, seq0 + 18);
	const uint8_t want[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x07,
				0x00, 0x03, 'a',  'b',  'c',  0x82, 0x63, 0x7e, 0xbe};
	// A record lies at its sequence number modulo the data size: 0x0102030405060708 % 4096 is
	// 0x708, or 1800.
	const uint8_t *at = j.jrn->data + seq0 % 4096;
	EXPECT_EQ(std::vector<uint8_t>(at, at + sizeof want),
		  std::vector<uint8_t>(want, want + sizeof want));
	j.Close();

	int fd = open(j.Path().c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	dux_jrnhead h;
	ASSERT_EQ(pread(fd, &h, sizeof h, 0), (ssize_t)sizeof h);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	close(fd);
	const char id[16] = "DUX3 JOURNAL";
	EXPECT_EQ(memcmp(h.idstring, id, 16), 0);
	EXPECT_EQ(h.byteorder, 0x12345678u);
	EXPECT_EQ(h.version, 6u);
	EXPECT_EQ(h.unique, 0x1234abcdu);
	EXPECT_EQ(h.owner_unique, 0x55667788u);
	EXPECT_EQ(h.headlen, 48u);
	EXPECT_EQ(h.headsize, Page());
	EXPECT_EQ(h.filesize, Page() + 4096);
	EXPECT_EQ((uint64_t)st.st_size, h.filesize);
	EXPECT_EQ(j.Path(), dir_.path() + "/zeltrop-dux-journal-1234abcd.dat");
}

TEST_F(DuxJrnfile, ALapEndsInOnePaddingRecord)
{
	Journal j(dir_, 1);
	ASSERT_NE(j.Create(4096), nullptr);
	std::vector<Rec> written;
	uint64_t seq = 0, keepseq = 0;
	// 100-byte records (115 with their head) fill 35 of them into the first lap; the 36th
	// would end within one head of the end, so it starts the next lap.
	for (unsigned i = 0; i < 40; i++) {
		const std::string data(100, (char)('A' + i % 26));
		// 30 records of 115 bytes put keepseq at 3450, which lets appends run on towards 3450 +
		// 4096. With keepseq left at 0 the 36th record would be refused instead of starting the
		// next lap.
		if (i == 30)
			keepseq = seq;  // the first 30 moved into the database
		ASSERT_EQ(dux_jrnfile_record(j.jrn, &seq, keepseq, 1 + i % 255, 100, data.data()),
			  0)
		    << i;
		written.push_back({1 + i % 255, data});
		if (i == 34) {
			EXPECT_EQ(seq, 35u * 115);
		}
		if (i == 35) {
			EXPECT_EQ(seq, 4096u + 115);
		}
	}
	unsigned type = 9, len = 0;
	const uint8_t *p = nullptr;
	// The 35 records end at 4025, so the padding spans 71 bytes: 15 of framing and 56 zero bytes.
	// A reader steps over it as one record and lands on 4096.
	EXPECT_EQ(dux_jrnfile_decode(j.jrn, 35 * 115, &type, &len, &p), 4096u - 35 * 115);
	EXPECT_EQ(type, 0u);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), std::string(len, '\0'));
	EXPECT_EQ(Walk(j.jrn, keepseq), std::vector<Rec>(written.begin() + 30, written.end()));
	// The first records of the lap have been overwritten; their sequence numbers no longer
	// decode.
	EXPECT_EQ(dux_jrnfile_decode(j.jrn, 0, &type, &len, &p), 0u);
	EXPECT_EQ(p, nullptr);
}

TEST_F(DuxJrnfile, FullOneRecordHeadBeforeTheKeepPosition)
{
	Journal j(dir_, 1);
	ASSERT_NE(j.Create(4096), nullptr);
	const std::string data(20, 'x');
	uint64_t seq = 0;
	unsigned n = 0;
	while (dux_jrnfile_record(j.jrn, &seq, 0, 1, 20, data.data()) == 0)
		n++;
	// 35 bytes a record, each leaving room for one further head; the failing append has
	// padded the lap and seq keeps that padding.
	EXPECT_EQ(n, (4096u - 15) / 35);
	// 116 records end at 4060. The next needs 35 bytes and a spare head, more than the 36 left, so
	// padding takes seq to 4096, where the keep position 0 plus one lap allows nothing more.
	EXPECT_EQ(seq, 4096u);
	EXPECT_EQ(Walk(j.jrn, 0).size(), n);

	// seq and keepseq are the caller's, so a case can start at any position. A record has to end
	// one head before keepseq + 4096. In the first case 5046 + 35 = 5081 meets that exactly, and
	// starting one byte later is refused. In the third, 100 + 4096 admits padding to 4096 but not
	// the 115 bytes after it. In the last, padding to 8192 would pass 4050 + 4096 = 8146, so seq
	// does not move.
	struct {
		uint64_t keepseq, seq;
		unsigned len;
		int result;
		uint64_t seq_after;
	} cases[] = {
	    // ends exactly one head before keepseq + S
	    {1000, 1000 + 4096 - 20 - 30, 20, 0, 1000 + 4096 - 15},
	    {1000, 1000 + 4096 - 20 - 29, 20, -1, 1000 + 4096 - 20 - 29},
	    // the padding fits, the record after it does not: seq keeps the padding
	    {100, 4000, 100, -1, 4096},
	    // not even the padding fits
	    {4050, 8000, 200, -1, 8000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.seq);
		uint64_t s = c.seq;
		EXPECT_EQ(dux_jrnfile_record(j.jrn, &s, c.keepseq, 2, c.len,
					     std::string(c.len, 'y').data()),
			  c.result);
		EXPECT_EQ(s, c.seq_after);
	}
}

TEST_F(DuxJrnfile, DecodeAtAnyPositionStaysInsideTheMapping)
{
	Journal j(dir_, 1);
	ASSERT_NE(j.Create(4096), nullptr);
	uint8_t type_ = 0;
	(void)type_;
	// 4081 is the last offset where the 15 bytes of an empty record fit, 4082 the first where they
	// do not; 4096 + 4090 and 2^40 ask the same of later laps.
	for (uint64_t seq : {0ull, 15ull, 4081ull, 4082ull, 4095ull, 4096ull + 4090, 1ull << 40}) {
		// Points somewhere on purpose, so that the null expected after the failed decode must have
		// been set by it.
		const uint8_t *p = &type_;
		EXPECT_EQ(dux_jrnfile_decode(j.jrn, seq, nullptr, nullptr, &p), 0u) << seq;
		EXPECT_EQ(p, nullptr);
	}
	// Bytes at the very end of the area that would read as a head with a long length.
	memset(j.jrn->data + 4096 - 14, 0xff, 14);
	// These 14 offsets have no room for a record. Decode has to refuse them by position, because
	// the length found here would lead past the mapping.
	for (uint64_t off = 4096 - 14; off < 4096; off++) {
		const uint8_t *p = nullptr;
		EXPECT_EQ(dux_jrnfile_decode(j.jrn, 4096 * 5 + off, nullptr, nullptr, &p), 0u)
		    << off;
	}
	uint64_t seq = 4096 - 15 - 30 - 1;
	const uint64_t at = seq;
	ASSERT_EQ(dux_jrnfile_record(j.jrn, &seq, at, 4, 0, nullptr), 0);
	unsigned type = 0, len = 9;
	const uint8_t *p = nullptr;
	EXPECT_EQ(dux_jrnfile_decode(j.jrn, at, &type, &len, &p), 15u);
	EXPECT_EQ(type, 4u);
	EXPECT_EQ(len, 0u);
	EXPECT_EQ(dux_jrnfile_decode(j.jrn, at + 4096, &type, &len, &p), 0u);  // another lap
	// With no data the CRC follows the 11 bytes of head at once, so byte 12 is its second.
	j.jrn->data[at + 12] ^= 1;                                             // the CRC
	EXPECT_EQ(dux_jrnfile_decode(j.jrn, at, &type, &len, &p), 0u);
}

// Patches `len` bytes at `off` of the file.
void Patch(const std::string &path, off_t off, const void *bytes, size_t len)
{
	int fd = open(path.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, bytes, len, off), (ssize_t)len);
	close(fd);
}

template <class T>
void PatchField(const std::string &path, size_t offset, T value)
{
	Patch(path, (off_t)offset, &value, sizeof value);
}

TEST_F(DuxJrnfile, OpenRefusesEachDamageWithItsMessage)
{
	const uint64_t page = Page();
	struct Case {
		const char *name;
		std::function<void(const std::string &)> damage;
		uint32_t owner;
		const char *message;  // NULL: opens
	};
	// The offsets follow the header: idstring 0, byte order 16, version 20, unique 24, headlen 32,
	// headsize 36, filesize 40. The idstring counts up to and including its NUL, so a change at 14
	// is accepted while one at 12 is not. A file longer than filesize opens; one a byte shorter
	// does not.
	const Case cases[] = {
	    {"intact", [](const std::string &) {}, kOwner, nullptr},
	    {"longer file",
	     [&](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 3 * page), 0); }, kOwner,
	     nullptr},
	    {"47 bytes", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 47), 0); },
	     kOwner, "File '%s' is too small\n"},
	    {"headlen 47", [](const std::string &p) { PatchField<uint32_t>(p, 32, 47); }, kOwner,
	     "Wrong header size in file '%s'\n"},
	    {"idstring", [](const std::string &p) { Patch(p, 11, "X", 1); }, kOwner,
	     "Wrong file ID string in file '%s'\n"},
	    {"no NUL after the idstring", [](const std::string &p) { Patch(p, 12, "X", 1); },
	     kOwner, "Wrong file ID string in file '%s'\n"},
	    {"bytes after the NUL", [](const std::string &p) { Patch(p, 14, "X", 1); }, kOwner,
	     nullptr},
	    {"version", [](const std::string &p) { PatchField<uint32_t>(p, 20, 5); }, kOwner,
	     "File version mismatch in file '%s'\n"},
	    {"byte order", [](const std::string &p) { PatchField<uint32_t>(p, 16, 0x78563412); },
	     kOwner, "Wrong byte order in file '%s'\n"},
	    {"unique", [](const std::string &p) { PatchField<uint32_t>(p, 24, 2); }, kOwner,
	     "Wrong unique value in file '%s'\n"},
	    {"owner", [](const std::string &) {}, kOwner + 1,
	     "Wrong owner unique value in file '%s'\n"},
	    {"headlen above headsize",
	     [&](const std::string &p) { PatchField<uint32_t>(p, 32, (uint32_t)page + 1); }, kOwner,
	     "Header size corruption in file '%s'\n"},
	    {"headsize not a page multiple",
	     [](const std::string &p) { PatchField<uint32_t>(p, 36, 4000); }, kOwner,
	     "Header size corruption in file '%s'\n"},
	    {"filesize equal to headsize",
	     [&](const std::string &p) { PatchField<uint64_t>(p, 40, page); }, kOwner,
	     "Header size corruption in file '%s'\n"},
	    {"filesize not a page multiple",
	     [&](const std::string &p) { PatchField<uint64_t>(p, 40, 2 * page - 1); }, kOwner,
	     "Header size corruption in file '%s'\n"},
	    {"file shorter than filesize",
	     [&](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 2 * page - 1), 0); }, kOwner,
	     "File size error in file '%s'\n"},
	    {"missing", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, kOwner,
	     "Can't open file '%s' (No such file or directory)\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Journal j(dir_, 1);
		ASSERT_NE(j.Create(page), nullptr);
		j.Close();
		c.damage(j.Path());
		Journal again(dir_, 1);
		dux_jrnfile *jrn = again.Open(c.owner);
		if (c.message == nullptr) {
			ASSERT_NE(jrn, nullptr) << again.log.error();
			// The size comes from the header, not from the file's length: the file grown to three
			// pages still has one page of data.
			EXPECT_EQ(jrn->size, page);
			EXPECT_EQ(jrn->unique, 1u);
		} else {
			EXPECT_EQ(jrn, nullptr);
			char want[DUX_JRNFILE_PATHLEN + 100];
			snprintf(want, sizeof want, c.message, j.Path().c_str());
			EXPECT_EQ(again.log.error(), want);
		}
		again.Close();
		// Clears the path for the next case's Create; the result is ignored because the missing
		// case has already removed the file.
		unlink(j.Path().c_str());
	}
}

TEST_F(DuxJrnfile, RecordsSurviveCloseAndOpen)
{
	Journal j(dir_, 7);
	ASSERT_NE(j.Create(8192), nullptr);
	uint64_t seq = 0;
	ASSERT_EQ(dux_jrnfile_record(j.jrn, &seq, 0, 1, 5, "hello"), 0);
	ASSERT_EQ(dux_jrnfile_record(j.jrn, &seq, 0, 255, 5, "world"), 0);
	j.Close();
	// The header keeps no write position. seq stays with the caller, and after an open the end is
	// found by decoding from a known number, here 0.
	ASSERT_NE(j.Open(), nullptr);
	EXPECT_EQ(Walk(j.jrn, 0), (std::vector<Rec>{{1, "hello"}, {255, "world"}}));
}

TEST_F(DuxJrnfile, CreateNeverReplacesAnExistingFile)
{
	Journal live(dir_, 5);
	ASSERT_NE(live.Create(4096), nullptr);
	uint64_t seq = 0;
	ASSERT_EQ(dux_jrnfile_record(live.jrn, &seq, 0, 1, 4, "keep"), 0);
	Journal again(dir_, 5);
	EXPECT_EQ(again.Create(8192), nullptr);
	EXPECT_EQ(again.log.error(), "Can't create file '" + live.Path() + "' (File exists)\n");
	EXPECT_EQ(Walk(live.jrn, 0), (std::vector<Rec>{{1, "keep"}}));
	struct stat st;
	ASSERT_EQ(stat(live.Path().c_str(), &st), 0);
	EXPECT_EQ((uint64_t)st.st_size, Page() + 4096);

	TempDir other("dux_jrnfile_gone");
	Journal nowhere(other, 5);
	std::filesystem::remove_all(other.path());
	EXPECT_EQ(nowhere.Create(4096), nullptr);
	EXPECT_EQ(nowhere.log.error(),
		  "Can't create file '" + nowhere.Path() + "' (No such file or directory)\n");
}

TEST_F(DuxJrnfile, UnlinkReportsWhetherTheFileWentAway)
{
	Journal j(dir_, 3, DUX_JRNFILE_BANLIST);
	ASSERT_NE(j.Create(4096), nullptr);
	j.Close();
	EXPECT_EQ(Files(), std::vector<std::string>{"zeltrop-dux-banlist-00000003.dat"});
	// Nonzero means the file was removed, the reverse of the convention of unlink.
	EXPECT_NE(dux_jrnfile_unlink(&j.file), 0);
	EXPECT_EQ(dux_jrnfile_unlink(&j.file), 0);
	EXPECT_TRUE(Files().empty());
}

// Appends `n` records "r<i>" of type 1 + i % 200 and returns them.
std::vector<Rec> Fill(dux_jrnfile *jrn, uint64_t *seq, uint64_t keepseq, unsigned n)
{
	std::vector<Rec> out;
	// A record takes 16 bytes plus the digits of i, so 400 of them come to 170 + 1620 + 5700 =
	// 7490 bytes when no lap ends between.
	for (unsigned i = 0; i < n; i++) {
		const std::string data = "r" + std::to_string(i);
		EXPECT_EQ(dux_jrnfile_record(jrn, seq, keepseq, 1 + i % 200, (unsigned)data.size(),
					     data.data()),
			  0);
		out.push_back({1 + i % 200, data});
	}
	return out;
}

TEST_F(DuxJrnfile, ResizeKeepsTheLiveRecords)
{
	Journal j(dir_, 0x10);
	ASSERT_NE(j.Create(8192), nullptr);
	uint64_t seq = 0;
	Fill(j.jrn, &seq, 0, 400);
	// The first 400 records count as done with, at 7490. The next 100 need 1790 bytes and cross
	// 8192, so the resize has to read live records on both sides of a lap's padding.
	const uint64_t keepseq = seq;
	std::vector<Rec> live = Fill(j.jrn, &seq, keepseq, 100);  // wraps around the lap
	ASSERT_GT(seq, 8192u);
	j.Close();

	for (uint64_t newsize : {Page() + 4096, Page() + 65536}) {
		SCOPED_TRACE(newsize);
		duxtest::MessageLog log;
		jrnfile_resize_op op = dux_jrnfile_resize(duxtest::MessageLog::Callback, &log,
							  kOwner, &j.file, newsize, keepseq);
		ASSERT_EQ(op.result, 1) << log.error();
		EXPECT_NE(op.new_unique, j.file.unique);
		EXPECT_EQ(op.jrn->unique, op.new_unique);
		EXPECT_EQ(op.jrn->size, newsize - Page());
		// The copies get new numbers: keepseq 7490 becomes 3 * 4096 = 12288 in the small journal
		// and 2 * 65536 = 131072 in the large one.
		EXPECT_EQ(op.new_keepseq, dux_jrnfile_resetseq(op.jrn, keepseq));
		EXPECT_EQ(Walk(op.jrn, op.new_keepseq), live);
		dux_jrnfile_close(&op.jrn);
		// The old file stays until the caller has recorded the new one.
		Journal fresh(dir_, op.new_unique);
		EXPECT_EQ(Files().size(), 2u);
		// Removing the new file leaves the old one alone in the directory, so the count of 2 holds
		// again for the next size.
		EXPECT_NE(dux_jrnfile_unlink(&fresh.file), 0);
	}
}

TEST_F(DuxJrnfile, ResizeToTheSameSizeKeepsTheJournal)
{
	Journal j(dir_, 0x10);
	ASSERT_NE(j.Create(8192), nullptr);
	j.Close();
	duxtest::MessageLog log;
	jrnfile_resize_op op = dux_jrnfile_resize(duxtest::MessageLog::Callback, &log, kOwner,
						  &j.file, Page() + 8192, 777);
	// 0 means nothing had to change: the journal comes back open with its own unique and the
	// keepseq passed in, although no record lies at 777.
	ASSERT_EQ(op.result, 0);
	ASSERT_NE(op.jrn, nullptr);
	EXPECT_EQ(op.new_keepseq, 777u);
	EXPECT_EQ(op.new_unique, 0x10u);
	EXPECT_EQ(log.texts(MSG_PROGRESS), std::vector<std::string>{"Journal in " + dir_.path() +
								    " did not have to resized\n"});
	dux_jrnfile_close(&op.jrn);
	EXPECT_EQ(Files().size(), 1u);
}

TEST_F(DuxJrnfile, ResizeThatCannotHoldTheRecordsLeavesNoNewFile)
{
	Journal j(dir_, 0x10);
	ASSERT_NE(j.Create(16384), nullptr);
	uint64_t seq = 0;
	// The resize below passes keepseq 0, so all 7490 bytes are live and can't go into a data area
	// of 4096.
	Fill(j.jrn, &seq, 0, 400);
	j.Close();
	duxtest::MessageLog log;
	jrnfile_resize_op op = dux_jrnfile_resize(duxtest::MessageLog::Callback, &log, kOwner,
						  &j.file, Page() + 4096, 0);
	EXPECT_EQ(op.result, -1);
	EXPECT_EQ(op.jrn, nullptr);
	EXPECT_EQ(log.error(), "Not enough room for all entries in the new journal\n");
	// The old journal has to outlive the failure, and the new one has to be gone.
	EXPECT_EQ(Files(), std::vector<std::string>{"zeltrop-dux-journal-00000010.dat"});
}

TEST_F(DuxJrnfile, ResizeOfAMissingJournalFails)
{
	Journal j(dir_, 0x10);
	duxtest::MessageLog log;
	jrnfile_resize_op op = dux_jrnfile_resize(duxtest::MessageLog::Callback, &log, kOwner,
						  &j.file, Page() + 4096, 0);
	EXPECT_EQ(op.result, -1);
	EXPECT_EQ(log.texts(MSG_ERR),
		  (std::vector<std::string>{
		      "Can't open file '" + j.Path() + "' (No such file or directory)\n",
		      "Unable to open the journal file at: " + dir_.path() + "\n"}));
	EXPECT_TRUE(Files().empty());
}

TEST_F(DuxJrnfile, ResizeDrawsAnotherNameWhenItsFirstIsTaken)
{
	Journal j(dir_, 0x10);
	ASSERT_NE(j.Create(8192), nullptr);
	uint64_t seq = 0;
	std::vector<Rec> live = Fill(j.jrn, &seq, 0, 10);
	j.Close();
	srandom(4242);
	const uint32_t first = (uint32_t)random();
	// Seeding again rewinds the generator, so the resize draws first as its new unique. A use of
	// random() between here and there would shift the draw, and the names would no longer meet.
	srandom(4242);
	// A file already holding the name the first draw gives.
	Journal taken(dir_, first);
	ASSERT_NE(taken.Create(4096), nullptr);
	uint64_t tseq = 0;
	ASSERT_EQ(dux_jrnfile_record(taken.jrn, &tseq, 0, 1, 5, "taken"), 0);
	duxtest::MessageLog log;
	jrnfile_resize_op op = dux_jrnfile_resize(duxtest::MessageLog::Callback, &log, kOwner,
						  &j.file, Page() + 16384, 0);
	ASSERT_EQ(op.result, 1) << log.error();
	EXPECT_NE(op.new_unique, first);
	EXPECT_TRUE(log.texts(MSG_ERR).empty());
	EXPECT_EQ(Walk(op.jrn, op.new_keepseq), live);
	EXPECT_EQ(Walk(taken.jrn, 0), (std::vector<Rec>{{1, "taken"}}));
	dux_jrnfile_close(&op.jrn);
}

// A message callback that leaves errno changed, as a logger does whose own calls fail
// harmlessly (a log directory made again, a log file already there). It does so for its
// first few calls only, so that a loop driven by the changed errno still ends.
struct ErrnoChangingLog {
	duxtest::MessageLog log;
	int errno_left = 0;
	int calls = 0;
	ZT_PRINTF(3, 4) static void Callback(void *priv, dux_msg_e level, const char *fmt, ...)
	{
		auto *self = static_cast<ErrnoChangingLog *>(priv);
		char text[DUX_JRNFILE_PATHLEN + 200];
		va_list ap;
		va_start(ap, fmt);
		(void)vsnprintf(text, sizeof text, fmt, ap);
		va_end(ap);
		duxtest::MessageLog::Callback(&self->log, level, "%s", text);
		// errno is set last, after the logging calls that could change it themselves.
		if (++self->calls <= 5)
			errno = self->errno_left;
	}
};

TEST_F(DuxJrnfile, AFailedCreateReportsItsOwnErrnoWhateverTheMessageCallbackLeaves)
{
	// A journal the file system cannot hold fails its allocation once: the new name is
	// drawn again only when it was taken, not when the callback left errno at EEXIST.
	Journal j(dir_, 0x10);
	ASSERT_NE(j.Create(8192), nullptr);
	j.Close();
	ErrnoChangingLog exists;
	exists.errno_left = EEXIST;
	// 2^50 bytes are asked for so that the allocation fails. Were the leftover EEXIST taken for
	// the cause, the resize would draw another name and log again, which the count of one error
	// below would show.
	const jrnfile_resize_op op =
	    dux_jrnfile_resize(ErrnoChangingLog::Callback, &exists, kOwner, &j.file, 1ull << 50, 0);
	EXPECT_EQ(op.result, -1);
	EXPECT_EQ(op.jrn, nullptr);
	const std::vector<std::string> errors = exists.log.texts(MSG_ERR);
	ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
	EXPECT_EQ(errors[0].rfind("Can't allocate disk space for file '" + dir_.path(), 0), 0u)
	    << errors[0];
	// The old journal and the one file that could not be filled.
	EXPECT_EQ(Files().size(), 2u);

	// Creating over an existing file says so in errno.
	ErrnoChangingLog other;
	// Differs from the EEXIST that create has to leave, so the callback's value can't pass for it.
	other.errno_left = ENOENT;
	Journal again(dir_, 0x10);
	errno = 0;
	EXPECT_EQ(dux_jrnfile_create(ErrnoChangingLog::Callback, &other, kOwner, &again.file,
				     Page() + 4096),
		  nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(other.log.error(), "Can't create file '" + j.Path() + "' (File exists)\n");
}

TEST_F(DuxJrnfile, RecordsFinishedBeforeTheWriterIsKilledAreThere)
{
	Journal j(dir_, 0x20);
	ASSERT_NE(j.Create(4 << 20), nullptr);
	j.Close();
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(pipefd[0]);
		Journal w(dir_, 0x20);
		// _exit keeps the child from running the destructors and test reporting it inherited
		// through fork.
		if (w.Open() == nullptr)
			_exit(1);
		uint64_t seq = 0;
		for (uint32_t i = 0;; i++) {
			char data[20];
			memset(data, 0, sizeof data);
			memcpy(data, &i, sizeof i);
			if (dux_jrnfile_record(w.jrn, &seq, 0, 1, sizeof data, data) != 0) {
				// A full journal must not end the child: it waits here, so that the parent's
				// SIGKILL is what ends it.
				for (;;)
					pause();
			}
			// Reported only after the append returned, so each number read stands for a finished
			// record. The first at or above 20000 is 20999.
			if (i % 1000 == 999 && write(pipefd[1], &i, sizeof i) != (ssize_t)sizeof i)
				_exit(2);
		}
	}
	// With this end open the parent would itself keep the pipe alive, and read would block for
	// good if the child ended early.
	close(pipefd[1]);
	uint32_t done = 0;
	while (done < 20000 && read(pipefd[0], &done, sizeof done) == (ssize_t)sizeof done) {
	}
	ASSERT_EQ(kill(child, SIGKILL), 0);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFSIGNALED(status));
	close(pipefd[0]);

	ASSERT_NE(j.Open(), nullptr);
	std::vector<Rec> recs = Walk(j.jrn, 0);
	ASSERT_GT(recs.size(), (size_t)done);
	// The walk stops at a record cut short by the kill, so what it returns has to be an unbroken
	// run from 0.
	for (uint32_t i = 0; i < recs.size(); i++) {
		uint32_t v;
		memcpy(&v, recs[i].data.data(), sizeof v);
		ASSERT_EQ(v, i);
	}
}

TEST_F(DuxJrnfile, ResolvedPathIsDirectorySlashName)
{
	dux_jrnfile_file f{"/some/dir", DUX_JRNFILE_BANLIST, 0xdeadbeef};
	char buf[DUX_JRNFILE_PATHLEN];
	EXPECT_EQ(dux_jrnfile_resolve_filepath(&f, buf),
		  strlen("/some/dir/zeltrop-dux-banlist-deadbeef.dat"));
	EXPECT_STREQ(buf, "/some/dir/zeltrop-dux-banlist-deadbeef.dat");
	// The longest path the buffer holds with its NUL: 4095 bytes.
	const std::string longest(
	    DUX_JRNFILE_PATHLEN - 1 - strlen("/zeltrop-dux-banlist-deadbeef.dat"), 'd');
	f.path = longest.c_str();
	EXPECT_EQ(dux_jrnfile_resolve_filepath(&f, buf), DUX_JRNFILE_PATHLEN - 1u);
	EXPECT_EQ(buf, longest + "/zeltrop-dux-banlist-deadbeef.dat");
}

using DuxJrnfileDeathTest = DuxJrnfile;

TEST_F(DuxJrnfileDeathTest, BrokenPreconditionsStopTheProcess)
{
	Journal j(dir_, 1);
	ASSERT_NE(j.Create(4096), nullptr);
	// Above 0, so that a keepseq of 11 is just ahead of it: a broken call, not a full journal.
	uint64_t seq = 10;
	// 0 belongs to padding, and 256 does not fit the one-byte type.
	EXPECT_DEATH(dux_jrnfile_record(j.jrn, &seq, 0, 0, 1, "x"), "type");
	EXPECT_DEATH(dux_jrnfile_record(j.jrn, &seq, 0, 256, 1, "x"), "type");
	EXPECT_DEATH(dux_jrnfile_record(j.jrn, &seq, 11, 1, 1, "x"), "keepseq");
	char buf[DUX_JRNFILE_PATHLEN];
	// 4096 bytes of path, one past the longest, and far past it.
	for (size_t dirlen :
	     {DUX_JRNFILE_PATHLEN - strlen("/zeltrop-dux-banlist-00000001.dat"), size_t{4090}}) {
		// 4063 and 4090 characters with the name's 33 give 4096 and 4123, and neither leaves room
		// for the NUL in 4096 bytes.
		const std::string longdir(dirlen, 'd');
		dux_jrnfile_file f{longdir.c_str(), DUX_JRNFILE_BANLIST, 1};
		EXPECT_DEATH(dux_jrnfile_resolve_filepath(&f, buf), "DUX_JRNFILE_PATHLEN")
		    << dirlen;
	}
	duxtest::MessageLog log;
	// A file of one page is all header. The file of j already exists, so the size has to be
	// checked before creation is tried, or the call would return null instead of stopping.
	EXPECT_DEATH(dux_jrnfile_create(duxtest::MessageLog::Callback, &log, 1, &j.file, Page()),
		     "filesize > headsize");
}

}  // namespace
