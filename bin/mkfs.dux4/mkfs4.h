// mkfs.dux4: what the command line, the device commands and the resize commands share.
#ifndef MKFS_DUX4_MKFS4_H
#define MKFS_DUX4_MKFS4_H

#include <stdint.h>
#include <sys/queue.h>

#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_msg.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_store.h"

enum devicetype { dt_banfile = 0, dt_book = 1, dt_store = 2 };

enum cmd_e {
	cmd_e_invalid = 0,
	cmd_e_checkconf = 1,
	cmd_e_config = 2,
	cmd_e_delete = 3,
	cmd_e_resize = 4,
	cmd_e_headers = 5,
	cmd_e_write_unsupported_bans = 6,
};

#define DEVICE_MAGIC 0xfffcafbbu

// One file device of the configuration.
struct device {
	uint32_t magic;
	devicetype type;
	int skip;  // not selected on the command line
	char *id;  // the configured id, or "BANFILE"
	dux4l_conf_env *env;
	dux4l_conf_book *book;    // book and store devices
	dux4l_conf_store *store;  // store devices
	TAILQ_ENTRY(device) list;
};

// Settings of the run.
struct mkfs_opts {
	const char *config;    // -c
	int force;             // -f
	const char *instance;  // -n
};

extern mkfs_opts g_opts;
// Where every message goes (standard output).
extern dux4l_msgtarget g_out;

// The tool's own message context, labelled "mkfs.dux4".
dux4l_msg tool_msg();
// The device's context: its book, store or ban-file label.
dux4l_msg device_msg(const device *dev, const dux4l_msgtarget *target);

// Appends a state-log record that the device `name` with `unique` is online; failures are
// warnings.
void statelog_record(const dux4l_conf_env *env, const char *name, uint64_t unique);

// An existing device file opened for the look that decides whether it is valid: its
// descriptor pair with the exclusive lock, held until the object goes, so that the device is
// examined, and deleted when invalid, by the one open that took the lock. open() fails when
// the file cannot be looked at now: another process holds the lock (a running host), or
// opening it or reading its first page fails; then only an error is printed ("File device
// cannot be examined; it is left as it is"), and only a failure of the contents read
// through `fds` may lead to the file's deletion.
struct locked_device {
	locked_device(const dux4l_msg *m, const char *p) : msg(m), path(p)
	{
		DUX4L_fdset_init(&fds);
	}
	~locked_device();
	locked_device(const locked_device &) = delete;
	locked_device &operator=(const locked_device &) = delete;
	bool open();

	const dux4l_msg *msg;
	const char *path;
	dux4l_fdset fds;
};

// Records I/O panics of a ban journal; installed on every journal the tool writes to.
struct iopanic_record {
	char text[256];
	int hit;
};
void iopanic_recorder(const char *text, void *priv);
// Closes a journal the tool wrote bans to and reports whether every ban reached the disk:
// NULL, or the reason (an I/O error, or bans the ring dropped to make room).
const char *banjrn_close_checked(dux4l_banjrn **jrn, iopanic_record *rec,
				 const ZSC_dux4_banjrn *zsc, char *buf, size_t buflen);

// Opens the book's configured stores that are readable and belong to it, for a slot
// machine started by the tool: without them their objects would be unreachable and could
// be liberated. `except` (open already, or NULL) is passed over. Stores failing to open
// are skipped; with `n_unreachable`, each of them whose file is there and may hold objects
// of the book (another process holds it, or it fails its open) is reported, as an error
// without -f and as a warning with it, and counted. Returns the number opened; `stores`
// has room for 16.
unsigned open_book_stores(const dux4l_conf_book *conf, const dux4l_book *book, dux4l_store **stores,
			  const dux4l_conf_store *except = nullptr,
			  unsigned *n_unreachable = nullptr);
void close_stores(dux4l_store **stores, unsigned n);

int cmd_configure(device *dev);
int cmd_delete(device *dev);
int cmd_headers(device *dev);
int cmd_resize(device *dev);

#endif
