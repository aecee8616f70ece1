// One update pass of a group: each parsed entry is resolved and merged into the group's
// records (NEW, PRESENT, UPDATED; REMOVED for what the file no longer names), the
// subscribers are called, and the pass is cleared again.
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/zsa.h"
#include "host/zsl.h"
#include "host/zss.h"
#include "host/ztcp.h"
#include "nodes_int.h"
#include "zeltrop/zas.h"

namespace {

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

// Records by their hash, keyed by views of the records' own hash bytes; the bytes are
// already uniformly spread, so their first word is the bucket hash.
struct HashOfHash {
	size_t operator()(std::string_view h) const
	{
		size_t v;
		memcpy(&v, h.data(), sizeof v);
		return v;
	}
};
using HashIndex = std::unordered_map<std::string_view, struct endpoint_info *, HashOfHash>;

std::string_view HashKey(const unsigned char *hash)
{
	return std::string_view(reinterpret_cast<const char *>(hash), NODES_HASH_LEN);
}

void nodes_update_info(struct nodes_tag *tag, const char *path, HashIndex *index,
		       const nodes_pair &pair)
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
	nodes_sha256(pair.key.data(), pair.key.size(), hash);
	auto it = index->find(HashKey(hash));
	if (it == index->end()) {
		struct endpoint_info *info =
		    endpoint_info_alloc(r.addr_a, r.addr_aaaa, &r.zsa4, &r.zsa6, 1, 1, hash, host,
					pair.key.c_str(), is_ssl, ENDPOINT_SSL_VERIFY_PEER_UNSET);
		endpoint_info_state_set(&tag->info_list, info, ENDPOINT_INFO_NEW);
		TAILQ_INSERT_TAIL(&tag->info_list.head, info, list);
		(*index)[HashKey(info->hash)] = info;
		free(host);
		return;
	}
	struct endpoint_info *info = it->second;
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

}  // namespace

namespace {
// Fetched once while the library is loaded: an implicit fetch per digest costs more than
// hashing a backend name.
EVP_MD *nodes_md;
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
	HashIndex index;
	index.reserve(pairs.size());
	struct endpoint_info *info;
	TAILQ_FOREACH(info, &list->head, list)
	{
		ZAS_assert_text(info->state == ENDPOINT_INFO__NONE,
				"info->state == ENDPOINT_INFO__NONE");
		index[HashKey(info->hash)] = info;
	}
	for (const nodes_pair &pair : pairs)
		nodes_update_info(tag, path, &index, pair);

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

	struct nodes_sub *sub;
	TAILQ_FOREACH(sub, &tag->subscribers_list, list)
	{
		ZAS_check_obj(sub, NODES_SUB_MAGIC);
		sub->update_cb(list, &tag->hints, sub->priv);
	}

	struct endpoint_info *next;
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
	return 0;
}
