// Endpoint lists made by hand, as a discovery library hands them to a subscriber: each
// record with its addresses, state, priority, weight and a hash named by one byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "hostport/endpoint_info.h"

namespace dmtest {

struct Rec {
	unsigned id;  // the hash: 32 bytes of its low byte, the first 4 its value above 255
	enum endpoint_info_state state;
	const char *v4 = nullptr;
	unsigned port4 = 80;
	const char *v6 = nullptr;
	unsigned port6 = 80;
	uint16_t priority = 1;
	uint16_t weight = 1;
	const char *be_name = nullptr;
	const char *host = nullptr;
	uint32_t is_ssl = 0;
	enum endpoint_ssl_verify_peer verify = ENDPOINT_SSL_VERIFY_PEER_UNSET;
};

inline struct suckaddr *Sa(const char *ip, unsigned port, bool v6)
{
	if (v6) {
		struct sockaddr_in6 s = {};
		s.sin6_family = AF_INET6;
		s.sin6_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET6, ip, &s.sin6_addr);
		return ZSA_Malloc(&s, sizeof s);
	}
	struct sockaddr_in s = {};
	s.sin_family = AF_INET;
	s.sin_port = htons(static_cast<uint16_t>(port));
	inet_pton(AF_INET, ip, &s.sin_addr);
	return ZSA_Malloc(&s, sizeof s);
}

// One update pass: the records in order, counted by state, and the group's hints.
class SyntheticList {
public:
	explicit SyntheticList(const std::vector<Rec> &recs,
			       const char *hints_host = "group.example")
	{
		memset(&list_, 0, sizeof list_);
		list_.magic = ENDPOINT_INFO_LIST_MAGIC;
		TAILQ_INIT(&list_.head);
		memset(&hints_, 0, sizeof hints_);
		hints_.magic = ENDPOINT_HINTS_MAGIC;
		hints_.host = hints_host;
		for (const Rec &r : recs) {
			struct suckaddr *s4 = r.v4 ? Sa(r.v4, r.port4, false) : nullptr;
			struct suckaddr *s6 = r.v6 ? Sa(r.v6, r.port6, true) : nullptr;
			unsigned char hash[32];
			memset(hash, static_cast<int>(r.id & 0xff), sizeof hash);
			if (r.id > 0xff)
				memcpy(hash, &r.id, sizeof r.id);
			struct endpoint_info *info =
			    endpoint_info_alloc(r.v4, r.v6, &s4, &s6, r.priority, r.weight, hash,
						r.host, r.be_name, r.is_ssl, r.verify);
			TAILQ_INSERT_TAIL(&list_.head, info, list);
			if (r.state >= ENDPOINT_INFO_NEW && r.state <= ENDPOINT_INFO_REMOVED)
				endpoint_info_state_set(&list_, info, r.state);
			else
				info->state = r.state;  // a state no producer sets
		}
	}
	~SyntheticList()
	{
		struct endpoint_info *info;
		while ((info = TAILQ_FIRST(&list_.head)) != nullptr) {
			TAILQ_REMOVE(&list_.head, info, list);
			endpoint_info_free(&info);
		}
	}
	SyntheticList(const SyntheticList &) = delete;
	SyntheticList &operator=(const SyntheticList &) = delete;
	struct endpoint_info_list *list() { return &list_; }
	struct endpoint_hints *hints() { return &hints_; }

private:
	struct endpoint_info_list list_;
	struct endpoint_hints hints_;
};

}  // namespace dmtest
