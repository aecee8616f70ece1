// Internals of libhttpxfer shared between its files and its white-box tests.
#ifndef HTTPXFER_INT_H
#define HTTPXFER_INT_H

#include "httpxfer/curz.h"

struct zsc_seg;

// Makes the "ZMOD_HTTP" segment; a refusal ends the process.
struct ZSC_zmod_http *ZSC_zmod_http_New(const char *cluster, struct zsc_seg **segp, const char *fmt,
					...);
// Takes and clears *segp and removes the segment.
void ZSC_zmod_http_Destroy(struct zsc_seg **segp);

// The engine a new task goes to, given each engine's unfinished tasks in array order: the
// first below `min_tasks`, else the least loaded (the earliest on ties). *total gets
// the sum of the counts.
int curz_engine_pick(const int *n_tasks, int n_engine, unsigned min_tasks, unsigned *total);

// libcurl's protocols less "file", comma-separated: what a transfer may use when
// http and https are not required.
const char *curz_protocols_nofile(void);

#endif
