// DUX3 storage selection through the dux module over environments libdux builds from
// configuration text: the fetch's selection record after each call, the memory-only
// name, selections that match no store, the fingerprint and where objects live.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dux/dux_conf.h"
#include "dux/dux_env.h"
#include "load_check.h"
#include "zmod_dux_if.h"
#include "zt_host.h"

namespace {

using zt::host::DuxSelection;
using zt::host::DuxStorage;
using zt::host::Fetch;
using zt::host::Module;
using zt::host::Task;

// As the host does: libdux in the process's global scope before any module.
const Module &Mod()
{
	// A function-local static makes the load happen once, on the first call, and the handle is
	// kept for the rest of the process. RTLD_GLOBAL is what lets the module, and the tests'
	// dlsym(RTLD_DEFAULT, ...), find libdux's symbols.
	static void *libdux = dlopen(LIBDUX_PATH, RTLD_NOW | RTLD_GLOBAL);
	EXPECT_NE(libdux, nullptr) << dlerror();
	return Module::LoadOnce(ZT_MODULE_DUX, "dux");
}

// The module's entry points and enum values, looked up by name for each test that declares one.
// Members are initialised in declaration order, so m has to stay first: the others are read
// through it.
struct Fn {
	const Module &m = Mod();
	td_dux_set_weighting *set_weighting = m.Fn<td_dux_set_weighting>("set_weighting");
	td_dux_set_stores *set_stores = m.Fn<td_dux_set_stores>("set_stores");
	td_dux_server_fingerprint *server_fingerprint =
	    m.Fn<td_dux_server_fingerprint>("server_fingerprint");
	td_dux_get_location *get_location = m.Fn<td_dux_get_location>("get_location");
	td_dux_is_dux3 *is_dux3 = m.Fn<td_dux_is_dux3>("is_dux3");
	td_dux_is_gov_overloaded *is_gov_overloaded =
	    m.Fn<td_dux_is_gov_overloaded>("is_gov_overloaded");
	// These must be the module's own pointers. It compares enums by address, so an equal text from
	// elsewhere does not match.
	ZCL_ENUM size = m.Enum("size"), available = m.Enum("available"), smooth = m.Enum("smooth");
	ZCL_ENUM STORE = m.Enum("STORE"), BOOK = m.Enum("BOOK");
};

// Drops libdux's messages, so a configuration that fails to parse shows up only as a null env().
void Quiet(void *, dux_msg_e, const char *, ...) {}

// An environment libdux built from text (no files touched).
class Env {
public:
	// A text that does not parse leaves env_ null. Tests declare an Env before the DuxStorage
	// built on it, so that the storage is destroyed first and does not outlast its environment.
	explicit Env(const std::string &text)
	{
		dux_conf_env *conf = dux_config_string(Quiet, nullptr, text.c_str());
		if (conf != nullptr)
			env_ = dux_env_new(&conf);
	}
	~Env()
	{
		if (env_ != nullptr)
			dux_env_free(&env_);
	}
	dux_env *env() const { return env_; }

private:
	dux_env *env_ = nullptr;
};

// Only s1 carries a store tag; "ssd" belongs to the book. A full id joins environment, book and
// store, so the second store is e1.b1.s2.
const char kDisks[] = R"(env = { id = "e1"; books = (
  { id = "b1"; directory = "/d1"; tags = ("ssd");
    stores = ( { id = "s1"; filename = "/f1"; tags = ("fast"); },
               { id = "s2"; filename = "/f2"; } ); } ); };)";
const char kArchive[] = R"(env = { id = "e2"; books = (
  { id = "b9"; directory = "/d9";
    stores = ( { id = "s9"; filename = "/f9"; tags = ("slow"); } ); } ); };)";

TEST(DuxModule, LoadsWithLibduxInTheProcess)
{
	Mod();
	// The module needs this symbol from the process when it is loaded.
	EXPECT_NE(dlsym(RTLD_DEFAULT, "dux_memory_only"), nullptr);
}

TEST(DuxModule, StoreSelectionsMatchedByTheEngine)
{
	const Fn f;
	Env disks(kDisks), archive(kArchive);
	ASSERT_NE(disks.env(), nullptr);
	ASSERT_NE(archive.env(), nullptr);
	DuxStorage d1("disks", disks.env()), d2("archive", archive.env());
	// A storage that is not DUX3. The module skips it by its name "malloc", so its own name "s0"
	// selects nothing.
	zt::host::Storage other("malloc", "s0");
	struct Row {
		const char *tag;
		bool taken;
	} rows[] = {
	    // libdux matches a store by its tags, id, full id or file name; a book's id or
	    // tags name no store. The second environment's stores count too.
	    {"fast", true}, {"s9", true},  {"slow", true},     {"e1.b1.s2", true}, {"/f1", true},
	    {"ssd", false}, {"b1", false}, {"nothing", false}, {"s0", false},
	};
	for (const Row &r : rows) {
		Fetch b;
		// Gives the record a known value, so that a refused second call can be seen to leave it
		// alone.
		EXPECT_TRUE(f.set_stores(b.ctx(), "fast"));  // an earlier choice
		const char *tag = r.tag;
		EXPECT_EQ(f.set_stores(b.ctx(), tag), r.taken) << tag;
		// The ZCL text itself is kept, or the earlier one stays.
		EXPECT_STREQ(static_cast<const char *>(DuxSelection(b)->priv),
			     r.taken ? tag : "fast");
		if (r.taken) {
			// Equal text would also hold for a copy; equal addresses show that the record points
			// at the caller's string.
			EXPECT_EQ(DuxSelection(b)->priv, tag) << tag;
		}
		EXPECT_FALSE(b.failed()) << tag;
	}
	Fetch b;
	// The record is obtained before the tag is looked at, so a null tag still leaves a record
	// behind, with no selection in it.
	EXPECT_FALSE(f.set_stores(b.ctx(), nullptr));
	ASSERT_NE(DuxSelection(b), nullptr);
	EXPECT_EQ(DuxSelection(b)->priv, nullptr);
}

TEST(DuxModule, MemoryOnlyIsTheLibrarysOwnPointer)
{
	const Fn f;
	// dlsym gives the address of the variable, which itself holds a pointer to the text, hence the
	// extra dereference.
	const auto *memory_only =
	    *static_cast<const char *const *>(dlsym(RTLD_DEFAULT, "dux_memory_only"));
	ASSERT_STREQ(memory_only, "none");
	Fetch b;  // no DUX3 store configured at all
	// A separate copy of the name at another address: the module has to match it by content and
	// then store the library's pointer instead. With no store to count, true also shows that the
	// name is decided before the stores are walked.
	const std::string none = "none";
	EXPECT_TRUE(f.set_stores(b.ctx(), none.c_str()));
	EXPECT_EQ(DuxSelection(b)->priv, memory_only);
}

TEST(DuxModule, WeightingCodes)
{
	const Fn f;
	Fetch b;
	struct Row {
		ZCL_ENUM value;
		long code;
		bool fails;
	} rows[] = {{f.size, 1, false},
		    {f.available, 2, false},
		    {f.smooth, 3, false},
		    {"size", 0, true}};  // not the module's own string
	// All rows share one fetch and a failure stays set, so the failing row comes last. It also
	// shows the code going from 3 back to 0.
	for (const Row &r : rows) {
		f.set_weighting(b.ctx(), r.value);
		EXPECT_EQ(DuxSelection(b)->len, r.code) << r.value;
		EXPECT_EQ(b.failed(), r.fails) << r.value;
	}
	EXPECT_EQ(b.failures(), std::vector<std::string>{"DUX set_weighting got a bad value"});
}

TEST(DuxModule, FailuresOfContextAndRecord)
{
	const Fn f;
	// A client-side task has no busy object, so both calls stop before they look at their
	// arguments and each adds one message.
	Task recv(ZCL_MET_RECV);
	f.set_weighting(recv.ctx(), f.size);
	EXPECT_FALSE(f.set_stores(recv.ctx(), "fast"));
	EXPECT_EQ(recv.failures(),
		  std::vector<std::string>(2, "DUX zmod called from non-backend context"));
	Fetch full;
	// With no workspace left the record cannot be allocated. "none" needs no configured store, so
	// the false below can come only from the missing record.
	full.WsLeave(0);
	f.set_weighting(full.ctx(), f.size);
	EXPECT_FALSE(f.set_stores(full.ctx(), "none"));
	EXPECT_EQ(full.failures(), std::vector<std::string>(2, "DUX priv alloc failed"));
	// The method is checked before the request and its object are read, so this task needs no
	// object.
	Task miss(ZCL_MET_MISS);
	EXPECT_EQ(f.get_location(miss.ctx(), f.STORE), nullptr);
	EXPECT_EQ(miss.failures(),
		  std::vector<std::string>{
		      "dux.get_location can only be called from zcl_hit{} or zcl_deliver{}"});
}

TEST(DuxModule, FingerprintAndStorageInUse)
{
	const Fn f;
	Task t(ZCL_MET_RECV);
	// With no DUX3 storage nothing is combined, and the starting value 0 comes back.
	EXPECT_EQ(f.server_fingerprint(t.ctx()), 0);
	EXPECT_FALSE(f.is_dux3(t.ctx()));
	Env disks(kDisks), archive(kArchive);
	// The storages live only inside the block while the environments outlive it, so their
	// fingerprints can still be computed for comparison afterwards.
	ZCL_INT one, both;
	{
		DuxStorage d1("disks", disks.env());
		one = f.server_fingerprint(t.ctx());
		EXPECT_EQ(one, static_cast<ZCL_INT>(dux_store_fingerprint(disks.env())));
		EXPECT_TRUE(f.is_dux3(t.ctx()));
		DuxStorage d2("archive", archive.env());
		both = f.server_fingerprint(t.ctx());
	}
	// Fingerprints are combined by exclusive or, so the order in which the storages are walked
	// does not matter.
	EXPECT_EQ(static_cast<uint32_t>(both),
		  dux_store_fingerprint(disks.env()) ^ dux_store_fingerprint(archive.env()));
	EXPECT_GE(one, 0);  // an unsigned 32-bit number
	EXPECT_FALSE(f.is_dux3(t.ctx()));
	zt::host::SetGovOverloaded(true);
	EXPECT_TRUE(f.is_gov_overloaded(t.ctx()));
	// The flag belongs to the host and not to this test, so it is put back for the tests that
	// follow.
	zt::host::SetGovOverloaded(false);
	EXPECT_FALSE(f.is_gov_overloaded(t.ctx()));
}

TEST(DuxModule, LocationOfDux3ObjectsOnly)
{
	const Fn f;
	Env disks(kDisks);
	DuxStorage d1("disks", disks.env());
	zt::host::Storage memory("malloc", "s0");
	// The last object gets no storage at all, which the module must notice before it reads a
	// storage name.
	zt::host::Object on_disk, in_memory, nowhere;
	on_disk.SetStorage(d1.stv());
	in_memory.SetStorage(memory.stv());
	DuxStorage::Place(on_disk, "e1.b1.s2", "e1.b1");
	// Makes a null result comparable and printable, since a std::string cannot be built from a
	// null pointer.
	auto str = [](const char *s) { return std::string(s ? s : "(null)"); };
	for (unsigned method : {ZCL_MET_HIT, ZCL_MET_DELIVER}) {
		Task t(method);
		t.SetObject(&on_disk);
		EXPECT_EQ(str(f.get_location(t.ctx(), f.STORE)), "e1.b1.s2");
		EXPECT_EQ(str(f.get_location(t.ctx(), f.BOOK)), "e1.b1");
		t.SetObject(&in_memory);
		EXPECT_EQ(f.get_location(t.ctx(), f.STORE), nullptr);
		t.SetObject(&nowhere);
		EXPECT_EQ(f.get_location(t.ctx(), f.BOOK), nullptr);
		// An object outside DUX3 is an ordinary null answer, not a failure of the task.
		EXPECT_FALSE(t.failed());
	}
}

}  // namespace
