// Adding keys, purging them, the namespace and the listing of an object's hashes.

#include <stdint.h>
#include <string.h>

#include <limits>

#include "qtag_fixture.h"

namespace qtag_test {
namespace {

using zt::host::QtagPurges;
using zt::host::QtagSeenKeys;
using Keys = std::vector<std::string>;

// The purge log holds lifetimes as raw 64-bit patterns. A NaN never equals itself, so a soft
// purge's untouched values are compared by their bits, as this constant.
constexpr uint64_t kQuietNan = 0x7FF8000000000000ull;

// A backend task whose fetch produces `obj`.
struct Backend {
	// Members are built in the order they are declared and destroyed in reverse, so the object
	// outlives the fetch that points to it, and the fetch is ready by the time slot is taken from
	// it.
	Object obj;
	Fetch f{ZCL_MET_BACKEND_RESPONSE};
	struct zmod_priv *slot;
	Backend() : slot(f.Slot(&kSlotKey)) { f.SetFetched(&obj); }
	ZRT_CTX ctx() const { return f.ctx(); }
};

// The separator is a set of characters, not a string to match: with ", " the text "a, b,,c ,"
// gives a, b and c, and the empty pieces between neighbouring separators vanish. A NULL or empty
// separator keeps the whole text as one key, while an empty text gives no key at all.
TEST_F(QtagTest, ListsSplitAtAnySeparatorCharacter)
{
	struct Case {
		const char *keys, *sep;
		Keys want;
	} cases[] = {
	    {"a, b,,c ,", ", ", {"a", "b", "c"}},
	    {"a, b,,c ,", "", {"a, b,,c ,"}},
	    {"a, b,,c ,", nullptr, {"a, b,,c ,"}},
	    {"", ", ", {}},
	    {"", "", {}},
	    {" ,, ", ", ", {}},
	    {"a,  b", ",  ", {"a", "b"}},
	    {"x|y||z|", "|", {"x", "y", "z"}},
	    {"one", ", ", {"one"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.keys) + " / " + (c.sep ? c.sep : "NULL"));
		// Plain and hashed adding must cut a list the same way and differ just in the flag the
		// index sees. The reset on each round is needed because the list of seen keys otherwise
		// carries over.
		for (bool hashed : {false, true}) {
			zt::host::QtagReset();
			Backend b;
			if (hashed)
				q.add_hashed_keys(b.ctx(), c.keys, c.sep);
			else
				q.add_keys(b.ctx(), b.slot, c.keys, c.sep);
			EXPECT_EQ(Seen(), c.want);
			for (const auto &s : QtagSeenKeys())
				EXPECT_EQ(s.hashed, hashed);
			EXPECT_FALSE(b.f.failed());
		}
		// purge_keys goes through the same pieces and asks the host once per piece.
		zt::host::QtagReset();
		Task t(ZCL_MET_RECV);
		// The index was just emptied, so the count is 0 whatever the list holds; the recorded
		// purges are what show the pieces.
		EXPECT_EQ(q.purge_keys(t.ctx(), t.Slot(&kSlotKey), c.keys, c.sep, 0), 0);
		Keys purged;
		for (const auto &p : QtagPurges())
			purged.push_back(p.key);
		EXPECT_EQ(purged, c.want);
	}
}

// Unlike a list, a single key may be empty: "" reaches the index as a key, while a NULL text or
// blob is skipped. That leaves three entries from five calls.
TEST_F(QtagTest, SingleKeysAndBlobs)
{
	Backend b;
	q.add_key(b.ctx(), b.slot, "");
	q.add_key(b.ctx(), b.slot, nullptr);
	q.add_key(b.ctx(), b.slot, "k1");
	q.add_blob(b.ctx(), b.slot, nullptr);
	// The NUL in the middle shows that a blob is taken by its length and not as a C string, which
	// would end after the b.
	const char bytes[] = {'b', 0, 'x'};
	struct zmod_priv blob = {const_cast<char *>(bytes), 3, nullptr};
	q.add_blob(b.ctx(), b.slot, &blob);
	const auto seen = QtagSeenKeys();
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0].key, "");
	EXPECT_TRUE(seen[0].text);
	EXPECT_EQ(seen[1].key, "k1");
	EXPECT_EQ(seen[2].key, std::string(bytes, 3));
	EXPECT_FALSE(seen[2].text);
	for (const auto &s : seen)
		EXPECT_EQ(s.oc, b.obj.oc());
}

// A client task has no fetched object to tag. The calls are then ignored without failing the task,
// whereas tree keys called from the wrong subroutine do fail it.
TEST_F(QtagTest, AddingNeedsAFetch)
{
	Task t(ZCL_MET_DELIVER);
	struct zmod_priv *slot = t.Slot(&kSlotKey);
	q.add_key(t.ctx(), slot, "a");
	q.add_keys(t.ctx(), slot, "a b", " ");
	q.add_hashed_keys(t.ctx(), "a", " ");
	EXPECT_TRUE(QtagSeenKeys().empty());
	EXPECT_FALSE(t.failed());
}

// Keys are recorded on the object the fetch produces, which exists from
// zcl_backend_response on: the description keeps the adding functions out of
// zcl_backend_fetch and the other backend subroutines, and the listing to the client
// subroutines that hold an object.
TEST_F(QtagTest, DeclaredSubroutines)
{
	// The adding functions share one mask. A row of 0 means no restriction: purge, for one, is
	// called from client and backend tasks alike in these tests.
	const unsigned kAdding = ZCL_MET_BACKEND_RESPONSE | ZCL_MET_BACKEND_ERROR;
	const struct {
		const char *member;
		unsigned mask;
	} rows[] = {
	    {"add_key", kAdding},
	    {"add_keys", kAdding},
	    {"add_hashed_keys", kAdding},
	    {"add_header", kAdding},
	    {"add_hashed_header", kAdding},
	    {"add_blob", kAdding},
	    {"add_tree_keys", kAdding},
	    {"get_hashed_keys", ZCL_MET_HIT | ZCL_MET_DELIVER},
	    {"purge", 0},
	    {"purge_keys", 0},
	    {"purge_header", 0},
	    {"purge_blob", 0},
	    {"purge_expr", 0},
	    {"stat_real", 0},
	    {"stat_header", 0},
	    {"namespace", 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(Mod().Restriction(r.member), r.mask) << r.member;
}

struct TreeArgs {
	const char *path;  // nullptr: not given (the backend request's URL)
	// An absent depth means no limit, which differs from 0, where the first key alone is made.
	std::optional<long> depth;
	// The two levels separate a prefix that was not given from one given as NULL; both must yield
	// the same keys as no prefix.
	std::optional<const char *> prefix;
};

// Optional arguments reach the module as a valid_ flag beside a value, so an absent one is sent
// with its flag at 0 and a filler value.
void AddTree(const Fn &q, Backend &b, const TreeArgs &a)
{
	struct zmod_add_tree_keys_arg args = {};
	args.valid_path = a.path != nullptr;
	args.path = a.path;
	args.valid_max_depth = a.depth.has_value();
	args.max_depth = a.depth.value_or(0);
	args.valid_prefix = a.prefix.has_value();
	args.prefix = a.prefix.value_or(nullptr);
	args.priv_task = b.slot;
	q.add_tree_keys(b.ctx(), &args);
}

// Each key ends just after a slash, and the last is the whole path, cut at the first ? or #. Depth
// counts the keys after the first: for "/a/b/c.html?x=1" depth 1 gives "/" and "/a/", and depth 3
// or more adds no further key. A negative depth or an empty cut path gives none.
TEST_F(QtagTest, TreeKeys)
{
	// The largest long would overflow if one were added to it. Likewise 2147483648 would turn
	// negative if cut to a 32-bit int, and then give no keys, as -1 does.
	const long kMax = std::numeric_limits<long>::max();
	struct Case {
		TreeArgs args;
		Keys want;
	} cases[] = {
	    {{"/a/b/c.html?x=1", {}, {}}, {"/", "/a/", "/a/b/", "/a/b/c.html"}},
	    {{"/a/b/c.html?x=1", 0, {}}, {"/"}},
	    {{"/a/b/c.html?x=1", 1, {}}, {"/", "/a/"}},
	    {{"/a/b/c.html?x=1", 2, {}}, {"/", "/a/", "/a/b/"}},
	    {{"/a/b/c.html?x=1", 3, {}}, {"/", "/a/", "/a/b/", "/a/b/c.html"}},
	    {{"/a/b/c.html?x=1", 4, {}}, {"/", "/a/", "/a/b/", "/a/b/c.html"}},
	    {{"/a/b/c.html?x=1", -1, {}}, {}},
	    {{"/a/b/c.html", 2147483647, {}}, {"/", "/a/", "/a/b/", "/a/b/c.html"}},
	    {{"/a/b/c.html", 2147483648L, {}}, {"/", "/a/", "/a/b/", "/a/b/c.html"}},
	    {{"/a/b", kMax, {}}, {"/", "/a/", "/a/b"}},
	    {{"/a/b/", {}, {}}, {"/", "/a/", "/a/b/"}},
	    {{"a/b", {}, {}}, {"a/", "a/b"}},
	    {{"/a", {}, "s1"}, {"s1/", "s1/a"}},
	    {{"/a", {}, nullptr}, {"/", "/a"}},
	    {{"/a#f?x", {}, {}}, {"/", "/a"}},
	    {{"?x=1", {}, {}}, {}},
	    {{"#top", {}, {}}, {}},
	    {{"", {}, {}}, {}},
	    {{"abc", {}, {}}, {"abc"}},
	    {{nullptr, {}, {}}, {"/", "/u/", "/u/v"}},
	};
	for (const Case &c : cases) {
		// The -99 merely labels a case without a depth in the trace; it is not passed to the
		// module.
		SCOPED_TRACE(std::string(c.args.path ? c.args.path : "(url)") + " depth " +
			     std::to_string(c.args.depth.value_or(-99)));
		zt::host::QtagReset();
		Backend b;
		// This URL is used just by the case with a NULL path, where "/u/v?q=1#x" is cut to "/u/v".
		// In the other cases it must not show up among the keys.
		b.f.bereq().SetFirstLine("GET /u/v?q=1#x HTTP/1.1");
		AddTree(q, b, c.args);
		EXPECT_EQ(Seen(), c.want);
		EXPECT_FALSE(b.f.failed());
	}
}

TEST_F(QtagTest, TreeKeysRefusals)
{
	{
		Backend b;
		// The subroutine is checked when the call runs, and a wrong one fails the task. The
		// failure stays with the task, so setting the right method afterwards does not bring
		// adding back.
		b.f.SetMethod(ZCL_MET_BACKEND_FETCH);
		AddTree(q, b, {"/a", {}, {}});
		EXPECT_EQ(
		    b.f.failures(),
		    Keys{"can only be called from zcl_backend_response{} or zcl_backend_error{}"});
		// Once failed, every adding function is silent, tree keys included.
		b.f.SetMethod(ZCL_MET_BACKEND_RESPONSE);
		AddTree(q, b, {"/a", {}, {}});
		q.add_key(b.ctx(), b.slot, "k");
		q.add_keys(b.ctx(), b.slot, "k l", " ");
		q.add_hashed_keys(b.ctx(), "k", " ");
		EXPECT_TRUE(QtagSeenKeys().empty());
		EXPECT_EQ(b.f.failures().size(), 1u);
	}
	{
		Backend b;
		b.f.SetMethod(ZCL_MET_BACKEND_ERROR);
		AddTree(q, b, {"/a", {}, {}});
		EXPECT_EQ(Seen(), (Keys{"/", "/a"}));
	}
	// The block before left "/" and "/a" in the index, which would spoil the check below that no
	// key was added.
	zt::host::QtagReset();
	{
		Backend b;
		// The prefix "pfx/" takes 4 bytes and the cut path "/abc/def" takes 8, so 12 are needed
		// and 11 are one short. The query is not counted, and no shorter key is added before the
		// space is found lacking.
		b.f.WsLeave(11);
		AddTree(q, b, {"/abc/def?x", {}, "pfx/"});
		EXPECT_EQ(b.f.failures(),
			  Keys{"qtag.add_tree_keys: insufficient workspace (need 12 bytes)"});
		EXPECT_TRUE(QtagSeenKeys().empty());
	}
}

TEST_F(QtagTest, AdditionsStopOnceTheHostFailsTheTask)
{
	Backend b;
	// The second addition fails, so a is recorded, b is refused and c must not be tried. The later
	// single key is dropped as well, since the task has already failed.
	zt::host::QtagFailAdd(2);
	q.add_keys(b.ctx(), b.slot, "a b c", " ");
	EXPECT_EQ(Seen(), Keys{"a"});
	EXPECT_TRUE(b.f.failed());
	q.add_key(b.ctx(), b.slot, "z");
	EXPECT_EQ(Seen(), Keys{"a"});
}

TEST_F(QtagTest, HeaderLines)
{
	// The first byte is the length of the name with its colon, here 6. Including the colon is what
	// keeps "X-Tagged:" from matching, as its sixth character is g.
	const struct gethdr_s tag = {HDR_BERESP, "\006X-Tag:"};
	Backend b;
	b.f.beresp().SetFirstLine("HTTP/1.1 200 OK");
	b.f.beresp().Add("X-Tag: a, b");
	b.f.beresp().Add("X-Tagged: no");
	// A matching line holding just blanks gives no key, and the line after it is still read. Names
	// match in either case, and a value may follow the colon directly.
	b.f.beresp().Add("x-tag:\t \t");
	b.f.beresp().Add("Other: no");
	b.f.beresp().Add("X-TAG:c");
	q.add_header(b.ctx(), b.slot, &tag, ", ");
	EXPECT_EQ(Seen(), (Keys{"a", "b", "c"}));

	zt::host::QtagReset();
	q.add_hashed_header(b.ctx(), &tag, ",  ");
	EXPECT_EQ(Seen(), (Keys{"a", "b", "c"}));
	for (const auto &s : QtagSeenKeys())
		EXPECT_TRUE(s.hashed);

	// Purging by header sums over every line; each key is one host purge.
	zt::host::QtagReset();
	Object o1, o2;
	zt::host::QtagTag(o1, "a");
	zt::host::QtagTag(o2, "a");
	zt::host::QtagTag(o2, "c");
	// The lines give a, b and c, which match 2, 0 and 1 objects. The sum is 3 although there are
	// two objects, because o2 is counted once for a and once for c.
	EXPECT_EQ(q.purge_header(b.ctx(), b.slot, &tag, ", ", 0), 3);
	EXPECT_EQ(QtagPurges().size(), 3u);

	// Without a request or a fetch there is nothing to purge from.
	zt::host::QtagReset();
	Task init(ZCL_MET_INIT);
	const struct gethdr_s req_tag = {HDR_REQ, "\006X-Tag:"};
	EXPECT_EQ(q.purge_header(init.ctx(), init.Slot(&kSlotKey), &req_tag, ", ", 0), 0);
	EXPECT_TRUE(QtagPurges().empty());
}

// A hard purge sends 0 for ttl, grace and keep; a soft one sends 0 for ttl and NaN for the other
// two. Purged objects stay tagged in the test host, so the second purge of the same key counts 2
// again.
TEST_F(QtagTest, HardAndSoftPurges)
{
	Object o1, o2, o3;
	zt::host::QtagTag(o1, "k");
	zt::host::QtagTag(o2, "k");
	zt::host::QtagTag(o3, "other");
	Task t(ZCL_MET_RECV);
	struct zmod_priv *slot = t.Slot(&kSlotKey);
	EXPECT_EQ(q.purge(t.ctx(), slot, "k", 0), 2);
	EXPECT_EQ(q.purge(t.ctx(), slot, "k", 1), 2);
	// An empty text is a real key and reaches the host, unlike the NULL text further down.
	EXPECT_EQ(q.purge(t.ctx(), slot, "", 0), 0);
	const auto p = QtagPurges();
	ASSERT_EQ(p.size(), 3u);
	EXPECT_EQ(p[0].ttl, 0u);
	EXPECT_EQ(p[0].grace, 0u);
	EXPECT_EQ(p[0].keep, 0u);
	EXPECT_EQ(p[1].ttl, 0u);
	EXPECT_EQ(p[1].grace, kQuietNan);
	EXPECT_EQ(p[1].keep, kQuietNan);
	EXPECT_EQ(p[2].key, "");
	EXPECT_TRUE(p[2].text);

	// NULL texts and blobs purge nothing and do not reach the host.
	zt::host::QtagReset();
	EXPECT_EQ(q.purge(t.ctx(), slot, nullptr, 0), 0);
	EXPECT_EQ(q.purge_blob(t.ctx(), slot, nullptr, 0), 0);
	EXPECT_EQ(q.purge_keys(t.ctx(), slot, "", ", ", 0), 0);
	EXPECT_EQ(q.purge_keys(t.ctx(), slot, nullptr, ", ", 0), 0);
	EXPECT_TRUE(QtagPurges().empty());

	struct zmod_priv blob = {const_cast<char *>("bb"), 2, nullptr};
	EXPECT_EQ(q.purge_blob(t.ctx(), slot, &blob, 1), 0);
	ASSERT_EQ(QtagPurges().size(), 1u);
	EXPECT_FALSE(QtagPurges()[0].text);
	EXPECT_EQ(QtagPurges()[0].keep, kQuietNan);
	EXPECT_FALSE(t.failed());
}

// The namespace lives in the task's slot, so the order of calls decides which keys get it: it
// applies from the call that sets it until the reset, and to purges as well as additions.
TEST_F(QtagTest, NamespaceFollowsTheTask)
{
	Object in_ns, plain;
	zt::host::QtagTag(in_ns, "k", "site1");
	zt::host::QtagTag(plain, "k");
	Backend b;
	EXPECT_EQ(b.slot->priv, nullptr);
	q.add_key(b.ctx(), b.slot, "x");
	q.namespace_(b.ctx(), b.slot, "site1");
	q.add_key(b.ctx(), b.slot, "y");
	q.add_hashed_keys(b.ctx(), "h", " ");
	// An empty or NULL name leaves the current namespace in force, so z is still added under
	// site1; leaving it takes namespace_reset.
	q.namespace_(b.ctx(), b.slot, "");
	q.namespace_(b.ctx(), b.slot, nullptr);
	q.add_key(b.ctx(), b.slot, "z");
	EXPECT_EQ(q.purge(b.ctx(), b.slot, "k", 0), 1);
	q.namespace_reset(b.ctx(), b.slot);
	// A reset clears the namespace but keeps the slot's data, so a non-NULL priv does not mean
	// that a namespace is set.
	ASSERT_NE(b.slot->priv, nullptr);
	q.add_key(b.ctx(), b.slot, "w");
	EXPECT_EQ(q.purge(b.ctx(), b.slot, "k", 0), 1);

	const auto seen = QtagSeenKeys();
	ASSERT_EQ(seen.size(), 5u);
	EXPECT_FALSE(seen[0].ns);
	EXPECT_EQ(seen[1].ns, "site1");
	EXPECT_FALSE(seen[2].ns);  // hashed keys never take the namespace
	EXPECT_EQ(seen[3].ns, "site1");
	EXPECT_FALSE(seen[4].ns);
	const auto p = QtagPurges();
	EXPECT_EQ(p[0].ns, "site1");
	EXPECT_FALSE(p[1].ns);
	// A reset on a task that never set one changes nothing.
	Task t(ZCL_MET_RECV);
	q.namespace_reset(t.ctx(), t.Slot(&kSlotKey));
	EXPECT_EQ(t.Slot(&kSlotKey)->priv, nullptr);
}

TEST_F(QtagTest, NamespaceOutOfWorkspaceKeepsTheFormerText)
{
	Backend b;
	q.namespace_(b.ctx(), b.slot, "first");
	// Four bytes cannot hold the new text. The old one must stay in the slot until the new copy
	// exists, or the purge below would run without a namespace. That purge also shows that purging
	// still reaches the host in a failed task.
	b.f.WsLeave(4);
	q.namespace_(b.ctx(), b.slot, "second text");
	EXPECT_EQ(b.f.failures(), Keys{"qtag.namespace(): Out of workspace"});
	EXPECT_EQ(q.purge(b.ctx(), b.slot, "k", 0), 0);
	EXPECT_EQ(QtagPurges().back().ns, "first");

	Backend c;
	// With no earlier namespace, a failed first call must leave the slot empty rather than half
	// set.
	c.f.WsLeave(0);
	q.namespace_(c.ctx(), c.slot, "x");
	EXPECT_EQ(c.f.failures(), Keys{"qtag.namespace(): Out of workspace"});
	EXPECT_EQ(c.slot->priv, nullptr);
}

TEST_F(QtagTest, PurgeExpressions)
{
	Object ab, a, b;
	zt::host::QtagTag(ab, "a");
	zt::host::QtagTag(ab, "b");
	zt::host::QtagTag(a, "a");
	zt::host::QtagTag(b, "b");
	Task t(ZCL_MET_RECV);
	struct zmod_priv *slot = t.Slot(&kSlotKey);
	struct Case {
		const char *expr;
		long want;
	} cases[] = {
	    {"a", 2},      {"a AND b", 1},      {"a AND NOT b", 1},
	    {"a OR b", 3}, {"NOT (a OR b)", 0}, {"(a OR b) AND NOT (a AND b)", 2},
	    {"c", 0},
	};
	// The cases can share the three objects because a purge leaves them in the index. In the
	// longest expression, a OR b matches 3 and the one object holding both is taken out, which
	// leaves 2.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expr);
		EXPECT_EQ(q.purge_expr(t.ctx(), slot, c.expr, 0), c.want);
		EXPECT_EQ(QtagPurges().back().keep, 0u);
	}
	EXPECT_EQ(q.purge_expr(t.ctx(), slot, "a", 1), 2);
	EXPECT_EQ(QtagPurges().back().grace, kQuietNan);
	EXPECT_EQ(t.LogTexts(SLT_Debug).back(), "qtag expression: a");

	// A parse error returns -1, apart from the 0 of an expression that matches nothing. It is
	// logged and counted by the host but does not fail the task, as the check after the length
	// cases confirms.
	const char *bad[][2] = {
	    {"a AND", "a key expected at the end"},
	    {"(a", "missing ')'"},
	    {"a b", "unexpected 'b'"},
	    {"", "empty expression"},
	    {nullptr, "empty expression"},
	};
	for (const auto &c : bad) {
		SCOPED_TRACE(c[0] ? c[0] : "NULL");
		const int before = zt::host::QtagExprFailures();
		EXPECT_EQ(q.purge_expr(t.ctx(), slot, c[0], 0), -1);
		EXPECT_EQ(zt::host::QtagExprFailures(), before + 1);
		EXPECT_EQ(t.LogTexts(SLT_QTAG).back(),
			  std::string("purge_expr: parse error: ") + c[1]);
	}
	// The error text has 256 bytes with its terminator: "unexpected '" and "'" around
	// the token take 13, so a token of 242 fits exactly and one of 243 is cut.
	for (size_t len : {242u, 243u}) {
		SCOPED_TRACE(len);
		const std::string token(len, 't');
		EXPECT_EQ(q.purge_expr(t.ctx(), slot, ("a " + token).c_str(), 0), -1);
		// With 243 characters the full message has 256, and the 255 that fit lose the closing
		// quote.
		const std::string full = "unexpected '" + token + "'";
		EXPECT_EQ(t.LogTexts(SLT_QTAG).back(),
			  "purge_expr: parse error: " + full.substr(0, QTAG_EXPR_ERRLEN - 1));
		// This ties the two lengths to the buffer size: if the constant changed, they might both
		// fall on the same side of the limit and the cut would go untested.
		EXPECT_EQ(full.size() <= QTAG_EXPR_ERRLEN - 1, len == 242);
	}
	EXPECT_FALSE(t.failed());

	// A wrong context also returns -1 but, unlike a parse error, fails the task.
	Task init(ZCL_MET_INIT);
	EXPECT_EQ(q.purge_expr(init.ctx(), init.Slot(&kSlotKey), "a", 0), -1);
	EXPECT_EQ(init.failures(), Keys{"qtag.purge_expr: wrong context"});

	// A fetch's worker serves as well, and the namespace reaches the compiler.
	Backend f;
	Object n;
	zt::host::QtagTag(n, "a", "ns");
	q.namespace_(f.ctx(), f.slot, "ns");
	// Objects ab and a are still tagged with a outside any namespace, so an expression compiled
	// without "ns" would count 2 here instead of 1.
	EXPECT_EQ(q.purge_expr(f.ctx(), f.slot, "a OR zz", 0), 1);
}

TEST_F(QtagTest, HashedKeysOfTheDeliveredObject)
{
	Object obj;
	zt::host::QtagTag(obj, "one");
	zt::host::QtagTag(obj, "two");
	Object bare;
	const std::string h1 = zt::host::QtagHex("one"), h2 = zt::host::QtagHex("two");
	// A NULL or empty separator falls back to a comma, since hashes run together could not be told
	// apart.
	struct Case {
		const char *sep;
		std::string want;
	} cases[] = {{",", h1 + "," + h2},
		     {nullptr, h1 + "," + h2},
		     {"", h1 + "," + h2},
		     {" | ", h1 + " | " + h2}};
	for (unsigned method : {ZCL_MET_HIT, ZCL_MET_DELIVER})
		for (const Case &c : cases) {
			Task t(method);
			t.SetObject(&obj);
			EXPECT_EQ(Text(q.get_hashed_keys(t.ctx(), c.sep)), c.want);
		}
	{
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&bare);
		// An object without keys gives an empty text; NULL is kept for failure.
		EXPECT_EQ(Text(q.get_hashed_keys(t.ctx(), ",")), "");
	}
	{
		// Two hashes of 32 digits and a separator need 66 bytes with the terminator.
		for (unsigned left : {128u, 40u, 1u, 0u}) {
			SCOPED_TRACE(left);
			Task t(ZCL_MET_DELIVER);
			t.SetObject(&obj);
			t.WsLeave(left);
			const auto got = Text(q.get_hashed_keys(t.ctx(), ","));
			if (left == 128) {
				EXPECT_EQ(got, h1 + "," + h2);
				EXPECT_LE(t.WsFree(), 128u - 66u);
			} else {
				EXPECT_EQ(got, std::nullopt);
				EXPECT_EQ(t.failures(), Keys{"No workspace for QTags"});
				EXPECT_TRUE(WS_Overflowed(t.ws()));
			}
		}
	}
	{
		// A fixed buffer that fills up to its last byte counts as overflowed, so two
		// hashes and a separator need 67 bytes, one more than text and terminator.
		struct Fit {
			Object *o;
			unsigned left;
			std::optional<std::string> want;
		} fits[] = {
		    {&obj, 67, h1 + "," + h2},
		    {&obj, 66, std::nullopt},
		    {&bare, 2, ""},
		    {&bare, 0, std::nullopt},
		};
		for (const Fit &f : fits) {
			SCOPED_TRACE(std::to_string(f.left) + (f.o == &bare ? " bare" : " keyed"));
			Task t(ZCL_MET_DELIVER);
			t.SetObject(f.o);
			t.WsLeave(f.left);
			EXPECT_EQ(Text(q.get_hashed_keys(t.ctx(), ",")), f.want);
			EXPECT_EQ(t.failed(), !f.want.has_value());
			if (f.want.has_value()) {
				// The space left shows that unused workspace is given back: 67 bytes less 65 of
				// text and the terminator leave 1.
				EXPECT_EQ(t.WsFree(), f.left - f.want->size() - 1);
			}
		}
	}
	// These tasks hold no object, so the subroutine must be checked before the object is looked
	// at.
	for (unsigned method : {ZCL_MET_RECV, ZCL_MET_MISS, ZCL_MET_BACKEND_RESPONSE}) {
		Task t(method);
		EXPECT_EQ(q.get_hashed_keys(t.ctx(), ","), nullptr);
		EXPECT_EQ(t.failures(), Keys{"can only be called from zcl_hit{} or zcl_deliver{}"});
	}
}

// Keys added by hash come back out of the listing unchanged.
TEST_F(QtagTest, HashedKeysRoundTrip)
{
	Backend b;
	const std::string h = zt::host::QtagHex("k");
	q.add_hashed_keys(b.ctx(), h.c_str(), ",");
	Task t(ZCL_MET_DELIVER);
	// The delivered object belongs to the backend task's struct, which therefore has to stay alive
	// until the listing is done.
	t.SetObject(&b.obj);
	EXPECT_EQ(Text(q.get_hashed_keys(t.ctx(), ",")), h);
}

}  // namespace
}  // namespace qtag_test
