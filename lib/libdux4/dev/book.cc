// The open book device: create, open, close and delete book files, store registration on
// disk, checkpoint pages and the ban journal kept inside the book.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "banjrn.h"
#include "devfile_open.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "devhdr.h"
#include "zeltrop/zas.h"

namespace {

#define DUX4L_BOOK_BANJRN_MAGIC 0x0dbbd28bu

#define BOOK_CHECK(b) ZAS_check_obj(b, DUX4L_BOOK_MAGIC)

// A store change written to the file reaches the header in memory through its store
// table and checksum only: the slot machine's threads read the rest (salts, sections)
// without a lock, and rewriting the same bytes under them would still race.
void book_take_store_table(dux4l_book *book, const dux4f_book_header &hdr)
{
	// The whole table is copied together with the checksum computed over the changed header, so
	// the two stay consistent in memory.
	memcpy(book->hdr.store, hdr.store, sizeof hdr.store);
	book->hdr.chksum = hdr.chksum;
}

// Descriptor duplicates owned by a ban journal opened from a book: the file stays open
// and locked while the journal lives, even after the book is closed.
struct dux4l_book_banjrn {
	uint32_t magic;
	int fd;
	int fd_dio;
};

// Called by DUX4L_banjrn_close once the writer thread has ended and the journal is freed. It
// touches only its own duplicates, so it works whether or not the book is still open.
void dux4l_book_banjrn_onclose(void *priv)
{
	auto *bb = static_cast<dux4l_book_banjrn *>(priv);
	ZAS_check_obj(bb, DUX4L_BOOK_BANJRN_MAGIC);
	dux4l_close_fd(bb->fd_dio);
	dux4l_close_fd(bb->fd);
	bb->magic = 0;
	free(bb);
}

// Checkpoint pages lie one after another from the start of the slot journal section, so page 0 is
// at its offset and page 1 is DUX4F_PAGE bytes further. The header must have that section. The
// cast makes the product 64 bits wide.
uint64_t checkpoint_offset(const dux4f_book_header *hdr, unsigned no)
{
	ZAS_assert(no < DUX4F_SLOTJRN_CHECKPOINTS);
	const dux4f_book_section *sj =
	    DUX4L_bookhdr_find_section(hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ZAS_assert(sj != NULL);
	return sj->offset + static_cast<uint64_t>(no) * DUX4F_PAGE;
}

// The alignment is what the page functions below assert for transfers through fd_dio. Zeroing
// keeps stray heap contents out of the part of the page that a checkpoint does not fill. The
// caller releases the page with free.
dux4f_slotjrn_cp_page *new_cp_page()
{
	auto *page = static_cast<dux4f_slotjrn_cp_page *>(
	    aligned_alloc(DUX4F_PAGE, sizeof(dux4f_slotjrn_cp_page)));
	ZAS_assert(page != NULL);
	memset(page, 0, sizeof *page);
	return page;
}

// What the open sequence shared with the store needs to know of a book.
struct BookKind {
	using device = dux4l_book;
	using conf = dux4l_conf_book;
	using stats = ZSC_dux4_book;
	// These members are compile-time constants, so the shared templates are instantiated for the
	// book with its types and functions and no table of function pointers is needed at run time.
	static constexpr uint32_t kMagic = DUX4L_BOOK_MAGIC;
	static constexpr uint32_t kVersionMinor = DUX4F_BOOK_VERSION_MINOR;
	static constexpr bool kReportStat = true;
	static constexpr auto conf_validate = DUX4L_conf_book_validate;
	static constexpr auto conf_dup = DUX4L_conf_book_dup;
	static constexpr auto conf_destroy = DUX4L_conf_book_destroy;
	static constexpr auto conf_msg = DUX4L_conf_book_msg;
	static constexpr auto file_open = DUX4L_bookfile_open;
	static constexpr auto header_read_fd = DUX4L_bookhdr_read_fd;
	static constexpr auto header_write_fd = DUX4L_bookhdr_write_fd;
	static constexpr auto header_chksum = DUX4F_bookhdr_chksum;
	// A book adds no check of its own to the shared open sequence, so this hook accepts every
	// device.
	static int check_opened(const dux4l_msg *, const dux4l_book *) { return 0; }
};

}  // namespace

dux4l_msg DUX4L_book_msg(const dux4l_msgtarget *target, const dux4l_book *book)
{
	BOOK_CHECK(book);
	return DUX4L_conf_book_msg(target, book->conf);
}

// The descriptors belong to the caller, who closes them with DUX4L_fdset_close. A failed open
// shows as a negative fd in the returned set.
dux4l_fdset DUX4L_bookfile_open(const dux4l_msgtarget *target, const dux4l_conf_book *conf)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(target, conf);
	return DUX4L_fdset_open(&msg, conf->path);
}

dux4l_book *DUX4L_book_open(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
			    ZSC_dux4_book *zsc)
{
	return dux4l_devfile_open<BookKind>(target, conf, zsc);
}

dux4l_book *DUX4L_book_open_fdset(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
				  const dux4l_fdset *set, ZSC_dux4_book *zsc)
{
	return dux4l_devfile_open_fdset<BookKind>(target, conf, set, zsc);
}

// Clears the caller's pointer before anything else. The slot machine must be gone first, since its
// threads read the book's header without a lock. Ban journals opened from the book may outlive it,
// because they hold their own descriptors.
void DUX4L_book_close(dux4l_book **pbook)
{
	ZAS_assert(pbook != NULL);
	dux4l_book *book = *pbook;
	*pbook = NULL;
	BOOK_CHECK(book);
	if (book->sm != NULL)
		ZAS_wrong("Book closed while slot machine is running");
	dux4l_devfile_release<BookKind>(book);
}

int DUX4L_bookfile_create(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
			  uint64_t table_salt, uint64_t journal_salt)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(target, conf);
	dux4f_book_header hdr;

	// Works in memory only, so a configuration that is refused here creates no file.
	if (DUX4L_bookhdr_init(target, conf, &hdr, table_salt, journal_salt) != 0)
		return DUX4L_ERR;
	// O_EXCL: an existing file is never overwritten.
	int fd = DUX4L_open_and_lock(&msg, conf->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	// Returns without the cleanup at fail: the path may name an existing file that this call did
	// not create.
	if (fd < 0)
		return DUX4L_ERR;
	DUX4L_msg(&msg, MSG_PROGRESS, "File created");

	if (DUX4L_file_allocate(&msg, fd, 0, 0, static_cast<off_t>(hdr.filesize)) != 0)
		goto fail;
	// The ban journal section is optional. Its tails are written with journal_salt, the salt
	// DUX4L_book_banjrn hands to dux4l_banjrn_open; with another one the new journal would be
	// refused as corrupted.
	if (const dux4f_book_section *bj =
		DUX4L_bookhdr_find_section(&hdr, DUX4F_BOOK_SECTION_BANJOURNAL)) {
		if (dux4l_banjrn_write_zerotails(fd, bj->offset, hdr.journal_salt) < 0) {
			DUX4L_msg(&msg, MSG_ERR, "Failed to write ban journal tails (%s)",
				  strerror(errno));
			goto fail;
		}
	}
	{
		// The block ends the scope of page, rc and saved before the label, so the earlier jumps to
		// fail do not cross their initializations, which C++ forbids. Only checkpoint 0 is
		// written, a zeroed one with its checksum.
		dux4f_slotjrn_cp_page *page = new_cp_page();
		page->cp.chksum = DUX4F_slotjrn_cpoint_chksum(&page->cp, hdr.journal_salt);
		const ssize_t rc = DUX4L_bookfile_write_checkpoint_page(fd, &hdr, 0, page);
		// Taken before free and the message call, either of which may change errno, so the text
		// names the error of the write.
		const int saved = errno;
		free(page);
		if (rc < 0) {
			DUX4L_msg(&msg, MSG_ERR, "Failed to write initial journal checkpoint (%s)",
				  strerror(saved));
			errno = saved;
			goto fail;
		}
	}
	// Everything else is on disk before the header that makes the file a book.
	if (dux4l_devfile_sync(&msg, fd) != 0 || DUX4L_bookhdr_write_fd(&msg, fd, &hdr) != 0)
		goto fail;
	dux4l_close_fd(fd);
	DUX4L_msg(&msg, MSG_PROGRESS, "File initialized");
	return DUX4L_OK;

fail:
	// Every jump here comes after the open succeeded, so fd is valid and the file is one this call
	// created.
	dux4l_devfile_abandon(&msg, conf->path, fd);
	return DUX4L_ERR;
}

int DUX4L_bookfile_delete(const dux4l_msgtarget *target, const dux4l_conf_book *conf)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(target, conf);
	return dux4l_devfile_delete(&msg, conf->path);
}

// Registers a store in a book file that is not open as a device: locks the file, changes the
// header and writes it back. Returns the index of the store, where 0 is a valid one, or a negative
// value on failure.
int DUX4L_bookfile_add_store(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
			     uint64_t store_unique)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(target, conf);
	dux4f_book_header hdr;

	// Without O_CREAT a missing book is an error and the mode argument has no effect.
	int fd = DUX4L_open_and_lock(&msg, conf->path, O_RDWR | O_CLOEXEC, 0);
	if (fd < 0)
		return DUX4L_ERR;
	// Stays negative when the header cannot be read, so that path also ends in the common close
	// below.
	int idx = -1;
	if (DUX4L_bookhdr_read_fd(&msg, fd, &hdr) == 0) {
		idx = DUX4L_bookhdr_add_store(&msg, &hdr, store_unique);
		// An index that did not reach the disk is withdrawn, so the caller does not go on with a
		// registration the file lacks.
		if (idx >= 0 && DUX4L_bookhdr_write_fd(&msg, fd, &hdr) != 0)
			idx = -1;
	}
	dux4l_close_fd(fd);
	return idx;
}

// Returns the byte count of the read, which can be short when the file ends early, so callers must
// compare it with the page size as DUX4L_book_read_checkpoint_page does.
ssize_t DUX4L_bookfile_read_checkpoint_page(int fd, const dux4f_book_header *hdr, unsigned no,
					    dux4f_slotjrn_cp_page *page)
{
	return DUX4L_pread_all(fd, page, sizeof *page,
			       static_cast<off_t>(checkpoint_offset(hdr, no)));
}

ssize_t DUX4L_bookfile_write_checkpoint_page(int fd, const dux4f_book_header *hdr, unsigned no,
					     const dux4f_slotjrn_cp_page *page)
{
	return DUX4L_pwrite_all(fd, page, sizeof *page,
				static_cast<off_t>(checkpoint_offset(hdr, no)));
}

// The page must be aligned to DUX4F_PAGE, as direct I/O on fd_dio needs. The checkpoint's checksum
// is not verified here; that is up to the caller.
int DUX4L_book_read_checkpoint_page(dux4l_book *book, unsigned no, dux4f_slotjrn_cp_page *page)
{
	BOOK_CHECK(book);
	ZAS_assert(no < DUX4F_SLOTJRN_CHECKPOINTS);
	ZAS_assert((uintptr_t)page % DUX4F_PAGE == 0);
	const ssize_t n = DUX4L_bookfile_read_checkpoint_page(book->fd_dio, &book->hdr, no, page);
	// A short read counts as a failure too, and only whole pages are added to the statistics.
	if (n != static_cast<ssize_t>(sizeof *page))
		return -1;
	book->zsc->c_io_read_bytes += sizeof *page;
	return 0;
}

// Writes the page as given: the caller must have set the checkpoint's checksum. Returns 0, or -1
// with nothing counted.
int DUX4L_book_write_checkpoint_page(dux4l_book *book, unsigned no,
				     const dux4f_slotjrn_cp_page *page)
{
	BOOK_CHECK(book);
	ZAS_assert(no < DUX4F_SLOTJRN_CHECKPOINTS);
	ZAS_assert((uintptr_t)page % DUX4F_PAGE == 0);
	const ssize_t n = DUX4L_bookfile_write_checkpoint_page(book->fd_dio, &book->hdr, no, page);
	if (n < 0)
		return -1;
	// Shared with the checkpoint's I/O engine, which adds from its own thread.
	__atomic_add_fetch(&book->zsc->c_io_write_slot_table_bytes, sizeof *page, __ATOMIC_RELAXED);
	return 0;
}

// Reads through an aligned page of its own, so cp may have any address. On failure cp is left
// untouched, and errno from the read survives the free.
int DUX4L_book_read_checkpoint(dux4l_book *book, unsigned no, dux4f_slotjrn_checkpoint *cp)
{
	ZAS_assert(cp != NULL);
	dux4f_slotjrn_cp_page *page = new_cp_page();
	const int rc = DUX4L_book_read_checkpoint_page(book, no, page);
	const int saved = errno;
	if (rc == 0)
		*cp = page->cp;
	free(page);
	errno = saved;
	return rc;
}

int DUX4L_book_write_checkpoint(dux4l_book *book, unsigned no, const dux4f_slotjrn_checkpoint *cp)
{
	ZAS_assert(cp != NULL);
	dux4f_slotjrn_cp_page *page = new_cp_page();
	// Copies the checkpoint with its checksum as it stands, so that must already match the
	// contents. The rest of the page goes out as zeros.
	page->cp = *cp;
	const int rc = DUX4L_book_write_checkpoint_page(book, no, page);
	const int saved = errno;
	free(page);
	errno = saved;
	return rc;
}

int DUX4L_book_add_store(const dux4l_msgtarget *target, dux4l_book *book, uint64_t store_unique)
{
	BOOK_CHECK(book);
	const dux4l_msg msg = DUX4L_book_msg(target, book);
	// The change is made on a copy and taken over only after the write succeeded. If adding or
	// writing fails, the open book keeps its old store table.
	dux4f_book_header hdr = book->hdr;
	const int idx = DUX4L_bookhdr_add_store(&msg, &hdr, store_unique);
	if (idx < 0 || DUX4L_bookhdr_write_fd(&msg, book->fd, &hdr) != 0)
		return DUX4L_ERR;
	book_take_store_table(book, hdr);
	return idx;
}

int DUX4L_book_remove_store(const dux4l_msgtarget *target, dux4l_book *book, uint64_t store_unique)
{
	BOOK_CHECK(book);
	const dux4l_msg msg = DUX4L_book_msg(target, book);
	dux4f_book_header hdr = book->hdr;
	// The short circuit keeps an unchanged header from being written when the removal fails.
	if (DUX4L_bookhdr_remove_store(&msg, &hdr, store_unique) != 0 ||
	    DUX4L_bookhdr_write_fd(&msg, book->fd, &hdr) != 0)
		return DUX4L_ERR;
	book_take_store_table(book, hdr);
	return DUX4L_OK;
}

uint64_t DUX4L_book_unique(const dux4l_book *book)
{
	BOOK_CHECK(book);
	return book->hdr.unique;
}

unsigned DUX4L_book_count_stores(const dux4l_book *book)
{
	BOOK_CHECK(book);
	unsigned n = 0;
	// A store_unique of 0 marks a free slot. The whole table is walked because used slots need not
	// be adjacent: the values 7, 0, 9 count as 2.
	for (const dux4f_book_store &s : book->hdr.store)
		n += s.store_unique != 0;
	return n;
}

int DUX4L_book_has_store(const dux4l_book *book, uint64_t store_unique)
{
	BOOK_CHECK(book);
	return DUX4L_bookhdr_has_store(&book->hdr, store_unique);
}

int DUX4L_book_get_storeid(const dux4l_book *book, uint64_t store_unique)
{
	BOOK_CHECK(book);
	return DUX4L_bookhdr_get_storeid(&book->hdr, store_unique);
}

int DUX4L_book_has_banjrn(const dux4l_book *book)
{
	BOOK_CHECK(book);
	return DUX4L_bookhdr_find_section(&book->hdr, DUX4F_BOOK_SECTION_BANJOURNAL) != NULL;
}

// Hands out a snapshot: stores added or removed later do not show in it.
void DUX4L_book_copy_header(const dux4l_book *book, dux4f_book_header *hdr)
{
	BOOK_CHECK(book);
	ZAS_assert(hdr != NULL);
	*hdr = book->hdr;
}

// Opens the journal on the book's ban journal section. The journal gets its own descriptors and
// copies the label and salt, so it can be closed after the book. Returns NULL after a message when
// the section is absent or refused.
dux4l_banjrn *DUX4L_book_banjrn(const dux4l_msgtarget *target, dux4l_book *book,
				ZSC_dux4_banjrn *zsc)
{
	BOOK_CHECK(book);
	ZAS_assert(book->fd >= 0);
	ZAS_assert(book->fd_dio >= 0);
	const dux4l_msg msg = DUX4L_book_msg(target, book);

	const dux4f_book_section *bj =
	    DUX4L_bookhdr_find_section(&book->hdr, DUX4F_BOOK_SECTION_BANJOURNAL);
	if (bj == NULL) {
		DUX4L_msg(&msg, MSG_ERR, "No ban journal section in book");
		return NULL;
	}
	if (bj->secdata.banjournal.ban_format != DUX4F_BOOK_BAN_FORMAT ||
	    bj->secdata.banjournal.ban_format_minor != DUX4F_BOOK_BAN_FORMAT_MINOR) {
		DUX4L_msg(&msg, MSG_ERR, "Ban journal has bans with incompatible format");
		return NULL;
	}
	// A header is checksummed, not authenticated: refuse a section that would put the
	// ring outside the book rather than trip an assertion on it.
	if (bj->offset % DUX4F_PAGE != 0 || bj->size % DUX4F_PAGE != 0 ||
	    bj->size < DUX4F_BOOK_BANJRN_MIN || bj->size > DUX4F_BANJRN_MAX_LEN ||
	    bj->offset > book->hdr.filesize || bj->size > book->hdr.filesize - bj->offset) {
		// The offset is compared with filesize before it is subtracted, so the unsigned difference
		// cannot wrap. In a book of 100 pages, a section at page 90 may have at most 10 pages; 11
		// are refused.
		DUX4L_msg(&msg, MSG_ERR, "Invalid ban journal section in book");
		return NULL;
	}

	auto *bb = static_cast<dux4l_book_banjrn *>(calloc(1, sizeof(dux4l_book_banjrn)));
	ZAS_assert(bb != NULL);
	bb->magic = DUX4L_BOOK_BANJRN_MAGIC;
	const dux4l_fdset pair = {book->fd, book->fd_dio};
	// The journal gets duplicates because its close hook closes them, which would otherwise take
	// the book's own descriptors away.
	if (dux4l_fdset_dup(&msg, &pair, &bb->fd, &bb->fd_dio) != 0) {
		free(bb);
		return NULL;
	}
	dux4l_banjrn *j = dux4l_banjrn_open(&msg, book->conf->id, book->hdr.journal_salt,
					    bb->fd_dio, bj->offset, bj->size, zsc);
	// No close hook is installed yet, so the duplicates and their record are released here by
	// hand, in the order the hook uses.
	if (j == NULL) {
		dux4l_close_fd(bb->fd_dio);
		dux4l_close_fd(bb->fd);
		free(bb);
		return NULL;
	}
	// Passes ownership of bb to the journal; from now on DUX4L_banjrn_close is what releases it.
	dux4l_banjrn_set_onclose(j, dux4l_book_banjrn_onclose, bb);
	return j;
}
