// What the storage tools share about their standard output.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>

// The exit status of a run whose product is what it printed (the documentation, the
// usage): a full disk or a closed descriptor on the way out is a failure, not a success.
static inline int tool_printed(const char *progname)
{
	if (fflush(stdout) == 0 && ferror(stdout) == 0)
		return 0;
	const int err = errno;
	fprintf(stderr, "%s: write error on standard output (%s)\n", progname, strerror(err));
	return 1;
}
