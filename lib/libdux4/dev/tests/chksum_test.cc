// On-disk checksums: known answers, what each salted checksum covers, and the store
// algorithms' parameter sets.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_chksum.h"

namespace {

// Pins the checksum functions to fixed answers and to XXH3_64bits run over the same bytes, so a
// change in covered range, byte order or salt makes a test fail. The coverage tests take a
// checksum, alter one byte or salt, compare, and restore what later checks depend on. Layout
// matters throughout: the slot tests treat bytes 0..7 as the checksum field and 8..167 as covered,
// and the last test fixes the structure sizes those ranges rest on.
constexpr size_t kSlot = 168;

// A 4096-byte page of 0xAA, as the self-test uses.
struct Page {
	Page() : mem(static_cast<uint8_t *>(aligned_alloc(4096, 4096))) { memset(mem, 0xaa, 4096); }
	~Page() { free(mem); }
	// The pointer stays valid only while the Page lives, because the destructor frees the memory
	// behind it.
	const dux4f_slot *slot() const { return reinterpret_cast<const dux4f_slot *>(mem); }
	uint8_t *mem;
};

TEST(Chksum, SelfTestPasses)
{
	DUX4L_chksum_sanitycheck();
	EXPECT_STREQ(DUX4L_xxhash_variant(), "generic");
}

TEST(Chksum, KnownAnswers)
{
	Page p;
	EXPECT_EQ(DUX4F_slot_chksum(p.slot(), 0x55), 0x5C0E14F38B428B77ull);
	EXPECT_EQ(DUX4L_xxh3_slot(p.slot(), 0x55), 0x5C0E14F38B428B77ull);
	// The second argument is the sequence number and the third the salt; swapping them changes the
	// hashed bytes and so the answer.
	EXPECT_EQ(DUX4F_slotjrn_chksum(p.slot(), 0x55, 0x44), 0xBF86F29ACA87DEA2ull);
	struct {
		unsigned algo;
		uint64_t want;
	} cases[] = {
	    {DUX4F_STORE_CHKSUM_XXH3, 0xB7C7CE22AC58DDB7ull},
	    {DUX4F_STORE_CHKSUM_CRC32, 0x55BCB83Cull},
	    {DUX4F_STORE_CHKSUM_CRC32C, 0xD62F2AECull},
	    {DUX4F_STORE_CHKSUM_CRC64, 0x10BAD9BDD6153E22ull},
	};
	// The last argument counts 4096-byte pages, not bytes. The result is 64 bits wide for each
	// algorithm, even where the CRC itself has 32.
	for (const auto &c : cases)
		EXPECT_EQ(DUX4F_store_chksum(c.algo, p.mem, 1), c.want) << c.algo;
}

TEST(Chksum, StoreChecksumIsNeverZero)
{
	// CRC-32C without initial value or final xor maps zero bytes to 0.
	std::vector<uint8_t> zero(4096, 0);
	// The raw CRC of this page is 0, and the function must return 1 in its place.
	EXPECT_EQ(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC32C, zero.data(), 1), 1u);
	EXPECT_NE(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC32, zero.data(), 1), 1u);
}

// An extent reaches 4 GiB. 2 GiB of zero bytes (one small zero file mapped over and over,
// so hardly any memory) and a last page holding a 1: with initial value 0 and no final
// xor, CRC-32C of the whole is the CRC-32C of that last page alone.
TEST(Chksum, Crc32cOfAnExtentBeyondTwoGiB)
{
	// kLen is 2147487744 bytes, just past what a signed 32-bit length can hold, and makes 524289
	// pages.
	constexpr size_t kBlock = size_t{1} << 20, kZero = size_t{2} << 30, kLen = kZero + 4096;
	const int zero = memfd_create("zero", MFD_CLOEXEC);
	const int last = memfd_create("last", MFD_CLOEXEC);
	ASSERT_GE(zero, 0);
	ASSERT_GE(last, 0);
	ASSERT_EQ(ftruncate(zero, kBlock), 0);
	ASSERT_EQ(ftruncate(last, 4096), 0);
	const uint8_t one = 1;
	// Offset 4095 is the last byte of the page, so a sum that stops even one byte early misses the
	// only set bit.
	ASSERT_EQ(pwrite(last, &one, 1, 4095), 1);
	// Reserves one contiguous address range first. MAP_FIXED replaces whatever is mapped at its
	// target, so the mappings below must stay inside a range the test owns.
	auto *area = static_cast<uint8_t *>(
	    mmap(nullptr, kLen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
	ASSERT_NE(area, MAP_FAILED);
	// 2048 rounds, each showing the same 1 MiB file at the next address.
	for (size_t off = 0; off < kZero; off += kBlock)
		ASSERT_NE(mmap(area + off, kBlock, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE,
			       zero, 0),
			  MAP_FAILED);
	ASSERT_NE(
	    mmap(area + kZero, 4096, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, last, 0),
	    MAP_FAILED);
	const uint64_t want = DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC32C, area + kZero, 1);
	// A result of 1 could stand for a CRC of 0, which would make the comparison below say nothing
	// about the last page.
	EXPECT_NE(want, 1u);
	EXPECT_EQ(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC32C, area, kLen / 4096), want);
	munmap(area, kLen);
	close(zero);
	close(last);
}

TEST(Chksum, StoreChecksumCoversEveryPage)
{
	std::vector<uint8_t> buf(3 * 4096, 7);
	for (unsigned algo = 0; algo < DUX4F_STORE_CHKSUM_ALGOS; algo++) {
		const uint64_t whole = DUX4F_store_chksum(algo, buf.data(), 3);
		EXPECT_NE(whole, DUX4F_store_chksum(algo, buf.data(), 2)) << algo;
		// Flips a bit in the very last byte of the third page, which a sum ending too early would
		// not notice.
		buf[3 * 4096 - 1] ^= 1;
		EXPECT_NE(whole, DUX4F_store_chksum(algo, buf.data(), 3)) << algo;
		// The next algorithm and the XXH3 comparison after the loop need the original bytes back.
		buf[3 * 4096 - 1] ^= 1;
	}
	EXPECT_EQ(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_XXH3, buf.data(), 3),
		  XXH3_64bits(buf.data(), buf.size()));
}

TEST(ChksumDeathTest, UnknownStoreAlgorithm)
{
	std::vector<uint8_t> buf(4096);
	// The call runs in a child process, so its abort does not end the test run. The number 4 must
	// stay one that no algorithm uses.
	EXPECT_DEATH(DUX4F_store_chksum(4, buf.data(), 1), "Invalid store chksum algorithm");
}

TEST(Chksum, SlotChecksumsCoverEverythingButTheirField)
{
	Page p;
	const uint64_t slot = DUX4F_slot_chksum(p.slot(), 1);
	const uint64_t jrn = DUX4F_slotjrn_chksum(p.slot(), 2, 1);

	p.mem[0] ^= 0xff;  // the checksum field itself
	EXPECT_EQ(DUX4F_slot_chksum(p.slot(), 1), slot);
	EXPECT_EQ(DUX4F_slotjrn_chksum(p.slot(), 2, 1), jrn);
	p.mem[0] ^= 0xff;

	// The first covered byte, one in the middle, and the last one, 167.
	for (size_t i : {size_t{8}, size_t{100}, kSlot - 1}) {
		p.mem[i] ^= 1;
		EXPECT_NE(DUX4F_slot_chksum(p.slot(), 1), slot) << i;
		EXPECT_NE(DUX4F_slotjrn_chksum(p.slot(), 2, 1), jrn) << i;
		p.mem[i] ^= 1;
	}
	p.mem[kSlot] ^= 1;  // past the slot
	EXPECT_EQ(DUX4F_slot_chksum(p.slot(), 1), slot);
	p.mem[kSlot] ^= 1;

	// Same bytes, but another salt, then another sequence number, then another salt for the
	// journal form: each must change the result.
	EXPECT_NE(DUX4F_slot_chksum(p.slot(), 2), slot);
	EXPECT_NE(DUX4F_slotjrn_chksum(p.slot(), 3, 1), jrn);
	EXPECT_NE(DUX4F_slotjrn_chksum(p.slot(), 2, 3), jrn);

	// Bytes 8..167, then the sequence number, then the salt, in native order.
	std::vector<uint8_t> ref(p.mem + 8, p.mem + kSlot);
	// The same values as in the call that gave jrn. The reference comes to 160 + 8 + 8 = 176
	// bytes.
	const uint64_t seq = 2, salt = 1;
	ref.insert(ref.end(), reinterpret_cast<const uint8_t *>(&seq),
		   reinterpret_cast<const uint8_t *>(&seq) + 8);
	ref.insert(ref.end(), reinterpret_cast<const uint8_t *>(&salt),
		   reinterpret_cast<const uint8_t *>(&salt) + 8);
	EXPECT_EQ(jrn, XXH3_64bits(ref.data(), ref.size()));
}

TEST(Chksum, HeaderChecksumsCoverTheBytesBeforeTheirField)
{
	dux4f_book_header book;
	// Filling the whole structure also sets any padding, so the raw bytes hashed on both sides are
	// defined.
	memset(&book, 0x11, sizeof book);
	// These headers keep the checksum in their last 8 bytes, unlike a slot: 888 - 8 = 880, and
	// below 96 - 8 = 88 and 104 - 8 = 96.
	EXPECT_EQ(DUX4F_bookhdr_chksum(&book), XXH3_64bits(&book, 880));
	dux4f_store_header store;
	memset(&store, 0x22, sizeof store);
	EXPECT_EQ(DUX4F_storehdr_chksum(&store), XXH3_64bits(&store, 88));
	dux4f_banfile_header ban;
	memset(&ban, 0x33, sizeof ban);
	EXPECT_EQ(DUX4F_banfile_chksum(&ban), XXH3_64bits(&ban, 96));
}

TEST(Chksum, CheckpointAndTailRecords)
{
	dux4f_slotjrn_checkpoint cp{};
	cp.seq = 77;
	cp.maxslotsused = 5;
	const uint64_t salt = 0x1234;
	uint8_t ref[24];
	// Skips the 8-byte checksum at the front, takes the 16 bytes after it, and appends the salt.
	memcpy(ref, reinterpret_cast<uint8_t *>(&cp) + 8, 16);
	memcpy(ref + 16, &salt, 8);
	EXPECT_EQ(DUX4F_slotjrn_cpoint_chksum(&cp, salt), XXH3_64bits(ref, 24));
	// A stored checksum must not feed into its own calculation.
	cp.chksum = 99;
	EXPECT_EQ(DUX4F_slotjrn_cpoint_chksum(&cp, salt), XXH3_64bits(ref, 24));

	dux4f_banjrn_tail tail{0, 4096};
	memcpy(ref, &tail.seq_tail, 8);
	memcpy(ref + 8, &salt, 8);
	// Only the first 16 bytes of ref count here; the rest is left from the checkpoint.
	EXPECT_EQ(DUX4F_banjrn_tail_chksum(&tail, salt), XXH3_64bits(ref, 16));
}

TEST(Chksum, BanEntryCoversExactlyItsData)
{
	// A 16-byte entry header and room for 16 bytes of data, aligned for the cast below.
	alignas(8) uint8_t mem[16 + 16] = {};
	auto *e = reinterpret_cast<dux4f_banjrn_entry *>(mem);
	e->len = 5;
	e->seq_lowword = 40;
	memcpy(mem + 16, "hello", 5);
	const uint64_t sum = DUX4F_banjrn_entry_chksum(e, 9);
	// The word holds len * 2 + padding.
	uint32_t word;
	memcpy(&word, mem + 8, 4);
	EXPECT_EQ(word, 10u);

	// The data fill bytes 16..20, so byte 21 lies outside len and must not matter.
	mem[16 + 5] = 0xee;  // alignment bytes after the data
	EXPECT_EQ(DUX4F_banjrn_entry_chksum(e, 9), sum);
	mem[16 + 4] = 'O';
	EXPECT_NE(DUX4F_banjrn_entry_chksum(e, 9), sum);
	mem[16 + 4] = 'o';
	// Padding is the lowest bit of the word checked above, which goes from 10 to 11, so the
	// checksum must cover that word.
	e->padding = 1;
	EXPECT_NE(DUX4F_banjrn_entry_chksum(e, 9), sum);
	e->padding = 0;
	EXPECT_NE(DUX4F_banjrn_entry_chksum(e, 10), sum);
	// Header plus data, rounded up to 8: 16 + 5 = 21 gives 24, 16 + 8 stays 24, 16 + 9 = 25 gives
	// 32.
	EXPECT_EQ(DUX4F_BANENTRY_SIZE(5), 24u);
	EXPECT_EQ(DUX4F_BANENTRY_SIZE(8), 24u);
	EXPECT_EQ(DUX4F_BANENTRY_SIZE(9), 32u);
	EXPECT_EQ(DUX4F_BANENTRY_SIZE(0), 16u);
}

TEST(Chksum, StreamingMatchesOneShot)
{
	std::vector<uint8_t> buf(1000);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = static_cast<uint8_t>(i * 7);
	dux4l_xxh3_state st;
	// Starts the uninitialised state and feeds the first piece in one call; a plain update needs a
	// reset before it, as below.
	DUX4L_xxh3_zero_update(&st, buf.data(), 300);
	DUX4L_xxh3_update(&st, buf.data() + 300, 700);
	EXPECT_EQ(DUX4L_xxh3_digest(&st), DUX4L_xxh3(buf.data(), buf.size()));
	DUX4L_xxh3_reset(&st);
	DUX4L_xxh3_update(&st, buf.data(), buf.size());
	EXPECT_EQ(DUX4L_xxh3_digest(&st), XXH3_64bits(buf.data(), buf.size()));
}

TEST(Chksum, FormatSizesAndOffsets)
{
	// These numbers are the on-disk format. A field moved or resized would make existing files
	// unreadable even if the code still agreed with itself.
	EXPECT_EQ(sizeof(dux4f_book_header), 888u);
	EXPECT_EQ(offsetof(dux4f_book_header, store), 96u);
	EXPECT_EQ(offsetof(dux4f_book_header, n_sections), 224u);
	EXPECT_EQ(offsetof(dux4f_book_header, section), 232u);
	EXPECT_EQ(offsetof(dux4f_book_header, maxslots), 872u);
	EXPECT_EQ(offsetof(dux4f_book_section, secdata), 8u);
	EXPECT_EQ(offsetof(dux4f_book_section, offset), 24u);
	EXPECT_EQ(sizeof(dux4f_store_header), 96u);
	EXPECT_EQ(offsetof(dux4f_store_header, maintenance), 64u);
	EXPECT_EQ(offsetof(dux4f_store_header, chksum_algo), 68u);
	EXPECT_EQ(offsetof(dux4f_store_header, book_unique), 80u);
	EXPECT_EQ(sizeof(dux4f_banfile_header), 104u);
	EXPECT_EQ(offsetof(dux4f_banfile_header, salt), 80u);
	EXPECT_EQ(offsetof(dux4f_banfile_header, ban_format), 88u);
	EXPECT_EQ(sizeof(dux4f_slotjrn_checkpoint), 24u);
	EXPECT_EQ(sizeof(dux4f_banjrn_entry), 16u);
}

}  // namespace
