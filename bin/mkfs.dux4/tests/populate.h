// A used book without a running slot machine: the first slots of the slot table written
// with valid table checksums (objects, or a vary spec and its user), their quick slots,
// and checkpoint 0 saying how many are used. What a resize must carry over, made in a few
// milliseconds.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dux4/dux4f_book.h"
#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_chksum.h"

namespace mkfs4test {

// Writes slots[i] as slot i with its table checksum, quick slot i with the ban time
// 1000 + i, and checkpoint 0 saying that slots.size() slots are used. False when the file
// cannot be read or written.
inline bool WriteSlots(const std::string &path, std::vector<dux4f_slot> slots)
{
	const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return false;
	const auto n = static_cast<uint32_t>(slots.size());
	dux4f_book_header h;
	bool ok = pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
	uint64_t soff = 0, qoff = 0, joff = 0;
	for (uint32_t i = 0; ok && i < h.n_sections && i < DUX4F_BOOK_MAX_SECTIONS; i++) {
		if (h.section[i].type == DUX4F_BOOK_SECTION_SLOTS)
			soff = h.section[i].offset;
		if (h.section[i].type == DUX4F_BOOK_SECTION_QSLOTS)
			qoff = h.section[i].offset;
		if (h.section[i].type == DUX4F_BOOK_SECTION_SLOTJOURNAL)
			joff = h.section[i].offset;
	}
	std::vector<uint8_t> table((n + DUX4F_SLOTS_PER_PAGE - 1) / DUX4F_SLOTS_PER_PAGE *
				   DUX4F_PAGE);
	for (uint32_t i = 0; ok && i < n; i++) {
		dux4f_slot &s = slots[i];
		s.hdr.chksum = DUX4F_slot_chksum(&s, h.table_salt);
		memcpy(table.data() + dux4f_slot_offset(i), &s, sizeof s);
	}
	std::vector<double> q(
	    (n + DUX4F_QSLOTS_PER_PAGE - 1) / DUX4F_QSLOTS_PER_PAGE * DUX4F_QSLOTS_PER_PAGE, 0.0);
	for (uint32_t i = 0; i < n; i++)
		q[i] = 1000.0 + i;
	dux4f_slotjrn_cp_page page{};
	page.cp.seq = 0;
	page.cp.maxslotsused = n;
	page.cp.chksum = DUX4F_slotjrn_cpoint_chksum(&page.cp, h.journal_salt);
	ok = ok && soff != 0 && qoff != 0 && joff != 0 &&
	     pwrite(fd, table.data(), table.size(), static_cast<off_t>(soff)) ==
		 static_cast<ssize_t>(table.size()) &&
	     pwrite(fd, q.data(), q.size() * sizeof(double), static_cast<off_t>(qoff)) ==
		 static_cast<ssize_t>(q.size() * sizeof(double)) &&
	     pwrite(fd, &page, sizeof page, static_cast<off_t>(joff)) ==
		 static_cast<ssize_t>(sizeof page) &&
	     fsync(fd) == 0;
	close(fd);
	return ok;
}

// An object slot of store 0 with the hash `i` and no extent (a book of any size can hold
// them all without a store behind them).
inline dux4f_slot ObjectSlot(uint32_t i)
{
	dux4f_slot s{};
	s.obj.hdr.chain_next = DUX4F_SLOTCHAIN_END;
	s.obj.hdr.type = DUX4F_SLOT_OBJ;
	s.obj.hdr.idx = i;
	memcpy(s.obj.hash, &i, sizeof i);
	s.obj.f_finished = 1;
	s.obj.vary_slotidx = DUX4F_VARYIDX_NOVARY;
	return s;
}

// Slot i holds ObjectSlot(i).
inline bool Populate(const std::string &path, uint32_t n)
{
	std::vector<dux4f_slot> slots;
	for (uint32_t i = 0; i < n; i++)
		slots.push_back(ObjectSlot(i));
	return WriteSlots(path, slots);
}

// Slot 0 holds the vary spec "accept-encoding" under the vary index `vary_idx`, slot 1 an
// object that uses it.
inline bool PopulateVary(const std::string &path, uint32_t vary_idx)
{
	dux4f_slot v{};
	v.varylib.hdr.chain_next = DUX4F_SLOTCHAIN_END;
	v.varylib.hdr.type = DUX4F_SLOT_VARYLIB;
	v.varylib.hdr.idx = 0;
	v.varylib.varylib_idx = vary_idx;
	const char spec[] = "accept-encoding";
	v.varylib.len = sizeof spec - 1;
	memcpy(v.varylib.data, spec, sizeof spec - 1);
	dux4f_slot o = ObjectSlot(1);
	o.obj.vary_slotidx = 0;
	return WriteSlots(path, {v, o});
}

}  // namespace mkfs4test
