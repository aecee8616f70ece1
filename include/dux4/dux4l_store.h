/*
 * Store headers and the open store device. A store file holds the bodies of cached
 * objects of one book; object data is moved by the slot machine through the store's
 * asynchronous I/O wrapper.
 *
 * A store file is created exclusively, fully allocated, with its header written and
 * synced last, and removed again when any creation step fails. Routines taking a store
 * require a store opened here (NULL or a wrong magic is an assertion failure; closing
 * accepts a NULL store). Messages
 * are labelled with the store's configuration and are MSG_ERR unless stated.
 */
#ifndef DUX4_DUX4L_STORE_H
#define DUX4_DUX4L_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "dux4/dux4f_store.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_aio.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

#define DUX4L_STORE_MAGIC 0x7a708207u

/* Per store. */
typedef struct ZSC_dux4_store {
	DUX4L_ZSC_AIO_FIELDS
	/* objects and space */
	uint64_t g_objects;
	uint64_t g_allocations;
	uint64_t g_bytes_used;
	uint64_t g_bytes_unused;
	uint64_t g_slist_usage;
	/* allocator */
	uint64_t c_allocation_success;
	uint64_t c_allocation_success_truncated;
	uint64_t c_allocation_failure;
	uint64_t c_allocation_failure_timeout;
	uint64_t c_allocation_failure_noslot;
	uint64_t g_allocation_queue;
	uint64_t c_allocation_queued;
	/* segments */
	uint64_t c_segment_remap;
	uint64_t c_segment_remap_fail;
	uint64_t c_segment_prune;
	uint64_t c_segment_prune_fail;
	uint64_t c_segment_pruned_objects;
	uint64_t g_mapped_segments;
	/* reserve of mapped free space, by size class */
	uint64_t g_reserve_bytes;
	uint64_t g_reserve_map_usage;
	uint64_t g_reserve_class_0;
	uint64_t g_reserve_class_1;
	uint64_t g_reserve_class_2;
	uint64_t g_reserve_class_3;
	uint64_t g_reserve_class_4;
	uint64_t g_reserve_class_5;
	uint64_t g_reserve_class_6;
	uint64_t g_reserve_class_7;
	uint64_t g_reserve_class_8;
	uint64_t g_reserve_class_9;
	uint64_t g_reserve_class_10;
	uint64_t g_reserve_class_11;
} ZSC_dux4_store;

typedef struct dux4l_store {
	uint32_t magic;
	dux4f_store_header hdr; /* as read, minor version upgraded */
	dux4l_conf_store *conf; /* owned copy */
	ZSC_dux4_store *zsc;    /* the host's set, or a private zero-filled one */
	int owned_zsc;
	int fd;     /* duplicate of the locked buffered descriptor */
	int fd_dio; /* duplicate of the O_DIRECT descriptor, used by the I/O wrapper */
} dux4l_store;

/* What a store tells the slot machine's space allocator about itself. */
typedef struct dux4l_storeinfo {
	uint64_t store_unique;
	uint32_t segments_min;
	uint32_t bigchunk_by4k;   /* reserve_minchunksize / 4096 */
	size_t size_by4k;         /* data area / 4096 */
	size_t reserve_size_by4k; /* at most a tenth of the data area */
	size_t segsize_by4k;
	double remap_threshold;
} dux4l_storeinfo;

/* Builds the header of a new store; 0, or -1 ("Invalid checksum algorithm", "Configured
 * file size too small", "Configured file size too large"). The checksum is left 0. */
ZT_API int DUX4L_storehdr_init(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
			       dux4f_store_header *hdr, uint64_t book_unique);
/* Reads and checks the header: 0, -1 after a message, -2 for a version mismatch. */
ZT_API int DUX4L_storehdr_read_fd(const dux4l_msg *msg, int fd, dux4f_store_header *hdr);
/* Opens the configured file read-only, reads and checks the header; 0 or -1. */
ZT_API int DUX4L_storehdr_read(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
			       dux4f_store_header *hdr);
/* Writes the header with a fresh checksum (on a copy) at offset 0, then fsync; 0 or -1. */
ZT_API int DUX4L_storehdr_write_fd(const dux4l_msg *msg, int fd, const dux4f_store_header *hdr);
/* Appends a listing of the header, one "name: value" line per field. */
ZT_API void DUX4L_storehdr_dump(const dux4f_store_header *hdr, zsb *sb);

/* Creates and initialises a new store file of the given book; 0 or -1.
 * Precondition: book_unique != 0. */
ZT_API int DUX4L_storefile_create(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
				  uint64_t book_unique);
/* 0 when deleted or absent, else -1. */
ZT_API int DUX4L_storefile_delete(const dux4l_msgtarget *target, const dux4l_conf_store *conf);
/* The configured file's descriptor pair (DUX4L_fdset_open). */
ZT_API dux4l_fdset DUX4L_storefile_open(const dux4l_msgtarget *target,
					const dux4l_conf_store *conf);

/* Validates the configuration, opens the file and the store on it; the store or NULL. */
ZT_API dux4l_store *DUX4L_store_open(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
				     ZSC_dux4_store *zsc);
/* The same on a descriptor pair that stays the caller's. Precondition: both open. */
ZT_API dux4l_store *DUX4L_store_open_fdset(const dux4l_msgtarget *target,
					   const dux4l_conf_store *conf, const dux4l_fdset *set,
					   ZSC_dux4_store *zsc);
/* Closes and frees the store, when there is one, and clears *pstore.
 * Precondition: pstore != NULL. */
ZT_API void DUX4L_store_close(dux4l_store **pstore);
ZT_API uint64_t DUX4L_store_unique(const dux4l_store *store);
ZT_API uint64_t DUX4L_store_bookunique(const dux4l_store *store);
/* Bytes of the data area: filesize - headsize. */
ZT_API size_t DUX4L_store_size(const dux4l_store *store);
ZT_API const dux4l_conf_store *DUX4L_store_conf(const dux4l_store *store);
ZT_API ZSC_dux4_store *DUX4L_store_zsc(const dux4l_store *store);
ZT_API void DUX4L_store_copy_header(const dux4l_store *store, dux4f_store_header *hdr);
ZT_API dux4l_msg DUX4L_store_msg(const dux4l_msgtarget *target, const dux4l_store *store);
ZT_API void DUX4L_store_fill_info(const dux4l_store *store, dux4l_storeinfo *info);
/* Data checksum of len_by4k pages with the store's algorithm; never 0. */
ZT_API uint64_t DUX4L_store_chksum(const dux4l_store *store, const void *ptr, size_t len_by4k);

ZT_END_DECLS

#endif
