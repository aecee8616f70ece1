// The rewrite module's records, shared by the rule reader and the request-time calls.
//
// A ruleset is built on the command-line thread during zcl_init and never changes
// afterwards, so any number of tasks read its rules without a lock; each task keeps what
// its last .match() found in its own slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "zmod_rewrite_if.h"

struct zre;

enum rs_type {
	RS_UNDEFINED = 0,
	RS_ANY = 1,
	RS_REGEX = 2,
	RS_PREFIX = 3,
	RS_SUFFIX = 4,
	RS_EXACT = 5,
	RS_GLOB = 6,
	RS_GLOB_PATH = 7,
	RS_GLOB_DOT = 8,
};

enum fs {
	FS_AUTO = 0,
	FS_BLANK = 1,
	FS_QUOTED = 2,
	FS_BRACES = 3,
};

enum rw_mode {
	RW_REGSUB = 0,
	RW_REGSUBALL = 1,
	RW_ONLYMATCHING = 2,
};

struct rule;

// The operations of one rule type. `store` keeps the pattern (and compiles it for
// regex rules), returning nonzero when it cannot be used; `match` is nonzero on a match;
// `rewrite` returns the new string for the field text `field`.
struct r_methods {
	int (*store)(struct rule *rule);
	int (*match)(ZRT_CTX ctx, const struct rule *rule, const char *term, size_t len);
	const char *(*rewrite)(ZRT_CTX ctx, const struct rule *rule, const char *term,
			       const char *field, enum rw_mode mode);
};

#define RULE_MAGIC 0xBFCC56D2
struct rule {
	uint32_t magic;
	enum rs_type type;
	const struct r_methods *methods;
	struct zre *re;  // regex rules only
	char *s;         // field 1, the pattern
	size_t sl;
	uint32_t nsubs;  // fields after the pattern
	struct rule *next;
	char **subs;  // fields 2, 3, ...
};

// A rule as .match() reads it, taken when the rule is appended. A match may try every
// rule of a long list: from one array side by side, the reads of a rule need neither
// wait for the link to it nor touch its own block until it matches.
struct rule_ref {
	const struct rule *rule;
	const struct r_methods *methods;
	const char *s;
	size_t sl;
};

#define RULESET_MAGIC 0x114410C7
struct zmod_rewrite_ruleset {
	uint32_t magic;
	const char *zcl_name;  // the host keeps it for the program's life
	struct rule *first;    // in the order read
	struct rule *last;
	int64_t fields;         // the fewest fields a rule line has after its type
	struct rule_ref *refs;  // the rules from first to last
	size_t nrefs;
	size_t refs_cap;
};

// The type an ENUM pointer or a rule-file word names; RS_UNDEFINED for anything else.
enum rs_type rs_type_of_enum(ZCL_ENUM e);
enum rs_type rs_type_of_word(const char *word, size_t len);
const char *rs_type_name(enum rs_type type);
// The operations of a type other than RS_UNDEFINED and RS_ANY.
const struct r_methods *rs_methods(enum rs_type type);

// Reads the rules of a file (`path`) or a text (`text`) and appends them to `rs`; on an
// error the task fails, rules of lines before the failing one stay appended and 0 is
// returned. Precondition: the command-line thread.
int rs_parse_rules(ZRT_CTX ctx, struct zmod_rewrite_ruleset *rs, const char *path, const char *text,
		   ZCL_ENUM type, ZCL_ENUM field_separator);
void rs_free_rules(struct zmod_rewrite_ruleset *rs);
