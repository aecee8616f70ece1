// The search for integer literals libconfig would store wrongly. Its scanner keeps a literal
// without the L suffix in 32 bits and cuts off whatever does not fit, without a word: a store
// size of 5368709120 would arrive as 1073741824. The loader refuses such a text before
// libconfig reads it, so this lexer follows libconfig's own token rules just far enough to
// tell integer literals from names, floats, strings and comments.
#include <stdint.h>
#include <string.h>

#include "conf_int.h"
#include "zeltrop/zhex.h"

namespace {

// Any value beyond 32 bits is as wrong as any other; accumulation stops here so that a
// long run of digits cannot overflow.
constexpr uint64_t INTSCAN_CAP = uint64_t{1} << 40;

bool intscan_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool intscan_hexdigit(char c)
{
	return zt_hex_value(c) >= 0;
}

bool intscan_name_start(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*';
}

bool intscan_name_char(char c)
{
	return intscan_name_start(c) || intscan_digit(c) || c == '-' || c == '_';
}

// Precondition: `c` is a digit of the literal's base (checked by the scan that found it).
unsigned intscan_digit_value(char c)
{
	return (unsigned)zt_hex_value(c);
}

uint64_t intscan_accumulate(uint64_t v, unsigned base, char c)
{
	if (v >= INTSCAN_CAP)
		return INTSCAN_CAP;
	return v * base + intscan_digit_value(c);
}

struct intscan {
	const char *p;
	const char *end;
	unsigned line;

	std::vector<std::string> *includes;

	bool at(size_t ahead, char c) const { return (size_t)(end - p) > ahead && p[ahead] == c; }
	char peek(size_t ahead) const { return (size_t)(end - p) > ahead ? p[ahead] : '\0'; }

	// Steps over one character, counting the lines it ends.
	void skip()
	{
		if (*p == '\n')
			line++;
		p++;
	}
	void skip_line_comment()
	{
		while (p < end && *p != '\n')
			p++;
	}
	void skip_block_comment()
	{
		p += 2;
		while (p < end && !(at(0, '*') && at(1, '/')))
			skip();
		p = p < end ? p + 2 : end;
	}
	void skip_string()
	{
		p++;
		while (p < end && *p != '"') {
			if (*p == '\\' && p + 1 < end)
				skip();
			skip();
		}
		if (p < end)
			p++;
	}
	// An include directive at p ('@'): its file name joins `includes`, unescaped as
	// libconfig does (only \\ and \" are escapes there). Anything else steps over the '@'.
	void include_directive()
	{
		static const char word[] = "@include";
		const size_t n = sizeof word - 1;
		if ((size_t)(end - p) < n || memcmp(p, word, n) != 0) {
			p++;
			return;
		}
		p += n;
		if (!(at(0, ' ') || at(0, '\t')))
			return;
		while (at(0, ' ') || at(0, '\t'))
			p++;
		if (!at(0, '"'))
			return;
		std::string name;
		for (p++; p < end && *p != '"'; p++) {
			if (*p == '\\' && (at(1, '\\') || at(1, '"')))
				p++;
			else if (*p == '\n')
				line++;
			name += *p;
		}
		if (p < end)
			p++;
		if (includes != nullptr)
			includes->push_back(name);
	}
	void skip_exponent()
	{
		if (!(at(0, 'e') || at(0, 'E')))
			return;
		p++;
		if (at(0, '+') || at(0, '-'))
			p++;
		while (p < end && intscan_digit(*p))
			p++;
	}

	// A number starting at p (an optional sign, then a digit or a point before a digit):
	// true when it is an integer literal without the L suffix that an int cannot hold.
	bool number_too_wide()
	{
		bool negative = *p == '-';
		if (*p == '-' || *p == '+')
			p++;
		uint64_t v = 0;
		if (at(0, '0') && (at(1, 'x') || at(1, 'X')) && intscan_hexdigit(peek(2))) {
			for (p += 2; p < end && intscan_hexdigit(*p); p++)
				v = intscan_accumulate(v, 16, *p);
		} else {
			for (; p < end && intscan_digit(*p); p++)
				v = intscan_accumulate(v, 10, *p);
			if (at(0, '.') || at(0, 'e') || at(0, 'E')) {
				if (at(0, '.'))
					for (p++; p < end && intscan_digit(*p); p++)
						;
				skip_exponent();
				return false;
			}
		}
		if (at(0, 'L')) {
			while (at(0, 'L'))
				p++;
			return false;
		}
		uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
		return v > limit;
	}
};

}  // namespace

unsigned dux4l_conf_find_wide_int(const char *text, size_t len, std::vector<std::string> *includes)
{
	intscan s{text, text + len, 1, includes};
	while (s.p < s.end) {
		char c = *s.p;
		if (c == '#' || (c == '/' && s.at(1, '/'))) {
			s.skip_line_comment();
		} else if (c == '/' && s.at(1, '*')) {
			s.skip_block_comment();
		} else if (c == '"') {
			s.skip_string();
		} else if (c == '@') {
			s.include_directive();
		} else if (intscan_name_start(c)) {
			while (s.p < s.end && intscan_name_char(*s.p))
				s.p++;
		} else if (intscan_digit(c) ||
			   ((c == '-' || c == '+' || c == '.') && intscan_digit(s.peek(1))) ||
			   ((c == '-' || c == '+') && s.at(1, '.') && intscan_digit(s.peek(2)))) {
			unsigned line = s.line;
			if (s.number_too_wide())
				return line;
		} else {
			s.skip();
		}
	}
	return 0;
}
