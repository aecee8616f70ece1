/*
 * Builds an empty directory named from the base, the test's name and the process id, and deletes
 * it on destruction.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace zt::testing {

TempDir::TempDir(const std::string &name)
{
	const char *base = getenv("ZT_TEST_TMPDIR");
	if (base == nullptr)
		base = "/tmp";
	path_ = std::string(base) + "/" + name + "." + std::to_string(getpid());
	std::filesystem::remove_all(path_);
	std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
	std::error_code ec;
	// The error_code overload reports failure without throwing from the destructor.
	std::filesystem::remove_all(path_, ec);
}

}  // namespace zt::testing
