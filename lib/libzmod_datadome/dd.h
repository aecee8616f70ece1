// The datadome module's records, shared by its sources: the init object with its field
// table, the per-task state, the counters and the form builder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "host/host.h"
#include "httpxfer/curz.h"
#include "zeltrop/zsb.h"
#include "zmod_datadome_if.h"

// The largest form body the service takes, and the budget of every field bounded only
// by the body.
#define DD_MAX_PAYLOAD 24576u
// Below this a body buffer is not worth opening: the task fails instead.
#define DD_MIN_RESERVATION 512u
// The service's validation endpoint base, used until set_host() names another.
#define DD_DEFAULT_HOST "https://api.datadome.co"
#define DD_DEFAULT_PATH "/validate-request/"
// Response timeouts in milliseconds: normal, and under the host's test mode.
#define DD_DEFAULT_TIMEOUT_MS 300.0
#define DD_TEST_TIMEOUT_MS 1500.0
// The transfer itself may outlive the wait by this factor, at least the floor, so an
// abandoned call still ends and frees its engine slot.
#define DD_TRANSFER_TIMEOUT_FACTOR 10L
#define DD_TRANSFER_TIMEOUT_FLOOR_MS 1000L
#define DD_REQUEST_ID 101
#define DD_REQUEST_LABEL "datadome.check_request"
#define DD_MODULE_VERSION "1.0.0"
#define DD_MODULE_NAME "ZeltropStalwarten"

#define DD_INIT_MAGIC 0x397E6664u
#define DD_CTX_MAGIC 0xE7C75856u

// Where a field's value comes from.
enum dd_source {
	DD_SRC_KEY,         // the key setting
	DD_SRC_P,           // the request header `hdr`, percent-encoded
	DD_SRC_HDRLEN,      // the byte length of header `hdr`'s value
	DD_SRC_CLIENTID,    // header `hdr`, else the datadome cookie
	DD_SRC_COOKIES,     // the cookie names of the Cookie header
	DD_SRC_HEADERS,     // the names of the request's header lines
	DD_SRC_IP,          // the client address
	DD_SRC_JA3,         // MD5 of the client's JA3 text
	DD_SRC_METHOD,      // the request method
	DD_SRC_MODVERSION,  // DD_MODULE_VERSION
	DD_SRC_PORT,        // the client's port
	DD_SRC_PROTOCOL,    // "https" or "http"
	DD_SRC_REQUEST,     // the request URL as received
	DD_SRC_MODNAME,     // DD_MODULE_NAME
	DD_SRC_SERVERNAME,  // the host's server name
	DD_SRC_TIME,        // wall-clock microseconds
	DD_SRC_TLSCIPHER,   // the client's offered cipher ids
	DD_SRC_TLSPROTOCOL  // the TLS version text
};

// The form fields in body order: name, form key, request header (length-prefixed, ""
// for none), source, default choice, byte budget after encoding (key, "=" and "&" not
// counted). Method, PostParamLen, SkyfirePayId and TlsCipher carry client text, so they
// are bounded: with every field at its budget, only an oversized key can overflow the
// body.
#define DD_FIELDS(X)                                                                               \
	X(Key, "Key", "", DD_SRC_KEY, FORWARD, DD_MAX_PAYLOAD)                                     \
	X(Accept, "Accept", "\007Accept:", DD_SRC_P, FORWARD, 512)                                 \
	X(AcceptCharset, "AcceptCharset", "\017Accept-Charset:", DD_SRC_P, FORWARD, 128)           \
	X(AcceptEncoding, "AcceptEncoding", "\020Accept-Encoding:", DD_SRC_P, FORWARD, 128)        \
	X(AcceptLanguage, "AcceptLanguage", "\020Accept-Language:", DD_SRC_P, FORWARD, 256)        \
	X(AuthorizationLen, "AuthorizationLen", "\016Authorization:", DD_SRC_HDRLEN, FORWARD,      \
	  DD_MAX_PAYLOAD)                                                                          \
	X(CacheControl, "CacheControl", "\016Cache-Control:", DD_SRC_P, FORWARD, 128)              \
	X(ClientID, "ClientID", "\024X-DataDome-ClientID:", DD_SRC_CLIENTID, FORWARD, 512)         \
	X(Connection, "Connection", "\013Connection:", DD_SRC_P, RETAIN, 128)                      \
	X(ContentType, "ContentType", "\015Content-Type:", DD_SRC_P, FORWARD, 64)                  \
	X(CookiesLen, "CookiesLen", "\007Cookie:", DD_SRC_HDRLEN, FORWARD, DD_MAX_PAYLOAD)         \
	X(CookiesList, "CookiesList", "\007Cookie:", DD_SRC_COOKIES, FORWARD, 1024)                \
	X(From, "From", "\005From:", DD_SRC_P, FORWARD, 128)                                       \
	X(HeadersList, "HeadersList", "", DD_SRC_HEADERS, FORWARD, 512)                            \
	X(Host, "Host", "\005Host:", DD_SRC_P, FORWARD, 512)                                       \
	X(IP, "IP", "", DD_SRC_IP, FORWARD, DD_MAX_PAYLOAD)                                        \
	X(JA3, "JA3", "", DD_SRC_JA3, RETAIN, DD_MAX_PAYLOAD)                                      \
	X(McpProtocolVersion, "McpProtocolVersion", "\025Mcp-Protocol-Version:", DD_SRC_P, RETAIN, \
	  64)                                                                                      \
	X(McpSessionId, "McpSessionId", "\017Mcp-Session-Id:", DD_SRC_P, RETAIN, 16)               \
	X(Method, "Method", "", DD_SRC_METHOD, FORWARD, 512)                                       \
	X(ModuleVersion, "ModuleVersion", "", DD_SRC_MODVERSION, FORWARD, DD_MAX_PAYLOAD)          \
	X(Origin, "Origin", "\007Origin:", DD_SRC_P, FORWARD, 512)                                 \
	X(Port, "Port", "", DD_SRC_PORT, FORWARD, DD_MAX_PAYLOAD)                                  \
	X(PostParamLen, "PostParamLen", "\017Content-Length:", DD_SRC_P, FORWARD, 64)              \
	X(Pragma, "Pragma", "\007Pragma:", DD_SRC_P, FORWARD, 128)                                 \
	X(Protocol, "Protocol", "", DD_SRC_PROTOCOL, FORWARD, DD_MAX_PAYLOAD)                      \
	X(Referer, "Referer", "\010Referer:", DD_SRC_P, FORWARD, 1024)                             \
	X(Request, "Request", "", DD_SRC_REQUEST, FORWARD, 2048)                                   \
	X(RequestModuleName, "RequestModuleName", "", DD_SRC_MODNAME, FORWARD, DD_MAX_PAYLOAD)     \
	X(SecCHDeviceMemory, "SecCHDeviceMemory", "\025Sec-CH-Device-Memory:", DD_SRC_P, FORWARD,  \
	  8)                                                                                       \
	X(SecCHUA, "SecCHUA", "\012Sec-CH-UA:", DD_SRC_P, FORWARD, 128)                            \
	X(SecCHUAArch, "SecCHUAArch", "\017Sec-CH-UA-Arch:", DD_SRC_P, FORWARD, 16)                \
	X(SecCHUAFullVersionList, "SecCHUAFullVersionList",                                        \
	  "\034Sec-CH-UA-Full-Version-List:", DD_SRC_P, FORWARD, 256)                              \
	X(SecCHUAMobile, "SecCHUAMobile", "\021Sec-CH-UA-Mobile:", DD_SRC_P, FORWARD, 8)           \
	X(SecCHUAModel, "SecCHUAModel", "\020Sec-CH-UA-Model:", DD_SRC_P, FORWARD, 128)            \
	X(SecCHUAPlatform, "SecCHUAPlatform", "\023Sec-CH-UA-Platform:", DD_SRC_P, FORWARD, 32)    \
	X(SecFetchDest, "SecFetchDest", "\017Sec-Fetch-Dest:", DD_SRC_P, FORWARD, 32)              \
	X(SecFetchMode, "SecFetchMode", "\017Sec-Fetch-Mode:", DD_SRC_P, FORWARD, 32)              \
	X(SecFetchSite, "SecFetchSite", "\017Sec-Fetch-Site:", DD_SRC_P, FORWARD, 64)              \
	X(SecFetchUser, "SecFetchUser", "\017Sec-Fetch-User:", DD_SRC_P, FORWARD, 8)               \
	X(ServerHostname, "ServerHostname", "\005Host:", DD_SRC_P, FORWARD, 512)                   \
	X(ServerName, "ServerName", "", DD_SRC_SERVERNAME, FORWARD, 512)                           \
	X(Signature, "Signature", "\012Signature:", DD_SRC_P, RETAIN, 512)                         \
	X(SignatureAgent, "SignatureAgent", "\020Signature-Agent:", DD_SRC_P, RETAIN, 512)         \
	X(SignatureInput, "SignatureInput", "\020Signature-Input:", DD_SRC_P, RETAIN, 2048)        \
	X(SkyfirePayId, "SkyfirePayId", "\017Skyfire-Pay-Id:", DD_SRC_P, RETAIN, 512)              \
	X(TimeRequest, "TimeRequest", "", DD_SRC_TIME, FORWARD, DD_MAX_PAYLOAD)                    \
	X(TlsCipher, "TlsCipher", "", DD_SRC_TLSCIPHER, RETAIN, 2048)                              \
	X(TlsProtocol, "TlsProtocol", "", DD_SRC_TLSPROTOCOL, RETAIN, DD_MAX_PAYLOAD)              \
	X(TrueClientIP, "TrueClientIP", "\017True-Client-IP:", DD_SRC_P, FORWARD, 128)             \
	X(UserAgent, "UserAgent", "\013User-Agent:", DD_SRC_P, FORWARD, 768)                       \
	X(Via, "Via", "\004Via:", DD_SRC_P, FORWARD, 256)                                          \
	X(XForwardedForIP, "XForwardedForIP", "\020X-Forwarded-For:", DD_SRC_P, FORWARD, 512)      \
	X(XRequestedWith, "X-Requested-With", "\021X-Requested-With:", DD_SRC_P, FORWARD, 128)     \
	X(XRealIP, "X-Real-IP", "\012X-Real-IP:", DD_SRC_P, FORWARD, 128)

enum dd_field_id {
#define DD_FIELD_ID(name, key, hdr, src, choice, limit) DD_F_##name,
	DD_FIELDS(DD_FIELD_ID)
#undef DD_FIELD_ID
	    DD_N_FIELDS
};

struct dd_field {
	const char *name;
	const char *hdr;
	ZCL_ENUM choice;  // zmod_enum_FORWARD or zmod_enum_RETAIN
	uint64_t limit;
};

// Read-only after zcl_init: request-time code copies a row before spending its budget.
struct zmod_datadome_init {
	uint32_t magic;
	char *key;
	char *host;
	char *path;
	char *url;
	double tmo;  // milliseconds
	struct dd_field field[DD_N_FIELDS];
};

// Per task, on the workspace, in the check_request() PRIV_TASK slot.
struct dd_ctx {
	uint32_t magic;
	curz_req *req;  // the answered call, kept until the task ends; NULL when none
};

// Counters of the segment "ZMOD_DATADOME", in block order.
#define DD_COUNTERS(X)                                                                             \
	X(req)                                                                                     \
	X(req_sent)                                                                                \
	X(req_failed)                                                                              \
	X(req_no_status)                                                                           \
	X(req_passed)                                                                              \
	X(req_redirected)                                                                          \
	X(req_bad)                                                                                 \
	X(req_blocked)                                                                             \
	X(req_limited)                                                                             \
	X(req_unknown)                                                                             \
	X(req_status)                                                                              \
	X(req_body_overflow)                                                                       \
	X(req_no_location)                                                                         \
	X(client_workspace_overflow)                                                               \
	X(req_field_limit)
struct ZSC_zmod_datadome {
#define DD_COUNTER_FIELD(name) uint64_t name;
	DD_COUNTERS(DD_COUNTER_FIELD)
#undef DD_COUNTER_FIELD
};

// The block shared by every program that imports the module, NULL outside a load.
extern struct ZSC_zmod_datadome *dd_zsc;
#define DD_COUNT(name)                                                                             \
	do {                                                                                       \
		if (dd_zsc != NULL)                                                                \
			__atomic_add_fetch(&dd_zsc->name, 1, __ATOMIC_RELAXED);                    \
	} while (0)

// A record of the transaction's log; a task without one (zcl_init) gets none.
#define DD_LOG(ctx, ...)                                                                           \
	do {                                                                                       \
		if ((ctx)->zsl != NULL)                                                            \
			ZSLb((ctx)->zsl, SLT_DataDome, __VA_ARGS__);                               \
	} while (0)

struct ZSC_zmod_datadome *ZSC_zmod_datadome_New(const char *cluster, struct zsc_seg **segp,
						const char *fmt, ...) ZT_PRINTF(3, 4);
void ZSC_zmod_datadome_Destroy(struct zsc_seg **segp);

// The row of `field` (any field name but Key), NULL when there is none.
const struct dd_field *dd_field_by_name(const struct zmod_datadome_init *obj, const char *name);

// Builds the form body of the client request in a workspace reservation. Returns 0 with
// the body in *body (*len bytes, NUL-terminated) and the reservation still open for the
// caller to release; otherwise the verdict status (200, 503) with nothing reserved.
// Precondition: no reservation open on ctx->ws.
unsigned dd_build_body(ZRT_CTX ctx, const struct zmod_datadome_init *obj, const char **body,
		       size_t *len);

// The value of X-DataDomeResponse in `hp` as an unsigned 16-bit status, every such line
// removed; -1 when there is none.
int dd_handle_status(ZRT_CTX ctx, struct http *hp);
// Adds the answer headers named by the answer's list header to the client request
// (to_response 0) or response (1); 0, or 503 when the workspace is exhausted.
unsigned dd_copy_headers(ZRT_CTX ctx, curz_req *req, int to_response);
