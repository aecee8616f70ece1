// c-ares as a benchmark's peer: a channel to the scripted server on 127.0.0.1 (no search
// list, one try, 1 s time-out), and one turn of its event loop.
#pragma once

#include <ares.h>
#include <poll.h>

#include <cstring>
#include <vector>

namespace zt_bench {

inline ares_channel AresLoopbackChannel()
{
	ares_channel channel;
	struct ares_options options;
	memset(&options, 0, sizeof options);
	options.flags = ARES_FLAG_NOSEARCH;
	options.timeout = 1000;
	options.tries = 1;
	ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
	ares_set_servers_csv(channel, "127.0.0.1");
	return channel;
}

// Waits up to 100 ms for the channel's sockets and lets it process what came and what
// timed out.
inline void AresPollOnce(ares_channel channel)
{
	ares_socket_t socks[ARES_GETSOCK_MAXNUM];
	const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
	std::vector<struct pollfd> fds;
	for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
		short ev = 0;
		if (ARES_GETSOCK_READABLE(bits, i))
			ev |= POLLIN;
		if (ARES_GETSOCK_WRITABLE(bits, i))
			ev |= POLLOUT;
		if (ev)
			fds.push_back({socks[i], ev, 0});
	}
	poll(fds.data(), fds.size(), 100);
	for (const auto &f : fds)
		ares_process_fd(channel, f.revents & POLLIN ? f.fd : ARES_SOCKET_BAD,
				f.revents & POLLOUT ? f.fd : ARES_SOCKET_BAD);
	ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace zt_bench
