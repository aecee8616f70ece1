// Reading the list (get, count), keep mode and deletion marks, and the list rendered as
// one string (as_list). None of these changes the header set before write.
#include <cctype>
#include <cstring>

#include "headerovra.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

// Answers questions about the header list and marks entries to be kept or deleted. The entry
// points get the list through ho_from_priv with a null scope, so an init must have run before, or
// the task fails. Each turns its name or pattern into a predicate and walks the list with it; the
// reading walks skip entries that ho_visible hides. Keep and delete only set flags, which later
// reads and ho_write_to obey. The rendering in zmod_as_list also stamps each entry with a pass
// number to remember what it has printed.
bool ho_unset(const char *s)
{
	return s == nullptr || *s == '\0';
}

bool ho_name_match(ZRT_CTX ctx, const struct ho_header *e, const zre_t *re)
{
	// The match needs the explicit length because the name is not terminated: the colon and the
	// value follow it in the same text.
	return ZPI_re_lmatch(ctx, re, e->header, e->name_len) != 0;
}

bool ho_value_match(ZRT_CTX ctx, const struct ho_header *e, const zre_t *re)
{
	// A null pattern means none was given, and then every value is accepted.
	return re == nullptr || ZPI_re_lmatch(ctx, re, e->value, e->value_len) != 0;
}

// The first visible entry `pick` accepts.
template <class F>
const struct ho_header *ho_find(const struct headerovra *list, F &&pick)
{
	// Entries are tried in list order, so among several matches the earliest line wins and later
	// additions come last.
	for (const struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (ho_visible(list, e) && pick(e))
			return e;
	return nullptr;
}

// The given value pattern; false after failing the task with `message` when it was given
// and is missing or does not compile.
bool ho_value_re(ZRT_CTX ctx, struct zmod_priv *priv_call, bool given, const char *pattern,
		 const char *message, const zre_t **re)
{
	*re = nullptr;
	if (!given)
		return true;
	*re = ho_zre_get_pos(priv_call, pattern, HO_ZRE_E_VALUE);
	if (*re == nullptr) {
		ZRT_fail(ctx, "%s", message);
		return false;
	}
	return true;
}

void ho_mark_keep(struct headerovra *list, const auto &match)
{
	// This tests delete_ instead of ho_visible because the callers switch keep mode on first:
	// entries not yet kept are hidden by then and could never be marked.
	for (struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (!e->delete_ && match(e))
			e->keep = 1;
}

void ho_mark_delete(struct headerovra *list, bool delete_keep, const auto &match)
{
	for (struct ho_header *e = list->list.first; e != nullptr; e = e->next) {
		// Kept entries are spared only while keep mode is on; delete_keep lifts that protection.
		if (list->keep_mode && !delete_keep && e->keep)
			continue;
		if (match(e))
			e->delete_ = 1;
	}
}

}  // namespace

ZCL_STRING zmod_get(ZRT_CTX ctx, struct zmod_get_arg *args)
{
	ZAS_check_nonzero(args);
	// Without a name the default is returned before the list is looked up, so this case works even
	// when no init has run.
	if (args->name == nullptr)
		return args->def;
	struct headerovra *list = ho_from_priv(ctx, args->priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	const zre_t *value_re;
	if (!ho_value_re(ctx, args->priv_call, args->valid_value_re != 0, args->value_re,
			 "Invalid value regex", &value_re))
		return nullptr;
	const size_t len = strlen(args->name);
	const struct ho_header *e = ho_find(list, [&](const struct ho_header *h) {
		return ho_hdr_cmp_name(h, args->name, len) == 0 && ho_value_match(ctx, h, value_re);
	});
	// The result points into the entry's own text, which is terminated after the value, so no copy
	// is made.
	return e != nullptr ? e->value : args->def;
}

ZCL_STRING zmod_get_regex(ZRT_CTX ctx, struct zmod_get_regex_arg *args)
{
	ZAS_check_nonzero(args);
	struct headerovra *list = ho_from_priv(ctx, args->priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	// The pattern is compiled once per call site: after the first success, later calls get that
	// compiled pattern whatever name_re holds by then.
	const zre_t *name_re = ho_zre_get_pos(args->priv_call, args->name_re, HO_ZRE_E_NAME);
	if (name_re == nullptr) {
		ZRT_fail(ctx, "Invalid name regex");
		return nullptr;
	}
	const zre_t *value_re;
	if (!ho_value_re(ctx, args->priv_call, args->valid_value_re != 0, args->value_re,
			 "Invalid value regex", &value_re))
		return nullptr;
	const struct ho_header *e = ho_find(list, [&](const struct ho_header *h) {
		return ho_name_match(ctx, h, name_re) && ho_value_match(ctx, h, value_re);
	});
	return e != nullptr ? e->value : args->def;
}

ZCL_STRING zmod_get_name_regex(ZRT_CTX ctx, struct zmod_get_name_regex_arg *args)
{
	ZAS_check_nonzero(args);
	struct headerovra *list = ho_from_priv(ctx, args->priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	const zre_t *name_re = nullptr;
	// Both patterns are optional here; with neither given, the name of the first visible entry is
	// returned.
	if (args->valid_name_re) {
		name_re = ho_zre_get_pos(args->priv_call, args->name_re, HO_ZRE_E_NAME);
		if (name_re == nullptr) {
			ZRT_fail(ctx, "Bad name regex");
			return nullptr;
		}
	}
	const zre_t *value_re;
	if (!ho_value_re(ctx, args->priv_call, args->valid_value_re != 0, args->value_re,
			 "Bad value regex", &value_re))
		return nullptr;
	const struct ho_header *e = ho_find(list, [&](const struct ho_header *h) {
		return (name_re == nullptr || ho_name_match(ctx, h, name_re)) &&
		       ho_value_match(ctx, h, value_re);
	});
	if (e == nullptr)
		return nullptr;
	// The name has to be copied to be returned alone, since in the entry's text it runs on into
	// the colon and value.
	const char *name = WS_Printf(ctx->ws, "%.*s", static_cast<int>(e->name_len), e->header);
	if (name == nullptr)
		ZRT_fail(ctx, "Out of workspace");
	return name;
}

ZCL_INT zmod_count(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name)
{
	// An unset name counts as zero without needing a list, so this does not fail a task that has
	// had no init.
	if (ho_unset(name))
		return 0;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return 0;
	const size_t len = strlen(name);
	ZCL_INT n = 0;
	for (const struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (ho_visible(list, e) && ho_hdr_cmp_name(e, name, len) == 0)
			n++;
	return n;
}

ZCL_INT zmod_count_regex(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			 ZCL_STRING name_re)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	// Here -1 stands for failure, which keeps it apart from a count of zero matches.
	if (list == nullptr)
		return -1;
	const zre_t *re = ho_zre_get_pos(priv_call, name_re, HO_ZRE_E_NAME);
	if (re == nullptr) {
		ZRT_fail(ctx, "Invalid name regex");
		return -1;
	}
	ZCL_INT n = 0;
	for (const struct ho_header *e = list->list.first; e != nullptr; e = e->next)
		if (ho_visible(list, e) && ho_name_match(ctx, e, re))
			n++;
	return n;
}

ZCL_VOID zmod_keep(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	// Keep mode goes on before the name is checked, so a call with an unset name hides every entry
	// not already kept.
	list->keep_mode = 1;
	if (ho_unset(name))
		return;
	const size_t len = strlen(name);
	ho_mark_keep(list,
		     [&](const struct ho_header *e) { return ho_hdr_cmp_name(e, name, len) == 0; });
}

ZCL_VOID zmod_keep_regex(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			 ZCL_STRING name_re)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	// Keep mode stays on even if the pattern below is unset or does not compile.
	list->keep_mode = 1;
	if (ho_unset(name_re))
		return;
	const zre_t *re = ho_zre_get_pos(priv_call, name_re, HO_ZRE_E_NAME);
	if (re == nullptr) {
		ZRT_fail(ctx, "Invalid name regex");
		return;
	}
	ho_mark_keep(list, [&](const struct ho_header *e) { return ho_name_match(ctx, e, re); });
}

ZCL_VOID zmod_delete(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name,
		     ZCL_BOOL delete_keep)
{
	if (ho_unset(name))
		return;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	const size_t len = strlen(name);
	ho_mark_delete(list, delete_keep != 0, [&](const struct ho_header *e) {
		return ho_hdr_cmp_name(e, name, len) == 0;
	});
}

ZCL_VOID zmod_delete_regex(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			   ZCL_STRING name_re, ZCL_BOOL delete_keep)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	// The list is fetched before the pattern is checked, so unlike zmod_delete a missing init
	// fails the task even for an unset pattern.
	if (list == nullptr || ho_unset(name_re))
		return;
	const zre_t *re = ho_zre_get_pos(priv_call, name_re, HO_ZRE_E_NAME);
	if (re == nullptr) {
		ZRT_fail(ctx, "Invalid name regex");
		return;
	}
	ho_mark_delete(list, delete_keep != 0,
		       [&](const struct ho_header *e) { return ho_name_match(ctx, e, re); });
}

namespace {

// Appends the entry's name in the case `name_case` asks for.
void ho_name_norm(zsb *sb, const struct ho_header *e, ZCL_ENUM name_case)
{
	if (name_case == zmod_enum_NONE) {
		ZSB_bcat(sb, e->header, static_cast<ssize_t>(e->name_len));
		return;
	}
	const bool upper = name_case == zmod_enum_UPPER;
	for (size_t i = 0; i < e->name_len; i++) {
		// toupper and tolower are undefined for negative values other than EOF, hence the step
		// through unsigned char.
		const int c = static_cast<unsigned char>(e->header[i]);
		ZSB_putc(sb, upper ? toupper(c) : tolower(c));
	}
}

// The sort order of as_list: names byte by byte (folded unless NONE), the shorter first
// on a common prefix; values by strcmp.
int ho_list_cmp(const struct ho_header *left, const struct ho_header *right, ZCL_ENUM which,
		ZCL_ENUM name_case)
{
	if (which == zmod_enum_VALUE)
		return strcmp(left->value, right->value);
	// Folding changes the order: with NONE "B" (66) sorts before "a" (97), while folded "a" (97)
	// comes before "b" (98).
	const bool fold = name_case != zmod_enum_NONE;
	const size_t n = left->name_len < right->name_len ? left->name_len : right->name_len;
	for (size_t i = 0; i < n; i++) {
		int a = static_cast<unsigned char>(left->header[i]);
		int b = static_cast<unsigned char>(right->header[i]);
		if (fold) {
			a = tolower(a);
			b = tolower(b);
		}
		if (a != b)
			return a - b;
	}
	// Reached when the common prefix is equal, as for "Accept" and "Accept-Encoding", where the
	// first 6 bytes agree and the shorter name gives -1.
	if (left->name_len != right->name_len)
		return left->name_len < right->name_len ? -1 : 1;
	return which == zmod_enum_BOTH ? strcmp(left->value, right->value) : 0;
}

}  // namespace

ZCL_STRING zmod_as_list(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_ENUM which,
			ZCL_STRING hdr_delim, ZCL_STRING value_delim, ZCL_BOOL sort,
			ZCL_ENUM name_case)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	if (hdr_delim == nullptr)
		hdr_delim = "";
	if (value_delim == nullptr)
		value_delim = "";
	uint32_t pass;
	zsb buffer;
	zsb *sb = ho_pass_begin(ctx, list, &buffer, &pass);
	if (sb == nullptr)
		return nullptr;
	// The fresh pass number is on no entry yet, so every visible entry starts out pending and
	// leaves that state when it is stamped.
	auto pending = [&](const struct ho_header *e) {
		return ho_visible(list, e) && e->gen != pass;
	};
	// A flag is used instead of looking at the output so far, because a first value may be empty:
	// "" and "b" joined by "," must give ",b".
	bool first = true;
	// Each round prints one entry and stamps it, a selection sort that needs no extra memory but
	// walks the list again for every entry printed.
	for (;;) {
		struct ho_header *pick = nullptr;
		for (struct ho_header *e = list->list.first; e != nullptr; e = e->next) {
			if (!pending(e))
				continue;
			if (!sort) {
				pick = e;
				break;
			}
			// The strict comparison keeps the earlier of two equal entries, so ties come out in
			// list order.
			if (pick == nullptr || ho_list_cmp(e, pick, which, name_case) < 0)
				pick = e;
		}
		if (pick == nullptr)
			break;
		if (!first)
			ZSB_cat(sb, hdr_delim);
		first = false;
		if (which != zmod_enum_VALUE)
			ho_name_norm(sb, pick, name_case);
		if (which == zmod_enum_BOTH)
			ZSB_cat(sb, value_delim);
		if (which != zmod_enum_NAME)
			ZSB_bcat(sb, pick->value, static_cast<ssize_t>(pick->value_len));
		pick->gen = pass;
	}
	size_t len;
	const char *text = ho_pass_end(ctx, sb, &len);
	// An empty rendering gives null just as a failure does, but only in the failure case has
	// ho_pass_end failed the task.
	return text == nullptr || len == 0 ? nullptr : text;
}
