// Degradable-cache files from outside (an operator may edit them): replaying any text must
// neither crash nor leak, and a cache that opens takes the next record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dux_int.h"
#include "zeltrop/zfil.h"

namespace {

void Quiet(void *, dux_msg_e, const char *, ...) {}

struct Fixture {
	Fixture()
	{
		char tmpl[] = "/tmp/dux_da_fuzz.XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			abort();
		dir = tmpl;
		const std::string text =
		    "env = { id = \"e\"; degradable = true; degradable_cache = \"" + dir +
		    "\"; books = ( { id = \"b\"; directory = \"/d\"; stores = ( { "
		    "id = \"s\"; filename = \"/f\"; } ); } ); };";
		dux_conf_env *conf = dux_config_string(Quiet, nullptr, text.c_str());
		if (conf == nullptr)
			abort();
		env = dux_env_new(&conf);
	}
	std::string dir;
	dux_env *env;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Fixture f;
	if (ZFIL_writefile(f.dir.c_str(), "e.env", reinterpret_cast<const char *>(data), size) != 0)
		abort();
	if (dux_env_da_open(Quiet, nullptr, f.env) == 0)
		dux__env_da_add_store(&f.env->books_all[0].stores_all[0], "fuzz",
				      DUX_DA_SOURCE_ERRNO, 5);
	dux_env_da_close(f.env);
	return 0;
}
