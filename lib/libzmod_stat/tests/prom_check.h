// What a Prometheus server needs of a scraped text, checked line by line: legal metric
// names, label values in UTF-8 closed with only \\, \" and \n escapes, a decimal value.
#pragma once

#include <string>
#include <string_view>

namespace stattest {

// CheckExposition uses this for label names as well as for metric names.
inline bool LegalMetricName(std::string_view n)
{
	// "2xx" is refused for its first character, while "_xx" passes.
	if (n.empty() || (n[0] >= '0' && n[0] <= '9'))
		return false;
	// Written as plain ranges so that the locale has no say. Bytes above 0x7F fall in none of them
	// and are refused.
	for (char c : n)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_' || c == ':'))
			return false;
	return true;
}

// The server refuses the whole scrape for one label value that is not UTF-8.
inline bool ValidUtf8(std::string_view v)
{
	for (size_t i = 0; i < v.size();) {
		const auto b = static_cast<unsigned char>(v[i]);
		// The first byte fixes the length. 0x80 to 0xBF only continue a character, 0xC0 and 0xC1
		// could only start overlong forms, and nothing above 0xF4 is in use: all of these give 0.
		size_t n = b < 0x80                 ? 1
			   : b >= 0xC2 && b <= 0xDF ? 2
			   : b >= 0xE0 && b <= 0xEF ? 3
			   : b >= 0xF0 && b <= 0xF4 ? 4
						    : 0;
		// Catches a character cut off by the end: in "end\xC3" the byte at 3 asks for two, and 3 +
		// 2 is more than the size 4.
		if (n == 0 || i + n > v.size())
			return false;
		for (size_t k = 1; k < n; k++)
			if ((static_cast<unsigned char>(v[i + k]) & 0xC0) != 0x80)
				return false;
		// For a one-byte character at the very end there is no next byte, so the index stays on i.
		// The tests below concern only three- and four-byte characters, whose second byte was
		// checked above.
		const auto b1 = static_cast<unsigned char>(v[i + 1 < v.size() ? i + 1 : i]);
		// Four first bytes narrow the range of the second: E0 and F0 to exclude overlong forms, ED
		// to exclude surrogates, F4 to stay within U+10FFFF. ED A0 80, for instance, has the right
		// shape but fails because A0 is above 9F.
		if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) ||
		    (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
			return false;
		i += n;
	}
	return true;
}

// Empty when `text` is a well-formed exposition, else what is wrong first.
inline std::string CheckExposition(const std::string &text)
{
	size_t pos = 0;
	while (pos < text.size()) {
		const size_t end = text.find('\n', pos);
		// Even the last line needs its line feed, so a text cut off in mid-line does not pass. An
		// empty text never gets here and counts as well-formed.
		if (end == std::string::npos)
			return "unterminated last line";
		const std::string_view line(text.data() + pos, end - pos);
		// Moved on before the line is looked at, so that each continue below goes on to the next
		// line.
		pos = end + 1;
		if (line.empty())
			continue;
		if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
			std::string_view rest = line.substr(7);
			const size_t sp = rest.find(' ');
			if (sp == std::string_view::npos || !LegalMetricName(rest.substr(0, sp)))
				return "bad metric name in: " + std::string(line);
			// The third character tells TYPE from HELP. The free text of a HELP line is not
			// checked beyond the name in front of it.
			if (line[2] == 'T') {
				const std::string_view type = rest.substr(sp + 1);
				if (type != "counter" && type != "gauge" && type != "untyped")
					return "bad type in: " + std::string(line);
			}
			continue;
		}
		size_t i = 0;
		while (i < line.size() && line[i] != '{' && line[i] != ' ')
			i++;
		if (!LegalMetricName(line.substr(0, i)))
			return "bad sample name in: " + std::string(line);
		if (i < line.size() && line[i] == '{') {
			i++;
			while (i < line.size() && line[i] != '}') {
				const size_t eq = line.find("=\"", i);
				if (eq == std::string_view::npos ||
				    !LegalMetricName(line.substr(i, eq - i)))
					return "bad label name in: " + std::string(line);
				i = eq + 2;
				const size_t value_at = i;
				while (i < line.size() && line[i] != '"') {
					// Steps over the escaped character together with its backslash. In a\"b the
					// quote therefore does not end the value.
					if (line[i] == '\\') {
						if (i + 1 >= line.size() ||
						    std::string_view("\\\"n").find(line[i + 1]) ==
							std::string_view::npos)
							return "bad escape in: " +
							       std::string(line);
						i++;
					}
					i++;
				}
				if (i >= line.size())
					return "unclosed label value in: " + std::string(line);
				// The value is checked as it stands, escapes included: they are plain ASCII and
				// cannot change the result.
				if (!ValidUtf8(line.substr(value_at, i - value_at)))
					return "label value not UTF-8 in: " + std::string(line);
				i++;
				if (i < line.size() && line[i] == ',')
					i++;
			}
			if (i >= line.size())
				return "unclosed labels in: " + std::string(line);
			i++;
		}
		if (i >= line.size() || line[i] != ' ' || i + 1 >= line.size())
			return "no value in: " + std::string(line);
		// Digits only: a sign, a fraction or a timestamp after the value is refused.
		for (char c : line.substr(i + 1))
			if (c < '0' || c > '9')
				return "bad value in: " + std::string(line);
	}
	return "";
}

}  // namespace stattest
