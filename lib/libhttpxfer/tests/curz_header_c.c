/* The public header compiles as C, with the layout C++ sees. */
#include <stddef.h>

#include "httpxfer/curz.h"

_Static_assert(sizeof(struct ZSC_zmod_http) == 88, "eleven 64-bit counters");
_Static_assert(offsetof(struct ZSC_zmod_http, handle_limited) == 80, "the last at 80");
_Static_assert(offsetof(curz_req, magic) == 0, "the magic first");
_Static_assert(offsetof(struct curz_header, magic) == 0, "the magic first");

size_t curz_header_c_req_size(void);
size_t curz_header_c_req_size(void)
{
	return sizeof(curz_req);
}
