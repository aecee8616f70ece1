// The store category tree: building, searching, copying, freeing and validating it, and
// loading the `categories` section of a configuration file.
#include <libconfig.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "conf_int.h"

namespace {

// Builds and checks a tree of store categories, each node holding its full dotted path, such as
// "a.b" under "a" under the root "". DUX4L_conf_category_add creates nodes, so a parent has to be
// added before its children, and DUX4L_conf_category_add_store then hangs store names on them.
// dux4l_load_cat drives both calls from libconfig settings, while DUX4L_conf_category_add_default
// puts the stores of all books under a lone root. Rules that need the finished tree, such as
// weights set on all siblings or none, are left to dux4l_cat_validate. The adding calls return
// null or an error text; the loading ones log that text and return a status.
constexpr unsigned CAT_SUBS_MAX = 8;
// Longest path the tree accepts; the loader refuses one longer path already.
constexpr size_t CAT_PATH_MAX = 126;
constexpr int64_t CAT_WEIGHT_MAX = 2147483647;

// A category name: an ASCII letter, then letters, digits and '_' (no '-').
bool cat_check_name_2(const char *name, size_t len)
{
	// The name is a slice of a longer path and need not end in a NUL, hence the explicit length.
	if (len == 0)
		return false;
	unsigned char c = (unsigned char)name[0];
	if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
		return false;
	for (size_t i = 1; i < len; i++) {
		c = (unsigned char)name[i];
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_'))
			return false;
	}
	return true;
}

const char *cat_check_path(const char *path)
{
	size_t len = strlen(path);
	if (len > CAT_PATH_MAX)
		return "Category path too long";
	const char *p = path;
	for (;;) {
		const char *dot = strchr(p, '.');
		size_t n = dot != nullptr ? (size_t)(dot - p) : strlen(p);
		// An empty part comes from an empty path, a leading or trailing dot, or two dots in a row,
		// as in "a..b".
		if (n == 0)
			return "Invalid category path";
		if (!cat_check_name_2(p, n))
			return "Invalid category name";
		if (dot == nullptr)
			return nullptr;
		p = dot + 1;
	}
}

// Store names are compared without case, so "Main" and "main" count as the same store.
bool cat_lists(const dux4l_conf_cat *cat, const char *name)
{
	const dux4l_conf_catstore *cs;
	TAILQ_FOREACH(cs, &cat->stores, list)
	if (strcasecmp(cs->storename, name) == 0)
		return true;
	return false;
}

// The search argument for cat_find_dupstore. self is the category under validation, which has to
// be left out because it lists the name itself.
struct dupstore_query {
	const dux4l_conf_cat *self;
	const char *name;
};

int cat_find_dupstore(const dux4l_msg *ctx, const dux4l_conf_cat *cat, const void *priv)
{
	(void)ctx;
	const dupstore_query *q = (const dupstore_query *)priv;
	return cat != q->self && cat_lists(cat, q->name);
}

// Makes no check for duplicates: DUX4L_conf_category_add_store does that first, and dux4l_cat_dup
// copies a list as it stands.
void cat_append_store(dux4l_conf_cat *cat, const char *name)
{
	dux4l_conf_catstore *cs = (dux4l_conf_catstore *)dux4l_conf_calloc(sizeof *cs);
	cs->magic = DUX4L_CONF_CATSTORE_MAGIC;
	cs->storename = dux4l_conf_strdup(name);
	TAILQ_INSERT_TAIL(&cat->stores, cs, list);
	cat->n_stores++;
}

// Returns a node that is not linked anywhere; the caller sets idx and, below the root, the parent
// and the place in its list. The node owns its copy of path, so the caller may release the text at
// once.
dux4l_conf_cat *cat_new(const char *path, unsigned weight, unsigned subs, dux4l_conf_storeselect ss,
			double reorder_interval)
{
	dux4l_conf_cat *cat = (dux4l_conf_cat *)dux4l_conf_calloc(sizeof *cat);
	cat->magic = DUX4L_CONF_CAT_MAGIC;
	TAILQ_INIT(&cat->children);
	TAILQ_INIT(&cat->stores);
	cat->path = dux4l_conf_strdup(path);
	cat->weight = weight;
	cat->subs = subs;
	cat->storeselect = ss;
	cat->reorder_interval = reorder_interval;
	return cat;
}

}  // namespace

// Compares full paths over the whole tree, parents before children, rather than descending part by
// part. The path "" finds the root, and a null head, meaning no tree yet, finds nothing.
const dux4l_conf_cat *dux4l_cat_find(const dux4l_conf_cat *head, const char *path)
{
	ZAS_assert(path != nullptr);
	if (head == nullptr)
		return nullptr;
	DUX4L_CHECK_CAT(head);
	if (strcasecmp(head->path, path) == 0)
		return head;
	const dux4l_conf_cat *child;
	TAILQ_FOREACH(child, &head->children, list)
	{
		const dux4l_conf_cat *hit = dux4l_cat_find(child, path);
		if (hit != nullptr)
			return hit;
	}
	return nullptr;
}

// Visits a node before its children and stops at the first nonzero result, which it returns.
// Callbacks can therefore serve as a search (nonzero for found) or as a check (nonzero for error).
int dux4l_cat_foreach(const dux4l_msg *ctx, const dux4l_conf_cat *cat, cat_foreach_f *func,
		      const void *priv)
{
	DUX4L_CHECK_CAT(cat);
	int r = func(ctx, cat, priv);
	if (r != 0)
		return r;
	const dux4l_conf_cat *child;
	TAILQ_FOREACH(child, &cat->children, list)
	{
		ZAS_assert(child->parent == cat);
		r = dux4l_cat_foreach(ctx, child, func, priv);
		if (r != 0)
			return r;
	}
	return 0;
}

// Has the cat_foreach_f signature, so it can be handed to dux4l_cat_foreach with a store name as
// priv.
int dux4l_cat_find_store(const dux4l_msg *ctx, const dux4l_conf_cat *cat, const void *name)
{
	(void)ctx;
	return cat_lists(cat, (const char *)name);
}

// Checks a single node against its direct children, so a whole tree is covered by running it
// through dux4l_cat_foreach with the environment as priv. A weight of 0 and a negative
// reorder_interval stand for "not specified".
int dux4l_cat_validate(const dux4l_msg *ctx, const dux4l_conf_cat *cat, const void *priv)
{
	const dux4l_conf_env *env = (const dux4l_conf_env *)priv;
	DUX4L_CHECK_ENV(env);
	// The loader and the default tree both give the root weight 1, so the missing-weight errors
	// below concern lower nodes.
	if (cat->parent == nullptr)
		ZAS_assert(cat->weight == 1);

	unsigned weighted = 0, unweighted = 0;
	const dux4l_conf_cat *child, *first_unweighted = nullptr;
	TAILQ_FOREACH(child, &cat->children, list)
	{
		if (child->weight != 0) {
			weighted++;
		} else {
			unweighted++;
			if (first_unweighted == nullptr)
				first_unweighted = child;
		}
	}

	const char *bad_path = cat->path;
	const char *reason = nullptr;
	// Weighted children need a weighted parent, and the parent is the one reported. If the parent
	// has a weight but its children are mixed, say 2, 0 and 3, the first child with 0 is reported
	// instead.
	if (weighted > 0 && cat->weight == 0) {
		reason = "Memory weight not specified";
	} else if (weighted > 0 && unweighted > 0) {
		bad_path = first_unweighted->path;
		reason = "Memory weight not specified";
	} else if (cat->subs != 0 && cat->weight == 0) {
		reason = "Subdivision requires specifying memory weight";
	} else if (cat->reorder_interval >= 0 && cat->weight == 0) {
		reason = "Reorder interval requires specifying memory weight";
	} else if (cat->n_children > 0 && cat->n_stores > 0) {
		reason = "Stores can only be listed on leaf nodes";
	}
	if (reason != nullptr) {
		DUX4L_msg(ctx, MSG_ERR, "Bad category '%s' (%s)", bad_path, reason);
		return DUX4L_ERR;
	}

	// A node with children has no stores at this point, as the check above refused that mix. Each
	// store of a leaf is looked up in the entire tree, because DUX4L_conf_category_add_store
	// notices repeats within one category and not across them.
	if (cat->n_children == 0) {
		const dux4l_conf_catstore *cs;
		TAILQ_FOREACH(cs, &cat->stores, list)
		{
			dupstore_query q = {cat, cs->storename};
			if (dux4l_cat_foreach(ctx, env->categories, cat_find_dupstore, &q)) {
				DUX4L_msg(ctx, MSG_ERR, "Store '%s' listed in multiple categories",
					  cs->storename);
				return DUX4L_ERR;
			}
		}
	}
	return DUX4L_OK;
}

// Copies the subtree with its order and idx values kept, so an index means the same category in
// both trees. The copy points to parent but is not put in the parent's list; the recursive caller
// does that.
dux4l_conf_cat *dux4l_cat_dup(const dux4l_conf_cat *src, dux4l_conf_cat *parent)
{
	DUX4L_CHECK_CAT(src);
	dux4l_conf_cat *cat =
	    cat_new(src->path, src->weight, src->subs, src->storeselect, src->reorder_interval);
	cat->idx = src->idx;
	cat->parent = parent;
	const dux4l_conf_cat *child;
	TAILQ_FOREACH(child, &src->children, list)
	{
		dux4l_conf_cat *copy = dux4l_cat_dup(child, cat);
		TAILQ_INSERT_TAIL(&cat->children, copy, list);
		cat->n_children++;
	}
	const dux4l_conf_catstore *cs;
	TAILQ_FOREACH(cs, &src->stores, list)
	cat_append_store(cat, cs->storename);
	// The copy's counters were built up node by node, so these assertions also catch a source
	// whose counters disagree with its lists.
	ZAS_assert(cat->n_children == src->n_children);
	ZAS_assert(cat->n_stores == src->n_stores);
	return cat;
}

// Frees the subtree and clears the caller's pointer. It neither unlinks the node from a parent's
// list nor lowers env->n_categories, so both are up to the caller.
void dux4l_cat_free(dux4l_conf_cat **pcat)
{
	ZAS_assert(pcat != nullptr);
	dux4l_conf_cat *cat = *pcat;
	*pcat = nullptr;
	DUX4L_CHECK_CAT(cat);
	dux4l_conf_cat *child;
	while ((child = TAILQ_FIRST(&cat->children)) != nullptr) {
		ZAS_assert(cat->n_children > 0);
		// The child has to leave the list before it is freed, since the list links are stored
		// inside it.
		TAILQ_REMOVE(&cat->children, child, list);
		cat->n_children--;
		dux4l_cat_free(&child);
	}
	ZAS_assert(cat->n_children == 0);
	dux4l_conf_catstore *cs;
	while ((cs = TAILQ_FIRST(&cat->stores)) != nullptr) {
		ZAS_assert(cat->n_stores > 0);
		TAILQ_REMOVE(&cat->stores, cs, list);
		cat->n_stores--;
		free(cs->storename);
		cs->magic = 0;
		free(cs);
	}
	ZAS_assert(cat->n_stores == 0);
	free(cat->path);
	cat->magic = 0;
	free(cat);
}

// Errors are returned before a node is created, so a refused call leaves the tree as it was. The
// path "" creates the root; other paths need their parent in place.
const char *DUX4L_conf_category_add(dux4l_conf_env *env, const char *path, unsigned weight,
				    unsigned subs, dux4l_conf_storeselect ss,
				    double reorder_interval)
{
	DUX4L_CHECK_ENV(env);
	ZAS_assert(path != nullptr);

	if (env->n_categories >= DUX4L_CATEGORY_MAX)
		return "Too many categories";
	// Relies on the valid selections lying between these two values in the enum.
	if (ss < DUX4L_SS_DEFAULT || ss > DUX4L_SS_ROUNDROBIN)
		return "Invalid store selection";
	if (subs > CAT_SUBS_MAX)
		return "Too many subdivisions";

	dux4l_conf_cat *cat;
	if (path[0] == '\0') {
		if (env->categories != nullptr)
			return "Root category already set";
		cat = cat_new("", weight, subs, ss, reorder_interval);
		env->categories = cat;
	} else {
		const char *err = cat_check_path(path);
		if (err != nullptr)
			return err;
		const char *dot = strrchr(path, '.');
		const char *name = dot != nullptr ? dot + 1 : path;
		// cat_check_path has limited the path to CAT_PATH_MAX characters, so the parent part and
		// its NUL fit. "a.b.c" gives parent "a.b" and name "c"; "a" has no dot and gives "", the
		// root.
		char parent_path[CAT_PATH_MAX + 1];
		size_t plen = dot != nullptr ? (size_t)(dot - path) : 0;
		memcpy(parent_path, path, plen);
		parent_path[plen] = '\0';
		dux4l_conf_cat *parent =
		    (dux4l_conf_cat *)dux4l_cat_find(env->categories, parent_path);
		if (env->categories == nullptr || parent == nullptr)
			return "Parent category does not exist";

		zsb sb;
		ZAS_assert(ZSB_new(&sb, nullptr, 0, ZSB_GROWABLE) != nullptr);
		// The stored path takes its prefix from the parent node, not from the argument: adding
		// "A.b" below "a" stores "a.b". Under the root there is no prefix and no dot.
		if (parent->path[0] != '\0')
			ZSB_printf(&sb, "%s.%s", parent->path, name);
		else
			ZSB_cat(&sb, name);
		ZAS_assert(ZSB_finish(&sb) == 0);
		cat = cat_new(ZSB_data(&sb), weight, subs, ss, reorder_interval);
		ZSB_delete(&sb);
		cat->parent = parent;
		TAILQ_INSERT_TAIL(&parent->children, cat, list);
		parent->n_children++;
	}
	// Indices follow creation order, with 0 for the root, and stay below DUX4L_CATEGORY_MAX thanks
	// to the check at the top.
	cat->idx = env->n_categories++;
	return nullptr;
}

// Accepts a category that has children; dux4l_cat_validate refuses that mix later.
const char *DUX4L_conf_category_add_store(dux4l_conf_env *env, const char *path, const char *store)
{
	DUX4L_CHECK_ENV(env);
	ZAS_assert(path != nullptr);
	ZAS_assert(store != nullptr);

	if (dux4l_validate_id(store) != 0)
		return "Illegal character";
	dux4l_conf_cat *cat = (dux4l_conf_cat *)dux4l_cat_find(env->categories, path);
	if (cat == nullptr)
		return "Unknown category";
	if (cat_lists(cat, store))
		return "Duplicate entry";
	cat_append_store(cat, store);
	return nullptr;
}

// The root gets weight 1, no subdivisions and, through -1, no reorder interval. Two stores with
// the same id, even in different books, end the call with "Duplicate entry".
const char *DUX4L_conf_category_add_default(dux4l_conf_env *env)
{
	DUX4L_CHECK_ENV(env);
	if (env->categories != nullptr)
		return "Categories already defined";
	const char *err = DUX4L_conf_category_add(env, "", 1, 0, DUX4L_SS_DEFAULT, -1);
	if (err != nullptr)
		return err;
	const dux4l_conf_book *book;
	const dux4l_conf_store *store;
	TAILQ_FOREACH(book, &env->books, list)
	TAILQ_FOREACH(store, &book->stores, list)
	{
		// A store without id stays out of the tree; validation reports the id.
		if (store->id == nullptr)
			continue;
		if ((err = DUX4L_conf_category_add_store(env, "", store->id)) != nullptr) {
			// A refused tree is taken back whole: a half-filled root would turn a
			// second call, made once the ids are right, into "Categories already
			// defined" and leave stores out of the tree.
			dux4l_cat_free(&env->categories);
			// dux4l_cat_free leaves this counter alone; without the reset the next root would not
			// get index 0.
			env->n_categories = 0;
			return err;
		}
	}
	return DUX4L_conf_env_set(&DUX4L_msg_null, env, "default_category", "");
}

// ---- the `categories` section of a configuration file ----------------------------------

namespace {

// Room for 127 characters and the NUL. A path of exactly 127 passes the loader's test but is then
// refused by cat_check_path with the same message.
constexpr size_t LOAD_PATH_LIMIT = 128;

// Returns DUX4L_ERR so that a caller can report and fail in one statement.
int cat_load_error(const dux4l_msg *ctx, const config_setting_t *s, const char *err)
{
	DUX4L_msg(ctx, MSG_ERR, "Parse error in key '%s' at line %u (%s)", dux4l_setting_name(s),
		  config_setting_source_line(s), err);
	return DUX4L_ERR;
}

// libconfig gives a literal with an L suffix the 64-bit type, so both integer types have to be
// accepted.
bool is_integer(const config_setting_t *s)
{
	int t = config_setting_type(s);
	return t == CONFIG_TYPE_INT || t == CONFIG_TYPE_INT64;
}

// A memory weight: 1 to 2147483647.
const char *read_weight(const config_setting_t *s, unsigned *weight)
{
	if (!is_integer(s))
		return "Invalid weight";
	// Read as 64 bits so that 2147483648L reaches the range check whole and is refused instead of
	// being cut.
	long long v = config_setting_get_int64(s);
	if (v < 1 || v > CAT_WEIGHT_MAX)
		return "Invalid weight";
	*weight = (unsigned)v;
	return nullptr;
}

// First pass over a group: the special members. NULL or an error (with *bad the member).
struct cat_specials {
	// The flags record that a member was seen, which the values cannot tell. They are needed to
	// catch repeats, since libconfig treats names that differ in case as separate members.
	bool have_weight = false, have_subs = false, have_ss = false, have_ri = false;
	unsigned weight = 0, subs = 0;
	dux4l_conf_storeselect ss = DUX4L_SS_DEFAULT;
	double reorder_interval = -1;
};

// Handles one member and fills sp; members that are not settings of the category itself return
// null and wait for the second pass of dux4l_load_cat.
const char *cat_read_special(const config_setting_t *m, bool top, cat_specials *sp)
{
	const char *name = dux4l_setting_name(m);
	if (strcasecmp(name, "*memory_weight*") == 0) {
		if (top)
			return "Weight specified at top level";
		if (sp->have_weight)
			return "Duplicate weight entry";
		sp->have_weight = true;
		return read_weight(m, &sp->weight);
	}
	if (strcasecmp(name, "*subdivisions*") == 0) {
		if (sp->have_subs)
			return "Duplicate subdivisions entry";
		sp->have_subs = true;
		// Takes 1 to 8, and just the plain integer type: 4L is refused although a weight may be
		// written that way.
		if (config_setting_type(m) != CONFIG_TYPE_INT || config_setting_get_int(m) < 1)
			return "Invalid number of subdivisions";
		if ((unsigned)config_setting_get_int(m) > CAT_SUBS_MAX)
			return "Too many subdivisions";
		sp->subs = (unsigned)config_setting_get_int(m);
		return nullptr;
	}
	if (strcasecmp(name, "*store_select*") == 0) {
		if (config_setting_type(m) != CONFIG_TYPE_STRING)
			return "Invalid type";
		if (sp->have_ss)
			return "Duplicate entry";
		sp->have_ss = true;
		sp->ss = DUX4L_storeselect_from_string(config_setting_get_string(m));
		if (sp->ss == DUX4L_SS_INVALID)
			return "Invalid entry";
		return nullptr;
	}
	if (strcasecmp(name, "*reorder_interval*") == 0) {
		if (sp->have_ri)
			return "Duplicate entry";
		sp->have_ri = true;
		double v;
		if (is_integer(m))
			v = (double)config_setting_get_int64(m);
		else if (config_setting_type(m) == CONFIG_TYPE_FLOAT)
			v = config_setting_get_float(m);
		else
			return "Invalid entry";
		// Written as a negation so that a NaN is refused along with negative values.
		if (!(v >= 0))
			return "Invalid entry";
		sp->reorder_interval = v;
		return nullptr;
	}
	// Stores cannot be added yet, because their category is created after this pass.
	if (strcasecmp(name, "*stores*") == 0)
		return nullptr;
	// Names with a '*' are reserved for special members, so a misspelt one is an error and not a
	// new category.
	if (strchr(name, '*') != nullptr)
		return "Invalid key";
	return nullptr;
}

// Takes one string or a parenthesised list such as ("a", "b"); a libconfig array in square
// brackets has another type and is refused. An empty list adds nothing and succeeds.
int cat_load_stores(const dux4l_msg *ctx, dux4l_conf_env *env, config_setting_t *m,
		    const char *path)
{
	const char *err;
	if (config_setting_type(m) == CONFIG_TYPE_STRING) {
		if ((err = DUX4L_conf_category_add_store(env, path,
							 config_setting_get_string(m))) != nullptr)
			return cat_load_error(ctx, m, err);
		return DUX4L_OK;
	}
	if (config_setting_type(m) != CONFIG_TYPE_LIST)
		return cat_load_error(ctx, m, "Expected string or string list");
	int n = config_setting_length(m);
	// Types are checked over the whole list first, so a wrong element is reported before a store
	// is added. Errors name the list, as its elements have no names.
	for (int i = 0; i < n; i++) {
		config_setting_t *e = config_setting_get_elem(m, (unsigned)i);
		if (config_setting_type(e) != CONFIG_TYPE_STRING)
			return cat_load_error(ctx, m, "Expected string");
	}
	for (int i = 0; i < n; i++) {
		config_setting_t *e = config_setting_get_elem(m, (unsigned)i);
		if ((err = DUX4L_conf_category_add_store(env, path,
							 config_setting_get_string(e))) != nullptr)
			return cat_load_error(ctx, m, err);
	}
	return DUX4L_OK;
}

}  // namespace

// Loads one category and, by recursion, those below it. A null parent_path marks the section
// itself, which becomes the root, while "" marks a direct child of the root. After an error, nodes
// added earlier remain in env.
int dux4l_load_cat(const dux4l_msg *ctx, dux4l_conf_env *env, config_setting_t *setting,
		   const char *parent_path)
{
	const bool top = parent_path == nullptr;
	const char *err;
	char path[LOAD_PATH_LIMIT];

	if (top) {
		path[0] = '\0';
	} else {
		const char *name = dux4l_setting_name(setting);
		int n = parent_path[0] != '\0'
			    ? snprintf(path, sizeof path, "%s.%s", parent_path, name)
			    : snprintf(path, sizeof path, "%s", name);
		if (n < 0 || (size_t)n >= sizeof path)
			return cat_load_error(ctx, setting, "Category path too long");
		// libconfig keeps members whose names differ only in case apart, but paths
		// are compared without case: such a second node could never be found, and
		// its children would be hung under the first.
		if (dux4l_cat_find(env->categories, path) != nullptr)
			return cat_load_error(ctx, setting, "Duplicate category");
	}

	// Short form: a member "a" with the plain value 10 is a category of weight 10 with no other
	// settings.
	if (is_integer(setting)) {
		if (top)
			return cat_load_error(ctx, setting, "Weight specified at top level");
		unsigned weight = 0;
		if ((err = read_weight(setting, &weight)) != nullptr)
			return cat_load_error(ctx, setting, err);
		if ((err = DUX4L_conf_category_add(env, path, weight, 0, DUX4L_SS_DEFAULT, -1)) !=
		    nullptr)
			return cat_load_error(ctx, setting, err);
		return DUX4L_OK;
	}
	if (config_setting_type(setting) != CONFIG_TYPE_GROUP)
		return cat_load_error(ctx, setting, "Expected integer or group");

	int n = config_setting_length(setting);
	cat_specials sp;
	// Two passes make the order of members in the file irrelevant: the special members are needed
	// to create the category, and the category has to exist before its stores and children.
	for (int i = 0; i < n; i++) {
		config_setting_t *m = config_setting_get_elem(setting, (unsigned)i);
		if ((err = cat_read_special(m, top, &sp)) != nullptr)
			return cat_load_error(ctx, m, err);
	}
	if ((err = DUX4L_conf_category_add(env, path, top ? 1 : sp.weight, sp.subs, sp.ss,
					   sp.reorder_interval)) != nullptr)
		return cat_load_error(ctx, setting, err);

	for (int i = 0; i < n; i++) {
		config_setting_t *m = config_setting_get_elem(setting, (unsigned)i);
		const char *name = dux4l_setting_name(m);
		if (strcasecmp(name, "*stores*") == 0) {
			if (cat_load_stores(ctx, env, m, path))
				return DUX4L_ERR;
		} else if (strchr(name, '*') == nullptr) {
			if (dux4l_load_cat(ctx, env, m, path))
				return DUX4L_ERR;
		}
	}
	return DUX4L_OK;
}
