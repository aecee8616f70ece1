// Vary library: random operations against a std::map model, the table and index edges, the
// content order, and merges of bootstrap workers' libraries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dux4/dux4l_varylib.h"

namespace {

struct LibDeleter {
	// DUX4L_varylib_destroy takes the address of the pointer. What it gets here is the address of
	// this parameter, a copy, which is enough because unique_ptr gives up its own pointer after
	// the deleter runs.
	void operator()(dux4l_varylib *lib) const { DUX4L_varylib_destroy(&lib); }
};
using Lib = std::unique_ptr<dux4l_varylib, LibDeleter>;

Lib make_lib()
{
	return Lib(DUX4L_varylib_new());
}

// Returns null when another entry already holds the same bytes. The length goes along explicitly,
// so strings with zero bytes in them, which the random pool contains, are passed whole.
dux4l_varylib_entry *insert(dux4l_varylib *lib, const std::string &s)
{
	return DUX4L_varylib_ref_insert(lib, s.data(), (uint32_t)s.size());
}

dux4l_varylib_entry *find(dux4l_varylib *lib, const std::string &s)
{
	return DUX4L_varylib_ref_find(lib, s.data(), (uint32_t)s.size());
}

// An entry without bytes comes back as an empty string. A caller that must tell the two apart
// tests e->spec first, as listing does.
std::string spec_of(const dux4l_varylib_entry *e)
{
	return e->spec == nullptr ? std::string() : std::string((const char *)e->spec, e->len);
}

// An empty optional stands for an entry known by index alone. The count starts at 0 so that
// model[idx].refcnt++ on an unknown index creates the entry with a count of 1, just as a reference
// by index does in the library.
struct ModelEntry {
	uint32_t refcnt = 0;
	std::optional<std::string> spec;
};
using Model = std::map<uint32_t, ModelEntry>;

// The map runs in ascending index order, so the first index that differs from the running count
// marks a gap. Indexes {0, 1, 3} give 2; without a gap the result is the size, and an empty model
// gives 0.
uint32_t lowest_free(const Model &m)
{
	uint32_t i = 0;
	for (const auto &[idx, e] : m) {
		if (idx != i)
			break;
		i++;
	}
	return i;
}

// Every entry in index order, as iterate gives them.
std::vector<std::pair<uint32_t, ModelEntry>> listing(dux4l_varylib *lib)
{
	std::vector<std::pair<uint32_t, ModelEntry>> out;
	// The callback captures nothing and reaches the output vector through priv.
	DUX4L_varylib_iterate(
	    lib,
	    [](dux4l_varylib_entry *e, void *priv) {
		    auto *v = static_cast<std::vector<std::pair<uint32_t, ModelEntry>> *>(priv);
		    ModelEntry m;
		    m.refcnt = e->refcnt;
		    if (e->spec != nullptr)
			    m.spec = spec_of(e);
		    v->emplace_back(e->idx, m);
		    return 0;
	    },
	    &out);
	return out;
}

// Returns void because the ASSERT macros need that. Sizes are compared before the loop, so got[i]
// stays in range.
void expect_same(dux4l_varylib *lib, const Model &model)
{
	ASSERT_EQ(DUX4L_varylib_entries(lib), model.size());
	auto got = listing(lib);
	ASSERT_EQ(got.size(), model.size());
	size_t i = 0;
	for (const auto &[idx, m] : model) {
		ASSERT_EQ(got[i].first, idx);
		ASSERT_EQ(got[i].second.refcnt, m.refcnt) << idx;
		ASSERT_EQ(got[i].second.spec, m.spec) << idx;
		i++;
	}
}

TEST(Varylib, RandomAgainstModel)
{
	Lib lib = make_lib();
	Model model;
	// The fixed seed makes each run repeat the same operations, so a failing step can be
	// reproduced.
	std::mt19937 rng(7);
	std::vector<std::string> pool;
	for (int i = 0; i < 60; i++) {
		// Lengths run from 1 to 300. Zero is left out because a lookup asserts len > 0.
		std::string s(1 + rng() % 300, '\0');
		for (char &c : s)
			c = (char)(rng() % 3);  // short alphabet: many shared prefixes
		pool.push_back(s);
	}
	// Finds the index holding these bytes by scanning the model. An entry without bytes cannot
	// match, since an empty optional compares unequal to every string.
	auto holder = [&](const std::string &s) -> std::optional<uint32_t> {
		for (const auto &[idx, m] : model)
			if (m.spec == s)
				return idx;
		return std::nullopt;
	};
	for (int step = 0; step < 20000; step++) {
		const std::string &s = pool[rng() % pool.size()];
		switch (rng() % 6) {
		case 0: {
			// A new entry must take the lowest index not in use, counting those taken by reference
			// alone, so the expected index is worked out before anything changes.
			uint32_t want = lowest_free(model);
			dux4l_varylib_entry *e = insert(lib.get(), s);
			// A refused insert leaves the model as it is: it takes no index and adds no reference
			// to the entry holding the bytes. The later comparison of counts checks this.
			if (holder(s)) {
				ASSERT_EQ(e, nullptr);
			} else {
				ASSERT_NE(e, nullptr);
				ASSERT_EQ(e->idx, want);
				ASSERT_EQ(e->refcnt, 1u);
				ASSERT_EQ(e->slotidx, DUX4F_VARYIDX_NOVARY);
				model[want] = {1, s};
			}
			break;
		}
		case 1: {
			dux4l_varylib_entry *e = find(lib.get(), s);
			auto h = holder(s);
			if (!h) {
				ASSERT_EQ(e, nullptr);
			} else {
				ASSERT_NE(e, nullptr);
				ASSERT_EQ(e->idx, *h);
				// A successful lookup hands out a reference, so the model has to count it.
				model[*h].refcnt++;
			}
			break;
		}
		case 2: {
			// The range reaches past 1024, the size of one table, so references land in the first
			// and the second table.
			uint32_t idx = rng() % 1500;
			dux4l_varylib_entry *e = DUX4L_varylib_ref_idx(lib.get(), idx);
			ASSERT_EQ(e->idx, idx);
			model[idx].refcnt++;
			ASSERT_EQ(e->refcnt, model[idx].refcnt);
			break;
		}
		case 3: {
			if (model.empty())
				break;
			auto it = std::next(model.begin(), rng() % model.size());
			dux4l_varylib_entry *e = DUX4L_varylib_get(lib.get(), it->first);
			ASSERT_NE(e, nullptr);
			// DUX4L_varylib_set_spec asserts that the entry has no bytes yet, so entries that have
			// them are skipped.
			if (e->spec != nullptr)
				break;
			int rc = DUX4L_varylib_set_spec(lib.get(), e, s.data(), (uint32_t)s.size());
			if (holder(s)) {
				ASSERT_EQ(rc, -1);
				ASSERT_EQ(e->spec, nullptr);
				ASSERT_EQ(e->len, 0u);
			} else {
				ASSERT_EQ(rc, 0);
				it->second.spec = s;
			}
			break;
		}
		case 4:
		case 5: {
			if (model.empty())
				break;
			auto it = std::next(model.begin(), rng() % model.size());
			int gone;
			if (rng() & 1) {
				gone = DUX4L_varylib_deref_idx(lib.get(), it->first);
			} else {
				dux4l_varylib_entry *e = DUX4L_varylib_get(lib.get(), it->first);
				// The call clears the caller's pointer whether or not this was the last reference.
				gone = DUX4L_varylib_deref_entry(lib.get(), &e);
				ASSERT_EQ(e, nullptr);
			}
			// The model's count drops inside the assertion, which evaluates its arguments once. A
			// count of 2 becomes 1 and expects 0; a count of 1 becomes 0 and expects 1, meaning
			// the entry is gone.
			ASSERT_EQ(gone, --it->second.refcnt == 0 ? 1 : 0);
			if (gone) {
				ASSERT_EQ(DUX4L_varylib_get(lib.get(), it->first), nullptr);
				// Erasing comes last because the lines above still read it->first.
				model.erase(it);
			}
			break;
		}
		}
		// A full comparison lists the whole library, so it runs only at every 250th step. The call
		// after the loop covers the steps since the last one.
		if (step % 250 == 0)
			expect_same(lib.get(), model);
	}
	expect_same(lib.get(), model);

	// Iterate may drop the entry it is given: the final pass of a start does.
	DUX4L_varylib_iterate(
	    lib.get(),
	    [](dux4l_varylib_entry *e, void *priv) {
		    auto *l = static_cast<dux4l_varylib *>(priv);
		    // The index is copied first because e must not be read once its last reference is
		    // dropped.
		    uint32_t idx = e->idx;
		    while (DUX4L_varylib_deref_idx(l, idx) == 0) {
		    }
		    return 0;
	    },
	    lib.get());
	EXPECT_EQ(DUX4L_varylib_entries(lib.get()), 0u);
	EXPECT_EQ(lib->root.rbh_root, nullptr);
}

TEST(Varylib, TablesAndIndexes)
{
	Lib lib = make_lib();
	EXPECT_EQ(DUX4L_varylib_get(lib.get(), 0), nullptr);
	EXPECT_EQ(DUX4L_varylib_iterate(
		      lib.get(), [](dux4l_varylib_entry *, void *) { return 1; }, nullptr),
		  0)
	    << "an empty library calls nothing";
	// One more than a table holds, so the last insert has to open a second table.
	for (uint32_t i = 0; i < 1025; i++) {
		dux4l_varylib_entry *e = insert(lib.get(), "spec" + std::to_string(i));
		ASSERT_NE(e, nullptr);
		ASSERT_EQ(e->idx, i);
	}
	ASSERT_NE(lib->first, nullptr);
	ASSERT_NE(lib->first->next, nullptr);
	EXPECT_EQ(lib->first->n, 1024u);
	EXPECT_EQ(lib->first->next->start, 1024u);
	EXPECT_EQ(lib->first->next->n, 1u);
	EXPECT_EQ(spec_of(DUX4L_varylib_get(lib.get(), 1023)), "spec1023");
	// Index 1024 less the table's start of 1024 is position 0.
	EXPECT_EQ(DUX4L_varylib_get(lib.get(), 1024), &lib->first->next->keys[0].entry);
	EXPECT_EQ(spec_of(DUX4L_varylib_get(lib.get(), 1024)), "spec1024");
	EXPECT_EQ(DUX4L_varylib_get(lib.get(), 1025), nullptr);

	// Index 0 dropped: the next insert takes it again.
	EXPECT_EQ(DUX4L_varylib_deref_idx(lib.get(), 0), 1);
	EXPECT_EQ(DUX4L_varylib_get(lib.get(), 0), nullptr);
	EXPECT_EQ(insert(lib.get(), "again")->idx, 0u);
	// Indexes 0 to 1024 are all taken again, so the next free one is 1025.
	EXPECT_EQ(insert(lib.get(), "next")->idx, 1025u);

	// A reference by index far out creates the tables up to it and an empty entry.
	dux4l_varylib_entry *e = DUX4L_varylib_ref_idx(lib.get(), 5000);
	EXPECT_EQ(e->idx, 5000u);
	EXPECT_EQ(e->spec, nullptr);
	EXPECT_EQ(e->len, 0u);
	EXPECT_EQ(e->slotidx, DUX4F_VARYIDX_NOVARY);
	uint32_t tables = 0, last_start = 0;
	for (dux4l_varylib_tbl *t = lib->first; t != nullptr; t = t->next, tables++)
		last_start = t->start;
	// The tables start at 0, 1024, 2048, 3072 and 4096; index 5000 falls in the fifth.
	EXPECT_EQ(tables, 5u);
	EXPECT_EQ(last_start, 4096u);
	EXPECT_EQ(DUX4L_varylib_get(lib.get(), 5001), nullptr);
	EXPECT_EQ(DUX4L_varylib_get(lib.get(), 0xfffffffeu), nullptr);
	EXPECT_EQ(insert(lib.get(), "third table")->idx, 1026u) << "lowest free index first";
	// 1025 from the loop, with "again" replacing the dropped one, plus the entries at 1025, 5000
	// and 1026. The failed lookups by index added none.
	EXPECT_EQ(DUX4L_varylib_entries(lib.get()), 1028u);
}

TEST(Varylib, DuplicatesAndCounts)
{
	Lib lib = make_lib();
	dux4l_varylib_entry *a = insert(lib.get(), "accept-encoding");
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(insert(lib.get(), "accept-encoding"), nullptr);
	EXPECT_EQ(DUX4L_varylib_entries(lib.get()), 1u);
	EXPECT_EQ(find(lib.get(), "accept-encoding"), a);
	EXPECT_EQ(a->refcnt, 2u);
	EXPECT_EQ(find(lib.get(), "accept-encodinG"), nullptr);
	EXPECT_EQ(find(lib.get(), "accept-encoding2"), nullptr);
	DUX4L_varylib_ref_entry(lib.get(), a);
	// The refused insert and the two failed lookups took no reference, so the count goes from 2 to
	// 3.
	EXPECT_EQ(a->refcnt, 3u);

	// An entry made by index gets its bytes later, unless another entry holds them.
	dux4l_varylib_entry *b = DUX4L_varylib_ref_idx(lib.get(), 7);
	EXPECT_EQ(DUX4L_varylib_set_spec(lib.get(), b, "accept-encoding", 15), -1);
	EXPECT_EQ(b->spec, nullptr);
	EXPECT_EQ(DUX4L_varylib_set_spec(lib.get(), b, "cookie", 6), 0);
	EXPECT_EQ(find(lib.get(), "cookie"), b);
	// Death tests run their statement in a child process, so b and the library are unchanged here
	// afterwards.
	EXPECT_DEATH(DUX4L_varylib_set_spec(lib.get(), b, "x", 1), "entry->spec == nullptr");
	EXPECT_DEATH(DUX4L_varylib_deref_idx(lib.get(), 8), "key != nullptr");
	EXPECT_DEATH(DUX4L_varylib_ref_idx(lib.get(), DUX4F_VARYIDX_NOVARY), "idx != kNoVary");
	EXPECT_DEATH(DUX4L_varylib_ref_find(lib.get(), "x", 0), "len > 0");
	EXPECT_DEATH(DUX4L_varylib_iterate(lib.get(), nullptr, nullptr), "func != nullptr");
	b->refcnt = 0xfffffffeu;
	EXPECT_DEATH(DUX4L_varylib_ref_entry(lib.get(), b), "kMaxCount");
	// Puts back the true count: one reference from DUX4L_varylib_ref_idx and one from the lookup
	// of "cookie". The two drops below then return 0 and 1.
	b->refcnt = 2;
	EXPECT_EQ(DUX4L_varylib_deref_idx(lib.get(), 7), 0);
	EXPECT_EQ(DUX4L_varylib_deref_entry(lib.get(), &b), 1);
	EXPECT_EQ(find(lib.get(), "cookie"), nullptr);
}

// Content order: length first, then bytes as unsigned values.
TEST(Varylib, ContentOrder)
{
	Lib lib = make_lib();
	// Bytes above 0x7f tell unsigned from signed comparison: as signed values, \xff would sort
	// before z and \x80 before \x7f.
	std::vector<std::string> specs = {"zz",     "aaa", "\xff\x01",    "ab\x80",
					  "ab\x7f", "b",   "\x01\x02\x03"};
	for (const std::string &s : specs)
		ASSERT_NE(insert(lib.get(), s), nullptr);
	std::vector<std::string> walked;
	// In-order walk of the content tree.
	std::vector<dux4l_varylib_key *> stack;
	// The stack holds the nodes whose left side is being walked. Each is visited when popped, then
	// its right side follows; the walk ends when there is neither a node nor a stack entry left.
	for (dux4l_varylib_key *k = lib->root.rbh_root; k != nullptr || !stack.empty();) {
		if (k != nullptr) {
			stack.push_back(k);
			k = k->tree.rbe_left;
			continue;
		}
		k = stack.back();
		stack.pop_back();
		walked.push_back(spec_of(&k->entry));
		k = k->tree.rbe_right;
	}
	std::vector<std::string> want = {"b",   "zz",     "\xff\x01", "\x01\x02\x03",
					 "aaa", "ab\x7f", "ab\x80"};
	EXPECT_EQ(walked, want);
}

// Merges as bootstrap workers do them, one row per case.
TEST(Varylib, Merge)
{
	struct Side {
		uint32_t idx;
		const char *spec;  // nullptr: the entry has no bytes
		uint32_t slotidx;
		uint32_t refcnt;
	};
	struct Row {
		const char *what;
		std::vector<Side> dest, src;
		int want;
		// Entries expected in dest after the merge, also when it fails.
		uint32_t want_entries;
	} rows[] = {
	    {"disjoint", {{0, "a", 10, 1}}, {{1, "b", 11, 2}}, 0, 2},
	    {"same bytes same index", {{3, "a", 10, 1}}, {{3, "a", 10, 4}}, 0, 1},
	    {"same bytes other index", {{0, "a", 10, 1}}, {{1, "a", 11, 1}}, -1, 1},
	    {"same index other bytes", {{0, "a", 10, 1}}, {{0, "b", 10, 1}}, -1, 1},
	    {"same index other slot", {{0, "a", 10, 1}}, {{0, "a", 12, 1}}, -1, 1},
	    {"dest without bytes gets them",
	     {{2, nullptr, DUX4F_VARYIDX_NOVARY, 1}},
	     {{2, "a", 14, 1}},
	     0,
	     1},
	    {"src without bytes", {{2, "a", 14, 1}}, {{2, nullptr, DUX4F_VARYIDX_NOVARY, 3}}, 0, 1},
	    {"index only both sides",
	     {{9, nullptr, DUX4F_VARYIDX_NOVARY, 1}},
	     {{9, nullptr, DUX4F_VARYIDX_NOVARY, 1}, {2000, nullptr, DUX4F_VARYIDX_NOVARY, 1}},
	     0,
	     2},
	    // dest knows index 2 without bytes and holds src's bytes under index 0: two
	    // chains of one vary spec. A conflict, not an abort.
	    {"bytes held under another index by dest",
	     {{0, "a", 10, 1}, {2, nullptr, DUX4F_VARYIDX_NOVARY, 1}},
	     {{2, "a", 14, 1}},
	     -1,
	     2},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		Lib dest = make_lib(), src = make_lib();
		for (auto [lib, sides] :
		     {std::pair{dest.get(), &r.dest}, std::pair{src.get(), &r.src}}) {
			for (const Side &s : *sides) {
				dux4l_varylib_entry *e = DUX4L_varylib_ref_idx(lib, s.idx);
				e->slotidx = s.slotidx;
				if (s.spec != nullptr) {
					ASSERT_EQ(DUX4L_varylib_set_spec(lib, e, s.spec,
									 (uint32_t)strlen(s.spec)),
						  0);
				}
				// Starts at 1 because DUX4L_varylib_ref_idx already took the first reference; a
				// refcnt of 4 adds three more.
				for (uint32_t i = 1; i < s.refcnt; i++)
					DUX4L_varylib_ref_entry(lib, e);
			}
		}
		// Summed from the row, not the libraries, so that references lost or doubled by the merge
		// show up. "same bytes same index" gives 1 + 4 = 5.
		uint32_t total = 0;
		for (const Side &s : r.src)
			total += s.refcnt;
		for (const Side &s : r.dest)
			total += s.refcnt;
		ASSERT_EQ(DUX4L_varylib_merge(dest.get(), src.get()), r.want);
		EXPECT_EQ(DUX4L_varylib_entries(dest.get()), r.want_entries);
		// Both libraries stay usable: the references are all somewhere.
		uint32_t counted = 0;
		for (dux4l_varylib *lib : {dest.get(), src.get()})
			for (const auto &[idx, m] : listing(lib))
				counted += m.refcnt;
		EXPECT_EQ(counted, total);
		if (r.want == 0) {
			EXPECT_EQ(DUX4L_varylib_entries(src.get()), 0u);
			for (const Side &s : r.src) {
				dux4l_varylib_entry *e = DUX4L_varylib_get(dest.get(), s.idx);
				ASSERT_NE(e, nullptr);
				if (s.spec != nullptr) {
					EXPECT_EQ(spec_of(e), s.spec);
					EXPECT_EQ(e->slotidx, s.slotidx);
					// This lookup takes a reference of its own, so it has to come after the
					// references are counted.
					EXPECT_EQ(find(dest.get(), s.spec), e);
				}
			}
		}
	}
}

// The conflict of the torn journal batch leaves both libraries whole: dest's entry stays
// without bytes, src keeps its entry, and both can be used and destroyed.
TEST(Varylib, MergeConflictKeepsBothValid)
{
	Lib dest = make_lib(), src = make_lib();
	ASSERT_NE(insert(dest.get(), "vary-spec"), nullptr);  // index 0
	dux4l_varylib_entry *d2 = DUX4L_varylib_ref_idx(dest.get(), 2);
	dux4l_varylib_entry *s2 = DUX4L_varylib_ref_idx(src.get(), 2);
	ASSERT_EQ(DUX4L_varylib_set_spec(src.get(), s2, "vary-spec", 9), 0);
	// Differs from DUX4F_VARYIDX_NOVARY, so the check on d2 below would notice a slot copied
	// before the conflict was found.
	s2->slotidx = 77;
	EXPECT_EQ(DUX4L_varylib_merge(dest.get(), src.get()), -1);
	EXPECT_EQ(d2->spec, nullptr);
	EXPECT_EQ(d2->slotidx, DUX4F_VARYIDX_NOVARY);
	EXPECT_EQ(d2->refcnt, 1u);
	EXPECT_EQ(DUX4L_varylib_get(src.get(), 2), s2);
	// Checked before the lookup on the next line, which raises the count.
	EXPECT_EQ(s2->refcnt, 1u);
	EXPECT_EQ(find(src.get(), "vary-spec"), s2);
	EXPECT_EQ(find(dest.get(), "vary-spec")->idx, 0u);
	// Index 2 held a single reference, so dropping it must remove the entry.
	EXPECT_EQ(DUX4L_varylib_deref_idx(dest.get(), 2), 1);
}

}  // namespace
