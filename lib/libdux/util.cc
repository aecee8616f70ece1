// Allocation helpers shared by the record builders, and message texts.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dux_int.h"

namespace dux {

// Wraps calloc, strdup and vasprintf so that a failed allocation is raised here and callers need
// no null checks of their own.
void *alloc_zeroed(size_t size, const char *what)
{
	void *p = calloc(1, size);
	if (p == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, what, ZAS_ASSERT);
	return p;
}

char *copy_string(const char *s)
{
	char *p = strdup(s);
	if (p == nullptr)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "strdup(s) != NULL", ZAS_ASSERT);
	return p;
}

std::string format_message(const char *fmt, va_list ap)
{
	char *text = nullptr;
	const int n = vasprintf(&text, fmt, ap);
	// After a failure vasprintf leaves the pointer undefined, so the count is checked before the
	// text is used.
	ZAS_assert_text(n >= 0, "a message can be formatted");
	std::string out(text, (size_t)n);
	free(text);
	return out;
}

}  // namespace dux
