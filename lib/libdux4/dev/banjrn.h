// Opening a ban journal on an area of an open file; used by the book and the ban file.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_msg.h"
#include "zeltrop/zsync.h"

typedef void dux4l_banjrn_onclose_f(void *priv);

// Guards the recording of I/O errors and the installation of I/O panic callbacks of every
// journal. A writer that meets a write error waits for it, so no error is ever dropped.
extern zsync_mtx dux4l_banjrn_error_mtx;

// Reads the journal area [off, off + len) of `fd` (an O_DIRECT descriptor that stays the
// caller's until the close hook runs) and starts the writer thread. `label` names the
// journal in I/O panic texts. The journal, or NULL after "Failed to read journal data
// (...)", "Corrupted ban journal headers" (no valid tail page, or a seq_tail that is not
// a multiple of 8 or leaves less than the ring's length before 2^63) or a failed
// allocation of the area's image.
// Preconditions: label != NULL, fd >= 0, off and len multiples of 4096,
// 8192 < len <= DUX4F_BANJRN_MAX_LEN.
dux4l_banjrn *dux4l_banjrn_open(const dux4l_msg *msg, const char *label, uint64_t salt, int fd,
				uint64_t off, uint64_t len, ZSC_dux4_banjrn *zsc);

// Runs hook(priv) after the journal has been freed by DUX4L_banjrn_close.
void dux4l_banjrn_set_onclose(dux4l_banjrn *banjrn, dux4l_banjrn_onclose_f *hook, void *priv);

// Writes the two tail pages of an empty journal (seq_tail 0, valid checksums) at `off`;
// the DUX4L_pwrite_all result.
ssize_t dux4l_banjrn_write_zerotails(int fd, uint64_t off, uint64_t salt);
