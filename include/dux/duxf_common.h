/* Constants shared by every DUX3 file kind (store head, journal header). */
#ifndef DUX_DUXF_COMMON_H
#define DUX_DUXF_COMMON_H

#define DUXF_BYTEORDER 0x12345678u
#define DUXF_VERSION 6u
#define DUXF_IDSTRING_LEN 16

#ifdef __cplusplus
#define DUXF_STATIC_ASSERT(e, what) static_assert(e, what)
#else
#define DUXF_STATIC_ASSERT(e, what) _Static_assert(e, what)
#endif

#endif
