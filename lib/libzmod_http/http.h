// The http module's private records and the operations its files share.
//
// A task keeps one index of named requests (names 0 to 99) on its workspace, in the
// module's per-task slot. Each initialised name is an entry holding its request handle
// while the program builds it or reads its response, or the engine task while the
// engine runs it. A finished name moves to the retired list; request handles and engine
// tasks live outside the workspace and are released when the task ends (index_free).
//
// Nothing in the module links the HTTP client library or libcurl: both are bound from
// the process that loaded the module.
#pragma once

#include <sys/queue.h>

#include <cstdint>

#include "httpxfer/curz.h"
#include "zmod_http_if.h"

#define HTTP_INDEX_MAGIC 0x551E8E93u
#define HTTP_NAME_MAGIC 0xB71ADF75u

// Names a program can use.
#define HTTP_NAME_MIN 0
#define HTTP_NAME_MAX 99

// The loop guard: each hop sends the count it received plus one.
#define HTTP_LOOP_HEADER "ZMOD-http-loops"
#define HTTP_LOOP_HEADER_LP "\020ZMOD-http-loops:"

enum name_state { NAME_INIT = 0, NAME_SENT = 1, NAME_DONE = 2, NAME_ASYNC = 3 };

enum curz_log_level {
	CURZ_LOG_NONE = 0,
	CURZ_LOG_LOW = 1,
	CURZ_LOG_MEDIUM = 2,
	CURZ_LOG_HIGH = 3,
	CURZ_LOG_DEBUG = 4
};

struct http_name {
	uint32_t magic;
	TAILQ_ENTRY(http_name) list;
	int id;
	int validate;     // check URL, method and header characters
	long loop_count;  // of the incoming request
	long loop_max;    // highest count a send is allowed at; < 0: no guard at all
	enum name_state state;
	enum curz_log_level log_level;
	curz_req *req;    // NAME_INIT and NAME_DONE
	curz_task *task;  // NAME_SENT (and kept after retiring a sent name)
	// What POSTFIELDS and POSTFIELDSIZE were last set to by name (-1: not set), so the
	// size never passes the text libcurl reads it from.
	long postfields_len;
	long postfields_size;
};

TAILQ_HEAD(http_name_head, http_name);

struct http_index {
	uint32_t magic;
	struct http_name_head names;
	struct http_name_head old_names;
};

// "(null)" for a missing text, for trace lines.
inline const char *http_str(const char *s)
{
	return s != nullptr ? s : "(null)";
}

// A trace line: with `name`, only when its level is at least `level`; without, always.
// To the task's transaction log, or the global log when the task has none.
void http_log(ZRT_CTX ctx, const struct http_name *name, enum curz_log_level level, const char *fmt,
	      ...) ZT_PRINTF(4, 5);

// The active entry of `name`; NULL after failing the task (bad name, not initialised).
struct http_name *http_lookup_name(ZRT_CTX ctx, struct zmod_priv *priv_task, long name);
// The same, also failing the task when the entry is not in `state`.
struct http_name *http_lookup_expect(ZRT_CTX ctx, struct zmod_priv *priv_task, long name,
				     enum name_state state);

// The level an ENUM argument names; an unknown value ends the process.
enum curz_log_level http_log_level(ZCL_ENUM level);
const char *http_log_level_text(enum curz_log_level level);
void http_set_log_level(ZRT_CTX ctx, struct http_name *name, enum curz_log_level level);

// Sets libcurl option `param` (with or without "CURLOPT_") on the name's request: as text
// or as an integer. -1 and nothing changed for an unknown name, a kind that is not the
// option's, an earlier refusal in `cc`, or a POSTFIELDSIZE past the POSTFIELDS text; else
// libcurl's result, kept in `cc`.
int http_set_param(struct http_name *name, const char *param, const char *text, long integer,
		   bool is_string);
// req_set_iparam on a resolved name, with its trace line.
void http_set_iparam(ZRT_CTX ctx, struct http_name *name, const char *param, long value);
// The incoming loop count (0 without a header set), stored in the entry.
long http_get_loops(ZRT_CTX ctx, struct http_name *name);

// A finished name: a running waited send becomes fire-and-forget; the entry moves to
// the retired list.
void http_retire_name(struct http_index *index, struct http_name *name);

// The first header named `header_name` (without case) of the name's request (state
// NAME_INIT) or response (NAME_DONE), with its trace line; `default_` for no header
// name (before the name is looked up), a failed lookup or an absent header.
const char *http_get_header(ZRT_CTX ctx, struct zmod_priv *priv_task, long name,
			    const char *header_name, const char *default_, bool response);

// Logs the request's debug lines at DEBUG.
void http_debuglog_to_zsl(ZRT_CTX ctx, const struct http_name *name);

// True when `name` (of `len` bytes) is one of the names in `list`: names separated by
// white space and commas, compared without case over their full length.
bool http_header_in_list(const char *name, size_t len, const char *list);
// Authorization and Proxy-Authorization: their values stay out of the trace lines.
bool http_header_is_credential(const char *name);

// Headers that describe one message's framing or connection and must never be carried
// into another: always for the first kind, and also for the copy-all forms for the
// second.
bool http_header_is_framing(const char *name, size_t len);
bool http_header_is_hop_by_hop(const char *name, size_t len);

// A decimal count: digits only, else 0 (also for empty); saturated at LONG_MAX.
long http_parse_loop_count(const char *value);

// "scheme://address:port<url>" of the local end of the client connection, on the
// workspace; NULL when the workspace is exhausted, "" when the task has no address.
const char *http_zeltrop_url(ZRT_CTX ctx, const char *url);

// The next URL of a numbered series (see prefetch_next_url); "" when none, NULL when
// the workspace is exhausted.
const char *http_prefetch_next_url(ZRT_CTX ctx, struct zmod_priv *priv_call, const char *prefix,
				   const char *url_prefix, const char *url, long count,
				   ZCL_ENUM base);
