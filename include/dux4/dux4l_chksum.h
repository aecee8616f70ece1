/*
 * On-disk checksums. Every writer and reader of a DUX4 structure goes through these so
 * that they agree byte for byte.
 *
 *   headers      XXH3-64 of all header bytes before the checksum field, unsalted
 *   records      XXH3-64 of the record bytes after its 8-byte checksum field, then the
 *                record's sequence number where it has one, then a 64-bit salt drawn
 *                when the book or ban file was created (a record copied from another
 *                book fails its check)
 *   store data   one value per allocation with the store header's algorithm; never 0
 *
 * XXH3-64 is xxHash's XXH3 64-bit hash with seed 0 and the default secret. Sequence
 * numbers and salts are hashed as they lie in memory (native byte order).
 */
#ifndef DUX4_DUX4L_CHKSUM_H
#define DUX4_DUX4L_CHKSUM_H

#include <stddef.h>
#include <stdint.h>

#include "dux4/dux4f_banfile.h"
#include "dux4/dux4f_banjrn.h"
#include "dux4/dux4f_book.h"
#include "dux4/dux4f_store.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* A 168-byte slot of a book's tables; its forms are declared with the slot format. */
typedef union dux4f_slot dux4f_slot;

/* Streaming state of the hash, in caller memory. */
typedef struct dux4l_xxh3_state {
	unsigned char opaque[576];
} __attribute__((aligned(64))) dux4l_xxh3_state;

/* Name of the implementation in use: "generic". */
ZT_API const char *DUX4L_xxhash_variant(void);
ZT_API uint64_t DUX4L_xxh3(const void *ptr, size_t len);
ZT_API void DUX4L_xxh3_reset(dux4l_xxh3_state *state);
/* Reset, then update. */
ZT_API void DUX4L_xxh3_zero_update(dux4l_xxh3_state *state, const void *ptr, size_t len);
ZT_API void DUX4L_xxh3_update(dux4l_xxh3_state *state, const void *ptr, size_t len);
ZT_API uint64_t DUX4L_xxh3_digest(const dux4l_xxh3_state *state);
/* Bytes 8..167 of the slot, then the salt. */
ZT_API uint64_t DUX4L_xxh3_slot(const dux4f_slot *slot, uint64_t salt);
/* Bytes 8..167 of the slot, then the journal sequence number, then the salt. */
ZT_API uint64_t DUX4L_xxh3_slotjrn(const dux4f_slot *slot, uint64_t seq, uint64_t salt);

/* Header checksums: bytes 0..879, 0..87 and 0..95. */
ZT_API uint64_t DUX4F_bookhdr_chksum(const dux4f_book_header *hdr);
ZT_API uint64_t DUX4F_storehdr_chksum(const dux4f_store_header *hdr);
ZT_API uint64_t DUX4F_banfile_chksum(const dux4f_banfile_header *hdr);

/* Salted record checksums; the record's own checksum field is never covered. */
ZT_API uint64_t DUX4F_slot_chksum(const dux4f_slot *slot, uint64_t salt);
ZT_API uint64_t DUX4F_slotjrn_chksum(const dux4f_slot *slot, uint64_t seq, uint64_t salt);
/* Bytes 8..23 of the record (seq, maxslotsused, padding), then the salt. */
ZT_API uint64_t DUX4F_slotjrn_cpoint_chksum(const dux4f_slotjrn_checkpoint *cp, uint64_t salt);
/* seq_tail, then the salt. */
ZT_API uint64_t DUX4F_banjrn_tail_chksum(const dux4f_banjrn_tail *tail, uint64_t salt);
/* Bytes 8..15 of the head, the len data bytes after it, then the salt.
 * Precondition: the len data bytes follow the head in memory. */
ZT_API uint64_t DUX4F_banjrn_entry_chksum(const dux4f_banjrn_entry *entry, uint64_t salt);

/* Store data checksum of len_by4k * 4096 bytes with algorithm 0..3 (DUX4F_STORE_CHKSUM_*);
 * a result of 0 is returned as 1. Preconditions: ptr != NULL, len_by4k > 0, a known
 * algorithm. */
ZT_API uint64_t DUX4F_store_chksum(unsigned algo, const void *ptr, size_t len_by4k);

/* Known-answer self-test of the slot, journal slot and store algorithms; a mismatch is an
 * assertion failure naming the expected value. */
ZT_API void DUX4L_chksum_sanitycheck(void);

ZT_END_DECLS

#endif
