#include "zjson_labels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zjson_internal.h"

namespace zjson {
namespace {

struct LabelEntry {
	uint64_t prefix;  // the first 8 bytes, big-endian, zero-padded: orders like memcmp
	uint64_t second;  // bytes 8 to 15 the same way (0 for labels of up to 8 bytes)
	const char *text;
	uint32_t len;
	uint32_t off;
	uint32_t index;  // position among the object's labels
};

// `text` is followed by at least 8 readable bytes of the area (the label's value).
inline uint64_t LabelPrefix(const char *text, uint32_t len)
{
	uint64_t v;
	memcpy(&v, text, sizeof v);
	if (len < 8)
		v &= (uint64_t{1} << (8 * len)) - 1;
	return __builtin_bswap64(v);
}

inline int LabelCompare(const LabelEntry &a, const LabelEntry &b)
{
	if (a.len != b.len)
		return a.len < b.len ? -1 : 1;
	if (a.prefix != b.prefix)
		return a.prefix < b.prefix ? -1 : 1;
	if (a.second != b.second)
		return a.second < b.second ? -1 : 1;
	if (a.len > 16)
		return memcmp(a.text + 16, b.text + 16, a.len - 16);
	return 0;
}

inline bool LabelBefore(const LabelEntry &a, const LabelEntry &b)
{
	const int c = LabelCompare(a, b);
	return c != 0 ? c < 0 : a.index < b.index;
}

void SortLabels(LabelEntry *e, size_t n)
{
	if (n > 16) {
		std::sort(e, e + n, LabelBefore);
		return;
	}
	for (size_t i = 1; i < n; i++) {
		const LabelEntry x = e[i];
		size_t j = i;
		for (; j > 0 && LabelBefore(x, e[j - 1]); j--)
			e[j] = e[j - 1];
		e[j] = x;
	}
}

// Sorts and keeps, of equal labels, the last in the document; returns how many remain.
size_t SortDistinct(LabelEntry *e, size_t n)
{
	SortLabels(e, n);
	size_t distinct = 0;
	for (size_t i = 0; i < n; i++) {
		if (i + 1 < n && LabelCompare(e[i], e[i + 1]) == 0)
			continue;
		if (distinct != i)
			e[distinct] = e[i];
		distinct++;
	}
	return distinct;
}

inline ztl_json_token *TokenIn(char *area, uint32_t off)
{
	return reinterpret_cast<ztl_json_token *>(area + off);
}

// Links the sorted, distinct labels e[lo, hi) into a balanced tree; returns its root.
uint32_t LinkRange(char *area, const LabelEntry *e, size_t lo, size_t hi)
{
	if (lo >= hi)
		return 0;
	const size_t mid = lo + (hi - lo) / 2;
	ztl_json_token *t = TokenIn(area, e[mid].off);
	t->left = LinkRange(area, e, lo, mid);
	t->right = LinkRange(area, e, mid + 1, hi);
	return e[mid].off;
}

constexpr size_t kRemembered = 64;  // longest member list whose order is remembered
constexpr size_t kSequences = 16;   // member lists remembered at once

// A remembered member list: its labels (the latest object that had it), and the tree
// over their sorted, distinct positions.
struct Sequence {
	uint64_t hash;
	uint32_t n;  // 0: unused
	uint32_t distinct;
	uint32_t ref_off[kRemembered];
	uint32_t ref_len[kRemembered];
	uint64_t ref_prefix[kRemembered];
	uint64_t ref_second[kRemembered];
	uint8_t order[kRemembered];  // tree position -> index among the labels
	int8_t left[kRemembered];    // tree positions; -1: none
	int8_t right[kRemembered];
	int8_t root;
};

struct LabelCache {
	Sequence seq[kSequences];
	uint32_t next;
};

int8_t Shape(int lo, int hi, int8_t *left, int8_t *right)
{
	if (lo >= hi)
		return -1;
	const int mid = lo + (hi - lo) / 2;
	left[mid] = Shape(lo, mid, left, right);
	right[mid] = Shape(mid + 1, hi, left, right);
	return static_cast<int8_t>(mid);
}

void Link(char *area, ztl_json_token *object, const Sequence &s, const uint32_t *pos_off)
{
	for (uint32_t k = 0; k < s.distinct; k++) {
		ztl_json_token *t = TokenIn(area, pos_off[k]);
		t->left = s.left[k] < 0 ? 0 : pos_off[s.left[k]];
		t->right = s.right[k] < 0 ? 0 : pos_off[s.right[k]];
	}
	object->left = object->right = pos_off[s.root];
}

// Word compares first: only labels longer than 16 bytes read the remembered tokens.
bool SameLabels(char *area, const Sequence &s, const LabelEntry *e, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (s.ref_len[i] != e[i].len || s.ref_prefix[i] != e[i].prefix ||
		    s.ref_second[i] != e[i].second)
			return false;
		if (e[i].len > 16 && memcmp(Data(TokenIn(area, s.ref_off[i])) + 16, e[i].text + 16,
					    e[i].len - 16) != 0)
			return false;
	}
	return true;
}

void Remember(Sequence &s, const LabelEntry *e, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		s.ref_off[i] = e[i].off;
		s.ref_len[i] = e[i].len;
		s.ref_prefix[i] = e[i].prefix;
		s.ref_second[i] = e[i].second;
	}
}

// The remembered path: objects of up to kRemembered labels.
void LinkRemembered(char *area, ztl_json_token *object, LabelEntry *e, size_t n, uint64_t hash,
		    void **cache)
{
	LabelCache *c = static_cast<LabelCache *>(*cache);
	uint32_t pos_off[kRemembered];
	if (c != nullptr) {
		for (Sequence &s : c->seq) {
			if (s.n != n || s.hash != hash || !SameLabels(area, s, e, n))
				continue;
			for (size_t i = 0; i < n; i++)
				s.ref_off[i] =
				    e[i].off;  // the latest object's labels stay readable
			for (uint32_t k = 0; k < s.distinct; k++)
				pos_off[k] = e[s.order[k]].off;
			Link(area, object, s, pos_off);
			return;
		}
	} else {
		c = static_cast<LabelCache *>(malloc(sizeof *c));
		ZAS_check_nonzero(c);
		for (Sequence &s : c->seq)
			s.n = 0;
		c->next = 0;
		*cache = c;
	}
	Sequence &s = c->seq[c->next++ % kSequences];
	s.hash = hash;
	s.n = static_cast<uint32_t>(n);
	Remember(s, e, n);
	s.distinct = static_cast<uint32_t>(SortDistinct(e, n));
	for (uint32_t k = 0; k < s.distinct; k++) {
		s.order[k] = static_cast<uint8_t>(e[k].index);
		pos_off[k] = e[k].off;
	}
	s.root = Shape(0, static_cast<int>(s.distinct), s.left, s.right);
	Link(area, object, s, pos_off);
}

}  // namespace

void LinkLabels(char *area, uint32_t object_off, uint32_t n, uint32_t end, void **cache)
{
	ztl_json_token *object = TokenIn(area, object_off);
	const uint32_t first = object_off + kBareTokenSize;
	if (n == 1) {
		object->left = object->right = first;
		return;
	}
	LabelEntry local[kRemembered];
	LabelEntry *entries = local;
	if (n > kRemembered) {
		entries = static_cast<LabelEntry *>(malloc(n * sizeof *entries));
		ZAS_check_nonzero(entries);
	}
	LabelEntry *e = entries;
	uint64_t hash = 0x9E3779B97F4A7C15u ^ n;
	uint32_t pos = 0;
	for (uint32_t off = first; off < end && pos < n;) {
		const ztl_json_token *label = TokenIn(area, off);
		const char *text = Data(label);
		const uint64_t prefix = LabelPrefix(text, label->raw_len);
		const uint64_t second =
		    label->raw_len > 8 ? LabelPrefix(text + 8, label->raw_len - 8) : 0;
		e[pos] = {prefix, second, text, label->raw_len, off, pos};
		hash = (hash ^ prefix ^ (uint64_t{label->raw_len} << 48)) * 0x100000001B3u;
		hash ^= hash >> 29;
		pos++;
		off += label->skip;
	}
	ZAS_assert_text(pos == n, "pos == current->size");
	if (n <= kRemembered) {
		LinkRemembered(area, object, e, n, hash, cache);
		return;
	}
	const size_t distinct = SortDistinct(e, n);
	object->left = object->right = LinkRange(area, e, 0, distinct);
	free(e);
}

void FreeLabelCache(void **cache)
{
	free(*cache);
	*cache = nullptr;
}

}  // namespace zjson
