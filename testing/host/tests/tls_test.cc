// The client connection's TLS session (real handshakes in memory), the server's name and
// the synthetic body of synth and backend-error tasks.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "zt_host.h"

namespace zt::host {
namespace {

// Runs real TLS handshakes between a client and a server held in memory, then checks what a task
// reports about its connection, its server name and its synthetic body. Offer fills the options a
// TlsSession is built from, and OfferedIds reads back what reached the server side. The handshake
// has already run when the constructor returns, so tests look at ok() before using either end. The
// task tests change a Task through its setters and read the effect through calls that take its
// context.
TlsSession::Options Offer(const char *cipher_list, const char *ciphersuites = "",
			  int max_version = 0)
{
	TlsSession::Options o;
	o.cipher_list = cipher_list;
	o.ciphersuites = ciphersuites;
	o.max_version = max_version;
	return o;
}

std::vector<unsigned> OfferedIds(SSL *server)
{
	std::vector<unsigned> ids;
	STACK_OF(SSL_CIPHER) *list = SSL_get_client_ciphers(server);
	// The ids keep the order of the client's list, so comparing them also checks preference order.
	// A null list yields an empty vector.
	for (int i = 0; list != nullptr && i < sk_SSL_CIPHER_num(list); i++)
		ids.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
	return ids;
}

TEST(TlsSession, HandshakesWithWhatTheClientOffers)
{
	struct Row {
		TlsSession::Options options;
		bool ok;
		std::vector<unsigned> offered;
		const char *version;
	};
	// The first row caps the version at TLS 1.2 and names no TLS 1.3 suites, so exactly its two
	// suites arrive. The second sets no cap: its TLS 1.3 suite comes first, ahead of the older
	// one.
	const std::vector<Row> rows = {
	    {Offer("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", "",
		   TLS1_2_VERSION),
	     true,
	     {0xC02B, 0xC02C},
	     "TLSv1.2"},
	    {Offer("ECDHE-ECDSA-CHACHA20-POLY1305", "TLS_AES_128_GCM_SHA256"),
	     true,
	     {0x1301, 0xCCA9},
	     "TLSv1.3"},
	    // The server's key is an EC key: an RSA-only client finds no common cipher.
	    {Offer("AES128-SHA", "", TLS1_2_VERSION), false, {}, nullptr},
	    {Offer("NO-SUCH-CIPHER"), false, {}, nullptr},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.options.cipher_list);
		TlsSession s(row.options);
		EXPECT_EQ(s.ok(), row.ok) << s.error();
		if (!row.ok) {
			EXPECT_FALSE(s.error().empty());
			continue;
		}
		EXPECT_EQ(OfferedIds(s.server()), row.offered);
		EXPECT_STREQ(SSL_get_version(s.server()), row.version);
		EXPECT_STREQ(SSL_get_version(s.client()), row.version);
	}
}

TEST(TlsSession, ClientNameReachesTheServer)
{
	TlsSession::Options o;
	o.server_name = "edge.example";
	TlsSession s(o);
	ASSERT_TRUE(s.ok()) << s.error();
	EXPECT_STREQ(SSL_get_servername(s.server(), TLSEXT_NAMETYPE_host_name), "edge.example");
}

TEST(TaskTls, SessionAndJa3AreTheTestsChoice)
{
	// Declared before the task, so it is destroyed after the task that points to it.
	TlsSession s;
	ASSERT_TRUE(s.ok()) << s.error();
	Task t(ZCL_MET_RECV);
	EXPECT_EQ(ZTLS_tls_ctx(t.ctx()), nullptr);
	EXPECT_EQ(ZTLS_ja3(t.ctx()), nullptr);
	t.SetTls(&s);
	t.SetJa3("771,4865,0-11,29,0");
	EXPECT_EQ(ZTLS_tls_ctx(t.ctx()), s.server());
	EXPECT_STREQ(ZTLS_ja3(t.ctx()), "771,4865,0-11,29,0");
	t.SetJa3("");
	EXPECT_STREQ(ZTLS_ja3(t.ctx()), "");
	t.SetTls(nullptr);
	t.SetJa3(nullptr);
	EXPECT_EQ(ZTLS_tls_ctx(t.ctx()), nullptr);
	EXPECT_EQ(ZTLS_ja3(t.ctx()), nullptr);
}

TEST(TaskServerName, DefaultAndSet)
{
	Task t(ZCL_MET_RECV);
	EXPECT_STREQ(ZRT_r_server_hostname(t.ctx()), "zt-test-server");
	t.SetServerHostname("cache-7");
	EXPECT_STREQ(ZRT_r_server_hostname(t.ctx()), "cache-7");
}

TEST(SyntheticBody, SynthAndBackendErrorTasksCarryOne)
{
	for (unsigned method : {ZCL_MET_SYNTH, ZCL_MET_BACKEND_ERROR}) {
		SCOPED_TRACE(method);
		Task t(ZCL_MET_RECV);
		EXPECT_EQ(t.ctx()->specific, nullptr);
		t.SetMethod(method);
		ASSERT_NE(t.ctx()->specific, nullptr);
		// A null piece in the middle is skipped, so the list ends at the zrt_magic_string_end
		// marker and not at the first null.
		ZRT_l_resp_body(t.ctx(), "<p>", nullptr, "blocked", "</p>", zrt_magic_string_end);
		EXPECT_EQ(t.SynthBody(), "<p>blocked</p>");
		// Each call replaces the body instead of appending to it.
		ZRT_l_resp_body(t.ctx(), "again", zrt_magic_string_end);
		EXPECT_EQ(t.SynthBody(), "again");
		ZRT_l_resp_body(t.ctx(), nullptr, zrt_magic_string_end);
		EXPECT_EQ(t.SynthBody(), "");
		t.SetMethod(ZCL_MET_DELIVER);
		EXPECT_EQ(t.ctx()->specific, nullptr);
	}
}

TEST(SyntheticBodyDeathTest, OtherSubroutinesHaveNone)
{
	Task t(ZCL_MET_DELIVER);
	// The call ends the process, so it runs in a child whose error output must contain this text.
	EXPECT_DEATH(ZRT_l_resp_body(t.ctx(), "x", zrt_magic_string_end), "zcl_synth");
}

}  // namespace
}  // namespace zt::host
