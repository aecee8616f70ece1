// Stored objects: attributes behind counted references, packed heads, bodies, busy
// states, object references, lifetimes and storage backends; a module reads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "zmod_objcheck_if.h"
#include "zt_host.h"

namespace zt::host {
namespace {

// Loads the module once. If that fails, the error is recorded the first time and m stays null, so
// each call throws before the pointer is used.
const Module &Objcheck()
{
	static std::unique_ptr<Module> m = [] {
		std::string error;
		auto loaded = Module::Load(ZT_MODULE_OBJCHECK, "objcheck", &error);
		if (loaded == nullptr)
			ADD_FAILURE() << error;
		return loaded;
	}();
	if (m == nullptr)
		throw std::runtime_error("objcheck module not loaded");
	return *m;
}

// Checks that nothing is still held on the object: attribute references, auxiliary mappings,
// object references and busy-state references. The checks do not stop the test, so one run shows
// each count that is off.
void ExpectBalanced(const Object &o)
{
	EXPECT_EQ(o.AttrRefs(), 0);
	EXPECT_EQ(o.AuxRefs(), 0);
	EXPECT_EQ(o.ObjectRefs(), 0);
	EXPECT_EQ(o.BocRefs(), 0);
}

TEST(StoredObject, AModuleReadsFieldsHeadAndBodyAsStored)
{
	Object o;
	o.SetLifetimes(1000, 60, 120, 300);
	o.SetHits(7);
	o.SetCoreFlag(OC_F_HFM | OC_F_FAST304, true);
	o.SetHead(404, "Not Found", {"Server: zt", "Vary: Accept", "Vary: Cookie"});
	// The empty piece adds nothing to what is read: 2 + 0 + 3 bytes come back as the 5 of "abcde".
	o.SetBody({"ab", "", "cde"});
	{
		// The inner scope ends the task before the balance is checked, because an attached object
		// stays referenced while its task lives.
		Task t(ZCL_MET_DELIVER);
		t.AttachObject(&o);
		// Attached twice on purpose: the task must still hold one reference, not two.
		t.AttachObject(&o);
		EXPECT_EQ(o.AttrRefs(), 1);
		const Module &m = Objcheck();
		EXPECT_STREQ(m.Fn<td_objcheck_fields>("fields")(t.ctx()),
			     "ttl=60.0 grace=120.0 keep=300.0 origin=1000 hits=7 flags=1028");
		// The name is given in lower case and still finds "Vary". Of the two lines with that name,
		// the first value, Accept, is returned; a missing name gives "-" in the next call.
		EXPECT_STREQ(m.Fn<td_objcheck_head>("head")(t.ctx(), "vary"),
			     "404 Accept|Server: zt|Vary: Accept|Vary: Cookie");
		EXPECT_STREQ(m.Fn<td_objcheck_head>("head")(t.ctx(), "Age"),
			     "404 -|Server: zt|Vary: Accept|Vary: Cookie");
		EXPECT_STREQ(m.Fn<td_objcheck_body>("body")(t.ctx()), "5 2 0 abcde");
		// The module's calls must not leave the object head's mutex locked.
		EXPECT_FALSE(LockHolder(&o.oc()->objhead->mtx).has_value());
	}
	ExpectBalanced(o);
	// A running total that does not fall when references are given back, so it is still 4 once the
	// balance is zero.
	EXPECT_EQ(o.AttrRefsTaken(), 4);
}

TEST(StoredObject, AModuleWaitsForNoHeadOfAnObjectStillBeingFetched)
{
	Object o;
	o.SetHead(200, "OK", {});
	o.StartBusy();
	Task t(ZCL_MET_DELIVER);
	t.SetObject(&o);
	// The module has to report "not ready" and return. Nothing else in this test would move the
	// state on, so waiting here would never end.
	EXPECT_STREQ(Objcheck().Fn<td_objcheck_head>("head")(t.ctx(), "Age"), "not ready");
	// The head can be read from this state on, before the fetch has finished.
	o.SetBusyState(BOS_PREP_STREAM);
	EXPECT_STREQ(Objcheck().Fn<td_objcheck_head>("head")(t.ctx(), "Age"), "200 -");
	// The task is still alive here and the attribute count is zero, so SetObject leaves no counted
	// reference behind, unlike AttachObject.
	ExpectBalanced(o);
}

// Every attribute row runs on a fresh object with one reference held, which it gives
// back; every count must then be back to zero.
struct AttrRow {
	const char *what;
	std::function<void(Object &, struct worker *, uintptr_t)> run;
};

bool Aligned8(const void *p)
{
	// The low three bits of the address are zero: 0x1008 & 7 is 0, 0x100c & 7 is 4.
	return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}

TEST(StoredObject, AttributeTable)
{
	const AttrRow rows[] = {
	    {"absent",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     // A marker value: for an absent attribute the length must be left untouched.
		     ssize_t len = 99;
		     EXPECT_EQ(ObjGetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, &len), nullptr);
		     EXPECT_EQ(len, 99);
		     EXPECT_FALSE(ObjHasAttr(wrk, o.oc(), OA_CRYPTOPAD));
	     }},
	    {"set stores a copy that get reads",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     char src[24] = "padding record";
		     void *stored = ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, sizeof src, src);
		     ASSERT_NE(stored, nullptr);
		     EXPECT_NE(stored, static_cast<void *>(src));
		     // Changing the source after the store shows that the object kept its own copy.
		     src[0] = 'X';
		     ssize_t len = 0;
		     const void *got = ObjGetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, &len);
		     EXPECT_EQ(got, stored);
		     EXPECT_EQ(len, 24);
		     // Fifteen bytes are the fourteen characters and the terminator, so the comparison
		     // covers the end of the string too.
		     EXPECT_EQ(memcmp(got, "padding record", 15), 0);
	     }},
	    {"set replaces and NULL stores zeroes",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     ASSERT_NE(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 3, "abc"), nullptr);
		     ASSERT_NE(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 4, nullptr), nullptr);
		     EXPECT_EQ(o.Attr(OA_CRYPTOPAD), std::string(4, '\0'));
		     // Length 0 stores an attribute that is present but empty: the call succeeds and Attr
		     // gives "", not an absent value.
		     ASSERT_NE(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 0, nullptr), nullptr);
		     EXPECT_EQ(o.Attr(OA_CRYPTOPAD), "");
	     }},
	    {"damaged raw bytes are handed out as stored",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     o.SetAttrRaw(OA_JSONDATA, nullptr, 0);
		     ssize_t len = 5;
		     // The pointer is null as for an absent attribute, but here the length is written,
		     // from 5 to 0. Callers can tell the two cases apart by that.
		     EXPECT_EQ(ObjGetAttr(wrk, o.oc(), ref, OA_JSONDATA, &len), nullptr);
		     EXPECT_EQ(len, 0);
		     // Starts as a non-null pointer, so the null seen below must have been written by the
		     // call. The handle is nonzero even without data and has to be released.
		     const void *ptr = &len;
		     uintptr_t h = ObjGetAuxAttr(wrk, o.oc(), ref, OA_JSONDATA, &len, &ptr);
		     ASSERT_NE(h, 0u);
		     EXPECT_EQ(ptr, nullptr);
		     ObjRelAuxAttr(wrk, o.oc(), &h);
	     }},
	    {"refused always: nothing replaced, the refusal counted",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     // Stored before refusals are switched on, so there is an old value that a refused
		     // write could damage.
		     o.SetAttr(OA_CRYPTOPAD, "old", 3);
		     struct ZSC_stv stats = {};
		     RefuseAttrWrites(kRefuseAlways);
		     EXPECT_EQ(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 3, "new"), nullptr);
		     void *ptr = nullptr;
		     EXPECT_EQ(ObjSetAuxAttr(wrk, o.oc(), ref, OA_JSONDATA, 8, &stats, &ptr), 0u);
		     RefuseAttrWrites(0);
		     EXPECT_EQ(o.Attr(OA_CRYPTOPAD), "old");
		     EXPECT_FALSE(o.Attr(OA_JSONDATA).has_value());
		     // One failure and not two: ObjSetAttr takes no counters, so only the refused
		     // auxiliary write is counted.
		     EXPECT_EQ(stats.c_fail, 1u);
		     EXPECT_EQ(stats.c_req, 0u);
	     }},
	    {"refused at the second write only, across both calls",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     struct ZSC_stv stats = {};
		     // Three writes follow: the auxiliary one passes, the first ObjSetAttr is the second
		     // write and fails, and the next one passes. The count therefore runs across both
		     // functions.
		     RefuseAttrWrites(2);
		     void *ptr = nullptr;
		     uintptr_t h = ObjSetAuxAttr(wrk, o.oc(), ref, OA_JSONDATA, 8, &stats, &ptr);
		     EXPECT_NE(h, 0u);
		     EXPECT_EQ(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 1, "x"), nullptr);
		     EXPECT_NE(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 1, "y"), nullptr);
		     ObjRelAuxAttr(wrk, o.oc(), &h);
		     EXPECT_EQ(o.Attr(OA_CRYPTOPAD), "y");
		     EXPECT_EQ(stats.c_req, 1u);
		     EXPECT_EQ(stats.c_bytes, 8u);
	     }},
	    {"auxiliary allocations are counted in the storage counters",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     struct ZSC_stv stats = {};
		     void *ptr = nullptr;
		     for (ssize_t len : {5, 11}) {
			     uintptr_t h =
				 ObjSetAuxAttr(wrk, o.oc(), ref, OA_EXTRADATA, len, &stats, &ptr);
			     ASSERT_NE(h, 0u);
			     // The bytes are written through the mapping, which is possible only until the
			     // handle is released.
			     memset(ptr, 'p', static_cast<size_t>(len));
			     ObjRelAuxAttr(wrk, o.oc(), &h);
		     }
		     EXPECT_EQ(ObjSetAuxAttr(wrk, o.oc(), ref, OA_EXTRADATA, 0, &stats, &ptr), 0u);
		     EXPECT_EQ(stats.c_req, 2u);
		     // 5 + 11 = 16. The second write replaces the first attribute, but the counters keep
		     // both. The write of length 0 is refused and adds to the failures instead.
		     EXPECT_EQ(stats.c_bytes, 16u);
		     EXPECT_EQ(stats.c_fail, 1u);
		     EXPECT_EQ(o.Attr(OA_EXTRADATA), std::string(11, 'p'));
	     }},
	    {"every stored attribute is 8-byte aligned",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     // Lengths 1 to 17 cover each remainder modulo 8 at least twice, and the source string
		     // has just the 17 characters the longest needs.
		     for (ssize_t len = 1; len <= 17; len++) {
			     EXPECT_TRUE(Aligned8(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, len,
							     "0123456789abcdefg")));
			     void *ptr = nullptr;
			     uintptr_t h =
				 ObjSetAuxAttr(wrk, o.oc(), ref, OA_JSONDATA, len, nullptr, &ptr);
			     EXPECT_TRUE(Aligned8(ptr));
			     ObjRelAuxAttr(wrk, o.oc(), &h);
		     }
	     }},
	    {"a replaced attribute stays readable while the reference is held",
	     [](Object &o, struct worker *wrk, uintptr_t ref) {
		     ASSERT_NE(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 4, "old!"), nullptr);
		     // The length pointer may be null when the caller does not want the length.
		     const void *old = ObjGetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, nullptr);
		     ASSERT_NE(ObjSetAttr(wrk, o.oc(), ref, OA_CRYPTOPAD, 4, "new!"), nullptr);
		     EXPECT_EQ(memcmp(old, "old!", 4), 0);  // ASan: no use after free
	     }},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		Object o;
		Task t(ZCL_MET_BACKEND_RESPONSE);
		uintptr_t ref = ObjRefAttr(t.worker(), o.oc());
		ASSERT_NE(ref, 0u);
		// A failed ASSERT inside a row returns from the row's function only, so the reference is
		// still given back below.
		row.run(o, t.worker(), ref);
		ObjDerefAttr(t.worker(), o.oc(), &ref);
		EXPECT_EQ(ref, 0u);
		ExpectBalanced(o);
	}
	// The row that refuses the second write does not switch the setting off itself, and the
	// setting is shared with later tests.
	RefuseAttrWrites(0);
}

TEST(StoredObject, RestartMovesAttributesKeepsFlagsAndAlignment)
{
	Object o;
	Task t(ZCL_MET_DELIVER);
	struct worker *wrk = t.worker();
	o.SetAttr(OA_JSONDATA, "index", 5);
	o.SetAttrAt(OA_EXTRADATA, "prog", 4, 3);
	o.SetAttrRaw(OA_CORPIXDATA, nullptr, 0);
	o.SetFlag(OF_JSONPROC, true);
	o.SetCoreFlag(OC_F_HFP, true);
	uintptr_t ref = ObjRefAttr(wrk, o.oc());
	const void *before = ObjGetAttr(wrk, o.oc(), ref, OA_JSONDATA, nullptr);
	// The reference must go before the restart, which ends the process if one is held. From here
	// on, before is an address to compare, not one to read through.
	ObjDerefAttr(wrk, o.oc(), &ref);
	o.Restart();
	ref = ObjRefAttr(wrk, o.oc());
	ssize_t len = 0;
	const void *after = ObjGetAttr(wrk, o.oc(), ref, OA_JSONDATA, &len);
	// Attributes move in a restart, so a pointer cached from earlier must be fetched again under a
	// new reference.
	EXPECT_NE(after, before);
	EXPECT_TRUE(Aligned8(after));
	EXPECT_EQ(std::string(static_cast<const char *>(after), static_cast<size_t>(len)), "index");
	const void *prog = ObjGetAttr(wrk, o.oc(), ref, OA_EXTRADATA, &len);
	EXPECT_TRUE(Aligned8(prog));
	EXPECT_EQ(std::string(static_cast<const char *>(prog), static_cast<size_t>(len)), "prog");
	EXPECT_EQ(ObjGetAttr(wrk, o.oc(), ref, OA_CORPIXDATA, &len), nullptr);
	ObjDerefAttr(wrk, o.oc(), &ref);
	EXPECT_TRUE(ObjCheckFlag(wrk, o.oc(), OF_JSONPROC));
	// Compared for equality, so the restart may neither drop the flag nor add another.
	EXPECT_EQ(o.oc()->flags, OC_F_HFP);
	ExpectBalanced(o);
}

struct PackRow {
	const char *what;
	unsigned status;
	std::string reason;
	std::vector<std::string> lines;
	// The first byte is the length of the name with its colon, as in "\004Age:" further down.
	const char *name;      // length-prefixed
	const char *expected;  // NULL: no such header
};

TEST(StoredObject, PackedHeadTable)
{
	// The rows that matter most: "Hostname" stands before "Host", so a match on the first four
	// letters alone would wrongly give "a"; "ETag:" without a value gives an empty string, not
	// null; 65535 is the largest status that 16 bits hold.
	const PackRow rows[] = {
	    {"no lines", 204, "No Content", {}, H_ETag, nullptr},
	    {"repeated names give the first",
	     200,
	     "OK",
	     {"Set-Cookie: a=1", "Set-Cookie: b=2"},
	     H_Set_Cookie,
	     "a=1"},
	    {"empty reason", 200, "", {"ETag: \"x\""}, H_ETag, "\"x\""},
	    {"names compare without case, blanks skipped",
	     301,
	     "Moved",
	     {"content-TYPE: \t text/plain"},
	     H_Content_Type,
	     "text/plain"},
	    {"a longer name is another header", 200, "OK", {"Hostname: a", "Host: b"}, H_Host, "b"},
	    {"an empty value", 200, "OK", {"ETag:"}, H_ETag, ""},
	    {"the highest status", 65535, "Top", {"ETag: y"}, H_ETag, "y"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		Object o;
		o.SetHead(row.status, row.reason, row.lines);
		Task t(ZCL_MET_DELIVER);
		struct worker *wrk = t.worker();
		uintptr_t ref = ObjRefAttr(wrk, o.oc());
		EXPECT_EQ(HTTP_GetStatusPack(wrk, o.oc(), ref), row.status);
		const char *v = HTTP_GetHdrPack(wrk, o.oc(), ref, row.name);
		if (row.expected == nullptr)
			EXPECT_EQ(v, nullptr);
		else
			EXPECT_STREQ(v, row.expected);
		std::vector<std::string> seen;
		// A null cursor starts the iteration, and each call moves it to the next line until the
		// call returns 0. Repeated names are all visited, while the lookup above gives the first.
		const char *cursor = nullptr;
		while (HTTP_IterHdrPack(wrk, o.oc(), ref, &cursor))
			seen.emplace_back(cursor);
		EXPECT_EQ(seen, row.lines);
		// The texts after the counts: protocol, status, reason.
		ssize_t len = 0;
		// The line count is at offset 2 and the texts start at 4, each ended by a zero byte.
		// "HTTP/1.1" takes 9 bytes, so the status text is at 13, and for 204 the reason is at 14 +
		// 3 = 17.
		const char *p =
		    static_cast<const char *>(ObjGetAttr(wrk, o.oc(), ref, OA_HEADERS, &len));
		uint16_t count;
		// Copied out with memcpy, so the read does not depend on the alignment of p + 2.
		memcpy(&count, p + 2, 2);
		EXPECT_EQ(count, row.lines.size());
		EXPECT_STREQ(p + 4, "HTTP/1.1");
		EXPECT_STREQ(p + 13, std::to_string(row.status).c_str());
		EXPECT_STREQ(p + 14 + std::to_string(row.status).size(), row.reason.c_str());
		ObjDerefAttr(wrk, o.oc(), &ref);
		ExpectBalanced(o);
	}
}

TEST(StoredObject, AnObjectWithoutHeadHasNoStatusNorLines)
{
	Object o;
	Task t(ZCL_MET_DELIVER);
	uintptr_t ref = ObjRefAttr(t.worker(), o.oc());
	const char *cursor = nullptr;
	// Without a stored head the readers do not fail: the status is 0, the header null, and the
	// iteration ends at once.
	EXPECT_EQ(HTTP_GetStatusPack(t.worker(), o.oc(), ref), 0);
	EXPECT_EQ(HTTP_GetHdrPack(t.worker(), o.oc(), ref, H_ETag), nullptr);
	EXPECT_EQ(HTTP_IterHdrPack(t.worker(), o.oc(), ref, &cursor), 0);
	ObjDerefAttr(t.worker(), o.oc(), &ref);
}

TEST(StoredObject, HeadFromAHeaderSet)
{
	Task t(ZCL_MET_BACKEND_RESPONSE);
	t.beresp().Add("Server: origin");
	t.beresp().Add("Age: 3");
	Object o;
	// Here the lines come from the task's response headers instead of a list of strings.
	o.SetHead(200, "OK", t.beresp());
	uintptr_t ref = ObjRefAttr(t.worker(), o.oc());
	EXPECT_STREQ(HTTP_GetHdrPack(t.worker(), o.oc(), ref, "\004Age:"), "3");
	ObjDerefAttr(t.worker(), o.oc(), &ref);
}

// The body: pieces in order, the end marked on the last, errors and stops passed on.
struct Piece {
	unsigned flush;
	std::string text;
};

// Appends each piece with its flush flags. It returns 7 at the second piece if the first was
// "stop", which lets a table row test how a callee's stop is passed on.
int Collect(void *priv, unsigned flush, const void *ptr, ssize_t len)
{
	auto *pieces = static_cast<std::vector<Piece> *>(priv);
	pieces->push_back(
	    {flush, std::string(static_cast<const char *>(ptr), static_cast<size_t>(len))});
	return pieces->size() == 2 && pieces->front().text == "stop" ? 7 : 0;
}

TEST(StoredObject, BodyTable)
{
	struct Row {
		const char *what;
		std::vector<std::string> body;
		bool read_error;
		int result;
		std::vector<std::string> seen;
		// The stored length, whatever was delivered: the stopped row saw 5 bytes but has 4 + 1 + 1
		// = 6.
		ssize_t len;
	} rows[] = {
	    {"pieces in order", {"ab", "cd", "e"}, false, 0, {"ab", "cd", "e"}, 5},
	    {"a read error after the pieces", {"ab", "cd"}, true, -1, {"ab", "cd"}, 4},
	    {"the callee's stop is the result", {"stop", "x", "y"}, false, 7, {"stop", "x"}, 6},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		Object o;
		o.SetBody(row.body, row.read_error);
		Task t(ZCL_MET_BACKEND_FETCH);
		std::vector<Piece> pieces;
		EXPECT_EQ(ObjIterate(t.worker(), o.oc(), &pieces, Collect, 0), row.result);
		std::vector<std::string> seen;
		for (size_t i = 0; i < pieces.size(); i++) {
			seen.push_back(pieces[i].text);
			// Measured against the whole body, not the pieces seen. A stopped iteration therefore
			// carries no end mark, and neither does a body that ends in a read error.
			const bool last = i + 1 == row.body.size() && !row.read_error;
			EXPECT_EQ(pieces[i].flush, last ? OBJ_ITER_FLUSH | OBJ_ITER_END : 0u) << i;
		}
		EXPECT_EQ(seen, row.seen);
		EXPECT_EQ(ObjGetLen(t.worker(), o.oc()), row.len);
	}
}

TEST(StoredObject, AnEmptyBodyEndsAtOnceAndLastLRUIsAsSet)
{
	Object o;
	o.SetLastLRU(1234.5);
	Task t(ZCL_MET_BACKEND_FETCH);
	std::vector<Piece> pieces;
	EXPECT_EQ(ObjIterate(t.worker(), o.oc(), &pieces, Collect, 1), 0);
	// An empty body still calls the callee once, with no bytes, so that it learns of the end.
	ASSERT_EQ(pieces.size(), 1u);
	EXPECT_EQ(pieces[0].flush, OBJ_ITER_FLUSH | OBJ_ITER_END);
	EXPECT_EQ(ObjGetLen(t.worker(), o.oc()), 0);
	EXPECT_EQ(ObjGetLastLRU(o.oc()), 1234.5);
	o.SetLength(-1);  // damaged
	EXPECT_EQ(ObjGetLen(t.worker(), o.oc()), -1);
}

// The stale copy of 15 seconds' lifetimes: origin 1000, TTL 60, grace 120, keep 300,
// rearmed at 1090.
TEST(StoredObject, RearmCountsFromNowAndNaNKeeps)
{
	const double nan = std::nan("");
	struct Row {
		const char *what;
		double ttl, grace, keep;
		// Lifetimes are stored from the origin, so a new TTL includes the 90 seconds already gone:
		// 1090 + 30 - 1000 = 120, and a TTL of 0 becomes 90. Grace and keep are stored as given.
		float want_ttl, want_grace, want_keep;
	} rows[] = {
	    {"all three", 30, 60, 300, 120, 60, 300},
	    {"only grace", nan, 10, nan, 60, 10, 300},
	    {"nothing", nan, nan, nan, 60, 120, 300},
	    {"a TTL of 0 ends now", 0, nan, nan, 90, 120, 300},
	    {"zero grace and keep", 100, 0, 0, 190, 0, 0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		Object o;
		o.SetLifetimes(1000, 60, 120, 300);
		EXP_Rearm(o.oc(), 1090, row.ttl, row.grace, row.keep);
		EXPECT_EQ(o.oc()->ttl, row.want_ttl);
		EXPECT_EQ(o.oc()->grace, row.want_grace);
		EXPECT_EQ(o.oc()->keep, row.want_keep);
		EXPECT_EQ(o.oc()->t_origin, 1000);
		// For the first row 1000 + 120 + 60 + 300 = 1480.
		EXPECT_EQ(o.oc()->timer_when,
			  1000.0 + row.want_ttl + row.want_grace + row.want_keep);
		auto rearms = o.Rearms();
		ASSERT_EQ(rearms.size(), 1u);
		EXPECT_EQ(rearms[0].now, 1090);
		// The record holds the arguments of the call, so a NaN is still a NaN there even though
		// the object kept its old TTL.
		EXPECT_EQ(std::isnan(rearms[0].ttl), std::isnan(row.ttl));
	}
}

TEST(StoredObject, ObjectAndBusyStateReferencesBalance)
{
	Object o;
	Task t(ZCL_MET_BACKEND_RESPONSE);
	struct objcore *oc = o.oc();
	HSH_Ref(oc);
	HSH_Ref(oc);
	EXPECT_EQ(o.ObjectRefs(), 2);
	// The release clears the pointer it is given, so a copy is passed and oc stays usable.
	struct objcore *mine = oc;
	HSH_DerefObjCore(t.worker(), &mine);
	EXPECT_EQ(mine, nullptr);
	mine = oc;
	HSH_DerefObjCore(t.worker(), &mine);

	EXPECT_EQ(HSH_RefBoc(oc), nullptr);  // complete
	o.StartBusy();
	struct boc *boc = HSH_RefBoc(oc);
	ASSERT_NE(boc, nullptr);
	EXPECT_EQ(boc->magic, BOC_MAGIC);
	EXPECT_EQ(boc->state, BOS_REQ_DONE);
	o.SetBusyState(BOS_FINISHED);
	EXPECT_EQ(oc->boc, boc);  // held: not yet complete
	// The busy state is still there because of the reference held, but a finished object gives out
	// no new ones. The release below then removes it.
	EXPECT_EQ(HSH_RefBoc(oc), nullptr);
	HSH_DerefBoc(t.worker(), oc);
	EXPECT_EQ(oc->boc, nullptr);
	// Works without a busy state: a complete object is reported as finished at once.
	EXPECT_EQ(ObjWaitState(oc, BOS_FINISHED), BOS_FINISHED);
	ExpectBalanced(o);
}

TEST(StoredObject, AbandonFailsTheFetch)
{
	Object o;
	o.StartBusy();
	HSH_Abandon(o.oc());
	EXPECT_TRUE(o.abandoned());
	EXPECT_EQ(o.oc()->boc, nullptr);
	// The wait asks for BOS_FINISHED but returns BOS_FAILED, so callers have to look at the state
	// returned.
	EXPECT_EQ(ObjWaitState(o.oc(), BOS_FINISHED), BOS_FAILED);
}

TEST(StoredObject, StorageBackendsInTheOrderMade)
{
	// Passing null asks for the first backend. This holds only while no other Storage is alive in
	// the process.
	EXPECT_EQ(STV__iter(nullptr), nullptr);
	Storage a("malloc", "s0");
	// Held by pointer so that it can be destroyed before a, after which the iteration must end at
	// a.
	auto b = std::make_unique<Storage>("dux", "disk");
	std::vector<std::string> seen;
	for (const struct stevedore *s = STV__iter(nullptr); s != nullptr; s = STV__iter(s)) {
		EXPECT_EQ(s->magic, STEVEDORE_MAGIC);
		seen.push_back(std::string(s->name) + "/" + s->zcl_name);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"malloc/s0", "dux/disk"}));
	b.reset();
	EXPECT_EQ(STV__iter(a.stv()), nullptr);
}

TEST(StoredObject, AFetchHoldsTheStaleCopyAndCountsItsStorage)
{
	// Both objects are declared outside the inner scope, so they outlive the fetch and their
	// counts can be checked after it has given back its references.
	Object stale, fetched;
	stale.SetLifetimes(1000, 60, 0, 0);
	{
		Fetch f;
		f.SetStale(&fetched);
		f.SetStale(&stale);  // gives back the reference on the first
		EXPECT_EQ(fetched.AttrRefs(), 0);
		f.SetFetched(&fetched);
		struct busyobj *bo = f.busyobj();
		EXPECT_EQ(bo->stale_oc, stale.oc());
		EXPECT_NE(bo->stale_oaref, 0u);
		EXPECT_EQ(bo->fetch_objcore, fetched.oc());
		EXPECT_EQ(stale.AttrRefs(), 1);
		void *ptr = nullptr;
		// The reference passed is 0: the auxiliary write does not need an attribute reference. It
		// counts into the busyobj's counters, which StorageStats then shows.
		uintptr_t h = ObjSetAuxAttr(bo->wrk, fetched.oc(), 0, OA_CORPIXDATA, 12,
					    bo->storage_stats, &ptr);
		ObjRelAuxAttr(bo->wrk, fetched.oc(), &h);
		EXPECT_EQ(f.StorageStats().c_req, 1u);
		EXPECT_EQ(f.StorageStats().c_bytes, 12u);
	}
	ExpectBalanced(stale);
	ExpectBalanced(fetched);
}

// Misuse ends the process, as a broken invariant in the host would.
TEST(StoredObjectDeath, MisuseEndsTheProcess)
{
	struct Row {
		const char *what;
		std::function<void()> misuse;
		// Matched as a regular expression against what the dying child prints, hence the escaped
		// parentheses in the last row.
		const char *report;
	} rows[] = {
	    {"a reference released twice",
	     [] {
		     Object o;
		     Task t(ZCL_MET_DELIVER);
		     // The release sets ref to 0, so a second variable keeps the old value. Without it
		     // this row would repeat the next one, which passes 0.
		     uintptr_t ref = ObjRefAttr(t.worker(), o.oc()), copy = ref;
		     ObjDerefAttr(t.worker(), o.oc(), &ref);
		     ObjDerefAttr(t.worker(), o.oc(), &copy);
	     },
	     "a live attribute reference of this object"},
	    {"ObjDerefAttr of 0",
	     [] {
		     Object o;
		     Task t(ZCL_MET_DELIVER);
		     uintptr_t ref = 0;
		     ObjDerefAttr(t.worker(), o.oc(), &ref);
	     },
	     "a live attribute reference of this object"},
	    {"a read through a released reference",
	     [] {
		     Object o;
		     Task t(ZCL_MET_DELIVER);
		     uintptr_t ref = ObjRefAttr(t.worker(), o.oc()), copy = ref;
		     ObjDerefAttr(t.worker(), o.oc(), &ref);
		     ObjGetAttr(t.worker(), o.oc(), copy, OA_HEADERS, nullptr);
	     },
	     "a live attribute reference of this object"},
	    {"HSH_DerefObjCore below zero",
	     [] {
		     Object o;
		     Task t(ZCL_MET_DELIVER);
		     struct objcore *oc = o.oc();
		     // A new object has no counted reference of its own, so even the first release is one
		     // too many.
		     HSH_DerefObjCore(t.worker(), &oc);
	     },
	     "an object reference held"},
	    {"HSH_DerefBoc below zero",
	     [] {
		     Object o;
		     o.StartBusy();
		     Task t(ZCL_MET_DELIVER);
		     // StartBusy creates the busy state without a counted reference for the caller.
		     HSH_DerefBoc(t.worker(), o.oc());
	     },
	     "a busy-state reference held"},
	    {"Restart with a mapping held",
	     [] {
		     Object o;
		     o.SetAttr(OA_JSONDATA, "x", 1);
		     Task t(ZCL_MET_DELIVER);
		     ssize_t len;
		     const void *ptr;
		     // The handle is dropped on purpose, so the mapping is still open when Restart runs.
		     ObjGetAuxAttr(t.worker(), o.oc(), 0, OA_JSONDATA, &len, &ptr);
		     o.Restart();
	     },
	     "a restart with no reference or mapping held"},
	    {"Restart with a reference held",
	     [] {
		     Object o;
		     Task t(ZCL_MET_DELIVER);
		     ObjRefAttr(t.worker(), o.oc());
		     o.Restart();
	     },
	     "a restart with no reference or mapping held"},
	    {"a foreign object",
	     [] {
		     struct objcore foreign = {};
		     // The magic is right, so the refusal rests on the object not having been made by an
		     // Object.
		     foreign.magic = OBJCORE_MAGIC;
		     Task t(ZCL_MET_DELIVER);
		     ObjTryRefAttr(t.worker(), &foreign);
	     },
	     "an object of the test host"},
	    {"the length of an object still being fetched",
	     [] {
		     Object o;
		     o.StartBusy();
		     Task t(ZCL_MET_DELIVER);
		     ObjGetLen(t.worker(), o.oc());
	     },
	     "the length of a complete object"},
	    {"a packed head cut inside its texts",
	     [] {
		     Object o;
		     // Twelve bytes are the 4 before the texts and the 8 characters of "HTTP/1.1", without
		     // its terminator.
		     o.SetAttr(OA_HEADERS, "\310\0\0\0HTTP/1.1", 12);
		     Task t(ZCL_MET_DELIVER);
		     uintptr_t ref = ObjRefAttr(t.worker(), o.oc());
		     HTTP_GetStatusPack(t.worker(), o.oc(), ref);
	     },
	     "a packed head whose texts end inside it"},
	    {"a head of more lines than its count holds",
	     [] {
		     Object o;
		     // One line more than a 16-bit count can hold; 65535, the most that fit, are tested
		     // below.
		     o.SetHead(200, "OK", std::vector<std::string>(65536, "A: b"));
	     },
	     "lines.size\\(\\) <= 0xFFFF"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		EXPECT_DEATH(row.misuse(), row.report);
	}
}

TEST(StoredObject, AHeadOfTheMostLinesItsCountHolds)
{
	Object o;
	o.SetHead(200, "OK", std::vector<std::string>(65535, "A: b"));
	Task t(ZCL_MET_DELIVER);
	uintptr_t ref = ObjRefAttr(t.worker(), o.oc());
	EXPECT_STREQ(HTTP_GetHdrPack(t.worker(), o.oc(), ref, "\002A:"), "b");
	ObjDerefAttr(t.worker(), o.oc(), &ref);
}

}  // namespace
}  // namespace zt::host
