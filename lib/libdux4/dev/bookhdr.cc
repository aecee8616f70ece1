// Book header: layout of a new book, the header checks, store registration and the dump.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "devhdr.h"
#include "zeltrop/zas.h"

namespace {

// Each slot takes 1/24 of a slot table page and 1/512 of a quick slot table page.
constexpr double kPagesPerSlotPage = 1.0 + 24.0 / 512.0;

// The fields are positional: they give dux4l_header_read_checked the id string, the version pair
// and the error texts to use for a book.
constexpr dux4l_header_kind kBookHeader = {
    "file",
    DUX4F_BOOK_IDSTRING,
    "File is not an DUX4 book",
    DUX4F_BOOK_VERSION,
    DUX4F_BOOK_VERSION_MINOR,
    "Invalid file header checksum",
};

// Works for any non-zero unit, not just powers of two; a value below one unit becomes 0.
uint64_t round_down(uint64_t v, uint64_t unit)
{
	return v - v % unit;
}

// Sections go into the table in call order. The caller fills secdata through the returned pointer,
// which points into hdr itself and so lives only as long as hdr does.
dux4f_book_section *add_section(dux4f_book_header *hdr, dux4f_book_section_e type, uint64_t offset,
				uint64_t size)
{
	ZAS_assert(hdr->n_sections < DUX4F_BOOK_MAX_SECTIONS);
	dux4f_book_section *s = &hdr->section[hdr->n_sections++];
	s->type = static_cast<uint16_t>(type);
	s->offset = offset;
	s->size = size;
	return s;
}

// A header is checksummed, not authenticated: its sections must still describe a book
// before anything looks them up or moves data by them.
bool section_table_valid(const dux4f_book_header *hdr)
{
	// Each section is written at its own offsets (the ban journal its tails at its start,
	// the journal its checkpoint pages): one over the header page or over another
	// section would destroy what that holds.
	if (hdr->headsize < kPage || hdr->headsize % kPage != 0)
		return false;
	// Indexed by section type, so the range test on s.type has to come before any lookup here.
	bool seen[DUX4F_BOOK_SECTION__MAX] = {};
	const dux4f_book_section *used[DUX4F_BOOK_MAX_SECTIONS];
	size_t n = 0;
	// Walks the whole array and does not consult n_sections, so a stray entry beyond that count is
	// checked as well.
	for (const dux4f_book_section &s : hdr->section) {
		if (s.type == DUX4F_BOOK_SECTION__NONE)
			continue;
		if (s.type >= DUX4F_BOOK_SECTION__MAX || seen[s.type])
			return false;
		seen[s.type] = true;
		// The offset is tested before the subtraction, and offset + size is never formed here, so
		// a huge size cannot wrap around. With a filesize of 100 pages, a section at page 90 with
		// 20 pages fails because 20 > 10.
		if (s.offset % kPage != 0 || s.size % kPage != 0 || s.offset < hdr->headsize ||
		    s.offset > hdr->filesize || s.size > hdr->filesize - s.offset)
			return false;
		// Without this minimum, taking the checkpoint pages off the section size in
		// dux4l_bookhdr_counts_fault could wrap below zero.
		if (s.type == DUX4F_BOOK_SECTION_SLOTJOURNAL && s.size < 2 * kPage)
			return false;
		used[n++] = &s;
	}
	// Once sorted by offset, comparing neighbours is enough to find an overlap. Sections may
	// touch, as DUX4L_bookhdr_init lays them out back to back.
	std::sort(used, used + n, [](const dux4f_book_section *a, const dux4f_book_section *b) {
		return a->offset < b->offset;
	});
	for (size_t i = 1; i < n; i++)
		if (used[i - 1]->offset + used[i - 1]->size > used[i]->offset)
			return false;
	// The ban journal is optional. The other three must exist because dux4l_bookhdr_counts_fault
	// asserts that it finds them.
	return seen[DUX4F_BOOK_SECTION_SLOTJOURNAL] && seen[DUX4F_BOOK_SECTION_QSLOTS] &&
	       seen[DUX4F_BOOK_SECTION_SLOTS];
}

}  // namespace

// Returns a static text naming the first mismatch, or NULL when the counts fit. Run it only on a
// header that passed section_table_valid: a missing table trips the assert below, and a duplicate
// one panics in DUX4L_bookhdr_find_section.
const char *dux4l_bookhdr_counts_fault(const dux4f_book_header *hdr)
{
	const dux4f_book_section *sj =
	    DUX4L_bookhdr_find_section(hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	const dux4f_book_section *qs = DUX4L_bookhdr_find_section(hdr, DUX4F_BOOK_SECTION_QSLOTS);
	const dux4f_book_section *ss = DUX4L_bookhdr_find_section(hdr, DUX4F_BOOK_SECTION_SLOTS);
	ZAS_assert(sj != NULL && qs != NULL && ss != NULL);

	// The journal wraps at n_slots and writes up to the section's end: the two must meet,
	// or pages land where the replay never looks. The journal keeps the count in 32 bits.
	const uint64_t ring_pages = sj->size / kPage - DUX4F_SLOTJRN_CHECKPOINTS;
	const uint64_t n_jrn = sj->secdata.slotjournal.n_slots;
	// The count must match exactly, not just fit: 24 ring pages at 24 slots each need n_slots to
	// be 576.
	if (ring_pages == 0 || n_jrn != DUX4F_SLOTS_PER_PAGE * ring_pages || n_jrn > UINT32_MAX)
		return "slot journal count does not match its section";
	// A checkpoint falls due every seqdelta journal slots and must free ring room before
	// the journal needs it; it records whole pages only.
	const uint64_t seqdelta = sj->secdata.slotjournal.checkpoint_seqdelta;
	// With 576 journal slots an interval of 288 passes (12 whole pages), 300 fails as 12.5 pages,
	// and 600 fails as longer than the ring.
	if (seqdelta == 0 || seqdelta % DUX4F_SLOTS_PER_PAGE != 0 || seqdelta > n_jrn)
		return "checkpoint interval does not fit the slot journal";
	// This and the slot check below are upper bounds only; a table may use less than its section
	// holds.
	if (qs->secdata.qslots.n_slots > DUX4F_QSLOTS_PER_PAGE * (qs->size / kPage))
		return "quickslot count exceeds its section";
	if (ss->secdata.slots.n_slots > DUX4F_SLOTS_PER_PAGE * (ss->size / kPage))
		return "slot count exceeds its section";
	// Line entries carry a slot index in 28 bits; the layout never makes more slots.
	if (hdr->maxslots == 0 || hdr->maxslots > qs->secdata.qslots.n_slots ||
	    hdr->maxslots > ss->secdata.slots.n_slots || hdr->maxslots > DUX4F_BOOK_MAX_SLOTS)
		return "maxslots does not fit the tables";
	return NULL;
}

// Computes the layout in memory only: header page, optional ban journal, slot journal, quickslots,
// slots. A salt of 0 asks for a random one. After an error hdr is left partly filled and must not
// be used. The checksum stays 0 here; DUX4L_bookhdr_write_fd supplies it.
int DUX4L_bookhdr_init(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
		       dux4f_book_header *hdr, uint64_t table_salt, uint64_t journal_salt)
{
	ZAS_assert(hdr != NULL);
	const dux4l_msg msg = DUX4L_conf_book_msg(target, conf);

	// The checksum covers every byte before its field, so unused entries need a defined value.
	// Zero also marks the store entries as free.
	memset(hdr, 0, sizeof *hdr);
	strcpy(hdr->idstring, DUX4F_BOOK_IDSTRING);
	hdr->byteorder = DUX4F_BYTEORDER;
	hdr->version = DUX4F_BOOK_VERSION;
	hdr->version_minor = DUX4F_BOOK_VERSION_MINOR;
	hdr->unique = dux4l_random_nonzero();
	hdr->table_salt = table_salt != 0 ? table_salt : dux4l_random_nonzero();
	hdr->journal_salt = journal_salt != 0 ? journal_salt : dux4l_random_nonzero();

	hdr->headsize = kPage;
	uint64_t filesize = round_down(conf->size, kPage);
	// Guarantees filesize > off below, so that the unsigned subtractions start from a valid state.
	if (filesize <= kPage) {
		DUX4L_msg(&msg, MSG_ERR, "Filesize too small");
		return DUX4L_ERR;
	}

	uint64_t off = kPage;
	if (conf->banjournal_size != 0) {
		const uint64_t b = round_down(conf->banjournal_size, kPage);
		// The test uses the rounded size, so a request slightly above the minimum can still fail;
		// the message therefore prints both numbers.
		if (b < DUX4F_BOOK_BANJRN_MIN) {
			DUX4L_msg(&msg, MSG_ERR,
				  "Ban journal size too small (%ju bytes, rounded down to %ju). It "
				  "must be either 0 to disable the ban journal, or at least %ju "
				  "bytes.",
				  static_cast<uintmax_t>(conf->banjournal_size),
				  static_cast<uintmax_t>(b),
				  static_cast<uintmax_t>(DUX4F_BOOK_BANJRN_MIN));
			return DUX4L_ERR;
		}
		dux4f_book_section *s = add_section(hdr, DUX4F_BOOK_SECTION_BANJOURNAL, off, b);
		s->secdata.banjournal.ban_format = DUX4F_BOOK_BAN_FORMAT;
		s->secdata.banjournal.ban_format_minor = DUX4F_BOOK_BAN_FORMAT_MINOR;
		off += b;
		// Must precede the next check, where filesize - off would wrap if the ban journal had
		// outgrown the file.
		if (filesize < off) {
			DUX4L_msg(&msg, MSG_ERR, "Filesize too small");
			return DUX4L_ERR;
		}
	}

	if (filesize - off < 2 * kPage) {
		DUX4L_msg(&msg, MSG_ERR, "Filesize too small");
		return DUX4L_ERR;
	}
	// Despite its name, slotjournal_pct is a fraction: it multiplies the free space directly. Two
	// pages are set aside first for the part of the section outside the ring.
	const auto d0 = static_cast<uint64_t>(static_cast<double>(filesize - off - 2 * kPage) *
					      conf->slotjournal_pct);
	// The ring is an even number of pages, at least two, so that half of it is still whole pages.
	// With 102 pages free and a fraction of 0.25, d0 is 25 pages and d 24; the section takes 26
	// pages.
	const uint64_t d = d0 >= 2 * kPage ? round_down(d0, 2 * kPage) : 2 * kPage;
	dux4f_book_section *sj =
	    add_section(hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL, off, d + 2 * kPage);
	sj->secdata.slotjournal.n_slots = DUX4F_SLOTS_PER_PAGE * d / kPage;
	// Half the ring, as the header check requires whole pages: 24 ring pages give 576 slots and an
	// interval of 288, or 12 pages.
	sj->secdata.slotjournal.checkpoint_seqdelta = sj->secdata.slotjournal.n_slots / 2;
	off += d + 2 * kPage;

	// Catches a fraction large enough to run past the file, and leaves at least one page for each
	// of the two tables.
	if (filesize < off || filesize - off < 2 * kPage) {
		DUX4L_msg(&msg, MSG_ERR, "Filesize too small");
		return DUX4L_ERR;
	}

	const uint64_t pages = (filesize - off) / kPage;
	// Splits the rest so both tables hold about the same number of slots. For 1000 pages, 1000 /
	// 1.046875 rounds to 955 slot pages, leaving 45 quickslot pages: 22920 slots against 23040
	// quickslots.
	uint64_t s = static_cast<uint64_t>(round(static_cast<double>(pages) / kPagesPerSlotPage));
	s = std::min<uint64_t>(s, DUX4F_BOOK_MAX_SLOT_PAGES);
	// On a small book the rounding can claim every page: 2 / 1.046875 rounds to 2. One page is
	// given back so that the quickslot table is not empty.
	if (s == pages)
		s = pages - 1;
	const uint64_t q = std::min<uint64_t>(pages - s, DUX4F_BOOK_MAX_QSLOT_PAGES);

	// A line needs room in both tables, so the smaller one decides; slots_max and the format limit
	// can only lower the result.
	uint64_t maxslots = std::min(DUX4F_SLOTS_PER_PAGE * s, DUX4F_QSLOTS_PER_PAGE * q);
	if (conf->slots_max != 0)
		maxslots = std::min<uint64_t>(maxslots, conf->slots_max);
	maxslots = std::min<uint64_t>(maxslots, DUX4F_BOOK_MAX_SLOTS);

	dux4f_book_section *qs = add_section(hdr, DUX4F_BOOK_SECTION_QSLOTS, off, kPage * q);
	qs->secdata.qslots.n_slots = DUX4F_QSLOTS_PER_PAGE * q;
	dux4f_book_section *ss =
	    add_section(hdr, DUX4F_BOOK_SECTION_SLOTS, off + kPage * q, kPage * s);
	ss->secdata.slots.n_slots = DUX4F_SLOTS_PER_PAGE * s;

	// Pages beyond the caps stay outside the book.
	const uint64_t end = off + kPage * q + kPage * s;
	ZAS_assert(end <= filesize);
	// The recorded size is the end of the last section, which can be less than the configured
	// size.
	hdr->filesize = end;
	hdr->maxslots = maxslots;
	return DUX4L_OK;
}

// The order matters: the common header check comes first, then the section table, and only then
// the counts, which rely on the sections being present and unique. A non-zero result of the first
// step is passed on unchanged.
int DUX4L_bookhdr_read_fd(const dux4l_msg *msg, int fd, dux4f_book_header *hdr)
{
	ZAS_assert(hdr != NULL);
	const int rc = dux4l_header_read_checked(msg, fd, hdr, kBookHeader, DUX4F_bookhdr_chksum);
	if (rc != 0)
		return rc;
	if (!section_table_valid(hdr)) {
		DUX4L_msg(msg, MSG_ERR, "Invalid section table");
		return DUX4L_ERR;
	}
	if (const char *fault = dux4l_bookhdr_counts_fault(hdr)) {
		DUX4L_msg(msg, MSG_ERR, "Invalid book header (%s)", fault);
		return DUX4L_ERR;
	}
	return DUX4L_OK;
}

int DUX4L_bookhdr_read(const dux4l_msgtarget *target, const dux4l_conf_book *conf,
		       dux4f_book_header *hdr)
{
	const dux4l_msg msg = DUX4L_conf_book_msg(target, conf);
	return dux4l_header_read_path(&msg, conf->path, hdr, DUX4L_bookhdr_read_fd);
}

// The checksum is computed on a copy, so the caller's header stays untouched and its chksum field
// may be stale without harm to what is written.
int DUX4L_bookhdr_write_fd(const dux4l_msg *msg, int fd, const dux4f_book_header *hdr)
{
	dux4f_book_header copy = *hdr;
	copy.chksum = DUX4F_bookhdr_chksum(&copy);
	return dux4l_header_pwrite(msg, fd, &copy, sizeof copy, "book");
}

// Returns NULL when the book has no such section. The result points into hdr.
const dux4f_book_section *DUX4L_bookhdr_find_section(const dux4f_book_header *hdr,
						     dux4f_book_section_e s)
{
	ZAS_assert(hdr != NULL);
	ZAS_assert(s > DUX4F_BOOK_SECTION__NONE);
	ZAS_assert(s < DUX4F_BOOK_SECTION__MAX);
	const dux4f_book_section *found = NULL;
	// The scan goes on after a match so that a second section of the same type causes a panic
	// instead of being silently ignored.
	for (const dux4f_book_section &sec : hdr->section) {
		if (sec.type != s)
			continue;
		if (found != NULL)
			ZAS_wrong("DUPLICATE SECTION");
		found = &sec;
	}
	return found;
}

int DUX4L_bookhdr_has_store(const dux4f_book_header *hdr, uint64_t store_unique)
{
	return DUX4L_bookhdr_get_storeid(hdr, store_unique) >= 0;
}

// The store id is the index into the store array, or -1 if the store is not registered.
int DUX4L_bookhdr_get_storeid(const dux4f_book_header *hdr, uint64_t store_unique)
{
	ZAS_assert(hdr != NULL);
	// Zero marks a free entry, so searching for it would return an unused index as if it were a
	// store.
	if (store_unique == 0)
		return -1;
	for (int i = 0; i < DUX4F_BOOK_MAX_STORES; i++)
		if (hdr->store[i].store_unique == store_unique)
			return i;
	return -1;
}

// Takes the first free entry and returns its index as the id, or -1. Only the header in memory
// changes, checksum included; the caller has to write it out.
int DUX4L_bookhdr_add_store(const dux4l_msg *msg, dux4f_book_header *hdr, uint64_t store_unique)
{
	ZAS_assert(store_unique != 0);
	if (DUX4L_bookhdr_has_store(hdr, store_unique)) {
		DUX4L_msg(msg, MSG_ERR, "Store already exists");
		return -1;
	}
	for (int i = 0; i < DUX4F_BOOK_MAX_STORES; i++) {
		if (hdr->store[i].store_unique != 0)
			continue;
		hdr->store[i].store_unique = store_unique;
		hdr->chksum = DUX4F_bookhdr_chksum(hdr);
		return i;
	}
	DUX4L_msg(msg, MSG_ERR, "Maximum number of stores reached");
	return -1;
}

int DUX4L_bookhdr_remove_store(const dux4l_msg *msg, dux4f_book_header *hdr, uint64_t store_unique)
{
	ZAS_assert(store_unique != 0);
	const int i = DUX4L_bookhdr_get_storeid(hdr, store_unique);
	if (i < 0) {
		DUX4L_msg(msg, MSG_ERR, "Store not found");
		return DUX4L_ERR;
	}
	// The entry is cleared in place and the others do not move, so their ids stay valid. After
	// removing id 1 from stores 0, 1 and 2, the next store added gets id 1.
	hdr->store[i].store_unique = 0;
	hdr->chksum = DUX4F_bookhdr_chksum(hdr);
	return DUX4L_OK;
}

// Returns 1 if the sizes match and 0 if not, unlike the memcmp convention. Both headers must be
// free of duplicate sections, or the lookup panics.
int DUX4L_bookhdr_compare_sizes(const dux4f_book_header *a, const dux4f_book_header *b)
{
	ZAS_assert(a != NULL);
	ZAS_assert(b != NULL);
	if (a->filesize != b->filesize)
		return 0;
	for (int t = DUX4F_BOOK_SECTION_BANJOURNAL; t < DUX4F_BOOK_SECTION__MAX; t++) {
		const auto type = static_cast<dux4f_book_section_e>(t);
		const dux4f_book_section *sa = DUX4L_bookhdr_find_section(a, type);
		const dux4f_book_section *sb = DUX4L_bookhdr_find_section(b, type);
		if (sa == NULL || sb == NULL) {
			// At least one pointer is NULL here, so they are equal only when both books lack the
			// section, which counts as a match.
			if (sa != sb)
				return 0;
			continue;
		}
		// The ban journal is compared by size, the tables by their slot counts.
		if (type == DUX4F_BOOK_SECTION_BANJOURNAL
			? sa->size != sb->size
			: sa->secdata.slots.n_slots != sb->secdata.slots.n_slots)
			return 0;
	}
	return a->maxslots == b->maxslots;
}

// Panics on a type it does not know, including DUX4F_BOOK_SECTION__NONE, so callers with data from
// disk must check the range first.
const char *DUX4L_book_section_name(dux4f_book_section_e type)
{
	switch (type) {
	case DUX4F_BOOK_SECTION_BANJOURNAL: return "Ban journal";
	case DUX4F_BOOK_SECTION_SLOTJOURNAL: return "Slot journal";
	case DUX4F_BOOK_SECTION_QSLOTS: return "Quickslots";
	case DUX4F_BOOK_SECTION_SLOTS: return "Slots";
	default: ZAS_wrong("Invalid book section type");
	}
}

// Reads the section array directly instead of using DUX4L_bookhdr_find_section, which would panic
// on duplicates, so that a header failing the checks can still be printed.
void DUX4L_bookhdr_dump(const dux4f_book_header *hdr, zsb *sb)
{
	ZAS_assert(hdr != NULL);
	dux4l_header_dump_common(sb, hdr->idstring, hdr->byteorder, hdr->version,
				 hdr->version_minor, hdr->headsize, hdr->filesize, hdr->unique);
	ZSB_printf(sb, "table_salt: 0x%016jx\n", static_cast<uintmax_t>(hdr->table_salt));
	ZSB_printf(sb, "journal_salt: 0x%016jx\n", static_cast<uintmax_t>(hdr->journal_salt));
	ZSB_printf(sb, "maxslots: %ju\n", static_cast<uintmax_t>(hdr->maxslots));
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_STORES; i++)
		if (hdr->store[i].store_unique != 0)
			ZSB_printf(sb, "store[%u].store_unique: 0x%016jx\n", i,
				   static_cast<uintmax_t>(hdr->store[i].store_unique));
	for (unsigned i = 0; i < DUX4F_BOOK_MAX_SECTIONS; i++) {
		const dux4f_book_section &s = hdr->section[i];
		if (s.type == DUX4F_BOOK_SECTION__NONE)
			continue;
		// A damaged header may carry any type; name only the known ones.
		const char *name =
		    s.type < DUX4F_BOOK_SECTION__MAX
			? DUX4L_book_section_name(static_cast<dux4f_book_section_e>(s.type))
			: "?";
		// The second address is exclusive: it is the first byte after the section.
		ZSB_printf(sb, "section[%u] 0x%09jx -> 0x%09jx %11ju \"%.16s\"", i,
			   static_cast<uintmax_t>(s.offset),
			   static_cast<uintmax_t>(s.offset + s.size),
			   static_cast<uintmax_t>(s.size), name);
		if (s.type == DUX4F_BOOK_SECTION_BANJOURNAL)
			ZSB_printf(sb, " ban_format=%u.%u", s.secdata.banjournal.ban_format,
				   s.secdata.banjournal.ban_format_minor);
		else
			ZSB_printf(sb, " n_slots=%ju",
				   static_cast<uintmax_t>(s.secdata.slots.n_slots));
		ZSB_printf(sb, "\n");
	}
	ZSB_printf(sb, "chksum: 0x%016jx\n", static_cast<uintmax_t>(hdr->chksum));
}
