// Ban journal: the in-memory ring image, its bookkeeping and the writer thread.
#include "banjrn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "dux4/dux4f_banjrn.h"
#include "dux4/dux4l_chksum.h"
#include "devhdr.h"
#include "sys_internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/zsync.h"

namespace {

#define DUX4L_BANJRN_MAGIC 0x5d60df86u
constexpr uint64_t kEntryHead = sizeof(dux4f_banjrn_entry);
// The writer copies at most this much of the ring under the lock per write.
constexpr uint64_t kWriteChunk = 64 * 1024;
constexpr uint32_t kNoTailPage = UINT32_MAX;

}  // namespace

struct dux4l_banjrn {
	uint32_t magic;
	char *lbl;
	uint64_t salt;
	int init ZT_GUARDED_BY(mtx);  // head found by the first replay; under mtx
	int run ZT_GUARDED_BY(mtx);   // the writer keeps running while set; under mtx
	int fd;
	uint8_t *buf;  // image of the whole journal area, 4096-aligned
	dux4f_banjrn_layout *s;
	uint8_t *ring;
	uint8_t *bounce;  // the writer's copy of the ring pages it writes
	ZSC_dux4_banjrn *zsc;
	int owned_zsc;
	char error_buf[256];
	std::atomic<const char *> error;  // set once, under error_mtx
	DUX4L_iopanic_f *iopanic ZT_GUARDED_BY(dux4l_banjrn_error_mtx);  // under error_mtx
	void *iopanic_priv;
	dux4l_banjrn_onclose_f *onclose;
	void *onclose_priv;
	pthread_t thread;
	zsync_mtx mtx;
	zsync_cond cond;
	uint64_t off, len, jrnlen;
	uint64_t seq_tail, seq_tail_sync, seq_head, seq_head_sync;
	uint32_t hdr_seq;  // tail page holding the newest tail; the writer's
	uint32_t overflow_bans;
	size_t overflow_bytes;
	uint32_t stale_bans;
	size_t stale_bytes;
};

zsync_mtx dux4l_banjrn_error_mtx = {PTHREAD_MUTEX_INITIALIZER, NULL, 0, 0};

#define BANJRN_CHECK(j) ZAS_check_obj(j, DUX4L_BANJRN_MAGIC)

namespace {

uint64_t banentry_size(uint64_t len)
{
	return DUX4F_BANENTRY_SIZE(len);
}

// The entry at `seq` when it is valid there, else NULL.
const dux4f_banjrn_entry *entry_at(const dux4l_banjrn *j, uint64_t seq)
{
	const uint64_t ro = seq % j->jrnlen;
	if (ro + kEntryHead > j->jrnlen)
		return NULL;
	const auto *e = reinterpret_cast<const dux4f_banjrn_entry *>(j->ring + ro);
	if (e->seq_lowword != static_cast<uint32_t>(seq))
		return NULL;
	if (ro + kEntryHead + e->len > j->jrnlen)
		return NULL;
	if (e->chksum != DUX4F_banjrn_entry_chksum(e, j->salt))
		return NULL;
	return e;
}

void write_entry(dux4l_banjrn *j, uint64_t seq, const void *data, uint64_t len, bool filler)
{
	const uint64_t ro = seq % j->jrnlen;
	ZAS_assert(ro + kEntryHead + len <= j->jrnlen);
	auto *e = reinterpret_cast<dux4f_banjrn_entry *>(j->ring + ro);
	e->padding = filler ? 1 : 0;
	e->len = static_cast<unsigned>(len) & 0x7fffffffu;
	e->seq_lowword = static_cast<uint32_t>(seq);
	uint8_t *d = j->ring + ro + kEntryHead;
	if (filler)
		memset(d, 0, len);
	else
		memcpy(d, data, len);
	e->chksum = DUX4F_banjrn_entry_chksum(e, j->salt);
}

void copy_overflow_gauges(dux4l_banjrn *j)
{
	j->zsc->g_overflow_bans = j->overflow_bans;
	j->zsc->g_overflow_bytes = j->overflow_bytes;
}

void replay_locked(dux4l_banjrn *j, DUX4L_banjrn_replay_f *func, void *priv)
{
	ZSYNC_mtx_assert_held(&j->mtx);
	uint64_t seq = j->seq_tail;
	uint64_t total = 0, bans = 0, bytes = 0;
	for (;;) {
		// Once the head is known the live entries are exactly [seq_tail, seq_head):
		// what lies behind the head may still validate (an older entry left intact
		// behind one that was damaged and has since been written over).
		if (j->init && seq == j->seq_head)
			break;
		const dux4f_banjrn_entry *e = entry_at(j, seq);
		if (e == NULL)
			break;
		const uint64_t size = banentry_size(e->len);
		// The walk never takes more than one lap, whatever the disk holds.
		if (total + size > j->jrnlen)
			break;
		// Entries end at the ring end or leave room for the filler head that closes it;
		// one that leaves less was not written here, and a head behind it could not close
		// the ring for the next add.
		const uint64_t end = seq % j->jrnlen + size;
		if (end != j->jrnlen && end + kEntryHead > j->jrnlen)
			break;
		total += size;
		if (!e->padding) {
			bans++;
			bytes += e->len;
			if (func != NULL)
				func(reinterpret_cast<const uint8_t *>(e) + kEntryHead, e->len,
				     priv);
		}
		seq += size;
	}
	if (!j->init) {
		j->zsc->g_bytes = bytes;
		j->zsc->g_space = j->jrnlen - total;
		j->zsc->g_bans = bans;
		j->init = 1;
		j->seq_head = j->seq_head_sync = seq;
		// Whatever lies between the head and the tail's next lap is no longer journalled:
		// an intact entry behind a damaged one would validate again once new entries
		// reach its sequence number. Clear it in the image, so the pages written with
		// the new entries carry no stale entry to a later start.
		const uint64_t head = seq % j->jrnlen;
		const uint64_t free_len = j->jrnlen - total;
		const uint64_t to_end = std::min(free_len, j->jrnlen - head);
		memset(j->ring + head, 0, to_end);
		memset(j->ring, 0, free_len - to_end);
		ZSYNC_cond_signal(&j->cond);
	} else {
		ZAS_assert(seq == j->seq_head);
	}
}

void ensure_init(dux4l_banjrn *j) ZT_REQUIRES(j->mtx)
{
	if (!j->init)
		replay_locked(j, NULL, NULL);
}

// Drops the oldest entry; 0 when the journal is empty.
int delete_one(dux4l_banjrn *j)
{
	ZSYNC_mtx_assert_held(&j->mtx);
	if (j->seq_tail == j->seq_head)
		return 0;
	const dux4f_banjrn_entry *e = entry_at(j, j->seq_tail);
	ZAS_assert(e != NULL);
	const uint64_t size = banentry_size(e->len);
	j->seq_tail += size;
	ZAS_assert(j->seq_tail <= j->seq_head);
	if (e->padding) {
		j->zsc->g_space += size;
	} else if (j->stale_bans != 0) {
		// The host dropped this ban already; the gauges followed then.
		ZAS_assert(j->overflow_bans == 0);
		ZAS_assert(e->len <= j->stale_bytes);
		j->stale_bans--;
		j->stale_bytes -= e->len;
	} else {
		// Lost while the host still holds it.
		j->zsc->g_space += size;
		j->zsc->g_bans -= 1;
		j->zsc->g_bytes -= e->len;
		j->overflow_bans++;
		j->overflow_bytes += e->len;
		copy_overflow_gauges(j);
	}
	return 1;
}

void banjrn_iopanic(dux4l_banjrn *j, const char *file, int line, int err)
{
	if (j->error.load(std::memory_order_acquire) != NULL)
		return;
	// A plain lock: the writer holds no other lock here, and a try-lock would lose the
	// error of one journal while another journal's writer records its own.
	ZSYNC_mtx_lock(&dux4l_banjrn_error_mtx);
	if (j->error.load(std::memory_order_relaxed) != NULL) {
		ZSYNC_mtx_unlock(&dux4l_banjrn_error_mtx);
		return;
	}
	snprintf(j->error_buf, sizeof j->error_buf, "[banjournal,%s] IO panic at %s:%d (%s)",
		 j->lbl, file, line, strerror(err));
	j->error.store(j->error_buf, std::memory_order_release);
	DUX4L_iopanic_f *func = j->iopanic;
	void *priv = j->iopanic_priv;
	ZSYNC_mtx_unlock(&dux4l_banjrn_error_mtx);
	if (func != NULL)
		func(j->error_buf, priv);
}

#define BANJRN_IOPANIC(j, err) banjrn_iopanic(j, ZAS_FILE, __LINE__, err)

void *banjrn_sync_thread(void *priv, void *calldown_priv)
{
	auto *j = static_cast<dux4l_banjrn *>(priv);
	BANJRN_CHECK(j);

	ZSYNC_mtx_lock(&j->mtx);
	while (j->run && !j->init)
		ZSYNC_cond_wait(&j->cond, &j->mtx);
	if (!j->init) {
		ZSYNC_mtx_unlock(&j->mtx);
		return NULL;
	}
	for (;;) {
		if (j->seq_tail == j->seq_tail_sync && j->seq_head == j->seq_head_sync) {
			if (!j->run)
				break;
			ZSYNC_cond_wait(&j->cond, &j->mtx);
			continue;
		}
		ZAS_assert(j->seq_tail <= j->seq_head);
		ZAS_assert(j->seq_head - j->seq_tail <= j->jrnlen);

		const bool new_tail = j->seq_tail != j->seq_tail_sync;
		const uint64_t tail = j->seq_tail;
		j->seq_tail_sync = tail;
		// Data already dropped is not written.
		const bool skipped = j->seq_head_sync < tail;
		if (skipped)
			j->seq_head_sync = tail;

		// One range of ring pages, cut at the ring end and at the chunk size; the
		// rest goes in later turns. The pages are copied under the lock so that
		// every entry in them is whole.
		uint64_t page_off = 0, page_len = 0;
		if (j->seq_head_sync < j->seq_head) {
			const uint64_t b = j->seq_head_sync % j->jrnlen;
			page_off = b - b % kPage;
			uint64_t l = std::min(j->seq_head - j->seq_head_sync, j->jrnlen - b);
			// One page of the chunk stays free for the page after the head (below).
			l = std::min(l, kWriteChunk - kPage - (b - page_off));
			j->seq_head_sync += l;
			page_len = b - page_off + l;
			page_len = (page_len + kPage - 1) / kPage * kPage;
			// A head on a page boundary is where a later start stops reading, so the
			// page there goes out too: what the disk holds at the head must be what
			// the image holds (cleared at the first replay), not an older entry of the
			// same lap that still validates and would be replayed behind the head.
			if (j->seq_head_sync == j->seq_head && (b + l) % kPage == 0)
				page_len += kPage;
			page_len = std::min(page_len, j->jrnlen - page_off);
			memcpy(j->bounce, j->ring + page_off, page_len);
		} else if (skipped) {
			// Everything added since the last turn was dropped again (a ban larger
			// than the ring, a reset): the head moved to where no page has been
			// written, and the page holding it goes out for the same reason.
			const uint64_t b = j->seq_head % j->jrnlen;
			page_off = b - b % kPage;
			page_len = kPage;
			memcpy(j->bounce, j->ring + page_off, page_len);
		}
		ZSYNC_mtx_unlock(&j->mtx);

		// The tail goes first: the ring pages may overwrite entries it drops.
		if (new_tail) {
			j->hdr_seq++;
			dux4f_banjrn_tail *t = &j->s->tail[j->hdr_seq % 2].tail;
			t->seq_tail = tail;
			t->chksum = DUX4F_banjrn_tail_chksum(t, j->salt);
			const uint64_t at = j->off + (j->hdr_seq % 2) * kPage;
			if (DUX4L_pwrite_all(j->fd, &j->s->tail[j->hdr_seq % 2], kPage,
					     static_cast<off_t>(at)) < 0) {
				BANJRN_IOPANIC(j, errno);
				return NULL;
			}
		}
		if (page_len != 0) {
			const uint64_t at = j->off + DUX4F_BANJRN_RING_OFFSET + page_off;
			if (DUX4L_pwrite_all(j->fd, j->bounce, page_len, static_cast<off_t>(at)) <
			    0) {
				BANJRN_IOPANIC(j, errno);
				return NULL;
			}
		}
		ZSYNC_mtx_lock(&j->mtx);
	}
	ZSYNC_mtx_unlock(&j->mtx);
	return NULL;
}

bool tail_valid(const dux4l_banjrn *j, unsigned no)
{
	const dux4f_banjrn_tail *t = &j->s->tail[no].tail;
	return t->chksum == DUX4F_banjrn_tail_chksum(t, j->salt);
}

// Until the writer thread exists nothing else sees the journal: `run` needs no lock yet.
void start_writer(dux4l_banjrn *j) ZT_NO_THREAD_SAFETY_ANALYSIS
{
	j->run = 1;
	// Always a plain thread, never the host's thread maker.
	dux4l_bgthread_create(NULL, &j->thread, "dux4 [banjrn s~", banjrn_sync_thread, j);
}

void banjrn_free(dux4l_banjrn *j)
{
	free(j->lbl);
	free(j->buf);
	free(j->bounce);
	if (j->owned_zsc)
		free(j->zsc);
	j->magic = 0;
	delete j;
}

}  // namespace

dux4l_banjrn *dux4l_banjrn_open(const dux4l_msg *msg, const char *label, uint64_t salt, int fd,
				uint64_t off, uint64_t len, ZSC_dux4_banjrn *zsc)
{
	ZAS_assert(label != NULL);
	ZAS_assert(fd >= 0);
	ZAS_assert(len > DUX4F_BANJRN_RING_OFFSET);
	ZAS_assert(off % kPage == 0);
	ZAS_assert(len % kPage == 0);
	ZAS_assert(len <= DUX4F_BANJRN_MAX_LEN);

	auto *j = new dux4l_banjrn();
	j->magic = DUX4L_BANJRN_MAGIC;
	j->lbl = strdup(label);
	ZAS_assert(j->lbl != NULL);
	j->salt = salt;
	j->fd = fd;
	j->off = off;
	j->len = len;
	j->jrnlen = len - DUX4F_BANJRN_RING_OFFSET;
	if (zsc == NULL) {
		zsc = static_cast<ZSC_dux4_banjrn *>(calloc(1, sizeof *zsc));
		ZAS_assert(zsc != NULL);
		j->owned_zsc = 1;
	}
	j->zsc = zsc;
	j->zsc->g_space = j->zsc->g_bans = j->zsc->g_bytes = 0;
	j->zsc->g_overflow_bans = j->zsc->g_overflow_bytes = 0;

	j->buf = static_cast<uint8_t *>(aligned_alloc(kPage, len));
	j->bounce = static_cast<uint8_t *>(aligned_alloc(kPage, kWriteChunk));
	if (j->buf == NULL || j->bounce == NULL) {
		DUX4L_msg(msg, MSG_ERR, "Failed to allocate %ju bytes for the journal (%s)",
			  static_cast<uintmax_t>(len), strerror(ENOMEM));
		banjrn_free(j);
		return NULL;
	}
	j->s = reinterpret_cast<dux4f_banjrn_layout *>(j->buf);
	j->ring = j->buf + DUX4F_BANJRN_RING_OFFSET;
	const ssize_t got = DUX4L_pread_all(fd, j->buf, len, static_cast<off_t>(off));
	if (got < 0) {
		DUX4L_msg(msg, MSG_ERR, "Failed to read journal data (%s)", strerror(errno));
		banjrn_free(j);
		return NULL;
	}
	// A file cut short behind our back reads as zero bytes, never as stale memory.
	memset(j->buf + got, 0, len - static_cast<uint64_t>(got));

	j->hdr_seq = kNoTailPage;
	if (tail_valid(j, 0)) {
		j->seq_tail = j->s->tail[0].tail.seq_tail;
		j->hdr_seq = 0;
	}
	if (tail_valid(j, 1) &&
	    (j->hdr_seq == kNoTailPage || j->s->tail[1].tail.seq_tail > j->seq_tail)) {
		j->seq_tail = j->s->tail[1].tail.seq_tail;
		j->hdr_seq = 1;
	}
	if (j->hdr_seq == kNoTailPage || j->seq_tail % 8 != 0 ||
	    j->seq_tail > DUX4F_BANJRN_MAX_SEQ_TAIL(j->jrnlen)) {
		DUX4L_msg(msg, MSG_ERR, "Corrupted ban journal headers");
		banjrn_free(j);
		return NULL;
	}
	j->seq_tail_sync = j->seq_tail;

	ZSYNC_mtx_init(&j->mtx, dux4l_zsc_lck);
	ZSYNC_cond_init(&j->cond, CLOCK_MONOTONIC, dux4l_zsc_cond);
	start_writer(j);
	return j;
}

void dux4l_banjrn_set_onclose(dux4l_banjrn *j, dux4l_banjrn_onclose_f *hook, void *priv)
{
	BANJRN_CHECK(j);
	j->onclose = hook;
	j->onclose_priv = priv;
}

ssize_t dux4l_banjrn_write_zerotails(int fd, uint64_t off, uint64_t salt)
{
	void *mem = aligned_alloc(kPage, DUX4F_BANJRN_RING_OFFSET);
	ZAS_assert(mem != NULL);
	memset(mem, 0, DUX4F_BANJRN_RING_OFFSET);
	auto *layout = static_cast<dux4f_banjrn_layout *>(mem);
	for (dux4f_banjrn_tail_page &p : layout->tail)
		p.tail.chksum = DUX4F_banjrn_tail_chksum(&p.tail, salt);
	const ssize_t rc =
	    DUX4L_pwrite_all(fd, mem, DUX4F_BANJRN_RING_OFFSET, static_cast<off_t>(off));
	const int saved = errno;
	free(mem);
	errno = saved;
	return rc;
}

void DUX4L_banjrn_replay(dux4l_banjrn *j, DUX4L_banjrn_replay_f *func, void *priv)
{
	BANJRN_CHECK(j);
	ZSYNC_mtx_lock(&j->mtx);
	replay_locked(j, func, priv);
	ZSYNC_mtx_unlock(&j->mtx);
}

void DUX4L_banjrn_add(dux4l_banjrn *j, const void *data, size_t l)
{
	BANJRN_CHECK(j);
	ZAS_assert(data != NULL);
	ZAS_assert(l > 0);
	ZSYNC_mtx_lock(&j->mtx);
	ensure_init(j);

	const uint64_t need = banentry_size(l) + kEntryHead;
	const uint64_t want = std::min(need, j->jrnlen);
	uint64_t seq_wrap = j->seq_head - j->seq_head % j->jrnlen + j->jrnlen;

	if (j->seq_head + want > seq_wrap) {
		// Close the ring end with a filler; the entry starts the next lap.
		while (j->seq_tail + j->jrnlen < seq_wrap)
			(void)delete_one(j);
		const uint64_t wraplen = seq_wrap - j->seq_head;
		ZAS_assert(wraplen >= kEntryHead);
		write_entry(j, j->seq_head, NULL, wraplen - kEntryHead, true);
		j->zsc->g_space -= wraplen;
		j->seq_head = seq_wrap;
		seq_wrap += j->jrnlen;
	}
	while (j->seq_tail + j->jrnlen < j->seq_head + want)
		(void)delete_one(j);

	if (need > j->jrnlen) {
		// Can never fit: the journal is empty now and the ban is lost.
		ZAS_assert(j->seq_tail == j->seq_head);
		j->overflow_bans++;
		j->overflow_bytes += l;
		copy_overflow_gauges(j);
	} else {
		const uint64_t size = banentry_size(l);
		write_entry(j, j->seq_head, data, l, false);
		j->zsc->g_bytes += l;
		j->zsc->g_space -= size;
		j->zsc->g_bans += 1;
		j->seq_head += size;
		ZAS_assert(j->seq_head - j->seq_tail <= j->jrnlen);
		ZAS_assert(j->seq_head + kEntryHead <= seq_wrap);
	}
	ZSYNC_cond_signal(&j->cond);
	ZSYNC_mtx_unlock(&j->mtx);
}

void DUX4L_banjrn_drop(dux4l_banjrn *j, size_t l)
{
	BANJRN_CHECK(j);
	ZSYNC_mtx_lock(&j->mtx);
	ensure_init(j);
	if (j->overflow_bans != 0) {
		// One the journal had already lost.
		ZAS_assert(j->stale_bans == 0);
		ZAS_assert(l <= j->overflow_bytes);
		j->overflow_bans--;
		j->overflow_bytes -= l;
		copy_overflow_gauges(j);
	} else {
		// Still journalled: stale until it is the oldest and room is needed.
		j->stale_bans++;
		j->stale_bytes += l;
		j->zsc->g_bytes -= l;
		j->zsc->g_space += banentry_size(l);
		j->zsc->g_bans -= 1;
	}
	ZSYNC_mtx_unlock(&j->mtx);
}

void DUX4L_banjrn_reset(dux4l_banjrn *j)
{
	BANJRN_CHECK(j);
	ZSYNC_mtx_lock(&j->mtx);
	ensure_init(j);
	j->seq_tail = j->seq_head;
	j->overflow_bans = 0;
	j->overflow_bytes = 0;
	j->stale_bans = 0;
	j->stale_bytes = 0;
	j->zsc->g_space = j->jrnlen;
	j->zsc->g_bans = 0;
	j->zsc->g_bytes = 0;
	copy_overflow_gauges(j);
	ZSYNC_cond_signal(&j->cond);
	ZSYNC_mtx_unlock(&j->mtx);
}

void DUX4L_banjrn_set_iopanic(dux4l_banjrn *j, DUX4L_iopanic_f *func, void *priv)
{
	BANJRN_CHECK(j);
	ZAS_assert(func != NULL);
	ZSYNC_mtx_lock(&dux4l_banjrn_error_mtx);
	ZAS_assert(j->iopanic == NULL);
	j->iopanic = func;
	j->iopanic_priv = priv;
	const char *error = j->error.load(std::memory_order_relaxed);
	ZSYNC_mtx_unlock(&dux4l_banjrn_error_mtx);
	// Whichever of the error and the installation comes second makes the one call.
	if (error != NULL)
		func(error, priv);
}

const char *DUX4L_banjrn_get_error(const dux4l_banjrn *j)
{
	BANJRN_CHECK(j);
	return j->error.load(std::memory_order_acquire);
}

void DUX4L_banjrn_close(dux4l_banjrn **pj)
{
	ZAS_assert(pj != NULL);
	dux4l_banjrn *j = *pj;
	*pj = NULL;
	BANJRN_CHECK(j);

	ZSYNC_mtx_lock(&j->mtx);
	j->run = 0;
	ZSYNC_cond_signal(&j->cond);
	ZSYNC_mtx_unlock(&j->mtx);
	ZAS_syscall_ok(pthread_join(j->thread, NULL));

	ZSYNC_cond_fini(&j->cond);
	ZSYNC_mtx_fini(&j->mtx);
	dux4l_banjrn_onclose_f *hook = j->onclose;
	void *hook_priv = j->onclose_priv;
	banjrn_free(j);
	if (hook != NULL)
		hook(hook_priv);
}
