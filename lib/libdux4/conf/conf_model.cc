// The configuration objects: creation at defaults, set by key, validation, soft limits,
// copies, teardown and the message contexts that label them.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <vector>

#include "conf_int.h"
#include "dux4/dux4l_qtag.h"

namespace {

// The most stores a book file can associate.
constexpr unsigned BOOK_MAX_STORES = 16;
// key bits + slot bits of the qtag index may not exceed DUX4L_QTAG_BITS_MAX.
constexpr unsigned QTAG_BITS_MAX = DUX4L_QTAG_BITS_MAX;
// Unit in which DUX4L_conf_store_validate counts the pages of a store file; a fixed 4096, not the
// page size of the running system.
constexpr size_t kConfPage = 4096;

// Labels are also built for objects whose id or path has not been set yet, such as a store whose
// first key is being loaded. A null pointer must not reach a %s conversion, so it is replaced
// here.
const char *or_undefined(const char *s)
{
	return s != nullptr ? s : DUX4L_CONF_UNDEFINED;
}

// The env has no id or path to tell it apart, so its label is a constant and `priv` is ignored.
void conf_env_label(zsb *sb, const void *priv)
{
	(void)priv;
	ZSB_cat(sb, "env");
}

// The message context holds the book's address, not a finished text, so the label shows the id and
// path the book has when the label is built.
void conf_book_label(zsb *sb, const void *priv)
{
	const dux4l_conf_book *book = (const dux4l_conf_book *)priv;
	ZSB_printf(sb, "book,\"%s\",%s", or_undefined(book->id), or_undefined(book->path));
}

void conf_store_label(zsb *sb, const void *priv)
{
	const dux4l_conf_store *store = (const dux4l_conf_store *)priv;
	ZSB_printf(sb, "store,\"%s\",%s", or_undefined(store->id), or_undefined(store->path));
}

// Declared ahead because a change of a book's id runs on into its stores, whose handler is defined
// further down.
void conf_book_id_changed(dux4l_conf_book *book);
void conf_store_id_changed(dux4l_conf_store *store);

// A file a book or a store of the configuration writes.
struct conf_devfile {
	const char *kind;  // "book" or "store"
	// Both strings are borrowed from the configuration object and are valid only while it is left
	// unchanged.
	const char *id;
	const char *path;
	// Set when stat succeeded; `st` means something only then.
	bool exists;
	struct stat st;
};

// Two devices on one file overwrite each other's data: refused, naming both. One file is
// the same path, or two paths of one existing file (another spelling, a link).
int conf_check_shared_files(const dux4l_msg *ctx, const dux4l_conf_env *env)
{
	// Books and stores go into one flat list, so that one pass over the pairs covers book against
	// book, book against store and store against store, also across books.
	std::vector<conf_devfile> files;
	auto add = [&](const char *kind, const char *id, const char *path) {
		if (path == nullptr)
			return;
		conf_devfile f{kind, id, path, false, {}};
		// stat follows symbolic links, so a link and its target give the same device and inode.
		// Any failure counts as "does not exist", and such an entry is compared by the spelling of
		// its path alone.
		f.exists = stat(path, &f.st) == 0;
		files.push_back(f);
	};
	const dux4l_conf_book *book;
	const dux4l_conf_store *store;
	TAILQ_FOREACH(book, &env->books, list)
	{
		add("book", book->id, book->path);
		TAILQ_FOREACH(store, &book->stores, list)
		add("store", store->id, store->path);
	}
	// With j below i each pair is met once and no entry meets itself. The entry that comes first
	// in the configuration is `a`, so the message names it first.
	for (size_t i = 0; i < files.size(); i++)
		for (size_t j = 0; j < i; j++) {
			const conf_devfile &a = files[j], &b = files[i];
			// Equal paths collide even before the file has been created. Otherwise device and
			// inode must both match, because an inode number is unique only within one file
			// system.
			if (strcmp(a.path, b.path) != 0 &&
			    !(a.exists && b.exists && a.st.st_dev == b.st.st_dev &&
			      a.st.st_ino == b.st.st_ino))
				continue;
			DUX4L_msg(ctx, MSG_ERR,
				  "The %s '%s' and the %s '%s' name the same file '%s'", a.kind,
				  or_undefined(a.id), b.kind, or_undefined(b.id), b.path);
			return DUX4L_ERR;
		}
	return DUX4L_OK;
}

// Checks the listed parameters in order; reports the first failure.
int validate_params(const dux4l_msg *ctx, const void *obj, const dux4l_e_param *params, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const char *err = dux4l_param_validate(params[i], obj);
		if (err != nullptr) {
			// The parameter's enum value is the index into dux4l_params, so the order of that
			// table has to follow the enum.
			DUX4L_msg(ctx, MSG_ERR, "Bad parameter '%s' (%s)",
				  dux4l_params[params[i]].key, err);
			return DUX4L_ERR;
		}
	}
	return DUX4L_OK;
}

// Asks the engine parser itself whether it knows the name, a check made in addition to the
// parameter's own validation. The parameter `p` is needed only for the key in the message, which
// lets books and stores share this.
int validate_engine(const dux4l_msg *ctx, dux4l_e_param p, const char *engine)
{
	if (DUX4L_aio_parse_engine(engine) != dux4l_aio_e_unknown)
		return DUX4L_OK;
	DUX4L_msg(ctx, MSG_ERR, "Bad parameter '%s' (%s)", dux4l_params[p].key, "Unknown engine");
	return DUX4L_ERR;
}

// Only the parameters listed here are validated for a store, so a new one that needs checking must
// be added. The order decides which of several bad values is reported.
const dux4l_e_param store_checked[] = {
    dux4l_param_store_id,
    dux4l_param_store_path,
    dux4l_param_store_size,
    dux4l_param_store_segsize,
    dux4l_param_store_reserve_chunksize,
    dux4l_param_store_reserve_size,
    dux4l_param_store_alloc_chunksize,
    dux4l_param_store_remap_threshold,
    dux4l_param_store_segments_min,
    dux4l_param_store_lru_painted,
    dux4l_param_store_aio_engine,
    dux4l_param_store_aio_channels,
    dux4l_param_store_aio_requests,
    dux4l_param_store_aio_queuelen,
    dux4l_param_store_chksum_algo,
};

// The two qtag bit counts are checked one by one through this list; DUX4L_conf_book_validate then
// checks their sum.
const dux4l_e_param book_checked[] = {
    dux4l_param_book_id,
    dux4l_param_book_path,
    dux4l_param_book_size,
    dux4l_param_book_slots_max,
    dux4l_param_book_banjournal_size,
    dux4l_param_book_slotjournal_pct,
    dux4l_param_book_slotjournal_linelen,
    dux4l_param_book_hugetlb_size,
    dux4l_param_book_qtag_key_bits,
    dux4l_param_book_qtag_slot_bits,
    dux4l_param_book_slot_dirty_segsize,
    dux4l_param_book_qslot_dirty_segsize,
    dux4l_param_book_aio_engine,
    dux4l_param_book_checkpoint_n_aio,
    dux4l_param_book_unused_qslot_n_aio,
    dux4l_param_book_liberator_batch_size,
    dux4l_param_book_liberator_goal,
    dux4l_param_book_liberator_goal_abs,
};

// default_storeselect and default_category get a second check in DUX4L_conf_env_validate, which
// looks at what their text refers to.
const dux4l_e_param env_checked[] = {
    dux4l_param_env_memcache_chunksize,
    dux4l_param_env_debug_meta_min,
    dux4l_param_env_unused_varylib_tblsize,
    dux4l_param_env_banfile_path,
    dux4l_param_env_banfile_size,
    dux4l_param_env_statelog_path,
    dux4l_param_env_default_subdivisions,
    dux4l_param_env_default_reorder_interval,
    dux4l_param_env_eviction_busy_promotion,
    dux4l_param_env_default_storeselect,
    dux4l_param_env_default_category,
    dux4l_param_env_eviction_batch_size,
    dux4l_param_env_bootstrap_quiet,
};

// Books and stores share one case-insensitive name space; `self` is left out.
int conf_isdupid(const dux4l_conf_env *env, const char *id, const void *self)
{
	// `self` is compared by address, and being a void pointer it can be a book or a store. Objects
	// without an id are skipped, but `id` itself must not be null. A book "Main" and a store
	// "main" count as duplicates.
	const dux4l_conf_book *book;
	const dux4l_conf_store *store;

	TAILQ_FOREACH(book, &env->books, list)
	{
		if (book != self && book->id != nullptr && strcasecmp(book->id, id) == 0)
			return 1;
		TAILQ_FOREACH(store, &book->stores, list)
		if (store != self && store->id != nullptr && strcasecmp(store->id, id) == 0)
			return 1;
	}
	return 0;
}

// The prefix of each store has to be replaced before conf_store_id_changed runs, since that
// function builds the full id from it.
void conf_book_id_changed(dux4l_conf_book *book)
{
	dux4l_conf_store *store;
	TAILQ_FOREACH(store, &book->stores, list)
	{
		free(store->id_pfx);
		store->id_pfx = dux4l_conf_strdup(book->id);
		conf_store_id_changed(store);
	}
}

void conf_store_id_changed(dux4l_conf_store *store)
{
	// The old text goes first and the pointer is cleared, so a store without an id ends up with no
	// full id instead of a pointer to freed memory.
	free(store->fullid);
	store->fullid = nullptr;
	if (store->id == nullptr)
		return;
	// Prefix "b1" and id "s1" give "b1.s1"; a store without a prefix, one that was created outside
	// a book, gets just "s1".
	zsb sb;
	ZAS_assert(ZSB_new(&sb, nullptr, 0, ZSB_GROWABLE) != nullptr);
	if (store->id_pfx != nullptr)
		ZSB_printf(&sb, "%s.", store->id_pfx);
	ZSB_printf(&sb, "%s", store->id);
	ZAS_assert(ZSB_finish(&sb) == 0);
	// The text belongs to the buffer and goes away with ZSB_delete, so the store keeps its own
	// copy, taken first.
	store->fullid = dux4l_conf_strdup(ZSB_data(&sb));
	ZSB_delete(&sb);
}

}  // namespace

// The returned context points at `env` and `target` and must not outlive either of them.
dux4l_msg DUX4L_conf_env_msg(const dux4l_msgtarget *target, const dux4l_conf_env *env)
{
	DUX4L_CHECK_ENV(env);
	ZAS_assert(target != nullptr);
	return dux4l_msg{{env, conf_env_label}, target};
}

dux4l_msg DUX4L_conf_book_msg(const dux4l_msgtarget *target, const dux4l_conf_book *book)
{
	DUX4L_CHECK_BOOK(book);
	ZAS_assert(target != nullptr);
	return dux4l_msg{{book, conf_book_label}, target};
}

dux4l_msg DUX4L_conf_store_msg(const dux4l_msgtarget *target, const dux4l_conf_store *store)
{
	DUX4L_CHECK_STORE(store);
	ZAS_assert(target != nullptr);
	return dux4l_msg{{store, conf_store_label}, target};
}

dux4l_conf_env *DUX4L_conf_env(void)
{
	// `categories` is not set here and stays null from the zeroed allocation. The loader relies on
	// that to decide whether to add the default category.
	dux4l_conf_env *env = (dux4l_conf_env *)dux4l_conf_calloc(sizeof *env);
	env->magic = DUX4L_CONF_ENV_MAGIC;
	TAILQ_INIT(&env->books);
	dux4l_param_default_section(dux4l_param_section_env, env);
	return env;
}

// With an env the new book is appended to its list, in configuration order, and is destroyed along
// with it. With null the book stays unlinked and belongs to the caller, which is how
// DUX4L_conf_book_dup uses it.
dux4l_conf_book *DUX4L_conf_book(dux4l_conf_env *env)
{
	if (env != nullptr)
		DUX4L_CHECK_ENV(env);
	dux4l_conf_book *book = (dux4l_conf_book *)dux4l_conf_calloc(sizeof *book);
	book->magic = DUX4L_CONF_BOOK_MAGIC;
	TAILQ_INIT(&book->stores);
	dux4l_param_default_section(dux4l_param_section_book, book);
	if (env != nullptr)
		TAILQ_INSERT_TAIL(&env->books, book, list);
	return book;
}

// Like a book, a store may be created unlinked by passing null; it then has no prefix either. No
// full id exists until the store's id is set.
dux4l_conf_store *DUX4L_conf_store(dux4l_conf_book *book)
{
	if (book != nullptr)
		DUX4L_CHECK_BOOK(book);
	dux4l_conf_store *store = (dux4l_conf_store *)dux4l_conf_calloc(sizeof *store);
	store->magic = DUX4L_CONF_STORE_MAGIC;
	dux4l_param_default_section(dux4l_param_section_store, store);
	if (book != nullptr) {
		TAILQ_INSERT_TAIL(&book->stores, store, list);
		// This takes the id the book has now. When a file gives the book's id after its stores,
		// DUX4L_conf_book_set refreshes the prefix later, so the order of the keys does not
		// matter.
		store->id_pfx = dux4l_conf_strdup(book->id);
	}
	return store;
}

namespace {

// Set by key. NULL or an error text; `*p` tells which parameter was set.
const char *conf_set(const dux4l_msg *ctx, dux4l_e_param_section section, void *obj,
		     const char *key, const char *text, dux4l_e_param *p)
{
	ZAS_assert(key != nullptr);
	*p = dux4l_param_find(section, key);
	// `*p` is written before this return, so the caller finds it set on failure too.
	if (*p == dux4l_param_invalid)
		return "Unknown parameter";
	return dux4l_param_set(ctx, *p, obj, text);
}

}  // namespace

const char *DUX4L_conf_env_set(const dux4l_msgtarget *target, dux4l_conf_env *env, const char *key,
			       const char *text)
{
	dux4l_msg ctx = DUX4L_conf_env_msg(target, env);
	dux4l_e_param p;
	return conf_set(&ctx, dux4l_param_section_env, env, key, text, &p);
}

// A changed book id has to reach the stores already linked, whose prefix and full id are derived
// from it. Comparing the parameter found, not the key text, leaves the matching of names to
// dux4l_param_find.
const char *DUX4L_conf_book_set(const dux4l_msgtarget *target, dux4l_conf_book *book,
				const char *key, const char *text)
{
	dux4l_msg ctx = DUX4L_conf_book_msg(target, book);
	dux4l_e_param p;
	const char *err = conf_set(&ctx, dux4l_param_section_book, book, key, text, &p);
	if (err == nullptr && p == dux4l_param_book_id)
		conf_book_id_changed(book);
	return err;
}

const char *DUX4L_conf_store_set(const dux4l_msgtarget *target, dux4l_conf_store *store,
				 const char *key, const char *text)
{
	dux4l_msg ctx = DUX4L_conf_store_msg(target, store);
	dux4l_e_param p;
	const char *err = conf_set(&ctx, dux4l_param_section_store, store, key, text, &p);
	// After a failed set the derived full id is left as it was.
	if (err == nullptr && p == dux4l_param_store_id)
		conf_store_id_changed(store);
	return err;
}

int DUX4L_conf_store_validate(const dux4l_msgtarget *target, const dux4l_conf_store *store)
{
	dux4l_msg ctx = DUX4L_conf_store_msg(target, store);
	if (validate_params(&ctx, store, store_checked,
			    sizeof store_checked / sizeof store_checked[0]))
		return DUX4L_ERR;
	if (validate_engine(&ctx, dux4l_param_store_aio_engine,
			    dux4l_conf_text(&store->aio_engine)))
		return DUX4L_ERR;
	if (DUX4L_store_parse_chksum(store->chksum_algo) < 0) {
		DUX4L_msg(&ctx, MSG_ERR, "Bad parameter '%s' (%s)",
			  dux4l_params[dux4l_param_store_chksum_algo].key, "Invalid algorithm");
		return DUX4L_ERR;
	}
	// Each allocation segment holds at least one page of the data area (the file's
	// whole pages behind its one-page header); more segments than pages cannot be laid
	// out, and the store would be refused only when the engine starts.
	const size_t pages = store->size / kConfPage > 1 ? store->size / kConfPage - 1 : 0;
	// A size of 1048576 is 256 pages, 255 of them behind the header: segments_min 255 passes and
	// 256 is refused. Below two whole pages the count is set to 0, because subtracting 1 from an
	// unsigned 0 would wrap to a huge number and let everything through.
	if (store->segments_min > pages) {
		DUX4L_msg(&ctx, MSG_ERR, "Bad parameter '%s' (%s)",
			  dux4l_params[dux4l_param_store_segments_min].key,
			  "More segments than pages in the store");
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

int DUX4L_conf_book_validate(const dux4l_msgtarget *target, const dux4l_conf_book *book)
{
	dux4l_msg ctx = DUX4L_conf_book_msg(target, book);
	if (validate_params(&ctx, book, book_checked, sizeof book_checked / sizeof book_checked[0]))
		return DUX4L_ERR;
	if (validate_engine(&ctx, dux4l_param_book_aio_engine, dux4l_conf_text(&book->aio_engine)))
		return DUX4L_ERR;
	unsigned key_bits = dux4l_conf_ld(&book->qtag_key_bits);
	unsigned slot_bits = dux4l_conf_ld(&book->qtag_slot_bits);
	// A sum equal to the limit is still accepted.
	if (key_bits + slot_bits > QTAG_BITS_MAX) {
		DUX4L_msg(&ctx, MSG_ERR,
			  "The sum of `qtag_key_bits` and `qtag_slot_bits` exceeds %u",
			  QTAG_BITS_MAX);
		return DUX4L_ERR;
	}
	unsigned n = 0;
	const dux4l_conf_store *store;
	TAILQ_FOREACH(store, &book->stores, list)
	{
		// The store is validated before it is counted: the sixteenth makes n 16 and passes, the
		// seventeenth makes it 17 and is refused, unless that store has an error of its own, which
		// is then reported instead.
		if (DUX4L_conf_store_validate(target, store))
			return DUX4L_ERR;
		if (++n > BOOK_MAX_STORES) {
			DUX4L_msg(&ctx, MSG_ERR, "Too many stores configured");
			return DUX4L_ERR;
		}
	}
	return DUX4L_OK;
}

// Goes from single values to relations between objects: env parameters, each book with its stores,
// ids, files, then categories. The first failure ends the validation with one message.
int DUX4L_conf_env_validate(const dux4l_msgtarget *target, const dux4l_conf_env *env)
{
	dux4l_msg ctx = DUX4L_conf_env_msg(target, env);
	const dux4l_conf_book *book;
	const dux4l_conf_store *store;

	if (validate_params(&ctx, env, env_checked, sizeof env_checked / sizeof env_checked[0]))
		return DUX4L_ERR;

	const char *key = dux4l_params[dux4l_param_env_default_storeselect].key;
	// Two results are refused: a name the parser does not know, and the one that parses as the
	// default, which cannot serve as the value of the default itself.
	switch (DUX4L_storeselect_from_string(env->default_storeselect)) {
	case DUX4L_SS_INVALID:
		DUX4L_msg(&ctx, MSG_ERR, "Bad parameter '%s' (%s)", key,
			  "Unknown store selection algorithm");
		return DUX4L_ERR;
	case DUX4L_SS_DEFAULT:
		DUX4L_msg(&ctx, MSG_ERR, "Bad parameter '%s' (%s)", key,
			  "Invalid store selection algorithm");
		return DUX4L_ERR;
	default: break;
	}

	TAILQ_FOREACH(book, &env->books, list)
	if (DUX4L_conf_book_validate(target, book))
		return DUX4L_ERR;

	TAILQ_FOREACH(book, &env->books, list)
	{
		// The ids are compared only after the loop above has validated the id parameters of all
		// books and stores.
		if (conf_isdupid(env, book->id, book)) {
			DUX4L_msg(&ctx, MSG_ERR, "Duplicate ID '%s'", book->id);
			return DUX4L_ERR;
		}
		TAILQ_FOREACH(store, &book->stores, list)
		if (conf_isdupid(env, store->id, store)) {
			DUX4L_msg(&ctx, MSG_ERR, "Duplicate ID '%s'", store->id);
			return DUX4L_ERR;
		}
	}

	// Runs after the duplicate check, so the ids in its message each name one object.
	if (conf_check_shared_files(&ctx, env) != 0)
		return DUX4L_ERR;

	// The loader adds a default category when the file has none, but an env built through
	// DUX4L_conf_env and the set functions can arrive here without a tree.
	if (env->categories == nullptr) {
		DUX4L_msg(&ctx, MSG_ERR, "No categories defined");
		return DUX4L_ERR;
	}
	if (dux4l_cat_foreach(&ctx, env->categories, dux4l_cat_validate, env))
		return DUX4L_ERR;

	// Here a non-zero result of the walk means the store was found, unlike the validation walk
	// above, where it means failure. Zero after the whole tree means that no category lists the
	// store.
	TAILQ_FOREACH(book, &env->books, list)
	TAILQ_FOREACH(store, &book->stores, list)
	if (!dux4l_cat_foreach(&ctx, env->categories, dux4l_cat_find_store, store->id)) {
		DUX4L_msg(&ctx, MSG_ERR, "Store '%s' not listed in any category", store->id);
		return DUX4L_ERR;
	}

	key = dux4l_params[dux4l_param_env_default_category].key;
	// "*fail*" is a reserved value, in any letter case, that names no category, so the lookup is
	// skipped. Any other name must exist in the tree and have no children.
	if (strcasecmp(env->default_category, "*fail*") != 0) {
		const dux4l_conf_cat *cat = dux4l_cat_find(env->categories, env->default_category);
		if (cat == nullptr) {
			DUX4L_msg(&ctx, MSG_ERR, "Bad parameter '%s' (%s)", key,
				  "Unknown category");
			return DUX4L_ERR;
		}
		if (cat->n_children != 0) {
			DUX4L_msg(&ctx, MSG_ERR, "Bad parameter '%s' (%s)", key,
				  "Category is not a leaf node");
			return DUX4L_ERR;
		}
	}
	return DUX4L_OK;
}

void DUX4L_conf_store_fixup(const dux4l_msgtarget *target, dux4l_conf_store *store)
{
	dux4l_msg ctx = DUX4L_conf_store_msg(target, store);
	// The table selects the parameters: a store parameter takes part as soon as it carries
	// DUX4L_PARAM_F_SOFTMAX, without a change here.
	for (const dux4l_param &r : dux4l_params)
		if (r.section_id == dux4l_param_section_store && (r.flags & DUX4L_PARAM_F_SOFTMAX))
			dux4l_param_fixup_bytes(&ctx, r.param, store);
}

// Only the stores are adjusted; the book's own parameters are left alone.
void DUX4L_conf_book_fixup(const dux4l_msgtarget *target, dux4l_conf_book *book)
{
	DUX4L_CHECK_BOOK(book);
	dux4l_conf_store *store;
	TAILQ_FOREACH(store, &book->stores, list)
	DUX4L_conf_store_fixup(target, store);
}

void DUX4L_conf_env_fixup(const dux4l_msgtarget *target, dux4l_conf_env *env)
{
	DUX4L_CHECK_ENV(env);
	dux4l_conf_book *book;
	TAILQ_FOREACH(book, &env->books, list)
	DUX4L_conf_book_fixup(target, book);
}

dux4l_conf_store *DUX4L_conf_store_dup(const dux4l_conf_store *src)
{
	DUX4L_CHECK_STORE(src);
	dux4l_conf_store *store = DUX4L_conf_store(nullptr);
	dux4l_param_copy_section(dux4l_param_section_store, store, src);
	// Prefix and full id are derived fields outside the parameter table, so the section copy does
	// not cover them. The new store was created without a book and has neither yet, so nothing is
	// overwritten.
	store->id_pfx = dux4l_conf_strdup(src->id_pfx);
	store->fullid = dux4l_conf_strdup(src->fullid);
	return store;
}

dux4l_conf_book *DUX4L_conf_book_dup(const dux4l_conf_book *src)
{
	DUX4L_CHECK_BOOK(src);
	dux4l_conf_book *book = DUX4L_conf_book(nullptr);
	dux4l_param_copy_section(dux4l_param_section_book, book, src);
	const dux4l_conf_store *s;
	TAILQ_FOREACH(s, &src->stores, list)
	{
		// Each copy brings its prefix from the source store, which fits because the book's id was
		// copied as well. It is linked by hand since DUX4L_conf_store_dup returns an unlinked
		// store; the tail insert keeps the order.
		dux4l_conf_store *copy = DUX4L_conf_store_dup(s);
		TAILQ_INSERT_TAIL(&book->stores, copy, list);
	}
	return book;
}

dux4l_conf_env *DUX4L_conf_env_dup(const dux4l_conf_env *src)
{
	DUX4L_CHECK_ENV(src);
	dux4l_conf_env *env = DUX4L_conf_env();
	dux4l_param_copy_section(dux4l_param_section_env, env, src);
	const dux4l_conf_book *b;
	TAILQ_FOREACH(b, &src->books, list)
	{
		dux4l_conf_book *copy = DUX4L_conf_book_dup(b);
		TAILQ_INSERT_TAIL(&env->books, copy, list);
	}
	if (src->categories != nullptr)
		env->categories = dux4l_cat_dup(src->categories, nullptr);
	// The count is kept beside the tree, so it has to be copied with it.
	env->n_categories = src->n_categories;
	return env;
}

// Clears the caller's pointer and frees the store, but does not take it off a book's list. A
// linked store must be removed from the list first, as DUX4L_conf_book_destroy does.
void DUX4L_conf_store_destroy(dux4l_conf_store **pstore)
{
	ZAS_assert(pstore != nullptr);
	dux4l_conf_store *store = *pstore;
	*pstore = nullptr;
	DUX4L_CHECK_STORE(store);
	dux4l_param_free_section(dux4l_param_section_store, store);
	free(store->id_pfx);
	free(store->fullid);
	store->magic = 0;
	free(store);
}

void DUX4L_conf_book_destroy(dux4l_conf_book **pbook)
{
	ZAS_assert(pbook != nullptr);
	dux4l_conf_book *book = *pbook;
	*pbook = nullptr;
	DUX4L_CHECK_BOOK(book);
	dux4l_conf_store *store;
	// Taking the head until the list is empty avoids reading the next link out of a store that has
	// just been freed, which a plain TAILQ_FOREACH would do.
	while ((store = TAILQ_FIRST(&book->stores)) != nullptr) {
		TAILQ_REMOVE(&book->stores, store, list);
		DUX4L_conf_store_destroy(&store);
	}
	dux4l_param_free_section(dux4l_param_section_book, book);
	book->magic = 0;
	free(book);
}

void DUX4L_conf_env_destroy(dux4l_conf_env **penv)
{
	ZAS_assert(penv != nullptr);
	dux4l_conf_env *env = *penv;
	*penv = nullptr;
	DUX4L_CHECK_ENV(env);
	// The loader also destroys an env whose loading stopped halfway, so the category tree may not
	// exist yet.
	if (env->categories != nullptr)
		dux4l_cat_free(&env->categories);
	dux4l_conf_book *book;
	while ((book = TAILQ_FIRST(&env->books)) != nullptr) {
		TAILQ_REMOVE(&env->books, book, list);
		DUX4L_conf_book_destroy(&book);
	}
	dux4l_param_free_section(dux4l_param_section_env, env);
	env->magic = 0;
	free(env);
}
