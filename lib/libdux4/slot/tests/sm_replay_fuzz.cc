// Slot journals of arbitrary contents replayed at start. Every journal slot of the input
// gets a checksum that verifies at its sequence number (the first input byte may pick one
// left torn), so the replay reaches the checks behind the checksums: the start either
// succeeds, after which the slot machine syncs and stops cleanly, or refuses the book as
// damaged (-2); it never crashes or reads outside its tables.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_slotmachine.h"
#include "zeltrop/zas.h"

namespace {

struct Book {
	dux4l_conf_env *env = nullptr;
	dux4l_conf_book *conf = nullptr;
	dux4f_book_header hdr{};
	const dux4f_book_section *jrn = nullptr;
	const dux4f_book_section *slots = nullptr;
	const dux4f_book_section *qslots = nullptr;
};

// A small book with the smallest journal ring (48 slots), made once per process.
Book &TheBook()
{
	static Book b;
	if (b.env != nullptr)
		return b;
	const char *tmp = getenv("TMPDIR");
	std::string dir = std::string(tmp != nullptr ? tmp : ZT_FUZZ_TMPDIR) + "/sm-replay-fuzz";
	ZAS_assert(system(("mkdir -p " + dir).c_str()) == 0);
	const std::string path = dir + "/book." + std::to_string(getpid());
	unlink(path.c_str());
	const dux4l_msgtarget *t = &DUX4L_msg_null;
	b.env = DUX4L_conf_env();
	b.conf = DUX4L_conf_book(b.env);
	ZAS_assert(DUX4L_conf_book_set(t, b.conf, "id", "fuzz") == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.conf, "filename", path.c_str()) == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.conf, "size", "1M") == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.conf, "banjournal_size", "0") == nullptr);
	ZAS_assert(DUX4L_conf_book_set(t, b.conf, "slotjournal_percentage", "0") == nullptr);
	ZAS_assert(DUX4L_bookfile_create(t, b.conf, 0, 0) == 0);
	ZAS_assert(DUX4L_bookhdr_read(t, b.conf, &b.hdr) == 0);
	b.jrn = DUX4L_bookhdr_find_section(&b.hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	b.slots = DUX4L_bookhdr_find_section(&b.hdr, DUX4F_BOOK_SECTION_SLOTS);
	b.qslots = DUX4L_bookhdr_find_section(&b.hdr, DUX4F_BOOK_SECTION_QSLOTS);
	ZAS_assert(b.jrn != NULL && b.slots != NULL && b.qslots != NULL);
	return b;
}

void PutZeros(int fd, uint64_t off, uint64_t len)
{
	std::vector<uint8_t> zero(len);
	ZAS_assert(pwrite(fd, zero.data(), len, static_cast<off_t>(off)) ==
		   static_cast<ssize_t>(len));
}

}  // namespace

// Input: byte 0 the torn slot (0xff: none), byte 1 the checkpoint's page (seq = 24 × it,
// below the ring), bytes 2..5 its maxslotsused, then journal slots of 168 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 6)
		return 0;
	Book &b = TheBook();
	const uint64_t n_slots = b.jrn->secdata.slotjournal.n_slots;
	const unsigned torn = data[0];
	const uint64_t seq = (data[1] % (n_slots / DUX4F_SLOTS_PER_PAGE)) * DUX4F_SLOTS_PER_PAGE;
	uint32_t maxslotsused;
	memcpy(&maxslotsused, data + 2, sizeof maxslotsused);
	data += 6;
	size -= 6;

	const int fd = open(b.conf->path, O_RDWR | O_CLOEXEC);
	ZAS_assert(fd >= 0);
	// A clean slate: both tables and the whole journal section zero.
	PutZeros(fd, b.slots->offset, b.slots->size);
	PutZeros(fd, b.qslots->offset, b.qslots->size);
	PutZeros(fd, b.jrn->offset, b.jrn->size);
	dux4f_slotjrn_checkpoint cp{};
	cp.seq = seq;
	cp.maxslotsused = maxslotsused;
	cp.chksum = DUX4F_slotjrn_cpoint_chksum(&cp, b.hdr.journal_salt);
	ZAS_assert(pwrite(fd, &cp, sizeof cp, static_cast<off_t>(b.jrn->offset)) == sizeof cp);
	const size_t n = std::min<size_t>(size / DUX4F_SLOT_SIZE, n_slots);
	for (size_t k = 0; k < n; k++) {
		dux4f_slot slot;
		memcpy(&slot, data + k * DUX4F_SLOT_SIZE, sizeof slot);
		const uint64_t s = seq + k;
		slot.hdr.chksum = k == torn ? ~DUX4F_slotjrn_chksum(&slot, s, b.hdr.journal_salt)
					    : DUX4F_slotjrn_chksum(&slot, s, b.hdr.journal_salt);
		const uint64_t off =
		    b.jrn->offset + DUX4F_SLOTJRN_BRICKS_OFF + dux4f_slot_offset(s % n_slots);
		ZAS_assert(pwrite(fd, &slot, sizeof slot, static_cast<off_t>(off)) == sizeof slot);
	}
	ZAS_assert(fsync(fd) == 0);
	close(fd);

	dux4l_book *book = DUX4L_book_open(&DUX4L_msg_null, b.conf, nullptr);
	ZAS_assert(book != NULL);
	int err = 0;
	dux4l_slotmachine *sm = DUX4L_slotmachine_start(&DUX4L_msg_null, book, 0, nullptr, nullptr,
							1, nullptr, nullptr, &err);
	if (sm != nullptr) {
		ZAS_assert(err == 0);
		ZAS_assert(DUX4L_slotmachine_maxslotsused(sm) <= DUX4L_slotmachine_maxslots(sm));
		ZAS_assert(DUX4L_slotmachine_sync(sm) == 0);
		DUX4L_slotmachine_destroy(&sm);
	} else {
		ZAS_assert(err == -2);
	}
	DUX4L_book_close(&book);
	return 0;
}
