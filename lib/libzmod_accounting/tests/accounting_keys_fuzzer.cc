// Keys and separators from outside, through add_keys: the input is the separator
// characters up to the first NUL, then the key list. Every key the service receives must
// be a non-empty run of the list without separator characters, all runs in order.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "accounting_fixture.h"
#include "zeltrop/zas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const accounting_test::Fn f;
	static bool declared = false;
	if (!declared) {
		f.Declare("fuzz", 1L << 30);
		declared = true;
	}
	const std::string input(reinterpret_cast<const char *>(data), size);
	const size_t nul = input.find('\0');
	const std::string sep = nul == std::string::npos ? ", " : input.substr(0, nul);
	std::string keys = nul == std::string::npos ? input : input.substr(nul + 1);
	keys = keys.substr(0, keys.find('\0'));  // a ZCL string ends at its NUL

	std::vector<std::string> want;
	std::string run;
	for (char c : keys) {
		if (sep.find(c) != std::string::npos) {
			if (!run.empty())
				want.push_back(run);
			run.clear();
		} else {
			run += c;
		}
	}
	if (!run.empty())
		want.push_back(run);

	accounting_test::Task t(ZCL_MET_RECV, 1u << 20);
	f.set_namespace(t.ctx(), "fuzz", f.FULL);
	const ZCL_INT added = f.add_keys(t.ctx(), keys.c_str(), sep.c_str(), f.SKIP);
	const std::vector<std::string> got = zt::host::AccountingKeys(t.request()->accg);
	ZAS_assert_text(added == static_cast<ZCL_INT>(got.size()), "added counts what was kept");
	ZAS_assert_text(got == want, "keys are the separator-free runs, in order");
	return 0;
}
