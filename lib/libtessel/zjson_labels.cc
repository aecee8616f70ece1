#include "zjson_labels.h"

#include <algorithm>
#include <cstddef>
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
		return Ordered(a.prefix) < Ordered(b.prefix) ? -1 : 1;
	if (a.second != b.second)
		return Ordered(a.second) < Ordered(b.second) ? -1 : 1;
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
constexpr uint32_t kSlotBits = 7;   // member lists remembered at once: 128, in pairs by key
constexpr uint32_t kSlots = 1u << kSlotBits;

// A label of a remembered tree with children: its index among the labels and its
// children's. A left child is there whenever a right one is (the left half of a range is
// never the smaller); `right` is the label's own index when it has none.
struct Inner {
	uint8_t at;
	uint8_t left;
	uint8_t right;
	uint8_t has_right;
};

// A remembered member list: its labels (an object that had it, whose tokens stay in the
// area), which of them are longer than 16 bytes, and the labels of its tree that have
// children (leaves keep the zero links their tokens were written with).
struct Sequence {
	uint32_t n;
	uint32_t long_count;
	uint32_t inner_count;
	uint8_t root;
	uint8_t long_at[kRemembered];
	Inner inner[kRemembered];
	LabelRecord ref[kRemembered];
};

// A place of the memory: the key of the list it holds and the list, made when the place is
// first filled and reused by the lists that later take it.
struct Slot {
	uint64_t key;
	Sequence *list;
};

}  // namespace

struct LabelCache {
	Slot slot[kSlots];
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

inline uint64_t Load8(const char *p)
{
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}

// Nonzero when labels of `len` bytes (more than 16) at `a` and `b` differ past their first
// 16 bytes: loads of 8 bytes that never leave either label, the last one ending with it.
inline uint64_t TailDifference(const char *a, const char *b, uint32_t len)
{
	uint64_t d = Load8(a + len - 8) ^ Load8(b + len - 8);
	for (uint32_t k = 16; k + 8 < len; k += 8)
		d |= Load8(a + k) ^ Load8(b + k);
	return d;
}

// Whether the labels `r` are those of the remembered list: the records' words and lengths
// for every label, without a branch per label (nearly every list checked is the one
// remembered), then the texts past 16 bytes of the long ones.
bool SameLabels(char *area, const Sequence &s, const LabelRecord *r, size_t n)
{
	static_assert(sizeof(LabelRecord) == 24 && offsetof(LabelRecord, second) == 8 &&
		      offsetof(LabelRecord, len) == 16 && offsetof(LabelRecord, off) == 20);
	uint64_t d = 0;
	size_t i = 0;
#if defined(__SSE2__)
	// two records are three vectors of 16 bytes; the offsets (bytes 20 to 23 and 44 to 47 of
	// the pair) differ between lists and are masked out once, after the loop
	const char *a = reinterpret_cast<const char *>(s.ref);
	const char *b = reinterpret_cast<const char *>(r);
	const auto diff = [&](size_t at) {
		return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a + at)),
				     _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + at)));
	};
	__m128i words = _mm_setzero_si128(), middle = words, last = words;
	for (; i + 2 <= n; i += 2) {
		words = _mm_or_si128(words, diff(24 * i));
		middle = _mm_or_si128(middle, diff(24 * i + 16));
		last = _mm_or_si128(last, diff(24 * i + 32));
	}
	const __m128i keep_middle = _mm_set_epi32(-1, -1, 0, -1),
		      keep_last = _mm_set_epi32(0, -1, -1, -1);
	words = _mm_or_si128(words, _mm_or_si128(_mm_and_si128(middle, keep_middle),
						 _mm_and_si128(last, keep_last)));
	if (_mm_movemask_epi8(_mm_cmpeq_epi8(words, _mm_setzero_si128())) != 0xFFFF)
		return false;
#endif
	for (; i < n; i++)
		d |= (s.ref[i].prefix ^ r[i].prefix) | (s.ref[i].second ^ r[i].second) |
		     (s.ref[i].len ^ r[i].len);
	if (d != 0)
		return false;
	for (uint32_t k = 0; k < s.long_count; k++) {
		const uint32_t j = s.long_at[k];
		d |= TailDifference(LabelText(area, s.ref[j].off), LabelText(area, r[j].off),
				    r[j].len);
	}
	return d == 0;
}

void Link(char *area, ztl_json_token *object, const Sequence &s, const LabelRecord *r)
{
	static_assert(offsetof(ztl_json_token, right) == offsetof(ztl_json_token, left) + 4);
	for (uint32_t k = 0; k < s.inner_count; k++) {
		const Inner in = s.inner[k];
		const uint64_t right = r[in.right].off & (0 - uint64_t{in.has_right});
		const uint64_t links = r[in.left].off | right << 32;
		memcpy(area + r[in.at].off + offsetof(ztl_json_token, left), &links, 8);
	}
	object->left = object->right = r[s.root].off;
}

// The key of a member list, from its length and a few of its labels: lists that share
// these share a pair of places (and the check tells them apart). Hashing every label costs
// nearly as much as the check.
uint64_t ListKey(const LabelRecord *r, size_t n)
{
	const LabelRecord &a = r[0], &b = r[n / 3], &c = r[2 * n / 3], &z = r[n - 1];
	const uint64_t h = ((a.prefix ^ a.len) * 0x9E3779B97F4A7C15u) ^
			   ((b.prefix + b.second) * 0xC2B2AE3D27D4EB4Fu) ^
			   ((c.prefix ^ (c.second << 1)) * 0x165667B19E3779F9u) ^
			   ((z.prefix + z.len) * 0x100000001B3u) ^ n;
	return h ^ (h >> 31);
}

// Sorts the list `r` and remembers its tree in `s`.
void Remember(char *area, Sequence &s, const LabelRecord *r, size_t n)
{
	s.n = static_cast<uint32_t>(n);
	memcpy(s.ref, r, n * sizeof *r);
	s.long_count = 0;
	for (size_t i = 0; i < n; i++)
		if (r[i].len > 16)
			s.long_at[s.long_count++] = static_cast<uint8_t>(i);
	LabelEntry e[kRemembered];
	ToEntries(area, r, n, e);
	const int distinct = static_cast<int>(SortDistinct(e, n));
	int8_t left[kRemembered], right[kRemembered];
	const int8_t root = Shape(0, distinct, left, right);
	s.root = static_cast<uint8_t>(e[root].index);
	s.inner_count = 0;
	for (int p = 0; p < distinct; p++) {
		if (left[p] < 0)
			continue;
		const uint8_t at = static_cast<uint8_t>(e[p].index);
		s.inner[s.inner_count++] = {
		    at, static_cast<uint8_t>(e[left[p]].index),
		    right[p] < 0 ? at : static_cast<uint8_t>(e[right[p]].index), right[p] >= 0};
	}
}

void LinkRemembered(LabelBook *book, char *area, ztl_json_token *object, const LabelRecord *r,
		    size_t n)
{
	LabelCache *c = book->cache;
	if (c == nullptr) {
		c = static_cast<LabelCache *>(calloc(1, sizeof *c));
		ZAS_assert_text(c != nullptr, "(entries) != 0");
		book->cache = c;
	}
	const uint64_t key = ListKey(r, n);
	// two places per key, the list met last first: lists that differ only in labels the
	// key leaves out (an optional member in the middle) take turns without sorting again
	Slot *pair = &c->slot[((key * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits)) & ~1u];
	for (int way = 0; way < 2; way++) {
		Sequence *s = pair[way].list;
		if (s != nullptr && pair[way].key == key && s->n == n &&
		    SameLabels(area, *s, r, n)) {
			if (way == 1)
				std::swap(pair[0], pair[1]);
			Link(area, object, *s, r);
			return;
		}
	}
	Slot taken = pair[1];  // the list met longest ago gives up its place
	pair[1] = pair[0];
	if (taken.list == nullptr) {
		taken.list = static_cast<Sequence *>(malloc(sizeof *taken.list));
		ZAS_assert_text(taken.list != nullptr, "(entries) != 0");
	}
	pair[0] = {key, taken.list};
	Remember(area, *taken.list, r, n);
	Link(area, object, *taken.list, r);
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
		if (book->cache != nullptr)
			for (const Slot &place : book->cache->slot)
				free(place.list);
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
