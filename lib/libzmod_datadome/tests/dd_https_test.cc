// The validation call over HTTPS, as configured for the real service: the peer's
// certificate is checked against the system's CA bundle (here the test server's own,
// mounted over it in a private namespace) and its name against the URL.
#include "dd_fixture.h"
#include "dns/dns_env.h"

namespace dd_test {
namespace {

class DataDomeHttps : public DataDomeTest {
protected:
	void SetUp() override
	{
		const std::string problem = zt::testing::dns::DnsEnvProblem();
		if (!problem.empty())
			GTEST_SKIP() << problem;
		DataDomeTest::SetUp();
	}
	zt::httpd::Server tls_{zt::httpd::Server::Options{.tls = true}};
};

TEST_F(DataDomeHttps, VerifiesPeerAndHost)
{
	ASSERT_TRUE(zt::testing::dns::SetCaBundle(tls_.CertificatePem()));
	zt::testing::dns::SetHostsFile("127.0.0.1 localhost validation.test\n");
	tls_.Route("/validate-request/", [](const zt::httpd::Request &) {
		return zt::httpd::Reply().Status(403, "Forbidden", {}, "blocked");
	});
	struct Row {
		std::string host;
		const char *verdict;
		bool answered;
	};
	const std::string port = std::to_string(tls_.port());
	const std::vector<Row> rows = {
	    // The certificate names 127.0.0.1 only.
	    {"https://127.0.0.1:" + port, "403", true},
	    {"https://validation.test:" + port, "200", false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.host);
		struct zmod_datadome_init *obj =
		    NewObject("/validate-request/", [&](ZRT_CTX c, struct zmod_datadome_init *o) {
			    Fn<td_datadome_init_set_host>("init_set_host")(c, o, row.host.c_str());
		    });
		auto t = Client({"Host: h"});
		const size_t before = tls_.RequestCount();
		Check(*t, obj);
		EXPECT_EQ(Verdicts(*t), std::vector<std::string>{row.verdict});
		EXPECT_EQ(tls_.RequestCount(), before + (row.answered ? 1 : 0));
		if (!row.answered) {
			bool refused = false;
			for (const auto &l : t->LogTexts(SLT_DataDome))
				refused |= l.rfind("dd_post_request(): failed to POST: ", 0) == 0;
			EXPECT_TRUE(refused);
		}
	}
}

}  // namespace
}  // namespace dd_test
