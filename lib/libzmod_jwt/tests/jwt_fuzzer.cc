// Outside input through the jwt module: tokens parsed and verified with fixed keys, JWK
// texts, key texts, and base64url decoding checked against an independent decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "jwt_keys.h"
#include "zmod_jwt_if.h"
#include "zt_host.h"

namespace {

using jwt_test::kEc256Private;
using jwt_test::kEc256Public;
using jwt_test::kRsaPublic;

const zt::host::Module &Jwt()
{
	static std::unique_ptr<zt::host::Module> m = [] {
		std::string error;
		auto loaded = zt::host::Module::Load(ZT_MODULE_JWT, "jwt", &error);
		if (loaded == nullptr)
			abort();
		return loaded;
	}();
	return *m;
}

#define R(m, ...) Jwt().Fn<td_jwt_reader_##m>("reader_" #m)(task.ctx(), reader, ##__VA_ARGS__)
#define W(m, ...) Jwt().Fn<td_jwt_writer_##m>("writer_" #m)(task.ctx(), writer, ##__VA_ARGS__)

struct zmod_jwt_reader *reader;
struct zmod_jwt_writer *writer;

const char kJwks[] =
    R"({"keys":[{"kty":"oct","k":"c2VjcmV0","kid":"a"},)"
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"},)"
    R"({"kty":"RSA","n":"sXchDaQebHnPiGvyDOAT4saGEUetSyo9MKLOoWFsueri23bOdgWp4Dy1WlUzewbgBHod5pcM9H95GQRV3JDXboIRROSBigeC5yjU1hGzHHyXss8UDprecbAYxknTcQkhslANGRUZmdTOQ5qTRsLAt6BTYuyvVRdhS8exSZEy_c4gs_7svlJJQ4H9_NxsiIoLwAEk7-Q3UXERGYw_75IDrGA84-lA_-Ct4eTlXHBIY2EaV7t7LjJaynVJCpkv4LKjTTAumiGUIuQhrNhZLuF_RJLqHpM2kgWFLU7-VTdL1VbC2tejvcI2BlMkEpk1BzBZI0KQB0GaDWFLN-aEAw3vRw","e":"AQAB"}]})";

int Decode(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '-')
		return 62;
	if (c == '_')
		return 63;
	return -1;
}

// Base64url of alphabet symbols, optionally padded: the bytes, or false.
bool Reference(const std::string &text, std::string *out)
{
	size_t n = text.size();
	while (n > 0 && text[n - 1] == '=')
		n--;
	if (n != text.size() && text.size() % 4 != 0)
		return false;
	if (n % 4 == 1 || n == 0)
		return false;
	uint32_t acc = 0;
	int bits = 0;
	for (size_t i = 0; i < n; i++) {
		int v = Decode(text[i]);
		if (v < 0)
			return false;
		acc = (acc << 6) | static_cast<uint32_t>(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out->push_back(static_cast<char>((acc >> bits) & 0xFF));
		}
	}
	return true;
}

// The one base64url text of some bytes: alphabet symbols only, no padding, no stray bits.
bool Canonical(const std::string &text)
{
	int last = 0;
	for (char c : text)
		if ((last = Decode(c)) < 0)
			return false;
	const size_t rest = text.size() % 4;
	return rest == 0 || (rest == 2 && (last & 0x0F) == 0) || (rest == 3 && (last & 0x03) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (reader == nullptr) {
		zt::host::Task init(ZCL_MET_INIT);
		Jwt().Fn<td_jwt_reader__init>("reader__init")(init.ctx(), &reader, "r");
		Jwt().Fn<td_jwt_writer__init>("writer__init")(init.ctx(), &writer, "w");
	}
	if (size < 2)
		return 0;
	const uint8_t mode = data[0], ws = data[1];
	const std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
	const char *t = text.c_str();  // stops at the first NUL, as a ZCL string does
	// Small workspaces drive the out-of-workspace paths.
	zt::host::Task task(ZCL_MET_RECV, ws < 32 ? 512u + ws * 64u : 64u * 1024u);
	task.SetNow(1700000000);
	ZCL_ENUM none = Jwt().Enum("none"), optional = Jwt().Enum("optional"),
		 required = Jwt().Enum("required");
	ZCL_ENUM rules[] = {none, optional, required};
	switch (mode % 5) {
	case 0: {  // a token, verified with each kind of key
		const char *algs[] = {"HS256", "RS256", "ES256", "none", "HS512", "ES384"};
		if (R(parse, t)) {
			R(get_header);
			R(get_payload);
			R(to_string);
			R(get_claim, "a.b[0]", nullptr);
			R(get_claim_integer, "exp", 0);
		}
		R(set_key, "secret", Jwt().Enum("ascii"));
		R(verify, algs[ws % 6], rules[ws % 3], ws & 1, ws & 2);
		R(set_key, kRsaPublic, Jwt().Enum("ascii"));
		R(verify, "RS256", none, 0, 0);
		R(set_key, kEc256Public, Jwt().Enum("ascii"));
		R(verify, "ES256", none, 0, 0);
		R(set_jwk, kJwks);
		R(verify, algs[ws % 6], rules[ws % 3], 0, 0);
		// The writer re-signs what the reader could parse.
		W(parse, t);
		W(generate, kEc256Private, Jwt().Enum("ascii"));
		break;
	}
	case 1:  // a JWK or JWK set, then a verification with it
		R(set_jwk, t);
		R(parse, "eyJhbGciOiJIUzI1NiIsImtpZCI6ImEifQ.e30.c2ln");
		R(verify, "HS256", rules[ws % 3], 0, 0);
		// An EC and an RSA key are tried only for their own families.
		R(parse,
		  "eyJhbGciOiJFUzI1NiIsImtpZCI6ImEifQ.e30."
		  "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-"
		  "Kg6NU1Q");
		R(verify, "ES256", rules[ws % 3], 0, 0);
		R(parse, "eyJhbGciOiJSUzI1NiIsImtpZCI6ImEifQ.e30.c2ln");
		R(verify, "RS256", rules[ws % 3], 0, 0);
		break;
	case 2: {  // key texts: public keys for verification, private keys for signing
		R(set_key, t, Jwt().Enum(ws & 1 ? "base64url" : "ascii"));
		R(verify_raw,
		  ws & 2   ? "RS256"
		  : ws & 4 ? "ES512"
			   : "HS256",
		  "data", "c2lnbmF0dXJl");
		W(generate_raw,
		  ws & 2   ? "RS384"
		  : ws & 4 ? "ES256"
			   : "HS384",
		  "data", t, Jwt().Enum(ws & 1 ? "base64url" : "ascii"));
		break;
	}
	case 3: {  // base64url: what the module decodes is what the text says
		std::string part(t);
		if (part.find('.') != std::string::npos)
			break;
		if (!R(parse, ("eyJhbGciOiJub25lIn0." + part + ".").c_str()))
			break;
		// A token's parts are read one way only.
		if (!part.empty() && !Canonical(part))
			abort();
		const char *payload = R(get_payload);
		std::string want;
		if (payload != nullptr && Reference(part, &want) &&
		    want.find('\0') == std::string::npos && want != payload)
			abort();
		break;
	}
	default:  // header and payload texts through the writer
		W(set_header, t);
		W(set_payload, t + strlen(t) / 2);
		W(set_kid, t);
		W(set_exp, static_cast<double>(ws) * 1e17);
		W(generate, "k", Jwt().Enum("ascii"));
		break;
	}
	task.End();
	return 0;
}
