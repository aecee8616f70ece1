// The table of libcurl options a ZCL program may set by name: a red-black tree keyed by
// the full "CURLOPT_" name, built by the first start and read without locks afterwards.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "host/cli.h"
#include "httpxfer/curz.h"
#include "httpxfer_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrbtree.h"

namespace {

// Every option as (name less "CURLOPT_", libcurl number). The numbers are written out so
// the options libcurl 7.88 marks deprecated can be listed without naming their
// constants; the checks below compare each with libcurl's constant all the same.
// clang-format off
#define CURZ_TEXT_OPTIONS(X) \
	X(PROXY, 10004) X(USERPWD, 10005) X(PROXYUSERPWD, 10006) X(RANGE, 10007) \
	X(POSTFIELDS, 10015) X(REFERER, 10016) X(FTPPORT, 10017) X(USERAGENT, 10018) \
	X(COOKIE, 10022) X(SSLCERT, 10025) X(KEYPASSWD, 10026) X(COOKIEFILE, 10031) \
	X(CUSTOMREQUEST, 10036) X(INTERFACE, 10062) X(KRBLEVEL, 10063) X(CAINFO, 10065) \
	X(RANDOM_FILE, 10076) X(EGDSOCKET, 10077) X(COOKIEJAR, 10082) \
	X(SSL_CIPHER_LIST, 10083) X(SSLCERTTYPE, 10086) X(SSLKEY, 10087) X(SSLKEYTYPE, 10088) \
	X(SSLENGINE, 10089) X(CAPATH, 10097) X(ACCEPT_ENCODING, 10102) X(NETRC_FILE, 10118) \
	X(FTP_ACCOUNT, 10134) X(COOKIELIST, 10135) X(FTP_ALTERNATIVE_TO_USER, 10147) \
	X(SSH_PUBLIC_KEYFILE, 10152) X(SSH_PRIVATE_KEYFILE, 10153) \
	X(SSH_HOST_PUBLIC_KEY_MD5, 10162) X(CRLFILE, 10169) X(ISSUERCERT, 10170) \
	X(USERNAME, 10173) X(PASSWORD, 10174) X(PROXYUSERNAME, 10175) X(PROXYPASSWORD, 10176) \
	X(NOPROXY, 10177) X(SSH_KNOWNHOSTS, 10183) X(MAIL_FROM, 10186) \
	X(RTSP_SESSION_ID, 10190) X(RTSP_STREAM_URI, 10191) X(RTSP_TRANSPORT, 10192) \
	X(TLSAUTH_USERNAME, 10204) X(TLSAUTH_PASSWORD, 10205) X(TLSAUTH_TYPE, 10206) \
	X(DNS_SERVERS, 10211) X(MAIL_AUTH, 10217) X(XOAUTH2_BEARER, 10220) \
	X(DNS_INTERFACE, 10221) X(DNS_LOCAL_IP4, 10222) X(DNS_LOCAL_IP6, 10223) \
	X(LOGIN_OPTIONS, 10224) X(PINNEDPUBLICKEY, 10230) X(UNIX_SOCKET_PATH, 10231) \
	X(PROXY_SERVICE_NAME, 10235) X(SERVICE_NAME, 10236) X(DEFAULT_PROTOCOL, 10238) \
	X(PROXY_CAINFO, 10246) X(PROXY_CAPATH, 10247) X(PROXY_TLSAUTH_USERNAME, 10251) \
	X(PROXY_TLSAUTH_PASSWORD, 10252) X(PROXY_TLSAUTH_TYPE, 10253) X(PROXY_SSLCERT, 10254) \
	X(PROXY_SSLCERTTYPE, 10255) X(PROXY_SSLKEY, 10256) X(PROXY_SSLKEYTYPE, 10257) \
	X(PROXY_KEYPASSWD, 10258) X(PROXY_SSL_CIPHER_LIST, 10259) X(PROXY_CRLFILE, 10260) \
	X(PRE_PROXY, 10262) X(PROXY_PINNEDPUBLICKEY, 10263) X(ABSTRACT_UNIX_SOCKET, 10264)
// Rows here become CURZ_PARAM_LONG entries, so an option whose argument is a pointer must not be
// listed. libcurl numbers options by argument type, long ones from 0 and pointer ones from 10000,
// which is why PORT is 3 while PROXY is 10004.
#define CURZ_LONG_OPTIONS(X) \
	X(PORT, 3) X(TIMEOUT, 13) X(INFILESIZE, 14) X(LOW_SPEED_LIMIT, 19) \
	X(LOW_SPEED_TIME, 20) X(RESUME_FROM, 21) X(CRLF, 27) X(SSLVERSION, 32) \
	X(TIMECONDITION, 33) X(TIMEVALUE, 34) X(HEADER, 42) X(NOPROGRESS, 43) X(NOBODY, 44) \
	X(FAILONERROR, 45) X(UPLOAD, 46) X(POST, 47) X(DIRLISTONLY, 48) X(APPEND, 50) \
	X(NETRC, 51) X(FOLLOWLOCATION, 52) X(TRANSFERTEXT, 53) X(PUT, 54) X(AUTOREFERER, 58) \
	X(PROXYPORT, 59) X(POSTFIELDSIZE, 60) X(HTTPPROXYTUNNEL, 61) X(SSL_VERIFYPEER, 64) \
	X(MAXREDIRS, 68) X(FILETIME, 69) X(MAXCONNECTS, 71) X(FRESH_CONNECT, 74) \
	X(FORBID_REUSE, 75) X(CONNECTTIMEOUT, 78) X(HTTPGET, 80) X(SSL_VERIFYHOST, 81) \
	X(HTTP_VERSION, 84) X(FTP_USE_EPSV, 85) X(SSLENGINE_DEFAULT, 90) \
	X(DNS_CACHE_TIMEOUT, 92) X(COOKIESESSION, 96) X(BUFFERSIZE, 98) X(NOSIGNAL, 99) \
	X(PROXYTYPE, 101) X(UNRESTRICTED_AUTH, 105) X(FTP_USE_EPRT, 106) X(HTTPAUTH, 107) \
	X(FTP_CREATE_MISSING_DIRS, 110) X(PROXYAUTH, 111) X(FTP_RESPONSE_TIMEOUT, 112) \
	X(IPRESOLVE, 113) X(MAXFILESIZE, 114) X(USE_SSL, 119) X(TCP_NODELAY, 121) \
	X(FTPSSLAUTH, 129) X(IGNORE_CONTENT_LENGTH, 136) X(FTP_SKIP_PASV_IP, 137) \
	X(FTP_FILEMETHOD, 138) X(LOCALPORT, 139) X(LOCALPORTRANGE, 140) X(CONNECT_ONLY, 141) \
	X(SSL_SESSIONID_CACHE, 150) X(SSH_AUTH_TYPES, 151) X(FTP_SSL_CCC, 154) \
	X(TIMEOUT_MS, 155) X(CONNECTTIMEOUT_MS, 156) X(HTTP_TRANSFER_DECODING, 157) \
	X(HTTP_CONTENT_DECODING, 158) X(NEW_FILE_PERMS, 159) X(NEW_DIRECTORY_PERMS, 160) \
	X(POSTREDIR, 161) X(PROXY_TRANSFER_MODE, 166) X(ADDRESS_SCOPE, 171) X(CERTINFO, 172) \
	X(TFTP_BLKSIZE, 178) X(SOCKS5_GSSAPI_NEC, 180) X(PROTOCOLS, 181) \
	X(REDIR_PROTOCOLS, 182) X(FTP_USE_PRET, 188) X(RTSP_REQUEST, 189) \
	X(RTSP_CLIENT_CSEQ, 193) X(RTSP_SERVER_CSEQ, 194) X(WILDCARDMATCH, 197) \
	X(TRANSFER_ENCODING, 207) X(GSSAPI_DELEGATION, 210) X(ACCEPTTIMEOUT_MS, 212) \
	X(TCP_KEEPALIVE, 213) X(TCP_KEEPIDLE, 214) X(TCP_KEEPINTVL, 215) X(SSL_OPTIONS, 216) \
	X(SASL_IR, 218) X(SSL_ENABLE_NPN, 225) X(SSL_ENABLE_ALPN, 226) \
	X(EXPECT_100_TIMEOUT_MS, 227) X(HEADEROPT, 229) X(SSL_VERIFYSTATUS, 232) \
	X(SSL_FALSESTART, 233) X(PATH_AS_IS, 234) X(PIPEWAIT, 237) X(STREAM_WEIGHT, 239) \
	X(TFTP_NO_OPTIONS, 242) X(TCP_FASTOPEN, 244) X(KEEP_SENDING_ON_ERROR, 245) \
	X(PROXY_SSL_VERIFYPEER, 248) X(PROXY_SSL_VERIFYHOST, 249) X(PROXY_SSLVERSION, 250) \
	X(PROXY_SSL_OPTIONS, 261) X(SUPPRESS_CONNECT_HEADERS, 265)
// clang-format on

#define CURZ_COUNT(name, number) +1
// Each row expands to +1, so the sum is the number of rows. Adding or losing a row stops the build
// until the count here is changed with it.
static_assert(0 CURZ_TEXT_OPTIONS(CURZ_COUNT) == 75, "75 text options");
static_assert(0 CURZ_LONG_OPTIONS(CURZ_COUNT) == 107, "107 integer options");
#undef CURZ_COUNT

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The short name is pasted onto CURLOPT_ to reach libcurl's own constant: X(PORT, 3) checks
// CURLOPT_PORT == 3. A mistyped number, or a name the installed curl headers lack, fails at
// compile time.
#define CURZ_CHECK(name, number)                                                                   \
	static_assert(CURLOPT_##name == (number), "CURLOPT_" #name " is " #number);
// Naming a deprecated constant draws a warning, so both expansions have to stay between the
// diagnostic push and pop.
CURZ_TEXT_OPTIONS(CURZ_CHECK)
CURZ_LONG_OPTIONS(CURZ_CHECK)
#undef CURZ_CHECK
#pragma GCC diagnostic pop

struct Option {
	// A string literal built by the row macros; tree entries point at it without copying, so it
	// must have static lifetime.
	const char *name;
	int value;
	curz_param_type type;
};

// The short name is turned into text and joined to the prefix: X(PROXY, 10004) gives
// {"CURLOPT_PROXY", 10004, CURZ_PARAM_STRINGPOINT}.
#define CURZ_TEXT_ROW(name, number) {"CURLOPT_" #name, number, CURZ_PARAM_STRINGPOINT},
#define CURZ_LONG_ROW(name, number) {"CURLOPT_" #name, number, CURZ_PARAM_LONG},
constexpr Option kOptions[] = {CURZ_TEXT_OPTIONS(CURZ_TEXT_ROW) CURZ_LONG_OPTIONS(CURZ_LONG_ROW)};
#undef CURZ_TEXT_ROW
#undef CURZ_LONG_ROW

// The tree's links live inside each curz_param, so an insert allocates nothing and an entry must
// stay in place while it is linked.
struct ParamTraits {
	static auto &link(curz_param *p) { return p->entry; }
	// The order is by bytes and regards case, so "timeout" does not find TIMEOUT. Changing a name
	// while its entry is linked would break the search order.
	static int cmp(const curz_param *a, const curz_param *b)
	{
		return strcmp(a->param, b->param);
	}
};
using ParamTree = zrb::Tree<curz_param, ParamTraits>;

curz_param *params_root;
// Set once every option is in the tree; a second build without a free in between would meet each
// name again.
bool params_built;

constexpr char kPrefix[] = "CURLOPT_";

const curz_param *Find(const char *name)
{
	// A stack entry that serves only as the search key: the comparison reads nothing but param, so
	// the other fields can stay zero.
	curz_param probe{};
	probe.param = name;
	const curz_param *p = ParamTree::find(params_root, &probe);
	if (p != nullptr)
		ZAS_check_obj(p, CURZ_PARAM_MAGIC);
	return p;
}

}  // namespace

// Must run on the CLI thread and finish before lookups begin, since readers take no lock. Each
// option gets its own zeroed allocation, released by curz_params_free.
void curz_params_init(void)
{
	ZAS_assert(IS_CLI());
	ZAS_assert(!params_built);
	for (const Option &o : kOptions) {
		auto *p = static_cast<curz_param *>(calloc(1, sizeof(curz_param)));
		ZAS_check_nonzero(p);
		p->magic = CURZ_PARAM_MAGIC;
		p->param = o.name;
		p->value = o.value;
		p->type = o.type;
		// A null result means the name was new. This also catches a name listed in both the text
		// and the integer table, which the number checks would let through.
		ZAS_assert_text(ParamTree::insert(params_root, p) == nullptr,
				"option names are unique");
	}
	params_built = true;
}

// Entries handed out by curz_params_get dangle after this, so lookups must have ended first.
void curz_params_free(void)
{
	ZAS_assert(IS_CLI());
	// Stepping to the next entry climbs through parents, so nothing is freed until the
	// walk is done.
	std::vector<curz_param *> entries;
	for (curz_param *p = ParamTree::min(params_root); p != nullptr; p = ParamTree::next(p)) {
		ZAS_check_obj(p, CURZ_PARAM_MAGIC);
		entries.push_back(p);
	}
	for (curz_param *p : entries) {
		p->magic = 0;
		free(p);
	}
	// The root still points at a freed entry here; clearing it along with the flag lets
	// curz_params_init build the table afresh.
	params_root = nullptr;
	params_built = false;
}

// Takes the full or the short name: "CURLOPT_TIMEOUT" and "TIMEOUT" give the same entry. Null,
// empty and unknown names give null. The entry belongs to the table, so the caller must not free
// it.
const curz_param *curz_params_get(const char *param)
{
	if (param == nullptr || *param == '\0')
		return nullptr;
	const curz_param *p = Find(param);
	// A miss that already carries the prefix is final, as a doubled prefix matches no option. The
	// size less one leaves out the NUL, so 8 bytes are compared.
	if (p != nullptr || strncmp(param, kPrefix, sizeof kPrefix - 1) == 0)
		return p;
	// Holds the 8-byte prefix, up to 247 bytes of name and the NUL. A longer name is cut to 255
	// bytes in total, far longer than any option in the table, so truncation cannot produce a
	// false match.
	char full[256];
	snprintf(full, sizeof full, "%s%s", kPrefix, param);
	return Find(full);
}
