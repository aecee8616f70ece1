/*
 * CBOR reader and head writer (RFC 8949).
 *
 * A reader (`zbor`) is a cursor over a CBOR sequence in the caller's memory: it never
 * copies. Reading an array, a map or a tag yields a sub-reader over the item's content
 * (a map's content reads key, value, key, value, ...; a tag's content reader carries the
 * tag number in `tag`). Byte and text strings are views into the reader's bytes.
 *
 * ZBOR_Import checks that the bytes are well-formed before setting the reader over them;
 * a reader so made, and every sub-reader taken from it, never yields ZBOR_ERROR. It is
 * stricter than RFC 8949 well-formedness in four ways, since every string must be one
 * contiguous view and every item must have a type below: indefinite lengths, integers
 * outside the signed 64-bit range, simple values other than false, true, null and
 * undefined, and nesting deeper than ZBOR_MAX_DEPTH are refused.
 *
 * The head writer makes the preferred (shortest) serialisation of a head.
 */
#ifndef HOST_ZBOR_H
#define HOST_ZBOR_H
#include <stddef.h>
#include <stdint.h>
#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"

ZT_BEGIN_DECLS

#define ZBOR_MAGIC 0x97675FD9
#define ZBOR_TAG_NONE UINT64_MAX
/* Arrays, maps and tags nested inside one another, counted from the outermost. */
#define ZBOR_MAX_DEPTH 64
/* ZBOR_PrintDiag mode: RFC 8949 section 8 diagnostic notation. */
#define ZBOR_DIAG 2
/* Room a head always fits in (heads take at most 9 bytes). */
#define ZBOB_HEAD_MAX 16

typedef struct zbor {
	uint32_t magic;
	const uint8_t *cbor_seq; /* next byte to read */
	size_t len;              /* bytes not yet read */
	uint64_t tag; /* tag number when this reads a tag's content, else ZBOR_TAG_NONE */
} zbor;

enum zbor_type {
	ZBOR_ERROR = -1,
	ZBOR_END = 0,
	ZBOR_INT = 1,
	ZBOR_DATA = 2, /* byte string */
	ZBOR_TEXT = 3,
	ZBOR_ARRAY = 4,
	ZBOR_MAP = 5,
	ZBOR_TAG = 6,
	ZBOR_BOOL = 7,
	ZBOR_NULL = 8,
	ZBOR_UNDEF = 9,
	ZBOR_FLOAT = 10, /* single precision; half precision is widened to it */
	ZBOR_DOUBLE = 11,
	ZBOR_TIME = 12 /* reserved for the host's own use: the reader never yields it */
};

typedef struct zbor_value {
	enum zbor_type type;
	union {
		int64_t i64; /* ZBOR_INT, negative integers as negative numbers */
		float f32;   /* ZBOR_FLOAT */
		double f64;  /* ZBOR_DOUBLE */
		struct {
			const uint8_t *ptr;
			size_t len;
		} data; /* ZBOR_DATA */
		struct {
			const char *ptr;
			size_t len;
		} txt;            /* ZBOR_TEXT: the bytes as they stand, not terminated */
		struct zbor zbor; /* ZBOR_ARRAY, ZBOR_MAP, ZBOR_TAG: over the item's content */
		int b;            /* ZBOR_BOOL */
		double time;
		const char *err; /* ZBOR_ERROR: why the bytes are not well-formed */
	} val;
} zbor_value;

/*
 * Checks that `len` bytes at `bytes` are a well-formed CBOR sequence (no bytes is the
 * empty sequence) and sets `reader` over them: NULL, or an error text and the reader
 * left unset.
 */
ZT_API const char *ZBOR_Import(zbor *reader, const void *bytes, size_t len);
/* Sets `reader` over the bytes without checking them. */
ZT_API void ZBOR_Init(zbor *reader, const void *bytes, size_t len);
/*
 * Reads the next item into `value` and moves past it; returns its type (also in
 * value->type): ZBOR_END at the end of the sequence, ZBOR_ERROR for malformed bytes
 * (the reader then stays where it was).
 */
ZT_API enum zbor_type ZBOR_Next(zbor_value *value, zbor *reader);
/* As ZBOR_Next without moving. */
ZT_API enum zbor_type ZBOR_Peek(zbor_value *value, const zbor *reader);
/*
 * Appends the diagnostic notation of `value` (mode ZBOR_DIAG) to `buffer`: NULL, or an
 * error text when the item is malformed or the mode unknown (what was appended stays).
 */
ZT_API const char *ZBOR_PrintDiag(zsb *buffer, const zbor_value *value, int mode);

/* The head of an array of `count` items, a byte string or a text string of `len` bytes;
 * returns the head's length. `buf` holds at least ZBOB_HEAD_MAX bytes. */
ZT_API size_t ZBOB_FormatArray(uint8_t *buf, uint64_t count);
ZT_API size_t ZBOB_FormatData(uint8_t *buf, uint64_t len);
ZT_API size_t ZBOB_FormatText(uint8_t *buf, uint64_t len);

ZT_END_DECLS

#endif
