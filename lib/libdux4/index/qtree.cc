// Qtree forest: red-black trees over one node pool. Without parent links every walk keeps
// its path on the cursor's stack; rotations rewrite the child word of the node above on the
// stack, or the root word.
#include "dux4/dux4l_qtree.h"

#include <sys/mman.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sys_internal.h"

namespace {

// Keeps ordered sets of references as trees whose nodes come from one shared mapped pool, with the
// caller's comparator deciding the order. A cursor is bound to a root word and then searched,
// stepped or edited; a successful search leaves its path on the cursor, and removal acts on the
// node where that path ends. Nodes pass from the forest into a cursor's private reserve, then into
// a tree, back to the reserve on removal, and to the forest on release. The forest mutex covers
// only the pool's bookkeeping, so callers must serialise access to each tree themselves.
constexpr uint32_t kNil = DUX4L_QTREE_NIL;
constexpr uint32_t kLink = 2;  // the word that links free and reserve lists

void check_cursor(const dux4l_qtree *q)
{
	ZAS_check_obj(q, DUX4L_QTREE_MAGIC);
	ZAS_check_obj(q->forest, DUX4L_FOREST_MAGIC);
}

void check_tree(const dux4l_qtree *q)
{
	check_cursor(q);
	ZAS_assert(q->proot != nullptr);
}

// Word 0 of a node holds the reference shifted left by one with the red flag in bit 0, so
// reference 5 in a red node is stored as 11. Words 1 and 2 are the left and right children, which
// lets a direction of 0 or 1 index them directly.
struct Tree {
	dux4l_qtree *q;
	dux4l_qtree_node *nodes;

	explicit Tree(dux4l_qtree *cursor) : q(cursor), nodes(cursor->forest->nodes) {}

	uint32_t ref(uint32_t n) const { return nodes[n].word[0] >> 1; }
	bool red(uint32_t n) const { return n != kNil && (nodes[n].word[0] & 1) != 0; }
	void paint(uint32_t n, bool is_red)
	{
		nodes[n].word[0] = (nodes[n].word[0] & ~1u) | (is_red ? 1u : 0u);
	}
	uint32_t &child(uint32_t n, int dir) { return nodes[n].word[1 + dir]; }
	// Anything that is not the right child counts as left, so the answer means something only
	// while the parent still points to n.
	int side(uint32_t parent, uint32_t n) { return child(parent, 1) == n ? 1 : 0; }

	void push(uint32_t n)
	{
		ZAS_assert(q->depth < DUX4L_QTREE_SDEPTH);
		q->stack[q->depth++] = n;
	}
	uint32_t top() const { return q->stack[q->depth - 1]; }

	// Puts `to` where `from` hangs: in `parent`'s child word, or the root word when
	// parent is NIL.
	void replace(uint32_t parent, uint32_t from, uint32_t to)
	{
		if (parent == kNil)
			*q->proot = to;
		else
			child(parent, side(parent, from)) = to;
	}

	// Rotates n down toward `dir`: its child on the other side takes its place.
	uint32_t rotate(uint32_t n, uint32_t parent, int dir)
	{
		uint32_t c = child(n, !dir);
		ZAS_assert(c != kNil);
		child(n, !dir) = child(c, dir);
		child(c, dir) = n;
		// The parent's word still names n at this point, which is how replace picks the side to
		// rewrite. The cursor's stack is left alone, so after a rotation the caller must correct
		// the path or drop it.
		replace(parent, n, c);
		return c;
	}
	uint32_t parent_at(uint32_t pos) const { return pos == 0 ? kNil : q->stack[pos - 1]; }

	void insert_repair();
	void remove_repair(uint32_t pos, int dir);
	uint32_t move(int dir);
	uint32_t edge(int dir);
	uint32_t build(uint32_t start, uint32_t end, uint32_t d, const uint32_t *refs,
		       uint32_t red_depth);
};

// The pushed new node is red at the top of the stack.
void Tree::insert_repair()
{
	uint32_t pos = q->depth - 1;
	while (pos > 0) {
		uint32_t x = q->stack[pos];
		uint32_t p = q->stack[pos - 1];
		if (!red(x) || !red(p))
			return;
		// A red root is legal here: the first insert and the recolouring below both leave one.
		// Only when a red child hangs under it must it turn black, which adds one black node to
		// every path alike.
		if (pos - 1 == 0) {
			paint(p, false);
			return;
		}
		uint32_t g = q->stack[pos - 2];
		int pdir = side(g, p);
		uint32_t u = child(g, !pdir);
		// With a red uncle, the grandparent's black moves down to both its children. Black counts
		// stay equal, but the grandparent is now red and may clash with its own parent, so the
		// check resumes two levels up.
		if (red(u)) {
			paint(p, false);
			paint(u, false);
			paint(g, true);
			pos -= 2;
			continue;
		}
		uint32_t gparent = parent_at(pos - 2);
		// An inner grandchild is first rotated to the outside, so that the second rotation lifts x
		// to the top; otherwise p is lifted. Either way the new top turns black and g red, which
		// keeps the black count of the subtree.
		if (side(p, x) != pdir) {
			rotate(p, g, pdir);
			uint32_t top_node = rotate(g, gparent, !pdir);
			paint(top_node, false);
		} else {
			uint32_t top_node = rotate(g, gparent, !pdir);
			paint(top_node, false);
		}
		paint(g, true);
		return;
	}
}

// A black node went missing on side `dir` of the node at stack position pos.
void Tree::remove_repair(uint32_t pos, int dir)
{
	for (;;) {
		uint32_t p = q->stack[pos];
		uint32_t s = child(p, !dir);
		// The other side still has the black node that this side lost, so a sibling must exist.
		ZAS_assert(s != kNil);
		// A red sibling is rotated above p to expose a black one. No black count changes, but p is
		// now red, so the next round ends either by painting p black or by a final rotation.
		if (red(s)) {
			ZAS_assert(!red(child(s, 0)) && !red(child(s, 1)));
			rotate(p, parent_at(pos), dir);
			paint(p, true);
			paint(s, false);
			// s now sits where p was, p one level below it.
			ZAS_assert(pos + 1 < DUX4L_QTREE_SDEPTH);
			q->stack[pos] = s;
			q->stack[pos + 1] = p;
			pos++;
			if (q->depth < pos + 1)
				q->depth = pos + 1;
			continue;
		}
		uint32_t near = child(s, dir);
		uint32_t far = child(s, !dir);
		// Painting the sibling red shortens its side to match. A red p can make up the loss by
		// turning black; otherwise the whole subtree is one black short and the shortage moves to
		// p's parent, or vanishes at the root, where every path is equally shorter.
		if (!red(near) && !red(far)) {
			paint(s, true);
			if (red(p)) {
				paint(p, false);
				return;
			}
			if (pos == 0)
				return;
			dir = side(q->stack[pos - 1], p);
			pos--;
			continue;
		}
		// Only the near child is red: rotating it above s gives a black sibling with a red far
		// child, the shape the last step needs.
		if (!red(far)) {
			rotate(s, p, !dir);
			paint(near, false);
			paint(s, true);
			far = s;
			s = near;
		}
		// The sibling takes p's colour before p is painted black; in the other order p's old
		// colour would be lost.
		paint(s, red(p));
		paint(p, false);
		paint(far, false);
		rotate(p, parent_at(pos), dir);
		return;
	}
}

// Steps to the in-order neighbour, the next one for 1 and the previous one for 0. An unpositioned
// cursor yields NIL rather than the first or last entry.
uint32_t Tree::move(int dir)
{
	if (q->depth == 0)
		return kNil;
	uint32_t saved = q->depth;
	uint32_t c = child(top(), dir);
	if (c != kNil) {
		push(c);
		while ((c = child(c, !dir)) != kNil)
			push(c);
		return ref(top());
	}
	for (;;) {
		if (q->depth == 1) {
			// Popping only lowers the depth and leaves the stack words intact, so restoring it
			// puts the cursor back on the last entry. A step in the other direction still works
			// from there.
			q->depth = saved;
			return kNil;
		}
		uint32_t left_node = q->stack[--q->depth];
		uint32_t parent = top();
		// Coming up from the opposite side means the parent has not been passed yet, so it is the
		// neighbour.
		if (child(parent, dir) != left_node)
			return ref(parent);
	}
}

uint32_t Tree::edge(int dir)
{
	q->depth = 0;
	for (uint32_t n = *q->proot; n != kNil; n = child(n, dir))
		push(n);
	return q->depth == 0 ? kNil : ref(top());
}

// Builds a subtree from the inclusive range start to end and returns its root node. The middle
// reference becomes the root, so the order of refs becomes the order of the tree without any
// comparison.
uint32_t Tree::build(uint32_t start, uint32_t end, uint32_t d, const uint32_t *refs,
		     uint32_t red_depth)
{
	// The reserve holds enough nodes: taken without the forest lock.
	uint32_t n;
	if (q->reserve_start != kNil) {
		n = q->reserve_start;
		// The link shares its word with the right child, so it must be read before the node is
		// filled in.
		q->reserve_start = nodes[n].word[kLink];
		if (q->reserve_start == kNil)
			q->reserve_end = kNil;
		q->reserve_n--;
	} else {
		ZAS_assert(q->reserve_horizon_n > 0);
		n = q->reserve_horizon++;
		q->reserve_horizon_n--;
	}
	uint32_t mid = start + (end - start) / 2;
	ZAS_assert(refs[mid] <= DUX4L_QTREE_MAX_REF);
	// Halving fills every level above red_depth, so only the deepest level is red and all paths
	// have equal black counts. For 7 references red_depth is 2: one root and two children are
	// black, the four nodes below are red.
	nodes[n].word[0] = refs[mid] << 1 | (d >= red_depth ? 1u : 0u);
	// The test against start also keeps mid - 1 from wrapping when the range begins at 0.
	child(n, 0) = start < mid ? build(start, mid - 1, d + 1, refs, red_depth) : kNil;
	child(n, 1) = mid < end ? build(mid + 1, end, d + 1, refs, red_depth) : kNil;
	return n;
}

// Pushes node n on the head of the cursor's reserve list.
void reserve_push(dux4l_qtree *q, uint32_t n)
{
	q->forest->nodes[n].word[kLink] = q->reserve_start;
	if (q->reserve_start == kNil)
		q->reserve_end = n;
	q->reserve_start = n;
	q->reserve_n++;
}

// The cursor's run of never-used nodes becomes reserve-list entries, lowest first.
void reserve_horizon_to_used(dux4l_qtree *q)
{
	for (uint32_t i = 0; i < q->reserve_horizon_n; i++)
		reserve_push(q, q->reserve_horizon + i);
	if (q->reserve_horizon != kNil)
		q->reserve_horizon += q->reserve_horizon_n;
	q->reserve_horizon_n = 0;
}

// Takes from the cursor's reserve first, which needs no lock, and from the forest only when that
// is empty. Returns NIL when the pool is exhausted.
uint32_t acquire_node(dux4l_qtree *q)
{
	dux4l_forest *f = q->forest;
	uint32_t n;

	if (q->reserve_start != kNil) {
		ZAS_assert(q->reserve_n > 0);
		n = q->reserve_start;
		q->reserve_start = f->nodes[n].word[kLink];
		if (q->reserve_start == kNil)
			q->reserve_end = kNil;
		q->reserve_n--;
		return n;
	}
	if (q->reserve_horizon_n > 0) {
		q->reserve_horizon_n--;
		return q->reserve_horizon++;
	}
	ZSYNC_mtx_lock(&f->free_nodes_mtx);
	if (f->free_start != kNil) {
		ZAS_assert(f->free_n > 0);
		n = f->free_start;
		f->free_start = f->nodes[n].word[kLink];
		if (f->free_start == kNil)
			f->free_end = kNil;
		f->free_n--;
	} else if (f->free_horizon < f->max_nodes) {
		n = f->free_horizon++;
	} else {
		n = kNil;
	}
	ZSYNC_mtx_unlock(&f->free_nodes_mtx);
	return n;
}

// Tops the reserve up to `want` and returns what is held, which can be less if the forest runs
// out; the nodes gained so far stay with the cursor.
uint32_t reserve_nodes(dux4l_qtree *q, uint32_t want)
{
	dux4l_forest *f = q->forest;
	uint32_t held = q->reserve_horizon_n + q->reserve_n;

	if (held >= want)
		return held;
	ZSYNC_mtx_lock(&f->free_nodes_mtx);
	while (held < want && f->free_start != kNil) {
		ZAS_assert(f->free_n > 0);
		uint32_t n = f->free_start;
		f->free_start = f->nodes[n].word[kLink];
		if (f->free_start == kNil)
			f->free_end = kNil;
		f->free_n--;
		reserve_push(q, n);
		held++;
	}
	if (held < want && f->free_horizon < f->max_nodes) {
		// A cursor can describe only one run of fresh nodes, so what remains of the old run moves
		// to the list before the new run replaces it. The number held does not change.
		reserve_horizon_to_used(q);
		uint32_t k = f->max_nodes - f->free_horizon;
		if (k > want - held)
			k = want - held;
		q->reserve_horizon = f->free_horizon;
		q->reserve_horizon_n = k;
		f->free_horizon += k;
		held += k;
	}
	ZSYNC_mtx_unlock(&f->free_nodes_mtx);
	return held;
}

void release_reserve(dux4l_qtree *q)
{
	dux4l_forest *f = q->forest;

	// The forest's horizon may have moved past this run, so its nodes can go back only as list
	// entries.
	reserve_horizon_to_used(q);
	if (q->reserve_start == kNil)
		return;
	ZSYNC_mtx_lock(&f->free_nodes_mtx);
	// The whole list is spliced in front of the free list by one link, so the time under the lock
	// does not depend on its length.
	f->nodes[q->reserve_end].word[kLink] = f->free_start;
	if (f->free_start == kNil)
		f->free_end = q->reserve_end;
	f->free_start = q->reserve_start;
	f->free_n += q->reserve_n;
	ZSYNC_mtx_unlock(&f->free_nodes_mtx);
	q->reserve_start = q->reserve_end = kNil;
	q->reserve_n = 0;
}

}  // namespace

// A forest being made is not shared yet: its free list is set without the lock.
dux4l_forest *DUX4L_forest_new(uint32_t max_nodes) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	ZAS_assert(max_nodes <= DUX4L_FOREST_MAX_NODES);
	auto *f = static_cast<dux4l_forest *>(std::calloc(1, sizeof(dux4l_forest)));
	ZAS_assert(f != nullptr);
	f->magic = DUX4L_FOREST_MAGIC;
	f->max_nodes = max_nodes;
	ZSYNC_mtx_init(&f->free_nodes_mtx, dux4l_zsc_qtag_lck);
	// Up to 2^32 nodes of 12 bytes: sized in 64 bits. Pages are touched only as the
	// horizon advances, so the mapping reserves no swap.
	uint64_t bytes = (uint64_t)max_nodes * DUX4L_QTREE_NODE_SIZE;
	// Rounds up to whole 4096-byte units: 1000 nodes take 12000 bytes and map 12288.
	f->map_size = (size_t)((bytes + 4095) & ~(uint64_t)4095);
	f->map = mmap(nullptr, f->map_size, PROT_READ | PROT_WRITE,
		      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (f->map == MAP_FAILED) {
		// The magic and the mutex are already set up, as destroy requires, and destroy skips
		// unmapping a failed map.
		DUX4L_forest_destroy(&f);
		return nullptr;
	}
	// A start builds the trees of every root at once, touching millions of fresh nodes:
	// where the first touch of a page is dear (a hypervisor mapping guest pages lazily),
	// one large page for every 512 small ones takes most of that cost away. Advice that
	// is refused changes nothing.
	(void)madvise(f->map, f->map_size, MADV_HUGEPAGE);
	f->nodes = static_cast<dux4l_qtree_node *>(f->map);
	f->free_horizon = 0;
	f->free_start = f->free_end = kNil;
	f->free_n = 0;
	return f;
}

// Unmaps the nodes of every tree in the forest at once, so root words and cursors that refer to it
// must not be used afterwards.
void DUX4L_forest_destroy(dux4l_forest **pforest)
{
	ZAS_assert(pforest != nullptr);
	dux4l_forest *f = *pforest;
	*pforest = nullptr;
	ZAS_check_obj(f, DUX4L_FOREST_MAGIC);
	ZAS_assert(!f->free_nodes_mtx.held);
	ZSYNC_mtx_fini(&f->free_nodes_mtx);
	if (f->map != MAP_FAILED && f->map != nullptr)
		munmap(f->map, f->map_size);
	f->magic = 0;
	std::free(f);
}

uint32_t DUX4L_forest_used(dux4l_forest *f)
{
	ZAS_check_obj(f, DUX4L_FOREST_MAGIC);
	ZSYNC_mtx_lock(&f->free_nodes_mtx);
	// Nodes held in cursor reserves count as used: with the horizon at 100 and 30 on the free list
	// the answer is 70, wherever those 70 are.
	uint32_t used = f->free_horizon - f->free_n;
	ZSYNC_mtx_unlock(&f->free_nodes_mtx);
	return used;
}

size_t DUX4L_forest_bytes_used(dux4l_forest *f)
{
	ZAS_check_obj(f, DUX4L_FOREST_MAGIC);
	ZSYNC_mtx_lock(&f->free_nodes_mtx);
	// Measures how far the pool was ever handed out; freed nodes do not lower it, since the
	// horizon never moves back.
	size_t bytes = (size_t)f->free_horizon * DUX4L_QTREE_NODE_SIZE;
	ZSYNC_mtx_unlock(&f->free_nodes_mtx);
	return bytes;
}

void DUX4L_qtree_init(dux4l_qtree *q, dux4l_forest *forest)
{
	ZAS_assert(q != nullptr);
	ZAS_check_obj(forest, DUX4L_FOREST_MAGIC);
	*q = dux4l_qtree{};
	q->magic = DUX4L_QTREE_MAGIC;
	q->forest = forest;
	q->reserve_horizon = q->reserve_start = q->reserve_end = kNil;
}

// Binds the cursor to a root word that the caller owns and must keep alive. The reserve stays, so
// one cursor can serve several roots of the same forest in turn.
void DUX4L_qtree_root(dux4l_qtree *q, uint32_t *proot)
{
	check_cursor(q);
	ZAS_assert(proot != nullptr);
	ZAS_assert(*proot == kNil || *proot < q->forest->max_nodes);
	q->proot = proot;
	q->depth = 0;
}

void DUX4L_qtree_fini(dux4l_qtree *q)
{
	check_cursor(q);
	release_reserve(q);
	q->magic = 0;
}

uint32_t DUX4L_qtree_reserve(dux4l_qtree *q, uint32_t n)
{
	check_cursor(q);
	return reserve_nodes(q, n);
}

uint32_t DUX4L_qtree_reserved(dux4l_qtree *q)
{
	check_cursor(q);
	return q->reserve_horizon_n + q->reserve_n;
}

void DUX4L_qtree_release(dux4l_qtree *q)
{
	check_cursor(q);
	release_reserve(q);
}

// Returns 0, or -1 with errno set to ENOMEM or EEXIST and the tree unchanged. The node is taken
// before the search, so an exhausted pool gives ENOMEM even for a reference that is already
// present.
int DUX4L_qtree_insert(dux4l_qtree *q, uint32_t ref, dux4l_qtree_cmp_f *cmp, void *priv)
{
	check_tree(q);
	ZAS_assert(ref <= DUX4L_QTREE_MAX_REF);
	ZAS_assert(cmp != nullptr);
	Tree t(q);
	q->depth = 0;
	uint32_t n = acquire_node(q);
	if (n == kNil) {
		errno = ENOMEM;
		return -1;
	}
	t.nodes[n].word[0] = ref << 1 | 1u;
	t.child(n, 0) = t.child(n, 1) = kNil;
	uint32_t cur = *q->proot;
	if (cur == kNil) {
		*q->proot = n;
		return 0;
	}
	int dir;
	for (;;) {
		t.push(cur);
		int r = cmp(priv, ref, t.ref(cur));
		if (r == 0) {
			// The unused node stays in the cursor's reserve for the next insert.
			reserve_push(q, n);
			q->depth = 0;
			errno = EEXIST;
			return -1;
		}
		dir = r < 0 ? 0 : 1;
		uint32_t next = t.child(cur, dir);
		if (next == kNil)
			break;
		cur = next;
	}
	t.child(cur, dir) = n;
	t.push(n);
	t.insert_repair();
	// Rotations may have made the recorded path stale, so the cursor gives up its position.
	q->depth = 0;
	return 0;
}

// Removes the entry the cursor stands on, so a find or a step must come first. The cursor loses
// its position, and other cursors standing in this tree must search again.
void DUX4L_qtree_remove(dux4l_qtree *q)
{
	check_tree(q);
	ZAS_assert(q->depth > 0);
	Tree t(q);
	uint32_t e = t.top();
	if (t.child(e, 0) != kNil && t.child(e, 1) != kNil) {
		// With two children, the successor's reference is copied here under this node's colour,
		// and the successor's node is unlinked instead. It has no left child, so at most one child
		// remains to be dealt with.
		t.move(1);
		uint32_t s = t.top();
		t.nodes[e].word[0] = (t.nodes[s].word[0] & ~1u) | (t.nodes[e].word[0] & 1u);
	}
	uint32_t n = t.top();
	uint32_t pos = q->depth - 1;
	uint32_t parent = t.parent_at(pos);
	uint32_t c = t.child(n, 0) != kNil ? t.child(n, 0) : t.child(n, 1);
	if (c != kNil) {
		// A lone child must be red under a black node, or the black counts would already differ.
		// Painting it black replaces the black node removed.
		ZAS_assert(t.red(c) && !t.red(n));
		t.replace(parent, n, c);
		t.paint(c, false);
	} else if (parent == kNil) {
		*q->proot = kNil;
	} else {
		// The side is read before the link is cleared, because afterwards n could no longer be
		// recognised as the right child.
		int dir = t.side(parent, n);
		t.child(parent, dir) = kNil;
		if (!t.red(n)) {
			q->depth = pos;  // the path ends at the parent
			t.remove_repair(pos - 1, dir);
		}
	}
	reserve_push(q, n);
	q->depth = 0;
}

uint32_t DUX4L_qtree_find(dux4l_qtree *q, uint32_t ref, dux4l_qtree_cmp_f *cmp, void *priv)
{
	check_tree(q);
	ZAS_assert(cmp != nullptr);
	Tree t(q);
	q->depth = 0;
	for (uint32_t n = *q->proot; n != kNil;) {
		t.push(n);
		int r = cmp(priv, ref, t.ref(n));
		if (r == 0)
			return t.ref(n);
		n = t.child(n, r < 0 ? 0 : 1);
	}
	q->depth = 0;
	return kNil;
}

// Finds the first entry not below the sought one. With 20 at the root above 10 and 30, seeking 25
// goes right at 20 and left at 30, so 30 is returned; seeking 35 never goes left and gives NIL.
uint32_t DUX4L_qtree_nfind(dux4l_qtree *q, uint32_t ref, dux4l_qtree_cmp_f *cmp, void *priv)
{
	check_tree(q);
	ZAS_assert(cmp != nullptr);
	Tree t(q);
	uint32_t went_left = 0;  // depth at the last node where the search went left
	q->depth = 0;
	for (uint32_t n = *q->proot; n != kNil;) {
		t.push(n);
		int r = cmp(priv, ref, t.ref(n));
		if (r == 0)
			return t.ref(n);
		if (r < 0)
			went_left = q->depth;
		n = t.child(n, r < 0 ? 0 : 1);
	}
	// Cutting the stack at the last left turn leaves a valid path to the answer, so stepping can
	// continue from it.
	q->depth = went_left;
	return went_left == 0 ? kNil : t.ref(t.top());
}

uint32_t DUX4L_qtree_min(dux4l_qtree *q)
{
	check_tree(q);
	return Tree(q).edge(0);
}

uint32_t DUX4L_qtree_max(dux4l_qtree *q)
{
	check_tree(q);
	return Tree(q).edge(1);
}

uint32_t DUX4L_qtree_at(dux4l_qtree *q)
{
	check_tree(q);
	return q->depth == 0 ? kNil : Tree(q).ref(q->stack[q->depth - 1]);
}

uint32_t DUX4L_qtree_next(dux4l_qtree *q)
{
	check_tree(q);
	return Tree(q).move(1);
}

uint32_t DUX4L_qtree_prev(dux4l_qtree *q)
{
	check_tree(q);
	return Tree(q).move(0);
}

void DUX4L_qtree_verify(dux4l_qtree *q, dux4l_qtree_cmp_f *cmp, void *priv)
{
	check_tree(q);
	Tree t(q);
	bool first = true;
	bool have_height = false;
	uint32_t height = 0;
	uint32_t prev = kNil;
	for (uint32_t cur = t.edge(0); cur != kNil; cur = t.move(1)) {
		// The comparison is strict, so equal neighbours fail as well; a null cmp skips the order
		// check.
		if (cmp != nullptr && !first && cmp(priv, cur, prev) <= 0)
			ZAS_wrong("Ordering error");
		first = false;
		prev = cur;
		uint32_t n = t.top();
		if (t.child(n, 0) != kNil || t.child(n, 1) != kNil)
			continue;
		uint32_t blacks = 0;
		for (uint32_t i = q->depth; i-- > 0;) {
			uint32_t node = q->stack[i];
			if (!t.red(node))
				blacks++;
			else if (i > 0 && t.red(q->stack[i - 1]))
				ZAS_wrong("Two red nodes in a row");
		}
		if (!have_height) {
			height = blacks;
			have_height = true;
		} else if (blacks != height) {
			ZAS_wrong("Differing blackheight");
		}
	}
	q->depth = 0;
}

// The references must already be in the order later searches will use, without duplicates, as
// nothing is compared here. On ENOMEM the root stays empty and the reserved nodes remain with the
// cursor.
int DUX4L_qtree_import(dux4l_qtree *q, uint32_t n, const uint32_t *refs)
{
	check_tree(q);
	ZAS_assert(*q->proot == kNil);
	q->depth = 0;
	// Zero must leave early, since n - 1 below would wrap.
	if (n == 0)
		return 0;
	ZAS_assert(refs != nullptr);
	if (reserve_nodes(q, n) < n) {
		errno = ENOMEM;
		return -1;
	}
	auto red_depth = (uint32_t)std::floor(std::log2((double)n));
	*q->proot = Tree(q).build(0, n - 1, 0, refs, red_depth);
	return 0;
}
