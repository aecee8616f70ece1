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

// Lays the first n events onto base: every write, or (drop_unflushed) only those a flush
// among the first n covers.
std::string Apply(std::string image, const std::vector<seam::Event> &events, size_t n,
		  bool drop_unflushed)
{
	size_t end = n;
	if (drop_unflushed) {
		end = 0;
		for (size_t i = 0; i < n; i++)
			if (events[i].kind == seam::Event::FLUSH)
				end = i;
	}
	for (size_t i = 0; i < end; i++) {
		const seam::Event &e = events[i];
		if (e.kind != seam::Event::WRITE)
			continue;
		const size_t off = static_cast<size_t>(e.off);
		if (image.size() < off + e.bytes.size())
			image.resize(off + e.bytes.size());
		image.replace(off, e.bytes.size(), e.bytes);
	}
	return image;
}

TEST(CrashHarness, EveryPrefixOfTheWritesStartsAndKeepsWhatWasSynced)
{
	TempDir dir("sm-harness");
	BookFixture fx(dir, {{"slotjournal_percentage", "0"}, {"aio_engine", "classic"}});
	ASSERT_TRUE(fx.Create());
	ASSERT_TRUE(fx.Start());
	fx.Stop();
	char real[PATH_MAX];
	ASSERT_NE(realpath(fx.path().c_str(), real), nullptr);
	const std::string path = real;
	const std::string base = ReadFile(path);

	seam::RecordWrites(path);
	ASSERT_TRUE(fx.Start());
	std::vector<Ack> acks;
	Workload(fx.sm, DUX4L_store_unique(fx.store), &acks);
	fx.Stop();
	seam::StopRecording();
	const std::vector<seam::Event> events = seam::Recorded();
	ASSERT_FALSE(HasFatalFailure());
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

	for (bool drop : {false, true}) {
		for (size_t n = 0; n <= events.size(); n++) {
			SCOPED_TRACE(std::string(drop ? "unflushed dropped" : "all writes") +
				     ", first " + std::to_string(n) + " of " +
				     std::to_string(events.size()) + " events");
			WriteFile(path, Apply(base, events, n, drop));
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
			fx.Stop();
		}
	}
}

}  // namespace
