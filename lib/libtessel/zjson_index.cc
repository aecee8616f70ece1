// The token index as a stored format: handle reset, attaching a stored index after
// checking every token of it, the static error indexes and the token size and order.
#include <cstdlib>
#include <cstring>

#include "zjson_decode.h"
#include "zjson_internal.h"
#include "zjson_labels.h"
#include "zjson_number.h"
#include "zjson_scan.h"

namespace zjson {
namespace {

constexpr ztl_json_index kErrorIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_ERROR, {0, 0, 0}, 0};
constexpr ztl_json_index kBadJsonIndex = {
    ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_BADJSON, {0, 0, 0}, 0};
constexpr ztl_json_index kOomIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_OOM, {0, 0, 0}, 0};

// ztl_json_token_cmp's order, inline: every text compared here has passed the text
// check, which refuses a NUL, so strncmp's order over it is that of its bytes, and only
// the sign is used.
int LabelOrder(const char *s1, size_t len1, const char *s2, size_t len2)
{
	if (len1 != len2)
		return len1 < len2 ? -1 : 1;
	size_t i = 0;
	for (; i + 8 <= len1; i += 8) {
		uint64_t a, b;
		memcpy(&a, s1 + i, sizeof a);
		memcpy(&b, s2 + i, sizeof b);
		if (a != b)
			return __builtin_bswap64(a) < __builtin_bswap64(b) ? -1 : 1;
	}
	for (; i < len1; i++)
		if (s1[i] != s2[i])
			return static_cast<unsigned char>(s1[i]) < static_cast<unsigned char>(s2[i])
				   ? -1
				   : 1;
	return 0;
}

struct OpenToken {
	uint32_t off;
	uint32_t end;       // off + skip
	uint32_t children;  // direct children seen so far
	uint8_t type;
	bool open;  // an object or array whose closing bracket has not come yet; for a label,
		    // whether its object is open
};

// One walk over a stored token area that refuses anything a parse cannot produce: tokens
// tile the area with zero padding, parents name the enclosing token, skips end where
// subtrees end, sizes count children, unused fields are zero, each scalar's bytes are what
// the parser makes of its text, and every label tree is a balanced search tree holding
// exactly the last of each object's labels of one text. A finished document has no open
// container; a document between chunks only the ones that end with the area.
// The walk costs time linear in the area (each search for an earlier duplicate label is
// bounded by the tree height, logarithmic) and scratch memory of two bitmaps, a stack
// sized by the largest object and one decoded text.
class IndexCheck {
public:
	explicit IndexCheck(const ztl_json_index *index) : index_(index) {}
	~IndexCheck()
	{
		free(starts_);
		free(in_tree_);
		free(walk_);
		free(decoded_);
	}
	IndexCheck(const IndexCheck &) = delete;
	IndexCheck &operator=(const IndexCheck &) = delete;

	bool Run();

private:
	// A node to visit and the labels that bound it (token offsets, 0: unbounded; no
	// label sits at 0, where the root is). Four words, read back one by one: the pushes
	// that follow a pop write the slot just read.
	struct Step {
		uint32_t node;
		uint32_t depth;
		uint32_t low, high;
	};

	static bool Test(const uint64_t *bits, uint32_t off)
	{
		return (bits[off >> 9] >> ((off >> 3) & 63)) & 1u;
	}
	static void Set(uint64_t *bits, uint32_t off)
	{
		bits[off >> 9] |= uint64_t{1} << ((off >> 3) & 63);
	}
	bool HeaderIsSound() const;
	bool TokenIsSound(const ztl_json_token *t, uint32_t off, uint64_t size);
	bool TextIsSound(const ztl_json_token *t);
	bool NumberIsSound(const ztl_json_token *t) const;
	bool Close(const OpenToken &open);
	bool TreeIsSound(const OpenToken &object, uint32_t root);
	bool LabelsAreInTree(const OpenToken &object, uint32_t root) const;
	bool LabelsHaveNoLinks(const OpenToken &object) const;

	const ztl_json_index *index_;
	uint64_t area_end_ = 0;  // length rounded up to a multiple of 8
	uint64_t *starts_ = nullptr;
	uint64_t *in_tree_ = nullptr;
	Step *walk_ = nullptr;
	size_t walk_cap_ = 0;
	char *decoded_ = nullptr;
	size_t decoded_cap_ = 0;
};

// The header of a parse's index: zero filler; a finished document holds a token, a
// document between chunks may hold some, a failed parse leaves none.
bool IndexCheck::HeaderIsSound() const
{
	if ((index_->zero[0] | index_->zero[1] | index_->zero[2]) != 0)
		return false;
	switch (index_->state) {
	case ZTL_JSON_OBJECT_DONE: return index_->length != 0;
	case ZTL_JSON_OBJECT_NEEDMORE: return true;
	case ZTL_JSON_OBJECT_INIT:
	case ZTL_JSON_OBJECT_ERROR:
	case ZTL_JSON_OBJECT_BADJSON:
	case ZTL_JSON_OBJECT_OOM: return index_->length == 0;
	default: return false;
	}
}

// Source text between the quotes as the parser takes it (no bare quote, no byte a string
// may not hold, no escape cut short), with the decoded copy exactly when the text holds
// a backslash, '<' or '>'.
bool IndexCheck::TextIsSound(const ztl_json_token *t)
{
	const char *raw = Data(t);
	const size_t n = t->raw_len;
#if defined(__SSE2__)
	// A short text with 16 bytes of area from its start: one test finds whether the scan
	// would stop anywhere in it; when not, the scan would take it whole and plain.
	if (n <= 16 && static_cast<uint64_t>(raw - Area(index_)) + 16 <= index_->length) {
		const unsigned in_text = n == 16 ? 0xFFFFu : (1u << n) - 1u;
		if ((StringStops16(raw) & in_text) == 0)
			return t->enc_len == 0;
	}
#endif
	uint32_t flags = 0;
	if (ScanString(raw, 0, n, &flags) != n || (flags & kInEscape))
		return false;
	if (!(flags & kNeedsDecode))
		return t->enc_len == 0;
	const long want = DecodedLength(raw, n);
	if (want < 0 || static_cast<uint64_t>(want) != t->enc_len)
		return false;
	if (static_cast<size_t>(want) > decoded_cap_) {
		char *grown = static_cast<char *>(realloc(decoded_, static_cast<size_t>(want)));
		ZAS_check_nonzero(grown);
		decoded_ = grown;
		decoded_cap_ = static_cast<size_t>(want);
	}
	// A lone high surrogate decodes to nothing: the copy is empty and the buffer may
	// not exist yet.
	if (want == 0)
		return true;
	DecodeString(raw, n, decoded_);
	return memcmp(decoded_, raw + n, static_cast<size_t>(want)) == 0;
}

// A number as written, followed by its value when it converts.
bool IndexCheck::NumberIsSound(const ztl_json_token *t) const
{
	const char *raw = Data(t);
	const size_t n = t->raw_len;
	if (n == 0 || !(raw[0] == '-' || IsDigit(static_cast<unsigned char>(raw[0]))))
		return false;
	uint32_t flags = 0;
	if (ScanNumber(raw, 1, n, &flags) != n || !IsDigit(static_cast<unsigned char>(raw[n - 1])))
		return false;
	double value;
	if (!(SmallInteger(raw, n, &value) || ConvertNumber(raw, n, &value)))
		return t->enc_len == 0;
	return t->enc_len == sizeof value && memcmp(raw + n, &value, sizeof value) == 0;
}

// The fields of one token that do not depend on its place in the tree.
bool IndexCheck::TokenIsSound(const ztl_json_token *t, uint32_t off, uint64_t size)
{
	if (t->magic != ZTL_JSON_TOKEN_MAGIC || t->zero != 0)
		return false;
	// the padding up to the next token: tokens start 8-aligned in the area, so the
	// token's last word holds it whole, and is read at once unless the area ends in it
	if ((size & 7u) != 0) {
		const char *word = Area(index_) + off + (size & ~uint64_t{7});
		if (off + RoundUp8(size) <= index_->length) {
			static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
			uint64_t w;
			memcpy(&w, word, sizeof w);
			if ((w >> (8 * (size & 7u))) != 0)
				return false;
		} else {
			const char *pad = Area(index_) + off + size;
			for (uint64_t k = size; off + k < index_->length; k++, pad++)
				if (*pad != 0)
					return false;
		}
	}
	switch (t->type) {
	case ZTL_JSON_TOKEN_OBJECT:
	case ZTL_JSON_TOKEN_ARRAY:
		if (t->layout > ZTL_JSON_CONTAINER_CLOSED || (t->raw_len | t->enc_len) != 0)
			return false;
		if (t->layout == ZTL_JSON_CONTAINER_OPEN &&
		    index_->state != ZTL_JSON_OBJECT_NEEDMORE)
			return false;
		return t->type == ZTL_JSON_TOKEN_OBJECT ? t->left == t->right
							: (t->left | t->right) == 0;
	case ZTL_JSON_TOKEN_LABEL:
		return t->layout == ZTL_JSON_LAYOUT_INLINE && t->size <= 1 && TextIsSound(t);
	case ZTL_JSON_TOKEN_STRING:
	case ZTL_JSON_TOKEN_NUMBER:
	case ZTL_JSON_TOKEN_TRUE:
	case ZTL_JSON_TOKEN_FALSE:
	case ZTL_JSON_TOKEN_NULL:
		if (t->layout != ZTL_JSON_LAYOUT_INLINE || (t->size | t->left | t->right) != 0)
			return false;
		if (t->type == ZTL_JSON_TOKEN_STRING)
			return TextIsSound(t);
		if (t->type == ZTL_JSON_TOKEN_NUMBER)
			return NumberIsSound(t);
		return (t->raw_len | t->enc_len) == 0;
	default: return false;
	}
}

// A container's size counts its children, a label's is 1 exactly when it has its value.
// A container still open, and a label still waiting for its value, end with the area.
// An object's label tree is checked once all its labels are known.
bool IndexCheck::Close(const OpenToken &open)
{
	const ztl_json_token *t = TokenAt(index_, open.off);
	if (t->size != open.children)
		return false;
	if (open.type == ZTL_JSON_TOKEN_LABEL) {
		// `open`: its object is
		return open.children != 0 || (open.open && open.end == area_end_ &&
					      index_->state == ZTL_JSON_OBJECT_NEEDMORE);
	}
	if (open.open && (open.end != area_end_ || index_->state != ZTL_JSON_OBJECT_NEEDMORE))
		return false;
	if (open.type != ZTL_JSON_TOKEN_OBJECT)
		return true;
	if (open.open)  // its tree is built when it closes
		return t->left == 0 && LabelsHaveNoLinks(open);
	if (open.children == 0)
		return t->left == 0;
	return t->left != 0 && TreeIsSound(open, t->left) && LabelsAreInTree(open, t->left);
}

// Every node must be a direct child label of the object, inside the bounds its path
// sets, and no deeper than a balanced tree of as many nodes goes (a red-black tree's
// height is at most twice the least). Strict bounds make every search path finite and no
// node reachable twice; the height bound keeps every search logarithmic.
bool IndexCheck::TreeIsSound(const OpenToken &object, uint32_t root)
{
	const size_t need = size_t{object.children} + 2;
	if (need > walk_cap_) {
		Step *grown = static_cast<Step *>(realloc(walk_, need * sizeof *walk_));
		ZAS_check_nonzero(grown);
		walk_ = grown;
		walk_cap_ = need;
	}
	size_t sp = 0;
	walk_[sp++] = {root, 1, 0, 0};
	uint32_t visited = 0, height = 0;
	while (sp > 0) {
		--sp;
		const uint32_t node = walk_[sp].node;
		const uint32_t depth = walk_[sp].depth;
		const uint32_t low = walk_[sp].low;
		const uint32_t high = walk_[sp].high;
		if (node <= object.off || node >= object.end || (node & 7u) != 0 ||
		    !Test(starts_, node))
			return false;
		const ztl_json_token *t = TokenAt(index_, node);
		if (t->type != ZTL_JSON_TOKEN_LABEL || t->parent != object.off)
			return false;
		if (++visited > object.children)
			return false;
		Set(in_tree_, node);
		if (depth > height)
			height = depth;
		if (low != 0) {
			const ztl_json_token *b = TokenAt(index_, low);
			if (LabelOrder(Data(b), b->raw_len, Data(t), t->raw_len) >= 0)
				return false;
		}
		if (high != 0) {
			const ztl_json_token *b = TokenAt(index_, high);
			if (LabelOrder(Data(t), t->raw_len, Data(b), b->raw_len) >= 0)
				return false;
		}
		const uint32_t left = t->left, right = t->right;
		if (left != 0)
			walk_[sp++] = {left, depth + 1, low, node};
		if (right != 0)
			walk_[sp++] = {right, depth + 1, node, high};
	}
	const uint32_t least_height = 32 - static_cast<uint32_t>(__builtin_clz(visited));
	return height <= 2 * least_height;
}

bool IndexCheck::LabelsHaveNoLinks(const OpenToken &object) const
{
	for (uint32_t off = object.off + kBareTokenSize; off < object.end;) {
		const ztl_json_token *label = TokenAt(index_, off);
		if ((label->left | label->right) != 0)
			return false;
		off += label->skip;
	}
	return true;
}

// Of the labels of one text the tree holds the last; the earlier ones have no links and
// a search for their text finds a later label.
bool IndexCheck::LabelsAreInTree(const OpenToken &object, uint32_t root) const
{
	for (uint32_t off = object.off + kBareTokenSize; off < object.end;) {
		const ztl_json_token *label = TokenAt(index_, off);
		if (!Test(in_tree_, off)) {
			if ((label->left | label->right) != 0)
				return false;
			uint32_t node = root;
			for (;;) {
				const ztl_json_token *t = TokenAt(index_, node);
				const int cmp =
				    LabelOrder(Data(label), label->raw_len, Data(t), t->raw_len);
				if (cmp == 0) {
					if (node < off)
						return false;
					break;
				}
				node = cmp < 0 ? t->left : t->right;
				if (node == 0)
					return false;
			}
		}
		off += label->skip;
	}
	return true;
}

bool IndexCheck::Run()
{
	if (!HeaderIsSound())
		return false;
	const uint32_t length = index_->length;
	if (length == 0)
		return true;
	// a built token area stays below half of ZTL_JSON_MAXSIZE
	if (length >= ZTL_JSON_MAXSIZE / 2 || length < kTokenHeader)
		return false;
	area_end_ = RoundUp8(length);
	const size_t words = static_cast<size_t>(area_end_ / 512 + 1);
	starts_ = static_cast<uint64_t *>(calloc(words, sizeof *starts_));
	in_tree_ = static_cast<uint64_t *>(calloc(words, sizeof *in_tree_));
	ZAS_check_nonzero(starts_);
	ZAS_check_nonzero(in_tree_);
	OpenToken open[kMaxLevel + 2];
	size_t sp = 0;

	uint64_t off = 0, last_end = 0;
	while (off < length) {
		while (sp > 0 && open[sp - 1].end == off) {
			// a label with its value, the commonest close, without the call
			const OpenToken &top = open[sp - 1];
			const bool closed = top.type == ZTL_JSON_TOKEN_LABEL && top.children == 1
						? TokenAt(index_, top.off)->size == 1
						: Close(top);
			if (!closed)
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
		const uint64_t size = uint64_t{kTokenHeader} + t->raw_len + t->enc_len;
		if (off + size > length)
			return false;
		if (!TokenIsSound(t, o, size))
			return false;
		const uint64_t aligned = RoundUp8(size);
		last_end = off + size;
		const uint64_t tend = off + uint64_t{t->skip};
		if ((t->skip & 7u) != 0 || t->skip < aligned)
			return false;
		if (sp == 0 ? tend != area_end_ : tend > open[sp - 1].end)
			return false;
		if (t->parent != (sp == 0 ? 0 : open[sp - 1].off))
			return false;

		const uint8_t type = t->type;
		bool enclosing_open = true;  // the root may be open
		if (sp == 0) {
			if (type == ZTL_JSON_TOKEN_LABEL)
				return false;
		} else {
			OpenToken &parent = open[sp - 1];
			enclosing_open = parent.open;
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
		Set(starts_, o);

		const bool is_open = IsContainer(type) && t->layout == ZTL_JSON_CONTAINER_OPEN;
		if (is_open && !enclosing_open)
			return false;  // inside a closed container
		if (IsContainer(type) || type == ZTL_JSON_TOKEN_LABEL) {
			// a label is open while its object is
			const bool open_now =
			    type == ZTL_JSON_TOKEN_LABEL ? enclosing_open : is_open;
			open[sp++] = {o, static_cast<uint32_t>(tend), 0, type, open_now};
		} else if (tend != off + aligned) {
			return false;
		}
		off += aligned;
	}
	if (off != area_end_ || last_end != length)
		return false;
	for (; sp > 0; sp--)
		if (open[sp - 1].end != area_end_ || !Close(open[sp - 1]))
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
	ZAS_check_obj(index, ZTL_JSON_INDEX_MAGIC);
	return index;
}

void CheckToken(const ztl_json_token *token)
{
	ZAS_check_obj(token, ZTL_JSON_TOKEN_MAGIC);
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
	FreeLabelBook(&object->parser.label_cache);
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
