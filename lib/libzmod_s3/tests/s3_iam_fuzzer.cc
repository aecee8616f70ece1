// Outside input of the s3 director and credentials: endpoint texts (first byte 'E')
// and the metadata service's credentials answer (anything else) through parsing, the
// field checks and the expiry, against the properties the module relies on.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "s3_int.h"
#include "zt_host.h"

namespace {

void CheckEndpoint(const std::string &text)
{
	struct s3_endpoint_parts parts;
	s3_endpoint_parse(text.c_str(), &parts);
	std::string rest = text.substr(0, strlen(text.c_str()));
	const bool https = strncasecmp(rest.c_str(), "https://", 8) == 0;
	if (strncasecmp(rest.c_str(), "http://", 7) == 0)
		rest = rest.substr(7);
	else if (https)
		rest = rest.substr(8);
	if (parts.tls != https)
		abort();
	const size_t colon = rest.rfind(':');
	if (colon == std::string::npos) {
		if (rest != parts.host || strcmp(parts.port, https ? "443" : "80") != 0)
			abort();
	} else if (rest.substr(0, colon) != parts.host || rest.substr(colon + 1) != parts.port) {
		abort();
	}
	free(parts.host);
	free(parts.port);
}

void CheckCredentials(const char *data, size_t size)
{
	const double now = 1700000000;
	struct s3_iam_secret secret;
	if (!s3_parse_iam_secret(data, size, now, &secret))
		return;
	if (secret.key_id == nullptr || secret.key == nullptr || secret.token == nullptr ||
	    *secret.key_id == '\0' || *secret.key == '\0' || *secret.token == '\0')
		abort();
	// The renewal time lies at most 300 s before now: an expired answer is refused.
	if (!std::isfinite(secret.exp) || secret.exp < now - 300)
		abort();
	s3_iam_secret_free(&secret);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const char *text = reinterpret_cast<const char *>(data);
	if (text[0] == 'E')
		CheckEndpoint(std::string(text + 1, size - 1));
	else
		CheckCredentials(text + 1, size - 1);
	zt::host::ClearGlobalLog();
	return 0;
}
