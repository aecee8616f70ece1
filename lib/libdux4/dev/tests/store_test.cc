// Store headers and the store device: round trips, size limits, each damage refused with
// its message, the minor version upgrade and the store information record.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "dux4/dux4l_chksum.h"
#include "dux4/dux4l_store.h"
#include "files_fixture.h"

namespace {

using dux4files::Config;
using dux4files::Exists;

// Runs the store header and store device calls against real files in a temporary directory. The
// fixture's Create makes the file that cfg.store describes, Header reads the raw header back from
// disk, and Rewrite puts an edited one in its place. Tests then open the store or read its header
// and compare the result with the messages collected in cfg.log. That log keeps growing within a
// test, so it is cleared wherever only the messages of the next call may count.
class StoreTest : public ::testing::Test {
protected:
	StoreTest() : dir("dux4-store"), cfg(dir) {}
	std::string path() const { return cfg.store->path; }
	// The assertion here returns from this helper alone: after a failed creation the calling test
	// is marked failed but runs on.
	void Create(uint64_t book_unique = 0xb00c)
	{
		ASSERT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, book_unique), 0)
		    << cfg.LastError();
	}
	dux4f_store_header Header() const
	{
		return dux4files::ReadHeader<dux4f_store_header>(path());
	}
	// With `fix` the checksum is computed anew, so an edited field gets past the checksum check
	// and reaches the check under test. Without it the old checksum stays and no longer matches an
	// edited header. The header comes by value, so the caller's copy keeps its contents.
	void Rewrite(dux4f_store_header h, bool fix)
	{
		if (fix)
			h.chksum = DUX4F_storehdr_chksum(&h);
		dux4files::WriteHeader(path(), h);
	}
	// Members are built in declaration order and destroyed in reverse, so the directory must stay
	// declared before the configuration that is constructed from it.
	dux4test::TempDir dir;
	Config cfg;
};

TEST_F(StoreTest, CreateOpenDumpRoundTrip)
{
	// Must come before Create, which takes the algorithm from the configuration. It is why
	// chksum_algo is expected to be 1 and why the data checksum further down is compared with the
	// CRC64 one.
	cfg.Set(cfg.store, "chksum_algorithm", "crc64");
	Create();
	EXPECT_EQ(cfg.Texts(MSG_PROGRESS),
		  (std::vector<std::string>{"File created", "File initialized"}));
	const dux4f_store_header h = Header();
	EXPECT_STREQ(h.idstring, "DUX4 STORE");
	EXPECT_EQ(h.byteorder, 0x12345678u);
	EXPECT_EQ(h.version, 4007u);
	EXPECT_EQ(h.version_minor, 1u);
	EXPECT_EQ(h.headsize, 4096u);
	EXPECT_EQ(h.filesize, 10u << 20);
	EXPECT_EQ(h.maintenance, 0u);
	EXPECT_EQ(h.chksum_algo, 1u);
	EXPECT_NE(h.unique, 0u);
	EXPECT_EQ(h.book_unique, 0xb00cu);
	// The function gets a header whose chksum is already filled in, so its result must not depend
	// on the stored value. Rewrite relies on the same property.
	EXPECT_EQ(h.chksum, DUX4F_storehdr_chksum(&h));
	EXPECT_EQ(dux4files::FileSize(path()), 10 << 20);

	dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
	ASSERT_NE(store, nullptr) << cfg.LastError();
	EXPECT_EQ(DUX4L_store_unique(store), h.unique);
	EXPECT_EQ(DUX4L_store_bookunique(store), 0xb00cu);
	// The usable size leaves out the header page: 10485760 - 4096 = 10481664 bytes.
	EXPECT_EQ(DUX4L_store_size(store), (10u << 20) - 4096);
	EXPECT_STREQ(DUX4L_store_conf(store)->id, "store1");
	EXPECT_NE(DUX4L_store_conf(store), cfg.store);  // a copy
	EXPECT_NE(DUX4L_store_zsc(store), nullptr);
	dux4f_store_header copy;
	DUX4L_store_copy_header(store, &copy);
	// Compares every byte, so opening a store of the current version must leave its header exactly
	// as creation wrote it.
	EXPECT_EQ(memcmp(&copy, &h, sizeof h), 0);
	std::vector<uint8_t> data(4096, 3);
	EXPECT_EQ(DUX4L_store_chksum(store, data.data(), 1),
		  DUX4F_store_chksum(DUX4F_STORE_CHKSUM_CRC64, data.data(), 1));
	const dux4l_msg msg = DUX4L_store_msg(cfg.target(), store);
	DUX4L_msg(&msg, MSG_WARN, "x");
	EXPECT_EQ(cfg.log.last().label, "store,\"store1\"," + path());
	DUX4L_store_close(&store);
	EXPECT_EQ(store, nullptr);

	zsb *sb = ZSB_new(NULL, NULL, 0, ZSB_GROWABLE);
	DUX4L_storehdr_dump(&h, sb);
	ASSERT_EQ(ZSB_finish(sb), 0);
	char want[512];
	snprintf(want, sizeof want,
		 "idstring: DUX4 STORE\nbyteorder: 0x12345678\nversion: 4007.1\nheadsize: 4096\n"
		 "filesize: 10485760\nunique: 0x%016jx\nbook_unique: 0x000000000000b00c\n"
		 "chksum: 0x%016jx\n",
		 (uintmax_t)h.unique, (uintmax_t)h.chksum);
	EXPECT_STREQ(ZSB_data(sb), want);
	ZSB_delete(sb);

	dux4f_store_header read;
	ASSERT_EQ(DUX4L_storehdr_read(cfg.target(), cfg.store, &read), 0);
	EXPECT_EQ(memcmp(&read, &h, sizeof h), 0);
}

TEST_F(StoreTest, SizeLimitsOfTheHeader)
{
	dux4f_store_header h;
	// The smallest file is one header page plus one data page. 8191 bytes hold just one whole
	// page, which the header takes, so nothing is left for data.
	cfg.store->size = 8191;
	EXPECT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), -1);
	EXPECT_EQ(cfg.LastError(), "Configured file size too small");
	cfg.store->size = 8192;
	ASSERT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), 0);
	EXPECT_EQ(h.filesize - h.headsize, 4096u);  // one data page
	// The data area may reach 2^56 - 4096 bytes. With the 4096-byte header the largest file is
	// therefore 2^56 bytes, and the next case, one page more, is refused.
	cfg.store->size = 0xfffffffffff000ull + 4096;
	EXPECT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), 0);
	cfg.store->size = 0xfffffffffff000ull + 8192;
	EXPECT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), -1);
	EXPECT_EQ(cfg.LastError(), "Configured file size too large");
	// 12287 bytes are two whole pages and 4095 bytes over; the rest is dropped, which leaves 8192.
	cfg.store->size = 8192 + 4095;  // rounded down
	ASSERT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), 0);
	EXPECT_EQ(h.filesize, 8192u);
	// Initialising leaves the checksum at zero. The file on disk does carry a valid one, as the
	// round trip test shows, so creation fills it in later.
	EXPECT_EQ(h.chksum, 0u);
}

TEST_F(StoreTest, ChecksumAlgorithmNames)
{
	const struct {
		const char *name;
		uint32_t algo;
	} cases[] = {{"xxh3", 0}, {"crc64", 1}, {"crc32", 2}, {"crc32c", 3}, {"CRC32C", 3}};
	// The last entry repeats crc32c in capitals: names match whatever their case.
	for (const auto &c : cases) {
		// The name is heap memory. Each pass frees the previous string and stores a strdup copy,
		// so that the next free, in the loop or after it, gets a valid pointer; a literal would
		// break it.
		free(cfg.store->chksum_algo);
		cfg.store->chksum_algo = strdup(c.name);
		dux4f_store_header h;
		ASSERT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), 0) << c.name;
		EXPECT_EQ(h.chksum_algo, c.algo) << c.name;
	}
	free(cfg.store->chksum_algo);
	cfg.store->chksum_algo = strdup("md5");
	dux4f_store_header h;
	EXPECT_EQ(DUX4L_storehdr_init(cfg.target(), cfg.store, &h, 1), -1);
	EXPECT_EQ(cfg.LastError(), "Invalid checksum algorithm");
	// An unknown algorithm must stop creation without leaving a file behind.
	EXPECT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, 1), -1);
	EXPECT_FALSE(Exists(path()));
}

TEST_F(StoreTest, EachDamageIsRefusedWithItsMessage)
{
	Create();
	const dux4f_store_header good = Header();
	// `message` is what opening the store reports, `read_rc` what reading the header alone
	// returns: -1 for a damaged header, -2 for a version that does not fit, 0 when the header
	// itself is valid.
	struct Damage {
		const char *what;
		std::function<void(dux4f_store_header &)> edit;
		bool fix_chksum;
		const char *message;
		int read_rc;
	};
	// The order of the checks shows in these rows. The future minor version keeps its stale
	// checksum and still gets the version message, so the version is checked before the checksum.
	// The size row reads with 0 because 20 MiB is a valid header value that only the open compares
	// with the 10 MiB file.
	const Damage cases[] = {
	    {"checksum", [](dux4f_store_header &h) { h.chksum ^= 1 << 20; }, false,
	     "Invalid store header checksum", -1},
	    {"magic", [](dux4f_store_header &h) { strcpy(h.idstring, "DUX4 BOOK"); }, true,
	     "File is not an DUX4 store", -1},
	    {"byte order", [](dux4f_store_header &h) { h.byteorder = 0; }, false,
	     "Invalid store header checksum", -1},
	    {"book unique", [](dux4f_store_header &h) { h.book_unique++; }, false,
	     "Invalid store header checksum", -1},
	    {"previous major version", [](dux4f_store_header &h) { h.version = 4006; }, true,
	     "Invalid file device version (has 4006.1, expected 4007.1)", -2},
	    {"future minor version", [](dux4f_store_header &h) { h.version_minor = 2; }, false,
	     "Invalid file device version (has 4007.2, expected 4007.1)", -2},
	    {"algorithm", [](dux4f_store_header &h) { h.chksum_algo = 4; }, true,
	     "Unknown store checksum algorithm", -1},
	    {"size", [](dux4f_store_header &h) { h.filesize = 20 << 20; }, true,
	     "Unexpected file size (has 10485760, expected 20971520)", 0},
	};
	for (const Damage &d : cases) {
		SCOPED_TRACE(d.what);
		// Starts from the intact header in each pass, so damages do not add up and the message
		// belongs to one edit.
		dux4f_store_header h = good;
		d.edit(h);
		Rewrite(h, d.fix_chksum);
		cfg.log.clear();
		EXPECT_EQ(DUX4L_store_open(cfg.target(), cfg.store, nullptr), nullptr);
		EXPECT_EQ(cfg.LastError(), d.message);
		EXPECT_EQ(cfg.Errors().size(), 1u);
		// The open returns a null pointer for each kind of damage; reading through a descriptor
		// shows whether the code was -1 or -2.
		int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
		dux4f_store_header out;
		const dux4l_msg msg = DUX4L_msgsubject_static(&DUX4L_msg_null, nullptr);
		EXPECT_EQ(DUX4L_storehdr_read_fd(&msg, fd, &out), d.read_rc);
		close(fd);
	}
	// The intact header goes back first, so that the cut to 50 bytes is the only thing wrong with
	// the file.
	Rewrite(good, false);
	ASSERT_EQ(truncate(path().c_str(), 50), 0);
	EXPECT_EQ(DUX4L_store_open(cfg.target(), cfg.store, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(), "Short read on store header");
}

// Headers whose checksum is valid but whose data area is not whole pages behind a header
// of whole pages, is empty, or is larger than a store may be. The store file is 10 MiB.
TEST_F(StoreTest, HeaderGeometry)
{
	Create();
	const dux4f_store_header good = Header();
	// 4096 bytes of header plus the largest data area give 72057594037927936, or 2^56. This value
	// passes the geometry check and fails only because the file on disk is smaller.
	constexpr uint64_t kMaxFile = 4096 + DUX4F_STORE_MAX_DATA;
	// Each row gets a valid checksum. Examples: 4608 is no multiple of 4096; 8193 - 4096 = 4097 is
	// not whole pages; 4096 - 4096 leaves no data; a headsize of 10489856 is larger than the
	// filesize, where an unsigned subtraction would wrap to a huge size.
	const struct {
		uint64_t headsize;
		uint64_t filesize;
		const char *message;  // nullptr: opens, with this data area
		uint64_t size = 0;
	} cases[] = {
	    {0, 10 << 20, "Invalid store header geometry (headsize 0, filesize 10485760)"},
	    {2048, 10 << 20, "Invalid store header geometry (headsize 2048, filesize 10485760)"},
	    {4096 + 512, 10 << 20,
	     "Invalid store header geometry (headsize 4608, filesize 10485760)"},
	    {8192, 10 << 20, nullptr, (10 << 20) - 8192},
	    {4096, 0, "Invalid store header geometry (headsize 4096, filesize 0)"},
	    {4096, 4096, "Invalid store header geometry (headsize 4096, filesize 4096)"},
	    {4096, 8192, nullptr, 4096},
	    {4096, 8192 + 1, "Invalid store header geometry (headsize 4096, filesize 8193)"},
	    {(10 << 20) + 4096, 10 << 20,
	     "Invalid store header geometry (headsize 10489856, filesize 10485760)"},
	    {1ull << 63, 10 << 20,
	     "Invalid store header geometry (headsize 9223372036854775808, filesize 10485760)"},
	    {4096, kMaxFile, "Unexpected file size (has 10485760, expected 72057594037927936)"},
	    {4096, kMaxFile + 4096,
	     "Invalid store header geometry (headsize 4096, filesize 72057594037932032)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.headsize) + "/" + std::to_string(c.filesize));
		dux4f_store_header h = good;
		h.headsize = c.headsize;
		h.filesize = c.filesize;
		Rewrite(h, true);
		cfg.log.clear();
		dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
		if (c.message == nullptr) {
			ASSERT_NE(store, nullptr) << cfg.LastError();
			// The data area follows the header, not the file: with a filesize of 8192 it is 4096
			// bytes although 10 MiB are on disk. A file longer than its header says is accepted.
			EXPECT_EQ(DUX4L_store_size(store), c.size);
			// An open store holds the file lock, so without this close the next pass would be
			// refused for the lock and not for its geometry.
			DUX4L_store_close(&store);
			continue;
		}
		EXPECT_EQ(store, nullptr);
		EXPECT_EQ(cfg.Errors(), std::vector<std::string>{c.message});
		// The message names the file.
		ASSERT_FALSE(cfg.log.messages().empty());
		EXPECT_NE(cfg.log.messages().back().label.find(path()), std::string::npos);
		// Reading the header alone refuses the geometry too; the file size is the
		// open's check.
		const bool geometry = strstr(c.message, "geometry") != nullptr;
		dux4f_store_header out;
		EXPECT_EQ(DUX4L_storehdr_read(cfg.target(), cfg.store, &out), geometry ? -1 : 0);
	}
}

TEST_F(StoreTest, MinorVersionZeroIsUpgradedOnce)
{
	Create();
	dux4f_store_header h = Header();
	h.version_minor = 0;
	// The checksum is made valid again, so the older minor version is the one thing the open has
	// to deal with.
	Rewrite(h, true);
	dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
	ASSERT_NE(store, nullptr) << cfg.LastError();
	EXPECT_TRUE(cfg.log.contains(MSG_PROGRESS, "File device minor version updated"));
	DUX4L_store_close(&store);
	// Read from disk after the close: the upgrade must have been written back together with a
	// matching checksum.
	const dux4f_store_header after = Header();
	EXPECT_EQ(after.version_minor, 1u);
	EXPECT_EQ(after.chksum, DUX4F_storehdr_chksum(&after));
	// Without this the message of the first open would still be found and the check below would
	// fail.
	cfg.log.clear();
	store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
	ASSERT_NE(store, nullptr);
	EXPECT_FALSE(cfg.log.contains(MSG_PROGRESS, "File device minor version updated"));
	DUX4L_store_close(&store);
}

TEST_F(StoreTest, SecondOpenerIsRefused)
{
	Create();
	// Counting descriptors finds leaks: a refused open must leave the count as it was with one
	// store open, and the close must bring it back to this starting value.
	const size_t fds = dux4files::OpenDescriptors();
	dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
	ASSERT_NE(store, nullptr);
	const size_t held = dux4files::OpenDescriptors();
	// The refusal comes within one process, so the lock belongs to the open file; a classic fcntl
	// lock, owned by the process, would let the second open through.
	EXPECT_EQ(DUX4L_store_open(cfg.target(), cfg.store, nullptr), nullptr);
	EXPECT_EQ(cfg.LastError(),
		  "Failed to acquire file lock (Resource temporarily unavailable)");
	EXPECT_EQ(dux4files::OpenDescriptors(), held);
	DUX4L_store_close(&store);
	EXPECT_EQ(dux4files::OpenDescriptors(), fds);
	// The tool closes on every way out, also when the open failed.
	EXPECT_EQ(store, nullptr);
	DUX4L_store_close(&store);
	EXPECT_EQ(store, nullptr);
}

TEST_F(StoreTest, CreationFailuresLeaveNoFile)
{
	Create();
	EXPECT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, 1), -1);
	EXPECT_EQ(cfg.LastError(), "Failed to create file (File exists)");
	// The file has to go first, or the next creation would stop at "File exists" and never reach
	// the allocation.
	ASSERT_EQ(DUX4L_storefile_delete(cfg.target(), cfg.store), 0);
	EXPECT_TRUE(cfg.log.contains(MSG_PROGRESS, "File deleted"));
	{
		// The limit of 1 MiB is below the 10 MiB store, so allocation fails with EFBIG. The block
		// ends the limit before the later steps.
		dux4files::FileSizeLimit limit(1 << 20);
		EXPECT_EQ(DUX4L_storefile_create(cfg.target(), cfg.store, 1), -1);
	}
	EXPECT_EQ(cfg.LastError(), "Failed to allocate file (File too large)");
	EXPECT_FALSE(Exists(path()));
	// Deleting a file that is not there counts as success.
	EXPECT_EQ(DUX4L_storefile_delete(cfg.target(), cfg.store), 0);
	EXPECT_TRUE(cfg.log.contains(MSG_PROGRESS, "File does not exist"));
}

TEST_F(StoreTest, StoreInfo)
{
	cfg.Set(cfg.store, "size", "1G");
	cfg.Set(cfg.store, "reserve_size", "10G");
	cfg.Set(cfg.store, "segment_size", "256M");
	cfg.Set(cfg.store, "reserve_minchunksize", "1M");
	cfg.Set(cfg.store, "segment_remap_threshold", "0.75");
	cfg.Set(cfg.store, "segments_minimum", "4");
	Create();
	dux4l_store *store = DUX4L_store_open(cfg.target(), cfg.store, nullptr);
	ASSERT_NE(store, nullptr) << cfg.LastError();
	dux4l_storeinfo info;
	// Filling with 0xff first makes a field that is never set show up as a wrong value instead of
	// a chance zero.
	memset(&info, 0xff, sizeof info);
	DUX4L_store_fill_info(store, &info);
	EXPECT_EQ(info.store_unique, DUX4L_store_unique(store));
	// Sizes are in 4096-byte pages: 1 GiB is 262144, less one for the header. The 10G reserve is
	// cut to 262143 / 10 = 26214, 256 MiB are 65536 pages and 1 MiB is 256.
	EXPECT_EQ(info.size_by4k, 262143u);
	EXPECT_EQ(info.reserve_size_by4k, 26214u);  // a tenth of the data area, rounded down
	EXPECT_EQ(info.segsize_by4k, 65536u);
	EXPECT_EQ(info.bigchunk_by4k, 256u);
	EXPECT_EQ(info.segments_min, 4u);
	EXPECT_DOUBLE_EQ(info.remap_threshold, 0.75);
	DUX4L_store_close(&store);
}

TEST_F(StoreTest, OpenOnACallersDescriptorPair)
{
	Create();
	dux4l_fdset set = DUX4L_storefile_open(cfg.target(), cfg.store);
	ASSERT_GE(set.fd, 0);
	dux4l_store *store = DUX4L_store_open_fdset(cfg.target(), cfg.store, &set, nullptr);
	ASSERT_NE(store, nullptr);
	// The store keeps duplicates: the caller's pair closes, the lock stays.
	DUX4L_fdset_close(&set);
	EXPECT_EQ(set.fd, -1);
	EXPECT_EQ(set.fd_dio, -1);
	// Duplicated descriptors share one open file, so the lock lasts until the last of them closes.
	// This attempt fails while the store is open, and the one after DUX4L_store_close succeeds.
	dux4l_fdset again = DUX4L_storefile_open(cfg.target(), cfg.store);
	EXPECT_EQ(again.fd, -1);
	DUX4L_store_close(&store);
	again = DUX4L_storefile_open(cfg.target(), cfg.store);
	ASSERT_GE(again.fd, 0);
	DUX4L_fdset_close(&again);
}

}  // namespace
