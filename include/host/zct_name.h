/* The host's check of names (ZCL identifiers, backend and section names). */
#ifndef HOST_ZCT_NAME_H
#define HOST_ZCT_NAME_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/*
 * A name is an ASCII letter followed by letters, digits, '_' and '-'. Checks the text
 * from `b` up to `e` (exclusive; NULL: up to its NUL) and returns NULL for a valid name,
 * else the first refused character (`b` itself for an empty name).
 */
ZT_API const char *ZCT_invalid_name(const char *b, const char *e);

ZT_END_DECLS

#endif
