// Backends the host makes for modules from their descriptions, and their retirement: a
// deleted backend stays readable until every task that was alive at its deletion has
// ended, then it is freed, so a later use is a use after free that ASan reports.
#include <cstring>
#include <unordered_map>

#include "internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace zt::host {
namespace {

// A counter cluster: `used` bytes are taken by the clustered backends not yet freed.
#define ZSMW_CLUSTER_MAGIC 0x5C1D7E21u
}  // namespace
}  // namespace zt::host
// Makes directors from backend descriptions and keeps each one readable after deletion until the
// tasks that may hold it have ended. NewBackend builds a Made and enters it in the made map;
// ZRT_delete_backend only marks it and queues it in retiring, and ReapLocked later frees it. A
// cluster lends counter space to its backends and goes only when it has been destroyed and the
// last of them is freed. All of this state, with the descriptions and events tests read back, is
// shared under backend_mtx.
struct zsmw_cluster {
	unsigned magic;
	// Taken from clusters_made, so the first cluster is 1. Descriptions keep this number rather
	// than a pointer, so they can still be compared after the cluster is gone.
	uint64_t serial;
	unsigned size;
	unsigned used;
};
namespace zt::host {
namespace {

// Its director, backend and endpoint point at one another and at the strings in desc, so a Made is
// heap-allocated and must not be copied or moved.
struct Made {
	struct director dir;
	struct zsmw_cluster *cluster = nullptr;
	// What this backend took from the cluster at creation. SetBackendZsmNeed can change zsm_need
	// later, and the release must give back the same amount.
	unsigned cluster_bytes = 0;
	struct backend be;
	struct endpoint ep;
	MadeBackend desc;
	uint64_t retire_mark = 0;  // task serials up to this one held it when it was deleted
	bool deleted = false;
};

// Guards all the variables below. Record, Refuse and ReapLocked take no lock themselves and rely
// on the caller to hold it.
std::mutex backend_mtx;
// Deleted backends stay here until they are reaped, so a lookup must also test the deleted flag.
std::unordered_map<const struct director *, Made *> made;  // made and not yet freed
std::vector<Made *> retiring;                              // deleted and not yet freed
std::vector<MadeBackend> descriptions;
std::vector<BackendEvent> events;
// Zero refuses nothing, a positive n refuses the nth creation from now, and kRefuseAlways refuses
// each one until it is changed.
int refuse_nth = 0;
unsigned zsm_need = 400;
uint64_t clusters_made = 0;
int clusters_live = 0;

std::string Text(const char *s)
{
	return s == nullptr ? std::string() : std::string(s);
}

std::string AddressText(const struct suckaddr *sa)
{
	if (sa == nullptr)
		return {};
	char a[64], p[16];
	ZTCP_name(sa, a, sizeof a, p, sizeof p);
	return std::string(a) + ":" + p;
}

unsigned MadeHealthy(const struct director *dir, const struct busyobj *bo, double *changed)
{
	(void)bo;
	(void)changed;
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	return 1;
}

bool Refuse()
{
	if (refuse_nth == kRefuseAlways)
		return true;
	// With 2 set, the first call lowers it to 1 and passes, and the second lowers it to 0 and
	// refuses. The test for a positive value then keeps it at 0, so later calls pass.
	return refuse_nth > 0 && --refuse_nth == 0;
}

void Record(BackendEvent::Kind kind, const std::string &name)
{
	events.push_back({kind, name, ZTIM_mono()});
}

// Frees the deleted backends no live task can still hold; backend_mtx held.
void ReapLocked()
{
	if (retiring.empty())
		return;
	const uint64_t oldest = OldestLiveTaskSerial();
	for (auto it = retiring.begin(); it != retiring.end();) {
		Made *m = *it;
		// Serials up to the mark may still hold the backend, so equality is not enough: with a
		// mark of 7 it stays while task 7 is the oldest alive, and goes once the oldest is 8.
		if (oldest > m->retire_mark) {
			// Recorded before the delete below, because the name lives in the object being freed.
			Record(BackendEvent::kFreed, m->desc.zcl_name);
			if (m->cluster != nullptr) {
				m->cluster->used -= m->cluster_bytes;
				// A zero magic means ZRT_ZSM_Cluster_Destroy has already run and left the memory
				// to the last backend. A cluster not yet destroyed is kept even when empty, since
				// new backends may still join it.
				if (m->cluster->magic == 0 && m->cluster->used == 0)
					delete m->cluster;
			}
			// The map key is the address of a member of m, so the entry must go before m does.
			made.erase(&m->dir);
			m->dir.magic = 0;
			m->be.magic = 0;
			FreeConnPool(m->be.pool);
			delete m;
			it = retiring.erase(it);
		} else {
			++it;
		}
	}
}

}  // namespace

void SetBackendZsmNeed(unsigned need)
{
	ZAS_assert(need >= 1 && need <= 16384);
	std::lock_guard<std::mutex> g(backend_mtx);
	zsm_need = need;
}

int ZsmClustersMade()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	return static_cast<int>(clusters_made);
}

// Counts clusters not yet destroyed; one whose memory waits for retired backends is no longer
// included.
int LiveZsmClusters()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	return clusters_live;
}

void RefuseBackends(int nth)
{
	ZAS_assert(nth >= kRefuseAlways);
	std::lock_guard<std::mutex> g(backend_mtx);
	refuse_nth = nth;
}

std::vector<MadeBackend> MadeBackends()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	return descriptions;
}

std::vector<BackendEvent> BackendEvents()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	return events;
}

void ClearBackendRecords()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	descriptions.clear();
	events.clear();
}

// Includes deleted backends that are still waiting for tasks to end, so a test can see whether
// retirement has finished.
int LiveMadeBackends()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	return static_cast<int>(made.size());
}

const struct director *FindMadeBackend(const struct zcl *zcl, const char *name)
{
	std::lock_guard<std::mutex> g(backend_mtx);
	// The map has no order, so if two live backends of one ZCL share a name, either may be
	// returned.
	for (const auto &[dir, m] : made)
		if (!m->deleted && m->desc.zcl == zcl && m->desc.zcl_name == name)
			return dir;
	return nullptr;
}

void ReapBackends()
{
	std::lock_guard<std::mutex> g(backend_mtx);
	ReapLocked();
}

}  // namespace zt::host

using namespace zt::host;

namespace {

struct director *NewBackend(const struct zrt_ctx *ctx, struct zsmw_cluster *vc,
			    const struct zrt_backend *be, const char *service)
{
	ContextTask(ctx, service);
	ZAS_check_nonzero(ctx->zcl);
	ZAS_check_obj(be, ZRT_BACKEND_MAGIC);
	// A backend needs at least one of the two addresses; the other may be null and is then
	// described by an empty text.
	ZAS_assert(be->ipv4_suckaddr != nullptr || be->ipv6_suckaddr != nullptr);
	std::lock_guard<std::mutex> g(backend_mtx);
	const std::string name = Text(be->zcl_name);
	if (vc != nullptr) {
		ZAS_check_obj(vc, ZSMW_CLUSTER_MAGIC);
		// With a need of 400, a cluster of 1000 holds two backends (800); a third would reach 1200
		// and fails here. This runs before Refuse, so a full cluster fails the test even when the
		// creation would have been refused.
		ZAS_assert_text(vc->used + zsm_need <= vc->size,
				"a clustered backend finds room in its cluster");
	}
	// Refused before anything is allocated or charged to the cluster, so there is nothing to undo.
	if (Refuse()) {
		Record(BackendEvent::kRefused, name);
		return nullptr;
	}
	auto *m = new Made;
	if (vc != nullptr) {
		m->cluster = vc;
		m->cluster_bytes = zsm_need;
		vc->used += zsm_need;
		m->desc.cluster = vc->serial;
	}
	MadeBackend &d = m->desc;
	// The strings in desc are filled before the structs below borrow their c_str() pointers, and
	// must not change afterwards.
	d.zcl_name = name;
	d.ipv4_addr = Text(be->ipv4_addr);
	d.ipv6_addr = Text(be->ipv6_addr);
	d.hosthdr = Text(be->hosthdr);
	d.certificate = Text(be->certificate);
	d.ipv4_suckaddr = AddressText(be->ipv4_suckaddr);
	d.ipv6_suckaddr = AddressText(be->ipv6_suckaddr);
	d.connect_timeout = be->connect_timeout;
	d.first_byte_timeout = be->first_byte_timeout;
	d.between_bytes_timeout = be->between_bytes_timeout;
	d.last_byte_timeout = be->last_byte_timeout;
	d.backend_wait_timeout = be->backend_wait_timeout;
	d.max_connections = be->max_connections;
	d.proxy_header = be->proxy_header;
	d.sslflags = be->sslflags;
	d.backend_wait_limit = be->backend_wait_limit;
	d.dscp = be->dscp;
	if (be->probe != nullptr) {
		ZAS_check_obj(be->probe, ZRT_BACKEND_PROBE_MAGIC);
		// A probe without a URL is described as "(request)", which tells it apart from a backend
		// with no probe.
		d.probe_url = be->probe->url == nullptr ? "(request)" : be->probe->url;
	}
	d.zcl = ctx->zcl;

	memset(&m->ep, 0, sizeof m->ep);
	m->ep.magic = ENDPOINT_MAGIC;
	m->ep.ipv4_addr = d.ipv4_addr.c_str();
	m->ep.ipv6_addr = d.ipv6_addr.c_str();
	memset(&m->be, 0, sizeof m->be);
	m->be.magic = BACKEND_MAGIC;
	m->be.zcl_name = d.zcl_name.c_str();
	m->be.endpoint = &m->ep;
	m->be.hosthdr = d.hosthdr.c_str();
	m->be.sslflags = d.sslflags;
	m->be.director = &m->dir;
	m->be.pool = NewConnPool(d.zcl_name);
	memset(&m->dir, 0, sizeof m->dir);
	m->dir.magic = DIRECTOR_MAGIC;
	m->dir.name = "backend";
	m->dir.zcl_name = d.zcl_name.c_str();
	m->dir.healthy = MadeHealthy;
	m->dir.priv = &m->be;
	m->dir.admin_health = ZDI_AH_PROBE;

	made.emplace(&m->dir, m);
	// Stored as a copy, so MadeBackends still reports the backend after it has been freed.
	descriptions.push_back(d);
	Record(BackendEvent::kCreated, name);
	return &m->dir;
}

}  // namespace

extern "C" struct director *ZRT_new_backend(const struct zrt_ctx *ctx, const struct zrt_backend *be)
{
	return NewBackend(ctx, nullptr, be, "ZRT_new_backend");
}

extern "C" struct director *ZRT_new_backend_clustered(const struct zrt_ctx *ctx,
						      struct zsmw_cluster *vc,
						      const struct zrt_backend *be)
{
	ZAS_check_nonzero(vc);
	return NewBackend(ctx, vc, be, "ZRT_new_backend_clustered");
}

extern "C" unsigned ZRT_backend_zsm_need(const struct zrt_ctx *ctx)
{
	ContextTask(ctx, "ZRT_backend_zsm_need");
	std::lock_guard<std::mutex> g(backend_mtx);
	return zsm_need;
}

extern "C" struct zsmw_cluster *ZRT_ZSM_Cluster_New(const struct zrt_ctx *ctx, unsigned size)
{
	ContextTask(ctx, "ZRT_ZSM_Cluster_New");
	ZAS_assert(size > 0);
	std::lock_guard<std::mutex> g(backend_mtx);
	auto *vc = new zsmw_cluster{ZSMW_CLUSTER_MAGIC, ++clusters_made, size, 0};
	++clusters_live;
	return vc;
}

extern "C" void ZRT_ZSM_Cluster_Destroy(const struct zrt_ctx *ctx, struct zsmw_cluster **vc)
{
	ContextTask(ctx, "ZRT_ZSM_Cluster_Destroy");
	ZAS_check_nonzero(vc);
	std::lock_guard<std::mutex> g(backend_mtx);
	ZAS_check_obj(*vc, ZSMW_CLUSTER_MAGIC);
	// The check looks at every backend not yet freed: one in this cluster that has not been
	// deleted fails the assertion, while deleted ones may still be waiting.
	for (const auto &[dir, m] : made)
		ZAS_assert_text(m->cluster != *vc || m->deleted,
				"a counter cluster is destroyed after its backends are retired");
	// Retired backends still held by tasks keep their counters until they are freed;
	// the last of them frees the cluster.
	(*vc)->magic = 0;
	if ((*vc)->used == 0)
		delete *vc;
	// Lowered at destruction, whether or not the memory was freed just above.
	--clusters_live;
	*vc = nullptr;
}

extern "C" void ZRT_delete_backend(const struct zrt_ctx *ctx, const struct director *be)
{
	ContextTask(ctx, "ZRT_delete_backend");
	ZAS_check_nonzero(ctx->zcl);
	ZAS_check_obj(be, DIRECTOR_MAGIC);
	std::lock_guard<std::mutex> g(backend_mtx);
	auto it = made.find(be);
	// A second deletion fails here in both cases: before reaping the entry is flagged as deleted,
	// and after reaping it is no longer in the map.
	ZAS_assert_text(it != made.end() && !it->second->deleted,
			"a backend made and not yet deleted");
	Made *m = it->second;
	m->deleted = true;
	retiring.push_back(m);
	m->dir.admin_health = ZDI_AH_DELETED;
	// Any task started so far may have picked up the pointer, so the newest serial becomes the
	// mark. It must be set before ReapLocked compares it.
	m->retire_mark = NewestTaskSerial();
	Record(BackendEvent::kDeleted, m->desc.zcl_name);
	ReapLocked();
}
