// Template text cut at chosen places compiles to the program of the uncut text (or
// fails alike), and renders alike however the body is cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessel_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	// First byte: the cut step; second: where the body cut goes.
	const size_t step = 1 + data[0] % 16;
	const size_t body_cut = data[1];
	const std::string tmpl(reinterpret_cast<const char *>(data + 2), size - 2);
	auto whole = tessel_test::Compile(tmpl);
	auto cut = tessel_test::CompileCuts(tmpl, tessel_test::Steps(tmpl.size(), step));
	if (whole.ok != cut.ok || whole.program != cut.program)
		abort();
	if (!whole.ok)
		return 0;
	tessel_test::Json doc =
	    tessel_test::ParseJson(R"({"a":[1,{"b":"x"}],"c":{"d":2},"e":"s"})");
	auto one = tessel_test::RenderProgram(whole.program, tmpl, {doc.get()});
	std::vector<size_t> cuts;
	if (body_cut > 0 && body_cut < tmpl.size())
		cuts.push_back(body_cut);
	auto two = tessel_test::RenderProgram(whole.program, tmpl, {doc.get()}, cuts);
	auto bytes = tessel_test::RenderProgram(whole.program, tmpl, {doc.get()},
						tessel_test::Steps(tmpl.size(), step));
	if (one.error != two.error || one.out != two.out || one.error != bytes.error ||
	    one.out != bytes.out)
		abort();
	return 0;
}
