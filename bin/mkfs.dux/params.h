// The reStructuredText documentation of the DUX3 configuration parameters (-x).
#pragma once

#include <stdio.h>

// Prints the section "env", "book" or "store": 0, or -1 for any other name.
int mkfs_print_section(FILE *out, const char *section);
