// TLS sessions for tasks: real handshakes over a BIO pair, with a key and certificate
// made when the session is, and the task services that hand them to modules.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal.h"
#include "zeltrop/zas.h"

namespace zt::host {
namespace {

std::string OpensslErrors(const char *what)
{
	std::string out = what;
	unsigned long e;
	while ((e = ERR_get_error()) != 0) {
		char buf[256];
		ERR_error_string_n(e, buf, sizeof buf);
		out += ": ";
		out += buf;
	}
	return out;
}

// A server context over a P-256 key and a certificate for "zt-test-server", signed by
// the key itself: nobody verifies it, the handshake only needs one.
SSL_CTX *ServerContext()
{
	EVP_PKEY *key = EVP_EC_gen("P-256");
	X509 *cert = X509_new();
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	bool ok = key != nullptr && cert != nullptr && ctx != nullptr;
	if (ok) {
		X509_set_version(cert, 2);
		ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
		X509_gmtime_adj(X509_getm_notBefore(cert), -60);
		X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
		X509_set_pubkey(cert, key);
		X509_NAME *name = X509_get_subject_name(cert);
		X509_NAME_add_entry_by_txt(
		    name, "CN", MBSTRING_ASC,
		    reinterpret_cast<const unsigned char *>("zt-test-server"), -1, -1, 0);
		X509_set_issuer_name(cert, name);
		ok = X509_sign(cert, key, EVP_sha256()) > 0 &&
		     SSL_CTX_use_certificate(ctx, cert) == 1 &&
		     SSL_CTX_use_PrivateKey(ctx, key) == 1;
	}
	X509_free(cert);
	EVP_PKEY_free(key);
	if (!ok) {
		SSL_CTX_free(ctx);
		return nullptr;
	}
	return ctx;
}

bool Bound(SSL_CTX *ctx, const TlsSession::Options &o)
{
	return (o.max_version == 0 || SSL_CTX_set_max_proto_version(ctx, o.max_version) == 1) &&
	       (o.min_version == 0 || SSL_CTX_set_min_proto_version(ctx, o.min_version) == 1);
}

}  // namespace

TlsSession::TlsSession() : TlsSession(Options{}) {}

TlsSession::TlsSession(const Options &o)
{
	ERR_clear_error();
	server_ctx_ = ServerContext();
	client_ctx_ = SSL_CTX_new(TLS_client_method());
	if (server_ctx_ == nullptr || client_ctx_ == nullptr || !Bound(server_ctx_, o) ||
	    !Bound(client_ctx_, o)) {
		error_ = OpensslErrors("contexts");
		return;
	}
	if ((!o.cipher_list.empty() &&
	     SSL_CTX_set_cipher_list(client_ctx_, o.cipher_list.c_str()) != 1) ||
	    (!o.ciphersuites.empty() &&
	     SSL_CTX_set_ciphersuites(client_ctx_, o.ciphersuites.c_str()) != 1)) {
		error_ = OpensslErrors("client ciphers");
		return;
	}
	server_ = SSL_new(server_ctx_);
	client_ = SSL_new(client_ctx_);
	BIO *server_bio = nullptr, *client_bio = nullptr;
	if (server_ == nullptr || client_ == nullptr ||
	    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0) != 1) {
		error_ = OpensslErrors("connections");
		return;
	}
	SSL_set_bio(server_, server_bio, server_bio);
	SSL_set_bio(client_, client_bio, client_bio);
	SSL_set_accept_state(server_);
	SSL_set_connect_state(client_);
	if (!o.server_name.empty())
		SSL_set_tlsext_host_name(client_, o.server_name.c_str());
	// Each side moves as far as the other's bytes allow; a handshake takes a few turns.
	bool client_done = false, server_done = false;
	auto step = [this](SSL *ssl, bool *done, const char *what) {
		if (*done)
			return true;
		const int r = SSL_do_handshake(ssl);
		*done = r == 1;
		if (r == 1 || SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ)
			return true;
		error_ = OpensslErrors(what);
		return false;
	};
	for (int turn = 0; turn < 32 && !(client_done && server_done); turn++)
		if (!step(client_, &client_done, "client handshake") ||
		    !step(server_, &server_done, "server handshake"))
			return;
	ok_ = client_done && server_done;
	if (!ok_)
		error_ = "the handshake did not complete";
}

TlsSession::~TlsSession()
{
	SSL_free(client_);
	SSL_free(server_);
	SSL_CTX_free(client_ctx_);
	SSL_CTX_free(server_ctx_);
}

}  // namespace zt::host

using zt::host::TaskOf;

struct ssl_st *ZTLS_tls_ctx(ZRT_CTX ctx)
{
	return TaskOf(ctx, "ZTLS_tls_ctx")->tls;
}

const char *ZTLS_ja3(ZRT_CTX ctx)
{
	zt::host::Task::Core *c = TaskOf(ctx, "ZTLS_ja3");
	return c->has_ja3 ? c->ja3.c_str() : nullptr;
}
