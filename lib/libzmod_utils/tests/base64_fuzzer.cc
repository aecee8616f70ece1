// The streaming encoder against OpenSSL's whole-buffer one: the first byte picks the
// alphabet and padding, the next two seed the sizes of the input and output windows, the
// rest is the body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "base64.h"
#include "base64_oracle.h"

namespace {

void Check(bool ok)
{
	if (!ok)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const bool url = data[0] & 1, pad = data[0] & 2;
	std::minstd_rand rng(static_cast<unsigned>(data[1]) << 8 | data[2]);
	const uint8_t *body = data + 3;
	const size_t n = size - 3;

	struct base64_enc_ctx ctx;
	base64_enc_ctx_setup(&ctx, pad ? '=' : 0, url ? BASE64_URL : BASE64_STD);
	std::string out;
	size_t fed = 0, bytes_in = 0, bytes_out = 0;
	const unsigned char *in = body;
	size_t avail_in = 0;
	for (int steps = 0;; steps++) {
		Check(steps < 1000000);
		// The caller's window grows by a random piece; unread bytes stay in it.
		const size_t more = std::min<size_t>(rng() % 9, n - fed);
		avail_in += more;
		fed += more;
		const enum base64_enc_op op = fed == n ? BASE64_FINISH : BASE64_PROCESS;
		unsigned char buf[16];
		unsigned char *o = buf;
		size_t avail_out = rng() % 7;
		const size_t offered = avail_out;
		const enum base64_enc_ret r = base64_enc_stream(&ctx, op, &in, &avail_in, &o,
								&avail_out, &bytes_in, &bytes_out);
		out.append(reinterpret_cast<char *>(buf), offered - avail_out);
		Check(ctx.buf_size <= ENC_BUF_MAX);
		Check(in == body + bytes_in && out.size() == bytes_out);
		if (r == BASE64_NEED_INPUT)
			Check(op == BASE64_PROCESS && avail_in >= 1 && avail_in <= 2);
		if (r == BASE64_FINISHED) {
			Check(op == BASE64_FINISH && avail_in == 0 && ctx.buf_size == 0);
			break;
		}
	}
	Check(bytes_in == n);
	Check(out == Base64Oracle(body, n, url, pad));
	base64_enc_ctx_fini(&ctx);
	return 0;
}
