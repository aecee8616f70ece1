/*
 * Header sets: the request and response heads a task can read and edit.
 *
 * Header names are length-prefixed: one byte holding the length of the name and its
 * colon, then the name and the colon, e.g. "\005Host:". Names compare without regard
 * to case. Lines added by a module live as long as the task.
 */
#ifndef HOST_HTTP_H
#define HOST_HTTP_H

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct http;

#define HTTP_MAGIC 0x6428B5C9

/* Length-prefixed names of headers modules use. */
#define H_Accept_Encoding "\020Accept-Encoding:"
#define H_Cache_Control "\016Cache-Control:"
#define H_Content_Encoding "\021Content-Encoding:"
#define H_Content_Length "\017Content-Length:"
#define H_Content_Type "\015Content-Type:"
#define H_Cookie "\007Cookie:"
#define H_ETag "\005ETag:"
#define H_Host "\005Host:"
#define H_Range "\006Range:"
#define H_Set_Cookie "\013Set-Cookie:"
#define H_X_Amz_Content_SHA256 "\025X-Amz-Content-SHA256:"

/*
 * Nonzero when a line of `hdr` is present; *ptr (when given) then points at the first
 * such line's value, leading blanks skipped, NUL-terminated.
 */
ZT_API int http_GetHdr(const struct http *hp, const char *hdr, const char **ptr);
/* Nonzero when the first line of `hdr` has exactly the value `val` (NULL: any value). */
ZT_API int http_HdrIs(const struct http *hp, const char *hdr, const char *val);
/* Removes every line of `hdr`. */
ZT_API void http_Unset(struct http *hp, const char *hdr);
/* Appends the complete line `hdr` ("Name: value"); the text must live for the task. */
ZT_API void http_SetHeader(struct http *hp, const char *hdr);
/* Appends a formatted line, copied to the workspace; on overflow nothing is added. */
ZT_API void http_PrintfHeader(struct http *hp, const char *fmt, ...) ZT_PRINTF(2, 3);
/* Replaces every line of `hdr` by one line with the value `val`. */
ZT_API void http_ForceHeader(struct http *hp, const char *hdr, const char *val);

ZT_END_DECLS

#endif
