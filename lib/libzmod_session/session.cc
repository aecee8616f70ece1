// The session module: reads and changes the client session's idle timeout through the
// host's accessors. A NaN timeout means the session follows the host parameter.
#include <math.h>

#include "host/host.h"
#include "zmod_session_if.h"

namespace {

// A client task may run without a session (no connection behind it); then there is
// nothing to change and the host parameter is what applies.
bool has_session(ZRT_CTX ctx)
{
	return ctx->req != nullptr && ctx->sp != nullptr;
}

}  // namespace

ZCL_VOID zmod_set_timeout_idle(ZRT_CTX ctx, ZCL_DURATION timeout)
{
	if (has_session(ctx))
		ZRT_l_sess_timeout_idle(ctx, timeout);
}

ZCL_DURATION zmod_get_timeout_idle(ZRT_CTX ctx)
{
	if (has_session(ctx))
		return ZRT_r_sess_timeout_idle(ctx);
	return cache_param->timeout_idle;
}

ZCL_BOOL zmod_is_timeout_set(ZRT_CTX ctx)
{
	return has_session(ctx) && !isnan(ctx->sp->timeout_idle);
}
