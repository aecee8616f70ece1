// The token index as a stored format: handle reset, attaching a stored index after
// checking every token of it, the static error indexes and the token size and order.
#include <cstdlib>
#include <cstring>

#include "zjson_internal.h"
#include "zjson_labels.h"

namespace zjson {
namespace {

constexpr ztl_json_index kErrorIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_ERROR, {0, 0, 0}, 0};
constexpr ztl_json_index kBadJsonIndex = {
    ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_BADJSON, {0, 0, 0}, 0};
constexpr ztl_json_index kOomIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_OOM, {0, 0, 0}, 0};

struct OpenToken {
	uint32_t off;
	uint32_t end;       // off + skip
	uint32_t children;  // direct children seen so far
	uint8_t type;
};

struct Bound {
	const char *text;  // nullptr: unbounded
	size_t len;
};

// One walk over a stored token area, re-deriving the structure a parse builds: tokens
// tile the area, parents name the enclosing token, skips end where subtrees end, sizes
// count children, and every label tree is a strict search tree of its object's labels.
// Its scratch memory is a bitmap of token starts and a stack sized by the largest object.
class IndexCheck {
public:
	explicit IndexCheck(const ztl_json_index *index) : index_(index) {}
	~IndexCheck()
	{
		free(starts_);
		free(walk_);
	}
	IndexCheck(const IndexCheck &) = delete;
	IndexCheck &operator=(const IndexCheck &) = delete;

	bool Run();

private:
	struct Step {
		uint32_t node;
		Bound low, high;
	};

	bool IsStart(uint32_t off) const { return (starts_[off >> 9] >> ((off >> 3) & 63)) & 1u; }
	bool Close(const OpenToken &open);
	bool TreeIsSound(const OpenToken &object, uint32_t root);

	const ztl_json_index *index_;
	uint64_t *starts_ = nullptr;
	Step *walk_ = nullptr;
	size_t walk_cap_ = 0;
};

// A container's size counts its children, a label's is 1 exactly when it has its value;
// an object's label tree is checked once all its labels are known.
bool IndexCheck::Close(const OpenToken &open)
{
	const ztl_json_token *t = TokenAt(index_, open.off);
	if (t->size != open.children)
		return false;
	return open.type != ZTL_JSON_TOKEN_OBJECT || TreeIsSound(open, t->left);
}

// Every node must be a direct child label of the object, inside the bounds its path
// sets. Strict bounds make every search path finite and no node reachable twice, so a
// walk visits at most the object's labels and readers always terminate.
bool IndexCheck::TreeIsSound(const OpenToken &object, uint32_t root)
{
	if (root == 0)
		return true;
	const size_t need = size_t{object.children} + 2;
	if (need > walk_cap_) {
		Step *grown = static_cast<Step *>(realloc(walk_, need * sizeof *walk_));
		ZAS_check_nonzero(grown);
		walk_ = grown;
		walk_cap_ = need;
	}
	size_t sp = 0;
	walk_[sp++] = {root, {nullptr, 0}, {nullptr, 0}};
	uint32_t visited = 0;
	while (sp > 0) {
		const Step step = walk_[--sp];
		const uint32_t node = step.node;
		if (node <= object.off || node >= object.end || (node & 7u) != 0 || !IsStart(node))
			return false;
		const ztl_json_token *t = TokenAt(index_, node);
		if (t->type != ZTL_JSON_TOKEN_LABEL || t->parent != object.off)
			return false;
		if (++visited > object.children)
			return false;
		const Bound self = {Data(t), t->raw_len};
		if (step.low.text != nullptr &&
		    ztl_json_token_cmp(step.low.text, step.low.len, self.text, self.len) >= 0)
			return false;
		if (step.high.text != nullptr &&
		    ztl_json_token_cmp(self.text, self.len, step.high.text, step.high.len) >= 0)
			return false;
		if (t->left != 0)
			walk_[sp++] = {t->left, step.low, self};
		if (t->right != 0)
			walk_[sp++] = {t->right, self, step.high};
	}
	return true;
}

bool IndexCheck::Run()
{
	const uint32_t length = index_->length;
	if (length == 0)
		return true;
	if (length > ZTL_JSON_MAXSIZE || length < kTokenHeader)
		return false;
	const uint64_t end = RoundUp8(length);
	starts_ =
	    static_cast<uint64_t *>(calloc(static_cast<size_t>(end / 512 + 1), sizeof *starts_));
	ZAS_check_nonzero(starts_);
	OpenToken open[kMaxLevel + 2];
	size_t sp = 0;

	uint64_t off = 0, last_end = 0;
	while (off < length) {
		while (sp > 0 && open[sp - 1].end == off) {
			if (!Close(open[sp - 1]))
				return false;
			sp--;
		}
		if (off != 0 && sp == 0)
			return false;  // a second root
		if (sp > kMaxLevel)
			return false;  // deeper than a parse goes
		if (off + kTokenHeader > length)
			return false;
		const uint32_t o = static_cast<uint32_t>(off);
		const ztl_json_token *t = TokenAt(index_, o);
		if (t->magic != ZTL_JSON_TOKEN_MAGIC)
			return false;
		if (t->type < ZTL_JSON_TOKEN_OBJECT || t->type > ZTL_JSON_TOKEN_NULL)
			return false;
		const uint64_t size = uint64_t{kTokenHeader} + t->raw_len + t->enc_len;
		if (off + size > length)
			return false;
		const uint64_t aligned = RoundUp8(size);
		last_end = off + size;
		const uint64_t tend = off + uint64_t{t->skip};
		if ((t->skip & 7u) != 0 || t->skip < aligned)
			return false;
		if (sp == 0 ? tend != end : tend > open[sp - 1].end)
			return false;
		if (t->parent != (sp == 0 ? 0 : open[sp - 1].off))
			return false;

		const uint8_t type = t->type;
		if (sp == 0) {
			if (type == ZTL_JSON_TOKEN_LABEL)
				return false;
		} else {
			OpenToken &parent = open[sp - 1];
			if (parent.type == ZTL_JSON_TOKEN_OBJECT) {
				if (type != ZTL_JSON_TOKEN_LABEL)
					return false;
			} else if (parent.type == ZTL_JSON_TOKEN_LABEL) {
				if (type == ZTL_JSON_TOKEN_LABEL || parent.children != 0)
					return false;
			} else if (type == ZTL_JSON_TOKEN_LABEL) {
				return false;
			}
			parent.children++;
		}
		starts_[o >> 9] |= uint64_t{1} << ((o >> 3) & 63);

		if (IsContainer(type)) {
			if (t->layout > ZTL_JSON_CONTAINER_CLOSED)
				return false;
			if (type == ZTL_JSON_TOKEN_OBJECT ? t->left != t->right
							  : (t->left | t->right) != 0)
				return false;
		} else {
			if (t->layout != ZTL_JSON_LAYOUT_INLINE)
				return false;
			if (type == ZTL_JSON_TOKEN_LABEL ? t->size > 1 : t->size != 0)
				return false;
			if (type == ZTL_JSON_TOKEN_NUMBER && t->enc_len != 0 && t->enc_len != 8)
				return false;
		}
		if (IsContainer(type) || type == ZTL_JSON_TOKEN_LABEL) {
			open[sp++] = {o, static_cast<uint32_t>(tend), 0, type};
		} else if (tend != off + aligned) {
			return false;
		}
		off += aligned;
	}
	if (off != end || last_end != length)
		return false;
	for (; sp > 0; sp--)
		if (open[sp - 1].end != end || !Close(open[sp - 1]))
			return false;
	return true;
}

}  // namespace

bool IndexIsSound(const ztl_json_index *index)
{
	return IndexCheck(index).Run();
}

const ztl_json_index *Readable(const ztl_json_object *object)
{
	ZJSON_CHECK_OBJECT(object);
	const ztl_json_index *index = object->search;
	ZAS_check_obj(index, ZTL_JSON_INDEX_MAGIC, "0x9AF237BE");
	return index;
}

void CheckToken(const ztl_json_token *token)
{
	ZAS_check_obj(token, ZTL_JSON_TOKEN_MAGIC, "0x223BE06C");
}

void ResetHandle(ztl_json_object *object)
{
	if (object->index != nullptr) {
		ztl_json_index *index = object->index;
		memset(Area(index), 0, index->length);
		index->magic = 0;
		if (object->search == index)
			object->search = nullptr;
		free(index);
		object->index = nullptr;
	}
	object->alloc_len = 0;
	free(object->parser.buf);
	FreeLabelCache(&object->parser.label_cache);
	memset(&object->parser, 0, sizeof(object->parser));
}

}  // namespace zjson

using namespace zjson;

const ztl_json_index *ztl_json_index_get(const ztl_json_object *object)
{
	return Readable(object);
}

uint32_t ztl_json_index_length(const ztl_json_object *object)
{
	ZJSON_CHECK_OBJECT(object);
	if (object->search == nullptr)
		return 0;
	return object->search->length + kHeader;
}

int ztl_json_index_set(ztl_json_object *object, const void *index, uint32_t len)
{
	ZJSON_CHECK_OBJECT(object);
	ResetHandle(object);
	ZAS_check_zero(object->search);
	ZAS_check_zero(object->index);
	ZAS_check_zero(object->alloc_len);
	if (index == nullptr || len < kHeader)
		return -1;
	const ztl_json_index *stored = static_cast<const ztl_json_index *>(index);
	if (stored->magic != ZTL_JSON_INDEX_MAGIC)
		return -1;
	if (stored->length >= 0x80000000U || uint64_t{len} != uint64_t{stored->length} + kHeader)
		return -1;
	if (!IndexIsSound(stored))
		return -1;
	object->search = stored;
	return static_cast<int>(stored->length);
}

const ztl_json_index *ztl_json_error_index(enum ztl_json_object_state state)
{
	switch (state) {
	case ZTL_JSON_OBJECT_BADJSON: return &kBadJsonIndex;
	case ZTL_JSON_OBJECT_OOM: return &kOomIndex;
	default: return &kErrorIndex;
	}
}

uint32_t ztl_json_token_size(const ztl_json_token *token, int align)
{
	uint64_t size = kTokenHeader;
	if (token != nullptr)
		size += uint64_t{token->raw_len} + token->enc_len;
	if (align)
		size = RoundUp8(size);
	return static_cast<uint32_t>(size);
}

int ztl_json_token_cmp(const char *s1, size_t len1, const char *s2, size_t len2)
{
	if (len1 != len2)
		return static_cast<int>(len1 - len2);
	return strncmp(s1, s2, len1);
}
