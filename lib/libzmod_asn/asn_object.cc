// The asn.init object: loads the range table in zcl_init; its methods look addresses up.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "asn_tree.h"
#include "zeltrop/zas.h"
#include "zmod_asn_if.h"

struct zmod_asn_init {
	unsigned magic;
#define ZMOD_ASN_INIT_MAGIC 0x8E213E16u
	asn::ip_rbtree tree;
};

namespace asn {

namespace {

char *copy_text(const char *text)
{
	char *copy = strdup(text);
	ZAS_check_nonzero(copy);
	return copy;
}

// The resolver also reads the legacy IPv4 forms ("10.1", a zero-padded octet as octal,
// hex, one bare number), each naming another address than the table reads
// ("192.0.2.010" is 192.0.2.8): an address without ':' must be four plain decimal
// octets, or it does not parse.
struct suckaddr *numeric_address(const char *text)
{
	struct in_addr plain;
	if (strchr(text, ':') == nullptr && inet_pton(AF_INET, text, &plain) != 1)
		return nullptr;
	return ZSS_ResolveOne(text, nullptr, AF_UNSPEC, SOCK_STREAM, AI_NUMERICHOST);
}

// Reads the table into the tree; false once the task failed.
bool load_table(ZRT_CTX ctx, ip_rbtree *tree, const char *filename)
{
	FILE *f = fopen(filename, "r");
	if (f == nullptr) {
		const int e = errno;
		ZRT_fail(ctx, "Reading ASN file failed '%s' (%s) (errno=%d)", filename, strerror(e),
			 e);
		return false;
	}
	char low[50], high[50], number[50], country[50], company[255];
	for (;;) {
		errno = 0;
		const int n = fscanf(f, ASN_RECORD_FORMAT, low, high, number, country, company);
		if (n == EOF && ferror(f)) {
			// fscanf gives EOF for a failed read too (a directory, an I/O error):
			// that is no end of the table, and a short table must not load as whole.
			const int e = errno;
			fclose(f);
			ZRT_fail(ctx, "Reading ASN file failed '%s' (%s) (errno=%d)", filename,
				 strerror(e), e);
			return false;
		}
		if (n == EOF)
			break;
		if (n != 5) {
			fclose(f);
			ZRT_fail(ctx, "Parsing ASN file failed '%s'", filename);
			return false;
		}
		struct suckaddr *ip_low = numeric_address(low);
		struct suckaddr *ip_high = numeric_address(high);
		if (ip_low == nullptr || ip_high == nullptr) {
			free(ip_low);
			free(ip_high);
			continue;
		}
		ip_asn_key *key = ip_asn_key_new();
		key->magic = IP_ASN_KEY_MAGIC;
		ip_order_key(ip_low, key->order);
		ip_order_key(ip_high, key->order_high);
		free(ip_low);
		free(ip_high);
		key->asn = copy_text(number);
		key->company = copy_text(company);
		key->country = copy_text(country);
		// A first address already in the tree: the earlier record stays.
		if (!ip_rbtree_insert(tree, key))
			ip_asn_key_free(key);
	}
	fclose(f);
	return true;
}

const ip_asn_key *find_ip(const struct zmod_asn_init *obj, ZCL_IP ip)
{
	if (ip == nullptr)
		return nullptr;
	ZAS_check_obj(obj, ZMOD_ASN_INIT_MAGIC);
	return ip_rbtree_find(&obj->tree, ip);
}

}  // namespace

}  // namespace asn

extern "C" {

ZCL_VOID zmod_init__init(ZRT_CTX ctx, struct zmod_asn_init **slot, const char *zcl_name,
			 ZCL_STRING filename)
{
	(void)zcl_name;
	ZAS_check_nonzero(slot);
	auto *obj = new (std::nothrow) zmod_asn_init;
	ZAS_check_nonzero(obj);
	obj->magic = ZMOD_ASN_INIT_MAGIC;
	// Stored before any check: the destructor runs also after a failed load.
	*slot = obj;
	if (filename == nullptr || *filename == '\0') {
		ZRT_fail(ctx, "Filename is empty");
		return;
	}
	(void)asn::load_table(ctx, &obj->tree, filename);
}

ZCL_VOID zmod_init__fini(struct zmod_asn_init **slot)
{
	ZAS_check_nonzero(slot);
	struct zmod_asn_init *obj = *slot;
	*slot = nullptr;
	if (obj == nullptr)
		return;
	ZAS_check_obj(obj, ZMOD_ASN_INIT_MAGIC);
	asn::ip_rbtree_free(&obj->tree);
	obj->magic = 0;
	delete obj;
}

ZCL_STRING zmod_init_asn(ZRT_CTX ctx, struct zmod_asn_init *obj, ZCL_IP ip)
{
	(void)ctx;
	const asn::ip_asn_key *k = asn::find_ip(obj, ip);
	return k != nullptr ? k->asn : nullptr;
}

ZCL_STRING zmod_init_company(ZRT_CTX ctx, struct zmod_asn_init *obj, ZCL_IP ip)
{
	(void)ctx;
	const asn::ip_asn_key *k = asn::find_ip(obj, ip);
	return k != nullptr ? k->company : nullptr;
}

ZCL_STRING zmod_init_country(ZRT_CTX ctx, struct zmod_asn_init *obj, ZCL_IP ip)
{
	(void)ctx;
	const asn::ip_asn_key *k = asn::find_ip(obj, ip);
	return k != nullptr ? k->country : nullptr;
}

}  // extern "C"
