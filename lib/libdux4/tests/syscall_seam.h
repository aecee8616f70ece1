// A seam around the system calls that write device files, for the failures the kernel
// cannot be made to produce on demand (a failing sync, a failing unlink, a short write,
// a file system of another block size, an io_submit that takes nothing, a failing read).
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

// Every pread of the file at `path` that touches [off, off + len) fails with `err`; len 0
// ends it. Independent of Arm and Disarm.
void FailReads(const std::string &path, off_t off, size_t len, int err);

// ---- Write recording ---------------------------------------------------------------------
// What reached a file, in order, so that a test can lay any prefix of it onto a copy of
// the file as it was before: the bytes of every pwrite and of every write an io_submit
// took, each flush (fdatasync, fsync, or a flush an io_submit took), and marks the test
// places itself (an operation acknowledged, say).

struct Event {
	enum Kind { WRITE, FLUSH, MARK } kind;
	std::string path;   // the file (WRITE, FLUSH)
	off_t off;          // WRITE
	std::string bytes;  // WRITE
	int mark;           // MARK
};

// Starts recording (clearing earlier events) for the files whose path is `path`.
void RecordWrites(const std::string &path);
void StopRecording();
std::vector<Event> Recorded();
// Appends a mark after everything recorded so far.
void Mark(int mark);

}  // namespace seam
