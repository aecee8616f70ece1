// Cached objects: flags and auxiliary attributes, with every mapping released.
#include <gtest/gtest.h>

#include <cstring>

#include "hostcheck_fixture.h"

namespace zt::host {
namespace {

using testing::Hostcheck;

// Exercises the flags and auxiliary attributes of a cached object, and the handles through which
// attributes are mapped. A Task lends its worker to the ObjGetAuxAttr, ObjSetAuxAttr and
// ObjRelAuxAttr calls, or passes its context to the hostcheck module's attr function. AuxTaken
// keeps counting up and does not fall on release, while AuxRefs falls back to 0 once the handles
// taken have been given back.
TEST(Object, AttributeIsReadThroughAMappingThatIsReleased)
{
	Object o;
	o.SetAttr(OA_JSONDATA, "stored", 6);
	o.SetFlag(OF_JSONPROC, true);
	Task t(ZCL_MET_DELIVER);
	t.SetObject(&o);
	auto attr = Hostcheck().Fn<td_hostcheck_attr>("attr");
	EXPECT_STREQ(attr(t.ctx()), "stored");
	EXPECT_EQ(o.AuxTaken(), 1);
	EXPECT_EQ(o.AuxRefs(), 0);
}

TEST(Object, FlagGatesTheAttribute)
{
	Object o;
	o.SetAttr(OA_JSONDATA, "stored", 6);
	Task t(ZCL_MET_DELIVER);
	t.SetObject(&o);
	// The attribute is stored but OF_JSONPROC is not set, so attr answers null without even taking
	// a mapping.
	EXPECT_EQ(Hostcheck().Fn<td_hostcheck_attr>("attr")(t.ctx()), nullptr);
	EXPECT_EQ(o.AuxTaken(), 0);
	EXPECT_TRUE(ObjHasAttr(t.request()->wrk, o.oc(), OA_JSONDATA));
	EXPECT_FALSE(ObjHasAttr(t.request()->wrk, o.oc(), OA_EXTRADATA));
}

TEST(Object, MappingsAreCountedUntilReleased)
{
	Object o;
	Task t(ZCL_MET_DELIVER);
	struct worker *wrk = t.request()->wrk;
	ssize_t len = -1;
	const void *ptr = nullptr;
	EXPECT_EQ(ObjGetAuxAttr(wrk, o.oc(), 0, OA_EXTRADATA, &len, &ptr), 0u);
	void *w = nullptr;
	uintptr_t hs = ObjSetAuxAttr(wrk, o.oc(), 0, OA_EXTRADATA, 4, nullptr, &w);
	ASSERT_NE(hs, 0u);
	memcpy(w, "prog", 4);
	uintptr_t hg = ObjGetAuxAttr(wrk, o.oc(), 0, OA_EXTRADATA, &len, &ptr);
	ASSERT_NE(hg, 0u);
	EXPECT_EQ(len, 4);
	EXPECT_EQ(std::string(static_cast<const char *>(ptr), 4), "prog");
	// The set holds a reference just as the get does, so two are open here.
	EXPECT_EQ(o.AuxRefs(), 2);
	ObjRelAuxAttr(wrk, o.oc(), &hs);
	ObjRelAuxAttr(wrk, o.oc(), &hg);
	EXPECT_EQ(hs, 0u);
	EXPECT_EQ(hg, 0u);
	EXPECT_EQ(o.AuxRefs(), 0);
	// The first lookup found nothing and returned handle 0, so it is not counted; one set and one
	// get make 2.
	EXPECT_EQ(o.AuxTaken(), 2);
	EXPECT_EQ(o.Attr(OA_EXTRADATA), "prog");
	ObjSetFlag(wrk, o.oc(), OF_ZTLPROC, 1);
	EXPECT_TRUE(ObjCheckFlag(wrk, o.oc(), OF_ZTLPROC));
	EXPECT_FALSE(ObjCheckFlag(wrk, o.oc(), OF_JSONPROC));
}

TEST(Object, RawAttributeIsHandedOutAsStored)
{
	Object o;
	o.SetAttrRaw(OA_JSONDATA, nullptr, 0);
	Task t(ZCL_MET_DELIVER);
	ssize_t len = -1;
	// Starts non-null, so the null seen below must have been written by the call.
	const void *ptr = &len;
	uintptr_t h = ObjGetAuxAttr(t.request()->wrk, o.oc(), 0, OA_JSONDATA, &len, &ptr);
	ASSERT_NE(h, 0u);
	EXPECT_EQ(ptr, nullptr);
	EXPECT_EQ(len, 0);
	ObjRelAuxAttr(t.request()->wrk, o.oc(), &h);
	EXPECT_EQ(o.AuxRefs(), 0);
}

TEST(ObjectDeath, ReleasingAHandleTwiceIsABrokenInvariant)
{
	// Release zeroes the handle variable it is given, so a copy is needed to present the same
	// value twice.
	EXPECT_DEATH(
	    {
		    Object o;
		    o.SetAttr(OA_JSONDATA, "x", 1);
		    Task t(ZCL_MET_DELIVER);
		    ssize_t len;
		    const void *ptr;
		    uintptr_t h =
			ObjGetAuxAttr(t.request()->wrk, o.oc(), 0, OA_JSONDATA, &len, &ptr);
		    uintptr_t copy = h;
		    ObjRelAuxAttr(t.request()->wrk, o.oc(), &h);
		    ObjRelAuxAttr(t.request()->wrk, o.oc(), &copy);
	    },
	    "a mapped attribute handle of this object");
}

}  // namespace
}  // namespace zt::host
