// The file object: its constructor and destructor, the access-rule methods and the
// module's logging.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

// Creates and frees the object that holds a root, its access rules, its MIME data and the director
// embedded in it. zmod_init__init fills a zeroed object and stores it in the slot as its last
// step; on a failure it frees the object and leaves the slot null. Rules added later go through
// file_acl_insert, which checks the mode, resolves the path and leaves it to AddRule to make the
// pattern. file_log is the shared way to the log.
const char *Text(const char *s)
{
	return s != nullptr ? s : "(null)";
}

void FreeObject(struct zmod_file_init *obj)
{
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	fbe_mime_cleanup(obj);
	if (obj->acl != nullptr)
		file_acl_free(obj->acl);
	free(obj->root);
	free(const_cast<char *>(obj->dir.zcl_name));
	obj->magic = 0;
	free(obj);
}

// Adds the rule for `resolved` (the rule path resolved below the object's root) with
// the root's own characters escaped; `path` is the rule text as given.
void AddRule(struct zmod_file_init *obj, enum file_acl_list list, const char *path,
	     const char *resolved, const char *mode)
{
	char *pattern = file_acl_pattern(obj->root, path, resolved);
	ZAS_check_nonzero(pattern);
	file_add_acl(obj->acl, list, pattern, mode);
	free(pattern);
}

}  // namespace

// A null zsl sends the record through ZSLv with id 0, so callers pass ctx->zsl without testing it.
void file_log(struct zsl_log *zsl, enum zsl_tag_e tag, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	if (zsl != nullptr)
		ZSLbv(zsl, tag, fmt, ap);
	else
		ZSLv(tag, 0, fmt, ap);
	va_end(ap);
}

// Takes one to three different letters in any order: "xr" passes, "rr" and "rwa" are BAD_FORMAT.
// The format is judged first, so NO_EXEC is returned only for a well-formed mode.
enum verify_mode_code verify_mode(const char *mode, unsigned can_exec)
{
	if (mode == nullptr || mode[0] == '\0' || strlen(mode) > 3)
		return BAD_FORMAT;
	bool seen[3] = {false, false, false};
	for (const char *p = mode; *p != '\0'; p++) {
		// The loop stops before the terminator, which strchr would otherwise find as part of
		// "rwx".
		const char *letter = strchr("rwx", *p);
		if (letter == nullptr)
			return BAD_FORMAT;
		const size_t i = static_cast<size_t>(letter - "rwx");
		if (seen[i])
			return BAD_FORMAT;
		seen[i] = true;
	}
	if (seen[2] && !can_exec)
		return NO_EXEC;
	return MODE_OK;
}

void file_acl_insert(ZRT_CTX ctx, struct zmod_file_init *root, const char *path, const char *mode,
		     enum file_acl_list list)
{
	ZAS_check_obj(root, ZMOD_FILE_INIT_MAGIC);
	// Any other method fails the task and adds nothing, so the rules stand once zcl_init is over.
	if (ctx->method != ZCL_MET_INIT) {
		ZRT_fail(ctx, "Error: Can only be called in zcl_init");
		return;
	}
	switch (verify_mode(mode, cache_param->allow_exec)) {
	case MODE_OK: break;
	case BAD_FORMAT:
		ZRT_fail(ctx, "Error: Mode can only be 3 characters consisting of r, w, or x");
		return;
	case NO_EXEC:
		ZRT_fail(ctx, "Error: Can't add a file with exec privlages to the ACL with "
			      "allow_exec disabled");
		return;
	}
	char buf[FILE_PATH_BUF];
	const int err = file_normalize_path(root->root, path, buf, 0);
	if (err != 0) {
		ZRT_fail(ctx, "Error: %s %s", Text(path), strerror(err));
		return;
	}
	size_t len = strlen(buf);
	if (buf[len - 1] == '/') {
		if (len >= FILE_PATH_MAX) {
			ZRT_fail(ctx, "Error: %s %s", buf, strerror(ENAMETOOLONG));
			return;
		}
		buf[len++] = '*';
		buf[len] = '\0';
	}
	AddRule(root, list, path, buf, mode);
}

ZCL_VOID zmod_init__init(ZRT_CTX ctx, struct zmod_file_init **slot, const char *zcl_name,
			 ZCL_STRING rootdir, ZCL_STRING mimedb, ZCL_BOOL disable_symlinks)
{
	ZAS_check_nonzero(slot);
	ZAS_assert_text(*slot == nullptr, "an empty object slot");
	ZAS_check_nonzero(zcl_name);
	file_log(ctx->zsl, SLT_ZCL_Log, "file.init()");

	auto *obj = static_cast<struct zmod_file_init *>(calloc(1, sizeof(struct zmod_file_init)));
	ZAS_check_nonzero(obj);
	obj->magic = ZMOD_FILE_INIT_MAGIC;
	obj->dir.zcl_name = strdup(zcl_name);
	ZAS_check_nonzero(obj->dir.zcl_name);
	obj->acl = file_acl_init();

	char buf[FILE_PATH_BUF];
	if (rootdir != nullptr) {
		const int err =
		    file_normalize_path(nullptr, rootdir, buf, disable_symlinks ? 1 : 0);
		if (err != 0) {
			ZRT_fail(ctx, "Error: Can't resolve path '%s': %s.", rootdir,
				 strerror(err));
			FreeObject(obj);
			return;
		}
		struct stat st;
		if (stat(buf, &st) != 0) {
			ZRT_fail(ctx, "Error: Can't stat '%s': %s.", buf, strerror(errno));
			FreeObject(obj);
			return;
		}
		if (!S_ISDIR(st.st_mode)) {
			ZRT_fail(ctx, "Error: %s %s", buf, strerror(ENOTDIR));
			FreeObject(obj);
			return;
		}
		obj->root = strdup(buf);
		ZAS_check_nonzero(obj->root);
	}

	obj->dir.magic = DIRECTOR_MAGIC;
	// Borrowed from root, so it is valid until FreeObject.
	obj->dir.name = obj->root != nullptr ? obj->root : "ZMOD_FILE_NULL";
	obj->dir.gethdrs = fbe_gethdrs;
	obj->dir.finish = fbe_finish;
	obj->dir.panic = fbe_panic;
	// The way back from the director to its object, used by fbe_gethdrs.
	obj->dir.priv = obj;
	obj->disable_symlinks = disable_symlinks ? 1 : 0;

	if (obj->root != nullptr) {
		size_t len = strlen(buf);
		if (buf[len - 1] != '/' && len < FILE_PATH_MAX)
			buf[len++] = '/';
		if (len >= FILE_PATH_MAX) {
			ZRT_fail(ctx, "Error: %s %s", obj->root, strerror(ENAMETOOLONG));
			FreeObject(obj);
			return;
		}
		buf[len++] = '*';
		buf[len] = '\0';
		AddRule(obj, FILE_WHITE, "", buf, "r");
	}
	if (mimedb != nullptr)
		fbe_mime_readdb(obj, mimedb);
	*slot = obj;
}

// Accepts a slot holding null, which is what a failed constructor leaves.
ZCL_VOID zmod_init__fini(struct zmod_file_init **slot)
{
	ZAS_check_nonzero(slot);
	struct zmod_file_init *obj = *slot;
	*slot = nullptr;
	if (obj != nullptr)
		FreeObject(obj);
}

ZCL_BACKEND zmod_init_backend(ZRT_CTX ctx, struct zmod_file_init *obj)
{
	(void)ctx;
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	// The director is part of the object, so the pointer is good only while the object lives.
	return &obj->dir;
}

ZCL_VOID zmod_init_allow(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path, ZCL_STRING mode)
{
	file_log(ctx->zsl, SLT_ZCL_Log, "file.allow(%s): %s", Text(path), Text(mode));
	file_acl_insert(ctx, obj, path, mode, FILE_WHITE);
}

ZCL_VOID zmod_init_deny(ZRT_CTX ctx, struct zmod_file_init *obj, ZCL_STRING path, ZCL_STRING mode)
{
	file_log(ctx->zsl, SLT_ZCL_Log, "file.deny(%s): %s", Text(path), Text(mode));
	file_acl_insert(ctx, obj, path, mode, FILE_BLACK);
}

ZCL_STRING zmod_arg(ZRT_CTX ctx, ZCL_STRING str)
{
	(void)ctx;
	return str;
}
