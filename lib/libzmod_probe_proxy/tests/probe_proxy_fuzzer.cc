// Header values from peers and clients through timeout(), interval(), is_probe() and
// backend(): input is three lines, the timing value, the token and the probe marker.
#include <cstddef>
#include <cstdint>
#include <string>

#include "probe_proxy_fixture.h"

using zt::host::Program;
using zt::host::Task;

namespace {

std::string Line(const std::string &in, size_t *pos)
{
	const size_t end = in.find('\n', *pos);
	std::string line =
	    in.substr(*pos, end == std::string::npos ? std::string::npos : end - *pos);
	*pos = end == std::string::npos ? in.size() : end + 1;
	// A header value holds no CR, LF or NUL, and is read without its leading blanks:
	// the blanks go after the bytes a header cannot hold, as a blank behind a NUL still
	// leads the value the request carries.
	std::string clean;
	for (char ch : line)
		if (ch != '\r' && ch != '\0')
			clean += ch;
	while (!clean.empty() && (clean[0] == ' ' || clean[0] == '\t'))
		clean.erase(0, 1);
	return clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static zt::host::Backend peer("peer");
	static Program *prog = [] {
		auto *p = new Program("fuzz");
		p->Import(probe_proxy_test::ProbeProxy());
		Task init(ZCL_MET_INIT, Task::kDefaultWorkspace, p);
		probe_proxy_test::Calls c{*p};
		c.GlobalOverride(init, peer.dir());
		c.SetToken(init, "s3cret");
		return p;
	}();
	const std::string in(reinterpret_cast<const char *>(data), size);
	size_t pos = 0;
	const std::string timing = Line(in, &pos), token = Line(in, &pos), marker = Line(in, &pos);
	Task client(ZCL_MET_RECV, Task::kDefaultWorkspace, prog);
	client.req().Add("ZPP-timeout: " + timing);
	client.req().Add("ZPP-interval: " + timing);
	client.req().Add("ZPP-token: " + token);
	client.req().Add("ZPP-probe-proxy: " + marker);
	client.req().Add("ZPP-backend-name: peer");
	probe_proxy_test::Calls c{*prog};
	(void)c.Timeout(client);
	(void)c.Interval(client);
	const bool probe = c.IsProbe(client);
	if (probe != (token == "s3cret" && marker == "true"))
		__builtin_trap();
	(void)c.Backend(client);
	return 0;
}
