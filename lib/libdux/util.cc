// Allocation helpers shared by the record builders.
#include <stdlib.h>
#include <string.h>

#include "dux_int.h"

namespace dux {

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

}  // namespace dux
