// The reader: loading, token kinds, parsing defects, getters and claims.
#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <cstring>

#include "jwt_fixture.h"

namespace jwt_test {
namespace {

using testing::ElementsAre;

TEST(JwtModule, LoadsWithoutItsOwnCryptoDependency)
{
	ASSERT_NE(Jwt().data(), nullptr);
	void *h = dlopen(ZT_MODULE_JWT, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
	ASSERT_NE(h, nullptr);
	struct link_map *map = nullptr;
	ASSERT_EQ(dlinfo(h, RTLD_DI_LINKMAP, &map), 0);
	const char *strtab = nullptr;
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++)
		if (d->d_tag == DT_STRTAB)
			strtab = reinterpret_cast<const char *>(d->d_un.d_ptr);
	ASSERT_NE(strtab, nullptr);
	std::vector<std::string> needed;
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++)
		if (d->d_tag == DT_NEEDED)
			needed.push_back(strtab + d->d_un.d_val);
	for (const std::string &n : needed) {
		EXPECT_EQ(n.find("libcrypto"), std::string::npos) << n;
		EXPECT_EQ(n.find("libssl"), std::string::npos) << n;
	}
	EXPECT_NE(std::find(needed.begin(), needed.end(), std::string("libzjson.so")), needed.end());
	dlclose(h);
}

class ReaderTest : public JwtTest {};

TEST_F(ReaderTest, GettersBeforeParseFailTheTask)
{
	EXPECT_EQ(JWT_R(get_alg), nullptr);
	EXPECT_THAT(task().failures(), ElementsAre("JWT: Must be parsed before you can use getters."));
	NewTask();
	EXPECT_TRUE(JWT_R(get_b64));
	EXPECT_TRUE(task().failed());
	NewTask();
	EXPECT_FALSE(Verify("HS256"));
	EXPECT_THAT(task().failures(), ElementsAre("jwt_object->has_error"));
}

TEST_F(ReaderTest, EachTaskHasItsOwnToken)
{
	ASSERT_TRUE(Parse(EvpToken("none", "", R"({"alg":"none"})", R"({"sub":"a"})")));
	EXPECT_EQ(S(JWT_R(get_sub, nullptr)), "a");
	NewTask();
	EXPECT_EQ(JWT_R(get_sub, nullptr), nullptr);
	EXPECT_TRUE(task().failed());
}

// One row per token defect: what parse returns and the records it leaves.
struct BadToken {
	const char *name;
	std::string token;
	std::vector<std::string> errors;
};

TEST_F(ReaderTest, DefectiveTokensDoNotParse)
{
	const std::string h = B64u(R"({"alg":"HS256","typ":"JWT"})");
	const std::string p = B64u(R"({"sub":"x"})");
	const std::vector<BadToken> rows = {
	    {"one dot", h + "." + p, {}},
	    {"no dot", h, {}},
	    {"empty header", "." + p + ".sig", {"JWT load_header - header encoding is empty"}},
	    {"header not base64", "a!b." + p + ".sig", {"JWT load_header - could not decode header"}},
	    {"header base64 of one symbol too many", B64u("{}") + "AA." + p + ".s",
	     {"JWT load_header - could not decode header"}},
	    {"header not json", B64u("{alg") + "." + p + ".s", {"JWT load_header - bad json state"}},
	    {"no alg", B64u(R"({"typ":"JWT"})") + "." + p + ".s",
	     {"JWT set_alg - could not find alg field in the header"}},
	    {"alg a number", B64u(R"({"alg":5})") + "." + p + ".s",
	     {"JWT set_alg - alg field is not a json string"}},
	    {"typ a number", B64u(R"({"alg":"HS256","typ":1})") + "." + p + ".s",
	     {"JWT set_typ - token is not string"}},
	    {"b64 a string", B64u(R"({"alg":"HS256","b64":"no"})") + "." + p + ".s",
	     {"JWT set_b64 - unexpected token type"}},
	    {"b64 false with typ JWT", B64u(R"({"alg":"HS256","typ":"JWT","b64":false})") + ".x.s",
	     {"JWT set_b64 - invalid jwt object"}},
	    {"b64 false before typ JWT", B64u(R"({"alg":"HS256","b64":false})") + ".x.s", {}},
	    {"kid a number", B64u(R"({"alg":"HS256","kid":7})") + "." + p + ".s",
	     {"JWT set_kid - token is not string"}},
	    {"payload not base64", h + ".$$$.s", {"JWT load_payload - could not decode payload"}},
	    {"payload not UTF-8", h + "." + B64u("{\"sub\":\"\xff\"}") + ".s",
	     {"JWT load_payload - payload can only contain UTF8 characters"}},
	    {"JWT payload not json", h + "." + B64u("hello") + ".s",
	     {"JWT load_payload - failed to parse payload JSON"}},
	    {"b64 false with a JSON payload", B64u(R"({"alg":"HS256","b64":false})") + ".{\"a\":1}.s",
	     {"JWT load_payload - attempting to set JWT payload on JWS"}},
	    {"exp a string", h + "." + B64u(R"({"exp":"1"})") + ".s", {"JWT set_exp -token is not number"}},
	    {"nbf a string", h + "." + B64u(R"({"nbf":"1"})") + ".s", {"JWT set_nbf - token is not number"}},
	    {"iat null", h + "." + B64u(R"({"iat":null})") + ".s", {"JWT set_iat - token is not number"}},
	    {"exp too large for a double", h + "." + B64u(R"({"exp":1e999})") + ".s",
	     {"JWT set_exp - exp field is not double"}},
	    {"nbf too large for a double", h + "." + B64u(R"({"nbf":-1e999})") + ".s",
	     {"JWT set_nbf - nbf field is not double"}},
	    {"iat too large for a double", h + "." + B64u(R"({"iat":1e400})") + ".s",
	     {"JWT set_iat - iat field is not double"}},
	    {"sub a number", h + "." + B64u(R"({"sub":1})") + ".s", {"JWT set_sub - token is not string"}},
	    {"iss an object", h + "." + B64u(R"({"iss":{}})") + ".s", {"JWT set_iss - token is not string"}},
	    {"jti an array", h + "." + B64u(R"({"jti":[]})") + ".s", {"JWT set_jti - token is not string"}},
	};
	for (const BadToken &row : rows) {
		SCOPED_TRACE(row.name);
		NewTask();
		const bool parsed = Parse(row.token);
		if (std::string(row.name) == "b64 false before typ JWT") {
			// A raw payload that is not JSON is fine for a plain JWS.
			EXPECT_TRUE(parsed);
			continue;
		}
		EXPECT_FALSE(parsed);
		EXPECT_EQ(Errors(), row.errors);
		EXPECT_FALSE(task().failed());
		EXPECT_EQ(JWT_R(get_alg), nullptr);
		EXPECT_TRUE(task().failed());
	}
}

}  // namespace
}  // namespace jwt_test
