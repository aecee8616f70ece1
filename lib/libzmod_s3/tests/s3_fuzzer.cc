// Outside input of the s3 module: the percent-encoding routines of the canonical form,
// checked against their own properties and an independent decoder, and both
// verification parsers (Authorization header, pre-signed query) through the module
// with fixed keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "s3_fixture.h"
#include "s3_int.h"

bool s3_test_mode()
{
	return false;
}

namespace {

std::string Encode(const std::string &in, char sep, char accept, bool keep, bool *ok)
{
	zsb *b = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	*ok = s3_url_encode(b, in.data(), in.data() + in.size(), sep, accept, keep) == 0;
	if (ZSB_finish(b) != 0)
		abort();
	std::string out(ZSB_data(b), static_cast<size_t>(ZSB_len(b)));
	ZSB_delete(b);
	return out;
}

int Hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = static_cast<char>(c | 0x20);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void CheckEncode(const std::string &in)
{
	for (bool keep : {false, true}) {
		for (char sep : {'/', '&'}) {
			const char accept = sep == '/' ? '/' : '=';
			bool ok;
			const std::string out = Encode(in, sep, accept, keep, &ok);
			if (!ok)
				continue;
			for (char c : out)
				if (!isalnum(static_cast<unsigned char>(c)) &&
				    !strchr("_-~.%", c) && c != sep && c != accept)
					abort();
			// The canonical form is its own canonical form.
			bool again_ok;
			if (Encode(out, sep, accept, keep, &again_ok) != out || !again_ok)
				abort();
		}
	}
}

void CheckDecode(const std::string &in)
{
	std::string want;
	bool want_ok = true;
	for (size_t i = 0; i < in.size(); i++) {
		if (in[i] != '%') {
			want += in[i];
			continue;
		}
		if (in.size() - i < 3 || Hex(in[i + 1]) < 0 || Hex(in[i + 2]) < 0) {
			want_ok = false;
			break;
		}
		const int c = Hex(in[i + 1]) * 16 + Hex(in[i + 2]);
		want += c == '%' ? std::string("%25") : std::string(1, static_cast<char>(c));
		i += 2;
	}
	zsb *b = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	const bool ok = s3_url_decode(b, in.data(), in.data() + in.size()) == 0;
	if (ZSB_finish(b) != 0)
		abort();
	if (ok != want_ok ||
	    (ok && std::string(ZSB_data(b), static_cast<size_t>(ZSB_len(b))) != want))
		abort();
	ZSB_delete(b);
}

s3_test::Env &TheEnv()
{
	static s3_test::Env *env = new s3_test::Env({s3_test::SignerSetup{}});
	return *env;
}

}  // namespace

// The program and its signer live for the whole run, made before any input.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	TheEnv();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
	switch (data[0] % 4) {
	case 0: CheckEncode(in); break;
	case 1: CheckDecode(in); break;
	case 2: {
		// Header form: the Authorization value from outside, a fixed date.
		if (in.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
			return 0;
		s3_test::Request r;
		r.url = "/k?a=1";
		r.headers = {"Host: h", "x-amz-date: 20130524T000000Z", "Authorization: " + in};
		s3_test::Verify(TheEnv(), r, s3_test::kVectorTime);
		break;
	}
	default: {
		if (in.find_first_of(std::string(" \r\n\0", 4)) != std::string::npos)
			return 0;
		s3_test::Request r;
		r.url = "/k?" + in;
		r.headers = {"Host: h"};
		s3_test::Verify(TheEnv(), r, s3_test::kVectorTime, 60,
				s3_test::VerifyForm::kModule);
		break;
	}
	}
	return 0;
}
