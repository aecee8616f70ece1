// The refresh machinery: a heap of armed groups by due time, a dispatcher thread that
// moves due groups to the work queue, and workers that resolve them without the library
// lock and apply the answer as an update pass under it.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "adns_ctx.h"
#include "host/thr.h"
#include "host/zcl.h"
#include "host/zsa.h"
#include "host/zsl.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Seconds a worker waits for the temperature lock before it looks at run_count again.
constexpr double kTemperatureAttempt = 0.01;
// Whole seconds, added to tv_sec, that a stop waits for the dispatcher before logging that it is
// late.
constexpr int kJoinPatience = 10;

struct adns_expbin *Heap(struct adns_ctx *ctx)
{
	ZAS_check_obj(ctx->expbin, ADNS_EXPBIN_MAGIC);
	return ctx->expbin;
}

// Growing clears the new slots; when shrinking, the loop does nothing, since bin->cap is already
// above cap. The caller must make sure that num still fits.
void Resize(struct adns_expbin *bin, uint32_t cap)
{
	auto **tags = static_cast<struct adns_tag **>(realloc(bin->tag, cap * sizeof *bin->tag));
	ZAS_check_nonzero(tags);
	for (uint32_t i = bin->cap; i < cap; i++)
		tags[i] = nullptr;
	bin->tag = tags;
	bin->cap = cap;
}

// A group doesn't record its slot, so nothing else needs updating here; the price is the linear
// search in Reposition.
void Swap(struct adns_expbin *bin, uint32_t a, uint32_t b)
{
	struct adns_tag *t = bin->tag[a];
	bin->tag[a] = bin->tag[b];
	bin->tag[b] = t;
}

// Moves slot n towards the root while it is due strictly before its parent, and returns where it
// ends. Equal due times stay put. Slot 5, for example, is compared with slot 2, then with slot 0.
// A result of 0 means the group is now the earliest.
uint32_t SiftUp(struct adns_expbin *bin, uint32_t n)
{
	while (n > 0) {
		const uint32_t parent = (n - 1) / 2;
		if (!(bin->tag[n]->tod < bin->tag[parent]->tod))
			break;
		Swap(bin, n, parent);
		n = parent;
	}
	return n;
}

// The slot among i and its children with the smallest due time; i wins ties, then the
// left child.
uint32_t adns_node_min(const struct adns_expbin *bin, uint32_t i)
{
	uint32_t min = i;
	for (uint32_t c : {2 * i + 1, 2 * i + 2})
		if (c < bin->num && bin->tag[c]->tod < bin->tag[min]->tod)
			min = c;
	return min;
}

// Swaps slot i with its earliest child until neither child is due before it, and returns the final
// slot.
uint32_t SiftDown(struct adns_expbin *bin, uint32_t i)
{
	for (;;) {
		const uint32_t min = adns_node_min(bin, i);
		if (min == i)
			return i;
		Swap(bin, i, min);
		i = min;
	}
}

// Only places the group: the caller has already set tod, taken the heap's reference and set armed,
// as adns_exp_arm_locked does.
void adns_exp_put(struct adns_ctx *ctx, struct adns_tag *tag)
{
	struct adns_expbin *bin = Heap(ctx);
	bin->num++;
	// Growing as soon as num reaches cap keeps a slot spare: the 16th group doubles a heap of 16
	// to 32.
	if (bin->num == bin->cap)
		Resize(bin, bin->cap * 2);
	bin->tag[bin->num - 1] = tag;
	// The dispatcher sleeps until the due time of the old root, so a new root has to wake it or it
	// would be served late.
	if (SiftUp(bin, bin->num - 1) == 0)
		ZAS_syscall_ok(pthread_cond_signal(&ctx->mgr_cond));
}

// Removes the earliest group. The heap's reference passes to the caller, who has to release it.
struct adns_tag *adns_exp_pop(struct adns_ctx *ctx)
{
	struct adns_expbin *bin = Heap(ctx);
	ZAS_assert_text(bin->num > 0, "(expbin->num) > 0");
	struct adns_tag *top = bin->tag[0];
	// The last group fills the root and then sinks to its place. With a single group this is a
	// self-assignment, and the next line clears the slot.
	bin->tag[0] = bin->tag[bin->num - 1];
	bin->tag[bin->num - 1] = nullptr;
	bin->num--;
	if (bin->num > 0)
		SiftDown(bin, 0);
	// Halving only below a quarter keeps a heap near a boundary from resizing back and forth: one
	// grown to 32 at 16 groups shrinks again at 7. The minimum capacity is never halved.
	if (bin->num < bin->cap / 4 && bin->cap > ADNS_EXPBIN_MIN_CAP)
		Resize(bin, bin->cap / 2);
	top->armed = 0;
	return top;
}

// A group whose due time a pass changed while it sat in the heap moves to its place.
void Reposition(struct adns_ctx *ctx, struct adns_tag *tag)
{
	struct adns_expbin *bin = Heap(ctx);
	for (uint32_t i = 0; i < bin->num; i++)
		if (bin->tag[i] == tag) {
			// The new due time may be earlier or later, so both directions are tried; at most one
			// moves the group. If it leaves the root, no signal is needed: the dispatcher wakes at
			// the old time, sees that the new root isn't due and waits again.
			if (SiftUp(bin, SiftDown(bin, i)) == 0)
				ZAS_syscall_ok(pthread_cond_signal(&ctx->mgr_cond));
			return;
		}
	ZAS_wrong("an armed group is in the heap");
}

// Takes the oldest request: adns_exp_enqueue_locked inserts at the head, so the last element has
// waited longest. Returns null both for an empty queue and for a group that fails the liveness
// check.
struct adns_tag *adns_exp_dequeue_locked(struct adns_ctx *ctx)
{
	struct adns_tag *tag = TAILQ_LAST(&ctx->tag_queue, adns_tag_queue);
	if (tag == nullptr)
		return nullptr;
	TAILQ_REMOVE(&ctx->tag_queue, tag, queue);
	// Cleared before the lookup starts, so a request made while a worker is resolving can queue
	// the group again.
	tag->enqueued = 0;
	adns_tag_rel_locked(ctx, &tag);
	return adns_tag_checkpoint(ctx, &tag) ? tag : nullptr;
}

// Names one failure from the mask, testing bits from DNS_FAIL_HOST upwards, so the lowest one wins
// if several are set. The texts have to stay in the order of the DNS_FAIL_ values that index them.
// Null means that no known bit is set.
const char *FailText(uint32_t fail)
{
	static const char *const texts[] = {nullptr,
					    "no host name",
					    "bad port",
					    "wrong IP address family",
					    "DNS query failed",
					    "unable to configure resolver",
					    "malformed hosts file"};
	for (unsigned v = DNS_FAIL_HOST; v <= DNS_FAIL_HOSTS_FILE; v++)
		if (fail & (1u << v))
			return texts[v];
	return nullptr;
}

// Builds a socket address from the entry's text address and its own record type; the caller owns
// the result. An entry with port 0, unparsable text or another type stops the program.
struct suckaddr *dns_zsa_alloc(const struct dns_entry *e)
{
	ZAS_assert_text(e->port != 0, "(entry->port) != 0");
	struct suckaddr *zsa;
	if (e->x_rr == ns_t_a) {
		struct sockaddr_in sin;
		memset(&sin, 0, sizeof sin);
		sin.sin_family = AF_INET;
		// Copied without conversion, so the entry must already hold the port in network byte
		// order.
		sin.sin_port = e->port;
		// The conversion itself runs inside the assertion, so the macro must evaluate its argument
		// in every build.
		ZAS_assert_text(inet_pton(AF_INET, e->addr, &sin.sin_addr) == 1,
				"inet_pton(AF_INET, entry->addr) == 1");
		zsa = ZSA_Malloc(&sin, sizeof sin);
	} else if (e->x_rr == ns_t_aaaa) {
		struct sockaddr_in6 sin6;
		memset(&sin6, 0, sizeof sin6);
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = e->port;
		ZAS_assert_text(inet_pton(AF_INET6, e->addr, &sin6.sin6_addr) == 1,
				"inet_pton(AF_INET6, entry->addr) == 1");
		zsa = ZSA_Malloc(&sin6, sizeof sin6);
	} else {
		ZAS_wrong("Invalid DNS record type");
	}
	ZAS_check_nonzero(zsa);
	return zsa;
}

// Computes the identity by which an endpoint is found again in the next pass. SOCKET hashes the
// raw address bytes, IPv4 first, so a new address is a new endpoint. SERVICE hashes only the name,
// so the endpoint survives a change of address.
void Digest(enum adns_hash_rule rule, const struct suckaddr *zsa4, const struct suckaddr *zsa6,
	    const char *name, unsigned char out[ENDPOINT_INFO_HASH_LEN])
{
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	ZAS_check_nonzero(md);
	ZAS_assert_text(EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1, "EVP_DigestInit_ex");
	if (rule == ADNS_HASH_SOCKET) {
		for (const struct suckaddr *zsa : {zsa4, zsa6})
			if (zsa != nullptr)
				ZAS_assert_text(EVP_DigestUpdate(md, zsa, zsa_suckaddr_len) == 1,
						"EVP_DigestUpdate");
	} else if (rule == ADNS_HASH_SERVICE) {
		ZAS_assert_text(EVP_DigestUpdate(md, name, strlen(name)) == 1, "EVP_DigestUpdate");
	} else {
		ZAS_wrong("Unknown hash rule");
	}
	unsigned len = 0;
	// SHA-256 yields 32 bytes, which ENDPOINT_INFO_HASH_LEN has to match.
	ZAS_assert_text(EVP_DigestFinal_ex(md, out, &len) == 1 && len == ENDPOINT_INFO_HASH_LEN,
			"EVP_DigestFinal_ex");
	EVP_MD_CTX_free(md);
}

char *CopyOrNull(const char *text)
{
	if (text == nullptr)
		return nullptr;
	char *copy = strdup(text);
	ZAS_check_nonzero(copy);
	return copy;
}

void Mark(struct endpoint_info_list *list, struct endpoint_info *info,
	  enum endpoint_info_state state)
{
	endpoint_info_state_set(list, info, state);
}

// Merges one answered endpoint, of one or both families, into the group's list. It is matched by
// digest and marked NEW, UPDATED or PRESENT. The two socket addresses allocated here either move
// into the list's record or are freed, on each path out.
void endpoint_info_from_entry(struct endpoint_info_list *list, const struct dns_entry *ea,
			      const struct dns_entry *eaaaa, int changed,
			      enum adns_hash_rule hash_rule, uint32_t is_ssl,
			      enum endpoint_ssl_verify_peer ssl_verify_peer)
{
	ZAS_assert_text(ea != nullptr || eaaaa != nullptr, "entry_a || entry_aaaa");
	struct suckaddr *zsa4 = ea != nullptr ? dns_zsa_alloc(ea) : nullptr;
	struct suckaddr *zsa6 = eaaaa != nullptr ? dns_zsa_alloc(eaaaa) : nullptr;
	const struct dns_entry *first = ea != nullptr ? ea : eaaaa;
	unsigned char hash[ENDPOINT_INFO_HASH_LEN];
	Digest(hash_rule, zsa4, zsa6, first->name, hash);
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	{
		if (memcmp(info->hash, hash, sizeof hash) == 0)
			break;
	}
	const char *addr_a = ea != nullptr ? ea->addr : nullptr;
	const char *addr_aaaa = eaaaa != nullptr ? eaaaa->addr : nullptr;
	if (info == nullptr) {
		info = endpoint_info_alloc(addr_a, addr_aaaa, &zsa4, &zsa6, first->priority,
					   first->weight, hash, nullptr, nullptr, is_ssl,
					   ssl_verify_peer);
		TAILQ_INSERT_TAIL(&list->head, info, list);
		Mark(list, info, ENDPOINT_INFO_NEW);
		return;
	}
	// Between passes every state is NONE, so any other state was set earlier in this pass, and the
	// first answer stands.
	if (info->state != ENDPOINT_INFO__NONE) {
		// The same endpoint answered twice in this pass.
		free(zsa4);
		free(zsa6);
		return;
	}
	// An address of a family the record lacks is a change as well: under the SERVICE
	// identity the record would otherwise never take it. A family the answer lacks is
	// no change by itself.
	const bool differs =
	    changed ||
	    (zsa4 != nullptr && (info->zsa4 == nullptr || ZSA_Compare(info->zsa4, zsa4))) ||
	    (zsa6 != nullptr && (info->zsa6 == nullptr || ZSA_Compare(info->zsa6, zsa6)));
	// Taken over even if the addresses are unchanged; such an endpoint is still marked PRESENT.
	info->priority = first->priority;
	info->weight = first->weight;
	if (!differs) {
		free(zsa4);
		free(zsa6);
		Mark(list, info, ENDPOINT_INFO_PRESENT);
		return;
	}
	// Both families are replaced together. If a record holds IPv4 and IPv6 and the answer brings
	// only a different IPv4 address, the IPv6 fields become null.
	free(info->addr_a);
	free(info->addr_aaaa);
	info->addr_a = CopyOrNull(addr_a);
	info->addr_aaaa = CopyOrNull(addr_aaaa);
	free(info->zsa4);
	free(info->zsa6);
	info->zsa4 = zsa4;
	info->zsa6 = zsa6;
	Mark(list, info, ENDPOINT_INFO_UPDATED);
}

// A list keeps every address and service record of its answer, each with its own type:
// an endpoint takes an address by its record's type, and a service record (a host name)
// gives none.
const struct dns_entry *FirstOfType(const struct dns_entry_list *first,
				    const struct dns_entry_list *second, uint16_t x_rr)
{
	// The first list is preferred, but an entry of the wanted type in the second is still found.
	for (const struct dns_entry_list *el : {first, second}) {
		const struct dns_entry *e;
		TAILQ_FOREACH(e, &el->entries, list)
		{
			if (e->x_rr == x_rr)
				return e;
		}
	}
	return nullptr;
}

// Applies an answer as one pass: reschedule the group, merge the endpoints, settle those not
// mentioned, tell the subscribers, wake refresh waiters, then drop removed records and reset the
// states. The context lock is held throughout, the callbacks included. The list must hold at least
// one response.
void endpoint_info_update(struct adns_ctx *ctx, struct adns_tag *tag, struct dns_response_list *rl)
{
	ZAS_check_obj(rl, DNS_RESPONSE_LIST_MAGIC);
	struct dns_response *first = TAILQ_FIRST(&rl->responses);
	ZAS_check_obj(first, DNS_RESPONSE_MAGIC);
	// The first response sets the lifetime for the whole group. A value below 1, say 0.5, gives
	// way to the configured ttl; 60 makes the group due 60 seconds from now.
	const double ttl = first->ttl >= 1 ? first->ttl : tag->ttl;
	tag->tod = ZTIM_real() + ttl;
	tag->hints.ttl = ttl;
	// A group can be refreshed while still armed. Its key has just changed in place, which would
	// break the heap order if it weren't moved.
	if (tag->armed)
		Reposition(ctx, tag);
	// A refresh at the INFO layer reports each endpoint that was found again as UPDATED, even with
	// the same addresses.
	const int changed = tag->refresh_layer == ADNS_REFRESH_INFO;
	struct endpoint_info_list *list = &tag->info_list;
	uint32_t fail = 0;
	struct dns_response *resp;
	TAILQ_FOREACH(resp, &rl->responses, list)
	{
		ZAS_check_obj(resp, DNS_RESPONSE_MAGIC);
		if (resp->result == 0 && resp->fail == 0)
			ZSL(SLT_Error, 0,
			    "libasyncdns: resolution failed for\"%s\": no (valid) records",
			    resp->name);
		else if (const char *text = FailText(resp->fail))
			ZSL(SLT_Error, 0, "libasyncdns: resolution failed for \"%s\": %s",
			    resp->name, text);
		// Failures of all responses are collected, as the IGNORE_ERROR rule below judges the pass
		// as a whole.
		fail |= resp->fail;
		struct dns_entry_list *el_a = dns_resp_get_el(resp, DNS_RR_A);
		struct dns_entry_list *el_aaaa = dns_resp_get_el(resp, DNS_RR_AAAA);
		if (el_a->len == 0 && el_aaaa->len == 0)
			continue;
		const struct dns_entry *e;
		switch (resp->mode_rule) {
		case ADNS_MODE_DNS:
			// Each address becomes an endpoint of its own, always identified by its socket
			// address, whatever hash rule the group has.
			for (const struct dns_entry_list *el : {el_a, el_aaaa}) {
				TAILQ_FOREACH(e, &el->entries, list)
				{
					if (e->x_rr != ns_t_a && e->x_rr != ns_t_aaaa)
						continue;
					const bool v4 = e->x_rr == ns_t_a;
					endpoint_info_from_entry(
					    list, v4 ? e : nullptr, v4 ? nullptr : e, changed,
					    ADNS_HASH_SOCKET, tag->is_ssl, tag->ssl_verify_peer);
				}
			}
			break;
		case ADNS_MODE_HOST: {
			// One response gives at most one endpoint, pairing the first IPv4 address with the
			// first IPv6 address.
			const struct dns_entry *ea = FirstOfType(el_a, el_aaaa, ns_t_a);
			const struct dns_entry *eaaaa = FirstOfType(el_aaaa, el_a, ns_t_aaaa);
			if (ea != nullptr || eaaaa != nullptr)
				endpoint_info_from_entry(list, ea, eaaaa, changed, tag->rules.hash,
							 tag->is_ssl, tag->ssl_verify_peer);
			break;
		}
		case ADNS_MODE_SRV: break;
		default: ZAS_wrong("Unsupported DNS mode_rule");
		}
	}
	// Decides whether a pass that found no endpoint leaves the old ones in place. With three
	// endpoints and IGNORE_ERROR, an empty answer with a failure keeps all three, while an empty
	// answer without one removes them.
	const bool ignore = list->n_new + list->n_present + list->n_updated == 0 &&
			    (tag->rules.update == ADNS_UPDATE_IGNORE_EMPTY ||
			     (tag->rules.update == ADNS_UPDATE_IGNORE_ERROR && fail != 0));
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	{
		if (info->state != ENDPOINT_INFO__NONE) {
			ZAS_assert_text(!ignore, "a record is marked in an ignored pass");
			continue;
		}
		Mark(list, info,
		     !ignore   ? ENDPOINT_INFO_REMOVED
		     : changed ? ENDPOINT_INFO_UPDATED
			       : ENDPOINT_INFO_PRESENT);
	}
	struct adns_sub *sub;
	// Subscribers run while the states and counters are still set and the removed records still
	// exist, so they can see what changed.
	TAILQ_FOREACH(sub, &tag->subscribers, list)
	{
		ZAS_check_obj(sub, ADNS_SUB_MAGIC);
		sub->update_cb(list, &tag->hints, sub->priv);
	}
	// Reset before the broadcast, so that a waiter finds the request done once it gets the lock.
	if (tag->refresh_layer != ADNS_REFRESH__NONE) {
		tag->refresh_layer = ADNS_REFRESH__NONE;
		ZAS_syscall_ok(pthread_cond_broadcast(&tag->update_cond));
	}
	struct endpoint_info *next;
	for (info = TAILQ_FIRST(&list->head); info != nullptr; info = next) {
		next = TAILQ_NEXT(info, list);
		// Read before the state is cleared, just as next is read before the record may be freed.
		const bool removed = info->state == ENDPOINT_INFO_REMOVED;
		endpoint_info_state_clear(list, info);
		if (removed) {
			TAILQ_REMOVE(&list->head, info, list);
			endpoint_info_free(&info);
		}
	}
	ZAS_assert_text(list->n_new + list->n_present + list->n_updated + list->n_removed == 0,
			"endpoint counters are 0 after a pass");
}

// Takes the program's temperature lock for reading in short attempts; false when the
// library is stopping meanwhile.
bool TemperatureRead(struct adns_ctx *ctx, struct zcl *zcl)
{
	for (;;) {
		struct timespec deadline = ZTIM_timespec(ZTIM_real() + kTemperatureAttempt);
		const int err = pthread_rwlock_timedrdlock(&zcl->temp_rwl, &deadline);
		if (err == 0)
			return true;
		// EAGAIN means too many read locks are held; like a timeout, it leads to another attempt.
		ZAS_assert_text(err == ETIMEDOUT || err == EAGAIN,
				"temperature lock: ETIMEDOUT or EAGAIN");
		if (ctx->run_count.load() == 0)
			return false;
	}
}

// Each round takes a group from the queue, copies its configuration, resolves without the context
// lock, then retakes the lock to apply, requeue or discard the answer.
void *exp_wrk(void *arg)
{
	auto *ctx = static_cast<struct adns_ctx *>(arg);
	THR_SetName("adns-exp-wrk");
	Lck_Lock(&ctx->mtx);
	while (ctx->run_count > 0) {
		if (TAILQ_EMPTY(&ctx->tag_queue)) {
			(void)Lck_CondWait(&ctx->wrk_cond, &ctx->mtx, 0);
			continue;
		}
		struct adns_tag *tag = adns_exp_dequeue_locked(ctx);
		if (tag == nullptr)
			continue;
		// Keeps the group in memory during the unlocked lookup; it is released once the lock is
		// held again.
		adns_tag_ref_locked(ctx, tag);
		char host[DNS_NAME_MAX + 1];
		// The settings are copied because they may change once the lock is dropped; the copies
		// also serve to detect such a change below.
		snprintf(host, sizeof host, "%s", tag->host);
		const uint16_t port = tag->port;
		const double ttl = tag->ttl;
		const struct adns_rules rules = tag->rules;
		const enum adns_refresh_layer layer = tag->refresh_layer;
		struct adns_zcl *azcl = tag->adns_zcl;
		struct zcl *zcl = azcl->zcl;
		azcl->busy++;
		Lck_Unlock(&ctx->mtx);

		struct dns_response_list rl;
		dns_rl_init(&rl);
		dns_search(&rl, host, port, ttl, &rules, layer);
		// Taken before the context lock, so that waiting for it doesn't block the other users of
		// the context.
		const bool temperature = TemperatureRead(ctx, zcl);

		Lck_Lock(&ctx->mtx);
		adns_tag_rel_locked(ctx, &tag);
		if (!adns_tag_checkpoint(ctx, &tag)) {
			dns_rl_fini(&rl);
		} else if (strncmp(tag->host, host, DNS_NAME_MAX) != 0 || tag->port != port ||
			   tag->ttl != ttl || memcmp(&tag->rules, &rules, sizeof rules) != 0) {
			// Configured anew while resolving: the answer is stale.
			dns_rl_fini(&rl);
			// Goes straight back to the queue instead of the heap, so the new settings are
			// resolved without waiting for a due time.
			adns_exp_enqueue_locked(ctx, tag);
		} else {
			endpoint_info_update(ctx, tag, &rl);
			dns_rl_fini(&rl);
			// Must follow the update, which sets the due time that orders the heap.
			adns_exp_arm_locked(ctx, tag);
		}
		if (temperature)
			ZAS_syscall_ok(pthread_rwlock_unlock(&zcl->temp_rwl));
		// Done with the program: its DISCARD may go on.
		if (--azcl->busy == 0)
			ZAS_syscall_ok(pthread_cond_broadcast(&ctx->idle_cond));
	}
	Lck_Unlock(&ctx->mtx);
	return nullptr;
}

// Starts the workers, moves due groups from the heap to the queue until run_count is 0, then joins
// the workers. Joining this thread therefore means that all of them have ended.
void *exp_mgr(void *arg)
{
	auto *ctx = static_cast<struct adns_ctx *>(arg);
	THR_SetName("adns-exp-mgr");
	for (pthread_t &w : ctx->wrk)
		ZAS_syscall_ok(pthread_create(&w, nullptr, exp_wrk, ctx));
	Lck_Lock(&ctx->mtx);
	while (ctx->run_count > 0) {
		struct adns_expbin *bin = Heap(ctx);
		if (bin->num == 0) {
			(void)Lck_CondWait(&ctx->mgr_cond, &ctx->mtx, 0);
			continue;
		}
		const double tod = bin->tag[0]->tod;
		// A due time of 0 skips the wait. After a wait the root is read afresh, because the
		// wake-up may come from an earlier group, a stop or a heap that has since changed.
		if (tod != 0) {
			(void)Lck_CondWait(&ctx->mgr_cond, &ctx->mtx, tod);
			if (bin->num == 0 || ZTIM_real() < bin->tag[0]->tod)
				continue;
		}
		if (ctx->run_count == 0)
			break;
		// The heap's reference is released here, and the queue takes one of its own in
		// adns_exp_enqueue_locked.
		struct adns_tag *tag = adns_exp_pop(ctx);
		adns_tag_rel_locked(ctx, &tag);
		if (adns_tag_checkpoint(ctx, &tag))
			adns_exp_enqueue_locked(ctx, tag);
	}
	// Idle workers wait without a deadline, so they would never notice the stop without this. The
	// lock is dropped before joining, as they need it to leave.
	ZAS_syscall_ok(pthread_cond_broadcast(&ctx->wrk_cond));
	Lck_Unlock(&ctx->mtx);
	for (pthread_t w : ctx->wrk)
		ZAS_syscall_ok(pthread_join(w, nullptr));
	return nullptr;
}

}  // namespace

void adns_exp_create(struct adns_ctx *ctx)
{
	ZAS_assert_text(ctx->run_count == 0 && ctx->running == 0, "a new context is stopped");
	auto *bin = static_cast<struct adns_expbin *>(calloc(1, sizeof(struct adns_expbin)));
	ZAS_check_nonzero(bin);
	bin->magic = ADNS_EXPBIN_MAGIC;
	// With a null array and capacity 0, realloc allocates afresh and every slot is cleared.
	Resize(bin, ADNS_EXPBIN_MIN_CAP);
	ctx->expbin = bin;
	// Wall-clock condition variables: the dispatcher's deadlines are wall-clock times.
	ZAS_syscall_ok(pthread_cond_init(&ctx->mgr_cond, nullptr));
	ZAS_syscall_ok(pthread_cond_init(&ctx->wrk_cond, nullptr));
	ZAS_syscall_ok(pthread_cond_init(&ctx->idle_cond, nullptr));
}

// The new threads block on the context lock first. run_count must be above 0 when the caller
// releases it, or they end at once.
void adns_exp_start_locked(struct adns_ctx *ctx)
{
	ZAS_assert_text(ctx->running == 0, "(ctx->running) == 0");
	ZAS_syscall_ok(pthread_create(&ctx->dispatcher, nullptr, exp_mgr, ctx));
	ctx->running = 1;
}

// Called with run_count already 0. The lock is dropped while waiting, since the threads need it to
// finish, so other state may have changed on return; running stays 1 until they are gone.
void adns_exp_join_locked(struct adns_ctx *ctx)
{
	ZAS_assert_text(ctx->run_count == 0 && ctx->running == 1, "a running context stops");
	ZAS_syscall_ok(pthread_cond_signal(&ctx->mgr_cond));
	struct timespec deadline;
	ZAS_assert_text(clock_gettime(CLOCK_REALTIME, &deadline) == 0, "clock_gettime");
	deadline.tv_sec += kJoinPatience;
	Lck_Unlock(&ctx->mtx);
	int err = pthread_timedjoin_np(ctx->dispatcher, nullptr, &deadline);
	if (err == ETIMEDOUT) {
		// A worker is still inside a slow lookup; it needs the context, so wait on.
		ZSL(SLT_Error, 0, "libasyncdns did not quit timely");
		err = pthread_join(ctx->dispatcher, nullptr);
	}
	ZAS_syscall_ok(err);
	Lck_Lock(&ctx->mtx);
	ctx->running = 0;
	// Nothing is live while stopped: refresh waiters return now rather than after the
	// next WARM.
	adns_cancel_refreshes_locked(ctx);
}

// Gives back the references held by the heap and by the queue, then frees the heap.
void adns_exp_destroy_locked(struct adns_ctx *ctx)
{
	ZAS_assert_text(ctx->run_count == 0 && ctx->running == 0, "a stopped context is destroyed");
	struct adns_expbin *bin = Heap(ctx);
	while (bin->num > 0) {
		struct adns_tag *tag = adns_exp_pop(ctx);
		adns_tag_rel_locked(ctx, &tag);
	}
	// Groups queued when the library stopped are let go as well.
	while (struct adns_tag *tag = TAILQ_FIRST(&ctx->tag_queue)) {
		TAILQ_REMOVE(&ctx->tag_queue, tag, queue);
		tag->enqueued = 0;
		adns_tag_rel_locked(ctx, &tag);
	}
	free(bin->tag);
	bin->magic = 0;
	free(bin);
	ctx->expbin = nullptr;
}

// Puts a live group into the heap under a reference of its own. A group that is already armed
// keeps its single slot.
void adns_exp_arm_locked(struct adns_ctx *ctx, struct adns_tag *tag)
{
	if (!adns_tag_checkpoint(ctx, &tag))
		return;
	if (tag->armed)
		return;
	adns_tag_ref_locked(ctx, tag);
	tag->armed = 1;
	adns_exp_put(ctx, tag);
}

// Queues a group for the workers at most once, whether or not it is also armed, and wakes one
// worker for it.
void adns_exp_enqueue_locked(struct adns_ctx *ctx, struct adns_tag *tag)
{
	ZAS_check_obj(tag, ADNS_TAG_MAGIC);
	if (tag->enqueued)
		return;
	adns_tag_ref_locked(ctx, tag);
	TAILQ_INSERT_HEAD(&ctx->tag_queue, tag, queue);
	tag->enqueued = 1;
	ZAS_syscall_ok(pthread_cond_signal(&ctx->wrk_cond));
}
