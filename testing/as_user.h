// Runs a function as an unprivileged user: tests run as root, which reads every file, so
// a case about a file the host cannot read runs its part in a forked child as uid and gid
// 65534 ("nobody") without supplementary groups.
//
//   int status = RunAsNobody([&] { return access(path, R_OK) == 0 ? 0 : 1; });
//   EXPECT_EQ(status, 1);
//
// The child calls only what the function calls and leaves with _exit, so no test
// harness state of the child runs down. The result is the function's value as the
// child's exit status (0 to 255), or -1 when the child could not drop its rights or
// did not exit normally.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zt::testing {

constexpr uid_t kNobodyId = 65534;

inline int RunAsNobody(const std::function<int()> &fn)
{
	const pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0)
			_exit(255);
		_exit(fn() & 0xff);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		;
	if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
		return -1;
	return WEXITSTATUS(status);
}

}  // namespace zt::testing
