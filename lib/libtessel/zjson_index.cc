// The token index as a stored format: handle reset, attaching a stored index after
// checking every token of it, the static error indexes and the token size and order.
#include <cstdlib>
#include <cstring>

#include "zjson_internal.h"

namespace zjson {
namespace {

constexpr ztl_json_index kErrorIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_ERROR, {0, 0, 0}, 0};
constexpr ztl_json_index kBadJsonIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_BADJSON, {0, 0, 0}, 0};
constexpr ztl_json_index kOomIndex = {ZTL_JSON_INDEX_MAGIC, ZTL_JSON_OBJECT_OOM, {0, 0, 0}, 0};

// Scratch memory of the check; allocation failure ends the process like every other
// allocation of the library.
template <typename T>
class Scratch {
 public:
  explicit Scratch(size_t n) : p_(static_cast<T *>(calloc(n ? n : 1, sizeof(T)))) {
    ZAS_check_nonzero(p_);
  }
  ~Scratch() { free(p_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  T &operator[](size_t i) { return p_[i]; }

 private:
  T *p_;
};

struct OpenToken {
  uint32_t off;
  uint32_t end;       // off + skip
  uint32_t children;  // direct children seen so far
  uint8_t type;
};

struct Bound {
  const char *text;
  size_t len;
};

// Walks one object's label tree: every node must be a direct child label of the object
// and the tree must be a strict search tree in label order. Strict bounds make every
// path finite and no node reachable twice, so readers always terminate.
bool LabelTreeIsSound(const ztl_json_index *index, const OpenToken &object, uint32_t root,
                      const uint64_t *starts, Scratch<uint32_t> &stack, Scratch<Bound> &lo,
                      Scratch<Bound> &hi) {
  if (root == 0) return true;
  size_t sp = 0;
  stack[sp] = root;
  lo[sp] = {nullptr, 0};
  hi[sp] = {nullptr, 0};
  sp++;
  uint32_t visited = 0;
  while (sp > 0) {
    sp--;
    const uint32_t node = stack[sp];
    const Bound low = lo[sp], high = hi[sp];
    if (node <= object.off || node >= object.end || (node & 7u) != 0) return false;
    if (((starts[node >> 9] >> ((node >> 3) & 63)) & 1u) == 0) return false;
    const ztl_json_token *t = TokenAt(index, node);
    if (t->type != ZTL_JSON_TOKEN_LABEL || t->parent != object.off) return false;
    if (++visited > object.children) return false;
    const char *text = Data(t);
    if (low.text != nullptr && ztl_json_token_cmp(low.text, low.len, text, t->raw_len) >= 0)
      return false;
    if (high.text != nullptr && ztl_json_token_cmp(text, t->raw_len, high.text, high.len) >= 0)
      return false;
    if (t->left != 0) {
      stack[sp] = t->left;
      lo[sp] = low;
      hi[sp] = {text, t->raw_len};
      sp++;
    }
    if (t->right != 0) {
      stack[sp] = t->right;
      lo[sp] = {text, t->raw_len};
      hi[sp] = high;
      sp++;
    }
  }
  return true;
}

// A container's size counts its children; a label's is 1 exactly when it has its value.
bool CloseIsSound(const ztl_json_token *t, const OpenToken &open) {
  return t->size == open.children;
}

}  // namespace

bool IndexIsSound(const ztl_json_index *index) {
  const uint32_t length = index->length;
  if (length == 0) return true;
  if (length > ZTL_JSON_MAXSIZE || length < kTokenHeader) return false;
  const uint64_t end = RoundUp8(length);
  // One bit per 8-byte slot: where tokens start.
  const size_t words = static_cast<size_t>(end / 512 + 1);
  Scratch<uint64_t> starts(words);
  const size_t max_tokens = static_cast<size_t>(end / kBareTokenSize + 2);
  Scratch<uint32_t> tree_stack(max_tokens);
  Scratch<Bound> tree_lo(max_tokens), tree_hi(max_tokens);
  OpenToken open[kMaxLevel + 2];
  size_t sp = 0;
  // Objects are checked once their labels are all known.
  Scratch<OpenToken> objects(max_tokens);
  size_t nobjects = 0;

  uint64_t off = 0, last_end = 0;
  while (off < length) {
    while (sp > 0 && open[sp - 1].end == off) {
      if (!CloseIsSound(TokenAt(index, open[sp - 1].off), open[sp - 1])) return false;
      if (open[sp - 1].type == ZTL_JSON_TOKEN_OBJECT) objects[nobjects++] = open[sp - 1];
      sp--;
    }
    if (off != 0 && sp == 0) return false;  // a second root
    if (sp > kMaxLevel) return false;        // deeper than a parse goes
    if (off + kTokenHeader > length) return false;
    const uint32_t o = static_cast<uint32_t>(off);
    const ztl_json_token *t = TokenAt(index, o);
    if (t->magic != ZTL_JSON_TOKEN_MAGIC) return false;
    if (t->type < ZTL_JSON_TOKEN_OBJECT || t->type > ZTL_JSON_TOKEN_NULL) return false;
    const uint64_t size = uint64_t{kTokenHeader} + t->raw_len + t->enc_len;
    if (off + size > length) return false;
    const uint64_t aligned = RoundUp8(size);
    last_end = off + size;
    const uint64_t tend = off + uint64_t{t->skip};
    if ((t->skip & 7u) != 0 || t->skip < aligned) return false;
    if (sp == 0 ? tend != end : tend > open[sp - 1].end) return false;
    if (t->parent != (sp == 0 ? 0 : open[sp - 1].off)) return false;

    const uint8_t type = t->type;
    if (sp == 0) {
      if (type == ZTL_JSON_TOKEN_LABEL) return false;
    } else {
      OpenToken &parent = open[sp - 1];
      if (parent.type == ZTL_JSON_TOKEN_OBJECT) {
        if (type != ZTL_JSON_TOKEN_LABEL) return false;
      } else if (parent.type == ZTL_JSON_TOKEN_LABEL) {
        if (type == ZTL_JSON_TOKEN_LABEL || parent.children != 0) return false;
      } else if (type == ZTL_JSON_TOKEN_LABEL) {
        return false;
      }
      parent.children++;
    }
    starts[o >> 9] |= uint64_t{1} << ((o >> 3) & 63);

    if (IsContainer(type)) {
      if (t->layout > ZTL_JSON_CONTAINER_CLOSED) return false;
      if (type == ZTL_JSON_TOKEN_OBJECT ? t->left != t->right : (t->left | t->right) != 0)
        return false;
    } else {
      if (t->layout != ZTL_JSON_LAYOUT_INLINE) return false;
      if (type == ZTL_JSON_TOKEN_LABEL ? t->size > 1 : t->size != 0) return false;
      if (type == ZTL_JSON_TOKEN_NUMBER && t->enc_len != 0 && t->enc_len != 8) return false;
    }
    if (IsContainer(type) || type == ZTL_JSON_TOKEN_LABEL) {
      open[sp++] = {o, static_cast<uint32_t>(tend), 0, type};
    } else if (tend != off + aligned) {
      return false;
    }
    off += aligned;
  }
  if (off != end) return false;
  while (sp > 0) {
    if (open[sp - 1].end != end) return false;
    if (!CloseIsSound(TokenAt(index, open[sp - 1].off), open[sp - 1])) return false;
    if (open[sp - 1].type == ZTL_JSON_TOKEN_OBJECT) objects[nobjects++] = open[sp - 1];
    sp--;
  }
  if (last_end != length) return false;
  for (size_t i = 0; i < nobjects; i++) {
    const ztl_json_token *t = TokenAt(index, objects[i].off);
    if (!LabelTreeIsSound(index, objects[i], t->left, &starts[0], tree_stack, tree_lo, tree_hi))
      return false;
  }
  return true;
}

const ztl_json_index *Readable(const ztl_json_object *object) {
  ZJSON_CHECK_OBJECT(object);
  const ztl_json_index *index = object->search;
  ZAS_check_obj(index, ZTL_JSON_INDEX_MAGIC, "0x9AF237BE");
  return index;
}

void CheckToken(const ztl_json_token *token) {
  ZAS_check_obj(token, ZTL_JSON_TOKEN_MAGIC, "0x223BE06C");
}

void ResetHandle(ztl_json_object *object) {
  if (object->index != nullptr) {
    ztl_json_index *index = object->index;
    memset(Area(index), 0, index->length);
    index->magic = 0;
    if (object->search == index) object->search = nullptr;
    free(index);
    object->index = nullptr;
  }
  object->alloc_len = 0;
  free(object->parser.buf);
  memset(&object->parser, 0, sizeof(object->parser));
}

}  // namespace zjson

using namespace zjson;

const ztl_json_index *ztl_json_index_get(const ztl_json_object *object) {
  return Readable(object);
}

uint32_t ztl_json_index_length(const ztl_json_object *object) {
  ZJSON_CHECK_OBJECT(object);
  if (object->search == nullptr) return 0;
  return object->search->length + kHeader;
}

int ztl_json_index_set(ztl_json_object *object, const void *index, uint32_t len) {
  ZJSON_CHECK_OBJECT(object);
  ResetHandle(object);
  ZAS_check_zero(object->search);
  ZAS_check_zero(object->index);
  ZAS_check_zero(object->alloc_len);
  if (index == nullptr || len < kHeader) return -1;
  if ((reinterpret_cast<uintptr_t>(index) & 3u) != 0) return -1;
  const ztl_json_index *stored = static_cast<const ztl_json_index *>(index);
  if (stored->magic != ZTL_JSON_INDEX_MAGIC) return -1;
  if (stored->length >= 0x80000000U || uint64_t{len} != uint64_t{stored->length} + kHeader)
    return -1;
  if (!IndexIsSound(stored)) return -1;
  object->search = stored;
  return static_cast<int>(stored->length);
}

const ztl_json_index *ztl_json_error_index(enum ztl_json_object_state state) {
  switch (state) {
    case ZTL_JSON_OBJECT_BADJSON:
      return &kBadJsonIndex;
    case ZTL_JSON_OBJECT_OOM:
      return &kOomIndex;
    default:
      return &kErrorIndex;
  }
}

uint32_t ztl_json_token_size(const ztl_json_token *token, int align) {
  uint64_t size = kTokenHeader;
  if (token != nullptr) size += uint64_t{token->raw_len} + token->enc_len;
  if (align) size = RoundUp8(size);
  return static_cast<uint32_t>(size);
}

int ztl_json_token_cmp(const char *s1, size_t len1, const char *s2, size_t len2) {
  if (len1 != len2) return static_cast<int>(len1 - len2);
  return strncmp(s1, s2, len1);
}
