// Store heads come from files anywhere on disk: any 56 bytes, against any configured
// alignment and file size, are either refused with a message or describe a data area that
// lies inside the file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dux_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < sizeof(dux_storehead) + 5)
		return 0;
	dux_storehead head;
	memcpy(&head, data, sizeof head);
	const uint32_t align = 4096u << (data[sizeof head] % 8);
	uint32_t size_bits;
	memcpy(&size_bits, data + sizeof head + 1, 4);
	const uint64_t file_size = (uint64_t)size_bits << (data[sizeof head] / 8 % 16);
	const char *problem = storehead_problem(&head, align, file_size);
	if (problem != nullptr) {
		if (problem[0] == '\0' || problem[strlen(problem) - 1] != '\n')
			abort();
		return 0;
	}
	const bool sound =
	    head.align == align && head.headlen == DUXF_STOREHEAD_LEN &&
	    head.headsize % align == 0 && head.headsize >= DUXF_STOREHEAD_LEN &&
	    head.headsize < head.filesize && head.filesize % align == 0 &&
	    head.filesize <= file_size && head.version == DUXF_VERSION &&
	    head.byteorder == DUXF_BYTEORDER &&
	    memcmp(head.idstring, DUXF_STORE_IDSTRING, sizeof DUXF_STORE_IDSTRING) == 0;
	if (!sound)
		abort();
	return 0;
}
