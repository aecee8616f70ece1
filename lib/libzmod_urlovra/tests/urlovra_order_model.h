// Query pairs as a test writes them, and the plain forms of the query's sort and
// uniqueness passes: a stable insertion sort that inserts each pair before the first
// greater one, and a pass that removes every later pair equal to an earlier one.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace urlovra_test {

struct Pair {
	std::string name;
	std::optional<std::string> value;  // none: a bare name
	bool equal = false;                // written with "=" (a parsed "k=")
};

enum class Unique { kNone = 0, kKey = 1, kKeyValue = 2 };

// Names by byte order; with key_value, then values: none before any text.
inline int PlainCmp(const Pair &a, const Pair &b, bool key_value)
{
	const int names = a.name.compare(b.name);
	if (names != 0 || !key_value)
		return names < 0 ? -1 : names > 0;
	if (!a.value || !b.value)
		return static_cast<int>(a.value.has_value()) -
		       static_cast<int>(b.value.has_value());
	const int values = a.value->compare(*b.value);
	return values < 0 ? -1 : values > 0;
}

inline std::vector<Pair> PlainInsertionSort(const std::vector<Pair> &in)
{
	std::vector<Pair> out;
	for (const Pair &p : in) {
		auto at = out.begin();
		while (at != out.end() && PlainCmp(p, *at, true) >= 0)
			++at;
		out.insert(at, p);
	}
	return out;
}

inline std::vector<Pair> PlainUniq(const std::vector<Pair> &in, bool key_value)
{
	std::vector<Pair> out = in;
	for (size_t i = 0; i < out.size(); i++)
		for (size_t j = i + 1; j < out.size();)
			if (PlainCmp(out[i], out[j], key_value) == 0)
				out.erase(out.begin() + static_cast<long>(j));
			else
				j++;
	return out;
}

// The same results for long lists of bare names, in n log n.
inline std::vector<Pair> SortedUniqueBareNames(const std::vector<Pair> &in)
{
	std::set<std::string> names;
	for (const Pair &p : in)
		names.insert(p.name);
	std::vector<Pair> out;
	for (const auto &n : names)
		out.push_back(Pair{n, std::nullopt, false});
	return out;
}

// "n=v" joined by "&"; an empty value as "n=" when the pair had its "=" and
// keep_equal_sign, else as "n".
inline std::string JoinQuery(const std::vector<Pair> &pairs, bool keep_equal_sign)
{
	std::string out;
	for (const Pair &p : pairs) {
		if (!out.empty() || &p != &pairs.front())
			out += '&';
		out += p.name;
		if (p.value && !p.value->empty())
			out += "=" + *p.value;
		else if (p.equal && keep_equal_sign)
			out += '=';
	}
	return out;
}

}  // namespace urlovra_test
