// The file module loaded into the test host: a file object built as the host builds it
// (in a program's zcl_init, on the command-line thread), rules added there, and fetches
// through its backend driven as the host drives a synthetic backend.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zmod_file_if.h"
#include "zt_host.h"

namespace filetest {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Program;
using zt::host::Task;

inline const Module &Mod()
{
	return Module::LoadOnce(ZT_MODULE_FILE, "file");
}

struct Fn {
	const Module &m = Mod();
	td_file_arg *arg = m.Fn<td_file_arg>("arg");
	td_file_init__init *init = m.Fn<td_file_init__init>("init__init");
	td_file_init__fini *fini = m.Fn<td_file_init__fini>("init__fini");
	td_file_init_backend *backend = m.Fn<td_file_init_backend>("init_backend");
	td_file_init_allow *allow = m.Fn<td_file_init_allow>("init_allow");
	td_file_init_deny *deny = m.Fn<td_file_init_deny>("init_deny");
	td_file_split_args *split_args = m.Fn<td_file_split_args>("split_args");
	td_file_init_read *read = m.Fn<td_file_init_read>("init_read");
	td_file_init_read_blob *read_blob = m.Fn<td_file_init_read_blob>("init_read_blob");
	td_file_init_read_into_synth *read_into_synth =
	    m.Fn<td_file_init_read_into_synth>("init_read_into_synth");
	td_file_init_append *append = m.Fn<td_file_init_append>("init_append");
	td_file_init_write *write = m.Fn<td_file_init_write>("init_write");
	td_file_init_write_blob *write_blob = m.Fn<td_file_init_write_blob>("init_write_blob");
	td_file_init_write_req_body *write_req_body =
	    m.Fn<td_file_init_write_req_body>("init_write_req_body");
	td_file_init_delete *del = m.Fn<td_file_init_delete>("init_delete");
	td_file_init_exec *exec = m.Fn<td_file_init_exec>("init_exec");
	td_file_init_exec_get_errorcode *exec_get_errorcode =
	    m.Fn<td_file_init_exec_get_errorcode>("init_exec_get_errorcode");
	td_file_init_exists *exists = m.Fn<td_file_init_exists>("init_exists");
	td_file_init_lastaccess *lastaccess = m.Fn<td_file_init_lastaccess>("init_lastaccess");
	td_file_init_lastmodified *lastmodified =
	    m.Fn<td_file_init_lastmodified>("init_lastmodified");
	td_file_init_laststatus *laststatus = m.Fn<td_file_init_laststatus>("init_laststatus");
	td_file_init_size *size = m.Fn<td_file_init_size>("init_size");
	ZCL_ENUM FILE_ = m.Enum("FILE");
	ZCL_ENUM DIR_ = m.Enum("DIR");
	ZCL_ENUM BOTH_ = m.Enum("BOTH");
};

inline const Fn &F()
{
	static Fn fn;
	return fn;
}

inline std::string ReadFile(const std::string &path)
{
	std::string out;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "(missing)";
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	close(fd);
}

// The constructor's arguments; nullopt is the ZCL default "none" (a NULL string).
struct InitArgs {
	std::optional<std::string> root;
	std::optional<std::string> mimedb;  // none: no MIME map
	bool disable_symlinks = false;
};

// One program holding one file object named "files"; load_error() is "" when it was built.
class FileObject {
public:
	explicit FileObject(const InitArgs &a) : program_("files")
	{
		program_.Import(Mod());
		const char *name = program_.Name("files");
		const char *root = a.root ? program_.Name(*a.root) : nullptr;
		const char *mimedb = a.mimedb ? program_.Name(*a.mimedb) : nullptr;
		const unsigned nosym = a.disable_symlinks ? 1 : 0;
		program_.Init([this, name, root, mimedb, nosym](
				  ZRT_CTX ctx) { F().init(ctx, &obj_, name, root, mimedb, nosym); },
			      [this] { F().fini(&obj_); });
		if (program_.Load() != 0)
			error_ = program_.load_error();
	}
	const std::string &load_error() const { return error_; }
	struct zmod_file_init *obj() const { return obj_; }
	Program &program() { return program_; }
	const struct director *dir() const
	{
		Task t(ZCL_MET_BACKEND_FETCH);
		return F().backend(t.ctx(), obj_);
	}

	// .allow or .deny in a task of its own running `method`; "" or the failure text.
	std::string Rule(bool allow, const char *path, const char *mode,
			 unsigned method = ZCL_MET_INIT)
	{
		Task t(method, Task::kDefaultWorkspace, &program_);
		if (allow)
			F().allow(t.ctx(), obj_, path, mode);
		else
			F().deny(t.ctx(), obj_, path, mode);
		return t.failures().empty() ? "" : t.failures().front();
	}

private:
	Program program_;
	struct zmod_file_init *obj_ = nullptr;
	std::string error_;
};

// One fetch through a backend: what the host saw of the head and the body.
struct Response {
	int gethdrs = 0;
	unsigned status = 0;
	std::vector<std::string> headers;  // in order
	std::string body;
	int fetch_status = 0;  // ZFP_END or ZFP_ERROR
	std::vector<std::string> processors;
	std::vector<std::string> errors;  // SLT_Error records
	int64_t content_length = -1;      // what the connection record announced
};

struct Request {
	std::string url;
	std::vector<std::string> headers;
	std::string method = "GET";
	size_t pull = 16384;
	unsigned ws_size = Task::kDefaultWorkspace;
};

inline Response Get(const struct director *dir, const Request &rq)
{
	Fetch f(ZCL_MET_BACKEND_FETCH, nullptr, rq.ws_size);
	f.bereq().SetFirstLine(rq.method + " " + rq.url + " HTTP/1.1");
	for (const auto &h : rq.headers)
		f.bereq().Add(h);
	Response r;
	r.gethdrs = f.GetHdrs(dir);
	if (r.gethdrs == 0) {
		r.status = f.beresp().http()->status;
		r.headers = f.beresp().Lines();
		r.content_length = f.busyobj()->htc->content_length;
		Fetch::FetchRun run = f.PullBody(rq.pull);
		r.body = run.body;
		r.fetch_status = run.status;
		r.processors = run.processors;
	}
	f.FinishBackend(dir);
	EXPECT_EQ(f.busyobj()->htc, nullptr) << "finish detaches the connection";
	r.errors = f.LogTexts(SLT_Error);
	return r;
}

inline Response Get(const struct director *dir, const std::string &url)
{
	Request rq;
	rq.url = url;
	return Get(dir, rq);
}

// The error page of a status, as the backend writes it.
inline std::string Page(const std::string &reason)
{
	return "<html>\n<head>\n<title>" + reason + "</title>\n</head>\n<body>\n<h1>" + reason +
	       "</h1>\n</body>\n</html>\n";
}

}  // namespace filetest
