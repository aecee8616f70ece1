// TLS sessions for tasks: real handshakes over a BIO pair, with a key and certificate
// made when the session is, and the task services that hand them to modules.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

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

// Keys are made once per kind and process: an RSA key takes long to make, and no test
// needs two of a kind to differ.
EVP_PKEY *KeyOf(TlsSession::Key kind)
{
	static std::mutex mtx;
	static EVP_PKEY *keys[3] = {};
	std::lock_guard<std::mutex> g(mtx);
	EVP_PKEY *&k = keys[static_cast<int>(kind)];
	if (k == nullptr) {
		switch (kind) {
		case TlsSession::Key::kP256: k = EVP_EC_gen("P-256"); break;
		case TlsSession::Key::kRsa2048: k = EVP_RSA_gen(2048); break;
		case TlsSession::Key::kEd25519:
			k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
			break;
		}
	}
	return k;
}

// A certificate for `cn` over `key`, signed by the issuer's key (its own when none).
X509 *MakeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuer_key, long serial,
	       bool ca)
{
	X509 *cert = X509_new();
	if (cert == nullptr || key == nullptr)
		return cert;
	X509_set_version(cert, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
	X509_gmtime_adj(X509_getm_notBefore(cert), -60);
	X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
	X509_set_pubkey(cert, key);
	X509_NAME *name = X509_get_subject_name(cert);
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
				   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
	X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
	if (ca) {
		X509V3_CTX v3;
		X509V3_set_ctx_nodb(&v3);
		X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
		X509_EXTENSION *ext =
		    X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
		X509_add_ext(cert, ext, -1);
		X509_EXTENSION_free(ext);
	}
	EVP_PKEY *signer = issuer_key != nullptr ? issuer_key : key;
	// EdDSA signs the message itself: no digest may be named.
	const EVP_MD *md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
	if (X509_sign(cert, signer, md) <= 0) {
		X509_free(cert);
		return nullptr;
	}
	return cert;
}

bool Bound(SSL_CTX *ctx, const TlsSession::Options &o)
{
	return (o.max_version == 0 || SSL_CTX_set_max_proto_version(ctx, o.max_version) == 1) &&
	       (o.min_version == 0 || SSL_CTX_set_min_proto_version(ctx, o.min_version) == 1);
}

// The ALPN wire form: each protocol preceded by its length.
std::string AlpnWire(const std::vector<std::string> &protocols)
{
	std::string out;
	for (const std::string &p : protocols) {
		out += static_cast<char>(p.size());
		out += p;
	}
	return out;
}

int SelectAlpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
	       unsigned inlen, void *arg)
{
	const auto *accepted = static_cast<const std::vector<std::string> *>(arg);
	for (const std::string &want : *accepted)
		for (unsigned i = 0; i < inlen; i += 1u + in[i])
			if (in[i] == want.size() && i + 1u + in[i] <= inlen &&
			    memcmp(in + i + 1, want.data(), want.size()) == 0) {
				*out = in + i + 1;
				*outlen = in[i];
				return SSL_TLSEXT_ERR_OK;
			}
	return SSL_TLSEXT_ERR_NOACK;
}

// The server asks for the client's certificate and keeps the verification result, but
// lets any client in: the module reports the result, the handshake does not enforce it.
int AcceptAnyPeer(int, X509_STORE_CTX *)
{
	return 1;
}

// A filter over the server's BIO pair end that answers the kernel-TLS questions as the
// test says and passes everything else on.
int KtlsWrite(BIO *b, const char *data, int len)
{
	BIO_clear_retry_flags(b);
	const int r = BIO_write(BIO_next(b), data, len);
	BIO_copy_next_retry(b);
	return r;
}

int KtlsRead(BIO *b, char *data, int len)
{
	BIO_clear_retry_flags(b);
	const int r = BIO_read(BIO_next(b), data, len);
	BIO_copy_next_retry(b);
	return r;
}

long KtlsCtrl(BIO *b, int cmd, long num, void *ptr)
{
	const auto *answers = static_cast<const TlsSession::KtlsAnswers *>(BIO_get_data(b));
	if (cmd == BIO_CTRL_GET_KTLS_SEND)
		return answers->send;
	if (cmd == BIO_CTRL_GET_KTLS_RECV)
		return answers->recv;
	return BIO_ctrl(BIO_next(b), cmd, num, ptr);
}

int KtlsCreate(BIO *b)
{
	BIO_set_init(b, 1);
	return 1;
}

const BIO_METHOD *KtlsMethod()
{
	static BIO_METHOD *m = [] {
		BIO_METHOD *meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "zt-ktls");
		BIO_meth_set_write(meth, KtlsWrite);
		BIO_meth_set_read(meth, KtlsRead);
		BIO_meth_set_ctrl(meth, KtlsCtrl);
		BIO_meth_set_create(meth, KtlsCreate);
		return meth;
	}();
	return m;
}

}  // namespace

TlsSession::TlsSession() : TlsSession(Options{}) {}

TlsSession::TlsSession(const Options &o)
{
	ERR_clear_error();
	server_ctx_ = SSL_CTX_new(TLS_server_method());
	client_ctx_ = SSL_CTX_new(TLS_client_method());
	if (server_ctx_ == nullptr || client_ctx_ == nullptr || !Bound(server_ctx_, o) ||
	    !Bound(client_ctx_, o)) {
		error_ = OpensslErrors("contexts");
		return;
	}
	EVP_PKEY *server_key = KeyOf(o.server_key);
	X509 *server_cert = MakeCert(server_key, "zt-test-server", nullptr, nullptr, 1, false);
	const bool server_ok = server_cert != nullptr &&
			       SSL_CTX_use_certificate(server_ctx_, server_cert) == 1 &&
			       SSL_CTX_use_PrivateKey(server_ctx_, server_key) == 1;
	X509_free(server_cert);
	if (!server_ok) {
		error_ = OpensslErrors("server certificate");
		return;
	}
	if (o.ask_client_cert || o.client_cert != ClientCert::kNone) {
		EVP_PKEY *ca_key = KeyOf(Key::kP256);
		X509 *ca = MakeCert(ca_key, "zt-test-ca", nullptr, nullptr, 2, true);
		bool ok = ca != nullptr &&
			  X509_STORE_add_cert(SSL_CTX_get_cert_store(server_ctx_), ca) == 1;
		if (ok && o.client_cert != ClientCert::kNone) {
			EVP_PKEY *key = KeyOf(o.client_key);
			X509 *cert =
			    o.client_cert == ClientCert::kFromCa
				? MakeCert(key, o.client_cn.c_str(), ca, ca_key, 3, false)
				: MakeCert(key, o.client_cn.c_str(), nullptr, nullptr, 3, false);
			ok = cert != nullptr && SSL_CTX_use_certificate(client_ctx_, cert) == 1 &&
			     SSL_CTX_use_PrivateKey(client_ctx_, key) == 1;
			X509_free(cert);
		}
		X509_free(ca);
		if (!ok) {
			error_ = OpensslErrors("client certificate");
			return;
		}
		if (o.ask_client_cert)
			SSL_CTX_set_verify(server_ctx_, SSL_VERIFY_PEER, AcceptAnyPeer);
	}
	if ((!o.cipher_list.empty() &&
	     SSL_CTX_set_cipher_list(client_ctx_, o.cipher_list.c_str()) != 1) ||
	    (!o.ciphersuites.empty() &&
	     SSL_CTX_set_ciphersuites(client_ctx_, o.ciphersuites.c_str()) != 1)) {
		error_ = OpensslErrors("client ciphers");
		return;
	}
	server_alpn_ = o.server_alpn;
	if (!server_alpn_.empty())
		SSL_CTX_set_alpn_select_cb(server_ctx_, SelectAlpn, &server_alpn_);
	const std::string offer = AlpnWire(o.client_alpn);
	if (!offer.empty() &&
	    SSL_CTX_set_alpn_protos(client_ctx_,
				    reinterpret_cast<const unsigned char *>(offer.data()),
				    static_cast<unsigned>(offer.size())) != 0) {
		error_ = OpensslErrors("client ALPN");
		return;
	}
	server_ = SSL_new(server_ctx_);
	client_ = SSL_new(client_ctx_);
	BIO *server_bio = nullptr, *client_bio = nullptr;
	BIO *filter = BIO_new(KtlsMethod());
	if (server_ == nullptr || client_ == nullptr || filter == nullptr ||
	    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0) != 1) {
		BIO_free(filter);
		error_ = OpensslErrors("connections");
		return;
	}
	BIO_set_data(filter, &ktls_);
	BIO_push(filter, server_bio);
	SSL_set_bio(server_, filter, filter);
	SSL_set_bio(client_, client_bio, client_bio);
	if (o.ktls) {
		SSL_set_options(server_, SSL_OP_ENABLE_KTLS);
		SSL_set_options(client_, SSL_OP_ENABLE_KTLS);
	}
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
	// TLS 1.3 sends the session tickets after the handshake: the client reads them so
	// both ends have settled.
	char byte;
	SSL_read(client_, &byte, 1);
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

void TlsSession::SetKtlsAnswers(long send, long recv)
{
	ktls_.send = send;
	ktls_.recv = recv;
}

void TlsSession::DropServerBio(bool write)
{
	BIO *b = write ? SSL_get_wbio(server_) : SSL_get_rbio(server_);
	if (b == nullptr)
		return;
	// The two directions share one BIO: OpenSSL keeps it for the direction that stays.
	if (write)
		SSL_set0_wbio(server_, nullptr);
	else
		SSL_set0_rbio(server_, nullptr);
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
