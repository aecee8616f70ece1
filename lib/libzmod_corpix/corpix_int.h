// Shared between the corpix module's interface, its substitution and capture processor
// and its digest and log processors.
#pragma once

#include <openssl/md5.h>
#include <openssl/sha.h>
#include <pcre.h>
#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "zeltrop/zsb.h"
#include "zjson/ztl_json.h"

namespace corpix {

// The most bytes a filter's carry buffer may hold: an undecided match tail longer than
// this fails the fetch instead of holding the body (and re-matching it every pull).
constexpr size_t kCarryLimit = size_t{1} << 20;

enum corpix_type {
	CORPIX_NONE = 0,
	CORPIX_REGSUB = 1,
	CORPIX_CAPTURE = 2,
	CORPIX_HASH = 3,
	CORPIX_LOG = 4
};

struct corpix_task;

// A template and its expansion for the current match.
#define CORPIX_BACKREF_MAGIC 0xE3AE6E8Cu
struct corpix_backref {
	unsigned magic;
	const char *pattern;  // never NULL
	const char *backref;  // expansion bytes still to be emitted, NULL when none
	char *raw;            // heap buffer of a built expansion, NULL between matches
	size_t pattern_len;
	size_t backref_len;
	size_t raw_len;
	size_t raw_pos;
	unsigned is_backref : 1;  // the template refers to a group
	unsigned is_json : 1;     // the template is already JSON-escaped
	unsigned is_capture : 1;  // expansion bytes are JSON-escaped
};

// One regsub or capture filter.
#define CORPIX_REGEX_MAGIC 0xACBC6E93u
struct corpix_regex {
	unsigned magic;
	enum corpix_type type;
	size_t pos;
	const char *name;
	const char *pattern;
	const char *mode;
	struct corpix_backref sub;
	struct corpix_backref capture_name;
	char *buffer;
	char *buffer_raw;
	size_t buffer_len;
	size_t buffer_raw_len;
	size_t buffer_unload;
	size_t iterations;
	size_t hits;
	size_t max;
	unsigned done : 1;
	unsigned pattern_start : 1;
	unsigned pattern_end : 1;
	unsigned mode_global : 1;
	unsigned limit_logged : 1;  // a match or recursion limit was reported
	unsigned own_extra : 1;     // re_extra was made here, not by the study
	unsigned utf8 : 1;          // the pattern matches UTF-8 characters, not bytes
	zsb *global_json;
	int pcre_ret;
	pcre *re;
	pcre_extra *re_extra;
	struct corpix_task *corpix_task;
};

enum corpix_hash_alg {
	CORPIX__HASH_NONE = 0,
	CORPIX_MD5 = 1,
	CORPIX_SHA1 = 2,
	CORPIX_SHA224 = 3,
	CORPIX_SHA256 = 4,
	CORPIX_SHA384 = 5,
	CORPIX_SHA512 = 6,
	CORPIX__HASH_MAX = 7
};

#define CORPIX_HASH_MAGIC 0x3FFCB238u
struct corpix_hash {
	unsigned magic;
	const char *name;
	size_t pos;
	enum corpix_hash_alg alg;
	size_t bytes;
	MD5_CTX md5;
	SHA_CTX sha1;
	SHA256_CTX sha224;
	SHA256_CTX sha256;
	SHA512_CTX sha384;
	SHA512_CTX sha512;
	struct corpix_task *corpix_task;
};

#define CORPIX_LOG_MAGIC 0xA77144D0u
struct corpix_log {
	unsigned magic;
	const char *name;
	uint32_t reclen;
	size_t max;
	size_t missing;
	const char *in;
	ssize_t in_len;
	char *buf;
	size_t buf_len;
	size_t buf_size;
	size_t pos;
	struct corpix_task *corpix_task;
};

#define CORPIX_ZFP_MAGIC 0x38F78BE4u
struct corpix_zfp {
	unsigned magic;
	TAILQ_ENTRY(corpix_zfp) list;
	enum corpix_type type;
	void *priv;
	struct zfp zfp;
};

#define CORPIX_TASK_MAGIC 0x4437A7CBu
struct corpix_task {
	unsigned magic;
	TAILQ_HEAD(, corpix_zfp) zfps;
	size_t zfps_len;
	size_t end_len;
	ztl_json_object *captures_json;
	const char *captures_set;
	struct zfp captures_zfp;
};

// The longest digest, SHA-512's.
constexpr size_t kDigestMax = 64;

// corpix_regex.cc
int corpix_pattern_calc(ZRT_CTX ctx, struct corpix_regex *regex);
void corpix_regex_free(struct corpix_regex *regex);
void corpix_zfp_json_end(struct zfp_ctx *zc, struct corpix_task *task);
// Feeds one "name":"value" pair (both already escaped) to the task's document.
void corpix_json_pair(struct corpix_task *task, const char *name, size_t name_len,
		      const char *value, size_t value_len);
// Stores the closed document's index as the object's OA_CORPIXDATA; false when storage
// refused it (the fetch then failed).
bool corpix_store_index(struct zfp_ctx *zc, const ztl_json_object *json);
extern const struct zfp corpix_regex_zfp;
extern const struct zfp corpix_set_zfp;

// corpix_digest.cc
// Starts a digest; false when `algorithm` is none of the module's ENUM strings.
bool corpix_hash_init(struct corpix_hash *hash, ZCL_ENUM algorithm);
int corpix_req_body_hash_cb(void *priv, unsigned flush, unsigned last, const void *ptr,
			    ssize_t len);
// Finishes the digest into `out` (kDigestMax bytes) and returns its length.
size_t corpix_hash_final(struct corpix_hash *hash, unsigned char *out);
// Sets up a log filter on the task's workspace (`ctx`'s).
void corpix_log_setup(ZRT_CTX ctx, struct corpix_log *log, size_t max);
extern const struct zfp corpix_hash_zfp;
extern const struct zfp corpix_log_zfp;

}  // namespace corpix
