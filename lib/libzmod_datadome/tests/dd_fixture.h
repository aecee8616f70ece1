// The datadome module through the test host, against a scripted validation service on
// 127.0.0.1: objects configured as in zcl_init, client tasks built from request lines,
// the verdict header and the module's counters read back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dd.h"
#include "dd_split.h"
#include "httpd.h"
#include "zt_host.h"

namespace dd_test {

// The counters in block order, as statistics readers see them.
inline const std::vector<std::string> &CounterNames()
{
	static const std::vector<std::string> names = {"req",
						       "req_sent",
						       "req_failed",
						       "req_no_status",
						       "req_passed",
						       "req_redirected",
						       "req_bad",
						       "req_blocked",
						       "req_limited",
						       "req_unknown",
						       "req_status",
						       "req_body_overflow",
						       "req_no_location",
						       "client_workspace_overflow",
						       "req_field_limit"};
	return names;
}

// The counters of the live segment "ZMOD_DATADOME" by name; empty when there is none.
inline std::map<std::string, uint64_t> Counters()
{
	std::map<std::string, uint64_t> out;
	for (const auto &s : zt::host::Segments()) {
		if (s.name != "ZMOD_DATADOME")
			continue;
		for (size_t i = 0; i < s.counters.size() && i < CounterNames().size(); i++)
			out[CounterNames()[i]] = s.counters[i];
	}
	return out;
}

// The entries of a form body in order, split at "&" and the first "=".
inline std::vector<std::pair<std::string, std::string>> FormEntries(const std::string &body)
{
	std::vector<std::pair<std::string, std::string>> out;
	for (const auto &entry : Split(body, '&')) {
		const size_t eq = entry.find('=');
		out.emplace_back(entry.substr(0, eq),
				 eq == std::string::npos ? "" : entry.substr(eq + 1));
	}
	return out;
}

inline std::optional<std::string> FormField(const std::string &body, const std::string &key)
{
	for (const auto &[k, v] : FormEntries(body))
		if (k == key)
			return v;
	return std::nullopt;
}

constexpr int kSlotKey = 0;

class DataDomeTest : public ::testing::Test {
protected:
	using Config = std::function<void(ZRT_CTX, struct zmod_datadome_init *)>;

	static const zt::host::Module &Mod()
	{
		return zt::host::Module::LoadOnce(ZT_MODULE_DATADOME, "datadome");
	}
	template <class F>
	static F *Fn(const char *member)
	{
		F *f = Mod().Fn<F>(member);
		EXPECT_NE(f, nullptr) << member;
		return f;
	}
	static ZCL_ENUM Enum(const char *value) { return Mod().Enum(value); }

	void SetUp() override
	{
		xfer_.emplace(HTTPXFER_LIB_PATH);
		ASSERT_TRUE(xfer_->started()) << xfer_->error();
		program_ = std::make_unique<zt::host::Program>("datadome");
		program_->Import(Mod());
		ASSERT_EQ(program_->Load(), 0);
	}

	void TearDown() override
	{
		for (auto *obj : objects_)
			Fn<td_datadome_init__fini>("init__fini")(&obj);
		objects_.clear();
		program_.reset();
		srv_.Stop();
		xfer_.reset();
	}

	// The service's base URL, with no trailing slash.
	std::string Base() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }

	// An object made and configured in a zcl_init task: the service at `path` on the test
	// server, the key "k3y", a response timeout of 5 s, then `config`.
	struct zmod_datadome_init *NewObject(const std::string &path, const Config &config = {})
	{
		zt::host::Task init(ZCL_MET_INIT);
		struct zmod_datadome_init *obj = nullptr;
		Fn<td_datadome_init__init>("init__init")(init.ctx(), &obj, "dd");
		Fn<td_datadome_init_set_host>("init_set_host")(init.ctx(), obj, Base().c_str());
		Fn<td_datadome_init_set_path>("init_set_path")(init.ctx(), obj, path.c_str());
		Fn<td_datadome_init_set_key>("init_set_key")(init.ctx(), obj, "k3y");
		Fn<td_datadome_init_set_timeout>("init_set_timeout")(init.ctx(), obj,
								     Enum("RESPONSE"), 5.0);
		if (config)
			config(init.ctx(), obj);
		EXPECT_FALSE(init.failed()) << init.failures()[0];
		objects_.push_back(obj);
		return obj;
	}

	// A zcl_recv task of request line `method url HTTP/1.1`, the header lines given and
	// a client at 192.0.2.10:51234 unless `ip` names another.
	static std::unique_ptr<zt::host::Task>
	Client(const std::vector<std::string> &lines, const std::string &method = "GET",
	       const std::string &url = "/", ZCL_IP ip = nullptr,
	       unsigned ws = zt::host::Task::kDefaultWorkspace)
	{
		auto t = std::make_unique<zt::host::Task>(ZCL_MET_RECV, ws);
		t->req().SetFirstLine(method + " " + url + " HTTP/1.1");
		for (const auto &l : lines)
			t->req().AddRaw(l);
		t->SetClientIp(ip != nullptr ? ip : zt::host::Ip("192.0.2.10", 51234));
		return t;
	}

	static struct zmod_priv *Slot(zt::host::Task &t) { return t.Slot(&kSlotKey); }

	static void Check(zt::host::Task &t, struct zmod_datadome_init *obj)
	{
		Fn<td_datadome_init_check_request>("init_check_request")(t.ctx(), obj, Slot(t));
	}
	static int Synth(zt::host::Task &t, struct zmod_datadome_init *obj)
	{
		return static_cast<int>(
		    Fn<td_datadome_init_synth>("init_synth")(t.ctx(), obj, Slot(t)));
	}
	static void Deliver(zt::host::Task &t, struct zmod_datadome_init *obj)
	{
		Fn<td_datadome_init_deliver>("init_deliver")(t.ctx(), obj, Slot(t));
	}
	static void FetchCall(zt::host::Task &t, struct zmod_datadome_init *obj)
	{
		Fn<td_datadome_init_fetch>("init_fetch")(t.ctx(), obj);
	}

	// Every value of the verdict header in the client request.
	static std::vector<std::string> Verdicts(zt::host::Task &t)
	{
		std::vector<std::string> out;
		for (const auto &l : t.req().Lines())
			if (l.rfind("X-DataDomeResponse: ", 0) == 0)
				out.push_back(l.substr(20));
		return out;
	}

	// The body of the last validation request the service received.
	std::string LastBody() const
	{
		auto reqs = srv_.Requests();
		return reqs.empty() ? std::string() : reqs.back().body;
	}

	// Checks a request with a service that answers 200 at `path` and returns the body it
	// posted.
	std::string PostedBody(zt::host::Task &t, struct zmod_datadome_init *obj)
	{
		const size_t before = srv_.RequestCount();
		Check(t, obj);
		EXPECT_EQ(srv_.RequestCount(), before + 1);
		return LastBody();
	}

	zt::httpd::Server srv_;
	std::optional<zt::host::HttpXfer> xfer_;
	std::unique_ptr<zt::host::Program> program_;
	std::vector<struct zmod_datadome_init *> objects_;
};

}  // namespace dd_test
