// Expressions, compile side: the text of a variable tag or section name becomes a
// variable type and its payload (operators hold two operand records).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tessel_internal.h"
#include "zeltrop/zas.h"

namespace tessel {
namespace {

// The quote matching the one at `pos`, searching forwards or backwards; `len` when none.
size_t FindQuote(const char *text, size_t len, size_t pos, bool reverse)
{
	// The nearest quote of the same kind ends the text. There is no escape character, and the
	// other kind of quote is ordinary text.
	const char quote = text[pos];
	if (reverse) {
		for (size_t j = pos; j-- > 0;)
			if (text[j] == quote)
				return j;
		return len;
	}
	for (size_t j = pos + 1; j < len; j++)
		if (text[j] == quote)
			return j;
	return len;
}

// The parenthesis matching the one at `pos` ('(' forwards, ')' backwards); `len` when none.
size_t FindParen(const char *text, size_t len, size_t pos)
{
	int depth = 0;
	if (text[pos] == '(') {
		// Starts at the parenthesis itself, so depth is 1 after the first step and returns to 0
		// only at its partner.
		for (size_t j = pos; j < len; j++) {
			depth += text[j] == '(' ? 1 : text[j] == ')' ? -1 : 0;
			if (depth == 0)
				return j;
		}
		return len;
	}
	for (size_t j = pos + 1; j-- > 0;) {
		depth += text[j] == ')' ? 1 : text[j] == '(' ? -1 : 0;
		if (depth == 0)
			return j;
	}
	return len;
}

// One entry of an operator table; ScanOperators tries the entries in order at every position.
struct Operator {
	const char *core;  // the operator without its surrounding blank runs
	uint8_t type;
};

// Two levels of binding, with no order inside a level. The scan runs from the right and the
// rightmost operator becomes the root, so "a - b - c" groups as (a - b) - c, and "2 + 3 * 4" as (2
// + 3) * 4.
constexpr Operator kLoosest[] = {{"&&", ZTL_OP_AND}, {"||", ZTL_OP_OR}};
constexpr Operator kTighter[] = {{"==", ZTL_OP_EQ}, {"!=", ZTL_OP_NE}, {">=", ZTL_OP_GE},
				 {"<=", ZTL_OP_LE}, {">", ZTL_OP_GT},  {"<", ZTL_OP_LT},
				 {"%", ZTL_OP_MOD}, {"+", ZTL_OP_ADD}, {"-", ZTL_OP_SUB},
				 {"*", ZTL_OP_MUL}, {"/", ZTL_OP_DIV}};

// A blank run, the operator, then a blank run or the end of the text, starting at `i`.
// On a match *right is where the right operand starts.
bool MatchAt(const char *text, size_t len, size_t i, const char *core, size_t *right)
{
	size_t j = i;
	// The blank before an operator is required, which keeps a name such as "a-b" in one piece.
	if (!IsBlank(text[j]))
		return false;
	while (j < len && IsBlank(text[j]))
		j++;
	const size_t core_len = strlen(core);
	if (len - j < core_len || memcmp(text + j, core, core_len) != 0)
		return false;
	j += core_len;
	if (j < len && !IsBlank(text[j]))
		return false;
	*right = j;
	return true;
}

// Where the text is cut: the left operand is the first left_len bytes and the right one starts at
// offset right. For "a + b" these are 1 and 3; the blank at offset 3 is trimmed when the operand
// is compiled.
struct Split {
	uint8_t type = 0;
	size_t left_len = 0;
	size_t right = 0;
};

// Scans from the last byte to the first, jumping over quoted text and parenthesised
// groups. Returns false when a quote or parenthesis has no match (then the text is no
// expression); *split->type stays 0 when no operator was found.
template <size_t N>
bool ScanOperators(const char *text, size_t len, const Operator (&ops)[N], bool negation,
		   Split *split)
{
	for (size_t i = len; i-- > 0;) {
		const char c = text[i];
		if (c == '"' || c == '\'') {
			const size_t m = FindQuote(text, len, i, true);
			if (m == len)
				return false;
			i = m;
			continue;
		}
		if (c == ')') {
			const size_t m = FindParen(text, len, i);
			if (m == len)
				return false;
			i = m;
			continue;
		}
		// Reached only when no binary operator was found further right, so "!a == b" is split at
		// "==" first and the negation stays in its left operand. The left length of 0 gives the
		// negation an empty first operand.
		if (negation && i == 0 && c == '!') {
			*split = {ZTL_OP_NOT, 0, 1};
			return true;
		}
		for (const Operator &op : ops) {
			size_t right;
			if (MatchAt(text, len, i, op.core, &right)) {
				*split = {op.type, i, right};
				return true;
			}
		}
	}
	return true;
}

// Parallel to kSpecialTypes: both arrays must keep the same order and length.
constexpr const char *kSpecialNames[] = {"$first", "$last", "$type", "$pos", "$size"};
constexpr uint8_t kSpecialTypes[] = {ZTL_VAR_FIRST, ZTL_VAR_LAST, ZTL_VAR_TYPE, ZTL_VAR_POS,
				     ZTL_VAR_SIZE};

bool NumberLiteral(const char *text, size_t len, double *value)
{
	int error = 0;
	*value = ztl_json_str_to_double(text, len, &error);
	return error == 0 && std::isfinite(*value);
}

// The payload is the raw bytes of the double in the machine's own byte order.
void SetNumber(double value, uint8_t *type, std::string *payload)
{
	*type = ZTL_VAR_NUMBER;
	payload->assign(reinterpret_cast<const char *>(&value), sizeof value);
}

// Keeps names that merely end in d or f, such as "word", away from the number conversion.
bool AllNumberBytes(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		const char c = text[i];
		if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' ||
		      c == '-'))
			return false;
	}
	return true;
}

bool CompileOperand(const char *text, size_t len, int depth, std::string *out)
{
	uint8_t type;
	std::string payload;
	if (!CompileExpression(text, len, depth, &type, &payload))
		return false;
	// The length covers the type byte as well as the payload. The operand "1d" has an 8-byte
	// payload, so its record states a length of 9.
	AppendLength(out, payload.size() + 1, ZTL_VEC_NESTED);
	out->push_back(static_cast<char>(type));
	out->append(payload);
	return true;
}

}  // namespace

void Trim(const char **text, size_t *len)
{
	const char *t = *text;
	size_t n = *len;
	while (n > 0 && IsBlank(static_cast<unsigned char>(t[0]))) {
		t++;
		n--;
	}
	while (n > 0 && IsBlank(static_cast<unsigned char>(t[n - 1])))
		n--;
	*text = t;
	*len = n;
}

// Grows by doubling: with nothing allocated, a need of 100 and a first size of 64 give 128. When
// *alloc is 0, first must not be 0, or the loop would never end.
void Reserve(char **buf, size_t *alloc, size_t need, size_t first)
{
	if (need <= *alloc)
		return;
	size_t grown = *alloc ? *alloc : first;
	while (grown < need)
		grown *= 2;
	char *p = static_cast<char *>(realloc(*buf, grown));
	ZAS_assert_text(p != nullptr, "buffer allocated");
	*buf = p;
	*alloc = grown;
}

// Writes a tag byte that joins the kind with the width of the length, then the length with its
// high byte first. A length of 300 takes two bytes, 0x01 and 0x2C; anything above 65535 takes
// eight.
void AppendLength(std::string *out, size_t len, uint8_t kind)
{
	if (len <= 0xFF) {
		out->push_back(static_cast<char>(kind | ZTL_VEC_WIDTH_1));
		out->push_back(static_cast<char>(len));
	} else if (len <= 0xFFFF) {
		out->push_back(static_cast<char>(kind | ZTL_VEC_WIDTH_2));
		out->push_back(static_cast<char>(len >> 8));
		out->push_back(static_cast<char>(len));
	} else {
		out->push_back(static_cast<char>(kind | ZTL_VEC_WIDTH_8));
		for (int shift = 56; shift >= 0; shift -= 8)
			out->push_back(static_cast<char>(static_cast<uint64_t>(len) >> shift));
	}
}

// Fails only when the nesting is too deep. Text that is neither an operator expression nor a
// literal or special name becomes a path, so a misspelt expression is not reported here.
bool CompileExpression(const char *text, size_t len, int depth, uint8_t *type, std::string *payload)
{
	payload->clear();
	// Every operand is compiled one level deeper, so this bounds the recursion for any input.
	if (depth > ZTL_VEC_MAX_DEPTH)
		return false;
	Trim(&text, &len);
	// The outer pair goes only if the first parenthesis closes at the very last byte. "((a))"
	// becomes "a", but "(a) + (b)" stays as it is because its first parenthesis closes at offset
	// 2.
	while (len >= 2 && text[0] == '(' && FindParen(text, len, 0) == len - 1) {
		text++;
		len -= 2;
		Trim(&text, &len);
	}
	// This is also how a missing operand ends up: it compiles to an empty value and not to an
	// error.
	if (len == 0) {
		*type = ZTL_VAR_EMPTY;
		return true;
	}

	Split split;
	// The loosest operators are tried first, because the operator found first becomes the root. "a
	// == b && c == d" is thus cut at "&&", and each comparison is compiled inside its operand.
	bool balanced = ScanOperators(text, len, kLoosest, false, &split);
	if (balanced && split.type == 0)
		balanced = ScanOperators(text, len, kTighter, true, &split);
	if (balanced && split.type != 0) {
		*type = split.type;
		// The payload is the left record followed directly by the right one; each carries its own
		// length.
		return CompileOperand(text, split.left_len, depth + 1, payload) &&
		       CompileOperand(text + split.right, len - split.right, depth + 1, payload);
	}

	if (text[0] == '$') {
		for (size_t k = 0; k < sizeof kSpecialTypes; k++) {
			// The length test keeps memcmp within the special name. Longer text such as
			// "$firstname" matches none of them and becomes a path.
			if (len <= strlen(kSpecialNames[k]) &&
			    memcmp(kSpecialNames[k], text, len) == 0) {
				*type = kSpecialTypes[k];
				return true;
			}
		}
	} else if (len > 1) {
		// At least two bytes are present here, so a lone quote is not taken for a literal and len
		// - 2 cannot wrap around.
		const char last = text[len - 1];
		double value;
		if (text[0] == '"' && last == '"') {
			*type = ZTL_VAR_STRING;
			payload->assign(text + 1, len - 2);
			return true;
		}
		if (text[0] == '\'' && last == '\'') {
			// Single quotes hold numbers: '5' becomes the number 5, and content that is no finite
			// number becomes an empty value.
			if (NumberLiteral(text + 1, len - 2, &value))
				SetNumber(value, type, payload);
			else
				*type = ZTL_VAR_EMPTY;
			return true;
		}
		// An unquoted number needs a suffix: "12d" is a number, while plain "12" goes on to become
		// a path.
		if ((last == 'd' || last == 'D' || last == 'f' || last == 'F') &&
		    AllNumberBytes(text, len - 1) && NumberLiteral(text, len - 1, &value)) {
			SetNumber(value, type, payload);
			return true;
		}
	}
	*type = ZTL_VAR_PATH;
	payload->assign(text, len);
	return true;
}

}  // namespace tessel
