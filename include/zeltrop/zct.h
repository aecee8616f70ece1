/*
 * Character classes of the host: one table entry of class bits per byte value. A
 * module tests `zct_typtab[(unsigned char)c] & ZCT_<class>`.
 */
#ifndef ZELTROP_ZCT_H
#define ZELTROP_ZCT_H

#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

/* White space inside a line: space and horizontal tab. */
#define ZCT_SP 0x0001u
/* Hexadecimal digits: 0-9, A-F, a-f. */
#define ZCT_HEX 0x0002u
/* Control characters: bytes 0 to 31 and 127 (horizontal tab included). */
#define ZCT_CTL 0x0004u
/* Token characters, those of an HTTP field name: letters, digits and
 * ! # $ % & ' * + - . ^ _ ` | ~ */
#define ZCT_TOKEN 0x0008u

ZT_API extern const uint16_t zct_typtab[256];

ZT_END_DECLS

#endif
