// Ban journal test helpers: ban files made through the library, and an independent reader
// of the journal ring as it lies on disk.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dux4/dux4l_banfile.h"
#include "dux4/dux4l_banjrn.h"
#include "dux4/dux4l_chksum.h"
#include "files_fixture.h"

namespace dux4files {

inline void CollectBan(const void *data, size_t len, void *priv)
{
	static_cast<std::vector<std::string> *>(priv)->emplace_back(static_cast<const char *>(data),
								    len);
}

inline std::vector<std::string> Replay(dux4l_banjrn *j)
{
	std::vector<std::string> bans;
	DUX4L_banjrn_replay(j, CollectBan, &bans);
	return bans;
}

// The bans of a journal area [off, off + len) of a file, read the way a restart would:
// the newer valid tail page, then every valid entry from it on. Empty when no tail page
// is valid.
inline std::vector<std::string> BansOnDisk(const std::string &path, off_t off, size_t len,
					   uint64_t salt)
{
	std::vector<uint8_t> area = ReadBytes(path, off, len);
	const auto *t0 = reinterpret_cast<const dux4f_banjrn_tail *>(area.data());
	const auto *t1 = reinterpret_cast<const dux4f_banjrn_tail *>(area.data() + 4096);
	const bool v0 = t0->chksum == DUX4F_banjrn_tail_chksum(t0, salt);
	const bool v1 = t1->chksum == DUX4F_banjrn_tail_chksum(t1, salt);
	std::vector<std::string> bans;
	if (!v0 && !v1)
		return bans;
	uint64_t seq = v0 ? t0->seq_tail : t1->seq_tail;
	if (v1 && (!v0 || t1->seq_tail > t0->seq_tail))
		seq = t1->seq_tail;
	const uint64_t jrnlen = len - 8192;
	const uint8_t *ring = area.data() + 8192;
	for (uint64_t walked = 0;;) {
		const uint64_t ro = seq % jrnlen;
		if (ro + 16 > jrnlen)
			break;
		const auto *e = reinterpret_cast<const dux4f_banjrn_entry *>(ring + ro);
		if (e->seq_lowword != static_cast<uint32_t>(seq) || ro + 16 + e->len > jrnlen ||
		    e->chksum != DUX4F_banjrn_entry_chksum(e, salt))
			break;
		const uint64_t size = (e->len + 23u) & ~7u;
		walked += size;
		if (walked > jrnlen)
			break;
		if (!e->padding)
			bans.emplace_back(reinterpret_cast<const char *>(e) + 16, e->len);
		seq += size;
	}
	return bans;
}

// A ban file of `size` bytes in `dir`.
struct BanFile {
	BanFile(const dux4test::TempDir &dir, size_t size, const char *name = "banfile")
	    : path(dir.file(name))
	{
		const dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "banfile");
		EXPECT_EQ(DUX4L_banfile_create(&msg, path.c_str(), size), 0);
		hdr = ReadHeader<dux4f_banfile_header>(path);
	}
	dux4l_banjrn *Open(ZSC_dux4_banjrn *zsc = nullptr)
	{
		const dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "banfile");
		return DUX4L_banfile_open(&msg, path.c_str(), zsc);
	}
	// Opened with an O_DIRECT descriptor the kernel refuses every write through.
	dux4l_banjrn *OpenReadOnlyData(const char *label, ZSC_dux4_banjrn *zsc = nullptr)
	{
		const dux4l_msg msg = DUX4L_msgsubject_static(log.target(), "banfile");
		dux4l_fdset set;
		set.fd = DUX4L_open_and_lock(&msg, path.c_str(), O_RDWR | O_CLOEXEC, 0);
		set.fd_dio = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
		EXPECT_GE(set.fd, 0);
		EXPECT_GE(set.fd_dio, 0);
		dux4l_banjrn *j = DUX4L_banfile_open_fdset(&msg, &set, label, zsc);
		DUX4L_fdset_close(&set);
		return j;
	}
	std::vector<std::string> OnDisk() const
	{
		return BansOnDisk(path, 4096, hdr.filesize - 4096, hdr.salt);
	}
	std::string path;
	dux4f_banfile_header hdr;
	dux4test::MessageLog log;
};

}  // namespace dux4files
