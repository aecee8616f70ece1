// Holding back a message: an attempt that may fail without the operation failing (a
// first choice that has a fallback) reports into a hold; the caller then hands the held
// message on, as it was or as a warning. A held error is not counted in DUX4L_msg_errors
// until it is handed on as an error.
#pragma once

#include "dux4/dux4l_msg.h"

struct dux4l_msghold {
	dux4l_msgtarget target;     // report into this one
	const dux4l_msgtarget *to;  // where held messages go
	int held;                   // a message is held
	dux4l_msg_e type;           // its level, label and text (cut to fit)
	int has_label;
	char label[256];
	char text[512];
};

// Preconditions: hold and to are not NULL; `to` outlives the hold. Only the last message
// reported into the hold is kept.
void dux4l_msghold_init(dux4l_msghold *hold, const dux4l_msgtarget *to);

// Hands the held message (if any) to the target; with `as_warning` an error goes on as a
// warning. The hold is empty afterwards.
void dux4l_msghold_release(dux4l_msghold *hold, bool as_warning);
