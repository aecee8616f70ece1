// The MIME map: extensions to types from a file in the mime.types format, kept in a
// red-black tree (the C library's tsearch) ordered by strcasecmp, so lookups ignore case.
#include <search.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "zeltrop/zas.h"

namespace {

// Parsing and lookup meet only in the tree at root->mimedb. Each line read from the file is cut up
// in place, and every extension that fits becomes a heap entry owning its own copy of the type. A
// lookup builds a key on the stack from the text after the last dot and searches with the same
// comparison, and cleanup frees the entries. This limit leaves one byte of the extension array for
// the terminator.
constexpr size_t kExtMax = sizeof(fbe_mimetype::ext) - 1;

int CompareExt(const void *a, const void *b)
{
	return strcasecmp(static_cast<const fbe_mimetype *>(a)->ext,
			  static_cast<const fbe_mimetype *>(b)->ext);
}

bool Blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void Add(struct zmod_file_init *root, const char *ext, size_t ext_len, const char *type)
{
	struct fbe_mimetype key {};
	memcpy(key.ext, ext, ext_len);
	key.ext[ext_len] = '\0';
	void *found = tfind(&key, &root->mimedb, CompareExt);
	if (found != nullptr) {
		// tfind returns a pointer to the node, whose first member is the stored entry pointer,
		// hence the double indirection. A repeated extension keeps its entry and takes the later
		// type.
		auto *e = *static_cast<fbe_mimetype **>(found);
		ZAS_check_obj(e, FBE_MIMETYPE_MAGIC);
		char *copy = strdup(type);
		ZAS_check_nonzero(copy);
		free(e->type);
		e->type = copy;
		return;
	}
	auto *e = static_cast<fbe_mimetype *>(calloc(1, sizeof(fbe_mimetype)));
	ZAS_check_nonzero(e);
	e->magic = FBE_MIMETYPE_MAGIC;
	memcpy(e->ext, key.ext, sizeof e->ext);
	e->type = strdup(type);
	ZAS_check_nonzero(e->type);
	ZAS_check_nonzero(tsearch(e, &root->mimedb, CompareExt));
}

// For "text/html html htm" this calls Add twice, for "html" and "htm", both with "text/html". A
// type with no extension after it adds nothing.
void ReadLine(struct zmod_file_init *root, char *line)
{
	char *p = line;
	while (Blank(*p))
		p++;
	if (*p == '\0' || *p == '#')
		return;
	char *type = p;
	while (*p != '\0' && !Blank(*p))
		p++;
	if (*p == '\0')
		return;
	*p++ = '\0';
	for (;;) {
		while (Blank(*p))
			p++;
		if (*p == '\0')
			return;
		const char *word = p;
		while (*p != '\0' && !Blank(*p))
			p++;
		const size_t len = static_cast<size_t>(p - word);
		// An extension over the limit is skipped alone, because Add copies into the fixed array
		// without checking the length.
		if (len <= kExtMax)
			Add(root, word, len, type);
	}
}

void FreeEntry(void *node)
{
	auto *e = static_cast<fbe_mimetype *>(node);
	ZAS_check_obj(e, FBE_MIMETYPE_MAGIC);
	free(e->type);
	e->magic = 0;
	free(e);
}

}  // namespace

void fbe_mime_readdb(struct zmod_file_init *root, const char *path)
{
	ZAS_check_obj(root, ZMOD_FILE_INIT_MAGIC);
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return;
	char *line = nullptr;
	size_t cap = 0;
	while (getline(&line, &cap, f) >= 0)
		ReadLine(root, line);
	free(line);
	fclose(f);
}

const char *fbe_mime_lookup(const struct zmod_file_init *root, const char *filename)
{
	ZAS_check_obj(root, ZMOD_FILE_INIT_MAGIC);
	const char *dot = strrchr(filename, '.');
	if (dot == nullptr)
		return nullptr;
	// "a.tar.gz" is looked up as "gz"; a name ending in a dot has no extension.
	const size_t len = strlen(dot + 1);
	if (len == 0 || len > kExtMax)
		return nullptr;
	struct fbe_mimetype key {};
	memcpy(key.ext, dot + 1, len + 1);
	void *found = tfind(&key, &root->mimedb, CompareExt);
	if (found == nullptr)
		return nullptr;
	const auto *e = *static_cast<fbe_mimetype *const *>(found);
	ZAS_check_obj(e, FBE_MIMETYPE_MAGIC);
	// The entry still owns this string, so it is valid only until cleanup or until a later read
	// replaces the type.
	return e->type;
}

void fbe_mime_cleanup(struct zmod_file_init *root)
{
	ZAS_check_obj(root, ZMOD_FILE_INIT_MAGIC);
	tdestroy(root->mimedb, FreeEntry);
	root->mimedb = nullptr;
}
