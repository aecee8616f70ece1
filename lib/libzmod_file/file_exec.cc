// Running programs: the gates (allow_exec, an x rule, an optional checksum, the examined
// file run through its descriptor), the child's setup, the polling collector, and
// splitting a text into an argument list.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "file.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsha256.h"
#include "zeltrop/ztim.h"

namespace {

// Runs a program and returns its output as a string in the workspace. zmod_init_exec takes the
// call through its checks, opens the file and builds the argument list; file_exec then forks,
// Child turns into the program, and the parent polls for its end while copying the output into
// reserved workspace. The exit code is stored behind the caller's priv, where
// zmod_init_exec_get_errorcode reads it later. zmod_split_args stands apart and builds a list of
// the type that exec takes as arguments.
bool IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skipping -1, the mark of a pipe end not opened, lets error paths pass all their descriptors at
// once.
void CloseIf(int fd)
{
	if (fd >= 0)
		(void)close(fd);
}

// 1 when the file starts with "#!": its interpreter reopens it through the descriptor,
// which must then survive the exec.
bool IsScript(int fd)
{
	char head[2];
	// pread leaves the descriptor's offset where it was; a file shorter than two bytes is no
	// script.
	return pread(fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// Everything the child does between fork and exec: only async-signal-safe calls, since
// it is a copy of a threaded process. Standard input and an uncollected stream come
// from /dev/null (an unread pipe could fill and block the program); every descriptor
// above 2 but the program's is closed so no host socket or file leaks into it; the
// signal dispositions and mask are the defaults.
// Closes every descriptor above 2 but `keep` as listed by /proc/self/fd, read with raw
// getdents64 (no allocation); repeated until a pass closes nothing, as closing while
// listing may skip entries. False when the list cannot be read.
bool CloseListed(int keep)
{
	for (int pass = 0; pass < 8; pass++) {
		const int dfd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dfd < 0)
			return false;
		bool closed = false;
		// On the stack because the child must not allocate, and aligned because the records are
		// read in place.
		alignas(struct dirent64) char buf[4096];
		for (long n; (n = syscall(SYS_getdents64, dfd, buf, sizeof buf)) > 0;) {
			for (long off = 0; off < n;) {
				const auto *d =
				    reinterpret_cast<const struct dirent64 *>(buf + off);
				off += d->d_reclen;
				int fd = 0;
				const char *c = d->d_name;
				// Skips "." and "..".
				if (*c < '0' || *c > '9')
					continue;
				for (; *c >= '0' && *c <= '9'; c++)
					fd = fd * 10 + (*c - '0');
				// The listing contains its own descriptor; closing that one here would break the
				// next getdents64.
				if (fd > 2 && fd != keep && fd != dfd) {
					(void)close(fd);
					closed = true;
				}
			}
		}
		(void)close(dfd);
		if (!closed)
			return true;
	}
	return true;
}

// Entered with all signals blocked, and left only through the program or _exit(1). The parent sees
// a failed setup as exit code 1, the same as a program that returns 1.
[[noreturn]] void Child(int prog, bool script, char *const *args, int out_w, int err_w, bool outstd,
			bool errstd, int max_fd)
{
	struct sigaction dfl;
	memset(&dfl, 0, sizeof dfl);
	dfl.sa_handler = SIG_DFL;
	// Dispositions are reset before the mask is lifted; the other way round, a signal arriving in
	// between could run a handler of the host. SIGKILL and SIGSTOP refuse the change, hence the
	// ignored result.
	for (int sig = 1; sig < NSIG; sig++)
		(void)sigaction(sig, &dfl, nullptr);
	sigset_t none;
	sigemptyset(&none);
	(void)sigprocmask(SIG_SETMASK, &none, nullptr);

	const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	// dup2 makes copies without close-on-exec, so 0, 1 and 2 survive the exec while the originals
	// do not.
	if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(outstd ? out_w : null_fd, 1) < 0 ||
	    dup2(errstd ? err_w : null_fd, 2) < 0)
		_exit(1);
	// Closes both sides of the program's descriptor: for 7 that is 3 to 6, then 8 and up. For 3
	// the first range would be 3 to 2, which the kernel rejects, so the listing below does all the
	// closing, as it does on a kernel without close_range.
	if (syscall(SYS_close_range, 3U, static_cast<unsigned>(prog - 1), 0U) != 0 ||
	    syscall(SYS_close_range, static_cast<unsigned>(prog + 1), ~0U, 0U) != 0) {
		if (!CloseListed(prog))
			for (int fd = 3; fd < max_fd; fd++)
				if (fd != prog)
					(void)close(fd);
	}
	if (script && fcntl(prog, F_SETFD, 0) != 0)
		_exit(1);
	// The program starts with no environment at all, so it cannot count on PATH or any variable of
	// the host.
	static char *const empty_env[] = {nullptr};
	fexecve(prog, args, empty_env);
	_exit(1);
}

}  // namespace

// Adds O_NONBLOCK to the flags already set; returns 0 or the errno. Both pipes need it, since
// file_exec_read reads on until nothing is left.
int file_update_fd(int fd)
{
	const int fl = fcntl(fd, F_GETFL);
	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
		return errno;
	return 0;
}

// Returns 0 on a match, 1 on a mismatch or a read error. The digest is written in lower case, so a
// checksum in capitals does not match.
int file_check_sum(int fd, const char *checksum)
{
	zsha256_ctx sha;
	ZSHA256_Init(&sha);
	char piece[4096];
	for (off_t at = 0;;) {
		const ssize_t n = pread(fd, piece, sizeof piece, at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return 1;
		if (n == 0)
			break;
		ZSHA256_Update(&sha, piece, static_cast<size_t>(n));
		at += n;
	}
	unsigned char digest[ZSHA256_LEN];
	ZSHA256_Final(digest, &sha);
	static const char hex[] = "0123456789abcdef";
	char text[2 * ZSHA256_LEN + 1];
	for (size_t i = 0; i < ZSHA256_LEN; i++) {
		text[2 * i] = hex[digest[i] >> 4];
		text[2 * i + 1] = hex[digest[i] & 0xf];
	}
	text[2 * ZSHA256_LEN] = '\0';
	// The digest of a program is no secret: a plain comparison is right.
	return strcmp(text, checksum) == 0 ? 0 : 1;
}

// Appends all that can be read now and keeps the text terminated. Returns 1 if anything came, 0 if
// nothing did, and -1 when a piece does not fit.
int file_exec_read(int fd, char *buffer, size_t *remaining, size_t *used)
{
	int got = 0;
	char piece[4096];
	for (;;) {
		const ssize_t n = read(fd, piece, sizeof piece);
		if (n < 0 && errno == EINTR)
			continue;
		// An empty pipe (EAGAIN), end of file and a read error all end the pass alike; the
		// program's end is learnt from waitpid, not from here.
		if (n <= 0)
			return got;
		// One byte stays free for the terminator: a piece of 100 bytes does not fit when 100
		// remain.
		if (static_cast<size_t>(n) + 1 > *remaining)
			return -1;
		memcpy(buffer + *used, piece, static_cast<size_t>(n));
		*used += static_cast<size_t>(n);
		*remaining -= static_cast<size_t>(n);
		buffer[*used] = '\0';
		got = 1;
	}
}

// Kills before waiting, as waitpid would otherwise block for as long as the program runs; the wait
// leaves no zombie behind. The pid must not have been reaped yet, or the number could belong to
// another process.
void file_exec_fail(int out_fd, int err_fd, int prog_fd, pid_t pid)
{
	CloseIf(out_fd);
	CloseIf(err_fd);
	CloseIf(prog_fd);
	(void)kill(pid, SIGKILL);
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
		;
}

// Returns 0 with *out set, or 1. It takes over fd and closes it on every path. *respcode is
// written only after a normal exit: when a signal ends the program, the caller's value stays and
// the output is still returned.
int file_exec(ZRT_CTX ctx, int fd, char *const *args, const char **out, double timeout,
	      unsigned outstd, unsigned errstd, int32_t *respcode)
{
	int out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
	if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) {
		const int err = errno;
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: Cant pipe %d %s", err, strerror(err));
		for (int p : {out_p[0], out_p[1], err_p[0], err_p[1], fd})
			CloseIf(p);
		return 1;
	}
	const bool script = IsScript(fd);
	struct rlimit nofile {};
	// Bounds the last-resort closing loop in Child; a larger or unlimited setting is cut to 65536.
	const int max_fd = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 65536
			       ? static_cast<int>(nofile.rlim_cur)
			       : 65536;
	// No handler of the host may run in the child before it has reset them all.
	sigset_t all, old;
	sigfillset(&all);
	ZAS_syscall_ok(pthread_sigmask(SIG_SETMASK, &all, &old));
	const pid_t pid = fork();
	if (pid == 0)
		Child(fd, script, args, out_p[1], err_p[1], outstd, errstd, max_fd);
	// Saved before the mask call and the logging can change it.
	const int fork_err = errno;
	ZAS_syscall_ok(pthread_sigmask(SIG_SETMASK, &old, nullptr));
	if (pid < 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: Cant fork %d %s", fork_err,
			 strerror(fork_err));
		for (int p : {out_p[0], out_p[1], err_p[0], err_p[1], fd})
			CloseIf(p);
		return 1;
	}
	const double start = ZTIM_real();
	(void)close(out_p[1]);
	(void)close(err_p[1]);
	// Without blocking, one thread can serve two pipes, and the last drain ends even if a process
	// started by the program still holds a write end.
	int err = file_update_fd(out_p[0]);
	if (err == 0)
		err = file_update_fd(err_p[0]);
	if (err != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s", strerror(err));
		file_exec_fail(out_p[0], err_p[0], fd, pid);
		return 1;
	}
	// Takes all free workspace as the output buffer, so whatever else is needed from it, such as
	// the argument copies, has to be allocated before this point.
	const unsigned room = WS_ReserveAll(ctx->ws);
	if (room == 0) {
		ZRT_fail(ctx, "Error: Out of workspace");
		WS_Release(ctx->ws, 0);
		file_exec_fail(out_p[0], err_p[0], fd, pid);
		return 1;
	}
	char *buffer = static_cast<char *>(WS_Front(ctx->ws));
	size_t remaining = room, used = 0;
	buffer[0] = '\0';

	// Both streams go into one buffer, standard output first in each pass, so their lines may not
	// stand in the order they were written.
	auto drain = [&]() -> int {
		int got = 0;
		for (auto [want, rfd] :
		     {std::pair{outstd, out_p[0]}, std::pair{errstd, err_p[0]}}) {
			if (!want)
				continue;
			const int r = file_exec_read(rfd, buffer, &remaining, &used);
			if (r < 0)
				return -1;
			got |= r;
		}
		return got;
	};

	int status = 0;
	pid_t waited_for;
	for (double waited = 0;;) {
		// Asked before the clock is read, so a program that has already ended counts as finished
		// even past its timeout. A timeout of 0 sets no limit.
		waited_for = waitpid(pid, &status, WNOHANG);
		if (waited_for != 0)
			break;
		const double elapsed = ZTIM_real() - start;
		if (timeout != 0 && elapsed >= timeout) {
			file_log(ctx->zsl, SLT_ZCL_Log, "Error: Script timed out after %fs",
				 elapsed);
			WS_Release(ctx->ws, 0);
			file_exec_fail(out_p[0], err_p[0], fd, pid);
			return 1;
		}
		// Emptying the pipes while the program runs keeps it from blocking on a full one.
		const int got = drain();
		if (got < 0) {
			ZRT_fail(ctx, "Error: Out of workspace");
			WS_Release(ctx->ws, 0);
			file_exec_fail(out_p[0], err_p[0], fd, pid);
			return 1;
		}
		// The pause grows with the silence: 1 ms at first, then about a tenth of the time waited
		// (0.256 s gives 25 / 1000 = 0.025 s), and 0.1 s once past a second. Any output sets it
		// back to 1 ms.
		double pause;
		if (got) {
			waited = 0.001;
			pause = 0.001;
		} else if (waited > 1) {
			pause = 0.1;
		} else if (waited < 0.02) {
			pause = 0.001;
		} else {
			pause = std::floor(waited * 100) / 1000;
		}
		waited += pause;
		ZTIM_sleep(pause);
	}
	(void)close(fd);
	file_log(ctx->zsl, SLT_ZCL_Log, "Script took: %fs", ZTIM_real() - start);
	if (waited_for == pid && WIFEXITED(status))
		*respcode = WEXITSTATUS(status);
	// waitpid failed, for instance because the host ignores SIGCHLD and the kernel has already
	// reaped the child, so there is nothing left to kill or wait for.
	if (waited_for != pid) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: Script failed");
		WS_Release(ctx->ws, 0);
		(void)close(out_p[0]);
		(void)close(err_p[0]);
		return 1;
	}
	// Fetches what the program wrote between the last pass and its end.
	const int last = drain();
	(void)close(out_p[0]);
	(void)close(err_p[0]);
	if (last < 0 || remaining < 1) {
		WS_Release(ctx->ws, 0);
		ZRT_fail(ctx, "Error: Out of workspace");
		return 1;
	}
	buffer[used] = '\0';
	// Keeps the text and its terminator, 4 bytes for "ok" and a newline, and gives back the rest.
	// A program that prints nothing yields an empty string, not null.
	WS_Release(ctx->ws, static_cast<unsigned>(used + 1));
	*out = buffer;
	return 0;
}

// Returns def on every failure. A path that cannot be resolved, examined or opened is only logged,
// while a refusal by allow_exec, the rules or the checksum also fails the task.
ZCL_STRING zmod_init_exec(ZRT_CTX ctx, struct zmod_file_init *obj, struct zmod_priv *priv,
			  ZCL_STRING path, ZCL_STRANDS arguments, ZCL_STRING checksum,
			  ZCL_DURATION timeout, ZCL_BOOL output_stdout, ZCL_BOOL output_stderr,
			  ZCL_STRING def)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	ZAS_check_nonzero(priv);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.exec(%s)", file_text_or_null(path));
	if (!cache_param->allow_exec) {
		ZRT_fail(ctx, "Error: Cannot use .exec() with allow_exec disabled");
		return def;
	}
	// The slot is allocated once, and later calls with the same priv reuse it.
	if (priv->priv == nullptr) {
		priv->priv = WS_Alloc(ctx->ws, sizeof(int32_t));
		if (priv->priv == nullptr) {
			ZRT_fail(ctx, "Error: Out of workspace");
			return def;
		}
		priv->len = sizeof(int32_t);
	}
	// Reset ahead of the remaining checks, so a call that fails leaves -1 and not the code of an
	// earlier run.
	auto *code = static_cast<int32_t *>(priv->priv);
	*code = -1;
	// No number is no limit either: taken as none, a hanging program would hold the task.
	if (!(timeout >= 0)) {
		ZRT_fail(ctx, "Error: Timeout should be greater than or equal to 0");
		return def;
	}
	// Programs live anywhere the rules allow: the root does not apply to them.
	char buf[FILE_PATH_BUF];
	const int err = file_normalize_path(nullptr, path, buf, obj->disable_symlinks);
	if (err != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", file_text_or_null(path),
			 strerror(err));
		return def;
	}
	if (!file_pass_acl(obj->acl, buf, "x")) {
		ZRT_fail(ctx, "Error: File blacklisted: %s", buf);
		return def;
	}
	struct stat st;
	// The type is checked before the open, which has no O_NONBLOCK and would wait on a FIFO for a
	// writer.
	if (stat(buf, &st) != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(errno));
		return def;
	}
	if (!S_ISREG(st.st_mode)) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(EISDIR));
		return def;
	}
	int fd = open(buf, O_RDONLY | O_CLOEXEC | (obj->disable_symlinks ? O_NOFOLLOW : 0));
	// Kept above the standard descriptors, which the child rebinds.
	if (fd >= 0 && fd <= 2) {
		const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
		(void)close(fd);
		fd = high;
	}
	if (fd < 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(errno));
		return def;
	}
	if (checksum != nullptr) {
		file_log(ctx->zsl, SLT_ZCL_Log, "file.exec(): checksum %s", checksum);
		// The digest is taken through the descriptor that will be executed, so renaming another
		// file over the path afterwards changes nothing. The length has to be 64 digits.
		if (strlen(checksum) != 2 * ZSHA256_LEN || file_check_sum(fd, checksum) != 0) {
			(void)close(fd);
			ZRT_fail(ctx, "Error: Failed checksum");
			return def;
		}
	}
	// Null and empty arguments are dropped here and again when copying; the two tests must agree,
	// as this count sizes the array. Two arguments take 4 slots: the path, both texts and the
	// closing null.
	int count = 0;
	if (arguments != nullptr)
		for (int i = 0; i < arguments->n; i++)
			if (arguments->p[i] != nullptr && arguments->p[i][0] != '\0')
				count++;
	char *single[2] = {buf, nullptr};
	char **argv = single;
	if (count > 0) {
		argv = static_cast<char **>(
		    WS_Alloc(ctx->ws, static_cast<unsigned>((count + 2) * sizeof(char *))));
		bool ok = argv != nullptr;
		int n = 0;
		if (ok)
			argv[n++] = buf;
		for (int i = 0; ok && i < arguments->n; i++) {
			const char *a = arguments->p[i];
			if (a == nullptr || a[0] == '\0')
				continue;
			file_log(ctx->zsl, SLT_ZCL_Log, "file.exec(): arg %s", a);
			argv[n] = static_cast<char *>(WS_Copy(ctx->ws, a, -1));
			ok = argv[n++] != nullptr;
		}
		if (!ok) {
			(void)close(fd);
			ZRT_fail(ctx, "Error: Out of workspace");
			return def;
		}
		argv[n] = nullptr;
	}
	const char *out = nullptr;
	if (file_exec(ctx, fd, argv, &out, timeout, output_stdout, output_stderr, code) != 0)
		return def;
	return out;
}

// A result of -1 means that the last call got no exit code, because it failed early or a signal
// ended the program; with no call at all the task fails as well.
ZCL_INT zmod_init_exec_get_errorcode(ZRT_CTX ctx, struct zmod_file_init *obj,
				     struct zmod_priv *priv)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	ZAS_check_nonzero(priv);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.exec_get_errorcode()");
	if (priv->priv == nullptr) {
		ZRT_fail(ctx, "Error: .exec() has not been called");
		return -1;
	}
	return *static_cast<const int32_t *>(priv->priv);
}

// Splits at white space, except inside quotes, and an element keeps its quotes: 'a b' c gives 'a
// b' and c. Null or empty text returns null, while text of white space alone returns a list with n
// at 0.
ZCL_STRANDS zmod_split_args(ZRT_CTX ctx, ZCL_STRING str)
{
	file_log(ctx->zsl, SLT_ZCL_Log, "file.split_args()");
	if (str == nullptr || str[0] == '\0')
		return nullptr;
	const size_t len = strlen(str);
	// The loop writes terminators between the elements, so it works on a copy and leaves str
	// alone.
	auto *copy = static_cast<char *>(WS_Copy(ctx->ws, str, -1));
	auto *rec = copy != nullptr
			? static_cast<struct strands *>(WS_Alloc(ctx->ws, sizeof(struct strands)))
			: nullptr;
	if (rec == nullptr) {
		ZRT_fail(ctx, "Error: Out of workspace");
		return nullptr;
	}
	// No text has more elements than half its length: one pointer per byte is room.
	const size_t need = len * sizeof(char *);
	const unsigned room = WS_ReserveAll(ctx->ws);
	if (room < need) {
		ZRT_fail(ctx, "Error: Out of workspace");
		WS_Release(ctx->ws, 0);
		return nullptr;
	}
	auto **p = static_cast<const char **>(WS_Front(ctx->ws));
	int n = 0;
	for (char *s = copy;;) {
		while (IsSpace(*s))
			s++;
		if (*s == '\0')
			break;
		char *e;
		if (*s == '\'' || *s == '"') {
			const char q = *s;
			// A quote closes only before white space or the end, so the apostrophe inside 'it's'
			// does not end the element.
			for (e = s + 1; *e != '\0'; e++)
				if (*e == q && (e[1] == '\0' || IsSpace(e[1])))
					break;
			if (*e == '\0') {
				ZRT_fail(ctx, "Error: unterminated quote: %c", q);
				WS_Release(ctx->ws, 0);
				return nullptr;
			}
			e++;  // past the closing quote
		} else {
			for (e = s; *e != '\0' && !IsSpace(*e); e++)
				;
		}
		p[n++] = s;
		if (*e == '\0')
			break;
		*e = '\0';
		s = e + 1;
	}
	WS_Release(ctx->ws, static_cast<unsigned>(need));
	rec->n = n;
	rec->p = p;
	return rec;
}
