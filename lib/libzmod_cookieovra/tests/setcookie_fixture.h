// A task in a response subroutine calling the cookieovra module's Set-Cookie and JSON
// functions, with a view of the response cookie list the module holds.
#pragma once

#include <string>
#include <vector>

#include "cookie_fixture.h"

namespace cookie_test {

// A task in a response subroutine with the Set-Cookie view of the cookie fixture.
class Response : public Cookies {
public:
	explicit Response(unsigned method = ZCL_MET_DELIVER,
			  unsigned ws = zt::host::Task::kDefaultWorkspace)
	    : Cookies(method, ws)
	{
	}
	zt::host::Headers &out()
	{
		// The same head serves for adding fields and for reading back what was written: the
		// backend response when the context has one, otherwise the client response.
		return ctx()->http_beresp != nullptr ? task().beresp() : task().resp();
	}
	Response &Field(const std::string &line)
	{
		out().Add(line);
		return *this;
	}
	std::string SGet(const char *name, const char *def = nullptr)
	{
		return Text(CO_FN(setcookie_get)(ctx(), slot(), name, def));
	}
	std::string SGetRegex(int site_no, const char *regex, const char *def = nullptr)
	{
		return Text(CO_FN(setcookie_get_regex)(ctx(), slot(), site(site_no), regex, def));
	}
	// A ttl of 0 writes no Expires and a negative one gives the epoch. By default the pair is
	// marked as kept and replaces pairs of the same name.
	void SAdd(const char *name, const char *value, double ttl = 0, const char *domain = "",
		  const char *path = "", bool secure = false, bool httponly = false,
		  const char *extra = "", bool keep = true, bool override = true)
	{
		CO_FN(setcookie_add)
		(ctx(), slot(), name, value, ttl, domain, path, secure, httponly, extra, keep,
		 override);
	}
	void SAddDeleted(bool keep = true) { CO_FN(setcookie_add_deleted)(ctx(), slot(), keep); }
	void SDelete(const char *name, bool delete_keep = false)
	{
		CO_FN(setcookie_delete)(ctx(), slot(), name, delete_keep);
	}
	void SKeep(const char *name) { CO_FN(setcookie_keep)(ctx(), slot(), name); }
	long SCount() { return CO_FN(setcookie_count)(ctx(), slot()); }
	// Without a header the pairs go back to Set-Cookie; with one they are written to the named
	// field and existing Set-Cookie lines stay.
	void SWrite(const gethdr_s *header = nullptr)
	{
		CO_FN(setcookie_write)(ctx(), slot(), header);
	}
	void SParse(const gethdr_s *header) { CO_FN(setcookie_parse)(ctx(), slot(), header); }
	void SReset() { CO_FN(setcookie_reset)(ctx(), slot()); }
	void SRegsub(int site_no, const char *name, const char *where, const char *pattern,
		     const char *replace, bool repeat = false)
	{
		CO_FN(setcookie_regsub)
		(ctx(), slot(), site(site_no), name, Mod().Enum(where), pattern, replace, repeat);
	}
	std::string Json(const char *prefix = nullptr, const char *print = "BOTH")
	{
		return Text(CO_FN(as_json)(ctx(), slot(), prefix, Mod().Enum(print)));
	}
	std::vector<std::string> SetCookieLines()
	{
		std::vector<std::string> out_lines;
		// The comparison is case-sensitive: it matches the spelling the writer uses, so a field
		// added as "set-cookie:" shows up only after a write.
		for (const std::string &l : out().Lines())
			if (l.rfind("Set-Cookie:", 0) == 0)
				out_lines.push_back(l);
		return out_lines;
	}
	// "name=value|extra" of each pair in the list.
	std::vector<std::string> Pairs() const
	{
		std::vector<std::string> out_pairs;
		// Reads the module's own list through the slot and calls no module function, so looking
		// never triggers the reading of the fields or adds log records.
		auto *container = static_cast<const co_container *>(slot()->priv);
		// No container or no response list exists until a function has needed it; that counts as
		// empty.
		if (container == nullptr || container->setcookies == nullptr)
			return out_pairs;
		const setcookie_pair *pair;
		// The extra part may be NULL and is shown as nothing after the bar, so "b=2" gives "b=2|".
		TAILQ_FOREACH(pair, &container->setcookies->setcookies, list)
		out_pairs.push_back(std::string(pair->name) + "=" + pair->value + "|" +
				    (pair->extra != nullptr ? pair->extra : ""));
		return out_pairs;
	}
	size_t Errors() { return task().LogTexts(SLT_Error).size(); }
};

}  // namespace cookie_test
