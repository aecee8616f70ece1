// DUX4_IOURING_DISABLE is operator input: any text gives known bits only, or -1 for a
// value holding a word that is no keyword, and never fails.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aio/aio_engines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *text = static_cast<char *>(malloc(size + 1));
	memcpy(text, data, size);
	text[size] = '\0';
	int bits = dux4l_iouring_parse_disable(text, nullptr);
	const int known = DUX4L_IOURING_DISABLE_FEATURE | DUX4L_IOURING_DISABLE_RINGFD |
			  DUX4L_IOURING_DISABLE_BUFFERS | DUX4L_IOURING_DISABLE_SINGLE_ISSUER |
			  DUX4L_IOURING_DISABLE_COOP_TASKRUN;
	if (bits != -1 && (bits & ~known) != 0)
		abort();
	free(text);
	return 0;
}
