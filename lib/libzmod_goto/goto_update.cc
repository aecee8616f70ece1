// A refresh applied: the domain's host resolved, and its backends made, kept, changed or
// retired to follow the answer; the backends' counters live in shared clusters.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "goto.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Brings a domain's backend list in line with a fresh answer. dns_srv_goto_resolve yields an
// answer and a status, and goto_update works from the two: it marks the backends the answer names
// as touched, makes the missing ones through CreateBackend, then sweeps the list and hands
// untouched ones to goto_retire_dir unless the configuration keeps them. The domain's mutex must
// be held on entry to the update and to a retirement; it is released around the host calls that
// create and delete a backend. Each backend holds one slot of a counter cluster, taken by
// grab_cluster and given back by release_cluster.
void AssertDomainLocked(const struct lock *mtx)
{
	ZAS_assert(Lck__Held(mtx));
	ZAS_assert(Lck__Owned(mtx));
}

// The result is null when the name does not parse as an address of the entry's type, and
// goto_update then skips the entry. Otherwise the caller owns the new address and has to free it
// or pass it on.
struct suckaddr *EntryAddress(const struct dns_entry *e)
{
	ZAS_assert_text(e->type == DNS_TYPE_A || e->type == DNS_TYPE_AAAA,
			"srv_entry->type == T_A || srv_entry->type == T_AAAA");
	union {
		struct sockaddr_in v4;
		struct sockaddr_in6 v6;
	} sa;
	memset(&sa, 0, sizeof sa);
	const bool v4 = e->type == DNS_TYPE_A;
	// The port sits at the same place in both.
	sa.v4.sin_family = v4 ? AF_INET : AF_INET6;
	// The entry keeps its port in network order already, so it is copied without htons.
	sa.v4.sin_port = e->port;
	if (inet_pton(sa.v4.sin_family, e->name,
		      v4 ? static_cast<void *>(&sa.v4.sin_addr) : &sa.v6.sin6_addr) != 1)
		return nullptr;
	struct suckaddr *zsa = ZSA_Malloc(&sa, v4 ? sizeof sa.v4 : sizeof sa.v6);
	ZAS_check_nonzero(zsa);
	return zsa;
}

struct goto_dir *FindBackend(struct goto_domain *dom, const struct suckaddr *zsa)
{
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom->dir, list)
	if (ZSA_Compare(d->zsa, zsa) == 0)
		return d;
	return nullptr;
}

void FreeDir(struct goto_dir *d)
{
	free(d->name);
	free(d->zsa);
	d->magic = 0;
	free(d);
}

// Makes the backend of one entry; false when the host refused it.
bool CreateBackend(ZRT_CTX ctx, struct goto_domain *dom, const struct dns_response *answer,
		   const struct dns_entry *e, struct suckaddr *zsa)
{
	// From here zsa belongs to this function: a created backend keeps it in d->zsa, and both the
	// unknown family and the refusal free it.
	struct goto_ctx *gctx = dom->gctx;
	const struct goto_config *cfg = &dom->cfg;
	struct zrt_backend desc;
	memset(&desc, 0, sizeof desc);
	desc.magic = ZRT_BACKEND_MAGIC;
	const int family = ZSA_Get_Proto(zsa);
	if (family == AF_INET) {
		desc.ipv4_addr = cfg->host;
		desc.ipv4_suckaddr = zsa;
	} else if (family == AF_INET6) {
		desc.ipv6_addr = cfg->host;
		desc.ipv6_suckaddr = zsa;
	} else {
		free(zsa);
		return true;
	}
	if (cfg->ttl_config != 0)
		dom->ttl = answer->ttl;
	char *name = nullptr;
	// The serial gives an address that is made again a different name: serial 10 with a configured
	// ttl of 10 yields "goto.0000000a." at the front and "(ttl:10.000000)" near the end.
	ZAS_assert_text(asprintf(&name, "goto.%08x.(%s).(%s://%s:%u).(ttl:%f)%s", gctx->serial++,
				 e->name, goto_scheme(cfg), cfg->host, ZSA_Port(zsa),
				 cfg->ttl_config,
				 cfg->extra_string != nullptr ? cfg->extra_string : "") >= 0,
			"asprintf");
	desc.zcl_name = name;
	desc.hosthdr = cfg->hosthdr != nullptr ? cfg->hosthdr : cfg->host;
	// Room for five digits, as in 65535, and the terminator.
	char port[6];
	snprintf(port, sizeof port, "%u", ntohs(e->port));
	desc.port = port;
	desc.connect_timeout = cfg->connect_timeout;
	desc.first_byte_timeout = cfg->first_byte_timeout;
	desc.between_bytes_timeout = cfg->between_bytes_timeout;
	desc.last_byte_timeout = cfg->last_byte_timeout;
	desc.probe = cfg->probe;
	desc.max_connections = cfg->max_connections;
	desc.sslflags = cfg->https;
	if (cfg->certificate != nullptr && *cfg->certificate != '\0' && cfg->https != 0)
		desc.certificate = cfg->certificate;

	auto *d = static_cast<struct goto_dir *>(calloc(1, sizeof(struct goto_dir)));
	ZAS_check_nonzero(d);
	d->magic = GOTO_DIR_MAGIC;
	d->name = name;
	d->zsa = zsa;
	// Marked from the start, or the sweep of the same update would take the new backend for one
	// the answer no longer names.
	d->touched = 1;
	d->cls = &gctx->cls;
	d->cl = grab_cluster(ctx, &gctx->cls);
	d->port = e->port;
	d->priority = e->priority;
	d->weight = e->weight;

	// d is not on the domain's list yet, so nobody walking the list can meet a half-made backend
	// while the lock is released.
	Lck_Unlock(dom->mtx);
	const struct director *be = ZRT_new_backend_clustered(ctx, d->cl->vc, &desc);
	Lck_Lock(dom->mtx);
	if (be == nullptr) {
		release_cluster(ctx, &gctx->cls, d->cl);
		FreeDir(d);
		goto_log(ctx, "%s", "update aborted");
		return false;
	}
	d->d = be;
	goto_log(ctx, "created backend %s with priority=%d and weight=%d", d->name, d->priority,
		 d->weight);
	// Tested before the insertion, which would make the list non-empty; the first backend of a
	// domain becomes its current one.
	if (TAILQ_EMPTY(&dom->dir))
		dom->current_dir = d;
	insert_dir(dom, d);
	return true;
}

// Said when a resolution or an update leaves addresses out at the bound.
void LogDropped(ZRT_CTX ctx, const char *host, size_t dropped)
{
	goto_log(ctx, "more than %u backends for \"%s\": %zu addresses dropped",
		 GOTO_DOMAIN_MAX_BACKENDS, host, dropped);
}

// With a ttl_config of 10 the result is false; with 0 it is true unless the domain is permanent.
// goto_update stops making backends for such a domain after the first one.
bool Transient(const struct goto_domain *dom)
{
	return !dom->permanent && !(dom->cfg.ttl_config > 0);
}

// Whether an untouched backend outlives an unsuccessful resolution.
bool KeepUntouched(const struct goto_config *cfg, int status)
{
	if (status == DNS_STATUS_OK)
		return false;
	// "onempty" keeps the backends after any unsuccessful status, while "onerror" still lets them
	// go when the status is DNS_STATUS_NOADDR.
	return strcmp(cfg->ignore_update, "onempty") == 0 ||
	       (strcmp(cfg->ignore_update, "onerror") == 0 && status != DNS_STATUS_NOADDR);
}

}  // namespace

struct dns_response *dns_srv_goto_resolve(ZRT_CTX ctx, struct goto_domain *dom,
					  enum dns_nsswitch_conf order, int *status)
{
	const struct goto_config *cfg = &dom->cfg;
	struct dns_response *answer =
	    dns_search(cfg->host, cfg->af, cfg->port, status, cfg->ttl_rule, order, cfg->port_rule,
		       cfg->ttl_config);
	switch (*status) {
	case DNS_STATUS_LOOKUP: goto_log(ctx, "couldn't resolve \"%s\"", cfg->host); break;
	case DNS_STATUS_PORT:
		goto_log(ctx, "couldn't resolve \"%s\": bad port (%s)", cfg->host, cfg->port);
		break;
	case DNS_STATUS_HOST: goto_log(ctx, "%s", "no host name to resolve"); break;
	case DNS_STATUS_NOADDR:
		goto_log(ctx, "couldn't resolve \"%s\": no valid addresses", cfg->host);
		break;
	default: break;
	}
	if (answer != nullptr && answer->dropped > 0)
		LogDropped(ctx, cfg->host, answer->dropped);
	return answer;
}

// With backends A and B and an answer naming B and C, B is touched, C is made already touched, and
// the sweep clears both marks and retires A. A null answer touches nothing, so KeepUntouched alone
// decides what stays.
void goto_update(ZRT_CTX ctx, struct goto_domain *dom, const struct dns_response *answer,
		 int status)
{
	ZAS_check_obj(dom, GOTO_DOMAIN_MAGIC);
	AssertDomainLocked(dom->mtx);
	const struct goto_config *cfg = &dom->cfg;
	bool refused = false;
	// SRV records times the addresses of their targets can name more backends than a
	// weighted pick counts in 16 bits. The room counts the backends this update may yet
	// retire too, since director callbacks see the list while the lock is released
	// around a creation; entries past it make none.
	size_t held = 0, dropped = 0;
	struct goto_dir *d, *next;
	TAILQ_FOREACH(d, &dom->dir, list)
	held++;
	for (size_t i = 0; answer != nullptr && i < answer->len; i++) {
		const struct dns_entry *e = &answer->entries[i];
		ZAS_check_obj(e, DNS_ENTRY_MAGIC);
		struct suckaddr *zsa = EntryAddress(e);
		if (zsa == nullptr)
			continue;
		// The check comes before the search for an existing backend, so a backend whose address
		// the ACL now rejects is not confirmed either and is left to the sweep.
		if (cfg->acl != nullptr) {
			ZAS_check_obj(cfg->acl, ZRT_ACL_MAGIC);
			if (!ZRT_acl_match(ctx, cfg->acl, zsa)) {
				goto_log(ctx, "rejected backend %s because of ACL", e->name);
				free(zsa);
				continue;
			}
		}
		d = FindBackend(dom, zsa);
		if (d != nullptr) {
			d->touched = 1;
			if (d->priority == e->priority && d->weight == e->weight) {
				goto_log(ctx, "revalidated backend %s", d->name);
			} else {
				d->weight = e->weight;
				// The list is sorted by priority, so a changed priority needs a new place; a
				// changed weight does not.
				if (d->priority != e->priority) {
					d->priority = e->priority;
					TAILQ_REMOVE(&dom->dir, d, list);
					insert_dir(dom, d);
				}
				goto_log(ctx, "updated backend %s withpriority=%d and weight=%d",
					 d->name, d->priority, d->weight);
			}
			// The backend found has its own copy of the address; this one served as the search
			// key.
			free(zsa);
			continue;
		}
		// After a refusal the later entries still confirm the backends they name, so
		// that those are not retired below; nothing more is made until the next
		// refresh.
		if (refused) {
			free(zsa);
			continue;
		}
		if (held >= GOTO_DOMAIN_MAX_BACKENDS) {
			dropped++;
			free(zsa);
			continue;
		}
		if (!CreateBackend(ctx, dom, answer, e, zsa)) {
			refused = true;
			continue;
		}
		held++;
		if (Transient(dom))
			break;
	}
	if (dropped > 0)
		LogDropped(ctx, cfg->host, dropped);

	bool uniform = true;
	uint16_t ref_priority = 0, ref_weight = 0;
	for (d = TAILQ_FIRST(&dom->dir); d != nullptr; d = next) {
		ZAS_check_obj(d, GOTO_DIR_MAGIC);
		// Read first, because d may be freed further down.
		next = TAILQ_NEXT(d, list);
		// When the head is retired, its successor is the head by the next round and sets the
		// reference values anew.
		if (d == TAILQ_FIRST(&dom->dir)) {
			ref_priority = d->priority;
			ref_weight = d->weight;
		} else if (d->priority != ref_priority || d->weight != ref_weight) {
			uniform = false;
		}
		if (d->touched) {
			d->touched = 0;
			continue;
		}
		if (KeepUntouched(cfg, status))
			continue;
		goto_retire_dir(ctx, dom, d);
	}
	// current_dir is used while all backends compared equal in priority and weight. It starts at
	// the first one if unset, and stays null for an empty list.
	if (!uniform)
		dom->current_dir = nullptr;
	else if (dom->current_dir == nullptr)
		dom->current_dir = TAILQ_FIRST(&dom->dir);

	dom->used = 0;
	dom->tod = ZTIM_real() + dom->ttl;
	// The lock is still held, so the state is DONE before a woken thread can take the mutex.
	if (dom->state == RESOLVING)
		ZAS_syscall_ok(pthread_cond_broadcast(&dom->cond));
	dom->state = DONE;
}

// The backend leaves the list before the lock is released, so others no longer find it there
// during the deletion. Its cluster slot is given back after the deletion, because the backend's
// counters live in it.
void goto_retire_dir(ZRT_CTX ctx, struct goto_domain *dom, struct goto_dir *d)
{
	AssertDomainLocked(dom->mtx);
	ZAS_check_obj(d, GOTO_DIR_MAGIC);
	ZAS_assert_text(d->cls == &dom->gctx->cls, "d->cls == &gctx->cls");
	if (dom->current_dir == d && goto_pick(dom) == d)
		dom->current_dir = nullptr;
	TAILQ_REMOVE(&dom->dir, d, list);
	Lck_Unlock(dom->mtx);
	ZRT_delete_backend(ctx, d->d);
	Lck_Lock(dom->mtx);
	release_cluster(ctx, d->cls, d->cl);
	FreeDir(d);
}

// A new backend goes behind those of equal priority: into 1, 1, 2 a further 1 is placed just
// before the 2, and a 3 goes to the tail.
void insert_dir(struct goto_domain *dom, struct goto_dir *dir)
{
	struct goto_dir *d;
	TAILQ_FOREACH(d, &dom->dir, list)
	if (d->priority > dir->priority)
		break;
	if (d != nullptr)
		TAILQ_INSERT_BEFORE(d, dir, list);
	else
		TAILQ_INSERT_TAIL(&dom->dir, dir, list);
	ZAS_assert(!TAILQ_EMPTY(&dom->dir));
}

// Slots are counted, not tracked singly: allocated goes up and is never lowered. If the cluster
// bytes were 1000 and a backend needed 300, total would be 3 and the cluster 900 bytes.
struct goto_cluster *grab_cluster(ZRT_CTX ctx, struct goto_cluster_head *cls)
{
	struct goto_cluster *cl;
	TAILQ_FOREACH(cl, cls, list)
	{
		ZAS_check_obj(cl, GOTO_CLUSTER_MAGIC);
		if (cl->allocated < cl->total) {
			cl->allocated++;
			return cl;
		}
	}
	const unsigned need = ZRT_backend_zsm_need(ctx);
	// The bounds rule out a division by zero and a cluster with no slot at all.
	ZAS_assert(need >= 1 && need <= GOTO_CLUSTER_BYTES);
	cl = static_cast<struct goto_cluster *>(calloc(1, sizeof(struct goto_cluster)));
	ZAS_check_nonzero(cl);
	cl->magic = GOTO_CLUSTER_MAGIC;
	cl->total = GOTO_CLUSTER_BYTES / need;
	cl->vc = ZRT_ZSM_Cluster_New(ctx, static_cast<unsigned>(cl->total * need));
	ZAS_check_nonzero(cl->vc);
	cl->allocated = 1;
	TAILQ_INSERT_TAIL(cls, cl, list);
	return cl;
}

void release_cluster(ZRT_CTX ctx, struct goto_cluster_head *cls, struct goto_cluster *cl)
{
	ZAS_check_obj(cl, GOTO_CLUSTER_MAGIC);
	cl->freed++;
	ZAS_assert(cl->freed <= cl->allocated && cl->allocated <= cl->total);
	// A cluster goes once all its slots have been both handed out and given back. With a total of
	// 3, two releases leave it on the list, where grab_cluster can still use a slot not yet handed
	// out.
	if (cl->freed < cl->total)
		return;
	ZRT_ZSM_Cluster_Destroy(ctx, &cl->vc);
	TAILQ_REMOVE(cls, cl, list);
	cl->magic = 0;
	free(cl);
}
