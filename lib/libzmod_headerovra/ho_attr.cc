// Attributes inside header values (Cache-Control: max-age=60, public): one tokenizer
// walks the elements of every visible header of a name, one editor rebuilds the headers
// it changes as new entries at the end of the list.
//
// Grammar: elements are separated by any character of hdr_delim outside double quotes;
// inside quotes a backslash takes the next character literally. An element is split into
// name and value at the first attr_delim before its first quote. Nothing is ever read
// past the end of a value, also when it ends inside quotes or in a backslash.
#include <cstring>
#include <strings.h>

#include "headerovra.h"
#include "zeltrop/zas.h"
#include "zeltrop/zct.h"
#include "zeltrop/zsb.h"

#define ATTR_MATCH_MAGIC 0xC38AC016u
#define ATTR_FOUND_MAGIC 0xDFCB752Eu
#define ATTR_EDITOR_MAGIC 0x7C8D3F8Bu

namespace {

struct attr_span {
	const char *b;
	const char *e;
	size_t len() const { return static_cast<size_t>(e - b); }
	bool empty() const { return b == e; }
};

struct attr_match {
	unsigned magic;
	unsigned caseless;
	attr_span hdr_name;
	attr_span hdr_delim;
	attr_span attr_name;  // empty: every attribute
	attr_span attr_delim;
	bool is_delim[256];  // the characters of hdr_delim
};

struct attr_found {
	unsigned magic;
	const struct attr_match *match;
	struct headerovra *list;
	struct ho_header *hdr;
	attr_span attr_name;  // empty: the header itself is announced
	attr_span attr_value;
};

// 0 continues; any other result ends the iteration and becomes its result.
using attr_iter_f = int(ZRT_CTX ctx, void *priv, const struct attr_found *found);

attr_span attr_str(const char *s)
{
	if (s == nullptr)
		s = "";
	return {s, s + strlen(s)};
}

struct attr_match attr_match_init(const char *hdr_name, const char *attr_name,
				  const char *hdr_delim, const char *attr_delim,
				  ZCL_ENUM case_match)
{
	struct attr_match m = {};
	m.magic = ATTR_MATCH_MAGIC;
	m.caseless = case_match == zmod_enum_CASELESS;
	m.hdr_name = attr_str(hdr_name);
	m.hdr_delim = attr_str(hdr_delim);
	m.attr_name = attr_str(attr_name);
	m.attr_delim = attr_str(attr_delim);
	for (const char *p = m.hdr_delim.b; p < m.hdr_delim.e; p++)
		m.is_delim[static_cast<unsigned char>(*p)] = true;
	return m;
}

bool attr_blank(char c)
{
	return (zct_typtab[static_cast<unsigned char>(c)] & ZCT_SP) != 0;
}

bool attr_is_delim(const struct attr_match *m, char c)
{
	return m->is_delim[static_cast<unsigned char>(c)];
}

// Past blanks and header delimiters.
const char *attr_skip_delims(const struct attr_match *m, const char *p, const char *end)
{
	while (p < end && (attr_blank(*p) || attr_is_delim(m, *p)))
		p++;
	return p;
}

// Past a backslash and the character it escapes, never past `end`.
const char *attr_escape(const char *p, const char *end)
{
	return p + 1 < end ? p + 2 : end;
}

// The next element at or after `p`; false at the end of the value. *next is where the
// search for the following element starts.
bool attr_next(const struct attr_match *m, const char *p, const char *end, attr_span *elem,
	       const char **next)
{
	p = attr_skip_delims(m, p, end);
	if (p == end)
		return false;
	const char *start = p;
	bool quoted = false;
	while (p < end) {
		const char c = *p;
		if (quoted) {
			if (c == '\\') {
				p = attr_escape(p, end);
			} else if (c == '"') {
				p++;
				if (p < end && *p == '\\')
					p = attr_escape(p, end);
				else
					quoted = false;
			} else {
				p++;
			}
			continue;
		}
		if (c == '"')
			quoted = true;
		else if (attr_is_delim(m, c))
			break;
		p++;
	}
	*next = p < end ? p + 1 : end;
	while (p > start && attr_blank(p[-1]))
		p--;
	*elem = {start, p};
	return true;
}

// Splits an element into name and value (see the grammar above).
void attr_parse(const struct attr_match *m, attr_span elem, const char *value_end, attr_span *name,
		attr_span *value)
{
	const char *quote = static_cast<const char *>(memchr(elem.b, '"', elem.len()));
	const char *split = nullptr;
	if (!m->attr_delim.empty()) {
		const void *at = memmem(elem.b, static_cast<size_t>(value_end - elem.b),
					m->attr_delim.b, m->attr_delim.len());
		split = static_cast<const char *>(at);
		if (split != nullptr &&
		    (split + m->attr_delim.len() > elem.e || (quote != nullptr && split >= quote)))
			split = nullptr;
	}
	if (split == nullptr) {
		*name = elem;
		*value = {elem.e, elem.e};
		return;
	}
	const char *name_end = split;
	while (name_end > elem.b && attr_blank(name_end[-1]))
		name_end--;
	*name = {elem.b, name_end};
	const char *v = split + m->attr_delim.len();
	while (v < elem.e && attr_blank(*v))
		v++;
	*value = {v, elem.e};
}

bool attr_name_eq(const struct attr_match *m, attr_span name, attr_span want)
{
	if (name.len() != want.len())
		return false;
	return (m->caseless ? strncasecmp(name.b, want.b, want.len())
			    : strncmp(name.b, want.b, want.len())) == 0;
}

int attr_iter(ZRT_CTX ctx, struct headerovra *list, const struct attr_match *m,
	      attr_iter_f *callback, void *priv)
{
	ZAS_check_obj(m, ATTR_MATCH_MAGIC);
	ZAS_assert(!m->hdr_delim.empty());
	struct attr_found found = {};
	found.magic = ATTR_FOUND_MAGIC;
	found.match = m;
	found.list = list;
	int result = 0;
	ho_foreach_existing(list, [&](struct ho_header *e) {
		if (!ho_visible(list, e) ||
		    ho_hdr_cmp_name(e, m->hdr_name.b, m->hdr_name.len()) != 0)
			return true;
		found.hdr = e;
		if (m->attr_name.empty()) {
			found.attr_name = {};
			found.attr_value = {};
			result = callback(ctx, priv, &found);
			if (result != 0)
				return false;
		}
		const char *end = e->value + e->value_len;
		const char *p = e->value;
		attr_span elem;
		while (attr_next(m, p, end, &elem, &p)) {
			attr_parse(m, elem, end, &found.attr_name, &found.attr_value);
			if (found.attr_name.empty())
				continue;
			if (!m->attr_name.empty() &&
			    !attr_name_eq(m, found.attr_name, m->attr_name))
				continue;
			result = callback(ctx, priv, &found);
			if (result != 0)
				return false;
		}
		return true;
	});
	return result;
}

// --- the editor ---

struct attr_editor {
	unsigned magic;
	unsigned edit_ho : 1;
	unsigned edit_hdr : 1;
	unsigned edit_attr : 1;
	unsigned placeholder : 1;  // hdr stands for a header still to be created
	ZCL_ENUM how;
	struct ho_header *hdr;
	struct ho_header *hdr_first;
	const char *pos;
	attr_span attr_name;
	const char *attr_value;  // NULL: a deletion
	zsb buffer;
	zsb *zsb_;
};

bool attr_deleting(const struct attr_editor *ed)
{
	return ed->attr_value == nullptr;
}

void attr_put_attr(struct attr_editor *ed, const struct attr_match *m)
{
	ZSB_bcat(ed->zsb_, ed->attr_name.b, static_cast<ssize_t>(ed->attr_name.len()));
	if (*ed->attr_value != '\0') {
		ZSB_bcat(ed->zsb_, m->attr_delim.b, static_cast<ssize_t>(m->attr_delim.len()));
		ZSB_cat(ed->zsb_, ed->attr_value);
	}
}

// Copies the value from the copy position. A delimiter still owed after a written
// attribute goes first: the text may start with an element the walk passed over.
void attr_put_until(struct attr_editor *ed, const struct attr_match *m, const char *to)
{
	if (to <= ed->pos)
		return;
	if (ed->edit_attr) {
		ZSB_bcat(ed->zsb_, m->hdr_delim.b, static_cast<ssize_t>(m->hdr_delim.len()));
		ed->edit_attr = 0;
	}
	ZSB_bcat(ed->zsb_, ed->pos, to - ed->pos);
}

// Ends the current header: a rebuilt one is appended and only then is the old entry
// deleted, so a rebuilt header refused as too long leaves the old one in place.
int attr_edit_flush(ZRT_CTX ctx, struct headerovra *list, const struct attr_match *m,
		    struct attr_editor *ed)
{
	ZAS_check_obj(ed, ATTR_EDITOR_MAGIC);
	struct ho_header *hdr = ed->hdr;
	if (hdr == nullptr)
		return 0;
	attr_put_until(ed, m, hdr->value + hdr->value_len);
	if (ed->placeholder) {
		attr_put_attr(ed, m);
	} else if (!ed->edit_hdr) {
		if (ed->how != zmod_enum_ALL || attr_deleting(ed))
			return 0;
		if (ZSB_len(ed->zsb_) > 0)
			ZSB_bcat(ed->zsb_, m->hdr_delim.b,
				 static_cast<ssize_t>(m->hdr_delim.len()));
		attr_put_attr(ed, m);
		ed->edit_ho = 1;
	}
	if (ZSB_finish(ed->zsb_) != 0) {
		ZRT_fail(ctx, "Out of workspace");
		return -1;
	}
	const char *text = ZSB_data(ed->zsb_);
	size_t len = static_cast<size_t>(ZSB_len(ed->zsb_));
	while (len > 0 && (attr_blank(text[len - 1]) || attr_is_delim(m, text[len - 1])))
		len--;
	if (len > 0) {
		const bool keep = ed->placeholder || hdr->keep;
		if (ho_header_set(ctx, list, m->hdr_name.b, m->hdr_name.len(), text, len, false,
				  keep) != HO_SET_ADDED)
			return -1;
	}
	if (!ed->placeholder)
		hdr->delete_ = 1;
	if (attr_deleting(ed))
		return 0;
	return ed->how == zmod_enum_FIRST ? 1 : 0;
}

void attr_edit_start(struct attr_editor *ed, struct ho_header *hdr, const char *pos)
{
	ZSB_clear(ed->zsb_);
	ed->hdr = hdr;
	ed->edit_hdr = 0;
	ed->edit_attr = 0;
	ed->pos = pos;
}

int attr_edit_cb(ZRT_CTX ctx, void *priv, const struct attr_found *found)
{
	auto *ed = static_cast<struct attr_editor *>(priv);
	ZAS_check_obj(ed, ATTR_EDITOR_MAGIC);
	ZAS_check_obj(found, ATTR_FOUND_MAGIC);
	const struct attr_match *m = found->match;
	if (found->hdr != ed->hdr) {
		int r = attr_edit_flush(ctx, found->list, m, ed);
		if (r != 0)
			return r;
		attr_edit_start(ed, found->hdr, found->hdr->value);
		if (ed->hdr_first == nullptr)
			ed->hdr_first = found->hdr;
	}
	if (found->attr_name.empty())
		return 0;
	if (ed->edit_attr) {
		ZSB_bcat(ed->zsb_, m->hdr_delim.b, static_cast<ssize_t>(m->hdr_delim.len()));
		ed->edit_attr = 0;
	}
	if (!attr_name_eq(m, found->attr_name, ed->attr_name) ||
	    (ed->how == zmod_enum_FIRST && ed->edit_hdr))
		return 0;
	attr_put_until(ed, m, found->attr_name.b);
	if (!attr_deleting(ed)) {
		attr_put_attr(ed, m);
		ed->edit_attr = 1;
	}
	const char *end = found->hdr->value + found->hdr->value_len;
	const char *after = found->attr_value.e;
	if (after < found->attr_name.e)
		after = found->attr_name.e;
	ed->pos = attr_skip_delims(m, after, end);
	ed->edit_ho = 1;
	ed->edit_hdr = 1;
	return attr_deleting(ed) && ed->how == zmod_enum_FIRST ? 1 : 0;
}

// attr_set (value given) and attr_delete (value NULL).
void attr_edit(ZRT_CTX ctx, struct headerovra *list, const struct attr_match *m, const char *value,
	       ZCL_ENUM how)
{
	const size_t limit = ho_max_hdr_len(list->location);
	auto *block = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(limit)));
	struct attr_editor ed = {};
	ed.magic = ATTR_EDITOR_MAGIC;
	ed.zsb_ =
	    block == nullptr ? nullptr : ZSB_new(&ed.buffer, block, static_cast<int>(limit), 0);
	if (ed.zsb_ == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return;
	}
	ed.how = how;
	ed.attr_name = m->attr_name;
	ed.attr_value = value;
	// A set walks every element of every header; a deletion only the ones it removes.
	struct attr_match walk = *m;
	if (value != nullptr)
		walk.attr_name = {};
	int r = attr_iter(ctx, list, &walk, attr_edit_cb, &ed);
	if (r < 0 || (r != 0 && value != nullptr))
		return;
	struct ho_header placeholder = {};
	if (value != nullptr && how != zmod_enum_UPDATE && !ed.edit_ho) {
		struct ho_header *hdr = ed.hdr_first;
		if (hdr == nullptr) {
			placeholder.header = ":";
			placeholder.value = placeholder.header + 1;
			hdr = &placeholder;
			ed.placeholder = 1;
		}
		attr_edit_start(&ed, hdr,
				attr_skip_delims(m, hdr->value, hdr->value + hdr->value_len));
		ed.how = zmod_enum_ALL;
	}
	(void)attr_edit_flush(ctx, list, &walk, &ed);
}

bool attr_unset(const char *s)
{
	return s == nullptr || *s == '\0';
}

// The list, or NULL when the task failed: the tokenizer needs a header delimiter.
struct headerovra *attr_list(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *hdr_delim,
			     const char *function)
{
	if (attr_unset(hdr_delim)) {
		ZRT_fail(ctx, "headerovra.%s(): empty hdr_delim", function);
		return nullptr;
	}
	return ho_from_priv(ctx, priv_task, nullptr);
}

struct attr_get_state {
	attr_span value;
	bool found;
};

int attr_get_cb(ZRT_CTX, void *priv, const struct attr_found *found)
{
	auto *st = static_cast<struct attr_get_state *>(priv);
	ZAS_check_obj(found, ATTR_FOUND_MAGIC);
	attr_span v = found->attr_value;
	if (!v.empty() && *v.b == '"')
		v.b++;
	if (!v.empty() && v.e[-1] == '"')
		v.e--;
	st->value = v;
	if (found->attr_value.b > found->attr_name.e || found->match->attr_delim.empty()) {
		st->found = true;
		return 1;
	}
	return 0;
}

int attr_exists_cb(ZRT_CTX, void *, const struct attr_found *)
{
	return 1;
}

int attr_count_cb(ZRT_CTX, void *priv, const struct attr_found *found)
{
	if (!found->attr_name.empty())
		++*static_cast<ZCL_INT *>(priv);
	return 0;
}

}  // namespace

ZCL_STRING zmod_attr_get(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING attr,
			 ZCL_STRING hdr_delim, ZCL_STRING attr_delim, ZCL_STRING def,
			 ZCL_ENUM case_match)
{
	if (attr_unset(name) || attr_unset(attr))
		return def;
	struct headerovra *list = attr_list(ctx, priv_task, hdr_delim, "attr_get");
	if (list == nullptr)
		return nullptr;
	struct attr_match m = attr_match_init(name, attr, hdr_delim, attr_delim, case_match);
	struct attr_get_state st = {};
	(void)attr_iter(ctx, list, &m, attr_get_cb, &st);
	if (!st.found)
		return def;
	if (st.value.empty())
		return "";
	const char *copy = WS_Printf(ctx->ws, "%.*s", static_cast<int>(st.value.len()), st.value.b);
	if (copy == nullptr)
		ZRT_fail(ctx, "Out of workspace");
	return copy;
}

ZCL_BOOL zmod_attr_exists(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			  ZCL_STRING attr, ZCL_STRING hdr_delim, ZCL_STRING attr_delim,
			  ZCL_ENUM case_match)
{
	if (attr_unset(name) || attr_unset(attr))
		return 0;
	struct headerovra *list = attr_list(ctx, priv_task, hdr_delim, "attr_exists");
	if (list == nullptr)
		return 0;
	struct attr_match m = attr_match_init(name, attr, hdr_delim, attr_delim, case_match);
	return attr_iter(ctx, list, &m, attr_exists_cb, nullptr) != 0;
}

ZCL_INT zmod_attr_count(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			ZCL_STRING hdr_delim, ZCL_STRING attr_delim)
{
	if (attr_unset(name))
		return 0;
	struct headerovra *list = attr_list(ctx, priv_task, hdr_delim, "attr_count");
	if (list == nullptr)
		return 0;
	struct attr_match m =
	    attr_match_init(name, nullptr, hdr_delim, attr_delim, zmod_enum_EXACT);
	ZCL_INT n = 0;
	(void)attr_iter(ctx, list, &m, attr_count_cb, &n);
	return n;
}

ZCL_VOID zmod_attr_set(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING attr,
		       ZCL_STRING value, ZCL_STRING hdr_delim, ZCL_STRING attr_delim, ZCL_ENUM how,
		       ZCL_ENUM case_match)
{
	if (attr_unset(name) || attr_unset(attr))
		return;
	struct headerovra *list = attr_list(ctx, priv_task, hdr_delim, "attr_set");
	if (list == nullptr)
		return;
	struct attr_match m = attr_match_init(name, attr, hdr_delim, attr_delim, case_match);
	attr_edit(ctx, list, &m, value != nullptr ? value : "", how);
}

ZCL_VOID zmod_attr_delete(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
			  ZCL_STRING attr, ZCL_STRING hdr_delim, ZCL_BOOL all,
			  ZCL_STRING attr_delim, ZCL_ENUM case_match)
{
	if (attr_unset(name) || attr_unset(attr))
		return;
	struct headerovra *list = attr_list(ctx, priv_task, hdr_delim, "attr_delete");
	if (list == nullptr)
		return;
	struct attr_match m = attr_match_init(name, attr, hdr_delim, attr_delim, case_match);
	attr_edit(ctx, list, &m, nullptr, all != 0 ? zmod_enum_ALL : zmod_enum_FIRST);
}
