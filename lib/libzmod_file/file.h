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
#include <sys/types.h>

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

// The text to log for an argument that may be missing.
inline const char *file_text_or_null(const char *s)
{
	return s != nullptr ? s : "(null)";
}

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
// (NULL for none): the characters that came from the root (without one, from the working
// directory a relative path was put below) are escaped for fnmatch, the rest (the rule's
// own globs) kept. `path` is the rule's text before resolution. The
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

/* ---- file methods ---- */

// Resolves `path` below the object's root into `buf`, asks the rules for `letters` and
// stats the result (following links). 0 when all passed; 1 when one failed, after logging
// it or failing the task (a refusal by the rules).
int file_path_checks(ZRT_CTX ctx, const struct zmod_file_init *root, const char *path, char *buf,
		     const char *letters, struct stat *st);
// The whole regular file as a text on the task workspace; `def` on any failure. The file
// must be smaller than the free workspace.
const char *file_read_util(ZRT_CTX ctx, const struct zmod_file_init *root, const char *file,
			   const char *def);
// Replaces `file` atomically with `data` (or, with `req_body`, the cached request body):
// a new 0600 file beside it, synced, renamed over it. The byte count, 0 when the rules
// refuse, -1 on any other failure.
ZCL_INT file_write_util(ZRT_CTX ctx, const struct zmod_file_init *root, const char *file,
			const void *data, size_t len, unsigned create_path, long dir_mask,
			unsigned req_body);
// Makes the missing directories leading to `path` (every component before its last '/')
// with `mode`, the umask applying. 0; 665 when one is missing and `create_dir` is 0; or
// the errno value of a failed stat or mkdir.
int file_create_path(const char *path, int create_dir, int mode);
// Removes `path`; with `recursive` a whole tree, judging every entry by the rules for
// "w" and never following a link (a link is removed as a link). 0, 666 when the rules
// refuse an entry (what was removed before stays removed), or an errno value; a child
// path over 4095 bytes ends the deletion with ENAMETOOLONG.
int file_delete_path(const struct file_acl *acl, const char *path, unsigned recursive,
		     int disable_symlinks);
int file_delete_path_r(const struct file_acl *acl, const char *path, int disable_symlinks);
// The request-body callback of a write: writes each piece, stops at the first failure.
int get_req_body_cb(void *priv, unsigned flush, unsigned last, const void *ptr, ssize_t len);
// A permission mask written in octal digits as a decimal number (755 is 0755); each digit
// counts with its own value, 8 and 9 included; zero or less is 0.
int octal_to_decimal(long value);

/* ---- running programs ---- */

// Runs the open program `fd` with `args` and an empty environment, collecting the wanted
// streams into the task workspace until it ends or `timeout` (seconds, 0: none) passes.
// The descriptor is closed in every case. 0 with the text in *out, 1 on failure; the
// exit status of a normal exit goes to *respcode.
int file_exec(ZRT_CTX ctx, int fd, char *const *args, const char **out, double timeout,
	      unsigned outstd, unsigned errstd, int32_t *respcode);
// Appends what `fd` has ready to buffer + *used, keeping one byte spare: 1 when something
// was read, 0 when nothing was ready, -1 when it no longer fits.
int file_exec_read(int fd, char *buffer, size_t *remaining, size_t *used);
// Ends a failed run: closes both read ends and the program descriptor (-1 for none), kills
// the child with SIGKILL and reaps it.
void file_exec_fail(int out_fd, int err_fd, int prog_fd, pid_t pid);
// 0 when the SHA-256 of the whole file behind `fd`, as 64 lowercase hex digits, is
// `checksum`.
int file_check_sum(int fd, const char *checksum);
// Adds O_NONBLOCK; 0 or an errno value.
int file_update_fd(int fd);
