// The executor on arbitrary program bytes, template text and JSON: a damaged stored
// program fails the render, never the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const size_t program_len = data[0] % 128, json_len = data[1] % 48;
	const size_t cut = data[2];
	data += 3;
	size -= 3;
	if (program_len + json_len > size)
		return 0;
	std::string program = "%" + std::string(reinterpret_cast<const char *>(data), program_len);
	// Loops nest: a few section commands bound the work.
	size_t sections = 0;
	for (char c : program)
		sections += static_cast<uint8_t>(c) == ZTL_VEC_C_SECT;
	if (sections > 3)
		return 0;
	const std::string json(reinterpret_cast<const char *>(data + program_len), json_len);
	const std::string body(reinterpret_cast<const char *>(data + program_len + json_len),
			       size - program_len - json_len);
	tessel_test::Json doc = tessel_test::ParseJson(json);
	tessel_test::Json other = tessel_test::ParseJson(R"({"a":[1,2],"b":{"c":"d"}})");
	std::vector<size_t> cuts;
	if (cut > 0 && cut < body.size())
		cuts.push_back(cut);
	tessel_test::RenderProgram(program, body, {doc.get(), nullptr, other.get()}, cuts);
	return 0;
}
