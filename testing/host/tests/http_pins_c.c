/* The header set's pins, checked by the C compiler. */
#define PIN(cond) _Static_assert(cond, #cond)
#include "http_pins.inc"

/* Something to link, so the check is part of the test program. */
int http_pins_c(void);
int http_pins_c(void)
{
	return (int)sizeof(struct http);
}
