/*
 * The object record of a DUX3 store: the value of the store's OBJECTS table under the
 * 8-byte key of its id. 104 bytes, native byte order, floating-point values IEEE 754.
 *
 *   offset  size  field
 *        0     8  objid            object id, greater than 0; equals the key
 *        8     8  zxid             the host's transaction id of the object
 *       16     8  bodylen          body length in bytes
 *       24     4  metalen          stored metadata length in bytes
 *       28     4  varyidx          index into the book's vary library
 *       32     8  varyval          a value the host keeps with the vary index
 *       40     8  t_ban            ban time, seconds on the real-time clock (double)
 *       48     8  t_origin         origin time, seconds (double)
 *       56     4  ttl              seconds (float)
 *       60     4  grace            seconds (float)
 *       64     4  keep             seconds (float)
 *       68     1  flags            DUXF_OBJ_F_*; bits 5 to 7 reserved
 *       69     3  pad_and_reserve  reserved
 *       72    32  hash             the object's hash, supplied by the host
 */
#ifndef DUX_DUXF_DBOBJ_H
#define DUX_DUXF_DBOBJ_H

#include <stddef.h>
#include <stdint.h>

#include "dux/duxf_common.h"

#define DUXF_OBJ_F_STORED 0x01u /* f_stored: completely stored */
#define DUXF_OBJ_F_KILLED 0x02u /* f_killed: removed */
#define DUXF_OBJ_F_QTAG 0x04u   /* f_qtag: has secondary-key pairs */
#define DUXF_OBJ_F_SLICED 0x08u /* f_sliced: set by the host */
#define DUXF_OBJ_F_SLICE 0x10u  /* f_slice: set by the host */

#define DUXF_OBJ_HASHLEN 32

typedef struct dux_db_obj {
	uint64_t objid;
	uint64_t zxid;
	uint64_t bodylen;
	uint32_t metalen;
	uint32_t varyidx;
	uint64_t varyval;
	double t_ban;
	double t_origin;
	float ttl;
	float grace;
	float keep;
	uint8_t flags;
	uint8_t pad_and_reserve[3];
	uint8_t hash[DUXF_OBJ_HASHLEN];
} dux_db_obj;

DUXF_STATIC_ASSERT(sizeof(dux_db_obj) == 104, "an object record is 104 bytes");
DUXF_STATIC_ASSERT(offsetof(dux_db_obj, varyidx) == 28, "varyidx at 28");
DUXF_STATIC_ASSERT(offsetof(dux_db_obj, t_ban) == 40, "t_ban at 40");
DUXF_STATIC_ASSERT(offsetof(dux_db_obj, ttl) == 56, "ttl at 56");
DUXF_STATIC_ASSERT(offsetof(dux_db_obj, flags) == 68, "flags at 68");
DUXF_STATIC_ASSERT(offsetof(dux_db_obj, hash) == 72, "hash at 72");

#endif
