// The file backend over a temporary root: URL to status, head in order and body; ranges,
// conditional requests, HEAD, entity tags, links, FIFOs, unreadable files and pulls of
// every size.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "as_user.h"
#include "file.h"
#include "file_fixture.h"

namespace filetest {
namespace {

// Formats in UTC whatever the local time zone, since the header's zone is a literal GMT: t = 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters. %a and %b follow the process locale, so
// the expected text relies on the C locale.
std::string HttpDate(time_t t)
{
	char buf[64];
	struct tm tm;
	gmtime_r(&t, &tm);
	strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
	return buf;
}

// Rebuilds the expected tag without the module: MD5 over 32 raw bytes, printed as lowercase hex
// between double quotes. stat follows links, so a link has its target's tag.
std::string ETagOf(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	// The order and the 64-bit width of the four values are part of the digest's input; changing
	// either changes every tag. The bytes are hashed in host order.
	const int64_t v[4] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
			      static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_dev)};
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned n = 0;
	EVP_Digest(v, sizeof v, md, &n, EVP_md5(), nullptr);
	std::string hex = "\"";
	for (unsigned i = 0; i < n; i++) {
		char b[3];
		snprintf(b, sizeof b, "%02x", md[i]);
		hex += b;
	}
	return hex + "\"";
}

// The Date header carries the fetch's time: its value is not compared.
std::vector<std::string> WithoutDate(std::vector<std::string> lines)
{
	// rfind from position 0 matches only a prefix. The line is masked and not removed, so a
	// missing or misplaced Date still fails the comparison.
	for (auto &l : lines)
		if (l.rfind("Date: ", 0) == 0)
			l = "Date: *";
	return lines;
}

// Each test gets its own temporary tree and a file object that follows links. Tests that need
// another policy or MIME map build a second object over the same root.
class Backend : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The root sits one level below the temporary directory, so secret.txt lies beside it,
		// where "/../secret.txt" points.
		root = dir.file("www");
		ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
		ASSERT_EQ(mkdir((root + "/dir").c_str(), 0755), 0);
		WriteFile(root + "/a b c.txt", "abc");
		WriteFile(root + "/A", "upper");
		WriteFile(root + "/50%", "fifty");
		WriteFile(root + "/dir/file", "in dir");
		WriteFile(root + "/file", "plain");
		for (int i = 0; i < 100; i++)
			hundred.push_back(static_cast<char>('0' + i % 10));
		WriteFile(root + "/hundred.bin", hundred);
		WriteFile(root + "/empty.txt", "");
		WriteFile(dir.file("secret.txt"), "outside");
		// The target is relative to the link's own directory, so this leads to root/file.
		ASSERT_EQ(symlink("file", (root + "/link.txt").c_str()), 0);
		// Only txt and bin are mapped: names without an extension, such as "A" or "file", are
		// expected to have no Content-Type.
		WriteFile(dir.file("mime.types"), "text/plain txt\napplication/octet-stream bin\n");
		fo = std::make_unique<FileObject>(InitArgs{root, dir.file("mime.types"), false});
		ASSERT_EQ(fo->load_error(), "");
	}
	// The full head of a 200 for `name` below the root, `length` bytes announced.
	std::vector<std::string> Head200(const std::string &name, size_t length,
					 const char *type = nullptr)
	{
		// The length is a parameter and not st_size because a 206 announces only its slice. For a
		// link, callers pass the target's name.
		const std::string path = root + "/" + name;
		struct stat st;
		EXPECT_EQ(stat(path.c_str(), &st), 0);
		std::vector<std::string> h = {"Date: *",
					      "Content-Length: " + std::to_string(length),
					      "Last-Modified: " + HttpDate(st.st_mtime)};
		// Lists are compared in order, so the type has to go between Last-Modified and ETag.
		if (type != nullptr)
			h.push_back(std::string("Content-Type: ") + type);
		h.push_back("ETag: " + ETagOf(path));
		return h;
	}
	// Error responses carry no Date, Last-Modified or ETag. The length comes from the same Page()
	// text that the body is compared with, so the two expectations cannot drift apart.
	std::vector<std::string> ErrorHead(unsigned status)
	{
		return {"Content-Type: text/html",
			"Content-Length: " +
			    std::to_string(Page(http_Status2Reason(status, nullptr)).size())};
	}

	// Members are destroyed in reverse order, so fo goes before the directory it serves.
	zt::testing::TempDir dir{"file_backend"};
	std::string root, hundred;
	std::unique_ptr<FileObject> fo;
};

// Each row is one complete fetch. The shape of its head column selects the checks: an empty list
// means the generated error page, "(none)" means a bare response, anything else is the exact head.
TEST_F(Backend, UrlTable)
{
	struct stat st;
	ASSERT_EQ(stat((root + "/hundred.bin").c_str(), &st), 0);
	// Conditional rows pivot on this second: the same time gives 304, even with a Range, while one
	// second earlier or an unparsable date gives the full 200.
	const std::string mtime = HttpDate(st.st_mtime);
	const std::string long_ok = "/" + std::string(FILE_PATH_MAX, 'n');
	// The limit counts decoded bytes: "%41%%" is five characters but decodes to "A%", so after the
	// slash this has FILE_PATH_MAX + 1 bytes, one more than long_ok.
	const std::string long_bad = "/" + std::string(FILE_PATH_MAX - 1, 'n') + "%41%%";
	const std::string long_bad2 = "/" + std::string(FILE_PATH_MAX + 1, 'n');
	struct Row {
		std::string url;
		std::vector<std::string> req;  // request headers
		std::string method;
		unsigned status;
		std::vector<std::string> head;  // "" rows: the error page's head
		std::string body;
	};
	const std::vector<Row> rows = {
	    {"/a%20b+c.txt", {}, "GET", 200, Head200("a b c.txt", 3, "text/plain"), "abc"},
	    {"/%41", {}, "GET", 200, Head200("A", 5), "upper"},
	    {"/50%%", {}, "GET", 200, Head200("50%", 5), "fifty"},
	    {"/x%4", {}, "GET", 400, {}, ""},
	    {"/x%zz", {}, "GET", 400, {}, ""},
	    {"/x%", {}, "GET", 400, {}, ""},
	    {"/x%%%", {}, "GET", 400, {}, ""},
	    {"//dir///file", {}, "GET", 200, Head200("dir/file", 6), "in dir"},
	    {"/file?x=1", {}, "GET", 200, Head200("file", 5), "plain"},
	    {"/file?%zz", {}, "GET", 200, Head200("file", 5), "plain"},
	    {"/file%00.txt", {}, "GET", 200, Head200("file", 5), "plain"},  // NUL ends the path
	    {"/file%00%zz", {}, "GET", 400, {}, ""},
	    {"/", {}, "GET", 403, {}, ""},
	    {"///", {}, "GET", 403, {}, ""},
	    {"/dir", {}, "GET", 403, {}, ""},
	    {"/missing", {}, "GET", 404, {}, ""},
	    {"/file/x", {}, "GET", 404, {}, ""},
	    // ".." climbs above the root as text; the rules, anchored at the root, refuse it.
	    {"/../secret.txt", {}, "GET", 403, {}, ""},
	    {"/../etc/passwd", {}, "GET", 403, {}, ""},
	    {"/../../../etc/passwd", {}, "GET", 403, {}, ""},
	    {"/../file", {}, "GET", 403, {}, ""},
	    {"/%2e%2e/etc/passwd", {}, "GET", 403, {}, ""},
	    {"/%2e%2e/%2E%2E/file", {}, "GET", 403, {}, ""},
	    {"/../www/file", {}, "GET", 200, Head200("file", 5), "plain"},
	    {"/dir/../file", {}, "GET", 200, Head200("file", 5), "plain"},
	    {"/link.txt", {}, "GET", 200, Head200("file", 5, "text/plain"), "plain"},
	    {long_ok, {}, "GET", 414, {}, ""},   // 4095 decoded bytes pass decoding
	    {long_bad, {}, "GET", 400, {}, ""},  // 4096 decoded bytes
	    {long_bad2, {}, "GET", 400, {}, ""},
	    {"/hundred.bin",
	     {"Range: bytes=0-9"},
	     "GET",
	     206,
	     [&] {
		     // A 206 has the head of a 200 with Content-Range put first and the slice's length:
		     // bytes 0 to 9 inclusive are 10.
		     auto h = Head200("hundred.bin", 10, "application/octet-stream");
		     h.insert(h.begin(), "Content-Range: bytes 0-9/100");
		     return h;
	     }(),
	     hundred.substr(0, 10)},
	    {"/hundred.bin",
	     {"Range: bytes=90-"},
	     "GET",
	     206,
	     [&] {
		     // An open-ended range runs to the last byte: 90 to 99 of 100, again 10 bytes.
		     auto h = Head200("hundred.bin", 10, "application/octet-stream");
		     h.insert(h.begin(), "Content-Range: bytes 90-99/100");
		     return h;
	     }(),
	     hundred.substr(90)},
	    {"/hundred.bin", {"Range: bytes=200-"}, "GET", 416, {"Content-Range: bytes */100"}, ""},
	    {"/hundred.bin", {"Range: lines=1-2"}, "GET", 416, {"Content-Range: bytes */100"}, ""},
	    {"/hundred.bin", {"If-Modified-Since: " + mtime}, "GET", 304, {"(none)"}, ""},
	    {"/hundred.bin",
	     {"If-Modified-Since: " + mtime, "Range: bytes=0-9"},
	     "GET",
	     304,
	     {"(none)"},
	     ""},
	    {"/hundred.bin",
	     {"If-Modified-Since: " + HttpDate(st.st_mtime - 1)},
	     "GET",
	     200,
	     Head200("hundred.bin", 100, "application/octet-stream"),
	     hundred},
	    {"/hundred.bin",
	     {"If-Modified-Since: yesterday"},
	     "GET",
	     200,
	     Head200("hundred.bin", 100, "application/octet-stream"),
	     hundred},
	    {"/hundred.bin",
	     {},
	     "HEAD",
	     200,
	     Head200("hundred.bin", 100, "application/octet-stream"),
	     ""},
	    {"/empty.txt", {}, "GET", 200, Head200("empty.txt", 0, "text/plain"), ""},
	    {"/missing", {}, "HEAD", 404, {}, ""},
	};
	for (const Row &r : rows) {
		// The URL is cut to 40 characters because the overlong rows would flood the trace.
		SCOPED_TRACE(r.method + " " + r.url.substr(0, 40));
		Request rq;
		rq.url = r.url;
		rq.headers = r.req;
		rq.method = r.method;
		const Response got = Get(fo->dir(), rq);
		// Refusals and errors count as successful fetches here; only the status tells them apart.
		ASSERT_EQ(got.gethdrs, 0);
		EXPECT_EQ(got.status, r.status);
		// The body column is not used for these rows. HEAD of a missing file lands here too, and
		// the page is still expected as its body.
		if (r.head.empty()) {
			EXPECT_EQ(got.headers, ErrorHead(r.status));
			const std::string page = Page(http_Status2Reason(r.status, nullptr));
			EXPECT_EQ(got.body, page);
			EXPECT_EQ(got.processors, std::vector<std::string>{"FBE_ZFP_ZSB"});
		} else if (r.head == std::vector<std::string>{"(none)"}) {
			EXPECT_TRUE(got.headers.empty());
			EXPECT_TRUE(got.processors.empty());
			EXPECT_EQ(got.body, "");
		} else {
			EXPECT_EQ(WithoutDate(got.headers), r.head);
			EXPECT_EQ(got.body, r.body);
			// No body means no processor is pushed, which covers both HEAD and the empty file.
			EXPECT_EQ(got.processors, r.body.empty()
						      ? std::vector<std::string>{}
						      : std::vector<std::string>{"FBE_ZFP_FILE"});
		}
		EXPECT_EQ(got.fetch_status, ZFP_END);
		EXPECT_EQ(got.errors.size(), r.status == 416 ? 1u : 0u);
	}
}

// Offset 200 lies past the end of the 100-byte file. UrlTable only counts the error; this pins its
// text.
TEST_F(Backend, RangeErrorIsLogged)
{
	Request rq;
	rq.url = "/hundred.bin";
	rq.headers = {"Range: bytes=200-"};
	const Response got = Get(fo->dir(), rq);
	EXPECT_EQ(got.errors, std::vector<std::string>{"Range error: range not satisfiable"});
}

// The request line is never set, so the request has no URL. The headers still succeed, with a 500
// and its page.
TEST_F(Backend, NoUrlIs500)
{
	Fetch f;
	ASSERT_EQ(f.GetHdrs(fo->dir()), 0);
	EXPECT_EQ(f.beresp().http()->status, 500);
	EXPECT_EQ(f.PullBody().body, Page("Internal Server Error"));
	f.FinishBackend(fo->dir());
}

// A 304 sends no body but keeps the file open until the fetch is finished.
TEST_F(Backend, NotModifiedKeepsTheFileUntilFinish)
{
	struct stat st;
	ASSERT_EQ(stat((root + "/file").c_str(), &st), 0);
	Fetch f;
	f.bereq().SetFirstLine("GET /file HTTP/1.1");
	// A date later than the modification time counts as not modified, just as an equal one does.
	f.bereq().Add("If-Modified-Since: " + HttpDate(st.st_mtime + 60));
	ASSERT_EQ(f.GetHdrs(fo->dir()), 0);
	EXPECT_EQ(f.beresp().http()->status, 304);
	EXPECT_EQ(f.busyobj()->htc->body_status, BS_NONE);
	// The number is copied out now so that it can still be probed after the fetch is finished.
	const int fd = static_cast<struct fbe_conn *>(f.busyobj()->htc->priv)->fd;
	EXPECT_GE(fcntl(fd, F_GETFD), 0);
	EXPECT_EQ(f.PullBody().received, 0u);
	f.FinishBackend(fo->dir());
	// F_GETFD fails on a closed descriptor. Nothing may open a file between the finish and this
	// probe, or the number could be reused.
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// With too little workspace the fetch itself fails with -1, with no error page in its place. The
// backend is finished even then.
TEST_F(Backend, ExhaustedWorkspaceFailsTheFetch)
{
	for (unsigned left : {0u, 24u}) {
		Fetch f;
		f.bereq().SetFirstLine("GET /file HTTP/1.1");
		f.WsLeave(left);
		EXPECT_EQ(f.GetHdrs(fo->dir()), -1) << left;
		f.FinishBackend(fo->dir());
	}
}

TEST_F(Backend, EntityTags)
{
	const std::string path = root + "/tagged";
	WriteFile(path, "same");
	WriteFile(root + "/twin", "same");
	// Returns the value after the six characters of "ETag: ", quotes included, or an empty string
	// when the header is absent.
	auto etag = [&](const std::string &url) {
		const Response r = Get(fo->dir(), url);
		for (const auto &h : r.headers)
			if (h.rfind("ETag: ", 0) == 0)
				return h.substr(6);
		return std::string();
	};
	const std::string first = etag("/tagged");
	ASSERT_EQ(first.size(), 34u);
	// The search skips the opening quote; 32 hex digits fill indexes 1 to 32, so the closing quote
	// at 33 is the first other character.
	EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 1), 33u);
	EXPECT_EQ(etag("/tagged"), first);
	EXPECT_NE(etag("/twin"), first);  // same bytes, another inode

	// touch: a new modification time.
	struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
	// An absolute time, so the replacement file below can be given exactly the same one.
	// UTIME_OMIT leaves the access time alone.
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
	const std::string touched = etag("/tagged");
	EXPECT_NE(touched, first);
	// Rewritten with the same bytes and the same time, through a new file.
	WriteFile(path + ".new", "same");
	ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
	// Both files exist until the rename, so their inodes must differ. With time and device equal,
	// the inode alone changes the tag.
	ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
	EXPECT_NE(etag("/tagged"), touched);
}

// A missing file stays 404 and a plain one 200, so the policy refuses links without hiding other
// outcomes.
TEST_F(Backend, LinksRefused)
{
	FileObject nosym({root, std::nullopt, true});
	ASSERT_EQ(nosym.load_error(), "");
	struct Row {
		const char *url;
		unsigned status;
	} rows[] = {{"/link.txt", 403}, {"/missing", 404}, {"/file", 200}};
	for (const Row &r : rows)
		EXPECT_EQ(Get(nosym.dir(), r.url).status, r.status) << r.url;
}

// A link that points at itself fails the open with ELOOP: where links are followed that is
// a server error, not a refusal; where they are refused the resolver already refuses it.
TEST_F(Backend, LinkLoopByPolicy)
{
	ASSERT_EQ(symlink("loop", (root + "/loop").c_str()), 0);
	FileObject nosym({root, std::nullopt, true});
	ASSERT_EQ(nosym.load_error(), "");
	struct Row {
		const struct director *dir;
		const char *policy;
		unsigned status;
	} rows[] = {{fo->dir(), "links followed", 500}, {nosym.dir(), "links refused", 403}};
	for (const Row &r : rows) {
		const auto result = Get(r.dir, "/loop");
		EXPECT_EQ(result.status, r.status) << r.policy;
		EXPECT_EQ(result.headers, ErrorHead(r.status)) << r.policy;
	}
}

// A FIFO below the root is refused without blocking the worker on its open.
TEST_F(Backend, FifoIsRefusedWithoutBlocking)
{
	const std::string fifo = root + "/pipe";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
	const struct director *d = fo->dir();
	// launch::async forces a separate thread; a deferred task would run only inside get(), and the
	// timed wait could not catch a block.
	auto result = std::async(std::launch::async, [d] { return Get(d, "/pipe").status; });
	if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
		// Free the blocked open before failing.
		const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
		// A non-blocking write open succeeds only while a reader has the FIFO open or is waiting
		// in open, and it releases that reader. Without it, get() below would hang.
		if (fd >= 0)
			close(fd);
		ADD_FAILURE() << "the fetch blocked on the FIFO";
	}
	EXPECT_EQ(result.get(), 403u);
}

TEST_F(Backend, UnreadableFileIs403)
{
	WriteFile(root + "/private", "root only");
	ASSERT_EQ(chmod((root + "/private").c_str(), 0600), 0);
	// Other users need search permission on the temporary directory to reach the root at all.
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	const struct director *d = fo->dir();
	const std::string readable = root + "/file";
	// Mode bits do not stop root, so the fetches run as an unprivileged user. The code is 0 for
	// the expected statuses, 1 for wrong ones and 2 when the tree is out of reach.
	const int code = zt::testing::RunAsNobody([d, readable] {
		if (access(readable.c_str(), R_OK) != 0)
			return 2;  // the test directory's parents shut this user out
		const unsigned a = Get(d, "/private").status;
		// The 200 shows that the 403 comes from the file's own mode and not from an unreachable
		// directory.
		const unsigned b = Get(d, "/file").status;
		return a == 403 && b == 200 ? 0 : 1;
	});
	if (code == -1 || code == 2)
		GTEST_SKIP() << "cannot run as an unprivileged user reaching " << root;
	EXPECT_EQ(code, 0);
}

TEST_F(Backend, PullSizes)
{
	// 300001 is no multiple of 7, 4096 or 65536, so those sizes end on a partial pull, and 1 MiB
	// exceeds the whole file.
	std::string big(300001, '\0');
	// i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so a misplaced block shows:
	// byte 0 is 0, byte 4096 is 16.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<char>(i * 7 + i / 251);
	WriteFile(root + "/big.bin", big);
	for (size_t pull : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
		Request rq;
		rq.url = "/big.bin";
		rq.pull = pull;
		const Response got = Get(fo->dir(), rq);
		EXPECT_EQ(got.status, 200u);
		EXPECT_EQ(got.fetch_status, ZFP_END) << pull;
		// Compared as a bool so that a mismatch does not print 300001 bytes.
		EXPECT_TRUE(got.body == big) << pull;
		EXPECT_EQ(got.content_length, static_cast<int64_t>(big.size()));
	}
	// The page too, a byte at a time.
	Request rq;
	rq.url = "/missing";
	rq.pull = 1;
	EXPECT_EQ(Get(fo->dir(), rq).body, Page("Not Found"));
}

// A file that shrinks after its head was sent fails the body.
TEST_F(Backend, ShortReadFailsTheBody)
{
	WriteFile(root + "/shrinks", std::string(1000, 's'));
	Fetch f;
	f.bereq().SetFirstLine("GET /shrinks HTTP/1.1");
	ASSERT_EQ(f.GetHdrs(fo->dir()), 0);
	// The cut must fall between the headers, which announced 1000 bytes, and the first pull. The
	// 100 bytes left are still delivered before the error.
	ASSERT_EQ(truncate((root + "/shrinks").c_str(), 100), 0);
	const Fetch::FetchRun run = f.PullBody(64);
	EXPECT_EQ(run.status, ZFP_ERROR);
	EXPECT_EQ(run.body, std::string(100, 's'));
	f.FinishBackend(fo->dir());
}

// Without a MIME map no Content-Type is sent.
TEST_F(Backend, MissingMimeDatabase)
{
	// A MIME file that does not exist is no load error; the object works, and even a .txt file
	// goes out untyped.
	FileObject nomime({root, dir.file("no-such-mime.types"), false});
	ASSERT_EQ(nomime.load_error(), "");
	EXPECT_EQ(WithoutDate(Get(nomime.dir(), "/a%20b+c.txt").headers), Head200("a b c.txt", 3));
}

}  // namespace
}  // namespace filetest
