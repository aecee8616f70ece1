// The namespace set-up and the scripted DNS server.
#include "dns_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zt::testing::dns {
namespace {

// Environment variable that tells the two runs of the program apart: EnterNamespace sets it before
// the re-run, and the run that finds it set does the set-up.
constexpr const char *kMarker = "ZT_DNS_NAMESPACE";
// Constant-initialised: the set-up runs before the program's dynamic initialisation.
const char *problem = "not set up";
// A plain array for the same reason: a std::string might be constructed only after SetUp had
// written to it.
char files_dir[4096];

// Usable only once SetUp has filled files_dir.
std::string FilePath(const char *name)
{
	return std::string(files_dir) + "/" + name;
}

void WriteFile(const std::string &path, const std::string &text)
{
	// In place: the bind mount follows the file, not its name.
	std::ofstream out(path, std::ios::trunc);
	out << text;
}

// A new network namespace starts with its loopback interface down. The present flags are read
// first and written back with the two bits added, so the others are kept. The socket only serves
// as a handle for the ioctl calls.
bool LoopbackUp()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return false;
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
	bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
	ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	close(fd);
	return ok;
}

// Both paths must exist, since a bind mount creates neither of them.
bool BindOver(const char *target, const std::string &source)
{
	return mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

// Inside the namespace: make mounts private, bring up lo, put our files in place.
void SetUp()
{
	// Must come before any bind mount: on a system with shared mounts, the files put over /etc
	// would otherwise show up outside the namespace too.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		problem = "cannot make mounts private";
		return;
	}
	if (!LoopbackUp()) {
		problem = "cannot bring up the loopback interface";
		return;
	}
	const char *tmp = getenv("ZT_TEST_TMPDIR");
	std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/dnsenv-XXXXXX";
	// mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
	// NUL.
	std::vector<char> dir(base.begin(), base.end());
	dir.push_back('\0');
	if (mkdtemp(dir.data()) == nullptr) {
		problem = "cannot make a directory for the system files";
		return;
	}
	snprintf(files_dir, sizeof files_dir, "%s", dir.data());
	WriteFile(FilePath("resolv.conf"),
		  "nameserver 127.0.0.1\noptions timeout:1 attempts:1 ndots:1\n");
	WriteFile(FilePath("hosts"), "127.0.0.1 localhost\n");
	WriteFile(FilePath("nsswitch.conf"), "hosts: files dns\nservices: files\n");
	setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
	setenv("LOCALDOMAIN", "", 1);
	// The files are written above because the mounts need existing sources. The first failure ends
	// the chain, and mounts already made stay until the namespace goes.
	if (!BindOver("/etc/resolv.conf", FilePath("resolv.conf")) ||
	    !BindOver("/etc/hosts", FilePath("hosts")) ||
	    !BindOver("/etc/nsswitch.conf", FilePath("nsswitch.conf"))) {
		problem = "cannot bind-mount over the system files";
		return;
	}
	// Reached only when each step has succeeded; until then problem keeps a text and the tests
	// skip.
	problem = "";
}

// Whether a child could make the namespaces; asked before the program re-runs itself
// under unshare, which would otherwise fail the whole program.
bool NamespacesAllowed()
{
	// The attempt is made in a child because unshare changes the process that calls it. The parent
	// keeps its own namespaces and learns the outcome from the exit status; a child killed by a
	// signal counts as a refusal.
	pid_t pid = fork();
	if (pid < 0)
		return false;
	if (pid == 0)
		_exit(unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
	int status = 0;
	return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs before main; glibc passes argc and argv to such functions. The first run checks its rights
// and replaces itself with unshare, which starts the program again; that second run finds the
// marker and calls SetUp. On failure the function just returns with problem set, so main still
// runs and the DNS tests can skip.
__attribute__((constructor)) void EnterNamespace(int argc, char **argv)
{
	if (getenv(kMarker) != nullptr) {
		SetUp();
		return;
	}
	if (geteuid() != 0) {
		problem = "DNS tests need root for unshare -m -n";
		return;
	}
	if (access("/usr/bin/unshare", X_OK) != 0 || !NamespacesAllowed()) {
		problem = "unshare -m -n is refused here";
		return;
	}
	// Set before execv so that the new process inherits it. Without it the second run would start
	// unshare again, without end.
	setenv(kMarker, "1", 1);
	// The "--" ends unshare's own options, so arguments such as test filters reach the program
	// untouched. Element 4 is the program to run and is replaced below.
	std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>("-m"),
				    const_cast<char *>("-n"), const_cast<char *>("--"),
				    const_cast<char *>("/proc/self/exe")};
	for (int i = 1; i < argc; i++)
		args.push_back(argv[i]);
	args.push_back(nullptr);
	// /proc/self/exe is resolved by unshare's own exec, after the namespaces are made:
	// pass the real path instead.
	char self[4096];
	// readlink adds no terminating NUL, hence the byte kept free in the buffer.
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	if (n > 0) {
		self[n] = '\0';
		args[4] = self;
	}
	execv("/usr/bin/unshare", args.data());
	// execv returns only on failure. The marker is removed so that a program started later with
	// this environment does not take itself to be inside the namespace.
	unsetenv(kMarker);
	problem = "cannot run unshare";
}

// Writes a name in DNS wire form, each label behind its length byte and a zero byte at the end:
// "a.test" becomes 1 a 4 t e s t 0. A trailing dot adds no label, and an empty name gives just the
// zero byte. Labels must keep to the DNS limit of 63 bytes.
void PutName(std::string *out, const std::string &name)
{
	size_t start = 0;
	while (start < name.size()) {
		size_t dot = name.find('.', start);
		if (dot == std::string::npos)
			dot = name.size();
		out->push_back(static_cast<char>(dot - start));
		out->append(name, start, dot - start);
		start = dot + 1;
	}
	out->push_back('\0');
}

// Network byte order, high byte first: 300 (0x012C) is written as 01 2C. Bits above the low 16 are
// dropped.
void Put16(std::string *out, unsigned v)
{
	out->push_back(static_cast<char>((v >> 8) & 0xFF));
	out->push_back(static_cast<char>(v & 0xFF));
}

void Put32(std::string *out, uint32_t v)
{
	Put16(out, v >> 16);
	Put16(out, v & 0xFFFF);
}

// Turns a scripted record's text into the bytes of its data field. A type without a branch here
// starts out with no data, whatever its text says.
std::string RecordData(const Record &r)
{
	std::string data;
	if (r.type == kA) {
		data.resize(4);
		inet_pton(AF_INET, r.data.c_str(), data.data());
	} else if (r.type == kAAAA) {
		data.resize(16);
		inet_pton(AF_INET6, r.data.c_str(), data.data());
	} else if (r.type == kCname) {
		PutName(&data, r.data);
	} else if (r.type == kSrv) {
		std::istringstream in(r.data);
		unsigned prio = 0, weight = 0, port = 0;
		std::string target;
		in >> prio >> weight >> port >> target;
		Put16(&data, prio);
		Put16(&data, weight);
		Put16(&data, port);
		// The root name is a single zero byte. PutName would write two for ".", one for the empty
		// label before the dot and one as the end.
		if (target == ".")
			data.push_back('\0');
		else
			PutName(&data, target);
	}
	// Makes data of the wrong size for its type: a delta of -1 leaves an A record with 3 bytes, +1
	// gives it 5. Reply takes the length field from the result, so the message as a whole still
	// parses. A negative delta must not exceed the data's size.
	if (r.rdlen_delta > 0)
		data.append(static_cast<size_t>(r.rdlen_delta), '\0');
	else if (r.rdlen_delta < 0)
		data.resize(data.size() - static_cast<size_t>(-r.rdlen_delta));
	return data;
}

// Binds a UDP and a TCP socket of one family to port 53 of its loopback address.
bool Listen(int udp, int tcp, const struct sockaddr *addr, socklen_t len)
{
	const int one = 1;
	// The callers pass the results of socket() unchecked, so a failed one is caught here.
	if (udp < 0 || tcp < 0)
		return false;
	if (addr->sa_family == AF_INET6) {
		setsockopt(udp, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
		setsockopt(tcp, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
	}
	// Lets a new Responder bind port 53 while TCP connections of an earlier one are still in
	// TIME_WAIT.
	setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	// Room for a burst of queries (a benchmark sends thousands at once).
	const int room = 8 << 20;
	// The FORCE variant may go beyond the system's limit but needs privilege. The result is not
	// checked, as a smaller buffer still works for ordinary tests.
	setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
	return bind(udp, addr, len) == 0 && bind(tcp, addr, len) == 0 && listen(tcp, 16) == 0;
}

}  // namespace

std::string DnsEnvProblem()
{
	return problem;
}

void SetHostsFile(const std::string &text)
{
	WriteFile(FilePath("hosts"), text);
}

// Covers the bundle once; later calls only rewrite the file already mounted, and the new text
// shows through at once. After a failed mount, the next call tries again.
bool SetCaBundle(const std::string &pem)
{
	static const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
	static bool mounted = false;
	if (problem[0] != '\0')
		return false;
	// Written before the mount, which needs the file to exist.
	WriteFile(FilePath("ca-certificates.crt"), pem);
	if (!mounted)
		mounted = BindOver(kSystemBundle, FilePath("ca-certificates.crt"));
	return mounted;
}

void SetNsswitchFile(const std::string &text)
{
	WriteFile(FilePath("nsswitch.conf"), text);
}

// IPv4 is required, IPv6 optional. Port 53 can have one holder at a time, so a second Responder,
// or a Dnsmasq still running, makes the constructor abort.
Responder::Responder()
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons(53);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!Listen(udp_, tcp_, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) ||
	    pipe2(stop_, O_CLOEXEC) != 0)
		abort();
	struct sockaddr_in6 sin6;
	memset(&sin6, 0, sizeof sin6);
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(53);
	sin6.sin6_addr = in6addr_loopback;
	udp6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	tcp6_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// Either both IPv6 sockets work or both are closed and set to -1, the value Serve's poll skips
	// and Ipv6() tests.
	if (!Listen(udp6_, tcp6_, reinterpret_cast<struct sockaddr *>(&sin6), sizeof sin6)) {
		for (int *fd : {&udp6_, &tcp6_}) {
			if (*fd >= 0)
				close(*fd);
			*fd = -1;
		}
	}
	// Started last, because Serve reads the descriptors without a lock and they must not change
	// from here on.
	thread_ = std::thread([this] { Serve(); });
}

// The byte in the pipe wakes Serve out of poll. The thread is joined before the descriptors are
// closed, so it cannot use a closed or reused one. The join may wait for a slow TCP client until
// its receive timeout runs out.
Responder::~Responder()
{
	(void)!write(stop_[1], "x", 1);
	thread_.join();
	for (int fd : {udp_, tcp_, udp6_, tcp6_, stop_[0], stop_[1]})
		if (fd >= 0)
			close(fd);
}

// Replaces what was scripted before for the same name and type, and may be called while the server
// runs. Names are compared byte by byte with those rebuilt from the query, so they need the same
// letter case and no trailing dot.
void Responder::Set(const std::string &name, uint16_t type, std::vector<Record> records,
		    Behaviour behaviour)
{
	std::lock_guard<std::mutex> g(mtx_);
	script_[{name, type}] = {std::move(records), behaviour};
}

// Counts are taken before the behaviour is applied, so queries met with silence count too. find is
// used so that asking does not add an entry.
int Responder::Queries(const std::string &name, uint16_t type)
{
	std::lock_guard<std::mutex> g(mtx_);
	auto it = queries_.find({name, type});
	return it == queries_.end() ? 0 : it->second;
}

int Responder::TcpQueries()
{
	std::lock_guard<std::mutex> g(mtx_);
	return tcp_queries_;
}

// Builds the answer to one query, for UDP and TCP alike. An empty result means nothing is sent,
// either because the query is malformed or because the script asks for silence, which also sets
// *silent.
std::string Responder::Reply(const std::string &query, bool tcp, bool *silent)
{
	*silent = false;
	// A DNS header takes 12 bytes, and the question starts right behind it.
	if (query.size() < 12)
		return "";
	// The question: labels, type, class.
	size_t p = 12;
	std::string name;
	while (p < query.size() && query[p] != 0) {
		// For "a.test", p moves from 12 to 14 and then to 19, the zero byte. The type is then read
		// at 20 and the class ends at 24, so the question copied below is 12 bytes long. A label
		// that runs past the end pushes p beyond the query, which the size check after the loop
		// rejects.
		const size_t len = static_cast<unsigned char>(query[p]);
		if (!name.empty())
			name.push_back('.');
		name.append(query, p + 1, len);
		p += len + 1;
	}
	p++;
	if (p + 4 > query.size())
		return "";
	const uint16_t type = static_cast<uint16_t>((static_cast<unsigned char>(query[p]) << 8) |
						    static_cast<unsigned char>(query[p + 1]));
	const std::string question = query.substr(12, p + 4 - 12);
	std::vector<Record> records;
	Behaviour behaviour = Behaviour::NxDomain;
	{
		std::lock_guard<std::mutex> g(mtx_);
		queries_[{name, type}]++;
		if (tcp)
			tcp_queries_++;
		auto it = script_.find({name, type});
		if (it != script_.end()) {
			// Copied, so that the reply can be built after the lock is released, even if Set
			// changes the script meanwhile.
			records = it->second.first;
			behaviour = it->second.second;
		} else {
			// A name scripted for another type exists: NODATA rather than NXDOMAIN.
			for (const auto &[key, value] : script_)
				if (key.first == name)
					behaviour = Behaviour::Answer;
		}
	}
	if (behaviour == Behaviour::Silence) {
		*silent = true;
		return "";
	}
	// 0x8400 marks an authoritative response, 0x0100 repeats the query's "recursion desired" bit
	// and 0x0080 says recursion is available. With that bit set in the query, a name that does not
	// exist gives 0x8583.
	unsigned rcode = 0, flags = 0x8400 | (query[2] & 0x01 ? 0x0100 : 0) | 0x0080;
	if (behaviour == Behaviour::NxDomain)
		rcode = 3;
	if (behaviour == Behaviour::ServFail)
		rcode = 2;
	// Only UDP replies are cut: the client sees the truncation bit and no records, asks again over
	// TCP and gets the full set there.
	const bool truncate = behaviour == Behaviour::Truncate && !tcp;
	if (truncate)
		flags |= 0x0200;
	if (behaviour != Behaviour::Answer && behaviour != Behaviour::Truncate)
		records.clear();
	if (truncate)
		records.clear();
	// The reply must carry the query's id, its first two bytes, or the client drops it. The four
	// counts after the flags are one question, the answers, and no authority or additional
	// records.
	std::string out = query.substr(0, 2);
	Put16(&out, flags | rcode);
	Put16(&out, 1);
	Put16(&out, static_cast<unsigned>(records.size()));
	Put16(&out, 0);
	Put16(&out, 0);
	out += question;
	for (const Record &r : records) {
		// A compression pointer: the two top bits mark it and the rest is offset 12. Every record
		// therefore belongs to the name asked for, and a script cannot give one another owner.
		Put16(&out, 0xC00C);  // the question's name
		Put16(&out, r.type);
		Put16(&out, 1);
		Put32(&out, r.ttl);
		const std::string data = RecordData(r);
		Put16(&out, static_cast<unsigned>(data.size()));
		out += data;
	}
	return out;
}

void Responder::ServeUdp(int fd)
{
	char buf[4096];
	struct sockaddr_storage from;
	socklen_t fromlen = sizeof from;
	ssize_t n =
	    recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &fromlen);
	bool silent;
	if (n <= 0)
		return;
	std::string reply = Reply(std::string(buf, static_cast<size_t>(n)), false, &silent);
	if (!silent && !reply.empty())
		(void)sendto(fd, reply.data(), reply.size(), 0,
			     reinterpret_cast<struct sockaddr *>(&from), fromlen);
}

// Handles one query per connection and then closes it. Over TCP each message follows a two-byte
// length, high byte first.
void Responder::ServeTcp(int fd)
{
	int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (conn < 0)
		return;
	// One thread serves all sockets, so a client that connects and sends nothing would otherwise
	// block every other query and the destructor.
	struct timeval tv = {2, 0};
	setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	unsigned char lenbuf[2];
	if (recv(conn, lenbuf, 2, MSG_WAITALL) == 2) {
		const size_t len = (lenbuf[0] << 8) | lenbuf[1];
		std::string query(len, '\0');
		bool silent;
		if (recv(conn, query.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len)) {
			std::string reply = Reply(query, true, &silent);
			if (!silent && !reply.empty()) {
				// Length and reply go out in one send. MSG_NOSIGNAL turns a connection the client
				// has closed into an error instead of a SIGPIPE that would end the test program.
				std::string framed;
				Put16(&framed, static_cast<unsigned>(reply.size()));
				framed += reply;
				(void)send(conn, framed.data(), framed.size(), MSG_NOSIGNAL);
			}
		}
	}
	close(conn);
}

void Responder::Serve()
{
	for (;;) {
		// A socket left out (-1) is passed over by poll.
		struct pollfd fds[5] = {{stop_[0], POLLIN, 0},
					{udp_, POLLIN, 0},
					{tcp_, POLLIN, 0},
					{udp6_, POLLIN, 0},
					{tcp6_, POLLIN, 0}};
		// A signal may interrupt poll; the array is rebuilt and the wait starts again.
		if (poll(fds, 5, -1) < 0)
			continue;
		// Checked ahead of the sockets, so pending queries do not delay the shutdown.
		if (fds[0].revents)
			return;
		for (int i : {1, 3})
			if (fds[i].revents & POLLIN)
				ServeUdp(fds[i].fd);
		for (int i : {2, 4})
			if (fds[i].revents & POLLIN)
				ServeTcp(fds[i].fd);
	}
}

namespace {
constexpr const char *kDnsmasq = "/usr/sbin/dnsmasq";
}  // namespace

std::string Dnsmasq::Problem()
{
	if (!DnsEnvProblem().empty())
		return DnsEnvProblem();
	if (access(kDnsmasq, X_OK) != 0)
		return "dnsmasq (dnsmasq-base) is not installed";
	return {};
}

// Starts the server without waiting for it to listen. It stays in the foreground so that pid_ is
// the serving process itself; had it gone into the background, the destructor would signal a
// process already gone.
Dnsmasq::Dnsmasq(const std::vector<std::string> &records)
{
	std::vector<std::string> args = {"dnsmasq",
					 "--keep-in-foreground",
					 "--no-resolv",
					 "--no-hosts",
					 "--no-poll",
					 "--conf-file=/dev/null",
					 "--listen-address=127.0.0.1",
					 "--bind-interfaces",
					 "--port=53",
					 "--user=root",
					 "--pid-file="};
	args.insert(args.end(), records.begin(), records.end());
	// The pointers refer to the strings in args, which must not change from here on. The list is
	// built before fork, so the child has only to call execv.
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_ = fork();
	if (pid_ == 0) {
		execv(kDnsmasq, argv.data());
		// Reached only when execv fails. pid_ is then still positive in the parent, so the failure
		// shows up as a server that never answers.
		_exit(127);
	}
}

Dnsmasq::~Dnsmasq()
{
	// After a failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
	// Waiting for the child's end also means port 53 is free again when the destructor returns.
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
	}
}

}  // namespace zt::testing::dns
