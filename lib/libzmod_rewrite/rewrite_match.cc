// Request-time use of a rule set: which rule matches a term, and the term rewritten with
// one of that rule's fields. Rules are only read here; what a task's last .match() found
// lives in the task's own slot, on its workspace.
#include <fnmatch.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "host/zsl_task.h"
#include "rewrite.h"
#include "zeltrop/zas.h"

namespace {

#define STATE_MAGIC 0xC0F933B9
struct state {
	uint32_t magic;
	const struct rule *rule;  // NULL: the last .match() found none, or none was made
	const char *string;       // the term of the last .match(), the caller's storage
};

struct state *priv_state(ZRT_CTX ctx, const struct zmod_rewrite_ruleset *rs)
{
	struct zmod_priv *slot = ZRT_priv_task(ctx, rs);
	if (slot != nullptr && slot->priv != nullptr) {
		struct state *st = static_cast<struct state *>(slot->priv);
		ZAS_check_obj(st, STATE_MAGIC);
		return st;
	}
	struct state *st = nullptr;
	if (slot != nullptr)
		st = static_cast<struct state *>(WS_Alloc(ctx->ws, sizeof *st));
	if (st == nullptr) {
		ZRT_fail(ctx, "rewrite.priv_state(): Out of workspace");
		return nullptr;
	}
	memset(st, 0, sizeof *st);
	st->magic = STATE_MAGIC;
	slot->priv = st;
	return st;
}

// Modes arrive as words of any origin, so they are told apart by their text; anything
// else is the default.
enum rw_mode rw_mode_of(ZCL_ENUM mode)
{
	if (mode != nullptr && strcmp(mode, "regsub") == 0)
		return RW_REGSUB;
	if (mode != nullptr && strcmp(mode, "only_matching") == 0)
		return RW_ONLYMATCHING;
	return RW_REGSUBALL;
}

// `a` followed by `b` on the workspace (the empty string when both are empty); the term
// itself (the workspace marked overflowed) when it does not fit.
const char *ws_join(ZRT_CTX ctx, const char *a, size_t alen, const char *b, size_t blen,
		    const char *term)
{
	const size_t total = alen + blen;
	// Nothing to build: no workspace is needed, so a full one is no failure.
	if (total == 0)
		return "";
	if (total >= UINT_MAX || WS_ReserveSize(ctx->ws, static_cast<unsigned>(total + 1)) == 0) {
		WS_MarkOverflow(ctx->ws);
		return term;
	}
	char *out = static_cast<char *>(WS_Front(ctx->ws));
	memcpy(out, a, alen);
	memcpy(out + alen, b, blen);
	out[total] = '\0';
	WS_Release(ctx->ws, static_cast<unsigned>(total + 1));
	return out;
}

// The field with \0 to \9 replaced by the groups of the first match of the rule's
// expression in the term; the term when there is no match.
const char *regsub_only_matching(ZRT_CTX ctx, const char *term, const zre_t *re, const char *field)
{
	const char *subject = term != nullptr ? term : "";
	const char *f = field != nullptr ? field : "";
	const size_t len = strlen(subject);
	if (len > INT_MAX)
		return term;
	int ov[30] = {};
	const int rc =
	    ZRE_exec(re, subject, static_cast<int>(len), 0, 0, ov, 30, &cache_param->zre_limits);
	if (rc == ZRE_ERROR_NOMATCH)
		return term;
	if (rc < 0) {
		zsl_task_log(ctx, SLT_ZCL_Error, "Regexp matching returned %d", rc);
		return term;
	}
	// 0: the vector was too small for every group; the ten it holds are set.
	const int groups = rc == 0 ? 10 : rc;
	const size_t room = WS_ReserveAll(ctx->ws);
	char *out = static_cast<char *>(WS_Front(ctx->ws));
	size_t n = 0;
	auto put = [&](const char *b, size_t l) {
		if (n + l <= room)
			memcpy(out + n, b, l);
		n += l;
	};
	for (const char *p = f; *p != '\0'; p++) {
		if (*p != '\\') {
			put(p, 1);
		} else if (p[1] == '\0') {
			put(p, 1);
		} else if (isdigit(static_cast<unsigned char>(p[1]))) {
			const int g = p[1] - '0';
			// \K in a lookahead can leave a span that ends before it starts; it
			// holds no text.
			if (g < groups && ov[2 * g] >= 0 && ov[2 * g + 1] > ov[2 * g])
				put(subject + ov[2 * g],
				    static_cast<size_t>(ov[2 * g + 1] - ov[2 * g]));
			p++;
		} else {
			put(++p, 1);
		}
	}
	if (n + 1 > room) {
		WS_MarkOverflow(ctx->ws);
		WS_Release(ctx->ws, 0);
		return term;
	}
	out[n] = '\0';
	WS_Release(ctx->ws, static_cast<unsigned>(n + 1));
	return out;
}

// ---- Per-type operations ----

int store_keep(struct rule *)
{
	return 0;
}

int store_regex(struct rule *r)
{
	const char *error;
	int offset;
	r->re = ZRE_compile(r->s, 0, &error, &offset);
	return r->re == nullptr;
}

int match_regex(ZRT_CTX ctx, const struct rule *r, const char *term, size_t)
{
	return ZRT_re_match(ctx, term, r->re);
}

bool begins_with(const char *term, size_t len, const char *s, size_t sl)
{
	return len >= sl && memcmp(term, s, sl) == 0;
}

bool ends_with(const char *term, size_t len, const char *s, size_t sl)
{
	return len >= sl && memcmp(term + len - sl, s, sl) == 0;
}

bool equals(const char *term, size_t len, const char *s, size_t sl)
{
	return len == sl && memcmp(term, s, len) == 0;
}

int match_prefix(ZRT_CTX, const struct rule *r, const char *term, size_t len)
{
	return begins_with(term, len, r->s, r->sl);
}

int match_suffix(ZRT_CTX, const struct rule *r, const char *term, size_t len)
{
	return ends_with(term, len, r->s, r->sl);
}

int match_exact(ZRT_CTX, const struct rule *r, const char *term, size_t len)
{
	return equals(term, len, r->s, r->sl);
}

int match_glob(ZRT_CTX, const struct rule *r, const char *term, size_t)
{
	return fnmatch(r->s, term, 0) == 0;
}

int match_glob_path(ZRT_CTX, const struct rule *r, const char *term, size_t)
{
	return fnmatch(r->s, term, FNM_PATHNAME) == 0;
}

int match_glob_dot(ZRT_CTX, const struct rule *r, const char *term, size_t)
{
	return fnmatch(r->s, term, FNM_PERIOD) == 0;
}

const char *rewrite_regex(ZRT_CTX ctx, const struct rule *r, const char *term, const char *field,
			  enum rw_mode mode)
{
	if (mode == RW_ONLYMATCHING)
		return regsub_only_matching(ctx, term, r->re, field);
	const char *out = ZRT_regsub(ctx, mode == RW_REGSUBALL, term, r->re, field);
	return out != nullptr ? out : term;
}

const char *rewrite_prefix(ZRT_CTX ctx, const struct rule *r, const char *term, const char *field,
			   enum rw_mode mode)
{
	if (mode == RW_ONLYMATCHING)
		return field;
	// The term is the caller's storage, matched by an earlier call: it may have become
	// shorter than the pattern since.
	const size_t len = strlen(term);
	if (len < r->sl)
		return term;
	return ws_join(ctx, field, strlen(field), term + r->sl, len - r->sl, term);
}

const char *rewrite_suffix(ZRT_CTX ctx, const struct rule *r, const char *term, const char *field,
			   enum rw_mode mode)
{
	if (mode == RW_ONLYMATCHING)
		return field;
	const size_t len = strlen(term);
	if (len < r->sl)
		return term;
	return ws_join(ctx, term, len - r->sl, field, strlen(field), term);
}

const char *rewrite_field(ZRT_CTX, const struct rule *, const char *, const char *field,
			  enum rw_mode)
{
	return field;
}

const struct r_methods kRegex = {store_regex, match_regex, rewrite_regex};
const struct r_methods kPrefix = {store_keep, match_prefix, rewrite_prefix};
const struct r_methods kSuffix = {store_keep, match_suffix, rewrite_suffix};
const struct r_methods kExact = {store_keep, match_exact, rewrite_field};
const struct r_methods kGlob = {store_keep, match_glob, rewrite_field};
const struct r_methods kGlobPath = {store_keep, match_glob_path, rewrite_field};
const struct r_methods kGlobDot = {store_keep, match_glob_dot, rewrite_field};

// ---- The calls ----

// The rule's own match. The types that only compare bytes are tested right here: their
// test costs less than the call through the table that would lead to it.
bool ref_matches(ZRT_CTX ctx, const struct rule_ref &ref, const char *term, size_t len)
{
	if (ref.methods == &kPrefix)
		return begins_with(term, len, ref.s, ref.sl);
	if (ref.methods == &kSuffix)
		return ends_with(term, len, ref.s, ref.sl);
	if (ref.methods == &kExact)
		return equals(term, len, ref.s, ref.sl);
	return ref.methods->match(ctx, ref.rule, term, len) != 0;
}

bool ruleset_match(ZRT_CTX ctx, const struct zmod_rewrite_ruleset *rs, struct state *st,
		   const char *term)
{
	if (st == nullptr || term == nullptr)
		return false;
	// The same string as last time (same storage): the task already has the answer.
	if (term == st->string)
		return st->rule != nullptr;
	const size_t len = strlen(term);
	const struct rule_ref *const refs = rs->refs;
	const size_t nrefs = rs->nrefs;
	for (size_t i = 0; i < nrefs; i++) {
		if (ref_matches(ctx, refs[i], term, len)) {
			const struct rule *r = refs[i].rule;
			zsl_task_log(ctx, SLT_Debug,
				     "rewrite: %s found a match for \"%s\": \"%s\" (%s)",
				     rs->zcl_name, term, r->s, rs_type_name(r->type));
			st->rule = r;
			st->string = term;
			return true;
		}
	}
	zsl_task_log(ctx, SLT_Debug, "rewrite: %s didn't find a match for \"%s\"", rs->zcl_name,
		     term);
	st->rule = nullptr;
	st->string = term;
	return false;
}

// The text of field `field` of the matched rule; nullptr after logging why there is
// none (the caller answers with the term).
const char *rule_field(ZRT_CTX ctx, const struct zmod_rewrite_ruleset *rs, const struct state *st,
		       long field)
{
	const struct rule *r = st->rule;
	const char *term = st->string != nullptr ? st->string : "";
	if (field < 1) {
		zsl_task_log(
		    ctx, SLT_ZCL_Error,
		    "rewrite: %s: field (%ld) is 0 or less, returning the original string \"%s\"",
		    rs->zcl_name, field, term);
		return nullptr;
	}
	const long fields = static_cast<long>(r->nsubs) + 1;
	if (field > fields) {
		zsl_task_log(
		    ctx, SLT_Debug,
		    "rewrite: %s can't use non-existing field (%ld/%d), returning the original "
		    "string \"%s\"",
		    rs->zcl_name, field, static_cast<int>(fields), term);
		return nullptr;
	}
	return field == 1 ? r->s : r->subs[field - 2];
}

const char *ruleset_rewrite(ZRT_CTX ctx, const struct zmod_rewrite_ruleset *rs,
			    const struct state *st, long field, ZCL_ENUM mode)
{
	if (st == nullptr)
		return nullptr;
	if (st->rule == nullptr) {
		zsl_task_log(
		    ctx, SLT_Debug,
		    "rewrite: %s.match() wasn't previously called, returning an empty string",
		    rs->zcl_name);
		return st->string;
	}
	const char *f = rule_field(ctx, rs, st, field);
	if (f == nullptr)
		return st->string;
	const enum rw_mode m = rw_mode_of(mode);
	const char *out = st->rule->methods->rewrite(ctx, st->rule, st->string, f, m);
	static const char *const kModeWords[] = {"regsub", "regsuball", "only_matching"};
	zsl_task_log(ctx, SLT_Debug,
		     "rewrite: %s rewriting \"%s\" into \"%s\" (field=%ld, mode=%s)", rs->zcl_name,
		     st->string, out != nullptr ? out : "", field, kModeWords[m]);
	return out;
}

const char *ruleset_match_rewrite(ZRT_CTX ctx, const struct zmod_rewrite_ruleset *rs,
				  const char *term, long field, ZCL_ENUM mode)
{
	ZAS_check_obj(rs, RULESET_MAGIC);
	struct state *st = priv_state(ctx, rs);
	if (!ruleset_match(ctx, rs, st, term))
		return term;
	return ruleset_rewrite(ctx, rs, st, field, mode);
}

}  // namespace

const struct r_methods *rs_methods(enum rs_type type)
{
	switch (type) {
	case RS_REGEX: return &kRegex;
	case RS_PREFIX: return &kPrefix;
	case RS_SUFFIX: return &kSuffix;
	case RS_EXACT: return &kExact;
	case RS_GLOB: return &kGlob;
	case RS_GLOB_PATH: return &kGlobPath;
	case RS_GLOB_DOT: return &kGlobDot;
	default: ZAS_wrong("a rule of no type");
	}
}

ZCL_BOOL zmod_ruleset_match(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, ZCL_STRING term)
{
	ZAS_check_obj(rs, RULESET_MAGIC);
	return ruleset_match(ctx, rs, priv_state(ctx, rs), term);
}

ZCL_STRING zmod_ruleset_rewrite(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, ZCL_INT field,
				ZCL_ENUM mode)
{
	ZAS_check_obj(rs, RULESET_MAGIC);
	return ruleset_rewrite(ctx, rs, priv_state(ctx, rs), field, mode);
}

ZCL_STRING zmod_ruleset_field(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, ZCL_INT field)
{
	ZAS_check_obj(rs, RULESET_MAGIC);
	const struct state *st = priv_state(ctx, rs);
	if (st == nullptr)
		return nullptr;
	if (st->rule == nullptr) {
		ZRT_fail(ctx, "rewrite: %s: cannot get field without a match.", rs->zcl_name);
		return nullptr;
	}
	const char *f = rule_field(ctx, rs, st, field);
	return f != nullptr ? f : st->string;
}

ZCL_STRING zmod_ruleset_match_rewrite(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, ZCL_STRING term,
				      ZCL_INT field, ZCL_ENUM mode)
{
	return ruleset_match_rewrite(ctx, rs, term, field, mode);
}

ZCL_STRING zmod_ruleset_replace(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, ZCL_STRING term,
				ZCL_INT field, ZCL_ENUM mode)
{
	return ruleset_match_rewrite(ctx, rs, term, field, mode);
}
