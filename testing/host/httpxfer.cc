// libhttpxfer loaded and started as the host does it.
#include <dlfcn.h>

#include "host/cli.h"
#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {

// A failure leaves its reason in error_ and started_ false. The handle may still be open then, and
// the destructor closes it.
HttpXfer::HttpXfer(const std::string &path)
{
	ZAS_assert_text(IS_CLI(), "libhttpxfer is started on cli_thread");
	handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
	if (handle_ == nullptr) {
		error_ = dlerror();
		return;
	}
	auto init = reinterpret_cast<const char *(*)()>(Symbol("curz_init"));
	if (init == nullptr) {
		error_ = "no curz_init in " + path;
		return;
	}
	const char *err = init();
	if (err != nullptr) {
		error_ = err;
		return;
	}
	started_ = true;
}

HttpXfer::~HttpXfer()
{
	// curz_fini runs only after a successful curz_init, and before dlclose, which may unmap its
	// code.
	if (started_) {
		ZAS_assert_text(IS_CLI(), "libhttpxfer is stopped on cli_thread");
		reinterpret_cast<void (*)()>(Symbol("curz_fini"))();
	}
	if (handle_ != nullptr)
		dlclose(handle_);
}

void *HttpXfer::Symbol(const char *name) const
{
	return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

}  // namespace zt::host
