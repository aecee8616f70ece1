// Selection through the loaded module: the order a fetch gets, shares, stability when a
// backend leaves, avoid/exhaust/reset, subtypes, misuse, the dump and fetch durations.
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "dirmux_fixture.h"
#include "load_check.h"

namespace dmtest {
namespace {

// Five healthy backends "b0" ... "b4".
struct Five {
	// Pointers keep each Backend at one address while the vector grows. Nodes use those addresses,
	// so declare a Five before the nodes built on it.
	std::vector<std::unique_ptr<Backend>> be;
	Five(int n = 5)
	{
		for (int i = 0; i < n; i++)
			be.push_back(std::make_unique<Backend>("b" + std::to_string(i)));
	}
	// Without weights each backend gets 1. Otherwise `weights` is indexed unchecked and needs an
	// element for every backend.
	std::vector<Member> Members(std::vector<double> weights = {}) const
	{
		std::vector<Member> m;
		for (size_t i = 0; i < be.size(); i++)
			m.push_back({be[i]->dir(), weights.empty() ? 1.0 : weights[i]});
		return m;
	}
};

// The "list" format gives the names in order, separated by ", ". A null result shows as "(null)",
// which keeps it apart from the empty text of a director without backends.
std::string Dump(Fetch &f, const Node &n, const char *fmt = "list")
{
	const char *s = F().dump(f.ctx(), n.d(), F().E(fmt));
	return s == nullptr ? "(null)" : s;
}

// Every backend a fetch gets, in order, until none is left.
std::vector<std::string> ResolveAll(Fetch &f, const Node &n)
{
	std::vector<std::string> out;
	// The loop ends because a resolve uses up the backend it returns for this fetch. Afterwards
	// the fetch has nothing left until .reset(exhausted).
	for (const struct director *b; (b = f.Resolve(n.dir())) != nullptr;)
		out.push_back(Name(b));
	return out;
}

// Uses the separator of the "list" dump, so that a sequence of resolves can be compared with a
// dump as text.
std::string Join(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += (s.empty() ? "" : ", ") + x;
	return s;
}

TEST(Load, LoadsNowAndDescribesItsTable)
{
	zt::testing::LoadNow(ZT_MODULE_DIRMUX);
	// The vectors are compared whole, so the order counts as well: a method added to the module
	// has to be added here at its own position.
	std::vector<std::string> want = {
	    "director__init",         "director__fini",         "director_set_type",
	    "director_set_subtype",   "director_set_hash",      "director_add_backend",
	    "director_backend",       "director_dump",          "director_exhaust_backend",
	    "director_avoid_backend", "director_reset",         "director_subscribe",
	    "director_set_identity",  "director_is_identified", "director_get_identifier",
	    "director_self_identify", "director_self_is_next"};
	EXPECT_EQ(Mod().Members(), want);
	for (const char *e :
	     {"avoided", "exhausted", "fallback", "hash", "health", "json", "list", "random"})
		EXPECT_NE(Mod().Enum(e), nullptr) << e;
}

TEST(Director, HostRecordAndObservatory)
{
	Five five(2);
	Node n(five.Members());
	ASSERT_EQ(n.load(), 0);
	const struct director *d = n.dir();
	EXPECT_EQ(d->magic, DIRECTOR_MAGIC);
	EXPECT_STREQ(d->name, "dirmux");
	EXPECT_STREQ(d->zcl_name, "d");
	EXPECT_EQ(d->admin_health, ZDI_AH_HEALTHY);
	EXPECT_NE(d->resolve, nullptr);
	EXPECT_NE(d->healthy, nullptr);
	EXPECT_NE(d->fetch_duration, nullptr);
	EXPECT_EQ(d->gethdrs, nullptr);
	// The observatory's name is the director's name and its ZCL name joined by a dot: "dirmux" and
	// "d".
	auto obs = zt::host::FindObservatory("dirmux.d");
	ASSERT_TRUE(obs.has_value());
	EXPECT_EQ(obs->kind, "dirmux_ttfb");
	EXPECT_EQ(obs->machine, "simple_duration");
	EXPECT_EQ(obs->flags, 2u);
	// One reference, held by the one director that exists here. Directors with the same ZCL name
	// share an observatory.
	EXPECT_EQ(obs->refs, 1);
}

TEST(Director, ReleasesItsObservatoryWhenDiscarded)
{
	{
		Five five(1);
		// Lives only in this block; leaving it discards the node first and its backend afterwards.
		Node n(five.Members());
		EXPECT_TRUE(zt::host::FindObservatory("dirmux.d").has_value());
	}
	EXPECT_FALSE(zt::host::FindObservatory("dirmux.d").has_value());
}

TEST(AddBackend, FailureTexts)
{
	Backend a("a"), b("b");
	const Hash h31 = HashOf(7), h32 = HashOf(9);
	const Hash ha = [] {
		Hash h;
		// SHA-256("a"): what a backend added without a hash gets.
		const unsigned char s[] = {0xca, 0x97, 0x81, 0x12, 0xca, 0x1b, 0xbd, 0xca,
					   0xfa, 0xc2, 0x31, 0xb3, 0x9a, 0x23, 0xdc, 0x4d,
					   0xa7, 0x86, 0xef, 0xf8, 0x14, 0x7c, 0x4e, 0x72,
					   0xb9, 0x80, 0x77, 0x85, 0xaf, 0xee, 0x48, 0xbb};
		memcpy(h.data(), s, 32);
		return h;
	}();
	struct Case {
		const char *what;
		unsigned method;
		const struct director *be;
		// Separate from `hash`, so that a hash given as NULL, which is an error, differs from no
		// hash given, where the name is hashed.
		bool valid_hash;
		const void *hash;
		long hash_len;
		const char *failure;  // nullptr: accepted
	};
	const Case cases[] = {
	    {"outside zcl_init", ZCL_MET_RECV, a.dir(), false, nullptr, 0,
	     "dirmux: backends can only be added in zcl_init"},
	    {"NULL backend", ZCL_MET_INIT, nullptr, false, nullptr, 0,
	     "dirmux: NULL backend cannot be added"},
	    {"NULL hash", ZCL_MET_INIT, b.dir(), true, nullptr, 32, "dirmux: hash is NULL"},
	    {"31-byte hash", ZCL_MET_INIT, b.dir(), true, h31.data(), 31,
	     "dirmux: hash is 31 bytes (expected 32)"},
	    {"33-byte hash", ZCL_MET_INIT, b.dir(), true, h31.data(), 33,
	     "dirmux: hash is 33 bytes (expected 32)"},
	    {"same name twice", ZCL_MET_INIT, a.dir(), false, nullptr, 0,
	     "dirmux: can't insert a as it has the same hash as a"},
	    {"another backend with a's name hash", ZCL_MET_INIT, b.dir(), true, ha.data(), 32,
	     "dirmux: can't insert b as it has the same hash as a"},
	    {"same backend, another hash", ZCL_MET_INIT, a.dir(), true, h32.data(), 32, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case against a director holding "a" (added by name).
		Node n(std::vector<Member>{{a.dir()}});
		ASSERT_EQ(n.load(), 0);
		Task t(c.method, Task::kDefaultWorkspace, &n.program());
		Blob blob(c.hash, c.hash_len);
		struct zmod_director_add_backend_arg arg = {};
		arg.be = c.be;
		arg.weight = 1;
		arg.priority = 1;
		arg.valid_hash = c.valid_hash;
		arg.hash = c.valid_hash ? blob.get() : nullptr;
		F().add_backend(t.ctx(), n.d(), &arg);
		// Taken after the call, so that the fetch shows what the director holds once the entry was
		// accepted or refused.
		auto f = n.NewFetch(HashOf(1));
		if (c.failure == nullptr) {
			EXPECT_FALSE(t.failed());
			// The accepted case adds "a" a second time under another hash and gets two entries:
			// duplicates are told by hash, not by backend.
			EXPECT_EQ(ResolveAll(*f, n).size(), 2u);
		} else {
			EXPECT_EQ(t.failures(), std::vector<std::string>{c.failure});
			// A refused entry must leave the director as it was, with "a" alone.
			EXPECT_EQ(ResolveAll(*f, n), std::vector<std::string>{"a"});
		}
	}
}

TEST(Select, OrderIsStableAndTheSameOnEveryNode)
{
	Five five;
	// The two nodes share only the backends. Equal orders therefore mean that the order depends on
	// the entries and the digest, not on the node.
	Node a(five.Members(), "hash", {}, "a"), b(five.Members(), "hash", {}, "b");
	std::set<std::string> firsts;
	for (uint64_t i = 0; i < 200; i++) {
		auto fa = a.NewFetch(DigestOf(i)), fa2 = a.NewFetch(DigestOf(i));
		auto fb = b.NewFetch(DigestOf(i));
		const std::string order = Dump(*fa, a);
		EXPECT_EQ(Dump(*fa2, a), order);
		EXPECT_EQ(Dump(*fb, b), order);
		// Compares the order announced by the dump with the one that resolving really follows.
		EXPECT_EQ(Join(ResolveAll(*fa, a)), order);
		// Names are two characters long here, so this cuts the first one out of the list.
		firsts.insert(order.substr(0, 2));
	}
	EXPECT_EQ(firsts.size(), 5u) << "every backend comes first for some object";
}

// Every entry's weighted rendezvous score and the order they give, worked out here from
// the backends' name hashes, for directors short of, at and past a few entries.
TEST(Select, HashOrderIsTheOrderOfTheWeightedScores)
{
	// Runs the update step of MurmurHash3 (xor, rotate left by 13, times 5 plus a constant) over
	// 16 words: four bytes of the entry's hash, then four of the digest, eight times. Swapping the
	// arguments gives another result.
	auto mix = [](const Hash &a, const Hash &b) {
		uint32_t h = 0;
		for (size_t i = 0; i < 8; i++) {
			uint32_t wa, wb;
			// memcpy reads the words in the machine's own byte order and needs no alignment.
			memcpy(&wa, a.data() + 4 * i, 4);
			memcpy(&wb, b.data() + 4 * i, 4);
			h ^= wa;
			h = ((h << 13) | (h >> 19)) * 5u + 0xE6546B64u;
			h ^= wb;
			h = ((h << 13) | (h >> 19)) * 5u + 0xE6546B64u;
		}
		return h;
	};
	for (int n : {1, 3, 4, 5, 9}) {
		Five backends(n);
		std::vector<double> weights;
		std::vector<Hash> names;
		for (int i = 0; i < n; i++) {
			// Weights rise from 0.5 in steps of 0.75, up to 6.5 for nine backends. As they all
			// differ, a weight applied to the wrong entry would change the order.
			weights.push_back(0.5 + 0.75 * i);
			const std::string name = "b" + std::to_string(i);
			Hash h;
			unsigned len = 0;
			// An entry added without a hash is known by the SHA-256 of its name, so the same value
			// is computed here.
			EVP_Digest(name.data(), name.size(), h.data(), &len, EVP_sha256(), nullptr);
			names.push_back(h);
		}
		Node node(backends.Members(weights));
		for (uint64_t k = 0; k < 200; k++) {
			const Hash digest = DigestOf(k);
			std::vector<std::pair<double, int>> scored;
			for (int i = 0; i < n; i++) {
				// Maps the 32-bit hash to x = 1 - h / 2^32, which lies in (0, 1]. The largest h
				// gives 2^-32, so the logarithm never sees zero.
				const double x = 1.0 - static_cast<double>(mix(
							   names[static_cast<size_t>(i)], digest)) *
							   0x1p-32;
				// The score is -weight / ln(x). For h = 2^31, x is 0.5 and ln(x) about -0.693, so
				// a weight of 2 scores about 2.89 and a weight of 0.5 about 0.72. Ranking by this
				// score makes an entry come first in proportion to its weight.
				scored.push_back(
				    {-weights[static_cast<size_t>(i)] / std::log(x), i});
			}
			// Highest score first.
			std::sort(scored.begin(), scored.end(),
				  [](const auto &a, const auto &b) { return a.first > b.first; });
			std::vector<std::string> want;
			for (const auto &s : scored)
				want.push_back("b" + std::to_string(s.second));
			auto f = node.NewFetch(digest);
			// Compares the complete order, not just the winner, so the backends tried after a
			// failure are covered as well.
			EXPECT_EQ(ResolveAll(*f, node), want) << n << " backends, digest " << k;
		}
	}
}

// Under "hash" a task's object hash (set with .set_hash) picks the backend; the counts
// over `n` hashes.
std::map<std::string, int> Shares(Node &node, int n, uint64_t seed = 0)
{
	std::map<std::string, int> count;
	// One fetch serves all the hashes, which is why each round has to undo the previous one.
	auto f = node.NewFetch(HashOf(0));
	struct zmod_director_reset_arg reset = {};
	reset.reset = F().E("exhausted");
	// .set_hash() tells object hashes apart by address, as the host's blobs live
	// apart: each hash is kept at its own.
	std::vector<Hash> hashes;
	// All hashes are stored before the first address is taken: a later push_back could move the
	// vector's contents and leave blobs pointing at freed memory.
	for (int i = 0; i < n; i++)
		hashes.push_back(DigestOf(seed + static_cast<uint64_t>(i)));
	for (int i = 0; i < n; i++) {
		Blob blob(hashes[static_cast<size_t>(i)].data(), 32);
		F().set_hash(f->ctx(), node.d(), blob.get());
		// Each resolve uses up a backend. Without this reset the rounds would run through the
		// backends once and then get nothing.
		F().reset(f->ctx(), node.d(), &reset);
		count[Name(f->Resolve(node.dir()))]++;
	}
	EXPECT_FALSE(f->failed());
	return count;
}

TEST(Select, SharesFollowWeights)
{
	Five five(4);
	Node n(five.Members({1, 2, 3, 4}));
	const int total = 100000;
	auto count = Shares(n, total);
	// The weights add up to 10, so b0 should get a tenth of the hashes and b3 four tenths, about
	// 40000 of 100000.
	for (int i = 0; i < 4; i++) {
		const double share = count["b" + std::to_string(i)] / double(total);
		// Binomial standard deviation here is below 0.0016; 0.01 is over six of them.
		EXPECT_NEAR(share, (i + 1) / 10.0, 0.01) << "b" << i;
	}
}

// A score depends only on the entry's own hash and weight and on the digest. Taking one entry away
// therefore leaves the others in the same relative order, and only objects that had b2 first move.
TEST(Select, RemovingOneOfFiveMovesOnlyItsKeys)
{
	Five five;
	auto four = five.Members();
	// Index 2 is b2, the name looked for below.
	four.erase(four.begin() + 2);
	Node all(five.Members(), "hash", {}, "all"), less(four, "hash", {}, "less");
	int moved = 0, kept = 0;
	for (uint64_t i = 0; i < 5000; i++) {
		auto fa = all.NewFetch(DigestOf(i)), fl = less.NewFetch(DigestOf(i));
		const std::string was = Name(fa->Resolve(all.dir()));
		const std::string now = Name(fl->Resolve(less.dir()));
		if (was == "b2") {
			moved++;
			EXPECT_NE(now, "b2");
		} else {
			kept++;
			EXPECT_EQ(now, was) << i;
		}
	}
	// One in five is expected. The standard deviation for 5000 objects is about 0.0057, so 0.03
	// leaves more than five of them.
	EXPECT_NEAR(moved / 5000.0, 0.2, 0.03);
	EXPECT_GT(kept, 0);
}

// Under "fallback" the score falls evenly with the position: of four entries the first gets 4/4,
// the next 3/4, then 2/4 and 1/4. Sorting by score thus gives insertion order.
TEST(Select, FallbackKeepsInsertionOrderWithItsScores)
{
	Five five(4);
	Node n(five.Members(), "fallback");
	auto f = n.NewFetch(DigestOf(3));
	const std::string json = Dump(*f, n, "json");
	for (const char *s : {"\"score\": 1.000000", "\"score\": 0.750000", "\"score\": 0.500000",
			      "\"score\": 0.250000"})
		EXPECT_NE(json.find(s), std::string::npos) << s;
	EXPECT_EQ(Join(ResolveAll(*f, n)), "b0, b1, b2, b3");
}

TEST(Select, LowerPriorityFirstAndAvoidedLast)
{
	Five five(4);
	auto m = five.Members();
	m[0].priority = 3;
	m[1].priority = 2;
	m[2].priority = -5;
	m[3].priority = 2;
	Node n(m, "fallback");
	auto f = n.NewFetch(DigestOf(1));
	// The priorities are 3, 2, -5 and 2, and the lowest goes first: b2, then b1 and b3, whose tie
	// is settled by insertion order, then b0.
	EXPECT_EQ(Dump(*f, n), "b2, b1, b3, b0");
	F().avoid_backend(f->ctx(), n.d(), five.be[2]->dir());
	// Being avoided outweighs priority: b2 drops behind b0 although its -5 is the lowest.
	EXPECT_EQ(Dump(*f, n), "b1, b3, b0, b2");
	F().avoid_backend(f->ctx(), n.d(), five.be[1]->dir());
	F().avoid_backend(f->ctx(), n.d(), five.be[1]->dir());
	// The calls are counted. b1 was avoided twice and b2 once, so b1 goes last.
	EXPECT_EQ(Dump(*f, n), "b3, b0, b2, b1");
	struct zmod_director_reset_arg r = {};
	r.reset = F().E("avoided");
	r.valid_be = 1;
	r.be = five.be[1]->dir();
	F().reset(f->ctx(), n.d(), &r);
	// Only b1's count was cleared, so it returns to its place by priority while b2 stays at the
	// end.
	EXPECT_EQ(Dump(*f, n), "b1, b3, b0, b2");
	// The flag decides, not the pointer: `be` still holds b1, but the reset now applies to every
	// entry.
	r.valid_be = 0;
	F().reset(f->ctx(), n.d(), &r);
	EXPECT_EQ(Dump(*f, n), "b2, b1, b3, b0");
	EXPECT_FALSE(f->failed());
}

// A fetch's first backend is found by a scan of the unsorted entries; it must be the one
// the full order puts first, whatever the priorities, weights and avoid counts.
TEST(Select, FirstBackendIsTheHeadOfTheOrder)
{
	Five twelve(12);
	auto m = twelve.Members({1, 2, 0.5, 3, 1, 1, 4, 0.25, 2, 1, 1.5, 8});
	// Gives the priorities -1, 0 and 1 in turn, four entries each, so that within a priority the
	// weighted scores have to decide.
	for (size_t i = 0; i < m.size(); i++)
		m[i].priority = static_cast<long>(i % 3) - 1;
	Node n(m);
	for (uint64_t i = 0; i < 300; i++) {
		// Two fetches for the same object, because a dump sorts the entries: `scan` must not be
		// dumped, or its resolve would no longer be the unsorted search under test.
		auto scan = n.NewFetch(DigestOf(i)), sorted = n.NewFetch(DigestOf(i));
		for (Fetch *f : {scan.get(), sorted.get()})
			for (size_t k = 0; k < i % 4; k++)
				F().avoid_backend(f->ctx(), n.d(),
						  twelve.be[(i + 5 * k) % 12]->dir());
		// Up to three backends have been avoided in both fetches by now. For i = 3 these are the
		// indexes 3, 8 and 13 % 12 = 1.
		const std::string order = Dump(*sorted, n);
		// Cuts at the comma rather than after two characters, since b10 and b11 are longer.
		EXPECT_EQ(Name(scan->Resolve(n.dir())), order.substr(0, order.find(','))) << i;
		EXPECT_FALSE(scan->failed());
	}
}

TEST(Select, ExhaustSkipsAndResetRestores)
{
	Five five(3);
	Node n(five.Members(), "fallback");
	auto f = n.NewFetch(DigestOf(1));
	F().exhaust_backend(f->ctx(), n.d(), five.be[0]->dir());
	EXPECT_EQ(Name(f->Resolve(n.dir())), "b1");
	struct zmod_director_reset_arg r = {};
	r.reset = F().E("exhausted");
	r.valid_be = 1;
	r.be = five.be[0]->dir();
	F().reset(f->ctx(), n.d(), &r);
	// Only b0 was restored, so it is handed out again, while b1 remains used up and b2 follows.
	EXPECT_EQ(Name(f->Resolve(n.dir())), "b0");
	EXPECT_EQ(Name(f->Resolve(n.dir())), "b2");
	EXPECT_EQ(f->Resolve(n.dir()), nullptr);
	// For a fetch that has used up its backends the director counts as sick, even though the
	// backends are healthy.
	EXPECT_FALSE(f->Healthy(n.dir()));
	r.valid_be = 0;
	F().reset(f->ctx(), n.d(), &r);
	EXPECT_TRUE(f->Healthy(n.dir()));
	EXPECT_EQ(Join(ResolveAll(*f, n)), "b0, b1, b2");
}

TEST(Select, UnhealthyBackendsAreSkippedAndTheLatestChangeReported)
{
	Five five(3);
	five.be[0]->SetHealth(false, 10);
	five.be[1]->SetHealth(true, 20);
	five.be[2]->SetHealth(true, 5);
	Node n(five.Members(), "fallback");
	auto f = n.NewFetch(DigestOf(1));
	double changed = 0;
	EXPECT_TRUE(f->Healthy(n.dir(), &changed));
	// The latest of the three change times 10, 20 and 5.
	EXPECT_EQ(changed, 20);
	EXPECT_EQ(Join(ResolveAll(*f, n)), "b1, b2");
	// b1 and b2 are still healthy but used up, and b0 is sick, so nothing is left for this fetch.
	EXPECT_FALSE(f->Healthy(n.dir()));

	// Health is asked once per task until .reset(health).
	five.be[0]->SetHealth(true, 30);
	auto g = n.NewFetch(DigestOf(1));
	// Sets the counter back to zero, so that only questions asked from here on are counted.
	five.be[0]->ResetCalls();
	f->Resolve(n.dir());
	// b0 has recovered by now, but this fetch goes by the answer it got earlier and does not ask
	// again.
	EXPECT_EQ(five.be[0]->HealthyCalls(), 0);
	struct zmod_director_reset_arg r = {};
	r.reset = F().E("health");
	F().reset(f->ctx(), n.d(), &r);
	// b0 was skipped as sick and never handed out, so after a fresh look at its health it is the
	// one backend still available.
	EXPECT_EQ(Name(f->Resolve(n.dir())), "b0");
	EXPECT_EQ(five.be[0]->HealthyCalls(), 1);

	// Without a fetch the backends are asked directly.
	five.be[0]->SetHealth(false, 0);
	five.be[1]->SetHealth(false, 0);
	// Bit 0 of the result is the verdict. b2 is the last healthy backend and is enough to keep the
	// director healthy.
	EXPECT_TRUE(n.dir()->healthy(n.dir(), nullptr, nullptr) & 1u);
	five.be[2]->SetHealth(false, 0);
	EXPECT_FALSE(n.dir()->healthy(n.dir(), nullptr, nullptr) & 1u);
}

TEST(Select, SubtypeReordersOnlyTheTopCandidates)
{
	Five five(4);
	// Returns how often each backend comes first over 400 objects when the best `top` entries of a
	// "fallback" order are reordered by "hash".
	auto run = [&](long top) {
		Node n(five.Members(), "fallback",
		       [top](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
			       F().set_subtype(ctx, d, F().E("hash"), top);
		       });
		std::map<std::string, int> first;
		for (uint64_t i = 0; i < 400; i++) {
			auto f = n.NewFetch(DigestOf(i));
			first[Name(f->Resolve(n.dir()))]++;
		}
		return first;
	};
	EXPECT_EQ(run(0), (std::map<std::string, int>{{"b0", 400}})) << "a top of 0 sets nothing";
	// Reordering a single candidate changes nothing, so b0 still leads for each object.
	EXPECT_EQ(run(1), (std::map<std::string, int>{{"b0", 400}}));
	auto two = run(2);
	// Only b0 and b1 may trade places; b2 and b3 lie outside the top two and never come first.
	EXPECT_EQ(two.size(), 2u);
	// About 200 each are expected with a standard deviation of 10, so 100 is a very loose bound.
	EXPECT_GT(two["b0"], 100);
	EXPECT_GT(two["b1"], 100);
}

TEST(Select, RandomRedrawsOnlyWhenTypesAreRefreshed)
{
	Five five(8);
	Node n(five.Members(), "random");
	auto f = n.NewFetch(DigestOf(1));
	const std::string first = Dump(*f, n);
	F().set_type(f->ctx(), n.d(), F().E("random"));
	EXPECT_EQ(Dump(*f, n), first) << "the same type does not redraw";
	std::set<std::string> orders{first};
	struct zmod_director_reset_arg r = {};
	r.reset = F().E("avoided");
	for (int i = 0; i < 10; i++) {
		F().avoid_backend(f->ctx(), n.d(), five.be[0]->dir());
		// Avoiding b0 and clearing the count at once leaves no avoid count behind, so a different
		// order can only come from a new draw.
		F().reset(f->ctx(), n.d(), &r);
		orders.insert(Dump(*f, n));
	}
	// Eight backends have 40320 orders, so ten redraws that all repeat the first one are
	// practically impossible.
	EXPECT_GT(orders.size(), 1u);
}

TEST(Select, EqualObjectHashesAgreeWhateverTheRequest)
{
	Five five;
	Node n(five.Members());
	const Hash h = HashOf(0x5A);
	std::set<std::string> orders;
	for (uint64_t i = 0; i < 50; i++) {
		auto f = n.NewFetch(DigestOf(i));
		Blob blob(h.data(), 32);
		// Replaces the digest of the request, which differs in each round, with one common object
		// hash. A single order must come out.
		F().set_hash(f->ctx(), n.d(), blob.get());
		orders.insert(Dump(*f, n));
	}
	EXPECT_EQ(orders.size(), 1u);
}

TEST(Select, SetTypeInTheTaskOnly)
{
	Five five(4);
	Node n(five.Members(), "hash", [](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
		// Called in zcl_init this sets the director's default, in place of the type the node was
		// made with. The same call from a fetch, further down, changes that fetch alone.
		F().set_type(ctx, d, F().E("fallback"));
	});
	auto f = n.NewFetch(DigestOf(9));
	EXPECT_EQ(Dump(*f, n), "b0, b1, b2, b3");
	F().set_type(f->ctx(), n.d(), F().E("hash"));
	auto h = Dump(*f, n);
	auto g = n.NewFetch(DigestOf(9));
	EXPECT_EQ(Dump(*g, n), "b0, b1, b2, b3") << "the director's default is unchanged";
	// A director that uses "hash" by default serves as the reference for what the switched fetch
	// should have got.
	Node hashed(five.Members(), "hash", {}, "hashed");
	auto k = hashed.NewFetch(DigestOf(9));
	EXPECT_EQ(h, Dump(*k, hashed));
}

TEST(Select, NothingToChooseWithoutBackends)
{
	Node n(std::vector<Member>{});
	auto f = n.NewFetch(DigestOf(1));
	EXPECT_EQ(f->Resolve(n.dir()), nullptr);
	EXPECT_FALSE(f->Healthy(n.dir()));
	EXPECT_FALSE(n.dir()->healthy(n.dir(), nullptr, nullptr) & 1u);
	// An empty list is a valid answer and differs from a failed dump.
	EXPECT_EQ(Dump(*f, n), "");
}

// The host may resolve a director outside a fetch (on the client side): there is no task
// to keep an overlay in, so nothing is chosen, and the process goes on.
TEST(Select, ResolveWithoutAFetchGivesNoBackend)
{
	Five five(2);
	Node n(five.Members());
	// Drops earlier records, so that the errors collected below come from this one call.
	zt::host::ClearGlobalLog();
	// With no fetch there is no task log either, so the message is looked for in the global log.
	EXPECT_EQ(n.dir()->resolve(n.dir(), nullptr, nullptr), nullptr);
	std::vector<std::string> errors;
	for (const auto &r : zt::host::GlobalLog())
		if (r.tag == SLT_ZCL_Error)
			errors.push_back(r.text);
	EXPECT_EQ(errors, std::vector<std::string>{"dirmux: request context unsupported"});
}

TEST(Select, ZeroWeightsAndZeroScoresStillGiveAnOrder)
{
	// A weight of 0 scores NaN for h = 0 and -0 elsewhere; the order must stay sound.
	std::vector<std::unique_ptr<Backend>> be;
	std::vector<Member> m;
	for (int i = 0; i < 40; i++) {
		// Every third of the 40 entries gets weight 0, which mixes unusual scores with ordinary
		// ones. A NaN compares false with everything, and a plain "greater than" would then not be
		// a valid sort order.
		be.push_back(std::make_unique<Backend>("z" + std::to_string(i)));
		m.push_back({be.back()->dir(), i % 3 == 0 ? 0.0 : 1.0,
			     HashOf(static_cast<unsigned char>(i))});
	}
	Node n(m);
	auto f = n.NewFetch(HashOf(0));
	// Checks only that 40 backends are handed out; how equal scores are ranked is not laid down
	// here.
	EXPECT_EQ(ResolveAll(*f, n).size(), 40u);
}

TEST(Misuse, Texts)
{
	Backend a("a"), other("other");
	const Hash h = HashOf(3);
	struct Case {
		const char *what;
		unsigned method;
		std::function<void(ZRT_CTX, struct zmod_dirmux_director *)> call;
		const char *failure;
	};
	// Builds a call of .reset(); a null `be` means that no backend was given, so the reset covers
	// every entry.
	auto reset = [](const char *what, const struct director *be) {
		return [what, be](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
			struct zmod_director_reset_arg r = {};
			r.reset = F().E(what);
			r.valid_be = be != nullptr;
			r.be = be;
			F().reset(ctx, d, &r);
		};
	};
	// `len` is captured by value because it is gone once this lambda returns, `h` by reference
	// because it lives as long as the test.
	auto set_hash = [&h](long len) {
		return [&h, len](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
			Blob b(h.data(), len);
			F().set_hash(ctx, d, b.get());
		};
	};
	// The first fault found is the one reported: "exhaust in init" passes a null backend as well,
	// yet the message is about zcl_init.
	const Case cases[] = {
	    {"set_hash in init", ZCL_MET_INIT, set_hash(32),
	     "dirmux: .set_hash() cannot be used in zcl_init"},
	    {"set_hash NULL", ZCL_MET_BACKEND_FETCH,
	     [](ZRT_CTX c, auto d) { F().set_hash(c, d, nullptr); }, "dirmux: blob is NULL"},
	    {"set_hash 31", ZCL_MET_BACKEND_FETCH, set_hash(31),
	     "dirmux: blob is 31 bytes (expected 32)"},
	    {"set_hash 33", ZCL_MET_RECV, set_hash(33), "dirmux: blob is 33 bytes (expected 32)"},
	    {"exhaust in init", ZCL_MET_INIT,
	     [&](ZRT_CTX c, auto d) { F().exhaust_backend(c, d, nullptr); },
	     "dirmux: .exhaust_backend() cannot be used in zcl_init"},
	    {"exhaust NULL", ZCL_MET_RECV,
	     [](ZRT_CTX c, auto d) { F().exhaust_backend(c, d, nullptr); },
	     "dirmux: NULL backend cannot be exhausted"},
	    {"exhaust unknown", ZCL_MET_BACKEND_FETCH,
	     [&](ZRT_CTX c, auto d) { F().exhaust_backend(c, d, other.dir()); },
	     "dirmux: .exhaust_backend(other) failed: unknown backend"},
	    {"avoid in init", ZCL_MET_INIT,
	     [&](ZRT_CTX c, auto d) { F().avoid_backend(c, d, a.dir()); },
	     "dirmux: .avoid_backend() cannot be used in zcl_init"},
	    {"avoid NULL", ZCL_MET_BACKEND_FETCH,
	     [](ZRT_CTX c, auto d) { F().avoid_backend(c, d, nullptr); },
	     "dirmux: .avoid_backend() failed: NULL backend"},
	    {"avoid unknown", ZCL_MET_RECV,
	     [&](ZRT_CTX c, auto d) { F().avoid_backend(c, d, other.dir()); },
	     "dirmux: .avoid_backend(other) failed: unknown backend"},
	    {"reset in init", ZCL_MET_INIT, reset("health", nullptr),
	     "dirmux: .reset() cannot be used in zcl_init"},
	    {"reset unknown", ZCL_MET_BACKEND_FETCH, reset("exhausted", other.dir()),
	     "dirmux: .reset(other) failed: unknown backend"},
	    {"set_identity outside init", ZCL_MET_RECV,
	     [](ZRT_CTX c, auto d) {
		     struct zmod_director_set_identity_arg s = {};
		     s.valid_string = 1;
		     s.string = "a";
		     F().set_identity(c, d, &s);
	     },
	     "dirmux: .set_identity() can only be used in zcl_init"},
	    {"get_identifier in a client subroutine", ZCL_MET_RECV,
	     [](ZRT_CTX c, auto d) { EXPECT_EQ(F().get_identifier(c, d), nullptr); },
	     "dirmux: .get_identifier() can only be used in zcl_backend_* subroutines"},
	    {"self_is_next in a client subroutine", ZCL_MET_DELIVER,
	     [](ZRT_CTX c, auto d) {
		     struct zmod_director_self_is_next_arg s = {};
		     EXPECT_FALSE(F().self_is_next(c, d, &s));
	     },
	     "dirmux: .self_is_next() can only be used in zcl_backend_* subroutines"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The director holds only "a", which makes `other` a real backend that it does not know.
		Node n(std::vector<Member>{{a.dir()}});
		Task t(c.method, Task::kDefaultWorkspace, &n.program());
		c.call(t.ctx(), n.d());
		// Compares the whole list, so a misuse must be reported once and not followed by further
		// failures.
		EXPECT_EQ(t.failures(), std::vector<std::string>{c.failure});
	}
}

TEST(Misuse, OutOfWorkspaceIsReported)
{
	Five five(3);
	Node n(five.Members());
	auto f = n.NewFetch(DigestOf(1));
	// Leaves 16 bytes before the module has stored anything for this task, so its first allocation
	// fails.
	f->WsLeave(16);
	EXPECT_EQ(f->Resolve(n.dir()), nullptr);
	// A resolve reports the shortage in the log, whereas the dump below fails the task.
	EXPECT_EQ(f->LogTexts(SLT_ZCL_Error),
		  std::vector<std::string>{"dirmux: allocation failed"});
	auto g = n.NewFetch(DigestOf(1));
	g->WsLeave(16);
	EXPECT_EQ(F().dump(g->ctx(), n.d(), F().E("list")), std::string(""));
	EXPECT_EQ(g->failures(), std::vector<std::string>{"dirmux: allocation failed"});
}

TEST(Misuse, DumpThatDoesNotFitFails)
{
	Five five(5);
	Node n(five.Members());
	auto f = n.NewFetch(DigestOf(1));
	// Resolving first sets up the task's state while there is still room. Then only the text of
	// the dump is too large for the 100 bytes left, and the result is null rather than empty.
	f->Resolve(n.dir());
	f->WsLeave(100);
	EXPECT_EQ(F().dump(f->ctx(), n.d(), F().E("json")), nullptr);
	EXPECT_EQ(f->failures(), std::vector<std::string>{"dirmux: allocation failed"});
}

std::string Golden(const std::string &name)
{
	std::ifstream in(std::string(DIRMUX_GOLDEN_DIR) + "/" + name);
	std::stringstream s;
	s << in.rdbuf();
	std::string t = s.str();
	// Drops one final newline, which the dump does not write. A file that cannot be read gives an
	// empty text and so a mismatch.
	if (!t.empty() && t.back() == '\n')
		t.pop_back();
	return t;
}

TEST(Dump, MatchesTheGoldenTexts)
{
	Backend a("alpha"), b("beta"), c("gamma");
	b.SetHealth(false, 0);
	std::vector<Member> m = {
	    {a.dir(), 1}, {b.dir(), 2.5, HashOf(1), -7}, {c.dir(), 0.5, std::nullopt, 3}};
	Node n(m, "hash", [](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
		F().set_subtype(ctx, d, F().E("fallback"), 2);
	});
	auto f = n.NewFetch(HashOf(0x11));
	F().avoid_backend(f->ctx(), n.d(), c.dir());
	// beta leads with priority -7 but is sick, so the fetch goes to alpha.
	EXPECT_EQ(Name(f->Resolve(n.dir())), "alpha");
	// The list shows the order, not what is available: sick beta and used-up alpha keep their
	// places.
	EXPECT_EQ(Dump(*f, n), "beta, alpha, gamma");
	// Taken after the avoid and the resolve above. Changing those steps changes the state that the
	// golden text is compared with.
	EXPECT_EQ(Dump(*f, n, "json"), Golden("three.json"));

	// With no entries even "random" has nothing to draw, so its text can be fixed.
	Node empty(std::vector<Member>{}, "random");
	auto g = empty.NewFetch(HashOf(0));
	EXPECT_EQ(Dump(*g, empty), "");
	EXPECT_EQ(Dump(*g, empty, "json"), Golden("empty.json"));
}

TEST(FetchDuration, RecordsPerMomentAndChains)
{
	Backend a("a");
	Node inner(std::vector<Member>{{a.dir()}}, "hash", {}, "inner");
	// The outer director's backend is the inner director.
	Node outer(std::vector<Member>{{inner.dir()}}, "hash", {}, "outer");
	// Both programs name their director "d": the observatories are shared by name, so
	// look at one of them per moment and count both directors' updates.
	auto f = outer.NewFetch(DigestOf(1));
	// Start and headers are 0.25 s apart. These values and the times below are exact in binary,
	// which allows EXPECT_EQ on the durations.
	f->busyobj()->t_fetch_start = 100;
	f->busyobj()->t_fetch_headers = 100.25;
	EXPECT_EQ(Name(f->Resolve(outer.dir())), "a");
	// The resolve went through both directors, and the inner one, which chose the backend, is
	// where the measurement starts.
	EXPECT_EQ(f->busyobj()->stats_director, inner.dir());
	struct Case {
		enum be_fetch_stat_type_e type;
		double now;
		std::vector<std::string> log;
		double recorded;
	};
	// A retry is measured from the start of the fetch to now: 101.5 - 100 = 1.5 and 102 - 100 = 2.
	// A finished body records the time to the headers, 0.25, and only logs the full 3 seconds. At
	// 99 the difference would be -1 and is recorded as 0.
	const Case cases[] = {
	    {BACKEND_FETCH_RETRY_FROM_RESP, 101.5, {"Retry from resp, ttfb: 1.5"}, 1.5},
	    {BACKEND_FETCH_RETRY_FROM_ERROR, 102, {"Retry from error, ttfb: 2"}, 2},
	    {BACKEND_FETCH_BODY_FINISHED,
	     103,
	     {"Body finished, but ttfb was 0.25", "Body finished, ttlb: 3 (ignored)"},
	     0.25},
	    // The wall clock stepped back behind the fetch's start: 0, not a crash.
	    {BACKEND_FETCH_RETRY_FROM_RESP, 99, {"Retry from resp, ttfb: 0"}, 0},
	};
	for (const Case &c : cases) {
		// The cases share one fetch and one observatory, so both counts are noted first and only
		// what is added afterwards is compared.
		const auto before = f->LogTexts(SLT_Debug).size();
		const auto obs_before = zt::host::FindObservatory("dirmux.d")->durations.size();
		EXPECT_TRUE(f->FetchDuration(c.now, c.type));
		auto log = f->LogTexts(SLT_Debug);
		log.erase(log.begin(), log.begin() + static_cast<long>(before));
		// Inner first, then the outer one it chains to: the same lines twice.
		std::vector<std::string> want = c.log;
		// Inserts from `c.log`, not from `want` itself, since growing a vector from its own
		// elements is not allowed.
		want.insert(want.end(), c.log.begin(), c.log.end());
		EXPECT_EQ(log, want);
		auto d = zt::host::FindObservatory("dirmux.d")->durations;
		// One record from each director. It has to be an ASSERT, because the two checks that
		// follow index from the end.
		ASSERT_EQ(d.size(), obs_before + 2);
		EXPECT_EQ(d[d.size() - 1], c.recorded);
		EXPECT_EQ(d[d.size() - 2], c.recorded);
	}
}

}  // namespace
}  // namespace dmtest
