// The range tree of the asn module: a red-black tree of address ranges ordered by their
// first address, largest first (a node's left subtree holds the larger first addresses).
// Built once by one thread, then only read, by any number.
#pragma once

#include "host/host.h"

namespace asn {

struct ip_asn_key {
	// What a lookup's walk reads comes first, so it mostly stays in one cache line:
	// ip_low in the order ZSA_Compare_IP gives (IPv4 before IPv6, then the address
	// bytes), and the child links.
	unsigned char order[17];
	bool red;
	ip_asn_key *left, *right, *parent;
	unsigned magic;
#define IP_ASN_KEY_MAGIC 0x3104506Bu
	struct suckaddr *ip_low;   // first address of the range
	struct suckaddr *ip_high;  // last address of the range
	char *asn;
	char *company;
	char *country;
};

// The key of an address in that order: `order` of an ip_asn_key.
void ip_order_key(const struct suckaddr *addr, unsigned char key[17]);

struct ip_rbtree {
	ip_asn_key *root = nullptr;
};

// Inserts `key` (its addresses and order key set); false, with nothing changed, when
// a range with the same first address is already in the tree.
bool ip_rbtree_insert(ip_rbtree *tree, ip_asn_key *key);
// The range with the largest first address not above `addr`, when `addr` is not past
// its last address; NULL otherwise.
const ip_asn_key *ip_rbtree_find(const ip_rbtree *tree, const struct suckaddr *addr);
// Frees one range: its addresses, texts and record.
void ip_asn_key_free(ip_asn_key *key);
// Frees every range (its addresses, texts and record) and empties the tree.
void ip_rbtree_free(ip_rbtree *tree);

// The range table reader's line, one record: first and last address, asn, country and
// the company (the rest of the line, blanks included). Its closing "\n" also skips the
// empty lines and leading blanks that follow.
#define ASN_RECORD_FORMAT                                                                          \
	"%49[^ \n\t]%*[ \t]%49[^ \n\t]%*[ \t]%49[^ \n\t]%*[ \t]%49[^ \n\t]%*[ \t]%254[^\n]\n"

}  // namespace asn
