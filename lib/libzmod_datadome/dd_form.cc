// The validation form: every sent field of the client request, encoded and cut to its
// budget, streamed into one fixed buffer over a workspace reservation. Overflow is looked
// at once, when the buffer is closed.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "dd.h"
#include "zeltrop/zas.h"
#include "zeltrop/ztim.h"

namespace {

// Builds one form-encoded body from a client request and the init object's field table.
// dd_build_body reserves workspace, writes the key, then hands every row set to FORWARD to
// AddField, which picks a writer by kSource. The writers share one dd_form, the output buffer with
// its context, while each field gets a fresh dd_budget, so a long value in one field takes nothing
// from the next. A writer looks for its value first, then writes the name with dd_add_key and the
// value through an encoder; an absent value is logged by dd_skip and leaves no trace in the body.
// The key has to come first, since it alone is written without a leading '&'.
enum dd_source const kSource[DD_N_FIELDS] = {
#define DD_FIELD_SOURCE(name, key, hdr, src, choice, limit) src,
    DD_FIELDS(DD_FIELD_SOURCE)
#undef DD_FIELD_SOURCE
};

// Expanded from the same DD_FIELDS list as kSource, so one dd_field_id indexes both tables and the
// init object's field[] rows alike.
const char *const kFormKey[DD_N_FIELDS] = {
#define DD_FIELD_KEY(name, key, hdr, src, choice, limit) key,
    DD_FIELDS(DD_FIELD_KEY)
#undef DD_FIELD_KEY
};

// One field of one request: its row's budget, spent as the value is written.
struct dd_budget {
	// Selects the form key, the source and, for DD_F_Key, the missing '&' and the log record
	// without the value.
	enum dd_field_id id;
	const char *name;
	// Counts bytes as sent, after encoding; the '&' and the "name=" in front of the value are not
	// charged.
	uint64_t left;
};

// Passed by const reference to the writers; sb points at the zsb on dd_build_body's stack and is
// valid only during that call.
struct dd_form {
	ZRT_CTX ctx;
	zsb *sb;
};

const char kHex[] = "0123456789ABCDEF";

// Spelled out as ASCII ranges, so the process locale has no say in what is escaped, as it would
// with isalnum().
bool Unreserved(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '-' || c == '.' || c == '_' || c == '~';
}

// The budget a byte takes once encoded: itself (a space as '+'), or a three-byte escape.
uint64_t EncodedSize(unsigned char c)
{
	return Unreserved(c) || c == ' ' ? 1 : 3;
}

// Must be called once per field, before its value, and only when a value is certain to follow; the
// '&' it writes closes the previous field.
void dd_add_key(const dd_form &f, const dd_budget &b)
{
	if (b.id != DD_F_Key)
		ZSB_bcat(f.sb, "&", 1);
	ZSB_printf(f.sb, "%s=", kFormKey[b.id]);
}

void dd_skip(const dd_form &f, const dd_budget &b, const char *reason)
{
	DD_LOG(f.ctx, "%s(): %s: %s", "dd_skip", b.name, reason);
}

// The key's value never reaches a log record: only its length does.
int dd_pct_enc_value(const dd_form &f, dd_budget &b, size_t len, const char *text)
{
	// The unsigned view matters for bytes from 0x80 up: as a signed char they would turn negative
	// and index kHex out of range.
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	char out[3 * 64];
	size_t o = 0, i = 0;
	bool truncated = false;
	for (; i < len; i++) {
		// Tested before the byte is looked at, so a value that uses up its budget exactly ends the
		// loop normally and is not counted as cut.
		if (b.left == 0) {
			truncated = true;
			break;
		}
		const unsigned char c = p[i];
		if (EncodedSize(c) == 1) {
			out[o++] = c == ' ' ? '+' : static_cast<char>(c);
			b.left -= 1;
		} else {
			// An escape is written whole or not at all. With 5 left, "a b/c" gives "a+b": three
			// single bytes leave 2, and '/' would need 3. Zeroing the rest keeps a later, shorter
			// write from slipping in behind the gap.
			if (b.left < 3) {
				b.left = 0;
				truncated = true;
				break;
			}
			out[o++] = '%';
			// High half first: '/' is 0x2F, so kHex[2] and kHex[15] give "%2F".
			out[o++] = kHex[c >> 4];
			out[o++] = kHex[c & 0xF];
			b.left -= 3;
		}
		// Flushes as soon as fewer than three bytes are free. out holds 192: at 189 one more
		// escape still fits, at 190 it would not.
		if (o > sizeof out - 3) {
			ZSB_bcat(f.sb, out, static_cast<ssize_t>(o));
			o = 0;
		}
	}
	ZSB_bcat(f.sb, out, static_cast<ssize_t>(o));
	if (b.id == DD_F_Key) {
		DD_LOG(f.ctx, "%s(): %s: %zu bytes, not logged%s", "dd_pct_enc_value", b.name, i,
		       truncated ? " (truncated)" : "");
	} else {
		// Logs the raw text up to the last byte that was written, not its encoded form; i stopped
		// there when the budget ran out.
		DD_LOG(f.ctx, truncated ? "%s(): %s: %.*s (truncated)" : "%s(): %s: %.*s",
		       "dd_pct_enc_value", b.name, static_cast<int>(i), text);
	}
	// 1 means the whole value was written, 0 that it was cut; AddListEntry uses this to end a
	// list.
	if (!truncated)
		return 1;
	DD_COUNT(req_field_limit);
	return 0;
}

int dd_pct_enc_text(const dd_form &f, dd_budget &b, const char *text)
{
	return dd_pct_enc_value(f, b, strlen(text), text);
}

// Copies text as it stands, without escapes, so it suits only text that needs none: the module's
// own name and version, and the comma between list entries. A comma inside a header or cookie name
// goes through the encoder and becomes "%2C", so the two cannot be confused.
int dd_add_string(const dd_form &f, dd_budget &b, size_t len, const char *text)
{
	// Never more than the budget; with nothing left n is 0, and a text of any length counts as
	// cut.
	const size_t n = len < b.left ? len : static_cast<size_t>(b.left);
	ZSB_bcat(f.sb, text, static_cast<ssize_t>(n));
	b.left -= n;
	if (n == len) {
		DD_LOG(f.ctx, "%s(): %s: %.*s", "dd_add_string", b.name, static_cast<int>(n), text);
		return 1;
	}
	DD_LOG(f.ctx, "%s(): %s: %.*s (truncated)", "dd_add_string", b.name, static_cast<int>(n),
	       text);
	DD_COUNT(req_field_limit);
	return 0;
}

// Writes its own key, unlike the encoders. The budget is neither checked nor spent: a uint64_t has
// at most 20 digits.
void dd_add_int(const dd_form &f, const dd_budget &b, uint64_t value)
{
	dd_add_key(f, b);
	ZSB_printf(f.sb, "%" PRIu64, value);
	DD_LOG(f.ctx, "%s(): %s: %" PRIu64, "dd_add_int", b.name, value);
}

const char *Header(const dd_form &f, const char *hdr)
{
	const char *value = nullptr;
	if (!http_GetHdr(f.ctx->http_req, hdr, &value))
		return nullptr;
	return value;
}

// A header that is present but empty still sends its key with an empty value; only a missing one
// is skipped.
void AddHeader(const dd_form &f, dd_budget &b, const char *hdr)
{
	const char *value = Header(f, hdr);
	if (value == nullptr) {
		dd_skip(f, b, "N/A");
		return;
	}
	dd_add_key(f, b);
	dd_pct_enc_text(f, b, value);
}

// The value of the first "datadome=" cookie, found from the start of each cookie.
void dd_add_ClientID(const dd_form &f, dd_budget &b, const char *hdr)
{
	// The named header wins over the cookie: once it is present, the Cookie header is not read at
	// all.
	const char *value = Header(f, hdr);
	if (value != nullptr) {
		dd_add_key(f, b);
		dd_pct_enc_text(f, b, value);
		return;
	}
	const char *cookie = Header(f, H_Cookie);
	if (cookie == nullptr) {
		dd_skip(f, b, "N/A");
		return;
	}
	static const char kName[] = "datadome=";
	const char *cursor = cookie;
	for (;;) {
		if (strncmp(cursor, kName, sizeof kName - 1) == 0) {
			const char *v = cursor + sizeof kName - 1;
			const char *end = strstr(v, "; ");
			const size_t n = end != nullptr ? static_cast<size_t>(end - v) : strlen(v);
			// Checked before the key is written, so an empty cookie drops the whole field. The
			// search ends here, even if a second cookie of that name follows.
			if (n == 0) {
				dd_skip(f, b, "Empty DataDome Cookie");
				return;
			}
			dd_add_key(f, b);
			dd_pct_enc_value(f, b, n, v);
			return;
		}
		const char *semi = strchr(cursor, ';');
		// At least one character must follow the "; ", otherwise semi + 2 could step past the
		// terminator. In "a=1; datadome=xyz; b=2" the first pass finds no match, moves the cursor
		// five characters on, and the second takes the three bytes "xyz".
		if (semi == nullptr || strlen(semi) < 3) {
			dd_skip(f, b, "No DataDome Cookie");
			return;
		}
		cursor = semi + 2;
	}
}

// The first name after the key, every further one after a comma; the list ends at the
// first entry cut at the budget (a comma with no budget left counts as one). A comma
// without room for the first byte of the name behind it is cut as well: written, it
// would end the list with an empty name.
bool AddListEntry(const dd_form &f, dd_budget &b, bool first, size_t len, const char *name)
{
	if (first) {
		dd_add_key(f, b);
	} else {
		// With 1 byte left and a name starting with 'X', 1 + 1 is more than 1: the budget drops to
		// 0, and dd_add_string then writes nothing, counts the cut and returns 0. A first byte
		// that needs an escape asks for 4.
		if (len > 0 && b.left < 1 + EncodedSize(static_cast<unsigned char>(name[0])))
			b.left = 0;
		if (!dd_add_string(f, b, 1, ","))
			return false;
	}
	return dd_pct_enc_value(f, b, len, name) == 1;
}

void dd_add_HeadersList(const dd_form &f, dd_budget &b)
{
	const struct http *hp = f.ctx->http_req;
	// The slots below HTTP_HDR_FIRST hold parts of the request line, such as the URL, and are no
	// headers.
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		const txt &line = hp->hd[u];
		if (line.b == nullptr)
			continue;
		// A header line is a range from b to e, so the search is bounded by its length. "Host: x"
		// yields "Host"; a line without a colon is taken whole.
		const char *colon = static_cast<const char *>(
		    memchr(line.b, ':', static_cast<size_t>(line.e - line.b)));
		const char *end = colon != nullptr ? colon : line.e;
		if (!AddListEntry(f, b, u == HTTP_HDR_FIRST, static_cast<size_t>(end - line.b),
				  line.b))
			return;
	}
}

// Sends names only, never values: "a=1; b=2" becomes "a,b". The first round takes the text before
// '=' and moves start behind the "; ", the second adds ",b" and finds no further separator.
void dd_add_CookiesList(const dd_form &f, dd_budget &b, const char *hdr)
{
	const char *cookie = Header(f, hdr);
	if (cookie == nullptr) {
		dd_skip(f, b, "N/A");
		return;
	}
	bool first = true;
	for (const char *start = cookie;;) {
		const char *eq = strchr(start, '=');
		if (eq == nullptr) {
			dd_skip(f, b, "Missing '='");
			return;
		}
		if (!AddListEntry(f, b, first, static_cast<size_t>(eq - start), start))
			return;
		first = false;
		const char *next = strstr(start, "; ");
		if (next == nullptr)
			return;
		start = next + 2;
	}
}

void dd_add_IP(const dd_form &f, dd_budget &b)
{
	// The address and its brackets go out in several writes whose results are ignored; that holds
	// only while this field has the full payload as its budget and cannot be cut.
	ZAS_assert(b.left == DD_MAX_PAYLOAD);
	ZCL_IP ip = ZRT_r_client_ip(f.ctx);
	ZAS_check_nonzero(ip);
	char addr[64];
	ZTCP_name(ip, addr, sizeof addr, nullptr, 0);
	dd_add_key(f, b);
	// An IPv6 address is put in brackets, which are escaped like its colons: "::1" is sent as
	// "%5B%3A%3A1%5D".
	if (ZSA_Get_Proto(ip) == AF_INET6) {
		dd_pct_enc_text(f, b, "[");
		dd_pct_enc_text(f, b, addr);
		dd_pct_enc_text(f, b, "]");
	} else {
		dd_pct_enc_text(f, b, addr);
	}
}

void dd_add_JA3(const dd_form &f, dd_budget &b)
{
	const char *ja3 = ZTLS_ja3(f.ctx);
	if (ja3 == nullptr) {
		dd_skip(f, b, "N/A");
		return;
	}
	EVP_MD_CTX *md = EVP_MD_CTX_new();
	if (md == nullptr) {
		dd_skip(f, b, "MD5: failed to create ctx");
		return;
	}
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned n = 0;
	const char *failure = nullptr;
	if (EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1)
		failure = "MD5: failed to init";
	else if (EVP_DigestUpdate(md, ja3, strlen(ja3)) != 1)
		failure = "MD5: failed to update";
	else if (EVP_DigestFinal_ex(md, digest, &n) != 1 || n != 16)
		failure = "MD5: failed to finish";
	// Freed before the failure is looked at, so success and each failed step share one release.
	EVP_MD_CTX_free(md);
	if (failure != nullptr) {
		dd_skip(f, b, failure);
		return;
	}
	static const char kLower[] = "0123456789abcdef";
	char hex[32];
	for (unsigned i = 0; i < 16; i++) {
		hex[2 * i] = kLower[digest[i] >> 4];
		hex[2 * i + 1] = kLower[digest[i] & 0xF];
	}
	// The key is written only now that the digest is complete; an MD5 failure therefore leaves no
	// half-written field.
	dd_add_key(f, b);
	ZSB_printf(f.sb, "%.*s", 32, hex);
	DD_LOG(f.ctx, "%s(): %s: %.*s", "dd_add_hex", b.name, 32, hex);
}

// Whole identifiers only: one that no longer fits the budget ends the list.
void dd_add_TlsCipher(const dd_form &f, dd_budget &b)
{
	SSL *ssl = ZTLS_tls_ctx(f.ctx);
	if (ssl == nullptr) {
		dd_skip(f, b, "N/A");
		return;
	}
	// The list belongs to the SSL object, so no path here frees it.
	STACK_OF(SSL_CIPHER) *ciphers = SSL_get_client_ciphers(ssl);
	if (ciphers == nullptr) {
		dd_skip(f, b, "Failed to get client ciphers");
		return;
	}
	const int n = sk_SSL_CIPHER_num(ciphers);
	if (n <= 0) {
		dd_skip(f, b, "No client ciphers");
		return;
	}
	dd_add_key(f, b);
	for (int i = 0; i < n; i++) {
		const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
		if (c == nullptr)
			continue;
		// The two-byte number from the TLS registry, sent in decimal: TLS_AES_128_GCM_SHA256 is
		// 0x1301 and goes out as 4865.
		const unsigned short id =
		    static_cast<unsigned short>(SSL_CIPHER_get_protocol_id(c));
		// Room to spare: the largest value, 65535, takes five digits and the terminator.
		char text[8];
		const int len = snprintf(text, sizeof text, "%hu", id);
		// Tested before writing, because a shortened number would name another cipher: with 4
		// bytes left, 49195 would turn into 4919.
		if (static_cast<uint64_t>(len) > b.left) {
			DD_LOG(f.ctx, "%s(): %s: %d of %d ciphers (truncated)", "dd_add_TlsCipher",
			       b.name, i, n);
			DD_COUNT(req_field_limit);
			return;
		}
		ZSB_bcat(f.sb, text, len);
		b.left -= static_cast<uint64_t>(len);
		DD_LOG(f.ctx, "%s(): %s: %hu (%s)", "dd_add_TlsCipher", b.name, id,
		       SSL_CIPHER_get_name(c));
	}
}

// A source without a value in this request ends in dd_skip, whereas the client address, method,
// URL and server name must exist and are asserted.
void AddField(const dd_form &f, const struct zmod_datadome_init *obj, dd_budget &b)
{
	const struct dd_field &row = obj->field[b.id];
	switch (kSource[b.id]) {
	// Nothing to do: dd_build_body has already written the key.
	case DD_SRC_KEY: break;
	case DD_SRC_P: AddHeader(f, b, row.hdr); break;
	// Only the length of the header's value is sent, not the value.
	case DD_SRC_HDRLEN: {
		const char *value = Header(f, row.hdr);
		if (value == nullptr)
			dd_skip(f, b, "N/A");
		else
			dd_add_int(f, b, strlen(value));
		break;
	}
	case DD_SRC_CLIENTID: dd_add_ClientID(f, b, row.hdr); break;
	case DD_SRC_COOKIES: dd_add_CookiesList(f, b, H_Cookie); break;
	case DD_SRC_HEADERS: dd_add_HeadersList(f, b); break;
	case DD_SRC_IP: dd_add_IP(f, b); break;
	case DD_SRC_JA3: dd_add_JA3(f, b); break;
	case DD_SRC_METHOD: {
		const char *method = http_GetMethod(f.ctx->http_req);
		ZAS_check_nonzero(method);
		dd_add_key(f, b);
		dd_pct_enc_text(f, b, method);
		break;
	}
	case DD_SRC_MODVERSION:
		dd_add_key(f, b);
		dd_add_string(f, b, sizeof DD_MODULE_VERSION - 1, DD_MODULE_VERSION);
		break;
	case DD_SRC_MODNAME:
		dd_add_key(f, b);
		dd_add_string(f, b, sizeof DD_MODULE_NAME - 1, DD_MODULE_NAME);
		break;
	case DD_SRC_PORT: {
		ZCL_IP ip = ZRT_r_client_ip(f.ctx);
		ZAS_check_nonzero(ip);
		dd_add_int(f, b, ZSA_Port(ip));
		break;
	}
	case DD_SRC_PROTOCOL:
		dd_add_key(f, b);
		dd_pct_enc_text(f, b, ZTLS_tls_ctx(f.ctx) != nullptr ? "https" : "http");
		break;
	case DD_SRC_REQUEST: {
		const txt &url = f.ctx->http_req->hd[HTTP_HDR_URL];
		ZAS_check_nonzero(url.b);
		dd_add_key(f, b);
		dd_pct_enc_value(f, b, static_cast<size_t>(url.e - url.b), url.b);
		break;
	}
	case DD_SRC_SERVERNAME: {
		const char *name = ZRT_r_server_hostname(f.ctx);
		ZAS_check_nonzero(name);
		dd_add_key(f, b);
		dd_pct_enc_text(f, b, name);
		break;
	}
	// Scaled by a million, and the fraction cut off by the cast.
	case DD_SRC_TIME: dd_add_int(f, b, static_cast<uint64_t>(ZTIM_real() * 1e6)); break;
	case DD_SRC_TLSCIPHER: dd_add_TlsCipher(f, b); break;
	case DD_SRC_TLSPROTOCOL: {
		SSL *ssl = ZTLS_tls_ctx(f.ctx);
		if (ssl == nullptr) {
			dd_skip(f, b, "N/A");
			break;
		}
		dd_add_key(f, b);
		dd_pct_enc_text(f, b, SSL_get_version(ssl));
		break;
	}
	}
}

// Called anew for each field, so the row's limit is always whole at the start.
dd_budget Budget(const struct zmod_datadome_init *obj, int id)
{
	const struct dd_field &row = obj->field[id];
	return dd_budget{static_cast<enum dd_field_id>(id), row.name, row.limit};
}

}  // namespace

// Returns 0 with body and len set, or a status with body null and len 0: 503 when the workspace is
// too small, 200 when the form outgrows the payload limit.
unsigned dd_build_body(ZRT_CTX ctx, const struct zmod_datadome_init *obj, const char **body,
		       size_t *len)
{
	ZAS_check_obj(obj, DD_INIT_MAGIC);
	struct ws *ws = ctx->ws;
	*body = nullptr;
	*len = 0;
	// The host grants what is free, up to the body's limit; less than a small buffer is
	// a workspace sized too small for the check.
	const unsigned avail = WS_Free(ws);
	const unsigned want = avail < DD_MAX_PAYLOAD ? avail : DD_MAX_PAYLOAD;
	const unsigned u = want == 0 ? 0 : WS_ReserveSize(ws, want);
	// Here 0 means that no reservation is held, so nothing is released; the exit below does hold
	// one and gives it back with WS_Release.
	if (u == 0) {
		WS_MarkOverflow(ws);
		ZRT_fail(ctx, "ZMOD-DataDome %s(): client_workspace overflowed", "dd_reserve");
		DD_COUNT(client_workspace_overflow);
		return 503;
	}
	if (u < DD_MIN_RESERVATION) {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): insufficient client_workspace", "dd_reserve");
		DD_COUNT(client_workspace_overflow);
		WS_MarkOverflow(ws);
		WS_Release(ws, 0);
		return 503;
	}
	zsb sb_mem;
	zsb *sb = ZSB_new(&sb_mem, static_cast<char *>(WS_Front(ws)), static_cast<int>(u), 0);
	ZAS_check_nonzero(sb);
	const dd_form f{ctx, sb};

	dd_budget key = Budget(obj, DD_F_Key);
	dd_add_key(f, key);
	dd_pct_enc_text(f, key, obj->key);
	// Starts behind the key, which is sent whatever its row says.
	for (int id = DD_F_Key + 1; id < DD_N_FIELDS; id++) {
		if (obj->field[id].choice != zmod_enum_FORWARD)
			continue;
		dd_budget b = Budget(obj, id);
		AddField(f, obj, b);
	}

	// dd_finish
	if (ZSB_finish(sb) == 0) {
		*body = ZSB_data(sb);
		*len = static_cast<size_t>(ZSB_len(sb));
		// The reservation stays open on this path: body points into it, so the caller must be done
		// with the body before releasing the workspace.
		return 0;
	}
	unsigned result;
	// Tells two causes of one overflow apart. A buffer of full size means the form itself is too
	// long, which more workspace would not cure; a smaller one means the workspace set the limit.
	if (u >= DD_MAX_PAYLOAD) {
		DD_LOG(f.ctx, "%s(): out of payload space", "dd_finish");
		DD_COUNT(req_body_overflow);
		result = 200;
	} else {
		ZRT_fail(ctx, "ZMOD-DataDome %s(): out of client_workspace", "dd_finish");
		DD_COUNT(client_workspace_overflow);
		WS_MarkOverflow(ws);
		result = 503;
	}
	ZSB_delete(sb);
	// The buffer opens with the key: it goes back to the task as free workspace only
	// once nothing of the key is left in it.
	OPENSSL_cleanse(WS_Front(ws), u);
	WS_Release(ws, 0);
	return result;
}
