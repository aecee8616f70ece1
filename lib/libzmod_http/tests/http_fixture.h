// The http module through the test host: libhttpxfer loaded and started as the host does
// before any module (once per test program), the module loaded once, and a task-bound
// caller of every member.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "httpd.h"
#include "httpxfer/curz.h"
#include "zmod_http_if.h"
#include "zt_host.h"

namespace httptest {

// libhttpxfer for the whole test program, started before the first test and stopped
// after the last, on the command-line thread.
class XferEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		xfer_ = std::make_unique<zt::host::HttpXfer>(HTTPXFER_LIB_PATH);
		ASSERT_TRUE(xfer_->started()) << xfer_->error();
	}
	void TearDown() override { xfer_.reset(); }

	// Runs `body` with the parameters `change` sets. The engine threads read them, so the
	// library is stopped around the change and started again after.
	void WithParams(const std::function<void(struct params *)> &change,
			const std::function<void()> &body)
	{
		// The library is stopped before the parameters change, and stopped again while `p` is
		// still alive, so no engine thread is running at either change. The final SetUp comes
		// after the inner scope has closed, so later tests run without `change`.
		xfer_.reset();
		{
			zt::host::ScopedParams p(change);
			SetUp();
			body();
			xfer_.reset();
		}
		SetUp();
	}

private:
	std::unique_ptr<zt::host::HttpXfer> xfer_;
};

// Being inline, this is one variable for the whole program, so the environment is registered once
// however many test sources include the header. Registration happens during static initialization,
// ahead of the test run, and googletest owns and deletes the object.
inline XferEnvironment *const kXferEnvironment =
    static_cast<XferEnvironment *>(::testing::AddGlobalTestEnvironment(new XferEnvironment));

inline const zt::host::Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_HTTP, "http");
}

inline bool Eventually(const std::function<bool()> &cond, int ms = 10000)
{
	// The steady clock keeps the deadline right when the wall clock is set. The condition is
	// tested before the time, so it is tried at least once even with `ms` at 0, and a success seen
	// just after the deadline still counts.
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

inline uint64_t Counter(const uint64_t &c)
{
	// Relaxed is enough to read one counter whole while other threads update it, but it orders
	// nothing else: a new count does not prove that other data written beside it is visible yet.
	return __atomic_load_n(&c, __ATOMIC_RELAXED);
}

using Texts = std::vector<std::string>;

inline std::string Str(const char *s)
{
	return s == nullptr ? "(none)" : s;
}

// Every member of the module, called for one task with its per-task slot.
class Http {
public:
	// The slot is fetched once and kept, and the task is held by reference, so the task must
	// outlive this object.
	explicit Http(zt::host::Task &task) : task_(task), slot_(task.Slot(&Mod())) {}

	ZRT_CTX ctx() const { return task_.ctx(); }
	struct zmod_priv *slot() const { return slot_; }

	void init(long name, const char *level = "HIGH", bool validate = false)
	{
		F<td_http_init>("init")(ctx(), slot_, name, E(level), validate);
	}
	void finish(long name) { F<td_http_finish>("finish")(ctx(), slot_, name); }
	bool req_sent(long name) { return F<td_http_req_sent>("req_sent")(ctx(), slot_, name); }
	void set_log_level(long name, const char *level)
	{
		F<td_http_set_log_level>("set_log_level")(ctx(), slot_, name, E(level));
	}
	void debug_print(long name) { F<td_http_debug_print>("debug_print")(ctx(), slot_, name); }
	long get_request_count(bool async_only = false)
	{
		// Takes no slot, unlike most members here, so the call names no task slot to count for.
		return F<td_http_get_request_count>("get_request_count")(ctx(), async_only);
	}
	long task_count(long name, bool async_only = false)
	{
		return F<td_http_task_count>("task_count")(ctx(), name, async_only);
	}
	const char *version() { return F<td_http_version>("version")(ctx()); }

	void set_url(long name, const char *url)
	{
		F<td_http_req_set_url>("req_set_url")(ctx(), slot_, name, url);
	}
	void set_url(long name, const std::string &url) { set_url(name, url.c_str()); }
	void set_method(long name, const char *method)
	{
		F<td_http_req_set_method>("req_set_method")(ctx(), slot_, name, method);
	}
	void set_header(long name, const char *header, const char *value)
	{
		F<td_http_req_set_header>("req_set_header")(ctx(), slot_, name, header, value);
	}
	void unset_header(long name, const char *header)
	{
		F<td_http_req_unset_header>("req_unset_header")(ctx(), slot_, name, header);
	}
	const char *get_header(long name, const char *header, const char *def = nullptr)
	{
		return F<td_http_req_get_header>("req_get_header")(ctx(), slot_, name, header, def);
	}
	void copy_headers(long name, const char *list = "")
	{
		F<td_http_req_copy_headers>("req_copy_headers")(ctx(), slot_, name, list);
	}
	void copy_body(long name) { F<td_http_req_copy_body>("req_copy_body")(ctx(), slot_, name); }
	void set_sparam(long name, const char *param, const char *value)
	{
		F<td_http_req_set_sparam>("req_set_sparam")(ctx(), slot_, name, param, value, 0);
	}
	void set_iparam(long name, const char *param, long value)
	{
		F<td_http_req_set_iparam>("req_set_iparam")(ctx(), slot_, name, param, value, 0);
	}
	void set_max_loops(long name, long loops)
	{
		F<td_http_req_set_max_loops>("req_set_max_loops")(ctx(), slot_, name, loops);
	}
	long get_loops(long name)
	{
		return F<td_http_req_get_loops>("req_get_loops")(ctx(), slot_, name);
	}
	bool is_loop(long name)
	{
		return F<td_http_req_is_loop>("req_is_loop")(ctx(), slot_, name);
	}
	bool send(long name, bool skip_body = false)
	{
		return F<td_http_req_send>("req_send")(ctx(), slot_, name, skip_body);
	}
	bool send_and_finish(long name)
	{
		return F<td_http_req_send_and_finish>("req_send_and_finish")(ctx(), slot_, name, 0);
	}

	bool is_ready(long name)
	{
		return F<td_http_resp_is_ready>("resp_is_ready")(ctx(), slot_, name);
	}
	void wait(long name) { F<td_http_resp_wait>("resp_wait")(ctx(), slot_, name); }
	long status(long name)
	{
		return F<td_http_resp_get_status>("resp_get_status")(ctx(), slot_, name);
	}
	long errorcode(long name)
	{
		return F<td_http_resp_get_errorcode>("resp_get_errorcode")(ctx(), slot_, name);
	}
	const char *reason(long name)
	{
		return F<td_http_resp_get_reason>("resp_get_reason")(ctx(), slot_, name);
	}
	const char *resp_header(long name, const char *header, const char *def = nullptr)
	{
		return F<td_http_resp_get_header>("resp_get_header")(ctx(), slot_, name, header,
								     def);
	}
	void resp_copy_headers(long name, const char *header = "")
	{
		F<td_http_resp_copy_headers>("resp_copy_headers")(ctx(), slot_, name, header);
	}
	ZCL_BLOB body_blob(long name)
	{
		return F<td_http_resp_get_body_blob>("resp_get_body_blob")(ctx(), slot_, name);
	}
	const char *body(long name)
	{
		return F<td_http_resp_get_body>("resp_get_body")(ctx(), slot_, name);
	}
	long body_len(long name)
	{
		return F<td_http_resp_get_body_len>("resp_get_body_len")(ctx(), slot_, name);
	}

	const char *zeltrop_url(const char *url)
	{
		return F<td_http_zeltrop_url>("zeltrop_url")(ctx(), url);
	}
	const char *backend_url(const struct director *be, const char *url)
	{
		return F<td_http_backend_url>("backend_url")(ctx(), be, url);
	}
	// `call` stands for the call site's slot, which keeps the expression compiled from the first
	// non-empty `prefix`. A case with another prefix needs a fresh slot, or the old expression is
	// used. With no prefix and a count of 1, "/img07.jpg" becomes "/img08.jpg" behind
	// `url_prefix`, as the width of the digit run is kept.
	const char *prefetch_next_url(struct zmod_priv *call, const char *prefix,
				      const char *url_prefix, const char *url, long count = 1,
				      const char *base = "DECIMAL")
	{
		return F<td_http_prefetch_next_url>("prefetch_next_url")(
		    ctx(), call, prefix, url_prefix, url, count, E(base));
	}

	// The module's trace lines so far.
	std::vector<std::string> Log() const { return task_.LogTexts(SLT_ZCL_Log); }
	// Matches a whole line exactly, not a part of one, against the log as it stands at the call.
	bool Logged(const std::string &line) const
	{
		auto l = Log();
		return std::find(l.begin(), l.end(), line) != l.end();
	}

private:
	template <class T>
	static T *F(const char *member)
	{
		// The type and the member name are paired by hand at each call, and the compiler cannot
		// check that they belong together. A missing member is reported by name before the caller
		// uses the pointer. EXPECT is used because ASSERT macros need a function that returns
		// void.
		T *f = Mod().Fn<T>(member);
		EXPECT_NE(f, nullptr) << member;
		return f;
	}
	static ZCL_ENUM E(const char *value)
	{
		// Enum arguments are passed as the module's own value for the text, and a word the module
		// does not know fails the test with that word shown.
		ZCL_ENUM e = Mod().Enum(value);
		EXPECT_NE(e, nullptr) << value;
		return e;
	}

	zt::host::Task &task_;
	struct zmod_priv *slot_;
};

// The echo server most cases send to: "/slow" answers after 300 ms, "/hang" never,
// every other path echoes the request.
class Server : public zt::httpd::Server {
public:
	Server()
	{
		Route("/slow", [](const zt::httpd::Request &) {
			return zt::httpd::Reply().Delay(300).Status(200, "OK", {}, "slow");
		});
		Route("/hang",
		      [](const zt::httpd::Request &) { return zt::httpd::Reply().Hang(); });
		// Echoing by default lets a test check what was really sent by reading the response body.
		Fallback([](const zt::httpd::Request &r) { return zt::httpd::Echo(r); });
	}
};

// A port on 127.0.0.1 that refuses connections: bound and kept, never listening, so that
// no other test running meanwhile can be given it and answer there.
class RefusingPort {
public:
	RefusingPort()
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		EXPECT_GE(fd_, 0);
		// Zeroing leaves the port at 0, which makes the kernel choose a free one at bind;
		// getsockname then tells which it was.
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
		// getsockname reads this as the buffer size and overwrites it with the address length, so
		// it must be set first.
		socklen_t len = sizeof a;
		EXPECT_EQ(getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
		port_ = ntohs(a.sin_port);
	}
	~RefusingPort()
	{
		// The port stays reserved until this close, so the object must live as long as the test
		// relies on refusal.
		if (fd_ >= 0)
			close(fd_);
	}
	// A copy would close the same descriptor twice, and the second close could hit a descriptor
	// opened since.
	RefusingPort(const RefusingPort &) = delete;
	RefusingPort &operator=(const RefusingPort &) = delete;

	int port() const { return port_; }

private:
	int fd_ = -1;
	int port_ = 0;
};

}  // namespace httptest
