/*
 * The results of the engine's routines that report a failure through a message context:
 * 0 when done, -1 after a message that says why, and -2 where a caller must tell one kind
 * of failure apart (a header of another file version; a book whose content is missing,
 * unreadable or corrupt when the slot machine starts). The routines keep returning int;
 * these are the names of its values.
 */
#ifndef DUX4_DUX4L_STATUS_H
#define DUX4_DUX4L_STATUS_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef enum dux4l_status_e {
	DUX4L_OK = 0,
	DUX4L_ERR = -1,         /* failed; a message said why */
	DUX4L_ERR_VERSION = -2, /* header reads: the file has another version (after a message) */
	DUX4L_ERR_CORRUPT = -2  /* slot machine start: the book's content is missing or corrupt */
} dux4l_status_e;

ZT_END_DECLS

#endif
