// The storage glue: the governor's overload switch and the DUX4 engine's category tree,
// per-fetch selection records and object locations, as tests configure them.
#include <cstring>
#include <map>
#include <mutex>

#include "dux4/dux4l_conf.h"
#include "internal.h"
#include "zeltrop/zas.h"

// Holds in process-wide state what a test configures about storage and answers the lookups made
// against it. Dux4Storage flattens a category tree into the context that dux4_sc points at, where
// dux4_cat_lookup finds entries by path. Place stores an object's location, which the two fullid
// calls return once Persisted accepts the object. The test has to act first: asking for a location
// that was not placed fails an assertion.
struct obj_methods {
	const char *name;
};

// Each category keeps a raw pointer into its string in paths. A list does not move its strings as
// it grows, where a vector could, so the pointers hold for the context's lifetime.
struct dux4_storage_ctx {
	std::vector<struct dux4_cat> cats;
	std::list<std::string> paths;
};

namespace zt::host {

void Placements::Place(const struct objcore *oc, const std::string &store, const std::string &book)
{
	std::lock_guard<std::mutex> g(mtx_);
	at_[oc] = {store, book};
}

const std::pair<std::string, std::string> &Placements::At(const struct objcore *oc)
{
	ZAS_check_nonzero(oc);
	std::lock_guard<std::mutex> g(mtx_);
	auto it = at_.find(oc);
	ZAS_assert_text(it != at_.end(), "an object the test placed");
	// The reference outlives the lock: std::map leaves entries in place when others are added, but
	// placing the same object again rewrites the text.
	return it->second;
}

const char *Placements::Store(const struct objcore *oc)
{
	return At(oc).first.c_str();
}

const char *Placements::Book(const struct objcore *oc)
{
	return At(oc).second.c_str();
}

namespace {

std::atomic<int> gov_overloaded{0};

Placements &Dux4Placements()
{
	static auto *p = new Placements;
	return *p;
}

void AddCategories(struct dux4_storage_ctx *sc, const dux4l_conf_cat *cat)
{
	const std::string &path = sc->paths.emplace_back(cat->path);
	// Added before the recursion, so the vector has each parent ahead of its subtree.
	sc->cats.push_back(
	    {DUX4_CAT_MAGIC, static_cast<int>(cat->idx), cat->n_children, path.c_str()});
	const dux4l_conf_cat *child;
	TAILQ_FOREACH(child, &cat->children, list)
	AddCategories(sc, child);
}

}  // namespace

void SetGovOverloaded(bool on)
{
	gov_overloaded = on ? 1 : 0;
}

Dux4Storage::Dux4Storage(const struct dux4l_conf_env *env)
{
	ZAS_check_nonzero(env);
	ZAS_assert_text(dux4_sc == nullptr, "one DUX4 storage at a time");
	ctx_ = new dux4_storage_ctx;
	if (env->categories != nullptr)
		AddCategories(ctx_, env->categories);
	dux4_sc = ctx_;
}

Dux4Storage::~Dux4Storage()
{
	dux4_sc = nullptr;
	delete ctx_;
}

void Dux4Storage::Place(const Object &object, const std::string &store, const std::string &book)
{
	Dux4Placements().Place(object.oc(), store, book);
}

struct dux4_zmod_priv *Dux4Selection(Task &task)
{
	return task.ctx()->bo != nullptr ? TaskOf(task.ctx(), "Dux4Selection")->dux4_priv : nullptr;
}

}  // namespace zt::host

struct dux4_storage_ctx *dux4_sc = nullptr;
// Persisted recognises an object by the address of this table; the name plays no part.
const struct obj_methods DUX4_methods_persisted = {"dux4 persisted"};

int GOV_Overloaded(void)
{
	return zt::host::gov_overloaded.load();
}

const struct dux4_cat *dux4_cat_lookup(const struct dux4_storage_ctx *sc, const char *name)
{
	ZAS_check_nonzero(sc);
	ZAS_check_nonzero(name);
	for (const struct dux4_cat &c : sc->cats)
		if (strcmp(c.path, name) == 0)
			return &c;
	return nullptr;
}

struct dux4_zmod_priv *dux4_zmod_get_priv(ZRT_CTX ctx)
{
	return zt::host::FetchRecord(ctx, &zt::host::Task::Core::dux4_priv,
				     {DUX4_ZMOD_PRIV_MAGIC, -1, 0}, "dux4_zmod_get_priv");
}

namespace {

const struct objcore *Persisted(const struct objcore *oc)
{
	ZAS_check_nonzero(oc);
	ZAS_assert_text(oc->stevedore != nullptr &&
			    oc->stevedore->methods == &DUX4_methods_persisted,
			"a persisted DUX4 object");
	return oc;
}

}  // namespace

const char *dux4_store_fullid(const struct objcore *oc)
{
	return zt::host::Dux4Placements().Store(Persisted(oc));
}

const char *dux4_book_fullid(const struct objcore *oc)
{
	return zt::host::Dux4Placements().Book(Persisted(oc));
}
