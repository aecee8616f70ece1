/*
 * Slot format: the 168-byte slots of a book's slot table and slot journal, the 8-byte quick
 * slots, and how both are packed into 512-byte bricks and 4096-byte pages. Memory and disk
 * share the layout: a page of the in-memory table is written to the book byte for byte.
 *
 * Slot header (bytes 0..15 of every form):
 *
 *   offset  size  field
 *        0     8  chksum      table: DUX4F_slot_chksum of bytes 8..167 with table_salt, 0 while
 *                             not journalled; journal: DUX4F_slotjrn_chksum with the journal
 *                             sequence number and journal_salt
 *        8     4  chain_next  next slot of the chain, DUX4F_SLOTCHAIN_END at the end; 0 in
 *                             freelist and quickupdate slots
 *       12     4  type:4      bits 0..3: dux4f_slot_type_e
 *                  idx:28     bits 4..31: the slot's own table index (0 in journal-only forms)
 *
 * Object head slot (OBJ):                    Continuation slot (CONT):
 *       16    32  hash                             16     4  objidx (head slot)
 *       48     8  zxid                             20     2  unused
 *       56     8  t_origin  double                 22     1  bits 4..7 n_qtag
 *       64     4  ttl       float                  23     1  bits 0..3 n_extra, 4..7 n_alloc
 *       68     4  grace     float                  24   144  contdata[9]
 *       72     4  keep      float
 *       76     4  meta_len                   Vary slot (VARYLIB, VARYCONT):
 *       80     8  body_len                         16     4  varylib_idx (VARYLIB) or
 *       88     8  vary_val                                   varycont_chainfirst (VARYCONT)
 *       96     4  vary_slotidx                     20     1  len, 1..147
 *      100     1  flags: bit 0 finished,           21   147  data
 *                        1 sliced, 2 slice
 *      101     1  bits 0..3 store_id, 4..7 n_qtag
 *      102     1  bits 0..3 n_extra, 4..7 n_alloc
 *      103     1  unused
 *      104    64  objdata[4]
 *
 * Freelist journal slot (FREELIST):          Quickupdate journal slot (QUICKUPDATE):
 *       16     1  entries, 1..37                   16     1  entries, 1..12
 *       17     3  unused                           17     7  unused
 *       20   148  slots[37]                        24    48  slots[12]
 *                                                  72    96  t_ban[12] double
 *
 * Data entry (16 bytes): alloc = extent word (bits 0..43 off_by4k, 44..63 size_by4k) and the
 * store checksum; qtag = 16 hash bytes; extra = type, len (in the first entry of an extra),
 * 14 value bytes.
 *
 * Packing: a brick is 512 bytes, three slots at 0, 168 and 336 (bytes 504..511 unused) or 64
 * quick slots; a page is 8 bricks, 24 slots or 512 quick slots. Slot i lies at table offset
 * (i / 3) * 512 + (i % 3) * 168, quick slot i at i * 8; journal position p at section offset
 * 8192 + (p / 3) * 512 + (p % 3) * 168, after the two checkpoint pages.
 *
 * Data entries of an object, along its chain: qtags first (filling the head, then whole CONT
 * slots), then extras (a run of entries of one type, at most two slots), then allocations in
 * object order (size_by4k > 0). Per slot: n_qtag + n_extra + n_alloc <= 4 (OBJ) or 9 (CONT).
 */
#ifndef DUX4_DUX4F_SLOT_H
#define DUX4_DUX4F_SLOT_H

#include <stdint.h>

#include "dux4/dux4f_book.h"
#include "dux4/dux4f_common.h"

#define DUX4F_SLOT_SIZE 168
#define DUX4F_SLOTS_PER_BRICK 3
#define DUX4F_QSLOTS_PER_BRICK 64
#define DUX4F_BRICK 512

#define DUX4F_SLOTCHAIN_END 0xffffffffu
#define DUX4F_VARYIDX_NOVARY 0xffffffffu
#define DUX4F_VARYIDX_MAXIDX 0xfffffffeu
#define DUX4F_SLOT_IDX_BITS 28
#define DUX4F_OBJ_DATA_MAX 4
#define DUX4F_CONT_DATA_MAX 9
#define DUX4F_FREELIST_SLOT_MAX 37
#define DUX4F_QUICKUPDATE_SIZE 12
#define DUX4F_VARY_DATA_MAX 147
#define DUX4F_EXTRA_ENTRY_BYTES 14
#define DUX4F_EXTRA_MAXLEN 126
#define DUX4F_OBJEXTRA_TYPE_MAX 254
#define DUX4F_OBJ_HASH_LEN 32
#define DUX4F_QTAG_LEN 16
#define DUX4L_EXTRASET_N 2
#define DUX4L_EXT_FREE_OFF_MAX 0xfffff
#define DUX4F_EXT_OFF_MAX 0xfffffffffffULL /* 2^44 - 1 */
#define DUX4F_EXT_SIZE_MAX 0xfffffu        /* 2^20 - 1 */

/* Journal positions start after the two checkpoint pages. */
#define DUX4F_SLOTJRN_BRICKS_OFF (2 * DUX4F_PAGE)

typedef enum dux4f_slot_type_e {
	DUX4F_SLOT_FREE = 0,
	DUX4F_SLOT_FREELIST = 1,
	DUX4F_SLOT_QUICKUPDATE = 2,
	DUX4F_SLOT_OBJ = 3,
	DUX4F_SLOT_CONT = 4,
	DUX4F_SLOT_VARYLIB = 5,
	DUX4F_SLOT_VARYCONT = 6
} dux4f_slot_type_e;

typedef struct dux4f_slothdr {
	uint64_t chksum;
	uint32_t chain_next;
	uint32_t type : 4;
	uint32_t idx : DUX4F_SLOT_IDX_BITS;
} dux4f_slothdr;

typedef struct dux4f_ext {
	uint64_t off_by4k : 44;
	uint64_t size_by4k : 20;
} dux4f_ext;

typedef struct dux4f_alloc {
	dux4f_ext ext;
	uint64_t store_chksum;
} dux4f_alloc;

typedef struct dux4f_qtag {
	union {
		uint8_t bytes[DUX4F_QTAG_LEN];
		uint64_t uint64[2];
	} hash;
} dux4f_qtag;

typedef struct dux4f_extra {
	uint8_t type;
	uint8_t len;
	uint8_t bytes[DUX4F_EXTRA_ENTRY_BYTES];
} dux4f_extra;

typedef union dux4f_objdata {
	dux4f_alloc alloc;
	dux4f_qtag qtag;
	dux4f_extra extra;
} dux4f_objdata;

typedef struct dux4f_obj {
	dux4f_slothdr hdr;
	uint8_t hash[DUX4F_OBJ_HASH_LEN];
	uint64_t zxid;
	double t_origin;
	float ttl;
	float grace;
	float keep;
	uint32_t meta_len;
	uint64_t body_len;
	uint64_t vary_val;
	uint32_t vary_slotidx;
	uint8_t f_finished : 1;
	uint8_t f_sliced : 1;
	uint8_t f_slice : 1;
	uint8_t f_unused : 5;
	uint8_t store_id : 4;
	uint8_t n_qtag : 4;
	uint8_t n_extra : 4;
	uint8_t n_alloc : 4;
	uint8_t unused;
	dux4f_objdata objdata[DUX4F_OBJ_DATA_MAX];
} dux4f_obj;

typedef struct dux4f_cont {
	dux4f_slothdr hdr;
	uint32_t objidx;
	uint16_t unused;
	uint8_t unused2 : 4;
	uint8_t n_qtag : 4;
	uint8_t n_extra : 4;
	uint8_t n_alloc : 4;
	dux4f_objdata contdata[DUX4F_CONT_DATA_MAX];
} dux4f_cont;

/* VARYLIB and VARYCONT slots. */
typedef struct dux4f_varylib {
	dux4f_slothdr hdr;
	union {
		uint32_t varylib_idx;         /* VARYLIB: the vary library entry */
		uint32_t varycont_chainfirst; /* VARYCONT: the chain's VARYLIB slot */
	};
	uint8_t len;
	uint8_t data[DUX4F_VARY_DATA_MAX];
} dux4f_varylib;

typedef struct dux4f_freelist {
	dux4f_slothdr hdr;
	uint8_t entries;
	uint8_t unused;
	uint16_t unused2;
	uint32_t slots[DUX4F_FREELIST_SLOT_MAX];
} dux4f_freelist;

typedef struct dux4f_quickupdate {
	dux4f_slothdr hdr;
	uint8_t entries;
	uint8_t unused;
	uint16_t unused2;
	uint32_t unused3;
	uint32_t slots[DUX4F_QUICKUPDATE_SIZE];
	double t_ban[DUX4F_QUICKUPDATE_SIZE];
} dux4f_quickupdate;

union dux4f_slot {
	dux4f_slothdr hdr;
	dux4f_obj obj;
	dux4f_cont cont;
	dux4f_varylib varylib;
	dux4f_freelist freelist;
	dux4f_quickupdate quickupdate;
	uint8_t padding[DUX4F_SLOT_SIZE];
};
typedef union dux4f_slot dux4f_slot;

typedef struct dux4f_qslot {
	double t_ban;
} dux4f_qslot;

typedef struct dux4f_slot_brick {
	union dux4f_slot slots[DUX4F_SLOTS_PER_BRICK];
	uint8_t unused[DUX4F_BRICK - DUX4F_SLOTS_PER_BRICK * DUX4F_SLOT_SIZE];
} dux4f_slot_brick;

typedef struct dux4f_qslot_brick {
	dux4f_qslot qslots[DUX4F_QSLOTS_PER_BRICK];
} dux4f_qslot_brick;

/* The journal section: two checkpoint pages, then the ring of journal slots in bricks
 * (n_slots / 3 of them, reached with dux4f_slotjrn_bricks). */
typedef struct dux4f_slotjrn_layout {
	dux4f_slotjrn_cp_pages checkpoints;
} dux4f_slotjrn_layout;

static inline dux4f_slot_brick *dux4f_slotjrn_bricks(dux4f_slotjrn_layout *layout)
{
	return (dux4f_slot_brick *)(layout + 1);
}

/* Byte offset of slot i in the slot table (and of journal position i in the ring). */
static inline uint64_t dux4f_slot_offset(uint64_t i)
{
	return (i / DUX4F_SLOTS_PER_BRICK) * DUX4F_BRICK +
	       (i % DUX4F_SLOTS_PER_BRICK) * DUX4F_SLOT_SIZE;
}

/* Entry count of a slot: n_qtag + n_extra + n_alloc. */
static inline unsigned dux4f_objdata_n(const dux4f_obj *obj)
{
	return (unsigned)obj->n_qtag + obj->n_extra + obj->n_alloc;
}

static inline unsigned dux4f_contdata_n(const dux4f_cont *cont)
{
	return (unsigned)cont->n_qtag + cont->n_extra + cont->n_alloc;
}

DUX4F_STATIC_ASSERT(sizeof(dux4f_slothdr) == 16, "slot header is 16 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_ext) == 8, "extent is one u64");
DUX4F_STATIC_ASSERT(sizeof(dux4f_objdata) == 16, "data entry is 16 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_obj) == DUX4F_SLOT_SIZE, "OBJ slot is 168 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_cont) == DUX4F_SLOT_SIZE, "CONT slot is 168 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_varylib) == DUX4F_SLOT_SIZE, "vary slot is 168 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_freelist) == DUX4F_SLOT_SIZE, "freelist slot is 168 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_quickupdate) == DUX4F_SLOT_SIZE, "quickupdate is 168 bytes");
DUX4F_STATIC_ASSERT(sizeof(union dux4f_slot) == DUX4F_SLOT_SIZE, "slot is 168 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_slot_brick) == DUX4F_BRICK, "slot brick is 512 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_qslot_brick) == DUX4F_BRICK, "quick slot brick is 512 bytes");
DUX4F_STATIC_ASSERT(sizeof(dux4f_slotjrn_layout) == 2 * DUX4F_PAGE, "ring after two pages");
DUX4F_STATIC_ASSERT(DUX4F_SLOTS_PER_PAGE == 8 * DUX4F_SLOTS_PER_BRICK, "24 slots a page");
DUX4F_STATIC_ASSERT(DUX4F_QSLOTS_PER_PAGE == 8 * DUX4F_QSLOTS_PER_BRICK, "512 quick slots a page");
DUX4F_STATIC_ASSERT(DUX4F_EXTRA_MAXLEN == DUX4F_CONT_DATA_MAX * DUX4F_EXTRA_ENTRY_BYTES,
		    "an extra spans at most nine entries");
DUX4F_STATIC_ASSERT(__builtin_offsetof(dux4f_obj, vary_slotidx) == 96, "vary_slotidx at 96");
DUX4F_STATIC_ASSERT(__builtin_offsetof(dux4f_obj, objdata) == 104, "objdata at 104");
DUX4F_STATIC_ASSERT(__builtin_offsetof(dux4f_cont, contdata) == 24, "contdata at 24");
DUX4F_STATIC_ASSERT(__builtin_offsetof(dux4f_varylib, data) == 21, "vary data at 21");
DUX4F_STATIC_ASSERT(__builtin_offsetof(dux4f_freelist, slots) == 20, "freelist slots at 20");
DUX4F_STATIC_ASSERT(__builtin_offsetof(dux4f_quickupdate, t_ban) == 72, "t_ban at 72");

#endif
