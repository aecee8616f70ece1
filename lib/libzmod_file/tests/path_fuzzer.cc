// URLs from outside through the backend's decision: decode, resolve below the root, ask
// the rules. Whatever the URL, a resolved path is absolute, free of "." and ".."
// components, within the length bound and stable when resolved again; ".." may climb
// above the root, yet nothing the rules refuse is let through to be opened: anything
// let through matched an allow rule and no deny rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

struct Fixture {
	std::string root;
	struct zmod_file_init obj {};
	Fixture()
	{
		char tmpl[] = "/tmp/file_path_fuzz.XXXXXX";
		ZAS_assert(mkdtemp(tmpl) != nullptr);
		root = std::string(tmpl) + "/w[1]";
		ZAS_assert(mkdir(root.c_str(), 0755) == 0);
		ZAS_assert(mkdir((root + "/sub").c_str(), 0755) == 0);
		ZAS_assert(mkdir((root + "/secret").c_str(), 0755) == 0);
		ZAS_assert(symlink("sub", (root + "/link").c_str()) == 0);
		obj.magic = ZMOD_FILE_INIT_MAGIC;
		obj.root = strdup(root.c_str());
		obj.acl = file_acl_init();
		std::string all = root + "/*";
		char *p = file_acl_pattern(obj.root, "", all.c_str());
		file_add_acl(obj.acl, FILE_WHITE, p, "r");
		free(p);
		std::string secret = root + "/secret/*";
		p = file_acl_pattern(obj.root, "secret/", secret.c_str());
		file_add_acl(obj.acl, FILE_BLACK, p, "rwx");
		free(p);
	}
};

bool Clean(const char *path)
{
	if (path[0] != '/' || strlen(path) > FILE_PATH_MAX)
		return false;
	if (strstr(path, "//") != nullptr)
		return false;
	const char *p = path, *s;
	size_t len;
	for (enum file_component c; (c = file_next_component(&p, &s, &len)) != FILE_COMP_END;)
		if (c != FILE_COMP_NAME)
			return false;
	return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static Fixture fx;
	if (size == 0 || size > 3 * FILE_PATH_BUF)
		return 0;
	fx.obj.disable_symlinks = data[0] & 1;
	const std::string url(reinterpret_cast<const char *>(data) + 1, size - 1);
	char decoded[FILE_PATH_BUF];
	if (fbe_decode_url(url.c_str(), decoded) != 0)
		return 0;
	ZAS_assert(strlen(decoded) <= FILE_PATH_MAX);

	char resolved[FILE_PATH_BUF];
	const int err = file_normalize_path(fx.obj.root, decoded, resolved, 0);
	const std::string below = fx.root + "/";
	if (err == 0) {
		ZAS_assert(Clean(resolved));
		char again[FILE_PATH_BUF];
		ZAS_assert(file_normalize_path(nullptr, resolved, again, 0) == 0);
		ZAS_assert(strcmp(again, resolved) == 0);
	} else {
		ZAS_assert(err == ENAMETOOLONG);
	}

	char path[FILE_PATH_BUF];
	const unsigned status = fbe_resolve(&fx.obj, decoded, path);
	if (status != 0)
		return 0;
	ZAS_assert(strcmp(path, resolved) == 0);
	ZAS_assert(file_pass_acl(fx.obj.acl, path, "r"));
	// The only allow rule is the root's own: what passed lies below it, outside "secret/".
	ZAS_assert(strncmp(path, below.c_str(), below.size()) == 0);
	ZAS_assert(strncmp(path, (below + "secret/").c_str(), below.size() + 7) != 0);
	return 0;
}
