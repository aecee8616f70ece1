// The loader: a sound descriptor loads with its members reachable by name; each kind
// of disagreement is refused with a message that names it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "hostcheck_fixture.h"
#include "load_check.h"

namespace zt::host {
namespace {

using testing::Hostcheck;

TEST(Loader, ModuleLoadsWithEverySymbolBoundNow)
{
	void *h = zt::testing::LoadNow(ZT_MODULE_HOSTCHECK);
	ASSERT_NE(h, nullptr);
	// Checks by name that the descriptor symbol is visible in the loaded library.
	EXPECT_NE(zt::testing::LoadedSymbol(h, "Zmod_hostcheck_Data"), nullptr);
	dlclose(h);
}

TEST(Loader, TableMembersFollowTheDescription)
{
	const Module &m = Hostcheck();
	EXPECT_NE(m.event(), nullptr);
	// The order is compared too, not only the set of names.
	EXPECT_EQ(m.Members(), (std::vector<std::string>{
				   "echo", "fail", "count", "pick", "header", "set_header",
				   "body_length", "attr", "events", "call_site", "counter__init",
				   "counter__fini", "counter_next", "counter_add"}));
	// An unknown name gives null, not a failure.
	EXPECT_EQ(m.Member("nope"), nullptr);
	// Zero stands for a member without a restriction; the others carry a mask of the methods they
	// may be called from.
	EXPECT_EQ(m.Restriction("echo"), 0u);
	EXPECT_EQ(m.Restriction("count"), ZCL_MET_TASK_C);
	EXPECT_EQ(m.Restriction("body_length"), ZCL_MET_RECV);
	EXPECT_EQ(m.Restriction("attr"), ZCL_MET_DELIVER);
	EXPECT_EQ(m.Restriction("counter_add"), ZCL_MET_INIT | ZCL_MET_RECV);
	const struct zmod_data *d = m.data();
	EXPECT_STREQ(d->name, "hostcheck");
	EXPECT_EQ(std::string(d->file_id).size(), 64u);
	// Four pointers more than the 14 names listed above, so the table also has entries that
	// Members() leaves out.
	EXPECT_EQ(d->func_len, static_cast<int>(18 * sizeof(void *)));
	EXPECT_NE(std::string(d->proto).find("struct zmod_count_arg {"), std::string::npos);
	// rfind with position 0 tests only the start of the text.
	EXPECT_EQ(std::string(d->json).rfind(
		      "[[\"$ZMOD\",\"1.0\"],[\"$EVENT\",\"Zmod_hostcheck_Func._event\"]", 0),
		  0u);
}

TEST(Loader, SoundHandMadeDescriptorLoads)
{
	std::string error;
	// The counterpart of the refusals below: a descriptor of the same name and no defect has to
	// load, or those refusals would prove little.
	auto m = Module::Load(ZT_BAD_NONE, "bad", &error);
	ASSERT_NE(m, nullptr) << error;
	EXPECT_NE(m->Member("two"), nullptr);
	EXPECT_STREQ(m->Enum("y"), "y");
}

TEST(Loader, RefusesADescriptorThatDisagreesWithItself)
{
	struct Case {
		const char *path;
		const char *name;
		const char *reason;
	};
	// With 8-byte pointers, 24 bytes hold three entries where four are described. ZT_BAD_NONE is
	// the sound library again: asked for as "other", it lacks the symbol built from that name.
	const Case cases[] = {
	    {ZT_BAD_SHORT_TABLE, "bad",
	     "function table of 24 bytes, the description asks for 4 members"},
	    {ZT_BAD_EMPTY_MEMBER, "bad", "function table member two is empty"},
	    {ZT_BAD_ENUM_TEXT, "bad", "function table ENUM y disagrees with the description"},
	    {ZT_BAD_VERSION, "bad", "descriptor version 1.0, this host loads 0.0"},
	    {ZT_BAD_NAME, "bad", "descriptor names module other"},
	    {ZT_BAD_ID, "bad", "interface identifier does not match the description"},
	    {ZT_BAD_NO_DESCRIPTOR, "bad", "no descriptor Zmod_bad_Data"},
	    {ZT_BAD_NONE, "other", "no descriptor Zmod_other_Data"},
	    {"/nonexistent/libzmod_x.so", "x", "cannot load: "},
	};
	for (const Case &c : cases) {
		std::string error;
		EXPECT_EQ(Module::Load(c.path, c.name, &error), nullptr) << c.path;
		// A search for a part is enough, as a failed load adds the system's own text after "cannot
		// load: ".
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
		EXPECT_EQ(error.rfind(std::string("module ") + c.name + " (", 0), 0u) << error;
	}
}

}  // namespace
}  // namespace zt::host
