// A program run as a child process by a test: its exit status and both output streams.
//
//   ProgramResult r = RunProgram(MKFS_DUX4, tmp.path(), {"-c", conf, "configure"});
//   EXPECT_EQ(r.code, 0) << r.out;
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

// The whole file, "" when it cannot be read. Device images run to tens of megabytes: the
// string is sized once from the file's length and read into, instead of grown by doubling
// (each step a fresh mapping to fault in under the sanitizers).
inline std::string ReadWholeFile(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	std::string data;
	struct stat st;
	if (fstat(fd, &st) == 0 && st.st_size > 0)
		data.resize(static_cast<size_t>(st.st_size));
	size_t used = 0;
	ssize_t n = 1;
	while (used < data.size() && (n = read(fd, data.data() + used, data.size() - used)) > 0)
		used += static_cast<size_t>(n);
	data.resize(used);
	// What lies past the length fstat gave (a file that grew, or one without a length).
	char more[65536];
	while (n > 0 && (n = read(fd, more, sizeof more)) > 0)
		data.append(more, static_cast<size_t>(n));
	close(fd);
	return data;
}

struct ProgramResult {
	int code = -1;  // exit status, or -1 when a signal ended it
	std::string out, err;
};

// As RunProgram, with standard output on `out_path` (a device that refuses writes, say)
// and only standard error in `dir`: `out` stays empty.
inline ProgramResult RunProgramWritingTo(const std::string &program, const std::string &dir,
					 const std::string &out_path,
					 const std::vector<std::string> &args,
					 const std::vector<std::string> *env = nullptr,
					 long kill_after_us = 0)
{
	std::vector<char *> argv{const_cast<char *>(program.c_str())};
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	if (env != nullptr) {
		for (const std::string &e : *env)
			envp.push_back(const_cast<char *>(e.c_str()));
		envp.push_back(nullptr);
	}
	const std::string err = dir + "/stderr";
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
					 0644);
	posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	pid_t pid;
	ProgramResult r;
	const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(),
				   env != nullptr ? envp.data() : environ);
	posix_spawn_file_actions_destroy(&fa);
	if (rc != 0) {
		ADD_FAILURE() << "cannot start " << program;
		return r;
	}
	int status = 0;
	pid_t done = 0;
	// A child that ends earlier is reaped at once: it is never killed, and nobody waits
	// for the rest of the time.
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::microseconds(kill_after_us);
	while (kill_after_us > 0 && done == 0) {
		done = waitpid(pid, &status, WNOHANG);
		if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
			kill(pid, SIGKILL);
			break;
		}
		if (done == 0)
			usleep(1000);
	}
	if (done == 0)
		done = waitpid(pid, &status, 0);
	EXPECT_EQ(done, pid);
	r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.err = ReadWholeFile(err);
	return r;
}

// Runs `program` with `args`, its output streams into the files "stdout" and "stderr" of
// `dir`. `env` (when given) is the whole environment; with `kill_after_us` above 0 the
// child is killed with SIGKILL when it still runs after that long (code -1).
inline ProgramResult RunProgram(const std::string &program, const std::string &dir,
				const std::vector<std::string> &args,
				const std::vector<std::string> *env = nullptr,
				long kill_after_us = 0)
{
	ProgramResult r =
	    RunProgramWritingTo(program, dir, dir + "/stdout", args, env, kill_after_us);
	r.out = ReadWholeFile(dir + "/stdout");
	return r;
}
