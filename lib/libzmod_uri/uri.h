// The uri module's per-task record and the operations its files share.
//
// A task's URI lives in `zmod_uri` on the task workspace: seven component buffers in
// RFC 3986 order. A component is stored without its delimiter (a bracketed host keeps
// its brackets); a NULL `head` is an unset component, which differs from an empty one
// throughout (the formatter writes the delimiters of an empty component only).
#pragma once

#include <cstddef>

#include "host/zsl_task.h"
#include "zmod_uri_if.h"

#define ZMOD_URI_MAGIC 0xA5AD031Du

// `flags` bit: the text was handed to the ZCL program, so it must never change again.
#define URI_F_HANDED_OUT 1u

struct uri_buffer {
	char *head;   // the text, NUL-terminated, on the workspace; NULL: unset
	size_t slen;  // length of the text
	size_t len;   // size of the storage `head` points to (text and NUL)
	unsigned flags;
	char *d;  // decoded copy handed out by getters with decode, NULL when none
};

struct zmod_uri {
	unsigned magic;
	struct uri_buffer scheme;
	struct uri_buffer userinfo;
	struct uri_buffer host;
	struct uri_buffer port;
	struct uri_buffer path;
	struct uri_buffer query;
	struct uri_buffer fragment;
};

// --- record (uri_record.cc) ---

// A zeroed record on the workspace, or NULL after failing the task.
struct zmod_uri *uri_init(ZRT_CTX ctx);
// The slot's free callback: wipes the record (its memory is the workspace's).
void uri_free(void *record);
// The task's record, created and parsed from the current request when the slot is empty;
// NULL when it could not be created.
struct zmod_uri *uri_get_ctx(ZRT_CTX ctx, struct zmod_priv *priv_task);
// Stores `len` bytes of `src` as the component's text: in place when the buffer was never
// handed out and is large enough, else in a new workspace buffer. 1, or 0 after failing
// the task (the component keeps its old text). Drops the decoded copy.
int uri_update(ZRT_CTX ctx, struct uri_buffer *buffer, const char *src, size_t len);
// Clears every field: the component becomes unset.
void uri_unset(struct uri_buffer *buffer);
// A workspace copy of `text`, or NULL after failing the task.
char *uri_clone_buffer(ZRT_CTX ctx, const char *text);
// Writes `byte` as two uppercase hexadecimal digits at `out`.
void uri_percent_encode(unsigned char byte, char *out);
// The byte two hexadecimal digits (either case) denote. Precondition: both are digits.
unsigned char uri_percent_decode(char hi, char lo);

// Character classes of RFC 3986 and the bytes that end each component, one table of bits
// per byte value: the parser and the encoders test a byte with one load.
enum : unsigned short {
	URI_C_UNRESERVED = 1u << 0,  // letters, digits, - . _ ~
	URI_C_SUB_DELIM = 1u << 1,   // ! $ & ' ( ) * + , ; =
	URI_C_GEN_DELIM = 1u << 2,   // : / ? # [ ] @
	URI_C_HEX = 1u << 3,
	URI_C_ALPHA = 1u << 4,
	URI_C_SCHEME = 1u << 5,      // letters, digits, + - .
	URI_C_END_HOST = 1u << 6,    // : / ? # and the NUL
	URI_C_END_IPLIT = 1u << 7,   // ] / ? # and the NUL
	URI_C_END_PORT = 1u << 8,    // / ? # and the NUL
	URI_C_END_PATH = 1u << 9,    // ? # and the NUL
	URI_C_END_QUERY = 1u << 10,  // # and the NUL
};

struct uri_class_table {
	unsigned short bits[256];
};

constexpr uri_class_table uri_make_class_table()
{
	uri_class_table t{};
	auto mark = [&t](const char *chars, unsigned short bit) {
		for (const char *p = chars; *p != '\0'; p++)
			t.bits[static_cast<unsigned char>(*p)] |= bit;
	};
	const char *letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
	mark(letters, URI_C_UNRESERVED | URI_C_ALPHA | URI_C_SCHEME);
	mark("0123456789", URI_C_UNRESERVED | URI_C_SCHEME | URI_C_HEX);
	mark("-._~", URI_C_UNRESERVED);
	mark("+-.", URI_C_SCHEME);
	mark("abcdefABCDEF", URI_C_HEX);
	mark("!$&'()*+,;=", URI_C_SUB_DELIM);
	mark(":/?#[]@", URI_C_GEN_DELIM);
	mark(":/?#", URI_C_END_HOST);
	mark("]/?#", URI_C_END_IPLIT);
	mark("/?#", URI_C_END_PORT);
	mark("?#", URI_C_END_PATH);
	mark("#", URI_C_END_QUERY);
	t.bits[0] |=
	    URI_C_END_HOST | URI_C_END_IPLIT | URI_C_END_PORT | URI_C_END_PATH | URI_C_END_QUERY;
	return t;
}

inline constexpr uri_class_table uri_classes = uri_make_class_table();

inline bool uri_in_class(char c, unsigned short classes)
{
	return (uri_classes.bits[static_cast<unsigned char>(c)] & classes) != 0;
}
inline bool uri_is_hex(char c)
{
	return uri_in_class(c, URI_C_HEX);
}
inline bool uri_is_unreserved(unsigned char c)
{
	return uri_in_class(static_cast<char>(c), URI_C_UNRESERVED);
}
inline bool uri_is_sub_delim(unsigned char c)
{
	return uri_in_class(static_cast<char>(c), URI_C_SUB_DELIM);
}
// The gen-delimiters and the sub-delimiters of RFC 3986.
inline bool uri_is_reserved(unsigned char c)
{
	return uri_in_class(static_cast<char>(c), URI_C_GEN_DELIM | URI_C_SUB_DELIM);
}
// The first byte at or after `text` of one of `classes` (an END class stops at the NUL).
inline const char *uri_span_until(const char *text, unsigned short classes)
{
	while (!uri_in_class(*text, classes))
		text++;
	return text;
}
// True when the component is set and not empty.
inline bool uri_has_text(const struct uri_buffer *b)
{
	return b->head != nullptr && b->slen > 0;
}

// --- parser (uri_parse.cc) ---

// Parses `input` into `uri`, whose components are all unset; an empty input parses the
// current request's host and URL. 1, or 0 when it stopped early because the task failed
// (a component could not be stored, or no request to read). Precondition: `input` is not
// NULL.
int uri_parse(ZRT_CTX ctx, struct zmod_uri *uri, const char *input);
// Each component parser returns the position after what it consumed, `text` itself when
// the component is absent, or NULL when storing it failed. With `mode` clear the scheme
// and port parsers read a bare value (no delimiter expected).
const char *uri_parse_scheme(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);
const char *uri_parse_userinfo(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);
const char *uri_parse_host(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);
const char *uri_parse_port(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);
const char *uri_parse_path(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);
const char *uri_parse_query(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);
const char *uri_parse_fragment(ZRT_CTX ctx, struct zmod_uri *uri, const char *text, bool mode);

// --- text side (uri_text.cc) ---

// `fmt` applied to the record, on the workspace; NULL for an empty or NULL format or
// after failing the task.
char *uri_as_string(ZRT_CTX ctx, const struct zmod_uri *uri, const char *fmt);
// Appends the component to `out` (written bytes so far), with `prefix` before and
// `postfix` after it when they are not NUL; an unset component appends nothing. The new
// length, or `allowance` when it does not fit.
size_t uri_generic_as_string(const struct uri_buffer *buffer, char *out, size_t written,
			     size_t allowance, char prefix, char postfix);
// The component encoders: the encoded text on the workspace, or NULL for a NULL or
// empty text or after failing the task.
char *uri_encode_userinfo(ZRT_CTX ctx, const char *text);
char *uri_encode_host(ZRT_CTX ctx, const char *text);
char *uri_encode_path(ZRT_CTX ctx, const char *text);
char *uri_encode_query(ZRT_CTX ctx, const char *text);
char *uri_encode_fragment(ZRT_CTX ctx, const char *text);
// Reveals the escapes of reserved characters, in place or (with `copy`) in a workspace
// copy; NULL for a NULL or empty text or when the copy cannot be made.
char *uri_decode(ZRT_CTX ctx, char *text, bool copy);
// Decodes the escapes of unreserved characters of the strands read as one text into
// `zsb`; 0, or 1 when `strict` and a bad or unfinished escape was met. A digit that would
// make a new escape with a bad one copied before it stays encoded.
int uri_decode_strands(const struct strands *strands, bool strict, struct zsb *zsb);

// --- normalisation (uri_normalize.cc) ---

void uri_normalize(ZRT_CTX ctx, struct zmod_uri *uri);
// Percent-encoding normalisation of one component in place (unreserved escapes decoded,
// the others' digits capitalised), ASCII capitals lowercased with `to_lower`.
void uri_normalize_generic(struct uri_buffer *buffer, bool to_lower);
// Removes dot segments from `path` (RFC 3986 section 5.2.4) in place and returns the
// new length; sets *escaped when a ".." segment found nothing to remove.
size_t uri_remove_dot_segments(char *path, size_t len, bool *escaped);
