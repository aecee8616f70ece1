/*
 * Header sets: the request and response heads a task can read and edit.
 *
 * A head is an array of slots `hd[0 .. nhd)`, each the text of one field from `b` to
 * `e`, with a NUL at `e`. Slots 0 to 4 hold the first line: a request head fills the
 * method, URL and protocol (0 to 2), a response head the protocol, status and reason
 * (2 to 4); an unset slot has `b` NULL. Header lines follow from HTTP_HDR_FIRST, byte for
 * byte as they were added. `hd_cap` is the number of slots the set has room for.
 *
 * A module may remove lines in place: move the later slots down and lower `nhd`, never
 * below HTTP_HDR_FIRST. Adding a line to a full set drops the line and marks the
 * workspace overflowed.
 *
 * Every slot set through these calls is logged under `logtag` + its slot (lines under
 * `logtag` + HTTP_HDR_FIRST); a removed line under the line tag increased by
 * SLT_HDR_UNSET_DELTA.
 *
 * Header names are length-prefixed: one byte holding the length of the name and its
 * colon, then the name and the colon, e.g. "\005Host:". Names compare without regard
 * to case. Texts given to the set must live as long as the task.
 */
#ifndef HOST_HTTP_H
#define HOST_HTTP_H

#include <stdint.h>

#include "host/txt.h"
#include "host/zsl.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct ws;

#define HTTP_MAGIC 0x6428B5C9

#define HTTP_HDR_METHOD 0
#define HTTP_HDR_URL 1
#define HTTP_HDR_PROTO 2
#define HTTP_HDR_STATUS 3
#define HTTP_HDR_REASON 4
#define HTTP_HDR_FIRST 5

struct http {
	unsigned magic;
	enum zsl_tag_e logtag; /* the tag of slot 0; slot n logs under logtag + n */
	txt *hd;
	uint16_t nhd;    /* slots in use, at least HTTP_HDR_FIRST */
	uint16_t hd_cap; /* slots `hd` has room for */
	uint16_t status; /* a response head's status, 0 until set */
	struct ws *ws;   /* where formatted lines are made */
	struct zsl_log *zsl;
};

/* Length-prefixed names of headers modules use. */
#define H_Accept_Encoding "\020Accept-Encoding:"
#define H_Authorization "\016Authorization:"
#define H_Cache_Control "\016Cache-Control:"
#define H_Content_Encoding "\021Content-Encoding:"
#define H_Content_Length "\017Content-Length:"
#define H_Content_Range "\016Content-Range:"
#define H_Content_Type "\015Content-Type:"
#define H_Cookie "\007Cookie:"
#define H_ETag "\005ETag:"
#define H_Host "\005Host:"
#define H_If_Modified_Since "\022If-Modified-Since:"
#define H_Range "\006Range:"
#define H_Set_Cookie "\013Set-Cookie:"

/*
 * Nonzero when a line of `hdr` is present; *ptr (when given) then points at the first
 * such line's value, leading blanks skipped, NUL-terminated.
 */
ZT_API int http_GetHdr(const struct http *hp, const char *hdr, const char **ptr);
/* Nonzero when the first line of `hdr` has exactly the value `val` (NULL: any value). */
ZT_API int http_HdrIs(const struct http *hp, const char *hdr, const char *val);
/* Removes every line of `hdr`; the others keep their order. */
ZT_API void http_Unset(struct http *hp, const char *hdr);
/* Appends the complete line `hdr` ("Name: value"); the text must live for the task. */
ZT_API void http_SetHeader(struct http *hp, const char *hdr);
/* Appends a formatted line, made on the workspace; on overflow nothing is added. */
ZT_API void http_PrintfHeader(struct http *hp, const char *fmt, ...) ZT_PRINTF(2, 3);
/* Replaces every line of `hdr` by one line with the value `val`. */
ZT_API void http_ForceHeader(struct http *hp, const char *hdr, const char *val);
/*
 * Sets first-line slot `slot` (HTTP_HDR_METHOD to HTTP_HDR_REASON) to `text`, which must
 * live for the task. A header-line slot ends the process.
 */
ZT_API void http_SetH(struct http *hp, unsigned slot, const char *text);
/* The request method (slot 0), NULL when unset. */
ZT_API const char *http_GetMethod(const struct http *hp);
/*
 * Copies the slots, `nhd` and `status` of `src` over `dst` (the texts are shared);
 * `dst` keeps its workspace, log, tag and array. Precondition: `dst` has room for
 * `src->nhd` slots.
 */
ZT_API void HTTP_Copy(struct http *dst, const struct http *src);
/* The Content-Length value; -1 when the header is absent or not a decimal number. */
ZT_API intmax_t http_GetContentLength(const struct http *hp);
/*
 * The standard reason phrase of `status` ("Unknown HTTP Status" for one without);
 * *status_text (when given) becomes its three digits, NULL outside 100 to 999.
 */
ZT_API const char *http_Status2Reason(unsigned status, const char **status_text);
/*
 * Sets the status line of a response head: protocol, status (100 to 999) and reason;
 * a NULL reason is the standard phrase of `status`.
 */
ZT_API void http_PutResponse(struct http *hp, const char *proto, uint16_t status,
			     const char *reason);
/* Appends `name` (e.g. "Date: ") followed by the HTTP date of `t`, made on the workspace. */
ZT_API void http_TimeHeader(struct http *hp, const char *name, double t);

ZT_END_DECLS

#endif
