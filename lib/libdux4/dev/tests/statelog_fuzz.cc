// The state log reader over arbitrary file contents: it parses, refuses or skips, and
// never reads out of bounds.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dux4/dux4l_statelog.h"

// Writes the input to a log file in its own temporary directory, reads it back through
// DUX4L_Statelog and aborts when the result breaks a rule. A refused log must come with an error
// text. An accepted one must hold names of legal length that DUX4L_Statelog_Find finds again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static std::string dir = [] {
		char tmpl[] = "/tmp/dux4-statelog-fuzz.XXXXXX";
		std::string d = mkdtemp(tmpl);
		setenv("ZTC_WORKDIR", d.c_str(), 1);
		return d;
	}();
	static dux4l_conf_env *env = DUX4L_conf_env();
	// ZTC_WORKDIR overrides the null name passed below, so the reader opens exactly this path.
	const std::string file = dir + "/noname.dux4_statelog";
	int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		abort();
	if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size))
		abort();
	close(fd);

	const char *err = nullptr;
	dux4l_statelog *log = DUX4L_Statelog(env, nullptr, &err);
	if (log == nullptr) {
		if (err == nullptr)
			abort();
		return 0;
	}
	const dux4l_sle *sle;
	TAILQ_FOREACH(sle, &log->entries, list)
	{
		const size_t len = strlen(sle->entry.name);
		if (len < 1 || len > DUX4L_STATELOG_NAME_MAX)
			abort();
		if (DUX4L_Statelog_Find(log, sle->entry.name, 0) == nullptr)
			abort();
	}
	DUX4L_Statelog_Destroy(&log);
	return 0;
}
