/*
 * Named groups of endpoint records read from peer-list files. A module forwards its
 * program's lifecycle events (NODES_event), makes a group bound to a file and an
 * optional section (NODES_tag), starts watching the file (NODES_config) and subscribes
 * (NODES_subscribe). While a program is warm, a watcher thread follows the files with
 * inotify and a worker thread reads a changed file until two reads agree, parses it per
 * group, resolves every entry and calls each group's subscribers, newest first, with the
 * group's records and hints.
 *
 * Callbacks run with the library's watch-list lock held, on the worker thread or on the
 * command-line thread inside NODES_subscribe: a callback copies what it keeps and never
 * calls back into this library. Every entry except NODES_config_default and NODES_err
 * runs on the command-line thread only.
 *
 * A peer-list file holds lines "name = endpoint" (endpoint as endpoint_parse_host reads
 * it), optionally under "[section]" headers; empty lines and lines starting with '#'
 * are skipped.
 */
#ifndef PEERLIST_NODES_H
#define PEERLIST_NODES_H

#include "host/zcl_types.h"
#include "hostport/endpoint_info.h"
#include "zeltrop/zdefs.h"

ZT_BEGIN_DECLS

struct zcl;

enum nodes_err {
	NC_ERR_NONE = 0,
	NC_ERR_NOTLOADED = 1, /* no program has loaded the library */
	NC_ERR_NOZCL = 2,     /* the program has not loaded it */
	NC_ERR_NOTAG = 3,     /* no such group in the program */
	NC_ERR_NOFILE = 4,    /* the group's file cannot be watched */
	NC_ERR_BADCONF = 5
};

/* LOAD, WARM, COLD and DISCARD of a program; other events do nothing. */
ZT_API void NODES_event(struct zcl *zcl, enum zcl_event_e event);
/*
 * Makes the group `tag` in the program, bound to the file `path` and the section
 * `group` ("" for every entry of the file), with the program's current defaults. A
 * second group of the same name in a program ends the process.
 */
ZT_API enum nodes_err NODES_tag(const char *tag, struct zcl *zcl, const char *path,
				const char *group);
/* Starts watching the group's file; the first load follows on the worker thread. */
ZT_API enum nodes_err NODES_config(struct zcl *zcl, const char *tag);
/*
 * Defaults for groups made later in the program: a port text (copied) for entries that
 * name none, and the backend and probe templates of `hints` that carry their magic.
 * Either may be NULL. Any thread.
 */
ZT_API enum nodes_err NODES_config_default(struct zcl *zcl, const char *port,
					   const struct endpoint_hints *hints);
/*
 * Adds a subscriber at the head of the group's subscribers; when the file's content is
 * already known it gets a full pass at once, on the calling thread.
 */
ZT_API enum nodes_err NODES_subscribe(const char *tag, struct zcl *zcl,
				      endpoint_update_cb_f *update_cb, void *priv);
/*
 * Removes the first subscriber of the group with this callback and private pointer;
 * once it returns, that subscriber is never called again. Quiet when the library,
 * program, group or subscriber is unknown.
 */
ZT_API void NODES_unsubscribe(const char *tag, struct zcl *zcl, endpoint_update_cb_f *update_cb,
			      void *priv);
/* The text of an error code. Any thread. */
ZT_API const char *NODES_err(enum nodes_err err);

ZT_END_DECLS

#endif
