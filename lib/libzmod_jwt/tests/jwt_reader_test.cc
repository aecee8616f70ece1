// The reader: loading, token kinds, parsing defects, getters and claims.
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jwt_fixture.h"

namespace jwt_test {
namespace {

using testing::ElementsAre;

// Drives the reader through the functions of the loaded module, after one check of that module's
// own ELF dependencies. Parse leaves a token with the current task, getters and Verify read it
// from there, and NewTask starts again without token or records. Two outcomes are kept apart
// throughout: a defective token makes Parse return false and leaves an error text while the task
// goes on, whereas using a getter without a parsed token fails the task. Malformed tokens are
// joined by hand from encoded parts; well-formed ones mostly come from EvpToken.
TEST(JwtModule, LoadsWithoutItsOwnCryptoDependency)
{
	ASSERT_NE(Jwt().data(), nullptr);
	// RTLD_NOLOAD gives a handle only if the module is already in the process, so Jwt() has to
	// come first. The handle still takes a reference, which dlclose gives back at the end.
	void *h = dlopen(ZT_MODULE_JWT, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
	ASSERT_NE(h, nullptr);
	struct link_map *map = nullptr;
	ASSERT_EQ(dlinfo(h, RTLD_DI_LINKMAP, &map), 0);
	// DT_NEEDED entries hold only offsets into the string table and may stand before DT_STRTAB,
	// hence two passes. The table's address is used without adding the load base, which relies on
	// the loader having relocated the entry in place.
	const char *strtab = nullptr;
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++)
		if (d->d_tag == DT_STRTAB)
			strtab = reinterpret_cast<const char *>(d->d_un.d_ptr);
	ASSERT_NE(strtab, nullptr);
	std::vector<std::string> needed;
	for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; d++)
		if (d->d_tag == DT_NEEDED)
			needed.push_back(strtab + d->d_un.d_val);
	// Only direct dependencies are listed here; a library pulled in by another one does not show.
	// Searching for a part of the name matches whatever version suffix follows.
	for (const std::string &n : needed) {
		EXPECT_EQ(n.find("libcrypto"), std::string::npos) << n;
		EXPECT_EQ(n.find("libssl"), std::string::npos) << n;
	}
	EXPECT_NE(std::find(needed.begin(), needed.end(), std::string("libzjson.so")),
		  needed.end());
	dlclose(h);
}

class ReaderTest : public JwtTest {};

TEST_F(ReaderTest, GettersBeforeParseFailTheTask)
{
	EXPECT_EQ(JWT_R(get_alg), nullptr);
	EXPECT_THAT(task().failures(),
		    ElementsAre("JWT: Must be parsed before you can use getters."));
	NewTask();
	// get_b64 answers true even without a token, so only the failed task shows that nothing was
	// parsed.
	EXPECT_TRUE(JWT_R(get_b64));
	EXPECT_TRUE(task().failed());
	NewTask();
	// Verify both returns false and fails the task, with a text different from that of the
	// getters.
	EXPECT_FALSE(Verify("HS256"));
	EXPECT_THAT(task().failures(), ElementsAre("jwt_object->has_error"));
}

TEST_F(ReaderTest, EachTaskHasItsOwnToken)
{
	ASSERT_TRUE(Parse(EvpToken("none", "", R"({"alg":"none"})", R"({"sub":"a"})")));
	EXPECT_EQ(S(JWT_R(get_sub, nullptr)), "a");
	NewTask();
	// The default passed is null as well, so the null result alone proves nothing; the failed task
	// shows that the first task's token is not visible here.
	EXPECT_EQ(JWT_R(get_sub, nullptr), nullptr);
	EXPECT_TRUE(task().failed());
}

// One row per token defect: what parse returns and the records it leaves.
struct BadToken {
	// Besides labelling the trace, the name picks out the one row that is expected to parse.
	// Renaming that row means changing the comparison in the loop too.
	const char *name;
	std::string token;
	// Left empty where the token is refused without any record, as with too few dots. For the row
	// that parses it is not compared.
	std::vector<std::string> errors;
};

TEST_F(ReaderTest, DefectiveTokensDoNotParse)
{
	const std::string h = B64u(R"({"alg":"HS256","typ":"JWT"})");
	const std::string p = B64u(R"({"sub":"x"})");
	// Some rows depend on small details. B64u("{}") is the three characters e30, so adding AA
	// makes five, and a remainder of one after groups of four cannot be base64. Numbers such as
	// 1e999 are valid JSON but exceed the range of a double, about 1.8e308, so they pass the
	// number check and fail at the conversion.
	const std::vector<BadToken> rows = {
	    {"one dot", h + "." + p, {}},
	    {"no dot", h, {}},
	    {"empty header", "." + p + ".sig", {"JWT load_header - header encoding is empty"}},
	    {"header not base64",
	     "a!b." + p + ".sig",
	     {"JWT load_header - could not decode header"}},
	    {"header base64 of one symbol too many",
	     B64u("{}") + "AA." + p + ".s",
	     {"JWT load_header - could not decode header"}},
	    {"header not json",
	     B64u("{alg") + "." + p + ".s",
	     {"JWT load_header - bad json state"}},
	    {"no alg",
	     B64u(R"({"typ":"JWT"})") + "." + p + ".s",
	     {"JWT set_alg - could not find alg field in the header"}},
	    {"alg a number",
	     B64u(R"({"alg":5})") + "." + p + ".s",
	     {"JWT set_alg - alg field is not a json string"}},
	    {"typ a number",
	     B64u(R"({"alg":"HS256","typ":1})") + "." + p + ".s",
	     {"JWT set_typ - token is not string"}},
	    {"b64 a string",
	     B64u(R"({"alg":"HS256","b64":"no"})") + "." + p + ".s",
	     {"JWT set_b64 - unexpected token type"}},
	    {"b64 false with typ JWT",
	     B64u(R"({"alg":"HS256","typ":"JWT","b64":false})") + ".x.s",
	     {"JWT set_b64 - invalid jwt object"}},
	    {"b64 false before typ JWT",
	     B64u(R"({"alg":"HS256","b64":false,"crit":["b64"]})") + ".x.s",
	     {}},
	    {"kid a number",
	     B64u(R"({"alg":"HS256","kid":7})") + "." + p + ".s",
	     {"JWT set_kid - token is not string"}},
	    {"payload not base64", h + ".$$$.s", {"JWT load_payload - could not decode payload"}},
	    {"payload not UTF-8",
	     h + "." + B64u("{\"sub\":\"\xff\"}") + ".s",
	     {"JWT load_payload - payload can only contain UTF8 characters"}},
	    {"JWT payload not json",
	     h + "." + B64u("hello") + ".s",
	     {"JWT load_payload - failed to parse payload JSON"}},
	    {"b64 false with a JSON payload",
	     B64u(R"({"alg":"HS256","b64":false,"crit":["b64"]})") + ".{\"a\":1}.s",
	     {"JWT load_payload - attempting to set JWT payload on JWS"}},
	    {"exp a string",
	     h + "." + B64u(R"({"exp":"1"})") + ".s",
	     {"JWT set_exp -token is not number"}},
	    {"nbf a string",
	     h + "." + B64u(R"({"nbf":"1"})") + ".s",
	     {"JWT set_nbf - token is not number"}},
	    {"iat null",
	     h + "." + B64u(R"({"iat":null})") + ".s",
	     {"JWT set_iat - token is not number"}},
	    {"exp too large for a double",
	     h + "." + B64u(R"({"exp":1e999})") + ".s",
	     {"JWT set_exp - exp field is not double"}},
	    {"nbf too large for a double",
	     h + "." + B64u(R"({"nbf":-1e999})") + ".s",
	     {"JWT set_nbf - nbf field is not double"}},
	    {"iat too large for a double",
	     h + "." + B64u(R"({"iat":1e400})") + ".s",
	     {"JWT set_iat - iat field is not double"}},
	    {"sub a number",
	     h + "." + B64u(R"({"sub":1})") + ".s",
	     {"JWT set_sub - token is not string"}},
	    {"iss an object",
	     h + "." + B64u(R"({"iss":{}})") + ".s",
	     {"JWT set_iss - token is not string"}},
	    {"jti an array",
	     h + "." + B64u(R"({"jti":[]})") + ".s",
	     {"JWT set_jti - token is not string"}},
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
		// This must come before the getter below: the defect itself leaves the task running, and
		// it is get_alg on the unparsed token that fails it.
		EXPECT_FALSE(task().failed());
		EXPECT_EQ(JWT_R(get_alg), nullptr);
		EXPECT_TRUE(task().failed());
	}
}

TEST_F(ReaderTest, TypAndPayloadDecideTheKind)
{
	struct Row {
		std::string header, payload;
		bool jwt;
	};
	// The typ comparison ignores case and accepts an application/ prefix, but not a longer name or
	// a suffix. With any other typ, or none, a payload that parses as JSON still makes the token a
	// JWT, even when it is an array.
	const std::vector<Row> rows = {
	    {R"({"alg":"none","typ":"JWT"})", R"({})", true},
	    {R"({"alg":"none","typ":"jwt"})", R"({})", true},
	    {R"({"alg":"none","typ":"Application/Jwt"})", R"({})", true},
	    {R"({"alg":"none","typ":"JWTS"})", R"({})", true},  // the JSON payload decides
	    {R"({"alg":"none","typ":"JWTS"})", "plain text", false},
	    {R"({"alg":"none","typ":"application/JWT+x"})", "plain text", false},
	    {R"({"alg":"none"})", "plain text", false},
	    {R"({"alg":"none"})", R"([1,2])", true},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.header + " " + row.payload);
		NewTask();
		ASSERT_TRUE(Parse(EvpToken("none", "", row.header, row.payload)));
		EXPECT_EQ(static_cast<bool>(JWT_R(is_jwt)), row.jwt);
	}
	NewTask();
	// A typ of JWT makes JSON mandatory: the plain text that was accepted above under other types
	// is refused here.
	EXPECT_FALSE(Parse(EvpToken("none", "", R"({"alg":"none","typ":"jwt"})", "plain text")));
	EXPECT_THAT(Errors(), ElementsAre("JWT load_payload - failed to parse payload JSON"));
}

TEST_F(ReaderTest, PartsAndTheirGetters)
{
	const std::string h = B64u(R"({"alg":"none","kid":"k1","x":1})");
	const std::string p = B64u(R"({"sub":"s","iss":"i","jti":"j","exp":1.5,"nbf":2,"iat":3})");
	// The signature is empty, but its dot is still required; without it the token would have one
	// dot and be refused.
	ASSERT_TRUE(Parse(h + "." + p + "."));
	EXPECT_EQ(S(JWT_R(get_alg)), "none");
	EXPECT_EQ(JWT_R(get_typ), nullptr);
	EXPECT_EQ(S(JWT_R(get_kid)), "k1");
	EXPECT_TRUE(JWT_R(get_b64));
	EXPECT_EQ(S(JWT_R(get_sub, "d")), "s");
	EXPECT_EQ(S(JWT_R(get_iss, "d")), "i");
	EXPECT_EQ(S(JWT_R(get_jti, "d")), "j");
	EXPECT_EQ(JWT_R(get_exp), 1.5);
	EXPECT_EQ(JWT_R(get_nbf), 2);
	EXPECT_EQ(JWT_R(get_iat), 3);
	EXPECT_TRUE(JWT_R(has_exp) && JWT_R(has_nbf) && JWT_R(has_iat));
	EXPECT_EQ(S(JWT_R(get_header)), R"({"alg":"none","kid":"k1","x":1})");
	EXPECT_EQ(S(JWT_R(get_header_encoded)), h);
	EXPECT_EQ(S(JWT_R(get_payload_encoded)), p);
	EXPECT_EQ(S(JWT_R(get_signature)), "");
	EXPECT_EQ(S(JWT_R(to_string)), h + "." + p + ".");
	// The record comes from parsing, not from get_kid, as the set_kid in its text shows.
	EXPECT_THAT(task().LogTexts(SLT_Debug), ElementsAre("JWT set_kid - kid 'k1'"));
	EXPECT_FALSE(task().failed());

	// Four parts: the signature is everything after the second dot.
	ASSERT_TRUE(Parse(h + "." + p + ".c.d"));
	// No NewTask came between, so a second parse on the same task replaces the first token.
	EXPECT_EQ(S(JWT_R(get_signature)), "c.d");

	// An empty payload part loads without claims.
	NewTask();
	ASSERT_TRUE(Parse(h + "..sig"));
	EXPECT_EQ(S(JWT_R(get_payload)), "");
	EXPECT_FALSE(JWT_R(has_exp));
	// A missing string claim falls back to the caller's default without failing the task. The time
	// getters have no default to give: get_exp returns 0 and fails the task, so has_exp should be
	// asked first.
	EXPECT_EQ(S(JWT_R(get_sub, "dflt")), "dflt");
	EXPECT_EQ(JWT_R(get_exp), 0);
	EXPECT_THAT(task().failures(), ElementsAre("JWT: No exp found"));
	NewTask();
	ASSERT_TRUE(Parse(h + "..sig"));
	JWT_R(get_nbf);
	JWT_R(get_iat);
	// The second getter still runs and adds its own text after the first has failed the task.
	EXPECT_THAT(task().failures(), ElementsAre("JWT: No nbf found", "JWT: No iat found"));

	// A payload holding a NUL byte has no text that stands for it whole: "admin" is not
	// what was signed. The encoded part still stands as it was.
	NewTask();
	// The length is given because a plain C string would end at the NUL: five characters, the NUL
	// and the x make 7.
	const std::string nul = B64u(std::string("admin\0x", 7));
	ASSERT_TRUE(Parse(h + "." + nul + "."));
	EXPECT_EQ(JWT_R(get_payload), nullptr);
	EXPECT_THAT(Errors(), ElementsAre("JWT get_payload - payload holds a NUL byte"));
	EXPECT_EQ(S(JWT_R(get_payload_encoded)), nul);
	EXPECT_FALSE(task().failed());
}

// A token's parts are read one way only: padding that the decoder would take is refused
// (the codec itself still takes it, for base64url secrets).
TEST_F(ReaderTest, Base64urlPaddingInATokenIsRefused)
{
	const std::string h = B64u(R"({"alg":"none"})");
	const std::string payload = R"({"a":"xy"})";  // 10 bytes: two padding characters
	const std::string p = B64u(payload);
	// Ten bytes are 80 bits, which take 14 characters of six bits, and 14 leaves 2 after groups of
	// four.
	ASSERT_EQ(p.size() % 4, 2u);
	ASSERT_TRUE(Parse(h + "." + p + "."));
	EXPECT_EQ(S(JWT_R(get_payload)), payload);
	NewTask();
	// With two padding characters the part is 16 long and would decode, so it needs a check of its
	// own, with its own error text. One padding character makes 15, which already fails in the
	// decoder.
	EXPECT_FALSE(Parse(h + "." + p + "==."));
	EXPECT_THAT(Errors(), ElementsAre("JWT parse - payload is not canonical base64url"));
	// Padding that does not make a multiple of four is refused, quietly.
	NewTask();
	EXPECT_FALSE(Parse(h + "." + p + "=."));
	EXPECT_THAT(Errors(), ElementsAre("JWT load_payload - could not decode payload"));
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Error), testing::IsEmpty());
	// A character outside the alphabet is reported with the prepared text.
	NewTask();
	EXPECT_FALSE(Parse(h + ".e30*."));
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Error),
		    ElementsAre("zmod_jwt: Malformed base64: e30*"));
}

TEST_F(ReaderTest, UnencodedPayloadStandsRawInTheToken)
{
	const std::string h = B64u(R"({"alg":"none","b64":false,"crit":["b64"]})");
	// The first two dots split the token whatever the payload was meant to be: the payload is "$"
	// and the signature is "02.". A raw payload therefore cannot contain a dot.
	ASSERT_TRUE(Parse(h + ".$.02."));
	EXPECT_FALSE(JWT_R(get_b64));
	EXPECT_FALSE(JWT_R(is_jwt));
	EXPECT_EQ(S(JWT_R(get_payload)), "$");
	NewTask();
	ASSERT_TRUE(Parse(h + ".$02."));
	EXPECT_EQ(S(JWT_R(get_payload_encoded)), "$02");
	// The getter returns the raw text, while the debug record it leaves holds the base64url form.
	EXPECT_THAT(task().LogTexts(SLT_Debug), ElementsAre("Stuff: " + B64u("$02")));
	EXPECT_EQ(S(JWT_R(to_string)), h + ".$02.");
}

// The text of a token comes back whole or not at all: an unencoded payload that finds no
// room on the workspace fails the task, and the token is not joined without it.
TEST_F(ReaderTest, ToStringWithAnUnencodedPayloadThatDoesNotFit)
{
	const std::string h = B64u(R"({"alg":"none","b64":false,"crit":["b64"]})");
	const std::string raw(120, 'r');
	const std::string whole = h + "." + raw + ".";
	bool complete = false;
	// Every amount of free workspace from 0 to 1023 bytes is tried, so the shortage falls at each
	// point where to_string may need room, including sizes that fit one part but not the whole.
	for (unsigned left = 0; left < 1024; left++) {
		SCOPED_TRACE(left);
		NewTask();
		ASSERT_TRUE(Parse(whole));
		// The workspace is cut after Parse, so only to_string can run short.
		task().WsLeave(left);
		const std::string text = S(JWT_R(to_string));
		if (!task().failed()) {
			EXPECT_EQ(text, whole);
			// Without this flag the test would also pass if to_string failed at every size.
			complete = true;
			continue;
		}
		EXPECT_EQ(text, "<null>");
	}
	EXPECT_TRUE(complete);
}

TEST_F(ReaderTest, ClaimGetters)
{
	// The member "a.b" has a dot in its name, while "user.name" is a path into an object; both
	// forms must be found by the getters below.
	const std::string payload =
	    R"({"sub":"s","str":"a\"b","t":true,"f":false,"n":2.5,"m":-2.5,)"
	    R"("big":1e19,"max":9223372036854775807,"over":9.3e18,"min":-9223372036854775808,)"
	    R"("user":{"name":"ann","tags":["x","y"]},"a.b":7,"arr":[10,20],"nul":null,"exp":99})";
	ASSERT_TRUE(Parse(EvpToken("none", "", R"({"alg":"none"})", payload)));

	EXPECT_EQ(S(JWT_R(get_claim_string, "str", "d")), "a\"b");
	EXPECT_EQ(S(JWT_R(get_claim_string, "sub", "d")), "s");
	EXPECT_EQ(S(JWT_R(get_claim_string, "iss", "d")), "d");
	EXPECT_EQ(S(JWT_R(get_claim_string, "user.name", "d")), "ann");
	EXPECT_EQ(S(JWT_R(get_claim_string, "user.tags[1]", "d")), "y");
	EXPECT_EQ(S(JWT_R(get_claim_string, "missing", "d")), "d");
	EXPECT_EQ(S(JWT_R(get_claim_string, "n", "d")), "d");

	// Each default is the opposite of the stored value, so a right answer cannot come from the
	// default. The third call asks for a number and has to return the default.
	EXPECT_TRUE(JWT_R(get_claim_bool, "t", false));
	EXPECT_FALSE(JWT_R(get_claim_bool, "f", true));
	EXPECT_TRUE(JWT_R(get_claim_bool, "n", true));

	EXPECT_EQ(JWT_R(get_claim_number, "n", 0), 2.5);
	EXPECT_EQ(JWT_R(get_claim_number, "a.b", 0), 7);
	EXPECT_EQ(JWT_R(get_claim_number, "arr[1]", 0), 20);
	EXPECT_EQ(JWT_R(get_claim_number, "exp", 0), 99);
	EXPECT_EQ(JWT_R(get_claim_number, "iat", -4), -4);
	EXPECT_EQ(JWT_R(get_claim_number, "str", 1.25), 1.25);

	// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Values beyond the range of long
	// give the default, as 1e19 and 9.3e18 do, since the limit is about 9.22e18. The last default
	// is 2^53 + 1, which a double would turn into 9007199254740992.
	struct IntRow {
		const char *claim;
		long def, want;
	} ints[] = {
	    {"n", 0, 3},
	    {"m", 0, -3},
	    {"big", 5, 5},
	    {"over", 6, 6},
	    {"max", 0, LONG_MAX},  // 2^63 as a double: the bound, saturated
	    {"min", 0, LONG_MIN},
	    {"str", 8, 8},
	    {"missing", 9007199254740993L, 9007199254740993L},  // not through a double
	};
	for (const IntRow &r : ints)
		EXPECT_EQ(JWT_R(get_claim_integer, r.claim, r.def), r.want) << r.claim;

	// Objects come back as compact JSON, but a string comes back as its decoded text without
	// quotes.
	EXPECT_EQ(S(JWT_R(get_claim, "user", "d")), R"({"name":"ann","tags":["x","y"]})");
	EXPECT_EQ(S(JWT_R(get_claim, "str", "d")), "a\"b");
	EXPECT_EQ(S(JWT_R(get_claim, "n", "d")), "2.5");
	EXPECT_EQ(S(JWT_R(get_claim, "nul", "d")), "null");
	EXPECT_EQ(S(JWT_R(get_claim, "nope", "d")), "d");

	// A claim of the wrong type leaves a record, a missing one does not. The last text appears
	// twice because get_claim_integer reports a wrong type under the name of get_claim_number.
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Log),
		    ElementsAre("JWT get_claim_string - n is not a string type",
				"JWT get_claim_bool - n is not a boolean type",
				"JWT get_claim_number - str is not a number type",
				"JWT get_claim_number - str is not a number type"));
	EXPECT_FALSE(task().failed());

	EXPECT_EQ(S(JWT_R(get_claim, "", "d")), "d");
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Log).back(), "JWT get_claim_precheck - claim is empty");
}

// The methods may be called from zcl_init and zcl_fini, whose tasks have no transaction
// log: the records of those calls go to the global log.
TEST_F(ReaderTest, WithoutTransactionLogRecordsGoToTheGlobalLog)
{
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		NewTask(zt::host::Task::kDefaultWorkspace, method);
		task().SetTransactionLog(false);
		// The global log is shared between tasks, so it is emptied before the calls whose records
		// are compared below.
		zt::host::ClearGlobalLog();
		ASSERT_TRUE(
		    Parse(EvpToken("none", "", R"({"alg":"none","kid":"k1"})", R"({"n":2.5})")));
		EXPECT_EQ(S(JWT_R(get_claim_string, "n", "d")), "d");
		EXPECT_EQ(S(JWT_R(get_claim, "", "d")), "d");
		EXPECT_EQ(JWT_R(set_jwk, ""), 0);
		// A key with an unknown alg is left out of the count and recorded, and the task goes on.
		EXPECT_EQ(JWT_R(set_jwk, R"({"keys":[{"kty":"oct","alg":"XX","k":"AQAB"}]})"), 0);
		EXPECT_FALSE(task().failed());
		std::vector<std::pair<int, std::string>> got;
		for (const auto &r : zt::host::GlobalLog())
			got.emplace_back(r.tag, r.text);
		// Comparing the whole list checks order and tags as well, and that nothing else was
		// written.
		EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
				   {SLT_Debug, "JWT set_kid - kid 'k1'"},
				   {SLT_ZCL_Log, "JWT get_claim_string - n is not a string type"},
				   {SLT_ZCL_Log, "JWT get_claim_precheck - claim is empty"},
				   {SLT_Error, "JWT set_jwk: empty jwk"},
				   {SLT_Error, "JWT get_jwk_alg_set: bad alg 'XX'"}}))
		    << method;
	}
}

// Token defects (the records that also raise the error flag) take the same way: a task
// without a transaction log writes them to the global log under their own tag.
TEST_F(ReaderTest, TokenDefectsWithoutTransactionLogGoToTheGlobalLog)
{
	// Rows hold calls instead of tokens because one of the defects comes from the writer.
	struct Row {
		const char *what;
		std::function<void()> call;
		const char *record;
	};
	const std::vector<Row> rows = {
	    {"reader: empty header", [this] { EXPECT_FALSE(Parse(".e30.")); },
	     "JWT load_header - header encoding is empty"},
	    {"reader: payload no JSON",
	     [this] {
		     EXPECT_FALSE(
			 Parse(EvpToken("none", "", R"({"alg":"none","typ":"JWT"})", "{not json")));
	     },
	     "JWT load_payload - failed to parse payload JSON"},
	    {"writer: negative duration", [this] { JWT_W(set_duration, -1); },
	     "JWT set_duration - duration cant be negative"},
	};
	for (unsigned method : {ZCL_MET_INIT, ZCL_MET_FINI}) {
		for (const Row &r : rows) {
			NewTask(zt::host::Task::kDefaultWorkspace, method);
			task().SetTransactionLog(false);
			zt::host::ClearGlobalLog();
			// Each call must leave exactly one record, so a defect reported twice would also fail
			// the comparison.
			r.call();
			EXPECT_FALSE(task().failed()) << r.what;
			std::vector<std::pair<int, std::string>> got;
			for (const auto &g : zt::host::GlobalLog())
				got.emplace_back(g.tag, g.text);
			EXPECT_EQ(got,
				  (std::vector<std::pair<int, std::string>>{{SLT_Error, r.record}}))
			    << r.what << " " << method;
		}
	}
}

TEST_F(ReaderTest, ClaimPrecheck)
{
	// Plain text without a typ parses as a token that is not a JWT, so the claim getter returns
	// its default and leaves a log record without looking for the claim.
	ASSERT_TRUE(Parse(EvpToken("none", "", R"({"alg":"none"})", "text")));
	EXPECT_EQ(JWT_R(get_claim_integer, "a", 4), 4);
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Log),
		    ElementsAre("JWT get_claim_precheck - token is not JWT"));
	NewTask();
	// An empty payload is accepted even with typ JWT, although text that is not JSON would be
	// refused.
	ASSERT_TRUE(Parse(EvpToken("none", "", R"({"alg":"none","typ":"JWT"})", "")));
	EXPECT_EQ(S(JWT_R(get_claim, "a", "d")), "d");
	EXPECT_THAT(task().LogTexts(SLT_ZCL_Log),
		    ElementsAre("JWT get_claim_precheck - token has no payload"));
	NewTask();
	// Without a parsed token the default is still returned, but here the task fails instead of a
	// record being logged.
	EXPECT_EQ(S(JWT_R(get_claim_string, "a", "d")), "d");
	EXPECT_THAT(task().failures(),
		    ElementsAre("JWT: Must be parsed before you can use getters."));
}

TEST_F(ReaderTest, TimeChecksOfVerify)
{
	// The bounds themselves pass: exp fails only when it is below the current time and nbf only
	// when it is above. Fractions count, so half a second is enough to decide.
	struct Row {
		const char *claims;
		bool check_exp, check_nbf, ok;
	} rows[] = {
	    {R"({"exp":1700000000})", true, true, true},     // exp equal to now passes
	    {R"({"exp":1699999999.5})", true, true, false},  // half a second earlier fails
	    {R"({"exp":1699999999.5})", false, true, true},  // unless not checked
	    {R"({"exp":-1})", true, true, true},             // -1 is never checked
	    {R"({"exp":-0.5})", true, true, false},          // one past it is
	    {R"({"nbf":1700000000})", true, true, true},     // nbf equal to now passes
	    {R"({"nbf":1700000000.5})", true, true, false},
	    {R"({"nbf":1700000000.5})", true, false, true},
	    {R"({"nbf":-1})", true, true, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.claims);
		NewTask();
		// The token is signed with the same key that is set below, so the signature holds and only
		// the time checks can refuse it.
		ASSERT_TRUE(Parse(EvpToken("HS256", "k", R"({"alg":"HS256"})", r.claims)));
		SetKey("k");
		EXPECT_EQ(Verify("HS256", "none", r.check_exp, r.check_nbf), r.ok);
		// A refusal because of time is a plain false and leaves no error text.
		EXPECT_THAT(Errors(), testing::IsEmpty());
	}
}

}  // namespace
}  // namespace jwt_test
