// A private network and mount namespace for DNS tests: a test program that links this
// re-runs itself under `unshare -m -n` (root), brings up the loopback interface and
// bind-mounts files of its own over /etc/resolv.conf, /etc/hosts and /etc/nsswitch.conf
// (and, when a test asks, over the system's CA bundle),
// so the resolver's fixed paths and port 53 are real but private. Where the namespace
// cannot be had the DNS tests skip, saying why. The resolver is told "timeout:1
// attempts:1" (RES_OPTIONS), so a silent server costs a test one second.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zt::testing::dns {

// Empty when the namespace is ready, otherwise why the DNS tests skip.
std::string DnsEnvProblem();

// Rewrites the files seen at /etc/hosts and /etc/nsswitch.conf.
void SetHostsFile(const std::string &text);
void SetNsswitchFile(const std::string &text);
// Puts `pem` (a test CA's certificates) over the system's CA bundle
// (/etc/ssl/certs/ca-certificates.crt), so TLS clients that verify their peer trust
// exactly these; false when the bundle cannot be covered.
bool SetCaBundle(const std::string &pem);

// Wire types.
constexpr uint16_t kA = 1, kCname = 5, kAAAA = 28, kSrv = 33;

struct Record {
	uint16_t type;
	std::string data;  // address, alias target, or "prio weight port target" for SRV
	uint32_t ttl = 300;
	int rdlen_delta = 0;  // a record whose data length is wrong by this much
};

enum class Behaviour {
	Answer,    // the records (none: an empty answer, NODATA)
	NxDomain,  // name does not exist
	ServFail,  // server failure
	Silence,   // no reply at all
	Truncate,  // a truncated UDP reply; the records over TCP
};

// A DNS server on 127.0.0.1:53 and [::1]:53 (UDP and TCP) answering from a script; the
// IPv6 side is left out where the namespace has no IPv6 loopback (Ipv6() says which).
class Responder {
public:
	Responder();
	~Responder();
	void Set(const std::string &name, uint16_t type, std::vector<Record> records,
		 Behaviour behaviour = Behaviour::Answer);
	// Queries received for (name, type), over UDP and TCP.
	int Queries(const std::string &name, uint16_t type);
	int TcpQueries();
	bool Ipv6() const { return udp6_ >= 0; }

private:
	void Serve();
	void ServeUdp(int fd);
	void ServeTcp(int fd);
	std::string Reply(const std::string &query, bool tcp, bool *silent);
	int udp_ = -1, tcp_ = -1, udp6_ = -1, tcp6_ = -1, stop_[2] = {-1, -1};
	std::mutex mtx_;
	std::map<std::pair<std::string, uint16_t>, std::pair<std::vector<Record>, Behaviour>>
	    script_;
	std::map<std::pair<std::string, uint16_t>, int> queries_;
	int tcp_queries_ = 0;
	std::thread thread_;
};

// dnsmasq serving on 127.0.0.1:53 inside the namespace, from its command-line records
// only (no upstream, no hosts file), until destroyed. Problem() is empty when it can run
// here, otherwise why not; the caller waits until it answers a lookup of its own.
class Dnsmasq {
public:
	// `records`: further options, e.g. "--host-record=a.test,192.0.2.1".
	explicit Dnsmasq(const std::vector<std::string> &records);
	~Dnsmasq();
	Dnsmasq(const Dnsmasq &) = delete;
	Dnsmasq &operator=(const Dnsmasq &) = delete;
	static std::string Problem();
	// Its process id, -1 when it could not be started.
	int pid() const { return pid_; }

private:
	int pid_ = -1;
};

}  // namespace zt::testing::dns
