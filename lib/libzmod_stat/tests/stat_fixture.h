// The stat module loaded into the test host, a program importing it, and counters made
// as the host makes them (one counter segment each), read back through the stand-in
// statistics library.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_source.h"
#include "zeltropapi_test.h"
#include "zmod_stat_if.h"
#include "zt_host.h"

namespace stattest {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

// The reference is shared by the whole test binary: enum lookups, function lookups and program
// imports all go through this one loaded module.
inline const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_STAT, "stat");
}

// Building this resolves each entry point by its name string through the template type, so the
// string and the td_ type on a line must name the same function; the compiler can't catch a
// mismatch.
struct Fn {
	// Has to stay the first member: initializers run in declaration order, and each pointer below
	// is looked up through m.
	const Module &m = Mod();
	td_stat_backend_json *backend_json = m.Fn<td_stat_backend_json>("backend_json");
	td_stat_string_json *string_json = m.Fn<td_stat_string_json>("string_json");
	td_stat_backend_prometheus *backend_prometheus =
	    m.Fn<td_stat_backend_prometheus>("backend_prometheus");
	td_stat_get_value *get_value = m.Fn<td_stat_get_value>("get_value");
	td_stat_add_filter *add_filter = m.Fn<td_stat_add_filter>("add_filter");
	td_stat_remove_filters *remove_filters = m.Fn<td_stat_remove_filters>("remove_filters");
	td_stat_get_observatory_half_time *half_time =
	    m.Fn<td_stat_get_observatory_half_time>("get_observatory_half_time");
	td_stat_event_observatory__init *event_init =
	    m.Fn<td_stat_event_observatory__init>("event_observatory__init");
	td_stat_event_observatory__fini *event_fini =
	    m.Fn<td_stat_event_observatory__fini>("event_observatory__fini");
	td_stat_event_observatory_register_event *register_event =
	    m.Fn<td_stat_event_observatory_register_event>("event_observatory_register_event");
	td_stat_event_observatory_get_ewa *event_ewa =
	    m.Fn<td_stat_event_observatory_get_ewa>("event_observatory_get_ewa");
	td_stat_amount_observatory__init *amount_init =
	    m.Fn<td_stat_amount_observatory__init>("amount_observatory__init");
	td_stat_amount_observatory__fini *amount_fini =
	    m.Fn<td_stat_amount_observatory__fini>("amount_observatory__fini");
	td_stat_amount_observatory_register_amount *register_amount =
	    m.Fn<td_stat_amount_observatory_register_amount>("amount_observatory_register_amount");
	td_stat_amount_observatory_get_ewa *amount_ewa =
	    m.Fn<td_stat_amount_observatory_get_ewa>("amount_observatory_get_ewa");
	td_stat_duration_observatory__init *duration_init =
	    m.Fn<td_stat_duration_observatory__init>("duration_observatory__init");
	td_stat_duration_observatory__fini *duration_fini =
	    m.Fn<td_stat_duration_observatory__fini>("duration_observatory__fini");
	td_stat_duration_observatory_register_duration *register_duration =
	    m.Fn<td_stat_duration_observatory_register_duration>(
		"duration_observatory_register_duration");
	td_stat_internal_observatory__init *internal_init =
	    m.Fn<td_stat_internal_observatory__init>("internal_observatory__init");
	td_stat_internal_observatory__fini *internal_fini =
	    m.Fn<td_stat_internal_observatory__fini>("internal_observatory__fini");
	td_stat_internal_observatory_get_type *internal_type =
	    m.Fn<td_stat_internal_observatory_get_type>("internal_observatory_get_type");
	td_stat_internal_observatory_get_value *internal_value =
	    m.Fn<td_stat_internal_observatory_get_value>("internal_observatory_get_value");
	td_stat_internal_observatory_get_ewa *internal_ewa =
	    m.Fn<td_stat_internal_observatory_get_ewa>("internal_observatory_get_ewa");
};

inline const Fn &F()
{
	// Built on the first call. Initialization of a function-local static is thread-safe, so worker
	// threads may call this concurrently.
	static Fn fn;
	return fn;
}

inline ZCL_ENUM E(const char *value)
{
	return Mod().Enum(value);
}

// One live counter: a segment of its own named so that the stand-in reads `name` back.
struct CounterSpec {
	std::string name;
	std::string type = "counter";  // counter, gauge, bitmap
	std::string desc = "A counter";
	uint64_t value = 0;
	bool raw = false;
};

// Owns one segment from construction to destruction. A copy would hold the same seg_ and destroy
// it a second time, which is why MakeCounters hands these out through unique_ptr.
class Counter {
public:
	explicit Counter(const CounterSpec &spec)
	{
		// "<segment>.<suffix>.<elem>": the first and last components apart, the rest the suffix.
		std::string seg, suffix, elem = spec.name;
		// "ZBE.boot.default.req" has first 3 and last 16, giving segment "ZBE", suffix substr(4,
		// 12) = "boot.default" and element "req". "MAIN.uptime" has first == last, so its suffix
		// stays empty. A name without a dot leaves segment and suffix empty and is the element as
		// a whole.
		const size_t first = spec.name.find('.');
		const size_t last = spec.name.rfind('.');
		if (first != std::string::npos) {
			seg = spec.name.substr(0, first);
			elem = spec.name.substr(last + 1);
			if (last > first)
				suffix = spec.name.substr(first + 1, last - first - 1);
		}
		nlohmann::json d = {{"version", "1"}, {"name", seg}, {"elements", 1}};
		// A single element at index 0, matching the one uint64_t that Alloc requests. The nested
		// braces become a JSON object because each inner pair starts with a string.
		d["elem"][elem] = {{"name", elem},
				   {"type", spec.type},
				   {"ctype", "uint64_t"},
				   {"oneliner", spec.desc},
				   {"format", spec.type == "bitmap" ? "bitmap" : "integer"},
				   {"index", 0},
				   {"raw", spec.raw}};
		// dump() throws on invalid UTF-8, so segment, element, type and description must be valid.
		// The suffix isn't part of the JSON, which lets a test put a byte such as 0xFF there.
		json_ = d.dump();
		seg_name_ = seg;
		// The suffix goes through "%s" rather than being the format itself, so a percent sign in a
		// counter name stays literal. As a C string it ends at the first NUL.
		block_ = static_cast<uint64_t *>(
		    Alloc(&seg_, seg_name_.c_str(), json_, "%s", suffix.c_str()));
		*block_ = spec.value;
	}
	// The destructor body runs before the members are destroyed, so seg_name_ is still valid for
	// this call.
	~Counter() { ZRT_ZSC_Destroy(seg_name_.c_str(), seg_); }
	// The atomic store lets a test change the value while another thread reads it without a torn
	// value; relaxed order promises nothing about other memory.
	void Set(uint64_t v) { __atomic_store_n(block_, v, __ATOMIC_RELAXED); }

private:
	// Variadic only to obtain the va_list that ZRT_ZSC_Allocv takes; the size passed is that of
	// one uint64_t, and the JSON length excludes the terminating NUL.
	static void *Alloc(struct zsc_seg **seg, const char *name, const std::string &json,
			   const char *fmt, ...)
	{
		va_list ap;
		va_start(ap, fmt);
		void *b = ZRT_ZSC_Allocv(nullptr, seg, name, sizeof(uint64_t), json.c_str(),
					 json.size(), fmt, ap);
		va_end(ap);
		return b;
	}
	std::string seg_name_, json_;
	struct zsc_seg *seg_ = nullptr;
	uint64_t *block_;
};

using Counters = std::vector<std::unique_ptr<Counter>>;
// Keeps the order of the specs; the segments live as long as the returned vector, so callers must
// hold it while they read.
inline Counters MakeCounters(const std::vector<CounterSpec> &specs)
{
	Counters out;
	for (const CounterSpec &s : specs)
		out.push_back(std::make_unique<Counter>(s));
	return out;
}

// A program importing the module, loaded for the whole suite; the stand-in serves the
// test host's segments as the instance of the working directory.
class StatTest : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		program_ = new Program("boot");
		program_->Import(Mod());
		// A failed load returns from here, so the counters are not served for that suite.
		ASSERT_EQ(program_->Load(), 0);
		zt::testing::ServeHostCounters();
	}
	static void TearDownTestSuite()
	{
		// Serving stops before the program is deleted, the reverse of the setup order.
		zt::testing::StopServingCounters();
		delete program_;
		program_ = nullptr;
	}
	// Resets the switches a test may have set so that they don't carry over into the next one. A
	// derived fixture that overrides this must call it, or it loses both the reset and the check
	// for leaked handles.
	void TearDown() override
	{
		ZTAPI_FailAttach(0);
		ZTAPI_StopIterationAfter(0);
		EXPECT_EQ(ZTAPI_LiveHandles(), 0) << "every read detaches";
	}
	// Only declared here, so exactly one source file of the test binary has to define it.
	static Program *program_;
};

// What a synthetic backend answered, driven as the host drives it.
struct Answer {
	// Stays -1 when there was no director to drive, which sets that case apart from a successful
	// 0.
	int gethdrs = -1;
	int status = 0;
	std::vector<std::string> headers;
	std::string body;
};

// The body is pulled only after the headers succeeded, but FinishBackend runs either way once
// there is a director. The results are stored in the Answer before that call.
inline Answer Drive(Fetch &fetch, const struct director *dir)
{
	Answer a;
	if (dir == nullptr)
		return a;
	a.gethdrs = fetch.GetHdrs(dir);
	if (a.gethdrs == 0) {
		a.status = fetch.beresp().http()->status;
		a.headers = fetch.beresp().Lines();
		a.body = fetch.PullBody().body;
	}
	fetch.FinishBackend(dir);
	return a;
}

// The Prometheus text of the live counters.
struct PromArgs {
	const char *filters = nullptr;
	bool hostnames = false;
	long resolution = 64;
	bool observatory = false;
	bool filter_zcl = false, filter_accg = false;
};
inline Answer Prometheus(Fetch &fetch, const PromArgs &args = {})
{
	// Filters and the backend must use the same slot of the same fetch: the filters are added to
	// it first, then backend_prometheus receives it.
	struct zmod_priv *slot = fetch.Slot(&Mod());
	if (args.filter_zcl)
		F().add_filter(fetch.ctx(), slot, E("zcl"));
	if (args.filter_accg)
		F().add_filter(fetch.ctx(), slot, E("accounting"));
	const struct director *dir =
	    F().backend_prometheus(fetch.ctx(), slot, args.filters, args.hostnames, args.resolution,
				   E(args.observatory ? "INCLUDE" : "SKIP"));
	return Drive(fetch, dir);
}
inline std::string PrometheusText(const PromArgs &args = {})
{
	// Each call uses a fresh fetch, so filters from an earlier call aren't reused. A failed fetch
	// yields an empty string; tests that need the status call Prometheus instead.
	Fetch fetch;
	return Prometheus(fetch, args).body;
}

}  // namespace stattest
