// Power loss at every point of a recorded run: the system-call seam records every write
// that reached the book (page writes, the checkpoint engine's submissions) and every
// flush; each prefix of that record is laid onto a copy of the book as it was before the
// run, once whole and once without the writes no flush had covered yet, and the book must
// start and hold every object operation whose sync had returned.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dux4/dux4l_obj.h"
#include "dux4book.h"
#include "dux4objects.h"
#include "obj/alloc_int.h"
#include "slot/sm.h"
#include "syscall_seam.h"

namespace {

using dux4test::BookFixture;
using dux4test::TempDir;

std::string ReadFile(const std::string &path)
{
	std::string data;
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	EXPECT_GE(fd, 0);
	char buf[1 << 16];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		data.append(buf, static_cast<size_t>(n));
	close(fd);
	return data;
}

void WriteFile(const std::string &path, const std::string &data)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
	close(fd);
}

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
			WriteFile(path, image);
			check(n);
			if (::testing::Test::HasFatalFailure())
				return;
		}
	}
}

// The book's real path, for the seam, and its bytes now.
std::string BookPath(const BookFixture &fx, std::string *bytes)
{
	char real[PATH_MAX];
	EXPECT_NE(realpath(fx.path().c_str(), real), nullptr);
	*bytes = ReadFile(real);
	return real;
}

using WorkloadFn = void (*)(dux4l_slotmachine *, uint64_t, std::vector<Ack> *);

// Records the workload's writes to the book and starts every prefix of them (from the
// first acknowledgement on when `from_first_ack`), with the allocation debug map on (a
// unit named twice ends the start): every acknowledged object is there, no deleted one,
// and no unit is named twice.
void EveryPrefix(const char *name, WorkloadFn workload, bool from_first_ack)
{
	TempDir dir(name);
	BookFixture fx(
	    dir,
	    {{"slotjournal_percentage", "0"}, {"aio_engine", "classic"}, {"debug_alloc", "true"}});
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	fx.Stop();
	std::string base;
	const std::string path = BookPath(fx, &base);

	seam::RecordWrites(path);
	ASSERT_TRUE(fx.Start());
	std::vector<Ack> acks;
	workload(fx.sm, DUX4L_store_unique(fx.store), &acks);
	fx.Stop();
	seam::StopRecording();
	const std::vector<seam::Event> events = seam::Recorded();
	ASSERT_FALSE(::testing::Test::HasFatalFailure());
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
	ForEachPrefix(path, base, events, first, [&](size_t n) {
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
	});
}

TEST(CrashHarness, EveryPrefixOfTheWritesStartsAndKeepsWhatWasSynced)
{
	EveryPrefix("sm-harness", Workload, false);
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
	ForEachPrefix(path, base, events, 0, [&](size_t) {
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
	});
}

TEST(CrashHarness, UnitsATrimCutAreNeverNamedTwice)
{
	EveryPrefix("sm-harness-trim", TrimWorkload, true);
}

}  // namespace
