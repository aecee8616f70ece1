// The urlovra module's private records and the operations its three files share.
//
// One URL record per task, on the task workspace: the path as a list of segments and
// the query as a list of pairs. Parsed texts point into one workspace copy of the URL
// whose separators were overwritten with NUL bytes; nothing is decoded or encoded.
#pragma once

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "zeltrop/zas.h"
#include "zmod_urlovra_if.h"

#define URLOVRA_URL_MAGIC 0xA5DB9C1CU
#define URL_SEGMENT_MAGIC 0xCC775959U
#define QUERY_PAIR_MAGIC 0x177A9519U

struct url_segment {
	uint32_t magic;
	unsigned keep : 1;
	char *segment;  // without slashes, never empty when parsed
	size_t segment_len;
	TAILQ_ENTRY(url_segment) list;
};

struct query_pair {
	uint32_t magic;
	unsigned keep : 1;
	unsigned equal_sign_set : 1;  // the parsed pair had an "="
	char *name;                   // never NULL, may be empty
	size_t name_len;
	char *value;  // NULL for a bare name; a parsed "k=" has "" here
	size_t value_len;
	TAILQ_ENTRY(query_pair) list;
};

TAILQ_HEAD(url_segment_list, url_segment);
TAILQ_HEAD(query_pair_list, query_pair);

struct urlovra_url {
	uint32_t magic;
	unsigned leading_slash : 1;
	unsigned trailing_slash : 1;
	unsigned is_query_sorted : 1;
	unsigned url_keep_mode : 1;
	unsigned query_keep_mode : 1;
	// Set by the parser only; `extension` points into the last parsed segment,
	// `filename` is a copy of it cut at the last ".".
	char *filename;
	char *extension;
	url_segment_list url_segments;
	size_t url_segments_len;
	query_pair_list query_pairs;
	size_t query_pairs_len;
};

// Which way a slash is chosen when a path is written.
enum urlovra_slash { URLOVRA_SLASH_FROM_INPUT, URLOVRA_SLASH_TRUE, URLOVRA_SLASH_FALSE };

enum urlovra_unique { URLOVRA_UNIQUE_NONE, URLOVRA_UNIQUE_KEY, URLOVRA_UNIQUE_KEY_VALUE };

// "(null)" for a NULL text, for the log and failure formats.
inline const char *urlovra_str(const char *s)
{
	return s != nullptr ? s : "(null)";
}

urlovra_slash urlovra_slash_mode(ZCL_ENUM e);
urlovra_unique urlovra_unique_mode(ZCL_ENUM e);

// True once the task has been failed, by this call or an earlier one.
bool urlovra_task_failed(ZRT_CTX ctx);

// The task's record, made and filled from the request's URL on first use when
// `parse_from_url`. NULL after failing the task; a record whose request head could not
// be found stays empty in the slot for the rest of the task.
urlovra_url *urlovra_url_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task, bool parse_from_url);

// Zeroed records with their magic on the workspace; NULL after failing the task.
url_segment *url_segment_init(ZRT_CTX ctx);
query_pair *query_pair_init(ZRT_CTX ctx);

// Inserts at index `position` when 0 <= position < length, else appends; counts it.
void urlovra_segment_insert(urlovra_url *url, url_segment *seg, long position);
void urlovra_pair_insert(urlovra_url *url, query_pair *pair, long position);
// Unlinks, counts down and wipes.
void urlovra_segment_remove(urlovra_url *url, url_segment *seg);
void urlovra_pair_remove(urlovra_url *url, query_pair *pair);

inline void urlovra_check(const url_segment *seg)
{
	ZAS_check_obj(seg, URL_SEGMENT_MAGIC);
}
inline void urlovra_check(const query_pair *pair)
{
	ZAS_check_obj(pair, QUERY_PAIR_MAGIC);
}
inline void urlovra_remove(urlovra_url *url, url_segment *seg)
{
	urlovra_segment_remove(url, seg);
}
inline void urlovra_remove(urlovra_url *url, query_pair *pair)
{
	urlovra_pair_remove(url, pair);
}

// Over either list: removes every entry `match` accepts (kept ones only with
// delete_keep), marks every entry `match` accepts, counts the entries written out.
template <class Head, class Match>
void urlovra_remove_if(urlovra_url *url, Head *head, bool delete_keep, Match match)
{
	auto *entry = TAILQ_FIRST(head);
	while (entry != nullptr) {
		urlovra_check(entry);
		auto *next = TAILQ_NEXT(entry, list);
		if ((delete_keep || !entry->keep) && match(entry))
			urlovra_remove(url, entry);
		entry = next;
	}
}

template <class Head, class Match>
void urlovra_keep_if(Head *head, Match match)
{
	for (auto *entry = TAILQ_FIRST(head); entry != nullptr; entry = TAILQ_NEXT(entry, list)) {
		urlovra_check(entry);
		if (match(entry))
			entry->keep = 1;
	}
}

template <class Head>
long urlovra_count_shown(const Head *head, size_t len, bool keep_mode)
{
	if (!keep_mode)
		return static_cast<long>(len);
	long kept = 0;
	for (auto *entry = TAILQ_FIRST(head); entry != nullptr; entry = TAILQ_NEXT(entry, list))
		kept += entry->keep;
	return kept;
}

// The call site's compiled expression: the first pattern seen at the site, compiled
// once, for the life of the program (NULL also when that pattern did not compile).
// NULL for a NULL or empty pattern, without touching the site.
const zre_t *urlovra_regex_get(struct zmod_priv *priv_call, const char *regex);

// What a pattern is matched against: a segment's text, a pair's name.
inline const char *urlovra_match_text(const url_segment *seg)
{
	return seg->segment;
}
inline const char *urlovra_match_text(const query_pair *pair)
{
	return pair->name;
}
inline void urlovra_keep_mode_on(urlovra_url *url, const url_segment_list *)
{
	url->url_keep_mode = 1;
}
inline void urlovra_keep_mode_on(urlovra_url *url, const query_pair_list *)
{
	url->query_keep_mode = 1;
}

// Removes the entries the call site's expression matches. An empty list leaves the
// pattern unlooked-at; no usable expression fails the task.
template <class Head>
void urlovra_delete_regex(ZRT_CTX ctx, urlovra_url *url, Head *head, struct zmod_priv *priv_call,
			  const char *regex, bool delete_keep)
{
	if (TAILQ_EMPTY(head))
		return;
	const zre_t *re = urlovra_regex_get(priv_call, regex);
	if (re == nullptr) {
		ZRT_fail(ctx, "urlovra bad regex: '%s'", urlovra_str(regex));
		return;
	}
	urlovra_remove_if(url, head, delete_keep, [&](const auto *entry) {
		return ZRT_re_match(ctx, urlovra_match_text(entry), re) != 0;
	});
}

// Keep mode on and the matching entries marked. A NULL pattern fails with `missing`
// and leaves keep mode as it was; an empty one marks nothing.
template <class Head>
void urlovra_keep_regex(ZRT_CTX ctx, urlovra_url *url, Head *head, struct zmod_priv *priv_call,
			const char *regex, const char *missing)
{
	if (regex == nullptr) {
		ZRT_fail(ctx, "%s", missing);
		return;
	}
	urlovra_keep_mode_on(url, head);
	if (*regex == '\0')
		return;
	const zre_t *re = urlovra_regex_get(priv_call, regex);
	if (re == nullptr) {
		ZRT_fail(ctx, "urlovra bad regex: '%s'", regex);
		return;
	}
	urlovra_keep_if(head, [&](const auto *entry) {
		return ZRT_re_match(ctx, urlovra_match_text(entry), re) != 0;
	});
}

// The path: segments at positions start..end (both inclusive, counted over all
// segments, kept or not), "/" when nothing is selected, "" when end < start.
const char *url_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task, long start_range,
			  long end_range, urlovra_slash leading, urlovra_slash trailing);
// The query without "?", NULL when nothing is to be written.
const char *query_as_string(ZRT_CTX ctx, struct zmod_priv *priv_task, bool keep_equal_sign);

// Stable: equal pairs keep their order. Sets is_query_sorted; a sorted list is left.
void query_sort(ZRT_CTX ctx, struct zmod_priv *priv_task);
// Keeps the first of every run of equal pairs (by name, or by name and value).
void query_uniq(ZRT_CTX ctx, struct zmod_priv *priv_task, urlovra_unique unique);
// Names by strcmp; with key_value, then values: NULL before any text, texts by strcmp.
int query_pair_cmp(const query_pair *a, const query_pair *b, bool key_value);

// The entry record every ZCL function writes.
#define URLOVRA_LOG(ctx, ...) ZSLb((ctx)->zsl, SLT_Debug, __VA_ARGS__)

// An entry record without arguments, written as it stands: nothing to format.
template <size_t N>
inline void urlovra_log(ZRT_CTX ctx, const char (&text)[N])
{
	ZSLbt(ctx->zsl, SLT_Debug, txt{text, text + N - 1});
}
