// DNS lookups of A, AAAA and SRV through a private resolver state, and the parser of
// their replies.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "goto_dns.h"
#include "zeltrop/zas.h"

namespace {

constexpr size_t kReplyMax = 65535;
constexpr int kTypes[] = {ns_t_a, ns_t_aaaa, ns_t_srv};
constexpr int kNumTypes = 3;

struct FreeBuffer {
	void operator()(unsigned char *p) const { free(p); }
};

}  // namespace

int dns_answer_count(const unsigned char *msg, int len)
{
	ns_msg handle;
	if (msg == nullptr || len < 0 || ns_initparse(msg, len, &handle) < 0)
		return -1;
	return ns_msg_count(handle, ns_s_an);
}

int dns_answer_parse(const unsigned char *msg, int len, struct dns_response *r)
{
	ZAS_check_obj(r, DNS_RESPONSE_MAGIC);
	ns_msg handle;
	if (len < 0 || ns_initparse(msg, len, &handle) < 0)
		return -1;
	const int count = ns_msg_count(handle, ns_s_an);
	for (int i = 0; i < count; i++) {
		ns_rr rr;
		// A record that does not parse leaves nothing trustworthy after it.
		if (ns_parserr(&handle, ns_s_an, i, &rr) < 0)
			break;
		const uint16_t type = ns_rr_type(rr);
		const unsigned rdlen = ns_rr_rdlen(rr);
		const unsigned char *rdata = ns_rr_rdata(rr);
		struct dns_entry e;
		memset(&e, 0, sizeof e);
		e.magic = DNS_ENTRY_MAGIC;
		e.type = type;
		e.ttl = ns_rr_ttl(rr);
		if (type == ns_t_a || type == ns_t_aaaa) {
			// Data of another size than the address would be misread or overrun.
			if (rdlen != (type == ns_t_a ? 4u : 16u))
				continue;
			ZAS_check_nonzero(inet_ntop(type == ns_t_a ? AF_INET : AF_INET6, rdata,
						    e.name, sizeof e.name - 1));
			e.priority = 1;
			e.weight = 1;
		} else if (type == ns_t_srv) {
			// Priority, weight, port and a target of one byte at least.
			if (rdlen < 7)
				continue;
			e.priority = ns_get16(rdata);
			e.weight = ns_get16(rdata + 2);
			e.port = htons(ns_get16(rdata + 4));
			if (dn_expand(ns_msg_base(handle), rdata + rdlen, rdata + 6, e.name,
				      DNS_NAME_MAX) < 0)
				return -1;
			// The root target (no such service here) expands to the empty name.
			if (e.name[0] == '\0')
				strcpy(e.name, ".");
		} else {
			continue;
		}
		ZAS_check_obj(r, DNS_RESPONSE_MAGIC);
		r->entries[r->len++] = e;
	}
	return 0;
}

struct dns_response *dns_query(const char *name, int *status)
{
	ZAS_check_nonzero(name);
	ZAS_check_nonzero(status);
	struct __res_state state;
	memset(&state, 0, sizeof state);
	if (res_ninit(&state) != 0) {
		// Not closed: a state that failed to set up holds nothing, and its socket field
		// is still the 0 of the memset, so closing it would close descriptor 0.
		*status = DNS_STATUS_LOOKUP;
		return nullptr;
	}
	state.options &= ~static_cast<unsigned long>(RES_DNSRCH);
	state.options |= RES_RECURSE | RES_DEFNAMES;
	// Three replies at once: 192 KiB, too much for a worker's stack.
	std::unique_ptr<unsigned char, FreeBuffer> buffers(
	    static_cast<unsigned char *>(malloc(kReplyMax * kNumTypes)));
	ZAS_check_nonzero(buffers);
	int lens[kNumTypes];
	int failed = 0, answers = 0;
	for (int t = 0; t < kNumTypes; t++) {
		unsigned char *reply = buffers.get() + kReplyMax * t;
		lens[t] = res_nsearch(&state, name, ns_c_in, kTypes[t], reply, kReplyMax);
		if (lens[t] < 0) {
			failed++;
			continue;
		}
		if (lens[t] == 0)
			continue;
		const int n = dns_answer_count(reply, lens[t]);
		if (n < 0) {
			res_nclose(&state);
			*status = DNS_STATUS_LOOKUP;
			return nullptr;
		}
		answers += n;
	}
	if (failed == kNumTypes) {
		res_nclose(&state);
		*status = DNS_STATUS_LOOKUP;
		return nullptr;
	}
	if (answers == 0) {
		res_nclose(&state);
		*status = DNS_STATUS_NOADDR;
		return nullptr;
	}
	struct dns_response *r = dns_response_init(static_cast<size_t>(answers), name);
	for (int t = 0; t < kNumTypes; t++) {
		if (lens[t] <= 0)
			continue;
		if (dns_answer_parse(buffers.get() + kReplyMax * t, lens[t], r) < 0) {
			res_nclose(&state);
			dns_response_free(r);
			*status = DNS_STATUS_LOOKUP;
			return nullptr;
		}
	}
	res_nclose(&state);
	if (r->len == 0) {
		dns_response_free(r);
		*status = DNS_STATUS_NOADDR;
		return nullptr;
	}
	return r;
}
