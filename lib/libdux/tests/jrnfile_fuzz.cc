// Journal files from disk: any bytes must be refused by open or decode safely from any
// sequence number. The header's own unique and owner are expected, so that the fuzzer
// reaches the size checks, the mapping and the records.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dux_int.h"

namespace {

void Quiet(void *, dux_msg_e, const char *, ...) {}

std::string Dir()
{
	char tmpl[] = "/tmp/dux_jrnfile_fuzz.XXXXXX";
	if (mkdtemp(tmpl) == nullptr)
		abort();
	return tmpl;
}

uint32_t At32(const uint8_t *data, size_t size, size_t off)
{
	uint32_t v = 0;
	if (off + 4 <= size)
		memcpy(&v, data + off, 4);
	return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::string dir = Dir();
	const uint32_t unique = At32(data, size, 24);
	const dux_jrnfile_file file{dir.c_str(), DUX_JRNFILE_JOURNAL, unique};
	char path[DUX_JRNFILE_PATHLEN];
	dux_jrnfile_resolve_filepath(&file, path);
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
	if (fd < 0 || write(fd, data, size) != (ssize_t)size)
		abort();
	close(fd);
	dux_jrnfile *jrn = dux_jrnfile_open(Quiet, nullptr, At32(data, size, 28), &file);
	if (jrn != nullptr) {
		// Walks from the start and from the positions the last words name.
		uint64_t starts[3] = {0, 0, 0};
		if (size >= 16) {
			memcpy(&starts[1], data + size - 16, 8);
			memcpy(&starts[2], data + size - 8, 8);
		}
		for (uint64_t seq : starts) {
			unsigned type, len;
			const uint8_t *p;
			for (int i = 0; i < 1000; i++) {
				const uint64_t n = dux_jrnfile_decode(jrn, seq, &type, &len, &p);
				if (n == 0)
					break;
				seq += n;
			}
		}
		dux_jrnfile_close(&jrn);
	}
	unlink(path);
	return 0;
}
