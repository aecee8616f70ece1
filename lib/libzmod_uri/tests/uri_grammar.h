// URIs generated from RFC 3986's grammar (hosts without '@', whole escapes), and the
// components uriparser reads from a text, for differential tests.
#pragma once

#include <uriparser/Uri.h>

#include <random>
#include <string>
#include <vector>

#include "uri_fixture.h"

namespace uri_test {

// Builds texts by random choices from one generator, so a URI depends on the seed and on every
// draw before it. Adding or removing one draw changes all the URIs that follow.
class Grammar {
public:
	explicit Grammar(unsigned seed) : rng_(seed) {}

	std::string Uri()
	{
		std::string s;
		if (Chance(85))
			s += Scheme() + ":";
		const bool authority = Chance(70);
		if (authority) {
			s += "//";
			if (Chance(30))
				s += Run(kUserinfo, 0, 8) + "@";
			s += Host();
			if (Chance(40))
				s += ":" + Run("0123456789", 0, 5);
			while (Chance(60))
				s += "/" + Segment();
		} else if (Chance(50)) {
			// At least one character, since an empty first segment would give "//" and read as an
			// authority. Later segments may be empty.
			s += "/" + Segment(1);
			while (Chance(50))
				s += "/" + Segment();
		} else if (Chance(70)) {
			// Only the first segment must avoid a colon; after a "/" a colon can no longer end a
			// scheme.
			s += Segment(1, true);
			while (Chance(50))
				s += "/" + Segment();
		}
		if (Chance(40))
			s += "?" + Run(kQuery, 0, 10);
		if (Chance(30))
			s += "#" + Run(kQuery, 0, 10);
		return s;
	}

private:
	static constexpr const char *kUnreserved =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
	static constexpr const char *kUserinfo =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:%";
	// Without ':' and '@' a host cannot run into the port or be taken for userinfo.
	static constexpr const char *kRegName =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=%";
	static constexpr const char *kPchar =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@%";
	// Leaves out '#', so a query cannot start a fragment by accident; '/' and '?' are plain
	// characters here.
	static constexpr const char *kQuery =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?%";

	bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
	size_t Below(size_t n) { return rng_() % n; }

	// A run of `set`'s characters, a '%' becoming a whole escape.
	std::string Run(const std::string &set, size_t min, size_t max)
	{
		std::string s;
		// Counts units, not characters: with min 0 and max 8 there are 0 to 8 units, and as an
		// escape is three characters the text can reach 24.
		const size_t n = min + Below(max - min + 1);
		for (size_t i = 0; i < n; i++) {
			const char c = set[Below(set.size())];
			if (c == '%') {
				static const char hex[] = "0123456789abcdefABCDEF";
				s += '%';
				// 22 is the length of `hex`: ten digits, six lowercase and six uppercase letters.
				s += hex[Below(22)];
				s += hex[Below(22)];
			} else {
				s += c;
			}
		}
		return s;
	}
	std::string Scheme()
	{
		// Gives 1 to 7 characters starting with a letter. Capitals would make the urlsplit
		// comparison fail, because urlsplit lowers the scheme and a parse without normalising
		// keeps its case.
		return std::string(1, "abcdefghijklmnopqrstuvwxyz"[Below(26)]) +
		       Run("abcdefghijklmnopqrstuvwxyz0123456789+-.", 0, 6);
	}
	std::string Host()
	{
		// One in four is an IPv6 literal, one in four an IPv4 address, and the remaining half
		// registered names.
		switch (Below(4)) {
		case 0: {
			static const char *const ip6[] = {"[::1]", "[2001:db8::7]", "[fe80::1:2]",
							  "[::ffff:192.0.2.1]"};
			return ip6[Below(4)];
		}
		case 1:
			return std::to_string(Below(256)) + "." + std::to_string(Below(256)) +
			       ".0." + std::to_string(Below(256));
		default: return Run(kRegName, 1, 12);
		}
	}
	// `first` of a path without authority is not empty; `rootless` also has no colon so
	// that it does not read as a scheme.
	std::string Segment(size_t min = 0, bool rootless = false)
	{
		// Dot segments ignore `min`, which is harmless since neither is empty.
		if (!rootless && Chance(15))
			return Chance(50) ? "." : "..";
		// The unreserved set has neither ':' nor '%', so a rootless segment holds no escapes
		// either.
		std::string s = Run(rootless ? kUnreserved : kPchar, min, 8);
		// A leading digit is replaced, so "7ab" becomes "xab".
		if (rootless && !s.empty() && s[0] >= '0' && s[0] <= '9')
			s[0] = 'x';
		return s;
	}

	std::mt19937 rng_;
};

inline std::string Range(const UriTextRangeA &r)
{
	// afterLast points one past the end, so equal pointers give an empty text.
	return std::string(r.first, r.afterLast);
}

inline Text Part(const UriTextRangeA &r)
{
	// A null `first` marks a component that is absent; one that is present but empty has a
	// non-null `first`.
	return r.first != nullptr ? Text(Range(r)) : std::nullopt;
}

// The components as uriparser reads them, path rebuilt from its segments; an unset path
// reads as empty, since uriparser does not tell the two apart.
inline Components Uriparser(const std::string &text, bool *ok, bool normalise = false)
{
	UriUriA u;
	const char *error = nullptr;
	*ok = uriParseSingleUriA(&u, text.c_str(), &error) == URI_SUCCESS;
	Components x;
	if (!*ok)
		return x;
	if (normalise && uriNormalizeSyntaxA(&u) != URI_SUCCESS) {
		*ok = false;
		uriFreeUriMembersA(&u);
		return x;
	}
	x.c[0] = Part(u.scheme);
	x.c[1] = Part(u.userInfo);
	x.c[2] = Part(u.hostText);
	// uriparser leaves the brackets out of hostText, while the module keeps them, as in "[::1]".
	if (x.c[2] && (u.hostData.ip6 != nullptr || u.hostData.ipFuture.first != nullptr))
		x.c[2] = "[" + *x.c[2] + "]";
	x.c[3] = Part(u.portText);
	// With a host, absolutePath is not what marks the leading slash; having a segment is. "//h/a/"
	// has the segments "a" and "", which gives "/a/", and "//h" has none, which gives "".
	std::string path =
	    u.absolutePath || (u.hostText.first != nullptr && u.pathHead != nullptr) ? "/" : "";
	for (UriPathSegmentA *s = u.pathHead; s != nullptr; s = s->next)
		path += Range(s->text) + (s->next != nullptr ? "/" : "");
	x.c[4] = path;
	x.c[5] = Part(u.query);
	x.c[6] = Part(u.fragment);
	// The texts were copied into x before this, so nothing in the result points into the freed
	// members.
	uriFreeUriMembersA(&u);
	return x;
}

inline std::vector<std::string> GeneratedUris(size_t n)
{
	// The fixed seed gives each caller the same texts, and a shorter list is the start of a longer
	// one.
	Grammar g(20260315);
	std::vector<std::string> uris;
	for (size_t i = 0; i < n; i++)
		uris.push_back(g.Uri());
	return uris;
}

}  // namespace uri_test
