// The zha module loaded into the test host, and the body pieces it logged.
#pragma once

#include <string>
#include <vector>

#include "host/zsl.h"
#include "zmod_zha_if.h"
#include "zt_host.h"

namespace zha_test {

inline const zt::host::Module &Mod()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_ZHA, "zha");
}

struct Fn {
	const zt::host::Module &m = Mod();
#define ZHA_FN(name) td_zha_##name *name = m.Fn<td_zha_##name>(#name)
	ZHA_FN(add_header);
	ZHA_FN(forbid_replication);
	ZHA_FN(replication_allowed);
	ZHA_FN(replicate_body);
	ZHA_FN(check);
	ZHA_FN(rollback);
	ZHA_FN(fail_backend);
	ZHA_FN(log);
	ZHA_FN(is_esi);
	ZHA_FN(stevedore);
	ZHA_FN(skip_ban);
	ZHA_FN(get_ttl_full);
	ZHA_FN(get_insertion_time);
	ZHA_FN(set_insertion_time);
#undef ZHA_FN
};

// The body records' payloads, in order (the "zha-body:" prefix checked and cut).
inline std::vector<std::string> BodyPieces(const zt::host::Task &task, bool *all_prefixed)
{
	static const std::string prefix = "zha-body:";
	std::vector<std::string> pieces;
	*all_prefixed = true;
	for (const auto &text : task.LogTexts(SLT_Debug)) {
		if (text.compare(0, prefix.size(), prefix) != 0) {
			*all_prefixed = false;
			continue;
		}
		pieces.push_back(text.substr(prefix.size()));
	}
	return pieces;
}

}  // namespace zha_test
