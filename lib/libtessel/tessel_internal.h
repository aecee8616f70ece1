// Shared inside libtessel: expression compiling (compiler side) and evaluation with the
// document lookup (executor side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/ztl_tessel.h"

namespace tessel {

// Bytes up to 0x20 are blanks everywhere in the template language.
inline bool IsBlank(unsigned char c)
{
	return c <= 0x20;
}

// Removes blanks from both ends of [*text, *text + *len).
void Trim(const char **text, size_t *len);

// Grows a heap buffer to hold `need` bytes (doubling from `first`); allocation failure
// ends the process.
void Reserve(char **buf, size_t *alloc, size_t need, size_t first);

// Compiles an expression text into a variable type and payload. Returns false when it
// nests deeper than ZTL_VEC_MAX_DEPTH.
bool CompileExpression(const char *text, size_t len, int depth, uint8_t *type,
		       std::string *payload);

// Appends a record type byte and length (smallest width) to a std::string.
void AppendLength(std::string *out, size_t len, uint8_t kind);

// Reads a record header at *pos of [vec, vec + vec_len): its kind, its length; moves
// *pos past the header. False when the header does not fit; an unknown width code gives
// length 0 and moves past the type byte only.
inline bool ReadRecord(const uint8_t *vec, size_t vec_len, size_t *pos, uint8_t *kind,
		       uint64_t *len)
{
	if (*pos >= vec_len)
		return false;
	const uint8_t type = vec[*pos];
	const uint8_t width = type & ZTL_VEC_WIDTH_MASK;
	const size_t bytes = width == ZTL_VEC_WIDTH_1   ? 1
			     : width == ZTL_VEC_WIDTH_2 ? 2
			     : width == ZTL_VEC_WIDTH_8 ? 8
							: 0;
	if (bytes > vec_len - *pos - 1)
		return false;
	uint64_t n = 0;
	for (size_t b = 0; b < bytes; b++)
		n = (n << 8) | vec[*pos + 1 + b];
	*pos += 1 + bytes;
	*kind = type & ZTL_VEC_KIND_MASK;
	*len = n;
	return true;
}

// Evaluates [type][payload] into `holder` (reset first). Evaluation errors set the
// executor's error flag and leave no value.
void Evaluate(ztl_object *object, const uint8_t *expr, size_t len, ztl_json_holder *holder);

// A path looked up through the contexts and sources; none for an empty path.
struct Found {
	const ztl_json_object *json = nullptr;
	const ztl_json_token *token = nullptr;
};
Found Lookup(const ztl_object *object, const char *path, size_t len);

// Position in the source list of the first source reading `json`, or jsons_len.
size_t SourceIndex(const ztl_object *object, const ztl_json_object *json);
// The document of the source at `index` when it is readable (parsed to the end, with a
// root), else NULL.
const ztl_json_object *ReadableSource(const ztl_object *object, size_t index);

}  // namespace tessel
