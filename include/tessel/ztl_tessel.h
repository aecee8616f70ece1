/*
 * libtessel: templates compiled into a compact program (the ztl_vec) while their text
 * streams in, then rendered against JSON documents by replaying the program over the
 * same template text.
 *
 * The ztl_vec program format (a storage format: it is stored beside the template text
 * and read back by later renders; lengths are big-endian):
 *
 *   byte 0   '%' (0x25, ZTL_VEC_PLAIN); nested section programs have no such byte
 *   records  [type][length][what follows]
 *            type: high nibble the kind, low nibble the width code of the length:
 *              1: 1-byte length, 2: 2-byte length, 4: 8-byte length
 *            The writer always uses the smallest width (1 up to 255, 2 up to 65535,
 *            else 4). A reader treats any other width code as a length of 0.
 *
 *   kind                  length                      followed by
 *   0x30 text             template bytes to copy      nothing
 *   0x40 tag              template bytes to skip      nothing
 *   0x50 command          size of the command body    the command body
 *   0x60 section length   template bytes of a body    nothing
 *   0x70 nested program   bytes of the nested program that many bytes (also operands)
 *
 *   command bodies
 *   129 variable          [129][variable type][payload]
 *   130 raw variable      [130][178][path text]
 *   131 inverted section  [131][variable type][payload], then a 0x60 and a 0x70 record
 *   134 section           [134][variable type][payload], then a 0x60 and a 0x70 record
 *   132 partial           [132][name][0x00]
 *   135 section end       [135]: the record is always 51 01 87
 *
 *   A section in its enclosing program: the tag record of the opening tag, the section
 *   command record, the section-length record (template bytes between the end of the
 *   opening tag and the start of the closing tag), the nested-program record with the
 *   program of exactly those bytes, the end record 51 01 87, the closing tag's record.
 *
 *   variable types        payload
 *   177 empty             none (evaluates to no value)
 *   178 path              the path text, looked up in the documents
 *   179 string literal    the bytes between the double quotes
 *   180 number literal    8 bytes: a double in native byte order
 *   181 $first, 182 $last, 183 $type, 184 $pos, 185 $size: none
 *   193..206 operator     left operand record, then right operand record, each
 *                         [0x70 + width][payload + 1][variable type][payload]
 *     193 ==  194 !=  195 &&  196 ||  197 ! (left operand empty)  198 >  199 >=
 *     200 <   201 <=  202 %   203 +   204 -   205 *   206 /
 *
 *   Example: "Hi {{name}}!" is 25, 31 03, 51 06 81 B2 6E 61 6D 65, 41 08, 31 01.
 *
 * Compiler: ztl_vec_object_alloc, optional ztl_vec_set_delim, ztl_vec_gen_chunk for each
 * piece of template text (cut anywhere), ztl_vec_finish, ztl_vec_length/ztl_vec_get,
 * ztl_vec_object_free. A template that does not compile leaves no program (length 0).
 *
 * Executor: ztl_object_alloc; ztl_object_vec, ztl_object_output, ztl_object_partial;
 * ztl_object_add_json or ztl_object_clone_json; ztl_parse_chunk for each piece of
 * template text in order; ztl_object_free. A program or evaluation that fails sets
 * `error`; nothing more is output after that. One thread at a time per record.
 *
 * Misuse (NULL or foreign records, calls out of order) ends the process through
 * ZAS_Fail; the ztl_json_* functions are taken from the process (libzjson).
 */
#ifndef TESSEL_ZTL_TESSEL_H
#define TESSEL_ZTL_TESSEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zeltrop/zdefs.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json.h"

ZT_BEGIN_DECLS

/* ---- The program format ---- */

#define ZTL_VEC_PLAIN 0x25 /* '%' */

#define ZTL_VEC_KIND_MASK 0xF0
#define ZTL_VEC_WIDTH_MASK 0x0F
#define ZTL_VEC_TEXT 0x30
#define ZTL_VEC_TAG 0x40
#define ZTL_VEC_CMD 0x50
#define ZTL_VEC_SECTION_LEN 0x60
#define ZTL_VEC_NESTED 0x70
#define ZTL_VEC_WIDTH_1 1
#define ZTL_VEC_WIDTH_2 2
#define ZTL_VEC_WIDTH_8 4

/* Command bytes all carry this bit; it alone is no command. */
#define ZTL_VEC_COMMAND 0x80
#define ZTL_VEC_C_VAR 129
#define ZTL_VEC_C_RAW 130
#define ZTL_VEC_C_INVERT 131
#define ZTL_VEC_C_PARTIAL 132
#define ZTL_VEC_C_COMMENT 133 /* never written */
#define ZTL_VEC_C_SECT 134
#define ZTL_VEC_C_END 135

/* Variable types. */
#define ZTL_VAR_EMPTY 177
#define ZTL_VAR_PATH 178
#define ZTL_VAR_STRING 179
#define ZTL_VAR_NUMBER 180
#define ZTL_VAR_FIRST 181
#define ZTL_VAR_LAST 182
#define ZTL_VAR_TYPE 183
#define ZTL_VAR_POS 184
#define ZTL_VAR_SIZE 185

/* Operator types. */
#define ZTL_OP_EQ 193
#define ZTL_OP_NE 194
#define ZTL_OP_AND 195
#define ZTL_OP_OR 196
#define ZTL_OP_NOT 197
#define ZTL_OP_GT 198
#define ZTL_OP_GE 199
#define ZTL_OP_LT 200
#define ZTL_OP_LE 201
#define ZTL_OP_MOD 202
#define ZTL_OP_ADD 203
#define ZTL_OP_SUB 204
#define ZTL_OP_MUL 205
#define ZTL_OP_DIV 206

/* Longest tag text (after its kind byte, trimmed) a template may hold. */
#define ZTL_VEC_MAX_TAG 1024
/* Deepest operator nesting of one expression. */
#define ZTL_VEC_MAX_DEPTH 100

/* ---- The compiler ---- */

#define ZTL_VEC_OBJECT_MAGIC 0x66A24D17U
#define ZTL_VEC_TOKEN_MAGIC 0xAD836B1BU

typedef enum ztl_vec_parse_state {
	ZTL_VEC_PARSE_NONE = 0,     /* nothing fed yet, or a flushed token */
	ZTL_VEC_PARSE_TEXT = 1,     /* copying text */
	ZTL_VEC_PARSE_STARTTAG = 2, /* a chunk ended inside what may be a start delimiter */
	ZTL_VEC_PARSE_INTAG = 3,    /* inside a tag */
	ZTL_VEC_PARSE_CMD = 4       /* a command token being encoded */
} ztl_vec_parse_state;

/* One pending run, or one open section. */
typedef struct ztl_vec_token {
	uint32_t magic;
	ztl_vec_parse_state state;
	size_t len;      /* bytes of the run; for an open section, its body so far */
	const char *cmd; /* tag text being compiled */
	char *cmd_raw;   /* an open section's name, owned */
	size_t cmd_len;
	uint8_t cmd_type; /* command byte */
	uint8_t var_type; /* variable type, 0 until compiled */
	double dvalue;
	zsb *vec_section; /* an open section's enclosing program (the compiler's vec) */
	zsb *vec_var;     /* unused; kept for the record's layout */
	struct ztl_vec_token *next;
} ztl_vec_token;

typedef struct ztl_vec_object {
	uint32_t magic;
	zsb *vec; /* the program being written, nested sections in place */
	size_t last_pos;
	ztl_vec_parse_state state;
	char *sdelim;
	char *edelim;
	size_t sdelim_len;
	size_t edelim_len;
	char *buf; /* carried text: an unfinished tag or start delimiter, owned */
	size_t buf_len;
	ztl_vec_token token;   /* the pending run */
	ztl_vec_token *parent; /* open sections, innermost first */
	unsigned error : 1;    /* the template does not compile */
	unsigned valid : 1;    /* at least one tag was seen */
	/* Internal: carried capacity and how far the carried tag text has been scanned. */
	size_t buf_alloc;
	size_t scan_pos;
	size_t tag_checked;
	size_t tag_first;
	size_t tag_last;
	int tag_kind;
	/* Internal: section headers, placed into the program when it is finished. */
	void *sections;
} ztl_vec_object;

/* A compiler with delimiters "{{" and "}}". Never NULL. */
ZT_API ztl_vec_object *ztl_vec_object_alloc(void);
/* Both delimiters, copied; pointers non-NULL and lengths non-zero. Set before the first
 * chunk. */
ZT_API void ztl_vec_set_delim(ztl_vec_object *object, const char *sdelim, size_t sdelim_len,
			      const char *edelim, size_t edelim_len);
/* The next piece of template text. Nothing once the template failed. */
ZT_API void ztl_vec_gen_chunk(ztl_vec_object *object, const char *ibuf, size_t ibuf_len);
/* Ends the template; returns the program buffer's finish result (0 or -1). */
ZT_API int ztl_vec_finish(ztl_vec_object *object);
/* The program's length; 0 when the template failed. */
ZT_API ssize_t ztl_vec_length(const ztl_vec_object *object);
/* The program (the compiler's), NULL when ztl_vec_length is 0. */
ZT_API const char *ztl_vec_get(const ztl_vec_object *object);
/* NULL is ignored. */
ZT_API void ztl_vec_object_free(ztl_vec_object *object);
/* Appends a record type byte of `kind` and `len` in the smallest width. */
ZT_API void ztl_vec_len_encode(zsb *vec, size_t len, uint8_t kind);
/* Reads the record type and length at *pos and moves *pos past them. Precondition: the
 * bytes are there (readers of stored programs bound the record first). */
ZT_API size_t ztl_vec_len_decode(const uint8_t *vec, size_t *pos);

/* ---- The executor ---- */

#define ZTL_OBJECT_MAGIC 0xFA402A45U
#define ZTL_JSON_HOLDER_MAGIC 0xA710067CU
#define ZTL_JSON_CONTEXT_MAGIC 0x90D2EE1FU

/* Receives the rendered output in order. */
typedef void ztl_output_f(void *data, const void *buf, size_t len);
/* Renders a partial in place, through the same output, before rendering continues. */
typedef void ztl_load_partial_f(void *data, const char *name, size_t name_len);

/* One JSON source; also the result of evaluating an expression. */
typedef struct ztl_json_holder {
	uint32_t magic;
	unsigned free_json : 1; /* freeing the executor frees `json` */
	unsigned oc_json : 1;   /* `json` reads a stored index its user releases */
	ztl_json_object json_static;
	ztl_json_object *json; /* may be NULL, and filled in later */
	const ztl_json_token *token;
	ztl_json_token token_dynamic; /* a literal or computed value */
	uint8_t token_dynamic_data[8];
	struct ztl_json_holder *next;
} ztl_json_holder;

/* One lookup context, pushed by each executing section. */
typedef struct ztl_json_context {
	uint32_t magic;
	const ztl_json_object *json; /* document of `current`; NULL for literal values */
	const ztl_json_token *current;
	const ztl_json_token *base; /* the array looped, or a document loop's root */
	struct ztl_json_context *next;
	size_t pos;       /* loop index */
	size_t vec_start; /* program position of the section body */
	size_t buf_pos;   /* input position of the section body */
	unsigned array_loop : 1;
	unsigned json_loop : 1;
} ztl_json_context;

typedef struct ztl_object {
	uint32_t magic;
	ztl_json_holder *jsons; /* in the order added */
	size_t jsons_len;
	ztl_json_context *json_context; /* innermost first */
	const uint8_t *vec;             /* not owned */
	size_t vec_len;
	size_t vec_pos;
	size_t buf_pos;
	size_t buf_offset;
	size_t buf_skip;
	size_t out_len; /* kept by the embedding module's output callback */
	char *buf;      /* carried input, owned */
	size_t buf_len;
	ztl_output_f *out;
	void *out_data;
	ztl_load_partial_f *partial;
	void *partial_data;
	void *req;                 /* the embedding module's; unused here */
	uintptr_t oaref_extradata; /* the embedding module's; unused here */
	unsigned error : 1;        /* set here, or by the output callback */
	size_t buf_alloc;          /* internal: capacity of buf */
} ztl_object;

/* An executor without sources, contexts or program. Never NULL. */
ZT_API ztl_object *ztl_object_alloc(void);
/* Appends a source for `json` (may be NULL) and returns it; flags clear. */
ZT_API ztl_json_holder *ztl_object_add_json(ztl_object *object, ztl_json_object *json);
/* Gives `to` (no sources, no contexts) non-owning sources of each of `from`'s and the
 * position of `from`'s innermost context. NULL `from`: nothing. */
ZT_API void ztl_object_clone_json(ztl_object *to, const ztl_object *from);
/* The program, not copied. Length 0: the input is passed through. A program that does
 * not start with '%' fails the render. */
ZT_API void ztl_object_vec(ztl_object *object, const char *vec, size_t vec_len);
ZT_API void ztl_object_output(ztl_object *object, ztl_output_f *out, void *data);
ZT_API void ztl_object_partial(ztl_object *object, ztl_load_partial_f *partial, void *data);
/* Renders the next piece of template text. An empty piece makes one empty output call. */
ZT_API void ztl_parse_chunk(ztl_object *object, const char *ibuf, size_t len);
/* NULL is ignored. Frees sources marked free_json with their documents. */
ZT_API void ztl_object_free(ztl_object *object);

ZT_END_DECLS

#endif
