// Creating environments on disk: books with their database and journals, store files with
// their heads and free space, replacing earlier books, and the failures an operator meets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "db_int.h"
#include "env_fixture.h"
#include "lmdb_damage.h"
#include "run_program.h"

namespace {

namespace lmdb = duxtest::lmdb;

using duxtest::DirNames;
using duxtest::DiskEnv;
using duxtest::FileSize;
using duxtest::Replace;

struct CreateTest : duxtest::EnvFixture {
	std::string Store(unsigned b, unsigned s) const
	{
		return duxtest::StorePath(tmp.path(), b, s);
	}
	std::string Dir(unsigned b) const { return duxtest::BookDir(tmp.path(), b); }
};

// A loop device over an image file in the test directory; `ok` tells whether the system
// allowed it. With `mount_at`, an ext4 file system on it mounted there.
struct Loop {
	Loop(const std::string &dir, const char *size, const std::string &mount_at = "")
	    : image(dir + "/loop.img"), mountpoint(mount_at)
	{
		if (system(("truncate -s " + std::string(size) + " " + image).c_str()) != 0)
			return;
		FILE *p = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
		char buf[64] = "";
		if (p == nullptr)
			return;
		if (fgets(buf, sizeof buf, p) != nullptr)
			device = std::string(buf, strcspn(buf, "\n"));
		pclose(p);
		if (device.empty())
			return;
		if (mountpoint.empty()) {
			ok = true;
			return;
		}
		if (system(("mkfs.ext4 -q -F " + device + " >/dev/null 2>&1").c_str()) != 0 ||
		    system(("mkdir -p " + mountpoint).c_str()) != 0)
			return;
		mounted = mount(device.c_str(), mountpoint.c_str(), "ext4", 0, nullptr) == 0;
		ok = mounted;
	}
	~Loop()
	{
		if (mounted)
			umount(mountpoint.c_str());
		if (!device.empty())
			(void)system(("losetup -d " + device).c_str());
	}
	std::string image, mountpoint, device;
	bool mounted = false, ok = false;
};

struct Extent {
	uint64_t offset, size;
	bool operator==(const Extent &) const = default;
};

std::vector<Extent> FreeExtents(DiskEnv &e, unsigned b, unsigned s)
{
	std::vector<Extent> out;
	dux_db_ctx ctx;
	dux_db_begin(&ctx, e.book(b));
	dux_db_iter(
	    &ctx, e.store(b, s),
	    [](const dux_db_ext *ext, const dux_db_alloc *, void *priv) {
		    if (ext != nullptr)
			    static_cast<std::vector<Extent> *>(priv)->push_back(
				{ext->offset, ext->size});
	    },
	    &out);
	dux_db_abort(&ctx);
	return out;
}

TEST_F(CreateTest, LaysOutBooksAndStoresAndLeavesThemOpen)
{
	options.store_size = "1G";
	options.database_size = "32M";
	DiskEnv e(Config());
	ASSERT_EQ(e.Create(), 0) << e.log.error();
	EXPECT_EQ(e.env->is_open, 1);
	EXPECT_TRUE(e.log.contains(MSG_PROGRESS, "Environment 'e' created successfully\n"));
	dux_store *s = e.store();
	EXPECT_EQ(s->is_open, 1);
	// The head as the file holds it.
	dux_storehead h;
	{
		std::ifstream in(Store(0, 0), std::ios::binary);
		in.read(reinterpret_cast<char *>(&h), sizeof h);
		std::string rest(4096 - sizeof h, 'x');
		in.read(rest.data(), (std::streamsize)rest.size());
		EXPECT_EQ(rest, std::string(rest.size(), '\0'))
		    << "the head block is zero after the head";
	}
	EXPECT_STREQ(h.idstring, "DUX3 STORAGE");
	EXPECT_EQ(h.byteorder, 0x12345678u);
	EXPECT_EQ(h.version, 6u);
	EXPECT_EQ(h.unique, s->unique);
	EXPECT_EQ(h.unique_book, e.book()->unique);
	EXPECT_EQ(h.align, 4096u);
	EXPECT_EQ(h.headlen, 56u);
	EXPECT_EQ(h.headsize, 4096u);
	EXPECT_EQ(h.padding, 0u);
	EXPECT_EQ(h.filesize, 1073741824u);
	EXPECT_EQ(FileSize(Store(0, 0)), 1073741824);
	EXPECT_EQ(FreeExtents(e, 0, 0), (std::vector<Extent>{{4096, 1073737728}}));
	EXPECT_EQ(FileSize(Dir(0) + "/data.mdb"), 32 << 20);
	EXPECT_EQ(DirNames(Dir(0), ""),
		  (std::vector<std::string>{".", "..", "DUX.lck", "data.mdb", "lock.mdb",
					    DirNames(Dir(0), "zeltrop-dux-banlist-")[0],
					    DirNames(Dir(0), "zeltrop-dux-journal-")[0]}));
	EXPECT_EQ(book_is_precious(duxtest::MessageLog::Callback, &e.log, e.book()), 1);
	e.Close();
	ASSERT_EQ(e.Open(), 0) << e.log.error();
}

TEST_F(CreateTest, StoreSizeAgainstItsAlignment)
{
	struct Case {
		const char *size, *align;
		uint64_t filesize;  // 0: creation fails
		uint32_t headsize;
	};
	const Case cases[] = {
	    {"1G", "4k", 1073741824, 4096},
	    {"1073741924", "4k", 1073741824, 4096},  // rounded down to the alignment
	    {"160k", "128k", 0, 0},                  // the head takes the whole file
	    {"384k", "128k", 0, 0},                  // data area of exactly two alignments
	    {"512k", "128k", 524288, 131072},        // one alignment more
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.size) + " at " + c.align);
		options.store_size = c.size;
		options.align = c.align;
		DiskEnv e(Config());
		const int r = e.Create(DUX_ENV_CREATE_FORCE);
		if (c.filesize == 0) {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(e.log.error(),
				  "Store 'e.b0.s0' is too small for its alignment\n");
			continue;
		}
		ASSERT_EQ(r, 0) << e.log.error();
		EXPECT_EQ(e.store()->head.filesize, c.filesize);
		EXPECT_EQ(e.store()->head.headsize, c.headsize);
		EXPECT_EQ(FreeExtents(e, 0, 0),
			  (std::vector<Extent>{{c.headsize, c.filesize - c.headsize}}));
	}
}

// The head keeps the alignment in 32 bits: a larger power of two describes no store, and
// cut down to those bits it would pass the read test as an alignment of 0.
TEST_F(CreateTest, AnAlignmentTheHeadCannotHoldIsRefused)
{
	for (const char *align : {"4G", "8G"}) {
		SCOPED_TRACE(align);
		options.align = align;
		DiskEnv e(Config());
		EXPECT_EQ(e.Create(DUX_ENV_CREATE_FORCE), -1);
		EXPECT_EQ(e.log.error(), "Configured store alignment failed read test for file '" +
					     Store(0, 0) +
					     "'. Adjust to match your drive characteristics. "
					     "(Invalid argument)\n");
	}
}

TEST_F(CreateTest, APreciousBookIsReplacedOnlyWhenForced)
{
	uint32_t first_unique;
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Create(), 0);
		first_unique = e.book()->unique;
	}
	for (const char *stray : {"zeltrop-dux-journal-00000001.dat",
				  "zeltrop-dux-banlist-0000000x.dat", "zeltrop-dux-other.dat"})
		std::ofstream(Dir(0) + "/" + stray) << "x";
	{
		DiskEnv e(Config());
		EXPECT_EQ(e.Create(), -1);
		EXPECT_EQ(e.log.error(), "Book 'e.b0' failed, previous configured database exists, "
					 "use force to override\n");
	}
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Open(), 0) << "the old book is untouched";
		EXPECT_EQ(e.book()->unique, first_unique);
	}
	// A run stopped between the removal of the two database files left one of them.
	ASSERT_EQ(unlink((Dir(0) + "/lock.mdb").c_str()), 0);
	DiskEnv e(Config());
	ASSERT_EQ(e.Create(DUX_ENV_CREATE_FORCE), 0) << e.log.error();
	EXPECT_NE(e.book()->unique, first_unique);
	EXPECT_EQ(DirNames(Dir(0), "zeltrop-dux-journal-").size(), 1u);
	EXPECT_EQ(DirNames(Dir(0), "zeltrop-dux-banlist-").size(), 1u);
	EXPECT_EQ(DirNames(Dir(0), "zeltrop-dux-other").size(), 1u);
}

// A book whose database cannot be read may be a finished one: only force replaces it.
TEST_F(CreateTest, ADamagedBookIsReplacedOnlyWhenForced)
{
	struct Case {
		const char *name;
		void (*damage)(const std::string &data);
		std::string error;  // the first error, after the directory
	};
	const Case cases[] = {
	    {"main table root past the last page",
	     [](const std::string &data) {
		     lmdb::SetMetaField(data, lmdb::kMainRootField,
					lmdb::MetaField(data, lmdb::kLastPageField) + 1000);
	     },
	     "Book 'e.b0' failed to read its database at '%s' (" +
		 std::string(dux_mdb_strerror(MDB_PAGE_NOTFOUND)) + ")\n"},
	    {"data file truncated to 16 KiB",
	     [](const std::string &data) { ASSERT_EQ(truncate(data.c_str(), 16384), 0); },
	     "Book 'e.b0' failed to open database at '%s' (data file ends before the last page "
	     "its meta page names)\n"},
	};
	const std::string data = Dir(0) + "/data.mdb";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		{
			DiskEnv e(Config());
			ASSERT_EQ(e.Create(DUX_ENV_CREATE_FORCE), 0) << e.log.error();
		}
		c.damage(data);
		const std::string before = ReadWholeFile(data);
		const std::vector<std::string> journals = DirNames(Dir(0), "zeltrop-dux-");
		{
			DiskEnv e(Config());
			EXPECT_EQ(e.Create(), -1);
			const std::vector<std::string> errors = e.log.texts(MSG_ERR);
			ASSERT_EQ(errors.size(), 2u);
			EXPECT_EQ(errors[0], Replace(c.error, "%s", Dir(0)));
			EXPECT_EQ(errors[1],
				  "Book 'e.b0' failed, previous database cannot be read, "
				  "use force to override\n");
		}
		EXPECT_TRUE(ReadWholeFile(data) == before) << "the database is untouched";
		EXPECT_EQ(DirNames(Dir(0), "zeltrop-dux-"), journals);
		DiskEnv e(Config());
		ASSERT_EQ(e.Create(DUX_ENV_CREATE_FORCE), 0) << e.log.error();
		e.Close();
		EXPECT_EQ(e.Open(), 0) << e.log.error();
	}
}

TEST_F(CreateTest, AHalfCreatedBookIsReplacedWithoutForce)
{
	options.stores = 2;
	const std::string good = Config();
	// The second store cannot be created: the book stops before its precious mark.
	ASSERT_EQ(mkdir(Store(0, 1).c_str(), 0755), 0);
	{
		DiskEnv e(good);
		EXPECT_EQ(e.Create(), -1);
		EXPECT_EQ(e.log.error(),
			  "Can't create file '" + Store(0, 1) + "' (Is a directory)\n");
	}
	ASSERT_EQ(rmdir(Store(0, 1).c_str()), 0);
	DiskEnv e(good);
	ASSERT_EQ(e.Create(), 0) << e.log.error();
	EXPECT_EQ(DirNames(Dir(0), "zeltrop-dux-journal-").size(), 2u);
}

TEST_F(CreateTest, OperatorMistakes)
{
	CreateOnDisk();
	{
		SCOPED_TRACE("book held by another holder");
		const int fd = open((Dir(0) + "/DUX.lck").c_str(), O_RDONLY);
		ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
		DiskEnv e(Config());
		EXPECT_EQ(e.Create(DUX_ENV_CREATE_FORCE), -1);
		EXPECT_EQ(e.log.error(), "Failed to lock book directory '" + Dir(0) +
					     "' (Resource temporarily unavailable)\n");
		close(fd);
	}
	{
		SCOPED_TRACE("book directory is a file");
		DiskEnv e(
		    Replace(Config(), "directory = \"" + Dir(0), "directory = \"" + Store(0, 0)));
		EXPECT_EQ(e.Create(DUX_ENV_CREATE_FORCE), -1);
		EXPECT_EQ(e.log.error(),
			  "Book 'e.b0' failed ('" + Store(0, 0) + "' is not a directory)\n");
	}
	{
		SCOPED_TRACE("store file in a missing directory");
		DiskEnv e(Replace(Config(), "filename = \"" + Store(0, 0),
				  "filename = \"" + tmp.path() + "/no/file"));
		EXPECT_EQ(e.Create(DUX_ENV_CREATE_FORCE), -1);
		EXPECT_EQ(e.log.error(), "Can't create file '" + tmp.path() +
					     "/no/file' (No such file or directory)\n");
	}
}

// Two stores named on one file: the second is refused before the file is sized for it, so
// the first keeps its size and data.
TEST_F(CreateTest, ASecondStoreOnAFileInUseLeavesItsSizeAlone)
{
	options.stores = 2;
	options.store_size = "2M";
	std::string text =
	    Replace(Config(), "filename = \"" + Store(0, 1), "filename = \"" + Store(0, 0));
	text = Replace(text, "id = \"s1\"; filename = \"" + Store(0, 0) + "\"; size = \"2M\"",
		       "id = \"s1\"; filename = \"" + Store(0, 0) + "\"; size = \"1M\"");
	DiskEnv e(text);
	EXPECT_EQ(e.Create(), -1);
	EXPECT_EQ(e.log.error(),
		  "File '" + Store(0, 0) + "' already referenced by store 'e.b0.s0'\n");
	EXPECT_EQ(FileSize(Store(0, 0)), 2 << 20);
}

TEST_F(CreateTest, ReconfigurationDoesNotShrinkALiveStoreOfAnotherBook)
{
	options.store_size = "2M";
	CreateOnDisk();
	// A second book whose store names the first book's store file, with a smaller size.
	options.books = 2;
	std::string text = Replace(Config(), "filename = \"" + Store(1, 0) + "\"; size = \"2M\"",
				   "filename = \"" + Store(0, 0) + "\"; size = \"1M\"");
	{
		DiskEnv e(text);
		EXPECT_EQ(e.Reconfigure(), -1);
		EXPECT_TRUE(e.log.contains(
		    MSG_ERR, "File '" + Store(0, 0) + "' already referenced by store 'e.b0.s0'\n"));
	}
	EXPECT_EQ(FileSize(Store(0, 0)), 2 << 20);
	options.books = 1;
	DiskEnv e(Config());
	ASSERT_EQ(e.Open(), 0) << e.log.error();
}

// A new book whose store names the file of another book that is configured but not open yet
// must not take that file over unless forced: its head names the other book, and a new head
// would cost that book its store. A file with no store head is reused as before.
TEST_F(CreateTest, ANewBookTakesAnotherBooksStoreFileOnlyWhenForced)
{
	struct Case {
		const char *name;
		int (*run)(DiskEnv &);
		bool foreign_head;  // the file holds the other book's store, else zeros
		bool taken;
	};
	const Case cases[] = {
	    {"creation over another book's store", [](DiskEnv &e) { return e.Create(); }, true,
	     false},
	    {"reconfiguration over another book's store",
	     [](DiskEnv &e) { return e.Reconfigure(); }, true, false},
	    {"forced creation over another book's store",
	     [](DiskEnv &e) { return e.Create(DUX_ENV_CREATE_FORCE); }, true, true},
	    {"creation over a file of zeros", [](DiskEnv &e) { return e.Create(); }, false, true},
	};
	options.books = 2;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(system(("rm -rf " + tmp.path() + "/*").c_str()), 0);
		CreateOnDisk();
		// The first book is gone; its new store is configured on the second book's file.
		ASSERT_EQ(system(("rm -rf " + Dir(0) + " " + Store(0, 0)).c_str()), 0);
		const std::string target = c.foreign_head ? Store(1, 0) : tmp.path() + "/zeros";
		if (!c.foreign_head) {
			std::ofstream(target).close();
			ASSERT_EQ(truncate(target.c_str(), 1 << 20), 0);
		}
		const std::string before = ReadWholeFile(target);
		const std::string text =
		    Replace(Config(), "filename = \"" + Store(0, 0), "filename = \"" + target);
		{
			DiskEnv e(text);
			// The second book fails either way: it is precious, or its file is taken.
			EXPECT_EQ(c.run(e), -1);
			EXPECT_EQ(
			    e.log.contains(MSG_PROGRESS, "Book 'e.b0' created successfully\n"),
			    c.taken);
			EXPECT_EQ(e.log.contains(MSG_ERR, "File '" + target +
							      "' holds a store of another book, "
							      "use force to override\n"),
				  !c.taken);
		}
		if (c.taken)
			continue;
		EXPECT_TRUE(ReadWholeFile(target) == before)
		    << "the other book's store is untouched";
		// The second book alone still opens with its store.
		std::string alone = Config();
		const size_t from = alone.find("{ id = \"b0\"");
		alone.erase(from, alone.find("{ id = \"b1\"") - from);
		DiskEnv e(alone);
		EXPECT_EQ(e.Open(), 0) << e.log.error();
	}
}

TEST_F(CreateTest, ADegradedEnvironmentIsRecreatedOnlyWhenForced)
{
	options.degradable = true;
	CreateOnDisk();
	{
		DiskEnv e(Config());
		ASSERT_EQ(e.Open(), 0);
		dux__env_da_add_store(e.store(), "test", DUX_DA_SOURCE_ERRNO, EIO);
	}
	{
		DiskEnv e(Config());
		EXPECT_EQ(e.Create(), -1);
		EXPECT_EQ(e.log.error(), "Environment 'e' is degraded, use force to override\n");
	}
	DiskEnv e(Config());
	ASSERT_EQ(e.Create(DUX_ENV_CREATE_FORCE), 0) << e.log.error();
	EXPECT_EQ(dux_env_da_count(e.env), 0u);
	e.Close();
	ASSERT_EQ(e.Open(), 0);
	EXPECT_FALSE(e.log.contains(MSG_WARN, "Environment 'e' is degraded\n"));
}

// A cache that exists but cannot be read is made afresh, with the words an open would use.
TEST_F(CreateTest, ADamagedDegradableCacheIsReportedAndMadeAfresh)
{
	options.degradable = true;
	const std::string version = "DUX 3 \"e\";\n\n";
	const std::string listed =
	    "1700000000.25 insert store e.b0.s0 errno 5 \"book_halfopen Input/output error\"\n";
	const struct {
		const char *name;
		std::string text;
	} cases[] = {
	    {"a line of three fields", version + "1 2 3\n"},
	    {"a listed store before a line of three fields", version + listed + "1 2 3\n"},
	    {"another environment's cache", "DUX 3 \"f\";\n\n"},
	};
	const std::string cache = tmp.path() + "/da/e.env";
	for (const auto &c : cases) {
		for (const int mode : {DUX_ENV_CREATE, DUX_ENV_CREATE_FORCE}) {
			SCOPED_TRACE(std::string(c.name) + (mode ? ", forced" : ""));
			// No book yet, so that creation without force goes on past the cache.
			ASSERT_EQ(system(("rm -rf " + Dir(0) + " " + Store(0, 0) + "; mkdir -p " +
					  tmp.path() + "/da")
					     .c_str()),
				  0);
			std::ofstream(cache) << c.text;
			std::string said;
			{
				DiskEnv e(Config());
				EXPECT_EQ(e.Open(), -1);
				said = e.log.error();
			}
			DiskEnv e(Config());
			ASSERT_EQ(e.Create(mode), 0) << e.log.error();
			EXPECT_TRUE(e.log.contains(MSG_WARN, said)) << said;
			EXPECT_EQ(dux_env_da_count(e.env), 0u);
			e.Close();
			ASSERT_EQ(e.Open(), 0) << e.log.error();
			EXPECT_EQ(e.env->n_books, 1u);
		}
	}
	// A cache that is only missing is made without a word.
	ASSERT_EQ(unlink(cache.c_str()), 0);
	DiskEnv e(Config());
	ASSERT_EQ(e.Create(DUX_ENV_CREATE_FORCE), 0) << e.log.error();
	EXPECT_TRUE(e.log.texts(MSG_WARN).empty());
}

// A cache whose file cannot be written fails creation and reconfiguration alike, and the
// environment is then as closed as after any other failure: the cache directory's lock is
// released and the environment can be freed without a close.
TEST_F(CreateTest, ACacheThatCannotBeWrittenLeavesNoLockBehind)
{
	options.degradable = true;
	const std::string da = tmp.path() + "/da";
	// Reading the file finds nothing; writing it follows the link into a missing directory.
	ASSERT_EQ(mkdir(da.c_str(), 0775), 0);
	ASSERT_EQ(symlink((tmp.path() + "/nowhere/e.env").c_str(), (da + "/e.env").c_str()), 0);
	const auto lockable = [&da] {
		const int fd = open((da + "/DUX.lck").c_str(), O_RDONLY | O_CREAT, 0666);
		EXPECT_GE(fd, 0);
		const bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
		close(fd);
		return ok;
	};
	for (const bool reconfigure : {false, true}) {
		SCOPED_TRACE(reconfigure ? "reconfiguration" : "creation");
		DiskEnv e(Config());
		EXPECT_EQ(reconfigure ? e.Reconfigure() : e.Create(), -1);
		// Reconfiguration says first that it found no cache to open.
		const std::vector<std::string> errors = e.log.texts(MSG_ERR);
		ASSERT_FALSE(errors.empty());
		EXPECT_EQ(errors.back().rfind("Failed to write version in '" + da + "/e.env' (", 0),
			  0u)
		    << errors.back();
		EXPECT_EQ(e.env->is_open, 0);
		EXPECT_TRUE(lockable());
		dux_env_free(&e.env);
	}
}

TEST_F(CreateTest, StoreOnABlockDeviceIsRefused)
{
	Loop loop(tmp.path(), "1M");
	if (!loop.ok)
		GTEST_SKIP() << "no loop device could be set up here";
	DiskEnv e(Replace(Config(), "filename = \"" + Store(0, 0), "filename = \"" + loop.device));
	EXPECT_EQ(e.Create(), -1);
	EXPECT_EQ(e.log.error(), "'" + loop.device + "' is not a regular file\n");
}

TEST_F(CreateTest, AFullFileSystemIsReported)
{
	Loop loop(tmp.path(), "16M", tmp.path() + "/small");
	if (!loop.ok)
		GTEST_SKIP() << "mounting a loop-device ext4 file system is refused here";
	options.store_size = "64M";
	DiskEnv e(Replace(Config(), "filename = \"" + Store(0, 0),
			  "filename = \"" + loop.mountpoint + "/store"));
	EXPECT_EQ(e.Create(), -1);
	EXPECT_EQ(e.log.error(), "Can't allocate space for file '" + loop.mountpoint +
				     "/store' (No space left on device)\n");
	EXPECT_EQ(e.env->is_open, 0);
	EXPECT_EQ(e.book()->is_open, 0);
}

}  // namespace
