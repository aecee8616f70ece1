// Range table files as an operator or a download may write them: the reader must load
// them or fail with one of its messages, and lookups afterwards must stay inside the
// range they report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zmod_asn_if.h"
#include "zt_host.h"

namespace {

// Feeds each input to the module as a table file held in memory, then looks up a fixed set of IPv4
// and IPv6 addresses and destroys the object. The module is loaded once and shared by all runs,
// while task and object are new each time. A broken expectation aborts, which the fuzzer reports
// as a crash.
const zt::host::Module &Asn()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_ASN, "asn", &error);
		if (loaded == nullptr)
			abort();
		return loaded;
	}();
	return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static auto *init = Asn().Fn<td_asn_init__init>("init__init");
	static auto *fini = Asn().Fn<td_asn_init__fini>("init__fini");
	static auto *asn = Asn().Fn<td_asn_init_asn>("init_asn");
	static auto *company = Asn().Fn<td_asn_init_company>("init_company");
	static const ZCL_IP probes[] = {
	    zt::host::Ip("0.0.0.0"),         zt::host::Ip("192.0.2.7"), zt::host::Ip("10.1.2.3"),
	    zt::host::Ip("255.255.255.255"), zt::host::Ip("::"),        zt::host::Ip("2001:db8::1"),
	    zt::host::Ip("::ffff:192.0.2.7")};
	int fd = memfd_create("ranges", 0);
	if (fd < 0)
		return 0;
	if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
		close(fd);
		return 0;
	}
	// Opening this path starts reading at offset 0, although the write left fd at the end of the
	// data.
	const std::string path = "/proc/self/fd/" + std::to_string(fd);
	{
		zt::host::Task task(ZCL_MET_INIT);
		struct zmod_asn_init *obj = nullptr;
		init(task.ctx(), &obj, "ranges", path.c_str());
		if (obj == nullptr)
			abort();
		// The file exists and is readable, so a parse error is the only failure accepted. Lookups
		// still follow it, over the ranges loaded before the bad record.
		if (task.failed() && task.failures()[0].rfind("Parsing ASN file failed", 0) != 0)
			abort();
		for (ZCL_IP ip : probes) {
			const char *a = asn(task.ctx(), obj, ip);
			const char *c = company(task.ctx(), obj, ip);
			if ((a == nullptr) != (c == nullptr) || (a != nullptr && strlen(a) > 49) ||
			    (c != nullptr && strlen(c) > 254))
				abort();
		}
		fini(&obj);
		if (obj != nullptr)
			abort();
	}
	close(fd);
	return 0;
}
