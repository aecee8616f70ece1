// The path access list: deny rules, then allow rules, each an fnmatch pattern without
// flags ('*' crosses '/') with the letters it covers.
#include <fnmatch.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

void HeadInit(struct file_acl_head *h)
{
	h->first = nullptr;
	h->last = &h->first;
}

size_t FreeList(struct file_acl_head *h)
{
	size_t n = 0;
	while (h->first != nullptr) {
		struct file_acl_entry *e = h->first;
		ZAS_check_obj(e, FILE_ACL_ENTRY_MAGIC);
		h->first = e->next;
		free(e->path);
		e->magic = 0;
		free(e);
		n++;
	}
	h->last = &h->first;
	return n;
}

int FirstMatch(const struct file_acl_head *h, const char *path, const char *perm)
{
	for (const struct file_acl_entry *e = h->first; e != nullptr; e = e->next)
		if (acl_match(e, path, perm))
			return 1;
	return 0;
}

// How many leading components of `root` survive resolving `path` below it: the path's
// ".." components can climb above its start and take root components away.
size_t RootComponentsKept(const char *root, const char *path)
{
	const char *s;
	size_t len, root_comps = 0;
	for (const char *p = root; file_next_component(&p, &s, &len) != FILE_COMP_END;)
		root_comps++;
	long depth = 0, lowest = 0;
	const char *p = path;
	for (enum file_component c; (c = file_next_component(&p, &s, &len)) != FILE_COMP_END;) {
		if (c == FILE_COMP_DOT)
			continue;
		if (c == FILE_COMP_DOTDOT) {
			// Above the root's own top ".." is dropped, so it cannot go below -root_comps.
			if (depth > -static_cast<long>(root_comps))
				depth--;
		} else {
			depth++;
		}
		if (depth < lowest)
			lowest = depth;
	}
	return root_comps - static_cast<size_t>(-lowest);
}

// fnmatch without flags. The usual entry, a directory followed by one '*' (the default
// entry is the root's), matches exactly the paths that start with that text: checked
// directly, since it is asked on every file served. In a multibyte locale fnmatch
// reads characters rather than bytes, so there it is always asked.
bool PatternMatches(const struct file_acl_entry *entry, const char *path)
{
	const char *pat = entry->path;
	const size_t len = entry->path_len;
	if (len > 0 && pat[len - 1] == '*' && MB_CUR_MAX == 1) {
		const size_t prefix = len - 1;
		if (strcspn(pat, "*?[\\") == prefix)
			return strncmp(path, pat, prefix) == 0;
	}
	return fnmatch(pat, path, 0) == 0;
}

}  // namespace

struct file_acl *file_acl_init(void)
{
	auto *acl = static_cast<struct file_acl *>(calloc(1, sizeof(struct file_acl)));
	ZAS_check_nonzero(acl);
	acl->magic = FILE_ACL_MAGIC;
	HeadInit(&acl->white);
	HeadInit(&acl->black);
	return acl;
}

void file_add_acl(struct file_acl *acl, enum file_acl_list list, const char *path, const char *perm)
{
	ZAS_check_obj(acl, FILE_ACL_MAGIC);
	ZAS_check_nonzero(path);
	ZAS_check_nonzero(perm);
	ZAS_assert_text(strlen(perm) <= sizeof(file_acl_entry::perm), "at most three letters");
	auto *e = static_cast<struct file_acl_entry *>(calloc(1, sizeof(struct file_acl_entry)));
	ZAS_check_nonzero(e);
	e->magic = FILE_ACL_ENTRY_MAGIC;
	e->path = strdup(path);
	ZAS_check_nonzero(e->path);
	e->path_len = strlen(path);
	memcpy(e->perm, perm, strlen(perm));  // the zeroed rest ends a shorter one
	struct file_acl_head *h = list == FILE_WHITE ? &acl->white : &acl->black;
	*h->last = e;
	h->last = &e->next;
	if (list == FILE_WHITE)
		acl->wlen++;
	else
		acl->blen++;
}

int acl_match(const struct file_acl_entry *entry, const char *path, const char *perm)
{
	ZAS_check_obj(entry, FILE_ACL_ENTRY_MAGIC);
	if (!PatternMatches(entry, path))
		return 0;
	const size_t held = strnlen(entry->perm, sizeof entry->perm);
	for (const char *p = perm; *p != '\0'; p++)
		if (memchr(entry->perm, *p, held) != nullptr)
			return 1;
	return 0;
}

int file_pass_acl(const struct file_acl *acl, const char *path, const char *perm)
{
	ZAS_check_obj(acl, FILE_ACL_MAGIC);
	if (FirstMatch(&acl->black, path, perm))
		return 0;
	return FirstMatch(&acl->white, path, perm);
}

void file_acl_free(struct file_acl *acl)
{
	ZAS_check_obj(acl, FILE_ACL_MAGIC);
	acl->wlen -= FreeList(&acl->white);
	acl->blen -= FreeList(&acl->black);
	ZAS_assert_text(acl->wlen == 0 && acl->blen == 0, "every entry counted");
	ZAS_assert_text(acl->white.first == nullptr && acl->black.first == nullptr,
			"both lists empty");
	acl->magic = 0;
	free(acl);
}

char *file_acl_pattern(const char *root, const char *path, const char *resolved)
{
	// The resolved text starts with the kept root components; only those are the
	// operator's directory rather than a pattern, and a root such as /srv/w[1] must
	// match itself and nothing beside it. Without a root a relative rule was put below
	// the working directory, which is no pattern either.
	char cwd[FILE_PATH_BUF];
	if (root == nullptr && path != nullptr && path[0] != '/' &&
	    getcwd(cwd, sizeof cwd) != nullptr && cwd[0] == '/')
		root = cwd;
	size_t root_part = 0;
	if (root != nullptr) {
		size_t kept = RootComponentsKept(root, path);
		for (const char *p = resolved; kept > 0 && *p != '\0'; kept--) {
			p++;  // the '/' before the component
			while (*p != '\0' && *p != '/')
				p++;
			root_part = static_cast<size_t>(p - resolved);
		}
	}
	size_t escapes = 0;
	for (size_t i = 0; i < root_part; i++)
		escapes += strchr("*?[\\", resolved[i]) != nullptr ? 1 : 0;
	const size_t len = strlen(resolved);
	auto *out = static_cast<char *>(malloc(len + escapes + 1));
	if (out == nullptr)
		return nullptr;
	size_t n = 0;
	for (size_t i = 0; i < root_part; i++) {
		if (strchr("*?[\\", resolved[i]) != nullptr)
			out[n++] = '\\';
		out[n++] = resolved[i];
	}
	memcpy(out + n, resolved + root_part, len - root_part + 1);
	return out;
}
