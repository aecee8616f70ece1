// The form of one browser-like request of 25 header lines, built by the module in its
// workspace buffer and, for the same fields from the same sources, by percent-encoding
// each value with curl_easy_escape and appending to a string.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_results.h"
#include "dd.h"
#include "zeltrop/ztim.h"
#include "zt_host.h"

namespace {

// Produces the body of one fixed request in two ways and compares the CPU time. Request sets up a
// task with these lines and a module object with a key, outside the timed loops. Module calls
// dd_build_body on them, while Escaped walks the object's field table, fetches each value itself
// and leaves the escaping to curl. Both count the bytes they made, and main turns the two times
// into rates and a ratio.
const std::vector<std::string> kLines = {
    "Host: www.example.com",
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8",
    "Accept-Encoding: gzip, deflate, br",
    "Accept-Charset: utf-8",
    "Cache-Control: max-age=0",
    "Connection: keep-alive",
    "Cookie: _ga=GA1.2.1234567890.1700000000; datadome=AbCdEf0123456789~xyz; session=s%3Aabc",
    "Referer: https://www.example.com/catalogue/shoes?size=42&colour=blue",
    "Origin: https://www.example.com",
    "Pragma: no-cache",
    "Sec-CH-UA: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"",
    "Sec-CH-UA-Mobile: ?0",
    "Sec-CH-UA-Platform: \"Linux\"",
    "Sec-Fetch-Dest: document",
    "Sec-Fetch-Mode: navigate",
    "Sec-Fetch-Site: same-origin",
    "Sec-Fetch-User: ?1",
    "Upgrade-Insecure-Requests: 1",
    "Via: 1.1 edge-3",
    "X-Forwarded-For: 198.51.100.7, 203.0.113.9",
    "X-Real-IP: 198.51.100.7",
    "True-Client-IP: 198.51.100.7",
    "DNT: 1",
};

struct Request {
	zt::host::Task task{ZCL_MET_RECV};
	struct zmod_datadome_init *obj = nullptr;
	Request()
	{
		task.req().SetFirstLine("GET /catalogue/shoes?size=42&colour=blue HTTP/1.1");
		for (const auto &l : kLines)
			task.req().AddRaw(l);
		task.SetClientIp(zt::host::Ip("198.51.100.7", 50123));
		// The log has its own cost in the host; both builders are measured without it.
		task.SetTransactionLog(false);
		// The object is made in an INIT context of its own. That task ends with the constructor,
		// while obj lives on until the destructor finishes it.
		zt::host::Task init(ZCL_MET_INIT);
		zmod_init__init(init.ctx(), &obj, "dd");
		zmod_init_set_key(init.ctx(), obj, "0123456789ABCDEF0123456789ABCD");
	}
	~Request() { zmod_init__fini(&obj); }
};

void Module(benchmark::State &state)
{
	Request r;
	size_t bytes = 0;
	for (auto _ : state) {
		const char *body;
		size_t len;
		if (dd_build_body(r.task.ctx(), r.obj, &body, &len) != 0)
			state.SkipWithError("no body");
		benchmark::DoNotOptimize(body);
		bytes += len;
		// Ends the workspace reservation keeping zero bytes, so the next pass can use the same
		// space. body must not be read after this.
		WS_Release(r.task.ctx()->ws, 0);
	}
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same fields in the same order, each escaped whole and cut at its budget (without
// splitting an escape), appended to a string.
void Escaped(benchmark::State &state)
{
	Request r;
	CURL *curl = curl_easy_init();
	ZRT_CTX ctx = r.task.ctx();
	const struct zmod_datadome_init *obj = r.obj;
	size_t bytes = 0;
	for (auto _ : state) {
		std::string body;
		// Appends one key=value pair, with & before all but the first. budget counts escaped
		// bytes, not the bytes of the raw value.
		auto add = [&](const char *key, const char *value, uint64_t budget) {
			// Length 0 makes curl take strlen of the value. The result belongs to curl and is
			// copied before curl_free.
			char *e = curl_easy_escape(curl, value, 0);
			std::string v = e;
			curl_free(e);
			// An escape is three bytes, so a cut can fall after its % or after its first digit,
			// and then backs up to before the %. For ab%2Fcd, budgets 3 and 4 both give ab, and
			// budget 5 gives ab%2F.
			if (v.size() > budget) {
				size_t cut = budget;
				if (cut >= 1 && v[cut - 1] == '%')
					cut -= 1;
				else if (cut >= 2 && v[cut - 2] == '%')
					cut -= 2;
				v.resize(cut);
			}
			if (!body.empty())
				body += '&';
			body += key;
			body += '=';
			body += v;
		};
		// The key goes first and without a look at choice, so the loop starts at the id after it.
		// The order of the ids is the order of the form.
		add("Key", obj->key, DD_MAX_PAYLOAD);
		for (int id = DD_F_Key + 1; id < DD_N_FIELDS; id++) {
			const struct dd_field &f = obj->field[id];
			if (f.choice != zmod_enum_FORWARD)
				continue;
			// For these two ids the form name is given here and does not come from f.name.
			const char *key = id == DD_F_XRealIP          ? "X-Real-IP"
					  : id == DD_F_XRequestedWith ? "X-Requested-With"
								      : f.name;
			const char *value = nullptr;
			// Declared outside the branches because value may still point into it when add runs.
			char number[32];
			// A field with a header name takes its value from the request and is left out
			// altogether when the header is absent.
			if (f.hdr[0] != '\0') {
				if (!http_GetHdr(ctx->http_req, f.hdr, &value))
					continue;
				// These two send the length in decimal in place of the content, so a value of 25
				// bytes becomes the text 25.
				if (id == DD_F_AuthorizationLen || id == DD_F_CookiesLen) {
					snprintf(number, sizeof number, "%zu", strlen(value));
					value = number;
				}
			} else if (id == DD_F_Method) {
				value = http_GetMethod(ctx->http_req);
			} else if (id == DD_F_Request) {
				value = ctx->http_req->hd[HTTP_HDR_URL].b;
			} else if (id == DD_F_IP) {
				ZTCP_name(ZRT_r_client_ip(ctx), number, sizeof number, nullptr, 0);
				value = number;
			} else if (id == DD_F_Port) {
				snprintf(number, sizeof number, "%u",
					 ZSA_Port(ZRT_r_client_ip(ctx)));
				value = number;
			} else if (id == DD_F_TimeRequest) {
				// Seconds to whole microseconds: 1700000000.5 becomes 1700000000500000.
				snprintf(number, sizeof number, "%llu",
					 static_cast<unsigned long long>(ZTIM_real() * 1e6));
				value = number;
			} else if (id == DD_F_ServerName) {
				value = ZRT_r_server_hostname(ctx);
			} else if (id == DD_F_Protocol) {
				value = "http";
			} else if (id == DD_F_ModuleVersion) {
				value = DD_MODULE_VERSION;
			} else if (id == DD_F_RequestModuleName) {
				value = DD_MODULE_NAME;
			} else if (id == DD_F_HeadersList) {
				// Static so that value stays valid after this block; clear lets the string reuse
				// its storage from pass to pass.
				static thread_local std::string names;
				names.clear();
				// Joins the header names in request order, each cut at its colon, as in
				// Host,User-Agent,Accept. This relies on each header line having a colon, as those
				// in kLines do.
				for (unsigned u = HTTP_HDR_FIRST; u < ctx->http_req->nhd; u++) {
					const txt &l = ctx->http_req->hd[u];
					if (!names.empty())
						names += ',';
					names.append(l.b, static_cast<const char *>(
							      memchr(l.b, ':', l.e - l.b)));
				}
				value = names.c_str();
			} else {
				// An id with neither a header name nor a case above adds nothing to the form.
				continue;
			}
			add(key, value, f.limit);
		}
		benchmark::DoNotOptimize(body.data());
		bytes += body.size();
	}
	curl_easy_cleanup(curl);
	state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(Module);
BENCHMARK(Escaped);

}  // namespace

int main(int argc, char **argv)
{
	curl_global_init(CURL_GLOBAL_ALL);
	benchmark::Initialize(&argc, argv);
	zt_bench::ResultsReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	// Time of the string version over time of the module, so higher is better: 10000 ns against
	// 4000 ns gives 2.50.
	const double module = reporter.CpuTime("Module"), escaped = reporter.CpuTime("Escaped");
	if (module > 0 && escaped > 0)
		printf("forms per second: module %.0f, escape-and-append %.0f, ratio %.2f (goal >= "
		       "1.5)\n",
		       1e9 / module, 1e9 / escaped, escaped / module);
	zt_bench::PrintRatioLine("form", escaped / module);
	benchmark::Shutdown();
	curl_global_cleanup();
	return 0;
}
