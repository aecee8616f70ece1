// The object's file methods: reading into strings, blobs and the synthetic body,
// replacing files atomically, appending, deleting trees and inspecting files. Every path
// is resolved below the root with the object's link policy and judged by its rules
// before anything is touched.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

// Serialises locked appends across every object of the process.
pthread_mutex_t append_mtx = PTHREAD_MUTEX_INITIALIZER;

// A refusal by the rules while deleting; never an errno value.
constexpr int kDeleteRefused = 666;
// A parent directory missing while creating them was not asked for.
constexpr int kPathMissing = 665;

// 0 when `st` is of the asked type, else the errno value describing the mismatch.
int TypeMismatch(ZCL_ENUM type, const struct stat &st)
{
	if (type == zmod_enum_DIR)
		return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
	if (type == zmod_enum_BOTH)
		return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
	if (S_ISREG(st.st_mode))
		return 0;
	return S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR;
}

int WriteAll(int fd, const void *data, size_t len)
{
	const char *p = static_cast<const char *>(data);
	while (len > 0) {
		const ssize_t n = write(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n < 0 ? errno : EIO;
		p += n;
		len -= static_cast<size_t>(n);
	}
	return 0;
}

struct ReqBodyWrite {
	int fd;
	int err;
};

// The target of a write or append: resolved, allowed for "w", parents made as asked.
// Returns 1 to go on with `buf` holding the path, 0 for a refusal by the rules, -1 for
// any other failure (logged or the task failed).
int PrepareTarget(ZRT_CTX ctx, const struct zmod_file_init *obj, const char *file, char *buf,
		  unsigned create_path, long dir_mask)
{
	if (dir_mask > 7777) {
		ZRT_fail(ctx, "Error: Bad permission %ld", dir_mask);
		return -1;
	}
	const int err = file_normalize_path(obj->root, file, buf, obj->disable_symlinks);
	const bool missing = err == ENOENT || err == ENOTDIR;
	if (err != 0 && !missing) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", file_text_or_null(file),
			 strerror(err));
		return -1;
	}
	if (!file_pass_acl(obj->acl, buf, "w")) {
		ZRT_fail(ctx, "Error: File blacklisted: %s", buf);
		return 0;
	}
	struct stat st;
	bool make_parents = true;
	if (stat(buf, &st) == 0) {
		if (!S_ISREG(st.st_mode)) {
			file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(EISDIR));
			return -1;
		}
		make_parents = missing;
	} else if (errno == ENOTDIR) {
		if (!create_path) {
			file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", file_text_or_null(file),
				 strerror(ENOTDIR));
			return -1;
		}
	} else if (errno != ENOENT) {
		ZRT_fail(ctx, "Error: %s %s", file_text_or_null(file), strerror(errno));
		return -1;
	}
	if (make_parents) {
		const int r = file_create_path(buf, create_path, octal_to_decimal(dir_mask));
		if (r == kPathMissing) {
			file_log(ctx->zsl, SLT_ZCL_Log, "Error: Cannot create path");
			return -1;
		}
		if (r != 0) {
			file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(r));
			return -1;
		}
	}
	return 1;
}

// Opens the directory `name` below `parent` for the walk without following a link; an
// entry that is no directory (a link included) is removed itself. 0 or an errno value;
// `*dir` is the open directory, or nullptr when none was opened.
int OpenForDelete(int parent, const char *name, DIR **dir)
{
	*dir = nullptr;
	const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		if (errno != ENOTDIR && errno != ELOOP)
			return errno;
		return unlinkat(parent, name, 0) == 0 ? 0 : errno;
	}
	*dir = fdopendir(fd);
	if (*dir == nullptr) {
		const int err = errno;
		(void)close(fd);
		return err;
	}
	return 0;
}

// A directory of the walk being emptied: its stream, the length of its path in the
// path buffer and where its name starts there (below the first one).
struct DeleteLevel {
	DIR *dir;
	size_t len;
	size_t name_off;
};

// Removes the directory `name` below `parent` (the whole path is `path`, `len` bytes in a
// FILE_PATH_BUF buffer) and everything in it without following a link anywhere: every
// entry is examined with fstatat(AT_SYMLINK_NOFOLLOW) and removed relative to its
// directory, so a link is removed as a link and the rules, which see only the tree's
// text, cover everything removed. The open directories are kept on the heap, not in
// nested calls: a tree may be as deep as the longest path has components, far more than
// a worker's stack holds frames for.
int DeleteTree(const struct file_acl *acl, int parent, const char *name, char *path, size_t len,
	       int disable_symlinks)
{
	DIR *first;
	int result = OpenForDelete(parent, name, &first);
	if (first == nullptr)
		return result;
	std::vector<DeleteLevel> levels;
	levels.push_back({first, len, 0});
	while (!levels.empty()) {
		DIR *const d = levels.back().dir;
		const size_t dlen = levels.back().len;
		const bool slash = dlen > 0 && path[dlen - 1] == '/';
		DIR *sub = nullptr;
		size_t sub_len = 0;
		for (struct dirent *e;
		     result == 0 && sub == nullptr && (errno = 0, e = readdir(d)) != nullptr;) {
			if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
				continue;
			const size_t nlen = strlen(e->d_name);
			const size_t clen = dlen + (slash ? 0 : 1) + nlen;
			if (clen > FILE_PATH_MAX) {
				result = ENAMETOOLONG;
				break;
			}
			if (!slash)
				path[dlen] = '/';
			memcpy(path + clen - nlen, e->d_name, nlen + 1);
			struct stat st;
			if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
				result = errno;
			} else if (disable_symlinks && S_ISLNK(st.st_mode)) {
				result = ELOOP;
			} else if (!file_pass_acl(acl, path, "w")) {
				result = kDeleteRefused;
			} else if (S_ISDIR(st.st_mode)) {
				result = OpenForDelete(dirfd(d), e->d_name, &sub);
				if (sub != nullptr) {
					sub_len =
					    clen;  // the path stays on the entry while it is emptied
					continue;
				}
			} else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
				result = errno;
			}
			path[dlen] = '\0';
		}
		if (sub != nullptr) {
			levels.push_back({sub, sub_len, dlen + (slash ? 0 : 1)});
			continue;
		}
		if (result == 0 && errno != 0)
			result = errno;
		if (closedir(d) != 0 && result == 0)
			result = errno;
		// The path is this directory's own again; so is the name at its end.
		if (result == 0 && !file_pass_acl(acl, path, "w"))
			result = kDeleteRefused;
		if (result == 0) {
			const size_t n = levels.size();
			const int above = n == 1 ? parent : dirfd(levels[n - 2].dir);
			const char *own = n == 1 ? name : path + levels.back().name_off;
			if (unlinkat(above, own, AT_REMOVEDIR) != 0)
				result = errno;
		}
		levels.pop_back();
		if (!levels.empty())
			path[levels.back().len] = '\0';
	}
	return result;
}

}  // namespace

int octal_to_decimal(long value)
{
	if (value <= 0)
		return 0;
	int result = 0, weight = 1;
	for (; value > 0; value /= 10, weight *= 8)
		result += static_cast<int>(value % 10) * weight;
	return result;
}

int file_create_path(const char *path, int create_dir, int mode)
{
	char part[FILE_PATH_BUF];
	const size_t len = strlen(path);
	if (len > FILE_PATH_MAX)
		return ENAMETOOLONG;
	for (size_t i = 1; i < len; i++) {
		if (path[i] != '/')
			continue;
		memcpy(part, path, i);
		part[i] = '\0';
		struct stat st;
		if (stat(part, &st) == 0)
			continue;
		if (errno != ENOENT)
			return errno;
		if (!create_dir)
			return kPathMissing;
		// Another writer may make it first: what counts is that it exists.
		if (mkdir(part, static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
			return errno;
	}
	return 0;
}

int file_delete_path_r(const struct file_acl *acl, const char *path, int disable_symlinks)
{
	char buf[FILE_PATH_BUF];
	const size_t len = strlen(path);
	if (len > FILE_PATH_MAX)
		return ENAMETOOLONG;
	memcpy(buf, path, len + 1);
	// A trailing '/' would make the kernel follow a final link out of the tree: the
	// entry itself is opened and removed by its name without it, while the rules still
	// judge the path as it was given.
	char name[FILE_PATH_BUF];
	memcpy(name, path, len + 1);
	for (size_t n = len; n > 1 && name[n - 1] == '/'; n--)
		name[n - 1] = '\0';
	return DeleteTree(acl, AT_FDCWD, name, buf, len, disable_symlinks);
}

int file_delete_path(const struct file_acl *acl, const char *path, unsigned recursive,
		     int disable_symlinks)
{
	if (recursive)
		return file_delete_path_r(acl, path, disable_symlinks);
	return unlink(path) == 0 ? 0 : errno;
}

int file_path_checks(ZRT_CTX ctx, const struct zmod_file_init *root, const char *path, char *buf,
		     const char *letters, struct stat *st)
{
	const int err = file_normalize_path(root->root, path, buf, root->disable_symlinks);
	if (err != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", file_text_or_null(path),
			 strerror(err));
		return 1;
	}
	if (!file_pass_acl(root->acl, buf, letters)) {
		ZRT_fail(ctx, "Error: File blacklisted: %s", buf);
		return 1;
	}
	if (stat(buf, st) != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(errno));
		return 1;
	}
	return 0;
}

const char *file_read_util(ZRT_CTX ctx, const struct zmod_file_init *root, const char *file,
			   const char *def)
{
	char buf[FILE_PATH_BUF];
	struct stat st;
	if (file_path_checks(ctx, root, file, buf, "r", &st) != 0)
		return def;
	if (!S_ISREG(st.st_mode)) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(EISDIR));
		return def;
	}
	const int fd = open(buf, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		ZRT_fail(ctx, "Error: %s %s", buf, strerror(errno));
		return def;
	}
	const off_t size = lseek(fd, 0, SEEK_END);
	const unsigned room = WS_ReserveAll(ctx->ws);
	if (room == 0 || size < 0 || static_cast<uint64_t>(size) >= room) {
		ZRT_fail(ctx, "Error: Out of workspace");
		WS_Release(ctx->ws, 0);
		(void)close(fd);
		return def;
	}
	char *text = static_cast<char *>(WS_Front(ctx->ws));
	size_t count = 0;
	bool at_end = false, failed = lseek(fd, 0, SEEK_SET) != 0;
	while (!failed) {
		char probe;
		const size_t want = room - 1 - count;
		// With the buffer full, one more byte tells whether the file ended there.
		const ssize_t n = want > 0 ? read(fd, text + count, want) : read(fd, &probe, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || (want == 0 && n > 0))
			failed = true;
		else if (n == 0)
			at_end = true;
		else
			count += static_cast<size_t>(n);
		if (at_end)
			break;
	}
	text[count] = '\0';
	(void)close(fd);
	if (failed || !at_end || count != static_cast<size_t>(size)) {
		ZRT_fail(ctx, "Error: reading %s", buf);
		WS_Release(ctx->ws, 0);
		return def;
	}
	WS_Release(ctx->ws, static_cast<unsigned>(count + 1));
	return text;
}

int get_req_body_cb(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len)
{
	(void)flush;
	(void)last;
	auto *w = static_cast<struct ReqBodyWrite *>(priv);
	if (len <= 0)
		return 0;
	w->err = WriteAll(w->fd, ptr, static_cast<size_t>(len));
	return w->err != 0 ? 1 : 0;
}

ZCL_INT file_write_util(ZRT_CTX ctx, const struct zmod_file_init *root, const char *file,
			const void *data, size_t len, unsigned create_path, long dir_mask,
			unsigned req_body)
{
	char buf[FILE_PATH_BUF];
	const int ready = PrepareTarget(ctx, root, file, buf, create_path, dir_mask);
	if (ready <= 0)
		return ready;
	const size_t plen = strlen(buf);
	if (plen + 7 > FILE_PATH_MAX) {
		ZRT_fail(ctx, "Error: %s %s", buf, strerror(ENAMETOOLONG));
		return -1;
	}
	char tmp[FILE_PATH_BUF];
	memcpy(tmp, buf, plen);
	memcpy(tmp + plen, ".XXXXXX", 8);
	const int fd = mkostemp(tmp, O_CLOEXEC);
	if (fd < 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", tmp, strerror(errno));
		return -1;
	}
	ZCL_INT result = -1;
	bool ok = true;
	if (req_body) {
		struct ReqBodyWrite w = {fd, 0};
		if (ZRB_Iterate(ctx->req, get_req_body_cb, &w) < 0) {
			if (w.err != 0)
				file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", tmp,
					 strerror(w.err));
			else
				file_log(ctx->zsl, SLT_ZCL_Log, "Error: failed to read req.body");
			ok = false;
		} else {
			result = static_cast<ZCL_INT>(ctx->req->acct.req_bodybytes);
		}
	} else {
		const int err = WriteAll(fd, data, len);
		if (err != 0) {
			file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", tmp, strerror(err));
			ok = false;
		}
		result = static_cast<ZCL_INT>(len);
	}
	if (ok && fsync(fd) != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", tmp, strerror(errno));
		ok = false;
	}
	if (close(fd) != 0 && ok) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", tmp, strerror(errno));
		ok = false;
	}
	if (!ok) {
		(void)unlink(tmp);
		return -1;
	}
	if (rename(tmp, buf) != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(errno));
		(void)unlink(tmp);
		return -1;
	}
	return result;
}

ZCL_STRING zmod_init_read(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file, ZCL_STRING def)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.read(%s)", file_text_or_null(file));
	return file_read_util(ctx, obj, file, def);
}

ZCL_BLOB zmod_init_read_blob(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file,
			     ZCL_STRING def)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.read_blob(%s)", file_text_or_null(file));
	auto *blob = static_cast<struct zmod_priv *>(WS_Alloc(ctx->ws, sizeof(struct zmod_priv)));
	if (blob == nullptr) {
		ZRT_fail(ctx, "file.Error: Out of workspace");
		return nullptr;
	}
	const char *text = file_read_util(ctx, obj, file, def);
	blob->priv = const_cast<char *>(text);
	blob->len = text != nullptr ? static_cast<long>(strlen(text)) : 0;
	blob->free = nullptr;
	return blob;
}

ZCL_VOID zmod_init_read_into_synth(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file,
				   ZCL_STRING def)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.read_into_synth(%s)", file_text_or_null(file));
	if (ctx->method != ZCL_MET_SYNTH && ctx->method != ZCL_MET_BACKEND_ERROR) {
		ZRT_fail(ctx, "Error: Can only be called in zcl_synth or zcl_backend_error");
		return;
	}
	auto *body = static_cast<zsb *>(ctx->specific);
	ZAS_check_obj(body, ZSB_MAGIC);
	if (def == nullptr)
		def = "";
	char buf[FILE_PATH_BUF];
	struct stat st;
	if (file_path_checks(ctx, obj, file, buf, "r", &st) != 0) {
		(void)ZSB_cat(body, def);
		return;
	}
	if (!S_ISREG(st.st_mode)) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(EISDIR));
		(void)ZSB_cat(body, def);
		return;
	}
	const int fd = open(buf, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(errno));
		(void)ZSB_cat(body, def);
		return;
	}
	char chunk[4096];
	for (;;) {
		const ssize_t n = read(fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		(void)ZSB_bcat(body, chunk, n);
	}
	(void)close(fd);
}

ZCL_INT zmod_init_write(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file, ZCL_STRING str,
			ZCL_BOOL create_path, ZCL_INT dir_mask)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.write(%s)", file_text_or_null(file));
	return file_write_util(ctx, obj, file, str, str != nullptr ? strlen(str) : 0, create_path,
			       dir_mask, 0);
}

ZCL_INT zmod_init_write_blob(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file, ZCL_BLOB blb,
			     ZCL_BOOL create_path, ZCL_INT dir_mask)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.write_blob(%s)", file_text_or_null(file));
	if (blb == nullptr || blb->priv == nullptr || blb->len <= 0)
		return -1;
	return file_write_util(ctx, obj, file, blb->priv, static_cast<size_t>(blb->len),
			       create_path, dir_mask, 0);
}

ZCL_INT zmod_init_write_req_body(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file,
				 ZCL_BOOL create_path, ZCL_INT dir_mask)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.write_req_body(%s)", file_text_or_null(file));
	if (ctx->method != ZCL_MET_RECV) {
		ZRT_fail(ctx, "Error: Can only be called in zcl_recv");
		return -1;
	}
	if (ctx->req == nullptr || ctx->req->req_body_status != REQ_BODY_CACHED) {
		ZRT_fail(ctx, "Error: Unbuffered req body");
		return -1;
	}
	return file_write_util(ctx, obj, file, nullptr, 0, create_path, dir_mask, 1);
}

ZCL_INT zmod_init_append(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING file, ZCL_STRING str,
			 ZCL_BOOL create_path, ZCL_INT dir_mask, ZCL_BOOL lock)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.append(%s) %u", file_text_or_null(file), lock);
	if (dir_mask > 7777) {
		ZRT_fail(ctx, "Error: Bad permission %ld", dir_mask);
		return -1;
	}
	char buf[FILE_PATH_BUF];
	if (str == nullptr)
		str = "";
	if (lock)
		ZAS_syscall_ok(pthread_mutex_lock(&append_mtx));
	ZCL_INT result = -1;
	const int ready = PrepareTarget(ctx, obj, file, buf, create_path, dir_mask);
	if (ready <= 0) {
		result = ready;
	} else {
		const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC |
				  (obj->disable_symlinks ? O_NOFOLLOW : 0);
		const int fd = open(buf, flags, 0666);
		FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
		if (f == nullptr) {
			ZRT_fail(ctx, "Error: %s %s", buf, strerror(errno));
			if (fd >= 0)
				(void)close(fd);
		} else {
			const size_t len = strlen(str);
			const size_t n = fwrite(str, 1, len, f);
			result = n == len && !ferror(f) ? static_cast<ZCL_INT>(n) : -1;
			// The stream holds the text until it is closed: a failed flush is a failed
			// append too.
			if (fclose(f) != 0)
				result = -1;
			if (result < 0)
				file_log(ctx->zsl, SLT_ZCL_Log, "Error appending: %s", buf);
		}
	}
	if (lock)
		ZAS_syscall_ok(pthread_mutex_unlock(&append_mtx));
	return result;
}

ZCL_BOOL zmod_init_delete(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path,
			  ZCL_BOOL recursive)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.delete(%s)", file_text_or_null(path));
	char buf[FILE_PATH_BUF];
	struct stat st;
	if (file_path_checks(ctx, obj, path, buf, "w", &st) != 0)
		return 0;
	struct stat lst;
	const bool link = lstat(buf, &lst) == 0 && S_ISLNK(lst.st_mode);
	if (S_ISDIR(st.st_mode) && !recursive && !link) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: can't delete directory non recursively");
		return 0;
	}
	const int r = file_delete_path(obj->acl, buf, recursive, obj->disable_symlinks);
	if (r == 0)
		return 1;
	if (r == kDeleteRefused)
		ZRT_fail(ctx, "Error: File blacklisted: %s", buf);
	else
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(r));
	return 0;
}

ZCL_BOOL zmod_init_exists(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path, ZCL_STRING mode,
			  ZCL_ENUM type)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.exists(%s): %s %s", file_text_or_null(path),
		 file_text_or_null(type), file_text_or_null(mode));
	switch (verify_mode(mode, cache_param->allow_exec)) {
	case MODE_OK: break;
	case BAD_FORMAT:
		ZRT_fail(ctx, "Error: Mode can only be 3 characters consisting of r, w, or x");
		return 0;
	case NO_EXEC:
		file_log(ctx->zsl, SLT_ZCL_Log,
			 "Error: Can't access a file with exec privlages with allow_exec disabled");
		return 0;
	}
	char buf[FILE_PATH_BUF];
	const int err = file_normalize_path(obj->root, path, buf, obj->disable_symlinks);
	if (err != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: Error %s %s", file_text_or_null(path),
			 strerror(err));
		return 0;
	}
	if (!file_pass_acl(obj->acl, buf, mode)) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: File blacklisted: %s", buf);
		return 0;
	}
	struct stat st;
	if (stat(buf, &st) != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(errno));
		return 0;
	}
	const int mismatch = TypeMismatch(type, st);
	if (mismatch != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(mismatch));
		return 0;
	}
	return 1;
}

namespace {

enum class StatField { kSize, kAccess, kModify, kChange };

double Inspect(ZRT_CTX ctx, const struct zmod_file_init *obj, const char *name, ZCL_STRING path,
	       ZCL_ENUM type, StatField field)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.%s(%s): %s", name, file_text_or_null(path),
		 file_text_or_null(type));
	const double failed = field == StatField::kSize ? -1 : 0;
	char buf[FILE_PATH_BUF];
	struct stat st;
	if (file_path_checks(ctx, obj, path, buf, "r", &st) != 0)
		return failed;
	const int mismatch = TypeMismatch(type, st);
	if (mismatch != 0) {
		file_log(ctx->zsl, SLT_ZCL_Log, "Error: %s %s", buf, strerror(mismatch));
		return failed;
	}
	switch (field) {
	case StatField::kSize: return static_cast<double>(st.st_size);
	case StatField::kAccess: return static_cast<double>(st.st_atim.tv_sec);
	case StatField::kModify: return static_cast<double>(st.st_mtim.tv_sec);
	case StatField::kChange: return static_cast<double>(st.st_ctim.tv_sec);
	}
	return failed;
}

}  // namespace

ZCL_BYTES zmod_init_size(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path, ZCL_ENUM type)
{
	return Inspect(ctx, obj, "size", path, type, StatField::kSize);
}

ZCL_TIME zmod_init_lastaccess(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path,
			      ZCL_ENUM type)
{
	return Inspect(ctx, obj, "lastaccess", path, type, StatField::kAccess);
}

ZCL_TIME zmod_init_lastmodified(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path,
				ZCL_ENUM type)
{
	return Inspect(ctx, obj, "lastmodified", path, type, StatField::kModify);
}

ZCL_TIME zmod_init_laststatus(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path,
			      ZCL_ENUM type)
{
	return Inspect(ctx, obj, "laststatus", path, type, StatField::kChange);
}
