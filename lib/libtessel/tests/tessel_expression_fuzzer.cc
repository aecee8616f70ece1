// Expressions up to 1100 bytes, as variables and as section names: compiled and
// rendered, whatever their quotes, parentheses, operators and nesting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1100)
		return 0;
	std::string expr(reinterpret_cast<const char *>(data), size);
	if (expr.find("}}") != std::string::npos)
		return 0;
	tessel_test::Json doc = tessel_test::ParseJson(
	    R"({"a":1,"b":"x","c":[1,2,{"d":true}],"e":{"f":-2.5},"n":null,"z":0})");
	for (const std::string &tmpl : {"{{" + expr + "}}", "{{#" + expr + "}}[{{.}}{{$pos}}]{{/}}",
					"{{^" + expr + "}}-{{/}}"}) {
		auto c = tessel_test::Compile(tmpl);
		if (c.ok)
			tessel_test::RenderProgram(c.program, tmpl, {doc.get()});
	}
	return 0;
}
