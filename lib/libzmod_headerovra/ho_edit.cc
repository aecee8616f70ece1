// Creating and rewriting headers: add, set, append, collapse, split, rename and the
// pattern rewrites. An edit appends the new entry first and deletes the old one only once
// the new one was accepted, so a refused header ("Header too long") is never lost.
#include <cctype>
#include <cstring>

#include "headerovra.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

bool ho_empty(const char *s)
{
	return s == nullptr || *s == '\0';
}

// Needs a NUL-terminated string: the NUL is no space, so an all-blank string ends as "". The cast
// matters because isspace is undefined for negative char values.
const char *ho_skip_space(const char *s)
{
	while (isspace(static_cast<unsigned char>(*s)))
		s++;
	return s;
}

// Shared by add and set, which differ only in `overwrite`. An empty name does nothing, but a null
// value still creates a header, with an empty value.
void ho_add_or_set(ZRT_CTX ctx, struct zmod_priv *priv_task, const char *name, const char *value,
		   bool overwrite, bool keep)
{
	if (ho_empty(name))
		return;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	value = value != nullptr ? ho_skip_space(value) : "";
	(void)ho_header_set(ctx, list, name, strlen(name), value, strlen(value), overwrite, keep);
}

bool ho_name_matches(ZRT_CTX ctx, const struct ho_header *e, const zre_t *re)
{
	// The name in `header` is bounded by name_len, not by a NUL, so the length keeps the pattern
	// away from the text after the name.
	return ZPI_re_lmatch(ctx, re, e->header, e->name_len) != 0;
}

// The entries that `match` selects merged into one "name: v1<delim>v2..." entry. The
// selected entries are deleted only once the merged one is accepted; when every value is
// empty (or none matched) they are deleted and no string is returned.
const char *ho_collapse(ZRT_CTX ctx, struct headerovra *list, const char *name, const char *delim,
			bool keep, const char *workspace_message, const auto &match)
{
	if (delim == nullptr)
		delim = "";
	size_t name_len = strlen(name);
	zsb buffer;
	zsb *sb = WS_ZSB_new(&buffer, ctx->ws);
	if (sb == nullptr) {
		ZRT_fail(ctx, "%s", workspace_message);
		return nullptr;
	}
	// The name and ": " go in first so that the finished buffer is already a whole header line,
	// and the merged value can be returned as a pointer into it.
	ZSB_bcat(sb, name, static_cast<ssize_t>(name_len));
	ZSB_cat(sb, ": ");
	bool any = false;
	for (struct ho_header *e = list->list.first; e != nullptr; e = e->next) {
		if (!ho_visible(list, e) || !match(e))
			continue;
		// An empty value adds neither text nor delimiter: "a", "" and "b" joined with ", " give
		// "a, b". Its entry is still deleted below, since delete_matched does not look at the
		// length.
		if (e->value_len == 0)
			continue;
		if (any)
			ZSB_cat(sb, delim);
		ZSB_bcat(sb, e->value, static_cast<ssize_t>(e->value_len));
		any = true;
	}
	size_t len;
	const char *text = WS_ZSB_finish(sb, ctx->ws, &len);
	if (text == nullptr) {
		ZRT_fail(ctx, "%s", workspace_message);
		return nullptr;
	}
	// Taken before the merged entry is appended. The merged entry usually has a name that `match`
	// selects too, so delete_matched must stop here or it would delete the result as well.
	struct ho_header *last = list->list.last;
	auto delete_matched = [&] {
		for (struct ho_header *e = list->list.first; e != nullptr; e = e->next) {
			if (ho_visible(list, e) && match(e))
				e->delete_ = 1;
			if (e == last)
				break;
		}
	};
	if (!any) {
		delete_matched();
		return nullptr;
	}
	// The 2 is the length of ": ". For "Via: a, b" len is 9 and name_len 3, which leaves 4 for the
	// value "a, b".
	if (ho_header_set_hdr(ctx, list, text, name_len, len - name_len - 2, 2, true, false,
			      keep) != HO_SET_ADDED)
		return nullptr;
	delete_matched();
	return text + name_len + 2;
}

}  // namespace

ZCL_VOID zmod_add(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING value,
		  ZCL_BOOL keep)
{
	ho_add_or_set(ctx, priv_task, name, value, false, keep != 0);
}

ZCL_VOID zmod_set(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING value,
		  ZCL_BOOL keep)
{
	ho_add_or_set(ctx, priv_task, name, value, true, keep != 0);
}

// Appends to the first visible header of the name, or to each of them when `all` is set. If there
// is none, a header is created from the value alone, without the delimiter.
ZCL_VOID zmod_append(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING value,
		     ZCL_STRING delim, ZCL_BOOL all, ZCL_BOOL keep)
{
	if (ho_empty(name))
		return;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	if (value == nullptr)
		value = "";
	if (delim == nullptr)
		delim = "";
	size_t name_len = strlen(name);
	bool found = false;
	ho_foreach_existing(list, [&](struct ho_header *e) {
		if (!ho_visible(list, e) || ho_hdr_cmp_name(e, name, name_len) != 0)
			return true;
		// Set before anything can fail, so that an append which runs out of workspace or is
		// refused does not add a separate header after the loop.
		found = true;
		size_t len;
		// The name is copied from the entry, not from the argument, so the header keeps its own
		// spelling. "Vary: a" with ", " and "b" becomes "Vary: a, b": len 10, minus 4 and 2, gives
		// a value length of 4.
		const char *text = ho_join(
		    ctx, {{e->header, e->name_len}, ": ", {e->value, e->value_len}, delim, value},
		    &len);
		if (text == nullptr) {
			ZRT_fail(ctx, "Out of workspace");
			return false;
		}
		// The rewritten entry inherits `keep` from the old one; the `keep` argument counts only
		// for a newly created header.
		enum ho_set_result r = ho_header_set_hdr(
		    ctx, list, text, e->name_len, len - e->name_len - 2, 2, true, false, e->keep);
		if (r == HO_SET_ADDED)
			e->delete_ = 1;
		return all != 0 && r == HO_SET_ADDED;
	});
	if (!found)
		(void)ho_header_set(ctx, list, name, name_len, value, strlen(value), false,
				    keep != 0);
}

ZCL_STRING zmod_collapse(ZRT_CTX ctx, struct zmod_collapse_arg *args)
{
	ZAS_check_nonzero(args);
	if (ho_empty(args->name))
		return "";
	// A new name that was not given and one that is empty differ: the first merges under the old
	// name, the second changes nothing and returns "".
	if (args->valid_new_name && ho_empty(args->new_name))
		return "";
	struct headerovra *list = ho_from_priv(ctx, args->priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	const char *name = args->name;
	size_t name_len = strlen(name);
	return ho_collapse(
	    ctx, list, args->valid_new_name ? args->new_name : name, args->delim, args->keep != 0,
	    "headerovra.collapse(): Out of workspace",
	    [&](const struct ho_header *e) { return ho_hdr_cmp_name(e, name, name_len) == 0; });
}

ZCL_STRING zmod_collapse_regex(ZRT_CTX ctx, struct zmod_priv *priv_task,
			       struct zmod_priv *priv_call, ZCL_STRING name_re, ZCL_STRING new_name,
			       ZCL_STRING delim, ZCL_BOOL keep)
{
	// The new name is mandatory here because the pattern can select headers of different names, so
	// there is no single old name to fall back on.
	if (ho_empty(new_name))
		return "";
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return nullptr;
	const zre_t *re = ho_zre_get_pos(priv_call, name_re, HO_ZRE_E_NAME);
	if (re == nullptr) {
		ZRT_fail(ctx, "Invalid name regex");
		return nullptr;
	}
	return ho_collapse(ctx, list, new_name, delim, keep != 0,
			   "headerovra.collapse_regex(): Out of workspace",
			   [&](const struct ho_header *e) { return ho_name_matches(ctx, e, re); });
}

// `delim` is a set of characters, not a string, and runs of them count as one: "a,,b" split at ","
// gives "a" and "b". With an empty `delim` the whole value is one piece.
ZCL_VOID zmod_split(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING delim)
{
	if (ho_empty(name))
		return;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	if (delim == nullptr)
		delim = "";
	size_t name_len = strlen(name);
	ho_foreach_existing(list, [&](struct ho_header *e) {
		if (!ho_visible(list, e) || ho_hdr_cmp_name(e, name, name_len) != 0)
			return true;
		// strtok_r writes NULs into its input, so it works on a copy. The entry's own value must
		// stay intact in case a piece is refused.
		auto *copy = static_cast<char *>(WS_Copy(ctx->ws, e->value, -1));
		if (copy == nullptr) {
			ZRT_fail(ctx, "Out of workspace");
			return false;
		}
		// Every piece is made before any is added: a header splits whole or not at all.
		struct ho_list pieces = {};
		char *save = nullptr;
		for (char *token = strtok_r(copy, delim, &save); token != nullptr;
		     token = strtok_r(nullptr, delim, &save)) {
			// Drops the blank after a separator: "a, b" split at "," gives "b", not " b". A piece
			// of blanks only becomes a header with an empty value.
			token = const_cast<char *>(ho_skip_space(token));
			size_t len;
			const char *text =
			    ho_join(ctx, {{e->header, e->name_len}, ": ", token}, &len);
			if (text == nullptr) {
				ZRT_fail(ctx, "Out of workspace");
				return false;
			}
			enum ho_set_result r;
			struct ho_header *piece =
			    ho_header_new(ctx, list, text, e->name_len, len - e->name_len - 2, 2,
					  true, e->keep, &r);
			// The pieces made so far are not in the list yet, so returning here leaves the
			// original header as it was.
			if (piece == nullptr)
				return false;
			piece->next = nullptr;
			if (pieces.last != nullptr)
				pieces.last->next = piece;
			else
				pieces.first = piece;
			pieces.last = piece;
		}
		// An empty value, or one made only of delimiters, yields no pieces. The header then stays,
		// instead of being deleted with nothing to replace it.
		if (pieces.first == nullptr)
			return true;
		for (struct ho_header *piece = pieces.first; piece != nullptr;) {
			// Read before linking, because `next` chains the pieces here and the entries of the
			// list afterwards.
			struct ho_header *next = piece->next;
			ho_header_link(list, piece, false);
			piece = next;
		}
		e->delete_ = 1;
		return true;
	});
}

// Without `remove` this copies: the old header stays beside the new one. A refused entry ends the
// walk, but headers renamed before it stay renamed.
ZCL_VOID zmod_rename(ZRT_CTX ctx, struct zmod_priv *priv_task, ZCL_STRING name, ZCL_STRING new_name,
		     ZCL_BOOL remove)
{
	if (ho_empty(name) || ho_empty(new_name))
		return;
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	size_t name_len = strlen(name);
	size_t new_len = strlen(new_name);
	ho_foreach_existing(list, [&](struct ho_header *e) {
		if (!ho_visible(list, e) || ho_hdr_cmp_name(e, name, name_len) != 0)
			return true;
		if (ho_header_set(ctx, list, new_name, new_len, e->value, e->value_len, false,
				  e->keep) != HO_SET_ADDED)
			return false;
		if (remove)
			e->delete_ = 1;
		return true;
	});
}

ZCL_VOID zmod_regsub_name(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			  ZCL_STRING name_re, ZCL_STRING sub, ZCL_BOOL all, ZCL_BOOL remove)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	const zre_t *re = ho_zre_get_pos(priv_call, name_re, HO_ZRE_E_NAME);
	if (re == nullptr) {
		ZRT_fail(ctx, "Invalid regex");
		return;
	}
	size_t limit = ho_max_hdr_len(list->location);
	// One buffer serves all matching entries. ZRT_regsub takes a NUL-terminated string, which the
	// name inside `header` is not, so each name is copied here first.
	auto *name = static_cast<char *>(WS_Alloc(ctx->ws, static_cast<unsigned>(limit)));
	if (name == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return;
	}
	ho_foreach_existing(list, [&](struct ho_header *e) {
		if (!ho_visible(list, e) || !ho_name_matches(ctx, e, re))
			return true;
		// An accepted entry's name is shorter than the limit: it fits with its NUL.
		ZAS_assert(e->name_len < limit);
		memcpy(name, e->header, e->name_len);
		name[e->name_len] = '\0';
		const char *renamed = ZRT_regsub(ctx, all != 0, name, re, sub);
		// A non-null result is not enough: the workspace may have overflowed during the
		// substitution, so both are checked before the name is used.
		if (renamed == nullptr || WS_Overflowed(ctx->ws)) {
			ZRT_fail(ctx, "Out of workspace");
			return false;
		}
		if (ho_header_set(ctx, list, renamed, strlen(renamed), e->value, e->value_len,
				  false, e->keep) != HO_SET_ADDED)
			return false;
		if (remove)
			e->delete_ = 1;
		return true;
	});
}

namespace {

// prefix and suffix: regsub_name with the pattern wrapped in a group and the affix put
// before or after it.
void ho_affix(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
	      const char *name_re, const char *affix, bool before, bool remove)
{
	if (ho_empty(name_re) || ho_empty(affix))
		return;
	// The added group is always number 1, so \1 is the whole match even if name_re has groups of
	// its own. The affix goes next to the match, not to the end of the name: for "X-Foo-Bar" and
	// "^X-Foo", prefix "Old-" gives "Old-X-Foo-Bar" and suffix "-Old" gives "X-Foo-Old-Bar".
	const char *pattern = WS_Printf(ctx->ws, "(%s)", name_re);
	const char *sub = pattern == nullptr ? nullptr
			  : before           ? WS_Printf(ctx->ws, "%s\\1", affix)
					     : WS_Printf(ctx->ws, "\\1%s", affix);
	// A failed pattern leaves `sub` null too, so this one test covers both allocations.
	if (sub == nullptr) {
		ZRT_fail(ctx, "Out of workspace");
		return;
	}
	// The 0 is `all`: only the first match in a name gets the affix.
	zmod_regsub_name(ctx, priv_task, priv_call, pattern, sub, 0, remove);
}

}  // namespace

ZCL_VOID zmod_prefix(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
		     ZCL_STRING name_re, ZCL_STRING prefix, ZCL_BOOL remove)
{
	ho_affix(ctx, priv_task, priv_call, name_re, prefix, true, remove != 0);
}

ZCL_VOID zmod_suffix(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
		     ZCL_STRING name_re, ZCL_STRING suffix, ZCL_BOOL remove)
{
	ho_affix(ctx, priv_task, priv_call, name_re, suffix, false, remove != 0);
}

// Only the name pattern selects headers. A selected header is replaced by a new entry even if
// value_re does not match and its value stays the same.
ZCL_VOID zmod_regsub_value(ZRT_CTX ctx, struct zmod_priv *priv_task, struct zmod_priv *priv_call,
			   ZCL_STRING name_re, ZCL_STRING value_re, ZCL_STRING sub, ZCL_BOOL all)
{
	struct headerovra *list = ho_from_priv(ctx, priv_task, nullptr);
	if (list == nullptr)
		return;
	const zre_t *name_pattern = ho_zre_get_pos(priv_call, name_re, HO_ZRE_E_NAME);
	// A bad name pattern leaves this null as well, so the single check below catches either one.
	const zre_t *value_pattern =
	    name_pattern != nullptr ? ho_zre_get_pos(priv_call, value_re, HO_ZRE_E_VALUE) : nullptr;
	if (value_pattern == nullptr) {
		ZRT_fail(ctx, "Invalid regex");
		return;
	}
	ho_foreach_existing(list, [&](struct ho_header *e) {
		if (!ho_visible(list, e) || !ho_name_matches(ctx, e, name_pattern))
			return true;
		const char *value = ZRT_regsub(ctx, all != 0, e->value, value_pattern, sub);
		if (value == nullptr || WS_Overflowed(ctx->ws)) {
			ZRT_fail(ctx, "Out of workspace");
			return false;
		}
		// A substitution can bare a blank at the front: removing "a" from "a b" leaves " b", which
		// is stored as "b".
		value = ho_skip_space(value);
		if (ho_header_set(ctx, list, e->header, e->name_len, value, strlen(value), false,
				  e->keep) != HO_SET_ADDED)
			return false;
		e->delete_ = 1;
		return true;
	});
}
