/*
 * The JSON token index: one position-independent memory block holding every token of a
 * parsed document in document order. It holds offsets, never pointers, so it is copied
 * verbatim, stored with a cached object and read again in place on the same machine.
 * Every field is in the machine's native byte order.
 *
 * Block layout (byte offsets from the start of the block):
 *
 *   0    4  magic    ZTL_JSON_INDEX_MAGIC 0x9AF237BE (little endian: BE 37 F2 9A)
 *   4    1  state    parse state, enum ztl_json_object_state
 *   5    3           zero
 *   8    4  length   bytes of the token area in use (not rounded)
 *   12   length      the token area
 *
 * The block is length + 12 bytes long. Token offsets count from the start of the token
 * area (byte 12 of the block). Every token starts at a multiple of 8; the bytes between
 * the end of one token and the start of the next are zero; length ends right after the
 * last byte of the last token. The token at offset 0 is the document root; an index of
 * length 0 holds no token (the static error indexes).
 *
 * Token layout (byte offsets from the start of the token):
 *
 *   0    4  magic    ZTL_JSON_TOKEN_MAGIC 0x223BE06C
 *   4    1  type     enum ztl_json_token_type
 *   5    1  layout   scalars and labels: ZTL_JSON_LAYOUT_INLINE in an index;
 *                    objects and arrays: 0 while open, 1 once closed
 *   6    2           zero
 *   8    4  raw_len  bytes of source text in the data
 *   12   4  enc_len  bytes of the second data part
 *   16   4  size     objects: labels; arrays: elements; labels: 1 with a value, else 0;
 *                    scalars: 0
 *   20   4  parent   offset of the enclosing token (the object for a label, the label for
 *                    a member value, the array for an element); 0 for the root and for
 *                    the root's direct children
 *   24   4  skip     bytes from this token to the token after its whole subtree
 *   28   4  left     objects: offset of the root label of the label tree (0: none);
 *                    labels: left child in that tree (0: none); others 0
 *   32   4  right    objects: same as left; labels: right child (0: none); others 0
 *   36   raw_len     strings and labels: source text between the quotes, escapes as
 *                    written; numbers: the number as written
 *   36+raw_len       enc_len bytes: strings and labels holding a backslash, '<' or '>':
 *                    the decoded text (UTF-8, '<' and '>' as "&lt;" and "&gt;");
 *                    numbers that convert: the value as an 8-byte double (unaligned);
 *                    otherwise nothing
 *
 * A token occupies 36 + raw_len + enc_len bytes rounded up to a multiple of 8. Its skip
 * is its rounded size plus the skips of its direct children, so an empty container's
 * skip is 40. The labels of one object form a binary search tree ordered by
 * ztl_json_token_cmp (shorter text first, equal lengths as strncmp); of several equal
 * labels the tree holds the last, the others keep left = right = 0.
 *
 * A token with layout ZTL_JSON_LAYOUT_PTR is built outside an index by other code: the
 * 8 bytes after its header hold the address of raw_len bytes of text. An index never
 * holds one.
 */
#ifndef ZJSON_ZTL_JSON_INDEX_H
#define ZJSON_ZTL_JSON_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

#define ZTL_JSON_INDEX_MAGIC 0x9AF237BEU
#define ZTL_JSON_TOKEN_MAGIC 0x223BE06CU

/* Bytes of the index header and of a token header. */
#define ZTL_JSON_INDEX_HEADER_SIZE 12U
#define ZTL_JSON_TOKEN_HEADER_SIZE 36U
/* Tokens start on multiples of this. */
#define ZTL_JSON_TOKEN_ALIGN 8U

/* Token offsets stay below this; a built token area never exceeds half of it. */
#define ZTL_JSON_MAXSIZE 0x40000000U
/* First capacity of a token area being built; it doubles from there. */
#define ZTL_JSON_INITIAL_AREA 1024U

/* Token kinds; stored in one byte. */
enum ztl_json_token_type {
	ZTL_JSON_TOKEN_UNDEF = 0,
	ZTL_JSON_TOKEN_OBJECT = 1,
	ZTL_JSON_TOKEN_ARRAY = 2,
	ZTL_JSON_TOKEN_LABEL = 3,
	ZTL_JSON_TOKEN_STRING = 4,
	ZTL_JSON_TOKEN_NUMBER = 5,
	ZTL_JSON_TOKEN_TRUE = 6,
	ZTL_JSON_TOKEN_FALSE = 7,
	ZTL_JSON_TOKEN_NULL = 8
};

/* Parse states; stored in one byte. Anything above DONE is a failed parse. */
enum ztl_json_object_state {
	ZTL_JSON_OBJECT_INIT = 0,
	ZTL_JSON_OBJECT_INDEXING = 1,
	ZTL_JSON_OBJECT_NEEDMORE = 2,
	ZTL_JSON_OBJECT_DONE = 3,
	ZTL_JSON_OBJECT_ERROR = 4,
	ZTL_JSON_OBJECT_BADJSON = 5,
	ZTL_JSON_OBJECT_OOM = 6
};

/* Where a token's text lives; stored in one byte. */
typedef enum ztl_json_layout {
	ZTL_JSON_LAYOUT_UNDEF = 0,
	ZTL_JSON_LAYOUT_INLINE = 1,
	ZTL_JSON_LAYOUT_PTR = 2
} ztl_json_layout;

/* Objects and arrays use the layout byte as their closed flag. */
#define ZTL_JSON_CONTAINER_OPEN 0
#define ZTL_JSON_CONTAINER_CLOSED 1

/*
 * A stored index is read in place wherever its holder put it, at any address. The index
 * header and the token header therefore have alignment 1: each field read is an
 * unaligned-safe load (a plain load on x86-64). Their layout has no padding either way.
 */
#define ZTL_JSON_UNALIGNED __attribute__((packed))

/* The 12-byte index header; the token area follows it. */
typedef struct ZTL_JSON_UNALIGNED ztl_json_index {
	uint32_t magic;
	uint8_t state;
	uint8_t zero[3];
	uint32_t length;
} ztl_json_index;

/* The 36-byte token header; its data follows it. */
typedef struct ZTL_JSON_UNALIGNED ztl_json_token {
	uint32_t magic;
	uint8_t type;
	uint8_t layout;
	uint16_t zero;
	uint32_t raw_len;
	uint32_t enc_len;
	uint32_t size;
	uint32_t parent;
	uint32_t skip;
	uint32_t left;
	uint32_t right;
} ztl_json_token;

/* The token area of an index. */
static inline const char *ztl_json_index_tokens(const ztl_json_index *index)
{
	return (const char *)index + ZTL_JSON_INDEX_HEADER_SIZE;
}

/* The data of an INLINE token: raw_len bytes of source text, then enc_len bytes. */
static inline const char *ztl_json_token_data(const ztl_json_token *token)
{
	return (const char *)token + ZTL_JSON_TOKEN_HEADER_SIZE;
}

ZT_END_DECLS

#endif
