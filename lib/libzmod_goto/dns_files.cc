// The fixed files a search reads: /etc/hosts and the hosts line of /etc/nsswitch.conf.
// Each reader has a form that takes an open stream, so both can be fed any text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "goto_dns.h"
#include "zeltrop/zas.h"

namespace {

constexpr const char *kBlanks = " \t";
constexpr const char *kSeparators = " \t\r\n";

// Passes over the rest of a line that did not fit the line buffer, so that its tail is
// not read as a line of its own.
void SkipRestOfLine(FILE *f)
{
	int c;
	while ((c = getc(f)) != EOF && c != '\n') {
	}
}

struct FreeLine {
	void operator()(char *p) const { free(p); }
};

}  // namespace

int dns_check_for_ip(const char *name, void *raw)
{
	unsigned char scratch[sizeof(struct in6_addr)];
	if (name == nullptr)
		return 0;
	if (raw == nullptr)
		raw = scratch;
	if (inet_pton(AF_INET, name, raw) == 1)
		return AF_INET;
	if (inet_pton(AF_INET6, name, raw) == 1)
		return AF_INET6;
	return 0;
}

int dns_local_addr(FILE *hosts, const char *name, void *raw)
{
	ZAS_check_nonzero(hosts);
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(raw);
	// One static-size buffer per call would cost 64 KiB of stack on a worker per line.
	std::unique_ptr<char, FreeLine> buffer(static_cast<char *>(malloc(DNS_HOSTS_LINE_MAX)));
	ZAS_check_nonzero(buffer);
	char *line = buffer.get();
	while (fgets(line, DNS_HOSTS_LINE_MAX, hosts) != nullptr) {
		const size_t got = strlen(line);
		if (got == DNS_HOSTS_LINE_MAX - 1 && line[got - 1] != '\n')
			SkipRestOfLine(hosts);
		if (line[0] == '#')
			continue;
		// Neither a comment nor a line end: the last line of a file without its line
		// end, or a line too long to read whole.
		const size_t cut = strcspn(line, "#\n");
		if (line[cut] == '\0')
			continue;
		line[cut] = '\0';
		const size_t addr_len = strcspn(line, kBlanks);
		char *names = line + addr_len;
		if (*names != '\0')
			*names++ = '\0';
		const int af = dns_check_for_ip(line, raw);
		if (af == 0)
			continue;
		char *save = nullptr;
		for (char *field = strtok_r(names, kBlanks, &save); field != nullptr;
		     field = strtok_r(nullptr, kBlanks, &save))
			if (strcmp(field, name) == 0)
				return af;
		return 0;
	}
	return -1;
}

struct dns_response *dns_local_search_in(FILE *hosts, const char *name)
{
	ZAS_check_nonzero(hosts);
	ZAS_check_nonzero(name);
	struct dns_response *r = nullptr;
	size_t room = 0;
	unsigned char raw[sizeof(struct in6_addr)];
	int af;
	while ((af = dns_local_addr(hosts, name, raw)) != -1) {
		if (af == 0)
			continue;
		if (r == nullptr) {
			room = 4;
			r = dns_response_init(room, name);
		} else if (r->len == room) {
			room *= 2;
			r = dns_response_expand(room, r);
		}
		struct dns_entry *e = &r->entries[r->len];
		memset(e, 0, sizeof *e);
		e->magic = DNS_ENTRY_MAGIC;
		ZAS_check_nonzero(inet_ntop(af, raw, e->name, sizeof e->name));
		e->type = af == AF_INET ? DNS_TYPE_A : DNS_TYPE_AAAA;
		r->len++;
	}
	return r;
}

struct dns_response *dns_local_search(const char *name)
{
	FILE *hosts = fopen("/etc/hosts", "re");
	if (hosts == nullptr)
		return nullptr;
	struct dns_response *r = dns_local_search_in(hosts, name);
	fclose(hosts);
	return r;
}

enum dns_nsswitch_conf dns_nsswitch_config_of(FILE *nsswitch)
{
	ZAS_check_nonzero(nsswitch);
	char *raw_line = nullptr;
	size_t cap = 0;
	bool found = false;
	while (getline(&raw_line, &cap, nsswitch) != -1)
		if (strncasecmp(raw_line, "hosts:", 6) == 0) {
			found = true;
			break;
		}
	std::unique_ptr<char, FreeLine> holder(raw_line);
	if (!found)
		return FILE_FIRST;
	bool files = false, other = false, continued = false;
	enum dns_nsswitch_conf at = FILE_FIRST;
	char *rest = raw_line + 6;
	for (;;) {
		bool next_line = false;
		char *save = nullptr;
		for (char *tok = strtok_r(rest, kSeparators, &save); tok != nullptr;
		     tok = strtok_r(nullptr, kSeparators, &save)) {
			if (tok[0] == '#')
				break;
			if (strcmp(tok, "\\") == 0) {
				// The list goes on on the next line, once.
				next_line = !continued;
				break;
			}
			if (strchr(tok, ':') != nullptr)
				break;
			if (tok[0] == '[')
				continue;
			if (strcasecmp(tok, "files") == 0) {
				at = other ? FILE_SECOND : FILE_FIRST;
				files = true;
			} else {
				other = true;
			}
		}
		if (!next_line)
			break;
		continued = true;
		raw_line = holder.release();
		const bool more = getline(&raw_line, &cap, nsswitch) != -1;
		holder.reset(raw_line);
		if (!more)
			break;
		rest = raw_line;
	}
	if (!files)
		return other ? NO_FILE : FILE_FIRST;
	if (!other)
		return FILE_ONLY;
	return at;
}

enum dns_nsswitch_conf update_nsswitch_config(void)
{
	FILE *f = fopen("/etc/nsswitch.conf", "re");
	if (f == nullptr)
		return FILE_FIRST;
	const enum dns_nsswitch_conf order = dns_nsswitch_config_of(f);
	fclose(f);
	return order;
}
