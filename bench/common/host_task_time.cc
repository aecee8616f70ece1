// Linked into every benchmark that runs modules through the test host. Nothing in a
// benchmark moves the clock, so a task's time need not be looked for on each context
// fetch: the host hands its context over as a pointer, and so should the test host here.
#include "zt_host.h"

namespace {

const bool kTaskTimeFixed = [] {
	zt::host::SetTaskTimeFollowsClock(false);
	return true;
}();

}  // namespace
