// Cluster self-identification through the loaded module: two programs stand for two
// nodes that balance over the same backends.
#include "dirmux_fixture.h"

namespace dmtest {
namespace {

// The backends live here and Members() passes out bare director pointers, so a Cluster has to
// outlive the nodes built from it: declare it before them, as these tests do.
struct Cluster {
	Backend a{"node_a"}, b{"node_b"}, c{"node_c"};
	std::vector<Member> Members() const { return {{a.dir()}, {b.dir()}, {c.dir()}}; }
};

// A null identifier becomes the text "(null)", because building a std::string from a null pointer
// is undefined. At 6 characters it also fails the checks for a length of 32.
std::string Identifier(Fetch &f, const Node &n)
{
	const char *s = F().get_identifier(f.ctx(), n.d());
	return s == nullptr ? "(null)" : s;
}

// Each call runs in a task of its own, apart from the fetch that issued the identifier. That
// matters because an identifier presented in its issuing task is refused.
bool SelfIdentify(Node &n, const std::string &text, unsigned method = ZCL_MET_RECV)
{
	Task t(method, Task::kDefaultWorkspace, &n.program());
	return F().self_identify(t.ctx(), n.d(), text.c_str()) != 0;
}

// A fetch of `n` that takes an identifier and resolves; returns the identifier and the
// backend it was sent to.
std::pair<std::string, std::string> Issue(Node &n, uint64_t object)
{
	// `f` ends with this function, so the issuing fetch is over before a caller presents the
	// identifier.
	auto f = n.NewFetch(DigestOf(object));
	std::string id = Identifier(*f, n);
	return {id, Name(f->Resolve(n.dir()))};
}

TEST(Identity, IdentifierRecognisedByItsNodeWithinThirtySeconds)
{
	struct Case {
		const char *what;
		// Seconds the host's clock is moved on between issuing and presenting. The limit is
		// exclusive: 29.5 still counts, exactly 30 does not.
		double later;
		// `node_a` chooses who is asked: the issuing node if true, the other one if false.
		bool node_a, recognised;
	};
	const Case cases[] = {
	    {"at once", 0, true, true},
	    {"29.5 s later", 29.5, true, true},
	    {"30 s later", 30, true, false},
	    {"by another node", 0, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// New nodes for each case, since an identification made in one would still hold in the
		// next.
		Cluster cl;
		// Both nodes have the same members and type, so a refusal by `b` can only come from its
		// not having issued the identifier.
		Node a(cl.Members(), "hash", {}, "a"), b(cl.Members(), "hash", {}, "b");
		auto [id, sent_to] = Issue(a, 7);
		ASSERT_EQ(id.size(), 32u);
		zt::host::AdvanceClock(c.later);
		EXPECT_EQ(SelfIdentify(c.node_a ? a : b, id), c.recognised);
		Node &n = c.node_a ? a : b;
		EXPECT_EQ(F().is_identified(nullptr, n.d()) != 0, c.recognised);
		// Only cases that ask `a` expect recognition, so the checks below may use `a` directly.
		if (c.recognised) {
			// The entry handed out for the identifier is this node from now on.
			auto f = a.NewFetch(DigestOf(1));
			const std::string json = F().dump(f->ctx(), a.d(), F().E("json"));
			// A second task with a different object: once identified, the node gives every task
			// the same text, whereas tasks of an unidentified node get distinct ones.
			auto g = a.NewFetch(DigestOf(2));
			EXPECT_EQ(Identifier(*g, a), Identifier(*f, a));
			EXPECT_EQ(json.find("\"identity\": null"), std::string::npos);
			EXPECT_NE(json.find("\"identity\": \"" + Identifier(*f, a) + "\""),
				  std::string::npos);
			(void)sent_to;
		}
	}
}

TEST(Identity, NotRecognisedInTheIssuingTask)
{
	Cluster cl;
	Node a(cl.Members());
	auto f = a.NewFetch(DigestOf(3));
	const std::string id = Identifier(*f, a);
	// The fetch has to be sent somewhere first; otherwise the refusal below could be blamed on an
	// identifier that was never used.
	ASSERT_NE(f->Resolve(a.dir()), nullptr);
	EXPECT_FALSE(F().self_identify(f->ctx(), a.d(), id.c_str()));
	EXPECT_FALSE(F().is_identified(nullptr, a.d()));
	// The same text succeeds from a fresh task, so it was the task that was refused, and the
	// refused attempt did not use the identifier up.
	EXPECT_TRUE(SelfIdentify(a, id));
}

TEST(Identity, SearchingTasksGetDistinctIdentifiersOfTheAlphabet)
{
	Cluster cl;
	Node a(cl.Members());
	// Both fetches are for the same object, so a difference between their identifiers cannot come
	// from the digest.
	auto f = a.NewFetch(DigestOf(1)), g = a.NewFetch(DigestOf(1));
	const std::string x = Identifier(*f, a), y = Identifier(*g, a);
	EXPECT_NE(x, y);
	EXPECT_EQ(x, Identifier(*f, a)) << "one identifier per task";
	for (const std::string &s : {x, y}) {
		ASSERT_EQ(s.size(), 32u);
		for (char ch : s)
			EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << s;
	}
}

TEST(Identity, IdentifierTexts)
{
	struct Case {
		const char *what;
		// A function rather than a fixed text, because the identifier to be altered is known only
		// once it has been issued.
		std::function<std::string(const std::string &)> edit;
		bool recognised;
	};
	const Case cases[] = {
	    {"as issued", [](const std::string &s) { return s; }, true},
	    {"blanks and tabs around", [](const std::string &s) { return " \t" + s + "\t "; },
	     true},
	    {"31 characters", [](const std::string &s) { return s.substr(1); }, false},
	    {"33 characters", [](const std::string &s) { return s + "A"; }, false},
	    {"empty", [](const std::string &) { return std::string(); }, false},
	    {"blanks only", [](const std::string &) { return std::string("   "); }, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Cluster cl;
		Node a(cl.Members());
		auto [id, to] = Issue(a, 5);
		Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &a.program());
		EXPECT_EQ(F().self_identify(t.ctx(), a.d(), c.edit(id).c_str()) != 0, c.recognised);
		// Works out from the edited text whether the module should complain. The padded case is 2
		// + 32 + 2 = 36 characters before trimming, hence the second length; 31, 33 and blank
		// texts are bad. A new case with other padding needs its length added here.
		const bool bad = c.edit(id).find_first_not_of(" \t") == std::string::npos ||
				 (c.edit(id).size() != 32 && c.edit(id).size() != 36);
		EXPECT_EQ(t.LogTexts(SLT_Debug),
			  bad ? std::vector<std::string>{"dirmux: self_identify bad identifier"}
			      : std::vector<std::string>{});
		// A malformed identifier is logged for debugging but must not fail the task, as the text
		// may come from a request.
		EXPECT_FALSE(t.failed());
	}
	Cluster cl;
	Node a(cl.Members());
	Task t(ZCL_MET_RECV, Task::kDefaultWorkspace, &a.program());
	EXPECT_FALSE(F().self_identify(t.ctx(), a.d(), nullptr));
}

TEST(Identity, SetIdentityTable)
{
	// Given to node_b below, so the hash cases identify the node as node_b and the name case as
	// node_a.
	const Hash own = HashOf(0x42);
	struct Case {
		const char *what;
		const char *string;
		const void *hash;
		long hash_len;
		const char *failure;
	};
	const Case cases[] = {
	    {"name of a backend added without a hash", "node_a", nullptr, 0, nullptr},
	    {"any other name", "node_x", nullptr, 0, "dirmux: No backend matching identity hash"},
	    {"the hash of a backend", nullptr, own.data(), 32, nullptr},
	    {"an empty name falls back to the hash", "", own.data(), 32, nullptr},
	    {"an empty name alone", "", nullptr, 0,
	     "dirmux: Input a valid string or a 32 byte hash"},
	    {"a 31-byte hash", nullptr, own.data(), 31,
	     "dirmux: Input a valid string or a 32 byte hash"},
	    {"nothing", nullptr, nullptr, 0, "dirmux: Input a valid string or a 32 byte hash"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Backend a("node_a"), b("node_b");
		Node n(std::vector<Member>{{a.dir()}, {b.dir(), 1, own}});
		// .set_identity() is accepted only in zcl_init, so the task has to run as that method.
		Task t(ZCL_MET_INIT, Task::kDefaultWorkspace, &n.program());
		Blob blob(c.hash, c.hash_len);
		struct zmod_director_set_identity_arg arg = {};
		// The flag says that the argument was given, not that it is usable: an empty string is
		// given, yet the hash is used in its place.
		arg.valid_string = c.string != nullptr;
		arg.string = c.string;
		arg.valid_hash = c.hash != nullptr;
		arg.hash = c.hash ? blob.get() : nullptr;
		F().set_identity(t.ctx(), n.d(), &arg);
		if (c.failure) {
			EXPECT_EQ(t.failures(), std::vector<std::string>{c.failure});
			// A failed call must leave the node unidentified.
			EXPECT_FALSE(F().is_identified(nullptr, n.d()));
		} else {
			EXPECT_FALSE(t.failed());
			EXPECT_TRUE(F().is_identified(nullptr, n.d()));
		}
	}
}

// .self_is_next() over a director in insertion order ("fallback") whose own entry is
// `own`; unhealthy entries and a lookahead per case.
TEST(Identity, SelfIsNextTable)
{
	struct Case {
		const char *what;
		int n_entries;
		int own;                // -1: never identified
		std::vector<int> sick;  // unhealthy entries
		// Not given behaves as 1: only the first healthy candidate is looked at.
		long lookahead;         // 0: not given
		bool zero_hash_first;   // the first entry's hash is all zero
		bool want;
	};
	// With three entries and a lookahead of 2, the candidates are e0 and e1, so e2 is not next. If
	// e0 is sick they become e1 and e2, and e2 is.
	const Case cases[] = {
	    {"no entries", 0, -1, {}, 0, false, true},
	    {"own entry first and healthy", 3, 0, {}, 0, false, true},
	    {"own entry second, lookahead 1", 3, 1, {}, 0, false, false},
	    {"own entry second, lookahead 2", 3, 1, {}, 2, false, true},
	    {"own entry third behind two healthy, lookahead 2", 3, 2, {}, 2, false, false},
	    {"own entry third behind a sick one, lookahead 2", 3, 2, {0}, 2, false, true},
	    {"a lookahead past the entries", 3, 2, {}, 99, false, true},
	    {"a lookahead of 1 given", 3, 1, {}, 1, false, false},
	    // Unidentified: the identity is all zero, which must match no entry.
	    {"unidentified over an all-zero hash", 3, -1, {}, 0, true, false},
	    {"unidentified", 3, -1, {}, 3, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Held by pointer so that a Backend keeps its address while the vector grows; `m` and the
		// node refer to it.
		std::vector<std::unique_ptr<Backend>> be;
		std::vector<Member> m;
		for (int i = 0; i < c.n_entries; i++) {
			be.push_back(std::make_unique<Backend>("e" + std::to_string(i)));
			m.push_back({be.back()->dir()});
			if (i == 0 && c.zero_hash_first)
				m.back().hash = HashOf(0);
		}
		for (int s : c.sick)
			be[static_cast<size_t>(s)]->SetHealth(false, 0);
		const int own = c.own;
		Node n(m, "fallback", [own](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
			if (own < 0)
				return;
			struct zmod_director_set_identity_arg arg = {};
			const std::string name = "e" + std::to_string(own);
			arg.valid_string = 1;
			arg.string = name.c_str();
			F().set_identity(ctx, d, &arg);
		});
		ASSERT_EQ(n.load(), 0) << n.program().load_error();
		auto f = n.NewFetch(DigestOf(1));
		struct zmod_director_self_is_next_arg arg = {};
		arg.valid_lookahead = c.lookahead != 0;
		arg.lookahead = c.lookahead;
		EXPECT_EQ(F().self_is_next(f->ctx(), n.d(), &arg) != 0, c.want);
	}
}

TEST(Identity, SelfIsNextCountsTheEntryJustHandedOut)
{
	Backend a("e0"), b("e1");
	Node n(std::vector<Member>{{a.dir()}, {b.dir()}}, "fallback",
	       [](ZRT_CTX ctx, struct zmod_dirmux_director *d) {
		       struct zmod_director_set_identity_arg arg = {};
		       arg.valid_string = 1;
		       arg.string = "e1";
		       F().set_identity(ctx, d, &arg);
	       });
	// The fetch starts out in the response method, so between the two questions below nothing
	// changes but the method.
	auto f = n.NewFetch(DigestOf(1), ZCL_MET_BACKEND_RESPONSE);
	ASSERT_EQ(Name(f->Resolve(n.dir())), "e0");
	struct zmod_director_self_is_next_arg arg = {};
	// e0 was handed out: in the response it still counts as the candidate ahead.
	EXPECT_FALSE(F().self_is_next(f->ctx(), n.d(), &arg));
	// In backend_fetch nothing is handed out yet for this attempt: e1 is next.
	f->SetMethod(ZCL_MET_BACKEND_FETCH);
	EXPECT_TRUE(F().self_is_next(f->ctx(), n.d(), &arg));
}

// Programs warmed, cooled and discarded again and again, identifiers recorded in
// between: nothing is left behind (ASan checks the memory at exit).
TEST(Identity, WarmColdDiscardCyclesLeaveNothing)
{
	for (int cycle = 0; cycle < 3; cycle++) {
		Cluster cl;
		Node a(cl.Members(), "hash", {}, "a", true), b(cl.Members(), "hash", {}, "b", true);
		for (uint64_t i = 0; i < 20; i++) {
			auto [id, to] = Issue(a, i);
			// `b` issued none of these, so the answer is of no interest; the call is made for its
			// effect on `b`.
			SelfIdentify(b, id);
		}
		// `b` is cooled and warmed again before the end of the scope discards it, while `a` is
		// discarded without that detour.
		b.program().Cold();
		b.program().Warm();
	}
	// Counted after the loop, when the nodes of the last cycle are gone too.
	EXPECT_EQ(zt::host::LiveObservatories(), 0);
}

}  // namespace
}  // namespace dmtest
