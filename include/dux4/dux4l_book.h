/*
 * Book headers and the open book device.
 *
 * A book file is created exclusively, fully allocated, with its header written and
 * synced last, and removed again when any creation step fails. An open book holds
 * duplicates of the file's locked buffered descriptor and of its O_DIRECT descriptor, a
 * checked copy of the header, a private copy of its configuration and its counters.
 *
 * Routines taking a book require a book opened here (NULL or a wrong magic is an
 * assertion failure). Messages are MSG_ERR unless stated.
 */
#ifndef DUX4_DUX4L_BOOK_H
#define DUX4_DUX4L_BOOK_H

#include <stdint.h>
#include <sys/types.h>

#include "dux4/dux4f_book.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

struct dux4l_slotmachine;
struct dux4l_banjrn;

#define DUX4L_BOOK_MAGIC 0x4a3e8ce9u

/* Per book. */
typedef struct ZSC_dux4_book {
	/* book device */
	uint64_t c_io_read_bytes;
	/* slot supply and journal */
	uint64_t g_slots_used;
	uint64_t g_slots_unused;
	uint64_t c_freeslot_queued;
	uint64_t g_freeslot_queue;
	uint64_t c_submitslot_queued;
	uint64_t g_submitslot_queue;
	uint64_t c_io_write_bytes; /* journal bytes + slot table bytes */
	uint64_t c_io_write_journal_bytes;
	uint64_t c_io_write_journal_slots;
	uint64_t c_io_write_journal_slots_padding;
	/* checkpoints */
	uint64_t c_checkpoint;
	uint64_t g_dirty_blocks;
	uint64_t g_io_write_slot_table;
	uint64_t g_io_write_slot_table_bytes;
	uint64_t c_io_write_slot_table_bytes;
	uint64_t c_io_retried;
	/* objects */
	uint64_t g_objects;
	uint64_t g_unreachable_objects;
	uint64_t g_varyspec;
	/* qtag index */
	uint64_t g_qtag_keys; /* atomic additions with a full barrier */
	uint64_t g_qtag_nodes;
	uint64_t g_qtag_bytes;
	/* liberator */
	uint64_t c_objects_liberated;
	uint64_t c_slot_liberation_failure;
} ZSC_dux4_book;

typedef struct dux4l_book {
	uint32_t magic;
	dux4f_book_header hdr; /* as read; minor version upgraded, stores kept current */
	dux4l_conf_book *conf; /* owned copy */
	ZSC_dux4_book *zsc;    /* the host's set, or a private zero-filled one */
	int owned_zsc;
	int fd;     /* duplicate of the locked buffered descriptor: header I/O */
	int fd_dio; /* duplicate of the O_DIRECT descriptor: checkpoint and table I/O */
	struct dux4l_slotmachine *sm; /* the slot machine running on the book, or NULL */
} dux4l_book;

/* Header operations. */

/* Builds the header of a new book from its configuration: layout, new unique, the given
 * salts (0: a new random one). 0, or -1 after a message on the book's context
 * ("Filesize too small", the ban journal size error). The checksum is left 0. */
ZT_API int DUX4L_bookhdr_init(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
			      dux4f_book_header *hdr, uint64_t table_salt, uint64_t journal_salt);
/* Reads and checks the header: 0, -1 after a message, -2 for a version mismatch. */
ZT_API int DUX4L_bookhdr_read_fd(const dux4l_msg *msg, int fd, dux4f_book_header *hdr);
/* Opens the configured file read-only, reads and checks the header; 0 or -1. */
ZT_API int DUX4L_bookhdr_read(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
			      dux4f_book_header *hdr);
/* Writes the header with a fresh checksum (on a copy) at offset 0, then fsync; 0 or -1. */
ZT_API int DUX4L_bookhdr_write_fd(const dux4l_msg *msg, int fd, const dux4f_book_header *hdr);
/* The descriptor of type 1..4, or NULL. */
ZT_API const dux4f_book_section *DUX4L_bookhdr_find_section(const dux4f_book_header *hdr,
							    dux4f_book_section_e type);
/* 1 when the unique is registered; 0 never is. */
ZT_API int DUX4L_bookhdr_has_store(const dux4f_book_header *hdr, uint64_t store_unique);
/* The store index 0..15, or -1. */
ZT_API int DUX4L_bookhdr_get_storeid(const dux4f_book_header *hdr, uint64_t store_unique);
/* Registers the unique in the first free entry and refreshes the checksum field; the
 * index, or -1 ("Store already exists", "Maximum number of stores reached").
 * Precondition: store_unique != 0. */
ZT_API int DUX4L_bookhdr_add_store(const dux4l_msg *msg, dux4f_book_header *hdr,
				   uint64_t store_unique);
/* Clears the entry and refreshes the checksum field; 0, or -1 ("Store not found").
 * Precondition: store_unique != 0. */
ZT_API int DUX4L_bookhdr_remove_store(const dux4l_msg *msg, dux4f_book_header *hdr,
				      uint64_t store_unique);
/* 1 when both headers describe the same geometry, else 0. */
ZT_API int DUX4L_bookhdr_compare_sizes(const dux4f_book_header *a, const dux4f_book_header *b);
/* Appends a listing of the header, one "name: value" line per field. */
ZT_API void DUX4L_bookhdr_dump(const dux4f_book_header *hdr, zsb *sb);
/* "Ban journal", "Slot journal", "Quickslots" or "Slots". */
ZT_API const char *DUX4L_book_section_name(dux4f_book_section_e type);

/* Book files. */

/* Creates and initialises a new book file; 0 or -1 (errno tells the cause). A salt of 0
 * is replaced by a new random one. An existing file is never touched. */
ZT_API int DUX4L_bookfile_create(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
				 uint64_t table_salt, uint64_t journal_salt);
/* 0 when deleted or absent, else -1. Does not take the file's lock. */
ZT_API int DUX4L_bookfile_delete(const dux4l_msgtarget *target, const dux4l_conf_book *conf);
/* The configured file's descriptor pair (DUX4L_fdset_open). */
ZT_API dux4l_fdset DUX4L_bookfile_open(const dux4l_msgtarget *target, const dux4l_conf_book *conf);
/* Registers a store in a book file that is not open; the store index or -1. */
ZT_API int DUX4L_bookfile_add_store(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
				    uint64_t store_unique);
/* Transfer of checkpoint page 0 or 1 of the slot journal section; the transfer result. */
ZT_API ssize_t DUX4L_bookfile_read_checkpoint_page(int fd, const dux4f_book_header *hdr,
						   unsigned no, dux4f_slotjrn_cp_page *page);
ZT_API ssize_t DUX4L_bookfile_write_checkpoint_page(int fd, const dux4f_book_header *hdr,
						    unsigned no, const dux4f_slotjrn_cp_page *page);

/* The open book. */

/* Validates the configuration, opens the file and the book on it; the book or NULL. */
ZT_API dux4l_book *DUX4L_book_open(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
				   ZSC_dux4_book *zsc);
/* The same on a descriptor pair that stays the caller's. Precondition: both open. */
ZT_API dux4l_book *DUX4L_book_open_fdset(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
					 const dux4l_fdset *set, ZSC_dux4_book *zsc);
/* Precondition: no slot machine runs on the book. Closes, frees, clears *pbook. */
ZT_API void DUX4L_book_close(dux4l_book **pbook);
/* Register or unregister a store in the header on disk; the in-memory header changes
 * only when the write succeeded. The store index (add) or 0 (remove), or -1. */
ZT_API int DUX4L_book_add_store(const dux4l_msgtarget *target, dux4l_book *book,
				uint64_t store_unique);
ZT_API int DUX4L_book_remove_store(const dux4l_msgtarget *target, dux4l_book *book,
				   uint64_t store_unique);
ZT_API uint64_t DUX4L_book_unique(const dux4l_book *book);
ZT_API unsigned DUX4L_book_count_stores(const dux4l_book *book);
ZT_API int DUX4L_book_has_store(const dux4l_book *book, uint64_t store_unique);
ZT_API int DUX4L_book_get_storeid(const dux4l_book *book, uint64_t store_unique);
ZT_API int DUX4L_book_has_banjrn(const dux4l_book *book);
ZT_API void DUX4L_book_copy_header(const dux4l_book *book, dux4f_book_header *hdr);
ZT_API dux4l_msg DUX4L_book_msg(const dux4l_msgtarget *target, const dux4l_book *book);
/* Checkpoint pages through the O_DIRECT descriptor; 0, or -1 when the transfer fails.
 * Preconditions: no is 0 or 1; page is 4096-aligned. The record's checksum is neither
 * checked nor computed here. */
ZT_API int DUX4L_book_read_checkpoint_page(dux4l_book *book, unsigned no,
					   dux4f_slotjrn_cp_page *page);
ZT_API int DUX4L_book_write_checkpoint_page(dux4l_book *book, unsigned no,
					    const dux4f_slotjrn_cp_page *page);
ZT_API int DUX4L_book_read_checkpoint(dux4l_book *book, unsigned no, dux4f_slotjrn_checkpoint *cp);
ZT_API int DUX4L_book_write_checkpoint(dux4l_book *book, unsigned no,
				       const dux4f_slotjrn_checkpoint *cp);
/* Opens the ban journal kept in the book; it keeps the file open and locked until it is
 * closed, even after the book. NULL after "No ban journal section in book" or "Ban
 * journal has bans with incompatible format". */
ZT_API struct dux4l_banjrn *DUX4L_book_banjrn(const dux4l_msgtarget *target, dux4l_book *book,
					      ZSC_dux4_banjrn *zsc);

ZT_END_DECLS

#endif
