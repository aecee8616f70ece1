// Directors that follow a discovery group: the subscription, the update callback that
// turns each endpoint list into host backends, and their removal with the director.
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asyncdns/adns.h"
#include "dirmux.h"
#include "peerlist/nodes.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Compares the prefix alone, so whatever follows it in the tag is left to the subscription
// service.
bool IsAdnsTag(const char *tag)
{
	return strncmp(tag, "ADNS", 4) == 0;
}

bool IsNodesTag(const char *tag)
{
	return strncmp(tag, "NODES", 5) == 0;
}

// A context carrying only what the backend services need off a task: magic and program.
struct zrt_ctx BareContext(struct zcl *zcl)
{
	struct zrt_ctx c;
	memset(&c, 0, sizeof c);
	c.magic = ZRT_CTX_MAGIC;
	c.zcl = zcl;
	return c;
}

// Fills the slot of a record whose backend could not be made, so the array keeps one entry per
// record. The magic is set because later checks apply to placeholders too.
void SetPlaceholder(struct dirmux_dir *entry)
{
	memset(entry, 0, sizeof *entry);
	entry->magic = DIRMUX_DIR_MAGIC;
	entry->backend = &dirmux_dummy;
}

// "dirmux.<director>." and the record's backend name, or for a record without one
// "(sa4:addr:port)", "." and "(sa6:addr:port)", in one buffer.
void BackendName(std::string *name, const char *director, const struct endpoint_info *info)
{
	name->reserve(128);
	name->append("dirmux.").append(director).append(".");
	if (info->be_name != nullptr) {
		name->append(info->be_name);
		return;
	}
	// Large enough for the longest case, ":65535)" with its terminator, which is 8 bytes.
	char port[16];
	if (info->zsa4 != nullptr) {
		snprintf(port, sizeof port, ":%u)", ZSA_Port(info->zsa4));
		name->append("(sa4:").append(info->addr_a).append(port);
	}
	if (info->zsa4 != nullptr && info->zsa6 != nullptr)
		name->append(".");
	if (info->zsa6 != nullptr) {
		snprintf(port, sizeof port, ":%u)", ZSA_Port(info->zsa6));
		name->append("(sa6:").append(info->addr_aaaa).append(port);
	}
}

}  // namespace

// Overwrites entry without looking at its old content, so a backend held there must be retired
// first. On failure the entry becomes a placeholder rather than being left unset.
void dirmux_mxdir_init(struct dirmux_dir *entry, const struct endpoint_info *info,
		       const struct endpoint_hints *hints, const struct zmod_dirmux_director *d)
{
	ZAS_check_obj(info, ENDPOINT_INFO_MAGIC);
	ZAS_check_obj(hints, ENDPOINT_HINTS_MAGIC);
	ZAS_assert(info->zsa4 != nullptr || info->zsa6 != nullptr);
	ZAS_assert(info->host != nullptr || hints->host != nullptr ||
		   hints->backend.magic == BACKEND_MAGIC);

	struct zrt_backend desc;
	memset(&desc, 0, sizeof desc);
	desc.magic = ZRT_BACKEND_MAGIC;
	if (hints->probe.magic == ZRT_BACKEND_PROBE_MAGIC)
		desc.probe = &hints->probe;
	// With a template backend its settings, TLS flags included, are the starting point, and port
	// 443 does not switch TLS on by itself. Without one, port 443 on either address does.
	if (hints->backend.magic == BACKEND_MAGIC) {
		const struct backend *t = &hints->backend;
		desc.hosthdr = info->host != nullptr ? info->host : t->hosthdr;
		desc.connect_timeout = t->connect_timeout;
		desc.first_byte_timeout = t->first_byte_timeout;
		desc.between_bytes_timeout = t->between_bytes_timeout;
		desc.last_byte_timeout = t->last_byte_timeout;
		desc.backend_wait_timeout = t->backend_wait_timeout;
		desc.max_connections = t->max_connections;
		desc.proxy_header = t->proxy_header;
		desc.sslflags = t->sslflags;
		desc.backend_wait_limit = t->backend_wait_limit;
		desc.dscp = t->dscp;
		desc.certificate = t->certificate;
	} else {
		desc.hosthdr = info->host != nullptr ? info->host : hints->host;
		if ((info->zsa4 != nullptr && ZSA_Port(info->zsa4) == 443) ||
		    (info->zsa6 != nullptr && ZSA_Port(info->zsa6) == 443))
			desc.sslflags = ZRT_BACKEND_SSL;
	}
	// Comes last to win over the record's host, which in turn wins over the template's or the
	// hints' host.
	if (d->host_header != nullptr)
		desc.hosthdr = d->host_header;
	// A flag, not a count: a TLS record on port 443 asks for TLS once.
	if (info->is_ssl)
		desc.sslflags |= ZRT_BACKEND_SSL;
	// Three-way: true clears the no-verify flag, false sets it, and any other value keeps what the
	// template gave. A template with no-verify and a record saying true thus ends up verifying.
	if (info->ssl_verify_peer == ENDPOINT_SSL_VERIFY_PEER_TRUE)
		desc.sslflags &= ~ZRT_BACKEND_SSL_NOVERIFY;
	else if (info->ssl_verify_peer == ENDPOINT_SSL_VERIFY_PEER_FALSE)
		desc.sslflags |= ZRT_BACKEND_SSL_NOVERIFY;
	if (info->zsa4 != nullptr) {
		desc.ipv4_addr = info->addr_a;
		desc.ipv4_suckaddr = info->zsa4;
	}
	if (info->zsa6 != nullptr) {
		desc.ipv6_addr = info->addr_aaaa;
		desc.ipv6_suckaddr = info->zsa6;
	}
	std::string name;
	BackendName(&name, d->dir->zcl_name, info);
	// Points into the local string, which must stay alive and unchanged until ZRT_new_backend
	// returns.
	desc.zcl_name = name.c_str();

	const struct zrt_ctx ctx = BareContext(d->zcl);
	const struct director *be = ZRT_new_backend(&ctx, &desc);
	if (be == nullptr) {
		SetPlaceholder(entry);
		ZSL(SLT_ZCL_Log, 0, "dirmux: Failed to create backend");
		return;
	}
	ZAS_check_obj(be, DIRECTOR_MAGIC);
	memset(entry, 0, sizeof *entry);
	entry->magic = DIRMUX_DIR_MAGIC;
	entry->backend = be;
	dirmux_hash_cpy(&entry->hash, info->hash);
	entry->priority = info->priority;
	entry->weight = info->weight;
	ZSL(SLT_ZCL_Log, 0, "dirmux: Created backend %s", be->zcl_name);
}

// Retires and deletes in one step, for use when no array swap has to come in between.
void dirmux_mxdir_fini(struct dirmux_dir *entry, struct zcl *zcl)
{
	const struct director *be = dirmux_mxdir_retire(entry);
	if (be != nullptr)
		dirmux_delete_backend(be, zcl);
}

// Logs the removal and hands back the backend, which the caller must then pass to
// dirmux_delete_backend. Null means a placeholder: its dummy backend is shared and must not be
// deleted. The entry itself is not changed.
const struct director *dirmux_mxdir_retire(const struct dirmux_dir *entry)
{
	ZAS_check_obj(entry, DIRMUX_DIR_MAGIC);
	if (dirmux_is_placeholder(entry->backend))
		return nullptr;
	ZAS_check_obj(entry->backend, DIRECTOR_MAGIC);
	ZSL(SLT_ZCL_Log, 0, "dirmux: Deleted backend %s", entry->backend->zcl_name);
	return entry->backend;
}

void dirmux_delete_backend(const struct director *be, struct zcl *zcl)
{
	const struct zrt_ctx ctx = BareContext(zcl);
	ZRT_delete_backend(&ctx, be);
}

// Copies the backend pointer, so for a while the old and new arrays share it. The old entry must
// then be dropped without being retired. Priority and weight come from the record, as they may
// differ while the backend stays.
void dirmux_mxdir_reuse(struct dirmux_dir *entry, const struct dirmux_dir *old,
			const struct endpoint_info *info)
{
	ZAS_check_obj(old, DIRMUX_DIR_MAGIC);
	*entry = *old;
	entry->priority = info->priority;
	entry->weight = info->weight;
}

namespace {

// The current entries by hash: a scan for a handful; for big lists an open-addressing
// table in one block, probed from the hash's first word. A placeholder is never found
// (its all-zero hash names no endpoint), so its record is tried anew.
class EntryIndex {
public:
	explicit EntryIndex(struct zmod_dirmux_director *d) : d_(d)
	{
		// Leaves slots_ empty, which is how Find knows to scan.
		if (d->n_be <= kScanMax)
			return;
		mask_ = 1;
		// Rounds up to a power of two at least twice the entry count, so masking can replace a
		// remainder and a free slot is there to end each probe. For 17 entries the target is 34,
		// giving 64 slots and a mask of 63.
		while (mask_ < 2 * d->n_be)
			mask_ <<= 1;
		slots_.assign(mask_, 0);
		mask_--;
		for (uint32_t i = 0; i < d->n_be; i++) {
			if (dirmux_is_placeholder(d->zdir[i].backend))
				continue;
			size_t at = Start(d->zdir[i].hash.h8);
			while (slots_[at] != 0)
				at = (at + 1) & mask_;
			slots_[at] = i + 1;
		}
	}
	// The result points into the director's current array and is valid until that array is freed.
	// If two entries share a hash, both ways of searching return the one with the lower index.
	struct dirmux_dir *Find(const uint8_t *hash) const
	{
		if (slots_.empty()) {
			for (uint32_t i = 0; i < d_->n_be; i++)
				if (!dirmux_is_placeholder(d_->zdir[i].backend) &&
				    dirmux_hash_eq(d_->zdir[i].hash.h8, hash))
					return &d_->zdir[i];
			return nullptr;
		}
		for (size_t at = Start(hash); slots_[at] != 0; at = (at + 1) & mask_) {
			struct dirmux_dir *e = &d_->zdir[slots_[at] - 1];
			if (dirmux_hash_eq(e->hash.h8, hash))
				return e;
		}
		return nullptr;
	}

private:
	size_t Start(const uint8_t *hash) const
	{
		uint64_t v;
		// Copied out because the hash bytes need not be aligned for a 64-bit read.
		memcpy(&v, hash, sizeof v);
		return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
	}
	static constexpr uint32_t kScanMax = 16;
	struct zmod_dirmux_director *d_;
	size_t mask_ = 0;
	std::vector<uint32_t> slots_;  // entry index + 1, 0 for a free slot
};

}  // namespace

// Builds a complete new array beside the current one, then swaps it in under the write lock. Kept
// records carry their backend over, changed ones get a new backend, and removed ones are left out.
// The current array is read without the lock, so updates for one director must not overlap.
void dirmux_tag_update(struct endpoint_info_list *list, struct endpoint_hints *hints, void *priv)
{
	auto *d = static_cast<struct zmod_dirmux_director *>(priv);
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	ZAS_check_obj(list, ENDPOINT_INFO_LIST_MAGIC);
	ZAS_check_obj(hints, ENDPOINT_HINTS_MAGIC);

	// Removed records take no slot. With 2 present, 1 new, 1 updated and 1 removed, n is 4 and up
	// to 2 backends are retired.
	const uint32_t n = list->n_new + list->n_present + list->n_updated;
	struct dirmux_dir *fresh = nullptr;
	if (n > 0) {
		fresh = static_cast<struct dirmux_dir *>(calloc(n, sizeof *fresh));
		ZAS_check_nonzero(fresh);
	}
	uint32_t used = 0;
	const EntryIndex index(d);
	// Backends of the current array go to the host only after the swap: until then a
	// task starting now may still copy them, and the host keeps a deleted backend only
	// for the tasks alive when it is deleted.
	std::vector<const struct director *> retired;
	auto retire = [&](const struct dirmux_dir *e) {
		if (const struct director *be = dirmux_mxdir_retire(e))
			retired.push_back(be);
	};
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	{
		ZAS_check_obj(info, ENDPOINT_INFO_MAGIC);
		const enum endpoint_info_state state = info->state;
		if (state < ENDPOINT_INFO_NEW || state > ENDPOINT_INFO_REMOVED) {
			ZSL(SLT_Error, 0, "dirmux: Info in unknown state");
			continue;
		}
		struct dirmux_dir *found = nullptr;
		if (state != ENDPOINT_INFO_NEW)
			found = index.Find(info->hash);
		// Reached for new records, and for present or updated ones whose earlier attempt left a
		// placeholder, which gets another try here. A removed record without an entry has nothing
		// to retire.
		if (found == nullptr) {
			if (state == ENDPOINT_INFO_REMOVED)
				continue;
			ZAS_assert(used < n);
			dirmux_mxdir_init(&fresh[used++], info, hints, d);
			continue;
		}
		switch (state) {
		case ENDPOINT_INFO_PRESENT:
			ZAS_assert(used < n);
			dirmux_mxdir_reuse(&fresh[used++], found, info);
			break;
		case ENDPOINT_INFO_UPDATED:
			retire(found);
			ZAS_assert(used < n);
			dirmux_mxdir_init(&fresh[used++], info, hints, d);
			break;
		// Only removed records get here, as new ones never have a found entry and unknown states
		// were skipped above.
		default: retire(found); break;
		}
	}
	// Debug switch that widens the gap between building and swapping by 3 ms.
	if (DBG_Bit(cache_param, DBG_DELAY_DIRMUX_SWAP))
		ZTIM_sleep(0.003);
	// The list's counters must agree with its records, or the array would end in zeroed entries
	// that lack a magic.
	ZAS_assert(used == n);

	// Pointer, counts and sequence number change together under the write lock, so a reader
	// holding the read lock sees them match.
	ZAS_syscall_ok(pthread_rwlock_wrlock(&d->rwlock));
	struct dirmux_dir *old = d->zdir;
	__atomic_store_n(&d->n_be, n, __ATOMIC_RELAXED);
	__atomic_store_n(&d->tag_update_seq, d->tag_update_seq + 1, __ATOMIC_RELAXED);
	d->zdir = fresh;
	d->zdir_room = n;
	d->types[DIRMUX_LEVEL_TYPE].n = n;
	ZAS_syscall_ok(pthread_rwlock_unlock(&d->rwlock));
	// Frees the array alone; backends carried over now belong to the new one. Readers must not
	// keep a pointer into zdir after dropping the read lock.
	free(old);
	for (const struct director *be : retired)
		dirmux_delete_backend(be, d->zcl);
}

// Does nothing for a director without a tag, so static backends are left alone and a second call
// has no effect. The array is not freed and n_be keeps its value, so its entries must not be used
// for picking afterwards.
void dirmux_unsubscribe(struct zmod_dirmux_director *d)
{
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	if (d->tag == nullptr)
		return;
	// Ends the subscription before the loop below, since an update would swap the array being
	// walked. The arguments are the same four that were used to subscribe.
	if (IsNodesTag(d->tag))
		NODES_unsubscribe(d->tag, d->zcl, dirmux_tag_update, d);
	else
		ADNS_unsubscribe(d->tag, d->zcl, dirmux_tag_update, d);
	for (uint32_t i = 0; i < d->n_be; i++)
		dirmux_mxdir_fini(&d->zdir[i], d->zcl);
	free(d->tag);
	d->tag = nullptr;
	d->update_cb = nullptr;
}

extern "C" ZCL_VOID zmod_director_subscribe(ZRT_CTX ctx, struct zmod_dirmux_director *d,
					    struct zmod_director_subscribe_arg *arg)
{
	ZAS_check_obj(ctx, ZRT_CTX_MAGIC);
	ZAS_check_obj(d, DIRMUX_DIRECTOR_MAGIC);
	ZAS_check_nonzero(arg);
	if (arg->tag == nullptr || *arg->tag == '\0') {
		ZRT_fail(ctx, "dirmux: Tag was empty");
		return;
	}
	if (ctx->method != ZCL_MET_INIT) {
		ZRT_fail(ctx, "dirmux: Can only subscribe in zcl_init");
		return;
	}
	// An update replaces the whole array, so backends added by hand would be lost.
	if (d->n_be > 0) {
		ZRT_fail(ctx, "dirmux: mixing static and dynamic backends");
		return;
	}
	if (d->tag != nullptr) {
		ZRT_fail(ctx, "dirmux: already subscribed to a tag");
		return;
	}
	// Drops the value left by an earlier attempt, so a call without the argument ends with no
	// override.
	free(d->host_header);
	d->host_header = nullptr;
	if (arg->valid_host_header && arg->host_header != nullptr && *arg->host_header != '\0') {
		d->host_header = strdup(arg->host_header);
		ZAS_check_nonzero(d->host_header);
	}
	const bool adns = IsAdnsTag(arg->tag);
	if (!adns && !IsNodesTag(arg->tag)) {
		ZRT_fail(ctx, "Illegal dirmux subscribe type");
		return;
	}
	// The director keeps its own copy, needed again to unsubscribe.
	d->tag = strdup(arg->tag);
	ZAS_check_nonzero(d->tag);
	d->update_cb = dirmux_tag_update;
	// Set before subscribing, because dirmux_tag_update creates and deletes backends with it.
	d->zcl = ctx->zcl;
	int err;
	if (adns)
		err = ADNS_subscribe(d->tag, d->zcl, dirmux_tag_update, d);
	else
		err = NODES_subscribe(d->tag, d->zcl, dirmux_tag_update, d);
	if (err != 0) {
		ZRT_fail(ctx, "dirmux: Failed to subscribe to tag (%s)",
			 adns ? ADNS_err(static_cast<enum adns_err>(err))
			      : NODES_err(static_cast<enum nodes_err>(err)));
		// Back to the unsubscribed state: with a null tag dirmux_unsubscribe has nothing to undo,
		// and a later subscribe is not refused as a second one.
		free(d->tag);
		d->tag = nullptr;
		d->update_cb = nullptr;
		d->zcl = nullptr;
	}
}
