// The slicer module: the state it leaves for the host, when it marks the object
// sliced, the read-ahead slot, and the questions about slicing.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "host/busyobj.h"
#include "host/obj.h"
#include "host/params.h"
#include "host/zcl_types.h"
#include "host/zrt.h"
#include "host/zsf.h"
#include "host/zsl.h"
#include "zmod_slicer_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Object;
using zt::host::Task;
using Texts = std::vector<std::string>;

const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_SLICER, "slicer");
}

// `m` is declared first because the initialisers below use it, and members are initialised in
// declaration order. `get` and `head` are looked up in the module, so enable() receives the
// module's own enum values.
struct Fn {
	const Module &m = Mod();
	td_slicer_enable *enable = m.Fn<td_slicer_enable>("enable");
	td_slicer_read_ahead *read_ahead = m.Fn<td_slicer_read_ahead>("read_ahead");
	td_slicer_failed *failed = m.Fn<td_slicer_failed>("failed");
	td_slicer_is_top *is_top = m.Fn<td_slicer_is_top>("is_top");
	td_slicer_is_sub *is_sub = m.Fn<td_slicer_is_sub>("is_sub");
	ZCL_ENUM get = m.Enum("GET");
	ZCL_ENUM head = m.Enum("HEAD");
};

// A fetch for a client request without a body, fetching `fetched_`.
struct Sliceable {
	// `fetched` and `client` stand before `fetch`, which is given the address of both: members are
	// destroyed in reverse order, so the fetch goes while they still exist.
	Object fetched;
	Task client{ZCL_MET_MISS};
	std::unique_ptr<Fetch> fetch;
	explicit Sliceable(unsigned method = ZCL_MET_BACKEND_FETCH)
	{
		fetch = std::make_unique<Fetch>(method, &client);
		fetch->SetFetched(&fetched);
	}
	ZRT_CTX ctx() const { return fetch->ctx(); }
	// Looks the state up under ZSF_priv_id with the busyobj and no request. Null means that
	// enable() left no slot, which the refusal tests check for.
	const struct zsf_priv *State() const
	{
		struct zmod_priv *slot = ZCL_TaskPrivLookup(nullptr, fetch->busyobj(), ZSF_priv_id);
		return slot ? static_cast<const struct zsf_priv *>(slot->priv) : nullptr;
	}
	bool Sliced() const { return (fetched.oc()->flags & OC_F_SLICED) != 0; }
	Texts Logs() const { return fetch->LogTexts(SLT_ZCL_Log); }
};

// In zcl_backend_fetch the object is marked at once, without a response to compare with. The size
// is cut to a whole number, so 1000.9 gives a seg_len of 1000, and `get` is 1 for GET and 0 for
// HEAD.
TEST(SlicerEnable, EarlyLeavesTheStateAndMarksTheObject)
{
	Fn fn;
	struct {
		ZCL_ENUM method;
		double size;
		uint32_t get;
		int64_t seg_len;
	} rows[] = {
	    {fn.head, 5242880, 0, 5242880},
	    {fn.get, 1, 1, 1},
	    {fn.get, 1000.9, 1, 1000},
	    {fn.head, 9223372036854774784.0, 0, 9223372036854774784},  // the last double below 2^63
	};
	for (const auto &row : rows) {
		Sliceable s;
		EXPECT_TRUE(fn.enable(s.ctx(), row.size, row.method)) << row.size;
		const struct zsf_priv *zp = s.State();
		// An ASSERT, because the checks below read through zp.
		ASSERT_NE(zp, nullptr);
		EXPECT_EQ(zp->magic, ZSF_PRIV_MAGIC);
		EXPECT_EQ(zp->get, row.get);
		EXPECT_EQ(zp->seg_len, row.seg_len);
		EXPECT_EQ(zp->failed | zp->late, 0u);
		EXPECT_TRUE(s.Sliced());
		EXPECT_FALSE(s.fetch->failed());
	}
}

// The message shows the size after its conversion to 64 bits: 0.5 becomes 0, NaN reads as 0, and
// values out of range stop at the nearest end. 2^63 is one past the largest int64_t and so is
// reported as 9223372036854775807.
TEST(SlicerEnable, IllegalSizesFail)
{
	Fn fn;
	struct {
		double size;
		const char *failure;
	} rows[] = {
	    {0, "slicer: Illegal size value (0)"},
	    {0.5, "slicer: Illegal size value (0)"},
	    {-1, "slicer: Illegal size value (-1)"},
	    {NAN, "slicer: Illegal size value (0)"},
	    {INFINITY, "slicer: Illegal size value (9223372036854775807)"},
	    {9223372036854775808.0, "slicer: Illegal size value (9223372036854775807)"},
	    {-1e300, "slicer: Illegal size value (-9223372036854775808)"},
	};
	for (const auto &row : rows) {
		Sliceable s;
		EXPECT_FALSE(fn.enable(s.ctx(), row.size, fn.head));
		EXPECT_EQ(s.fetch->failures(), Texts{row.failure});
		// An illegal size is refused before a slot exists, unlike a failed verification, which
		// leaves a state with `failed` set.
		EXPECT_EQ(s.State(), nullptr);
		EXPECT_FALSE(s.Sliced());
	}
}

// Late, the response decides: stored whole when it fits one segment and its excess.
TEST(SlicerEnable, LateAgainstTheContentLength)
{
	Fn fn;
	// The limit is the size plus size times ratio, cut to a whole number. 1000 at 0.5 gives 1500,
	// so 1500 is stored whole and 1501 is sliced; 1001 gives 1501.5, cut to 1501, so 1501 still
	// fits. A response without a length is not sliced either.
	struct {
		double ratio;
		double size;
		const char *content_length;  // nullptr: none
		bool sliced;
	} rows[] = {
	    {0.5, 1000, "1500", false},
	    {0.5, 1000, "1501", true},
	    {0.5, 1000, nullptr, false},
	    {0.5, 1001, "1501", false},  // trunc(1501.5)
	    {0, 1000, "1000", false},
	    {0, 1000, "1001", true},
	    {1e300, 1000, "9223372036854775807", false},
	    // Past 2^53 a length has no double of its own: one byte longer still counts.
	    {0, 9007199254740992.0, "9007199254740992", false},
	    {0, 9007199254740992.0, "9007199254740993", true},
	    {0, 9223372036854774784.0, "9223372036854774785", true},
	};
	for (const auto &row : rows) {
		// Declared before the fetch, so the row's ratio is in place when enable() compares the
		// lengths.
		zt::host::ScopedParams params(
		    [&](struct params *p) { p->slicer_excess_ratio = row.ratio; });
		Sliceable s(ZCL_MET_BACKEND_RESPONSE);
		s.fetch->beresp().SetFirstLine("HTTP/1.1 200 OK");
		if (row.content_length)
			s.fetch->beresp().Add(std::string("Content-Length: ") + row.content_length);
		EXPECT_TRUE(fn.enable(s.ctx(), row.size, fn.get));
		EXPECT_EQ(s.Sliced(), row.sliced) << row.size << " " << row.content_length;
		ASSERT_NE(s.State(), nullptr);
		EXPECT_EQ(s.State()->late, 1u);
		// The call passes GET, yet the state holds 0: a late enable() does not take the method
		// over. The state is left behind whether or not the object was marked.
		EXPECT_EQ(s.State()->get, 0u);
		EXPECT_EQ(s.Logs(),
			  row.sliced
			      ? Texts{}
			      : Texts{"slicer: Slicing ignored for single segment response"});
	}
}

TEST(SlicerEnable, LateVerificationRefuses)
{
	Fn fn;
	Sliceable s(ZCL_MET_BACKEND_RESPONSE);
	s.fetch->beresp().Add("Content-Length: 100000");
	// The switch belongs to the host and not to `s`, so it is put back right after the call,
	// before the checks, and cannot reach later tests. The length of 100 segments takes enable()
	// past the single-segment answer to the verification.
	zt::host::SetSlicedVerify(1);
	EXPECT_FALSE(fn.enable(s.ctx(), 1000, fn.head));
	zt::host::SetSlicedVerify(0);
	EXPECT_FALSE(s.Sliced());
	EXPECT_EQ(s.State()->failed, 1u);
	EXPECT_TRUE(fn.failed(s.ctx()));
}

TEST(SlicerEnable, PassedRequestsAndRequestBodies)
{
	Fn fn;
	// The first four cases end alike: enable() answers true, logs that it ignored the call and
	// leaves the object unmarked. A request body makes it answer false and turns failed() true.
	enum Case { kPass, kHitForMiss, kHitForPass, kPrivate, kBody };
	for (Case c : {kPass, kHitForMiss, kHitForPass, kPrivate, kBody}) {
		Object fetched;
		Task client(ZCL_MET_MISS);
		if (c == kBody)
			client.SetBody({"payload"});
		Fetch fetch(ZCL_MET_BACKEND_FETCH, &client);
		fetch.SetFetched(&fetched);
		if (c == kPass)
			fetch.busyobj()->do_pass = 1;
		if (c == kHitForMiss)
			fetched.SetCoreFlag(OC_F_HFM, true);
		if (c == kHitForPass)
			fetched.SetCoreFlag(OC_F_HFP, true);
		if (c == kPrivate)
			fetched.SetCoreFlag(OC_F_PRIVATE, true);
		// The starting point: without a state failed() answers false, so a true further down comes
		// from enable().
		EXPECT_FALSE(fn.failed(fetch.ctx()));
		bool enabled = fn.enable(fetch.ctx(), 1000, fn.head);
		EXPECT_FALSE(fetched.oc()->flags & OC_F_SLICED) << c;
		if (c == kBody) {
			EXPECT_FALSE(enabled);
			EXPECT_TRUE(fn.failed(fetch.ctx()));
			EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log),
				  Texts{"slicer: Unable to attempt enable() with a request body."});
		} else {
			EXPECT_TRUE(enabled) << c;
			EXPECT_FALSE(fn.failed(fetch.ctx()));
			EXPECT_EQ(fetch.LogTexts(SLT_ZCL_Log),
				  Texts{"slicer: Ignoring enable() for a passed request"});
		}
	}
}

TEST(SlicerEnable, SubFetchesAndSlicedObjectsNeedNothing)
{
	Fn fn;
	static char mark;
	Sliceable sub;
	// The pointer serves as a non-null mark. It leads to a single char and not to a zsf_slice, so
	// nothing may read through it.
	sub.fetch->busyobj()->slice = reinterpret_cast<struct zsf_slice *>(&mark);
	// Size 0 would fail in an ordinary fetch; the true answer shows that the size is not examined
	// for a sub-fetch.
	EXPECT_TRUE(fn.enable(sub.ctx(), 0, fn.head));
	EXPECT_TRUE(fn.is_sub(sub.ctx()));
	EXPECT_EQ(sub.State(), nullptr);
	EXPECT_FALSE(sub.fetch->failed());
	// Taken back so that the fetch is not destroyed with the made-up slice in place.
	sub.fetch->busyobj()->slice = nullptr;

	Sliceable again;
	EXPECT_TRUE(fn.enable(again.ctx(), 1000, fn.head));
	// The object is marked by now, so the illegal size goes unnoticed and the seg_len of the first
	// call stays.
	EXPECT_TRUE(fn.enable(again.ctx(), 0, fn.get));
	EXPECT_EQ(again.State()->seg_len, 1000);
}

// Ten bytes fit one segment, so the first call leaves a state without marking the object. The
// second call is therefore not cut short as for a sliced object and puts a new state in the slot.
TEST(SlicerEnable, EnablingAgainReplacesTheState)
{
	Fn fn;
	zt::host::ScopedParams params([](struct params *p) { p->slicer_excess_ratio = 0.5; });
	Sliceable s(ZCL_MET_BACKEND_RESPONSE);
	s.fetch->beresp().Add("Content-Length: 10");
	EXPECT_TRUE(fn.enable(s.ctx(), 1000, fn.head));
	EXPECT_TRUE(fn.enable(s.ctx(), 2000, fn.head));
	EXPECT_EQ(s.State()->seg_len, 2000);  // the first one freed: ASan would tell
}

// zcl_backend_error is a backend subroutine too, so being on the backend side is not enough for
// enable().
TEST(SlicerEnable, WrongSubroutine)
{
	Fn fn;
	Sliceable s(ZCL_MET_BACKEND_ERROR);
	EXPECT_FALSE(fn.enable(s.ctx(), 1000, fn.head));
	EXPECT_EQ(s.fetch->failures(),
		  Texts{"slicer: slicer.enable() can only be invoked in zcl_backend_fetch or "
			"zcl_backend_response"});
}

// The slot's pointer itself holds depth + 1, so depth 0 is stored as 1 and differs from an empty
// slot. 0 to 63 are accepted; -1 and 64 fail the task and create no slot.
TEST(SlicerReadAhead, DepthBounds)
{
	Fn fn;
	struct {
		long depth;
		bool ok;
	} rows[] = {{-1, false}, {0, true}, {1, true}, {63, true}, {64, false}};
	for (const auto &row : rows) {
		Task task(ZCL_MET_RECV);
		fn.read_ahead(task.ctx(), row.depth);
		// Here the slot hangs on the client request, where the state of enable() hangs on the
		// busyobj.
		struct zmod_priv *slot = ZCL_TaskPrivLookup(task.request(), nullptr, ZSD_priv_id);
		if (row.ok) {
			ASSERT_NE(slot, nullptr);
			EXPECT_EQ(reinterpret_cast<intptr_t>(slot->priv), row.depth + 1);
			EXPECT_FALSE(task.failed());
		} else {
			EXPECT_EQ(slot, nullptr);
			EXPECT_EQ(task.failures(), Texts{"slicer: Illegal read_ahead value (" +
							 std::to_string(row.depth) + ")"});
		}
	}
	Task task(ZCL_MET_RECV);
	fn.read_ahead(task.ctx(), 5);
	// A second call overwrites the first: depth 2 leaves 3 in the slot, not the 6 of depth 5.
	fn.read_ahead(task.ctx(), 2);
	EXPECT_EQ(reinterpret_cast<intptr_t>(
		      ZCL_TaskPrivLookup(task.request(), nullptr, ZSD_priv_id)->priv),
		  3);
	Task full(ZCL_MET_RECV);
	// With no workspace left the slot cannot be created, which fails the task although the depth
	// is legal.
	full.WsLeave(0);
	fn.read_ahead(full.ctx(), 1);
	EXPECT_EQ(full.failures(),
		  Texts{"slicer.read_ahead: Unable to create priv (out of workspace_client?)"});
}

TEST(SlicerQuestions, TopSubAndFailed)
{
	Fn fn;
	Object object;
	object.SetCoreFlag(OC_F_SLICED, true);
	Task task(ZCL_MET_DELIVER);
	task.SetObject(&object);
	EXPECT_TRUE(fn.is_top(task.ctx()));
	EXPECT_FALSE(fn.is_sub(task.ctx()));
	static char mark;
	task.request()->slice = reinterpret_cast<struct zsf_slice *>(&mark);
	EXPECT_TRUE(fn.is_sub(task.ctx()));
	task.request()->slice = nullptr;
	// Same task and same sliced object: the subroutine alone turns the answer to false and fails
	// the task.
	task.SetMethod(ZCL_MET_RECV);
	EXPECT_FALSE(fn.is_top(task.ctx()));
	EXPECT_EQ(task.failures(),
		  Texts{"slicer: slicer.is_top() is only callable from zcl_deliver, zcl_hit and "
			"zcl_backend_response"});
	EXPECT_FALSE(fn.failed(task.ctx()));
	// The failure of is_top() is still on the list, so the newest entry is the one to compare.
	EXPECT_EQ(task.failures().back(),
		  "slicer: slicer.failed() is only callable from zcl_backend_* subroutines");

	Sliceable s(ZCL_MET_BACKEND_RESPONSE);
	// On the backend side is_top() goes by the flag of the object being fetched: false until it is
	// set, and true right after.
	EXPECT_FALSE(fn.is_top(s.ctx()));
	s.fetched.SetCoreFlag(OC_F_SLICED, true);
	EXPECT_TRUE(fn.is_top(s.ctx()));
	EXPECT_FALSE(fn.is_sub(s.ctx()));
}

}  // namespace
