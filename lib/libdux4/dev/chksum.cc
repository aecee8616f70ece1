// On-disk checksums: XXH3-64 for headers and salted records, the four store algorithms
// for object data, and the known-answer self-test.
#include "chksum.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <isa-l/crc.h>
#include <isa-l/crc64.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "zeltrop/zas.h"

// The public state type is opaque storage in which the xxHash state is built in place, so it must
// be at least as large and as strictly aligned.
static_assert(sizeof(XXH3_state_t) <= sizeof(dux4l_xxh3_state));
static_assert(alignof(XXH3_state_t) <= alignof(dux4l_xxh3_state));
// These offsets set how many leading bytes each header checksum covers. Moving a field would
// change the result for files already on disk, so it stops the build instead.
static_assert(offsetof(dux4f_book_header, chksum) == 880);
static_assert(offsetof(dux4f_store_header, chksum) == 88);
static_assert(offsetof(dux4f_banfile_header, chksum) == 96);

namespace {

// The cast relies on the size and alignment asserts above.
XXH3_state_t *xxh3_state(dux4l_xxh3_state *state)
{
	return reinterpret_cast<XXH3_state_t *>(state->opaque);
}

const XXH3_state_t *xxh3_state(const dux4l_xxh3_state *state)
{
	return reinterpret_cast<const XXH3_state_t *>(state->opaque);
}

uint64_t dux4l_xxh3_oneshot_generic(const void *ptr, size_t len)
{
	return XXH3_64bits(ptr, len);
}

void dux4l_xxh3_reset_generic(dux4l_xxh3_state *state)
{
	(void)XXH3_64bits_reset(xxh3_state(state));
}

void dux4l_xxh3_update_generic(dux4l_xxh3_state *state, const void *ptr, size_t len)
{
	(void)XXH3_64bits_update(xxh3_state(state), ptr, len);
}

// Starts a new hash and feeds the first piece in one call, so the state needs no reset beforehand.
void dux4l_xxh3_zero_update_generic(dux4l_xxh3_state *state, const void *ptr, size_t len)
{
	dux4l_xxh3_reset_generic(state);
	dux4l_xxh3_update_generic(state, ptr, len);
}

// Leaves the state unchanged, so more data may be added after taking a digest.
uint64_t dux4l_xxh3_digest_generic(const dux4l_xxh3_state *state)
{
	return XXH3_64bits_digest(xxh3_state(state));
}

// Hashes `len` bytes of a record after its checksum field, then each extra word.
template <typename... Words>
uint64_t salted(const void *record, size_t len, Words... words)
{
	dux4l_xxh3_state state;
	// Skips the first 8 bytes, where the record keeps the checksum itself. Callers therefore pass
	// the record size less 8.
	dux4l_xxh3_zero_update_generic(&state, static_cast<const uint8_t *>(record) + 8, len);
	(dux4l_xxh3_update_generic(&state, &words, sizeof words), ...);
	// The words enter the hash in argument order and native byte order; swapping two of them at a
	// call changes the result.
	return dux4l_xxh3_digest_generic(&state);
}

// Hashes 168 - 8 = 160 bytes of the slot and then the 8 bytes of salt.
uint64_t dux4l_xxh3_slot_generic(const dux4f_slot *slot, uint64_t salt)
{
	return salted(slot, kDux4SlotBytes - 8, salt);
}

// Mixing in the sequence number ties the checksum to one journal position: a slot left from an
// earlier lap of the ring does not verify under the new number.
uint64_t dux4l_xxh3_slotjrn_generic(const dux4f_slot *slot, uint64_t seq, uint64_t salt)
{
	return salted(slot, kDux4SlotBytes - 8, seq, salt);
}

}  // namespace

// The initializers follow the member order of dux4l_xxhash_variant. zero_update and update have
// the same type, so the compiler would not notice if they were swapped.
const dux4l_xxhash_variant dux4l_xxhash_generic = {
    "generic",
    dux4l_xxh3_oneshot_generic,
    dux4l_xxh3_reset_generic,
    dux4l_xxh3_zero_update_generic,
    dux4l_xxh3_update_generic,
    dux4l_xxh3_digest_generic,
    dux4l_xxh3_slot_generic,
    dux4l_xxh3_slotjrn_generic,
};

// The DUX4L_xxh3 functions below all call through this pointer.
static const dux4l_xxhash_variant *const dux4l_xxhash = &dux4l_xxhash_generic;

const char *DUX4L_xxhash_variant(void)
{
	return dux4l_xxhash->variant;
}

uint64_t DUX4L_xxh3(const void *ptr, size_t len)
{
	return dux4l_xxhash->oneshot(ptr, len);
}

// Required before the first DUX4L_xxh3_update on a state, unless DUX4L_xxh3_zero_update starts the
// hash.
void DUX4L_xxh3_reset(dux4l_xxh3_state *state)
{
	ZAS_assert(state != NULL);
	dux4l_xxhash->reset(state);
}

void DUX4L_xxh3_zero_update(dux4l_xxh3_state *state, const void *ptr, size_t len)
{
	ZAS_assert(state != NULL);
	dux4l_xxhash->zero_update(state, ptr, len);
}

void DUX4L_xxh3_update(dux4l_xxh3_state *state, const void *ptr, size_t len)
{
	ZAS_assert(state != NULL);
	dux4l_xxhash->update(state, ptr, len);
}

uint64_t DUX4L_xxh3_digest(const dux4l_xxh3_state *state)
{
	ZAS_assert(state != NULL);
	return dux4l_xxhash->digest(state);
}

uint64_t DUX4L_xxh3_slot(const dux4f_slot *slot, uint64_t salt)
{
	return dux4l_xxhash->slot(slot, salt);
}

uint64_t DUX4L_xxh3_slotjrn(const dux4f_slot *slot, uint64_t seq, uint64_t salt)
{
	return dux4l_xxhash->slotjrn(slot, seq, salt);
}

// Covers the 880 bytes ahead of the checksum field. The field is not part of its own input, so it
// need not be cleared first.
uint64_t DUX4F_bookhdr_chksum(const dux4f_book_header *hdr)
{
	return DUX4L_xxh3(hdr, offsetof(dux4f_book_header, chksum));
}

uint64_t DUX4F_storehdr_chksum(const dux4f_store_header *hdr)
{
	return DUX4L_xxh3(hdr, offsetof(dux4f_store_header, chksum));
}

uint64_t DUX4F_banfile_chksum(const dux4f_banfile_header *hdr)
{
	return DUX4L_xxh3(hdr, offsetof(dux4f_banfile_header, chksum));
}

uint64_t DUX4F_slot_chksum(const dux4f_slot *slot, uint64_t salt)
{
	return DUX4L_xxh3_slot(slot, salt);
}

uint64_t DUX4F_slotjrn_chksum(const dux4f_slot *slot, uint64_t seq, uint64_t salt)
{
	return DUX4L_xxh3_slotjrn(slot, seq, salt);
}

uint64_t DUX4F_slotjrn_cpoint_chksum(const dux4f_slotjrn_checkpoint *cp, uint64_t salt)
{
	return salted(cp, sizeof *cp - 8, salt);
}

uint64_t DUX4F_banjrn_tail_chksum(const dux4f_banjrn_tail *tail, uint64_t salt)
{
	return salted(tail, sizeof *tail - 8, salt);
}

// Covers the rest of the fixed part plus entry->len bytes of payload directly behind it. The
// length must be set before the call, and that many bytes must be readable.
uint64_t DUX4F_banjrn_entry_chksum(const dux4f_banjrn_entry *entry, uint64_t salt)
{
	return salted(entry, sizeof *entry - 8 + entry->len, salt);
}

// The length counts pages, not bytes, and must not be 0. The 32-bit algorithms return their value
// widened to 64 bits. A computed 0 is returned as 1, so those two sums cannot be told apart.
uint64_t DUX4F_store_chksum(unsigned algo, const void *ptr, size_t len_by4k)
{
	ZAS_assert(ptr != NULL);
	ZAS_assert(len_by4k > 0);
	const size_t len = len_by4k * DUX4F_PAGE;
	const auto *p = static_cast<const unsigned char *>(ptr);
	uint64_t sum = 0;

	switch (algo) {
	case DUX4F_STORE_CHKSUM_XXH3: sum = DUX4L_xxh3(p, len); break;
	case DUX4F_STORE_CHKSUM_CRC64: sum = crc64_ecma_norm(0, p, len); break;
	case DUX4F_STORE_CHKSUM_CRC32: sum = crc32_gzip_refl(0, p, len); break;
	case DUX4F_STORE_CHKSUM_CRC32C: {
		// ISA-L's iSCSI CRC with initial value 0 and no final xor: the stored
		// parameter set, not the usual all-ones one. Its length is an int while an
		// extent reaches 4 GiB; without a final xor the CRC carries over from one
		// piece to the next.
		constexpr size_t kPiece = size_t{1} << 30;
		uint32_t crc = 0;
		// A 4 GiB extent takes four passes of 1 GiB, each of which fits an int. The last pass is
		// shorter when the length is not a multiple of the piece.
		for (size_t done = 0; done < len; done += kPiece) {
			const size_t n = std::min(len - done, kPiece);
			crc = crc32_iscsi(const_cast<unsigned char *>(p + done),
					  static_cast<int>(n), crc);
		}
		sum = crc;
		break;
	}
	default: ZAS_wrong("Invalid store chksum algorithm");
	}
	// 0 marks "no checksum" to readers of an allocation.
	return sum == 0 ? 1 : sum;
}

// Panics with the failed comparison as text. The do-while form makes the macro a single statement,
// so it also works in an unbraced if.
#define CHKSUM_EXPECT(got, want)                                                                   \
	do {                                                                                       \
		if ((got) != (want))                                                               \
			ZAS_Fail(__func__, ZAS_FILE, __LINE__, "(" #got ") == " #want,             \
				 ZAS_ASSERT);                                                      \
	} while (0)

// Compares each algorithm with a fixed answer for a page of 0xaa bytes and panics on a difference,
// since a library that computes other values could not verify data already stored. One page stays
// within a single CRC32C piece.
void DUX4L_chksum_sanitycheck(void)
{
	void *buf = aligned_alloc(DUX4F_PAGE, DUX4F_PAGE);
	ZAS_assert(buf != NULL);
	memset(buf, 0xaa, DUX4F_PAGE);
	// The slot checks use only the first 168 bytes of the page.
	const auto *slot = static_cast<const dux4f_slot *>(buf);

	CHKSUM_EXPECT(DUX4F_slot_chksum(slot, 0x55), 0x5C0E14F38B428B77ull);
	CHKSUM_EXPECT(DUX4F_slotjrn_chksum(slot, 0x55, 0x44), 0xBF86F29ACA87DEA2ull);
	CHKSUM_EXPECT(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_XXH3, buf, 1), 0xB7C7CE22AC58DDB7ull);
	CHKSUM_EXPECT(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC32, buf, 1), 0x55BCB83Cull);
	CHKSUM_EXPECT(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC32C, buf, 1), 0xD62F2AECull);
	CHKSUM_EXPECT(DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC64, buf, 1), 0x10BAD9BDD6153E22ull);
	free(buf);
}
