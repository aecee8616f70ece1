// The system files a search reads: the hosts file, the name-service order and the
// services database (through getaddrinfo).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns_search.h"
#include "zeltrop/zas.h"

namespace {

constexpr size_t kLineBuffer = 65535;  // lines of up to 65534 characters
constexpr const char *kBlanks = " \t";
constexpr const char *kSeparators = " \t\r\n";

// One line of a system file into `line`; false at end of file. Only the head of a line
// too long for the buffer is kept and the rest is passed over, so that its tail cannot
// be taken for a line of its own (a hosts entry, or the name-service order).
bool ReadLine(char (&line)[kLineBuffer], FILE *file)
{
	// fgets writes its terminator into the last byte only when it filled the buffer; a
	// sentinel there tells that apart from a shorter line even when the line holds NULs.
	line[kLineBuffer - 1] = '\n';
	if (fgets(line, kLineBuffer, file) == nullptr)
		return false;
	if (line[kLineBuffer - 1] == '\0' && line[kLineBuffer - 2] != '\n') {
		int c;
		while ((c = getc(file)) != EOF && c != '\n') {
		}
	}
	return true;
}

}  // namespace

int dns_check_for_ip(const char *text, void *raw)
{
	unsigned char scratch[sizeof(struct in6_addr)];
	if (text == nullptr)
		return 0;
	if (raw == nullptr)
		raw = scratch;
	if (inet_pton(AF_INET, text, raw) == 1)
		return AF_INET;
	if (inet_pton(AF_INET6, text, raw) == 1)
		return AF_INET6;
	return 0;
}

int dns_local_addr(FILE *hosts, const char *name, void *raw)
{
	ZAS_check_nonzero(hosts);
	ZAS_check_nonzero(name);
	char line[kLineBuffer];
	while (ReadLine(line, hosts)) {
		if (line[0] == '#')
			continue;
		// A line with neither a comment nor a line end (a last line without one, or the
		// head of an overlong line) is no entry.
		const size_t cut = strcspn(line, "#\n");
		if (line[cut] == '\0')
			continue;
		line[cut] = '\0';
		const size_t addr_len = strcspn(line, kBlanks);
		if (line[addr_len] == '\0' || addr_len == 0)
			continue;
		line[addr_len] = '\0';
		const int af = dns_check_for_ip(line, raw);
		if (af == 0)
			continue;
		char *save = nullptr;
		for (char *word = strtok_r(line + addr_len + 1, kBlanks, &save); word != nullptr;
		     word = strtok_r(nullptr, kBlanks, &save))
			if (strcmp(word, name) == 0)
				return af;
		return 0;
	}
	return -1;
}

enum adns_nsswitch_rule dns_nsswitch_rule_of(FILE *nsswitch)
{
	ZAS_check_nonzero(nsswitch);
	char line[kLineBuffer];
	bool found = false;
	while (ReadLine(line, nsswitch))
		if (strncasecmp(line, "hosts:", 6) == 0) {
			found = true;
			break;
		}
	if (!found)
		return ADNS_NSSWITCH_FILES_FIRST;
	bool files = false, other = false;
	enum adns_nsswitch_rule rule = ADNS_NSSWITCH_FILES_FIRST;
	char *rest = line + 6;
	bool more = true;
	while (more) {
		more = false;
		bool continuing = false;
		char *save = nullptr;
		for (char *tok = strtok_r(rest, kSeparators, &save); tok != nullptr;
		     tok = strtok_r(nullptr, kSeparators, &save)) {
			if (strcmp(tok, "\\") == 0) {
				// The list goes on on the next line of the file.
				continuing = true;
				break;
			}
			if (tok[0] == '#' || strchr(tok, ':') != nullptr)
				break;
			if (tok[0] == '[')
				continue;
			if (strcasecmp(tok, "files") == 0) {
				rule = other ? ADNS_NSSWITCH_DNS_FIRST : ADNS_NSSWITCH_FILES_FIRST;
				files = true;
			} else {
				other = true;
			}
		}
		if (continuing && ReadLine(line, nsswitch)) {
			rest = line;
			// A continuation line that is only a comment is passed over once.
			if (line[strspn(line, kSeparators)] == '#' && !ReadLine(line, nsswitch))
				break;
			more = true;
		}
	}
	if (!files && !other)
		return ADNS_NSSWITCH_FILES_FIRST;
	if (files && !other)
		return ADNS_NSSWITCH_FILES_ONLY;
	if (!files)
		return ADNS_NSSWITCH_DNS_ONLY;
	return rule;
}

enum adns_nsswitch_rule update_nsswitch_config(void)
{
	FILE *f = fopen("/etc/nsswitch.conf", "re");
	if (f == nullptr)
		return ADNS_NSSWITCH_FILES_FIRST;
	enum adns_nsswitch_rule rule = dns_nsswitch_rule_of(f);
	fclose(f);
	return rule;
}

uint16_t port_from_service(const char *service)
{
	ZAS_check_nonzero(service);
	// getaddrinfo reads a number the same way but keeps only its low 16 bits, so a port
	// past the range would name another one; such a number gives no port here.
	char *end = nullptr;
	errno = 0;
	const unsigned long number = strtoul(service, &end, 10);
	if (end != service && *end == '\0') {
		if (errno != 0 || number > UINT16_MAX)
			return 0;
		return htons(static_cast<uint16_t>(number));
	}
	struct addrinfo hints;
	memset(&hints, 0, sizeof hints);
	struct addrinfo *res = nullptr;
	if (getaddrinfo(nullptr, service, &hints, &res) != 0 || res == nullptr)
		return 0;
	uint16_t port = 0;
	if (res->ai_family == AF_INET)
		port = reinterpret_cast<const struct sockaddr_in *>(res->ai_addr)->sin_port;
	else if (res->ai_family == AF_INET6)
		port = reinterpret_cast<const struct sockaddr_in6 *>(res->ai_addr)->sin6_port;
	freeaddrinfo(res);
	return port;
}
