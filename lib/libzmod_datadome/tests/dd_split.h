// Texts cut at a separator, for reading form bodies and line lists back.
#pragma once

#include <string>
#include <vector>

namespace dd_test {

// The pieces of `text` between separators; a text ending in one has no empty last piece,
// an empty text none.
inline std::vector<std::string> Split(const std::string &text, char sep)
{
	std::vector<std::string> out;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find(sep, start);
		if (end == std::string::npos)
			end = text.size();
		out.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	return out;
}

}  // namespace dd_test
