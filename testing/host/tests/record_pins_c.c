/* The host records' pins, checked by the C compiler. */
#define PIN(cond) _Static_assert(cond, #cond)
#include "record_pins.inc"

/* Something to link, so the check is part of the test program. */
int record_pins_c(void);
int record_pins_c(void)
{
	return (int)sizeof(struct director);
}
