// Store headers and the open store device.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "devfile_open.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_store.h"
#include "devhdr.h"
#include "zeltrop/zas.h"

// Builds, checks, reads and writes store headers, creates and deletes store files, and provides
// the open store device. Creation builds the header in memory, creates and allocates the file,
// then writes the header. Opening runs through the devfile_open.h templates, which call back into
// the functions here by way of StoreKind. The accessors answer from the header and configuration
// copies held in the device, after checking its magic.
#define STORE_CHECK(s) ZAS_check_obj(s, DUX4L_STORE_MAGIC)

namespace {

// Filled by position, so the order must follow dux4l_header_kind; the two version numbers share a
// type, and swapping them would still compile.
constexpr dux4l_header_kind kStoreHeader = {
    "store",
    DUX4F_STORE_IDSTRING,
    "File is not an DUX4 store",
    DUX4F_STORE_VERSION,
    DUX4F_STORE_VERSION_MINOR,
    "Invalid store header checksum",
};

// Algorithm numbers start at 0, so the count itself is the first unknown one.
bool known_algorithm(uint32_t algo)
{
	return algo < DUX4F_STORE_CHKSUM_ALGOS;
}

// What the open sequence shared with the book needs to know of a store.
struct StoreKind {
	using device = dux4l_store;
	using conf = dux4l_conf_store;
	using stats = ZSC_dux4_store;
	static constexpr uint32_t kMagic = DUX4L_STORE_MAGIC;
	static constexpr uint32_t kVersionMinor = DUX4F_STORE_VERSION_MINOR;
	// A failing fstat in dux4l_devfile_check() is therefore an assertion failure for a store,
	// without a message.
	static constexpr bool kReportStat = false;
	static constexpr auto conf_validate = DUX4L_conf_store_validate;
	static constexpr auto conf_dup = DUX4L_conf_store_dup;
	static constexpr auto conf_destroy = DUX4L_conf_store_destroy;
	static constexpr auto conf_msg = DUX4L_conf_store_msg;
	static constexpr auto file_open = DUX4L_storefile_open;
	static constexpr auto header_read_fd = DUX4L_storehdr_read_fd;
	static constexpr auto header_write_fd = DUX4L_storehdr_write_fd;
	static constexpr auto header_chksum = DUX4F_storehdr_chksum;

	static int check_opened(const dux4l_msg *msg, const dux4l_store *store)
	{
		if (known_algorithm(store->hdr.chksum_algo))
			return 0;
		DUX4L_msg(msg, MSG_ERR, "Unknown store checksum algorithm used (%u)",
			  store->hdr.chksum_algo);
		return -1;
	}
};

}  // namespace

// Fills everything but the checksum, which stays 0 until DUX4L_storehdr_write_fd() computes it. A
// bad algorithm leaves *hdr untouched; a bad size leaves it partly filled, so use it only after
// DUX4L_OK.
int DUX4L_storehdr_init(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
			dux4f_store_header *hdr, uint64_t book_unique)
{
	ZAS_assert(hdr != NULL);
	const dux4l_msg msg = DUX4L_conf_store_msg(target, conf);
	const int algo = DUX4L_store_parse_chksum(conf->chksum_algo);
	if (algo < 0) {
		DUX4L_msg(&msg, MSG_ERR, "Invalid checksum algorithm");
		return DUX4L_ERR;
	}
	// Clears the bytes that no assignment below reaches, such as the tail of idstring, so that no
	// stack contents end up in the file.
	memset(hdr, 0, sizeof *hdr);
	strcpy(hdr->idstring, DUX4F_STORE_IDSTRING);
	hdr->chksum_algo = static_cast<uint32_t>(algo);
	hdr->version_minor = DUX4F_STORE_VERSION_MINOR;
	hdr->byteorder = DUX4F_BYTEORDER;
	hdr->version = DUX4F_STORE_VERSION;
	// Never 0, because DUX4L_Statelog_Find() takes a unique of 0 as none given and would match by
	// name alone.
	hdr->unique = dux4l_random_nonzero();
	hdr->headsize = kPage;
	// Rounds down to whole pages: a configured size of 10 pages and 100 bytes gives a filesize of
	// 10 pages, 9 of them for data.
	hdr->filesize = conf->size - conf->size % kPage;
	// The header takes one page, so two pages are the minimum. This test must precede the
	// subtraction below, which would wrap for a filesize of 0.
	if (hdr->filesize <= kPage) {
		DUX4L_msg(&msg, MSG_ERR, "Configured file size too small");
		return DUX4L_ERR;
	}
	if (hdr->filesize - kPage > DUX4F_STORE_MAX_DATA) {
		DUX4L_msg(&msg, MSG_ERR, "Configured file size too large");
		return DUX4L_ERR;
	}
	hdr->book_unique = book_unique;
	return DUX4L_OK;
}

int DUX4L_storehdr_read_fd(const dux4l_msg *msg, int fd, dux4f_store_header *hdr)
{
	ZAS_assert(hdr != NULL);
	// A version mismatch is passed on as DUX4L_ERR_VERSION, so callers can tell it from a damaged
	// header.
	const int rc = dux4l_header_read_checked(msg, fd, hdr, kStoreHeader, DUX4F_storehdr_chksum);
	if (rc != 0)
		return rc;
	if (!known_algorithm(hdr->chksum_algo)) {
		DUX4L_msg(msg, MSG_ERR, "Unknown store checksum algorithm");
		return DUX4L_ERR;
	}
	// A checksum proves no more than that the header was written whole: the data area
	// must still be whole pages behind a header of whole pages, and not empty.
	if (hdr->headsize < kPage || hdr->headsize % kPage != 0 || hdr->filesize % kPage != 0 ||
	    hdr->filesize <= hdr->headsize ||
	    hdr->filesize - hdr->headsize > DUX4F_STORE_MAX_DATA) {
		// A headsize and filesize of two pages each end here, since nothing is left for data.
		// DUX4L_store_size() relies on this refusal when it subtracts the two.
		DUX4L_msg(
		    msg, MSG_ERR, "Invalid store header geometry (headsize %ju, filesize %ju)",
		    static_cast<uintmax_t>(hdr->headsize), static_cast<uintmax_t>(hdr->filesize));
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

int DUX4L_storehdr_read(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
			dux4f_store_header *hdr)
{
	const dux4l_msg msg = DUX4L_conf_store_msg(target, conf);
	// Reads without taking the file lock, so it also works while the store is open elsewhere. A
	// version mismatch comes back as plain DUX4L_ERR here.
	return dux4l_header_read_path(&msg, conf->path, hdr, DUX4L_storehdr_read_fd);
}

int DUX4L_storehdr_write_fd(const dux4l_msg *msg, int fd, const dux4f_store_header *hdr)
{
	// The checksum goes into a copy and the caller's header keeps its old one, which is why
	// dux4l_devfile_open_fdset() recomputes its own after updating the minor version.
	dux4f_store_header copy = *hdr;
	copy.chksum = DUX4F_storehdr_chksum(&copy);
	return dux4l_header_pwrite(msg, fd, &copy, sizeof copy, "store");
}

void DUX4L_storehdr_dump(const dux4f_store_header *hdr, zsb *sb)
{
	ZAS_assert(hdr != NULL);
	dux4l_header_dump_common(sb, hdr->idstring, hdr->byteorder, hdr->version,
				 hdr->version_minor, hdr->headsize, hdr->filesize, hdr->unique);
	ZSB_printf(sb, "book_unique: 0x%016jx\n", static_cast<uintmax_t>(hdr->book_unique));
	ZSB_printf(sb, "chksum: 0x%016jx\n", static_cast<uintmax_t>(hdr->chksum));
}

int DUX4L_storefile_create(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
			   uint64_t book_unique)
{
	ZAS_assert(book_unique != 0);
	const dux4l_msg msg = DUX4L_conf_store_msg(target, conf);
	dux4f_store_header hdr;

	// Comes before the file is created, so an unusable configuration leaves nothing on disk.
	if (DUX4L_storehdr_init(target, conf, &hdr, book_unique) != 0)
		return DUX4L_ERR;
	// O_EXCL refuses an existing file, so the cleanup below can only remove a file created by this
	// call.
	int fd = DUX4L_open_and_lock(&msg, conf->path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (fd < 0)
		return DUX4L_ERR;
	DUX4L_msg(&msg, MSG_PROGRESS, "File created");
	// The header goes last: until then the allocated file reads as zeros, and a creation cut short
	// fails the idstring check on open.
	if (DUX4L_file_allocate(&msg, fd, 0, 0, static_cast<off_t>(hdr.filesize)) != 0 ||
	    DUX4L_storehdr_write_fd(&msg, fd, &hdr) != 0) {
		// Closes fd as well, so it must not be closed again here.
		dux4l_devfile_abandon(&msg, conf->path, fd);
		return DUX4L_ERR;
	}
	dux4l_close_fd(fd);
	DUX4L_msg(&msg, MSG_PROGRESS, "File initialized");
	return DUX4L_OK;
}

int DUX4L_storefile_delete(const dux4l_msgtarget *target, const dux4l_conf_store *conf)
{
	const dux4l_msg msg = DUX4L_conf_store_msg(target, conf);
	return dux4l_devfile_delete(&msg, conf->path);
}

// On failure the returned pair has fd -1; otherwise the caller owns both descriptors and the lock,
// and ends them with DUX4L_fdset_close().
dux4l_fdset DUX4L_storefile_open(const dux4l_msgtarget *target, const dux4l_conf_store *conf)
{
	const dux4l_msg msg = DUX4L_conf_store_msg(target, conf);
	return DUX4L_fdset_open(&msg, conf->path);
}

// A caller's zsc is used in place and not freed on close, so it must outlive the device; only a
// private set goes with it.
dux4l_store *DUX4L_store_open(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
			      ZSC_dux4_store *zsc)
{
	return dux4l_devfile_open<StoreKind>(target, conf, zsc);
}

dux4l_store *DUX4L_store_open_fdset(const dux4l_msgtarget *target, const dux4l_conf_store *conf,
				    const dux4l_fdset *set, ZSC_dux4_store *zsc)
{
	return dux4l_devfile_open_fdset<StoreKind>(target, conf, set, zsc);
}

void DUX4L_store_close(dux4l_store **pstore)
{
	ZAS_assert(pstore != NULL);
	dux4l_store *store = *pstore;
	*pstore = NULL;
	// The storage tool closes its store on every way out, opened or not.
	if (store == NULL)
		return;
	STORE_CHECK(store);
	dux4l_devfile_release<StoreKind>(store);
}

uint64_t DUX4L_store_unique(const dux4l_store *store)
{
	STORE_CHECK(store);
	return store->hdr.unique;
}

uint64_t DUX4L_store_bookunique(const dux4l_store *store)
{
	STORE_CHECK(store);
	return store->hdr.book_unique;
}

size_t DUX4L_store_size(const dux4l_store *store)
{
	STORE_CHECK(store);
	// Cannot wrap or be 0: the header was accepted on open only with filesize above headsize, both
	// in whole pages.
	return store->hdr.filesize - store->hdr.headsize;
}

const dux4l_conf_store *DUX4L_store_conf(const dux4l_store *store)
{
	STORE_CHECK(store);
	// Points at the device's own copy, which DUX4L_store_close() destroys.
	return store->conf;
}

ZSC_dux4_store *DUX4L_store_zsc(const dux4l_store *store)
{
	STORE_CHECK(store);
	return store->zsc;
}

void DUX4L_store_copy_header(const dux4l_store *store, dux4f_store_header *hdr)
{
	STORE_CHECK(store);
	ZAS_assert(hdr != NULL);
	*hdr = store->hdr;
}

dux4l_msg DUX4L_store_msg(const dux4l_msgtarget *target, const dux4l_store *store)
{
	STORE_CHECK(store);
	return DUX4L_conf_store_msg(target, store->conf);
}

void DUX4L_store_fill_info(const dux4l_store *store, dux4l_storeinfo *info)
{
	STORE_CHECK(store);
	ZAS_assert(info != NULL);
	memset(info, 0, sizeof *info);
	// Bytes behind the header, also the base of the reserve limit: with 1000 data pages, a
	// configured reserve of 150 pages is reported as 100, while one of 60 stays 60.
	const size_t data = DUX4L_store_size(store);
	info->store_unique = store->hdr.unique;
	info->segments_min = store->conf->segments_min;
	info->bigchunk_by4k = static_cast<uint32_t>(store->conf->reserve_chunksize / kPage);
	info->size_by4k = data / kPage;
	// The reserve never exceeds a tenth of the store.
	info->reserve_size_by4k = std::min(store->conf->reserve_size / kPage, data / (10 * kPage));
	info->segsize_by4k = store->conf->segsize / kPage;
	info->remap_threshold = store->conf->remap_threshold;
}

uint64_t DUX4L_store_chksum(const dux4l_store *store, const void *ptr, size_t len_by4k)
{
	STORE_CHECK(store);
	// The algorithm comes from the header, not the configuration, so a store keeps the one it was
	// created with even when the configured name changes later.
	return DUX4F_store_chksum(store->hdr.chksum_algo, ptr, len_by4k);
}
