// Streaming base64 (RFC 4648, standard or URL alphabet, padded or not, no line breaks)
// and the fetch processor that encodes a backend body on its way into storage.
//
// The encoder takes input and output space in any pieces: one or two bytes of an
// incomplete group stay unread in the caller's buffer until more input comes or the
// input ends, and at most four encoded bytes that did not fit the caller's output wait in
// its own state. So it can be fed, and drained, one byte at a time.
#pragma once

#include <stddef.h>

#include "zmod_utils_if.h"

#define BASE64_ENC_CTX_MAGIC 0x949CD197u
#define ENC_BUF_MAX 4

enum base64_enc_op { BASE64_PROCESS = 0, BASE64_FINISH = 1 };

enum base64_enc_ret {
	BASE64_OK = 0,           // input used up, or output space full
	BASE64_NEED_INPUT = 1,   // one or two input bytes wait for more
	BASE64_NEED_OUTPUT = 2,  // encoded bytes wait in the state
	BASE64_FINISHED = 3
};

enum base64_alpha { BASE64_STD = 0, BASE64_URL = 1 };

struct base64_enc_ctx {
	unsigned magic;
	char pad;           // '=' when padding, 0 when not
	const char *alpha;  // the 64 characters in use
	unsigned char buf[ENC_BUF_MAX];
	size_t buf_size;        // pending bytes in buf, 0 .. ENC_BUF_MAX
	enum base64_enc_op op;  // only moves from PROCESS to FINISH
};

// Fills `ctx` for a new stream. `padding` is the pad character, 0 for none.
void base64_enc_ctx_setup(struct base64_enc_ctx *ctx, char padding, enum base64_alpha alphabet);
// The same on the workspace; NULL when it is exhausted.
struct base64_enc_ctx *base64_enc_ctx_init(struct ws *ws, char padding, enum base64_alpha alphabet);
void base64_enc_ctx_fini(struct base64_enc_ctx *ctx);

// One encoder step: `op` FINISH says no input follows what *in holds. Moves both windows
// forward and adds the bytes taken and written to *bytes_in and *bytes_out.
// Preconditions: *in is set while *avail_in is not 0, likewise *out.
enum base64_enc_ret base64_enc_stream(struct base64_enc_ctx *ctx, enum base64_enc_op op,
				      const unsigned char **in, size_t *avail_in,
				      unsigned char **out, size_t *avail_out, size_t *bytes_in,
				      size_t *bytes_out);

// Encodes one group of `n` (1 to 3) bytes into `out`; a short group only ends a stream.
// Returns the characters written: 4, or 2 or 3 for a short group without padding.
size_t base64_process_input(const struct base64_enc_ctx *ctx, const unsigned char *in, size_t n,
			    unsigned char *out);

// Smallest input buffer of the processor, and the largest a program may ask for.
#define BASE64_ZFP_BUF_MIN 2048
#define BASE64_ZFP_BUF_LIMIT (64u * 1024 * 1024)

#define BASE64_ZFP_MAGIC 0x0935D88Bu
// The processor's state, on the task's workspace, one per fetch.
struct base64_zfp {
	unsigned magic;
	struct base64_enc_ctx *base64_ctx;
	unsigned char *buf;  // heap, from init to fini
	size_t buf_max, buf_start, buf_end;
	const unsigned char *next_in;
	size_t avail_in;
	unsigned char *next_out;
	size_t avail_out;
	size_t total_in, total_out;
};

extern const struct zfp base64_encode_zfp;
