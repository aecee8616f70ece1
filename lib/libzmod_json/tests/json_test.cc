// The json module, loaded through the test host and called through its function table.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "load_check.h"
#include "zjson/ztl_json.h"
#include "zmod_json_if.h"
#include "zt_host.h"

namespace {

using zt::host::Module;
using zt::host::Object;
using zt::host::Task;

// Calls the json module the way a running task would and checks what it leaves behind. This
// accessor supplies the loaded module, Doc forwards each call through the module's function table
// with the task's context and slot, and Delivery adds an object that carries a stored index. A
// document has to be parsed into the slot before a query can answer from it; a later parse
// replaces it, and reset or the task's end drops it. Besides the returned values, the tests watch
// the recorded failures, the free workspace, the number of slots and the references held on the
// object's attribute.
const Module &Json()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_JSON, "json");
}

// The module's calls on one task and its PRIV_TASK slot.
struct Doc {
	// The module's address is the key for the slot, and the pointer is kept for the later calls.
	// Doc holds only a reference to the task, so it must not be used after the task is gone.
	explicit Doc(Task &task) : t(task), slot(task.Slot(&Json())) {}

	void parse(const char *text) { Json().Fn<td_json_parse>("parse")(t.ctx(), slot, text); }
	void parse_req_body()
	{
		Json().Fn<td_json_parse_req_body>("parse_req_body")(t.ctx(), slot);
	}
	void parse_resp_index()
	{
		Json().Fn<td_json_parse_resp_index>("parse_resp_index")(t.ctx(), slot);
	}
	void reset() { Json().Fn<td_json_reset>("reset")(t.ctx(), slot); }
	bool contains(const char *path)
	{
		return Json().Fn<td_json_contains>("contains")(t.ctx(), slot, path);
	}
	// `error` is the text handed back when the path finds nothing. With `json_string` false a
	// string comes back decoded and with markup characters as entities, so `<b>` reads
	// `&lt;b&gt;`; with true it comes back as quoted JSON text.
	const char *get(const char *path, const char *error = nullptr, bool json_string = false)
	{
		return Json().Fn<td_json_get>("get")(t.ctx(), slot, path, error, json_string);
	}
	long length(const char *element, bool given = true)
	{
		// The optional element travels with its own flag. When `given` is false the module
		// measures the root and disregards `element`, even if it points at text.
		struct zmod_length_arg a = {};
		a.valid_element = given;
		a.priv_task = slot;
		a.element = element;
		return Json().Fn<td_json_length>("length")(t.ctx(), &a);
	}
	bool valid() { return Json().Fn<td_json_is_valid>("is_valid")(t.ctx(), slot); }
	bool error() { return Json().Fn<td_json_is_error>("is_error")(t.ctx(), slot); }
	// is_object ... is_null: each through its own type, their argument records filled alike.
	template <typename F, typename A>
	bool is_kind(const std::string &which, const char *element, bool given)
	{
		A a = {};
		a.valid_element = given;
		a.priv_task = slot;
		a.element = element;
		// The name is put together at run time while F fixes the signature, so the two must belong
		// together; is() below keeps the pairs.
		return Json().Fn<F>("is_" + which)(t.ctx(), &a);
	}
	bool is(const std::string &which, const char *element, bool given = true)
	{
		if (which == "object")
			return is_kind<td_json_is_object, zmod_is_object_arg>(which, element,
									      given);
		if (which == "array")
			return is_kind<td_json_is_array, zmod_is_array_arg>(which, element, given);
		if (which == "string")
			return is_kind<td_json_is_string, zmod_is_string_arg>(which, element,
									      given);
		if (which == "number")
			return is_kind<td_json_is_number, zmod_is_number_arg>(which, element,
									      given);
		if (which == "true")
			return is_kind<td_json_is_true, zmod_is_true_arg>(which, element, given);
		if (which == "false")
			return is_kind<td_json_is_false, zmod_is_false_arg>(which, element, given);
		if (which == "null")
			return is_kind<td_json_is_null, zmod_is_null_arg>(which, element, given);
		// A misspelt kind fails the test here; the false below would otherwise pass for a real
		// answer.
		ADD_FAILURE() << "no function is_" << which;
		return false;
	}

	Task &t;
	// Open to the tests, which read `priv` and `free` directly to see whether a document is held.
	struct zmod_priv *slot;
};

// Takes no slot: the result depends on the value alone, so no document has to be parsed first.
const char *Stringify(Task &t, const char *value, bool quoted)
{
	return Json().Fn<td_json_stringify>("stringify")(t.ctx(), value, quoted);
}

// A stored index as the template module writes it.
std::string IndexOf(const char *text)
{
	// No result is checked on the way, so text that does not parse still yields an index of
	// whatever state it left; one test relies on that with `[1,`.
	ztl_json_object *o = ztl_json_object_alloc();
	ztl_json_parse_chunk(o, text, strlen(text));
	ztl_json_finish(o);
	// Copied by length, because the index is binary and need not end at a NUL, and before the
	// object it is taken from is freed.
	std::string out(reinterpret_cast<const char *>(ztl_json_index_get(o)),
			ztl_json_index_length(o));
	ztl_json_object_free(o);
	return out;
}

// A task delivering an object that carries `index` as its JSON attribute.
struct Delivery {
	// `misalign`: the attribute lies that many bytes past a 16-byte boundary.
	explicit Delivery(const std::string &index, unsigned ws_size = Task::kDefaultWorkspace,
			  size_t misalign = 0)
	    : t(ZCL_MET_DELIVER, ws_size), d(t)
	{
		o.SetAttrAt(OA_JSONDATA, index.data(), index.size(), misalign);
		// The flag decides whether the module looks at the attribute at all: without it
		// parse_resp_index leaves no document and reports no failure.
		o.SetFlag(OF_JSONPROC, true);
		t.SetObject(&o);
	}
	Object o;  // outlives the task
	Task t;
	// Built from `t`, so it has to stay declared after it: members are constructed in declaration
	// order and destroyed in reverse.
	Doc d;
};

// The root has eleven members, the number the length tests expect. It includes a number with
// leading zeros, a key that contains a dot and a string with an escaped quote; changing the text
// changes expectations in many tests.
const char kDoc[] =
    R"({"a": {"b": [10, 20]}, "num": -0.5e+3, "lead": 007, "s": "q\"uote", "t": true,)"
    R"( "f": false, "z": null, "e": [], "o": {}, "x.y": 1, "lt": "<b>"})";

TEST(JsonModule, LoadsWithEverySymbolBoundNow)
{
	// This handle is opened apart from the shared instance and closed at once; the checks after it
	// use Json().
	void *h = zt::testing::LoadNow(ZT_MODULE_JSON);
	ASSERT_NE(h, nullptr);
	dlclose(h);
	EXPECT_EQ(Json().event(), nullptr);
	// The vectors are compared in order, so adding, renaming or reordering a function in the table
	// shows up here.
	EXPECT_EQ(Json().Members(),
		  (std::vector<std::string>{
		      "parse", "parse_req_body", "parse_resp_index", "contains", "get", "length",
		      "is_valid", "is_error", "is_object", "is_array", "is_string", "is_number",
		      "is_true", "is_false", "is_null", "stringify", "reset"}));
	EXPECT_EQ(Json().Restriction("parse_req_body"), ZCL_MET_RECV);
	EXPECT_EQ(Json().Restriction("parse_resp_index"), ZCL_MET_DELIVER);
	// Zero means callable from any subroutine, in contrast to the two parsers above that are each
	// tied to one.
	EXPECT_EQ(Json().Restriction("get"), 0u);
}

TEST(JsonModule, GetReturnsTokensAsText)
{
	struct Case {
		const char *path;
		const char *error;
		bool json_string;
		const char *expect;  // nullptr: the unset string
	};
	// Containers are written out anew without the source's spaces, so `[10, 20]` gives `[10,20]`,
	// while numbers keep their spelling, as in `007` and `-0.5e+3`. The fallback comes back for a
	// missing member, for an index applied to an object (`a[0]`), and for an empty or null path.
	const Case cases[] = {
	    {"a.b[1]", nullptr, false, "20"},
	    {"a.b", nullptr, false, "[10,20]"},
	    {"a", nullptr, false, R"({"b":[10,20]})"},
	    {"num", nullptr, false, "-0.5e+3"},
	    {"lead", nullptr, false, "007"},
	    {"s", nullptr, false, R"(q"uote)"},
	    {"s", nullptr, true, R"("q\"uote")"},
	    {"t", nullptr, true, "true"},
	    {"f", nullptr, false, "false"},
	    {"z", nullptr, false, "null"},
	    {"e", nullptr, false, "[]"},
	    {"o", nullptr, false, "{}"},
	    {"x.y", nullptr, false, "1"},
	    {"lt", nullptr, true, R"("<b>")"},
	    {"missing", "dflt", false, "dflt"},
	    {"missing", nullptr, false, nullptr},
	    {"a[0]", "none", false, "none"},
	    {"", "empty", false, "empty"},
	    {nullptr, "unset", false, "unset"},
	};
	Task t(ZCL_MET_RECV);
	Doc d(t);
	d.parse(kDoc);
	ASSERT_TRUE(d.valid());
	for (const Case &c : cases) {
		const char *got = d.get(c.path, c.error, c.json_string);
		// A null result is the unset string, which must stay distinct from an empty one.
		if (c.expect == nullptr)
			EXPECT_EQ(got, nullptr) << c.path;
		else
			EXPECT_STREQ(got, c.expect) << (c.path ? c.path : "(unset)");
	}
	// A path that finds nothing is an ordinary answer and must not fail the task.
	EXPECT_FALSE(t.failed());
}

TEST(JsonModule, LengthTypesAndContains)
{
	struct Case {
		const char *element;
		bool given;
		long length;
		const char *type;  // the one is_* that holds, nullptr for none
	};
	// Length counts the elements of an array or the members of an object, so `a` gives 1 and `a.b`
	// gives 2. Scalars, empty containers and missing paths all give 0, which is why the type is
	// checked as well.
	const Case cases[] = {
	    {nullptr, false, 11, "object"},   {"", true, 11, "object"},
	    {"ignored", false, 11, "object"}, {"a", true, 1, "object"},
	    {"a.b", true, 2, "array"},        {"a.b[0]", true, 0, "number"},
	    {"s", true, 0, "string"},         {"t", true, 0, "true"},
	    {"f", true, 0, "false"},          {"z", true, 0, "null"},
	    {"e", true, 0, "array"},          {"o", true, 0, "object"},
	    {"missing", true, 0, nullptr},
	};
	// Each element is asked about every one of these kinds, so a second predicate that wrongly
	// holds is caught too.
	const char *types[] = {"object", "array", "string", "number", "true", "false", "null"};
	Task t(ZCL_MET_RECV);
	Doc d(t);
	d.parse(kDoc);
	for (const Case &c : cases) {
		// Building a std::string from a null pointer is undefined, hence the substitute text.
		const std::string where = c.element ? c.element : "(unset)";
		EXPECT_EQ(d.length(c.element, c.given), c.length) << where;
		for (const char *type : types)
			EXPECT_EQ(d.is(type, c.element, c.given),
				  c.type != nullptr && strcmp(c.type, type) == 0)
			    << where << " is_" << type;
	}
	EXPECT_TRUE(d.contains("a.b[1]"));
	// Presence is what counts: a member whose value is null is still contained.
	EXPECT_TRUE(d.contains("z"));
	// The array has two elements, so index 1 is the last and index 2 is one past it.
	EXPECT_FALSE(d.contains("a.b[2]"));
	// For length and is_* an empty path means the root; for contains, as for get, it matches
	// nothing.
	EXPECT_FALSE(d.contains(""));
	EXPECT_FALSE(d.contains(nullptr));

	// The new text replaces the old document, and its root is a bare number: there is nothing to
	// count and no member to find.
	d.parse("5");
	EXPECT_EQ(d.length(nullptr, false), 0);
	EXPECT_TRUE(d.is("number", nullptr, false));
	EXPECT_FALSE(d.contains("a"));
}

TEST(JsonModule, WithoutADocumentEveryQueryIsNeutral)
{
	Task t(ZCL_MET_RECV);
	Doc d(t);
	// The state without a document: is_valid and is_error are opposites, and the other queries
	// return their fallback, zero or false. `why` names the step that led here.
	auto neutral = [&](const char *why) {
		EXPECT_FALSE(d.valid()) << why;
		EXPECT_TRUE(d.error()) << why;
		EXPECT_STREQ(d.get("a", "dflt"), "dflt") << why;
		EXPECT_EQ(d.length(nullptr, false), 0) << why;
		EXPECT_FALSE(d.contains("a")) << why;
		EXPECT_FALSE(d.is("object", nullptr, false)) << why;
	};
	neutral("nothing parsed");
	d.parse("{\"a\":1}");
	EXPECT_TRUE(d.valid());
	d.parse("");
	neutral("empty text");
	d.parse("{\"a\":1}");
	d.parse(nullptr);
	neutral("unset text");
	for (const char *bad : {"{", "[1,]", "{\"a\":1} x", "\"open"}) {
		// A good document goes in first, so that neutral answers afterwards prove the bad text
		// dropped it and did not merely leave an empty slot empty.
		d.parse("{\"a\":1}");
		d.parse(bad);
		neutral(bad);
	}
	d.parse("{\"a\":1}");
	d.reset();
	neutral("reset");
	// Text that does not parse is reported through is_valid and is_error only; the task carries
	// on.
	EXPECT_FALSE(t.failed());
	// Both fields have to be cleared: the task's end must find neither a document nor a function
	// to free one.
	EXPECT_EQ(d.slot->priv, nullptr);
	EXPECT_EQ(d.slot->free, nullptr);
}

TEST(JsonModule, DocumentIsFreedAtTaskEnd)
{
	Task t(ZCL_MET_RECV);
	Doc d(t);
	d.parse(kDoc);
	ASSERT_NE(d.slot->priv, nullptr);
	// The free function has to be set along with the document, since it is what lets the task
	// release it at its end.
	ASSERT_NE(d.slot->free, nullptr);
	t.End();  // a document left behind would be a leak under ASan
	EXPECT_EQ(d.slot->priv, nullptr);
}

TEST(JsonModule, ParseReqBodyReadsTheCachedBody)
{
	Task t(ZCL_MET_RECV);
	Doc d(t);
	// The pieces break inside the array and inside the key `b`, so the parser has to carry its
	// state from one piece to the next.
	t.SetBody({"{\"a\": [1,", " 2], \"b", "\": \"x\"}"});
	d.parse_req_body();
	EXPECT_TRUE(d.valid());
	EXPECT_STREQ(d.get("a[1]"), "2");
	EXPECT_STREQ(d.get("b"), "x");

	t.SetBody({"{\"a\": "});
	d.parse_req_body();
	EXPECT_FALSE(d.valid()) << "an incomplete body leaves no document";

	// The text is complete JSON, so only the failing read can explain the missing document.
	t.SetBody({"[1]"});
	t.SetBodyReadError(true);
	d.parse_req_body();
	EXPECT_FALSE(d.valid()) << "a failed read leaves no document";
	EXPECT_FALSE(t.failed());
}

TEST(JsonModule, UncachedBodyIsLoggedNotFailed)
{
	Task t(ZCL_MET_RECV);
	Doc d(t);
	// Gives the slot a document, so that the last check can tell a dropped one from none at all.
	d.parse("[1]");
	t.SetBody({"[1]"}, REQ_BODY_WITH_LEN);
	d.parse_req_body();
	EXPECT_FALSE(t.failed());
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Error),
		  std::vector<std::string>{"json.parse_req_body(): unbuffered req.body"});
	EXPECT_FALSE(d.valid()) << "the previous document is dropped first";
}

TEST(JsonModule, ParsersFailOutsideTheirSubroutineAndKeepTheDocument)
{
	struct Case {
		unsigned method;
		bool req_body;
		const char *message;
	};
	// The subroutine is checked before the slot is touched, so the wrong one fails the task but
	// leaves the earlier document readable. That differs from an unbuffered body, which drops the
	// document and only logs.
	const Case cases[] = {
	    {ZCL_MET_DELIVER, true, "JSON.parse_req_body must be called in zcl_recv"},
	    {ZCL_MET_BACKEND_RESPONSE, true, "JSON.parse_req_body must be called in zcl_recv"},
	    {ZCL_MET_RECV, false, "JSON.parse_resp_index must be called in zcl_deliver"},
	    {ZCL_MET_INIT, false, "JSON.parse_resp_index must be called in zcl_deliver"},
	};
	for (const Case &c : cases) {
		Task t(c.method);
		Doc d(t);
		d.parse("[1]");
		if (c.req_body)
			d.parse_req_body();
		else
			d.parse_resp_index();
		EXPECT_TRUE(t.failed());
		EXPECT_EQ(t.failures(), std::vector<std::string>{c.message});
		EXPECT_TRUE(d.valid()) << c.message;
	}
}

TEST(JsonModule, StoredIndexIsReadBack)
{
	const std::string index = IndexOf(kDoc);
	Delivery x(index);
	Object &o = x.o;
	Task &t = x.t;
	Doc &d = x.d;
	d.parse("[1]");
	const unsigned free_before = t.WsFree();
	d.parse_resp_index();
	EXPECT_FALSE(t.failed());
	ASSERT_TRUE(d.valid());
	EXPECT_STREQ(d.get("a.b[0]"), "10");
	EXPECT_EQ(d.length(nullptr, false), 11);
	EXPECT_EQ(t.SlotCount(), 1u) << "a copy that fits stays on the workspace";
	// An upper bound and not an equality, because the get() above has put its own text on the
	// workspace as well.
	EXPECT_LE(t.WsFree(), free_before - index.size());
	// The attribute is taken once and already released here, while the document goes on working
	// from the copy.
	EXPECT_EQ(o.AuxTaken(), 1);
	EXPECT_EQ(o.AuxRefs(), 0);
}

// The index is read in place wherever it lies: an attribute at any address, a copy at a
// workspace front that an earlier get() left anywhere. The workspace it keeps is exactly
// the index, so what the task puts on the workspace afterwards leaves it intact.
TEST(JsonModule, StoredIndexIsReadBackAtAnyAddress)
{
	const std::string index = IndexOf(kDoc);
	for (size_t attr_misalign = 0; attr_misalign < 8; attr_misalign++) {
		for (size_t front_misalign = 0; front_misalign < 8; front_misalign++) {
			SCOPED_TRACE(testing::Message() << "attribute +" << attr_misalign
							<< ", workspace front +" << front_misalign);
			Delivery x(index, Task::kDefaultWorkspace, attr_misalign);
			Task &t = x.t;
			Doc &d = x.d;
			// get() keeps the text and its terminator on the workspace
			const size_t front = reinterpret_cast<uintptr_t>(WS_Front(t.ws())) % 8;
			// get() uses n + 1 bytes, so n is chosen to move the front to the wanted remainder.
			// With the front at 3 and 5 wanted, (5 + 15 - 3) % 8 is 1 and n is 9; ten bytes on, 13
			// % 8 is 5. Adding 15 keeps the unsigned subtraction from wrapping, and the leading 8
			// keeps the text from being empty.
			const std::string text(8 + (front_misalign + 15 - front) % 8, 'x');
			d.parse(("[\"" + text + "\"]").c_str());
			ASSERT_STREQ(d.get("[0]"), text.c_str());
			// Stops the round if the front did not land as computed, since the case would then
			// test another alignment than its trace says.
			ASSERT_EQ(reinterpret_cast<uintptr_t>(WS_Front(t.ws())) % 8,
				  front_misalign);
			// Taken after the filler text is stored, so the difference below is the index alone.
			const unsigned free_before = t.WsFree();
			d.parse_resp_index();
			EXPECT_FALSE(t.failed());
			ASSERT_TRUE(d.valid());
			EXPECT_EQ(free_before - t.WsFree(), index.size())
			    << "keeps exactly the index";
			// more workspace use before the index is read again
			EXPECT_STREQ(Stringify(t, "filler \"quoted\"", true),
				     "\"filler \\\"quoted\\\"\"");
			EXPECT_STREQ(d.get("a.b[1]"), "20");
			EXPECT_STREQ(d.get("s"), "q\"uote");
			EXPECT_STREQ(d.get("lt"), "&lt;b&gt;");
			EXPECT_STREQ(d.get("num"), "-0.5e+3");
			EXPECT_EQ(d.length(nullptr, false), 11);
			EXPECT_EQ(x.o.AuxRefs(), 0);
		}
	}
}

TEST(JsonModule, LargeStoredIndexIsCopiedToTheHeapAndFreedAtTaskEnd)
{
	const std::string index = IndexOf(kDoc);
	Delivery x(index, 4096);
	Object &o = x.o;
	Task &t = x.t;
	Doc &d = x.d;
	// 70 % of the free workspace is then just not more than the index.
	t.WsLeave(static_cast<unsigned>(index.size() * 10 / 7));
	const unsigned free_before = t.WsFree();
	d.parse_resp_index();
	EXPECT_FALSE(t.failed());
	ASSERT_TRUE(d.valid());
	EXPECT_STREQ(d.get("lead"), "007");
	// One slot holds the document and the second owns the copied bytes, which the document reads
	// and so must not outlive.
	EXPECT_EQ(t.SlotCount(), 2u) << "the heap copy is kept in a task slot";
	EXPECT_LT(free_before - t.WsFree(), index.size()) << "the copy is not on the workspace";
	EXPECT_EQ(o.AuxRefs(), 0);
	t.End();  // frees the document, then the copy; ASan reports either one left over
}

TEST(JsonModule, StoredIndexStaysOnTheWorkspaceOnlyBelowSeventyPercentOfIt)
{
	const std::string index = IndexOf(kDoc);
	const unsigned size = static_cast<unsigned>(index.size());
	// The least free space whose 70 %, truncated, exceeds the index; one byte less keeps
	// it at exactly the index's length, which is not enough.
	const unsigned least = (10 * (size + 1) + 6) / 7;
	// A product that is exactly whole may land just below it in floating point.
	const unsigned enough = 7 * least % 10 == 0 ? least + 1 : least;
	// For an index of 100 bytes `least` is 1016 / 7 = 145: 70 % of 145 truncates to 101, which
	// exceeds 100, while 144 gives exactly 100 and goes to the heap. For 97 bytes `least` is 140,
	// whose 70 % is exactly 98 and could come out as 97 in floating point, so 141 is used.
	const struct {
		unsigned left;
		size_t slots;  // 1: the copy is on the workspace, 2: on the heap in its own slot
	} cases[] = {{least - 1, 2}, {enough, 1}};
	for (const auto &c : cases) {
		// Larger than either value of `left`, so WsLeave has something to take away.
		Delivery x(index, 4 * size + 1024);
		x.t.WsLeave(c.left);
		x.d.parse_resp_index();
		EXPECT_FALSE(x.t.failed()) << c.left;
		ASSERT_TRUE(x.d.valid()) << c.left;
		EXPECT_STREQ(x.d.get("a.b[1]"), "20") << c.left;
		EXPECT_EQ(x.t.SlotCount(), c.slots) << c.left << " bytes free, index " << size;
		EXPECT_EQ(x.o.AuxRefs(), 0) << c.left;
	}
}

TEST(JsonModule, NoSlotForTheHeapCopyFailsAndReleasesTheAttribute)
{
	Delivery x(IndexOf(kDoc), 4096);
	Object &o = x.o;
	Task &t = x.t;
	Doc &d = x.d;
	t.WsLeave(16);  // too little for another slot
	// 70 % of 16 bytes is 11, so the index is sent to the heap, and the slot that should own that
	// copy no longer fits.
	d.parse_resp_index();
	EXPECT_EQ(t.failures(), std::vector<std::string>{"json.parse_resp_index: out of WS"});
	EXPECT_FALSE(d.valid());
	EXPECT_EQ(o.AuxTaken(), 1);
	EXPECT_EQ(o.AuxRefs(), 0) << "the attribute is released on the failure path too";
}

TEST(JsonModule, ObjectWithoutAUsableIndexHasNoDocument)
{
	// Has the form of an index but records a parse that did not succeed, so it must not become a
	// document.
	const std::string failed_parse = IndexOf("[1,");
	const char garbage[24] = "not an index at all....";
	// Provides a real address to go with a length of zero.
	static const char bytes[16] = {};
	struct Case {
		const char *what;
		bool flag;
		const void *ptr;
		ssize_t len;
		// False means the object has no such attribute, which is not the same as an attribute
		// whose address is null.
		bool present;
		const char *failure;  // nullptr: none
	};
	// Only a flag that promises a missing attribute fails the task. Null bytes, a zero length, an
	// address without a length or the other way round, and unusable contents just leave no
	// document.
	const Case cases[] = {
	    {"no JSON flag", false, garbage, sizeof garbage, true, nullptr},
	    {"flag without attribute", true, nullptr, 0, false, "JSON: Failed to read aux attr"},
	    {"attribute without bytes", true, nullptr, 0, true, nullptr},
	    {"attribute of length 0", true, bytes, 0, true, nullptr},
	    {"address without length", true, nullptr, 48, true, nullptr},
	    {"bytes that are no index", true, garbage, sizeof garbage, true, nullptr},
	    {"index of a failed parse", true, failed_parse.data(),
	     static_cast<ssize_t>(failed_parse.size()), true, nullptr},
	};
	for (const Case &c : cases) {
		// Declared before the task so that it is destroyed after it.
		Object o;
		if (c.present)
			o.SetAttrRaw(OA_JSONDATA, c.ptr, c.len);
		o.SetFlag(OF_JSONPROC, c.flag);
		Task t(ZCL_MET_DELIVER);
		t.SetObject(&o);
		Doc d(t);
		d.parse("[1]");
		d.parse_resp_index();
		EXPECT_FALSE(d.valid()) << c.what;
		if (c.failure)
			EXPECT_EQ(t.failures(), std::vector<std::string>{c.failure}) << c.what;
		else
			EXPECT_FALSE(t.failed()) << c.what;
		// Whatever way the parser leaves, a reference it took must have been given back.
		EXPECT_EQ(o.AuxRefs(), 0) << c.what;
	}
}

TEST(JsonModule, GetFailsWhenTheWorkspaceIsExhausted)
{
	Task t(ZCL_MET_RECV, 1024);
	Doc d(t);
	d.parse(kDoc);
	// Cut down only after parsing, so that get() is the call that runs short.
	t.WsLeave(1);
	EXPECT_STREQ(d.get("a", "dflt"), "dflt");
	EXPECT_EQ(t.failures(), std::vector<std::string>{"No workspace for JSON"});

	Task u(ZCL_MET_RECV, 1024);
	Doc e(u);
	e.parse(kDoc);
	// The text of `a` is `{"b":[10,20]}`, 13 characters and a terminator, so 14 bytes are needed
	// and 8 are there.
	u.WsLeave(8);
	EXPECT_STREQ(e.get("a", "dflt"), "dflt");
	EXPECT_EQ(u.failures(), std::vector<std::string>{"No workspace for JSON"});
	EXPECT_EQ(u.WsFree(), 8u) << "nothing is kept of text that did not fit";
	// `true` takes 5 of the 8 bytes, and the failure already recorded does not stop later calls
	// from answering.
	EXPECT_STREQ(e.get("t", "dflt"), "true") << "a text that fits still does";
}

// A text of n bytes needs n + 1 bytes of workspace, and the fixed buffer at least 2.
TEST(JsonModule, GetAtTheWorkspaceBoundAndOnePast)
{
	const struct {
		unsigned left;
		const char *path;
		const char *expect;
	} cases[] = {
	    {2, "x.y", "1"},
	    {1, "x.y", nullptr},
	    {5, "t", "true"},
	    {4, "t", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + " with " + std::to_string(c.left));
		Task t(ZCL_MET_RECV, 1024);
		Doc d(t);
		d.parse(kDoc);
		t.WsLeave(c.left);
		if (c.expect != nullptr) {
			EXPECT_STREQ(d.get(c.path, "dflt"), c.expect);
			EXPECT_FALSE(t.failed());
			// The text and its terminator use up exactly what was left.
			EXPECT_EQ(t.WsFree(), 0u);
		} else {
			EXPECT_STREQ(d.get(c.path, "dflt"), "dflt");
			EXPECT_EQ(t.failures(), std::vector<std::string>{"No workspace for JSON"});
			// A text that does not fit must give back whatever it reserved, down to the last byte.
			EXPECT_EQ(t.WsFree(), c.left);
		}
	}
}

TEST(JsonModule, StringifyEscapes)
{
	struct Case {
		const char *value;
		bool quoted;
		const char *expect;
	};
	// The flag only adds the outer quotes; the escapes are the same either way. A null value is
	// treated like an empty one, and the result is then an empty text, not null.
	const Case cases[] = {
	    {"a\"b\nc", true, R"("a\"b\nc")"},
	    {"a\"b\nc", false, R"(a\"b\nc)"},
	    {"back\\slash\t", true, R"("back\\slash\t")"},
	    {"plain", false, "plain"},
	    {"", true, "\"\""},
	    {nullptr, true, "\"\""},
	    {nullptr, false, ""},
	};
	Task t(ZCL_MET_DELIVER);
	for (const Case &c : cases)
		EXPECT_STREQ(Stringify(t, c.value, c.quoted), c.expect)
		    << (c.value ? c.value : "(unset)");
	EXPECT_FALSE(t.failed());
}

TEST(JsonModule, StringifyNeedsTwiceTheLengthAndThreeBytes)
{
	Task t(ZCL_MET_DELIVER, 1024);
	t.WsLeave(22);
	// Ten characters require 2 * 10 + 3 = 23 bytes before any escaping starts, although this
	// result would take only 13 with its terminator. One byte less fails the task, returns an
	// empty text and leaves the workspace as it was.
	EXPECT_STREQ(Stringify(t, "0123456789", true), "");
	EXPECT_EQ(t.failures(), std::vector<std::string>{"No workspace for JSON"});
	EXPECT_EQ(t.WsFree(), 22u);

	Task u(ZCL_MET_DELIVER, 1024);
	u.WsLeave(23);
	EXPECT_STREQ(Stringify(u, "0123456789", true), "\"0123456789\"");
	EXPECT_FALSE(u.failed());
}

TEST(JsonModule, StringifyNeverCutsAnEscapedText)
{
	// Control bytes may escape to more than two bytes each: the text is either whole or
	// the task fails, never cut short.
	const char value[] = "\x01\x02\x03\x04";
	Task big(ZCL_MET_DELIVER);
	// Made with ample workspace, this is the full text against which the tight runs are compared.
	const std::string whole = Stringify(big, value, true);
	// Runs from the smallest size that passes the up-front requirement, 11 bytes for four
	// characters, to room for the whole text and its terminator. If the four bytes escape to six
	// characters each, the text is 26 long and the loop covers 11 to 27.
	for (unsigned left = 2 * 4 + 3; left < whole.size() + 2; left++) {
		Task t(ZCL_MET_DELIVER, 1024);
		t.WsLeave(left);
		// Building the std::string needs a pointer that is not null, so a failing call has to
		// return an empty text.
		const std::string got = Stringify(t, value, true);
		if (t.failed())
			EXPECT_EQ(got, "") << left;
		else
			EXPECT_EQ(got, whole) << left;
	}
}

using JsonModuleDeathTest = ::testing::Test;

// Each statement runs in a child process, so the damage it does to a context or request does not
// reach the other tests. The expected text is a regular expression matched against what the child
// prints on stderr, hence the escaped parentheses.
TEST(JsonModuleDeathTest, BrokenCallsEndTheProcess)
{
	EXPECT_DEATH(Json().Fn<td_json_parse>("parse")(nullptr, nullptr, "[1]"),
		     "\\(ctx\\) != NULL");
	// The zeroed context is not null, so it gets past the null check and is stopped by its magic.
	EXPECT_DEATH(
	    {
		    struct zrt_ctx fake = {};
		    struct zmod_priv slot = {};
		    Json().Fn<td_json_reset>("reset")(&fake, &slot);
	    },
	    "\\(ctx\\)->magic == 0x6BB8F0DB");
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_RECV);
		    Json().Fn<td_json_is_valid>("is_valid")(t.ctx(), nullptr);
	    },
	    "\\(slot\\) != 0");
	// The buffer is aligned and as large as the real object, so reading its magic is well defined
	// and only the value is wrong.
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_RECV);
		    alignas(8) static char junk[sizeof(ztl_json_object)] = {};
		    struct zmod_priv slot = {};
		    slot.priv = junk;
		    Json().Fn<td_json_get>("get")(t.ctx(), &slot, "a", nullptr, 0);
	    },
	    "\\(\\(json\\)\\)->magic == \\(0xC3EA6202\\)");
	// The task is in the receive subroutine, so the check for the right subroutine passes and the
	// missing request is what ends the process.
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_RECV);
		    struct zmod_priv slot = {};
		    const_cast<struct zrt_ctx *>(t.ctx())->req = nullptr;
		    Json().Fn<td_json_parse_req_body>("parse_req_body")(t.ctx(), &slot);
	    },
	    "\\(req\\) != NULL");
	// The request is present but its magic is cleared; the deliver subroutine again lets the call
	// get as far as that check.
	EXPECT_DEATH(
	    {
		    Task t(ZCL_MET_DELIVER);
		    struct zmod_priv slot = {};
		    t.request()->magic = 0;
		    Json().Fn<td_json_parse_resp_index>("parse_resp_index")(t.ctx(), &slot);
	    },
	    "\\(req\\)->magic == 0x2751AAA1");
}

}  // namespace
