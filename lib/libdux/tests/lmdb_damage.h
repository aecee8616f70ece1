// Damage laid on a book's LMDB data file: its meta pages read and changed with pread and
// pwrite, as a disk or an editor would change them, behind LMDB's back.
//
// A meta page (pages 0 and 1 of the file; LMDB 0.9 on a 64-bit machine):
//   0   page header (16 bytes)
//   16  magic (u32), 20 format version (u32), 24 map address, 32 map size (u64)
//   40  record of the free-page table (48 bytes): its first u32 holds the page size
//   88  record of the main table (48 bytes): its root page number at +40, so at 128
//   136 last page in use (u64)
//   144 transaction id (u64): the meta page with the higher one is the current one
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

namespace duxtest::lmdb {

constexpr off_t kPageSizeField = 40;
constexpr off_t kMainRootField = 128;
constexpr off_t kLastPageField = 136;
constexpr off_t kTxnIdField = 144;

inline uint64_t ReadAt(const std::string &path, off_t offset, size_t len)
{
	uint64_t v = 0;
	const int fd = open(path.c_str(), O_RDONLY);
	EXPECT_GE(fd, 0) << path;
	EXPECT_EQ(pread(fd, &v, len, offset), (ssize_t)len) << path;
	close(fd);
	return v;
}

inline uint32_t PageSize(const std::string &data)
{
	return (uint32_t)ReadAt(data, kPageSizeField, 4);
}

// The file offset of the current meta page.
inline off_t CurrentMeta(const std::string &data)
{
	const off_t second = PageSize(data);
	return ReadAt(data, second + kTxnIdField, 8) > ReadAt(data, kTxnIdField, 8) ? second : 0;
}

inline uint64_t MetaField(const std::string &data, off_t field)
{
	return ReadAt(data, CurrentMeta(data) + field, 8);
}

inline void SetMetaField(const std::string &data, off_t field, uint64_t value)
{
	const off_t at = CurrentMeta(data) + field;
	const int fd = open(data.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0) << data;
	ASSERT_EQ(pwrite(fd, &value, 8, at), 8);
	close(fd);
}

}  // namespace duxtest::lmdb
