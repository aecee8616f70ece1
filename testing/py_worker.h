// One python3 process per test program answers every call of an oracle script
// (testing/py_worker.py): a call costs what the script computes, not a start of python3
// and its libraries. A call gives what `python3 SCRIPT ARGS... 2>&1` gives: the exit
// status and both output streams, trailing line ends taken off.
//
//   PyResult r = PyWorker::Get(ZT_PY_WORKER).Run({ORACLE_PY, "sign", key});
//   EXPECT_EQ(r.status, 0) << r.out;
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

extern char **environ;

struct PyResult {
	int status = -1;  // the script's exit status; -1 when the worker was lost
	std::string out;
};

class PyWorker {
public:
	// The worker of this process, started at the first call.
	static PyWorker &Get(const char *worker_py)
	{
		static PyWorker worker(worker_py);
		return worker;
	}

	PyResult Run(const std::vector<std::string> &argv)
	{
		std::lock_guard<std::mutex> lock(mu_);
		PyResult r;
		if (pid_ <= 0 && !Start()) {
			r.out = "cannot start python3 " + worker_py_;
			return r;
		}
		std::string request = std::to_string(argv.size()) + "\n";
		for (const std::string &a : argv)
			request += std::to_string(a.size()) + "\n" + a;
		size_t status_len = 0;
		if (!WriteAll(request) || !ReadHeader(&r.status, &status_len) ||
		    !ReadBytes(status_len, &r.out)) {
			Stop();
			r.status = -1;
			r.out = "the python3 worker was lost";
			return r;
		}
		while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
			r.out.pop_back();
		return r;
	}

	~PyWorker() { Stop(); }

private:
	explicit PyWorker(const char *worker_py) : worker_py_(worker_py) {}

	bool Start()
	{
		int to_child[2], from_child[2];
		if (pipe2(to_child, O_CLOEXEC) != 0)
			return false;
		if (pipe2(from_child, O_CLOEXEC) != 0) {
			close(to_child[0]);
			close(to_child[1]);
			return false;
		}
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
		posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
		const std::string python = "/usr/bin/python3";
		std::vector<char *> args{const_cast<char *>(python.c_str()),
					 const_cast<char *>(worker_py_.c_str()), nullptr};
		const int rc =
		    posix_spawn(&pid_, python.c_str(), &fa, nullptr, args.data(), environ);
		posix_spawn_file_actions_destroy(&fa);
		close(to_child[0]);
		close(from_child[1]);
		if (rc != 0) {
			pid_ = -1;
			close(to_child[1]);
			close(from_child[0]);
			return false;
		}
		to_ = to_child[1];
		from_ = fdopen(from_child[0], "rb");
		// A worker that died is reported by the call that finds it gone, not by SIGPIPE.
		signal(SIGPIPE, SIG_IGN);
		return true;
	}

	void Stop()
	{
		if (pid_ <= 0)
			return;
		close(to_);
		fclose(from_);
		int status;
		waitpid(pid_, &status, 0);
		pid_ = -1;
	}

	bool WriteAll(const std::string &s)
	{
		size_t done = 0;
		while (done < s.size()) {
			const ssize_t n = write(to_, s.data() + done, s.size() - done);
			if (n <= 0)
				return false;
			done += static_cast<size_t>(n);
		}
		return true;
	}

	bool ReadHeader(int *status, size_t *len)
	{
		unsigned long n = 0;
		return fscanf(from_, "%d %lu", status, &n) == 2 && fgetc(from_) == '\n' &&
		       (*len = n, true);
	}

	bool ReadBytes(size_t len, std::string *out)
	{
		out->resize(len);
		return len == 0 || fread(out->data(), 1, len, from_) == len;
	}

	std::mutex mu_;
	std::string worker_py_;
	pid_t pid_ = -1;
	int to_ = -1;
	FILE *from_ = nullptr;
};
