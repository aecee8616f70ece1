// The stat module's private interface: the per-task format record, the module globals
// and the formatter steps shared by the export and Prometheus sources.
#ifndef LIBZMOD_STAT_STAT_H
#define LIBZMOD_STAT_STAT_H

#include <cstdint>
#include <string_view>

#include "host/host.h"
#include "zeltrop/zsb.h"
#include "zeltropapi/zeltropapi.h"
#include "zmod_stat_if.h"

// Why a formatter step runs: the record and the reader of one read.
struct stat_fmt;
typedef int stat_step_f(struct stat_fmt *fmt);

#define STAT_FMT_MAGIC 0xCFA12ADu
struct stat_fmt {
	unsigned magic;
	uint8_t cnt_resolution;
	unsigned incl_hostnames : 1;
	unsigned filter_zcl : 1;
	unsigned filter_accg : 1;
	unsigned include_observatory : 1;
	struct zscf_json *zscf;  // heap, freed with free()
	struct zsb *zsb;         // the output
	struct zrt_ctx *ctx;     // the formatters' context: the fetch, its log and workspace
	stat_step_f *pre;
	ZSC_iter_f *iter;
	stat_step_f *post;
	const char *sep;
	const char *filters;
	const char *content_type;
};

#define STAT_MATCH_MAGIC 0x1B4AAu
struct stat_match_priv {
	unsigned magic;
	const char *name;
	int64_t value;
	bool found;
};

// The compiled patterns, in the order of kStatPatterns.
enum stat_re {
	STAT_RE_SECTION,
	STAT_RE_NAME,
	STAT_RE_GOTO,
	STAT_RE_DIRMUX,
	STAT_RE_BACKEND,
	STAT_RE_ACCG,
	STAT_RE_KVSTORE,
	STAT_RE_TWO_DOTS,
	STAT_RE_TAGS,
	STAT_RE_FAIL,
	STAT_RE_DUX_SIZE,
	STAT_RE_DUX_CLEAN,
	STAT_RE_DUX4_CAT,
	STAT_RE_DUX4_STORE,
	STAT_RE_COUNT
};

// Module globals: written on the command-line thread by the event function only.
extern zre_t *stat_re[STAT_RE_COUNT];
// Per pattern, the literal text every match begins with (may be empty): a name without
// it cannot match, so the formatter does not ask the matcher.
extern std::string_view stat_re_head[STAT_RE_COUNT];
extern char stat_workdir[4097];
extern char stat_hostname[256];

// The Prometheus per-counter formatter and the observatory tail.
int stat_prometheus_iter(void *priv, const struct ZSC_point *pt);
int stat_prometheus_tail(struct stat_fmt *fmt);

#endif
