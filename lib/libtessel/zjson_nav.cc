// Reading an index: offsets to tokens and back, document-order steps, label lookup
// through each object's label tree, path search and child iteration. Nothing here writes.
#include <cstdint>
#include <cstring>

#include "zjson_internal.h"

using namespace zjson;

namespace {

// Whether the token at `tindex` lies wholly inside the token area, its data included. An
// offset from outside the index, or a step from a token found there, may fall on a string's
// decoded copy, which can hold any bytes, a token header among them.
bool WhollyInside(const ztl_json_index *index, uint64_t tindex)
{
	if (tindex + kTokenHeader > index->length)
		return false;
	const ztl_json_token *t = TokenAt(index, static_cast<uint32_t>(tindex));
	return tindex + kTokenHeader + t->raw_len + t->enc_len <= index->length;
}

const ztl_json_token *TokenIn(const ztl_json_index *index, uint32_t tindex)
{
	ZAS_assert(((((uintptr_t)(tindex) & (sizeof(void *) - 1)) == 0)) != 0);
	// Offsets from outside the index are never read beyond the token area.
	if (!WhollyInside(index, tindex))
		return nullptr;
	const ztl_json_token *t = TokenAt(index, tindex);
	return t->magic == ZTL_JSON_TOKEN_MAGIC ? t : nullptr;
}

uint32_t OffsetOf(const ztl_json_index *index, const ztl_json_token *token)
{
	const char *p = reinterpret_cast<const char *>(token);
	const char *area = Area(index);
	const uintptr_t tindex = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(area);
	ZAS_assert_text(p >= area && tindex < ZTL_JSON_MAXSIZE, "tindex < ZTL_JSON_MAXSIZE");
	return static_cast<uint32_t>(tindex);
}

// The token at `tindex` reached by stepping from a token: none at the end of the index.
const ztl_json_token *Step(const ztl_json_index *index, uint64_t tindex)
{
	const uint64_t end = RoundUp8(index->length);
	if (tindex == end)
		return nullptr;
	ZAS_assert_text(tindex < index->length, "tindex == PRNDUP(object->search->length)");
	// a step from a token of a parsed or checked index always lands on a whole token
	if (!WhollyInside(index, tindex))
		return nullptr;
	return TokenAt(index, static_cast<uint32_t>(tindex));
}

// ztl_json_token_cmp's order (length first, then bytes up to a NUL as strncmp compares
// them), inline: labels are short, and a call per tree level costs more than comparing.
int LabelCmp(const char *a, size_t a_len, const char *b, size_t b_len)
{
	if (a_len != b_len)
		return a_len < b_len ? -1 : 1;
	for (size_t i = 0; i < a_len; i++) {
		const auto x = static_cast<unsigned char>(a[i]);
		const auto y = static_cast<unsigned char>(b[i]);
		if (x != y)
			return x < y ? -1 : 1;
		if (x == 0)
			return 0;
	}
	return 0;
}

// Finds the member labelled exactly `label` of an object, walking the object's label tree
// within the index already checked by the caller (the exported step re-checks the handle
// and the token at every level).
const ztl_json_token *FindLabel(const ztl_json_index *index, const ztl_json_token *current,
				const char *label, size_t len)
{
	if (current->type != ZTL_JSON_TOKEN_OBJECT)
		return nullptr;
	ZAS_assert(current->left == current->right);
	uint32_t at = current->left;
	while (at != 0) {
		const ztl_json_token *token = TokenIn(index, at);
		if (token == nullptr)
			return nullptr;
		ZAS_assert(token->type == ZTL_JSON_TOKEN_LABEL);
		const int cmp = LabelCmp(label, len, Data(token), token->raw_len);
		// The tree's order stops at a NUL byte; equal labels are equal in every byte.
		if (cmp == 0)
			return memcmp(Data(token), label, len) == 0 ? token : nullptr;
		at = cmp < 0 ? token->left : token->right;
	}
	return nullptr;
}

// An array index "[n]" at search[k]: a base-10 integer, with leading blanks and a sign
// allowed, at least one digit, directly followed by ']', not negative. On success *value
// and *after (the position after ']').
bool ReadIndex(const char *search, size_t n, size_t k, size_t *value, size_t *after)
{
	size_t i = k + 1;
	while (i < n && (search[i] == ' ' || (search[i] >= '\t' && search[i] <= '\r')))
		i++;
	bool negative = false;
	if (i < n && (search[i] == '+' || search[i] == '-'))
		negative = search[i++] == '-';
	const size_t digits = i;
	size_t v = 0;
	for (; i < n && search[i] >= '0' && search[i] <= '9'; i++) {
		const size_t d = static_cast<size_t>(search[i] - '0');
		v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;  // saturates: no such element
	}
	if (i == digits || i >= n || search[i] != ']')
		return false;
	if (negative && v != 0)
		return false;
	*value = v;
	*after = i + 1;
	return true;
}

}  // namespace

const ztl_json_token *ztl_json_get_token(const ztl_json_object *object, uint32_t tindex)
{
	return TokenIn(Readable(object), tindex);
}

const ztl_json_token *ztl_json_get_itoken(const ztl_json_object *object, uint32_t tindex)
{
	ZJSON_CHECK_OBJECT(object);
	if (object->parser.magic != ZTL_JSON_PARSER_MAGIC)
		ZAS_fail_magic(&object->parser, ZTL_JSON_PARSER_MAGIC, &object->parser);
	ZAS_check_obj(object->index, ZTL_JSON_INDEX_MAGIC);
	return TokenIn(object->index, tindex);
}

uint32_t ztl_json_get_tindex(const ztl_json_object *object, const ztl_json_token *token)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(token);
	return OffsetOf(index, token);
}

const ztl_json_token *ztl_json_root_token(const ztl_json_object *object)
{
	return TokenIn(Readable(object), 0);
}

int ztl_json_isroot_token(const ztl_json_object *object, const ztl_json_token *token)
{
	if (object == nullptr)
		return 0;
	const ztl_json_index *index = Readable(object);
	return index->length != 0 && reinterpret_cast<const char *>(token) == Area(index);
}

const ztl_json_token *ztl_json_parent_token(const ztl_json_object *object,
					    const ztl_json_token *token)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(token);
	return TokenIn(index, token->parent);
}

const ztl_json_token *ztl_json_next_token(const ztl_json_object *object,
					  const ztl_json_token *token)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(token);
	return Step(index, uint64_t{OffsetOf(index, token)} + AlignedSize(token));
}

const ztl_json_token *ztl_json_skip_token(const ztl_json_object *object,
					  const ztl_json_token *token)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(token);
	return Step(index, uint64_t{OffsetOf(index, token)} + token->skip);
}

const ztl_json_token *ztl_json_array_index(const ztl_json_object *object,
					   const ztl_json_token *token, size_t i)
{
	Readable(object);
	CheckToken(token);
	if (token->type != ZTL_JSON_TOKEN_ARRAY || i >= token->size)
		return nullptr;
	const ztl_json_token *item = ztl_json_next_token(object, token);
	for (size_t k = 0; k < i && item != nullptr; k++)
		item = ztl_json_skip_token(object, item);
	return item;
}

const ztl_json_token *ztl_json_head_token(const ztl_json_object *object,
					  const ztl_json_token *token)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(token);
	if (token->type != ZTL_JSON_TOKEN_OBJECT)
		return nullptr;
	ZAS_assert(token->left == token->right);
	if (token->left == 0)
		return nullptr;
	return TokenIn(index, token->left);
}

const ztl_json_token *ztl_json_search_token(const ztl_json_object *object,
					    const ztl_json_token *token, const char *label,
					    size_t len)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(token);
	const int cmp = ztl_json_token_cmp(label, len, Data(token), token->raw_len);
	uint32_t child = 0;
	if (cmp < 0)
		child = token->left;
	else if (cmp > 0)
		child = token->right;
	if (child == 0)
		return nullptr;
	return TokenIn(index, child);
}

const ztl_json_token *ztl_json_search(const ztl_json_object *object, const ztl_json_token *current,
				      const char *search, size_t n, int depth)
{
	const ztl_json_index *index = Readable(object);
	CheckToken(current);
	if (n == 0 || (n == 1 && search[0] == '.'))
		return current;
	if (!IsContainer(current->type) || depth > 64)
		return nullptr;
	size_t from = 0;
	for (;;) {
		// The first separator at or after `from`: '.' or a valid "[n]".
		size_t k = from, element = 0, after = 0;
		bool indexed = false;
		for (; k < n; k++) {
			if (search[k] == '.')
				break;
			if (search[k] == '[' && ReadIndex(search, n, k, &element, &after)) {
				indexed = true;
				break;
			}
		}
		const ztl_json_token *found = nullptr;
		const ztl_json_token *item = nullptr;
		bool have_item = false;
		if (k == 0) {
			if (indexed) {
				item = ztl_json_array_index(object, current, element);
				have_item = true;
			} else if (n == 1) {
				return current;
			} else {
				found =
				    ztl_json_search(object, current, search + 1, n - 1, depth + 2);
			}
		} else {
			const ztl_json_token *label = FindLabel(index, current, search, k);
			if (label != nullptr) {
				const ztl_json_token *value = ztl_json_next_token(object, label);
				if (indexed) {
					item = value != nullptr
						   ? ztl_json_array_index(object, value, element)
						   : nullptr;
					have_item = true;
				} else if (value != nullptr) {
					const size_t rest = k < n ? k + 1 : n;
					found = rest >= n
						    ? value
						    : ztl_json_search(object, value, search + rest,
								      n - rest, depth + 2);
				}
			}
		}
		if (have_item && item != nullptr) {
			found = after >= n ? item
					   : ztl_json_search(object, item, search + after,
							     n - after, depth + 2);
		}
		if (found != nullptr)
			return found;
		// Retry with the separator taken into the label.
		if (k >= n || (search[k] != '.' && search[k] != '['))
			return nullptr;
		depth++;
		from = k + 1;
		if (depth >= 65)
			return nullptr;
	}
}

const ztl_json_token *ztl_json_it_init(const ztl_json_object *object, const ztl_json_token *start)
{
	const ztl_json_index *index = Readable(object);
	if (start == nullptr) {
		start = TokenIn(index, 0);
		if (start == nullptr)
			return nullptr;
	}
	CheckToken(start);
	if (!IsContainer(start->type))
		return nullptr;
	return ztl_json_next_token(object, start);
}

int ztl_json_it_valid(const ztl_json_object *object, const ztl_json_token *start,
		      const ztl_json_token *item)
{
	const ztl_json_index *index = Readable(object);
	if (item == nullptr)
		return 0;
	CheckToken(item);
	const uint32_t parent = start == nullptr ? 0 : OffsetOf(index, start);
	return item->parent == parent;
}

const ztl_json_token *ztl_json_itkv_init(const ztl_json_object *object, const ztl_json_token *start)
{
	const ztl_json_index *index = Readable(object);
	const ztl_json_token *first = ztl_json_it_init(object, start);
	if (first == nullptr)
		return nullptr;
	const ztl_json_token *parent = TokenIn(index, first->parent);
	if (parent == nullptr || parent->type != ZTL_JSON_TOKEN_OBJECT)
		return nullptr;
	return first;
}

int ztl_json_itkv_valid(const ztl_json_object *object, const ztl_json_token *start,
			const ztl_json_token *key, const ztl_json_token *value)
{
	const ztl_json_index *index = Readable(object);
	if (value == nullptr || !ztl_json_it_valid(object, start, key))
		return 0;
	if (key->type != ZTL_JSON_TOKEN_LABEL)
		return 0;
	const uint32_t parent = start == nullptr ? 0 : OffsetOf(index, start);
	return key->parent == parent;
}

const ztl_json_token *ztl_json_it_value(const ztl_json_object *object, const ztl_json_token *key)
{
	Readable(object);
	if (key == nullptr)
		return nullptr;
	CheckToken(key);
	if (key->type != ZTL_JSON_TOKEN_LABEL)
		return nullptr;
	return ztl_json_next_token(object, key);
}
