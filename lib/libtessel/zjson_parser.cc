// The streaming parser: text arrives in chunks of any size and goes straight into the
// token index. A token cut by the end of a chunk is carried to the next chunk together
// with how far it was scanned, so every input byte is scanned and copied a bounded number
// of times however the document is split. Separators are checked as they arrive against
// what the grammar allows next.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zjson_decode.h"
#include "zjson_internal.h"
#include "zjson_labels.h"
#include "zjson_number.h"
#include "zjson_scan.h"
#include "zjson_stage1.h"

namespace zjson {
namespace {

// What may come next (ztl_json_parser.expect).
enum Expect : uint32_t {
	kRootValue = 0,  // the document's value
	kAfterRoot,      // blanks only
	kArrayFirst,     // a value or ']'
	kArrayValue,     // a value (after ',')
	kArrayNext,      // ',' or ']'
	kObjectFirst,    // a label or '}'
	kObjectLabel,    // a label (after ',')
	kObjectColon,    // ':'
	kObjectValue,    // a member value
	kObjectNext,     // ',' or '}'
};

// The unfinished token carried in parser.buf (low byte of parser.scan_state) and its
// scan flags.
enum Carried : uint32_t { kNothing = 0, kString = 1, kNumber = 2, kLiteral = 3 };
constexpr uint32_t kKindMask = 0xFF;

inline bool IsBlank(unsigned char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// The first byte at or after `i` (below `stop`) that is not a blank.
inline size_t SkipBlanks(const char *text, size_t i, size_t stop)
{
	if (i < stop && !IsBlank(static_cast<unsigned char>(text[i])))
		return i;  // a single blank
#if defined(__SSE2__)
	const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'),
		      four = _mm_set1_epi8(4);
	while (i + 16 <= stop) {
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
		const __m128i d = _mm_sub_epi8(v, tab);  // TAB to CR: (v - TAB) <= 4 unsigned
		const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, space),
						   _mm_cmpeq_epi8(_mm_min_epu8(d, four), d));
		const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
		if (other != 0)
			return i + static_cast<unsigned>(__builtin_ctz(other));
		i += 16;
	}
#endif
	while (i < stop && IsBlank(static_cast<unsigned char>(text[i])))
		i++;
	return i;
}

// Copies token text: short texts without a library call.
inline void CopyText(char *dst, const char *src, size_t n)
{
	if (n > 16) {
		memcpy(dst, src, n);
	} else if (n >= 8) {
		uint64_t a, b;
		memcpy(&a, src, 8);
		memcpy(&b, src + n - 8, 8);
		memcpy(dst, &a, 8);
		memcpy(dst + n - 8, &b, 8);
	} else if (n >= 4) {
		uint32_t a, b;
		memcpy(&a, src, 4);
		memcpy(&b, src + n - 4, 4);
		memcpy(dst, &a, 4);
		memcpy(dst + n - 4, &b, 4);
	} else if (n > 0) {
		dst[0] = src[0];
		dst[n / 2] = src[n / 2];
		dst[n - 1] = src[n - 1];
	}
}

// Copies n bytes 16 at a time: reads and writes up to 15 bytes past the ends, which the
// caller has checked are inside the text and the area (bytes after the area's last token
// are never part of the index).
inline void CopyBlocks(char *dst, const char *src, size_t n)
{
#if defined(__SSE2__)
	for (size_t k = 0; k < n; k += 16)
		_mm_storeu_si128(reinterpret_cast<__m128i *>(dst + k),
				 _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k)));
#else
	memcpy(dst, src, n);
#endif
}

// Copies n bytes, reading and writing 32 bytes at least (the caller has checked that many
// are inside the text and the area): most texts are shorter, and then the copy takes no
// branch on their length.
inline void CopyWide(char *dst, const char *src, size_t n)
{
#if defined(__SSE2__)
	const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
	const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst), a);
	_mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), b);
	if (n > 32)
		CopyBlocks(dst + 32, src + 32, n - 32);
#else
	memcpy(dst, src, n);
#endif
}

constexpr uint32_t kLiteralTrueLen = 4, kLiteralFalseLen = 5;

inline uint32_t LiteralLength(char first)
{
	return first == 'f' ? kLiteralFalseLen : kLiteralTrueLen;
}

// A ',' or ':' (c) taken against what the grammar allows next; false, changing nothing,
// when it is not allowed there.
ZJSON_ALWAYS_INLINE bool TakeSeparator(char c, char *area, uint32_t &expect, uint32_t &depth,
				       uint32_t &context, size_t &context_len)
{
	if (c == ':') {
		if (expect != kObjectColon)
			return false;
		expect = kObjectValue;
	} else if (expect == kArrayNext) {
		expect = kArrayValue;
	} else if (expect == kObjectNext) {
		context = reinterpret_cast<ztl_json_token *>(area + context)->parent;
		depth--;
		expect = kObjectLabel;
	} else {
		return false;
	}
	context_len++;
	return true;
}

// A whole token header (size, left and right 0) in five stores.
inline void PutHeader(char *at, uint8_t type, uint8_t layout, uint32_t raw, uint32_t enc,
		      uint32_t parent, uint32_t skip)
{
	static_assert(
	    offsetof(ztl_json_token, raw_len) == 8 && offsetof(ztl_json_token, size) == 16 &&
	    offsetof(ztl_json_token, skip) == 24 && offsetof(ztl_json_token, right) == 32);
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
	const uint64_t words[4] = {
	    ZTL_JSON_TOKEN_MAGIC | uint64_t{type} << 32 | uint64_t{layout} << 40,
	    raw | uint64_t{enc} << 32,
	    uint64_t{parent} << 32,
	    skip,
	};
	const uint32_t right = 0;
	memcpy(at, &words[0], 8);
	memcpy(at + 8, &words[1], 8);
	memcpy(at + 16, &words[2], 8);
	memcpy(at + 24, &words[3], 8);
	memcpy(at + 32, &right, 4);
}

// The parse of one call: the hot state lives here and goes back into the handle at the
// end of the call.
class Builder {
public:
	explicit Builder(ztl_json_object *object)
	    : object_(object), index_(object->index), area_(Area(object->index)),
	      cap_(object->alloc_len), len_(object->index->length), state_(object->index->state),
	      expect_(object->parser.expect), depth_(object->parser.depth),
	      context_(static_cast<uint32_t>(object->parser.context)),
	      context_len_(object->parser.context_len),
	      labels_(LabelBookOf(&object->parser.label_cache))
	{
	}

	void Store()
	{
		ztl_json_parser &p = object_->parser;
		object_->index = index_;
		object_->search = index_;
		object_->alloc_len = cap_;
		index_->length = len_;
		index_->state = state_;
		area_[len_] = '\0';  // the byte after the last token
		p.expect = expect_;
		p.depth = depth_;
		p.context = context_;
		p.context_len = context_len_;
	}

	uint8_t state() const { return state_; }
	void set_state(uint8_t s) { state_ = s; }
	bool Running() const { return state_ == ZTL_JSON_OBJECT_INDEXING; }
	uint32_t length() const { return len_; }

	// Parses text[i, end) as far as it goes; returns where it stopped: `end`, or the start
	// of a token the text ends inside (its kind and scan flags in *carried), or anywhere on
	// failure. `base` is the document position of text[0].
	size_t Run(const char *text, size_t i, size_t end, size_t base, bool finishing,
		   uint32_t *carried);

	// The same as Run (not finishing) in two stages: the first lists where tokens start,
	// the second takes the tokens from that list. Whatever the list does not settle (a
	// token the chunk ends inside, bytes that are no token, a string holding a byte it may
	// not hold) goes to Run from the last token boundary, so both give the same result.
	size_t RunIndexed(const char *text, size_t i, size_t end, size_t base, uint32_t *carried);

	// Completes the carried token of `carry` bytes with text[0, end); returns how much of
	// the text it took, or `end` when the token still goes on (then carried is updated and
	// the text must be added to the carry).
	size_t Resume(ztl_json_parser &parser, const char *text, size_t end, bool finishing);

	// Skips of the open objects, arrays and labels, brought up to date so the index can be
	// read between chunks.
	void SettleOpenSkips()
	{
		uint32_t off = context_;
		const uint32_t end = static_cast<uint32_t>(RoundUp8(len_));
		for (uint32_t k = 0; k < depth_; k++) {
			ztl_json_token *t = TokenAt(index_, off);
			t->skip = end - off;
			off = t->parent;
		}
	}

	// Ends the parse as too large once the carried token can no longer fit the largest
	// token area, whatever follows: the carry goes, so text that never ends a string or a
	// number holds no more memory than a token can take.
	void BoundCarry(ztl_json_parser &parser)
	{
		const uint32_t kind = parser.scan_state & kKindMask;
		if (kind != kString && kind != kNumber)
			return;
		// a string's carry begins with its opening quote, which its token does not hold
		const uint64_t least_raw = parser.buf_len - (kind == kString ? 1 : 0);
		if (RoundUp8(len_) + kTokenHeader + least_raw < kLargestArea)
			return;
		Fail(ZTL_JSON_OBJECT_OOM);
		KeepRootOnOom(kind == kString ? ZTL_JSON_TOKEN_STRING : ZTL_JSON_TOKEN_NUMBER);
		free(parser.buf);
		parser.buf = nullptr;
		parser.buf_len = parser.buf_alloc = 0;
		parser.scan_state = kNothing;
	}

private:
	// A token area never reaches this: its capacity doubles only while it stays below
	// ZTL_JSON_MAXSIZE, and a token must end below the capacity.
	static constexpr uint64_t kLargestArea = ZTL_JSON_MAXSIZE / 2;

	void Fail(uint8_t s) { state_ = s; }

	// Grows the area until `final_len` fits below its capacity; false (state OOM) when that
	// would take the area to ZTL_JSON_MAXSIZE.
	bool Reserve(uint64_t final_len)
	{
		if (final_len < cap_)
			return true;
		uint64_t cap = cap_;
		while (final_len >= cap) {
			if (cap * 2 >= ZTL_JSON_MAXSIZE) {
				Fail(ZTL_JSON_OBJECT_OOM);
				return false;
			}
			cap *= 2;
		}
		// A moved area is copied and the old one cleared before it is freed, as a freed
		// index is: documents carry keys and credentials, which must not stay behind in
		// freed memory.
		auto *grown = static_cast<ztl_json_index *>(malloc(cap + kHeader));
		ZAS_assert_text(grown != nullptr, "(object->index) != NULL");
		memcpy(grown, index_, cap_ + kHeader);
		explicit_bzero(index_, cap_ + kHeader);
		free(index_);
		// The new space is not cleared: every token is written whole, padding included.
		index_ = grown;
		area_ = Area(grown);
		cap_ = cap;
		return true;
	}

	ztl_json_token *Token(uint32_t off)
	{
		return reinterpret_cast<ztl_json_token *>(area_ + off);
	}

	// A root scalar whose data exhausted the area still stands as the root (its header
	// always fits the first area), so the finish reports the document as too large rather
	// than as holding no value.
	void KeepRootOnOom(uint8_t type)
	{
		if (len_ != 0 || state_ != ZTL_JSON_OBJECT_OOM)
			return;
		Pad();
		len_ = kTokenHeader;
		Header(0, type, ZTL_JSON_LAYOUT_INLINE, 0, 0, 0, kBareTokenSize);
	}

	// Zeroes the padding after the last token; the caller has room for the next token.
	void Pad()
	{
		const uint64_t zero = 0;
		memcpy(area_ + len_, &zero, sizeof zero);
	}

	// Writes a whole token header at `off`; the caller reserved room for it and its data.
	ztl_json_token *Header(uint32_t off, uint8_t type, uint8_t layout, uint32_t raw,
			       uint32_t enc, uint32_t parent, uint32_t skip)
	{
		PutHeader(area_ + off, type, layout, raw, enc, parent, skip);
		return Token(off);
	}

	// Whether a value may start here, and at which nesting; fails the parse otherwise.
	bool AdmitValue()
	{
		switch (expect_) {
		case kRootValue:
		case kArrayFirst:
		case kArrayValue:
		case kObjectValue: break;
		default: Fail(ZTL_JSON_OBJECT_BADJSON); return false;
		}
		if (depth_ > kMaxLevel) {
			Fail(ZTL_JSON_OBJECT_OOM);
			return false;
		}
		return true;
	}

	// Counts a complete scalar into its context.
	void CountScalar()
	{
		switch (expect_) {
		case kRootValue: expect_ = kAfterRoot; break;
		case kObjectValue: {
			ztl_json_token *label = Token(context_);
			label->size = 1;
			label->skip = static_cast<uint32_t>(RoundUp8(len_)) - context_;
			expect_ = kObjectNext;
			break;
		}
		default:
			Token(context_)->size++;
			expect_ = kArrayNext;
			break;
		}
	}

	bool TakeString(const char *text, size_t &i, size_t end, size_t stop, uint32_t *carried);
	bool TakeNumber(const char *text, size_t &i, size_t end, bool finishing, uint32_t *carried);
	bool TakeLiteral(const char *text, size_t &i, size_t end, bool finishing,
			 uint32_t *carried);
	void EmitString(const char *raw, size_t n, bool needs_decode);
	void EmitNumber(const char *text, size_t n);
	// `value`: the converted number, or null when it does not convert.
	void EmitNumberValue(const char *text, size_t n, const double *value);
	void EmitLiteral(const char *text);
	void Open(uint8_t type);
	void Close(uint8_t type);

	ztl_json_object *object_;
	ztl_json_index *index_;
	char *area_;
	uint64_t cap_;
	uint32_t len_;
	uint8_t state_;
	uint32_t expect_;
	uint32_t depth_;
	uint32_t context_;
	size_t context_len_;
	LabelBook *labels_;
};

void Builder::EmitString(const char *raw, size_t n, bool needs_decode)
{
	const bool label = expect_ == kObjectFirst || expect_ == kObjectLabel;
	if (label) {
		if (depth_ > kMaxLevel)
			return Fail(ZTL_JSON_OBJECT_OOM);
	} else if (!AdmitValue()) {
		return;
	}
	const uint32_t off = static_cast<uint32_t>(RoundUp8(len_));
	const uint64_t data = uint64_t{off} + kTokenHeader;
	uint64_t enc = 0;
	if (needs_decode) {
		if (data + n + DecodedBound(n) >= cap_) {
			const long exact = DecodedLength(raw, n);
			if (exact < 0)
				return Fail(ZTL_JSON_OBJECT_BADJSON);
			if (!Reserve(data + n + static_cast<uint64_t>(exact)))
				return KeepRootOnOom(ZTL_JSON_TOKEN_STRING);
		}
		Pad();
		const long decoded = DecodeString(raw, n, area_ + data + n);
		if (decoded < 0) {
			memset(area_ + data + n, 0, DecodedBound(n));
			return Fail(ZTL_JSON_OBJECT_BADJSON);
		}
		enc = static_cast<uint64_t>(decoded);
	} else {
		if (!Reserve(data + n))
			return KeepRootOnOom(ZTL_JSON_TOKEN_STRING);
		Pad();
	}
	CopyText(area_ + data, raw, n);
	const uint64_t end = data + n + enc;
	const uint32_t skip = static_cast<uint32_t>(RoundUp8(end) - off);
	len_ = static_cast<uint32_t>(end);
	if (label) {
		Header(off, ZTL_JSON_TOKEN_LABEL, ZTL_JSON_LAYOUT_INLINE, static_cast<uint32_t>(n),
		       static_cast<uint32_t>(enc), context_, skip);
		// the copy in the area has room past it more often than the text
		LabelsRecord(labels_, off, area_ + data, static_cast<uint32_t>(n),
			     data + 16 <= cap_);
		Token(context_)->size++;
		context_ = off;
		depth_++;
		expect_ = kObjectColon;
		return;
	}
	Header(off, ZTL_JSON_TOKEN_STRING, ZTL_JSON_LAYOUT_INLINE, static_cast<uint32_t>(n),
	       static_cast<uint32_t>(enc), context_, skip);
	CountScalar();
}

void Builder::EmitNumber(const char *text, size_t n)
{
	if (!IsDigit(static_cast<unsigned char>(text[n - 1])))
		return Fail(ZTL_JSON_OBJECT_BADJSON);
	double value;
	const bool converted = SmallInteger(text, n, &value) || ConvertNumber(text, n, &value);
	EmitNumberValue(text, n, converted ? &value : nullptr);
}

void Builder::EmitNumberValue(const char *text, size_t n, const double *value)
{
	if (!AdmitValue())
		return;
	const uint32_t enc = value != nullptr ? sizeof(double) : 0;
	const uint32_t off = static_cast<uint32_t>(RoundUp8(len_));
	const uint64_t end = uint64_t{off} + kTokenHeader + n + enc;
	if (!Reserve(end))
		return KeepRootOnOom(ZTL_JSON_TOKEN_NUMBER);
	Pad();
	char *data = area_ + off + kTokenHeader;
	CopyText(data, text, n);
	if (value != nullptr)
		memcpy(data + n, value, sizeof *value);
	len_ = static_cast<uint32_t>(end);
	Header(off, ZTL_JSON_TOKEN_NUMBER, ZTL_JSON_LAYOUT_INLINE, static_cast<uint32_t>(n), enc,
	       context_, static_cast<uint32_t>(RoundUp8(end) - off));
	CountScalar();
}

// `text` holds LiteralLength(text[0]) bytes.
void Builder::EmitLiteral(const char *text)
{
	uint8_t type;
	bool match;
	switch (text[0]) {
	case 't':
		type = ZTL_JSON_TOKEN_TRUE;
		match = memcmp(text, "true", 4) == 0;
		break;
	case 'n':
		type = ZTL_JSON_TOKEN_NULL;
		match = memcmp(text, "null", 4) == 0;
		break;
	default:
		type = ZTL_JSON_TOKEN_FALSE;
		match = memcmp(text, "false", 5) == 0;
		break;
	}
	if (!match)
		return Fail(ZTL_JSON_OBJECT_BADJSON);
	if (!AdmitValue())
		return;
	const uint32_t off = static_cast<uint32_t>(RoundUp8(len_));
	if (!Reserve(uint64_t{off} + kTokenHeader))
		return;
	Pad();
	len_ = off + kTokenHeader;
	Header(off, type, ZTL_JSON_LAYOUT_INLINE, 0, 0, context_, kBareTokenSize);
	CountScalar();
}

void Builder::Open(uint8_t type)
{
	if (!AdmitValue())
		return;
	const uint32_t off = static_cast<uint32_t>(RoundUp8(len_));
	if (!Reserve(uint64_t{off} + kTokenHeader))
		return;
	Pad();
	len_ = off + kTokenHeader;
	Header(off, type, ZTL_JSON_CONTAINER_OPEN, 0, 0, context_, kBareTokenSize);
	switch (expect_) {
	case kRootValue: break;
	case kObjectValue: Token(context_)->size = 1; break;
	default: Token(context_)->size++; break;
	}
	if (type == ZTL_JSON_TOKEN_OBJECT)
		LabelsOpen(labels_);
	context_ = off;
	context_len_ = 0;
	depth_++;
	expect_ = type == ZTL_JSON_TOKEN_OBJECT ? kObjectFirst : kArrayFirst;
}

void Builder::Close(uint8_t type)
{
	if (type == ZTL_JSON_TOKEN_ARRAY) {
		if (expect_ != kArrayFirst && expect_ != kArrayNext)
			return Fail(ZTL_JSON_OBJECT_BADJSON);
	} else if (expect_ == kObjectNext) {
		context_ = Token(context_)->parent;  // from the last member's label to its object
		depth_--;
	} else if (expect_ != kObjectFirst) {
		return Fail(ZTL_JSON_OBJECT_BADJSON);
	}
	const uint32_t off = context_;
	const uint32_t end = static_cast<uint32_t>(RoundUp8(len_));
	ztl_json_token *t = Token(off);
	t->layout = ZTL_JSON_CONTAINER_CLOSED;
	t->skip = end - off;
	if (type == ZTL_JSON_TOKEN_OBJECT)
		LabelsClose(labels_, area_, off, t->size);
	depth_--;
	if (depth_ == 0) {
		context_ = 0;
		context_len_ = t->size == 0 ? 0 : 2 * (t->size - 1);
		expect_ = kAfterRoot;
		return;
	}
	context_ = t->parent;
	ztl_json_token *parent = Token(context_);
	if (parent->type == ZTL_JSON_TOKEN_LABEL) {
		parent->skip = end - context_;
		context_len_ = 2 * size_t{Token(parent->parent)->size} - 1;
		expect_ = kObjectNext;
	} else {
		context_len_ = parent->size - 1;
		expect_ = kArrayNext;
	}
}

// The string starting at text[i]; false when the text ends inside it (kind and scan
// flags in *carried, i unchanged).
inline bool Builder::TakeString(const char *text, size_t &i, size_t end, size_t stop,
				uint32_t *carried)
{
	uint32_t flags = 0;
	const size_t q = ScanString(text, i + 1, end, &flags);
	if (q == kScanBad) {
		Fail(ZTL_JSON_OBJECT_BADJSON);
		return true;
	}
	if (q == end) {
		*carried = kString | flags;
		return false;
	}
	EmitString(text + i + 1, q - i - 1, flags & kNeedsDecode);
	i = q + 1;
	// A label is followed by its colon: take it without another dispatch.
	if (expect_ == kObjectColon) {
		if (i < stop && IsBlank(static_cast<unsigned char>(text[i])))
			i = SkipBlanks(text, i + 1, stop);
		if (i < stop && text[i] == ':') {
			expect_ = kObjectValue;
			context_len_++;
			i++;
		}
	}
	return true;
}

// The number starting at text[i]; false when the text ends inside it (kind and scan
// flags in *carried, i unchanged), else i is past it.
inline bool Builder::TakeNumber(const char *text, size_t &i, size_t end, bool finishing,
				uint32_t *carried)
{
	// Plain integers of up to 15 digits convert while they are scanned.
	size_t q;
	double value;
	if (ScanSmallInteger(text, i, end, &q, &value)) {
		EmitNumberValue(text + i, q - i, &value);
		i = q;
		return true;
	}
	uint32_t flags = 0;
	q = ScanNumber(text, i + 1, end, &flags);
	if (q == end && !finishing) {
		*carried = kNumber | flags;
		return false;
	}
	EmitNumber(text + i, q - i);
	i = q;
	return true;
}

// The literal starting at text[i], as TakeNumber.
inline bool Builder::TakeLiteral(const char *text, size_t &i, size_t end, bool finishing,
				 uint32_t *carried)
{
	const size_t need = LiteralLength(text[i]);
	if (end - i < need) {
		if (finishing) {
			Fail(ZTL_JSON_OBJECT_BADJSON);
			return true;
		}
		*carried = kLiteral;
		return false;
	}
	EmitLiteral(text + i);
	i += need;
	return true;
}

size_t Builder::Run(const char *text, size_t i, size_t end, size_t base, bool finishing,
		    uint32_t *carried)
{
	*carried = kNothing;
	const size_t limit = base >= ZTL_JSON_MAXSIZE ? 0 : ZTL_JSON_MAXSIZE - base;
	const size_t stop = end < limit ? end : limit;
	while (state_ == ZTL_JSON_OBJECT_INDEXING) {
		if (i < stop && IsBlank(static_cast<unsigned char>(text[i])))
			i = SkipBlanks(text, i + 1, stop);
		if (i >= end)
			return end;
		if (i >= stop) {
			Fail(ZTL_JSON_OBJECT_OOM);
			return i;
		}
		const char c = text[i];
		// The most frequent bytes are tested before the dispatch.
		if (c == '"') {
			if (!TakeString(text, i, end, stop, carried))
				return i;
			continue;
		}
		if (c == ',') {
			if (!TakeSeparator(c, area_, expect_, depth_, context_, context_len_)) {
				Fail(ZTL_JSON_OBJECT_BADJSON);
				continue;
			}
			i++;
			continue;
		}
		switch (c) {
		case '{':
			Open(ZTL_JSON_TOKEN_OBJECT);
			i++;
			break;
		case '[':
			Open(ZTL_JSON_TOKEN_ARRAY);
			i++;
			break;
		case '}':
			Close(ZTL_JSON_TOKEN_OBJECT);
			i++;
			break;
		case ']':
			Close(ZTL_JSON_TOKEN_ARRAY);
			i++;
			break;
		case ':':
			if (!TakeSeparator(c, area_, expect_, depth_, context_, context_len_)) {
				Fail(ZTL_JSON_OBJECT_BADJSON);
				break;
			}
			i++;
			break;
		case '-':
		case '0':
		case '1':
		case '2':
		case '3':
		case '4':
		case '5':
		case '6':
		case '7':
		case '8':
		case '9':
			if (!TakeNumber(text, i, end, finishing, carried))
				return i;
			break;
		case 't':
		case 'f':
		case 'n':
			if (!TakeLiteral(text, i, end, finishing, carried))
				return i;
			break;
		default: Fail(ZTL_JSON_OBJECT_BADJSON); break;
		}
	}
	return i;
}

// The entries [next, last) of the first stage's list the second stage has not taken yet.
struct Entries {
	const uint32_t *next;
	const uint32_t *last;
};

// The first stage's list over a chunk, classified a window at a time as the second stage
// reads it. The second stage keeps its place in the list in registers and comes here only
// when it runs short.
class TokenStarts {
public:
	TokenStarts(Stage1Fn classify, const char *text, size_t from, size_t end)
	    : classify_(classify), text_(text), scanned_(from), end_(end)
	{
		state_ = {0, 0, 0, 0, ~size_t{0}};
	}

	// Classifies more text until `have` holds `count` entries; the entries from have.next
	// on are kept. A null next when the text runs out first.
	__attribute__((noinline)) Entries Refill(Entries have, size_t count)
	{
		while (static_cast<size_t>(have.last - have.next) < count) {
			if (scanned_ >= end_ || state_.stopped_at != ~size_t{0})
				return {nullptr, nullptr};
			const size_t kept = static_cast<size_t>(have.last - have.next);
			if (kept != 0)
				memmove(pos_, have.next, kept * sizeof pos_[0]);
			const size_t to =
			    end_ - scanned_ > kStage1Window ? scanned_ + kStage1Window : end_;
			window_ = scanned_;
			const size_t added =
			    classify_(text_, scanned_, to, &state_, pos_ + kept, decode_);
			scanned_ = to;
			have = {pos_, pos_ + kept + added};
		}
		return have;
	}

	// Whether the string text[from, to) (`to` its closing quote) holds a byte that forces
	// decoding: the first stage marked its closing quote.
	ZJSON_ALWAYS_INLINE bool Decodes(size_t from, size_t to) const
	{
		if (to < window_) [[unlikely]]
			return EarlierDecodes(from, to);
		const size_t at = to - window_;
		return ((decode_[at / kStage1Block] >> (at % kStage1Block)) & 1) != 0;
	}

private:
	// A closing quote classified in an earlier window.
	__attribute__((noinline)) bool EarlierDecodes(size_t from, size_t to) const
	{
		for (size_t k = from; k < to; k++) {
			const char c = text_[k];
			if (c == '\\' || c == '<' || c == '>')
				return true;
		}
		return false;
	}

	Stage1Fn classify_;
	const char *text_;
	size_t scanned_;  // classified up to here
	size_t end_;
	size_t window_ = 0;  // the first byte decode_ describes
	Stage1State state_;
	// room for a window's positions, the entries kept and the classifier's overrun
	uint32_t pos_[kStage1Window + 32];
	uint64_t decode_[kStage1Window / kStage1Block];
};

// Chunks shorter than this go to the one-pass parser whole.
constexpr size_t kIndexedMin = 64;

// The walk takes tokens only up to this depth: no container it opens goes deeper, so a
// label or a value inside one is never too deep and needs no check; deeper nesting and its
// limit are the one-pass parser's.
constexpr uint32_t kWalkDeepest = kMaxLevel - 1;

// The literals' first four bytes as a little-endian word.
constexpr uint32_t LiteralWord(const char (&s)[5])
{
	return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
	       static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
	       static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
	       static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}
constexpr uint32_t kTrueWord = LiteralWord("true"), kNullWord = LiteralWord("null"),
		   kFalsWord = LiteralWord("fals");

inline ztl_json_token *TokenIn(char *area, uint32_t off)
{
	return reinterpret_cast<ztl_json_token *>(area + off);
}

// The walk over the list: the grammar state is the place in the code (each label below
// takes what may come in that state), `expect` is kept up to date only for the builder's
// own functions and for the one-pass parser that takes over from `general`. The walk's
// place in the list, the area and the open container stay in locals whose addresses are
// never taken, so they stay in registers: the slow paths work on copies.
size_t Builder::RunIndexed(const char *text, size_t i, size_t end, size_t base, uint32_t *carried)
{
	const Stage1Fn classify = ActiveStage1();
	if (classify == nullptr || end - i < kIndexedMin || base >= ZTL_JSON_MAXSIZE ||
	    end > ZTL_JSON_MAXSIZE - base || depth_ > kWalkDeepest)
		return Run(text, i, end, base, false, carried);
	*carried = kNothing;
	TokenStarts starts(classify, text, i, end);
	const uint32_t *next = nullptr, *last = nullptr;
	char *area = area_;
	uint64_t cap = cap_;
	LabelBook *const labels = labels_;
	uint32_t len = len_, expect = expect_, depth = depth_, context = context_;
	size_t context_len = context_len_;
	const auto flush = [&]() ZJSON_ALWAYS_INLINE_LAMBDA {
		len_ = len;
		expect_ = expect;
		depth_ = depth;
		context_ = context;
		context_len_ = context_len;
	};
	const auto reload = [&]() ZJSON_ALWAYS_INLINE_LAMBDA {
		area = area_;
		cap = cap_;
		len = len_;
		expect = expect_;
		depth = depth_;
		context = context_;
		context_len = context_len_;
	};
	const auto pad = [&]() ZJSON_ALWAYS_INLINE_LAMBDA {
		const uint64_t zero = 0;
		memcpy(area + len, &zero, sizeof zero);
	};
	// A complete scalar counted into its context (as CountScalar).
	const auto count_scalar = [&]() ZJSON_ALWAYS_INLINE_LAMBDA {
		if (expect == kObjectValue) {
			ztl_json_token *label = TokenIn(area, context);
			label->size = 1;
			label->skip = static_cast<uint32_t>(RoundUp8(len)) - context;
			expect = kObjectNext;
		} else if (expect == kRootValue) {
			expect = kAfterRoot;
		} else {
			TokenIn(area, context)->size++;
			expect = kArrayNext;
		}
	};
	char c;
	size_t q, n;  // the string text[i, q]: its quotes at entries next[0] and next[1], n bytes
	// Writes the string as a token of `type` at `off` and takes its two entries; false,
	// writing and taking nothing, when the area may be too small for it (48 bytes of room
	// after it, for the wide copy) or it does not decode: then EmitString judges it.
	const auto put_string = [&](uint8_t type, uint32_t off) ZJSON_ALWAYS_INLINE_LAMBDA {
		const uint64_t data_end = uint64_t{off} + kTokenHeader + n;
		const char *raw = text + i + 1;
		uint64_t token_end = data_end;
		if (!starts.Decodes(i + 1, q)) [[likely]] {
			if (data_end + 48 >= cap) [[unlikely]]
				return false;
			pad();
			// the wide copy runs on past the string, over where the next token goes
			if (q + 48 < end)
				CopyWide(area + off + kTokenHeader, raw, n);
			else
				CopyText(area + off + kTokenHeader, raw, n);
		} else {
			if (data_end + DecodedBound(n) >= cap)
				return false;
			const long decoded = DecodeString(raw, n, area + data_end);
			if (decoded < 0)
				return false;
			pad();
			CopyText(area + off + kTokenHeader, raw, n);
			token_end += static_cast<uint64_t>(decoded);
		}
		next += 2;
		len = static_cast<uint32_t>(token_end);
		PutHeader(area + off, type, ZTL_JSON_LAYOUT_INLINE, static_cast<uint32_t>(n),
			  static_cast<uint32_t>(token_end - data_end), context,
			  static_cast<uint32_t>(RoundUp8(token_end) - off));
		return true;
	};
// Makes sure `k` entries are there, or hands over to the one-pass parser from i.
#define ZJSON_NEED(k)                                                                              \
	do {                                                                                       \
		if (last - next < (k)) [[unlikely]] {                                              \
			const Entries got = starts.Refill({next, last}, (k));                      \
			if (got.next == nullptr)                                                   \
				goto general;                                                      \
			next = got.next;                                                           \
			last = got.last;                                                           \
		}                                                                                  \
	} while (0)
	// Where the walk starts or comes back after a slow path: the state says where to go.
resume:
	switch (expect) {
	case kObjectFirst: goto object_first;
	case kObjectLabel: goto object_label;
	case kObjectColon: goto object_colon;
	case kObjectNext: goto object_next;
	case kArrayNext: goto array_next;
	case kRootValue:
	case kArrayFirst:
	case kArrayValue:
	case kObjectValue: goto value;
	default: goto general;
	}

	// A member takes its label's two entries, its colon and its value's first entry: the
	// walk makes sure of all four before the label, and so takes the colon and the value
	// without another look at the list. (At a chunk's end, where they are not all there,
	// the one-pass parser takes over a few tokens early.)
object_first:
	// i is just past the last token; blanks only up to *next
	ZJSON_NEED(4);
	i = *next;
	c = text[i];
	if (c == '"')
		goto label;
	if (c == '}')
		goto close_object;
	goto general;

object_label:
	ZJSON_NEED(4);
	i = *next;
	if (text[i] != '"')
		goto general;
label:
	q = next[1];
	n = q - i - 1;
	{
		const uint32_t off = static_cast<uint32_t>(RoundUp8(len));
		if (!put_string(ZTL_JSON_TOKEN_LABEL, off)) [[unlikely]]
			goto string_slow;
		// from the copy just written, still in registers or the store buffer
		LabelsRecord(labels, off, area + off + kTokenHeader, static_cast<uint32_t>(n),
			     uint64_t{off} + kTokenHeader + 16 <= cap);
		TokenIn(area, context)->size++;
		context = off;
		depth++;
		expect = kObjectColon;
		i = q + 1;
		goto colon;
	}
object_colon:
	ZJSON_NEED(2);
colon:
	if (text[*next] != ':')
		goto general;
	i = *next + 1;
	next++;
	context_len++;
	expect = kObjectValue;
	goto value_entry;

object_next:
	// after a member's value: the context is its label
	ZJSON_NEED(1);
	i = *next;
	c = text[i];
	if (c == ',') {
		next++;
		i++;
		context_len++;
		context = TokenIn(area, context)->parent;
		depth--;
		expect = kObjectLabel;
		goto object_label;
	}
	if (c == '}') {
		context = TokenIn(area, context)->parent;
		depth--;
		goto close_object;
	}
	goto general;

array_next:
	// a comma and the next value's first entry
	ZJSON_NEED(2);
	i = *next;
	c = text[i];
	if (c == ',') {
		next++;
		i++;
		context_len++;
		expect = kArrayValue;
		goto value_entry;
	}
	if (c == ']')
		goto close_array;
	goto general;

value:
	// expect is one of the value states
	ZJSON_NEED(1);
value_entry:
	i = *next;
	c = text[i];
	if (c == '"') {
		ZJSON_NEED(2);
		q = next[1];
		n = q - i - 1;
		if (!put_string(ZTL_JSON_TOKEN_STRING, static_cast<uint32_t>(RoundUp8(len))))
		    [[unlikely]]
			goto string_slow;
		i = q + 1;
		goto count_value;
	}
	switch (c) {
	case '{':
	case '[': {
		const uint32_t off = static_cast<uint32_t>(RoundUp8(len));
		const bool object = c == '{';
		if (depth >= kWalkDeepest || uint64_t{off} + kTokenHeader >= cap) [[unlikely]] {
			flush();
			Open(object ? ZTL_JSON_TOKEN_OBJECT : ZTL_JSON_TOKEN_ARRAY);
			reload();
			next++;
			i++;
			if (state_ != ZTL_JSON_OBJECT_INDEXING)
				return i;
			if (depth > kWalkDeepest)
				goto general;
			goto resume;
		}
		pad();
		len = off + kTokenHeader;
		PutHeader(area + off, object ? ZTL_JSON_TOKEN_OBJECT : ZTL_JSON_TOKEN_ARRAY,
			  ZTL_JSON_CONTAINER_OPEN, 0, 0, context, kBareTokenSize);
		if (expect == kObjectValue)
			TokenIn(area, context)->size = 1;
		else if (expect != kRootValue)
			TokenIn(area, context)->size++;
		context = off;
		context_len = 0;
		depth++;
		next++;
		i++;
		if (object) {
			LabelsOpen(labels);
			expect = kObjectFirst;
			goto object_first;
		}
		expect = kArrayFirst;
		goto value;
	}
	case ']':
		if (expect != kArrayFirst)
			goto general;
		goto close_array;
	case '-':
	case '0':
	case '1':
	case '2':
	case '3':
	case '4':
	case '5':
	case '6':
	case '7':
	case '8':
	case '9': {
		// plain integers of up to 15 digits, as TakeNumber's first case
		double value;
		const uint32_t off = static_cast<uint32_t>(RoundUp8(len));
		if (ScanSmallInteger(text, i, end, &q, &value) &&
		    uint64_t{off} + kTokenHeader + (q - i) + sizeof(double) < cap) {
			n = q - i;
			const uint64_t token_end =
			    uint64_t{off} + kTokenHeader + n + sizeof(double);
			pad();
			char *data = area + off + kTokenHeader;
			// a number in the fast path has up to 20 bytes; the value goes after it
			// (past 16 bytes, 24 are in the text and the area)
			if (i + 16 <= end && uint64_t{off} + kTokenHeader + 16 <= cap) {
				memcpy(data, text + i, 16);
				if (n > 16)
					memcpy(data + 16, text + i + 16, 8);
			} else
				CopyText(data, text + i, n);
			memcpy(data + n, &value, sizeof value);
			len = static_cast<uint32_t>(token_end);
			PutHeader(area + off, ZTL_JSON_TOKEN_NUMBER, ZTL_JSON_LAYOUT_INLINE,
				  static_cast<uint32_t>(n), sizeof(double), context,
				  static_cast<uint32_t>(RoundUp8(token_end) - off));
			i = q;
			goto scalar_end;
		}
		flush();
		size_t at = i;
		const bool whole = TakeNumber(text, at, end, false, carried);
		i = at;
		if (!whole)
			return i;
		reload();
		if (state_ != ZTL_JSON_OBJECT_INDEXING)
			return i;
		goto scalar_checked;
	}
	case 't':
	case 'f':
	case 'n': {
		const size_t need = LiteralLength(c);
		const uint32_t off = static_cast<uint32_t>(RoundUp8(len));
		uint8_t type = 0;
		// Only the literal the first byte names is compared: `need` bytes are
		// known to be there, no more.
		if (end - i >= need) {
			uint32_t word;
			memcpy(&word, text + i, sizeof word);
			if (c == 't' && word == kTrueWord)
				type = ZTL_JSON_TOKEN_TRUE;
			else if (c == 'n' && word == kNullWord)
				type = ZTL_JSON_TOKEN_NULL;
			else if (c == 'f' && word == kFalsWord && text[i + 4] == 'e')
				type = ZTL_JSON_TOKEN_FALSE;
		}
		if (type != 0 && uint64_t{off} + kTokenHeader < cap) {
			pad();
			len = off + kTokenHeader;
			PutHeader(area + off, type, ZTL_JSON_LAYOUT_INLINE, 0, 0, context,
				  kBareTokenSize);
			i += need;
			goto scalar_end;
		}
		flush();
		size_t at = i;
		const bool whole = TakeLiteral(text, at, end, false, carried);
		i = at;
		if (!whole)
			return i;
		reload();
		if (state_ != ZTL_JSON_OBJECT_INDEXING)
			return i;
		goto scalar_checked;
	}
	default: goto general;
	}

scalar_end:
	// a number or literal the walk wrote
	count_scalar();
scalar_checked:
	// A scalar ends at a blank or at the next entry; anything else is for Run to judge.
	next++;
	if (i >= end) {
		flush();
		return i;
	}
	if (!IsBlank(static_cast<unsigned char>(text[i]))) {
		ZJSON_NEED(1);
		if (*next != i)
			goto general;
	}
	goto after_value;

count_value:
	// a string value the walk wrote
	count_scalar();
after_value:
	if (expect == kObjectNext)
		goto object_next;
	if (expect == kArrayNext)
		goto array_next;
	goto general;

close_object:
	// at *next, with the object as the context
	{
		ztl_json_token *t = TokenIn(area, context);
		t->layout = ZTL_JSON_CONTAINER_CLOSED;
		t->skip = static_cast<uint32_t>(RoundUp8(len)) - context;
		LabelsClose(labels, area, context, t->size);
		goto closed;
	}
close_array : {
	ztl_json_token *t = TokenIn(area, context);
	t->layout = ZTL_JSON_CONTAINER_CLOSED;
	t->skip = static_cast<uint32_t>(RoundUp8(len)) - context;
}
closed:
	// as Close, from the closed container on
	{
		const ztl_json_token *t = TokenIn(area, context);
		depth--;
		next++;
		i++;
		if (depth == 0) {
			context = 0;
			context_len = t->size == 0 ? 0 : 2 * (t->size - 1);
			expect = kAfterRoot;
			goto general;
		}
		const uint32_t end8 = static_cast<uint32_t>(RoundUp8(len));
		context = t->parent;
		ztl_json_token *parent = TokenIn(area, context);
		if (parent->type == ZTL_JSON_TOKEN_LABEL) {
			parent->skip = end8 - context;
			context_len = 2 * size_t{TokenIn(area, parent->parent)->size} - 1;
			expect = kObjectNext;
			goto object_next;
		}
		context_len = parent->size - 1;
		expect = kArrayNext;
		goto array_next;
	}

string_slow:
	// a string the area may have no room for or that does not decode: the builder judges
	// it, as TakeString
	{
		const char *raw = text + i + 1;
		const bool decodes = starts.Decodes(i + 1, q);
		next += 2;
		flush();
		EmitString(raw, n, decodes);
		i = q + 1;
		// as TakeString: a colon right after takes effect even when the string failed
		bool colon = false;
		if (expect_ == kObjectColon) {
			if (i < end && IsBlank(static_cast<unsigned char>(text[i])))
				i = SkipBlanks(text, i + 1, end);
			if (i < end && text[i] == ':') {
				expect_ = kObjectValue;
				context_len_++;
				i++;
				colon = true;
			}
		}
		reload();
		if (state_ != ZTL_JSON_OBJECT_INDEXING)
			return i;
		if (colon) {  // the colon is the next entry
			ZJSON_NEED(1);
			if (*next != i - 1)
				goto general;
			next++;
		}
		goto resume;
	}
#undef ZJSON_NEED

general:
	// from the token boundary i on, the one-pass parser decides
	flush();
	return Run(text, i, end, base, false, carried);
}

void AppendCarry(ztl_json_parser &parser, const char *text, size_t n)
{
	if (n == 0)
		return;
	if (parser.buf_len + n > parser.buf_alloc) {
		size_t cap = parser.buf_alloc ? parser.buf_alloc : 64;
		while (cap < parser.buf_len + n)
			cap *= 2;
		char *grown = static_cast<char *>(realloc(parser.buf, cap));
		ZAS_assert_text(grown != nullptr, "(object->parser.buf) != 0");
		parser.buf = grown;
		parser.buf_alloc = cap;
	}
	memcpy(parser.buf + parser.buf_len, text, n);
	parser.buf_len += n;
}

size_t Builder::Resume(ztl_json_parser &parser, const char *text, size_t end, bool finishing)
{
	uint32_t flags = parser.scan_state;
	size_t took = end;
	switch (flags & kKindMask) {
	case kString: {
		const size_t q = ScanString(text, 0, end, &flags);
		if (q == kScanBad) {
			Fail(ZTL_JSON_OBJECT_BADJSON);
			return 0;
		}
		if (q == end)
			break;
		AppendCarry(parser, text, q);
		EmitString(parser.buf + 1, parser.buf_len - 1, flags & kNeedsDecode);
		took = q + 1;
		flags = kNothing;
		break;
	}
	case kNumber: {
		const size_t q = ScanNumber(text, 0, end, &flags);
		if (q == end && !finishing)
			break;
		AppendCarry(parser, text, q);
		EmitNumber(parser.buf, parser.buf_len);
		took = q;
		flags = kNothing;
		break;
	}
	case kLiteral: {
		const size_t need = LiteralLength(parser.buf[0]) - parser.buf_len;
		if (end < need) {
			if (finishing) {
				Fail(ZTL_JSON_OBJECT_BADJSON);
				return 0;
			}
			break;
		}
		AppendCarry(parser, text, need);
		EmitLiteral(parser.buf);
		took = need;
		flags = kNothing;
		break;
	}
	default: return 0;
	}
	if (flags != kNothing) {
		AppendCarry(parser, text, end);
		parser.scan_state = flags;
		return end;
	}
	parser.scan_state = kNothing;
	return took;
}

void CheckParser(const ztl_json_object *object)
{
	ZJSON_CHECK_OBJECT(object);
	ZAS_assert_text(object->index != nullptr, "(object->index) != NULL");
	if (object->parser.magic != ZTL_JSON_PARSER_MAGIC)
		ZAS_fail_magic(&object->parser, ZTL_JSON_PARSER_MAGIC, &object->parser);
}

// Drops the carried tail once its token is complete; a large buffer is given back.
void ClearCarry(ztl_json_parser &parser)
{
	parser.buf_len = 0;
	parser.scan_state = kNothing;
	if (parser.buf_alloc > 65536) {
		free(parser.buf);
		parser.buf = nullptr;
		parser.buf_alloc = 0;
	}
}

}  // namespace
}  // namespace zjson

using namespace zjson;

ztl_json_object *ztl_json_object_alloc(void)
{
	ztl_json_object *object = static_cast<ztl_json_object *>(calloc(1, sizeof *object));
	ZAS_check_nonzero(object);
	object->magic = ZTL_JSON_OBJECT_MAGIC;
	object->parser.magic = ZTL_JSON_PARSER_MAGIC;
	ztl_json_index *index =
	    static_cast<ztl_json_index *>(calloc(1, ZTL_JSON_INITIAL_AREA + kHeader));
	ZAS_assert_text(index != nullptr, "(object->index) != NULL");
	index->magic = ZTL_JSON_INDEX_MAGIC;
	index->state = ZTL_JSON_OBJECT_INIT;
	object->index = index;
	object->search = index;
	object->alloc_len = ZTL_JSON_INITIAL_AREA;
	return object;
}

void ztl_json_object_init(ztl_json_object *object)
{
	ZAS_check_nonzero(object);
	memset(object, 0, sizeof *object);
	object->magic = ZTL_JSON_OBJECT_MAGIC;
}

void ztl_json_object_free(ztl_json_object *object)
{
	if (object == nullptr)
		return;
	ZJSON_CHECK_OBJECT(object);
	ResetHandle(object);
	object->search = nullptr;
	object->magic = 0;
	free(object);
}

void ztl_json_parse_chunk(ztl_json_object *object, const char *ibuf, size_t buf_len)
{
	CheckParser(object);
	if (buf_len == 0 || object->index->state >= ZTL_JSON_OBJECT_DONE)
		return;
	ZAS_check_nonzero(ibuf);
	ztl_json_parser &parser = object->parser;
	Builder b(object);
	b.set_state(ZTL_JSON_OBJECT_INDEXING);
	// parser.offset is the document position of the carried tail, or of this chunk
	const size_t base = parser.offset + parser.buf_len;
	size_t i = 0;
	if (parser.scan_state != kNothing) {
		i = b.Resume(parser, ibuf, buf_len, false);
		if (parser.scan_state == kNothing) {
			ClearCarry(parser);
			parser.offset = base;
		}
	}
	if (parser.scan_state == kNothing && b.Running()) {
		uint32_t carried;
		const size_t stop = b.RunIndexed(ibuf, i, buf_len, base, &carried);
		parser.pos = stop;
		if (carried != kNothing && b.Running()) {
			AppendCarry(parser, ibuf + stop, buf_len - stop);
			parser.scan_state = carried;
			parser.offset = base + stop;
		} else {
			parser.offset = base + buf_len;
		}
	}
	if (parser.scan_state != kNothing && b.Running())
		b.BoundCarry(parser);
	if (b.Running())
		b.set_state(ZTL_JSON_OBJECT_NEEDMORE);
	if (b.state() <= ZTL_JSON_OBJECT_DONE)
		b.SettleOpenSkips();
	b.Store();
}

void ztl_json_finish(ztl_json_object *object)
{
	CheckParser(object);
	ZAS_assert_text(object->index->state != ZTL_JSON_OBJECT_DONE,
			"object->index->state != ZTL_JSON_OBJECT_DONE");
	ztl_json_parser &parser = object->parser;
	Builder b(object);
	if (b.state() < ZTL_JSON_OBJECT_DONE) {
		b.set_state(ZTL_JSON_OBJECT_INDEXING);
		if (parser.scan_state != kNothing) {
			b.Resume(parser, "", 0, true);
			if (parser.scan_state != kNothing && b.Running())
				b.set_state(ZTL_JSON_OBJECT_NEEDMORE);
		}
		if (b.Running())
			b.set_state(ZTL_JSON_OBJECT_DONE);
	}
	if (b.state() <= ZTL_JSON_OBJECT_DONE)
		b.SettleOpenSkips();
	b.Store();
	uint8_t final_state = object->index->state;
	const ztl_json_token *root = TokenAt(object->index, 0);
	if (object->index->length == 0 ||
	    (IsContainer(root->type) && root->layout == ZTL_JSON_CONTAINER_OPEN)) {
		final_state = ZTL_JSON_OBJECT_BADJSON;
	} else if (final_state == ZTL_JSON_OBJECT_DONE) {
		free(parser.buf);
		parser.buf = nullptr;
		parser.buf_len = parser.buf_alloc = 0;
		parser.scan_state = kNothing;
		// nothing more is parsed: the labels' records and remembered lists go now
		// rather than with the handle
		FreeLabelBook(&parser.label_cache);
		return;
	} else if (final_state < ZTL_JSON_OBJECT_DONE) {
		final_state = ZTL_JSON_OBJECT_ERROR;
	}
	ResetHandle(object);
	const int attached = ztl_json_index_set(
	    object, ztl_json_error_index(static_cast<enum ztl_json_object_state>(final_state)),
	    kHeader);
	ZAS_assert(attached == 0);
	ZAS_assert(ztl_json_index_length(object) == kHeader);
}

const ztl_json_token *ztl_json_context_token(const ztl_json_object *object)
{
	CheckParser(object);
	if (object->index->length == 0)
		return nullptr;
	return TokenAt(object->index, static_cast<uint32_t>(object->parser.context));
}

void ztl_json_enable_codepoints(void) {}
