// The file backend: a synthetic director that answers a fetch from the file below the
// object's root that the URL names, or with a small HTML error page.
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/md5.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "file.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"
#include "zeltrop/ztim.h"

// Answers one fetch: fbe_gethdrs hangs a connection record on it, turns the URL into a path, has
// that resolved and checked against the rules, then opens the file and writes the head or builds
// an error page. Along the way one of these two body sources may be pushed, and later pulls copy
// from the open descriptor or from the page in memory. The record behind bo->htc->priv owns both
// descriptor and page, so fbe_finish, which releases them, has to run after the last pull. Inside
// the steps a nonzero status asks for an error page.
const struct zfp fbe_zfp_file = {"FBE_ZFP_FILE", nullptr, fbe_pull_file, nullptr, nullptr};
const struct zfp fbe_zfp_zsb = {"FBE_ZFP_ZSB", nullptr, fbe_pull_zsb, nullptr, nullptr};

namespace {

// Opens without blocking on a FIFO or device below the root (the type is checked only
// after the open); with links refused, no component may be a link, also one swapped in
// after the resolver's lstat walk.
int OpenFile(const char *path, int disable_symlinks)
{
	const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
	if (!disable_symlinks)
		return open(path, flags);
	// Zeroed because openat2 fails with EINVAL when mode is set without O_CREAT.
	struct open_how how {};
	how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW);
	how.resolve = RESOLVE_NO_SYMLINKS;
	const long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
	// ENOSYS alone leads on to the plain open; any other failure returns -1 with errno untouched,
	// which OpenStatus then maps.
	if (fd >= 0 || errno != ENOSYS)
		return static_cast<int>(fd);
	return open(path, flags | O_NOFOLLOW);
}

// ELOOP is a refusal only where links are refused (a link put in after the resolver's
// walk); where links are followed it is a loop or a chain too long, a server error.
unsigned OpenStatus(int err, int links_refused)
{
	switch (err) {
	case ENOTDIR:
	case ENOENT: return 404;
	case EACCES: return 403;
	case ELOOP: return links_refused ? 403 : 500;
	case ENAMETOOLONG: return 414;
	// Running out of descriptors (EMFILE) lands here too: a server error, not a missing file.
	default: return 500;
	}
}

// Needs bo->htc to be set already, which is why fbe_finish tests it for null before calling.
struct fbe_conn *ConnOf(const struct busyobj *bo)
{
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	ZAS_check_obj(bo->htc, HTTP_CONN_MAGIC);
	auto *conn = static_cast<struct fbe_conn *>(bo->htc->priv);
	ZAS_check_obj(conn, FBE_CONN_MAGIC);
	return conn;
}

// The reset to -1 makes a second call do nothing: ServeFile closes on its own error paths, and
// fbe_finish closes again whatever happened before.
void CloseFile(struct fbe_conn *conn)
{
	if (conn->fd >= 0)
		(void)close(conn->fd);
	conn->fd = -1;
}

// Opens the resolved path and answers its head; the status of an error page, or 0.
unsigned ServeFile(struct busyobj *bo, struct fbe_conn *conn, const char *path, const char *mime)
{
	struct http_conn *htc = bo->htc;
	conn->fd = OpenFile(path, conn->root->disable_symlinks);
	if (conn->fd < 0)
		return OpenStatus(errno, conn->root->disable_symlinks);
	struct stat st;
	if (fstat(conn->fd, &st) != 0) {
		// Kept first, as the close may overwrite errno.
		const int err = errno;
		CloseFile(conn);
		return err == EACCES ? 403 : 500;
	}
	if (!S_ISREG(st.st_mode)) {
		CloseFile(conn);
		return 403;
	}
	// Blocking reads again: OpenFile set no status flag but O_NONBLOCK, so clearing them
	// all needs no F_GETFL first.
	if (fcntl(conn->fd, F_SETFL, 0) != 0) {
		CloseFile(conn);
		return 500;
	}

	const char *ims = nullptr;
	// A 0 from ZTIM_parse counts as no usable date and the full answer follows. Whole seconds are
	// compared because HTTP dates carry no fraction: a file changed at second 100.7 and a header
	// naming second 100 give 304. This test comes before Range, so an unchanged file is not cut
	// into parts.
	if (http_GetHdr(bo->bereq, H_If_Modified_Since, &ims)) {
		const ztim_real t = ZTIM_parse(ims);
		if (t != 0 && static_cast<double>(st.st_mtim.tv_sec) <= t) {
			http_PutResponse(bo->beresp, "HTTP/1.1", 304, nullptr);
			htc->body_status = BS_NONE;
			htc->content_length = 0;
			return 0;
		}
	}

	intmax_t length = st.st_size;
	unsigned status = 200;
	const char *range = nullptr;
	if (http_GetHdr(bo->bereq, H_Range, &range)) {
		ssize_t low = 0, high = 0;
		const char *error = nullptr;
		if (ZRG_gen_dorange(range, &low, &high, st.st_size, &error) != 0) {
			// Returns 0 although the range is refused: the head is complete, and a nonzero status
			// would make the caller build an HTML page over it.
			ZSLb(bo->beresp->zsl, SLT_Error, "Range error: %s", error);
			http_PutResponse(bo->beresp, "HTTP/1.1", 416, nullptr);
			http_PrintfHeader(bo->beresp, "Content-Range: bytes */%jd",
					  static_cast<intmax_t>(st.st_size));
			http_Unset(bo->beresp, H_Content_Length);
			return 0;
		}
		// The descriptor's offset carries the start of the range, and fbe_pull_file simply reads
		// on from it. Seeking before any header is written lets a failure still become an error
		// page.
		if (lseek(conn->fd, low, SEEK_SET) != low) {
			CloseFile(conn);
			return 500;
		}
		http_Unset(bo->beresp, H_Content_Range);
		http_PrintfHeader(bo->beresp, "Content-Range: bytes %jd-%jd/%jd",
				  static_cast<intmax_t>(low), static_cast<intmax_t>(high),
				  static_cast<intmax_t>(st.st_size));
		// Both ends are included: bytes 100-199 give 199 - 100 + 1 = 100.
		length = high - low + 1;
		status = 206;
	}
	http_PutResponse(bo->beresp, "HTTP/1.1", static_cast<uint16_t>(status), nullptr);

	http_TimeHeader(bo->beresp, "Date: ", bo->t_prev);
	http_PrintfHeader(bo->beresp, "Content-Length: %jd", length);
	char date[ZTIM_FORMAT_SIZE];
	ZTIM_format(static_cast<ztim_real>(st.st_mtim.tv_sec), date);
	http_PrintfHeader(bo->beresp, "Last-Modified: %s", date);
	if (mime != nullptr)
		http_PrintfHeader(bo->beresp, "Content-Type: %s", mime);
	char etag[33];
	fbe_etag(&st, etag);
	http_PrintfHeader(bo->beresp, "ETag: \"%s\"", etag);

	const char *method = http_GetMethod(bo->bereq);
	// An empty file must not get a body source: the first pull would find 0 bytes sent of 0 and
	// trip the assertion in fbe_pull_file.
	if (length != 0 && (method == nullptr || strcmp(method, "HEAD") != 0)) {
		htc->body_status = BS_LENGTH;
		htc->content_length = length;
		fbe_zfp_init(bo, 1, htc);
	} else {
		htc->body_status = BS_NONE;
	}
	return 0;
}

}  // namespace

// Drops leading slashes, stops at '?' and undoes the escapes: "/a+b%%20?x" gives "a b%20". At most
// FILE_PATH_MAX bytes are written plus the terminator, so buf needs one byte more than that. After
// a 400 buf is not terminated and must not be read.
unsigned fbe_decode_url(const char *url, char *buf)
{
	while (*url == '/')
		url++;
	const char *end = strchr(url, '?');
	if (end == nullptr)
		end = url + strlen(url);
	size_t n = 0;
	for (const char *p = url; p < end; n++) {
		if (n >= FILE_PATH_MAX)
			return 400;
		if (*p == '+') {
			buf[n] = ' ';
			p++;
		} else if (*p != '%') {
			buf[n] = *p++;
		} else if (end - p >= 2 && p[1] == '%') {
			buf[n] = '%';
			p += 2;
		} else if (end - p >= 3 && zt_hex_pair(p + 1) >= 0) {
			buf[n] = static_cast<char>(zt_hex_pair(p + 1));
			p += 3;
		} else {
			// An escape cut short by the end of the path also ends here: in "a%2?b" two bytes are
			// left from the '%', so the '?' is not taken for a digit.
			return 400;
		}
	}
	buf[n] = '\0';
	return 0;
}

unsigned fbe_resolve(const struct zmod_file_init *obj, const char *decoded, char *buf)
{
	switch (file_normalize_path(obj->root, decoded, buf, obj->disable_symlinks)) {
	case 0: break;
	case ENAMETOOLONG: return 414;
	case EACCES:
	case ELOOP: return 403;
	case ENOTDIR:
	case ENOENT: return 404;
	default: return 500;
	}
	// The rules are matched against the resolved path in buf, not the URL's text, so this check
	// has to follow the normalising.
	if (!file_pass_acl(obj->acl, buf, "r"))
		return 403;
	return 0;
}

// Hashes the modification time to the nanosecond, the inode and the device, so a replacement with
// the same time but another inode gets another tag. The 33 bytes are 32 hex digits and the
// terminator.
void fbe_etag(const struct stat *st, char out[33])
{
	const int64_t fields[4] = {
	    static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<int64_t>(st->st_mtim.tv_nsec),
	    static_cast<int64_t>(st->st_ino), static_cast<int64_t>(st->st_dev)};
	// The low-level digest: the generic one looks MD5 up in the provider tables and
	// allocates a context on every call, which cost more than hashing these 32 bytes.
	unsigned char md[MD5_DIGEST_LENGTH];
	MD5_CTX c;
	ZAS_assert_text(MD5_Init(&c) == 1 && MD5_Update(&c, fields, sizeof fields) == 1 &&
			    MD5_Final(md, &c) == 1,
			"an MD5 digest");
	static const char hex[] = "0123456789abcdef";
	for (unsigned i = 0; i < MD5_DIGEST_LENGTH; i++) {
		out[2 * i] = hex[md[i] >> 4];
		out[2 * i + 1] = hex[md[i] & 0xf];
	}
	out[32] = '\0';
}

int fbe_gethdrs(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)wrk;
	ZAS_check_obj(dir, DIRECTOR_MAGIC);
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	auto *obj = static_cast<struct zmod_file_init *>(dir->priv);
	ZAS_check_obj(obj, ZMOD_FILE_INIT_MAGIC);
	ZAS_assert_text(bo->htc == nullptr, "a fetch without a connection");

	auto *conn = static_cast<struct fbe_conn *>(WS_Alloc(bo->ws, sizeof(struct fbe_conn)));
	if (conn == nullptr)
		return -1;
	auto *htc = static_cast<struct http_conn *>(WS_Alloc(bo->ws, sizeof(struct http_conn)));
	if (htc == nullptr)
		return -1;
	*conn = {};
	conn->magic = FBE_CONN_MAGIC;
	conn->root = obj;
	conn->fd = -1;
	*htc = {};
	htc->magic = HTTP_CONN_MAGIC;
	htc->priv = conn;
	// Set only once both records are filled: after an early -1 fbe_finish finds null here and has
	// nothing to release.
	bo->htc = htc;

	const char *url = bo->bereq->hd[HTTP_HDR_URL].b;
	if (url == nullptr)
		return fbe_synth(bo, 500);
	char decoded[FILE_PATH_BUF];
	unsigned status = fbe_decode_url(url, decoded);
	if (status != 0)
		return fbe_synth(bo, status);
	// Looked up under the name asked for, not the resolved path, so a link is typed by its own
	// name.
	const char *mime = fbe_mime_lookup(obj, decoded);
	char path[FILE_PATH_BUF];
	status = fbe_resolve(obj, decoded, path);
	if (status == 0)
		status = ServeFile(bo, conn, path, mime);
	// ServeFile returns a nonzero status only before it has written any header, so the error page
	// starts on an untouched response.
	if (status != 0)
		return fbe_synth(bo, status);
	return 0;
}

// Returns -1 when the page cannot be built, and does so before the response is touched.
int fbe_synth(struct busyobj *bo, unsigned status)
{
	struct fbe_conn *conn = ConnOf(bo);
	ZAS_assert_text(conn->synth == nullptr, "one error page per fetch");
	const char *reason = http_Status2Reason(status, nullptr);
	zsb *page = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
	if (page == nullptr)
		return -1;
	ZSB_printf(page,
		   "<html>\n<head>\n<title>%s</title>\n</head>\n<body>\n<h1>%s</h1>\n</body>\n"
		   "</html>\n",
		   reason, reason);
	if (ZSB_finish(page) != 0) {
		ZSB_delete(page);
		return -1;
	}
	http_PutResponse(bo->beresp, "HTTP/1.1", static_cast<uint16_t>(status), nullptr);
	http_PrintfHeader(bo->beresp, "Content-Type: text/html");
	const ssize_t len = ZSB_len(page);
	http_PrintfHeader(bo->beresp, "Content-Length: %ju", static_cast<uintmax_t>(len));
	bo->htc->content_length = len;
	bo->htc->body_status = BS_LENGTH;
	// From here the connection record owns the page and keeps it alive for the pulls.
	conn->synth = page;
	fbe_zfp_init(bo, 0, page);
	return 0;
}

// The data must fit the source: the http_conn for a file, the zsb for a page. If the push fails,
// the data still belongs to the connection record, so nothing needs freeing here.
void fbe_zfp_init(struct busyobj *bo, int is_file, void *data)
{
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	struct zfp_entry *e = ZFP_Push(bo->zfc, is_file ? &fbe_zfp_file : &fbe_zfp_zsb);
	if (e == nullptr)
		return;
	e->priv1 = data;
	e->priv2 = 0;
}

// Does one read per pull, capped at what is left, and reports the end together with the last
// bytes: 10000 bytes through a 4096-byte buffer come as 4096, 4096 and 1808 with ZFP_END. Pulling
// again after that trips the assertion.
enum zfp_status fbe_pull_file(struct zfp_ctx *zc, struct zfp_entry *entry, void *buf, ssize_t *len)
{
	(void)zc;
	ZAS_check_obj(entry, ZFP_ENTRY_MAGIC);
	auto *htc = static_cast<struct http_conn *>(entry->priv1);
	ZAS_check_obj(htc, HTTP_CONN_MAGIC);
	auto *conn = static_cast<struct fbe_conn *>(htc->priv);
	ZAS_check_obj(conn, FBE_CONN_MAGIC);
	const int64_t sent = entry->priv2;
	ZAS_assert_text(sent < htc->content_length, "a pull before the end");
	const size_t want =
	    static_cast<size_t>(std::min<int64_t>(*len, htc->content_length - sent));
	ssize_t n;
	do
		n = read(conn->fd, buf, want);
	while (n < 0 && errno == EINTR);
	// End of file here means the file shrank after the head was sent; the body would fall short of
	// its Content-Length, so it is an error and not a normal end.
	if (n <= 0) {
		*len = 0;
		return ZFP_ERROR;
	}
	*len = n;
	entry->priv2 += n;
	return entry->priv2 == htc->content_length ? ZFP_END : ZFP_OK;
}

enum zfp_status fbe_pull_zsb(struct zfp_ctx *zc, struct zfp_entry *entry, void *buf, ssize_t *len)
{
	(void)zc;
	ZAS_check_obj(entry, ZFP_ENTRY_MAGIC);
	auto *page = static_cast<zsb *>(entry->priv1);
	ZAS_check_obj(page, ZSB_MAGIC);
	const ssize_t total = ZSB_len(page);
	// Here priv2 is the offset into the page. A pull after the end copies 0 bytes and reports
	// ZFP_END again, unlike fbe_pull_file.
	const ssize_t sent = entry->priv2;
	ZAS_assert_text(sent <= total, "a page never overrun");
	const ssize_t n = std::min(*len, total - sent);
	memcpy(buf, ZSB_data(page) + sent, static_cast<size_t>(n));
	*len = n;
	entry->priv2 += n;
	return entry->priv2 == total ? ZFP_END : ZFP_OK;
}

void fbe_finish(const struct director *dir, struct worker *wrk, struct busyobj *bo)
{
	(void)dir;
	(void)wrk;
	ZAS_check_obj(bo, BUSYOBJ_MAGIC);
	if (bo->htc == nullptr)
		return;
	struct fbe_conn *conn = ConnOf(bo);
	if (conn->synth != nullptr)
		ZSB_delete(conn->synth);
	conn->synth = nullptr;
	CloseFile(conn);
	// Both records live in the workspace and are not freed; clearing the magic makes a stale
	// pointer fail its next check.
	conn->magic = 0;
	bo->htc->magic = 0;
	bo->htc->priv = nullptr;
	bo->htc = nullptr;
}

void fbe_panic(const struct director *dir, struct zsb *zsb)
{
	(void)dir;
	(void)zsb;
}
