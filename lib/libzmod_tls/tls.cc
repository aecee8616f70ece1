// The tls module: what OpenSSL's getters say about the transaction's TLS connection.
// In client subroutines the connection is the client's, the proxy being the server; in
// backend subroutines it is the fetch's, the proxy being the client. The texts that
// OpenSSL keeps (version, cipher, server name) are returned as they are; the others
// are made on the task's workspace.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string.h>

#include <charconv>

#include "host/host.h"
#include "zeltrop/zas.h"
#include "zmod_tls_if.h"

namespace {

constexpr unsigned kBackendAllowed = ZCL_MET_BACKEND_RESPONSE | ZCL_MET_PIPE | ZCL_MET_CONNECT;

// The connection, NULL when the task has none; with a fetch, only the subroutines that
// run once the backend connection is up may ask (the task fails otherwise).
SSL *connection(ZRT_CTX ctx)
{
	if (ctx->bo != nullptr && (ctx->method & kBackendAllowed) == 0) {
		ZRT_fail(ctx, "Error: zmod-tls in a backend transaction is only callable from "
			      "zcl_backend_response");
		return nullptr;
	}
	return ZTLS_tls_ctx(ctx);
}

// A certificate of the connection, NULL when there is none (or no connection). The
// server side's is the proxy's own towards a client and the backend's towards the
// proxy; the client side's the other way round. `owned` tells whether the caller must
// free it: peer certificates are counted references, local ones are not.
X509 *certificate(ZRT_CTX ctx, bool server_side, bool *owned)
{
	SSL *ssl = connection(ctx);
	if (ssl == nullptr)
		return nullptr;
	*owned = (ctx->req == nullptr) == server_side;
	return *owned ? SSL_get1_peer_certificate(ssl) : SSL_get_certificate(ssl);
}

void release(X509 *cert, bool owned)
{
	if (owned)
		X509_free(cert);
}

// OpenSSL's error queue is the thread's, and the host's SSL_get_error on the connections
// served by this thread reads it: an error queued by a getter that failed here (a name
// that is no UTF-8, a key OpenSSL cannot read) would make a connection merely waiting
// for data look failed. The queue is left as it was found.
// A visit to the queue costs about as much as a getter. A getter that answers queues
// nothing, so when the queue was empty (no mark could be set: the usual case) and every
// getter answered there is nothing to take back; any other way out pops to the mark.
class KeepErrorQueue {
public:
	KeepErrorQueue() : marked_(ERR_set_mark() != 0) {}
	~KeepErrorQueue()
	{
		if (marked_ || !answered_)
			ERR_pop_to_mark();
	}
	KeepErrorQueue(const KeepErrorQueue &) = delete;
	KeepErrorQueue &operator=(const KeepErrorQueue &) = delete;
	void Answered() { answered_ = true; }

private:
	const bool marked_;
	bool answered_ = false;
};

// A control byte (a line break above all) in a name from the peer: the program may put
// the name in a header line, where it would start a line of the peer's choosing.
bool has_control_byte(const char *text, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c == 0x7f)
			return true;
	}
	return false;
}

const char *key_type(int id)
{
	switch (id) {
	case EVP_PKEY_RSA: return "RSA";
	case EVP_PKEY_DSA: return "DSA";
	case EVP_PKEY_EC: return "EC";
	case 0: return "none";
	default: return "n/a";
	}
}

}  // namespace

ZCL_BOOL zmod_is_tls(ZRT_CTX ctx)
{
	return connection(ctx) != nullptr;
}

ZCL_STRING zmod_version(ZRT_CTX ctx)
{
	SSL *ssl = connection(ctx);
	return ssl != nullptr ? SSL_get_version(ssl) : nullptr;
}

ZCL_STRING zmod_ja3(ZRT_CTX ctx)
{
	if ((ctx->method & ZCL_MET_TASK_C) == 0) {
		ZRT_fail(ctx, "tls.ja3() can only be used in client context");
		return nullptr;
	}
	const char *ja3 = ZTLS_ja3(ctx);
	if (ja3 == nullptr)
		return nullptr;
	return static_cast<const char *>(WS_Copy(ctx->ws, ja3, -1));
}

ZCL_STRING zmod_cipher(ZRT_CTX ctx)
{
	SSL *ssl = connection(ctx);
	return ssl != nullptr ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) : nullptr;
}

ZCL_STRING zmod_authority(ZRT_CTX ctx)
{
	SSL *ssl = connection(ctx);
	if (ssl == nullptr)
		return nullptr;
	// OpenSSL refuses only a NUL in the name a client asks for; any other control byte
	// makes it no host name.
	const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
	if (name == nullptr || has_control_byte(name, strlen(name)))
		return nullptr;
	return name;
}

ZCL_STRING zmod_alpn(ZRT_CTX ctx)
{
	SSL *ssl = connection(ctx);
	if (ssl == nullptr)
		return nullptr;
	const unsigned char *proto = nullptr;
	unsigned len = 0;
	SSL_get0_alpn_selected(ssl, &proto, &len);
	if (proto == nullptr || len == 0)
		return nullptr;
	// The selected protocol is length-delimited, not NUL-terminated.
	char *out = static_cast<char *>(WS_Alloc(ctx->ws, len + 1));
	if (out == nullptr) {
		ZRT_fail(ctx, "zmod_tls: Out of workspace");
		return nullptr;
	}
	memcpy(out, proto, len);
	out[len] = '\0';
	return out;
}

ZCL_STRING zmod_cert_sign(ZRT_CTX ctx)
{
	bool owned;
	X509 *cert = certificate(ctx, true, &owned);
	if (cert == nullptr)
		return nullptr;
	const char *name = OBJ_nid2sn(X509_get_signature_nid(cert));
	release(cert, owned);
	return name;
}

ZCL_STRING zmod_cert_key(ZRT_CTX ctx)
{
	KeepErrorQueue keep;
	bool owned;
	X509 *cert = certificate(ctx, true, &owned);
	if (cert == nullptr)
		return nullptr;
	EVP_PKEY *key = X509_get_pubkey(cert);
	release(cert, owned);
	if (key == nullptr)
		return nullptr;
	keep.Answered();
	// "%s%d" made by hand: a printf costs more than the getters behind the text. Room for
	// the longest type, an int's 11 characters and the NUL.
	char made[16];
	const char *type = key_type(EVP_PKEY_get_id(key));
	const size_t type_len = strlen(type);
	memcpy(made, type, type_len);
	char *const end =
	    std::to_chars(made + type_len, made + sizeof made - 1, EVP_PKEY_get_bits(key)).ptr;
	*end = '\0';
	EVP_PKEY_free(key);
	const char *text =
	    static_cast<const char *>(WS_Copy(ctx->ws, made, static_cast<int>(end - made + 1)));
	if (text == nullptr)
		ZRT_fail(ctx, "zmod_tls: Out of workspace");
	return text;
}

ZCL_BOOL zmod_client_verified(ZRT_CTX ctx)
{
	if (ctx->req == nullptr) {
		ZRT_fail(ctx, "tls.client_verified is only available in a client context");
		return false;
	}
	SSL *ssl = ZTLS_tls_ctx(ctx);
	if (ssl == nullptr)
		return false;
	X509 *cert = SSL_get1_peer_certificate(ssl);
	if (cert == nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "tls.client_verified: No certificate presented");
		return false;
	}
	X509_free(cert);
	const long result = SSL_get_verify_result(ssl);
	if (result != X509_V_OK) {
		ZSLb(ctx->zsl, SLT_ZCL_Error, "tls.client_verified: %s",
		     X509_verify_cert_error_string(result));
		return false;
	}
	return true;
}

ZCL_STRING zmod_client_cert(ZRT_CTX ctx)
{
	KeepErrorQueue keep;
	bool owned;
	X509 *cert = certificate(ctx, false, &owned);
	if (cert == nullptr)
		return nullptr;
	const char *result = nullptr;
	X509_NAME *subject = X509_get_subject_name(cert);
	const int at =
	    subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
	X509_NAME_ENTRY *entry = at >= 0 ? X509_NAME_get_entry(subject, at) : nullptr;
	unsigned char *utf8 = nullptr;
	const int len =
	    entry != nullptr ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
	if (len >= 0)
		keep.Answered();
	// A name holding a NUL would come out as the text before it, a name the certificate
	// was never issued for; one holding another control byte could split the header line
	// the program puts it in: neither is a name at all.
	if (len >= 0 &&
	    !has_control_byte(reinterpret_cast<const char *>(utf8), static_cast<size_t>(len)))
		result = static_cast<const char *>(WS_Copy(ctx->ws, utf8, len + 1));
	OPENSSL_free(utf8);
	release(cert, owned);
	return result;
}

ZCL_STRING zmod_ktls_provider(ZRT_CTX ctx, ZCL_ENUM path)
{
	static const char kOpenssl[] = "openssl", kNone[] = "none";
	if (ctx->req == nullptr) {
		ZRT_fail(ctx, "tls.ktls_provider is only available in a client context");
		return kNone;
	}
	SSL *ssl = ZTLS_tls_ctx(ctx);
	if (ssl == nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "tls.ktls_provider: the client is not using TLS");
		return kNone;
	}
	if ((SSL_get_options(ssl) & SSL_OP_ENABLE_KTLS) == 0) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "tls.ktls_provider: kTLS not set for this connection");
		return kNone;
	}
	bool send = false, recv = false;
	if (path == zmod_enum_delivery || path == zmod_enum_connection) {
		BIO *wbio = SSL_get_wbio(ssl);
		if (wbio == nullptr) {
			ZSLb(ctx->zsl, SLT_ZCL_Log, "tls.ktls_provider: no BIO for write");
			return kNone;
		}
		send = BIO_ctrl(wbio, BIO_CTRL_GET_KTLS_SEND, 0, nullptr) > 0;
		if (path == zmod_enum_delivery)
			return send ? kOpenssl : kNone;
	}
	BIO *rbio = SSL_get_rbio(ssl);
	if (rbio == nullptr) {
		ZSLb(ctx->zsl, SLT_ZCL_Log, "tls.ktls_provider: no BIO for read");
		return kNone;
	}
	recv = BIO_ctrl(rbio, BIO_CTRL_GET_KTLS_RECV, 0, nullptr) > 0;
	if (path == zmod_enum_fetch)
		return recv ? kOpenssl : kNone;
	ZAS_assert_text(path == zmod_enum_connection, "ktls_provider's path is one of its ENUM");
	return send && recv ? kOpenssl : kNone;
}
