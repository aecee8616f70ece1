// Ban file: header sizes and checks (checksum before version), the minor version upgrade,
// the ban format, a second opener, and creation that leaves no file behind on failure.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "banjrn_fixture.h"

namespace {

using dux4files::BanFile;
using dux4files::Exists;

// The tests run the ban file calls against real files: a header is created, read back, sometimes
// altered, and the file is opened again to see what is accepted. Each test gets its own temporary
// directory, path and message log, and the helpers build every message subject on that log.
// Refusals are judged by the exact list of error texts as well as by the return value. Messages
// pile up in the log, so a test clears it before a step whose complete error list it compares.
class BanFileTest : public ::testing::Test {
protected:
	BanFileTest() : dir("dux4-banfile"), path(dir.file("bans")) {}
	dux4l_msg msg() const { return DUX4L_msgsubject_static(log.target(), "bf"); }
	std::vector<std::string> Errors() const
	{
		std::vector<std::string> out;
		for (const dux4test::Message &m : log.messages())
			if (m.type == MSG_ERR)
				out.push_back(m.text);
		return out;
	}
	dux4f_banfile_header Header() const
	{
		return dux4files::ReadHeader<dux4f_banfile_header>(path);
	}
	// Without the fix an edited header keeps its old checksum and fails on that alone. With it the
	// header is consistent again, so the checks that follow the checksum are reached.
	void Rewrite(dux4f_banfile_header h, bool fix)
	{
		if (fix)
			h.chksum = DUX4F_banfile_chksum(&h);
		dux4files::WriteHeader(path, h);
	}
	void Create(size_t size = 65536)
	{
		const dux4l_msg m = msg();
		// A failed ASSERT returns from this helper only; the calling test carries on.
		ASSERT_EQ(DUX4L_banfile_create(&m, path.c_str(), size), 0);
	}
	dux4l_banjrn *Open()
	{
		const dux4l_msg m = msg();
		return DUX4L_banfile_open(&m, path.c_str(), nullptr);
	}
	dux4test::TempDir dir;
	std::string path;
	dux4test::MessageLog log;
};

TEST_F(BanFileTest, HeaderSizes)
{
	const dux4l_msg m = msg();
	dux4f_banfile_header h;
	EXPECT_EQ(DUX4L_banfile_init_header(&m, &h, 16383), -1);
	EXPECT_EQ(Errors(), std::vector<std::string>{"Filesize too small"});
	// Sizes are rounded down to whole pages: 16384 + 4095 = 20479 becomes 16384.
	ASSERT_EQ(DUX4L_banfile_init_header(&m, &h, 16384 + 4095), 0);
	EXPECT_EQ(h.filesize, 16384u);
	EXPECT_EQ(h.chksum, DUX4F_banfile_chksum(&h));
	EXPECT_NE(h.unique, 0u);
	EXPECT_NE(h.salt, 0u);
	EXPECT_NE(h.unique, h.salt);
	EXPECT_EQ(DUX4L_banfile_create(&m, path.c_str(), 16383), -1);
	// A size that is refused must not leave a file behind.
	EXPECT_FALSE(Exists(path));
	// The journal is held in memory whole: at most 1 GiB.
	log.clear();
	// Rounding comes before the upper limit: 4095 bytes over 1 GiB is cut back to 1 GiB and
	// passes, while 4096 over is one page too many.
	ASSERT_EQ(DUX4L_banfile_init_header(&m, &h, (1 << 30) + 4095), 0);
	EXPECT_EQ(h.filesize, 1u << 30);
	EXPECT_EQ(DUX4L_banfile_init_header(&m, &h, (1 << 30) + 4096), -1);
	EXPECT_EQ(Errors(), std::vector<std::string>{"Filesize too large"});
	EXPECT_EQ(DUX4L_banfile_create(&m, path.c_str(), (1 << 30) + 4096), -1);
	EXPECT_FALSE(Exists(path));
}

// A sparse file whose checksummed header claims a journal area larger than may be held in
// memory is refused before anything is allocated; 1 GiB in all opens.
TEST_F(BanFileTest, JournalAreaSizeIsBounded)
{
	Create();
	const dux4f_banfile_header good = Header();
	const struct {
		uint64_t filesize;
		const char *message;  // nullptr: opens
	} cases[] = {
	    {1ull << 30, nullptr},
	    {(1ull << 30) + 4096, "Invalid ban file layout"},
	    {1ull << 40, "Invalid ban file layout"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.filesize);
		dux4f_banfile_header h = good;
		h.filesize = c.filesize;
		Rewrite(h, true);
		// The real size has to agree with the header's claim, so that the layout is what gets
		// refused and not a file size mismatch. The added part is a hole that takes no disk space.
		ASSERT_EQ(truncate(path.c_str(), (off_t)c.filesize), 0);
		log.clear();
		dux4l_banjrn *j = Open();
		if (c.message != nullptr) {
			EXPECT_EQ(j, nullptr);
			EXPECT_EQ(Errors(), std::vector<std::string>{c.message});
			continue;
		}
		ASSERT_NE(j, nullptr) << (Errors().empty() ? "" : Errors().back());
		EXPECT_TRUE(dux4files::Replay(j).empty());
		DUX4L_banjrn_add(j, "ban", 3);
		EXPECT_EQ(dux4files::Replay(j), std::vector<std::string>{"ban"});
		DUX4L_banjrn_close(&j);
	}
}

TEST_F(BanFileTest, CreateReadDump)
{
	// The smallest file: 4096 bytes of header, two tail pages of 4096 and one ring page of 4096.
	Create(16384);
	EXPECT_EQ(dux4files::FileSize(path), 16384);
	const dux4f_banfile_header h = Header();
	EXPECT_STREQ(h.idstring, "DUX4 BANFILE");
	EXPECT_EQ(h.byteorder, 0x12345678u);
	EXPECT_EQ(h.version, 4006u);
	EXPECT_EQ(h.version_minor, 1u);
	EXPECT_EQ(h.headsize, 4096u);
	EXPECT_EQ(h.ban_format, 1u);
	EXPECT_EQ(h.ban_format_minor, 0u);
	EXPECT_EQ(h.maintenance, 0u);
	// Both tails of the empty journal are valid with seq_tail 0.
	auto tails = dux4files::ReadBytes(path, 4096, 8192);
	for (int i = 0; i < 2; i++) {
		dux4f_banjrn_tail t;
		// Copied out because the byte buffer is not an array of tail structs.
		memcpy(&t, tails.data() + i * 4096, sizeof t);
		EXPECT_EQ(t.seq_tail, 0u);
		// The header's salt goes into the tail checksum, so a tail only validates together with
		// its own header.
		EXPECT_EQ(t.chksum, DUX4F_banjrn_tail_chksum(&t, h.salt));
	}

	const dux4l_msg m = msg();
	dux4f_banfile_header read;
	ASSERT_EQ(DUX4L_banfile_read_header(&m, path.c_str(), &read), 0);
	EXPECT_EQ(memcmp(&read, &h, sizeof h), 0);

	zsb *sb = ZSB_new(NULL, NULL, 0, ZSB_GROWABLE);
	DUX4L_banfile_dump_header(&h, sb);
	ASSERT_EQ(ZSB_finish(sb), 0);
	char want[512];
	// The casts match %jx, which takes a uintmax_t. The maintenance field, 0 here, has no line in
	// the expected dump.
	snprintf(want, sizeof want,
		 "idstring: DUX4 BANFILE\nbyteorder: 0x12345678\nversion: 4006.1\nheadsize: 4096\n"
		 "filesize: 16384\nunique: 0x%016jx\nsalt: 0x%016jx\nban_format: 1.0\n"
		 "chksum: 0x%016jx\n",
		 (uintmax_t)h.unique, (uintmax_t)h.salt, (uintmax_t)h.chksum);
	EXPECT_STREQ(ZSB_data(sb), want);
	ZSB_delete(sb);

	// One ring page: a ban of 4064 bytes is the largest that fits.
	dux4l_banjrn *j = Open();
	ASSERT_NE(j, nullptr);
	// An entry takes 16 bytes of head plus its data, rounded up to 8: 4064 + 16 = 4080. The 16
	// bytes left in the 4096-byte ring are just enough for a filler head.
	const std::string big(4064, 'b');
	DUX4L_banjrn_add(j, big.data(), big.size());
	EXPECT_EQ(dux4files::Replay(j), std::vector<std::string>{big});
	DUX4L_banjrn_close(&j);
}

TEST_F(BanFileTest, EachDamageIsRefusedWithItsMessage)
{
	Create();
	const dux4f_banfile_header good = Header();
	struct Damage {
		const char *what;
		std::function<void(dux4f_banfile_header &)> edit;
		bool fix_chksum;
		const char *message;
	};
	// Apart from the checksum rows, each row breaks one field and repairs the checksum, so its own
	// check is the one that answers. In the size row the header claims 1 << 20 = 1048576 bytes
	// while the file still has 65536.
	const Damage cases[] = {
	    {"checksum", [](dux4f_banfile_header &h) { h.salt ^= 1; }, false,
	     "Invalid file header checksum"},
	    // The checksum is checked before the version.
	    {"checksum and version", [](dux4f_banfile_header &h) { h.version = 4007; }, false,
	     "Invalid file header checksum"},
	    {"version", [](dux4f_banfile_header &h) { h.version = 4005; }, true,
	     "Invalid version (has 4005.1, expected 4006.1)"},
	    {"future minor", [](dux4f_banfile_header &h) { h.version_minor = 2; }, true,
	     "Invalid version (has 4006.2, expected 4006.1)"},
	    {"magic", [](dux4f_banfile_header &h) { strcpy(h.idstring, "DUX4 STORE"); }, true,
	     "File is not an DUX4 banfile"},
	    {"size", [](dux4f_banfile_header &h) { h.filesize = 1 << 20; }, true,
	     "Unexpected file size (has 65536, expected 1048576)"},
	    {"ban format", [](dux4f_banfile_header &h) { h.ban_format_minor = 1; }, true,
	     "Ban file has bans with incompatible format"},
	};
	for (const Damage &d : cases) {
		SCOPED_TRACE(d.what);
		// Starting from the intact header each time keeps one row's damage out of the next.
		dux4f_banfile_header h = good;
		d.edit(h);
		Rewrite(h, d.fix_chksum);
		log.clear();
		EXPECT_EQ(Open(), nullptr);
		EXPECT_EQ(Errors(), std::vector<std::string>{d.message});
		// Reading the header adds why it matters.
		log.clear();
		const dux4l_msg m = msg();
		dux4f_banfile_header out;
		const int rc = DUX4L_banfile_read_header(&m, path.c_str(), &out);
		// The ban format matters only when the journal is opened; the header of such a file can
		// still be read.
		if (strcmp(d.what, "ban format") == 0) {
			EXPECT_EQ(rc, 0);
		} else {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(Errors(), (std::vector<std::string>{
						d.message, "Failed to open ban journal"}));
		}
	}
	Rewrite(good, false);
	// 64 bytes are less than a header, so reading fails before any field can be checked.
	ASSERT_EQ(truncate(path.c_str(), 64), 0);
	log.clear();
	EXPECT_EQ(Open(), nullptr);
	EXPECT_EQ(Errors(), std::vector<std::string>{"Short read on file header"});
	ASSERT_EQ(unlink(path.c_str()), 0);
	log.clear();
	EXPECT_EQ(Open(), nullptr);
	EXPECT_EQ(Errors(),
		  (std::vector<std::string>{"Failed to open file (No such file or directory)",
					    "Failed to open ban journal file"}));
}

TEST_F(BanFileTest, MinorVersionZeroIsUpgradedOnce)
{
	Create();
	dux4f_banfile_header h = Header();
	h.version_minor = 0;
	Rewrite(h, true);
	dux4l_banjrn *j = Open();
	ASSERT_NE(j, nullptr);
	EXPECT_TRUE(log.contains(MSG_PROGRESS, "File device minor version updated"));
	DUX4L_banjrn_close(&j);
	// The upgrade must also store a new checksum, or the next open would refuse the file.
	const dux4f_banfile_header after = Header();
	EXPECT_EQ(after.version_minor, 1u);
	EXPECT_EQ(after.chksum, DUX4F_banfile_chksum(&after));
	log.clear();
	j = Open();
	ASSERT_NE(j, nullptr);
	EXPECT_FALSE(log.contains(MSG_PROGRESS, "File device minor version updated"));
	DUX4L_banjrn_close(&j);
}

TEST_F(BanFileTest, SecondOpenerIsRefused)
{
	Create();
	const size_t fds = dux4files::OpenDescriptors();
	dux4l_banjrn *j = Open();
	ASSERT_NE(j, nullptr);
	const size_t held = dux4files::OpenDescriptors();
	// Both openers are in one process, so the lock has to conflict between separate opens of a
	// file; classic per-process record locks would let the second one in.
	EXPECT_EQ(Open(), nullptr);
	EXPECT_EQ(Errors(), (std::vector<std::string>{
				"Failed to acquire file lock (Resource temporarily unavailable)",
				"Failed to open ban journal file"}));
	// The refused open must give back any descriptor it had opened before the lock failed.
	EXPECT_EQ(dux4files::OpenDescriptors(), held);
	DUX4L_banjrn_close(&j);
	EXPECT_EQ(dux4files::OpenDescriptors(), fds);
}

TEST_F(BanFileTest, CreationNeverOverwritesAndLeavesNothingOnFailure)
{
	Create();
	const dux4f_banfile_header before = Header();
	const dux4l_msg m = msg();
	EXPECT_EQ(DUX4L_banfile_create(&m, path.c_str(), 65536), -1);
	const dux4f_banfile_header after = Header();
	// A recreated file would show here by its new unique and salt values.
	EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
	ASSERT_EQ(unlink(path.c_str()), 0);
	{
		// The limit of 32768 lies below the 65536 asked for, so creation starts and then fails
		// while allocating. The block ends the limit before the checks below.
		dux4files::FileSizeLimit limit(32768);
		EXPECT_EQ(DUX4L_banfile_create(&m, path.c_str(), 65536), -1);
	}
	// Only the last error is compared, since the refused overwrite above has logged its own.
	EXPECT_EQ(Errors().back(), "Failed to allocate file (File too large)");
	EXPECT_FALSE(Exists(path));
}

TEST_F(BanFileTest, Delete)
{
	const dux4l_msg m = msg();
	// Deleting a file that does not exist counts as success.
	EXPECT_EQ(DUX4L_banfile_delete(&m, path.c_str()), 0);
	EXPECT_TRUE(log.contains(MSG_PROGRESS, "File does not exist"));
	Create();
	EXPECT_EQ(DUX4L_banfile_delete(&m, path.c_str()), 0);
	EXPECT_TRUE(log.contains(MSG_PROGRESS, "File deleted"));
	EXPECT_FALSE(Exists(path));
	// A directory at the path must be refused, not removed.
	ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
	EXPECT_EQ(DUX4L_banfile_delete(&m, path.c_str()), -1);
	EXPECT_EQ(Errors().back(), "File exists, but is not a regular file");
}

TEST_F(BanFileTest, Label)
{
	dux4l_conf_env *env = DUX4L_conf_env();
	// The subject is built once, before the file name is set. Its label is worked out from the
	// environment at each message, so the same subject later shows the new name, and the
	// environment must live as long as the subject is used.
	dux4l_msg m = DUX4L_banfile_msg(log.target(), env);
	DUX4L_msg(&m, MSG_ERR, "x");
	EXPECT_EQ(log.last().label, "banfile,<undefined>");
	ASSERT_EQ(DUX4L_conf_env_set(log.target(), env, "banfile_filename", "/srv/bans"), nullptr);
	DUX4L_msg(&m, MSG_ERR, "y");
	EXPECT_EQ(log.last().label, "banfile,/srv/bans");
	DUX4L_conf_env_destroy(&env);
}

}  // namespace
