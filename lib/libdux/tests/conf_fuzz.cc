// Configuration texts from outside: loading, then building and validating the environment
// when the text loads, must neither crash nor leak.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "dux_int.h"

namespace {

void Quiet(void *, dux_msg_e, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	// Included files would make the run depend on the machine's files.
	if (text.find("@include") != std::string::npos || text.find('\0') != std::string::npos)
		return 0;
	dux_conf_env *conf = dux_config_string(Quiet, nullptr, text.c_str());
	if (conf == nullptr)
		return 0;
	dux_env *env = dux_env_new(&conf);
	(void)env_validate(Quiet, nullptr, env);
	dux_env_free(&env);
	return 0;
}
