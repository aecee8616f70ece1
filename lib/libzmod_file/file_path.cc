// Path resolution: every path the module touches is made absolute, normalised as text and,
// when links are refused, checked component by component.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

// Normalises the absolute text `in` (starting with '/') into `out`, which has room for
// strlen(in) + 1 bytes: the result is never longer than the input.
void Normalise(const char *in, char *out)
{
	size_t n = 0;  // bytes of out, always starting with '/'
	out[n++] = '/';
	const char *p = in, *s;
	size_t len;
	for (enum file_component c; (c = file_next_component(&p, &s, &len)) != FILE_COMP_END;) {
		if (c == FILE_COMP_DOT)
			continue;
		if (c == FILE_COMP_DOTDOT) {
			// Back to the separator before the last kept component; "/" stays.
			while (n > 1 && out[n - 1] != '/')
				n--;
			if (n > 1)
				n--;
			continue;
		}
		if (n > 1)
			out[n++] = '/';
		memcpy(out + n, s, len);
		n += len;
	}
	const size_t in_len = static_cast<size_t>(p - in);
	if (in_len > 1 && in[in_len - 1] == '/' && n > 1)
		out[n++] = '/';
	out[n] = '\0';
}

int CheckStep(const char *path)
{
	struct stat st;
	errno = 0;
	if (lstat(path, &st) != 0)
		return errno != 0 ? errno : ENOENT;
	if (S_ISLNK(st.st_mode))
		return ELOOP;
	return 0;
}

// lstat of every leading part that ends before a '/', then of the whole path.
int CheckComponents(char *path)
{
	for (char *p = path + 1; *p != '\0'; p++) {
		if (*p != '/')
			continue;
		*p = '\0';
		const int err = CheckStep(path);
		*p = '/';
		if (err != 0)
			return err;
	}
	return CheckStep(path);
}

}  // namespace

int file_normalize_path(const char *prefix, const char *path, char *buf, int disable_symlinks)
{
	ZAS_check_nonzero(buf);
	buf[0] = '\0';
	if (path == nullptr)
		return EINVAL;
	char abs[FILE_PATH_BUF];
	const size_t path_len = strlen(path);
	if (prefix != nullptr) {
		const size_t prefix_len = strlen(prefix);
		if (path_len + prefix_len + 1 > FILE_PATH_MAX)
			return ENAMETOOLONG;
		memcpy(abs, prefix, prefix_len);
		abs[prefix_len] = '/';
		memcpy(abs + prefix_len + 1, path, path_len + 1);
	} else if (path[0] == '/') {
		if (path_len > FILE_PATH_MAX)
			return ENAMETOOLONG;
		memcpy(abs, path, path_len + 1);
	} else {
		if (getcwd(abs, sizeof abs) == nullptr)
			return errno == ERANGE ? ENAMETOOLONG : errno;
		const size_t cwd_len = strlen(abs);
		if (cwd_len + 1 + path_len > FILE_PATH_MAX)
			return ENAMETOOLONG;
		abs[cwd_len] = '/';
		memcpy(abs + cwd_len + 1, path, path_len + 1);
	}
	if (abs[0] != '/')
		return ENOENT;  // a working directory that is unreachable ("(unreachable)/...")
	Normalise(abs, buf);
	if (!disable_symlinks)
		return 0;
	memcpy(abs, buf, strlen(buf) + 1);
	return CheckComponents(abs);
}
