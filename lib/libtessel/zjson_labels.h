// The label tree of an object: its labels linked into a balanced binary search tree in
// label order (shorter first, equal lengths bytewise), the last of equal labels standing
// for all of them.
//
// Each label is recorded as the parser emits it (offset, length, first 16 bytes), so
// closing an object reads its records instead of walking the index. Documents repeat
// the same member lists many times over: a two-way cache, keyed by a few of a list's labels
// and verified word by word, remembers the tree of recent lists and reuses it when a
// closing object has the very same labels. Objects of up to three labels are linked
// directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zjson_scan.h"

namespace zjson {

// One label of an open object, as it was emitted.
struct LabelRecord {
	// bytes 0 to 7 as they are in memory (little-endian), zero-padded: equal labels have
	// equal words; byte-swapped they order like memcmp (Ordered)
	uint64_t prefix;
	uint64_t second;  // bytes 8 to 15 the same way (0 for labels of up to 8 bytes)
	uint32_t len;
	uint32_t off;  // token offset of the label
};

// Objects open at once at most: one per level a token may sit below the root, and the root.
inline constexpr uint32_t kMaxOpenObjects = 66;

struct LabelCache;

// What the handle keeps of the labels of its open objects (parser.label_cache).
struct LabelBook {
	LabelRecord *records;  // the labels of every open object, innermost last
	uint32_t count;
	uint32_t capacity;
	uint32_t open;                    // open objects
	uint32_t first[kMaxOpenObjects];  // per open object: its first record
	LabelCache *cache;                // null until a list of more than three labels closes
};

// A record's word as a number that orders like memcmp.
ZJSON_ALWAYS_INLINE uint64_t Ordered(uint64_t word)
{
	return __builtin_bswap64(word);
}

// Up to 8 bytes of `p` (n of them, none read past), in memory order, zero-padded.
ZJSON_ALWAYS_INLINE uint64_t LabelWord(const char *p, size_t n)
{
	uint64_t v = 0;
	if (n >= 8) {
		memcpy(&v, p, 8);
	} else if (n >= 4) {
		uint32_t a, b;
		memcpy(&a, p, 4);
		memcpy(&b, p + n - 4, 4);
		v = a | uint64_t{b} << (8 * (n - 4));
	} else if (n > 0) {
		v = static_cast<unsigned char>(p[0]) |
		    uint64_t{static_cast<unsigned char>(p[n / 2])} << (8 * (n / 2)) |
		    uint64_t{static_cast<unsigned char>(p[n - 1])} << (8 * (n - 1));
	}
	return v;
}

// The first 16 bytes of a label of `len` bytes as two zero-padded words (the second 0 for
// labels of up to 8 bytes); the byte swap that orders them waits for a sort. With `padded`, 16 bytes at `text` are readable whatever `len`.
ZJSON_ALWAYS_INLINE void LabelWords(const char *text, uint32_t len, bool padded, uint64_t *prefix,
				    uint64_t *second)
{
	if (!padded) {
		*prefix = LabelWord(text, len);
		*second = len > 8 ? LabelWord(text + 8, len - 8) : 0;
		return;
	}
	// masks read from a run of ones then zeros, without a branch on the length: the word
	// at 16 - kept keeps `kept` bytes of the first 16, the one 8 further on the rest
	alignas(32) static constexpr unsigned char kKeep[32] = {
	    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
	    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0};
	const uint32_t kept = len < 16 ? len : 16;
	uint64_t a, b, mask_a, mask_b;
	memcpy(&a, text, 8);
	memcpy(&b, text + 8, 8);
	memcpy(&mask_a, kKeep + 16 - kept, 8);
	memcpy(&mask_b, kKeep + 24 - kept, 8);
	*prefix = a & mask_a;
	*second = b & mask_b;
}

// The book of a handle, made on first use.
LabelBook *LabelBookOf(void **slot);
// Frees the book and clears the pointer.
void FreeLabelBook(void **slot);

// An object opened. Precondition: fewer than kMaxOpenObjects are open.
inline void LabelsOpen(LabelBook *book)
{
	book->first[book->open] = book->count;
	book->open++;
}

void GrowLabelRecords(LabelBook *book);

// A label of the innermost open object was emitted at token offset `off` with the `len`
// bytes of source text at `text` (16 bytes readable there when `padded`).
ZJSON_ALWAYS_INLINE void LabelsRecord(LabelBook *book, uint32_t off, const char *text, uint32_t len,
				      bool padded)
{
	if (book->count == book->capacity)
		GrowLabelRecords(book);
	uint64_t prefix, second;
	LabelWords(text, len, padded, &prefix, &second);
	book->records[book->count++] = {prefix, second, len, off};
}

// The innermost open object, at `object_off` of the token area `area`, closed with `n`
// labels (its records): links its label tree and forgets its records.
void LabelsClose(LabelBook *book, char *area, uint32_t object_off, uint32_t n);

}  // namespace zjson
