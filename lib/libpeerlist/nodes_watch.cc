// Watching peer-list files. One inotify descriptor serves every file; a file shared by
// several groups is one watch with one watcher per group. Two threads run while a
// program is warm: the watcher waits for file events and for its stop byte and queues
// changed watches; the worker reads a queued file until two reads agree, then runs the
// update pass of every group of the file. The worker holds nodes_mtx throughout except
// while it waits for work, so command-line calls wait for its passes.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/zsl.h"
#include "host/params.h"
#include "nodes_int.h"
#include "zeltrop/zas.h"
#include "zeltrop/zfil.h"
#include "zeltrop/ztim.h"

struct lock nodes_mtx;

struct nodes_watch;
TAILQ_HEAD(nodes_watch_head, nodes_watch);

#define NODES_WATCHER_MAGIC 0x83740AFD
struct nodes_watcher {
	uint32_t magic;
	struct nodes_tag *tag;
	struct ZSC_zmod_nodes_cg *zsc;
	struct zsc_seg *zsc_seg;
	struct nodes_watch *watch;
	TAILQ_ENTRY(nodes_watcher) list;
	unsigned char last_hash[NODES_HASH_LEN];  // content last loaded; zero when none
};
TAILQ_HEAD(nodes_watcher_head, nodes_watcher);

#define NODES_WATCH_MAGIC 0x8ACD5148
struct nodes_watch {
	uint32_t magic;
	char *path;
	char *buf;  // last successful read, NUL-terminated; buf_len counts the NUL
	size_t buf_len;
	int wd;  // -1: none ("/dev/null", or the file is gone)
	uint32_t refcnt;
	int kill;
	int ignored;
	int is_new;
	int delayed;  // the worker has waited the read delay for this pass
	// buf and conf_hash hold a read that differed from the one before and waits for a
	// second read to agree: the file may still be being written.
	int unconfirmed;
	TAILQ_ENTRY(nodes_watch) list;
	TAILQ_ENTRY(nodes_watch) full_list;
	unsigned char conf_hash[NODES_HASH_LEN];
	struct nodes_watcher_head watchers;
	struct nodes_watch_head *queue;  // the queue that holds it, NULL while in the worker
};

namespace {

constexpr char kDevNull[] = "/dev/null";

struct watch_list {
	int run;
	struct nodes_watch_head list;  // every watch, through full_list
	struct nodes_watch_head watched;
	struct nodes_watch_head changed;
	struct nodes_watch_head ignored;
	pthread_t worker;
	pthread_cond_t cond;
} wl;

int infd = -1;

void CheckWatch(const struct nodes_watch *w)
{
	ZAS_check_obj(w, NODES_WATCH_MAGIC);
}

void QueueRemove(struct nodes_watch *w)
{
	ZAS_check_nonzero(w->queue);
	TAILQ_REMOVE(w->queue, w, list);
	w->queue = nullptr;
}

void QueueHead(struct nodes_watch_head *q, struct nodes_watch *w)
{
	ZAS_assert_text(w->queue == nullptr, "a watch sits in one queue");
	TAILQ_INSERT_HEAD(q, w, list);
	w->queue = q;
}

void QueueTail(struct nodes_watch_head *q, struct nodes_watch *w)
{
	ZAS_assert_text(w->queue == nullptr, "a watch sits in one queue");
	TAILQ_INSERT_TAIL(q, w, list);
	w->queue = q;
}

void Signal()
{
	ZAS_syscall_ok(pthread_cond_signal(&wl.cond));
}

void nodes_watch_destroy(struct nodes_watch *w)
{
	CheckWatch(w);
	ZAS_assert_text(w->kill && w->refcnt == 0 && TAILQ_EMPTY(&w->watchers),
			"a destroyed watch is killed and unreferenced");
	ZSL(SLT_Nodes, 0, "No longer watching file %s", w->path);
	if (w->queue != nullptr)
		QueueRemove(w);
	TAILQ_REMOVE(&wl.list, w, full_list);
	if (w->wd >= 0)
		(void)inotify_rm_watch(infd, w->wd);
	free(w->path);
	free(w->buf);
	w->magic = 0;
	free(w);
}

void nodes_gc_killed()
{
	struct nodes_watch *w, *next;
	for (w = TAILQ_FIRST(&wl.watched); w != nullptr; w = next) {
		next = TAILQ_NEXT(w, list);
		if (w->kill)
			nodes_watch_destroy(w);
	}
}

// The path is a readable regular file again, and has a new inotify watch.
bool Accessible(struct nodes_watch *w)
{
	struct stat st;
	if (access(w->path, R_OK) != 0 || stat(w->path, &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	const int wd = inotify_add_watch(infd, w->path, IN_MODIFY);
	if (wd < 0)
		return false;
	w->wd = wd;
	return true;
}

void nodes_check_ignored()
{
	struct nodes_watch *w, *next;
	for (w = TAILQ_FIRST(&wl.ignored); w != nullptr; w = next) {
		next = TAILQ_NEXT(w, list);
		ZAS_assert_text(w->wd == -1, "an ignored watch has no descriptor");
		if (w->kill) {
			QueueRemove(w);
			w->ignored = 0;
			QueueHead(&wl.watched, w);
		} else if (Accessible(w)) {
			ZSL(SLT_Nodes, 0, "File %s is now accessible again, watching it", w->path);
			w->ignored = 0;
			QueueRemove(w);
			QueueTail(&wl.changed, w);
		}
	}
}

// 0 with the content in buf and buf_len, or -1 with errno set.
int nodes_conf_read(struct nodes_watch *w)
{
	char *buf;
	ssize_t size = 0;
	if (strcmp(w->path, kDevNull) == 0) {
		buf = strdup("");
		ZAS_check_nonzero(buf);
	} else {
		// Only a regular file is read (EINVAL otherwise), and a named pipe is not waited
		// for: the worker holds the watch-list lock meanwhile.
		buf = ZFIL_readfile(nullptr, w->path, &size);
		if (buf == nullptr)
			return -1;
	}
	free(w->buf);
	w->buf = buf;
	w->buf_len = static_cast<size_t>(size) + 1;
	ZAS_assert_text(w->buf[w->buf_len - 1] == '\0', "buf[buf_len] == '\\0'");
	return 0;
}

// 0 after a pass, -1 when the content was rejected.
int nodes_loadconf(struct nodes_watcher *watcher, struct nodes_watch *w)
{
	ZAS_check_obj(watcher, NODES_WATCHER_MAGIC);
	const int r = nodes_update_tag(watcher->tag, watcher->zsc, w->path, w->buf, w->buf_len);
	memcpy(watcher->last_hash, w->conf_hash, NODES_HASH_LEN);
	return r;
}

double ReadDelay()
{
	ZAS_check_nonzero(cache_param);
	return cache_param->nodes_read_delay;
}

// The read delay is waited with the watch-list lock released: command-line calls and the
// watcher go on meanwhile, even while a file is rewritten faster than the delay. The
// watch stays on `changed`, where events still find it; the caller looks the queue up
// again afterwards, since the watch may be gone by then.
void WaitReadDelay(struct nodes_watch *w, double delay) ZT_REQUIRES(nodes_mtx)
{
	w->delayed = 1;
	const double until = ZTIM_real() + delay;
	while (wl.run && ZTIM_real() < until)
		(void)nodes_cond_wait(&wl.cond, until);
}

// One queued watch, taken off `changed`.
void HandleChanged(struct nodes_watch *w)
{
	if (w->kill) {
		QueueHead(&wl.watched, w);
		return;
	}
	w->delayed = 0;
	if (w->ignored) {
		if (!Accessible(w)) {
			const int e = errno;
			nodes_count(&zsc_zmod_nodes->config_deleted);
			ZSL(SLT_Error, 0, "nodes: failed to read conf (%s): %s (%d)", w->path,
			    strerror(e), e);
			QueueHead(&wl.ignored, w);
			return;
		}
		ZSL(SLT_Nodes, 0, "File %s is now accessible again, watching it", w->path);
		w->ignored = 0;
	}
	// Watch what the path names now: when the file was replaced, the end of the old
	// descriptor may arrive late, and edits of the new file must not wait for it.
	if (w->wd >= 0) {
		const int wd = inotify_add_watch(infd, w->path, IN_MODIFY);
		if (wd >= 0 && wd != w->wd) {
			(void)inotify_rm_watch(infd, w->wd);
			w->wd = wd;
		}
	}
	if (nodes_conf_read(w) != 0) {
		nodes_count(&zsc_zmod_nodes->config_read_fail);
		ZSL(SLT_Error, 0, "nodes: failed to read file %s (%s)", w->path, strerror(errno));
		if (access(w->path, R_OK) != 0) {
			w->ignored = 1;
			w->wd = -1;
			QueueHead(&wl.changed, w);
		} else {
			QueueTail(&wl.watched, w);
		}
		return;
	}
	unsigned char hash[NODES_HASH_LEN];
	nodes_sha256(w->buf, w->buf_len, hash);
	if (!w->is_new && memcmp(hash, w->conf_hash, sizeof hash) != 0) {
		memcpy(w->conf_hash, hash, sizeof hash);
		w->unconfirmed = 1;
		QueueTail(&wl.changed, w);
		return;
	}
	w->is_new = 0;
	w->unconfirmed = 0;
	memcpy(w->conf_hash, hash, sizeof hash);
	struct nodes_watcher *watcher;
	TAILQ_FOREACH(watcher, &w->watchers, list)
	(void)nodes_loadconf(watcher, w);
	QueueTail(&wl.watched, w);
}

void *nodes_worker_thread(void *)
{
	nodes_lock();
	while (wl.run) {
		struct nodes_watch *w = TAILQ_FIRST(&wl.changed);
		if (w == nullptr) {
			if (nodes_cond_wait(&wl.cond, ZTIM_real() + 1.0) == ETIMEDOUT)
				nodes_check_ignored();
			continue;
		}
		CheckWatch(w);
		if (!w->kill && !w->is_new && !w->delayed) {
			const double delay = ReadDelay();
			if (delay > 0) {
				WaitReadDelay(w, delay);
				continue;
			}
		}
		QueueRemove(w);
		HandleChanged(w);
	}
	nodes_unlock();
	return nullptr;
}

// An event's descriptor is looked up in every queue: a watch that waits in `changed` must
// still learn that its descriptor ended, or later edits of the file go unseen. Two
// spellings of one file ("peers", "./peers", a link) are two watches that inotify gives
// the same descriptor, so the event is every such watch's.
void HandleEvent(const struct inotify_event &ev)
{
	nodes_lock();
	// Gathered first: a watch moved from `watched` to `changed` must not be met twice.
	std::vector<struct nodes_watch *> found;
	for (struct nodes_watch_head *q : {&wl.watched, &wl.changed, &wl.ignored}) {
		struct nodes_watch *w;
		TAILQ_FOREACH(w, q, list)
		{
			if (ev.wd >= 0 && w->wd == ev.wd)
				found.push_back(w);
		}
	}
	for (struct nodes_watch *w : found) {
		CheckWatch(w);
		ZSL(SLT_Nodes, 0, "inotify event (0x%X) on file %s", ev.mask, w->path);
		if (ev.mask & IN_IGNORED) {
			w->ignored = 1;
			w->wd = -1;
		}
		if ((ev.mask & (IN_MODIFY | IN_IGNORED)) && w->queue == &wl.watched) {
			QueueRemove(w);
			QueueTail(&wl.changed, w);
			Signal();
		}
	}
	if (!found.empty() && !(ev.mask & (IN_MODIFY | IN_IGNORED)))
		nodes_count(&zsc_zmod_nodes->unknown_events);
	nodes_unlock();
}

void nodes_workers_start()
{
	nodes_lock();
	wl.run = 1;
	ZAS_syscall_ok(pthread_create(&wl.worker, nullptr, nodes_worker_thread, nullptr));
	nodes_unlock();
}

void nodes_workers_stop()
{
	nodes_lock();
	wl.run = 0;
	ZAS_syscall_ok(pthread_cond_broadcast(&wl.cond));
	nodes_unlock();
}

void *nodes_watch_thread(void *priv)
{
	auto *ctx = static_cast<struct nodes_ctx *>(priv);
	Lck_Lock(&ctx->mtx);
	ZAS_check_obj(ctx, NODES_CTX_MAGIC);
	ZAS_assert_text(infd != 0, "(infd) != 0");
	nodes_workers_start();
	struct pollfd fds[2];
	memset(fds, 0, sizeof fds);
	fds[0].fd = ctx->pfd[0];
	fds[0].events = POLLIN;
	fds[1].fd = infd;
	fds[1].events = POLLIN;
	ZSL(SLT_Nodes, 0, "Watcher thread started");
	Lck_Unlock(&ctx->mtx);
	for (;;) {
		const int n = poll(fds, 2, 1000);
		if (n == 0) {
			nodes_lock();
			nodes_gc_killed();
			nodes_unlock();
			continue;
		}
		if (n < 0) {
			ZAS_assert_text(errno == EINTR, "errno == EINTR");
			continue;
		}
		if (fds[0].revents != 0) {
			char b = 0;
			ssize_t i;
			do
				i = read(fds[0].fd, &b, 1);
			while (i < 0 && errno == EINTR);
			ZAS_assert_text(i == 1, "i == 1");
			ZAS_assert_text(b == '1', "*b == '1'");
			Lck_Lock(&ctx->mtx);
			nodes_workers_stop();
			ZSL(SLT_Nodes, 0, "Watcher thread stopping workers");
			ZAS_syscall_ok(pthread_join(wl.worker, nullptr));
			Lck_Unlock(&ctx->mtx);
			ZSL(SLT_Nodes, 0, "Watcher thread exiting");
			return nullptr;
		}
		if (fds[1].revents != 0) {
			// Room for an event with the longest name: a directory named as the
			// file reports the files in it by name, and a read too short for the
			// next event fails.
			alignas(struct inotify_event) char
			    buf[sizeof(struct inotify_event) + NAME_MAX + 1];
			ssize_t i;
			do
				i = read(infd, buf, sizeof buf);
			while (i < 0 && errno == EINTR);
			ZAS_assert_text(i > 0, "i > 0");
			for (size_t off = 0; off + sizeof(struct inotify_event) <= size_t(i);) {
				struct inotify_event ev;
				memcpy(&ev, buf + off, sizeof ev);
				off += sizeof ev + ev.len;
				nodes_count(&zsc_zmod_nodes->inotify_events);
				HandleEvent(ev);
			}
		}
	}
}

struct nodes_watch *nodes_lookup_refed_watch(const char *path)
{
	struct nodes_watch *w;
	TAILQ_FOREACH(w, &wl.list, full_list)
	{
		if (!w->kill && strcmp(w->path, path) == 0)
			return w;
	}
	return nullptr;
}

// Another live watch (another spelling of the same file) has the same descriptor, which
// must then stay.
bool WdShared(const struct nodes_watch *w)
{
	const struct nodes_watch *o;
	TAILQ_FOREACH(o, &wl.list, full_list)
	{
		if (o != w && !o->kill && o->wd == w->wd)
			return true;
	}
	return false;
}

// The group's name for its counters: the tag past "NODES:", as the nodes module makes
// every tag; a shorter tag is taken whole.
const char *CounterName(const char *tag)
{
	return strlen(tag) >= 6 ? tag + 6 : tag;
}

}  // namespace

void nodes_watchlist_init(struct ZSC_lck *cls)
{
	memset(&wl, 0, sizeof wl);
	TAILQ_INIT(&wl.list);
	TAILQ_INIT(&wl.watched);
	TAILQ_INIT(&wl.changed);
	TAILQ_INIT(&wl.ignored);
	ZAS_syscall_ok(pthread_cond_init(&wl.cond, nullptr));
	nodes_mtx.priv = nullptr;
	Lck__New(&nodes_mtx, cls, "nodes_lck");
	infd = inotify_init1(IN_CLOEXEC);
}

void nodes_watchlist_fini(void)
{
	nodes_lock();
	ZAS_assert_text(!wl.run, "the worker is stopped");
	while (struct nodes_watch *w = TAILQ_FIRST(&wl.list)) {
		w->kill = 1;
		nodes_watch_destroy(w);
	}
	nodes_unlock();
	Lck_Delete(&nodes_mtx);
	ZAS_syscall_ok(pthread_cond_destroy(&wl.cond));
	if (infd >= 0)
		(void)close(infd);
	infd = -1;
}

void nodes_watcher_start(struct nodes_ctx *ctx)
{
	ZAS_assert_text(ctx->pfd[0] == 0 && ctx->pfd[1] == 0, "no watcher runs");
	ZAS_syscall_ok(pipe2(ctx->pfd, O_CLOEXEC));
	ZAS_syscall_ok(pthread_create(&ctx->watch_thread, nullptr, nodes_watch_thread, ctx));
}

void nodes_watcher_stop(struct nodes_ctx *ctx)
{
	ZAS_assert_text(Lck__Owned(&ctx->mtx), "context lock held");
	ZAS_assert_text(ctx->warm_count == 0, "(nodes_global_ctx->warm_count) == 0");
	ssize_t i;
	do
		i = write(ctx->pfd[1], "1", 1);
	while (i < 0 && errno == EINTR);
	ZAS_assert_text(i == 1, "i == 1");
	// The watcher takes the context lock to stop the worker.
	Lck_Unlock(&ctx->mtx);
	ZAS_syscall_ok(pthread_join(ctx->watch_thread, nullptr));
	Lck_Lock(&ctx->mtx);
	(void)close(ctx->pfd[0]);
	(void)close(ctx->pfd[1]);
	ctx->pfd[0] = ctx->pfd[1] = 0;
}

int nodes_file_watch(struct nodes_ctx *ctx, struct nodes_tag *tag, const char *path)
{
	ZAS_assert_text(Lck__Owned(&ctx->mtx), "context lock held");
	ZAS_check_obj(tag, NODES_TAG_MAGIC);
	auto *watcher =
	    static_cast<struct nodes_watcher *>(calloc(1, sizeof(struct nodes_watcher)));
	ZAS_check_nonzero(watcher);
	watcher->magic = NODES_WATCHER_MAGIC;
	nodes_lock();
	struct nodes_watch *w = nodes_lookup_refed_watch(path);
	if (w != nullptr) {
		w->refcnt++;
		TAILQ_INSERT_HEAD(&w->watchers, watcher, list);
	} else {
		int wd = -1;
		if (strcmp(path, kDevNull) != 0) {
			wd = inotify_add_watch(infd, path, IN_MODIFY);
			if (wd < 0) {
				ZSL(SLT_Error, 0, "nodes: failed to watch file %s (%s)", path,
				    strerror(errno));
				watcher->magic = 0;
				free(watcher);
				nodes_unlock();
				return 1;
			}
		}
		w = static_cast<struct nodes_watch *>(calloc(1, sizeof(struct nodes_watch)));
		ZAS_check_nonzero(w);
		w->magic = NODES_WATCH_MAGIC;
		w->path = strdup(path);
		ZAS_check_nonzero(w->path);
		w->wd = wd;
		w->refcnt = 1;
		w->is_new = 1;
		TAILQ_INIT(&w->watchers);
		TAILQ_INSERT_HEAD(&w->watchers, watcher, list);
		ZSL(SLT_Nodes, 0, "Watching file %s", path);
		TAILQ_INSERT_HEAD(&wl.list, w, full_list);
		QueueHead(&wl.changed, w);
		Signal();
	}
	watcher->watch = w;
	watcher->tag = tag;
	tag->watcher = watcher;
	watcher->zsc =
	    ZSC_zmod_nodes_cg_New(&watcher->zsc_seg, tag->zcl_name, CounterName(tag->tag));
	nodes_unlock();
	return 0;
}

void nodes_watcher_destroy(struct nodes_watcher **watcherp)
{
	ZAS_check_nonzero(watcherp);
	struct nodes_watcher *watcher = *watcherp;
	*watcherp = nullptr;
	ZAS_check_obj(watcher, NODES_WATCHER_MAGIC);
	nodes_lock();
	struct nodes_watch *w = watcher->watch;
	CheckWatch(w);
	TAILQ_REMOVE(&w->watchers, watcher, list);
	ZAS_assert_text(w->refcnt > 0, "(watch->refcnt) > 0");
	if (--w->refcnt == 0) {
		w->kill = 1;
		if (w->wd >= 0 && !WdShared(w))
			(void)inotify_rm_watch(infd, w->wd);
		w->wd = -1;
	}
	watcher->tag->watcher = nullptr;
	nodes_unlock();
	ZSC_zmod_nodes_cg_Destroy(&watcher->zsc_seg);
	watcher->magic = 0;
	free(watcher);
}

void nodes_watchers_refresh(struct nodes_watcher *watcher)
{
	ZAS_check_obj(watcher, NODES_WATCHER_MAGIC);
	nodes_lock();
	memset(watcher->last_hash, 0, sizeof watcher->last_hash);
	struct nodes_watch *w = watcher->watch;
	CheckWatch(w);
	// Until the first read the content is unknown, and a read that waits for a second one
	// to agree may be a half-written file: the worker's next load serves every group.
	bool served = false;
	if (!w->is_new && !w->unconfirmed && w->buf != nullptr) {
		struct nodes_watcher *each;
		TAILQ_FOREACH(each, &w->watchers, list)
		{
			if (memcmp(each->last_hash, w->conf_hash, NODES_HASH_LEN) != 0 &&
			    nodes_loadconf(each, w) == 0 && each == watcher)
				served = true;
		}
	}
	// A rejected or unconfirmed file leaves the group the records of its last good
	// file: the new subscriber learns those now rather than at the next good load.
	if (!served && !TAILQ_EMPTY(&watcher->tag->info_list.head))
		nodes_replay_tag(watcher->tag);
	nodes_unlock();
}
