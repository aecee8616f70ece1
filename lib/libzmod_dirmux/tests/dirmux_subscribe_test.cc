// The update callback of a subscribed director, fed with lists made by hand: which
// entries each update leaves, which backends it makes and deletes, how a backend is
// described to the host, and what the director's destruction takes down.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dirmux.h"
#include "synthetic_list.h"
#include "zeltrop/ztim.h"
#include "zt_host.h"

namespace dmtest {
namespace {

using zt::host::BackendEvent;

constexpr auto NEW = ENDPOINT_INFO_NEW;
constexpr auto PRESENT = ENDPOINT_INFO_PRESENT;
constexpr auto UPDATED = ENDPOINT_INFO_UPDATED;
constexpr auto REMOVED = ENDPOINT_INFO_REMOVED;

// A director "d" of a program, subscribed as far as the callback can tell (its tag and
// program set, as .subscribe() leaves them), without a discovery library behind it.
class Subscribed {
public:
	Subscribed()
	{
		dirmux_store_event(ZCL_EVENT_LOAD);
		zt::host::Task init(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace, &program_);
		zmod_director__init(init.ctx(), &d_, "d", zmod_enum_hash);
		d_->tag = strdup("TEST:synthetic");
		d_->zcl = program_.zcl();
		d_->update_cb = dirmux_tag_update;
		zt::host::ClearGlobalLog();
		zt::host::ClearBackendRecords();
	}
	~Subscribed()
	{
		if (d_ != nullptr)
			Destroy();
		dirmux_store_event(ZCL_EVENT_DISCARD);
	}
	// The director's destructor, with the tag of a library that knows none of it.
	void Destroy() { zmod_director__fini(&d_); }
	void Update(const std::vector<Rec> &recs)
	{
		SyntheticList l(recs);
		Update(l);
	}
	void Update(SyntheticList &l) { dirmux_tag_update(l.list(), l.hints(), d_); }
	struct zmod_dirmux_director *d() { return d_; }
	zt::host::Program &program() { return program_; }
	std::vector<std::string> Names() const
	{
		std::vector<std::string> out;
		for (uint32_t i = 0; i < d_->n_be; i++)
			out.push_back(d_->zdir[i].backend->zcl_name);
		return out;
	}

private:
	zt::host::Program program_{"subscriber"};
	struct zmod_dirmux_director *d_ = nullptr;
};

std::vector<std::string> LogTexts(const std::vector<zt::host::LogRecord> &log, enum zsl_tag_e tag)
{
	std::vector<std::string> out;
	for (const auto &r : log)
		if (r.tag == tag)
			out.push_back(r.text);
	return out;
}

// The global log's records of this tag, the log cleared.
std::vector<std::string> LogTexts(enum zsl_tag_e tag)
{
	const auto log = zt::host::GlobalLog();
	zt::host::ClearGlobalLog();
	return LogTexts(log, tag);
}

TEST(TagUpdate, EachStateKeepsMakesOrDeletesItsBackend)
{
	Subscribed s;
	const Rec a{1, NEW, "192.0.2.1", 80, nullptr, 80, 1, 1, "a"};
	const Rec b{2, NEW, "192.0.2.2", 80, nullptr, 80, 1, 1, "b"};
	const Rec c{3, NEW, "192.0.2.3"};
	const Rec both{4, NEW, "192.0.2.4", 8080, "2001:db8::4", 8443};
	auto as = [](Rec r, enum endpoint_info_state st, uint16_t pri = 1, uint16_t wgt = 1) {
		r.state = st;
		r.priority = pri;
		r.weight = wgt;
		return r;
	};
	struct Step {
		std::vector<Rec> recs;
		std::vector<std::string> names;
		std::vector<std::string> log;
		std::vector<std::string> errors;
	};
	const std::vector<Step> steps = {
	    {{a, b},
	     {"dirmux.d.a", "dirmux.d.b"},
	     {"dirmux: Created backend dirmux.d.a", "dirmux: Created backend dirmux.d.b"},
	     {}},
	    // PRESENT keeps its backend and takes the new priority and weight; UPDATED makes
	    // it anew; a record with both addresses is named by both.
	    {{as(a, PRESENT, 5, 7), as(b, UPDATED), c, both},
	     {"dirmux.d.a", "dirmux.d.b", "dirmux.d.(sa4:192.0.2.3:80)",
	      "dirmux.d.(sa4:192.0.2.4:8080).(sa6:2001:db8::4:8443)"},
	     {"dirmux: Deleted backend dirmux.d.b", "dirmux: Created backend dirmux.d.b",
	      "dirmux: Created backend dirmux.d.(sa4:192.0.2.3:80)",
	      "dirmux: Created backend dirmux.d.(sa4:192.0.2.4:8080).(sa6:2001:db8::4:8443)"},
	     {}},
	    // REMOVED deletes; an unknown REMOVED record is skipped; an unknown PRESENT one is
	    // made; a state no producer sets is logged and ignored.
	    {{as(a, REMOVED), as(b, PRESENT), as(c, PRESENT), as(both, PRESENT),
	      Rec{9, REMOVED, "192.0.2.9"}, Rec{10, PRESENT, "192.0.2.10"},
	      Rec{11, static_cast<enum endpoint_info_state>(7), "192.0.2.11"}},
	     {"dirmux.d.b", "dirmux.d.(sa4:192.0.2.3:80)",
	      "dirmux.d.(sa4:192.0.2.4:8080).(sa6:2001:db8::4:8443)",
	      "dirmux.d.(sa4:192.0.2.10:80)"},
	     {"dirmux: Deleted backend dirmux.d.a",
	      "dirmux: Created backend dirmux.d.(sa4:192.0.2.10:80)"},
	     {"dirmux: Info in unknown state"}},
	    {{as(b, REMOVED), as(c, REMOVED), as(both, REMOVED), Rec{10, REMOVED, "192.0.2.10"}},
	     {},
	     {"dirmux: Deleted backend dirmux.d.b",
	      "dirmux: Deleted backend dirmux.d.(sa4:192.0.2.3:80)",
	      "dirmux: Deleted backend dirmux.d.(sa4:192.0.2.4:8080).(sa6:2001:db8::4:8443)",
	      "dirmux: Deleted backend dirmux.d.(sa4:192.0.2.10:80)"},
	     {}},
	};
	const struct director *a_backend = nullptr;
	for (size_t i = 0; i < steps.size(); i++) {
		SCOPED_TRACE("update " + std::to_string(i + 1));
		const uint32_t seq = s.d()->tag_update_seq;
		s.Update(steps[i].recs);
		EXPECT_EQ(s.d()->tag_update_seq, seq + 1);
		EXPECT_EQ(s.d()->types[DIRMUX_LEVEL_TYPE].n, s.d()->n_be);
		EXPECT_EQ(s.Names(), steps[i].names);
		const auto log = zt::host::GlobalLog();
		zt::host::ClearGlobalLog();
		EXPECT_EQ(LogTexts(log, SLT_ZCL_Log), steps[i].log);
		EXPECT_EQ(LogTexts(log, SLT_Error), steps[i].errors);
		if (i == 0)
			a_backend = s.d()->zdir[0].backend;
		if (i == 1) {
			EXPECT_EQ(s.d()->zdir[0].backend, a_backend);
			EXPECT_EQ(s.d()->zdir[0].priority, 5);
			EXPECT_EQ(s.d()->zdir[0].weight, 7.0);
			union dirmux_hash h;
			memset(h.h8, 1, sizeof h.h8);
			EXPECT_TRUE(dirmux_hash_eq(s.d()->zdir[0].hash.h8, h.h8));
		}
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

// How a record becomes a backend description: TLS, verification and host header.
TEST(TagUpdate, DescriptionFollowsTemplateRecordAndDirector)
{
	struct Case {
		const char *what;
		bool tmpl;
		unsigned tmpl_ssl;
		const char *tmpl_host;
		const char *v4;
		unsigned port4;
		const char *v6;
		unsigned port6;
		uint32_t is_ssl;
		enum endpoint_ssl_verify_peer verify;
		const char *rec_host;
		const char *dir_host;
		unsigned sslflags;
		const char *hosthdr;
	};
	constexpr auto UNSET = ENDPOINT_SSL_VERIFY_PEER_UNSET;
	constexpr auto VTRUE = ENDPOINT_SSL_VERIFY_PEER_TRUE;
	constexpr auto VFALSE = ENDPOINT_SSL_VERIFY_PEER_FALSE;
	const char *v4 = "192.0.2.1", *v6 = "2001:db8::1";
	const Case cases[] = {
	    {"plain", false, 0, nullptr, v4, 80, nullptr, 0, 0, UNSET, nullptr, nullptr, 0,
	     "group.example"},
	    {"v4 443", false, 0, nullptr, v4, 443, nullptr, 0, 0, UNSET, nullptr, nullptr, 1,
	     "group.example"},
	    {"v6 443", false, 0, nullptr, nullptr, 0, v6, 443, 0, UNSET, nullptr, nullptr, 1,
	     "group.example"},
	    {"v4 80 v6 443", false, 0, nullptr, v4, 80, v6, 443, 0, UNSET, nullptr, nullptr, 1,
	     "group.example"},
	    {"443 and is_ssl stays 1", false, 0, nullptr, v4, 443, nullptr, 0, 1, UNSET, nullptr,
	     nullptr, 1, "group.example"},
	    {"is_ssl", false, 0, nullptr, v4, 80, nullptr, 0, 1, UNSET, nullptr, nullptr, 1,
	     "group.example"},
	    {"verify false", false, 0, nullptr, v4, 443, nullptr, 0, 0, VFALSE, nullptr, nullptr, 5,
	     "group.example"},
	    {"record host", false, 0, nullptr, v4, 80, nullptr, 0, 0, UNSET, "rec.example", nullptr,
	     0, "rec.example"},
	    {"director host", false, 0, nullptr, v4, 80, nullptr, 0, 0, UNSET, "rec.example",
	     "dir.example", 0, "dir.example"},
	    {"template 443 not TLS", true, 0, "tmpl.example", v4, 443, nullptr, 0, 0, UNSET,
	     nullptr, nullptr, 0, "tmpl.example"},
	    {"template TLS, verify true", true, 5, "tmpl.example", v4, 80, nullptr, 0, 0, VTRUE,
	     nullptr, nullptr, 1, "tmpl.example"},
	    {"template noverify unset", true, 4, "tmpl.example", v4, 80, nullptr, 0, 0, UNSET,
	     nullptr, nullptr, 4, "tmpl.example"},
	    {"template is_ssl", true, 0, "tmpl.example", v4, 80, nullptr, 0, 1, VFALSE,
	     "rec.example", nullptr, 5, "rec.example"},
	    {"template director host", true, 1, "tmpl.example", v4, 80, nullptr, 0, 0, UNSET,
	     "rec.example", "dir.example", 1, "dir.example"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Subscribed s;
		if (c.dir_host != nullptr)
			s.d()->host_header = strdup(c.dir_host);
		Rec r{1, NEW, c.v4, c.port4, c.v6, c.port6};
		r.is_ssl = c.is_ssl;
		r.verify = c.verify;
		r.host = c.rec_host;
		SyntheticList l({r});
		if (c.tmpl) {
			l.hints()->backend.magic = BACKEND_MAGIC;
			l.hints()->backend.sslflags = c.tmpl_ssl;
			l.hints()->backend.hosthdr = c.tmpl_host;
			l.hints()->backend.connect_timeout = 2.5;
			l.hints()->backend.max_connections = 17;
		}
		l.hints()->probe.magic = ZRT_BACKEND_PROBE_MAGIC;
		l.hints()->probe.url = "/health";
		s.Update(l);
		const auto made = zt::host::MadeBackends();
		ASSERT_EQ(made.size(), 1u);
		EXPECT_EQ(made[0].sslflags, c.sslflags);
		EXPECT_EQ(made[0].hosthdr, c.hosthdr);
		EXPECT_EQ(made[0].probe_url, "/health");
		EXPECT_EQ(made[0].connect_timeout, c.tmpl ? 2.5 : 0);
		EXPECT_EQ(made[0].max_connections, c.tmpl ? 17u : 0u);
		EXPECT_EQ(made[0].ipv4_addr, c.v4 ? c.v4 : "");
		EXPECT_EQ(made[0].ipv6_addr, c.v6 ? c.v6 : "");
		EXPECT_EQ(made[0].ipv4_suckaddr,
			  c.v4 ? std::string(c.v4) + ":" + std::to_string(c.port4) : "");
		EXPECT_EQ(made[0].ipv6_suckaddr,
			  c.v6 ? std::string(c.v6) + ":" + std::to_string(c.port6) : "");
	}
}

TEST(TagUpdate, RefusedBackendIsAPlaceholderRetriedNextUpdate)
{
	Subscribed s;
	const Rec a{1, NEW, "192.0.2.1", 80, nullptr, 80, 3, 4, "a"};
	const Rec b{2, NEW, "192.0.2.2", 80, nullptr, 80, 1, 1, "b"};
	zt::host::RefuseBackends(1);
	s.Update({a, b});
	ASSERT_EQ(s.d()->n_be, 2u);
	EXPECT_TRUE(dirmux_is_placeholder(s.d()->zdir[0].backend));
	EXPECT_EQ(s.d()->zdir[0].weight, 0.0);
	EXPECT_EQ(s.d()->zdir[0].priority, 0);
	union dirmux_hash zero = {};
	EXPECT_TRUE(dirmux_hash_eq(s.d()->zdir[0].hash.h8, zero.h8));
	EXPECT_EQ(LogTexts(SLT_ZCL_Log),
		  (std::vector<std::string>{"dirmux: Failed to create backend",
					    "dirmux: Created backend dirmux.d.b"}));
	// Listed again as unchanged, the record finds no entry and is made now.
	Rec a2 = a, b2 = b;
	a2.state = b2.state = PRESENT;
	s.Update({a2, b2});
	EXPECT_EQ(s.Names(), (std::vector<std::string>{"dirmux.d.a", "dirmux.d.b"}));
	EXPECT_EQ(LogTexts(SLT_ZCL_Log),
		  std::vector<std::string>{"dirmux: Created backend dirmux.d.a"});
	EXPECT_EQ(s.d()->zdir[0].priority, 3);
}

TEST(TagUpdate, DestructorDeletesRealBackendsOnly)
{
	Subscribed s;
	zt::host::RefuseBackends(2);
	s.Update({Rec{1, NEW, "192.0.2.1"}, Rec{2, NEW, "192.0.2.2"}, Rec{3, NEW, "192.0.2.3"}});
	ASSERT_TRUE(dirmux_is_placeholder(s.d()->zdir[1].backend));
	zt::host::ClearBackendRecords();
	s.Destroy();
	std::vector<std::string> deleted;
	for (const auto &e : zt::host::BackendEvents())
		if (e.kind == BackendEvent::kDeleted)
			deleted.push_back(e.zcl_name);
	EXPECT_EQ(deleted, (std::vector<std::string>{"dirmux.d.(sa4:192.0.2.1:80)",
						     "dirmux.d.(sa4:192.0.2.3:80)"}));
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
}

TEST(TagUpdate, DebugBitDelaysTheSwap)
{
	for (bool delay : {false, true}) {
		SCOPED_TRACE(delay ? "bit 28 set" : "bit 28 clear");
		zt::host::ScopedParams p([&](struct params *prm) {
			if (delay)
				prm->debug_bits[DBG_DELAY_DIRMUX_SWAP / 8] |=
				    static_cast<uint8_t>(1u << (DBG_DELAY_DIRMUX_SWAP % 8));
		});
		Subscribed s;
		s.Update({Rec{1, NEW, "192.0.2.1"}});
		const double swapped = ZTIM_mono();
		const auto events = zt::host::BackendEvents();
		ASSERT_FALSE(events.empty());
		if (delay) {
			EXPECT_GE(swapped - events.back().when, 0.003);
		}
		EXPECT_EQ(s.d()->n_be, 1u);
	}
}

// A task that holds a backend from before an update keeps a readable record until it
// ends; the host frees it then (ASan would report a use after that).
TEST(TagUpdate, TaskKeepsUsingABackendDeletedMidTask)
{
	Subscribed s;
	s.Update({Rec{1, NEW, "192.0.2.1", 80, nullptr, 80, 1, 1, "a"}});
	const struct director *held;
	{
		zt::host::Task task(ZCL_MET_BACKEND_FETCH);
		held = s.d()->zdir[0].backend;
		s.Update({Rec{1, REMOVED, "192.0.2.1", 80, nullptr, 80, 1, 1, "a"}});
		EXPECT_EQ(s.d()->n_be, 0u);
		EXPECT_EQ(zt::host::LiveMadeBackends(), 1);
		EXPECT_STREQ(held->zcl_name, "dirmux.d.a");
		EXPECT_EQ(held->magic, DIRECTOR_MAGIC);
		EXPECT_EQ(held->healthy(held, nullptr, nullptr) & 1u, 1u);
	}
	EXPECT_EQ(zt::host::LiveMadeBackends(), 0);
	EXPECT_EQ(zt::host::BackendEvents().back().kind, BackendEvent::kFreed);
}

// Big lists go through an index by hash: the same entries as a scan would find.
TEST(TagUpdate, BigListsKeepEveryPresentBackend)
{
	Subscribed s;
	std::vector<Rec> recs;
	std::vector<std::string> addrs;
	addrs.reserve(200);
	for (int i = 0; i < 200; i++)
		addrs.push_back("10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100));
	for (int i = 0; i < 200; i++)
		recs.push_back(Rec{static_cast<unsigned char>(i + 1), NEW, addrs[i].c_str()});
	recs.resize(200);
	s.Update(recs);
	std::vector<const struct director *> before;
	for (uint32_t i = 0; i < s.d()->n_be; i++)
		before.push_back(s.d()->zdir[i].backend);
	for (auto &r : recs)
		r.state = PRESENT;
	recs[7].state = UPDATED;
	s.Update(recs);
	ASSERT_EQ(s.d()->n_be, 200u);
	for (uint32_t i = 0; i < 200; i++) {
		if (i != 7) {
			EXPECT_EQ(s.d()->zdir[i].backend, before[i]) << i;
		}
	}
	EXPECT_NE(s.d()->zdir[7].backend, before[7]);
}

// A library may deliver updates on its own thread as soon as the director subscribed,
// while the rest of zcl_init still runs: .set_identity() then looks for its entry in an
// array that an update may swap out and free at any moment.
TEST(UpdateThreads, SetIdentityWhileUpdatesArrive)
{
	Subscribed s;
	std::vector<std::string> addrs;
	std::vector<Rec> recs;
	for (unsigned i = 0; i < 64; i++)
		addrs.push_back("10.1.0." + std::to_string(i + 1));
	for (unsigned i = 0; i < 64; i++)
		recs.push_back(Rec{i + 1, NEW, addrs[i].c_str()});
	s.Update(recs);
	for (auto &r : recs)
		r.state = PRESENT;
	std::atomic<bool> stop{false};
	std::thread updates([&] {
		SyntheticList l(recs);
		while (!stop.load())
			s.Update(l);
	});
	// The last record's hash: every lookup walks the whole array.
	unsigned char last[32];
	memset(last, 64, sizeof last);
	struct zmod_priv blob = {};
	blob.priv = last;
	blob.len = 32;
	int failed = 0;
	for (int i = 0; i < 2000; i++) {
		zt::host::Task init(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace, &s.program());
		struct zmod_director_set_identity_arg arg = {};
		arg.valid_hash = 1;
		arg.hash = &blob;
		zmod_director_set_identity(init.ctx(), s.d(), &arg);
		failed += init.failed() ? 1 : 0;
	}
	stop = true;
	updates.join();
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(dirmux_identity_status(s.d()), DIRMUX_IDENTITY_FOUND);
}

}  // namespace
}  // namespace dmtest
