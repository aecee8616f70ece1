// Configuration texts from outside: loading, then building and validating the environment
// when the text loads, must neither crash nor leak.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "conf_int.h"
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
	// Widening the integer literals must not break a text libconfig reads as it is (the
	// other way round it may mend one: an array of narrow and wide integers).
	config_t plain, widened;
	config_init(&plain);
	config_init(&widened);
	const int plain_ok = config_read_string(&plain, text.c_str());
	const int widened_ok =
	    config_read_string(&widened, dux::conf::widen_integer_literals(text).c_str());
	config_destroy(&plain);
	config_destroy(&widened);
	if (plain_ok && !widened_ok)
		__builtin_trap();
	dux_conf_env *conf = dux_config_string(Quiet, nullptr, text.c_str());
	if (conf == nullptr)
		return 0;
	dux_env *env = dux_env_new(&conf);
	(void)env_validate(Quiet, nullptr, env);
	dux_env_free(&env);
	return 0;
}
