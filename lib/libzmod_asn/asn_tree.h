// The range tree of the asn module: a red-black tree of address ranges ordered by their
// first address, largest first (a node's left subtree holds the larger first addresses).
// Built once by one thread, then only read, by any number.
#pragma once

#include <stddef.h>

#include "host/host.h"

namespace asn {

struct alignas(64) ip_asn_key {
	// Everything a lookup reads fills the first cache line, where the record starts: the
	// walk waits for one line per node of a table far larger than the caches, and a
	// node across two lines made it wait for both. `order` is the range's first address
	// and `order_high` its last, in the order ZSA_Compare_IP gives (IPv4 before IPv6,
	// then the address bytes).
	unsigned char order[17];
	unsigned char order_high[17];
	bool red;
	ip_asn_key *left, *right;
	char *asn;
	// Only the build and the release read the rest.
	ip_asn_key *parent;
	unsigned magic;
#define IP_ASN_KEY_MAGIC 0x3104506Bu
	char *company;
	char *country;
};
static_assert(offsetof(ip_asn_key, asn) + sizeof(char *) <= 64,
	      "a lookup reads only the record's first cache line");

// A zeroed record, on a cache line of its own; released with free().
ip_asn_key *ip_asn_key_new();

// The key of an address in that order, as `order` and `order_high` hold it.
void ip_order_key(const struct suckaddr *addr, unsigned char key[17]);

struct ip_rbtree {
	ip_asn_key *root = nullptr;
};

// Inserts `key` (its order keys set); false, with nothing changed, when
// a range with the same first address is already in the tree.
bool ip_rbtree_insert(ip_rbtree *tree, ip_asn_key *key);
// The range with the largest first address not above `addr`, when `addr` is not past
// its last address; NULL otherwise.
const ip_asn_key *ip_rbtree_find(const ip_rbtree *tree, const struct suckaddr *addr);
// Frees one range: its texts and record.
void ip_asn_key_free(ip_asn_key *key);
// Frees every range (its texts and record) and empties the tree.
void ip_rbtree_free(ip_rbtree *tree);

// The range table reader's line, one record: first and last address, asn, country and
// the company (the rest of the line, blanks included). Its closing "\n" also skips the
// empty lines and leading blanks that follow.
#define ASN_RECORD_FORMAT                                                                          \
	"%49[^ \n\t]%*[ \t]%49[^ \n\t]%*[ \t]%49[^ \n\t]%*[ \t]%49[^ \n\t]%*[ \t]%254[^\n]\n"

}  // namespace asn
