// DUX4 storage selection through the dux4 module: the fetch's selection record after
// each call, leaf, inner and unknown categories, storage without DUX4, and where
// persisted, ephemeral and other objects live.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_msg.h"
#include "load_check.h"
#include "zmod_dux4_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Task;

// The module's entry points and enum values, looked up by name. m must stay the first member,
// because the initialisers after it use it.
struct Fn {
	const Module &m = Module::LoadOnce(ZT_MODULE_DUX4, "dux4");
	td_dux4_set_category *set_category = m.Fn<td_dux4_set_category>("set_category");
	td_dux4_set_storage *set_storage = m.Fn<td_dux4_set_storage>("set_storage");
	td_dux4_get_location *get_location = m.Fn<td_dux4_get_location>("get_location");
	td_dux4_is_dux4 *is_dux4 = m.Fn<td_dux4_is_dux4>("is_dux4");
	td_dux4_is_gov_overloaded *is_gov_overloaded =
	    m.Fn<td_dux4_is_gov_overloaded>("is_gov_overloaded");
	ZCL_ENUM EPHEMERAL = m.Enum("EPHEMERAL"), PERSISTED = m.Enum("PERSISTED");
	ZCL_ENUM STORE = m.Enum("STORE"), BOOK = m.Enum("BOOK");
};

// A configuration's category tree as libdux4 reads it: root 0, hot 1, hot.fast 2,
// hot.slow 3, cold 4.
class Dux4Config {
public:
	// The numbers in the text are the categories' values and not their indexes: cold is written as
	// 7 but has index 4, its place in the tree.
	Dux4Config()
	{
		env_ = DUX4L_conf_string(&DUX4L_msg_null, R"(env = { categories = {
			hot = { fast = 1; slow = 2; }; cold = 7; }; };)");
	}
	// The storage built on env() uses this configuration, so tests declare the Dux4Config first
	// and it is destroyed last.
	~Dux4Config() { DUX4L_conf_env_destroy(&env_); }
	const dux4l_conf_env *env() const { return env_; }

private:
	dux4l_conf_env *env_;
};

TEST(Dux4Module, LoadsWithOnlyItsDescriptor)
{
	ASSERT_NE(zt::testing::LoadNow(ZT_MODULE_DUX4), nullptr);
	const std::string dynamic =
	    zt::testing::CommandOutput(std::string("readelf -d '") + ZT_MODULE_DUX4 + "'");
	// The module names no libdux4 dependency, so the DUX4 symbols it uses have to come from the
	// process that loads it.
	EXPECT_EQ(dynamic.find("libdux4"), std::string::npos);
}

TEST(Dux4Module, CategoriesLeafInnerUnknownAndNull)
{
	const Fn f;
	const Dux4Config conf;
	ASSERT_NE(conf.env(), nullptr);
	zt::host::Dux4Storage dux4(conf.env());
	struct Row {
		const char *category;
		bool taken;
		// -1 stands both for a record without a category and for no record at all.
		int catidx;  // the record's index afterwards
		std::vector<std::string> log;
	} rows[] = {
	    {"hot.fast", true, 2, {}},
	    {"cold", true, 4, {}},
	    {"hot", false, -1, {"DUX4: Category 'hot' is not a leaf node"}},
	    {"", false, -1, {"DUX4: Category '' is not a leaf node"}},
	    {"warm", false, -1, {"DUX4: Unknown category 'warm'"}},
	    {"fast", false, -1, {"DUX4: Unknown category 'fast'"}},
	    {nullptr, false, -1, {"DUX4: Unknown category 'NULL'"}},
	};
	for (const Row &r : rows) {
		const std::string what = r.category ? r.category : "NULL";
		// A new fetch for each row, so that neither the record nor the log carries over from the
		// row before.
		Fetch b;
		EXPECT_EQ(f.set_category(b.ctx(), r.category), r.taken) << what;
		const struct dux4_zmod_priv *sel = zt::host::Dux4Selection(b);
		// A refused category returns before the record is asked for, so the selection may be null
		// here and is then read as -1.
		EXPECT_EQ(sel != nullptr ? sel->catidx : -1, r.catidx) << what;
		EXPECT_EQ(b.LogTexts(SLT_Error), r.log) << what;
		// A bad category is reported through the log and the return value only; the task itself
		// goes on.
		EXPECT_FALSE(b.failed()) << what;
	}
	// A later call replaces the choice; a refused one leaves it.
	Fetch b(ZCL_MET_BACKEND_RESPONSE);
	EXPECT_TRUE(f.set_category(b.ctx(), "hot.slow"));
	// An inner node is turned down before the record is touched, so index 3 from hot.slow must
	// still be there.
	EXPECT_FALSE(f.set_category(b.ctx(), "hot"));
	EXPECT_EQ(zt::host::Dux4Selection(b)->catidx, 3);
	EXPECT_TRUE(f.set_category(b.ctx(), "cold"));
	EXPECT_EQ(zt::host::Dux4Selection(b)->catidx, 4);
}

TEST(Dux4Module, StorageChoiceInTheRecord)
{
	const Fn f;
	const Dux4Config conf;
	zt::host::Dux4Storage dux4(conf.env());
	Fetch b;
	// No category has been set, so this call has to create the record by itself.
	f.set_storage(b.ctx(), f.PERSISTED);
	ASSERT_NE(zt::host::Dux4Selection(b), nullptr);
	EXPECT_EQ(zt::host::Dux4Selection(b)->storage, 1u);
	// Choosing the storage leaves the category at its unset value; the two choices are
	// independent.
	EXPECT_EQ(zt::host::Dux4Selection(b)->catidx, -1);
	f.set_storage(b.ctx(), f.EPHEMERAL);
	EXPECT_EQ(zt::host::Dux4Selection(b)->storage, 0u);
	EXPECT_TRUE(f.is_dux4(b.ctx()));
	EXPECT_FALSE(b.failed());
}

// No Dux4Storage is declared here, so the module finds DUX4 unconfigured. Each call has to return
// quietly, and no record may appear.
TEST(Dux4Module, WithoutDux4NothingIsChosenAndNothingFails)
{
	const Fn f;
	Fetch b;
	EXPECT_FALSE(f.is_dux4(b.ctx()));
	EXPECT_FALSE(f.set_category(b.ctx(), "hot.fast"));
	f.set_storage(b.ctx(), f.PERSISTED);
	EXPECT_EQ(zt::host::Dux4Selection(b), nullptr);
	EXPECT_TRUE(b.LogTexts(SLT_Error).empty());
	EXPECT_FALSE(b.failed());
}

TEST(Dux4Module, FailuresOfContextAndRecord)
{
	const Fn f;
	const Dux4Config conf;
	zt::host::Dux4Storage dux4(conf.env());
	// The task has no busy object. The category is a valid leaf and DUX4 is configured, so only
	// the context can be the reason for the refusal.
	Task client(ZCL_MET_RECV);
	EXPECT_FALSE(f.set_category(client.ctx(), "cold"));
	EXPECT_EQ(client.failures(),
		  std::vector<std::string>{"DUX4: ZMOD function called from non-backend context"});

	Fetch full;
	// Leaves no workspace for the record. "cold" passes the lookup and the leaf check, so
	// set_category gets as far as the allocation; set_storage then fails in the same way, which
	// makes two messages.
	full.WsLeave(0);
	EXPECT_FALSE(f.set_category(full.ctx(), "cold"));
	f.set_storage(full.ctx(), f.PERSISTED);
	EXPECT_EQ(full.failures(), std::vector<std::string>(2, "DUX4: ZMOD priv alloc failed"));

	// The method check comes first, so no object has to be attached.
	Task recv(ZCL_MET_RECV);
	EXPECT_EQ(f.get_location(recv.ctx(), f.STORE), nullptr);
	EXPECT_EQ(recv.failures(),
		  std::vector<std::string>{
		      "dux4.get_location can only be called from zcl_hit{} or zcl_deliver{}"});
}

TEST(Dux4Module, LocationOfPersistedObjectsOnly)
{
	const Fn f;
	const Dux4Config conf;
	// The first two share the name "dux4" on purpose: only the method table set below makes one of
	// them persisted.
	zt::host::Storage persisted("dux4", "disk"), memory("dux4", "mem"), other("malloc", "s0");
	persisted.SetMethods(&DUX4_methods_persisted);
	zt::host::Object on_disk, in_memory, elsewhere, nowhere;
	on_disk.SetStorage(persisted.stv());
	in_memory.SetStorage(memory.stv());
	elsewhere.SetStorage(other.stv());
	struct Row {
		const char *what;
		zt::host::Object *object;
		const char *store, *book;
	} rows[] = {
	    {"persisted", &on_disk, "book1.store2", "book1"},
	    {"ephemeral", &in_memory, nullptr, nullptr},
	    {"other engine", &elsewhere, nullptr, nullptr},
	    {"no storage", &nowhere, nullptr, nullptr},
	};
	// Turns null into a text, so that expected and actual can be compared by content in rows with
	// and without a location.
	auto str = [](const char *s) { return std::string(s ? s : "(null)"); };
	{
		// DUX4 counts as configured only while this object lives; the block ends it before the
		// last check.
		zt::host::Dux4Storage dux4(conf.env());
		dux4.Place(on_disk, "book1.store2", "book1");
		for (const Row &r : rows)
			for (unsigned method : {ZCL_MET_HIT, ZCL_MET_DELIVER}) {
				Task t(method);
				t.SetObject(r.object);
				EXPECT_EQ(str(f.get_location(t.ctx(), f.STORE)), str(r.store))
				    << r.what;
				EXPECT_EQ(str(f.get_location(t.ctx(), f.BOOK)), str(r.book))
				    << r.what;
				// Objects stored elsewhere give null without failing the task.
				EXPECT_FALSE(t.failed());
			}
	}
	Task t(ZCL_MET_DELIVER);
	// The object still has its persisted storage and the method is allowed, so the null comes from
	// DUX4 being gone.
	t.SetObject(&on_disk);
	EXPECT_EQ(f.get_location(t.ctx(), f.STORE), nullptr);  // DUX4 no longer configured
}

TEST(Dux4Module, GovernorAnswerPassesThrough)
{
	const Fn f;
	Task t(ZCL_MET_RECV);
	EXPECT_FALSE(f.is_gov_overloaded(t.ctx()));
	zt::host::SetGovOverloaded(true);
	EXPECT_TRUE(f.is_gov_overloaded(t.ctx()));
	// Host-wide state: reset so that later tests start without an overloaded governor.
	zt::host::SetGovOverloaded(false);
	EXPECT_FALSE(f.is_gov_overloaded(t.ctx()));
}

}  // namespace
