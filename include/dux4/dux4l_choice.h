/*
 * Named choices of the DUX4 configuration: the store-selection algorithm of a category,
 * the asynchronous I/O engine of a book or store and the checksum algorithm of a store's
 * data. Names are matched case-insensitively; the functions are pure.
 */
#ifndef DUX4_DUX4L_CHOICE_H
#define DUX4_DUX4L_CHOICE_H

#include <stdint.h>

#include "dux4/dux4f_store.h" /* DUX4F_STORE_CHKSUM_*: the numbers the store header holds */
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef enum dux4l_conf_storeselect {
	DUX4L_SS_INVALID = 0,
	DUX4L_SS_DEFAULT = 1, /* "default": the env's default_store_select */
	DUX4L_SS_SMOOTH = 2,
	DUX4L_SS_SIZE = 3,
	DUX4L_SS_AVAILABLE = 4,
	DUX4L_SS_ROUNDROBIN = 5, /* "roundrobin", "round-robin" or "round robin" */
	DUX4L_SS__MAX = 6
} dux4l_conf_storeselect;

typedef enum dux4l_aio_e_engine {
	dux4l_aio_e_unknown = 0,
	dux4l_aio_e_auto = 1,
	dux4l_aio_e_classic = 2,
	dux4l_aio_e_iouring = 3
} dux4l_aio_e_engine;

/* Precondition: `s` != NULL. DUX4L_SS_INVALID for a name of no algorithm. */
ZT_API dux4l_conf_storeselect DUX4L_storeselect_from_string(const char *s);
/* "auto", "classic", "iouring"; NULL and anything else give dux4l_aio_e_unknown. */
ZT_API dux4l_aio_e_engine DUX4L_aio_parse_engine(const char *str);
/* "xxh3" 0, "crc64" 1, "crc32" 2, "crc32c" 3; -1 for NULL or any other name. */
ZT_API int DUX4L_store_parse_chksum(const char *name);
/* 1 for an algorithm number 0 to 3, else 0. */
ZT_API int DUX4F_store_chksum_valid_algorithm(uint32_t algo);

ZT_END_DECLS

#endif
