/* Clocks: time is a double number of seconds, monotonic or wall-clock. */
#ifndef ZELTROP_ZTIM_H
#define ZELTROP_ZTIM_H

#include <time.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

typedef double ztim_mono; /* seconds since an arbitrary origin */
typedef double ztim_real; /* seconds since the Unix epoch */
typedef double ztim_dur;  /* a duration in seconds */

ZT_API ztim_mono ZTIM_mono(void);
ZT_API ztim_real ZTIM_real(void);
/* Precondition: `t` is not NaN. Both fields truncate toward zero (negative t: negative fields). */
ZT_API struct timespec ZTIM_timespec(double t);

/* Members the host carries beside the tools' set. */
ZT_API void ZTIM_sleep(ztim_dur d);
/* An HTTP date (RFC 1123, RFC 850 or asctime form) or an ISO 8601 UTC time
 * ("1994-11-06T08:49:37", fraction and "Z" optional) as wall-clock time; 0 when unreadable. */
ZT_API ztim_real ZTIM_parse(const char *p);
/* `t` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") into `p`, which holds ZTIM_FORMAT_SIZE bytes. */
#define ZTIM_FORMAT_SIZE 30
ZT_API void ZTIM_format(ztim_real t, char *p);
/* Test-support member: moves the monotonic clock (ZTIM_mono) forward by `d` seconds for
 * the whole process, so that a test reaches expiry times without sleeping. */
ZT_API void ZTIM_AdvanceTestable(ztim_dur d);
/* Test-support member: moves the wall clock (ZTIM_real) forward by `d` seconds for the
 * whole process; the test host moves both clocks together. */
ZT_API void ZTIM_AdvanceRealTestable(ztim_dur d);

ZT_END_DECLS

#endif
