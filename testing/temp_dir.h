// A fresh directory for one test, on the build tree's file system.
#pragma once

#include <string>

namespace zt::testing {

// A fresh directory below the test temporary directory ($ZT_TEST_TMPDIR, else /tmp),
// removed with its contents when the object goes out of scope.
class TempDir {
public:
	explicit TempDir(const std::string &name);
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

}  // namespace zt::testing
