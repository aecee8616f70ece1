// Rule sets: the object's life and the reader of rule texts.
//
// A rule text is read line by line: blank lines and lines whose first non-blank is '#'
// are skipped, every other line is one rule made of fields (optionally its type, then the
// pattern, then further fields). A field is written in one of four forms:
//
//   quoted   "text"      a backslash takes the next byte into the field
//   braces   {te{x}t}    inner braces nest; a backslash takes the next byte
//   blank    text        up to the next white space
//   auto     whichever form the first byte announces
//
// Fields keep their text as written, backslashes included. A CRLF line end reads as LF.
// The text is only read: it names no further file and runs nothing.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rewrite.h"
#include "zeltrop/zas.h"
#include "zeltrop/zfil.h"

namespace {

// The answer of a field read at the end of a line: an error for a missing pattern or
// too few fields, the normal end of the field loop otherwise.
const char kNoMoreFields[] = "expected an extra string";

struct type_word {
	const char *name;
	enum rs_type type;
	const char *enum_ptr;
};

const type_word kTypes[] = {
    {"any", RS_ANY, zmod_enum_any},
    {"regex", RS_REGEX, zmod_enum_regex},
    {"prefix", RS_PREFIX, zmod_enum_prefix},
    {"suffix", RS_SUFFIX, zmod_enum_suffix},
    {"exact", RS_EXACT, zmod_enum_exact},
    {"glob", RS_GLOB, zmod_enum_glob},
    {"glob_path", RS_GLOB_PATH, zmod_enum_glob_path},
    {"glob_dot", RS_GLOB_DOT, zmod_enum_glob_dot},
};

bool is_line_end(const char *p)
{
	return *p == '\0' || *p == '\n' || (*p == '\r' && p[1] == '\n');
}

// The delimited forms end at the `close` byte that matches the opening one (inner pairs
// nest when the two differ); a backslash takes the next byte, but never the end of the
// text or a line feed, so a field can neither run past the text nor over into the next
// line.
const char *read_delimited(const char **pos, const char **fb, const char **fe, char open,
			   char close, const char *not_begun, const char *unterminated)
{
	const char *p = *pos;
	if (*p != open)
		return not_begun;
	const char *b = ++p;
	unsigned depth = 1;
	for (;;) {
		if (*p == '\0' || *p == '\n')
			return unterminated;
		if (*p == '\\') {
			if (p[1] == '\0' || p[1] == '\n')
				return unterminated;
			p += 2;
			continue;
		}
		if (*p == close) {
			if (--depth == 0)
				break;
		} else if (*p == open) {
			depth++;
		}
		p++;
	}
	*fb = b;
	*fe = p;
	*pos = p + 1;
	return nullptr;
}

void read_blank(const char **pos, const char **fb, const char **fe)
{
	const char *p = *pos;
	*fb = p;
	while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
		p++;
	*fe = p;
	// The white space that ended the field is passed, unless it ends the line: the
	// field loop must see the line end.
	if (!is_line_end(p))
		p++;
	*pos = p;
}

// One field from *pos: nullptr with the field in [*fb, *fe) and *pos past it, or an
// error text (kNoMoreFields at the end of the line, *pos left on the line end).
const char *get_string(const char **pos, const char **fb, const char **fe, enum fs fs)
{
	const char *p = *pos;
	while (*p == ' ' || *p == '\t')
		p++;
	*pos = p;
	if (is_line_end(p))
		return kNoMoreFields;
	if (fs == FS_AUTO)
		fs = *p == '"' ? FS_QUOTED : *p == '{' ? FS_BRACES : FS_BLANK;
	switch (fs) {
	case FS_QUOTED:
		return read_delimited(pos, fb, fe, '"', '"', "unquoted string",
				      "unterminated quote");
	case FS_BRACES:
		return read_delimited(pos, fb, fe, '{', '}', "unbraced string", "unclosed brace");
	default: read_blank(pos, fb, fe); return nullptr;
	}
}

char *copy_text(const char *b, const char *e)
{
	const size_t n = static_cast<size_t>(e - b);
	char *s = static_cast<char *>(malloc(n + 1));
	ZAS_assert(s != nullptr);
	memcpy(s, b, n);
	s[n] = '\0';
	return s;
}

// The pattern lives in the rule's own block, right after the record: matching a term
// against many rules then touches one block per rule.
struct rule *rule_new(enum rs_type type, const char *b, const char *e)
{
	const size_t n = static_cast<size_t>(e - b);
	struct rule *r = static_cast<struct rule *>(calloc(1, sizeof *r + n + 1));
	ZAS_assert(r != nullptr);
	r->magic = RULE_MAGIC;
	r->type = type;
	r->methods = rs_methods(type);
	r->s = reinterpret_cast<char *>(r + 1);
	memcpy(r->s, b, n);
	r->sl = n;
	return r;
}

void rule_add_field(struct rule *r, const char *b, const char *e)
{
	char **subs = static_cast<char **>(realloc(r->subs, (r->nsubs + 1) * sizeof *subs));
	ZAS_assert(subs != nullptr);
	r->subs = subs;
	r->subs[r->nsubs++] = copy_text(b, e);
}

void rule_free(struct rule *r)
{
	ZAS_check_obj(r, RULE_MAGIC);
	ZRE_free(&r->re);
	for (uint32_t i = 0; i < r->nsubs; i++)
		free(r->subs[i]);
	free(r->subs);
	r->magic = 0;
	free(r);
}

void ruleset_append(struct zmod_rewrite_ruleset *rs, struct rule *r)
{
	if (rs->nrefs == rs->refs_cap) {
		const size_t cap = rs->refs_cap == 0 ? 16 : 2 * rs->refs_cap;
		struct rule_ref *refs =
		    static_cast<struct rule_ref *>(realloc(rs->refs, cap * sizeof *refs));
		ZAS_assert(refs != nullptr);
		rs->refs = refs;
		rs->refs_cap = cap;
	}
	rs->refs[rs->nrefs++] = {r, r->methods, r->s, r->sl};
	if (rs->last == nullptr)
		rs->first = r;
	else
		rs->last->next = r;
	rs->last = r;
}

// One rule line from *pos, left on the line end: nullptr, or the error text.
const char *parse_rule_line(struct zmod_rewrite_ruleset *rs, const char **pos, enum rs_type type,
			    enum fs fs)
{
	const char *fb, *fe, *error;
	if (type == RS_ANY) {
		if ((error = get_string(pos, &fb, &fe, fs)) != nullptr)
			return error;
		type = rs_type_of_word(fb, static_cast<size_t>(fe - fb));
		if (type == RS_UNDEFINED || type == RS_ANY)
			return "unknown type";
	}
	if ((error = get_string(pos, &fb, &fe, fs)) != nullptr)
		return error;
	struct rule *r = rule_new(type, fb, fe);
	if (r->methods->store(r) != 0) {
		rule_free(r);
		return "invalid pattern";
	}
	int64_t fields = 1;
	while ((error = get_string(pos, &fb, &fe, fs)) == nullptr) {
		rule_add_field(r, fb, fe);
		fields++;
	}
	if (error != kNoMoreFields || rs->fields > fields) {
		rule_free(r);
		return error;
	}
	ruleset_append(rs, r);
	return nullptr;
}

// Walks the whole text; nullptr, or the error text with *line its line number.
const char *parse_text(struct zmod_rewrite_ruleset *rs, const char *text, enum rs_type type,
		       enum fs fs, int *line)
{
	const char *p = text;
	*line = 1;
	while (*p != '\0') {
		if (*p == ' ' || *p == '\t') {
			p++;
		} else if (*p == '#') {
			while (*p != '\0' && *p != '\n')
				p++;
		} else if (*p == '\r' && p[1] == '\n') {
			p++;
		} else if (*p == '\n') {
			(*line)++;
			p++;
		} else {
			const char *error = parse_rule_line(rs, &p, type, fs);
			if (error != nullptr)
				return error;
		}
	}
	return nullptr;
}

bool fs_of_enum(ZCL_ENUM e, enum fs *fs)
{
	if (e == zmod_enum_quoted)
		*fs = FS_QUOTED;
	else if (e == zmod_enum_blank)
		*fs = FS_BLANK;
	else if (e == zmod_enum_auto)
		*fs = FS_AUTO;
	else if (e == zmod_enum_braces)
		*fs = FS_BRACES;
	else
		return false;
	return true;
}

}  // namespace

enum rs_type rs_type_of_enum(ZCL_ENUM e)
{
	for (const type_word &t : kTypes)
		if (e == t.enum_ptr)
			return t.type;
	return RS_UNDEFINED;
}

enum rs_type rs_type_of_word(const char *word, size_t len)
{
	for (const type_word &t : kTypes)
		if (strlen(t.name) == len && memcmp(t.name, word, len) == 0)
			return t.type;
	return RS_UNDEFINED;
}

const char *rs_type_name(enum rs_type type)
{
	for (const type_word &t : kTypes)
		if (t.type == type)
			return t.name;
	return "undefined";
}

int rs_parse_rules(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, const char *path, const char *text,
		   ZCL_ENUM type, ZCL_ENUM field_separator)
{
	if ((path == nullptr) == (text == nullptr)) {
		ZRT_fail(ctx, "rewrite: %s must be initialized with either a a path or a string",
			 rs->zcl_name);
		return 0;
	}
	const enum rs_type rtype = rs_type_of_enum(type);
	if (rtype == RS_UNDEFINED) {
		ZRT_fail(ctx, "rewrite: %s can't be created with unrecognized type (%s)",
			 rs->zcl_name, type != nullptr ? type : "");
		return 0;
	}
	enum fs fs;
	if (!fs_of_enum(field_separator, &fs)) {
		ZRT_fail(ctx, "rewrite: %s can't be created with unrecognized field separator (%s)",
			 rs->zcl_name, field_separator != nullptr ? field_separator : "");
		return 0;
	}
	char *file = nullptr;
	ssize_t size = 0;
	if (path != nullptr) {
		file = ZFIL_readfile(nullptr, path, &size);
		if (file == nullptr) {
			ZRT_fail(ctx, "rewrite: %s could not open %s (%s)", rs->zcl_name, path,
				 strerror(errno));
			return 0;
		}
		text = file;
	}
	int line;
	const char *error = parse_text(rs, text, rtype, fs, &line);
	// The walk ends at the first NUL byte; one inside a file would otherwise drop every
	// rule after it without a word. parse_text stopped on that byte's line.
	if (error == nullptr && file != nullptr && strlen(file) != static_cast<size_t>(size))
		error = "NUL byte";
	free(file);
	if (error != nullptr) {
		ZRT_fail(ctx, "rewrite: failed to create ruleset %s (%s at l%d)", rs->zcl_name,
			 error, line);
		return 0;
	}
	return 1;
}

void rs_free_rules(struct zmod_rewrite_ruleset *rs)
{
	struct rule *r = rs->first;
	while (r != nullptr) {
		struct rule *next = r->next;
		rule_free(r);
		r = next;
	}
	rs->first = rs->last = nullptr;
	free(rs->refs);
	rs->refs = nullptr;
	rs->nrefs = rs->refs_cap = 0;
}

ZCL_VOID zmod_ruleset__init(ZRT_CTX ctx, struct zmod_rewrite_ruleset **objp, const char *zcl_name,
			    ZCL_STRING path, ZCL_STRING string, ZCL_INT min_fields, ZCL_ENUM type,
			    ZCL_ENUM field_separator)
{
	ZAS_assert(IS_CLI());
	ZAS_check_nonzero(objp);
	ZAS_check_zero(*objp);
	struct zmod_rewrite_ruleset *rs =
	    static_cast<struct zmod_rewrite_ruleset *>(calloc(1, sizeof *rs));
	ZAS_assert(rs != nullptr);
	rs->magic = RULESET_MAGIC;
	rs->zcl_name = zcl_name;
	*objp = rs;
	if (min_fields < 1) {
		ZRT_fail(ctx, "rewrite: %s must be created strictly positive min_fields", zcl_name);
		return;
	}
	rs->fields = min_fields;
	if (!rs_parse_rules(ctx, rs, path, string, type, field_separator))
		rs_free_rules(rs);
}

ZCL_VOID zmod_ruleset__fini(struct zmod_rewrite_ruleset **objp)
{
	ZAS_assert(IS_CLI());
	ZAS_check_nonzero(objp);
	struct zmod_rewrite_ruleset *rs = *objp;
	*objp = nullptr;
	if (rs == nullptr)
		return;
	ZAS_check_obj(rs, RULESET_MAGIC);
	rs_free_rules(rs);
	rs->magic = 0;
	free(rs);
}

ZCL_VOID zmod_ruleset_add_rules(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, ZCL_STRING path,
				ZCL_STRING string, ZCL_ENUM type, ZCL_ENUM field_separator)
{
	ZAS_assert(IS_CLI());
	ZAS_check_obj(rs, RULESET_MAGIC);
	(void)rs_parse_rules(ctx, rs, path, string, type, field_separator);
}
