/*
 * Book file format: the persisted object index of one engine instance.
 *
 * File layout (every boundary a multiple of DUX4F_PAGE):
 *
 *   header page            0                4096, the header then zero bytes
 *   ban journal section    4096             B: banjournal_size rounded down to 4096,
 *                                           at least DUX4F_BOOK_BANJRN_MIN, at most
 *                                           DUX4F_BANJRN_MAX_LEN (optional)
 *   slot journal section   after the above  8192 (two checkpoint pages) + D
 *   quick slot section     after the above  4096 x Q (512 quick slots a page)
 *   slot table section     after the above  4096 x S (24 slots a page)
 *   end of file = filesize
 *
 * dux4f_book_header (888 bytes at offset 0, native byte order):
 *
 *   offset  size  field
 *        0    32  idstring       "DUX4 BOOK", NUL-padded
 *       32     4  byteorder      0x12345678
 *       36     4  version        4022
 *       40     4  version_minor  1 (0 in older files, upgraded on open)
 *       44     4  padding        0
 *       48     8  headsize       4096
 *       56     8  filesize       end of the slot table section
 *       64     4  maintenance    0; neither set nor checked by the library
 *       68     4  padding        0
 *       72     8  unique         random non-zero identity of the book
 *       80     8  table_salt     non-zero salt of the slot table checksums
 *       88     8  journal_salt   non-zero salt of journal slots, checkpoint records and
 *                                the book's ban journal
 *       96   128  store[16]      store_unique of each registered store, 0 = free entry
 *      224     4  n_sections     descriptors in use
 *      228     4  unused         0
 *      232   640  section[16]    dux4f_book_section, 40 bytes each
 *      872     8  maxslots       slots of the book
 *      880     8  chksum         XXH3-64 of bytes 0..879
 *
 * dux4f_book_section (40 bytes):
 *
 *        0     2  type           dux4f_book_section_e; 0 = descriptor unused
 *        2     2  unused1        0
 *        4     4  unused2        0
 *        8    16  secdata        by type:
 *                                  BANJOURNAL   u32 ban_format 1, u32 ban_format_minor 0,
 *                                               8 zero bytes
 *                                  SLOTJOURNAL  u64 n_slots, u64 checkpoint_seqdelta
 *                                               (= n_slots / 2)
 *                                  QSLOTS       u64 n_slots, 8 zero bytes
 *                                  SLOTS        u64 n_slots, 8 zero bytes
 *       24     8  offset         byte offset of the section in the file
 *       32     8  size           byte length of the section
 *
 * Slot journal section: checkpoint page 0 at section offset 0, page 1 at 4096, then the
 * journal pages. A checkpoint page (dux4f_slotjrn_cp_page, 4096 bytes) holds a
 * dux4f_slotjrn_checkpoint (24 bytes) at its start and zero bytes after it:
 *
 *        0     8  chksum         salted checksum of bytes 8..23 with journal_salt
 *        8     8  seq            journal sequence number the checkpoint covers
 *       16     4  maxslotsused   one more than the highest slot index in use
 *       20     4  padding        0
 *
 * A new book has page 0 = {valid checksum, seq 0, maxslotsused 0} and page 1 all zero
 * (its checksum 0 does not match, so it is invalid).
 */
#ifndef DUX4_DUX4F_BOOK_H
#define DUX4_DUX4F_BOOK_H

#include <stdint.h>

#include "dux4/dux4f_common.h"

#define DUX4F_BOOK_IDSTRING "DUX4 BOOK"
#define DUX4F_BOOK_VERSION 4022u
#define DUX4F_BOOK_VERSION_MINOR 1u
#define DUX4F_BOOK_MAX_STORES 16
#define DUX4F_BOOK_MAX_SECTIONS 16
/* Smallest ban journal section: two tail pages and one ring page. */
#define DUX4F_BOOK_BANJRN_MIN 12288u
#define DUX4F_BOOK_BAN_FORMAT 1u
#define DUX4F_BOOK_BAN_FORMAT_MINOR 0u
#define DUX4F_SLOTJRN_CHECKPOINTS 2
#define DUX4F_SLOTS_PER_PAGE 24u
#define DUX4F_QSLOTS_PER_PAGE 512u
/* Caps of the layout: slot table pages, quick slot table pages, slots. */
#define DUX4F_BOOK_MAX_SLOT_PAGES 9942054u
#define DUX4F_BOOK_MAX_QSLOT_PAGES 466034u
#define DUX4F_BOOK_MAX_SLOTS 238609294u

typedef enum dux4f_book_section_e {
	DUX4F_BOOK_SECTION__NONE = 0,
	DUX4F_BOOK_SECTION_BANJOURNAL = 1,
	DUX4F_BOOK_SECTION_SLOTJOURNAL = 2,
	DUX4F_BOOK_SECTION_QSLOTS = 3,
	DUX4F_BOOK_SECTION_SLOTS = 4,
	DUX4F_BOOK_SECTION__MAX = 5
} dux4f_book_section_e;

typedef union dux4f_book_section_data {
	struct {
		uint32_t ban_format;
		uint32_t ban_format_minor;
		uint64_t unused;
	} banjournal;
	struct {
		uint64_t n_slots;
		uint64_t checkpoint_seqdelta;
	} slotjournal;
	struct {
		uint64_t n_slots;
		uint64_t unused;
	} qslots;
	struct {
		uint64_t n_slots;
		uint64_t unused;
	} slots;
	uint8_t raw[16];
} dux4f_book_section_data;

typedef struct dux4f_book_section {
	uint16_t type; /* dux4f_book_section_e */
	uint16_t unused1;
	uint32_t unused2;
	dux4f_book_section_data secdata;
	uint64_t offset;
	uint64_t size;
} dux4f_book_section;

typedef struct dux4f_book_store {
	uint64_t store_unique;
} dux4f_book_store;

typedef struct dux4f_book_header {
	char idstring[DUX4F_IDSTRING_LEN];
	uint32_t byteorder;
	uint32_t version;
	uint32_t version_minor;
	uint32_t padding1;
	uint64_t headsize;
	uint64_t filesize;
	uint32_t maintenance;
	uint32_t padding2;
	uint64_t unique;
	uint64_t table_salt;
	uint64_t journal_salt;
	dux4f_book_store store[DUX4F_BOOK_MAX_STORES];
	uint32_t n_sections;
	uint32_t unused;
	dux4f_book_section section[DUX4F_BOOK_MAX_SECTIONS];
	uint64_t maxslots;
	uint64_t chksum;
} dux4f_book_header;

typedef struct dux4f_slotjrn_checkpoint {
	uint64_t chksum;
	uint64_t seq;
	uint32_t maxslotsused;
	uint32_t padding;
} dux4f_slotjrn_checkpoint;

typedef struct dux4f_slotjrn_cp_page {
	dux4f_slotjrn_checkpoint cp;
	uint8_t zero[DUX4F_PAGE - sizeof(dux4f_slotjrn_checkpoint)];
} dux4f_slotjrn_cp_page;

typedef struct dux4f_slotjrn_cp_pages {
	dux4f_slotjrn_cp_page page[DUX4F_SLOTJRN_CHECKPOINTS];
} dux4f_slotjrn_cp_pages;

DUX4F_STATIC_ASSERT(sizeof(dux4f_book_section_data) == 16, "section data is 16 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_book_section) == 40, "section descriptor is 40 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_book_header) == 888, "book header is 888 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_slotjrn_checkpoint) == 24, "checkpoint record is 24 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_slotjrn_cp_page) == DUX4F_PAGE, "checkpoint page is a page");

#endif
