// Seed files as an operator or an attacker may write them, in both formats, and the JSON
// string check over the same bytes. The first byte picks the format and delimiter.
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "../kvstore_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	static const char *const kDelims[] = {":", "=", "::", "", "\t", " = "};
	unsigned sel = data[0];
	data++;
	size--;
	std::string text(reinterpret_cast<const char *>(data), size);
	(void)kvmod::kvstore_valid_json_str(text.c_str());
	int fd = memfd_create("seed", 0);
	if (fd < 0)
		return 0;
	if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
		close(fd);
		return 0;
	}
	std::string path = "/proc/self/fd/" + std::to_string(fd);
	kvmod::kvstore_object *s =
	    kvmod::kvstore_init(3, "fuzz", "prog", kvmod::KVSTORE_SCOPE_REQUEST);
	long n = kvmod::kvstore_loadfile(path.c_str(), kDelims[sel % 6], s, (sel / 6) % 2);
	if (n >= 0 && static_cast<size_t>(n) < kvmod::kvstore_size(s))
		abort();  // every stored key was counted
	kvmod::kvstore_compact(s);
	kvmod::kvstore_free(s, 1);
	close(fd);
	return 0;
}
