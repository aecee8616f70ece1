// The first stage of the two-stage tokenizer: text is classified 64 bytes at a time into
// a list of where tokens may start (structural bytes, both quotes of every string, the
// first byte of every run of other bytes outside strings), with a bitmap of the closing
// quotes of strings that hold a byte that forces decoding. The second stage (the parser) walks that list.
// Each instruction set has its own classifier, callable only where the processor has what
// it is built for (ParsePathSupported); a parse takes the two stages with the AVX-512 or
// else the AVX2 classifier where the processor has one, the one-pass parser elsewhere,
// unless a path is forced (tests, benchmarks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zjson {

// Bytes classified per call at most; a multiple of the block size.
inline constexpr size_t kStage1Window = 4096;
inline constexpr size_t kStage1Block = 64;

// What the classification carries from one block to the next.
struct Stage1State {
	uint64_t in_string;     // all ones when the last byte classified was inside a string
	uint64_t odd_escape;    // 1 when the last bytes classified were an odd run of backslashes
	uint64_t scalar_tail;   // 1 when the last byte classified was part of a run of other bytes
	uint64_t decode_carry;  // 1 when the string the last byte is in holds a byte to decode
	// Where classification stopped for good: the start of the first block holding a byte
	// a string may not hold (then the first stage ends there), else ~0.
	size_t stopped_at;
};

// Classifies text[from, to): `from` is where the previous call ended and `to - from` is a
// whole number of blocks unless `to` is the end of the text, whose last partial block is
// read through a copy (never past `to`). Appends positions (offsets from `text`) to
// `pos`, room for `to - from` of them and 16 more (it writes past the last one), and
// writes one word per block to `decode`: the closing quotes of strings that hold a
// backslash, '<' or '>'. Returns how many positions it wrote.
using Stage1Fn = size_t (*)(const char *text, size_t from, size_t to, Stage1State *state,
			    uint32_t *pos, uint64_t *decode);

size_t Stage1Scalar(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		    uint64_t *decode);
size_t Stage1Avx2(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		  uint64_t *decode);
size_t Stage1Avx512(const char *text, size_t from, size_t to, Stage1State *state, uint32_t *pos,
		    uint64_t *decode);

// The paths a parse can take: the one-pass reference parser alone, or the two stages with
// a given classifier.
enum class ParsePath : int { kAuto = 0, kReference, kScalar, kAvx2, kAvx512 };

// Whether this processor can run `path` (kAuto, kReference and kScalar always can).
// kAuto is the two stages with the AVX-512 classifier where it runs, else with the AVX2
// one where that runs, else the one-pass parser.
bool ParsePathSupported(ParsePath path);
// Makes every later parse in the process take `path`; false (nothing changed) when the
// processor cannot run it.
bool ForceParsePath(ParsePath path);
// The classifier the next chunk uses; null for the reference path.
Stage1Fn ActiveStage1();

}  // namespace zjson
