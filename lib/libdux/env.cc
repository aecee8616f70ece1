// Environment, book and store records: built from a configuration tree, validated before
// they are opened or created, matched by store-selection names, freed.
#include <stdio.h>
#include <string.h>

#include "dux_int.h"

// Builds one environment record with arrays of book and store records, each pointing at its node
// in the configuration tree, which therefore has to live as long as they do. dux_env_new takes the
// tree over and dux_env_free releases it with the records. In between, env_validate checks the
// values and uses the match functions to see that the default store selection names something. Bad
// configuration values are reported through the message callback with -1, while inconsistent
// records fail assertions.
const char *const dux_memory_only = "none";

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

bool power_of_two(uint64_t v)
{
	// Clearing the lowest set bit leaves nothing for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
	// Zero would pass that test and is excluded first.
	return v != 0 && (v & (v - 1)) == 0;
}

// a < n * b, where n * b may not fit 64 bits.
bool below_multiple(uint64_t a, uint64_t n, uint64_t b)
{
	uint64_t product;
	// A product beyond 64 bits exceeds every possible a, so the answer is true without comparing.
	if (__builtin_mul_overflow(n, b, &product))
		return true;
	return a < product;
}

bool tagged(const dux_tag_list *tags, const char *tag)
{
	if (tags == nullptr)
		return false;
	for (size_t i = 0; i < tags->n_tags; i++)
		if (strcmp(DUX_TAGS(tags)[i], tag) == 0)
			return true;
	return false;
}

void fullid(char *dst, size_t size, const char *parent, const char *id)
{
	const int n = snprintf(dst, size, "%s.%s", parent, id);
	// snprintf returns the length it needed, so a result of `size` or more means the name was cut,
	// and a cut name could equal another one.
	ZAS_assert(n > 0 && (size_t)n < size);
}

// Checks of one book and its stores; `matched` tells whether default_stores has named a
// book or store yet.
int validate_book(dux_msg_f *msg, void *priv, const dux_env *env, const dux_book *book,
		  bool *matched)
{
	const dux_conf_env *ce = env->config;
	const dux_conf_book *cb = book->config;
	// The level minus its hysteresis is the lower mark and may not be negative: 5 with a
	// hysteresis of 10 gives -5 and is refused.
	if (cb->db_wl - cb->db_wl_hyst < 0) {
		msg(priv, MSG_ERR, "%s.db_waterlevel is too low for the configured hysterisis.\n",
		    book->fullid);
		return -1;
	}
	if (book->n_stores_all == 0) {
		msg(priv, MSG_ERR, "Book '%s' does not have any stores configured\n", book->fullid);
		return -1;
	}
	for (unsigned i = 0; i < book->n_stores_all; i++) {
		const dux_store *store = &book->stores_all[i];
		const dux_conf_store *cs = store->config;
		// Rounding such as round_up() masks with align - 1, which works only for powers of two.
		if (!power_of_two(cs->align)) {
			msg(priv, MSG_ERR, "%s.align needs to be a power of two.\n", store->fullid);
			return -1;
		}
		if (cs->hoic_wl - cs->hoic_wl_hyst < 0) {
			msg(priv, MSG_ERR,
			    "%s.store_waterlevel is too low for the configured hysterisis.\n",
			    store->fullid);
			return -1;
		}
		// The store must hold at least ten minimum chunks; exactly ten passes. force_values waives
		// this limit and the database size limit below, but no other check.
		if (!ce->force_values && below_multiple(cs->size, 10, cs->hoic_minchunksize)) {
			msg(priv, MSG_ERR,
			    "%s.minchunksize is too high for the configured store size.\n",
			    store->fullid);
			return -1;
		}
		// A store answering to the reserved word by full id, id, path or tag would make a
		// selection of 'none' ambiguous.
		if (dux_store_match(store, dux_memory_only)) {
			msg(priv, MSG_ERR,
			    "A store, %s, matches the string 'none', or has a tag equal to 'none', "
			    "but "
			    "this is a reserved name.\n",
			    store->fullid);
			return -1;
		}
		// Once set, the flag stays set for the remaining stores and books, since one match
		// anywhere is enough.
		if (!*matched)
			*matched = dux_store_match(store, ce->default_stores);
	}
	// Asks for at least 1 MiB of database per store, so three stores need 3 MiB.
	if (!ce->force_values && below_multiple(cb->db_max_size, book->n_stores_all, kMiB)) {
		msg(priv, MSG_ERR, "Book '%s' database size is too small.\n", book->fullid);
		return -1;
	}
	// The default selection may also name a whole book by id or tag.
	if (!*matched)
		*matched = dux_book_match(book, ce->default_stores);
	if (dux_book_match(book, dux_memory_only)) {
		msg(priv, MSG_ERR,
		    "A book, %s, matches the string 'none', or has a tag 'none', but this is a "
		    "reserved name.\n",
		    book->fullid);
		return -1;
	}
	return 0;
}

}  // namespace

dux_env *dux_env_new(dux_conf_env **conf)
{
	ZAS_check_nonzero(conf);
	// Ownership moves to the environment: the caller's pointer is cleared, and dux_env_free
	// releases the tree.
	dux_conf_env *ce = *conf;
	DUX_CHECK_OBJ(ce, DUX_CONF_ENV_MAGIC);
	*conf = nullptr;

	auto *env = static_cast<dux_env *>(dux::alloc_zeroed(sizeof(dux_env), "env"));
	env->magic = DUX_ENV_MAGIC;
	env->top_config = ce;
	env->config = ce;
	const int n = snprintf(env->fullid, sizeof env->fullid, "%s", ce->id);
	ZAS_assert(n > 0 && (size_t)n < sizeof env->fullid);
	dux::list_init(env->books);
	env->n_books_all = ce->n_books;
	// Room for at least one element, so that an empty list does not ask for zero bytes.
	env->books_all = static_cast<dux_book *>(
	    dux::alloc_zeroed(sizeof(dux_book) * (ce->n_books ? ce->n_books : 1), "books"));

	unsigned nb = 0;
	for (dux_conf_book *cb = ce->books.first; cb != nullptr; cb = cb->list.next, nb++) {
		DUX_CHECK_OBJ(cb, DUX_CONF_BOOK_MAGIC);
		// Checked before indexing, because the array was sized from the configured count and not
		// from the list. The assertion after the loop catches a list that is too short.
		ZAS_assert(nb < env->n_books_all);
		dux_book *book = &env->books_all[nb];
		book->magic = DUX_BOOK_MAGIC;
		book->config = cb;
		// Full names build on the parent's, so the environment's name must be set before the
		// books' and a book's before its stores'.
		fullid(book->fullid, sizeof book->fullid, env->fullid, cb->id);
		book->env = env;
		book->no = nb;
		// The zeroed memory would read as descriptor 0, which is a valid one; -1 means not open.
		book->lockfd = -1;
		// Points into the record itself, so the book and store arrays must not be moved or
		// reallocated.
		book->stats = &book->stats_lastcommit;
		dux::list_init(book->stores);
		book->n_stores_all = cb->n_stores;
		book->stores_all = static_cast<dux_store *>(dux::alloc_zeroed(
		    sizeof(dux_store) * (cb->n_stores ? cb->n_stores : 1), "stores"));
		unsigned ns = 0;
		for (dux_conf_store *cs = cb->stores.first; cs != nullptr;
		     cs = cs->list.next, ns++) {
			DUX_CHECK_OBJ(cs, DUX_CONF_STORE_MAGIC);
			ZAS_assert(ns < book->n_stores_all);
			dux_store *store = &book->stores_all[ns];
			store->magic = DUX_STORE_MAGIC;
			store->config = cs;
			fullid(store->fullid, sizeof store->fullid, book->fullid, cs->id);
			store->book = book;
			store->no = ns;
			store->fd = -1;
			store->stats = &store->stats_lastcommit;
		}
		ZAS_assert(ns == book->n_stores_all);
	}
	ZAS_assert(nb == env->n_books_all);
	if (ce->degradable)
		env->das = da_state_new();
	return env;
}

void dux_env_free(dux_env **envp)
{
	ZAS_check_nonzero(envp);
	dux_env *env = *envp;
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	*envp = nullptr;
	// Books and stores must be closed first; nothing here closes descriptors or databases.
	ZAS_assert(env->books.first == nullptr && env->n_books == 0);
	if (env->das != nullptr)
		da_state_free(&env->das);
	for (unsigned b = 0; b < env->n_books_all; b++) {
		dux_book *book = &env->books_all[b];
		DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
		ZAS_assert(!book->is_open);
		for (unsigned s = 0; s < book->n_stores_all; s++) {
			dux_store *store = &book->stores_all[s];
			DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
			ZAS_assert(!store->is_open);
			// Cleared before the memory is freed, so that a stale pointer has less chance of
			// passing the magic check.
			store->magic = 0;
		}
		free(book->stores_all);
		book->magic = 0;
	}
	free(env->books_all);
	// Both pointers refer to the same tree, which is freed once, through top_config, after the
	// records that point into it.
	env->config = nullptr;
	dux_config_free(&env->top_config);
	env->magic = 0;
	free(env);
}

int dux_book_match(const dux_book *book, const char *tag)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	// No tag means no restriction, so every book matches.
	if (tag == nullptr)
		return 1;
	// Compares the short id and the tags, not the full id, which a store does accept.
	return strcmp(book->config->id, tag) == 0 || tagged(book->config->tags, tag);
}

int dux_store_match(const dux_store *store, const char *tag)
{
	DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
	if (tag == nullptr)
		return 1;
	const dux_conf_store *cs = store->config;
	return strcmp(store->fullid, tag) == 0 || strcmp(cs->id, tag) == 0 ||
	       strcmp(cs->path, tag) == 0 || tagged(cs->tags, tag);
}

int env_validate(dux_msg_f *msg, void *priv, const dux_env *env)
{
	DUX_CHECK_MSG(msg);
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	const dux_conf_env *ce = env->config;
	if (!power_of_two(ce->memcache_chunksize)) {
		msg(priv, MSG_ERR, "%s.memcache_chunksize must be a power of two.\n", env->fullid);
		return -1;
	}
	// A size of -1 skips the minimum. With a chunk size of 32768 the least accepted size is 64 *
	// 32768 = 2097152.
	if (ce->memcache_size != -1 &&
	    below_multiple((uint64_t)ce->memcache_size, 64, ce->memcache_chunksize)) {
		msg(priv, MSG_ERR,
		    "%s.memcache_size must be at least 64 times %s.memcache_chunksize\n",
		    env->fullid, env->fullid);
		return -1;
	}
	if (!power_of_two(ce->memcache_metachunksize)) {
		msg(priv, MSG_ERR, "%s.memcache_metachunksize must be a power of two.\n",
		    env->fullid);
		return -1;
	}
	// Without a default selection, or with 'none', there is nothing that has to match.
	const bool names_stores =
	    ce->default_stores != nullptr && strcmp(ce->default_stores, dux_memory_only) != 0;
	bool matched = false;
	for (unsigned b = 0; b < env->n_books_all; b++)
		if (validate_book(msg, priv, env, &env->books_all[b], &matched) != 0)
			return -1;
	// Tested only after all books, since any of them may supply the match.
	if (names_stores && !matched) {
		msg(priv, MSG_ERR, "Default stores ('%s') does not match any stores.\n",
		    ce->default_stores);
		return -1;
	}
	return 0;
}

int env_degraded(const dux_env *env)
{
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	// The count is asked for only when the cache state exists, which dux_env_new creates just for
	// degradable environments.
	if (!env->config->degradable || env->das == nullptr)
		return 0;
	return dux_env_da_count(env) > 0;
}
