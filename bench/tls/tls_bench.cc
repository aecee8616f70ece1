// Four connection properties of one request (version, cipher, key of the proxy's
// certificate, the client certificate's common name): through the tls module, and
// through the OpenSSL getters called directly on the same connection with the texts
// copied to the same workspace.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "bench_results.h"
#include "zmod_tls_if.h"
#include "zt_host.h"

namespace {

using zt::host::TlsSession;

// Times the same four TLS property reads in two benchmarks, each on a Connection of its own. The
// session is set to ask for a client certificate and to have one, so the common-name read has
// something to work on. Every iteration ends by rewinding the workspace to a mark taken before the
// loop, so the texts do not pile up. main turns the two CPU times into rates and a ratio.
struct Connection {
	TlsSession tls{[] {
		TlsSession::Options o;
		o.ask_client_cert = true;
		o.client_cert = TlsSession::ClientCert::kFromCa;
		return o;
	}()};
	zt::host::Task task{ZCL_MET_RECV};
	// tls is declared before task, so it is built first and destroyed last, and the pointer given
	// to the task stays valid throughout.
	Connection() { task.SetTls(&tls); }
};

void Module(benchmark::State &state)
{
	Connection c;
	const ZRT_CTX ctx = c.task.ctx();
	const uintptr_t mark = WS_Snapshot(ctx->ws);
	for (auto _ : state) {
		benchmark::DoNotOptimize(zmod_version(ctx));
		benchmark::DoNotOptimize(zmod_cipher(ctx));
		benchmark::DoNotOptimize(zmod_cert_key(ctx));
		benchmark::DoNotOptimize(zmod_client_cert(ctx));
		WS_Reset(ctx->ws, mark);
	}
}

void Direct(benchmark::State &state)
{
	Connection c;
	const ZRT_CTX ctx = c.task.ctx();
	SSL *ssl = ZTLS_tls_ctx(ctx);
	const uintptr_t mark = WS_Snapshot(ctx->ws);
	for (auto _ : state) {
		benchmark::DoNotOptimize(SSL_get_version(ssl));
		benchmark::DoNotOptimize(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
		EVP_PKEY *key = X509_get_pubkey(SSL_get_certificate(ssl));
		// The "EC" prefix is fixed and only the size is read, so a 256-bit key gives "EC256".
		benchmark::DoNotOptimize(WS_Printf(ctx->ws, "%s%d", "EC", EVP_PKEY_get_bits(key)));
		EVP_PKEY_free(key);
		// This getter takes a reference that X509_free must drop; the subject name below is
		// borrowed from the certificate and is not freed.
		X509 *peer = SSL_get1_peer_certificate(ssl);
		X509_NAME *name = X509_get_subject_name(peer);
		unsigned char *cn = nullptr;
		ASN1_STRING_to_UTF8(
		    &cn, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(
			     name, X509_NAME_get_index_by_NID(name, NID_commonName, -1))));
		benchmark::DoNotOptimize(WS_Copy(ctx->ws, cn, -1));
		OPENSSL_free(cn);
		X509_free(peer);
		WS_Reset(ctx->ws, mark);
	}
}

BENCHMARK(Module);
BENCHMARK(Direct);

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	zt_bench::ResultsReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	const double module = reporter.CpuTime("Module"), direct = reporter.CpuTime("Direct");
	// Both times are divisors below. With 1250 ns for the module and 1000 ns direct, the ratio is
	// 0.80.
	if (module > 0 && direct > 0) {
		printf("requests per second: module %.0f, direct %.0f, ratio %.2f (goal >= 0.8)\n",
		       1e9 / module, 1e9 / direct, direct / module);
		zt_bench::PrintRatioLine("requests", direct / module);
	}
	benchmark::Shutdown();
	return 0;
}
