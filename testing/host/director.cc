// Directors the host fetches through: plain backends whose health a test sets, load
// balancers over them, and a fetch's calls of a director's operations.
#include <atomic>
#include <cstring>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

// Builds directors whose health a test controls, and walks them the way a fetch does. A Backend
// answers health calls from atomics in its State, and a LoadBalancer answers from its members and
// resolves to the first healthy one. Fetch::Resolve follows resolve callbacks until it reaches a
// director without one, which is the backend to use. The director structs point back into their
// State, so a Backend or LoadBalancer must outlive each use of its dir().
struct Backend::State {
	struct director dir;
	struct backend be;
	struct endpoint ep;
	std::string zcl_name;
	std::string ipv4, ipv6, port, path;
	// Atomic, like the two fields below, so that a test can change health while another thread is
	// asking for it.
	std::atomic<bool> healthy;
	std::atomic<double> changed;
	std::atomic<int> calls{0};
};

namespace {

unsigned BackendHealthy(const struct director *dir, const struct busyobj *bo, double *changed)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	if (bo != nullptr)
		ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	auto *st = static_cast<Backend::State *>(const_cast<void *>(dir->priv2));
	st->calls++;
	const double t = st->changed.load();
	// The time is only ever raised. A caller that passes one variable through several backends
	// ends up with the latest change: 5 and then 3 leaves 5.
	if (changed != nullptr && *changed < t)
		*changed = t;
	return st->healthy.load() ? 1u : 0u;
}

}  // namespace

Backend::Backend(const std::string &zcl_name, bool healthy, double changed) : state_(new State)
{
	State &st = *state_;
	st.zcl_name = zcl_name;
	st.healthy = healthy;
	st.changed = changed;
	memset(&st.be, 0, sizeof st.be);
	st.be.magic = BACKEND_MAGIC;
	st.be.zcl_name = st.zcl_name.c_str();
	st.be.director = &st.dir;
	st.be.pool = NewConnPool(zcl_name);
	memset(&st.dir, 0, sizeof st.dir);
	st.dir.magic = DIRECTOR_MAGIC;
	st.dir.name = "backend";
	st.dir.zcl_name = st.zcl_name.c_str();
	st.dir.healthy = BackendHealthy;
	st.dir.priv = &st.be;
	// priv carries the backend struct, so the State that BackendHealthy needs travels in priv2.
	st.dir.priv2 = &st;
	st.dir.admin_health = ZDI_AH_PROBE;
	st.dir.health_changed = changed;
}

Backend::~Backend()
{
	// With the magics cleared, a check of a stale director pointer no longer sees a valid object.
	state_->dir.magic = 0;
	state_->be.magic = 0;
	FreeConnPool(state_->be.pool);
}

const struct director *Backend::dir() const
{
	return &state_->dir;
}

void Backend::SetHealth(bool healthy, double changed)
{
	state_->healthy = healthy;
	state_->changed = changed;
}

namespace {

const char *TextOrNull(const std::string &s)
{
	// An empty text becomes a null pointer, which is how the endpoint shows a part that is not
	// set.
	return s.empty() ? nullptr : s.c_str();
}

}  // namespace

void Backend::SetEndpoint(const std::string &ipv4, const std::string &ipv6, const std::string &port,
			  const std::string &path, unsigned sslflags)
{
	State &st = *state_;
	// The texts are stored in the State first because the endpoint only borrows them. Calling this
	// again replaces the strings, so pointers read from the endpoint earlier are no longer good.
	st.ipv4 = ipv4;
	st.ipv6 = ipv6;
	st.port = port;
	st.path = path;
	memset(&st.ep, 0, sizeof st.ep);
	st.ep.magic = ENDPOINT_MAGIC;
	st.ep.ipv4_addr = TextOrNull(st.ipv4);
	st.ep.ipv6_addr = TextOrNull(st.ipv6);
	st.ep.port = TextOrNull(st.port);
	st.ep.path = TextOrNull(st.path);
	st.be.endpoint = &st.ep;
	st.be.sslflags = sslflags;
}

int Backend::HealthyCalls() const
{
	return state_->calls.load();
}

void Backend::ResetCalls()
{
	state_->calls = 0;
}

struct LoadBalancer::State {
	struct director dir;
	std::string zcl_name;
	// Borrowed pointers in order of preference; the members must outlive the load balancer.
	std::vector<const struct director *> members;
};

namespace {

const LoadBalancer::State *LbOf(const struct director *dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	return static_cast<const LoadBalancer::State *>(dir->priv);
}

bool MemberHealthy(const struct director *m, const struct busyobj *bo, double *changed)
{
	ZAS_check_obj(m, DIRECTOR_MAGIC);
	// A director without a health callback counts as healthy, as in ZRT_Healthy. Only the lowest
	// bit of the callback's answer is the verdict.
	return m->healthy == nullptr || (m->healthy(m, bo, changed) & 1u) != 0;
}

unsigned LbHealthy(const struct director *dir, const struct busyobj *bo, double *changed)
{
	unsigned any = 0;
	// The loop does not stop at the first healthy member, so that each one can raise the change
	// time.
	for (const struct director *m : LbOf(dir)->members)
		if (MemberHealthy(m, bo, changed))
			any = 1;
	return any;
}

const struct director *LbResolve(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)wrk;
	// The order of members decides: with the first sick and the next two healthy, the second is
	// returned. If none is healthy the result is null, which ends Fetch::Resolve with null.
	for (const struct director *m : LbOf(dir)->members)
		if (MemberHealthy(m, bo, nullptr))
			return m;
	return nullptr;
}

}  // namespace

LoadBalancer::LoadBalancer(const std::string &zcl_name,
			   std::vector<const struct director *> members)
    : state_(new State)
{
	State &st = *state_;
	st.zcl_name = zcl_name;
	st.members = std::move(members);
	memset(&st.dir, 0, sizeof st.dir);
	st.dir.magic = DIRECTOR_MAGIC;
	st.dir.name = "load_balancer";
	st.dir.zcl_name = st.zcl_name.c_str();
	st.dir.healthy = LbHealthy;
	st.dir.resolve = LbResolve;
	st.dir.priv = &st;
	st.dir.admin_health = ZDI_AH_HEALTHY;
}

LoadBalancer::~LoadBalancer()
{
	state_->dir.magic = 0;
}

const struct director *LoadBalancer::dir() const
{
	return &state_->dir;
}

const struct director *Fetch::Resolve(const struct director *dir)
{
	struct busyobj *bo = busyobj();
	// Records the director asked for, not the one that the loop ends on.
	bo->director_req = dir;
	// A director that resolves in a circle would loop forever in the host too; a test
	// that builds one is broken.
	for (int depth = 0; dir != nullptr; depth++) {
		ZAS_assert_text(depth < 64, "directors resolve in fewer than 64 steps");
		ZAS_check_obj(dir, DIRECTOR_MAGIC);
		if (dir->resolve == nullptr)
			return dir;
		// The result may itself have a resolve callback, as when a load balancer contains another,
		// so it goes round again.
		dir = dir->resolve(dir, worker(), bo);
	}
	return nullptr;
}

bool Fetch::Healthy(const struct director *dir, double *changed)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	// Unlike ZRT_Healthy, this insists on a health callback, since the test means to call it.
	ZAS_check_nonzero(dir->healthy);
	return (dir->healthy(dir, busyobj(), changed) & 1u) != 0;
}

extern "C" ZCL_BOOL ZRT_Healthy(ZRT_CTX ctx, ZCL_BACKEND be, double *changed)
{
	Task::Core *core = ContextTask(ctx, "ZRT_Healthy");
	(void)core;
	ZAS_check_obj(be, DIRECTOR_MAGIC);
	if (be->healthy == nullptr)
		return 1;
	return be->healthy(be, ctx->bo, changed) & 1u;
}

bool Fetch::FetchDuration(double now, enum be_fetch_stat_type_e type)
{
	const struct director *dir = busyobj()->stats_director;
	// Uses the busyobj's stats_director, which need not be the one Resolve returned. False tells
	// the test that no callback was run.
	if (dir == nullptr)
		return false;
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	if (dir->fetch_duration == nullptr)
		return false;
	dir->fetch_duration(dir, busyobj(), now, type);
	return true;
}

}  // namespace zt::host
