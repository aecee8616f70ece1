// Small slot-table images written straight into a book file, with the table checksums
// computed as the slot machine computes them, and a start of the book that gathers what
// the bootstrap scan made of it. Shared by the bootstrap tests and fuzzer; no test
// framework inside.
//
//   bootimg::Image img;
//   img.Object({.head = 0, .conts = {1}, .qtags = {7, 8}, .allocs = {{10, 2}}});
//   img.Vary(5, {}, 0, "accept-encoding");
//   bootimg::Write(path, header, img);
//   bootimg::Outcome out = bootimg::Start(book_conf, store_conf, 3, {});
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dux4/dux4f_book.h"
#include "dux4/dux4f_slot.h"
#include "dux4/dux4l_book.h"
#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_conf.h"
#include "dux4/dux4l_slotmachine.h"
#include "dux4/dux4l_store.h"
#include "dux4/dux4l_varylib.h"
#include "slot/sm.h"
#include "zeltrop/zas.h"

namespace bootimg {

struct Extent {
	uint64_t off_by4k;
	uint32_t size_by4k;
};

struct ObjSpec {
	uint32_t head = 0;
	std::vector<uint32_t> conts = {};  // the chain after the head, in order
	unsigned store_id = 0;
	uint64_t zxid = 1;
	std::vector<uint64_t> qtags = {};  // first hash word of each qtag
	std::vector<Extent> allocs = {};
	uint32_t vary_slotidx = DUX4F_VARYIDX_NOVARY;
	double t_ban = 0.0;
};

class Image {
public:
	std::map<uint32_t, dux4f_slot> slots;
	std::map<uint32_t, double> t_ban;
	std::set<uint32_t> bad_chksum;  // written with a checksum that fails
	uint32_t maxslotsused = 0;      // 0: one past the highest slot

	dux4f_slot &Put(uint32_t idx, unsigned type)
	{
		dux4f_slot &s = slots[idx];
		s = dux4f_slot{};
		s.hdr.type = type & 15;
		s.hdr.idx = idx;
		s.hdr.chain_next = DUX4F_SLOTCHAIN_END;
		return s;
	}

	// An object: its qtags, then its allocations, fill the head (4 entries) and then the
	// continuations (9 each); the chain must have room for them.
	void Object(const ObjSpec &o)
	{
		dux4f_obj &h = Put(o.head, DUX4F_SLOT_OBJ).obj;
		h.zxid = o.zxid;
		h.store_id = o.store_id & 15;
		h.vary_slotidx = o.vary_slotidx;
		h.f_finished = 1;
		if (!o.conts.empty())
			h.hdr.chain_next = o.conts[0];
		if (o.t_ban != 0.0)
			t_ban[o.head] = o.t_ban;
		std::vector<dux4f_objdata> q, a;
		for (uint64_t w : o.qtags) {
			dux4f_objdata d{};
			d.qtag.hash.uint64[0] = w;
			d.qtag.hash.uint64[1] = ~w;
			q.push_back(d);
		}
		for (const Extent &e : o.allocs) {
			dux4f_objdata d{};
			d.alloc.ext.off_by4k = e.off_by4k;
			d.alloc.ext.size_by4k = e.size_by4k;
			a.push_back(d);
		}
		size_t qi = 0, ai = 0;
		auto fill = [&](dux4f_objdata *data, unsigned room, unsigned *nq, unsigned *na) {
			unsigned k = 0;
			for (; k < room && qi < q.size(); k++)
				data[k] = q[qi++], (*nq)++;
			for (; k < room && ai < a.size(); k++)
				data[k] = a[ai++], (*na)++;
		};
		unsigned nq = 0, na = 0;
		fill(h.objdata, DUX4F_OBJ_DATA_MAX, &nq, &na);
		h.n_qtag = nq & 15;
		h.n_alloc = na & 15;
		for (size_t i = 0; i < o.conts.size(); i++) {
			dux4f_cont &c = Put(o.conts[i], DUX4F_SLOT_CONT).cont;
			c.objidx = o.head;
			if (i + 1 < o.conts.size())
				c.hdr.chain_next = o.conts[i + 1];
			nq = na = 0;
			fill(c.contdata, DUX4F_CONT_DATA_MAX, &nq, &na);
			c.n_qtag = nq & 15;
			c.n_alloc = na & 15;
		}
		ZAS_assert(qi == q.size() && ai == a.size());
	}

	// A vary chain: 147 bytes of its data in the head and in each continuation.
	void Vary(uint32_t head, const std::vector<uint32_t> &conts, uint32_t varylib_idx,
		  const std::string &spec)
	{
		ZAS_assert(!spec.empty() &&
			   spec.size() <= (conts.size() + 1) * DUX4F_VARY_DATA_MAX);
		size_t off = 0;
		for (size_t i = 0; i <= conts.size(); i++) {
			const uint32_t idx = i == 0 ? head : conts[i - 1];
			dux4f_varylib &v =
			    Put(idx, i == 0 ? DUX4F_SLOT_VARYLIB : DUX4F_SLOT_VARYCONT).varylib;
			if (i == 0)
				v.varylib_idx = varylib_idx;
			else
				v.varycont_chainfirst = head;
			if (i < conts.size())
				v.hdr.chain_next = conts[i];
			const size_t n = std::min<size_t>(DUX4F_VARY_DATA_MAX, spec.size() - off);
			v.len = static_cast<uint8_t>(n);
			memcpy(v.data, spec.data() + off, n);
			off += n;
		}
	}

	uint32_t Limit() const
	{
		if (maxslotsused != 0 || slots.empty())
			return maxslotsused;
		return slots.rbegin()->first + 1;
	}
};

inline const dux4f_book_section *Section(const dux4f_book_header &hdr, unsigned type)
{
	for (uint32_t i = 0; i < hdr.n_sections && i < DUX4F_BOOK_MAX_SECTIONS; i++)
		if (hdr.section[i].type == type)
			return &hdr.section[i];
	return nullptr;
}

// Writes the image as both tables, an empty journal and one checkpoint whose maxslotsused is
// the image's limit. Precondition: every slot index is below the book's maxslots.
inline void Write(const std::string &path, const dux4f_book_header &hdr, const Image &img)
{
	const dux4f_book_section *ssec = Section(hdr, DUX4F_BOOK_SECTION_SLOTS);
	const dux4f_book_section *qsec = Section(hdr, DUX4F_BOOK_SECTION_QSLOTS);
	const dux4f_book_section *jsec = Section(hdr, DUX4F_BOOK_SECTION_SLOTJOURNAL);
	ZAS_assert(ssec != nullptr && qsec != nullptr && jsec != nullptr);
	// Tests write a book before every start: buffers of the sections' size, made afresh
	// each time, cost more than the start itself under the sanitizers (their pages are
	// faulted in and their shadow cleared at every write).
	static thread_local std::vector<uint8_t> table, qtable, jrn;
	table.assign(ssec->size, 0);
	qtable.assign(qsec->size, 0);
	jrn.assign(jsec->size, 0);
	for (const auto &[idx, slot] : img.slots) {
		ZAS_assert(idx < hdr.maxslots);
		dux4f_slot s = slot;
		s.hdr.chksum = DUX4F_slot_chksum(&s, hdr.table_salt);
		if (img.bad_chksum.count(idx))
			s.hdr.chksum = ~s.hdr.chksum;
		memcpy(table.data() + dux4f_slot_offset(idx), &s, sizeof s);
	}
	for (const auto &[idx, t] : img.t_ban)
		memcpy(qtable.data() + idx * sizeof(dux4f_qslot), &t, sizeof t);
	dux4f_slotjrn_checkpoint cp{};
	cp.maxslotsused = img.Limit();
	cp.chksum = DUX4F_slotjrn_cpoint_chksum(&cp, hdr.journal_salt);
	memcpy(jrn.data(), &cp, sizeof cp);
	const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	ZAS_assert(fd >= 0);
	ZAS_assert(pwrite(fd, table.data(), table.size(), static_cast<off_t>(ssec->offset)) ==
		   static_cast<ssize_t>(table.size()));
	ZAS_assert(pwrite(fd, qtable.data(), qtable.size(), static_cast<off_t>(qsec->offset)) ==
		   static_cast<ssize_t>(qtable.size()));
	ZAS_assert(pwrite(fd, jrn.data(), jrn.size(), static_cast<off_t>(jsec->offset)) ==
		   static_cast<ssize_t>(jrn.size()));
	ZAS_assert(fsync(fd) == 0);
	close(fd);
}

// What a start made of a book. Equal outcomes of starts with different thread counts mean
// the scan does not depend on how the table was cut.
struct Outcome {
	int err = 0;
	std::vector<std::string> errors;  // MSG_ERR texts
	std::multiset<uint32_t> populated;
	unsigned final_calls = 0;
	std::set<unsigned> final_workers;
	bool foreign_calldown = false;  // a callback ran with a calldown of no bootstrap thread
	uint32_t maxslotsused = 0;
	uint32_t n_freeslots = 0;
	uint32_t n_obj_unreach = 0;
	uint32_t store_unreach = 0;
	uint32_t n_objects = 0;
	size_t used_by4k = 0, n_chunks = 0;
	size_t segsize_by4k = 0;  // of the store's segments (but the last)
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> segs;  // used, chunks, list length
	std::set<std::pair<uint32_t, uint32_t>> objslots;  // (slot, zxid) of every segment
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t, std::string>>
	    vary;  // idx slot ref spec
	uint64_t g_varyspec = 0;
	std::string qtags_line;   // the "Qtags sorted" message without its time
	std::set<uint32_t> live;  // slots that are not FREE after the start

	// Names of the fields that differ, for failure reports.
	std::string Diff(const Outcome &o) const
	{
		std::string d;
		auto field = [&](const char *name, bool same) {
			if (!same)
				d += std::string(d.empty() ? "" : ", ") + name;
		};
		field("err", err == o.err);
		field("populated", populated == o.populated);
		field("maxslotsused", maxslotsused == o.maxslotsused);
		field("n_freeslots", n_freeslots == o.n_freeslots);
		field("n_obj_unreach", n_obj_unreach == o.n_obj_unreach);
		field("store_unreach", store_unreach == o.store_unreach);
		field("n_objects", n_objects == o.n_objects);
		field("used_by4k", used_by4k == o.used_by4k);
		field("n_chunks", n_chunks == o.n_chunks);
		field("segs", segs == o.segs);
		field("objslots", objslots == o.objslots);
		field("vary", vary == o.vary);
		field("g_varyspec", g_varyspec == o.g_varyspec);
		field("qtags_line", qtags_line == o.qtags_line);
		field("live", live == o.live);
		return d;
	}

	bool operator==(const Outcome &o) const
	{
		return std::tie(err, populated, maxslotsused, n_freeslots, n_obj_unreach,
				store_unreach, n_objects, used_by4k, n_chunks, segs, objslots, vary,
				g_varyspec, qtags_line, live) ==
		       std::tie(o.err, o.populated, o.maxslotsused, o.n_freeslots, o.n_obj_unreach,
				o.store_unreach, o.n_objects, o.used_by4k, o.n_chunks, o.segs,
				o.objslots, o.vary, o.g_varyspec, o.qtags_line, o.live);
	}
};

// Populate answers by head slot; keep for the rest.
using Answers = std::map<uint32_t, dux4l_popresult_e>;

struct Recorder {
	std::mutex mtx;
	const Answers *answers;
	Outcome *out;
	std::set<const void *> calldowns;  // NULL without a thread maker
	std::vector<std::string> errors;
	std::vector<std::string> progress;

	static dux4l_popresult_e Populate(unsigned workerid, const dux4f_obj *obj, ztim_real t_ban,
					  void *priv, void *calldown_priv)
	{
		auto *r = static_cast<Recorder *>(priv);
		(void)t_ban;
		std::lock_guard<std::mutex> g(r->mtx);
		r->calldowns.insert(calldown_priv);
		if (obj == nullptr) {
			r->out->final_calls++;
			r->out->final_workers.insert(workerid);
			return dux4l_pop_flushed;
		}
		r->out->populated.insert(obj->hdr.idx);
		auto it = r->answers->find(obj->hdr.idx);
		return it == r->answers->end() ? dux4l_pop_keep : it->second;
	}
	static void Msg(const dux4l_msgtarget *t, dux4l_msg_e type, const char *label,
			const char *msg)
	{
		(void)label;
		auto *r = static_cast<Recorder *>(t->priv);
		std::lock_guard<std::mutex> g(r->mtx);
		if (type == MSG_ERR)
			r->errors.push_back(msg);
		else if (type == MSG_PROGRESS)
			r->progress.push_back(msg);
	}
};

inline int CollectSlot(uint32_t val, uint32_t extra, void *priv)
{
	static_cast<std::set<std::pair<uint32_t, uint32_t>> *>(priv)->insert({val, extra});
	return 0;
}

inline int CollectVary(dux4l_varylib_entry *e, void *priv)
{
	static_cast<Outcome *>(priv)->vary.emplace_back(
	    e->idx, e->slotidx, e->refcnt,
	    std::string(reinterpret_cast<const char *>(e->spec), e->len));
	return 0;
}

// Opens book and store (store_conf may be NULL: no store online), starts the slot
// machine with `threads` workers, hands it to `inspect` (if any) as the start left it,
// gathers the outcome and stops it again.
inline Outcome Start(dux4l_conf_book *book_conf, dux4l_conf_store *store_conf, unsigned threads,
		     const Answers &answers, const dux4l_threadmaker *tm = nullptr,
		     const std::function<void(dux4l_slotmachine *)> &inspect = {})
{
	Outcome out;
	Recorder rec;
	rec.answers = &answers;
	rec.out = &out;
	const dux4l_msgtarget target{&rec, Recorder::Msg};
	dux4l_book *book = DUX4L_book_open(&target, book_conf, nullptr);
	if (book == nullptr) {
		for (const std::string &e : rec.errors)
			fprintf(stderr, "%s\n", e.c_str());
		ZAS_assert(book != nullptr);
	}
	dux4l_store *store = nullptr;
	if (store_conf != nullptr) {
		store = DUX4L_store_open(&target, store_conf, nullptr);
		ZAS_assert(store != nullptr);
	}
	dux4l_slotmachine *sm =
	    DUX4L_slotmachine_start(&target, book, store != nullptr ? 1 : 0, &store, tm, threads,
				    Recorder::Populate, &rec, &out.err);
	if (sm != nullptr) {
		if (inspect)
			inspect(sm);
		ZAS_assert(DUX4L_slotmachine_sync(sm) == 0);
		out.maxslotsused = sm->maxslotsused;
		out.n_freeslots = sm->n_freeslots;
		out.n_obj_unreach = sm->n_obj_unreach;
		out.store_unreach = sm->stores[0].n_obj_unreach;
		const dux4l_sm_store *sms = sm->stores[0].sms;
		if (sms != nullptr) {
			out.n_objects = sms->n_objects;
			out.used_by4k = sms->used_by4k;
			out.n_chunks = sms->n_chunks;
			out.segsize_by4k = sms->segsize_by4k;
			for (uint32_t s = 0; s < sms->n_segs; s++) {
				out.segs.emplace_back(sms->segs[s].used_by4k, sms->segs[s].n_chunks,
						      sms->segs[s].objslots.n);
				dux4l_slist_iterate(&sms->segs[s].objslots, CollectSlot,
						    &out.objslots);
			}
		}
		DUX4L_varylib_iterate(sm->varylib, CollectVary, &out);
		out.g_varyspec = book->zsc->g_varyspec;
		for (uint32_t i = 0; i < sm->maxslots; i++)
			if (DUX4L_slot_c(sm, i)->hdr.type != DUX4F_SLOT_FREE)
				out.live.insert(i);
		DUX4L_slotmachine_destroy(&sm);
	}
	if (store != nullptr)
		DUX4L_store_close(&store);
	DUX4L_book_close(&book);
	out.errors = rec.errors;
	for (const std::string &p : rec.progress)
		if (p.rfind("Qtags sorted in ", 0) == 0)
			out.qtags_line = p.substr(p.find('('));
	if (tm == nullptr)
		out.foreign_calldown = rec.calldowns.size() > 1 || !rec.calldowns.count(nullptr);
	return out;
}

}  // namespace bootimg
