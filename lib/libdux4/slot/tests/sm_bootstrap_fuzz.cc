// Slot tables of arbitrary contents, every slot with its table checksum recomputed (unless
// the input asks for a bad one), under a header whose counts the input may change (its
// checksum sealed again), started once with one scan worker and once with three: the
// header read refuses the book, or either start refuses it as damaged (-2) or succeeds,
// never crashes, and both reach the same result.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "boot_image.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_conf.h"
#include "zeltrop/zas.h"

namespace {

struct Book {
	dux4l_conf_env *env = nullptr;
	dux4l_conf_book *book = nullptr;
	dux4l_conf_store *store = nullptr;
	dux4f_book_header hdr{};
};

// A small book (1M, a few hundred slots) with one store of 10M, made once per process.
Book &TheBook()
{
	static Book b;
	if (b.env != nullptr)
		return b;
	const char *tmp = getenv("TMPDIR");
	const std::string dir =
	    std::string(tmp != nullptr ? tmp : ZT_FUZZ_TMPDIR) + "/sm-bootstrap-fuzz";
	ZAS_assert(system(("mkdir -p " + dir).c_str()) == 0);
	const std::string base = dir + "/" + std::to_string(getpid());
	const dux4l_msgtarget *t = &DUX4L_msg_null;
	b.env = DUX4L_conf_env();
	b.book = DUX4L_conf_book(b.env);
	b.store = DUX4L_conf_store(b.book);
	ZAS_assert(DUX4L_conf_book_set(t, b.book, "id", "fuzz") == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.book, "filename", (base + ".book").c_str()) == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.book, "size", "1M") == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.book, "banjournal_size", "0") == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.book, "slotjournal_percentage", "0") == nullptr);
	ZAS_assert(DUX4L_conf_store_set(t, b.store, "id", "fuzzstore") == nullptr);
	ZAS_assert(DUX4L_conf_store_set(t, b.store, "filename", (base + ".store").c_str()) ==
		   nullptr);
	ZAS_assert(DUX4L_conf_store_set(t, b.store, "size", "10M") == nullptr);
	unlink((base + ".book").c_str());
	unlink((base + ".store").c_str());
	ZAS_assert(DUX4L_bookfile_create(t, b.book, 0, 0) == 0);
	ZAS_assert(DUX4L_bookhdr_read(t, b.book, &b.hdr) == 0);
	ZAS_assert(DUX4L_storefile_create(t, b.store, b.hdr.unique) == 0);
	dux4f_store_header sh;
	ZAS_assert(DUX4L_storehdr_read(t, b.store, &sh) == 0);
	ZAS_assert(DUX4L_bookfile_add_store(t, b.book, sh.unique) >= 0);
	ZAS_assert(DUX4L_bookhdr_read(t, b.book, &b.hdr) == 0);
	return b;
}

// The header counts an input may overwrite, in the order its bytes overlay them.
uint64_t *HeaderCount(dux4f_book_header &h, unsigned i)
{
	static const unsigned kTypes[] = {DUX4F_BOOK_SECTION_SLOTJOURNAL,
					  DUX4F_BOOK_SECTION_SLOTJOURNAL, DUX4F_BOOK_SECTION_QSLOTS,
					  DUX4F_BOOK_SECTION_SLOTS};
	if (i == 4)
		return &h.maxslots;
	for (dux4f_book_section &s : h.section)
		if (s.type == kTypes[i])
			return i == 1 ? &s.secdata.slotjournal.checkpoint_seqdelta
				      : &s.secdata.slots.n_slots;
	ZAS_wrong("section missing");
}

void WriteHeader(const char *path, dux4f_book_header h)
{
	h.chksum = DUX4F_bookhdr_chksum(&h);
	const int fd = open(path, O_WRONLY | O_CLOEXEC);
	ZAS_assert(fd >= 0);
	ZAS_assert(pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h));
	close(fd);
}

}  // namespace

// Input: records of 1 + 168 bytes. The first byte picks the slot (below 72, three pages of
// the table) in its low bits; bit 7 writes a failing checksum, bit 6 keeps the header's
// index as given instead of the slot's own. The remaining 168 bytes are the slot. Bytes
// after the last whole record overlay, in native byte order, the header's journal slot
// count, checkpoint interval, quick slot count, slot count and maxslots (40 bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Book &b = TheBook();
	bootimg::Image img;
	const size_t rec = 1 + DUX4F_SLOT_SIZE;
	const size_t tail = size % rec;
	dux4f_book_header hdr = b.hdr;
	for (unsigned i = 0; i < 5 && 8 * i < tail; i++)
		memcpy(HeaderCount(hdr, i), data + size - tail + 8 * i,
		       std::min<size_t>(8, tail - 8 * i));
	for (size_t off = 0; off + rec <= size; off += rec) {
		const uint8_t ctl = data[off];
		const uint32_t idx = (ctl & 0x3f) % 72;
		dux4f_slot &s = img.slots[idx];
		memcpy(&s, data + off + 1, sizeof s);
		if (!(ctl & 0x40))
			s.hdr.idx = idx;
		if (ctl & 0x80)
			img.bad_chksum.insert(idx);
		else
			img.bad_chksum.erase(idx);
	}
	if (img.slots.empty())
		return 0;
	bootimg::Write(b.book->path, b.hdr, img);
	WriteHeader(b.book->path, hdr);
	dux4f_book_header read;
	if (DUX4L_bookhdr_read(&DUX4L_msg_null, b.book, &read) != 0) {
		ZAS_assert_text(memcmp(&hdr, &b.hdr, sizeof hdr) != 0,
				"the book's own header reads");
		return 0;
	}
	const bootimg::Outcome one = bootimg::Start(b.book, b.store, 1, {});
	bootimg::Write(b.book->path, b.hdr, img);
	WriteHeader(b.book->path, hdr);
	const bootimg::Outcome three = bootimg::Start(b.book, b.store, 3, {});
	ZAS_assert(one.err == 0 || one.err == DUX4L_ERR_CORRUPT);
	ZAS_assert_text(one.err == three.err, "the same book starts alike with 1 and 3 workers");
	if (one.err == 0)
		ZAS_assert_text(one == three, "the same book starts alike with 1 and 3 workers");
	return 0;
}
