// The degradable cache: the failed books and stores of an environment, replayed from an
// append-only text file when the environment opens and appended to as components fail.
// Environments of one process that name the same directory share its lock.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "dux_int.h"
#include "zeltrop/zfil.h"
#include "zeltrop/znum.h"
#include "zeltrop/ztim.h"

// Keeps the failed components of an environment in a list and mirrors the changes in a text file,
// one line per insert or remove. dux_env_da_open takes the directory lock, replays the file into
// the list and only then opens it for appending, so replayed lines are not written again. From
// then on dux_env_da_insert changes the list first and appends the line second. dux_env_da_close
// empties the list and gives the lock back; it must precede da_state_free, which asserts that no
// lock is held.
const size_t dux_da_len = sizeof(dux_da);

#define DUX_DAS_MAGIC 0x092310d2u
#define DUX_DA_CACHE_MAGIC 0x093420e3u

// One locked cache directory, shared by the environments that name it.
struct dux_da_cache {
	uint32_t magic;
	DUX_LINK(dux_da_cache) list;
	char *path;
	// Negative when the lock file could not be opened; da_open skips such an entry in its search
	// and da_cache_release does not close it.
	int lockfd;
	// One for each dux_das whose dac points here; at zero the entry is unlisted and freed.
	unsigned refcnt;
};

// The state behind env->das. Without a cache directory dac stays null and writefd stays -1, and
// the list alone carries the entries.
struct dux_das {
	uint32_t magic;
	DUX_LIST(dux_da) das;
	// Kept equal to the length of the list by da_append and da_unlist.
	size_t n_das;
	dux_da_cache *dac;
	// Stays -1 until dux_env_da_open has replayed the file; dux_env_da_insert writes a line only
	// when it is 0 or more.
	int writefd;
};

namespace {

DUX_LIST(dux_da_cache) g_caches = {nullptr, &g_caches.first};

const char kLockName[] = "DUX.lck";

// Null means that the configuration has no degradable mode, and callers take it as nothing to do
// or nothing listed. With the mode on, env->das must already exist.
dux_das *env_das(const dux_env *env)
{
	DUX_CHECK_OBJ(env, DUX_ENV_MAGIC);
	if (!env->config->degradable)
		return nullptr;
	dux_das *das = env->das;
	DUX_CHECK_OBJ(das, DUX_DAS_MAGIC);
	return das;
}

// The cache directory of a degradable environment, or NULL when none is set.
const char *cache_dir(const dux_env *env)
{
	const char *dir = env->config->degradable_cache;
	return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

std::string cache_file(const dux_env *env)
{
	// An id of "e1" gives "e1.env", so environments with different ids can share a directory
	// without sharing a file.
	return std::string(env->config->id) + ".env";
}

// The path the file is read and written by.
std::string cache_path(const dux_env *env)
{
	return "/" + std::string(cache_dir(env)) + "/" + cache_file(env);
}

// Makes an insert record that the caller owns. Both strings must fit with their terminating null,
// or the assertions stop the process, which is why replay_line measures its input first. The type
// and source stay zero here and must be filled in, since dux_da_str refuses zero for either.
dux_da *da_new(const char *id, const char *origin)
{
	ZAS_assert(strlen(origin) < DUX_DA_ORGLEN);
	ZAS_assert(strlen(id) < DUX_DA_IDLEN);
	auto *da = static_cast<dux_da *>(dux::alloc_zeroed(sizeof(dux_da), "degradable record"));
	da->magic = DUX_DA_MAGIC;
	da->action = DUX_DA_ACTION_INSERT;
	strcpy(da->id, id);
	strcpy(da->origin, origin);
	return da;
}

void da_free(dux_da **dap)
{
	dux_da *da = *dap;
	*dap = nullptr;
	DUX_CHECK_OBJ(da, DUX_DA_MAGIC);
	da->magic = 0;
	free(da);
}

dux_da *da_find(dux_das *das, const char *id)
{
	// The first match is the only one, because da_append refuses an id that is already listed.
	for (dux_da *da = das->das.first; da != nullptr; da = da->list.next)
		if (strcmp(da->id, id) == 0)
			return da;
	return nullptr;
}

// Lists the record (or a copy) unless its id is listed already; true when the list took
// `da` itself.
bool da_append(dux_env *env, dux_das *das, dux_da *da, bool clone)
{
	// The first failure listed for an id wins: a later insert with another origin or error leaves
	// the entry as it is.
	if (da_find(das, da->id) != nullptr)
		return false;
	dux_da *kept = da;
	if (clone) {
		kept =
		    static_cast<dux_da *>(dux::alloc_zeroed(sizeof(dux_da), "degradable record"));
		*kept = *da;
	}
	kept->env = env;
	dux::list_append(das->das, kept, &dux_da::list);
	das->n_das++;
	return !clone;
}

void da_unlist(dux_das *das, dux_da *da)
{
	dux::list_remove(das->das, da, &dux_da::list);
	das->n_das--;
	da_free(&da);
}

// An id beginning with '*' removes every entry.
void da_remove(dux_das *das, const char *id)
{
	if (id[0] == '*') {
		// da_unlist frees the head, so the loop reads `first` again instead of following the link
		// of a freed record.
		while (das->das.first != nullptr)
			da_unlist(das, das->das.first);
		return;
	}
	// Removing an id that is not listed does nothing.
	dux_da *da = da_find(das, id);
	if (da != nullptr)
		da_unlist(das, da);
}

// Gives back one reference, and does nothing when none is held. With two environments on one
// directory the first release takes the count from 2 to 1 and leaves the lock file open; the
// second closes it and frees the entry.
void da_cache_release(dux_das *das)
{
	dux_da_cache *dac = das->dac;
	if (dac == nullptr)
		return;
	das->dac = nullptr;
	DUX_CHECK_OBJ(dac, DUX_DA_CACHE_MAGIC);
	if (--dac->refcnt > 0)
		return;
	if (dac->lockfd >= 0)
		ZAS_assert(close(dac->lockfd) == 0);
	dux::list_remove(g_caches, dac, &dux_da_cache::list);
	free(dac->path);
	dac->magic = 0;
	free(dac);
}

// Sets das->dac and returns 0, or returns -1 with errno telling the reason. A directory that this
// process has locked already, matched by its exact text, only gains a reference.
int da_open(dux_msg_f *msg, void *priv, dux_das *das, const char *dir)
{
	ZAS_assert(das->dac == nullptr);
	for (dux_da_cache *dac = g_caches.first; dac != nullptr; dac = dac->list.next) {
		if (dac->lockfd >= 0 && strcmp(dac->path, dir) == 0) {
			dac->refcnt++;
			das->dac = dac;
			return 0;
		}
	}
	const int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0) {
		// A missing directory is told by errno (reconfiguration then creates the cache),
		// so the message callback may not change it.
		const int err = errno;
		msg(priv, MSG_WARN, "Failed to open directory '%s' (%s)\n", dir, strerror(err));
		errno = err;
		return -1;
	}
	auto *dac =
	    static_cast<dux_da_cache *>(dux::alloc_zeroed(sizeof(dux_da_cache), "cache lock"));
	dac->magic = DUX_DA_CACHE_MAGIC;
	dac->path = dux::copy_string(dir);
	dac->refcnt = 1;
	// Listed and attached before the lock is tried, so that da_cache_release can undo a failure in
	// its ordinary way.
	dux::list_append(g_caches, dac, &dux_da_cache::list);
	das->dac = dac;
	dac->lockfd =
	    zfl_openat(dirfd, kLockName, O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
	// Saved at once, because close, the message callback and the release may each change errno.
	const int err = errno;
	(void)close(dirfd);
	if (dac->lockfd < 0) {
		msg(priv, MSG_ERR, "Failed to lock directory '%s' (%s)\n", dir, strerror(err));
		da_cache_release(das);
		errno = err;
		return -1;
	}
	return 0;
}

// Cuts at runs of blanks and tabs, so no field is empty. The pieces point into `line` and last
// only as long as its text. Quotes have no meaning here: a tail of "web No such file" in quotes
// gives four fields, the first with the opening quote still on it.
std::vector<std::string_view> split_blanks(std::string_view line)
{
	std::vector<std::string_view> fields;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
			i++;
		const size_t start = i;
		while (i < line.size() && line[i] != ' ' && line[i] != '\t')
			i++;
		if (i > start)
			fields.emplace_back(line.substr(start, i - start));
	}
	return fields;
}

template <size_t N>
int word_index(std::string_view w, const char *const (&words)[N])
{
	// Counts from 1, so that the result can be cast to the matching enumeration and 0 is left for
	// an unknown word: "remove" in kActions gives 2.
	for (size_t i = 0; i < N; i++)
		if (w == words[i])
			return (int)i + 1;
	return 0;
}

// The order in these three tables is tied to the enumerations: index plus one is the value, which
// word_index relies on when reading and word when printing.
const char *const kActions[] = {"insert", "remove"};
const char *const kTypes[] = {"book", "store"};
const char *const kSources[] = {"errno", "signal", "mdb", "cli"};

// Applies one record line; NULL, or the reason it cannot be read.
const char *replay_line(dux_env *env, dux_das *das, std::string_view line)
{
	const std::vector<std::string_view> f = split_blanks(line);
	// Time, action, type, id, source and error make six fields, and the quoted origin and error
	// text at least two more. Longer error texts give more than eight, and the surplus is ignored.
	if (f.size() < 8)
		return "Failed to parse file";
	const double added = ZNUM(std::string(f[DUX_DAC_FIELD_TIME]).c_str());
	if (isnan(added))
		return "Failed to parse time";
	const std::string errtext(f[DUX_DAC_FIELD_ERROR]);
	char *end = nullptr;
	// strtol tells an overflow only through errno and does not reset it, so it must be zero
	// beforehand. The end pointer catches a tail as in "12x", and the range test guards the later
	// cast to int.
	errno = 0;
	const long err = strtol(errtext.c_str(), &end, 10);
	if (*end != '\0' || errno != 0 || err < INT32_MIN || err > INT32_MAX)
		return "Failed to parse error code";
	const int action = word_index(f[DUX_DAC_FIELD_ACTION], kActions);
	const int type = word_index(f[DUX_DAC_FIELD_TYPE], kTypes);
	const int source = word_index(f[DUX_DAC_FIELD_SOURCE], kSources);
	// A line with an unknown word is skipped without an error, and the replay goes on.
	if (action == 0 || type == 0 || source == 0)
		return nullptr;
	// dux_da_str prints the opening quote directly before the origin, so the quote arrives as part
	// of this field.
	std::string_view origin = f[DUX_DAC_FIELD_ORIGIN];
	if (!origin.empty() && origin[0] == '"')
		origin.remove_prefix(1);
	// A hand-edited line whose id or origin the record cannot hold.
	if (f[DUX_DAC_FIELD_ID].size() >= DUX_DA_IDLEN || origin.size() >= DUX_DA_ORGLEN)
		return "Failed to parse file";
	const std::string id(f[DUX_DAC_FIELD_ID]);
	// A remove line undoes an earlier insert of the same id, so the order of the lines decides
	// which entries remain.
	if (action == DUX_DA_ACTION_REMOVE) {
		da_remove(das, id.c_str());
		return nullptr;
	}
	dux_da *da = da_new(id.c_str(), std::string(origin).c_str());
	da->type = (dux_da_type)type;
	da->source = (dux_da_source)source;
	da->err = (int)err;
	da->added = added;
	// A refused duplicate still belongs to this function.
	if (!da_append(env, das, da, false))
		da_free(&da);
	return nullptr;
}

const char *replay(dux_env *env, dux_das *das, std::string_view text)
{
	const size_t eol = text.find('\n');
	const std::string first(text.substr(0, eol));
	if (text.empty())
		return "Failed to parse version";
	char id[DUX_ID_MAX + 1];
	int closed = -1;
	// %n does not count in the result and is reached only after the closing quote has matched. An
	// id of more than 16 characters therefore leaves `closed` at -1. For DUX 3 "e1"; the result is
	// 1 and `closed` becomes 10; what follows the quote is not examined.
	if (sscanf(first.c_str(), "DUX 3 \"%16[^\"]\"%n", id, &closed) != 1 || closed < 0)
		return "Version mismatch";
	if (strcmp(id, env->config->id) != 0)
		return "Environment id mismatch";
	size_t pos = eol == std::string_view::npos ? text.size() : eol + 1;
	while (pos < text.size()) {
		size_t next = text.find('\n', pos);
		if (next == std::string_view::npos)
			next = text.size();
		const std::string_view line = text.substr(pos, next - pos);
		pos = next + 1;
		// dux_env_da_create puts an empty line after the header, so empty lines have to pass.
		if (line.empty() || line[0] == '#' || line.starts_with("//"))
			continue;
		const char *why = replay_line(env, das, line);
		if (why != nullptr)
			return why;
	}
	return nullptr;
}

const char *word(const char *const *words, size_t n, int value, const char *what)
{
	// The reverse of word_index: value 1 is words[0]. A value outside 1 to n stops the process.
	if (value < 1 || (size_t)value > n)
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, what, ZAS_ASSERT);
	return words[value - 1];
}

const char *error_text(const dux_da *da)
{
	// The same number means different things by source. The text is for human readers only, as
	// replay_line does not use it.
	switch (da->source) {
	case DUX_DA_SOURCE_ERRNO: return strerror(da->err);
	case DUX_DA_SOURCE_SIGNAL: return strsignal(da->err);
	case DUX_DA_SOURCE_MDB: return dux_mdb_strerror(da->err);
	case DUX_DA_SOURCE_CLI: ZAS_assert(da->err == DUX_DA_CLI_ERR); return "OK";
	}
	ZAS_Fail(__func__, ZAS_FILE, __LINE__, "Unexpected source", ZAS_ASSERT);
}

// Appends `line` to the file. The disk may be the very thing that is failing: when the
// line cannot be written whole the file is cut back to where it was, so that it still
// reads, and the entry lives on in memory.
void append_line(dux_das *das, const char *line, size_t len)
{
	struct stat st;
	const bool sized = fstat(das->writefd, &st) == 0;
	size_t done = 0;
	while (done < len) {
		// A write may take only part of the line, so the loop goes on from `done`.
		const ssize_t n = write(das->writefd, line + done, len - done);
		if (n <= 0) {
			if (sized)
				(void)ftruncate(das->writefd, st.st_size);
			return;
		}
		done += (size_t)n;
	}
}

void add_component(dux_env *env, const char *id, dux_da_type type, const char *origin,
		   dux_da_source source, int err)
{
	dux_da *da = da_new(id, origin);
	da->type = type;
	da->source = source;
	da->err = err;
	da->added = ZTIM_real();
	// A clone argument of 0 hands the record over, so it is not freed here.
	dux_env_da_insert(env, &da, 0);
}

}  // namespace

dux_das *da_state_new(void)
{
	auto *das = static_cast<dux_das *>(dux::alloc_zeroed(sizeof(dux_das), "degradable state"));
	das->magic = DUX_DAS_MAGIC;
	dux::list_init(das->das);
	// Zeroed memory would leave 0 here, which is a valid descriptor.
	das->writefd = -1;
	return das;
}

void da_state_free(dux_das **dasp)
{
	dux_das *das = *dasp;
	*dasp = nullptr;
	DUX_CHECK_OBJ(das, DUX_DAS_MAGIC);
	ZAS_assert(das->dac == nullptr);
	da_remove(das, "*");
	ZAS_assert(das->n_das == 0);
	if (das->writefd >= 0)
		ZAS_assert(close(das->writefd) == 0);
	das->magic = 0;
	free(das);
}

// Returns 0 at once when there is no degradable mode or no directory. Each failure after the lock
// is taken gives it back and sets errno last, after the calls that could change it.
int dux_env_da_open(dux_msg_f *msg, void *priv, dux_env *env)
{
	DUX_CHECK_MSG(msg);
	dux_das *das = env_das(env);
	if (das == nullptr || cache_dir(env) == nullptr)
		return 0;
	ZAS_assert(das->dac == nullptr && das->writefd < 0);
	const char *dir = cache_dir(env);
	msg(priv, MSG_PROGRESS, "Opening degradable_cache for '%s' in '%s'\n", env->config->id,
	    dir);
	if (da_open(msg, priv, das, dir) != 0)
		return -1;
	const std::string path = cache_path(env);
	ssize_t size = 0;
	char *text = ZFIL_readfile(cache_dir(env), cache_file(env).c_str(), &size);
	if (text == nullptr) {
		const int err = errno;
		msg(priv, MSG_ERR, "Can't open file '%s' (%s)\n", path.c_str(), strerror(err));
		da_cache_release(das);
		errno = err;
		return -1;
	}
	const char *why = replay(env, das, std::string_view(text, (size_t)size));
	free(text);
	if (why != nullptr) {
		msg(priv, MSG_ERR, "%s in '%s'\n", why, path.c_str());
		da_cache_release(das);
		// Not a missing file: callers tell the two apart by errno.
		errno = EINVAL;
		return -1;
	}
	// No O_CREAT, as the file was just read and must exist. O_APPEND puts each line at the end,
	// and O_SYNC makes a write wait for the disk.
	das->writefd = open(path.c_str(), O_WRONLY | O_APPEND | O_SYNC | O_CLOEXEC);
	if (das->writefd < 0) {
		const int err = errno;
		msg(priv, MSG_ERR, "Can't open file '%s' (%s)\n", path.c_str(), strerror(err));
		da_cache_release(das);
		errno = err;
		return -1;
	}
	return 0;
}

// Makes the directory if it is missing, though not its parents, takes the lock and writes a file
// that holds only the header. writefd stays -1, and dux_env_da_open asserts that no lock is held,
// so dux_env_da_close has to run before the new file can be opened for appending.
int dux_env_da_create(dux_msg_f *msg, void *priv, dux_env *env)
{
	DUX_CHECK_MSG(msg);
	dux_das *das = env_das(env);
	if (das == nullptr || cache_dir(env) == nullptr)
		return 0;
	ZAS_assert(das->dac == nullptr && das->writefd < 0);
	const char *id = env->config->id;
	const char *dir = cache_dir(env);
	msg(priv, MSG_PROGRESS, "Creating degradable_cache for '%s' in '%s'\n", id, dir);
	struct stat st;
	if (stat(dir, &st) != 0) {
		if (errno != ENOENT || mkdir(dir, 0775) != 0) {
			msg(priv, MSG_ERR, "'%s' failed to create directory '%s' (%s)\n", id, dir,
			    strerror(errno));
			return -1;
		}
	} else if (!S_ISDIR(st.st_mode)) {
		msg(priv, MSG_ERR, "'%s' failed ('%s' is not a directory)\n", id, dir);
		return -1;
	}
	if (da_open(msg, priv, das, dir) != 0)
		return -1;
	char version[64];
	// Must keep the form that the sscanf in replay expects.
	const int n = snprintf(version, sizeof version, "DUX 3 \"%s\";\n\n", id);
	ZAS_assert(n > 0 && (size_t)n < sizeof version);
	const std::string file = cache_file(env);
	if (ZFIL_writefile(dir, file.c_str(), version, (size_t)n) != 0) {
		msg(priv, MSG_ERR, "Failed to write version in '%s/%s' (%s)\n", dir, file.c_str(),
		    strerror(errno));
		return -1;
	}
	return 0;
}

void dux_env_da_close(dux_env *env)
{
	dux_das *das = env_das(env);
	if (das == nullptr || cache_dir(env) == nullptr)
		return;
	da_cache_release(das);
	if (das->writefd >= 0) {
		ZAS_assert(close(das->writefd) == 0);
		das->writefd = -1;
	}
	// Only memory is emptied; no remove lines are written, so the next open restores the entries
	// from the file.
	da_remove(das, "*");
	ZAS_assert(das->n_das == 0);
}

// Takes over the record in each case and leaves `*dap` null. With `clone` set the list keeps a
// copy and the original is freed at the end.
void dux_env_da_insert(dux_env *env, dux_da **dap, int clone)
{
	ZAS_check_nonzero(dap);
	dux_da *da = *dap;
	DUX_CHECK_OBJ(da, DUX_DA_MAGIC);
	*dap = nullptr;
	dux_das *das = env_das(env);
	if (das == nullptr) {
		da_free(&da);
		return;
	}
	bool kept = false;
	if (da->action == DUX_DA_ACTION_INSERT)
		kept = da_append(env, das, da, clone != 0);
	else if (da->action == DUX_DA_ACTION_REMOVE)
		da_remove(das, da->id);
	else
		ZAS_Fail(__func__, ZAS_FILE, __LINE__, "Unexpected action", ZAS_ASSERT);
	// The line is written even when the list did not change, as for a duplicate insert; replay
	// refuses the duplicate again and ends with the same list. `da` is still valid here, because a
	// remove frees the listed record and not this one.
	if (das->writefd >= 0) {
		zsb *sb = ZSB_new(nullptr, nullptr, 0, ZSB_GROWABLE);
		ZAS_check_nonzero(sb);
		dux_da_str(sb, da);
		ZAS_assert(ZSB_finish(sb) == 0);
		append_line(das, ZSB_data(sb), (size_t)ZSB_len(sb));
		ZSB_destroy(&sb);
	}
	if (!kept)
		da_free(&da);
}

dux_da *dux_env_da_find(const dux_env *env, const char *id)
{
	ZAS_check_nonzero(id);
	dux_das *das = env_das(env);
	return das != nullptr ? da_find(das, id) : nullptr;
}

size_t dux_env_da_count(const dux_env *env)
{
	dux_das *das = env_das(env);
	return das != nullptr ? das->n_das : 0;
}

// Prints the form that replay_line reads, for example: 12.500000 insert store b1.s1 errno 5 "load
// Input/output error". The two must change together.
void dux_da_str(zsb *sb, const dux_da *da)
{
	DUX_CHECK_OBJ(da, DUX_DA_MAGIC);
	const char *action = word(kActions, 2, da->action, "Unexpected action");
	const char *type = word(kTypes, 2, da->type, "Unexpected type");
	const char *source = word(kSources, 4, da->source, "Unexpected source");
	ZSB_printf(sb, "%.6f %s %s %s %s %d \"%s %s\"\n", da->added, action, type, da->id, source,
		   da->err, da->origin, error_text(da));
}

void dux__env_da_add_book(dux_book *book, const char *origin, dux_da_source source, int err)
{
	DUX_CHECK_OBJ(book, DUX_BOOK_MAGIC);
	add_component(book->env, book->fullid, DUX_DA_TYPE_BOOK, origin, source, err);
}

// The environment is reached through the book, so store->book must be set.
void dux__env_da_add_store(dux_store *store, const char *origin, dux_da_source source, int err)
{
	DUX_CHECK_OBJ(store, DUX_STORE_MAGIC);
	add_component(store->book->env, store->fullid, DUX_DA_TYPE_STORE, origin, source, err);
}
