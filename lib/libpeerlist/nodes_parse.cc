// The peer-list file grammar: "key = endpoint" lines, optionally under "[section]"
// headers, with '#' comments. A group takes every entry ("" section) or only those under
// headers of exactly its section; backend names inside a section carry "<section>_".
#include <cstring>

#include "host/zct_name.h"
#include "host/zsl.h"
#include "nodes_int.h"

namespace {

bool IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Entries are appended to pairs as they are accepted, so after a false return it may still hold
// those from earlier lines; nodes_update_tag drops the whole list then.
bool nodes_conf_parse(const char *path, const char *buf, size_t buf_len, const char *group,
		      nodes_pair_list *pairs)
{
	// strlen stops at the first NUL, so a shorter result means one inside the content. An empty
	// file has buf_len 1, passes, and yields no pairs.
	if (buf_len == 0 || strlen(buf) != buf_len - 1) {
		ZSL(SLT_Error, 0, "nodes: file %s contains NULL bytes", path);
		return false;
	}
	const char *end = buf + buf_len - 1;
	std::string section;
	bool in_section = false;
	bool top_level_taken = false;
	int lineno = 0;
	for (const char *p = buf; p < end;) {
		const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
		const char *le = nl != nullptr ? nl : end;
		const char *b = p;
		// Advanced before trimming, so each continue below already stands at the next line.
		p = nl != nullptr ? nl + 1 : end;
		lineno++;
		while (b < le && IsSpace(*b))
			b++;
		while (le > b && IsSpace(le[-1]))
			le--;
		if (b == le || *b == '#')
			continue;
		if (*b == '[' && le[-1] == ']' && le - b >= 2) {
			// Set only by entries taken outside a section, so a group with a named section accepts
			// headers after top-level entries that it skipped.
			if (top_level_taken) {
				ZSL(SLT_Error, 0, "nodes: invalid section usage in %s:%d", path,
				    lineno);
				return false;
			}
			if (le - b == 2) {
				ZSL(SLT_Error, 0, "nodes: empty section name in %s:%d", path,
				    lineno);
				return false;
			}
			const char *bad = ZCT_invalid_name(b + 1, le - 1);
			if (bad != nullptr) {
				ZSL(SLT_Error, 0,
				    "nodes: Illegal character '%c' in section name (%s:%d)", *bad,
				    path, lineno);
				return false;
			}
			section.assign(b + 1, le - 1);
			in_section = true;
			continue;
		}
		// Skipped before any syntax check: a malformed entry in another section does not reject
		// the file for this group.
		if (*group != '\0' && !(in_section && section == group))
			continue;
		const char *eq = static_cast<const char *>(memchr(b, '=', le - b));
		if (eq == nullptr) {
			ZSL(SLT_Error, 0, "nodes: entry missing '=' in file %s:%d", path, lineno);
			return false;
		}
		// The first '=' splits the line, so a value may itself contain '='.
		const char *ke = eq, *vb = eq + 1;
		while (ke > b && IsSpace(ke[-1]))
			ke--;
		while (vb < le && IsSpace(*vb))
			vb++;
		if (ke == b || vb == le) {
			ZSL(SLT_Error, 0, "nodes: empty key/value in file %s:%d", path, lineno);
			return false;
		}
		std::string key(b, ke);
		for (char &c : key)
			if (c == '.')
				c = '_';
		const char *bad = ZCT_invalid_name(key.data(), key.data() + key.size());
		if (bad != nullptr) {
			ZSL(SLT_Error, 0, "nodes: Illegal character '%c' in backend name (%s:%d)",
			    *bad, path, lineno);
			return false;
		}
		if (!in_section)
			top_level_taken = true;
		// Under "[web]", "a.b = host:80" becomes key "web_a_b" with value "host:80".
		pairs->push_back({in_section ? section + "_" + key : key, std::string(vb, le)});
	}
	return true;
}
