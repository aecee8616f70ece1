// The DUX3 storage glue: storage backends over environments libdux built, the fetch's
// selection record, store matching by libdux itself, and object locations.
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>

#include "dux/dux_env.h"
#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {
namespace {

// Counts the DuxStorage objects alive, which is what DUX_is_dux answers from. The rest connects
// storage to environments libdux built: a storage's priv carries the environment, and the
// functions below walk its books and their stores to count matches or to hash ids. Where an object
// lies is kept apart, in one process-wide table that Place fills and the id lookups read.
std::atomic<int> live_dux{0};

Placements &DuxPlacements()
{
	// Allocated once and never deleted, so lookups made late in process exit still find the table.
	static auto *p = new Placements;
	return *p;
}

}  // namespace

DuxStorage::DuxStorage(const std::string &zcl_name, struct dux_env *env)
    : storage_("dux", zcl_name), priv_{DUX_STV_PRIV_MAGIC, storage_.stv(), env}
{
	storage_.mutable_stv()->priv = &priv_;
	live_dux++;
}

DuxStorage::~DuxStorage()
{
	live_dux--;
}

void DuxStorage::Place(const Object &object, const std::string &store, const std::string &book)
{
	DuxPlacements().Place(object.oc(), store, book);
}

struct zmod_priv *DuxSelection(Task &task)
{
	// Without a busyobj there is no fetch and so no selection record, and the answer is null.
	return task.ctx()->bo != nullptr ? TaskOf(task.ctx(), "DuxSelection")->dux_priv : nullptr;
}

}  // namespace zt::host

int DUX_is_dux(void)
{
	return zt::host::live_dux.load() > 0;
}

struct zmod_priv *get_dux_select_priv(ZRT_CTX ctx)
{
	// The address of the dux_priv member tells FetchRecord which slot of the task to use, and the
	// empty zmod_priv is the record's starting value.
	return zt::host::FetchRecord(ctx, &zt::host::Task::Core::dux_priv, zmod_priv{},
				     "get_dux_select_priv");
}

void dux_init_store_iter_accumulator(struct dux_store_iter_accumulator *acc)
{
	ZAS_check_nonzero(acc);
	*acc = {};
}

void dux_store_accumulate(struct dux_store_iter_accumulator *acc, struct dux_env *env,
			  const char *selection)
{
	// libdux's own matching, bound from the process that loaded it.
	using match_f = int(const dux_store *, const char *);
	// Looked up once, on the first call, so libdux must be loaded with its symbols global before
	// that; otherwise each call fails the assertion below.
	static auto *match = reinterpret_cast<match_f *>(dlsym(RTLD_DEFAULT, "dux_store_match"));
	ZAS_assert_text(match != nullptr, "libdux loaded with RTLD_GLOBAL");
	ZAS_check_obj(env, DUX_ENV_MAGIC);
	// Adds to the counts already in acc, so one accumulator can cover several calls. Two books of
	// three stores raise n_seen by 6, and store_count by the matches among them.
	for (unsigned b = 0; b < env->n_books_all; b++) {
		const dux_book &book = env->books_all[b];
		for (unsigned s = 0; s < book.n_stores_all; s++) {
			acc->n_seen++;
			if (match(&book.stores_all[s], selection))
				acc->store_count++;
		}
	}
}

uint32_t dux_store_fingerprint(const struct dux_env *env)
{
	ZAS_check_obj(env, DUX_ENV_MAGIC);
	// FNV-1a over the stores' full ids.
	uint32_t h = 2166136261u;
	// Order matters: the same stores listed in another order generally give a different value. An
	// environment without stores yields the starting constant.
	for (unsigned b = 0; b < env->n_books_all; b++)
		for (unsigned s = 0; s < env->books_all[b].n_stores_all; s++)
			for (const char *p = env->books_all[b].stores_all[s].fullid; *p; p++)
				h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
	return h;
}

const char *dux_store_id(const struct objcore *oc)
{
	return zt::host::DuxPlacements().Store(oc);
}

const char *dux_book_id(const struct objcore *oc)
{
	return zt::host::DuxPlacements().Book(oc);
}
