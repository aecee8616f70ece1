// .self_identify() on arbitrary identifier texts, through the loaded module.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zmod_dirmux_if.h"
#include "zt_host.h"

namespace {

// Holds one loaded module and a program whose "hash" director has two backends of equal weight.
// mod is declared first and so destroyed last, after the program that imports it.
struct World {
	std::unique_ptr<zt::host::Module> mod;
	zt::host::Program program{"fuzz"};
	zt::host::Backend a{"a"}, b{"b"};
	struct zmod_dirmux_director *d = nullptr;
	td_dirmux_director_self_identify *identify;
	World()
	{
		std::string error;
		mod = zt::host::Module::Load(ZT_MODULE_DIRMUX, "dirmux", &error);
		if (!mod)
			abort();
		identify = mod->Fn<td_dirmux_director_self_identify>("director_self_identify");
		program.Import(*mod);
		// Registered before Load(), whose init task makes d and adds the backends; the second
		// callback takes the director down.
		program.Init(
		    [this](ZRT_CTX ctx) {
			    mod->Fn<td_dirmux_director__init>("director__init")(
				ctx, &d, program.Name("d"), mod->Enum("hash"));
			    auto add =
				mod->Fn<td_dirmux_director_add_backend>("director_add_backend");
			    for (auto *be : {a.dir(), b.dir()}) {
				    struct zmod_director_add_backend_arg arg = {};
				    arg.be = be;
				    arg.weight = 1;
				    add(ctx, d, &arg);
			    }
		    },
		    [this] { mod->Fn<td_dirmux_director__fini>("director__fini")(&d); });
		if (program.Load() != 0)
			abort();
	}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Built on the first input and then reused, so all inputs meet the same director.
	static World w;
	// The copy supplies the terminating NUL that the input lacks; a NUL inside the input ends the
	// identifier early.
	const std::string text(reinterpret_cast<const char *>(data), size);
	zt::host::Task t(ZCL_MET_RECV, zt::host::Task::kDefaultWorkspace, &w.program);
	w.identify(t.ctx(), w.d, text.c_str());
	return 0;
}
