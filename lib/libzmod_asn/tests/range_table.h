// Disjoint address ranges, IPv4 and IPv6 alike, as table lines the asn module and the
// MaxMind DB writer both read, with addresses to probe them at.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace asn_test {

struct Range {
	int family;    // AF_INET, or AF_INET6 below 2001:db8::/32
	uint32_t low;  // the address's last 32 bits
	uint32_t high;
};

// The text of address `a` of a family: IPv4 a.b.c.d, or 2001:db8:0:0:0:0:hi:lo.
inline std::string AddressText(int family, uint32_t a)
{
	char buf[64];
	if (family == AF_INET) {
		const uint32_t n = htonl(a);
		inet_ntop(AF_INET, &n, buf, sizeof buf);
	} else {
		snprintf(buf, sizeof buf, "2001:db8::%x:%x", a >> 16, a & 0xffff);
	}
	return buf;
}

// `count` disjoint ranges per family with gaps between them, from 1.0.0.0 on, in
// ascending order.
inline std::vector<Range> DisjointRanges(int count, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::vector<Range> out;
	for (int family : {AF_INET, AF_INET6}) {
		uint32_t next = 0x01000000;
		for (int i = 0; i < count; i++) {
			const uint32_t low = next + rng() % 256;
			const uint32_t high = low + rng() % 512;
			out.push_back({family, low, high});
			next = high + 2 + rng() % 64;
		}
	}
	return out;
}

// A range's fields: asn, country and company.
struct RangeFields {
	std::string asn, country, company;
};

inline RangeFields FieldsOf(const Range &r)
{
	const std::string id = std::to_string(r.low) + (r.family == AF_INET ? "" : "v6");
	return {id, "Z" + std::to_string(r.low % 7), "Company " + id};
}

inline std::string TableLine(const Range &r)
{
	const RangeFields f = FieldsOf(r);
	return AddressText(r.family, r.low) + " " + AddressText(r.family, r.high) + " " + f.asn +
	       " " + f.country + " " + f.company + "\n";
}

}  // namespace asn_test
