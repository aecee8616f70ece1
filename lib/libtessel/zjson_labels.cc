#include "zjson_labels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zjson_internal.h"

namespace zjson {
namespace {

struct LabelEntry {
	LabelRecord r;
	const char *text;
	uint32_t index;  // position among the object's labels
};

inline const char *LabelText(char *area, uint32_t off)
{
	return area + off + kTokenHeader;
}

// Label order by the records' words; only labels longer than 16 bytes read their texts.
inline int CompareRecords(const LabelRecord &a, const char *a_text, const LabelRecord &b,
			  const char *b_text)
{
	if (a.len != b.len)
		return a.len < b.len ? -1 : 1;
	if (a.prefix != b.prefix)
		return a.prefix < b.prefix ? -1 : 1;
	if (a.second != b.second)
		return a.second < b.second ? -1 : 1;
	if (a.len > 16)
		return memcmp(a_text + 16, b_text + 16, a.len - 16);
	return 0;
}

inline int LabelCompare(const LabelEntry &a, const LabelEntry &b)
{
	return CompareRecords(a.r, a.text, b.r, b.text);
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

void ToEntries(char *area, const LabelRecord *r, size_t n, LabelEntry *e)
{
	for (size_t i = 0; i < n; i++)
		e[i] = {r[i], LabelText(area, r[i].off), static_cast<uint32_t>(i)};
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
	ztl_json_token *t = TokenIn(area, e[mid].r.off);
	t->left = LinkRange(area, e, lo, mid);
	t->right = LinkRange(area, e, mid + 1, hi);
	return e[mid].r.off;
}

// Sorts and links without remembering.
void LinkSorted(char *area, ztl_json_token *object, LabelEntry *e, size_t n)
{
	const size_t distinct = SortDistinct(e, n);
	object->left = object->right = LinkRange(area, e, 0, distinct);
}

// Three labels (or two): sorted (document order among equals) and linked in place.
void LinkSmall(char *area, ztl_json_token *object, const LabelRecord *r, uint32_t n)
{
	const auto compare = [&](uint32_t x, uint32_t y) {
		return CompareRecords(r[x], LabelText(area, r[x].off), r[y],
				      LabelText(area, r[y].off));
	};
	uint32_t order[3] = {0, 1, 2};
	int after[2] = {0, 0};  // order of each sorted label against the next
	for (uint32_t i = 1; i < n; i++)
		for (uint32_t j = i; j > 0; j--) {
			const int c = compare(order[j], order[j - 1]);
			if (c > 0 || (c == 0 && order[j] > order[j - 1]))
				break;
			std::swap(order[j], order[j - 1]);
		}
	for (uint32_t i = 0; i + 1 < n; i++)
		after[i] = compare(order[i], order[i + 1]);
	// of equal labels the last in the document stands: it is the last of its run
	uint32_t tree[3];
	uint32_t distinct = 0;
	for (uint32_t i = 0; i < n; i++)
		if (i + 1 == n || after[i] != 0)
			tree[distinct++] = r[order[i]].off;
	// the middle of each range is its root, as in LinkRange
	const uint32_t root = distinct == 1 ? tree[0] : tree[1];
	if (distinct >= 2)
		TokenIn(area, tree[1])->left = tree[0];
	if (distinct == 3)
		TokenIn(area, tree[1])->right = tree[2];
	object->left = object->right = root;
}

constexpr size_t kRemembered = 64;  // longest member list whose order is remembered
constexpr uint32_t kSlotBits = 5;   // member lists remembered at once: 32, by hash
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint8_t kNoLabel = kRemembered;  // the index of no label, whose offset reads as 0
static_assert(kSlots <= 64);

// A remembered member list: its labels (an object that had it, whose tokens stay in the
// area), and the tree over their sorted, distinct positions.
struct Sequence {
	uint64_t hash;
	uint32_t n;
	uint32_t distinct;
	LabelRecord ref[kRemembered];
	uint8_t order[kRemembered];  // tree position -> index among the labels
	// per tree position, its children as indexes among the labels; kNoLabel: none
	uint8_t left[kRemembered];
	uint8_t right[kRemembered];
	uint8_t root;
};

}  // namespace

struct LabelCache {
	uint64_t used;  // slots holding a list, one bit each
	Sequence slot[kSlots];
};

namespace {

int8_t Shape(int lo, int hi, int8_t *left, int8_t *right)
{
	if (lo >= hi)
		return -1;
	const int mid = lo + (hi - lo) / 2;
	left[mid] = Shape(lo, mid, left, right);
	right[mid] = Shape(mid + 1, hi, left, right);
	return static_cast<int8_t>(mid);
}

// Whether a[0, n) and b[0, n) hold the same bytes, in loads of 8, 4 or 1 bytes that
// never leave either range: the tails compared here are short, and a library call costs
// more than the compare.
inline bool SameBytes(const char *a, const char *b, uint32_t n)
{
	const auto load8 = [](const char *p) {
		uint64_t v;
		memcpy(&v, p, 8);
		return v;
	};
	const auto load4 = [](const char *p) {
		uint32_t v;
		memcpy(&v, p, 4);
		return v;
	};
	if (n >= 8) {
		for (uint32_t k = 0; k + 8 < n; k += 8)
			if (load8(a + k) != load8(b + k))
				return false;
		return load8(a + n - 8) == load8(b + n - 8);
	}
	if (n >= 4)
		return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
	for (uint32_t k = 0; k < n; k++)
		if (a[k] != b[k])
			return false;
	return true;
}

// Word compares first: only labels longer than 16 bytes read the text of both tokens.
bool SameLabels(char *area, const Sequence &s, const LabelRecord *r, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const LabelRecord &a = s.ref[i];
		if (a.len != r[i].len || a.prefix != r[i].prefix || a.second != r[i].second)
			return false;
	}
	for (size_t i = 0; i < n; i++)
		if (r[i].len > 16 && !SameBytes(LabelText(area, s.ref[i].off) + 16,
						LabelText(area, r[i].off) + 16, r[i].len - 16))
			return false;
	return true;
}

void Link(char *area, ztl_json_token *object, const Sequence &s, const LabelRecord *r)
{
	// offsets by index among the labels, and 0 for none: no branch per child
	uint32_t label_off[kRemembered + 1];
	for (uint32_t i = 0; i < s.n; i++)
		label_off[i] = r[i].off;
	label_off[kNoLabel] = 0;
	for (uint32_t k = 0; k < s.distinct; k++) {
		ztl_json_token *t = TokenIn(area, label_off[s.order[k]]);
		t->left = label_off[s.left[k]];
		t->right = label_off[s.right[k]];
	}
	object->left = object->right = label_off[s.root];
}

// The hash of a member list, taken when its object closes: only lists long enough to be
// remembered need it, and the parse of each label stays free of it. Each label's term
// depends on its place but not on the terms before it, so the multiplications overlap.
uint64_t ListHash(const LabelRecord *r, size_t n)
{
	uint64_t hash = 0x9E3779B97F4A7C15u;
	for (size_t i = 0; i < n; i++)
		hash += (r[i].prefix ^ (r[i].second << 1) ^ r[i].len ^ (i << 40)) * 0x100000001B3u;
	return (hash ^ (hash >> 29) ^ n) * 0xC2B2AE3D27D4EB4Fu;
}

void LinkRemembered(LabelBook *book, char *area, ztl_json_token *object, const LabelRecord *r,
		    size_t n)
{
	LabelCache *c = book->cache;
	if (c == nullptr) {
		c = static_cast<LabelCache *>(malloc(sizeof *c));
		ZAS_assert_text(c != nullptr, "(entries) != 0");
		c->used = 0;
		book->cache = c;
	}
	const uint64_t hash = ListHash(r, n);
	const uint32_t k = static_cast<uint32_t>(hash >> (64 - kSlotBits));
	Sequence &s = c->slot[k];
	const uint64_t bit = uint64_t{1} << k;
	if ((c->used & bit) != 0 && s.n == n && s.hash == hash && SameLabels(area, s, r, n)) {
		Link(area, object, s, r);
		return;
	}
	c->used |= bit;
	s.hash = hash;
	s.n = static_cast<uint32_t>(n);
	memcpy(s.ref, r, n * sizeof *r);
	LabelEntry e[kRemembered];
	ToEntries(area, r, n, e);
	s.distinct = static_cast<uint32_t>(SortDistinct(e, n));
	for (uint32_t p = 0; p < s.distinct; p++)
		s.order[p] = static_cast<uint8_t>(e[p].index);
	int8_t left[kRemembered], right[kRemembered];
	const int8_t root = Shape(0, static_cast<int>(s.distinct), left, right);
	const auto label_at = [&](int8_t position) {
		return position < 0 ? kNoLabel : s.order[position];
	};
	for (uint32_t p = 0; p < s.distinct; p++) {
		s.left[p] = label_at(left[p]);
		s.right[p] = label_at(right[p]);
	}
	s.root = label_at(root);
	Link(area, object, s, r);
}

}  // namespace

LabelBook *LabelBookOf(void **slot)
{
	if (*slot != nullptr)
		return static_cast<LabelBook *>(*slot);
	LabelBook *book = static_cast<LabelBook *>(malloc(sizeof *book));
	ZAS_assert_text(book != nullptr, "(entries) != 0");
	book->records = nullptr;
	book->count = book->capacity = book->open = 0;
	book->cache = nullptr;
	*slot = book;
	return book;
}

void FreeLabelBook(void **slot)
{
	LabelBook *book = static_cast<LabelBook *>(*slot);
	if (book != nullptr) {
		free(book->records);
		free(book->cache);
		free(book);
	}
	*slot = nullptr;
}

void GrowLabelRecords(LabelBook *book)
{
	const uint32_t capacity = book->capacity == 0 ? 256 : 2 * book->capacity;
	LabelRecord *grown =
	    static_cast<LabelRecord *>(realloc(book->records, capacity * sizeof *grown));
	ZAS_assert_text(grown != nullptr, "(entries) != 0");
	book->records = grown;
	book->capacity = capacity;
}

void LabelsClose(LabelBook *book, char *area, uint32_t object_off, uint32_t n)
{
	book->open--;
	const uint32_t first = book->first[book->open];
	ZAS_assert_text(book->count - first == n, "pos == current->size");
	book->count = first;
	if (n == 0)
		return;
	const LabelRecord *r = book->records + first;
	ztl_json_token *object = TokenIn(area, object_off);
	if (n == 1) {
		object->left = object->right = r[0].off;
		return;
	}
	if (n == 2) {  // one comparison: the greater is the root, or the last of two equal
		const int c = CompareRecords(r[0], LabelText(area, r[0].off), r[1],
					     LabelText(area, r[1].off));
		const uint32_t high = c > 0 ? r[0].off : r[1].off;
		if (c != 0)
			TokenIn(area, high)->left = c > 0 ? r[1].off : r[0].off;
		object->left = object->right = high;
		return;
	}
	if (n == 3) {
		LinkSmall(area, object, r, n);
		return;
	}
	if (n <= kRemembered) {
		LinkRemembered(book, area, object, r, n);
		return;
	}
	LabelEntry *e = static_cast<LabelEntry *>(malloc(n * sizeof *e));
	ZAS_assert_text(e != nullptr, "(entries) != 0");
	ToEntries(area, r, n, e);
	LinkSorted(area, object, e, n);
	free(e);
}

}  // namespace zjson
