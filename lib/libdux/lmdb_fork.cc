// What a child process needs of the book databases after fork, and the list of their
// descriptors. See lmdb_mirror.h for the fields LMDB does not publish.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dux_int.h"
#include "lmdb_mirror.h"

const char *lmdb_mirror_problem(MDB_env *env)
{
	if (!DUX_LMDB_MIRRORED)
		return "libdux was built against an LMDB release whose environment layout it "
		       "does not know";
	int major = 0, minor = 0, patch = 0;
	(void)mdb_version(&major, &minor, &patch);
	if (MDB_VERINT(major, minor, patch) != DUX_LMDB_MIRROR_VERSION)
		return "the running LMDB is not the release libdux mirrors (0.9.24)";
	const auto *m = reinterpret_cast<const lmdb_env_mirror *>(env);
	int fd = -1;
	unsigned readers = 0;
	const char *path = nullptr;
	if (mdb_env_get_fd(env, &fd) != 0 || mdb_env_get_maxreaders(env, &readers) != 0 ||
	    mdb_env_get_path(env, &path) != 0)
		return "the LMDB environment is not open";
	if (m->me_fd != fd || m->me_maxreaders != readers || m->me_path != path ||
	    m->me_userctx != mdb_env_get_userctx(env))
		return "the LMDB environment record does not have the mirrored layout";
	return nullptr;
}

void lmdb_forked(MDB_env *mdb)
{
	const char *problem = lmdb_mirror_problem(mdb);
	if (problem != nullptr) {
		char text[256];
		(void)snprintf(text, sizeof text, "Cannot hand the database to the child: %s",
			       problem);
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, text, ZAS_WRONG);
	}
	auto *m = reinterpret_cast<lmdb_env_mirror *>(mdb);
	const pid_t self = getpid();
	if (m->me_pid != self) {
		m->me_pid = self;
		// Record locks are not inherited: the child must take its own liveness lock.
		m->me_live_reader = 0;
	}
	int dead = 0;
	if (mdb_reader_check(mdb, &dead) != 0)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "Failed to release stale writer lock.",
			 ZAS_WRONG);
}

namespace {

// For an LMDB release whose record is not mirrored: the other two descriptors found among
// the process's open descriptors by the identity of the files they hold. Without /proc
// they stay unknown.
void scan_fds(const char *dir, int fds[3])
{
	struct stat data = {}, lock = {};
	const bool have_data = fds[0] >= 0 && fstat(fds[0], &data) == 0;
	char path[4096];
	const int n = snprintf(path, sizeof path, "%s/lock.mdb", dir);
	ZAS_assert(n > 0 && (size_t)n < sizeof path);
	const bool have_lock = stat(path, &lock) == 0;
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return;
	const int own = dirfd(d);
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		char *end = nullptr;
		const long fd = strtol(e->d_name, &end, 10);
		if (end == e->d_name || *end != '\0' || fd == own || fd == fds[0])
			continue;
		struct stat st;
		if (fstat((int)fd, &st) != 0)
			continue;
		if (have_lock && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino &&
		    (fds[1] < 0 || fd < fds[1]))
			fds[1] = (int)fd;
		if (have_data && st.st_dev == data.st_dev && st.st_ino == data.st_ino &&
		    (fds[2] < 0 || fd < fds[2]))
			fds[2] = (int)fd;
	}
	ZAS_assert(closedir(d) == 0);
}

}  // namespace

void lmdb_fds(MDB_env *mdb, const char *dir, int fds[3])
{
	fds[0] = fds[1] = fds[2] = -1;
	if (mdb_env_get_fd(mdb, &fds[0]) != 0)
		fds[0] = -1;
	if (lmdb_mirror_problem(mdb) != nullptr) {
		scan_fds(dir, fds);
		return;
	}
	// LMDB keeps the lock-file and meta-page descriptors to itself; the mirrored record
	// holds them (-1 when closed).
	const auto *m = reinterpret_cast<const lmdb_env_mirror *>(mdb);
	fds[1] = m->me_lfd;
	fds[2] = m->me_mfd;
}
