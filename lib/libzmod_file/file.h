// The file module's records, shared by the object, the path resolver, the access rules,
// the MIME map and the file backend.
//
// An object is built on the command-line thread during zcl_init and read-only afterwards,
// so any number of fetches and tasks read its root, rules and MIME map without a lock.
// Every path passes file_normalize_path and then file_pass_acl before it is touched.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "host/host.h"
#include "zeltrop/zsb.h"
#include "zmod_file_if.h"

// The resolution buffer every caller passes; a resolved path has at most 4095 bytes.
constexpr size_t FILE_PATH_BUF = 4096;
constexpr size_t FILE_PATH_MAX = FILE_PATH_BUF - 1;

/* ---- access list ---- */

enum file_acl_list {
	FILE_WHITE = 0, /* allow rules */
	FILE_BLACK = 1, /* deny rules */
};

#define FILE_ACL_ENTRY_MAGIC 0xA1A3DD48
struct file_acl_entry {
	uint32_t magic;
	char *path; /* fnmatch pattern, no flags */
	size_t path_len;
	char perm[3];  /* one to three of r, w, x; no terminator when full */
	char perm_end; /* always 0: ends a three-letter perm */
	struct file_acl_entry *next;
};

struct file_acl_head {
	struct file_acl_entry *first;
	struct file_acl_entry **last;
};

#define FILE_ACL_MAGIC 0x998770D9
struct file_acl {
	uint32_t magic;
	struct file_acl_head white;
	size_t wlen;
	struct file_acl_head black;
	size_t blen;
};

// Resolves `path` below `prefix` (NULL: below the working directory, or as it is when
// absolute) into `buf` (FILE_PATH_BUF bytes): absolute, no "." or ".." components, single
// separators, a trailing '/' kept. With `disable_symlinks` every component is checked with
// lstat. Returns 0 or an errno value. Whatever it returns past the length checks, `buf`
// holds the normalised text, so a caller that goes on after ENOENT asks the rules about
// the real path.
int file_normalize_path(const char *prefix, const char *path, char *buf, int disable_symlinks);
// Path components: the texts between '/' characters, runs of '/' one separator.
enum file_component {
	FILE_COMP_END = 0,    // nothing but separators left
	FILE_COMP_NAME = 1,   // an ordinary name (dots inside it included)
	FILE_COMP_DOT = 2,    // "."
	FILE_COMP_DOTDOT = 3  // ".."
};
// Steps *p over the separators and the component after them; the component is
// [*start, *start + *len).
inline enum file_component file_next_component(const char **p, const char **start, size_t *len)
{
	const char *s = *p;
	while (*s == '/')
		s++;
	const char *e = s;
	while (*e != '\0' && *e != '/')
		e++;
	*p = e;
	*start = s;
	*len = static_cast<size_t>(e - s);
	if (*len == 0)
		return FILE_COMP_END;
	if (*len == 1 && s[0] == '.')
		return FILE_COMP_DOT;
	if (*len == 2 && s[0] == '.' && s[1] == '.')
		return FILE_COMP_DOTDOT;
	return FILE_COMP_NAME;
}

struct file_acl *file_acl_init(void);
// Precondition: perm holds one to three letters.
void file_add_acl(struct file_acl *acl, enum file_acl_list list, const char *path,
		  const char *perm);
// 1 when `path` may be accessed for any of the letters of `perm`: no deny rule holding
// one of them matches, and an allow rule holding one of them does.
int file_pass_acl(const struct file_acl *acl, const char *path, const char *perm);
int acl_match(const struct file_acl_entry *entry, const char *path, const char *perm);
void file_acl_free(struct file_acl *acl);

// The rule pattern for `resolved`, the result of resolving a rule path below `root`
// (NULL for none): the characters that came from the root are escaped for fnmatch, the
// rest (the rule's own globs) kept. `path` is the rule's text before resolution. The
// result is heap-allocated; NULL on allocation failure.
char *file_acl_pattern(const char *root, const char *path, const char *resolved);

/* ---- object ---- */

enum verify_mode_code {
	MODE_OK = 0,
	BAD_FORMAT = 1,
	NO_EXEC = 2,
};

#define ZMOD_FILE_INIT_MAGIC 0xD6AD5238
struct zmod_file_init {
	uint32_t magic;
	void *mimedb; /* tsearch root of fbe_mimetype, ordered by strcasecmp of ext */
	char *root;   /* resolved root directory, NULL for none */
	int disable_symlinks;
	struct director dir;
	struct file_acl *acl;
};

enum verify_mode_code verify_mode(const char *mode, unsigned can_exec);
void file_acl_insert(ZRT_CTX ctx, struct zmod_file_init *root, const char *path, const char *mode,
		     enum file_acl_list list);
// Every record of the module: to the transaction's log when there is one, otherwise to
// the global log.
void file_log(struct zsl_log *zsl, enum zsl_tag_e tag, const char *fmt, ...) ZT_PRINTF(3, 4);

/* ---- MIME map ---- */

#define FBE_MIMETYPE_MAGIC 0x1B9B464C
struct fbe_mimetype {
	uint32_t magic;
	char ext[16]; /* at most 15 characters, no dot */
	char *type;
};

// Reads a mime.types file into the object's map; a file that cannot be opened leaves the
// map as it was.
void fbe_mime_readdb(struct zmod_file_init *root, const char *path);
// The type of the text after the last '.' of `filename`, NULL for none.
const char *fbe_mime_lookup(const struct zmod_file_init *root, const char *filename);
void fbe_mime_cleanup(struct zmod_file_init *root);

/* ---- file backend ---- */

#define FBE_CONN_MAGIC 0x38596F4D
struct fbe_conn {
	uint32_t magic;
	struct zmod_file_init *root;
	int32_t fd; /* -1 when none */
	zsb *synth; /* the error page, NULL when none */
};

extern const struct zfp fbe_zfp_file;
extern const struct zfp fbe_zfp_zsb;

int fbe_gethdrs(const struct director *dir, struct worker *wrk, struct busyobj *bo);
void fbe_finish(const struct director *dir, struct worker *wrk, struct busyobj *bo);
void fbe_panic(const struct director *dir, struct zsb *zsb);
int fbe_synth(struct busyobj *bo, unsigned status);
void fbe_zfp_init(struct busyobj *bo, int is_file, void *data);
enum zfp_status fbe_pull_file(struct zfp_ctx *zc, struct zfp_entry *entry, void *buf, ssize_t *len);
enum zfp_status fbe_pull_zsb(struct zfp_ctx *zc, struct zfp_entry *entry, void *buf, ssize_t *len);

// Decodes the path part of a URL (from after its leading '/'s to the first '?') into
// `buf` (FILE_PATH_BUF bytes, NUL-terminated): '+' is a space, %XX a byte, "%%" a '%'.
// Returns 0, or 400 for a stray '%' or more than 4095 decoded bytes.
unsigned fbe_decode_url(const char *url, char *buf);
// Maps a decoded URL path to the file to open: resolves it as text below the object's
// root (its ".." components may climb above the root; every rule is anchored at the
// escaped root, so only an allow rule reaching there lets it through) and asks the rules
// for "r". Returns 0 with the path in `buf`, or the HTTP status refusing it.
unsigned fbe_resolve(const struct zmod_file_init *obj, const char *decoded, char *buf);
// The entity tag of a file: 32 lowercase hex digits and a NUL into `out`.
void fbe_etag(const struct stat *st, char out[33]);
