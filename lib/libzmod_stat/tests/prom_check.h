// What a Prometheus server needs of a scraped text, checked line by line: legal metric
// names, label values closed with only \\, \" and \n escapes, a decimal value.
#pragma once

#include <string>
#include <string_view>

namespace stattest {

inline bool LegalMetricName(std::string_view n)
{
	if (n.empty() || (n[0] >= '0' && n[0] <= '9'))
		return false;
	for (char c : n)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_' || c == ':'))
			return false;
	return true;
}

// Empty when `text` is a well-formed exposition, else what is wrong first.
inline std::string CheckExposition(const std::string &text)
{
	size_t pos = 0;
	while (pos < text.size()) {
		const size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			return "unterminated last line";
		const std::string_view line(text.data() + pos, end - pos);
		pos = end + 1;
		if (line.empty())
			continue;
		if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
			std::string_view rest = line.substr(7);
			const size_t sp = rest.find(' ');
			if (sp == std::string_view::npos || !LegalMetricName(rest.substr(0, sp)))
				return "bad metric name in: " + std::string(line);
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
				while (i < line.size() && line[i] != '"') {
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
		for (char c : line.substr(i + 1))
			if (c < '0' || c > '9')
				return "bad value in: " + std::string(line);
	}
	return "";
}

}  // namespace stattest
