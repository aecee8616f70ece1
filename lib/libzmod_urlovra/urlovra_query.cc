// The query's pairs: looking values up by name, position or pattern, adding and
// setting, deleting and keeping by name or pattern, and counting.
#include <cstring>

#include "urlovra.h"
#include "zeltrop/zas.h"

namespace {

// A workspace copy of a non-empty value into `*copy`; an empty or NULL one leaves the
// pair without value. False after failing the task with `failure`.
bool urlovra_value_copy(ZRT_CTX ctx, const char *value, char **copy, size_t *len,
			const char *failure)
{
	*copy = nullptr;
	*len = 0;
	// Both outputs are already cleared, so an empty value and a failed copy alike leave NULL with
	// length 0. query_as_string goes by the length alone when it copies a value.
	if (value == nullptr || *value == '\0')
		return true;
	*copy = static_cast<char *>(WS_Copy(ctx->ws, value, -1));
	if (*copy == nullptr) {
		ZRT_fail(ctx, "%s", failure);
		return false;
	}
	*len = strlen(value);
	return true;
}

// A new pair, inserted at `position` (appended when out of range); the query is then
// no longer known to be sorted.
void urlovra_pair_new(ZRT_CTX ctx, urlovra_url *url, const char *name, const char *value, bool keep,
		      long position, const char *failure)
{
	// The pair is linked only after both copies succeed, so running out of workspace leaves the
	// query unchanged.
	query_pair *pair = query_pair_init(ctx);
	if (pair == nullptr)
		return;
	pair->name = static_cast<char *>(WS_Copy(ctx->ws, name, -1));
	if (pair->name == nullptr) {
		ZRT_fail(ctx, "%s", failure);
		return;
	}
	pair->name_len = strlen(name);
	// equal_sign_set stays 0 in a new pair, so without a value it is written as a bare name even
	// when equal signs are kept.
	if (!urlovra_value_copy(ctx, value, &pair->value, &pair->value_len, failure))
		return;
	pair->keep = keep;
	urlovra_pair_insert(url, pair, position);
	// query_sort returns at once while this is 1, which would leave the new pair where it was
	// inserted.
	url->is_query_sorted = 0;
}

}  // namespace

// Position -1 looks up the first pair with the name; from 0 up the name is ignored and all pairs
// count, kept or not. For a=1&b=2, position 1 gives 2.
ZCL_STRING zmod_query_get(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name, ZCL_STRING def,
			  ZCL_INT position)
{
	urlovra_log(ctx, "urlovra.query_get()");
	if (position == -1 && (name == nullptr || *name == '\0'))
		return def;
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr || url->query_pairs_len == 0 || position < -1 ||
	    (position >= 0 && static_cast<size_t>(position) >= url->query_pairs_len))
		return def;
	long index = 0;
	const query_pair *pair;
	TAILQ_FOREACH(pair, &url->query_pairs, list)
	{
		ZAS_check_obj(pair, QUERY_PAIR_MAGIC);
		// A bare name's value is NULL, not the default.
		if (position != -1 ? index == position : strcmp(pair->name, name) == 0)
			return pair->value;
		index++;
	}
	// Only a lookup by name gets here, since a position was already checked against the length.
	return def;
}

ZCL_STRING zmod_query_get_regex(ZRT_CTX ctx, struct zmod_priv *task, struct zmod_priv *call,
				ZCL_STRING regex, ZCL_STRING def)
{
	urlovra_log(ctx, "urlovra.query_get_regex()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	// With no pairs the pattern is not looked at, so a bad one fails the task only when there is
	// something to match.
	if (url == nullptr || url->query_pairs_len == 0)
		return def;
	const zre_t *re = urlovra_regex_get(call, regex);
	if (re == nullptr) {
		ZRT_fail(ctx, "urlovra bad regex: '%s'", urlovra_str(regex));
		return def;
	}
	const query_pair *pair;
	TAILQ_FOREACH(pair, &url->query_pairs, list)
	{
		ZAS_check_obj(pair, QUERY_PAIR_MAGIC);
		// Names alone are tested, in list order and whatever their keep mark; a matching bare name
		// returns NULL, not `def`.
		if (ZRT_re_match(ctx, pair->name, re))
			return pair->value;
	}
	return def;
}

void zmod_query_add(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name, ZCL_STRING value,
		    ZCL_BOOL keep, ZCL_INT position)
{
	urlovra_log(ctx, "urlovra.query_add()");
	if (name == nullptr || *name == '\0')
		return;
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	// Pairs that already have the name stay: adding a with value 2 to a=1 gives a=1&a=2.
	urlovra_pair_new(ctx, url, name, value, keep != 0, position,
			 "urlovra.query_add(): Out of workspace");
}

// `keep` reaches only a pair created here; an existing pair retains its mark and its place.
void zmod_query_set(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name, ZCL_STRING value,
		    ZCL_BOOL keep, ZCL_BOOL all)
{
	urlovra_log(ctx, "urlovra.query_set()");
	if (name == nullptr || *name == '\0')
		return;
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	static const char failure[] = "urlovra.query_set(): Out of workspace";
	bool found = false;
	query_pair *pair;
	TAILQ_FOREACH(pair, &url->query_pairs, list)
	{
		ZAS_check_obj(pair, QUERY_PAIR_MAGIC);
		if (strcmp(pair->name, name) != 0)
			continue;
		found = true;
		// Each pair gets its own copy: case conversion edits values in place.
		if (!urlovra_value_copy(ctx, value, &pair->value, &pair->value_len, failure))
			return;
		// Setting a to 3 in a=1&a=2 gives a=3&a=2 without `all` and a=3&a=3 with it. If a later
		// copy fails, earlier pairs already have the new value.
		if (!all)
			break;
	}
	if (!found)
		urlovra_pair_new(ctx, url, name, value, keep != 0, -1, failure);
}

void zmod_query_delete(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name, ZCL_BOOL delete_keep)
{
	urlovra_log(ctx, "urlovra.query_delete()");
	if (name == nullptr || *name == '\0')
		return;
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	// Removes each pair of that name that may go. The rest keep their order, so is_query_sorted
	// needs no change.
	urlovra_remove_if(url, &url->query_pairs, delete_keep != 0,
			  [name](const query_pair *p) { return strcmp(p->name, name) == 0; });
}

void zmod_query_delete_regex(ZRT_CTX ctx, struct zmod_priv *task, struct zmod_priv *call,
			     ZCL_STRING regex, ZCL_BOOL delete_keep)
{
	urlovra_log(ctx, "urlovra.query_delete_regex()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url != nullptr)
		urlovra_delete_regex(ctx, url, &url->query_pairs, call, regex, delete_keep != 0);
}

void zmod_query_keep(ZRT_CTX ctx, struct zmod_priv *task, ZCL_STRING name)
{
	urlovra_log(ctx, "urlovra.query_keep()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	// Comes before the name check, so an empty name still hides unmarked pairs. With none marked,
	// query_as_string gives NULL and the URL is written without "?".
	url->query_keep_mode = 1;
	if (name == nullptr || *name == '\0')
		return;
	urlovra_keep_if(&url->query_pairs,
			[name](const query_pair *p) { return strcmp(p->name, name) == 0; });
}

void zmod_query_keep_regex(ZRT_CTX ctx, struct zmod_priv *task, struct zmod_priv *call,
			   ZCL_STRING regex)
{
	urlovra_log(ctx, "urlovra.query_keep_regex()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return;
	// Keep mode goes on before the expression is fetched, so a pattern that does not compile fails
	// the task with the mode already on.
	urlovra_keep_regex(ctx, url, &url->query_pairs, call, regex,
			   "urlovra bad regex: No regex inputted");
}

ZCL_INT zmod_query_count(ZRT_CTX ctx, struct zmod_priv *task)
{
	urlovra_log(ctx, "urlovra.query_count()");
	urlovra_url *url = urlovra_url_get_ctx(ctx, task, true);
	if (url == nullptr)
		return 0;
	// In keep mode this can be lower than the number of positions zmod_query_get accepts, which
	// run over all pairs.
	return urlovra_count_shown(&url->query_pairs, url->query_pairs_len, url->query_keep_mode);
}
