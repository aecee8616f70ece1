// The Prometheus text read by the real tools: promtool on single-counter texts (it
// refuses a second HELP line per metric name, which the text writes by design), and the
// Prometheus server scraping a loopback endpoint that serves the module's body.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "load_check.h"
#include "prom_check.h"
#include "run_program.h"
#include "stat_fixture.h"
#include "temp_dir.h"

namespace stattest {
namespace {

bool Installed(const char *tool)
{
	return access(tool, X_OK) == 0;
}

// Serves `body` to every connection on a loopback port until destroyed.
class Endpoint {
public:
	explicit Endpoint(std::string body) : body_(std::move(body))
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
		    listen(fd_, 16) != 0 ||
		    getsockname(fd_, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
			ADD_FAILURE() << "endpoint";
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this] { Serve(); });
	}
	~Endpoint()
	{
		stop_ = true;
		shutdown(fd_, SHUT_RDWR);
		thread_.join();
		close(fd_);
	}
	int port() const { return port_; }

private:
	void Serve()
	{
		while (!stop_) {
			const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				return;
			char req[4096];
			(void)!read(c, req, sizeof req);
			const std::string answer =
			    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
			    "charset=utf-8\r\nContent-Length: " +
			    std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
			(void)!write(c, answer.data(), answer.size());
			close(c);
		}
	}
	std::string body_;
	int fd_, port_ = 0;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

int FreePort()
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof a;
	bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
	getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

// The status line's code of a GET of `path` on a loopback port; 0 without an answer.
int GetStatus(int port, const char *path)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(static_cast<uint16_t>(port));
	// Another program on the port may take the request and never answer.
	const struct timeval wait = {1, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
	int code = 0;
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
		const std::string req = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
		char head[64] = {};
		if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()) &&
		    read(fd, head, sizeof head - 1) > 0)
			(void)sscanf(head, "HTTP/%*s %d", &code);
	}
	close(fd);
	return code;
}

// Starts the Prometheus server with `args` listening on a free loopback port; its pid, or
// -1. The port was free when looked up but may be taken before the server binds it (tests
// run side by side): a server that ends before it is ready is started on another port.
pid_t StartPrometheus(std::vector<std::string> args, const std::string &log, int *web)
{
	for (int attempt = 0; attempt < 5; attempt++) {
		*web = FreePort();
		std::vector<std::string> all = {"/usr/bin/prometheus"};
		all.insert(all.end(), args.begin(), args.end());
		all.push_back("--web.listen-address=127.0.0.1:" + std::to_string(*web));
		std::vector<char *> argv;
		for (std::string &a : all)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
		posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT, 0644);
		pid_t pid;
		const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		if (rc != 0)
			return -1;
		// The bound is only a hang detector: the server is ready in a second or two.
		for (int poll = 0; poll < 600; poll++) {
			int status;
			if (waitpid(pid, &status, WNOHANG) == pid)
				break;
			if (GetStatus(*web, "/-/ready") == 200)
				return pid;
			usleep(50000);
		}
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
	}
	return -1;
}

}  // namespace

class Server : public StatTest {};

TEST_F(Server, PromtoolReadsEachCorpusCounter)
{
	if (!Installed("/usr/bin/promtool"))
		GTEST_SKIP() << "promtool is not installed";
	zt::testing::TempDir dir("stat_promtool");
	DIR *d = opendir(STAT_FORMAT_CORPUS);
	ASSERT_NE(d, nullptr);
	int checked = 0;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		if (e->d_name[0] == '.')
			continue;
		SCOPED_TRACE(e->d_name);
		const std::string input =
		    ReadWholeFile(std::string(STAT_FORMAT_CORPUS) + "/" + e->d_name);
		const size_t nul = input.find('\0');
		Counter c({input.substr(0, nul), "counter",
			   nul == std::string::npos ? "" : input.substr(nul + 1), 1});
		PromArgs args;
		args.hostnames = true;
		const std::string text = PrometheusText(args);
		EXPECT_EQ(CheckExposition(text), "");
		const std::string file = dir.file(std::string(e->d_name) + ".prom");
		std::ofstream(file) << text;
		// 0: clean; 3: only lint advice (suffixes); 1: the text does not parse.
		const std::string rc = zt::testing::CommandOutput(
		    "/usr/bin/promtool check metrics < " + file + " >/dev/null 2>&1; echo $?");
		EXPECT_TRUE(rc == "0\n" || rc == "3\n") << rc << text;
		checked++;
	}
	closedir(d);
	EXPECT_GT(checked, 0);
}

TEST_F(Server, ScrapedByPrometheus)
{
	if (!Installed("/usr/bin/prometheus"))
		GTEST_SKIP() << "prometheus is not installed";
	Counters c =
	    MakeCounters({{"MAIN.cache_hit", "counter", "Cache hits", 7},
			  {"ZBE.b\"o.default.req", "counter", "Backend \\ requests\nmade", 3},
			  {"MAIN.n-lru", "gauge", "Dash", 2},
			  {"ACCG.ns1.k1.client_req", "counter", "Reqs", 5},
			  {"ZBE.b\xFFo.default.conn", "gauge", "Not UTF-8", 4}});
	PromArgs args;
	args.hostnames = true;
	const std::string body = PrometheusText(args);
	Endpoint endpoint(body);
	zt::testing::TempDir dir("stat_prometheus");
	std::ofstream(dir.file("prometheus.yml"))
	    << "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: stat\n"
	       "    static_configs:\n      - targets: ['127.0.0.1:"
	    << endpoint.port() << "']\n";
	const std::string log = dir.file("log");
	int web = 0;
	const pid_t pid = StartPrometheus({"--config.file=" + dir.file("prometheus.yml"),
					   "--storage.tsdb.path=" + dir.file("data")},
					  log, &web);
	ASSERT_GT(pid, 0) << ReadWholeFile(log);

	// One interpreter polls until the target was scraped, then reads the samples back.
	const std::string script =
	    "import json,sys,time,urllib.request,urllib.parse\n"
	    "base='http://127.0.0.1:" +
	    std::to_string(web) +
	    "/api/v1/query?query='\n"
	    "def q(e):\n"
	    " try:\n"
	    "  r=json.load(urllib.request.urlopen(base+urllib.parse.quote(e),timeout=2))\n"
	    "  return r['data']['result']\n"
	    " except Exception:\n"
	    "  return []\n"
	    "end=time.time()+40\n"
	    "while time.time()<end and not q('zeltrop_backend_req'):\n"
	    " time.sleep(0.3)\n"
	    "for e in ['up{job=\"stat\"}','zeltrop_main_cache','zeltrop_backend_req',"
	    "'zeltrop_main_n_lru','zeltrop_accg_client_req','zeltrop_backend_conn']:\n"
	    " for s in q(e):\n"
	    "  m=s['metric']\n"
	    "  print(m['__name__'],','.join(k+'='+json.dumps(m[k]) for k in sorted(m) if k not in"
	    " ('__name__','instance','job','host')),s['value'][1])\n";
	std::ofstream(dir.file("poll.py")) << script;
	const std::string out =
	    zt::testing::CommandOutput(std::string(STAT_PYTHON) + " " + dir.file("poll.py"));
	kill(pid, SIGTERM);
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_EQ(out, "up  1\n"
		       "zeltrop_main_cache type=\"hit\" 7\n"
		       "zeltrop_backend_req id=\"default\",zcl=\"b\\\"o\" 3\n"
		       "zeltrop_main_n_lru  2\n"
		       "zeltrop_accg_client_req key=\"k1\",namespace=\"ns1\" 5\n"
		       "zeltrop_backend_conn id=\"default\",zcl=\"b\\ufffdo\" 4\n")
	    << body << ReadWholeFile(log);
}

}  // namespace stattest
