// Outside input through the cwt module: tokens imported from a blob, hexadecimal or
// base64url text and judged by verify, validate and accept against fixed keys, in test
// mode too; and CAT claims matched against arbitrary URLs, Host values and header lines.
// Nothing may end the process; a base64url text the module takes must decode by a plain
// reference decoder, and a token that passes accept must pass verify and validate.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "cbor_writer.h"
#include "zmod_cwt_if.h"
#include "zt_host.h"

namespace {

using cose_test::A;
using cose_test::B;
using cose_test::Head;
using cose_test::Hex;
using cose_test::I;
using cose_test::M;
using cose_test::Tag;

// The first byte of an input sets the token's form and the request's traits, and the remaining
// bytes become the token or the parts of a request. One program holding four keys is built on the
// first input and reused, while the task, its slot and the token are new each time. The token is
// imported, judged by accept, verify and validate in that order, and then read by the getters
// whatever the verdicts were. Results that contradict each other end the process through abort.
const zt::host::Module &Cwt()
{
	return zt::host::Module::LoadOnce(ZT_MODULE_CWT, "cwt");
}

// Labels are encoded here, but parameter values must arrive as finished CBOR, so one list can mix
// integers and byte strings.
std::string Key(int kty, const char *kid, int alg,
		const std::vector<std::pair<int, std::string>> &params)
{
	// Major type 5 is a CBOR map, whose count must match the pairs that follow: three fixed ones
	// plus the parameters. An HMAC key with one parameter gets a count of 4.
	std::string m = Head(5, 3 + params.size()) + I(1) + I(kty) + I(2) + B(kid) + I(3) + I(alg);
	for (const auto &p : params)
		m += I(p.first) + p.second;
	return m;
}

// The program: HMAC keys with fixed secrets (so seeds can carry good tags), an Ed25519
// and an ES256 key.
zt::host::Program &Prog()
{
	// Built once and kept for the life of the process, so later inputs skip key generation. The
	// Ed25519 and EC pairs differ from one process to the next; only the HMAC secrets are
	// constant.
	static zt::host::Program *p = [] {
		auto *prog = new zt::host::Program("cwt_fuzz");
		prog->Import(Cwt());
		std::vector<std::string> keys = {Key(4, "h", 5, {{-1, B(std::string(32, 'k'))}}),
						 Key(4, "q", 4, {{-1, B(std::string(32, 'q'))}})};
		EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
		std::string raw(32, '\0');
		size_t n = raw.size();
		EVP_PKEY_get_raw_public_key(ed, reinterpret_cast<unsigned char *>(raw.data()), &n);
		keys.push_back(Key(1, "e", -8, {{-1, I(6)}, {-2, B(raw)}}));
		EVP_PKEY *ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		unsigned char pt[65];
		n = sizeof pt;
		EVP_PKEY_get_octet_string_param(ec, "encoded-pub-key", pt, sizeof pt, &n);
		// The encoded point is 65 bytes, a format byte and then 32 bytes each of x and y, hence
		// the offsets 1 and 33.
		keys.push_back(Key(2, "c", -7,
				   {{-1, I(1)},
				    {-2, B(std::string(reinterpret_cast<char *>(pt + 1), 32))},
				    {-3, B(std::string(reinterpret_cast<char *>(pt + 33), 32))}}));
		EVP_PKEY_free(ed);
		EVP_PKEY_free(ec);
		for (const auto &k : keys) {
			// The callback captures a bare pointer that is used after this loop pass, so the text
			// cannot sit in a temporary string.
			const char *hex = prog->Name(Hex(k));
			prog->Init([prog, hex](ZRT_CTX ctx) {
				zmod_import_cose_key_arg a = {};
				a.priv_zcl = prog->ModuleSlot(Cwt());
				a.valid_hex = 1;
				a.hex = hex;
				Cwt().Fn<td_cwt_import_cose_key>("import_cose_key")(ctx, &a);
			});
		}
		if (prog->Load() != 0)
			abort();
		return prog;
	}();
	return *p;
}

int B64Value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	return c == '-' ? 62 : c == '_' ? 63 : -1;
}

// Alphabet symbols, then optionally "=" up to a multiple of four: the bytes, or false.
bool B64Reference(const std::string &text, std::string *out)
{
	size_t n = text.size();
	while (n > 0 && text[n - 1] == '=')
		n--;
	// Padding, when present, must fill the text to a multiple of four: "QQ" and "QQ==" pass, "QQ="
	// does not. A single leftover symbol holds six bits, less than a byte, so it is refused too.
	if ((n != text.size() && text.size() % 4 != 0) || n % 4 == 1)
		return false;
	uint32_t acc = 0;
	int bits = 0;
	for (size_t i = 0; i < n; i++) {
		const int v = B64Value(text[i]);
		if (v < 0)
			return false;
		acc = acc << 6 | static_cast<uint32_t>(v);
		bits += 6;
		// At most 12 bits are pending here. For "QQ" the two sixes make 12 bits, the top eight
		// give 'A' and the last four are dropped, whatever their value.
		if (bits >= 8) {
			bits -= 8;
			out->push_back(static_cast<char>(acc >> bits & 0xff));
		}
	}
	return true;
}

// Calls the module on one task's token. The zeroed arguments leave `from` not given, so the module
// picks the token itself.
struct Call {
	zt::host::Task &task;
	struct zmod_priv *slot;
	zmod_priv *zcl;
	bool Verify()
	{
		zmod_verify_arg a = {};
		a.priv_zcl = zcl;
		a.priv_task = slot;
		return Cwt().Fn<td_cwt_verify>("verify")(task.ctx(), &a) != 0;
	}
	bool Validate(long asn)
	{
		zmod_validate_arg a = {};
		a.priv_task = slot;
		a.valid_asn = 1;
		a.asn = asn;
		return Cwt().Fn<td_cwt_validate>("validate")(task.ctx(), &a) != 0;
	}
	bool Accept(long asn)
	{
		zmod_accept_arg a = {};
		a.priv_zcl = zcl;
		a.priv_task = slot;
		a.valid_asn = 1;
		a.asn = asn;
		return Cwt().Fn<td_cwt_accept>("accept")(task.ctx(), &a) != 0;
	}
	void Read()
	{
		zmod_get_claim_string_arg s = {};
		s.priv_task = slot;
		s.valid_name = 1;
		s.name = "iss";
		(void)Cwt().Fn<td_cwt_get_claim_string>("get_claim_string")(task.ctx(), &s);
		zmod_get_exp_arg e = {};
		e.priv_task = slot;
		(void)Cwt().Fn<td_cwt_get_exp>("get_exp")(task.ctx(), &e);
		zmod_get_cti_arg c = {};
		c.priv_task = slot;
		(void)Cwt().Fn<td_cwt_get_cti>("get_cti")(task.ctx(), &c);
		zmod_get_error_arg g = {};
		g.priv_task = slot;
		(void)Cwt().Fn<td_cwt_get_error>("get_error")(task.ctx(), &g);
		(void)Cwt().Fn<td_cwt_get_tokens>("get_tokens")(task.ctx(), slot);
	}
};

// Keeps fuzzed bytes from splitting the request line or starting another header; the length stays
// the same.
std::string Clean(std::string s, const char *bad)
{
	for (char &c : s)
		if (c == '\0' || strchr(bad, c) != nullptr)
			c = '_';
	return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	zt::host::Program &prog = Prog();
	const uint8_t mode = data[0];
	const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
	// Declared outside the task's block, so the changed parameters stay in force until the task is
	// destroyed.
	std::unique_ptr<zt::host::ScopedParams> test_mode;
	if (mode & 0x80)
		test_mode = std::make_unique<zt::host::ScopedParams>([](struct params *p) {
			p->debug_bits[DBG_ZTC_MODE / 8] |=
			    static_cast<unsigned char>(1u << (DBG_ZTC_MODE % 8));
		});
	{
		zt::host::Task task(ZCL_MET_RECV, 16 * 1024, &prog);
		static int key;
		Call call{task, task.Slot(&key), prog.ModuleSlot(Cwt())};
		task.SetClientIp(zt::host::Ip(mode & 0x40 ? "2001:db8::7" : "192.0.2.7"));
		task.request()->t_first = 1700000000;
		const long asn = mode & 0x20 ? 64512 : 0;
		std::string token = rest;
		// The low three bits choose the form: 1 is hexadecimal, 2 base64url, 3 a token built from
		// request parts, and the rest a raw blob.
		if ((mode & 7) == 3) {
			// URL \xff Host \xff header lines \xff claims map (CBOR).
			std::string parts[4];
			size_t at = 0;
			// A missing separator moves `at` to the end, so the later parts come out empty. Bytes
			// after the third separator all go to the claims, which may contain 0xff themselves.
			for (int i = 0; i < 3; i++) {
				const size_t end = rest.find('\xff', at);
				parts[i] = rest.substr(
				    at, end == std::string::npos ? std::string::npos : end - at);
				at = end == std::string::npos ? rest.size() : end + 1;
			}
			parts[3] = rest.substr(at);
			task.req().SetFirstLine((mode & 8 ? "HEAD " : "GET ") +
						Clean(parts[0], " \r\n") + " HTTP/1.1");
			if (!parts[1].empty())
				task.req().Add("Host: " + Clean(parts[1], "\r\n"));
			size_t b = 0;
			// An empty part still makes one pass, with an empty line that is dropped for want of a
			// colon. At the end b becomes size + 1, which stops the loop.
			while (b <= parts[2].size()) {
				size_t e = parts[2].find('\n', b);
				if (e == std::string::npos)
					e = parts[2].size();
				const std::string line = Clean(parts[2].substr(b, e - b), "\r");
				if (line.find(':') != std::string::npos && line.find(':') > 0)
					task.req().Add(line);
				b = e + 1;
			}
			token = Tag(18, A({B(""), M({}), B(parts[3]), B("sig")}));
		}
		zmod_import_cwt_arg a = {};
		a.priv_task = call.slot;
		// The blob borrows the token's bytes, so `token` must stay unchanged until the last call
		// below.
		struct zmod_priv blob = {token.data(), static_cast<long>(token.size()), nullptr};
		// Stops at the first NUL, so the reference decoder judges the same characters the module
		// sees.
		const std::string text(token.c_str());
		switch (mode & 7) {
		case 1: a.valid_hex = 1, a.hex = text.c_str(); break;
		case 2: a.valid_base64url = 1, a.base64url = text.c_str(); break;
		default: a.valid_cbor = 1, a.cbor = &blob; break;
		}
		const bool imported =
		    Cwt().Fn<td_cwt_import_cwt>("import_cwt")(task.ctx(), &a) != 0;
		// Checked one way only: well-formed base64url may still be refused because its bytes are
		// no token.
		if ((mode & 7) == 2 && imported) {
			std::string ref;
			if (!B64Reference(text, &ref))
				abort();
		}
		// Accept runs first, so it cannot lean on a verdict left by the other two.
		const bool accepted = call.Accept(asn);
		const bool verified = call.Verify();
		const bool validated = call.Validate(asn);
		if (accepted && !(imported && verified && validated))
			abort();
		call.Read();
		// Only an exhausted workspace fails the task, and these inputs fit.
		if (task.failed() && size < 4096)
			abort();
	}
	return 0;
}
