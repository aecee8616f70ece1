// Loading a DUX3 configuration: the document's groups are walked in file order and every
// setting is read through the key table (conf_param.cc) into plain records.
#include <errno.h>
#include <libconfig.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "conf_int.h"
#include "dux_int.h"

using dux::conf::ctx;

namespace {

const char kStringSource[] = "<input>";

void report_at(const ctx &c, const char *text, const config_setting_t *s)
{
	c.msg(c.priv, MSG_ERR, "%s at %s:%u\n", text, dux::conf::setting_file(c, s),
	      config_setting_source_line(s));
}

// Settings are read in table order and the first failure ends the walk. Fields filled before it
// stay in the record and are released with the tree by dux_config_free.
int read_params(const ctx &c, const dux::conf::param *params, size_t n,
		const config_setting_t *group, void *record)
{
	for (size_t i = 0; i < n; i++)
		if (dux::conf::param_set(c, params[i], group, record) != 0)
			return -1;
	return 0;
}

// `what` is "store" or "book", as the progress messages name the owner.
int read_tags(const ctx &c, const config_setting_t *group, const char *what, dux_tag_list **tags)
{
	const config_setting_t *s = config_setting_get_member(group, "tags");
	if (s == nullptr)
		return 0;
	char text[32];
	switch (config_setting_type(s)) {
	case CONFIG_TYPE_LIST: snprintf(text, sizeof text, "List of tags in %s.", what); break;
	case CONFIG_TYPE_STRING: snprintf(text, sizeof text, "Single tag in %s.", what); break;
	default: report_at(c, "'tags' expects list or string", s); return -1;
	}
	c.msg(c.priv, MSG_PROGRESS, "%s at %s:%u\n", text, dux::conf::setting_file(c, s),
	      config_setting_source_line(s));
	return dux::conf::load_tags(c, tags, s);
}

// A list member of `group` named `key`: absent gives NULL with 0, another type -1.
int member_list(const ctx &c, const config_setting_t *group, const char *key, const char *refusal,
		config_setting_t **list)
{
	*list = config_setting_get_member(group, key);
	// Only a libconfig list, written with parentheses, is accepted; an array in square brackets is
	// another type and is refused. A missing member passes with NULL, which callers count as zero
	// elements.
	if (*list == nullptr || config_setting_type(*list) == CONFIG_TYPE_LIST)
		return 0;
	report_at(c, refusal, *list);
	return -1;
}

int read_store(const ctx &c, dux_conf_book *book, const config_setting_t *g)
{
	auto *store =
	    static_cast<dux_conf_store *>(dux::alloc_zeroed(sizeof(dux_conf_store), "store"));
	store->magic = DUX_CONF_STORE_MAGIC;
	// The store joins the book before anything is checked. When a later step fails,
	// dux_config_free finds it through the list and releases what was filled; a store linked only
	// on success would leak. The magic is set first because the free walk checks it.
	dux::list_append(book->stores, store, &dux_conf_store::list);
	book->n_stores++;
	if (!config_setting_is_group(g)) {
		report_at(c, "Expected group", g);
		return -1;
	}
	if (!dux::conf::check_keys(c, g, dux::conf::keys_store))
		return -1;
	if (read_params(c, dux::conf::params_store, dux::conf::n_params_store, g, store) != 0)
		return -1;
	return read_tags(c, g, "store", &store->tags);
}

// Reads the book's own settings first, then its stores in file order, then its tags. The first
// failure returns -1 up to dux_config_process, which frees the whole tree.
int read_book(const ctx &c, dux_conf_env *env, const config_setting_t *g)
{
	auto *book = static_cast<dux_conf_book *>(dux::alloc_zeroed(sizeof(dux_conf_book), "book"));
	book->magic = DUX_CONF_BOOK_MAGIC;
	// The store list has to be valid before the first return, since dux_config_free walks it even
	// for a book refused for not being a group.
	dux::list_init(book->stores);
	dux::list_append(env->books, book, &dux_conf_book::list);
	env->n_books++;
	if (!config_setting_is_group(g)) {
		report_at(c, "Expected group", g);
		return -1;
	}
	if (!dux::conf::check_keys(c, g, dux::conf::keys_book))
		return -1;
	if (read_params(c, dux::conf::params_book, dux::conf::n_params_book, g, book) != 0)
		return -1;
	config_setting_t *stores;
	if (member_list(c, g, "stores", "'stores' expects list", &stores) != 0)
		return -1;
	const int n = stores != nullptr ? config_setting_length(stores) : 0;
	for (int i = 0; i < n; i++)
		if (read_store(c, book, config_setting_get_elem(stores, (unsigned)i)) != 0)
			return -1;
	return read_tags(c, g, "book", &book->tags);
}

int read_env(const ctx &c, dux_conf_env *env, const config_setting_t *g)
{
	if (!config_setting_is_group(g)) {
		report_at(c, "Expected group", g);
		return -1;
	}
	// An unknown key is most often a misspelt one; its value would silently be lost.
	if (!dux::conf::check_keys(c, g, dux::conf::keys_env))
		return -1;
	if (read_params(c, dux::conf::params_env, dux::conf::n_params_env, g, env) != 0)
		return -1;
	config_setting_t *books;
	if (member_list(c, g, "books", "'books' expects list", &books) != 0)
		return -1;
	const int n = books != nullptr ? config_setting_length(books) : 0;
	for (int i = 0; i < n; i++)
		if (read_book(c, env, config_setting_get_elem(books, (unsigned)i)) != 0)
			return -1;
	return 0;
}

// Builds the tree from a parsed document and destroys the document in every case.
dux_conf_env *dux_config_process(dux_msg_f *msg, void *priv, config_t *config, const char *source)
{
	const ctx c{msg, priv, source};
	const config_setting_t *g = config_setting_get_member(config_root_setting(config), "env");
	if (g == nullptr) {
		msg(priv, MSG_ERR, "Missing root group 'env' in %s\n", source);
		config_destroy(config);
		return nullptr;
	}
	auto *env = static_cast<dux_conf_env *>(dux::alloc_zeroed(sizeof(dux_conf_env), "env"));
	env->magic = DUX_CONF_ENV_MAGIC;
	dux::list_init(env->books);
	// dux_config_free also sets env to NULL, so the common return below gives NULL after a failure
	// and the finished tree otherwise.
	if (read_env(c, env, g) != 0)
		dux_config_free(&env);
	// The document goes only after the walk: the settings and their strings belong to it, while
	// the records hold copies.
	config_destroy(config);
	return env;
}

}  // namespace

// Takes the text into memory and parses it as a string, so that widen_integer_literals can act on
// it before libconfig does. On success the caller owns the tree and releases it with
// dux_config_free.
dux_conf_env *dux_config_file(dux_msg_f *msg, void *priv, const char *filename)
{
	DUX_CHECK_MSG(msg);
	ZAS_check_nonzero(filename);
	// libconfig reads a directory as an empty text and reports no system error for it.
	FILE *f = fopen(filename, "re");
	struct stat st;
	if (f != nullptr && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
		fclose(f);
		f = nullptr;
		errno = EISDIR;
	}
	if (f == nullptr) {
		msg(priv, MSG_ERR, "Config file '%s' read error (%s)\n", filename, strerror(errno));
		return nullptr;
	}
	// Reading stops after the first NUL, which fails the text anyway: a file without end
	// (a device) would otherwise be taken into memory until none is left.
	std::string text;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
		text.append(buf, n);
		if (memchr(buf, '\0', n) != nullptr)
			break;
	}
	// errno is saved before fclose, which may overwrite it.
	const int read_err = ferror(f) ? errno : 0;
	fclose(f);
	if (read_err != 0) {
		msg(priv, MSG_ERR, "Config file '%s' read error (%s)\n", filename,
		    strerror(read_err));
		return nullptr;
	}
	// The text is handed on as a C string: a NUL would hide what follows it.
	if (const size_t nul = text.find('\0'); nul != std::string::npos) {
		const auto line = 1 + std::count(text.begin(), text.begin() + (long)nul, '\n');
		msg(priv, MSG_ERR, "Config file parse error at %s:%u\n", filename, (unsigned)line);
		return nullptr;
	}
	config_t config;
	config_init(&config);
	// Cleared so that a value found after a failed read does not stem from an earlier call.
	errno = 0;
	const int ok = config_read_string(&config, dux::conf::widen_integer_literals(text).c_str());
	const int err = errno;
	if (!ok) {
		if (config_error_type(&config) == CONFIG_ERR_PARSE) {
			// The text came in as a string, so libconfig names a file here only for an error in an
			// included one. That name belongs to config, so the message is sent before
			// config_destroy.
			const char *file = config_error_file(&config);
			msg(priv, MSG_ERR, "Config file parse error at %s:%u\n",
			    file != nullptr ? file : filename,
			    (unsigned)config_error_line(&config));
		} else {
			// EIO stands in when no system error was recorded, so the message still names a
			// failure.
			msg(priv, MSG_ERR, "Config file '%s' read error (%s)\n", filename,
			    strerror(err != 0 ? err : EIO));
		}
		config_destroy(&config);
		return nullptr;
	}
	return dux_config_process(msg, priv, &config, filename);
}

// Takes the same path as dux_config_file after its reading part; messages say "<input>" where a
// file name would stand.
dux_conf_env *dux_config_string(dux_msg_f *msg, void *priv, const char *string)
{
	DUX_CHECK_MSG(msg);
	ZAS_check_nonzero(string);
	config_t config;
	config_init(&config);
	if (!config_read_string(&config, dux::conf::widen_integer_literals(string).c_str())) {
		const char *file = config_error_file(&config);
		msg(priv, MSG_ERR, "Config parse error at %s:%u\n",
		    file != nullptr ? file : kStringSource, (unsigned)config_error_line(&config));
		config_destroy(&config);
		return nullptr;
	}
	return dux_config_process(msg, priv, &config, kStringSource);
}

// Takes apart a finished tree or one abandoned midway: records start zeroed, so members not
// reached are NULL, which free accepts. The caller's pointer is cleared as well.
void dux_config_free(dux_conf_env **conf)
{
	ZAS_check_nonzero(conf);
	dux_conf_env *env = *conf;
	DUX_CHECK_OBJ(env, DUX_CONF_ENV_MAGIC);
	*conf = nullptr;
	dux_conf_book *book;
	while ((book = env->books.first) != nullptr) {
		DUX_CHECK_OBJ(book, DUX_CONF_BOOK_MAGIC);
		dux_conf_store *store;
		while ((store = book->stores.first) != nullptr) {
			DUX_CHECK_OBJ(store, DUX_CONF_STORE_MAGIC);
			// Each pass looks at the list head again, so the record must be unlinked before it is
			// freed, or the next pass would read freed memory.
			dux::list_remove(book->stores, store, &dux_conf_store::list);
			dux::conf::free_tags(&store->tags);
			free(store->id);
			free(store->path);
			store->magic = 0;
			free(store);
		}
		dux::list_remove(env->books, book, &dux_conf_book::list);
		dux::conf::free_tags(&book->tags);
		free(book->id);
		free(book->path);
		book->magic = 0;
		free(book);
	}
	free(env->id);
	free(env->default_stores);
	free(env->degradable_cache);
	env->magic = 0;
	free(env);
}
