/*
 * Intrusive red-black trees for C++ sources: the links live in the element (a record
 * with rbe_left, rbe_right, rbe_parent and rbe_color, red 1, black 0) and the root in a
 * plain pointer, so the records themselves stay C structures.
 *
 * Traits: `static Link &link(T *)` gives an element's links and
 * `static int cmp(const T *, const T *)` the order. An element is in at most one tree
 * through one link at a time. Nothing here allocates or locks.
 */
#ifndef ZELTROP_ZRBTREE_H
#define ZELTROP_ZRBTREE_H

#ifdef __cplusplus

namespace zrb {

enum { kBlack = 0, kRed = 1 };

template <class T, class Traits>
struct Tree {
	static T *&left(T *e) { return Traits::link(e).rbe_left; }
	static T *&right(T *e) { return Traits::link(e).rbe_right; }
	static T *&parent(T *e) { return Traits::link(e).rbe_parent; }
	static int &color(T *e) { return Traits::link(e).rbe_color; }
	static bool red(T *e) { return e != nullptr && color(e) == kRed; }

	static void rotate_left(T *&root, T *x)
	{
		T *y = right(x);
		right(x) = left(y);
		if (left(y) != nullptr)
			parent(left(y)) = x;
		parent(y) = parent(x);
		if (parent(x) == nullptr)
			root = y;
		else if (x == left(parent(x)))
			left(parent(x)) = y;
		else
			right(parent(x)) = y;
		left(y) = x;
		parent(x) = y;
	}

	static void rotate_right(T *&root, T *x)
	{
		T *y = left(x);
		left(x) = right(y);
		if (right(y) != nullptr)
			parent(right(y)) = x;
		parent(y) = parent(x);
		if (parent(x) == nullptr)
			root = y;
		else if (x == right(parent(x)))
			right(parent(x)) = y;
		else
			left(parent(x)) = y;
		right(y) = x;
		parent(x) = y;
	}

	/* Links `e`; returns the element already present under an equal key instead (the tree
	 * is then unchanged), else nullptr. */
	static T *insert(T *&root, T *e)
	{
		T *p = nullptr;
		T *cur = root;
		int c = 0;
		while (cur != nullptr) {
			p = cur;
			c = Traits::cmp(e, cur);
			if (c < 0)
				cur = left(cur);
			else if (c > 0)
				cur = right(cur);
			else
				return cur;
		}
		left(e) = right(e) = nullptr;
		parent(e) = p;
		color(e) = kRed;
		if (p == nullptr)
			root = e;
		else if (c < 0)
			left(p) = e;
		else
			right(p) = e;
		insert_fixup(root, e);
		return nullptr;
	}

	static void insert_fixup(T *&root, T *z)
	{
		while (red(parent(z))) {
			T *p = parent(z);
			T *g = parent(p);
			if (p == left(g)) {
				T *u = right(g);
				if (red(u)) {
					color(p) = color(u) = kBlack;
					color(g) = kRed;
					z = g;
					continue;
				}
				if (z == right(p)) {
					z = p;
					rotate_left(root, z);
					p = parent(z);
				}
				color(p) = kBlack;
				color(g) = kRed;
				rotate_right(root, g);
			} else {
				T *u = left(g);
				if (red(u)) {
					color(p) = color(u) = kBlack;
					color(g) = kRed;
					z = g;
					continue;
				}
				if (z == left(p)) {
					z = p;
					rotate_right(root, z);
					p = parent(z);
				}
				color(p) = kBlack;
				color(g) = kRed;
				rotate_left(root, g);
			}
		}
		color(root) = kBlack;
	}

	static void transplant(T *&root, T *u, T *v)
	{
		if (parent(u) == nullptr)
			root = v;
		else if (u == left(parent(u)))
			left(parent(u)) = v;
		else
			right(parent(u)) = v;
		if (v != nullptr)
			parent(v) = parent(u);
	}

	/* Precondition: `z` is linked in this tree. */
	static void remove(T *&root, T *z)
	{
		T *x, *xp;
		int removed_color = color(z);
		if (left(z) == nullptr) {
			x = right(z);
			xp = parent(z);
			transplant(root, z, x);
		} else if (right(z) == nullptr) {
			x = left(z);
			xp = parent(z);
			transplant(root, z, x);
		} else {
			T *y = right(z);
			while (left(y) != nullptr)
				y = left(y);
			removed_color = color(y);
			x = right(y);
			if (parent(y) == z) {
				xp = y;
			} else {
				xp = parent(y);
				transplant(root, y, x);
				right(y) = right(z);
				parent(right(y)) = y;
			}
			transplant(root, z, y);
			left(y) = left(z);
			parent(left(y)) = y;
			color(y) = color(z);
		}
		left(z) = right(z) = parent(z) = nullptr;
		if (removed_color == kBlack)
			remove_fixup(root, x, xp);
	}

	static void remove_fixup(T *&root, T *x, T *xp)
	{
		while (x != root && !red(x)) {
			if (x == left(xp)) {
				T *w = right(xp);
				if (red(w)) {
					color(w) = kBlack;
					color(xp) = kRed;
					rotate_left(root, xp);
					w = right(xp);
				}
				if (!red(left(w)) && !red(right(w))) {
					color(w) = kRed;
					x = xp;
					xp = parent(x);
				} else {
					if (!red(right(w))) {
						color(left(w)) = kBlack;
						color(w) = kRed;
						rotate_right(root, w);
						w = right(xp);
					}
					color(w) = color(xp);
					color(xp) = kBlack;
					if (right(w) != nullptr)
						color(right(w)) = kBlack;
					rotate_left(root, xp);
					x = root;
					xp = nullptr;
				}
			} else {
				T *w = left(xp);
				if (red(w)) {
					color(w) = kBlack;
					color(xp) = kRed;
					rotate_right(root, xp);
					w = left(xp);
				}
				if (!red(left(w)) && !red(right(w))) {
					color(w) = kRed;
					x = xp;
					xp = parent(x);
				} else {
					if (!red(left(w))) {
						color(right(w)) = kBlack;
						color(w) = kRed;
						rotate_left(root, w);
						w = left(xp);
					}
					color(w) = color(xp);
					color(xp) = kBlack;
					if (left(w) != nullptr)
						color(left(w)) = kBlack;
					rotate_right(root, xp);
					x = root;
					xp = nullptr;
				}
			}
		}
		if (x != nullptr)
			color(x) = kBlack;
	}

	/* The element equal to `probe`, or nullptr. */
	template <class P>
	static T *find(T *root, const P *probe)
	{
		T *cur = root;
		while (cur != nullptr) {
			int c = Traits::cmp(probe, cur);
			if (c < 0)
				cur = left(cur);
			else if (c > 0)
				cur = right(cur);
			else
				return cur;
		}
		return nullptr;
	}

	/* The first element not below `probe`, or nullptr. */
	template <class P>
	static T *nfind(T *root, const P *probe)
	{
		T *cur = root, *res = nullptr;
		while (cur != nullptr) {
			int c = Traits::cmp(probe, cur);
			if (c < 0) {
				res = cur;
				cur = left(cur);
			} else if (c > 0) {
				cur = right(cur);
			} else {
				return cur;
			}
		}
		return res;
	}

	static T *min(T *root)
	{
		if (root == nullptr)
			return nullptr;
		while (left(root) != nullptr)
			root = left(root);
		return root;
	}

	static T *next(T *e)
	{
		if (right(e) != nullptr) {
			e = right(e);
			while (left(e) != nullptr)
				e = left(e);
			return e;
		}
		while (parent(e) != nullptr && e == right(parent(e)))
			e = parent(e);
		return parent(e);
	}
};

}  // namespace zrb

#endif /* __cplusplus */

#endif
