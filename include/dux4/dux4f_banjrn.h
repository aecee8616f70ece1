/*
 * Ban journal format: a ring of variable-length, checksummed ban entries behind two
 * alternating tail pages. It lives in a book's ban journal section or in the ban file.
 *
 * Journal area (at a page-aligned file offset, len a multiple of 4096 above 8192):
 *
 *   offset  size          content
 *        0  4096          tail page 0: a dux4f_banjrn_tail, then zero bytes
 *     4096  4096          tail page 1, same form
 *     8192  len - 8192    the ring (jrnlen bytes)
 *
 * dux4f_banjrn_tail (16 bytes):
 *        0     8  chksum     salted checksum of bytes 8..15 with the journal salt
 *        8     8  seq_tail   sequence number of the oldest entry still journalled
 *
 * Sequence numbers are byte counters that only grow and are multiples of 8; the entry
 * with sequence s starts at ring offset s mod jrnlen. The newest valid tail page (the
 * larger seq_tail; page 0 when both are equal) tells where the live entries start. A
 * seq_tail that leaves less than jrnlen before 2^63 is refused: no journal gets there by
 * adding bans, and the sequence arithmetic must never wrap.
 *
 * dux4f_banjrn_entry (16-byte head, then data):
 *        0     8  chksum       salted checksum of bytes 8..15, the len data bytes and
 *                              the salt (the alignment bytes after the data are not
 *                              covered)
 *        8     4  padding:1    bit 0: 1 for a filler entry that closes the ring end
 *                 len:31       bits 1..31: data bytes (the word is len * 2 + padding)
 *       12     4  seq_lowword  low 32 bits of the entry's sequence number
 *       16   len  data         the ban itself (zero bytes in a filler)
 *
 * An entry occupies DUX4F_BANENTRY_SIZE(len) = (len + 23) rounded down to 8 bytes and
 * never crosses the ring end. It is valid when seq_lowword matches, head and data end
 * within the ring, and the checksum matches.
 *
 * The whole area is held in memory, so its length is bounded by DUX4F_BANJRN_MAX_LEN.
 */
#ifndef DUX4_DUX4F_BANJRN_H
#define DUX4_DUX4F_BANJRN_H

#include <stdint.h>

#include "dux4/dux4f_common.h"

#define DUX4F_BANJRN_TAILS 2
/* Ring offset inside the journal area: after the two tail pages. */
#define DUX4F_BANJRN_RING_OFFSET (DUX4F_BANJRN_TAILS * DUX4F_PAGE)
/* The largest journal area (tail pages and ring) a book section or a ban file may hold. */
#define DUX4F_BANJRN_MAX_LEN (1024ull * 1024u * 1024u)
/* A seq_tail above this leaves less than jrnlen before 2^63. */
#define DUX4F_BANJRN_MAX_SEQ_TAIL(jrnlen) ((1ull << 63) - (uint64_t)(jrnlen))
#define DUX4F_BANENTRY_SIZE(len) ((((uint64_t)(len)) + 23u) & ~(uint64_t)7u)

typedef struct dux4f_banjrn_tail {
	uint64_t chksum;
	uint64_t seq_tail;
} dux4f_banjrn_tail;

typedef struct dux4f_banjrn_tail_page {
	dux4f_banjrn_tail tail;
	uint8_t zero[DUX4F_PAGE - sizeof(dux4f_banjrn_tail)];
} dux4f_banjrn_tail_page;

typedef struct dux4f_banjrn_entry {
	uint64_t chksum;
	unsigned padding : 1;
	unsigned len : 31;
	uint32_t seq_lowword;
	/* len data bytes follow */
} dux4f_banjrn_entry;

/* The fixed start of a journal area; the ring follows at DUX4F_BANJRN_RING_OFFSET. */
typedef struct dux4f_banjrn_layout {
	dux4f_banjrn_tail_page tail[DUX4F_BANJRN_TAILS];
} dux4f_banjrn_layout;

DUX4F_STATIC_ASSERT(sizeof(dux4f_banjrn_tail) == 16, "ban journal tail is 16 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_banjrn_tail_page) == DUX4F_PAGE, "tail page is a page");
DUX4F_STATIC_ASSERT(sizeof(dux4f_banjrn_entry) == 16, "ban entry head is 16 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_banjrn_layout) == DUX4F_BANJRN_RING_OFFSET,
		    "journal area starts with two tail pages");

#endif
