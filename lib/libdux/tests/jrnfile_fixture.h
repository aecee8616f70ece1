// Journal files in a test directory on the build tree's file system.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "duxdriver.h"

namespace duxtest {

constexpr uint32_t kOwner = 0x0b0b0b0b;

inline uint64_t Page()
{
	return (uint64_t)sysconf(_SC_PAGESIZE);
}

// One journal name in `dir`; Create() and Open() keep the journal, closed by the fixture.
struct Journal {
	Journal(const TempDir &dir, uint32_t unique, const char *tmpl = DUX_JRNFILE_JOURNAL)
	    : dir_path(dir.path()), file{dir_path.c_str(), tmpl, unique}
	{
	}
	~Journal()
	{
		if (jrn != nullptr)
			dux_jrnfile_close(&jrn);
	}
	Journal(const Journal &) = delete;
	Journal &operator=(const Journal &) = delete;

	// A journal whose data area is `data_size` bytes.
	dux_jrnfile *Create(uint64_t data_size, uint32_t owner = kOwner)
	{
		jrn = dux_jrnfile_create(MessageLog::Callback, &log, owner, &file,
					 data_size + Page());
		return jrn;
	}
	dux_jrnfile *Open(uint32_t owner = kOwner)
	{
		jrn = dux_jrnfile_open(MessageLog::Callback, &log, owner, &file);
		return jrn;
	}
	void Close()
	{
		if (jrn != nullptr)
			dux_jrnfile_close(&jrn);
	}
	std::string Path() const
	{
		char buf[DUX_JRNFILE_PATHLEN];
		dux_jrnfile_resolve_filepath(&file, buf);
		return buf;
	}

	std::string dir_path;
	dux_jrnfile_file file;
	MessageLog log;
	dux_jrnfile *jrn = nullptr;
};

// One decoded record.
struct Rec {
	unsigned type;
	std::string data;
	bool operator==(const Rec &) const = default;
};

// The records from `seq` on until decode finds none; padding records are skipped.
inline std::vector<Rec> Walk(const dux_jrnfile *jrn, uint64_t seq)
{
	std::vector<Rec> out;
	for (;;) {
		unsigned type = 0, len = 0;
		const uint8_t *data = nullptr;
		const uint64_t n = dux_jrnfile_decode(jrn, seq, &type, &len, &data);
		if (n == 0)
			return out;
		EXPECT_EQ(n, len + 15u);
		if (type != 0)
			out.push_back(
			    {type, std::string(reinterpret_cast<const char *>(data), len)});
		seq += n;
	}
}

}  // namespace duxtest
