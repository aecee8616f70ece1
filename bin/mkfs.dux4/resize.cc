// mkfs.dux4 resize: a book is rebuilt beside the old one and renamed over it; a store is
// grown at its end, or shrunk after the objects beyond the new end are deleted.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <limits.h>
#include <vector>

#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_files.h"
#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_slot.h"
#include "mkfs4.h"
#include "zeltrop/zas.h"
#include "zeltrop/zrnd.h"
#include "zeltrop/ztim.h"

namespace {

// Changes the size of existing device files to match the configuration, entered through
// cmd_resize. A book cannot be changed in place: resize_book_steps loads it into a slot machine,
// freezes that, and writes its tables and the saved bans to an interim file that finally takes the
// old name. All state of that path sits in one resize_book, whose destructor undoes whatever was
// reached. A store is changed in place, with a maintenance mark in its header around the change;
// before shrinking, evict deletes objects through a running machine on the store's book. For ban
// files the sizes are only compared.
constexpr uint32_t kResizeBookMagic = 0x07d58838u;
constexpr uint32_t kBanbufMagic = 0x0d66baebu;

// Owns a copy of one ban, because the journal it came from is closed, and the old file possibly
// deleted, before the bans are written again.
struct banbuf {
	uint32_t magic = kBanbufMagic;
	std::vector<uint8_t> spec;
};

// One store of the book being resized. In a counted entry the descriptors and header are valid,
// but store may still be NULL, since its silent open can fail without ending the resize.
struct resize_store {
	const dux4l_conf_store *conf = nullptr;
	dux4l_fdset fds{-1, -1};
	dux4f_store_header hdr{};
	dux4l_store *store = nullptr;
};

// The state of one book resize; its destructor is the clean-up of every way out.
struct resize_book {
	resize_book()
	{
		DUX4L_fdset_init(&old_fds);
		DUX4L_fdset_init(&tmp_fds);
	}
	~resize_book();
	resize_book(const resize_book &) = delete;
	resize_book &operator=(const resize_book &) = delete;

	// Lets save_ban assert that its untyped priv pointer really is a live resize_book.
	uint32_t magic = kResizeBookMagic;
	resize_store stores[DUX4F_BOOK_MAX_STORES];
	// The destructor closes only the entries below this count, so an entry must be counted before
	// any return that leaves its descriptors open.
	unsigned n_stores = 0;
	std::vector<banbuf> bans;
	device *dev = nullptr;
	dux4l_fdset old_fds;
	dux4f_book_header old_hdr{};
	dux4l_book *old_book = nullptr;
	dux4l_slotmachine *sm = nullptr;
	char tmp_path[PATH_MAX] = "";
	// While this is set, the destructor deletes the file it names. It must therefore be destroyed
	// early where no interim file exists, and right after the rename.
	dux4l_conf_book *tmp_conf = nullptr;
	dux4l_fdset tmp_fds;
	dux4f_book_header tmp_hdr{};
	dux4l_book *tmp_book = nullptr;
	// The number of slots to copy, taken from the frozen machine; it sizes both tables and goes
	// into the checkpoint.
	uint32_t tmpslots = 0;
};

resize_book::~resize_book()
{
	// The machine works on the old book and the stores, so it goes before either is closed.
	if (sm != nullptr)
		DUX4L_slotmachine_destroy(&sm);
	if (old_book != nullptr)
		DUX4L_book_close(&old_book);
	if (old_fds.fd >= 0)
		DUX4L_fdset_close(&old_fds);
	if (tmp_book != nullptr)
		DUX4L_book_close(&tmp_book);
	if (tmp_fds.fd >= 0)
		DUX4L_fdset_close(&tmp_fds);
	// Still set only when the rename was not reached, so the half-made interim file is removed and
	// a finished book is left alone.
	if (tmp_conf != nullptr) {
		DUX4L_bookfile_delete(&g_out, tmp_conf);
		DUX4L_conf_book_destroy(&tmp_conf);
	}
	for (unsigned i = 0; i < n_stores; i++) {
		DUX4L_store_close(&stores[i].store);
		if (stores[i].fds.fd >= 0)
			DUX4L_fdset_close(&stores[i].fds);
	}
	magic = 0;
}

void save_ban(const void *data, size_t len, void *priv)
{
	auto *rb = static_cast<resize_book *>(priv);
	ZAS_assert(rb->magic == kResizeBookMagic);
	if (len == 0)
		return;
	banbuf b;
	b.spec.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
	rb->bans.push_back(std::move(b));
}

double seconds_since(ztim_real t0)
{
	return ZTIM_real() - t0;
}

// Step 3: the configured stores of the book, opened silently.
int collect_stores(resize_book *rb)
{
	const dux4l_conf_store *cs;
	TAILQ_FOREACH(cs, &rb->dev->book->stores, list)
	{
		const dux4l_msg smsg = DUX4L_conf_store_msg(&g_out, cs);
		resize_store &rs = rb->stores[rb->n_stores];
		rs.conf = cs;
		rs.fds = DUX4L_storefile_open(&DUX4L_msg_null, cs);
		const dux4l_msg nmsg = DUX4L_conf_store_msg(&DUX4L_msg_null, cs);
		// A store that cannot be opened or has no readable header ends the resize without -f. With
		// -f it is passed over uncounted, and the next store reuses its array entry.
		if (rs.fds.fd < 0 || DUX4L_storehdr_read_fd(&nmsg, rs.fds.fd, &rs.hdr) != 0) {
			if (rs.fds.fd >= 0)
				DUX4L_fdset_close(&rs.fds);
			if (!g_opts.force) {
				DUX4L_msg(
				    &smsg, MSG_ERR,
				    "Store is not reachable for update after book resize. Use "
				    "force to override.");
				return -1;
			}
			DUX4L_msg(&smsg, MSG_WARN,
				  "Store is not reachable for update after book resize. Resizing "
				  "anyways.");
			continue;
		}
		// Counted before the ownership check, so that the destructor closes the descriptors when
		// that check returns.
		rb->n_stores++;
		if (rs.hdr.book_unique != rb->old_hdr.unique) {
			DUX4L_msg(&smsg, MSG_ERR, "Store is associated with another book");
			return -1;
		}
		// A NULL result is accepted here; the list of online stores is built later from the
		// non-NULL ones.
		rs.store = DUX4L_store_open_fdset(&DUX4L_msg_null, cs, &rs.fds, nullptr);
	}
	return 0;
}

// Step 13 and 14: one table of the frozen machine into its section of the interim book.
int write_table(resize_book *rb, dux4f_book_section_e type, size_t per_page, const char *what)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(&g_out, rb->dev->book);
	const dux4f_book_section *sec = DUX4L_bookhdr_find_section(&rb->tmp_hdr, type);
	ZAS_assert(sec != nullptr);
	size_t space = 0;
	void *addr = type == DUX4F_BOOK_SECTION_SLOTS
			 ? DUX4L_slotmachine_slotspace(rb->sm, &space)
			 : DUX4L_slotmachine_qslotspace(rb->sm, &space);
	// Rounds up to whole pages. With 17 slots and 8 per page, (17 + 7) / 8 gives 3 pages; with no
	// slots the length is 0 and nothing is written.
	const size_t len = (rb->tmpslots + per_page - 1) / per_page * DUX4F_PAGE;
	// The rounded length must fit both the memory it is read from and the section it goes to, or
	// the write would run into what follows the section.
	ZAS_assert(len <= space && len <= sec->size);
	DUX4L_msg(&msg, MSG_PROGRESS, "Writing %s table to resized book", what);
	const ztim_real t0 = ZTIM_real();
	if (len > 0 &&
	    DUX4L_pwrite_all(rb->tmp_fds.fd_dio, addr, len, static_cast<off_t>(sec->offset)) !=
		static_cast<ssize_t>(len)) {
		DUX4L_msg(&msg, MSG_ERR, "Failed to write %s table to resized book device (%s)",
			  what, strerror(errno));
		return -1;
	}
	// Capitalises the first letter by ASCII arithmetic, so "slot" prints as "Slot"; what must
	// start with a lower-case letter.
	DUX4L_msg(&msg, MSG_PROGRESS, "%c%s table written to resized book in %.2f seconds",
		  what[0] - 'a' + 'A', what + 1, seconds_since(t0));
	return 0;
}

// One past the highest vary index a VARYLIB slot below `used` carries; 0 when none does.
uint64_t vary_index_end(dux4l_slotmachine *sm, uint32_t used)
{
	uint64_t end = 0;
	for (uint32_t i = 0; i < used; i++) {
		const dux4f_slot *s = DUX4L_slot_c(sm, i);
		// Slots come in no particular index order, so the largest is kept: indexes 3, 7 and 5 give
		// 8. The value is widened before one is added, so that the highest index cannot wrap to 0.
		if (s->hdr.type == DUX4F_SLOT_VARYLIB && s->varylib.varylib_idx >= end)
			end = uint64_t{s->varylib.varylib_idx} + 1;
	}
	return end;
}

int create_interim(resize_book *rb, const dux4l_msg *msg)
{
	// With -f and this environment variable set, the old file is deleted at once, without first
	// trying to fit both files on the disk.
	const bool delete_first = g_opts.force && getenv("ZTC_WORKDIR") != nullptr;
	if (!delete_first) {
		// The old table salt is carried over because the slot and quickslot tables are later
		// copied as they are.
		if (DUX4L_bookfile_create(&g_out, rb->tmp_conf, rb->old_hdr.table_salt, 0) == 0)
			return 0;
		// Only a full disk leads on to deleting the old book; after any other error it stays
		// untouched. This relies on errno still being that of the failed creation.
		if (errno != ENOSPC)
			return -1;
		if (!g_opts.force) {
			DUX4L_msg(msg, MSG_ERR,
				  "No space to create interim book device. Use force to delete "
				  "current device before creating the new device. Note that this "
				  "will have destroyed the book device on subsequent failures.");
			return -1;
		}
	}
	DUX4L_msg(msg, MSG_WARN, "Deleting file device to make space");
	// Once this succeeds, the new book is built from memory alone: the saved header, the saved
	// bans and the frozen machine's tables. A later failure leaves no book under the old name.
	if (DUX4L_bookfile_delete(&g_out, rb->dev->book) != 0)
		return -1;
	// The frozen machine may still hold a descriptor of the unlinked file: its blocks
	// are given back only when it is emptied.
	if (ftruncate(rb->old_fds.fd, 0) != 0)
		DUX4L_msg(msg, MSG_WARN, "Failed to truncate file (%s)", strerror(errno));
	DUX4L_book_close(&rb->old_book);
	DUX4L_fdset_close(&rb->old_fds);
	return DUX4L_bookfile_create(&g_out, rb->tmp_conf, rb->old_hdr.table_salt, 0);
}

// The directory part of `path`, up to and including its last '/' ("" when it has none).
size_t dir_len(const char *path)
{
	const char *slash = strrchr(path, '/');
	// "/data/book" gives 6, the length of "/data/", and "book" gives 0.
	return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Flushes the directory holding `path`, so that a rename in it is durable.
int sync_directory(const char *path)
{
	char dir[PATH_MAX];
	const size_t n = dir_len(path);
	// A bare file name lives in the working directory, which is opened as "." because an empty
	// path cannot be opened.
	if (n == 0)
		snprintf(dir, sizeof dir, ".");
	else
		snprintf(dir, sizeof dir, "%.*s", static_cast<int>(n), path);
	const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	const int rv = fsync(fd);
	// close() may change errno, and the caller prints the error of the fsync.
	const int saved = errno;
	close(fd);
	errno = saved;
	return rv;
}

// Any step may simply return -1, since the destructor of rb cleans up. The checks that can refuse
// the new size come before create_interim, the first step that can alter the old file.
int resize_book_steps(resize_book *rb)
{
	device *dev = rb->dev;
	const dux4l_msg msg = DUX4L_conf_book_msg(&g_out, dev->book);
	DUX4L_msg(&msg, MSG_PROGRESS, "Resize book");
	rb->old_fds = DUX4L_bookfile_open(&g_out, dev->book);
	if (rb->old_fds.fd < 0 || DUX4L_bookhdr_read_fd(&msg, rb->old_fds.fd, &rb->old_hdr) != 0)
		return -1;
	// Holds the layout the configuration asks for. It serves the size comparison and the limit
	// checks and is never written; the interim file gets a header of its own.
	dux4f_book_header want;
	if (DUX4L_bookhdr_init(&g_out, dev->book, &want, 0, 0) != 0)
		return -1;
	if (DUX4L_bookhdr_compare_sizes(&rb->old_hdr, &want)) {
		DUX4L_msg(&msg, MSG_PROGRESS, "No resize necessary");
		return 0;
	}
	DUX4L_msg(&msg, MSG_PROGRESS, "Resizing book");
	if (collect_stores(rb) != 0)
		return -1;

	rb->old_book = DUX4L_book_open_fdset(&g_out, dev->book, &rb->old_fds, nullptr);
	if (rb->old_book == nullptr)
		return -1;
	const dux4l_msg bmsg = DUX4L_book_msg(&g_out, rb->old_book);
	dux4l_banjrn *jrn = DUX4L_book_banjrn(&g_out, rb->old_book, nullptr);
	if (jrn == nullptr)
		return -1;
	// The bans are kept in memory because create_interim may delete the file they are read from.
	DUX4L_banjrn_replay(jrn, save_ban, rb);
	DUX4L_banjrn_close(&jrn);

	// The stores go online, so that their objects stay reachable while the machine runs.
	dux4l_store *online[DUX4F_BOOK_MAX_STORES];
	unsigned n_online = 0;
	// Takes only stores that opened and that the old book's own table lists; a matching book id in
	// the store's header is not enough.
	for (unsigned i = 0; i < rb->n_stores; i++)
		if (rb->stores[i].store != nullptr &&
		    DUX4L_book_has_store(rb->old_book, rb->stores[i].hdr.unique))
			online[n_online++] = rb->stores[i].store;
	int err = 0;
	rb->sm =
	    DUX4L_slotmachine_start(&g_out, rb->old_book, n_online, online, nullptr,
				    static_cast<unsigned>(get_nprocs()), nullptr, nullptr, &err);
	if (rb->sm == nullptr)
		return -1;
	// From here the tables must stand still: the slot count, the highest vary index and the two
	// copied tables have to describe the same moment.
	DUX4L_slotmachine_freeze(rb->sm);
	rb->tmpslots = DUX4L_slotmachine_maxslotsused(rb->sm);
	const dux4f_book_section *want_slots =
	    DUX4L_bookhdr_find_section(&want, DUX4F_BOOK_SECTION_SLOTS);
	// The used slots must fit both the limit in the new header and the slots its section really
	// has room for. A book using 1000 slots cannot shrink to 800.
	if (rb->tmpslots > want.maxslots || want_slots == nullptr ||
	    rb->tmpslots > want_slots->secdata.slots.n_slots) {
		DUX4L_msg(&bmsg, MSG_ERR,
			  "Book uses %u slots, more than the %ju slots of the new size",
			  rb->tmpslots, static_cast<uintmax_t>(want.maxslots));
		return -1;
	}

	// Vary indexes live in the book's slots and are bounded by maxslots at every start,
	// but they follow the peak count of specs ever alive, not the slots in use.
	const uint64_t vary_end = vary_index_end(rb->sm, rb->tmpslots);
	// Since vary_end is one past the highest index, index 799 fits 800 slots (800 > 800 is false)
	// and index 800 is refused.
	if (vary_end > want.maxslots) {
		DUX4L_msg(&bmsg, MSG_ERR,
			  "Book uses vary index %ju, not below the %ju slots of the new size",
			  static_cast<uintmax_t>(vary_end - 1),
			  static_cast<uintmax_t>(want.maxslots));
		return -1;
	}

	const char *path = dev->book->path;
	// The interim file goes into the directory of the old one because rename() cannot cross file
	// systems. The random suffix makes a clash with a leftover file unlikely.
	const int n = snprintf(rb->tmp_path, sizeof rb->tmp_path, "%.*sbook-resize-%u",
			       static_cast<int>(dir_len(path)), path,
			       static_cast<unsigned>(ZRND_xshiro128ss()));
	// snprintf returns the length it needed, so a value of the buffer size or more means the path
	// was cut.
	if (n < 0 || static_cast<size_t>(n) >= sizeof rb->tmp_path) {
		DUX4L_msg(&msg, MSG_ERR, "Path of the interim book too long");
		return -1;
	}
	rb->tmp_conf = DUX4L_conf_book_dup(dev->book);
	ZAS_assert(rb->tmp_conf != nullptr);
	const char *set_err = DUX4L_conf_book_set(&g_out, rb->tmp_conf, "filename", rb->tmp_path);
	if (set_err != nullptr) {
		DUX4L_msg(&msg, MSG_ERR, "%s", set_err);
		// No file has been created yet, so the destructor must not find a configuration to delete
		// by.
		DUX4L_conf_book_destroy(&rb->tmp_conf);
		return -1;
	}
	if (create_interim(rb, &msg) != 0) {
		// A failed creation removed its file; nothing is left to delete.
		DUX4L_conf_book_destroy(&rb->tmp_conf);
		return -1;
	}

	// The interim book takes the old book's identity and store table, so that the stores
	// still belong to it after the rename.
	rb->tmp_fds = DUX4L_bookfile_open(&g_out, rb->tmp_conf);
	const dux4l_msg tmsg = DUX4L_conf_book_msg(&g_out, rb->tmp_conf);
	if (rb->tmp_fds.fd < 0 || DUX4L_bookhdr_read_fd(&tmsg, rb->tmp_fds.fd, &rb->tmp_hdr) != 0)
		return -1;
	memcpy(rb->tmp_hdr.store, rb->old_hdr.store, sizeof rb->tmp_hdr.store);
	rb->tmp_hdr.unique = rb->old_hdr.unique;
	if (DUX4L_bookhdr_write_fd(&tmsg, rb->tmp_fds.fd, &rb->tmp_hdr) != 0)
		return -1;
	rb->tmp_book = DUX4L_book_open_fdset(&g_out, rb->tmp_conf, &rb->tmp_fds, nullptr);
	if (rb->tmp_book == nullptr)
		return -1;

	DUX4L_msg(&msg, MSG_PROGRESS, "Writing ban list to resized book");
	ztim_real t0 = ZTIM_real();
	ZSC_dux4_banjrn zsc{};
	jrn = DUX4L_book_banjrn(&g_out, rb->tmp_book, &zsc);
	if (jrn == nullptr)
		return -1;
	iopanic_record rec{};
	// The recorder has to be in place before the first ban, or an early I/O error would be missing
	// from the checked close.
	DUX4L_banjrn_set_iopanic(jrn, iopanic_recorder, &rec);
	for (const banbuf &b : rb->bans)
		DUX4L_banjrn_add(jrn, b.spec.data(), b.spec.size());
	char buf[320];
	const char *jerr = banjrn_close_checked(&jrn, &rec, &zsc, buf, sizeof buf);
	if (jerr != nullptr) {
		DUX4L_msg(&msg, MSG_ERR, "Failed to write ban journal (%s)", jerr);
		return -1;
	}
	DUX4L_msg(&msg, MSG_PROGRESS, "Ban list written to resized book in %.2f seconds",
		  seconds_since(t0));

	DUX4L_msg(&msg, MSG_PROGRESS,
		  "Writing %u slots from the previous book into the interim book", rb->tmpslots);
	if (write_table(rb, DUX4F_BOOK_SECTION_SLOTS, DUX4F_SLOTS_PER_PAGE, "slot") != 0 ||
	    write_table(rb, DUX4F_BOOK_SECTION_QSLOTS, DUX4F_QSLOTS_PER_PAGE, "quickslot") != 0)
		return -1;
	// Tells the next start how many slots of the copied table are in use. The checksum is computed
	// after seq and maxslotsused are set, and with the interim header's journal salt, as the
	// checkpoint is written to that book.
	dux4f_slotjrn_checkpoint cp{};
	cp.seq = 0;
	cp.maxslotsused = rb->tmpslots;
	cp.chksum = DUX4F_slotjrn_cpoint_chksum(&cp, rb->tmp_hdr.journal_salt);
	if (DUX4L_book_write_checkpoint(rb->tmp_book, 0, &cp) != 0) {
		DUX4L_msg(&msg, MSG_ERR, "Failed to write journal checkpoint (%s)",
			  strerror(errno));
		return -1;
	}
	// Tables and checkpoint must be on disk before the name points at them.
	if (fdatasync(rb->tmp_fds.fd) != 0) {
		DUX4L_msg(&msg, MSG_ERR, "Failed to sync resized book (%s)", strerror(errno));
		return -1;
	}

	// The tables are copied and synced, so the machine is stopped before the book it runs on loses
	// its name.
	DUX4L_slotmachine_destroy(&rb->sm);
	if (rename(rb->tmp_path, path) != 0) {
		DUX4L_msg(&msg, MSG_ERR, "Failed to overwrite existing book (%s)", strerror(errno));
		return -1;
	}
	// The temporary name no longer exists. Dropping the configuration here keeps the destructor
	// from running its delete after a successful rename.
	DUX4L_conf_book_destroy(&rb->tmp_conf);
	// A failure here is reported as a failed resize, although the new book already stands under
	// the old name.
	if (sync_directory(path) != 0) {
		DUX4L_msg(&msg, MSG_ERR, "Failed to sync book directory (%s)", strerror(errno));
		return -1;
	}
	return 0;
}

int resize_book_device(device *dev)
{
	resize_book rb;
	rb.dev = dev;
	const int rv = resize_book_steps(&rb);
	if (rv != 0) {
		const dux4l_msg msg = DUX4L_conf_book_msg(&g_out, dev->book);
		DUX4L_msg(&msg, MSG_ERR, "Book resize failed");
	}
	return rv;
}

// ---- stores ----------------------------------------------------------------------------

struct evict_state {
	dux4l_slotmachine *sm;
	uint64_t data_by4k;  // the shrunk file's data area in 4 KB units
	unsigned evicted;
};

// Extents count 4 KB units from the data area, which starts behind the store header (one
// page as the tool writes it, as long as the header says): one that ends beyond the
// shrunk data area does not fit the shrunk file.
bool alloc_evicted(const evict_state *es, const dux4f_alloc *a)
{
	ZAS_assert(a->ext.size_by4k != 0);
	// An extent may end exactly at the limit. With 100 units left, offset 96 and size 4 end at 100
	// and stay, while offset 97 and size 4 end at 101 and go. The cast keeps the sum from wrapping
	// in 32 bits.
	return static_cast<uint64_t>(a->ext.off_by4k) + a->ext.size_by4k > es->data_by4k;
}

// Tells whether any extent of the object, in its own slot or in the continuation slots chained to
// it, lies beyond the new end. One is enough, because an object is deleted as a whole.
bool object_evicted(const evict_state *es, const dux4f_obj *obj)
{
	// The allocations follow the tags and extras in the same array: with 1 tag and 2 extras the
	// first allocation is entry 3.
	const unsigned first = obj->n_qtag + obj->n_extra;
	for (unsigned i = 0; i < obj->n_alloc; i++)
		if (alloc_evicted(es, &obj->objdata[first + i].alloc))
			return true;
	for (uint32_t next = obj->hdr.chain_next; next != DUX4F_SLOTCHAIN_END;) {
		const dux4f_cont *cont = DUX4L_slot_cont_c(es->sm, next);
		ZAS_assert(cont != nullptr);
		const unsigned cfirst = cont->n_qtag + cont->n_extra;
		for (unsigned i = 0; i < cont->n_alloc; i++)
			if (alloc_evicted(es, &cont->contdata[cfirst + i].alloc))
				return true;
		next = cont->hdr.chain_next;
	}
	return false;
}

void evict_one(dux4f_obj *obj, void *priv)
{
	auto *es = static_cast<evict_state *>(priv);
	if (!object_evicted(es, obj))
		return;
	// obj must not be used after this call, which takes the pointer's address to give the object
	// up.
	DUX4L_obj_delete(es->sm, &obj);
	es->evicted++;
}

// Deletes the objects that do not fit newsize and syncs the book before returning 0. The file
// itself is not shortened here. The caller must have checked that newsize exceeds the header size.
// After the opens, each failure breaks out of the one-pass loop to a common clean-up.
int evict(device *dev, const dux4l_fdset *fds, const dux4f_store_header *hdr, uint64_t newsize)
{
	const dux4l_msg smsg = DUX4L_conf_store_msg(&g_out, dev->store);
	dux4l_store *stores[DUX4F_BOOK_MAX_STORES];
	unsigned n = 0;
	dux4l_store *store = DUX4L_store_open_fdset(&g_out, dev->store, fds, nullptr);
	if (store == nullptr)
		return -1;
	dux4l_book *book = DUX4L_book_open(&g_out, dev->book, nullptr);
	int rv = -1;
	dux4l_slotmachine *sm = nullptr;
	do {
		if (book == nullptr)
			break;
		const dux4l_msg bmsg = DUX4L_book_msg(&g_out, book);
		// The link is checked from both ends: the store's header must name this book, and below
		// the book's table must list this store.
		if (DUX4L_book_unique(book) != hdr->book_unique) {
			DUX4L_msg(&smsg, MSG_ERR, "Store does not belong in book");
			break;
		}
		if (DUX4L_book_get_storeid(book, DUX4L_store_unique(store)) < 0) {
			DUX4L_msg(&smsg, MSG_ERR, "Store is not associated with book");
			break;
		}
		// Every other readable store of the book goes online too, so that none of
		// their objects counts as unreachable: the machine's liberator frees
		// unreachable objects when the book is short of free slots. One that cannot
		// be opened now (another process holds it) refuses the shrink without -f.
		unsigned unreachable = 0;
		n = open_book_stores(dev->book, book, stores, dev->store, &unreachable);
		// The store being shrunk was passed over by open_book_stores, as it is open already. It is
		// added last so that the clean-up can leave it out by lowering n.
		stores[n++] = store;
		if (unreachable > 0 && !g_opts.force)
			break;
		int err = 0;
		sm = DUX4L_slotmachine_start(&g_out, book, n, stores, nullptr,
					     static_cast<unsigned>(get_nprocs()), nullptr, nullptr,
					     &err);
		if (sm == nullptr)
			break;
		// The header is taken off before dividing: a new size of 40960 bytes with a 4096-byte
		// header leaves 36864 / 4096 = 9 units of data.
		evict_state es{sm, (newsize - hdr->headsize) / DUX4F_PAGE, 0};
		DUX4L_obj_iterate(sm, DUX4L_book_get_storeid(book, DUX4L_store_unique(store)),
				  evict_one, &es);
		DUX4L_msg(&smsg, MSG_PROGRESS, "Evicted %u objects from store", es.evicted);
		// The deletions must be in the book before the caller cuts the file, or the book could
		// still refer to extents that no longer exist.
		if (DUX4L_slotmachine_sync(sm) < 0) {
			DUX4L_msg(&bmsg, MSG_ERR, "Failed to sync book");
			break;
		}
		rv = 0;
	} while (0);
	// The machine goes first, as it is still using the stores and the book closed after it.
	if (sm != nullptr)
		DUX4L_slotmachine_destroy(&sm);
	if (n > 0)
		n--;  // the last is `store`, closed below
	close_stores(stores, n);
	DUX4L_store_close(&store);
	if (book != nullptr)
		DUX4L_book_close(&book);
	return rv;
}

int resize_store_steps(device *dev, dux4l_fdset *fds)
{
	const dux4l_msg msg = DUX4L_conf_store_msg(&g_out, dev->store);
	DUX4L_msg(&msg, MSG_PROGRESS, "Resize store");
	*fds = DUX4L_storefile_open(&g_out, dev->store);
	dux4f_store_header hdr;
	if (fds->fd < 0 || DUX4L_storehdr_read_fd(&msg, fds->fd, &hdr) != 0)
		return -1;
	// The mark is on disk while the file size is being changed, so finding it here means an
	// earlier resize never finished and the header's size cannot be relied on.
	if (hdr.maintenance) {
		DUX4L_msg(&msg, MSG_ERR, "Store file left in maintenance mode and is corrupt");
		return -1;
	}
	dux4f_store_header want;
	if (DUX4L_storehdr_init(&g_out, dev->store, &want, 0) != 0)
		return -1;
	// Only the configured and the recorded file size are compared; equal sizes leave the file
	// unwritten.
	if (want.filesize == hdr.filesize) {
		DUX4L_msg(&msg, MSG_PROGRESS, "No resize necessary");
		return 0;
	}
	const uint64_t oldsize = hdr.filesize, newsize = want.filesize;
	if (newsize > oldsize) {
		DUX4L_msg(&msg, MSG_PROGRESS, "Increasing store size");
		// Written before the file grows, so that an interruption between here and the last header
		// write is noticed at the next resize.
		hdr.maintenance = 1;
		if (DUX4L_storehdr_write_fd(&msg, fds->fd, &hdr) != 0)
			return -1;
		if (DUX4L_file_allocate(&msg, fds->fd, 0, static_cast<off_t>(oldsize),
					static_cast<off_t>(newsize - oldsize)) != 0) {
			// Undoes a partial allocation. If even this fails, the mark stays on disk; otherwise
			// it is cleared and the store keeps its old size, but the resize still counts as
			// failed.
			if (DUX4L_file_truncate(&msg, fds->fd, static_cast<off_t>(oldsize)) != 0)
				return -1;
			hdr.maintenance = 0;
			DUX4L_storehdr_write_fd(&msg, fds->fd, &hdr);
			return -1;
		}
		// Changed in memory only after the space exists; the write at the end puts it on disk.
		hdr.filesize = newsize;
	} else {
		DUX4L_msg(&msg, MSG_PROGRESS, "Decreasing store size");
		// A header longer than the new size would leave no data area behind it.
		if (newsize <= hdr.headsize) {
			DUX4L_msg(&msg, MSG_ERR, "Configured file size too small");
			return -1;
		}
		// Runs before the maintenance mark is set, so a refused or failed eviction leaves the file
		// at its old size and unmarked, though some objects may already be deleted.
		if (evict(dev, fds, &hdr, newsize) != 0)
			return -1;
		hdr.maintenance = 1;
		// The mark must be written before the truncation, which cannot be undone.
		if (DUX4L_storehdr_write_fd(&msg, fds->fd, &hdr) != 0 ||
		    DUX4L_file_truncate(&msg, fds->fd, static_cast<off_t>(newsize)) != 0)
			return -1;
		hdr.filesize = newsize;
	}
	// One header write both records the new size and clears the mark.
	hdr.maintenance = 0;
	if (DUX4L_storehdr_write_fd(&msg, fds->fd, &hdr) != 0)
		return -1;
	DUX4L_msg(&msg, MSG_PROGRESS, "Store resized");
	return 0;
}

int resize_store_device(device *dev)
{
	dux4l_fdset fds;
	DUX4L_fdset_init(&fds);
	// The steps hand back the descriptors through fds even when they fail, so they are closed in
	// this one place.
	const int rv = resize_store_steps(dev, &fds);
	if (fds.fd >= 0)
		DUX4L_fdset_close(&fds);
	if (rv != 0) {
		const dux4l_msg msg = DUX4L_conf_store_msg(&g_out, dev->store);
		DUX4L_msg(&msg, MSG_ERR, "Store resize failed");
	}
	return rv;
}

int resize_banfile(device *dev)
{
	const dux4l_msg msg = DUX4L_banfile_msg(&g_out, dev->env);
	DUX4L_msg(&msg, MSG_PROGRESS, "Resize banfile");
	dux4f_banfile_header want, have;
	// The wanted header is only built in memory, to compare its size with that of the existing
	// file; nothing is written to the ban file.
	if (DUX4L_banfile_init_header(&msg, &want, dev->env->banfile_size) != 0 ||
	    DUX4L_banfile_read_header(&msg, dev->env->banfile_path, &have) != 0)
		return -1;
	if (want.filesize == have.filesize) {
		DUX4L_msg(&msg, MSG_PROGRESS, "No resize necessary");
		return 0;
	}
	DUX4L_msg(&msg, MSG_ERR, "Resize of banfile is not implemented");
	return -1;
}

}  // namespace

int cmd_resize(device *dev)
{
	switch (dev->type) {
	case dt_book: return resize_book_device(dev);
	case dt_store: return resize_store_device(dev);
	// Leaves the switch for the call below, which also gives the function a return on every path.
	case dt_banfile: break;
	}
	return resize_banfile(dev);
}
