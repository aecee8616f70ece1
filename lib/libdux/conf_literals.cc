// Integer literals of a configuration text, widened before libconfig reads it. libconfig
// keeps a literal without the "L" suffix in 32 bits and drops the rest without a word
// (4294967422 reads as 126), so a typo could become another valid setting. Every such
// literal gets the suffix; the readers then see the written value and refuse what does not
// fit. The scan follows libconfig's lexer: strings, comments and names are copied as they
// are, and no line breaks are added, so positions in messages keep their lines.
#include <ctype.h>

#include <string>

#include "conf_int.h"

namespace dux::conf {

namespace {

bool name_start(char c)
{
	return isalpha((unsigned char)c) || c == '*';
}

bool name_char(char c)
{
	return isalnum((unsigned char)c) || c == '*' || c == '-' || c == '_';
}

bool digit(char c)
{
	return c >= '0' && c <= '9';
}

// The end of a quoted string that starts at `i`, its escapes included.
size_t skip_string(const std::string &t, size_t i)
{
	for (i++; i < t.size() && t[i] != '"'; i++)
		if (t[i] == '\\' && i + 1 < t.size())
			i++;
	return i < t.size() ? i + 1 : i;
}

// The end of a comment that starts at `i`, or `i` when none does.
size_t skip_comment(const std::string &t, size_t i)
{
	if (t[i] == '#' || t.compare(i, 2, "//") == 0) {
		const size_t eol = t.find('\n', i);
		return eol == std::string::npos ? t.size() : eol;
	}
	if (t.compare(i, 2, "/*") == 0) {
		const size_t end = t.find("*/", i + 2);
		return end == std::string::npos ? t.size() : end + 2;
	}
	return i;
}

// A number starting at `i` (a sign, a digit or a point): its end, and whether it is an
// integer without the 64-bit suffix.
size_t scan_number(const std::string &t, size_t i, bool *narrow)
{
	size_t j = i;
	if (t[j] == '+' || t[j] == '-')
		j++;
	const size_t digits = j;
	if (t.compare(j, 2, "0x") == 0 || t.compare(j, 2, "0X") == 0) {
		size_t k = j + 2;
		while (k < t.size() && isxdigit((unsigned char)t[k]))
			k++;
		if (k > j + 2 && j == i) {
			*narrow = k >= t.size() || t[k] != 'L';
			return k;
		}
	}
	while (j < t.size() && digit(t[j]))
		j++;
	bool real = false;
	if (j < t.size() && t[j] == '.') {
		real = true;
		for (j++; j < t.size() && digit(t[j]);)
			j++;
	}
	if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
		size_t k = j + 1;
		if (k < t.size() && (t[k] == '+' || t[k] == '-'))
			k++;
		if (k < t.size() && digit(t[k])) {
			real = true;
			for (j = k; j < t.size() && digit(t[j]);)
				j++;
		}
	}
	*narrow = !real && j > digits && (j >= t.size() || t[j] != 'L');
	return j > i ? j : i + 1;
}

}  // namespace

std::string widen_integer_literals(const std::string &text)
{
	std::string out;
	out.reserve(text.size() + text.size() / 8);
	size_t i = 0;
	while (i < text.size()) {
		const char c = text[i];
		size_t end = i + 1;
		bool narrow = false;
		if (c == '"') {
			end = skip_string(text, i);
		} else if (const size_t past = skip_comment(text, i); past != i) {
			end = past;
		} else if (name_start(c)) {
			while (end < text.size() && name_char(text[end]))
				end++;
		} else if (digit(c) || c == '.' ||
			   ((c == '+' || c == '-') && i + 1 < text.size() &&
			    (digit(text[i + 1]) || text[i + 1] == '.'))) {
			end = scan_number(text, i, &narrow);
		}
		out.append(text, i, end - i);
		if (narrow)
			out += 'L';
		i = end;
	}
	return out;
}

}  // namespace dux::conf
