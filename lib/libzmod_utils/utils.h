// What the utils module's sources share: its one log helper. Each function reads or
// sets the host's own records; the module keeps no state of its own except the probe
// objects (dyn_probe.cc).
#pragma once

#include "zmod_utils_if.h"

// Writes one record to the task's log, or to the process log for a task without one
// (zcl_init and zcl_fini tasks may run without a transaction log).
void utils_log(ZRT_CTX ctx, enum zsl_tag_e tag, const char *text);
