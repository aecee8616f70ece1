// Token values, display names, compact JSON output and JSON string escaping.
#include <charconv>
#include <cstring>

#include "zjson_internal.h"
#include "zjson_number.h"

using namespace zjson;

namespace {

// Turns JSON tokens back into text and answers small questions about them: type, length, string
// bytes, number value. Printing goes through ztl_json_print_token, which walks a token recursively
// and hands the text to a callback in pieces. ztl_json_print uses that walk with a callback that
// fills a fixed buffer, and a count shared through PrintContext tells it afterwards whether
// everything fitted. The escaping functions at the end work on plain bytes without tokens, and
// share Escape and Plain with the printer.
constexpr ztl_json_token kTrueToken = {
    ZTL_JSON_TOKEN_MAGIC, ZTL_JSON_TOKEN_TRUE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr ztl_json_token kFalseToken = {
    ZTL_JSON_TOKEN_MAGIC, ZTL_JSON_TOKEN_FALSE, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Marks a PrintContext, which travels through the callback as an untyped pointer; ztl_json_print
// checks the mark before it relies on the count.
#define ZJSON_PRINT_MAGIC 0x1B0C6DB9u

// Fills `out` with the escape of byte `c` inside a JSON string; returns its length (1:
// the byte itself).
inline size_t Escape(unsigned char c, char out[6])
{
	static constexpr char kHex[] = "0123456789abcdef";
	char short_form = 0;
	switch (c) {
	case '"': short_form = '"'; break;
	case '\\': short_form = '\\'; break;
	case '\b': short_form = 'b'; break;
	case '\t': short_form = 't'; break;
	case '\n': short_form = 'n'; break;
	case '\f': short_form = 'f'; break;
	case '\r': short_form = 'r'; break;
	default:
		// The unsigned type matters here: bytes of multibyte UTF-8 are 0x80 and up and pass
		// unchanged, where a signed char would make them negative and escape them.
		if (c >= 0x20) {
			out[0] = static_cast<char>(c);
			return 1;
		}
		memcpy(out, "\\u00", 4);
		out[4] = kHex[c >> 4];
		out[5] = kHex[c & 15];
		return 6;
	}
	out[0] = '\\';
	out[1] = short_form;
	return 2;
}

// Must stay true for exactly the bytes Escape returns unchanged, since the loops below end a run
// at the first byte that is not plain and expect an escape for it.
inline bool Plain(unsigned char c)
{
	return c >= 0x20 && c != '"' && c != '\\';
}

// Escaped output through a callback: runs of plain bytes as one piece, each escape as
// its own.
void PrintEscaped(const char *text, size_t len, ztl_json_output_f *callback, void *data)
{
	size_t i = 0;
	while (i < len) {
		size_t run = i;
		while (run < len && Plain(static_cast<unsigned char>(text[run])))
			run++;
		// Text that starts with an escape, or has two in a row, would otherwise produce empty
		// pieces. Example: a"b arrives as three pieces: a, \" and b.
		if (run > i)
			callback(data, text + i, run - i);
		if (run == len)
			break;
		// Reused on each round, so a callback has to consume the piece before it returns.
		char esc[6];
		const size_t n = Escape(static_cast<unsigned char>(text[run]), esc);
		callback(data, esc, n);
		i = run + 1;
	}
}

// Source text, when the token has it, is repeated exactly, so 1.50 stays 1.50. Without it the
// number is formatted from the stored double, and a token with neither prints nothing.
void PrintNumber(const ztl_json_token *token, ztl_json_output_f *callback, void *data)
{
	if (token->raw_len != 0) {
		callback(data, Data(token), token->raw_len);
		return;
	}
	if (token->enc_len != sizeof(double))
		return;
	double value;
	memcpy(&value, Data(token), sizeof value);
	// Six decimals in the C locale, then trailing zeros and a bare point trimmed.
	char text[1077];
	const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
	size_t len = static_cast<size_t>(r.ptr - text);
	// Six decimals put a point before the zeros, so trimming stops there and leaves the integer
	// part whole: 100.000000 becomes 100, 2.500000 becomes 2.5, and 0.0000001 becomes 0.
	if (len > 0 && text[len - 1] == '0') {
		while (len > 0 && text[len - 1] == '0')
			len--;
		if (len > 0 && text[len - 1] == '.')
			len--;
	}
	callback(data, text, len);
}

// The count stays below buf_len while there is room for a terminating NUL; reaching buf_len means
// the output did not fit.
struct PrintContext {
	uint32_t magic;
	char *buf;
	size_t buf_len;
	size_t written;
};

void AppendPiece(void *data, const void *piece, size_t len)
{
	PrintContext *ctx = static_cast<PrintContext *>(data);
	if (ctx->written >= ctx->buf_len)
		return;
	// The check above keeps this subtraction from wrapping. A piece that does not fit marks the
	// buffer full, so a shorter later piece cannot slip in after the gap: with 5 of 8 bytes used,
	// a piece of 4 sets the count to 8.
	if (len > ctx->buf_len - ctx->written) {
		ctx->written = ctx->buf_len;
		return;
	}
	memcpy(ctx->buf + ctx->written, piece, len);
	ctx->written += len;
}

}  // namespace

enum ztl_json_object_state ztl_json_state(const ztl_json_object *object)
{
	return static_cast<enum ztl_json_object_state>(Readable(object)->state);
}

enum ztl_json_token_type ztl_json_type(const ztl_json_token *token)
{
	if (token == nullptr)
		return ZTL_JSON_TOKEN_UNDEF;
	return static_cast<enum ztl_json_token_type>(token->type);
}

uint32_t ztl_json_token_len(const ztl_json_token *token)
{
	// Other tokens use size differently; on a label, nonzero means that a value follows.
	if (token == nullptr || !IsContainer(token->type))
		return 0;
	return token->size;
}

const char *ztl_json_string_buf(const ztl_json_token *token, size_t *string_len, int decode)
{
	ZAS_check_nonzero(string_len);
	*string_len = 0;
	if (token == nullptr ||
	    (token->type != ZTL_JSON_TOKEN_STRING && token->type != ZTL_JSON_TOKEN_LABEL))
		return nullptr;
	switch (token->layout) {
	// The token's data holds a pointer to the text, not the text itself, and decode has no effect.
	case ZTL_JSON_LAYOUT_PTR: {
		const char *text;
		memcpy(&text, Data(token), sizeof text);
		*string_len = token->raw_len;
		return text;
	}
	case ZTL_JSON_LAYOUT_INLINE:
		// The decoded form is stored right after the raw one. With enc_len 0 there is no separate
		// decoded form, and the raw text serves for both.
		if (decode && token->enc_len != 0) {
			*string_len = token->enc_len;
			return Data(token) + token->raw_len;
		}
		*string_len = token->raw_len;
		return Data(token);
	default: ZAS_wrong("Invalid token layout");
	}
}

const char *ztl_json_token_type(enum ztl_json_token_type type)
{
	switch (type) {
	case ZTL_JSON_TOKEN_UNDEF: return "undefined";
	case ZTL_JSON_TOKEN_OBJECT: return "object";
	case ZTL_JSON_TOKEN_ARRAY: return "array";
	case ZTL_JSON_TOKEN_LABEL: return "label";
	case ZTL_JSON_TOKEN_STRING: return "string";
	case ZTL_JSON_TOKEN_NUMBER: return "number";
	case ZTL_JSON_TOKEN_TRUE: return "true";
	case ZTL_JSON_TOKEN_FALSE: return "false";
	case ZTL_JSON_TOKEN_NULL: return "null";
	}
	return "unknown";
}

const char *ztl_json_object_state(enum ztl_json_object_state state)
{
	switch (state) {
	case ZTL_JSON_OBJECT_INIT: return "init";
	case ZTL_JSON_OBJECT_INDEXING: return "index";
	case ZTL_JSON_OBJECT_NEEDMORE: return "need more";
	case ZTL_JSON_OBJECT_DONE: return "done";
	case ZTL_JSON_OBJECT_ERROR: return "error";
	case ZTL_JSON_OBJECT_BADJSON: return "bad json";
	case ZTL_JSON_OBJECT_OOM: return "memory error";
	}
	return "unknown";
}

const ztl_json_token *ztl_json_static_token(enum ztl_json_token_type type)
{
	switch (type) {
	case ZTL_JSON_TOKEN_TRUE: return &kTrueToken;
	case ZTL_JSON_TOKEN_FALSE: return &kFalseToken;
	// A null pointer stands for JSON null: ztl_json_is_null and ztl_json_is_truthy treat it so,
	// while ztl_json_type reports it as undefined.
	case ZTL_JSON_TOKEN_NULL: return nullptr;
	default: ZAS_wrong("Invalid token type");
	}
}

enum ztl_json_token_type ztl_json_compare_type(const ztl_json_token *token_lhs,
					       const ztl_json_token *token_rhs)
{
	// One null pointer is enough for this result, whatever the other token is.
	if (token_lhs == nullptr || token_rhs == nullptr)
		return ZTL_JSON_TOKEN_NULL;
	if (token_lhs->type == token_rhs->type)
		return static_cast<enum ztl_json_token_type>(token_lhs->type);
	return ZTL_JSON_TOKEN_UNDEF;
}

int ztl_json_is_null(const ztl_json_token *token)
{
	return token == nullptr || token->type == ZTL_JSON_TOKEN_NULL;
}

int ztl_json_is_truthy(const ztl_json_token *token)
{
	if (token == nullptr)
		return 0;
	switch (token->type) {
	case ZTL_JSON_TOKEN_FALSE:
	case ZTL_JSON_TOKEN_NULL: return 0;
	// An empty array is false, but an empty object, an empty string and the number 0 fall to the
	// default and are true.
	case ZTL_JSON_TOKEN_ARRAY: return token->size != 0;
	default: return 1;
	}
}

double ztl_json_get_double(const ztl_json_token *token, int *error)
{
	ZAS_check_nonzero(error);
	if (token == nullptr || token->type != ZTL_JSON_TOKEN_NUMBER ||
	    token->enc_len != sizeof(double)) {
		*error = 1;
		return 0;
	}
	double value;
	// The double follows the number's source text, at whatever alignment that leaves, hence the
	// copy. For 12.5 it starts at byte 4.
	memcpy(&value, Data(token) + token->raw_len, sizeof value);
	*error = 0;
	return value;
}

double ztl_json_str_to_double(const char *buf, size_t len, int *error)
{
	ZAS_check_nonzero(error);
	double value = 0;
	if (buf == nullptr || !ConvertNumber(buf, len, &value)) {
		*error = 1;
		return 0;
	}
	*error = 0;
	return value;
}

void ztl_json_print_token(const ztl_json_object *object, const ztl_json_token *token,
			  ztl_json_output_f *callback, void *data, int decode, int quoted)
{
	ZAS_check_nonzero(callback);
	if (token == nullptr)
		return;
	switch (token->type) {
	case ZTL_JSON_TOKEN_OBJECT:
	case ZTL_JSON_TOKEN_ARRAY: {
		const bool is_object = token->type == ZTL_JSON_TOKEN_OBJECT;
		callback(data, is_object ? "{" : "[", 1);
		bool first = true;
		// The step must pass everything the recursive call printed, including the value a label
		// prints for itself, or that value would appear twice.
		for (const ztl_json_token *item = ztl_json_it_init(object, token);
		     ztl_json_it_valid(object, token, item);
		     item = ztl_json_skip_token(object, item)) {
			if (!first)
				callback(data, ",", 1);
			first = false;
			// Strings inside a container are quoted even when the caller asked for unquoted
			// output.
			ztl_json_print_token(object, item, callback, data, decode, 1);
		}
		callback(data, is_object ? "}" : "]", 1);
		return;
	}
	case ZTL_JSON_TOKEN_STRING:
	case ZTL_JSON_TOKEN_LABEL: {
		size_t len;
		const char *text = ztl_json_string_buf(token, &len, decode);
		if (quoted) {
			// Source text is already escaped; decoded text is escaped here.
			callback(data, "\"", 1);
			if (decode)
				PrintEscaped(text, len, callback, data);
			else
				callback(data, text, len);
			callback(data, "\"", 1);
		} else {
			callback(data, text, len);
		}
		// A label prints its own value, so the container loop adds just the commas.
		if (token->type == ZTL_JSON_TOKEN_LABEL && token->size != 0) {
			callback(data, ":", 1);
			ztl_json_print_token(object, ztl_json_next_token(object, token), callback,
					     data, decode, quoted);
		}
		return;
	}
	case ZTL_JSON_TOKEN_NUMBER: PrintNumber(token, callback, data); return;
	case ZTL_JSON_TOKEN_TRUE: callback(data, "true", 4); return;
	case ZTL_JSON_TOKEN_FALSE: callback(data, "false", 5); return;
	case ZTL_JSON_TOKEN_NULL: callback(data, "null", 4); return;
	default: return;
	}
}

size_t ztl_json_print(const ztl_json_object *object, const ztl_json_token *token, char *buf,
		      size_t buf_len)
{
	if (token == nullptr)
		token = ztl_json_root_token(object);
	if (buf == nullptr || buf_len == 0 || token == nullptr)
		return 0;
	// A label yields its raw name alone, without quotes, colon or value.
	if (token->type == ZTL_JSON_TOKEN_LABEL) {
		size_t len;
		const char *text = ztl_json_string_buf(token, &len, 0);
		if (len >= buf_len) {
			buf[0] = '\0';
			return 0;
		}
		memcpy(buf, text, len);
		buf[len] = '\0';
		return len;
	}
	PrintContext ctx = {ZJSON_PRINT_MAGIC, buf, buf_len, 0};
	ztl_json_print_token(object, token, AppendPiece, &ctx, 0, 1);
	if (ctx.magic != ZJSON_PRINT_MAGIC)
		ZAS_fail_magic(&ctx, ZJSON_PRINT_MAGIC, &ctx);
	// Equality counts as failure because the NUL needs a byte: true fits in 5 bytes, while with 4
	// the buffer becomes an empty string and the result is 0.
	if (ctx.written >= buf_len) {
		buf[0] = '\0';
		return 0;
	}
	buf[ctx.written] = '\0';
	return ctx.written;
}

// Writes no terminating NUL and stops early when space runs out; the returned length covers what
// was written and does not tell whether the input was cut.
size_t ztl_json_to_string(char *out, size_t out_len, const char *in, size_t in_len)
{
	ZAS_check_nonzero(in);
	ZAS_check_nonzero(out);
	size_t written = 0;
	size_t i = 0;
	while (i < in_len) {
		// A run of plain bytes, as far as it fits before the reserved last byte.
		size_t run = i;
		while (run < in_len && Plain(static_cast<unsigned char>(in[run])))
			run++;
		// Comparing before subtracting keeps an out_len of 0 from wrapping to a huge room.
		const size_t room = out_len > written + 1 ? out_len - written - 1 : 0;
		const size_t take = run - i < room ? run - i : room;
		memcpy(out + written, in + i, take);
		written += take;
		i += take;
		// Either the run was cut for lack of room or the input is used up; past this point in[i]
		// needs an escape.
		if (i < run || i == in_len)
			break;
		char esc[6];
		const size_t n = Escape(static_cast<unsigned char>(in[i]), esc);
		// An escape goes in whole or not at all. With out_len 4, ab and a newline give just ab,
		// since 2 + 2 would take the reserved byte.
		if (written + n >= out_len)
			break;
		memcpy(out + written, esc, n);
		written += n;
		i++;
	}
	return written;
}

void ztl_json_to_zsb(zsb *out, const char *in, size_t in_len)
{
	ZAS_check_nonzero(in);
	ZAS_check_obj(out, ZSB_MAGIC);
	size_t i = 0;
	while (i < in_len) {
		size_t run = i;
		while (run < in_len && Plain(static_cast<unsigned char>(in[run])))
			run++;
		if (run > i)
			ZSB_bcat(out, in + i, static_cast<ssize_t>(run - i));
		if (run == in_len)
			break;
		char esc[7];
		const size_t n = Escape(static_cast<unsigned char>(in[run]), esc);
		esc[n] = '\0';
		ZSB_cat(out, esc);
		i = run + 1;
	}
}
