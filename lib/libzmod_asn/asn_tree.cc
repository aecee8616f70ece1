// The range tree: red-black insertion and the descending-order search.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "asn_tree.h"
#include "zeltrop/zas.h"

namespace asn {

namespace {

// Keeps address ranges in a red-black tree linked both up and down, with larger first addresses to
// the left. Insertion descends by the 17-byte order key, hangs a red leaf and has recolour restore
// the balance through two mirrored rotations. Lookup builds the same kind of key and walks down to
// the nearest first address not above it. A record belongs to the tree once its insertion returns
// true; until then the caller must free it.
void rotate_left(ip_rbtree *t, ip_asn_key *x)
{
	ip_asn_key *y = x->right;
	x->right = y->left;
	if (y->left != nullptr)
		y->left->parent = x;
	y->parent = x->parent;
	if (x->parent == nullptr)
		t->root = y;
	else if (x == x->parent->left)
		x->parent->left = y;
	else
		x->parent->right = y;
	y->left = x;
	x->parent = y;
}

void rotate_right(ip_rbtree *t, ip_asn_key *x)
{
	ip_asn_key *y = x->left;
	x->left = y->right;
	if (y->right != nullptr)
		y->right->parent = x;
	y->parent = x->parent;
	if (x->parent == nullptr)
		t->root = y;
	else if (x == x->parent->right)
		x->parent->right = y;
	else
		x->parent->left = y;
	y->right = x;
	x->parent = y;
}

void recolour(ip_rbtree *t, ip_asn_key *z)
{
	while (z->parent != nullptr && z->parent->red) {
		// g is never null here: the root is black between insertions, so a red parent has a parent
		// itself.
		ip_asn_key *p = z->parent, *g = p->parent;
		if (p == g->left) {
			ip_asn_key *u = g->right;
			// With a red uncle, recolouring alone keeps the black counts equal, but g may now
			// clash with its own parent, so the loop goes on from there.
			if (u != nullptr && u->red) {
				p->red = u->red = false;
				g->red = true;
				z = g;
				continue;
			}
			// An inner grandchild is first turned into an outer one; rotating g directly would
			// leave two reds in a row.
			if (z == p->right) {
				z = p;
				rotate_left(t, z);
				p = z->parent;
			}
			p->red = false;
			g->red = true;
			rotate_right(t, g);
		} else {
			ip_asn_key *u = g->left;
			if (u != nullptr && u->red) {
				p->red = u->red = false;
				g->red = true;
				z = g;
				continue;
			}
			if (z == p->left) {
				z = p;
				rotate_right(t, z);
				p = z->parent;
			}
			p->red = false;
			g->red = true;
			rotate_left(t, g);
		}
	}
	t->root->red = false;
}

}  // namespace

void ip_order_key(const struct suckaddr *addr, unsigned char key[17])
{
	const unsigned char *bytes;
	const int family = ZSA_GetPtr(addr, &bytes);
	memset(key, 0, 17);
	key[0] = family == AF_INET ? 0 : 1;
	memcpy(key + 1, bytes, family == AF_INET ? 4 : 16);
}

ip_asn_key *ip_asn_key_new()
{
	void *mem = aligned_alloc(alignof(ip_asn_key), sizeof(ip_asn_key));
	ZAS_check_nonzero(mem);
	memset(mem, 0, sizeof(ip_asn_key));
	return static_cast<ip_asn_key *>(mem);
}

void ip_asn_key_free(ip_asn_key *k)
{
	ZAS_check_obj(k, IP_ASN_KEY_MAGIC);
	free(k->asn);
	free(k->company);
	free(k->country);
	k->magic = 0;
	free(k);
}

bool ip_rbtree_insert(ip_rbtree *tree, ip_asn_key *key)
{
	ip_asn_key *parent = nullptr, **link = &tree->root;
	while (*link != nullptr) {
		parent = *link;
		const int c = memcmp(key->order, parent->order, sizeof key->order);
		if (c == 0)
			return false;
		link = c > 0 ? &parent->left : &parent->right;
	}
	key->parent = parent;
	key->left = key->right = nullptr;
	key->red = true;
	*link = key;
	recolour(tree, key);
	return true;
}

const ip_asn_key *ip_rbtree_find(const ip_rbtree *tree, const struct suckaddr *addr)
{
	unsigned char key[17];
	ip_order_key(addr, key);
	const ip_asn_key *node = tree->root, *candidate = nullptr;
	while (node != nullptr) {
		// Both children are asked for before the comparison picks one: the walk's time
		// goes in waiting for each node of a table too large for the caches, and the
		// next node's load then starts while the comparison and its branch resolve.
		__builtin_prefetch(node->left);
		__builtin_prefetch(node->right);
		const int c = memcmp(node->order, key, sizeof key);
		if (c == 0) {
			candidate = node;
			break;
		}
		if (c < 0) {
			candidate = node;
			node = node->left;
		} else {
			node = node->right;
		}
	}
	if (candidate == nullptr || memcmp(key, candidate->order_high, sizeof key) > 0)
		return nullptr;
	return candidate;
}

void ip_rbtree_free(ip_rbtree *tree)
{
	// Children first, without recursion: a loaded table may hold millions of ranges.
	ip_asn_key *node = tree->root;
	while (node != nullptr) {
		if (node->left != nullptr) {
			node = node->left;
		} else if (node->right != nullptr) {
			node = node->right;
		} else {
			ip_asn_key *parent = node->parent;
			if (parent != nullptr) {
				// Unlinking the freed leaf keeps the walk from descending into it again when it
				// resumes at the parent.
				if (parent->left == node)
					parent->left = nullptr;
				else
					parent->right = nullptr;
			}
			ip_asn_key_free(node);
			node = parent;
		}
	}
	tree->root = nullptr;
}

}  // namespace asn
