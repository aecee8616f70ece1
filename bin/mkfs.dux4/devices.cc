// mkfs.dux4: configure, delete and headers, and the helpers the commands share.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_statelog.h"
#include "mkfs4.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsb.h"

namespace {

// The last-message recorder with nothing behind it: opens of existing devices go through
// it, so a failed open prints nothing until the command decides how to report it.
struct recorder {
	// Members are initialised in the order of their declaration, not of this list. `target` is
	// made from `last`, so `last` has to stay declared first.
	recorder() : last(DUX4L_msglast(&DUX4L_msg_null)), target(DUX4L_msglast_target(last)) {}
	~recorder() { DUX4L_msglast_destroy(&last); }
	// Copying is ruled out because two copies would both destroy the same recorder.
	recorder(const recorder &) = delete;
	recorder &operator=(const recorder &) = delete;
	// Null when nothing was recorded, which report_invalid accepts. Use the text before the
	// recorder goes out of scope.
	const char *text() const { return last->last_msg; }

	dux4l_msglast *last;
	dux4l_msgtarget target;
};

// Without -f: the recorded reason as an error (or "Invalid file device") and -1. With -f:
// the recorded reason as a warning, "Deleting invalid file device" and 0.
int report_invalid(const dux4l_msg *msg, const char *recorded)
{
	// Callers put this call first in an || chain with the deletion, so returning -1 is what keeps
	// the file when -f was not given.
	if (!g_opts.force) {
		if (recorded != nullptr)
			DUX4L_msg(msg, MSG_ERR, "%s", recorded);
		else
			DUX4L_msg(msg, MSG_ERR, "Invalid file device");
		return -1;
	}
	if (recorded != nullptr)
		DUX4L_msg(msg, MSG_WARN, "%s", recorded);
	DUX4L_msg(msg, MSG_WARN, "Deleting invalid file device");
	return 0;
}

// stat of a device file: 1 exists, 0 missing, -1 after "Failed to stat file".
int device_exists(const dux4l_msg *msg, const char *path)
{
	struct stat st;
	if (stat(path, &st) == 0)
		return 1;
	// Only ENOENT counts as missing. After any other error, such as a denied permission, a device
	// may well be there, and reporting it missing would lead the caller to create one over it.
	if (errno == ENOENT)
		return 0;
	DUX4L_msg(msg, MSG_ERR, "Failed to stat file (%s)", strerror(errno));
	return -1;
}

// Keeps an existing book that opens, and otherwise deletes it if -f allows and creates a new one.
// Running it again on a good book changes nothing in its file on this path apart from what opening
// does, and it still ends with a statelog record.
int configure_book(device *dev)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(&g_out, dev->book);
	DUX4L_msg(&msg, MSG_PROGRESS, "Configure book");
	dux4l_book *book = nullptr;
	int rv = -1;
	// The loop runs once. Each break leads to the shared failure report below with rv still -1.
	do {
		const int exists = device_exists(&msg, dev->book->path);
		if (exists < 0)
			break;
		if (exists) {
			// Lives until the end of this block, so an invalid file is deleted while `set` is
			// still in scope and the new one is created after it is gone.
			locked_device set(&msg, dev->book->path);
			if (!set.open())
				break;
			recorder rec;
			book = DUX4L_book_open_fdset(&rec.target, dev->book, &set.fds, nullptr);
			if (book == nullptr) {
				if (report_invalid(&msg, rec.text()) != 0 ||
				    DUX4L_bookfile_delete(&g_out, dev->book) != 0)
					break;
			}
		}
		// Reached with a null book in two cases: there was no file, or the invalid one has just
		// been deleted.
		if (book == nullptr) {
			DUX4L_msg(&msg, MSG_PROGRESS, "Creating new book");
			if (DUX4L_bookfile_create(&g_out, dev->book, 0, 0) != 0)
				break;
			// Opened through g_out and not through a recorder, because a failure on a file made a
			// moment ago is a plain error that should be printed at once.
			book = DUX4L_book_open(&g_out, dev->book, nullptr);
			if (book == nullptr)
				break;
		}
		// Done for a kept book as well as for a new one, unlike stores, which are recorded only
		// when they are added to the table.
		statelog_record(dev->env, dev->book->id, DUX4L_book_unique(book));
		DUX4L_book_close(&book);
		DUX4L_msg(&msg, MSG_PROGRESS, "Book configured");
		rv = 0;
	} while (0);
	if (rv != 0) {
		if (book != nullptr)
			DUX4L_book_close(&book);
		DUX4L_msg(&msg, MSG_ERR, "Book configuration failed");
	}
	return rv;
}

// Frees the lowest entry of the book's store table that no configured store occupies,
// after deleting that entry's objects.
int reclaim_store_entry(dux4l_book *book, const dux4l_conf_book *conf)
{
	const dux4l_msg bmsg = DUX4L_book_msg(&g_out, book);
	// Indexed by position in the book's store table. An entry stays false when no configured store
	// claims it.
	bool used[DUX4F_BOOK_MAX_STORES] = {};
	const dux4l_conf_store *cs;
	TAILQ_FOREACH(cs, &conf->stores, list)
	{
		const dux4l_msg smsg = DUX4L_conf_store_msg(&g_out, cs);
		const int exists = device_exists(&smsg, cs->path);
		// A configured store without a file claims no entry, so the entry it once had may be the
		// one reclaimed.
		if (exists == 0)
			continue;
		dux4f_store_header hdr;
		if (exists < 0 || DUX4L_storehdr_read(&g_out, cs, &hdr) != 0) {
			// A configured store that is there but cannot be read now may still be
			// in the table: freeing a guessed entry would delete its objects.
			DUX4L_msg(&smsg, MSG_ERR,
				  "Store file exists but cannot be read; its entry may be in use");
			return -1;
		}
		// A negative index means the store is not in this book's table and so protects no entry.
		// The upper bound is asserted because the index is used on the array next.
		const int idx = DUX4L_book_get_storeid(book, hdr.unique);
		ZAS_assert(idx < DUX4F_BOOK_MAX_STORES);
		if (idx >= 0)
			used[idx] = true;
	}
	int idx = -1;
	// Stops at the first unclaimed entry: with 0, 1 and 3 in use it picks 2. If all are claimed
	// idx stays -1 and nothing is removed.
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES && idx < 0; i++)
		if (!used[i])
			idx = static_cast<int>(i);
	if (idx < 0)
		return -1;

	dux4l_store *stores[DUX4F_BOOK_MAX_STORES];
	const unsigned n = open_book_stores(conf, book, stores);
	int err = 0;
	dux4l_slotmachine *sm =
	    DUX4L_slotmachine_start(&g_out, book, n, stores, nullptr,
				    static_cast<unsigned>(get_nprocs()), nullptr, nullptr, &err);
	int rv = -1;
	if (sm == nullptr) {
		DUX4L_msg(&bmsg, MSG_ERR, "Failed to initialize slot machine");
	} else {
		// The order protects the book: objects pointing to the entry go first, then the book is
		// synced, and only after a successful sync is the entry itself removed. Freed earlier, it
		// could be given to a new store while old objects still refer to it.
		const unsigned removed = DUX4L_liberate_unreach_objs(sm, idx, 0xFFFFFFFFu);
		DUX4L_msg(&bmsg, MSG_PROGRESS, "Removed %u unreachable objects from book", removed);
		if (DUX4L_slotmachine_sync(sm) < 0)
			DUX4L_msg(&bmsg, MSG_ERR, "Failed to sync book");
		else if (DUX4L_slotmachine_remove_store(&g_out, sm, static_cast<unsigned>(idx)) ==
			 0)
			rv = 0;
		// The slot machine was started on these stores, so it is destroyed before they are closed.
		DUX4L_slotmachine_destroy(&sm);
	}
	close_stores(stores, n);
	return rv;
}

// Works on a book that already exists; without one it fails, so books have to be configured before
// their stores. It then keeps or recreates the store file and makes sure the book's table lists
// it.
int configure_store(device *dev)
{
	const dux4l_msg msg = DUX4L_conf_store_msg(&g_out, dev->store);
	DUX4L_msg(&msg, MSG_PROGRESS, "Configure store");
	dux4l_book *book = nullptr;
	dux4l_store *store = nullptr;
	int rv = -1;
	do {
		book = DUX4L_book_open(&g_out, dev->book, nullptr);
		if (book == nullptr)
			break;
		const dux4l_msg bmsg = DUX4L_book_msg(&g_out, book);
		const int exists = device_exists(&msg, dev->store->path);
		if (exists < 0)
			break;
		if (exists) {
			locked_device set(&msg, dev->store->path);
			if (!set.open())
				break;
			recorder rec;
			store = DUX4L_store_open_fdset(&rec.target, dev->store, &set.fds, nullptr);
			// A sound store that belongs to another book is handled like an invalid file: refused
			// without -f, deleted and created anew with it. The recorder is reset so that
			// report_invalid does not give an unrelated message as the reason.
			if (store != nullptr &&
			    DUX4L_store_bookunique(store) != DUX4L_book_unique(book)) {
				DUX4L_msglast_reset(rec.last);
				DUX4L_msg(&msg, g_opts.force ? MSG_WARN : MSG_ERR,
					  "Store is associated with another book");
				// The test that follows depends on this call leaving `store` null.
				DUX4L_store_close(&store);
			}
			if (store == nullptr) {
				if (report_invalid(&msg, rec.text()) != 0 ||
				    DUX4L_storefile_delete(&g_out, dev->store) != 0)
					break;
			}
		}
		if (store == nullptr) {
			DUX4L_msg(&msg, MSG_PROGRESS, "Creating new store");
			// The new file carries the identifier of this book, which is what later runs compare
			// to recognise it as the book's own.
			if (DUX4L_storefile_create(&g_out, dev->store, DUX4L_book_unique(book)) !=
			    0)
				break;
			store = DUX4L_store_open(&g_out, dev->store, nullptr);
			if (store == nullptr)
				break;
		}
		// Holds on both paths: a kept store was compared above, and a new one was created with
		// this identifier.
		ZAS_assert(DUX4L_store_bookunique(store) == DUX4L_book_unique(book));
		const uint64_t unique = DUX4L_store_unique(store);
		// A store already in the table needs nothing more, which makes a repeated configure
		// harmless to the book's entries.
		if (!DUX4L_book_has_store(book, unique)) {
			if (DUX4L_book_count_stores(book) >= DUX4F_BOOK_MAX_STORES) {
				if (!g_opts.force) {
					DUX4L_msg(&bmsg, MSG_ERR,
						  "The book's store association table is full. Use "
						  "force to reclaim a store entry in the book.");
					break;
				}
				DUX4L_msg(&bmsg, MSG_PROGRESS,
					  "Processing book in order to reclaim a store entry");
				// The store being configured has a file by now but no table entry, so it claims
				// none during the search.
				if (reclaim_store_entry(book, dev->book) != 0) {
					DUX4L_msg(&bmsg, MSG_ERR,
						  "Failed to reclaim a store entry");
					break;
				}
			}
			if (DUX4L_book_add_store(&g_out, book, unique) < 0)
				break;
			DUX4L_msg(&msg, MSG_PROGRESS, "Store associated with book");
			statelog_record(dev->env, dev->store->id, unique);
		}
		DUX4L_store_close(&store);
		DUX4L_book_close(&book);
		DUX4L_msg(&msg, MSG_PROGRESS, "Store configured");
		rv = 0;
	} while (0);
	// A store file created above is left in place. If only the association failed, the next run
	// finds a store of this book and tries the association again.
	if (rv != 0) {
		DUX4L_store_close(&store);
		if (book != nullptr)
			DUX4L_book_close(&book);
		DUX4L_msg(&msg, MSG_ERR, "Store configuration failed");
	}
	return rv;
}

int configure_banfile(device *dev)
{
	const dux4l_msg msg = DUX4L_banfile_msg(&g_out, dev->env);
	const char *path = dev->env->banfile_path;
	DUX4L_msg(&msg, MSG_PROGRESS, "Configure banfile");
	int rv = -1;
	do {
		const int exists = device_exists(&msg, path);
		if (exists < 0)
			break;
		// Unlike a book or store, the journal is not needed after the check: it is opened only to
		// see whether it is valid and closed at once, and this flag remembers the result.
		bool have = false;
		if (exists) {
			locked_device set(&msg, path);
			if (!set.open())
				break;
			recorder rec;
			// The same message context as `msg`, but directed into the recorder.
			const dux4l_msg rmsg = DUX4L_banfile_msg(&rec.target, dev->env);
			dux4l_banjrn *jrn =
			    DUX4L_banfile_open_fdset(&rmsg, &set.fds, path, nullptr);
			if (jrn != nullptr) {
				DUX4L_banjrn_close(&jrn);
				have = true;
			} else if (report_invalid(&msg, rec.text()) != 0 ||
				   DUX4L_banfile_delete(&msg, path) != 0) {
				break;
			}
		}
		if (!have) {
			DUX4L_msg(&msg, MSG_PROGRESS, "Creating new ban journal");
			if (DUX4L_banfile_create(&msg, path, dev->env->banfile_size) != 0)
				break;
			// The file was just written whole: its header read back proves it.
			// Opening the journal would read its whole ring again.
			dux4f_banfile_header hdr;
			if (DUX4L_banfile_read_header(&msg, path, &hdr) != 0)
				break;
		}
		DUX4L_msg(&msg, MSG_PROGRESS, "Ban journal configured");
		rv = 0;
	} while (0);
	if (rv != 0)
		DUX4L_msg(&msg, MSG_ERR, "Ban journal configuration failed");
	return rv;
}

void print_header(const dux4l_msg *msg, zsb *sb)
{
	ZAS_assert(ZSB_finish(sb) == 0);
	DUX4L_msg(msg, MSG_PRINT, "Header data:\n%s", ZSB_data(sb));
}

// Whether a configured store that could not be opened may still hold objects of `book`: its
// file is there, and its header, read without its lock, does not show it to be another
// book's or out of the book's table (an unreadable header may be anything).
bool store_may_hold_objects(const dux4l_conf_store *cs, const dux4l_book *book)
{
	struct stat st;
	// An error other than ENOENT does not prove the file absent, so the header read decides.
	if (stat(cs->path, &st) != 0 && errno == ENOENT)
		return false;
	dux4f_store_header hdr;
	// Errors on the side of caution: a store that cannot be identified is assumed to hold objects,
	// because a wrong "no" could cost them.
	if (DUX4L_storehdr_read(&DUX4L_msg_null, cs, &hdr) != 0)
		return true;
	return hdr.book_unique == DUX4L_book_unique(book) && DUX4L_book_has_store(book, hdr.unique);
}

}  // namespace

dux4l_msg device_msg(const device *dev, const dux4l_msgtarget *target)
{
	switch (dev->type) {
	case dt_book: return DUX4L_conf_book_msg(target, dev->book);
	case dt_store: return DUX4L_conf_store_msg(target, dev->store);
	case dt_banfile: break;
	}
	return DUX4L_banfile_msg(target, dev->env);
}

bool locked_device::open()
{
	fds = DUX4L_fdset_open(msg, path);
	if (fds.fd >= 0) {
		char page[4096];
		// Only a read error fails here. A short or even empty file passes, since judging the
		// contents is left to the open that follows.
		if (pread(fds.fd, page, sizeof page, 0) >= 0)
			return true;
		DUX4L_msg(msg, MSG_ERR, "Failed to read file header (%s)", strerror(errno));
		DUX4L_fdset_close(&fds);
	}
	// The configure commands stop when this fails, before report_invalid is reached, so a file
	// that cannot be read is not deleted even with -f.
	DUX4L_msg(msg, MSG_ERR, "File device cannot be examined; it is left as it is");
	return false;
}

locked_device::~locked_device()
{
	if (fds.fd >= 0)
		DUX4L_fdset_close(&fds);
}

// Failures are only warned about and nothing is returned, so a statelog that cannot be written
// does not undo or fail a configuration.
void statelog_record(const dux4l_conf_env *env, const char *name, uint64_t unique)
{
	const dux4l_msg msg = DUX4L_statelog_msg(&g_out);
	const char *err = nullptr;
	char *file = DUX4L_Statelog_Filename(env, g_opts.instance, &err);
	if (file == nullptr) {
		DUX4L_msg(&msg, MSG_WARN, "Failed to locate statelog file (%s)", err);
		return;
	}
	if (DUX4L_Statelog_Record(file, name, unique, 0, "mkfs.dux4") != 0)
		DUX4L_msg(&msg, MSG_WARN, "Failed to write to statelog file '%s' (%s)", file,
			  strerror(errno));
	free(file);
}

void iopanic_recorder(const char *text, void *priv)
{
	auto *rec = static_cast<iopanic_record *>(priv);
	// Longer text is cut to the size of the record's buffer. The hit mark is set after the text is
	// in place.
	snprintf(rec->text, sizeof rec->text, "%s", text != nullptr ? text : "I/O error");
	rec->hit = 1;
}

// Returns null when all bans reached the journal, otherwise the reason. The text lies in `rec` or
// in `buf`, so both must outlive its use. An I/O error takes precedence over dropped bans.
const char *banjrn_close_checked(dux4l_banjrn **jrn, iopanic_record *rec,
				 const ZSC_dux4_banjrn *zsc, char *buf, size_t buflen)
{
	// The writer thread writes later than the adds: only after the close has written
	// what was pending is the journal's fate known.
	DUX4L_banjrn_close(jrn);
	if (rec->hit)
		return rec->text;
	if (zsc->g_overflow_bans > 0) {
		// Three dropped bans, for example, read "3 bans dropped for lack of room in the journal".
		snprintf(buf, buflen, "%ju bans dropped for lack of room in the journal",
			 static_cast<uintmax_t>(zsc->g_overflow_bans));
		return buf;
	}
	return nullptr;
}

// Fills `stores` from the front without gaps and returns how many are open; the caller closes them
// with close_stores. The array needs room for DUX4F_BOOK_MAX_STORES entries. With three configured
// stores of which one belongs to another book, the result is 2.
unsigned open_book_stores(const dux4l_conf_book *conf, const dux4l_book *book, dux4l_store **stores,
			  const dux4l_conf_store *except, unsigned *n_unreachable)
{
	unsigned n = 0;
	const dux4l_conf_store *cs;
	TAILQ_FOREACH(cs, &conf->stores, list)
	{
		if (n >= DUX4F_BOOK_MAX_STORES)
			break;
		if (cs == except)
			continue;
		dux4l_store *st = DUX4L_store_open(&DUX4L_msg_null, cs, nullptr);
		if (st == nullptr) {
			// Reported and counted only for callers that pass a counter. The counter is
			// incremented, never set, so it must start at a known value. It grows with -f too;
			// what to do about it is the caller's decision.
			if (n_unreachable != nullptr && store_may_hold_objects(cs, book)) {
				const dux4l_msg smsg = DUX4L_conf_store_msg(&g_out, cs);
				if (g_opts.force)
					DUX4L_msg(&smsg, MSG_WARN,
						  "Store is not reachable; its objects in the "
						  "book may be freed. Resizing anyways.");
				else
					DUX4L_msg(&smsg, MSG_ERR,
						  "Store is not reachable; its objects in the "
						  "book could be freed. Use force to override.");
				(*n_unreachable)++;
			}
			continue;
		}
		// Both conditions are needed: a store can name this book in its header and yet have no
		// entry in the book's table.
		if (DUX4L_store_bookunique(st) != DUX4L_book_unique(book) ||
		    !DUX4L_book_has_store(book, DUX4L_store_unique(st))) {
			DUX4L_store_close(&st);
			continue;
		}
		stores[n++] = st;
	}
	return n;
}

void close_stores(dux4l_store **stores, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		DUX4L_store_close(&stores[i]);
}

int cmd_configure(device *dev)
{
	switch (dev->type) {
	case dt_book: return configure_book(dev);
	case dt_store: return configure_store(dev);
	case dt_banfile: break;
	}
	return configure_banfile(dev);
}

int cmd_delete(device *dev)
{
	const dux4l_msg msg = device_msg(dev, &g_out);
	const char *path = dev->type == dt_book    ? dev->book->path
			   : dev->type == dt_store ? dev->store->path
						   : dev->env->banfile_path;
	DUX4L_msg(&msg, MSG_PROGRESS,
		  dev->type == dt_book    ? "Deleting book"
		  : dev->type == dt_store ? "Deleting store"
					  : "Deleting ban journal");
	// Unlinking the file of a running host's device would pull it from under the host:
	// the file's lock is taken first and held across the deletion. A missing file, or
	// one that is not a regular file, is left to the deletion's own checks.
	struct stat st;
	int lock_fd = -1;
	// The result of stat only decides whether to lock; no error is reported from it here.
	if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
		lock_fd = DUX4L_open_and_lock(&msg, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
		// Without the lock nothing is deleted, and -f makes no difference to this.
		if (lock_fd < 0)
			return -1;
	}
	int rv;
	switch (dev->type) {
	case dt_book: rv = DUX4L_bookfile_delete(&g_out, dev->book); break;
	case dt_store: rv = DUX4L_storefile_delete(&g_out, dev->store); break;
	default: rv = DUX4L_banfile_delete(&msg, path); break;
	}
	if (lock_fd >= 0)
		close(lock_fd);
	return rv;
}

// Reads the header for the device's type and dumps it into a string buffer. It is printed only
// after a successful read, and the buffer is freed either way.
int cmd_headers(device *dev)
{
	const dux4l_msg msg = device_msg(dev, &g_out);
	zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	ZAS_assert(sb != nullptr);
	ZSB_indent(sb, 4);
	int rv = -1;
	switch (dev->type) {
	case dt_book: {
		dux4f_book_header h;
		if (DUX4L_bookhdr_read(&g_out, dev->book, &h) == 0) {
			DUX4L_bookhdr_dump(&h, sb);
			rv = 0;
		}
		break;
	}
	case dt_store: {
		dux4f_store_header h;
		if (DUX4L_storehdr_read(&g_out, dev->store, &h) == 0) {
			DUX4L_storehdr_dump(&h, sb);
			rv = 0;
		}
		break;
	}
	case dt_banfile: {
		dux4f_banfile_header h;
		if (DUX4L_banfile_read_header(&msg, dev->env->banfile_path, &h) == 0) {
			DUX4L_banfile_dump_header(&h, sb);
			rv = 0;
		}
		break;
	}
	}
	if (rv == 0)
		print_header(&msg, sb);
	ZSB_delete(sb);
	return rv;
}
