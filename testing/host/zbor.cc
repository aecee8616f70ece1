// The host's CBOR reader and head writer: a cursor over bytes the caller keeps, items
// read in place, containers skipped by walking their content.
#include "host/zbor.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zeltrop/zas.h"

namespace {

// Errors are handed out as pointers to these static strings, so a value can hold one without
// owning it, and nobody frees it.
const char kTruncated[] = "CBOR item truncated";
const char kReserved[] = "CBOR reserved additional information";
const char kIndefinite[] = "CBOR indefinite length not supported";
const char kIntRange[] = "CBOR integer out of range";
const char kSimple[] = "CBOR simple value not supported";
const char kSimpleForm[] = "CBOR simple value not well-formed";
const char kDepth[] = "CBOR nesting too deep";
const char kDiagMode[] = "CBOR diagnostic mode not supported";

// The order is the encoding: each position equals the major type number in the top three bits of a
// head, which ReadHead extracts and FormatHead shifts back.
enum Major : uint8_t { kUint, kNint, kBytes, kText, kArray, kMap, kTag, kSimpleFloat };

struct Head {
	uint8_t major;
	uint8_t ai;    // additional information, the low 5 bits of the first byte
	uint64_t arg;  // the argument (for major 7 with ai < 24 the simple value itself)
	size_t len;    // bytes of the head
};

uint64_t BigEndian(const uint8_t *p, size_t n)
{
	uint64_t v = 0;
	for (size_t i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

// Fills h from the head at p, or returns an error text. The bytes 19 01 f4 give major 0 and ai 25,
// so two more bytes follow: arg is 500 and len is 3.
const char *ReadHead(const uint8_t *p, size_t n, Head *h)
{
	if (n == 0)
		return kTruncated;
	h->major = p[0] >> 5;
	h->ai = p[0] & 0x1f;
	size_t extra;
	if (h->ai < 24)
		extra = 0;
	else if (h->ai <= 27)
		extra = size_t{1} << (h->ai - 24);
	else if (h->ai == 31)
		return kIndefinite;
	else
		return kReserved;
	// n is at least 1 here, so the subtraction cannot wrap.
	if (n - 1 < extra)
		return kTruncated;
	h->arg = extra == 0 ? h->ai : BigEndian(p + 1, extra);
	h->len = 1 + extra;
	return nullptr;
}

// 0x3e00 has exponent 15 and mantissa 512, giving (512 + 1024) * 2^-10 = 1.5.
float HalfToFloat(uint16_t half)
{
	const int exp = (half >> 10) & 0x1f;
	const int mant = half & 0x3ff;
	float v;
	// Exponent 0 has no implied leading bit, so the mantissa is scaled as it stands; zero falls
	// out of the same formula.
	if (exp == 0)
		v = std::ldexp(static_cast<float>(mant), -24);
	else if (exp != 31)
		v = std::ldexp(static_cast<float>(mant + 1024), exp - 25);
	else
		v = mant == 0 ? INFINITY : NAN;
	// Negating at the end keeps the sign of zero: 0x8000 becomes -0.0.
	return (half & 0x8000) != 0 ? -v : v;
}

// The item at p (at most n bytes) and its length in *used. `depth` counts the containers
// around it; a container may stand only where fewer than ZBOR_MAX_DEPTH enclose it.
const char *Walk(const uint8_t *p, size_t n, int depth, size_t *used)
{
	Head h{};
	const char *err = ReadHead(p, n, &h);
	if (err != nullptr)
		return err;
	size_t off = h.len;
	uint64_t items = 0;
	switch (h.major) {
	case kUint:
	case kNint:
		// One bound serves both signs, because a negative item stands for -1 - arg: the largest
		// arg allowed gives exactly INT64_MIN.
		if (h.arg > static_cast<uint64_t>(INT64_MAX))
			return kIntRange;
		break;
	case kBytes:
	case kText:
		// Comparing with what is left, rather than adding arg to off, keeps a huge length from
		// wrapping around.
		if (h.arg > n - off)
			return kTruncated;
		off += static_cast<size_t>(h.arg);
		break;
	case kArray: items = h.arg; break;
	case kMap:
		// Each entry needs at least two bytes, a key and a value. Halving the rest also proves
		// that the doubling below cannot overflow.
		if (h.arg > (n - off) / 2)
			return kTruncated;
		items = h.arg * 2;
		break;
	case kTag: items = 1; break;
	default:
		// Simple values below 32 may not use the two-byte form; the larger ones are well-formed
		// but have no type here.
		if (h.ai == 24)
			return h.arg < 32 ? kSimpleForm : kSimple;
		// What passes is 20 to 23 (false, true, null, undefined) and the floats 25 to 27, whose
		// bytes are already part of the head's length.
		if (h.ai < 20)
			return kSimple;
		break;
	}
	if (h.major == kArray || h.major == kMap || h.major == kTag) {
		// Tags count as a level too, so this bounds the recursion even for a long chain of tags.
		if (depth >= ZBOR_MAX_DEPTH)
			return kDepth;
		// Every item takes at least one byte.
		if (items > n - off)
			return kTruncated;
		for (uint64_t i = 0; i < items; i++) {
			size_t u;
			err = Walk(p + off, n - off, depth + 1, &u);
			if (err != nullptr)
				return err;
			off += u;
		}
	}
	*used = off;
	return nullptr;
}

// The whole value is cleared first, so that no pointer from an earlier item lingers beside the
// error.
enum zbor_type Fail(zbor_value *v, const char *err)
{
	memset(v, 0, sizeof *v);
	v->type = ZBOR_ERROR;
	v->val.err = err;
	return ZBOR_ERROR;
}

// Decodes the first item without moving the reader. Walk checks the item with all its content
// before anything is filled in, so a container is reported only when everything inside it is
// well-formed. *used stays 0 at the end and on an error.
enum zbor_type Read(zbor_value *v, const zbor *r, size_t *used)
{
	ZAS_check_obj(r, ZBOR_MAGIC);
	ZAS_check_nonzero(v);
	*used = 0;
	if (r->len == 0) {
		memset(v, 0, sizeof *v);
		v->type = ZBOR_END;
		return ZBOR_END;
	}
	const uint8_t *p = r->cbor_seq;
	size_t n;
	const char *err = Walk(p, r->len, 0, &n);
	if (err != nullptr)
		return Fail(v, err);
	Head h{};
	// The result needs no test, since Walk has already accepted this head.
	ReadHead(p, n, &h);
	memset(v, 0, sizeof *v);
	switch (h.major) {
	case kUint:
		v->type = ZBOR_INT;
		v->val.i64 = static_cast<int64_t>(h.arg);
		break;
	case kNint:
		v->type = ZBOR_INT;
		// An arg of 0 gives -1 and 499 gives -500; subtracting from -1 avoids overflow at
		// INT64_MIN.
		v->val.i64 = -1 - static_cast<int64_t>(h.arg);
		break;
	case kBytes:
		v->type = ZBOR_DATA;
		// This points into the caller's bytes, which therefore have to outlive the value; text and
		// containers do the same.
		v->val.data.ptr = p + h.len;
		v->val.data.len = n - h.len;
		break;
	case kText:
		v->type = ZBOR_TEXT;
		v->val.txt.ptr = reinterpret_cast<const char *>(p + h.len);
		v->val.txt.len = n - h.len;
		break;
	case kArray:
	case kMap:
	case kTag:
		v->type = h.major == kArray ? ZBOR_ARRAY : h.major == kMap ? ZBOR_MAP : ZBOR_TAG;
		// The value becomes a reader over just the content, so ZBOR_Next on it reports ZBOR_END
		// where the container ends. A map yields its keys and values alternately.
		v->val.zbor.magic = ZBOR_MAGIC;
		v->val.zbor.cbor_seq = p + h.len;
		v->val.zbor.len = n - h.len;
		v->val.zbor.tag = h.major == kTag ? h.arg : ZBOR_TAG_NONE;
		break;
	default:
		switch (h.ai) {
		case 20:
		case 21:
			v->type = ZBOR_BOOL;
			v->val.b = h.ai == 21;
			break;
		case 22: v->type = ZBOR_NULL; break;
		case 23: v->type = ZBOR_UNDEF; break;
		case 25:
			v->type = ZBOR_FLOAT;
			v->val.f32 = HalfToFloat(static_cast<uint16_t>(h.arg));
			break;
		case 26: {
			v->type = ZBOR_FLOAT;
			const auto bits = static_cast<uint32_t>(h.arg);
			memcpy(&v->val.f32, &bits, sizeof bits);
			break;
		}
		// Only ai 27 is left, as Walk turned down the others.
		default:
			v->type = ZBOR_DOUBLE;
			memcpy(&v->val.f64, &h.arg, sizeof h.arg);
			break;
		}
		break;
	}
	*used = n;
	return v->type;
}

void PrintText(zsb *b, const char *s, size_t len)
{
	ZSB_putc(b, '"');
	for (size_t i = 0; i < len; i++) {
		const auto c = static_cast<unsigned char>(s[i]);
		if (c == '"' || c == '\\') {
			ZSB_putc(b, '\\');
			ZSB_putc(b, c);
		} else if (c == '\n') {
			ZSB_cat(b, "\\n");
		} else if (c == '\r') {
			ZSB_cat(b, "\\r");
		} else if (c == '\t') {
			ZSB_cat(b, "\\t");
		} else if (c < 0x20 || c == 0x7f) {
			ZSB_printf(b, "\\u%04x", c);
		} else {
			ZSB_putc(b, c);
		}
	}
	ZSB_putc(b, '"');
}

// The fewest significant digits that read back as the same value (as a float when
// `single`), written out in full while the decimal exponent is from -4 to 15 and in
// exponent form otherwise, always with a point: 1.5, 100000.0, 1.0e+300, 6.103515625e-5.
void PrintFloat(zsb *b, double d, bool single)
{
	if (std::isnan(d)) {
		ZSB_cat(b, "NaN");
		return;
	}
	if (std::isinf(d)) {
		ZSB_cat(b, d < 0 ? "-Infinity" : "Infinity");
		return;
	}
	char text[40];
	// prec counts the digits after the point, so the last try has 17 significant digits, enough
	// for any double to read back exactly.
	for (int prec = 0; prec <= 16; prec++) {
		snprintf(text, sizeof text, "%.*e", prec, d);
		const double back = strtod(text, nullptr);
		if (single ? static_cast<float>(back) == static_cast<float>(d) : back == d)
			break;
	}
	// text: [-]D[.DDD]e(+|-)XX
	const bool negative = text[0] == '-';
	const char *p = text + (negative ? 1 : 0);
	const char *e = strchr(p, 'e');
	char digits[24];
	size_t nd = 0;
	for (const char *q = p; q < e; q++)
		if (*q != '.')
			digits[nd++] = *q;
	const int exp = atoi(e + 1);
	std::string out = negative ? "-" : "";
	// 0.05 has the digit 5 and exponent -2: one zero goes between the point and the digit. 100000
	// has the digit 1 and exponent 5: whole is 6, so five zeros are added before ".0".
	if (exp >= -4 && exp < 16) {
		if (exp < 0) {
			out += "0.";
			out.append(static_cast<size_t>(-exp - 1), '0');
			out.append(digits, nd);
		} else {
			const size_t whole = static_cast<size_t>(exp) + 1;
			if (nd <= whole) {
				out.append(digits, nd);
				out.append(whole - nd, '0');
				out += ".0";
			} else {
				out.append(digits, whole);
				out += '.';
				out.append(digits + whole, nd - whole);
			}
		}
	} else {
		out += digits[0];
		out += '.';
		if (nd > 1)
			out.append(digits + 1, nd - 1);
		else
			out += '0';
		out += exp < 0 ? "e-" : "e+";
		out += std::to_string(exp < 0 ? -exp : exp);
	}
	ZSB_cat(b, out.c_str());
}

// Returns null on success or the error text; what was printed before an error stays in the buffer.
const char *Diag(zsb *b, const zbor_value *v)
{
	switch (v->type) {
	case ZBOR_ERROR: return v->val.err;
	case ZBOR_END: return nullptr;
	case ZBOR_INT: ZSB_printf(b, "%" PRId64, v->val.i64); return nullptr;
	case ZBOR_DATA:
		ZSB_cat(b, "h'");
		for (size_t i = 0; i < v->val.data.len; i++)
			ZSB_printf(b, "%02x", v->val.data.ptr[i]);
		ZSB_putc(b, '\'');
		return nullptr;
	case ZBOR_TEXT: PrintText(b, v->val.txt.ptr, v->val.txt.len); return nullptr;
	case ZBOR_ARRAY:
	case ZBOR_MAP:
	case ZBOR_TAG: {
		if (v->type == ZBOR_TAG)
			ZSB_printf(b, "%" PRIu64 "(", v->val.zbor.tag);
		else
			ZSB_putc(b, v->type == ZBOR_ARRAY ? '[' : '{');
		// Iterating over a copy leaves the caller's value at its first item. An error item does
		// not advance the reader, but Diag returns its text and so ends the loop.
		zbor inner = v->val.zbor;
		zbor_value item;
		for (unsigned i = 0; ZBOR_Next(&item, &inner) != ZBOR_END; i++) {
			// In a map the odd items are values, which gives {1: 2, 3: 4}.
			if (i > 0)
				ZSB_cat(b, v->type == ZBOR_MAP && i % 2 == 1 ? ": " : ", ");
			const char *err = Diag(b, &item);
			if (err != nullptr)
				return err;
		}
		ZSB_putc(b, v->type == ZBOR_TAG ? ')' : v->type == ZBOR_ARRAY ? ']' : '}');
		return nullptr;
	}
	case ZBOR_BOOL: ZSB_cat(b, v->val.b ? "true" : "false"); return nullptr;
	case ZBOR_NULL: ZSB_cat(b, "null"); return nullptr;
	case ZBOR_UNDEF: ZSB_cat(b, "undefined"); return nullptr;
	case ZBOR_FLOAT: PrintFloat(b, v->val.f32, true); return nullptr;
	case ZBOR_DOUBLE: PrintFloat(b, v->val.f64, false); return nullptr;
	// Read sets no such type, so this one comes from a value filled in elsewhere.
	case ZBOR_TIME: PrintFloat(b, v->val.time, false); return nullptr;
	}
	ZAS_wrong("zbor_type");
}

// Picks the shortest form, so buf needs room for up to 9 bytes. A text of length 500 gives 79 01
// f4: 3 << 5 is 0x60, and 25 announces two bytes.
size_t FormatHead(uint8_t *buf, uint8_t major, uint64_t arg)
{
	const auto first = static_cast<uint8_t>(major << 5);
	size_t extra;
	if (arg < 24) {
		buf[0] = static_cast<uint8_t>(first | arg);
		return 1;
	}
	if (arg <= 0xff) {
		buf[0] = first | 24;
		extra = 1;
	} else if (arg <= 0xffff) {
		buf[0] = first | 25;
		extra = 2;
	} else if (arg <= 0xffffffff) {
		buf[0] = first | 26;
		extra = 4;
	} else {
		buf[0] = first | 27;
		extra = 8;
	}
	// The lowest byte goes to the last place, which makes the argument big-endian.
	for (size_t i = 0; i < extra; i++)
		buf[extra - i] = static_cast<uint8_t>(arg >> (8 * i));
	return 1 + extra;
}

}  // namespace

// Walks every item up front and leaves the reader untouched on an error. An empty sequence is
// accepted.
const char *ZBOR_Import(zbor *reader, const void *bytes, size_t len)
{
	ZAS_check_nonzero(reader);
	ZAS_assert(bytes != nullptr || len == 0);
	const auto *p = static_cast<const uint8_t *>(bytes);
	for (size_t off = 0; off < len;) {
		size_t used;
		const char *err = Walk(p + off, len - off, 0, &used);
		if (err != nullptr)
			return err;
		off += used;
	}
	ZBOR_Init(reader, bytes, len);
	return nullptr;
}

// Checks no content: a malformed item shows up only when ZBOR_Next or ZBOR_Peek reaches it.
void ZBOR_Init(zbor *reader, const void *bytes, size_t len)
{
	ZAS_check_nonzero(reader);
	reader->magic = ZBOR_MAGIC;
	reader->cbor_seq = static_cast<const uint8_t *>(bytes);
	reader->len = len;
	reader->tag = ZBOR_TAG_NONE;
}

enum zbor_type ZBOR_Next(zbor_value *value, zbor *reader)
{
	size_t used;
	const enum zbor_type t = Read(value, reader, &used);
	// At the end or on an error used is 0, so calling again gives the same answer.
	reader->cbor_seq += used;
	reader->len -= used;
	return t;
}

enum zbor_type ZBOR_Peek(zbor_value *value, const zbor *reader)
{
	size_t used;
	return Read(value, reader, &used);
}

const char *ZBOR_PrintDiag(zsb *buffer, const zbor_value *value, int mode)
{
	ZAS_check_obj(buffer, ZSB_MAGIC);
	ZAS_check_nonzero(value);
	if (mode != ZBOR_DIAG)
		return kDiagMode;
	return Diag(buffer, value);
}

// Writes the head alone; the caller appends the items, or the bytes for the two functions below.
size_t ZBOB_FormatArray(uint8_t *buf, uint64_t count)
{
	return FormatHead(buf, kArray, count);
}

size_t ZBOB_FormatData(uint8_t *buf, uint64_t len)
{
	return FormatHead(buf, kBytes, len);
}

size_t ZBOB_FormatText(uint8_t *buf, uint64_t len)
{
	return FormatHead(buf, kText, len);
}
