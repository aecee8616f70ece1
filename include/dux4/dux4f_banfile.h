/*
 * Ban file format: the engine-wide ban journal kept apart from any book.
 *
 * File layout: header page at offset 0 (the header, then zero bytes up to 4096), then
 * one ban journal area (dux4f_banjrn.h) from headsize to filesize.
 *
 * dux4f_banfile_header (104 bytes at offset 0, native byte order):
 *
 *   offset  size  field
 *        0    32  idstring          "DUX4 BANFILE", NUL-padded
 *       32     4  byteorder         0x12345678
 *       36     4  version           4006
 *       40     4  version_minor     1 (0 in older files, upgraded on open)
 *       44     4  padding           0
 *       48     8  headsize          4096
 *       56     8  filesize          requested size rounded down to 4096, 16384 to 1 GiB
 *       64     4  maintenance       0
 *       68     4  padding           0
 *       72     8  unique            random non-zero identity of the file
 *       80     8  salt              random non-zero salt of the journal's checksums
 *       88     4  ban_format        1
 *       92     4  ban_format_minor  0
 *       96     8  chksum            XXH3-64 of bytes 0..95
 *
 * Unlike book and store headers, the checksum is checked before the version.
 */
#ifndef DUX4_DUX4F_BANFILE_H
#define DUX4_DUX4F_BANFILE_H

#include <stdint.h>

#include "dux4/dux4f_banjrn.h"
#include "dux4/dux4f_common.h"

#define DUX4F_BANFILE_IDSTRING "DUX4 BANFILE"
#define DUX4F_BANFILE_VERSION 4006u
#define DUX4F_BANFILE_VERSION_MINOR 1u
#define DUX4F_BANFILE_BAN_FORMAT 1u
#define DUX4F_BANFILE_BAN_FORMAT_MINOR 0u
/* Header page, two tail pages and one ring page. */
#define DUX4F_BANFILE_MIN_SIZE 16384u
/* The journal area is held in memory whole. */
#define DUX4F_BANFILE_MAX_SIZE DUX4F_BANJRN_MAX_LEN

typedef struct dux4f_banfile_header {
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
	uint64_t salt;
	uint32_t ban_format;
	uint32_t ban_format_minor;
	uint64_t chksum;
} dux4f_banfile_header;

DUX4F_STATIC_ASSERT(sizeof(dux4f_banfile_header) == 104, "ban file header is 104 bytes");

#endif
