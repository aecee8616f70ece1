// Power loss at every point of a recorded run: the system-call seam records every write
// that reached the book (page writes, the checkpoint engine's submissions) and every
// flush; each prefix of that record is laid onto a copy of the book as it was before the
// run, once whole and once without the writes no flush had covered yet, and the book must
// start and hold every object operation whose sync had returned.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "dux4/dux4l_slot.h"
#include "dux4book.h"
#include "dux4objects.h"
#include "obj/alloc_int.h"
#include "slot/sm.h"
#include "syscall_seam.h"

namespace {

using dux4test::BookFixture;
using dux4test::TempDir;

// An acknowledged operation: the object at idx holds zxid, or (zxid 0) was deleted.
struct Ack {
	uint32_t idx;
	uint64_t zxid;
};

// The run: objects with qtags and vary specifications made, some deleted, a checkpoint
// forced, each step synced; the acknowledgements go to `acks` and into the record as marks.
void Workload(dux4l_slotmachine *sm, uint64_t unique, std::vector<Ack> *acks)
{
	const std::string specs[] = {"accept-language", std::string(200, 's')};
	std::vector<dux4f_obj *> live;
	for (uint64_t n = 1; n <= 8; n++) {
		dux4f_obj *obj = DUX4L_obj_new(sm, 100 + n, unique, nullptr);
		ASSERT_NE(obj, nullptr);
		std::vector<qtag_listkey> keys(n % 6);
		qtag_list list{};
		list.magic = DUX4L_QTAG_LIST_MAGIC;
		TAILQ_INIT(&list.keys);
		for (size_t k = 0; k < keys.size(); k++) {
			keys[k].key.hash.uint64[0] = n * 31 + k;
			keys[k].key.hash.uint64[1] = k;
			TAILQ_INSERT_TAIL(&list.keys, &keys[k], list);
		}
		list.n_keys = static_cast<uint32_t>(keys.size());
		if (!keys.empty()) {
			ASSERT_EQ(DUX4L_obj_qtag_set(sm, obj, &list, nullptr), 0);
		}
		if (n % 3 != 0) {
			const std::string &spec = specs[n % 2];
			ASSERT_EQ(DUX4L_obj_set_varyspec(sm, obj, spec.data(),
							 static_cast<uint32_t>(spec.size())),
				  0);
		}
		DUX4L_obj_commit(sm, obj, nullptr);
		ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		acks->push_back({obj->hdr.idx, obj->zxid});
		seam::Mark(static_cast<int>(acks->size() - 1));
		live.push_back(obj);
		if (n % 3 == 0) {
			dux4f_obj *victim = live.front();
			live.erase(live.begin());
			const uint32_t idx = victim->hdr.idx;
			DUX4L_obj_delete(sm, &victim);
			ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
			acks->push_back({idx, 0});
			seam::Mark(static_cast<int>(acks->size() - 1));
		}
		if (n == 5) {
			DUX4L_slotmachine_checkpoint(sm);
			ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		}
	}
}

// Lays event e onto image when it is a write.
void Lay(std::string &image, const seam::Event &e)
{
	if (e.kind != seam::Event::WRITE)
		return;
	const size_t off = static_cast<size_t>(e.off);
	if (image.size() < off + e.bytes.size())
		image.resize(off + e.bytes.size());
	image.replace(off, e.bytes.size(), e.bytes);
}

// How many of the first n events reach the book: all of them, or (drop_unflushed) those
// before the last flush among them.
size_t Reached(const std::vector<seam::Event> &events, size_t n, bool drop_unflushed)
{
	if (!drop_unflushed)
		return n;
	size_t end = 0;
	for (size_t i = 0; i < n; i++)
		if (events[i].kind == seam::Event::FLUSH)
			end = i;
	return end;
}

// Maps segment g as the allocator thread does: its free units are published after a
// journal sync. False when no map was published.
bool MapSegment(dux4l_sm_store *sms, uint32_t g)
{
	dux4l_sm_alloc_int *ai = dux4l_sm_alloc_state(sms);
	dux4l_sm_freemap *map = dux4l_sm_alloc_build_freemap(ai, g, false);
	const int rc = DUX4L_slotmachine_sync(sms->sm);
	ZSYNC_mtx_lock(&sms->mtx);
	const bool published = dux4l_sm_alloc_publish_synced(ai, &map, rc);
	ZSYNC_mtx_unlock(&sms->mtx);
	return published;
}

// The run: object A takes the whole first segment and is trimmed; before A's commit the
// segment is mapped again and B asks for space there, which it may get only once A's
// trim is in the journal.
void TrimWorkload(dux4l_slotmachine *sm, uint64_t unique, std::vector<Ack> *acks)
{
	dux4l_sm_store *sms = sm->stores[0].sms;
	dux4l_sm_alloc_prepare(sms);
	const uint32_t seg = sms->segs[0].size_by4k;
	const uint32_t cut = 1u << dux4l_sm_alloc_state(sms)->reserve_class_min;
	ASSERT_GT(seg, cut);
	auto ack = [&](const dux4f_obj *obj) {
		ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		acks->push_back({obj->hdr.idx, obj->zxid});
		seam::Mark(static_cast<int>(acks->size() - 1));
	};
	ASSERT_TRUE(MapSegment(sms, 0));
	dux4f_obj *a = DUX4L_obj_new(sm, 1, unique, nullptr);
	ASSERT_NE(a, nullptr);
	const dux4f_alloc *whole =
	    DUX4L_obj_alloc(sm, a, cut * 4096ull, seg * 4096ull, 0, nullptr).alloc;
	ASSERT_NE(whole, nullptr);
	const uint32_t size = whole->ext.size_by4k;
	ASSERT_GT(size, cut);
	DUX4L_obj_commit(sm, a, nullptr);
	ASSERT_NO_FATAL_FAILURE(ack(a));
	DUX4L_obj_trim_last_alloc(sm, a, 0, size - cut);
	dux4f_obj *b = DUX4L_obj_new(sm, 2, unique, nullptr);
	ASSERT_NE(b, nullptr);
	const bool early = MapSegment(sms, 0) &&
			   DUX4L_obj_alloc(sm, b, 4096, cut * 4096ull, 0, nullptr).alloc != nullptr;
	if (early) {
		DUX4L_obj_commit(sm, b, nullptr);
		ASSERT_NO_FATAL_FAILURE(ack(b));
	}
	DUX4L_obj_commit(sm, a, nullptr);
	ASSERT_NO_FATAL_FAILURE(ack(a));
	if (!early) {
		ASSERT_TRUE(MapSegment(sms, 0));
		ASSERT_NE(DUX4L_obj_alloc(sm, b, 4096, cut * 4096ull, 0, nullptr).alloc, nullptr);
		DUX4L_obj_commit(sm, b, nullptr);
		ASSERT_NO_FATAL_FAILURE(ack(b));
	}
}

// The run: an object grows from one continuation slot to two, each step synced. Its
// chain takes the second continuation in memory before the commit that journals it.
void GrowWorkload(dux4l_slotmachine *sm, uint64_t unique, std::vector<Ack> *acks)
{
	dux4l_sm_store *sms = sm->stores[0].sms;
	dux4l_sm_alloc_prepare(sms);
	ASSERT_TRUE(MapSegment(sms, 0));
	dux4f_obj *obj = DUX4L_obj_new(sm, 7, unique, nullptr);
	ASSERT_NE(obj, nullptr);
	for (unsigned want : {2u, 3u}) {
		for (unsigned i = 0; i < 64; i++) {
			unsigned slots = 0;
			for (uint32_t c = obj->hdr.idx; c != DUX4F_SLOTCHAIN_END;
			     c = DUX4L_slot_c(sm, c)->hdr.chain_next)
				slots++;
			if (slots == want)
				break;
			ASSERT_NE(DUX4L_obj_alloc(sm, obj, 4096, 4096, 0, nullptr).alloc, nullptr);
		}
		DUX4L_obj_commit(sm, obj, nullptr);
		ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
		acks->push_back({obj->hdr.idx, obj->zxid});
		seam::Mark(static_cast<int>(acks->size() - 1));
	}
}

// The run: an object is synced with a vary spec; its head is updated and, while that update
// still waits in the journal, given a new spec of four slots, which frees the old one.
// Updates of other objects ahead of it in the journal put the head at the end of a page
// and the new spec's slots on the next one.
void VaryWorkload(dux4l_slotmachine *sm, uint64_t unique, std::vector<Ack> *acks)
{
	std::vector<dux4f_obj *> others;
	for (unsigned i = 0; i < DUX4F_SLOTS_PER_PAGE - 2; i++) {
		others.push_back(DUX4L_obj_new(sm, 100 + i, unique, nullptr));
		ASSERT_NE(others.back(), nullptr);
		DUX4L_obj_commit(sm, others.back(), nullptr);
	}
	dux4f_obj *obj = DUX4L_obj_new(sm, 7, unique, nullptr);
	ASSERT_NE(obj, nullptr);
	ASSERT_EQ(DUX4L_obj_set_varyspec(sm, obj, "accept-encoding", 15), 0);
	DUX4L_obj_commit(sm, obj, nullptr);
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	acks->push_back({obj->hdr.idx, obj->zxid});
	seam::Mark(0);
	for (dux4f_obj *o : others) {
		o->ttl = 2;
		DUX4L_obj_update(sm, o, nullptr);
	}
	obj->ttl = 3;
	DUX4L_obj_update(sm, obj, nullptr);
	const std::string spec(3 * DUX4F_VARY_DATA_MAX + 1, 'v');
	ASSERT_EQ(DUX4L_obj_set_varyspec(sm, obj, spec.data(), static_cast<uint32_t>(spec.size())),
		  0);
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	acks->push_back({obj->hdr.idx, obj->zxid});
	seam::Mark(1);
}

// Lays every prefix of the recorded events from event `first` on onto the book at `path`,
// once with every write and once without those no flush covered yet, and calls check(n)
// for the first n events laid; stops at a fatal failure.
template <typename Fn>
void ForEachPrefix(const std::string &path, const std::string &base,
		   const std::vector<seam::Event> &events, size_t first, Fn &&check)
{
	for (bool drop : {false, true}) {
		// What reaches the book only grows with n, so one image per pass takes each
		// event once: a fresh copy of the book per prefix cost more than its start.
		std::string image = base;
		size_t laid = 0;
		for (size_t n = first; n <= events.size(); n++) {
			SCOPED_TRACE(std::string(drop ? "unflushed dropped" : "all writes") +
				     ", first " + std::to_string(n) + " of " +
				     std::to_string(events.size()) + " events");
			for (const size_t end = Reached(events, n, drop); laid < end; laid++)
				Lay(image, events[laid]);
			dux4test::WriteImage(path, image);
			check(n);
			if (::testing::Test::HasFatalFailure())
				return;
		}
	}
}

// A disk keeps every write that a completed flush covered, but of the writes submitted
// since, any subset, in any order, and a write it kept in part holds some of its 512-byte
// sectors. For every stretch of writes between two flushes (and after the last one) from
// event `first` on, lays `trials` such disks: every earlier write, then (trial 0) all of
// the stretch, (trial 1) none of it, (trial 2) its writes in order up to a random one,
// or (later trials) a random subset; from trial 2 on, every other time, one kept write
// (trial 2: the last) is torn. check(n) follows with n the stretch's end. With
// `skip_whole`, trials 0 and 1 are left out (an in-order pass laid them already).
template <typename Fn>
void ForEachSubset(const std::string &path, const std::string &base,
		   const std::vector<seam::Event> &events, size_t first, unsigned trials,
		   uint64_t seed, bool skip_whole, Fn &&check)
{
	std::mt19937_64 rnd(seed);
	std::string image = base;
	size_t laid = 0;
	for (size_t from = 0; from < events.size();) {
		size_t end = from;
		while (end < events.size() && events[end].kind != seam::Event::FLUSH)
			end++;
		std::vector<size_t> writes;
		for (size_t i = from; i < end; i++)
			if (events[i].kind == seam::Event::WRITE)
				writes.push_back(i);
		for (; laid < from; laid++)
			Lay(image, events[laid]);
		for (unsigned t = skip_whole ? 2 : 0; end >= first && t < trials; t++) {
			if (writes.empty() && t > 0)
				break;
			// The stretch's writes go straight onto the file laid from the image.
			dux4test::WriteImage(path, image);
			const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
			ASSERT_GE(fd, 0);
			auto lay = [&](off_t off, const char *bytes, size_t len) {
				ASSERT_EQ(pwrite(fd, bytes, len, off), static_cast<ssize_t>(len));
			};
			std::string kept;
			const bool tear = t >= 2 && rnd() % 2 == 0;
			std::vector<size_t> keep;
			if (t == 2) {
				keep.assign(writes.begin(),
					    writes.begin() + 1 +
						static_cast<ptrdiff_t>(rnd() % writes.size()));
			} else {
				for (size_t w : writes)
					if (t == 0 || (t > 2 && rnd() % 2 == 0))
						keep.push_back(w);
			}
			const size_t torn = !tear || keep.empty() ? SIZE_MAX
					    : t == 2              ? keep.back()
								  : keep[rnd() % keep.size()];
			for (size_t w : keep) {
				const seam::Event &e = events[w];
				kept += " " + std::to_string(w);
				if (w != torn) {
					lay(e.off, e.bytes.data(), e.bytes.size());
					continue;
				}
				kept += "[";
				for (size_t s = 0; s * 512 < e.bytes.size(); s++) {
					if (rnd() % 2 != 0)
						continue;
					lay(e.off + static_cast<off_t>(s * 512),
					    e.bytes.data() + s * 512,
					    std::min<size_t>(512, e.bytes.size() - s * 512));
					kept += " " + std::to_string(s);
				}
				kept += " ]";
			}
			close(fd);
			SCOPED_TRACE("writes " + std::to_string(from) + " to " +
				     std::to_string(end) + " of " + std::to_string(events.size()) +
				     " events, kept:" + kept);
			check(end);
			if (::testing::Test::HasFatalFailure())
				return;
		}
		from = end + 1;
	}
}

// A second power loss, during the start on a crashed disk or during its stop: every
// `every`-th crashed disk (0: none) gets one, each stretch of the start's writes laid
// `trials` times as in ForEachSubset.
struct SecondLoss {
	unsigned every = 0;
	unsigned trials = 4;
};

// DUX4_HARNESS_SECOND="every [trials]" replaces `dflt`.
SecondLoss SecondLossFromEnvironment(SecondLoss dflt)
{
	const char *env = getenv("DUX4_HARNESS_SECOND");
	if (env != nullptr)
		sscanf(env, "%u %u", &dflt.every, &dflt.trials);
	return dflt;
}

// Runs check(n) on the crashed disk at `path` (the first n events of the first run laid).
// For a sampled disk, the writes of that start and its stop are recorded, and every loss
// during them is laid onto the crashed disk as ForEachPrefix and ForEachSubset lay the
// first run's: each of those starts too must keep what the first run had acknowledged.
// `disks` counts the crashed disks seen, for the sample.
template <typename Fn>
void CheckWithSecondLoss(const std::string &path, const SecondLoss &second, uint64_t seed,
			 size_t *disks, size_t n, Fn &&check)
{
	const size_t disk = (*disks)++;
	if (second.every == 0 || (disk + seed) % second.every != 0) {
		check(n);
		return;
	}
	const std::string crashed = dux4test::ReadImage(path);
	seam::RecordWrites(path);
	check(n);
	seam::StopRecording();
	const std::vector<seam::Event> events = seam::Recorded();
	if (::testing::Test::HasFatalFailure())
		return;
	SCOPED_TRACE("lost again in the start on crashed disk " + std::to_string(disk) + " (" +
		     std::to_string(events.size()) + " events)");
	auto again = [&](size_t) { check(n); };
	ForEachPrefix(path, crashed, events, 1, again);
	if (!::testing::Test::HasFatalFailure())
		ForEachSubset(path, crashed, events, 0, second.trials, seed ^ disk, true, again);
}

// The book's real path, for the seam, and its bytes now.
std::string BookPath(const BookFixture &fx, std::string *bytes)
{
	char real[PATH_MAX];
	EXPECT_NE(realpath(fx.path().c_str(), real), nullptr);
	*bytes = dux4test::ReadImage(real);
	return real;
}

using WorkloadFn = void (*)(dux4l_slotmachine *, uint64_t, std::vector<Ack> *);

// What a run did to a fresh book: its real path, its bytes before the run, and every
// write and flush the run made to it.
struct Recording {
	std::string path;
	std::string base;
	std::vector<seam::Event> events;
};

// Creates the book of `fx` and records what run(unique) makes of it between a start and a
// stop; the recording ends on every way out. The caller checks for a fatal failure.
template <typename Fn>
void RecordRun(BookFixture &fx, Recording *rec, Fn &&run)
{
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	fx.Stop();
	rec->path = BookPath(fx, &rec->base);
	seam::RecordWrites(rec->path);
	const bool started = fx.Start();
	if (started)
		run(DUX4L_store_unique(fx.store));
	fx.Stop();
	seam::StopRecording();
	rec->events = seam::Recorded();
	ASSERT_TRUE(started);
}

// Records the workload's writes to the book and starts every prefix of them (from the
// first acknowledgement on when `from_first_ack`), with the allocation debug map on (a
// unit named twice ends the start): every acknowledged object is there, no deleted one,
// and no unit is named twice.
void EveryPrefix(const char *name, WorkloadFn workload, bool from_first_ack,
		 const SecondLoss &second,
		 std::vector<std::pair<const char *, const char *>> settings = {})
{
	TempDir dir(name);
	settings.insert(
	    settings.begin(),
	    {{"slotjournal_percentage", "0"}, {"aio_engine", "classic"}, {"debug_alloc", "true"}});
	BookFixture fx(dir, settings);
	std::vector<Ack> acks;
	Recording rec;
	RecordRun(fx, &rec, [&](uint64_t unique) { workload(fx.sm, unique, &acks); });
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	const std::string &path = rec.path;
	const std::string &base = rec.base;
	const std::vector<seam::Event> &events = rec.events;
	size_t writes = 0, flushes = 0;
	for (const seam::Event &e : events) {
		writes += e.kind == seam::Event::WRITE;
		flushes += e.kind == seam::Event::FLUSH;
	}
	if (getenv("DUX4_HARNESS_DUMP") != nullptr)
		for (size_t i = 0; i < events.size(); i++) {
			const seam::Event &e = events[i];
			uint64_t w[4] = {0, 0, 0, 0};
			if (e.bytes.size() >= 32)
				memcpy(w, e.bytes.data(), 32);
			fprintf(stderr, "%zu %d off=%lld len=%zu mark=%d w1=%llx w2=%llx w3=%llx\n",
				i, e.kind, (long long)e.off, e.bytes.size(), e.mark,
				(unsigned long long)w[1], (unsigned long long)w[2],
				(unsigned long long)w[3]);
		}
	ASSERT_GT(writes, 0u);
	ASSERT_GT(flushes, 0u);

	size_t first = 0;
	while (from_first_ack && first < events.size() && events[first].kind != seam::Event::MARK)
		first++;
	auto check = [&](size_t n) {
		// What was acknowledged before the power went.
		std::map<uint32_t, uint64_t> want;
		std::map<uint32_t, uint64_t> deleted;
		for (size_t i = 0; i < n; i++) {
			if (events[i].kind != seam::Event::MARK)
				continue;
			const Ack &a = acks[static_cast<size_t>(events[i].mark)];
			if (a.zxid != 0) {
				want[a.idx] = a.zxid;
				deleted.erase(a.idx);
			} else {
				deleted[a.idx] = want[a.idx];
				want.erase(a.idx);
			}
		}
		// The operation in flight may or may not have reached the book: a
		// delete not yet acknowledged leaves its object uncertain.
		for (size_t i = n; i < events.size(); i++) {
			if (events[i].kind != seam::Event::MARK)
				continue;
			const Ack &a = acks[static_cast<size_t>(events[i].mark)];
			if (a.zxid == 0)
				want.erase(a.idx);
			break;
		}
		int err = 0;
		ASSERT_TRUE(fx.Start(&err)) << err << " " << fx.dev.LastError();
		for (const auto &[idx, zxid] : want) {
			const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
			ASSERT_NE(obj, nullptr) << "slot " << idx;
			EXPECT_EQ(obj->zxid, zxid) << "slot " << idx;
		}
		for (const auto &[idx, zxid] : deleted) {
			const dux4f_obj *obj = DUX4L_slot_obj_c(fx.sm, idx);
			EXPECT_TRUE(obj == nullptr || obj->zxid != zxid)
			    << "deleted object back at slot " << idx;
		}
		EXPECT_EQ(dux4test::SharedStoreUnit(fx.sm), -1) << "a store unit named twice";
		fx.Stop();
	};
	size_t disks = 0;
	auto check_twice = [&](size_t n) {
		CheckWithSecondLoss(path, second, 0, &disks, n, check);
	};
	ForEachPrefix(path, base, events, first, check_twice);
	if (!::testing::Test::HasFatalFailure())
		ForEachSubset(path, base, events, first, 4, 1, true, check_twice);
}

// ---- Seeded random runs ------------------------------------------------------------------
// Object operations of every kind in a random order, syncs and forced checkpoints at
// random points, on a book whose journal settings come from the seed. The run leaves two
// kinds of marks in the record: an object is about to change (TOUCH), and a sync returned
// with the object as it then was (ACK: its chain's slot bytes and its vary spec, or that
// it is deleted).

struct Step {
	enum Kind { TOUCH, ACK } kind;
	uint64_t zxid;
	bool deleted;                    // TOUCH: the change is a delete; ACK: the object is gone
	uint32_t idx;                    // ACK: its head slot
	std::vector<std::string> chain;  // ACK: bytes 8-167 of each slot, head first
	std::string vary;
};

// Bytes 8-167 of a slot: what a journal copy and a table slot share.
std::string SlotBody(const dux4f_slot *slot)
{
	return std::string(reinterpret_cast<const char *>(slot) + 8, DUX4F_SLOT_SIZE - 8);
}

std::string VarySpec(dux4l_slotmachine *sm, dux4f_obj *obj)
{
	const dux4l_varylib_entry *e = DUX4L_obj_get_varyspec(sm, obj);
	return e == nullptr ? std::string()
			    : std::string(reinterpret_cast<const char *>(e->spec), e->len);
}

class RandomRun {
public:
	RandomRun(dux4l_slotmachine *sm, uint64_t unique, uint64_t seed)
	    : sm_(sm), unique_(unique), rnd_(seed)
	{
	}

	void Run(unsigned ops)
	{
		for (unsigned i = 0; i < ops && !::testing::Test::HasFatalFailure(); i++) {
			const unsigned op = static_cast<unsigned>(rnd_() % 16);
			if (op < 3 || live_.empty())
				New();
			else if (op < 5)
				Alloc(Pick());
			else if (op < 7)
				Trim(Pick());
			else if (op < 9)
				Update(Pick());
			else if (op < 10)
				Vary(Pick());
			else if (op < 12)
				Delete();
			else if (op < 13)
				DUX4L_slotmachine_checkpoint(sm_);
			else
				Sync();
		}
		Sync();
	}

	std::vector<Step> steps;

private:
	struct Obj {
		dux4f_obj *obj;
		uint64_t zxid;
	};

	size_t Pick() { return rnd_() % live_.size(); }

	void Touch(uint64_t zxid, bool deletes)
	{
		steps.push_back({Step::TOUCH, zxid, deletes, 0, {}, {}});
		seam::Mark(static_cast<int>(steps.size() - 1));
		touched_.insert(zxid);
	}

	void Sync()
	{
		ASSERT_EQ(DUX4L_slotmachine_sync(sm_), 0);
		for (uint64_t zxid : touched_) {
			Step a{Step::ACK, zxid, true, 0, {}, {}};
			for (const Obj &o : live_) {
				if (o.zxid != zxid)
					continue;
				a.deleted = false;
				a.idx = o.obj->hdr.idx;
				for (uint32_t i = a.idx; i != DUX4F_SLOTCHAIN_END;
				     i = DUX4L_slot_c(sm_, i)->hdr.chain_next)
					a.chain.push_back(SlotBody(DUX4L_slot_c(sm_, i)));
				a.vary = VarySpec(sm_, o.obj);
			}
			steps.push_back(std::move(a));
			seam::Mark(static_cast<int>(steps.size() - 1));
		}
		touched_.clear();
	}

	const std::string &RandomSpec()
	{
		static const std::string specs[] = {"accept-language", "accept-encoding",
						    std::string(200, 's'), std::string(400, 'v')};
		return specs[rnd_() % 4];
	}

	void AllocSome(dux4f_obj *obj, unsigned n)
	{
		for (unsigned k = 0; k < n; k++) {
			const uint64_t size = 1 + rnd_() % 48;
			const uint64_t min = 1 + rnd_() % size;
			DUX4L_obj_alloc(sm_, obj, min * 4096, size * 4096, 0.5, nullptr);
		}
	}

	void New()
	{
		if (live_.size() >= 16)
			return;
		const uint64_t zxid = next_zxid_++;
		Touch(zxid, false);
		dux4f_obj *obj = DUX4L_obj_new(sm_, zxid, unique_, nullptr);
		ASSERT_NE(obj, nullptr);
		live_.push_back({obj, zxid});
		if (rnd_() % 3 == 0) {
			std::vector<qtag_listkey> keys(1 + rnd_() % 15);
			qtag_list list{};
			list.magic = DUX4L_QTAG_LIST_MAGIC;
			TAILQ_INIT(&list.keys);
			for (size_t k = 0; k < keys.size(); k++) {
				keys[k].key.hash.uint64[0] = rnd_();
				keys[k].key.hash.uint64[1] = k;
				TAILQ_INSERT_TAIL(&list.keys, &keys[k], list);
			}
			list.n_keys = static_cast<uint32_t>(keys.size());
			ASSERT_EQ(DUX4L_obj_qtag_set(sm_, obj, &list, nullptr), 0);
		}
		if (rnd_() % 2 == 0) {
			const std::string &spec = RandomSpec();
			ASSERT_EQ(DUX4L_obj_set_varyspec(sm_, obj, spec.data(),
							 static_cast<uint32_t>(spec.size())),
				  0);
		}
		if (rnd_() % 3 == 0) {
			const uint32_t type = static_cast<uint32_t>(rnd_() % 4);
			const uint32_t len = static_cast<uint32_t>(1 + rnd_() % DUX4F_EXTRA_MAXLEN);
			ASSERT_GE(DUX4L_obj_extra_reserve(sm_, obj, type, len, nullptr), 0);
			const std::string value(len, static_cast<char>('a' + zxid % 26));
			ASSERT_EQ(DUX4L_obj_extra_set(sm_, obj, type, value.data(), len), 0);
		}
		AllocSome(obj, static_cast<unsigned>(rnd_() % 4));
		DUX4L_obj_commit(sm_, obj, nullptr);
	}

	void Alloc(size_t i)
	{
		Touch(live_[i].zxid, false);
		AllocSome(live_[i].obj, 1 + static_cast<unsigned>(rnd_() % 3));
		DUX4L_obj_commit(sm_, live_[i].obj, nullptr);
	}

	void Trim(size_t i)
	{
		dux4f_obj *obj = live_[i].obj;
		size_t off = 0;
		const dux4f_alloc *last = nullptr;
		for (;;) {
			const dux4l_objalloc a = DUX4L_obj_find_alloc(sm_, obj, off * 4096);
			if (a.alloc == nullptr)
				break;
			last = a.alloc;
			off += a.alloc->ext.size_by4k;
		}
		if (last == nullptr)
			return;
		Touch(live_[i].zxid, false);
		const uint32_t size = static_cast<uint32_t>(last->ext.size_by4k);
		DUX4L_obj_trim_last_alloc(sm_, obj, off - size,
					  static_cast<uint32_t>(rnd_() % (size + 1)));
		DUX4L_obj_commit(sm_, obj, nullptr);
	}

	void Update(size_t i)
	{
		Touch(live_[i].zxid, false);
		live_[i].obj->body_len = rnd_();
		live_[i].obj->ttl = static_cast<float>(rnd_() % 1000);
		DUX4L_obj_update(sm_, live_[i].obj, nullptr);
	}

	void Vary(size_t i)
	{
		Touch(live_[i].zxid, false);
		if (rnd_() % 4 == 0) {
			ASSERT_EQ(DUX4L_obj_set_varyspec(sm_, live_[i].obj, nullptr, 0), 0);
		} else {
			const std::string &spec = RandomSpec();
			ASSERT_EQ(DUX4L_obj_set_varyspec(sm_, live_[i].obj, spec.data(),
							 static_cast<uint32_t>(spec.size())),
				  0);
		}
		DUX4L_obj_update(sm_, live_[i].obj, nullptr);
	}

	void Delete()
	{
		if (live_.empty())
			return;
		const size_t i = Pick();
		Touch(live_[i].zxid, true);
		DUX4L_obj_delete(sm_, &live_[i].obj);
		live_.erase(live_.begin() + static_cast<ptrdiff_t>(i));
	}

	dux4l_slotmachine *sm_;
	uint64_t unique_;
	std::mt19937_64 rnd_;
	std::vector<Obj> live_;
	std::set<uint64_t> touched_;
	uint64_t next_zxid_ = 1000;
};

// Every slot body the journal wrote for each table slot, from the journal pages among the
// recorded writes: any table slot in use after a start must be one of them.
std::map<uint32_t, std::set<std::string>> JournalCopies(const std::string &path,
							const std::vector<seam::Event> &events)
{
	dux4test::JournalReader rd(path);
	const uint64_t ring = rd.section_offset() + DUX4F_SLOTJRN_BRICKS_OFF;
	const uint64_t ring_end = ring + rd.n_slots() / DUX4F_SLOTS_PER_PAGE * DUX4F_PAGE;
	std::map<uint32_t, std::set<std::string>> copies;
	for (const seam::Event &e : events) {
		const uint64_t off = static_cast<uint64_t>(e.off);
		if (e.kind != seam::Event::WRITE || off < ring || off >= ring_end)
			continue;
		for (size_t b = 0; (b + 1) * DUX4F_BRICK <= e.bytes.size(); b++)
			for (size_t k = 0; k < DUX4F_SLOTS_PER_BRICK; k++) {
				dux4f_slot slot;
				memcpy(&slot,
				       e.bytes.data() + b * DUX4F_BRICK + k * DUX4F_SLOT_SIZE,
				       sizeof slot);
				if (slot.hdr.type >= DUX4F_SLOT_OBJ &&
				    slot.hdr.type <= DUX4F_SLOT_VARYCONT)
					copies[slot.hdr.idx].insert(SlotBody(&slot));
			}
	}
	return copies;
}

// The book after the first n events of a random run: it started; every object whose last
// change before the power went was acknowledged is there as acknowledged, slot for slot;
// one with a change in flight is still at its slot (unless the change deletes it); no
// object whose delete was acknowledged is back; every slot in use holds a whole journal
// copy of that slot; no store unit is named twice.
void CheckRandomRun(BookFixture &fx, const std::vector<seam::Event> &events, size_t n,
		    const std::vector<Step> &steps,
		    const std::map<uint32_t, std::set<std::string>> &copies)
{
	struct Seen {
		size_t touch = 0;  // event of the last change, + 1
		bool deletes = false;
		size_t ack = 0;  // event of the last acknowledgement, + 1
		const Step *acked = nullptr;
	};
	std::map<uint64_t, Seen> seen;
	for (size_t i = 0; i < n; i++) {
		if (events[i].kind != seam::Event::MARK)
			continue;
		const Step &st = steps[static_cast<size_t>(events[i].mark)];
		Seen &s = seen[st.zxid];
		if (st.kind == Step::TOUCH) {
			s.touch = i + 1;
			s.deletes = st.deleted;
		} else {
			s.ack = i + 1;
			s.acked = &st;
		}
	}
	int err = 0;
	ASSERT_TRUE(fx.Start(&err)) << err << " " << fx.dev.LastError();
	dux4l_slotmachine *sm = fx.sm;
	// The start returns with the deletes of vary specs no object names still on their
	// way through the journal; the table is looked at once they are in.
	ASSERT_EQ(DUX4L_slotmachine_sync(sm), 0);
	const uint32_t maxslots = DUX4L_slotmachine_maxslotsused(sm);
	std::map<uint64_t, uint32_t> heads;
	unsigned torn = 0;
	for (uint32_t i = 0; i < maxslots; i++) {
		const dux4f_slot *slot = DUX4L_slot_c(sm, i);
		if (slot->hdr.type < DUX4F_SLOT_OBJ || slot->hdr.type > DUX4F_SLOT_VARYCONT)
			continue;
		EXPECT_EQ(slot->hdr.idx, i);
		auto c = copies.find(i);
		if ((c == copies.end() || c->second.count(SlotBody(slot)) == 0) && torn++ == 0) {
			ADD_FAILURE() << "slot " << i << " (type " << slot->hdr.type
				      << ") holds no journal copy of itself";
		}
		if (slot->hdr.type == DUX4F_SLOT_OBJ) {
			EXPECT_TRUE(heads.emplace(slot->obj.zxid, i).second)
			    << "zxid " << slot->obj.zxid << " at two heads";
		}
	}
	for (const auto &[zxid, s] : seen) {
		if (s.acked == nullptr)
			continue;
		const Step &a = *s.acked;
		auto h = heads.find(zxid);
		if (a.deleted) {
			EXPECT_TRUE(h == heads.end()) << "deleted object " << zxid << " back";
			continue;
		}
		if (s.touch > s.ack && s.deletes)
			continue;
		ASSERT_TRUE(h != heads.end()) << "object " << zxid << " lost";
		EXPECT_EQ(h->second, a.idx) << "object " << zxid;
		if (s.touch > s.ack)
			continue;
		std::vector<std::string> chain;
		for (uint32_t i = a.idx; i != DUX4F_SLOTCHAIN_END && chain.size() <= a.chain.size();
		     i = DUX4L_slot_c(sm, i)->hdr.chain_next) {
			const dux4f_slot *slot = DUX4L_slot_c(sm, i);
			ASSERT_NE(slot, nullptr) << "object " << zxid;
			chain.push_back(SlotBody(slot));
		}
		EXPECT_TRUE(chain == a.chain) << "object " << zxid << " is not as acknowledged";
		EXPECT_EQ(VarySpec(sm, DUX4L_slot_obj(sm, a.idx)), a.vary) << "object " << zxid;
	}
	EXPECT_EQ(dux4test::SharedStoreUnit(sm), -1) << "a store unit named twice";
	fx.Stop();
}

// The journal settings of a seed's book: line lengths below, at and past a page's 24
// entries, journals of 2, 4 and 12 pages (the checkpoint then runs for room), one
// segment writer request or many, dirty segments of 2 blocks or the default.
std::vector<std::pair<const char *, const char *>> RandomSettings(uint64_t seed)
{
	static const char *line[] = {"1", "7", "24", "25", "100", "32768"};
	static const char *pct[] = {"0", "0.008", "0.025"};
	static const char *reqs[] = {"1", "128"};
	static const char *seg[] = {"8192", "2097152"};
	std::mt19937_64 rnd(seed ^ 0x5eed);
	// A small book: each trial lays and starts the whole of it.
	return {{"size", "2M"},
		{"slotjournal_line_len", line[rnd() % 6]},
		{"slotjournal_percentage", pct[rnd() % 3]},
		{"slot_table_aio_requests", reqs[rnd() % 2]},
		{"slot_dirty_segment_size", seg[rnd() % 2]},
		{"qtag_key_bits", "2"},
		{"aio_engine", "classic"},
		{"debug_alloc", "true"}};
}

// Records a random run of `ops` operations and starts its book after every stretch of
// writes between flushes, laid `trials` times as in ForEachSubset.
void RandomRunSurvivesEveryLoss(uint64_t seed, unsigned ops, unsigned trials,
				const SecondLoss &second)
{
	SCOPED_TRACE("seed " + std::to_string(seed));
	TempDir dir("sm-harness-random");
	BookFixture fx(dir, RandomSettings(seed));
	std::vector<Step> steps;
	Recording rec;
	RecordRun(fx, &rec, [&](uint64_t unique) {
		ASSERT_EQ(DUX4L_slotmachine_start_alloc(fx.sm, unique), 0);
		RandomRun run(fx.sm, unique, seed);
		run.Run(ops);
		steps = std::move(run.steps);
	});
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
	const std::string &path = rec.path;
	const std::string &base = rec.base;
	const std::vector<seam::Event> &events = rec.events;
	const auto copies = JournalCopies(path, events);
	size_t starts = 0, disks = 0;
	ForEachSubset(path, base, events, 0, trials, seed, false, [&](size_t n) {
		CheckWithSecondLoss(path, second, seed, &disks, n, [&](size_t m) {
			CheckRandomRun(fx, events, m, steps, copies);
			starts++;
		});
	});
	if (getenv("DUX4_HARNESS_SEEDS") != nullptr)
		fprintf(stderr, "seed %llu: %zu events, %zu crashed disks, %zu starts\n",
			static_cast<unsigned long long>(seed), events.size(), disks, starts);
}

// Short random runs on two journals that wrap, checkpointing for room: the default line
// on 2 pages with one checkpoint request and 2-block dirty segments, and 7 entries per
// line on 4 pages.
TEST(CrashHarness, RandomRunsKeepWhatWasSyncedWhateverUnflushedWritesReachTheDisk)
{
	for (uint64_t seed : {4, 14})
		RandomRunSurvivesEveryLoss(seed, 14, 4, SecondLossFromEnvironment({16, 4}));
}

// Exploration by hand: DUX4_HARNESS_SEEDS="first last" [DUX4_HARNESS_OPS, _TRIALS,
// _SECOND (see SecondLossFromEnvironment)].
TEST(CrashHarness, RandomRunsFromTheEnvironment)
{
	const char *seeds = getenv("DUX4_HARNESS_SEEDS");
	if (seeds == nullptr)
		GTEST_SKIP() << "DUX4_HARNESS_SEEDS not set";
	unsigned long long first = 0, last = 0;
	ASSERT_EQ(sscanf(seeds, "%llu %llu", &first, &last), 2);
	const char *ops = getenv("DUX4_HARNESS_OPS");
	const char *trials = getenv("DUX4_HARNESS_TRIALS");
	for (uint64_t seed = first; seed <= last && !::testing::Test::HasFailure(); seed++)
		RandomRunSurvivesEveryLoss(seed, ops ? static_cast<unsigned>(atoi(ops)) : 60,
					   trials ? static_cast<unsigned>(atoi(trials)) : 4,
					   SecondLossFromEnvironment({}));
}

TEST(CrashHarness, EveryPrefixOfTheWritesStartsAndKeepsWhatWasSynced)
{
	EveryPrefix("sm-harness", Workload, false, SecondLossFromEnvironment({32, 4}));
}

// Objects whose store is not online are freed by a batch of the liberator's: the journal
// gets FREE entries only, the objects' before their specs', so every prefix brings each
// object back whole with its spec or not at all. A line of 25 entries makes the journal
// write one page at a time, and the pages cut through what one object's freeing submits.
TEST(CrashHarness, UnreachableObjectsComeBackWithTheirSpecOrNotAtAll)
{
	TempDir dir("sm-harness-unreach");
	BookFixture fx(dir, {{"slotjournal_percentage", "0"},
			     {"slotjournal_line_len", "25"},
			     {"aio_engine", "classic"}});
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	// Twelve objects: ten alone on their spec (of one or two slots), two sharing one.
	std::map<uint32_t, std::pair<uint64_t, std::string>> objs;
	for (uint64_t n = 0; n < 12; n++) {
		dux4f_obj *obj =
		    DUX4L_obj_new(fx.sm, 500 + n, DUX4L_store_unique(fx.store), nullptr);
		ASSERT_NE(obj, nullptr);
		const std::string spec =
		    n >= 10 ? "shared"
			    : std::string(n % 2 == 0 ? 20 : 200, static_cast<char>('a' + n));
		ASSERT_EQ(DUX4L_obj_set_varyspec(fx.sm, obj, spec.data(),
						 static_cast<uint32_t>(spec.size())),
			  0);
		DUX4L_obj_commit(fx.sm, obj, nullptr);
		objs[obj->hdr.idx] = {obj->zxid, spec};
	}
	ASSERT_EQ(DUX4L_slotmachine_sync(fx.sm), 0);
	fx.Stop();
	std::string base;
	const std::string path = BookPath(fx, &base);

	seam::RecordWrites(path);
	{
		ZSC_dux4_book zsc{};
		dux4l_book *book = fx.dev.OpenBook(&zsc);
		ASSERT_NE(book, nullptr);
		int err = 0;
		dux4l_slotmachine *sm = DUX4L_slotmachine_start(fx.dev.target(), book, 0, nullptr,
								nullptr, 1, nullptr, nullptr, &err);
		ASSERT_NE(sm, nullptr) << err;
		EXPECT_EQ(DUX4L_liberate_unreach_objs(sm, -1, 64), objs.size());
		EXPECT_EQ(DUX4L_slotmachine_sync(sm), 0);
		DUX4L_slotmachine_destroy(&sm);
		DUX4L_book_close(&book);
	}
	seam::StopRecording();
	const std::vector<seam::Event> events = seam::Recorded();
	ASSERT_FALSE(events.empty());
	auto check = [&](size_t) {
		int err = 0;
		ASSERT_TRUE(fx.Start(&err)) << err << " " << fx.dev.LastError();
		for (const auto &[idx, want] : objs) {
			dux4f_obj *obj = DUX4L_slot_obj(fx.sm, idx);
			if (obj == nullptr || obj->zxid != want.first)
				continue;
			const dux4l_varylib_entry *e = DUX4L_obj_get_varyspec(fx.sm, obj);
			ASSERT_NE(e, nullptr) << "slot " << idx << " came back without its spec";
			EXPECT_EQ(std::string(reinterpret_cast<const char *>(e->spec), e->len),
				  want.second)
			    << "slot " << idx;
		}
		fx.Stop();
	};
	ForEachPrefix(path, base, events, 0, check);
	if (!::testing::Test::HasFatalFailure())
		ForEachSubset(path, base, events, 0, 4, 2, true, check);
}

// A line of one entry writes every slot of a commit on a page of its own: a loss between
// two of them must leave the object as it was synced, not a chain that ends in a slot the
// journal never got.
TEST(CrashHarness, AChainThatGrowsKeepsItsObjectAtEveryPage)
{
	EveryPrefix(
	    "sm-harness-grow", GrowWorkload, true, {},
	    {{"size", "2M"}, {"slotjournal_line_len", "1"}, {"slotjournal_percentage", "0.025"}});
}

// The head's update waits in the journal while the object takes a new vary spec: the copy
// the journal makes of the head names the new spec, whose slots must reach the disk first.
TEST(CrashHarness, AHeadNamingANewVarySpecNeverReachesTheDiskBeforeIt)
{
	EveryPrefix("sm-harness-vary", VaryWorkload, true, {});
}

TEST(CrashHarness, UnitsATrimCutAreNeverNamedTwice)
{
	EveryPrefix("sm-harness-trim", TrimWorkload, true, SecondLossFromEnvironment({16, 4}));
}

}  // namespace
