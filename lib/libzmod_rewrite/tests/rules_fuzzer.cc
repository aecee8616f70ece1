// Rule texts from outside through the constructor and add_rules, then a few matches and
// rewrites over whatever rules were read. The first byte picks the type, the field
// separator and the fewest fields; the rest up to a NUL byte is the constructor's text,
// what follows it the text of add_rules.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zmod_rewrite_if.h"
#include "zt_host.h"

namespace {

const zt::host::Module &Rewrite()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_REWRITE, "rewrite", &error);
		if (!loaded)
			abort();
		return loaded;
	}();
	return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char *const kTypes[] = {"any",   "regex", "prefix",    "suffix",
					     "exact", "glob",  "glob_path", "glob_dot"};
	static const char *const kSeparators[] = {"quoted", "blank", "auto", "braces"};
	static const char *const kModes[] = {"regsub", "regsuball", "only_matching"};
	if (size == 0)
		return 0;
	const zt::host::Module &m = Rewrite();
	const uint8_t pick = data[0];
	const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
	const size_t nul = rest.find('\0');
	const std::string first = rest.substr(0, nul);
	const std::string second = nul == std::string::npos ? "" : rest.substr(nul + 1);
	const char *type = kTypes[pick & 7];
	const char *fs = kSeparators[(pick >> 3) & 3];
	const long min_fields = (pick >> 5) & 3;

	struct zmod_rewrite_ruleset *rs = nullptr;
	{
		zt::host::Program program("fuzz");
		program.Import(m);
		const char *name = program.Name("rs");
		program.Init(
		    [&](ZRT_CTX ctx) {
			    m.Fn<td_rewrite_ruleset__init>("ruleset__init")(
				ctx, &rs, name, nullptr, first.c_str(), min_fields, m.Enum(type),
				m.Enum(fs));
		    },
		    [&] { m.Fn<td_rewrite_ruleset__fini>("ruleset__fini")(&rs); });
		if (program.Load() == 0 && nul != std::string::npos) {
			zt::host::Task init(ZCL_MET_INIT, zt::host::Task::kDefaultWorkspace,
					    &program);
			m.Fn<td_rewrite_ruleset_add_rules>("ruleset_add_rules")(
			    init.ctx(), rs, nullptr, second.c_str(), m.Enum(type), m.Enum(fs));
		}
		if (rs != nullptr) {
			const char *terms[] = {"/", "/a/b", first.c_str(), second.c_str()};
			for (const char *term : terms) {
				zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace,
						 &program);
				m.Fn<td_rewrite_ruleset_match>("ruleset_match")(t.ctx(), rs, term);
				for (long field = 0; field < 4; field++) {
					m.Fn<td_rewrite_ruleset_rewrite>("ruleset_rewrite")(
					    t.ctx(), rs, field, m.Enum(kModes[field % 3]));
				}
			}
		}
	}
	return 0;
}
