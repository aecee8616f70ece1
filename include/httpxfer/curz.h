/*
 * libhttpxfer: outgoing HTTP requests run on engine threads over libcurl.
 *
 * A caller makes a request handle (curz_req_new), sets options on its easy handle and
 * headers and a body through the calls below, hands it to an engine (curz_engine_exec)
 * and either collects it when the transfer has ended (curz_engine_wait) or abandons it
 * (curz_engine_detach, or a hand-over without a task pointer), in which case the engine
 * frees it. The host starts the library with curz_init and stops it with curz_fini on
 * its command-line thread, nested.
 *
 * Every piece of memory a request owns (header texts, copies, the reason phrase, debug
 * lines) comes from the request and is released when it is destroyed. A handle is used
 * by one thread at a time: its owner, or the engine thread between hand-over and
 * completion. Broken invariants (a damaged handle, misuse) end the process.
 */
#ifndef HTTPXFER_CURZ_H
#define HTTPXFER_CURZ_H

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <curl/curl.h>

#include "host/txt.h"
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

/* Request ids: 0 to 100 for the http module's numbered requests, 101 for a request
 * labelled by its caller. */
#define CURZ_ID_MAX_NUMBERED 100
#define CURZ_ID_LABELLED 101
#define CURZ_N_IDS 102

/* The most response body bytes a request keeps: a server streaming more ends the
 * transfer with CURLE_WRITE_ERROR instead of exhausting memory. */
#define CURZ_RESP_BODY_MAX ((size_t)64 << 20)
/* The most request memory the response header lines of a transfer may cost (each line
 * is charged its length and 128 bytes of records): past it the transfer ends with
 * CURLE_WRITE_ERROR. */
#define CURZ_RESP_HEADERS_MAX ((size_t)16 << 20)

#define CURZ_REQ_MAGIC 0x53ECF9B6u
#define CURZ_ALLOC_MAGIC 0xBBBD9D25u
#define CURZ_HEADER_MAGIC 0x80F33C34u
#define CURZ_PARAM_MAGIC 0xA85346EEu

/* A block of request memory; the caller's bytes follow the record. */
struct curz_alloc {
	uint32_t magic;
	struct curz_alloc *next;
} __attribute__((aligned(16)));

/* A request header (its complete line as sent) or a response header (its value). */
struct curz_header {
	uint32_t magic;
	char *name;
	union {
		char *req_hdrline;
		char *resp_value;
	};
	TAILQ_ENTRY(curz_header) list;
};

TAILQ_HEAD(curz_header_head, curz_header);

/* The line's text follows the record; C++ compilers accept the C99 form as an extension. */
#ifdef __cplusplus
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
struct curz_debugline {
	STAILQ_ENTRY(curz_debugline) list;
	char line[];
};
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif

STAILQ_HEAD(curz_debuglog_head, curz_debugline);

typedef struct curz_req {
	uint32_t magic;
	int id;
	const char *label;
	struct curz_alloc *allocs;
	CURL *easy;
	/* Wall-clock start while an engine runs the request, its duration afterwards. */
	double elapsed;
	/* The first failing option, else the transfer's result; nonzero stops the send. */
	CURLcode cc;
	/* Set by the engine's detach and mark calls while its thread reads them: accessed
	 * with __atomic builtins only. */
	unsigned char resp_skip;
	unsigned char resp_skip_body;
	unsigned has_req_url : 1;
	struct curz_header_head req_headers;
	zsb *req_body;
	char *resp_reason;
	struct curz_header_head resp_headers;
	zsb *resp_body;
	struct curz_debuglog_head debuglog;
} curz_req;

/* A handle; id 101 keeps `label` (the caller keeps it alive), ids 0 to 100 are labelled
 * "http.<id>". Other ids end the process. */
ZT_API curz_req *curz_req_new(int id, const char *label);
/* Frees the handle and everything it owns; clears *preq. */
ZT_API void curz_req_destroy(curz_req **preq);
/* Memory that lives until the request is destroyed; NULL for size 0. */
ZT_API void *curz_req_alloc(curz_req *req, size_t size);
/*
 * Sets a request header, sent before every header set earlier: value NULL suppresses a
 * header libcurl would add, "" sends it empty. Earlier headers of the same name (without
 * case) are dropped. With `validate`, a name of other than token characters or a value
 * holding a control character other than tab is refused: -1, nothing changed. 0 when set.
 */
ZT_API int curz_req_set_reqheader(curz_req *req, const char *name, const char *value, int validate);
/* The value of the first request header named `name` (without case), or NULL when none
 * or empty. */
ZT_API const char *curz_req_get_reqheader(curz_req *req, const char *name);
/* An unlinked request header made from one complete line "name: value", or NULL when the
 * line is not one. The caller links it into a list for curz_req_replace_reqheaders. */
ZT_API struct curz_header *curz_req_header_from_txt(curz_req *req, txt t);
/* Drops every request header named as one of `headers`, then appends them all in order;
 * `headers` is left empty. */
ZT_API void curz_req_replace_reqheaders(curz_req *req, struct curz_header_head *headers);
/* The value of the first response header named `name` (without case), or NULL. */
ZT_API const char *curz_req_get_respheader(curz_req *req, const char *name);
/* One response header line as libcurl delivers it (status lines included); returns len. */
ZT_API size_t curz_req_respheader_data(curz_req *req, const char *ptr, size_t len);
/* Response body bytes; returns len, or 0 (the transfer then fails) when keeping them
 * would pass CURZ_RESP_BODY_MAX or memory runs out. */
ZT_API size_t curz_req_respbody_data(curz_req *req, const char *ptr, size_t len);
/* Terminates the response body; once, when the transfer ends. */
ZT_API void curz_req_respfinish(curz_req *req);
/* Appends a formatted debug line. */
ZT_API void curz_req_add_debuglog(curz_req *req, const char *fmt, ...) ZT_PRINTF(2, 3);

/* Engine tasks. */
typedef struct curz_task curz_task;

/* Counters of the segment "ZMOD_HTTP". */
struct ZSC_zmod_http {
	uint64_t handle_requests;
	uint64_t handle_completed;
	uint64_t handle_allocations;
	uint64_t handle_abandon;
	uint64_t handle_freed;
	uint64_t handle_count;
	uint64_t handle_active;
	uint64_t handle_active_async;
	uint64_t abandon_queue;
	uint64_t handle_internal_error;
	uint64_t handle_limited;
};

/* The counters while the library is started, NULL otherwise. */
ZT_API extern struct ZSC_zmod_http *curz_zsc;

/* Command-line thread only. NULL when started, else why not (nothing is then to stop). */
ZT_API const char *curz_init(void);
ZT_API void curz_fini(void);
/* The engine half of curz_init and curz_fini. */
ZT_API const char *curz_engine_init(void);
ZT_API void curz_engine_fini(void);
/*
 * Hands *preq to an engine and clears *preq: NULL when handed over, "Too many tasks"
 * when refused (the caller keeps the request). With `ptask` the task is stored there to
 * be waited for or detached; without, the request runs fire-and-forget.
 */
ZT_API const char *curz_engine_exec(curz_req **preq, curz_task **ptask, int do_debuglog,
				    int resp_skip_body);
/* The request of a finished task (the task is freed, *ptask cleared), else NULL.
 * timeout_ms > 0 waits at most that long, 0 only looks, < 0 waits until it finishes. */
ZT_API curz_req *curz_engine_wait(curz_task **ptask, int timeout_ms);
/* Gives the task up (clears *ptask): a finished one is freed at once with its request, a
 * running one when it finishes, its response discarded. */
ZT_API void curz_engine_detach(curz_task **ptask);
/* Moves a running waited task to the fire-and-forget counts; its owner still detaches
 * it. A finished or already async task is left as it is. */
ZT_API void curz_engine_mark_async(curz_task *task);
/* Unfinished tasks of request id `id` (0 to 101): fire-and-forget ones only, or all. */
ZT_API int curz_engine_task_count(int id, unsigned async_only);

/* libcurl options settable by name. */
typedef enum curz_param_type {
	CURZ_PARAM_NONE = 0,
	CURZ_PARAM_STRINGPOINT = 1,
	CURZ_PARAM_LONG = 2
} curz_param_type;

typedef struct curz_param {
	uint32_t magic;
	struct {
		struct curz_param *rbe_left;
		struct curz_param *rbe_right;
		struct curz_param *rbe_parent;
		int rbe_color;
	} entry;
	const char *param; /* "CURLOPT_..." */
	int value;         /* the libcurl option number */
	curz_param_type type;
} curz_param;

/* Builds and frees the table; command-line thread only, by the first start and the last
 * stop. */
ZT_API void curz_params_init(void);
ZT_API void curz_params_free(void);
/* The option named `param`, with or without its "CURLOPT_" prefix (case-sensitive), or
 * NULL. Any thread while the library is started. */
ZT_API const curz_param *curz_params_get(const char *param);

ZT_END_DECLS

#endif
