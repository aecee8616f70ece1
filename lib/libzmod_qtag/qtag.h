// Internals shared by the qtag module's sources: the per-task namespace and the key
// splitting that the adding, purging and statistics functions all use.
#pragma once

#include <stddef.h>
#include <string.h>

#include "host/host.h"
#include "zeltrop/zas.h"
#include "zmod_qtag_if.h"

namespace qtag_mod {

#define QTAG_NAMESPACE_CONTAINER_MAGIC 0x8CF0A061u
// Lives on the task workspace; the PRIV_TASK slot points at it once a namespace was set.
struct qtag_namespace_container {
	uint32_t magic;
	struct zmod_priv ns;  // bytes: NUL-ended copy of the text; len without the NUL
};

// The namespace blob the host mixes into keys: NULL before any namespace was set.
const struct zmod_priv *Namespace(const struct zmod_priv *priv_task);

// Calls `each(piece, length)` for every key of `text` split at any character of `sep`
// (NULL or empty: the whole text is one key, none when the text is empty); stops when
// `each` returns false.
template <class F>
void SplitKeys(const char *text, const char *sep, F each)
{
	if (sep == nullptr || *sep == '\0') {
		const size_t n = strlen(text);
		if (n > 0)
			(void)each(text, n);
		return;
	}
	const char *p = text;
	for (;;) {
		p += strspn(p, sep);
		if (*p == '\0')
			return;
		const size_t n = strcspn(p, sep);
		ZAS_assert_text(n > 0, "a non-empty key");
		if (!each(p, n))
			return;
		p += n;
	}
}

// True once the task failed.
inline bool Failed(ZRT_CTX ctx)
{
	return *ctx->handling == ZCL_RET_FAIL;
}

}  // namespace qtag_mod
