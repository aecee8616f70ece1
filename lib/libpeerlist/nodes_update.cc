// One update pass of a group: each parsed entry is resolved and merged into the group's
// records (NEW, PRESENT, UPDATED; REMOVED for what the file no longer names), the
// subscribers are called, and the pass is cleared again.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/zsa.h"
#include "host/zsl.h"
#include "host/zss.h"
#include "host/ztcp.h"
#include "nodes_int.h"
#include "zeltrop/zas.h"

namespace {

// Fetched once while the library is loaded: an implicit fetch per digest costs more than
// hashing a backend name.
EVP_MD *nodes_md;

// One digest context for all the backend names of a pass: a context made and freed per
// name (two allocations and the provider's set-up) costs more than hashing the name.
class NameDigest {
public:
	NameDigest() : ctx_(EVP_MD_CTX_new()) { ZAS_check_nonzero(ctx_); }
	~NameDigest() { EVP_MD_CTX_free(ctx_); }
	NameDigest(const NameDigest &) = delete;
	NameDigest &operator=(const NameDigest &) = delete;

	void Of(const std::string &name, unsigned char out[NODES_HASH_LEN])
	{
		unsigned int n = 0;
		ZAS_check_nonzero(nodes_md);
		ZAS_assert_text(EVP_DigestInit_ex2(ctx_, nodes_md, nullptr) == 1 &&
				    EVP_DigestUpdate(ctx_, name.data(), name.size()) == 1 &&
				    EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == NODES_HASH_LEN,
				"SHA-256 digest");
	}

private:
	EVP_MD_CTX *ctx_;
};

// What the resolver gave for one entry: the first address of each family.
struct Resolved {
	struct suckaddr *zsa4 = nullptr;
	struct suckaddr *zsa6 = nullptr;
	char *addr_a = nullptr;
	char *addr_aaaa = nullptr;
	~Resolved()
	{
		free(zsa4);
		free(zsa6);
		free(addr_a);
		free(addr_aaaa);
	}
};

int nodes_resolved_cb(void *priv, const struct suckaddr *sa)
{
	auto *r = static_cast<Resolved *>(priv);
	struct suckaddr **zsa;
	char **text;
	switch (ZSA_Get_Proto(sa)) {
	case AF_INET:
		zsa = &r->zsa4;
		text = &r->addr_a;
		break;
	case AF_INET6:
		zsa = &r->zsa6;
		text = &r->addr_aaaa;
		break;
	default: ZAS_assert_text(0, "Unexpected socket type");
	}
	if (*zsa != nullptr)
		return 2;
	char name[64];
	ZTCP_name(sa, name, sizeof name, nullptr, 0);
	*zsa = ZSA_Clone(sa);
	ZAS_check_nonzero(*zsa);
	*text = strdup(name);
	ZAS_check_nonzero(*text);
	return 0;
}

// Two resolutions name the same endpoint when both families' addresses and TLS agree.
bool EntryChanged(const struct endpoint_info *info, const Resolved &r, uint32_t is_ssl)
{
	const auto differs = [](const struct suckaddr *a, const struct suckaddr *b) {
		if ((a == nullptr) != (b == nullptr))
			return true;
		return a != nullptr && ZSA_Compare(a, b) != 0;
	};
	return differs(info->zsa4, r.zsa4) || differs(info->zsa6, r.zsa6) ||
	       (info->is_ssl != 0) != (is_ssl != 0);
}

char *Take(char **p)
{
	char *v = *p;
	*p = nullptr;
	return v;
}

// Records of one pass by their hash: open addressing over a power-of-two table kept at
// most half full, so probe runs stay short. The hash bytes are already uniformly spread,
// so their first word picks the slot, and is kept in the slot so that probing passes
// other records without touching them (a node-based map costs an allocation per record
// and a cache miss per step).
class HashIndex {
public:
	explicit HashIndex(size_t expected) { Resize(expected); }

	struct endpoint_info *Find(const unsigned char *hash) const
	{
		const uint64_t word = Word(hash);
		for (size_t i = word & mask_;; i = (i + 1) & mask_) {
			const Slot &s = slots_[i];
			if (s.info == nullptr)
				return nullptr;
			if (s.word == word && memcmp(s.info->hash, hash, NODES_HASH_LEN) == 0)
				return s.info;
		}
	}

	// A record of the same hash already indexed is replaced.
	void Insert(struct endpoint_info *info)
	{
		if (2 * (used_ + 1) > slots_.size())
			Resize(slots_.size());
		const uint64_t word = Word(info->hash);
		for (size_t i = word & mask_;; i = (i + 1) & mask_) {
			Slot &s = slots_[i];
			if (s.info == nullptr) {
				s = {word, info};
				used_++;
				return;
			}
			if (s.word == word &&
			    memcmp(s.info->hash, info->hash, NODES_HASH_LEN) == 0) {
				s.info = info;
				return;
			}
		}
	}

private:
	struct Slot {
		uint64_t word;
		struct endpoint_info *info;
	};

	static uint64_t Word(const unsigned char *hash)
	{
		uint64_t v;
		memcpy(&v, hash, sizeof v);
		return v;
	}

	// Room for `records` at most half full; the records indexed so far move along.
	void Resize(size_t records)
	{
		size_t size = 16;
		while (size < 2 * records)
			size <<= 1;
		std::vector<Slot> old(size, Slot{0, nullptr});
		old.swap(slots_);
		mask_ = size - 1;
		used_ = 0;
		for (const Slot &s : old)
			if (s.info != nullptr)
				Insert(s.info);
	}

	std::vector<Slot> slots_;
	size_t mask_ = 0;
	size_t used_ = 0;
};

// A group's records by hash during a pass. A file mostly names its entries in the order
// of the records (new ones are appended in file order), so the record after the last
// one found is tried first, and the index is only built when that guess first misses.
class RecordLookup {
public:
	RecordLookup(struct endpoint_info_list *list, size_t entries)
	    : list_(list), next_(TAILQ_FIRST(&list->head)), index_(0), entries_(entries)
	{
	}

	// The record of backend name `name`, or nullptr; `hash` receives the name's digest.
	// A record's hash is the digest of its own name, so a guess that carries the same
	// name lends its hash and the name is not hashed again.
	struct endpoint_info *Find(const std::string &name, NameDigest *digest,
				   unsigned char hash[NODES_HASH_LEN])
	{
		struct endpoint_info *info = next_;
		if (info != nullptr && info->be_name != nullptr && name == info->be_name) {
			memcpy(hash, info->hash, NODES_HASH_LEN);
		} else {
			digest->Of(name, hash);
			Build();
			info = index_.Find(hash);
		}
		if (info != nullptr)
			next_ = TAILQ_NEXT(info, list);
		return info;
	}

	// A record just appended to the list.
	void Added(struct endpoint_info *info)
	{
		if (built_)
			index_.Insert(info);
	}

private:
	void Build()
	{
		if (built_)
			return;
		built_ = true;
		index_ = HashIndex(entries_);
		struct endpoint_info *info;
		TAILQ_FOREACH(info, &list_->head, list)
		index_.Insert(info);
	}

	struct endpoint_info_list *list_;
	struct endpoint_info *next_;
	HashIndex index_;
	size_t entries_;
	bool built_ = false;
};

void nodes_update_info(struct nodes_tag *tag, const char *path, RecordLookup *records,
		       NameDigest *digest, const nodes_pair &pair)
{
	char *host = nullptr, *port = nullptr;
	uint32_t is_ssl = 0;
	endpoint_parse_host(pair.value.c_str(), &host, &port, &is_ssl);
	Resolved r;
	const char *err = "no address";
	int res =
	    ZSS_resolver(host, port != nullptr ? port : tag->port, nodes_resolved_cb, &r, &err);
	free(port);
	// A resolution that gives no address at all cannot make a record.
	if (res == 0 && r.zsa4 == nullptr && r.zsa6 == nullptr) {
		err = "no address";
		res = -1;
	}
	if (res < 0) {
		ZSL(SLT_Error, 0, "nodes: resolving hostname (%s) failed (%s)", pair.value.c_str(),
		    err);
		nodes_count(&zsc_zmod_nodes->dns_fail);
		free(host);
		return;
	}
	if (res > 0) {
		ZSL(SLT_Error, 0,
		    "nodes: hostname (%s) resolves to more than one IPv4/IPv6 addresses",
		    pair.value.c_str());
		nodes_count(&zsc_zmod_nodes->dns_multi_result);
		free(host);
		return;
	}
	unsigned char hash[NODES_HASH_LEN];
	struct endpoint_info *info = records->Find(pair.key, digest, hash);
	if (info == nullptr) {
		info =
		    endpoint_info_alloc(r.addr_a, r.addr_aaaa, &r.zsa4, &r.zsa6, 1, 1, hash, host,
					pair.key.c_str(), is_ssl, ENDPOINT_SSL_VERIFY_PEER_UNSET);
		endpoint_info_state_set(&tag->info_list, info, ENDPOINT_INFO_NEW);
		TAILQ_INSERT_TAIL(&tag->info_list.head, info, list);
		records->Added(info);
		free(host);
		return;
	}
	if (info->state != ENDPOINT_INFO__NONE) {
		ZSL(SLT_Error, 0, "nodes: Duplicate node definition (%s) in file %s: ignoring.",
		    pair.key.c_str(), path);
		nodes_count(&zsc_zmod_nodes->duplicate_nodes);
		free(host);
		return;
	}
	if (!EntryChanged(info, r, is_ssl)) {
		endpoint_info_state_set(&tag->info_list, info, ENDPOINT_INFO_PRESENT);
		free(host);
		return;
	}
	free(info->zsa4);
	free(info->zsa6);
	free(info->addr_a);
	free(info->addr_aaaa);
	free(info->host);
	info->zsa4 = r.zsa4;
	info->zsa6 = r.zsa6;
	r.zsa4 = r.zsa6 = nullptr;
	info->addr_a = Take(&r.addr_a);
	info->addr_aaaa = Take(&r.addr_aaaa);
	info->host = host;
	info->is_ssl = is_ssl;
	endpoint_info_state_set(&tag->info_list, info, ENDPOINT_INFO_UPDATED);
}

// Calls every subscriber, newest first, then frees the REMOVED records and clears every
// record's state.
void CallSubscribers(struct nodes_tag *tag)
{
	struct endpoint_info_list *list = &tag->info_list;
	struct nodes_sub *sub;
	TAILQ_FOREACH(sub, &tag->subscribers_list, list)
	{
		ZAS_check_obj(sub, NODES_SUB_MAGIC);
		sub->update_cb(list, &tag->hints, sub->priv);
	}

	struct endpoint_info *info, *next;
	for (info = TAILQ_FIRST(&list->head); info != nullptr; info = next) {
		next = TAILQ_NEXT(info, list);
		ZAS_assert_text(info->state != ENDPOINT_INFO__NONE,
				"info->state != ENDPOINT_INFO__NONE");
		const bool removed = info->state == ENDPOINT_INFO_REMOVED;
		endpoint_info_state_clear(list, info);
		if (removed) {
			TAILQ_REMOVE(&list->head, info, list);
			endpoint_info_free(&info);
		}
	}
}

}  // namespace

void nodes_digest_init(void)
{
	if (nodes_md == nullptr)
		nodes_md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
	ZAS_assert_text(nodes_md != nullptr, "SHA-256 available");
}

void nodes_digest_fini(void)
{
	EVP_MD_free(nodes_md);
	nodes_md = nullptr;
}

void nodes_sha256(const void *data, size_t len, unsigned char out[NODES_HASH_LEN])
{
	unsigned int n = 0;
	ZAS_check_nonzero(nodes_md);
	ZAS_assert_text(EVP_Digest(data, len, out, &n, nodes_md, nullptr) == 1 &&
			    n == NODES_HASH_LEN,
			"SHA-256 digest");
}

int nodes_update_tag(struct nodes_tag *tag, struct ZSC_zmod_nodes_cg *zsc, const char *path,
		     const char *buf, size_t buf_len)
{
	ZAS_check_obj(tag, NODES_TAG_MAGIC);
	ZAS_assert_text(Lck__Owned(&nodes_mtx), "nodes_mtx held");
	nodes_pair_list pairs;
	if (!nodes_conf_parse(path, buf, buf_len, tag->group, &pairs)) {
		nodes_count(&zsc_zmod_nodes->invalid_config);
		nodes_count(&zsc->invalid_config);
		return -1;
	}
	struct endpoint_info_list *list = &tag->info_list;
	ZAS_assert_text(list->n_new == 0 && list->n_present == 0 && list->n_updated == 0 &&
			    list->n_removed == 0,
			"(nc_tag->info_list->n_new) == 0");
	struct endpoint_info *info;
	size_t records = 0;
	TAILQ_FOREACH(info, &list->head, list)
	{
		ZAS_assert_text(info->state == ENDPOINT_INFO__NONE,
				"info->state == ENDPOINT_INFO__NONE");
		records++;
	}
	RecordLookup lookup(list, records + pairs.size());
	NameDigest digest;
	for (const nodes_pair &pair : pairs)
		nodes_update_info(tag, path, &lookup, &digest, pair);

	uint64_t n_nodes = 0;
	int changed = 0;
	TAILQ_FOREACH(info, &list->head, list)
	{
		if (info->state == ENDPOINT_INFO__NONE)
			endpoint_info_state_set(list, info, ENDPOINT_INFO_REMOVED);
		if (info->state != ENDPOINT_INFO_PRESENT)
			changed = 1;
		if (info->state != ENDPOINT_INFO_REMOVED)
			n_nodes++;
	}
	nodes_count_set(&zsc->n_nodes, n_nodes);
	nodes_count(&zsc->set_changed, changed);
	CallSubscribers(tag);
	return 0;
}

void nodes_replay_tag(struct nodes_tag *tag)
{
	ZAS_check_obj(tag, NODES_TAG_MAGIC);
	ZAS_assert_text(Lck__Owned(&nodes_mtx), "nodes_mtx held");
	struct endpoint_info_list *list = &tag->info_list;
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	endpoint_info_state_set(list, info, ENDPOINT_INFO_PRESENT);
	CallSubscribers(tag);
}
