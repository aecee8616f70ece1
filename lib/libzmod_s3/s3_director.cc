/*
 * The S3 director: one dynamic backend per resolved address of a storage endpoint,
 * the process-wide cache of the last resolution of each endpoint, the resolver worker's
 * re-resolution with backends kept while their address stays, and the per-task choice
 * that signs the backend request.
 */
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "s3_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrbtree.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/ztim.h"
#include "zmod_s3_if.h"

namespace {

// Turns a storage endpoint name into backends and picks one for each request. Resolving gives an
// endpoint list, which is also copied into a shared tree with its own lock, and from that list a
// backend list is built with its entries in the same order. The director's rwlock guards the swap
// of both lists when the resolver replaces them. A task copies the backend pointers at its first
// choice and keeps to them through its retries; the request gets its Host header first and then
// its signature.
struct LeafTraits {
	static s3_endpoint_leaf &link(s3_endpoint_leaf *e) { return *e; }
	static int cmp(const s3_endpoint_leaf *a, const s3_endpoint_leaf *b)
	{
		// Ports compare as text and only break a tie between hosts, so for one host 443 sorts
		// before 80. That is enough here, as the tree is used for exact lookups.
		const int c = strcmp(a->host, b->host);
		return c != 0 ? c : strcmp(a->port, b->port);
	}
};
using EndpointTree = zrb::Tree<s3_endpoint_leaf, LeafTraits>;

/* Off-task contexts for the backend services: the magic and the program only. */
struct zrt_ctx bare_context(struct zcl *zcl)
{
	struct zrt_ctx c;
	memset(&c, 0, sizeof c);
	c.magic = ZRT_CTX_MAGIC;
	c.zcl = zcl;
	return c;
}

struct zmod_s3_director *director_of(const struct director *dir)
{
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	auto *s3 = static_cast<struct zmod_s3_director *>(dir->priv);
	ZAS_check_obj(s3, S3_DIRECTOR_MAGIC);
	return s3;
}

void dir_rdlock(struct zmod_s3_director *s3)
{
	ZAS_check_zero(pthread_rwlock_rdlock(&s3->rwlock));
}

void dir_wrlock(struct zmod_s3_director *s3)
{
	ZAS_check_zero(pthread_rwlock_wrlock(&s3->rwlock));
}

void dir_unlock(struct zmod_s3_director *s3)
{
	ZAS_check_zero(pthread_rwlock_unlock(&s3->rwlock));
}

/* ---- Endpoint lists ---- */

struct s3_endpoint_list *endpoint_list_new()
{
	auto *l =
	    static_cast<struct s3_endpoint_list *>(calloc(1, sizeof(struct s3_endpoint_list)));
	ZAS_check_nonzero(l);
	l->magic = S3_LIST_MAGIC;
	return l;
}

// The realloc may move the array, so a pointer into entries must not be held across an append. The
// address is cloned, which makes the list the owner of its own copy whatever the caller does with
// sa.
void endpoint_list_append(struct s3_endpoint_list *l, const struct suckaddr *sa)
{
	ZAS_check_obj(l, S3_LIST_MAGIC);
	auto *n = static_cast<struct s3_endpoint *>(
	    realloc(l->entries, (l->len + 1) * sizeof(struct s3_endpoint)));
	ZAS_check_nonzero(n);
	l->entries = n;
	struct s3_endpoint *ep = &n[l->len++];
	memset(ep, 0, sizeof *ep);
	ep->magic = S3_ENDPOINT_MAGIC;
	ep->sua = ZSA_Clone(sa);
	ZAS_check_nonzero(ep->sua);
	ZTCP_name(ep->sua, ep->addr_str, sizeof ep->addr_str, ep->port_str, sizeof ep->port_str);
}

struct s3_endpoint_list *endpoint_list_copy(const struct s3_endpoint_list *src)
{
	ZAS_check_obj(src, S3_LIST_MAGIC);
	struct s3_endpoint_list *l = endpoint_list_new();
	for (uint32_t i = 0; i < src->len; i++)
		endpoint_list_append(l, src->entries[i].sua);
	return l;
}

void endpoint_list_free(struct s3_endpoint_list **lp)
{
	struct s3_endpoint_list *l = *lp;
	*lp = nullptr;
	if (l == nullptr)
		return;
	ZAS_check_obj(l, S3_LIST_MAGIC);
	for (uint32_t i = 0; i < l->len; i++) {
		ZAS_check_obj(&l->entries[i], S3_ENDPOINT_MAGIC);
		free(l->entries[i].sua);
	}
	free(l->entries);
	l->magic = 0;
	free(l);
}

/* ---- The endpoint cache ---- */

void leaf_free(struct s3_endpoint_leaf *leaf)
{
	ZAS_check_obj(leaf, S3_ENDPOINT_LEAF_MAGIC);
	free(leaf->host);
	free(leaf->port);
	endpoint_list_free(&leaf->ep_list);
	leaf->magic = 0;
	free(leaf);
}

struct s3_global *global_of()
{
	ZAS_check_obj(s3_global_state, S3_GLOBAL_MAGIC);
	return s3_global_state;
}

void s3_endpoint_tree_insert(const char *host, const char *port,
			     const struct s3_endpoint_list *ep_list)
{
	// The leaf is filled, with its own copies of the names and the list, before the lock is taken,
	// which keeps the locked part down to tree work. The caller still owns ep_list afterwards.
	auto *leaf =
	    static_cast<struct s3_endpoint_leaf *>(calloc(1, sizeof(struct s3_endpoint_leaf)));
	ZAS_check_nonzero(leaf);
	leaf->magic = S3_ENDPOINT_LEAF_MAGIC;
	leaf->host = s3_dup_or_die(host);
	leaf->port = s3_dup_or_die(port);
	leaf->ep_list = endpoint_list_copy(ep_list);
	struct s3_global *g = global_of();
	ZAS_check_zero(pthread_rwlock_wrlock(&g->rwlock));
	struct s3_endpoint_leaf *old = EndpointTree::find(g->s3_endpoint_tree, leaf);
	// A leaf with the same host and port is unlinked first, so the tree holds one leaf per key.
	// The count grows only for a new key: resolving one endpoint twice from an empty tree leaves
	// n_leaf at 1.
	if (old != nullptr)
		EndpointTree::remove(g->s3_endpoint_tree, old);
	else
		g->n_leaf++;
	EndpointTree::insert(g->s3_endpoint_tree, leaf);
	ZAS_check_zero(pthread_rwlock_unlock(&g->rwlock));
	if (old != nullptr)
		leaf_free(old);
}

/* A copy of the cached list of host and port, or NULL. */
struct s3_endpoint_list *s3_endpoint_tree_find(const char *host, const char *port)
{
	struct s3_endpoint_leaf key;
	memset(&key, 0, sizeof key);
	key.host = const_cast<char *>(host);
	key.port = const_cast<char *>(port);
	struct s3_global *g = global_of();
	ZAS_check_zero(pthread_rwlock_rdlock(&g->rwlock));
	const struct s3_endpoint_leaf *leaf = EndpointTree::find(g->s3_endpoint_tree, &key);
	// Copied while the read lock is held, because an insert for the same key unlinks the leaf
	// under the write lock and then frees it.
	struct s3_endpoint_list *copy =
	    leaf != nullptr ? endpoint_list_copy(leaf->ep_list) : nullptr;
	ZAS_check_zero(pthread_rwlock_unlock(&g->rwlock));
	return copy;
}

/* ---- Resolution ---- */

int s3_resolved_cb(void *priv, const struct suckaddr *sa)
{
	auto *l = static_cast<struct s3_endpoint_list *>(priv);
	ZAS_check_obj(l, S3_LIST_MAGIC);
	for (uint32_t i = 0; i < l->len; i++)
		if (ZSA_Compare_IP(l->entries[i].sua, sa) == 0)
			return 0;
	endpoint_list_append(l, sa);
	return 0;
}

/* The endpoint's addresses, without repeated IPs; NULL when there are none. */
struct s3_endpoint_list *s3_endpoint_list_resolve(const struct zmod_s3_director *s3)
{
	struct s3_endpoint_list *l = endpoint_list_new();
	const char *err = nullptr;
	if (ZSS_resolver(s3->host, s3->port, s3_resolved_cb, l, &err) < 0) {
		ZSL(SLT_ZCL_Error, 0, "zmod_s3: Error, Failed to resolve %s (%s)", s3->host,
		    err != nullptr ? err : "");
		endpoint_list_free(&l);
		return nullptr;
	}
	ZSL(SLT_ZCL_Log, 0, "zmod_s3: %s resolved to %d endpoints", s3->host,
	    static_cast<int>(l->len));
	// An empty answer counts as a failure: callers get either null or a list with at least one
	// entry, which s3_backend_list_create asserts. Returning here also keeps the cached list of an
	// earlier resolution from being replaced by an empty one.
	if (l->len == 0) {
		endpoint_list_free(&l);
		return nullptr;
	}
	s3_endpoint_tree_insert(s3->host, s3->port, l);
	return l;
}

/* ---- Backend lists ---- */

struct s3_backend_list *backend_list_new(uint32_t len)
{
	// Entries start zeroed and len stays 0. The caller sets len once the entries are filled, since
	// backend_list_free checks the magic of each entry below len.
	auto *l = static_cast<struct s3_backend_list *>(calloc(1, sizeof(struct s3_backend_list)));
	ZAS_check_nonzero(l);
	l->magic = S3_LIST_MAGIC;
	l->entries = static_cast<struct s3_backend *>(calloc(len, sizeof(struct s3_backend)));
	ZAS_check_nonzero(l->entries);
	return l;
}

/* Frees the list, deleting the backends it still owns. */
void backend_list_free(struct zmod_s3_director *s3, struct s3_backend_list **lp)
{
	struct s3_backend_list *l = *lp;
	*lp = nullptr;
	if (l == nullptr)
		return;
	ZAS_check_obj(l, S3_LIST_MAGIC);
	const struct zrt_ctx ctx = bare_context(s3->zcl);
	for (uint32_t i = 0; i < l->len; i++) {
		struct s3_backend *b = &l->entries[i];
		ZAS_check_obj(b, S3_BACKEND_MAGIC);
		// A marked entry has handed its backend to another list, so deleting it here would pull it
		// from under the new owner.
		if (!b->reused)
			ZRT_delete_backend(&ctx, b->be);
		b->magic = 0;
	}
	free(l->entries);
	l->magic = 0;
	free(l);
}

const struct director *backend_create(struct zmod_s3_director *s3, const struct s3_endpoint *ep)
{
	char *name = nullptr;
	ZAS_check_nonzero(
	    asprintf(&name, "s3.%s.(%s:%s)", s3->dir->zcl_name, ep->addr_str, ep->port_str) >= 0);
	struct zrt_backend desc;
	memset(&desc, 0, sizeof desc);
	desc.magic = ZRT_BACKEND_MAGIC;
	desc.zcl_name = name;
	switch (ZSA_Get_Proto(ep->sua)) {
	case AF_INET:
		desc.ipv4_addr = ep->addr_str;
		desc.ipv4_suckaddr = ep->sua;
		break;
	case AF_INET6:
		desc.ipv6_addr = ep->addr_str;
		desc.ipv6_suckaddr = ep->sua;
		break;
	default: ZAS_wrong("Unsupported address family");
	}
	desc.hosthdr = s3->host;
	// TLS follows the https scheme or the port: an endpoint given without a scheme but with port
	// 443 also gets it.
	if (s3->tls || strcmp(ep->port_str, "443") == 0)
		desc.sslflags = ZRT_BACKEND_SSL;
	const struct zrt_ctx ctx = bare_context(s3->zcl);
	const struct director *be = ZRT_new_backend(&ctx, &desc);
	if (be != nullptr)
		ZSL(SLT_ZCL_Log, 0, "zmod_s3: Created backend %s", name);
	free(name);
	return be;
}

/*
 * One backend per endpoint, in order. With `reuse`, a backend of the current list whose
 * endpoint has the same address and port is taken over instead of made anew. When the
 * host refuses a backend, what this attempt made is deleted and the current list is
 * left exactly as it was (its backends unmarked), so both lists stay sound.
 */
struct s3_backend_list *s3_backend_list_create(struct zmod_s3_director *s3,
					       const struct s3_endpoint_list *ep_list, bool reuse)
{
	ZAS_check_obj(ep_list, S3_LIST_MAGIC);
	ZAS_assert(ep_list->len > 0);
	struct s3_backend_list *cur = reuse ? s3->be_list : nullptr;
	const struct s3_endpoint_list *cur_ep = reuse ? s3->ep_list : nullptr;
	struct s3_backend_list *l = backend_list_new(ep_list->len);
	/* Which current entry each new one took over; UINT32_MAX for one made here. */
	auto *taken = static_cast<uint32_t *>(malloc(ep_list->len * sizeof(uint32_t)));
	ZAS_check_nonzero(taken);
	bool refused = false;
	for (uint32_t i = 0; i < ep_list->len; i++) {
		const struct s3_endpoint *ep = &ep_list->entries[i];
		ZAS_check_obj(ep, S3_ENDPOINT_MAGIC);
		struct s3_backend *b = &l->entries[i];
		b->magic = S3_BACKEND_MAGIC;
		taken[i] = UINT32_MAX;
		if (cur != nullptr && cur_ep != nullptr) {
			// Entry j of the endpoint list describes backend j, so both are walked with one index.
			// Skipping entries already marked keeps one backend from being handed to two new
			// entries.
			for (uint32_t j = 0; j < cur_ep->len && j < cur->len; j++) {
				if (cur->entries[j].reused ||
				    ZSA_Compare(cur_ep->entries[j].sua, ep->sua) != 0)
					continue;
				b->be = cur->entries[j].be;
				// The mark moves ownership to the new list, so this backend survives when the old
				// list is freed. With old addresses A and B and new ones B and C, B is taken over,
				// C is created, and A alone is deleted with the old list.
				cur->entries[j].reused = 1;
				taken[i] = j;
				ZSL(SLT_ZCL_Log, 0, "zmod_s3: Reused backend %s", b->be->zcl_name);
				break;
			}
		}
		if (b->be != nullptr)
			continue;
		b->be = backend_create(s3, ep);
		if (b->be == nullptr) {
			ZSL(SLT_ZCL_Error, 0, "zmod_s3: Error, %s", "Failed to create backend");
			// Cuts the list before the refused entry, whose be is null. With three endpoints and a
			// refusal at index 2, len becomes 2 and the cleanup below visits entries 0 and 1.
			l->len = i;
			refused = true;
			break;
		}
	}
	if (!refused) {
		l->len = ep_list->len;
		free(taken);
		return l;
	}
	for (uint32_t i = 0; i < l->len; i++) {
		if (taken[i] == UINT32_MAX)
			continue;
		// Ownership goes back: the current entry is unmarked and the new one marked, so
		// backend_list_free deletes just the backends created in this attempt.
		cur->entries[taken[i]].reused = 0;
		l->entries[i].reused = 1;
	}
	free(taken);
	backend_list_free(s3, &l);
	return nullptr;
}

/* ---- Per-task choice ---- */

void s3_task_free(void *priv)
{
	auto *t = static_cast<struct s3_task *>(priv);
	ZAS_check_obj(t, S3_TASK_MAGIC);
	free(t->be_list);
	t->be_list = nullptr;
	t->magic = 0;
}

/* The task's copy of the backends, taken at its first choice; NULL when the task fails. */
struct s3_task *task_of(struct zmod_s3_director *s3, ZRT_CTX ctx)
{
	struct zmod_priv *slot = ZRT_priv_task(ctx, s3->dir);
	if (slot == nullptr) {
		ZRT_fail(ctx, "zmod_s3: Error, failed to get priv_task");
		return nullptr;
	}
	if (slot->priv != nullptr) {
		auto *t = static_cast<struct s3_task *>(slot->priv);
		ZAS_check_obj(t, S3_TASK_MAGIC);
		return t;
	}
	auto *t = static_cast<struct s3_task *>(WS_Alloc(ctx->bo->ws, sizeof(struct s3_task)));
	if (t == nullptr) {
		ZRT_fail(ctx, "zmod_s3: Error, failed to allocate task on workspace");
		return nullptr;
	}
	memset(t, 0, sizeof *t);
	t->magic = S3_TASK_MAGIC;
	t->pos = static_cast<uint32_t>(ZRND_RandomTestable());
	// The lock covers only the copying. A later swap by the resolver changes the director's list
	// but not this task's order or length, so retries step through one fixed list.
	dir_rdlock(s3);
	const struct s3_backend_list *bl = s3->be_list;
	if (bl != nullptr && bl->len > 0) {
		t->be_list = static_cast<const struct director **>(
		    malloc(bl->len * sizeof(const struct director *)));
		ZAS_check_nonzero(t->be_list);
		for (uint32_t i = 0; i < bl->len; i++)
			t->be_list[i] = bl->entries[i].be;
		t->len = bl->len;
	}
	dir_unlock(s3);
	slot->priv = t;
	slot->free = s3_task_free;
	return t;
}

bool has_credentials(struct s3_signing_fields *sf)
{
	sf_rdlock(sf);
	// Signing needs both the key and its id; with either one empty the request goes out unsigned.
	const bool has = !s3_empty(sf->key) && !s3_empty(sf->key_id);
	sf_unlock(sf);
	return has;
}

void log_no_backends()
{
	ZSL(SLT_ZCL_Log, 0, "zmod_s3: %s", "Director contains no backends");
}

const struct director *s3_resolve(const struct director *dir, struct worker *wrk,
				  struct busyobj *bo)
{
	(void)wrk;
	struct zmod_s3_director *s3 = director_of(dir);
	// Without a busy object there is no request to sign and no task to remember a choice, so each
	// such call draws a backend at random.
	if (bo == nullptr) {
		const struct director *be = nullptr;
		dir_rdlock(s3);
		if (s3->be_list != nullptr && s3->be_list->len > 0) {
			const uint32_t r = static_cast<uint32_t>(ZRND_RandomTestable());
			be = s3->be_list->entries[r % s3->be_list->len].be;
		}
		dir_unlock(s3);
		if (be == nullptr)
			log_no_backends();
		return be;
	}
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	struct zrt_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = ZRT_CTX_MAGIC;
	ctx.zcl = bo->zcl;
	ctx.ws = bo->ws;
	ctx.zsl = bo->zsl;
	ctx.bo = bo;
	ctx.http_bereq = bo->bereq;
	ctx.http_beresp = bo->beresp;
	ctx.now = ZTIM_real();
	const struct s3_task *t = task_of(s3, &ctx);
	if (t == nullptr)
		return nullptr;
	if (t->len == 0) {
		log_no_backends();
		return nullptr;
	}
	// Each retry moves on by one backend. With 3 backends and pos 7, the first try takes index 1,
	// the first retry 2 and the second 0.
	const struct director *be = t->be_list[(bo->retries + t->pos) % t->len];
	// Must come before signing, as a version 4 signature covers the Host header. A value set later
	// would no longer agree with it.
	http_ForceHeader(bo->bereq, H_Host, s3->host);
	if (has_credentials(&s3->sf)) {
		const char *err = sign_s3v4(&ctx, &s3->sf, ctx.now);
		// A request that could not be signed gets no backend rather than going out unsigned.
		if (err != nullptr) {
			ZSL(SLT_ZCL_Error, 0, "zmod_s3: Error, %s", err);
			return nullptr;
		}
	}
	return be;
}

unsigned s3_healthy(const struct director *dir, const struct busyobj *bo, double *changed)
{
	(void)bo;
	struct zmod_s3_director *s3 = director_of(dir);
	if (changed != nullptr)
		*changed = 0;
	dir_rdlock(s3);
	const bool healthy = s3->be_list != nullptr && s3->be_list->len > 0;
	dir_unlock(s3);
	return healthy ? 1 : 0;
}

struct zmod_s3_director *s3_of(struct zmod_s3_director *s3)
{
	ZAS_check_obj(s3, S3_DIRECTOR_MAGIC);
	return s3;
}

}  // namespace

// The scheme sets tls and the default port, and a port written after the last colon replaces that
// default. For the scheme https and the rest store:9000 this gives host store, port 9000 and tls
// true. A text without a scheme is plain and defaults to 80. The caller owns both strings.
void s3_endpoint_parse(const char *endpoint, struct s3_endpoint_parts *out)
{
	const char *rest = endpoint;
	const char *port = "80";
	out->tls = false;
	if (strncasecmp(rest, "http://", 7) == 0) {
		rest += 7;
	} else if (strncasecmp(rest, "https://", 8) == 0) {
		rest += 8;
		port = "443";
		out->tls = true;
	}
	const char *colon = strrchr(rest, ':');
	if (colon != nullptr) {
		out->host = strndup(rest, static_cast<size_t>(colon - rest));
		out->port = s3_dup_or_die(colon + 1);
	} else {
		out->host = s3_dup_or_die(rest);
		out->port = s3_dup_or_die(port);
	}
	ZAS_check_nonzero(out->host);
}

void s3_endpoint_tree_free(struct s3_global *g)
{
	ZAS_check_obj(g, S3_GLOBAL_MAGIC);
	// Takes the root until the tree is empty, so no iterator has to survive a removal. No lock is
	// taken, so the caller must make sure nothing else uses the tree.
	while (g->s3_endpoint_tree != nullptr) {
		struct s3_endpoint_leaf *leaf = g->s3_endpoint_tree;
		EndpointTree::remove(g->s3_endpoint_tree, leaf);
		leaf_free(leaf);
		ZAS_assert(g->n_leaf > 0);
		g->n_leaf--;
	}
}

void s3_resolve_handler(struct s3_thread *thr)
{
	ZAS_check_obj(thr, S3_THREAD_MAGIC);
	struct s3_zcl *zcl = thr->zcl;
	ZAS_check_obj(zcl, S3_ZCL_MAGIC);
	for (uint32_t i = 0; i < zcl->s3_ptr_list.len && thr->run.load(); i++) {
		auto *s3 =
		    s3_of(static_cast<struct zmod_s3_director *>(zcl->s3_ptr_list.entries[i]));
		struct s3_endpoint_list *ep = s3_endpoint_list_resolve(s3);
		if (ep == nullptr)
			return;
		struct s3_backend_list *bl = s3_backend_list_create(s3, ep, true);
		if (bl == nullptr) {
			endpoint_list_free(&ep);
			return;
		}
		// Lookup and backend creation are done by now, so the write lock is held only for the
		// pointer swap. Both lists change under one lock because their entries correspond by
		// index.
		dir_wrlock(s3);
		struct s3_endpoint_list *old_ep = s3->ep_list;
		struct s3_backend_list *old_bl = s3->be_list;
		s3->ep_list = ep;
		s3->be_list = bl;
		dir_unlock(s3);
		// Freed after the unlock: readers now see the new lists, and entries marked as reused keep
		// their backends.
		endpoint_list_free(&old_ep);
		backend_list_free(s3, &old_bl);
	}
}

void zmod_director__init(ZRT_CTX ctx, struct zmod_s3_director **sp, const char *name,
			 struct zmod_priv *priv, ZCL_STRING bucket, ZCL_STRING region,
			 ZCL_STRING endpoint)
{
	ZAS_check_nonzero(sp);
	ZAS_assert(*sp == nullptr);
	struct s3_zcl *zcl = s3_zcl_of(priv);
	// The three checks come before the allocation, so on these failures *sp stays null.
	if (s3_empty(bucket)) {
		ZRT_fail(ctx, "zmod_s3: Error, bucket name was empty");
		return;
	}
	if (s3_empty(region)) {
		ZRT_fail(ctx, "zmod_s3: Error, region name was empty");
		return;
	}
	if (s3_empty(endpoint)) {
		ZRT_fail(ctx, "zmod_s3: Error, endpoint name was empty");
		return;
	}
	auto *s3 =
	    static_cast<struct zmod_s3_director *>(calloc(1, sizeof(struct zmod_s3_director)));
	ZAS_check_nonzero(s3);
	s3->magic = S3_DIRECTOR_MAGIC;
	s3->dir = static_cast<struct director *>(calloc(1, sizeof(struct director)));
	ZAS_check_nonzero(s3->dir);
	s3->dir->magic = DIRECTOR_MAGIC;
	s3->dir->name = "s3";
	s3->dir->zcl_name = s3_dup_or_die(name);
	s3->dir->healthy = s3_healthy;
	s3->dir->resolve = s3_resolve;
	s3->dir->priv = s3;
	s3->dir->admin_health = ZDI_AH_HEALTHY;
	ZAS_check_zero(pthread_rwlock_init(&s3->rwlock, nullptr));
	s3->zcl = ctx->zcl;
	s3->bucket = s3_dup_or_die(bucket);
	signerfields_init(&s3->sf);
	s3->sf.region = s3_dup_or_die(region);
	struct s3_endpoint_parts parts;
	s3_endpoint_parse(endpoint, &parts);
	s3->host = parts.host;
	s3->port = parts.port;
	s3->tls = parts.tls ? 1 : 0;
	*sp = s3;

	// The object is already stored in *sp, so the failure returns below leave a director with null
	// lists that zmod_director__fini can release. The cache is asked only when the live lookup
	// gives nothing, letting a new program start with the last addresses known for this host and
	// port.
	struct s3_endpoint_list *ep = s3_endpoint_list_resolve(s3);
	if (ep == nullptr)
		ep = s3_endpoint_tree_find(s3->host, s3->port);
	if (ep == nullptr) {
		ZRT_fail(
		    ctx,
		    "zmod_s3: No endpoints resolved or found in cache, failing ZCL initialization");
		return;
	}
	struct s3_backend_list *bl = s3_backend_list_create(s3, ep, false);
	if (bl == nullptr) {
		endpoint_list_free(&ep);
		ZRT_fail(ctx, "zmod_s3: Error, Failed to create backend");
		return;
	}
	s3->ep_list = ep;
	s3->be_list = bl;
	// Joins the lists last, when endpoints and backends are both in place, since
	// s3_resolve_handler walks s3_ptr_list and works on each director it finds there.
	s3_ptr_list_append(&zcl->s3_ptr_list, s3);
	s3_ptr_list_append(&zcl->sf_ptr_list, &s3->sf);
}

void zmod_director__fini(struct zmod_s3_director **sp)
{
	ZAS_check_nonzero(sp);
	struct zmod_s3_director *s3 = *sp;
	*sp = nullptr;
	if (s3 == nullptr)
		return;
	s3_of(s3);
	endpoint_list_free(&s3->ep_list);
	// Needs s3->zcl to delete the backends, so it runs before the director is freed. After a
	// failed init both lists are null and the two calls do nothing.
	backend_list_free(s3, &s3->be_list);
	free(s3->bucket);
	free(s3->host);
	free(s3->port);
	free(const_cast<char *>(s3->dir->zcl_name));
	signerfields_fini(&s3->sf);
	ZAS_check_zero(pthread_rwlock_destroy(&s3->rwlock));
	s3->dir->magic = 0;
	free(s3->dir);
	s3->magic = 0;
	free(s3);
}

ZCL_BACKEND zmod_director_backend(ZRT_CTX ctx, struct zmod_s3_director *s3)
{
	(void)ctx;
	return s3_of(s3)->dir;
}

void zmod_director_set_iam_role(ZRT_CTX ctx, struct zmod_s3_director *s3,
				struct zmod_director_set_iam_role_arg *arg)
{
	ZAS_check_nonzero(arg);
	s3_set_iam_role(ctx, &s3_of(s3)->sf, arg->valid_role ? arg->role : nullptr);
}

void zmod_director_set_access_key(ZRT_CTX ctx, struct zmod_s3_director *s3, ZCL_STRING key,
				  ZCL_STRING key_id)
{
	sf_set_access_key(ctx, &s3_of(s3)->sf, key, key_id);
}

void zmod_director_set_service(ZRT_CTX ctx, struct zmod_s3_director *s3, ZCL_STRING service)
{
	sf_set_text(ctx, &s3_of(s3)->sf.service, service, "set_service: service");
}

void zmod_director_set_provider(ZRT_CTX ctx, struct zmod_s3_director *s3, ZCL_ENUM provider)
{
	(void)ctx;
	sf_set_provider(&s3_of(s3)->sf, provider);
}

void zmod_director_set_signed_headers(ZRT_CTX ctx, struct zmod_s3_director *s3, ZCL_STRING regex)
{
	sf_set_signed_headers(ctx, &s3_of(s3)->sf, regex);
}

ZCL_BOOL zmod_director_verify(ZRT_CTX ctx, struct zmod_s3_director *s3, ZCL_DURATION clock_skew)
{
	struct s3_signing_fields *sf = &s3_of(s3)->sf;
	if (!s3_in_recv(ctx))
		return 0;
	// A null error text means the signature was accepted; any other text is logged and turns into
	// false.
	const char *err = verify_s3v4(ctx, nullptr, clock_skew, sf);
	if (err != nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "zmod_s3: Error, director.verify: %s", err);
		return 0;
	}
	return 1;
}
