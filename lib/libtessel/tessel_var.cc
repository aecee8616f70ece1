// Expressions, render side: evaluation of variable types and operators into result
// records, and the lookup of paths through the contexts and sources.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "tessel_internal.h"

// Turns a compiled expression, one type byte and its payload, into a result holder, and resolves
// the paths it names. EvaluateAt dispatches on the type byte; operators go through Compute and
// Operand, which call back into EvaluateAt one level deeper. Built strings and numbers live in the
// holder's own token_dynamic, while a path yields a token of a source document. A malformed
// expression sets object->error, but a value that cannot be found or computed just leaves
// holder->token null.
static_assert(offsetof(ztl_json_holder, token_dynamic_data) ==
		  offsetof(ztl_json_holder, token_dynamic) + ZTL_JSON_TOKEN_HEADER_SIZE,
	      "a built token's 8 inline bytes follow its header");

namespace tessel {
namespace {

// Stored programs nest operands no deeper than the compiler allows; a damaged one may
// claim more, which must not exhaust the stack.
constexpr int kMaxEvalDepth = ZTL_VEC_MAX_DEPTH + 1;

// Clears what an evaluation sets; the embedded handle of a source is never read in a
// result, and clearing its ~200 bytes per variable would dominate a render.
void Reset(ztl_json_holder *holder)
{
	holder->magic = ZTL_JSON_HOLDER_MAGIC;
	holder->free_json = 0;
	holder->oc_json = 0;
	holder->json = nullptr;
	holder->token = nullptr;
	memset(&holder->token_dynamic, 0, sizeof holder->token_dynamic);
	memset(holder->token_dynamic_data, 0, sizeof holder->token_dynamic_data);
	holder->next = nullptr;
}

// The token stores the address of text, not a copy, so text must outlive the holder. Since
// holder->token points into the holder itself, copying a holder leaves the copy pointing at the
// original's token.
void SetString(ztl_json_holder *holder, const char *text, size_t len)
{
	ztl_json_token &t = holder->token_dynamic;
	t.magic = ZTL_JSON_TOKEN_MAGIC;
	t.type = ZTL_JSON_TOKEN_STRING;
	t.layout = ZTL_JSON_LAYOUT_PTR;
	t.raw_len = static_cast<uint32_t>(len);
	memcpy(holder->token_dynamic_data, &text, sizeof text);
	holder->token = &t;
}

void SetNumber(ztl_json_holder *holder, double value)
{
	ztl_json_token &t = holder->token_dynamic;
	t.magic = ZTL_JSON_TOKEN_MAGIC;
	t.type = ZTL_JSON_TOKEN_NUMBER;
	t.layout = ZTL_JSON_LAYOUT_INLINE;
	t.enc_len = sizeof value;
	memcpy(holder->token_dynamic_data, &value, sizeof value);
	holder->token = &t;
}

// Uses a shared static token and leaves json null, so a section opened on it gives Lookup no
// document to search.
void SetBool(ztl_json_holder *holder, bool value)
{
	holder->token = ztl_json_static_token(value ? ZTL_JSON_TOKEN_TRUE : ZTL_JSON_TOKEN_FALSE);
}

bool Number(const ztl_json_token *token, double *value)
{
	int error = 0;
	*value = ztl_json_get_double(token, &error);
	return error == 0;
}

bool Equal(const ztl_json_token *a, const ztl_json_token *b)
{
	switch (ztl_json_compare_type(a, b)) {
	case ZTL_JSON_TOKEN_NULL: return ztl_json_is_null(a) && ztl_json_is_null(b);
	case ZTL_JSON_TOKEN_STRING: {
		size_t alen, blen;
		const char *at = ztl_json_string_buf(a, &alen, 0);
		const char *bt = ztl_json_string_buf(b, &blen, 0);
		// Two empty strings match without memcmp, which must not be given a null pointer even for
		// zero bytes.
		return alen == blen && (alen == 0 || memcmp(at, bt, alen) == 0);
	}
	case ZTL_JSON_TOKEN_NUMBER: {
		double x, y;
		return Number(a, &x) && Number(b, &y) && x == y;
	}
	case ZTL_JSON_TOKEN_TRUE:
	case ZTL_JSON_TOKEN_FALSE: return true;
	default: return false;
	}
}

// Truncation toward zero into a signed 64-bit integer, when the value has one.
bool ToInt64(double value, int64_t *out)
{
	if (!std::isfinite(value))
		return false;
	const double t = std::trunc(value);
	// 2^63 is exact as a double while INT64_MAX is not, so the upper bound is exclusive and the
	// lower, -2^63, is allowed. Casting a value outside this range is undefined.
	if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
		return false;
	*out = static_cast<int64_t>(t);
	return true;
}

void Compute(ztl_object *object, uint8_t op, const uint8_t *data, size_t len,
	     ztl_json_holder *holder, int depth);

void EvaluateAt(ztl_object *object, const uint8_t *expr, size_t len, ztl_json_holder *holder,
		int depth)
{
	Reset(holder);
	if (len == 0 || depth > kMaxEvalDepth) {
		object->error = 1;
		return;
	}
	const uint8_t type = expr[0];
	const uint8_t *data = expr + 1;
	const size_t n = len - 1;
	const ztl_json_context *ctx = object->json_context;
	switch (type) {
	case ZTL_VAR_EMPTY: return;
	case ZTL_VAR_PATH: {
		const Found found = Lookup(object, reinterpret_cast<const char *>(data), n);
		holder->json = const_cast<ztl_json_object *>(found.json);
		holder->token = found.token;
		return;
	}
	case ZTL_VAR_STRING: SetString(holder, reinterpret_cast<const char *>(data), n); return;
	case ZTL_VAR_NUMBER: {
		double value;
		if (n != sizeof value) {
			object->error = 1;
			return;
		}
		memcpy(&value, data, sizeof value);
		SetNumber(holder, value);
		return;
	}
	case ZTL_VAR_FIRST:
	case ZTL_VAR_LAST: {
		// The innermost context alone decides: outside a loop, or in a plain section nested in
		// one, first and last are both true. With three elements, last holds at pos 2, as 2 + 1 >=
		// 3.
		bool value = true;
		if (ctx != nullptr && ctx->array_loop) {
			value = type == ZTL_VAR_FIRST
				    ? ctx->pos == 0
				    : ctx->pos + 1 >= ztl_json_token_len(ctx->base);
		} else if (ctx != nullptr && ctx->json_loop) {
			// Passes go over the readable sources only: the first pass has none
			// before it, the last none after it.
			if (type == ZTL_VAR_FIRST) {
				// If source 0 is unreadable and the loop is on source 1, k = 0 gives null, value
				// stays true and this is still the first pass.
				for (size_t k = 0; k < ctx->pos && value; k++)
					value = ReadableSource(object, k) == nullptr;
			} else {
				for (size_t k = ctx->pos + 1; k < object->jsons_len && value; k++)
					value = ReadableSource(object, k) == nullptr;
			}
		}
		SetBool(holder, value);
		return;
	}
	case ZTL_VAR_TYPE: {
		const Found found = Lookup(object, ".", 1);
		if (found.token != nullptr) {
			const char *name = ztl_json_token_type(
			    static_cast<enum ztl_json_token_type>(found.token->type));
			SetString(holder, name, strlen(name));
		}
		return;
	}
	case ZTL_VAR_POS: SetNumber(holder, ctx ? static_cast<double>(ctx->pos) : 0.0); return;
	case ZTL_VAR_SIZE: {
		const Found found = Lookup(object, ".", 1);
		SetNumber(holder, found.token ? ztl_json_token_len(found.token) : 0.0);
		return;
	}
	default:
		if (type >= 192 && type <= 207) {
			Compute(object, type, data, n, holder, depth);
			return;
		}
		object->error = 1;
	}
}

// One operand record [0x7w][len][expression] at *pos of [data, data + len).
bool Operand(ztl_object *object, const uint8_t *data, size_t len, size_t *pos, ztl_json_holder *out,
	     int depth)
{
	uint8_t kind;
	uint64_t n;
	if (!ReadRecord(data, len, pos, &kind, &n) || kind != ZTL_VEC_NESTED || n == 0 ||
	    n > len - *pos)
		return false;
	// An evaluation error still returns true; Compute finds it in object->error after both
	// operands.
	EvaluateAt(object, data + *pos, n, out, depth + 1);
	*pos += n;
	return true;
}

// Takes exactly two operand records that fill data to its end. Both are evaluated before the
// operator is applied, so the logical operators do not short-circuit and an error on either side
// fails the expression. Operands that are not numbers give false in ordering tests and no value in
// arithmetic.
void Compute(ztl_object *object, uint8_t op, const uint8_t *data, size_t len,
	     ztl_json_holder *holder, int depth)
{
	ztl_json_holder left, right;
	size_t pos = 0;
	if (op < ZTL_OP_EQ || op > ZTL_OP_DIV || !Operand(object, data, len, &pos, &left, depth) ||
	    !Operand(object, data, len, &pos, &right, depth) || pos != len ||
	    (op == ZTL_OP_NOT && left.token != nullptr)) {
		object->error = 1;
		return;
	}
	if (object->error)
		return;
	const ztl_json_token *a = left.token, *b = right.token;
	double x = 0, y = 0;
	const bool numbers = Number(a, &x) && Number(b, &y);
	switch (op) {
	case ZTL_OP_AND: SetBool(holder, ztl_json_is_truthy(a) && ztl_json_is_truthy(b)); return;
	case ZTL_OP_OR: SetBool(holder, ztl_json_is_truthy(a) || ztl_json_is_truthy(b)); return;
	// Negation is stored with two records as well: the left one must yield no value and the right
	// one is negated.
	case ZTL_OP_NOT: SetBool(holder, !ztl_json_is_truthy(b)); return;
	case ZTL_OP_EQ: SetBool(holder, Equal(a, b)); return;
	case ZTL_OP_NE: SetBool(holder, !Equal(a, b)); return;
	// A non-number on either side makes all four ordering tests false, so > and <= can both fail
	// for one pair.
	case ZTL_OP_GT: SetBool(holder, numbers && x > y); return;
	case ZTL_OP_GE: SetBool(holder, numbers && x >= y); return;
	case ZTL_OP_LT: SetBool(holder, numbers && x < y); return;
	case ZTL_OP_LE: SetBool(holder, numbers && x <= y); return;
	case ZTL_OP_MOD: {
		int64_t i, j;
		// Both sides are truncated first: 7.9 and 2.5 become 7 % 2 = 1, and a divisor of 0.5
		// becomes 0, which leaves no value.
		if (!numbers || !ToInt64(x, &i) || !ToInt64(y, &j) || j == 0)
			return;
		// INT64_MIN % -1 overflows in C; its remainder is 0.
		SetNumber(holder, j == -1 ? 0.0 : static_cast<double>(i % j));
		return;
	}
	case ZTL_OP_ADD:
		if (numbers)
			SetNumber(holder, x + y);
		return;
	case ZTL_OP_SUB:
		if (numbers)
			SetNumber(holder, x - y);
		return;
	case ZTL_OP_MUL:
		if (numbers)
			SetNumber(holder, x * y);
		return;
	case ZTL_OP_DIV:
		if (numbers && y != 0)
			SetNumber(holder, x / y);
		return;
	}
}

bool Readable(const ztl_json_object *json)
{
	return json != nullptr && json->magic == ZTL_JSON_OBJECT_MAGIC && json->search != nullptr &&
	       ztl_json_state(json) == ZTL_JSON_OBJECT_DONE;
}

}  // namespace

void Evaluate(ztl_object *object, const uint8_t *expr, size_t len, ztl_json_holder *holder)
{
	EvaluateAt(object, expr, len, holder, 0);
}

size_t SourceIndex(const ztl_object *object, const ztl_json_object *json)
{
	size_t k = 0;
	for (const ztl_json_holder *h = object->jsons; h != nullptr; h = h->next, k++)
		if (h->json == json)
			return k;
	return object->jsons_len;
}

const ztl_json_object *ReadableSource(const ztl_object *object, size_t index)
{
	const ztl_json_holder *h = object->jsons;
	for (size_t k = 0; h != nullptr && k < index; k++)
		h = h->next;
	if (h == nullptr || !Readable(h->json) || ztl_json_root_token(h->json) == nullptr)
		return nullptr;
	return h->json;
}

// Searches the innermost context that has a document, then falls back to the roots of the readable
// sources in list order. Contexts further out than that one are not tried.
Found Lookup(const ztl_object *object, const char *path, size_t len)
{
	if (len == 0)
		return {};
	for (const ztl_json_context *ctx = object->json_context; ctx != nullptr; ctx = ctx->next) {
		// Contexts pushed for inverted or skipped sections and for built values have no document,
		// so the search passes through them.
		if (ctx->json == nullptr || ctx->current == nullptr)
			continue;
		// From the context's token outwards, up to and including the document root
		// (which is its own parent).
		for (const ztl_json_token *at = ctx->current; at != nullptr;
		     at = ztl_json_parent_token(ctx->json, at)) {
			const ztl_json_token *hit = ztl_json_search(ctx->json, at, path, len, 0);
			if (hit != nullptr)
				return {ctx->json, hit};
			// Without this test the climb would stay on the root forever.
			if (ztl_json_isroot_token(ctx->json, at))
				break;
		}
		// In a loop over documents a miss ends the lookup, so one pass does not pick up values
		// from another source.
		if (ctx->json_loop)
			return {};
		break;
	}
	for (const ztl_json_holder *h = object->jsons; h != nullptr; h = h->next) {
		if (!Readable(h->json))
			continue;
		const ztl_json_token *root = ztl_json_root_token(h->json);
		if (root == nullptr)
			continue;
		const ztl_json_token *hit = ztl_json_search(h->json, root, path, len, 0);
		if (hit != nullptr)
			return {h->json, hit};
	}
	return {};
}

}  // namespace tessel
