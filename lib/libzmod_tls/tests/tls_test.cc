// The tls module over real OpenSSL handshakes made in memory: the client's connection
// in client subroutines, the fetch's in backend ones, plain HTTP, the contexts each
// function refuses and the kernel-TLS answers per path and BIO.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "load_check.h"
#include "zmod_tls_if.h"
#include "zt_host.h"

namespace {

using zt::host::Fetch;
using zt::host::Module;
using zt::host::Task;
using zt::host::TlsSession;
using Key = TlsSession::Key;
using ClientCert = TlsSession::ClientCert;

struct Fn {
	const Module &m = Module::LoadOnce(ZT_MODULE_TLS, "tls");
	td_tls_is_tls *is_tls = m.Fn<td_tls_is_tls>("is_tls");
	td_tls_version *version = m.Fn<td_tls_version>("version");
	td_tls_ja3 *ja3 = m.Fn<td_tls_ja3>("ja3");
	td_tls_cipher *cipher = m.Fn<td_tls_cipher>("cipher");
	td_tls_authority *authority = m.Fn<td_tls_authority>("authority");
	td_tls_alpn *alpn = m.Fn<td_tls_alpn>("alpn");
	td_tls_cert_sign *cert_sign = m.Fn<td_tls_cert_sign>("cert_sign");
	td_tls_cert_key *cert_key = m.Fn<td_tls_cert_key>("cert_key");
	td_tls_client_verified *client_verified = m.Fn<td_tls_client_verified>("client_verified");
	td_tls_client_cert *client_cert = m.Fn<td_tls_client_cert>("client_cert");
	td_tls_ktls_provider *ktls_provider = m.Fn<td_tls_ktls_provider>("ktls_provider");
	ZCL_ENUM delivery = m.Enum("delivery"), fetch = m.Enum("fetch");
	ZCL_ENUM connection = m.Enum("connection");
};

std::string Str(const char *s)
{
	return s != nullptr ? s : "(null)";
}

// What `openssl x509` reads from the certificate: its subject and signature lines.
std::string X509Text(X509 *cert)
{
	char path[] = "/tmp/zt-tls-cert-XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0)
		return "";
	FILE *f = fdopen(fd, "w");
	PEM_write_X509(f, cert);
	fclose(f);
	const std::string out = zt::testing::CommandOutput(
	    std::string("openssl x509 -noout -subject -text -in ") + path +
	    " | grep -E '^subject|Signature Algorithm' | sort -u");
	unlink(path);
	return out;
}

TEST(TlsModule, LoadsWithOpensslBoundFromTheProcess)
{
	ASSERT_NE(zt::testing::LoadNow(ZT_MODULE_TLS), nullptr);
	const std::string dynamic =
	    zt::testing::CommandOutput(std::string("readelf -d '") + ZT_MODULE_TLS + "'");
	for (const char *lib : {"libssl", "libcrypto"})
		EXPECT_EQ(dynamic.find(lib), std::string::npos) << lib;
}

struct HandshakeRow {
	const char *what;
	TlsSession::Options options;
	const char *version;
	const char *cipher;
	const char *cert_sign;
	const char *cert_key;
	const char *client_cert;  // the CN the client presented, nullptr for none
	bool verified;
	std::vector<std::string> verify_log;
};

TlsSession::Options Offer(int version, Key server_key, ClientCert client_cert,
			  const std::string &sni = "", std::vector<std::string> alpn = {})
{
	TlsSession::Options o;
	o.max_version = o.min_version = version;
	o.server_key = server_key;
	o.ask_client_cert = true;
	o.client_cert = client_cert;
	o.server_name = sni;
	o.client_alpn = alpn;
	o.server_alpn = {"h2", "http/1.1"};
	if (version == TLS1_2_VERSION)
		o.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
				"ECDHE-ECDSA-CHACHA20-POLY1305";
	else
		o.ciphersuites = "TLS_AES_256_GCM_SHA384";
	return o;
}

TEST(TlsModule, ClientConnectionAsBothEndsReportIt)
{
	const Fn f;
	const HandshakeRow rows[] = {
	    {"1.3 P-256, CA client",
	     Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kFromCa, "www.example", {"h2"}),
	     "TLSv1.3",
	     "TLS_AES_256_GCM_SHA384",
	     "ecdsa-with-SHA256",
	     "EC256",
	     "zt-test-client",
	     true,
	     {}},
	    {"1.2 RSA, self-signed client",
	     Offer(TLS1_2_VERSION, Key::kRsa2048, ClientCert::kSelfSigned, "", {"x", "http/1.1"}),
	     "TLSv1.2",
	     "ECDHE-RSA-AES128-GCM-SHA256",
	     "RSA-SHA256",
	     "RSA2048",
	     "zt-test-client",
	     false,
	     {"tls.client_verified: self-signed certificate"}},
	    {"1.3 Ed25519, no client certificate",
	     Offer(TLS1_3_VERSION, Key::kEd25519, ClientCert::kNone),
	     "TLSv1.3",
	     "TLS_AES_256_GCM_SHA384",
	     "ED25519",
	     "n/a256",
	     nullptr,
	     false,
	     {"tls.client_verified: No certificate presented"}},
	    {"1.2 P-256, CA client",
	     Offer(TLS1_2_VERSION, Key::kP256, ClientCert::kFromCa),
	     "TLSv1.2",
	     "ECDHE-ECDSA-AES128-GCM-SHA256",
	     "ecdsa-with-SHA256",
	     "EC256",
	     "zt-test-client",
	     true,
	     {}},
	};
	for (const HandshakeRow &r : rows) {
		SCOPED_TRACE(r.what);
		TlsSession tls(r.options);
		ASSERT_TRUE(tls.ok()) << tls.error();
		Task t(ZCL_MET_RECV);
		t.SetTls(&tls);
		const ZRT_CTX c = t.ctx();
		EXPECT_TRUE(f.is_tls(c));
		EXPECT_EQ(Str(f.version(c)), r.version);
		EXPECT_EQ(Str(f.version(c)), SSL_get_version(tls.client()));
		EXPECT_EQ(Str(f.cipher(c)), r.cipher);
		EXPECT_EQ(Str(f.cipher(c)),
			  SSL_CIPHER_get_name(SSL_get_current_cipher(tls.client())));
		EXPECT_EQ(Str(f.authority(c)),
			  r.options.server_name.empty() ? "(null)" : r.options.server_name);
		const unsigned char *proto;
		unsigned len;
		SSL_get0_alpn_selected(tls.client(), &proto, &len);
		EXPECT_EQ(Str(f.alpn(c)),
			  len ? std::string(reinterpret_cast<const char *>(proto), len) : "(null)");
		EXPECT_EQ(Str(f.cert_sign(c)), r.cert_sign);
		EXPECT_EQ(Str(f.cert_key(c)), r.cert_key);
		EXPECT_EQ(Str(f.client_cert(c)), Str(r.client_cert));
		EXPECT_EQ(f.client_verified(c), r.verified);
		EXPECT_EQ(t.LogTexts(SLT_ZCL_Error), r.verify_log);
		EXPECT_FALSE(t.failed());
		// The certificate the client saw, as the openssl tool reads it.
		X509 *seen = SSL_get1_peer_certificate(tls.client());
		ASSERT_NE(seen, nullptr);
		const std::string text = X509Text(seen);
		X509_free(seen);
		EXPECT_NE(text.find("CN = zt-test-server"), std::string::npos) << text;
		EXPECT_NE(text.find(std::string("Signature Algorithm: ") +
				    OBJ_nid2ln(OBJ_sn2nid(r.cert_sign))),
			  std::string::npos)
		    << text;
	}
}

TEST(TlsModule, BackendConnectionSeenFromTheProxyAsClient)
{
	const Fn f;
	TlsSession tls(Offer(TLS1_3_VERSION, Key::kRsa2048, ClientCert::kFromCa, "origin.example"));
	ASSERT_TRUE(tls.ok()) << tls.error();
	Fetch b(ZCL_MET_BACKEND_RESPONSE);
	b.SetTls(&tls);
	EXPECT_TRUE(f.is_tls(b.ctx()));
	EXPECT_STREQ(f.cipher(b.ctx()), "TLS_AES_256_GCM_SHA384");
	// The backend's certificate for the server side, the proxy's own for the client side.
	EXPECT_STREQ(f.cert_key(b.ctx()), "RSA2048");
	EXPECT_STREQ(f.cert_sign(b.ctx()), "RSA-SHA256");
	EXPECT_STREQ(f.client_cert(b.ctx()), "zt-test-client");
	EXPECT_FALSE(b.failed());

	for (unsigned method : {ZCL_MET_BACKEND_FETCH, ZCL_MET_BACKEND_ERROR}) {
		Fetch early(method);
		early.SetTls(&tls);
		EXPECT_EQ(f.cipher(early.ctx()), nullptr);
		EXPECT_FALSE(f.is_tls(early.ctx()));
		EXPECT_EQ(early.failures(),
			  std::vector<std::string>(
			      2, "Error: zmod-tls in a backend transaction is only callable from "
				 "zcl_backend_response"))
		    << method;
	}
	// A fetch without TLS: nothing, and no message.
	Fetch plain(ZCL_MET_BACKEND_RESPONSE);
	EXPECT_FALSE(f.is_tls(plain.ctx()));
	EXPECT_EQ(f.cert_key(plain.ctx()), nullptr);
	EXPECT_FALSE(plain.failed());
}

// Gives the client's certificate, as the server end holds it, another common name.
bool SetPeerCommonName(const TlsSession &tls, const std::string &cn)
{
	X509_NAME *subject = X509_get_subject_name(SSL_get0_peer_certificate(tls.server()));
	X509_NAME_ENTRY *entry =
	    X509_NAME_get_entry(subject, X509_NAME_get_index_by_NID(subject, NID_commonName, -1));
	return X509_NAME_ENTRY_set_data(entry, V_ASN1_UTF8STRING,
					reinterpret_cast<const unsigned char *>(cn.data()),
					static_cast<int>(cn.size())) == 1;
}

// The common name is the client's text: one holding a NUL must not come out as the
// name before it ("admin" for "admin\0.evil.example"), which a program could mistake
// for a certificate issued to that name.
TEST(TlsModule, ClientCommonNameWithANulGivesNothing)
{
	const Fn f;
	struct Row {
		std::string cn;
		const char *want;
	};
	const Row rows[] = {
	    {"admin", "admin"},
	    {std::string("admin\0.evil.example", 19), nullptr},
	    {std::string("\0admin", 6), nullptr},
	    {std::string("admin\0", 6), nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.cn);
		TlsSession tls(Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kFromCa));
		ASSERT_TRUE(tls.ok()) << tls.error();
		// The name as the certificate the proxy holds carries it.
		ASSERT_TRUE(SetPeerCommonName(tls, r.cn));
		Task t(ZCL_MET_RECV);
		t.SetTls(&tls);
		EXPECT_EQ(Str(f.client_cert(t.ctx())), Str(r.want));
		EXPECT_FALSE(t.failed());
	}
}

// A common name from the client reaches the program as a text it may put in a header
// line: one holding a line break or another control byte would start a line of the
// client's choosing there, and gives nothing. Bytes of other characters stay.
TEST(TlsModule, ClientCommonNameWithAControlByteGivesNothing)
{
	const Fn f;
	struct Row {
		std::string cn;
		bool kept;
	};
	const Row rows[] = {
	    {"admin", true},
	    {"\xc3\xa9quipe admin", true},
	    {"admin\r\nX-Client-Verified: yes", false},
	    {"admin\n", false},
	    {"\radmin", false},
	    {"ad\tmin", false},
	    {"ad\x1bmin", false},
	    {"admin\x7f", false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.cn);
		TlsSession tls(Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kSelfSigned));
		ASSERT_TRUE(tls.ok()) << tls.error();
		ASSERT_TRUE(SetPeerCommonName(tls, r.cn));
		Task t(ZCL_MET_RECV);
		t.SetTls(&tls);
		EXPECT_EQ(Str(f.client_cert(t.ctx())), r.kept ? r.cn : "(null)");
		EXPECT_FALSE(t.failed());
	}
}

// OpenSSL's error queue belongs to the thread, and so to the host's connections served
// on it: SSL_get_error reads it, so an error that a getter left there would turn a
// connection merely waiting for data into a failed one. A common name that is no UTF-8
// (the client's to choose) makes the conversion fail; the queue must stay as it was.
TEST(TlsModule, FailedGettersLeaveTheThreadsErrorQueueAlone)
{
	const Fn f;
	TlsSession tls(Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kSelfSigned));
	ASSERT_TRUE(tls.ok()) << tls.error();
	ASSERT_TRUE(SetPeerCommonName(tls, std::string("a\xff\xfe", 3)));
	Task t(ZCL_MET_RECV);
	t.SetTls(&tls);
	ERR_clear_error();
	EXPECT_EQ(f.client_cert(t.ctx()), nullptr);
	EXPECT_EQ(ERR_peek_error(), 0ul);
	EXPECT_FALSE(t.failed());
	// The server end has nothing to read: it waits, its connection sound.
	char byte;
	const int n = SSL_read(tls.server(), &byte, 1);
	EXPECT_EQ(SSL_get_error(tls.server(), n), SSL_ERROR_WANT_READ);
	ERR_clear_error();
}

// The queue the functions find may already hold the host's errors, under a mark of the
// host's own or none: whether the getters answer or fail, the queue comes back holding
// exactly those errors and marks, and a call that answers on an empty queue queues
// nothing.
TEST(TlsModule, GettersKeepTheErrorsAndMarksTheyFind)
{
	const Fn f;
	struct Row {
		const char *what;
		bool earlier_error;
		bool host_mark;
		bool name_is_utf8;
	};
	const Row rows[] = {
	    {"empty queue, getters answer", false, false, true},
	    {"an earlier error, getters answer", true, false, true},
	    {"an earlier error, conversion fails", true, false, false},
	    {"an earlier error under a mark, getters answer", true, true, true},
	    {"an earlier error under a mark, conversion fails", true, true, false},
	};
	constexpr int kEarlier = 42;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		TlsSession tls(Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kSelfSigned));
		ASSERT_TRUE(tls.ok()) << tls.error();
		if (!r.name_is_utf8) {
			ASSERT_TRUE(SetPeerCommonName(tls, std::string("a\xff\xfe", 3)));
		}
		Task t(ZCL_MET_RECV);
		t.SetTls(&tls);
		ERR_clear_error();
		if (r.earlier_error)
			ERR_raise(ERR_LIB_USER, kEarlier);
		if (r.host_mark) {
			ASSERT_EQ(ERR_set_mark(), 1);
		}
		EXPECT_EQ(Str(f.cert_key(t.ctx())), "EC256");
		EXPECT_EQ(Str(f.client_cert(t.ctx())),
			  r.name_is_utf8 ? "zt-test-client" : "(null)");
		EXPECT_FALSE(t.failed());
		// The earlier error alone, on top of the queue.
		const unsigned long last = ERR_peek_last_error();
		EXPECT_EQ(last, r.earlier_error ? ERR_PACK(ERR_LIB_USER, 0, kEarlier) : 0ul);
		EXPECT_EQ(ERR_peek_error(), last);
		// The host's mark and no other: a pop finds it and keeps the earlier error, the
		// next finds none.
		if (r.host_mark) {
			EXPECT_EQ(ERR_pop_to_mark(), 1);
			EXPECT_EQ(ERR_peek_last_error(), last);
		}
		EXPECT_EQ(ERR_pop_to_mark(), 0);
		ERR_clear_error();
	}
}

// The name a client asks for reaches the program as a text it may put in a header line;
// OpenSSL refuses only a NUL in it, so a line break or another control byte would start
// a line of the client's choosing. Such a name is no host name: nothing comes back.
TEST(TlsModule, ServerNameWithAControlByteGivesNothing)
{
	const Fn f;
	struct Row {
		std::string sni;
		bool kept;
	};
	const Row rows[] = {
	    {"www.example", true},         {"\xc3\xa9t\xc3\xa9.example", true},
	    {std::string(255, 'a'), true}, {"www.example\r\nX-Admin: 1", false},
	    {"www.example\n", false},      {"\rwww.example", false},
	    {"www\t.example", false},      {"www\x01.example", false},
	    {"www.example\x7f", false},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.sni);
		TlsSession tls(Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kNone, r.sni));
		ASSERT_TRUE(tls.ok()) << tls.error();
		Task t(ZCL_MET_RECV);
		t.SetTls(&tls);
		EXPECT_EQ(Str(f.authority(t.ctx())), r.kept ? r.sni : "(null)");
		EXPECT_FALSE(t.failed());
	}
}

TEST(TlsModule, PlainHttpGivesNothing)
{
	const Fn f;
	Task t(ZCL_MET_DELIVER);
	const ZRT_CTX c = t.ctx();
	EXPECT_FALSE(f.is_tls(c));
	for (auto *get :
	     {f.version, f.cipher, f.authority, f.alpn, f.cert_sign, f.cert_key, f.client_cert})
		EXPECT_EQ(get(c), nullptr);
	EXPECT_EQ(f.ja3(c), nullptr);
	EXPECT_FALSE(f.client_verified(c));
	EXPECT_STREQ(f.ktls_provider(c, f.delivery), "none");
	EXPECT_EQ(t.LogTexts(SLT_ZCL_Log),
		  std::vector<std::string>{"tls.ktls_provider: the client is not using TLS"});
	EXPECT_TRUE(t.LogTexts(SLT_ZCL_Error).empty());
	EXPECT_FALSE(t.failed());
}

TEST(TlsModule, Ja3IsACopyOfTheHostsText)
{
	const Fn f;
	Task t(ZCL_MET_RECV);
	const char ja3[] = "771,4865-4866,0-11-10,29-23,0";
	t.SetJa3(ja3);
	const char *got = f.ja3(t.ctx());
	EXPECT_STREQ(got, ja3);
	EXPECT_NE(got, ZTLS_ja3(t.ctx()));
	t.WsLeave(8);
	EXPECT_EQ(f.ja3(t.ctx()), nullptr);
	EXPECT_FALSE(t.failed());
}

TEST(TlsModule, OutOfWorkspaceFailsTheMadeTexts)
{
	const Fn f;
	TlsSession::Options o = Offer(TLS1_3_VERSION, Key::kP256, ClientCert::kFromCa, "", {"h2"});
	TlsSession tls(o);
	ASSERT_TRUE(tls.ok()) << tls.error();
	Task t(ZCL_MET_RECV);
	t.SetTls(&tls);
	t.WsLeave(0);
	EXPECT_EQ(f.alpn(t.ctx()), nullptr);
	EXPECT_EQ(f.cert_key(t.ctx()), nullptr);
	EXPECT_EQ(f.client_cert(t.ctx()), nullptr);  // no message of its own
	EXPECT_EQ(t.failures(), std::vector<std::string>(2, "zmod_tls: Out of workspace"));
	// The library's own texts need no workspace.
	EXPECT_STREQ(f.version(t.ctx()), "TLSv1.3");
}

TEST(TlsModule, ContextsEachFunctionRefuses)
{
	const Fn f;
	struct Row {
		const char *what;
		unsigned method;
		std::function<void(ZRT_CTX)> call;
		const char *message;
	} rows[] = {
	    {"ja3 in backend_response", ZCL_MET_BACKEND_RESPONSE,
	     [&](ZRT_CTX c) { EXPECT_EQ(f.ja3(c), nullptr); },
	     "tls.ja3() can only be used in client context"},
	    {"ja3 in init", ZCL_MET_INIT, [&](ZRT_CTX c) { EXPECT_EQ(f.ja3(c), nullptr); },
	     "tls.ja3() can only be used in client context"},
	    {"client_verified in backend", ZCL_MET_BACKEND_RESPONSE,
	     [&](ZRT_CTX c) { EXPECT_FALSE(f.client_verified(c)); },
	     "tls.client_verified is only available in a client context"},
	    {"ktls_provider in backend", ZCL_MET_BACKEND_RESPONSE,
	     [&](ZRT_CTX c) { EXPECT_STREQ(f.ktls_provider(c, f.connection), "none"); },
	     "tls.ktls_provider is only available in a client context"},
	};
	for (const Row &r : rows) {
		std::unique_ptr<Task> t = (r.method & ZCL_MET_TASK_B)
					      ? std::make_unique<Fetch>(r.method)
					      : std::make_unique<Task>(r.method);
		t->SetJa3("771,4865,0,29,0");
		r.call(t->ctx());
		EXPECT_EQ(t->failures(), std::vector<std::string>{r.message}) << r.what;
	}
}

TEST(TlsModule, KernelTlsPerPathAndBio)
{
	const Fn f;
	struct Row {
		const char *what;
		bool ktls;
		long send, recv;
		int drop;  // 0 none, 1 the write BIO, 2 the read BIO
		const char *delivery, *fetch, *connection;
		std::vector<std::string> log;
	} rows[] = {
	    {"option off", false, 1, 1, 0, "none", "none", "none",
	     std::vector<std::string>(3, "tls.ktls_provider: kTLS not set for this connection")},
	    {"no offload", true, 0, 0, 0, "none", "none", "none", {}},
	    {"send only", true, 1, 0, 0, "openssl", "none", "none", {}},
	    {"receive only", true, 0, 1, 0, "none", "openssl", "none", {}},
	    {"both", true, 1, 1, 0, "openssl", "openssl", "openssl", {}},
	    {"no write BIO", true, 1, 1, 1, "none", "openssl", "none",
	     std::vector<std::string>(2, "tls.ktls_provider: no BIO for write")},
	    {"no read BIO", true, 1, 1, 2, "openssl", "none", "none",
	     std::vector<std::string>(2, "tls.ktls_provider: no BIO for read")},
	};
	for (const Row &r : rows) {
		TlsSession::Options o;
		o.ktls = r.ktls;
		TlsSession tls(o);
		ASSERT_TRUE(tls.ok()) << tls.error();
		tls.SetKtlsAnswers(r.send, r.recv);
		if (r.drop != 0)
			tls.DropServerBio(r.drop == 1);
		Task t(ZCL_MET_DELIVER);
		t.SetTls(&tls);
		EXPECT_STREQ(f.ktls_provider(t.ctx(), f.delivery), r.delivery) << r.what;
		EXPECT_STREQ(f.ktls_provider(t.ctx(), f.fetch), r.fetch) << r.what;
		EXPECT_STREQ(f.ktls_provider(t.ctx(), f.connection), r.connection) << r.what;
		EXPECT_EQ(t.LogTexts(SLT_ZCL_Log), r.log) << r.what;
		// Constant texts: nothing taken from the workspace.
		EXPECT_FALSE(t.failed());
	}
	// The BIO pair itself knows no kernel TLS.
	TlsSession::Options o;
	o.ktls = true;
	TlsSession plain(o);
	ASSERT_TRUE(plain.ok());
	EXPECT_EQ(BIO_ctrl(SSL_get_wbio(plain.client()), BIO_CTRL_GET_KTLS_SEND, 0, nullptr), 0);
}

}  // namespace
