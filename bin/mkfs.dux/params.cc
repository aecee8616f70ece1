// The tool's own documentation of the configuration parameters, in print order. The
// library's parameter table and validation are separate; this is the text operators read.
#include "params.h"

#include <string.h>

namespace {

// Turns one static table into the reStructuredText that the -x option prints. mkfs_print_section
// checks the section name, writes a banner and passes each matching row of kParams to print_param,
// which renders it as one entry. Defaults and limits are kept as strings and printed as they
// stand; nothing here parses or enforces them. The flags are separate bits, but each row carries
// at most one, and print_param relies on that by comparing for equality.
enum param_flags { NONE = 0, REQUIRED = 1, PERSISTED = 2 };

// Rows are filled by position, and most neighbouring fields share the type const char *, so a
// swapped or forgotten entry still compiles and shows up only in the printed text.
struct param_doc {
	const char *section;
	const char *key;
	// A label for the reader, such as "bytes" or "double". It goes out verbatim and selects no
	// behaviour here.
	const char *type;
	unsigned flags;
	const char *def, *min, *max;  // NULL: absent
	// The title is a short phrase printed above the bullet list, and the help is the paragraph
	// printed below it.
	const char *title;
	const char *help;
};

// Row order is print order within a section. The long help texts are adjacent literals which the
// compiler joins without a separator, so each piece but the last must end in its own space. The
// tests compare the output of every section byte for byte with golden files, so a changed word,
// limit or order here needs the same change there.
const param_doc kParams[] = {
    {"env", "id", "id", REQUIRED, nullptr, nullptr, nullptr, "Environment id",
     "Symbolic ID of this environment. It names the environment in messages and its file in "
     "the degradable cache."},
    {"env", "memcache_size", "bytes_auto", NONE, "1G", "4M", nullptr, "Memory cache size",
     "The number of bytes of memory to use for object storage in this environment. The value "
     "\"auto\" hands the memory use to the host's memory governor."},
    {"env", "memcache_chunksize", "bytes", NONE, "4M", "4k", nullptr, "Memory cache chunk size",
     "Maximum size of memory chunks allocated for object fragments. Must be a power of two."},
    {"env", "memcache_metachunksize", "bytes", NONE, "4k", "4k", nullptr,
     "Memory cache meta chunk size",
     "Target size of the memory chunk containing the meta data (object attributes including "
     "the object headers) of stored objects. Must be a power of two."},
    {"env", "default_stores", "string", NONE, nullptr, nullptr, nullptr, "Default store selection",
     "The stores used when a ZCL program selects none: a book name, a store name or a tag "
     "shared by several stores. \"none\" keeps such objects in memory only."},
    {"env", "degradable", "bool", NONE, "false", nullptr, nullptr, "Persistence fault tolerance",
     "Allow the environment to work in degraded mode, with a subset of its books and stores, "
     "or in memory only if none are available. Broken or missing books and stores are skipped "
     "at start-up, and a failure at run time that names a book or store is remembered in the "
     "degradable cache."},
    {"env", "degradable_cache", "string", NONE, "/var/lib/dux/degradable_cache", nullptr, nullptr,
     "Cache of degraded DUX components",
     "The directory of the degradable cache. It holds one file per environment, named after "
     "the environment id with the extension \".env\", which may be edited while the host is "
     "stopped: one line per entry with a timestamp, a type (book, store), an identifier, a "
     "status code and a description. One cache directory must not serve two hosts with "
     "similar configurations."},
    {"env", "varylib_tblsize", "bytes", NONE, "4k", nullptr, nullptr, "Varylib table size",
     "Size of table chunk used for vary library"},
    {"book", "id", "id", REQUIRED, nullptr, nullptr, nullptr, "Book id",
     "Symbolic ID of this book."},
    {"book", "directory", "string", REQUIRED, nullptr, nullptr, nullptr,
     "Directory path for book storage",
     "Specifies the directory where the book's data files should be stored."},
    {"book", "database_size", "bytes", NONE, "1G", "100k", nullptr, "Size of database",
     "Size of the embedded database. The file is preallocated to this size at creation; "
     "raising the value later lets it grow, lowering it has no effect."},
    {"book", "database_readers", "unsigned", NONE, "4096", "126", nullptr,
     "Number of simultaneous readers", "Size of reader table for database readers."},
    {"book", "database_sync", "bool", NONE, "true", nullptr, nullptr,
     "Synchronize database to disk",
     "Synchronize the database to disk at the end of transactions."},
    {"book", "database_insert_timeout", "double", NONE, "0.1", "0", "1",
     "Database object insertion timeout",
     "Experimental: The maximum time to wait for database access on object insertion."},
    {"book", "database_waterlevel", "double", NONE, "0.9", "0.1", "0.99",
     "Database high waterlevel ratio",
     "The maximum fill level of the embedded database as a ratio."},
    {"book", "database_waterlevel_hysterisis", "double", NONE, "0.05", "0.0", "0.5",
     "Database waterlevel hysterisis",
     "The fill level, as a difference to the waterlevel, at which the background purge "
     "starts."},
    {"book", "database_waterlevel_snipecount", "unsigned", NONE, "10", "1", nullptr,
     "Waterlevel purge batch size",
     "Number of objects to snipe in each batch during database waterlevel purging."},
    {"book", "banlist_size", "bytes", NONE, "1M", "8192", nullptr, "Banlist journal size",
     "The active bans on the system are stored in a journal file of this size. When it is "
     "exhausted they move into the embedded database."},
    {"store", "id", "id", REQUIRED, nullptr, nullptr, nullptr, "Store id",
     "Symbolic ID of this store."},
    {"store", "filename", "string", REQUIRED, nullptr, nullptr, nullptr, "Storage file name",
     "The full path filename of the storage file that will hold the persisted objects."},
    {"store", "size", "bytes", PERSISTED, "1G", "100k", nullptr, "Store size",
     "The size of the store in bytes."},
    {"store", "align", "bytes", PERSISTED, "4k", "4k", nullptr, "Store chunk alignment",
     "Align all store allocations to multiples of this amount."},
    {"store", "minfreechunk", "bytes", NONE, "4k", "4k", nullptr, "Minimum size of a free chunk",
     "The minimum size of a free store chunk to keep track of."},
    {"store", "aio_requests", "unsigned", NONE, "128", "1", "65534",
     "Number of simultaneous AIO requests", "The number of concurrent AIO requests allowed."},
    {"store", "aio_db_handles", "unsigned", NONE, "16", "1", nullptr,
     "Number of read only database handles set aside for the AIO",
     "The number of read-only database handles pooled for the asynchronous I/O."},
    {"store", "aio_write_queue_overflow", "bool", NONE, "true", nullptr, nullptr,
     "Experimental: Do not store objects when write queue is too long",
     "When more writers than aio_write_queue_overflow_len are queued, new objects stay in "
     "memory only."},
    {"store", "aio_write_queue_overflow_len", "unsigned", NONE, "1", "1", nullptr,
     "Experimental: Queue length at which to not store objects",
     "The number of queued writers above which new objects stay in memory only."},
    {"store", "journal_size", "bytes", NONE, "1M", "8192", nullptr,
     "Store metadata update journal size",
     "Object metadata updates are temporarily stored in a journal file of this size, and "
     "applied to the embedded database as part of the next transaction."},
    {"store", "waterlevel_painted", "double", NONE, "0.33", "0", "1",
     "Fraction of store objects painted as candidates for waterlevel purge",
     "The fraction of the least recently used objects painted as candidates when the store "
     "is too full."},
    {"store", "waterlevel_threads", "unsigned", NONE, "1", "1", nullptr,
     "Number of waterlevel threads to use",
     "The number of threads purging the store when it is too full."},
    {"store", "waterlevel_minchunksize", "bytes", NONE, "512k", "16k", nullptr,
     "Minimum chunk size to include in the store waterlevel measurement",
     "The smallest free chunk counted when the store's fill level is measured."},
    {"store", "waterlevel", "double", NONE, "0.9", "0.1", "0.99", "Store waterlevel",
     "The maximum fill level of the store as a ratio."},
    {"store", "waterlevel_hysterisis", "double", NONE, "0.05", "0.0", "0.5",
     "Store waterlevel hysterisis",
     "The fill level, as a difference to the waterlevel, at which the background purge "
     "starts."},
    {"store", "waterlevel_snipecount", "unsigned", NONE, "10", "1", nullptr,
     "Store waterlevel purge batch size", "The number of objects removed in each purge step."},
};

// Writes one entry: link target, heading, title, bullet list, help text. The row for store "size"
// gives the bullets "Type: bytes", "Default: 1G", "Minimum value: 100k" and "Flags: persisted",
// with no maximum line because that field is null.
void print_param(FILE *out, const param_doc &p)
{
	// The section is part of the label because keys repeat: "id" exists in all three sections and
	// becomes _ref_env_id, _ref_book_id and _ref_store_id.
	fprintf(out, ".. _ref_%s_%s:\n\n", p.section, p.key);
	fprintf(out, "%s\n", p.key);
	// reStructuredText wants a heading underline at least as long as the heading, so one tilde is
	// written per character of the key: five for "align".
	for (size_t i = strlen(p.key); i > 0; i--)
		fputc('~', out);
	fputs("\n\n", out);
	fprintf(out, "%s\n\n", p.title);
	fprintf(out, "* Type: %s\n", p.type);
	// Only a null pointer drops a line. A limit of "0", as for database_insert_timeout, is a real
	// value and is printed.
	if (p.def != nullptr)
		fprintf(out, "* Default: %s\n", p.def);
	if (p.min != nullptr)
		fprintf(out, "* Minimum value: %s\n", p.min);
	if (p.max != nullptr)
		fprintf(out, "* Maximum value: %s\n", p.max);
	// Anything that is neither NONE nor REQUIRED prints as "persisted", so a new flag or a
	// combination of flags needs a change here as well as in the enum.
	if (p.flags != NONE)
		fprintf(out, "* Flags: %s\n", p.flags == REQUIRED ? "required" : "persisted");
	// The blank lines on both sides end the bullet list and keep the next entry's link target
	// apart from this paragraph.
	fprintf(out, "\n%s\n\n", p.help);
}

}  // namespace

// The result speaks only of the section name. Write errors are not examined here; they stay in the
// error state of the stream, where the caller has to look for them before it reports success.
int mkfs_print_section(FILE *out, const char *section)
{
	// The name is checked before anything is written, so an unknown section such as "stores"
	// leaves the stream untouched. The section must be a valid string, as strcmp does not accept
	// null.
	if (strcmp(section, "env") != 0 && strcmp(section, "book") != 0 &&
	    strcmp(section, "store") != 0)
		return -1;
	// The leading ".." makes this line a reStructuredText comment, so it is visible in the source
	// text but not in the rendered page.
	fprintf(out, "\n.. The following is the autogenerated output from dux_mkfs -x %s\n\n",
		section);
	// The whole table is scanned and filtered by name, so a row prints in its section wherever it
	// stands in the table.
	for (const param_doc &p : kParams)
		if (strcmp(p.section, section) == 0)
			print_param(out, p);
	return 0;
}
