// Helpers shared by the parts of libzjson: handle and token checks, offset arithmetic
// and the handle reset that both the parser and the stored-index attach use.
#pragma once

#include <cstdint>
#include <cstring>

#include "zeltrop/zas.h"
#include "zjson/ztl_json.h"

namespace zjson {

inline constexpr uint32_t kHeader = ZTL_JSON_INDEX_HEADER_SIZE;
static_assert(sizeof(ztl_json_index) == ZTL_JSON_INDEX_HEADER_SIZE && alignof(ztl_json_index) == 1);
static_assert(sizeof(ztl_json_token) == ZTL_JSON_TOKEN_HEADER_SIZE && alignof(ztl_json_token) == 1);
inline constexpr uint32_t kTokenHeader = ZTL_JSON_TOKEN_HEADER_SIZE;
// Aligned size of a token without data: an empty container, a literal.
inline constexpr uint32_t kBareTokenSize = 40;
// Levels a token may sit below the root (a label and its value count one each).
inline constexpr uint32_t kMaxLevel = 64;

inline constexpr uint64_t RoundUp8(uint64_t v)
{
	return (v + 7u) & ~uint64_t{7};
}

inline const char *Area(const ztl_json_index *index)
{
	return reinterpret_cast<const char *>(index) + kHeader;
}
inline char *Area(ztl_json_index *index)
{
	return reinterpret_cast<char *>(index) + kHeader;
}

inline const ztl_json_token *TokenAt(const ztl_json_index *index, uint32_t off)
{
	return reinterpret_cast<const ztl_json_token *>(Area(index) + off);
}
inline ztl_json_token *TokenAt(ztl_json_index *index, uint32_t off)
{
	return reinterpret_cast<ztl_json_token *>(Area(index) + off);
}

inline const char *Data(const ztl_json_token *t)
{
	return reinterpret_cast<const char *>(t) + kTokenHeader;
}

inline uint32_t AlignedSize(const ztl_json_token *t)
{
	return static_cast<uint32_t>(RoundUp8(uint64_t{kTokenHeader} + t->raw_len + t->enc_len));
}

inline bool IsContainer(uint8_t type)
{
	return type == ZTL_JSON_TOKEN_OBJECT || type == ZTL_JSON_TOKEN_ARRAY;
}

// The readable index of a checked handle (assertion failures on a broken one).
const ztl_json_index *Readable(const ztl_json_object *object);
void CheckToken(const ztl_json_token *token);

// Frees what the handle built (index, carried tail) and clears its parser; an attached
// index stays readable.
void ResetHandle(ztl_json_object *object);

// Whether `len` bytes at `index` are a sound token area that every reader can walk.
bool IndexIsSound(const ztl_json_index *index);

}  // namespace zjson

#define ZJSON_CHECK_OBJECT(obj) ZAS_check_obj(obj, ZTL_JSON_OBJECT_MAGIC)
