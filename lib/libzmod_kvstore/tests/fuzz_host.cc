// The host services the store sources name, for fuzzers that run them without the test
// host: REQUEST stores make no segments and the fuzzers use no tasks.
#include <stdlib.h>

#include "host/host.h"

extern "C" {

void *ZRT_ZSC_Allocv(const char *, struct zsc_seg **, const char *, size_t, const char *, size_t,
		     const char *, va_list)
{
	abort();
}
void ZRT_ZSC_Destroy(const char *, struct zsc_seg *)
{
	abort();
}
void ZRT_ZSC_Reveal(struct zsc_seg *)
{
	abort();
}
void ZRT_ZSC_Hide(struct zsc_seg *)
{
	abort();
}
struct zmod_priv *ZRT_priv_task(ZRT_CTX, const void *)
{
	abort();
}
struct zmod_priv *ZRT_priv_top(ZRT_CTX, const void *)
{
	abort();
}
}
