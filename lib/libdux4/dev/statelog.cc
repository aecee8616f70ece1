// The state log: its file name, the reader and parser, and the appending writer.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dux4/dux4l_statelog.h"
#include "sys_internal.h"
#include "zeltrop/zas.h"
#include "zeltrop/zhex.h"

namespace {

// Reader's line buffer: a line of 255 characters or more (newline included) is refused.
constexpr size_t kLineBuf = 256;
constexpr size_t kLineMax = kLineBuf - 2;
constexpr const char kTextPrefix[] = "# TEXT: ";

constexpr const char kHeader[] =
    "# This file records state changes for DUX4 books and stores. The\n"
    "# recorded state also defines which books and stores are considered\n"
    "# healthy on cache restarts. If the very last entry for a name is\n"
    "# marked `OFFLINE` it will be considered unhealthy and not used.\n"
    "# Conversely if the very last entry marks it `ONLINE` it will be used.\n"
    "\n"
    "# Format: <Name>[/<Unique>] <ONLINE/OFFLINE>\n";
static_assert(sizeof kHeader - 1 == 381);

bool is_blank(char c)
{
	return isspace(static_cast<unsigned char>(c)) != 0;
}

void dux4l_statelog_label(zsb *sb, const void *priv)
{
	ZAS_assert(priv == NULL);
	ZSB_cat(sb, "statelog");
}

// One line into *e; false when it is not an entry line.
bool dux4l_statelog_parseline(char *line, dux4l_statelog_entry *e)
{
	if (char *hash = strchr(line, '#'))
		*hash = '\0';
	char *p = line;
	while (is_blank(*p))
		p++;
	const char *name = p;
	while (*p != '\0' && !is_blank(*p) && *p != '/')
		p++;
	const size_t namelen = static_cast<size_t>(p - name);
	if (namelen < 1 || namelen > DUX4L_STATELOG_NAME_MAX)
		return false;
	memset(e, 0, sizeof *e);
	memcpy(e->name, name, namelen);

	if (*p == '/') {
		const char *tok = ++p;
		while (*p != '\0' && !is_blank(*p))
			p++;
		if (*p == '\0')
			return false;
		if (p - tok == 16) {
			for (int i = 0; i < 16; i++) {
				const int v = zt_hex_value(tok[i]);
				if (v < 0)
					break;
				e->unique = e->unique << 4 | static_cast<uint64_t>(v);
			}
		}
	}
	while (is_blank(*p))
		p++;
	const char *state = p;
	while (*p != '\0' && !is_blank(*p))
		p++;
	const size_t statelen = static_cast<size_t>(p - state);
	if (statelen == 6 && strncasecmp(state, "ONLINE", 6) == 0)
		e->disabled = 0;
	else if (statelen == 7 && strncasecmp(state, "OFFLINE", 7) == 0)
		e->disabled = 1;
	else
		return false;
	return true;
}

// A device name the reader reads back as written.
bool recordable_name(const char *name)
{
	const size_t len = strlen(name);
	if (len < 1 || len > DUX4L_STATELOG_NAME_MAX)
		return false;
	for (size_t i = 0; i < len; i++)
		if (is_blank(name[i]) || name[i] == '/' || name[i] == '#')
			return false;
	return true;
}

// Reads one line, its newline included, into `line` and NUL-terminates it; the number of
// bytes read, 0 at the end of the file. A line that fills the buffer stops there with
// kLineBuf - 1. Bytes are counted, not characters up to a NUL: a NUL inside a damaged
// line must not hide its length and let the rest of it read as a line of its own.
size_t read_line(FILE *f, char (&line)[kLineBuf])
{
	size_t n = 0;
	while (n < kLineBuf - 1) {
		const int c = getc(f);
		if (c == EOF)
			break;
		line[n++] = static_cast<char>(c);
		if (c == '\n')
			break;
	}
	line[n] = '\0';
	return n;
}

void free_entries(dux4l_statelog *log)
{
	while (dux4l_sle *sle = TAILQ_FIRST(&log->entries)) {
		TAILQ_REMOVE(&log->entries, sle, list);
		sle->magic = 0;
		free(sle);
	}
}

}  // namespace

dux4l_msg DUX4L_statelog_msg(const dux4l_msgtarget *target)
{
	ZAS_assert(target != NULL);
	dux4l_msg msg;
	msg.subject.priv = NULL;
	msg.subject.label = dux4l_statelog_label;
	msg.target = target;
	return msg;
}

char *DUX4L_Statelog_Filename(const dux4l_conf_env *env, const char *n_arg, const char **errp)
{
	ZAS_check_obj(env, DUX4L_CONF_ENV_MAGIC);
	ZAS_assert(env->statelog_path != NULL);
	ZAS_assert(errp != NULL);
	*errp = NULL;

	char hostname[128];
	const char *dir;
	const char *name;
	if (const char *workdir = getenv("ZTC_WORKDIR")) {
		struct stat st;
		if (stat(workdir, &st) != 0) {
			*errp = "Failed to stat ZTC_WORKDIR";
			return NULL;
		}
		if (!S_ISDIR(st.st_mode)) {
			*errp = "ZTC_WORKDIR is not a directory";
			return NULL;
		}
		dir = workdir;
		name = "noname";
	} else if (n_arg == NULL || *n_arg == '\0') {
		if (gethostname(hostname, sizeof hostname) != 0) {
			*errp = "Failed to get host name";
			return NULL;
		}
		hostname[sizeof hostname - 1] = '\0';
		dir = env->statelog_path;
		name = hostname;
	} else if (strchr(n_arg, '/') != NULL) {
		if (n_arg[0] != '/') {
			*errp = "n_arg is not an absolute path";
			return NULL;
		}
		dir = n_arg;
		name = "noname";
	} else {
		dir = env->statelog_path;
		name = n_arg;
	}

	char path[4096];
	const int n = snprintf(path, sizeof path, "%s/%s%s", dir, name, DUX4L_STATELOG_SUFFIX);
	// Directory and name come from the operator: too long a path is an error, not an
	// assertion failure.
	if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
		*errp = "State log path too long";
		return NULL;
	}
	char *copy = strdup(path);
	ZAS_assert(copy != NULL);
	return copy;
}

dux4l_statelog *DUX4L_Statelog(const dux4l_conf_env *env, const char *n_arg, const char **errp)
{
	char *file = DUX4L_Statelog_Filename(env, n_arg, errp);
	if (file == NULL)
		return NULL;
	const int fd = open(file, O_RDONLY | O_CLOEXEC);
	free(file);
	if (fd < 0) {
		*errp = "Could not open state log";
		return NULL;
	}
	if (flock(fd, LOCK_EX) != 0) {
		dux4l_close_fd(fd);
		*errp = "Could not lock state log";
		return NULL;
	}
	FILE *f = fdopen(fd, "r");
	ZAS_assert(f != NULL);

	auto *log = static_cast<dux4l_statelog *>(calloc(1, sizeof(dux4l_statelog)));
	ZAS_assert(log != NULL);
	log->magic = DUX4L_STATELOG_MAGIC;
	TAILQ_INIT(&log->entries);

	char line[kLineBuf];
	while (const size_t len = read_line(f, line)) {
		if (len >= kLineBuf - 1) {
			free_entries(log);
			log->magic = 0;
			free(log);
			const int rc = fclose(f);
			ZAS_assert(rc == 0);
			*errp = "Line too long";
			return NULL;
		}
		dux4l_statelog_entry e;
		if (!dux4l_statelog_parseline(line, &e))
			continue;
		auto *sle = static_cast<dux4l_sle *>(calloc(1, sizeof(dux4l_sle)));
		ZAS_assert(sle != NULL);
		sle->magic = DUX4L_SLE_MAGIC;
		sle->entry = e;
		TAILQ_INSERT_TAIL(&log->entries, sle, list);
	}
	// A read error ends the lines like the end of the file does; what was read up to it
	// may lack the latest entries, which decide.
	const bool read_failed = ferror(f) != 0;
	// Closing the stream releases the lock.
	const int rc = fclose(f);
	ZAS_assert(rc == 0);
	if (read_failed) {
		free_entries(log);
		log->magic = 0;
		free(log);
		*errp = "Could not read state log";
		return NULL;
	}
	return log;
}

const dux4l_statelog_entry *DUX4L_Statelog_Find(const dux4l_statelog *log, const char *name,
						uint64_t unique)
{
	ZAS_check_obj(log, DUX4L_STATELOG_MAGIC);
	const dux4l_sle *sle;
	TAILQ_FOREACH_REVERSE(sle, &log->entries, dux4l_sle_list, list)
	{
		ZAS_check_obj(sle, DUX4L_SLE_MAGIC);
		if (unique != 0 && sle->entry.unique == unique)
			return &sle->entry;
		if (name != NULL && strcmp(sle->entry.name, name) == 0)
			return &sle->entry;
	}
	return NULL;
}

void DUX4L_Statelog_Destroy(dux4l_statelog **plog)
{
	ZAS_assert(plog != NULL);
	dux4l_statelog *log = *plog;
	*plog = NULL;
	ZAS_check_obj(log, DUX4L_STATELOG_MAGIC);
	free_entries(log);
	log->magic = 0;
	free(log);
}

int DUX4L_Statelog_Record(const char *file, const char *name, uint64_t unique, int disabled,
			  const char *msg)
{
	ZAS_assert(file != NULL);
	ZAS_assert(name != NULL);
	if (!recordable_name(name)) {
		errno = EINVAL;
		return -1;
	}
	const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
	if (fd < 0)
		return -1;
	if (flock(fd, LOCK_EX) != 0) {
		const int saved = errno;
		dux4l_close_fd(fd);
		errno = saved;
		return -1;
	}
	const off_t end = lseek(fd, 0, SEEK_END);
	if (end < 0) {
		const int saved = errno;
		dux4l_close_fd(fd);
		errno = saved;
		return -1;
	}
	FILE *f = fdopen(fd, "w");
	ZAS_assert(f != NULL);

	char when[64];
	const time_t now = time(NULL);
	struct tm tm;
	localtime_r(&now, &tm);
	if (strftime(when, sizeof when, "%F %T%z", &tm) == 0)
		when[0] = '\0';

	bool failed = false;
	if (end == 0)
		failed |= fputs(kHeader, f) < 0;
	failed |= fprintf(f, "\n# TIME: %s\n", when) < 0;
	if (msg != NULL) {
		// One line within the reader's limit: a line end inside the message would
		// forge an entry line, an overlong line would make the log unreadable.
		char text[kLineMax - (sizeof kTextPrefix - 1)];
		size_t n = 0;
		for (; msg[n] != '\0' && n < sizeof text - 1; n++)
			text[n] = (msg[n] == '\n' || msg[n] == '\r') ? ' ' : msg[n];
		text[n] = '\0';
		failed |= fprintf(f, "%s%s\n", kTextPrefix, text) < 0;
	}
	const char *state = disabled ? "OFFLINE" : "ONLINE";
	if (unique != 0)
		failed |=
		    fprintf(f, "%s/%016jx %s\n", name, static_cast<uintmax_t>(unique), state) < 0;
	else
		failed |= fprintf(f, "%s %s\n", name, state) < 0;
	failed |= fflush(f) != 0;
	const int saved = errno;
	// Closing the stream releases the lock.
	failed |= fclose(f) != 0;
	if (failed) {
		errno = saved;
		return -1;
	}
	return 0;
}
