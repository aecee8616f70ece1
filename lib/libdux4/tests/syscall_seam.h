// A seam around the system calls that write device files, for the failures the kernel
// cannot be made to produce on demand (a failing sync, a failing unlink, a short write,
// a file system of another block size, an io_submit that takes nothing).
// The test program defines these calls itself; the library copy linked into it calls
// them, and they pass through to the C library unless a test arranged otherwise.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace seam {

struct Call {
	std::string fn;  // "pwrite", "fdatasync", "fsync", "unlink" or "fstat"
	int fd;
	off_t off;
	size_t len;
};

// Starts recording calls and clears earlier ones and every arranged failure.
void Arm();
void Disarm();
std::vector<Call> Calls();
// The nth call (counted from 0 since Arm) of `fn` fails with `err`.
void FailAt(const std::string &fn, int nth, int err);
// Every pwrite moves at most `max` bytes.
void ShortWrites(size_t max);
// fstat reports this file system block size (0: the real one).
void BlockSize(blksize_t bs);
// The nth io_submit from now (counted from 0) answers 0, having taken none of its
// blocks, as the kernel may; -1: none does. Independent of Arm and Disarm.
void SubmitTakesNothingAt(int nth);

}  // namespace seam
