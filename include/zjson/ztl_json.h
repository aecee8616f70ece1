/*
 * libzjson: a streaming JSON parser that turns text fed in chunks of any size into one
 * position-independent token index (zjson/ztl_json_index.h), and the functions that
 * search, iterate, print and escape what an index holds.
 *
 * Calling order: ztl_json_object_alloc, any number of ztl_json_parse_chunk, one
 * ztl_json_finish, reading, ztl_json_object_free. A stored index is read in place after
 * ztl_json_index_set on a fresh handle (alloc'ed or ztl_json_object_init'ed).
 *
 * Misuse (NULL or foreign handles and tokens, calls out of order) ends the process through
 * ZAS_Fail; malformed input only ever shows as the parse state. A handle is used by one
 * thread at a time; any number of handles may read one index at once.
 */
#ifndef ZJSON_ZTL_JSON_H
#define ZJSON_ZTL_JSON_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json_index.h"

ZT_BEGIN_DECLS

#define ZTL_JSON_OBJECT_MAGIC 0xC3EA6202U
#define ZTL_JSON_PARSER_MAGIC 0x404D17C9U

/*
 * Streaming state, embedded in the handle. Between chunks the parser keeps only the
 * unfinished token at the end of the last chunk (`buf`), together with how far that
 * token has been scanned, so each input byte is scanned a bounded number of times
 * however the text is split.
 */
typedef struct ztl_json_parser {
	uint32_t magic;      /* ZTL_JSON_PARSER_MAGIC while alive, else 0 */
	uint32_t expect;     /* what the grammar allows next (internal) */
	char *buf;           /* carried tail: the unfinished token, heap, or NULL */
	size_t buf_len;      /* bytes in buf */
	size_t offset;       /* document position of the first byte being parsed */
	size_t pos;          /* next unread byte within the text being parsed */
	size_t context;      /* offset of the innermost open object, array or label */
	size_t context_len;  /* separators counted in the current container */
	size_t buf_alloc;    /* capacity of buf */
	uint32_t depth;      /* open objects, arrays and labels around the next token */
	uint32_t scan_state; /* scan state of the carried token (internal) */
	void *label_cache;   /* member lists seen recently, to order labels fast (internal) */
} ztl_json_parser;

/* The JSON handle. */
typedef struct ztl_json_object {
	uint32_t magic; /* ZTL_JSON_OBJECT_MAGIC; cleared when freed */
	ztl_json_parser parser;
	size_t alloc_len;             /* capacity of the built token area, 0 without */
	const ztl_json_index *search; /* the readable index: built, attached or static */
	ztl_json_index *index;        /* the index this handle builds and owns, or NULL */
	/* Kept for a user that attaches a stored index; the library only zeroes them. */
	void *oc;
	uintptr_t oc_oaref;
	uintptr_t json_oaref;
} ztl_json_object;

/* Output callback of ztl_json_print_token: one call per piece, in order. */
typedef void ztl_json_output_f(void *data, const void *buf, size_t len);

/* ---- Handles and parsing ---- */

/* A new handle in state INIT with an empty index of its own. Never NULL. */
ZT_API ztl_json_object *ztl_json_object_alloc(void);
/* Makes a caller-owned handle empty (magic set, no parser, no index): it can only read
 * an index attached with ztl_json_index_set. */
ZT_API void ztl_json_object_init(ztl_json_object *object);
/* Frees a handle made by ztl_json_object_alloc with what it owns; an attached index is
 * the caller's. NULL is ignored. */
ZT_API void ztl_json_object_free(ztl_json_object *object);
/* Feeds the next chunk. Precondition: the parser is alive (not finished, not attached).
 * Empty chunks and chunks after a failure change nothing. */
ZT_API void ztl_json_parse_chunk(ztl_json_object *object, const char *ibuf, size_t buf_len);
/* Ends the document, once. Afterwards the state is DONE, or the handle reads a static
 * 12-byte error index in state ERROR, BADJSON or OOM. */
ZT_API void ztl_json_finish(ztl_json_object *object);
/* The innermost open object, array or label of the index being built (NULL while the
 * index is empty). */
ZT_API const ztl_json_token *ztl_json_context_token(const ztl_json_object *object);
/* Kept for callers that enable multibyte decoding: \u escapes always decode to UTF-8,
 * whatever the process locale, so this does nothing. */
ZT_API void ztl_json_enable_codepoints(void);

/* ---- Stored indexes ---- */

/* The readable index, to be copied verbatim (ztl_json_index_length bytes). */
ZT_API const ztl_json_index *ztl_json_index_get(const ztl_json_object *object);
/* length + 12 of the readable index; 0 without one. */
ZT_API uint32_t ztl_json_index_length(const ztl_json_object *object);
/*
 * Attaches a stored index of `len` bytes for reading in place (neither copied nor owned;
 * it must stay unchanged while attached), at any address. The whole
 * token area is checked first: a block that is not exactly what a parse can produce
 * (tokens outside the area, inconsistent offsets, sizes, skips or label trees, too deep
 * nesting) is rejected. Returns the token-area length, or -1 (nothing attached).
 * Precondition: the handle reads no attached index yet.
 */
ZT_API int ztl_json_index_set(ztl_json_object *object, const void *index, uint32_t len);
/* The static 12-byte index of a failed parse: BADJSON for state 5, OOM for 6, ERROR for
 * any other state. */
ZT_API const ztl_json_index *ztl_json_error_index(enum ztl_json_object_state state);
/* 36 + raw_len + enc_len (36 for NULL), rounded up to 8 when `align` is nonzero. */
ZT_API uint32_t ztl_json_token_size(const ztl_json_token *token, int align);
/* Label order: shorter first (len1 - len2), equal lengths as strncmp. */
ZT_API int ztl_json_token_cmp(const char *s1, size_t len1, const char *s2, size_t len2);

/* ---- Navigation, search and iteration (NULL result: none) ---- */

/* The token at offset `tindex` (a multiple of 8) of the readable index; none when the
 * index holds no token there. */
ZT_API const ztl_json_token *ztl_json_get_token(const ztl_json_object *object, uint32_t tindex);
/* The same on the index being built; the parser must be alive. */
ZT_API const ztl_json_token *ztl_json_get_itoken(const ztl_json_object *object, uint32_t tindex);
/* The offset of a token of the readable index. */
ZT_API uint32_t ztl_json_get_tindex(const ztl_json_object *object, const ztl_json_token *token);
ZT_API const ztl_json_token *ztl_json_root_token(const ztl_json_object *object);
/* 1 for the root token; 0 otherwise and for a NULL handle. */
ZT_API int ztl_json_isroot_token(const ztl_json_object *object, const ztl_json_token *token);
/* The enclosing token; the root (and so each of its direct children) gets the root. */
ZT_API const ztl_json_token *ztl_json_parent_token(const ztl_json_object *object,
						   const ztl_json_token *token);
/* The next token in document order (first child, label value); none at the end. */
ZT_API const ztl_json_token *ztl_json_next_token(const ztl_json_object *object,
						 const ztl_json_token *token);
/* The token after the whole subtree (the next sibling); none at the end. */
ZT_API const ztl_json_token *ztl_json_skip_token(const ztl_json_object *object,
						 const ztl_json_token *token);
/* Element `i` of an array; none for other tokens or i >= size. */
ZT_API const ztl_json_token *ztl_json_array_index(const ztl_json_object *object,
						  const ztl_json_token *token, size_t i);
/* The root label of an object's label tree; none for other tokens or without labels. */
ZT_API const ztl_json_token *ztl_json_head_token(const ztl_json_object *object,
						 const ztl_json_token *token);
/* One step down a label tree from the label `token` towards `label`: the left or right
 * child, none where there is none and none when `token` is the label sought. */
ZT_API const ztl_json_token *ztl_json_search_token(const ztl_json_object *object,
						   const ztl_json_token *token, const char *label,
						   size_t len);
/* The token a path designates below `current` ("a.b[1].c"; "" and "." give `current`;
 * labels holding dots or brackets are found by retrying with longer labels). Callers pass
 * depth 0. */
ZT_API const ztl_json_token *ztl_json_search(const ztl_json_object *object,
					     const ztl_json_token *current, const char *search,
					     size_t search_len, int depth);
/* Children: for (item = it_init(start); it_valid(start, item); item = skip_token(item)).
 * A NULL start means the root. */
ZT_API const ztl_json_token *ztl_json_it_init(const ztl_json_object *object,
					      const ztl_json_token *start);
ZT_API int ztl_json_it_valid(const ztl_json_object *object, const ztl_json_token *start,
			     const ztl_json_token *item);
/* Members: key = itkv_init(start), value = it_value(key); while itkv_valid(start, key,
 * value): key = skip_token(key), value = it_value(key). */
ZT_API const ztl_json_token *ztl_json_itkv_init(const ztl_json_object *object,
						const ztl_json_token *start);
ZT_API int ztl_json_itkv_valid(const ztl_json_object *object, const ztl_json_token *start,
			       const ztl_json_token *key, const ztl_json_token *value);
ZT_API const ztl_json_token *ztl_json_it_value(const ztl_json_object *object,
					       const ztl_json_token *key);

/* ---- Values, printing and escaping ---- */

/* The state byte of the readable index. */
ZT_API enum ztl_json_object_state ztl_json_state(const ztl_json_object *object);
/* The token's type; UNDEF for NULL. */
ZT_API enum ztl_json_token_type ztl_json_type(const ztl_json_token *token);
/* size of an OBJECT or ARRAY, else 0 (also for NULL). */
ZT_API uint32_t ztl_json_token_len(const ztl_json_token *token);
/* Text of a STRING or LABEL, not copied, not terminated: the decoded copy when `decode`
 * and the token has one, else the source text. NULL and length 0 for other tokens. */
ZT_API const char *ztl_json_string_buf(const ztl_json_token *token, size_t *string_len, int decode);
/* Display names. */
ZT_API const char *ztl_json_token_type(enum ztl_json_token_type type);
ZT_API const char *ztl_json_object_state(enum ztl_json_object_state state);
/* The shared TRUE or FALSE token; none for NULL; any other type ends the process. */
ZT_API const ztl_json_token *ztl_json_static_token(enum ztl_json_token_type type);
/* NULL when either is NULL, the common type when equal, else UNDEF. */
ZT_API enum ztl_json_token_type ztl_json_compare_type(const ztl_json_token *token_lhs,
						      const ztl_json_token *token_rhs);
ZT_API int ztl_json_is_null(const ztl_json_token *token);
ZT_API int ztl_json_is_truthy(const ztl_json_token *token);
/* The double of a NUMBER with enc_len 8 (*error = 0); else 0 with *error = 1. */
ZT_API double ztl_json_get_double(const ztl_json_token *token, int *error);
/* Converts exactly `len` bytes (no terminator needed, locale-independent): *error = 1
 * and 0 when they are not all one number or it overflows; underflow is accepted. */
ZT_API double ztl_json_str_to_double(const char *buf, size_t len, int *error);
/* Writes the token and its subtree as compact JSON through `callback`. Members are
 * printed quoted; decoded text printed inside quotes is escaped. `object` is needed for
 * containers. */
ZT_API void ztl_json_print_token(const ztl_json_object *object, const ztl_json_token *token,
				 ztl_json_output_f *callback, void *data, int decode, int quoted);
/* Prints the token (the root for NULL) into `buf` and terminates it; returns its length,
 * or 0 with `buf` empty when it does not fit. */
ZT_API size_t ztl_json_print(const ztl_json_object *object, const ztl_json_token *token, char *buf,
			     size_t buf_len);
/* Escapes `in` as JSON string content into `out` without terminator and returns the
 * bytes written; stops before an escape that would reach the last byte of `out`. An input
 * byte takes at most 6 output bytes (\u00XX); 6 * in_len + 1 always suffices. */
ZT_API size_t ztl_json_to_string(char *out, size_t out_len, const char *in, size_t in_len);
/* The same escaping appended to a string buffer, without limit. */
ZT_API void ztl_json_to_zsb(zsb *out, const char *in, size_t in_len);

ZT_END_DECLS

#endif
